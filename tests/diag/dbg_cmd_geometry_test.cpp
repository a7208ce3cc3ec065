// The geometry, widescreen, render-pass and stereo commands: switches reach
// their engines, readers answer the engines' own state, refusals are exact.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dbg_fixture.h"
#include "diag/dbg_paths.h"
#include "gl/pass.h"
#include "gl/pass_gl.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gte.h"
#include "gpu/gte_geometry.h"
#include "gpu/pgxp_switches.h"
#include "gl/xr_facade.h"
#include "gpu/pgxp_lookup.h"
#include "gpu/widescreen.h"
#include "gpu/ws_engine.h"
#include "diag/hooks/host.h"
#include "support/test_support.h"

using nlohmann::json;

namespace {

// Drives the debug server's text commands and checks both the reply and the state the engine
// itself reports, so a command that merely echoes its argument would fail. The engine switches are
// process-wide, so a test leaves them as it found them: TearDown resets the widescreen, pass and
// dump ones, and tests that touch further knobs save and restore those themselves.
class DbgGeometry : public dbgtest::Server {
 protected:
  void SetUp() override {
    dbgtest::Server::SetUp();
    // The path given here is the parent: the dump tests below find their output under dir_ /
    // "debug".
    dbg_debug_folder_set(dir_.path().c_str());
    // Saved because the threshold is put back to whatever it was before the test, not to a fixed
    // value; the widescreen test moves it to 777.
    saved_far_ = ws_far_threshold();
  }
  void TearDown() override {
    // -1 is the value that clears the forced margin, the same one the ws_margin command takes.
    ws_set_x_margin_override(-1);
    ws_set_hud_tag_rects(0);
    gte_set_x_squash(4, 3);
    ws_set_far_threshold(saved_far_);
    ws_set_dome(0, 0, 0);
    // RenderPassAndStereoAnswerTheRenderer switches refusal on, and a failed assertion could skip
    // its own switch-off, so the reset is repeated here.
    pass_force_refuse_reset_for_tests();
    // A null path with count 0 disarms a dump. The stereo test leaves one armed for two, whose
    // target folder goes away with dir_.
    pass_dump_arm(nullptr, 0);
    stereo_dump_arm(nullptr, 0);
    // Done before the base teardown and while dir_ is still alive; gtest destroys the fixture, and
    // dir_ with it, after TearDown returns.
    dbg_debug_folder_set(nullptr);
    dbgtest::Server::TearDown();
  }
  qrtest::TempDir dir_;
  int32_t saved_far_ = 0;
};

TEST_F(DbgGeometry, RefusalsAreExact) {
  dbgtest::Poller poll;
  struct Case {
    const char* request;
    const char* error;
  };
  for (const Case& c : {
           // A bare word is a request without arguments and a JSON object carries them, so this
           // row and the next separate a missing address from one that is given but not
           // configured.
           Case{"ws_aspect_cone_site", "missing address"},
           Case{R"j({"cmd":"ws_aspect_cone_site","address":"80012345"})j", "aspect-cone site not configured"},
           Case{"ws_margin", "missing value (>=0 to force, -1 to clear)"},
           Case{R"j({"cmd":"ws_margin","value":-2})j", "missing value (>=0 to force, -1 to clear)"},
           Case{R"j({"cmd":"ws_margin","value":"x"})j", "missing value (>=0 to force, -1 to clear)"},
           Case{R"j({"cmd":"ws_hud_mode","tag_rects":-1})j", "missing tag_rects (0|1)"},
           Case{R"j({"cmd":"ws_aspect","den":3})j", "need num>0 den>0 (4 3 = squash off)"},
           Case{R"j({"cmd":"ws_census","action":"ON"})j", "missing start/end (or action on|off)"},
           Case{R"j({"cmd":"ws_census","start":0,"end":9,"out":"../c.csv"})j",
                "path must be a relative name inside the debug folder"},
           Case{R"j({"cmd":"stereo_dump","count":500})j", "missing path"},
           Case{R"j({"cmd":"stereo_dump","path":"st","count":0})j", "count must be 1..100"},
           Case{R"j({"cmd":"render_pass_dump"})j", "missing path"},
           Case{R"j({"cmd":"render_pass_dump","path":"/tmp/x"})j", "path must be a relative name inside the debug folder"},
       }) {
    // The reply must both report ok as false and carry the exact text; clients may compare the
    // message, so a reworded one counts as a change in behaviour.
    const json j = reply(c.request);
    EXPECT_EQ(j["ok"], false) << c.request;
    EXPECT_EQ(j["error"], c.error) << c.request;
  }
}

TEST_F(DbgGeometry, WidescreenSwitchesReachTheEngine) {
  dbgtest::Poller poll;
  const json m = reply(R"j({"cmd":"ws_margin","value":12})j");
  EXPECT_EQ(m["override"], 12);
  // Read from the engine, not the reply, to show that the forced margin was stored.
  EXPECT_EQ(ws_x_margin_override(), 12);
  EXPECT_EQ(reply(R"j({"cmd":"ws_margin","value":-1})j")["override"], -1);
  // A positive value collapses to 1, whereas -1 is refused as missing in RefusalsAreExact.
  EXPECT_EQ(reply(R"j({"cmd":"ws_hud_mode","tag_rects":7})j")["tag_rects"], 1);

  const json a = reply(R"j({"cmd":"ws_aspect","num":16,"den":9})j");
  EXPECT_EQ(a["num"], 16);
  int32_t sq_num = 0, sq_den = 0;
  gte_x_squash_ratio(&sq_num, &sq_den);
  // The squash is 4:3 divided by the requested aspect: (4 * 9) / (3 * 16) = 36/48, which reduces
  // to 3/4.
  EXPECT_EQ(sq_num, 3) << "16:9 gives 3:4";
  EXPECT_EQ(sq_den, 4);
  reply(R"j({"cmd":"ws_aspect","num":4,"den":3})j");
  gte_x_squash_ratio(&sq_num, &sq_den);
  // With 4:3 the same sum gives 12/12. Equality is tested instead of a fixed pair, since equal
  // terms of whatever size mean no squash.
  EXPECT_EQ(sq_num, sq_den) << "4:3 is no squash";

  EXPECT_EQ(reply(R"j({"cmd":"ws_far_threshold","t":777})j")["threshold"], 777);
  // -123456789 stands for "leave it alone", so the 777 set by the request above must come back.
  EXPECT_EQ(reply(R"j({"cmd":"ws_far_threshold","t":-123456789})j")["threshold"], 777) << "the keep value";
  // The request names no ratio, yet the reply holds num 16 although the aspect was just returned
  // to 4:3. The switch itself is reduced from 5 to 1.
  const json dome = reply(R"j({"cmd":"ws_dome","on":5})j");
  EXPECT_EQ(dome["on"], 1);
  EXPECT_EQ(dome["num"], 16);
  int32_t num = 0, den = 0;
  gte_dome_ratio(&num, &den);
  // Unequal terms show that the dome ratio reached the geometry engine and is not the identity.
  EXPECT_NE(num, den);

  const json tags = reply("ws_tag_stats");
  for (const char* side : {"hud", "background"})
    for (const char* k : {"tag_calls", "tag_rejected", "hit", "stale", "guard_mismatch", "last_tag_frame",
                          "last_hit_frame"})
      EXPECT_TRUE(tags[side].contains(k)) << side << "." << k;
  EXPECT_TRUE(reply("ws_backdrop_ring")["ents"].is_array());
  EXPECT_TRUE(reply("ws_ui_groups").contains("active"));
  EXPECT_TRUE(reply(R"j({"cmd":"ws_dome_probe","on":1})j")["funcs"].is_array());
  EXPECT_EQ(reply(R"j({"cmd":"ws_census","action":"on"})j")["on"], 1);
  EXPECT_EQ(reply(R"j({"cmd":"ws_census","action":"off"})j")["on"], 0);
}

// The census file goes through the debug folder's gate: a debug folder or a
// folder inside it that is a link to elsewhere is refused, and nothing is
// written where the link points.
TEST_F(DbgGeometry, TheCensusFollowsNoLinkOutOfTheDebugFolder) {
  dbgtest::Poller poll;
  ASSERT_EQ(reply(R"j({"cmd":"ws_census","action":"on"})j")["on"], 1);
  // A drawing command's bookkeeping gives the census a row.
  gp0_widescreen_bookkeeping(0x20);
  // With no row to write, an empty target folder would prove nothing about links, so the test
  // stops here if the census stayed empty.
  ASSERT_GT(gpu_census_count(), 0u);
  namespace fs = std::filesystem;
  const struct {
    const char* name;
    const char* out;
    bool debug_is_link, sub_is_link;
    // Serves twice: it is the expected ok of the reply, and it decides whether the file is looked
    // for.
    bool written;
  } cases[] = {
      {"plain folder", "c.csv", false, false, true},
      {"plain subfolder", "sub/c.csv", false, false, true},
      {"linked debug folder", "c.csv", true, false, false},
      {"linked subfolder", "sub/c.csv", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh folders for each case keep a file written by an earlier row from being taken for this
    // one's.
    qrtest::TempDir state, elsewhere;
    dbg_debug_folder_set(state.path().c_str());
    if (c.debug_is_link) {
      // The link takes the place of the debug folder itself, so even a plain file name would land
      // in elsewhere if it were followed.
      fs::create_directory_symlink(elsewhere.path(), state / "debug");
    } else {
      // Only the debug folder is made here. In the plain subfolder case "sub" does not exist yet,
      // so the command has to create it for the read below to succeed.
      fs::create_directories(state / "debug");
      if (c.sub_is_link) fs::create_directory_symlink(elsewhere.path(), state / "debug/sub");
    }
    // The raw string stops just after the opening quote of "out"; the path and the closing quote
    // and brace are appended.
    const json j = reply(std::string(R"j({"cmd":"ws_census","start":0,"end":9,"out":")j") + c.out + "\"}");
    EXPECT_EQ(j["ok"], c.written) << j.dump();
    // Checked apart from the reply, because a refusal that came after the file was opened would
    // still leave something behind.
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "written through the link";
    if (c.written) {
      const std::vector<uint8_t> bytes = qrtest::read_file(state / "debug" / c.out);
      const std::string text(bytes.begin(), bytes.end());
      // rfind with position 0 can match only at the start of the text, so this is a prefix test on
      // the CSV header.
      EXPECT_EQ(text.rfind("frame,src_addr,", 0), 0u) << text;
    }
  }
  // The last state folder has been deleted at the end of its loop pass, so the debug folder must
  // point at dir_ again before more requests are sent.
  dbg_debug_folder_set(dir_.path().c_str());
  reply(R"j({"cmd":"ws_census","action":"off"})j");
}

TEST_F(DbgGeometry, PgxpListingsKeepTheirBounds) {
  dbgtest::Poller poll;
  // Upper-case names are not register spaces; "gte" from 31 lists one slot.
  EXPECT_TRUE(reply(R"j({"cmd":"pgxp_shadow","space":"gte","index":31,"count":5})j")["slots"].size() <= 1u);
  // Nine slots are asked for from index 30, but at most four (30 to 33) may come back. The check
  // is an upper bound, so a shorter list passes too.
  EXPECT_TRUE(reply(R"j({"cmd":"pgxp_shadow","space":"gpr","index":30,"count":9})j")["slots"].size() <= 4u);
  const json miss = reply(R"j({"cmd":"pgxp_miss_ring","count":0})j");
  // Count 0 gives an empty list here, unlike pgxp_tri_ring, which still lists one record; the
  // total is reported either way.
  EXPECT_EQ(miss["entries"], json::array());
  EXPECT_TRUE(miss["total"].is_number());
}

TEST_F(DbgGeometry, RenderPassAndStereoAnswerTheRenderer) {
  dbgtest::Poller poll;
  // Without an argument the command switches refusal on; an explicit 0 is needed to switch it off.
  const json on = reply("render_pass_refuse");
  EXPECT_EQ(on["on"], 1);
  // The reply must agree with what the renderer reports directly, whatever that status is on the
  // machine running the test.
  EXPECT_EQ(on["status"], pass_status(0));
  EXPECT_EQ(reply(R"j({"cmd":"render_pass_refuse","on":0})j")["on"], 0);

  const json stats = reply("render_pass_stats");
  for (const char* k : {"plans", "dropped", "admission", "last_failure", "last_abort_detail", "span_fail", "status",
                        "local_status", "image_bytes"})
    EXPECT_TRUE(stats.contains(k)) << k;
  // Null stands for no failure on record. Both forms are accepted, since the test does not control
  // what the renderer did earlier.
  EXPECT_TRUE(stats["last_failure"].is_null() || stats["last_failure"].is_object());

  const json st = reply("stereo_stats");
  EXPECT_EQ(st["eye_hashes"][0].get<std::string>().size(), 16u);
  EXPECT_TRUE(st["published"].contains("staged_mask"));
  EXPECT_TRUE(st["captures"].is_array());

  // A dump folder is made inside the debug folder.
  EXPECT_EQ(reply(R"j({"cmd":"render_pass_dump","path":"passes","count":0})j")["count"], 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "debug/passes"));
  EXPECT_EQ(reply(R"j({"cmd":"stereo_dump","path":"eyes","count":2})j")["count"], 2);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "debug/eyes"));
}

