// The geometry coprocessor against register vectors recorded on a console,
// plus the register move rules, the division and the projection parameters.
#include "gpu/gte.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/events.h"
#include "gpu/pgxp.h"
#include "gpu/pgxp_shadow.h"
#include "gpu/ws_config.h"
#include "support/gte_vectors.h"
#include "support/test_support.h"

namespace {

CpuContext fresh_context() {
  CpuContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  return ctx;
}

TEST(GteVectors, EveryRecordedCaseMatchesAllRegisters) {
  std::vector<qrtest::GteVectorCase> cases = qrtest::load_gte_vectors();
  ASSERT_EQ(cases.size(), 575u) << "recorded vector log missing or unreadable";
  int commands = 0, failed = 0;
  for (const qrtest::GteVectorCase& c : cases) {
    CpuContext ctx = fresh_context();
    for (int i = 0; i < 32; ++i) gte_write_data(&ctx, static_cast<uint8_t>(i), c.in[i]);
    for (int i = 0; i < 32; ++i) gte_write_control(&ctx, static_cast<uint8_t>(i), c.in[32 + i]);
    if (c.has_command) {
      ++commands;
      gte_command(&ctx, c.command);
    }
    std::string diff;
    for (int i = 0; i < 64; ++i) {
      uint32_t got =
          i < 32 ? gte_read_data(&ctx, static_cast<uint8_t>(i)) : gte_read_control(&ctx, static_cast<uint8_t>(i - 32));
      if (got != c.out[i]) {
        char text[80];
        std::snprintf(text, sizeof text, " r[%d] got 0x%08x want 0x%08x;", i, got, c.out[i]);
        diff += text;
      }
    }
    if (!diff.empty()) {
      ++failed;
      ADD_FAILURE() << c.name << " (line " << c.line << "):" << diff;
    }
  }
  EXPECT_EQ(commands, 550);
  EXPECT_EQ(failed, 0);
}

TEST(GteRegisters, MoveRules) {
  CpuContext ctx = fresh_context();
  // 16-bit data registers keep only their low half with the register's extension.
  gte_write_data(&ctx, 1, 0x12347FFF);
  EXPECT_EQ(gte_read_data(&ctx, 1), 0x00007FFFu);
  gte_write_data(&ctx, 1, 0x00008000);
  EXPECT_EQ(gte_read_data(&ctx, 1), 0xFFFF8000u);
  ctx.gte_data[7] = 0xFFFF1234;  // a raw word with ones above
  EXPECT_EQ(gte_read_data(&ctx, 7), 0x1234u);

  // The screen-XY FIFO: 15 pushes, 14 does not.
  gte_write_data(&ctx, 12, 0xA);
  gte_write_data(&ctx, 13, 0xB);
  gte_write_data(&ctx, 14, 0xC);
  gte_write_data(&ctx, 15, 0xD);
  EXPECT_EQ(gte_read_data(&ctx, 12), 0xBu);
  EXPECT_EQ(gte_read_data(&ctx, 13), 0xCu);
  EXPECT_EQ(gte_read_data(&ctx, 14), 0xDu);
  EXPECT_EQ(gte_read_data(&ctx, 15), 0xDu);

  // IRGB unpacks, ORGB is read-only.
  gte_write_data(&ctx, 28, 0x7FFF);
  for (uint8_t r = 9; r <= 11; ++r) EXPECT_EQ(gte_read_data(&ctx, r), 0xF80u);
  gte_write_data(&ctx, 29, 0);
  EXPECT_EQ(gte_read_data(&ctx, 29), 0x7FFFu);
  gte_write_data(&ctx, 9, static_cast<uint32_t>(-5));
  gte_write_data(&ctx, 10, 0xF7F);
  gte_write_data(&ctx, 11, 0x1000);
  EXPECT_EQ(gte_read_data(&ctx, 28), 0u | 30u << 5 | 31u << 10);

  struct {
    uint32_t lzcs, lzcr;
  } lz[] = {{0, 32}, {0xFFFFFFFF, 32}, {1, 31}, {0x80000000, 1}, {0x00FF0000, 8}, {0xFFF00000, 12}};
  for (auto c : lz) {
    gte_write_data(&ctx, 30, c.lzcs);
    EXPECT_EQ(gte_read_data(&ctx, 31), c.lzcr) << std::hex << c.lzcs;
  }

  struct {
    uint32_t write, stored;
  } flags[] = {{0x00000FFF, 0},      {1u << 13, (1u << 13) | 0x80000000u},
               {1u << 12, 1u << 12}, {1u << 23, (1u << 23) | 0x80000000u},
               {1u << 22, 1u << 22}, {0xFFFFFFFF, 0xFFFFF000u}};
  for (auto c : flags) {
    gte_write_control(&ctx, 31, c.write);
    EXPECT_EQ(gte_read_control(&ctx, 31), c.stored) << std::hex << c.write;
  }

  gte_write_control(&ctx, 26, 0x8000);
  EXPECT_EQ(gte_read_control(&ctx, 26), 0xFFFF8000u);
  gte_write_control(&ctx, 5, 0x80001234);
  EXPECT_EQ(gte_read_control(&ctx, 5), 0x80001234u);
  EXPECT_EQ(gte_read_data(&ctx, 40), 0u);
  EXPECT_EQ(gte_read_control(&ctx, 40), 0u);
}

TEST(GteDivision, MatchesTheConsoleTable) {
  struct {
    uint32_t h, z, q;
  } cases[] = {{0x0100, 0x0100, 0x10000}, {0x0001, 0x0001, 0x10000}, {0x0000, 0x0001, 0},
               {0x012C, 0x03E8, 0x4CCD},  {0x0061, 0x0322, 0x1EF7},  {0x00C2, 0x00B3, 0x11573},
               {0xFFFF, 0xFFFF, 0xFFFF},  {0xFE3F, 0x7F20, 0x1FFFF}, {0xF015, 0x780B, 0x1FFFF}};
  for (auto c : cases) EXPECT_EQ(gte_unr_divide(c.h, c.z), c.q) << std::hex << c.h << "/" << c.z;
}

// RTPS with an identity rotation: V0 = (IR1, 0, z) lands at a depth z with H.
CpuContext projection_context(uint32_t h, int16_t x, int16_t z) {
  CpuContext ctx = fresh_context();
  gte_write_control(&ctx, 0, 0x1000);  // RT11
  gte_write_control(&ctx, 2, 0x1000);  // RT22
  gte_write_control(&ctx, 4, 0x1000);  // RT33
  gte_write_control(&ctx, 26, h);
  gte_write_data(&ctx, 0, static_cast<uint16_t>(x));
  gte_write_data(&ctx, 1, static_cast<uint16_t>(z));
  return ctx;
}

TEST(GteProjection, DivisionOverflowAndDepthCue) {
  CpuContext ctx = projection_context(200, 0, 100);
  gte_command(&ctx, 0x00080001);  // RTPS sf
  EXPECT_EQ(gte_read_data(&ctx, 19), 100u);
  EXPECT_TRUE(gte_read_control(&ctx, 31) & (1u << 17));
  EXPECT_TRUE(gte_read_control(&ctx, 31) & 0x80000000u);

  // RTPT's depth cue runs once, from the third vertex: DQB alone reaches IR0.
  ctx = projection_context(100, 0, 400);
  gte_write_data(&ctx, 3, 400);
  gte_write_data(&ctx, 5, 400);
  gte_write_control(&ctx, 28, 0x00800000);  // DQB = 0x800 after >> 12
  gte_command(&ctx, 0x00080030);
  EXPECT_EQ(gte_read_data(&ctx, 8), 0x800u);
  EXPECT_EQ(gte_read_data(&ctx, 24), 0x00800000u);
}

TEST(GteProjection, FovScaleAndSquashRatios) {
  struct {
    int32_t num, den;
    uint32_t h, want;
  } fov[] = {{3, 2, 0xF000, 0xFFFF}, {1, 1000, 10, 1}, {1, 2, 200, 100}, {1, 1, 0x1234, 0x1234}, {3, 2, 0, 0}};
  for (auto c : fov) {
    gte_set_fov_scale(c.num, c.den);
    EXPECT_EQ(gte_effective_h(c.h), c.want) << c.num << ":" << c.den << " H " << c.h;
  }
  gte_set_fov_scale(0, 5);
  int32_t n = 0, d = 0;
  gte_fov_ratio(&n, &d);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(d, 1);

  struct {
    int32_t w, h, num, den;
  } squash[] = {{16, 9, 3, 4}, {21, 9, 4, 7}, {4, 3, 1, 1}, {0, 9, 1, 1}, {16, -1, 1, 1}};
  for (auto c : squash) {
    gte_set_x_squash(c.w, c.h);
    gte_x_squash_ratio(&n, &d);
    EXPECT_EQ(n, c.num) << c.w << ":" << c.h;
    EXPECT_EQ(d, c.den) << c.w << ":" << c.h;
  }

  // Squash 3:4 with IR1 100 and a quotient of 0x10000 (H equal to the depth).
  gte_set_x_squash(16, 9);
  CpuContext ctx = projection_context(0x100, 100, 0x100);
  gte_write_control(&ctx, 24, 0);
  gte_command(&ctx, 0x00080001);
  int64_t x = int64_t(100) * 0x10000 * 3 / 4;
  EXPECT_EQ(gte_read_data(&ctx, 14) & 0xFFFF, static_cast<uint32_t>(x >> 16));
  // A call-site list holding the reserved entry sends every projection down the
  // dome path, unsquashed; other entries change nothing.
  const uint32_t other[] = {0x80012345u};
  gte_load_rtp_site_list(other, 1);
  ctx = projection_context(0x100, 100, 0x100);
  gte_command(&ctx, 0x00080001);
  EXPECT_EQ(gte_read_data(&ctx, 14) & 0xFFFF, 75u);
  const uint32_t all[] = {0x80012345u, 0xFFFFFFF8u};
  gte_load_rtp_site_list(all, 2);
  ctx = projection_context(0x100, 100, 0x100);
  gte_command(&ctx, 0x00080001);
  EXPECT_EQ(gte_read_data(&ctx, 14) & 0xFFFF, 100u);
  gte_load_rtp_site_list(nullptr, 0);
  gte_set_x_squash(4, 3);
  ctx = projection_context(0x100, 100, 0x100);
  gte_command(&ctx, 0x00080001);
  EXPECT_EQ(gte_read_data(&ctx, 14) & 0xFFFF, 100u);
  gte_set_fov_scale(1, 1);
}

// The short ways of the projection and normal-colour commands against the
// step-by-step arithmetic: random register files, half of them shaped like a
// game's (small translations, unit-scale matrices), half built from the edges
// where a bound can be crossed (full-range translations and colours, extreme
// matrix and vector entries, H and depths around the division's limit).
struct Rng {
  uint64_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 16);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

uint32_t edge16(Rng& r) {
  static const int32_t kEdges[] = {0, 1, -1, 0x7FFF, -0x8000, 0x1000, -0x1000, 0x4000, -0x7FFF};
  switch (r.below(4)) {
    case 0:
      return static_cast<uint32_t>(kEdges[r.below(9)]) & 0xFFFFu;
    case 1:
      return (r.next() % 0x2001u - 0x1000u) & 0xFFFFu;
    default:
      return r.next() & 0xFFFFu;
  }
}

uint32_t edge32(Rng& r) {
  static const uint32_t kEdges[] = {0,          0x3FFFFFFF, 0x40000000, 0xC0000000, 0xBFFFFFFF,
                                    0x7FFFFFFF, 0x80000000, 0x7FF00000, 0xFFFFFFFF, 0x00100000};
  switch (r.below(4)) {
    case 0:
      return kEdges[r.below(10)];
    case 1:
      return r.next() % 0x20001u - 0x10000u;
    case 2:
      return (r.next() & 0x7FFFFFu) - 0x400000u;
    default:
      return r.next() ^ (r.next() << 16);
  }
}

bool random_registers(Rng& r, CpuContext& ctx) {
  const bool game = r.below(2) == 0;
  auto s16 = [&](int32_t span) {
    return game ? static_cast<uint32_t>(static_cast<int32_t>(r.below(2 * span + 1)) - span) & 0xFFFFu : edge16(r);
  };
  auto s32 = [&](int32_t span) {
    return game ? static_cast<uint32_t>(static_cast<int32_t>(r.below(2 * span + 1)) - span) : edge32(r);
  };
  uint32_t d[32], c[32];
  for (uint32_t& v : d) v = r.next() ^ (r.next() << 16);
  for (uint32_t& v : c) v = r.next() ^ (r.next() << 16);
  for (int n = 0; n < 3; ++n) {
    d[2 * n] = s16(0x100) | s16(0x100) << 16;
    d[2 * n + 1] = s16(0x100);
  }
  d[8] = s16(0x1000);
  for (int i = 9; i <= 11; ++i) d[i] = s16(0x1000);
  for (int m : {0, 8, 16}) {
    for (int k = 0; k < 4; ++k) c[m + k] = s16(0x1000) | s16(0x1000) << 16;
    c[m + 4] = s16(0x1000);
  }
  for (int i : {5, 6, 7, 13, 14, 15, 21, 22, 23}) c[i] = s32(0x200);
  c[7] = game ? 0x800 + r.below(0x4000) : c[7];
  c[24] = game ? 160u << 16 : edge32(r);
  c[25] = game ? 120u << 16 : edge32(r);
  static const uint32_t kH[] = {0, 1, 0x7FFF, 0x8000, 0xFFFF};
  c[26] = game ? 200 + r.below(400) : (r.below(2) ? kH[r.below(5)] : r.next() & 0xFFFFu);
  // A game's depth cue fades with distance: DQA negative, DQB about half of 1.0 (8.24).
  c[27] = game ? (0u - r.below(0x100)) & 0xFFFFu : edge16(r);
  c[28] = game ? 0x800000 + r.below(0x800000) : edge32(r);
  for (int i = 0; i < 32; ++i) gte_write_data(&ctx, static_cast<uint8_t>(i), d[i]);
  for (int i = 0; i < 32; ++i) gte_write_control(&ctx, static_cast<uint8_t>(i), c[i]);
  return game;
}

TEST(GteShortPaths, MatchTheStepByStepArithmeticOnRandomRegisters) {
  struct Family {
    const char* name;
    std::vector<uint32_t> functions;
    uint32_t must_flag;  // every FLAG bit the family can raise
  };
  const Family families[] = {
      {"RTPS/RTPT", {0x01, 0x30}, 0xFFC7F000u},
      {"NCS/NCT/NCCS/NCCT/NCDS/NCDT", {0x1E, 0x20, 0x1B, 0x3F, 0x13, 0x16}, 0xFFF80000u},
  };
  // Both families of short ways: the wide ones (where the processor has them)
  // and the scalar ones, which other processors take.
  for (int way : {1, 2}) {
  Rng r{0x9E3779B97F4A7C15ull};
  for (const Family& f : families) {
    uint32_t seen = 0;
    int failed = 0;
    for (int n = 0; n < 40000 && failed < 10; ++n) {
      CpuContext fast = fresh_context();
      const bool game = random_registers(r, fast);
      // Games project with sf set; a clear sf keeps the MACs unshifted and far out of range.
      const uint32_t sf = game ? r.below(8) != 0 : r.below(2);
      const uint32_t cmd = 0x4A000000u | f.functions[r.below(static_cast<uint32_t>(f.functions.size()))] | sf << 19 |
                           (r.below(2) << 10);
      CpuContext exact = fast;
      gte_fast_paths_for_tests(way);
      gte_command(&fast, cmd);
      const uint64_t fast_ready = fast.gte_ready_cycle - g_guest_cycles;
      gte_fast_paths_for_tests(0);
      gte_command(&exact, cmd);
      const uint64_t exact_ready = exact.gte_ready_cycle - g_guest_cycles;
      gte_fast_paths_for_tests(1);
      seen |= gte_read_control(&fast, 31);
      std::string diff;
      for (int i = 0; i < 64; ++i) {
        const uint8_t reg = static_cast<uint8_t>(i & 31);
        const uint32_t a = i < 32 ? gte_read_data(&fast, reg) : gte_read_control(&fast, reg);
        const uint32_t b = i < 32 ? gte_read_data(&exact, reg) : gte_read_control(&exact, reg);
        if (a != b) {
          char text[80];
          std::snprintf(text, sizeof text, " r[%d] short 0x%08x stepwise 0x%08x;", i, a, b);
          diff += text;
        }
      }
      // The stored words too: a save state keeps them as they are (IRGB/ORGB included, which reads rebuild).
      for (int i = 0; i < 64; ++i) {
        const uint32_t a = i < 32 ? fast.gte_data[i] : fast.gte_ctrl[i - 32];
        const uint32_t b = i < 32 ? exact.gte_data[i] : exact.gte_ctrl[i - 32];
        if (a != b) {
          char text[80];
          std::snprintf(text, sizeof text, " word[%d] short 0x%08x stepwise 0x%08x;", i, a, b);
          diff += text;
        }
      }
      if (fast_ready != exact_ready) diff += " ready cycles differ;";
      if (!diff.empty()) {
        ++failed;
        ADD_FAILURE() << f.name << " way " << way << " case " << n << " command 0x" << std::hex << cmd << ":"
                      << diff;
      }
    }
    EXPECT_EQ(seen & f.must_flag, f.must_flag) << f.name << " way " << way << ": FLAG bits never raised 0x"
                                                << std::hex << (f.must_flag & ~seen);
  }
  }
}

// Each bound the short ways test, probed on both sides. Projections: with an
// identity rotation, V = 0 and H = 1, TR sets MAC1-MAC3 and the depth, OFX/OFY
// set the screen sums and DQB the depth cue, so one register moves one
// quantity across its limit while everything else stays well inside.
TEST(GteShortPaths, ProjectionBoundsMatchTheStepByStepArithmetic) {
  struct Poke {
    int reg;  // data 0-31, control 32-63
    uint32_t value;
  };
  struct Case {
    uint32_t sf;
    std::vector<Poke> pokes;
    bool colour = false;  // the normal-colour commands instead of the projections
  };
  const uint32_t n = 0xFFFFFFFFu;  // -1, for the negative sides
  const Case cases[] = {
      {1, {{37, 0x7FFF}}}, {1, {{37, 0x8000}}}, {1, {{37, n - 0x7FFF}}}, {1, {{37, n - 0x8000}}},
      {1, {{37, 0}}},      {1, {{37, n}}},      {1, {{38, 0x7FFF}}},     {1, {{38, 0x8000}}},
      {1, {{38, n - 0x7FFF}}}, {1, {{38, n - 0x8000}}}, {1, {{38, n}}},  {1, {{39, 0x7FFF}}},
      {1, {{39, 0x8000}}}, {1, {{39, 0xFFFF}}}, {1, {{39, 0x10000}}},  {1, {{39, 1}}},
      {1, {{39, 0}}},      {1, {{39, n}}},      {1, {{39, 1}, {58, 2}}}, {1, {{39, 0x400}, {58, 0x7FF}}},
      {1, {{39, 0x400}, {58, 0x800}}}, {1, {{56, 0x3FFFFFF}}}, {1, {{56, 0x4000000}}}, {1, {{56, n - 0x3FFFFFF}}},
      {1, {{56, n - 0x4000000}}}, {1, {{57, 0x3FFFFFF}}}, {1, {{57, 0x4000000}}}, {1, {{57, n - 0x3FFFFFF}}},
      {1, {{57, n - 0x4000000}}}, {1, {{60, 0x1000FFF}}}, {1, {{60, 0x1001000}}}, {1, {{60, 0}}},
      {1, {{60, n}}},      {1, {{37, 0x3FFFFFFF}}}, {1, {{37, 0x40000000}}}, {1, {{39, n - 0x3FFFFFFF}}},
      // The depth row at the edge of 32 bits: RT31 = RT32 = -0x8000 and VX = VY = -0x8000 make
      // products of 2^31, which wrapped would put the depth 2^20 lower, right inside the short
      // way's window (TRZ 0x80100); one less in RT32 keeps them inside and the depth at 0xF8.
      {1, {{35, 0x80008000}, {36, 0}, {0, 0x80008000}, {39, 0x80100}}},
      {1, {{35, 0x80018000}, {36, 0}, {0, 0x80008000}, {39, n - 0x7FEFF}}},
      // The same edge on the X and Y rows (RT11, RT12 and RT21, RT22): wrapped, MAC1 or MAC2 would
      // land at 0x100, inside the IR range, instead of far above it.
      {1, {{32, 0x80008000}, {0, 0x80008000}, {37, 0x80100}}},
      {1, {{32, 0x80018000}, {0, 0x80008000}, {37, n - 0x7FEFF}}},
      {1, {{33, 0x80000000}, {34, 0x8000}, {0, 0x80008000}, {38, 0x80100}}},
      {1, {{33, 0x80000000}, {34, 0x8001}, {0, 0x80008000}, {38, n - 0x7FEFF}}},
      // The depth cue at the ends of 32 bits: DQA x quotient + DQB overflowing, and exactly
      // -2^31 and 2^31 - 1 (no flag).
      {1, {{59, 0x7FFF}, {60, 0x7FFFFFFF}}}, {1, {{59, 0x8000}, {60, 0x80000000}}},
      {1, {{60, 0x80000000}}}, {1, {{60, 0x7FFFFFFF}}},
      // sf clear: RT11 = RT12 = 1 makes MAC1 = VX + VY.
      {0, {{32, 0x00010001}, {0, 0x00007FFF}}}, {0, {{32, 0x00010001}, {0, 0x00017FFF}}},
      {0, {{32, 0x00010001}, {0, 0x00008000}}}, {0, {{32, 0x00010001}, {0, 0xFFFF8000}}},
      {0, {{32, 0x00010001}, {0, 0}}},          {0, {{32, 0x00010001}, {0, 0xFFFF0000}}},
      // Normal-colour sums at the edge of the 32-bit MAC with sf clear: L11 = L12 = -0x8000 and
      // VX = VY = -0x8000 make 2^31 (the register wraps), one less in VY stays inside; BK and FC
      // (x 0x1000) at 0x7FFFF / 0x80000 and their negatives likewise.
      {0, {{40, 0x80008000}, {0, 0x80008000}}, true}, {0, {{40, 0x80008000}, {0, 0x80018000}}, true},
      // With sf, where the light and colour sums run in 32 bits: a light row at |L|1 = 0x10000 and
      // one below it (LR1 = 1.0 carries the light to IR1), and a colour row likewise against lights
      // of 0x7FFE (the first two rows 0x7FFF, 0x7FFF, 0 with VX = VY = 0x7FFF).
      {1, {{40, 0x80008000}, {0, 0x80008000}, {48, 0x1000}}, true},
      {1, {{40, 0x80018000}, {0, 0x80008000}, {48, 0x1000}}, true},
      {1, {{40, 0x7FFF7FFF}, {41, 0x7FFF0000}, {42, 0x7FFF}, {0, 0x7FFF7FFF}, {48, 0x80008000}}, true},
      {1, {{40, 0x7FFF7FFF}, {41, 0x7FFF0000}, {42, 0x7FFF}, {0, 0x7FFF7FFF}, {48, 0x80018000}}, true},
      {0, {{45, 0x7FFFF}}, true}, {0, {{45, 0x80000}}, true}, {0, {{46, n - 0x7FFFF}}, true},
      {0, {{46, n - 0x80000}}, true}, {0, {{53, 0x7FFFF}}, true}, {0, {{53, 0x80000}}, true},
      {0, {{55, n - 0x7FFFF}}, true}, {0, {{55, n - 0x80000}}, true},
      // -2^31 - 1: RBK x 0x1000 = -2^31 plus LR1 (-1) times a light of 1 (L11 = 1, VX = 1).
      {0, {{45, n - 0x7FFFF}, {40, 1}, {0, 1}, {48, 0xFFFF}}, true},
      // A far colour of -2^31 (x 0x1000 = -2^43) less a positive colour step (RBK gives IR1 0x1000 with
      // sf, R = 0xFF) leaves 44 bits: MAC1 overflow flag and the wrapped sum; 2^30 is the first
      // value outside the short ways' narrow range and must come out the same.
      {1, {{45, 0x1000}, {6, 0x00FFFFFF}, {53, 0x80000000}}, true},
      {0, {{45, 0x1000}, {6, 0x00FFFFFF}, {53, 0x80000000}}, true},
      {1, {{45, 0x1000}, {6, 0x00FFFFFF}, {53, 0x40000000}}, true},
      // With sf NCDT keeps FC x 0x1000 in 32 bits while FC lies inside +-2^18: the edges of that, and
      // -2^19, whose multiple less the colour step would wrap there (IR0 0x800 carries the step on).
      {1, {{45, 0x1000}, {6, 0x00FFFFFF}, {8, 0x800}, {53, 0x3FFFF}}, true},
      {1, {{45, 0x1000}, {6, 0x00FFFFFF}, {8, 0x800}, {53, 0x40000}}, true},
      {1, {{45, 0x1000}, {6, 0x00FFFFFF}, {8, 0x800}, {53, n - 0x3FFFF}}, true},
      {1, {{45, 0x1000}, {6, 0x00FFFFFF}, {8, 0x800}, {53, n - 0x40000}}, true},
      {1, {{45, 0x1000}, {6, 0x00FFFFFF}, {8, 0x800}, {53, n - 0x7FFFF}}, true},
  };
  for (int way : {1, 2})
  for (const Case& c : cases)
    for (uint32_t fn : c.colour ? std::vector<uint32_t>{0x13, 0x16, 0x1B, 0x1E, 0x20, 0x3F} : std::vector<uint32_t>{0x01, 0x30})
      for (uint32_t lm : {0u, 1u}) {
        CpuContext fast = fresh_context();
        gte_write_control(&fast, 0, 0x1000);
        gte_write_control(&fast, 2, 0x1000);
        gte_write_control(&fast, 4, 0x1000);
        gte_write_control(&fast, 7, 0x400);
        gte_write_control(&fast, 26, 1);
        gte_write_control(&fast, 28, 0x800000);
        for (const Poke& p : c.pokes)
          for (int k = 0; k < (p.reg < 6 ? 3 : 1); ++k) {  // a vertex poke goes to V0, V1 and V2
            const int reg = p.reg + 2 * k;
            if (reg < 32)
              gte_write_data(&fast, static_cast<uint8_t>(reg), p.value);
            else
              gte_write_control(&fast, static_cast<uint8_t>(reg - 32), p.value);
          }
        CpuContext exact = fast;
        const uint32_t cmd = 0x4A000000u | fn | c.sf << 19 | lm << 10;
        gte_fast_paths_for_tests(way);
        gte_command(&fast, cmd);
        gte_fast_paths_for_tests(0);
        gte_command(&exact, cmd);
        gte_fast_paths_for_tests(1);
        for (int i = 0; i < 64; ++i) {
          const uint8_t reg = static_cast<uint8_t>(i & 31);
          const uint32_t a = i < 32 ? gte_read_data(&fast, reg) : gte_read_control(&fast, reg);
          const uint32_t b = i < 32 ? gte_read_data(&exact, reg) : gte_read_control(&exact, reg);
          EXPECT_EQ(a, b) << "way " << way << " command 0x" << std::hex << cmd << " first poke r" << std::dec
                          << c.pokes[0].reg
                          << " = 0x" << std::hex << c.pokes[0].value << ": register " << std::dec << i;
        }
      }
}

// With PGXP tracking on the projections take their tracking short ways; the
// registers and the precise screen positions they push must match too.
TEST(GteShortPaths, ProjectionsUnderPgxpTrackingMatchTheStepByStepArithmetic) {
  pgxp_enable(1);
  ASSERT_TRUE(pgxp_tracking_active);
  struct Shadow {
    bool live;
    int32_t x, y, z;
    uint32_t flags, value;
    bool operator==(const Shadow&) const = default;
  };
  auto run = [](CpuContext& ctx, uint32_t cmd, int fast, Shadow out[3]) {
    gte_fast_paths_for_tests(fast);
    pgxp_invalidate_all();
    gte_command(&ctx, cmd);
    gte_fast_paths_for_tests(1);
    for (int i = 0; i < 3; ++i) {
      const PgxpValue* v = pgxp_gte_data_shadow(12 + i);
      out[i] = pgxp_live(v) ? Shadow{true, v->x, v->y, v->z, v->flags, v->value} : Shadow{};
    }
  };
  Rng r{0x2545F4914F6CDD1Dull};
  int failed = 0;
  for (int n = 0; n < 20000 && failed < 10; ++n) {
    CpuContext fast = fresh_context();
    const bool game = random_registers(r, fast);
    const uint32_t sf = game ? r.below(8) != 0 : r.below(2);
    const uint32_t cmd = 0x4A000000u | (r.below(2) ? 0x30u : 0x01u) | sf << 19 | (r.below(2) << 10);
    const int way = 1 + (n & 1);  // wide and scalar short ways in turn
    CpuContext exact = fast;
    Shadow a[3], b[3];
    run(fast, cmd, way, a);
    run(exact, cmd, 0, b);
    std::string diff;
    for (int i = 0; i < 64; ++i) {
      const uint8_t reg = static_cast<uint8_t>(i & 31);
      if ((i < 32 ? gte_read_data(&fast, reg) : gte_read_control(&fast, reg)) !=
          (i < 32 ? gte_read_data(&exact, reg) : gte_read_control(&exact, reg)))
        diff += " r[" + std::to_string(i) + "]";
    }
    for (int i = 0; i < 3; ++i)
      if (!(a[i] == b[i])) diff += " shadow of SXY" + std::to_string(i);
    if (!diff.empty()) {
      ++failed;
      ADD_FAILURE() << "case " << n << " way " << way << " command 0x" << std::hex << cmd << " differs in" << diff;
    }
  }
  pgxp_enable(0);
}

// RTPT's division for every depth 1..0x7FFF under a spread of H, read back
// through the depth cue (DQA 1, DQB 0: MAC0 is the quotient).
TEST(GteShortPaths, ProjectionDivisionMatchesTheTableForEveryDepth) {
  std::vector<uint32_t> hs = {0, 1, 2, 3, 0x7F, 0x80, 0x100, 0x155, 0x3FF, 0x1000, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};
  Rng r{0x853C49E6748FEA9Bull};
  for (int i = 0; i < 10; ++i) hs.push_back(r.next() & 0xFFFFu);
  CpuContext ctx = fresh_context();
  gte_write_control(&ctx, 0, 0x1000);
  gte_write_control(&ctx, 2, 0x1000);
  gte_write_control(&ctx, 4, 0x1000);
  gte_write_control(&ctx, 27, 1);
  int wrong = 0;
  for (uint32_t h : hs) {
    gte_write_control(&ctx, 26, h);
    for (uint32_t z = 1; z <= 0x7FFF && wrong < 10; ++z) {
      for (uint8_t reg : {1, 3, 5}) ctx.gte_data[reg] = z;
      gte_command(&ctx, 0x4A080030);
      const uint32_t want = h < 2 * z ? gte_unr_divide(h, z) : 0x1FFFFu;
      if (ctx.gte_data[24] != want) {
        ++wrong;
        ADD_FAILURE() << "H 0x" << std::hex << h << " depth 0x" << z << ": 0x" << ctx.gte_data[24] << " want 0x"
                      << want;
      }
    }
  }
}

// RTPT's short way keeps its quotients and depth cues per H, DQA and DQB, for
// the latest two settings: switching back and forth, to a third setting and
// back, the projection must come out as the step-by-step path's each time.
TEST(GteShortPaths, ProjectionFollowsSwitchesOfHAndDepthCue) {
  struct Setting {
    uint32_t h, dqa, dqb;
  };
  const Setting a = {300, 0xEEEE, 0x01400000}, b = {200, 0x0100, 0}, c = {300, 0xEEEE, 0x01000000};
  const Setting order[] = {a, b, a, b, b, c, a, c, b, a};
  CpuContext ctx = fresh_context();
  gte_write_control(&ctx, 0, 0x1000);
  gte_write_control(&ctx, 2, 0x1000);
  gte_write_control(&ctx, 4, 0x1000);
  gte_write_control(&ctx, 7, 0x200);
  for (int n = 0; n < 3; ++n) {
    gte_write_data(&ctx, static_cast<uint8_t>(2 * n), static_cast<uint32_t>(0x00300040 + 0x10 * n));
    gte_write_data(&ctx, static_cast<uint8_t>(2 * n + 1), static_cast<uint32_t>(0x40 * n));
  }
  int step = 0;
  for (const Setting& s : order) {
    gte_write_control(&ctx, 26, s.h);
    gte_write_control(&ctx, 27, s.dqa);
    gte_write_control(&ctx, 28, s.dqb);
    CpuContext exact = ctx;
    gte_command(&ctx, 0x4A080030);
    gte_fast_paths_for_tests(0);
    gte_command(&exact, 0x4A080030);
    gte_fast_paths_for_tests(1);
    for (int i = 0; i < 64; ++i) {
      const uint8_t reg = static_cast<uint8_t>(i & 31);
      EXPECT_EQ(i < 32 ? gte_read_data(&ctx, reg) : gte_read_control(&ctx, reg),
                i < 32 ? gte_read_data(&exact, reg) : gte_read_control(&exact, reg))
          << "step " << step << " register " << i;
    }
    ++step;
  }
}

// RTPT and NCDT charge their usual case themselves: the wait for the previous
// command, the new ready cycle, and a wait that reaches the event deadline
// (left to the general wait, after the vertex count) must come out as the
// step-by-step path's charge does.
TEST(GteShortPaths, ChargeMatchesTheGeneralWait) {
  struct Case {
    uint64_t ready_ahead, deadline_ahead;  // from the clock at the command
  };
  const Case cases[] = {{0, 1000}, {9, 1000}, {9, 10}, {9, 9}, {9, 5}, {0, 0}};
  g_event_step_count_on = 1;
  for (uint32_t cmd : {0x4A080030u, 0x4A080416u})  // RTPT and NCDT, both inside their wide ways' ranges
    for (const Case& k : cases) {
      uint64_t clock[2], ready[2], steps[2];
      for (int way : {1, 0}) {
        CpuContext ctx = fresh_context();
        gte_write_control(&ctx, 0, 0x1000);
        gte_write_control(&ctx, 2, 0x1000);
        gte_write_control(&ctx, 4, 0x1000);
        gte_write_control(&ctx, 7, 0x400);
        gte_write_control(&ctx, 26, 1);
        const uint64_t start = g_guest_cycles + 100;
        g_guest_cycles = start;
        ctx.gte_ready_cycle = start + k.ready_ahead;
        g_next_event_cycle = start + k.deadline_ahead;
        g_event_step_count = 0;
        gte_fast_paths_for_tests(way);
        gte_command(&ctx, cmd);
        gte_fast_paths_for_tests(1);
        clock[way] = g_guest_cycles - start;
        ready[way] = ctx.gte_ready_cycle - start;
        steps[way] = g_event_step_count;
      }
      const std::string what = "command 0x" + std::to_string(cmd) + " ready +" + std::to_string(k.ready_ahead) +
                               " deadline +" + std::to_string(k.deadline_ahead);
      EXPECT_EQ(clock[1], clock[0]) << what;
      EXPECT_EQ(ready[1], ready[0]) << what;
      EXPECT_EQ(steps[1], steps[0]) << what;
      EXPECT_EQ(steps[0], k.ready_ahead >= k.deadline_ahead && k.ready_ahead > 0 ? 1u : 0u) << what;
    }
  g_event_step_count_on = 0;
}

// A function code with no command runs on the console without an exception
// and the program goes on: every register, FLAG included, is as before, and
// the next command works as usual.
TEST(GteCommand, UndefinedFunctionCodeChangesNothing) {
  for (uint32_t word : {0x4A000000u, 0x4A180002u, 0x4A00001Fu, 0x4A08003Cu}) {
    SCOPED_TRACE(word);
    CpuContext ctx = fresh_context();
    ctx.pc = 0x80012340;
    for (uint32_t i = 0; i < 32; ++i) {
      ctx.gte_data[i] = 0x01010101u * (i + 1) & 0x00FF00FFu;
      ctx.gte_ctrl[i] = 0x00030003u * (i + 1) & 0x00FF00FFu;
    }
    ctx.gte_ctrl[31] = 0x80001000u;
    uint32_t data[32], ctrl[32];
    for (uint8_t i = 0; i < 32; ++i) {
      data[i] = gte_read_data(&ctx, i);
      ctrl[i] = gte_read_control(&ctx, i);
    }
    gte_command(&ctx, word & 0x1FFFFFFu);
    for (uint8_t i = 0; i < 32; ++i) {
      EXPECT_EQ(gte_read_data(&ctx, i), data[i]) << "data " << int(i);
      EXPECT_EQ(gte_read_control(&ctx, i), ctrl[i]) << "control " << int(i);
    }
    gte_write_data(&ctx, 8, 0x800);
    gte_command(&ctx, 0x0190003Du);  // GPF, sf: IR0 x IR
    EXPECT_NE(gte_read_control(&ctx, 31), ctrl[31]) << "the next command still runs";
  }
}

TEST(GteOverlay, EnterTwiceOpensOnce) {
  EXPECT_EQ(pgxp_overlay_enter(), 1);
  EXPECT_EQ(pgxp_overlay_enter(), 0);
  EXPECT_EQ(gte_in_overlay, 1);
  pgxp_overlay_leave();
  EXPECT_EQ(gte_in_overlay, 0);
}

}  // namespace
