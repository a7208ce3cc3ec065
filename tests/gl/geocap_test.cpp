// Geometry capture: rotation validity and interpolation, transforms replayed
// at RTPS/RTPT during a pass, and values matched between frames in guest
// memory.
#include "gl/geocap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/bus.h"
#include "gl/pass.h"
#include "gpu/gte.h"

namespace {

// Builds a row-major turn about z by a radians, in the 12-bit fixed point of the GTE where 4096 is
// 1.0. Rounding with lround rather than truncating keeps each element within half a step, so the
// expected matrices are as exact as the format allows.
void rot_z(double a, int16_t r[9]) {
  const double c = std::cos(a) * 4096, s = std::sin(a) * 4096;
  const double m[9] = {c, -s, 0, s, c, 0, 0, 0, 4096};
  for (int k = 0; k < 9; ++k) r[k] = static_cast<int16_t>(std::lround(m[k]));
}

TEST(GeoCapture, RotationValidityAndSlerp) {
  int16_t a[9], b[9], out[9];
  rot_z(0.0, a);
  rot_z(0.4, b);
  EXPECT_TRUE(rotation_valid(a));
  ASSERT_EQ(rotation_slerp(a, b, 0.5, 1.2, out), 1);
  int16_t half[9];
  rot_z(0.2, half);
  // The inputs, the result and the expected matrix are each rounded to whole steps, hence a
  // tolerance of 2 instead of equality.
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(out[k], half[k], 2) << k;
  // The limit of 1.2 is in radians: a turn of 1.1 still interpolates, while 1.3 is refused with 0.
  rot_z(1.1, b);
  EXPECT_EQ(rotation_slerp(a, b, 0.5, 1.2, out), 1);
  rot_z(1.3, b);
  EXPECT_EQ(rotation_slerp(a, b, 0.5, 1.2, out), 0) << "a turn beyond the limit";

  // Rows of length 4300 (5 % off) are not a rotation: element by element only
  // while no element moves more than 4096.
  const int16_t stretched[9] = {4300, 0, 0, 0, 4300, 0, 0, 0, 4300};
  EXPECT_FALSE(rotation_valid(stretched));
  ASSERT_EQ(rotation_slerp(stretched, a, 0.5, 1.2, out), 1);
  // The fallback is a plain lerp: 4300 + (4096 - 4300) * 0.5 = 4198.
  EXPECT_EQ(out[0], 4198);
  const int16_t far[9] = {-4300, 0, 0, 0, 4300, 0, 0, 0, 4300};
  EXPECT_EQ(rotation_slerp(far, a, 0.5, 1.2, out), 0) << "an element that moves by 8396";

  int16_t mirrored[9];
  std::memcpy(mirrored, a, sizeof a);
  // Negating the third row flips the sign of the determinant, which makes the matrix a reflection
  // while its rows keep their length.
  for (int k = 6; k < 9; ++k) mirrored[k] = static_cast<int16_t>(-mirrored[k]);
  EXPECT_EQ(rotation_reflections(a, mirrored), 1);
  int16_t m2[9];
  rot_z(0.2, m2);
  for (int k = 6; k < 9; ++k) m2[k] = static_cast<int16_t>(-m2[k]);
  ASSERT_EQ(rotation_slerp(mirrored, m2, 0.5, 1.2, out), 1) << "two reflections interpolate as rotations";
  // Both inputs have -4096 here, so a positive value would mean that the reflection was lost on
  // the way.
  EXPECT_LT(out[8], 0) << "and stay reflected";

  GeoTransform from{}, to{}, t{};
  std::memcpy(from.rot, a, sizeof a);
  std::memcpy(to.rot, a, sizeof a);
  // The rotations are equal, so only the translation moves. Its midpoint is 100 + 101 * 0.5 =
  // 150.5, and truncation would give 150.
  from.tr[0] = 100;
  to.tr[0] = 201;
  ASSERT_EQ(transform_lerp(&from, &to, 0.5, 1.2, &t), 1);
  EXPECT_EQ(t.tr[0], 151) << "rounded to nearest";
  EXPECT_EQ(geocap_key_hash(0, 0, 0), geocap_key_hash(0, 0, 0));
  // The position of each argument must count: a hash that merely summed them would give both keys
  // the same value.
  EXPECT_NE(geocap_key_hash(1, 0, 0), geocap_key_hash(0, 1, 0));
}

// The GTE registers of one RTPS call as the game would leave them.
struct Call {
  uint32_t ra;
  uint32_t vxy, vz;
  int16_t rot[9];
  int32_t tr[3];
};

// Fills the return address, the first vertex and control registers 0 to 7, which is all that tells
// the calls of this test apart. A hook call that replaces the transform overwrites these control
// registers, so load has to run again before each call.
void load(CpuContext* ctx, const Call& c) {
  ctx->gpr[31] = c.ra;
  ctx->gte_data[0] = c.vxy;
  ctx->gte_data[1] = c.vz;
  // Two elements share a word, the even index in the low half. The cast to uint16_t stops a
  // negative low element from spreading its sign into the high half: 4096 and -1 pack to
  // 0xFFFF1000.
  for (int k = 0; k < 4; ++k)
    ctx->gte_ctrl[k] =
        static_cast<uint16_t>(c.rot[2 * k]) | static_cast<uint32_t>(static_cast<uint16_t>(c.rot[2 * k + 1])) << 16;
  // The ninth element has a register to itself and is sign-extended, so -4096 becomes 0xFFFFF000.
  ctx->gte_ctrl[4] = static_cast<uint32_t>(static_cast<int32_t>(c.rot[8]));
  for (int k = 0; k < 3; ++k) ctx->gte_ctrl[5 + k] = static_cast<uint32_t>(c.tr[k]);
}

// Runs inside the pass and folds three checks into its result, as pass_run hands back only an int:
// the first call is replaced, its x translation becomes 150, and the second call is left alone.
int pass_hook_stage(CpuContext* ctx, void* user, uint32_t) {
  auto* calls = static_cast<Call*>(user);
  // During the pass: the frame's call and one with another rotation.
  load(ctx, calls[1]);
  const int replaced = gtecap_hook(ctx, 0x00080001u, 0);
  // Has to be read before the next load, which writes register 5 again.
  const uint32_t tr = ctx->gte_ctrl[5];
  load(ctx, calls[2]);
  const int other = gtecap_hook(ctx, 0x00080001u, 0);
  return replaced == 1 && other == 0 && static_cast<int32_t>(tr) == 150 ? 1 : 0;
}

TEST(GeoCapture, TransformsAreMatchedAndReplayedDuringAPass) {
  CpuContext ctx{};
  GteCapture* cap = gtecap_create(64);
  ASSERT_NE(cap, nullptr);
  // Capacities of zero and of one above the maximum are both refused with null.
  EXPECT_EQ(gtecap_create(0), nullptr);
  EXPECT_EQ(gtecap_create(GTECAP_MAX_CAPACITY + 1), nullptr);
  Call calls[3] = {};
  calls[0] = {0x80012345u, 0x00100010u, 0x40, {}, {100, 0, 1000}};
  rot_z(0.0, calls[0].rot);
  // The copies build on each other: calls[1] differs from calls[0] only in x, 100 against 200, and
  // calls[2] takes over that 200 before its rotation is changed.
  calls[1] = calls[0];
  calls[1].tr[0] = 200;
  calls[2] = calls[1];
  rot_z(0.3, calls[2].rot);  // same return address and vertices, another rotation

  ASSERT_EQ(gtecap_begin_frame(cap), 1);
  EXPECT_EQ(gte_rtp_hook, &gtecap_hook);
  load(&ctx, calls[0]);
  EXPECT_EQ(gtecap_hook(&ctx, 0x00080001u, 0), 0) << "recording never replaces";
  gtecap_end_frame(cap, 1, 500);
  ASSERT_EQ(gtecap_begin_frame(cap), 1);
  // Same return address and vertex as in the first frame, so the record finds its partner. The
  // translation differs, so it counts as moving too.
  load(&ctx, calls[1]);
  gtecap_hook(&ctx, 0x00080001u, 0);
  gtecap_end_frame(cap, 1, 500);
  GteCaptureStats st{};
  gtecap_stats(cap, &st);
  EXPECT_EQ(st.records, 1u);
  EXPECT_EQ(st.matched, 1u);
  EXPECT_EQ(st.moving, 1u);

  EXPECT_EQ(gtecap_arm_replay(cap, 32768), 0) << "only while a pass runs";
  // A pass run through the driver's GL-less test seam.
  PassGlOps saved = g_pass_gl;
  // g_pass_gl is a global table, so the saved copy must go back after the run or later tests would
  // call these lambdas.
  PassGlOps ops{};
  ops.stereo_unavailable = [] { return 0; };
  ops.stereo_begin = [](int32_t, int32_t, int32_t, int32_t, int32_t) { return 1; };
  ops.stereo_end = [](int32_t, int32_t) { return 1; };
  g_pass_gl = ops;
  pass_session_reset();
  CpuContext pass_ctx{};
  const PassRequest req{16, 0, 0, 0, 16, 16};
  // The stage lambda captures nothing, so both pointers travel through the user argument. The
  // struct lives on this stack frame and outlasts the call to pass_run.
  struct Armed {
    GteCapture* cap;
    Call* calls;
  } armed{cap, calls};
  const int ok = pass_run(
      &pass_ctx, &req,
      [](CpuContext* c, void* u, uint32_t) {
        auto* a = static_cast<Armed*>(u);
        // 32768 selects the midpoint between the two frames: x goes from 100 to 200 and comes out
        // as 150.
        if (!gtecap_arm_replay(a->cap, 32768)) return 0;
        const int r = pass_hook_stage(c, a->calls, 0);
        gtecap_disarm(a->cap);
        return r;
      },
      &armed, PASS_KIND_LEFT);
  g_pass_gl = saved;
  pass_session_reset();
  EXPECT_EQ(ok, 1) << "the matched call is replaced halfway (tr 150), the other rotation is not";
  gtecap_stats(cap, &st);
  // The hook ran twice during the pass, but only the replaced call counts as a replay.
  EXPECT_EQ(st.replays, 1u);

  // Starting a frame installs the hook again, so that the reset below has something to remove. The
  // reset empties the capture without freeing it, and gtecap_free is still needed.
  gtecap_begin_frame(cap);
  geocap_reset_all();
  EXPECT_EQ(gte_rtp_hook, nullptr) << "the reset removes the hook";
  gtecap_stats(cap, &st);
  EXPECT_EQ(st.records, 0u);
  gtecap_free(cap);
}

// Gives each test 2 MiB of guest RAM and a new set of eight records. Only the first 64 KiB are
// zeroed before and after, so a test that uses addresses from 0x10000 up must clear them itself.
class ObjectCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_size = g_ram_size;
    saved_mask = g_ram_mask;
    g_ram_size = 0x200000;
    g_ram_mask = 0x1FFFFF;
    std::memset(g_ram_base, 0, 0x10000);
    set = geocap_set_create(8);
    ASSERT_NE(set, nullptr);
  }
  void TearDown() override {
    geocap_set_free(set);
    std::memset(g_ram_base, 0, 0x10000);
    g_ram_size = saved_size;
    g_ram_mask = saved_mask;
  }
  // The mask turns a guest address into an offset, 0x80001000 into 0x1000. The copy goes through
  // memcpy, which needs no alignment.
  static void put16(uint32_t a, int16_t v) { std::memcpy(g_ram_base + (a & 0x1FFFFF), &v, 2); }
  static void put32(uint32_t a, int32_t v) { std::memcpy(g_ram_base + (a & 0x1FFFFF), &v, 4); }
  static int16_t get16(uint32_t a) {
    int16_t v;
    std::memcpy(&v, g_ram_base + (a & 0x1FFFFF), 2);
    return v;
  }
  ObjectCapture* set = nullptr;
  uint32_t saved_size = 0, saved_mask = 0;
};

