// Geometry coprocessor: the register file lives in the CPU context; a command
// unpacks it into a working record, runs the console's fixed-point arithmetic
// bit for bit (44-bit accumulators, per-step saturation, FLAG), and packs it
// back.
#include "gpu/gte.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <numeric>

#include "core/cycles.h"
#include "core/dispatch_services.h"
#include "diag/diag_hooks.h"
#include "gpu/pgxp.h"
#include "gpu/pgxp_shadow.h"
#include "gpu/widescreen.h"
#include "gpu/ws_config.h"
#include "state/netplay.h"

uint8_t gte_in_overlay = 0;
GteRtpHook gte_rtp_hook = nullptr;

namespace {

// Control words kept as sign-extended 16-bit values.
constexpr uint32_t kCtrlHalfMask = 0x6C101010u;
// FLAG bits that feed the error summary in bit 31.
constexpr uint32_t kFlagSummaryMask = 0x7F87E000u;
constexpr int64_t kMax44 = (int64_t(1) << 43) - 1;
constexpr int64_t kMin44 = -(int64_t(1) << 43);

int32_t g_fov_num = 1, g_fov_den = 1;
int32_t g_squash_num = 1, g_squash_den = 1;
bool g_fov_netplay_warned = false;
int g_projection_correction = 0;

// Projection call sites from the widescreen configuration. The GTE is not told
// which function issued a projection, so only the reserved entry 0x1FFFFFF8
// has an effect: it sends every projection down the dome path.
constexpr int kMaxDomeSites = 32;
uint32_t g_dome_sites[kMaxDomeSites];
int g_dome_site_count = 0;
bool g_dome_all = false;

struct GteWork {
  int16_t v[3][3];  // V0..V2, components x, y, z
  uint32_t rgbc;
  uint16_t otz;
  int16_t ir[4];   // IR0..IR3
  int32_t mac[4];  // MAC0..MAC3
  uint32_t sxy[3];
  uint16_t sz[4];
  uint32_t rgb[3];
  uint32_t res1;
  uint32_t lzcs;
  int16_t rt[3][3], llm[3][3], lcm[3][3];
  int32_t tr[3], bk[3], fc[3];
  int32_t ofx, ofy;
  uint16_t h;
  int16_t dqa;
  int32_t dqb;
  int16_t zsf3, zsf4;
  uint32_t flag;
  int sh;      // 12 with sf, else 0
  int32_t lo;  // IR lower bound: 0 with lm, else -0x8000
};

inline int32_t sext16(uint32_t v) {
  return static_cast<int16_t>(v & 0xFFFFu);
}

inline int64_t wrap44(int64_t x) {
  return static_cast<int64_t>(static_cast<uint64_t>(x) << 20) >> 20;
}

uint32_t leading_bit_count(uint32_t w) {
  uint32_t x = (w & 0x80000000u) ? ~w : w;
  return x == 0 ? 32u : static_cast<uint32_t>(__builtin_clz(x));
}

uint32_t irgb_field(int32_t ir) {
  if (ir <= 0) return 0;
  if (ir >= 0xF80) return 31;
  return static_cast<uint32_t>(ir) >> 7;
}

uint32_t pack_irgb(int32_t ir1, int32_t ir2, int32_t ir3) {
  return irgb_field(ir1) | irgb_field(ir2) << 5 | irgb_field(ir3) << 10;
}

// --- shared arithmetic steps --------------------------------------------

// One addition into the row-i accumulator: the 44-bit overflow test runs after
// every single term and the sum continues from the wrapped value.
inline int64_t acc_add(GteWork& w, int i, int64_t acc, int64_t term) {
  acc += term;
  if (acc > kMax44)
    w.flag |= 1u << (31 - i);
  else if (acc < kMin44)
    w.flag |= 1u << (28 - i);
  return wrap44(acc);
}

inline void store_mac(GteWork& w, int i, int64_t acc) {
  w.mac[i] = static_cast<int32_t>(acc >> w.sh);
}

inline void sat_ir(GteWork& w, int i, int32_t lower) {
  int32_t x = w.mac[i];
  if (x < lower) {
    x = lower;
    w.flag |= 1u << (25 - i);
  } else if (x > 0x7FFF) {
    x = 0x7FFF;
    w.flag |= 1u << (25 - i);
  }
  w.ir[i] = static_cast<int16_t>(x);
}

inline void sat_all(GteWork& w) {
  sat_ir(w, 1, w.lo);
  sat_ir(w, 2, w.lo);
  sat_ir(w, 3, w.lo);
}

// MAC0 step on an exact value: overflow bits 16/15, the register keeps 32 bits.
inline void mac0_flags(GteWork& w, int64_t v) {
  if (v > INT32_MAX)
    w.flag |= 1u << 16;
  else if (v < INT32_MIN)
    w.flag |= 1u << 15;
}

inline void set_mac0(GteWork& w, int64_t v) {
  mac0_flags(w, v);
  w.mac[0] = static_cast<int32_t>(v);
}

void push_rgb(GteWork& w) {
  uint32_t c[3];
  for (int k = 1; k <= 3; ++k) {
    int32_t x = w.mac[k] >> 4;
    if (x < 0) {
      x = 0;
      w.flag |= 1u << (22 - k);
    } else if (x > 0xFF) {
      x = 0xFF;
      w.flag |= 1u << (22 - k);
    }
    c[k - 1] = static_cast<uint32_t>(x);
  }
  w.rgb[0] = w.rgb[1];
  w.rgb[1] = w.rgb[2];
  w.rgb[2] = c[0] | c[1] << 8 | c[2] << 16 | (w.rgbc & 0xFF000000u);
}

void push_sz(GteWork& w, int64_t z) {
  w.sz[0] = w.sz[1];
  w.sz[1] = w.sz[2];
  w.sz[2] = w.sz[3];
  if (z < 0) {
    z = 0;
    w.flag |= 1u << 18;
  } else if (z > 0xFFFF) {
    z = 0xFFFF;
    w.flag |= 1u << 18;
  }
  w.sz[3] = static_cast<uint16_t>(z);
}

// Matrix times vector plus translation (already scaled by 0x1000).
void mvm(GteWork& w, const int16_t m[3][3], const int32_t v[3], const int32_t t[3]) {
  for (int i = 0; i < 3; ++i) {
    int64_t acc = int64_t(t[i]) * 0x1000;
    acc = acc_add(w, i + 1, acc, int64_t(m[i][0]) * v[0]);
    acc = acc_add(w, i + 1, acc, int64_t(m[i][1]) * v[1]);
    acc = acc_add(w, i + 1, acc, int64_t(m[i][2]) * v[2]);
    store_mac(w, i + 1, acc);
  }
  sat_all(w);
}

const int32_t kZero3[3] = {0, 0, 0};

// Moves a colour toward the far colour by IR0.
void blend(GteWork& w, const int64_t base[3]) {
  for (int i = 1; i <= 3; ++i) {
    int64_t acc = acc_add(w, i, int64_t(w.fc[i - 1]) * 0x1000, -base[i - 1]);
    store_mac(w, i, acc);
    sat_ir(w, i, -0x8000);
  }
  for (int i = 1; i <= 3; ++i) {
    int64_t acc = acc_add(w, i, base[i - 1], int64_t(w.ir[i]) * w.ir[0]);
    store_mac(w, i, acc);
  }
  sat_all(w);
}

inline uint32_t colour_byte(uint32_t rgbc, int i) {
  return (rgbc >> (8 * i)) & 0xFFu;
}

void colour_times_ir_bases(const GteWork& w, int64_t base[3]) {
  for (int i = 0; i < 3; ++i) base[i] = (int64_t(colour_byte(w.rgbc, i)) * w.ir[i + 1]) << 4;
}

// --- division -------------------------------------------------------------

struct UnrTable {
  uint8_t v[257];
  UnrTable() {
    for (int i = 0; i <= 256; ++i) {
      int x = (0x40000 / (i + 0x100) + 1) / 2 - 0x101;
      v[i] = static_cast<uint8_t>(x < 0 ? 0 : x);
    }
  }
};

// --- commands ---------------------------------------------------------------

uint32_t effective_h(uint32_t h) {
  if (g_fov_num == g_fov_den || h == 0) return h;
  if (netplay_active()) {
    if (!g_fov_netplay_warned) {
      g_fov_netplay_warned = true;
      std::fputs("quillrune: fov_scale ignored while netplay is active\n", stderr);
    }
    return h;
  }
  int64_t scaled = int64_t(h) * g_fov_num / g_fov_den;
  if (scaled < 1) scaled = 1;
  if (scaled > 0xFFFF) scaled = 0xFFFF;
  return static_cast<uint32_t>(scaled);
}

bool squash_active() {
  return g_squash_num != g_squash_den && g_squash_den > 0 && !ws_is_suspended();
}

void rtp(GteWork& w, int n, bool last) {
  const int16_t* v = w.v[n];
  int64_t s[3];
  for (int i = 0; i < 3; ++i) {
    int64_t acc = int64_t(w.tr[i]) * 0x1000;
    acc = acc_add(w, i + 1, acc, int64_t(w.rt[i][0]) * v[0]);
    acc = acc_add(w, i + 1, acc, int64_t(w.rt[i][1]) * v[1]);
    acc = acc_add(w, i + 1, acc, int64_t(w.rt[i][2]) * v[2]);
    s[i] = acc;
    store_mac(w, i + 1, acc);
  }
  sat_ir(w, 1, w.lo);
  sat_ir(w, 2, w.lo);
  // IR3 keeps the value from MAC3 with the lm bound, but its flag looks at the
  // depth in screen units whatever sf and lm say.
  int32_t m3 = w.mac[3];
  w.ir[3] = static_cast<int16_t>(m3 < w.lo ? w.lo : (m3 > 0x7FFF ? 0x7FFF : m3));
  int64_t z12 = s[2] >> 12;
  if (z12 < -0x8000 || z12 > 0x7FFF) w.flag |= 1u << 22;
  push_sz(w, z12);

  uint32_t h = effective_h(w.h);
  uint32_t z = w.sz[3];
  int64_t q;
  if (h < z * 2) {
    q = gte_unr_divide(h, z);
  } else {
    q = 0x1FFFF;
    w.flag |= 1u << 17;
  }
  int64_t xnum = q * w.ir[1];
  // The dome path (every listed projection, or squash off) leaves X unsquashed
  // while the dome ratio is 1:1.
  if (squash_active() && !g_dome_all) xnum = xnum * g_squash_num / g_squash_den;
  int64_t x = xnum + w.ofx;
  int64_t y = q * w.ir[2] + w.ofy;
  mac0_flags(w, x);
  mac0_flags(w, y);
  int64_t sx = x >> 16, sy = y >> 16;
  if (sx < -0x400) {
    sx = -0x400;
    w.flag |= 1u << 14;
  } else if (sx > 0x3FF) {
    sx = 0x3FF;
    w.flag |= 1u << 14;
  }
  if (sy < -0x400) {
    sy = -0x400;
    w.flag |= 1u << 13;
  } else if (sy > 0x3FF) {
    sy = 0x3FF;
    w.flag |= 1u << 13;
  }
  w.sxy[0] = w.sxy[1];
  w.sxy[1] = w.sxy[2];
  w.sxy[2] = (static_cast<uint32_t>(sx) & 0xFFFFu) | (static_cast<uint32_t>(sy) << 16);
  if (pgxp_tracking_active && !gte_in_overlay) {
    auto clamp_precise = [](int64_t v) {
      return static_cast<int32_t>(v < -0x10000000 ? -0x10000000 : (v > 0x0FFFFFFF ? 0x0FFFFFFF : v));
    };
    pgxp_sxy_push(clamp_precise(x), clamp_precise(y), w.sz[3], w.sxy[2]);
  }

  if (last) {
    int64_t dv = q * w.dqa + w.dqb;
    set_mac0(w, dv);
    int64_t i0 = dv >> 12;
    if (i0 < 0) {
      i0 = 0;
      w.flag |= 1u << 12;
    } else if (i0 > 0x1000) {
      i0 = 0x1000;
      w.flag |= 1u << 12;
    }
    w.ir[0] = static_cast<int16_t>(i0);
  }
}

void nclip(GteWork& w) {
  int64_t sx[3], sy[3];
  for (int i = 0; i < 3; ++i) {
    sx[i] = sext16(w.sxy[i]);
    sy[i] = sext16(w.sxy[i] >> 16);
  }
  int64_t v = sx[0] * sy[1] + sx[1] * sy[2] + sx[2] * sy[0] - sx[0] * sy[2] - sx[1] * sy[0] - sx[2] * sy[1];
  set_mac0(w, v);
}

void avsz(GteWork& w, int64_t zsf, int64_t sum) {
  int64_t v = zsf * sum;
  set_mac0(w, v);
  int64_t o = v >> 12;
  if (o < 0) {
    o = 0;
    w.flag |= 1u << 18;
  } else if (o > 0xFFFF) {
    o = 0xFFFF;
    w.flag |= 1u << 18;
  }
  w.otz = static_cast<uint16_t>(o);
}

void mvmva(GteWork& w, uint32_t cmd) {
  uint32_t mx = (cmd >> 17) & 3, vsel = (cmd >> 15) & 3, cv = (cmd >> 13) & 3;
  int16_t m[3][3];
  if (mx == 0) {
    std::copy(&w.rt[0][0], &w.rt[0][0] + 9, &m[0][0]);
  } else if (mx == 1) {
    std::copy(&w.llm[0][0], &w.llm[0][0] + 9, &m[0][0]);
  } else if (mx == 2) {
    std::copy(&w.lcm[0][0], &w.lcm[0][0] + 9, &m[0][0]);
  } else {
    // The undefined fourth matrix reads these values on the console.
    int16_t r16 = static_cast<int16_t>((w.rgbc & 0xFF) << 4);
    m[0][0] = static_cast<int16_t>(-r16);
    m[0][1] = r16;
    m[0][2] = w.ir[0];
    m[1][0] = m[1][1] = m[1][2] = w.rt[0][2];
    m[2][0] = m[2][1] = m[2][2] = w.rt[1][1];
  }
  int32_t v[3];
  if (vsel == 3) {
    v[0] = w.ir[1];
    v[1] = w.ir[2];
    v[2] = w.ir[3];
  } else {
    v[0] = w.v[vsel][0];
    v[1] = w.v[vsel][1];
    v[2] = w.v[vsel][2];
  }
  if (cv == 2) {
    // The far-colour translation is faulty: the first column's partial sum
    // only raises flags, and the row restarts from zero without it.
    for (int i = 1; i <= 3; ++i) {
      int64_t p = acc_add(w, i, int64_t(w.fc[i - 1]) * 0x1000, int64_t(m[i - 1][0]) * v[0]);
      int64_t ps = p >> w.sh;
      if (ps < -0x8000 || ps > 0x7FFF) w.flag |= 1u << (25 - i);
      int64_t acc = acc_add(w, i, 0, int64_t(m[i - 1][1]) * v[1]);
      acc = acc_add(w, i, acc, int64_t(m[i - 1][2]) * v[2]);
      store_mac(w, i, acc);
    }
    sat_all(w);
    return;
  }
  const int32_t* t = cv == 0 ? w.tr : (cv == 1 ? w.bk : kZero3);
  mvm(w, m, v, t);
}

void sqr(GteWork& w) {
  for (int i = 1; i <= 3; ++i) store_mac(w, i, acc_add(w, i, 0, int64_t(w.ir[i]) * w.ir[i]));
  sat_all(w);
}

void op(GteWork& w) {
  int64_t d1 = w.rt[0][0], d2 = w.rt[1][1], d3 = w.rt[2][2];
  int64_t i1 = w.ir[1], i2 = w.ir[2], i3 = w.ir[3];
  store_mac(w, 1, acc_add(w, 1, acc_add(w, 1, 0, i3 * d2), -(i2 * d3)));
  store_mac(w, 2, acc_add(w, 2, acc_add(w, 2, 0, i1 * d3), -(i3 * d1)));
  store_mac(w, 3, acc_add(w, 3, acc_add(w, 3, 0, i2 * d1), -(i1 * d2)));
  sat_all(w);
}

// Light colour step shared by the normal-colour and colour commands.
void light_colour(GteWork& w) {
  int32_t irv[3] = {w.ir[1], w.ir[2], w.ir[3]};
  mvm(w, w.lcm, irv, w.bk);
}

void colour_times_ir(GteWork& w) {
  int64_t base[3];
  colour_times_ir_bases(w, base);
  for (int i = 1; i <= 3; ++i) store_mac(w, i, acc_add(w, i, 0, base[i - 1]));
  sat_all(w);
}

enum class NcKind { Plain, Colour, Depth };

void nc(GteWork& w, int n, NcKind kind) {
  int32_t vec[3] = {w.v[n][0], w.v[n][1], w.v[n][2]};
  mvm(w, w.llm, vec, kZero3);
  light_colour(w);
  if (kind == NcKind::Colour) {
    colour_times_ir(w);
  } else if (kind == NcKind::Depth) {
    int64_t base[3];
    colour_times_ir_bases(w, base);
    blend(w, base);
  }
  push_rgb(w);
}

void dpcs_from(GteWork& w, uint32_t colour) {
  int64_t base[3];
  for (int i = 0; i < 3; ++i) base[i] = int64_t(colour_byte(colour, i)) << 16;
  blend(w, base);
  push_rgb(w);
}

void intpl(GteWork& w) {
  int64_t base[3];
  for (int i = 0; i < 3; ++i) base[i] = int64_t(w.ir[i + 1]) << 12;
  blend(w, base);
  push_rgb(w);
}

void gpf(GteWork& w, bool add_old) {
  for (int i = 1; i <= 3; ++i) {
    int64_t start = add_old ? int64_t(w.mac[i]) * (int64_t(1) << w.sh) : 0;
    store_mac(w, i, acc_add(w, i, start, int64_t(w.ir[i]) * w.ir[0]));
  }
  sat_all(w);
  push_rgb(w);
}

// --- pack and unpack --------------------------------------------------------

void unpack_matrix(const uint32_t* c, int16_t m[3][3]) {
  int16_t* e = &m[0][0];
  for (int k = 0; k < 4; ++k) {
    e[2 * k] = static_cast<int16_t>(c[k] & 0xFFFF);
    e[2 * k + 1] = static_cast<int16_t>(c[k] >> 16);
  }
  e[8] = static_cast<int16_t>(c[4] & 0xFFFF);
}

void unpack(const CpuContext* ctx, GteWork& w) {
  const uint32_t* d = ctx->gte_data;
  const uint32_t* c = ctx->gte_ctrl;
  for (int n = 0; n < 3; ++n) {
    w.v[n][0] = static_cast<int16_t>(d[2 * n] & 0xFFFF);
    w.v[n][1] = static_cast<int16_t>(d[2 * n] >> 16);
    w.v[n][2] = static_cast<int16_t>(d[2 * n + 1] & 0xFFFF);
  }
  w.rgbc = d[6];
  w.otz = static_cast<uint16_t>(d[7]);
  for (int i = 0; i < 4; ++i) w.ir[i] = static_cast<int16_t>(d[8 + i] & 0xFFFF);
  for (int i = 0; i < 3; ++i) w.sxy[i] = d[12 + i];
  for (int i = 0; i < 4; ++i) w.sz[i] = static_cast<uint16_t>(d[16 + i]);
  for (int i = 0; i < 3; ++i) w.rgb[i] = d[20 + i];
  w.res1 = d[23];
  for (int i = 0; i < 4; ++i) w.mac[i] = static_cast<int32_t>(d[24 + i]);
  w.lzcs = d[30];
  unpack_matrix(c + 0, w.rt);
  unpack_matrix(c + 8, w.llm);
  unpack_matrix(c + 16, w.lcm);
  for (int i = 0; i < 3; ++i) {
    w.tr[i] = static_cast<int32_t>(c[5 + i]);
    w.bk[i] = static_cast<int32_t>(c[13 + i]);
    w.fc[i] = static_cast<int32_t>(c[21 + i]);
  }
  w.ofx = static_cast<int32_t>(c[24]);
  w.ofy = static_cast<int32_t>(c[25]);
  w.h = static_cast<uint16_t>(c[26]);
  w.dqa = static_cast<int16_t>(c[27] & 0xFFFF);
  w.dqb = static_cast<int32_t>(c[28]);
  w.zsf3 = static_cast<int16_t>(c[29] & 0xFFFF);
  w.zsf4 = static_cast<int16_t>(c[30] & 0xFFFF);
  w.flag = c[31] & 0x7FFFF000u;
}

void pack(CpuContext* ctx, const GteWork& w) {
  uint32_t* d = ctx->gte_data;
  uint32_t* c = ctx->gte_ctrl;
  for (int n = 0; n < 3; ++n) {
    d[2 * n] = (static_cast<uint32_t>(w.v[n][0]) & 0xFFFFu) | (static_cast<uint32_t>(w.v[n][1]) << 16);
    d[2 * n + 1] = static_cast<uint32_t>(static_cast<int32_t>(w.v[n][2]));
  }
  d[6] = w.rgbc;
  d[7] = w.otz;
  for (int i = 0; i < 4; ++i) d[8 + i] = static_cast<uint32_t>(static_cast<int32_t>(w.ir[i]));
  for (int i = 0; i < 3; ++i) d[12 + i] = w.sxy[i];
  d[15] = w.sxy[2];
  for (int i = 0; i < 4; ++i) d[16 + i] = w.sz[i];
  for (int i = 0; i < 3; ++i) d[20 + i] = w.rgb[i];
  d[23] = w.res1;
  for (int i = 0; i < 4; ++i) d[24 + i] = static_cast<uint32_t>(w.mac[i]);
  d[28] = d[29] = pack_irgb(w.ir[1], w.ir[2], w.ir[3]);
  d[30] = w.lzcs;
  d[31] = leading_bit_count(w.lzcs);
  // Commands never change the control words other than FLAG.
  uint32_t flag = w.flag & 0x7FFFF000u;
  if (flag & kFlagSummaryMask) flag |= 0x80000000u;
  c[31] = flag;
}

[[noreturn]] void undefined_command(const CpuContext* ctx, uint32_t cmd) {
  char text[128];
  std::snprintf(text, sizeof text, "GTE undefined function code 0x%02X (command word 0x%08X) at guest PC 0x%08X",
                cmd & 0x3Fu, cmd, ctx->pc);
  crash_fatal(text);
}

}  // namespace

