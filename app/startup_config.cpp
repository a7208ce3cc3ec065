// Locating, loading and handing out game.toml; then settings.toml, the
// writable-state directory and the game options.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/disc_select.h"
#include "app/host_access.h"
#include "app/host_services.h"
#include "app/host_window.h"
#include "app/mod_host_settings.h"
#include "app/mod_input.h"
#include "app/startup.h"
#include "app/startup_settings.h"
#include "config/cfg_readers.h"
#include "config/game_config.h"
#include "config/game_options.h"
#include "config/settings.h"
#include "content/xlate/xlate_tables.h"
#include "core/fntrace.h"
#include "core/overclock.h"
#include "core/pages.h"
#include "devices/disc_read_report.h"
#include "devices/sio.h"
#include "diag/crash.h"
#include "gpu/pgxp_switches.h"
#include "gpu/ws_config.h"
#include "gpu/ws_engine.h"
#include "mods/mod_startup.h"
#include "mods/package/mod_package.h"
#include "mods/plugin/feature_options.h"
#include "mods/plugin/mod_hooks.h"
#include "platform/host_paths.h"
#include "platform/user_file.h"
#include "state/host_ui.h"
#include "state/savestate_slots.h"

namespace fs = std::filesystem;

namespace {

std::string g_config_path_text;

bool windows_absolute(const std::string& p) {
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '/' || p[2] == '\\'))
    return true;
  return p.size() >= 3 && (p[0] == '/' || p[0] == '\\') && (p[1] == '/' || p[1] == '\\') && p[2] != '/' && p[2] != '\\';
}

// Absolute on this host: a leading root, or a drive or network path.
bool path_is_absolute(const std::string& p) {
  return (!p.empty() && p[0] == '/') || windows_absolute(p);
}

}  // namespace

bool startup_game_config(const StartupOptions& opts, StartupRun& run) {
  fs::path chosen;
  if (opts.game_path && path_is_absolute(opts.game_path)) {
    chosen = opts.game_path;
  } else if (opts.game_path) {
    const fs::path located = host_locate_config(opts.game_path, run.argv0);
    chosen = located.empty() ? fs::path(opts.game_path) : located;
  } else {
    chosen = host_locate_config("game.toml", run.argv0);
  }
  if (chosen.empty()) {
    g_game_config_path = nullptr;
    return true;
  }
  g_config_path_text = chosen.string();
  g_game_config_path = g_config_path_text.c_str();
  try {
    const GameConfig cfg = cfg_load_game_toml(chosen);
    run.have_config = true;
    run.config_path = chosen;
    startup_hand_out(cfg, run);
    std::printf("quillrune: loaded game config %s (%s, %s)\n", g_game_config_path, cfg.name.c_str(), cfg.id.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillrune: failed to load --game %s: %s\n", printable_text(g_game_config_path).c_str(),
                 printable_text(e.what(), true).c_str());
    return false;
  }
  return true;
}

void startup_controller_settings(const UserSettings& s, StartupRun& run) {
  if (s.has_multitap_analog) pad_set_multitap_analog(s.multitap_analog);
  if (s.has_language) run.language = s.language;
  for (int port = 0; port < 2; ++port) {
    if (s.has_device[port]) run.pad_device[port] = s.device[port];
    run.pad_mode[port] = s.has_mode[port] ? s.mode[port] : run.config_pad_mode[port];
    run.pad_deadzone[port] = s.has_port_deadzone[port] ? s.port_deadzone[port] : run.config_deadzone;
  }
  if (s.has_deadzone) run.shared_deadzone = s.deadzone;
  run.players = run.players < 1 ? 1 : (run.players > 2 ? 2 : run.players);
  // The pad modes are the mods' to change when the game locks them.
  if (run.lock_mode) {
    run.pad_mode[0] = run.config_pad_mode[0];
    run.pad_mode[1] = run.config_pad_mode[1];
    if (run.pad_mode[0] == 2 && run.pad_mode[1] == 2) pad_set_multitap_analog(0);
  }
}

