// The vsync-poll shortcut: a high-level stand-in for the game's vsync-query
// routine (called with a0 = -1) that has the routine's register, memory and
// timing effects without reading GPUSTAT or timer 1, and that lets guest time
// jump to the next interrupt event from listed polling sites while the drive
// loads.
#pragma once

#include <cstdint>

#include "include/psx_runtime.h"

struct VsyncHleCounters {
  uint64_t calls, handled, fallback_mode, fallback_diagnostic, fallback_layout;
  uint64_t horizon_hits, horizon_cycles, extra_horizon_hits, extra_horizon_cycles;
};

// What the shortcut asks of the drive and the event queue; tests replace them.
struct VsyncHleLinks {
  int (*cdrom_loading)();
  uint32_t (*cdrom_cycles_to_next_event)(uint32_t mask);
  uint32_t (*cycles_to_next_irq_event)();
};
extern VsyncHleLinks g_vsync_hle_links;
const VsyncHleLinks& vsync_hle_links_default();

void vsync_hle_configure(uint32_t func, uint32_t counter_addr, uint32_t gpustat_ptr_addr, uint32_t timer1_ptr_addr,
                         uint32_t timer1_cache_addr);
int vsync_hle(CpuContext* ctx, uint32_t pc, uint32_t counter_addr, uint32_t gpustat_ptr_addr, uint32_t timer1_ptr_addr,
              uint32_t timer1_cache_addr);
void vsync_hle_site_add(uint32_t return_address);
void vsync_hle_extra_site_add(uint32_t return_address);
int vsync_hle_site_count();
int vsync_hle_extra_site_count();
// 1 when a routine is configured whose shortcut may let time jump by the
// event distances, which count from the cycle the devices were advanced to.
int vsync_hle_horizon_armed();
int vsync_hle_enable_set(int flag);
int vsync_hle_horizon_set(int flag);
int vsync_hle_extra_set(int flag);
int vsync_hle_any_set(int flag);
void vsync_hle_counters(uint64_t* hits, uint64_t* cycles);
VsyncHleCounters vsync_hle_counter_values();
int vsync_hle_json(char* out, int size);
uint32_t vsync_hle_read(CpuContext* ctx, uint32_t address, uint32_t reg, uint32_t mask);
void vsync_hle_charge_batched(uint32_t n);
void vsync_hle_charge_scaled(uint32_t n);
void vsync_hle_charge_plain(uint32_t n);
// Back to the start state: no routine, switches at their defaults, lists empty.
void vsync_hle_reset();
