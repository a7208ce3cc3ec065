// The GPU's widescreen side: squash adjustments (mode 1), native-wide and
// precise-vertex adjustments (mode 2), and the bookkeeping of the GP0 path
// (census, off-screen counts, backdrop grid, split notes), with the engine's
// answers scripted through the adjustment links.
#include "gpu/ws_gpu.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/hooks/diagnostics.h"
#include "gpu/gpu_dma_prewalk.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_state.h"
#include "gpu/pgxp_lookup.h"
#include "gpu/widescreen.h"
#include "gpu_test_util.h"

using namespace gputest;

namespace {

// Packs a vertex word: x in bits 0-10, y in bits 16-26, both as 11-bit two's complement. The mask
// lets negative input wrap, so vtx(-5, 3) gives 0x000307FB, and 1023 is the largest positive value
// that survives.
uint32_t vtx(int x, int y) {
  return (static_cast<uint32_t>(y) & 0x7FF) << 16 | (static_cast<uint32_t>(x) & 0x7FF);
}

// The scripted engine.
struct Engine {
  // The defaults mean no widescreen: mode 0 with a 1:1 ratio. A test that sets the mode alone
  // still squashes nothing, so the squash tests set num and den as well.
  int mode = 0, suspended = 0, extra = 0, view_w = 320;
  int32_t num = 1, den = 1;
  int hud_sprt_squash = 0, corners = 0;
  // Starts well above zero so that ages such as frame - 3 and the frame - 1000 expected after a
  // reset stay positive.
  uint32_t frame = 5000;
  int backend = 0;
  // Precise vertices by word address: x, y (16.16), z.
  struct Vertex {
    uint32_t address;
    int32_t x, y, z;
  };
  std::vector<Vertex> vertices;
};
// At namespace scope because the link lambdas capture nothing and can therefore only reach objects
// with static storage. The tables inside the tests are static for the same reason.
Engine E;

WsPrimLinks scripted_links() {
  // Starting from the defaults keeps every link that is not scripted below at its default answer.
  // Tests that need one of those, such as the tag tables, replace it on ws_prim_links() after
  // SetUp.
  WsPrimLinks l = ws_prim_links_default();
  l.mode = [] { return E.mode; };
  l.suspended = [] { return E.suspended; };
  l.extra_columns = [] { return E.extra; };
  l.split_layout = [](int*, int*, int*, int*) { return 0; };
  l.local_view_width = [] { return E.view_w; };
  l.split_origin_x2 = [] { return 0; };
  l.packet_class = [] { return 0; };
  l.ring_flags = [] { return 0; };
  l.squash_ratio = [](int32_t* n, int32_t* d) {
    *n = E.num;
    *d = E.den;
  };
  l.display_aspect = [](int32_t* w, int32_t* h) {
    *w = 16;
    *h = 9;
  };
  l.hud_sprt_squash = [] { return E.hud_sprt_squash; };
  l.nw_hud_corners = [] { return E.corners; };
  l.view_status = [](int32_t out[5]) {
    for (int i = 0; i < 5; ++i) out[i] = 0;
  };
  l.frame = [] { return E.frame; };
  l.backend_kind = [] { return E.backend; };
  l.geometry_correction = [] { return 0; };
  // Matches on the word address alone, ignores the second argument and takes the first entry
  // found. On a miss it returns 0 and leaves the three outputs unwritten.
  l.lookup_vertex = [](uint32_t address, uint32_t, int32_t* x, int32_t* y, int32_t* z) {
    for (const auto& v : E.vertices)
      if (v.address == address) {
        *x = v.x;
        *y = v.y;
        *z = v.z;
        return 1;
      }
    return 0;
  };
  return l;
}

// Gives each test a reset GPU with the scripted engine and a recording renderer. Links,
// native-wide flag, forced correction and split pass are process-wide, so TearDown puts them back
// for tests that follow in the same process.
class WsGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine state and the links go in before the GPU is reset because gpu_reset reads the
    // frame through them: it sets offscreen_run_frame to that frame minus 1000.
    E = Engine{};
    ws_prim_links() = scripted_links();
    reset_gpu();
    gp1_write(0x08000001);  // 320 x 240
    use_recording();
    // -1 means that no split pass is running; 0 and 1 select the two passes, which shift x in
    // opposite directions.
    g_ws_gpu.split_pass = -1;
  }
  void TearDown() override {
    ws_prim_links() = ws_prim_links_default();
    gpu_set_native_wide(0);
    gpu_set_pgxp_forced(0);
    g_ws_gpu.split_pass = -1;
    backend_set_active_table(nullptr, 0);
    g_gpu_aux.recent_display_count = 0;  // forged entries would outlive gpu_reset into later tests
  }
  // Fills the command buffer without executing anything, so a test can call one adjustment
  // function on a known packet. The source is the address of the first word, which puts word i at
  // source + 4 * i; the scripted vertex addresses rely on that.
  static void set_command(std::initializer_list<uint32_t> words, uint32_t source) {
    int i = 0;
    for (uint32_t w : words) g_gpu.gp0_cmd_buf[i++] = w;
    g_gpu.gp0_words_needed = static_cast<uint32_t>(words.size());
    g_gpu.gp0_cmd_source_addr = source;
  }
  // Returns copies of the recorded calls that start with the prefix, in order, so the result
  // outlives a later recorded().clear(). A prefix also catches longer names: "tex_rect" finds
  // "tex_rect_stretched".
  static std::vector<std::string> matching(const char* prefix) {
    std::vector<std::string> out;
    for (const auto& s : recorded())
      if (s.rfind(prefix, 0) == 0) out.push_back(s);
    return out;
  }
};

// ---- squash (mode 1) ----

TEST(WsSquash, ScaleRoundsHalvesAwayFromZero) {
  // The result is anchor + (v - anchor) * num / den, rounded to the nearest integer. 41 at 3/4 is
  // 30.75 and gives 31, -41 mirrors it to -31, 41 at 4/7 is 23.43 and gives 23, and 0 about 320 is
  // 320 - 240 = 80.
  struct Case {
    int32_t v, anchor, num, den, want;
  } cases[] = {
      {40, 0, 3, 4, 30},     {41, 0, 3, 4, 31},  {-41, 0, 3, 4, -31}, {-40, 0, 3, 4, -30},
      {200, 160, 3, 4, 190}, {0, 320, 3, 4, 80}, {41, 0, 4, 7, 23},   {17, 5, 1, 1, 17},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ws_squash_scale(c.v, c.anchor, c.num, c.den), c.want) << c.v << " about " << c.anchor;
}

// rect_squash_x returns the narrowed width, or 0 when it leaves the sprite alone, and moves x
// through its pointer. The anchor is the left edge, centre or right edge of the view, depending on
// the third the sprite lies in, so HUD items keep to their side of the screen.
TEST_F(WsGpu, FixedSpritesSquashByThirdsOfTheView) {
  E.mode = 1;
  E.num = 3;
  E.den = 4;
  // The distance from the anchor is what gets rounded, not the final position. For x = 150 it is
  // -10 * 3/4 = -7.5, which goes away from zero to -8 and gives 152; for x = 10 it is 7.5, which
  // gives 8.
  struct Case {
    int32_t x, w, want_x, want_w;
  } cases[] = {
      {10, 8, 8, 6},       // left third: anchor 0
      {150, 16, 152, 12},  // middle: anchor 160
      {300, 16, 305, 12},  // right third: anchor 320
      {10, 1, 8, 1},       // a 1 x 1 sprite keeps width 1
  };
  for (const Case& c : cases) {
    // Fresh variables for each case, since the call writes through the pointers. The first call,
    // with sprite squashing off, must leave x as it was, or the second would start from a moved
    // position and miss want_x.
    int32_t x = c.x, y = 50, h = c.w;
    EXPECT_EQ(rect_squash_x(&x, &y, c.w, &h), 0) << "sprite squashing off";
    E.hud_sprt_squash = 1;
    EXPECT_EQ(rect_squash_x(&x, &y, c.w, &h), c.want_w) << c.x;
    EXPECT_EQ(x, c.want_x);
    EXPECT_EQ(y, 50);
    E.hud_sprt_squash = 0;
  }
  E.num = E.den = 1;
  E.hud_sprt_squash = 1;
  int32_t x = 10, y = 0, h = 8;
  EXPECT_EQ(rect_squash_x(&x, &y, 8, &h), 0) << "a 1:1 ratio squashes nothing";
}

