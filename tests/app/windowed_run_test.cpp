// The bundled demo end to end in a real window: runtime_main runs in a child
// process (under Xvfb in the test run) with the software renderer, takes a
// screenshot through the software present route at a fixed guest frame, and is
// then closed like a player closes the window. The screenshot must equal the
// reviewed image. (The OpenGL route in a window is pinned by present_window_test.)
#include <gtest/gtest.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/host_input.h"
#include "app/host_shot.h"
#include "app/startup.h"
#include "core/bus.h"
#include "core/dispatch.h"
#include "demo_child.h"
#include "guest/demo/demo.h"
#include "keyboard_map_kept.h"
#include "platform/sdl_layer.h"
#include "program_fixture.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kShotDemoFrame = 100;     // the demo frame on display when the shot is asked for
constexpr int kShotFramesAfterEntry = 200;   // it is on display long before this
constexpr int kFrameLimit = 3000;            // the boot takes far fewer
constexpr int kGiveUpFramesAfterShot = 600;  // a shot that is never taken fails the test in 10 s

int g_frames = 0, g_entry_frame = -1;
uint32_t g_shot_seq = 0;
bool g_shot_requested = false, g_quit_pushed = false;

// Asks for the screenshot once the demo shows a fixed frame; once the present
// route has taken it, closes the window.
bool shot_then_close() {
  ++g_frames;
  if (g_entry_frame < 0 && game_entry_reached()) g_entry_frame = g_frames;
  if (!g_shot_requested && g_entry_frame >= 0 && qrtest::demo_ram_word(DEMO_FRAME_ADDR) == kShotDemoFrame) {
    g_shot_seq = present_shot_seq_get();
    g_shot_requested = present_shot_request("shot.png") != 0;
    if (FILE* f = std::fopen("probe.txt", "w")) {
      std::fprintf(f, "requested=%d at frame %d\n", g_shot_requested ? 1 : 0, g_frames);
      std::fclose(f);
    }
  }
  if (g_shot_requested && !g_quit_pushed && present_shot_seq_get() != g_shot_seq) {
    sdl::Event quit;
    quit.type = sdl::EVENT_QUIT;
    g_quit_pushed = sdl::PushEvent(quit);
  }
  // A run that never gets there stops (and fails below).
  return g_frames >= kFrameLimit ||
         (g_entry_frame >= 0 && g_frames - g_entry_frame > kShotFramesAfterEntry + kGiveUpFramesAfterShot);
}

[[noreturn]] void run_windowed(const std::filesystem::path& dir) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  setenv("PSX_HOST_REFRESH_HZ", "60", 1);
  setenv("PS1_TOLVANE_WINDOW_WIDTH", "640", 1);
  setenv("PS1_TOLVANE_WINDOW_HEIGHT", "480", 1);
  unsetenv("PSX_HEADLESS");
  const int status = qrtest::run_demo_child(dir, shot_then_close, {"--renderer", "software"});
  // Only a run that was never closed gets here.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status == 0 ? 77 : status);
}

std::string text_of(const std::filesystem::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
};

bool load_png(const std::filesystem::path& path, Image* out) {
  int n = 0;
  stbi_uc* px = stbi_load(path.c_str(), &out->w, &out->h, &n, 3);
  if (!px) return false;
  out->rgb.assign(px, px + static_cast<size_t>(out->w) * out->h * 3);
  stbi_image_free(px);
  return true;
}

TEST(WindowedRun, DemoScreenshotMatchesTheReviewedImageAndCloseEndsTheRun) {
  if (const std::string why = qrtest::no_display_reason(); !why.empty()) GTEST_FAIL() << why;
  if (bios_module_count == 0 || !bios_modules[0] || !bios_modules[0]->enter_exception)
    GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  qrtest::TempDir dir;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) run_windowed(dir.path());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string out = text_of(dir / "out.txt"), err = text_of(dir / "err.txt");
  ASSERT_TRUE(WIFEXITED(status)) << out << err;
  // Closing the window ends the run with status 0 after the orderly shutdown.
  EXPECT_EQ(WEXITSTATUS(status), 0) << text_of(dir / "probe.txt") << out << err;
  EXPECT_NE(out.find("TOLVANE_DISPLAY renderer="), std::string::npos) << out;
  EXPECT_NE(out.find("quillrune: present cadence: "), std::string::npos) << out;
  // The memory cards were flushed on the way out.
  EXPECT_EQ(startuptest::blank_card_fault(dir / "state/card1.mcd"), "");
  EXPECT_EQ(startuptest::blank_card_fault(dir / "state/card2.mcd"), "");
  // The files a first run writes beside the program are the child's own, in
  // its folder, and hold the defaults: not the files earlier runs left beside
  // the test binary, nor a map an earlier test of this process loaded.
  EXPECT_EQ(text_of(dir / "input.ini"), input_map_default_text());
  EXPECT_EQ(text_of(dir / "keybinds.ini"), qrtest::default_keybinds_text());
  EXPECT_NE(text_of(dir / "config.ini").find("\n[KeyMap]\n"), std::string::npos) << text_of(dir / "config.ini");

  Image shot;
  ASSERT_TRUE(load_png(dir / "shot.png", &shot)) << "no decodable screenshot\n" << out << err;
  EXPECT_EQ(shot.w, 640);
  EXPECT_EQ(shot.h, 480);
  const std::filesystem::path golden = std::filesystem::path(QR_SOURCE_DIR) / "tests/app/golden/windowed_demo.png";
  const std::filesystem::path actual = golden.parent_path() / "windowed_demo.actual.png";
  Image expected;
  const bool have_golden = load_png(golden, &expected);
  const bool same = have_golden && expected.w == shot.w && expected.h == shot.h && expected.rgb == shot.rgb;
  if (!same) {
    std::filesystem::copy_file(dir / "shot.png", actual, std::filesystem::copy_options::overwrite_existing);
    ADD_FAILURE() << "the screenshot differs from " << golden << "; the actual image is " << actual;
  } else {
    std::filesystem::remove(actual);
  }
}

}  // namespace
