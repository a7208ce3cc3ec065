// The projection extensions around the console arithmetic: exact projection,
// precise NCLIP, dome and far threshold, the eye transform, the geometry
// correction screen map and the vertex grid.
#include <gtest/gtest.h>

#include <cstring>

#include "core/hooks/diagnostics.h"
#include "gpu/gte.h"
#include "gpu/gte_geometry.h"
#include "gpu/pgxp.h"
#include "gpu/pgxp_lookup.h"
#include "gpu/pgxp_shadow.h"
#include "gpu/pgxp_switches.h"
#include "gpu/ws_config.h"

namespace {

constexpr uint32_t kRtpsSf = 0x00080001u, kNclip = 0x00000006u;

// Identity rotation, V0 = (x, y, z), projection distance h, no offsets.
CpuContext vertex(uint32_t h, int16_t x, int16_t y, int16_t z) {
  CpuContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  gte_write_control(&ctx, 0, 0x1000);
  gte_write_control(&ctx, 2, 0x1000);
  gte_write_control(&ctx, 4, 0x1000);
  gte_write_control(&ctx, 26, h);
  gte_write_data(&ctx, 0, static_cast<uint16_t>(x) | static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16);
  gte_write_data(&ctx, 1, static_cast<uint16_t>(z));
  return ctx;
}

int32_t sx_of(const CpuContext& ctx) {
  return static_cast<int16_t>(ctx.gte_data[14] & 0xFFFF);
}

class GteExtensions : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ram_mask = 0x1FFFFF;
    pgxp_enable(1);
    pgxp_invalidate_all();
    pgxp_set_tolerance(-1);
  }
  void TearDown() override {
    pgxp_set_preserve_projection(0);
    pgxp_set_culling(0);
    pgxp_set_position_fallback(0);
    gte_set_geometry_correction(0);
    ws_set_dome(0, 0, 0);
    const GteEyeTransform none{};
    gte_ws_state_restore(&none);
    pgxp_enable(0);
  }
};

TEST_F(GteExtensions, ExactProjectionInsideTheWindowOnly) {
  pgxp_set_preserve_projection(1);
  uint32_t kept0 = 0, rejected0 = 0, kept = 0, rejected = 0;
  gte_exact_projection_counts(&kept0, &rejected0);
  // H 0x100 over z 0x300: the console's quotient 0x5555 loses a third of a
  // unit per pixel; the exact position keeps it.
  CpuContext ctx = vertex(0x100, 7, 0, 0x300);
  gte_command(&ctx, kRtpsSf);
  EXPECT_EQ(pgxp_gte_data_shadow(14)->x, 152917);  // 7 * 0x1000000 / 0x300 * 0x100 / 0x1000, floored
  EXPECT_EQ(7 * 0x5555, 152915);                   // what the plain projection gives
  // Far right the native SX saturates at 0x3FF; the exact integer part 2000
  // does not match it, so the plain (clamped) position stays.
  ctx = vertex(0x100, 2000, 0, 0x100);
  gte_command(&ctx, kRtpsSf);
  EXPECT_EQ(sx_of(ctx), 0x3FF);
  EXPECT_EQ(pgxp_gte_data_shadow(14)->x, 2000 * 65536);
  gte_exact_projection_counts(&kept, &rejected);
  EXPECT_EQ(kept - kept0, 1u);
  EXPECT_EQ(rejected - rejected0, 1u);
  // Without preserve_projection the plain position is pushed.
  pgxp_set_preserve_projection(0);
  ctx = vertex(0x100, 7, 0, 0x300);
  gte_command(&ctx, kRtpsSf);
  EXPECT_EQ(pgxp_gte_data_shadow(14)->x, 152915);
}

TEST_F(GteExtensions, PreciseNclipCorrectsOnlyWithCullingOn) {
  gte_set_geometry_correction(1);
  ASSERT_TRUE(gte_geometry_correction_enabled());
  // Native (0,0), (1,0), (0,1) wind one way (MAC0 1); the precise vertices
  // (0.9,0.9), (1,0), (0,1) wind the other way.
  const uint32_t words[3] = {0x00000000u, 0x00000001u, 0x00010000u};
  const int32_t px[3] = {58982, 65536, 0}, py[3] = {58982, 0, 65536};
  struct {
    int culling;
    int32_t mac0;
  } cases[] = {{0, 1}, {1, -1}};
  for (auto c : cases) {
    pgxp_set_culling(c.culling);
    CpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    for (int i = 0; i < 3; ++i) gte_write_data(&ctx, static_cast<uint8_t>(12 + i), words[i]);
    for (int i = 0; i < 3; ++i) pgxp_sxy_push(px[i], py[i], 100, words[i]);
    gte_command(&ctx, kNclip);
    EXPECT_EQ(static_cast<int32_t>(gte_read_data(&ctx, 24)), c.mac0) << "culling " << c.culling;
  }
  // Geometry correction off: the console's MAC0 whatever the shadows say.
  gte_set_geometry_correction(0);
  CpuContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  for (int i = 0; i < 3; ++i) gte_write_data(&ctx, static_cast<uint8_t>(12 + i), words[i]);
  for (int i = 0; i < 3; ++i) pgxp_sxy_push(px[i], py[i], 100, words[i]);
  gte_command(&ctx, kNclip);
  EXPECT_EQ(static_cast<int32_t>(gte_read_data(&ctx, 24)), 1);
}

