#include "app/power_on.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "config/game_options.h"
#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "devices/cdrom.h"
#include "devices/disc_access.h"
#include "devices/dma.h"
#include "devices/timers.h"
#include "gpu/gpu.h"

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void report_unmountable(const std::filesystem::path& disc) {
  const DiscSelection sel = disc_select_image(disc);
  std::string text =
      "The disc image was found and verified, but the CD-ROM drive could not mount it, so the game would boot with an "
      "empty drive.\n\nSelected:\n" +
      disc.string();
  if (!sel.mount_path.empty()) text += "\nMounted as:\n" + sel.mount_path.string();
  if (!sel.message.empty()) text += "\n\n" + sel.message;
  text +=
      "\n\nIf this is a .cue, check that every FILE line it names exists next to it; selecting the .bin directly "
      "also works.";
  host_error_box("Disc Could Not Be Mounted", text.c_str());
}

}  // namespace

int32_t startup_input_source(const std::string& text, std::string& name) {
  name.clear();
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  const std::string kept = text.substr(b, e - b);
  std::string lower = kept;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.empty() || lower == "none") return 0;
  if (lower == "keyboard") return 1;
  if (lower == "auto" || lower == "gamepad" || lower == "controller") return 2;
  name = kept.substr(0, 39);
  return 2;
}

int32_t startup_disc_speed_divisor(const std::string& word) {
  if (word == "instant") return 0;
  if (word == "4x") return 4;
  if (word == "2x") return 2;
  return 1;
}

bool startup_power_on(StartupRun& run) {
  gpu_power_on();
  dma_reset();
  timer_reset();
  safepoint_reset();
  event_step_conservative_init();

  const std::string disc = run.disc_path.string();
  cdrom_init(disc.empty() ? nullptr : disc.c_str());
  if (!disc.empty() && !cdrom_has_disc()) {
    report_unmountable(run.disc_path);
    return false;
  }
  if (run.discs.size() >= 2) {
    std::vector<std::string> paths;
    for (const auto& d : run.discs) {
      const DiscSelection sel = disc_select_image(d);
      paths.push_back((sel.mount_path.empty() ? d : sel.mount_path).string());
    }
    std::vector<const char*> texts;
    int32_t number = run.disc_number;
    const std::string mounted = upper(disc_select_image(run.disc_path).mount_path.string());
    for (size_t i = 0; i < paths.size(); ++i) {
      texts.push_back(paths[i].c_str());
      if (!mounted.empty() && upper(paths[i]) == mounted) number = static_cast<int32_t>(i) + 1;
    }
    run.disc_number = number;
    cdrom_set_disc_roster(texts.data(), static_cast<int>(texts.size()), number);
  }

  const int32_t divisor = startup_disc_speed_divisor(run.disc_speed);
  cdrom_set_speed_divisor(divisor);
  if (run.instant_max_per_frame > 0) cdrom_set_instant_budget(run.instant_max_per_frame);
  if (divisor != 1)
    std::printf("quillrune: disc speed divisor=%d (applied post-BIOS, instant budget %d/frame)\n", divisor,
                cdrom_instant_budget());

  std::atexit(game_options_save);
  if (run.entry_pc != 0) game_entry_arm(run.entry_pc);
  return true;
}
