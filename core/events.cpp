// Event scheduler, safe point and interrupt delivery.
//
// The delivery runs the guest's exception handler nested inside the safe point
// and leaves it through longjmp, so the frames between a delivery and its
// escapes hold only plain data: no object with a destructor lives there.
#include "core/events.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/env.h"
#include "core/exec_links.h"
#include "core/game_tuning.h"
#include "core/units.h"
#include "core/hooks/device_services.h"
#include "core/hooks/diagnostics.h"
#include "core/hooks/mod_services.h"
#include "core/hooks/bios_backend.h"
#include "core/hooks/overlay_runtime.h"
#include "core/hooks/safepoint_services.h"

namespace {

using Counter = std::atomic<uint64_t>;

// Counters read by the freeze watchdog and the reports from other threads.
Counter c_masked_visits, c_checks, c_decisions, c_deliveries;
Counter c_cdrom_deliveries, c_nested_refusals, c_exc_entries, c_resume_flag_clears;
Counter c_irq_switch_pending, c_irq_deliverable, c_irq_nothing, c_irq_masked, c_irq_held, c_irq_nested;
std::atomic<uint32_t> c_swint_visits;
// Index 0 to 10 is the I_STAT bit of the line; index 11 takes the deliveries that found no enabled
// line pending, which are those for a software interrupt.
Counter c_line_deliveries[12], c_line_cycles[12], c_total_irq_cycles, c_irq_exits;

uint32_t s_last_full_istat = 0xFFFFFFFFu;
int64_t s_exc_clear_latch = INT64_MIN;
int64_t s_same_thread_restore = INT64_MIN;
int32_t s_defer_switch = ENV_UNREAD;
int64_t s_gcp_period = INT64_MIN;

IrqCtxEntry s_spare_entry;  // used when the ring cannot be allocated

// Only the guest thread writes the counters, so a relaxed load and store is
// enough (and avoids a locked instruction on the safe point's common path).
template <typename T>
inline T bump(std::atomic<T>& c, T n = 1) {
  T v = c.load(std::memory_order_relaxed) + n;
  c.store(v, std::memory_order_relaxed);
  return v;
}

inline uint32_t min_u32(uint32_t a, uint32_t b) {
  return a < b ? a : b;
}

std::atomic<uint64_t> c_device_advances;

// Cycles to the nearest change of state in any device, whatever I_MASK says: timers and SIO are
// asked with all lines enabled. The result may be 0 for an event that is due now, so callers raise
// it to 1 before they step by it.
uint32_t device_distance_all() {
  const CoreUnitOps& u = g_core_units;
  uint32_t d = u.vblank_cycles_to_next();
  d = min_u32(d, u.timer_cycles_to_next_event(0xFFFFFFFFu));
  d = min_u32(d, u.cdrom_cycles_to_next_change());
  d = min_u32(d, u.dma_event_deadline());
  d = min_u32(d, u.sio_cycles_to_next_event(0xFFFFFFFFu));
  d = min_u32(d, u.spu_sample_event_cycles());
  return d;
}

// Moves the clock and then each device by s cycles. The clock goes first, so a device that reads
// g_guest_cycles during its step sees the time at the end of the step. event_step picks s so that
// no event lies strictly inside the step.
void advance_devices(uint32_t s) {
  const CoreUnitOps& u = g_core_units;
  bump(c_device_advances);
  g_guest_cycles += s;
  gcp_event_step(g_guest_cycles);
  u.sio_event_service(s);
  u.cdrom_event_service(s);
  u.dma_advance(s);
  u.timer_advance(s);
  u.vblank_advance(s);
  u.spu_sample_event_service();
}

void host_services(CpuContext* ctx, uint32_t pc) {
  g_core_units.savestate_service(ctx, pc);
  netplay_safe_point(ctx, pc);
  g_core_units.selfcheck_poll(ctx, pc);
  rewind_safe_point(ctx, pc);
  g_core_units.dbg_dispatch();
  dispatch_trace_hook();
  crash_stop_poll();
  // A state load, a debug command or the netplay layer may have set a
  // device's fields directly.
  io_quiet_horizon_drop();
}

// Undoes the raise made by quick_check and full_check. Both end in decide, which leaves through
// refuse or deliver, and each of those lowers the depth once; a new way out of decide must do the
// same.
inline void lower_pause() {
  if (g_debug_pause_depth > 0) --g_debug_pause_depth;
}

void refuse(uint16_t reason) {
  // Only a change of reason is logged, so a guest that polls for a long time with interrupts off
  // adds one event and not one per visit.
  if (reason != g_irq_block_reason) event_ring_push(2, static_cast<uint8_t>(reason & 0xFF));
  g_irq_block_reason = reason;
  lower_pause();
}

// The TCB the kernel's word at 0x108 points at, read through the bus.
uint32_t current_tcb_word() {
  uint32_t holder = bus_read32(0x108);
  return holder ? bus_read32(holder & 0x1FFFFFFFu) : 0;
}

// The mask drops the segment bits, so 0xBFC00180 and 0x9FC00180 both become 0x1FC00180 and fall in
// the 512 KB range.
inline bool in_bios_rom(uint32_t pc) {
  uint32_t p = pc & 0x1FFFFFFFu;
  return p >= 0x1FC00000u && p <= 0x1FC7FFFFu;
}

inline bool resumable(uint32_t pc) {
  return pc != 0 && pc != static_cast<uint32_t>(BUS_RETURN_TO_HOST_PC) && !(pc & 3) && guest_pc_is_resumable(pc);
}

// Gives the zeroed slot for the delivery about to start. The index is a mask of the sequence
// number, so IRQCTX_RING_SIZE must be a power of two. The caller advances g_irqctx_seq itself;
// until then a second call would return the same slot.
IrqCtxEntry* irqctx_slot() {
  if (!g_irqctx_ring) g_irqctx_ring = static_cast<IrqCtxEntry*>(std::calloc(IRQCTX_RING_SIZE, sizeof(IrqCtxEntry)));
  IrqCtxEntry* e = g_irqctx_ring ? &g_irqctx_ring[g_irqctx_seq & (IRQCTX_RING_SIZE - 1)] : &s_spare_entry;
  std::memset(e, 0, sizeof *e);
  return e;
}

// Abandons every host frame above the scheduler's setjmp. Nothing after the call runs, so the
// guest state must already be where the scheduler will look for it: the thread's registers saved
// and the current TCB set.
[[noreturn]] void jump_to_scheduler() {
  g_dispatch_mode = 0;
  g_safepoint_hint_pc = 0;
  g_sched_escape_pc = 0;
  g_sched_state = 1;
  longjmp(g_sched_env, 1);
}

// Unset or out of the range 0 to 3 gives the default: 3 while the self-check is active, otherwise
// 1. A setting of 7 thus behaves like no setting, while 0 is accepted and matches no case in
// deliver's switch.
int32_t same_thread_restore_mode() {
  int64_t m = env_cached_number(&s_same_thread_restore, "PSX_SAME_THREAD_RESTORE", -1, 10);
  if (m < 0 || m > 3) return selfcheck_active() ? 3 : 1;
  return static_cast<int32_t>(m);
}

// Tries to carry out a thread switch that deliver postponed. A request that no longer fits is
// dropped, one that comes at an unsuitable point stays pending for a later full check, and
// otherwise the old thread is saved and control leaves for the scheduler without returning.
void deferred_switch_attempt(CpuContext* ctx) {
  uint32_t from = g_switch_from_tcb, to = g_switch_to_tcb;
  // The request is only valid while the thread it was made from is still current; saving the
  // registers into its TCB after another thread took over would overwrite the wrong context.
  if (!from || !to || sched_current_tcb(ctx) != from) {
    g_switch_pending = 0;
    g_switch_from_tcb = 0;
    g_switch_to_tcb = 0;
    return;
  }
  uint32_t last = g_safepoint_last_pc;
  if (g_safepoint_kind != 0 || !resumable(last)) return;
  if (overlay_shadow_escape()) return;
  g_switch_pending = 0;
  g_switch_from_tcb = 0;
  g_switch_to_tcb = 0;
  // The save comes before the current TCB changes, and `last` becomes the PC at which the old
  // thread goes on, hence the resumable test above.
  sched_save_current(ctx, from, last);
  sched_set_current_tcb(ctx, to);
  jump_to_scheduler();
}

// Registers of the interrupted flow, kept in the delivery's frame.
struct SavedRegs {
  uint32_t gpr[32];
  uint32_t hi;
  uint32_t lo;
};

// Takes one interrupt from exception entry to the return into the interrupted flow. It sets up
// CAUSE, SR and EPC, runs the handler nested under setjmp, then decides whether the saved
// registers go back and how long the next delivery is held off. If the handler changed the current
// thread, it either postpones the switch or leaves for the scheduler and does not return.
void deliver(CpuContext* ctx, uint32_t swint) {
  const uint32_t istat = g_i_stat, imask = g_i_mask;
  const uint32_t enabled = istat & imask;
  g_irq_block_reason = IRQ_REASON_DELIVERED;
  const uint32_t take = g_safepoint_latched_pc ? g_safepoint_latched_pc : g_safepoint_hint_pc;
  event_ring_push_value(1, 0, take);
  bump(c_deliveries);
  if (enabled & 1) ++g_vblank_delivered;
  if (enabled & 4) bump(c_cdrom_deliveries);

  IrqCtxEntry* const e = irqctx_slot();
  e->seq = g_irqctx_seq;
  e->cycle = cycle_now();
  e->frame = static_cast<uint32_t>(g_frame_counter);
  e->istat = istat;
  e->imask = imask;
  e->sr = ctx->cop0[COP0_SR];
  e->d44 = ctx->read32 ? ctx->read32(0x80079D44u) : 0;
  e->cdrom_active = static_cast<uint32_t>(g_core_units.dma_otc_pending());
  e->vblank = enabled & 1;
  e->dma_depth = g_dma_depth;
  // Advanced before the handler runs, so a nested delivery fills its own slot while this one goes
  // on writing through e.
  ++g_irqctx_seq;
  lockstep_note_exception();

  const uint8_t prev_context = g_irq_context;
  ++g_irq_nesting;
  g_irq_context = 1;
  bump(c_exc_entries);
  // Compared with I_STAT after the handler to tell whether it acknowledged anything.
  const uint32_t entry_istat = g_i_stat;

  // Exception entry: interrupt code, CAUSE bit 10, push the KU/IE stack.
  const uint32_t sr_before = ctx->cop0[COP0_SR];
  // BD belongs to the exception that set it; an interrupt is never taken in a
  // delay slot here.
  uint32_t cause = ctx->cop0[COP0_CAUSE] & ~0x8000047Cu;
  // The mask above leaves CAUSE bits 8 and 9 alone, so the handler can still see software
  // interrupt requests; bit 10 follows the hardware lines only.
  if (g_i_stat & g_i_mask & 0x7FF) cause |= 0x400;
  ctx->cop0[COP0_CAUSE] = cause;
  // The two lower pairs move up one place and the current pair becomes 0, which disables
  // interrupts: an SR of 0x401 becomes 0x404.
  ctx->cop0[COP0_SR] = (sr_before & ~0x3Fu) | ((sr_before & 0xF) << 2);
  g_rfe_seen = 0;
  (void)swint;

  // EPC.
  uint32_t cand = take;
  // With neither a latched nor a hint PC, and the scheduler's flag set, ctx->pc serves if it is
  // aligned and lies in RAM or the BIOS ROM.
  if (cand == 0 && sched_irq_flag()) {
    uint32_t pc = ctx->pc;
    if (pc && !(pc & 3) && ((pc & 0x1FFFFFFFu) < g_ram_size || in_bios_rom(pc))) cand = pc;
  }
  uint32_t epc;
  if (cand && !(cand & 3) &&
      ((cand & 0x1FFFFFFFu) < g_ram_size || (in_bios_rom(cand) && guest_pc_is_resumable(cand)))) {
    epc = cand;
    // Resume states: 0 means no return seen yet, 1 is set when an rfe is reported, and 3 says that
    // EPC is not a real guest address. cpu_rfe_notify leaves 3 standing; only
    // dispatch_exit_check_rfe_seen turns it into 1.
    g_irq_resume_state = 0;
  } else {
    // No usable resume PC: the handler returns to the dispatcher's return-to-host PC.
    bus_host_write32(BUS_RETURN_TO_HOST_PC, 0);
    epc = BUS_RETURN_TO_HOST_PC;
    g_irq_resume_state = 3;
  }
  ctx->cop0[COP0_EPC] = epc;
  g_irq_epc = epc;
  e->take_pc = cand;
  e->real_epc = epc;
  e->entry_sp = ctx->gpr[29];
  e->pump_site = static_cast<uint32_t>(g_safepoint_kind);

  SavedRegs saved;
  // Copied before the vector code below writes a register, so a restore also undoes that write.
  std::memcpy(saved.gpr, ctx->gpr, sizeof saved.gpr);
  saved.hi = ctx->hi;
  saved.lo = ctx->lo;
  // Read before the handler runs; comparing it with the word afterwards is how a thread switch
  // inside the handler is noticed.
  const uint32_t saved_tcb = current_tcb_word();

  // Vector.
  uint32_t vector;
  // SR bit 22 (BEV) selects the ROM vector. Otherwise the target comes from the two words the
  // kernel keeps at 0x80000080.
  if (sr_before & (1u << 22)) {
    vector = 0xBFC00180u;
  } else {
    uint32_t w0 = ctx->read32(0x80000080u);
    uint32_t w1 = ctx->read32(0x80000084u);
    // Computed as a lui/addiu pair would, with the second half sign-extended: halves 0x0001 and
    // 0x8000 give 0x00010000 - 0x8000 = 0x00008000.
    vector = (w0 << 16) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w1 & 0xFFFF)));
    uint32_t rt = (w1 >> 16) & 31;
    // The register is left as the pair would leave it, since the code at the vector may jump
    // through it or read it. Register 0 must stay zero.
    if (rt) ctx->gpr[rt] = vector;
  }

  // State of the interrupted flow, put back after the nested run.
  void* const saved_owner = g_exc_owner_fiber;
  const int32_t saved_code = g_exc_escape_code;
  // escape_with compares against this: the setjmp frame below lives on this fiber's stack, so only
  // this fiber may jump to it.
  g_exc_owner_fiber = fiber_current();
  g_exc_escape_code = 0;
  if (g_exec_resume_flag) {
    g_exec_resume_flag = 0;
    bump(c_resume_flag_clears);
  }
  const uint32_t saved_mode = g_dispatch_mode;
  // The handler starts as a fresh run, so dispatch mode, latched PC, phase and depth are replaced
  // here and put back after the loop; each value changed here needs its counterpart there.
  g_dispatch_mode = 0;
  const bool clear_latch = env_cached_number(&s_exc_clear_latch, "PSX_EXC_CLEAR_RESUME_LATCH", 1, 10) != 0;
  const uint32_t saved_latch = g_safepoint_latched_pc;
  if (clear_latch) g_safepoint_latched_pc = 0;
  const int32_t saved_phase = g_exec_phase;
  g_exec_phase = 3;
  const int32_t saved_depth = g_dispatch_depth;
  g_dispatch_depth = 0;
  jmp_buf prev_buf;
  // There is one global jump buffer. A nested delivery overwrites it, so the outer delivery's
  // buffer is kept here and copied back, or the outer handler's escape would land in a frame that
  // has ended.
  std::memcpy(prev_buf, g_exc_jmpbuf, sizeof(jmp_buf));
  ModHookContext mhc;
  mod_hook_context_save(&mhc);
  const uint32_t saved_block = g_snapshot_block_depth;

  // Run the handler; escapes come back here.
  volatile uint32_t run_pc = vector;
  // The saved values read after this loop are set before setjmp and not changed inside it, which
  // keeps them defined when longjmp comes back. A local that is changed while the handler runs
  // would have to be volatile.
  for (;;) {
    // Code 0 is the first pass and runs the handler. Code 2, from exc_handler_exit, goes round
    // again from ctx->pc; any other code ends the run, as does a normal return of the handler.
    int code = setjmp(g_exc_jmpbuf);
    if (code == 0) {
      g_core_units.biosmod_enter_exception(ctx, run_pc);
      break;
    }
    // longjmp skips the frames that would have lowered these themselves, so they are set back to
    // their values from before the run.
    mod_hook_context_restore(&mhc);
    g_snapshot_block_depth = saved_block;
    g_dispatch_depth = 0;
    if (code == 2) {
      ++e->redirects;
      run_pc = ctx->pc;
      continue;
    }
    break;
  }

  g_exc_owner_fiber = saved_owner;
  g_exc_escape_code = saved_code;
  g_dispatch_mode = saved_mode;
  std::memcpy(g_exc_jmpbuf, prev_buf, sizeof(jmp_buf));
  if (clear_latch) g_safepoint_latched_pc = saved_latch;
  g_exec_phase = saved_phase;
  g_dispatch_depth = saved_depth;

  // Restore decision.
  const uint32_t cur_tcb = current_tcb_word();
  const int32_t rs = g_irq_resume_state;
  const bool rfe_state = rs == 1 || rs == 2;
  // A zero TCB word means that no thread is known, and two unknowns do not count as the same
  // thread.
  const bool same_tcb = saved_tcb != 0 && saved_tcb == cur_tcb;
  // Compared without the segment bits, so a return to 0x00010000 matches an EPC of 0x80010000.
  const bool pc_at_epc = ((ctx->pc ^ g_irq_epc) & 0x1FFFFFFFu) == 0;
  bool restore = false;
  // Mode 3 wants a seen rfe and the same thread; mode 2 wants the same thread and the PC back at
  // EPC; mode 1 asks for the PC alone. Modes 1 and 2 never restore in state 3, where EPC is no
  // guest address.
  switch (same_thread_restore_mode()) {
    case 3:
      restore = rfe_state && same_tcb;
      break;
    case 2:
      restore = rs != 3 && g_irq_epc != 0 && same_tcb && pc_at_epc;
      break;
    case 1:
      restore = rs != 3 && g_irq_epc != 0 && pc_at_epc;
      break;
    default:
      break;
  }
  // EPC was the return-to-host address, so ctx->pc says nothing about the interrupted flow. Its
  // registers go back whatever the mode says, and the PC becomes the hint or the last safe-point
  // PC. Without the scheduler's flag it is cleared, which tells the caller to put its own PC back
  // (async_rfe_resume).
  if (same_tcb && g_irq_epc == static_cast<uint32_t>(BUS_RETURN_TO_HOST_PC) && rfe_state) {
    restore = true;
    if (sched_irq_flag()) {
      uint32_t pc = g_safepoint_hint_pc ? g_safepoint_hint_pc : g_safepoint_last_pc;
      if (pc) ctx->pc = pc;
    } else {
      ctx->pc = 0;
    }
  }

  e->exit_pc = ctx->pc;
  e->exit_reason = static_cast<uint32_t>(rs);
  // Holds the restore decision, not same_tcb: in mode 1 it can be set although the TCB words
  // differ or are zero.
  e->same_thread = restore;
  e->restored = restore || rs == 3;
  e->v0_exit = ctx->gpr[2];
  e->v0_saved = saved.gpr[2];
  e->v1_exit = ctx->gpr[3];
  e->v1_saved = saved.gpr[3];
  e->ra_exit = ctx->gpr[31];
  e->ra_saved = saved.gpr[31];
  e->exit_cycle = cycle_now();
  // Covers everything between entry and exit, including any delivery nested inside this one.
  const uint64_t duration = e->exit_cycle - e->cycle;
  bump(c_total_irq_cycles, duration);
  bump(c_irq_exits);
  // Taken from the values at entry. When several lines were pending, each is charged the full
  // duration: vblank and CD-ROM together for 500 cycles add 500 to both lines but only 500 to the
  // total, so the line sums can exceed it.
  const uint32_t lines = e->istat & e->imask & 0x7FF;
  for (int line = 0; line < 11; ++line) {
    if (lines & (1u << line)) {
      bump(c_line_deliveries[line]);
      bump(c_line_cycles[line], duration);
    }
  }
  if (!lines) {
    bump(c_line_deliveries[11]);
    bump(c_line_cycles[11], duration);
  }
  if (restore) {
    std::memcpy(ctx->gpr, saved.gpr, sizeof saved.gpr);
    ctx->hi = saved.hi;
    ctx->lo = saved.lo;
  }

  g_rfe_seen = 0;
  g_irq_resume_state = 0;
  uint32_t sr = ctx->cop0[COP0_SR];
  // Pops the SR stack only if interrupts are still off, as after an escape without an rfe: 0x404
  // becomes 0x401. When the handler's rfe has already set the enable bit, a second pop would lose
  // it.
  if (!(sr & 1)) ctx->cop0[COP0_SR] = (sr & ~0x3Fu) | ((sr >> 2) & 0xF);
  g_irq_context = prev_context & 1;
  if (g_irq_nesting > 0) --g_irq_nesting;

  // Hold the next delivery a little; longer when the handler acknowledged nothing.
  const uint64_t now = cycle_now();
  // With I_STAT unchanged and a line still pending, the handler would be entered again at once, so
  // the guest gets 0x2000 (8192) cycles first. Otherwise bit 7, the controller port, lifts the
  // hold if it is pending or was just acknowledged, and all else waits 0x80 (128) cycles. The
  // order matters: an unacknowledged bit 7 still gets the long hold.
  if ((g_i_stat & g_i_mask) && g_i_stat == entry_istat) {
    g_irq_hold_until = now + 0x2000;
  } else if ((g_i_stat & g_i_mask & 0x80) || ((entry_istat & 0x80) && !(g_i_stat & 0x80))) {
    g_irq_hold_until = 0;
  } else {
    g_irq_hold_until = now + 0x80;
  }
  lower_pause();

  // A thread switch made by the handler.
  if (prev_context != 0 || !sched_hle_enabled()) return;
  // Past this point the handler has moved the kernel to another thread. A nested delivery has
  // returned above, so only the outermost one acts on a switch.
  if (!saved_tcb || !cur_tcb || saved_tcb == cur_tcb) return;
  if (bus_read32(cur_tcb & 0x1FFFFFFFu) != 0x4000) return;
  if (overlay_shadow_escape()) return;
  // Leaving now would drop the host frames of a call in progress, so the switch is postponed. The
  // mask test limits this to an EPC at or above physical 0x10000: 0x8000F000 fails it, 0x80010000
  // passes.
  if (defer_switch_enabled() && (g_irq_epc & 0x1FFF0000u) && (g_call_unit || g_dispatch_depth) &&
      resumable(g_irq_epc)) {
    // The interrupted thread is put back completely, with registers, SR, PC and current TCB, so
    // that it runs on as if no switch had happened. The pending request then makes later visits
    // take full_check, which calls deferred_switch_attempt.
    std::memcpy(ctx->gpr, saved.gpr, sizeof saved.gpr);
    ctx->hi = saved.hi;
    ctx->lo = saved.lo;
    ctx->cop0[COP0_SR] = sr_before;
    ctx->pc = g_irq_epc;
    sched_set_current_tcb(ctx, saved_tcb);
    g_switch_from_tcb = saved_tcb;
    g_switch_to_tcb = cur_tcb;
    g_switch_pending = 1;
    g_safepoint_hint_pc = 0;
    return;
  }
  jump_to_scheduler();
}

