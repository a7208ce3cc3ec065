// The GP0 primitive executor, observed through a recording renderer table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu_test_util.h"

using namespace gputest;

namespace {

uint32_t vtx(int x, int y) {
  // Packs two signed 11-bit coordinates, y in the upper half. The cast to unsigned keeps the low
  // bits of a negative value: -600 becomes 2048 - 600 = 0x5A8.
  return (static_cast<uint32_t>(y) & 0x7FF) << 16 | (static_cast<uint32_t>(x) & 0x7FF);
}

// Draws go to a recording table instead of the rasterizer, so the tests check the calls and their
// arguments, not pixels.
class Gp0Executor : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_gpu();
    use_recording();
  }
  void TearDown() override { backend_set_active_table(nullptr, 0); }
  // Picks the drawing calls by name and leaves out state calls such as "semi" and "mod". It does
  // not clear the record, so counts add up until a test calls recorded().clear().
  std::vector<std::string> draws() {
    std::vector<std::string> out;
    for (const auto& s : recorded())
      if (s.find("tri") != std::string::npos || s.find("rect") != std::string::npos ||
          s.find("line") != std::string::npos)
        out.push_back(s);
    return out;
  }
};

TEST_F(Gp0Executor, PolygonSizeLimit) {
  gp0({0x20000000, vtx(-600, 0), vtx(500, 0), vtx(0, 100)});
  EXPECT_TRUE(draws().empty()) << "x extent 1100";
  // Extents of exactly 1023 by 511 are still drawn.
  gp0({0x20000000, vtx(0, 0), vtx(1023, 0), vtx(0, 511)});
  ASSERT_EQ(draws().size(), 1u);
  gp0({0x20000000, vtx(0, 0), vtx(10, 0), vtx(0, 512)});
  // The count stays at 1 from the triangle before, so the new one added nothing.
  EXPECT_EQ(draws().size(), 1u) << "y extent 512 dropped";
}

TEST_F(Gp0Executor, FlatTriangleCallOrderAndOffset) {
  // The drawing offset has x in the low 11 bits and y from bit 11: here 10 and 20, added to each
  // vertex below.
  gp0({0xE5000000 | (20u << 11) | 10u});
  recorded().clear();
  // Bit 1 of the command byte 0x22 turns semi-transparency on. The colour has red in its low byte,
  // and 255 >> 3 gives the expected 31.
  gp0({0x220000FF, vtx(0, 0), vtx(10, 0), vtx(0, 10)});
  ASSERT_EQ(recorded().size(), 2u);
  EXPECT_EQ(recorded()[0], "semi 1 0");
  EXPECT_EQ(recorded()[1], "flat_tri 10 20 20 20 10 30 c=31");
}

TEST_F(Gp0Executor, OutsideDrawAreaIsDroppedButTouchingIsDrawn) {
  // The two words set the top left and bottom right corners, x in the low 10 bits and y from bit
  // 10.
  gp0({0xE3000000 | (100u << 10) | 100u, 0xE4000000 | (200u << 10) | 200u});
  recorded().clear();
  gp0({0x20000000, vtx(0, 0), vtx(99, 0), vtx(0, 99)});
  EXPECT_TRUE(draws().empty());
  // The triangle itself never covers (100, 100), but its bounding box reaches that corner of the
  // area. The test is made on the box, so the triangle is sent on.
  gp0({0x20000000, vtx(0, 0), vtx(100, 0), vtx(0, 100)});
  EXPECT_EQ(draws().size(), 1u);
}

TEST_F(Gp0Executor, TexturedPolygonOutsideTheAreaStillSetsThePage) {
  gp0({0xE3000000 | (100u << 10) | 100u, 0xE4000000 | (200u << 10) | 200u});
  recorded().clear();
  const uint32_t page = 0x1FF;  // x 15, y 1, semi 3, depth 3
  // The page travels in the upper half of the second texture word. It has to reach the status
  // register even though nothing is drawn, because later rectangles take their page from that
  // state.
  gp0({0x24808080, vtx(0, 0), 0x00000000, vtx(10, 0), page << 16, vtx(0, 10), 0});
  EXPECT_TRUE(draws().empty());
  EXPECT_EQ(gpu_read_status() & 0x1FF, 0x1FFu);
}

TEST_F(Gp0Executor, TexturedTriangleDecodesClutPageAndModulation) {
  const uint32_t clut = (300u << 6) | (32u >> 4);  // CLUT x 32, y 300
  // The first texture word carries the CLUT and the second the page, each in its upper half; the
  // lower half is u, then v. The colour 0x102030 is blue, green, red, so the modulation arrives as
  // 48 32 16, and the low bit of 0x25 gives the final 1.
  gp0({0x25102030, vtx(0, 0), clut << 16 | 0x0201, vtx(10, 0), 0x00850403, vtx(0, 10), 0x0605});
  auto d = draws();
  ASSERT_EQ(recorded().size(), 3u);
  EXPECT_EQ(recorded()[0], "mod 48 32 16 1");
  EXPECT_EQ(recorded()[1], "semi 0 0");
  EXPECT_EQ(recorded()[2], "tex_tri 0 0 10 0 0 10 uv=1,2 3,4 5,6 clut=32,300 page=0x85");
}

