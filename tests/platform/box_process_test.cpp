// Message boxes shown by a box process on an X screen of the test's own, with
// a window manager (openbox) and without one: which button each click and key
// answers, the close button, a stop request, and a program with an SDL window
// of its own whose X connection must outlive every box it shows.
#include "platform/box_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sdl_layer.h"
#include "support/child_args.h"
#include "support/screen_capture.h"

namespace {

constexpr double kBoxSeconds = 30;  // a loaded machine takes long to draw a box

std::atomic<bool> g_abandon{false};
int abandon_requested() {
  return g_abandon.load() ? 1 : 0;
}

// DISPLAY names the test's screen while it lives.
class DisplayFor {
 public:
  explicit DisplayFor(const std::string& display) {
    if (const char* v = std::getenv("DISPLAY")) old_ = v;
    setenv("DISPLAY", display.c_str(), 1);
  }
  ~DisplayFor() {
    if (old_)
      setenv("DISPLAY", old_->c_str(), 1);
    else
      unsetenv("DISPLAY");
  }

 private:
  std::optional<std::string> old_;
};

BoxRequest three_buttons(const std::string& title) {
  BoxRequest r;
  r.flags = SDL_MESSAGEBOX_INFORMATION;
  r.title = title;
  r.text = "Choose one.\nThe last one leaves.";
  r.buttons = {"First", "Second", "Cancel"};
  return r;
}

// Shows the box on a thread while `act` answers it as a player would; the
// box's answer, or nullopt when nothing answered it in time (the box is then
// stopped, so that the test never hangs on it).
std::optional<int> answer_box(ScreenDriver& x, const BoxRequest& request,
                              const std::function<void(const ScreenWindow&)>& act) {
  g_abandon = false;
  std::atomic<int> answer{-100};
  std::atomic<bool> done{false};
  std::thread shower([&] {
    answer = box_process_show(request, abandon_requested);
    done = true;
  });
  const ScreenWindow box = x.wait_for(request.title, kBoxSeconds);
  EXPECT_NE(box.id, 0u) << "the box was not shown";
  if (box.id != 0) act(box);

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool answered = done;
  g_abandon = true;
  shower.join();
  if (box.id == 0 || !answered) return std::nullopt;
  EXPECT_TRUE(x.wait_gone(box, 10)) << "the box is still shown";
  return answer.load();
}

// True once `id` has the keyboard focus, within ten seconds.
bool has_focus(ScreenDriver& x, unsigned long id) {
  for (int i = 0; i < 200; ++i) {
    if (x.focus() == id) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The pointer rests on the box, away from its buttons: without a window
// manager X gives the keys to the window under the pointer.
std::vector<ScreenRect> buttons_of(ScreenDriver& x, const ScreenWindow& box) {
  x.move(box.area.x + 3, box.area.y + 3);
  return x.box_buttons(box);
}

TEST(BoxProcess, ClicksKeysAndTheCloseButtonAnswerWithAndWithoutAWindowManager) {
  struct Case {
    const char* name;
    std::function<void(ScreenDriver&, const ScreenWindow&)> act;
    int answer;
  };
  auto click = [](size_t k) {
    return [k](ScreenDriver& x, const ScreenWindow& box) {
      const std::vector<ScreenRect> b = buttons_of(x, box);
      ASSERT_EQ(b.size(), 3u);
      x.click(b[k].centre_x(), b[k].centre_y());
    };
  };
  auto press = [](const char* key) {
    return [key](ScreenDriver& x, const ScreenWindow& box) {
      buttons_of(x, box);
      x.key(key);
    };
  };
  const Case cases[] = {
      {"click on the first button", click(0), 0},
      {"click on the second button", click(1), 1},
      {"click on the last button", click(2), 2},
      {"Return takes the first button", press("Return"), 0},
      {"keypad Enter takes the first button", press("KP_Enter"), 0},
      {"Escape takes the last button", press("Escape"), 2},
      {"the close button answers no button",
       [](ScreenDriver& x, const ScreenWindow& box) { x.close(box); }, -1},
  };
  for (const bool wm : {false, true}) {
    SCOPED_TRACE(wm ? "with openbox" : "bare X server");
    const PrivateScreen screen(wm);
    ASSERT_TRUE(screen.ready());
    const DisplayFor display(screen.display());
    ScreenDriver x(screen.display());
    ASSERT_TRUE(x.ok());
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const BoxRequest request = three_buttons("Box " + std::to_string(++n));
      const std::optional<int> answer =
          answer_box(x, request, [&](const ScreenWindow& box) { c.act(x, box); });
      ASSERT_TRUE(answer.has_value()) << "the box was not shown or not answered";
      EXPECT_EQ(*answer, c.answer);
    }
  }
}

TEST(BoxProcess, AStopRequestClosesAnOpenBox) {
  const PrivateScreen screen(true);
  ASSERT_FALSE(screen.display().empty()) << "Xvfb could not be started";
  const DisplayFor display(screen.display());
  ScreenDriver x(screen.display());
  const BoxRequest request = three_buttons("Nobody answers");
  const std::optional<int> answer = answer_box(x, request, [](const ScreenWindow&) { g_abandon = true; });
  ASSERT_TRUE(answer.has_value()) << "the box was not shown, or it stayed open after the stop request";
  EXPECT_EQ(*answer, -1);
}

// Without a window manager a box that belongs to no window (a start-up box)
// takes the keyboard once shown, wherever the pointer is, and hands it back
// to what had it when it is gone.
TEST(BoxProcess, ABoxOfNoWindowTakesTheKeysOnABareServer) {
  const PrivateScreen screen(false);
  ASSERT_FALSE(screen.display().empty()) << "Xvfb could not be started";
  const DisplayFor display(screen.display());
  ScreenDriver x(screen.display());
  ASSERT_TRUE(x.ok());
  for (const char* key : {"Return", "Escape", "Return"}) {
    SCOPED_TRACE(key);
    // Away from where the box opens: keys do not reach it by X's own rule.
    ASSERT_TRUE(x.move(1, 1));
    const unsigned long before = x.focus();
    const std::optional<int> answer =
        answer_box(x, three_buttons(std::string("Start-up box ") + key), [&](const ScreenWindow& box) {
          EXPECT_TRUE(has_focus(x, box.id)) << "the focus is on " << x.focus();
          x.key(key);
        });
    ASSERT_TRUE(answer.has_value()) << "the box was not shown or not answered";
    EXPECT_EQ(*answer, std::string(key) == "Return" ? 0 : 2);
    EXPECT_TRUE(has_focus(x, before)) << "the focus is on " << x.focus();
  }
}

// The box process of the box being shown by this process: its arguments, one
// per entry; empty when none runs.
std::vector<std::string> box_process_args() {
  return qrtest::child_args_with(getpid(), "--quillrune-message-box");
}

// A box shown by the program's own message-box call on a thread, stopped
// through the stop check once `act` is done; the box's answer.
struct ShownBox {
  std::atomic<int> answer{-100};
  std::atomic<bool> done{false};
  std::thread shower;
  ShownBox(const std::string& title, const std::string& text) {
    g_abandon = false;
    sdl::SetMessageBoxStopCheck(abandon_requested);
    shower = std::thread([this, title, text] {
      answer = sdl::ShowMessageBox(SDL_MESSAGEBOX_INFORMATION, nullptr, title.c_str(), text.c_str(), {"OK"});
      done = true;
    });
  }
  ~ShownBox() {
    g_abandon = true;
    shower.join();
    sdl::SetMessageBoxStopCheck(nullptr);
  }
};

// A 200 KiB title and text, longer than the kernel takes as one argument of a
// new program, reach the box process cut at a character's start (the title
// to 4 KiB, the text to 64 KiB); the box is never shown by this process.
TEST(BoxProcess, LongTitlesAndTextsReachTheBoxProcessCut) {
  const PrivateScreen screen(false);
  ASSERT_FALSE(screen.display().empty()) << "Xvfb could not be started";
  const DisplayFor display(screen.display());
  ScreenDriver x(screen.display());
  ASSERT_TRUE(x.ok());
  // Two bytes a character, so that both bounds fall inside one; the text in
  // lines, as a box's text is.
  std::string title = "Long ", text;
  while (title.size() < 200 * 1024) title += "\xC3\xA9";
  while (text.size() < 200 * 1024) text += "Text \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\n";
  // What the box process must get: a start of the text, within the bound and
  // at most one character short of it, ending before a character's start.
  auto cut_right = [](const std::string& whole, const std::string& cut, size_t bound) {
    return cut.size() <= bound && cut.size() + 4 > bound && whole.compare(0, cut.size(), cut) == 0 &&
           (static_cast<unsigned char>(whole[cut.size()]) & 0xC0) != 0x80;
  };
  ShownBox shown(title, text);
  const std::vector<std::string> args = [] {
    for (int i = 0; i < 1500; ++i) {
      const std::vector<std::string> found = box_process_args();
      if (!found.empty()) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::vector<std::string>();
  }();
  if (args.size() < 8) {
    // Shown by this process with the whole title (X gives its first 4 KiB):
    // closed, so that the test ends.
    const ScreenWindow here = x.wait_for(title.substr(0, 4096), 5);
    if (here.id != 0) x.close(here);
    FAIL() << (here.id != 0 ? "the box was shown by the test process" : "no box process shows the box");
  }
  EXPECT_TRUE(cut_right(title, args[5], 4096)) << args[5].size() << " bytes of title";
  EXPECT_TRUE(cut_right(text, args[6], 64 * 1024)) << args[6].size() << " bytes of text";
  EXPECT_EQ(args[7], "OK");
  // And the box shows that title.
  EXPECT_NE(x.wait_for(args[5], kBoxSeconds).id, 0u) << "the box was not shown";
}

// Where no box process can be started at all (here an environment the kernel
// refuses to pass on) the box counts as closed, and none is shown by the
// program itself: SDL's box in the program breaks its X connection.
TEST(BoxProcess, NoBoxIsShownInTheProgramWhenNoBoxProcessStarts) {
  const PrivateScreen screen(false);
  ASSERT_FALSE(screen.display().empty()) << "Xvfb could not be started";
  const DisplayFor display(screen.display());
  ScreenDriver x(screen.display());
  ASSERT_TRUE(x.ok());
  setenv("QR_TEST_TOO_LONG", std::string(200 * 1024, 'x').c_str(), 1);
  ShownBox shown("Not in the program", "No box process");
  ScreenWindow here;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!shown.done && here.id == 0 && std::chrono::steady_clock::now() < end) {
    here = x.find("Not in the program");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  unsetenv("QR_TEST_TOO_LONG");
  if (here.id != 0) x.close(here);
  EXPECT_EQ(here.id, 0u) << "the box was shown by the test process";
  ASSERT_TRUE(shown.done) << "the box call has not returned";
  EXPECT_EQ(shown.answer.load(), -1);
}

// The program side in a child process: a small SDL window in the screen's
// corner with the cursor hidden (so that showing a box has the cursor to give
// back), three boxes wider than the window over it,
// and after each of them requests that need the server's reply. A box that
// used the program's own X connection behind its back makes these fail or
// abort the process. The child's exit status says how far it got.
[[noreturn]] void program_with_boxes() {
  setenv("SDL_VIDEODRIVER", "x11", 1);
  if (!sdl::Init(sdl::INIT_VIDEO)) _exit(10);
  SDL_Window* window = SDL_CreateWindow("Box owner", 0, 0, 240, 160, SDL_WINDOW_SHOWN);
  if (!window) _exit(11);
  SDL_ShowCursor(SDL_DISABLE);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) {
      SDL_PumpEvents();
      SDL_Delay(10);
    }
    const std::string title = "Owned box " + std::to_string(round);
    const int answer =
        sdl::ShowMessageBox(SDL_MESSAGEBOX_INFORMATION, window, title.c_str(), "Over its window",
                            {"Yes, this one", "No, leave it"});
    if (answer != round % 2) _exit(20 + round);
    // Replies and events on the program's own connection.
    for (int i = 0; i < 20; ++i) {
      SDL_PumpEvents();
      int x = 0, y = 0;
      SDL_GetGlobalMouseState(&x, &y);
      SDL_SetWindowTitle(window, i % 2 ? "Box owner" : "Box owner ");
      SDL_Delay(5);
    }
    SDL_SetWindowTitle(window, "Box owner");
    if (SDL_ShowCursor(SDL_QUERY) != SDL_DISABLE) _exit(30 + round);  // given back hidden
  }
  SDL_DestroyWindow(window);
  sdl::Quit();
  _exit(0);
}

TEST(BoxProcess, TheProgramsOwnXConnectionOutlivesItsBoxes) {
  for (const bool wm : {false, true}) {
    SCOPED_TRACE(wm ? "with openbox" : "bare X server");
    const PrivateScreen screen(wm);
    ASSERT_FALSE(screen.display().empty()) << "Xvfb could not be started";
    const DisplayFor display(screen.display());
    ScreenDriver x(screen.display());
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) program_with_boxes();
    const ScreenWindow owner = x.wait_for("Box owner", kBoxSeconds);
    EXPECT_NE(owner.id, 0u) << "the program's window was not shown";
    for (int round = 0; round < 3 && owner.id != 0; ++round) {
      const ScreenWindow box = x.wait_for("Owned box " + std::to_string(round), kBoxSeconds);
      ASSERT_NE(box.id, 0u) << "box " << round << " was not shown";
      // The window manager keeps it with the program's window. Without one
      // nothing would keep a box centred over the window on the screen: it
      // is centred on the screen. Either way the box has the keyboard (given
      // by the window manager, or without one by the program, which SDL's
      // own focus rule would otherwise leave holding it).
      if (wm) {
        EXPECT_EQ(x.transient_for(box.id), owner.id);
      }
      // Wider than the window at the screen's edge, and on the screen.
      EXPECT_GT(box.area.w, owner.area.w);
      EXPECT_GE(box.area.x, 0);
      EXPECT_LE(box.area.x + box.area.w, 1024);
      EXPECT_TRUE(has_focus(x, box.id)) << "the focus is on " << x.focus();
      if (round % 2 == 0) {
        const std::vector<ScreenRect> b = buttons_of(x, box);
        ASSERT_EQ(b.size(), 2u);
        x.click(b[0].centre_x(), b[0].centre_y());
      } else {
        buttons_of(x, box);
        x.key("Escape");
      }
      EXPECT_TRUE(x.wait_gone(box, 10));
    }
    // The program's window has the keyboard back.
    EXPECT_TRUE(owner.id == 0 || has_focus(x, owner.id)) << "the focus is on " << x.focus();
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                              : "signal " + std::to_string(WTERMSIG(status)));
  }
}

}  // namespace
