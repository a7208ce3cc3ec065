// The demo wide, end to end: runtime_main runs the demo's own game.toml
// (16:9, native-wide) in a child process with the software renderer in a real
// window (Xvfb in the test run), and the screenshot at a fixed guest frame must
// equal a reviewed image; the OpenGL renderer's shot of the same frame must
// match it within GL's rasterization rules; with native_wide off the same
// configuration squashes the scene and keeps the reticle sprite round. Each run also reads the result
// of the demo's interpreted routine, whose ADDIU is a listed bias site: it
// moves by the activation margin when wide and not at all at 4:3.
#include <gtest/gtest.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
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

// At the shot frame: asks for the screenshot and notes what the runtime shows
// (the bias result in RAM, the engine's mode and margin, the last present).
bool shot_then_close() {
  ++g_frames;
  if (g_entry_frame < 0 && game_entry_reached()) g_entry_frame = g_frames;
  if (!g_shot_requested && g_entry_frame >= 0 && qrtest::demo_ram_word(DEMO_FRAME_ADDR) == kShotDemoFrame) {
    g_shot_seq = present_shot_seq_get();
    g_shot_requested = present_shot_request("shot.png") != 0;
    PresentRingEntry last{};
    const uint64_t n = present_ring_count();
    if (n > 0) present_ring_get(n - 1, &last);
    if (FILE* f = std::fopen("probe.txt", "w")) {
      std::fprintf(f, "%d %u %d %d %u %u\n", g_shot_requested ? 1 : 0, qrtest::demo_ram_word(DEMO_WS_BIAS_ADDR), ws_mode(),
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

DemoRun run_windowed(const qrtest::TempDir& dir, const fs::path& game, int window_w,
                     const char* renderer = "software", bool render_thread = false) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (render_thread) setenv("PSX_RENDER_THREAD", "1", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("PSX_HOST_REFRESH_HZ", "60", 1);
    setenv("PS1_TOLVANE_WINDOW_WIDTH", std::to_string(window_w).c_str(), 1);
    setenv("PS1_TOLVANE_WINDOW_HEIGHT", "480", 1);
    unsetenv("PSX_HEADLESS");
    const int status = qrtest::run_demo_child(dir.path(), shot_then_close, {"--renderer", renderer}, {}, game);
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

// Compares the shot with tests/app/golden/<name>.png; a mismatch leaves
// the actual image beside it as <name>.actual.png.
void expect_golden(const DemoRun& r, const std::string& name) {
  const fs::path golden = fs::path(QR_SOURCE_DIR) / "tests/app/golden" / (name + ".png");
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

// Within `steps` 5-bit steps in every channel (8-bit pixels widened from 5).
bool within_steps(const uint8_t* a, const uint8_t* b, int steps) {
  for (int k = 0; k < 3; ++k)
    if (std::abs((a[k] >> 3) - (b[k] >> 3)) > steps) return false;
  return true;
}

// The OpenGL picture against the reviewed software picture. The GL run
// presents without filtering, so its shot holds the native picture; the
// software present that made the reviewed image filters its 2x
// stretch bilinearly (shot pixel y samples native y / 2 - 0.25, edges
// clamped), so the native GL picture goes through that filter first. Then the
// tolerance classes of the GL demo check (tests/app/demo_gl_test.cpp)
// apply: a pixel may round one or two 5-bit steps differently, or, on a
// primitive edge, take a value found next to it in the reviewed picture (one
// native pixel away is two shot pixels away); edges stay seams and two-step
// rounding stays rare. A mismatch leaves <name>.gl.actual.png.
void expect_golden_within_gl_rules(const DemoRun& r, const std::string& name) {
  const fs::path golden = fs::path(QR_SOURCE_DIR) / "tests/app/golden" / (name + ".png");
  const fs::path actual = golden.parent_path() / (name + ".gl.actual.png");
  int w = 0, h = 0, n = 0;
  std::vector<uint8_t> expected;
  if (stbi_uc* px = stbi_load(golden.c_str(), &w, &h, &n, 3)) {
    expected.assign(px, px + static_cast<size_t>(w) * h * 3);
    stbi_image_free(px);
  }
  ASSERT_EQ(w, r.w);
  ASSERT_EQ(h, r.h);
  ASSERT_EQ(w % 2 + h % 2, 0);
  const int nw = w / 2, nh = h / 2;
  // The GL present maps the window's pixel centres from the first texel's
  // centre to the last one's, so unfiltered each native pixel covers one to
  // three shot pixels; every shot pixel of a native one must agree.
  auto texel = [](int p, int shot_size, int native_size) {
    return static_cast<int>(std::floor(0.5 + (p + 0.5) / shot_size * (native_size - 1)));
  };
  std::vector<uint8_t> native(static_cast<size_t>(nw) * nh * 3);
  std::vector<bool> seen(static_cast<size_t>(nw) * nh, false);
  int disagree = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(texel(y, h, nh)) * nw + texel(x, w, nw);
      const uint8_t* p = &r.rgb[(static_cast<size_t>(y) * w + x) * 3];
      if (!seen[i]) {
        std::copy(p, p + 3, &native[i * 3]);
        seen[i] = true;
      } else if (!std::equal(p, p + 3, &native[i * 3])) {
        ++disagree;
      }
    }
  EXPECT_EQ(disagree, 0) << "the unfiltered present mixes native pixels";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0) << "native pixels the present left out";
  auto nat = [&](int x, int y, int k) {
    x = std::clamp(x, 0, nw - 1);
    y = std::clamp(y, 0, nh - 1);
    return static_cast<float>(native[(static_cast<size_t>(y) * nw + x) * 3 + k]);
  };
  std::vector<uint8_t> filtered(expected.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float fx = x / 2.0f - 0.25f, fy = y / 2.0f - 0.25f;
      const int x0 = static_cast<int>(std::floor(fx)), y0 = static_cast<int>(std::floor(fy));
      const float ax = fx - x0, ay = fy - y0;
      for (int k = 0; k < 3; ++k) {
        const float top = nat(x0, y0, k) * (1 - ax) + nat(x0 + 1, y0, k) * ax;
        const float bottom = nat(x0, y0 + 1, k) * (1 - ax) + nat(x0 + 1, y0 + 1, k) * ax;
        filtered[(static_cast<size_t>(y) * w + x) * 3 + k] = static_cast<uint8_t>(top * (1 - ay) + bottom * ay + 0.5f);
      }
    }
  int step2 = 0, edge = 0, corner = 0, bad = 0, first_bad = -1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* a = &filtered[(static_cast<size_t>(y) * w + x) * 3];
      const uint8_t* e = &expected[(static_cast<size_t>(y) * w + x) * 3];
      if (within_steps(a, e, 1)) continue;
      if (within_steps(a, e, 2)) {
        ++step2;
        continue;
      }
      bool near = false;
      for (int dy = -2; dy <= 2 && !near; ++dy)
        for (int dx = -2; dx <= 2 && !near; ++dx) {
          const int xx = x + dx, yy = y + dy;
          near = xx >= 0 && yy >= 0 && xx < w && yy < h &&
                 within_steps(&expected[(static_cast<size_t>(yy) * w + xx) * 3], a, 2);
        }
      if (near) {
        ++edge;
        continue;
      }
      // Where a texel or primitive corner moved by one native pixel, the
      // filter mixes the neighbours in other shares: still within the range
      // of the colours next to it (a native neighbour reaches three shot
      // pixels through the filter).
      bool mixed = true;
      for (int k = 0; k < 3 && mixed; ++k) {
        int lo = 255, hi = 0;
        for (int dy = -3; dy <= 3; ++dy)
          for (int dx = -3; dx <= 3; ++dx) {
            const int xx = x + dx, yy = y + dy;
            if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
            const int v = expected[(static_cast<size_t>(yy) * w + xx) * 3 + k];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
          }
        mixed = a[k] + 8 >= lo && a[k] <= hi + 8;
      }
      if (mixed) {
        ++corner;
      } else if (bad++ == 0) {
        first_bad = y * w + x;
      }
    }
  if (bad == 0) {
    fs::remove(actual);
  } else if (!r.shot.empty()) {
    fs::copy_file(r.shot, actual, fs::copy_options::overwrite_existing);
  }
  EXPECT_EQ(bad, 0) << bad << " pixels outside the classes, first at " << first_bad % w << "," << first_bad / w
                    << "; the actual image is " << actual;
  EXPECT_LT(edge, w * h / 50);
  EXPECT_LT(step2, w * h / 100);
  EXPECT_LT(corner, w * h / 1000);
  testing::Test::RecordProperty("edge", edge);
  testing::Test::RecordProperty("corner", corner);
  testing::Test::RecordProperty("step2", step2);
}

bool skip_reason(std::string* why) {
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
  if (const std::string no_display = qrtest::no_display_reason(); !no_display.empty()) GTEST_FAIL() << no_display;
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

// The same wide run drawn by the OpenGL renderer: the native-wide target must
// hold the textured primitives too (text, sprites, the textured quad, the
// decoded picture), not only the untextured ones.
void expect_wide_gl_run(bool render_thread) {
  qrtest::TempDir dir;
  std::string game = text_of(qrtest::demo_game_toml());
  const size_t video = game.find("[video]\n");
  ASSERT_NE(video, std::string::npos) << game;
  game.insert(video + 8, "antialiasing = false\n");
  qrtest::write_text(dir / "gl.toml", game);
  const DemoRun r = run_windowed(dir, dir / "gl.toml", 852, "opengl", render_thread);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(r.requested, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("quillrune: GL GPU pipeline ready (internal scale 1x"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("falling back to software renderer"), std::string::npos) << r.out;
  EXPECT_EQ(r.mode, 2);
  EXPECT_EQ(r.presented_w, 426u);
  ASSERT_FALSE(r.rgb.empty()) << "no decodable screenshot\n" << r.out << r.err;
  if (!render_thread) {
    expect_golden_within_gl_rules(r, "windowed_demo_wide");
    return;
  }
  // With frames in flight the render thread answers the request at the next
  // present it runs, which may be a frame before the one the reviewed image
  // shows: the shot is checked for the full-width wide picture instead.
  EXPECT_NE(r.out.find("quillrune: render thread on (OpenGL"), std::string::npos) << r.out;
  EXPECT_EQ(r.w, 852);
  EXPECT_EQ(r.h, 480);
  EXPECT_EQ(lit_columns(r), 852);
}

TEST(WidescreenDemo, NativeWideOnOpenGlMatchesTheSoftwarePictureWithinGlRules) {
  std::string why;
  if (const std::string no_display = qrtest::no_display_reason(); !no_display.empty()) GTEST_FAIL() << no_display;
  if (skip_reason(&why)) GTEST_SKIP() << why;
  expect_wide_gl_run(false);
}

// The window close that follows the shot ends the process from inside a frame
// while the render thread runs: the run must still end with status 0.
TEST(WidescreenDemo, NativeWideOnOpenGlWithTheRenderThreadEndsCleanlyWithTheWidePicture) {
  std::string why;
  if (const std::string no_display = qrtest::no_display_reason(); !no_display.empty()) GTEST_FAIL() << no_display;
  if (skip_reason(&why)) GTEST_SKIP() << why;
  expect_wide_gl_run(true);
}

TEST(WidescreenDemo, SquashedModeKeepsTheReticleRoundAndWidensTheBiasSite) {
  std::string why;
  if (const std::string no_display = qrtest::no_display_reason(); !no_display.empty()) GTEST_FAIL() << no_display;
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
  if (const std::string no_display = qrtest::no_display_reason(); !no_display.empty()) GTEST_FAIL() << no_display;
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
