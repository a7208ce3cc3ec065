// Frame generation in the real program: the demo as a 30 frames-per-second
// game (Square held on pad 1) in a window with the OpenGL renderer, the render
// thread and frame generation forced on, shows generated frames between the
// real ones; its frame report counts them, and a screenshot burst holds a
// generated frame that differs from the real frames beside it. Reprojection
// runs at 4:3 and on the demo's native-wide picture.
#include <gtest/gtest.h>
#include <signal.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "app/host_shot.h"
#include "app/startup.h"
#include "demo_child.h"
#include "core/dispatch.h"
#include "gl/framegen_rec.h"
#include "guest/demo/demo.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// A file the child may not have written yet reads as empty.
std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Method {
  const char* name;
  const char* value;  // PSX_FRAME_GEN_METHOD
  bool wide;          // the demo's native-wide configuration, shown through the native-wide path
};

fs::path game_of(const Method& m) {
  return m.wide ? qrtest::demo_game_toml() : qrtest::demo_game_toml_4x3();
}

const std::vector<qrtest::EnvSetting> kCommon = {
    {"SDL_AUDIODRIVER", "dummy"},  {"PSX_HOLD_PADS", "7fff"},  {"PSX_HOST_REFRESH_HZ", "60"},
    {"PSX_RENDER_THREAD", "1"},    {"PSX_FRAME_GEN", "1"},     {"PSX_FRAME_GEN_FORCE", "1"},
    {"PSX_FRAME_REPORT_MS", "500"}};

class FramegenProgram : public ::testing::TestWithParam<Method> {};

