#include "tools/recomp/randprog.h"

#include <fmt/format.h>

#include <random>

namespace recomp {

namespace {

uint32_t r_type(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa, uint32_t fn) {
  return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | fn;
}
uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}

// Registers a program may write freely.
const uint32_t kFree[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                          15, 16, 17, 18, 19, 20, 24, 25, 26, 27, 28, 29, 30};
constexpr uint32_t kRet = 21, kLoop = 22, kBox = kRandomSandboxReg;
constexpr uint32_t kAt = 1;  // address of the other views (scratchpad, KSEG1), set just before its use

struct Gen {
  std::mt19937 rng;
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
  uint32_t any_reg() { return pick(32); }
  uint32_t free_reg() { return kFree[pick(sizeof(kFree) / sizeof(kFree[0]))]; }
  uint32_t imm16() {
    switch (pick(4)) {
      case 0:
        return pick(16);
      case 1:
        return 0xFFFF - pick(16);
      case 2:
        return 0x8000 + pick(16) - 8;
      default:
        return pick(0x10000);
    }
  }

  // One instruction that is no control transfer.
  uint32_t simple() {
    const uint32_t d = free_reg(), s = any_reg(), t = any_reg();
    switch (pick(16)) {
      case 0: {
        static const uint32_t fns[] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2A, 0x2B};
        // add and sub only where they cannot overflow differently: the game
        // flavour wraps them like addu and subu.
        return r_type(s, t, d, 0, fns[pick(10)]);
      }
      case 1: {
        static const uint32_t fns[] = {0x00, 0x02, 0x03};
        return r_type(0, t, d, pick(32), fns[pick(3)]);
      }
      case 2: {
        static const uint32_t fns[] = {0x04, 0x06, 0x07};
        return r_type(s, t, d, 0, fns[pick(3)]);
      }
      case 3: {
        static const uint32_t ops[] = {0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
        return i_type(ops[pick(7)], s, d, imm16());
      }
      case 4:
        return i_type(0x0F, 0, d, imm16());
      case 5: {
        static const uint32_t fns[] = {0x18, 0x19, 0x1A, 0x1B};
        return r_type(s, t, 0, 0, fns[pick(4)]);
      }
      case 6: {
        static const uint32_t fns[] = {0x10, 0x12};
        return r_type(0, 0, d, 0, fns[pick(2)]);
      }
      case 7: {
        static const uint32_t fns[] = {0x11, 0x13};
        return r_type(s, 0, 0, 0, fns[pick(2)]);
      }
      case 8: {  // aligned word and halfword loads, any byte load
        switch (pick(5)) {
          case 0:
            return i_type(0x23, kBox, d, pick(256) * 4);
          case 1:
            return i_type(0x21, kBox, d, pick(512) * 2);
          case 2:
            return i_type(0x25, kBox, d, pick(512) * 2);
          case 3:
            return i_type(0x20, kBox, d, pick(1024));
          default:
            return i_type(0x24, kBox, d, pick(1024));
        }
      }
      case 9: {
        switch (pick(3)) {
          case 0:
            return i_type(0x2B, kBox, t, pick(256) * 4);
          case 1:
            return i_type(0x29, kBox, t, pick(512) * 2);
          default:
            return i_type(0x28, kBox, t, pick(1024));
        }
      }
      case 10: {  // unaligned pairs
        static const uint32_t ops[] = {0x22, 0x26, 0x2A, 0x2E};
        const uint32_t op = ops[pick(4)];
        return i_type(op, kBox, op >= 0x28 ? t : d, 4 + pick(1012));
      }
      case 11:
        return (0x10u << 26) | (0u << 21) | (d << 16) | ((pick(2) ? 12u : 15u) << 11);  // mfc0
      case 12:
        return 0;  // nop
      case 13: {
        // COP0 registers neither side gives a meaning of its own (breakpoint
        // registers), the mode-stack pop, and moves from them.
        static const uint32_t regs[] = {3, 5, 9, 11};
        switch (pick(3)) {
          case 0:
            return (0x10u << 26) | (4u << 21) | (t << 16) | (regs[pick(4)] << 11);  // mtc0
          case 1:
            return 0x42000010u;  // rfe
          default:
            return (0x10u << 26) | (d << 16) | (regs[pick(4)] << 11);  // mfc0
        }
      }
      case 14:
        return cop2();
      default:
        return i_type(0x09, s, d, imm16());
    }
  }

