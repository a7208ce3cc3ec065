#include "devices/disc_read_report.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace {

// Past this many lines a damaged image only adds to the count.
constexpr uint32_t kMaxLines = 64;

struct FailureRun {
  bool open = false;
  bool announced = false;  // its first LBA already has a line of its own
  uint32_t first = 0;
  uint32_t last = 0;
  std::string reason;
};

// Written by the thread that runs the CD-ROM controller; the count is read at
// shutdown and by diagnostics.
FailureRun g_run;
uint32_t g_lines = 0;
std::atomic<uint64_t> g_count{0};

void print_run(uint32_t first, uint32_t last, const std::string& reason) {
  if (g_lines == kMaxLines) {
    std::fprintf(stderr, "quillrune: disc read failures go on; further ones are only counted\n");
    ++g_lines;
  }
  if (g_lines > kMaxLines) return;
  ++g_lines;
  std::fprintf(stderr, "quillrune: disc read failed at LBA %u..%u: %s\n", first, last, reason.c_str());
  std::fflush(stderr);
}

}  // namespace

void disc_read_failure(uint32_t lba, const char* reason) {
  const bool first_of_run = g_count.fetch_add(1, std::memory_order_relaxed) == 0;
  const std::string why = reason ? reason : "read error";
  if (g_run.open && lba >= g_run.first && lba <= g_run.last + 1 && why == g_run.reason) {
    if (lba > g_run.last) g_run.last = lba;
    return;
  }
  disc_read_failures_flush();
  g_run.open = true;
  g_run.first = g_run.last = lba;
  g_run.reason = why;
  g_run.announced = first_of_run;
  if (first_of_run) print_run(lba, lba, why);
}

void disc_read_failures_flush() {
  if (!g_run.open) return;
  g_run.open = false;
  if (g_run.announced && g_run.last == g_run.first) return;
  print_run(g_run.first, g_run.last, g_run.reason);
}

uint64_t disc_read_failure_count() {
  return g_count.load(std::memory_order_relaxed);
}

void disc_read_failures_reset() {
  g_run = FailureRun{};
  g_lines = 0;
  g_count.store(0, std::memory_order_relaxed);
}
