// The frame-history commands over a history filled by the test.
#include <gtest/gtest.h>

#include <cstring>

#include "dbg_fixture.h"
#include "diag/frame_history.h"

using nlohmann::json;

namespace {

// Fills slots of the frame-history ring by hand and checks what history, get_frame and frame_range
// answer about them. A record lives at its frame number modulo FRAME_HISTORY_CAPACITY, and the
// shared g_frame_history_count decides which frames count as still held. put() notes each frame it
// writes, so TearDown can zero exactly those slots and put the count back before the server goes
// down.
class DbgHistoryCommands : public dbgtest::Server {
 protected:
  void SetUp() override {
    dbgtest::Server::SetUp();
    ASSERT_NE(g_frame_history, nullptr) << "the server's start allocates the history";
    saved_count_ = g_frame_history_count;
  }
  void TearDown() override {
    // Uses the same modulo as put(), so the slot is cleared even where a test has overwritten its
    // frame tag.
    for (uint64_t f : written_) std::memset(&g_frame_history[f % FRAME_HISTORY_CAPACITY], 0, sizeof(FrameHistoryEntry));
    g_frame_history_count = saved_count_;
    dbgtest::Server::TearDown();
  }
  void put(uint64_t f, uint32_t sr) {
    FrameHistoryEntry& e = g_frame_history[f % FRAME_HISTORY_CAPACITY];
    std::memset(&e, 0, sizeof e);
    // The tag tells a slot's present owner from an older frame that shared the slot; get_frame
    // refuses a record whose tag differs from the frame asked for.
    e.frame = static_cast<uint32_t>(f);
    e.verify_pass = -1;
    e.cop0_sr = sr;
    e.pad_buttons = 0xFFFE;
    e.w = 320;
    e.gpr[29] = 0x801FFF00;
    std::strcpy(e.last_func, "(no tracking)");
    written_.push_back(f);
  }
  uint64_t saved_count_ = 0;
  std::vector<uint64_t> written_;
};

TEST_F(DbgHistoryCommands, EmptyRightAfterTheStart) {
  dbgtest::Poller poll;
  // With nothing recorded, oldest and newest are both 0, which is also a valid frame number, so
  // only count tells an empty history apart.
  EXPECT_EQ(reply(R"({"cmd":"history","id":1})"), json::parse(R"({"id":1,"ok":true,"count":0,"oldest":0,"newest":0})"));
  EXPECT_EQ(reply(R"({"cmd":"get_frame","frame":0})")["error"], "frame not in buffer");
}

TEST_F(DbgHistoryCommands, FramesOfTheWindow) {
  dbgtest::Poller poll;
  // The status word carries the frame number in its low bits: 36001 is 0x8CA1, hence the
  // 0x40008CA1 expected below.
  for (uint64_t f = 36000; f < 36010; ++f) put(f, 0x40000000u + static_cast<uint32_t>(f));
  // The count is one past the newest frame. 36010 makes 36009 the newest, and 10 the oldest that a
  // full ring can still hold.
  g_frame_history_count = 36010;
  // Frame 36005's slot is taken by a stale record.
  g_frame_history[36005 % FRAME_HISTORY_CAPACITY].frame = 5;
  const json h = reply(R"({"cmd":"history"})");
  EXPECT_EQ(h["count"], 36010);
  EXPECT_EQ(h["oldest"], 10);
  EXPECT_EQ(h["newest"], 36009);

  struct Case {
    const char* request;
    const char* error;  // null: answered
  };
  // The cases sit on the edges: 9 is one before the oldest frame and 36010 one after the newest.
  // Both ends of a range count, so 100 to 300 is 201 frames and refused, while 100 to 299 is
  // exactly 200.
  const Case cases[] = {
      {R"({"cmd":"get_frame"})", "missing frame"},
      {R"({"cmd":"get_frame","frame":-2})", "missing frame"},
      {R"({"cmd":"get_frame","frame":9})", "frame not in buffer"},
      {R"({"cmd":"get_frame","frame":36010})", "frame not in buffer"},
      {R"({"cmd":"get_frame","frame":36005})", "frame record mismatch"},
      {R"({"cmd":"frame_range","start":1})", "missing start/end"},
      {R"({"cmd":"frame_range","start":100,"end":300})", "max 200 frames per request"},
      {R"({"cmd":"frame_range","start":100,"end":299})", nullptr},
      {R"({"cmd":"get_frame","frame":36001})", nullptr},
  };
  for (const Case& c : cases) {
    const json j = reply(c.request);
    EXPECT_EQ(j["ok"], c.error == nullptr) << c.request << " -> " << j.dump();
    if (c.error) {
      EXPECT_EQ(j["error"], c.error) << c.request;
    }
  }

  const json one = reply(R"({"cmd":"get_frame","frame":36001})");
  EXPECT_EQ(one["frame"], 36001);
  EXPECT_EQ(one["cop0_sr"], "0x40008CA1");
  EXPECT_EQ(one["pad_buttons"], "0xFFFE");
  EXPECT_EQ(one["display"]["w"], 320);
  EXPECT_EQ(one["last_func"], "(no tracking)");
  ASSERT_EQ(one["gpr"].size(), 32u);
  EXPECT_EQ(one["gpr"][29], "0x801FFF00");

  const json range = reply(R"({"cmd":"frame_range","start":36004,"end":36010})");
  // Seven frames, both ends included. A stale or future frame doesn't fail the range; it keeps its
  // place with available false.
  ASSERT_EQ(range["frames"].size(), 7u) << range.dump();
  EXPECT_EQ(range["frames"][0], json::parse(R"({"frame":36004,"verify":-1,"sr":"0x40008CA4","i_stat":"0x00000000","pad":"0xFFFE"})"));
  EXPECT_EQ(range["frames"][1], json::parse(R"({"frame":36005,"available":false})"));
  EXPECT_EQ(range["frames"][6], json::parse(R"({"frame":36010,"available":false})"));
  // A reversed range is an empty list, not an error.
  EXPECT_EQ(reply(R"({"cmd":"frame_range","start":5,"end":4})")["frames"], json::array());
}

}  // namespace
