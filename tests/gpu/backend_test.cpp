// The renderer backend interface: selection, the software table's slots, and the
// wrappers' tracking reports, texel boxes and perspective shadow.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fakes/content_fake.h"
#include "gpu/soft_raster.h"
#include "gpu_test_util.h"

using namespace gputest;

namespace {

// The active table and the texture pack fake outlive a test, so both are put back on the way out;
// otherwise a recording table would receive the next test's draws.
class Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_gpu();
    fake_texpack_reset(false, false);
  }
  void TearDown() override {
    backend_set_active_table(nullptr, 0);
    fake_texpack_reset(false, false);
  }
};

TEST_F(Backend, SelectionMessages) {
  testing::internal::CaptureStdout();
  backend_select(2);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "quillrune: renderer = vulkan requested but unavailable \xE2\x80\x94 falling back to software\n");
  EXPECT_EQ(backend_kind(), 0);
  EXPECT_STREQ(backend_active_table()->name, "software");

  testing::internal::CaptureStdout();
  // An unknown number also ends at software, but without a message.
  backend_select(7);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(backend_kind(), 0);
}

TEST_F(Backend, SoftwareTableSlots) {
  const RendererBackendOps* t = soft_backend_ops();
  EXPECT_STREQ(t->name, "software");
  EXPECT_EQ(t->set_dither, nullptr);
  EXPECT_EQ(t->set_vertex_depth, nullptr);
  EXPECT_EQ(t->texture_track, nullptr);
  EXPECT_EQ(t->hd_upload, nullptr);
  // Reads the table as an array of pointers, which works because each member is pointer-sized.
  // Slot 0 is the name, so the functions start at 1.
  const void* const* slots = reinterpret_cast<const void* const*>(t);
  for (int i = 1; i <= 40; ++i) {
    // Slot 12 is set_dither, absent as checked above. The loop stops at 40 because 41 to 43 are
    // the other three absent ones.
    if (i == 12) continue;
    EXPECT_NE(slots[i], nullptr) << "slot " << i;
  }
  EXPECT_TRUE(backend_has_wide_display());
  backend_set_dither(1);
  backend_set_vertex_depth(1, 1, 1, 1);
  backend_set_hd_upload(1);  // all absent: nothing happens
}

// A zero or a NaN among the three values leaves perspective off. Accepted values last for one
// triangle, even a flat one, so they must be set again before each draw.
TEST_F(Backend, PerspectiveShadow) {
  backend_set_perspective_w(1, 1.0f, 0.0f, 2.0f);
  EXPECT_EQ(backend_perspective_active(), 0);
  backend_set_perspective_w(1, 1.0f, std::nanf(""), 2.0f);
  EXPECT_EQ(backend_perspective_active(), 0);
  backend_set_perspective_w(1, 1.0f, 0.5f, 2.0f);
  EXPECT_EQ(backend_perspective_active(), 1);
  backend_draw_flat_triangle(0, 0, 1, 0, 0, 1, 0);
  EXPECT_EQ(backend_perspective_active(), 0) << "cleared after every triangle";
}

TEST_F(Backend, TexelBoxes) {
  // Each vertex is given as x, y, u, v. Here u runs from 250 to 260; past 255 it wraps to 0, so
  // the box takes the whole 0 to 255 range.
  TexelBox b = texel_box_triangle(0, 0, 250, 0, 10, 0, 260, 0, 0, 10, 250, 10, false);
  EXPECT_EQ(b.umin, 0);
  EXPECT_EQ(b.umax, 255) << "u straddles a 256 boundary";
  EXPECT_EQ(b.vmin, 0);
  // The end coordinates are excluded, so 16 to 48 covers texels 16 to 47.
  b = texel_box_rect(16, 32, 48, 40);
  EXPECT_EQ(b.umin, 16);
  EXPECT_EQ(b.umax, 47);
  EXPECT_EQ(b.vmin, 32);
  EXPECT_EQ(b.vmax, 39);
  // Running backwards from 48 to 16, the start is still included and the end excluded, which
  // leaves 17 to 48.
  b = texel_box_rect(48, 0, 16, 0);  // mirrored
  EXPECT_EQ(b.umin, 17);
  EXPECT_EQ(b.umax, 48);
  b = texel_box_triangle(0, 0, 0, 0, 10, 0, 10, 0, 0, 10, 0, 10, false);
  EXPECT_EQ(b.umax, 9) << "u grows to the right: the last texel is excluded";
  EXPECT_EQ(b.vmax, 9);
  b = texel_box_triangle(0, 0, 0, 0, 10, 0, 10, 0, 0, 10, 0, 10, true);
  EXPECT_EQ(b.umax, 10) << "perspective: plain extent";
}

