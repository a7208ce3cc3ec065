/*
 * Takes a prepared StartupRun and brings the emulated machine to the point where the guest can
 * start. startup_power_on drives the sequence: devices are reset and pads connected, the disc is
 * mounted and its boot files made resident, then the text image guard, disc speed, memory cards
 * and exit handlers follow. Steps that look into the disc's files open their own short-lived
 * DiscImage rather than going through the drive. A chosen disc that does not mount ends the
 * sequence early, before the cards are opened or an exit handler is registered.
 */
#include "app/mod_host_settings.h"
#include "app/power_on.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "app/host_input.h"
#include "app/host_video.h"
#include "app/player_notices.h"
#include "config/game_options.h"
#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/pages.h"
#include "devices/cdrom.h"
#include "devices/disc_access.h"
#include "devices/disc_image.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "devices/memcard.h"
#include "devices/resident_cache.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "devices/timers.h"
#include "core/hooks/diagnostics.h"
#include "gpu/gpu.h"
#include "mods/mod_startup.h"

namespace {

// Used to compare paths without regard to case; the unsigned char cast keeps bytes above 127
// within the range toupper accepts.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Selects the image again to learn which path was tried and why, since the caller has just the
// path the player chose.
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

namespace {

// The game's text as the compiled code was generated from it; the execution
// core keeps a pointer to it for the whole run.
std::vector<uint8_t> g_text_image;

// An EXE the linked game code was not made from (another program given to
// this build) is guarded as any, but no compiled game code runs for it: the
// code at the same addresses is another program's, and the whole EXE runs in
// the interpreter.
void register_text_image(uint32_t load_address, const std::vector<uint8_t>& exe, const std::string& source) {
  // The mask drops the top three address bits, so 0x80010000 registers as 0x00010000. The size
  // subtraction needs an EXE longer than 2048 bytes, which both callers check first.
  const uint32_t base = load_address & 0x1FFFFFFFu, size = static_cast<uint32_t>(exe.size() - 2048);
  g_text_image.assign(exe.begin() + 2048, exe.end());
  // Must follow the assign, which may move the buffer; changing g_text_image after this would
  // leave the registered pointer stale.
  ram_code_image_register(base, g_text_image.data(), size);
  std::printf("quillrune: text image guard armed (0x%08X..0x%08X, %s)\n", load_address, load_address + size,
              source.c_str());
  if (!game_unit_made_from_image()) {
    ram_code_image_foreign();
    std::printf("quillrune: the compiled game code was made from another EXE: this one runs in the interpreter\n");
  }
}

// The boot file's path as SYSTEM.CNF names it after "cdrom:", folders kept.
std::string boot_path_of(const std::string& cnf) {
  // The lower-case copy serves the search alone. It has the same length as cnf, so the position
  // found is valid in both and the name keeps its case.
  std::string lower = cnf;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("cdrom:");
  if (at == std::string::npos) return {};
  at += 6;
  while (at < cnf.size() && (cnf[at] == '/' || cnf[at] == '\\')) ++at;
  std::string name;
  // Stops at white space, at the ';' before the version, or at 64 characters.
  // "cdrom:\DIR\MAIN.EXE;1" gives "DIR/MAIN.EXE".
  while (at < cnf.size() && name.size() < 64 && std::strchr("\t\n\r ;", cnf[at]) == nullptr && cnf[at] != '\0') {
    name += cnf[at] == '\\' ? '/' : cnf[at];
    ++at;
  }
  return name;
}

// The boot file that SYSTEM.CNF names after "cdrom:", without its folder and version.
std::string boot_file_of(const std::string& cnf) {
  const std::string path = boot_path_of(cnf);
  const size_t sep = path.find_last_of('/');
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// An empty result stands for a file that was not found as well as for one with no bytes; callers
// test the size alone.
std::vector<uint8_t> read_disc_file(DiscImage* image, const std::string& name) {
  IsoEntry e;
  if (!iso_lookup_path(image, name, &e)) return {};
  std::vector<uint8_t> bytes(e.size);
  // Cuts the buffer to the count actually read, so a short read leaves no zero padding that looks
  // like file data.
  bytes.resize(iso_read_file(image, name, bytes.data(), bytes.size()));
  return bytes;
}

// Set once the drive has been given the pack and not cleared in this file, so it tells what
// start-up did rather than what the drive holds after a disc change.
bool g_boot_pack_held = false;

// SYSTEM.CNF and the executable it boots, held resident so the drive serves
// their sectors from memory until the disc changes.
void prepare_boot_pack(const StartupRun& run) {
  // The spec carries raw pointers into these, so they are static to stay in place after the
  // function returns.
  static std::string title, boot;
  static ResidentFileSpec files[2];
  const char* path = cdrom_disc_path();
  if (!path) return;
  DiscImage image;
  disc_image_init(&image);
  if (!disc_image_open(&image, path)) return;
  std::vector<uint8_t> cnf = read_disc_file(&image, "SYSTEM.CNF");
  disc_image_destroy(&image);
  if (cnf.size() > 2047) cnf.resize(2047);
  boot = boot_path_of(std::string(cnf.begin(), cnf.end()));
  if (cnf.empty() || boot.empty()) return;
  // The game id names the cache folder; characters a folder name cannot
  // safely carry become '_'.
  title = run.game_id.empty() ? "game" : run.game_id;
  // "AB:12.3" becomes "AB_12_3".
  for (char& c : title) {
    if (c == '.' || c == '/' || c == ':' || c == '\\') c = '_';
  }
  files[0] = {"SYSTEM.CNF", 0, nullptr};
  files[1] = {boot.c_str(), 0, nullptr};
  ResidentSpec spec;
  spec.title = title.c_str();
  spec.format = "boot";
  spec.files = files;
  spec.file_count = 2;
  const ResidentPack* pack = resident_prepare(&spec);
  // Looked up on success and failure alike, as it supplies the text for both messages; it may be
  // null, hence the fallbacks below.
  const ResidentStatus* st = resident_status_find(title, "boot");
  if (pack) {
    cdrom_set_resident_pack(pack);
    g_boot_pack_held = true;
    std::printf("quillrune: resident boot files %s\n", st ? st->state.c_str() : "");
  } else {
    std::printf("quillrune: resident boot files not held: %s\n", st ? st->error.c_str() : "invalid request");
  }
}

}  // namespace

// Tries the local EXE first, then the disc, and returns at the first one that holds more than the
// 2048-byte header. If neither does, no image is registered and the run continues with the
// warning.
void text_image_guard_arm(const std::filesystem::path& exe_path, uint32_t load_address,
                          const std::filesystem::path& disc) {
  if (!exe_path.empty()) {
    std::ifstream in(exe_path, std::ios::binary);
    const std::vector<uint8_t> exe((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.is_open() && exe.size() > 2048) {
      register_text_image(load_address, exe, "local EXE");
      return;
    }
  }
  if (!disc.empty()) {
    DiscImage image;
    disc_image_init(&image);
    if (disc_image_open(&image, disc.string())) {
      std::string name = exe_path.filename().string();
      IsoEntry e;
      // The disc is first asked for a file named like the local EXE; SYSTEM.CNF decides when there
      // is no such name or the disc lacks it.
      if (name.empty() || !iso_lookup_path(&image, name, &e)) {
        std::vector<uint8_t> cnf = read_disc_file(&image, "SYSTEM.CNF");
        if (cnf.size() > 2047) cnf.resize(2047);
        name = boot_file_of(std::string(cnf.begin(), cnf.end()));
      }
      const std::vector<uint8_t> exe = name.empty() ? std::vector<uint8_t>() : read_disc_file(&image, name);
      disc_image_destroy(&image);
      if (exe.size() > 2048) {
        register_text_image(load_address, exe, "disc " + name);
        return;
      }
    } else {
      disc_image_destroy(&image);
    }
  }
  std::printf(
      "quillrune: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) \xE2\x80\x94 native text "
      "dispatch will be conservative\n");
}

int32_t startup_input_source(const std::string& text, std::string& name) {
  name.clear();
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  // Keywords are matched on a lower-case copy, while a device name is taken from the trimmed
  // original: "  Pad X " returns 2 with name "Pad X", and " KeyBoard " returns 1 with name empty.
  // Text of nothing but spaces counts as none.
  const std::string kept = text.substr(b, e - b);
  std::string lower = kept;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.empty() || lower == "none") return 0;
  if (lower == "keyboard") return 1;
  if (lower == "auto" || lower == "gamepad" || lower == "controller") return 2;
  name = kept.substr(0, 39);
  return 2;
}

// The match is exact and case-sensitive, and any word not listed gives 1. The 0 for "instant" is a
// real setting, not a missing one.
int32_t startup_disc_speed_divisor(const std::string& word) {
  if (word == "instant") return 0;
  if (word == "4x") return 4;
  if (word == "2x") return 2;
  return 1;
}

int32_t g_spu_float_shadow = 0;

void startup_connect_ports(const StartupRun& run) {
  for (int p = 0; p < 2; ++p) {
    HostPadSlot& slot = g_host_pad_slots[p];
    slot.mode = run.pad_mode[p];
    std::string name;
    slot.kind = startup_input_source(run.pad_device[p], name);
    std::snprintf(slot.guid, sizeof slot.guid, "%s", name.c_str());
    slot.last_instance = -1;
    slot.deadzone = run.pad_deadzone[p];
  }
  // With netplay the host slots above are still filled, but attachment and pad modes from the
  // local configuration are not applied.
  if (run.netplay) {
    pad_reset_slots(2);
    return;
  }
  // The first port also counts as connected when input_dev_enabled() says so, even with its source
  // set to none; the second depends on its source alone.
  pad_set_attached(0, input_dev_enabled() || g_host_pad_slots[0].kind != 0);
  pad_set_attached(1, g_host_pad_slots[1].kind != 0);
  for (int p = 0; p < 2; ++p) {
    // An active multitap overrides the configured mode of its port. Mode 1 turns analog on, mode 2
    // disables the DualShock side, and any other value starts with analog off but DualShock still
    // enabled.
    const int32_t mode = sio_multitap_active(p) ? (pad_multitap_analog() ? 1 : 2) : g_host_pad_slots[p].mode;
    pad_set_analog_mode(p, mode == 1, 0x80, 0x80, 0x80, 0x80);
    pad_set_dualshock_enabled(p, mode != 2);
  }
}

bool startup_power_on(StartupRun& run) {
  dma_reset();
  mdec_init_tables();
  timer_reset();
  safepoint_reset();
  sio_init();
  event_step_conservative_init();
  startup_connect_ports(run);
  spu_set_shadow_enabled(g_spu_float_shadow);
  if (g_spu_float_shadow) std::printf("quillrune: SPU float-shadow enabled (verified-enhancement)\n");
  spu_reset();

  const std::string disc = run.disc_path.string();
  cdrom_init(disc.empty() ? nullptr : disc.c_str());
  // An empty path is a valid start without a disc; just a chosen disc that is absent from the
  // drive stops the run.
  if (!disc.empty() && !cdrom_has_disc()) {
    report_unmountable(run.disc_path);
    return false;
  }
  if (!disc.empty()) prepare_boot_pack(run);
  if (run.discs.size() >= 2) {
    std::vector<std::string> paths;
    for (const auto& d : run.discs) {
      const DiscSelection sel = disc_select_image(d);
      // An entry that resolves to no mountable image keeps its configured path, so the roster
      // positions still match run.discs.
      paths.push_back((sel.mount_path.empty() ? d : sel.mount_path).string());
    }
    // Holds pointers into the strings of paths, so it is filled after paths is complete; growing
    // paths later could move them.
    std::vector<const char*> texts;
    int32_t number = run.disc_number;
    const std::string mounted = upper(disc_select_image(run.disc_path).mount_path.string());
    for (size_t i = 0; i < paths.size(); ++i) {
      texts.push_back(paths[i].c_str());
      // The roster number follows the disc really mounted: a match at index 1 gives disc 2,
      // whatever the configuration said. Without a match the configured number stays, and if the
      // same image is listed twice the later entry wins.
      if (!mounted.empty() && upper(paths[i]) == mounted) number = static_cast<int32_t>(i) + 1;
    }
    run.disc_number = number;
    cdrom_set_disc_roster(texts.data(), static_cast<int>(texts.size()), number);
  }
  for (const StartupRun::WarmRoute& r : run.warm_routes) {
    cdrom_add_warm_route(r.arm_lba, r.lbas.data(), static_cast<int>(r.lbas.size()), r.rate);
    std::printf("quillrune: warm CD route armed at LBA %d (%zu entries, %d sectors/frame)\n", r.arm_lba, r.lbas.size(),
                r.rate);
  }

  startup_video_standard(run.disc_path, run.game_id);
  if (run.have_config) text_image_guard_arm(run.exe_path, run.load_address, run.disc_path);
  mod_disc_enable();
  // A mod's disc-speed request replaces the configured speed and budget.
  const ModHostRequests& mod = mod_host_requests();
  // Zero is a valid request here, meaning instant, so a negative value marks "no request". The
  // budget below differs: there zero means unset, and if both sources leave it unset the drive's
  // own value stays.
  const int32_t divisor = mod.disc_divisor >= 0 ? mod.disc_divisor : startup_disc_speed_divisor(run.disc_speed);
  cdrom_set_speed_divisor(divisor);
  const int32_t budget = mod.disc_instant_budget > 0 ? mod.disc_instant_budget : run.instant_max_per_frame;
  if (budget > 0) cdrom_set_instant_budget(budget);
  if (divisor != 1)
    std::printf("quillrune: disc speed divisor=%d (applied post-BIOS, instant budget %d/frame)\n", divisor,
                cdrom_instant_budget());

  const std::string card_dir = run.memcard_dir.string();
  // Named strings rather than temporaries, because the request stores their c_str() pointers until
  // memcard_open has run. An empty path is passed as null.
  const std::string card_path[2] = {run.card_path[0].string(), run.card_path[1].string()};
  MemcardOpenRequest cards{};
  for (int i = 0; i < 2; ++i) {
    cards.slot[i].path = card_path[i].empty() ? nullptr : card_path[i].c_str();
    cards.slot[i].enabled = run.card_enabled[i] ? 1 : 0;
  }
  memcard_open(card_dir.c_str(), &cards);
  screenshot_folder_set(run.memcard_dir);
  // Exit handlers run last-registered first: the options are saved before the
  // cards are flushed.
  std::atexit(memcard_flush_all);
  std::atexit(game_options_save);
  freeze_watchdog_start("psx-runtime");
  // An entry address of zero means none was given, and no entry is armed.
  if (run.entry_pc != 0) game_entry_arm(run.entry_pc);
  return true;
}

bool startup_boot_pack_held() {
  return g_boot_pack_held;
}
