// The SPU reverb: one step of the reflection, comb and all-pass network over
// the work area at the top of sound RAM.
#include <algorithm>
#include <cstring>

#include "devices/spu_internal.h"

namespace {

// Register offsets of the reverb configuration.
enum : uint32_t {
  dAPF1 = 0x1C0,
  dAPF2 = 0x1C2,
  vIIR = 0x1C4,
  vCOMB1 = 0x1C6,
  vCOMB2 = 0x1C8,
  vCOMB3 = 0x1CA,
  vCOMB4 = 0x1CC,
  vWALL = 0x1CE,
  vAPF1 = 0x1D0,
  vAPF2 = 0x1D2,
  mLSAME = 0x1D4,
  mRSAME = 0x1D6,
  mLCOMB1 = 0x1D8,
  mRCOMB1 = 0x1DA,
  mLCOMB2 = 0x1DC,
  mRCOMB2 = 0x1DE,
  dLSAME = 0x1E0,
  dRSAME = 0x1E2,
  mLDIFF = 0x1E4,
  mRDIFF = 0x1E6,
  mLCOMB3 = 0x1E8,
  mRCOMB3 = 0x1EA,
  mLCOMB4 = 0x1EC,
  mRCOMB4 = 0x1EE,
  dLDIFF = 0x1F0,
  dRDIFF = 0x1F2,
  mLAPF1 = 0x1F4,
  mRAPF1 = 0x1F6,
  mLAPF2 = 0x1F8,
  mRAPF2 = 0x1FA,
  vLIN = 0x1FC,
  vRIN = 0x1FE,
};

// The work area's wrapped offsets of every register (and of the two-byte and
// all-pass displacements), taken again whenever mBASE or a reverb register
// changes: a step then wraps each address with one comparison.
struct Layout {
  uint16_t regs[33];  // 0x1C0..0x1FF and mBASE, as the offsets were taken from
  bool valid;
  uint32_t base, size;
  uint32_t m[32];         // 8 x register, wrapped
  uint32_t m_minus2[32];  // 8 x register - 2, wrapped
  uint32_t apf[4];        // the all-pass reads: mLAPF1 - dAPF1, mRAPF1 - dAPF1, mLAPF2 - dAPF2, mRAPF2 - dAPF2
};
Layout g_layout{};

uint32_t wrap(int64_t x, int64_t size) {
  int64_t off = x % size;
  if (off < 0) off += size;
  return uint32_t(off);
}

uint32_t reg_index(uint32_t offset) {
  return (offset - 0x1C0) >> 1;
}

const Layout& layout() {
  const uint16_t* regs = &g_spu.regs[0x1C0 >> 1];
  if (g_layout.valid && g_layout.regs[32] == spu_reg(SPU_MBASE) && std::memcmp(regs, g_layout.regs, 64) == 0)
    return g_layout;
  uint16_t now[33];
  std::memcpy(now, regs, 64);
  now[32] = spu_reg(SPU_MBASE);
  Layout& l = g_layout;
  std::memcpy(l.regs, now, sizeof now);
  l.valid = true;
  l.base = uint32_t(now[32]) * 8;
  l.size = 0x80000 - l.base;
  for (uint32_t i = 0; i < 32; ++i) {
    l.m[i] = wrap(8 * int64_t(now[i]), l.size);
    l.m_minus2[i] = wrap(8 * int64_t(now[i]) - 2, l.size);
  }
  const uint32_t apf_m[4] = {mLAPF1, mRAPF1, mLAPF2, mRAPF2};
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t d = k < 2 ? dAPF1 : dAPF2;
    l.apf[k] = wrap(8 * int64_t(now[reg_index(apf_m[k])]) - 8 * int64_t(now[reg_index(d)]), l.size);
  }
  return l;
}

// Base and size are held by value: stores into sound RAM (bytes) could
// otherwise alias the layout and force it to be read again after each one.
// kIrq: an access may still raise the interrupt, so each one is checked first.
template <bool kIrq>
struct WorkArea {
  const Layout* l;
  uint32_t base, size;
  uint32_t rel;  // the current address within the area
  int enable;

