// The demo wide, end to end: runtime_main runs the demo's own game.toml
// (16:9, native-wide) in a child process with the software renderer in a real
// window (Xvfb in the test run), and the screenshot at a fixed guest frame must
// equal a reviewed image; with native_wide off the same configuration squashes
// the scene and keeps the reticle sprite round. Each run also reads the result
// of the demo's interpreted routine, whose ADDIU is a listed bias site: it
// moves by the activation margin when wide and not at all at 4:3.
#include <gtest/gtest.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/frame_hook.h"
#include "app/host_shot.h"
#include "app/startup.h"
#include "core/bus.h"
#include "core/dispatch.h"
#include "demo_child.h"
#include "gpu/widescreen.h"
#include "gpu/ws_engine.h"
#include "guest/demo/demo.h"
#include "platform/sdl_layer.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kShotDemoFrame = 100;
constexpr int kFrameLimit = 3000;
constexpr int kGiveUpFramesAfterEntry = 800;
// Margin 53 (the extra columns of a 320-wide display at 16:9, or the squash
// margin ((4 - 3) x 160 + 1) / 3) plus the activation guard of 4 the demo's
// game.toml gives.
constexpr int32_t kActivationMargin = 57;
constexpr int32_t kPlainBias = DEMO_WS_BIAS_BASE + DEMO_WS_BIAS_IMM;

int g_frames = 0, g_entry_frame = -1;
uint32_t g_shot_seq = 0;
bool g_shot_requested = false, g_quit_pushed = false;

uint32_t ram_word(uint32_t kseg0) {
  uint32_t v = 0;
  std::memcpy(&v, bus_ram_base() + (kseg0 & 0x1FFFFFu), 4);
  return v;
}

// At the shot frame: asks for the screenshot and notes what the runtime shows
// (the bias result in RAM, the engine's mode and margin, the last present).
bool shot_then_close() {
  ++g_frames;
  if (g_entry_frame < 0 && game_entry_reached()) g_entry_frame = g_frames;
  if (!g_shot_requested && g_entry_frame >= 0 && ram_word(DEMO_FRAME_ADDR) == kShotDemoFrame) {
    g_shot_seq = present_shot_seq_get();
    g_shot_requested = present_shot_request("shot.png") != 0;
    PresentRingEntry last{};
    const uint64_t n = present_ring_count();
    if (n > 0) present_ring_get(n - 1, &last);
    if (FILE* f = std::fopen("probe.txt", "w")) {
      std::fprintf(f, "%d %u %d %d %u %u\n", g_shot_requested ? 1 : 0, ram_word(DEMO_WS_BIAS_ADDR), ws_mode(),
                   ws_site_add_margin(), last.presented_w, last.route);
      std::fclose(f);
    }
  }
  if (g_shot_requested && !g_quit_pushed && present_shot_seq_get() != g_shot_seq) {
    sdl::Event quit;
    quit.type = sdl::EVENT_QUIT;
    g_quit_pushed = sdl::PushEvent(quit);
  }
  return g_frames >= kFrameLimit || (g_entry_frame >= 0 && g_frames - g_entry_frame > kGiveUpFramesAfterEntry);
}

std::string text_of(const fs::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

struct DemoRun {
  int status = -1;
  std::string out, err;
  int requested = 0, mode = -1, margin = -1;
  uint32_t bias = 0, presented_w = 0, route = 0;
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  fs::path shot;  // the screenshot file, when one was written
};

DemoRun run_windowed(const qrtest::TempDir& dir, const fs::path& game, int window_w) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("PSX_HOST_REFRESH_HZ", "60", 1);
    setenv("PS1_TOLVANE_WINDOW_WIDTH", std::to_string(window_w).c_str(), 1);
    setenv("PS1_TOLVANE_WINDOW_HEIGHT", "480", 1);
    unsetenv("PSX_HEADLESS");
    const int status = qrtest::run_demo_child(dir.path(), shot_then_close, {"--renderer", "software"}, {}, game);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status == 0 ? 77 : status);
  }
  DemoRun r;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = text_of(dir / "out.txt");
  r.err = text_of(dir / "err.txt");
  if (FILE* f = std::fopen((dir / "probe.txt").c_str(), "r")) {
    if (std::fscanf(f, "%d %u %d %d %u %u", &r.requested, &r.bias, &r.mode, &r.margin, &r.presented_w, &r.route) != 6)
      r.requested = 0;
    std::fclose(f);
  }
  int n = 0;
  if (stbi_uc* px = stbi_load((dir / "shot.png").c_str(), &r.w, &r.h, &n, 3)) {
    r.rgb.assign(px, px + static_cast<size_t>(r.w) * r.h * 3);
    stbi_image_free(px);
    r.shot = dir / "shot.png";
  }
  return r;
}

