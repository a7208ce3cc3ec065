#pragma once
// A test program's own tty lines in a run's standard error ("tty: <program>:
// ..." without the "tty: "), in order, each ending in a line feed.
#include <string>

namespace stylestest {

inline std::string program_lines(const std::string& err, const std::string& program) {
  const std::string head = "tty: " + program + ": ";
  std::string lines;
  for (size_t at = 0; (at = err.find(head, at)) != std::string::npos;) {
    const size_t end = err.find('\n', at);
    if (end == std::string::npos) break;
    lines += err.substr(at + 5, end + 1 - (at + 5));
    at = end;
  }
  return lines;
}

// The styles program's.
inline std::string styles_lines(const std::string& err) {
  return program_lines(err, "styles");
}

}  // namespace stylestest
