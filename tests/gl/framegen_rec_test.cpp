// Frame generation's recorder, present step and idle scheduling, driven record
// by record on a fake clock, ring and renderer.
#include "gl/framegen_rec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gl/framegen_internal.h"
#include "gl/gl_proxy.h"
#include "gl/present.h"
#include "gl/render_ring.h"

namespace {

// The fake neighbours.
struct Fake {
  // The link's hooks are plain functions without a context argument, so the state they share with
  // the tests is static. It outlives a test, which is why SetUp puts each of these members back to
  // its start value.
  static inline uint64_t now = 0;
  static inline int64_t in_flight = 0;
  // Running totals, as the code under test sees them: a test reports a new wait by adding to them,
  // not by setting the length of one wait.
  static inline uint64_t waits = 0, wait_ns = 0;
  static inline std::vector<std::string> presents;
  // The time of each generated frame as a fraction of the game frame: 0.5 lies halfway between the
  // older and the newer real frame.
  static inline std::vector<double> generated;
  static inline std::vector<uint64_t> held_at;
  static inline std::vector<std::pair<int, int>> busy;  // plan slots seen while rendering
  static uint64_t clock() { return now; }
  static int64_t frames() { return in_flight; }
  static void producer(uint64_t* c, uint64_t* ns) {
    *c = waits;
    *ns = wait_ns;
  }
  static int scale() { return 2; }
  // Logs the real frame as text, opcode first, then the display position. A frame drawn but kept
  // back for later reads "31 0,0 held"; its showing is logged apart, by held().
  static void present_real(int16_t op, const uint8_t* p, int hold) {
    PresentRecord r;
    std::memcpy(&r, p, sizeof r);
    presents.push_back(std::to_string(op) + " " + std::to_string(r.args[0]) + "," + std::to_string(r.args[1]) +
                       (hold ? " held" : ""));
  }
  static void held() { held_at.push_back(now); }
  // Notes which two slots the plan names at the moment of drawing, so that a test can check
  // afterwards that they stayed the same for the whole plan.
  static int render(double t) {
    generated.push_back(t);
    busy.emplace_back(framegen_plan().older_slot, framegen_plan().newer_slot);
    return 1;
  }
  static int ready(int) { return 1; }
};

constexpr uint64_t kMs = 1000000;

// Runs the recorder with no GL context: SetUp links the fakes in, record() feeds drawing commands,
// present() feeds display flips, and time passes only when a test or run_plan() moves Fake::now.
class FramegenRecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before unsetenv, which may invalidate the pointer that getenv returned.
    if (const char* v = std::getenv("PSX_FRAME_GEN_FORCE")) saved_force_ = v;
    // Kept apart from the value, so that TearDown can tell a variable that was unset from one that
    // was set to nothing.
    had_force_ = std::getenv("PSX_FRAME_GEN_FORCE") != nullptr;
    unsetenv("PSX_FRAME_GEN_FORCE");
    // The clock is in nanoseconds and starts at one second, so a time of 0 is distinct from the
    // present moment.
    Fake::now = 1000 * kMs;
    Fake::in_flight = 0;
    Fake::waits = Fake::wait_ns = 0;
    Fake::presents.clear();
    Fake::generated.clear();
    Fake::held_at.clear();
    Fake::busy.clear();
    FramegenLink l{};
    l.now_ns = Fake::clock;
    l.frames_in_flight = Fake::frames;
    l.producer_waits = Fake::producer;
    l.internal_scale = Fake::scale;
    l.present_real = Fake::present_real;
    l.present_held = Fake::held;
    l.render_generated = Fake::render;
    l.targets_ready = Fake::ready;
    // Linked before the resets and the switch-on below, so that whatever they ask of their
    // neighbours already goes to the fakes.
    framegen_set_link(&l);
    framegen_rec_reset();
    framegen_counters_reset();
    frame_generation_method(0);
    frame_generation(1);
    framegen_set_rates(60.0, 59.94);
  }
  void TearDown() override {
    frame_generation(0);
    framegen_set_rates(0.0, 0.0);
    // A guest rate of 0 passed to framegen_set_rates leaves the stored rate alone, so it has to be
    // cleared here directly or it would leak into the next test.
    g_fg.guest_hz.store(0.0);
    framegen_rec_reset();
    framegen_counters_reset();
    // Unlinked last: the switch-off and the resets above still run against the fakes.
    framegen_set_link(nullptr);
    if (had_force_)
      setenv("PSX_FRAME_GEN_FORCE", saved_force_.c_str(), 1);
    else
      unsetenv("PSX_FRAME_GEN_FORCE");
  }
  // Forces plans without a camera estimate or a budget check. Frame generation is switched on
  // again after the variable is set, and that also forgets the stored frames, so a test has to
  // warm up after this call, not before.
  void force() {
    setenv("PSX_FRAME_GEN_FORCE", "1", 1);
    frame_generation(1);
  }
  // Passes one command as the ring would hold it: a header with the payload size in bytes (4 per
  // word) and the words themselves.
  void record(int16_t opcode, std::vector<int32_t> words) {
    RingRecordHeader h{0, opcode, 0, static_cast<uint32_t>(words.size() * 4), 0};
    framegen_record_command(&h, reinterpret_cast<const uint8_t*>(words.data()));
  }
  // Two commands in absolute VRAM coordinates: a 320 x 240 draw area with its corner at (x, y),
  // and a small triangle in that corner. When the triangle starts a new frame the slot restarts at
  // it, so the draw area before it is not in the slot's log.
  void triangle_at(int x, int y) {
    record(OP_SET_DRAW_AREA, {x, y, x + 319, y + 239});
    record(OP_FLAT_TRIANGLE, {x, y, x + 10, y, x, y + 10, 0x7FFF});
  }
  // Returns what the step returns: 1 when it dealt with the present itself, by showing the frame,
  // holding it or dropping a duplicate, and 0 when no plan was made.
  int present(int x, int y, int w = 320, int h = 240, bool stale = false) {
    PresentRecord r{};
    r.args[0] = x;
    r.args[1] = y;
    r.args[2] = w;
    r.args[3] = h;
    r.arg_count = 6;
    return framegen_present_step(OP_PRESENT_AREA, reinterpret_cast<const uint8_t*>(&r), stale);
  }
  // A 30 fps game: each buffer shown for two refreshes.
  void show(int x, int y, int w = 320, int h = 240) {
    present(x, y, w, h);
    present(x, y, w, h);
  }
  // Two buffers at y 0 and 240 drawn and shown alternately; ends with buffer
  // A (y 0) drawn and about to be shown.
  void warm_up() {
    show(0, 240);
    show(0, 0);
    triangle_at(0, 0);
    show(0, 240);
    show(0, 0);
    triangle_at(0, 0);
    show(0, 240);
  }
  // Runs the idle callback at its deadlines until the plan ends.
  void run_plan() {
    for (int guard = 0; guard < 100 && framegen_plan().pending; ++guard) {
      const uint64_t next = framegen_idle(nullptr, Fake::now);
      if (next > Fake::now) Fake::now = next;
    }
  }
  std::string saved_force_;
  bool had_force_ = false;
};

