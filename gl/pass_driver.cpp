// The render-pass driver: the status test, the sequence of one pass and of a
// stereo pair, local views, and the statistics.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include "gl/hooks/host_speed.h"
#include "gl/hooks/mod_host_settings.h"
#include "core/bus.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/timing_sandbox.h"
#include "devices/dma_gpu_list.h"
#include "devices/timers.h"
#include "gl/interp_blend.h"
#include "gl/pass.h"
#include "gl/pass_gl.h"
#include "gl/present.h"
#include "mods/hooks/plugin_links.h"
#include "gpu/gte.h"
#include "gpu/ws_engine.h"
#include "mods/runtime/mod_state.h"
#include "platform/clock.h"
#include "platform/fiber.h"
#include "state/host_ui.h"
#include "state/netplay.h"

// Carries a request from its checks to a kept or discarded picture. pass_run is the core: it tests
// arguments and status, opens the GL target, takes the checkpoint, runs the callback on a
// sandboxed timeline, closes the target, and restores the guest. pass_run_frame asks for a plan
// and calls pass_run for each alpha, pass_run_stereo_pair calls it for two eyes that must start
// from the same guest state, and local_view_run calls it once. They share the running flags, the
// plan counter and the reuse key, so a plan has to come before the passes that belong to it. GL
// work goes through the g_pass_gl table.
PassStats g_pass_stats{};
// Set when the callback starts and cleared by pass_run once it has ended or aborted; the watchdog
// prints its registers from here.
CpuContext* g_pass_ctx = nullptr;
// Entries may be null. A missing status test answers 1 (not ready) and a missing begin refuses the
// pass.
PassGlOps g_pass_gl = pass_gl_default_ops();

namespace {

StereoStats g_stereo{};
// The attempt in progress. It reaches g_pass_stats.last_failure through copy_last_failure, which
// pass_run calls on its refusals before the callback.
PassResult g_result{};
// Goes up with each successful plan and each stereo pair, so backups made under an earlier number
// do not match the reuse key.
uint64_t g_plan_counter = 0;
// True from a successful plan until a begin succeeds. A refused begin leaves it set, so the next
// pass still opens the planned generation.
bool g_planned = false;
uint32_t g_plan_vblanks = 1;
bool g_running = false;
// What the running pass draws: an extra eye or view lets mod hooks act on it.
int32_t g_running_kind = PASS_KIND_PHASE;
bool g_local_running = false;
bool g_netplay_allowed = false;
int32_t g_last_availability = -1;  // pass_run_frame's last seen state

// Reuse of the previous pass's backups.
struct ReuseKey {
  bool armed;
  uint64_t plan, cycle, writes;
};
// Describes the guest moment of the last pass's backups; the same plan, cycle count and write
// count mean that nothing has moved since.
ReuseKey g_reuse{};

// The abort point: armed only around the callback, used only on the fiber
// that set it.
jmp_buf g_abort;
volatile int32_t g_abort_armed = 0;
void* g_abort_fiber = nullptr;

double g_ms_per_tick = 0.0;

// Caches the tick length on first use: at 10,000,000 ticks per second 25,000 ticks are 2.5 ms. A
// frequency of 0 gives 0 ms. t1 must not lie before t0, since the difference is unsigned.
double ms_since(uint64_t t0, uint64_t t1) {
  if (g_ms_per_tick == 0.0) {
    const uint64_t f = host_perf_frequency();
    g_ms_per_tick = f ? 1000.0 / static_cast<double>(f) : 0.0;
  }
  return static_cast<double>(t1 - t0) * g_ms_per_tick;
}

// The first sample is taken whole; after that an average of 10 and a sample of 20 give 11.
void fold_avg(double* avg, double sample) {
  *avg = *avg > 0.0 ? 0.1 * sample + 0.9 * *avg : sample;
}

// Turns a PASS_KIND value into the numbering of pass_status: 0 in-between, 1 stereo, 2 local view.
// An unknown kind also lands on 1, which pass_run uses only to fill in its refusal record.
int32_t status_kind(int32_t kind) {
  return kind == PASS_KIND_PHASE ? 0 : kind == PASS_KIND_LOCAL ? 2 : 1;
}

void copy_last_failure() {
  g_pass_stats.last_failure = g_result;
}

bool gpu_list_dma_running() {
  return dma_gpu_list_active() != 0;
}

// Stereo stage of the running pair (null when none).
const char* g_stereo_stage = nullptr;

}  // namespace

