// Stand-ins for the execution-core services that the bus, clock and safe point
// call but that are built elsewhere: overlay verify, data shards. Weak, so the
// real definitions win as they land.
#include "core/exec_links.h"

#define QR_STUB __attribute__((weak))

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
QR_STUB void fntrace_hook(CpuContext*, uint32_t) {}
QR_STUB void segment_miss_append(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

// The vsync-poll replacement: off until built.
QR_STUB int game_dispatch_override(CpuContext*, uint32_t) { return 0; }

// Game tuning from the configuration: stored nowhere until the core keeps it.
#include "core/game_tuning.h"
QR_STUB void vsync_hle_site_add(uint32_t) {}
QR_STUB void vsync_hle_extra_site_add(uint32_t) {}
QR_STUB int draw_distance_clamp_load(const DrawDistanceClamp*, int) { return 0; }

// Function-entry trace: nothing recorded until built.
QR_STUB uint64_t g_fntrace_seq = 0;
QR_STUB FnTraceRecord fntrace_entry(uint64_t) { return {}; }