TEST(FramegenHash, WordsHashLowestByteFirst) {
  const uint32_t zero = 0;
  EXPECT_EQ(fnv1a32_words(kFnvBasis, &zero, 1), 0x4b95f515u) << "FNV-1a of four zero bytes";
  const uint32_t one = 0x01u, high = 0x01000000u;
  EXPECT_NE(fnv1a32_words(kFnvBasis, &one, 1), fnv1a32_words(kFnvBasis, &high, 1));
  // Hashing in two steps must give the same as in one. The recorder's keys depend on this: they
  // continue a hash over the attributes with the area words.
  const uint32_t two[2] = {7, 9};
  EXPECT_EQ(fnv1a32_words(fnv1a32_words(kFnvBasis, two, 1), two + 1, 1), fnv1a32_words(kFnvBasis, two, 2));
}

TEST_F(FramegenRecTest, DrawingFollowsTheDisplayedBuffers) {
  // Displays are numbered in the order they are first shown, so y 240 becomes display 0 and y 0
  // display 1.
  present(0, 240);
  present(0, 0);
  ASSERT_EQ(framegen_display_count(), 2);
  EXPECT_EQ(framegen_draw_buffer(), -1);

  triangle_at(0, 0);
  EXPECT_EQ(framegen_draw_buffer(), 1);
  const int32_t slot = framegen_current_slot();
  // The slot restarted at the first draw into a known buffer.
  EXPECT_EQ(framegen_slot(slot).count, 1);

  record(OP_FILL, {600, 500, 16, 16, 0});  // in no displayed buffer: logged only
  EXPECT_EQ(framegen_draw_buffer(), 1);
  EXPECT_EQ(framegen_current_slot(), slot);
  EXPECT_EQ(framegen_slot(slot).count, 2);

  record(OP_FILL, {0, 240, 16, 16, 0});  // the other buffer: the frame is stored
  EXPECT_EQ(framegen_draw_buffer(), 0);
  EXPECT_NE(framegen_current_slot(), slot);
  EXPECT_EQ(framegen_newest_slot(), slot);
  const FrameGenSlot& s = framegen_slot(slot);
  EXPECT_EQ(s.valid.load(), 1);
  EXPECT_EQ(s.y.load(), 0);
  // The value Fake::scale returned, stored with the frame.
  EXPECT_EQ(s.scale, 2);
  ASSERT_EQ(s.prims.count, 1);
  // The map leads from a command to its primitive: command 0 is the triangle, primitive 0, and
  // command 1 the fill outside the displays, which is no primitive.
  EXPECT_EQ(s.map[0], 0);
  EXPECT_EQ(s.map[1], -1);
}

TEST_F(FramegenRecTest, AFifthDisplayPositionDropsTheOldestAndForgetsTheDrawBuffer) {
  // Positions x 0, 256, 512 and 768 fill the list of four. The fifth pushes out x 0 and the others
  // move down by one, so the display at x 256 goes from index 1 to index 0.
  for (int i = 0; i < 4; ++i) present(i * 256, 0, 256, 240);
  triangle_at(256, 0);
  EXPECT_EQ(framegen_draw_buffer(), 1);
  present(0, 256, 256, 240);
  EXPECT_EQ(framegen_display_count(), 4);
  EXPECT_EQ(framegen_display(0).x, 256);
  EXPECT_EQ(framegen_display(3).y, 256);
  // The display being drawn is still in the list, but its old index now names another one. The
  // index is dropped, not renumbered.
  EXPECT_EQ(framegen_draw_buffer(), -1);
}

