// Polling loops of the idle-loop skip: a loop that reads I_STAT, or counts a
// turn into RAM, while it waits. The turn is worked out from its own
// instructions, so the skipped turns leave the registers, RAM and the clock
// exactly where running them would have.
#include "core/idle_poll.h"

#include <cstring>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/events.h"
#include "core/idle_skip.h"
#include "core/mips_decode.h"

namespace {

constexpr uint32_t kIStat = 0x1F801070u;
constexpr uint32_t kIMask = 0x1F801074u;

// How many instructions one turn may run, and how many stores it may make.
constexpr int kMaxTurnInsns = 48;
constexpr int kMaxStores = 4;

// A turn's view of the machine: the registers, the stores it made on top of
// RAM and, with the taint, which values change from one turn to the next.
struct PollStore {
  uint32_t offset;  // RAM offset
  uint32_t value;
  uint32_t width;
  uint32_t pc;
  bool tainted;
};

struct PollState {
  uint32_t regs[32];
  uint32_t tainted;  // bit r: r changes from turn to turn
  PollStore stores[kMaxStores];
  int stores_made;
  uint32_t io_reads;
};

bool ram_offset(uint32_t address, uint32_t width, uint32_t* out) {
  if (address >= 0xC0000000u || (address & (width - 1u)) != 0) return false;
  const uint32_t p = address & 0x1FFFFFFFu;
  if (p >= 0x800000u) return false;
  const uint32_t off = p & g_ram_mask;
  if (off + width > g_ram_size) return false;
  *out = off;
  return true;
}

uint32_t ram_value(uint32_t off, uint32_t width) {
  const uint8_t* b = g_ram_base + off;
  uint32_t v = b[0];
  if (width >= 2) v |= static_cast<uint32_t>(b[1]) << 8;
  if (width == 4) v |= static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return v;
}

// The value a load sees: the turn's own store where it made one to exactly
// this place, RAM where none overlaps; a partial overlap is refused.
bool load_value(const PollState& s, uint32_t off, uint32_t width, uint32_t* v, bool* tainted) {
  for (int i = s.stores_made - 1; i >= 0; --i) {
    const PollStore& st = s.stores[i];
    if (off + width <= st.offset || st.offset + st.width <= off) continue;
    if (st.offset != off || st.width != width) return false;
    *v = st.value;
    *tainted = st.tainted;
    return true;
  }
  *v = ram_value(off, width);
  *tainted = false;
  return true;
}

bool store(PollState& s, uint32_t off, uint32_t value, uint32_t width, uint32_t pc, bool tainted) {
  for (int i = 0; i < s.stores_made; ++i) {
    PollStore& st = s.stores[i];
    if (off + width <= st.offset || st.offset + st.width <= off) continue;
    if (st.offset != off || st.width != width) return false;
    st.value = value;
    st.tainted = tainted;
    st.pc = pc;
    return true;
  }
  if (s.stores_made == kMaxStores) return false;
  s.stores[s.stores_made++] = PollStore{off, value, width, pc, tainted};
  return true;
}

// Runs one turn of the loop at start on s: the instructions from start until
// the control comes back to start. Only plain register operations, loads of
// RAM and of the interrupt controller, RAM stores and branches are taken. A
// value that depends on a tainted one is tainted; a tainted value may only be
// moved, have an untainted one added to it, and be stored and loaded as a
// word, so it changes by the same amount every turn; no branch, address or
// other operation may depend on one. An instruction that names the register
// of the load just before it (the load's delay) is refused.
bool run_turn(PollState& s, uint32_t start) {
  uint32_t pc = start;
  uint32_t pending_load = 0;  // register of the load in the previous instruction, 0 none
  uint32_t* r = s.regs;
  auto set = [&](uint32_t reg, uint32_t v, bool t) {
    if (reg == 0) return;
    r[reg] = v;
    if (t)
      s.tainted |= 1u << reg;
    else
      s.tainted &= ~(1u << reg);
  };
  auto taint = [&](uint32_t reg) { return reg != 0 && (s.tainted >> reg & 1u) != 0; };
  int32_t delay_target = -1;  // the transfer in progress: the delay slot runs first
  uint32_t target = 0;
  for (int n = 0; n < kMaxTurnInsns; ++n) {
    uint32_t off;
    if (!ram_offset(pc, 4, &off)) return false;
    const uint32_t w = ram_value(off, 4);
    if (pending_load != 0 && (mips_reg_mask(w) >> pending_load & 1u)) return false;
    pending_load = 0;
    const MipsOp op = mips_decode(w);
    const uint32_t rs = mips_rs(w), rt = mips_rt(w), rd = mips_rd(w);
    const bool ts = taint(rs), tt = taint(rt);
    const uint32_t a = r[rs], b = r[rt];
    const bool in_delay_slot = delay_target >= 0;
    uint32_t next = pc + 4;
    switch (op) {
      case MipsOp::SLL:
      case MipsOp::SRL:
      case MipsOp::SRA: {
        if (tt && w != 0) return false;
        set(rd, plain_special_value(w, a, b), false);
        break;
      }
      case MipsOp::ADDU:
        if (ts && tt) return false;
        set(rd, a + b, ts || tt);
        break;
      case MipsOp::OR:
        // A move of a tainted value (or with $0) stays a move.
        if ((ts && rt != 0) || (tt && rs != 0)) return false;
        set(rd, a | b, ts || tt);
        break;
      case MipsOp::SUBU:
      case MipsOp::AND:
      case MipsOp::XOR:
      case MipsOp::NOR:
      case MipsOp::SLT:
      case MipsOp::SLTU: {
        if (ts || tt) return false;
        set(rd, plain_special_value(w, a, b), false);
        break;
      }
      case MipsOp::ADDIU:
        set(rt, a + mips_simm(w), ts);
        break;
      case MipsOp::SLTI:
      case MipsOp::SLTIU:
      case MipsOp::ANDI:
      case MipsOp::ORI:
      case MipsOp::XORI: {
        if (ts) return false;
        set(rt, plain_immediate_value(w >> 26, a, mips_imm(w), mips_simm(w)), false);
        break;
      }
      case MipsOp::LUI:
        set(rt, mips_imm(w) << 16, false);
        break;
      case MipsOp::LW:
      case MipsOp::LH:
      case MipsOp::LHU:
      case MipsOp::LB:
      case MipsOp::LBU: {
        if (ts) return false;
        const uint32_t width = op == MipsOp::LW ? 4u : (op == MipsOp::LH || op == MipsOp::LHU) ? 2u : 1u;
        const uint32_t address = a + mips_simm(w);
        uint32_t v = 0;
        bool vt = false;
        if (width == 4 && (address & 0x1FFFFFFFu) == kIStat && address < 0xC0000000u) {
          v = g_i_stat;
          ++s.io_reads;
        } else if (width == 4 && (address & 0x1FFFFFFFu) == kIMask && address < 0xC0000000u) {
          v = g_i_mask;
          ++s.io_reads;
        } else {
          uint32_t off = 0;
          if (!ram_offset(address, width, &off) || !load_value(s, off, width, &v, &vt)) return false;
          if (vt && width != 4) return false;
        }
        if (op == MipsOp::LH) v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
        if (op == MipsOp::LB) v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v)));
        set(rt, v, vt);
        pending_load = rt;
        break;
      }
      case MipsOp::SW:
      case MipsOp::SH:
      case MipsOp::SB: {
        if (ts) return false;
        const uint32_t width = op == MipsOp::SW ? 4u : op == MipsOp::SH ? 2u : 1u;
        if (tt && width != 4) return false;
        uint32_t off = 0;
        const uint32_t address = a + mips_simm(w);
        if (!ram_offset(address, width, &off)) return false;
        const uint32_t v = width == 4 ? b : width == 2 ? (b & 0xFFFFu) : (b & 0xFFu);
        if (!store(s, off, v, width, pc, tt)) return false;
        break;
      }
      case MipsOp::BEQ:
      case MipsOp::BNE:
      case MipsOp::BLEZ:
      case MipsOp::BGTZ:
      case MipsOp::BLTZ:
      case MipsOp::BGEZ: {
        if (in_delay_slot || ts || tt) return false;
        bool taken = false;
        const int32_t sa = static_cast<int32_t>(a);
        switch (op) {
          case MipsOp::BEQ:
            taken = a == b;
            break;
          case MipsOp::BNE:
            taken = a != b;
            break;
          case MipsOp::BLEZ:
            taken = sa <= 0;
            break;
          case MipsOp::BGTZ:
            taken = sa > 0;
            break;
          case MipsOp::BLTZ:
            taken = sa < 0;
            break;
          default:
            taken = sa >= 0;
            break;
        }
        delay_target = 1;
        target = taken ? mips_branch_target(pc, w) : pc + 8;
        break;
      }
      case MipsOp::J:
        if (in_delay_slot) return false;
        delay_target = 1;
        target = mips_jump_target(pc, w);
        break;
      default:
        return false;
    }
    if (in_delay_slot) {
      delay_target = -1;
      next = target;
      // A load in the delay slot would still be in flight at the safe point.
      if (next == start) return pending_load == 0;
    }
    pc = next;
  }
  return false;
}

