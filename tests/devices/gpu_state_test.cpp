// GPU state blob, load checks, rendering checkpoint, hash and dump.
#include "gpu/gpu_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devices/timers.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"

namespace {

// Runs the GPU's state functions against the live globals g_gpu and g_gpu_aux, so the cases share
// one machine and the fixture resets it around each. Most cases set fields, serialize them into a
// byte blob, disturb the live state, then load or restore and compare blobs. The blob doubles as
// the measure of whether anything changed. Uploads announced to the renderer are logged in this
// vector, which sits at namespace scope because the hook that fills it captures nothing.
std::vector<int> g_hd_upload;

class GpuStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_select(BACKEND_SOFTWARE);
    // The software table is copied after it is selected, so every operation but hd_upload keeps
    // its normal behaviour.
    recording_ = *backend_active_table();
    recording_.hd_upload = [](int flag) { g_hd_upload.push_back(flag); };
    backend_set_active_table(&recording_, BACKEND_SOFTWARE);
    gpu_reset(1);
    // Cleared last, so calls made during the reset are not counted as a test's own.
    g_hd_upload.clear();
  }
  void TearDown() override {
    // The active table was set from a member of this fixture, so the backend is selected again
    // before that member is destroyed.
    backend_select(BACKEND_SOFTWARE);
    gpu_reset(1);
    // Loading a blob can switch the global video standard, which would otherwise carry over into
    // the next test.
    video_set_standard(0);
  }
  static std::vector<uint8_t> save() {
    std::vector<uint8_t> blob(gpu_state_size());
    gpu_state_save(blob.data());
    return blob;
  }
  // Copies bytes because packed fields can sit at offsets such as 226 that are not multiples of
  // four.
  static uint32_t u32_at(const std::vector<uint8_t>& b, size_t offset) {
    uint32_t v;
    std::memcpy(&v, &b[offset], 4);
    return v;
  }
  static uint16_t u16_at(const std::vector<uint8_t>& b, size_t offset) {
    uint16_t v;
    std::memcpy(&v, &b[offset], 2);
    return v;
  }
  RendererBackendOps recording_{};
};

TEST_F(GpuStateTest, BlobIsPackedAtItsFixedOffsets) {
  ASSERT_EQ(gpu_state_size(), 288u);
  g_gpu.hres1 = 0x11;
  g_gpu.hres2 = 0x22;
  g_gpu.h_display_x1 = 0x333;
  g_gpu.h_display_x2 = 0x444;
  g_gpu.gp0_cmd_buf[0] = 0xA0000000;
  g_gpu.gp0_cmd_buf[15] = 0xCAFEF00D;
  g_gpu.gp0_words_collected = 3;
  g_gpu.polyline_color = 0x7FFF;
  g_gpu.polyline_prev_x = -5;
  g_gpu.polyline_prev_y = 77;
  g_gpu.polyline_prev_c = 0x1234;
  g_gpu.vram_write_w = 640;
  g_gpu.vram_read_row = 9;
  g_gpu_aux.last_display_height = 240;
  const std::vector<uint8_t> b = save();
  EXPECT_EQ(u32_at(b, 72), 0x11u);
  EXPECT_EQ(u32_at(b, 76), 0x22u);
  EXPECT_EQ(u32_at(b, 120), 0x333u);
  EXPECT_EQ(u32_at(b, 124), 0x444u);
  EXPECT_EQ(u32_at(b, 144), 0xA0000000u);
  // Entry 15 of the command buffer lies 15 * 4 = 60 bytes in, ending at 208 where the next field
  // starts.
  EXPECT_EQ(u32_at(b, 144 + 60), 0xCAFEF00Du);
  EXPECT_EQ(u32_at(b, 208), 3u);
  EXPECT_EQ(u16_at(b, 224), 0x7FFF);
  // 224 + 2 = 226; natural alignment would have padded this to 228 and shifted every later field.
  EXPECT_EQ(u32_at(b, 226), uint32_t(-5)) << "polyline_prev_x follows the 16-bit colour directly";
  EXPECT_EQ(u32_at(b, 230), 77u);
  EXPECT_EQ(u16_at(b, 234), 0x1234);
  EXPECT_EQ(u16_at(b, 248), 640);
  EXPECT_EQ(u16_at(b, 274), 9);
  EXPECT_EQ(u32_at(b, 284), 240u);
}

