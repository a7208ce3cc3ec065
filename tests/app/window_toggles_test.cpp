// The keys that switch the game window's state, in the real program on an X
// screen of the test's own, bare and with a window manager (openbox), with the
// software and the OpenGL renderer: full screen (Alt+Return, Ctrl+F) must
// cover the screen from its corner and each return must put the window back
// exactly where and as large as it was; short F7 taps open and close the
// SAVE STATES menu.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"
#include "support/screen_capture.h"

namespace {

using startuptest::ProgramDir;

constexpr const char* kTitle = "Window toggles";
constexpr const char* kScreenSize = "1280x1024x24";
constexpr int kScreenW = 1280, kScreenH = 1024;
constexpr double kWaitSeconds = 60;  // a loaded machine is slow to map, switch and draw

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

template <typename F>
bool wait_until(F done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The program run by the fixture's runner on a thread of its own while the
// test plays; it stops when the test leaves (the stop file appears).
class Program {
 public:
  Program(const ProgramDir& dir, const std::string& display, const std::string& renderer) : dir_(dir) {
    const std::vector<std::string> args = {"--renderer",     renderer, "--game",        (dir / "game.toml").string(),
                                           "--window-title", kTitle,   "--memcard-dir", (dir / "state").string()};
    const std::string env =
        "DISPLAY=" + display + " SDL_AUDIODRIVER=dummy PS1_TOLVANE_WINDOW_WIDTH=640 PS1_TOLVANE_WINDOW_HEIGHT=480";
    runner_ = std::thread([this, args, env] {
      // No marker: only the stop file ends it.
      dir_.run_until(args, "", env, 3600, stop_on_file());
      ended_ = true;
    });
  }
  ~Program() {
    qrtest::write_text(dir_ / "stop", "");
    runner_.join();
  }
  bool running() const { return !ended_; }
  startuptest::RunStop stop_on_file() const {
    startuptest::RunStop stop;
    stop.ready_file = dir_ / "stop";
    return stop;
  }
  uint64_t frames() const { return qrtest::frames_run(dir_.path()); }
  // True once the frame count passed `count` (false when the program ended).
  bool frames_pass(uint64_t count) const {
    return wait_until([&] { return !running() || frames() > count; }, kWaitSeconds) && running();
  }
  std::string err() const { return qrtest::file_text(dir_ / "stderr.txt"); }
  std::string output() const { return qrtest::file_text(dir_ / "stdout.txt") + err(); }

 private:
  const ProgramDir& dir_;
  std::atomic<bool> ended_{false};
  std::thread runner_;
};

struct Geometry {
  int x = -1, y = -1, w = 0, h = 0;  // the window's inside, in root coordinates
  bool operator==(const Geometry& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

// What the X server and the manager say of the window.
struct WindowState {
  Geometry area;
  bool fullscreen_state = false;  // _NET_WM_STATE holds _NET_WM_STATE_FULLSCREEN
  bool fixed_size = false;        // the size hints carry a maximum size
  std::string text;               // what xwininfo and xprop printed
};

WindowState state_of(const std::string& display, unsigned long id) {
  const std::string window = std::to_string(id);
  const qrtest::CommandRun info = qrtest::run_command("DISPLAY=" + display + " timeout 60 xwininfo -id " + window);
  const qrtest::CommandRun props =
      qrtest::run_command("DISPLAY=" + display + " timeout 60 xprop -id " + window + " _NET_WM_STATE WM_NORMAL_HINTS");
  WindowState s;
  s.text = info.output + props.output;
  std::smatch m;
  const std::regex fields(
      "Absolute upper-left X: +(-?[0-9]+)\\s+Absolute upper-left Y: +(-?[0-9]+)[\\s\\S]*Width: +([0-9]+)\\s+Height: "
      "+([0-9]+)");
  if (std::regex_search(info.output, m, fields))
    s.area = Geometry{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
  s.fullscreen_state = props.output.find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
  s.fixed_size = props.output.find("program specified maximum size") != std::string::npos;
  return s;
}

// The demo in a 640 x 480 window on a screen of its own.
struct Session {
  Session(bool window_manager, const std::string& renderer, const std::string& port_settings = "")
      : screen(window_manager, kScreenSize), x(screen.display()) {
    if (screen.display().empty() || (window_manager && !screen.window_manager_running()) || !x.ok()) return;
    const std::vector<uint8_t> bios = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
    std::filesystem::create_directories(dir / "bios");
    qrtest::write_file(dir / "bios/openbios.bin", bios.data(), bios.size());
    const std::vector<uint8_t> game = qrtest::read_file(qrtest::build_path("app/game.toml"));
    qrtest::write_file(dir / "game.toml", game.data(), game.size());
    if (!port_settings.empty()) qrtest::write_text(dir / "tolvane-port.ini", port_settings);
    program = std::make_unique<Program>(dir, screen.display(), renderer);
    window = x.wait_for(kTitle, kWaitSeconds);
  }
  // Set up, shown and running; a failure says which part is missing.
  ::testing::AssertionResult ready(bool window_manager) {
    if (screen.display().empty()) return ::testing::AssertionFailure() << "Xvfb could not be started";
    if (window_manager && !screen.window_manager_running())
      return ::testing::AssertionFailure() << "openbox did not start";
    if (!x.ok()) return ::testing::AssertionFailure() << "no connection to the display";
    if (window.id == 0) return ::testing::AssertionFailure() << "the game window was not shown\n" << program->output();
    if (!program->frames_pass(30))
      return ::testing::AssertionFailure() << "the game did not run\n" << program->output();
    // Keys go to the window: a manager focuses it, a bare server sends them
    // to the window under the pointer.
    x.move(window.area.centre_x(), window.area.centre_y());
    return ::testing::AssertionSuccess();
  }

  PrivateScreen screen;
  ScreenDriver x;
  ProgramDir dir;
  std::unique_ptr<Program> program;
  ScreenWindow window;
};

struct Case {
  const char* name;
  const char* renderer;
  bool window_manager;
};

const Case kCases[] = {{"SoftwareBare", "software", false},
                       {"SoftwareOpenbox", "software", true},
                       {"OpenGLBare", "opengl", false},
                       {"OpenGLOpenbox", "opengl", true}};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// Waits for the notice that the switch was made and for the window to be in
// the state `wanted` asks for; false (after the failure) when it was not.
template <typename Wanted>
bool switched(Session& s, const std::string& notice, size_t notices, Wanted wanted, const char* what) {
  WindowState last;
  const bool done = wait_until(
      [&] {
        if (count_of(s.program->err(), "quillrune: notice: " + notice + "\n") < notices) return false;
        last = state_of(s.screen.display(), s.window.id);
        return wanted(last);
      },
      kWaitSeconds);
  if (!done) ADD_FAILURE() << what << "\n" << last.text << "\n" << s.program->output();
  return done;
}

class FullscreenWindow : public ::testing::TestWithParam<Case> {};

// Borderless full screen, the default mode: both keys, several times.
TEST_P(FullscreenWindow, CoversTheScreenAndEachReturnPutsTheWindowBackAsItWas) {
  const Case& c = GetParam();
  Session s(c.window_manager, c.renderer);
  ASSERT_TRUE(s.ready(c.window_manager));
  const WindowState windowed = state_of(s.screen.display(), s.window.id);
  ASSERT_EQ(windowed.area.w, 640) << windowed.text;
  ASSERT_EQ(windowed.area.h, 480) << windowed.text;
  const Geometry screen{0, 0, kScreenW, kScreenH};

  const char* keys[] = {"alt+Return", "ctrl+f", "alt+Return"};
  for (size_t round = 0; round < std::size(keys); ++round) {
    SCOPED_TRACE(std::string("round ") + std::to_string(round + 1) + " by " + keys[round]);
    ASSERT_TRUE(s.x.key(keys[round])) << "xdotool failed";
    ASSERT_TRUE(switched(
        s, "Fullscreen", round + 1,
        [&](const WindowState& w) {
          // A manager is asked for full screen, and may size the window.
          return w.area == screen && (!c.window_manager || (w.fullscreen_state && !w.fixed_size));
        },
        "the window does not cover the screen from its corner"));
    ASSERT_TRUE(s.x.key(keys[round])) << "xdotool failed";
    ASSERT_TRUE(switched(
        s, "Windowed", round + 1, [&](const WindowState& w) { return w.area == windowed.area && !w.fullscreen_state; },
        "the window did not come back where and as large as it was"));
  }
  EXPECT_TRUE(s.program->frames_pass(s.program->frames() + 10)) << s.program->output();
}

INSTANTIATE_TEST_SUITE_P(Windows, FullscreenWindow, ::testing::ValuesIn(kCases), case_name);

struct StartCase {
  const char* name;
  const char* renderer;
  bool window_manager;
  int mode;  // the settings' full-screen mode: 1 borderless, 2 exclusive
};

class FullscreenAtStart : public ::testing::TestWithParam<StartCase> {};

// The settings ask for full screen: the program starts in it, and every
// return comes back to the same 640 x 480 window. Exclusive full screen is
// SDL's own and needs a window manager on X. (On a bare server the software
// renderer's window is made anew after the mode is set: it is placed again.)
TEST_P(FullscreenAtStart, StartsCoveringTheScreenAndReturnsToTheSameWindowEachTime) {
  const StartCase& c = GetParam();
  Session s(c.window_manager, c.renderer,
            "# Cindermoss native port settings\nfullscreen=" + std::to_string(c.mode) + "\n");
  ASSERT_TRUE(s.ready(c.window_manager));
  const Geometry screen{0, 0, kScreenW, kScreenH};
  WindowState first;
  for (size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(std::string("round ") + std::to_string(round));
    // The first round checks the start, which shows no notice.
    ASSERT_TRUE(switched(
        s, "Fullscreen", round - 1,
        [&](const WindowState& w) {
          return w.area == screen && (!c.window_manager || (w.fullscreen_state && !w.fixed_size));
        },
        "the window does not cover the screen from its corner"));
    ASSERT_TRUE(s.x.key("alt+Return")) << "xdotool failed";
    ASSERT_TRUE(switched(
        s, "Windowed", round,
        [&](const WindowState& w) {
          if (w.fullscreen_state || w.area.w != 640 || w.area.h != 480) return false;
          return round == 1 || w.area == first.area;
        },
        "the window did not come back at 640 x 480 where it was the first time"));
    // The first return places the window; later ones must find it there.
    if (round == 1) {
      const ScreenWindow placed = s.x.wait_for(kTitle, kWaitSeconds);
      ASSERT_EQ(placed.id, s.window.id);
      first = state_of(s.screen.display(), s.window.id);
    }
    if (round < 3) {
      ASSERT_TRUE(s.x.key("alt+Return")) << "xdotool failed";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, FullscreenAtStart,
                         ::testing::Values(StartCase{"BorderlessSoftwareBare", "software", false, 1},
                                           StartCase{"BorderlessSoftwareOpenbox", "software", true, 1},
                                           StartCase{"BorderlessOpenGLBare", "opengl", false, 1},
                                           StartCase{"BorderlessOpenGLOpenbox", "opengl", true, 1},
                                           StartCase{"ExclusiveSoftwareOpenbox", "software", true, 2},
                                           StartCase{"ExclusiveOpenGLOpenbox", "opengl", true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

class SaveStateMenuWindow : public ::testing::TestWithParam<Case> {};

// Short taps, as xdotool's key gives them: press and release within a few
// milliseconds, often in one drain of the program's event queue.
TEST_P(SaveStateMenuWindow, ShortF7TapsOpenAndCloseTheMenu) {
  const Case& c = GetParam();
  Session s(c.window_manager, c.renderer);
  ASSERT_TRUE(s.ready(c.window_manager));
  for (size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(std::string("round ") + std::to_string(round));
    ASSERT_TRUE(s.x.key("F7")) << "xdotool failed";
    // The menu is open once it answers: loading the empty first slot says so
    // and keeps it open. An L that comes before the menu runs is the game's,
    // so it is pressed again until the menu answers.
    const std::string empty = "quillrune: notice: Slot 1 is empty\n";
    ASSERT_TRUE(wait_until(
        [&] {
          if (count_of(s.program->err(), empty) >= round) return true;
          s.x.key("l");
          return wait_until([&] { return count_of(s.program->err(), empty) >= round; }, 2);
        },
        kWaitSeconds))
        << "the menu did not open\n"
        << s.program->output();
    ASSERT_TRUE(s.x.key("F7")) << "xdotool failed";
    ASSERT_TRUE(wait_until(
        [&] { return count_of(s.program->err(), "quillrune: notice: Save states closed\n") >= round; }, kWaitSeconds))
        << "a short F7 tap did not close the menu\n"
        << s.program->output();
    ASSERT_TRUE(s.program->frames_pass(s.program->frames() + 10)) << "the game did not go on\n" << s.program->output();
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, SaveStateMenuWindow, ::testing::ValuesIn(kCases), case_name);

}  // namespace