int32_t pass_abort_armed() {
  // The fiber is compared because a longjmp onto another fiber's stack is undefined.
  return g_abort_armed && fiber_current() == g_abort_fiber ? 1 : 0;
}

void pass_abort_jump() {
  // Disarmed first, so nothing can jump a second time to the same point.
  g_abort_armed = 0;
  std::longjmp(g_abort, 1);
}

void pass_note_failure_reason(const char* reason) {
  g_result.reason = reason;
  copy_last_failure();
}

int32_t render_pass_active() {
  return g_running ? 1 : 0;
}

// True for a local view as well as for a stereo eye.
bool pass_eye_running() {
  return g_running && g_running_kind != PASS_KIND_PHASE;
}

// Takes 0, 1 or 2, not a PASS_KIND value. The first matching reason wins, so a disabled session
// answers 3 even during netplay.
int32_t pass_status(int32_t kind) {
  if (g_pass_stats.disabled) return 3;
  if (kind == 2) {
    // A local view exists only in netplay, while the other kinds are refused there unless
    // pass_allow_netplay was called.
    if (!netplay_active()) return 4;
  } else if (netplay_active() && !g_netplay_allowed) {
    return 4;
  }
  if (netplay_resimulating() || selfcheck_resimulating() || rewind_open() || g_ovl_verify_mode ||
      g_ovl_verify_replaying)
    return 4;
  if (fast_forward_active()) return 5;
  if (g_running || g_event_step_suppressed || irq_context_active() || gpu_list_dma_running()) return 6;
  int32_t gl = 0;
  if (kind == 0)
    gl = g_pass_gl.pass_unavailable ? g_pass_gl.pass_unavailable() : 1;
  else if (kind == 1)
    gl = g_pass_gl.stereo_unavailable ? g_pass_gl.stereo_unavailable() : 1;
  else
    gl = g_pass_gl.local_view_unavailable ? g_pass_gl.local_view_unavailable() : 1;
  return gl;
}

int32_t pass_status_now() {
  return pass_status(0);
}
int32_t pass_status_local() {
  return pass_status(2);
}
int32_t pass_status_stereo() {
  // Between the two eyes no pass is running, so the busy flag is what keeps the pair from being
  // entered again.
  return g_stereo.busy ? 6 : pass_status(1);
}

bool pass_local_view_running() {
  return g_local_running;
}

void pass_allow_netplay(int32_t flag) {
  g_netplay_allowed = flag != 0;
}
bool pass_netplay_allowed() {
  return g_netplay_allowed;
}

int32_t pass_set_flip_shown_checked(int32_t v) {
  if (v != 0 && v != 1) return 0;
  if (g_pass_gl.set_flip_shown) g_pass_gl.set_flip_shown(v);
  return 1;
}

// Works only inside a pass, where pass_run reads the offset back for the pair and pass_restore
// then undoes it.
int32_t pass_set_eye_offset(int32_t x, int32_t y, int32_t z) {
  if (!g_running || !g_timing_sandbox_active) return 0;
  const int32_t v[3] = {x, y, z};
  gte_ws_state_restore2(v);
  return 1;
}

int32_t pass_set_view(const void* record) {
  if (!g_running || !record) return 0;
  // The size comes first: only a record that says it holds 76 bytes is read.
  int32_t size = 0;
  std::memcpy(&size, record, sizeof size);
  if (size < 76) return 0;
  int32_t w[19];
  // 19 words of 4 bytes make the 76: size, nine rotation terms, three translations, mode,
  // reference, two scales and two offsets.
  std::memcpy(w, record, sizeof w);
  for (int i = 1; i <= 9; ++i)
    if (w[i] < -4096 || w[i] > 4096) return 0;
  for (int i = 10; i <= 12; ++i)
    if (w[i] < -65536 || w[i] > 65536) return 0;
  // The casts turn negative values into huge ones, so -1 fails the upper limit without a test of
  // its own.
  const uint32_t mode = static_cast<uint32_t>(w[13]), value = static_cast<uint32_t>(w[14]);
  if (mode > 1 || value > 65535) return 0;
  if (mode == 1 && (w[15] <= 0 || w[16] <= 0)) return 0;
  // Built only after all the checks, so a refused record leaves the current view unchanged.
  GteEyeTransform t{};
  t.size = static_cast<uint32_t>(w[0]);
  for (int i = 0; i < 9; ++i) t.rotation[i] = w[1 + i];
  for (int i = 0; i < 3; ++i) t.translation[i] = w[10 + i];
  t.override_on = static_cast<int32_t>(mode);
  t.reference_h = value;
  t.scale_x = w[15];
  t.scale_y = w[16];
  t.offset_x = w[17];
  t.offset_y = w[18];
  gte_ws_state_restore(&t);
  return 1;
}