TEST_F(GpuStateTest, WriterStopsWhenFewerThanFourBytesRemain) {
  std::vector<uint8_t> buf(288, 0xEE);
  StateBlobWriter w;
  w.cursor = buf.data();
  w.limit = buf.data() + 226;  // 2 bytes of room at the 2-byte polyline_color
  EXPECT_EQ(gpu_state_serialize(&w), 0);
  // The 2-byte colour would fit in the 2 bytes left, yet it is refused, so the count stays at 224.
  EXPECT_EQ(w.count, 224u) << "4 bytes of room are needed before every field";
  EXPECT_EQ(buf[224], 0xEE);
  w = StateBlobWriter{};
  w.cursor = buf.data();
  w.limit = buf.data() + 275;  // 3 bytes before the last 2-byte field's end
  EXPECT_EQ(gpu_state_serialize(&w), 0);
  EXPECT_EQ(buf[287], 0xEE);
  // With no cursor or limit set, the writer only counts, and the full pass succeeds.
  StateBlobWriter counter;
  EXPECT_EQ(gpu_state_serialize(&counter), 1);
  EXPECT_EQ(counter.count, 288u);
}

TEST_F(GpuStateTest, RoundTripRestoresAnOpenUpload) {
  // GP0(A0): a 4x2 CPU-to-VRAM transfer at (10, 20), two of four words sent.
  for (uint32_t w : {0xA0000000u, (20u << 16) | 10u, (2u << 16) | 4u, 0x00010001u, 0x00020002u}) gp0_write(w);
  ASSERT_EQ(g_gpu.gp0_state, uint32_t(GP0_CPU_TO_VRAM));
  const std::vector<uint8_t> blob = save();
  gpu_reset(1);
  // Emptied so that the last entry checked below can only come from the load.
  g_hd_upload.clear();
  ASSERT_EQ(gpu_state_load(blob.data(), blob.size()), 1);
  EXPECT_EQ(save(), blob);
  ASSERT_FALSE(g_hd_upload.empty());
  EXPECT_EQ(g_hd_upload.back(), 1) << "the upload bracket is reopened";
  // Each word carries two pixels, so these two fill row 21 from x = 10 to 13 with 3, 4, 5, 6.
  gp0_write(0x00040003);
  gp0_write(0x00060005);
  EXPECT_EQ(g_gpu.gp0_state, uint32_t(GP0_AWAIT_COMMAND));
  EXPECT_EQ(gpu_vram[21 * 1024 + 13], 6);  // the last pixel of the second row
}

TEST_F(GpuStateTest, LoadSelectsTheVideoStandard) {
  g_gpu.video_mode = 1;
  const std::vector<uint8_t> blob = save();
  // Set away from the saved mode, so PAL can only come from the load.
  video_set_standard(0);
  ASSERT_EQ(gpu_state_load(blob.data(), blob.size()), 1);
  EXPECT_EQ(video_is_pal(), 1);
}

TEST_F(GpuStateTest, RefusedBlobsLeaveTheGpuAsItWas) {
  g_gpu.texpage_x = 3;
  const std::vector<uint8_t> good = save();
  // The live state now differs from the good blob, so even a partly applied load would show in the
  // comparison.
  g_gpu.texpage_x = 9;
  g_gpu.draw_offset_x = -12;
  const std::vector<uint8_t> before = save();

  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  // One byte short, then one byte long: the size must match exactly.
  EXPECT_EQ(gpu_state_load(good.data(), 287), 0);
  EXPECT_EQ(gpu_state_load(longer.data(), longer.size()), 0);
  EXPECT_EQ(gpu_state_load(nullptr, 288), 0);
  EXPECT_EQ(save(), before);

  struct Damage {
    const char* name;
    size_t offset;
    uint32_t value;
    int width;
    uint32_t gp0_state;  // written at 140 as well
  };
  const Damage damages[] = {
      {"words collected beyond the command buffer", 208, 17, 4, 1},
      {"words needed beyond the command buffer", 212, 40, 4, 1},
      {"unknown port state", 140, 5, 4, 5},
      {"upload wider than VRAM", 248, 1025, 2, 0},
      {"upload taller than VRAM", 250, 513, 2, 0},
      {"read wider than VRAM", 268, 0xFFFF, 2, 0},
      {"upload cursor outside its rectangle", 252, 300, 2, 2},
      {"24-bit width beyond VRAM", 276, 5000, 4, 0},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    std::vector<uint8_t> bad = good;
    std::memcpy(&bad[140], &d.gp0_state, 4);
    // The cursor case needs a valid 16x4 rectangle, so that the column of 300 is the only thing
    // wrong.
    if (d.gp0_state == 2) {
      const uint16_t w = 16, h = 4;
      std::memcpy(&bad[248], &w, 2);
      std::memcpy(&bad[250], &h, 2);
    }
    // Written after the port state, copying only the low bytes for 2-byte fields on a
    // little-endian host.
    std::memcpy(&bad[d.offset], &d.value, d.width);
    EXPECT_EQ(gpu_state_load(bad.data(), bad.size()), 0);
    EXPECT_EQ(save(), before);
  }
}

