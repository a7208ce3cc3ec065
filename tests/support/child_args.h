#pragma once
// The arguments of a running child process, read from /proc.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace qrtest {

// The arguments, one per entry, of a child of `parent` whose second argument
// is `word` (a box process's "--quillrune-message-box"); empty when none runs.
inline std::vector<std::string> child_args_with(pid_t parent, const std::string& word) {
  const std::string parent_id = std::to_string(parent);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;  // not a process
    std::ifstream stat(e.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != parent_id) continue;
    std::ifstream cmd(e.path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(cmd)), {});
    std::vector<std::string> args;
    for (size_t at = 0; at < line.size();) {
      const size_t end = line.find('\0', at);
      args.push_back(line.substr(at, end - at));
      at = end == std::string::npos ? line.size() : end + 1;
    }
    if (args.size() > 1 && args[1] == word) return args;
  }
  return {};
}

}  // namespace qrtest