TEST_F(GteExtensions, NclipStatisticsBySiteAndCommand) {
  nclip_stats_reset();
  EXPECT_EQ(nclip_exact(), 1);
  g_last_store_pc = 0x80045670u;
  CpuContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  const uint32_t words[3] = {0x00000000u, 0x000003FFu, 0x00100000u};  // one x at the clamp
  for (int i = 0; i < 3; ++i) gte_write_data(&ctx, static_cast<uint8_t>(12 + i), words[i]);
  gte_command(&ctx, kNclip);
  gte_command(&ctx, kNclip);
  const int32_t mac0 = static_cast<int32_t>(gte_read_data(&ctx, 24));
  EXPECT_GT(mac0, 0);
  // Without a precise record the sign is the native one, and the call is unmatched.
  EXPECT_EQ(nclip_sign_for_site(mac0, 0x80011110u), 1);
  EXPECT_EQ(nclip_sign_for_site(-5, 0x80011110u), -1);
  EXPECT_EQ(nclip_sign_for_site(0, 0), 0);
  int32_t sign = 0;
  EXPECT_EQ(nclip_precise_sign(mac0, &sign), 0);
  NclipStat stats[4];
  ASSERT_EQ(nclip_stats_funcs(stats, 4), 1);
  EXPECT_EQ(stats[0].key, 0x80045670u);
  EXPECT_EQ(stats[0].count, 2u);
  EXPECT_EQ(stats[0].other, 2u);
  ASSERT_EQ(nclip_stats_sites(stats, 4), 2);  // address 0 is kept as 1
  const NclipStat& site = stats[0].key == 0x80011110u ? stats[0] : stats[1];
  EXPECT_EQ(site.count, 2u);
  EXPECT_EQ(site.other, 2u);
  nclip_stats_reset();
  EXPECT_EQ(nclip_stats_funcs(stats, 4), 0);
}

// The precise widescreen NCLIP's three counts: no live shadows fall back to
// the native values, live ones give a precise sign, counted again when it
// disagrees with the native one; a reset clears them with the tables.
TEST_F(GteExtensions, PreciseNclipCountsHitsFallbacksAndDisagreements) {
  ws_set_precise_nclip(1);
  nclip_stats_reset();
  const uint32_t words[3] = {0x00000000u, 0x00000001u, 0x00010000u};  // native MAC0 1
  CpuContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  for (int i = 0; i < 3; ++i) gte_write_data(&ctx, static_cast<uint8_t>(12 + i), words[i]);
  gte_command(&ctx, kNclip);
  // Precise (0.9, 0.9), (1, 0), (0, 1) wind the other way.
  const int32_t px[3] = {58982, 65536, 0}, py[3] = {58982, 0, 65536};
  for (int i = 0; i < 3; ++i) pgxp_sxy_push(px[i], py[i], 100, words[i]);
  gte_command(&ctx, kNclip);
  // Precise positions on the native ones agree.
  const int32_t qx[3] = {0, 65536, 0}, qy[3] = {0, 0, 65536};
  for (int i = 0; i < 3; ++i) pgxp_sxy_push(qx[i], qy[i], 100, words[i]);
  gte_command(&ctx, kNclip);
  uint64_t hits = 0, fallbacks = 0, disagreements = 0;
  nclip_stats_counts(&hits, &fallbacks, &disagreements);
  EXPECT_EQ(hits, 2u);
  EXPECT_EQ(fallbacks, 1u);
  EXPECT_EQ(disagreements, 1u);
  nclip_stats_reset();
  nclip_stats_counts(&hits, &fallbacks, &disagreements);
  EXPECT_EQ(hits + fallbacks + disagreements, 0u);
  ws_set_precise_nclip(0);
}

