#pragma once
// The optional readouts of the per-frame work: the frame report, the runtime
// performance diagnostics with their benchmark window, and the FPS telemetry
// in the window title. Main thread only.
#include <cstdint>

// Pacer waits in performance-counter ticks: the normal pacing wait of the
// per-frame work (the frame report's emu_busy), and every pacing wait (the
// diagnostics' pacer total, fast forward and load acceleration included).
void frame_report_add_normal_pacer(uint64_t ticks);
void perf_diag_add_pacer(uint64_t ticks);
// True while the diagnostics are on (read once).
bool perf_diag_on();

// Forget every cached switch and baseline (tests).
void frame_report_reset();
