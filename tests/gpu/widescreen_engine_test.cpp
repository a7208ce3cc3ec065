// The widescreen engine: display aspect and margin, the scene and suspension
// decisions, the native-wide layout, the site tables and value adjustments,
// sprite tagging, the aspect cone and the background-layer settings.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/env.h"
#include "core/hooks/diagnostics.h"
#include "gpu/gpu.h"
#include "gpu/gpu_dma_prewalk.h"
#include "gpu/widescreen.h"
#include "devices/hooks/gpu_ports.h"
#include "gpu/ws_config.h"
#include "gpu/ws_engine.h"
#include "gpu_test_util.h"
#include "support/ws_reset.h"

namespace {

using wstest::reset_widescreen;
using wstest::squash_16_9;

// Masks the address to the 2 MB of main RAM, so the segmented addresses used by the tests land in
// the same bytes the engine reads: 0x80001000 goes to offset 0x1000. The four bytes are copied in
// host order.
void put32(uint32_t addr, uint32_t v) {
  std::memcpy(bus_ram_base() + (addr & 0x1FFFFF), &v, 4);
}

// GP1(08) horizontal resolution: 0 = 256, 1 = 320.
void display_mode(uint32_t bits) {
  // The bits replace the whole mode register, so a caller that adds a flag must repeat the
  // resolution, as in 1 | 0x10 for 24-bit colour at 320 columns.
  gp1_write(0x08000000u | bits);
}

// Gives each test a reset GPU with a 320-column display and default widescreen settings. The
// expectations below also rely on the frame counter standing at 5000 after SetUp; tests that need
// another frame set it themselves.
class WsEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    gputest::reset_gpu();
    display_mode(1);
    reset_widescreen();
  }
  void TearDown() override {
    // The variable goes before the cache is dropped. The engine keeps the first answer it reads,
    // so a forced 2D mode cached here would otherwise carry over into the next test.
    unsetenv("PSX_WS_FORCE_2D");
    env_cache_reset();
    reset_widescreen();
  }
};

// One row of inputs (display aspect, mode, guard columns) and the expected result: the squash
// ratio in lowest terms and the margin in columns per side.
struct AspectCase {
  int32_t w, h, mode, guard;
  int32_t num, den, margin;
};

TEST_F(WsEngine, AspectGivesSquashAndMargin) {
  // At 320 columns, 16:9 is 4/3 as wide as 4:3, so the picture gains 320 / 3 = 106.7 columns, or
  // 53 per side. 21:9 is 7/4 as wide and gains 240, or 120 per side. Mode 2 reports a 1:1 squash
  // because the extra columns are really drawn, yet its margin is the same.
  const AspectCase cases[] = {
      {0, 0, 1, 0, 1, 1, 0},     // 0:0 is stored as 4:3
      {4, 3, 1, 0, 1, 1, 0},     // 4:3 in mode 1: nothing to squash
      {16, 9, 1, 0, 4, 3, 53},   // 16:9 squashes 4:3
      {21, 9, 1, 0, 7, 4, 120},  // 21:9 squashes 7:4
      {16, 9, 1, 5, 4, 3, 58},   // the guard adds on top
      {16, 9, 2, 0, 1, 1, 53},   // native-wide: the extra columns
      {16, 9, 2, 7, 1, 1, 60},  {16, 9, 0, 0, 1, 1, 0},
  };
  for (const AspectCase& c : cases) {
    // Resetting inside the loop keeps the guard and mode of one row out of the next.
    reset_widescreen();
    ws_set_full_2d(1);
    ws_set_x_margin_pad(c.guard);
    ws_set_display_aspect(static_cast<uint32_t>(c.w), static_cast<uint32_t>(c.h), 0, 0, c.mode);
    const std::string at = std::to_string(c.w) + ":" + std::to_string(c.h) + " mode " + std::to_string(c.mode);
    EXPECT_EQ(ws_squash_num(), c.num) << at;
    EXPECT_EQ(ws_squash_den(), c.den) << at;
    EXPECT_EQ(ws_x_margin(), c.margin) << at;
  }
  ws_set_display_aspect(0, 0, 0, 0, 1);
  EXPECT_EQ(ws_aspect_w(), 4);
  EXPECT_EQ(ws_aspect_h(), 3);
}

// Both guards are held to the range 0 to 256 before they are added to the 53 columns of 16:9. The
// -4 also puts the first guard back to 0, which is why the site margin below ends at 53 + 256 and
// not higher.
TEST_F(WsEngine, GuardSettersClampTo256) {
  ws_set_full_2d(1);
  ws_set_display_aspect(16, 9, 0, 0, 1);
  ws_set_x_margin_pad(1000);
  EXPECT_EQ(ws_x_margin(), 53 + 256);
  ws_set_x_margin_pad(-4);
  EXPECT_EQ(ws_x_margin(), 53);
  ws_set_site_margin_pad(999);
  EXPECT_EQ(ws_site_add_margin(), 53 + 256);
}

// State 3 is not in the list {7}, so the frame is suspended. In mode 2 the margin still reads 53
// while the active flag and the extra width drop to 0; in the squash mode a suspended frame has
// margin 0, so callers can't use the margin alone to tell whether widening is on.
TEST_F(WsEngine, NativeWideMarginHoldsInASuspendedFrame) {
  const uint32_t state = 0x80001000u, values[] = {7};
  put32(state, 3);
  ws_set_gameplay_state(state, values, 1);
  ws_set_display_aspect(16, 9, 0, 0, 2);
  EXPECT_EQ(ws_is_suspended(), 1);
  EXPECT_EQ(ws_x_margin(), 53);
  EXPECT_EQ(ws_native_wide_active(), 0);
  EXPECT_EQ(ws_nw_extra_total(), 0);
}

TEST_F(WsEngine, OverrideAndAdaptiveGate) {
  squash_16_9();
  // Zero is a real override that closes the margin; a negative value is what removes the override
  // and brings back the computed 53.
  ws_set_x_margin_override(0);
  EXPECT_EQ(ws_x_margin(), 0);
  ws_set_x_margin_override(30);
  EXPECT_EQ(ws_x_margin(), 30);
  ws_set_x_margin_override(-1);
  EXPECT_EQ(ws_x_margin(), 53);
  // Turning the adaptive view on leaves its gate closed until it is engaged. The override of 30 is
  // remembered meanwhile and shows as soon as the gate opens.
  ws_set_adaptive_view(1);
  ws_set_x_margin_override(30);
  EXPECT_EQ(ws_x_margin(), 0) << "the closed gate wins over the override";
  ws_set_adaptive_view_engaged(1);
  EXPECT_EQ(ws_x_margin(), 30);
}

TEST_F(WsEngine, GameplayStateAloneDecidesEvenWithFull2d) {
  // The state word must equal one of the listed values: 5 lies between 4 and 9 and still suspends.
  // The answer follows memory at once, as the frame counter does not move between the two checks.
  const uint32_t state = 0x80001000u, values[] = {4, 9};
  ws_set_gameplay_state(state, values, 2);
  squash_16_9();
  put32(state, 5);
  EXPECT_EQ(ws_game_mode(), 0);
  EXPECT_EQ(ws_is_suspended(), 1);
  EXPECT_EQ(ws_x_margin(), 0);
  put32(state, 9);
  EXPECT_EQ(ws_game_mode(), 1);
  EXPECT_EQ(ws_is_suspended(), 0);
  EXPECT_EQ(ws_x_margin(), 53);
}

