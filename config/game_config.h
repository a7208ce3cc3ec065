#pragma once
// The per-game configuration record read from game.toml, and its loader.
//
// The loader is all or nothing: either every table is read and checked and a
// complete record comes back, or the first refused value raises ConfigError
// (or the TOML library's own error for wrong types and missing keys).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/cfg_error.h"
#include "config/widescreen_config.h"

// Texture filter codes, one numbering from game.toml through settings.toml to
// the renderer backend's texture_filter slot. "xbr" is 3 everywhere; 2 is the
// renderer's own "stable" mode, which no configuration word selects.
enum TextureFilterCode : int32_t {
  kTextureFilterNearest = 0,
  kTextureFilterBilinear = 1,
  kTextureFilterStable = 2,
  kTextureFilterXbr = 3,
};

struct RecompilerPatch {
  std::string id;
  uint32_t address = 0;
  uint32_t expected = 0;
  uint32_t replacement = 0;
  std::string note;
};

struct LanguageOption {
  std::string code;
  std::string label;
};

struct WarmCdRouteConfig {
  int32_t arm_lba = 0;
  std::vector<int32_t> lbas;
  int32_t instant_max_per_frame = 32;
};

struct CycleScaleGate {
  uint32_t addr = 0;
  uint32_t size = 4;
  uint32_t mask = 0xFFFFFFFF;
  uint32_t value = 0;
};

// Pad mode codes of [controller] (and settings.toml).
enum PadModeCode : int32_t {
  kPadModeAnalog = 1,
  kPadModeDigital = 2,
};

// The members that cfg_read_runtime_tables resets and fills: [localization],
// [runtime], [wembrix_timing], [timing], [video], [audio], [controller].
// A has_ flag is true only when its key was given.
struct GameRuntimeTables {
  // [localization], [runtime]
  uint16_t debug_port = 0;
  bool has_debug_port = false;
  std::string language = "en";
  std::vector<LanguageOption> languages;
  std::string window_title;
  bool has_window_title = false;
  std::string controller;  // "digital" or "dualshock"
  bool has_controller = false;
  std::filesystem::path memcard_dir;
  bool has_memcard_dir = false;
  std::string disc_speed;
  bool has_disc_speed = false;
  int32_t instant_max_per_frame = 0;
  bool has_instant_max_per_frame = false;
  std::vector<WarmCdRouteConfig> warm_cd_routes;
  bool fast_boot = false;
  bool openbios = true;
  bool bios_hle = true;
  bool bios_hle_keep_intro = false;
  bool hide_hidden_mod_features = false;
  bool hle_scheduler = true;
  bool overlay_cache = false;
  bool overlay_capture_history = false;
  std::string overlay_capture_persist_dir;
  bool turbo_loads = false;
  bool has_turbo_loads = false;
  bool offer_turbo_loads = false;
  bool has_offer_turbo_loads = false;
  bool turbo_audio_sink = false;
  bool idle_skip = false;
  // The two autocompile commands are stored exactly as written. Whoever runs
  // them must pass them to the child-process layer as an argument vector (split
  // by our own rules, program resolved without a shell), never to a shell or
  // system(): game.toml is outside input.
  std::string overlay_autocompile_cmd;
  bool has_overlay_autocompile_cmd = false;
  std::string overlay_autocompile_cmd_tcc;
  bool has_overlay_autocompile_cmd_tcc = false;
  std::string overlay_backend;
  uint32_t overlay_region_floor = 0;
  bool has_overlay_region_floor = false;
  std::vector<uint32_t> overlay_native_block;

  // [wembrix_timing]
  bool wembrix_timing = false;  // the table is present
  std::string wembrix_timing_mode = "stock";
  int32_t wembrix_timing_extra_early = 0;
  int32_t wembrix_timing_extra_late = 0;