TEST_F(GpuStateTest, CheckpointRestoresOnce) {
  g_gpu.draw_offset_x = 5;
  g_gpu_aux.gpustat_poll_count = 7;
  ASSERT_EQ(gpu_checkpoint_save(), 1);
  const std::vector<uint8_t> saved = save();
  const uint64_t hash = gpu_checkpoint_hash();
  g_gpu.draw_offset_x = 99;
  g_gpu.texpage_y = 1;
  g_gpu_aux.gpustat_poll_count = 8;
  // The hash follows the live state, not the saved checkpoint.
  EXPECT_NE(gpu_checkpoint_hash(), hash);
  gpu_checkpoint_restore();
  EXPECT_EQ(save(), saved);
  EXPECT_EQ(g_gpu_aux.gpustat_poll_count, 7u);
  EXPECT_EQ(gpu_checkpoint_hash(), hash);
  // The first restore used up the checkpoint, so this new value must survive the second call.
  g_gpu.draw_offset_x = 42;
  gpu_checkpoint_restore();
  EXPECT_EQ(g_gpu.draw_offset_x, 42) << "a checkpoint is restored at most once";
}

TEST_F(GpuStateTest, HashCoversTheStatusPollCounter) {
  const uint64_t a = gpu_checkpoint_hash();
  EXPECT_EQ(gpu_checkpoint_hash(), a);
  (void)gpu_read_status();
  // Only the status read lies between the two hashes, so reading the port alone changes the
  // result.
  EXPECT_NE(gpu_checkpoint_hash(), a);
}

TEST_F(GpuStateTest, DumpNamesEveryFieldInBlobOrder) {
  g_gpu.gp0_next_source_addr = 0xFFFFFFFF;
  g_gpu.draw_offset_x = -1;
  g_gpu.gp0_cmd_buf[2] = 0xAB;
  char text[4096];
  gpu_state_dump(text, sizeof text);
  const std::string s = text;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(s.rfind(" texpage_x 0 texpage_y 0 ", 0), 0u) << s;
  // Signed fields print as unpadded hex of their 32 bits, while command words are padded to eight
  // digits.
  EXPECT_NE(s.find(" draw_offset_x ffffffff "), std::string::npos);
  EXPECT_NE(s.find(" gp0_state 0 gp0_cmd_buf0 00000000"), std::string::npos);
  EXPECT_NE(s.find(" gp0_cmd_buf2 000000ab"), std::string::npos);
  EXPECT_NE(s.find(" gp0_cmd_buf15 00000000 gp0_words_collected 0"), std::string::npos);
  EXPECT_NE(s.find(" gp0_next_source_addr ffffffff "), std::string::npos);
  EXPECT_NE(s.find(" hres1 0 hres2 0 "), std::string::npos);
  EXPECT_EQ(s.find("display24_width"), std::string::npos);
  EXPECT_TRUE(s.ends_with(" vram_read_row 0\n")) << s.substr(s.size() - 20);

  // A short buffer keeps what fits; a size below 2 writes nothing.
  char small[40];
  gpu_state_dump(small, sizeof small);
  // Of 40 bytes, 39 hold text and one the terminator.
  EXPECT_EQ(std::string(small), s.substr(0, 39));
  char tiny[1] = {'x'};
  gpu_state_dump(tiny, 1);
  EXPECT_EQ(tiny[0], 'x');
}

TEST(GpuStateHelpers, SizesAndOrder) {
  // 1024 x 512 pixels of 2 bytes each.
  EXPECT_EQ(gpu_vram_size(), 0x100000u);
  const uint32_t a = 1, b = 0xFFFFFFFF;
  // As signed numbers 0xFFFFFFFF would be -1 and sort first; the order here is unsigned.
  EXPECT_EQ(u32_compare(&a, &b), -1);
  EXPECT_EQ(u32_compare(&b, &a), 1);
  EXPECT_EQ(u32_compare(&a, &a), 0);
}

}  // namespace