// Kept at namespace scope so that the captureless lambda installed as the callback can read it.
int g_hold_answer = 0;

// An answer of 2 from the callback freezes the last decision, even against the state word, until
// the display start changes. Answers 0 and 1 let the state word decide. The first query matters:
// it records the suspended answer that the later 2 holds on to.
TEST_F(WsEngine, HoldCallbackKeepsTheAnswerWhileTheDisplayStays) {
  const uint32_t state = 0x80001000u, values[] = {1};
  ws_set_gameplay_state(state, values, 1);
  ws_set_full_2d(1);
  ws_set_display_aspect(16, 9, 0, 0, 2);
  ws_set_frame_callback2([] { return g_hold_answer; });
  put32(state, 0);  // not gameplay: suspended
  g_hold_answer = 1;
  EXPECT_EQ(ws_is_suspended(), 1);
  put32(state, 1);  // gameplay now, but the callback holds the earlier answer
  g_hold_answer = 2;
  EXPECT_EQ(ws_is_suspended(), 1);
  // Moves the display start to x = 64 while the callback still answers 2, so the change of result
  // can only come from the move.
  gp1_write(0x05000000u | 64u);  // the display start moves: the hold ends
  EXPECT_EQ(ws_is_suspended(), 0);
  g_hold_answer = 0;
  put32(state, 0);
  EXPECT_EQ(ws_is_suspended(), 1);
}

TEST_F(WsEngine, UiGroupsReplyFrame) {
  char buf[2048];
  // The reply is a fragment without an opening brace, to be placed inside a larger object. The
  // string is built from the returned length, which must therefore match what was written.
  const int n = ws_ui_groups_json(buf, sizeof buf);
  const std::string s(buf, static_cast<size_t>(n));
  EXPECT_EQ(
      s.rfind("\"active\":0,\"squash\":0,\"dense\":0,\"rank\":-1,\"disp_x\":0,\"disp_w\":320,\"join_gap\":24,", 0), 0u)
      << s;
  EXPECT_NE(s.find("\"rank_dropped\":[],\"items\":[]"), std::string::npos) << s;
  EXPECT_EQ(s.back(), ']');
}

TEST_F(WsEngine, Force2dIsReadOnce) {
  // The cache must be emptied before the variable is set and first asked for; an answer kept from
  // earlier would hide the 1.
  env_cache_reset();
  setenv("PSX_WS_FORCE_2D", "1", 1);
  ws_set_display_aspect(16, 9, 0, 0, 1);
  EXPECT_EQ(ws_game_mode(), 1);
  setenv("PSX_WS_FORCE_2D", "0", 1);
  EXPECT_EQ(ws_game_mode(), 1) << "the first answer is kept";
}

TEST_F(WsEngine, TwentyFourBitDisplaySuspends) {
  squash_16_9();
  EXPECT_EQ(ws_is_suspended(), 0);
  display_mode(1 | 0x10);  // 24-bit colour
  g_frame_counter += 1;    // the blank test runs once per frame
  EXPECT_EQ(ws_is_suspended(), 1);
  EXPECT_EQ(ws_x_margin(), 0);
}

// The tag frame is moved along with the frame counter each time, so the tag stays fresh and only
// the off-screen burst and the latch decide. The burst is recorded at frame 5000 alone: at 5002
// the latch carries it, at 4990 the counter has gone backwards and the latch is dropped.
TEST_F(WsEngine, AutomaticSceneLatchHoldsAndClearsWhenFramesGoBack) {
  ws_set_display_aspect(16, 9, 0, 0, 1);
  // A frame counted as gameplay by a fresh sprite tag, with an off-screen burst.
  g_ws_frame.last_tag_frame = 5000;
  g_ws_frame.gpu.offscreen_run_frame = 5000;
  EXPECT_EQ(ws_is_suspended(), 0);
  g_frame_counter = 5002;
  g_ws_frame.last_tag_frame = 5002;
  EXPECT_EQ(ws_is_suspended(), 0) << "the latch holds";
  g_frame_counter = 4990;
  g_ws_frame.last_tag_frame = 4990;
  EXPECT_EQ(ws_is_suspended(), 1) << "an earlier frame clears the latch";
  g_frame_counter = 5100;
  g_ws_frame.last_tag_frame = 5100;
  EXPECT_EQ(ws_is_suspended(), 1) << "no burst: the scene test suspends";
}

// The counts add up within one frame, and the thresholds act on the sum: three single vertices
// mark frame 5000 as active, and 15 more calls of 3 bring it to 3 + 45 = 48, which marks it heavy.
// A 3D world needs the next frame to be heavy as well.
TEST_F(WsEngine, GteVertexCountsMarkActiveHeavyAndWorldFrames) {
  ws_set_gte_game_mode(1);
  ws_count_gte_vertices(1);
  ws_count_gte_vertices(1);
  EXPECT_NE(g_ws_frame.gte_active_frame, 5000u) << "two vertices are not a scene";
  ws_count_gte_vertices(1);
  EXPECT_EQ(g_ws_frame.gte_active_frame, 5000u);
  for (int i = 0; i < 15; ++i) ws_count_gte_vertices(3);
  EXPECT_EQ(g_ws_frame.gte_heavy_frame, 5000u);
  EXPECT_NE(g_ws_frame.world3d_frame, 5000u);
  g_frame_counter = 5001;
  for (int i = 0; i < 16; ++i) ws_count_gte_vertices(3);
  // This field holds the finished total of the frame before, not the running one, so at 5001 it
  // shows the 48 vertices of frame 5000.
  EXPECT_EQ(g_ws_frame.gte_verts, 48u) << "the previous frame's count";
  EXPECT_EQ(g_ws_frame.world3d_frame, 5001u) << "two heavy frames in a row";
  // Frame 5002 was never counted, so the 48 vertices of 5001 must not pass for the previous
  // frame's total.
  g_frame_counter = 5003;
  ws_count_gte_vertices(1);
  EXPECT_EQ(g_ws_frame.gte_verts, 0u) << "a skipped frame counts nothing";
}

