// The built program on the demo in a window, driven by real key presses: the
// window's title, the screenshot key (a PNG of what is shown, at the shown
// size, beside the memory cards) and the notices of the volume keys, fast
// forward and the card save, drawn over the picture. Each case runs on an X server of its own,
// bare and with a window manager (openbox), with both renderers, and waits for
// what it checks (the demo's frames, the notices told) rather than for a time.
#include <gtest/gtest.h>
#include <signal.h>
#include <stb_image.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

#include "program_fixture.h"
#include "support/screen_capture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using startuptest::quote;

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls until `done` answers true or the time is up.
template <typename F>
bool wait_for(F done, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

pid_t spawn(const std::string& command) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // A test that dies leaves no program running behind it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid, int sig) {
  if (pid <= 0) return;
  kill(-pid, sig);
  int status = 0;
  if (!wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60)) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

// An X client command on the test's own screen.
qrtest::CommandRun on_screen(const PrivateScreen& screen, const std::string& command) {
  return qrtest::run_command("DISPLAY=" + screen.display() + " timeout 60 " + command);
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

struct Png {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * w + x) * 3]; }
};

Png load_png(const fs::path& path) {
  Png p;
  int n = 0;
  if (stbi_uc* px = stbi_load(path.c_str(), &p.w, &p.h, &n, 3)) {
    p.rgb.assign(px, px + size_t(p.w) * p.h * 3);
    stbi_image_free(px);
  }
  return p;
}

struct WindowCase {
  const char* name;
  const char* renderer;
  bool window_manager;
};

class WindowKeys : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowKeys, ScreenshotKeyAndNoticesInTheWindow) {
  const WindowCase& c = GetParam();
  qrtest::TempDir dir;
  const PrivateScreen screen(c.window_manager, "1280x1024x24");
  ASSERT_TRUE(screen.ready());
  auto x = [&](const std::string& command) { return on_screen(screen, command); };

  const fs::path cards = dir / "cards", err = dir / "err.txt";
  const std::string command = "cd " + quote(dir.path().string()) + " && exec env -u PSX_HEADLESS DISPLAY=" +
                              screen.display() +
                              " PSX_NO_MESSAGE_BOXES=1 SDL_AUDIODRIVER=dummy PS1_TOLVANE_WINDOW_WIDTH=640 "
                              "PS1_TOLVANE_WINDOW_HEIGHT=480 " +
                              quote(qrtest::build_path("app/quillrune").string()) + " --renderer " + c.renderer +
                              " --game " + quote(qrtest::build_path("app/game.toml").string()) + " --memcard-dir " +
                              quote(cards.string()) + " >" + quote((dir / "out.txt").string()) + " 2>" +
                              quote(err.string());
  const pid_t program = spawn(command);
  struct Stopper {
    pid_t pid;
    ~Stopper() { stop(pid, SIGINT); }
  } stopper{program};
  auto told = [&](const std::string& line) { return text_of(err).find(line) != std::string::npos; };

  // The window is set up (and the demo's own title names it) before the
  // start-up reports its display.
  ASSERT_TRUE(wait_for([&] { return text_of(dir / "out.txt").find("TOLVANE_DISPLAY") != std::string::npos; }, 120))
      << text_of(dir / "out.txt") << text_of(err);
  // Found and given the keyboard focus (a manager activates it; without one
  // the focus is set directly). Tried again while the window is still being
  // set up, as a freshly mapped window may not take the focus yet.
  std::string window;
  ASSERT_TRUE(wait_for(
      [&] {
        const qrtest::CommandRun found = x("xdotool search --onlyvisible --name '^Quillrune Demo$'");
        window = found.output.substr(0, found.output.find('\n'));
        return found.status == 0 && !window.empty() &&
               x("sh -c 'xdotool windowactivate --sync " + window + " 2>/dev/null || xdotool windowfocus --sync " +
                 window + " 2>/dev/null'").status == 0;
      },
      120))
      << "no visible window titled \"Quillrune Demo\" that takes the focus\n" << text_of(dir / "out.txt")
      << text_of(err);
  const qrtest::CommandRun geometry = x("xdotool getwindowgeometry " + window);
  std::smatch size;
  ASSERT_TRUE(std::regex_search(geometry.output, size, std::regex("Geometry: ([0-9]+)x([0-9]+)"))) << geometry.output;
  const int shown_w = std::stoi(size[1]), shown_h = std::stoi(size[2]);
  // The demo draws its scene within its first frames: the keys come after.
  ASSERT_TRUE(wait_for([&] { return qrtest::frames_run(dir.path()) > 150; }, 120))
      << "the demo did not run\n" << text_of(dir / "out.txt") << text_of(err);

