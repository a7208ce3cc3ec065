#include "app/player_notices.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <system_error>

#include "app/host_shot.h"
#include "devices/memcard.h"
#include "platform/user_file.h"
#include "state/host_ui.h"

namespace fs = std::filesystem;

namespace {

fs::path g_folder = ".";

// The screenshot on its way: the capture writes the temporary name, which is
// renamed once the present path reports it written.
struct PendingShot {
  bool waiting = false;
  uint32_t seq = 0;
  fs::path temp, final_path;
};
PendingShot g_shot;

uint32_t g_cards_written[2] = {0, 0};
uint32_t g_cards_failed[2] = {0, 0};
bool g_cards_seen = false;

void notice(const std::string& text, int32_t ms) {
  host_osd_toast(text.c_str(), ms);
}

void finish_shot() {
  g_shot.waiting = false;
  std::error_code ec;
  if (present_shot_result_get() && fs::exists(g_shot.temp, ec)) {
    fs::rename(g_shot.temp, g_shot.final_path, ec);
    if (!ec) {
      std::fprintf(stderr, "quillrune: screenshot saved to %s\n", g_shot.final_path.string().c_str());
      notice("Screenshot saved: " + g_shot.final_path.filename().string(), 2500);
      return;
    }
  }
  fs::remove(g_shot.temp, ec);
  std::fprintf(stderr, "quillrune: screenshot not saved: %s could not be written\n",
               g_shot.final_path.string().c_str());
  notice("Screenshot not saved", 2500);
}

void poll_cards() {
  for (uint32_t slot = 0; slot < 2; ++slot) {
    const uint32_t written = memcard_written_count(slot), failed = memcard_write_failed_count(slot);
    // The first look only takes the counts: a card written before the
    // front end ran (a blank one made at start) is no save of the player's.
    if (g_cards_seen && written != g_cards_written[slot])
      notice("Memory card " + std::to_string(slot + 1) + " saved", 1500);
    if (g_cards_seen && failed != g_cards_failed[slot])
      notice("Memory card " + std::to_string(slot + 1) + " not saved: the card file could not be written", 3000);
    g_cards_written[slot] = written;
    g_cards_failed[slot] = failed;
  }
  g_cards_seen = true;
}

}  // namespace

void screenshot_folder_set(const fs::path& folder) {
  g_folder = folder.empty() ? fs::path(".") : folder;
  // Pictures of a run killed before the capture was renamed
  // ("screenshot-<stamp>.png.<pid>.tmp"); a live run's stay.
  user_file_remove_dead_temps_named(g_folder, "screenshot-", ".png.", ".tmp");
}

fs::path screenshot_file_name(const fs::path& folder, const std::string& stamp) {
  std::error_code ec;
  fs::path path = folder / ("screenshot-" + stamp + ".png");
  for (int n = 2; fs::exists(path, ec) && n < 1000; ++n)
    path = folder / ("screenshot-" + stamp + "-" + std::to_string(n) + ".png");
  return path;
}

void screenshot_key() {
  // One at a time: a second press while the first is on its way is the same
  // picture.
  if (g_shot.waiting) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const fs::path path = screenshot_file_name(g_folder, stamp);
  // The process id tells a later start whether the writer still runs.
  fs::path temp = path;
  temp += "." + std::to_string(::getpid()) + ".tmp";
  const uint32_t seq = present_shot_seq_get();
  if (!present_shot_request(temp.string().c_str())) {
    std::fprintf(stderr, "quillrune: screenshot not taken: this run presents no picture to take\n");
    notice("Screenshot not available", 2000);
    return;
  }
  g_shot = PendingShot{true, seq, temp, path};
}

void volume_step(int32_t step) {
  audio_volume_adjust(step);
  notice("Volume " + std::to_string(audio_volume_get()) + "%", 1200);
}

void player_notices_poll() {
  if (g_shot.waiting && present_shot_seq_get() != g_shot.seq) finish_shot();
  poll_cards();
}