// The same sprites as whole commands through gp0. The texture range stays 0..8 or 0..16 while the
// width drops to 6 or 12, so the picture is squeezed rather than cropped.
TEST_F(WsGpu, SquashedSpritesReachTheRendererNarrowed) {
  E.mode = 1;
  E.num = 3;
  E.den = 4;
  E.hud_sprt_squash = 1;
  gp0({0x74808080, vtx(10, 20), 0});                      // textured 8 x 8 in the left third
  gp0({0x7C808080, vtx(300, 20), 0});                     // textured 16 x 16 in the right third
  gp0({0x64808080, vtx(150, 20), 0, (16u << 16) | 16u});  // variable 16 x 16, centre
  auto d = matching("tex_rect");
  // Must hold before the elements are indexed. The comparisons below cut the strings off behind
  // the texture range because the palette and the other state that follow are not under test.
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].substr(0, 42), "tex_rect_stretched 8 20 6 8 uv=0,0..8,8 cl");
  EXPECT_EQ(d[1].substr(0, 46), "tex_rect_stretched 305 20 12 16 uv=0,0..16,16 ");
  EXPECT_EQ(d[2].substr(0, 46), "tex_rect_stretched 152 20 12 16 uv=0,0..16,16 ");
}

TEST_F(WsGpu, HudTagAnchorsAndSquashesATriangle) {
  static SpriteTagSlot tags[SPRITE_TAG_SLOTS];
  ws_prim_links().hud_sprite_tags = [] { return static_cast<const SpriteTagSlot*>(tags); };
  E.mode = 1;
  E.num = 3;
  E.den = 4;
  const uint32_t source = 0x00012004;
  set_command({0x20000000, vtx(300, 0), vtx(320, 0), vtx(310, 10)}, source);
  // The tag is filed under the word before the packet, its list node's header, as a word-aligned
  // address without the segment bits. Here that is 0x12000, and (0x12000 >> 2) & 0xFFF picks slot
  // 0x800.
  const uint32_t key = (source - 4) & 0x1FFFFFFC;
  SpriteTagSlot& s = tags[(key >> 2) & 0xFFF];
  // Besides the address, the slot carries the frame and a hash over the packet's four words. The
  // hash must be taken after set_command has filled the buffer.
  s = SpriteTagSlot{key, E.frame, 1, 1, 4, gpu_word_hash(g_gpu.gp0_cmd_buf, 4)};
  // These coordinates differ from the buffered ones on purpose: the buffer identifies the tag,
  // while the arrays are what gets scaled. About 320 at 3/4, 280 becomes 320 - 30 = 290 and 200
  // becomes 320 - 90 = 230.
  int32_t xs[3] = {280, 320, 200}, ys[3] = {0, 0, 10};
  EXPECT_EQ(prim_squash_vertices(xs, ys, 3), 1);
  EXPECT_EQ(xs[0], 290) << "right-hand tag: anchor 320";
  EXPECT_EQ(xs[1], 320);
  EXPECT_EQ(xs[2], 230);
  E.frame += 3;
  EXPECT_EQ(prim_squash_vertices(xs, ys, 3), 0) << "a tag three frames old is gone";
  // The executor squashes the command's own vertices the same way on their
  // way to the renderer.
  E.frame -= 3;
  // The source address has to be given just before the command, since the tag is looked up by it.
  gpu_set_next_source_addr(source);
  recorded().clear();
  gp0({0x20000000, vtx(300, 0), vtx(320, 0), vtx(310, 10)});
  ASSERT_EQ(matching("flat_tri").size(), 1u);
  // 300 becomes 320 - 15 = 305. 310 lies 7.5 from the anchor after scaling, which rounds away from
  // zero to 8 and gives 312.
  EXPECT_EQ(matching("flat_tri")[0], "flat_tri 305 0 320 0 312 10 c=0");
  s = SpriteTagSlot{};
}

// An anchor slot is found by address and age, and by the packet's words when they were recorded.
// The steps change one condition at a time so that each failure has a single cause.
TEST_F(WsGpu, SquashAnchorSlotsMatchByAgeAndRecordedWords) {
  static SquashAnchorSlot slots[SQUASH_ANCHOR_SLOTS];
  ws_prim_links().squash_anchor_table = [] { return static_cast<const SquashAnchorSlot*>(slots); };
  E.mode = 1;
  E.num = 3;
  E.den = 4;
  const uint32_t source = 0x00034008;
  set_command({0x74808080, vtx(100, 20), 0}, source);
  // The same key as for HUD tags: the header word before the packet, here 0x34004, which lands in
  // slot 1.
  const uint32_t key = (source - 4) & 0x1FFFFFFC;
  SquashAnchorSlot& s = slots[(key >> 2) & 0xFFF];
  int32_t anchor = -1;
  s = SquashAnchorSlot{};
  // words_recorded is still 0 here, so the address and an age of two frames are enough for a
  // match.
  s.address = key;
  s.frame = E.frame - 2;
  s.anchor_x = 64;
  EXPECT_EQ(squash_anchor_lookup(&anchor), 1);
  EXPECT_EQ(anchor, 64);
  s.frame = E.frame - 3;
  EXPECT_EQ(squash_anchor_lookup(&anchor), 0) << "three frames old";
  // The frame is made current again before the words are recorded, so the failed lookup after the
  // hash is changed cannot come from age.
  s.frame = E.frame;
  s.anchor_x = 80;
  s.words_recorded = 1;
  s.word_count = 3;
  s.hash = gpu_word_hash(g_gpu.gp0_cmd_buf, 3);
  EXPECT_EQ(squash_anchor_lookup(&anchor), 1);
  EXPECT_EQ(anchor, 80);
  // Flipping one bit stands for a packet buffer that was reused for other words at the same
  // address within the allowed age.
  s.hash ^= 1;
  EXPECT_EQ(squash_anchor_lookup(&anchor), 0) << "recorded words that differ";
  s = SquashAnchorSlot{};
}

// A quarter of the 320-wide view is 80. A packet centred on 160 therefore lands on 80 in pass 0
// and on 240 in pass 1, the centres of the two halves; outside a pass nothing moves.
TEST_F(WsGpu, SplitPassesShiftByAQuarterOfTheView) {
  EXPECT_EQ(split_pass_x_offset(), 0);
  g_ws_gpu.split_pass = 0;
  EXPECT_EQ(split_pass_x_offset(), -80);
  g_ws_gpu.split_pass = 1;
  EXPECT_EQ(split_pass_x_offset(), 80);
}

TEST_F(WsGpu, ProportionalFactorIsOneAt16By9) {
  // This link is not part of scripted_links(), so the test switches the proportional rule on
  // itself.
  ws_prim_links().auto_ui_proportional = [] { return 1; };
  E.mode = 1;
  E.num = 3;
  E.den = 4;
  EXPECT_EQ(ui_proportional_factor(), 1.0);
  E.num = 4;
  E.den = 7;  // 21:9
  // The expected factor is the square root of the ratio times 4/3: at 3/4 exactly 1, at 4/7 the
  // root of 16/21, about 0.873. The tolerance covers the rounding of the root, whereas the 16:9
  // case has to be exact.
  EXPECT_NEAR(ui_proportional_factor(), std::sqrt(4 * 1.3333333333333333 / 7), 1e-12);
  // With a factor of 1 this is the plain squash: 100 * 4/7 = 57.14, rounded to 57.
  EXPECT_EQ(ui_squash_coord(100, 0, 1.0), 57);
}

// ---- native-wide (mode 2) ----

TEST_F(WsGpu, HudCornersShiftByThirds) {
  // The sprite's centre decides, and the borders at 108 and 216 belong to the middle third. x =
  // 100 centres on 108 and stays; 99 centres on 107 and moves left by the 53 extra columns; 209
  // centres on 217 and moves right.
  E.mode = 2;
  E.extra = 53;
  E.corners = 1;
  E.view_w = 324;  // a third is 108: a 16-wide sprite at 100 is centred on it
  struct Case {
    int32_t x, w, want;
  } cases[] = {{100, 16, 0}, {99, 16, -53}, {208, 16, 0}, {209, 16, 53}};
  for (const Case& c : cases) EXPECT_EQ(prim_nw_shift(c.x, c.w), c.want) << c.x;
  E.suspended = 1;
  EXPECT_EQ(prim_nw_shift(99, 16), 0) << "suspended";
  E.suspended = 0;
  E.corners = 0;
  EXPECT_EQ(prim_nw_shift(99, 16), 0) << "no corner rule";
}

