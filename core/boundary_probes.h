// Diagnostics of the border between compiled and interpreted guest code: the
// segment-miss log, per-frame call counters at two fixed game addresses, and
// the boundary probes (watched BIOS calls from native overlay code) with their
// trip.
#pragma once

#include <atomic>
#include <cstdint>

#include "include/psx_runtime.h"

struct SegmentMissRecord {
  uint64_t seq;
  uint32_t pc, home, ra, sp, frame, kind;
};

uint32_t segment_miss_record(uint32_t pc, int (*has_entry)(uint32_t), uint32_t ra, uint32_t sp, uint32_t frame);
void segment_miss_append(uint32_t pc, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame, uint32_t kind);
void segment_miss_append_game(uint32_t pc, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame);
uint64_t segment_miss_total();
uint32_t segment_miss_unique();
void segment_miss_entry_get(SegmentMissRecord* out, uint32_t index);
const char* segment_owner_name(uint32_t kind);
uint32_t segment_miss_summary(uint32_t* pcs, uint32_t* homes, uint64_t* counts, uint32_t* kinds, uint32_t n);
void segment_miss_reset();
uint32_t segment_alias_resolve(uint32_t address, int (*has_entry)(uint32_t));

struct XprobeHistory {
  uint32_t f, n;
  uint64_t cyc;
};
struct XprobeCounter {
  XprobeHistory history[32];
  uint64_t seq;
  uint32_t cur_count;
  uint32_t cur_frame;
  uint32_t max_per_frame;
};
extern XprobeCounter g_xprobe_reentry_interp_8001A954;
extern XprobeCounter g_xprobe_dispatch_8001A954;
extern XprobeCounter g_xprobe_dispatch_80046264;
void xprobe_counter_count(XprobeCounter* c);
// The two targets dispatch_call counts (exact address).
inline bool xprobe_dispatch_watched(uint32_t pc) {
  return pc == 0x80046264u || pc == 0x8001A954u;
}
// dispatch_call's count of the two probed targets.
inline void xprobe_dispatch_count(uint32_t pc) {
  if (pc == 0x80046264u) {
    xprobe_counter_count(&g_xprobe_dispatch_80046264);
  } else if (pc == 0x8001A954u) {
    xprobe_counter_count(&g_xprobe_dispatch_8001A954);
  }
}

void xprobe_check(CpuContext* ctx, uint32_t pc, uint32_t src, int phase);
int xprobe_watch_env(uint32_t pc);
void xprobe_watch_list(const char* text);
int xprobe_watch_get(int i, uint32_t* out);
int xprobe_watch_count();
void xprobe_arm_set(int frame_trip, int stk_kb_trip, int warmup);
int xprobe_json(char* buf, int len);
int xprobe_counters_json(char* buf, int len);
int xprobe_counter_json(char* buf, int len, const char* name, XprobeCounter* c);
const char* xprobe_op_name(uint32_t op);
// Back to the start state (tests).
void boundary_probes_reset();
