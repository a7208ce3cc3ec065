// The widescreen engine and the GPU's widescreen side working together through
// their default connections: what the GP0 path notes is what the engine reads,
// the engine's tag tables are what the adjustments look up, and the rendering
// checkpoint carries the whole per-frame state.
#include <gtest/gtest.h>

#include <cstring>

#include "core/bus.h"
#include "core/hooks/diagnostics.h"
#include "gpu/gpu.h"
#include "gpu/gpu_dma_prewalk.h"
#include "gpu/gpu_state.h"
#include "gpu/gte.h"
#include "gpu/widescreen.h"
#include "gpu/ws_config.h"
#include "gpu/ws_engine.h"
#include "gpu/ws_gpu.h"
#include "gpu_test_util.h"
#include "support/ws_reset.h"

using namespace gputest;

namespace {

// Packs a GP0 vertex word: y in bits 16 to 26, x in bits 0 to 10, each cut to 11 bits of two's
// complement, so negative coordinates fit too. vtx(400, 10) gives 0x000A0190.
uint32_t vtx(int x, int y) {
  return (static_cast<uint32_t>(y) & 0x7FF) << 16 | (static_cast<uint32_t>(x) & 0x7FF);
}

// Fixture that joins the two sides through the default links and then lets each test write one
// side's globals or setters and read the result from the other side.
class WsJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The links are process-wide and may have been replaced by another test, so the defaults are
    // put back before anything else runs.
    ws_prim_links() = ws_prim_links_default();
    reset_gpu();
    // The display mode has to follow the GPU reset, which would otherwise replace it.
    gp1_write(0x08000001);  // 320 x 240
    // The tests count on this leaving the frame counter at 5000: a stamp of 4997 is then three
    // frames old.
    wstest::reset_widescreen();
  }
  // Puts back the process-wide settings changed by tests here. gtest runs it even after a failed
  // ASSERT, so a test that stops early does not pass its 16:9 ratio or UI settings on to the next.
  void TearDown() override {
    gte_set_x_squash(4, 3);
    ws_set_auto_ui_squash(0);
    ws_set_auto_ui_in_place(0);
    ws_set_local_viewport_native_wide(0);
    wstest::reset_widescreen();
    backend_set_active_table(nullptr, 0);
  }
  // A flat triangle reaching x = 400, beyond 320 + 24.
  static void offscreen_triangle() { gp0({0x20000000, vtx(300, 10), vtx(400, 10), vtx(300, 30)}); }
  static WidescreenStatus status() {
    WidescreenStatus s{};
    ws_get_status(&s);
    return s;
  }
};

TEST_F(WsJoin, ShadedPolygonsAndOffscreenBurstsReachTheEngine) {
  // A shaded triangle alternates colour and vertex words, and the first colour shares the command
  // word, so three vertices take six words.
  gp0({0x30000000, vtx(10, 10), 0, vtx(20, 10), 0, vtx(10, 20)});
  EXPECT_EQ(status().last_3d_frame, 5000u);
  EXPECT_EQ(ws_primitive_ring_flags(), 0) << "a frame with shaded polygons is not a 2D backdrop frame";

  // Mode 1 at 16:9 in gameplay (a fresh sprite tag) but with no scene seen:
  // widescreen stays suspended until two frames in a row carry four off-screen
  // polygons each.
  ws_set_display_aspect(16, 9, 0, 0, 1);
  // The tag is stamped by hand, here and again for frame 5001, so that a stale tag cannot be the
  // reason for the suspension.
  g_ws_frame.last_tag_frame = 5000;
  EXPECT_EQ(ws_is_suspended(), 1);
  for (int i = 0; i < 4; ++i) offscreen_triangle();
  g_frame_counter = 5001;
  g_ws_frame.last_tag_frame = 5001;
  // Frame 5000 has ended with four off-screen polygons. The fourth one here gives 5001 its four as
  // well, which completes the pair of frames and lifts the suspension.
  for (int i = 0; i < 4; ++i) offscreen_triangle();
  const WidescreenStatus s = status();
  EXPECT_EQ(s.last_ovh_frame, 5001u);
  EXPECT_EQ(s.ovh_prims, 4u) << "the previous frame's count";
  EXPECT_EQ(ws_is_suspended(), 0);
}