// The PGXP switches reach the engine, and geom_correction reads them back
// with the engine's counters.
TEST_F(DbgGeometry, PgxpSwitchesAndGeometryCorrection) {
  // These settings are not covered by TearDown, so they are captured before the first request and
  // put back after the block below.
  const int32_t cpu = pgxp_cpu_mode(), fallback = pgxp_position_fallback(), preserve = pgxp_preserve_projection(),
                cull = pgxp_culling();
  const float tolerance = pgxp_tolerance();
  const int geometry = gte_geometry_correction_enabled();
  const uint32_t texture = gpu_pgxp_forced();
  {
    // Scoped to the block, so the poller is gone before the restore calls at the end touch the
    // same switches.
    dbgtest::Poller poll;
    // The tolerance travels as a string but comes back as a number. 2.5 is exact in a float, so
    // widening it to double loses nothing.
    const json j = reply(R"j({"cmd":"pgxp","cpu_mode":1,"culling":0,"preserve_projection":1,"tolerance":"2.5"})j");
    EXPECT_EQ(j["cpu_mode"], 1);
    EXPECT_EQ(j["culling"], 0);
    EXPECT_EQ(j["preserve_projection"], 1);
    EXPECT_DOUBLE_EQ(j["tolerance"].get<double>(), 2.5);
    for (const char* k : {"suppress", "active", "depth_buffer", "depth_tris", "depth_clear_reasons"})
      EXPECT_TRUE(j.contains(k)) << k;
    EXPECT_EQ(pgxp_cpu_mode(), 1);
    // Culling was set to 0 just above, so a reply of 0 shows that -1 was not stored.
    EXPECT_EQ(reply(R"j({"cmd":"pgxp","culling":-1})j")["culling"], 0) << "negative leaves it";

    const json g = reply("geom_correction");
    EXPECT_EQ(g["pgxp"]["cpu_mode"], 1);
    EXPECT_EQ(g["pgxp"]["word"].size(), 6u);
    // Counts the object's members, 28 in total, so adding or dropping a field in the reply
    // requires this sum to change as well.
    EXPECT_EQ(g["pgxp"].size(), 6u + 21u + 1u);
    EXPECT_EQ(g["texcorr"].size(), 5u);
    EXPECT_EQ(g["geometry_correction"], gte_geometry_correction_enabled());
  }
  pgxp_set_cpu_mode(cpu);
  pgxp_set_position_fallback(fallback);
  pgxp_set_preserve_projection(preserve);
  pgxp_set_culling(cull);
  pgxp_set_tolerance(tolerance);
  gte_set_geometry_correction(geometry);
  gpu_set_pgxp_forced(static_cast<int>(texture));
}


