// The host pacing values as the program starts: NTSC pacing, no panel known.
#include "app/host_pacing.h"

double g_guest_frame_period_ms = kNtscFramePeriodMs;
double g_pacing_period_ms = kNtscFramePeriodMs;
double g_host_panel_hz = 0.0;
double g_host_max_hz = 0.0;
uint8_t g_netplay_lockstep = 0;
uint32_t g_netplay_high_water_tick = 0;
int32_t g_vsync_stall_fallback = 0;
uint8_t g_gl_ready = 0;
uint8_t g_pacing_benchmark_off = 0;