// Either delivers or refuses with one reason. The tests run from the cheapest answer to the last
// gate, and the first that applies gives the reason: a nested interrupt with the enable bit off
// reports NESTED, not IEC_CLEAR.
void decide(CpuContext* ctx, uint32_t swint) {
  bump(c_decisions);
  const uint32_t sr = ctx->cop0[COP0_SR];
  const uint32_t hw = g_i_stat & g_i_mask;
  if (!(hw | swint)) {
    refuse(IRQ_REASON_NONE);
    return;
  }
  if (g_irq_context) {
    // One interrupt may nest in a handler, and only once the handler has enabled interrupts itself
    // and has not begun its return.
    if (g_irq_nesting >= 2 || g_rfe_seen || g_irq_resume_state || !(sr & 1)) {
      bump(c_nested_refusals);
      refuse(IRQ_REASON_NESTED);
      return;
    }
  }
  if (g_irq_hold_until) {
    if (cycle_now() < g_irq_hold_until) {
      refuse(IRQ_REASON_HOLD);
      return;
    }
    // 0 means no hold, so an expired one is cleared and later visits skip the clock read.
    g_irq_hold_until = 0;
  }
  if (!(sr & 1)) {
    refuse(IRQ_REASON_IEC_CLEAR);
    return;
  }
  // Hardware lines need SR bit 10. swint was already masked with SR bits 8 and 9 by
  // service_pending, so it passes without that bit.
  if (!((hw && (sr & 0x400)) || swint)) {
    refuse(IRQ_REASON_MASKED);
    return;
  }
  deliver(ctx, swint);
}

