// The built program on the demo in a window, driven by real key presses: the
// window's title, the screenshot key (a PNG of what is shown, at the shown
// size, beside the memory cards) and the notices of the volume keys, fast
// forward and the card save, drawn over the picture. Each case runs on an X server of its own,
// bare and with a window manager (openbox), with both renderers.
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
    // A test that dies leaves no server, manager or program running behind it.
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

// An X server of the test's own (and a window manager on it when asked), so
// that the keys and the manager reach no other test's windows.
class OwnDisplay {
 public:
  OwnDisplay(const fs::path& dir, bool window_manager) {
    const fs::path number = dir / "display.txt";
    xvfb_ = spawn("exec Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>" + quote(number.string()) +
                  " 2>" + quote((dir / "xvfb.txt").string()));
    if (!wait_for([&] { return text_of(number).find('\n') != std::string::npos; }, 60)) return;
    name_ = ":" + text_of(number).substr(0, text_of(number).find('\n'));
    if (window_manager) {
      wm_ = spawn("DISPLAY=" + name_ + " exec openbox --sm-disable >" + quote((dir / "openbox.txt").string()) +
                  " 2>&1");
      // The manager owns the root window once it has started.
      managed_ = wait_for(
          [&] { return x("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").output.find("window id") !=
                       std::string::npos; },
          60);
    }
  }
  ~OwnDisplay() {
    stop(wm_, SIGTERM);
    stop(xvfb_, SIGTERM);
  }
  const std::string& name() const { return name_; }
  bool managed() const { return managed_; }
  qrtest::CommandRun x(const std::string& command) const {
    return qrtest::run_command("DISPLAY=" + name_ + " timeout 60 " + command);
  }

 private:
  pid_t xvfb_ = -1, wm_ = -1;
  std::string name_;
  bool managed_ = false;
};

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
  const OwnDisplay display(dir.path(), c.window_manager);
  ASSERT_FALSE(display.name().empty()) << "no X server of our own: " << text_of(dir / "xvfb.txt");
  if (c.window_manager) {
    ASSERT_TRUE(display.managed()) << "openbox did not start: " << text_of(dir / "openbox.txt");
  }

  const fs::path cards = dir / "cards", err = dir / "err.txt";
  const std::string command = "cd " + quote(dir.path().string()) + " && exec env -u PSX_HEADLESS DISPLAY=" +
                              display.name() +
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
        const qrtest::CommandRun found = display.x("xdotool search --onlyvisible --name '^Quillrune Demo$'");
        window = found.output.substr(0, found.output.find('\n'));
        return found.status == 0 && !window.empty() &&
               display.x("sh -c 'xdotool windowactivate --sync " + window + " 2>/dev/null || xdotool windowfocus --sync " +
                         window + " 2>/dev/null'").status == 0;
      },
      120))
      << "no visible window titled \"Quillrune Demo\" that takes the focus\n" << text_of(dir / "out.txt")
      << text_of(err);
  const qrtest::CommandRun geometry = display.x("xdotool getwindowgeometry " + window);
  std::smatch size;
  ASSERT_TRUE(std::regex_search(geometry.output, size, std::regex("Geometry: ([0-9]+)x([0-9]+)"))) << geometry.output;
  const int shown_w = std::stoi(size[1]), shown_h = std::stoi(size[2]);

  // The volume starts full: up keeps it at 100, down says 95; the screenshot
  // is taken while that notice shows.
  ASSERT_EQ(display.x("xdotool key --delay 100 KP_Add KP_Subtract F12").status, 0);
  // The match's text is copied out while the searched string still lives.
  std::string saved_path;
  ASSERT_TRUE(wait_for(
      [&] {
        const std::string e = text_of(err);
        std::smatch saved;
        if (!std::regex_search(e, saved, std::regex("quillrune: screenshot saved to ([^\n]+)\n"))) return false;
        saved_path = saved[1].str();
        return true;
      },
      60))
      << text_of(err);
  const std::string e = text_of(err);
  EXPECT_NE(e.find("quillrune: notice: Volume 100%\n"), std::string::npos) << e;
  EXPECT_NE(e.find("quillrune: notice: Volume 95%\n"), std::string::npos) << e;

  const fs::path shot = saved_path;
  EXPECT_EQ(shot.parent_path(), cards) << "beside the memory cards";
  EXPECT_TRUE(std::regex_match(shot.filename().string(), std::regex("screenshot-[0-9]{8}-[0-9]{6}(-[0-9]+)?\\.png")))
      << shot;
  EXPECT_TRUE(fs::exists(cards / "card1.mcd"));
  EXPECT_FALSE(fs::exists(shot.string() + ".tmp"));
  EXPECT_NE(e.find("quillrune: notice: Screenshot saved: " + shot.filename().string() + "\n"), std::string::npos) << e;
  const Png png = load_png(shot);
  ASSERT_FALSE(png.rgb.empty()) << shot;
  EXPECT_EQ(png.w, shown_w);
  EXPECT_EQ(png.h, shown_h);
  // The notice strip at the top left: its dark band with light letters,
  // over a picture that is not black.
  const uint8_t* band = png.at(9, 9);
  EXPECT_EQ(band[0] * 65536 + band[1] * 256 + band[2], 0x171B25) << "no notice strip at (9, 9)";
  int light = 0, lit_scene = 0;
  for (int y = 12; y < 20; ++y)
    for (int x = 12; x < 12 + 8 * 11; ++x) light += png.at(x, y)[0] > 0xE0;
  for (int y = png.h / 4; y < png.h * 3 / 4; ++y)
    for (int x = png.w / 4; x < png.w * 3 / 4; ++x) lit_scene += png.at(x, y)[0] + png.at(x, y)[1] > 64;
  EXPECT_GT(light, 40) << "the notice's letters";
  EXPECT_GT(lit_scene, 1000) << "the demo's picture";

  // Holding Tab is fast forward, which says so, and so does letting go.
  ASSERT_EQ(display.x("xdotool keydown Tab sleep 1 keyup Tab").status, 0);
  EXPECT_TRUE(wait_for(
      [&] {
        const std::string now = text_of(err);
        const size_t on = now.find("quillrune: notice: Fast forward: 4x\n");
        return on != std::string::npos && now.find("quillrune: notice: Fast forward: off\n", on) != std::string::npos;
      },
      30))
      << text_of(err);

  // Holding Cross (X) makes the demo write its save to card 1, which the
  // player is told once it is on disk.
  ASSERT_EQ(display.x("xdotool keydown x sleep 2 keyup x").status, 0);
  EXPECT_TRUE(
      wait_for([&] { return text_of(err).find("quillrune: notice: Memory card 1 saved\n") != std::string::npos; }, 30))
      << text_of(err);
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowKeys,
                         ::testing::Values(WindowCase{"SoftwareBare", "software", false},
                                           WindowCase{"SoftwareOpenbox", "software", true},
                                           WindowCase{"OpenGLBare", "opengl", false},
                                           WindowCase{"OpenGLOpenbox", "opengl", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
