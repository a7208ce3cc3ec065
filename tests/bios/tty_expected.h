#pragma once
// What the printf cases of the text-output guest program must print: the
// host's printf of the same formats and arguments, each on its own line, and
// the counts it answers; and the text a run printed between the markers.
#include <cstdio>
#include <string>
#include <vector>

#include "guest/tests/tty/tty_cases.h"

namespace ttytest {

struct Expected {
  std::string text;
  std::vector<int> counts;
};

// Some cases combine flags that C says are ignored together ('0' with '-' or
// with a precision, ' ' with '+'): the BIOS must ignore them the same way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
inline Expected host_printf(const std::string& line_prefix = "") {
  Expected e;
  char buf[256];
#define RUN(...)                                                   \
  e.counts.push_back(std::snprintf(buf, sizeof buf, __VA_ARGS__)); \
  e.text += line_prefix + buf + "\n";
  TTY_PRINTF_CASES(RUN)
#undef RUN
  return e;
}

// The same for the cases whose flags follow the width: the host's printf of
// each format with its flags moved in front.
inline Expected host_printf_late_flags(const std::string& line_prefix = "") {
  Expected e;
  char buf[256];
#define RUN(fmt, host_fmt, ...)                                      \
  e.counts.push_back(std::snprintf(buf, sizeof buf, host_fmt, __VA_ARGS__)); \
  e.text += line_prefix + buf + "\n";
  TTY_LATE_FLAG_CASES(RUN)
#undef RUN
  return e;
}
#pragma GCC diagnostic pop

// The lines between the marker lines (each line prefixed as given).
inline std::string between_markers(const std::string& text, const std::string& line_prefix = "") {
  const std::string begin = line_prefix + TTY_BEGIN + "\n", end = line_prefix + TTY_END + "\n";
  const size_t from = text.find(begin);
  if (from == std::string::npos) return "(no " TTY_BEGIN " line)";
  const size_t to = text.find(end, from);
  if (to == std::string::npos) return "(no " TTY_END " line)";
  return text.substr(from + begin.size(), to - from - begin.size());
}

}  // namespace ttytest
