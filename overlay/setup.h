#pragma once
// The overlay set-up thread: where captures go, the capture store and its
// history, the overlay runtime's boot, the toolchain beside the executable,
// the compile backend and command, and the live autocompile's configuration.
#include <cstdint>
#include <string>
#include <vector>

struct OverlaySetupInputs {
  std::string exe_dir;       // the executable's folder
  std::string project_root;  // the game configuration's folder
  std::string game_id;
  bool capture_history = false;
  std::string capture_persist_dir;
  uint32_t config_hash = 0;
  std::vector<uint32_t> native_block;
  std::string backend;
  std::string game_toml;  // as given on the command line, empty when none
  bool has_cmd = false;
  std::string cmd;
  bool has_cmd_tcc = false;
  std::string cmd_tcc;
};

// The body of the thread start-up runs (and waits for); throws on a failure
// that leaves no capture store.
void overlay_setup_thread(const OverlaySetupInputs& in);

std::string overlay_path_resolve(const std::string& base, const std::string& path);
// The capture path the environment, the environment files and the defaults
// give (steps before the store accepts it).
std::string overlay_capture_path_choose(const OverlaySetupInputs& in);