TEST_F(FramegenRecTest, ADisplayAddedUnderAnUnchangedDrawAreaIsFoundByTheNextTriangle) {
  present(0, 0);
  triangle_at(0, 240);  // no display holds (0, 240) yet
  EXPECT_EQ(framegen_draw_buffer(), -1);
  present(0, 240);
  // No draw area command comes in between, so the search for the buffer has to be repeated for the
  // triangle and cannot wait until the area changes.
  record(OP_FLAT_TRIANGLE, {0, 240, 10, 240, 0, 250, 0x7FFF});  // the same draw area
  EXPECT_EQ(framegen_draw_buffer(), 1);
}

TEST_F(FramegenRecTest, VertexRecordsAreMatchedWithinOneAndAHalfPixels) {
  present(0, 0);
  present(0, 240);
  auto vertex_record = [&](std::vector<int32_t> screen, uint32_t id) {
    FrameGenPrimRecord v{};
    v.vertex_id[0] = id;
    for (int i = 0; i < 6; ++i) v.screen[i] = screen[i];
    v.view_pos[2] = 300;
    v.proj_dist[0] = 256;
    // The record fills 21 words: 3 vertex ids, 6 screen coordinates, 9 view-space coordinates and
    // 3 projection distances.
    std::vector<int32_t> words(21);
    std::memcpy(words.data(), &v, sizeof v);
    record(OP_FRAMEGEN_PRIM, words);
  };
  triangle_at(0, 0);  // (0,0) (10,0) (0,10)
  // Up to one pixel off on each axis, which still counts as the same triangle.
  vertex_record({1, 0, 11, -1, 0, 10}, 0xAB);
  record(OP_FLAT_TRIANGLE, {0, 0, 10, 0, 0, 10, 0x7FFF});
  vertex_record({2, 0, 10, 0, 0, 10}, 0xCD);  // 2 pixels off
  record(OP_FLAT_TRIANGLE, {0, 0, 10, 0, 0, 10, 0x7FFF});
  vertex_record({0, 0, 10, 0, 0, 10}, 0xEF);
  // Precise positions are 16.16 fixed point: 3 << 15 is 98304, and 98304 / 65536 = 1.5.
  record(OP_SET_PRECISE_VERTICES, {1, 3 << 15, 0, 10 << 16, 0, 0, 10 << 16});  // x0 = 1.5
  record(OP_FLAT_TRIANGLE, {0, 0, 10, 0, 0, 10, 0x7FFF});
  record(OP_SET_DRAW_AREA, {640, 0, 959, 239});  // off-screen: logged, no primitive
  record(OP_FLAT_TRIANGLE, {640, 0, 650, 0, 640, 10, 0x7FFF});
  // Five triangles were drawn but only three had a vertex record before them; the count includes
  // the record that did not match.
  EXPECT_EQ(framegen_counters().src_triangles.load(), 3u);
  // Read before the present, which stores the frame and moves recording on to another slot.
  const int32_t slot = framegen_current_slot();
  present(0, 0);  // shows buffer A: stored
  const FrameGenSlot& s = framegen_slot(slot);
  ASSERT_EQ(s.prims.count, 4);
  EXPECT_EQ(s.prims.items[1].vertex_id[0], 0xABu);
  EXPECT_EQ(s.prims.items[1].view_pos[2], 300.0f);
  EXPECT_EQ(s.prims.items[1].proj_dist[0], 256.0f);
  // Id 0 means that the vertex is unidentified, so the ids in the records start at 1.
  EXPECT_EQ(s.prims.items[2].vertex_id[0], 0u);
  EXPECT_EQ(s.prims.items[3].vertex_id[0], 0xEFu);
  EXPECT_EQ(s.prims.items[3].sx[0], 1.5f) << "the precise position";
  EXPECT_EQ(s.prims.items[1].prim_key, s.prims.items[2].prim_key) << "same opcode, colour and area";
  EXPECT_EQ(s.map[s.count - 1], -1) << "the off-screen triangle";
  EXPECT_EQ(s.prims.items[1].area[2], 319.0f);
}

// A triangle drawn off the display in the middle of a frame: the ones after
// it move up in the stored list, and the command map follows them.
TEST_F(FramegenRecTest, AnOffDisplayTriangleInTheMiddleIsDroppedAndTheRestMoveUp) {
  present(0, 0);
  present(0, 240);
  triangle_at(0, 0);  // command 0: the slot restarts at the triangle
  record(OP_SET_DRAW_AREA, {640, 0, 959, 239});
  record(OP_FLAT_TRIANGLE, {640, 0, 650, 0, 640, 10, 1});  // command 2, off the display
  record(OP_SET_DRAW_AREA, {0, 0, 319, 239});
  record(OP_FLAT_TRIANGLE, {5, 5, 15, 5, 5, 15, 2});  // command 4
  const int32_t slot = framegen_current_slot();
  present(0, 0);
  const FrameGenSlot& s = framegen_slot(slot);
  ASSERT_EQ(s.count, 5);
  ASSERT_EQ(s.prims.count, 2);
  EXPECT_EQ(s.prims.items[1].command, 4);
  EXPECT_EQ(s.prims.items[1].sx[0], 5.0f);
  const uint32_t words[6] = {OP_FLAT_TRIANGLE, 2, 0, 0, 319, 239};
  EXPECT_EQ(s.prims.items[1].prim_key, fnv1a32_words(kFnvBasis, words, 6));
  // Commands 1 to 3 are the two draw areas and the dropped triangle. Command 4 maps to primitive
  // 1, its place after the move, not to 2, its place in drawing order.
  const int32_t map[5] = {0, -1, -1, -1, 1};
  for (int c = 0; c < 5; ++c) EXPECT_EQ(s.map[c], map[c]) << c;
}

