// Rollback digests: which part moves when one piece of the machine changes,
// what never counts, and that a save/load round trip keeps every part.
#include "state/rollback_digest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/checksum.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "state/selfcheck.h"
#include "state/state_fixture.h"

namespace qrtest {
namespace {

// Every compared part of the machine as the self-check takes it (PC at 0).
struct Parts {
  // The order is shared with kNames and with the initializer in digest(); a part added or moved in
  // one must follow in the others. Plain 32-bit words leave no padding for memcmp to trip over.
  uint32_t v[15];
  bool operator==(const Parts& o) const { return std::memcmp(v, o.v, sizeof v) == 0; }
};
const char* const kNames[15] = {"cpu", "clk",  "tim", "ram",  "dirty", "core", "av",  "aux",
                                "cd",  "spad", "dma", "sioR", "sioP",  "sioM", "sioT"};

// Only the CPU side comes from the argument; the remaining parts are read from the live devices
// and globals. The PC is cleared on a copy, so two contexts that differ only there give equal
// parts and the caller's context keeps its own.
Parts digest(const CpuContext& ctx) {
  CpuContext copy = ctx;
  copy.pc = 0;
  RollbackCoreDigest c;
  rollback_digest_core(&copy, &c);
  RollbackSioDigest s;
  rollback_digest_sio_parts(&s);
  return Parts{{c.cpu, c.clk, c.tim, c.ram, c.dirty, c.core, rollback_digest_gpu(), rollback_digest_aux(),
                rollback_digest_cdrom(), rollback_digest_scratchpad(), rollback_digest_dma(), s.part[0], s.part[1],
                s.part[2], s.part[3]}};
}

// Names the differing parts in kNames order, joined by commas without spaces: a flipped interrupt
// mask gives "clk,core", and equal digests give an empty string. Expected strings must use the
// same order.
std::string changed(const Parts& a, const Parts& b) {
  std::string out;
  for (int i = 0; i < 15; ++i)
    if (a.v[i] != b.v[i]) out += std::string(out.empty() ? "" : ",") + kNames[i];
  return out;
}

class DigestTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    // Cleared before the switches are reset, so a value inherited from the environment cannot
    // decide which SPU bytes count.
    unsetenv("PSX_RB_SPU_DIG_REGS_ONLY");
    rollback_digest_reset_switches();
    scramble(77);
  }
  void TearDown() override {
    // The switch test leaves its last value in the environment, so it is removed here before
    // another test can see it.
    unsetenv("PSX_RB_SPU_DIG_REGS_ONLY");
    rollback_digest_reset_switches();
    StateTest::TearDown();
  }
};

TEST_F(DigestTest, EachPieceOfTheMachineMovesOnlyItsOwnParts) {
  struct Case {
    const char* what;
    std::function<void(CpuContext&)> change;
    // The complete list of parts that may move, not just one of them. "core" accompanies cpu, clk
    // and ram because it is computed over them, while av, aux and spad stand outside it. Several
    // rows touch the last element, such as VRAM index 1024 * 511 + 1023, to catch a range that
    // stops short.
    const char* parts;
  } cases[] = {
      {"resume PC only", [](CpuContext& c) { c.pc ^= 4; }, ""},
      {"a general register", [](CpuContext& c) { c.gpr[7] ^= 1; }, "cpu,core"},
      {"a GTE control register", [](CpuContext& c) { c.gte_ctrl[3] ^= 0x100; }, "cpu,core"},
      {"interrupt mask", [](CpuContext&) { g_i_mask ^= 1; }, "clk,core"},
      {"an instruction-cache tag", [](CpuContext&) { g_icache_tags[1023] ^= 0x10; }, "clk,core"},
      {"RAM byte", [](CpuContext&) { g_ram_base[0x1234] ^= 0x80; }, "ram,core"},
      {"last RAM byte", [](CpuContext&) { g_ram_base[bus_ram_size() - 1] ^= 1; }, "ram,core"},
      {"VRAM pixel", [](CpuContext&) { gpu_vram_pointer()[1024 * 511 + 1023] ^= 1; }, "av"},
      {"SPU RAM byte", [](CpuContext&) { spu_ram()[SPU_RAM_SIZE - 1] ^= 1; }, "aux"},
      {"scratchpad byte", [](CpuContext&) { g_scratchpad[1023] ^= 1; }, "spad"},
  };
  // Every change flips bits, so applying it twice restores the machine.
  const Parts base = digest(ctx);
  for (const Case& c : cases) {
    CpuContext copy = ctx;
    c.change(copy);
    EXPECT_EQ(changed(base, digest(copy)), c.parts) << c.what;
    // The second flip undoes changes to globals, which the context copy does not cover. The check
    // after it is an ASSERT because all rows share one base digest, and a leftover change would
    // show up in every later row.
    c.change(copy);
    ASSERT_EQ(changed(base, digest(copy)), "") << c.what;
  }
}