// The backdrop margin, the stretch knobs and the debug matcher are stored in
// the widescreen engine and read back from it.
TEST_F(DbgGeometry, BackdropKnobsReachTheWidescreenEngine) {
  // Margin, stretch knobs and matcher are three separate states; all are read before the poller
  // starts and written back after it has gone.
  const int32_t margin = ws_backdrop_margin();
  WsBackdropStretch knobs{};
  ws_backdrop_stretch_get(&knobs);
  int32_t mode = 0;
  uint32_t lo = 0, hi = 0, clut = 0;
  ws_dbg_stretch_get(&mode, &lo, &hi, &clut);
  {
    dbgtest::Poller poll;
    struct Case {
      const char* request;
      int32_t margin;
      const char* mode;
    };
    // The order of the rows matters: the second and third send the keep value and a non-number,
    // and expect the -2 left by the first. Among the negatives tried, -2 reads as adaptive and -7
    // as whole-row.
    for (const Case& c : {Case{R"j({"cmd":"ws_backdrop_margin","m":-2})j", -2, "adaptive"},
                          Case{R"j({"cmd":"ws_backdrop_margin","m":-123456789})j", -2, "adaptive"},
                          Case{R"j({"cmd":"ws_backdrop_margin","m":"x"})j", -2, "adaptive"},
                          Case{R"j({"cmd":"ws_backdrop_margin","m":-7})j", -7, "whole-row"},
                          Case{R"j({"cmd":"ws_backdrop_margin","m":0})j", 0, "off"},
                          Case{R"j({"cmd":"ws_backdrop_margin","m":12})j", 12, "widen-cols"}}) {
      const json j = reply(c.request);
      EXPECT_EQ(j["margin"], c.margin) << c.request;
      EXPECT_EQ(j["mode"], c.mode) << c.request;
      EXPECT_EQ(ws_backdrop_margin(), c.margin) << c.request;
    }

    // Switches stretching off with known knob values, so that later requests can show which of
    // them they leave alone.
    const json st = reply(R"j({"cmd":"ws_backdrop_stretch","on":0,"pct":140,"thresh":9,"mode":0})j");
    EXPECT_EQ(st["on"], 0);
    EXPECT_EQ(st["pct"], 140);
    EXPECT_EQ(st["thresh"], 9);
    EXPECT_EQ(st["mode"], 0);
    for (const char* k : {"applied", "prims", "wide_cur", "base", "wide_w", "off", "bd_lo", "bd_hi", "src_lo", "src_hi"})
      EXPECT_TRUE(st["dbg"].contains(k)) << k;
    EXPECT_EQ(g_ws_backdrop_stretch_on, 0u);
    EXPECT_EQ(g_ws_backdrop_stretch_thresh, 9);
    const json kept = reply(R"j({"cmd":"ws_backdrop_stretch","pct":-1})j");
    EXPECT_EQ(kept["pct"], 140) << "a negative value keeps the knob";
    // The threshold was absent from that request, and an absent knob is kept just like a negative
    // one.
    EXPECT_EQ(kept["thresh"], 9);

    // A mode switches the matcher and both stretch switches on; the bounds
    // are kept as physical addresses, the CLUT as 16 bits.
    const json d = reply(
        R"j({"cmd":"ws_dbg_stretch","mode":1,"pct":50,"lo":"80010000","hi":"0xA0012000","clut":"0x12345"})j");
    EXPECT_EQ(d["mode"], 1);
    EXPECT_EQ(d["on"], 1);
    EXPECT_EQ(d["pct"], 50);
    // The segment bits are dropped: 80010000 becomes 0x00010000 and 0xA0012000 becomes 0x00012000.
    // The two inputs also show that the 0x prefix is optional.
    EXPECT_EQ(d["lo"], "0x00010000");
    EXPECT_EQ(d["hi"], "0x00012000");
    // Only the low 16 bits stay, so 0x12345 becomes 0x2345.
    EXPECT_EQ(d["clut"], "0x2345");
    for (const char* k : {"matched", "matched_tagged", "applied"}) EXPECT_TRUE(d[k].is_number()) << k;
    // The ws_backdrop_stretch request had set this to 0, so a 1 here comes from the matcher's
    // mode.
    EXPECT_EQ(g_ws_backdrop_stretch_on, 1u);
    const json same = reply("ws_dbg_stretch");
    EXPECT_EQ(same["lo"], "0x00010000") << "absent bounds are kept";
    EXPECT_EQ(same["mode"], 1);
  }
  ws_set_backdrop_margin(margin);
  ws_backdrop_stretch_set(knobs);
  ws_set_dbg_stretch(mode, lo, hi, clut);
}

