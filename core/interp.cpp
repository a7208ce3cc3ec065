/*
 * Executes guest MIPS instructions one at a time and decides where each call runs. interp_step
 * decodes a word, charges its cycles and performs it; it answers 0 with the following address in
 * next, or 1 when straight-line stepping must stop, usually with the new address in ctx->pc.
 * Branches and jumps first run their delay slot, then set the target. Calls are tried as nested
 * host calls into compiled or overlay code, and g_exec_resume_flag together with a nonzero ctx->pc
 * tells the levels above that the callee did not simply return. The pending-load record and the
 * exception count are shared by successive steps, so they depend on instructions running in guest
 * order.
 */
#include "core/interp.h"

#include <cstring>

#include "core/boundary_probes.h"
#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/dispatch_services.h"
#include "core/env.h"
#include "core/events.h"
#include "core/fntrace.h"
#include "core/interp_quick.h"
#include "core/hooks/widescreen_sites.h"
#include "core/mips_decode.h"
#include "core/pages.h"
#include "core/sched.h"
#include "core/verify_journal.h"
#include "platform/fiber.h"

// Holds at most one delayed load, in the order register, value, age, active. The register file
// keeps the old value until the record is committed.
PendingLoadRecord g_interp_pending_load = {0, 0, 0, 0};
uint8_t g_interp_unsupported_flag = 0;
InterpRefusal g_interp_last_unsupported = {0, 0, ""};
// Set by interp_call_compiled: 11 when the callee left with the resume flag raised, 12 when it
// left an address in ctx->pc, 13 when it returned and the safe point was run.
uint32_t g_interp_call_outcome = 0;
CallRetWatch g_callret_watch;
// A negative value in these two means that the setting has not been read yet.
int32_t g_mixed_owner_enabled = -1;
int32_t g_mixed_stack_kb = -1;

