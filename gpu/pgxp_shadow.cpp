// Precise-geometry shadows and the hooks that carry them along with guest
// values. A shadow is trusted only while its tag equals the generation and its
// recorded raw value still equals the real one; bumping the generation kills
// every shadow at once. Where a rule is not sure of a precise value, the
// destination is reset to the plain integer (live, no precise parts).
#include "gpu/pgxp_shadow.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/dispatch_services.h"
#include "core/hooks/geometry.h"
#include "gpu/gte.h"
#include "gpu/pgxp.h"
#include "gpu/pgxp_lookup.h"
#include "gpu/pgxp_switches.h"

// Holds g_enabled while g_depth is 0, and 0 while suspended; pgxp_enable, pgxp_suspend,
// pgxp_resume and pgxp_checkpoint_end keep it that way. The hooks test this switch first, so a
// change to g_enabled or g_depth that doesn't update it leaves them running, or idle, at the wrong
// time.
ExecGateSwitch<int32_t, EXEC_GATE_PRECISION> pgxp_tracking_active{0};

namespace {

// Flag bits used in the PgxpValue shadows: 1 and 2 say that x (low half) and y (high half) are
// valid, 4 that z is, 8 that persp is. 16 and 32 mark x or y as wide: it came from a wider value
// and may lie within (-1, +2) of the integer half instead of sharing its integer part.
PgxpValue* g_memory = nullptr;
PgxpValue g_scratch[256];
PgxpValue g_cpu[34];
PgxpValue g_gte_data[32];
PgxpValue g_gte_ctrl[32];
// Double-precision shadows (cpu_mode only): a value with the raw word it
// stands for, live while the tag is the generation.
struct PgxpDouble {
  double value;
  uint32_t raw, tag;
};
PgxpDouble g_cpu_d[34], g_gte_data_d[32], g_gte_ctrl_d[32];
// Starts at 1 because tag 0 marks a dead shadow, so the zeroed tables begin with nothing live.
uint32_t g_generation = 1;
int32_t g_enabled = 0;
int32_t g_depth = 0;
bool g_pending_invalidate = false;

constexpr uint32_t kHi = 32, kLo = 33;

// Debug ring of stores (SH, SW, SWC2) with what they did to their slot.
PgxpStoreRecord* g_store_ring = nullptr;
uint64_t g_store_seq = 0;
const uint32_t* g_sink_frame = nullptr;
const uint32_t* g_sink_pc = nullptr;

// Call it after the slot is updated: it records the slot's resulting flags and position next to
// the source's state. slot must not be null, src may be.
void ring_store(uint32_t opcode, uint32_t reg, uint32_t address, uint32_t value, const PgxpValue* src,
                const PgxpValue* slot) {
  if (!g_store_ring) return;
  PgxpStoreRecord& r = g_store_ring[g_store_seq % kPgxpStoreRingEntries];
  r = {};
  r.seq = ++g_store_seq;
  r.frame = g_sink_frame ? *g_sink_frame : 0;
  r.pc = g_sink_pc ? *g_sink_pc : 0;
  r.address = address;
  r.value = value;
  r.opcode = static_cast<uint8_t>(opcode);
  r.reg = static_cast<uint8_t>(reg);
  r.source_live = src && pgxp_live(src) ? 1 : 0;
  r.source_flags = src ? src->flags : 0;
  r.destination_flags = slot->flags;
  r.x = slot->x;
  r.y = slot->y;
}

// Rollback checkpoint: memory slots logged on first touch, register shadow
// sets copied whole.
constexpr uint32_t kCheckpointSlots = kPgxpMemorySlots + 256;
struct UndoEntry {
  PgxpValue* slot;
  uint32_t bit;
  PgxpValue old;
};
// One snapshot serves all nested checkpoints: it is taken when depth leaves 0 and restored when
// depth returns to 0. memory remembers the table pointer, to notice a table allocated in between;
// overflow says that the undo log is incomplete.
struct Checkpoint {
  int32_t depth = 0;
  std::vector<uint8_t> touched;  // one bit per memory and scratchpad slot
  std::vector<UndoEntry> undo;
  PgxpValue cpu[34], gte_data[32], gte_ctrl[32];
  PgxpDouble cpu_d[34], gte_data_d[32], gte_ctrl_d[32];
  uint32_t generation = 0;
  int32_t suspend_depth = 0;
  bool pending = false;
  PgxpValue* memory = nullptr;
  bool overflow = false;
} g_cp;

// Must run before the caller writes through the slot, because it copies the current content.
// Scratchpad slots take the bits after the memory table's.
void log_first_touch(PgxpValue* slot) {
  uint32_t bit;
  if (slot >= g_scratch && slot < g_scratch + 256)
    bit = kPgxpMemorySlots + static_cast<uint32_t>(slot - g_scratch);
  else
    bit = static_cast<uint32_t>(slot - g_memory);
  if (g_cp.touched.empty()) {
    g_cp.overflow = true;
    return;
  }
  uint8_t& byte = g_cp.touched[bit >> 3];
  const uint8_t mask = static_cast<uint8_t>(1u << (bit & 7));
  if (byte & mask) return;
  try {
    if (g_cp.undo.size() == g_cp.undo.capacity()) g_cp.undo.reserve(g_cp.undo.capacity() * 2);
    g_cp.undo.push_back({slot, bit, *slot});
  } catch (const std::bad_alloc&) {
    g_cp.overflow = true;
    return;
  }
  // Marked only once the entry is in the log, so a failed push leaves the slot unmarked.
  byte |= mask;
}

void clear_all() {
  if (g_memory) std::memset(g_memory, 0, sizeof(PgxpValue) * kPgxpMemorySlots);
  std::memset(g_scratch, 0, sizeof g_scratch);
  std::memset(g_cpu, 0, sizeof g_cpu);
  std::memset(g_gte_data, 0, sizeof g_gte_data);
  std::memset(g_gte_ctrl, 0, sizeof g_gte_ctrl);
  std::memset(g_cpu_d, 0, sizeof g_cpu_d);
  std::memset(g_gte_data_d, 0, sizeof g_gte_data_d);
  std::memset(g_gte_ctrl_d, 0, sizeof g_gte_ctrl_d);
}

// Raising the generation makes every older tag stale without touching the tables. While suspended
// the request is only noted, and pgxp_resume carries it out.
void bump_generation() {
  if (g_depth > 0) {
    g_pending_invalidate = true;
    return;
  }
  // On wrap-around the tables must be emptied: generations start again from 1, and a leftover tag
  // from long ago could match one of them.
  if (++g_generation == 0) {
    clear_all();
    g_generation = 1;
    // clear_all has just erased slots that the undo log may never have seen.
    if (g_cp.depth > 0) g_cp.overflow = true;
  }
}

// Leaves a live shadow with no valid parts: x, y and z are 0 and mean nothing until a flag is set.
inline void reset(PgxpValue* s, uint32_t value) {
  std::memset(s, 0, sizeof *s);
  s->value = value;
  s->tag = g_generation;
}

inline void kill(PgxpValue* s) {
  s->tag = 0;
}

// A live shadow checked against a new raw value: changed halves lose their
// precise parts, any change loses the perspective data.
void make_consistent(PgxpValue* s, uint32_t v) {
  // Example: value 0x00100020 against v = 0x00100030 differs in the low half only, so x, its wide
  // bit, the depth and the perspective data are dropped while y stays valid.
  if (v != s->value) s->flags &= static_cast<uint16_t>(~(1u << 3));
  if (((v ^ s->value) & 0xFFFFu) && (s->flags & 1)) s->flags &= static_cast<uint16_t>(~(1u | 4u | 16u));
  if (((v ^ s->value) >> 16) && (s->flags & 2)) s->flags &= static_cast<uint16_t>(~(2u | 4u | 32u));
  s->value = v;
}

// dst = src checked against v when src is live, else reset to v.
void copy_or_reset(PgxpValue* dst, const PgxpValue* src, uint32_t v) {
  if (src && pgxp_live(src)) {
    PgxpValue t = *src;
    make_consistent(&t, v);
    t.tag = g_generation;
    *dst = t;
  } else {
    reset(dst, v);
  }
}

inline bool double_live(const PgxpDouble& d, uint32_t raw) {
  return d.tag == g_generation && d.raw == raw;
}

inline void double_set(PgxpDouble& d, double value, uint32_t raw) {
  d = {value, raw, g_generation};
}

inline void double_kill(PgxpDouble& d) {
  d.tag = 0;
}

// A register's value as a double: its live double, else its precise 16.16
// value when both halves are valid and consistent, else (when `integer`) the
// plain integer. Answers whether anything better than the integer was used.
bool value_of(uint32_t reg, uint32_t raw, double* out) {
  if (double_live(g_cpu_d[reg], raw)) {
    *out = g_cpu_d[reg].value;
    return true;
  }
  const PgxpValue& s = g_cpu[reg];
  // Only a sign-extended 16-bit value qualifies, since x covers just the low half. Raw 0xFFFFFFFB
  // (-5) with x = -4.5 has integer part -5 after the flooring shift, so -4.5 is answered.
  if (s.tag == g_generation && s.value == raw && (s.flags & 3) == 3 && !(s.flags & 48) &&
      raw == static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(raw))) &&
      (s.x >> 16) == static_cast<int16_t>(raw & 0xFFFF)) {
    *out = s.x / 65536.0;
    return true;
  }
  *out = static_cast<int32_t>(raw);
  return false;
}