  // A move to or from the GTE, a GTE load or store through the sandbox, or a
  // GTE command (with its shift and saturation bits at random).
  uint32_t cop2() {
    const uint32_t r = pick(32), t = any_reg();
    switch (pick(6)) {
      case 0:
        return (0x12u << 26) | (0u << 21) | (free_reg() << 16) | (r << 11);  // mfc2
      case 1:
        return (0x12u << 26) | (2u << 21) | (free_reg() << 16) | (r << 11);  // cfc2
      case 2:
        return (0x12u << 26) | (4u << 21) | (t << 16) | (r << 11);  // mtc2
      case 3:
        return (0x12u << 26) | (6u << 21) | (t << 16) | (r << 11);  // ctc2
      case 4:
        return i_type(pick(2) ? 0x32 : 0x3A, kBox, r, pick(256) * 4);  // lwc2, swc2
      default: {
        static const uint32_t cmds[] = {0x01, 0x06, 0x0C, 0x10, 0x12, 0x13, 0x1E, 0x28, 0x2D, 0x2E, 0x30, 0x3D, 0x3E};
        return 0x4A000000u | (pick(2) << 19) | (pick(2) << 10) | (pick(4) << 13) | (pick(4) << 15) | (pick(4) << 17) |
               cmds[pick(sizeof(cmds) / sizeof(cmds[0]))];
      }
    }
  }

  // An access to the device registers: the root counters (counter, mode,
  // target of each) and the interrupt status, through at. Counter reads see
  // the guest clock as it stands at the access.
  void io_access(std::vector<uint32_t>& w) {
    w.push_back(i_type(0x0F, 0, kAt, 0x1F80u));  // lui at, 0x1f80
    const uint32_t d = free_reg(), t = any_reg();
    const uint32_t timer = 0x1100u + pick(3) * 0x10u;
    switch (pick(6)) {
      case 0:
        w.push_back(i_type(0x23, kAt, d == kAt ? 2 : d, timer));
        break;  // lw counter
      case 1:
        w.push_back(i_type(0x25, kAt, d == kAt ? 2 : d, timer + 4 * pick(3)));
        break;  // lhu any
      case 2:
        w.push_back(i_type(0x23, kAt, d == kAt ? 2 : d, 0x1070u));
        break;  // lw I_STAT
      case 3:
        w.push_back(i_type(0x29, kAt, t, timer + 8));
        break;   // sh target
      case 4: {  // mode
        // Reset and IRQ on target or overflow, repeat and toggle bits with the
        // system clock; no sync, which follows the video timing.
        w.push_back(i_type(0x09, 0, 2, pick(0x80) & ~1u));  // li v0, mode (no sync)
        w.push_back(i_type(0x29, kAt, 2, timer + 4));       // sh v0, mode
        break;
      }
      default:
        w.push_back(i_type(0x29, kAt, t, 0x1070u));
        break;  // sh I_STAT (acknowledge)
    }
  }

  // A register operation, or a word or halfword load or store into the
  // sandbox (loads into the same register now and then, and into r0).
  uint32_t plain_or_memory() {
    const uint32_t d = pick(8) == 0 ? 0 : free_reg(), t = any_reg();
    switch (pick(8)) {
      case 0:
      case 1:
        return i_type(0x23, kBox, d, pick(256) * 4);  // lw
      case 2:
        return i_type(pick(2) ? 0x21 : 0x25, kBox, d, pick(512) * 2);  // lh, lhu
      case 3:
        return i_type(0x2B, kBox, t, pick(256) * 4);  // sw
      case 4:
        return pick(2) ? i_type(0x29, kBox, t, pick(512) * 2) : i_type(0x28, kBox, t, pick(1024));  // sh, sb
      default: {
        static const uint32_t fns[] = {0x21, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2A, 0x2B};
        return r_type(any_reg(), t, free_reg(), 0, fns[pick(8)]);
      }
    }
  }

  // A load or store through another view: the scratchpad, or the sandbox seen
  // through KSEG1 (uncached). Two words: the base into at, then the access.
  void other_view(std::vector<uint32_t>& w) {
    const bool scratch = pick(2) == 0;
    w.push_back(i_type(0x0F, 0, kAt, scratch ? 0x1F80u : 0xA018u));  // lui at, ...
    const uint32_t d = free_reg(), t = any_reg();
    const uint32_t off = pick(256) * 4;
    switch (pick(4)) {
      case 0:
        w.push_back(i_type(0x23, kAt, d == kAt ? 2 : d, off));
        break;  // lw
      case 1:
        w.push_back(i_type(0x2B, kAt, t, off));
        break;  // sw
      case 2:
        w.push_back(i_type(0x24, kAt, d == kAt ? 2 : d, off + pick(4)));
        break;  // lbu
      default:
        w.push_back(i_type(0x29, kAt, t, off));
        break;  // sh
    }
  }
};

}  // namespace

