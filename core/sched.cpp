/*
 * Runs the guest's BIOS threads and handles its syscalls, CPU exceptions and dispatch misses.
 * sched_run is the outer loop: it picks a resume PC, enters the guest there and decides what
 * follows from g_sched_state. In HLE mode a thread change saves the registers to the TCB and
 * long-jumps back into that loop, while in fiber mode it switches to the host fiber of the new
 * thread. Both modes share a single CpuContext, so registers must be saved to and loaded from TCBs
 * around every change. The state variables have to be set before sched_jump, since the loop reads
 * them right after the jump.
 */
#include "core/sched.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/cycles.h"
#include "core/data_shards.h"
#include "core/dispatch.h"
#include "core/dispatch_services.h"
#include "core/env.h"
#include "core/events.h"
#include "core/mips_decode.h"
#include "core/safe_fmt.h"
#include "platform/fiber.h"

int32_t g_sched_state = SCHED_RUN;
// Read by sched_run only in state SCHED_RESUME_ESCAPE; 0 means that there is no such PC.
uint32_t g_sched_escape_pc = 0;
// Valid only while the frame of sched_run that filled it is live, which g_sched_in_loop tells.
jmp_buf g_sched_env;
int32_t g_sched_in_loop = 0;
// The thread that gave way in the last HLE switch. sched_run goes back to it when the guest code
// it entered returns.
uint32_t g_sched_pending_tcb = 0;
int32_t g_sched_restored = 0;
int32_t g_sched_stop = 0;
ThreadCtxRecord g_thread_ctx_ring[THREAD_CTX_RING_SIZE];
uint64_t g_thread_ctx_seq = 0;
FiberSlot g_fiber_slots[FIBER_SLOTS];
void* g_main_fiber = nullptr;