// Whether a double stands for a stored 16-bit integer: within (-1, +2) of it.
bool double_fits(const PgxpDouble& d, uint32_t raw) {
  const int32_t v = static_cast<int32_t>(raw);
  return double_live(d, raw) && v >= -0x8000 && v <= 0x7FFF && d.value > v - 1 && d.value < v + 2;
}

inline uint32_t field_rt(uint32_t w) {
  return (w >> 16) & 31;
}
inline uint32_t field_rs(uint32_t w) {
  return (w >> 21) & 31;
}
inline uint32_t field_rd(uint32_t w) {
  return (w >> 11) & 31;
}

// Logic operations keep a half's precise value when the operation left its
// low eleven bits alone (the part a screen coordinate lives in); a zero half
// is exact.
void logic_op(PgxpValue* d, const PgxpValue* sa, uint32_t a, const PgxpValue* sb, uint32_t b, uint32_t result,
              bool ori) {
  PgxpValue out;
  std::memset(&out, 0, sizeof out);
  const PgxpValue* supplier[2] = {nullptr, nullptr};
  const PgxpValue* ops[2] = {sa, sb};
  const uint32_t raws[2] = {a, b};
  // Each half looks for its own supplier, first in sa, then in sb, so x and y can come from
  // different operands.
  for (int half = 0; half < 2; ++half) {
    uint32_t rh = half ? result >> 16 : result & 0xFFFF;
    for (int k = 0; k < 2 && !supplier[half]; ++k) {
      const PgxpValue* s = ops[k];
      if (!s || s->tag != g_generation || s->value != raws[k] || !(s->flags & (1u << half))) continue;
      uint32_t oh = half ? raws[k] >> 16 : raws[k] & 0xFFFF;
      int32_t prec = half ? s->y : s->x;
      bool wide = (s->flags & (16u << half)) != 0;
      // Only a truncation reject (1) rules the operand out; a tolerance reject (2) still lets its
      // precise value through.
      if (pgxp_validate_half(prec, static_cast<int16_t>(oh), oh, wide) == 1) continue;
      // Example: 0xF923 (-1757) masked with 0x07FF gives 0x0123 (291). The low eleven bits agree,
      // so a precise -1756.5 moves by 2048 to 291.5.
      if ((rh & 0x7FF) != (oh & 0x7FF)) continue;
      // The precise value moves by the change of the raw half, wrapping as the 32-bit value does.
      const int32_t moved =
          static_cast<int32_t>(static_cast<uint32_t>(prec) +
                               (static_cast<uint32_t>(static_cast<int16_t>(rh) - static_cast<int16_t>(oh)) << 16));
      (half ? out.y : out.x) = moved;
      out.flags |= static_cast<uint16_t>((1u << half) | (wide ? 16u << half : 0u));
      supplier[half] = s;
    }
    // This half of out is already 0, its exact value, so the flag alone is enough.
    if (!supplier[half] && rh == 0) out.flags |= static_cast<uint16_t>(1u << half);
  }
  // Completes a LUI and ORI pair: after LUI 0x0010, ORI 0x0020 finds a zero low half and the
  // immediate becomes x = 32.0. Without this no operand would supply x, because the low eleven
  // bits changed.
  if (ori && !(out.flags & 1) && (a & 0xFFFF) == 0) {
    out.x = static_cast<int32_t>((result & 0xFFFF) << 16);
    out.flags |= 1;
  }
  // Depth belongs to a whole vertex, so it passes only when both halves come from one shadow and
  // the other operand has no live depth of its own to compete with it.
  if (supplier[0] && supplier[0] == supplier[1] && (supplier[0]->flags & 4)) {
    const PgxpValue* other = supplier[0] == sa ? sb : sa;
    if (!other || other->tag != g_generation || !(other->flags & 4)) {
      out.z = supplier[0]->z;
      out.flags |= 4;
    }
  }
  out.value = result;
  out.tag = g_generation;
  *d = out;
}