// build/app/quillrune itself, in a window: runs until its frame report has
// counted generated frames (two minutes at most), then is interrupted.
TEST_P(FramegenProgram, FrameReportCountsGeneratedFrames) {
  if (const std::string why = qrtest::no_display_reason(); !why.empty()) GTEST_FAIL() << why;
  qrtest::TempDir dir;
  const std::string exe = qrtest::build_path("app/quillrune").string();
  const std::string game = game_of(GetParam()).string(), state = (dir / "state").string();
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(90);
    if (!std::freopen("out.txt", "w", stdout) || !std::freopen("err.txt", "w", stderr)) _exit(91);
    unsetenv("PSX_HEADLESS");
    for (const qrtest::EnvSetting& e : kCommon) setenv(e.name, e.value, 1);
    setenv("PSX_FRAME_GEN_METHOD", GetParam().value, 1);
    execl(exe.c_str(), "quillrune", "--renderer", "opengl", "--game", game.c_str(), "--memcard-dir", state.c_str(),
          static_cast<char*>(nullptr));
    _exit(92);
  }
  const std::regex counted(R"(quillrune: frames=\d+ .* gen_fps=(\d+\.\d) real_fps=\d+\.\d)");
  std::string out;
  bool seen = false, ended = false;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    out = text_of(dir / "out.txt");
    for (std::sregex_iterator it(out.begin(), out.end(), counted), end; it != end && !seen; ++it)
      seen = std::stod((*it)[1].str()) > 0.0;
    if (!seen) usleep(100000);
  }
  if (!ended) {
    kill(pid, SIGINT);
    waitpid(pid, &status, 0);
  }
  out = text_of(dir / "out.txt");
  EXPECT_NE(out.find("quillrune: Smooth motion (frame generation) on (render thread, from surplus only)\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(seen) << "no generated frames counted\n" << out << text_of(dir / "err.txt");
}

// The demo inside a forked child with a frame probe, which asks for a burst
// of six screenshots once the demo's scene moves; the burst waits for nothing
// and labels each frame. Frames are generated only from surplus time, so on a
// busy machine a burst can hold none between two others: then another burst
// is taken, under the next name. The run ends with a burst that holds one.
int g_frames = 0;
bool g_asked = false;
int g_burst = 0;
uint32_t g_seq = 0;
fs::path g_dir;
uint64_t g_reprojected = 0;

std::string burst_name(int n) {
  return "burst" + std::to_string(n);
}

// True when the written burst `n` holds a generated frame at position 2-4.
bool burst_has_inner_generated(int n) {
  std::error_code ec;
  const std::string prefix = burst_name(n) + "_";
  for (const auto& e : fs::directory_iterator(g_dir, ec)) {
    const std::string f = e.path().filename().string();
    if (f.rfind(prefix, 0) != 0 || f.size() < prefix.size() + 3) continue;
    const int i = std::atoi(f.substr(prefix.size(), 2).c_str());
    if (i >= 2 && i <= 4 && f.find("_g_") != std::string::npos) return true;
  }
  return false;
}

bool probe() {
  ++g_frames;
  g_reprojected = framegen_counters().reprojected.load();
  if (g_asked && present_shot_seq_get() != g_seq) {
    if (burst_has_inner_generated(g_burst) || g_burst >= 40) return true;
    ++g_burst;
    g_asked = false;
  }
  if (!g_asked && game_entry_reached() && qrtest::demo_ram_word(DEMO_FRAME_ADDR) != DEMO_FRAME_NONE &&
      qrtest::demo_ram_word(DEMO_FRAME_ADDR) >= 30) {
    g_seq = present_shot_seq_get();
    g_asked = present_shot_request((g_dir / burst_name(g_burst)).c_str()) != 0;
  }
  return g_frames >= 12000;
}

TEST_P(FramegenProgram, AScreenshotBurstHoldsAGeneratedFrameUnlikeItsNeighbours) {
  if (const std::string why = qrtest::no_display_reason(); !why.empty()) GTEST_FAIL() << why;
  qrtest::TempDir tmp;
  const fs::path dir = tmp.path();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (const qrtest::EnvSetting& e : kCommon) setenv(e.name, e.value, 1);
    setenv("PSX_FRAME_GEN_METHOD", GetParam().value, 1);
    setenv("PSX_PRESENT_SHOT_BURST", "6", 1);
    setenv("PSX_PRESENT_SHOT_GENERATED", "1", 1);
    g_dir = dir;
    const int status = qrtest::run_demo_child(dir, probe, {"--renderer", "opengl"}, {}, game_of(GetParam()));
    std::printf("test: reprojected=%llu burst=%d\n", static_cast<unsigned long long>(g_reprojected), g_burst);
    std::fflush(stdout);
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string out = text_of(dir / "out.txt");
  ASSERT_TRUE(WIFEXITED(status)) << out << text_of(dir / "err.txt");
  // The last burst taken is the one to look at.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(test: reprojected=\d+ burst=(\d+)\n)"))) << out;
  const std::string prefix = burst_name(std::stoi(m[1].str())) + "_";
  std::vector<std::string> names(6);
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0 && n.size() > prefix.size() + 3)
      names.at(std::stoi(n.substr(prefix.size(), 2))) = e.path().string();
  }
  auto load = [](const std::string& path) {
    int w = 0, h = 0, n = 0;
    uint8_t* p = stbi_load(path.c_str(), &w, &h, &n, 3);
    std::vector<uint8_t> px;
    if (p) px.assign(p, p + static_cast<size_t>(w) * h * 3);
    stbi_image_free(p);
    return px;
  };
  // The burst takes each real frame as it is held back (r) and each
  // generated frame as it is shown (g). A redrawn frame lies between the
  // frames beside it. Reprojection warps the newer frame along the camera,
  // which stands still in the demo: its frames show the newer picture early,
  // unlike the real frame before the plan.
  const bool redraw = std::string(GetParam().value) == "redraw";
  bool found = false;
  for (int i = 2; i + 1 < 6 && !found; ++i) {
    if (names[i].empty() || names[i].find("_g_") == std::string::npos) continue;
    ASSERT_FALSE(names[i - 2].empty());
    ASSERT_FALSE(names[i - 1].empty());
    ASSERT_FALSE(names[i + 1].empty());
    const std::vector<uint8_t> gen = load(names[i]);
    ASSERT_FALSE(gen.empty()) << names[i];
    if (redraw) {
      EXPECT_TRUE(gen != load(names[i - 1])) << names[i] << " equals the frame before it";
      EXPECT_TRUE(gen != load(names[i + 1])) << names[i] << " equals the frame after it";
    } else {
      EXPECT_TRUE(gen != load(names[i - 2])) << names[i] << " repeats the real frame before the plan";
    }
    found = true;
  }
  EXPECT_TRUE(found) << "no generated frame between two others in the burst\n" << out;
  // Reprojection warped the frames rather than falling back to a redraw.
  if (!redraw) {
    EXPECT_EQ(out.find("test: reprojected=0 "), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Method, FramegenProgram,
                         ::testing::Values(Method{"Redraw", "redraw", false}, Method{"Reprojection", "reprojection", false},
                                           Method{"NativeWideReprojection", "reprojection", true}),
                         [](const ::testing::TestParamInfo<Method>& i) { return std::string(i.param.name); });

}  // namespace
