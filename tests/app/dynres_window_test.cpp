// Dynamic resolution in the real runtime: the demo in a window with the
// OpenGL renderer at 4x (the ceiling) and a forced level of 2, directly and
// with the render thread; the renderer reports internal scale 2 at the probe
// frame and the frames keep reaching the window.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/startup.h"
#include "demo_child.h"
#include "gl/gl_renderer.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// The run goes on for 20 frames after the probe, so the level is read in mid-run and not at
// shutdown.
constexpr int kProbeAt = 120;
constexpr int kStopAt = 140;
// Counted in the forked child only. The parent's copy stays 0, so the second parameter's run
// starts from 0 too.
int g_frames = 0;

// Called by the demo run; returning true ends it.
bool probe() {
  ++g_frames;
  if (g_frames == kProbeAt) {
    ScaleInfo info{};
    scale_info(&info);
    std::printf("DYNRES_PROBE internal=%d ceiling=%d\n", info.internal, info.dynres_ceiling);
    std::fflush(stdout);
  }
  return g_frames >= kStopAt;
}

std::string text_of(const fs::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

// The parameter chooses whether the child runs with the render thread.
class DynresWindow : public ::testing::TestWithParam<bool> {};

TEST_P(DynresWindow, AForcedLevelHoldsWhilePresentsGoOn) {
  qrtest::TempDir tmp;
  const fs::path dir = tmp.path();
  // The child gets its own environment and globals, so the settings below cannot leak into the
  // test process or the other run.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (GetParam()) setenv("PSX_RENDER_THREAD", "1", 1);
    // 960 gives the requested scale of 4 expected below. The forced level 2 lies between native
    // and that ceiling, so neither end of the range can pass for it.
    setenv("PSX_INTERNAL_RESOLUTION", "960", 1);
    setenv("PSX_DYNRES", "1", 1);
    setenv("PSX_DYNRES_MIN", "native", 1);
    setenv("PSX_DYNRES_FORCE", "2", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    const int status = qrtest::run_demo_child(dir, probe, {"--renderer", "opengl"});
    // _exit does not flush stdio, so buffered output would be lost without this. It also skips the
    // exit handlers inherited from the test process.
    std::fflush(stdout);
    _exit(status);
  }
  int status = 0;
  // The output is read only after the child has ended, when it is complete.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string out = text_of(dir / "out.txt");
  ASSERT_TRUE(WIFEXITED(status)) << out << text_of(dir / "err.txt");
  EXPECT_NE(out.find("quillrune: GL dynamic resolution: levels 1x..4x"), std::string::npos) << out;
  EXPECT_NE(out.find("quillrune: dynamic resolution on: "), std::string::npos) << out;
  EXPECT_NE(out.find("TOLVANE_DISPLAY renderer=opengl requested_scale=4 effective_scale=2"), std::string::npos) << out;
  EXPECT_NE(out.find("DYNRES_PROBE internal=2 ceiling=4"), std::string::npos) << out;
  EXPECT_NE(out.find("TOLVANE_PRESENT path=0"), std::string::npos) << out;
  if (GetParam()) {
    EXPECT_NE(out.find("quillrune: render thread on"), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Renderer, DynresWindow, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Threaded" : "Direct");
                         });

}  // namespace