// A quad that covers the 320 x 240 view grows by the 53 extra columns on each side: x goes to -53
// and the width to 320 + 106 = 426. The same command in mode 0 comes out unchanged.
TEST_F(WsGpu, FullViewQuadWidensOverTheExtraColumns) {
  E.mode = 2;
  E.extra = 53;
  gp0({0x28000000, vtx(0, 0), vtx(320, 0), vtx(0, 240), vtx(320, 240)});
  auto d = matching("flat_rect");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], "flat_rect -53 0 426 240 c=0");
  E.mode = 0;
  recorded().clear();
  gp0({0x28000000, vtx(0, 0), vtx(320, 0), vtx(0, 240), vtx(320, 240)});
  EXPECT_EQ(matching("flat_rect")[0], "flat_rect 0 0 320 240 c=0");
}

// A quad that counts as a backdrop is scaled about the view centre by 426/320 instead of having
// its edges moved to the border. For 20..300 the half-width of 140 becomes 186.4, which gives -26
// and 346; a quad from edge to edge gives -53 and 373.
TEST_F(WsGpu, BackdropQuadsStretchOverTheExtraColumns) {
  ws_prim_links().nw_backdrop = [] { return 1; };
  E.mode = 2;
  E.extra = 53;
  struct Case {
    int32_t x0, x1, y1;
    int32_t want0, want1;
  } cases[] = {
      {0, 320, 100, -53, 373},   // spans the view: widened by E a side
      {20, 300, 100, -26, 346},  // within 24 of both edges
      {30, 320, 100, 30, 320},   // starts too far in
      {0, 320, 60, 0, 320},      // lower than 64 rows
  };
  for (const Case& c : cases) {
    // Corners come in packet order: top left, top right, bottom left, bottom right. quad_nw_adjust
    // rewrites the arrays in place, so each case needs its own.
    int32_t xs[4] = {c.x0, c.x1, c.x0, c.x1}, ys[4] = {0, 0, c.y1, c.y1};
    quad_nw_adjust(xs, ys);
    EXPECT_EQ(xs[0], c.want0) << c.x0 << ".." << c.x1 << " x " << c.y1;
    EXPECT_EQ(xs[1], c.want1);
    EXPECT_EQ(xs[2], c.want0);
  }
  ws_prim_links().nw_backdrop = [] { return 0; };
  int32_t xs[4] = {0, 320, 0, 320}, ys[4] = {0, 0, 100, 100};
  quad_nw_adjust(xs, ys);
  EXPECT_EQ(xs[0], 0) << "without the backdrop setting";
}

// A primitive counts as outside when all its vertices lie beyond one edge of the drawing area.
// Native-wide moves the left and right edges out by the extra columns, but only if the area
// belongs to a page that is or was recently displayed.
TEST_F(WsGpu, NativeWideWidensTheDrawingAreaTest) {
  gp1_write(0x03000000);  // display on, 320 x 240 at (0, 0)
  gp0({0xE3000000, 0xE4000000 | (239u << 10) | 319u});
  const int32_t ys[3] = {10, 10, 20};
  // The rightmost vertex decides on the left side. In just_in it is at -53, the first visible
  // extra column; in just_out it is at -54, one too far.
  const int32_t just_in[3] = {-60, -53, -55}, just_out[3] = {-60, -54, -55};
  EXPECT_EQ(nw_draw_area_extra(), 0);
  EXPECT_EQ(prim_outside_draw_area(just_in, ys, 3), 1) << "mode 0";
  E.mode = 2;
  E.extra = 53;
  EXPECT_EQ(nw_draw_area_extra(), 53);
  EXPECT_EQ(prim_outside_draw_area(just_in, ys, 3), 0);
  EXPECT_EQ(prim_outside_draw_area(just_out, ys, 3), 1);
  const int32_t right[3] = {372, 380, 390};
  EXPECT_EQ(prim_outside_draw_area(right, ys, 3), 0) << "0 + 320 + 53 - 1";
  const int32_t beyond[3] = {373, 380, 390};
  EXPECT_EQ(prim_outside_draw_area(beyond, ys, 3), 1);
  // The list of recent displays is emptied so that the area at x = 640 can match nothing. The
  // entry forged below then is the sole reason for the second answer.
  g_gpu_aux.recent_display_count = 0;
  gp0({0xE3000000 | 640u, 0xE4000000 | (239u << 10) | 959u});
  EXPECT_EQ(nw_draw_area_extra(), 0) << "a drawing area away from the display";
  g_gpu_aux.recent_display_x[0] = 640;
  g_gpu_aux.recent_display_count = 1;
  EXPECT_EQ(nw_draw_area_extra(), 53) << "drawing into a recently shown page";
}

// A black strip at the centre, the line between two split views, must not be widened or shifted.
// It arrives here as a quad, a line and a rectangle, and each one has to be recognised.
TEST_F(WsGpu, SplitDividerIsDrawnOnTheNarrowPicture) {
  E.mode = 2;
  E.extra = 53;
  // Returning 1 reports a split layout as active; the four layout outputs are left unwritten.
  ws_prim_links().split_layout = [](int*, int*, int*, int*) { return 1; };
  gp0({0x28000000, vtx(159, 0), vtx(161, 0), vtx(159, 240), vtx(161, 240)});  // black, at the centre
  gp0({0x40000000, vtx(160, 0), vtx(160, 239)});
  gp0({0x60000000, vtx(159, 0), (240u << 16) | 2u});
  // Calls that mention "semi" carry blending state and are dropped, so the expected list holds
  // just the target switches and the draws in their order.
  std::vector<std::string> got;
  for (const auto& s : recorded())
    if (s.find("semi") == std::string::npos) got.push_back(s);
  // Each divider draws on the narrow picture, then the engine pushes its
  // layout again (it is off here, so that push clears the wide target too).
  const std::vector<std::string> want = {"unbind_wide", "flat_rect 159 0 2 240 c=0", "unbind_wide",
                                         "unbind_wide", "line 160 0 160 239 c=0",    "unbind_wide",
                                         "unbind_wide", "flat_rect 159 0 2 240 c=0", "unbind_wide"};
  EXPECT_EQ(got, want);
  // Each of these breaks one condition: the quad is in the right place but has colour 1, and the
  // line is black but at x = 100. Neither may take the divider path.
  recorded().clear();
  gp0({0x28000001, vtx(159, 0), vtx(161, 0), vtx(159, 240), vtx(161, 240)});  // not black
  gp0({0x40000000, vtx(100, 0), vtx(100, 239)});                              // off centre
  for (const auto& s : recorded()) EXPECT_NE(s, "unbind_wide");
}

TEST_F(WsGpu, ScaledTagQuadsScaleAboutTheViewCentre) {
  static ScaledTagSlot slots[SCALED_TAG_SLOTS];
  ws_prim_links().scaled_tag_table = [] { return static_cast<const ScaledTagSlot*>(slots); };
  E.mode = 2;
  E.extra = 53;
  const uint32_t source = 0x00070010;
  set_command({0x38000000, vtx(100, 60), 0, vtx(200, 60), 0, vtx(100, 180), 0, vtx(200, 180)}, source);
  // This table is indexed by the packet's own address, not by the header before it, and has 256
  // slots: (0x70010 >> 2) & 0xFF is 4.
  ScaledTagSlot& s = slots[(source >> 2) & 0xFF];
  // The hash covers all eight words: a colour or texture word and a vertex word for each of the
  // four corners.
  const uint64_t hash = gpu_word_hash(g_gpu.gp0_cmd_buf, 8);
  // Scaling is about (160, 120). At 2.0 the corner (100, 60) goes to 160 - 120 = 40 and 120 - 120
  // = 0. A tag holds for two frames and is gone at three. A scale of 0.5 still marks the quad as
  // handled but leaves its corners where they are.
  struct Case {
    uint32_t age;
    float scale;
    int handled;
    int32_t x0, y0;
  } cases[] = {{0, 2.0f, 1, 40, 0}, {2, 2.0f, 1, 40, 0}, {3, 2.0f, 0, 100, 60}, {0, 0.5f, 1, 100, 60}};
  for (const Case& c : cases) {
    s = ScaledTagSlot{source, E.frame - c.age, 1, 8, hash, c.scale};
    int32_t xs[4] = {100, 200, 100, 200}, ys[4] = {60, 60, 180, 180};
    EXPECT_EQ(quad_nw_exempt(xs, ys), c.handled) << c.age << " " << c.scale;
    EXPECT_EQ(xs[0], c.x0);
    EXPECT_EQ(ys[0], c.y0);
  }
  s = ScaledTagSlot{source, E.frame, 1, 8, hash ^ 1, 2.0f};
  // The slot is current and its scale is valid, so the altered hash alone must cause the refusal.
  // Since nothing was scaled, the arrays can be used again for the margin case.
  int32_t xs[4] = {100, 200, 100, 200}, ys[4] = {60, 60, 180, 180};
  EXPECT_EQ(quad_nw_exempt(xs, ys), 0) << "other words than tagged";
  ws_prim_links().margin_override = [] { return 0; };
  // The correct hash goes back in, so that the margin forced to 0 is the one thing left to refuse
  // the quad.
  s.hash = hash;
  EXPECT_EQ(quad_nw_exempt(xs, ys), 0) << "a margin forced to 0";
  s = ScaledTagSlot{};
}

