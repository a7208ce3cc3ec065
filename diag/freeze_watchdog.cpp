// The freeze watchdog thread: a sample of the guest's progress every round,
// the heartbeat file and the automatic freeze dumps.
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "devices/sio.h"
#include "devices/timers.h"
#include "diag/crash.h"
#include "core/hooks/diagnostics.h"
#include "diag/freeze.h"
#include "diag/freeze_internal.h"
#include "diag/recorders.h"
#include "core/safe_fmt.h"
#include "include/psx_runtime.h"
#include "platform/native_stack.h"
#include "platform/thread_start.h"

namespace {

// g_started is set only once pthread_create has succeeded and cleared only after the join, so a
// failed start can be tried again and a second start while the thread runs does nothing. g_stop is
// the request the loop in watchdog_main polls.
std::atomic<bool> g_started{false};
std::atomic<bool> g_stop{false};
pthread_t g_emu_thread{};
bool g_have_emu_thread = false;
long g_emu_tid = 0;
pthread_t g_watch_thread{};
std::atomic<int32_t> g_pause{0};
// Set from other threads through freeze_watch_pause and freeze_guest_waiting and read once a
// round. A pause throws away the samples counted so far; waiting only keeps a spin verdict from
// being reported.
std::atomic<int32_t> g_guest_waiting{0};
std::atomic<uint32_t> g_period_ms{100};
void (*g_sampler)(FreezeRoundValues*) = freeze_default_sampler;
int (*g_mdec_probe)(uint32_t) = nullptr;
uint32_t g_count = 0;  // valid samples toward classification (the watchdog thread's)
// The CPU times and clock of each ring slot's round.
struct RoundClock {
  // A mono_ns of 0 marks a round whose CPU times could not be read; starved gives no verdict on
  // such a round.
  uint64_t run_ns, wait_ns, mono_ns;
};
RoundClock g_clock_ring[HEARTBEAT_RING_SIZE];
// These buffers are static to keep them off the thread's stack. They have no lock, so the
// functions that fill them must not run on two threads at once.
char g_heartbeat[64 * 1024];
char g_cpu_text[6 * 1024];
char g_fatal_text[400];
uint64_t g_walk[NATIVE_STACK_MAX_FRAMES];
char g_sym[512];
char g_module[512];

// Reads a plain global that another thread may be changing. Each value comes from one atomic load,
// but nothing orders one load against the next, so a sample can mix values from slightly different
// moments.
template <typename T>
T relaxed(T& v) {
  return std::atomic_ref<T>(v).load(std::memory_order_relaxed);
}

// Builds the whole JSON text in g_heartbeat and publishes it at the end. Once an append does not
// fit, ok stays false and the function returns without publishing, so a cut-off text is not handed
// to safe_publish.
void heartbeat_publish(const FreezeRoundValues& v) {
  const HeartbeatSample& s = v.s;
  const size_t cap = sizeof g_heartbeat;
  size_t pos = 0;
  char* b = g_heartbeat;
  FreezeExtraCounters x{};
  freeze_extra_counters(&x);
  uint32_t top_ra = 0, top_wild = 0, top_sp = 0, top_gsp = 0, distinct = 0;
  uint64_t top_count = 0;
  pc_pair_counter_top(&top_ra, &top_wild, &top_sp, &top_gsp, &top_count, &distinct);
  const PcPairFirst first = g_pc_pair_first;
  const RaTripwire tw = g_ra_tripwire;
  const FreezeDetector& d = g_freeze_detector;
  bool ok = safe_append(b, cap, &pos,
                        "{\n  \"backend\":\"%s\",\n  \"wall_clock_epoch\":%lld,\n  \"frame_count\":%llu,\n"
                        "  \"psx_cycle_count\":%llu,\n  \"current_func\":\"0x%08X\",\n  \"last_store_pc\":\"0x%08X\",\n"
                        "  \"total_checks\":%llu,\n  \"dispatch_count\":%u,\n  \"in_exception\":%d,\n"
                        "  \"post_exception_cooldown\":%d,\n  \"exception_entries\":%llu,\n"
                        "  \"exception_reentry_blocks\":%llu,\n",
                        g_freeze_label, (long long)s.wall, (unsigned long long)s.frame, (unsigned long long)s.cycle,
                        s.cur_fn, s.store_pc, (unsigned long long)v.total_checks, v.dispatch_count, v.in_exception,
                        static_cast<int>(v.cooldown), (unsigned long long)v.exc_entries, (unsigned long long)s.exc_re);
  ok = ok && safe_append(b, cap, &pos,
                         "  \"sio_irq_pending\":%d,\n  \"sio_irq_countdown\":%d,\n  \"sio_stat\":\"0x%04X\",\n"
                         "  \"sio_ctrl\":\"0x%04X\",\n  \"sio_card_active\":%d,\n  \"i_stat\":\"0x%08X\",\n"
                         "  \"i_mask\":\"0x%08X\",\n  \"mc_max_state\":%d,\n  \"tx_writes\":%d,\n",
                         v.sio_irq_pending, v.sio_irq_countdown, s.sio_stat, s.sio_ctrl, v.sio_card_active, s.i_stat,
                         v.i_mask, s.mc_max, v.tx_writes);
  // The clock source is bits 8 and 9 of the timer mode and the target flag is bit 4: a mode of
  // 0x0158 prints source 1 and flag 1.
  ok = ok &&
       safe_append(b, cap, &pos,
                   "  \"dirty_ram_blocks\":%llu,\n  \"dirty_ram_insns\":%llu,\n  \"dirty_pump_max_gap_insns\":%llu,\n"
                   "  \"dirty_pump_count\":%llu,\n  \"t1_count\":%u,\n  \"t1_target\":%u,\n  \"t1_mode\":\"0x%04X\",\n"
                   "  \"t1_clock_src\":%u,\n  \"t1_irq_on_target\":%u,\n  \"t1_irq_fired\":%llu,\n",
                   (unsigned long long)x.dirty_blocks, (unsigned long long)x.dirty_insns,
                   (unsigned long long)x.pump_max_gap, (unsigned long long)x.pump_count, s.t1_count, v.t1_target,
                   v.t1_mode, (v.t1_mode >> 8) & 3u, (v.t1_mode >> 4) & 1u, (unsigned long long)s.t1_irq_fired);
  ok = ok &&
       safe_append(b, cap, &pos,
                   "  \"bail_top_site_ra\":\"0x%08X\",\n  \"bail_top_wild_pc\":\"0x%08X\",\n"
                   "  \"bail_top_site_sp\":\"0x%08X\",\n  \"bail_top_guest_sp\":\"0x%08X\",\n"
                   "  \"bail_top_count\":%llu,\n  \"bail_unique_keys\":%u,\n  \"bail_first_site_ra\":\"0x%08X\",\n"
                   "  \"bail_first_wild_pc\":\"0x%08X\",\n  \"bail_first_frame\":%u,\n  \"bail_first_in_exc\":%u,\n",
                   top_ra, top_wild, top_sp, top_gsp, (unsigned long long)top_count, distinct, first.site_ra,
                   first.wild_pc, first.frame, first.in_exc);
  ok = ok && safe_append(b, cap, &pos,
                         "  \"ra_tw_latched\":%u,\n  \"ra_tw_site\":%u,\n  \"ra_tw_pc\":\"0x%08X\",\n"
                         "  \"ra_tw_prev_ra\":\"0x%08X\",\n  \"ra_tw_frame\":%u,\n  \"ra_tw_in_exc\":%u,\n"
                         "  \"ra_tw_sp\":\"0x%08X\",\n",
                         tw.latched, tw.site, tw.pc, tw.prev_ra, tw.frame, tw.in_exc, tw.sp);
  // The VBlank and delivery counters are not kept by the core yet: they print 0.
  ok = ok && safe_append(b, cap, &pos,
                         "  \"vblank_raise_count\":0,\n  \"vblank_deliver_count\":0,\n  \"vblank_ack_count\":0,\n"
                         "  \"irq_deliver_count\":0,\n  \"tcp_send_stall_ms\":%llu,\n  \"tcp_clients_dropped\":%u,\n"
                         "  \"bail_first\":%llu,\n  \"bail_resolved\":%llu,\n  \"bail_flattened\":%llu,\n"
                         "  \"bail_anomaly\":%llu,\n  \"automatic_freeze_dumps\":%u,\n  \"failed_freeze_dumps\":%u,\n"
                         "  \"suppressed_freeze_events\":%u,\n  \"automatic_freeze_dump_limit\":%u,\n",
                         (unsigned long long)x.tcp_stall_ms, x.tcp_dropped, (unsigned long long)x.bail_first,
                         (unsigned long long)x.bail_resolved, (unsigned long long)x.bail_flattened,
                         (unsigned long long)x.bail_anomaly, d.automatic_dumps, d.failed_dumps, d.suppressed_events,
                         static_cast<unsigned>(AUTOMATIC_FREEZE_DUMP_LIMIT));
  // The fatal field is printed in both cases, as null without a reason, so a reader finds the same
  // members in each heartbeat.
  if (const char* fatal = crash_fatal_reason()) {
    safe_json_escape(g_fatal_text, 383, fatal, 0x20, false, ' ');
    ok = ok && safe_append(b, cap, &pos, "  \"fatal\":\"%s\",\n", g_fatal_text);
  } else {
    ok = ok && safe_append(b, cap, &pos, "  \"fatal\":null,\n");
  }
  ok = ok && safe_append(b, cap, &pos, "  \"ring\":[\n");
  if (!ok) return;
  freeze_write_ring_json(b, cap, &pos);
  crash_cpu_json(g_cpu_text, sizeof g_cpu_text);
  if (!safe_append(b, cap, &pos, "  ],\n%s\n}\n", g_cpu_text)) return;
  safe_publish("psx_freeze_heartbeat.json", b, pos);
}

// The emulation thread's time on a CPU and waiting for one, from the
// scheduler's statistics; false where they cannot be read.
bool emu_thread_times(uint64_t* run_ns, uint64_t* wait_ns) {
  // The thread id stays 0 until freeze_watchdog_start records it, and there is no task to read
  // before that.
  if (g_emu_tid == 0) return false;
  char path[64], text[96];
  safe_format(path, sizeof path, "/proc/self/task/%ld/schedstat", g_emu_tid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  // The text gets no terminator; the parser below is held in bounds by n alone.
  if (n <= 0) return false;
  // Two numbers read by hand: the fatal dump samples in signal context.
  uint64_t field[2] = {0, 0};
  ssize_t at = 0;
  for (uint64_t& f : field) {
    const ssize_t start = at;
    for (; at < n && text[at] >= '0' && text[at] <= '9'; ++at) f = f * 10 + static_cast<uint64_t>(text[at] - '0');
    // Each number needs at least one digit and a space after it. "123 456 7" gives 123 and 456,
    // while a text cut off inside the second number is refused rather than read as a smaller
    // value.
    if (at == start || at >= n || text[at] != ' ') return false;
    ++at;
  }
  *run_ns = field[0];
  *wait_ns = field[1];
  return true;
}

// Frames too slow over a window in which the emulation thread waited for a
// CPU longer than it ran on one: the machine is busier than its cores, and
// the guest is slow because it is not run, which is no wedge of its own.
bool starved(const RoundClock& old, const FreezeRoundValues& v) {
  // The differences below are unsigned, so a counter that went backwards would turn into a huge
  // time. A current round without CPU times has mono_ns 0 and is refused here too.
  if (old.mono_ns == 0 || v.mono_ns <= old.mono_ns || v.cpu_wait_ns < old.wait_ns || v.cpu_run_ns < old.run_ns)
    return false;
  // If the run time went from 500 to 900 ms and the wait from 100 to 700 ms, the thread waited 600
  // ms and ran 400, so it was starved.
  return v.cpu_wait_ns - old.wait_ns > v.cpu_run_ns - old.run_ns;
}

// The first round runs at once and each later one after a sleep. g_stop is tested again after the
// sleep, so a stop asked for meanwhile runs no further round; the stopping thread can still wait
// for the rest of that period.
void* watchdog_main(void*) {
  thread_signal_stack_install();
  bool first = true;
  while (!g_stop.load()) {
    if (!first) freeze_sleep_ms(g_period_ms.load());
    first = false;
    if (g_stop.load()) break;
    freeze_watchdog_round();
  }
  return nullptr;
}

}  // namespace

// Fills a zeroed local and copies it out at the end, so whatever could not be read stays 0. The
// fatal dump calls this in signal context through freeze_sample_for_fatal, so nothing added here
// may allocate or wait for a lock.
void freeze_default_sampler(FreezeRoundValues* out) {
  FreezeRoundValues v{};
  HeartbeatSample& s = v.s;
  s.cycle = cycle_now();
  s.frame = relaxed(g_frame_counter);
  s.cur_fn = relaxed(g_current_func);
  s.store_pc = relaxed(g_last_store_pc);
  uint32_t visits = 0;
  int32_t in_ctx = 0;
  uint64_t hold = 0, entries = 0, refusals = 0;
  safepoint_stats(&v.total_checks, &visits, &in_ctx, &hold, &entries, &refusals);
  v.dispatch_count = visits;
  v.in_exception = in_ctx;
  v.cooldown = hold;
  v.exc_entries = entries;
  s.exc_re = refusals;
  s.in_exc = static_cast<uint8_t>(in_ctx != 0);
  s.dirty_insns = relaxed(g_dirty_ram_insns);
  s.i_stat = relaxed(g_i_stat);
  v.i_mask = relaxed(g_i_mask);
  SioWatch sio{};
  sio_watch_read(&sio);
  s.sio_stat = sio.stat;
  s.sio_ctrl = sio.ctrl;
  s.mc_max = static_cast<uint8_t>(sio.mc_max_state);
  v.sio_irq_pending = sio.irq_pending;
  v.sio_irq_countdown = sio.irq_countdown;
  v.sio_card_active = sio.card_active;
  v.tx_writes = sio.tx_writes;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  s.wall = now.tv_sec;
  uint16_t count = 0, target = 0;
  uint32_t mode = 0;
  uint64_t fired = 0;
  timer_peek(1, &count, &target, &mode, &fired);
  s.t1_count = count;
  s.t1_irq_fired = fired;
  v.t1_target = target;
  v.t1_mode = mode;
  // The monotonic time is stored only together with valid CPU times, which is what lets starved
  // take 0 as "not measured".
  if (emu_thread_times(&v.cpu_run_ns, &v.cpu_wait_ns)) {
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    v.mono_ns = static_cast<uint64_t>(mono.tv_sec) * 1000000000ull + static_cast<uint64_t>(mono.tv_nsec);
  }
  *out = v;
}

void freeze_sample_for_fatal(FreezeRoundValues* out) {
  freeze_default_sampler(out);
}

void freeze_extra_counters(FreezeExtraCounters* out) {
  FreezeExtraCounters x{};
  x.dirty_blocks = relaxed(g_dirty_ram_blocks);
  x.dirty_insns = relaxed(g_dirty_ram_insns);
  x.pump_max_gap = relaxed(g_dirty_pump_max_gap);
  x.pump_count = relaxed(g_dirty_pump_count);
  x.bail_first = relaxed(g_bail_first);
  x.bail_resolved = relaxed(g_bail_resolved);
  x.bail_flattened = relaxed(g_bail_flattened);
  *out = x;
}

// The flag is tested first because g_emu_thread holds no real thread until the start has recorded
// one.
bool freeze_on_emulation_thread() {
  return g_have_emu_thread && pthread_equal(pthread_self(), g_emu_thread);
}

// 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the time left back into t, so a sleep
// broken by a signal goes on with the remainder instead of starting over.
void freeze_sleep_ms(uint32_t ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

// Yields an empty array when no emulation thread is known or when that thread itself is the
// caller. The frames and names pass through shared static buffers, so only one walk may run at a
// time.
void freeze_stack_walk_json(char* out, size_t cap) {
  size_t pos = 0;
  out[0] = '\0';
  const int n = g_have_emu_thread && !freeze_on_emulation_thread()
                    ? native_stack_capture(g_emu_thread, g_walk, NATIVE_STACK_MAX_FRAMES)
                    : 0;
  safe_append(out, cap, &pos, "[");
  // Symbols are looked up now that the thread runs again.
  for (int i = 0; i < n; ++i) {
    // The position before this frame is kept so that a frame that does not fit can be taken back
    // whole; the list then ends with the frame before it and is still valid JSON.
    const size_t mark = pos;
    bool ok = safe_append(out, cap, &pos, "%s{\"depth\":%u,\"addr\":\"0x%016llX\"", i ? "," : "",
                          static_cast<unsigned>(i), (unsigned long long)g_walk[i]);
    uint64_t disp = 0, base = 0;
    const int found = native_symbolize(g_walk[i], g_sym, 511, &disp, g_module, sizeof g_module, &base);
    if (found & 1) {
      // Characters that JSON would need escaped are replaced one for one, so the name keeps its
      // length and can be changed in place.
      for (char* p = g_sym; *p; ++p)
        if (*p == '\\' || *p == '"' || static_cast<unsigned char>(*p) <= 0x1F) *p = '_';
      ok = ok &&
           safe_append(out, cap, &pos, ",\"symbol\":\"%s\",\"displacement\":%llu", g_sym, (unsigned long long)disp);
    }
    if ((found & 2) && g_module[0]) {
      // g_sym is reused for the escaped module path, which is possible only because the symbol has
      // already been printed. The rva is the address less the module's base: 0x7F0000012340 with
      // base 0x7F0000010000 gives 0x2340.
      safe_json_escape(g_sym, 500, g_module, 0x20, false, '_');
      ok = ok && safe_append(out, cap, &pos, ",\"module\":\"%s\",\"rva\":\"0x%llX\"", g_sym,
                             (unsigned long long)(g_walk[i] - base));
    }
    ok = ok && safe_append(out, cap, &pos, "}");
    if (!ok) {
      pos = mark;
      out[pos] = '\0';
      break;
    }
  }
  // Without room for the closing bracket the whole list is given up for an empty one.
  if (!safe_append(out, cap, &pos, "]")) {
    safe_format(out, cap, "[]");
  }
}

// One round samples, stores, classifies, dumps if the detector asks for it, and then publishes the
// heartbeat, which therefore already shows the outcome of this round's dump. The heartbeat is
// written during a pause as well.
void freeze_watchdog_round() {
  FreezeRoundValues v{};
  g_sampler(&v);
  g_hb_ring[g_hb_cursor] = v.s;
  // Both rings are written at the same cursor before it moves, so one index finds a sample and its
  // clock.
  g_clock_ring[g_hb_cursor] = RoundClock{v.cpu_run_ns, v.cpu_wait_ns, v.mono_ns};
  g_hb_cursor = (g_hb_cursor + 1) % HEARTBEAT_RING_SIZE;
  // The number of counted samples before this one. Comparing needs FREEZE_COMPARE_DISTANCE older
  // samples, and the new one must not stand in for one of them.
  const uint32_t before = g_count;
  if (g_count < HEARTBEAT_RING_SIZE) ++g_count;
  uint32_t kind = WEDGE_HEALTHY;
  const bool paused = g_pause.load() != 0;
  if (paused) {
    // The ring is still filled during a pause, but the count starts again from 0, so samples from
    // before or during the pause are not compared with later ones.
    g_count = 0;
    g_wedge_kind.store(0);
  } else if (before >= FREEZE_COMPARE_DISTANCE) {
    // The cursor has already moved, so the newest sample is one behind it. With a ring of 8, a
    // distance of 3 and the cursor at 2, the newest is slot 1 and the result is (2 + 8 - 1 - 3) %
    // 8 = 6, three slots earlier. Adding the ring size keeps the unsigned sum from going below
    // zero.
    const uint32_t at = (g_hb_cursor + HEARTBEAT_RING_SIZE - 1 - FREEZE_COMPARE_DISTANCE) % HEARTBEAT_RING_SIZE;
    kind = freeze_classify(v.s, g_hb_ring[at], g_mdec_probe);
    if (kind == WEDGE_SLOW_FRAMES && starved(g_clock_ring[at], v)) kind = WEDGE_HEALTHY;
    // A guest that waits by design counts frames with nothing else moving.
    if (kind == WEDGE_SPIN_FREEZE && g_guest_waiting.load() != 0) kind = WEDGE_HEALTHY;
  }
  // The heartbeat ring shows the samples counted toward classification.
  g_hb_valid.store(g_count);
  // The detector is not stepped while paused. A healthy kind is passed on like any other, since
  // the detector follows the rounds in sequence.
  if (!paused && freeze_detector_step(&g_freeze_detector, kind, crash_fatal_reason() != nullptr)) {
    // The kind is stored before the dump is written, and a later healthy round does not clear it
    // here; a paused round sets it back to 0.
    g_wedge_kind.store(kind);
    freeze_detector_dumped(&g_freeze_detector, freeze_dump_write(v));
  }
  heartbeat_publish(v);
}

// Must be called on the emulation thread, because the caller is recorded as the thread to watch.
// The label and thread identity are set before pthread_create, which makes them visible to the new
// thread. An empty or null label keeps the present one.
void freeze_watchdog_start(const char* backend_label) {
  if (g_started.load()) return;
  if (backend_label && backend_label[0]) {
    std::strncpy(g_freeze_label, backend_label, 31);
    // strncpy writes no terminator when the label has 31 or more characters.
    g_freeze_label[31] = '\0';
  }
  g_emu_thread = pthread_self();
  g_emu_tid = static_cast<long>(::syscall(SYS_gettid));
  g_have_emu_thread = native_stack_prepare();
  g_stop.store(false);
  if (pthread_create(&g_watch_thread, nullptr, watchdog_main, nullptr) == 0) g_started.store(true);
}

void freeze_watch_pause(int32_t flag) {
  g_pause.store(flag != 0 ? 1 : 0);
}

void freeze_guest_waiting(int32_t flag) {
  g_guest_waiting.store(flag != 0 ? 1 : 0);
}

// A period of 0 becomes 1 ms so that the loop does not spin. A sleep already under way keeps its
// old length.
void freeze_set_round_period_ms(uint32_t ms) {
  g_period_ms.store(ms ? ms : 1);
}
// Null brings the default sampler back. The pointer is not atomic, so set it before the watchdog
// starts.
void freeze_set_sampler(void (*sampler)(FreezeRoundValues*)) {
  g_sampler = sampler ? sampler : freeze_default_sampler;
}
void freeze_set_mdec_probe(int (*probe)(uint32_t)) {
  g_mdec_probe = probe;
}

// g_started is cleared after the join, so when this returns no round is running and the state of
// the rounds may be written from the calling thread.
void freeze_watchdog_stop_for_test() {
  if (!g_started.load()) return;
  g_stop.store(true);
  pthread_join(g_watch_thread, nullptr);
  g_started.store(false);
}

// The thread is stopped first because g_count, the clock ring and the two function pointers have
// no lock.
void freeze_reset_for_test() {
  freeze_watchdog_stop_for_test();
  freeze_dump_reset_for_test();
  g_count = 0;
  g_pause.store(0);
  g_guest_waiting.store(0);
  for (RoundClock& c : g_clock_ring) c = RoundClock{};
  g_period_ms.store(100);
  g_sampler = freeze_default_sampler;
  g_mdec_probe = nullptr;
  std::strcpy(g_freeze_label, "psx-runtime");
}

const FreezeDetector& freeze_detector() {
  return g_freeze_detector;
}
uint32_t freeze_ring_valid() {
  return g_hb_valid.load();
}
uint32_t freeze_wedge_kind() {
  return g_wedge_kind.load();
}