// The extra columns are per side and rounded to nearest: 320 / 6 = 53.3 gives 53, and 256 / 6 =
// 42.7 gives 43. The target width is the display plus both sides, so 320 + 106 = 426 and 256 + 86
// = 342. Outside mode 2 the width stays that of the display.
TEST_F(WsEngine, ExtraColumnsAndTargetWidth) {
  struct Case {
    uint32_t hres;
    int32_t w, h, mode, extra, target;
  } cases[] = {
      {1, 16, 9, 2, 53, 426}, {1, 21, 9, 2, 120, 560}, {0, 16, 9, 2, 43, 342},
      {1, 4, 3, 2, 0, 320},   {1, 16, 9, 1, 0, 320},   {1, 16, 9, 0, 0, 320},
  };
  ws_set_full_2d(1);
  for (const Case& c : cases) {
    // The resolution is set before the aspect because the columns depend on both. The last row
    // leaves the display at 320, and the view check further down sets it again explicitly.
    display_mode(c.hres);
    ws_set_display_aspect(static_cast<uint32_t>(c.w), static_cast<uint32_t>(c.h), 0, 0, c.mode);
    EXPECT_EQ(ws_nw_extra_columns(), c.extra) << c.w << ":" << c.h << " mode " << c.mode;
    EXPECT_EQ(ws_nw_target_width(), c.target) << c.w << ":" << c.h << " mode " << c.mode;
  }
  int32_t view[5];
  display_mode(1);
  ws_set_display_aspect(16, 9, 0, 0, 2);
  ws_view_status(view);
  EXPECT_EQ(view[0], 53);
  EXPECT_EQ(view[1], 53);
  // OR-ing the three values checks in one line that all of them are zero.
  EXPECT_EQ(view[2] | view[3] | view[4], 0);
}

// The recording renderer with its wide-target slots recorded too.
const RendererBackendOps* recording_with_wide_slots() {
  // Static, so the table outlives the call and the returned pointer stays valid while it is the
  // active backend. It starts as a copy of the recording table, so the other slots keep recording
  // as before.
  static RendererBackendOps t = [] {
    RendererBackendOps r = *gputest::recording_ops();
    r.set_native_wide = [](int w, int m) { gputest::recorded().push_back(fmt::format("native_wide {} {}", w, m)); };
    r.set_wide_view = [](int e, int, int, int) { gputest::recorded().push_back(fmt::format("wide_view {}", e)); };
    // Returns null, so no wide surface is offered; the test looks only at the order of calls.
    r.bind_wide_target = [](int x) -> void* {
      gputest::recorded().push_back(fmt::format("bind_wide_target {}", x));
      return nullptr;
    };
    r.unbind_wide_target = [] { gputest::recorded().push_back("unbind_wide_target"); };
    return r;
  }();
  return &t;
}

TEST_F(WsEngine, SyncBindsTheWideTargetOnlyForTheDisplayedArea) {
  gputest::use_recording();
  // Replaces the table that use_recording has just installed, so it has to come second.
  backend_set_active_table(recording_with_wide_slots(), BACKEND_SOFTWARE);
  ws_set_full_2d(1);
  // Keeps the last bind or unbind in the log, since that call decides the state the backend ends
  // in. Matching at position 0 keeps "bind_wide_target" from also matching inside
  // "unbind_wide_target".
  auto last_target_call = []() {
    std::string found;
    for (const std::string& s : gputest::recorded())
      if (s.rfind("bind_wide_target", 0) == 0 || s.rfind("unbind_wide_target", 0) == 0) found = s;
    return found;
  };
  gp1_write(0x05000000u);                                          // display start 0,0
  // The draw area packs x in the low ten bits and y above them, so (239 << 10) | 319 is the bottom
  // right corner of a 320 x 240 area.
  gputest::gp0({0xE3000000u, 0xE4000000u | (239u << 10) | 319u});  // draw area 0,0 .. 319,239
  gputest::recorded().clear();
  // Setting the aspect is enough to update the backend; no separate sync call is made here or in
  // the last case.
  ws_set_display_aspect(16, 9, 0, 0, 2);
  EXPECT_EQ(last_target_call().rfind("bind_wide_target", 0), 0u) << last_target_call();
  gputest::gp0({0xE3000000u | (600u), 0xE4000000u | (239u << 10) | 900u});  // off the display, no recent page
  // Cleared after the draw area commands, so that what is found next comes from the explicit sync
  // alone.
  gputest::recorded().clear();
  ws_nw_sync_backend();
  EXPECT_EQ(last_target_call().rfind("unbind_wide_target", 0), 0u) << last_target_call();
  gputest::recorded().clear();
  ws_set_display_aspect(16, 9, 0, 0, 1);
  EXPECT_EQ(last_target_call().rfind("unbind_wide_target", 0), 0u) << "not native-wide";
}

// A split layout is reported only when native-wide is on for local viewports, a viewport is
// active, both halves were drawn lately and the display is on. The test adds these one at a time.
// Each output pointer may be null.
TEST_F(WsEngine, SplitLayoutNeedsBothHalvesAndAShownDisplay) {
  ws_set_display_aspect(16, 9, 0, 0, 2);
  int origin = -1;
  EXPECT_EQ(ws_split_layout(&origin, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ws_local_view_width(), 320);
  ws_set_local_viewport_native_wide(1);
  ws_set_local_viewport_active(1, 0);
  g_gpu_aux.left_age = g_gpu_aux.right_age = 1;
  EXPECT_EQ(ws_split_layout(nullptr, nullptr, nullptr, nullptr), 0) << "the display is off";
  gp1_write(0x03000000u);  // display on
  int half = 0, widened = 0, extra = 0;
  EXPECT_EQ(ws_split_layout(&origin, &half, &widened, &extra), 1);
  // Each half (160 x 240) fills the 16:9 window: 427 columns, 133 more per side.
  EXPECT_EQ(origin, 0);
  // The 267 missing columns split into 133 per side with the odd one dropped, which is why the
  // widened half is 160 + 266 = 426 and not 427.
  EXPECT_EQ(half, 160);
  EXPECT_EQ(extra, 133);
  EXPECT_EQ(widened, 426);
  EXPECT_EQ(ws_local_view_width(), 160);
  ws_set_local_viewport_active(1, 1);
  ws_split_layout(&origin, nullptr, nullptr, nullptr);
  EXPECT_EQ(origin, 160) << "the right-hand player";

  // An age of 1 still counts as recent and 9 does not. One old half is enough to end the split,
  // even though the other is fresh.
  g_gpu_aux.left_age = 9;
  EXPECT_EQ(ws_split_layout(nullptr, nullptr, nullptr, nullptr), 0) << "a half not drawn lately";
  // These ages are global GPU state, so they are left at a stale value, with the viewport
  // inactive, for the tests that follow.
  g_gpu_aux.left_age = g_gpu_aux.right_age = 255;
  ws_set_local_viewport_active(0, 0);
}

TEST_F(WsEngine, LocalViewportWidthScalesOnlyHalfTheDisplay) {
  ws_set_display_aspect(16, 9, 0, 0, 1);
  ws_set_local_viewport_native_wide(0);
  ws_set_local_viewport_active(1, 0);
  g_gpu_aux.left_age = g_gpu_aux.right_age = 0;
  // Exactly half of the 320 columns is taken as a split view and widened: 160 * 4 / 3 = 213.3,
  // which goes up to 214. Widths of 161 and 0 pass through unchanged.
  EXPECT_EQ(ws_apply_local_viewport_width(160), 214u);
  EXPECT_EQ(ws_apply_local_viewport_width(161), 161u);
  EXPECT_EQ(ws_apply_local_viewport_width(0), 0u);
  const uint32_t many[20] = {};
  ws_set_local_viewport_state(0x80001000u, many, 20);
  put32(0x80001000u, 0);
  EXPECT_EQ(ws_in_local_viewport_state(), 1) << "state 0 is among the first 16 values";
  g_gpu_aux.left_age = g_gpu_aux.right_age = 255;
  ws_set_local_viewport_active(0, 0);
}

// ---- site tables ----

TEST_F(WsEngine, LoaderCapsSortsDeduplicatesAndMasks) {
  std::vector<uint32_t> many;
  // The list runs from the highest address to the lowest, so file order and sorted order are
  // opposites. That is what shows that the cap is applied first: many[0], the highest address,
  // survives, and many[256], a lower one, does not.
  for (uint32_t i = 0; i < 300; ++i) many.push_back(0x80010000u + 4 * (299 - i));
  testing::internal::CaptureStderr();
  EXPECT_EQ(ws_load_negsub_sites(many.data(), static_cast<int>(many.size())), 256);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[widescreen] negsub_sites: 300 sites exceed the interpreter cap of 256; sites past the cap stay vanilla "
            "in interpreted code\n");
  EXPECT_TRUE(ws_is_negsub_site(many[0]));
  EXPECT_TRUE(ws_is_negsub_site(many[255]));
  EXPECT_FALSE(ws_is_negsub_site(many[256])) << "past the cap in file order";

  // 0x80020010 and 0xA0020010 are one physical address seen through two segments, so four entries
  // become three. Lookups drop the segment bits too, which is why 0x00020010 is found.
  const uint32_t messy[] = {0x80020010u, 0x80020000u, 0xA0020010u, 0x80020008u};
  EXPECT_EQ(ws_load_depth_sites(messy, 4), 3);
  EXPECT_TRUE(ws_is_depth_site(0x00020010u));
  EXPECT_TRUE(ws_is_depth_site(0x80020000u));
  EXPECT_FALSE(ws_is_depth_site(0x80020004u));

  testing::internal::CaptureStderr();
  EXPECT_EQ(ws_load_bias_lower_sites(many.data(), 300), 256);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "bias_lower keeps its cap silently";
  // A negative count or a null list loads nothing and returns 0.
  EXPECT_EQ(ws_load_xclip_load_sites(messy, -1), 0);
  EXPECT_EQ(ws_load_xclip_load_sites(nullptr, 4), 0);
}

