#pragma once
// What the live overlay tests read off a run of the real program: the native
// calls its closing summary counts, and the shards its cache holds.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "diag/json_lite.h"
#include "support/test_support.h"

namespace livetest {

inline constexpr char kSummary[] = "quillrune: native overlays: ";

// The native calls of the run's closing summary line; 0 without one.
inline unsigned long long native_calls(const std::string& err) {
  unsigned long long native = 0;
  const size_t s = err.find(kSummary);
  if (s != std::string::npos) std::sscanf(err.c_str() + s + sizeof kSummary - 1, "%llu", &native);
  return native;
}

// The run report's overlay_loader member (a Null Json without a report).
inline Json report_loader(const std::filesystem::path& dir) {
  const std::vector<uint8_t> bytes = qrtest::read_file(dir / "psx_last_run_report.json");
  const auto report = JsonReader::parse(std::string(bytes.begin(), bytes.end()));
  return report ? (*report)["overlay_loader"] : Json{};
}

inline size_t shard_count(const std::filesystem::path& cache) {
  size_t n = 0;
  if (!std::filesystem::exists(cache)) return 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(cache))
    if (e.path().extension() == ".dll") ++n;
  return n;
}

// Whether another open of the file could take its lock now (a compile holds
// its shard folder's compile.lock while it runs).
inline bool compile_lock_free(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A compile the run started goes on after the run and publishes its shards
// when it ends: what the cache holds is only the run's whole work once no
// compile holds a shard folder's lock. False when one still does after ten
// minutes.
inline bool compiles_ended(const std::filesystem::path& cache) {
  auto held = [&] {
    std::error_code ec;
    if (!std::filesystem::exists(cache, ec)) return false;
    for (const auto& e : std::filesystem::recursive_directory_iterator(cache, ec)) {
      if (e.path().filename() == "compile.lock" && !compile_lock_free(e.path())) return true;
    }
    return false;
  };
  for (int i = 0; i < 30000; ++i) {
    if (!held()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !held();
}

}  // namespace livetest
