// The interpreter's widescreen site rules and its native-wide HUD scan. The
// site lists and every widening formula belong to the widescreen engine; this
// file decides at which instruction each is consulted and in which order.
#include "gpu/interp_ws.h"

#include <cstring>

#include "core/pages.h"
#include "gpu/ws_engine.h"

// Gives an interpreter its widescreen behaviour one instruction at a time. interp_ws_pre takes an
// instruction and computes its widened result, reports a branch outcome, or answers PLAIN with the
// registers untouched; interp_ws_load corrects a value that a load has already put in its
// register. Sites come from the engine's lists or from pattern scans over the RAM words around the
// pc, whose answers sit in direct-mapped caches tagged with pc, code generation and instruction
// word. The HUD path also publishes the backdrop address range declared here, which keeps its last
// value when a site supplies no usable index.
uint32_t g_ws_backdrop_lo = 0, g_ws_backdrop_hi = 0;
// Counts cache misses that ran the full window scan; a fast climb means entries evict each other
// or the code generation keeps changing.
uint64_t g_nw_scan_count = 0;

namespace {

// Holds the answer for one pc, including the negative one (kind 0), so that ordinary adds are not
// rescanned. Kind 1 marks the lower of two offsets and kind 2 the higher; width is the distance
// between them.
struct NwSiteCacheEntry {
  uint32_t pc, generation, word;
  int8_t kind;
  int16_t width;
};
struct BlockCacheEntry {
  uint32_t pc, generation, word;
  uint8_t result;
};
NwSiteCacheEntry g_nw_site_cache[8192];
// The two block caches stay separate because one pc can pass the clip-window test and still fail
// the stricter pattern test; a shared entry would hand one caller the other's answer.
BlockCacheEntry g_block_cache_match[8192];
BlockCacheEntry g_block_cache_listed[8192];

// Drops the top three address bits, so 0x80010000 and its uncached alias 0xA0010000 both become
// 0x00010000.
inline uint32_t phys(uint32_t a) {
  return a & 0x1FFFFFFFu;
}
// Reads the RAM array directly instead of going through the context's read32; the address is
// wrapped by the RAM mask and rounded down to a word.
inline uint32_t ram_word(uint32_t a) {
  uint32_t v;
  std::memcpy(&v, g_ram_base + (phys(a) & g_ram_mask & ~3u), 4);
  return v;
}
// Bits 2 to 14 of the pc select one of 8192 entries. Addresses 0x8000 apart share an entry, which
// is why each cache compares the full pc as well.
inline uint32_t cache_index(uint32_t pc) {
  return (pc & 0x7FFCu) / 4;
}
inline void set_reg(CpuContext* ctx, uint32_t r, uint32_t v) {
  ctx->gpr[r] = v;
  // Register 0 is hardwired to zero on MIPS, so it is cleared again after each write; that lets
  // callers pass r = 0 without a test.
  ctx->gpr[0] = 0;
}
inline uint32_t f_rs(uint32_t w) {
  return (w >> 21) & 31;
}
inline uint32_t f_rt(uint32_t w) {
  return (w >> 16) & 31;
}
inline uint32_t f_rd(uint32_t w) {
  return (w >> 11) & 31;
}
inline int32_t f_simm(uint32_t w) {
  return static_cast<int16_t>(w & 0xFFFF);
}

// Copies RAM words from start, taking each word and stopping after the first
// whose address + 8 passes end.
int copy_window(uint32_t start, uint32_t end, uint32_t* out, int cap) {
  if (start + 4 > end) return 0;
  int n = 0;
  for (uint32_t a = start; n < cap; a += 4) {
    out[n++] = ram_word(a);
    // The word at a is already stored; this asks whether the next one, which ends at a + 8, still
    // fits.
    if (a + 8 > end) break;
  }
  return n;
}

// The register an instruction writes, or -1.
int dest_of(uint32_t w) {
  const uint32_t op = w >> 26;
  if (op == 0) {
    const uint32_t f = w & 0x3F;
    // The mask 0x3D folds MFHI (0x10) and MFLO (0x12) into one test; the rest are shifts, JALR and
    // the three-register arithmetic group.
    if ((f & 0x3D) == 0x10 || f < 8 || f == 9 || (f >= 0x20 && f <= 0x2B)) return static_cast<int>(f_rd(w));
    return -1;
  }
  if ((op >= 8 && op <= 15) || (op >= 0x20 && op <= 0x26)) return static_cast<int>(f_rt(w));
  if (op == 3) return 31;
  if ((op == 0x10 || op == 0x12) && f_rs(w) < 3) return static_cast<int>(f_rt(w));
  return -1;
}
inline bool is_branch(uint32_t w) {
  const uint32_t op = w >> 26;
  return op == 1 || (op >= 4 && op <= 7);
}
// Registers 16 to 23 are s0 to s7, which the MIPS calling convention has a callee preserve. A
// backward scan may therefore step over a call while tracing one of them, but must give up on
// other registers.
inline bool kept_across_call(uint32_t c) {
  return c >= 16 && c <= 23;
}
// The single branch above a J whose target is i + 1, or -1.
int join_source(const uint32_t* win, int i, int low) {
  // Instruction i sits in the delay slot of the J at i - 1, so i + 1 is not reached by falling
  // through. A branch at k lands on k + 1 + offset, hence offset == i - k: with i = 20 and k = 15
  // the offset must be 5. With two such branches the path is ambiguous, and the answer is -1.
  if (i - 2 < low) return -1;
  int found = -1, count = 0;
  for (int k = i - 2; k >= low; --k) {
    if (is_branch(win[k]) && f_simm(win[k]) == i - k) {
      found = k;
      ++count;
    }
  }
  return count == 1 ? found : -1;
}

}  // namespace