namespace {

using namespace interp_inline;

int64_t g_env_mixed_stack_kb = INT64_MIN;

// Drops the segment bits, so 0x8001A954 and 0xA001A954 both become 0x0001A954.
inline uint32_t phys(uint32_t a) {
  return a & 0x1FFFFFFFu;
}

inline uint32_t ram_word(uint32_t a) {
  uint32_t v;
  // The mask folds RAM mirrors onto the one buffer and the low bits are dropped, so the access
  // stays aligned. Callers that must raise an address error test the address beforehand.
  std::memcpy(&v, g_ram_base + (phys(a) & g_ram_mask & ~3u), 4);
  return v;
}

inline uint16_t ram_half(uint32_t a) {
  uint16_t v;
  std::memcpy(&v, g_ram_base + (phys(a) & g_ram_mask & ~1u), 2);
  return v;
}

// Records the word and answers 1 so that a caller can return the result directly. ctx->pc is not
// touched; the flag is what tells a refusal from a transfer.
[[gnu::cold, gnu::noinline]] int refuse(uint32_t pc, uint32_t word, const char* reason) {
  g_interp_unsupported_flag = 1;
  g_interp_last_unsupported = {pc, word, reason};
  ++g_dirty_ram_aborts;
  return 1;
}

// Exceptions entered by interpreted instructions (a delay slot's caller
// tells its own from this count).
uint64_t g_interp_exceptions = 0;

// Guest address error: the exception handler then runs as ordinary guest code.
[[gnu::cold, gnu::noinline]] int address_error(CpuContext* ctx, uint32_t pc, uint32_t addr, uint32_t code) {
  ++g_interp_exceptions;
  cpu_address_exception(ctx, code, addr, pc, 0);
  return 1;
}

// A word no unit executes: the console raises the reserved-instruction (or
// coprocessor-unusable) exception, which the guest's handler takes. A precise
// slice runs ahead of the dispatcher and stops there instead, so that the
// dispatcher meets the instruction and raises it.
[[gnu::cold, gnu::noinline]] int reserved_instruction(CpuContext* ctx, uint32_t pc, uint32_t word, const char* reason) {
  if (g_precise_slice_active) return refuse(pc, word, reason);
  // When no exception is entered the answer is 0, and the step ends as if the word had done
  // nothing, with next already at pc + 4.
  if (!cpu_reserved_instruction(ctx, word, pc, 0)) return 0;
  ++g_interp_exceptions;
  return 1;
}

// The GTE answers only while SR.CU2 is set; without it every COP2 move, load,
// store and command raises coprocessor unusable, as on the console.
inline bool cop2_unusable(const CpuContext* ctx) {
  return __builtin_expect(!(ctx->cop0[COP0_SR] & (1u << 30)), 0);
}

inline void hook_cop2(CpuContext* ctx, uint32_t word, uint32_t value, uint32_t address) {
  if (__builtin_expect(pgxp_tracking_active != 0, 0)) pgxp_cop2_hook(ctx, word, value, address);
}
inline void hook_muldiv(CpuContext* ctx, uint32_t word, uint32_t hi, uint32_t lo, uint32_t rs, uint32_t rt) {
  if (__builtin_expect(pgxp_tracking_active != 0, 0)) pgxp_muldiv_hook(ctx, word, hi, lo, rs, rt);
}

// Load bookkeeping of a RAM load on the interpreter's direct path.
void interp_load_bookkeeping(CpuContext* ctx, uint32_t reg, uint32_t mask) {
  ram_load_bookkeeping(ctx, reg, mask, [](uint32_t n) { interp_access_charge(n); });
}

// The cached switch without a call once it has been read.
inline bool load_delay_on() {
  const int32_t v = g_load_delay_enabled;
  return (v == ENV_UNREAD ? cpu_load_delay_enabled() : v) != 0;
}

inline bool in_render_window(uint32_t p) {
  // Half-open range: the upper bound lies outside, and equal bounds make an empty window.
  return g_render_window[0] <= p && p < g_render_window[1];
}

// Software interrupt raised by a write to SR or CAUSE: deliver it at once.
[[gnu::noinline]] int software_interrupt_check(CpuContext* ctx, uint32_t pc) {
  const uint32_t sr = ctx->cop0[COP0_SR];
  // Needs a software interrupt bit (8 or 9) pending in CAUSE and enabled in SR, with the global
  // enable in SR bit 0 set.
  if (!((ctx->cop0[COP0_CAUSE] & 0x300u & sr) && (sr & 1u))) return 0;
  g_safepoint_latched_pc = pc + 4;
  // The instruction that wrote the register is complete, so the interrupt must return to the one
  // after it. If the service leaves this address in place, stepping goes on normally.
  ctx->pc = pc + 4;
  safepoint_service(ctx);
  g_safepoint_latched_pc = 0;
  return ctx->pc != pc + 4 ? 1 : 0;
}

// The branch or jump delay slot at pc; refuses a control transfer there.
// True when the slot raised an exception: as on the R3000 the exception
// then belongs to the branch (EPC = the branch, CAUSE.BD set), the handler's
// vector stays in the resume PC and the transfer is not made. Overwriting the
// vector with the branch target would lose the exception while its SR push
// stays in effect.
bool run_delay_slot(CpuContext* ctx, uint32_t pc) {
  const uint32_t w = interp_fetch_word(pc);
  if (mips_is_control_transfer(w)) {
    // A refused slot is not executed and gives the same answer as an ordinary one;
    // g_interp_unsupported_flag marks the difference.
    refuse(pc, w, "control-transfer in delay slot");
    return false;
  }
  const uint64_t exceptions = g_interp_exceptions;
  uint32_t scratch;
  // quick_step gets the first try and interp_step takes what it declines. The slot's own next
  // address is thrown away, since the branch decides where to go.
  if (!quick_step(ctx, pc, w)) interp_step(ctx, pc, w, &scratch);
  ++g_dirty_ram_insns;
  if (g_interp_exceptions == exceptions) return false;
  // pc is the slot's address here, so pc - 4 is the branch. Returning there runs branch and slot
  // again.
  ctx->cop0[COP0_EPC] = pc - 4;
  ctx->cop0[COP0_CAUSE] |= 0x80000000u;
  return true;
}

// The condition is worked out by the caller before the slot runs, so a slot that changes the
// compared register cannot alter the outcome. A branch not taken resumes at pc + 8, past the slot
// already executed.
int branch(CpuContext* ctx, uint32_t pc, uint32_t word, bool taken) {
  if (!run_delay_slot(ctx, pc + 4)) ctx->pc = taken ? mips_branch_target(pc, word) : pc + 8;
  return 1;
}

// JAL and JALR (after the link and the delay slot): perform the call as a
// nested host call when the callee can run elsewhere, else follow it here.
[[gnu::noinline]] int call(CpuContext* ctx, uint32_t pc, uint32_t target, bool is_jal, uint32_t rd, uint32_t* next,
                           uint32_t* path) {
  const uint32_t ret = pc + 8;
  // Read after the delay slot, so a stack adjustment made there is part of the value the callee
  // has to give back.
  const uint32_t sp = ctx->gpr[29];
  // In these modes the call is never nested on the host stack; the target simply becomes the next
  // address to interpret.
  if (g_ovl_verify_replaying || g_precise_slice_active || in_render_window(phys(pc))) {
    ctx->pc = target;
    *path = 1;
    return 1;
  }
  // A nested call is checked on return against r31, which holds the return address only when the
  // link went there.
  if (!is_jal && rd != 31) {
    ctx->pc = target;
    *path = 14;
    return 1;
  }
  // Offset in the reported path: codes 2 to 5 belong to the compiled attempt, 7 to 10 to the
  // overlay attempt.
  uint32_t base = 0;
  // Zero stands for a plain return, so it must be cleared before each attempt; an old address
  // would look like an escape by the callee.
  ctx->pc = 0;
  bool ran = interp_mixed_owner_run(ctx, target) != 0;
  if (!ran) {
    ctx->pc = 0;
    ran = overlay_native_call(ctx, target) != 0;
    base = 5;
  }
  if (!ran) {
    // Neither attempt took the call. A target in a page that must be interpreted is followed here,
    // but a JAL also needs a valid instruction word there; otherwise the call goes through
    // interp_call_compiled.
    if (interp_dirty_page(target) && (!is_jal || interp_insn_valid(interp_fetch_word(target & 0x1FFFFFFCu)))) {
      ctx->pc = target;
      *path = 14;
      return 1;
    }
    const int r = interp_call_compiled(ctx, target, ret, next);
    *path = (g_interp_call_outcome == 13 && r == 1) ? 13 + 256 : g_interp_call_outcome;
    return r;
  }
  if (g_exec_resume_flag) {
    *path = 2 + base;
    return 1;
  }
  if (ctx->pc != 0) {
    *path = 3 + base;
    return 1;
  }
  // The callee came back without asking for a resume, but the stack pointer and r31 must still
  // match the call before execution may go on after it.
  if (interp_unwind_check(ctx, ret, sp)) {
    *path = 4 + base;
    return 1;
  }
  const int r = interp_safepoint(ctx, ret, next);
  *path = static_cast<uint32_t>(r) * 256 + 5 + base;
  return r;
}

}  // namespace

int interp_insn_valid(uint32_t word) {
  return mips_insn_valid(word) ? 1 : 0;
}

