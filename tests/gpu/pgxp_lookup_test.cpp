// Precise vertex answers for the GPU: validation against the native
// coordinate, the packet-word match and the 11-bit adjustment.
#include "gpu/pgxp_lookup.h"

#include <gtest/gtest.h>

#include "core/dispatch_services.h"
#include "core/hooks/geometry.h"
#include "gpu/pgxp.h"
#include "gpu/pgxp_shadow.h"
#include "gpu/pgxp_switches.h"

namespace {

// Covers the check of a single coordinate, then whole packet vertices looked up in the memory
// shadow. Precise coordinates are 16.16 fixed point, so 0x00FF8000 is 255.5. The packet tests
// first push a projected vertex and store it to an address, then ask for that address with the
// packet word and the native coordinates. The switches and counters are global, so guards and the
// fixture set them up and put them back.
struct SwitchGuard {
  ~SwitchGuard() {
    pgxp_set_tolerance(0.5f);
    pgxp_set_preserve_projection(0);
  }
};

TEST(PgxpLookup, ValidationOfOneHalf) {
  SwitchGuard guard;
  struct {
    const char* name;
    int32_t precise, native;
    bool wide, preserve;
    float tolerance;
    // 0 accepts the value, 1 rejects its integer part and 2 rejects its distance from the native
    // one. A negative tolerance turns the distance test off. The limit itself passes: 0.5 away is
    // accepted at 0.5 and refused at 0.25. A wide value is measured from the range 0 to 1, so
    // 256.5 against 255 is 1.5 off but counts as 0.5. A saturated 1023 refuses 1024.0 even under
    // the projection window.
    int want;
  } cases[] = {
      {"255.5 against 255", 0x00FF8000, 255, false, false, -1, 0},
      {"255.5 against 254", 0x00FF8000, 254, false, false, -1, 1},
      {"254 inside the projection window", 0x00FF8000, 254, false, true, -1, 0},
      {"outside the projection window", 0x01040000, 254, false, true, -1, 1},
      {"saturated native needs the integer", 0x04000000, 1023, false, true, -1, 1},
      {"saturated native, same integer", 0x03FF8000, 1023, false, true, -1, 0},
      {"half a pixel against 0.25", 0x00FF8000, 255, false, false, 0.25f, 2},
      {"half a pixel against 0.5", 0x00FF8000, 255, false, false, 0.5f, 0},
      {"wide value within (-1, +2)", 0x00FF8000 + 0x10000, 255, true, false, -1, 0},
      {"wide value beyond +2", 0x01020000, 255, true, false, -1, 1},
      {"wide value half a pixel outside [0, 1]", 0x01008000, 255, true, false, 0.25f, 2},
  };
  for (auto c : cases) {
    pgxp_set_preserve_projection(c.preserve);
    pgxp_set_tolerance(c.tolerance);
    EXPECT_EQ(pgxp_validate_half(c.precise, c.native, static_cast<uint32_t>(c.native) & 0xFFFF, c.wide), c.want)
        << c.name;
  }
}

class PgxpPacket : public ::testing::Test {
 protected:
  CpuContext ctx{};
  void SetUp() override {
    g_ram_mask = 0x1FFFFF;
    pgxp_enable(1);
    pgxp_set_tolerance(-1);
    // The tests compare absolute counts, so each must start from zero.
    geom_correction_counters_reset();
  }
  void TearDown() override {
    pgxp_enable(0);
    pgxp_set_tolerance(0.5f);
  }
  // A projected vertex stored by SWC2 at `address`.
  void store_vertex(uint32_t address, int32_t x, int32_t y, int32_t z, uint32_t word) {
    pgxp_sxy_push(x, y, z, word);
    // An SWC2 instruction word with register 14, the newest screen coordinate of the GTE, so the
    // push has to come first.
    pgxp_cop2_hook(&ctx, 0xE8000000u | 14u << 16, word, address);
  }
  uint64_t counter(int c) {
    uint64_t all[kPgxpCounterCount];
    geom_correction_counters_copy(all);
    return all[c];
  }
};

TEST_F(PgxpPacket, AnswersFromTheMemoryShadow) {
  // Packet layout: Y in the upper half, X in the lower. The precise pair is 10.5 and 20.25.
  const uint32_t word = (20u << 16) | 10u;
  store_vertex(0x80020000u, 0xA8000, 0x144000, 300, word);
  int32_t x, y, z;
  EXPECT_EQ(pgxp_packet_vertex(0x80020000u, word, 10, 20, &x, &y, &z), 2);
  EXPECT_EQ(x, 0xA8000);
  EXPECT_EQ(y, 0x144000);
  EXPECT_EQ(z, 300);
  EXPECT_EQ(pgxp_packet_vertex_checked(0x80020000u, word, 10, 20), 2);

  // A packet word that differs from the shadow's value answers native.
  EXPECT_EQ(pgxp_packet_vertex(0x80020000u, word + 1, 11, 20, &x, &y, &z), 0);
  // The fallback is the native X in 16.16 form with a depth of 0.
  EXPECT_EQ(x, 11 << 16);
  EXPECT_EQ(z, 0);
  EXPECT_EQ(counter(kPgxpValueMismatch), 1u);
  // No source address, no slot, a dead slot: native.
  EXPECT_EQ(pgxp_packet_vertex_checked(0xFFFFFFFFu, word, 10, 20), 0);
  EXPECT_EQ(pgxp_packet_vertex_checked(0x1F801000u, word, 10, 20), 0);
  // The physical address of the same word, which shows that the shadow ignores the segment bits.
  pgxp_invalidate_word(0x00020000u);
  EXPECT_EQ(pgxp_packet_vertex_checked(0x80020000u, word, 10, 20), 0);
  // Only the two pgxp_packet_vertex calls count; the four checked calls leave the counters alone.
  EXPECT_EQ(counter(kPgxpLookups), 2u);
  EXPECT_EQ(counter(kPgxpDataflowHit), 1u);
  EXPECT_EQ(counter(kPgxpWValid), 1u);
  EXPECT_EQ(counter(kPgxpProduced), 1u);
}

TEST_F(PgxpPacket, ElevenBitCoordinatesAndRejects) {
  // Low half 0x0F00 is 3840 to the GTE and -256 to the GPU's 11 bits.
  const uint32_t word = (5u << 16) | 0x0F00u;
  store_vertex(0x80020010u, (3840 << 16) + 0x8000, 5 << 16, 0, word);
  int32_t x, y, z;
  EXPECT_EQ(pgxp_packet_vertex(0x80020010u, word, -256, 5, &x, &y, &z), 2);
  // The whole-number part moves by 4096 from 3840 to -256 and the half pixel survives, giving
  // -255.5.
  EXPECT_EQ(x, (-256 * 65536) + 0x8000);

  // A precise value whose integer part disagrees is a truncation reject.
  store_vertex(0x80020020u, 7 << 16, 5 << 16, 9, (5u << 16) | 6u);
  EXPECT_EQ(pgxp_packet_vertex(0x80020020u, (5u << 16) | 6u, 6, 5, &x, &y, &z), 0);
  // An integer mismatch, 7 against 6, drops the depth too, unlike the tolerance reject below.
  EXPECT_EQ(z, 0);
  EXPECT_EQ(counter(kPgxpTruncReject), 1u);
  // A tolerance reject keeps the depth.
  pgxp_set_tolerance(0.25f);
  store_vertex(0x80020030u, (6 << 16) + 0x8000, 5 << 16, 9, (5u << 16) | 6u);
  EXPECT_EQ(pgxp_packet_vertex(0x80020030u, (5u << 16) | 6u, 6, 5, &x, &y, &z), 0);
  // 6.5 is half a pixel from 6, over the limit of 0.25, so X falls back to the native value.
  EXPECT_EQ(x, 6 << 16);
  EXPECT_EQ(z, 9);
  EXPECT_EQ(counter(kPgxpToleranceReject), 1u);
  EXPECT_EQ(counter(kPgxpDepthOnly), 1u);
}

}  // namespace
