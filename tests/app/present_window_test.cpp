// The real runtime presenting through OpenGL in a window: the demo runs in a
// forked child with the OpenGL renderer (directly, and with the render and
// present threads), its frames reach the window through the VRAM present
// path, and a screenshot of the presented window holds the demo's scene.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "app/host_shot.h"
#include "app/startup.h"
#include "demo_child.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Forks a child that runs the demo and judges it from the parent by what it leaves in the scratch
// folder: its printed output and one PNG. Inside the child, probe counts frames, asks for the
// screenshot at frame 150 and ends the run at 170, which leaves twenty frames for the image to be
// written.
constexpr int kShotAt = 150;
constexpr int kStopAt = 170;
// Counter and path change only in the child's copy of memory, so the second mode starts from zero
// again.
int g_frames = 0;
fs::path g_shot;

bool probe() {
  ++g_frames;
  if (g_frames == kShotAt) present_shot_request(g_shot.c_str());
  return g_frames >= kStopAt;
}

std::string text_of(const fs::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

struct Mode {
  const char* name;
  bool threaded;
};

class PresentWindow : public ::testing::TestWithParam<Mode> {};

TEST_P(PresentWindow, DemoFramesReachTheWindowThroughTheVramPath) {
  qrtest::TempDir tmp;
  const fs::path dir = tmp.path();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set after the fork, so the thread switches never reach the parent or the other mode.
    if (GetParam().threaded) {
      setenv("PSX_RENDER_THREAD", "1", 1);
      setenv("PSX_PRESENT_THREAD", "1", 1);
    }
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    g_shot = dir / "shot.png";
    const int status = qrtest::run_demo_child(dir, probe, {"--renderer", "opengl"});
    // _exit does not flush stdio, so text still buffered would be missing from out.txt.
    std::fflush(stdout);
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string out = text_of(dir / "out.txt");
  ASSERT_TRUE(WIFEXITED(status)) << out << text_of(dir / "err.txt");
  EXPECT_EQ(out.find("GL presentation not built"), std::string::npos) << out;
  EXPECT_NE(out.find("TOLVANE_PRESENT path=0 source=320x240 drawable=640x480 image_rect=0,0,640,480"),
            std::string::npos)
      << out;
  if (GetParam().threaded) {
    EXPECT_NE(out.find("quillrune: present thread on (3 slots)"), std::string::npos) << out;
  }

  int w = 0, h = 0, n = 0;
  // Asking for 3 channels makes every pixel three bytes whatever the PNG holds, as the 3 * i
  // indexing needs.
  uint8_t* png = stbi_load((dir / "shot.png").c_str(), &w, &h, &n, 3);
  ASSERT_NE(png, nullptr) << out << text_of(dir / "err.txt");
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  std::set<uint32_t> colours;
  // Samples every seventh pixel, about 43,900 of 307,200. A blank window would give a single
  // colour, hence the demand for at least five.
  for (int i = 0; i < w * h; i += 7) colours.insert(png[3 * i] | png[3 * i + 1] << 8 | png[3 * i + 2] << 16);
  stbi_image_free(png);
  EXPECT_GT(colours.size(), 4u) << "the screenshot shows no scene";
}

INSTANTIATE_TEST_SUITE_P(Renderer, PresentWindow, ::testing::Values(Mode{"Direct", false}, Mode{"Threaded", true}),
                         [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

}  // namespace