// Makes the delayed value visible. Clearing active first makes a second call harmless, and r0 is
// put back to zero whatever was recorded.
void interp_pending_load_commit(CpuContext* ctx) {
  PendingLoadRecord& pl = g_interp_pending_load;
  if (!pl.active) return;
  pl.active = 0;
  if (pl.reg != 0) ctx->gpr[pl.reg & 31] = pl.value;
  ctx->gpr[0] = 0;
}

// The interpreter charges exactly as generated code does; these names are the
// interpreter's entries into the core's shared charge paths.
void interp_cycle_charge(uint32_t n) {
  cycle_charge_scaled(n);
}

void interp_cycle_charge_pending(uint32_t n) {
  cycle_charge_pending(n);
}

void interp_access_charge(uint32_t n) {
  gen_cycle_charge_batched(n);
}

uint32_t interp_load32(CpuContext* ctx, uint32_t a, uint32_t reg, uint32_t mask) {
  // The direct path is for ordinary RAM below 0x800000, mirrors included. Verification, recording
  // and other addresses need the slow read, which can see or redirect the access.
  if (g_ovl_verify_mode || g_data_shard_recording || phys(a) >= 0x800000u) return gen_read32_slow(ctx, a, reg, mask);
  if (load_delay_on()) interp_load_bookkeeping(ctx, reg, mask);
  return ram_word(a);
}

uint16_t interp_load16(CpuContext* ctx, uint32_t a, uint32_t reg, uint32_t mask) {
  if (g_ovl_verify_mode || g_data_shard_recording || phys(a) >= 0x800000u) return gen_read16_slow(ctx, a, reg, mask);
  if (load_delay_on()) interp_load_bookkeeping(ctx, reg, mask);
  return ram_half(a);
}

// Drops the answer whether the slot raised an exception; interp_run_delay_slot is the form that
// keeps it.
void interp_delay_slot(CpuContext* ctx, uint32_t pc) {
  run_delay_slot(ctx, pc);
}

bool interp_run_delay_slot(CpuContext* ctx, uint32_t pc) {
  return run_delay_slot(ctx, pc);
}

int interp_dirty_page(uint32_t t) {
  uint32_t p = phys(t);
  // Mirrors are folded before the test. Physical addresses up to 0xFFFF always answer 0:
  // 0x80010000 is looked up as 0x10000, while 0x8000FFFC is not looked up.
  if (p < 0x800000u) p &= g_ram_mask;
  return (p > 0xFFFF && ram_interp_forced(p)) ? 1 : 0;
}

// Answers 0 when the target has no unchanged compiled code, so the caller can try another way. A
// nonzero answer may also mean an escape, so the caller has to look at the resume flag and
// ctx->pc.
int interp_mixed_owner_run(CpuContext* ctx, uint32_t target) {
  if (target == 0x8001A954u) xprobe_counter_count(&g_xprobe_reentry_interp_8001A954);
  if (!game_compiled_unchanged(target)) return 0;
  // The switch governs only the stack-depth check; the dispatch below is made with it on or off.
  if (env_cached_flag(&g_mixed_owner_enabled, "PSX_MIXED_OWNER", ENV_ON_UNLESS_ZERO)) {
    if (g_mixed_stack_kb < 0) {
      int64_t kb = env_cached_number(&g_env_mixed_stack_kb, "PSX_MIXED_STACK_KB", 700, 10);
      // Anything below 65 becomes 64, negative values included. The upper cap of 2097151 keeps the
      // size in bytes within a signed 32-bit number.
      if (kb < 65) kb = 64;
      g_mixed_stack_kb = static_cast<int32_t>(kb > 0x7FFFFFFF / 1024 ? 0x7FFFFFFF / 1024 : kb);
    }
    const uintptr_t base = host_stack_base();
    const uintptr_t here = host_stack_pointer();
    // The host stack grows downwards, so depth is base minus current pointer. The guard gives zero
    // instead of a huge unsigned value if the order is reversed.
    const uint64_t used = base > here ? base - here : 0;
    if (used > static_cast<uint64_t>(g_mixed_stack_kb) * 1024u) {
      // Too deep for another nested compiled call: escape and let an outer
      // loop continue at the target from a shallower stack.
      ctx->pc = target;
      // Answering 1 with the flag raised makes call() report the target as handled and return at
      // once, which frees this host frame.
      g_exec_resume_flag = 1;
      return 1;
    }
  }
  ++g_mixed_depth;
  lockstep_arm(target, ctx);
  // The phase is saved and put back, not set to a constant, because these calls nest.
  const int32_t phase = g_exec_phase;
  g_exec_phase = 3;
  const int r = game_dispatch(ctx, target);
  g_exec_phase = phase;
  lockstep_finish(target, ctx, r);
  --g_mixed_depth;
  return r;
}

int interp_call_compiled(CpuContext* ctx, uint32_t target, uint32_t ret, uint32_t* next) {
  ctx->pc = 0;
  const int32_t phase = g_exec_phase;
  g_exec_phase = 3;
  biosmod_call(ctx, target, ret);
  g_exec_phase = phase;
  if (g_exec_resume_flag) {
    g_interp_call_outcome = 11;
    return 1;
  }
  if (ctx->pc != 0) {
    g_interp_call_outcome = 12;
    return 1;
  }
  g_interp_call_outcome = 13;
  // interp_safepoint keeps the entry value of ctx->pc and restores it when execution continues,
  // which is why the address is cleared again after an answer of 0.
  ctx->pc = ret;
  const int r = interp_safepoint(ctx, ret, next);
  if (r == 0) ctx->pc = 0;
  return r;
}