// Type 5 is a 16-bit angle with 4096 steps to the turn. From 4090 to 10 it is 16 steps forward
// across zero or 4080 back; the short way has its midpoint at 4090 + 8 = 4098, which wraps to 2.
TEST_F(ObjectCaptureTest, AnglesTakeTheShorterWayRound) {
  const uint32_t a = 0x80001000u;
  geocap_set_begin_frame(set, 10);
  put16(a, 4090);
  ASSERT_EQ(geocap_set_capture(set, 5, a, 7), 1);
  geocap_set_begin_frame(set, 11);
  put16(a, 10);
  ASSERT_EQ(geocap_set_capture(set, 5, a, 7), 1);
  ObjectMatchStats st{};
  EXPECT_EQ(geocap_set_match(set, 0.0, 0.0, &st), 1);
  int32_t out[3] = {};
  EXPECT_EQ(geocap_set_lookup(set, 5, a, 0.5, out), 1);
  EXPECT_EQ(out[0], 2) << "4098 masked, not 2050";
  geocap_set_apply(set, 0.5);
  // Apply writes the interpolated angle into guest memory, over the 10 that the second frame left
  // there.
  EXPECT_EQ(get16(a), 2);
  // The type is part of the key, so the same address under type 6 is unknown. That gives -1,
  // unlike the 0 for a record that exists but has no pair.
  EXPECT_EQ(geocap_set_lookup(set, 6, a, 0.5, out), -1) << "not captured as a word";
}

