// The settings dialogs in the real program as a player uses them: the demo
// runs in a window on an X screen of the test's own, bare and with a window
// manager (openbox), with the software and the OpenGL renderer. The test
// presses F1, F2, F5, F8 and F9 on the game window and answers every box by
// mouse, by Escape and by Return, each dialog more than once. The game must go
// on after each (the heartbeat's frame count rises), the choices must be in
// tolvane-port.ini (the previous file kept as .bak), and closing the window
// must end the run with status 0 and no freeze dump.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"
#include "support/child_args.h"
#include "support/screen_capture.h"

namespace {

using startuptest::ProgramDir;

constexpr const char* kTitle = "Dialog test";  // the window's, and so the plain boxes' caption
constexpr double kBoxSeconds = 60;             // a loaded machine takes long to show a box
constexpr int kFramesAfterBox = 20;            // the game goes on: this many frames within a minute

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// How a box is answered: a click on its button `button`, or a key.
struct Answer {
  std::string box;  // the box's title
  int button = -1;  // clicked, when no key is given
  const char* key = nullptr;
};
Answer click(const std::string& box, int button) {
  return Answer{box, button, nullptr};
}
Answer press(const std::string& box, const char* key) {
  return Answer{box, -1, key};
}

// One dialog: the function key pressed on the game window, every box it
// shows in turn with its answer, and lines tolvane-port.ini holds afterwards.
struct Dialog {
  const char* name;
  const char* key;
  std::vector<Answer> answers;
  std::vector<std::string> saved;
};

const std::vector<Dialog>& dialogs() {
  static const std::vector<Dialog> kDialogs = {
      {"the cheats box by mouse", "F5", {click(kTitle, 0)}, {}},
      {"the diagnostics box by Return", "F9", {press(kTitle, "Return")}, {}},
      {"the settings menu by Escape", "F1", {press("Game settings", "Escape")}, {}},
      {"the settings menu's settings-file box", "F1", {click("Game settings", 2), press(kTitle, "Return")}, {}},
      {"image fit 16:9, then back by Escape",
       "F2",
       {click("Display settings", 2), click("Image fit", 2), press("Display settings", "Escape")},
       {"aspect=16:9\n", "fill=0\n"}},
      {"player 1 in digital mode, then back by Escape",
       "F8",
       {click("Controllers", 0), click("Player 1", 2), click("PS1 pad mode", 1), press("Player 1", "Escape")},
       {"player0.mode=2\n", "aspect=16:9\n"}},
      {"a resolution preset cancelled by Escape, then Back by mouse",
       "F2",
       {press("Display settings", "Return"), press("Resolution preset", "Escape"), click("Display settings", 5)},
       {"player0.mode=2\n"}},
      {"the settings menu's Display by Return, left by Escape",
       "F1",
       {press("Game settings", "Return"), press("Display settings", "Escape")},
       {}},
      {"the cheats box by Escape", "F5", {press(kTitle, "Escape")}, {}},
      {"the diagnostics box by mouse", "F9", {click(kTitle, 0)}, {}},
      {"image fill screen", "F2", {click("Display settings", 2), click("Image fit", 0), click("Display settings", 5)},
       {"fill=1\n"}},
      {"the controllers' Back by Escape", "F8", {press("Controllers", "Escape")}, {}},
  };
  return kDialogs;
}

class Program {
 public:
  // `title` null: the window takes the title of the game's configuration.
  Program(const ProgramDir& dir, const std::string& display, const std::string& renderer, const char* title = kTitle)
      : dir_(dir) {
    const std::string exe = dir.exe().string(), game = (dir / "game.toml").string(), cards = (dir / "state").string();
    std::vector<std::string> args = {"quillrune", "--renderer", renderer, "--game", game, "--memcard-dir", cards};
    if (title) args.insert(args.end(), {"--window-title", title});
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(90);
      if (!std::freopen("out.txt", "w", stdout) || !std::freopen("err.txt", "w", stderr)) _exit(91);
      unsetenv("PSX_HEADLESS");
      unsetenv("PSX_NO_MESSAGE_BOXES");  // the boxes are the point
      setenv("DISPLAY", display.c_str(), 1);
      setenv("SDL_AUDIODRIVER", "dummy", 1);
      setenv("PS1_TOLVANE_WINDOW_WIDTH", "640", 1);
      setenv("PS1_TOLVANE_WINDOW_HEIGHT", "480", 1);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(92);
    }
  }
  ~Program() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() {
    if (!ended_ && waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }
  uint64_t frames() const { return qrtest::frames_run(dir_.path()); }
  // True once the frame count passed `count`; false when the program ended
  // or a minute went by.
  bool frames_pass(uint64_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end && running()) {
      if (frames() > count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The exit status once the program ended (within two minutes), else -1.
  int wait_status() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (running() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (running()) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  std::string output() const { return qrtest::file_text(dir_ / "out.txt") + qrtest::file_text(dir_ / "err.txt"); }
  pid_t pid() const { return pid_; }

 private:
  const ProgramDir& dir_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

// The freeze dumps written, each named with its kind and frame count.
std::vector<std::string> freeze_dumps(const ProgramDir& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind("psx_freeze_dump_", 0) != 0) continue;
    const std::string dump = qrtest::file_text(e.path());
    auto member = [&](const std::string& key) {
      const size_t at = dump.find("\"" + key + "\":");
      return at == std::string::npos ? std::string() : dump.substr(at, dump.find('\n', at) - at);
    };
    found.push_back(e.path().filename().string() + " " + member("wedge_kind_name") + " " + member("frame_count"));
  }
  return found;
}

// Answers one box as a player does; false (after the failure) when it was not shown.
bool answer_box(ScreenDriver& x, const Answer& a, unsigned long game_window) {
  const ScreenWindow box = x.wait_for(a.box, kBoxSeconds, game_window);
  if (box.id == 0) {
    ADD_FAILURE() << "the box \"" << a.box << "\" was not shown";
    return false;
  }
  // The pointer on the box, off its buttons: keys reach it with a window
  // manager's focus and, without one, by X's rule of the window under the
  // pointer; and no button is drawn as hovered when they are looked for.
  x.move(box.area.x + 3, box.area.y + 3);
  if (a.key) {
    x.key(a.key);
  } else {
    const std::vector<ScreenRect> buttons = x.box_buttons(box);
    if (a.button >= static_cast<int>(buttons.size())) {
      ADD_FAILURE() << "the box \"" << a.box << "\" shows " << buttons.size() << " buttons";
      return false;
    }
    x.click(buttons[a.button].centre_x(), buttons[a.button].centre_y());
  }
  if (!x.wait_gone(box, kBoxSeconds)) {
    ADD_FAILURE() << "the box \"" << a.box << "\" stayed open";
    return false;
  }
  return true;
}

// The program's files in a folder of its own: the stock BIOS and the demo's
// game configuration, with `edit` applied to its text.
void place_demo(const ProgramDir& dir, const std::function<void(std::string&)>& edit = nullptr) {
  const std::vector<uint8_t> bios = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  std::filesystem::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", bios.data(), bios.size());
  std::string game = qrtest::file_text(qrtest::build_path("app/game.toml"));
  if (edit) edit(game);
  qrtest::write_text(dir / "game.toml", game);
}

void play_dialogs(bool window_manager, const std::string& renderer) {
  // Wide enough for the widest box (six buttons side by side).
  const PrivateScreen screen(window_manager, "1600x1200x24");
  ASSERT_TRUE(screen.ready());
  ScreenDriver x(screen.display());
  ASSERT_TRUE(x.ok());
  ProgramDir dir;
  place_demo(dir);

  Program program(dir, screen.display(), renderer);
  const ScreenWindow window = x.wait_for(kTitle, kBoxSeconds);
  ASSERT_NE(window.id, 0u) << "the game window was not shown\n" << program.output();
  ASSERT_TRUE(program.frames_pass(60)) << "the game did not run\n" << program.output();
  const std::filesystem::path ini = dir / "tolvane-port.ini";
  for (const Dialog& d : dialogs()) {
    SCOPED_TRACE(d.name);
    // The key goes to the game window: the pointer rests on it (no window
    // manager) and it has the window manager's focus back after a box.
    x.move(window.area.centre_x(), window.area.centre_y());
    ASSERT_TRUE(x.key(d.key)) << "xdotool failed";
    for (const Answer& a : d.answers)
      if (!answer_box(x, a, window.id)) return;
    const uint64_t at = program.frames();
    ASSERT_TRUE(program.frames_pass(at + kFramesAfterBox))
        << "the game stopped after the dialog\n" << program.output();
    const std::string saved = qrtest::file_text(ini);
    for (const std::string& line : d.saved) EXPECT_TRUE(has(saved, line)) << line << "is not in\n" << saved;
  }
  // Each save kept the file before it: the last one set fill back to 1.
  EXPECT_TRUE(has(qrtest::file_text(dir / "tolvane-port.ini.bak"), "fill=0\n")) << qrtest::file_text(dir / "tolvane-port.ini.bak");
  x.close(window);
  EXPECT_EQ(program.wait_status(), 0) << program.output();
  EXPECT_EQ(freeze_dumps(dir), std::vector<std::string>{}) << program.output();
  EXPECT_FALSE(has(program.output(), "[xcb]")) << program.output();
}

// One CPU of the machine made busy, and a program's threads kept on it: its
// work then takes many times as long, as on a machine loaded far beyond its
// cores. The busy loops end with the object.
class BusyCpu {
 public:
  BusyCpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &allowed)) cpu_ = c;
    CPU_ZERO(&one_);
    CPU_SET(cpu_, &one_);
    std::fflush(nullptr);
    for (int i = 0; i < 24; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        sched_setaffinity(0, sizeof one_, &one_);
        for (;;) {
        }
      }
      if (pid > 0) loops_.push_back(pid);
    }
  }
  ~BusyCpu() {
    for (const pid_t pid : loops_) kill(pid, SIGKILL);
    for (const pid_t pid : loops_) waitpid(pid, nullptr, 0);
  }
  // Every thread the process has now.
  void hold(pid_t process) const {
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/task", ec))
      sched_setaffinity(std::atoi(t.path().filename().c_str()), sizeof one_, &one_);
  }

 private:
  int cpu_ = 0;
  cpu_set_t one_;
  std::vector<pid_t> loops_;
};