struct PollTracker {
  uint32_t hint = 0;
  uint64_t cycle = 0;
  uint32_t quantum = 0;
  uint32_t confirmations = 0;
  uint64_t writes = 0;
  uint64_t io = 0;
  uint32_t regs[32] = {};
};
PollTracker s_poll;

// Loops found to be none this skip can work out, by hint PC, until a cycle:
// code that visits several loops by turns is not worked out again at each.
struct Refusal {
  uint32_t hint;
  uint64_t until;
};
Refusal s_refused[64];

Refusal& refusal_of(uint32_t hint) {
  return s_refused[(hint >> 2) & 63u];
}
bool refused(uint32_t hint, uint64_t now) {
  const Refusal& r = refusal_of(hint);
  return r.hint == hint && now < r.until;
}

constexpr uint64_t kRefusedCycles = 1u << 20;

// The store the bus would make in place for a RAM store at this offset.
bool store_in_place(const PollStore& st) {
  return gen_store_switches_quiet() && gen_store_ram_quiet(0x80000000u | st.offset, st.width, st.pc) != 0;
}

void write_ram(uint32_t off, uint32_t value, uint32_t width) {
  uint8_t* b = g_ram_base + off;
  b[0] = static_cast<uint8_t>(value);
  if (width >= 2) b[1] = static_cast<uint8_t>(value >> 8);
  if (width == 4) {
    b[2] = static_cast<uint8_t>(value >> 16);
    b[3] = static_cast<uint8_t>(value >> 24);
  }
}