uint32_t gte_unr_divide(uint32_t h, uint32_t z) {
  static const UnrTable table;
  uint32_t k = static_cast<uint32_t>(__builtin_clz(z & 0xFFFFu)) - 16;
  uint64_t n = uint64_t(h) << k;
  int64_t d = int64_t(z) << k;
  int64_t u = int64_t(table.v[(d - 0x7FC0) >> 7]) + 0x101;
  d = (0x2000080 - d * u) >> 8;
  d = (0x0000080 + d * u) >> 8;
  uint64_t q = (n * static_cast<uint64_t>(d) + 0x8000) >> 16;
  return q > 0x1FFFF ? 0x1FFFFu : static_cast<uint32_t>(q);
}

uint32_t gte_effective_h(uint32_t h) {
  return effective_h(h & 0xFFFFu);
}

void gte_set_fov_scale(int32_t num, int32_t den) {
  if (num <= 0 || den <= 0) num = den = 1;
  g_fov_num = num;
  g_fov_den = den;
}

void gte_set_x_squash(int32_t aspect_w, int32_t aspect_h) {
  if (aspect_w <= 0 || aspect_h <= 0) {
    g_squash_num = g_squash_den = 1;
    return;
  }
  int64_t num = int64_t(aspect_h) * 4, den = int64_t(aspect_w) * 3;
  int64_t g = std::gcd(num, den);
  g_squash_num = static_cast<int32_t>(num / g);
  g_squash_den = static_cast<int32_t>(den / g);
}

