// Stand-ins for the execution-core services that the bus, clock and safe point
// call but that are built elsewhere: overlay verify, data shards, idle skip,
// timing sandbox, mod regions. Weak, so the real definitions win as they land.
#include "core/exec_links.h"

#define QR_STUB __attribute__((weak))

QR_STUB int32_t g_timing_sandbox_active = 0;
QR_STUB int32_t g_ovl_verify_mode = 0;
QR_STUB int32_t g_ovl_verify_replaying = 0;
QR_STUB int32_t g_data_shard_recording = 0;

QR_STUB uint32_t ovl_verify_read(uint32_t, uint32_t, uint32_t value) { return value; }
QR_STUB void ovl_verify_write(uint32_t, uint32_t, uint32_t) {}
QR_STUB void ovl_verify_note_write(uint32_t, uint32_t, uint32_t) {}
QR_STUB void lockstep_note_exception() {}
QR_STUB void shard_note_read(uint32_t, uint32_t) {}
QR_STUB void shard_note_write(uint32_t, uint32_t) {}
QR_STUB void shard_poison_dma() {}
QR_STUB int32_t idle_skip_enabled() { return 0; }
QR_STUB void idle_skip(CpuContext*, uint32_t) {}
QR_STUB void idle_tracker_reset(uint64_t) {}
QR_STUB void timing_sandbox_step() {}
QR_STUB int mod_region_journal_page(int, uint32_t) { return 1; }
QR_STUB void fntrace_hook(CpuContext*, uint32_t) {}
QR_STUB void segment_miss_append(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

// Precise slice and the vsync-poll replacement: off until built.
QR_STUB uint32_t g_precise_slice_enabled = 0;
QR_STUB int precise_slice_check(CpuContext*, uint32_t, uint32_t, int) { return 0; }
QR_STUB int game_dispatch_override(CpuContext*, uint32_t) { return 0; }

// Game tuning from the configuration: stored nowhere until the core keeps it.
#include "core/game_tuning.h"
QR_STUB int32_t g_idle_skip_enabled = -1;
QR_STUB uint32_t g_text_image_lo = 0x10000;
QR_STUB void precise_slice_init() {}
QR_STUB void vsync_hle_site_add(uint32_t) {}
QR_STUB void vsync_hle_extra_site_add(uint32_t) {}
QR_STUB void overclock_loading_only(int32_t) {}
QR_STUB void overclock_conditions_clear() {}
QR_STUB void overclock_reader_set(OverclockReader) {}
QR_STUB int overclock_condition_add(uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
QR_STUB void overclock_set(uint32_t) {}
QR_STUB uint32_t overclock_factor() { return 1; }
QR_STUB int draw_distance_clamp_load(const DrawDistanceClamp*, int) { return 0; }

// Function-entry trace and slice counters: nothing recorded until built.
QR_STUB uint64_t g_fntrace_seq = 0;
QR_STUB FnTraceRecord fntrace_entry(uint64_t) { return {}; }
QR_STUB SliceDiagCounters g_slice_diag_counters = {};

// Mod memory regions and the overclock state as the save-state stream sees
// them: no region in use, nothing to carry.
#include "state/savestate_links.h"
QR_STUB uint32_t mod_region_layout_id() { return 0; }
QR_STUB uint32_t mod_region_savestate_size() { return 0; }
QR_STUB void mod_region_save(uint8_t*) {}
QR_STUB int mod_region_check(const uint8_t*, size_t) { return 0; }
QR_STUB int mod_region_load(const uint8_t*, size_t) { return 0; }
QR_STUB void overclock_state_save(uint8_t out[12]) {
  for (int i = 0; i < 12; ++i) out[i] = 0;
}
QR_STUB int overclock_state_load(const uint8_t*, size_t size) { return size == 12; }