// A source's precise half (16.16) when its shadow is live, that half valid and
// the raw value still the register's; else the integer half.
int32_t half_of(const PgxpValue* s, uint32_t raw, int half, uint16_t* wide) {
  // wide gathers the wide bits of the halves read with it and may be null. The fallback needs no
  // sign extension: 0xFFFE shifted up is already -2.0.
  if (s && pgxp_live(s) && s->value == raw && (s->flags & (1u << half))) {
    if (wide) *wide = static_cast<uint16_t>(*wide | (s->flags & (16u << half)));
    return half ? s->y : s->x;
  }
  return static_cast<int32_t>((half ? raw >> 16 : raw & 0xFFFF) << 16);
}

// The arithmetic that only double tracking (cpu_mode) carries: real
// additions and subtractions, ADDI/ADDIU with an immediate, shifts by 16 and
// the HI/LO moves. Answers false when the destination is to be reset.
bool cpu_mode_alu(uint32_t word, PgxpValue* d, uint32_t result, uint32_t a, uint32_t b) {
  // result is the real integer outcome. For shifts, a is the value of rt and b that of the amount
  // register. d may also be a source, so the computed cases build a local value and assign it
  // last.
  const uint32_t op = word >> 26, rs = field_rs(word), rt = field_rt(word);
  if (op == 0x08 || op == 0x09) {  // ADDI, ADDIU with a nonzero immediate
    const PgxpValue* src = &g_cpu[rs];
    const uint32_t imm = word & 0xFFFF;
    const int32_t simm = static_cast<int16_t>(imm);
    const int32_t low = static_cast<int32_t>(a & 0xFFFF) + simm;
    // The low half must take the immediate without a carry or borrow: 0x00100020 plus -0x21 gives
    // low = -1 and is refused, since the high half changes too.
    if (!pgxp_live(src) || src->value != a || low < 0 || low > 0xFFFF ||
        static_cast<uint32_t>(low) != (result & 0xFFFF))
      return false;
    PgxpValue out = *src;
    out.x = ((src->flags & 1) ? src->x : static_cast<int32_t>((a & 0xFFFF) << 16)) +
            static_cast<int32_t>(static_cast<uint32_t>(simm) << 16);
    if (!(src->flags & 2)) out.y = static_cast<int32_t>(result & 0xFFFF0000u);
    // Depth stays only with an unchanged, fully valid pair; a moved x no longer matches the vertex
    // it was computed for.
    if (!((src->flags & 3) == 3 && result == a)) {
      out.flags &= static_cast<uint16_t>(~4u);
      out.z = 0;
    }
    out.value = result;
    out.tag = g_generation;
    *d = out;
    return true;
  }
  if (op != 0) return false;
  const uint32_t funct = word & 0x3F;
  if (funct >= 0x20 && funct <= 0x23) {  // ADD, ADDU, SUB, SUBU
    const bool sub = funct >= 0x22;
    const uint32_t la = a & 0xFFFF, lb = b & 0xFFFF;
    const uint32_t low = sub ? la - lb : la + lb;
    // low is unsigned, so a borrow shows as a huge number: 5 - 6 gives 0xFFFFFFFF. With a carry or
    // borrow the two halves can't be computed separately, and the destination is left to a plain
    // reset.
    if (low > 0xFFFF || low != (result & 0xFFFF)) return false;
    const PgxpValue* sa = &g_cpu[rs];
    const PgxpValue* sb = &g_cpu[rt];
    uint16_t wide = 0;
    const int32_t xa = half_of(sa, a, 0, &wide), xb = half_of(sb, b, 0, &wide);
    const int32_t ya = half_of(sa, a, 1, &wide), yb = half_of(sb, b, 1, &wide);
    PgxpValue out;
    std::memset(&out, 0, sizeof out);
    out.x = sub ? xa - xb : xa + xb;
    out.y = sub ? ya - yb : ya + yb;
    out.flags = static_cast<uint16_t>(3 | wide);
    // The first operand with x, y and z all valid and a matching raw value gives the depth, rs
    // before rt.
    for (const PgxpValue* s : {sa, sb}) {
      const uint32_t raw = s == sa ? a : b;
      if (pgxp_live(s) && s->value == raw && (s->flags & 7) == 7) {
        out.z = s->z;
        out.flags |= 4;
        break;
      }
    }
    out.value = result;
    out.tag = g_generation;
    *d = out;
    return true;
  }
  const uint32_t shamt = (word >> 6) & 31;
  const bool by16 = ((funct == 0x00 || funct == 0x02 || funct == 0x03) && shamt == 16) ||
                    ((funct == 0x04 || funct == 0x06 || funct == 0x07) && (b & 31) == 16);
  if (by16) {
    const PgxpValue* src = &g_cpu[rt];
    if (!pgxp_live(src) || src->value != a) return false;
    PgxpValue out;
    std::memset(&out, 0, sizeof out);
    // The wide bit travels with the half: 35 is 1 + 2 + 32 after a left shift, 19 is 1 + 2 + 16
    // after a right one. The vacated low half is an exact 0.
    if (funct == 0x00 || funct == 0x04) {  // left: the low half becomes the high one
      if (!(src->flags & 1)) return false;
      out.y = src->x;
      out.flags = static_cast<uint16_t>((src->flags & 16) ? 35 : 3);
    } else {  // right: the high half becomes the low one
      if (!(src->flags & 2)) return false;
      out.x = src->y;
      out.y = static_cast<int32_t>(result & 0xFFFF0000u);
      out.flags = static_cast<uint16_t>((src->flags & 32) ? 19 : 3);
    }
    out.value = result;
    out.tag = g_generation;
    *d = out;
    return true;
  }
  const PgxpValue* src = nullptr;
  if (funct == 0x10) src = &g_cpu[kHi];                  // MFHI
  if (funct == 0x12) src = &g_cpu[kLo];                  // MFLO
  if (funct == 0x11 || funct == 0x13) src = &g_cpu[rs];  // MTHI, MTLO
  if (!src) return false;
  copy_or_reset(d, src, result);
  return true;
}

}  // namespace

// v must not be null. The test for generation 0 matters because killed shadows carry tag 0 and
// would all match if the generation were set to 0.
bool pgxp_live(const PgxpValue* v) {
  return v->tag == g_generation && g_generation != 0;
}

int pgxp_enabled() {
  return g_enabled;
}

int pgxp_tracking_on() {
  return pgxp_tracking_active;
}

uint32_t pgxp_generation() {
  return g_generation;
}

void pgxp_set_generation_for_tests(uint32_t generation) {
  g_generation = generation;
}

int32_t pgxp_suspend_depth() {
  return g_depth;
}

void pgxp_invalidate_all() {
  bump_generation();
}

// Suspensions nest, and each needs its own pgxp_resume. Existing shadows stay in place and may
// fall behind the guest's values meanwhile, one reason why readers compare the raw word.
void pgxp_suspend() {
  ++g_depth;
  pgxp_tracking_active = 0;
}

