#pragma once
// BIOS call hook: the BIOS dispatcher offers every A0, B0 and C0 call, and
// every call of the BIOS shell's entry, to this hook before it runs the
// compiled BIOS. It keeps the call trace, skips the shell once at boot when
// asked, and can serve six B0 event calls on the guest's own event table.
#include <cstdint>

#include "include/psx_runtime.h"

// 1 = handled (the caller returns to ra with v0 set), 0 = let the BIOS run.
typedef int (*BiosCallHook)(CpuContext* ctx, uint32_t pc);
extern BiosCallHook g_bios_call_hook;

struct BiosCallTraceEntry {
  uint64_t seq;
  uint64_t cycle;
  uint64_t cycle_last;
  uint32_t vec;
  uint32_t fn;
  uint32_t a0, a1, a2, a3;
  uint32_t ra;
  uint32_t v0;
  uint32_t repeat;
  uint32_t tcb;
  uint8_t route;  // 0 the BIOS ran it, 1 performed here, 2 boot skip
  uint8_t exc;
};

enum : uint32_t {
  BIOS_TRACE_RING_SIZE = 16384,
  BIOS_TRACE_MERGE_WINDOW = 8,
  BIOS_EVCB_SIZE = 28,
  BIOS_EVENT_TABLE_PTR = 0xA0000120u,
  BIOS_EVENT_TABLE_SIZE = 0xA0000124u,
  BIOS_EVENT_HANDLE = 0xF1000000u
};

enum : uint8_t { BIOS_ROUTE_BIOS = 0, BIOS_ROUTE_HOST = 1, BIOS_ROUTE_BOOT_SKIP = 2 };

void bios_call_hooks_config(int kernel_tier, int boot_tier);
int bios_call_hook(CpuContext* ctx, uint32_t pc);
// Whether bios_call_hook may do anything for the physical pc: it looks only at
// the three call vectors and the shell's entry and returns 0 for every other
// PC without an effect, so the dispatcher loop need not call it there.
inline bool bios_call_hook_may_take(uint32_t pc, uint32_t shell_entry) {
  return pc == 0xA0 || pc == 0xB0 || pc == 0xC0 || (shell_entry != 0 && pc == shell_entry);
}
void bios_call_trace(uint32_t vec, uint32_t fn, CpuContext* ctx, uint32_t result, uint8_t route);
void bios_event_state_set(CpuContext* ctx, uint32_t block, uint32_t status);
const char* bios_mode_name();
int bios_hle_fallback_active();
int bios_boot_skip_enabled();
int bios_boot_turbo_active();

// Total number of traced calls.
uint64_t hle_dump_ring();
// The entry of that sequence number, or null when it is not (or no longer) held.
const BiosCallTraceEntry* hle_dump_helper(uint64_t seq);

// Empties the trace and clears the flags (tests, new runs).
void bios_call_hook_reset();
