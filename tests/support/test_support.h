#pragma once

// QR_TEST_ASAN: the test program is built with AddressSanitizer (gcc or clang).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QR_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QR_TEST_ASAN)
#define QR_TEST_ASAN 1
#endif
// Small helpers shared by the test programs: paths of build products and
// scratch directories that clean themselves up.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qrtest {

// Path of a guest program built by the guest kit (e.g. "checksum.exe").
std::filesystem::path guest_program(const std::string& file_name);

// Path of a file in the build tree.
std::filesystem::path build_path(const std::string& relative);

// Reads a whole file; fails the current test when it cannot be read.
std::vector<uint8_t> read_file(const std::filesystem::path& path);

void write_file(const std::filesystem::path& path, const void* data, size_t size);
void write_text(const std::filesystem::path& path, const std::string& text);

// A shell command's standard output (append " 2>&1" to take its errors too)
// and exit status (-1 when it did not exit normally).
struct CommandRun {
  int status = -1;
  std::string output;
};
CommandRun run_command(const std::string& command);
// The recompiler of this build with the given arguments, errors included.
CommandRun run_recomp(const std::string& args);

// Starts `exe` headless in `dir` (its working folder, with its standard output
// and error in out.txt and err.txt there) on the game configuration `game`,
// memory cards in dir/state; the caller's PSX_HEADLESS is dropped and `env` is
// applied first (a null value unsets). Answers the child's process id.
struct EnvSetting {
  const char* name;
  const char* value;
};
int start_headless_program(const std::filesystem::path& exe, const std::filesystem::path& dir,
                           const std::filesystem::path& game, const std::vector<EnvSetting>& env = {});

// `work` run in a child process, which must end within `seconds` (it is
// killed then): whether it ended, its exit status (-1 when it did not exit)
// and the text `work` answered. A call that blocks or takes too long fails
// the test that asks instead of hanging it.
struct ChildAnswer {
  bool ended = false;
  int status = -1;
  std::string answer;
};
ChildAnswer child_answer(const std::function<std::string()>& work, int seconds);

// A file's text; empty while it is not there (a child may not have made it
// yet), where read_file fails the test.
std::string file_text(const std::filesystem::path& path);

// The guest frames the freeze watchdog's heartbeat counts: from its text, and
// from the heartbeat a program running in `folder` writes there (0 while it
// has written none).
uint64_t heartbeat_frames(const std::string& heartbeat_text);
uint64_t frames_run(const std::filesystem::path& folder);

// Tests that need a display fail with this when none is set (DISPLAY or
// WAYLAND_DISPLAY); empty when there is one.
std::string no_display_reason();

// A fresh directory under the system temp folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace qrtest
