#pragma once
// What an X display shows, read back from its root window, and a virtual X
// server of a test's own. Kept apart from the tests: the X headers' macros
// collide with GoogleTest's names.
#include <sys/types.h>

#include <string>

// The pure red pixels (R >= 240, G and B <= 16) on the whole screen of the
// display (the environment's when empty); -1 when it cannot be opened.
int red_pixels_on_screen(const std::string& display = "");

// An Xvfb of its own, so that no other test's window covers what a test reads
// from the screen (the test run shares one server among tests running side by
// side). display() is empty when it could not be started.
class PrivateScreen {
 public:
  PrivateScreen();
  ~PrivateScreen();
  PrivateScreen(const PrivateScreen&) = delete;
  PrivateScreen& operator=(const PrivateScreen&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};
