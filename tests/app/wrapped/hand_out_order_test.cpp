// The order in which game.toml is handed out to the neighbours' setters. Every
// setter the hand-out calls is wrapped at link time (see CMakeLists.txt), so
// the record sees the real calls whatever stands behind them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/startup.h"
#include "config/game_config.h"
#include "core/hooks/translation.h"
#include "core/game_tuning.h"
#include "core/sched.h"
#include "devices/sio.h"
#include "gl/gl_renderer.h"
#include "gpu/ws_config.h"
#include "mods/mod_startup.h"
#include "support/test_support.h"

namespace {

// One recorded step of the hand-out. Pointer arguments are left out, so for a setter that takes a
// site list the record holds the list's length but not its contents.
struct Call {
  std::string name;
  // 64 bits wide so that both int and uint32_t arguments fit without narrowing: 0x800F0000 stays
  // positive here and a negative int keeps its sign.
  std::vector<int64_t> ints;  // the integer arguments, in order
};
// Filled by Recorded and emptied by hand_out() before each run. The tests work on the copy that
// hand_out() returns.
std::vector<Call> g_calls;
// The number of wrapped calls now in progress. It is kept up even while nothing is recorded, so it
// is back at 0 whenever no wrapped setter is running.
int g_depth = 0;
bool g_recording = false;

// Only the outermost call counts: a setter that calls another wrapped setter
// is still one step of the hand-out.
struct Recorded {
  // The call is stored before the real setter runs, so the record is in order of entry. The depth
  // is tested before it is raised: an outer setter sees 0 and is stored, one called from inside it
  // sees 1 and is not. The list is copied into the Call, because its backing array does not
  // outlive the declaration in the wrapper.
  Recorded(const char* name, std::initializer_list<int64_t> ints) {
    if (g_recording && g_depth == 0) g_calls.push_back({name, ints});
    ++g_depth;
  }
  // Runs when the wrapper returns, after the real setter is done, so the next setter at the same
  // level sees 0 again and is recorded.
  ~Recorded() { --g_depth; }
  // A copy would lower the depth a second time: 0 goes to 1, then to -1, and the next outermost
  // call would fail the test for 0 and go missing from the record.
  Recorded(const Recorded&) = delete;
  Recorded& operator=(const Recorded&) = delete;
};

}  // namespace

// Defines the link-time wrapper for one setter. With the linker's --wrap option for sym, outside
// references to it land in __wrap_sym, and __real_sym reaches the original. sym is the mangled
// name, which encodes the parameter types, so a changed signature needs a new string here and in
// the link options. PARAMS, CALL and INTS carry their own parentheses to keep their commas
// together as one macro argument; ({}) records no integers. The Recorded object needs a name: a
// temporary would be destroyed before the real call, and nested setters would be recorded too.
#define QR_WRAP(fn, sym, PARAMS, CALL, INTS)                    \
  decltype(fn) real_##fn __asm__("__real_" sym);                \
  decltype(fn) wrap_##fn __asm__("__wrap_" sym);                \
  auto wrap_##fn PARAMS->decltype(real_##fn CALL) {             \
    const Recorded r(#fn, std::initializer_list<int64_t> INTS); \
    return real_##fn CALL;                                      \
  }