void gte_load_rtp_site_list(const uint32_t* sites, int count) {
  if (count < 0 || !sites) count = 0;
  if (count > kMaxDomeSites) count = kMaxDomeSites;
  g_dome_site_count = count;
  g_dome_all = false;
  for (int i = 0; i < count; ++i) {
    g_dome_sites[i] = sites[i] & 0x1FFFFFFFu;
    if (g_dome_sites[i] == 0x1FFFFFF8u) g_dome_all = true;
  }
}

void gte_set_projection_correction(int flag) {
  int on = flag ? 1 : 0;
  if (on == g_projection_correction) return;
  g_projection_correction = on;
  pgxp_invalidate_all();
}

int gte_projection_correction() {
  return g_projection_correction;
}

void gte_fov_ratio(int32_t* num, int32_t* den) {
  *num = g_fov_num;
  *den = g_fov_den;
}

void gte_x_squash_ratio(int32_t* num, int32_t* den) {
  *num = g_squash_num;
  *den = g_squash_den;
}

void gte_sync_registers(CpuContext* ctx) {
  uint32_t* d = ctx->gte_data;
  uint32_t* c = ctx->gte_ctrl;
  d[7] &= 0xFFFFu;
  for (int i = 16; i <= 19; ++i) d[i] &= 0xFFFFu;
  for (int i : {1, 3, 5, 8, 9, 10, 11}) d[i] = static_cast<uint32_t>(sext16(d[i]));
  for (int i = 0; i < 31; ++i)
    if (kCtrlHalfMask & (1u << i)) c[i] = static_cast<uint32_t>(sext16(c[i]));
  d[15] = d[14];
  d[28] = d[29] = pack_irgb(sext16(d[9]), sext16(d[10]), sext16(d[11]));
  d[31] = leading_bit_count(d[30]);
}

