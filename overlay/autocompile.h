#pragma once
// The live autocompile: runs the overlay toolchain over the captures while the
// game runs, reads its protocol lines, prepares each published shard on a
// background thread and hands it to the guest thread, which loads one per
// frame. Failed runs back off; the game never waits for the compiler.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "overlay/capture.h"

struct AutocompileBackend {
  const char* name;
  bool (*configured)();
  bool (*start_run)();
  bool (*busy)();
  void (*frame_poll)();
};
const AutocompileBackend* autocompile_backend();

enum : int32_t { OVERLAY_BACKEND_GCC = 1, OVERLAY_BACKEND_AUTO = 2, OVERLAY_BACKEND_TCC = 3, OVERLAY_BACKEND_AUTO_NO_GCC = 4 };
int32_t overlay_backend_choose(const char* configured, bool gcc_available);
const char* overlay_backend_code_name(int32_t code);
bool overlay_gcc_on_path();
// Tests: forget the cached PATH answer.
void overlay_gcc_on_path_reset();

struct OverlayToolchain {
  std::string interpreter, dir, capture_path, game_toml, recompiler, exe_dir, gcc_path, tcc;
};
// The toolchain's command as an argument vector and as one quoted line. False
// (nothing built, a degraded reason recorded) when a path holds a character a
// shell would read: '"', '$', '`' or '\'.
bool build_overlay_autocompile_command(std::vector<std::string>* argv, std::string* line, const OverlayToolchain& tc,
                                       const char* compiler);
std::string quote_arg(const std::string& text);

void autocompile_set_paths(const char* cache_dir, const char* capture_path);
// The folder the toolchain publishes shards into (handed to the child).
void autocompile_set_shard_dir(const char* dir);
// A command line of the user's own (game.toml or the environment): split into
// words by our own rules and run without a shell.
void autocompile_configure(const char* command, const char* working_dir);
// A command built here: run as an argument vector, no shell.
void autocompile_configure_argv(const std::vector<std::string>& argv, const std::string& line, const char* working_dir);
bool autocompile_configured();
bool autocompile_start_run();
void autocompile_frame_poll();
void autocompile_report(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* autocompile_degraded_reason();
size_t autocompile_status_json(char* buf, size_t size);
// Run state: 0 idle, 1 running, 2 done.
int32_t autocompile_run_state();
int32_t autocompile_last_exit();
uint32_t autocompile_consecutive_failures();
uint64_t autocompile_retry_deadline_ms();
// The process id of the running child, or 0.
int32_t autocompile_child_pid();
// Tests: back to not configured (after a shutdown).
void autocompile_reset();
// Tests: the clock of the backoff (null restores the host clock).
void autocompile_clock_set(uint64_t (*now_ms)());