int32_t pass_run_span(CpuContext* ctx, uint32_t lo, uint32_t hi) {
  // Refused outside a pass, where no checkpoint would take the effects back.
  if (!g_running || !ctx) return 0;
  if (render_pass_run_range(ctx, lo, hi, 1000000)) {
    ++g_pass_stats.spans;
    return 1;
  }
  ++g_pass_stats.span_failures;
  return 0;
}

void pass_stats_copy(PassStats* out) {
  if (!out) return;
  // The sandbox counts refused stores in its own array; they enter the statistics only when
  // someone asks for a copy.
  for (int i = 0; i < 6; ++i) g_pass_stats.dropped[i] = g_pass_store_refusals[i];
  *out = g_pass_stats;
}

void stereo_stats_copy(StereoStats* out) {
  if (out) *out = g_stereo;
}

uint64_t stereo_pairs_total() {
  return g_stereo.pairs;
}

void pass_session_reset() {
  g_pass_stats = PassStats{};
  // Without this the next pass_stats_copy would bring the old counts back.
  for (uint64_t& d : g_pass_store_refusals) d = 0;
  g_result = PassResult{};
  g_reuse = ReuseKey{};
  g_planned = false;
  g_netplay_allowed = false;
  g_last_availability = -1;
  g_stereo = StereoStats{};
  // Zero would name the left eye, so "no eye yet" has to be -1.
  g_stereo.last_eye = -1;
  g_stereo.last_failed_eye = -1;
  g_stereo_stage = nullptr;
  pass_watchdog_clear();
  g_pass_device_read = 0;
  if (g_pass_gl.stereo_reset) g_pass_gl.stereo_reset();
  if (g_pass_gl.set_flip_shown) g_pass_gl.set_flip_shown(0);
}

namespace {

int32_t gl_begin(int32_t kind, const PassRequest* r, bool reuse) {
  if (kind == PASS_KIND_LEFT || kind == PASS_KIND_RIGHT)
    return g_pass_gl.stereo_begin ? g_pass_gl.stereo_begin(r->x, r->y, r->w, r->h, reuse) : 0;
  if (kind == PASS_KIND_LOCAL)
    return g_pass_gl.local_view_begin ? g_pass_gl.local_view_begin(r->x, r->y, r->w, r->h) : 0;
  return g_pass_gl.pass_begin ? g_pass_gl.pass_begin(r->x, r->y, r->w, r->h, g_planned ? 1 : 0,
                                                     static_cast<int32_t>(g_plan_vblanks), reuse)
                              : 0;
}

int32_t gl_end(int32_t kind, uint32_t param, int32_t keep) {
  if (kind == PASS_KIND_LEFT || kind == PASS_KIND_RIGHT)
    return g_pass_gl.stereo_end ? g_pass_gl.stereo_end(kind, keep) : 0;
  if (kind == PASS_KIND_LOCAL) return g_pass_gl.local_view_end ? g_pass_gl.local_view_end(keep) : 0;
  // The result of pass_end is not used, so an in-between pass that was to be kept always counts as
  // ended. The eye and local view ends can still fail it.
  if (g_pass_gl.pass_end) g_pass_gl.pass_end(param, keep);
  return 1;
}

void gl_diag(GlPassDecision* out) {
  // Without the entry the record keeps its nulls, and pass_run then falls back on the reason
  // "gl_begin".
  if (g_pass_gl.begin_diag) g_pass_gl.begin_diag(out);
}

uint64_t gl_leaks() {
  return g_pass_gl.leaks ? g_pass_gl.leaks() : 0;
}

// The callback on the sandboxed timeline under the abort point. Kept apart so
// that its frame holds nothing with a destructor and every value that lives
// across the jump is volatile.
int32_t run_guarded(CpuContext* ctx, PassCallback callback, void* user, uint32_t param, volatile int32_t* aborted) {
  volatile int32_t result = 0;
  *aborted = 0;
  g_abort_fiber = fiber_current();
  // Answers 0 when the point is set and 1 when pass_abort_jump returns here. The frames in between
  // are dropped without running their exits, which is why pass_run compares the nesting
  // afterwards.
  if (setjmp(g_abort) == 0) {
    g_pass_ctx = ctx;
    // Armed only after setjmp has filled the buffer; a jump before that would use stale contents.
    g_abort_armed = 1;
    result = callback(ctx, user, param) ? 1 : 0;
    g_abort_armed = 0;
  } else {
    g_abort_armed = 0;
    *aborted = 1;
    result = 0;
  }
  return result;
}

}  // namespace

