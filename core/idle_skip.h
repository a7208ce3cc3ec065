// Idle-loop skip: a guest loop that only polls memory, or counts one register
// down, while it waits for an interrupt has the guest clock jumped forward to
// the next interrupt-capable event instead of being run. Guest thread only;
// the counters are read by the reports from other threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/exec_links.h"
#include "core/game_tuning.h"

extern std::atomic<uint64_t> g_idle_skips;
extern std::atomic<uint64_t> g_idle_cycles_skipped;
extern std::atomic<uint32_t> g_idle_last_pc;
extern std::atomic<uint32_t> g_idle_last_quantum;

// Raised by the native-overlay code around the safe points it makes at its
// return address or inside its own code: no skip there.
extern int32_t g_idle_overlay_poll_depth;

enum : uint32_t { IDLE_SKIP_MAX_CYCLES = 1200000, IDLE_SKIP_MAX_QUANTUM = 0x8000 };

// The plain charge, never scaled: the skipped loop is device time.
void idle_skip_charge(uint32_t n);