// Entries past a cap are dropped in list order: 64 for the signed bounds, 16 for the backdrop
// sites, and 8 for the screen widths, where 320 is the ninth value.
TEST_F(WsEngine, OtherTablesKeepTheirCaps) {
  std::vector<uint32_t> a(80), e(80);
  for (uint32_t i = 0; i < 80; ++i) {
    a[i] = 0x80030000u + 4 * i;
    e[i] = 0x24080000u | i;
  }
  ws_load_signed_x_bound(a.data(), e.data(), 80);
  EXPECT_TRUE(ws_is_signed_x_bound_site(a[63], e[63]));
  EXPECT_FALSE(ws_is_signed_x_bound_site(a[64], e[64]));
  // Address and instruction word are matched as a pair, so code that was replaced in memory at a
  // known address is left alone.
  EXPECT_FALSE(ws_is_signed_x_bound_site(a[0], e[1])) << "an overwritten word is not the site";
  ws_load_backdrop_x_sites(a.data(), 80);
  EXPECT_TRUE(ws_is_backdrop_x_site(a[15]));
  EXPECT_FALSE(ws_is_backdrop_x_site(a[16]));
  const uint32_t w[10] = {1, 2, 3, 4, 5, 6, 7, 8, 320, 10};
  ws_load_screen_imms(w, 10, nullptr, 0);
  EXPECT_TRUE(ws_is_screen_w_imm(8));
  EXPECT_FALSE(ws_is_screen_w_imm(320));
  ws_load_screen_imms(nullptr, 0, w, 1);
  EXPECT_TRUE(ws_is_screen_w_imm(8)) << "an empty list leaves the previous one";
}

// Here too many entries end the process instead of being dropped. All 257 addresses are the same,
// so the limit applies to the count passed in and not to the distinct sites. EXPECT_EXIT runs the
// call in a child process, so the exit does not stop the test run.
TEST(WsEngineDeath, MaskedRejectBeyondTheCapEndsTheProcess) {
  std::vector<uint32_t> a(257, 0x80010000u);
  EXPECT_EXIT(ws_load_masked_reject_sites(a.data(), a.data(), a.data(), 257), ::testing::ExitedWithCode(1),
              "quillrune: invalid masked reject site count 257");
}

TEST_F(WsEngine, ValueAdjustmentsAtMargin53AndAtZero) {
  // Each row holds one call with its results at margin 53 and at margin 0. The second column is
  // the unmodified game result, which each adjustment must give back when there is nothing to
  // widen.
  struct Case {
    const char* name;
    int32_t at53, at0;
    int32_t (*fn)();
  };
  // Some rows traced: the pair 0 and 320 moves out to -53 and 373 while the middle, 160, stays.
  // 0xA00000 is 160 in the high half and becomes 213, or 0xD5. 40 * 4 / 3 is 53 and 400 * 3 / 4 is
  // 300. 0xFFFF in the compare is the sign-extended immediate -1. The unsigned range checks accept
  // -20 because it lies above -53. In squash mode x = 0 moves toward the centre: 160 - 160 * 3 / 4
  // = 40.
  const Case cases[] = {
      {"push_out -160", -213, -160, [] { return ws_site_push_out(-160); }},
      {"push_out 0", 0, 0, [] { return ws_site_push_out(0); }},
      {"widen_320 0xA00000", 0xD50000, 0xA00000, [] { return ws_site_widen_320(0x00A00000); }},
      {"pair 320", 373, 320, [] { return ws_site_adjust_pair(320, 320); }},
      {"pair 0", -53, 0, [] { return ws_site_adjust_pair(0, 320); }},
      {"pair 160", 160, 160, [] { return ws_site_adjust_pair(160, 320); }},
      {"unclamp", 0x7FFFFFFF, 40, [] { return ws_site_unclamp(40); }},
      {"scale_x 40", 53, 40, [] { return ws_site_scale_x(40); }},
      {"scale_x -3", -4, -3, [] { return ws_site_scale_x(-3); }},
      {"scale_x2 400", 300, 400, [] { return ws_site_scale_x2(400); }},
      {"ge_neg -53", 1, 0, [] { return ws_site_ge_neg_margin(-53); }},
      {"bltz -54", 1, 1, [] { return ws_site_bltz_widen(-54); }},
      {"bltz -10", 0, 1, [] { return ws_site_bltz_widen(-10); }},
      {"slt 340<320+M", 1, 0, [] { return ws_site_slt_widen(340, 320); }},
      {"slt -5 < -1", 1, 1, [] { return ws_site_slt_widen(-5, 0xFFFF); }},
      {"slti -40 < -M", 0, 1, [] { return ws_site_slti_widen(-40, 0); }},
      {"sltiu -20", 1, 0, [] { return ws_site_sltiu_widen(static_cast<uint32_t>(-20), 320); }},
      {"range -20", 1, 0, [] { return ws_site_range_widen(static_cast<uint32_t>(-20), 320); }},
      {"keep forced 0", 0, 1, [] { return ws_cull_keep_result(1, 0); }},
      {"masked 3&2", 1, 1, [] { return ws_masked_reject_result(3, 2); }},
      {"masked 1&2", 0, 1, [] { return ws_masked_reject_result(1, 2); }},
      {"scale operand", 153, 100, [] { return ws_cull_scale_operand(100, 100); }},
      {"nw_x 0 squash", 40, 0, [] { return ws_site_nw_x(0); }},
  };
  squash_16_9();
  // An assertion that stops the test, because the whole column is meaningless at any other margin.
  ASSERT_EQ(ws_x_margin(), 53);
  for (const Case& c : cases) EXPECT_EQ(c.fn(), c.at53) << c.name << " at M = 53";
  ws_set_display_aspect(4, 3, 0, 0, 1);
  ASSERT_EQ(ws_x_margin(), 0);
  for (const Case& c : cases) EXPECT_EQ(c.fn(), c.at0) << c.name << " at M = 0";
}