TEST_F(Gp0Executor, QuadsSplitIntoABCAndCBD) {
  // The four colours are 1 to 4, and all become 0 when cut to five bits.
  gp0({0x38000001, vtx(0, 0), 0x02, vtx(10, 0), 0x03, vtx(0, 10), 0x04, vtx(10, 10)});
  auto d = draws();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], "shaded_tri 0 0 10 0 0 10 c=0,0,0");
  EXPECT_EQ(d[1], "shaded_tri 0 10 10 0 10 10 c=0,0,0");
  recorded().clear();
  // Only the second triangle of this quad exceeds the size limit.
  gp0({0x28000000, vtx(0, 0), vtx(10, 0), vtx(0, 10), vtx(1030, 10)});
  // The limit is applied to each half: the second spans x from 0 to 1030, while the first is only
  // 10 wide.
  d = draws();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], "flat_tri 0 0 10 0 0 10 c=0");
}

TEST_F(Gp0Executor, TexturedQuadAsRectangle) {
  gp0({0xE5000000 | (1u << 11) | 2u});
  recorded().clear();
  // Builds a 32 x 32 square on screen with texture corners 0,0 and u1,v1 in the order top left,
  // top right, bottom left, bottom right.
  auto quad = [](int u1, int v1) {
    gp0({0x2C808080, vtx(10, 20), 0x00000000, vtx(42, 20), 0x00080000u | static_cast<uint32_t>(u1), vtx(10, 52),
         static_cast<uint32_t>(v1) << 8, vtx(42, 52), static_cast<uint32_t>(v1) << 8 | static_cast<uint32_t>(u1)});
  };
  quad(32, 32);
  auto d = draws();
  ASSERT_EQ(d.size(), 1u);
  // The offset 2,1 moves 10,20 to 12,21. Texture and screen sizes agree here; with 64 texels
  // across 32 pixels the next quad needs the stretched call.
  EXPECT_EQ(d[0], "tex_rect 12 21 32 32 uv=0,0 clut=0,0 page=0x8");
  recorded().clear();
  quad(64, 32);
  d = draws();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], "tex_rect_stretched 12 21 32 32 uv=0,0..64,32 clut=0,0 page=0x8");
  recorded().clear();
  // Vertex order TL, TR, BR, BL is not the rectangle layout: two triangles.
  gp0({0x2C808080, vtx(10, 20), 0, vtx(42, 20), 0x00080020, vtx(42, 52), 0x2020, vtx(10, 52), 0x2000});
  EXPECT_EQ(draws().size(), 2u);
}

TEST_F(Gp0Executor, SemiTransparentFlatQuadBecomesOneRect) {
  gp0({0xE5000000 | (5u << 11) | 5u});
  recorded().clear();
  // The colour 0x1F is 31, and 31 >> 3 gives c=3. The offset of 5 moves the corner to 15,25.
  gp0({0x2A00001F, vtx(10, 20), vtx(50, 20), vtx(10, 60), vtx(50, 60)});
  auto d = draws();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], "flat_rect 15 25 40 40 c=3");
  recorded().clear();
  gp0({0x2800001F, vtx(10, 20), vtx(50, 20), vtx(10, 60), vtx(50, 60)});
  EXPECT_EQ(draws().size(), 2u) << "opaque: two triangles";
}

TEST_F(Gp0Executor, FullViewFlatQuadIsOneRectangle) {
  gp1_write(0x08000001);  // 320 x 240 display
  recorded().clear();
  // An opaque quad that covers the whole display is the exception to the two triangles seen for
  // the smaller opaque quad above.
  gp0({0x28000000, vtx(0, 0), vtx(320, 0), vtx(0, 240), vtx(320, 240)});
  auto d = draws();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], "flat_rect 0 0 320 240 c=0");
}

TEST_F(Gp0Executor, RectangleSizesAndDropRules) {
  // The size word asks for 2048 x 512. The flat rectangle is held at 1023 x 511, while masking the
  // textured one gives 0 x 0, so it is not drawn.
  gp0({0x60000000, vtx(0, 0), 0x02000800});
  gp0({0x64000000, vtx(0, 0), 0, 0x02000800});
  auto d = draws();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], "flat_rect 0 0 1023 511 c=0") << "flat sizes saturate, textured ones are masked";

  // The area starts at 100,100 and the largest rectangle below ends at 15,15, so all six lie
  // wholly outside it.
  gp0({0xE3000000 | (100u << 10) | 100u, 0xE4000000 | (200u << 10) | 200u});
  recorded().clear();
  gp0({0x6C000000, vtx(0, 0), 0});  // textured 1x1: never dropped
  gp0({0x78000000, vtx(0, 0)});     // flat 16x16: never dropped
  gp0({0x68000000, vtx(0, 0)});     // flat 1x1: dropped
  gp0({0x70000000, vtx(0, 0)});     // flat 8x8: dropped
  gp0({0x74000000, vtx(0, 0), 0});  // textured 8x8: dropped
  gp0({0x7C000000, vtx(0, 0), 0});  // textured 16x16: dropped
  d = draws();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], "tex_rect 0 0 1 1 uv=0,0 clut=0,0 page=0x0");
  EXPECT_EQ(d[1], "flat_rect 0 0 16 16 c=0");
}