TEST_F(DigestTest, CoreIsTheCrcOfTheFivePartsAsTwentyBytes) {
  RollbackCoreDigest r;
  rollback_digest_core(&ctx, &r);
  const uint32_t five[5] = {r.cpu, r.clk, r.tim, r.ram, r.dirty};
  // The order of the five words matters to the CRC: cpu, clk, tim, ram, dirty, at 4 bytes each.
  EXPECT_EQ(r.core, crc32(five, 20));
  EXPECT_EQ(r.profile, 0u);
  EXPECT_EQ(rollback_digest_total(&ctx), r.core);

  RollbackCoreDigest none;
  // Filled with 0xEE so that the zeros compared below must have been written by the call with a
  // null context.
  std::memset(&none, 0xEE, sizeof none);
  rollback_digest_core(nullptr, &none);
  const RollbackCoreDigest zero{};
  EXPECT_EQ(std::memcmp(&none, &zero, sizeof zero), 0);
}

TEST_F(DigestTest, TheGpuBlobsLastTwelveBytesNeverCount) {
  std::vector<uint16_t> vram(64, 0x1234);
  std::vector<uint8_t> a(288, 0x5A), b = a;
  b[287] ^= 0xFF;
  // 288 - 12 = 276, so indices 276 to 287 are ignored. The VRAM size passed below is in bytes: 64
  // pixels of 2 bytes are 128.
  b[276] ^= 0x01;  // first of the last 12
  EXPECT_EQ(rollback_digest_av_of(a.data(), a.size(), vram.data(), 128),
            rollback_digest_av_of(b.data(), b.size(), vram.data(), 128));
  // The two earlier differences are still in place, but they were just shown not to count, so
  // index 275 alone must change the result.
  b[275] ^= 0x01;  // the last byte that counts
  EXPECT_NE(rollback_digest_av_of(a.data(), a.size(), vram.data(), 128),
            rollback_digest_av_of(b.data(), b.size(), vram.data(), 128));

  // A blob of 11 bytes is too short to mask: all of it counts.
  std::vector<uint8_t> s(11, 1), t = s;
  t[10] = 2;
  EXPECT_NE(rollback_digest_av_of(s.data(), s.size(), vram.data(), 128),
            rollback_digest_av_of(t.data(), t.size(), vram.data(), 128));
}

TEST_F(DigestTest, SpuRegistersOnlySwitchTakesOnlyTheExactValueOne) {
  // "10" guards against a comparison that looks only at the first character, and the empty string
  // against one that only asks whether the variable is set.
  struct Case {
    const char* value;
    bool ram_counts;
  } cases[] = {{"1", false}, {"10", true}, {"", true}, {"0", true}};
  for (const Case& c : cases) {
    setenv("PSX_RB_SPU_DIG_REGS_ONLY", c.value, 1);
    // The reset follows setenv so that the digests below work with this row's value.
    rollback_digest_reset_switches();
    testing::internal::CaptureStderr();
    const uint32_t before = rollback_digest_aux();
    spu_ram()[100] ^= 0x40;
    const uint32_t after = rollback_digest_aux();
    // A third call inside the capture: the notice must appear once after a reset, not once per
    // digest.
    rollback_digest_aux();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(before != after, c.ram_counts) << c.value;
    const std::string line =
        "quillrune: rb SPU digest REGS-ONLY (PSX_RB_SPU_DIG_REGS_ONLY=1 — skip SPU RAM in spu/aux)\n";
    EXPECT_EQ(err, c.ram_counts ? "" : line) << c.value;
  }
}