bool startup_user_settings(StartupOptions& opts, StartupRun& run) {
  const fs::path settings_path = run.exe_dir / "settings.toml";
  user_file_remove_stale_pid_temps(settings_path);
  const UserSettings s = cfg_load_settings_toml(settings_path);
  if (!s.read_error.empty()) {
    // Not a syntax error: the file stays where it is for the user to fix.
    std::fprintf(stderr, "quillrune: settings.toml could not be read, so its settings were ignored this run: %s\n",
                 s.read_error.c_str());
  } else if (s.parse_failed && host_path_exists(settings_path)) {
    const BrokenSettingsNotice notice = cfg_set_aside_broken_settings(settings_path);
    host_error_box(notice.title.c_str(), notice.text.c_str());
  }
  if (s.has_renderer) {
    if (s.renderer == 2 && !run.offer_vulkan) {
      g_renderer_kind = 1;
      std::printf(
          "quillrune: settings requested Vulkan, but this game does not offer Vulkan in the launcher; using "
          "OpenGL.\n");
    } else {
      g_renderer_kind = s.renderer;
    }
  }
  startup_apply_user_values(s);
  if (s.has_fast_boot) run.fast_boot = s.fast_boot;
  if (s.has_bios_hle) run.bios_hle = s.bios_hle;
  if (s.has_bios_path && !opts.bios_from_cli) {
    opts.arg_values.push_back(host_path_beside_exe(run.argv0, s.bios_path).string());
    opts.bios_path = opts.arg_values.back().c_str();
    opts.bios_path_chosen = true;
  }
  // The configured disc from settings.toml, before the disc step.
  if (!opts.disc_path && s.has_disc_path)
    run.configured_disc = disc_resolve_image_path(host_path_beside_exe(run.argv0, s.disc_path));
  if (!run.discs.empty() && s.has_disc_selected) {
    int32_t n = s.disc_selected;
    const int32_t count = static_cast<int32_t>(run.discs.size());
    run.disc_number = n < 1 ? 1 : (n > count ? count : n);
  }
  if (!opts.disc_path && run.discs.size() >= 2) {
    if (s.has_disc_selected) {
      const fs::path picked = disc_resolve_image_path(disc_list_pick(run.discs, run.disc_number, run.configured_disc));
      if (!picked.empty()) run.configured_disc = picked;
    } else if (const int32_t at = disc_list_index_of(run.discs, run.configured_disc); at >= 0) {
      run.disc_number = at + 1;
    }
  }
  if (s.has_memcard_dir) run.memcard_dir = host_path_beside_exe(run.argv0, s.memcard_dir);
  if (s.has_memcard_card1) run.card_path[0] = host_path_beside_exe(run.argv0, s.memcard_card1);
  if (s.has_memcard_card2) run.card_path[1] = host_path_beside_exe(run.argv0, s.memcard_card2);
  if (s.has_memcard_enable1) run.card_enabled[0] = s.memcard_enable1;
  if (s.has_memcard_enable2) run.card_enabled[1] = s.memcard_enable2;
  startup_controller_settings(s, run);

  if (opts.memcard_dir) {
    fs::path dir(opts.memcard_dir);
    if (!path_is_absolute(opts.memcard_dir)) dir = run.exe_dir / dir;
    dir = dir.lexically_normal();
    run.memcard_dir = dir;
    run.card_path[0].clear();
    run.card_path[1].clear();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec && !fs::is_directory(dir)) ec = std::make_error_code(std::errc::not_a_directory);
    // A folder that exists but takes no new files would leave the run without
    // cards and saves; it is refused the same way.
    std::string reason = ec.message();
    if (!ec && (ec = user_folder_write_probe(dir))) reason = "no file can be made in it (" + ec.message() + ")";
    if (ec) {
      std::fprintf(stderr, "quillrune: cannot create --memcard-dir %s: %s\n", dir.string().c_str(), reason.c_str());
      return false;
    }
    std::printf("quillrune: CLI writable-state directory = %s\n", dir.string().c_str());
  }
  if (run.memcard_dir.empty()) run.memcard_dir = run.exe_dir;

  if (run.have_config) {
    const fs::path defs_path = run.config_path.parent_path() / "game_options.toml";
    if (host_path_exists(defs_path)) {
      try {
        const GameOptionDefs defs = cfg_load_game_options_toml(defs_path);
        if (!defs.empty()) {
          std::vector<uint32_t> addrs;
          std::vector<uint8_t> sizes;
          std::vector<const char*> names;
          std::vector<int32_t> mins, maxs;
          for (const GameOptionDef& d : defs) {
            addrs.push_back(d.addr);
            sizes.push_back(static_cast<uint8_t>(d.size));
            names.push_back(d.name.c_str());
            mins.push_back(d.has_range ? static_cast<int32_t>(d.min) : INT32_MIN);
            maxs.push_back(d.has_range ? static_cast<int32_t>(d.max) : INT32_MAX);
          }
          // The id is the game's text, not a path: it names one file in the folder.
          const fs::path file = run.memcard_dir / (user_file_name_element(run.game_id, "game") + ".options");
          user_file_remove_stale_pid_temps(file);
          const int count = static_cast<int>(defs.size());
          game_options_load(file.string().c_str(), addrs.data(), sizes.data(), names.data(), mins.data(), maxs.data(),
                            count);
          std::printf("quillrune: game options persistence armed (%d field(s)) -> %s\n", count, file.string().c_str());
        }
      } catch (const TomlEncodingError& e) {
        std::fprintf(stderr, "quillrune: TOML syntax error in %s: %s\n", printable_text(defs_path.string()).c_str(),
                     printable_text(e.what(), true).c_str());
      } catch (const std::exception& e) {
        // The loader's and the TOML library's own texts do not all say on
        // their first line which file they are about.
        const std::string name = printable_text(defs_path.string());
        const std::string what = printable_text(e.what(), true);
        if (what.substr(0, what.find('\n')).find(name) != std::string::npos)
          std::fprintf(stderr, "quillrune: %s\n", what.c_str());
        else
          std::fprintf(stderr, "quillrune: %s: %s\n", name.c_str(), what.c_str());
      }
    }
  }
  // The mod catalogue: a broken store or selection leaves the game running without mods.
  std::string mods_error;
  QuillruneV4::modpkg_set_stop_check(crash_stop_signal);
  if (!mod_boot_activate(run.exe_dir / "mods", run.game_id, run.entry_pc, run.exe_path, &mods_error))
    std::fprintf(stderr, "quillrune: mods unavailable: %s\n", printable_text(mods_error, true).c_str());
  return true;
}