inline uint32_t last_or_hint() {
  return g_safepoint_latched_pc ? g_safepoint_latched_pc : g_safepoint_hint_pc;
}

// The visit for a hardware interrupt already pending with no thread switch waiting: it goes
// straight to decide, without the vblank, idle and save-state work of full_check. Every 16,384th
// check since the last reset also runs the host services.
void quick_check(CpuContext* ctx, uint32_t swint) {
  g_safepoint_last_pc = last_or_hint();
  ++g_debug_pause_depth;
  g_safepoint_last_cycle = cycle_now();
  uint64_t n = bump(c_checks);
  if ((n & 0x3FFF) == 0) host_services(ctx, g_safepoint_last_pc);
  decide(ctx, swint);
}

// Does the work that may raise an interrupt or change threads before it decides, so an interrupt
// raised by the vblank service or the idle skip is taken in this same visit. A deferred switch
// that succeeds leaves from here through longjmp, and decide is then not reached.
void full_check(CpuContext* ctx, uint32_t swint) {
  g_safepoint_last_pc = last_or_hint();
  ++g_debug_pause_depth;
  g_safepoint_last_cycle = cycle_now();
  uint64_t n = bump(c_checks);
  if ((n & 0x3FFF) == 0) {
    g_core_units.dbg_dispatch();
    crash_stop_poll();
  }
  g_core_units.vblank_service();
  // Skipping is only allowed while nothing is pending; otherwise guest time would pass before an
  // interrupt that is already due.
  if (!(g_i_stat & g_i_mask)) idle_skip(ctx, g_safepoint_last_pc);
  if (!g_irq_context) {
    g_core_units.savestate_service(ctx, g_safepoint_last_pc);
    g_core_units.selfcheck_poll(ctx, g_safepoint_last_pc);
    if (g_switch_pending) {
      if (sched_hle_enabled()) deferred_switch_attempt(ctx);
    } else {
      bump(c_swint_visits);
    }
  }
  if (g_i_stat != s_last_full_istat) {
    event_ring_push(4, 0);
    s_last_full_istat = g_i_stat;
  }
  decide(ctx, swint);
}