TEST_F(WsGpu, ExtentOf1024IsDroppedUnlessPreciseVerticesRescueIt) {
  const uint32_t source = 0x00050004;
  // From -1 to 1023 is an extent of 1024, one more than the GPU draws. near_xs starts at 0 and
  // stays within the limit at 1023.
  set_command({0x20000000, vtx(-1, 0), vtx(1023, 0), vtx(0, 10)}, source);
  const int32_t xs[3] = {-1, 1023, 0}, ys[3] = {0, 0, 10};
  const int32_t near_xs[3] = {0, 1023, 0};
  EXPECT_EQ(prim_extent_reject(near_xs, ys, 0, 2), 0) << "1023 is kept";
  EXPECT_EQ(prim_extent_reject(xs, ys, 0, 2), 1) << "no rescue without the native-wide projection";

  // The rescue needs the native-wide mode, the hardware renderer and the native-wide projection
  // switched on; the check above ran without them.
  E.mode = 2;
  E.extra = 53;
  E.backend = 1;
  gpu_set_native_wide(1);
  auto vertices = [&](int32_t clamped_x) {
    // Three precise vertices for words 1, 2 and 3, all with depth 7. Only the x of the second
    // varies; it is the one whose packet value sits at the 11-bit maximum of 1023.
    E.vertices = {{source + 4, -1 << 16, 0, 7}, {source + 8, clamped_x, 0, 7}, {source + 12, 0, 10 << 16, 7}};
  };
  // A packet coordinate of 1023 may be a clamped one. The triangle is kept when the precise x is
  // at 1023.0 or beyond; 1/65536 below that, the packet value was no clamp and the triangle is
  // dropped.
  struct Case {
    int32_t precise_x;
    int reject;
  } cases[] = {{1023 << 16, 0}, {(1023 << 16) - 1, 1}, {1100 << 16, 0}};
  for (const Case& c : cases) {
    vertices(c.precise_x);
    EXPECT_EQ(prim_extent_reject(xs, ys, 0, 2), c.reject) << c.precise_x;
  }
  E.vertices.clear();
  EXPECT_EQ(prim_extent_reject(xs, ys, 0, 2), 1) << "no precise vertices";

  // The precise pass rescues only a full unit beyond the clamp.
  for (int32_t precise_x : {1023 << 16, 1024 << 16}) {
    // The two limits differ: 1023.0 is enough to keep the triangle in the extent test above, but
    // the precise pass replaces the vertex from 1024.0 on.
    vertices(precise_x);
    recorded().clear();
    // The counter runs on for the whole process, so the difference is compared and not the value.
    const uint64_t before = g_ws_projection_vertices;
    prim_precise_vertices(1, 2, 3, xs, ys);
    const bool rescued = precise_x == 1024 << 16;
    EXPECT_EQ(g_ws_projection_vertices - before, rescued ? 1u : 0u);
    auto p = matching("precise");
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.back().substr(0, 9), rescued ? "precise 1" : "precise 0");
  }
}

// The triangle record names each vertex's word, its index in the packet, its
// packet coordinates, what was sent and whether a precise value was found.
TEST_F(WsGpu, PreciseTriangleRecordKeepsEachVertex) {
  const uint32_t source = 0x00070004;
  set_command({0x20000000, vtx(-5, 7), vtx(300, 0), vtx(0, 200)}, source);
  ws_prim_links().geometry_correction = [] { return 1; };
  // Answers for the second vertex alone, word 2 at source + 8, with x = 300.25, y = 0.5 and a
  // depth. The other two must fall back to their packet coordinates.
  ws_prim_links().packet_vertex = [](uint32_t address, uint32_t, int32_t, int32_t, int32_t* x, int32_t* y,
                                     int32_t* z) {
    if (address != 0x00070004 + 8) return 0;
    *x = (300 << 16) + 0x4000;
    *y = 1 << 15;
    *z = 0x1234;
    return 1;
  };
  const int32_t xs[3] = {-5, 300, 0}, ys[3] = {7, 0, 200};
  prim_precise_vertices(1, 2, 3, xs, ys);
  const PgxpTriRecord* ring = nullptr;
  uint32_t capacity = 0;
  uint64_t total = 0;
  pgxp_tri_ring(&ring, &capacity, &total);
  ASSERT_NE(ring, nullptr);
  // total counts every record ever written, so the newest one is at total - 1, wrapped by the
  // capacity. That also holds when earlier tests have filled the ring.
  const PgxpTriRecord& r = ring[(total - 1) % capacity];
  EXPECT_EQ(r.seq, total - 1);
  EXPECT_EQ(r.frame, E.frame);
  EXPECT_EQ(r.address, source);
  EXPECT_EQ(r.op, 0x20);
  // A vertex without a precise value is recorded with its packet coordinate in 16.16 and depth 0:
  // -5 becomes -5 * 65536. The precise one keeps its fraction in x16 and y16, while sx and sy
  // still show the packet's 300 and 0.
  struct Want {
    uint8_t index, found;
    int16_t sx, sy;
    int32_t x16, y16;
    uint16_t z;
  } want[3] = {{1, 0, -5, 7, -5 * 65536, 7 * 65536, 0},
               {2, 1, 300, 0, (300 << 16) + 0x4000, 1 << 15, 0x1234},
               {3, 0, 0, 200, 0, 200 * 65536, 0}};
  for (int i = 0; i < 3; ++i) {
    const PgxpTriVertex& v = r.v[i];
    EXPECT_EQ(v.index, want[i].index) << i;
    EXPECT_EQ(v.word, g_gpu.gp0_cmd_buf[want[i].index]) << i;
    EXPECT_EQ(v.found, want[i].found) << i;
    EXPECT_EQ(v.sx, want[i].sx) << i;
    EXPECT_EQ(v.sy, want[i].sy) << i;
    EXPECT_EQ(v.x16, want[i].x16) << i;
    EXPECT_EQ(v.y16, want[i].y16) << i;
    EXPECT_EQ(v.z, want[i].z) << i;
  }
}

