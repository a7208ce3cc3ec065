#pragma once
// Per-frame latency stamps and the host-side diagnostics switches the front
// end reaches.
#include <cstdint>

// Opens the frame's latency record (input stamp).
void latency_frame_begin();
// Phase 1 paced, 2 swap begin, 3 swap end.
void latency_mark_phase(int32_t phase);
void latency_mark_input();
void latency_set_present_mode(int32_t swap_interval);
void latency_set_backend_name(const char* name);
// 1 pauses freeze detection while a host dialog or menu holds the emulation.
void freeze_watch_pause(int32_t flag);
// A non-null name becomes the exit origin of the last-run report.
void crash_set_exit_origin(const char* name);
// Stops the debug server; safe when it never started.
void dbg_server_shutdown();
