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

TEST(GteCommand, UndefinedFunctionCodeStopsWithItsMessage) {
  for (uint32_t word : {0x4A000000u, 0x4A180002u}) {
    qrtest::TempDir dir;
    std::string err = (dir.path() / "stderr.txt").string();
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(99);
      if (!std::freopen(err.c_str(), "w", stderr)) _exit(98);
      CpuContext ctx = fresh_context();
      ctx.pc = 0x80012340;
      gte_command(&ctx, word);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::ifstream f(entry.path(), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      text += ss.str();
    }
    char want[128];
    std::snprintf(want, sizeof want, "GTE undefined function code 0x%02X (command word 0x%08X) at guest PC 0x80012340",
                  word & 0x3F, word);
    EXPECT_NE(text.find(want), std::string::npos) << text;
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