TEST_F(Backend, NoReportsWhileTrackingIsInactive) {
  backend_fill(0, 0, 16, 16, 1);
  backend_copy(0, 0, 16, 0, 4, 4);
  backend_draw_flat_triangle(0, 0, 5, 0, 0, 5, 1);
  EXPECT_TRUE(fake_texpack_calls().empty());
}

TEST_F(Backend, DirectReportsWithTheSoftwareTable) {
  fake_texpack_reset(true, true);
  backend_fill(0, 0, 16, 2, 1);
  // A copy is reported as a begin and end pair and adds no "drawn" entry of its own.
  backend_copy(1, 2, 3, 4, 5, 6);
  backend_draw_flat_rect(10, 10, 0, 5, 1);                   // w = 0: forwarded, not reported
  backend_draw_flat_triangle(2000, 0, 2010, 0, 2000, 5, 1);  // wholly outside the area
  // The corners -5 and 5 are clipped to 0 and 5. Both ends count, so the reported box is 6 x 6.
  backend_draw_flat_triangle(-5, -5, 5, -5, -5, 5, 1);       // clipped box
  // Eight texels from 16 give the inclusive box 16 to 23. The page 0x85 appears in decimal as 133,
  // and the note comes before the drawn report.
  backend_draw_textured_rect(0, 0, 8, 8, 16, 16, 32, 256, 0x85);
  backend_poke(3, 4, 0);
  const std::vector<std::string> expect = {
      "drawn 0 0 16 2",
      "copy_begin 1 2 3 4 5 6",
      "copy_end",
      "drawn 0 0 6 6",
      "note page=133 clut=32,256 box=16,16,23,23 win=0 semi=0",
      "drawn 0 0 8 8",
      "drawn 3 4 1 1",
  };
  EXPECT_EQ(fake_texpack_calls(), expect);
}

TEST_F(Backend, SlotReportsWithATrackingTable) {
  backend_set_active_table(recording_ops_with_track(), BACKEND_SOFTWARE);
  recorded().clear();
  fake_texpack_reset(true, false);
  backend_copy(1, 2, 3, 4, 5, 6);
  backend_hd_upload_begin(0, 0, 4, 4);
  backend_upload(0, 0, 4, 4, gpu_vram);
  // A track entry lists its code, then the destination, the size and the source. For the copy that
  // is code 3, 3 4, 5 6, 1 2, sent before the copy runs, and code 4 follows it.
  const std::vector<std::string> expect = {"track 3 3 4 5 6 1 2", "copy 1 2 3 4 5 6",    "track 4 0 0 0 0 0 0",
                                           "hd_upload 1",         "track 2 0 0 4 4 0 0", "upload 0 0 4 4",
                                           "track 1 0 0 4 4 0 0", "hd_upload 0"};
  EXPECT_EQ(recorded(), expect);
  EXPECT_TRUE(fake_texpack_calls().empty()) << "reports went through slot 42";
}

TEST_F(Backend, Gp1ResetDuringUploadClosesTheBracket) {
  backend_set_active_table(recording_ops_with_track(), BACKEND_SOFTWARE);
  // Announces a 4 x 1 upload but sends no pixel words, so the upload is still open when the reset
  // arrives.
  gp0({0xA0000000, 0, 0x00010004});
  recorded().clear();
  gp1_write(0x01000000);
  ASSERT_EQ(recorded().size(), 1u);
  EXPECT_EQ(recorded()[0], "hd_upload 0");
}

}  // namespace
