/*
 * Gives GUI tests an X screen of their own and the means to look at it and act on it.
 * PrivateScreen starts Xvfb, and openbox if asked, and stops them when it is destroyed.
 * ScreenDriver holds one connection to a display: it finds windows by title, reads their state and
 * pixels through Xlib, and sends pointer and key input through xdotool. A typical path is wait_for
 * to get a settled window, box_buttons to locate its buttons, click on one, then wait_gone.
 */
#include "support/screen_capture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "support/test_support.h"

// Returns -1 when the display can't be opened, but 0 when it opens and the image can't be read. An
// empty name means the display named by DISPLAY.
int red_pixels_on_screen(const std::string& name) {
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) return -1;
  const Window root = DefaultRootWindow(display);
  XWindowAttributes a{};
  XGetWindowAttributes(display, root, &a);
  XImage* image = XGetImage(display, root, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  int red = 0;
  if (image) {
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        // Reads pixels as 0xRRGGBB, so it relies on a 24-bit visual with that channel order.
        const unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
        // Leaves a small tolerance around pure red: 0xF81008 counts, 0xEF0000 does not.
        red += r >= 240 && g <= 16 && b <= 16;
      }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return red;
}


namespace {

// A window can go away between two requests about it; the default handler
// would end the test program on the error that follows.
class IgnoreXErrors {
 public:
  // The first sync lets errors of earlier requests reach the handler that was in place for them.
  // The handler is global to the process, so objects must be destroyed in reverse order of
  // creation; nested ones, as when find calls title_of, each restore what they found.
  explicit IgnoreXErrors(Display* d) : display_(d) {
    XSync(display_, False);
    old_ = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~IgnoreXErrors() {
    // Requests are asynchronous: without this sync, their errors could arrive after the old
    // handler is back.
    XSync(display_, False);
    XSetErrorHandler(old_);
  }

 private:
  Display* display_;
  int (*old_)(Display*, XErrorEvent*);
};

// Looks only for the property on the root window, asking for a single item of type WINDOW; a
// missing property or another type yields a count of 0.
bool has_window_manager(Display* d) {
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format,
                                        &count, &after, &data) == Success &&
                     count == 1;
  if (data) XFree(data);
  return found;
}

void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// Each failure returns early and leaves what was reached so far: an empty display_ means no
// server, and a false wm_running_ no usable manager. Child ids are stored as soon as they are
// known, so the destructor can clean up after a partial start.
PrivateScreen::PrivateScreen(bool window_manager, const std::string& size) : wm_asked_(window_manager) {
  int fds[2];
  if (pipe(fds) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    // A test that dies leaves no X server or manager running behind it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(fds[0]);
    // The write end stays open across exec, so Xvfb can be told its number as an argument.
    const std::string fd = std::to_string(fds[1]);
    // The server picks a free display itself (-displayfd), and never resets
    // (-noreset): a reset, when its last client leaves, drops the connections
    // still being set up, so a window manager or program that connects just
    // as a probe disconnects would fail to open the display.
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-screen", "0", size.c_str(), "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    // Reached only if exec failed; _exit skips the exit handlers and buffers copied from the test
    // process.
    _exit(127);
  }
  // The parent must drop its copy of the write end: otherwise a server that dies early would not
  // give end of file, and the read below would wait for its full timeout.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return;
  }
  pid_ = pid;
  // The server writes its display number once it accepts clients.
  std::string number;
  // Reads byte by byte until the newline, end of file or 20 seconds without data. The bytes "99"
  // and a newline become display ":99".
  pollfd p{fds[0], POLLIN, 0};
  char c = 0;
  while (poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return;
  display_ = ":" + number;
  if (!window_manager) return;
  const pid_t wm = fork();
  if (wm == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Changes the child's environment only; the test process keeps its own DISPLAY.
    setenv("DISPLAY", display_.c_str(), 1);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (wm < 0) return;
  wm_pid_ = wm;
  // Running once it has announced itself on the root window and shows a
  // window asked to be shown. openbox announces itself before it is ready,
  // and a window asked to be shown in between stays unshown: the probe asks
  // again until it is shown.
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) return;
  bool announced = false;
  // At most 400 tries 50 ms apart, about 20 seconds.
  for (int i = 0; i < 400 && !announced; ++i) {
    announced = has_window_manager(d);
    if (!announced) {
      // A manager that has already exited is reaped here, and its id is cleared so the destructor
      // neither signals nor waits for an id that may belong to another process.
      if (waitpid(wm_pid_, nullptr, WNOHANG) == wm_pid_) {
        wm_pid_ = -1;
        break;
      }
      sleep_ms(50);
    }
  }
  if (announced) {
    const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 8, 8, 0, 0, 0);
    for (int i = 0; i < 400 && !wm_running_; ++i) {
      // Asks anew every fifth round, about every 250 ms, which leaves the manager time to act on
      // the last request.
      if (i % 5 == 0) {
        XUnmapWindow(d, probe);
        XMapWindow(d, probe);
      }
      XSync(d, False);
      XWindowAttributes a{};
      // IsViewable needs the window and all its ancestors to be mapped, so a window inside a frame
      // that is still hidden does not count.
      wm_running_ = XGetWindowAttributes(d, probe, &a) && a.map_state == IsViewable;
      if (!wm_running_) sleep_ms(50);
    }
    XDestroyWindow(d, probe);
  }
  XCloseDisplay(d);
}