// Walks backwards from the instruction before a to find the constant that register c holds there,
// not looking below index low. It stops at the nearest write to c and recurses into that
// instruction's source, so LUI 0x6666 followed by ORI 0x6667 yields 0x66660000 | 0x6667 =
// 0x66666667. The depth limit bounds the recursion; on 0 the value must not be used.
int interp_scan_const(const uint32_t* win, int a, int low, uint32_t c, int depth, uint32_t* value) {
  if (c == 0) {
    *value = 0;
    return 1;
  }
  if (depth <= 0 || a <= low) return 0;
  for (int i = a - 1; i >= low; --i) {
    if (i > low && (win[i - 1] >> 26) == 2) {
      const int k = join_source(win, i, low);
      // Resuming at k + 2 makes the branch's delay slot at k + 1 the first word examined, since it
      // runs before the jump to the join. The words between it and the J belong to the other path
      // and are skipped.
      return k < 0 ? 0 : interp_scan_const(win, k + 2, low, c, depth - 1, value);
    }
    const uint32_t w = win[i], op = w >> 26;
    if (op == 3) {
      if (kept_across_call(c)) continue;
      return 0;
    }
    if (op == 0 && (w & 0x3F) == 9 && !kept_across_call(c)) return 0;
    if (dest_of(w) != static_cast<int>(c)) continue;
    uint32_t inner = 0;
    switch (op) {
      case 0x0F:
        *value = (w & 0xFFFF) << 16;
        return 1;
      case 0x0D:
        if (!interp_scan_const(win, i, low, f_rs(w), depth - 1, &inner)) return 0;
        *value = inner | (w & 0xFFFF);
        return 1;
      case 0x09:
        if (!interp_scan_const(win, i, low, f_rs(w), depth - 1, &inner)) return 0;
        *value = inner + static_cast<uint32_t>(f_simm(w));
        return 1;
      case 0: {
        const uint32_t f = w & 0x3F;
        // Accepts ADDU or OR as a register move only when exactly one operand is register 0; a
        // true sum of two registers is not resolved.
        if ((f == 0x21 || f == 0x25) && ((f_rs(w) == 0) != (f_rt(w) == 0)))
          return interp_scan_const(win, i, low, f_rs(w) ? f_rs(w) : f_rt(w), depth - 1, value);
        return 0;
      }
      default:
        return 0;
    }
  }
  return 0;
}