TEST_F(WsEngine, ScreenXStretchesAwayFromTheCentreInNativeWide) {
  ws_set_full_2d(1);
  // Native-wide stretches x about the centre, 160 + (x - 160) * 4 / 3, so 0 goes to -53 and 320 to
  // 373. The squash mode moves the same x = 0 inward to 40, so the sign of the change depends on
  // the mode.
  ws_set_display_aspect(16, 9, 0, 0, 2);
  EXPECT_EQ(ws_site_nw_x(0), -53);
  EXPECT_EQ(ws_site_nw_x(320), 373);
  EXPECT_EQ(ws_site_nw_x(160), 160);
}

TEST_F(WsEngine, ActivationMarginAddsTheGuard) {
  squash_16_9();
  ws_set_site_margin_pad(4);
  EXPECT_EQ(ws_site_add_margin(), 57);
  ws_set_display_aspect(4, 3, 0, 0, 1);
  // With no margin to extend, the guard of 4 is not added by itself.
  EXPECT_EQ(ws_site_add_margin(), 0);
}

TEST_F(WsEngine, TerrainAngleWidensAndCounts) {
  // With 4096 units to a turn, 512 is 45 degrees. A margin of 160 on a half width of 160 doubles
  // its tangent, and the arc tangent of 2 is 63.4 degrees, or 722 units. Results stop at 1023,
  // just below a quarter turn, and a negative angle also gives 1023.
  const int32_t expected[][3] = {{512, 0, 512}, {0, 80, 0}, {2000, 80, 1023}, {512, 160, 722}, {-5, 40, 1023}};
  for (const auto& e : expected) EXPECT_EQ(ws_widen_angle(e[0], e[1]), e[2]) << e[0] << " at " << e[1];
  const uint32_t pc[] = {0x80040000u}, word[] = {0x24080200u};  // addiu t0, zero, 0x200
  ws_load_cull_angle_sites(pc, word, 1);
  int32_t out = 0;
  EXPECT_EQ(ws_cull_angle_check(pc[0], word[0], &out), 1);
  EXPECT_EQ(out, 0x200) << "4:3: the game's own angle";
  squash_16_9();
  EXPECT_EQ(ws_cull_angle_check(pc[0], word[0], &out), 1);
  EXPECT_EQ(out, ws_widen_angle(0x200, 53));
  EXPECT_EQ(ws_cull_angle_check(pc[0], word[0] + 1, &out), 0);
  WsTerrainAngleStats st{};
  ws_terrain_angle_stats(&st);
  // The call with a changed instruction word is turned away before it is counted, which leaves two
  // calls, one of them made at 4:3.
  EXPECT_EQ(st.calls, 2u);
  EXPECT_EQ(st.identity_43, 1u);
  EXPECT_EQ(st.max_vanilla, 0x200u);
}

// A clip window must hold both a width and a height immediate. The bltz pattern also needs the
// indexed instruction to be a bltz whose register, t0, is the one compared, or is built by an addu
// that a later subu mirrors with the same registers. Flipping bit 21 turns a1 into a0 in the subu
// and breaks that match.
TEST_F(WsEngine, AutomaticWindowTests) {
  const uint32_t w[] = {320}, h[] = {240};
  ws_load_screen_imms(w, 1, h, 1);
  const uint32_t slti_w = 0x29020140u, sltiu_h = 0x2C0300F0u;  // slti v0,t0,320 ; sltiu v1,zero,240
  const uint32_t bltz_t0 = 0x05000004u;
  const uint32_t addu_t0 = 0x00A64021u, subu_t0 = 0x00A64023u;  // addu/subu t0, a1, a2
  struct Case {
    const char* name;
    std::vector<uint32_t> win;
    int index, clip, pattern;
  } cases[] = {
      {"both immediates", {0, slti_w, 0, sltiu_h}, 0, 1, 0},
      {"width only", {0, slti_w, 0}, 0, 0, 0},
      {"bltz then compare", {bltz_t0, slti_w, sltiu_h}, 0, 1, 1},
      {"addu bltz subu compare", {addu_t0, bltz_t0, 0, subu_t0, 0, slti_w, sltiu_h}, 1, 1, 1},
      {"subu with other fields", {addu_t0, bltz_t0, 0, subu_t0 ^ (1u << 21), slti_w, sltiu_h}, 1, 1, 0},
      {"not a bltz", {0x05010004u, slti_w, sltiu_h}, 0, 1, 0},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.win.size());
    EXPECT_EQ(ws_window_has_screen_clip(c.win.data(), n), c.clip) << c.name;
    EXPECT_EQ(ws_bltz_screen_pattern(c.win.data(), n, c.index), c.pattern) << c.name;
  }
  EXPECT_EQ(ws_window_has_screen_clip(nullptr, 0), 0);
}

TEST_F(WsEngine, BackdropShiftAndRing) {
  ws_set_full_2d(1);
  ws_set_auto_sites(0, 1);
  ws_set_display_aspect(16, 9, 0, 0, 2);
  EXPECT_EQ(ws_apply_backdrop_shift(100, 1, 40), 100) << "mode 0 or above adds the mode";
  ws_set_backdrop_shift(1);
  // The second argument gives the direction, 1 adding the 53 columns and 0 taking them away,
  // whatever the sign of the third. A third argument of 0 means no shift. 20 - 53 would be
  // negative, hence the clamp.
  EXPECT_EQ(ws_apply_backdrop_shift(100, 1, 320), 153);
  EXPECT_EQ(ws_apply_backdrop_shift(100, 0, -320), 47);
  EXPECT_EQ(ws_apply_backdrop_shift(20, 0, 320), 0) << "clamped at 0";
  EXPECT_EQ(ws_apply_backdrop_shift(100, 1, 0), 100);
  // Shows that the shift call clears a pending record mark, so one mark is not used for two calls.
  g_ws_nw_record_pending = 1;
  ws_apply_backdrop_shift(100, 1, 320);
  EXPECT_EQ(g_ws_nw_record_pending, 0);
  char buf[4096];
  const int n = ws_backdrop_ring_json(buf, sizeof buf);
  const std::string s(buf, static_cast<size_t>(n));
  EXPECT_EQ(s.rfind("\"seq\":", 0), 0u) << s;
  EXPECT_NE(s.find("{\"f\":5000,\"pc\":\"00000000\",\"k\":2,\"wc\":320,\"o\":100,\"fin\":153,\"ext\":0,\"cam\":0,"
                   "\"cnt\":0,\"base\":\"00000000\",\"dl\":\"00000000\"}"),
            std::string::npos)
      << s;
  EXPECT_EQ(s.back(), ']');
  // A short buffer keeps the frame of the reply and stops taking records.
  char small[220];
  const int m = ws_backdrop_ring_json(small, sizeof small);
  const std::string t(small, static_cast<size_t>(m));
  EXPECT_EQ(t.back(), ']') << t;
  EXPECT_LT(m, 220);
}