// Stops the manager before the server it is connected to, and waits for both so no zombies remain.
// The tests for positive ids matter: kill with -1 or 0 would signal many processes, not one.
PrivateScreen::~PrivateScreen() {
  if (wm_pid_ > 0) {
    kill(wm_pid_, SIGTERM);
    waitpid(wm_pid_, nullptr, 0);
  }
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

ScreenDriver::ScreenDriver(const std::string& display) : name_(display) {
  display_ = XOpenDisplay(display.empty() ? nullptr : display.c_str());
}

ScreenDriver::~ScreenDriver() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

// Prefers the UTF-8 title and falls back to the older WM_NAME. An empty result covers no
// connection, a vanished window and a window without a title.
std::string ScreenDriver::title_of(unsigned long id) {
  Display* d = static_cast<Display*>(display_);
  if (!d || id == 0) return "";
  const IgnoreXErrors quiet(d);
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length 1024 is in 32-bit units, so up to 4096 bytes of title are read.
  if (XGetWindowProperty(d, id, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data && format == 8)
    title.assign(reinterpret_cast<const char*>(data), count);
  if (data) XFree(data);
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(d, id, &name) && name) title = name;
    if (name) XFree(name);
  }
  return title;
}

// Walks the window tree from the root, since a window manager puts program windows inside its own
// frames. The window given as other can't match, but its children are still searched. An id of 0
// means nothing was found.
ScreenWindow ScreenDriver::find(const std::string& title, unsigned long other) {
  Display* d = static_cast<Display*>(display_);
  ScreenWindow found;
  if (!d) return found;
  const IgnoreXErrors quiet(d);
  std::vector<Window> pending = {DefaultRootWindow(d)};
  while (!pending.empty() && found.id == 0) {
    const Window w = pending.back();
    pending.pop_back();
    XWindowAttributes a{};
    if (w != DefaultRootWindow(d) && w != other && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable &&
        title_of(w) == title) {
      Window child = 0;
      int x = 0, y = 0;
      // The attributes give a position relative to the parent, perhaps a frame, so the corner is
      // translated to root coordinates for clicking.
      XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
      found.id = w;
      found.area = ScreenRect{x, y, a.width, a.height};
      found.title = title;
      break;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n; ++i) pending.push_back(children[i]);
      if (children) XFree(children);
    }
  }
  return found;
}

// Returns a window once two searches in a row, 100 ms apart, give the same id and area. A search
// that finds nothing clears last, so the comparison starts over. On timeout the result has id 0.
ScreenWindow ScreenDriver::wait_for(const std::string& title, double seconds, unsigned long other) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Shown, and where it stays: a window manager may place a window anew
  // after it is first shown.
  ScreenWindow last;
  for (;;) {
    const ScreenWindow w = find(title, other);
    if (w.id != 0 && w.id == last.id && w.area.x == last.area.x && w.area.y == last.area.y &&
        w.area.w == last.area.w && w.area.h == last.area.h)
      return w;
    if (std::chrono::steady_clock::now() > end) return ScreenWindow{};
    last = w;
    sleep_ms(100);
  }
}

bool ScreenDriver::wait_gone(const ScreenWindow& window, double seconds) {
  Display* d = static_cast<Display*>(display_);
  if (!d) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    bool shown = false;
    {
      const IgnoreXErrors quiet(d);
      XWindowAttributes a{};
      shown = XGetWindowAttributes(d, window.id, &a) && a.map_state == IsViewable;
    }
    // The title is compared too, because an id may be reused; a window that changes its title
    // therefore also counts as gone.
    shown = shown && title_of(window.id) == window.title;
    if (!shown) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    sleep_ms(50);
  }
}

unsigned long ScreenDriver::transient_for(unsigned long id) {
  Display* d = static_cast<Display*>(display_);
  if (!d) return 0;
  const IgnoreXErrors quiet(d);
  Window owner = 0;
  return XGetTransientForHint(d, id, &owner) ? owner : 0;
}

// Besides a window id this can be 0 for no focus or 1 for PointerRoot, where focus follows the
// pointer.
unsigned long ScreenDriver::focus() {
  Display* d = static_cast<Display*>(display_);
  if (!d) return 0;
  Window w = 0;
  int revert = 0;
  XGetInputFocus(d, &w, &revert);
  return w;
}