// Answers whether register c derives from a halfword load at 0x1F800176 in the scratchpad. It
// walks back like interp_scan_const, but follows the data through additions and moves, ignoring
// the amounts added, until it meets an LH or LHU whose base resolves to a constant giving exactly
// that address.
int interp_scan_scratch_half(const uint32_t* win, int a, int low, uint32_t c, int depth) {
  if (c == 0 || depth <= 0 || a <= low) return 0;
  for (int i = a - 1; i >= low; --i) {
    if (i > low && (win[i - 1] >> 26) == 2) {
      const int k = join_source(win, i, low);
      return k < 0 ? 0 : interp_scan_scratch_half(win, k + 2, low, c, depth - 1);
    }
    const uint32_t w = win[i], op = w >> 26;
    if (op == 3) {
      if (kept_across_call(c)) continue;
      return 0;
    }
    if (op == 0 && (w & 0x3F) == 9 && !kept_across_call(c)) return 0;
    if (dest_of(w) != static_cast<int>(c)) continue;
    if (op == 0x21 || op == 0x25) {
      uint32_t base = 0;
      return interp_scan_const(win, i, low, f_rs(w), 4, &base) &&
             base + static_cast<uint32_t>(f_simm(w)) == 0x1F800176u;
    }
    if (op == 0x08 || op == 0x09) {
      if (f_rs(w) == 0) return 0;
      // The walk goes on above this instruction with its source register, so a chain of adds uses
      // up depth without recursing.
      c = f_rs(w);
      if (--depth <= 0) return 0;
      continue;
    }
    if (op == 0) {
      const uint32_t f = w & 0x3F;
      const bool move = f == 0x25 && ((f_rs(w) == 0) != (f_rt(w) == 0));
      if (f == 0x21 || f == 0x23 || move) {
        // The first operand is tried by recursion and, if that fails, the loop carries on with the
        // second. For SUBU (0x23) only the minuend counts, because a subtracted value would enter
        // negated.
        if (interp_scan_scratch_half(win, i, low, f_rs(w), depth - 1)) return 1;
        if (f == 0x23) return 0;
        c = f_rt(w);
        if (c == 0 || --depth <= 0) return 0;
        continue;
      }
    }
    return 0;
  }
  return 0;
}