void pgxp_resume() {
  if (g_depth == 0) return;
  if (--g_depth == 0) {
    // Runs with g_depth already 0, or bump_generation would only postpone it again.
    if (g_pending_invalidate) {
      g_pending_invalidate = false;
      bump_generation();
    }
    pgxp_tracking_active = g_enabled;
  }
}

// The memory table is allocated on the first switch-on and kept when tracking is switched off. A
// real change raises the generation, so shadows from an earlier enabled period don't come back
// live after values changed unobserved.
void pgxp_enable(int flag) {
  int32_t on = flag ? 1 : 0;
  bool allocated = false;
  if (on && !g_store_ring)
    g_store_ring = static_cast<PgxpStoreRecord*>(std::calloc(kPgxpStoreRingEntries, sizeof(PgxpStoreRecord)));
  if (on && !g_memory) {
    g_memory = static_cast<PgxpValue*>(std::calloc(kPgxpMemorySlots, sizeof(PgxpValue)));
    if (!g_memory)
      on = 0;  // no table: stay off
    else
      allocated = true;
  }
  if (on == g_enabled && !allocated) return;
  g_enabled = on;
  bump_generation();
  pgxp_tracking_active = g_depth == 0 ? on : 0;
}

namespace {
PgxpValue* slot_of(uint32_t address) {
  // The mask drops the segment bits, so cached and uncached addresses share a slot. The
  // scratchpad's 256 words need no allocated table.
  if ((address & 0x1FFFFC00u) == 0x1F800000u) return &g_scratch[(address >> 2) & 0xFF];
  if (!g_memory) return nullptr;
  uint32_t p = address & 0x1FFFFFFFu;
  // g_ram_mask folds RAM mirrors onto one slot. The three regions lie end to end in the table,
  // from indices 0, 0x200000 and 0x400000; 0x1F000010, for instance, gives 0x400004.
  if (p <= 0x7FFFFF) return &g_memory[(p & g_ram_mask) >> 2];
  if (p <= 0xFFFFFF) return &g_memory[0x200000 + ((p - 0x800000) >> 2)];
  if (p >= 0x1F000000 && p <= 0x1F0FFFFF) return &g_memory[0x400000 + ((p - 0x1F000000) >> 2)];
  return nullptr;
}
}  // namespace

// Code that may write a memory shadow must get its slot here and not from slot_of, or a rollback
// would miss the change. Lookups that only read are logged as well. The answer is null for
// addresses that have no shadow.
PgxpValue* pgxp_memory_slot(uint32_t address) {
  PgxpValue* slot = slot_of(address);
  if (slot && g_cp.depth > 0) log_first_touch(slot);
  return slot;
}

// Only the outermost call takes the snapshot. An allocation failure doesn't stop the checkpoint:
// it sets overflow, and the end then invalidates everything.
void pgxp_checkpoint_begin() {
  if (g_cp.depth++ > 0) return;
  g_cp.overflow = false;
  try {
    // The map survives between checkpoints and needs no clearing here, because the end clears the
    // bits of the logged slots.
    if (g_cp.touched.empty()) g_cp.touched.assign(kCheckpointSlots / 8, 0);
    g_cp.undo.clear();
    if (g_cp.undo.capacity() < 65536) g_cp.undo.reserve(65536);
  } catch (const std::bad_alloc&) {
    g_cp.overflow = true;
  }
  std::memcpy(g_cp.cpu, g_cpu, sizeof g_cpu);
  std::memcpy(g_cp.gte_data, g_gte_data, sizeof g_gte_data);
  std::memcpy(g_cp.gte_ctrl, g_gte_ctrl, sizeof g_gte_ctrl);
  std::memcpy(g_cp.cpu_d, g_cpu_d, sizeof g_cpu_d);
  std::memcpy(g_cp.gte_data_d, g_gte_data_d, sizeof g_gte_data_d);
  std::memcpy(g_cp.gte_ctrl_d, g_gte_ctrl_d, sizeof g_gte_ctrl_d);
  g_cp.generation = g_generation;
  g_cp.suspend_depth = g_depth;
  g_cp.pending = g_pending_invalidate;
  g_cp.memory = g_memory;
}

void pgxp_checkpoint_end() {
  if (g_cp.depth == 0) return;
  if (--g_cp.depth > 0) return;
  for (auto it = g_cp.undo.rbegin(); it != g_cp.undo.rend(); ++it) {
    *it->slot = it->old;
    g_cp.touched[it->bit >> 3] &= static_cast<uint8_t>(~(1u << (it->bit & 7)));
  }
  g_cp.undo.clear();
  std::memcpy(g_cpu, g_cp.cpu, sizeof g_cpu);
  std::memcpy(g_gte_data, g_cp.gte_data, sizeof g_gte_data);
  std::memcpy(g_gte_ctrl, g_cp.gte_ctrl, sizeof g_gte_ctrl);
  std::memcpy(g_cpu_d, g_cp.cpu_d, sizeof g_cpu_d);
  std::memcpy(g_gte_data_d, g_cp.gte_data_d, sizeof g_gte_data_d);
  std::memcpy(g_gte_ctrl_d, g_cp.gte_ctrl_d, sizeof g_gte_ctrl_d);
  // The restored slots carry tags from before the checkpoint, so they are live again only under
  // the old generation.
  g_generation = g_cp.generation;
  g_depth = g_cp.suspend_depth;
  g_pending_invalidate = g_cp.pending;
  pgxp_tracking_active = g_depth == 0 ? g_enabled : 0;
  // With an incomplete log or a different table, some slots may still hold values from inside the
  // checkpoint, so all shadows are made stale instead. This comes last, since the restore above
  // would undo the bump.
  if (g_cp.overflow || g_cp.memory != g_memory) {
    g_cp.overflow = false;
    bump_generation();
  }
}

int32_t pgxp_checkpoint_depth() {
  return g_cp.depth;
}

PgxpValue* pgxp_cpu_shadow(uint32_t reg) {
  return &g_cpu[reg < 34 ? reg : 0];
}

PgxpValue* pgxp_gte_data_shadow(uint32_t reg) {
  return &g_gte_data[reg & 31];
}

void pgxp_invalidate_word(uint32_t physical) {
  if (!pgxp_tracking_active) return;
  // Killed and not reset, because the new value isn't known here.
  if (PgxpValue* s = pgxp_memory_slot(physical)) kill(s);
}

