// Frame report, runtime performance diagnostics and FPS telemetry: one line
// per interval each, switched by environment variables, printed at the start
// of the per-frame work.
#include "app/frame_report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/cli.h"
#include "app/dynres.h"
#include "app/frame_hook.h"
#include "app/frame_pacer.h"
#include "app/host_pacing.h"
#include "app/host_services.h"
#include "app/host_window.h"
#include "app/runtime_shutdown.h"
#include "app/startup_settings.h"
#include "core/env.h"
#include "devices/audio_out.h"
#include "core/hooks/diagnostics.h"
#include "devices/timers.h"
#include "gl/framegen_rec.h"
#include "gl/gl_renderer.h"
#include "gl/present.h"
#include "gl/render_ring.h"
#include "platform/clock.h"
#include "platform/sdl_layer.h"
#include "state/host_ui.h"
#include "state/netplay.h"

namespace {

// Falls back to 1 when the clock reports no frequency, because callers divide by the result.
uint64_t counter_frequency() {
  const uint64_t f = host_perf_frequency();
  return f ? f : 1;
}

// The baseline and the report must both use this same sum; emu_busy is built from the difference
// between the two.
uint64_t ring_wait_ns(const RingStats& r) {
  return r.backpressure_ns + r.ring_full_ns + r.acquire_ns;
}

// ---- frame report ----
struct FrameReport {
  // -1 means the environment was not read yet, 0 means the report is off, and a positive value is
  // the milliseconds between lines.
  int32_t interval = -1;
  uint64_t start_ms = 0, last_ms = 0;
  // Running totals as they stood at the last baseline. The report subtracts them from the current
  // totals, so the sources themselves are not reset.
  uint64_t frames = 0, counter = 0, pacer = 0, busy_ns = 0, wait_ns = 0, generated = 0, real = 0;
};
FrameReport R;
uint64_t g_normal_pacer_ticks = 0;

// Runs at the first step and again after each printed line. Every total that frame_report_step
// subtracts has to be refreshed here, or the next line would count an older interval again.
void frame_report_baseline(uint64_t now_ms) {
  RingStats r{};
  ring_stats(&r);
  uint64_t generated = 0, timed = 0, ns = 0;
  framegen_timing(&generated, &timed, &ns);
  R.last_ms = now_ms;
  R.frames = g_frame_counter;
  R.counter = host_perf_counter();
  R.pacer = g_normal_pacer_ticks;
  R.busy_ns = r.render_busy_ns;
  R.wait_ns = ring_wait_ns(r);
  R.generated = generated;
  R.real = framegen_counters().real.load(std::memory_order_relaxed);
}

// ---- runtime performance diagnostics ----
struct PerfSnapshot {
  // Ticks and counts are running totals, so two snapshots subtracted give the activity between
  // them.
  uint64_t counter, frames, guest, pacer, autocapture, provider;
  uint64_t dirty_insns, dirty_dispatches;
  uint64_t native, interp;
  uint32_t loads, invalidations, unregistered;
  uint64_t stale;
  uint32_t revalidations;
  uint32_t hot_owner;
  uint64_t hot_activations, shadow_calls, shadow_divergences;
  uint32_t first_divergence;
  uint32_t capture_triggers;
  int32_t capture_overlays;
  uint64_t capture_last_dispatch_delta;
  uint64_t capture_entries;
};

struct CadenceSnapshot {
  PerfSnapshot perf;
  uint64_t spu_frames, underruns, overflows;
  // In print order: calls, rectangles and pixels as plain counts, then the cpu, tex and draw
  // times, which cadence_print converts as performance-counter ticks.
  uint64_t upload[6];
};

struct PerfDiag {
  // -1 until perf_diag_on reads the environment; afterwards 0 or 1 until frame_report_reset.
  int32_t on = -1;
  uint32_t interval_ms = 5000;
  uint64_t frequency = 1;
  uint64_t guest = 0, pacer = 0, autocapture = 0, provider = 0;
  bool bench = false, bench_started = false, bench_done = false;
  uint64_t bench_start = 0, bench_end = 0;
  PerfSnapshot bench_snapshot{};
  bool cadence_taken = false;
  CadenceSnapshot cadence{};
};
PerfDiag D;

// The overlay loader, shadow and capture counters belong to the native
// overlay runtime, which this build does not have: they stay zero.
PerfSnapshot perf_snapshot() {
  PerfSnapshot s{};
  s.counter = host_perf_counter();
  s.frames = g_frame_counter;
  s.guest = D.guest;
  s.pacer = D.pacer;
  s.autocapture = D.autocapture;
  s.provider = D.provider;
  return s;
}

// A base-10 integer that fills the whole string.
bool whole_number(const char* text, long long* out) {
  if (!text || !*text) return false;
  // strtoll sets errno on overflow but does not clear it on success, so a stale error would reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  // Rejects text without digits, values out of range and trailing characters: "12x" stops at the x
  // and fails. The output stays untouched on failure.
  if (errno != 0 || end == text || *end != '\0') return false;
  *out = v;
  return true;
}

bool parse_bench_window(const char* text, uint64_t* start, uint64_t* end) {
  if (!text) return false;
  const char* colon = std::strchr(text, ':');
  if (!colon) return false;
  // The part before the colon is copied to get its own terminator. The part after it already ends
  // with the string, so "10:20:30" fails because the second number stops at the second colon.
  const std::string first(text, colon);
  long long a = 0, b = 0;
  if (!whole_number(first.c_str(), &a) || !whole_number(colon + 1, &b)) return false;
  // "100:400" passes and spans 300 frames; "0:50" and "5:5" are refused. The outputs are written
  // only once both numbers hold.
  if (a < 1 || b <= a) return false;
  *start = static_cast<uint64_t>(a);
  *end = static_cast<uint64_t>(b);
  return true;
}

void perf_diag_read() {
  const char* on = env_raw("PSX_RUNTIME_PERF_DIAG");
  // Unset, empty or anything that begins with 0 turns the diagnostics off, so "01" is off as well.
  D.on = on && on[0] != '\0' && on[0] != '0' ? 1 : 0;
  if (!D.on) return;
  D.frequency = counter_frequency();
  if (const char* ms = env_raw("PSX_RUNTIME_PERF_DIAG_MS")) {
    long long v = 0;
    if (whole_number(ms, &v)) {
      // A valid number outside the range is pulled to its edge instead of ignored: 100 becomes 250
      // ms. Clamping before the cast also keeps negative values from turning into huge unsigned
      // ones.
      D.interval_ms = static_cast<uint32_t>(std::clamp<long long>(v, 250, 600000));
    } else {
      std::fprintf(stderr, "quillrune: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='%s'\n", ms);
    }
  }
  if (const char* bw = env_raw("PSX_BENCH_WINDOW")) {
    if (parse_bench_window(bw, &D.bench_start, &D.bench_end))
      D.bench = true;
    else
      std::fprintf(stderr,
                   "quillrune: ignoring invalid PSX_BENCH_WINDOW='%s' (expected start:end, start >= 1, end > start)\n",
                   bw);
  }
  std::fflush(stderr);
  std::printf("quillrune: runtime perf diagnostics enabled: interval=%u ms", D.interval_ms);
  if (D.bench)
    std::printf(", bench=%llu:%llu", static_cast<unsigned long long>(D.bench_start),
                static_cast<unsigned long long>(D.bench_end));
  std::printf("\n");
  std::fflush(stdout);
}

// D.frequency is 1 until perf_diag_read fills it in, so this gives milliseconds only after the
// diagnostics were switched on.
double ticks_ms(uint64_t ticks) {
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(D.frequency);
}

// a is the snapshot at the start frame and b the one at the end frame. Every figure is b minus a
// except the last dispatch delta, which is printed as b holds it.
void bench_print(const PerfSnapshot& a, const PerfSnapshot& b) {
  using ull = unsigned long long;
  std::printf(
      "[BENCH] window=%llu:%llu frames=%llu wall_ms=%.3f guest_work_ms=%.3f pacer_ms=%.3f autocapture_main_ms=%.3f "
      "provider_poll_ms=%.3f dirty_insns=+%llu dirty_dispatches=+%llu overlay_native=+%llu overlay_interp=+%llu "
      "overlay_loads=+%u overlay_invalidations=+%u overlay_unregistered=+%u overlay_stale=+%llu "
      "overlay_revalidations=+%u capture_triggers=+%u capture_overlays=+%d capture_last_dispatch_delta=%llu\n",
      static_cast<ull>(D.bench_start), static_cast<ull>(D.bench_end), static_cast<ull>(b.frames - a.frames),
      ticks_ms(b.counter - a.counter), ticks_ms(b.guest - a.guest), ticks_ms(b.pacer - a.pacer),
      ticks_ms(b.autocapture - a.autocapture), ticks_ms(b.provider - a.provider),
      static_cast<ull>(b.dirty_insns - a.dirty_insns), static_cast<ull>(b.dirty_dispatches - a.dirty_dispatches),
      static_cast<ull>(b.native - a.native), static_cast<ull>(b.interp - a.interp), b.loads - a.loads,
      b.invalidations - a.invalidations, b.unregistered - a.unregistered, static_cast<ull>(b.stale - a.stale),
      b.revalidations - a.revalidations, b.capture_triggers - a.capture_triggers,
      b.capture_overlays - a.capture_overlays, static_cast<ull>(b.capture_last_dispatch_delta));
  std::fflush(stdout);
}

// Fill and correction are readings of the moment, not totals, so they leave through the pointers
// instead of joining the snapshot that gets subtracted. With the legacy output, correction and
// overflows are reported as 0.
CadenceSnapshot cadence_snapshot(double* fill_ms, double* correction) {
  CadenceSnapshot c{};
  c.perf = perf_snapshot();
  AudioStats a{};
  audio_get_stats(&a);
  c.spu_frames = a.taps[0].frames;
  AudioLegacyStats out{};
  audio_legacy_stats(&out);
  *fill_ms = out.fill_ms;
  *correction = out.legacy ? 0.0 : out.correction;
  c.underruns = out.underruns;
  c.overflows = out.legacy ? 0 : out.overflow_drops;
  gl_upload_stats(c.upload);
  return c;
}

void cadence_print(const CadenceSnapshot& a, const CadenceSnapshot& b, double fill_ms, double corr) {
  using ull = unsigned long long;
  // Rates use the time that really passed between the snapshots, not the configured interval,
  // since a step can come well after the interval is due.
  const double dt = static_cast<double>(b.perf.counter - a.perf.counter) / static_cast<double>(D.frequency);
  auto rate = [dt](uint64_t d) { return dt > 0.0 ? static_cast<double>(d) / dt : 0.0; };
  // Milliseconds of work per second of wall time: at 1000000 ticks per second, 250000 ticks within
  // 0.5 s are 250 ms / 0.5 = 500 ms/s.
  auto ms_per_s = [&](uint64_t ticks) { return dt > 0.0 ? ticks_ms(ticks) / dt : 0.0; };
  const PerfSnapshot& p = a.perf;
  const PerfSnapshot& q = b.perf;
  std::printf(
      "quillrune: runtime cadence: guest=%.2f Hz, spu=%.1f Hz, audio_fill=%.1f ms, underruns=+%llu, overflows=+%llu, "
      "corr=%+.5f; GL upload=%.1f calls/s %.1f rect/s %.2f Mpix/s, cpu=%.1f tex=%.1f draw=%.1f ms/s; work "
      "guest=%.1f pacer=%.1f autocapture=%.1f provider_poll=%.1f ms/s, dirty=%.0f insn/s %.0f dispatch/s; overlay "
      "native=+%llu interp=+%llu hot_native_owner=0x%08X/activations>=+%llu shadow=+%llu div=+%llu first_div=0x%08X "
      "loads=+%u revalidations=+%u load_wall=%.1f ms max=%.1f last=%.1f ms; capture triggers=+%u overlays=+%d "
      "last_dispatch_delta=%llu\n",
      rate(q.frames - p.frames), rate(b.spu_frames - a.spu_frames), fill_ms,
      static_cast<ull>(b.underruns - a.underruns), static_cast<ull>(b.overflows - a.overflows), corr,
      rate(b.upload[0] - a.upload[0]), rate(b.upload[1] - a.upload[1]), rate(b.upload[2] - a.upload[2]) / 1e6,
      ms_per_s(b.upload[3] - a.upload[3]), ms_per_s(b.upload[4] - a.upload[4]), ms_per_s(b.upload[5] - a.upload[5]),
      ms_per_s(q.guest - p.guest), ms_per_s(q.pacer - p.pacer), ms_per_s(q.autocapture - p.autocapture),
      ms_per_s(q.provider - p.provider), rate(q.dirty_insns - p.dirty_insns),
      rate(q.dirty_dispatches - p.dirty_dispatches), static_cast<ull>(q.native - p.native),
      static_cast<ull>(q.interp - p.interp), q.hot_owner, static_cast<ull>(q.hot_activations),
      static_cast<ull>(q.shadow_calls - p.shadow_calls), static_cast<ull>(q.shadow_divergences - p.shadow_divergences),
      q.first_divergence, q.loads - p.loads, q.revalidations - p.revalidations, 0.0, 0.0, 0.0,
      q.capture_triggers - p.capture_triggers, q.capture_overlays - p.capture_overlays,
      static_cast<ull>(q.capture_last_dispatch_delta));
  std::fflush(stdout);
}

// ---- FPS telemetry ----
struct FpsTelemetry {
  int32_t on = -1;
  // A start of 0 means no measuring window is open; the next telemetry step opens one.
  uint64_t start = 0, start_frame = 0;
  // The window title without the readout. Each update is built from it, so readouts do not pile up
  // in the title, and switching off restores it.
  std::string base_title;
};
FpsTelemetry T;

// Reads the environment only while the switch is unread, so a later toggle by the user is not
// overridden by the variable.
int32_t fps_switch() {
  if (T.on < 0) {
    const char* v = env_raw("PSX_FPS_TELEMETRY");
    T.on = v && v[0] != '\0' && v[0] != '0' ? 1 : 0;
  }
  return T.on;
}

// 0 means there is no separate display rate to show. With interpolation running, a positive number
// in the variable wins; a value that atof reads as 0, such as a word, falls back to the panel
// rate.
double display_rate() {
  if (!g_video_frame_interpolation || !g_gl_ready) return 0.0;
  const char* v = env_raw("PSX_FRAME_INTERPOLATION");
  const double fps = v ? std::atof(v) : 0.0;
  return fps > 0.0 ? fps : g_host_panel_hz;
}

}  // namespace