  // [video], first part
  int32_t supersampling = 1;
  int32_t depth24_trailing_margin = 8;
  int32_t internal_resolution = 0;  // 0 not set, 1 native, -1 display, else lines
  bool dynamic_resolution = false;
  int32_t dynamic_resolution_min = 720;
  int32_t resolution_reference_lines = 240;
  int32_t window_width = 0;  // 0 not set
  bool antialiasing = true;
  int32_t antialiasing_mode = 0;  // off 0, fxaa 1, fxaa_hq 2
  float bloom = 0.0f;
  std::filesystem::path post_shader;
  int32_t supersample = 1000;  // thousandths
  int32_t texture_filtering = kTextureFilterNearest;
  int32_t fmv_filter = 0;  // nearest 0, bilinear 1, sharp 2, bicubic 3
  int32_t renderer = 1;    // software 0, opengl 1, vulkan 2
  bool geometry_correction = false;
  bool perspective_texturing = false;
  bool pgxp_cpu_mode = false;
  double pgxp_tolerance = 0.5;
  bool has_pgxp_tolerance = false;
  bool pgxp_position_fallback = true;
  bool has_pgxp_position_fallback = false;
  bool pgxp_preserve_projection = false;
  bool pgxp_depth_buffer = false;
  bool fmv_chroma_smoothing = false;
  bool texture_lod = false;  // "mipmap"
  int32_t anisotropic_filtering = 1;
  bool accurate_blending = true;
  int32_t dithering = 1;  // off 0, on/scaled 1, fine 2
  bool pgxp_color_correction = false;
  int32_t pgxp_seam = 0;  // off 0, fine 1, wide 2
  double pgxp_depth_threshold = 4096.0;
  bool pgxp_mod_only = false;
  bool texture_window_batching = false;
  bool render_thread = false;
  bool frame_generation = false;
  int32_t frame_generation_method = 0;  // redraw 0, reprojection 1

  // [timing]
  int32_t guest_cycle_scale = 1;
  bool guest_cycle_scale_gated = false;
  std::vector<CycleScaleGate> guest_cycle_scale_gate;

  // [video], second part
  bool present_thread = false;
  bool low_latency_input = true;
  int32_t vsync = 1;  // on 1, off 0, adaptive -1, vrr 2
  bool frame_interpolation = false;
  int32_t frame_interpolation_fps = 0;
  bool offer_frame_interpolation = true;
  int32_t crt_filter = 0;  // raw 0, crt 1, composite 2, trinitron 3
  bool scanlines = false;
  double scanline_strength = 0.5;
  bool auto_skip_fmv = false;
  bool offer_skip_fmv = true;
  int32_t fmv_skip_total_table = 0;
  int32_t fmv_skip_movie_id = 0;
  int32_t fmv_skip_end_total = 0;
  bool fmv_skip_no_xa = false;
  int32_t fmv_skip_no_xa_hold = 4;
  int32_t aspect_ratio_w = 4;
  int32_t aspect_ratio_h = 3;

  // [audio]
  int32_t audio_buffer_ms = 180;
  bool spu_hq = false;

  // [controller]
  bool has_pad_modes = false;
  int32_t p1_pad_mode = kPadModeAnalog;
  int32_t p2_pad_mode = kPadModeAnalog;
  bool has_p1_device = false;
  bool has_p2_device = false;
  std::string p1_device;
  std::string p2_device;
  bool lock_mode = false;
  bool lock_device = false;
  bool has_deadzone = false;
  int32_t deadzone = 0;
  bool has_multitap_port = false;
  int32_t multitap_port = 1;
  std::string direct_shortcut;
  std::string direct_shortcut_button;
  bool has_multitap_analog = false;
  bool multitap_analog = true;
  bool has_multitap = false;
  bool multitap = true;
  bool legacy_pad_config = false;
  bool has_anti_deadzone = false;
  int32_t anti_deadzone = 0;
};

struct GameConfig : GameRuntimeTables {
  // Source
  std::filesystem::path config_path;
  std::filesystem::path project_root;

  // Game identity
  std::string name;
  std::string id;
  std::string region;
  int32_t players = 1;

  // Executable image
  std::filesystem::path exe_path;
  uint32_t load_address = 0;
  uint32_t entry_pc = 0;
  uint32_t text_size = 0;
  uint32_t stack_base = 0;

  // Disc identity
  std::vector<std::filesystem::path> discs;
  std::vector<std::string> disc_serials;
  bool has_disc_crc = false;
  uint32_t disc_crc = 0;
  std::string disc_sha1;