// Runs the safe point due at a call's return address. Answers 0 with next set to ret when
// execution carries on there, and 1 when ctx->pc or the resume flag sends it elsewhere.
int interp_safepoint(CpuContext* ctx, uint32_t ret, uint32_t* next) {
  const uint32_t s = ctx->pc;
  ctx->pc = ret;
  g_pump_mark = g_dirty_ram_insns;
  if (!safepoint_seen(ret)) {
    // The latched address and kind may belong to an outer safe point still in progress, so both
    // are restored after the service.
    const uint32_t latched = g_safepoint_latched_pc;
    const int32_t kind = g_safepoint_kind;
    g_safepoint_latched_pc = ret;
    g_safepoint_kind = SAFEPOINT_KIND_INTERP_RETURN;
    safepoint_service(ctx);
    g_safepoint_latched_pc = latched;
    g_safepoint_kind = kind;
  }
  if (g_exec_resume_flag) return 1;
  uint32_t c = ctx->pc;
  if (c == 0 && ret != 0) {
    async_rfe_resume(ctx, ret);
    c = ret;
  }
  // Compared as physical addresses, so coming back through another segment of the same memory
  // still counts as the expected return.
  if (c != 0 && phys(c) != phys(ret)) return 1;
  ctx->pc = s;
  *next = ret;
  return 0;
}

int interp_unwind_check(CpuContext* ctx, uint32_t ret, uint32_t sp) {
  if (g_exec_resume_flag) {
    // An escape in flight ends at the level whose return address and stack pointer both match; it
    // is cleared there and execution goes on. Other levels pass it outwards.
    if (ctx->pc == ret && ctx->gpr[29] == sp) {
      ++g_bail_resolved;
      g_exec_resume_flag = 0;
      ctx->pc = 0;
      return 0;
    }
    return 1;
  }
  // A callee that switched stacks or returned through another address cannot continue after this
  // call. The flag starts the escape, and r31 is taken as the address to resume at.
  if (ctx->gpr[29] != sp || ctx->gpr[31] != ret) {
    g_exec_resume_flag = 1;
    ++g_bail_first;
    pc_pair_counter_add(ret, sp, ctx->gpr[31], ctx->gpr[29]);
    ctx->pc = ctx->gpr[31];
    return 1;
  }
  return 0;
}

int callret_watch_enter(CpuContext* ctx, uint32_t pc, uint32_t target) {
  CallRetWatch& w = g_callret_watch;
  if (!(w.lo < w.hi && w.lo <= pc && pc < w.hi)) return -1;
  // The ring holds 64 records, so the 65th watched call overwrites the first. A negative answer
  // means the call is not watched, and callret_watch_exit ignores it.
  const int slot = static_cast<int>(w.sequence & 63);
  ++w.sequence;
  CallRetWatchRecord& r = w.ring[slot];
  r = {};
  r.cycle = g_guest_cycles;
  r.frame = static_cast<uint32_t>(g_frame_counter);
  r.pc = pc;
  r.target = target;
  r.sp_before = ctx->gpr[29];
  r.ra_before = ctx->gpr[31];
  r.s0_before = ctx->gpr[16];
  r.s3_before = ctx->gpr[19];
  // These counters hold their starting values until callret_watch_exit turns them into
  // differences.
  r.dstatic = static_cast<uint32_t>(g_dispatch_static_hits);
  r.dblocks = static_cast<uint32_t>(g_dirty_ram_blocks);
  uint64_t entries = 0;
  safepoint_stats(nullptr, nullptr, nullptr, nullptr, &entries, nullptr);
  r.dexc = static_cast<uint32_t>(entries);
  return slot;
}

void callret_watch_exit(int slot, CpuContext* ctx, uint32_t path) {
  if (slot < 0) return;
  CallRetWatchRecord& r = g_callret_watch.ring[slot & 63];
  r.path = path;
  r.pc_after = ctx->pc;
  r.ra_after = ctx->gpr[31];
  r.sp_after = ctx->gpr[29];
  r.s0_after = ctx->gpr[16];
  r.s3_after = ctx->gpr[19];
  r.v0_after = ctx->gpr[2];
  r.bail = static_cast<uint32_t>(g_exec_resume_flag);
  r.rfe = static_cast<uint32_t>(g_rfe_seen);
  r.esc = static_cast<uint32_t>(g_irq_resume_state);
  r.in_exc = static_cast<uint32_t>(irq_context_active());
  // Unsigned subtraction gives the right difference even if the low 32 bits wrapped during the
  // call.
  r.dstatic = static_cast<uint32_t>(g_dispatch_static_hits) - r.dstatic;
  r.dblocks = static_cast<uint32_t>(g_dirty_ram_blocks) - r.dblocks;
  uint64_t entries = 0;
  safepoint_stats(nullptr, nullptr, nullptr, nullptr, &entries, nullptr);
  r.dexc = static_cast<uint32_t>(entries) - r.dexc;
  r.last_func = g_current_func;
}

