// Frame-generation recording and the present step, driven record by record on
// a scripted renderer and a scripted planner.
#include "gl/framegen_rec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gl/gl_proxy.h"
#include "gl/render_ring.h"
#include "rt_fixture.h"

namespace {

struct Planner {
  static inline int plan = 0;
  static inline int generated_presents = 0;
  static inline int closes = 0;
  static int plan_count(double, double, double, double, double, int, const char** reason) {
    if (plan == 0) *reason = "no surplus";
    return plan;
  }
  static void present_generated() { ++generated_presents; }
  static void slot_close(FramegenSlot*) { ++closes; }
};

class FramegenTest : public rtf::RenderThreadTest {
 protected:
  void SetUp() override {
    rtf::RenderThreadTest::SetUp();
    Planner::plan = 0;
    Planner::generated_presents = 0;
    Planner::closes = 0;
    FramegenLink l{};
    l.plan_count = Planner::plan_count;
    l.present_generated = Planner::present_generated;
    l.slot_close = Planner::slot_close;
    framegen_set_link(&l);
    framegen_rec_reset();
    for (auto* c : {&framegen_counters().real, &framegen_counters().dups, &framegen_counters().flushed,
                    &framegen_counters().not_planned, &framegen_counters().src_triangles})
      c->store(0);
  }
  void record(int16_t opcode, std::vector<int32_t> words, int16_t flags = 0) {
    RingRecordHeader h{0, opcode, flags, static_cast<uint32_t>(words.size() * 4), 0};
    framegen_record(&h, reinterpret_cast<const uint8_t*>(words.data()));
  }
  void triangle_at(int x, int y) {
    record(OP_SET_DRAW_AREA, {x, y, x + 319, y + 239});
    record(OP_FLAT_TRIANGLE, {x, y, x + 10, y, x, y + 10, 0x7FFF});
  }
  int present(int x, int y, int w = 320, int h = 240) {
    PresentRecord r{};
    r.args[0] = x;
    r.args[1] = y;
    r.args[2] = w;
    r.args[3] = h;
    r.arg_count = 6;
    return framegen_present_step(OP_PRESENT_AREA, reinterpret_cast<const uint8_t*>(&r));
  }
};

TEST_F(FramegenTest, DrawingFollowsTheDisplayedBuffers) {
  present(0, 240);
  present(0, 0);
  ASSERT_EQ(framegen_display_count(), 2);
  EXPECT_EQ(framegen_current_display(), -1);

  triangle_at(0, 0);
  EXPECT_EQ(framegen_current_display(), 1);
  const int32_t slot = framegen_current_slot();
  // Starting the slot cleared what was logged before the buffer was known.
  EXPECT_EQ(framegen_slot(slot).entries, 1u);
  EXPECT_EQ(framegen_slot(slot).prim_count, 1u);

  record(OP_FILL, {600, 500, 16, 16, 0});  // in no displayed buffer
  EXPECT_EQ(framegen_current_display(), 1);
  EXPECT_EQ(framegen_current_slot(), slot);
  EXPECT_EQ(Planner::closes, 0);

  record(OP_FILL, {0, 240, 16, 16, 0});  // the other buffer: the slot is closed
  EXPECT_EQ(framegen_current_display(), 0);
  EXPECT_NE(framegen_current_slot(), slot);
  EXPECT_EQ(Planner::closes, 1);
  EXPECT_EQ(framegen_slot(slot).valid, 1);
}

TEST_F(FramegenTest, AFifthDisplayPositionDropsTheOldestAndForgetsTheCurrentOne) {
  for (int i = 0; i < 4; ++i) present(i * 320, 0);
  triangle_at(320, 0);
  EXPECT_EQ(framegen_current_display(), 1);
  present(512, 0);
  EXPECT_EQ(framegen_display_count(), 4);
  EXPECT_EQ(framegen_display(0).x, 320);
  EXPECT_EQ(framegen_display(3).x, 512);
  EXPECT_EQ(framegen_current_display(), -1);
}

TEST_F(FramegenTest, VertexRecordsAreMatchedWithinOneAndAHalfPixels) {
  present(0, 240);
  present(0, 0);
  FrameGenPrimRecord v{};
  const float sx[3] = {1.4f, 11.0f, 0.0f}, sy[3] = {0.0f, -1.5f, 10.0f};
  std::memcpy(v.sx, sx, sizeof sx);
  std::memcpy(v.sy, sy, sizeof sy);
  v.matched[0] = 0xAB;
  std::vector<int32_t> words(21);
  std::memcpy(words.data(), &v, sizeof v);
  triangle_at(0, 0);  // starts the slot, which forgets any pending vertex record
  record(OP_FRAMEGEN_PRIM, words);
  record(OP_FLAT_TRIANGLE, {0, 0, 10, 0, 0, 10, 0x7FFF});  // (0,0) (10,0) (0,10)
  v.sx[0] = 1.6f;                                          // too far
  std::memcpy(words.data(), &v, sizeof v);
  record(OP_FRAMEGEN_PRIM, words);
  record(OP_FLAT_TRIANGLE, {0, 0, 10, 0, 0, 10, 0x7FFF});
  const FramegenSlot& s = framegen_slot(framegen_current_slot());
  ASSERT_EQ(s.prim_count, 3u);
  EXPECT_EQ(s.prims[1].matched[0], 0xAB);
  EXPECT_EQ(s.prims[2].matched[0], 0);
  EXPECT_EQ(s.prims[1].hash, s.prims[2].hash) << "same opcode and texture state";
  EXPECT_EQ(s.prims[1].area[2], 319);
  EXPECT_EQ(s.prims[1].log_index, 1);
  EXPECT_EQ(framegen_counters().src_triangles.load(), 2u);
}

TEST_F(FramegenTest, PairChecksRefuseAndAnAcceptedPlanSchedulesGeneratedFrames) {
  present(0, 240);
  present(0, 0, 320, 240);
  triangle_at(0, 0);
  present(0, 240);
  present(0, 0, 320, 224);  // closes the first slot of buffer A at 320x224
  triangle_at(0, 0);
  present(0, 240);
  EXPECT_EQ(present(0, 0, 320, 240), 0);
  EXPECT_STREQ(framegen_last_refusal(), "display size changed 320x224@0,0 -> 320x240@0,0");

  triangle_at(0, 0);
  present(0, 240);
  EXPECT_EQ(present(0, 0, 320, 240), 0) << "no plan";
  EXPECT_STREQ(framegen_last_refusal(), "no surplus");
  EXPECT_EQ(framegen_counters().not_planned.load(), 1u);

  Planner::plan = 2;
  triangle_at(0, 0);
  present(0, 240);
  rtf::world().take_calls();
  EXPECT_EQ(present(0, 0, 320, 240), 1) << "the step presented the real frame itself";
  std::vector<rtf::Call> calls = rtf::world().take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, "present 0,0,320,240,0,0");
  EXPECT_EQ(framegen_schedule().pending, 1);
  EXPECT_EQ(framegen_schedule().planned, 2);

  // The same buffer again while generated frames are pending: a duplicate,
  // finished without presenting.
  const uint64_t dups = framegen_counters().dups.load();
  EXPECT_EQ(present(0, 0, 320, 240), 1);
  EXPECT_EQ(framegen_counters().dups.load(), dups + 1);
  EXPECT_TRUE(rtf::world().take_calls().empty());

  // The next real present flushes the pending generated frame first.
  const uint64_t flushed = framegen_counters().flushed.load();
  present(0, 240);
  EXPECT_EQ(Planner::generated_presents, 1);
  EXPECT_EQ(framegen_counters().flushed.load(), flushed + 1);
  EXPECT_EQ(framegen_schedule().pending, 0);
}

TEST_F(FramegenTest, AResetRequestInvalidatesTheFinishedSlots) {
  present(0, 240);
  present(0, 0);
  triangle_at(0, 0);
  present(0, 240);
  present(0, 0);
  triangle_at(0, 0);
  present(0, 240);
  framegen_request_reset();
  EXPECT_EQ(present(0, 0), 0);
  EXPECT_STREQ(framegen_last_refusal(), "older list invalid");
}

}  // namespace