// A store called while no display is being drawn (the fifth display position
// dropped the one the frame went into) measures from the VRAM origin instead
// of the display origin the frame was recorded from: the positions, the
// precise ones included, and the keys are those of a frame recorded against
// that origin from the start.
TEST_F(FramegenRecTest, AStoreFromAnotherOriginTakesThePositionsAgainFromTheLog) {
  for (int i = 0; i < 4; ++i) present(i * 256, 0, 256, 240);
  // Makes the display at x 256 the origin of this frame. Its own area starts at x 256 and does not
  // reach the VRAM origin, so the store below drops it.
  triangle_at(256, 0);
  ASSERT_EQ(framegen_draw_buffer(), 1);
  // An area reaching past the VRAM origin, so that it meets the empty
  // rectangle of "no display".
  record(OP_SET_DRAW_AREA, {-16, -16, 600, 300});
  // The first x is 300.5. Against the display at x 256 it is 44.5, so the 300.5 expected below
  // shows that the store measured again from the VRAM origin.
  record(OP_SET_PRECISE_VERTICES, {1, (300 << 16) + 0x8000, 5 << 16, 310 << 16, 5 << 16, 300 << 16, 15 << 16});
  record(OP_FLAT_TRIANGLE, {300, 5, 310, 5, 300, 15, 7});
  present(0, 256, 256, 240);
  ASSERT_EQ(framegen_draw_buffer(), -1);
  const int32_t slot = framegen_current_slot();
  framegen_store_frame();
  const FrameGenSlot& s = framegen_slot(slot);
  ASSERT_EQ(s.prims.count, 1) << "only the area that meets the VRAM origin";
  const FrameGenPrim& p = s.prims.items[0];
  EXPECT_EQ(p.command, s.count - 1);
  EXPECT_EQ(p.sx[0], 300.5f);
  EXPECT_EQ(p.sx[1], 310.0f);
  EXPECT_EQ(p.sy[2], 15.0f);
  EXPECT_EQ(p.area[0], -16.0f);
  EXPECT_EQ(p.area[3], 300.0f);
  // Negative edges go into the hash as their two's complement words: -16 becomes 0xFFFFFFF0.
  const uint32_t area[4] = {static_cast<uint32_t>(-16), static_cast<uint32_t>(-16), 600, 300};
  const uint32_t words[6] = {OP_FLAT_TRIANGLE, 7, area[0], area[1], area[2], area[3]};
  EXPECT_EQ(p.area_key, fnv1a32_words(kFnvBasis, area, 4));
  EXPECT_EQ(p.prim_key, fnv1a32_words(kFnvBasis, words, 6));
  EXPECT_EQ(s.map[0], -1);
}

// The stored keys against FNV-1a written out over little-endian bytes, for a
// frame shown from a display origin that is not 0, so that the area words are
// the relative ones.
TEST_F(FramegenRecTest, StoredKeysAreByteWiseFnvOverTheAttributesAndTheRelativeArea) {
  // A separate implementation, written out here so that the expected keys do not come from the
  // function under test: start value, then for each byte, lowest first, an xor and a
  // multiplication by the FNV prime.
  auto fnv_bytes = [](const std::vector<uint32_t>& words) {
    uint32_t h = 0x811c9dc5u;
    for (uint32_t w : words)
      for (int b = 0; b < 4; ++b) h = (h ^ static_cast<uint8_t>(w >> (8 * b))) * 16777619u;
    return h;
  };
  present(0, 240);
  present(0, 0);
  // Relative to the display at y 240 this is 16, 10, 300, 230: 250 - 240 = 10 and 470 - 240 = 230.
  record(OP_SET_DRAW_AREA, {16, 250, 300, 470});
  record(OP_FLAT_TRIANGLE, {20, 260, 30, 260, 20, 270, 0x00ABCDEF});
  record(OP_SHADED_TRIANGLE, {20, 260, 1, 30, 260, 2, 20, 270, 3});
  record(OP_TEXTURED_TRIANGLE, {20, 260, 5, 6, 30, 260, 7, 8, 20, 270, 9, 250, 0x30, 0x1F0, 0x12345678});
  const int32_t slot = framegen_current_slot();
  present(0, 240);
  const FrameGenSlot& s = framegen_slot(slot);
  ASSERT_EQ(s.prims.count, 3);
  const std::vector<uint32_t> area = {16, 10, 300, 230};
  // What goes into each key before the area. The vertex positions are in none of them, so a
  // triangle that moves keeps its key. The shaded triangle's vertex colours are left out as well.
  // The textured one packs each u and v into one word and puts the 0x30 and 0x1F0 pair last,
  // although the command carries it before the colour word.
  const std::vector<std::vector<uint32_t>> attributes = {
      {OP_FLAT_TRIANGLE, 0x00ABCDEF},
      {OP_SHADED_TRIANGLE},
      {OP_TEXTURED_TRIANGLE, 5 | 6 << 16, 7 | 8 << 16, 9 | 250 << 16, 0x12345678, 0x30 | 0x1F0 << 16}};
  for (int i = 0; i < 3; ++i) {
    std::vector<uint32_t> words = attributes[i];
    words.insert(words.end(), area.begin(), area.end());
    EXPECT_EQ(s.prims.items[i].area_key, fnv_bytes(area)) << i;
    EXPECT_EQ(s.prims.items[i].prim_key, fnv_bytes(words)) << i;
  }
}

