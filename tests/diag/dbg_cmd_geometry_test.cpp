// The geometry, widescreen, render-pass and stereo commands: switches reach
// their engines, readers answer the engines' own state, refusals are exact.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dbg_fixture.h"
#include "diag/dbg_paths.h"
#include "gl/pass.h"
#include "gl/pass_gl.h"
#include "gpu/gpu.h"
#include "gpu/gte.h"
#include "gpu/gte_geometry.h"
#include "gpu/pgxp_switches.h"
#include "gpu/ws_engine.h"
#include "support/test_support.h"

using nlohmann::json;

namespace {

class DbgGeometry : public dbgtest::Server {
 protected:
  void SetUp() override {
    dbgtest::Server::SetUp();
    dbg_debug_folder_set(dir_.path().c_str());
    saved_far_ = ws_far_threshold();
  }
  void TearDown() override {
    ws_set_x_margin_override(-1);
    ws_set_hud_tag_rects(0);
    gte_set_x_squash(4, 3);
    ws_set_far_threshold(saved_far_);
    ws_set_dome(0, 0, 0);
    pass_force_refuse_reset_for_tests();
    pass_dump_arm(nullptr, 0);
    stereo_dump_arm(nullptr, 0);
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
    const json j = reply(c.request);
    EXPECT_EQ(j["ok"], false) << c.request;
    EXPECT_EQ(j["error"], c.error) << c.request;
  }
}

TEST_F(DbgGeometry, WidescreenSwitchesReachTheEngine) {
  dbgtest::Poller poll;
  const json m = reply(R"j({"cmd":"ws_margin","value":12})j");
  EXPECT_EQ(m["override"], 12);
  EXPECT_EQ(ws_x_margin_override(), 12);
  EXPECT_EQ(reply(R"j({"cmd":"ws_margin","value":-1})j")["override"], -1);
  EXPECT_EQ(reply(R"j({"cmd":"ws_hud_mode","tag_rects":7})j")["tag_rects"], 1);

  const json a = reply(R"j({"cmd":"ws_aspect","num":16,"den":9})j");
  EXPECT_EQ(a["num"], 16);
  int32_t sq_num = 0, sq_den = 0;
  gte_x_squash_ratio(&sq_num, &sq_den);
  EXPECT_EQ(sq_num, 3) << "16:9 gives 3:4";
  EXPECT_EQ(sq_den, 4);
  reply(R"j({"cmd":"ws_aspect","num":4,"den":3})j");
  gte_x_squash_ratio(&sq_num, &sq_den);
  EXPECT_EQ(sq_num, sq_den) << "4:3 is no squash";

  EXPECT_EQ(reply(R"j({"cmd":"ws_far_threshold","t":777})j")["threshold"], 777);
  EXPECT_EQ(reply(R"j({"cmd":"ws_far_threshold","t":-123456789})j")["threshold"], 777) << "the keep value";
  const json dome = reply(R"j({"cmd":"ws_dome","on":5})j");
  EXPECT_EQ(dome["on"], 1);
  EXPECT_EQ(dome["num"], 16);
  int32_t num = 0, den = 0;
  gte_dome_ratio(&num, &den);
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

TEST_F(DbgGeometry, PgxpListingsKeepTheirBounds) {
  dbgtest::Poller poll;
  // Upper-case names are not register spaces; "gte" from 31 lists one slot.
  EXPECT_TRUE(reply(R"j({"cmd":"pgxp_shadow","space":"gte","index":31,"count":5})j")["slots"].size() <= 1u);
  EXPECT_TRUE(reply(R"j({"cmd":"pgxp_shadow","space":"gpr","index":30,"count":9})j")["slots"].size() <= 4u);
  const json miss = reply(R"j({"cmd":"pgxp_miss_ring","count":0})j");
  EXPECT_EQ(miss["entries"], json::array());
  EXPECT_TRUE(miss["total"].is_number());
}

TEST_F(DbgGeometry, RenderPassAndStereoAnswerTheRenderer) {
  dbgtest::Poller poll;
  const json on = reply("render_pass_refuse");
  EXPECT_EQ(on["on"], 1);
  EXPECT_EQ(on["status"], pass_status(0));
  EXPECT_EQ(reply(R"j({"cmd":"render_pass_refuse","on":0})j")["on"], 0);

  const json stats = reply("render_pass_stats");
  for (const char* k : {"plans", "dropped", "admission", "last_failure", "last_abort_detail", "span_fail", "status",
                        "local_status", "image_bytes"})
    EXPECT_TRUE(stats.contains(k)) << k;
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
  const int32_t cpu = pgxp_cpu_mode(), fallback = pgxp_position_fallback(), preserve = pgxp_preserve_projection(),
                cull = pgxp_culling();
  const float tolerance = pgxp_tolerance();
  const int geometry = gte_geometry_correction_enabled();
  const uint32_t texture = gpu_pgxp_forced();
  {
    dbgtest::Poller poll;
    const json j = reply(R"j({"cmd":"pgxp","cpu_mode":1,"culling":0,"preserve_projection":1,"tolerance":"2.5"})j");
    EXPECT_EQ(j["cpu_mode"], 1);
    EXPECT_EQ(j["culling"], 0);
    EXPECT_EQ(j["preserve_projection"], 1);
    EXPECT_DOUBLE_EQ(j["tolerance"].get<double>(), 2.5);
    for (const char* k : {"suppress", "active", "depth_buffer", "depth_tris", "depth_clear_reasons"})
      EXPECT_TRUE(j.contains(k)) << k;
    EXPECT_EQ(pgxp_cpu_mode(), 1);
    EXPECT_EQ(reply(R"j({"cmd":"pgxp","culling":-1})j")["culling"], 0) << "negative leaves it";

    const json g = reply("geom_correction");
    EXPECT_EQ(g["pgxp"]["cpu_mode"], 1);
    EXPECT_EQ(g["pgxp"]["word"].size(), 6u);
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

}  // namespace
