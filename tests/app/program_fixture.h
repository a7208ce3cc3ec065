#pragma once
// Runs a copy of the built program from a scratch folder, so that the files it
// looks for beside itself (tolvane-port.ini, game.toml, settings.toml, bios/)
// are the test's own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace startuptest {

struct RunResult {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// What every run of the program gets besides its test's own variables: no
// PSX_HEADLESS of the caller's, and message boxes answered at once, so that
// no test ever waits on a box nobody can see.
// A second env takes the test's own variables, so they may unset (-u) or
// override these.
inline constexpr const char* kChildEnv = "-u PSX_HEADLESS PSX_NO_MESSAGE_BOXES=1 env";

// How ProgramDir::run_until stops the program: the signal, whether it goes
// to the program's whole process group (a terminal's Ctrl+C), and a file
// whose appearance also counts as the marker.
struct RunStop {
  int sig = SIGINT;
  bool group = false;
  std::filesystem::path ready_file;
  // As timeout(1) stops a program: the signal to the program, then to its
  // whole group again (the program gets it twice).
  bool as_timeout = false;
  // A test's own state to wait for, asked at every look; true also counts as
  // the marker.
  std::function<bool()> ready;
  // How long the program may take to end once stopped, before it is killed.
  int grace_seconds = 60;
};

class ProgramDir {
 public:
  ProgramDir() : ProgramDir(qrtest::build_path("app/quillrune")) {}
  // Another build of the program (a game build's, for one).
  explicit ProgramDir(const std::filesystem::path& program) {
    std::filesystem::copy_file(program, exe());
    qrtest::write_text(dir_ / ".gitignore", "");
  }
  std::filesystem::path exe() const { return dir_ / "quillrune"; }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }
  const std::filesystem::path& path() const { return dir_.path(); }

  // env: "NAME=value" assignments placed before the command (after the
  // fixture's own, so they win). A run given seconds is stopped after them
  // (status 124): a guest that boots from a disc runs until it is stopped.
  // A run given no seconds that has not ended after kRunLimitSeconds is
  // stopped the same way, and its status 124 fails the test.
  static constexpr int kRunLimitSeconds = 300;
  RunResult run(const std::vector<std::string>& args, const std::string& env = "", int seconds = 0) const {
    std::string command = "cd " + quote(dir_.path().string()) + " && env " + kChildEnv + " " + env + " " +
                          "timeout -k 60 " + std::to_string(seconds > 0 ? seconds : kRunLimitSeconds) + " " +
                          quote(exe().string());
    for (const std::string& a : args) command += " " + quote(a);
    const std::filesystem::path err_file = dir_ / "stderr.txt";
    command += " 2>" + quote(err_file.string());
    RunResult r;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return r;
    char chunk[512];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) r.out.append(chunk, got);
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::vector<uint8_t> e = qrtest::read_file(err_file);
    r.err.assign(e.begin(), e.end());
    return r;
  }

  // A guest without a bootable disc waits in the BIOS shell until it is
  // stopped: this run is interrupted (SIGINT, as Ctrl+C) once its standard
  // output or error holds `marker`, or after `seconds` at the latest, and stops
  // the way the runtime stops on that signal: its closing lines, then status
  // 130. A program that has not ended a minute after the signal is killed
  // and its status is -1, so a run that ignores the signal fails its test
  // instead of hanging it.
  RunResult run_until(const std::vector<std::string>& args, const std::string& marker, const std::string& env = "",
                      int seconds = 120, const RunStop& stop = RunStop{}) const {
    const std::filesystem::path out_file = dir_ / "stdout.txt", err_file = dir_ / "stderr.txt";
    std::string command =
        "cd " + quote(dir_.path().string()) + " && exec env " + kChildEnv + " " + env + " " + quote(exe().string());
    for (const std::string& a : args) command += " " + quote(a);
    command += " >" + quote(out_file.string()) + " 2>" + quote(err_file.string());
    RunResult r;
    std::filesystem::remove(out_file);  // an earlier run's marker must not stop this one
    std::filesystem::remove(err_file);
    const pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
      if (stop.group || stop.as_timeout) setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (stop.group || stop.as_timeout) setpgid(pid, pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      if (!stop.ready_file.empty() && std::filesystem::exists(stop.ready_file)) break;
      if (stop.ready && stop.ready()) break;
      std::ifstream out(out_file, std::ios::binary), err(err_file, std::ios::binary);
      if (!marker.empty() && (std::string(std::istreambuf_iterator<char>(out), {}).find(marker) != std::string::npos ||
                              std::string(std::istreambuf_iterator<char>(err), {}).find(marker) != std::string::npos))
        break;
      usleep(20000);
    }
    if (!ended) {
      if (stop.as_timeout) kill(pid, stop.sig);
      kill(stop.group || stop.as_timeout ? -pid : pid, stop.sig);
      const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(stop.grace_seconds);
      while (!ended && std::chrono::steady_clock::now() < grace) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) usleep(20000);
      }
      if (!ended) {
        kill(stop.group || stop.as_timeout ? -pid : pid, SIGKILL);
        waitpid(pid, &status, 0);
        status = -1;
      }
    }
    r.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::vector<uint8_t> o = qrtest::read_file(out_file);
    r.out.assign(o.begin(), o.end());
    const std::vector<uint8_t> e = qrtest::read_file(err_file);
    r.err.assign(e.begin(), e.end());
    return r;
  }

 private:
  qrtest::TempDir dir_;
};

// A [game] block that needs no executable, with one disc image.
inline std::string game_toml(const std::string& runtime = "", const std::string& disc = "disc.iso") {
  return "[game]\nname = \"Graywatch\"\nid = \"SLUS-00001\"\nexe = \"MAIN.EXE\"\nload_address = \"80010000\"\n"
         "entry_pc = \"80010000\"\ntext_size = \"1000\"\nstack_base = \"801FFFF0\"\ndisc = \"" +
         disc + "\"\n[recompiler]\nseeds = \"seeds.txt\"\n" + runtime;
}

// Empty when the file is a blank formatted memory card, else what differs
// first: header 'M' 'C' with its checksum, fifteen free directory frames,
// twenty empty broken-sector frames, the header copy at frame 63 and erased
// blocks 1 to 15.
inline std::string blank_card_fault(const std::filesystem::path& path) {
  const std::vector<uint8_t> img = qrtest::read_file(path);
  if (img.size() != 131072) return "size " + std::to_string(img.size());
  auto expected = [](size_t frame, size_t i) -> uint8_t {
    if (frame == 0 || frame == 63) return i == 0 ? 0x4D : i == 1 ? 0x43 : i == 127 ? 0x0E : 0;
    if (frame <= 15) return i == 0 || i == 127 ? 0xA0 : i == 8 || i == 9 ? 0xFF : 0;
    if (frame <= 35) return i < 4 || i == 8 || i == 9 ? 0xFF : 0;
    return frame < 64 ? 0 : 0xFF;
  };
  for (size_t at = 0; at < img.size(); ++at)
    if (img[at] != expected(at / 128, at % 128))
      return "byte " + std::to_string(at) + " (frame " + std::to_string(at / 128) + ") is " + std::to_string(img[at]);
  return "";
}

}  // namespace startuptest