namespace {

// One value formed from the quotient: the amount added, the address of the instruction adding it,
// and the register receiving it. A reg of -1 matches no register, so the overwrite tests below
// stay quiet until an offset is found.
struct Offset {
  bool found = false;
  int32_t imm = 0;
  uint32_t addr = 0;
  int reg = -1;
};

// The offsets of one operand order after the quotient's SRA at k; 1 when the
// order recorded sites.
int scan_offsets(const uint32_t* win, int n, uint32_t start, int k, uint32_t q, NwSiteFound* out, int* count) {
  // Looks for two values built from the same quotient register q, such as q - 2 and q + 6, and
  // records the instructions that form them. Only the difference between them matters, so a shared
  // base cancels out. The search covers eight words after the SRA unless a jump or a clamp moves
  // its end.
  Offset A, B;
  int e2 = k + 9 < n ? k + 9 : n;
  for (int m = k + 1; m < e2;) {
    if (A.found && B.found) break;
    const uint32_t w = win[m], op = w >> 26, f = w & 0x3F;
    const uint32_t addr = start + 4u * static_cast<uint32_t>(m);
    const uint32_t rs = f_rs(w), rt = f_rt(w), rd = f_rd(w);
    if (op == 2) {
      // After a J the search keeps just the delay slot and one word beyond it.
      if (m + 3 < e2) e2 = m + 3;
      ++m;
      continue;
    }
    if (op == 3 || op == 1 || (op >= 4 && op <= 7) || (op == 0 && (f == 8 || f == 9))) break;
    if (op == 0 && (f == 0x21 || f == 0x25) && ((rs == q && rt == 0) || (rt == q && rs == 0))) {
      // The move overwrites the quotient it reads, so nothing after it could be traced to q.
      if (rd == q) break;
      // With an offset already found, or too few words left to hold the six-word clamp sequence,
      // the move is taken as an offset of zero.
      if (A.found || B.found || m + 6 >= n) {
        if (A.found && static_cast<int>(rd) != A.reg) {
          B.found = true;
          B.imm = 0;
          B.addr = addr;
        }
        if (!A.found) A = {true, 0, addr, static_cast<int>(rd)};
        ++m;
        continue;
      }
      const uint32_t addiu = win[m + 3];
      // Recognises a clamp at zero: move rd,q; SLL q,q,16; BGEZ q,+3; ADDIU q,rd,imm in the delay
      // slot; move rd,0; then the same ADDIU again. The shift puts the sign of the low half in bit
      // 31, and the repeated ADDIU recomputes q from the zeroed rd.
      const bool clamp = win[m + 1] == ((q << 16) | (q << 11) | 0x400u) && win[m + 2] == ((q << 21) | 0x04010003u) &&
                         (addiu & 0xFFFF0000u) == ((rd << 21) | (q << 16) | 0x24000000u) &&
                         win[m + 4] == ((rd << 11) | 0x21u) && win[m + 5] == addiu;
      if (clamp) {
        // Collection restarts past the clamp with a new window of eight words, and q now names the
        // clamped and offset value.
        A = Offset{};
        B = Offset{};
        m += 6;
        e2 = m + 8 < n ? m + 8 : n;
        continue;
      }
      A = {true, 0, addr, static_cast<int>(rd)};
      ++m;
      continue;
    }
    if (op == 0 && (f == 0x23 || (f == 0x21 && rs != 0 && rt != 0)) && (rs == q || rt == q)) {
      if (A.found) break;
      // An add or subtract on the quotient before any offset is followed as a correction, for
      // example taking off the sign word when rounding a signed division, so its result becomes
      // the new q.
      if (!B.found) q = rd;
      ++m;
      continue;
    }
    if ((op == 8 || op == 9) && rs == q && !(A.found && static_cast<int>(rt) == A.reg)) {
      if (A.found && !B.found) {
        B.found = true;
        B.imm = f_simm(w);
        B.addr = addr;
      } else if (!A.found) {
        A = {true, f_simm(w), addr, static_cast<int>(rt)};
        // Adding in place destroys the quotient, leaving no base from which to measure a second
        // offset.
        if (rt == q) return 0;
      }
      ++m;
      continue;
    }
    // Once q or the first offset's register is overwritten, later uses of that register number
    // mean something else.
    if (op == 0 && (static_cast<int>(rd) == static_cast<int>(q) || static_cast<int>(rd) == A.reg)) break;
    if (op >= 8 && op <= 15 && (static_cast<int>(rt) == static_cast<int>(q) || static_cast<int>(rt) == A.reg)) break;
    ++m;
  }
  if (!A.found || !B.found) return 0;
  const int32_t d = B.imm - A.imm;
  if (d == 0) return 0;
  const uint32_t width = static_cast<uint32_t>(d < 0 ? -d : d);
  // The smaller immediate becomes kind 1 and the larger kind 2, both with the same width: -2 and 6
  // give kinds 1 and 2 with width 8.
  const NwSiteFound recs[2] = {{A.addr, A.imm > B.imm ? 2u : 1u, width}, {B.addr, B.imm > A.imm ? 2u : 1u, width}};
  for (const NwSiteFound& r : recs) {
    bool present = false;
    // Overlapping searches can reach the same instruction, so an address is recorded once; the
    // list stops at 32 entries, which callers' arrays must hold.
    for (int i = 0; i < *count; ++i) present = present || out[i].address == r.address;
    if (!present && *count < 32) out[(*count)++] = r;
  }
  return 1;
}

}  // namespace

// Finds signed multiplications of the scratchpad halfword by 0x66666667 whose high word is then
// shifted right by 5. That constant is about 0.4 * 2^32, so the pair divides by 80: 320 gives a
// high word of 128, and 128 >> 5 = 4. The values built from such a quotient become the sites.
int interp_nw_scan(const uint32_t* win, int n, uint32_t start, NwSiteFound* out) {
  int count = 0;
  for (int j = 0; j < n; ++j) {
    const uint32_t w = win[j];
    if ((w >> 26) != 0 || (w & 0x3F) != 0x18 || f_rs(w) == f_rt(w)) continue;
    // MULT is commutative, so the constant may be in either operand; each order is tried until one
    // records sites.
    const uint32_t orders[2][2] = {{f_rs(w), f_rt(w)}, {f_rt(w), f_rs(w)}};
    for (const auto& order : orders) {
      const int low = j - 48 > 0 ? j - 48 : 0;
      uint32_t c = 0;
      if (!interp_scan_const(win, j, low, order[0], 4, &c) || c != 0x66666667u || j + 1 >= n ||
          !interp_scan_scratch_half(win, j, low, order[1], 8))
        continue;
      int h = -1, k = j + 1, sra = -1;
      const int kend = j + 17 < n ? j + 17 : n;
      bool abandoned = false;
      for (; k < kend; ++k) {
        const uint32_t x = win[k], op = x >> 26, f = x & 0x3F;
        if (op == 0 && f == 0x10) {
          h = static_cast<int>(f_rd(x));
        } else if (op == 0 && f == 3 && ((x >> 6) & 31) == 5 && h >= 0 && static_cast<int>(f_rt(x)) == h) {
          sra = static_cast<int>(f_rd(x));
          break;
        } else if (op == 1 || (op >= 2 && op <= 7) || (op == 0 && (f == 8 || f == 9))) {
          abandoned = true;
          break;
        }
      }
      if (abandoned || sra < 0) continue;
      if (scan_offsets(win, n, start, k, static_cast<uint32_t>(sra), out, &count)) break;
    }
  }
  return count;
}

