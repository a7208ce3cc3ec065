// Precise-geometry shadows and the hooks that carry them along with guest
// values. A shadow is trusted only while its tag equals the generation and its
// recorded raw value still equals the real one; bumping the generation kills
// every shadow at once. Where a rule is not sure of a precise value, the
// destination is reset to the plain integer (live, no precise parts).
#include "gpu/pgxp_shadow.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/dispatch_services.h"
#include "gpu/geometry_hooks.h"
#include "gpu/gte.h"
#include "gpu/pgxp.h"
#include "gpu/pgxp_lookup.h"
#include "gpu/pgxp_switches.h"

int32_t pgxp_tracking_active = 0;

namespace {

PgxpValue* g_memory = nullptr;
PgxpValue g_scratch[256];
PgxpValue g_cpu[34];
PgxpValue g_gte_data[32];
uint32_t g_generation = 1;
int32_t g_enabled = 0;
int32_t g_depth = 0;
bool g_pending_invalidate = false;

constexpr uint32_t kHi = 32, kLo = 33;

void clear_all() {
  if (g_memory) std::memset(g_memory, 0, sizeof(PgxpValue) * kPgxpMemorySlots);
  std::memset(g_scratch, 0, sizeof g_scratch);
  std::memset(g_cpu, 0, sizeof g_cpu);
  std::memset(g_gte_data, 0, sizeof g_gte_data);
}

void bump_generation() {
  if (g_depth > 0) {
    g_pending_invalidate = true;
    return;
  }
  if (++g_generation == 0) {
    clear_all();
    g_generation = 1;
  }
}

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
  for (int half = 0; half < 2; ++half) {
    uint32_t rh = half ? result >> 16 : result & 0xFFFF;
    for (int k = 0; k < 2 && !supplier[half]; ++k) {
      const PgxpValue* s = ops[k];
      if (!s || s->tag != g_generation || s->value != raws[k] || !(s->flags & (1u << half))) continue;
      uint32_t oh = half ? raws[k] >> 16 : raws[k] & 0xFFFF;
      int32_t prec = half ? s->y : s->x;
      bool wide = (s->flags & (16u << half)) != 0;
      if (pgxp_validate_half(prec, static_cast<int16_t>(oh), oh, wide) == 1) continue;
      if ((rh & 0x7FF) != (oh & 0x7FF)) continue;
      int32_t moved =
          prec + static_cast<int32_t>(static_cast<uint32_t>(static_cast<int16_t>(rh) - static_cast<int16_t>(oh)) << 16);
      (half ? out.y : out.x) = moved;
      out.flags |= static_cast<uint16_t>((1u << half) | (wide ? 16u << half : 0u));
      supplier[half] = s;
    }
    if (!supplier[half] && rh == 0) out.flags |= static_cast<uint16_t>(1u << half);
  }
  if (ori && !(out.flags & 1) && (a & 0xFFFF) == 0) {
    out.x = static_cast<int32_t>((result & 0xFFFF) << 16);
    out.flags |= 1;
  }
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

}  // namespace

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

void pgxp_suspend() {
  ++g_depth;
  pgxp_tracking_active = 0;
}

void pgxp_resume() {
  if (g_depth == 0) return;
  if (--g_depth == 0) {
    if (g_pending_invalidate) {
      g_pending_invalidate = false;
      bump_generation();
    }
    pgxp_tracking_active = g_enabled;
  }
}