// Many triangles under a few areas, their colours chosen so that state
// hashes share their lowest byte: the area part of each key is taken once
// per lowest byte and area and reused, and every key must still be the
// byte-wise hash of its own words.
TEST_F(FramegenRecTest, KeysOfManyTrianglesUnderChangingAreasAreEachTheirOwnHash) {
  present(0, 0);
  present(0, 240);
  // The third area equals the first, so a hash kept from an earlier area is tested both after a
  // change and after the return.
  const int32_t areas[3][4] = {{0, 0, 319, 239}, {8, 4, 300, 200}, {0, 0, 319, 239}};
  struct Expect {
    uint32_t colour;
    int area;
  };
  std::vector<Expect> drawn;
  uint32_t seed = 7;
  for (int a = 0; a < 3; ++a) {
    record(OP_SET_DRAW_AREA, {areas[a][0], areas[a][1], areas[a][2], areas[a][3]});
    // More triangles than the 256 values a lowest byte can have, so some must share one under each
    // area.
    for (int i = 0; i < 300; ++i) {
      // A fixed linear congruential sequence that wraps at 32 bits, so each run draws the same
      // colours. The low 8 bits, which vary least, are shifted out.
      seed = seed * 1103515245u + 12345u;
      const uint32_t colour = (seed >> 8) & 0xFFFFFF;
      record(OP_FLAT_TRIANGLE, {20, 20, 30, 20, 20, 30, static_cast<int32_t>(colour)});
      drawn.push_back({colour, a});
    }
  }
  const int32_t slot = framegen_current_slot();
  present(0, 0);
  const FrameGenSlot& s = framegen_slot(slot);
  ASSERT_EQ(s.prims.count, static_cast<int32_t>(drawn.size()));
  for (size_t i = 0; i < drawn.size(); ++i) {
    const int32_t* a = areas[drawn[i].area];
    const uint32_t words[6] = {OP_FLAT_TRIANGLE, drawn[i].colour, static_cast<uint32_t>(a[0]),
                               static_cast<uint32_t>(a[1]), static_cast<uint32_t>(a[2]), static_cast<uint32_t>(a[3])};
    // Stops at the first wrong key; one mistake in the reuse could otherwise print hundreds of
    // failures.
    ASSERT_EQ(s.prims.items[i].prim_key, fnv1a32_words(kFnvBasis, words, 6)) << i;
    ASSERT_EQ(s.prims.items[i].area_key, fnv1a32_words(kFnvBasis, words + 2, 4)) << i;
  }
}

TEST_F(FramegenRecTest, PlanRefusalsAndAForcedPlanWithItsDuplicatesAndFlush) {
  show(0, 240);
  show(0, 0, 320, 240);
  triangle_at(0, 0);
  show(0, 240);
  show(0, 0, 320, 224);  // stores buffer A at 320x224
  triangle_at(0, 0);
  show(0, 240);
  // The older frame of buffer A was stored with height 224 and the newer one with 240. Frames of
  // different size are not blended, so no plan is made.
  EXPECT_EQ(present(0, 0, 320, 240), 0);
  EXPECT_STREQ(framegen_noplan_why(), "display size changed 320x224@0,0 -> 320x240@0,0");
  present(0, 0, 320, 240);

  triangle_at(0, 0);
  show(0, 240);
  // Both frames are 320 x 240 now, so the attempt gets past the size check and fails only at the
  // camera estimate.
  EXPECT_EQ(present(0, 0, 320, 240), 0) << "not forced: no identified vertex to estimate the camera from";
  EXPECT_EQ(framegen_counters().rejected.load(), 1u);
  EXPECT_STREQ(framegen_reject_why(), "no projections");

  force();
  EXPECT_EQ(framegen_plan().pending, 0) << "switching forgets the history";
  warm_up();
  Fake::presents.clear();
  EXPECT_EQ(present(0, 0), 1) << "the step presented the real frame itself";
  ASSERT_EQ(Fake::presents.size(), 1u);
  // The real frame is drawn but held back: the generated one lies earlier in time and has to be
  // seen first.
  EXPECT_EQ(Fake::presents[0], "31 0,0 held");
  EXPECT_EQ(framegen_plan().pending, 1);
  EXPECT_EQ(framegen_plan().planned, 1);
  EXPECT_EQ(Fake::generated.size(), 1u) << "the first generated frame is shown at once";

  const uint64_t dups = framegen_counters().dups.load();
  EXPECT_EQ(present(0, 0), 1) << "a duplicate during a plan is dropped";
  EXPECT_EQ(framegen_counters().dups.load(), dups + 1);
  EXPECT_EQ(Fake::presents.size(), 1u);

  // The held frame must come out before the new one, or the game's frame would be lost.
  present(0, 240);  // the next flip ends the plan and shows the held frame
  EXPECT_EQ(framegen_plan().pending, 0);
  EXPECT_EQ(Fake::held_at.size(), 1u);
  EXPECT_EQ(framegen_counters().real.load(), 1u);
  EXPECT_EQ(framegen_counters().flushed.load(), 0u) << "no frame was left";
  EXPECT_EQ(framegen_counters().generated.load(), 1u);
}