uint32_t gte_read_data(CpuContext* ctx, uint8_t reg) {
  const uint32_t* d = ctx->gte_data;
  switch (reg) {
    case 1:
    case 3:
    case 5:
    case 8:
    case 9:
    case 10:
    case 11:
      return static_cast<uint32_t>(sext16(d[reg]));
    case 7:
    case 16:
    case 17:
    case 18:
    case 19:
      return d[reg] & 0xFFFFu;
    case 15:
      return d[14];
    case 28:
    case 29:
      return pack_irgb(sext16(d[9]), sext16(d[10]), sext16(d[11]));
    case 31:
      return leading_bit_count(d[30]);
    default:
      return reg < 32 ? d[reg] : 0;
  }
}

uint32_t gte_read_control(CpuContext* ctx, uint8_t reg) {
  if (reg > 31) return 0;
  if (reg < 31 && (kCtrlHalfMask & (1u << reg))) return static_cast<uint32_t>(sext16(ctx->gte_ctrl[reg]));
  return ctx->gte_ctrl[reg];
}

void gte_write_data(CpuContext* ctx, uint8_t reg, uint32_t value) {
  if (reg > 31) return;
  gte_sync_registers(ctx);
  uint32_t* d = ctx->gte_data;
  switch (reg) {
    case 1:
    case 3:
    case 5:
    case 8:
      d[reg] = static_cast<uint32_t>(sext16(value));
      break;
    case 9:
    case 10:
    case 11:
      d[reg] = static_cast<uint32_t>(sext16(value));
      d[28] = d[29] = pack_irgb(sext16(d[9]), sext16(d[10]), sext16(d[11]));
      break;
    case 7:
    case 16:
    case 17:
    case 18:
    case 19:
      d[reg] = value & 0xFFFFu;
      break;
    case 12:
    case 13:
      d[reg] = value;
      break;
    case 14:
      d[14] = d[15] = value;
      break;
    case 15:
      d[12] = d[13];
      d[13] = d[14];
      d[14] = d[15] = value;
      break;
    case 28:
      d[9] = (value & 0x1F) << 7;
      d[10] = ((value >> 5) & 0x1F) << 7;
      d[11] = ((value >> 10) & 0x1F) << 7;
      d[28] = d[29] = value & 0x7FFFu;
      break;
    case 29:
      d[28] = d[29] = pack_irgb(sext16(d[9]), sext16(d[10]), sext16(d[11]));
      break;
    case 30:
      d[30] = value;
      d[31] = leading_bit_count(value);
      break;
    case 31:
      d[31] = leading_bit_count(d[30]);
      break;
    default:
      d[reg] = value;
      break;
  }
  if (reg >= 12 && reg <= 15 && !gte_in_overlay) pgxp_sxy_write(reg, value);
}