// clang-format off
QR_WRAP(cfg_game_config_hash, "_Z20cfg_game_config_hashRK10GameConfig", (GameConfig const& a0), (a0), ({}))
QR_WRAP(draw_distance_clamp_load, "_Z24draw_distance_clamp_loadPK17DrawDistanceClampi", (DrawDistanceClamp const* a0, int a1), (a0, a1), ({a1}))
QR_WRAP(gte_load_rtp_site_list, "_Z22gte_load_rtp_site_listPKji", (uint32_t const* a0, int a1), (a0, a1), ({a1}))
QR_WRAP(mod_netplay_negotiation_set, "_Z27mod_netplay_negotiation_seti", (int a0), (a0), ({a0}))
QR_WRAP(overclock_condition_add, "_Z23overclock_condition_addjjjj", (uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3), (a0, a1, a2, a3), ({a0, a1, a2, a3}))
QR_WRAP(overclock_conditions_clear, "_Z26overclock_conditions_clearv", (), (), ({}))
QR_WRAP(overclock_factor, "_Z16overclock_factorv", (), (), ({}))
QR_WRAP(overclock_loading_only, "_Z22overclock_loading_onlyi", (int a0), (a0), ({a0}))
QR_WRAP(overclock_reader_set, "_Z20overclock_reader_setPFjjjE", (OverclockReader a0), (a0), ({}))
QR_WRAP(overclock_set, "_Z13overclock_setj", (uint32_t a0), (a0), ({a0}))
QR_WRAP(pad_set_legacy_config, "_Z21pad_set_legacy_configi", (int a0), (a0), ({a0}))
QR_WRAP(pad_set_multitap_analog, "_Z23pad_set_multitap_analogi", (int a0), (a0), ({a0}))
QR_WRAP(precise_slice_init, "_Z18precise_slice_initv", (), (), ({}))
QR_WRAP(sched_hle_default_set, "_Z21sched_hle_default_seti", (int a0), (a0), ({a0}))
QR_WRAP(set_texture_window_batching, "_Z27set_texture_window_batchingi", (int a0), (a0), ({a0}))
QR_WRAP(set_wide_fast, "_Z13set_wide_fasti", (int a0), (a0), ({a0}))
QR_WRAP(sio_set_multitap_port, "_Z21sio_set_multitap_porti", (int a0), (a0), ({a0}))
QR_WRAP(title_profile, "_Z13title_profilev", (), (), ({}))
QR_WRAP(vsync_hle_extra_site_add, "_Z24vsync_hle_extra_site_addj", (uint32_t a0), (a0), ({a0}))
QR_WRAP(vsync_hle_site_add, "_Z18vsync_hle_site_addj", (uint32_t a0), (a0), ({a0}))
QR_WRAP(ws_load_address_sites, "_Z21ws_load_address_sitesPKji", (uint32_t const* a0, int a1), (a0, a1), ({a1}))
QR_WRAP(ws_load_aspect_cone, "_Z19ws_load_aspect_conePK17WsAspectConeSitesjiiiPKjPKiS3_", (WsAspectConeSites const* a0, uint32_t a1, int a2, int a3, int a4, uint32_t const* a5, int const* a6, uint32_t const* a7), (a0, a1, a2, a3, a4, a5, a6, a7), ({a1, a2, a3, a4}))
QR_WRAP(ws_load_backdrop_x_sites, "_Z24ws_load_backdrop_x_sitesPKji", (uint32_t const* a0, int a1), (a0, a1), ({a1}))
QR_WRAP(ws_load_bias_slti_range_sites, "_Z29ws_load_bias_slti_range_sitesPKjiS0_iS0_i", (uint32_t const* a0, int a1, uint32_t const* a2, int a3, uint32_t const* a4, int a5), (a0, a1, a2, a3, a4, a5), ({a1, a3, a5}))
QR_WRAP(ws_load_branch_sites, "_Z20ws_load_branch_sitesPKjiS0_iS0_i", (uint32_t const* a0, int a1, uint32_t const* a2, int a3, uint32_t const* a4, int a5), (a0, a1, a2, a3, a4, a5), ({a1, a3, a5}))
QR_WRAP(ws_load_clip_edge_sites, "_Z23ws_load_clip_edge_sitesPKjii", (uint32_t const* a0, int a1, int a2), (a0, a1, a2), ({a1, a2}))
QR_WRAP(ws_load_cull_angle_sites, "_Z24ws_load_cull_angle_sitesPKjS0_i", (uint32_t const* a0, uint32_t const* a1, int a2), (a0, a1, a2), ({a2}))
QR_WRAP(ws_load_cull_keep_sites, "_Z23ws_load_cull_keep_sitesPKjS0_PKii", (uint32_t const* a0, uint32_t const* a1, int const* a2, int a3), (a0, a1, a2, a3), ({a3}))
QR_WRAP(ws_load_cull_scale_sites, "_Z24ws_load_cull_scale_sitesPKjS0_PKiS2_i", (uint32_t const* a0, uint32_t const* a1, int const* a2, int const* a3, int a4), (a0, a1, a2, a3, a4), ({a4}))
QR_WRAP(ws_load_depth_sites, "_Z19ws_load_depth_sitesPKji", (uint32_t const* a0, int a1), (a0, a1), ({a1}))
QR_WRAP(ws_load_masked_reject_sites, "_Z27ws_load_masked_reject_sitesPKjS0_S0_i", (uint32_t const* a0, uint32_t const* a1, uint32_t const* a2, int a3), (a0, a1, a2, a3), ({a3}))
QR_WRAP(ws_load_negsub_sites, "_Z20ws_load_negsub_sitesPKji", (uint32_t const* a0, int a1), (a0, a1), ({a1}))
QR_WRAP(ws_load_plane_nx_sites, "_Z22ws_load_plane_nx_sitesPKji", (uint32_t const* a0, int a1), (a0, a1), ({a1}))
QR_WRAP(ws_load_signed_x_bound_pairs, "_Z28ws_load_signed_x_bound_pairsPKjS0_i", (uint32_t const* a0, uint32_t const* a1, int a2), (a0, a1, a2), ({a2}))
QR_WRAP(ws_load_slti_lower_sites, "_Z24ws_load_slti_lower_sitesPKji", (uint32_t const* a0, int a1), (a0, a1), ({a1}))
QR_WRAP(ws_load_vxrange_sites, "_Z21ws_load_vxrange_sitesPKji", (uint32_t const* a0, int a1), (a0, a1), ({a1}))
QR_WRAP(ws_load_xclip_load_sites, "_Z24ws_load_xclip_load_sitesPKji", (uint32_t const* a0, int a1), (a0, a1), ({a1}))
QR_WRAP(ws_load_xy_site_pairs, "_Z21ws_load_xy_site_pairsPKjiS0_i", (uint32_t const* a0, int a1, uint32_t const* a2, int a3), (a0, a1, a2, a3), ({a1, a3}))
QR_WRAP(ws_set_auto_ui_in_place, "_Z23ws_set_auto_ui_in_placei", (int a0), (a0), ({a0}))
QR_WRAP(ws_set_auto_ui_proportional, "_Z27ws_set_auto_ui_proportionali", (int a0), (a0), ({a0}))
QR_WRAP(ws_set_auto_ui_squash, "_Z21ws_set_auto_ui_squashi", (int a0), (a0), ({a0}))
QR_WRAP(ws_set_freshfix_params, "_Z22ws_set_freshfix_paramsjjjjjjjj", (uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7), (a0, a1, a2, a3, a4, a5, a6, a7), ({a0, a1, a2, a3, a4, a5, a6, a7}))
QR_WRAP(ws_set_full_2d, "_Z14ws_set_full_2di", (int a0), (a0), ({a0}))
QR_WRAP(ws_set_gameplay_state, "_Z21ws_set_gameplay_statejPKji", (uint32_t a0, uint32_t const* a1, int a2), (a0, a1, a2), ({a0, a2}))
QR_WRAP(ws_set_gte_game_mode, "_Z20ws_set_gte_game_modei", (int a0), (a0), ({a0}))
QR_WRAP(ws_set_local_viewport_native_wide, "_Z33ws_set_local_viewport_native_widei", (int a0), (a0), ({a0}))
QR_WRAP(ws_set_local_viewport_state, "_Z27ws_set_local_viewport_statejPKji", (uint32_t a0, uint32_t const* a1, int a2), (a0, a1, a2), ({a0, a2}))
QR_WRAP(ws_set_local_viewport_width_sites, "_Z33ws_set_local_viewport_width_sitesPKji", (uint32_t const* a0, int a1), (a0, a1), ({a1}))
QR_WRAP(ws_set_nw_backdrop, "_Z18ws_set_nw_backdropi", (int a0), (a0), ({a0}))
QR_WRAP(ws_set_nw_clear_reveal, "_Z22ws_set_nw_clear_reveali", (int a0), (a0), ({a0}))
QR_WRAP(ws_set_nw_flat_backdrop, "_Z23ws_set_nw_flat_backdropi", (int a0), (a0), ({a0}))
QR_WRAP(ws_set_nw_hud_corners, "_Z21ws_set_nw_hud_cornersi", (int a0), (a0), ({a0}))
QR_WRAP(ws_set_nw_left_hud_packet_range, "_Z31ws_set_nw_left_hud_packet_rangejj", (uint32_t a0, uint32_t a1), (a0, a1), ({a0, a1}))
QR_WRAP(ws_set_nw_phase_backdrop, "_Z24ws_set_nw_phase_backdropi", (int a0), (a0), ({a0}))
QR_WRAP(ws_set_nw_textured_edges, "_Z24ws_set_nw_textured_edgesii", (int a0, int a1), (a0, a1), ({a0, a1}))
QR_WRAP(ws_set_pair_flags, "_Z17ws_set_pair_flagsii", (int a0, int a1), (a0, a1), ({a0, a1}))
QR_WRAP(ws_set_precise_nclip, "_Z20ws_set_precise_nclipi", (int a0), (a0), ({a0}))
QR_WRAP(ws_set_site_margin_pad, "_Z22ws_set_site_margin_padi", (int a0), (a0), ({a0}))
QR_WRAP(ws_set_x_margin_pad, "_Z19ws_set_x_margin_padi", (int a0), (a0), ({a0}))
QR_WRAP(xlate_init, "_Z10xlate_initPKcS0_", (char const* a0, char const* a1), (a0, a1), ({}))
// clang-format on