// Returns the kind for pc and, if width is not null, its width. A hit needs the pc, code
// generation and instruction word all unchanged; otherwise up to 128 words on each side of pc are
// scanned again.
int interp_nw_site_kind(uint32_t pc, int32_t* width) {
  NwSiteCacheEntry& e = g_nw_site_cache[cache_index(pc)];
  const uint32_t word = ram_word(pc);
  if (!(e.pc == pc && e.generation == g_ram_code_generation && e.word == word)) {
    ++g_nw_scan_count;
    const uint32_t p = phys(pc) & g_ram_mask;
    const uint32_t start = p >= 0x200 ? p - 0x200 : 0;
    const uint32_t end = p + 0x204 < g_ram_size ? p + 0x204 : g_ram_size;
    uint32_t win[258];
    const int n = copy_window(start, end, win, 258);
    NwSiteFound found[32];
    const int count = interp_nw_scan(win, n, start, found);
    e = {pc, g_ram_code_generation, word, 0, 0};
    for (int i = 0; i < count; ++i) {
      // The scan reports every site in the window by physical address; only the one at this pc is
      // cached, and the rest are found when their own pc is asked for.
      if (found[i].address == p) {
        e.kind = static_cast<int8_t>(found[i].kind);
        e.width = static_cast<int16_t>(found[i].width);
      }
    }
  }
  if (width) *width = e.width;
  return e.kind;
}

namespace {

// Tests the 0x200 bytes on either side of pc for a screen clip and, with_pattern set, also the
// pattern at pc itself. Its index there is normally 128, but smaller near the start of RAM, where
// the window is cut short.
int block_test(uint32_t pc, BlockCacheEntry* cache, bool with_pattern) {
  BlockCacheEntry& e = cache[cache_index(pc)];
  const uint32_t word = ram_word(pc);
  if (e.pc == pc && e.generation == g_ram_code_generation && e.word == word) return e.result;
  const uint32_t p = phys(pc) & g_ram_mask;
  const uint32_t start = p >= 0x200 ? p - 0x200 : 0;
  const uint32_t end = p + 0x200 < g_ram_size ? p + 0x200 : g_ram_size;
  uint32_t win[257];
  const int n = copy_window(start, end, win, 257);
  int r = ws_window_has_screen_clip(win, n);
  if (r && with_pattern) r = ws_bltz_screen_pattern(win, n, static_cast<int>((p - start) / 4));
  e = {pc, g_ram_code_generation, word, static_cast<uint8_t>(r ? 1 : 0)};
  return e.result;
}

// The native-wide HUD rule; 1 when it executed the instruction.
int apply_nw_site(CpuContext* ctx, uint32_t pc, uint32_t word) {
  int32_t width = 0;
  const int kind = interp_nw_site_kind(pc, &width);
  if (kind == 0) return 0;
  uint32_t* gpr = ctx->gpr;
  const uint32_t op = word >> 26;
  const bool imm_form = op == 8 || op == 9;
  const uint32_t dest = imm_form ? f_rt(word) : f_rd(word);
  // x is what the instruction would have produced. Sites in register form are moves, so one
  // operand is register 0 and the other alone is the result.
  const uint32_t x = imm_form ? gpr[f_rs(word)] + static_cast<uint32_t>(f_simm(word))
                              : (f_rt(word) ? gpr[f_rt(word)] : gpr[f_rs(word)]);
  g_ws_nw_record_pending = 1;
  const int32_t v = ws_apply_backdrop_shift(static_cast<int32_t>(x), kind == 2, width);
  set_reg(ctx, dest, static_cast<uint32_t>(v));
  // These reads follow the write to dest, so a site writing one of these registers is recorded
  // with its shifted value.
  const int32_t t = static_cast<int16_t>(gpr[23] & 0xFFFF);
  const int32_t w = static_cast<int32_t>(ctx->read32(0x1F800174u));
  const uint32_t byte_addr = gpr[16] + 3;
  // Picks one byte out of an aligned word: an address ending in 3 shifts right by 24.
  const uint32_t b = (ctx->read32(byte_addr & ~3u) >> (8 * (byte_addr & 3))) & 0xFF;
  ws_backdrop_ring_record(static_cast<int32_t>(pc), kind, width, static_cast<int32_t>(x), v, t, w >> 16,
                          static_cast<int32_t>(b), static_cast<int32_t>(gpr[20]), static_cast<int32_t>(gpr[16]));
  // The index must lie in 1 to 256 before the table is read. The entry is relative to gpr[20]:
  // with gpr[20] = 0x80100000, t = 2 and 0x1800 stored at 0x80100008, the upper end is 0x80101C00.
  if (t >= 1 && t <= 256) {
    g_ws_backdrop_lo = gpr[20];
    g_ws_backdrop_hi = ctx->read32(gpr[20] + 4u * static_cast<uint32_t>(t)) + gpr[20] + 0x400u;
  }
  return 1;
}

inline int branch_outcome(bool taken) {
  return taken ? INTERP_WS_BRANCH_TAKEN : INTERP_WS_BRANCH_NOT;
}

}  // namespace

