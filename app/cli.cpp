/*
 * Turns the command line into StartupOptions and three global window flags, and shows the
 * program's message boxes. cli_info_request looks only for help and version; cli_parse does the
 * full reading and has no branch for those two, so they have to be answered before it runs. Both
 * rely on takes_value to know which options are followed by a value. The error and info boxes go
 * through show_box, which writes to stderr, opens the box through host_show_box and then ends the
 * run if a stop signal closed it.
 */
#include "app/cli.h"

#include <SDL.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/runtime_shutdown.h"
#include "core/env.h"
#include "diag/crash.h"
#include "platform/host_paths.h"
#include "platform/sdl_layer.h"

// Set by --headless and by --headless-opengl alike; it also keeps the error and info boxes from
// opening.
uint8_t g_headless = 0;
uint8_t g_headless_opengl = 0;
uint8_t g_hidden_window = 0;

// Puts a path with spaces back together when the shell has split it. For --bios "/my" "bios.bin"
// it tries "/my", then "/my bios.bin", and takes the longest one that exists. The caller must have
// made sure that a word follows the option.
const char* cli_take_value(int argc, char** argv, std::vector<std::string>& arg_values, int& i) {
  std::string result;
  int last = i + 1;
  std::string candidate = argv[i + 1];
  if (host_path_exists(candidate)) result = candidate;
  for (int j = i + 2; j < argc; ++j) {
    // The next long option ends the value; a word with a single dash is still joined, since a file
    // name may contain one.
    if (std::strncmp(argv[j], "--", 2) == 0) break;
    if (!candidate.empty()) candidate += ' ';
    candidate += argv[j];
    // The search goes on after a hit, so a folder "/my" does not hide a file "/my bios.bin".
    if (host_path_exists(candidate)) {
      result = candidate;
      last = j;
    }
  }
  // If nothing exists, only the first word is the value, and the words after it are parsed as
  // arguments of their own.
  if (result.empty()) {
    result = argv[i + 1];
    last = i + 1;
  }
  arg_values.push_back(std::move(result));
  // Left on the last word used, because the loop in cli_parse steps on by one itself.
  i = last;
  return arg_values.back().c_str();
}

namespace {

// Copies at most 63 characters. The last byte is set by hand because strncpy writes no terminator
// when the text fills the space.
void copy_cut(char (&out)[64], const char* text) {
  std::strncpy(out, text, sizeof out - 1);
  out[sizeof out - 1] = '\0';
}

// A number that does not fit keeps the field.
void take_int(const char* text, int32_t* field) {
  long long v = 0;
  // The value is checked against the 32-bit range while still a long long, so the cast cannot
  // change it.
  if (netplay_parse_number(text, INT32_MIN, INT32_MAX, &v)) *field = static_cast<int32_t>(v);
}

}  // namespace

namespace {

// The options that take a value, as the parser below knows them.
constexpr const char* kValueOptions[] = {"--bios",         "--game",         "--disc",          "--debug-port",
                                         "--memcard-dir",  "--renderer",     "--window-title",  "--netplay-query",
                                         "--net-slot",     "--net-input-player", "--net-bind",  "--net-peer",
                                         "--net-delay",    "--net-session-id"};

// An option that takes a value but is missing from the list would have its value read as an option
// by cli_info_request, and would get no message when the value is absent.
bool takes_value(const char* a) {
  for (const char* option : kValueOptions)
    if (std::strcmp(a, option) == 0) return true;
  return false;
}

// One line per option, as the README's Options table has them.
constexpr const char* kHelpLines[] = {
    "  --disc <image>            the disc: .cue/.bin, .iso or .chd",
    "  --game <game.toml>        the game configuration",
    "  --bios <file>             the BIOS image (the bundled BIOS runs when none is given)",
    "  --renderer <name>         the renderer: software or opengl (OpenGL by default)",
    "  --headless                no window, no sound output, nothing presented",
    "  --headless-opengl         the OpenGL renderer on a hidden window",
    "  --memcard-dir <dir>       where card1.mcd and card2.mcd (and the screenshots) live",
    "  --window-title <text>     the window's title",
    "  --debug-port <port>       the debug server on 127.0.0.1",
    "  --netplay                 netplay (this build has no netplay library)",
    "  --tolvane-runtime-info    print the build identity and exit",
    "  --tolvane-settings-info   print the effective port settings and exit",
    "  --version                 print the program's version and build identity and exit",
    "  -h, --help                print this list and exit",
};

}  // namespace