// Answers 1 only when the callback drew, nothing leaked, no device read was noted and the GL side
// closed the target. An eye must also pass verification when that is on. Refusals before the
// callback answer 0 and record their reason in last_failure.
int32_t pass_run(CpuContext* ctx, const PassRequest* request, PassCallback callback, void* user, int32_t kind) {
  g_result = PassResult{};
  g_result.attempt = ++g_pass_stats.pass_attempts;
  g_result.plan = g_plan_counter;
  g_result.guest_cycle = g_guest_cycles;
  const bool eye = kind == PASS_KIND_LEFT || kind == PASS_KIND_RIGHT;
  if (request) {
    g_result.struct_size = request->size;
    // A record that claims fewer than 16 bytes is read no further than its size field.
    if (request->size >= 16) {
      g_result.alpha_q16 = request->param;
      g_result.x = request->x;
      g_result.y = request->y;
      g_result.w = request->w;
      g_result.h = request->h;
    }
  }
  const int32_t skind = status_kind(kind);
  // An in-between alpha lies strictly between two frames: 32768 is half way, while 0 and 65536
  // would be the frames themselves and are refused.
  if (!ctx || !callback || !request || request->size < 16 || request->w == 0 || request->h == 0 ||
      (kind == PASS_KIND_PHASE && (request->param < 1 || request->param > 65535)) ||
      (kind != PASS_KIND_PHASE && kind != PASS_KIND_LOCAL && !eye)) {
    ++g_pass_stats.argument_refused;
    g_result.reason = "arguments";
    g_result.status = static_cast<uint32_t>(pass_status(skind));
    copy_last_failure();
    return 0;
  }
  const int32_t st = pass_status(skind);
  if (st != 0) {
    ++g_pass_stats.status_refused;
    g_result.reason = "status";
    g_result.status = static_cast<uint32_t>(st);
    copy_last_failure();
    return 0;
  }
  // Called before the counters are compared and the checkpoint is taken, so whatever the hook
  // changes belongs to the saved state and not to the pass.
  if (g_bus_write_hook) g_bus_write_hook(0, 0);
  const uint64_t t0 = host_perf_counter();
  // The first pass after a plan never reuses, because g_planned is still set. The second finds the
  // same plan, cycles and writes and does. For a pair the new plan number stops the first eye and
  // lets the second one through.
  const bool reuse = ((kind == PASS_KIND_PHASE && !g_planned) || eye) && g_reuse.armed &&
                     g_reuse.plan == g_plan_counter && g_reuse.cycle == g_guest_cycles &&
                     g_reuse.writes == g_bus_write_count;
  if (!gl_begin(kind, request, reuse)) {
    gl_diag(&g_result.gl);
    ++g_pass_stats.begin_refused;
    g_result.reason = g_result.gl.reason ? g_result.gl.reason : "gl_begin";
    g_result.status = g_result.gl.status;
    copy_last_failure();
    return 0;
  }
  g_planned = false;
  const uint64_t leaks0 = gl_leaks();
  if (!pass_checkpoint(ctx)) {
    gl_diag(&g_result.gl);
    ++g_pass_stats.checkpoint_refused;
    g_result.status = static_cast<uint32_t>(pass_status(skind));
    // The target is already open at this point, so it has to be closed, with nothing kept.
    gl_end(kind, 0, 0);
    g_result.reason = pass_checkpoint_stage() ? pass_checkpoint_stage() : "checkpoint";
    copy_last_failure();
    return 0;
  }
  const bool verify = pass_verify_enabled();
  const uint64_t h0 = verify ? pass_state_hash(ctx) : 0;
  const uint64_t t1 = host_perf_counter();
  // Raised only once a checkpoint exists, since the setters that test this flag rely on the
  // restore to undo them.
  g_running = true;
  g_running_kind = kind;
  g_pass_device_read = 0;
  const uint64_t c0 = g_guest_cycles;
  if (eye) {
    // The pair compares these after both eyes. With verification off the hashes are both 0.
    g_stereo.eye_cycles[kind] = c0;
    g_stereo.eye_hashes[kind] = h0;
  }
  TimingSandboxState sandbox{};
  timing_sandbox_begin(&sandbox, pass_watchdog_arm(), pass_watchdog_fire);
  if (kind == PASS_KIND_LOCAL) {
    g_local_running = true;
    ws_set_adaptive_view_engaged(1);
  }
  volatile int32_t aborted = 0;
  int32_t result = run_guarded(ctx, callback, user, request->param, &aborted);
  if (!aborted) {
    if (!result) ++g_pass_stats.discarded;
    // Checked only when verifying, because the restore puts these values back in either case. An
    // eye loses its picture over it; other kinds are only counted.
    if (verify && !pass_host_nesting_balanced()) {
      ++g_pass_stats.verify_mismatch;
      if (eye) result = 0;
      std::fprintf(stderr, "quillrune: RENDER PASS VERIFY mismatch (host nesting not balanced after the pass)\n");
    }
  } else {
    if (g_bus_write_hook) g_bus_write_hook(0, 0);
    // Has to come before pass_restore, which would make the values equal. The text is copied at
    // once because pass_fail clears it.
    if (pass_host_nesting_check(sandbox.call_depth)) ++g_pass_stats.nesting_repairs;
    std::snprintf(g_pass_stats.last_abort_detail, sizeof g_pass_stats.last_abort_detail, "%s", pass_nesting_text());
    result = 0;
  }
  g_pass_stats.guest_cycles_last = g_guest_cycles - c0;
  if (eye) {
    // Reads the offset this eye was drawn with; after the restore it would be the old one.
    int32_t off[3];
    gte_ws_state_save2(off);
    for (int i = 0; i < 3; ++i) g_stereo.eye_view[kind][i] = off[i];
  }
  const uint64_t t2 = host_perf_counter();
  g_pass_ctx = nullptr;
  const uint64_t leaks1 = gl_leaks();
  bool keep = false;
  const bool leaked = leaks1 > leaks0;
  if (leaked)
    g_pass_stats.vram_leaks += leaks1 - leaks0;
  else
    keep = result != 0 && !g_pass_device_read;
  // The GL side closes while the pass's state still stands, before the restore replaces it.
  const int32_t ended = gl_end(kind, keep ? request->param : 0, keep ? 1 : 0);
  bool success = keep && ended;
  if (eye && keep && !ended) g_stereo_stage = "eye_capture";
  const uint64_t t3 = host_perf_counter();
  g_local_running = false;
  ws_set_adaptive_view_engaged(0);
  // Restored while the pass still counts as running and the sandbox is still open; the sandbox
  // ends next, and only then is the flag dropped.
  pass_restore(ctx);
  timing_sandbox_end(&sandbox);
  g_running = false;
  // Stays armed after a failed pass too, since the guest is back at the same moment. A kept local
  // view disarms it.
  g_reuse.armed = !(kind == PASS_KIND_LOCAL && success);
  g_reuse.plan = g_plan_counter;
  g_reuse.cycle = g_guest_cycles;
  g_reuse.writes = g_bus_write_count;
  const uint64_t t4 = host_perf_counter();
  fold_avg(&g_pass_stats.avg_begin_ms, ms_since(t0, t1));
  fold_avg(&g_pass_stats.avg_guest_ms, ms_since(t1, t2));
  fold_avg(&g_pass_stats.avg_end_ms, ms_since(t2, t3));
  fold_avg(&g_pass_stats.avg_restore_ms, ms_since(t3, t4));
  if (verify) {
    // Runs after the sandbox has ended, as the hash includes the guest cycles. Its time is in
    // last_pass_ms but not in the four averages above, while the first hash counts towards
    // avg_begin_ms.
    const uint64_t h1 = pass_state_hash(ctx);
    ++g_pass_stats.verify_checks;
    const bool vram_changed = g_pass_gl.verify_vram && !g_pass_gl.verify_vram();
    if (h1 != h0 || vram_changed) {
      ++g_pass_stats.verify_mismatch;
      if (eye) {
        success = false;
        g_stereo_stage = "restore_verify";
      }
      if (g_pass_stats.verify_mismatch <= 8)
        std::fprintf(stderr, "quillrune: RENDER PASS VERIFY mismatch (state %016llx -> %016llx)\n",
                     static_cast<unsigned long long>(h0), static_cast<unsigned long long>(h1));
    }
  }
  g_pass_stats.last_pass_ms = ms_since(t0, host_perf_counter());
  fold_avg(&g_pass_stats.avg_pass_ms, g_pass_stats.last_pass_ms);
  if (kind == PASS_KIND_PHASE && g_pass_gl.note_cost) g_pass_gl.note_cost(host_perf_counter() - t0);
  if (kind == PASS_KIND_LOCAL && success) {
    ++g_pass_stats.local_views;
    pass_watchdog_clear();
    return 1;
  }
  // The first cause that fits is reported. A pass the callback merely declined matches none of
  // them, so it is not counted as aborted or as a fault.
  if (success) {
    ++g_pass_stats.passes;
  } else if (leaked) {
    pass_fail("VRAM write outside the pass rect");
  } else if (pass_watchdog_fired()) {
    pass_fail("guest-cycle watchdog");
  } else if (g_pass_device_read && aborted) {
    pass_fail("read from an uncheckpointed device");
  }
  pass_watchdog_clear();
  // Comes last, so the presents run with the guest restored and no pass active.
  if (kind == PASS_KIND_PHASE && g_pass_gl.service_presents) g_pass_gl.service_presents();
  return success ? 1 : 0;
}

