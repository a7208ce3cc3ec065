// The bundled demo drawn by the OpenGL renderer: runtime_main in a child with
// --headless-opengl (a hidden window and context) runs the demo to a fixed
// frame, reads the displayed VRAM back through the active GPU table (which
// reads GL's drawing back first) and compares it with the software
// renderer's reviewed picture of the same frame. GL's rasterization rules may
// differ only where they legitimately do: a pixel on a primitive edge or a
// line end takes a value found next to it in the reviewed picture, and
// interpolation or blending may round one 5-bit step differently (two near
// the corners of shaded primitives, on a few pixels).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/startup.h"
#include "core/bus.h"
#include "core/dispatch.h"
#include "demo_child.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "guest/demo/demo.h"
#include "psx_runtime.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kShotFrame = 100;  // the frame of tests/app/demo_frame_100.png
constexpr int kFrameLimit = 6000;

int g_frames = 0;
std::vector<uint16_t> g_picture;
GpuDisplayInfo g_display{};

bool probe() {
  ++g_frames;
  if (game_entry_reached() && qrtest::demo_ram_word(DEMO_FRAME_ADDR) == kShotFrame) {
    gpu_display_info(&g_display);
    std::vector<uint16_t> vram(1024 * 512);
    backend_vram_transfer_out(0, 0, 1024, 512, vram.data());
    for (uint32_t y = 0; y < g_display.height; ++y)
      for (uint32_t x = 0; x < g_display.width; ++x)
        g_picture.push_back(vram[((g_display.display_y + y) & 511) * 1024 + ((g_display.display_x + x) & 1023)]);
    return true;
  }
  return g_frames >= kFrameLimit;
}

[[noreturn]] void run_child(const fs::path& dir, bool threaded) {
  if (threaded) setenv("PSX_RENDER_THREAD", "1", 1);
  const int status = qrtest::run_demo_child(dir, probe, {"--headless-opengl"});
  if (FILE* p = std::fopen("picture.bin", "wb")) {
    const uint32_t wh[2] = {g_display.width, g_display.height};
    std::fwrite(wh, 4, 2, p);
    std::fwrite(g_picture.data(), 2, g_picture.size(), p);
    std::fclose(p);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

std::string text_of(const fs::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

// At most one 5-bit step apart in every channel (8-bit pixels widened from 5).
bool within_steps(uint32_t a, uint32_t b, int steps) {
  for (int k = 0; k < 3; ++k)
    if (std::abs(static_cast<int>((a >> (8 * k + 3)) & 31) - static_cast<int>((b >> (8 * k + 3)) & 31)) > steps)
      return false;
  return true;
}
bool within_step(uint32_t a, uint32_t b) {
  return within_steps(a, b, 1);
}

class DemoGl : public ::testing::TestWithParam<bool> {};

TEST_P(DemoGl, FrameEqualsTheSoftwarePictureWithinGlRules) {
  const bool threaded = GetParam();
  qrtest::TempDir tmp;
  const fs::path dir = tmp.path();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) run_child(dir, threaded);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string out = text_of(dir / "out.txt");
  ASSERT_TRUE(WIFEXITED(status)) << out << text_of(dir / "err.txt");

  EXPECT_NE(out.find("quillrune: GL GPU pipeline ready (internal scale"), std::string::npos) << out;
  EXPECT_NE(out.find("GL textured batching = LLE"), std::string::npos) << out;
  EXPECT_NE(out.find("hidden OpenGL headless enabled"), std::string::npos) << out;
  EXPECT_EQ(out.find("falling back to software renderer"), std::string::npos) << out;

  const std::vector<uint8_t> raw = qrtest::read_file(dir / "picture.bin");
  ASSERT_GT(raw.size(), 8u) << "the demo never reached frame " << kShotFrame << "\n" << out;
  uint32_t wh[2];
  std::memcpy(wh, raw.data(), 8);
  const int w = static_cast<int>(wh[0]), h = static_cast<int>(wh[1]);
  std::vector<uint16_t> pixels((raw.size() - 8) / 2);
  std::memcpy(pixels.data(), raw.data() + 8, pixels.size() * 2);

  const fs::path reviewed = fs::path(QR_SOURCE_DIR) / "tests" / "app" / "demo_frame_100.png";
  int rw = 0, rh = 0, n = 0;
  uint8_t* data = stbi_load(reviewed.c_str(), &rw, &rh, &n, 3);
  ASSERT_NE(data, nullptr) << reviewed;
  std::vector<uint32_t> golden(static_cast<size_t>(rw) * rh);
  for (size_t i = 0; i < golden.size(); ++i) golden[i] = data[i * 3] | data[i * 3 + 1] << 8 | data[i * 3 + 2] << 16;
  stbi_image_free(data);
  ASSERT_EQ(rw, w);
  ASSERT_EQ(rh, h);

  int edge = 0, step = 0, step2 = 0, bad = 0, first_bad = -1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint16_t p = pixels[y * w + x];
      uint32_t actual = 0;
      for (int k = 0; k < 3; ++k) {
        const int c = (p >> (5 * k)) & 31;
        actual |= static_cast<uint32_t>(c << 3 | c >> 2) << (8 * k);
      }
      const uint32_t expected = golden[y * w + x];
      if (actual == expected) continue;
      if (within_step(actual, expected)) {
        ++step;
        continue;
      }
      // The software rasterizer truncates its 5-bit colour interpolation, so
      // near the corners of shaded and modulated primitives GL's 8-bit
      // interpolation can land two steps away.
      if (within_steps(actual, expected, 2)) {
        ++step2;
        continue;
      }
      bool near = false;
      for (int dy = -1; dy <= 1 && !near; ++dy)
        for (int dx = -1; dx <= 1 && !near; ++dx) {
          const int xx = x + dx, yy = y + dy;
          near = xx >= 0 && yy >= 0 && xx < w && yy < h && within_steps(golden[yy * w + xx], actual, 2);
        }
      if (near) {
        ++edge;
      } else {
        if (bad++ == 0) first_bad = y * w + x;
      }
    }
  if (bad) {
    std::vector<uint8_t> rgb;
    for (uint16_t p : pixels)
      for (int k = 0; k < 3; ++k) {
        const int c = (p >> (5 * k)) & 31;
        rgb.push_back(static_cast<uint8_t>(c << 3 | c >> 2));
      }
    const fs::path actual = reviewed.parent_path() / "demo_frame_100.gl.actual.png";
    fs::path tmp_png = actual;
    tmp_png += ".tmp";
    if (stbi_write_png(tmp_png.c_str(), w, h, 3, rgb.data(), w * 3)) fs::rename(tmp_png, actual);
  }
  EXPECT_EQ(bad, 0) << bad << " pixels outside the classes, first at " << first_bad % w << "," << first_bad / w;
  // Edges stay seams, not areas. One-step rounding covers the dithered and
  // shaded areas (GL interpolates and dithers in 8-bit colour).
  EXPECT_LT(edge, w * h / 50);
  EXPECT_LT(step2, w * h / 100);
  RecordProperty("edge", edge);
  RecordProperty("step", step);
}

INSTANTIATE_TEST_SUITE_P(Renderer, DemoGl, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Threaded" : "Direct"; });

}  // namespace
