#pragma once
// The interpreter's per-instruction steps that every instruction shares, and
// the whole step of the plain register instructions, kept inline so that the
// dispatcher's loop runs the common instruction without a call. Internal to
// the core: interp.cpp and dispatch.cpp include it.
#include <cstdint>
#include <cstring>

#include "core/cycles.h"
#include "core/dispatch_services.h"
#include "core/events.h"
#include "core/fntrace.h"
#include "core/interp.h"
#include "core/interp_ws.h"
#include "core/mips_decode.h"
#include "core/pages.h"

namespace interp_inline {

inline void set_reg(CpuContext* ctx, uint32_t r, uint32_t v) {
  ctx->gpr[r] = v;
  ctx->gpr[0] = 0;
}

// The precision hooks return at once while tracking is off, which generated
// code relies on too: the switch is tested here and the call spared.
inline void hook_alu(CpuContext* ctx, uint32_t word, uint32_t result, uint32_t a, uint32_t b) {
  if (__builtin_expect(pgxp_tracking_active != 0, 0)) pgxp_alu_hook(ctx, word, result, a, b);
}

// The plain charge, with its common case (no batch, no conservative stepping)
// kept inline: this runs for almost every interpreted instruction.
inline void charge_plain(uint32_t n) {
  if (g_cycle_batch == 0 && !g_event_step_conservative && !g_ovl_verify_replaying) {
    g_guest_cycles += n;
    if (!g_device_service_active && g_guest_cycles >= g_next_event_cycle) event_step();
    return;
  }
  interp_cycle_charge_pending(n);
}

inline void charge_scaled(uint32_t n) {
  if (g_cycle_scale != 0x10000u) {
    interp_cycle_charge(n);
    return;
  }
  charge_plain(n);
}

// Load-delay step of every non-load instruction. The slots of the registers
// the instruction names are cleared without branches: a register it does not
// name (or r0) clears the spare slot 32 instead, which nothing ever reads.
// The slots of registers 0..31 as four words, read before the step writes any
// of them (a wide read right after a byte write of the same bytes stalls), with
// the cursor slot's decrement applied to the copy as well.
struct SlotWords {
  uint64_t w0 = 0, w1 = 0, w2 = 0, w3 = 0;
  SlotWords() = default;
  explicit SlotWords(const uint8_t* slots) {
    std::memcpy(&w0, slots, 8);
    std::memcpy(&w1, slots + 8, 8);
    std::memcpy(&w2, slots + 16, 8);
    std::memcpy(&w3, slots + 24, 8);
  }
  // The byte of slot i (i < 32) is known to be nonzero.
  void decrement(uint32_t i) {
    const uint64_t d = 1ull << ((i & 7) * 8);
    const uint32_t w = (i >> 3) & 3;
    w0 -= w == 0 ? d : 0;
    w1 -= w == 1 ? d : 0;
    w2 -= w == 2 ? d : 0;
    w3 -= w == 3 ? d : 0;
  }
  bool zero() const { return (w0 | w1 | w2 | w3) == 0; }
};

inline void bookkeeping(CpuContext* ctx, uint32_t word) {
  uint8_t* const slots = ctx->delay_slots;
  const uint32_t cursor = ctx->delay_cursor;
  uint8_t* slot = &slots[cursor];
  SlotWords q(slots);
  if (*slot) {
    --*slot;
    q.decrement(cursor);
  } else if (!g_ovl_verify_replaying) {
    charge_scaled(1);
  }
  // Common case: no register has a load in flight and none is pending, so the
  // clears below would all be no-ops and only the spare slot changes.
  if (ctx->pending_load_reg == CPU_NO_REG) {
    if (q.zero()) {
      slots[CPU_NO_REG] = static_cast<uint8_t>(ctx->pending_load_latency);
      ctx->last_load_reg = CPU_NO_REG;
      return;
    }
  }
  const uint32_t op = word >> 26;
  const uint32_t rs = mips_rs(word), rt = mips_rt(word), rd = mips_rd(word);
  uint32_t flags = op == 0 ? kMipsRegUseSpecial[word & 63] : kMipsRegUsePrimary[op];
  if (op == 1 && (rt & 0x1E) == 0x10) flags |= 8;
  slots[((flags & 1) && rs) ? rs : 32] = 0;
  slots[((flags & 2) && rt) ? rt : 32] = 0;
  slots[((flags & 4) && rd) ? rd : 32] = 0;
  slots[(flags & 8) ? 31 : 32] = 0;
  const uint8_t p = ctx->pending_load_reg;
  slots[p] = static_cast<uint8_t>(ctx->pending_load_latency);
  ctx->last_load_reg = p;
  ctx->delay_cursor |= static_cast<uint8_t>(p & 31);
  ctx->pending_load_reg = CPU_NO_REG;
}

inline void fetch_charge(CpuContext* ctx, uint32_t pc) {
  if (g_ovl_verify_replaying) return;
  const int32_t e = g_icache_enabled;
  if (e < 0)
    fetch_hook(ctx, pc);
  else if (e > 0 && g_icache_tags[(pc & 0xFFC) / 4] != pc)
    icache_fetch(ctx, pc);
}

// Marks pc in the interpreted-coverage plane for the overlay capture.
inline void coverage_mark(uint32_t pc) {
  const uint32_t p = pc & 0x1FFFFFFFu;
  if (!(pc & 3) && p < g_ram_size) {
    uint32_t& cw = g_capture_planes.plane[CAPTURE_INTERPRETED][p >> 7];
    const uint32_t bit = 1u << ((pc >> 2) & 31);
    if (!(cw & bit)) {
      cw |= bit;
      g_capture_planes.page_bits[(p >> 17) & 63] |= 1u << ((pc >> 12) & 31);
    }
  }
}

inline void hook_load(CpuContext* ctx, uint32_t word, uint32_t address, uint32_t value) {
  if (__builtin_expect(pgxp_tracking_active != 0, 0)) pgxp_load_hook(ctx, word, address, value);
}
inline void hook_store(CpuContext* ctx, uint32_t word, uint32_t address, uint32_t value) {
  if (__builtin_expect(pgxp_tracking_active != 0, 0)) pgxp_store_hook(ctx, word, address, value);
}

// The whole step of an aligned LW or SW outside the kernel area and ROM (where
// loads keep the R3000 delay slot), with the conditions of quick_step below.
// The address is formed before any effect: a misaligned one takes the
// general step, which raises the address error.
inline bool quick_memory_step(CpuContext* ctx, uint32_t pc, uint32_t word) {
  const uint32_t op = word >> 26;
  if (op != 0x23 && op != 0x2B) return false;
  const uint32_t p = pc & 0x1FFFFFFFu;
  if (p < 0x10000u || (pc & 0x1FF80000u) == 0x1FC00000u) return false;
  if (__builtin_expect(g_interp_pending_load.active | static_cast<uint32_t>(g_mod_site_hook_count) |
                           static_cast<uint32_t>(g_draw_distance_clamp_active | g_ws_sites_configured),
                       0))
    return false;
  uint32_t* const gpr = ctx->gpr;
  const uint32_t rs = mips_rs(word), rt = mips_rt(word);
  const uint32_t a = gpr[rs] + mips_simm(word);
  if (a & 3) return false;
  coverage_mark(pc);
  fetch_charge(ctx, pc);
  if (op == 0x23) {
    const uint32_t v = interp_load32(ctx, a, rt, 1u << rs);
    set_reg(ctx, rt, v);
    if (rt) hook_load(ctx, word, a, v);
    return true;
  }
  bookkeeping(ctx, word);
  g_last_store_pc = pc;
  ctx->write32(a, gpr[rt]);
  hook_store(ctx, word, a, gpr[rt]);
  return true;
}

// SPECIAL functions with a plain register effect: the shifts (0, 2, 3, 4, 6,
// 7), ADD..NOR (0x20..0x27), SLT and SLTU (0x2A, 0x2B).
constexpr uint64_t kQuickSpecial = 0xDDull | (0xFFull << 0x20) | (3ull << 0x2A);

// The value of a plain SPECIAL register instruction (kQuickSpecial's functions).
inline uint32_t plain_special_value(uint32_t word, uint32_t a, uint32_t b) {
  const uint32_t sh = mips_shamt(word);
  uint32_t v;
  switch (word & 63) {
    case 0x00:
      v = b << sh;
      break;
    case 0x02:
      v = b >> sh;
      break;
    case 0x03:
      v = static_cast<uint32_t>(static_cast<int32_t>(b) >> sh);
      break;
    case 0x04:
      v = b << (a & 31);
      break;
    case 0x06:
      v = b >> (a & 31);
      break;
    case 0x07:
      v = static_cast<uint32_t>(static_cast<int32_t>(b) >> (a & 31));
      break;
    case 0x20:
    case 0x21:
      v = a + b;
      break;
    case 0x22:
    case 0x23:
      v = a - b;
      break;
    case 0x24:
      v = a & b;
      break;
    case 0x25:
      v = a | b;
      break;
    case 0x26:
      v = a ^ b;
      break;
    case 0x27:
      v = ~(a | b);
      break;
    case 0x2A:
      v = static_cast<int32_t>(a) < static_cast<int32_t>(b);
      break;
    default:
      v = a < b;
      break;
  }
  return v;
}

// The value of an immediate arithmetic or logic instruction or LUI (opcodes 0x08..0x0F).
inline uint32_t plain_immediate_value(uint32_t op, uint32_t a, uint32_t imm, uint32_t simm) {
  uint32_t v;
  switch (op) {
    case 0x08:
    case 0x09:
      v = a + simm;
      break;
    case 0x0A:
      v = static_cast<int32_t>(a) < static_cast<int32_t>(simm);
      break;
    case 0x0B:
      v = a < simm;
      break;
    case 0x0C:
      v = a & imm;
      break;
    case 0x0D:
      v = a | imm;
      break;
    case 0x0E:
      v = a ^ imm;
      break;
    default:
      v = imm << 16;
      break;
  }
  return v;
}

// The whole step of a plain register instruction (shifts, register and
// immediate arithmetic and logic, LUI) when nothing needs the general step: no
// kernel-area load pending and no instruction-site hooks. The effects and
// their order are those of interp_step; such an instruction never transfers
// control, faults or is refused, so it always falls through to pc + 4.
// False, with nothing done, when the word needs interp_step.
inline bool quick_step(CpuContext* ctx, uint32_t pc, uint32_t word) {
  const uint32_t op = word >> 26;
  if (op == 0 ? !((kQuickSpecial >> (word & 63)) & 1) : (op - 8u) > 7u) return quick_memory_step(ctx, pc, word);
  if (__builtin_expect(g_interp_pending_load.active | static_cast<uint32_t>(g_mod_site_hook_count) |
                           static_cast<uint32_t>(g_draw_distance_clamp_active | g_ws_sites_configured),
                       0))
    return false;
  uint32_t* const gpr = ctx->gpr;
  coverage_mark(pc);
  fetch_charge(ctx, pc);
  bookkeeping(ctx, word);
  const uint32_t rs = mips_rs(word), rt = mips_rt(word);
  if (op == 0) {
    const uint32_t rd = mips_rd(word);
    const uint32_t a = gpr[rs], b = gpr[rt];
    const uint32_t v = plain_special_value(word, a, b);
    const uint32_t f = word & 63;
    // The precision hook sees a shift's value and amount, no operands for SLT and SLTU.
    const uint32_t ha = f < 8 ? b : f >= 0x2A ? 0 : a;
    const uint32_t hb = f < 4 ? mips_shamt(word) : f < 8 ? a : f >= 0x2A ? 0 : b;
    set_reg(ctx, rd, v);
    hook_alu(ctx, word, v, ha, hb);
    return true;
  }
  const uint32_t a = gpr[rs];
  const uint32_t imm = mips_imm(word), simm = mips_simm(word);
  const uint32_t v = plain_immediate_value(op, a, imm, simm);
  const uint32_t hb = op <= 0x09 ? simm : imm;
  set_reg(ctx, rt, v);
  // SLTI, SLTIU and LUI report no operands to the precision hook.
  if (op == 0x0A || op == 0x0B || op == 0x0F)
    hook_alu(ctx, word, v, 0, 0);
  else
    hook_alu(ctx, word, v, a, hb);
  return true;
}

// True when the whole run state is the plain one that quiet_step assumes: no
// kernel-area load pending, no instruction-site hooks, no draw-distance clamp or widescreen sites, precision tracking
// off, no verify replay, no conservative stepping, no scaled cycles, the devices not being serviced and the instruction
// cache read. Only a call out of the step (the event step, a cache miss, a store) can change any of it, so the
// dispatcher tests it once and again only after such a call.
inline bool quiet_state() {
  return (g_interp_pending_load.active | static_cast<uint32_t>(g_mod_site_hook_count) |
          static_cast<uint32_t>(g_draw_distance_clamp_active | g_ws_sites_configured) |
          static_cast<uint32_t>(pgxp_tracking_active) | static_cast<uint32_t>(g_ovl_verify_replaying) |
          static_cast<uint32_t>(g_event_step_conservative) | (g_cycle_scale ^ 0x10000u) |
          static_cast<uint32_t>(g_device_service_active)) == 0 &&
         g_icache_enabled >= 0;
}

enum QuietResult { kQuietNotTaken = 0, kQuietDone = 1, kQuietDoneRecheck = 2, kQuietTransfer = 3 };

// True when quiet_step<true> takes word at pc with the registers as they are:
// a plain register instruction, or an aligned LW or SW outside the kernel area
// and ROM.
inline bool quiet_slot_ok(const CpuContext* ctx, uint32_t pc, uint32_t word) {
  const uint32_t op = word >> 26;
  if (op == 0 ? ((kQuickSpecial >> (word & 63)) & 1) != 0 : (op - 8u) <= 7u) return true;
  if (op != 0x23 && op != 0x2B) return false;
  if ((pc & 0x1FFFFFFFu) < 0x10000u || (pc & 0x1FF80000u) == 0x1FC00000u) return false;
  return ((ctx->gpr[mips_rs(word)] + mips_simm(word)) & 3) == 0;
}

// quick_step's register instructions, LW and SW under quiet_state(): the same
// effects in the same order, with the tests that the state settles left out.
// kQuietDone only when the step called nothing and left the load-delay fields
// settled (no slot counting, no load pending: the common case of bookkeeping);
// kQuietDoneRecheck otherwise, and the state must then be tested again.
// `settled` tells that the previous step returned kQuietDone: the fields are
// then exactly as that step left them, and the common case only charges.
// Outside a delay slot (kSlot false) it also takes BEQ, BNE, BLEZ and BGTZ
// whose delay slot it would take: the branch, its delay slot (counted in
// g_dirty_ram_insns as the general step counts it) and the resume PC, as
// interp_step does them; kQuietTransfer then.
template <bool kSlot>
[[gnu::always_inline]] inline int quiet_step(CpuContext* ctx, uint32_t pc, uint32_t word, bool settled) {
  const uint32_t op = word >> 26;
  const bool reg_op = op == 0 ? ((kQuickSpecial >> (word & 63)) & 1) != 0 : (op - 8u) <= 7u;
  uint32_t* const gpr = ctx->gpr;
  const uint32_t rs = mips_rs(word), rt = mips_rt(word);
  uint32_t address = 0;
  uint32_t slot_word = 0;
  bool branch = false;
  if (!reg_op) {
    if (!kSlot && op - 4u <= 3u) {
      std::memcpy(&slot_word, g_ram_base + (interp_ram_offset(pc + 4) & 0x7FFFFCu), 4);
      if (!quiet_slot_ok(ctx, pc + 4, slot_word)) return kQuietNotTaken;
      branch = true;
    } else {
      if (op != 0x23 && op != 0x2B) return kQuietNotTaken;
      if ((pc & 0x1FFFFFFFu) < 0x10000u || (pc & 0x1FF80000u) == 0x1FC00000u) return kQuietNotTaken;
      address = gpr[rs] + mips_simm(word);
      if (address & 3) return kQuietNotTaken;
    }
  }
  int result = kQuietDone;
  coverage_mark(pc);
  if (g_icache_enabled > 0 && g_icache_tags[(pc & 0xFFC) / 4] != pc) {
    icache_fetch(ctx, pc);
    result = kQuietDoneRecheck;
  }
  if (op == 0x23) {
    const uint32_t v = interp_load32(ctx, address, rt, 1u << rs);
    set_reg(ctx, rt, v);
    return kQuietDoneRecheck;
  }
  // Load-delay step (bookkeeping above, with the plain charge). Settled
  // fields have every slot of 0..31 at zero, so the cursor's slot is zero and
  // the common case rewrites the spare slot and last_load_reg with the values
  // they already hold.
  uint8_t* const slots = ctx->delay_slots;
  const uint32_t cursor = ctx->delay_cursor;
  uint8_t* slot = &slots[cursor];
  SlotWords q;
  if (!settled) q = SlotWords(slots);
  if (!settled && *slot) {
    --*slot;
    q.decrement(cursor);
  } else if (__builtin_expect(g_cycle_batch != 0, 0)) {
    // Access charges of a load are still batched: the plain charge folds them.
    interp_cycle_charge_pending(1);
    result = kQuietDoneRecheck;
  } else {
    g_guest_cycles += 1;
    if (g_guest_cycles >= g_next_event_cycle) {
      event_step();
      result = kQuietDoneRecheck;
    }
  }
  if (settled) {
  } else if (ctx->pending_load_reg == CPU_NO_REG && q.zero()) {
    slots[CPU_NO_REG] = static_cast<uint8_t>(ctx->pending_load_latency);
    ctx->last_load_reg = CPU_NO_REG;
  } else {
    result = kQuietDoneRecheck;
    const uint32_t rd = mips_rd(word);
    uint32_t flags = op == 0 ? kMipsRegUseSpecial[word & 63] : kMipsRegUsePrimary[op];
    slots[((flags & 1) && rs) ? rs : 32] = 0;
    slots[((flags & 2) && rt) ? rt : 32] = 0;
    slots[((flags & 4) && rd) ? rd : 32] = 0;
    slots[32] = 0;
    const uint8_t p = ctx->pending_load_reg;
    slots[p] = static_cast<uint8_t>(ctx->pending_load_latency);
    ctx->last_load_reg = p;
    ctx->delay_cursor |= static_cast<uint8_t>(p & 31);
    ctx->pending_load_reg = CPU_NO_REG;
  }
  if (op == 0x2B) {
    g_last_store_pc = pc;
    ctx->write32(address, gpr[rt]);
    return kQuietDoneRecheck;
  }
  if (!kSlot && branch) {
    const int32_t a = static_cast<int32_t>(gpr[rs]);
    const bool taken = op == 4 ? gpr[rs] == gpr[rt] : op == 5 ? gpr[rs] != gpr[rt] : op == 6 ? a <= 0 : a > 0;
    bool faulted = false;
    // The word prefetched above stands only while nothing was called since:
    // otherwise the general delay slot fetches and runs it.
    if (result == kQuietDone && quiet_step<true>(ctx, pc + 4, slot_word, true) != kQuietNotTaken)
      ++g_dirty_ram_insns;
    else
      faulted = interp_run_delay_slot(ctx, pc + 4);
    if (!faulted) ctx->pc = taken ? mips_branch_target(pc, word) : pc + 8;
    return kQuietTransfer;
  }
  if (op == 0) {
    const uint32_t a = gpr[rs], b = gpr[rt];
    const uint32_t v = plain_special_value(word, a, b);
    set_reg(ctx, mips_rd(word), v);
    return result;
  }
  const uint32_t a = gpr[rs];
  const uint32_t imm = mips_imm(word), simm = mips_simm(word);
  const uint32_t v = plain_immediate_value(op, a, imm, simm);
  set_reg(ctx, rt, v);
  return result;
}

// A stretch of plain register instructions (quick_step's register kinds)
// falling through on one page, run while the state is the one a kQuietDone
// step leaves (quiet_state() holds, the load-delay fields settled): each with
// exactly the effects quiet_step<false> gives it then, in order. Stops before
// an instruction that needs anything else: another kind, an instruction-cache
// miss, a batched charge, a charge that reaches the event deadline, or a
// fall-through the dispatcher must test (page end, stop PC). At most `limit`
// instructions; returns the count run, with *pc at the next one. The guest
// clock and the instruction count live in locals meanwhile: nothing is called.
[[gnu::noinline]] inline uint32_t quiet_stretch(CpuContext* ctx, uint32_t* pc, uint32_t stop_pc, uint32_t limit) {
  uint32_t cur = *pc;
  if (g_cycle_batch != 0 || (cur & 3)) return 0;
  uint32_t* const gpr = ctx->gpr;
  // Everything below stays on cur's page: its host words, its coverage words
  // (coverage_mark's tests are the same for every aligned word of the page)
  // and its page bit are found once.
  const uint8_t* const words = g_ram_base + (interp_ram_offset(cur) & 0x7FF000u);
  const uint32_t p = cur & 0x1FFFFFFFu;
  uint32_t* const cover = p < g_ram_size ? &g_capture_planes.plane[CAPTURE_INTERPRETED][(p & ~0xFFFu) >> 7] : nullptr;
  uint32_t& page_word = g_capture_planes.page_bits[(p >> 17) & 63];
  const uint32_t page_bit = 1u << ((cur >> 12) & 31);
  const uint32_t* const tags = g_icache_enabled > 0 ? g_icache_tags : nullptr;
  // The limits that do not depend on the words, made once: the page end, the
  // stop PC and the event deadline (an instruction whose charge reaches it is
  // left to the general step).
  const uint64_t cycles0 = g_guest_cycles;
  const uint64_t deadline = g_next_event_cycle;
  uint32_t room = (0xFFCu - (cur & 0xFFCu)) / 4;  // words after cur on its page
  if (stop_pc - (cur + 4) < room * 4u && (stop_pc & 3) == 0) room = (stop_pc - (cur + 4)) / 4;
  if (room > limit) room = limit;
  if (deadline <= cycles0 + 1) return 0;
  if (deadline - cycles0 - 1 < room) room = static_cast<uint32_t>(deadline - cycles0 - 1);
  uint32_t n = 0;
  for (; n < room; ++n) {
    const uint32_t next = cur + 4;
    uint32_t word;
    std::memcpy(&word, words + (cur & 0xFFCu), 4);
    const uint32_t op = word >> 26;
    if (op == 0 ? !((kQuickSpecial >> (word & 63)) & 1) : (op - 8u) > 7u) break;
    if (tags && tags[(cur & 0xFFC) / 4] != cur) break;
    if (cover) {
      uint32_t& cw = cover[(cur & 0xFFFu) >> 7];
      const uint32_t bit = 1u << ((cur >> 2) & 31);
      if (!(cw & bit)) {
        cw |= bit;
        page_word |= page_bit;
      }
    }
    const uint32_t rs = mips_rs(word), rt = mips_rt(word);
    if (op == 0) {
      gpr[mips_rd(word)] = plain_special_value(word, gpr[rs], gpr[rt]);
    } else {
      gpr[rt] = plain_immediate_value(op, gpr[rs], mips_imm(word), mips_simm(word));
    }
    gpr[0] = 0;
    cur = next;
  }
  g_guest_cycles = cycles0 + n;
  g_dirty_ram_insns += n;
  *pc = cur;
  return n;
}

}  // namespace interp_inline