void gte_write_control(CpuContext* ctx, uint8_t reg, uint32_t value) {
  if (reg > 31) return;
  gte_sync_registers(ctx);
  uint32_t* c = ctx->gte_ctrl;
  if (reg == 31) {
    uint32_t flag = value & 0x7FFFF000u;
    if (value & kFlagSummaryMask) flag |= 0x80000000u;
    c[31] = flag;
  } else if (kCtrlHalfMask & (1u << reg)) {
    c[reg] = static_cast<uint32_t>(sext16(value));
  } else {
    c[reg] = value;
  }
}

void gte_execute(CpuContext* ctx, uint32_t cmd, uint32_t flags) {
  uint32_t fn = cmd & 0x3Fu;
  uint32_t saved_rt[8];
  int restore = 0;
  if (gte_rtp_hook && (fn == 0x01 || fn == 0x30)) {
    std::copy(ctx->gte_ctrl, ctx->gte_ctrl + 8, saved_rt);
    restore = gte_rtp_hook(ctx, cmd, flags);
  }
  GteWork w;
  unpack(ctx, w);
  w.flag = 0;  // every command starts from a clear FLAG
  w.sh = (cmd & (1u << 19)) ? 12 : 0;
  w.lo = (cmd & (1u << 10)) ? 0 : -0x8000;
  switch (fn) {
    case 0x01:
      rtp(w, 0, true);
      break;
    case 0x06:
      nclip(w);
      break;
    case 0x0C:
      op(w);
      break;
    case 0x10:
      dpcs_from(w, w.rgbc);
      break;
    case 0x11:
      intpl(w);
      break;
    case 0x12:
      mvmva(w, cmd);
      break;
    case 0x13:
      nc(w, 0, NcKind::Depth);
      break;
    case 0x14: {
      light_colour(w);
      int64_t base[3];
      colour_times_ir_bases(w, base);
      blend(w, base);
      push_rgb(w);
      break;
    }
    case 0x16:
      for (int n = 0; n < 3; ++n) nc(w, n, NcKind::Depth);
      break;
    case 0x1B:
      nc(w, 0, NcKind::Colour);
      break;
    case 0x1C:
      light_colour(w);
      colour_times_ir(w);
      push_rgb(w);
      break;
    case 0x1E:
      nc(w, 0, NcKind::Plain);
      break;
    case 0x20:
      for (int n = 0; n < 3; ++n) nc(w, n, NcKind::Plain);
      break;
    case 0x28:
      sqr(w);
      break;
    case 0x29: {
      int64_t base[3];
      colour_times_ir_bases(w, base);
      blend(w, base);
      push_rgb(w);
      break;
    }
    case 0x2A:
      for (int n = 0; n < 3; ++n) dpcs_from(w, w.rgb[0]);
      break;
    case 0x2D:
      avsz(w, w.zsf3, int64_t(w.sz[1]) + w.sz[2] + w.sz[3]);
      break;
    case 0x2E:
      avsz(w, w.zsf4, int64_t(w.sz[0]) + w.sz[1] + w.sz[2] + w.sz[3]);
      break;
    case 0x30:
      rtp(w, 0, false);
      rtp(w, 1, false);
      rtp(w, 2, true);
      break;
    case 0x3D:
      gpf(w, false);
      break;
    case 0x3E:
      gpf(w, true);
      break;
    case 0x3F:
      for (int n = 0; n < 3; ++n) nc(w, n, NcKind::Colour);
      break;
    default:
      undefined_command(ctx, cmd);
  }
  pack(ctx, w);
  if (fn == 0x12 && !gte_in_overlay) pgxp_gte_results_reset(ctx->gte_data);
  if (restore) std::copy(saved_rt, saved_rt + 8, ctx->gte_ctrl);
  if (flags & 0xFFu) gte_command_wait(ctx, gte_command_cycles(cmd));
}

void gte_command(CpuContext* ctx, uint32_t command) {
  gte_execute(ctx, command, 1);
}

void gte_state_loaded(CpuContext* ctx) {
  gte_sync_registers(ctx);
  pgxp_invalidate_all();
}

int pgxp_overlay_enter() {
  if (gte_in_overlay) return 0;
  gte_in_overlay = 1;
  pgxp_suspend();
  return 1;
}

void pgxp_overlay_leave() {
  if (gte_in_overlay != 1) return;
  pgxp_resume();
  gte_in_overlay = 0;
}
