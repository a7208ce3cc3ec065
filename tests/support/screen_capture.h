#pragma once
// What an X display shows, read back from its root window, a virtual X server
// of a test's own (with a window manager when asked), and a player's hands on
// it: finding windows by title, reading an SDL message box's buttons, clicks
// and keys through the XTEST extension (xdotool). Kept apart from the tests:
// the X headers' macros collide with GoogleTest's names.
#include <sys/types.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The pure red pixels (R >= 240, G and B <= 16) on the whole screen of the
// display (the environment's when empty); -1 when it cannot be opened.
int red_pixels_on_screen(const std::string& display = "");

// An Xvfb of its own, so that no other test's window covers what a test reads
// from the screen (the test run shares one server among tests running side by
// side), of the given size and depth. display() is empty when it could not be
// started. With
// `window_manager`, openbox runs on it as well (as on a player's desktop);
// window_manager_running() says whether it came up.
class PrivateScreen {
 public:
  explicit PrivateScreen(bool window_manager = false, const std::string& size = "1024x768x24");
  ~PrivateScreen();
  PrivateScreen(const PrivateScreen&) = delete;
  PrivateScreen& operator=(const PrivateScreen&) = delete;
  const std::string& display() const { return display_; }
  bool window_manager_running() const { return wm_running_; }
  // Whether the server runs, with the window manager it was asked for.
  ::testing::AssertionResult ready() const {
    if (display_.empty()) return ::testing::AssertionFailure() << "Xvfb could not be started";
    if (wm_asked_ && !wm_running_) return ::testing::AssertionFailure() << "openbox did not start";
    return ::testing::AssertionSuccess();
  }

 private:
  bool wm_asked_ = false;
  pid_t pid_ = -1;
  pid_t wm_pid_ = -1;
  bool wm_running_ = false;
  std::string display_;
};

struct ScreenRect {
  int x = 0, y = 0, w = 0, h = 0;  // root coordinates
  int centre_x() const { return x + w / 2; }
  int centre_y() const { return y + h / 2; }
};

struct ScreenWindow {
  unsigned long id = 0;  // the client's window (not a window manager's frame); 0 for none
  ScreenRect area;       // its inside
  std::string title;
};

// A connection of the test's own to a display.
class ScreenDriver {
 public:
  explicit ScreenDriver(const std::string& display);
  ~ScreenDriver();
  ScreenDriver(const ScreenDriver&) = delete;
  ScreenDriver& operator=(const ScreenDriver&) = delete;
  bool ok() const { return display_ != nullptr; }

  // The shown (viewable) window titled exactly `title`, other than `other`;
  // id 0 when there is none. wait_for looks until one is shown and stays
  // where it is, for up to `seconds`.
  ScreenWindow find(const std::string& title, unsigned long other = 0);
  ScreenWindow wait_for(const std::string& title, double seconds, unsigned long other = 0);
  // True once the window is no longer shown, within `seconds`. The server
  // gives a new program the numbers of one that ended, so a window of the
  // same number with another title is another window.
  bool wait_gone(const ScreenWindow& window, double seconds);
  // The window a box was opened for (WM_TRANSIENT_FOR), 0 for none.
  unsigned long transient_for(unsigned long id);
  // The title the window shows (_NET_WM_NAME, else WM_NAME).
  std::string title_of(unsigned long id);

  // The window with the keyboard focus: 0 for none, 1 for "the window under
  // the pointer" (X's own rule, where no window manager sets a focus).
  unsigned long focus();

  // The buttons of an SDL message box, left to right: the regions of the
  // buttons' fill colour below the text. The pointer must not be over one
  // (a button under the pointer is drawn in another colour).
  std::vector<ScreenRect> box_buttons(const ScreenWindow& box);

  // What a window manager's close button sends: WM_DELETE_WINDOW.
  void close(const ScreenWindow& window);

  // A player's pointer and keys (XTEST through xdotool); false when xdotool
  // failed. Keys go where X sends them: the focused window, or the one under
  // the pointer when no window manager set a focus.
  bool move(int x, int y);
  bool click(int x, int y);
  bool key(const std::string& keysym);

 private:
  void* display_ = nullptr;  // Display*
  std::string name_;
};
