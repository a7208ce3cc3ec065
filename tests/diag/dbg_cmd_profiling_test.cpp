// The profiler and host-recorder commands: each answers from its recorder,
// over the real socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/dispatch.h"
#include "core/hooks/diagnostics.h"
#include "dbg_fixture.h"
#include "devices/hooks/mod_counters.h"
#include "diag/dbg_paths.h"
#include "diag/latency.h"
#include "diag/recorders.h"
#include "mods/hooks/launch_spans.h"
#include "support/test_support.h"

using nlohmann::json;

namespace {

// Feeds the profilers and recorders directly, then asks for their contents over the socket and
// checks totals, windows, grouping and file output. The guest call profiler and the GPU timeline
// take the frame from g_frame_counter, and the profiler also takes the function from
// g_cur_guest_fn, so the tests steer them by writing these globals before each record. The fixture
// restores both globals and resets the two recorders before and after a test, which makes exact
// totals possible.
class DbgProfiling : public dbgtest::Server {
 protected:
  void SetUp() override {
    dbgtest::Server::SetUp();
    dbg_debug_folder_set(dir_.path().c_str());
    saved_fn_ = g_cur_guest_fn;
    saved_frame_ = g_frame_counter;
    gcp_reset_for_test();
    gpu_timeline_reset_for_test();
  }
  void TearDown() override {
    gcp_reset_for_test();
    gpu_timeline_reset_for_test();
    g_cur_guest_fn = saved_fn_;
    g_frame_counter = saved_frame_;
    dbg_debug_folder_set(nullptr);
    dbgtest::Server::TearDown();
  }
  // Guest call profiler rows: fn, frame and weight as given.
  void sample(uint32_t fn, uint64_t frame, uint32_t weight) {
    // gcp_sample() has no parameter for the function or the frame; it reads both from these
    // globals, so they must be set first.
    g_cur_guest_fn = fn;
    g_frame_counter = frame;
    // Adding the running total gives each row a later cycle than the one before: 1000, 1001 and so
    // on.
    gcp_sample(1000 + gcp_total(), weight);
  }
  qrtest::TempDir dir_;
  uint32_t saved_fn_ = 0;
  uint64_t saved_frame_ = 0;
};

TEST_F(DbgProfiling, GuestCallProfilerSummaryAggregationAndCsv) {
  // The weights add up to 10, of which 0x80010000 has 3 + 4 = 7, hence the share of 0.7 below.
  sample(0x80010000, 5, 3);
  sample(0x80020000, 6, 1);
  sample(0x80010000, 7, 4);
  sample(0x80030000, 9, 2);
  dbgtest::Poller poll;
  const json s = reply("gcp_ring");
  EXPECT_EQ(s["total"], 4);
  EXPECT_EQ(s["capacity"], GCP_RING);
  EXPECT_EQ(s["oldest_frame"], 5);
  EXPECT_EQ(s["newest_frame"], 9);
  // Rows are grouped only when a key is given; the bare command answers the summary alone.
  EXPECT_FALSE(s.contains("top"));

  struct Case {
    const char* request;
    uint64_t rows, weight;
    const char* first;
    double share;
  };
  // Both frame bounds are inclusive: 6 to 7 keeps the weights 1 and 4, so the leader has 4 of 5,
  // or 0.8. An unknown key groups by function, as the second case shows.
  for (const Case& c : {
           Case{R"j({"cmd":"gcp_ring","key":"fn"})j", 4, 10, "0x80010000", 0.7},
           Case{R"j({"cmd":"gcp_ring","key":"x","frame_hi":-5})j", 4, 10, "0x80010000", 0.7},  // no upper bound
           Case{R"j({"cmd":"gcp_ring","key":"fn","frame_lo":6,"frame_hi":7})j", 2, 5, "0x80010000", 0.8},
       }) {
    const json j = reply(c.request);
    EXPECT_EQ(j["rows"], c.rows) << c.request;
    EXPECT_EQ(j["weight"], c.weight) << c.request;
    ASSERT_FALSE(j["top"].empty()) << c.request;
    EXPECT_EQ(j["top"][0]["addr"], c.first) << c.request;
    EXPECT_DOUBLE_EQ(j["top"][0]["share"].get<double>(), c.share) << c.request;
  }
  // All rows in the guest's one "disp" value (g_current_func) land in one slot.
  EXPECT_EQ(reply(R"j({"cmd":"gcp_ring","key":"disp","top":256})j")["top"].size(), 1u);

  // With a path only the CSV is written, inside the debug folder.
  const json csv = reply(R"j({"cmd":"gcp_ring","path":"gcp.csv","key":"fn"})j");
  EXPECT_EQ(csv["rows"], 4);
  EXPECT_FALSE(csv.contains("top"));
  const std::vector<uint8_t> bytes = qrtest::read_file(dir_ / "debug/gcp.csv");
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.substr(0, text.find('\n')), "seq,cycle,frame,weight,phase,flags,block,fn,ra,native,disp");
  // Addresses in the CSV are hexadecimal without a 0x prefix. The commas on both sides make the
  // match cover a whole column.
  EXPECT_NE(text.find(",80020000,"), std::string::npos) << text;
  EXPECT_EQ(reply(R"j({"cmd":"gcp_ring","path":"../gcp.csv"})j")["error"], DBG_PATH_REFUSED);
  // The place one level above the debug subfolder where the refused name would have landed.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "gcp.csv"));
}