  // The volume starts full: up keeps it at 100, down says 95; the screenshot
  // is taken while that notice shows. A notice stays for its time on the
  // player's clock, which a loaded machine may spend before it reads the
  // screenshot key: then down and the screenshot go again, a step lower each
  // time, until a screenshot was taken under the notice.
  ASSERT_EQ(x("xdotool key KP_Add").status, 0);
  EXPECT_TRUE(wait_for([&] { return told("quillrune: notice: Volume 100%\n"); }, 60)) << text_of(err);
  const std::string saved_line = "quillrune: screenshot saved to ";
  fs::path shot;
  Png png;
  int light = 0, lit_scene = 0;
  bool strip = false;
  for (int volume = 95; volume >= 60; volume -= 5) {
    SCOPED_TRACE("volume " + std::to_string(volume));
    const size_t shots = count_of(text_of(err), saved_line);
    ASSERT_EQ(x("xdotool key KP_Subtract").status, 0);
    ASSERT_TRUE(wait_for([&] { return told("quillrune: notice: Volume " + std::to_string(volume) + "%\n"); }, 60))
        << text_of(err);
    ASSERT_EQ(x("xdotool key F12").status, 0);
    ASSERT_TRUE(wait_for([&] { return count_of(text_of(err), saved_line) > shots; }, 60)) << text_of(err);
    // The newest screenshot's path, copied out while the searched text lives.
    const std::string e = text_of(err);
    const size_t at = e.rfind(saved_line) + saved_line.size();
    shot = e.substr(at, e.find('\n', at) - at);
    png = load_png(shot);
    ASSERT_FALSE(png.rgb.empty()) << shot;
    // The notice strip at the top left: its dark band with light letters,
    // over a picture that is not black.
    const uint8_t* band = png.at(9, 9);
    strip = band[0] * 65536 + band[1] * 256 + band[2] == 0x171B25;
    light = lit_scene = 0;
    for (int y = 12; y < 20; ++y)
      for (int x = 12; x < 12 + 8 * 11; ++x) light += png.at(x, y)[0] > 0xE0;
    for (int y = png.h / 4; y < png.h * 3 / 4; ++y)
      for (int x = png.w / 4; x < png.w * 3 / 4; ++x) lit_scene += png.at(x, y)[0] + png.at(x, y)[1] > 64;
    if (strip && light > 40 && lit_scene > 1000) break;
  }
  EXPECT_TRUE(strip) << "no notice strip at (9, 9)";
  EXPECT_GT(light, 40) << "the notice's letters";
  EXPECT_GT(lit_scene, 1000) << "the demo's picture";
  EXPECT_EQ(shot.parent_path(), cards) << "beside the memory cards";
  EXPECT_TRUE(std::regex_match(shot.filename().string(), std::regex("screenshot-[0-9]{8}-[0-9]{6}(-[0-9]+)?\\.png")))
      << shot;
  EXPECT_TRUE(fs::exists(cards / "card1.mcd"));
  EXPECT_FALSE(fs::exists(shot.string() + ".tmp"));
  EXPECT_TRUE(wait_for([&] { return told("quillrune: notice: Screenshot saved: " + shot.filename().string() + "\n"); },
                       60))
      << text_of(err);
  EXPECT_EQ(png.w, shown_w);
  EXPECT_EQ(png.h, shown_h);

  // Holding Tab is fast forward, which says so, and so does letting go.
  ASSERT_EQ(x("xdotool keydown Tab").status, 0);
  EXPECT_TRUE(wait_for([&] { return told("quillrune: notice: Fast forward: 4x\n"); }, 60)) << text_of(err);
  ASSERT_EQ(x("xdotool keyup Tab").status, 0);
  EXPECT_TRUE(wait_for(
      [&] {
        const std::string now = text_of(err);
        const size_t on = now.find("quillrune: notice: Fast forward: 4x\n");
        return on != std::string::npos && now.find("quillrune: notice: Fast forward: off\n", on) != std::string::npos;
      },
      60))
      << text_of(err);

  // Holding Cross (X) makes the demo write its save to card 1, which the
  // player is told once it is on disk.
  ASSERT_EQ(x("xdotool keydown x").status, 0);
  EXPECT_TRUE(wait_for([&] { return told("quillrune: notice: Memory card 1 saved\n"); }, 120)) << text_of(err);
  ASSERT_EQ(x("xdotool keyup x").status, 0);
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowKeys,
                         ::testing::Values(WindowCase{"SoftwareBare", "software", false},
                                           WindowCase{"SoftwareOpenbox", "software", true},
                                           WindowCase{"OpenGLBare", "opengl", false},
                                           WindowCase{"OpenGLOpenbox", "opengl", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