int32_t pass_run_phase(CpuContext* ctx, const PassRequest* request, PassCallback callback, void* user) {
  return pass_run(ctx, request, callback, user, PASS_KIND_PHASE);
}

int32_t local_view_run(CpuContext* ctx, const LocalViewRequest* request, PassCallback callback, void* user) {
  ++g_pass_stats.local_attempts;
  // The 16-bit fields are added as int and cannot wrap: x 1000 with w 24 just fits, x 1001 does
  // not.
  if (!request || request->size < 16 || request->x + request->w > 1024 || request->y + request->h > 512) {
    ++g_pass_stats.argument_refused;
    g_result = PassResult{};
    g_result.reason = "arguments";
    g_result.status = static_cast<uint32_t>(pass_status(2));
    copy_last_failure();
    return 0;
  }
  PassRequest r = *request;
  r.param = 0;
  return pass_run(ctx, &r, callback, user, PASS_KIND_LOCAL);
}

int32_t pass_plan_frame(uint32_t vblanks_per_frame, uint32_t delay, uint32_t* alphas, uint32_t capacity) {
  if (vblanks_per_frame < 1 || vblanks_per_frame > 8 || delay > 8 || !alphas || capacity == 0 || pass_status(0) != 0 ||
      !g_pass_gl.plan)
    return 0;
  uint32_t wanted = 0;
  const int32_t n = g_pass_gl.plan(vblanks_per_frame, delay, alphas, capacity, &wanted);
  // Counted before the result is looked at, so a frame that wanted passes and got none still shows
  // up, as refused.
  g_pass_stats.wanted += wanted;
  if (n <= 0) {
    if (wanted) ++g_pass_stats.refused;
    return 0;
  }
  ++g_pass_stats.plans;
  ++g_plan_counter;
  g_pass_stats.planned += static_cast<uint64_t>(n);
  g_planned = true;
  g_plan_vblanks = vblanks_per_frame;
  return n;
}

