// Handing the loaded game.toml out: start-up settings, the neighbours'
// setters and the run's own values, in a fixed order, with the environment
// overrides where they apply.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/disc_select.h"
#include "app/startup.h"
#include "app/startup_settings.h"
#include "config/game_config.h"
#include "core/hooks/translation.h"
#include "core/bus.h"
#include "core/game_tuning.h"
#include "core/pages.h"
#include "core/sched.h"
#include "devices/sio.h"
#include "gl/gl_renderer.h"
#include "gpu/ws_config.h"
#include "mods/mod_startup.h"

namespace fs = std::filesystem;

namespace {

// Builds the key of the per-disc maps: the file name without folder or last extension, in upper
// case, so "discs/Game1.cue" gives "GAME1". Lookups in those maps need the same form of key. The
// cast to unsigned char matters because std::toupper is undefined for negative char values, which
// bytes above 0x7F can be.
std::string upper_stem(const fs::path& p) {
  std::string key = p.stem().string();
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

// Pairs disc i with value i and stops at the end of the shorter list. An empty value leaves its
// disc out of the map, so absence means "not given". Two discs with the same stem share one key,
// and the later one wins.
template <typename Map>
void fill_disc_map(Map& map, const std::vector<fs::path>& discs, const std::vector<std::string>& values) {
  // Cleared first, so that entries of an earlier configuration do not outlive this one.
  map.clear();
  for (size_t i = 0; i < discs.size() && i < values.size(); ++i)
    if (!values[i].empty()) map[upper_stem(discs[i])] = values[i];
}

// The site loaders and setters below take their lengths as int, so container sizes are narrowed in
// this one place.
int count_of(size_t n) {
  return static_cast<int>(n);
}

// Guest memory as the cycle-scale conditions read it: little-endian, the
// address wrapped into RAM.
uint32_t overclock_guest_read(uint32_t address, uint32_t bytes) {
  // With no RAM to read, or no bytes asked for, the answer is 0, so a condition that expects 0 can
  // still match.
  const uint8_t* ram = bus_ram_base();
  const uint32_t size = bus_ram_size();
  if (!ram || size == 0 || bytes == 0) return 0;
  uint32_t v = 0;
  // The mask wraps correctly only for a RAM size that is a power of two. With 2 MiB, address
  // 0x80012345 becomes offset 0x12345, so the segment bits drop out too. Two bytes 34 12 read as
  // 0x1234. The remainder by 32 keeps the shift below the width of the type.
  for (uint32_t k = 0; k < bytes; ++k) v |= static_cast<uint32_t>(ram[(address + k) & (size - 1)]) << ((8 * k) % 32);
  return v;
}

// Sets the overlay floor from three sources, each later one replacing the earlier: the end of the
// game's text, the configured floor, then the environment. A source below the accepted range is
// passed over and leaves the value before it in force.
void hand_out_overlay_region(uint32_t load_address, uint32_t text_size, bool has_floor, uint32_t floor) {
  // The mask turns a segmented address into a physical one: load address 0x80010000 with text size
  // 0x8F000 ends at 0x8009F000, which gives 0x9F000.
  const uint32_t end = (load_address + text_size) & 0x1FFFFFFFu;
  if (end > 0x10000) g_overlay_region_floor = end;
  // The low bound is taken only when it lies strictly above 0x10000 and below the floor as it
  // stands here. A program loaded at 0x80010000 therefore leaves g_text_image_lo as it was. The
  // comparison comes before the two overrides, so they do not affect it.
  const uint32_t lo = load_address & 0x1FFFFFFFu;
  if (lo > 0x10000 && lo < g_overlay_region_floor) g_text_image_lo = lo;
  if (has_floor && (floor & 0x1FFFFFFFu) >= 0x10000) g_overlay_region_floor = floor & 0x1FFFFFFFu;
  const char* env = std::getenv("PSX_OVERLAY_REGION_FLOOR");
  if (env && *env) {
    // Base 0 lets the variable be written in decimal, in hexadecimal with 0x or in octal with a
    // leading 0. Text that is not a number converts to 0 and fails the range check, so it changes
    // nothing.
    const uint32_t v = static_cast<uint32_t>(std::strtoul(env, nullptr, 0)) & 0x1FFFFFFFu;
    if (v >= 0x10000) g_overlay_region_floor = v;
  }
  std::printf("quillrune: overlay_region_floor = 0x%05X (game text end), text_image_lo = 0x%05X\n",
              static_cast<uint32_t>(g_overlay_region_floor), static_cast<uint32_t>(g_text_image_lo));
}

// [controller]: pad modes, devices, deadzones and the pad protocol switches.
void startup_controller_config(const GameConfig& cfg, StartupRun& run) {
  // The configured modes are kept apart from the values in force: startup_controller_settings
  // falls back to them for a port the user has not set, and returns to them when the game locks
  // the mode.
  run.config_pad_mode[0] = cfg.has_pad_modes ? cfg.p1_pad_mode : 1;
  run.config_pad_mode[1] = cfg.has_pad_modes ? cfg.p2_pad_mode : 1;
  run.pad_mode[0] = run.config_pad_mode[0];
  run.pad_mode[1] = run.config_pad_mode[1];
  if (cfg.has_p1_device) run.pad_device[0] = cfg.p1_device;
  if (cfg.has_p2_device) run.pad_device[1] = cfg.p2_device;
  run.config_has_deadzone = cfg.has_deadzone;
  run.config_deadzone = cfg.has_deadzone ? cfg.deadzone : 3277;
  // Here -1 records that no deadzone was given, while config_deadzone takes the default 3277 in
  // that case. A shared deadzone in settings.toml later replaces this value.
  run.shared_deadzone = cfg.has_deadzone ? cfg.deadzone : -1;
  run.pad_deadzone[0] = run.pad_deadzone[1] = run.config_deadzone;
  if (cfg.has_anti_deadzone) g_pad_anti_deadzone = cfg.anti_deadzone;
  run.lock_mode = cfg.lock_mode;
  // The configuration counts ports from 1 and the setter from 0: port 2 is passed as 1, and other
  // values as 0.
  if (cfg.has_multitap_port) sio_set_multitap_port(cfg.multitap_port == 2 ? 1 : 0);
  if (cfg.has_multitap_analog) pad_set_multitap_analog(cfg.multitap_analog);
  pad_set_legacy_config(cfg.legacy_pad_config);
}
// Passes the widescreen settings on and splits the lists of site records into parallel arrays,
// where index i of each array describes one site. The arrays are locals that are refilled between
// calls, so the pointers handed to a loader hold good only for that call.
void hand_out_widescreen(const WidescreenConfig& w) {
  g_nw_sprite_anchor_addr = w.sprite_anchor_addr;
  g_nw_hud_sprt_squash = w.hud_sprt_squash;
  ws_set_auto_ui_squash(w.auto_ui_squash);
  ws_set_auto_ui_in_place(w.auto_ui_anchor == 1);
  // The global keeps the configured choice beside the setter's own state, because
  // startup_mod_values_reset reads it to put the setting back before the mods' features apply
  // theirs.
  g_nw_auto_ui_proportional = w.auto_ui_size == 1;
  ws_set_auto_ui_proportional(w.auto_ui_size == 1);
  ws_set_full_2d(w.full_2d);
  const Bg2dParams& b = w.bg2d;
  ws_set_freshfix_params(b.layer_base, b.ring_base, b.map_size_addr, b.layer_stride_addr, b.ring_cols, b.layer_count,
                         b.layer_struct_stride, b.packet_cap);
  ws_set_gte_game_mode(w.gte_game_mode);
  ws_set_precise_nclip(w.precise_nclip);
  ws_set_gameplay_state(w.gameplay_state_addr, w.gameplay_state_values.data(),
                        count_of(w.gameplay_state_values.size()));
  g_nw_native_wide = w.native_wide;
  ws_set_nw_hud_corners(w.nw_hud_corners);
  ws_set_nw_left_hud_packet_range(w.nw_left_hud_packet_lo, w.nw_left_hud_packet_hi);
  ws_set_nw_backdrop(w.nw_backdrop);
  ws_set_nw_flat_backdrop(w.nw_flat_backdrop);
  ws_set_nw_phase_backdrop(w.nw_phase_backdrop);
  ws_set_nw_textured_edges(w.nw_textured_edges, w.nw_textured_edge_scale);
  // The sense is inverted: asking for the full mirror turns the fast wide path off.
  set_wide_fast(w.nw_full_mirror ? 0 : 1);

  std::vector<uint32_t> addrs, expected, masks;
  std::vector<int32_t> ints, ints2;
  for (const SignedXBoundSite& x : w.signed_x_bounds) {
    addrs.push_back(x.address);
    expected.push_back(x.expected);
  }
  ws_load_signed_x_bound_pairs(addrs.data(), expected.data(), count_of(addrs.size()));
  ws_set_nw_clear_reveal(w.clear_reveal);
  ws_set_x_margin_pad(w.guard_pixels);
  ws_set_site_margin_pad(w.activation_guard_pixels);

  ws_load_bias_slti_range_sites(w.bias_sites.data(), count_of(w.bias_sites.size()), w.slti_sites.data(),
                                count_of(w.slti_sites.size()), w.range_sites.data(), count_of(w.range_sites.size()));
  ws_load_slti_lower_sites(w.slti_lower_sites.data(), count_of(w.slti_lower_sites.size()));
  ws_load_address_sites(w.bias_lower_sites.data(), count_of(w.bias_lower_sites.size()));
  ws_load_negsub_sites(w.negsub_sites.data(), count_of(w.negsub_sites.size()));
  ws_load_vxrange_sites(w.vxrange_sites.data(), count_of(w.vxrange_sites.size()));
  ws_load_depth_sites(w.depth_sites.data(), count_of(w.depth_sites.size()));
  ws_load_plane_nx_sites(w.plane_nx_sites.data(), count_of(w.plane_nx_sites.size()));
  ws_load_xclip_load_sites(w.xclip_load_sites.data(), count_of(w.xclip_load_sites.size()));
  ws_load_branch_sites(w.bltz_sites.data(), count_of(w.bltz_sites.size()), w.bgez_sites.data(),
                       count_of(w.bgez_sites.size()), w.branch_keep_sites.data(), count_of(w.branch_keep_sites.size()));
  // The width falls back in steps: the explicit clip edge width, then the first listed screen
  // width immediate, then 320. With no explicit width and a list starting with 384, the loader
  // gets 384.
  const int32_t width = w.clip_edge_width != 0     ? w.clip_edge_width
                        : !w.screen_w_imms.empty() ? static_cast<int32_t>(w.screen_w_imms.front())
                                                   : 320;
  ws_load_clip_edge_sites(w.clip_edge_x_load_sites.data(), count_of(w.clip_edge_x_load_sites.size()), width);

  // The address and expected-word arrays are shared by the lists that follow and must be emptied
  // before each refill; otherwise the sites of the previous list would be loaded again under the
  // next kind and the columns would no longer line up.
  addrs.clear();
  expected.clear();
  for (const CullKeepSite& k : w.keep) {
    addrs.push_back(k.address);
    expected.push_back(k.expected);
    ints.push_back(k.result);
  }
  ws_load_cull_keep_sites(addrs.data(), expected.data(), ints.data(), count_of(addrs.size()));
  addrs.clear();
  expected.clear();
  for (const MaskedRejectSite& m : w.masked_reject) {
    addrs.push_back(m.address);
    expected.push_back(m.expected);
    masks.push_back(m.reject_mask);
  }
  ws_load_masked_reject_sites(addrs.data(), expected.data(), masks.data(), count_of(addrs.size()));
  addrs.clear();
  expected.clear();
  // This array still holds the results of the keep sites, since the masked-reject list in between
  // does not use it. Without the clear, the operands would be appended behind them and pair with
  // the wrong addresses.
  ints.clear();
  for (const CullScaleSite& c : w.scale) {
    addrs.push_back(c.address);
    expected.push_back(c.expected);
    ints.push_back(c.operand);
    ints2.push_back(c.half_extent);
  }
  ws_load_cull_scale_sites(addrs.data(), expected.data(), ints.data(), ints2.data(), count_of(addrs.size()));
  addrs.clear();
  expected.clear();
  for (const CullAngleSite& a : w.angle) {
    addrs.push_back(a.address);
    expected.push_back(a.expected);
  }
  ws_load_cull_angle_sites(addrs.data(), expected.data(), count_of(addrs.size()));
}

// Turns the cone sites into one array per field and passes them with the shared cone parameters.
// Each loop pass must push to every array, because a single count covers all eight. An empty list
// is still handed over, with count 0.
void hand_out_aspect_cone(const WidescreenConfig& w) {
  std::vector<uint32_t> addrs, expected;
  std::vector<int32_t> cos, obj, x, z, y, guard;
  for (const AspectConeSite& s : w.aspect_cone_sites) {
    addrs.push_back(s.address);
    expected.push_back(s.expected);
    cos.push_back(s.cosine_threshold);
    obj.push_back(s.object_reg);
    x.push_back(s.x_reg);
    z.push_back(s.z_reg);
    y.push_back(s.y_reg);
    guard.push_back(s.queue_guard ? 1 : 0);
  }
  // This structure only points into the vectors above, so it must not be used after this function
  // returns.
  const WsAspectConeSites sites{addrs.data(), expected.data(), cos.data(),
                                obj.data(),   x.data(),        z.data(),
                                y.data(),     guard.data(),    count_of(addrs.size())};
  const AspectConeParams& p = w.aspect_cone;
  ws_load_aspect_cone(&sites, p.forward_addr, p.object_type_offset, p.hysteresis_pixels, p.queue_reserve,
                      p.queue_count_addrs.data(), p.queue_capacities.data(), p.queue_type_masks.data());
}

// Binds one gamepad button to one of four hotkeys. The stored value is 1000 plus the button's bit:
// "start" has index 6, so the hotkey becomes 1000 + 64 = 1064. An unknown action or button is
// reported and leaves all four hotkeys as they were.
void hand_out_direct_shortcut(const GameConfig& cfg) {
  if (cfg.direct_shortcut.empty()) return;
  // The two arrays run in parallel, so a new action needs its target and its name at the same
  // position, and the loop bound raised with them. Action names are compared with their case,
  // unlike button names.
  int32_t* targets[] = {&g_hotkey_rewind, &g_hotkey_save_state_menu, &g_hotkey_fast_forward,
                        &g_hotkey_fast_forward_toggle};
  const char* names[] = {"rewind", "save_state_menu", "fast_forward", "fast_forward_toggle"};
  int index = -1;
  for (int i = 0; i < 4; ++i)
    if (cfg.direct_shortcut == names[i]) index = i;
  const int32_t button = startup_gamepad_button(cfg.direct_shortcut_button);
  if (index < 0 || button < 0 || button > 25) {
    std::fprintf(stderr, "quillrune: [controller] direct_shortcut '%s' / button '%s' not recognised; ignored\n",
                 cfg.direct_shortcut.c_str(), cfg.direct_shortcut_button.c_str());
    return;
  }
  *targets[index] = 1000 + (1 << button);
}

}  // namespace

// Lower-cases the name, then searches two tables. "South" and "A" both give 0, and "paddle1" gives
// 16 like "right_paddle1". An empty or unknown name gives -1, which callers must check before
// shifting by the result.
int32_t startup_gamepad_button(const std::string& name) {
  // The newer naming by position first, then the older letter names.
  static const char* const kNames[] = {
      "south",     "east",       "west",          "north",         "back",          "guide",        "start",
      "leftstick", "rightstick", "leftshoulder",  "rightshoulder", "dpup",          "dpdown",       "dpleft",
      "dpright",   "misc1",      "right_paddle1", "left_paddle1",  "right_paddle2", "left_paddle2", "touchpad",
      "misc2",     "misc3",      "misc4",         "misc5",         "misc6"};
  // These entries carry their index because they are aliases for scattered buttons, whereas in the
  // table above the position itself is the index. Reordering that table would change what the
  // configured names mean.
  static const struct {
    const char* name;
    int32_t index;
  } kOlder[] = {{"a", 0},        {"b", 1},        {"x", 2},        {"y", 3},
                {"paddle1", 16}, {"paddle2", 17}, {"paddle3", 18}, {"paddle4", 19}};
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The bound must equal the number of entries in kNames.
  for (int32_t i = 0; i < 26; ++i)
    if (lower == kNames[i]) return i;
  for (const auto& o : kOlder)
    if (lower == o.name) return o.index;
  return -1;
}

// Runs from startup_game_config, which has already set run.config_path, and before
// startup_user_settings, whose values then replace some of these. An exception derived from
// std::exception ends the start-up there, though globals written before it keep their new values.
// Languages and warm routes are appended to the run, so a second call on the same run would list
// them twice.
void startup_hand_out(const GameConfig& cfg, StartupRun& run) {
  run.game_name = cfg.name;
  run.game_id = cfg.id;
  run.region = cfg.region;
  run.players = cfg.players;
  // There are at most two slots: a game for four players gets 2 here. run.players keeps the
  // configured number until startup_controller_settings limits it to 1 or 2.
  g_pad_slots = cfg.players <= 1 ? 1 : 2;
  run.disc_crc_given = cfg.has_disc_crc;
  run.disc_crc = cfg.disc_crc;
  run.audio_buffer_ms = cfg.audio_buffer_ms;
  g_netplay_content_requirement = {cfg.require_cue, static_cast<uint32_t>(cfg.required_tracks),
                                   cfg.has_required_leadout_lba, cfg.required_leadout_lba, cfg.required_disc_fp};

  const bool split = cfg.local_viewport == "vertical_split";
  g_netplay_local_viewport_vertical_split = split;
  const std::string& aspect = cfg.local_viewport_aspect;
  // Any other text, an empty one included, maps to 0 without a message.
  g_netplay_local_viewport_aspect = aspect == "16:9"       ? 1
                                    : aspect == "21:9"     ? 2
                                    : aspect == "fixed"    ? 4
                                    : aspect == "adaptive" ? 3
                                                           : 0;
  ws_set_local_viewport_width_sites(cfg.local_viewport_width_sites.data(),
                                    count_of(cfg.local_viewport_width_sites.size()));
  const bool projection = cfg.local_viewport_renderer == "projection";
  g_netplay_local_viewport_projection = projection;
  // Native wide applies only to a split view that is not drawn by projection; the two ways exclude
  // each other.
  ws_set_local_viewport_native_wide(split && !projection);
  ws_set_local_viewport_state(cfg.local_viewport_state_addr, cfg.local_viewport_state_values.data(),
                              count_of(cfg.local_viewport_state_values.size()));

  // A title may have no profile, hence the null check. A profile with a settings package turns
  // negotiation on even where game.toml does not ask for it, and both holders of the switch are
  // given the same result.
  const TitleNetplayProfile* profile = title_profile();
  const bool negotiation = cfg.content_negotiation || (profile && profile->settings_package);
  g_netplay_content_negotiation = negotiation;
  mod_netplay_negotiation_set(negotiation);

  run.discs = cfg.discs;
  fill_disc_map(g_disc_file_serials, cfg.discs, cfg.disc_serials);
  fill_disc_map(g_disc_file_digests, cfg.discs, cfg.required_disc_fps);
  // The first listed disc is only the default; a disc path or disc number in settings.toml can
  // replace it in startup_user_settings.
  if (!cfg.discs.empty()) run.configured_disc = cfg.discs.front();
  if (cfg.has_memcard_dir) run.memcard_dir = cfg.memcard_dir;
  if (cfg.has_window_title) run.window_title = cfg.window_title;

  // The text tables start with the configured language, since the user's choice is not loaded yet.
  // startup_apply_mod_requests reloads them once that choice and the mods are known.
  xlate_init(cfg.project_root.string().c_str(), cfg.language.c_str());
  run.language = cfg.language;
  for (const LanguageOption& l : cfg.languages) run.languages.emplace_back(l.code, l.label);

  for (const WarmCdRouteConfig& r : cfg.warm_cd_routes)
    run.warm_routes.push_back({r.arm_lba, r.lbas, r.instant_max_per_frame});
  if (cfg.has_disc_speed) run.disc_speed = cfg.disc_speed;
  run.instant_max_per_frame = cfg.has_instant_max_per_frame ? cfg.instant_max_per_frame : 0;

  // Only the notice depends on these keys. With both present it names them as "turbo_loads /
  // offer_turbo_loads".
  if (cfg.has_turbo_loads || cfg.has_offer_turbo_loads)
    std::printf(
        "quillrune: game.toml [runtime] %s%s%s is DEPRECATED and ignored; load acceleration is off unless the "
        "player enables the \"Fast Loading (host pacing)\" mod. Remove the key from game.toml.\n",
        cfg.has_turbo_loads ? "turbo_loads" : "", cfg.has_turbo_loads && cfg.has_offer_turbo_loads ? " / " : "",
        cfg.has_offer_turbo_loads ? "offer_turbo_loads" : "");
  if (cfg.turbo_audio_sink) {
    // Both are needed: startup_mod_values_reset copies the flag back into the enabled value, so
    // setting only the latter would be undone at the mod step.
    g_turbo_audio_sink_flag = 1;
    g_turbo_audio_sink_enabled = 1;
    std::printf("quillrune: turbo_audio_sink enabled (opt-in)\n");
  }
  // When the variable exists it decides alone, and only a leading 1 means on. An empty value, "0"
  // or "yes" turns idle skipping off even if game.toml enables it.
  const char* idle = std::getenv("PSX_IDLE_SKIP");
  const bool idle_on = idle ? idle[0] == '1' : cfg.idle_skip;
  g_idle_skip_enabled = idle_on ? 1 : 0;
  std::printf("quillrune: idle_skip %s%s\n", idle_on ? "enabled" : "disabled", idle ? " (environment override)" : "");
  precise_slice_init();
  for (uint32_t site : cfg.event_horizon_sites) vsync_hle_site_add(site);
  for (uint32_t site : cfg.event_horizon_extra_sites) vsync_hle_extra_site_add(site);

  g_internal_scale = cfg.supersampling;
  g_video_depth24_trailing_margin = cfg.depth24_trailing_margin;
  g_resolution_lines_config = cfg.internal_resolution;
  g_resolution_reference_lines = cfg.resolution_reference_lines;
  g_video_dynamic_resolution = cfg.dynamic_resolution;
  g_video_dynamic_resolution_min = cfg.dynamic_resolution_min;
  // A width of 0 or less leaves the window width that is already set.
  if (cfg.window_width > 0) g_video_window_width = cfg.window_width;
  g_video_antialiasing = cfg.antialiasing;
  g_aa_mode = cfg.antialiasing_mode;
  g_video_bloom = cfg.bloom;
  g_video_post_shader = cfg.post_shader.string();
  g_supersample_milli = cfg.supersample;
  g_texture_filter = cfg.texture_filtering;
  g_video_fmv_filter = cfg.fmv_filter;
  g_video_geometry_correction = cfg.geometry_correction;
  g_video_perspective_texturing = cfg.perspective_texturing;
  g_video_pgxp_cpu_mode = cfg.pgxp_cpu_mode;
  g_video_pgxp_tolerance = static_cast<float>(cfg.pgxp_tolerance);
  // The flag travels with the value so that a tolerance given in game.toml can be told from a
  // default that happens to be equal.
  g_video_pgxp_tolerance_set = cfg.has_pgxp_tolerance;
  g_video_pgxp_position_fallback_set = cfg.has_pgxp_position_fallback;
  g_video_pgxp_position_fallback = cfg.pgxp_position_fallback;
  g_video_pgxp_preserve_projection = cfg.pgxp_preserve_projection;
  g_video_pgxp_mod_only = cfg.pgxp_mod_only;
  g_video_pgxp_depth_buffer = cfg.pgxp_depth_buffer;
  g_video_fmv_chroma_smoothing = cfg.fmv_chroma_smoothing;
  g_video_texture_lod = cfg.texture_lod;
  g_video_anisotropic_filtering = cfg.anisotropic_filtering;
  g_video_accurate_blending = cfg.accurate_blending;
  g_video_dithering = cfg.dithering;
  g_video_pgxp_color_correction = cfg.pgxp_color_correction;
  g_video_pgxp_seam = cfg.pgxp_seam;
  g_video_pgxp_depth_threshold = static_cast<float>(cfg.pgxp_depth_threshold);
  // This is a first choice: startup_user_settings may replace it, and uses run.offer_vulkan, set
  // further down, to turn down a Vulkan request from settings.toml.
  g_renderer_kind = cfg.renderer;
  g_video_crt_filter = cfg.crt_filter;
  g_video_scanlines = cfg.scanlines;
  g_scanline_strength = static_cast<float>(cfg.scanline_strength);
  g_video_aspect_w = cfg.aspect_ratio_w;
  g_video_aspect_h = cfg.aspect_ratio_h;
  // This value is read through the path of the configuration file and not from cfg, so
  // run.config_path must be set before the hand-out.
  g_video_fov_scale = gte_read_fov_scale(run.config_path);
  g_video_low_latency_input = cfg.low_latency_input;
  set_texture_window_batching(cfg.texture_window_batching);
  g_video_render_thread = cfg.render_thread;
  g_video_frame_generation = cfg.frame_generation;
  g_video_frame_generation_method = cfg.frame_generation_method;

  overclock_loading_only(cfg.guest_cycle_scale_gated);
  // Old conditions go before the new ones are added, so that the gate consists of this game's list
  // alone.
  overclock_conditions_clear();
  overclock_reader_set(overclock_guest_read);
  for (const CycleScaleGate& g : cfg.guest_cycle_scale_gate) overclock_condition_add(g.addr, g.size, g.mask, g.value);
  overclock_set(static_cast<uint32_t>(cfg.guest_cycle_scale));
  // The environment replaces only the scale; the gates set above stay in force. std::atoi gives 0
  // for text without a number, so such text and negative numbers keep the configured scale.
  if (const char* v = std::getenv("PSX_GUEST_CYCLE_SCALE")) {
    const int n = std::atoi(v);
    if (n > 0) overclock_set(static_cast<uint32_t>(n));
  }
  // The factor is read back instead of taken from cfg, so the message shows the one in force after
  // the override. A factor of 4 is reported as 1/4 of the guest cycles, and a factor of 1 prints
  // nothing.
  const uint32_t factor = overclock_factor();
  if (factor != 1)
    std::fprintf(stderr,
                 "[timing] guest_cycle_scale %u%s%s (instructions charge 1/%u of their guest cycles; "
                 "VBlank/timers/CD/SPU/DMA unchanged)\n",
                 factor, cfg.guest_cycle_scale_gate.empty() ? "" : ", RAM gate",
                 cfg.guest_cycle_scale_gated ? ", mod gate" : "", factor);

  g_video_present_thread = cfg.present_thread;
  g_video_vsync = cfg.vsync;
  g_video_frame_interpolation = cfg.frame_interpolation;
  g_video_frame_interpolation_fps = cfg.frame_interpolation_fps;
  g_fmv_skip_total_table = cfg.fmv_skip_total_table;
  g_fmv_skip_movie_id = cfg.fmv_skip_movie_id;
  // Zero stands for "not given" here and keeps the current total.
  if (cfg.fmv_skip_end_total != 0) g_fmv_skip_end_total = cfg.fmv_skip_end_total;
  g_fmv_skip_no_xa = cfg.fmv_skip_no_xa;
  g_fmv_skip_no_xa_hold = cfg.fmv_skip_no_xa_hold;

  const WidescreenConfig& w = cfg.widescreen;
  hand_out_widescreen(w);
  std::vector<DrawDistanceClamp> clamps;
  for (const DrawDistanceClampSite& c : w.draw_distance_clamps) clamps.push_back({c.address, c.expected, c.reg, c.max});
  draw_distance_clamp_load(clamps.data(), count_of(clamps.size()));
  hand_out_aspect_cone(w);
  gte_load_rtp_site_list(w.dome_call_sites.data(), count_of(w.dome_call_sites.size()));
  ws_set_pair_flags(w.auto_screen_x, w.auto_backdrop);
  // One list with entries is enough for the call, and the other then goes along with count 0. When
  // both are empty the loader is not called at all.
  if (!w.screen_w_imms.empty() || !w.screen_h_imms.empty())
    ws_load_xy_site_pairs(w.screen_w_imms.data(), count_of(w.screen_w_imms.size()), w.screen_h_imms.data(),
                          count_of(w.screen_h_imms.size()));
  run.offer_vulkan = cfg.offer_vulkan;
  if (!w.backdrop_x_sites.empty())
    ws_load_backdrop_x_sites(w.backdrop_x_sites.data(), count_of(w.backdrop_x_sites.size()));

  g_audio_spu_hq = cfg.spu_hq;
  g_fmv_auto_skip = cfg.auto_skip_fmv;
  hand_out_direct_shortcut(cfg);
  startup_controller_config(cfg, run);
  // The variable can only switch this on. Unset, empty or starting with 0, it leaves the global as
  // it is.
  if (const char* v = std::getenv("PSX_GL_FORCE_CPU_PRESENT"); v && v[0] != '\0' && v[0] != '0')
    g_gl_force_cpu_present = 1;

  run.entry_pc = cfg.entry_pc;
  run.fast_boot = cfg.fast_boot;
  run.bios_hle = cfg.bios_hle;
  run.keep_intro = cfg.bios_hle_keep_intro;
  run.openbios = cfg.openbios;
  g_openbios_choice = cfg.openbios;
  run.exe_path = cfg.exe_path;
  run.load_address = cfg.load_address;
  sched_hle_default_set(cfg.hle_scheduler);

  hand_out_overlay_region(cfg.load_address, cfg.text_size, cfg.has_overlay_region_floor, cfg.overlay_region_floor);
  run.overlay_cache = cfg.overlay_cache;
  // The hash is worked out only when the overlay cache is on; otherwise it stays at its default of
  // 0. It must come before the overlay inputs below, which copy it from the run.
  if (cfg.overlay_cache) run.config_hash = cfg_game_config_hash(cfg);
  OverlaySetupInputs& o = run.overlay_setup;
  o.exe_dir = run.exe_dir.string();
  o.project_root = run.config_path.parent_path().string();
  // A configuration named without a folder, such as "game.toml", has an empty parent path; "."
  // makes the project root the current folder.
  if (o.project_root.empty()) o.project_root = ".";
  o.game_id = cfg.id;
  o.capture_history = cfg.overlay_capture_history;
  o.capture_persist_dir = cfg.overlay_capture_persist_dir;
  o.config_hash = run.config_hash;
  o.native_block = cfg.overlay_native_block;
  o.backend = cfg.overlay_backend;
  o.game_toml = run.config_path.string();
  // The separate flags keep "no command given" distinct from a command given as empty text.
  o.has_cmd = cfg.has_overlay_autocompile_cmd;
  o.cmd = cfg.overlay_autocompile_cmd;
  o.has_cmd_tcc = cfg.has_overlay_autocompile_cmd_tcc;
  o.cmd_tcc = cfg.overlay_autocompile_cmd_tcc;
}