TEST_F(WsJoin, BackdropVetoFollowsTheEvaluatorRecord) {
  // With the frame counter at 5000, a veto from 4994 (age 6) still holds and one from 4993 (age 7)
  // has lapsed. A last_short later than veto_frame cancels the veto at any age, as 4999 does to
  // 4997.
  struct Case {
    int32_t veto, veto_frame;
    uint32_t last_short;
    int32_t want;
    const char* why;
  } cases[] = {
      {1, 4997, 4997, 1, "armed three frames ago"},
      {1, 4994, 4994, 1, "six frames old"},
      {1, 4993, 4993, 0, "seven frames old"},
      {1, 4997, 4999, 0, "a later short evaluation came alone"},
      {0, 4997, 4997, 0, "never armed"},
  };
  for (const Case& c : cases) {
    // A reference to the live record, not a copy: status() must see these writes through the
    // default links.
    BackdropEval& e = g_ws_gpu.eval;
    e.veto = c.veto;
    e.veto_frame = c.veto_frame;
    e.last_short = c.last_short;
    // The bounds and the short flag are the same in each case, which shows that they are reported
    // whether or not the veto holds.
    e.xmin = -40;
    e.xmax = 370;
    e.is_short = 1;
    const WidescreenStatus s = status();
    EXPECT_EQ(s.backdrop.veto, c.want) << c.why;
    EXPECT_EQ(s.backdrop.x[0], -40);
    EXPECT_EQ(s.backdrop.x[1], 370);
    EXPECT_EQ(s.backdrop.short_, 1);
  }
  // A held veto suspends a scene that would otherwise count as gameplay.
  ws_set_display_aspect(16, 9, 0, 0, 1);
  g_ws_frame.last_tag_frame = 5000;
  // Tag and off-screen run both carry the current frame, so the veto alone decides: suspended
  // while it is set, running once it is cleared.
  g_ws_frame.gpu.offscreen_run_frame = 5000;
  g_ws_gpu.eval.veto = 1;
  g_ws_gpu.eval.veto_frame = 4999;
  g_ws_gpu.eval.last_short = 4999;
  EXPECT_EQ(ws_is_suspended(), 1);
  g_ws_gpu.eval.veto = 0;
  EXPECT_EQ(ws_is_suspended(), 0);
}

TEST_F(WsJoin, EngineTagsAreWhatTheSquashLooksUp) {
  const uint32_t anchor_word = 0xFFF0;  // anchor x = -16
  // RAM offset 0x2000 is guest address 0x80002000, the anchor address passed to
  // ws_set_display_aspect below. The word must be in place before the hook runs and the lookup is
  // made.
  std::memcpy(bus_ram_base() + 0x2000, &anchor_word, 4);
  ws_set_full_2d(1);
  gte_set_x_squash(16, 9);  // what the host sets with the display aspect
  ws_set_display_aspect(16, 9, 0x80002000u, 1, 1);
  const WsPrimLinks& l = ws_prim_links();
  int32_t w = 0, h = 0;
  l.display_aspect(&w, &h);
  // Folds both numbers into one check: 16 * 100 + 9 = 1609.
  EXPECT_EQ(w * 100 + h, 1609);
  EXPECT_EQ(l.sprite_anchor_addr(), 0x80002000u);
  EXPECT_EQ(l.hud_sprt_squash(), 1);

  CpuContext c{};
  c.read32 = bus_read32;
  // Register 4 is $a0, the first argument in the MIPS calling convention. The hook takes the
  // address to tag from it.
  c.gpr[4] = 0x80050000u;
  ws_sprite_anchor_hook(&c);
  g_gpu.gp0_cmd_buf[0] = 0x74808080;
  g_gpu.gp0_cmd_buf[1] = vtx(100, 20);
  g_gpu.gp0_words_needed = 2;
  // One word past the tagged address, as a packet's commands follow its link word. The lookup must
  // still find the tag made for 0x80050000.
  g_gpu.gp0_cmd_source_addr = 0x80050004u;
  int32_t anchor = 0;
  EXPECT_EQ(squash_anchor_lookup(&anchor), 1);
  EXPECT_EQ(anchor, -16);
  g_frame_counter = 5003;
  EXPECT_EQ(squash_anchor_lookup(&anchor), 0) << "the tag is three frames old";
}

TEST_F(WsJoin, MarginAndViewSettingsReachTheAdjustments) {
  const WsPrimLinks& l = ws_prim_links();
  EXPECT_EQ(l.margin_override(), -1);
  ws_set_x_margin_override(12);
  ws_set_x_margin_pad(7);
  ws_set_adaptive_view(1);
  EXPECT_EQ(l.margin_override(), 12);
  EXPECT_EQ(l.x_margin_pad(), 7);
  // Both start at the opposite of the expected value, so a call that wrote nothing would fail.
  // Configured but not engaged is a valid state.
  int configured = 0, engaged = 1;
  l.adaptive_view(&configured, &engaged);
  EXPECT_EQ(configured, 1);
  EXPECT_EQ(engaged, 0);
  // These compare addresses, not contents: the links must hand out the engine's own arrays, since
  // a copy would miss tags written later.
  EXPECT_EQ(l.squash_anchor_table(), g_ws_frame.anchors);
  EXPECT_EQ(l.hud_tag_ring(), g_ws_frame.hud);
  EXPECT_EQ(l.scaled_tag_table(), g_ws_frame.scaled);
  EXPECT_EQ(l.hud_sprite_tags(), g_ws_frame.hud_sprites);
}