  // The byte address `off` bytes (already wrapped) past the current address.
  uint32_t addr_at(uint32_t off) const {
    uint32_t o = rel + off;
    if (o >= size) o -= size;
    return (base + o) & 0x7FFFE;
  }
  uint32_t addr(uint32_t m) const { return addr_at(l->m[reg_index(m)]); }
  uint32_t addr_minus2(uint32_t m) const { return addr_at(l->m_minus2[reg_index(m)]); }
  int32_t read(uint32_t a) const {
    if constexpr (kIrq) spu_irq_check(a, a);
    int16_t v;  // sound RAM holds little-endian halfwords, as the host does
    std::memcpy(&v, g_spu_ram + a, 2);
    return v;
  }
  void write(uint32_t a, int32_t v) const {
    if constexpr (kIrq) spu_irq_check(a, a);
    if (!enable) return;
    const int16_t w = clamp16(v);
    std::memcpy(g_spu_ram + a, &w, 2);
  }
  int32_t at(uint32_t m) const { return read(addr(m)); }
  int32_t apf_read(uint32_t k) const { return read(addr_at(l->apf[k])); }
};

int32_t mul(int32_t g, int32_t x) {
  // The filter term can pass 16 bits, so the product is taken in 64.
  return static_cast<int32_t>((static_cast<int64_t>(g) * x) >> 15);
}

// The gains, read once for a run of steps that no register write can interrupt.
struct Gains {
  int32_t lin, rin, iir, wall, comb[4], apf1, apf2, vol_l, vol_r;
};
Gains gains() {
  auto g = [](uint32_t reg) { return int32_t(static_cast<int16_t>(spu_reg(reg))); };
  return Gains{g(vLIN), g(vRIN), g(vIIR), g(vWALL), {g(vCOMB1), g(vCOMB2), g(vCOMB3), g(vCOMB4)},
               g(vAPF1), g(vAPF2), g(SPU_REV_VOL_L), g(SPU_REV_VOL_R)};
}

// The work area over a run of steps in which no access crosses the area's
// end: each register's address is the current address plus a fixed
// displacement (its offset, less the size where it has wrapped).
struct WorkAreaRun {
  uint32_t pos;  // base + the current address within the area
  int enable;
  int32_t dm[32], dm_minus2[32], dapf[4];

  int32_t read(uint32_t a) const {
    int16_t v;
    std::memcpy(&v, g_spu_ram + a, 2);
    return v;
  }
  void write(uint32_t a, int32_t v) const {
    if (!enable) return;
    const int16_t w = clamp16(v);
    std::memcpy(g_spu_ram + a, &w, 2);
  }
  uint32_t addr(uint32_t m) const { return pos + uint32_t(dm[reg_index(m)]); }
  uint32_t addr_minus2(uint32_t m) const { return pos + uint32_t(dm_minus2[reg_index(m)]); }
  int32_t at(uint32_t m) const { return read(addr(m)); }
  int32_t apf_read(uint32_t k) const { return read(pos + uint32_t(dapf[k])); }
};

// One same-side or cross-side reflection: m receives the filtered mix of its old value and the source d.
template <typename WorkArea>
inline void reflect(const WorkArea& w, uint32_t m, uint32_t d, int32_t in, int32_t iir, int32_t wall) {
  const int32_t old = w.read(w.addr_minus2(m));
  const int32_t src = w.at(d);
  w.write(w.addr(m), old + mul(iir, in + mul(wall, src) - old));
}

// One step at the work area's current address; the outputs go to out_l/out_r.
template <typename WorkArea>
inline void step(const WorkArea& w, const Gains& g, int32_t in_l, int32_t in_r, int32_t& out_l,
                 int32_t& out_r) {
  const int32_t lin = mul(g.lin, in_l);
  const int32_t rin = mul(g.rin, in_r);

  reflect(w, mLSAME, dLSAME, lin, g.iir, g.wall);
  reflect(w, mRSAME, dRSAME, rin, g.iir, g.wall);
  reflect(w, mLDIFF, dRDIFF, lin, g.iir, g.wall);
  reflect(w, mRDIFF, dLDIFF, rin, g.iir, g.wall);

  const int32_t lc1 = w.at(mLCOMB1), lc2 = w.at(mLCOMB2), lc3 = w.at(mLCOMB3), lc4 = w.at(mLCOMB4);
  const int32_t rc1 = w.at(mRCOMB1), rc2 = w.at(mRCOMB2), rc3 = w.at(mRCOMB3), rc4 = w.at(mRCOMB4);
  int32_t lout = mul(g.comb[0], lc1) + mul(g.comb[1], lc2) + mul(g.comb[2], lc3) + mul(g.comb[3], lc4);
  int32_t rout = mul(g.comb[0], rc1) + mul(g.comb[1], rc2) + mul(g.comb[2], rc3) + mul(g.comb[3], rc4);

  const int32_t apf1 = g.apf1, apf2 = g.apf2;
  lout = clamp16(lout - mul(apf1, w.apf_read(0)));
  w.write(w.addr(mLAPF1), lout);
  const int32_t l_second1 = w.apf_read(0);

  rout = clamp16(rout - mul(apf1, w.apf_read(1)));
  w.write(w.addr(mRAPF1), rout);
  lout = mul(lout, apf1) + l_second1;
  const int32_t r_second1 = w.apf_read(1);

  lout = clamp16(lout - mul(apf2, w.apf_read(2)));
  w.write(w.addr(mLAPF2), lout);
  const int32_t l_second2 = w.apf_read(2);
  rout = mul(rout, apf1) + r_second1;

  rout = clamp16(rout - mul(apf2, w.apf_read(3)));
  w.write(w.addr(mRAPF2), rout);
  const int32_t r_second2 = w.apf_read(3);

  out_l = mul(clamp16(l_second2 + mul(apf2, lout)), g.vol_l);
  out_r = mul(clamp16(r_second2 + mul(apf2, rout)), g.vol_r);
}