TEST_F(FramegenRecTest, ForcedCadenceAt60And144Hz) {
  force();
  struct Case {
    double hz;
    // A game frame lasts 2 / 59.94 s = 33.4 ms. At 60 Hz that leaves room for one generated frame
    // before the real one, and at 144 Hz (6.94 ms a refresh, 4.8 in a game frame) for four.
    size_t frames;
  } cases[] = {{60.0, 1}, {144.0, 4}};
  for (const Case& c : cases) {
    framegen_set_rates(c.hz, 59.94);
    // Switching on again clears the history of the case before, so each rate starts from the same
    // warm-up.
    frame_generation(1);
    Fake::generated.clear();
    Fake::held_at.clear();
    warm_up();
    const uint64_t t0 = Fake::now;
    ASSERT_EQ(present(0, 0), 1);
    run_plan();
    ASSERT_EQ(Fake::generated.size(), c.frames) << c.hz;
    // Generated frame i stands i + 1 refreshes into the game frame: at 60 Hz 16.67 / 33.37 =
    // 0.4995, at 144 Hz 0.208, 0.416, 0.624 and 0.8325.
    for (size_t i = 0; i < c.frames; ++i) EXPECT_NEAR(Fake::generated[i], (i + 1) / c.hz / (2 / 59.94), 1e-3);
    ASSERT_EQ(Fake::held_at.size(), 1u);
    // The first generated frame is shown at t0 itself, so the held one is due after as many
    // refreshes as there were generated frames: 16.7 ms at 60 Hz and 27.8 ms at 144 Hz, checked to
    // a microsecond.
    EXPECT_NEAR(static_cast<double>(Fake::held_at[0] - t0), c.frames * 1e9 / c.hz, 1e3)
        << "the real frame follows one refresh after the last generated one";
    EXPECT_EQ(framegen_plan().pending, 0);
  }
}

TEST_F(FramegenRecTest, APlansSlotsAreNeverOverwrittenWhileInUse) {
  force();
  // At 144 Hz four frames are planned and the clock stands still, so the plan stays open with
  // three left while the game draws on.
  framegen_set_rates(144.0, 59.94);
  warm_up();
  ASSERT_EQ(present(0, 0), 1);
  const int32_t older = framegen_plan().older_slot, newer = framegen_plan().newer_slot;
  // The game draws two more frames before the next present.
  triangle_at(0, 240);
  EXPECT_NE(framegen_current_slot(), older);
  EXPECT_NE(framegen_current_slot(), newer);
  triangle_at(0, 0);  // stores the frame of buffer B
  EXPECT_EQ(framegen_plan().pending, 1);
  EXPECT_NE(framegen_current_slot(), older);
  EXPECT_NE(framegen_current_slot(), newer);
  const uint64_t flushed = framegen_counters().flushed.load();
  triangle_at(0, 240);  // all four slots taken: the plan ends first
  EXPECT_EQ(framegen_plan().pending, 0);
  // Three generated frames were still to come, yet the count rises by one: it counts the plan that
  // was cut short, not its frames.
  EXPECT_EQ(framegen_counters().flushed.load(), flushed + 1);
  EXPECT_EQ(Fake::held_at.size(), 1u);
  for (const auto& b : Fake::busy) EXPECT_EQ(b, std::make_pair(older, newer));
}

TEST_F(FramegenRecTest, AContextReleaseShowsTheHeldFrameAndCutsTheHistory) {
  force();
  warm_up();
  ASSERT_EQ(present(0, 0), 1);
  // Must not leave the held frame waiting for a deadline: the plan ends here and the frame is
  // shown at once, with the clock unchanged.
  framegen_on_context_release();
  EXPECT_EQ(framegen_plan().pending, 0);
  EXPECT_EQ(Fake::held_at.size(), 1u);
  EXPECT_EQ(present(0, 240), 0);
  EXPECT_STREQ(framegen_noplan_why(), "older list invalid") << "the stored frames were forgotten";
  // Two new frames make a history again.
  present(0, 240);
  triangle_at(0, 0);
  show(0, 0);
  triangle_at(0, 240);
  show(0, 240);
  triangle_at(0, 0);
  EXPECT_EQ(present(0, 0), 1);
}

