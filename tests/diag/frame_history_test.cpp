// The frame history recorder: entries, wrap, snapshots, the display ring and
// the fingerprint ring; and the PNG writer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include "core/hooks/device_services.h"
#include "devices/sio.h"
#include "diag/dbg_hooks.h"
#include "core/hooks/diagnostics.h"
#include "diag/frame_history.h"
#include "diag/latency.h"
#include "diag_fixture.h"

namespace {

// Checks the frame recorder against a fake CPU context, and the PNG writer against hand-worked
// bytes and a decoder. The fixture gives its tests a fresh history ring, frame counter 0 and
// display capture switched off, so before any wrap slot n belongs to frame n. Tests call
// frame_history_record once per frame, then read the global rings directly. Those globals outlive
// a test, so TearDown must release or reset them.
class FrameHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_frame_ = g_frame_counter;
    g_frame_counter = 0;
    ctx_ = CpuContext{};
    ctx_.gpr[4] = 0x1234;
    ctx_.read8 = nullptr;
    g_dbg_cpu_context = &ctx_;
    fmv_quiet_reset_for_test();
    display_ring_reset_for_test();
    gpu_timeline_reset_for_test();
    setenv("PSX_DISPLAY_RING", "0", 1);
    ASSERT_TRUE(frame_history_alloc());
  }
  void TearDown() override {
    unsetenv("PSX_DISPLAY_RING");
    display_ring_reset_for_test();
    frame_history_free_for_test();
    // ctx_ dies with the fixture object, so the global pointer to it must be cleared here.
    g_dbg_cpu_context = nullptr;
    g_frame_counter = saved_frame_;
    fmv_quiet_reset_for_test();
  }
  uint64_t saved_frame_ = 0;
  CpuContext ctx_{};
};

TEST_F(FrameHistory, RecordsFixedFieldsAndAdvancesTheFrameCounter) {
  frame_history_record();
  EXPECT_EQ(g_frame_counter, 1u);
  EXPECT_EQ(g_frame_history_count, 1u);
  const FrameHistoryEntry& e = g_frame_history[0];
  EXPECT_EQ(e.frame, 0u);
  EXPECT_EQ(e.verify_pass, -1);
  EXPECT_EQ(e.gpr[4], 0x1234u);
  EXPECT_EQ(e.total_dispatches, 0u);
  EXPECT_STREQ(e.last_func, "(no tracking)");
  // The index names the next slot to write, so the newest entry is one behind it; adding the ring
  // size first keeps index 0 in range. The fingerprint carries the frame number after the advance,
  // the history entry the one before.
  EXPECT_EQ(g_fingerprint_ring[(g_fingerprint_index + FINGERPRINT_RING - 1) % FINGERPRINT_RING].frame, 1u);
  EXPECT_EQ(g_fingerprint_ring[(g_fingerprint_index + FINGERPRINT_RING - 1) % FINGERPRINT_RING].wr,
            0x14650FB0739D0383ull);
  EXPECT_EQ(gpu_timeline_total(), 0u) << "no display capture with the ring switched off";
}

TEST_F(FrameHistory, RecordsThePadAndSerialPortWords) {
  sio_init();
  pad_set_buttons0(0xBEEF);
  sio_write(0x1F80104A, 0x1003);  // TX enable, select, ACK interrupt enable
  frame_history_record();
  const FrameHistoryEntry& e = g_frame_history[0];
  EXPECT_EQ(e.pad_buttons, 0xBEEF);
  EXPECT_EQ(e.sio_ctrl, 0x1003);
  EXPECT_EQ(e.sio_stat, sio_get_stat());
  EXPECT_NE(e.sio_stat, 0) << "an idle port reports its transmitter ready";
  sio_init();
}

TEST_F(FrameHistory, WrapsAfter36000Frames) {
  // These calls record frames 0 to 36000 into 36000 slots: the last lands in slot 36000 % 36000 =
  // 0, while slot 1 still holds frame 1.
  for (int i = 0; i < 36001; ++i) frame_history_record();
  EXPECT_EQ(g_frame_history[0].frame, 36000u);
  EXPECT_NE(g_frame_history[0].frame, 0u) << "frame 0 is gone";
  EXPECT_EQ(g_frame_history[1].frame, 1u);
}

TEST_F(FrameHistory, WithoutRingOrContextNothingAdvances) {
  g_dbg_cpu_context = nullptr;
  EXPECT_EQ(frame_history_record(), 0);
  EXPECT_EQ(g_frame_counter, 0u);
  // With the context back, only the ring is absent, so each precondition is tested alone. TearDown
  // then frees the ring a second time.
  g_dbg_cpu_context = &ctx_;
  frame_history_free_for_test();
  EXPECT_EQ(frame_history_record(), 0);
  EXPECT_EQ(g_frame_counter, 0u);
}

