#pragma once
// The program a player starts: runtime_main runs the whole start-up on the
// main thread, enters the guest and shuts down when it stops.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/cli.h"
#include "overlay/setup.h"

// Values the start-up steps hand from one to the next.
struct StartupRun {
  const char* argv0 = nullptr;
  std::filesystem::path exe_dir;
  bool have_config = false;
  std::filesystem::path config_path;
  std::string game_name, game_id, region;
  int32_t players = 1;
  std::vector<std::filesystem::path> discs;
  std::filesystem::path configured_disc;
  int32_t disc_number = 1;
  std::filesystem::path disc_path;  // the run's chosen disc image, empty for none
  std::filesystem::path memcard_dir;
  std::filesystem::path card_path[2];
  bool card_enabled[2] = {true, true};
  std::string window_title = "Vornak";
  std::filesystem::path exe_path;
  uint32_t load_address = 0, entry_pc = 0;
  bool fast_boot = false, bios_hle = false, keep_intro = false;
  bool openbios = true;
  bool offer_vulkan = false;
  std::filesystem::path bios_chosen;
  std::string disc_speed;  // [runtime] disc_speed, empty when not given
  int32_t instant_max_per_frame = 0;
  struct WarmRoute {
    int32_t arm_lba = 0;
    std::vector<int32_t> lbas;
    int32_t rate = 0;
  };
  std::vector<WarmRoute> warm_routes;  // [[runtime.warm_cd_routes]]
  // Controller ports 1 and 2: the game configuration's own pad modes, then the
  // values after settings.toml.
  int32_t config_pad_mode[2] = {1, 1};
  int32_t pad_mode[2] = {1, 1};  // 1 analog, 2 digital without DualShock, 0 digital with it
  std::string pad_device[2] = {"keyboard", "none"};
  bool config_has_deadzone = false;
  int32_t config_deadzone = 3277;
  int32_t pad_deadzone[2] = {3277, 3277};
  int32_t shared_deadzone = -1;  // -1: not given
  bool lock_mode = false;
  bool netplay = false;
  NetplayConfig net{};  // the session settings after the command line
  int32_t debug_port = 0;  // 0: no debug server
  bool disc_crc_given = false;
  uint32_t disc_crc = 0;
  int32_t audio_buffer_ms = 180;
  std::string language = "en";
  std::vector<std::pair<std::string, std::string>> languages;  // code, label
  bool overlay_cache = false;
  uint32_t config_hash = 0;
  OverlaySetupInputs overlay_setup;  // the set-up thread's inputs (with overlay_cache)
};

extern std::string g_game_display_name;
extern const char* g_game_config_path;
extern const char* const g_default_bios_path;

int runtime_main(int argc, char** argv);

// The build's digest and identity: 64 lower-case hexadecimal digits each.
const char* runtime_build_digest();
const char* runtime_build_identity();

// A path from a user file resolved against the executable's folder.
std::filesystem::path host_path_beside_exe(const char* argv0, const std::filesystem::path& path);

// game.toml: the name as given, then beside the executable, then the nearest
// ancestor of the executable's folder that holds it; empty when none.
std::filesystem::path host_locate_config(const std::string& name, const char* argv0);

struct GameConfig;
// Hands the loaded game configuration out to the start-up settings, the other
// subsystems' setters and the run's values, with the environment overrides.
void startup_hand_out(const GameConfig& cfg, StartupRun& run);
// A gamepad button name as game.toml writes it (either naming of the SDL
// versions, any case) -> button index 0..25, or -1.
int32_t startup_gamepad_button(const std::string& name);

struct UserSettings;
// The controller values of settings.toml laid over the game configuration's.
void startup_controller_settings(const UserSettings& s, StartupRun& run);

// Start-up steps; each returns false when the run must end with status 1.
bool startup_game_config(const StartupOptions& opts, StartupRun& run);
bool startup_user_settings(StartupOptions& opts, StartupRun& run);
bool startup_select_disc(const StartupOptions& opts, StartupRun& run);
// Puts the player's mod selection into force for the chosen disc.
bool startup_resolve_mods(const StartupRun& run);
// With netplay on, in place of startup_resolve_mods: the title profile, the
// host's plan or the own plan id when the session negotiates content, else a
// vanilla session that keeps only the player's own-view mods.
bool startup_netplay_mods(const StartupRun& run);
void startup_mod_values_reset();
// What the mods' features asked of the host: load acceleration and the
// controller modes.
// Runs the committed plan's feature handlers and builds the hook tables.
void startup_build_mod_hooks();
void startup_apply_mod_requests(StartupRun& run);
bool startup_select_bios(const StartupOptions& opts, StartupRun& run);

// The closing lines of a run whose guest has stopped: failed disc reads, no
// game configuration, or a disc that did not boot. Without a bootable disc
// the BIOS shell polls the drive until the run is stopped, so that last line
// comes only from a stopped run whose game was never entered. Answers the
// process's exit status: STARTUP_EXIT_DISC_READS_FAILED when the guest was
// given zeros for sectors the disc image could not deliver, else 0, so that a
// launcher or a script never takes such a run for a clean one.
inline constexpr int STARTUP_EXIT_DISC_READS_FAILED = 3;
int startup_report_guest_end(const StartupRun& run, bool game_started);

// Builds the CPU context, enters the guest at the reset vector through the
// scheduler and, once it stops, writes the exit trace; the BIOS is loaded.
int startup_enter_guest(const StartupRun& run);

// For tests only: called at every guest frame of the run; returning true stops
// the scheduler so that runtime_main shuts down as after a guest stop.
using StartupFrameProbe = bool (*)();
void startup_set_frame_probe(StartupFrameProbe probe);