TEST_F(ObjectCaptureTest, FramesTooFarApartOrWrongTagsMakeNoPairs) {
  const uint32_t a = 0x80002000u, b = 0x80002100u;
  struct Case {
    const char* what;
    uint64_t f0, f1;
    uint32_t tag1;
    // Rejected records found a partner that failed a check, such as the tag; unmatched ones had no
    // usable earlier frame to search.
    uint32_t pairs, rejected, unmatched;
  } cases[] = {
      {"one frame apart", 20, 21, 1, 2, 0, 0},
      {"nine frames apart", 20, 29, 1, 0, 0, 2},
      {"the same frame number", 20, 20, 1, 0, 0, 2},
      {"another tag", 20, 21, 2, 0, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    geocap_set_clear(set);
    geocap_set_begin_frame(set, c.f0);
    put32(a, 100);
    put32(b, 5);
    ASSERT_EQ(geocap_set_capture(set, 6, a, 1), 1);
    ASSERT_EQ(geocap_set_capture(set, 6, b, 1), 1);
    geocap_set_begin_frame(set, c.f1);
    put32(a, 110);
    put32(b, 6);
    // The second frame captures b before a, so pairing by position instead of by address would mix
    // up the two values.
    ASSERT_EQ(geocap_set_capture(set, 6, b, c.tag1), 1);
    ASSERT_EQ(geocap_set_capture(set, 6, a, c.tag1), 1);
    ObjectMatchStats st{};
    EXPECT_EQ(geocap_set_match(set, 0.0, 0.0, &st), static_cast<int32_t>(c.pairs));
    // Four captures were made, but only the two of the newer frame count as records.
    EXPECT_EQ(st.records, 2u);
    EXPECT_EQ(st.pairs, c.pairs);
    EXPECT_EQ(st.rejected, c.rejected);
    EXPECT_EQ(st.unmatched, c.unmatched);
    int32_t v = 0;
    EXPECT_EQ(geocap_set_lookup(set, 6, a, 0.5, &v), c.pairs ? 1 : 0);
    // A pair yields the midpoint of 100 and 110. Without one, the lookup returns 0 but still fills
    // in the current value, 110.
    EXPECT_EQ(v, c.pairs ? 105 : 110);
  }
  geocap_set_begin_frame(set, 40);
  put32(a, 1000);
  EXPECT_EQ(geocap_set_capture(set, 6, a, 1), 1);
  EXPECT_EQ(geocap_set_capture(set, 8, a, 1), 0) << "no such type";
  geocap_set_begin_frame(set, 41);
  put32(a, 2000);
  geocap_set_capture(set, 6, a, 1);
  ObjectMatchStats st{};
  // The value moves by 1000 in one frame against a limit of 100. The cases above pass 0.0 and
  // still pair a change of 10, so zero does not forbid movement.
  EXPECT_EQ(geocap_set_match(set, 100.0, 0.0, &st), 0) << "a change beyond the per-frame limit";
  EXPECT_EQ(st.rejected, 1u);
}

}  // namespace