void frame_report_add_normal_pacer(uint64_t ticks) {
  g_normal_pacer_ticks += ticks;
}

// Adds up even before the switch is read or while it is off; this does no harm to the output,
// which uses only differences.
void perf_diag_add_pacer(uint64_t ticks) {
  D.pacer += ticks;
}

bool perf_diag_on() {
  if (D.on < 0) perf_diag_read();
  return D.on == 1;
}

void frame_report_step() {
  const uint64_t now_ms = sdl::GetTicks();
  if (R.interval < 0) {
    const char* v = env_raw("PSX_FRAME_REPORT_MS");
    const int n = v && *v ? std::atoi(v) : 0;
    R.interval = n > 0 ? n : 0;
    R.start_ms = now_ms;
    frame_report_baseline(now_ms);
    if (R.interval != 0) {
      std::printf("quillrune: frame report every %d ms\n", R.interval);
      std::fflush(stdout);
    }
    // The first call only sets the baseline, since there is no earlier one to measure against.
    return;
  }
  // The millisecond clock decides when a line is due and gives fps; the finer performance counter
  // gives dt for the busy shares and the generated and real rates.
  if (R.interval == 0 || now_ms - R.last_ms < static_cast<uint64_t>(R.interval)) return;
  const uint64_t freq = counter_frequency();
  const double dt = static_cast<double>(host_perf_counter() - R.counter) / static_cast<double>(freq);
  const double since_last = static_cast<double>(now_ms - R.last_ms) / 1000.0;
  const double since_start = static_cast<double>(now_ms - R.start_ms) / 1000.0;
  const double fps = since_last > 0.0 ? static_cast<double>(g_frame_counter - R.frames) / since_last : 0.0;
  const double avg = since_start > 0.0 ? static_cast<double>(g_frame_counter) / since_start : 0.0;
  RingStats r{};
  ring_stats(&r);
  uint64_t generated = 0, timed = 0, ns = 0;
  framegen_timing(&generated, &timed, &ns);
  const uint64_t real = framegen_counters().real.load(std::memory_order_relaxed);
  double emu_busy = 0.0, render_busy = 0.0, gen_fps = 0.0, real_fps = 0.0;
  if (dt > 0.0) {
    // Brings both kinds of wait to seconds: nanoseconds from the ring, ticks from the pacer. With
    // dt = 1 s, 0.2 s of ring waits and 0.3 s of pacing leave emu_busy at 50 %.
    const double waits = static_cast<double>(ring_wait_ns(r) - R.wait_ns) * 1e-9 +
                         static_cast<double>(g_normal_pacer_ticks - R.pacer) / static_cast<double>(freq);
    emu_busy = (1.0 - waits / dt) * 100.0;
    // Stays 0 while the ring is inactive.
    if (r.active) render_busy = static_cast<double>(r.render_busy_ns - R.busy_ns) * 100.0 * 1e-9 / dt;
    gen_fps = static_cast<double>(generated - R.generated) / dt;
    real_fps = static_cast<double>(real - R.real) / dt;
  }
  DynresStatus st{};
  dynres_status(&st);
  std::printf(
      "quillrune: frames=%llu elapsed_ms=%llu fps=%.1f avg_fps=%.1f emu_busy=%.1f%% render_busy=%.1f%% dynres=%d "
      "load=%.2f gen_fps=%.1f real_fps=%.1f\n",
      static_cast<unsigned long long>(g_frame_counter), static_cast<unsigned long long>(now_ms - R.start_ms), fps, avg,
      emu_busy, render_busy, st.level, g_dynres_cost.last_cost, gen_fps, real_fps);
  std::fflush(stdout);
  // Comes last, because everything above still needs the old baseline.
  frame_report_baseline(now_ms);
}