template <bool kIrq>
WorkArea<kIrq> work_area(const Layout& l, int enable) {
  WorkArea<kIrq> w;
  w.l = &l;
  w.base = l.base;
  w.size = l.size;
  const uint32_t cur = g_spu.reverb_cur;
  w.rel = cur >= l.base ? cur - l.base : wrap(int64_t(cur) - int64_t(l.base), l.size);
  w.enable = enable;
  return w;
}

// The current address after a step.
void advance(const Layout& l) {
  const uint32_t next = (g_spu.reverb_cur + 2) & 0x7FFFE;
  g_spu.reverb_cur = next < l.base ? l.base : next;
}

}  // namespace

void spu_reverb(int32_t in_l, int32_t in_r, int enable) {
  const Layout& l = layout();
  const Gains g = gains();
  if ((spu_reg(SPU_CTRL) & 0x40) && !g_spu.irq_flag)
    step(work_area<true>(l, enable), g, in_l, in_r, g_spu.rev_out_l, g_spu.rev_out_r);
  else
    step(work_area<false>(l, enable), g, in_l, in_r, g_spu.rev_out_l, g_spu.rev_out_r);
  advance(l);
}

void spu_reverb_run(const int32_t* in, int32_t* out, uint32_t steps, int enable) {
  if (steps == 0) return;
  const Layout& l = layout();
  const Gains g = gains();
  const WorkArea<false> w = work_area<false>(l, enable);
  if ((w.rel & 1) || (l.size & 1) || w.rel >= l.size) {
    // An odd address or one past the end of sound RAM (only a foreign state
    // could hold either) keeps the general step, which wraps every access.
    for (uint32_t k = 0; k < steps; ++k) {
      step(work_area<false>(l, enable), g, in[2 * k], in[2 * k + 1], out[2 * k], out[2 * k + 1]);
      advance(l);
    }
  } else {
    WorkAreaRun r;
    r.enable = enable;
    uint32_t rel = w.rel;
    for (uint32_t k = 0; k < steps;) {
      // Steps until the current address or one of the offsets passes the area's end.
      uint32_t run = (l.size - rel + 1) / 2;
      auto displacement = [&](uint32_t off) {
        if (rel + off >= l.size) return int32_t(off) - int32_t(l.size);
        run = std::min(run, (l.size - off - rel + 1) / 2);
        return int32_t(off);
      };
      for (uint32_t i = 0; i < 32; ++i) {
        r.dm[i] = displacement(l.m[i]);
        r.dm_minus2[i] = displacement(l.m_minus2[i]);
      }
      for (uint32_t i = 0; i < 4; ++i) r.dapf[i] = displacement(l.apf[i]);
      run = std::min(run, steps - k);
      for (uint32_t e = k + run; k < e; ++k) {
        r.pos = l.base + rel;
        step(r, g, in[2 * k], in[2 * k + 1], out[2 * k], out[2 * k + 1]);
        rel += 2;
      }
      if (rel >= l.size) rel = 0;
    }
    g_spu.reverb_cur = l.base + rel;
  }
  g_spu.rev_out_l = out[2 * steps - 2];
  g_spu.rev_out_r = out[2 * steps - 1];
}
