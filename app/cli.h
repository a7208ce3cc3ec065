#pragma once
// The command line of the program, the run-mode flags it sets and the
// start-up message box.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "state/netplay.h"

struct SDL_Window;

struct StartupOptions {
  int32_t renderer_choice = -1;  // 0 software, 1 opengl, 2 vulkan
  const char* bios_path = "bios/OpenBIOS.BIN";
  bool bios_from_cli = false;
  bool bios_path_chosen = false;
  const char* disc_path = nullptr;
  const char* game_path = nullptr;
  const char* memcard_dir = nullptr;
  const char* window_title = nullptr;
  int32_t debug_port = 0;  // --debug-port; 0 when not given
  NetplayConfig netplay{};
  // Every value taken by cli_take_value; room for argc entries is reserved
  // before parsing so that the texts handed out never move.
  std::vector<std::string> arg_values;
};

extern uint8_t g_headless;
extern uint8_t g_headless_opengl;
extern uint8_t g_hidden_window;

// Takes the value of the option at position i, rejoining a path that arrived
// split over several arguments (the longest existing join wins); sets i to the
// last argument used and returns the stored text.
const char* cli_take_value(int argc, char** argv, std::vector<std::string>& arg_values, int& i);

// Reads argv[1..argc-1] into opts (arg_values must already have room for argc).
// False, after a line on standard error, when an option that takes a value
// stands last: the run stops there (status 2) rather than guess.
bool cli_parse(int argc, char** argv, StartupOptions& opts);

// What the command line asks before any start-up work: the option list
// (--help, -h) or the version (--version); the first one given wins, and a
// value of another option ("--window-title -h") never counts.
enum class CliInfo { none, help, version };
CliInfo cli_info_request(int argc, char** argv);
void cli_print_help(FILE* out);

// Every message box of the program: SDL's box (closed by a stop signal, see
// sdl::SetMessageBoxStopCheck), or none at all with PSX_NO_MESSAGE_BOXES=1,
// which answers -1 (closed) at once for unattended runs and tests.
int32_t host_show_box(uint32_t flags, SDL_Window* parent, const char* title, const char* text,
                      const std::vector<std::string>& buttons);

// After a start-up box or dialog (`kind`, "box" or "file chooser", titled
// `title`) was closed by a stop signal: a line saying so, the shutdown, and
// the exit with the signal's status. Nothing when no stop is pending.
void host_end_if_stopped(const char* kind, const char* title);

// The start-up dialog: "title: message" on stderr, then a warning box unless
// the run is headless or hidden-window.
void host_error_box(const char* title, const char* message);
// The same with the information flag (first-run prompts, "Preparing ...").
void host_info_box(const char* title, const char* message);