// ---- sprite tagging and classification ----

class WsTags : public WsEngine {
 protected:
  // Calls the hook as the game's code would, with the packet address in a0 (register 4). The
  // reader must be set because the hook fetches the anchor word through the context.
  void tag(uint32_t packet) {
    CpuContext c{};
    c.read32 = bus_read32;
    c.gpr[4] = packet;
    ws_sprite_anchor_hook(&c);
  }
  // Puts the GPU in the middle of a command by hand: where its words came from, its first word and
  // its length. Nothing is sent to GP0, so nothing is drawn.
  void run_from(uint32_t source, uint32_t word0) {
    g_gpu.gp0_cmd_source_addr = source;
    g_gpu.gp0_cmd_buf[0] = word0;
    g_gpu.gp0_words_needed = 4;
  }
};

// A tag names the start of a packet, while the command itself begins one word later, after the
// link word. The lookup therefore tries source - 4 and then the source. A tag made in frame 5000
// counts through 5002 and has expired in 5003.
TEST_F(WsTags, TagsClassifyThreeFramesAndTheWordAfter) {
  put32(0x80002000u, 0xFFFF0010u);
  ws_set_display_aspect(16, 9, 0x80002000u, 0, 1);
  tag(0x80050000u);
  EXPECT_EQ(g_ws_frame.last_tag_frame, 5000u);
  run_from(0x80050004u, 0x64000000u);
  EXPECT_EQ(ws_packet_class(), 1) << "source - 4 is looked at first";
  run_from(0x80050000u, 0x64000000u);
  EXPECT_EQ(ws_packet_class(), 1);
  g_frame_counter = 5002;
  EXPECT_EQ(ws_packet_class(), 1);
  g_frame_counter = 5003;
  EXPECT_EQ(ws_packet_class(), 0);
  g_frame_counter = 5000;
  run_from(0xFFFFFFFFu, 0x64000000u);
  EXPECT_EQ(ws_packet_class(), 0);
  ws_set_display_aspect(4, 3, 0x80002000u, 0, 0);
  run_from(0x80050000u, 0x64000000u);
  EXPECT_EQ(ws_packet_class(), 0) << "mode 0";
}

// Only the low 16 bits of the anchor word are used, with their sign: 0xFFF0 is -16 and the 0x1234
// above it is ignored.
TEST_F(WsTags, AnchorIsTheSignedLowHalfAndTheOldestSlotIsReused) {
  put32(0x80002000u, 0x1234FFF0u);
  ws_set_display_aspect(16, 9, 0x80002000u, 0, 1);
  tag(0x80050000u);
  EXPECT_EQ(g_ws_frame.anchors[(0x50000u >> 2) & 0xFFF].anchor_x, -16);
  // Eight packets on one home slot, then a ninth once the others have aged.
  for (uint32_t i = 1; i < 8; ++i) tag(0x80050000u + i * 0x4000u);
  g_frame_counter = 5003;
  tag(0x80050000u + 8 * 0x4000u);
  uint32_t found = 0;
  for (const SquashAnchorSlot& s : g_ws_frame.anchors) found += s.address == 0x50000u + 8 * 0x4000u;
  EXPECT_EQ(found, 1u);
  CpuContext c{};
  c.read32 = bus_read32;
  c.gpr[4] = 0;
  g_frame_counter = 6000;
  ws_sprite_anchor_hook(&c);
  EXPECT_EQ(g_ws_frame.last_tag_frame, 5003u) << "a packet at address 0 is not tagged";
}

// The phase flag is 1 until the first shaded polygon of each frame. A textured quad gets 2 instead
// when textured edges are on, even during that phase, while a rectangle keeps 1. With the phase
// rule off, the tag alone gives the flag, again only until a shaded polygon is drawn.
TEST_F(WsTags, RingFlagsFollowPhaseAndTexturedEdges) {
  put32(0x80002000u, 0);
  ws_set_display_aspect(16, 9, 0x80002000u, 0, 2);
  ws_set_nw_phase_backdrop(1);
  run_from(0x80060000u, 0x28000000u);  // flat quad
  EXPECT_EQ(ws_primitive_ring_flags(), 1) << "before the first shaded polygon";
  ws_note_shaded_polygon();
  EXPECT_EQ(ws_primitive_ring_flags(), 0);
  g_frame_counter = 5001;
  EXPECT_EQ(ws_primitive_ring_flags(), 1) << "a new frame";
  ws_set_nw_textured_edges(1, 0);
  run_from(0x80060000u, 0x2C000000u);  // textured quad
  EXPECT_EQ(ws_primitive_ring_flags(), 2);
  run_from(0x80060000u, 0x64000000u);  // textured rectangle
  EXPECT_EQ(ws_primitive_ring_flags(), 1);
  ws_set_nw_phase_backdrop(0);
  tag(0x80070000u);
  run_from(0x80070000u, 0x64000000u);
  EXPECT_EQ(ws_primitive_ring_flags(), 1) << "a tagged packet before any shaded polygon";
  ws_note_shaded_polygon();
  EXPECT_EQ(ws_primitive_ring_flags(), 0);
  EXPECT_EQ(ws_packet_is_hud(), 0);
}

TEST_F(WsTags, VerifiedRecordsNeedTheirHashInModeOne) {
  // An empty packet has a fixed non-zero hash, and a null pointer is accepted with a count of
  // zero.
  EXPECT_EQ(gpu_word_hash(nullptr, 0), 0x44BD2BD473CCF799ull);
  ws_set_display_aspect(16, 9, 0x80002000u, 0, 1);
  const uint32_t words[4] = {0x64808080u, 0x00100010u, 0x00000000u, 0x00100010u};
  // The record is written by hand into its home slot, 0 for this address, as if the packet's four
  // words had been hashed when it was tagged.
  SquashAnchorSlot& s = g_ws_frame.anchors[(0x80000u >> 2) & 0xFFF];
  s = {};
  s.address = 0x80000u;
  s.frame = 5000;
  s.words_recorded = 1;
  s.word_count = 4;
  s.hash = gpu_word_hash(words, 4);
  run_from(0x80080004u, words[0]);
  // run_from fills in only the first word, and the hash covers all four, so the rest has to be
  // copied in.
  std::memcpy(g_gpu.gp0_cmd_buf, words, sizeof words);
  EXPECT_EQ(ws_packet_class(), 1);
  g_gpu.gp0_cmd_buf[1] ^= 1;
  EXPECT_EQ(ws_packet_class(), 0) << "different words";
  // The words are put back first, so the only thing left to make the last check fail is the source
  // address, which now matches in the second pass instead of the first.
  std::memcpy(g_gpu.gp0_cmd_buf, words, sizeof words);
  g_gpu.gp0_cmd_source_addr = 0x80080000u;
  EXPECT_EQ(ws_packet_class(), 0) << "verified records count only in the first pass";
}