RandomImage random_programs(uint32_t count, uint32_t seed) {
  RandomImage out;
  std::vector<uint32_t> words;
  std::string seeds = "# Random programs; each program's entry, then its leaf's.\nflavour = \"game\"\nfunctions = [";
  Gen g{std::mt19937(seed)};
  std::vector<uint32_t> members;
  for (uint32_t p = 0; p < count; ++p) {
    const uint32_t base = kRandomBase + static_cast<uint32_t>(words.size()) * 4;
    std::vector<uint32_t> w;
    w.push_back(r_type(31, 0, kRet, 0, 0x25));  // or s5, ra, zero
    const uint32_t body = 40 + g.pick(120);
    // Leaf routine goes at the end: [leaf_at] ... jr ra; nop.
    std::vector<size_t> jal_sites, jalr_sites, regimm_sites;
    std::vector<std::pair<size_t, uint32_t>> j_sites;
    // Some leaves have a second entry in their middle, which some calls use:
    // a member of a group function of the leaf.
    const bool has_mid = g.pick(3) == 0;
    while (w.size() < body) {
      const uint32_t kind = g.pick(20);
      if (kind == 0 && w.size() + 12 < body) {
        // Bounded loop: counter, body, decrement, back edge.
        w.push_back(i_type(0x09, 0, kLoop, 1 + g.pick(4)));
        const size_t top = w.size();
        const uint32_t n = 1 + g.pick(6);
        for (uint32_t i = 0; i < n; ++i) w.push_back(g.simple());
        w.push_back(i_type(0x09, kLoop, kLoop, 0xFFFF));
        const int32_t off = static_cast<int32_t>(top) - static_cast<int32_t>(w.size() + 1);
        w.push_back(i_type(0x05, kLoop, 0, static_cast<uint32_t>(off)));  // bne s6, zero, top
        w.push_back(g.simple());
      } else if (kind <= 3) {
        // Forward conditional branch over a few instructions.
        static const uint32_t ops[] = {0x04, 0x05, 0x06, 0x07};
        const uint32_t skip = g.pick(6);
        const uint32_t which = g.pick(6);
        uint32_t br;
        if (which < 4)
          br = i_type(ops[which], g.any_reg(), which < 2 ? g.any_reg() : 0, skip + 1);
        else
          br = i_type(0x01, g.any_reg(), which == 4 ? 0 : 1, skip + 1);
        w.push_back(br);
        w.push_back(g.simple());  // delay slot
        for (uint32_t i = 0; i < skip; ++i) w.push_back(g.simple());
      } else if (kind == 4) {
        jal_sites.push_back(w.size());
        w.push_back(0);  // jal leaf, patched below
        w.push_back(g.simple());
      } else if (kind == 5) {
        // Calls in the other forms: jalr through a register, bltzal/bgezal
        // (a conditional call that links either way), each to the leaf.
        const uint32_t form = g.pick(3);
        if (form == 0) {
          const uint32_t r = 25;  // t9, as compiled code calls through it
          jalr_sites.push_back(w.size());
          w.push_back(0);                          // lui t9, leaf >> 16; patched below
          w.push_back(0);                          // ori t9, t9, leaf & 0xFFFF
          w.push_back(r_type(r, 0, 31, 0, 0x09));  // jalr ra, t9
          // The slot may write the register the jump reads.
          w.push_back(g.pick(2) ? i_type(0x09, r, r, g.imm16()) : g.simple());
        } else {
          regimm_sites.push_back(w.size());
          w.push_back(i_type(0x01, g.any_reg(), form == 1 ? 0x10 : 0x11, 0));  // target patched below
          w.push_back(g.simple());
        }
      } else if (kind == 6 && w.size() + 8 < body) {
        // A forward jump over a few instructions.
        const uint32_t skip = g.pick(4);
        j_sites.push_back({w.size(), skip});
        w.push_back(0);  // j, patched once the program's base is known
        w.push_back(g.simple());
        for (uint32_t i = 0; i < skip; ++i) w.push_back(g.simple());
      } else if (kind == 7) {
        // The syscall wrappers: a code served in place, set just before.
        w.push_back(i_type(g.pick(2) ? 0x09 : 0x0D, 0, 4, 1 + g.pick(2)));
        w.push_back(0x0000000Cu);
      } else if (kind == 8) {
        g.other_view(w);
      } else if (kind == 9) {
        g.io_access(w);
      } else if (kind == 10 && g.pick(3) == 0) {
        // A run of nops, at times still in the shadow of a load just before
        // it (two plain instructions between, so the run starts with no load
        // pending but a shadow that may not be over).
        if (g.pick(2)) {
          const uint32_t d = g.free_reg();
          w.push_back(i_type(0x23, kBox, d, g.pick(256) * 4));  // lw
          w.push_back(i_type(0x09, 0, g.free_reg(), g.imm16()));
          w.push_back(i_type(0x09, g.pick(2) ? d : 0, g.free_reg(), g.imm16()));
        }
        for (uint32_t i = 0, n = 8 + g.pick(24); i < n; ++i) w.push_back(0);
      } else {
        w.push_back(g.simple());
      }
    }
    // Most programs end in a block of their own (opened by a branch to the
    // instruction after its delay slot) of register operations, word and
    // halfword loads and stores into the sandbox: the state its last
    // instructions leave, a load in the return's slot included, is what the
    // runs compare.
    const bool tail = g.pick(4) != 0;
    if (tail) {
      w.push_back(i_type(0x05, g.any_reg(), g.any_reg(), 1));  // bne to the block
      w.push_back(g.simple());
      for (uint32_t i = 0, n = 2 + g.pick(6); i < n; ++i) w.push_back(g.plain_or_memory());
    }
    w.push_back(r_type(kRet, 0, 0, 0, 0x08));  // jr s5
    // The slot may write the register the jump has read.
    w.push_back(g.pick(4) == 0 ? i_type(0x09, kRet, kRet, 4) : tail ? g.plain_or_memory() : g.simple());
    const uint32_t leaf = base + static_cast<uint32_t>(w.size()) * 4;
    const uint32_t leaf_n = 1 + g.pick(6);
    // A branch over the middle entry to the leaf's return (so the analysis
    // finds the member itself), or none (the seeds file names the member).
    const bool crossing = has_mid && g.pick(2) == 0;
    size_t cross_at = 0;
    if (crossing) {
      cross_at = w.size();
      w.push_back(0);  // beq rs, rt, jr ra; patched below
      w.push_back(g.simple());
    }
    for (uint32_t i = 0; i < leaf_n; ++i) w.push_back(g.simple());
    const uint32_t mid = base + static_cast<uint32_t>(w.size()) * 4;
    if (has_mid)
      for (uint32_t i = 0, n = 1 + g.pick(4); i < n; ++i) w.push_back(g.simple());
    if (crossing) {
      const int32_t off = static_cast<int32_t>(w.size()) - static_cast<int32_t>(cross_at + 1);
      w[cross_at] = i_type(0x04, g.any_reg(), g.any_reg(), static_cast<uint32_t>(off));
    }
    w.push_back(r_type(31, 0, 0, 0, 0x08));  // jr ra
    w.push_back(g.pick(4) == 0 ? i_type(0x09, 31, 31, 0x10) : g.simple());
    for (size_t i = 0; i < jal_sites.size(); ++i) {
      const uint32_t target = has_mid && (i & 1) ? mid : leaf;
      w[jal_sites[i]] = (0x03u << 26) | ((target >> 2) & 0x03FFFFFFu);
    }
    for (size_t at : jalr_sites) {
      w[at] = i_type(0x0F, 0, 25, leaf >> 16);
      w[at + 1] = i_type(0x0D, 25, 25, leaf & 0xFFFF);
    }
    for (size_t at : regimm_sites) {
      const uint32_t here = base + static_cast<uint32_t>(at) * 4;
      w[at] |= ((leaf - here - 4) >> 2) & 0xFFFF;
    }
    for (const auto& [at, skip] : j_sites) {
      const uint32_t target = base + static_cast<uint32_t>(at + 2 + skip) * 4;
      w[at] = (0x02u << 26) | ((target >> 2) & 0x03FFFFFFu);
    }
    if (has_mid && !crossing) members.push_back(mid);
    words.insert(words.end(), w.begin(), w.end());
    seeds += fmt::format("{}0x{:08X}", p ? ", " : "", base);
    seeds += fmt::format(", 0x{:08X}", leaf);
  }
  seeds += "]\n";
  if (!members.empty()) {
    seeds += "members = [";
    for (size_t i = 0; i < members.size(); ++i) seeds += fmt::format("{}0x{:08X}", i ? ", " : "", members[i]);
    seeds += "]\n";
  }
  out.exe.resize(words.size() * 4);
  for (size_t i = 0; i < words.size(); ++i)
    for (int b = 0; b < 4; ++b) out.exe[i * 4 + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  out.seeds_toml = seeds;
  return out;
}

}  // namespace recomp
