#pragma once
// The ring under load: one producer writes records of changing sizes, ends a
// frame every few records and now and then takes the context with a
// synchronous call, while the render thread checks every record's header and
// payload bytes. The context callback checks that exactly one thread holds the
// context at any time. Shared by the test program and the ThreadSanitizer
// build.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "gl/render_ring.h"

namespace ring_stress {

struct Checker {
  std::atomic<int> holders{0};
  std::atomic<uint64_t> executed{0};
  std::atomic<uint64_t> errors{0};
  uint32_t expected_sequence = 0;  // render thread only
  char first_error[160] = {};      // written once, read after the join
  std::atomic<int> error_written{0};

  void fail(const char* what, uint64_t a, uint64_t b) {
    if (errors.fetch_add(1) == 0) {
      std::snprintf(first_error, sizeof first_error, "%s (%llu, %llu)", what, static_cast<unsigned long long>(a),
                    static_cast<unsigned long long>(b));
      error_written.store(1);
    }
  }
};

inline Checker* g_checker = nullptr;

inline uint8_t pattern(uint32_t sequence, uint32_t i) {
  return static_cast<uint8_t>(sequence * 31u + i * 7u + 1u);
}

inline void context_cb(void*, int32_t take) {
  if (take) {
    if (g_checker->holders.fetch_add(1) != 0) g_checker->fail("context taken twice", 0, 0);
  } else if (g_checker->holders.fetch_sub(1) != 1) {
    g_checker->fail("context released without holder", 0, 0);
  }
}

inline void execute_cb(void*, const RingRecordHeader* h, const uint8_t* payload) {
  Checker& c = *g_checker;
  if (!on_render_thread()) c.fail("executed off the render thread", 0, 0);
  if (c.holders.load() != 1) c.fail("executed without the context", 0, 0);
  // Frame-end records take a sequence number too, so a record follows the
  // previous one by one, or by two across a frame end.
  const uint32_t step = h->sequence - c.expected_sequence;
  if (c.executed.load(std::memory_order_relaxed) != 0 && step > 1) c.fail("sequence", h->sequence, c.expected_sequence);
  c.expected_sequence = h->sequence + 1;
  if (h->opcode != static_cast<int16_t>(1 + h->sequence % 41)) c.fail("opcode", h->opcode, h->sequence);
  if (h->size != ((h->payload_bytes + 31u) & ~15u)) c.fail("size", h->size, h->payload_bytes);
  for (uint32_t i = 0; i < h->payload_bytes; ++i)
    if (payload[i] != pattern(h->sequence, i)) {
      c.fail("payload", h->sequence, i);
      break;
    }
  c.executed.fetch_add(1, std::memory_order_relaxed);
}

// Payload sizes cycle through small, medium and large records, so the ring
// wraps often (with padding) and fills up.
inline uint32_t payload_size(uint32_t n) {
  static const uint32_t sizes[] = {0, 4, 28, 60, 76, 216, 1000, 4096, 65536, 12, 200000, 36};
  return sizes[n % (sizeof sizes / sizeof sizes[0])];
}

// Returns an empty string on success, else what went wrong.
inline std::string run(uint32_t records, int32_t max_frames) {
  Checker checker;
  g_checker = &checker;
  RingConfig cfg{};
  cfg.ring_bytes = 1u << 20;
  cfg.max_frames = max_frames;
  cfg.execute = execute_cb;
  cfg.context = context_cb;
  // The producer starts out holding the context.
  checker.holders.store(1);
  if (!ring_start(&cfg)) return "ring_start refused";

  uint32_t sequence = 0;
  uint64_t frames = 0;
  for (uint32_t n = 0; n < records; ++n) {
    const uint32_t bytes = payload_size(n);
    const int16_t opcode = static_cast<int16_t>(1 + sequence % 41);
    auto* p = static_cast<uint8_t*>(ring_reserve(opcode, 0, bytes));
    if (!p) {
      ring_stop();
      return "reservation refused";
    }
    for (uint32_t i = 0; i < bytes; ++i) p[i] = pattern(sequence, i);
    ring_commit();
    ++sequence;
    if ((n & 7) == 7) {
      ring_end_frame();
      ++sequence;
      ++frames;
    }
    if (n % 997 == 0) {
      ring_sync("stress");
      if (checker.holders.load() != 1) checker.fail("sync without the context", 0, 0);
      if (ring_frames_in_flight() != 0) checker.fail("frames in flight while held", 0, 0);
      ring_end_frame();  // counted without a record while held
      ++frames;
      ring_release();
    }
  }
  ring_wait_drained();
  RingStats st{};
  ring_stats(&st);
  ring_stop();
  g_checker = nullptr;

  std::string error;
  if (checker.error_written.load()) error = checker.first_error;
  if (error.empty() && checker.executed.load() != records) error = "records executed " + std::to_string(records);
  if (error.empty() && st.records != records) error = "records counted";
  if (error.empty() && (st.frames_produced != frames || st.frames_consumed != frames)) error = "frames counted";
  if (error.empty() && checker.holders.load() != 1) error = "context not back with the producer";
  return error;
}

}  // namespace ring_stress