// State shared by the full reset and the reset after a load. I_STAT, I_MASK and the delivery
// statistics are not touched here, because only the full reset clears them.
void clear_safepoint_common() {
  c_checks.store(0, std::memory_order_relaxed);
  // The visit and idle-visit counts carry on past the skip count's reset.
  const uint32_t skips = PSX_COUNTER_LOAD(&g_safepoint_skip_count);
  // The skip count is folded into the bases before it is zeroed: base 100 with 40 skips becomes
  // base 140 with 0, and the reported total stays 140.
  PSX_COUNTER_STORE(&g_safepoint_visit_base, PSX_COUNTER_LOAD(&g_safepoint_visit_base) + skips);
  PSX_COUNTER_STORE(&g_safepoint_idle_base, PSX_COUNTER_LOAD(&g_safepoint_idle_base) + skips);
  PSX_COUNTER_STORE(&g_safepoint_skip_count, 0u);
  c_swint_visits.store(0, std::memory_order_relaxed);
  g_irq_hold_until = 0;
  g_irq_context = 0;
  g_irq_nesting = 0;
  g_switch_pending = 0;
  g_switch_from_tcb = 0;
  g_switch_to_tcb = 0;
  safepoint_reset_hints();
  g_irq_epc = 0;
  g_irq_resume_state = 0;
  g_rfe_seen = 0;
  g_exc_escape_code = 0;
  g_safepoint_latched_pc = 0;
}

}  // namespace

// Both are gate switches: an assignment also updates the matching gate bit, so inline paths that
// test the gate notice it. Write them by assignment, not through a raw pointer to the value.
ExecGateSwitch<uint8_t, EXEC_GATE_IRQ_CONTEXT> g_irq_context{0};
ExecGateSwitch<uint8_t, EXEC_GATE_SWITCH_PENDING> g_switch_pending{0};

