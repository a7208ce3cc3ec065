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
#include "core/hooks/widescreen_sites.h"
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

// Load bookkeeping of a RAM load on the interpreter's direct path, with the
// charge function of the caller (the interpreter's batched access charge).
template <class Charge>
[[gnu::always_inline]] inline void ram_load_bookkeeping(CpuContext* ctx, uint32_t reg, uint32_t mask, Charge&& charge) {
  uint8_t* const slots = ctx->delay_slots;
  uint8_t* const slot = &slots[ctx->delay_cursor];
  if (*slot)
    --*slot;
  else
    charge(1u);
  mask &= ~1u;
  while (mask) {
    slots[__builtin_ctz(mask)] = 0;
    mask &= mask - 1;
  }
  // A load into the register whose load is still pending commits into slot 0
  // and leaves the cursor where it is.
  uint8_t p = ctx->pending_load_reg;
  if (p == reg) p = 0;
  slots[p] = static_cast<uint8_t>(ctx->pending_load_latency);
  ctx->last_load_reg = p;
  ctx->delay_cursor |= static_cast<uint8_t>(p & 31);
  ctx->pending_load_reg = CPU_NO_REG;
  slots[ctx->delay_cursor] = 0;
  ctx->delay_cursor = 0;
  ctx->pending_load_latency = 5;
  charge(5u + ((ctx->last_load_reg >> 4) & 2u));
  ctx->pending_load_reg = static_cast<uint8_t>(reg);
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

// Whether the load-delay fields are as a step in the common case leaves them:
// no slot of 0..31 counting and no load pending.
inline bool fields_settled(const CpuContext* ctx) {
  return ctx->pending_load_reg == CPU_NO_REG && SlotWords(ctx->delay_slots).zero() &&
         ctx->last_load_reg == CPU_NO_REG &&
         ctx->delay_slots[CPU_NO_REG] == static_cast<uint8_t>(ctx->pending_load_latency);
}

// What quiet_run needs of an instruction word, worked out once and kept by its
// place in a page (quiet_decoded_page). `word` tells which word an entry
// describes, and every use compares it with the word in memory first: a store,
// a DMA or a state load that changes the code only makes the next visit decode
// it again, and no invalidation is needed.
enum QuietKind : uint8_t {
  kQuietSll,
  kQuietSrl,
  kQuietSra,
  kQuietSllv,
  kQuietSrlv,
  kQuietSrav,
  kQuietAdd,  // ADD and ADDU (ADD never traps here)
  kQuietSub,  // SUB and SUBU
  kQuietAnd,
  kQuietOr,
  kQuietXor,
  kQuietNor,
  kQuietSlt,
  kQuietSltu,
  kQuietAddi,  // ADDI and ADDIU
  kQuietSlti,
  kQuietSltiu,
  kQuietAndi,
  kQuietOri,
  kQuietXori,
  kQuietLui,
  kQuietNop,  // any of those above whose destination is r0: it writes nothing
  kQuietLw,
  kQuietSw,
  kQuietBeq,
  kQuietBne,
  kQuietBlez,
  kQuietBgtz,
  kQuietOther,  // anything else: the general step's
};

struct QuietDecoded {
  uint32_t word;
  uint8_t kind;      // QuietKind
  uint8_t d, s, t;   // destination and the two operand registers
  uint32_t imm;      // shift amount, immediate as the operation uses it, LUI's value, branch offset in bytes
  uint8_t named[3];  // slots the load-delay step clears: the registers named, 32 for none (and for r0)
  uint8_t pad;
  uint32_t kept;  // every register but those of `named`
};

// The decoding of one word (any word: kQuietOther for those quiet_run leaves alone).
inline QuietDecoded quiet_decode(uint32_t word) {
  QuietDecoded e{};
  e.word = word;
  const uint32_t op = word >> 26;
  const uint32_t rs = mips_rs(word), rt = mips_rt(word), rd = mips_rd(word);
  const uint32_t flags = op == 0 ? kMipsRegUseSpecial[word & 63] : kMipsRegUsePrimary[op];
  e.named[0] = static_cast<uint8_t>(((flags & 1) && rs) ? rs : 32);
  e.named[1] = static_cast<uint8_t>(((flags & 2) && rt) ? rt : 32);
  e.named[2] = static_cast<uint8_t>(((flags & 4) && rd) ? rd : 32);
  e.kept = ~static_cast<uint32_t>((1ull << e.named[0]) | (1ull << e.named[1]) | (1ull << e.named[2]));
  e.s = static_cast<uint8_t>(rs);
  e.t = static_cast<uint8_t>(rt);
  e.d = static_cast<uint8_t>(rd);
  e.kind = kQuietOther;
  switch (op ? kMipsPrimaryOps[op] : kMipsSpecialOps[word & 63]) {
    // clang-format off
    case MipsOp::SLL: e.kind = kQuietSll; e.imm = mips_shamt(word); break;
    case MipsOp::SRL: e.kind = kQuietSrl; e.imm = mips_shamt(word); break;
    case MipsOp::SRA: e.kind = kQuietSra; e.imm = mips_shamt(word); break;
    case MipsOp::SLLV: e.kind = kQuietSllv; break;
    case MipsOp::SRLV: e.kind = kQuietSrlv; break;
    case MipsOp::SRAV: e.kind = kQuietSrav; break;
    case MipsOp::ADD: case MipsOp::ADDU: e.kind = kQuietAdd; break;
    case MipsOp::SUB: case MipsOp::SUBU: e.kind = kQuietSub; break;
    case MipsOp::AND: e.kind = kQuietAnd; break;
    case MipsOp::OR: e.kind = kQuietOr; break;
    case MipsOp::XOR: e.kind = kQuietXor; break;
    case MipsOp::NOR: e.kind = kQuietNor; break;
    case MipsOp::SLT: e.kind = kQuietSlt; break;
    case MipsOp::SLTU: e.kind = kQuietSltu; break;
    case MipsOp::ADDI: case MipsOp::ADDIU: e.kind = kQuietAddi; e.d = e.t; e.imm = mips_simm(word); break;
    case MipsOp::SLTI: e.kind = kQuietSlti; e.d = e.t; e.imm = mips_simm(word); break;
    case MipsOp::SLTIU: e.kind = kQuietSltiu; e.d = e.t; e.imm = mips_simm(word); break;
    case MipsOp::ANDI: e.kind = kQuietAndi; e.d = e.t; e.imm = mips_imm(word); break;
    case MipsOp::ORI: e.kind = kQuietOri; e.d = e.t; e.imm = mips_imm(word); break;
    case MipsOp::XORI: e.kind = kQuietXori; e.d = e.t; e.imm = mips_imm(word); break;
    case MipsOp::LUI: e.kind = kQuietLui; e.d = e.t; e.imm = mips_imm(word) << 16; break;
    case MipsOp::LW: e.kind = kQuietLw; e.imm = mips_simm(word); break;
    case MipsOp::SW: e.kind = kQuietSw; e.imm = mips_simm(word); break;
    case MipsOp::BEQ: e.kind = kQuietBeq; e.imm = mips_simm(word) << 2; break;
    case MipsOp::BNE: e.kind = kQuietBne; e.imm = mips_simm(word) << 2; break;
    case MipsOp::BLEZ: e.kind = kQuietBlez; e.imm = mips_simm(word) << 2; break;
    case MipsOp::BGTZ: e.kind = kQuietBgtz; e.imm = mips_simm(word) << 2; break;
    // clang-format on
    default:
      break;
  }
  if (e.kind <= kQuietLui && e.d == 0) e.kind = kQuietNop;
  return e;
}

// The decoded words of the page holding physical address p: a few pages share
// the entries by page number. Every entry describes its own word correctly
// from the start (they begin as the decoding of word 0), whichever page used it last.
inline QuietDecoded* quiet_decoded_page(uint32_t p) {
  constexpr uint32_t kPages = 8;
  static QuietDecoded* const pages = [] {
    static QuietDecoded all[kPages * 1024];
    const QuietDecoded zero = quiet_decode(0);
    for (QuietDecoded& e : all) e = zero;
    return all;
  }();
  return pages + ((p >> 12) & (kPages - 1)) * 1024;
}

// The load-delay step of an instruction whose fields are not settled, without
// its charge: bit 0 of the result asks for the one-cycle charge (no shadow
// absorbed it), bit 1 tells that the fields are settled now. `live` has a bit
// for every register 0..31 whose slot may be non-zero; the step keeps it so.
// When no load is pending and no slot counts, the clears and the commit
// rewrite what the fields hold, which is the common case of bookkeeping.
[[gnu::always_inline]] inline uint32_t quiet_fields_step_inline(CpuContext* ctx, const QuietDecoded& e,
                                                                uint32_t& live) {
  uint8_t* const slots = ctx->delay_slots;
  uint8_t* const slot = &slots[ctx->delay_cursor];
  uint32_t result = 0;
  if (*slot)
    --*slot;
  else
    result = 1;
  slots[e.named[0]] = 0;
  slots[e.named[1]] = 0;
  slots[e.named[2]] = 0;
  slots[32] = 0;
  live &= e.kept;
  const uint8_t pl = ctx->pending_load_reg;
  slots[pl] = static_cast<uint8_t>(ctx->pending_load_latency);
  ctx->last_load_reg = pl;
  ctx->delay_cursor |= static_cast<uint8_t>(pl & 31);
  ctx->pending_load_reg = CPU_NO_REG;
  if (pl != CPU_NO_REG) {
    live |= 1u << pl;
    return result;
  }
  if (live != 0) {
    if (!SlotWords(slots).zero()) return result;
    live = 0;
  }
  return result | 2;
}
// The same out of line, for the branches and stores of quiet_run.
[[gnu::noinline]] inline uint32_t quiet_fields_step(CpuContext* ctx, const QuietDecoded& e, uint32_t& live) {
  return quiet_fields_step_inline(ctx, e, live);
}

// The guest clock, the charge batch and the instruction count held in locals
// while quiet_run calls nothing, with the charges of the interpreter under
// quiet_state() and a deadline known to lie beyond every charge made (so no
// due test can fire and none is made).
struct QuietClock {
  uint64_t cycles = g_guest_cycles;
  uint32_t batch = g_cycle_batch;
  uint32_t limit = g_cycle_batch_limit;
  uint64_t insns = g_dirty_ram_insns;
  [[gnu::always_inline]] void store() const {
    g_guest_cycles = cycles;
    g_cycle_batch = batch;
    g_cycle_batch_limit = limit;
    g_dirty_ram_insns = insns;
  }
  // The plain charge of one cycle: a batch left by a load's access charges is folded in.
  [[gnu::always_inline]] void charge_one() {
    if (__builtin_expect(batch != 0, 0)) {
      cycles += batch;
      batch = 0;
      limit = 0;
    }
    cycles += 1;
  }
  // The batched charge (interp_access_charge), which holds small charges back
  // until they reach the deadline or 64 cycles at call depth 0.
  [[gnu::always_inline]] void charge_batched(uint32_t n, uint64_t deadline) {
    const uint32_t sum = batch + n;
    if (g_guest_call_depth > 0) {
      batch = sum;
    } else if (batch == 0) {
      const uint64_t ahead = deadline - cycles;  // the deadline lies ahead
      limit = ahead < 64 ? static_cast<uint32_t>(ahead) : 64u;
      if (sum < limit)
        batch = sum;
      else
        cycles += n;
    } else if (sum < limit) {
      batch = sum;
    } else {
      batch = 0;
      limit = 0;
      cycles += sum;
    }
  }
};

// The load-delay state and the clock of a stretch of quiet_run, and what the
// stretch settles once: the event deadline no charge of it reaches, and
// whether LW reads RAM directly and pays the load-delay charges.
struct QuietStretch {
  QuietClock clock;
  uint64_t deadline;
  uint32_t live;  // registers whose slot may count (quiet_fields_step)
  bool settled;   // the load-delay fields are settled (fields_settled)
  bool direct_loads, load_delay;
};

// The value of every plain register instruction: X(P, W, name, kind, value)
// with the operands x (rs), y (rt) and imm as QuietDecoded holds them; P and W
// are handed through (a label prefix and the label the handlers go on to).
#define QUIET_VALUES(X, P, W)                                                           \
  X(P, W, sll, kQuietSll, y << imm)                                                     \
  X(P, W, srl, kQuietSrl, y >> imm)                                                     \
  X(P, W, sra, kQuietSra, static_cast<uint32_t>(static_cast<int32_t>(y) >> imm))        \
  X(P, W, sllv, kQuietSllv, y << (x & 31))                                              \
  X(P, W, srlv, kQuietSrlv, y >> (x & 31))                                              \
  X(P, W, srav, kQuietSrav, static_cast<uint32_t>(static_cast<int32_t>(y) >> (x & 31))) \
  X(P, W, add, kQuietAdd, x + y)                                                        \
  X(P, W, sub, kQuietSub, x - y)                                                        \
  X(P, W, and, kQuietAnd, (x & y))                                                      \
  X(P, W, or, kQuietOr, x | y)                                                          \
  X(P, W, xor, kQuietXor, x ^ y)                                                        \
  X(P, W, nor, kQuietNor, ~(x | y))                                                     \
  X(P, W, slt, kQuietSlt, static_cast<int32_t>(x) < static_cast<int32_t>(y))            \
  X(P, W, sltu, kQuietSltu, x < y)                                                      \
  X(P, W, addi, kQuietAddi, x + imm)                                                    \
  X(P, W, slti, kQuietSlti, static_cast<int32_t>(x) < static_cast<int32_t>(imm))        \
  X(P, W, sltiu, kQuietSltiu, x < imm)                                                  \
  X(P, W, andi, kQuietAndi, (x & imm))                                                  \
  X(P, W, ori, kQuietOri, x | imm)                                                      \
  X(P, W, xori, kQuietXori, x ^ imm)                                                    \
  X(P, W, lui, kQuietLui, imm)                                                          \
  X(P, W, nop, kQuietNop, 0)

// The plain register instructions and direct LWs from word `start` of a page
// on (guest PC at), up to word `end`, each with exactly the effects quiet_run
// gives it, on the stretch's clock and load-delay state. Stops, with nothing
// done, before any other instruction and before an instruction-cache miss;
// returns the count run. While the fields are settled and no charge is
// batched an instruction only costs its cycle, and in a load's shadow it only
// counts the slot down: each of these takes a loop of its own. The commit of a
// load has a step of its own too; anything else goes one instruction at a time
// through the whole load-delay step.
template <bool kTags>
[[gnu::noinline]] uint32_t quiet_block(CpuContext* ctx, QuietStretch& stretch, const uint8_t* words,
                                       QuietDecoded* decoded, const uint32_t* tags, uint32_t start, uint32_t end,
                                       uint32_t at) {
  uint32_t* const gpr = ctx->gpr;
  QuietClock& c = stretch.clock;
  uint32_t& live = stretch.live;
  bool& settled = stretch.settled;
  // A 64-bit index, so that it scales in the addressing of words and tags.
  uint64_t i = start;
  uint32_t word, x, y, imm, v;
  QuietDecoded* e;
#define QUIET_LABEL(P, W, name, kind, value) &&P##name,
  // Then LW, and SW, the four branches and the rest, which end the loop.
#define QUIET_ENDS(l) &&l, &&l, &&l, &&l, &&l, &&l
  static const void* const kFast[] = {QUIET_VALUES(QUIET_LABEL, fast_, ) && fast_lw, QUIET_ENDS(fast_stop)};
  static const void* const kShadow[] = {QUIET_VALUES(QUIET_LABEL, shadow_, ) && shadow_lw, QUIET_ENDS(shadow_stop)};
  static const void* const kCommit[] = {QUIET_VALUES(QUIET_LABEL, commit_, ) && lw, QUIET_ENDS(stop)};
  static const void* const kSlow[] = {QUIET_VALUES(QUIET_LABEL, slow_, ) && lw, QUIET_ENDS(stop)};
#undef QUIET_ENDS
#undef QUIET_LABEL
  static_assert(sizeof kFast / sizeof kFast[0] == kQuietOther + 1 && kQuietLw == kQuietNop + 1);
  // Word i, decoded, its operands read, and on to its handler in `table`.
#define QUIET_FETCH(table, miss)                                     \
  std::memcpy(&word, words + 4 * i, 4);                              \
  e = decoded + i;                                                   \
  if (__builtin_expect(e->word != word, 0)) *e = quiet_decode(word); \
  if (kTags && tags[i] != at) goto miss;                             \
  x = gpr[e->s];                                                     \
  y = gpr[e->t];                                                     \
  imm = e->imm;                                                      \
  goto* table[e->kind];
  // The handlers of one loop: label P##name computes the value, then on to W.
#define QUIET_CASE(P, W, name, kind, value) \
  P##name : v = (value);                    \
  goto W;
  uint64_t fast_first = i;  // where the loop of settled instructions started: each costs one cycle
  // In a load's shadow: no load pending and no slot counting but the
  // cursor's (register r, `count` left). Each instruction then costs nothing
  // and only counts the slot down, or clears it when it names r; the fields
  // are settled once the slot is zero. The fields hold count and the commit
  // of no load once the loop ends.
  uint32_t r = 0, count = 0;
  uint64_t shadow_first = i;
  auto shadow_leave = [&]() __attribute__((always_inline)) {
    if (i == shadow_first) return;
    ctx->delay_slots[r] = static_cast<uint8_t>(count);
    ctx->delay_slots[CPU_NO_REG] = static_cast<uint8_t>(ctx->pending_load_latency);
    ctx->last_load_reg = CPU_NO_REG;
  };
next:
  if (!settled) {
    // Right after a load, with no slot counting: the commit of that load.
    if (ctx->pending_load_reg != CPU_NO_REG) {
      if (live == 0 && ctx->delay_cursor == 0) goto commit;
      goto slow;
    }
    r = ctx->delay_cursor;
    count = ctx->delay_slots[r];
    if (live != 1u << r || count == 0) goto slow;
    shadow_first = i;
    goto shadow;
  }
  // Settled, nothing batched and r0 zero: the loop below only writes
  // registers other than r0 (those for r0 are kQuietNop, whose value is 0).
  if (c.batch != 0 || gpr[0] != 0) goto slow;
  fast_first = i;
  e = decoded + i;
fast:
  if (i >= end) goto fast_stop;
  std::memcpy(&word, words + 4 * i, 4);
  if (__builtin_expect(e->word != word, 0)) *e = quiet_decode(word);
  if (kTags && tags[i] != at) goto fast_stop;
  x = gpr[e->s];
  y = gpr[e->t];
  imm = e->imm;
  goto* kFast[e->kind];
  QUIET_VALUES(QUIET_CASE, fast_, fast_write)
fast_write:
  gpr[e->d] = v;
  ++e;
  ++i;
  at += 4;
  goto fast;
fast_lw:
  c.cycles += i - fast_first;
  goto lw;
fast_stop:
  c.cycles += i - fast_first;
  goto stop;
shadow:
  if (i >= end) goto shadow_stop;
  QUIET_FETCH(kShadow, shadow_stop)
  QUIET_VALUES(QUIET_CASE, shadow_, shadow_write)
shadow_write:
  --count;
  gpr[e->d] = v;
  gpr[0] = 0;
  ++i;
  at += 4;
  if (count != 0 && ((e->kept >> r) & 1)) goto shadow;
  count = 0;
  settled = true;
  live = 0;
  goto shadow_stop;
shadow_lw:
  shadow_leave();
  goto lw;
shadow_stop:
  shadow_leave();
  if (settled) goto next;
  goto stop;
  // The instruction after a load, when no register's slot counts (live is
  // 0) and the cursor is at slot 0: it pays its cycle, the slots it names are
  // zero already, and the load's latency starts in its register's slot.
commit:
  if (i >= end) goto stop;
  QUIET_FETCH(kCommit, stop)
  QUIET_VALUES(QUIET_CASE, commit_, commit_write)
commit_write : {
  c.charge_one();
  const uint32_t p = ctx->pending_load_reg;
  ctx->delay_slots[CPU_NO_REG] = 0;
  ctx->delay_slots[p] = static_cast<uint8_t>(ctx->pending_load_latency);
  ctx->last_load_reg = static_cast<uint8_t>(p);
  ctx->delay_cursor = static_cast<uint8_t>(p);
  ctx->pending_load_reg = CPU_NO_REG;
  live = 1u << p;
  gpr[e->d] = v;
  gpr[0] = 0;
  ++i;
  at += 4;
  goto next;
}
slow:
  if (i >= end) goto stop;
  QUIET_FETCH(kSlow, stop)
  QUIET_VALUES(QUIET_CASE, slow_, slow_write)
slow_write:
  // The load-delay step with the plain charge.
  if (settled) {
    c.charge_one();
  } else {
    const uint32_t f = quiet_fields_step_inline(ctx, *e, live);
    if (f & 1) c.charge_one();
    settled = (f & 2) != 0;
  }
  gpr[e->d] = v;
  gpr[0] = 0;
  ++i;
  at += 4;
  goto next;
lw : {
  // interp_load32 on its direct RAM path.
  const uint32_t address = x + imm;
  if ((address & 3) || !stretch.direct_loads || (address & 0x1FFFFFFFu) >= 0x800000u) goto stop;
  if (stretch.load_delay) {
    if (settled) {
      // The load's own cycle and its access charge (the previous instruction
      // committed no load); the rest of the bookkeeping would rewrite what
      // settled fields hold, up to the slot it starts.
      c.charge_batched(1, stretch.deadline);
      c.charge_batched(7, stretch.deadline);
      ctx->delay_cursor = 0;
      ctx->pending_load_latency = 5;
      ctx->pending_load_reg = e->t;
    } else {
      ram_load_bookkeeping(
          ctx, e->t,
          1u << e->s, [&](uint32_t n) __attribute__((always_inline)) { c.charge_batched(n, stretch.deadline); });
      const uint32_t pl = ctx->last_load_reg;
      live |= pl < 32 ? 1u << pl : 0u;
    }
    settled = false;
  }
  std::memcpy(&v, g_ram_base + (address & 0x1FFFFFFFu & g_ram_mask & ~3u), 4);
  gpr[e->t] = v;
  gpr[0] = 0;
  ++i;
  at += 4;
  goto next;
}
#undef QUIET_FETCH
#undef QUIET_CASE
#undef QUIET_LABEL
stop:
  return static_cast<uint32_t>(i - start);
}

// Whether quiet_run takes the decoded word e with the registers as they are,
// as the delay slot of a branch: a plain register instruction, an aligned LW
// from RAM (when direct loads apply) or an aligned SW.
inline bool quiet_run_slot_ok(const CpuContext* ctx, const QuietDecoded& e, bool direct_loads) {
  if (e.kind == kQuietLw || e.kind == kQuietSw) {
    const uint32_t address = ctx->gpr[e.s] + e.imm;
    if (address & 3) return false;
    return e.kind == kQuietSw || (direct_loads && (address & 0x1FFFFFFFu) < 0x800000u);
  }
  return e.kind <= kQuietNop;
}

// A run of instructions falling through on one page under quiet_state(), each
// with exactly the effects interp_step gives it, in order, and counted in
// g_dirty_ram_insns as the dispatcher counts it. The page must be one on
// which the dispatcher continues every fall-through other than into the stop
// PC (forced, above the kernel area, no compiled entry). Takes the plain
// register instructions, aligned LW from RAM, aligned SW, and BEQ, BNE, BLEZ
// and BGTZ whose delay slot is one of these; a store ends the stretch in
// which nothing is called (the state is tested again). After a branch, with
// the resume PC in ctx->pc and the count so far, `chain` takes the
// dispatcher's steps of a control transfer: kRunContinue when the run goes on
// at ctx->pc on this page, else the status the run ends with. Stops before
// any other instruction, an instruction-cache miss, the last word of the
// page, an instruction whose next PC is the stop PC, or one whose charge
// could reach the event deadline (the general step takes it then;
// kRunStopped). At most `limit` instructions; returns the count run, with *pc
// at the next one.
enum QuietRunStatus {
  kRunStopped = 0,                 // stopped before the instruction at *pc
  kRunTransfer = 1,                // a branch: the dispatcher takes the transfer to ctx->pc
  kRunEnd = 2,                     // the transfer's safe point ended the run
  kRunTransferAfterSafepoint = 3,  // the dispatcher takes the transfer on after its safe point
  kRunContinue = 4,                // (from chain) the run goes on at ctx->pc
};
template <bool kTags, class Chain>
[[gnu::noinline]] uint32_t quiet_run_on(CpuContext* ctx, uint32_t* pc, uint32_t stop_pc, uint32_t limit, int* status,
                                        Chain& chain) {
  const uint32_t start = *pc;
  *status = kRunStopped;
  if ((start & 3) || (start & 0x1FF80000u) == 0x1FC00000u || (start & 0x1FFFFFFFu) < 0x10000u) return 0;
  uint32_t* const gpr = ctx->gpr;
  // Everything below stays on the page: word i of it has its host word, its
  // decoding, its instruction-cache tag (tags are indexed by the word's place
  // in a page) and its coverage bit at i. Outside RAM no mark is made: the
  // marks then go to a scratch page.
  static uint32_t scratch_cover[32], scratch_page_word;
  const uint32_t page_pc = start & ~0xFFFu;
  const uint8_t* const words = g_ram_base + (interp_ram_offset(start) & 0x7FF000u);
  const uint32_t p = start & 0x1FFFFFFFu;
  QuietDecoded* const decoded = quiet_decoded_page(interp_ram_offset(start));
  const bool in_ram = p < g_ram_size;
  uint32_t* const cover = in_ram ? &g_capture_planes.plane[CAPTURE_INTERPRETED][(p & ~0xFFFu) >> 7] : scratch_cover;
  uint32_t& page_word = in_ram ? g_capture_planes.page_bits[(p >> 17) & 63] : scratch_page_word;
  const uint32_t page_bit = 1u << ((start >> 12) & 31);
  const uint32_t* const tags = g_icache_tags;
  uint32_t i = (start & 0xFFFu) / 4;  // the current word
  uint32_t executed = 0;              // instructions run before word `first`
  uint32_t first = i, room = 0;
  // The coverage marks of the words run since word `marked` are made
  // together, before anything is called that could read them and when the
  // run stops: nothing in between looks at them.
  uint32_t marked = i;
  auto mark_to = [&](uint32_t end) __attribute__((always_inline)) {
    if (marked < end && ((marked ^ (end - 1)) >> 5) == 0) {
      // Within one word of the plane, the common case.
      const uint32_t n = end - marked;
      const uint32_t m = (n == 32 ? ~0u : (1u << n) - 1) << (marked & 31);
      uint32_t& cw = cover[marked >> 5];
      if ((cw & m) != m) {
        cw |= m;
        page_word |= page_bit;
      }
      marked = end;
      return;
    }
    for (uint32_t w = marked; w < end;) {
      const uint32_t lo = w & 31;
      const uint32_t n = end - w < 32 - lo ? end - w : 32 - lo;
      const uint32_t m = (n == 32 ? ~0u : (1u << n) - 1) << lo;
      uint32_t& cw = cover[w >> 5];
      if ((cw & m) != m) {
        cw |= m;
        page_word |= page_bit;
      }
      w += n;
    }
    marked = end;
  };
  // The words the run may take from word i on: up to the last but one of the
  // page, short of the stop PC, within the limit.
  auto set_room = [&]() __attribute__((always_inline)) {
    const uint32_t from = page_pc + 4 * i;
    room = (0xFFCu - (from & 0xFFCu)) / 4;
    if (stop_pc - (from + 4) < room * 4u && (stop_pc & 3) == 0) room = (stop_pc - (from + 4)) / 4;
    if (room > limit - executed) room = limit - executed;
    first = i;
  };
  set_room();
  // The stretch's clock and load-delay state, which quiet_block takes as they are.
  QuietStretch stretch;
  bool& settled = stretch.settled;
  uint32_t& live = stretch.live;
  QuietClock& clock = stretch.clock;
  settled = fields_settled(ctx);
  live = settled ? 0u : ~0u;
  // Each instruction taken here adds at most kMaxCharge to the guest time
  // (counter and batch): its own cycle and a load's access charge.
  constexpr uint64_t kMaxCharge = 8;
  for (;;) {
    const uint32_t done = i - first;
    if (done >= room) break;
    // Instructions whose charges cannot reach the deadline, from here on.
    const uint64_t deadline = g_next_event_cycle;
    if (g_cycle_batch >= 0x80000000u) break;
    const uint64_t now = g_guest_cycles + g_cycle_batch;
    if (deadline <= now + 2 * kMaxCharge) break;
    // Charges of this many instructions (a branch and its delay slot count
    // as two) stay short of the deadline; no more than the room left.
    const uint64_t budget = (deadline - now - 1) / kMaxCharge;
    uint32_t left = room - done < budget ? room - done : static_cast<uint32_t>(budget);
    const bool direct_loads = !(g_ovl_verify_mode | g_data_shard_recording);
    const bool load_delay = g_load_delay_enabled > 0;
    if (g_load_delay_enabled < 0) break;  // the switch is read by the general step
    const uint64_t insns0 = g_dirty_ram_insns;
    const uint32_t stretch_first = i;
    clock = QuietClock();
    stretch.deadline = deadline;
    stretch.direct_loads = direct_loads;
    stretch.load_delay = load_delay;
    // The decoding of word w of the page, holding `word`.
    auto decode = [&](uint32_t w, uint32_t word) __attribute__((always_inline))->const QuietDecoded& {
      QuietDecoded& e = decoded[w];
      if (__builtin_expect(e.word != word, 0)) e = quiet_decode(word);
      return e;
    };
    // The fetch of word w at guest PC at: false on an instruction-cache miss,
    // which the general step takes (a hit costs nothing).
    auto fetch = [&](uint32_t at, uint32_t w) __attribute__((always_inline)) {
      return !kTags || tags[w] == at;
    };
    // The load-delay step with the plain charge; settled fields need only
    // the charge (the cursor's slot is zero and the rest would rewrite what
    // the fields hold).
    auto register_step = [&](const QuietDecoded& e) __attribute__((always_inline)) {
      if (settled) {
        clock.charge_one();
        return;
      }
      const uint32_t f = quiet_fields_step(ctx, e, live);
      if (f & 1) clock.charge_one();
      settled = (f & 2) != 0;
    };
    // The whole step of a plain register instruction or a direct LW (word w
    // of the page, at guest PC at); false, with nothing done, for any other.
    auto simple = [&](const QuietDecoded& e, uint32_t at, uint32_t w) __attribute__((always_inline)) {
      const uint32_t x = gpr[e.s], y = gpr[e.t], imm = e.imm;
#define QUIET_REGISTER_OP(kind, value) \
  case kind:                           \
    if (!fetch(at, w)) return false;   \
    register_step(e);                  \
    gpr[e.d] = (value);                \
    gpr[0] = 0;                        \
    return true;
      switch (e.kind) {
        QUIET_REGISTER_OP(kQuietSll, y << imm)
        QUIET_REGISTER_OP(kQuietSrl, y >> imm)
        QUIET_REGISTER_OP(kQuietSra, static_cast<uint32_t>(static_cast<int32_t>(y) >> imm))
        QUIET_REGISTER_OP(kQuietSllv, y << (x & 31))
        QUIET_REGISTER_OP(kQuietSrlv, y >> (x & 31))
        QUIET_REGISTER_OP(kQuietSrav, static_cast<uint32_t>(static_cast<int32_t>(y) >> (x & 31)))
        QUIET_REGISTER_OP(kQuietAdd, x + y)
        QUIET_REGISTER_OP(kQuietSub, x - y)
        QUIET_REGISTER_OP(kQuietAnd, x & y)
        QUIET_REGISTER_OP(kQuietOr, x | y)
        QUIET_REGISTER_OP(kQuietXor, x ^ y)
        QUIET_REGISTER_OP(kQuietNor, ~(x | y))
        QUIET_REGISTER_OP(kQuietSlt, static_cast<int32_t>(x) < static_cast<int32_t>(y))
        QUIET_REGISTER_OP(kQuietSltu, x < y)
        QUIET_REGISTER_OP(kQuietAddi, x + imm)
        QUIET_REGISTER_OP(kQuietSlti, static_cast<int32_t>(x) < static_cast<int32_t>(imm))
        QUIET_REGISTER_OP(kQuietSltiu, x < imm)
        QUIET_REGISTER_OP(kQuietAndi, x & imm)
        QUIET_REGISTER_OP(kQuietOri, x | imm)
        QUIET_REGISTER_OP(kQuietXori, x ^ imm)
        QUIET_REGISTER_OP(kQuietLui, imm)
        QUIET_REGISTER_OP(kQuietNop, 0)
#undef QUIET_REGISTER_OP
        case kQuietLw: {
          const uint32_t address = x + imm;
          if ((address & 3) || !direct_loads || (address & 0x1FFFFFFFu) >= 0x800000u) return false;
          if (!fetch(at, w)) return false;
          // interp_load32 on its direct RAM path.
          if (load_delay) {
            ram_load_bookkeeping(
                ctx, e.t,
                1u << e.s, [&](uint32_t n) __attribute__((always_inline)) { clock.charge_batched(n, deadline); });
            const uint32_t pl = ctx->last_load_reg;
            live |= pl < 32 ? 1u << pl : 0u;
            settled = false;
          }
          uint32_t v;
          std::memcpy(&v, g_ram_base + (address & 0x1FFFFFFFu & g_ram_mask & ~3u), 4);
          gpr[e.t] = v;
          gpr[0] = 0;
          return true;
        }
        default:
          return false;
      }
    };
    // A store of word w: the step up to the write, which runs with the clock
    // in place, the marks made and the store (and a branch whose slot it is)
    // not counted yet, as after single steps.
    // `counted` is the word up to which the instructions are counted, `end`
    // the one after the store.
    auto store = [&](const QuietDecoded& e, uint32_t at, uint32_t counted, uint32_t end)
        __attribute__((always_inline)) {
      register_step(e);
      g_last_store_pc = at;
      clock.store();
      g_dirty_ram_insns = insns0 + (counted - stretch_first);
      mark_to(end);
      ctx->write32(gpr[e.s] + e.imm, gpr[e.t]);
    };
    for (; left; --left, ++i) {
      {
        const uint32_t n = quiet_block<kTags>(ctx, stretch, words, decoded, tags, i, i + left, page_pc + 4 * i);
        i += n;
        left -= n;
        if (!left) break;
      }
      // Word i is none that quiet_block takes, or it misses in the instruction cache.
      uint32_t word;
      std::memcpy(&word, words + 4 * i, 4);
      const uint32_t at = page_pc + 4 * i;
      const QuietDecoded& e = decode(i, word);
      const uint32_t kind = e.kind;
      if (kind == kQuietSw) {
        if ((gpr[e.s] + e.imm) & 3) break;
        if (!fetch(at, i)) break;
        store(e, at, i, i + 1);
        ++i;
        ++g_dirty_ram_insns;
        settled = fields_settled(ctx);
        live = settled ? 0u : ~0u;
        goto next_stretch;
      }
      if (kind - kQuietBeq > kQuietBgtz - kQuietBeq || left < 2) break;
      uint32_t target;
      {
        // BEQ, BNE, BLEZ, BGTZ, taken here with a delay slot that is taken too.
        uint32_t slot_word;
        std::memcpy(&slot_word, words + 4 * (i + 1), 4);
        const QuietDecoded& slot = decode(i + 1, slot_word);
        if ((kTags && tags[i + 1] != at + 4) || !quiet_run_slot_ok(ctx, slot, direct_loads)) break;
        if (!fetch(at, i)) break;
        register_step(e);
        const uint32_t x = gpr[e.s], y = gpr[e.t];
        const int32_t a = static_cast<int32_t>(x);
        const bool taken = kind == kQuietBeq    ? x == y
                           : kind == kQuietBne  ? x != y
                           : kind == kQuietBlez ? a <= 0
                                                : a > 0;
        target = taken ? at + 4 + e.imm : at + 8;
        if (slot.kind == kQuietSw) {
          store(slot, at + 4, i, i + 2);
          g_dirty_ram_insns += 2;
        } else {
          simple(slot, at + 4, i + 1);
          clock.store();
          g_dirty_ram_insns = insns0 + (i - stretch_first) + 2;
          mark_to(i + 2);
        }
      }
      ++i;
      ctx->pc = target;
      executed += i - first;
      first = i;
      *status = kRunTransfer;
      if (((target ^ page_pc) & ~0xFFFu) != 0 || (target & 3) != 0) goto out;
      *status = chain(executed);
      if (*status != kRunContinue) goto out;
      // The transfer is done and the run goes on at the target, once the
      // state the safe point may have changed is tested again.
      *status = kRunStopped;
      i = (target & 0xFFFu) / 4;
      marked = i;
      set_room();
      if (!quiet_state() || (g_icache_enabled > 0) != kTags) goto out;
      settled = fields_settled(ctx);
      live = settled ? 0u : ~0u;
      goto next_segment;
    }
    clock.store();
    g_dirty_ram_insns = insns0 + (i - stretch_first);
    break;
  next_stretch:
    if (!quiet_state()) break;
  next_segment:;
  }
out:
  mark_to(i);
  *pc = page_pc + 4 * i;
  return executed + (i - first);
}

template <class Chain>
inline uint32_t quiet_run(CpuContext* ctx, uint32_t* pc, uint32_t stop_pc, uint32_t limit, int* status, Chain& chain) {
  return g_icache_enabled > 0 ? quiet_run_on<true>(ctx, pc, stop_pc, limit, status, chain)
                              : quiet_run_on<false>(ctx, pc, stop_pc, limit, status, chain);
}

}  // namespace interp_inline