int interp_step(CpuContext* ctx, uint32_t pc, uint32_t word, uint32_t* next) {
  uint32_t* const gpr = ctx->gpr;
  const uint32_t rs = mips_rs(word), rt = mips_rt(word), rd = mips_rd(word);
  const uint32_t op = word >> 26;

  // 1. The pending kernel-area load becomes visible one instruction late.
  PendingLoadRecord& pl = g_interp_pending_load;
  if (__builtin_expect(pl.active, 0)) {
    // A record made by the previous step has age 0 and is only aged, so this instruction still
    // reads the old register. The next step commits it. LWL and LWR on the same register are the
    // exception: they merge with the value in flight, which must therefore be visible now.
    if (pl.age || ((word & 0xEC000000u) == 0x88000000u && rt == pl.reg)) {
      interp_pending_load_commit(ctx);
    } else {
      pl.age = 1;
    }
  }
  if (__builtin_expect(g_mod_site_hook_count != 0, 0)) mod_site_hook(ctx, pc, word);

  // 2. Loads in the kernel area or ROM keep the R3000 load delay slot.
  const uint32_t p = phys(pc);
  // The unsigned subtraction wraps for smaller opcodes, so only 0x20 to 0x26 pass: the byte, half,
  // word and unaligned loads, not LWC2.
  const bool is_load = op - 0x20u <= 6u;
  const bool marked = is_load && rt != 0 && (p < 0x10000u || (pc & 0x1FF80000u) == 0x1FC00000u);
  const uint32_t old = marked ? gpr[rt] : 0;

  // 3. Coverage for the overlay capture.
  coverage_mark(pc);

  // 4. The draw-distance clamp caps its register before the site reads it.
  if (__builtin_expect(g_draw_distance_clamp_active, 0)) draw_distance_clamp_apply(ctx, pc, word);

  *next = pc + 4;
  const MipsOp mop = mips_decode(word);
  // Taken before the charges below, so MFC0 and CFC0 deliver the value from the start of the
  // instruction. The mask accepts both forms because it ignores bit 22.
  const uint32_t cop0_captured = (op == 0x10 && (word & 0x03A00000u) == 0) ? ctx->cop0[rd] : 0;

  fetch_charge(ctx, pc);
  // Loads are left out because the RAM load path does its own bookkeeping, with the destination
  // and address registers.
  if (!is_load) bookkeeping(ctx, word);

  int result = 0;
  const uint32_t simm = mips_simm(word);
  const uint32_t imm = mips_imm(word);
  if (interp_ws_wants(pc)) {
    const int ws = interp_ws_pre(ctx, pc, word);
    // The instruction has already been replaced in full. The other special answers only decide a
    // branch, whose delay slot must still run.
    if (ws == INTERP_WS_DONE) return 0;
    if (ws != INTERP_WS_PLAIN) return branch(ctx, pc, word, ws == INTERP_WS_BRANCH_TAKEN);
  }
  switch (mop) {
    case MipsOp::SLL:
    case MipsOp::SRL:
    case MipsOp::SRA: {
      const uint32_t sh = mips_shamt(word);
      const uint32_t v = mop == MipsOp::SLL   ? gpr[rt] << sh
                         : mop == MipsOp::SRL ? gpr[rt] >> sh
                                              : static_cast<uint32_t>(static_cast<int32_t>(gpr[rt]) >> sh);
      // The input is kept before the write, as rd and rt may be the same register.
      const uint32_t a = gpr[rt];
      set_reg(ctx, rd, v);
      hook_alu(ctx, word, v, a, sh);
      break;
    }
    case MipsOp::SLLV:
    case MipsOp::SRLV:
    case MipsOp::SRAV: {
      // Only the low five bits shift, so a count of 33 shifts by 1; the hook receives the full
      // register.
      const uint32_t sh = gpr[rs] & 31, a = gpr[rt], b = gpr[rs];
      const uint32_t v = mop == MipsOp::SLLV   ? a << sh
                         : mop == MipsOp::SRLV ? a >> sh
                                               : static_cast<uint32_t>(static_cast<int32_t>(a) >> sh);
      set_reg(ctx, rd, v);
      hook_alu(ctx, word, v, a, b);
      break;
    }
    case MipsOp::JR: {
      // The target is read before the delay slot, which may overwrite the register. A misaligned
      // target raises its exception without running the slot.
      const uint32_t t = gpr[rs];
      if (t & 3) {
        result = address_error(ctx, pc, t, 4);
        break;
      }
      if (!run_delay_slot(ctx, pc + 4)) ctx->pc = t;
      result = 1;
      break;
    }
    case MipsOp::JALR: {
      const uint32_t t = gpr[rs];
      if (t & 3) {
        result = address_error(ctx, pc, t, 4);
        break;
      }
      // The link is visible to the delay slot. The target was read above, so a link into the same
      // register does not destroy it.
      if (rd) set_reg(ctx, rd, pc + 8);
      if (run_delay_slot(ctx, pc + 4)) {
        result = 1;
        break;
      }
      const int slot = callret_watch_enter(ctx, pc, t);
      uint32_t path = 0;
      result = call(ctx, pc, t, false, rd, next, &path);
      callret_watch_exit(slot, ctx, path);
      break;
    }
    case MipsOp::SYSCALL:
      // The handler needs the address of the call itself. A zero in ctx->pc afterwards means
      // execution goes on at the next instruction.
      ctx->pc = pc;
      cpu_syscall(ctx);
      result = ctx->pc != 0 ? 1 : 0;
      break;
    case MipsOp::BREAK:
      cpu_break(ctx, mips_code20(word), pc);
      return 1;
    case MipsOp::MFHI:
    case MipsOp::MFLO: {
      // A multiply or divide may still be running on the guest clock, so its remaining time is
      // charged before the result is read.
      cpu_hilo_wait(ctx);
      const uint32_t v = mop == MipsOp::MFHI ? ctx->hi : ctx->lo;
      set_reg(ctx, rd, v);
      hook_alu(ctx, word, v, v, 0);
      break;
    }
    case MipsOp::MTHI:
    case MipsOp::MTLO: {
      const uint32_t v = gpr[rs];
      (mop == MipsOp::MTHI ? ctx->hi : ctx->lo) = v;
      hook_alu(ctx, word, v, v, 0);
      break;
    }
    case MipsOp::MULT:
    case MipsOp::MULTU: {
      const uint32_t a = gpr[rs], b = gpr[rt];
      // Signed operands are widened before multiplying: -2 times 3 gives hi 0xFFFFFFFF and lo
      // 0xFFFFFFFA.
      const uint64_t prod = mop == MipsOp::MULT ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a)) *
                                                                        static_cast<int64_t>(static_cast<int32_t>(b)))
                                                : static_cast<uint64_t>(a) * b;
      ctx->hi = static_cast<uint32_t>(prod >> 32);
      ctx->lo = static_cast<uint32_t>(prod);
      hook_muldiv(ctx, word, ctx->hi, ctx->lo, a, b);
      cpu_muldiv_issue(ctx, mop == MipsOp::MULT ? mult_latency_signed(a) : mult_latency_unsigned(a));
      break;
    }
    case MipsOp::DIV: {
      const int32_t n = static_cast<int32_t>(gpr[rs]), d = static_cast<int32_t>(gpr[rt]);
      if (d == 0) {
        // Division by zero raises nothing on MIPS: 7 / 0 leaves lo 0xFFFFFFFF and hi 7, while -7 /
        // 0 leaves lo 1 and hi -7.
        ctx->lo = n >= 0 ? 0xFFFFFFFFu : 1u;
        ctx->hi = static_cast<uint32_t>(n);
      } else if (static_cast<uint32_t>(n) == 0x80000000u && d == -1) {
        // The quotient does not fit in 32 bits and the C++ division would be undefined, so the
        // result is written directly.
        ctx->lo = 0x80000000u;
        ctx->hi = 0;
      } else {
        ctx->lo = static_cast<uint32_t>(n / d);
        ctx->hi = static_cast<uint32_t>(n % d);
      }
      hook_muldiv(ctx, word, ctx->hi, ctx->lo, gpr[rs], gpr[rt]);
      cpu_muldiv_issue(ctx, 37);
      break;
    }
    case MipsOp::DIVU: {
      const uint32_t n = gpr[rs], d = gpr[rt];
      if (d == 0) {
        ctx->lo = 0xFFFFFFFFu;
        ctx->hi = n;
      } else {
        ctx->lo = n / d;
        ctx->hi = n % d;
      }
      hook_muldiv(ctx, word, ctx->hi, ctx->lo, n, d);
      cpu_muldiv_issue(ctx, 37);
      break;
    }
    case MipsOp::ADD:
    case MipsOp::ADDU:
    case MipsOp::SUB:
    case MipsOp::SUBU:
    case MipsOp::AND:
    case MipsOp::OR:
    case MipsOp::XOR:
    case MipsOp::NOR: {
      const uint32_t a = gpr[rs], b = gpr[rt];
      uint32_t v;
      switch (mop) {
        case MipsOp::ADD:
        case MipsOp::ADDU:
          v = a + b;
          break;
        case MipsOp::SUB:
        case MipsOp::SUBU:
          v = a - b;
          break;
        case MipsOp::AND:
          v = a & b;
          break;
        case MipsOp::OR:
          v = a | b;
          break;
        case MipsOp::XOR:
          v = a ^ b;
          break;
        default:
          v = ~(a | b);
          break;
      }
      set_reg(ctx, rd, v);
      hook_alu(ctx, word, v, a, b);
      break;
    }
    case MipsOp::SLT:
    case MipsOp::SLTU: {
      const uint32_t v =
          mop == MipsOp::SLT ? (static_cast<int32_t>(gpr[rs]) < static_cast<int32_t>(gpr[rt])) : (gpr[rs] < gpr[rt]);
      set_reg(ctx, rd, v);
      hook_alu(ctx, word, v, 0, 0);
      break;
    }
    case MipsOp::SPECIAL_NOP:
      break;
    case MipsOp::BLTZ:
    case MipsOp::BGEZ:
    case MipsOp::BLTZAL:
    case MipsOp::BGEZAL: {
      // Tested before the link is written, so a linking branch on r31 uses the old value. The link
      // is written whether or not the branch is taken.
      const bool neg = static_cast<int32_t>(gpr[rs]) < 0;
      const bool taken = (mop == MipsOp::BLTZ || mop == MipsOp::BLTZAL) ? neg : !neg;
      if (mop == MipsOp::BLTZAL || mop == MipsOp::BGEZAL) set_reg(ctx, 31, pc + 8);
      result = branch(ctx, pc, word, taken);
      break;
    }
    case MipsOp::BEQ:
      result = branch(ctx, pc, word, gpr[rs] == gpr[rt]);
      break;
    case MipsOp::BNE:
      result = branch(ctx, pc, word, gpr[rs] != gpr[rt]);
      break;
    case MipsOp::BLEZ:
      result = branch(ctx, pc, word, static_cast<int32_t>(gpr[rs]) <= 0);
      break;
    case MipsOp::BGTZ:
      result = branch(ctx, pc, word, static_cast<int32_t>(gpr[rs]) > 0);
      break;
    case MipsOp::J:
      if (!run_delay_slot(ctx, pc + 4)) ctx->pc = mips_jump_target(pc, word);
      result = 1;
      break;
    case MipsOp::JAL: {
      // The link comes before the slot, which may read or replace r31. If the slot raises an
      // exception, the call is not made.
      set_reg(ctx, 31, pc + 8);
      if (run_delay_slot(ctx, pc + 4)) {
        result = 1;
        break;
      }
      uint32_t path = 0;
      result = call(ctx, pc, mips_jump_target(pc, word), true, 31, next, &path);
      break;
    }
    case MipsOp::ADDI:
    case MipsOp::ADDIU: {
      // The immediate is sign-extended, so adding 0xFFFF to 5 gives 4.
      const uint32_t a = gpr[rs], v = a + simm;
      set_reg(ctx, rt, v);
      hook_alu(ctx, word, v, a, simm);
      break;
    }
    case MipsOp::SLTI:
    case MipsOp::SLTIU: {
      // SLTIU also uses the sign-extended immediate but compares it unsigned: 0xFFFF stands for
      // 0xFFFFFFFF.
      const uint32_t v =
          mop == MipsOp::SLTI ? (static_cast<int32_t>(gpr[rs]) < static_cast<int32_t>(simm)) : (gpr[rs] < simm);
      set_reg(ctx, rt, v);
      hook_alu(ctx, word, v, 0, 0);
      break;
    }
    case MipsOp::ANDI:
    case MipsOp::ORI:
    case MipsOp::XORI: {
      const uint32_t a = gpr[rs];
      const uint32_t v = mop == MipsOp::ANDI ? (a & imm) : mop == MipsOp::ORI ? (a | imm) : (a ^ imm);
      set_reg(ctx, rt, v);
      hook_alu(ctx, word, v, a, imm);
      break;
    }
    case MipsOp::LUI: {
      const uint32_t v = imm << 16;
      set_reg(ctx, rt, v);
      hook_alu(ctx, word, v, 0, 0);
      break;
    }
    case MipsOp::LB:
    case MipsOp::LBU: {
      const uint32_t a = gpr[rs] + simm;
      const uint8_t b = gen_read8(ctx, a, rt, 1u << rs);
      const uint32_t v = mop == MipsOp::LB ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b))) : b;
      set_reg(ctx, rt, v);
      if (rt) hook_load(ctx, word, a, v);
      break;
    }
    case MipsOp::LH:
    case MipsOp::LHU: {
      const uint32_t a = gpr[rs] + simm;
      if (a & 1) {
        result = address_error(ctx, pc, a, 4);
        break;
      }
      const uint16_t h = interp_load16(ctx, a, rt, 1u << rs);
      const uint32_t v = mop == MipsOp::LH ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(h))) : h;
      set_reg(ctx, rt, v);
      if (rt) hook_load(ctx, word, a, v);
      break;
    }
    case MipsOp::LW: {
      const uint32_t a = gpr[rs] + simm;
      if (a & 3) {
        result = address_error(ctx, pc, a, 4);
        break;
      }
      // The read is made even when rt is r0, since the access itself may have an effect; only the
      // tracking hook is left out.
      const uint32_t v = interp_load32(ctx, a, rt, 1u << rs);
      set_reg(ctx, rt, v);
      if (rt) hook_load(ctx, word, a, v);
      break;
    }
    case MipsOp::LWL:
    case MipsOp::LWR: {
      const uint32_t a = gpr[rs] + simm;
      // The containing word is read, so no alignment error arises. With memory word 0x44332211,
      // register 0xAABBCCDD and offset 1, LWL gives 0x2211CCDD and LWR gives 0xAA443322.
      const uint32_t w = interp_load32(ctx, a & ~3u, rt, 1u << rs);
      const uint32_t o = gpr[rt];
      uint32_t v;
      if (mop == MipsOp::LWL) {
        switch (a & 3) {
          case 0:
            v = (o & 0x00FFFFFFu) | (w << 24);
            break;
          case 1:
            v = (o & 0xFFFFu) | (w << 16);
            break;
          case 2:
            v = (o & 0xFFu) | (w << 8);
            break;
          default:
            v = w;
            break;
        }
      } else {
        switch (a & 3) {
          case 0:
            v = w;
            break;
          case 1:
            v = (o & 0xFF000000u) | (w >> 8);
            break;
          case 2:
            v = (o & 0xFFFF0000u) | (w >> 16);
            break;
          default:
            v = (o & 0xFFFFFF00u) | (w >> 24);
            break;
        }
      }
      set_reg(ctx, rt, v);
      if (rt) hook_load(ctx, word, a, v);
      break;
    }
    case MipsOp::SB: {
      const uint32_t a = gpr[rs] + simm;
      // Set ahead of the write, so that anything the store sets off already finds this
      // instruction's address.
      g_last_store_pc = pc;
      ctx->write8(a, static_cast<uint8_t>(gpr[rt]));
      hook_store(ctx, word, a, gpr[rt] & 0xFF);
      break;
    }
    case MipsOp::SH: {
      const uint32_t a = gpr[rs] + simm;
      if (a & 1) {
        result = address_error(ctx, pc, a, 5);
        break;
      }
      const uint32_t v = gpr[rt] & 0xFFFF;
      g_last_store_pc = pc;
      ctx->write16(a, static_cast<uint16_t>(v));
      hook_store(ctx, word, a, v);
      break;
    }
    case MipsOp::SW: {
      const uint32_t a = gpr[rs] + simm;
      if (a & 3) {
        result = address_error(ctx, pc, a, 5);
        break;
      }
      g_last_store_pc = pc;
      ctx->write32(a, gpr[rt]);
      hook_store(ctx, word, a, gpr[rt]);
      break;
    }
    case MipsOp::SWL:
    case MipsOp::SWR: {
      const uint32_t a = gpr[rs] + simm;
      g_last_store_pc = pc;
      // An unaligned store reads the whole word, merges and writes it back. With memory
      // 0x44332211, register 0xAABBCCDD and offset 1, SWL writes 0x4433AABB and SWR writes
      // 0xBBCCDD11.
      const uint32_t m = ctx->read32(a & ~3u);
      const uint32_t v = gpr[rt];
      uint32_t merged;
      if (mop == MipsOp::SWL) {
        switch (a & 3) {
          case 0:
            merged = (m & 0xFFFFFF00u) | (v >> 24);
            break;
          case 1:
            merged = (m & 0xFFFF0000u) | (v >> 16);
            break;
          case 2:
            merged = (m & 0xFF000000u) | (v >> 8);
            break;
          default:
            merged = v;
            break;
        }
      } else {
        switch (a & 3) {
          case 0:
            merged = v;
            break;
          case 1:
            merged = (m & 0xFFu) | (v << 8);
            break;
          case 2:
            merged = (m & 0xFFFFu) | (v << 16);
            break;
          default:
            merged = (m & 0xFFFFFFu) | (v << 24);
            break;
        }
      }
      ctx->write32(a & ~3u, merged);
      hook_store(ctx, word, a, v);
      break;
    }
    case MipsOp::LWC2: {
      if (cop2_unusable(ctx)) return reserved_instruction(ctx, pc, word, "COP2 unusable");
      const uint32_t a = gpr[rs] + simm;
      // The wait comes first, so a command still running finishes on the guest clock before its
      // registers are changed.
      gte_busy_wait(ctx);
      const uint32_t v = gen_read32(ctx, a);
      gte_write_data(ctx, static_cast<uint8_t>(rt), v);
      hook_cop2(ctx, word, v, a);
      break;
    }
    case MipsOp::SWC2: {
      if (cop2_unusable(ctx)) return reserved_instruction(ctx, pc, word, "COP2 unusable");
      const uint32_t a = gpr[rs] + simm;
      gte_busy_wait(ctx);
      g_last_store_pc = pc;
      const uint32_t v = gte_read_data(ctx, static_cast<uint8_t>(rt));
      ctx->write32(a, v);
      gte_sxy_store_record(a, static_cast<uint8_t>(rt));
      hook_cop2(ctx, word, v, a);
      break;
    }
    case MipsOp::MFC0:
    case MipsOp::CFC0:
      // The move behaves as a load with no latency for the load-delay model.
      ctx->pending_load_latency = 0;
      ctx->pending_load_reg = static_cast<uint8_t>(rt);
      set_reg(ctx, rt, cop0_captured);
      hook_alu(ctx, word, cop0_captured, 0, 0);
      break;
    case MipsOp::MTC0:
    case MipsOp::CTC0: {
      const uint32_t v = gpr[rt];
      // Only the two software interrupt bits of CAUSE can be written; writing 0xFFFF changes bits
      // 8 and 9 and leaves the rest.
      if (rd == COP0_CAUSE)
        ctx->cop0[COP0_CAUSE] = (ctx->cop0[COP0_CAUSE] & ~0x300u) | (v & 0x300u);
      else
        ctx->cop0[rd] = v;
      // Either write can make a waiting software interrupt deliverable, so the test follows the
      // update.
      if (rd == COP0_CAUSE || rd == COP0_SR) result = software_interrupt_check(ctx, pc);
      break;
    }
    case MipsOp::RFE: {
      const uint32_t sr = ctx->cop0[COP0_SR];
      // Pops the interrupt-enable and mode stack by one level while the oldest pair stays: low
      // bits 0x34 become 0x3D.
      ctx->cop0[COP0_SR] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
      cpu_rfe_notify();
      break;
    }
    case MipsOp::MFC2:
    case MipsOp::CFC2: {
      if (cop2_unusable(ctx)) return reserved_instruction(ctx, pc, word, "COP2 unusable");
      gte_result_wait(ctx, rt);
      const uint32_t v = mop == MipsOp::MFC2 ? gte_read_data(ctx, static_cast<uint8_t>(rd))
                                             : gte_read_control(ctx, static_cast<uint8_t>(rd));
      set_reg(ctx, rt, v);
      hook_cop2(ctx, word, v, 0);
      break;
    }
    case MipsOp::MTC2:
    case MipsOp::CTC2:
      if (cop2_unusable(ctx)) return reserved_instruction(ctx, pc, word, "COP2 unusable");
      gte_busy_wait(ctx);
      if (mop == MipsOp::MTC2)
        gte_write_data(ctx, static_cast<uint8_t>(rd), gpr[rt]);
      else
        gte_write_control(ctx, static_cast<uint8_t>(rd), gpr[rt]);
      hook_cop2(ctx, word, gpr[rt], 0);
      break;
    case MipsOp::COP2_CMD:
      if (cop2_unusable(ctx)) return reserved_instruction(ctx, pc, word, "COP2 unusable");
      gte_command(ctx, word & 0x1FFFFFFu);
      break;
    case MipsOp::BAD_REGIMM:
      // Refused without raising a guest exception, unlike the undefined COP0 and primary opcodes.
      return refuse(pc, word, "REGIMM rt");
    case MipsOp::BAD_COP0:
      return reserved_instruction(ctx, pc, word, "COP0 op");
    case MipsOp::BAD_COP2:
      return refuse(pc, word, "COP2 op");
    case MipsOp::BAD_PRIMARY:
    default:
      return reserved_instruction(ctx, pc, word, "primary opcode");
  }

  if (__builtin_expect(is_load, 0) && result == 0 && interp_ws_wants(pc)) interp_ws_load(ctx, pc, word);

  // 4. Second half of the kernel-area load delay: the old value stays visible
  // for one more instruction.
  if (__builtin_expect(marked, 0)) {
    const uint32_t nv = gpr[rt];
    // An equal value needs no delay. A load that raised an address error also ends here, as its
    // register was never written.
    if (nv != old) {
      // There is room for one record only. For a load of r8 followed by a load of r9, r8 has had
      // its delay instruction and is written now, and r9 takes its place. An older load of the
      // same register is simply replaced.
      if (pl.active && pl.reg != 0 && pl.reg != rt) gpr[pl.reg & 31] = pl.value;
      gpr[rt] = old;
      pl = {rt, nv, 0, 1};
      gpr[0] = 0;
    }
  }
  return result;
}
