#pragma once
// Shared between the dump writer and the watchdog thread.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "diag/freeze.h"

struct FreezeExtraCounters {
  uint64_t dirty_blocks, dirty_insns, pump_max_gap, pump_count, tcp_stall_ms;
  uint32_t tcp_dropped;
  uint64_t bail_first, bail_resolved, bail_flattened, bail_anomaly;
  uint32_t present_slow;
  int32_t present_vsync_off;
};

extern HeartbeatSample g_hb_ring[HEARTBEAT_RING_SIZE];
extern uint32_t g_hb_cursor;
extern std::atomic<uint32_t> g_hb_valid;
extern FreezeDetector g_freeze_detector;
extern std::atomic<uint32_t> g_wedge_kind;
extern char g_freeze_label[32];

void freeze_extra_counters(FreezeExtraCounters* out);
// The emulation thread's native frames as a JSON array (at most 128).
void freeze_stack_walk_json(char* out, size_t cap);
bool freeze_on_emulation_thread();
void freeze_sleep_ms(uint32_t ms);
// The round values as they stand, for the fatal dump (signal-safe reads).
void freeze_sample_for_fatal(FreezeRoundValues* out);
void freeze_write_ring_json(char* buf, size_t cap, size_t* pos);
void freeze_dump_reset_for_test();