// Compares the shot with tests/startup/golden/<name>.png; a mismatch leaves
// the actual image beside it as <name>.actual.png.
void expect_golden(const DemoRun& r, const std::string& name) {
  const fs::path golden = fs::path(QR_SOURCE_DIR) / "tests/startup/golden" / (name + ".png");
  const fs::path actual = golden.parent_path() / (name + ".actual.png");
  int w = 0, h = 0, n = 0;
  std::vector<uint8_t> expected;
  if (stbi_uc* px = stbi_load(golden.c_str(), &w, &h, &n, 3)) {
    expected.assign(px, px + static_cast<size_t>(w) * h * 3);
    stbi_image_free(px);
  }
  if (w == r.w && h == r.h && expected == r.rgb) {
    fs::remove(actual);
    return;
  }
  if (!r.shot.empty()) fs::copy_file(r.shot, actual, fs::copy_options::overwrite_existing);
  ADD_FAILURE() << "the screenshot differs from " << golden << "; the actual image is " << actual;
}

bool skip_reason(std::string* why) {
  if (!std::getenv("DISPLAY")) {
    *why = "needs a display (the test run provides Xvfb)";
    return true;
  }
  if (bios_module_count == 0 || !bios_modules[0] || !bios_modules[0]->enter_exception) {
    *why = "no generated BIOS module is linked into this build yet";
    return true;
  }
  return false;
}

// Columns of the shot's middle row that differ from the window's black bars.
int lit_columns(const DemoRun& r) {
  int lit = 0;
  const int y = r.h / 2;
  for (int x = 0; x < r.w; ++x) {
    const uint8_t* p = &r.rgb[(static_cast<size_t>(y) * r.w + x) * 3];
    if (p[0] | p[1] | p[2]) ++lit;
  }
  return lit;
}

TEST(WidescreenDemo, NativeWideShowsTheSceneOver426ColumnsAndWidensTheInterpretedBiasSite) {
  std::string why;
  if (skip_reason(&why)) GTEST_SKIP() << why;
  qrtest::TempDir dir;
  const DemoRun r = run_windowed(dir, qrtest::demo_game_toml(), 852);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(r.requested, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("quillrune: widescreen 16:9 (native-wide, present 1:1 + HUD squash; engages at game entry)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.mode, 2);
  EXPECT_EQ(r.route, 2u);
  EXPECT_EQ(r.presented_w, 426u);
  EXPECT_EQ(r.margin, kActivationMargin);
  EXPECT_EQ(static_cast<int32_t>(r.bias), kPlainBias + kActivationMargin);
  ASSERT_FALSE(r.rgb.empty()) << "no decodable screenshot\n" << r.out << r.err;
  EXPECT_EQ(r.w, 852);
  EXPECT_EQ(r.h, 480);
  // 426 columns shown at 2x fill the 852-pixel window: no bars at the sides.
  EXPECT_EQ(lit_columns(r), 852);
  expect_golden(r, "windowed_demo_wide");
}

TEST(WidescreenDemo, SquashedModeKeepsTheReticleRoundAndWidensTheBiasSite) {
  std::string why;
  if (skip_reason(&why)) GTEST_SKIP() << why;
  qrtest::TempDir dir;
  std::string game = text_of(qrtest::demo_game_toml());
  const size_t at = game.find("native_wide = true");
  ASSERT_NE(at, std::string::npos) << game;
  game.replace(at, 18, "native_wide = false");
  // At 2x the 8-texel glyphs squashed to 6 columns keep every texel column.
  const size_t video = game.find("aspect_ratio = \"16:9\"\n");
  ASSERT_NE(video, std::string::npos) << game;
  game.insert(video, "supersampling = 2\n");
  qrtest::write_text(dir / "squash.toml", game);
  const DemoRun r = run_windowed(dir, dir / "squash.toml", 852);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(r.requested, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("quillrune: widescreen 16:9 (GTE X-squash + stretched present + HUD squash; engages at game "
                       "entry)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.mode, 1);
  EXPECT_EQ(r.presented_w, 320u);
  EXPECT_EQ(r.margin, kActivationMargin);
  EXPECT_EQ(static_cast<int32_t>(r.bias), kPlainBias + kActivationMargin);
  ASSERT_FALSE(r.rgb.empty()) << "no decodable screenshot\n" << r.out << r.err;
  EXPECT_EQ(r.w, 852);
  EXPECT_EQ(r.h, 480);
  expect_golden(r, "windowed_demo_squash");
}

TEST(WidescreenDemo, AtFourByThreeTheListedBiasSiteKeepsThePlainResult) {
  std::string why;
  if (skip_reason(&why)) GTEST_SKIP() << why;
  qrtest::TempDir dir;
  const DemoRun r = run_windowed(dir, qrtest::demo_game_toml_4x3(), 640);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(r.requested, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find("quillrune: widescreen "), std::string::npos) << r.out;
  EXPECT_EQ(r.mode, 0);
  EXPECT_EQ(r.margin, 0);
  EXPECT_EQ(static_cast<int32_t>(r.bias), kPlainBias);
  EXPECT_EQ(r.presented_w, 320u);
}

}  // namespace