// The watchdog rounds the heartbeat's ring holds that were taken at or after
// the wall-clock second `from`.
size_t rounds_since(const std::filesystem::path& heartbeat, long long from) {
  const std::string beat = qrtest::file_text(heartbeat);
  size_t n = 0;
  for (size_t at = beat.find("{\"wall\":"); at != std::string::npos; at = beat.find("{\"wall\":", at + 1))
    n += std::strtoll(beat.c_str() + at + 8, nullptr, 10) >= from;
  return n;
}

// A machine far busier than its cores slows the game below a few frames a
// second, and its close (cards flushed, threads joined, the renderer torn
// down) holds the frames for seconds: neither is a freeze of the guest.
TEST(DialogWindow, ABusyMachineSlowsTheGameAndItsCloseWithoutAFreezeDump) {
  const PrivateScreen screen(false, "1024x768x24");
  ASSERT_FALSE(screen.display().empty()) << "Xvfb could not be started";
  ScreenDriver x(screen.display());
  ASSERT_TRUE(x.ok());
  ProgramDir dir;
  place_demo(dir);
  Program program(dir, screen.display(), "opengl");
  const ScreenWindow window = x.wait_for(kTitle, kBoxSeconds);
  ASSERT_NE(window.id, 0u) << "the game window was not shown\n" << program.output();
  ASSERT_TRUE(program.frames_pass(60)) << "the game did not run\n" << program.output();
  {
    const BusyCpu busy;
    busy.hold(program.pid());
    // Slowed for more than the watchdog's window, twice over.
    const long long from = static_cast<long long>(std::time(nullptr)) + 1;
    EXPECT_TRUE([&] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (std::chrono::steady_clock::now() < end && program.running()) {
        if (rounds_since(dir / "psx_freeze_heartbeat.json", from) >= 40) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return false;
    }()) << "the watchdog did not watch the slowed game\n" << program.output();
    x.close(window);
    busy.hold(program.pid());  // the threads the close starts as well
    EXPECT_EQ(program.wait_status(), 0) << program.output();
  }
  EXPECT_EQ(freeze_dumps(dir), std::vector<std::string>{}) << program.output();
}