void pgxp_enable(int flag) {
  int32_t on = flag ? 1 : 0;
  bool allocated = false;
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

PgxpValue* pgxp_memory_slot(uint32_t address) {
  if ((address & 0x1FFFFC00u) == 0x1F800000u) return &g_scratch[(address >> 2) & 0xFF];
  if (!g_memory) return nullptr;
  uint32_t p = address & 0x1FFFFFFFu;
  if (p <= 0x7FFFFF) return &g_memory[(p & g_ram_mask) >> 2];
  if (p <= 0xFFFFFF) return &g_memory[0x200000 + ((p - 0x800000) >> 2)];
  if (p >= 0x1F000000 && p <= 0x1F0FFFFF) return &g_memory[0x400000 + ((p - 0x1F000000) >> 2)];
  return nullptr;
}

PgxpValue* pgxp_cpu_shadow(uint32_t reg) {
  return &g_cpu[reg < 34 ? reg : 0];
}

PgxpValue* pgxp_gte_data_shadow(uint32_t reg) {
  return &g_gte_data[reg & 31];
}

void pgxp_invalidate_word(uint32_t physical) {
  if (!pgxp_tracking_active) return;
  if (PgxpValue* s = pgxp_memory_slot(physical)) kill(s);
}

void pgxp_load_hook(CpuContext*, uint32_t word, uint32_t address, uint32_t value) {
  if (!pgxp_tracking_active) return;
  uint32_t rt = field_rt(word);
  if (rt == 0) return;
  PgxpValue* dst = &g_cpu[rt];
  PgxpValue* slot = pgxp_memory_slot(address);
  uint32_t op = word >> 26;
  bool whole = op == 0x23 || (op == 0x22 && (address & 3) == 3) || (op == 0x26 && (address & 3) == 0);
  if (whole) {
    if (slot && pgxp_live(slot)) {
      make_consistent(slot, value);
      *dst = *slot;
    } else {
      reset(dst, value);
    }
    return;
  }
  if (op == 0x21 || op == 0x25) {  // LH, LHU
    reset(dst, value);
    dst->y = static_cast<int32_t>(value & 0xFFFF0000u);
    dst->flags = 2;
    if (slot && pgxp_live(slot)) {
      bool high = (address & 2) != 0;
      uint32_t half_bit = high ? 2u : 1u;
      uint16_t half = static_cast<uint16_t>(high ? slot->value >> 16 : slot->value);
      if ((slot->flags & half_bit) && half == static_cast<uint16_t>(value)) {
        dst->x = high ? slot->y : slot->x;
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
    return;
  }
  if (op == 0x28 || op == 0x29) {  // SB, SH: merge into the word, that half loses its precision
    bool byte = op == 0x28;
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
    if (!byte && rt != 0) {
      PgxpValue* src = &g_cpu[rt];
      if (pgxp_live(src) && (src->flags & 1) && static_cast<uint16_t>(src->value) == static_cast<uint16_t>(value)) {
        if (high)
          slot->y = src->x;
        else
          slot->x = src->x;
        slot->flags |= static_cast<uint16_t>((high ? 2u : 1u) | ((src->flags & 16) ? (high ? 32u : 16u) : 0u));
      }
    }
    (void)ctx;
    return;
  }
  kill(slot);
}

void pgxp_cop2_hook(CpuContext*, uint32_t word, uint32_t value, uint32_t address) {
  if (!pgxp_tracking_active) return;
  uint32_t op = word >> 26;
  uint32_t rt = field_rt(word);
  auto sxy_mirror = [](uint32_t reg) {
    if (reg == 15)
      g_gte_data[14] = g_gte_data[15];
    else if (reg == 14)
      g_gte_data[15] = g_gte_data[14];
  };
  if (op == 0x32) {  // LWC2
    PgxpValue* slot = pgxp_memory_slot(address);
    copy_or_reset(&g_gte_data[rt], slot, value);
    sxy_mirror(rt);
    return;
  }
  if (op == 0x3A) {  // SWC2
    if (PgxpValue* slot = pgxp_memory_slot(address)) copy_or_reset(slot, &g_gte_data[rt], value);
    return;
  }
  if (op != 0x12) return;
  uint32_t rd = field_rd(word);
  switch (field_rs(word)) {
    case 0:  // MFC2
      if (rt) copy_or_reset(&g_cpu[rt], &g_gte_data[rd], value);
      break;
    case 2:  // CFC2: control shadows carry precision only with double tracking
      if (rt) reset(&g_cpu[rt], value);
      break;
    case 4:  // MTC2
      copy_or_reset(&g_gte_data[rd], rt ? &g_cpu[rt] : nullptr, value);
      sxy_mirror(rd);
      break;
    default:
      break;
  }
}

void pgxp_alu_hook(CpuContext*, uint32_t word, uint32_t result, uint32_t a, uint32_t b) {
  if (!pgxp_tracking_active) return;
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
  // Arithmetic, logic, shifts and the HI/LO moves keep no precise value here.
  reset(d, result);
}

void pgxp_muldiv_hook(CpuContext*, uint32_t, uint32_t hi, uint32_t lo, uint32_t, uint32_t) {
  if (!pgxp_tracking_active) return;
  reset(&g_cpu[kHi], hi);
  reset(&g_cpu[kLo], lo);
}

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

void pgxp_gte_results_reset(const uint32_t* gte_data) {
  if (!pgxp_tracking_active) return;
  for (uint32_t r : {9u, 10u, 11u, 25u, 26u, 27u}) reset(&g_gte_data[r], gte_data[r]);
}
