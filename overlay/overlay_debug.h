#pragma once
// The native-overlay runtime's debug switches, as the debug server drives
// them: changed-code diffing, native execution, the interrupt-check rate
// limit, the native-call blocklist, the cache rescan and the capture store.
#include <cstdint>

void overlay_set_diff_mode(int32_t on);
void overlay_set_native_exec(int32_t on);
// on 0 lifts the limit; n is the checks per skipped check window (at least 1).
void overlay_irq_set_ratelimit(int32_t on, int32_t n);
// Interrupt checks skipped while the limit was on.
uint64_t overlay_irq_ratelimit_get();
void overlay_native_block_clear();
void overlay_native_block_add(uint32_t address);
// The blocked addresses (up to max into out) and the calls refused; returns the count blocked.
uint32_t overlay_native_block_list(uint32_t* out, uint32_t max, uint64_t* hits);
void overlay_cache_rescan();
uint64_t capture_entry_count();
