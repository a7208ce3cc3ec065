#pragma once
// The demo run by runtime_main itself inside a forked child: the child works
// in the test's scratch folder, which also stands for the program's own
// folder, with the bundled bios/ beside it as installed (so input.ini,
// keybinds.ini, config.ini and the other files the program keeps beside
// itself are the child's, not those of the test binary's folder, which every
// test and earlier runs share); its output goes to out.txt and err.txt there,
// the writable state to <dir>/state, and the test-only frame probe decides
// when the run stops.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/startup.h"
#include "core/bus.h"
#include "platform/host_paths.h"
#include "platform/sdl_layer.h"
#include "support/test_support.h"
#include "switch_readings.h"

namespace qrtest {

// The demo's game configurations: game.toml asks for 16:9 native-wide;
// game-4x3.toml is the same at 4:3, which the checks recorded before the demo
// went wide keep using.
inline std::filesystem::path demo_game_toml() {
  return build_path("app/game.toml");
}
inline std::filesystem::path demo_game_toml_4x3() {
  return build_path("app/game-4x3.toml");
}

// The guest RAM word at a KSEG0 address, as the frame probe sees it.
inline uint32_t demo_ram_word(uint32_t kseg0) {
  uint32_t v = 0;
  std::memcpy(&v, bus_ram_base() + (kseg0 & 0x1FFFFFu), 4);
  return v;
}

// A file of the child's scratch folder (its out.txt, err.txt, a report) as text.
inline std::string demo_file_text(const std::filesystem::path& p) {
  const std::vector<uint8_t> b = read_file(p);
  return std::string(b.begin(), b.end());
}

// Runs the demo's configuration `game` (the 4:3 one unless given) with
// `mode_args` first (say "--headless") and `extra_args` after the game and
// state folders; answers runtime_main's status. Ends the child (status 90 or
// 91) when the folder or the output files fail.
inline int run_demo_child(const std::filesystem::path& dir, StartupFrameProbe probe, std::vector<std::string> mode_args,
                          const std::vector<std::string>& extra_args = {},
                          const std::filesystem::path& game = demo_game_toml_4x3()) {
  if (chdir(dir.c_str()) != 0) _exit(90);
  std::error_code ec;
  const std::filesystem::path own = std::filesystem::current_path(ec);
  if (ec) _exit(90);
  if (!std::filesystem::exists(own / "bios", ec))
    std::filesystem::create_directory_symlink(build_path("bios"), own / "bios", ec);
  if (ec) _exit(90);
  host_exe_dir_seam(own);
  // The child is a copy of the test process: switches an earlier test read
  // are read again, from the environment this child was given.
  forget_switch_readings();
  if (!std::freopen("out.txt", "w", stdout) || !std::freopen("err.txt", "w", stderr)) _exit(91);
  startup_set_frame_probe(probe);
  // No box ever waits for an answer in a test: each is answered as closed
  // (its text is on standard error all the same).
  sdl::SetMessageBoxSeam([](uint32_t, const char*, const char*, const std::vector<std::string>&, void*) { return -1; },
                         nullptr);
  std::vector<std::string> args = {"quillrune"};
  args.insert(args.end(), mode_args.begin(), mode_args.end());
  for (const std::string& a :
       {std::string("--game"), game.string(), std::string("--memcard-dir"), (dir / "state").string()})
    args.push_back(a);
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return runtime_main(static_cast<int>(args.size()), argv.data());
}

}  // namespace qrtest