int32_t pass_run_frame(CpuContext* ctx, const FramePassRequest* request, PassCallback callback, void* user) {
  const int32_t st = pass_status(0);
  // Only refused and disabled count as blocked. Busy or fast forward pass by themselves and leave
  // the blend mode on 2.
  const int32_t blocked = st == 2 || st == 3 ? 1 : 0;
  // The blend is set on a change only, not on every frame. This runs before the argument check, so
  // a bad request still updates it.
  if (blocked != g_last_availability) {
    g_last_availability = blocked;
    set_interpolation_blend(blocked ? 1 : 2);
  }
  if (!ctx || !callback || !request || request->size < 20 || request->vblanks_per_frame == 0 || request->w == 0 ||
      request->h == 0)
    return 0;
  uint32_t alphas[16];
  const int32_t n = pass_plan_frame(request->vblanks_per_frame, request->delay, alphas, 16);
  int32_t done = 0;
  for (int32_t i = 0; i < n; ++i) {
    const PassRequest r{16, alphas[i], request->x, request->y, request->w, request->h};
    // A failed pass does not stop the later alphas; the answer is the number that were drawn.
    done += pass_run_phase(ctx, &r, callback, user);
  }
  return done;
}

namespace {

// The presentation rate a feature's option asks for: "display", an absent,
// over-long or unreadable value mean 0 (the display refresh).
uint32_t feature_rate(const char* package_id, const char* feature_id, const char* option_key) {
  if (!package_id || !feature_id || !option_key) return 0;
  const std::string value = mod_selection_store().modpkg_selected_option(package_id, feature_id, option_key);
  if (value.empty() || value.size() > 15 || value == "display") return 0;
  uint32_t rate = 0;
  for (const char c : value) {
    // The limit is tested before the multiplication, so the largest result is 1000000009, which
    // fits 32 bits. "120" gives 1, 12, 120, while "59.94" stops at the point and gives 0.
    if (c < '0' || c > '9' || rate > 100000000u) return 0;
    rate = rate * 10 + static_cast<uint32_t>(c - '0');
  }
  return rate;
}

}  // namespace

