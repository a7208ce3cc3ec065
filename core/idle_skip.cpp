// Idle-loop skip.
#include "core/idle_skip.h"

#include <cstring>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/env.h"
#include "core/events.h"
#include "core/hooks/netplay_session.h"
#include "core/hooks/safepoint_services.h"
#include "core/idle_poll.h"

// Only the guest thread stores these four values; relaxed order is enough because each is read
// alone, as a statistic.
std::atomic<uint64_t> g_idle_skips{0};
std::atomic<uint64_t> g_idle_cycles_skipped{0};
std::atomic<uint32_t> g_idle_last_pc{0};
std::atomic<uint32_t> g_idle_last_quantum{0};
int32_t g_idle_overlay_poll_depth = 0;
ExecGateSwitch<int32_t, EXEC_GATE_IDLE_SKIP> g_idle_skip_enabled{-1};

namespace {

// Both markers are negative, so a pattern of zero or more is the number of the register being
// counted down.
enum : int32_t { kNotIdle = -2, kUnchanged = -1 };
constexpr uint32_t kMaxConfirmations = 1000000;

// What is remembered between visits of one hint PC: the registers, clock and bus counters at the
// last snapshot, and the pattern and length of the last measured turn. While valid is false the
// registers hold nothing to compare with.
struct IdleTracker {
  uint32_t prev_hint = 0;
  bool valid = false;
  uint32_t confirmations = 0;
  int32_t pattern = kNotIdle;
  uint32_t quantum = 0;
  uint64_t snapshot_cycle = 0;
  uint64_t writes = 0;
  uint64_t io = 0;
  uint32_t regs[32] = {};
  uint32_t hi = 0, lo = 0;
};

IdleTracker s_tracker;

void take_snapshot(const CpuContext* ctx) {
  IdleTracker& t = s_tracker;
  std::memcpy(t.regs, ctx->gpr, sizeof t.regs);
  t.hi = ctx->hi;
  t.lo = ctx->lo;
  t.writes = g_bus_write_count;
  t.io = g_io_access_count;
  t.snapshot_cycle = cycle_now();
  t.valid = true;
}

// -1 when no register changed, k when only r_k changed and by exactly -1,
// else not idle.
int32_t register_pattern(const CpuContext* ctx) {
  const IdleTracker& t = s_tracker;
  int32_t changed = kUnchanged;
  for (int r = 1; r < 32; ++r) {
    // With r8 going from 10 to 9 and the rest unchanged, the answer is 8. A step of two, or a
    // second changed register, is not idle.
    if (ctx->gpr[r] == t.regs[r]) continue;
    if (changed != kUnchanged) return kNotIdle;
    changed = r;
  }
  if (ctx->hi != t.hi || ctx->lo != t.lo) return kNotIdle;
  if (changed >= 0 && ctx->gpr[changed] != t.regs[changed] - 1u) return kNotIdle;
  return changed;
}

template <typename T>
void bump(std::atomic<T>& c, T n) {
  // A separate load and store instead of an atomic add, which loses no count only while a single
  // thread writes.
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace

int32_t idle_skip_enabled() {
  // The switch first: off, it answers without asking netplay or the
  // self-check, which every safe-point visit would otherwise pay for.
  if (g_idle_skip_enabled < 0) {
    const char* v = env_raw("PSX_IDLE_SKIP");
    g_idle_skip_enabled = (v && v[0] == '1') ? 1 : 0;
  }
  if (g_idle_skip_enabled <= 0) return 0;
  return netplay_active() || selfcheck_active() ? 0 : 1;
}

void idle_tracker_reset(uint64_t snapshot_cycle) {
  IdleTracker& t = s_tracker;
  t.prev_hint = 0;
  t.confirmations = 0;
  t.valid = false;
  t.pattern = kNotIdle;
  t.quantum = 0;
  t.snapshot_cycle = snapshot_cycle;
  idle_poll_reset();
}

void idle_skip_charge(uint32_t n) {
  cycle_charge_pending(n);
}

void idle_skip(CpuContext* ctx, uint32_t hint_pc) {
  // These cases leave the tracker as it stands, while the ones below throw away what it has
  // learned.
  if (g_ovl_verify_replaying || g_idle_overlay_poll_depth > 0 || !idle_skip_enabled()) return;
  IdleTracker& t = s_tracker;
  if (hint_pc == 0 || irq_context_active() || g_exec_resume_flag || g_precise_slice_active || g_ovl_verify_mode) {
    idle_tracker_reset(t.snapshot_cycle);
    return;
  }
  uint32_t turn_cycles = 0;
  if (const uint64_t skipped = idle_poll_visit(ctx, hint_pc, &turn_cycles)) {
    bump(g_idle_skips, uint64_t{1});
    bump(g_idle_cycles_skipped, skipped);
    g_idle_last_pc.store(hint_pc, std::memory_order_relaxed);
    g_idle_last_quantum.store(turn_cycles, std::memory_order_relaxed);
    // The register detector starts again from here; the polling loop's
    // tracker goes on counting turns from this visit.
    t.prev_hint = 0;
    t.confirmations = 0;
    t.valid = false;
    t.pattern = kNotIdle;
    t.quantum = 0;
    t.snapshot_cycle = cycle_now();
    return;
  }
  // A new hint, a bus write or an I/O access ends the run of equal turns. Registers are not copied
  // yet; the next visit does that.
  if (hint_pc != t.prev_hint || g_bus_write_count != t.writes || g_io_access_count != t.io) {
    t.prev_hint = hint_pc;
    t.writes = g_bus_write_count;
    t.io = g_io_access_count;
    t.valid = false;
    t.confirmations = 0;
    t.pattern = kNotIdle;
    t.quantum = 0;
    t.snapshot_cycle = cycle_now();
    return;
  }
  if (!t.valid) {
    take_snapshot(ctx);
    t.pattern = kNotIdle;
    t.quantum = 0;
    return;
  }

  const int32_t pattern = register_pattern(ctx);
  const uint64_t elapsed64 = cycle_now() - t.snapshot_cycle;
  // The lower bound also keeps the division below from dividing by zero.
  if (elapsed64 >= 1 && elapsed64 <= IDLE_SKIP_MAX_QUANTUM && pattern != kNotIdle) {
    const uint32_t elapsed = static_cast<uint32_t>(elapsed64);
    if (elapsed == t.quantum && pattern == t.pattern) {
      const uint32_t before = t.confirmations;
      if (t.confirmations < kMaxConfirmations) ++t.confirmations;
      take_snapshot(ctx);
      // Three matching turns must already be counted, so the sixth visit in a row is the earliest
      // that can skip.
      if (before < 3) return;
      // The distance counts from where the devices stand, which may lag the
      // clock while the interrupt controller's reads are quiet.
      const uint64_t event_at = g_devices_synced_cycle + event_next_min();
      const uint64_t now = cycle_now();
      if (event_at <= now || event_at - now <= elapsed) return;  // the event comes within one iteration
      const uint64_t d = event_at - now;
      // Rounded up to whole turns: 1000 cycles at 300 a turn gives 4 turns, or 1200 cycles, so the
      // clock lands on the event or less than one turn past it.
      uint64_t iterations = (d + elapsed - 1) / elapsed;
      if (pattern >= 0) {
        const uint32_t r = ctx->gpr[pattern];
        // The counter is never taken below 1: from 5 at most 4 turns are skipped, and the loop
        // makes its last step to zero itself.
        const uint32_t allowed = r > 1 ? r - 1 : 0;
        if (allowed < iterations) iterations = allowed;
        if (iterations == 0) return;
      }
      const uint64_t skip = elapsed * iterations;
      // The limit also keeps the skip within the 32 bits of the charge.
      if (skip > IDLE_SKIP_MAX_CYCLES) return;
      if (pattern >= 0) ctx->gpr[pattern] -= static_cast<uint32_t>(iterations);
      bump(g_idle_skips, uint64_t{1});
      bump(g_idle_cycles_skipped, skip);
      g_idle_last_pc.store(hint_pc, std::memory_order_relaxed);
      g_idle_last_quantum.store(elapsed, std::memory_order_relaxed);
      idle_skip_charge(static_cast<uint32_t>(skip));
      // Taken after the register was moved, so the next comparison sees one turn's change and not
      // the whole jump.
      take_snapshot(ctx);
      t.confirmations = 0;
      return;
    }
    // A different pattern or turn length counts as the first sighting of a new loop.
    t.confirmations = 1;
    t.pattern = pattern;
    t.quantum = elapsed;
  } else {
    t.confirmations = 0;
    t.quantum = 0;
    t.pattern = kNotIdle;
  }
  take_snapshot(ctx);
}
