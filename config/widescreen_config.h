#pragma once
// The widescreen part of the game configuration: [widescreen] and its sub-tables
// ([widescreen.cull], [[widescreen.signed_x_bound]], [widescreen.bg2d],
// [widescreen.backdrop], [widescreen.dome]) and [draw_distance].
//
// The game.toml loader (config/game_config.cpp) calls the two readers at their
// place in the read order, and the configuration hash (config/cfg_hash.cpp)
// reads the lists and records below: keep the names and types of the members
// the hash reads, or adjust config/cfg_hash.cpp in the same change.
#include <array>
#include <cstdint>
#include <string>
#include <toml.hpp>
#include <vector>

struct GameConfig;

struct SignedXBoundSite {
  uint32_t address = 0;
  uint32_t expected = 0;
};

struct MaskedRejectSite {
  uint32_t address = 0;
  uint32_t expected = 0;
  uint32_t reject_mask = 0;
};

struct CullKeepSite {
  uint32_t address = 0;
  uint32_t expected = 0;
  int32_t result = 0;
};

struct CullScaleSite {
  uint32_t address = 0;
  uint32_t expected = 0;
  int32_t operand = 0;  // 0 rs, 1 rt
  int32_t half_extent = 0;
};

struct CullAngleSite {
  uint32_t address = 0;
  uint32_t expected = 0;
};

struct AspectConeSite {
  uint32_t address = 0;
  uint32_t expected = 0;
  int32_t cosine_threshold = 0;
  int32_t object_reg = 0;
  int32_t x_reg = 0;
  int32_t z_reg = 0;
  int32_t y_reg = 0;
  bool queue_guard = true;
};

struct AspectConeParams {
  uint32_t forward_addr = 0;
  int32_t object_type_offset = 0;
  int32_t object_reg = 0;
  int32_t x_reg = 0;
  int32_t z_reg = 0;
  int32_t y_reg = 0;
  int32_t hysteresis_pixels = 0;
  int32_t queue_reserve = 0;
  std::array<uint32_t, 3> queue_count_addrs{};
  std::array<int32_t, 3> queue_capacities{};
  std::array<uint32_t, 3> queue_type_masks{};
};

struct Bg2dParams {
  uint32_t count_site = 0;
  uint32_t startcol_site = 0;
  uint32_t startx_site = 0;
  uint32_t stream_left_site = 0;
  uint32_t stream_right_site = 0;
  uint32_t bufbase_site = 0;
  uint32_t cap_site = 0;
  uint32_t layer_base = 0x800971F8;
  uint32_t ring_base = 0x800A21B8;
  uint32_t map_size_addr = 0x800CD338;
  uint32_t layer_stride_addr = 0x8008EC10;
  uint32_t ring_cols = 64;
  uint32_t layer_count = 3;
  uint32_t layer_struct_stride = 84;
  uint32_t init_func = 0;
  uint32_t packet_cap = 1000;
};

struct DrawDistanceClampSite {
  uint32_t address = 0;
  uint32_t expected = 0;
  int32_t reg = 0;
  int32_t max = 0;
};

struct WidescreenConfig {
  // [widescreen]
  std::vector<uint32_t> sprite_tag_funcs;
  uint32_t sprite_anchor_addr = 0;
  bool hud_sprt_squash = false;
  bool auto_ui_squash = false;
  uint8_t auto_ui_anchor = 0;  // 0 "edges", 1 "in_place"
  uint8_t auto_ui_size = 0;    // 0 "original", 1 "proportional"

