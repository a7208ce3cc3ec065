#pragma once
// The styles program's own tty lines in a run's standard error ("tty: styles:
// ..." without the "tty: "), in order, each ending in a line feed.
#include <string>

namespace stylestest {

inline std::string styles_lines(const std::string& err) {
  std::string lines;
  for (size_t at = 0; (at = err.find("tty: styles: ", at)) != std::string::npos;) {
    const size_t end = err.find('\n', at);
    if (end == std::string::npos) break;
    lines += err.substr(at + 5, end + 1 - (at + 5));
    at = end;
  }
  return lines;
}

}  // namespace stylestest
