#pragma once
// The demo run by runtime_main itself inside a forked child: the child works
// in the test's scratch folder, its output goes to out.txt and err.txt there,
// the writable state to <dir>/state, and the test-only frame probe decides
// when the run stops.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/startup.h"
#include "support/test_support.h"

namespace qrtest {

// Runs the demo's game.toml with `mode_args` first (say "--headless") and
// `extra_args` after the game and state folders; answers runtime_main's status.
// Ends the child (status 90 or 91) when the folder or the output files fail.
inline int run_demo_child(const std::filesystem::path& dir, StartupFrameProbe probe, std::vector<std::string> mode_args,
                          const std::vector<std::string>& extra_args = {}) {
  if (chdir(dir.c_str()) != 0) _exit(90);
  if (!std::freopen("out.txt", "w", stdout) || !std::freopen("err.txt", "w", stderr)) _exit(91);
  startup_set_frame_probe(probe);
  std::vector<std::string> args = {"quillrune"};
  args.insert(args.end(), mode_args.begin(), mode_args.end());
  for (const std::string& a : {std::string("--game"), build_path("app/game.toml").string(),
                               std::string("--memcard-dir"), (dir / "state").string()})
    args.push_back(a);
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return runtime_main(static_cast<int>(args.size()), argv.data());
}

}  // namespace qrtest
