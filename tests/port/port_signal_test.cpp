// A signal to scripts/port stops the build it runs: once the script has
// ended, nothing it started (cmake, ninja, the compilers ninja puts in
// process groups of their own) goes on. This test process takes in the
// orphans of its descendants (a child subreaper), so a survivor stays in
// sight and is cleaned up after the check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

struct Proc {
  pid_t ppid = 0;
  char state = '?';
  std::string comm;
  std::string cmdline;  // arguments joined by blanks
};

std::map<pid_t, Proc> processes() {
  std::map<pid_t, Proc> out;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Proc p;
    p.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    rest >> p.state >> p.ppid;
    std::ifstream cmd(e.path() / "cmdline");
    std::string arg;
    while (std::getline(cmd, arg, '\0')) p.cmdline += arg + " ";
    out[static_cast<pid_t>(std::stoi(name))] = p;
  }
  return out;
}

// The live (not yet reaped) processes below `root`.
std::set<pid_t> descendants(const std::map<pid_t, Proc>& all, pid_t root) {
  std::set<pid_t> out;
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [pid, p] : all)
      if ((p.ppid == root || out.count(p.ppid)) && !out.count(pid) && p.state != 'Z') grew = out.insert(pid).second;
  }
  return out;
}

bool is_below(const std::map<pid_t, Proc>& all, pid_t pid, pid_t ancestor) {
  for (int hops = 0; hops < 64 && pid > 1; ++hops) {
    const auto it = all.find(pid);
    if (it == all.end()) return false;
    if (it->second.ppid == ancestor) return true;
    pid = it->second.ppid;
  }
  return false;
}

// A compiler that `cmake --build`'s ninja runs (not one of the configure
// step's checks).
bool build_compiles(const std::map<pid_t, Proc>& all, pid_t script) {
  for (const auto& [ninja, n] : all) {
    if (n.comm != "ninja" || !is_below(all, ninja, script)) continue;
    const auto parent = all.find(n.ppid);
    if (parent == all.end() || parent->second.cmdline.find("--build") == std::string::npos) continue;
    for (const auto& [pid, p] : all)
      if ((p.comm.rfind("cc1", 0) == 0 || p.comm == "as") && is_below(all, pid, ninja)) return true;
  }
  return false;
}

void reap_adopted() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

struct Subreaper {
  Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() {
    // Whatever is left below this process is ended, so that no test after
    // this one meets it.
    for (pid_t pid : descendants(processes(), getpid())) kill(pid, SIGKILL);
    for (int i = 0; i < 200 && !descendants(processes(), getpid()).empty(); ++i) {
      reap_adopted();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reap_adopted();
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
};

TEST(PortSignal, SigtermToThePortScriptStopsCmakeNinjaAndTheCompilers) {
  qrtest::TempDir dir;
  const fs::path game = dir / "game";
  fs::create_directories(game);
  qrtest::write_text(game / ".gitignore", "");
  fs::copy_file(qrtest::guest_program("port_probe.exe"), game / "PROBE.EXE");
  qrtest::write_text(game / "game.toml",
                     "[game]\nname = \"Port probe\"\nexe = \"PROBE.EXE\"\n[recompiler]\nseeds = \"seeds.toml\"\n");
  qrtest::write_text(game / "seeds.toml", "");
  const std::string build = (dir / "build").string(), script = std::string(QR_SOURCE_DIR) + "/scripts/port",
                    toml = (game / "game.toml").string(), log = (dir / "port.log").string();

  Subreaper reaper;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("QR_PORT_BUILD_DIR", build.c_str(), 1);
    setenv("QR_PORT_JOBS", "2", 1);
    if (!freopen(log.c_str(), "w", stdout) || dup2(fileno(stdout), 2) < 0) _exit(126);
    execl("/bin/bash", "bash", script.c_str(), toml.c_str(), "--headless", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The build's own compilers: the configure step checks compilers too, under
  // cmake itself.
  bool compiling = false;
  for (int i = 0; i < 6000 && !compiling; ++i) {
    compiling = build_compiles(processes(), child);
    if (!compiling) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WNOHANG), 0) << "the script ended before its build compiled anything";
  }
  ASSERT_TRUE(compiling) << "no compiler under the build's ninja within ten minutes";

  ASSERT_EQ(kill(child, SIGTERM), 0);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 1200 && done == 0; ++i) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(done, child) << "the script did not end within two minutes of SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << "status " << status;

  // The script waits for what it started: cmake and ninja are gone with it.
  // A compiler that ninja has signalled may take a moment to end.
  std::map<pid_t, Proc> all = processes();
  std::set<pid_t> left = descendants(all, getpid());
  for (pid_t pid : left)
    EXPECT_TRUE(all[pid].comm != "ninja" && all[pid].comm != "cmake")
        << "still running after the script ended: " << all[pid].cmdline;
  for (int i = 0; i < 600 && !left.empty(); ++i) {
    reap_adopted();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    all = processes();
    left = descendants(all, getpid());
  }
  for (pid_t pid : left) ADD_FAILURE() << "survived the script by a minute: " << all[pid].cmdline;
}

}  // namespace