// Finds buttons by colour alone and returns their areas in screen coordinates, from left to right.
// The box must be visible and uncovered, as its pixels are read from the screen.
std::vector<ScreenRect> ScreenDriver::box_buttons(const ScreenWindow& box) {
  Display* d = static_cast<Display*>(display_);
  std::vector<ScreenRect> buttons;
  if (!d || box.id == 0) return buttons;
  const IgnoreXErrors quiet(d);
  XImage* image = XGetImage(d, box.id, 0, 0, unsigned(box.area.w), unsigned(box.area.h), AllPlanes, ZPixmap);
  if (!image) return buttons;
  const int w = box.area.w, h = box.area.h;
  std::vector<unsigned long> px(size_t(w) * h);
  // The mask drops bits above the colour, so equal colours compare equal.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px[size_t(y) * w + x] = XGetPixel(image, x, y) & 0xFFFFFF;
  XDestroyImage(image);
  // The box's own colour covers most of it; the buttons' fill is the most
  // common other colour of its lower half, where they sit.
  std::map<unsigned long, size_t> all, lower;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      ++all[px[size_t(y) * w + x]];
      if (y >= h / 2) ++lower[px[size_t(y) * w + x]];
    }
  if (all.empty()) return buttons;
  const unsigned long background =
      std::max_element(all.begin(), all.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  // The background usually leads in the lower half as well, so it must go before the fill is
  // picked.
  lower.erase(background);
  if (lower.empty()) return buttons;
  const unsigned long fill =
      std::max_element(lower.begin(), lower.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  // Each button is one connected region of that colour around its caption.
  std::vector<char> seen(px.size(), 0);
  for (int sy = 0; sy < h; ++sy)
    for (int sx = 0; sx < w; ++sx) {
      const size_t start = size_t(sy) * w + sx;
      if (seen[start] || px[start] != fill) continue;
      int x0 = sx, x1 = sx, y0 = sy, y1 = sy;
      std::vector<size_t> stack = {start};
      // Pixels are marked when pushed, not when popped, so each enters the stack only once.
      seen[start] = 1;
      while (!stack.empty()) {
        const size_t at = stack.back();
        stack.pop_back();
        const int x = int(at % w), y = int(at / w);
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        const int nx[] = {x - 1, x + 1, x, x}, ny[] = {y, y, y - 1, y + 1};
        for (int k = 0; k < 4; ++k) {
          if (nx[k] < 0 || ny[k] < 0 || nx[k] >= w || ny[k] >= h) continue;
          const size_t next = size_t(ny[k]) * w + nx[k];
          if (!seen[next] && px[next] == fill) {
            seen[next] = 1;
            stack.push_back(next);
          }
        }
      }
      // Keeps regions at least 17 wide and 9 high, which drops specks such as the insides of
      // caption letters.
      if (x1 - x0 >= 16 && y1 - y0 >= 8)
        buttons.push_back(ScreenRect{box.area.x + x0, box.area.y + y0, x1 - x0 + 1, y1 - y0 + 1});
    }
  // The default button's frame is drawn twice, with a ring of the fill
  // colour between: that ring encloses the button itself.
  auto encloses = [](const ScreenRect& a, const ScreenRect& b) {
    // A ring at (10, 10) of 80 x 30 encloses a button at (13, 13) of 74 x 24, as 90 >= 87 and 40
    // >= 37, so only the button is kept. The address test stops a rectangle from enclosing itself.
    return &a != &b && a.x <= b.x && a.y <= b.y && a.x + a.w >= b.x + b.w && a.y + a.h >= b.y + b.h;
  };
  std::vector<ScreenRect> inner;
  for (const ScreenRect& a : buttons)
    if (std::none_of(buttons.begin(), buttons.end(), [&](const ScreenRect& b) { return encloses(a, b); }))
      inner.push_back(a);
  std::sort(inner.begin(), inner.end(), [](const ScreenRect& a, const ScreenRect& b) { return a.x < b.x; });
  return inner;
}

// Sends the message a window manager sends for its close button. The program decides what to do
// with it, so use wait_gone to learn whether the window went away.
void ScreenDriver::close(const ScreenWindow& window) {
  Display* d = static_cast<Display*>(display_);
  if (!d || window.id == 0) return;
  const IgnoreXErrors quiet(d);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window.id;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window.id, False, NoEventMask, &e);
  XFlush(d);
}

bool ScreenDriver::move(int x, int y) {
  // xdotool's --sync waits for the pointer to move, for many seconds when
  // it is already there.
  if (Display* d = static_cast<Display*>(display_)) {
    Window root = 0, child = 0;
    int px = -1, py = -1, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (XQueryPointer(d, DefaultRootWindow(d), &root, &child, &px, &py, &wx, &wy, &mask) && px == x && py == y)
      return true;
  }
  return qrtest::run_command("DISPLAY=" + name_ + " xdotool mousemove --sync " + std::to_string(x) + " " +
                             std::to_string(y) + " 2>&1")
             .status == 0;
}

// Presses the left button, and only if the pointer reached its place.
bool ScreenDriver::click(int x, int y) {
  return move(x, y) && qrtest::run_command("DISPLAY=" + name_ + " xdotool click 1 2>&1").status == 0;
}

// Takes xdotool's key names, such as Return or ctrl+a; the key goes to the window that has the
// focus.
bool ScreenDriver::key(const std::string& keysym) {
  return qrtest::run_command("DISPLAY=" + name_ + " xdotool key " + keysym + " 2>&1").status == 0;
}