void pgxp_load_hook(CpuContext*, uint32_t word, uint32_t address, uint32_t value) {
  if (!pgxp_tracking_active) return;
  uint32_t rt = field_rt(word);
  if (rt == 0) return;
  double_kill(g_cpu_d[rt]);
  PgxpValue* dst = &g_cpu[rt];
  PgxpValue* slot = pgxp_memory_slot(address);
  uint32_t op = word >> 26;
  // An unaligned load covers the whole word at one offset only: LWL (0x22) at byte 3, LWR (0x26)
  // at byte 0.
  bool whole = op == 0x23 || (op == 0x22 && (address & 3) == 3) || (op == 0x26 && (address & 3) == 0);
  if (whole) {
    if (slot && pgxp_live(slot)) {
      // This trims the slot itself, so a word changed behind the hooks loses its precision here
      // before it is copied.
      make_consistent(slot, value);
      *dst = *slot;
    } else {
      reset(dst, value);
    }
    return;
  }
  if (op == 0x21 || op == 0x25) {  // LH, LHU
    // After a halfword load the high half is just sign or zero fill and therefore exact. x becomes
    // valid below only if the slot's half still matches the loaded one.
    reset(dst, value);
    dst->y = static_cast<int32_t>(value & 0xFFFF0000u);
    dst->flags = 2;
    if (slot && pgxp_live(slot)) {
      bool high = (address & 2) != 0;
      uint32_t half_bit = high ? 2u : 1u;
      uint16_t half = static_cast<uint16_t>(high ? slot->value >> 16 : slot->value);
      if ((slot->flags & half_bit) && half == static_cast<uint16_t>(value)) {
        dst->x = high ? slot->y : slot->x;
        // The chosen half lands in x whatever its place in memory, so a wide bit of 32 turns into
        // 16 (19 = 1 + 2 + 16).
        dst->flags = (slot->flags & (high ? 32u : 16u)) ? 19 : 3;
      }
    }
    return;
  }
  reset(dst, value);
}

void pgxp_store_hook(CpuContext* ctx, uint32_t word, uint32_t address, uint32_t value) {
  if (!pgxp_tracking_active) return;
  PgxpValue* slot = pgxp_memory_slot(address);
  if (!slot) return;
  uint32_t rt = field_rt(word);
  uint32_t op = word >> 26;
  bool whole = op == 0x2B || (op == 0x2A && (address & 3) == 3) || (op == 0x2E && (address & 3) == 0);
  if (whole) {
    if (rt != 0 && pgxp_live(&g_cpu[rt])) {
      make_consistent(&g_cpu[rt], value);
      *slot = g_cpu[rt];
    } else {
      reset(slot, value);
    }
    // A fitting double takes precedence over the 16.16 shadow. For value 10, 10.25 stores x =
    // 0xA4000 with flags 3; 11.2 has floor 11, so it is marked wide (19).
    if (rt != 0 && pgxp_cpu_mode() && double_fits(g_cpu_d[rt], value)) {
      const double f = std::floor(g_cpu_d[rt].value);
      slot->x = static_cast<int32_t>(std::floor(g_cpu_d[rt].value * 65536.0));
      slot->y = static_cast<int32_t>(value & 0xFFFF0000u);
      slot->flags = f == static_cast<int32_t>(value) ? 3 : 19;
    }
    if (op == 0x2B) ring_store(op, rt, address, value, &g_cpu[rt], slot);
    return;
  }
  if (op == 0x28 || op == 0x29) {  // SB, SH: merge into the word, that half loses its precision
    bool byte = op == 0x28;
    // A dead slot has nothing to protect from a byte store. A halfword starts from 0: the other
    // half may then differ from memory, but it has no valid flag, and make_consistent corrects its
    // raw value at the next word load.
    if (!pgxp_live(slot)) {
      if (byte) return;
      reset(slot, 0);
    }
    uint32_t shift = byte ? (address & 3) * 8 : (address & 2) * 8;
    uint32_t mask = (byte ? 0xFFu : 0xFFFFu) << shift;
    slot->value = (slot->value & ~mask) | ((value << shift) & mask);
    bool high = (address & 2) != 0;
    slot->flags &= static_cast<uint16_t>(~(high ? (2u | 4u | 8u | 32u) : (1u | 4u | 8u | 16u)));
    slot->z = 0;
    if (!byte && rt != 0 && pgxp_cpu_mode() && double_fits(g_cpu_d[rt], g_cpu_d[rt].raw) &&
        static_cast<uint16_t>(g_cpu_d[rt].raw) == static_cast<uint16_t>(value)) {
      const double dv = g_cpu_d[rt].value;
      const bool differs = std::floor(dv) != static_cast<int16_t>(value);
      (high ? slot->y : slot->x) = static_cast<int32_t>(std::floor(dv * 65536.0));
      slot->flags |= static_cast<uint16_t>((high ? 2u : 1u) | (differs ? (high ? 32u : 16u) : 0u));
    } else if (!byte && rt != 0) {
      PgxpValue* src = &g_cpu[rt];
      // A halfword store takes the register's low half, so its x is the source even when it lands
      // in the slot's y.
      if (pgxp_live(src) && (src->flags & 1) && static_cast<uint16_t>(src->value) == static_cast<uint16_t>(value)) {
        if (high)
          slot->y = src->x;
        else
          slot->x = src->x;
        slot->flags |= static_cast<uint16_t>((high ? 2u : 1u) | ((src->flags & 16) ? (high ? 32u : 16u) : 0u));
      }
    }
    (void)ctx;
    if (!byte) ring_store(op, rt, address, value, &g_cpu[rt], slot);
    return;
  }
  // Other stores, such as a partial SWL or SWR, change bytes that aren't merged here, so the
  // shadow must not stay live.
  kill(slot);
}