// ---- aspect cone ----

class WsCone : public WsEngine {
 protected:
  static constexpr uint32_t kSite = 0x80090000u, kWord = 0x0109502Au, kForward = 0x80003000u;
  static constexpr uint32_t kCount = 0x80003100u;
  // Sets up one site with one queue: its counter is at kCount, its limit is 10, and bit 5 of the
  // mask assigns object type 5 to it. The call also writes the forward vector, so a test that
  // wants another direction must do so after load.
  void load(int32_t cosine, int32_t hysteresis, int32_t reserve, int32_t queue_guard) {
    const uint32_t addrs[] = {kSite}, expected[] = {kWord};
    const int32_t cos[] = {cosine}, guard[] = {queue_guard};
    const WsAspectConeSites sites{addrs, expected, cos, nullptr, nullptr, nullptr, nullptr, guard, 1};
    const uint32_t counts[3] = {kCount, 0, 0}, masks[3] = {1u << 5, 0, 0};
    const int32_t caps[3] = {10, 0, 0};
    ws_load_aspect_cone(&sites, kForward, 4, hysteresis, reserve, counts, caps, masks);
    // Forward along z (f1), no vertical component.
    put32(kForward, 0x10000000u);
    put32(kForward + 4, 0);
  }
  // Passes 1 as the game's own answer, meaning it would reject the object. A result of 0 therefore
  // means that the wider cone kept it.
  int eval(uint32_t object, int32_t x, int32_t z) { return ws_aspect_cone_eval(kSite, 1, object, x, z, 0); }
  // The reply is two header words followed by eight 64-bit counters, so i runs from 0 to 7: calls,
  // calls at 4:3, kept by the game, visible keep, guard keep, hysteresis keep, outside reject,
  // queue reject. The copy avoids reading a 64-bit value through a 32-bit pointer.
  uint64_t stat(int i) {
    uint32_t w[18];
    EXPECT_EQ(ws_aspect_cone_site_stats(kSite, w), 1);
    uint64_t v;
    std::memcpy(&v, w + 2 + 2 * i, 8);
    return v;
  }
};

// At 4:3 the game's answer comes back unchanged in both directions, and no keep or reject counter
// may move.
TEST_F(WsCone, ZeroMarginAnswersTheGameAndCountsOnlyCalls) {
  load(724, 0, 0, 1);
  EXPECT_EQ(ws_aspect_cone_eval(kSite, 1, 0x80010000u, 0, 100, 0), 1);
  EXPECT_EQ(ws_aspect_cone_eval(kSite, 0, 0x80010000u, 0, 100, 0), 0);
  EXPECT_EQ(stat(0), 2u);
  EXPECT_EQ(stat(1), 2u);
  for (int i = 2; i < 8; ++i) EXPECT_EQ(stat(i), 0u) << i;
}

TEST_F(WsCone, KeepOrderAndHysteresis) {
  squash_16_9();
  ws_set_x_margin_pad(10);  // M = 63, inner 53
  load(724, 40, 0, 0);      // cos 45 degrees: radius = depth
  // Depth 100 along z; horizontal offset x. Inner cone reaches 100 * 213/160.
  EXPECT_EQ(eval(0x80010000u, 120, 100), 0);
  EXPECT_EQ(stat(3), 1u) << "visible_keep";
  EXPECT_EQ(eval(0x80010010u, 139, 100), 0);
  EXPECT_EQ(stat(4), 1u) << "guard_keep: outside the inner cone, inside the M cone";
  // Beyond M (223/160 * 100 = 139.4) but inside M + hysteresis (263/160 * 100 = 164).
  EXPECT_EQ(eval(0x80010020u, 150, 100), 1) << "never kept before";
  EXPECT_EQ(stat(6), 1u);
  EXPECT_EQ(eval(0x80010010u, 150, 100), 0) << "kept by the same site before";
  EXPECT_EQ(stat(5), 1u);
  EXPECT_EQ(eval(0x80010010u, 200, 100), 1) << "outside even the hysteresis cone";
  // An answer of 0 from the game is final: the object is kept at x = 500, far outside each cone,
  // and only the vanilla counter goes up.
  EXPECT_EQ(ws_aspect_cone_eval(kSite, 0, 0x80010030u, 500, 100, 0), 0) << "the game keeps it";
  EXPECT_EQ(stat(2), 1u);
  // Back at 4:3 the cache is cleared: hysteresis no longer keeps.
  ws_set_display_aspect(4, 3, 0, 0, 1);
  // This call at margin 0 gives the engine the chance to drop its memory of kept objects. The same
  // query was kept a few lines earlier and is rejected afterwards.
  eval(0x80010010u, 150, 100);
  squash_16_9();
  EXPECT_EQ(eval(0x80010010u, 150, 100), 1);
}

TEST_F(WsCone, QueueGuardRefusesAtCapacityLessReserve) {
  squash_16_9();
  ws_set_x_margin_pad(10);  // M = 63, inner 53: x = 136 is widened
  // With a limit of 10 and a reserve of 3, extra objects are let in while the queue counter is
  // below 7. The guard applies only to objects that owe their place to the guard columns.
  load(724, 0, 3, 1);
  const uint32_t object = 0x80004000u;
  put32(object + 4, 5);  // type 5 belongs to queue 0
  put32(kCount, 6);
  EXPECT_EQ(eval(object, 136, 100), 0);
  put32(kCount, 7);
  EXPECT_EQ(eval(object, 136, 100), 1) << "7 reaches 10 - 3";
  EXPECT_EQ(eval(object, 0, 100), 0) << "inside the inner cone it is not widened";
  // Without an object there is no type to look up and so no queue to check, and the answer is to
  // reject. It counts as a queue reject, which makes two with the full queue above.
  EXPECT_EQ(eval(0, 136, 100), 1) << "no object";
  EXPECT_EQ(stat(7), 2u);
  WidescreenStatus st{};
  ws_get_status(&st);
  EXPECT_EQ(st.aspect_cone.queue_highwater[0], 7u);
}