// Depths reach the renderer with a precise triangle only while the renderer
// draws with them and every vertex has one; a triangle after a depth-carrying
// one starts without.
TEST_F(WsGpu, VertexDepthsGoOutOnlyWhileTheRendererDrawsWithThem) {
  static int32_t depths[3];
  static int32_t wanted;
  struct Case {
    const char* name;
    int backend;
    int32_t wanted, z0, z1, z2;
    std::vector<std::string> depth_calls;
  };
  const Case cases[] = {
      {"wanted, three depths", 1, 1, 100, 200, 400, {"depth 1 100 200 400"}},
      {"not wanted", 1, 0, 100, 200, 400, {}},
      {"a vertex without depth", 1, 1, 100, 0, 400, {}},
      {"the software renderer", 0, 1, 100, 200, 400, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand to give every case a clean engine, GPU and recording. It also reinstalls the
    // scripted links, so the three links below must be set after it.
    SetUp();
    ws_prim_links().geometry_correction = [] { return 1; };
    ws_prim_links().vertex_depth_wanted = [] { return wanted; };
    // Returns the packet position unchanged as 16.16 and takes the depth from the word address:
    // source + 4 is vertex 0, source + 12 is vertex 2.
    ws_prim_links().packet_vertex = [](uint32_t address, uint32_t, int32_t x, int32_t y, int32_t* px, int32_t* py,
                                       int32_t* z) {
      *px = x << 16;
      *py = y << 16;
      *z = depths[(address - 0x00080004) / 4 - 1];
      return 1;
    };
    E.backend = c.backend;
    wanted = c.wanted;
    depths[0] = c.z0;
    depths[1] = c.z1;
    depths[2] = c.z2;
    set_command({0x20000000, vtx(0, 0), vtx(50, 0), vtx(0, 50)}, 0x00080004);
    const int32_t xs[3] = {0, 50, 0}, ys[3] = {0, 0, 50};
    prim_precise_vertices(1, 2, 3, xs, ys);
    EXPECT_EQ(matching("depth"), c.depth_calls);
    EXPECT_EQ(matching("precise 1").size(), 1u) << "the precise vertices go out either way";
    // The next triangle takes back what this one sent.
    depths[1] = 0;
    recorded().clear();
    prim_precise_vertices(1, 2, 3, xs, ys);
    // The withdrawal is sent just when the triangle before had sent depths. In the cases that sent
    // none, a further call would be a needless state change, so the list stays empty.
    EXPECT_EQ(matching("depth"), c.depth_calls.empty() ? std::vector<std::string>{}
                                                        : std::vector<std::string>{"depth 0 0 0 0"});
  }
}

TEST_F(WsGpu, PreciseFractionFollowsTheOffsetPosition) {
  const uint32_t source = 0x00050004;
  set_command({0x20000000, vtx(1023, 0), vtx(0, 0), vtx(0, 10)}, source);
  E.mode = 2;
  E.extra = 53;
  E.backend = 1;
  gpu_set_native_wide(1);
  // Word 1 gets the precise x 1030.5, beyond the packet's clamped 1023. The other two vertices
  // have no precise value.
  E.vertices = {{source + 4, (1030 << 16) + 0x8000, 0, 7}};
  const int32_t xs[3] = {1023 + 100, 100, 100}, ys[3] = {0 + 20, 20, 30};  // offset (100, 20) added
  prim_precise_vertices(1, 2, 3, xs, ys);
  auto p = matching("precise 1");
  ASSERT_EQ(p.size(), 1u);
  // Precise values are in packet coordinates, before the drawing offset, so the offset of 100 has
  // to be added: 1130.5 in 16.16. Using the precise value as it is would pull this vertex away
  // from the other two.
  const int32_t want_x0 = (1030 << 16) + 0x8000 + (100 << 16);
  EXPECT_EQ(p[0], "precise 1 " + std::to_string(want_x0) + " " + std::to_string(20 << 16) + " " +
                      std::to_string(100 << 16) + " " + std::to_string(20 << 16) + " " + std::to_string(100 << 16) +
                      " " + std::to_string(30 << 16));
}

TEST_F(WsGpu, PerspectiveWeightsNormaliseByTheNearestVertex) {
  const uint32_t source = 0x00060004;
  // In a textured triangle a texture word follows each vertex, so the vertices are words 1, 3 and
  // 5 and their addresses are source + 4, + 12 and + 20.
  set_command({0x24808080, vtx(0, 0), 0, vtx(10, 0), 0, vtx(0, 10), 0}, source);
  // The counters are global and keep running, so a copy is kept and every check below looks at a
  // difference from it.
  WsTexcorrCounters before = g_ws_texcorr;
  prim_perspective_w(1, 3, 5);
  EXPECT_EQ(g_ws_texcorr.attempts - before.attempts, 1u);
  EXPECT_EQ(g_ws_texcorr.no_correction - before.no_correction, 1u);
  EXPECT_TRUE(matching("perspective").empty());

  // Forcing the correction on lets the call get past the stage that was counted as no_correction
  // above.
  gpu_set_pgxp_forced(1);
  E.vertices = {{source + 4, 0, 0, 100}, {source + 12, 0, 0, 200}, {source + 20, 0, 0, 400}};
  prim_perspective_w(1, 3, 5);
  EXPECT_EQ(g_ws_texcorr.armed - before.armed, 1u);
  ASSERT_EQ(matching("perspective").size(), 1u);
  int enabled = 0;
  float w[3] = {};
  // The weights are parsed back as floats so that the test does not depend on how many digits the
  // recorder prints. Each weight is the smallest depth divided by the vertex's own: 100/100,
  // 100/200 and 100/400.
  ASSERT_EQ(std::sscanf(matching("perspective")[0].c_str(), "perspective %d %f %f %f", &enabled, &w[0], &w[1], &w[2]),
            4);
  EXPECT_EQ(enabled, 1);
  EXPECT_FLOAT_EQ(w[0], 1.0f);
  EXPECT_FLOAT_EQ(w[1], 0.5f);
  EXPECT_FLOAT_EQ(w[2], 0.25f);

  // One missing depth is enough to give up the whole triangle. The zero weights must still be
  // sent, or the renderer would go on using those of the triangle before.
  E.vertices.pop_back();
  prim_perspective_w(1, 3, 5);
  EXPECT_EQ(g_ws_texcorr.no_depth - before.no_depth, 1u);
  EXPECT_EQ(matching("perspective").back(), "perspective 0 0 0 0") << "the weights of the last triangle are cleared";
  // 0xFFFFFFFF is the mark for a command without a source address; there is then no word to look a
  // vertex up by.
  g_gpu.gp0_cmd_source_addr = 0xFFFFFFFF;
  prim_perspective_w(1, 3, 5);
  EXPECT_EQ(g_ws_texcorr.no_source - before.no_source, 1u);
}

// A HUD packet straddling the centre of a vertical split is recorded by the
// pre-walk as split; the executor then draws it once for each half, each pass
// moved by a quarter of the view about its centre anchor, and nothing else.
TEST_F(WsGpu, SplitFlaggedPacketIsDrawnOnceIntoEachHalf) {
  E.mode = 1;
  E.num = 3;
  E.den = 4;
  struct Memo {
    int viewport = 1;
  };
  static Memo memo;
  // A static is initialised once per process, so the state is set again here in case the test is
  // repeated.
  memo = Memo{};
  // These links belong to the pre-walk and are separate from ws_prim_links(). TearDown does not
  // restore them, so the test has to do it at its end.
  PacketMemoLinks links = gpu_packet_memo_links_default();
  links.auto_ui_squash = [] { return 1; };
  links.squash_ratio_equal = [] { return 0; };
  links.ws_is_suspended = [] { return 0; };
  links.gte_game_mode = [] { return 0; };
  links.local_viewport_active = [] { return memo.viewport; };
  links.local_viewport_native_wide = [] { return 0; };
  links.local_viewport_state_ok = [] { return 1; };
  links.local_viewport_state = [](uint32_t*, const uint32_t**, uint32_t*) { return 0; };
  gpu_packet_memo_links() = links;
  gp0({0xE3000000});
  gp0({0xE4000000 | (239u << 10) | 319u});  // the whole display is the drawing area
  // An empty node, then a 16 x 16 flat sprite across the centre (x 152..168).
  auto put = [](uint32_t a, uint32_t v) { std::memcpy(bus_ram_base() + (a & 0x1FFFFF), &v, 4); };
  // Opcode 0x78 is a flat 16 x 16 sprite. From x = 152 it reaches 168 and so lies evenly across
  // the centre at 160.
  const uint32_t sprite[2] = {0x7800FF00, vtx(152, 200)};
  // A node header has the number of words in its top byte and the address of the next node below.
  // This one has none and leads to 0x10100, whose header announces two words and ends the list
  // with 0xFFFFFF.
  put(0x10000, 0x00010100);
  put(0x10100, 0x02FFFFFF);
  put(0x10104, sprite[0]);
  put(0x10108, sprite[1]);
  gpu_dma_linked_list(0x10000);
  const PacketMemoView v = gpu_packet_memo_view();
  // Fatal, because the record is read right after it.
  ASSERT_EQ(v.n, 1u);
  ASSERT_EQ(v.records[0].split, 1);
  EXPECT_EQ(v.records[0].anchor, 160);

  // Both halves have drawn within the last 8 frames, which the duplicated execution requires.
  // Clearing the recording afterwards removes what the list walk itself drew.
  g_gpu_aux.left_age = g_gpu_aux.right_age = 3;
  recorded().clear();
  // The executor finds the record by the packet's address, the word after the header at 0x10100.
  gpu_set_next_source_addr(0x10104);
  gp0({sprite[0], sprite[1]});
  // scale(152, 160) = 154 and 12 wide at 3/4; the passes shift by -80 and +80.
  EXPECT_EQ(matching("flat_rect"),
            (std::vector<std::string>{"flat_rect 74 200 12 16 c=992", "flat_rect 234 200 12 16 c=992"}));
  EXPECT_EQ(g_ws_gpu.split_pass, -1) << "the passes end outside a duplicated execution";

  // A half that has not drawn for more than 8 frames: one plain draw.
  g_gpu_aux.right_age = 9;
  recorded().clear();
  gpu_set_next_source_addr(0x10104);
  gp0({sprite[0], sprite[1]});
  EXPECT_EQ(matching("flat_rect").size(), 1u);
  // In native-wide mode the split layout draws the halves itself.
  g_gpu_aux.right_age = 0;
  E.mode = 2;
  recorded().clear();
  gpu_set_next_source_addr(0x10104);
  gp0({sprite[0], sprite[1]});
  EXPECT_EQ(matching("flat_rect").size(), 1u);
  // The default links and the notice of changed settings undo the recording set-up, so that later
  // tests do not start with this packet in the memo.
  gpu_packet_memo_links() = gpu_packet_memo_links_default();
  gpu_packet_memo_settings_changed();
}

TEST_F(WsGpu, SplitDrawAreaNotesTheHalfBeingDrawn) {
  gp1_write(0x08000002);  // 512 wide
  gp1_write(0x03000000);  // display on
  struct Case {
    uint32_t left, right;
    int left_drawn, right_drawn;
  } cases[] = {{0, 255, 1, 0}, {0, 230, 0, 0}, {256, 511, 0, 1}, {240, 511, 0, 1}, {0, 511, 0, 0}};
  for (const Case& c : cases) {
    gp0({0xE3000000 | c.left});
    // Cleared between the two corner commands so that the notes seen below come from the second
    // one.
    g_gpu_aux.split_left_drawn = g_gpu_aux.split_right_drawn = 0;
    gp0({0xE4000000 | (239u << 10) | c.right});
    EXPECT_EQ(g_gpu_aux.split_left_drawn, c.left_drawn) << c.left << ".." << c.right;
    EXPECT_EQ(g_gpu_aux.split_right_drawn, c.right_drawn) << c.left << ".." << c.right;
  }
}

// ---- the executor's short way with the adjustments inert ----

// Random drawing commands of every polygon, single-line and rectangle kind,
// with vertices mostly near the view and sometimes far outside the 11-bit
// extent limits, and drawing areas and offsets changing between them. Each
// command comes with the source address it is given (none for some).
struct SourcedCommand {
  // 0xFFFFFFFF stands for a command without a source address.
  uint32_t source;
  std::vector<uint32_t> words;
};
std::vector<SourcedCommand> random_commands(uint32_t seed, int count) {
  // A fixed seed gives the same commands on every run, so a failure can be repeated from the seed
  // and call number it prints.
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // One coordinate in ten is taken from the full signed 11-bit range, which yields primitives past
  // the extent limits; the others stay near the view.
  auto coord = [&](int hi) { return pick(0, 9) == 0 ? pick(-1024, 1023) : pick(-40, hi); };
  std::vector<SourcedCommand> out;
  for (int i = 0; i < count; ++i) {
    SourcedCommand c;
    // One command in six has no address. The others start at 0x40000 and are 16 bytes apart, clear
    // of the recorded packet at 0x10104, so that none can match the memo.
    c.source = pick(0, 5) == 0 ? 0xFFFFFFFFu : 0x00040000u + 16u * static_cast<uint32_t>(i);
    if (pick(0, 11) == 0) {
      const uint32_t env[3] = {
          0xE3000000u | static_cast<uint32_t>(pick(0, 40)) | static_cast<uint32_t>(pick(0, 40)) << 10,
          0xE4000000u | static_cast<uint32_t>(pick(200, 1023)) | static_cast<uint32_t>(pick(100, 511)) << 10,
          0xE5000000u | (static_cast<uint32_t>(pick(-60, 60)) & 0x7FF) |
              (static_cast<uint32_t>(pick(-60, 60)) & 0x7FF) << 11};
      c.words = {env[pick(0, 2)]};
      out.push_back(c);
      continue;
    }
    uint32_t op;
    switch (pick(0, 2)) {
      case 0:
        op = static_cast<uint32_t>(pick(0x20, 0x3F));
        break;
      case 1:
        // Bit 3 of a line opcode makes it a polyline, which runs to a terminator and has no fixed
        // length. The ranges leave those opcodes out.
        op = static_cast<uint32_t>(pick(0, 1) ? pick(0x40, 0x47) : pick(0x50, 0x57));
        break;
      default:
        op = static_cast<uint32_t>(pick(0x60, 0x7F));
        break;
    }
    const int len = gp0_command_length(op);
    c.words.resize(static_cast<size_t>(len));
    // Everything is random at first, which covers colours, texture coordinates and palettes. The
    // opcode, vertex and size words are then overwritten, since noise there would rarely give
    // something drawable.
    for (uint32_t& w : c.words) w = static_cast<uint32_t>(rng());
    c.words[0] = op << 24 | (c.words[0] & 0xFFFFFF);
    std::vector<int> vertices;
    if (op < 0x40) {
      // Words from one vertex to the next: the vertex itself, a colour if shaded (bit 4) and a
      // texture word if textured (bit 2). For 0x34 the stride is 3 and the vertices are words 1, 4
      // and 7.
      const int stride = 1 + ((op >> 4) & 1) + ((op >> 2) & 1);
      for (int k = 0; k < ((op & 0x08) ? 4 : 3); ++k) vertices.push_back(1 + k * stride);
    } else if (op < 0x60) {
      // A shaded line has its second colour in word 2, which moves the second vertex to word 3.
      vertices = {1, (op & 0x10) ? 3 : 2};
    } else {
      vertices = {1};
      // Size code 0 means that the packet carries its own size, after the texture word if there is
      // one. vtx fits because height and width are laid out like y and x.
      if (((op >> 3) & 3) == 0) c.words[(op & 0x04) ? 3 : 2] = vtx(pick(0, 330), pick(0, 250));
    }
    // Quads are now and then laid out as axis-aligned boxes.
    const bool box = vertices.size() == 4 && pick(0, 2) == 0;
    // All four are drawn for every command, boxes or not. Far coordinates plus up to 80 can pass
    // 1023, and vtx then wraps them to negative values.
    const int x0 = coord(400), y0 = coord(300), x1 = x0 + pick(1, 80), y1 = y0 + pick(1, 80);
    for (size_t k = 0; k < vertices.size(); ++k)
      c.words[static_cast<size_t>(vertices[k])] =
          box ? vtx((k & 1) ? x1 : x0, (k & 2) ? y1 : y0) : vtx(coord(400), coord(300));
    out.push_back(c);
  }
  return out;
}

// Sends the commands word by word and returns a copy of the recorded calls, so the next run can
// clear the recording. The gate is checked before every command, so a run that changes paths
// midway fails instead of comparing the wrong thing.
std::vector<std::string> run_commands(const std::vector<SourcedCommand>& commands, bool expect_inert) {
  recorded().clear();
  for (const SourcedCommand& c : commands) {
    gpu_set_next_source_addr(c.source);
    EXPECT_EQ(prim_adjustments_inert(), expect_inert ? 1 : 0);
    for (uint32_t w : c.words) gp0_write(w);
  }
  return recorded();
}

// With widescreen off the executor skips its adjustments. A UI packet record
// that no command matches makes it run them all instead; they must then draw
// every command exactly as the short way did.
TEST_F(WsGpu, InertAdjustmentsDrawAsTheFullPath) {
  // The engine's own links, since this test is about the real state with widescreen off and not
  // about scripted answers.
  ws_prim_links() = ws_prim_links_default();
  // Both runs start from the same GPU state; a first triangle settles what
  // earlier tests left of the per-triangle precise-vertex reset.
  auto fresh = [] {
    reset_gpu();
    gp1_write(0x08000001);
    use_recording();
    gp0({0xE3000000, 0xE4000000 | (239u << 10) | 319u});
    gp0({0x20000000, vtx(0, 0), vtx(4, 0), vtx(0, 4)});
  };
  for (uint32_t seed : {1u, 2u, 3u}) {
    const std::vector<SourcedCommand> commands = random_commands(seed, 1500);
    fresh();
    // A record left in the memo would already force the full path, and the first run would not be
    // the short way.
    ASSERT_EQ(gpu_packet_memo_record_count(), 0u);
    const std::vector<std::string> short_way = run_commands(commands, true);

    // A memo record for a packet nothing below runs, made by a pre-walk with
    // the auto-UI squash on.
    PacketMemoLinks links = gpu_packet_memo_links_default();
    // These answers are needed just for the pre-walk to make its record. The widescreen links stay
    // untouched, so the adjustments run in full but have nothing to change.
    links.auto_ui_squash = [] { return 1; };
    links.squash_ratio_equal = [] { return 0; };
    links.ws_is_suspended = [] { return 0; };
    links.gte_game_mode = [] { return 0; };
    links.local_viewport_active = [] { return 0; };
    gpu_packet_memo_links() = links;
    fresh();
    auto put = [](uint32_t a, uint32_t v) { std::memcpy(bus_ram_base() + (a & 0x1FFFFF), &v, 4); };
    put(0x10000, 0x00010100);
    put(0x10100, 0x02FFFFFF);
    put(0x10104, 0x7800FF00);
    put(0x10108, vtx(152, 200));
    gpu_dma_linked_list(0x10000);
    ASSERT_EQ(gpu_packet_memo_record_count(), 1u);
    // The list walk has drawn the sprite and altered GPU state, so the state is reset again to
    // match the first run. The record outlives this reset, as the next check confirms.
    fresh();
    ASSERT_EQ(gpu_packet_memo_record_count(), 1u);
    const PacketMemoCounters before = gpu_packet_memo_view().counters;
    const std::vector<std::string> full_path = run_commands(commands, false);
    // If a command had matched the record, its transform would make the two runs differ for a
    // legitimate reason and the comparison would mean nothing.
    EXPECT_EQ(gpu_packet_memo_record_count(), 1u) << "no command matched the record";
    EXPECT_EQ(gpu_packet_memo_view().counters.transforms, before.transforms);
    gpu_packet_memo_links() = gpu_packet_memo_links_default();
    // The memo must be emptied here: fresh() keeps records, and the next seed expects a count of
    // 0.
    gpu_packet_memo_settings_changed();

    ASSERT_EQ(short_way.size(), full_path.size()) << "seed " << seed;
    size_t draws = 0;
    for (size_t i = 0; i < short_way.size(); ++i) {
      // Fatal at the first difference, because one missing or extra call would make every later
      // pair differ too.
      ASSERT_EQ(short_way[i], full_path[i]) << "seed " << seed << ", call " << i;
      draws += short_way[i].find("tri") != std::string::npos || short_way[i].find("rect") != std::string::npos ||
               short_way[i].find("line") != std::string::npos;
    }
    // Guards against a comparison that passes because nearly everything was rejected and little
    // was drawn.
    EXPECT_GT(draws, 500u) << "most commands draw something";
  }
}

// The executor's gate: inert only in mode 0 with a 1:1 ratio and an empty
// memo, through the engine's own links and through scripted ones alike.
TEST_F(WsGpu, AdjustmentsAreInertOnlyInMode0AtOneToOne) {
  ws_prim_links() = ws_prim_links_default();
  for (int mode : {0, 1, 2}) {
    // 16:9 in mode 0 still counts as inert, so the aspect alone does not switch the adjustments
    // on.
    ws_set_display_aspect(16, 9, 0, 0, mode);
    EXPECT_EQ(prim_adjustments_inert(), mode == 0 ? 1 : 0) << "engine mode " << mode;
  }
  // The display aspect is engine state that TearDown does not touch, so 4:3 in mode 0 is put back
  // before the scripted links take over.
  ws_set_display_aspect(4, 3, 0, 0, 0);
  ws_prim_links() = scripted_links();
  struct Case {
    // One condition is broken at a time: a 3:4 ratio in mode 0 is not inert, nor is mode 1 or 2 at
    // 1:1.
    int mode, num, den, inert;
  } cases[] = {{0, 1, 1, 1}, {0, 3, 4, 0}, {1, 1, 1, 0}, {2, 1, 1, 0}};
  for (const Case& c : cases) {
    E.mode = c.mode;
    E.num = c.num;
    E.den = c.den;
    EXPECT_EQ(prim_adjustments_inert(), c.inert) << c.mode << " " << c.num << ":" << c.den;
  }
}

// ---- bookkeeping of the command path ----

TEST_F(WsGpu, OffscreenPolygonsAreCountedPerFrame) {
  // The notes hold frames as signed numbers so that -1 can mean none, hence the cast.
  const int32_t f = static_cast<int32_t>(E.frame);
  gp0({0x20000000, vtx(-24, 0), vtx(10, 0), vtx(0, 10)});
  EXPECT_NE(g_ws_gpu.offscreen_frame, f) << "-24 is not off-screen";
  gp0({0x20000000, vtx(-25, 0), vtx(10, 0), vtx(0, 10)});
  EXPECT_EQ(g_ws_gpu.offscreen_frame, f);
  EXPECT_EQ(g_ws_gpu.offscreen_count, 1);
  // These two are counted as numbers two and three of the frame, past the right edge; three are
  // not yet a hit. The next polygon is the fourth, and with it the frame becomes a hit.
  gp0({0x20000000, vtx(0, 0), vtx(345, 0), vtx(0, 10)});  // 320 + 25
  gp0({0x20000000, vtx(0, 0), vtx(345, 0), vtx(0, 10)});
  EXPECT_NE(g_ws_gpu.offscreen_hit_frame, f);
  gp0({0x20000000, vtx(-100, 0), vtx(10, 0), vtx(0, 10)});
  EXPECT_EQ(g_ws_gpu.offscreen_hit_frame, f);
  EXPECT_NE(g_ws_gpu.offscreen_run_frame, f);
  // One frame with a hit is no run. Four more polygons in the following frame make it two in a
  // row, and the count of the frame before moves to offscreen_prev_count.
  E.frame++;
  for (int i = 0; i < 4; ++i) gp0({0x20000000, vtx(-100, 0), vtx(10, 0), vtx(0, 10)});
  EXPECT_EQ(g_ws_gpu.offscreen_prev_count, 4);
  EXPECT_EQ(g_ws_gpu.offscreen_run_frame, f + 1);
  gpu_reset(0);
  EXPECT_EQ(g_ws_gpu.offscreen_frame, -1);
  EXPECT_EQ(g_ws_gpu.offscreen_run_frame, static_cast<int32_t>(E.frame) - 1000);
}

TEST_F(WsGpu, CensusRowsAndTheirCsv) {
  // A frame number of its own, so that the CSV window 7777..7777 picks out just the rows of this
  // test from a ring shared by the whole process.
  E.frame = 7777;
  ws_prim_links().packet_class = [] { return 1; };
  gpu_set_next_source_addr(0x80012340);
  gp0({0x28000000, vtx(-5, 3), vtx(30, 3), vtx(-5, 40), vtx(30, 40)});
  ws_prim_links().packet_class = [] { return 0; };
  // The left edge of the drawing area shows up as base_x 64 in the second row; the first row was
  // recorded before it and has 0.
  gp0({0xE3000000 | 64u});
  gp0({0x68000000, vtx(7, 9)});
  ASSERT_NE(gpu_census_ring(), nullptr);
  const std::string path = ::testing::TempDir() + "psx_census.csv";
  EXPECT_EQ(gpu_census_write_csv(7777, 7777, path.c_str()), 2u);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // The dot is sent without a source address, so the expected text takes it from the newest ring
  // row. The mask works as a wrap because the number of rows is a power of two.
  const std::string src2 = [] {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", gpu_census_ring()[(gpu_census_count() - 1) & (CENSUS_ROWS - 1)].src_addr);
    return std::string(b);
  }();
  EXPECT_EQ(text.str(),
            "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n"
            "7777,0x80012340,0,0,-5,3,-5,30,0,0x28,1\n"
            "7777," +
                src2 + ",0,0,7,9,7,7,64,0x68,0\n");
  EXPECT_EQ(gpu_census_write_csv(9, 8, path.c_str()), 0u) << "first after last: header only";
  std::ifstream again(path);
  std::string line, rest;
  std::getline(again, line);
  EXPECT_FALSE(std::getline(again, rest));
  // A file that cannot be opened gives 0xFFFFFFFF, which keeps it apart from 0, the answer for a
  // window without rows.
  EXPECT_EQ(gpu_census_write_csv(0, 1, "/nonexistent-dir/x.csv"), 0xFFFFFFFFu);
  std::remove(path.c_str());

  const uint64_t rows = gpu_census_count();
  gpu_census_enable(0);
  gp0({0x68000000, vtx(7, 9)});
  EXPECT_EQ(gpu_census_count(), rows);
  // The switch is process-wide, so it has to be on again for later tests.
  gpu_census_enable(1);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer by a macro and Clang through __has_feature. The second test is
// nested because a compiler without __has_feature could not parse it in the same condition.
#define QR_WS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QR_WS_ASAN 1
#endif
#endif

// The census ring (2,097,152 rows) is allocated at the first drawing command;
// when that fails the census turns itself off without a word and the drawing
// goes on. The child lowers its address-space limit so that only the ring
// cannot be had, then lifts it again: the census must not try a second time.
TEST_F(WsGpu, CensusThatCannotBeAllocatedTurnsItselfOffAndDrawingGoesOn) {
#ifdef QR_WS_ASAN
  GTEST_SKIP() << "an address-space limit breaks AddressSanitizer's shadow memory";
#else
  // Once the ring exists, no further allocation is attempted that could fail.
  if (gpu_census_ring() != nullptr) GTEST_SKIP() << "an earlier test of this process allocated the ring";
  // Empties the stdio buffers before the fork, so the child does not inherit pending output that
  // could be printed twice.
  std::fflush(nullptr);
  // The lowered limit and the switched-off census stay in the child. It reports by exit code
  // through _exit, because a failed gtest assertion there would not reach the parent and the
  // parent's exit handlers must not run twice.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      // The first number in statm is the total size of the address space in pages, which is the
      // quantity RLIMIT_AS bounds.
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    if (pages <= 0) _exit(11);
    rlimit old{};
    getrlimit(RLIMIT_AS, &old);
    rlimit tight = old;
    // Leaves 16 MiB of headroom: enough for small allocations, but too little for 2,097,152 rows
    // once a row takes more than 8 bytes. Only the soft limit is lowered, so the process may raise
    // it again.
    tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (16u << 20);
    if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(12);
    gp0({0x68000000, vtx(7, 9)});
    // With the limit lifted the allocation could now succeed, so a ring that appears after the
    // next command would prove a second try.
    setrlimit(RLIMIT_AS, &old);
    if (gpu_census_ring() != nullptr || gpu_census_count() != 0) _exit(13);
    gp0({0x68000000, vtx(8, 9)});
    if (gpu_census_ring() != nullptr || gpu_census_count() != 0) _exit(14);  // no second try
    if (matching("flat_rect").size() != 2) _exit(15);
    // The path cannot be written, yet 0 is expected: without a ring the function returns before it
    // opens the file.
    if (gpu_census_write_csv(0, 0xFFFFFFFFu, "/nonexistent-dir/x.csv") != 0) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The code names the step that failed: 11 and 12 are the set-up, 13 to 16 the checks on the
  // census and the drawing.
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST_F(WsGpu, BackdropGridIsFullFromNinetyPercent) {
  E.mode = 2;
  E.extra = 53;
  // 54 columns from x -53; the canonical ones are 7..46 (40), by 30 bands of
  // 8 rows: 1200 cells.
  auto textured_rect = [](int x, int y, int w, int h) {
    gp0({0x64808080, vtx(x, y), 0, (static_cast<uint32_t>(h) << 16) | static_cast<uint32_t>(w)});
  };
  // 26 full bands cover 26 * 40 = 1040 canonical cells, and the strip from x = 0 adds 28 more:
  // 1068 of 1200 is 89%, one short of full. 27 bands give 1080 cells, exactly 90%.
  struct Case {
    int bands, extra_cols, pct, full;
  } cases[] = {{26, 28, 89, 0}, {27, 0, 90, 1}};
  for (const Case& c : cases) {
    // A new frame starts an empty grid, so the second case does not build on the cells of the
    // first.
    E.frame++;
    textured_rect(-53, 0, 432, 8 * c.bands);  // all 54 columns
    if (c.extra_cols) textured_rect(0, 8 * c.bands, 8 * c.extra_cols, 8);
    gp0({0x20000000, vtx(0, 0), vtx(10, 0), vtx(0, 10)});  // the first other primitive judges the grid
    EXPECT_EQ(g_ws_gpu.eval.eval_frame, E.frame);
    EXPECT_EQ(g_ws_gpu.eval.rects, c.extra_cols ? 2 : 1);
    EXPECT_EQ(g_ws_gpu.eval.canon_pct, c.pct);
    EXPECT_EQ(g_ws_gpu.eval.full, c.full);
    EXPECT_EQ(g_ws_gpu.eval.reveal, 53);
  }
  // These two look at the last case, whose 27 bands also cover the extra columns on the left.
  EXPECT_EQ(g_ws_gpu.eval.left_pct, 100);
  EXPECT_EQ(g_ws_gpu.eval.is_short, 0);

  // The rollback checkpoint carries the notes; frames going back (a state
  // restored) clear the evaluation record.
  ASSERT_EQ(gpu_checkpoint_save(), 1);
  // A copy, because the evaluation that follows overwrites the live record before the checkpoint
  // is restored.
  const BackdropEval saved = g_ws_gpu.eval;
  E.frame++;
  textured_rect(0, 0, 16, 16);
  gp0({0x20000000, vtx(0, 0), vtx(10, 0), vtx(0, 10)});
  EXPECT_EQ(g_ws_gpu.eval.evaluations, saved.evaluations + 1);
  gpu_checkpoint_restore();
  EXPECT_EQ(g_ws_gpu.eval.evaluations, saved.evaluations);
  EXPECT_EQ(g_ws_gpu.eval.eval_frame, saved.eval_frame);
  // The frame number now lies before the one last noted, which is taken as a restored state, so
  // even the running count of evaluations returns to 0.
  E.frame -= 5;
  textured_rect(0, 0, 16, 16);
  EXPECT_EQ(g_ws_gpu.eval.evaluations, 0u);
  EXPECT_EQ(g_ws_gpu.eval.full, 0);
}

TEST(WsAngles, WidenAngleAndAspectCone) {
  // A full turn is 4096, and the tangent grows by (160 + margin) / 160. 512 is 45 degrees; a
  // margin of 160 doubles the tangent to 2, which is 63.4 degrees or 722. Results stop at 1023,
  // just short of a right angle, and a margin of 0 or less returns the angle unchanged.
  struct Case {
    int angle, margin, want;
  } cases[] = {{512, 0, 512}, {0, 80, 0}, {2000, 80, 1023}, {512, 160, 722}, {-5, 80, 1023}, {300, -1, 300}};
  for (const Case& c : cases) EXPECT_EQ(ws_widen_angle(c.angle, c.margin), c.want) << c.angle << "," << c.margin;

  // Camera looking along +y; s = 724 is a half-angle of about 45 degrees.
  EXPECT_EQ(ws_aspect_cone_visible(100, 0, 0, 0, 4096, 0, 724, 0), 0) << "on the camera plane";
  EXPECT_EQ(ws_aspect_cone_visible(0, 1000, 0, 0, 4096, 0, 724, 0), 1) << "straight ahead";
  // The point lies at a tangent of 1200/1000 = 1.2, outside the limit of about 1 for 45 degrees. A
  // margin of 53 raises the limit to 213/160 = 1.33, which lets it in below.
  EXPECT_EQ(ws_aspect_cone_visible(1200, 1000, 0, 0, 4096, 0, 724, 0), 0) << "outside 4:3";
  EXPECT_EQ(ws_aspect_cone_visible(1200, 1000, 0, 0, 4096, 0, 724, 53), 1) << "inside the widened cone";
  EXPECT_EQ(ws_aspect_cone_visible(0, 1000, 0, 0, 0, 4096, 724, 0), 0) << "forward vector shorter than 1";
  // s is a sine scaled to 1024, as 724 for 45 degrees shows. 1024 itself would be a half-angle of
  // 90 degrees, whose tangent is not finite, so it is refused.
  EXPECT_EQ(ws_aspect_cone_visible(0, 1000, 0, 0, 4096, 0, 1024, 0), 0) << "s out of range";
}

}  // namespace