void pgxp_cop2_hook(CpuContext*, uint32_t word, uint32_t value, uint32_t address) {
  if (!pgxp_tracking_active) return;
  uint32_t op = word >> 26;
  uint32_t rt = field_rt(word);
  // Data registers 14 and 15 show the same screen coordinate, so a write to either shadow is
  // copied to the other.
  auto sxy_mirror = [](uint32_t reg) {
    if (reg == 15)
      g_gte_data[14] = g_gte_data[15];
    else if (reg == 14)
      g_gte_data[15] = g_gte_data[14];
  };
  if (op == 0x32) {  // LWC2
    PgxpValue* slot = pgxp_memory_slot(address);
    copy_or_reset(&g_gte_data[rt], slot, value);
    double_kill(g_gte_data_d[rt]);
    sxy_mirror(rt);
    return;
  }
  if (op == 0x3A) {  // SWC2
    if (PgxpValue* slot = pgxp_memory_slot(address)) {
      copy_or_reset(slot, &g_gte_data[rt], value);
      ring_store(op, rt, address, value, &g_gte_data[rt], slot);
    }
    return;
  }
  if (op != 0x12) return;
  uint32_t rd = field_rd(word);
  const bool cpu_mode = pgxp_cpu_mode() != 0;
  switch (field_rs(word)) {
    case 0:  // MFC2
      if (!rt) break;
      copy_or_reset(&g_cpu[rt], &g_gte_data[rd], value);
      if (cpu_mode && double_live(g_gte_data_d[rd], value))
        g_cpu_d[rt] = g_gte_data_d[rd];
      else
        double_kill(g_cpu_d[rt]);
      break;
    case 2:  // CFC2: control shadows carry precision only with double tracking
      if (!rt) break;
      if (cpu_mode) {
        copy_or_reset(&g_cpu[rt], &g_gte_ctrl[rd], value);
        if (double_live(g_gte_ctrl_d[rd], value))
          g_cpu_d[rt] = g_gte_ctrl_d[rd];
        else
          double_kill(g_cpu_d[rt]);
      } else {
        reset(&g_cpu[rt], value);
        double_kill(g_cpu_d[rt]);
      }
      break;
    case 4:  // MTC2
      copy_or_reset(&g_gte_data[rd], rt ? &g_cpu[rt] : nullptr, value);
      // Only registers 8 to 15 take a double from the CPU, and only one close to its 16-bit
      // integer; any other write ends the old double.
      if (cpu_mode && rd >= 8 && rd <= 15 && rt && double_fits(g_cpu_d[rt], value))
        g_gte_data_d[rd] = g_cpu_d[rt];
      else
        double_kill(g_gte_data_d[rd]);
      sxy_mirror(rd);
      break;
    case 6:  // CTC2
      if (!cpu_mode) break;
      copy_or_reset(&g_gte_ctrl[rd], rt ? &g_cpu[rt] : nullptr, value);
      if (rt && double_live(g_cpu_d[rt], value))
        g_gte_ctrl_d[rd] = g_cpu_d[rt];
      else
        double_kill(g_gte_ctrl_d[rd]);
      break;
    default:
      break;
  }
}

namespace {

// The destination's double in cpu_mode: sums, differences and shifts of the
// sources' doubles (or precise values) while the integer result agrees.
void alu_double(uint32_t word, uint32_t dst, uint32_t result, uint32_t a, uint32_t b) {
  // A case that succeeds returns from inside the branch; falling out of it kills the destination's
  // double. At least one source must be better than its plain integer, or no double is recorded.
  PgxpDouble& d = g_cpu_d[dst];
  const uint32_t op = word >> 26, rs = field_rs(word), rt = field_rt(word);
  double x = 0, y = 0;
  if (op == 0x08 || op == 0x09) {  // ADDI, ADDIU
    const int32_t imm = static_cast<int16_t>(word & 0xFFFF);
    if (result == a + static_cast<uint32_t>(imm) && value_of(rs, a, &x)) return double_set(d, x + imm, result);
  } else if (op == 0) {
    const uint32_t funct = word & 0x3F, n = (word >> 6) & 31;
    switch (funct) {
      case 0x20:
      case 0x21:  // ADD, ADDU
      case 0x22:
      case 0x23: {  // SUB, SUBU
        const bool sub = funct >= 0x22;
        const bool pa = value_of(rs, a, &x), pb = value_of(rt, b, &y);
        if ((pa || pb) && result == (sub ? a - b : a + b)) return double_set(d, sub ? x - y : x + y, result);
        break;
      }
      case 0x25:  // OR with r0: a move
        if ((rs == 0 || rt == 0) && double_live(g_cpu_d[rs == 0 ? rt : rs], result))
          return double_set(d, g_cpu_d[rs == 0 ? rt : rs].value, result);
        break;
      case 0x00:  // SLL
        // Example: 1.25 held for raw 1, shifted by 2, becomes 5.0 for raw 4. The distance to the
        // integer grows with the shift, and double_fits refuses the value later if it gets too
        // large.
        if (result == a << n && value_of(rt, a, &x)) return double_set(d, std::ldexp(x, static_cast<int>(n)), result);
        break;
      case 0x03:  // SRA
        if (value_of(rt, a, &x)) return double_set(d, std::ldexp(x, -static_cast<int>(n)), result);
        break;
      case 0x02:  // SRL of a non-negative value
        // A negative value would turn into a large positive integer while its double stayed
        // negative.
        if (static_cast<int32_t>(a) >= 0 && value_of(rt, a, &x))
          return double_set(d, std::ldexp(x, -static_cast<int>(n)), result);
        break;
      case 0x10:    // MFHI
      case 0x12:    // MFLO
      case 0x11:    // MTHI
      case 0x13: {  // MTLO
        const uint32_t src = funct == 0x10 ? kHi : funct == 0x12 ? kLo : rs;
        if (double_live(g_cpu_d[src], result)) return double_set(d, g_cpu_d[src].value, result);
        break;
      }
      default:
        break;
    }
  }
  double_kill(d);
}

void alu_shadow(uint32_t word, uint32_t result, uint32_t a, uint32_t b);

}  // namespace

void pgxp_alu_hook(CpuContext*, uint32_t word, uint32_t result, uint32_t a, uint32_t b) {
  if (!pgxp_tracking_active) return;
  alu_shadow(word, result, a, b);
  const uint32_t op = word >> 26, funct = word & 0x3F;
  uint32_t dst = op == 0 ? field_rd(word) : field_rt(word);
  if (op == 0 && funct == 0x11) dst = kHi;
  if (op == 0 && funct == 0x13) dst = kLo;
  if (dst == 0) return;
  if (pgxp_cpu_mode())
    alu_double(word, dst, result, a, b);
  else
    double_kill(g_cpu_d[dst]);
}