// A cosine of 0 means that the site has no threshold, and a forward vector pointing straight up
// has no horizontal direction to widen. In both cases the game's rejection stands, even for an
// object straight ahead.
TEST_F(WsCone, NoThresholdOrNoForwardMeansNothingIsWidened) {
  squash_16_9();
  load(0, 0, 0, 0);
  EXPECT_EQ(eval(0x80010000u, 0, 100), 1);
  load(724, 0, 0, 0);
  put32(kForward, 0);
  put32(kForward + 4, 4096);  // straight up
  EXPECT_EQ(eval(0x80010000u, 0, 100), 1);
  // The direct test measures depth along the forward vector, so an object 100 units up is visible
  // when looking straight up. One at the viewer's own position has depth 0 and is not.
  EXPECT_EQ(ws_aspect_cone_visible(0, 100, 0, 0, 4096, 0, 724, 0), 1);
  EXPECT_EQ(ws_aspect_cone_visible(0, 0, 0, 0, 4096, 0, 724, 0), 0) << "depth 0";
}

TEST_F(WsCone, StaleSlotsAreReusedAndTheOldestReplaced) {
  squash_16_9();
  // With M = 53 the plain cone ends at x = 133 for depth 100 and the hysteresis cone at 313 / 160
  // * 100 = 195. So 130 is kept outright, 150 only if the object was kept before, and 300 not at
  // all.
  load(724, 100, 0, 0);
  // Objects colliding on one hash: (object >> 2) * 0x1B1 differs by a multiple of 512.
  const uint32_t base = 0x80010000u;
  auto obj = [&](uint32_t i) { return base + i * 512u * 4u; };
  for (uint32_t i = 0; i < 8; ++i) {
    g_frame_counter = 5000 + i;
    eval(obj(i), 130, 100);  // kept
  }
  g_frame_counter = 5010;
  // Even an object that ends up rejected takes a slot. The eight before it were seen in frames
  // 5000 to 5007, so object 0 is the one pushed out and object 7 is the youngest.
  eval(obj(8), 300, 100);  // a ninth takes the oldest slot (object 0's)
  EXPECT_EQ(eval(obj(0), 150, 100), 1) << "object 0 lost its kept mark";
  g_frame_counter = 5010;
  EXPECT_EQ(eval(obj(7), 150, 100), 0) << "object 7 is still remembered";
}

TEST_F(WsCone, SiteReplyFormats) {
  load(724, 0, 0, 0);
  eval(0x80010000u, 0, 100);
  char buf[512];
  ws_aspect_cone_site_json(3, kSite, buf, sizeof buf);
  EXPECT_STREQ(buf,
               "{\"id\":3,\"ok\":true,\"address\":\"0x80090000\",\"calls\":1,\"identity_43\":1,\"vanilla_keep\":0,"
               "\"visible_keep\":0,\"guard_keep\":0,\"hysteresis_keep\":0,\"outside_reject\":0,\"queue_reject\":0}");
  // An address without a site gives an error text in place of the counters.
  ws_aspect_cone_site_json(4, 0x80090004u, buf, sizeof buf);
  EXPECT_NE(std::string(buf).find("aspect-cone site not configured"), std::string::npos);
}

// ---- background layers, chain count, frame state ----

TEST_F(WsEngine, Bg2dSettingsAndReply) {
  WsBg2dParams p{};
  ws_bg2d_params(&p);
  EXPECT_EQ(p.layer_base, 0x800971F8u);
  EXPECT_EQ(p.ring_base, 0x800A21B8u);
  EXPECT_EQ(p.map_size_addr, 0x800CD338u);
  EXPECT_EQ(p.layer_stride_addr, 0x8008EC10u);
  EXPECT_EQ(p.ring_cols, 64);
  EXPECT_EQ(p.layer_count, 3);
  EXPECT_EQ(p.layer_struct_stride, 84);
  EXPECT_EQ(p.packet_cap, 1000);
  ws_set_freshfix_params(1, 2, 3, 4, 32, 2, 90, 500);
  ws_bg2d_params(&p);
  EXPECT_EQ(p.ring_cols, 32);
  EXPECT_EQ(p.packet_cap, 500);
  char buf[256];
  EXPECT_EQ(ws_set_freshfix(1), 1);
  ws_freshfix_reply(9, buf, sizeof buf);
  EXPECT_STREQ(buf,
               "{\"id\":9,\"ok\":true,\"freshfix\":1,\"last_refill_cols\":0,\"validate_total\":0,\"validate_bad\":0}");
  ws_set_freshfix(0);
  // Puts back the defaults checked at the top, because these parameters are global and other tests
  // may read them.
  ws_set_freshfix_params(0x800971F8u, 0x800A21B8u, 0x800CD338u, 0x8008EC10u, 64, 3, 84, 1000);
}

TEST_F(WsEngine, ChainCountAndFrameStateReset) {
  dma_chain_marker_reset();
  // -1 stands for no count at all, which is different from a chain counted as 0.
  EXPECT_EQ(g_ws_chain_count, -1);
  dma_chain_marker_count(0x1000, 0);
  dma_chain_marker_count(0x1004, 3);
  dma_chain_marker_count(0x1008, 0);
  // Three calls with 0, 3 and 0 words leave a count of 1, so a call does not simply add one.
  EXPECT_EQ(g_ws_chain_count, 1);
  dma_chain_marker_set(7);
  EXPECT_EQ(g_ws_chain_count, 7);
  dma_chain_marker_clear();
  EXPECT_EQ(g_ws_chain_count, -1);

  // The fields are spoiled first, so that the checks after the reset can't pass on values that
  // were already clear.
  g_ws_frame.anchors[3].address = 0x100;
  g_ws_frame.gpu.offscreen_prev_count = 9;
  g_ws_frame.gpu.split_pass = 1;
  g_frame_counter = 7000;
  ws_frame_state_reset();
  EXPECT_EQ(g_ws_frame.anchors[3].address, 0u);
  EXPECT_EQ(g_ws_frame.gpu.offscreen_prev_count, 0);
  EXPECT_EQ(g_ws_frame.gpu.split_pass, -1);
  // The last tag is set 1000 frames behind the current one, 7000 - 1000, so that nothing looks
  // freshly tagged right after a reset.
  EXPECT_EQ(g_ws_frame.last_tag_frame, 6000u);
  EXPECT_EQ(g_ws_frame.last_seen_source, -1);
  EXPECT_EQ(g_ws_backdrop_stretch_on, 1u);
  EXPECT_EQ(g_ws_backdrop_stretch_pct, 0);
}

TEST_F(WsEngine, StatusReportsMarginsAndMode) {
  squash_16_9();
  ws_set_site_margin_pad(4);
  WidescreenStatus st{};
  ws_get_status(&st);
  EXPECT_EQ(st.configured, 1);
  EXPECT_EQ(st.active, 1);
  EXPECT_EQ(st.x_margin, 53);
  EXPECT_EQ(st.activation_margin, 57);
  // The status gives the squash as the factor applied to x, 3 / 4, while the two getters checked
  // in the first test report the same ratio the other way up, as 4 and 3.
  EXPECT_EQ(st.squash[0], 3);
  EXPECT_EQ(st.squash[1], 4);
  EXPECT_EQ(st.mode, 1);
  EXPECT_EQ(st.cur_frame, 5000u);
  // A null pointer is accepted and the call must simply return.
  ws_get_status(nullptr);
}

}  // namespace
