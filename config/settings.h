#pragma once
// The user's settings.toml: the forgiving reader, the writer the launcher uses,
// the one-key [controller] rewriter, and the set-aside of a file that no longer
// parses. Every setting is optional; a present flag says whether the file gave it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

struct UserSettings {
  bool parse_failed = false;  // the file exists but could not be opened, read or parsed
  // Why the file could not be read at all (it is not a regular file, is too
  // large, or opening or reading it failed), with the path; empty when it was
  // read. Only a file that was read and did not parse is the user's to repair,
  // so only then is it set aside.
  std::string read_error;

  // [video]
  bool has_renderer = false;
  int32_t renderer = 1;  // 0 software, 1 OpenGL, 2 Vulkan
  bool has_supersampling = false;
  int32_t supersampling = 1;
  bool has_internal_resolution = false;
  int32_t internal_resolution = 0;  // lines; 1 native, -1 display
  bool has_dynamic_resolution = false;
  bool dynamic_resolution = false;
  bool has_dynamic_resolution_min = false;
  int32_t dynamic_resolution_min = 720;
  bool has_window_width = false;
  int32_t window_width = 1280;
  bool has_antialiasing = false;
  bool antialiasing = true;
  bool has_texture_filtering = false;
  int32_t texture_filtering = 0;  // 0 nearest, 1 bilinear, 3 xbr
  bool has_fmv_filter = false;
  int32_t fmv_filter = 0;  // 0 nearest, 1 bilinear, 2 sharp, 3 bicubic
  bool has_geometry_correction = false;
  bool geometry_correction = false;
  bool has_perspective_texturing = false;
  bool perspective_texturing = false;
  bool has_crt_filter = false;
  int32_t crt_filter = 0;  // 0 raw, 1 crt, 2 composite, 3 trinitron
  bool has_scanlines = false;
  bool scanlines = false;
  bool has_scanline_strength = false;
  double scanline_strength = 0.5;
  bool has_fov_scale = false;
  double fov_scale = 1.0;
  bool has_auto_skip_fmv = false;
  bool auto_skip_fmv = false;
  bool has_turbo_loads = false;
  bool turbo_loads = false;
  bool has_fast_boot = false;
  bool fast_boot = false;
  bool has_bios_hle = false;
  bool bios_hle = false;
  bool has_fullscreen = false;
  int32_t fullscreen = 0;
  bool has_low_latency_input = false;
  bool low_latency_input = true;
  bool has_render_thread = false;
  bool render_thread = false;
  bool has_present_thread = false;
  bool present_thread = false;
  bool has_frame_generation = false;
  bool frame_generation = false;
  bool has_vsync = false;
  int32_t vsync = 1;  // -1 adaptive, 0 immediate, 1 on, 2 vrr
  bool has_frame_interpolation = false;
  bool frame_interpolation = false;
  bool has_frame_interpolation_fps = false;
  int32_t frame_interpolation_fps = 0;

  // [launcher]
  bool has_skip_launcher = false;
  bool skip_launcher = false;

  // [netplay]
  bool has_player_name = false;
  std::string player_name;
  bool has_lobby_url = false;
  std::string lobby_url;

  // [video], continued
  bool has_aspect_ratio = false;
  int32_t aspect_w = 4;
  int32_t aspect_h = 3;
  bool has_adaptive_view = false;
  bool adaptive_view = false;
  bool has_rewind = false;
  bool rewind = false;
  bool has_rewind_depth = false;
  int32_t rewind_depth = 50;
  bool has_rewind_interval = false;
  int32_t rewind_interval = 15;

  // [hotkeys]: 0 none, 1000 + button mask for a chord
  bool has_rewind_pad = false;
  int32_t rewind_pad = 1272;
  bool has_save_state_menu_pad = false;
  int32_t save_state_menu_pad = 2040;
  bool has_fast_forward_pad = false;
  int32_t fast_forward_pad = 1528;
  bool has_fast_forward_toggle_pad = false;
  int32_t fast_forward_toggle_pad = 0;

  // [audio]
  bool has_spu_hq = false;
  bool spu_hq = false;
  bool has_frequency = false;
  int32_t frequency = 44100;