TEST_F(DbgGeometry, NativeWideSwitchesReachTheHostAndTheGpu) {
  const int nw = ws_nw_get();
  uint64_t vertices = 0;
  // Returns the projection switch and fills in a vertex count; the switch is what gets restored,
  // and the count may be skipped by passing null, as done below.
  const int projection = gpu_native_wide_status(&vertices);
  {
    dbgtest::Poller poll;
    const json on = reply(R"j({"cmd":"ws_nw","on":1,"projection_correction":1})j");
    EXPECT_EQ(on["native_wide"], 1);
    EXPECT_EQ(on["projection_correction"], 1);
    EXPECT_EQ(ws_nw_get(), 1);
    EXPECT_EQ(gpu_native_wide_status(nullptr), 1);
    for (const char* k : {"mode", "nw_extra", "projection_vertices", "nclip_rescues", "oversize_triangles"})
      EXPECT_TRUE(on[k].is_number()) << k;
    const json off = reply(R"j({"cmd":"ws_nw","on":0})j");
    EXPECT_EQ(off["native_wide"], 0);
    EXPECT_EQ(off["projection_correction"], 1) << "only the switches given change";
  }
  ws_nw_set(nw);
  gpu_set_native_wide(projection);
}

// The triangle ring: newest first while filtering, printed oldest first; the
// rectangle applies only when x0 is given.
TEST_F(DbgGeometry, PgxpTriangleRingFilters) {
  // A distinctive frame number. Every query below filters on it, so records already in the ring
  // from elsewhere stay out of the counts.
  const uint32_t frame = 0x7A11u;
  auto push = [&](int16_t x, uint8_t op) {
    PgxpTriRecord r{};
    r.frame = frame;
    r.address = 0x00123450u;
    r.op = op;
    for (int i = 0; i < 3; ++i) {
      r.v[i].sx = static_cast<int16_t>(x + i);
      r.v[i].sy = 10;
      // Packs y in the high half and x in the low half. The cast to 16 bits keeps a negative x
      // from spreading its sign over y: -100 gives 0x000AFF9C.
      r.v[i].word = 0x000A0000u | static_cast<uint16_t>(x + i);
      // Coordinates in 16.16 fixed point, so 51 becomes 3342336.
      r.v[i].x16 = (x + i) * 65536;
      r.v[i].y16 = 10 * 65536;
      r.v[i].index = static_cast<uint8_t>(1 + i);
      r.v[i].found = i == 1;
      r.v[i].z = 77;
    }
    pgxp_tri_ring_push(r);
  };
  // The three triangles cover x from -100 to -98, 50 to 52 and 500 to 502; the filter cases below
  // are built on these spans.
  push(-100, 0x20);
  push(50, 0x22);
  push(500, 0x30);
  dbgtest::Poller poll;
  const std::string f = std::to_string(frame);
  const json all = reply(R"j({"cmd":"pgxp_tri_ring","frame":)j" + f + "}");
  ASSERT_EQ(all["count"], 3) << all.dump();
  EXPECT_EQ(all["tris"][0]["op"], "0x20") << "oldest first";
  EXPECT_EQ(all["tris"][2]["op"], "0x30");
  EXPECT_EQ(all["tris"][1]["a"], "0x00123450");
  // Sequence numbers start at 0, so the newest is total - 1 and the middle record is one below it.
  EXPECT_EQ(all["tris"][1]["seq"].get<uint64_t>() + 1, all["total"].get<uint64_t>() - 1);
  // Vertex 1 of the second triangle: index 2, packed word (y 10, x 0x33 = 51), x, y, both again in
  // 16.16, found, then z.
  EXPECT_EQ(all["tris"][1]["v"][1], json::parse(R"([2,"0x000A0033",51,10,3342336,655360,1,77])"));
  struct Case {
    std::string args;
    std::vector<std::string> ops;
  };
  // Without x1 the rectangle is open to the right, and x1 alone filters nothing. The case at -98
  // touches just the last vertex of the first triangle, so overlap is enough. Counts of 0 and -5
  // act as 1 and pick the newest record; count 2 picks the newest two but prints them oldest
  // first.
  for (const Case& c : {Case{R"(,"x0":0,"x1":100)", {"0x22"}}, Case{R"(,"x0":0)", {"0x22", "0x30"}},
                        Case{R"(,"x1":0)", {"0x20", "0x22", "0x30"}}, Case{R"(,"x0":-98,"x1":-98)", {"0x20"}},
                        Case{R"(,"count":0)", {"0x30"}}, Case{R"(,"count":-5)", {"0x30"}},
                        Case{R"(,"count":2)", {"0x22", "0x30"}}, Case{R"(,"pass":1)", {}}}) {
    const json j = reply(R"j({"cmd":"pgxp_tri_ring","frame":)j" + f + c.args + "}");
    std::vector<std::string> ops;
    for (const json& t : j["tris"]) ops.push_back(t["op"].get<std::string>());
    EXPECT_EQ(ops, c.ops) << c.args;
    EXPECT_EQ(j["count"], c.ops.size()) << c.args;
  }
}