// The first match decides: "--version --help" gives version. Nothing is stored or reported, so
// cli_parse can still read the same arguments afterwards.
CliInfo cli_info_request(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // A value is never an option of its own: --window-title -h names a title.
    if (takes_value(a)) {
      ++i;
      continue;
    }
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) return CliInfo::help;
    if (std::strcmp(a, "--version") == 0) return CliInfo::version;
  }
  return CliInfo::none;
}

void cli_print_help(FILE* out) {
  std::fprintf(out, "Usage: quillrune [options] [bios image]\n\nOptions:\n");
  for (const char* line : kHelpLines) std::fprintf(out, "%s\n", line);
  std::fprintf(out,
               "\nWithout options the program runs the game configuration beside it (game.toml) on its disc.\n"
               "Keys, switches and files: see README.md.\n");
}

// Only a missing value makes it return false. Unknown options, bad numbers and surplus arguments
// are reported or passed over, and the start goes on with the settings it has.
bool cli_parse(int argc, char** argv, StartupOptions& opts) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const bool has_next = i + 1 < argc;
    const auto is = [&](const char* word) { return std::strcmp(a, word) == 0; };
    NetplayConfig& net = opts.netplay;
    // Tested before the branches; otherwise "--bios" as the last word would be reported as an
    // unknown option.
    if (!has_next && takes_value(a)) {
      std::fprintf(stderr, "quillrune: option %s is missing its value (see --help)\n", a);
      return false;
    }
    if (is("--bios") && has_next) {
      opts.bios_path = cli_take_value(argc, argv, opts.arg_values, i);
      // bios_from_cli makes a later bare argument surplus, while startup_select_bios reads
      // bios_path_chosen to tell a named file from a default.
      opts.bios_from_cli = opts.bios_path_chosen = true;
    } else if (is("--game") && has_next) {
      opts.game_path = cli_take_value(argc, argv, opts.arg_values, i);
    } else if (is("--disc") && has_next) {
      opts.disc_path = cli_take_value(argc, argv, opts.arg_values, i);
    } else if (is("--debug-port") && has_next) {
      char* end = nullptr;
      const long port = std::strtol(argv[++i], &end, 10);
      // The whole word must be a number: "80x" fails because end stops at the x, and an empty word
      // because end does not move. "70000" is out of range; in each case the port keeps its former
      // value.
      if (end != argv[i] && *end == '\0' && port >= 1 && port <= 65535)
        opts.debug_port = static_cast<int32_t>(port);
      else
        std::fprintf(stderr, "quillrune: ignoring --debug-port %s (expected a port number 1..65535)\n", argv[i]);
    } else if (is("--memcard-dir") && has_next) {
      opts.memcard_dir = cli_take_value(argc, argv, opts.arg_values, i);
    } else if (is("--renderer") && has_next) {
      const char* word = argv[++i];
      if (std::strcmp(word, "software") == 0)
        opts.renderer_choice = 0;
      else if (std::strcmp(word, "opengl") == 0)
        opts.renderer_choice = 1;
      else if (std::strcmp(word, "vulkan") == 0)
        opts.renderer_choice = 2;
      else
        // The start goes on with the renderer the settings choose; the line
        // keeps a typo from passing for a choice.
        std::fprintf(stderr,
                     "quillrune: WARNING: unknown renderer '%s' (accepted: software, opengl, vulkan); the configured "
                     "renderer runs\n",
                     word);
    } else if (is("--window-title") && has_next) {
      // Takes exactly one word, so a title with spaces must be quoted; the joining done for paths
      // would find no file to go by.
      opts.window_title = argv[++i];
    } else if (is("--netplay-query") && has_next) {
      ++i;
    } else if (is("--launcher") || is("--no-launcher")) {
    } else if (is("--headless-opengl")) {
      // Both flags are set, so code that asks only about g_headless also covers this mode.
      g_headless = 1;
      g_headless_opengl = 1;
    } else if (is("--headless")) {
      g_headless = 1;
    } else if (is("--hidden-window")) {
      g_hidden_window = 1;
    } else if (is("--netplay")) {
      net.enabled = 1;
    } else if (is("--net-slot") && has_next) {
      take_int(argv[++i], &net.slot);
      // Netplay is switched on even if the number was refused, in which case slot keeps its
      // earlier value. The other --net options act the same way.
      net.enabled = 1;
    } else if (is("--net-input-player") && has_next) {
      take_int(argv[++i], &net.input_player);
      net.enabled = 1;
    } else if (is("--net-bind") && has_next) {
      copy_cut(net.bind, argv[++i]);
      net.enabled = 1;
    } else if (is("--net-peer") && has_next) {
      copy_cut(net.peer, argv[++i]);
      net.enabled = 1;
    } else if (is("--net-delay") && has_next) {
      take_int(argv[++i], &net.delay);
      net.enabled = 1;
    } else if (is("--net-session-id") && has_next) {
      long long v = 0;
      // long long holds the full range from 0 to 4294967295, which a signed 32-bit value would
      // not.
      if (netplay_parse_number(argv[++i], 0, UINT32_MAX, &v)) net.session_id = static_cast<uint32_t>(v);
      net.enabled = 1;
    } else if (a[0] == '-') {
      // Unknown options are ignored; the line makes a typo ("--disk")
      // visible instead of silently running the default disc.
      std::fprintf(stderr, "quillrune: WARNING: ignoring unknown option %s\n", a);
    } else if (!opts.bios_from_cli) {
      // The first bare word is the BIOS path, taken alone without joining. A --bios that comes
      // later still replaces it.
      opts.arg_values.push_back(a);
      opts.bios_path = opts.arg_values.back().c_str();
      opts.bios_from_cli = opts.bios_path_chosen = true;
    } else {
      std::fprintf(stderr, "quillrune: ignoring unexpected positional argument after BIOS selection: %s\n", a);
    }
  }
  return true;
}