namespace {
// A move copies the source's shadow, a logic operation goes half by half through logic_op, and LUI
// is exact. The rest is offered to cpu_mode_alu under cpu_mode and otherwise reset.
void alu_shadow(uint32_t word, uint32_t result, uint32_t a, uint32_t b) {
  uint32_t op = word >> 26;
  uint32_t rs = field_rs(word), rt = field_rt(word);
  uint32_t dst_reg;
  const PgxpValue* move_src = nullptr;
  bool is_move = false;
  if (op == 0) {
    uint32_t funct = word & 0x3F;
    dst_reg = field_rd(word);
    if (funct == 0x11) dst_reg = kHi;  // MTHI
    if (funct == 0x13) dst_reg = kLo;  // MTLO
    switch (funct) {
      case 0x20:
      case 0x21:  // ADD, ADDU with r0
      case 0x25:  // OR with r0
        if (rs == 0 || rt == 0) {
          is_move = true;
          move_src = &g_cpu[rs == 0 ? rt : rs];
        }
        break;
      case 0x22:
      // Only rt may be register 0 here: 0 - x is a negation and not a move.
      case 0x23:  // SUB, SUBU of r0
        if (rt == 0) {
          is_move = true;
          move_src = &g_cpu[rs];
        }
        break;
      default:
        break;
    }
    if (!is_move && funct >= 0x24 && funct <= 0x27) {  // AND, OR, XOR, NOR
      if (dst_reg == 0) return;
      PgxpValue sa = g_cpu[rs], sb = g_cpu[rt];
      logic_op(&g_cpu[dst_reg], &sa, a, &sb, b, result, false);
      return;
    }
  } else {
    dst_reg = rt;
    uint32_t imm = word & 0xFFFF;
    // Both halves are exact, the low one being 0, which lets a following ORI add its immediate.
    if (op == 0x0F) {  // LUI
      if (dst_reg == 0) return;
      PgxpValue* d = &g_cpu[dst_reg];
      reset(d, result);
      d->y = static_cast<int32_t>(imm << 16);
      d->flags = 3;
      return;
    }
    if ((op == 0x08 || op == 0x09) && imm == 0) {  // ADDI, ADDIU of 0
      is_move = true;
      move_src = &g_cpu[rs];
    }
    if (op >= 0x0C && op <= 0x0E) {  // ANDI, ORI, XORI
      if (dst_reg == 0) return;
      PgxpValue sa = g_cpu[rs];
      logic_op(&g_cpu[dst_reg], &sa, a, nullptr, imm, result, op == 0x0D);
      return;
    }
  }
  if (dst_reg == 0) return;
  PgxpValue* d = &g_cpu[dst_reg];
  if (is_move && move_src != &g_cpu[0]) {
    if (move_src == d) {
      if (pgxp_live(d))
        make_consistent(d, result);
      else
        reset(d, result);
      return;
    }
    copy_or_reset(d, move_src, result);
    return;
  }
  if (pgxp_cpu_mode() && cpu_mode_alu(word, d, result, a, b)) return;
  // Everything else (and the arithmetic without cpu_mode) keeps no precise value.
  reset(d, result);
}

}  // namespace

void pgxp_muldiv_hook(CpuContext*, uint32_t word, uint32_t hi, uint32_t lo, uint32_t rs_value, uint32_t rt_value) {
  if (!pgxp_tracking_active) return;
  // Both results start plain and without a double, so the early returns below leave nothing stale;
  // only LO may gain a double.
  reset(&g_cpu[kHi], hi);
  reset(&g_cpu[kLo], lo);
  double_kill(g_cpu_d[kHi]);
  double_kill(g_cpu_d[kLo]);
  if (!pgxp_cpu_mode()) return;
  const uint32_t funct = word & 0x3F;
  const bool is_unsigned = funct == 0x19 || funct == 0x1B;
  // value_of reads raw words as signed, which would be wrong for an unsigned operand with its top
  // bit set.
  if (is_unsigned && (static_cast<int32_t>(rs_value) < 0 || static_cast<int32_t>(rt_value) < 0)) return;
  double x = 0, y = 0;
  const bool px = value_of(field_rs(word), rs_value, &x), py = value_of(field_rt(word), rt_value, &y);
  if (!px && !py) return;
  if (funct == 0x18 || funct == 0x19) {  // MULT, MULTU
    const int64_t product = int64_t(static_cast<int32_t>(rs_value)) * static_cast<int32_t>(rt_value);
    // LO alone stands for the product only when that fits 32 signed bits. Raws 3 and 4 with
    // doubles 3.5 and 4.0 give 14.0 for lo = 12.
    if (product == static_cast<int32_t>(lo)) double_set(g_cpu_d[kLo], x * y, lo);
  } else if (funct == 0x1A || funct == 0x1B) {  // DIV, DIVU
    // The double divisor gets its own zero test besides the raw one, and the last condition leaves
    // out the one quotient that overflows 32 bits. 7.5 / 2 gives 3.75 for lo = 3.
    if (rt_value != 0 && y != 0 && !(rs_value == 0x80000000u && rt_value == 0xFFFFFFFFu))
      double_set(g_cpu_d[kLo], x / y, lo);
  }
}

// Copies the shadow without checking the word that reaches memory; later readers compare the
// slot's value with the real word. Nothing happens for registers outside 12 to 15 or while
// gte_in_overlay is set.
void gte_sxy_store_record(uint32_t address, uint8_t reg) {
  if (reg < 12 || reg > 15 || gte_in_overlay || !pgxp_tracking_active) return;
  PgxpValue* src = &g_gte_data[reg];
  if (!pgxp_live(src)) return;
  if (PgxpValue* slot = pgxp_memory_slot(address)) {
    *slot = *src;
    pgxp_count(kPgxpSwc2Stores);
  }
}

void pgxp_sxy_write(uint32_t reg, uint32_t value) {
  if (g_depth > 0 || !g_enabled) return;
  // A write to register 15 pushes: 13 moves to 12, 14 to 13, and the new value enters at 14. The
  // moves must run in this order, or an entry would be overwritten before it is passed on.
  if (reg == 15) {
    g_gte_data[12] = g_gte_data[13];
    g_gte_data[13] = g_gte_data[14];
    reset(&g_gte_data[14], value);
    g_gte_data[15] = g_gte_data[14];
    return;
  }
  reset(&g_gte_data[reg], value);
  if (reg == 14) g_gte_data[15] = g_gte_data[14];
}

// Pushes like a write to register 15, but the new entry is precise, with x and y in 16.16. A z of
// 0 means no depth, so flag 4 is then left out.
void pgxp_sxy_push(int32_t x, int32_t y, int32_t z, uint32_t word) {
  if (!pgxp_tracking_active) return;
  g_gte_data[12] = g_gte_data[13];
  g_gte_data[13] = g_gte_data[14];
  PgxpValue* s = &g_gte_data[14];
  reset(s, word);
  s->x = x;
  s->y = y;
  s->z = static_cast<int16_t>(z);
  s->flags = z != 0 ? 7 : 3;
  g_gte_data[15] = *s;
  pgxp_count(kPgxpProduced);
}

// Must follow pgxp_sxy_push for the same vertex: it adds to entry 14, and the next push moves that
// entry on to 13 together with its perspective data.
void pgxp_sxy_set_perspective(float x, float y, float z, float w) {
  if (!pgxp_tracking_active) return;
  PgxpValue* s = &g_gte_data[14];
  s->persp[0] = x;
  s->persp[1] = y;
  s->persp[2] = z;
  s->persp[3] = w;
  s->flags |= 8;
  g_gte_data[15] = *s;
}

void pgxp_gte_doubles_stale(uint32_t function) {
  if (!pgxp_tracking_active) return;
  double_kill(g_gte_data_d[24]);
  // NCLIP, AVSZ3 and AVSZ4 leave IR0 to IR3 and MAC1 to MAC3 alone, so those doubles stay live;
  // other functions end them.
  if (function == 0x06 || function == 0x2D || function == 0x2E) return;
  for (uint32_t r : {8u, 9u, 10u, 11u, 25u, 26u, 27u}) double_kill(g_gte_data_d[r]);
}