TEST_F(DbgProfiling, GpuTimelineWindow) {
  for (uint64_t f = 0; f < 20; ++f) {
    // The timeline stamps each event with this counter, so the loop leaves one event in each of
    // the frames 0 to 19.
    g_frame_counter = f;
    gpu_timeline_record(1, static_cast<uint32_t>(f), 0);
  }
  dbgtest::Poller poll;
  const json last = reply("gpu_timeline");
  EXPECT_EQ(last["total"], 20);
  EXPECT_EQ(last["frames"], json::array({0, 19}));
  ASSERT_EQ(last["events"].size(), 8u) << "the last 8 frames by default";
  // The newest frame is 19, so a window of eight frames starts at 12. Position 2 of an event is
  // its frame and position 3 the name of its kind.
  EXPECT_EQ(last["events"][0][2], 12);
  EXPECT_EQ(last["events"][0][3], "vblank");
  EXPECT_EQ(reply(R"j({"cmd":"gpu_timeline","from":10,"to":5})j")["error"], "to < from");
  // A negative start is treated as the beginning, which leaves frames 0 and 1 with one event each.
  EXPECT_EQ(reply(R"j({"cmd":"gpu_timeline","from":-3,"to":1})j")["events"].size(), 2u);
}

TEST_F(DbgProfiling, HostRecordersAnswerTheirOwnState) {
  static const char kName[] = "dbg_test.profiling_counter";
  mod_counter_add(kName, 3);
  TraceSpan span{};
  // The quote inside the package name would end the JSON string early if it were sent unescaped.
  // Stage 3 is reported as "disc_hash".
  trace_span_begin(&span, 3, "pkg\"q", "feat");
  trace_span_end(&span);
  dbgtest::Poller poll;

  const json counters = reply("mod_counters");
  // Other code in the process may have added counters of its own, so the entry is looked up by
  // name and not by position.
  bool found = false;
  for (const json& c : counters["counters"])
    if (c["name"] == kName) found = c["count"] == 3;
  EXPECT_TRUE(found) << counters.dump();
  EXPECT_TRUE(counters["overflow"].is_number());

  // A count of 1 returns the newest span, the one just closed, whatever was recorded earlier in
  // the process.
  const json spans = reply(R"j({"cmd":"host_launch_timings","count":1})j");
  EXPECT_EQ(spans["clock"], "steady_us");
  EXPECT_EQ(spans["capacity"], 256);
  ASSERT_EQ(spans["entries"].size(), 1u);
  EXPECT_EQ(spans["entries"][0]["stage"], "disc_hash");
  EXPECT_EQ(spans["entries"][0]["package"], "pkg\"q") << "escaped, and read back whole";

  // The JSON texts of the recorders are members, not strings.
  const json lat = reply(R"j({"cmd":"latency","raw":0})j");
  // The recorder supplies finished JSON text. Put in quotes it would still parse, but as a string,
  // so the type is checked and not just the presence.
  EXPECT_TRUE(lat["summary"].is_object()) << lat.dump();
  EXPECT_FALSE(lat.contains("frames"));
  EXPECT_TRUE(reply(R"j({"cmd":"latency","raw":1})j")["frames"].is_array());
  EXPECT_TRUE(reply("stack_profile")["sp"].is_object());

  // The renderer's logs without a renderer: empty, in their shapes.
  const json coh = reply("gl_coh_ring");
  EXPECT_TRUE(coh["events"].is_array());
  EXPECT_TRUE(reply("gl_present_ring")["now_ms"].is_number());
  const json sites = reply("batch_sites");
  EXPECT_TRUE(sites["tex"].is_array());
  EXPECT_TRUE(sites["flat"].is_array());
  // Without timer samples this command answers an error, unlike the ring commands above, which
  // answer empty lists.
  EXPECT_EQ(reply("frame_perf")["error"], "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)");
}

}  // namespace
