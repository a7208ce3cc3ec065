// The CPU image of VRAM and the GL surfaces stay coherent: pending uploads,
// the mask bit on every surface, 24-bit display switches, read-back, restage,
// peek and comparison.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "gl/gl_renderer.h"
#include "gl_fixture.h"
#include "gpu/gpu.h"
#include "gpu/soft_raster.h"

using namespace glt;

namespace {

// Both corners are inclusive: a single pixel has x0 == x1 and y0 == y1. The equality operator lets
// whole lists be compared in one expectation.
struct Rect {
  int x0, y0, x1, y1;
  bool operator==(const Rect& o) const { return x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1; }
};

// Copies the queue in its stored order, so the expected lists have to name the rectangles in that
// order too.
std::vector<Rect> pending() {
  std::vector<Rect> out;
  for (int i = 0; i < g_glr.pending_count; ++i)
    out.push_back({g_glr.pending[i].x0, g_glr.pending[i].y0, g_glr.pending[i].x1, g_glr.pending[i].y1});
  return out;
}

std::string show(const std::vector<Rect>& v) {
  std::string s;
  for (const Rect& r : v)
    s += "(" + std::to_string(r.x0) + "," + std::to_string(r.y0) + ")-(" + std::to_string(r.x1) + "," +
         std::to_string(r.y1) + ") ";
  return s;
}

// A 24-bit (or 15-bit) 320 x 240 display at (x, y).
void set_display(bool depth24, uint32_t x = 0, uint32_t y = 0) {
  g_gpu.display_depth = depth24 ? 1 : 0;
  g_gpu.hres1 = 1;
  g_gpu.hres2 = 0;
  g_gpu.vres = 0;
  g_gpu.video_mode = 0;
  // The display ranges are left empty; the 24-bit tests still expect the full 320 x 240 from the
  // mode fields above.
  g_gpu.h_display_x1 = g_gpu.h_display_x2 = 0;
  g_gpu.v_display_y1 = g_gpu.v_display_y2 = 0;
  g_gpu.display_area_x = x;
  g_gpu.display_area_y = y;
}

// Without a ready renderer nothing touches GL: the list logic alone.
class PendingUploads : public ::testing::Test {
 protected:
  // g_glr is global, so it is reset on both sides of a test: no queue leaks in from an earlier
  // test or out to the renderer tests.
  void SetUp() override { g_glr = GlRendererState{}; }
  void TearDown() override { g_glr = GlRendererState{}; }
};

// A transfer that crosses an edge is split into the parts on each side. With x = 1020 and w = 8
// the last column is 1027, which gives 1020 to 1023 and 0 to 3; crossing both edges gives four
// parts. Empty or negative sizes queue nothing.
TEST_F(PendingUploads, WrappedTransfers) {
  struct Case {
    int x, y, w, h;
    std::vector<Rect> want;
  };
  const Case cases[] = {
      {1020, 10, 8, 4, {{1020, 10, 1023, 13}, {0, 10, 3, 13}}},
      {10, 510, 4, 4, {{10, 510, 13, 511}, {10, 0, 13, 1}}},
      {1022, 511, 4, 2, {{1022, 511, 1023, 511}, {0, 511, 1, 511}, {1022, 0, 1023, 0}, {0, 0, 1, 0}}},
      {1024 + 5, 512 + 6, 2, 2, {{5, 6, 6, 7}}},  // coordinates wrap first
      {0, 0, 5000, 9000, {{0, 0, 1023, 511}}},    // sizes capped at VRAM
      {5, 5, 0, 4, {}},
      {5, 5, 4, -1, {}},
  };
  for (const Case& c : cases) {
    // Without this, rectangles of the previous case would stay in the list and could merge with
    // the new ones.
    g_glr.pending_count = 0;
    gl_pending_upload_add_wrapped(c.x, c.y, c.w, c.h);
    EXPECT_EQ(pending(), c.want) << c.x << "," << c.y << " " << c.w << "x" << c.h << ": " << show(pending());
  }
}

// Two rectangles merge when their union is itself a rectangle. Columns 10 to 19 and 20 to 29 on
// the same rows become 10 to 29, and rows 20 to 25 then extend that block downwards.
TEST_F(PendingUploads, MergingRules) {
  gl_pending_upload_add(10, 10, 19, 19);
  gl_pending_upload_add(12, 12, 15, 15);  // inside
  gl_pending_upload_add(20, 10, 29, 19);  // same rows, touching
  gl_pending_upload_add(10, 20, 29, 25);  // same columns, touching
  EXPECT_EQ(pending(), (std::vector<Rect>{{10, 10, 29, 25}})) << show(pending());
  gl_pending_upload_add(0, 0, 100, 100);  // contains it
  EXPECT_EQ(pending(), (std::vector<Rect>{{0, 0, 100, 100}}));
  // Columns 101 to 199 were never written, so merging across them would upload pixels that nobody
  // changed.
  gl_pending_upload_add(200, 0, 201, 100);  // same rows, a gap: separate
  gl_pending_upload_add(5, 5, 4, 5);        // inverted: ignored
  EXPECT_EQ(g_glr.pending_count, 2);
}

// Each point differs from the others in row and column, so none merge and the seventeenth finds
// sixteen entries in the list. Nothing can be flushed without a renderer, so the list shrinks to
// the bounding box, which ends at 16 * 10 = 160 and 16 * 3 = 48.
TEST_F(PendingUploads, SeventeenPokesCollapseWhenNotReady) {
  for (int i = 0; i < 17; ++i) gl_pending_upload_add(i * 10, i * 3, i * 10, i * 3);
  EXPECT_EQ(pending(), (std::vector<Rect>{{0, 0, 160, 48}})) << show(pending());
}

// ---------------------------------------------------------------------------

class Coherence : public GlRendererTest {
 protected:
  int Scale() const override { return scale_; }
  // The display is set to 15 bits before the renderer starts, and the upload afterwards empties
  // the queue, so a test sees only the rectangles it adds itself.
  void SetUp() override {
    set_display(false);
    GlRendererTest::SetUp();
    gl_upload_cpu_vram();
  }
  void TearDown() override {
    GlRendererTest::TearDown();
    set_display(false);
    soft_set_vram(gpu_vram);
  }
  const RendererBackendOps* ops() const { return gl_direct_ops(); }
  uint16_t peek(int x, int y) {
    // The preset value would show up in the caller's comparison if the peek failed to write its
    // result.
    uint16_t w = 0xDEAD;
    EXPECT_EQ(fbo_peek(x, y, 1, 1, &w), 1);
    return w;
  }
  int scale_ = 1;
};

class CoherenceAt2 : public Coherence {
 protected:
  // The scale is set in the constructor because SetUp of the base class runs later and needs the
  // final value.
  CoherenceAt2() { scale_ = 2; }
};

// With a renderer the full list is flushed instead of collapsed: the first sixteen pokes reach GL
// and the seventeenth starts a new list. The points are ten columns apart, so they cannot merge.
TEST_F(Coherence, SeventeenPokesApplyTheFirstSixteen) {
  for (int i = 0; i < 17; ++i) ops()->poke(i * 10, 7, static_cast<uint16_t>(0x100 + i));
  // Must be checked before the first peek, which applies whatever is still pending.
  EXPECT_EQ(pending(), (std::vector<Rect>{{160, 7, 160, 7}})) << show(pending());
  EXPECT_EQ(peek(0, 7), 0x100);
  EXPECT_EQ(peek(150, 7), 0x10F);
  EXPECT_EQ(peek(160, 7), 0x110);  // the peek applies the seventeenth
}

TEST_F(Coherence, PokeMasksItsCoordinates) {
  // 1027 wraps to column 3 and 516 to row 4. The poke writes the CPU image at once and queues one
  // pixel for GL.
  ops()->poke(1024 + 3, 512 + 4, 0x1234);
  EXPECT_EQ(vram_[4 * 1024 + 3], 0x1234);
  EXPECT_EQ(pending(), (std::vector<Rect>{{3, 4, 3, 4}}));
}

// Bit 15 of a VRAM word is the mask bit. 0x801F and 0x001F are the same full red with and without
// it, so any difference in alpha or stencil comes from that bit alone.
TEST_F(CoherenceAt2, MaskBitBecomesAlphaAndStencil) {
  ops()->poke(5, 5, 0x801F);
  ops()->poke(6, 5, 0x001F);
  gl_upload_cpu_vram();
  const std::vector<uint32_t> rgba = read_rgba(g_glr.vram_fbo, 10, 10, 4, 2);
  const std::vector<uint8_t> stencil = read_stencil(g_glr.vram_fbo, 10, 10, 4, 2);
  for (int i = 0; i < 8; ++i) {
    // At scale 2 the pixel (5, 5) covers columns 10 and 11 and its neighbour 12 and 13, so the
    // first two samples of each row of four are masked.
    const bool masked = (i % 4) < 2;
    // Red 31 is stored as 31 << 3 = 0xF8 in the lowest byte, and alpha is the highest.
    EXPECT_EQ(rgba[i], masked ? 0xFF0000F8u : 0x000000F8u) << i;
    EXPECT_EQ(stencil[i] & 1, masked ? 1 : 0) << i;
  }
  EXPECT_EQ(peek(5, 5), 0x801F);
  EXPECT_EQ(peek(6, 5), 0x001F);
}

TEST_F(CoherenceAt2, VramReadReturnsWhatGlDrew) {
  glBindFramebuffer(GL_FRAMEBUFFER, g_glr.vram_fbo);
  gl_clear_rect(100, 50, 3, 3, 0.0f, 1.0f, 0.0f);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // The clear touched only GL, so the CPU word is still old here. The read below is what fetches
  // it.
  EXPECT_EQ(vram_[51 * 1024 + 101], 0);
  EXPECT_EQ(ops()->vram_read(101, 51), 0x03E0);
  // The read asked for (101, 51), yet the far corner of the cleared 3 x 3 block has arrived as
  // well, and GL is no longer ahead.
  EXPECT_EQ(vram_[52 * 1024 + 102], 0x03E0);
  EXPECT_FALSE(g_glr.gpu_ahead);
  // CPU-authoritative: no read-back.
  set_cpu_auth_dual(1);
  glBindFramebuffer(GL_FRAMEBUFFER, g_glr.vram_fbo);
  gl_clear_rect(200, 50, 1, 1, 1.0f, 1.0f, 1.0f);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // While the CPU image is the authority, the white pixel in GL stays unseen and the read returns
  // the CPU's own 0.
  EXPECT_EQ(ops()->vram_read(200, 50), 0);
  set_cpu_auth_dual(0);
}

TEST_F(Coherence, ClearRectStopsAtTheVramEdge) {
  glBindFramebuffer(GL_FRAMEBUFFER, g_glr.vram_fbo);
  // Unlike a transfer, a clear is clipped and does not wrap: 1020 + 8 - 1 = 1027 stops at 1023,
  // and a height of 600 stops at row 511.
  gl_clear_rect(1020, 0, 8, 600, 0.0f, 0.0f, 0.0f);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  EXPECT_EQ(g_glr.gpu_dirty.x0, 1020);
  EXPECT_EQ(g_glr.gpu_dirty.x1, 1023);
  EXPECT_EQ(g_glr.gpu_dirty.y1, 511);
  EXPECT_EQ(g_glr.stale_texture.x1, 1023);
}

TEST_F(Coherence, EnteringTwentyFourBitReadsBackThenDropsPending) {
  glBindFramebuffer(GL_FRAMEBUFFER, g_glr.vram_fbo);
  gl_clear_rect(0, 300, 2, 1, 1.0f, 0.0f, 0.0f);  // GL ahead of the CPU image
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Writing the array directly bypasses the queue, so the rectangle is added by hand.
  vram_[400 * 1024] = 0x7C00;
  gl_pending_upload_add(0, 400, 0, 400);
  set_display(true);
  gl_display_mode_sync();
  EXPECT_EQ(g_glr.direct24, 1);
  EXPECT_EQ(g_glr.pending_count, 0);
  // The red pixel existed only in GL. The switch has to fetch it into the CPU image first, as it
  // would otherwise be missing there once the display is fed from that image.
  EXPECT_EQ(vram_[300 * 1024 + 1], 0x001F);  // read back before dropping
}

TEST_F(Coherence, LeavingTwentyFourBitClearsTheRegionEverywhere) {
  // A white pixel inside the later display area gives the clear something to remove; on black VRAM
  // the checks below would prove nothing.
  ops()->poke(10, 10, 0x7FFF);
  gl_upload_cpu_vram();
  set_display(true);
  gl_display_mode_sync();
  gl_grow_24bit_region();
  EXPECT_TRUE(g_glr.region24.valid);
  EXPECT_EQ(g_glr.region24.x1, 479);  // 320 pixels of 24 bits are 480 words
  EXPECT_EQ(g_glr.region24.y1, 239);
  set_display(false);
  gl_display_mode_sync();
  EXPECT_EQ(g_glr.direct24, 0);
  EXPECT_FALSE(g_glr.region24.valid);
  // Leaving the mode clears on the GL side, so the region is marked dirty and the CPU image
  // catches up only with the read at the end.
  EXPECT_TRUE(g_glr.gpu_ahead);
  EXPECT_EQ(g_glr.gpu_dirty.x1, 479);
  EXPECT_EQ(peek(10, 10), 0);
  EXPECT_EQ(read_rgba(g_glr.vram_fbo, 10, 10, 1, 1)[0], 0u);
  EXPECT_EQ(ops()->vram_read(10, 10), 0);  // and the read-back follows
}

// Words that land in the visible 24-bit area mark the region valid and are not queued. The same
// upload from row 256 on lies below the display and is queued as usual, up to row 256 + 240 - 1 =
// 495.
TEST_F(Coherence, UploadIntoTheTwentyFourBitDisplay) {
  set_display(true);
  std::vector<uint16_t> words(480 * 240, 0x1111);
  gl_display_mode_sync();
  ops()->upload(0, 0, 480, 240, words.data());
  EXPECT_EQ(g_glr.pending_count, 0);
  EXPECT_TRUE(g_glr.region24.valid);
  ops()->upload(0, 256, 480, 240, words.data());  // elsewhere: queued
  EXPECT_EQ(pending(), (std::vector<Rect>{{0, 256, 479, 495}}));
  EXPECT_EQ(vram_[256 * 1024], 0x1111);
}

TEST_F(Coherence, UploadWrapsAndLogs) {
  std::vector<uint16_t> words(100 * 2, 0x2222);
  const uint64_t before = coh_total();
  const int count = gl_upload(1000, 3, 100, 2, words.data());
  // The transfer spans columns 1000 to 1099: 24 of them fit before the edge, and the other 76
  // continue at 0 to 75.
  EXPECT_EQ(pending(), (std::vector<Rect>{{1000, 3, 1023, 4}, {0, 3, 75, 4}})) << show(pending());
  EXPECT_EQ(static_cast<uint64_t>(count), before + 1);
  uint8_t entry[16];
  // The total before the upload is also the index of the entry it adds. The log keeps the transfer
  // in one piece with x1 = 1099 unwrapped, and the index after it is not readable yet.
  ASSERT_EQ(coh_get(before, entry), 1);
  CohRingEntry e;
  std::memcpy(&e, entry, sizeof e);
  EXPECT_EQ(e.kind, COH_UPLOAD_COMMAND);
  EXPECT_EQ(e.x0, 1000);
  EXPECT_EQ(e.x1, 1099);
  EXPECT_EQ(coh_get(before + 1, entry), 0);
}

// A peek does not wrap: a rectangle that leaves VRAM, or is empty, is refused and the buffer stays
// untouched.
TEST_F(Coherence, PeekBounds) {
  std::vector<uint16_t> buf(16, 0xBEEF);
  EXPECT_EQ(fbo_peek(1020, 0, 5, 1, buf.data()), 0);  // x + w = 1025
  EXPECT_EQ(fbo_peek(0, 508, 1, 5, buf.data()), 0);
  EXPECT_EQ(fbo_peek(-1, 0, 1, 1, buf.data()), 0);
  EXPECT_EQ(fbo_peek(0, 0, 0, 1, buf.data()), 0);
  for (uint16_t w : buf) EXPECT_EQ(w, 0xBEEF);
  ops()->poke(1023, 511, 0x4321);
  // 1020 + 4 is exactly 1024, the widest rectangle that still fits from this column.
  EXPECT_EQ(fbo_peek(1020, 511, 4, 1, buf.data()), 1);
  EXPECT_EQ(buf[3], 0x4321);
  EXPECT_EQ(fbo_peek_request(1023, 511, 1, 1, buf.data()), 1);
}

TEST_F(Coherence, RestageMakesEverySurfaceEqualTheLoadedImage) {
  std::mt19937 rng(7);
  // The words go straight into the CPU image without being queued, so GL still holds the old
  // picture and nearly all of the 1024 * 512 = 524288 pixels differ. The fixed seed makes each run
  // the same.
  for (uint16_t& w : vram_) w = static_cast<uint16_t>(rng());
  int32_t count = -1, box[4] = {};
  int32_t xy[16] = {};
  uint16_t words[16] = {};
  // A successful comparison returns one more than its number of samples, so 1 means no
  // differences. The arrays of 16 hold eight samples of two values each.
  const int32_t samples = vram_diff(&count, box, xy, words) - 1;
  EXPECT_GT(count, 500000);
  EXPECT_EQ(samples, 8);
  EXPECT_EQ(words[1], vram_[xy[1] * 1024 + xy[0]]);  // the CPU word of the first sample
  EXPECT_EQ(restage_vram_after_savestate(), 0);
  EXPECT_EQ(vram_diff(&count, box, xy, words), 1);
  EXPECT_EQ(count, 0);
  // The mask drops alpha and the low three bits of each channel, leaving the five colour bits.
  // Blue sits in bits 10 to 14 and moves to the third byte, hence the shift by 19.
  EXPECT_EQ(
      read_rgba(g_glr.vram_fbo, 0, 0, 1, 1)[0] & 0xF8F8F8u,
      static_cast<uint32_t>((vram_[0] & 0x1F) << 3 | ((vram_[0] >> 5) & 0x1F) << 11 | ((vram_[0] >> 10) & 0x1F) << 19));
}

TEST_F(Coherence, HdModeIsDeferredDuringAnHdUpload) {
  g_glr.hd_upload_active = 1;
  // A switch during an HD upload is only noted in hd_deferred and leaves the mode as it was. The
  // call after the upload takes effect and clears the note.
  set_hd_texture_mode(1);
  EXPECT_EQ(g_glr.hd_mode, 0);
  EXPECT_EQ(g_glr.hd_deferred, 1);
  g_glr.hd_upload_active = 0;
  set_hd_texture_mode(1);
  EXPECT_EQ(g_glr.hd_mode, 1);
  EXPECT_EQ(g_glr.hd_deferred, 0);
  EXPECT_EQ(gl_vram_authoritative(), 0);
  ops()->poke(3, 3, 0x1234);
  // Marks the pixel stale by hand, so that the update below has a region to refresh.
  dirty_rect_add(&g_glr.stale_texture, 3, 3, 3, 3);
  gl_upload_dirty_rect();  // fed from the CPU image
  EXPECT_EQ(peek(3, 3), 0x1234);
  set_hd_texture_mode(0);
  EXPECT_EQ(g_glr.hd_mode, 0);
}

TEST_F(Coherence, PresentRectDirtyFollowsDrawnTiles) {
  // The upload in SetUp may have marked tiles already, so the map is cleared before the first
  // query.
  for (uint64_t& t : g_glr.drawn_tiles) t = 0;
  EXPECT_EQ(present_rect_dirty(0, 0, 1024, 512), 0);
  // One drawn pixel at (40, 40) makes the block 32 to 47 dirty but not its neighbour from 48 on.
  // An empty rectangle is never dirty.
  gl_tiles_mark(40, 40, 40, 40);
  EXPECT_EQ(present_rect_dirty(32, 32, 16, 16), 1);
  EXPECT_EQ(present_rect_dirty(48, 32, 16, 16), 0);
  EXPECT_EQ(present_rect_dirty(32, 32, 0, 16), 0);
}

TEST_F(Coherence, UploadSummaryAndPresentProbe) {
  ops()->poke(10, 20, 1);
  ops()->poke(300, 5, 1);
  int32_t ahead = -1;
  GlUploadSummary summary{};
  DirtyRect stale{};
  diag(&ahead, &summary, &stale);
  EXPECT_EQ(ahead, 0);
  // The summary is the bounding box of the queue: its left and bottom edges come from the first
  // poke, its right and top edges from the second.
  EXPECT_EQ(summary.count, 2);
  EXPECT_EQ(summary.x0, 10);
  EXPECT_EQ(summary.y0, 5);
  EXPECT_EQ(summary.x1, 300);
  EXPECT_EQ(summary.y1, 20);
  gl_upload_cpu_vram();
  // Starting at 9 shows that the probe really writes the zeros expected below.
  uint64_t oversize = 9, presents = 9, generation = 0;
  int32_t path = -1;
  present_probe_take(&oversize, &presents, &generation, nullptr);
  EXPECT_GT(generation, 0u);  // the uploads marked tiles
  // Taking the probe also resets it, so a second take with nothing drawn in between reports 0.
  present_probe_take(&oversize, &presents, &generation, &path);
  EXPECT_EQ(generation, 0u);
  EXPECT_EQ(oversize, 0u);
  EXPECT_EQ(presents, 0u);
  diag(nullptr, &summary, nullptr);
  EXPECT_EQ(summary.count, 0);
  EXPECT_EQ(summary.x1, 0);
}

}  // namespace