// Returns -1 without opening anything when boxes are switched off, so callers must not take the
// result for a button without checking.
int32_t host_show_box(uint32_t flags, SDL_Window* parent, const char* title, const char* text,
                      const std::vector<std::string>& buttons) {
  // A test's seam answers before the switch, so that it still sees the box.
  static int32_t no_boxes = ENV_UNREAD;
  if (!sdl::HasMessageBoxSeam() && env_cached_flag(&no_boxes, "PSX_NO_MESSAGE_BOXES", ENV_ON_IF_WORD)) return -1;
  // A stop signal closes an open box; without this the box would hold the
  // signal back until somebody answered it.
  sdl::SetMessageBoxStopCheck(crash_stop_signal);
  return sdl::ShowMessageBox(flags, parent, title, text, buttons);
}

namespace {

// The text goes to stderr and is flushed before the box opens, so it is on record even if no box
// appears or the program is ended while one is waiting.
void show_box(uint32_t flags, const char* title, const char* message) {
  std::fprintf(stderr, "%s: %s\n", title, message);
  std::fflush(stderr);
  if (g_headless || g_hidden_window) return;
  host_show_box(flags, nullptr, title, message, {"OK"});
  host_end_if_stopped("box", title);
}

}  // namespace

// Returns normally when no stop signal has arrived, so it can be called after any box or dialog;
// otherwise it does not return.
void host_end_if_stopped(const char* kind, const char* title) {
  if (const int sig = crash_stop_signal()) {
    // The box or dialog was closed by a stop signal: the run ends here, in
    // order, with the signal's status (the exit hook gives 128 + the signal).
    std::fprintf(stderr, "quillrune: stopped by signal %d while the \"%s\" %s was open\n", sig, title, kind);
    std::fflush(stderr);
    runtime_shutdown();
    // SIGINT (2) ends with status 130 and SIGTERM (15) with 143, as shells report them.
    std::exit(128 + sig);
  }
}

void host_error_box(const char* title, const char* message) {
  show_box(SDL_MESSAGEBOX_WARNING, title, message);
}

void host_info_box(const char* title, const char* message) {
  show_box(SDL_MESSAGEBOX_INFORMATION, title, message);
}
