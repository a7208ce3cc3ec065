// A copy of the autocompiler's degraded reason that the crash writer can read
// from a signal handler: a fixed buffer, written when the reason changes and
// read without a lock or an allocation. A sequence word tells the reader when
// a write overlapped its copy.
#include "overlay/autocompile_degraded.h"

#include <atomic>
#include <cstring>

namespace {

char g_text[AUTOCOMPILE_DEGRADED_MAX + 1];
std::atomic<uint32_t> g_length{0};
std::atomic<uint32_t> g_seq{0};  // odd while a write is in progress

}  // namespace

void autocompile_degraded_publish(const char* reason) {
  const size_t n = reason ? strnlen(reason, AUTOCOMPILE_DEGRADED_MAX) : 0;
  g_seq.fetch_add(1, std::memory_order_acq_rel);
  for (size_t i = 0; i < n; ++i) std::atomic_ref<char>(g_text[i]).store(reason[i], std::memory_order_relaxed);
  std::atomic_ref<char>(g_text[n]).store('\0', std::memory_order_relaxed);
  g_length.store(static_cast<uint32_t>(n), std::memory_order_relaxed);
  g_seq.fetch_add(1, std::memory_order_release);
}

size_t autocompile_degraded_copy(char* out, size_t cap) {
  if (!out || cap == 0) return 0;
  size_t n = 0;
  // Waits out a write in progress and copies again when one overlapped the
  // copy; a writer that never finishes (it crashed mid-write) ends the wait
  // after a bounded number of rounds with the last copy, still bounded.
  for (uint32_t round = 0; round < (1u << 20); ++round) {
    const uint32_t before = g_seq.load(std::memory_order_acquire);
    if ((before & 1) && round + 1 < (1u << 20)) continue;
    n = g_length.load(std::memory_order_relaxed);
    if (n > AUTOCOMPILE_DEGRADED_MAX) n = AUTOCOMPILE_DEGRADED_MAX;
    if (n > cap - 1) n = cap - 1;
    for (size_t i = 0; i < n; ++i) out[i] = std::atomic_ref<char>(g_text[i]).load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (g_seq.load(std::memory_order_relaxed) == before) break;
  }
  out[n] = '\0';
  for (size_t i = 0; i < n; ++i)
    if (out[i] == '\0') return i;  // a torn copy of a shorter text
  return n;
}
