#pragma once
// What the live overlay tests read off a run of the real program: the native
// calls its closing summary counts, and the shards its cache holds.
#include <cstdio>
#include <filesystem>
#include <string>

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

}  // namespace livetest