  // [bios], [disc], [memcard]: paths as written, never resolved here
  bool has_bios_path = false;
  std::filesystem::path bios_path;
  bool has_disc_path = false;
  std::filesystem::path disc_path;
  bool has_disc_selected = false;
  int32_t disc_selected = 1;
  bool has_memcard_dir = false;
  std::filesystem::path memcard_dir;
  bool has_memcard_card1 = false;
  std::filesystem::path memcard_card1;
  bool has_memcard_card2 = false;
  std::filesystem::path memcard_card2;
  bool has_memcard_enable1 = false;
  bool memcard_enable1 = true;
  bool has_memcard_enable2 = false;
  bool memcard_enable2 = true;

  // [controller], ports 1..5 at index 0..4
  bool has_device[5] = {};
  std::string device[5] = {"keyboard", "none", "none", "none", "none"};
  bool has_mode[5] = {};
  int32_t mode[5] = {1, 1, 1, 1, 1};  // 1 analog, 2 digital
  bool has_port_deadzone[5] = {};
  int32_t port_deadzone[5] = {3277, 3277, 3277, 3277, 3277};
  bool has_deadzone = false;
  int32_t deadzone = 3277;
  bool has_multitap = false;
  bool multitap = true;
  bool has_multitap_analog = false;
  bool multitap_analog = true;

  // [localization]
  bool has_language = false;
  std::string language = "en";

  // [wembrix_timing]
  bool has_wembrix_mode = false;
  std::string wembrix_mode = "stock";
  bool has_wembrix_extra_early = false;
  int32_t wembrix_extra_early = 0;
  bool has_wembrix_extra_late = false;
  int32_t wembrix_extra_late = 0;
};

// Reads settings.toml. Never throws and never prints: a missing file gives the
// initial record, a file that does not parse gives it with parse_failed set, and
// a bad value leaves only its own setting absent.
UserSettings cfg_load_settings_toml(const std::filesystem::path& path);

// The reader's rules applied to settings text already in memory; source_name
// only labels the text.
UserSettings cfg_settings_from_text(std::string_view text, const std::string& source_name = "settings.toml");

// "digital" 2, "analog" or "hybrid" 1 (ASCII case ignored), else the fallback.
int32_t cfg_parse_pad_mode_setting(std::string_view text, int32_t fallback);

// Writes a whole settings.toml from the record (only present settings). The file
// is replaced atomically; false when it could not be written.
bool cfg_write_settings_toml(const std::filesystem::path& settings_path, const UserSettings& settings);
// The text that cfg_write_settings_toml writes.
std::string cfg_settings_toml_text(const std::filesystem::path& settings_path, const UserSettings& settings);

// Sets one boolean key inside [controller], keeping every other line.
bool cfg_rewrite_controller_table(const std::filesystem::path& settings_path, std::string_view key, bool value);
// The rewriter's edit of a settings text (key not empty).
std::string cfg_controller_rewrite_text(std::string_view text, std::string_view key, bool value);

// The path relative to the base folder when it lies inside it, else unchanged.
std::filesystem::path cfg_relative_path(const std::filesystem::path& path, const std::filesystem::path& base);

// The text written for a path setting: relative to the settings file's folder
// when inside it, with forward slashes.
std::string cfg_settings_path_text(const std::filesystem::path& settings_path, const std::filesystem::path& path);

// Replaces the file at `path` with `text` without ever leaving it half-written:
// the text goes to a temporary file in the same folder, is flushed, and is then
// renamed over the old file; missing parent folders are created only when asked.
// False on failure (the old file is then untouched), and *error (when given)
// says why.
bool cfg_write_file_atomic(const std::filesystem::path& path, std::string_view text, bool create_folders = false,
                           std::error_code* error = nullptr);

// A settings.toml that does not parse is moved aside to settings.toml.bad and
// the user is told. The rename replaces an older .bad in one step, so the old
// copy survives when the new one cannot be put in place.
struct BrokenSettingsNotice {
  bool renamed = false;
  std::filesystem::path bad_path;  // settings path with ".bad" appended
  std::string title;               // "Settings file ignored"
  std::string text;                // the message for the error box
};
BrokenSettingsNotice cfg_set_aside_broken_settings(const std::filesystem::path& settings_path);