TEST_F(WsJoin, PacketMemoReadsTheEngineSettings) {
  const PacketMemoLinks& m = gpu_packet_memo_links();
  // The starting values are checked first, so that the second round shows the setters moved them.
  EXPECT_EQ(m.auto_ui_squash(), 0);
  EXPECT_EQ(m.squash_ratio_equal(), 1);
  EXPECT_EQ(m.gte_game_mode(), 0);
  ws_set_auto_ui_squash(1);
  ws_set_auto_ui_in_place(1);
  ws_set_gte_game_mode(1);
  ws_set_display_aspect(16, 9, 0, 0, 1);
  ws_set_local_viewport_active(1, 0);
  ws_set_local_viewport_native_wide(1);
  const uint32_t values[2] = {3, 5};
  ws_set_local_viewport_state(0x800C0000u, values, 2);
  EXPECT_EQ(m.auto_ui_squash(), 1);
  EXPECT_EQ(m.auto_ui_in_place(), 1);
  EXPECT_EQ(m.gte_game_mode(), 1);
  // The aspect is now 16:9, so the ratio that compared equal at the start no longer does.
  EXPECT_EQ(m.squash_ratio_equal(), 0);
  EXPECT_EQ(m.local_viewport_active(), 1);
  EXPECT_EQ(m.local_viewport_native_wide(), 1);
  uint32_t address = 0, count = 0;
  const uint32_t* listed = nullptr;
  ASSERT_EQ(m.local_viewport_state(&address, &listed, &count), 1);
  EXPECT_EQ(address, 0x800C0000u);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(listed[1], 5u);
  // Ages of 8 and 9 both count as old. Lowering just the right one to 2 is enough to make the
  // halves recent.
  g_gpu_aux.left_age = 8;
  g_gpu_aux.right_age = 9;
  EXPECT_EQ(m.split_halves_recent(), 0);
  g_gpu_aux.right_age = 2;
  EXPECT_EQ(m.split_halves_recent(), 1);
}

TEST_F(WsJoin, CheckpointCarriesTagTablesAndGpuNotes) {
  g_ws_frame.anchors[5].address = 0x1234;
  g_ws_frame.last_tag_frame = 4990;
  g_ws_gpu.offscreen_run_frame = 4998;
  g_ws_gpu.eval.rects = 3;
  g_ws_gpu.bd_grid[7] = 0xF0;
  ASSERT_EQ(gpu_checkpoint_save(), 1);
  // Each saved field gets a different value after the save, so one that the checkpoint left out
  // would keep the wrong value and fail below.
  g_ws_frame.anchors[5].address = 0;
  g_ws_frame.last_tag_frame = 1;
  g_ws_gpu.offscreen_run_frame = 2;
  g_ws_gpu.eval.rects = 9;
  g_ws_gpu.bd_grid[7] = 0;
  // Written only after the save. The restore must bring back -1, not this 1.
  g_ws_gpu.split_pass = 1;
  gpu_checkpoint_restore();
  EXPECT_EQ(g_ws_frame.anchors[5].address, 0x1234u);
  EXPECT_EQ(g_ws_frame.last_tag_frame, 4990u);
  EXPECT_EQ(g_ws_gpu.offscreen_run_frame, 4998);
  EXPECT_EQ(g_ws_gpu.eval.rects, 3);
  EXPECT_EQ(g_ws_gpu.bd_grid[7], 0xF0u);
  EXPECT_EQ(g_ws_gpu.split_pass, -1);

  // The reset clears the GP0 notes with the rest of the state.
  g_frame_counter = 7000;
  ws_frame_state_reset();
  EXPECT_EQ(g_ws_frame.anchors[5].address, 0u);
  // The reset puts the run 1000 frames behind the counter (7000 - 1000), not at zero, so it cannot
  // pass for a recent one.
  EXPECT_EQ(g_ws_gpu.offscreen_run_frame, 6000);
  EXPECT_EQ(g_ws_gpu.eval.rects, 0);
  EXPECT_EQ(g_ws_gpu.bd_grid[7], 0u);
}

}  // namespace