enum class PollOutcome { kSkipped, kNotNow, kRefused };

// The skip itself, once the visits have shown turns of one length: kRefused
// where the loop is not one this skip can work out, kNotNow where the turns
// or the devices do not allow a skip at this visit.
PollOutcome poll_skip_turns(CpuContext* ctx, uint32_t hint, uint32_t quantum, uint64_t visit_turns_writes,
                            uint64_t visit_turns_io, uint64_t* skipped) {
  // Nothing but the turns' own reads may tell the devices apart before the
  // horizon: no device reached since the deadline, and none whose work
  // differs by how it is cut into chunks.
  const uint64_t now = cycle_now();
  const uint64_t quiet = io_quiet_horizon();
  if (quiet <= now) return PollOutcome::kNotNow;
  uint64_t horizon = g_devices_synced_cycle + event_next_istat_change();
  if (quiet < horizon) horizon = quiet;
  if (horizon <= now + 2 * uint64_t{quantum}) return PollOutcome::kNotNow;

  // Turn one from the registers at the visit, turn two with what changed in
  // turn one tainted.
  PollState s0{};
  std::memcpy(s0.regs, ctx->gpr, sizeof s0.regs);
  s0.regs[0] = 0;
  PollState s1 = s0;
  if (!run_turn(s1, hint)) return PollOutcome::kRefused;
  PollState s2 = s1;
  s2.tainted = 0;
  for (int reg = 1; reg < 32; ++reg)
    if (s1.regs[reg] != s0.regs[reg]) s2.tainted |= 1u << reg;
  for (int i = 0; i < s2.stores_made; ++i)
    s2.stores[i].tainted = s1.stores[i].value != ram_value(s1.stores[i].offset, s1.stores[i].width);
  const int stores_turn_one = s1.stores_made;
  s2.io_reads = 0;
  if (!run_turn(s2, hint) || s2.stores_made != stores_turn_one || s2.io_reads != s1.io_reads)
    return PollOutcome::kRefused;

  // What changed in turn one is exactly what turn two computes from a
  // changing value, and it changes by the same step in both turns: then
  // every later turn takes the same path and moves it by that step again.
  uint32_t step[32] = {};
  for (int reg = 1; reg < 32; ++reg) {
    const bool changes = (s2.tainted >> reg & 1u) != 0;
    const uint32_t d1 = s1.regs[reg] - s0.regs[reg], d2 = s2.regs[reg] - s1.regs[reg];
    if (changes != (d1 != 0) || d1 != d2) return PollOutcome::kRefused;
    step[reg] = d1;
  }
  uint32_t store_step[kMaxStores] = {};
  bool counted = false;  // a value that counts the turns exists
  for (int i = 0; i < s2.stores_made; ++i) {
    const PollStore &a = s1.stores[i], &b = s2.stores[i];
    if (a.offset != b.offset || a.width != b.width) return PollOutcome::kRefused;
    const uint32_t before = ram_value(a.offset, a.width);
    const uint32_t d1 = a.value - before, d2 = b.value - a.value;
    if (b.tainted != (d1 != 0) || d1 != d2) return PollOutcome::kRefused;
    store_step[i] = d1;
    if (d1 != 0) counted = true;
    if (!store_in_place(a)) return PollOutcome::kNotNow;
  }
  for (int reg = 1; reg < 32; ++reg) {
    if (step[reg] == 0) continue;
    counted = true;
    // The visits a turn apart, not several: the counted register moved by
    // one step since the last visit.
    if (ctx->gpr[reg] - s_poll.regs[reg] != step[reg]) return PollOutcome::kNotNow;
  }
  // The stores and reads since the last visit are the turn's own.
  const uint64_t per_turn_writes = static_cast<uint64_t>(stores_turn_one), per_turn_io = s1.io_reads;
  if (counted && (visit_turns_writes != per_turn_writes || visit_turns_io != per_turn_io)) return PollOutcome::kNotNow;
  if (!counted) {
    if (per_turn_writes == 0 ? visit_turns_writes != 0 : visit_turns_writes % per_turn_writes != 0)
      return PollOutcome::kNotNow;
    if (per_turn_io == 0 ? visit_turns_io != 0 : visit_turns_io % per_turn_io != 0) return PollOutcome::kNotNow;
  }

  // The turns whose reads all fall before the horizon: a turn that starts at
  // c reads within (c, c + quantum].
  uint64_t turns = (horizon - 1 - now) / quantum;
  if (turns * quantum > IDLE_SKIP_MAX_CYCLES) turns = IDLE_SKIP_MAX_CYCLES / quantum;
  // Each turn visits the safe point once; the skipped visits may not include
  // the one that runs the host services (save states, the debug server),
  // which the turn after the skip then makes at the same cycle as the loop.
  const uint32_t before_services = safepoint_quiet_visits_before_services();
  if (turns > before_services) turns = before_services;
  if (turns < 2) return PollOutcome::kNotNow;

  // The state after that many turns: what changes has moved by as many
  // steps, the rest is as one turn leaves it.
  const uint32_t k = static_cast<uint32_t>(turns);
  for (int reg = 1; reg < 32; ++reg) ctx->gpr[reg] = s0.regs[reg] + step[reg] * k;
  for (int i = 0; i < s1.stores_made; ++i) {
    const PollStore& a = s1.stores[i];
    const uint32_t before = ram_value(a.offset, a.width);
    write_ram(a.offset, store_step[i] != 0 ? before + store_step[i] * k : a.value, a.width);
  }
  safepoint_count_quiet_visits(k);
  g_bus_write_count += per_turn_writes * turns;
  g_io_access_count += per_turn_io * turns;
  const uint64_t skip = turns * quantum;
  *skipped = skip;
  idle_skip_charge(static_cast<uint32_t>(skip));
  return PollOutcome::kSkipped;
}

}  // namespace

