#pragma once
// Host pacing state shared by start-up's refresh decision, the frame hook, the
// per-frame work and the frame pacer. Owned by the start-up unit (host_refresh.cpp);
// main thread only.
#include <cstdint>

// Guest frame period in milliseconds: 1000 / 59.94 at load, 20.0 under PAL.
extern double g_guest_frame_period_ms;
// Period of the wall-clock pacer in milliseconds; 0 or less means no pacer.
extern double g_pacing_period_ms;
// Refresh rate of the window's panel and the highest rate it offers; 0 = unknown.
extern double g_host_panel_hz;
extern double g_host_max_hz;
// Netplay lockstep armed (never in this build): driver vsync is then off.
extern uint8_t g_netplay_lockstep;
// The highest netplay simulation tick the per-frame work has presented;
// admission resets it.
extern uint32_t g_netplay_high_water_tick;
// Set once the software present path gave up driver vsync after stalls; never cleared.
extern int32_t g_vsync_stall_fallback;
// The OpenGL renderer started (gl_renderer_init answered nonzero).
extern uint8_t g_gl_ready;
// Set by the whole-system benchmark (bench/system.cpp) before the run starts:
// the wall-clock pacer never waits, so guest frames run as fast as the host
// runs them. Nothing a player sets reaches it.
extern uint8_t g_pacing_benchmark_off;

inline constexpr double kNtscFramePeriodMs = 1000.0 / 59.94;
inline constexpr double kPalFramePeriodMs = 20.0;
