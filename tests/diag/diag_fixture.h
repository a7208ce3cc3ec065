#pragma once
// Helpers of the diagnostics tests: a scratch working folder, a child process
// for the fatal paths, and reading the JSON files back.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "json_lite.h"
#include "support/test_support.h"

namespace diagtest {

inline std::string text_of(const std::filesystem::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

inline std::optional<Json> json_of(const std::filesystem::path& p) {
  return JsonReader::parse(text_of(p));
}

// Runs body in a child whose working folder is dir; the child leaves through
// exit(0) when body returns. Returns the wait status.
inline int run_child(const std::filesystem::path& dir, const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(90);
    body();
    std::exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Runs body with dir as the working folder of this process.
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

inline std::vector<std::filesystem::path> files_starting(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    // Published files only: a dump still being written has a temporary name.
    if (e.path().filename().string().rfind(prefix, 0) == 0 && e.path().extension() == ".json") out.push_back(e.path());
  return out;
}

}  // namespace diagtest