extern "C" {

PeriodicCallback g_periodic_callback = nullptr;
uint32_t g_periodic_period = 0;
uint64_t g_periodic_next_cycle = 0;
int32_t g_event_step_count_on = 0;
uint64_t g_event_step_count = 0;

uint32_t g_safepoint_hint_pc = 0;
uint32_t g_safepoint_latched_pc = 0;
uint32_t g_safepoint_last_pc = 0;
// All ones matches no real cycle, so safepoint_seen answers no until a first check has run.
uint64_t g_safepoint_last_cycle = ~0ull;
int32_t g_safepoint_kind = 0;
// Total visits are this base plus g_safepoint_skip_count, and idle visits are the idle base plus
// the same count. The quiet path therefore raises a single counter, and the 64-bit bases absorb
// its wrap at 32 bits.
uint64_t g_safepoint_visit_base = 0;
uint64_t g_safepoint_idle_base = 0;
uint32_t g_safepoint_skip_count = 0;
uint32_t g_snapshot_block_depth = 0;
int32_t g_debug_pause_depth = 0;

int32_t g_irq_nesting = 0;
int32_t g_rfe_seen = 0;
int32_t g_irq_resume_state = 0;
uint32_t g_irq_epc = 0;
// Cycle before which decide refuses a delivery; 0 means no hold.
uint64_t g_irq_hold_until = 0;
int32_t g_exec_resume_flag = 0;
jmp_buf g_exc_jmpbuf;
void* g_exc_owner_fiber = nullptr;
int32_t g_exc_escape_code = 0;
uint32_t g_switch_from_tcb = 0;
uint32_t g_switch_to_tcb = 0;
uint16_t g_irq_block_reason = 0;

IrqCtxEntry* g_irqctx_ring = nullptr;
uint64_t g_irqctx_seq = 0;
// Nonzero when a loaded state brought its own CPU timing; timing_reset_after_load uses it once and
// clears it.
int32_t g_cpu_timing_restored = 0;

// ---- Events ------------------------------------------------------------------

namespace {

// Device steps since the last look for a stop request.
uint32_t s_steps_unpolled = 0;

// A guest that never reaches a safe point which serves the host (one running
// its exception vector over cleared RAM steps the devices one cycle at a time,
// in an interrupt context where the safe point returns at once), or a long
// catch-up of the devices, would hold a stop request back: every 1024 device
// steps the request is looked for, and taken through the scheduler with the
// devices synchronised up to where they stand.
inline void poll_stop_between_steps() {
  if (++s_steps_unpolled < 1024) return;
  s_steps_unpolled = 0;
  g_devices_synced_cycle = g_guest_cycles;
  crash_stop_poll();
}

}  // namespace

// Catches the devices up with the guest clock. The clock is wound back to where the devices stand
// and moved forward from event to event, so each device handles its event at the right time and
// not at the end of the batch. Then the periodic callback runs if due, and the next deadline is
// set.
void event_step(void) {
  if (g_event_step_suppressed) {
    timing_sandbox_step();
    return;
  }
  // A device or callback that reaches this function again during the catch-up must not start a
  // second one, since the clock is wound back at that time.
  if (g_device_service_active) return;
  if (g_event_step_count_on) ++g_event_step_count;
  g_device_service_active = 1;
  const uint64_t target = g_guest_cycles;
  if (g_devices_synced_cycle < target) {
    g_guest_cycles = g_devices_synced_cycle;
    for (;;) {
      // Runs before the end test, so a vblank reached by the last step is served in this call too.
      g_core_units.vblank_service();
      if (g_guest_cycles >= target) break;
      poll_stop_between_steps();
      uint32_t rest = static_cast<uint32_t>(target - g_guest_cycles);
      uint32_t d = device_distance_all();
      // A device that reports 0 would stop the loop from advancing; one cycle keeps it moving.
      if (d == 0) d = 1;
      uint32_t step = min_u32(d, rest);
      if (step == 0) step = 1;
      // With the next event 100 cycles away and 300 left, the devices move 99 and then 1. If the
      // target comes first, say with 40 left, they move 40 in one step and the event stays ahead.
      if (step == d && d >= 2) {
        // Stand one cycle before the event, then let the devices cross it.
        advance_devices(d - 1);
        advance_devices(1);
      } else {
        advance_devices(step);
      }
    }
    g_devices_synced_cycle = target;
  }
  if (g_periodic_period && g_periodic_callback) {
    const uint64_t period = g_periodic_period;
    // Catches a next cycle that is unset or too far ahead with one test. An unset 0 wraps to the
    // largest value: at target 10000 with period 4096 the first call is set for 14096, and nothing
    // is called now.
    if (g_periodic_next_cycle - 1 >= target + period) {
      g_periodic_next_cycle = target + period;
    } else if (target >= g_periodic_next_cycle) {
      // Periods missed during a long step are reported in one call. With next 14096, target 23000
      // and period 4096, n is 8904 / 4096 + 1 = 3, and the next cycle becomes 26384, past the
      // target.
      uint64_t n = (target - g_periodic_next_cycle) / period + 1;
      g_periodic_next_cycle += n * period;
      g_periodic_callback(target, n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(n));
    }
  }
  event_deadline_rearm();
  g_device_service_active = 0;
}

uint64_t event_device_advances(void) {
  return c_device_advances.load(std::memory_order_relaxed);
}

// Sets the cycle at which the devices need service next, from 1 to EVENT_DEADLINE_MAX cycles ahead
// and earlier if the periodic callback comes first. The touched flag is cleared because every
// device is asked afresh here.
uint32_t event_deadline_rearm(void) {
  g_devices_touched = 0;
  io_quiet_horizon_drop();
  uint32_t d = device_distance_all();
  if (d == 0) d = 1;
  if (d > EVENT_DEADLINE_MAX) d = EVENT_DEADLINE_MAX;
  if (g_periodic_period && g_periodic_next_cycle > g_guest_cycles) {
    uint64_t ahead = g_periodic_next_cycle - g_guest_cycles;
    if (ahead < d) d = static_cast<uint32_t>(ahead);
  }
  g_next_event_cycle = g_guest_cycles + d;
  return d;
}

// Cycles to the next event that can raise an enabled interrupt; the vblank counts whether enabled
// or not. The SPU is asked only when bit 9 of I_MASK is set. The result is at least 1, so a caller
// can step by it.
uint32_t event_next_min(void) {
  const CoreUnitOps& u = g_core_units;
  const uint32_t m = g_i_mask;
  uint32_t d = u.vblank_cycles_to_next();
  d = min_u32(d, u.timer_cycles_to_next_event(m));
  d = min_u32(d, u.cdrom_cycles_to_next_event(m));
  d = min_u32(d, u.dma_cycles_to_next_irq(m));
  d = min_u32(d, u.sio_cycles_to_next_event(m));
  if (m & 0x200) d = min_u32(d, u.spu_sample_event_cycles());
  return d ? d : 1;
}

uint32_t event_next_istat_change(void) {
  // Every line as if enabled: a polling loop sees I_STAT whatever I_MASK says.
  const CoreUnitOps& u = g_core_units;
  constexpr uint32_t kAllLines = 0xFFFFFFFFu;
  uint32_t d = u.vblank_cycles_to_next();
  d = min_u32(d, u.timer_cycles_to_next_event(kAllLines));
  d = min_u32(d, u.cdrom_cycles_to_next_event(kAllLines));
  d = min_u32(d, u.dma_cycles_to_next_irq(kAllLines));
  d = min_u32(d, u.sio_cycles_to_next_event(kAllLines));
  d = min_u32(d, u.spu_sample_event_cycles());
  return d ? d : 1;
}

// Unlike event_next_min, this may return 0 for an interrupt that is due, counts the vblank only
// when enabled and leaves the SPU out. The vblank distance stops at 0, since a counter past its
// period would wrap to a huge distance.
uint32_t cycles_to_next_irq_event(void) {
  const CoreUnitOps& u = g_core_units;
  const uint32_t m = g_i_mask;
  uint32_t d = 0xFFFFFFFFu;
  if (m & 1) d = g_vblank_counter >= g_vblank_period_cycles ? 0 : g_vblank_period_cycles - g_vblank_counter;
  d = min_u32(d, u.timer_cycles_to_next_event(m));
  d = min_u32(d, u.cdrom_cycles_to_next_event(m));
  d = min_u32(d, u.dma_cycles_to_next_event(m));
  d = min_u32(d, u.sio_cycles_to_next_event(m));
  return d;
}

void sched_flush_pending_cycles(void) {
  gen_cycle_flush();
}

uint32_t periodic_period_env(void) {
  // Base 0 accepts 4096 as well as 0x1000.
  int64_t v = env_cached_number(&s_gcp_period, "PSX_GCP_PERIOD", 4096, 0);
  return static_cast<uint32_t>(v);
}

// ---- Safe point --------------------------------------------------------------

namespace {
// A visit counted before the visit knows what it is; it raises the visit base
// (the inline quiet visit is counted by its skip alone).
inline void count_visit() {
  PSX_COUNTER_STORE(&g_safepoint_visit_base, PSX_COUNTER_LOAD(&g_safepoint_visit_base) + 1u);
}

// A visit counted by count_visit that turns out to be a skip (an idle visit
// when `idle`): the skip count counts it from now on, so the bases give back
// what they were raised by, and take up a wrap of the skip count before it
// is seen. Returns the new skip count.
uint32_t skip_visit(bool idle) {
  const uint32_t n = PSX_COUNTER_LOAD(&g_safepoint_skip_count) + 1u;
  // Example: with base 10 and 5 skips the total is 15. count_visit makes the base 11; here it
  // returns to 10 while the skips become 6, so the total is 16 and the visit is counted once. For
  // a visit that is not idle, the idle base drops by one to cancel the shared skip.
  uint64_t visit_base = PSX_COUNTER_LOAD(&g_safepoint_visit_base) - 1u;
  uint64_t idle_base = PSX_COUNTER_LOAD(&g_safepoint_idle_base) - (idle ? 0u : 1u);
  if (n == 0) {
    visit_base += uint64_t{1} << 32;
    idle_base += uint64_t{1} << 32;
  }
  PSX_COUNTER_STORE(&g_safepoint_visit_base, visit_base);
  PSX_COUNTER_STORE(&g_safepoint_idle_base, idle_base);
  PSX_COUNTER_STORE(&g_safepoint_skip_count, n);
  return n;
}

}  // namespace

// How many quiet visits may be counted in one go before a visit that must run the host services.
// With 0x3FFE skips the answer is 1; with 0x3FFF it is 0, because the very next visit makes the
// count 0x4000.
uint32_t safepoint_quiet_visits_before_services(void) {
  const uint32_t n = PSX_COUNTER_LOAD(&g_safepoint_skip_count) + 1u;
  return (0x4000u - (n & 0x3FFFu)) & 0x3FFFu;
}

// k should stay within what safepoint_quiet_visits_before_services returned, because this function
// calls no host services when the count passes a multiple of 0x4000.
void safepoint_count_quiet_visits(uint32_t k) {
  // Each is a visit, an idle visit and a skip: the skip count carries all
  // three, the bases only its wrap.
  const uint32_t before = PSX_COUNTER_LOAD(&g_safepoint_skip_count);
  const uint32_t after = before + k;
  // A 32-bit sum smaller than its start has wrapped; both bases then take up 2^32 so the totals
  // keep rising.
  if (after < before) {
    PSX_COUNTER_STORE(&g_safepoint_visit_base, PSX_COUNTER_LOAD(&g_safepoint_visit_base) + (uint64_t{1} << 32));
    PSX_COUNTER_STORE(&g_safepoint_idle_base, PSX_COUNTER_LOAD(&g_safepoint_idle_base) + (uint64_t{1} << 32));
  }
  PSX_COUNTER_STORE(&g_safepoint_skip_count, after);
}

namespace {

// A visit that found nothing to do; the host services still run on every
// 16,384th such visit.
inline void idle_visit(CpuContext* ctx) {
  const uint32_t n = skip_visit(true);
  if (__builtin_expect((n & 0x3FFF) == 0, 0)) host_services(ctx, g_safepoint_hint_pc);
}

// The visit past the deferred frame work, in the service's own order from the
// masked test on; every state takes it but the quiet one, which it serves the
// same way.
[[gnu::noinline]] void service_pending(CpuContext* ctx) {
  const uint32_t sr = ctx->cop0[COP0_SR];
  // A hardware line is pending but SR blocks it. The visit counts as a skip but not as idle, and
  // idle skipping is not tried, since the guest has an interrupt waiting that it may soon enable.
  if (!g_irq_context && !g_switch_pending && (g_i_stat & g_i_mask) && !((sr & 1) && (sr & 0x400))) {
    bump(c_masked_visits);
    uint32_t n = skip_visit(false);
    if ((n & 0x3FFF) == 0) host_services(ctx, g_safepoint_hint_pc);
    return;
  }

  // With the switch read and off the answer is 0 whatever netplay and the
  // self-check say, so the common visit makes no call for it.
  const int32_t idle_on = g_idle_skip_enabled == 0 ? 0 : idle_skip_enabled();
  uint32_t swint = ctx->cop0[COP0_CAUSE] & sr & 0x300;
  if (g_irq_context) {
    // Inside a handler nothing is checked until the handler enables interrupts again.
    if (sr & 1) full_check(ctx, swint);
    return;
  }
  uint32_t hw = g_i_stat & g_i_mask;
  if (!(hw | swint) && !g_switch_pending && idle_on) {
    g_safepoint_last_pc = last_or_hint();
    g_safepoint_last_cycle = cycle_now();
    idle_skip(ctx, g_safepoint_last_pc);
    // idle_skip may have advanced the devices, so the pending lines are read again and an
    // interrupt it reached is served in this visit.
    hw = g_i_stat & g_i_mask;
    swint = 0;
  }
  if (hw | swint || g_switch_pending) {
    if (g_switch_pending || !hw) {
      full_check(ctx, swint);
    } else {
      quick_check(ctx, swint);
    }
    return;
  }
  idle_visit(ctx);
}

// The first steps of every visit: the flush, the count and the deferred frame
// work. False in a timing sandbox, where the safe point stands still.
inline bool service_open() {
  if (g_event_step_suppressed) return false;
  gen_cycle_flush();
  count_visit();
  g_core_units.gpu_run_deferred_frame_callback();
  return true;
}

}  // namespace

void safepoint(CpuContext* ctx, uint32_t target) {
  gen_safepoint(ctx, target);
}

// cycle_now (the counter with the batch), read in place.
int32_t safepoint_seen(uint32_t pc) {
  return g_safepoint_last_cycle == g_guest_cycles + g_cycle_batch && ((g_safepoint_last_pc ^ pc) & 0x1FFFFFFFu) == 0;
}

void safepoint_on_dispatch(CpuContext* ctx, uint32_t pc) {
  gen_safepoint_on_dispatch(ctx, pc);
}

void safepoint_service(CpuContext* ctx) {
  gen_safepoint_service(ctx);
}

// For a caller that has already flushed the cycle batch: unlike service_open, this neither flushes
// nor tests for a timing sandbox.
void safepoint_visit_rest(CpuContext* ctx) {
  count_visit();
  g_core_units.gpu_run_deferred_frame_callback();
  service_pending(ctx);
}

// Visits with target as the resume PC and puts the caller's hint back afterwards. If the visit
// leaves for the scheduler, the last lines do not run; jump_to_scheduler clears the hint itself.
int safepoint_visit_at(CpuContext* ctx, uint32_t target) {
  const uint32_t prev = g_safepoint_hint_pc;
  g_safepoint_hint_pc = target;
  const int left = gen_safepoint_service(ctx);
  g_safepoint_hint_pc = prev;
  return left;
}

int safepoint_transfer_at(CpuContext* ctx, uint32_t target) {
  const int left = gen_cycle_flush();
  // The visit is made whatever the flush returned; the result is nonzero if either of them was.
  return safepoint_visit_at(ctx, target) | left;
}

void safepoint_service_full(CpuContext* ctx) {
  if (service_open()) service_pending(ctx);
}

// Tells whether a visit would find something to act on, without acting. The tests follow decide
// for hardware lines, but software interrupts are not looked at and an expired hold is not
// cleared. A pending thread switch answers 1 before any interrupt test.
int32_t safepoint_irq_pending(CpuContext* ctx) {
  if (g_event_step_suppressed) return 0;
  if (g_switch_pending) {
    bump(c_irq_switch_pending);
    return 1;
  }
  if (!(g_i_stat & g_i_mask)) {
    bump(c_irq_nothing);
    return 0;
  }
  const uint32_t sr = ctx->cop0[COP0_SR];
  if (!(sr & 1) || !(sr & 0x400)) {
    bump(c_irq_masked);
    return 0;
  }
  if (g_irq_hold_until && cycle_now() < g_irq_hold_until) {
    bump(c_irq_held);
    return 0;
  }
  if (g_irq_context && (g_irq_nesting > 1 || g_rfe_seen || g_irq_resume_state)) {
    bump(c_irq_nested);
    return 0;
  }
  bump(c_irq_deliverable);
  return 1;
}

int32_t safepoint_snapshot_allowed(uint32_t pc) {
  if (mod_hook_running() || g_snapshot_block_depth) return 0;
  const int32_t kind = g_safepoint_kind;
  if (kind == 0) return 1;
  // At a named kind of safe point, the snapshot must be able to restart from pc alone, so no
  // handler, call unit or nested BIOS dispatch may be active, and pc must be the latched one.
  if (g_irq_context || g_call_unit || g_dispatch_depth > 1 || pc == 0 || (pc & 3)) return 0;
  if (g_safepoint_latched_pc && ((g_safepoint_latched_pc ^ pc) & 0x1FFFFFFFu) == 0 && kind >= 1 && kind < 7) {
    // Indexed by kind: only 5, the interpreter's return, is refused. Entry 0 is not reached,
    // because kind 0 has already been answered above.
    static const int32_t kAllowed[7] = {1, 1, 1, 1, 1, 0, 1};
    return kAllowed[kind];
  }
  return 0;
}

int32_t safepoint_snapshot_allowed_now(void) {
  return safepoint_snapshot_allowed(g_safepoint_latched_pc);
}

void snapshot_block_push(void) {
  ++g_snapshot_block_depth;
}
uint32_t snapshot_block_pop(void) {
  if (g_snapshot_block_depth > 0) --g_snapshot_block_depth;
  return g_snapshot_block_depth;
}
void snapshot_block_set(uint32_t depth) {
  g_snapshot_block_depth = depth;
}
void snapshot_block_reset(void) {
  g_snapshot_block_depth = 0;
}
uint32_t snapshot_block_depth(void) {
  return g_snapshot_block_depth;
}

void safepoint_set_hint(uint32_t pc) {
  // A zero or misaligned PC leaves the previous hints in place, because the hint may become the
  // EPC of the next delivery.
  if (pc && !(pc & 3)) {
    g_safepoint_hint_pc = pc;
    g_safepoint_last_pc = pc;
  }
}

void safepoint_reset_hints(void) {
  g_safepoint_hint_pc = 0;
  g_safepoint_last_pc = 0;
  g_safepoint_last_cycle = ~0ull;
}

uint32_t safepoint_hint_pc(void) {
  return g_safepoint_hint_pc;
}
uint32_t safepoint_last_pc(void) {
  return g_safepoint_last_pc;
}
uint64_t safepoint_last_cycle(void) {
  return g_safepoint_last_cycle;
}
uint64_t safepoint_check_count(void) {
  return c_checks.load(std::memory_order_relaxed);
}
uint32_t safepoint_skip_count(void) {
  return PSX_COUNTER_LOAD(&g_safepoint_skip_count);
}
int32_t safepoint_kind(void) {
  return g_safepoint_kind;
}
uint32_t safepoint_latched_pc(void) {
  return g_safepoint_latched_pc;
}
uint64_t safepoint_exception_entries(void) {
  return c_exc_entries.load(std::memory_order_relaxed);
}

int32_t defer_switch_enabled(void) {
  return env_cached_flag(&s_defer_switch, "PSX_DEFER_SWITCH", ENV_ON_UNLESS_ZERO);
}

// ---- Interrupt context -----------------------------------------------------------

int32_t irq_context_active(void) {
  return g_irq_context;
}

void cpu_rfe_notify(void) {
  if (!g_irq_context) return;
  g_rfe_seen = 1;
  // State 3 stays: deliver must still know that EPC was not a guest address.
  if (g_irq_resume_state != 3) g_irq_resume_state = 1;
}

// Leaves the running handler for deliver's setjmp with the given code. A longjmp may only go to a
// frame on the current stack, so when another fiber is running, the code is stored and the owner
// fiber is switched in. If this fiber is later resumed, the function returns to its caller.
static void escape_with(int code) {
  overlay_shadow_deadline(c_exc_entries.load(std::memory_order_relaxed));
  if (g_exc_owner_fiber && fiber_current() != g_exc_owner_fiber) {
    // The jump buffer belongs to the owner fiber: it completes the jump.
    g_exc_escape_code = code;
    fiber_switch(g_exc_owner_fiber);
    if (fiber_current() != g_exc_owner_fiber) return;
  }
  longjmp(g_exc_jmpbuf, code);
}

void exc_escape(void) {
  escape_with(1);
}

void exc_handler_exit(void) {
  // Code 2 makes deliver run on from ctx->pc, which must be set before this call. Outside an
  // interrupt the call does nothing and returns.
  if (g_irq_context == 1) escape_with(2);
}

// Ends the delivery when a dispatch leaves with a real guest PC inside an interrupt. It acts only
// on the owner fiber and returns otherwise. State 3 becomes 1 here, so deliver treats the exit as
// a return by rfe.
void dispatch_exit_check_rfe_seen(CpuContext* ctx) {
  if (!(g_irq_context & 1) || ctx->pc == static_cast<uint32_t>(BUS_RETURN_TO_HOST_PC)) return;
  if (fiber_current() != g_exc_owner_fiber) return;
  g_rfe_seen = 0;
  if (g_irq_resume_state == 3) g_irq_resume_state = 1;
  overlay_shadow_deadline(c_exc_entries.load(std::memory_order_relaxed));
  longjmp(g_exc_jmpbuf, 1);
}

void irq_state_get(uint32_t* vblank_counter, int32_t* in_context) {
  if (vblank_counter) *vblank_counter = g_vblank_counter;
  if (in_context) *in_context = g_irq_context;
}

uint64_t irq_state_hash(uint64_t h) {
  const uint64_t prime = 0x100000001B3ull;
  // FNV-1a steps over the bytes, lowest first, so the hash does not depend on the host's byte
  // order.
  for (int i = 0; i < 4; ++i) h = (h ^ ((g_vblank_counter >> (8 * i)) & 0xFF)) * prime;
  for (int i = 0; i < 8; ++i) h = (h ^ ((g_vblank_cycle_stamp >> (8 * i)) & 0xFF)) * prime;
  return (h ^ g_irq_context) * prime;
}

void irqctx_report(const char* label) {
  if (!g_irqctx_ring) return;
  uint64_t seq = g_irqctx_seq;
  for (uint32_t i = 0; i < IRQCTX_RING_SIZE && seq > 0; ++i) {
    --seq;
    const IrqCtxEntry& e = g_irqctx_ring[seq & (IRQCTX_RING_SIZE - 1)];
    // The sequence check rejects a slot whose content belongs to another delivery; only the newest
    // vblank delivery is printed.
    if (e.seq != seq || !e.vblank) continue;
    std::fprintf(stderr,
                 "quillrune: rb irqctx %s vb seq=%llu cyc=%llu restored=%u same_thr=%u reason=%u exit_pc=%08x "
                 "epc=%08x v0_exit=%08x v0_saved=%08x v1_exit=%08x v1_saved=%08x\n",
                 label ? label : "?", static_cast<unsigned long long>(e.seq), static_cast<unsigned long long>(e.cycle),
                 e.restored, e.same_thread, e.exit_reason, e.exit_pc, e.real_epc, e.v0_exit, e.v0_saved, e.v1_exit,
                 e.v1_saved);
    std::fflush(stderr);
    return;
  }
}

void safepoint_stats(uint64_t* checks, uint32_t* swint_visits, int32_t* in_context, uint64_t* hold_left,
                     uint64_t* entries, uint64_t* refusals) {
  if (checks) *checks = c_checks.load(std::memory_order_relaxed);
  if (swint_visits) *swint_visits = c_swint_visits.load(std::memory_order_relaxed);
  if (in_context) *in_context = g_irq_context;
  if (hold_left) {
    uint64_t now = cycle_now();
    *hold_left = g_irq_hold_until > now ? g_irq_hold_until - now : 0;
  }
  if (entries) *entries = c_exc_entries.load(std::memory_order_relaxed);
  if (refusals) *refusals = c_nested_refusals.load(std::memory_order_relaxed);
}

void overlay_loader_counters(uint64_t* switch_pending, uint64_t* deliverable, uint64_t* nothing, uint64_t* masked,
                             uint64_t* held, uint64_t* nested) {
  if (switch_pending) *switch_pending = c_irq_switch_pending.load(std::memory_order_relaxed);
  if (deliverable) *deliverable = c_irq_deliverable.load(std::memory_order_relaxed);
  if (nothing) *nothing = c_irq_nothing.load(std::memory_order_relaxed);
  if (masked) *masked = c_irq_masked.load(std::memory_order_relaxed);
  if (held) *held = c_irq_held.load(std::memory_order_relaxed);
  if (nested) *nested = c_irq_nested.load(std::memory_order_relaxed);
}

void safepoint_probe_counters(uint64_t* visits, uint64_t* masked_visits, uint64_t* idle_visits, uint64_t* checks,
                              uint64_t* decisions, uint64_t* deliveries) {
  // Read once, so both totals use the same skip count.
  const uint32_t skips = PSX_COUNTER_LOAD(&g_safepoint_skip_count);
  if (visits) *visits = PSX_COUNTER_LOAD(&g_safepoint_visit_base) + skips;
  if (masked_visits) *masked_visits = c_masked_visits.load(std::memory_order_relaxed);
  if (idle_visits) *idle_visits = PSX_COUNTER_LOAD(&g_safepoint_idle_base) + skips;
  if (checks) *checks = c_checks.load(std::memory_order_relaxed);
  if (decisions) *decisions = c_decisions.load(std::memory_order_relaxed);
  if (deliveries) *deliveries = c_deliveries.load(std::memory_order_relaxed);
}

void irq_line_stats(uint64_t deliveries[12], uint64_t cycles[12]) {
  for (int i = 0; i < 12; ++i) {
    if (deliveries) deliveries[i] = c_line_deliveries[i].load(std::memory_order_relaxed);
    if (cycles) cycles[i] = c_line_cycles[i].load(std::memory_order_relaxed);
  }
}

void irq_exit_stats(uint64_t* exits, uint64_t* cycles) {
  if (exits) *exits = c_irq_exits.load(std::memory_order_relaxed);
  if (cycles) *cycles = c_total_irq_cycles.load(std::memory_order_relaxed);
}

// ---- Resets ------------------------------------------------------------------------

void safepoint_reset(void) {
  // The full reset also clears the interrupt registers and the vblank counter;
  // safepoint_reset_after_load leaves them as the load set them.
  g_i_stat = 0;
  g_i_mask = 0;
  g_vblank_counter = 0;
  g_vblank_paced_raises = 0;
  clear_safepoint_common();
  c_deliveries.store(0, std::memory_order_relaxed);
  // The exit accounting starts with the deliveries it is read beside.
  c_irq_exits.store(0, std::memory_order_relaxed);
  c_total_irq_cycles.store(0, std::memory_order_relaxed);
  for (int i = 0; i < 12; ++i) {
    c_line_deliveries[i].store(0, std::memory_order_relaxed);
    c_line_cycles[i].store(0, std::memory_order_relaxed);
  }
  c_exc_entries.store(0, std::memory_order_relaxed);
  c_nested_refusals.store(0, std::memory_order_relaxed);
  g_dispatch_depth = 0;
  g_vblank_sio_snapshot = g_core_units.sio_activity_seq();
  g_vblank_cycle_stamp = cycle_now();
}

void safepoint_reset_after_load(void) {
  clear_safepoint_common();
  g_debug_pause_depth = 0;
  g_vblank_sio_snapshot = g_core_units.sio_activity_seq();
  g_vblank_cycle_stamp = cycle_now();
  g_core_units.gpu_frame_callback_reset();
}

void timing_reset(void) {
  g_guest_cycles = 0;
  g_devices_synced_cycle = 0;
  g_next_event_cycle = 0;
  // Cycles still in the batch belong to the old clock and would otherwise be added to the new one
  // by the next flush.
  g_cycle_batch = 0;
  g_cycle_batch_limit = 0;
  g_guest_call_depth = 0;
  g_device_service_active = 0;
  // 0 counts as unset: event_step then schedules the first call one period ahead.
  g_periodic_next_cycle = 0;
}

void timing_reset_after_load(CpuContext* ctx) {
  g_cycle_batch = 0;
  g_cycle_batch_limit = 0;
  g_guest_call_depth = 0;
  // The devices are taken to stand at the loaded time; an older value would make event_step replay
  // the whole difference.
  g_devices_synced_cycle = g_guest_cycles;
  g_next_event_cycle = 0;
  g_device_service_active = 0;
  idle_tracker_reset(g_guest_cycles);
  // Without timing from the state, results count as ready now and no load is in flight; stale
  // ready cycles could lie far ahead of the loaded clock.
  if (!g_cpu_timing_restored && ctx) {
    ctx->gte_ready_cycle = g_guest_cycles;
    ctx->hilo_ready_cycle = g_guest_cycles;
    std::memset(ctx->delay_slots, 0, sizeof ctx->delay_slots);
    ctx->delay_cursor = 0;
    ctx->pending_load_latency = 0;
    ctx->last_load_reg = CPU_NO_REG;
    ctx->pending_load_reg = CPU_NO_REG;
  }
  g_cpu_timing_restored = 0;
  interp_load_delay_clear();
  interp_count_mark();
}

}  // extern "C"
