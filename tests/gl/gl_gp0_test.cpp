// GP0 transfer streams through the "opengl" table: every GL surface takes the
// uploaded words, and VRAM read through the backend is the software result,
// with GL's drawing read back first.
#include <gtest/gtest.h>

#include <vector>

#include "gl/gl_renderer.h"
#include "gl/render_ring.h"
#include "gl/render_thread.h"
#include "gl_fixture.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "devices/hooks/gpu_ports.h"
#include "gpu/soft_raster.h"

using namespace glt;

namespace {

uint32_t vtx(int x, int y) {
  return (static_cast<uint32_t>(y) & 0x7FF) << 16 | (static_cast<uint32_t>(x) & 0x7FF);
}

void gp0(std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) gp0_write(w);
}

// Uploads of the golden upload/copy stream plus transfers that wrap both
// edges and carry the mask bit.
void upload_stream() {
  gp0({0xA0000000, vtx(8, 8), (32u << 16) | 32u});
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; x += 2) {
      auto c = [y](int xx) { return static_cast<uint32_t>(xx | (y & 31) << 5 | ((xx ^ y) & 31) << 10); };
      gp0_write(c(x) | c(x + 1) << 16);
    }
  gp0({0xA0000000, vtx(150, 150), (2u << 16) | 4u, 0x7FFF7FFF, 0x7FFF7FFF, 0x001F001F, 0x001F001F});
  gp0({0xA0000000, vtx(1020, 510), (4u << 16) | 8u});  // wraps right and bottom
  for (int i = 0; i < 16; ++i) gp0_write(0x80000000u | static_cast<uint32_t>(0x421 * i) << 16 | (0x8000u + i));
}

std::vector<uint16_t> software_result() {
  backend_set_active_table(nullptr, BACKEND_SOFTWARE);
  soft_set_vram(gpu_vram);
  gpu_reset(1);
  gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u, 0xE5000000});
  upload_stream();
  return std::vector<uint16_t>(gpu_vram, gpu_vram + 1024 * 512);
}

class GlGp0 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gl_window()) GTEST_FAIL() << "no OpenGL window (run under xvfb-run)";
  }
  void TearDown() override {
    stop_renderer();
    backend_set_active_table(nullptr, BACKEND_SOFTWARE);
    soft_set_vram(gpu_vram);
  }
};

TEST_F(GlGp0, UploadsReachEverySurfaceAtEachScale) {
  const std::vector<uint16_t> expected = software_result();
  for (int scale : {1, 2}) {
    ASSERT_EQ(start_renderer(scale, gpu_vram), 1);
    backend_set_active_table(gl_direct_ops(), BACKEND_OPENGL);
    gpu_reset(1);
    gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u, 0xE5000000});
    gl_upload_cpu_vram();  // the start-up's whole-VRAM upload must not hide the stream's
    upload_stream();
    std::vector<uint16_t> actual(1024 * 512);
    backend_vram_transfer_out(0, 0, 1024, 512, actual.data());
    EXPECT_TRUE(actual == expected) << "scale " << scale;
    int32_t count = -1, box[4];
    EXPECT_EQ(vram_diff(&count, box, nullptr, nullptr), 1);
    EXPECT_EQ(count, 0) << "scale " << scale << " first at " << box[0] << "," << box[1];
    stop_renderer();
  }
}

TEST_F(GlGp0, ReadsThroughTheTableSeeGlDrawingFirst) {
  ASSERT_EQ(start_renderer(2, gpu_vram), 1);
  backend_set_active_table(gl_direct_ops(), BACKEND_OPENGL);
  gpu_reset(1);
  gl_upload_cpu_vram();
  glBindFramebuffer(GL_FRAMEBUFFER, g_glr.vram_fbo);
  gl_clear_rect(4, 4, 2, 2, 0.0f, 0.0f, 1.0f);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  uint16_t words[4] = {};
  backend_vram_transfer_out(4, 4, 2, 2, words);
  for (uint16_t w : words) EXPECT_EQ(w, 0x7C00);
  EXPECT_EQ(backend_vram_read(5, 5), 0x7C00);
}

}  // namespace

// The same stream through the threaded table: the render thread executes it
// on its own context, and reading VRAM back drains the ring first.
TEST_F(GlGp0, ThreadedUploadsEqualTheDirectResult) {
  const std::vector<uint16_t> expected = software_result();
  ASSERT_EQ(start_renderer(2, gpu_vram), 1);
  backend_set_active_table(gl_direct_ops(), BACKEND_OPENGL);
  gpu_reset(1);
  gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u, 0xE5000000});
  gl_upload_cpu_vram();
  ASSERT_EQ(render_thread_start(2), 1);
  ASSERT_EQ(render_thread_active(), 1);
  ASSERT_NE(gl_backend_ops(), gl_direct_ops());
  backend_set_active_table(gl_backend_ops(), BACKEND_OPENGL);
  upload_stream();
  RingStats stats{};
  ring_stats(&stats);
  EXPECT_GE(stats.records, 3u) << "the uploads went past the ring";
  std::vector<uint16_t> actual(1024 * 512);
  backend_vram_transfer_out(0, 0, 1024, 512, actual.data());
  EXPECT_TRUE(actual == expected);
  render_thread_stop();
  EXPECT_EQ(render_thread_active(), 0);
  int32_t count = -1, box[4];
  EXPECT_EQ(vram_diff(&count, box, nullptr, nullptr), 1);
  EXPECT_EQ(count, 0) << "first at " << box[0] << "," << box[1];
}
