/*
 * Gives tests their child processes, scratch folders and file contents. A shell command runs to
 * its end and comes back as output and status. A headless program is started and left running, so
 * waiting for its process id is up to the caller, who can meanwhile poll the frame count in the
 * heartbeat file it writes. A function can also run in a forked child, its answer passed back
 * through a pipe.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace fs = std::filesystem;

namespace qrtest {

fs::path guest_program(const std::string& file_name) {
  return fs::path(QR_GUEST_DIR) / file_name;
}

std::string no_display_reason() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    // A variable set to an empty string counts as not set.
    const char* v = std::getenv(name);
    if (v && *v) return "";
  }
  return "needs a display and none is set: run the tests under xvfb-run (xvfb-run -a -s \"-screen 0 1280x1024x24\" "
         "ctest)";
}

uint64_t heartbeat_frames(const std::string& heartbeat_text) {
  const char key[] = "\"frame_count\":";
  const size_t at = heartbeat_text.find(key);
  // sizeof key includes the closing NUL, so the 1 taken off puts the parse right behind the colon.
  // strtoull skips blanks and stops at the first non-digit: "frame_count": 42, gives 42.
  return at == std::string::npos ? 0 : std::strtoull(heartbeat_text.c_str() + at + sizeof key - 1, nullptr, 10);
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that did not open reads as already at its end, which makes the text empty.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint64_t frames_run(const fs::path& folder) {
  return heartbeat_frames(file_text(folder / "psx_freeze_heartbeat.json"));
}

fs::path build_path(const std::string& relative) {
  return fs::path(QR_BUILD_DIR) / relative;
}

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

void write_text(const fs::path& path, const std::string& text) {
  write_file(path, text.data(), text.size());
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  // The process id keeps test programs running side by side apart, the counter keeps the folders
  // of one program apart.
  path_ = fs::temp_directory_path() /
          ("qrtest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failure instead of throwing, which in a destructor
  // would end the program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

CommandRun run_command(const std::string& command) {
  CommandRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char chunk[512];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) run.output.append(chunk, got);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

int start_headless_program(const std::filesystem::path& exe, const std::filesystem::path& dir,
                           const std::filesystem::path& game, const std::vector<EnvSetting>& env) {
  const std::string exe_text = exe.string(), game_text = game.string(), state = (dir / "state").string();
  std::fflush(nullptr);
  // Flushed before the fork, or the child would hold a copy of the buffered text and could print
  // it a second time.
  const pid_t pid = fork();
  // The parent returns here, with -1 when the fork failed; the rest runs in the child, where exit
  // codes 90 to 92 tell which step failed.
  if (pid != 0) return pid;
  // Comes before the reopening so that out.txt and err.txt land in dir; a relative exe or game is
  // looked up from there too.
  if (chdir(dir.c_str()) != 0) _exit(90);
  if (!std::freopen("out.txt", "w", stdout) || !std::freopen("err.txt", "w", stderr)) _exit(91);
  unsetenv("PSX_HEADLESS");
  for (const EnvSetting& e : env) {
    if (e.value)
      setenv(e.name, e.value, 1);
    else
      unsetenv(e.name);
  }
  execl(exe_text.c_str(), "quillrune", "--headless", "--game", game_text.c_str(), "--memcard-dir", state.c_str(),
        static_cast<char*>(nullptr));
  _exit(92);
}

ChildAnswer child_answer(const std::function<std::string()>& work, int seconds) {
  ChildAnswer out;
  int fds[2];
  if (::pipe(fds) != 0) return out;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The parent reads only after the child is gone, so the answer has to fit in the pipe's
    // buffer.
    const std::string answer = work();
    (void)!::write(fds[1], answer.data(), answer.size());
    _exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  // Twenty polls of 50 ms make a second: 3 seconds are 60 polls.
  for (int i = 0; i < seconds * 20 && !out.ended; ++i) {
    out.ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!out.ended) ::usleep(50000);
  }
  if (!out.ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  out.status = out.ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  char buf[512];
  // Ends at end of file, which comes only because the parent closed its own write end above.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.answer.append(buf, size_t(n));
  ::close(fds[0]);
  return out;
}

CommandRun run_recomp(const std::string& args) {
  return run_command(build_path("tools/recomp/recomp").string() + " " + args + " 2>&1");
}

}  // namespace qrtest
