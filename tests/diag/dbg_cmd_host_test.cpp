// The rows the host front end serves, in a test process with no window: the
// switches reach the host, and what needs a window or a controller says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "app/frame_hook.h"
#include "app/startup_settings.h"
#include "dbg_fixture.h"
#include "diag/dbg_paths.h"
#include "diag/hooks/host.h"
#include "gl/hooks/host_shot.h"
#include "support/test_support.h"

using nlohmann::json;

namespace {

// Sends the host's debug commands to a process without a window and checks both the answers and
// the host state they change. Requests go through the socket, while the tests read or prepare the
// same state directly through globals, the presenter's shot slot and the host's rings. Since that
// state outlives a test, the fixture saves the scanline settings and moves the debug folder to a
// temporary directory, and some tests reset the host rings or restore globals themselves.
class DbgHost : public dbgtest::Server {
 protected:
  void SetUp() override {
    dbgtest::Server::SetUp();
    dbg_debug_folder_set(dir_.path().c_str());
    saved_on_ = scanlines_get(&saved_strength_);
  }
  void TearDown() override {
    scanlines_set(saved_on_, saved_strength_);
    // Empties the shot slot in case a test stopped between staging a path and taking it; otherwise
    // the next take would return that old path.
    char drop[600];
    present_shot_take(drop, sizeof drop);
    dbg_debug_folder_set(nullptr);
    dbgtest::Server::TearDown();
  }
  qrtest::TempDir dir_;
  int saved_on_ = 0;
  float saved_strength_ = 0;
};

TEST_F(DbgHost, SwitchesAndRefusals) {
  dbgtest::Poller poll;
  // The strength is kept as a float but is set and read as a whole percentage, so 33 has to
  // survive the conversion both ways.
  const json s = reply(R"j({"cmd":"scanline","on":1,"pct":33})j");
  EXPECT_EQ(s["scanlines"], 1);
  EXPECT_EQ(s["strength_pct"], 33);
  EXPECT_EQ(reply(R"j({"cmd":"scanline","pct":150})j")["strength_pct"], 33) << "out of range keeps the strength";
  EXPECT_EQ(reply(R"j({"cmd":"scanline","on":0})j")["scanlines"], 0);

  struct Case {
    const char* request;
    const char* error;
  };
  // 5:4 is 1.25, narrower than 4:3; 100:9 is wide enough but has a term above 99. The 640 by 480
  // size is within its limits, so that refusal comes from the missing window. For dynres_force the
  // argument is checked first: -1 gets the argument error, and only the valid 2 reaches the check
  // that dynamic resolution is on.
  for (const Case& c : {
           Case{R"j({"cmd":"display_aspect","num":5,"den":4})j", "invalid display aspect (4:3 or wider, terms 1..99)"},
           Case{R"j({"cmd":"display_aspect","adaptive":1})j", "invalid display aspect (4:3 or wider, terms 1..99)"},
           Case{R"j({"cmd":"display_aspect","num":100,"den":9})j", "invalid display aspect (4:3 or wider, terms 1..99)"},
           Case{R"j({"cmd":"window_size","w":640,"h":480})j", "need a window and 64<=w,h<=16384"},
           Case{"dynres_force", "need scale (0 releases)"},
           Case{R"j({"cmd":"dynres_force","scale":-1})j", "need scale (0 releases)"},
           Case{R"j({"cmd":"dynres_force","scale":2})j", "dynamic resolution is not on"},
           Case{R"j({"cmd":"present_shot","path":"../p.png"})j", "path must be a relative name inside the debug folder"},
       }) {
    const json j = reply(c.request);
    EXPECT_EQ(j["error"], c.error) << c.request;
  }
  EXPECT_TRUE(reply("dynres").contains("enabled"));

  // The presenter's slot takes the path inside the debug folder.
  const json shot = reply(R"j({"cmd":"present_shot","path":"shots/p.png"})j");
  ASSERT_EQ(shot["ok"], true) << shot.dump();
  EXPECT_EQ(shot["staged"], true);
  char taken[600] = {};
  // Taking returns 1 when a path was waiting and copies it into the caller's buffer.
  ASSERT_EQ(present_shot_take(taken, sizeof taken), 1);
  // The folder set in SetUp is the parent: names resolve below its debug subfolder, and a name may
  // itself hold a subfolder.
  EXPECT_EQ(std::string(taken), (dir_ / "debug/shots/p.png").string());
  // The number given at staging can still be read after the path was taken, so a client can match
  // its request to the presenter's progress.
  EXPECT_EQ(reply("present_shot_seq")["seq"], shot["seq"]);

  for (int key : {5, 111}) {
    const json k = reply(R"j({"cmd":"debug_key","key":)j" + std::to_string(key) + "}");
    EXPECT_EQ(k["ok"], false);
    EXPECT_EQ(k["state"], "unavailable (debug tools not built)");
  }
  EXPECT_EQ(reply(R"j({"cmd":"debug_key","key":50})j")["state"], "");
}

// Without a window or a GL renderer: the video readers answer the software
// renderer's values, and the VRAM check has no scale steps to walk.
TEST_F(DbgHost, VideoInfoAndTheVramCheckWithoutAWindow) {
  dbgtest::Poller poll;
  const json v = reply("video_info");
  ASSERT_EQ(v["ok"], true) << v.dump();
  EXPECT_EQ(v["backend"], "software");
  EXPECT_EQ(v["gl"], 0);
  // Real swap intervals include 0, 1 and -1 for adaptive sync, so -2 can't be mistaken for one of
  // them.
  EXPECT_EQ(v["gl_swap_interval"], -2) << "no GL context";
  EXPECT_EQ(v["window_w"], 0);
  EXPECT_EQ(v["alloc_scale"], 0);
  // An effective scale of 0 counts as 1, so the line count falls back to the display's own height:
  // a scale of 0 with 240 lines gives 240, not 0.
  EXPECT_EQ(v["internal_lines"], std::max(v["effective_scale"].get<int>(), 1) * v["display_h"].get<int>());
  EXPECT_EQ(v["reference_lines"], g_resolution_reference_lines);
  const char* const keys[] = {
      "dynamic", "level", "floor", "alloc_scale", "backend", "preset", "reference_lines", "requested_scale",
      "effective_scale", "texture_filter", "internal_lines", "gl", "gl_max_dim", "gl_max_scale", "gl_swap_interval",
      "gl_clamp_reason", "gl_alloc_retries", "gl_budget_mib", "fbo_w", "fbo_h", "hidpi_window", "window_w",
      "window_h", "drawable_w", "drawable_h", "display_x", "display_y", "display_w", "display_h", "hr_scale",
      "windowed", "hires_window_x", "hires_window_w", "hires_fbo_w", "hires_fbo_h", "hires_window_grows",
      "hires_window_tiles", "hires_window_mib"};
  // The comparison covers order as well as names. It goes through member_names because
  // nlohmann::json sorts its keys, so a parsed reply no longer shows the order in which they were
  // sent.
  std::vector<std::string> want = {"id", "ok"};
  want.insert(want.end(), std::begin(keys), std::end(keys));
  EXPECT_EQ(dbgtest::member_names(port_, "video_info"), want);
  // The missing argument is reported before the missing scale steps, so each request reaches a
  // different check.
  EXPECT_EQ(reply("dynres_check")["error"], "need seq");
  EXPECT_EQ(reply(R"j({"cmd":"dynres_check","seq":"1,2"})j")["error"], "runtime scale steps are not available");
}

// Load acceleration's switches take only 0 or 1 and keep a configured speed;
// the load edges come from the host's own ring, oldest first.
TEST_F(DbgHost, LoadAccelerationRowsReadTheHost) {
  dbgtest::Poller poll;
  // Both switches are process globals that the fixture doesn't save, so the test restores them
  // itself.
  const int32_t loads = g_turbo_loads, sink = g_turbo_audio_sink_enabled;
  struct Case {
    const char* request;
    int enabled;
  };
  g_turbo_loads = 0;
  // The order matters: 7 comes right after 1 and must leave it at 1, and the bare command after 0
  // only reads.
  for (const Case& c : {Case{R"j({"cmd":"turbo_loads","n":1})j", 1}, Case{R"j({"cmd":"turbo_loads","n":7})j", 1},
                        Case{R"j({"cmd":"turbo_loads","n":0})j", 0}, Case{"turbo_loads", 0}}) {
    const json j = reply(c.request);
    EXPECT_EQ(j["enabled"], c.enabled) << c.request;
    for (const char* k : {"load_active", "game_started", "turbo_frames"}) EXPECT_TRUE(j.contains(k)) << k;
  }
  // The global holds a speed, while the reply reports only 0 or 1. Switching on with 3 configured
  // answers 1 and must not overwrite the 3.
  g_turbo_loads = 3;
  EXPECT_EQ(reply(R"j({"cmd":"turbo_loads","n":1})j")["enabled"], 1);
  EXPECT_EQ(g_turbo_loads, 3) << "switching on keeps the configured speed";
  EXPECT_EQ(reply(R"j({"cmd":"turbo_audio_sink","n":1})j")["enabled"], 1);
  // 2 isn't a valid switch value, so the 1 set just before stays.
  EXPECT_EQ(reply(R"j({"cmd":"turbo_audio_sink","n":2})j")["enabled"], 1);
  EXPECT_TRUE(reply(R"j({"cmd":"turbo_audio_sink","n":0})j").contains("discarded_spu_frames"));
  EXPECT_EQ(g_turbo_audio_sink_enabled, 0);
  g_turbo_loads = loads;
  g_turbo_audio_sink_enabled = sink;

  // Empties the edge ring first, so the sequence numbers below start at 0.
  host_frame_state_reset();
  // Four notes give three edges, since the second repeats the first. They are numbered 0 to 2, so
  // a count of 2 returns 1 and 2, oldest first. The first argument comes back as load_run and the
  // second as read.
  load_transition_note(1, 1, 0, 0);
  load_transition_note(1, 1, 0, 0);  // no edge
  load_transition_note(2, 1, 1, 1);
  load_transition_note(2, 0, 0, 0);
  const json e = reply(R"j({"cmd":"load_transitions","count":2})j");
  EXPECT_EQ(e["total"], 3);
  ASSERT_EQ(e["edges"].size(), 2u) << e.dump();
  EXPECT_EQ(e["edges"][0]["seq"], 1);
  EXPECT_EQ(e["edges"][0]["turbo"], 1);
  EXPECT_EQ(e["edges"][0]["load_run"], 2);
  EXPECT_EQ(e["edges"][1]["read"], 0);
  // Drops the invented edges so that later tests don't find them in the ring.
  host_frame_state_reset();
}

TEST_F(DbgHost, PresentRingListsTheNewestDecisions) {
  dbgtest::Poller poll;
  host_frame_state_reset();
  PresentRingEntry e{};
  e.display_w = 320;
  e.display_h = 240;
  e.presented_w = 426;
  e.route = 2;
  present_ring_record(e);
  // The same entry is changed and recorded again. The first one still reads back as "wide" below,
  // so the ring holds its own copy. Route 9 has no name and prints as "?".
  e.route = 9;
  present_ring_record(e);
  const json j = reply(R"j({"cmd":"present_ring","n":1})j");
  EXPECT_EQ(j["total"], 2);
  ASSERT_EQ(j["events"].size(), 1u) << j.dump();
  // Events are arrays read by position: 0 is the sequence number, 2 the route name, 3 the
  // presented width and 4 the display width. Asking for one event gives the newest, number 1 of 0
  // and 1.
  EXPECT_EQ(j["events"][0][0], 1);
  EXPECT_EQ(j["events"][0][2], "?");
  const json both = reply("present_ring");
  ASSERT_EQ(both["events"].size(), 2u);
  EXPECT_EQ(both["events"][0][2], "wide");
  EXPECT_EQ(both["events"][0][3], 426) << "c, then a and b";
  EXPECT_EQ(both["events"][0][4], 320);
  host_frame_state_reset();
}

}  // namespace