void perf_diag_step() {
  if (!perf_diag_on()) return;
  const uint64_t now = host_perf_counter();
  const uint64_t mark = frame_time_mark_get();
  // The time from the last mark to this step counts as guest work. A mark of 0 was never stamped,
  // and the comparison keeps the unsigned subtraction from wrapping. It is added before the
  // snapshots below, so they include the stretch that just ended.
  if (mark != 0 && now >= mark) D.guest += now - mark;

  if (D.bench && !D.bench_done) {
    // Both ends are matched by equality, so the step has to see those exact frame numbers. The
    // window is measured once: bench_done blocks a second run until the reset.
    if (g_frame_counter == D.bench_start && !D.bench_started) {
      D.bench_snapshot = perf_snapshot();
      D.bench_started = true;
    } else if (D.bench_started && g_frame_counter == D.bench_end) {
      bench_print(D.bench_snapshot, perf_snapshot());
      D.bench_done = true;
    }
  }

  // Multiplies before dividing so intervals that are not whole seconds keep their precision: 250
  // ms at 1000000 ticks per second gives 250000 ticks.
  const uint64_t due = static_cast<uint64_t>(D.interval_ms) * D.frequency / 1000;
  // The first pass goes on regardless of the time and stores a snapshot without printing; later
  // passes print the difference once the interval has run out.
  if (D.cadence_taken && now - D.cadence.perf.counter < due) return;
  double fill = 0.0, corr = 0.0;
  const CadenceSnapshot c = cadence_snapshot(&fill, &corr);
  if (D.cadence_taken) cadence_print(D.cadence, c, fill, corr);
  D.cadence = c;
  D.cadence_taken = true;
}