int32_t pass_feature_enable(const char* package_id, const char* feature_id, const char* option_key,
                            int32_t flip_shown) {
  const uint32_t rate = feature_rate(package_id, feature_id, option_key);
  // Makes the next pass_run_frame set the blend mode again, whatever it saw before.
  g_last_availability = -1;
  // Stops at the first setting that is refused; those already made stay in place.
  return mod_host_set_interpolation_source(1) && pass_set_flip_shown_checked(flip_shown) &&
                 mod_host_set_interpolation_blend(2) && mod_host_set_interpolated_fps(rate)
             ? 1
             : 0;
}

namespace {

// Carries the caller's callback and pointer through the single user argument of pass_run. It lives
// on the stack of pass_run_stereo_pair, which outlasts both eyes.
struct StereoUser {
  PassCallback callback;
  void* user;
};

int stereo_eye_callback(CpuContext* ctx, void* user, uint32_t) {
  const auto* u = static_cast<const StereoUser*>(user);
  // The request's param is 0 for both eyes, so the eye number is taken from last_eye instead.
  return u->callback(ctx, u->user, g_stereo.last_eye >= 0 ? static_cast<uint32_t>(g_stereo.last_eye) : 0);
}

// Expects g_stereo_stage to hold the reason. It drops the staged images and clears busy, without
// which every later pair would be turned away.
int32_t stereo_failed() {
  ++g_stereo.failed;
  g_stereo.last_failed_attempt = g_stereo.attempts;
  g_stereo.last_failed_eye = g_stereo.last_eye;
  g_stereo.last_failed_reason = g_stereo_stage;
  g_stereo.last_failure = g_stereo_stage;
  g_stereo.retained_pair_id = g_stereo.last_pair_id;
  if (g_pass_gl.stereo_stage_reset) g_pass_gl.stereo_stage_reset();
  g_stereo.busy = 0;
  return 0;
}

}  // namespace