  // [widescreen.cull] site families
  std::vector<uint32_t> bias_sites;
  std::vector<uint32_t> bias_lower_sites;
  std::vector<uint32_t> range_sites;
  std::vector<uint32_t> a1_sites;
  std::vector<uint32_t> screen_x_sites;
  std::vector<uint32_t> slti_sites;
  std::vector<uint32_t> slti_lower_sites;
  std::vector<uint32_t> bltz_sites;
  std::vector<uint32_t> negsub_sites;
  std::vector<uint32_t> vxrange_sites;
  std::vector<uint32_t> depth_sites;
  std::vector<uint32_t> plane_nx_sites;
  std::vector<uint32_t> xclip_load_sites;
  std::vector<uint32_t> nclip_keep_sites;
  std::vector<uint32_t> nclip_exact_sites;
  std::vector<uint32_t> branch_keep_sites;
  std::vector<CullKeepSite> keep;
  std::vector<CullScaleSite> scale;
  std::vector<CullAngleSite> angle;
  std::vector<AspectConeSite> aspect_cone_sites;
  AspectConeParams aspect_cone;
  int32_t guard_pixels = 0;
  int32_t activation_guard_pixels = 0;
  std::vector<uint32_t> screen_w_imms{0x140, 0x141};
  std::vector<uint32_t> screen_h_imms{0xE0, 0xF1};

  // [widescreen.backdrop], [widescreen.dome]
  std::vector<uint32_t> backdrop_x_sites;
  std::vector<uint32_t> backdrop_unsquash_funcs;
  std::vector<uint32_t> dome_call_sites;
  bool auto_screen_x = false;
  bool auto_backdrop = false;
  bool full_2d = false;
  bool gte_game_mode = false;
  bool precise_nclip = false;
  uint32_t gameplay_state_addr = 0;
  std::vector<uint32_t> gameplay_state_values;

  // native-wide presentation
  bool native_wide = true;
  bool nw_hud_corners = false;
  uint32_t nw_left_hud_packet_lo = 0;
  uint32_t nw_left_hud_packet_hi = 0;
  bool nw_backdrop = false;
  bool clear_reveal = false;
  bool nw_flat_backdrop = false;
  bool nw_phase_backdrop = false;
  bool nw_textured_edges = false;
  int32_t nw_textured_edge_scale = 0;  // 0, or 100..400
  bool nw_full_mirror = false;

  // [[widescreen.signed_x_bound]]
  std::vector<SignedXBoundSite> signed_x_bounds;

  // offer flags ([video] offer_vulkan sits in GameConfig itself)
  bool offer = true;
  bool adaptive_view = false;
  bool offer_ultrawide = false;

  // [widescreen.bg2d]
  Bg2dParams bg2d;

  // [widescreen.cull], the late group
  std::vector<uint32_t> bgez_sites;
  std::vector<uint32_t> clip_edge_x_load_sites;
  int32_t clip_edge_width = 0;
  std::vector<MaskedRejectSite> masked_reject;

  // [[draw_distance.clamp]], read after every other table of game.toml
  std::vector<DrawDistanceClampSite> draw_distance_clamps;
};

// Reads [widescreen] and all its sub-tables into cfg.widescreen; called by the
// game.toml loader after [load_accel.vsync_query]. config_path is the absolute
// path used as the "{}: " prefix of messages. Refusals raise ConfigError.
void cfg_read_widescreen_tables(GameConfig& cfg, const toml::value& root, const std::string& config_path);

// Reads [draw_distance]; called by the loader as its last step.
void cfg_read_draw_distance(GameConfig& cfg, const toml::value& root, const std::string& config_path);

// Shared shapes of the tables above.
// Appends the key's hex strings (field "widescreen.cull.<key>"); absent key: no change.
void cfg_read_cull_family(const toml::value& table, const char* key, std::vector<uint32_t>& list);
// Exactly three hex values under the key (field "widescreen.cull.aspect_cone.<key>").
void cfg_read_aspect_cone(const toml::value& table, const std::string& config_path, const char* key,
                          std::array<uint32_t, 3>& out);
// A site's register under the key, or the default; 0..31.
int32_t cfg_read_aspect_cone_sites(const toml::value& site, const std::string& config_path, const char* key,
                                   int32_t fallback);
// A bg2d hex key ("widescreen.bg2d.<key>"), 0 when absent.
uint32_t cfg_read_bg2d(const toml::value& table, const char* key);
// A bg2d integer 1..4294967295, or the default when absent.
uint32_t cfg_read_bg2d_int(const toml::value& table, const char* key, uint32_t fallback);