TEST_F(FrameHistory, FmvQuietOnlyAdvances) {
  unsetenv("PSX_DEBUG_FMV_QUIET");
  ASSERT_EQ(fmv_quiet_set(1), 1);
  frame_history_record();
  frame_history_record();
  EXPECT_EQ(g_frame_counter, 2u);
  EXPECT_EQ(g_frame_history_count, 2u);
  // Slot 1 was counted but stays blank: a full record would hold frame 1 and the text "(no
  // tracking)".
  EXPECT_EQ(g_frame_history[1].frame, 0u);
  EXPECT_STREQ(g_frame_history[1].last_func, "");
}

TEST_F(FrameHistory, InactiveSnapshotSlotIsZero) {
  frame_history_set_snapshot(0, 0);
  frame_history_record();
  EXPECT_EQ(g_frame_history[0].snap_addr[0], 0u);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(g_frame_history[0].snap[0][i], 0u);
}

TEST_F(FrameHistory, DisplayRingHonoursTheCaptureMark) {
  unsetenv("PSX_DISPLAY_RING");
  display_ring_reset_for_test();
  frame_history_record();
  // The display stays as the GPU left it; when it shows nothing the slot is invalid.
  EXPECT_EQ(g_display_ring[0].frame, 0u);
  g_capture_mark.frozen = 1;
  // 777 is a marker: an unfrozen capture of this second frame would overwrite it.
  g_display_ring[1].frame = 777;
  frame_history_record();
  EXPECT_EQ(g_display_ring[1].frame, 777u) << "frozen by the capture mark";
  EXPECT_EQ(g_frame_history[1].frame, 1u) << "the history keeps recording";
  g_capture_mark.frozen = 0;
}

uint32_t be32(const uint8_t* p) {
  // PNG numbers are big-endian. The top byte is widened first because uint8_t promotes to int,
  // where 0x80 << 24 does not fit.
  return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

TEST(Png, OneByOneBytesAndALargerImageDecodes) {
  qrtest::TempDir dir;
  const uint8_t px[3] = {0x11, 0x22, 0x33};
  FILE* f = std::fopen((dir / "one.png").c_str(), "wb");
  ASSERT_TRUE(f);
  ASSERT_EQ(dbg_png_write_rgb(f, px, 1, 1), 1);
  std::fclose(f);
  const std::vector<uint8_t> b = qrtest::read_file(dir / "one.png");
  // Signature, IHDR (12 bytes of framing, 13 of data), IDAT framing, IDAT data and an empty IEND.
  // The 15 data bytes are a 2-byte zlib header, a 5-byte stored-block header, the row's filter
  // byte, 3 colour bytes and a 4-byte Adler-32.
  ASSERT_EQ(b.size(), 8u + 25u + 12u + 15u + 12u);
  EXPECT_EQ(std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8), 0);
  EXPECT_EQ(be32(&b[8]), 13u);
  EXPECT_EQ(std::memcmp(&b[12], "IHDR", 4), 0);
  EXPECT_EQ(b[16 + 9], 2u) << "colour type RGB";
  const uint8_t* idat = &b[33];
  EXPECT_EQ(be32(idat), 15u);
  EXPECT_EQ(std::memcmp(idat + 4, "IDAT", 4), 0);
  const uint8_t expected_z[] = {0x78, 0x01, 0x01, 0x04, 0x00, 0xFB, 0xFF, 0x00, 0x11, 0x22, 0x33};
  EXPECT_EQ(std::memcmp(idat + 8, expected_z, sizeof expected_z), 0);
  // Adler-32 of 00 11 22 33: a = 1 + 0x66 = 0x67, b = 1 + 0x12 + 0x34 + 0x67 = 0xAE... computed:
  uint32_t a = 1, s = 0;
  for (uint8_t v : {0x00, 0x11, 0x22, 0x33}) a += v, s += a;
  EXPECT_EQ(be32(idat + 8 + 11), (s << 16) | a);
  EXPECT_EQ(std::memcmp(&b[b.size() - 8], "IEND", 4), 0);

  // Several stored blocks and the Adler runs: 200 x 150 decodes exactly.
  const int W = 200, H = 150;
  // A row is 600 bytes plus its filter byte, so 150 rows make 90150 bytes, more than the 65535 one
  // stored block can hold.
  std::vector<uint8_t> img(W * H * 3);
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 7 + i / 600);
  f = std::fopen((dir / "big.png").c_str(), "wb");
  ASSERT_TRUE(f);
  ASSERT_EQ(dbg_png_write_rgb(f, img.data(), W, H), 1);
  std::fclose(f);
  int w = 0, h = 0, n = 0;
  uint8_t* decoded = stbi_load((dir / "big.png").c_str(), &w, &h, &n, 3);
  ASSERT_TRUE(decoded) << stbi_failure_reason();
  EXPECT_EQ(w, W);
  EXPECT_EQ(h, H);
  EXPECT_EQ(std::memcmp(decoded, img.data(), img.size()), 0);
  stbi_image_free(decoded);
}

}  // namespace