void idle_poll_reset() {
  s_poll = PollTracker{};
  for (Refusal& r : s_refused) r = Refusal{0, 0};
}

uint64_t idle_poll_visit(CpuContext* ctx, uint32_t hint, uint32_t* turn_cycles) {
  PollTracker& t = s_poll;
  const uint64_t now = cycle_now();
  const uint64_t writes = g_bus_write_count, io = g_io_access_count;
  uint64_t skipped = 0;
  if (hint == t.hint && now > t.cycle && now - t.cycle <= IDLE_SKIP_MAX_QUANTUM && !refused(hint, now)) {
    const uint32_t quantum = static_cast<uint32_t>(now - t.cycle);
    if (quantum == t.quantum) {
      if (t.confirmations < 3) {
        ++t.confirmations;
      } else {
        const PollOutcome o = poll_skip_turns(ctx, hint, quantum, writes - t.writes, io - t.io, &skipped);
        if (turn_cycles) *turn_cycles = quantum;
        if (o == PollOutcome::kRefused) refusal_of(hint) = Refusal{hint, now + kRefusedCycles};
        // A loop that cannot be skipped at this visit is asked again three
        // turns on, not at every turn.
        t.confirmations = o == PollOutcome::kSkipped ? 0 : 1;
      }
    } else {
      t.quantum = quantum;
      t.confirmations = 1;
    }
  } else if (hint != t.hint) {
    // Most visits are of code that is no loop: they only move the tracker
    // on, without the register snapshot, which a loop's second visit takes.
    t.hint = hint;
    t.quantum = 0;
    t.confirmations = 0;
    t.cycle = now;
    t.writes = writes;
    t.io = io;
    return 0;
  }
  t.cycle = cycle_now();
  t.writes = g_bus_write_count;
  t.io = g_io_access_count;
  std::memcpy(t.regs, ctx->gpr, sizeof t.regs);
  return skipped;
}