TEST_F(GteExtensions, ScreenMapCells) {
  gte_set_geometry_correction(1);
  pgxp_set_position_fallback(1);
  uint32_t l0, h0, u0, a0, l, h, u, a;
  geom_correction_counts(&l0, &h0, &u0, &a0);
  int32_t x = 0, y = 0;
  // x 7 at z 0x300: native (2, 0) from the precise 2.33 pixels.
  CpuContext ctx = vertex(0x100, 7, 0, 0x300);
  gte_command(&ctx, kRtpsSf);
  gte_command(&ctx, kRtpsSf);  // the same position again keeps the cell
  ASSERT_EQ(geom_correction_lookup(2, &x, &y), 1);
  EXPECT_EQ(x, 7 * 0x5555);
  // The GPU gets it for a vertex word without a memory shadow.
  int32_t z = -1;
  EXPECT_EQ(pgxp_packet_vertex(0xFFFFFFFFu, 2, 2, 0, &x, &y, &z), 1);
  EXPECT_EQ(x, 7 * 0x5555);
  EXPECT_EQ(z, 0);
  // A different position on the same native cell makes it ambiguous.
  ctx = vertex(0x100, 8, 0, 0x300);
  gte_command(&ctx, kRtpsSf);
  EXPECT_EQ(sx_of(ctx), 2);
  EXPECT_EQ(geom_correction_lookup(2, &x, &y), 0);
  // A saturated SX is never recorded; a new epoch forgets the rest.
  ctx = vertex(0x100, 2000, 0, 0x100);
  gte_command(&ctx, kRtpsSf);
  EXPECT_EQ(geom_correction_lookup(0x3FF, &x, &y), 0);
  ctx = vertex(0x100, 0x100, 0, 0x100);  // native (0x100, 0)
  gte_command(&ctx, kRtpsSf);
  EXPECT_EQ(geom_correction_lookup(0x100, &x, &y), 1);
  gte_state_loaded(&ctx);
  EXPECT_EQ(geom_correction_lookup(0x100, &x, &y), 0);
  geom_correction_counts(&l, &h, &u, &a);
  EXPECT_EQ(l - l0, 6u);
  EXPECT_EQ(h - h0, 3u);
  EXPECT_EQ(a - a0, 1u);
  EXPECT_EQ(u - u0, 2u);
  // Without position_fallback nothing is recorded.
  pgxp_set_position_fallback(0);
  ctx = vertex(0x100, 0x100, 0, 0x100);
  gte_command(&ctx, kRtpsSf);
  EXPECT_EQ(geom_correction_peek(0x100, &x, &y), 0);
}

TEST_F(GteExtensions, ScreenMapCheckpointPutsCellsBack) {
  gte_set_geometry_correction(1);
  pgxp_set_position_fallback(1);
  int32_t x = 0, y = 0;
  CpuContext ctx = vertex(0x100, 0x100, 0, 0x100);  // native (0x100, 0)
  gte_command(&ctx, kRtpsSf);
  const uint32_t epoch = gte_geometry_epoch();
  geom_correction_checkpoint_begin();
  EXPECT_EQ(pgxp_checkpoint_depth(), 1);
  ctx = vertex(0x100, 0x200, 0, 0x100);  // a new cell
  gte_command(&ctx, kRtpsSf);
  EXPECT_EQ(geom_correction_peek(0x200, &x, &y), 1);
  gte_write_control(&ctx, 24, 0x8000);  // half a pixel right: the first cell turns ambiguous
  gte_write_data(&ctx, 0, 0x100);
  gte_command(&ctx, kRtpsSf);
  EXPECT_EQ(geom_correction_peek(0x100, &x, &y), 0);
  geom_correction_checkpoint_end();
  EXPECT_EQ(pgxp_checkpoint_depth(), 0);
  EXPECT_EQ(gte_geometry_epoch(), epoch);
  ASSERT_EQ(geom_correction_peek(0x100, &x, &y), 1);
  EXPECT_EQ(x, 0x100 << 16);
  EXPECT_EQ(geom_correction_peek(0x200, &x, &y), 0);
  // A new epoch inside the checkpoint is rolled back with everything else.
  geom_correction_checkpoint_begin();
  gte_state_loaded(&ctx);
  EXPECT_EQ(geom_correction_peek(0x100, &x, &y), 0);
  geom_correction_checkpoint_end();
  EXPECT_EQ(gte_geometry_epoch(), epoch);
  EXPECT_EQ(geom_correction_peek(0x100, &x, &y), 1);
}