void fps_telemetry_step() {
  // A pending barrier skips the step but leaves the window open, so the time spent waiting counts
  // in the next result.
  if (!fps_switch() || netplay_state_barrier_pending()) return;
  const uint64_t now = host_perf_counter();
  SDL_Window* window = host_game_window();
  if (T.start == 0) {
    T.start = now;
    T.start_frame = g_frame_counter;
    // Taken before any readout is written to the window, and only when empty.
    if (window && T.base_title.empty()) T.base_title = sdl::GetWindowTitle(window);
    return;
  }
  const uint64_t freq = counter_frequency();
  // The window lasts at least one second; a longer one is evened out by dividing by its real
  // length.
  if (now - T.start < freq) return;
  const double fps = static_cast<double>(g_frame_counter - T.start_frame) /
                     (static_cast<double>(now - T.start) / static_cast<double>(freq));
  // Speed relative to the video standard's field rate: 25 fps on PAL gives 0.50x, 59.94 fps
  // otherwise gives 1.00x.
  const double speed = video_is_pal() ? fps / 50.0 : fps / 59.94;
  const double display = display_rate();
  // Headless runs skip the title and the on-screen status but still print the stderr line below.
  if (!g_headless) {
    if (window) {
      char title[256];
      if (display > 0.0)
        std::snprintf(title, sizeof title, "%s  [Game %.0f fps %.2fx | Display %.0f fps]", T.base_title.c_str(), fps,
                      speed, display);
      else
        std::snprintf(title, sizeof title, "%s  [Game %.0f fps %.2fx]", T.base_title.c_str(), fps, speed);
      sdl::SetWindowTitle(window, title);
    }
    char status[96];
    if (display > 0.0)
      std::snprintf(status, sizeof status, "Game %.0f FPS  %.2fx | Display %.0f FPS", fps, speed, display);
    else
      std::snprintf(status, sizeof status, "Game %.0f FPS  %.2fx", fps, speed);
    host_osd_set_status_text(status);
  }
  // The netplay timing form needs admit samples, which only a netplay
  // session gives; without one the plain line is printed.
  const NetplayAdmitTiming t = netplay_timing_enabled() ? netplay_admit_timing_take() : NetplayAdmitTiming{};
  if (t.samples > 0) {
    uint32_t gaps[128];
    const uint32_t n = netplay_present_gaps_take(gaps, 128);
    std::sort(gaps, gaps + n);
    // The index is 95 % of the way from first to last in the sorted gaps, rounded down: n = 128
    // gives 12065 / 100 = 120, n = 20 gives 18. With no gaps both figures are 0 and the array is
    // not read.
    const uint32_t p95 = n == 0 ? 0 : gaps[n == 1 ? 0 : (n * 95 - 95) / 100];
    const uint32_t max = n == 0 ? 0 : gaps[n - 1];
    // Turns a tick total into milliseconds per sample: at 1000000 ticks per second, 2000000 ticks
    // over 100 samples are 20 ms.
    const double per = 1000.0 / static_cast<double>(freq) / static_cast<double>(t.samples);
    std::fprintf(stderr,
                 "[FPS] game: %.1f fps (%.2fx) | frames: %llu | guest=%.2f ms/f admit=%.2f ms/f replay=%.0f%% "
                 "present_gap_p95=%u ms max=%u ms (n=%llu)\n",
                 fps, speed, static_cast<unsigned long long>(g_frame_counter), static_cast<double>(t.guest_ticks) * per,
                 static_cast<double>(t.admit_ticks) * per,
                 static_cast<double>(t.replayed) * 100.0 / static_cast<double>(t.samples), p95, max,
                 static_cast<unsigned long long>(t.samples));
  } else {
    std::fprintf(stderr, "[FPS] game: %.1f fps (%.2fx) | frames: %llu\n", fps, speed,
                 static_cast<unsigned long long>(g_frame_counter));
  }
  std::fflush(stderr);
  // Restarts from the time read at the top, so the cost of updating the title and printing falls
  // into the next window instead of vanishing.
  T.start = now;
  T.start_frame = g_frame_counter;
}

void fps_readout_toggle() {
  // Resolves an unread switch first; otherwise the -1 would count as on, and the first toggle
  // would always switch off.
  fps_switch();
  T.on = T.on ? 0 : 1;
  // Makes the next step open a fresh window, so time spent switched off does not dilute the rate.
  T.start = T.start_frame = 0;
  SDL_Window* window = host_game_window();
  if (!T.on) {
    if (window) {
      if (!T.base_title.empty()) sdl::SetWindowTitle(window, T.base_title.c_str());
      host_osd_set_status_text("");
      host_osd_toast("FPS readout off", 1500);
    }
  } else {
    host_osd_toast("FPS readout on", 1500);
  }
  // Must follow the restore above, which needs the saved title. Once emptied, the next step that
  // opens a window picks up whatever title is current then.
  T.base_title.clear();
}

// Assigning fresh objects brings back the -1 switches, so the next steps read the environment
// again. The frame counter and the last time mark live elsewhere and keep their values.
void frame_report_reset() {
  R = FrameReport{};
  g_normal_pacer_ticks = 0;
  D = PerfDiag{};
  T = FpsTelemetry{};
}