void startup_mod_values_reset() {
  // Mod-owned values start from their pre-mod state; the mods' features set
  // them again. The requests hold the controller-mode overrides, the load and
  // disc-speed requests, native pacing and the FMV no-XA hold.
  mod_host_requests_reset();
  mod_input_sources_reset();
  mod_pad_transforms_reset();
  rewind_set_title_blocked(0);
  savestate_set_game_mode_block(0);
  controller_policy_reset();
  g_turbo_audio_sink_enabled = g_turbo_audio_sink_flag;
  g_load_accel_multiplier = 0;
  g_load_accel_release_frames = 6;
  g_turbo_loads = 0;
  mouse_policy_reset();
  display_aspect_adaptive_set(false, 16, 9);
  ws_set_auto_ui_proportional(g_nw_auto_ui_proportional);
  ws_set_game_mode_callback(nullptr);
  ws_set_suspend_callback(nullptr);
  ws_set_frame_callback2(nullptr);
  draw_distance_clamp_enable(0);
  overclock_mod_override(0);
  g_video_bezel.clear();
  g_interp_blend_mode = 0;
  g_interp_source = 0;
}

bool startup_resolve_mods(const StartupRun& run) {
  std::string error;
  if (mod_startup_resolve(run.disc_path, &error, true)) {
    startup_mod_values_reset();
    ws_set_adaptive_view(0);
    return true;
  }
  if (const int sig = crash_stop_signal()) {
    // The exit hook ends the run with the signal's status.
    std::fprintf(stderr, "quillrune: stopped by signal %d while the mods were resolved\n", sig);
    return false;
  }
  std::fprintf(stderr, "quillrune: cannot launch with selected mods: %s\n", printable_text(error, true).c_str());
  return false;
}

void startup_build_mod_hooks() {
  // What a feature may ask for starts from nothing on every build of the tables.
  mod_resolution_lines_clear();
  pgxp_clear_mod_policy();
  mod_build_hook_tables();
}

void startup_apply_mod_requests(StartupRun& run) {
  const ModHostRequests& r = mod_host_requests();
  for (int p = 0; p < 2; ++p)
    if (r.controller_mode[p] >= 0) run.pad_mode[p] = r.controller_mode[p];
  mod_host_apply_load_acceleration();
  // The language the user settings chose (the game configuration's was loaded
  // before them) and any text tables the mods brought.
  xlate_reload(run.language.c_str());
}

int startup_report_guest_end(const StartupRun& run, bool game_started) {
  // The last words of a run that did not play the game say why, so that
  // "execution completed" is never the whole story of a failed start.
  disc_read_failures_flush();
  const uint64_t failed = disc_read_failure_count();
  if (failed != 0)
    std::printf(
        "quillrune: the guest ended after %llu failed disc read(s); it was given zeros for those sectors, so this "
        "run did not read its disc cleanly\n",
        static_cast<unsigned long long>(failed));
  if (!run.have_config)
    std::printf(
        "quillrune: the guest ended without a game: no game configuration (game.toml) was found, so there was no "
        "game to start\n");
  else if (!game_started)
    std::printf("quillrune: the guest ended without starting the game: the disc did not boot\n");
  return failed != 0 ? STARTUP_EXIT_DISC_READS_FAILED : 0;
}
