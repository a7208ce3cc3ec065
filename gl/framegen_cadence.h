#pragma once
// The small, pure pieces of frame generation's pacing decision: how many host
// refreshes span one guest frame, the spacing and phase of generated frames,
// the next deadline, how many frames fit a time budget, and four trackers
// (generation cost, circuit breaker, ceiling, late-guest schedule). The clock
// is always an argument; each record has one owner thread.
#include <cstdint>

struct FrameGenBreaker {
  double end = -1e30;
  double hold = 0.0;
  double last_end = -1e30;
  double hold_init = 0.0, hold_max = 0.0, window = 0.0;
  int32_t trips = 0;
  const char* last_trip = "";
};

struct FrameGenCostAverage {
  double average = 0.0;
  int32_t samples = 0;
  int32_t cold = 0;
  int32_t probes = 0;
  int32_t skip = 0;
  int32_t probing = 0;
  double over_since = -1.0;
  double probe_start = 0.0;
  double hold = 2.0;
  double hold_init = 2.0;
  double hold_max = 16.0;
  uint32_t clamp = 0;
};

struct FrameGenCeiling {
  int32_t ceiling = 15;
  int32_t limit = 15;
  double last = -1e30;
  double period = 2.0;
};

struct FrameGenDeadline {
  double next = 0.0;
  int32_t started = 0;
};

int32_t framegen_cadence_multiple(double period, double host_hz);
double framegen_cadence_fraction(double period, double host_hz);
double framegen_frame_interval(double period, double host_hz, int32_t n);
int32_t framegen_plan_count(double period, double rate, double real_cost, double gen_cost, double share,
                            int32_t ceiling);
double framegen_phase(uint64_t elapsed_ns, uint64_t interval_ns, uint64_t period_ns);
uint64_t framegen_next_deadline(uint64_t deadline, uint64_t now, uint64_t interval);

void framegen_cost_skip(FrameGenCostAverage* rec, int32_t n);
void framegen_cost_sample(FrameGenCostAverage* rec, double sample, double budget);
double framegen_cost_estimate(FrameGenCostAverage* rec, double now, double budget);

void framegen_breaker_init(FrameGenBreaker* rec, double hold_init, double hold_max, double window);
void framegen_breaker_trip(FrameGenBreaker* rec, double now, const char* reason);
bool framegen_breaker_expired(const FrameGenBreaker* rec, double now);

void framegen_ticker_lower(FrameGenCeiling* rec, int32_t n, double now);
int32_t framegen_ticker_advance(FrameGenCeiling* rec, double now);

// 1 when `now` is more than `tolerance` past the schedule; keeps or restarts it.
int32_t framegen_deadline_slip(FrameGenDeadline* rec, double now, double period, double tolerance);
