// Frame generation's switches, rates, holds, counters and statistics: the
// main-thread side, and what the main thread reads of the render thread's.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gl/framegen_internal.h"
#include "gl/gl_proxy.h"
#include "gl/present.h"
#include "gl/render_ring.h"
#include "gl/render_thread.h"

namespace {

// Kept between calls by the three-argument framegen_deadline_slip below. It is plain data with no
// lock, so those calls must all come from one thread.
FrameGenDeadline g_guest_schedule;

// Looks at the first character alone: "1" and "10" both force, while an unset variable, an empty
// one or "true" does not.
bool forced_by_env() {
  const char* v = std::getenv("PSX_FRAME_GEN_FORCE");
  return v && v[0] == '1';
}

// A rate of 1.0 or less, which includes 0, is replaced by 59.94, so the result is fit to divide
// by.
double guest_hz_or_default() {
  const double g = g_fg.guest_hz.load(std::memory_order_relaxed);
  return g > 1.0 ? g : 59.94;
}

// Appends formatted text to a fixed buffer. Overflow is sticky: it sets left to 0, after which
// vsnprintf stores nothing and each further put fails the same test, so the caller can check once
// at the end.
struct Out {
  char* p;
  size_t left;
  bool overflow = false;
  void put(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(p, left, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted without the terminator, so n equal to left is already
    // a loss: with left at 10, a text of 10 characters is stored as 9 and a NUL.
    if (n < 0 || static_cast<size_t>(n) >= left) {
      overflow = true;
      left = 0;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
};

unsigned long long ull(const std::atomic<uint64_t>& v) {
  return static_cast<unsigned long long>(v.load(std::memory_order_relaxed));
}

}  // namespace

void frame_generation(int32_t on) {
  // The sync has to come before the first write to the shared state. It is skipped on the render
  // thread itself and when no render thread runs.
  if (render_thread_active() && !on_render_thread()) gl_sync_named("frame_generation");
  FramegenState& f = g_fg;
  f.enabled.store(on != 0);
  f.forced = forced_by_env();
  // Switching off also gives back what both methods hold, whichever is selected. The hooks in the
  // link may be null, so each is tested first. The history is dropped on switching on as well as
  // off.
  if (!on) {
    const FramegenLink& l = framegen_link();
    if (l.release_targets) l.release_targets();
    if (l.release_reproject) l.release_reproject();
  }
  framegen_forget_history();
}

void frame_generation_method(int32_t m) {
  if (render_thread_active() && !on_render_thread()) gl_sync_named("frame_generation_method");
  // Only 1 selects reprojection; any other number falls back to redraw. Asking for the method
  // already in use returns before anything is released or forgotten.
  const int32_t method = m == 1 ? FRAMEGEN_REPROJECTION : FRAMEGEN_REDRAW;
  if (method == g_fg.method) return;
  if (g_fg.method == FRAMEGEN_REPROJECTION && framegen_link().release_reproject) framegen_link().release_reproject();
  g_fg.method = method;
  framegen_forget_history();
}

int32_t framegen_enabled() {
  return g_fg.enabled.load(std::memory_order_relaxed) ? 1 : 0;
}
int32_t framegen_method() {
  return g_fg.method;
}

// Stores both rates, but returns just one old value: the previous guest rate if guest_hz was
// accepted, otherwise the previous host rate. A guest rate of 1.0 or less, or one that is not
// finite, leaves the stored one alone, so a call with (60, 0) updates the host rate and returns
// the old host rate.
double framegen_set_rates(double host_hz, double guest_hz) {
  // A rate that is not a positive number is no rate: stored as unknown.
  if (!std::isfinite(host_hz) || !(host_hz > 0.0)) host_hz = 0.0;
  const double previous_host = g_fg.host_hz.exchange(host_hz);
  if (guest_hz > 1.0 && std::isfinite(guest_hz)) return g_fg.guest_hz.exchange(guest_hz);
  return previous_host;
}

double framegen_guest_rate() {
  return g_fg.guest_hz.load(std::memory_order_relaxed);
}

int32_t framegen_deadline_slip(double now_s, double period_s, double tolerance_s) {
  return framegen_deadline_slip(&g_guest_schedule, now_s, period_s, tolerance_s);
}

// Puts frame generation on hold after a dynamic resolution event. Kind 1 is the over-budget event,
// which reprojection ignores; any other kind counts as a step down and holds both methods.
void framegen_note_dynres(int32_t kind, double seconds) {
  FramegenState& f = g_fg;
  if (!f.enabled.load(std::memory_order_relaxed)) return;
  const bool rp = f.method == FRAMEGEN_REPROJECTION;
  if (kind == 1 && rp) return;
  f.hold_reason.store(kind == 1 ? "dynres over budget" : "dynres stepped down");
  // Zero, negative and NaN durations become 0.1 s. Reprojection then caps the hold at 0.05 s, so
  // this default is halved there.
  if (!(seconds > 0.0)) seconds = 0.1;
  if (rp) seconds = std::min(seconds, 0.05);
  const FramegenLink& l = framegen_link();
  const uint64_t until = (l.now_ns ? l.now_ns() : clock_now_ns()) + static_cast<uint64_t>(seconds * 1e9);
  uint64_t old = f.hold_until.load();
  // The hold is only ever extended. A failed exchange reloads old, and the loop ends as soon as
  // the stored time is no earlier than until, so a short hold cannot cut a longer one that another
  // thread has just set.
  while (old < until && !f.hold_until.compare_exchange_weak(old, until)) {
  }
}

void framegen_counts(uint64_t* generated, uint64_t* real) {
  if (generated) *generated = framegen_counters().generated.load(std::memory_order_relaxed);
  if (real) *real = framegen_counters().real.load(std::memory_order_relaxed);
}

void framegen_timing(uint64_t* generated, uint64_t* samples, uint64_t* total_ns) {
  FramegenState& f = g_fg;
  uint64_t g = 0, s = 0, t = 0;
  // The pass is repeated while the sequence number is odd or when it differs between the two
  // reads. The values go into locals first, so the caller's pointers, each of which may be null,
  // are written once, from the accepted pass.
  for (;;) {
    const uint32_t before = f.timing_seq.load(std::memory_order_acquire);
    if (before & 1) continue;
    g = framegen_counters().generated.load(std::memory_order_relaxed);
    s = f.timing_samples.load(std::memory_order_relaxed);
    t = f.timing_total_ns.load(std::memory_order_relaxed);
    if (f.timing_seq.load(std::memory_order_acquire) == before) break;
  }
  if (generated) *generated = g;
  if (samples) *samples = s;
  if (total_ns) *total_ns = t;
}

// The share of a guest frame's time that the real frame may use, so that the generated ones still
// fit. With 2 vblanks at 60 Hz P is 33.3 ms, and a 120 Hz host gives k = 4. At 2 ms per generated
// frame and 0.5 ms per swap, three of them take 7.5 ms, so the share is (28.3 - 7.5) / 33.3, about
// 0.63.
double framegen_load_share() {
  FramegenState& f = g_fg;
  const int32_t fv = f.flip_vblanks.load(std::memory_order_relaxed);
  const double host = f.host_hz.load(std::memory_order_relaxed);
  if (!framegen_enabled() || !render_thread_active() || fv == 1 || !(host > 0.0)) return 1.0;
  const double P = fv / guest_hz_or_default();
  // With flip_vblanks at 0, P is 0 and the multiple comes back as 0, so the function returns 1.0
  // before it can divide by P.
  const int32_t k = framegen_cadence_multiple(P, host);
  const double gen = f.gen_cost.load(std::memory_order_relaxed);
  if (k <= 1 || !(gen > 0.0)) return 1.0;
  // The floor of 0.35 holds even when the generated frames alone would use up the period and make
  // the numerator negative.
  const double share = std::max(0.35, (0.85 * P - (gen + f.swap_cost.load(std::memory_order_relaxed)) * (k - 1)) / P);
  return share > 1.0 ? 1.0 : share;
}

// Writes the members as text without enclosing braces and returns the length without the
// terminator. A null buffer or a size of 0 or less returns 0 with nothing written.
int32_t framegen_stats_json(char* buffer, int32_t size) {
  if (!buffer || size <= 0) return 0;
  FramegenState& f = g_fg;
  FramegenCounters& c = framegen_counters();
  const double now = framegen_now_s();
  const FrameGenCameraEstimate& e = f.estimate;
  const FrameGenViewEstimate& v0 = e.views[0];
  const bool breaker_made = f.breaker_method >= 0;
  // While breaker_method is negative the breaker's end time is not consulted, neither here nor for
  // active below.
  const double breaker_left = breaker_made && now < f.breaker.end ? f.breaker.end - now : 0.0;
  const uint64_t hold = f.hold_until.load(std::memory_order_relaxed);
  // hold_until counts nanoseconds and now seconds, hence the scaling. Comparing first keeps an
  // expired hold at 0 instead of a negative time.
  const double held_left = hold > now * 1e9 ? (hold - now * 1e9) / 1e9 : 0.0;
  const double shift = std::sqrt(v0.translation[0] * v0.translation[0] + v0.translation[1] * v0.translation[1] +
                                 v0.translation[2] * v0.translation[2]);
  const FrameGenCostAverage& cost = f.cost;
  const int32_t active =
      framegen_enabled() && render_thread_active() && (!breaker_made || framegen_breaker_expired(&f.breaker, now));
  char body[4096];
  Out o{body, sizeof body};
  o.put("\"enabled\":%d,\"active\":%d,\"forced\":%d", framegen_enabled(), active, f.forced ? 1 : 0);
  o.put(",\"generated\":%llu,\"real\":%llu,\"flips\":%llu,\"dups\":%llu,\"flushed\":%llu,\"not_planned\":%llu",
        ull(c.generated), ull(c.real), ull(c.flips), ull(c.dups), ull(c.flushed), ull(c.not_planned));
  o.put(",\"last_n\":%d,\"slots\":%d,\"flip_vblanks\":%d,\"refresh_hz\":%.1f", f.last_n, f.slots,
        f.flip_vblanks.load(), f.host_hz.load());
  o.put(",\"real_ms\":%.3f,\"gen_ms\":%.3f,\"gen_cpu_ms\":%.3f,\"gen_gpu_ms\":%.3f,\"swap_ms\":%.3f,\"match_ms\":%.3f",
        f.real_cost * 1e3, cost.average * 1e3, f.gen_cpu_ms, f.gen_gpu_ms, f.swap_cost.load() * 1e3, f.match_ms);
  o.put(",\"prims\":%u,\"views\":%u,\"pairs\":%u,\"inliers\":%u,\"src_triangles\":%u", e.prim_count, e.view_count,
        v0.pair_count, v0.inlier_count, static_cast<unsigned>(c.src_triangles.load()));
  o.put(",\"breaker_s\":%.2f,\"trips\":%u,\"last_trip\":\"%s\",\"held_s\":%.2f,\"last_hold\":\"%s\"", breaker_left,
        static_cast<unsigned>(f.breaker.trips), f.breaker.last_trip ? f.breaker.last_trip : "", held_left,
        f.last_hold ? f.last_hold : "");
  o.put(",\"swaps\":%llu,\"gen_samples\":%u,\"gen_cold\":%u,\"gen_probes\":%u",
        static_cast<unsigned long long>(present_counters().swaps), static_cast<unsigned>(cost.samples),
        static_cast<unsigned>(cost.cold), static_cast<unsigned>(cost.probes));
  o.put(",\"ignored_late\":%llu,\"ignored_bp\":%llu,\"real_cpu_ms\":%.3f,\"real_gpu_ms\":%.3f,\"ceiling\":%d",
        ull(c.ignored_late), ull(c.ignored_bp), f.real_cost * 1e3, f.real_gpu_cost * 1e3, f.ceiling.ceiling);
  o.put(",\"trips_late\":%u,\"trips_backed_up\":%u,\"trips_behind\":%u", c.trips_late.load(), c.trips_backed_up.load(),
        c.trips_behind.load());
  o.put(",\"place_camera\":%u,\"place_object\":%u,\"place_neighbour\":%u,\"place_unchanged\":%u", e.camera_vertices,
        e.object_vertices, e.neighbour_vertices, e.unclassified_vertices);
  // A unit quaternion and its negative are the same rotation, so the size of the first component
  // gives the half angle; the minimum keeps rounding above 1 from turning acos into NaN. A
  // component of 0.99985 is a half angle of 1 degree and prints as about 2.
  o.put(",\"cam_angle_deg\":%.3f,\"cam_shift\":%.1f,\"clamped\":%u,\"guessed\":%u,\"verdict_ok\":%d",
        2.0 * std::acos(std::min(std::fabs(v0.rotation[0]), 1.0)) * 57.29578, shift, e.near_vertices,
        e.disagreeing_vertices, e.ok);
  o.put(",\"rejected\":%llu,\"reject_why\":\"%s\",\"noplan_why\":\"%s\"", ull(c.rejected), f.reject_why, f.noplan_why);
  o.put(",\"rp_ms\":[%.3f,%.3f,%.3f],\"rp_zn\":%u,\"reprojected\":%llu,\"reproject_fallback\":%llu,\"reproject\":%d",
        f.rp_ms[0], f.rp_ms[1], f.rp_ms[2], f.rp_zn, ull(c.reprojected), ull(c.reproject_fallback), f.method);
  o.put(",\"np\":[%llu,%llu,%llu,%llu],\"end_ahead\":%llu,\"end_bp\":%llu,\"end_phase\":%llu", ull(c.np[0]),
        ull(c.np[1]), ull(c.np[2]), ull(c.np[3]), ull(c.end_ahead), ull(c.end_bp), ull(c.end_phase));
  const size_t len = sizeof body - o.left;
  // A body that does not fit is not cut short: the caller then sends its
  // fallback instead of half an object.
  if (o.overflow || len + 1 > static_cast<size_t>(size)) {
    buffer[0] = 0;
    return 0;
  }
  std::memcpy(buffer, body, len + 1);
  return static_cast<int32_t>(len);
}

// Copies one projected triangle into the render ring. If no space is reserved the record is
// dropped without notice, and nothing may be committed then; otherwise the bytes must be in place
// before the commit.
void framegen_record_prim(const uint32_t vertex_id[3], const int32_t screen[6], const int32_t view_pos[9],
                          const int32_t proj_dist[3]) {
  if (!framegen_enabled() || !gl_should_enqueue()) return;
  FrameGenPrimRecord r;
  std::memcpy(r.vertex_id, vertex_id, sizeof r.vertex_id);
  std::memcpy(r.screen, screen, sizeof r.screen);
  std::memcpy(r.view_pos, view_pos, sizeof r.view_pos);
  std::memcpy(r.proj_dist, proj_dist, sizeof r.proj_dist);
  if (void* p = ring_reserve(OP_FRAMEGEN_PRIM, 0, sizeof r)) {
    std::memcpy(p, &r, sizeof r);
    ring_commit();
  }
}