TEST_F(FramegenRecTest, AFailedStoreLeavesTheSlotInvalid) {
  force();
  show(0, 240);
  show(0, 0);
  triangle_at(0, 0);
  show(0, 240);
  show(0, 0);
  triangle_at(0, 0);
  framegen_fail_allocations(1);  // the next store's command map
  // Buffer B was not drawn, so this present stores nothing and the failure is still waiting when A
  // is shown.
  present(0, 240);
  EXPECT_EQ(present(0, 0), 0);
  EXPECT_STREQ(framegen_noplan_why(), "newer list invalid");
  present(0, 0);
  triangle_at(0, 0);
  show(0, 240);
  EXPECT_EQ(present(0, 0), 0);
  // The slot that failed is now the older of the two, so one failed store costs two plans. The
  // frame after that would have two good ones again.
  EXPECT_STREQ(framegen_noplan_why(), "older list invalid");
}

TEST_F(FramegenRecTest, LateGuestTripsOnlyAfterARecentGeneratedFrame) {
  force();
  warm_up();
  // The report is only noted here and judged at the next present. No generated frame has been
  // shown yet, so generation cannot be the cause and the report is ignored.
  framegen_note_guest_late();
  present(0, 0);
  EXPECT_EQ(framegen_counters().ignored_late.load(), 1u);
  EXPECT_EQ(framegen_counters().trips_late.load(), 0u);
  run_plan();
  present(0, 0);
  // Still recent enough after the generated frame for the late report to be blamed on it.
  Fake::now += 100 * kMs;
  framegen_note_guest_late();
  present(0, 240);
  EXPECT_EQ(framegen_counters().trips_late.load(), 1u);
  EXPECT_EQ(g_fg.breaker.trips, 1);
  EXPECT_STREQ(g_fg.breaker.last_trip, "guest late");
  EXPECT_EQ(g_fg.ceiling.ceiling, 1) << "lowered with the last plan's count";

  // A game frame is 33.4 ms, so a quarter is about 8.3 ms, and 20 ms is well past it.
  Fake::wait_ns += 20 * kMs;  // the producer waited far longer than a quarter frame
  present(0, 0);
  EXPECT_EQ(framegen_counters().trips_backed_up.load(), 1u);
}

TEST_F(FramegenRecTest, RatesAndDynresHolds) {
  EXPECT_DOUBLE_EQ(framegen_set_rates(75.0, 0.0), 60.0) << "the previous host rate";
  // Gets 59.94 back although the call before passed 0, so a guest rate of 0 keeps the stored one.
  // With a real guest rate the function returns the previous guest rate, not the host's.
  EXPECT_DOUBLE_EQ(framegen_set_rates(75.0, 50.0), 59.94) << "the previous guest rate";
  EXPECT_DOUBLE_EQ(g_fg.guest_hz.load(), 50.0);
  // Not a number, negative and infinite rates are all stored as 0 instead of reaching the deadline
  // arithmetic.
  for (double bad : {std::nan(""), -60.0, HUGE_VAL}) {
    framegen_set_rates(bad, 0.0);
    EXPECT_EQ(g_fg.host_hz.load(), 0.0) << bad;
  }

  framegen_note_dynres(0, 0.25);
  EXPECT_EQ(g_fg.hold_until.load(), Fake::now + 250 * kMs);
  framegen_note_dynres(1, 0.1);
  EXPECT_EQ(g_fg.hold_until.load(), Fake::now + 250 * kMs) << "never moves backwards";
  // The shorter hold left the end time at 250 ms, but its reason replaced the earlier one.
  EXPECT_STREQ(g_fg.hold_reason.load(), "dynres over budget");
  frame_generation_method(1);
  // Cleared by hand, since a hold only moves forwards and the old end would hide the new one.
  g_fg.hold_until.store(0);
  framegen_note_dynres(1, 0.1);
  EXPECT_EQ(g_fg.hold_until.load(), 0u) << "reprojection ignores over-budget reports";
  framegen_note_dynres(0, 0.25);
  EXPECT_EQ(g_fg.hold_until.load(), Fake::now + 50 * kMs) << "and holds at most 0.05 s";
  frame_generation(0);
  g_fg.hold_until.store(0);
  framegen_note_dynres(0, 0.25);
  EXPECT_EQ(g_fg.hold_until.load(), 0u);
}

// Without FORCE a plan needs a usable camera estimate and room in the budget:
// frames of 30 identified triangles that stand still in view space.
class FramegenBudget : public FramegenRecTest {
 protected:
  // Draws the same 30 triangles into the buffer at y. Only the screen positions contain y; the
  // view-space ones are the same in each frame, so the estimate sees a camera that did not move.
  // The ids are 3i + k + 1, from 1 to 90, which keeps 0 free for "unidentified".
  void identified(int y) {
    record(OP_SET_DRAW_AREA, {0, y, 319, y + 239});
    for (int i = 0; i < 30; ++i) {
      FrameGenPrimRecord r{};
      const int x0 = 10 * i, y0 = y + 5 * i;
      const int32_t screen[6] = {x0, y0, x0 + 8, y0, x0, y0 + 8};
      std::memcpy(r.screen, screen, sizeof screen);
      for (int k = 0; k < 3; ++k) {
        r.vertex_id[k] = static_cast<uint32_t>(3 * i + k + 1);
        r.view_pos[3 * k] = 7 * i + 13 * k - 100;
        r.view_pos[3 * k + 1] = 5 * i - 11 * k;
        r.view_pos[3 * k + 2] = 200 + 4 * i + 9 * k;
        r.proj_dist[k] = 256;
      }
      std::vector<int32_t> words(21);
      std::memcpy(words.data(), &r, sizeof r);
      record(OP_FRAMEGEN_PRIM, words);
      record(OP_FLAT_TRIANGLE, {screen[0], screen[1], screen[2], screen[3], screen[4], screen[5], 0x7FFF});
    }
  }
  // The same order of shows as warm_up(), but with identified triangles, since without FORCE plain
  // ones are rejected for lack of projections.
  void warm() {
    show(0, 240);
    show(0, 0);
    identified(0);
    show(0, 240);
    show(0, 0);
    identified(0);
    show(0, 240);
  }
};

