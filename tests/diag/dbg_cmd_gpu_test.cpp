// The GPU commands: VRAM peeks, a status read that leaves the guest alone,
// and screenshots written into the debug folder.
#include <gtest/gtest.h>

#include <fstream>

#include "dbg_fixture.h"
#include "diag/dbg_paths.h"
#include "content/texpack.h"
#include "gpu/gpu.h"
#include "gpu/gte.h"
#include "support/test_support.h"

using nlohmann::json;

namespace {

// Checks the GPU commands against VRAM, the display registers and the counters that the GPU code
// keeps. Requests go through the same server fixture as the geometry tests, and screenshots land
// in a temporary folder. Tests write VRAM and GP1 directly, so the GPU is reset both before and
// after each of them.
class DbgGpuCommands : public dbgtest::Server {
 protected:
  void SetUp() override {
    dbgtest::Server::SetUp();
    gpu_reset(1);
    dbg_debug_folder_set(dir_.path().c_str());
  }
  void TearDown() override {
    // Cleared before dir_ is destroyed with the fixture, so the server is not left pointing at a
    // deleted folder.
    dbg_debug_folder_set(nullptr);
    gpu_reset(1);
    dbgtest::Server::TearDown();
  }
  qrtest::TempDir dir_;
};

TEST_F(DbgGpuCommands, VramPeekReadsPixelsAndZeroOutside) {
  dbgtest::Poller poll;
  uint16_t* vram = gpu_vram_pointer();
  vram[10 * 1024 + 20] = 0x7C1F;
  vram[10 * 1024 + 21] = 0x03E0;
  const json j = reply(R"j({"cmd":"vram_peek","x":20,"y":10,"w":2})j");
  // Pixels are printed as 16-bit values with the high digit first, not as bytes in memory order,
  // which would begin 1f7c. Without h a single line is read.
  EXPECT_EQ(j["hex"], "7c1f03e0");
  // The first pixel is the last one in VRAM and the second lies at column 1024. It must read as 0
  // and not wrap round; substr(4) skips the first pixel's four digits.
  EXPECT_EQ(reply(R"j({"cmd":"vram_peek","x":1023,"y":511,"w":2})j")["hex"].get<std::string>().substr(4), "0000");
  // The width is capped at 128, which bounds the size of a reply.
  EXPECT_EQ(reply(R"j({"cmd":"vram_peek","w":1000,"h":0})j")["w"], 128);
}

// NCLIP statistics: the reply shows the tables before the request's own reset
// and exact switch act.
TEST_F(DbgGpuCommands, NclipStatsAnswerBeforeTheirReset) {
  dbgtest::Poller poll;
  const int exact = nclip_exact();
  // Starts from empty tables, so the single site expected below can come only from the next two
  // calls.
  nclip_stats_reset();
  nclip_sign_for_site(7, 0x80012340u);
  // Same address with the opposite sign: both evaluations must be added to one row and not open a
  // second.
  nclip_sign_for_site(-7, 0x80012340u);
  const json j = reply(R"j({"cmd":"nclip_stats","reset":1,"exact":0})j");
  ASSERT_EQ(j["sites"].size(), 1u) << j.dump();
  EXPECT_EQ(j["sites"][0][0], "0x80012340");
  EXPECT_EQ(j["sites"][0][1], 2) << "two evaluations";
  EXPECT_EQ(j["sites"][0][3], 2) << "neither matched an NCLIP";
  EXPECT_EQ(j["exact"], exact) << "exact changes after the reply is built";
  for (const char* k : {"enabled", "hits", "fallbacks", "disagreements"}) EXPECT_TRUE(j[k].is_number()) << k;
  EXPECT_EQ(j["funcs"], json::array());
  const json after = reply("nclip_stats");
  // The previous request carried the reset, so its effect first shows in this reply.
  EXPECT_EQ(after["sites"], json::array());
  EXPECT_EQ(after["hits"], 0);
  EXPECT_EQ(after["exact"], 0);
  nclip_set_exact(exact);
}

TEST_F(DbgGpuCommands, GpuStateDoesNotTouchTheGuestsStatusPoll) {
  dbgtest::Poller poll;
  // Taken before the first request; the same values must hold after the thousand reads below, or
  // debugging would change what the guest sees.
  const uint32_t polls = g_gpu_aux.gpustat_poll_count, raised = g_gpu_aux.pollhack_raise;
  const json first = reply("gpu_state");
  // More than the poll hack's period of guest reads, which would flip the field bit and raise VBlank.
  for (int i = 0; i < 1000; ++i) dbgtest::ask(port_, "gpu_state");
  EXPECT_EQ(reply("gpu_state")["gpustat"], first["gpustat"]);
  EXPECT_EQ(g_gpu_aux.gpustat_poll_count, polls);
  EXPECT_EQ(g_gpu_aux.pollhack_raise, raised);
  const json j = reply("gpu_state");
  for (const char* k : {"display_x", "width", "depth", "h_display", "gp0_writes", "draw_area", "draw_offset",
                        "vertical_split", "ws"})
    EXPECT_TRUE(j.contains(k)) << k;
  // The widescreen engine's status record, nested as it is kept.
  for (const char* k : {"configured", "squash", "nw_extra", "auto_ui", "aspect_cone", "terrain_angle", "backdrop"})
    EXPECT_TRUE(j["ws"].contains(k)) << k;
  EXPECT_EQ(j["ws"]["aspect_cone"]["queue_highwater"].size(), 3u);
  EXPECT_TRUE(j["ws"]["backdrop"].contains("short"));
}

TEST_F(DbgGpuCommands, ScreenshotsGoToTheDebugFolder) {
  dbgtest::Poller poll;
  // A 320x240 15-bit display.
  gp1_write(0x03000000);  // display on
  gp1_write(0x08000001);  // 320 wide, NTSC
  // The end of the horizontal range goes in from bit 12, at 8 GPU clocks per pixel: 0x260 + 2560 =
  // 0xC60, giving 0x06C60260.
  gp1_write(0x06000000 | (0x260 + 320 * 8) << 12 | 0x260);
  // The end line goes in from bit 10: 0x10 + 240 = 0x100, giving 0x07040010.
  gp1_write(0x07000000 | (0x10 + 240) << 10 | 0x10);
  const json shot = reply(R"j({"cmd":"screenshot_file","path":"a.png"})j");
  ASSERT_EQ(shot["ok"], true) << shot.dump();
  EXPECT_EQ(shot["path"], "a.png");
  const std::vector<uint8_t> png = qrtest::read_file(dir_ / "debug/a.png");
  // Guards the reads below. The 8-byte signature, chunk length and chunk type fill bytes 0 to 15,
  // then width and height take 16 to 23.
  ASSERT_GT(png.size(), 24u);
  // PNG stores its integers with the high byte first.
  const auto be32 = [&](size_t at) { return png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]; };
  EXPECT_EQ(be32(16), static_cast<int>(shot["width"]));
  EXPECT_EQ(be32(20), static_cast<int>(shot["height"]));
  EXPECT_EQ(reply(R"j({"cmd":"screenshot_file","path":"../b.png"})j")["error"], DBG_PATH_REFUSED);
  // Without a path the command falls back to a fixed name, still inside the debug folder.
  EXPECT_EQ(reply("dump_buffer")["path"], "psx_buffer.png");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "debug/psx_buffer.png"));
}

}  // namespace