TEST_F(Gp0Executor, TexturedRectangleUsesThePageStateAndKeepsIt) {
  gp0({0xE1000000 | 0x1A5});  // page x 5, semi 1, depth 3 -> page word
  recorded().clear();
  // The CLUT half holds y 7 above x 2, and x counts in steps of 16, hence 32,7. A rectangle has no
  // page word, so the page comes from the state set above.
  gp0({0x7D102030, vtx(4, 8), (7u << 22 | 2u << 16) | 0x0403});
  ASSERT_EQ(recorded().size(), 3u);
  EXPECT_EQ(recorded()[0], "mod 48 32 16 1");
  EXPECT_EQ(recorded()[1], "semi 0 1");
  EXPECT_EQ(recorded()[2], "tex_rect 4 8 16 16 uv=3,4 clut=32,7 page=0x1a5");
  EXPECT_EQ(gpu_read_status() & 0x1FF, 0x1A5u);
}

TEST_F(Gp0Executor, LineLengthLimit) {
  // The x distance is 1024, one more than allowed; the next line spans 1023 and is drawn.
  gp0({0x40000000, vtx(-512, 0), vtx(512, 0)});
  EXPECT_TRUE(draws().empty());
  gp0({0x40000000, vtx(-511, 0), vtx(512, 0)});
  ASSERT_EQ(draws().size(), 1u);
  EXPECT_EQ(draws()[0], "line -511 0 512 0 c=0");
  recorded().clear();
  // Each end has its own colour: full red is 31, and full green is 31 << 5 = 992.
  gp0({0x500000FF, vtx(0, 0), 0x0000FF00, vtx(5, 5)});
  ASSERT_EQ(draws().size(), 1u);
  EXPECT_EQ(draws()[0], "shaded_line 0 0 5 5 c=31,992");
}

// With widescreen and precise geometry off, every hook of the executor is the
// identity: no precise or perspective values reach the renderer, and vertices
// arrive exactly as decoded plus the offset.
TEST_F(Gp0Executor, HooksAreTheIdentityWhenFeaturesAreOff) {
  gp0({0xE5000000 | (3u << 11) | 7u});
  recorded().clear();
  gp0({0x3C808080, vtx(1, 2), 0, 0x808080, vtx(30, 4), 0x00080000, 0x808080, vtx(5, 40), 0x1000, 0x808080, vtx(33, 41),
       0x1010});
  // The last corner is at y 53 instead of 52, which keeps this quad from being turned into a
  // rectangle.
  gp0({0x2C808080, vtx(10, 20), 0, vtx(42, 20), 0x00080020, vtx(10, 52), 0x2000, vtx(42, 53), 0x2020});
  for (const auto& s : recorded()) {
    EXPECT_EQ(s.find("precise"), std::string::npos) << s;
    EXPECT_EQ(s.find("perspective"), std::string::npos) << s;
  }
  auto d = draws();
  ASSERT_EQ(d.size(), 4u);
  // Only the start of the text is compared, and each substr length must equal that of its literal.
  // The first vertex 1,2 plus the offset 7,3 gives 8 5.
  EXPECT_EQ(d[0].substr(0, 31), "shtex_tri 8 5 37 7 12 43 uv=0,0");
  EXPECT_EQ(d[1].substr(0, 34), "shtex_tri 12 43 37 7 40 44 uv=0,16");
  EXPECT_EQ(d[2].substr(0, 26), "tex_tri 17 23 49 23 17 55 ");
  EXPECT_EQ(d[3].substr(0, 26), "tex_tri 17 55 49 23 49 56 ");
}

TEST_F(Gp0Executor, ShadedQuadCapture) {
  gpu_quad_capture_arm();
  gp0({0x38000001, vtx(0, 0), 0x02, vtx(10, 0), 0x03, vtx(0, 10), 0x04, vtx(10, 10)});
  const GpuCapturedQuad* list = nullptr;
  ASSERT_EQ(gpu_quad_capture_take(&list), 1u);
  EXPECT_EQ(list[0].x[3], 10);
  // The capture keeps the colours as sent, 1 to 4, where the draw calls see them cut down to 0.
  EXPECT_EQ(list[0].colour[0], 1u);
  EXPECT_EQ(list[0].colour[3], 4u);
  gp0({0x38000001, vtx(0, 0), 0x02, vtx(10, 0), 0x03, vtx(0, 10), 0x04, vtx(10, 10)});
  // Taking the list ended the capture, so the quad sent afterwards is not added and the count
  // stays at 1.
  EXPECT_EQ(gpu_quad_capture_take(&list), 1u) << "disarmed after take";
}

}  // namespace