// The pointers are kept and read at each recorded store, so their targets must stay valid; a null
// one gives 0 in the record.
void pgxp_set_debug_sink(const uint32_t* frame, const uint32_t* pc) {
  g_sink_frame = frame;
  g_sink_pc = pc;
}

void pgxp_store_ring_info(const PgxpStoreRecord** base, uint32_t* capacity, uint64_t* count) {
  *base = g_store_ring;
  *capacity = kPgxpStoreRingEntries;
  *count = g_store_seq;
}

// index is an address for space 0 and a register number for 1 and 2. It uses slot_of, so
// inspecting memory during a checkpoint logs nothing. When the answer is 0, out is left untouched.
int pgxp_shadow_read(int space, uint32_t index, PgxpShadowView* out) {
  const PgxpValue* s = nullptr;
  if (space == 0)
    s = slot_of(index);
  else if (space == 1 && index < 34)
    s = &g_cpu[index];
  else if (space == 2 && index < 32)
    s = &g_gte_data[index];
  if (!s) return 0;
  out->live = pgxp_live(s) ? 1 : 0;
  out->value = s->value;
  out->flags = s->flags;
  out->x = s->x;
  out->y = s->y;
  out->z = s->z;
  return 1;
}

namespace {

// One 16-bit half of a GTE register word with its precise value when the
// shadow vouches for it (integer part equal, or within (-1, +2) for a value
// from a wider source); else the integer.
double gte_half(const PgxpValue& s, uint32_t raw, int half, bool* precise) {
  // precise is raised but never cleared here, so one flag can pass through many calls to learn
  // whether any input was better than its integer.
  const int32_t n = static_cast<int16_t>(half ? raw >> 16 : raw & 0xFFFF);
  if (s.tag == g_generation && (s.flags & (1u << half)) &&
      static_cast<uint16_t>(half ? s.value >> 16 : s.value) == static_cast<uint16_t>(n)) {
    const int32_t p = half ? s.y : s.x;
    const double v = p / 65536.0;
    const bool ok = (s.flags & (16u << half)) ? (v > n - 1 && v < n + 2) : (p >> 16) == n;
    if (ok) {
      *precise = true;
      return v;
    }
  }
  return n;
}

// A 32-bit GTE register (IR, translation) as a double: its live double, else
// its precise low half when the value is a 16-bit one, else the integer.
double gte_word(const PgxpValue& s, const PgxpDouble& d, uint32_t raw, bool* precise) {
  if (double_live(d, raw)) {
    *precise = true;
    return d.value;
  }
  if (raw == static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(raw))))
    return gte_half(s, raw, 0, precise);
  return static_cast<int32_t>(raw);
}

}  // namespace

void pgxp_mvmva_propagate(const uint32_t* d, const uint32_t* c, uint32_t cmd, uint32_t flag) {
  if (!pgxp_tracking_active) return;
  // The results are made plain first, so the early exits below leave them without stale precision.
  for (uint32_t r : {9u, 10u, 11u, 25u, 26u, 27u}) {
    reset(&g_gte_data[r], d[r]);
    double_kill(g_gte_data_d[r]);
  }
  const uint32_t mx = (cmd >> 17) & 3, vsel = (cmd >> 15) & 3, cv = (cmd >> 13) & 3;
  // mx 3 and cv 2 stay plain; cv 3 passes and simply has no translation.
  if (!pgxp_cpu_mode() || mx == 3 || cv == 2) return;
  bool precise = false;
  const uint32_t mbase = mx * 8;
  double m[9];
  for (int k = 0; k < 9; ++k) {
    // Matrix elements are packed two to a word: k = 5 is the high half of word mbase + 2.
    const uint32_t w = mbase + k / 2;
    m[k] = gte_half(g_gte_ctrl[w], c[w], k & 1, &precise);
  }
  double v[3];
  if (vsel == 3) {
    for (int i = 0; i < 3; ++i) v[i] = gte_word(g_gte_data[9 + i], g_gte_data_d[9 + i], d[9 + i], &precise);
  } else {
    v[0] = gte_half(g_gte_data[2 * vsel], d[2 * vsel], 0, &precise);
    v[1] = gte_half(g_gte_data[2 * vsel], d[2 * vsel], 1, &precise);
    v[2] = gte_half(g_gte_data[2 * vsel + 1], d[2 * vsel + 1], 0, &precise);
  }
  double t[3] = {0, 0, 0};
  int64_t ti[3] = {0, 0, 0};
  if (cv < 2) {
    for (int i = 0; i < 3; ++i) {
      const uint32_t w = (cv == 0 ? 5 : 13) + i;
      t[i] = gte_word(g_gte_ctrl[w], g_gte_ctrl_d[w], c[w], &precise);
      ti[i] = static_cast<int32_t>(c[w]);
    }
  }
  if (!precise) return;
  const int sh = (cmd & (1u << 19)) ? 12 : 0;
  for (int i = 0; i < 3; ++i) {
    // These are the row's MAC overflow bits: 30 and 27 for row 0, 28 and 25 for row 2.
    if (flag & ((1u << (30 - i)) | (1u << (27 - i)))) continue;
    // The row is computed twice: in integers, to confirm that these inputs produced MAC, and in
    // doubles, for the precise value.
    int64_t sum = ti[i] * 0x1000;
    double ds = t[i] * 4096.0;
    for (int k = 0; k < 3; ++k) {
      const uint32_t w = mbase + (3 * i + k) / 2;
      const int32_t mi = static_cast<int16_t>(((3 * i + k) & 1) ? c[w] >> 16 : c[w] & 0xFFFF);
      int32_t vi;
      if (vsel == 3)
        vi = static_cast<int16_t>(d[9 + k] & 0xFFFF);
      else
        vi = static_cast<int16_t>(k == 2 ? d[2 * vsel + 1] & 0xFFFF : (k ? d[2 * vsel] >> 16 : d[2 * vsel] & 0xFFFF));
      sum += int64_t(mi) * vi;
      ds += m[3 * i + k] * v[k];
    }
    const int32_t mac = static_cast<int32_t>(d[25 + i]);
    // A mismatch means the inputs seen here don't explain the register, so the row stays plain.
    if (static_cast<int32_t>(sum >> sh) != mac) continue;
    const double value = ds / (sh ? 4096.0 : 1.0);
    double_set(g_gte_data_d[25 + i], value, d[25 + i]);
    // IR takes the double only when it wasn't clamped: it must equal MAC, and its saturation bit
    // (24 for row 0) must be clear.
    if (static_cast<int32_t>(static_cast<int16_t>(d[9 + i] & 0xFFFF)) == mac && !(flag & (1u << (24 - i))))
      double_set(g_gte_data_d[9 + i], value, d[9 + i]);
  }
}