TEST_F(FramegenBudget, PlansFromSurplusAndCountsWhyNot) {
  warm();
  ASSERT_EQ(present(0, 0), 1) << framegen_noplan_why() << " " << framegen_reject_why();
  EXPECT_EQ(framegen_estimate().ok, 1);
  EXPECT_EQ(framegen_plan().planned, 1) << "no cost known yet: one frame";
  EXPECT_EQ(Fake::generated.size(), 1u);

  // A real frame queued behind the plan ends it: the guest is ahead.
  Fake::in_flight = 1;
  Fake::now = framegen_plan().deadline_ns;
  // The plan had only its one frame, already shown. Raising the count leaves one to show, so that
  // the queued real frame is what ends the plan.
  g_fg.plan.planned = 2;  // a frame left to show
  EXPECT_EQ(framegen_idle(nullptr, Fake::now), 0u);
  EXPECT_EQ(framegen_counters().end_ahead.load(), 1u);
  EXPECT_EQ(framegen_plan().pending, 0);
  Fake::in_flight = 0;

  struct Case {
    const char* what;
    // Both the index into the np counters and the choice of the obstacle the loop sets up.
    int reason;
  } cases[] = {{"dynres hold", 2}, {"breaker", 0}, {"stale", 1}};
  for (const Case& c : cases) {
    present(0, 0);
    identified(0);
    show(0, 240);
    if (c.reason == 2) framegen_note_dynres(0, 1.0);
    if (c.reason == 0) framegen_breaker_trip(&g_fg.breaker, Fake::now / 1e9, "test");
    // Taken just before the present under test, so refusals of the presents above are not counted.
    const uint64_t np = framegen_counters().np[c.reason].load();
    EXPECT_EQ(present(0, 0, 320, 240, c.reason == 1), 0) << c.what;
    EXPECT_EQ(framegen_counters().np[c.reason].load(), np + 1) << c.what;
    Fake::now += 10000 * kMs;  // past every hold
  }
}

TEST_F(FramegenRecTest, StatisticsBodyHasEveryKeyInOrderOrNothing) {
  char buffer[8192];
  const int n = framegen_stats_json(buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  const std::string body(buffer, n);
  // The body is a list of pairs without spaces or enclosing braces, so it starts straight with the
  // quote of the first key.
  EXPECT_EQ(body.find(' '), std::string::npos);
  EXPECT_EQ(body.front(), '"');
  static const char* kKeys[] = {
      "enabled", "active", "forced", "generated", "real", "flips", "dups", "flushed", "not_planned", "last_n",
      "slots", "flip_vblanks", "refresh_hz", "real_ms", "gen_ms", "gen_cpu_ms", "gen_gpu_ms", "swap_ms", "match_ms",
      "prims", "views", "pairs", "inliers", "src_triangles", "breaker_s", "trips", "last_trip", "held_s",
      "last_hold", "swaps", "gen_samples", "gen_cold", "gen_probes", "ignored_late", "ignored_bp", "real_cpu_ms",
      "real_gpu_ms", "ceiling", "trips_late", "trips_backed_up", "trips_behind", "place_camera", "place_object",
      "place_neighbour", "place_unchanged", "cam_angle_deg", "cam_shift", "clamped", "guessed", "verdict_ok",
      "rejected", "reject_why", "noplan_why", "rp_ms", "rp_zn", "reprojected", "reproject_fallback", "reproject",
      "np", "end_ahead", "end_bp", "end_phase"};
  size_t at = 0;
  for (const char* k : kKeys) {
    // The closing quote and colon belong to the search, so "reproject" does not match inside
    // "reprojected". Each search starts behind the key before, which is what checks the order.
    const std::string key = std::string("\"") + k + "\":";
    const size_t found = body.find(key, at);
    ASSERT_NE(found, std::string::npos) << k;
    EXPECT_TRUE(found == 0 || body[found - 1] == ',') << k;
    at = found + key.size();
  }
  EXPECT_NE(body.find("\"rp_ms\":[0.000,0.000,0.000]"), std::string::npos);
  EXPECT_NE(body.find("\"np\":[0,0,0,0]"), std::string::npos);
  EXPECT_NE(body.find("\"refresh_hz\":60.0"), std::string::npos);

  // Overwrites the earlier body, so that the 0 found in the first byte must come from the call
  // that failed.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(framegen_stats_json(buffer, n), 0) << "one byte short for the terminator";
  EXPECT_EQ(buffer[0], 0);
  // The length does not include the terminator: n + 1 bytes are the least that fit. The fake clock
  // and the counters stand still, so the body has the same length as before.
  EXPECT_EQ(framegen_stats_json(buffer, n + 1), n);
}

}  // namespace