TEST(DialogWindow, EveryDialogOpensClosesAndSavesWithTheSoftwareRenderer) {
  for (const bool wm : {false, true}) {
    SCOPED_TRACE(wm ? "with openbox" : "bare X server");
    play_dialogs(wm, "software");
  }
}

TEST(DialogWindow, EveryDialogOpensClosesAndSavesWithTheOpenGLRenderer) {
  for (const bool wm : {false, true}) {
    SCOPED_TRACE(wm ? "with openbox" : "bare X server");
    play_dialogs(wm, "opengl");
  }
}

// A window title of 200 KiB, longer than the kernel takes as one argument of
// a new program, is the caption of the plain boxes: the cheats box reaches its
// box process with the title cut to 4 KiB, is answered by Return, and the
// game and its X connection go on.
TEST(DialogWindow, ABoxWithAWindowTitleOf200KiBIsShownByItsBoxProcess) {
  std::string title = "Long title";
  while (title.size() < 200 * 1024) title += " and longer";
  for (const bool wm : {false, true}) {
    SCOPED_TRACE(wm ? "with openbox" : "bare X server");
    const PrivateScreen screen(wm);
    ASSERT_TRUE(screen.ready());
    ScreenDriver x(screen.display());
    ASSERT_TRUE(x.ok());
    ProgramDir dir;
    place_demo(dir, [&](std::string& game) {
      const std::string from = "window_title = \"Quillrune Demo\"";
      const size_t at = game.find(from);
      ASSERT_NE(at, std::string::npos) << game;
      game.replace(at, from.size(), "window_title = \"" + title + "\"");
    });
    Program program(dir, screen.display(), "software", nullptr);
    // X answers the first 4 KiB of a title: the window's and the box's read the same.
    const std::string shown = title.substr(0, 4096);
    const ScreenWindow window = x.wait_for(shown, kBoxSeconds);
    ASSERT_NE(window.id, 0u) << "the game window was not shown\n" << program.output();
    ASSERT_TRUE(program.frames_pass(60)) << "the game did not run\n" << program.output();
    x.move(window.area.centre_x(), window.area.centre_y());
    ASSERT_TRUE(x.key("F5")) << "xdotool failed";
    const ScreenWindow box = x.wait_for(shown, kBoxSeconds, window.id);
    ASSERT_NE(box.id, 0u) << "the box was not shown\n" << program.output();
    const std::vector<std::string> args = qrtest::child_args_with(program.pid(), "--quillrune-message-box");
    ASSERT_GE(args.size(), 8u) << "no box process shows the box";
    EXPECT_EQ(args[5], shown);
    EXPECT_EQ(args[6], "Cheats are not implemented in this build.\nThis menu does not apply cheat codes.");
    x.move(box.area.x + 3, box.area.y + 3);
    x.key("Return");
    EXPECT_TRUE(x.wait_gone(box, kBoxSeconds)) << "Return did not answer the box";
    const uint64_t at = program.frames();
    EXPECT_TRUE(program.frames_pass(at + kFramesAfterBox)) << "the game stopped after the box\n" << program.output();
    x.close(window);
    EXPECT_EQ(program.wait_status(), 0) << program.output();
    EXPECT_FALSE(has(program.output(), "[xcb]")) << program.output();
  }
}

}  // namespace
