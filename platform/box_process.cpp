#include "platform/box_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/child_process.h"

namespace {

// The word that makes a start of the executable a box process; what follows
// it is the parent's process id, the flags, the parent window, the title, the
// text and the button captions.
constexpr const char kBoxWord[] = "--quillrune-message-box";
constexpr int kFixedArgs = 7;  // the program, the word and the five fields

// The kernel takes no single argument of 128 KiB or more, and then starts no
// box process at all. A title or caption longer than a line of the screen,
// or a text longer than a screenful, shows nothing more; each is cut at a
// character's start below its bound.
constexpr size_t kBoxTitleBytes = 4096;  // also all of a title the bare server's look compares
constexpr size_t kBoxTextBytes = 64 * 1024;

std::string bounded(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t n = bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

uint32_t key_flags(size_t index, size_t count) {
  uint32_t flags = 0;
  if (index == 0) flags |= SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT;
  if (index + 1 == count) flags |= SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
  return flags;
}

bool parse_u64(const char* text, uint64_t* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (*end != '\0' || errno != 0) return false;
  *out = v;
  return true;
}

void end_box_group(int) {
  // The runtime that asked for the box is gone: the box and any helper SDL
  // started for it go with it.
  ::kill(0, SIGKILL);
}

[[noreturn]] void box_process_main(int argc, char** argv) {
  uint64_t parent = 0, flags = 0, window = 0;
  if (argc < kFixedArgs || !parse_u64(argv[2], &parent) || !parse_u64(argv[3], &flags) ||
      !parse_u64(argv[4], &window))
    _exit(2);
  ::signal(SIGTERM, end_box_group);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (static_cast<uint64_t>(::getppid()) != parent) _exit(1);  // it ended before the line above

  BoxRequest request;
  request.flags = static_cast<uint32_t>(flags);
  request.title = argv[5];
  request.text = argv[6];
  for (int i = kFixedArgs; i < argc; ++i) request.buttons.emplace_back(argv[i]);

  // The runtime's own window, made known to this process's SDL, lets the
  // window manager keep the box over it and centre it there. This connection
  // only reads the window; without it the box is centred on the screen.
  SDL_Window* over = nullptr;
  // The window is an X11 one whatever the environment asks of SDL.
  if (window != 0 && SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "x11", SDL_HINT_OVERRIDE) &&
      SDL_Init(SDL_INIT_VIDEO) == 0)
    over = SDL_CreateWindowFrom(reinterpret_cast<const void*>(static_cast<uintptr_t>(window)));
  const int answer = box_show_here(request, over);
  std::printf("%d\n", answer);
  std::fflush(stdout);
  // No exit handlers: they belong to the runtime, which this process is not.
  _exit(0);
}

// Runs before main: a box process never becomes the program it was started
// from (nor a test program that shows a real box).
__attribute__((constructor)) void box_process_entry(int argc, char** argv, char**) {
  if (argc >= 2 && argv && argv[1] && std::strcmp(argv[1], kBoxWord) == 0) box_process_main(argc, argv);
}

// Where no window manager runs, nobody places a box or hands it the
// keyboard. SDL centres a box over the window it belongs to without keeping
// it on the screen (a wide box over a window at the screen's edge is cut
// off), and SDL gives its own windows the keyboard when they are shown, so
// the game window keeps it while its box waits for a key; a box that belongs
// to no window (the start-up boxes) gets the keyboard only while the pointer
// happens to rest on it. On such a server the box is shown centred on the
// screen instead, gets the keyboard once it is shown, and the window it
// belongs to (else whatever had the keyboard before) gets it back when the
// box is gone, as a window manager would do. A connection of its own: XCB
// answers each request's error to the request, so nothing here reaches SDL's
// Xlib or its error handler.
class BareServer {
 public:
  explicit BareServer(uint64_t owner) {
    int screen = 0;
    conn_ = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(conn_)) {
      close();
      return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem || window_manager_runs(it.data->root)) {
      close();
      return;
    }
    root_ = it.data->root;
    owner_ = static_cast<xcb_window_t>(owner);
    if (!owner_) {
      xcb_get_input_focus_reply_t* f = xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr);
      before_ = f ? f->focus : static_cast<xcb_window_t>(XCB_INPUT_FOCUS_POINTER_ROOT);
      free(f);
    }
  }
  ~BareServer() {
    if (conn_ && given_) focus(owner_ ? owner_ : before_);
    close();
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;

  // The owner's window runs on a server without a window manager.
  bool bare() const { return conn_ != nullptr; }

  // Asked while the box waits: gives the box the keyboard once it is shown
  // (the newest shown window with its title).
  void look(const std::string& title) {
    if (!conn_ || given_) return;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr);
    if (!tree) return;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = xcb_query_tree_children_length(tree) - 1; i >= 0 && !given_; --i)
      if (children[i] != owner_ && viewable(children[i]) && title_of(children[i]) == title)
        given_ = focus(children[i]);
    free(tree);
  }

 private:
  void close() {
    if (conn_) xcb_disconnect(conn_);
    conn_ = nullptr;
  }
  // The window a property of type WINDOW names, 0 for none.
  xcb_window_t window_of(xcb_window_t w, xcb_atom_t property) {
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, property, XCB_ATOM_WINDOW, 0, 1), nullptr);
    xcb_window_t named = 0;
    if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4)
      named = *static_cast<const xcb_window_t*>(xcb_get_property_value(r));
    free(r);
    return named;
  }
  bool viewable(xcb_window_t w) {
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr);
    const bool shown = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    free(a);
    return shown;
  }
  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(r);
    return a;
  }
  // A window manager names its check window on the root, and the window
  // names itself (a name left behind by one that ended names nothing).
  bool window_manager_runs(xcb_window_t root) {
    const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
    if (check == XCB_ATOM_NONE) return false;
    const xcb_window_t wm = window_of(root, check);
    return wm != 0 && window_of(wm, check) == wm;
  }
  // _NET_WM_NAME, else WM_NAME.
  std::string title_of(xcb_window_t w) {
    const xcb_atom_t names[][2] = {{atom("_NET_WM_NAME"), atom("UTF8_STRING")}, {XCB_ATOM_WM_NAME, XCB_ATOM_STRING}};
    for (const auto& n : names) {
      if (n[0] == XCB_ATOM_NONE) continue;
      xcb_get_property_reply_t* r =
          xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, n[0], n[1], 0, 1024), nullptr);
      std::string text;
      if (r && r->format == 8)
        text.assign(static_cast<const char*>(xcb_get_property_value(r)),
                    static_cast<size_t>(xcb_get_property_value_length(r)));
      free(r);
      if (!text.empty()) return text;
    }
    return std::string();
  }
  bool focus(xcb_window_t w) {
    xcb_generic_error_t* error = xcb_request_check(
        conn_, xcb_set_input_focus_checked(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME));
    free(error);
    return error == nullptr;
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0, owner_ = 0;
  xcb_window_t before_ = XCB_INPUT_FOCUS_POINTER_ROOT;  // the focus a box of no window hands back
  bool given_ = false;
};

}  // namespace