namespace {

// The renderer switches share one handler; a value past a switch's largest is 0.
TEST_F(DbgGpuCommands, RendererSwitchesApplyAndReadBack) {
  dbgtest::Poller poll;
  struct Case {
    const char* request;
    const char* key;
    int value;
  };
  // The current modes are kept as replies and sent back through the same commands afterwards, so
  // the test needs no direct access to the renderer.
  const json before_aa = reply("post_aa"), before_ablate = reply("gl_ws_ablate");
  // 7 and 4 lie past their switch's largest value and fall back to 0 instead of being clamped to
  // the maximum.
  for (const Case& c : {Case{R"j({"cmd":"post_aa","mode":2})j", "mode", 2}, Case{R"j({"cmd":"post_aa","mode":7})j", "mode", 0},
                        Case{R"j({"cmd":"gl_ws_ablate","mode":3})j", "mode", 3},
                        Case{R"j({"cmd":"gl_ws_ablate","mode":4})j", "mode", 0}})
    EXPECT_EQ(reply(c.request)[c.key], c.value) << c.request;
  reply(R"j({"cmd":"post_aa","mode":)j" + before_aa["mode"].dump() + "}");
  reply(R"j({"cmd":"gl_ws_ablate","mode":)j" + before_ablate["mode"].dump() + "}");
  EXPECT_TRUE(reply("fmv_chroma").contains("frames"));
  reply("capture_quads");
  const json q = reply("get_quads");
  EXPECT_EQ(q["count"], 0);
  EXPECT_EQ(q["quads"], json::array());
}

}  // namespace

namespace {

TEST_F(DbgGpuCommands, HdTexturesChecksItsSwitchesAndNeedsAPack) {
  dbgtest::Poller poll;
  EXPECT_EQ(reply(R"j({"cmd":"hd_textures","replacements":2})j")["error"], "replacements and dump must be 0 or 1");
  HdDiag d{};
  hd_diag(&d);
  // The refusal applies only when no pack root is set, which depends on the setup running the
  // test. The null check has to come before the look at the first character.
  if (!d.root || !*d.root) {
    EXPECT_EQ(reply(R"j({"cmd":"hd_textures","reload":1})j")["error"],
              "no texture pack is configured; enable the mod and click Play");
  }
  // A plain request must answer with or without a pack, so this part runs unconditionally.
  const json j = reply("hd_textures");
  for (const char* k : {"root", "active", "backend", "replacement_backend_supported", "decoded_bytes", "diagnostic"})
    EXPECT_TRUE(j.contains(k)) << k;
}

}  // namespace