TEST_F(GteExtensions, VertexGridAgesAndHashes) {
  vertex_grid_enable(1);
  ASSERT_TRUE(vertex_grid_ready());
  const int16_t model[3] = {10, -20, 30};
  const int32_t view[3] = {100, 200, 300};
  g_frame_counter = 1000;
  gte_record_projection(0x00050004u, 0x80012340u & 0x1FFFFFFFu, model, view, 0x100);
  GteProjectionRecord r[2];
  struct {
    uint64_t frame;
    int found;
  } ages[] = {{1000, 1}, {1004, 1}, {1005, 0}};
  for (auto c : ages) {
    g_frame_counter = c.frame;
    EXPECT_EQ(vertex_grid_lookup(0x00050004u, r), c.found) << "frame " << c.frame;
  }
  g_frame_counter = 1000;
  ASSERT_EQ(vertex_grid_lookup(0x00050004u, r), 1);
  EXPECT_EQ(r[0].vz, 300);
  EXPECT_EQ(r[0].h, 0x100u);
  const uint32_t hash = r[0].hash;
  // Next frame: the same vertex and caller give the same hash; a second,
  // distant vertex on the cell is kept as the second record; a third makes
  // the cell ambiguous.
  g_frame_counter = 1001;
  gte_record_projection(0x00050004u, 0x00012340u, model, view, 0x100);
  ASSERT_EQ(vertex_grid_lookup(0x00050004u, r), 1);
  EXPECT_EQ(r[0].hash, hash);
  const int32_t far_view[3] = {100, 200, 900};
  gte_record_projection(0x00050004u, 0x00099990u, model, far_view, 0x100);
  ASSERT_EQ(vertex_grid_lookup(0x00050004u, r), 2);
  EXPECT_NE(r[1].hash, hash);
  const int32_t third[3] = {500, 200, 900};
  gte_record_projection(0x00050004u, 0x00099990u, model, third, 0x100);
  EXPECT_EQ(vertex_grid_lookup(0x00050004u, r), 0);
  vertex_grid_enable(0);
  EXPECT_FALSE(vertex_grid_ready());
}

TEST_F(GteExtensions, DomeRatioSquashesOnlyFarVertices) {
  struct {
    int32_t a, b, num, den;
  } ratios[] = {{16, 9, 48, 36}, {4, 3, 1, 1}, {0, 9, 1, 1}};
  for (auto c : ratios) {
    ws_set_dome(1, c.a, c.b);
    int32_t n = 0, d = 0;
    gte_dome_ratio(&n, &d);
    EXPECT_EQ(n, c.num);
    EXPECT_EQ(d, c.den);
  }
  ws_set_dome(1, 16, 9);
  GteFarStats stats{};
  ws_far_threshold_stats(&stats);
  // H equal to the depth gives a quotient of 0x10000: SX = x, times 4/3 when far.
  struct {
    int16_t z;
    int32_t sx;
  } cases[] = {{1000, 400}, {500, 300}, {900, 400}};
  for (auto c : cases) {
    CpuContext ctx = vertex(static_cast<uint32_t>(c.z), 300, 0, c.z);
    gte_command(&ctx, kRtpsSf);
    EXPECT_EQ(sx_of(ctx), c.sx) << "z " << c.z;
  }
  ws_far_threshold_stats(&stats);
  EXPECT_EQ(stats.count, 3u);
  EXPECT_EQ(stats.far_count, 2u);
  EXPECT_EQ(stats.min_sz, 500);
  EXPECT_EQ(stats.max_sz, 1000);
  ws_far_threshold_stats(&stats);
  EXPECT_EQ(stats.count, 0u);
  EXPECT_EQ(stats.min_sz, 0);
}

TEST_F(GteExtensions, EyeTransform) {
  // A translation alone is added to TR before the transform.
  GteEyeTransform eye{};
  eye.translation[0] = 50;
  gte_ws_state_restore(&eye);
  CpuContext ctx = vertex(0x100, 50, 0, 0x100);
  gte_command(&ctx, kRtpsSf);
  EXPECT_EQ(sx_of(ctx), 100);
  // An active rotation (x and y exchanged) runs after the console's sums.
  eye = {};
  eye.size = sizeof eye;
  const int32_t swap[9] = {0, 4096, 0, 4096, 0, 0, 0, 0, 4096};
  std::memcpy(eye.rotation, swap, sizeof swap);
  gte_ws_state_restore(&eye);
  ctx = vertex(0x100, 50, 20, 0x100);
  gte_command(&ctx, kRtpsSf);
  EXPECT_EQ(sx_of(ctx), 20);
  EXPECT_EQ(static_cast<int16_t>(ctx.gte_data[14] >> 16), 50);
  // The override projects with its own scales and offsets.
  eye = {};
  eye.override_on = 1;
  eye.scale_x = 2 * 0x100 * 65536;  // twice H, 16.16
  eye.scale_y = 0x100 * 65536;
  eye.offset_x = 10 << 16;
  gte_ws_state_restore(&eye);
  ctx = vertex(0x100, 30, 0, 0x100);
  gte_command(&ctx, kRtpsSf);
  EXPECT_EQ(sx_of(ctx), 30 * 2 + 10);
  GteEyeTransform back{};
  gte_ws_state_save(&back);
  EXPECT_EQ(back.offset_x, 10 << 16);
}

}  // namespace
