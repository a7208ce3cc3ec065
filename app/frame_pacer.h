#pragma once
// Clock arithmetic of the host front end: the wall-clock frame pacer, the test
// whether driver vsync can pace the guest instead, and (gl/present_cadence.h) the
// two cadence trackers that place presents between guest frames. Every time value is a tick of the
// host performance counter unless a unit is named. Main thread only, except the
// cadence records, which belong to the one present path that owns each.
#include <cstdint>

#include "gl/present_cadence.h"

struct FramePacer {
  // Tick at which the next frame may begin; 0 means not started.
  uint64_t next_deadline;
};

// The one pacer of the program, shared by the frame hook and fast forward.
extern FramePacer g_frame_pacer;

// Holds the caller to a grid of period_ms: sleeps until the host timer's
// expected lateness (measured by the first sleep and adapted by every later
// one) short of the deadline, at most one period per sleep, spins the rest,
// then advances the deadline. The first call, or a call 12 or more periods late,
// restarts the grid at now + period without waiting; a call late by less
// advances the deadline by one period without waiting, so the frames that
// follow catch up with the grid.
void frame_pacer_wait(FramePacer* pacer, double period_ms);

// The lateness of the host timer's wake the pacer expects, in microseconds,
// and the reset to "not measured yet" (1 ms until the next sleep measures it).
uint64_t frame_pacer_wake_late_us();
void frame_pacer_wake_reset();

// The millisecond sleep rule (one millisecond short of the deadline, nothing
// under 2 ms, one sleep capped at `cap` ticks), for callers that can only
// sleep whole milliseconds; the pacer itself sleeps in microseconds.
uint32_t pace_sleep_ms(uint64_t now, uint64_t deadline, uint64_t ticks_per_second, uint64_t cap);

// Stamps the end of the host work with the performance counter while the
// runtime performance diagnostics (PSX_RUNTIME_PERF_DIAG) are on.
void frame_time_mark();
// The last stamp; 0 when none was taken.
uint64_t frame_time_mark_get();

// Clock seam of the pacer and of frame_time_mark: the counter, its ticks per
// second and a microsecond sleep. Null restores the host's performance
// counter and high-resolution sleep.
struct PacerClock {
  uint64_t (*counter)();
  uint64_t (*frequency)();
  void (*sleep_us)(uint64_t us);
};
void frame_pacer_clock_set(const PacerClock* clock);

// Inputs of the driver-vsync decision.
struct VsyncRefreshQuery {
  int32_t vsync_mode;      // 0 off, 1 on, 2 variable refresh, -1 adaptive
  int32_t stall_fallback;  // the present path gave up driver vsync
  double pacer_period_ms;  // 0 or less: no pacer
  bool frame_interpolation;
  bool lockstep_armed;
  bool netplay_active;
  double panel_hz;  // 0 or less: unknown
  double guest_period_ms;
};

// True when driver vsync can pace the guest: a syncing vsync mode (bit 1
// cleared and non-zero), no stall fallback, a pacer period, no frame
// interpolation, no lockstep or netplay, a known panel and guest rate, and the
// panel within 2 % of the guest rate.
bool vsync_refresh_rule(const VsyncRefreshQuery& query);

// The same rule over the host pacing state (app/host_pacing.h); the vsync mode
// and the frame-interpolation switch come from the caller. Netplay is never
// active in this build.
bool host_vsync_matches_refresh(int32_t vsync_mode, bool frame_interpolation);