int32_t pass_run_stereo_pair(CpuContext* ctx, const StereoPairRequest* request, PassCallback callback, void* user) {
  if (g_stereo.busy) return 0;
  ++g_stereo.attempts;
  g_stereo.last_eye = -1;
  if (!ctx || !callback || !request || request->size < 16 || request->vblanks_per_frame < 1 ||
      request->vblanks_per_frame > 8 || request->w == 0 || request->h == 0 || request->x + request->w > 1024 ||
      request->y + request->h > 512) {
    ++g_stereo.refused;
    g_stereo.last_failure = "arguments";
    return 0;
  }
  if (pass_status(1) != 0) {
    ++g_stereo.refused;
    g_stereo.last_failure = "status";
    return 0;
  }
  // 80 percent of the frame's time, at 33868.8 cycles per millisecond. A vblank period of 564480
  // cycles is 16.67 ms, so one vblank allows about 13.3 ms and two about 26.7 ms.
  const double limit_ms = static_cast<double>(g_vblank_period_cycles) * request->vblanks_per_frame / 33868.8 * 0.8;
  if (g_stereo.avg_pair_ms > limit_ms) {
    // Skips at most 29 pairs in a row. The next one runs however slow the average is, because only
    // a new sample can bring the average down.
    if (g_stereo.consecutive_shed < 29) {
      ++g_stereo.consecutive_shed;
      ++g_stereo.shed;
      return 0;
    }
  }
  g_stereo.consecutive_shed = 0;
  if (g_bus_write_hook) g_bus_write_hook(0, 0);
  const uint64_t c = g_guest_cycles, w = g_bus_write_count;
  const uint64_t mismatch0 = g_pass_stats.verify_mismatch, aborted0 = g_pass_stats.aborted;
  g_stereo_stage = nullptr;
  std::memset(g_stereo.eye_cycles, 0, sizeof g_stereo.eye_cycles);
  std::memset(g_stereo.eye_hashes, 0, sizeof g_stereo.eye_hashes);
  if (g_pass_gl.stereo_stage_reset) g_pass_gl.stereo_stage_reset();
  const PassRequest r{16, 0, request->x, request->y, request->w, request->h};
  g_stereo.busy = 1;
  ++g_plan_counter;
  const uint64_t t0 = host_perf_counter();
  StereoUser su{callback, user};
  for (int32_t e = 0; e < 2; ++e) {
    g_stereo.last_eye = e;
    // Both eyes must show the same guest moment. For the second eye this catches a first pass that
    // was not fully undone.
    if (g_guest_cycles != c || g_bus_write_count != w) {
      g_stereo_stage = "checkpoint_changed";
      break;
    }
    if (!pass_run(ctx, &r, stereo_eye_callback, &su, e)) {
      // A stage already set by pass_run is more precise and is kept. Otherwise the abort count
      // tells a rolled-back eye from one refused or declined.
      if (!g_stereo_stage) g_stereo_stage = g_pass_stats.aborted == aborted0 ? "eye_refused_or_discarded" : "eye_abort";
      break;
    }
  }
  // Two drawn eyes are not enough: a mismatch counted meanwhile, or different starting cycles or
  // hashes, still fails the pair.
  if (!g_stereo_stage &&
      (g_pass_stats.verify_mismatch != mismatch0 || g_stereo.eye_cycles[0] != g_stereo.eye_cycles[1] ||
       (pass_verify_enabled() && g_stereo.eye_hashes[0] != g_stereo.eye_hashes[1])))
    g_stereo_stage = "eye_checkpoint_mismatch";
  g_stereo.last_pair_ms = ms_since(t0, host_perf_counter());
  // Failed pairs count towards the average too, as they cost time all the same.
  fold_avg(&g_stereo.avg_pair_ms, g_stereo.last_pair_ms);
  if (g_stereo_stage) return stereo_failed();
  // The attempt number serves as the pair id, so ids rise but leave gaps where a pair failed or
  // was skipped.
  if (g_pass_gl.stereo_publish && g_pass_gl.stereo_publish(g_stereo.attempts, c, g_stereo.eye_view)) {
    ++g_stereo.pairs;
    g_stereo.last_pair_id = g_stereo.attempts;
    g_stereo.last_guest_cycle = c;
    g_stereo.busy = 0;
    return 1;
  }
  g_stereo_stage = "pair_publish";
  return stereo_failed();
}

int32_t stereo_presentation_set(int32_t v) {
  if (v != 0 && v != 1) return 0;
  return stereo_set_presentation(v);
}