  // [netplay] content requirements
  bool require_cue = false;
  int32_t required_tracks = 0;
  bool has_required_leadout_lba = false;
  int32_t required_leadout_lba = 0;
  std::string required_disc_fp;
  std::vector<std::string> required_disc_fps;

  // [netplay] local viewport and content negotiation
  std::string local_viewport;
  std::string local_viewport_aspect;
  std::string local_viewport_renderer;
  std::vector<uint32_t> local_viewport_width_sites;
  uint32_t local_viewport_state_addr = 0;
  std::vector<uint32_t> local_viewport_state_values;
  bool content_negotiation = false;

  // [recompiler] translation settings
  std::filesystem::path seeds;
  std::filesystem::path bios_thunks;
  std::filesystem::path bios_config;
  std::filesystem::path out_dir;
  bool strict = true;
  std::string discovery = "whole-image";
  std::string out_stem;
  std::vector<RecompilerPatch> patches;

  // Site lists ([data_shards], [recompiler])
  std::vector<uint32_t> data_shards_funcs;
  std::vector<uint32_t> mod_function_entry_funcs;
  std::vector<uint32_t> mod_instruction_sites;
  std::vector<uint32_t> hot_funcs;
  bool load_charge_batch = false;
  std::vector<uint32_t> load_charge_batch_funcs;

  // [load_accel.vsync_query]
  uint32_t vsync_query_func = 0;
  uint32_t vsync_query_counter_addr = 0;
  uint32_t vsync_query_gpustat_ptr_addr = 0;
  uint32_t vsync_query_timer1_ptr_addr = 0;
  uint32_t vsync_query_timer1_cache_addr = 0;
  std::vector<uint32_t> event_horizon_sites;
  std::vector<uint32_t> event_horizon_extra_sites;
  bool event_horizon_any = false;

  // [video] offer_vulkan, read by the loader itself
  bool offer_vulkan = false;

  // Widescreen, cull and draw distance: owned by config/widescreen_config.h.
  WidescreenConfig widescreen;
};

// Reads one game.toml (relative paths are taken against the current directory).
GameConfig cfg_load_game_toml(const std::filesystem::path& path);

// The folder that stands for the project: the configuration's own folder when
// it holds licenses/quillrune-LICENSE, else the nearest of up to 8 folders
// (from the file's folder upwards) holding .gitignore, .git or CMakeLists.txt,
// else the file's folder.
std::filesystem::path cfg_project_root(const std::filesystem::path& config_path);

// Removes a trailing ".bin" or ".exe" (any case) from a file name.
std::string cfg_strip_exe_suffix(const std::string& name);

// True when the ALU instruction w reads register r as a source operand.
bool mips_insn_uses_reg(uint32_t w, uint32_t r);

// Reads [localization], [runtime], [wembrix_timing], [timing], [video], [audio]
// and [controller], after resetting all their members to the defaults.
void cfg_read_runtime_tables(GameConfig& cfg, const toml::value& root, const std::filesystem::path& project_root);

// Adds one warm CD route from its table; label names it in messages.
void cfg_read_warm_cd_routes(GameConfig& cfg, const toml::value& route, const std::string& label);

// One [wembrix_timing] integer key (present in table), 0..60.
int32_t cfg_read_wembrix_timing(const toml::value& table, const std::string& key);

// One field of a [timing] guest_cycle_scale_gate predicate, 0..0xFFFFFFFF;
// a missing field raises the TOML library's key-not-found error.
uint32_t cfg_read_cycle_scale_gate(const toml::value& table, const std::string& field);

// The [video] table (without offer_vulkan and fov_scale).
void cfg_read_video_table(GameConfig& cfg, const toml::value& video, const std::filesystem::path& project_root);

// The game configuration hash over the site lists and records (keys the
// overlay cache).
uint32_t cfg_game_config_hash(const GameConfig& cfg);

// The plain rule of the hash for one site list: label, sorted unique values.
// sites is sorted and shortened in place; pass a copy.
void cfg_site_table_sort_hash(uint32_t& hash, const char* label, std::vector<uint32_t>& sites);

// [video] fov_scale, read on its own from the file; 1.0 with a warning on
// anything unusable. Never raises.
double gte_read_fov_scale(const std::filesystem::path& path);
