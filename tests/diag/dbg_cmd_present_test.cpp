// The renderer and presentation commands without a GL context: the rings read
// back what was pushed, images land in the debug folder, and the GL-only rows
// say the pipeline is not there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dbg_fixture.h"
#include "diag/dbg_paths.h"
#include "diag/latency.h"
#include "gl/postfx.h"
#include "support/png_check.h"
#include "support/test_support.h"

using nlohmann::json;

namespace {

// Pushes known images into the presented-image ring and checks the files and replies that the
// presentation commands make from them, then tries the renderer commands with no GL pipeline
// behind them. The image ring and the bloom settings are shared by the whole process, so the
// fixture empties the ring on both sides of a test and restores the bloom values. Files go to a
// temporary debug folder, where the tests can decode them or show that a refused request wrote
// nothing.
class DbgPresent : public dbgtest::Server {
 protected:
  void SetUp() override {
    dbgtest::Server::SetUp();
    dbg_debug_folder_set(dir_.path().c_str());
    present_image_ring_reset_for_test();
    // Negative strength and threshold are out of range and change nothing, so this call only reads
    // the present values for TearDown to restore.
    bloom_debug(-1.0f, -1.0f, 0.0, &bloom_);
  }
  void TearDown() override {
    BloomDebugInfo ignored{};
    bloom_debug(bloom_.strength, bloom_.threshold, 0.0, &ignored);
    present_image_ring_reset_for_test();
    dbg_debug_folder_set(nullptr);
    dbgtest::Server::TearDown();
  }
  qrtest::TempDir dir_;
  BloomDebugInfo bloom_{};
};

TEST_F(DbgPresent, PresentedImagesAreWrittenByFrameOrSequence) {
  std::vector<uint8_t> rgba(160 * 4 * 120);
  // Fills one colour and leaves alpha at 0, which must not matter because the file holds only RGB.
  for (size_t i = 0; i < rgba.size(); i += 4) rgba[i] = 0xFF, rgba[i + 1] = 0x80, rgba[i + 2] = 0x08;
  // The row pitch is given in bytes, 640 for 160 RGBA pixels. After the reset the three pushes get
  // sequences 1 to 3 for frames 10 to 12.
  for (int f = 10; f < 13; ++f) present_image_ring_push(f, rgba.data(), 160, 160 * 4, 0);
  dbgtest::Poller poll;
  const json st = reply("present_image_ring_stats");
  EXPECT_EQ(st["oldest"], 10);
  EXPECT_EQ(st["newest"], 12);
  EXPECT_EQ(st["count"], 3);
  EXPECT_EQ(st["capacity"], 600);
  EXPECT_EQ(st["height"], 120);

  const json byframe = reply(R"j({"cmd":"present_image_ring_get","frame":11,"path":"t11.png"})j");
  EXPECT_EQ(byframe["frame"], 11);
  // The sequence in the reply is the one asked for, so -1 means that the image was chosen by
  // frame.
  EXPECT_EQ(byframe["sequence"], -1);
  EXPECT_EQ(byframe["width"], 160);
  std::vector<uint8_t> rgb(160 * 120 * 3);
  // The ring keeps fewer bits than it is given: red 0xFF comes back as 0xF8, its top five bits.
  // 0x80 and 0x08 have no lower bits to lose and return unchanged.
  for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 0xF8, rgb[i + 1] = 0x80, rgb[i + 2] = 0x08;
  pngcheck::expect_decodes_to(qrtest::read_file(dir_ / "debug/t11.png"), rgb, 160, 120);

  // The sequence wins over the frame.
  const json byseq = reply(R"j({"cmd":"present_image_ring_get","frame":11,"sequence":3,"path":"s.png"})j");
  // Sequence 3 is frame 12, although the request also names frame 11.
  EXPECT_EQ(byseq["frame"], 12);
  EXPECT_EQ(byseq["sequence"], 3);

  struct Case {
    const char* request;
    const char* error;
  };
  // Frame 10 is in the ring, so its refusal can only come from the path. Frame 99 has an
  // acceptable path and fails on the lookup instead.
  for (const Case& c : {
           Case{R"j({"cmd":"present_image_ring_get","path":"x.png"})j", "need frame or sequence and path"},
           Case{R"j({"cmd":"present_image_ring_get","frame":3})j", "need frame or sequence and path"},
           Case{R"j({"cmd":"present_image_ring_get","frame":99,"path":"x.png"})j", "image not in presented-image ring"},
           Case{R"j({"cmd":"present_image_ring_get","frame":10,"path":"../x.png"})j",
                "path must be a relative name inside the debug folder"},
           Case{"display_ring_get", "missing frame"},
           Case{R"j({"cmd":"display_ring_get","frame":4})j", "missing path"},
           Case{R"j({"cmd":"display_ring_aux","frame":4,"path":"/abs"})j",
                "path must be a relative name inside the debug folder"},
           Case{"gpu_frame_dump", "missing frame"},
           Case{"host_osd_shot", "need path"},
           Case{R"j({"cmd":"host_osd_shot","path":"o.png"})j", "no host OSD text image"},
           Case{"gl_fbo_peek", "GL pipeline inactive or rect out of range"},
           Case{"gl_vram_diff", "GL pipeline inactive"},
       }) {
    const json j = reply(c.request);
    EXPECT_EQ(j["error"], c.error) << c.request;
  }
  // This is where "../x.png" would land, one level above the debug subfolder, so the refusal must
  // come before any file is opened.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x.png"));
}

TEST_F(DbgPresent, RendererReadersAnswerTheirShapes) {
  dbgtest::Poller poll;
  // Without a render thread its fragment still reports the thread inactive.
  EXPECT_EQ(reply("render_thread")["active"], 0);
  EXPECT_TRUE(reply("frame_gen").contains("enabled"));
  const json interp = reply("gl_interp");
  EXPECT_TRUE(interp["source"] == "vblank" || interp["source"] == "flip");
  // Numbers are accepted as JSON numbers or as text; one request uses both forms.
  const json bloom = reply(R"j({"cmd":"bloom","strength":"1.5","threshold":0.25})j");
  EXPECT_FLOAT_EQ(bloom["strength"].get<float>(), 1.5f);
  EXPECT_FLOAT_EQ(bloom["threshold"].get<float>(), 0.25f);
  EXPECT_EQ(bloom["timed"], 0);
  // The two values are judged separately, and a strength of 9 is dropped without an error.
  reply(R"j({"cmd":"bloom","strength":9,"threshold":0})j");
  EXPECT_FLOAT_EQ(reply("bloom")["strength"].get<float>(), 1.5f) << "out of range keeps the strength";

  const json gp = reply("gpu_ring_stats");
  EXPECT_EQ(gp["max_words"], 12);
  // The count in the reply is the number of entries found, not the number asked for. With none,
  // entries must still be an array and not null.
  const json dump = reply(R"j({"cmd":"gpu_frame_dump","frame":3,"count":999999})j");
  EXPECT_EQ(dump["count"], 0);
  EXPECT_EQ(dump["entries"], json::array());

}

}  // namespace