int box_show_here(const BoxRequest& request, SDL_Window* parent) {
  std::vector<SDL_MessageBoxButtonData> data(request.buttons.size());
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = SDL_MessageBoxButtonData{key_flags(i, data.size()), static_cast<int>(i), request.buttons[i].c_str()};
  SDL_MessageBoxData box{};
  box.flags = request.flags;
  box.window = parent;
  box.title = request.title.c_str();
  box.message = request.text.c_str();
  box.numbuttons = static_cast<int>(data.size());
  box.buttons = data.data();
  box.colorScheme = nullptr;
  int pressed = -1;
  if (SDL_ShowMessageBox(&box, &pressed) != 0) return -1;
  return pressed;
}

int box_process_show(const BoxRequest& asked, int (*stop)()) {
  BoxRequest request = asked;
  request.title = bounded(asked.title, kBoxTitleBytes);
  request.text = bounded(asked.text, kBoxTextBytes);
  for (std::string& caption : request.buttons) caption = bounded(caption, kBoxTitleBytes);
  BareServer bare(request.parent_x11_window);
  std::vector<std::string> args = {"/proc/self/exe",
                                   kBoxWord,
                                   std::to_string(::getpid()),
                                   std::to_string(request.flags),
                                   std::to_string(bare.bare() ? 0 : request.parent_x11_window),
                                   request.title,
                                   request.text};
  args.insert(args.end(), request.buttons.begin(), request.buttons.end());
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -2;
  ChildStreams streams;
  streams.output_fd = fds[1];
  streams.errors = ChildStreams::Errors::kept;
  streams.own_group = true;
  const pid_t pid = child_spawn(argv.data(), streams);
  ::close(fds[1]);
  if (pid <= 0) {
    ::close(fds[0]);
    return -2;
  }
  std::string reply;
  const bool stopped = !child_read_output(
      pid, fds[0], stop, reply, 64, [](const std::string& r) { return r.find('\n') != std::string::npos; },
      [&] { bare.look(request.title); });
  ::close(fds[0]);
  const int status = child_wait(pid);
  if (stopped || status != 0) return -1;
  char* end = nullptr;
  const long answer = std::strtol(reply.c_str(), &end, 10);
  if (end == reply.c_str() || *end != '\n' || answer < -1 || answer >= static_cast<long>(request.buttons.size()))
    return -1;
  return static_cast<int>(answer);
}