// The OpenXR facade's records through their reader API: the stage reads
// "off" until enabling was asked for; enabling is always refused, after the
// recenter of the same request.
TEST_F(DbgGeometry, OpenXrRowsReadTheFacadesRecords) {
  // The stage depends on whether enabling was ever asked for, so earlier requests in the same
  // process must be forgotten first; the reset at the end does the same for later tests.
  openxr_hooks_reset_for_tests();
  dbgtest::Poller poll;
  const json st = reply("openxr_stats");
  EXPECT_EQ(st["stage"], "off");
  EXPECT_EQ(st["compiled"], 0);
  for (const char* k : {"enabled", "initialized", "running", "state", "tracking", "frame_open", "result", "runtime",
                        "last_failure", "last_failure_result", "view_flags", "waits", "submitted", "empty",
                        "failures", "predicted_time", "ipd_m", "units_per_meter", "gl_version", "min_gl_version",
                        "max_gl_version", "swapchain_format", "submitted_layer", "quad_submitted",
                        "submitted_source", "native_submitted", "submitted_native_frame", "quad_distance_m",
                        "quad_width_m", "quad_height_m", "losses"})
    EXPECT_TRUE(st.contains(k)) << k;

  // The sequence number rises with a recenter, which makes it the visible trace of one; the checks
  // below compare against this starting value.
  const uint64_t before = reply("openxr_hands")["sequence"].get<uint64_t>();
  const json centred = reply(R"j({"cmd":"openxr_control","recenter":1})j");
  EXPECT_EQ(centred["stage"], "off") << "a recenter alone answers as openxr_stats";
  EXPECT_EQ(reply("openxr_hands")["sequence"].get<uint64_t>(), before + 1);
  const json refused = reply(R"j({"cmd":"openxr_control","recenter":1,"enable":1})j");
  EXPECT_EQ(refused["error"], "OpenXR enable refused (not compiled or rendering)");
  const json hands = reply("openxr_hands");
  // The refused request must have raised the number past the first recenter's; had enabling been
  // judged first, it would still be before + 1.
  EXPECT_GT(hands["sequence"].get<uint64_t>(), before + 1) << "the recenter still happened";
  // The sizes are asserted before indexing because operator[] on a const json array does no bounds
  // check.
  ASSERT_EQ(hands["pose"].size(), 2u);
  ASSERT_EQ(hands["pose"][1].size(), 2u);
  EXPECT_EQ(hands["pose"][1][0]["orientation_xyzw"].size(), 4u);
  EXPECT_EQ(hands["origin_position_m"].size(), 3u);

  const json off = reply(R"j({"cmd":"openxr_control","enable":0})j");
  EXPECT_EQ(off["ok"], true) << off.dump();
  // Enabling has been asked for by now, so the stage no longer reads "off". Switching off succeeds
  // even though switching on is refused.
  EXPECT_EQ(off["stage"], "not_compiled");
  EXPECT_EQ(reply("openxr_stats")["stage"], "not_compiled");

  const json views = reply("openxr_views");
  ASSERT_EQ(views["eyes"].size(), 2u);
  EXPECT_EQ(views["eyes"][1]["eye"], 1);
  // Expected array lengths in an eye's record; a reader that dropped or added an element would
  // show up here.
  const std::pair<const char*, size_t> sizes[] = {{"position_m", 3},   {"orientation_xyzw", 4}, {"fov_lrud", 4},
                                                  {"rotation_q12", 9}, {"translation", 3},      {"projection_q16", 4}};
  for (const auto& [k, n] : sizes) EXPECT_EQ(views["eyes"][0][k].size(), n) << k;

  const json in = reply("openxr_input");
  EXPECT_EQ(in["stick"].size(), 2u);
  EXPECT_EQ(in["stick"][0].size(), 2u);
  EXPECT_EQ(in["buttons"][1], "0x00000000");
  EXPECT_EQ(in["p1_source"], 0);
  openxr_hooks_reset_for_tests();
}

}  // namespace