namespace {

// Drops the arguments so that a whole run can be compared as a plain list. Order and repeats are
// kept, since a setter called twice is two steps.
std::vector<std::string> names(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  for (const Call& c : calls) out.push_back(c.name);
  return out;
}

// Gives the first call of that name, or null when there is none. The pointer leads into the
// caller's vector, so that vector has to be a named object that outlives it. Later calls of the
// same name are not reachable this way.
const Call* find(const std::vector<Call>& calls, const std::string& name) {
  for (const Call& c : calls)
    if (c.name == name) return &c;
  return nullptr;
}

// Runs startup_hand_out() on a configuration built in memory and gives back the setters it called.
// GoogleTest makes a new fixture for each test, so the folder is new each time too.
class HandOutOrder : public ::testing::Test {
 protected:
  // Clearing before the test shuts out values from the shell that started the binary; clearing
  // after it keeps a test's own setenv from reaching later tests in the same process.
  void SetUp() override { unset(); }
  void TearDown() override { unset(); }
  static void unset() {
    // The tests below set only the first of these. The other two are cleared so that the
    // surrounding environment cannot bring them in.
    for (const char* v : {"PSX_GUEST_CYCLE_SCALE", "PSX_IDLE_SKIP", "PSX_OVERLAY_REGION_FLOOR"}) unsetenv(v);
  }
  std::vector<Call> hand_out(const GameConfig& cfg) {
    StartupRun run;
    run.config_path = dir_ / "game.toml";
    // The settings under test do not come from this text but from cfg; the file only gives
    // config_path something real to point at.
    qrtest::write_text(run.config_path, "[game]\nname = \"x\"\n");
    // A test may call hand_out() more than once. Without this, find() would return the call of the
    // first run: the second clip-edge case would see 256 where it expects 0x150.
    g_calls.clear();
    // What the hand-out prints is swallowed. Each capture must be ended by its GetCaptured call
    // below, because GoogleTest does not allow a second capture of the same stream while one is
    // open.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Recording covers only this one call, so wrapped setters that run outside it leave no entry.
    g_recording = true;
    startup_hand_out(cfg, run);
    g_recording = false;
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return g_calls;
  }
  qrtest::TempDir dir_;
};

// Every optional step taken: the whole order, one entry per call.
TEST_F(HandOutOrder, EverySetterInItsStep) {
  GameConfig cfg;
  cfg.event_horizon_sites = {0x80060000};
  // Two extra sites against one plain site: the expected list holds vsync_hle_extra_site_add twice
  // and vsync_hle_site_add once.
  cfg.event_horizon_extra_sites = {0x80070000, 0x80070004};
  cfg.guest_cycle_scale_gate = {CycleScaleGate{0x800F0000, 4, 0xFFFFFFFF, 7}};
  // Differs from the 3 set in the environment below, so that the two overclock_set calls can be
  // told apart by value.
  cfg.guest_cycle_scale = 2;
  cfg.widescreen.screen_w_imms = {0x140};
  cfg.widescreen.screen_h_imms = {0xF0};
  cfg.widescreen.backdrop_x_sites = {0x80090000};
  cfg.has_multitap_port = true;
  cfg.multitap_port = 2;
  cfg.has_multitap_analog = true;
  // cfg_game_config_hash closes the expected list here, and the next test, which leaves this flag
  // alone, expects it to be absent.
  cfg.overlay_cache = true;
  setenv("PSX_GUEST_CYCLE_SCALE", "3", 1);
  const std::vector<Call> calls = hand_out(cfg);
  // The comparison is exact, so an added, dropped or moved step fails. A new setter shows up only
  // once it has its own QR_WRAP line and link option; until then its calls pass unrecorded.
  const std::vector<std::string> expected = {
      "ws_set_local_viewport_width_sites",
      "ws_set_local_viewport_native_wide",
      "ws_set_local_viewport_state",
      "title_profile",
      "mod_netplay_negotiation_set",
      "xlate_init",
      "precise_slice_init",
      "vsync_hle_site_add",
      "vsync_hle_extra_site_add",
      "vsync_hle_extra_site_add",
      "set_texture_window_batching",
      "overclock_loading_only",
      "overclock_conditions_clear",
      "overclock_reader_set",
      "overclock_condition_add",
      "overclock_set",
      "overclock_set",
      "overclock_factor",
      "ws_set_auto_ui_squash",
      "ws_set_auto_ui_in_place",
      "ws_set_auto_ui_proportional",
      "ws_set_full_2d",
      "ws_set_freshfix_params",
      "ws_set_gte_game_mode",
      "ws_set_precise_nclip",
      "ws_set_gameplay_state",
      "ws_set_nw_hud_corners",
      "ws_set_nw_left_hud_packet_range",
      "ws_set_nw_backdrop",
      "ws_set_nw_flat_backdrop",
      "ws_set_nw_phase_backdrop",
      "ws_set_nw_textured_edges",
      "set_wide_fast",
      "ws_load_signed_x_bound_pairs",
      "ws_set_nw_clear_reveal",
      "ws_set_x_margin_pad",
      "ws_set_site_margin_pad",
      "ws_load_bias_slti_range_sites",
      "ws_load_slti_lower_sites",
      "ws_load_address_sites",
      "ws_load_negsub_sites",
      "ws_load_vxrange_sites",
      "ws_load_depth_sites",
      "ws_load_plane_nx_sites",
      "ws_load_xclip_load_sites",
      "ws_load_branch_sites",
      "ws_load_clip_edge_sites",
      "ws_load_cull_keep_sites",
      "ws_load_masked_reject_sites",
      "ws_load_cull_scale_sites",
      "ws_load_cull_angle_sites",
      "draw_distance_clamp_load",
      "ws_load_aspect_cone",
      "gte_load_rtp_site_list",
      "ws_set_pair_flags",
      "ws_load_xy_site_pairs",
      "ws_load_backdrop_x_sites",
      "sio_set_multitap_port",
      "pad_set_multitap_analog",
      "pad_set_legacy_config",
      "sched_hle_default_set",
      "cfg_game_config_hash",
  };
  EXPECT_EQ(names(calls), expected);
  // The configured scale first, then the environment's, which wins.
  std::vector<int64_t> scales;
  // Collected with a loop because find() would stop at the first overclock_set and show only the
  // 2.
  for (const Call& c : calls)
    if (c.name == "overclock_set") scales.push_back(c.ints.at(0));
  EXPECT_EQ(scales, (std::vector<int64_t>{2, 3}));
  const Call* tap = find(calls, "sio_set_multitap_port");
  // Ends the test here when the call is missing, since the next line reads through the pointer.
  ASSERT_NE(tap, nullptr);
  // The configured port 2 must reach the setter as 1. Passing the number on unchanged would record
  // 2 and fail.
  EXPECT_EQ(tap->ints, (std::vector<int64_t>{1})) << "port 2 selects the second port";
}

// The steps that only run when their input is there stay out of the record.
TEST_F(HandOutOrder, OptionalStepsAreSkipped) {
  GameConfig cfg;
  // Emptied explicitly, so the test does not depend on what a default GameConfig holds in these
  // lists.
  cfg.widescreen.screen_w_imms.clear();
  cfg.widescreen.screen_h_imms.clear();
  setenv("PSX_GUEST_CYCLE_SCALE", "0", 1);
  const std::vector<std::string> got = names(hand_out(cfg));
  for (const char* absent :
       {"vsync_hle_site_add", "vsync_hle_extra_site_add", "overclock_condition_add", "ws_load_xy_site_pairs",
        "ws_load_backdrop_x_sites", "sio_set_multitap_port", "pad_set_multitap_analog", "cfg_game_config_hash"})
    EXPECT_EQ(std::count(got.begin(), got.end(), absent), 0) << absent;
  // The full run above has two overclock_set calls. The one left here is the configured scale;
  // taking the 0 as a value would make it two again.
  EXPECT_EQ(std::count(got.begin(), got.end(), "overclock_set"), 1) << "a scale of 0 from the environment is ignored";
}

// The clip-edge width: its own value, else the first screen width immediate, else 320.
TEST_F(HandOutOrder, ClipEdgeWidthFallsBack) {
  struct Case {
    // 0 stands for a width that is not set and starts the fallback.
    int32_t width;
    std::vector<uint32_t> w_imms;
    int64_t expected;
  };
  // The numbers are chosen so that a wrong source shows. In the first case the immediate 0x140
  // would give 320 instead of 256. In the second the first immediate, 336, is expected, while the
  // second immediate and the default would both give 320. The third has nothing to take and ends
  // at 320.
  for (const Case& c : std::vector<Case>{{256, {0x140}, 256}, {0, {0x150, 0x140}, 0x150}, {0, {}, 320}}) {
    GameConfig cfg;
    cfg.widescreen.clip_edge_width = c.width;
    // Replaces whatever the default list holds, which the third case needs to have no immediates
    // at all.
    cfg.widescreen.screen_w_imms = c.w_imms;
    const std::vector<Call> calls = hand_out(cfg);
    const Call* clip = find(calls, "ws_load_clip_edge_sites");
    ASSERT_NE(clip, nullptr);
    // The wrapper records the number of sites and then the width, so the width is the last
    // integer.
    EXPECT_EQ(clip->ints.back(), c.expected) << "clip_edge_width " << c.width;
  }
}

}  // namespace