int32_t interp_ws_site(uint32_t pc, int32_t value) {
  return ws_is_clip_edge_x_load_site(pc) ? ws_site_adjust_pair(value, ws_clip_edge_width()) : value;
}
int interp_ws_block_match(uint32_t pc) {
  return block_test(pc, g_block_cache_match, true);
}
int interp_ws_block_listed(uint32_t pc) {
  return block_test(pc, g_block_cache_listed, false);
}

// Rules are tried in a fixed order and the first match wins, so moving one changes which formula
// applies where several match. DONE means the destination or memory is already written, while the
// branch codes leave the pc for the caller to change.
int interp_ws_pre(CpuContext* ctx, uint32_t pc, uint32_t word) {
  uint32_t* gpr = ctx->gpr;
  const uint32_t op = word >> 26, f = word & 0x3F;
  const uint32_t rs = f_rs(word), rt = f_rt(word), rd = f_rd(word);
  const int32_t simm = f_simm(word);
  const uint32_t imm = word & 0xFFFF;
  const bool listed = ws_site_maybe(pc) != 0;

  // Native-wide HUD sites are found by the scan, not listed.
  const bool nw_kind = op == 8 || op == 9 || (op == 0 && (f == 0x21 || f == 0x25));
  if (nw_kind && ws_auto_backdrop_active() && apply_nw_site(ctx, pc, word)) return INTERP_WS_DONE;

  const bool auto_x = ws_auto_screen_x() != 0;
  // Unlisted code gets past this point only as a compare with a screen-width immediate or as BLTZ,
  // and each of those must still pass a block test before it is widened automatically.
  if (!listed) {
    // Only the automatic screen-clip rules apply to unlisted code.
    const bool auto_compare = (op == 0x0A || op == 0x0B) && ws_is_screen_w_imm(imm);
    const bool auto_branch = op == 1 && rt == 0;
    if (!auto_x || !(auto_compare || auto_branch)) return INTERP_WS_PLAIN;
  }

  switch (op) {
    case 0x08:
    case 0x09: {
      int32_t out = 0;
      if (ws_cull_angle_check(pc, word, &out)) {
        set_reg(ctx, rt, static_cast<uint32_t>(out));
        return INTERP_WS_DONE;
      }
      if (op == 0x09 && rs == 0 && rt != 0 && ws_is_signed_x_bound_site(pc, word)) {
        set_reg(ctx, rt, static_cast<uint32_t>(ws_site_push_out(simm)));
        return INTERP_WS_DONE;
      }
      int32_t adjust = 0;
      if (ws_is_bias_lower_site(pc))
        adjust = -ws_site_add_margin();
      else if (ws_is_bias_site(pc))
        adjust = ws_site_add_margin();
      else
        return INTERP_WS_PLAIN;
      // Adds one margin to the plain sum, or takes one off at a lower site: with a margin of 40,
      // rs + 16 becomes rs + 56 or rs - 24.
      set_reg(ctx, rt, gpr[rs] + static_cast<uint32_t>(simm) + static_cast<uint32_t>(adjust));
      return INTERP_WS_DONE;
    }
    case 0x0D:
      if (rs == 0 && rt != 0 && ws_is_signed_x_bound_site(pc, word)) {
        set_reg(ctx, rt, static_cast<uint32_t>(ws_site_push_out(static_cast<int32_t>(imm))));
        return INTERP_WS_DONE;
      }
      return INTERP_WS_PLAIN;
    case 0x0F:
      if (ws_is_signed_x_bound_site(pc, word)) {
        // LUI places its immediate in the upper half, so a bound of 320 arrives here as 320 << 16
        // = 0x01400000.
        set_reg(ctx, rt, static_cast<uint32_t>(ws_site_widen_320(static_cast<int32_t>(imm << 16))));
        return INTERP_WS_DONE;
      }
      return INTERP_WS_PLAIN;
    case 0x0A: {
      const int32_t a = static_cast<int32_t>(gpr[rs]);
      const int32_t r = a < simm;
      int32_t out = r;
      // The empty body is deliberate: when either check answers, it has already put the result in
      // out.
      if (ws_aspect_cone_check(ctx, pc, word, r, &out) || ws_cull_keep_check(pc, word, r, &out)) {
      } else if (ws_is_depth_site(pc)) {
        out = a < ws_site_scale_x(simm);
      } else if (ws_is_slti_lower_site(pc)) {
        out = ws_site_slti_widen(a, imm);
      } else if (ws_is_slti_site(pc)) {
        out = ws_site_slt_widen(a, imm);
      } else if (auto_x && ws_is_screen_w_imm(imm) && interp_ws_block_listed(pc)) {
        out = ws_site_slt_widen(a, imm);
      } else {
        return INTERP_WS_PLAIN;
      }
      set_reg(ctx, rt, static_cast<uint32_t>(out));
      return INTERP_WS_DONE;
    }
    case 0x0B: {
      const uint32_t a = gpr[rs];
      // SLTIU sign-extends its immediate and then compares unsigned, so 0xFFFF stands for
      // 0xFFFFFFFF.
      const int32_t r = a < static_cast<uint32_t>(simm);
      int32_t out = r;
      if (ws_cull_keep_check(pc, word, r, &out)) {
      } else if (ws_is_depth_site(pc)) {
        out = a < static_cast<uint32_t>(ws_site_scale_x(simm));
      } else if (ws_is_vxrange_site(pc)) {
        out = ws_site_sltiu_widen(a, imm);
      } else if (ws_is_range_site(pc)) {
        // The limit grows by two margins because a bias site adds one to the value. With a margin
        // of 40, x + 16 < 352 becomes x + 56 < 432, and the accepted range goes from -16..335 to
        // -56..375.
        out = a < static_cast<uint32_t>(simm + 2 * ws_site_add_margin());
      } else if (auto_x && ws_is_screen_w_imm(imm) && interp_ws_block_listed(pc)) {
        out = ws_site_range_widen(a, imm);
      } else {
        return INTERP_WS_PLAIN;
      }
      set_reg(ctx, rt, static_cast<uint32_t>(out));
      return INTERP_WS_DONE;
    }
    case 0x00: {
      if ((f == 0x22 || f == 0x23) && rs == 0 && ws_is_negsub_site(pc)) {
        // A negation at a listed site also moves out by the margin: with margin 40 and rt = 10 the
        // result is -50, not -10.
        set_reg(ctx, rd, 0u - (static_cast<uint32_t>(ws_x_margin()) + gpr[rt]));
        return INTERP_WS_DONE;
      }
      if (f == 0x2A || f == 0x2B) {
        const bool is_signed = f == 0x2A;
        const int32_t r = is_signed ? static_cast<int32_t>(gpr[rs]) < static_cast<int32_t>(gpr[rt]) : gpr[rs] < gpr[rt];
        int32_t out = r;
        if (ws_cull_scale_check(pc, word, gpr[rs], gpr[rt], &out) ||
            (is_signed && ws_aspect_cone_check(ctx, pc, word, r, &out)) || ws_cull_keep_check(pc, word, r, &out)) {
          set_reg(ctx, rd, static_cast<uint32_t>(out));
          return INTERP_WS_DONE;
        }
      }
      return INTERP_WS_PLAIN;
    }
    case 0x01: {
      // REGIMM: BLTZ 0, BGEZ 1, BLTZAL 16, BGEZAL 17.
      if (rt != 0 && rt != 1 && rt != 16 && rt != 17) return INTERP_WS_PLAIN;
      const int32_t v = static_cast<int32_t>(gpr[rs]);
      // Bit 0 of rt separates the BGEZ forms from the BLTZ forms; bit 4 marks the linking ones.
      bool taken = (rt & 1) ? v >= 0 : v < 0;
      if (rt == 0 && (ws_is_bltz_site(pc) || (auto_x && interp_ws_block_match(pc)))) taken = ws_site_bltz_widen(v);
      if (rt == 1 && ws_is_bgez_site(pc)) taken = ws_site_ge_neg_margin(v);
      // At a keep site the branch is held back while a margin exists, so execution falls through.
      if (taken && ws_is_branch_keep_site(pc) && ws_x_margin() > 0) taken = false;
      taken = ws_site_nclip_keep(pc, word, gpr[rs], taken) != 0;
      // The link is written whether or not the branch is taken, as MIPS defines it, and after
      // gpr[rs] was tested, so a branch on register 31 sees its old value. pc + 8 skips the delay
      // slot.
      if (rt >= 16) set_reg(ctx, 31, pc + 8);
      return branch_outcome(taken);
    }
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07: {
      const int32_t v = static_cast<int32_t>(gpr[rs]);
      bool taken = op == 4 ? gpr[rs] == gpr[rt] : op == 5 ? gpr[rs] != gpr[rt] : op == 6 ? v <= 0 : v > 0;
      if (taken && ws_is_branch_keep_site(pc) && ws_x_margin() > 0) taken = false;
      if (op == 5) taken = ws_masked_reject_check(pc, word, gpr[rs], taken) != 0;
      if (op == 6 || op == 7) taken = ws_site_nclip_keep(pc, word, gpr[rs], taken) != 0;
      return branch_outcome(taken);
    }
    case 0x29: {
      // SH at a backdrop X site stores the widened screen X.
      const uint32_t a = gpr[rs] + static_cast<uint32_t>(simm);
      // An odd address is a MIPS address error, so it goes to the plain path before anything is
      // stored.
      if ((a & 1) || !ws_is_backdrop_x_site(pc)) return INTERP_WS_PLAIN;
      const int32_t v = ws_site_nw_x(static_cast<int16_t>(gpr[rt] & 0xFFFF));
      // Set ahead of the write, so it already names this store while write16 runs.
      g_last_store_pc = pc;
      ctx->write16(a, static_cast<uint16_t>(v));
      return INTERP_WS_DONE;
    }
    default:
      return INTERP_WS_PLAIN;
  }
}

// Must run after the load has written rt, since it rewrites that register in place. A load into
// register 0 is skipped to keep it zero. Word loads try the viewport, plane and clip rules before
// the clip-edge pair; halfword loads have only the last.
void interp_ws_load(CpuContext* ctx, uint32_t pc, uint32_t word) {
  if (!ws_site_maybe(pc)) return;
  const uint32_t op = word >> 26, rt = f_rt(word);
  if (rt == 0) return;
  uint32_t& v = ctx->gpr[rt];
  if (op == 0x23) {
    if (ws_is_local_viewport_width_site(pc))
      v = ws_apply_local_viewport_width(v);
    else if (ws_is_plane_nx_site(pc))
      v = static_cast<uint32_t>(ws_site_scale_x2(static_cast<int32_t>(v)));
    else if (ws_is_xclip_load_site(pc))
      v = static_cast<uint32_t>(ws_site_unclamp(static_cast<int32_t>(v)));
    else
      v = static_cast<uint32_t>(interp_ws_site(pc, static_cast<int32_t>(v)));
  } else if (op == 0x21 || op == 0x25) {
    v = static_cast<uint32_t>(interp_ws_site(pc, static_cast<int32_t>(v)));
  }
}
