// The shadow comparison: a faithful shard passes and is trusted after 32
// passes; one that forgets HI, or takes longer, diverges, is never native
// again, and the guest keeps the interpreter's results.
#include <gtest/gtest.h>

#include "core/checksum.h"
#include "core/cycles.h"
#include "overlay_fixture.h"

namespace {

using ovltest::build_c_shard;
using ovltest::kRegion;
using ovltest::OverlayTest;
using ovltest::shard_boilerplate;

class ShadowTest : public OverlayTest {
 protected:
  void TearDown() override {
    overlay_set_diff_mode(0);
    overlay_set_diff_addr(0);
    OverlayTest::TearDown();
  }
  // "mult a0, a1; mfhi v0; mflo v1; jr ra; nop" and a shard of it whose
  // body is given (it sees the context as ctx).
  void mult_shard(const std::string& body) {
    const uint32_t code[5] = {0x00850018u, 0x00001010u, 0x00001812u, 0x03E00008u, 0u};
    for (int i = 0; i < 5; ++i) poke32(kRegion + 4 * i, code[i]);
    char ranges[64];
    std::snprintf(ranges, sizeof ranges, "F 80100000 %08X\nR 80100000 14\n", crc32(code, sizeof code));
    ASSERT_TRUE(build_c_shard(tier_dir() / "00100000_00000001.dll",
                              shard_boilerplate() + "EXPORT void func_80100000(CpuContext* ctx) {\n" + body + "}\n"));
    qrtest::write_text(tier_dir() / "00100000_00000001.ranges", ranges);
  }
  int call(CpuContext* out) {
    prime(*out);
    out->gpr[4] = 0x12345u;
    out->gpr[5] = 0x6789Au;
    return overlay_dispatch(out, kRegion);
  }
};

TEST_F(ShadowTest, FaithfulShardPassesAndIsTrustedAfter32) {
  place('a', "00100000_0000000A");
  boot();
  load('a');
  const uint32_t want = interpreted();
  overlay_set_diff_mode(1);
  for (int i = 0; i < 33; ++i) {
    uint32_t v0 = 0;
    ASSERT_EQ(dispatch(&v0), 1);
    EXPECT_EQ(v0, want) << i;
  }
  uint64_t calls = 0, divergences = 0;
  overlay_shadow_stats(&calls, &divergences, nullptr);
  EXPECT_EQ(divergences, 0u) << (overlay_divergence_count() ? overlay_divergence_at(0)->kind : 0);
  EXPECT_EQ(calls, 32u) << "the 33rd call runs natively";
  EXPECT_EQ(native_calls(), 1u);
  EXPECT_EQ(overlay_candidate_at(overlay_exact_first(0x100000))->diff_passes, 32u);
}

TEST_F(ShadowTest, ShardThatForgetsHiDivergesAndTheGuestKeepsTheInterpretersHi) {
  mult_shard(
      "  uint64_t p = (uint64_t)((int64_t)(int32_t)ctx->gpr[4] * (int64_t)(int32_t)ctx->gpr[5]);\n"
      "  ctx->lo = (uint32_t)p;\n  ctx->gpr[2] = (uint32_t)(p >> 32);\n  ctx->gpr[3] = (uint32_t)p;\n"
      "  ctx->pc = ctx->gpr[31];\n");
  boot();
  overlay_set_diff_mode(1);
  CpuContext c;
  ASSERT_EQ(call(&c), 1);
  const uint64_t product = 0x12345ull * 0x6789Aull;
  EXPECT_EQ(c.hi, static_cast<uint32_t>(product >> 32)) << "the interpreter's HI";
  ASSERT_GE(overlay_divergence_count(), 1);
  const DivergenceRecord* r = overlay_divergence_at(0);
  EXPECT_EQ(r->kind, 3);
  EXPECT_EQ(r->hi, 1);
  EXPECT_EQ(r->addr, 0x100000u);
  EXPECT_EQ(overlay_candidate_at(0)->device_touch, 1);
  // Never native again, diff mode or not.
  overlay_set_diff_mode(0);
  EXPECT_EQ(call(&c), 0);
  EXPECT_EQ(native_calls(), 0u);
}

TEST_F(ShadowTest, ShardThatTakesLongerDivergesOnCycles) {
  // Everything right, and two cycles more than the interpreter charges.
  mult_shard(
      "  uint64_t p = (uint64_t)((int64_t)(int32_t)ctx->gpr[4] * (int64_t)(int32_t)ctx->gpr[5]);\n"
      "  void (*charge)(uint32_t) = *(void (*const*)(uint32_t))(host + 0x18);\n"
      "  ctx->hi = (uint32_t)(p >> 32);\n  ctx->lo = (uint32_t)p;\n"
      "  ctx->gpr[2] = ctx->hi;\n  ctx->gpr[3] = ctx->lo;\n  charge(1000u);\n"
      "  ctx->pc = ctx->gpr[31];\n");
  boot();
  overlay_set_diff_mode(1);
  CpuContext c;
  ASSERT_EQ(call(&c), 1);
  ASSERT_GE(overlay_divergence_count(), 1);
  const DivergenceRecord* r = overlay_divergence_at(0);
  // The first difference decides: the hand-written shard keeps no multiply
  // timing, or else only its cycles differ.
  EXPECT_TRUE(r->kind == 8 || r->kind == 15) << r->kind;
  if (r->kind == 15) {
    EXPECT_NE(r->cycle_native, r->cycle_interp);
  }
}

// With the instruction cache on: the interpreted calls leave the overlay's
// lines warm under the address the guest calls (KSEG0), and the shard's code
// must find them there, or every shadowed call after the first costs the
// native half a refill per line and diverges on its cycles.
TEST_F(ShadowTest, GeneratedShardAgreesWithTheInterpreterOnAWarmCache) {
  place('a', "00100000_0000000A");
  boot();
  load('a');
  g_icache_enabled = 1;
  icache_reset();
  g_icache_enabled = 1;
  const uint32_t want = interpreted();  // warms the lines
  overlay_set_diff_mode(1);
  for (int i = 0; i < 3; ++i) {
    uint32_t v0 = 0;
    ASSERT_EQ(dispatch(&v0), 1);
    EXPECT_EQ(v0, want) << i;
  }
  g_icache_enabled = 0;
  uint64_t calls = 0, divergences = 0;
  overlay_shadow_stats(&calls, &divergences, nullptr);
  EXPECT_EQ(calls, 3u);
  const DivergenceRecord* r = overlay_divergence_count() ? overlay_divergence_at(0) : nullptr;
  EXPECT_EQ(divergences, 0u) << "kind " << (r ? r->kind : 0) << ", cycles " << (r ? r->cycle_native : 0) << " against "
                             << (r ? r->cycle_interp : 0);
}

}  // namespace