TEST_F(DigestTest, SerialPortPiecesFollowTheExportedBounds) {
  std::vector<uint8_t> blob(40);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = uint8_t(i * 3);
  // Each bound is the end of its piece and the start of the next, with the first piece starting at
  // 0. Piece 1 is therefore bytes 4 to 9, six in all, and the last bound must equal the blob size.
  const uint32_t bounds[5] = {4, 10, 20, 30, 40};
  uint32_t out[5];
  rollback_digest_sio_pieces_of(blob.data(), blob.size(), bounds, 5, out);
  EXPECT_EQ(out[0], crc32(blob.data(), 4));
  EXPECT_EQ(out[1], crc32(blob.data() + 4, 6));
  EXPECT_EQ(out[3], crc32(blob.data() + 20, 10));
  EXPECT_EQ(out[4], crc32(blob.data() + 30, 10));

  // Each row breaks one condition on the bounds, and all five outputs must then be zero instead of
  // partly filled. The sizes passed never exceed the 40 bytes really held.
  struct Bad {
    const char* what;
    size_t size;
    uint32_t bounds[5];
    uint32_t count;
  } bad[] = {{"blob shorter than the total", 39, {4, 10, 20, 30, 40}, 5},
             {"blob longer than the total", 40, {4, 10, 20, 30, 39}, 5},
             {"offsets out of order", 40, {4, 20, 10, 30, 40}, 5},
             {"a repeated offset", 40, {4, 10, 10, 30, 40}, 5},
             {"too few offsets", 40, {4, 10, 20, 30, 40}, 4}};
  for (const Bad& b : bad) {
    // Starting from ones proves that the zeros are written. The OR below is zero only if every
    // piece is.
    uint32_t z[5] = {1, 1, 1, 1, 1};
    rollback_digest_sio_pieces_of(blob.data(), b.size, b.bounds, b.count, z);
    EXPECT_EQ(z[0] | z[1] | z[2] | z[3] | z[4], 0u) << b.what;
  }

  // The live port: the pieces are filled and cover the whole blob.
  RollbackSioDigest live;
  EXPECT_EQ(rollback_digest_sio_parts(&live), 1);
  EXPECT_NE(live.part[0] | live.part[1] | live.part[2] | live.part[3], 0u);
}

TEST_F(DigestTest, RoundTripKeepsEveryPartInBothStreamForms) {
  // Writing brings the devices up to the current cycle first: digest after it.
  const std::vector<uint8_t> fast = fast_image();
  const std::vector<uint8_t> packed = compressed_image();
  // Taken after both images are written, so one reference serves both stream forms.
  const Parts before = digest(ctx);
  const CpuContext saved = ctx;
  for (const auto* image : {&fast, &packed}) {
    scramble(991);
    // Proves the machine really differs before loading; otherwise a load that did nothing would
    // pass.
    ASSERT_NE(changed(before, digest(ctx)), "");
    ASSERT_TRUE(load(*image));
    EXPECT_EQ(changed(before, digest(ctx)), "") << (image == &fast ? "fast" : "compressed");
    // Compares the registers themselves as well, since equal digests alone do not prove equal
    // contents.
    EXPECT_EQ(std::memcmp(ctx.gpr, saved.gpr, sizeof ctx.gpr), 0);
  }
}

}  // namespace
}  // namespace qrtest