namespace {

int32_t g_hle_default = 1;
int32_t g_env_hle_flag = ENV_UNREAD;
int64_t g_env_hle_set = INT64_MIN;
int64_t g_env_fiber_stack_kb = INT64_MIN;
int32_t g_env_fail_fast = ENV_UNREAD;
// Fallback value for the lookup in sched_hle_enabled: getting anything else back means that the
// variable takes precedence over g_hle_default.
constexpr int64_t kUnset = -0x5EC0DE;

inline uint32_t rd32(CpuContext* ctx, uint32_t a) {
  return ctx->read32(a);
}
inline void wr32(CpuContext* ctx, uint32_t a, uint32_t v) {
  ctx->write32(a, v);
}

// The sequence number never wraps to the ring size; only the slot index does, so the newest entry
// is at (g_thread_ctx_seq - 1) % THREAD_CTX_RING_SIZE. op is 0 for a save and 1 for a restore.
void ring_record(CpuContext* ctx, uint8_t op, uint32_t tcb, uint32_t pc) {
  ThreadCtxRecord& r = g_thread_ctx_ring[g_thread_ctx_seq % THREAD_CTX_RING_SIZE];
  r = {static_cast<uint32_t>(g_thread_ctx_seq),
       static_cast<uint32_t>(g_frame_counter),
       op,
       tcb,
       pc,
       ctx->gpr[29],
       ctx->gpr[31],
       ctx->cop0[COP0_SR],
       ctx->cop0[COP0_EPC]};
  ++g_thread_ctx_seq;
}

[[noreturn]] void fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatalf(const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  write_crash_file(msg);
}

// RETURN_TO_HOST_PC marks a return to the host and is no guest address. A thread resumed from it
// could not run, so finding it in a TCB ends the program.
[[noreturn]] void sentinel_fatal(uint32_t tcb, const char* where) {
  fatalf("fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)", RETURN_TO_HOST_PC, tcb, where);
}

// The low six bits of SR are three pairs of interrupt-enable and mode bits. Exception entry shifts
// them up by one pair and clears the current one: 0x01 becomes 0x04, and sr_pop turns 0x04 back
// into 0x01.
inline uint32_t sr_push(uint32_t sr) {
  return (sr & ~0x3Fu) | ((sr << 2) & 0x3Fu);
}
inline uint32_t sr_pop(uint32_t sr) {
  return (sr & ~0x3Fu) | ((sr >> 2) & 0x0Fu);
}

// The whole context of a TCB (r26 included, CAUSE not), for a refused or
// interrupt-time thread change. Returns the TCB's resume PC.
uint32_t load_whole_context(CpuContext* ctx, uint32_t t) {
  // r0 has no slot in the TCB, so register r sits at index r - 1; r31, for example, is 120 bytes
  // after TCB_OFF_REGS.
  for (uint32_t r = 1; r < 32; ++r) ctx->gpr[r] = rd32(ctx, t + TCB_OFF_REGS + 4 * (r - 1));
  ctx->hi = rd32(ctx, t + TCB_OFF_HI);
  ctx->lo = rd32(ctx, t + TCB_OFF_LO);
  ctx->cop0[COP0_SR] = sr_pop(rd32(ctx, t + TCB_OFF_SR));
  ctx->pc = rd32(ctx, t + TCB_OFF_PC);
  return ctx->pc;
}

// A change-thread request that cannot be served: the caller's thread goes on
// from its saved state (or from EPC without one) and leaves its function.
int reload_current(CpuContext* ctx) {
  const uint32_t cur = sched_current_tcb(ctx);
  if (rd32(ctx, KERNEL_CURRENT_TCB_PTR) != 0 && cur != 0) {
    load_whole_context(ctx, cur);
  } else {
    ctx->cop0[COP0_SR] = sr_pop(ctx->cop0[COP0_SR]);
    ctx->pc = ctx->cop0[COP0_EPC];
  }
  return 1;
}

// A long jump skips the code in the abandoned frames that would have unwound these counters and
// flags. They are put back by hand to the values that hold when no guest code is on the host
// stack.
void after_long_jump_reset() {
  snapshot_block_reset();
  const ModHookContext empty{};
  mod_hook_context_restore(&empty);
  overlay_shadow_finish();
  g_dispatch_depth = 0;
  g_exec_resume_flag = 0;
  g_device_service_active = 0;
  g_call_unit = 0;
  g_guest_call_depth = 0;
  g_cycle_batch = 0;
}

// Set by sched_jump on a thread's fiber and consumed by fiber_mode_resumed on the fiber that owns
// the jump buffer.
int32_t g_sched_jump_pending = 0;
void* g_sched_env_fiber = nullptr;

// The fiber that set g_sched_env: the thread that runs sched_run.
void* sched_env_owner() {
  return g_sched_env_fiber ? g_sched_env_fiber : g_main_fiber;
}

// Jumps back into sched_run. The jump buffer is only used on the fiber that
// set it: from a BIOS thread's fiber the jump is handed to that fiber, which
// performs it when it resumes (in fiber_mode_resumed).
[[noreturn]] void sched_jump() {
  void* owner = sched_env_owner();
  void* me = fiber_current();
  if (owner && me && me != owner) {
    g_sched_jump_pending = 1;
    // The loop keeps this fiber from going past the jump if anything switches to it again.
    for (;;) fiber_switch(owner);
  }
  longjmp(g_sched_env, 1);
}

// Runs as soon as a suspended fiber gets control back. A handed-over scheduler jump comes first,
// because it abandons this frame and the thread's registers need not be restored. An exception
// escape comes last and is taken only on the fiber that owns its jump buffer.
void fiber_mode_resumed(CpuContext* ctx, bool saved, uint32_t cur) {
  if (g_sched_jump_pending && fiber_current() == sched_env_owner()) {
    g_sched_jump_pending = 0;
    longjmp(g_sched_env, 1);
  }
  if (saved && sched_tcb_valid(ctx, cur)) {
    sched_set_current_tcb(ctx, cur);
    restore_context_from_tcb(ctx, cur);
  }
  if (g_exc_escape_code != 0 && g_exc_owner_fiber == fiber_current()) {
    const int code = g_exc_escape_code;
    // Cleared before the jump, so that the same escape is not taken again at the next resume.
    g_exc_escape_code = 0;
    overlay_shadow_deadline(safepoint_exception_entries());
    longjmp(g_exc_jmpbuf, code);
  }
}

// Serves the change-thread syscall; r5 holds the TCB to switch to. A result of 0 with ctx->pc 0
// lets the calling code go on after the syscall, while 1 makes it leave its function.
int change_thread(CpuContext* ctx) {
  const uint32_t new_tcb = ctx->gpr[5];
  // No switch happens in interrupt context: the current thread's saved state is loaded and the
  // interrupt is left through exc_escape. Without a current TCB the thread continues at EPC.
  if (irq_context_active()) {
    const uint32_t cur = sched_current_tcb(ctx);
    if (rd32(ctx, KERNEL_CURRENT_TCB_PTR) != 0 && cur != 0) {
      load_whole_context(ctx, cur);
      g_irq_resume_state = 2;
      g_rfe_seen = 0;
      exc_escape();
    }
    ctx->cop0[COP0_SR] = sr_pop(ctx->cop0[COP0_SR]);
    ctx->pc = ctx->cop0[COP0_EPC];
    return 1;
  }
  const bool hle = sched_hle_enabled() != 0;
  // A routine being captured as a data shard cannot be replayed across a
  // thread change, whichever scheduler performs it.
  shard_poison_thread();
  const uint32_t cur = sched_current_tcb(ctx);
  const bool cur_ok = sched_tcb_valid(ctx, cur);
  const bool new_ok = sched_tcb_valid(ctx, new_tcb);
  // Switching to oneself changes no register, so the caller just goes on.
  if (cur_ok && new_ok && cur == new_tcb) {
    ctx->pc = 0;
    return 0;
  }
  if (!cur_ok || !new_ok || sched_tcb_status(ctx, new_tcb) != TCB_STATUS_IN_USE) return reload_current(ctx);

  if (hle) {
    if (overlay_shadow_escape()) return 1;
    // The resume PC is the caller's return address, so the thread later continues behind the
    // function that made the syscall. A thread whose TCB is no longer in use is not saved, which
    // leaves its TCB as the kernel set it.
    if (sched_tcb_status(ctx, cur) == TCB_STATUS_IN_USE) save_context_to_tcb(ctx, cur, ctx->gpr[31]);
    sched_set_current_tcb(ctx, new_tcb);
    g_sched_pending_tcb = cur;
    g_sched_escape_pc = 0;
    // With this state and no escape PC, sched_run loads the current TCB, which is already the new
    // one.
    g_sched_state = SCHED_SWITCHED;
    if (parity_trace_enabled())
      parity_trace_record(3, ctx->pc, ctx->gpr[31], ctx->gpr[29], new_tcb, ctx_read_word, ctx);
    thread_trace_record(3, ctx, cur, new_tcb, ctx->gpr[31]);
    sched_jump();
  }

  // Fiber mode: every BIOS thread runs on its own host fiber.
  if (overlay_shadow_escape()) return 1;
  // A host thread can switch fibers only after it has become one itself, so this is done at the
  // first switch.
  if (!g_main_fiber) {
    g_main_fiber = fiber_convert_thread();
    if (!g_main_fiber) write_crash_file("psx_fiber_convert_thread failed");
  }
  void* me = fiber_current();
  FiberSlot* cs = fiber_slot_find(cur);
  if (!cs) cs = fiber_slot_alloc();
  cs->tcb = cur;
  cs->fiber = me;
  cs->ctx = ctx;
  cs->in_use = 1;
  // The main fiber is marked as not owned, which keeps it from being deleted as a thread's fiber.
  cs->owned = me != g_main_fiber ? 1 : 0;
  cs->done = 0;
  bool saved = false;
  const uint32_t cur_status = sched_tcb_status(ctx, cur);
  if (cur_status == TCB_STATUS_IN_USE) {
    save_context_to_tcb(ctx, cur, ctx->gpr[31]);
    saved = true;
  } else if (cur_status == TCB_STATUS_FREE) {
    // The thread has closed itself. Marking its fiber as done makes a later thread in the same TCB
    // start on a new fiber rather than in the middle of the old one's host stack.
    cs->done = 1;
  }
  FiberSlot* ns = fiber_slot_find(new_tcb);
  bool usable = ns && ns->fiber && !ns->done;
  // A finished fiber is deleted only now, when its TCB is used again. The running fiber is
  // excluded, because its stack is the one in use.
  if (ns && ns->done && ns->owned && ns->fiber && ns->fiber != fiber_current()) {
    fiber_delete(ns->fiber);
    ns->fiber = nullptr;
  }
  if (!usable) {
    if (!ns) ns = fiber_slot_alloc();
    ns->tcb = new_tcb;
    ns->ctx = ctx;
    ns->return_fiber = nullptr;
    ns->return_tcb = 0;
    ns->owned = 1;
    ns->done = 0;
    ns->fiber = fiber_create(static_cast<size_t>(sched_fiber_stack_kb()) * 1024u, thread_fiber_entry, ns);
    if (!ns->fiber) write_crash_file("psx_fiber_create failed for BIOS thread");
  }
  // Renewed at each switch, so a thread that ends goes back to the one that last switched to it.
  ns->return_fiber = cs->fiber;
  ns->return_tcb = cur;
  sched_set_current_tcb(ctx, new_tcb);
  restore_context_from_tcb(ctx, new_tcb);
  thread_trace_record(4, ctx, cur, new_tcb, 0);
  // Returns only when another fiber switches back to this one; by then the shared context holds
  // that other thread's registers.
  fiber_switch(ns->fiber);
  fiber_mode_resumed(ctx, saved, cur);
  ctx->pc = 0;
  return 0;
}

void append(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& out, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it needed, not what it stored, so a piece longer than 511
  // characters is appended cut to 511.
  if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

[[noreturn]] void misaligned_report(CpuContext* ctx, uint32_t target, uint32_t phys) {
  // Static storage keeps these 16 KB off the stack, which may be that of a thread's fiber.
  static char text[16384];
  std::string s;
  s.reserve(sizeof text);
  const uint32_t* g = ctx->gpr;
  append(s,
         "DISPATCH FATAL: misaligned target 0x%08X\n  aligned form: 0x%08X\n  physical:     0x%08X\n"
         "  cpu->pc:      0x%08X\n  $ra:          0x%08X\n  $t9:          0x%08X\n  $v0:          0x%08X\n"
         "  $a0:          0x%08X\n  $a1:          0x%08X\n  $a2:          0x%08X\n  $a3:          0x%08X\n"
         "  COP0_EPC:     0x%08X\n  COP0_SR:      0x%08X\n  COP0_Cause:   0x%08X\n",
         target, target & ~3u, phys, ctx->pc, g[31], g[25], g[2], g[4], g[5], g[6], g[7], ctx->cop0[COP0_EPC],
         ctx->cop0[COP0_SR], ctx->cop0[COP0_CAUSE]);
  const uint64_t total = recent_fn_total();
  const int shown = total < 32 ? static_cast<int>(total) : 32;
  append(s, "\n  dispatch_tail (last %d of %llu):\n", shown, static_cast<unsigned long long>(total));
  // Oldest entry first: with a total of 100 the indexes run from 68 to 99.
  for (int i = 0; i < shown; ++i) append(s, "    [%3d] 0x%08X\n", i, recent_fn_at(total - shown + i));
  const uint32_t values[2] = {target, target & ~3u};
  for (int k = 0; k < (values[0] != values[1] ? 2 : 1); ++k) {
    append(s, "\n  RAM scan for 0x%08X:\n", values[k]);
    int found = 0;
    // At most 16 hits are listed for each value, which keeps a common value from flooding the
    // report.
    for (uint32_t a = 0; a + 4 <= g_ram_size && found < 16; a += 4) {
      uint32_t w;
      std::memcpy(&w, g_ram_base + a, 4);
      if (w == values[k]) {
        append(s, "    RAM[0x%08X] = 0x%08X\n", a | 0x80000000u, w);
        ++found;
      }
    }
    if (!found) append(s, "    (not found in live PSX RAM)\n");
  }
  std::snprintf(text, sizeof text, "%s", s.c_str());
  std::fputs(text, stderr);
  std::fflush(stderr);
  // The crash file receives at most the first 2047 bytes of the report; stderr has been given all
  // of text.
  write_crash_file(text);
}

// Follows the short trampolines that a dispatch may land on; true with the
// destination in *out.
bool follow_trampoline(CpuContext* ctx, uint32_t target, uint32_t* out) {
  const uint32_t w0 = ctx->read32(target), w1 = ctx->read32(target + 4), w2 = ctx->read32(target + 8);
  const uint32_t op0 = mips_op(w0);
  auto is_jr = [](uint32_t w, uint32_t r) { return mips_op(w) == 0 && mips_funct(w) == 8 && mips_rs(w) == r; };
  if (op0 == 0 && mips_funct(w0) == 8) {
    *out = ctx->gpr[mips_rs(w0)];
    return true;
  }
  if (op0 == 2) {
    *out = (target & 0xF0000000u) | ((w0 & 0x3FFFFFFu) << 2);
    return true;
  }
  if (op0 == 9 && mips_rs(w0) == 0 && is_jr(w1, mips_rt(w0))) {
    // The instruction behind the jr sits in its delay slot and would run before the jump lands, so
    // its constant load is carried out here. A load into r0 is skipped because r0 must stay zero.
    if (mips_op(w2) == 9 && mips_rs(w2) == 0 && mips_rt(w2) != 0) ctx->gpr[mips_rt(w2)] = mips_simm(w2);
    *out = mips_simm(w0);
    return true;
  }
  // LUI with ORI joins the two halves, whereas ADDIU adds a signed low half: 0x8001 with 0xFFF0
  // gives 0x8001FFF0 for ORI but 0x8000FFF0 for ADDIU.
  if (op0 == 0x0F) {
    const uint32_t r = mips_rt(w0);
    uint32_t value;
    if (mips_op(w1) == 0x0D && mips_rs(w1) == r && mips_rt(w1) == r)
      value = (mips_imm(w0) << 16) | mips_imm(w1);
    else if (mips_op(w1) == 0x09 && mips_rs(w1) == r && mips_rt(w1) == r)
      value = (mips_imm(w0) << 16) + mips_simm(w1);
    else
      return false;
    if (is_jr(w2, r)) {
      *out = value;
      return true;
    }
    // Jump table: sll x, i, 2; addu r, r, x; lw r, off(r); jr r (or nop; jr r).
    const uint32_t w3 = ctx->read32(target + 12), w4 = ctx->read32(target + 16), w5 = ctx->read32(target + 20),
                   w6 = ctx->read32(target + 24);
    const bool sll = mips_op(w2) == 0 && mips_funct(w2) == 0 && mips_shamt(w2) == 2;
    const uint32_t x = mips_rd(w2), i = mips_rt(w2);
    const bool add = mips_op(w3) == 0 && (mips_funct(w3) == 0x21 || mips_funct(w3) == 0x20) && mips_rd(w3) == r &&
                     ((mips_rs(w3) == r && mips_rt(w3) == x) || (mips_rs(w3) == x && mips_rt(w3) == r));
    const bool lw = mips_op(w4) == 0x23 && mips_rs(w4) == r && mips_rt(w4) == r;
    const bool jr = is_jr(w5, r) || (w5 == 0 && is_jr(w6, r));
    // For a table at 0x80010000, index 3 and a load offset of 0x10, the destination is read from
    // 0x8001001C.
    if (sll && add && lw && jr) {
      // The LW's own offset is added too: the table's address is what the
      // instruction sequence actually loads from.
      *out = ctx->read32(value + 4 * ctx->gpr[i] + mips_simm(w4));
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- TCBs ------------------------------------------------------------------------

uint32_t ctx_read_word(CpuContext* ctx, uint32_t address) {
  return ctx->read32(address);
}

// Two steps: the kernel word holds the address of a cell, and that cell holds the current TCB. The
// result is 0 while the kernel has not set the pointer.
uint32_t sched_current_tcb(CpuContext* ctx) {
  const uint32_t p = rd32(ctx, KERNEL_CURRENT_TCB_PTR);
  return p ? rd32(ctx, p) : 0;
}

void sched_set_current_tcb(CpuContext* ctx, uint32_t tcb) {
  const uint32_t p = rd32(ctx, KERNEL_CURRENT_TCB_PTR);
  if (p) wr32(ctx, p, tcb);
}

uint32_t sched_tcb_status(CpuContext* ctx, uint32_t tcb) {
  return tcb ? rd32(ctx, tcb) : 0;
}

bool sched_tcb_valid(CpuContext* ctx, uint32_t t) {
  const uint32_t base = rd32(ctx, KERNEL_TCB_BASE), size = rd32(ctx, KERNEL_TCB_SIZE);
  // The subtraction is unsigned, so an address below the table wraps to a huge offset and fails
  // the size test. The remainder test refuses addresses inside an entry.
  return base != 0 && size != 0 && t - base < size && (t - base) % TCB_SIZE == 0;
}

void save_context_to_tcb(CpuContext* ctx, uint32_t t, uint32_t pc) {
  // Checked before the first write, so a refused save leaves the TCB untouched.
  if (pc == RETURN_TO_HOST_PC) sentinel_fatal(t, "save_context_to_tcb");
  for (uint32_t r = 1; r < 32; ++r)
    if (r != 26) wr32(ctx, t + TCB_OFF_REGS + 4 * (r - 1), ctx->gpr[r]);
  wr32(ctx, t + TCB_OFF_PC, pc);
  wr32(ctx, t + TCB_OFF_HI, ctx->hi);
  wr32(ctx, t + TCB_OFF_LO, ctx->lo);
  // SR is stored in the form it has after an exception entry; the pop on restore undoes the push.
  wr32(ctx, t + TCB_OFF_SR, sr_push(ctx->cop0[COP0_SR]));
  wr32(ctx, t + TCB_OFF_CAUSE, ctx->cop0[COP0_CAUSE]);
  ring_record(ctx, 0, t, pc);
}

void sched_save_current(CpuContext* ctx, uint32_t tcb, uint32_t resume_pc) {
  save_context_to_tcb(ctx, tcb, resume_pc);
}

uint32_t restore_context_from_tcb(CpuContext* ctx, uint32_t t) {
  for (uint32_t r = 1; r < 32; ++r)
    if (r != 26) ctx->gpr[r] = rd32(ctx, t + TCB_OFF_REGS + 4 * (r - 1));
  ctx->hi = rd32(ctx, t + TCB_OFF_HI);
  ctx->lo = rd32(ctx, t + TCB_OFF_LO);
  ctx->cop0[COP0_SR] = sr_pop(rd32(ctx, t + TCB_OFF_SR));
  ctx->cop0[COP0_CAUSE] = rd32(ctx, t + TCB_OFF_CAUSE);
  // Has to follow the load of CAUSE, which replaces the whole register with the value from the
  // time of the save.
  irq_sync_cause();
  const uint32_t pc = rd32(ctx, t + TCB_OFF_PC);
  // r26 does not come from the TCB: it receives the resume PC, which is why the loop above skips
  // it.
  ctx->gpr[26] = pc;
  if (pc == RETURN_TO_HOST_PC) sentinel_fatal(t, "restore_context_from_tcb");
  ring_record(ctx, 1, t, pc);
  return pc;
}

// ---- mode and switches --------------------------------------------------------------

int sched_hle_enabled() {
  if (env_cached_number(&g_env_hle_set, "PSX_HLE_SCHEDULER", kUnset, 10) != kUnset)
    return env_cached_flag(&g_env_hle_flag, "PSX_HLE_SCHEDULER", ENV_ON_UNLESS_ZERO) ? 1 : 0;
  return g_hle_default;
}

void sched_hle_default_set(int hle) {
  g_hle_default = hle ? 1 : 0;
}

void sched_print_mode() {
  std::printf("quillrune: thread scheduler = %s (PSX_HLE_SCHEDULER)\n",
              sched_hle_enabled() ? "HLE (deterministic TCB)" : "LLE (host fibers)");
}

uint32_t sched_fiber_stack_kb() {
  int64_t kb = env_cached_number(&g_env_fiber_stack_kb, "PSX_FIBER_STACK_KB", 1024, 10);
  if (kb <= 256) kb = 256;
  // The upper limit keeps the size in bytes within 32 bits: 0x3FFFFF KB is 0xFFFFFC00 bytes. Zero
  // and negative settings end up at 256 KB.
  if (kb > 0x3FFFFF) kb = 0x3FFFFF;
  return static_cast<uint32_t>(kb);
}

void sched_request_stop() {
  g_sched_stop = 1;
  // Outside the loop there is no valid jump buffer, so just the flag is set. Inside it, the
  // guest's host frames are abandoned and sched_run returns.
  if (g_sched_in_loop) {
    g_sched_escape_pc = 0;
    g_sched_state = SCHED_STOP;
    sched_jump();
  }
}
int sched_stop_requested() {
  return g_sched_stop;
}
void sched_stop_clear() {
  g_sched_stop = 0;
}
// Tells whether sched_fatal_restore has resumed the guest at a restored PC; sched_pending_clear
// resets this flag and leaves g_sched_pending_tcb alone.
int sched_irq_flag() {
  return g_sched_restored;
}
void sched_pending_clear() {
  g_sched_restored = 0;
}

void sched_fatal_restore(uint32_t pc) {
  // A PC of 0 has to be refused here, because sched_run reads it as no escape PC and would load
  // the current TCB instead.
  if (pc == 0 || pc == RETURN_TO_HOST_PC) fatalf("savestate restore: non-dispatchable resume PC 0x%08X", pc);
  g_sched_escape_pc = pc;
  g_sched_state = SCHED_RESUME_ESCAPE;
  g_sched_restored = 1;
  safepoint_set_hint(pc);
  sched_jump();
}

void sched_run(CpuContext* ctx) {
  // Recorded before the buffer is filled, so sched_jump can tell whether it runs on the fiber that
  // may use it.
  g_sched_env_fiber = fiber_current();
  g_sched_in_loop = 1;
  g_sched_state = SCHED_RUN;
  // A jump out of a safe point skips its caller's restore of the kind and the
  // latched PC: left in place, a stale kind refuses every later deferred switch.
  // A thread change jumps out of the dispatch frames that would put the
  // dispatch mode back; left at 1, compiled code would read as interpreted.
  const int32_t outer_kind = g_safepoint_kind;
  const uint32_t outer_latched = g_safepoint_latched_pc;
  const uint32_t outer_mode = g_dispatch_mode;
  for (;;) {
    // Armed again on each pass. The three saved outer values are not changed after setjmp, so they
    // are still defined when a long jump arrives here.
    if (setjmp(g_sched_env) != 0) {
      after_long_jump_reset();
      g_safepoint_kind = outer_kind;
      g_safepoint_latched_pc = outer_latched;
      g_dispatch_mode = outer_mode;
    }
    const int32_t state = g_sched_state;
    if (state == SCHED_GUEST_RETURNED || state == SCHED_STOP) {
      g_sched_in_loop = 0;
      return;
    }
    if (state == SCHED_FATAL) {
      g_sched_in_loop = 0;
      write_crash_file("scheduler: structured FATAL escape");
    }
    uint32_t entry;
    if (state == SCHED_RESUME_ESCAPE && g_sched_escape_pc != 0) {
      entry = g_sched_escape_pc;
      ctx->pc = entry;
      g_sched_state = SCHED_RUN;
      safepoint_set_hint(entry);
    } else {
      const uint32_t cur = sched_current_tcb(ctx);
      if (sched_tcb_valid(ctx, cur)) {
        entry = restore_context_from_tcb(ctx, cur);
        if (entry == 0 || entry == RETURN_TO_HOST_PC)
          fatalf("scheduler: TCB 0x%08X has non-dispatchable resume PC 0x%08X", cur, entry);
      } else {
        // Without a valid current TCB, for instance before the kernel has built its table, the
        // guest starts from the PC already in the context.
        entry = ctx->pc;
      }
      ctx->pc = entry;
      g_sched_state = SCHED_RUN;
    }
    biosmod_enter_exception(ctx, entry);
    const uint32_t pending = g_sched_pending_tcb;
    if (sched_tcb_valid(ctx, pending) && pending != sched_current_tcb(ctx)) {
      // Cleared before going round again, so the thread that gave way is resumed once per switch.
      // If it is already current there is nothing to switch, and the loop can end.
      g_sched_pending_tcb = 0;
      sched_set_current_tcb(ctx, pending);
      g_sched_state = SCHED_SWITCHED;
      continue;
    }
    uint32_t resim = 0;
    if (netplay_resim_resume_pc(ctx, &resim) && resim != 0) {
      g_sched_escape_pc = resim;
      g_sched_state = SCHED_RESUME_ESCAPE;
      continue;
    }
    g_sched_state = SCHED_GUEST_RETURNED;
    g_sched_in_loop = 0;
    return;
  }
}

// ---- syscalls and CPU exceptions ------------------------------------------------------

int cpu_syscall(CpuContext* ctx) {
  const uint32_t a0 = ctx->gpr[4];
  // Calls 1 and 2 enter and leave a critical section without running the guest's handler. Call 1
  // returns the previous interrupt-enable bit in r2; call 2 sets that bit and the hardware
  // interrupt mask bit 10.
  if (a0 == 1) {
    ctx->gpr[2] = ctx->cop0[COP0_SR] & 1u;
    ctx->cop0[COP0_SR] &= ~1u;
    ctx->pc = 0;
    return 0;
  }
  if (a0 == 2) {
    ctx->cop0[COP0_SR] |= 0x401u;
    ctx->pc = 0;
    return 0;
  }
  if (a0 == 3) return change_thread(ctx);
  if (ctx->read32(0x80000080u) == 0) fatalf("SYSCALL %u with no handler @ PC=0x%08X", a0, ctx->pc);
  ctx->cop0[COP0_EPC] = ctx->pc;
  // The branch-delay bit (31) is cleared: the SYSCALL's address is in EPC, and
  // a BD bit left over from an earlier exception would make the handler
  // resume one instruction early.
  ctx->cop0[COP0_CAUSE] = (ctx->cop0[COP0_CAUSE] & 0x7FFFFF83u) | 0x20u;
  const uint32_t sr = ctx->cop0[COP0_SR];
  ctx->cop0[COP0_SR] = sr_push(sr);
  // SR bit 22 selects the vector in ROM instead of the one in RAM.
  biosmod_enter_exception(ctx, (sr & (1u << 22)) ? 0xBFC00180u : 0x80000080u);
  return 1;
}

// Only prepares the registers and points ctx->pc at the vector; running the handler is left to the
// caller. An address error (code 4) at 0x80010008 in a delay slot gives EPC 0x80010004 and sets
// 0x80000010 in CAUSE.
void cpu_exception_enter(CpuContext* ctx, uint32_t code, uint32_t pc, uint32_t in_delay_slot) {
  // A fault in a delay slot belongs to its transfer: the handler returns to
  // the transfer, which runs again with its slot.
  ctx->cop0[COP0_EPC] = in_delay_slot ? pc - 4 : pc;
  ctx->cop0[COP0_CAUSE] =
      (ctx->cop0[COP0_CAUSE] & 0x4FFFFF83u) | ((code & 31u) << 2) | (in_delay_slot ? 0x80000000u : 0u);
  const uint32_t sr = ctx->cop0[COP0_SR];
  ctx->cop0[COP0_SR] = sr_push(sr);
  ctx->pc = (sr & (1u << 22)) ? 0xBFC00180u : 0x80000080u;
}

void cpu_address_exception(CpuContext* ctx, uint32_t code, uint32_t address, uint32_t pc, uint32_t in_delay_slot) {
  // COP0 register 8 is BadVaddr, where the guest's handler looks for the faulting address.
  ctx->cop0[8] = address;
  cpu_exception_enter(ctx, code, pc, in_delay_slot);
}

// Returns 1 when an exception was entered and ctx->pc points at the handler, 0 when the
// instruction has no effect and execution goes on. Opcode 0x31, for example, names unit 1, which
// SR bit 29 enables.
int cpu_reserved_instruction(CpuContext* ctx, uint32_t word, uint32_t pc, uint32_t in_delay_slot) {
  const uint32_t op = word >> 26;
  // COPz, LWCz and SWCz name their coprocessor in the opcode's low bits.
  const bool coprocessor = (op & 0x3Cu) == 0x10u || (op & 0x3Cu) == 0x30u || (op & 0x3Cu) == 0x38u;
  const uint32_t z = op & 3u;
  // SWC0 with COP0 usable raises nothing on the console (and stores nothing).
  if (op == 0x38u && (ctx->cop0[COP0_SR] & (1u << 28))) return 0;
  // COP1, COP3 and, while SR.CU2 is clear, the GTE (its moves, loads, stores
  // and commands): coprocessor unusable, naming the unit.
  if (coprocessor && z != 0) {
    if (ctx->cop0[COP0_SR] & (1u << (28 + z))) return 0;
    cpu_exception_enter(ctx, CPU_EXC_CPU, pc, in_delay_slot);
    // The unit number must be written after cpu_exception_enter, which clears these two bits.
    ctx->cop0[COP0_CAUSE] = (ctx->cop0[COP0_CAUSE] & ~0x30000000u) | (z << 28);
    return 1;
  }
  cpu_exception_enter(ctx, CPU_EXC_RI, pc, in_delay_slot);
  return 1;
}

void cpu_break(CpuContext*, uint32_t code, uint32_t pc) {
  fatalf("BREAK @ PC=0x%08X, code=0x%05X", pc, code);
}

void cpu_overflow(CpuContext* ctx) {
  fatalf("OVERFLOW @ PC=0x%08X", ctx->pc);
}

void cpu_address_error(CpuContext* ctx, uint32_t addr, uint32_t pc) {
  char msg[1024];
  const uint32_t* g = ctx->gpr;
  int n = std::snprintf(msg, sizeof msg,
                        "ADEL: addr=0x%08X PC=0x%08X ra=0x%08X v0=0x%08X a0=0x%08X t9=0x%08X (hit #%d)\n"
                        "  Callback table at 0x800DFEE0:",
                        addr, pc, g[31], g[2], g[4], g[25], 1);
  // snprintf returns the length it needed, so n can reach the buffer size; the test then ends the
  // loop before the remaining room underflows.
  for (int i = 0; i <= 10 && n > 0 && n < static_cast<int>(sizeof msg); ++i)
    n += std::snprintf(msg + n, sizeof msg - n, " [%d]=0x%08X", i, ctx->read32(0x800DFEE0u + 4u * i));
  if (n > 0 && n < static_cast<int>(sizeof msg))
    std::snprintf(msg + n, sizeof msg - n, "\n  Mask=0x%08X s0=0x%08X s1=0x%08X s2=0x%08X", ctx->read32(0x800DFF0Cu),
                  g[16], g[17], g[18]);
  write_crash_file(msg);
}

// fatalf and other callers that are declared noreturn rely on crash_fatal not coming back.
void write_crash_file(const char* message) {
  // Published whole through an exclusive temporary: a reader never sees half
  // a report, and a link planted in the working folder is never followed.
  char text[2048];
  const size_t len = safe_format(text, sizeof text, "%s\n", message);
  // The result is ignored on purpose of control flow: whether or not the file could be written,
  // the program still ends through crash_fatal.
  safe_publish("psx_crash.txt", text, len < sizeof text ? len : sizeof text - 1);
  crash_fatal(message);
}

// Decides what to do with a target that has no compiled code. The order matters: host returns and
// null targets go first, then I/O addresses, and the alignment check comes before the trampoline
// is read as whole words. Leaving ctx->pc at 0 means that there is nothing further to dispatch.
void dispatch_miss(CpuContext* ctx, uint32_t target, uint32_t phys) {
  if (target == RETURN_TO_HOST_PC) {
    if (irq_context_active()) {
      ctx->pc = 0;
      exc_escape();
    }
    ++g_reach_traps;
    ctx->pc = 0;
    return;
  }
  if (target == 0 || phys == 0xE10) {
    ctx->pc = 0;
    return;
  }
  // Code in the SPU's and the DMA controller's registers runs as the console
  // runs it. The scratchpad and the other I/O ports (the MDEC, the interrupt
  // controller among them) hold no code the CPU can fetch: the fetch ends in a
  // bus error, which the guest's handler takes.
  if (io_code_runs(phys)) {
    dispatch_io_code(ctx, target);
    return;
  }
  // The mask drops the segment bits, so 0x9F801000 and 0xBF801000 are both treated as 0x1F801000.
  // The unsigned difference makes addresses below the range fail the test.
  if (((target & 0x1FFFFFFFu) - 0x1F800000u) < 0x4000u) {
    cpu_exception_enter(ctx, CPU_EXC_IBE, target, 0);
    return;
  }
  if (target & 3) misaligned_report(ctx, target, phys);
  uint32_t dest;
  if (follow_trampoline(ctx, target, &dest)) {
    ctx->pc = dest;
    return;
  }
  unknown_dispatch_record(target, phys, ctx->gpr[31], ctx->gpr[4], ctx->gpr[5]);
  if (env_cached_flag(&g_env_fail_fast, "PSX_FAIL_FAST_UNKNOWN_DISPATCH", ENV_ON_UNLESS_ZERO)) {
    crash_write_report("fail_fast_unknown_dispatch", 0);
    fatalf(
        "FAIL-FAST unknown dispatch: addr=0x%08X phys=0x%08X ra=0x%08X a0=0x%08X a1=0x%08X — see "
        "psx_last_run_report.json\n(recompiler discovery gap: if addr is BIOS ROM, seed it — recompiler/seeds/ — "
        "and regen; PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log instead)\n",
        target, phys, ctx->gpr[31], ctx->gpr[4], ctx->gpr[5]);
  }
  // With fail-fast switched off, the unknown call is recorded and then skipped as if it had
  // nothing to run.
  ctx->pc = 0;
}

// ---- fibers ---------------------------------------------------------------------------

FiberSlot* fiber_slot_find(uint32_t tcb) {
  for (auto& s : g_fiber_slots)
    if (s.in_use && s.tcb == tcb) return &s;
  return nullptr;
}

// The caller gets a cleared slot already marked in use and has to fill in the TCB and the fiber. A
// finished thread keeps its slot, which change_thread reuses for the same TCB; a full table ends
// the program.
FiberSlot* fiber_slot_alloc() {
  for (auto& s : g_fiber_slots) {
    if (!s.in_use) {
      s = FiberSlot{};
      s.in_use = 1;
      return &s;
    }
  }
  write_crash_file("BIOS thread fiber table full");
}

// Body of a thread's fiber: it loads the thread's registers, runs the guest code until it returns,
// then hands control to the fiber that last switched here. It must not return, as there is no host
// caller behind it.
void thread_fiber_entry(void* param) {
  auto* slot = static_cast<FiberSlot*>(param);
  CpuContext* ctx = slot->ctx;
  sched_set_current_tcb(ctx, slot->tcb);
  const uint32_t pc = restore_context_from_tcb(ctx, slot->tcb);
  if (pc == RETURN_TO_HOST_PC) sentinel_fatal(slot->tcb, "thread_fiber_entry dispatch");
  if (pc != 0) biosmod_enter_exception(ctx, pc);
  // Set before the switch, so that change_thread never resumes this fiber but creates a new one if
  // the TCB is used again.
  slot->done = 1;
  if (slot->return_fiber) {
    if (sched_tcb_valid(ctx, slot->return_tcb)) {
      sched_set_current_tcb(ctx, slot->return_tcb);
      restore_context_from_tcb(ctx, slot->return_tcb);
    }
    fiber_switch(slot->return_fiber);
  }
  write_crash_file("BIOS thread fiber returned with no scheduler target");
}

void sched_reset_for_tests() {
  for (auto& s : g_fiber_slots) {
    // The fiber this runs on cannot be deleted, and one that is not owned, such as the main fiber,
    // is left alone; their slots are cleared all the same.
    if (s.in_use && s.owned && s.fiber && s.fiber != fiber_current()) fiber_delete(s.fiber);
    s = FiberSlot{};
  }
  g_sched_state = SCHED_RUN;
  g_sched_escape_pc = 0;
  g_sched_in_loop = 0;
  g_sched_pending_tcb = 0;
  g_sched_restored = 0;
  g_sched_stop = 0;
  g_hle_default = 1;
  g_sched_jump_pending = 0;
}
