// GPU registers, GP1, VBlank, display information, and the GP0 port with its
// VRAM transfers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "core/bus.h"
#include "fakes/content_fake.h"
#include "gpu/gpu_internal.h"
#include "gpu_test_util.h"

using namespace gputest;

namespace {

// Resets the GPU globals before a test and removes afterwards what gpu_reset would not: the
// environment switch, the frame callback and the raise count.
class GpuPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable goes first and the switch reset second, the same order in which the switch-on
    // test sets it, so a value left in the environment is not picked up.
    unsetenv("PSX_POLLHACK_VBLANK");
    gpu_pollhack_switch_reset();
    fake_texpack_reset(false, false);
    reset_gpu();
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT has left a test early, so the cleanup belongs here
    // and not at the end of the test bodies.
    unsetenv("PSX_POLLHACK_VBLANK");
    gpu_pollhack_switch_reset();
    set_frame_callback(nullptr);
    g_gpu_aux.pollhack_raise = 0;  // gpu_reset keeps this run-long count; later tests expect it untouched
  }
};

TEST_F(GpuPorts, StatusAfterResetHasOnlyDisplayDisabledAndReadyBits) {
  // SetUp has already sent drawing-area and offset words after its reset. Resetting again gives
  // the bare state, and comparing the whole word (0x14800000) also proves that the other bits are
  // clear.
  gpu_reset(1);
  EXPECT_EQ(gpu_read_status(), (1u << 23) | (1u << 26) | (1u << 28));
}

TEST_F(GpuPorts, StatusComposesEveryField) {
  // Sent before the draw mode word: status bit 15 is expected from this permission together with
  // bit 11 of 0xFFF.
  gp1_write(0x09000001);      // texture disable allowed
  gp0({0xE1000000 | 0xFFF});  // page 15/1, semi 3, depth 3, dither, draw-to-display, texture disable
  gp0({0xE6000003});
  gp1_write(0x08000000 | 0xFF);  // hres 3, vres, PAL, 24-bit, interlace, hres2, reverse
  gp1_write(0x04000002);
  uint32_t s = gpu_read_status();
  // Bits 0-10 of the E1 word reappear unchanged in the status; its bit 11 moves to status bit 15.
  EXPECT_EQ(s & 0x7FF, 0x7FFu);
  EXPECT_TRUE(s & (1u << 11)) << "set mask";
  EXPECT_TRUE(s & (1u << 12)) << "check mask";
  EXPECT_TRUE(s & (1u << 14)) << "reverse";
  EXPECT_TRUE(s & (1u << 15)) << "texture disable";
  // The mode bits are not copied straight across: bits 0-5 land in status 17-22, bit 6 in 16 and
  // bit 7 in 14, so seven ones are expected from bit 16 up.
  EXPECT_EQ((s >> 16) & 0x7F, 0x7Fu) << "hres2, hres1, vres, video mode, depth, interlace";
  // Bit 25 depends on the transfer direction: it is set with direction 2 here, and clear after a
  // reset, where bits 29-30 read 0.
  EXPECT_TRUE(s & (1u << 25));
  EXPECT_EQ((s >> 29) & 3, 2u);
}

TEST_F(GpuPorts, PollSwitchOffChangesOnlyTheCounter) {
  g_i_stat = 0;
  uint32_t first = gpu_read_status();
  // 5000 reads are five times the count at which the switched-on variant acts, so a switch that
  // stayed on would show.
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(gpu_read_status(), first);
  EXPECT_EQ(g_gpu_aux.pollhack_raise, 0u);
  EXPECT_EQ(g_i_stat, 0u);
}

TEST_F(GpuPorts, PollSwitchOnToggles31AtThe1000thRead) {
  setenv("PSX_POLLHACK_VBLANK", "1", 1);
  // Without this call the new value of the variable would not count, as SetUp has already reset
  // the switch with the variable absent.
  gpu_pollhack_switch_reset();
  g_i_stat = 0;
  // The status read below is itself number 1000. An extra gpu_read_status() anywhere in between
  // would shift the toggle and break the test.
  for (int i = 0; i < 999; ++i) EXPECT_FALSE(gpu_read_status() & 0x80000000u);
  EXPECT_EQ(g_i_stat, 0u);
  EXPECT_TRUE(gpu_read_status() & 0x80000000u);
  EXPECT_EQ(g_gpu_aux.pollhack_raise, 1u);
  EXPECT_EQ(g_i_stat, 1u) << "line 0 raised";
}

TEST_F(GpuPorts, Gp1InformationRequests) {
  // Distinct values in the four setting registers, so that an answer from the wrong index cannot
  // pass. 0xE2012345, for instance, must come back as 0x12345, without its command byte.
  gp0({0xE2012345, 0xE3000000 | (20u << 10) | 10u, 0xE4000000 | (200u << 10) | 300u, 0xE5000000 | 0x3FFFFF});
  struct Case {
    uint32_t index;
    uint32_t expect;
  } cases[] = {{2, 0x12345}, {3, (20u << 10) | 10u}, {4, (200u << 10) | 300u}, {5, 0x3FFFFF}, {7, 2}, {8, 0}};
  for (const Case& c : cases) {
    gp1_write(0x10000000 | c.index);
    EXPECT_EQ(gpu_read_data(), c.expect) << "index " << c.index;
    EXPECT_EQ(gpu_read_data(), c.expect) << "latch is stable";
  }
  gp1_write(0x10000007);
  // The latch holds 2 from index 7, a value none of the settings gives, so the check below would
  // notice if this request replaced it. It also shows that 0x1F is taken as an information request
  // like 0x10.
  gp1_write(0x1F000001);  // index 1 leaves the latch alone
  EXPECT_EQ(gpu_read_data(), 2u);
}

TEST_F(GpuPorts, Gp1ResetCommandBufferLeavesCpuToVramTransfer) {
  gp0({0xA0000000, 0x00000000, 0x00020002});  // 2x2 transfer
  // Four pixels need two words. One word stores the first row and leaves the transfer open with
  // one word to go.
  gp0({0x11111111});
  EXPECT_EQ(g_gpu.gp0_state, GP0_CPU_TO_VRAM);
  gp1_write(0x01000000);
  EXPECT_EQ(g_gpu.gp0_state, GP0_AWAIT_COMMAND);
  EXPECT_EQ(g_gpu.vram_write_remaining, 0u);
  // If the transfer were still open, this word would be stored as two pixels and texpage_x would
  // not become 5.
  gp0({0xE1000005});  // decoded as a command again
  EXPECT_EQ(g_gpu.texpage_x, 5u);
  EXPECT_EQ(px(0, 0), 0x1111) << "pixels already stored stay";
}

TEST_F(GpuPorts, Gp1RecentDisplayXKeepsLastFourDistinct) {
  g_gpu_aux.recent_display_count = 0;  // the list outlives gpu_reset, so any earlier GP1(05) would show here
  // Gives the list 0, 320, 640, 100, oldest first.
  for (uint32_t x : {0u, 320u, 640u, 100u}) gp1_write(0x05000000 | x);
  gp1_write(0x05000000 | 320u);  // repeat: order unchanged
  EXPECT_EQ(g_gpu_aux.recent_display_count, 4u);
  EXPECT_EQ(g_gpu_aux.recent_display_x[1], 320u);
  // A fifth distinct value pushes out the oldest, 0. Had the repeat of 320 moved it to the end,
  // the list would now read 640, 100, 320, 200.
  gp1_write(0x05000000 | 200u);
  uint32_t expect[4] = {320, 640, 100, 200};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g_gpu_aux.recent_display_x[i], expect[i]);
  EXPECT_EQ(g_gpu.display_area_x, 200u);
}

TEST_F(GpuPorts, Gp1VerticalRangeInvertedGives240Lines) {
  // y1 sits in bits 0-9 and y2 in bits 10-19. The registers keep the inverted pair as sent, and
  // the 240 lines come in when the display information is worked out.
  gp1_write(0x07000000 | (16u << 10) | 256u);  // y1 256, y2 16
  EXPECT_EQ(g_gpu.v_display_y1, 256u);
  EXPECT_EQ(g_gpu.v_display_y2, 16u);
  EXPECT_EQ(g_gpu_aux.last_display_height, 0u);
  GpuDisplayInfo info{};
  gpu_display_info(&info);
  EXPECT_EQ(info.height, 240u);
}

TEST_F(GpuPorts, Gp1VerticalRangeChangeIn24BitModeRequestsDisplayChange) {
  gp1_write(0x08000010);  // 24-bit
  // 256 - 16 = 240 lines, which requests nothing. The next range has 224 lines, and that
  // difference in height sets the count to 3.
  gp1_write(0x07000000 | (256u << 10) | 16u);
  EXPECT_EQ(g_gpu_aux.display_change_pending, 0);
  gp1_write(0x07000000 | (240u << 10) | 16u);
  EXPECT_EQ(g_gpu_aux.display_change_pending, 3);
  // Taking a change reports 1 and lowers the count by one, so a single request is reported on
  // several calls unless it is cleared.
  EXPECT_EQ(gpu_take_display_change(), 1);
  EXPECT_EQ(g_gpu_aux.display_change_pending, 2);
  gpu_clear_display_change();
  EXPECT_EQ(gpu_take_display_change(), 0);
}

TEST_F(GpuPorts, DisplayInfoDefaultsAndModes) {
  GpuDisplayInfo info{};
  gpu_display_info(&info);
  EXPECT_EQ(info.width, 256u) << "reset leaves hres1 0";
  gp1_write(0x08000001);
  // The returned number is the frame height, not info.height: both are 240 here, but the PAL crop
  // test gets 288 returned with a height of 280.
  EXPECT_EQ(gpu_display_info(&info), 240);
  EXPECT_EQ(info.width, 320u);
  EXPECT_EQ(info.height, 240u);
  EXPECT_EQ(info.screen_offset_y, 0);
  EXPECT_EQ(info.disabled, 1u);

  gp1_write(0x08000040);  // hres2
  // An empty range gives no cycles to divide, so the mode's own width of 368 is used.
  gp1_write(0x06000000);  // x range 0..0
  gpu_display_info(&info);
  EXPECT_EQ(info.width, 368u);

  gp1_write(0x08000003);
  gp1_write(0x06000000 | (3072u << 12) | 512u);
  gpu_display_info(&info);
  EXPECT_EQ(info.width, 640u);  // ((2560 / 4) + 2) & ~3 = 640
}

// The display width of every horizontal mode over ranges of all lengths:
// the cycles of the range per dot, rounded to a multiple of four, at least 4
// and at most 640; the mode's own width for an empty range.
TEST_F(GpuPorts, DisplayWidthFollowsTheDotClockOfEachMode) {
  // The last four rows differ in their low two bits yet expect the same values, because bit 6
  // overrides the ordinary horizontal mode.
  struct Mode {
    uint32_t gp1, cycles_per_dot, nominal;
  } modes[] = {{0x08000000, 10, 256}, {0x08000001, 8, 320}, {0x08000002, 5, 512}, {0x08000003, 4, 640},
               {0x08000040, 7, 368},  {0x08000041, 7, 368}, {0x08000042, 7, 368}, {0x08000043, 7, 368}};
  for (const Mode& m : modes) {
    gp1_write(m.gp1);
    // With x1 at 0xFFF the end is clamped to the same value for all lengths, so that start tests
    // empty ranges alone.
    for (uint32_t x1 : {0u, 0x200u, 0x260u, 0xFFFu}) {
      for (uint32_t len = 0; len <= 0xFFF; len += 7) {
        // The clamp keeps x2 within its 12 bits. A larger value would carry into the command byte
        // and turn GP1(06) into another command.
        const uint32_t x2 = std::min(x1 + len, 0xFFFu);
        gp1_write(0x06000000 | x2 << 12 | x1);
        uint32_t want = m.nominal;
        if (x2 > x1) {
          // Seven cycles at 10 per dot: 0 + 2 = 2, masked to 0, so the minimum of 4 applies. 4095
          // cycles at 4 per dot: 1023 + 2 = 1025, masked to 1024, then limited to 640.
          const uint32_t w = ((x2 - x1) / m.cycles_per_dot + 2) & ~3u;
          want = std::min(w ? w : 4u, 640u);
        }
        // ASSERT ends the test at the first mismatch; EXPECT could print thousands of lines from
        // these loops.
        ASSERT_EQ(gpu_display_width(), want) << std::hex << m.gp1 << " " << x1 << ".." << x2;
      }
    }
  }
}

TEST_F(GpuPorts, DisplayInfo24BitCropsAgainstTheFrame) {
  gp1_write(0x08000018);                       // PAL, 24-bit
  gp1_write(0x07000000 | (300u << 10) | 10u);  // y1 10 (above the first line 20), y2 300
  GpuDisplayInfo info{};
  EXPECT_EQ(gpu_display_info(&info), 288);
  EXPECT_EQ(info.frame_height, 288u);
  EXPECT_EQ(info.crop_top, 0u);
  EXPECT_EQ(info.crop_offset, 10u);
  EXPECT_EQ(info.height, 280u);
  EXPECT_EQ(info.depth24, 1);
  EXPECT_EQ(info.screen_offset_y, (20 + 300 - 326) / 2);
}

TEST_F(GpuPorts, Display24RowLimit) {
  gp1_write(0x08000010);
  EXPECT_EQ(gpu_display24_row_limit(100, 50), 0) << "no upload seen yet";
  g_gpu_aux.display24_width = 400;
  EXPECT_EQ(gpu_display24_row_limit(100, 50), 50);
  // The width counts 16-bit VRAM columns. One column is left after x 100, two bytes, less than the
  // three bytes of a 24-bit pixel, so no pixel fits.
  g_gpu_aux.display24_width = 101;
  EXPECT_EQ(gpu_display24_row_limit(100, 50), 0);
  // display24_width is still 101 here, so the full 50 shows that the 15-bit mode ignores it.
  gp1_write(0x08000000);
  EXPECT_EQ(gpu_display24_row_limit(100, 50), 50) << "15-bit display: no limit";
}

TEST_F(GpuPorts, Display24WidthGrowsWithWideUploads) {
  gp1_write(0x08000010);
  // The recorded width is the right edge of the upload, 16 + 256 = 272, not its size. The 24-bit
  // mode has to be on before the upload, and 256 pixels take 128 words.
  gp0({0xA0000000, 0x00000010, 0x00010100});  // 256 x 1 at x 16
  for (int i = 0; i < 128; ++i) gp0_write(0);
  EXPECT_EQ(g_gpu_aux.display24_width, 272u);
}

// The frame callback takes no arguments, so its results go through globals, which the test must
// clear before use.
int g_callbacks = 0;
uint32_t g_stat_in_callback = 0;
void count_callback() {
  ++g_callbacks;
  g_stat_in_callback = g_i_stat;
}

TEST_F(GpuPorts, VblankTogglesFieldRunsCallbackAndPublishesOffsets) {
  // SetUp sends an offset word of its own. This VBlank closes that frame; otherwise the count
  // below would be 3 and not 2.
  gpu_vblank();  // start a fresh frame of offset statistics
  // Comes after the VBlank above, so that the field bits start from their reset state.
  gpu_reset(0);
  g_callbacks = 0;
  set_frame_callback(count_callback);
  gp1_write(0x08000020);                                        // vertical interlace
  // The y offset is an 11-bit signed number: 0x7FE is 2046, and 2046 - 2048 = -2.
  gp0({0xE5000000 | (5u << 11), 0xE5000000 | (0x7FEu << 11)});  // y 5, then -2
  g_i_stat = 0;
  gpu_vblank();
  EXPECT_EQ(g_i_stat, 1u) << "VBlank raises line 0";
  EXPECT_EQ(g_stat_in_callback, 1u) << "before the frame callback runs";
  EXPECT_EQ(g_gpu.lcf, 1u);
  EXPECT_EQ(g_gpu.interlace_field, 0u);
  EXPECT_EQ(g_callbacks, 1);
  EXPECT_EQ(g_gpu_aux.doff_min, -2);
  EXPECT_EQ(g_gpu_aux.doff_max, 5);
  EXPECT_EQ(g_gpu_aux.doff_cnt, 2);
  gpu_vblank();
  // The field alternates with each VBlank while interlace is on: 0 after the first, 1 after the
  // second.
  EXPECT_EQ(g_gpu.interlace_field, 1u);
  EXPECT_EQ(g_gpu_aux.doff_cnt, 2) << "a frame without offsets keeps the published values";
  EXPECT_EQ(g_callbacks, 2);
  gpu_run_deferred_frame_callback();
  EXPECT_EQ(g_callbacks, 2) << "nothing is ever deferred without netplay";
}

TEST_F(GpuPorts, VblankAgesSplitHalves) {
  EXPECT_EQ(g_gpu_aux.left_age, 255);
  g_gpu_aux.split_display_w = 320;
  g_gpu_aux.split_display_h = 240;
  // A VBlank turns this flag into age 0 and must also clear it, since the second VBlank expects
  // age 1. The right half, not drawn, stays at 255 and does not wrap to 0.
  g_gpu_aux.split_left_drawn = 1;
  gpu_vblank();
  EXPECT_EQ(g_gpu_aux.left_age, 0);
  EXPECT_EQ(g_gpu_aux.right_age, 255);
  gpu_vblank();
  EXPECT_EQ(g_gpu_aux.left_age, 1);
}

// ---------------------------------------------------------------------------
// GP0

TEST_F(GpuPorts, CommandLengthTable) {
  // The ranges are inclusive and cover 0x00 to 0xFF without a gap. Length -1 marks polylines,
  // which end with a terminator word, and 0 an unknown command. Transfers count their three header
  // words, not the pixels. Example: 0x24 takes a colour word plus three vertices of two words, 7
  // in all.
  struct Range {
    uint32_t first, last;
    int len;
  } table[] = {{0x00, 0x01, 1},  {0x02, 0x02, 3}, {0x03, 0x1F, 1},  {0x20, 0x23, 4}, {0x24, 0x27, 7},  {0x28, 0x2B, 5},
               {0x2C, 0x2F, 9},  {0x30, 0x33, 6}, {0x34, 0x37, 9},  {0x38, 0x3B, 8}, {0x3C, 0x3F, 12}, {0x40, 0x47, 3},
               {0x48, 0x4F, -1}, {0x50, 0x57, 4}, {0x58, 0x5F, -1}, {0x60, 0x63, 3}, {0x64, 0x67, 4},  {0x68, 0x6B, 2},
               {0x6C, 0x6F, 3},  {0x70, 0x73, 2}, {0x74, 0x77, 3},  {0x78, 0x7B, 2}, {0x7C, 0x7F, 3},  {0x80, 0x9F, 4},
               {0xA0, 0xDF, 3},  {0xE0, 0xEF, 1}, {0xF0, 0xFE, 0},  {0xFF, 0xFF, 1}};
  for (const Range& r : table)
    for (uint32_t op = r.first; op <= r.last; ++op) EXPECT_EQ(gp0_command_length(op), r.len) << std::hex << op;
}

TEST_F(GpuPorts, NopCommandsAndCounters) {
  gp0({0xFF000000, 0x00000000, 0x1F000000, 0xE1000000});
  EXPECT_EQ(g_gpu.gp0_state, GP0_AWAIT_COMMAND);
  uint64_t nop, fill, draw, env, copy;
  gpu_command_counters(&nop, &fill, &draw, &env, &copy);
  EXPECT_EQ(gpu_opcode_count(0xFF), 1u);
  EXPECT_EQ(gpu_opcode_count(0x1F), 1u);
  // A lower bound, because reset_gpu sends environment commands of its own before the test does.
  EXPECT_GE(env, 1u);
  EXPECT_GE(nop, 1u);
}

TEST_F(GpuPorts, CpuToVramTwoByOneTakesOneWord) {
  // Position and size words hold y or height in the high half and x or width in the low half. In a
  // data word the low half is the left pixel.
  gp0({0xA0000000, (5u << 16) | 10u, 0x00010002, 0x22221111});
  EXPECT_EQ(g_gpu.gp0_state, GP0_AWAIT_COMMAND);
  EXPECT_EQ(px(10, 5), 0x1111);
  EXPECT_EQ(px(11, 5), 0x2222);
}

TEST_F(GpuPorts, CpuToVramThreeByOneDropsTheLastHighHalf) {
  // Three pixels round up to two words. 0x4444 has no place in the rectangle and must not spill
  // into the pixel to its right.
  gp0({0xA0000000, 0x00000000, 0x00010003, 0x22221111, 0x44443333});
  EXPECT_EQ(g_gpu.gp0_state, GP0_AWAIT_COMMAND);
  EXPECT_EQ(px(0, 0), 0x1111);
  EXPECT_EQ(px(1, 0), 0x2222);
  EXPECT_EQ(px(2, 0), 0x3333);
  EXPECT_EQ(px(3, 0), 0);
}

TEST_F(GpuPorts, CpuToVramSizeZeroIsWholeVram) {
  gp0({0xA0000000, 0x00000000, 0x00000000});
  EXPECT_EQ(g_gpu.vram_write_w, 1024);
  EXPECT_EQ(g_gpu.vram_write_h, 512);
  EXPECT_EQ(g_gpu.vram_write_remaining, 262144u);
  // 1024 x 512 pixels at two per word make 262144 words. Stopping one short proves that the
  // transfer closes exactly on the last one.
  for (int i = 0; i < 262143; ++i) gp0_write(0x00010001);
  EXPECT_EQ(g_gpu.gp0_state, GP0_CPU_TO_VRAM);
  gp0_write(0x00020002);
  EXPECT_EQ(g_gpu.gp0_state, GP0_AWAIT_COMMAND);
  EXPECT_EQ(px(1023, 511), 2);
}

TEST_F(GpuPorts, CpuToVramWrapsAndHonoursMaskBits) {
  // Bit 15 is the mask bit. It is written straight into VRAM so that this pixel is protected
  // before the check is turned on.
  gpu_vram[0 * 1024 + 1023] = 0x8001;
  gp0({0xE6000002});  // check mask
  gp0({0xA0000000, 0x000003FF, 0x00010002, 0x00060005});
  EXPECT_EQ(px(1023, 0), 0x8001) << "masked pixel kept";
  EXPECT_EQ(px(0, 0), 6) << "cursor advanced and wrapped";
  gp0({0xE6000001});  // set mask
  // One column of two rows from y 511: 7 goes to the last row and 8 wraps to row 0. Both gain bit
  // 15. The new mask word also ended the check.
  gp0({0xA0000000, 0x01FF0000, 0x00020001, 0x00080007});
  EXPECT_EQ(px(0, 511), 0x8007);
  EXPECT_EQ(px(0, 0), 0x8008) << "rows wrap at 512";
}

TEST_F(GpuPorts, CpuToVramUploadIsReportedOnceAtTheEnd) {
  use_recording();
  fake_texpack_reset(false, false);
  gp0({0xA0000000, 0x00000004, 0x00010004, 0x00020001});
  EXPECT_TRUE(recorded().empty());
  gp0({0x00040003});
  ASSERT_EQ(recorded().size(), 1u);
  EXPECT_EQ(recorded()[0], "upload 4 0 4 1");
  ASSERT_FALSE(fake_texpack_calls().empty());
  EXPECT_EQ(fake_texpack_calls().back(), "xlate 4 0 4 1");
  // Puts the default renderer back. If an ASSERT leaves the test before this line, reset_gpu in
  // the next SetUp does the same.
  backend_set_active_table(nullptr, 0);
}

TEST_F(GpuPorts, VramToCpuThreeByOne) {
  gp0({0xA0000000, 0x00000000, 0x00010003, 0x00020001, 0x00000003});
  // The read covers three pixels, so its second word holds pixel 3 in the low half and 0 in the
  // high half.
  gp0({0xC0000000, 0x00000000, 0x00010003});
  EXPECT_TRUE(gpu_read_status() & (1u << 27));
  EXPECT_EQ(gpu_read_data(), 0x00020001u);
  EXPECT_EQ(gpu_read_data(), 0x00000003u);
  EXPECT_EQ(g_gpu.vram_read_active, 0u);
  EXPECT_EQ(gpu_read_data(), 0x00000003u) << "then the latch";
}

TEST_F(GpuPorts, VramToCpuStaysOpenAcrossOtherCommands) {
  gp0({0xA0000000, 0x00000000, 0x00010002, 0x00080007});
  gp0({0xC0000000, 0x00000000, 0x00010002});
  // Executed as a command while the read is open; the pixels must still be there afterwards.
  gp0({0xE1000003});
  EXPECT_EQ(g_gpu.texpage_x, 3u);
  EXPECT_EQ(gpu_read_data(), 0x00080007u);
}

TEST_F(GpuPorts, FlatPolylineTerminatorRule) {
  use_recording();
  // 0x55555555 after one vertex is a vertex, (-683, -683); after two it ends the line.
  gp0({0x48000010, 0x00000000, 0x55555555});
  EXPECT_EQ(g_gpu.gp0_state, GP0_FLAT_POLYLINE);
  EXPECT_EQ(g_gpu.polyline_prev_x, -683);
  EXPECT_EQ(g_gpu.polyline_prev_y, -683);
  // 0xFD55 has the same low 11 bits as 0x5555, 0x555 = 1365, and 1365 - 2048 = -683. Its top digit
  // is F and not 5, so it cannot be a terminator.
  gp0({0xFD55FD55});  // (-683 + 0, ...) again: a 0-length segment
  gp0({0x55555555});
  EXPECT_EQ(g_gpu.gp0_state, GP0_AWAIT_COMMAND);
  // The first segment spans 683 rows (over 511) and is skipped; the second is drawn.
  ASSERT_EQ(recorded().size(), 2u);
  EXPECT_EQ(recorded()[0], "semi 0 0");
  EXPECT_EQ(recorded()[1], "line -683 -683 -683 -683 c=2");
  backend_set_active_table(nullptr, 0);
}

TEST_F(GpuPorts, FlatPolylineSkipsOverlongSegmentsAndAppliesOffset) {
  // Sent before recording starts, otherwise a draw_offset entry would add to the two expected
  // records.
  gp0({0xE5000000 | (10u << 11) | 5u});
  use_recording();
  gp0({0x48000000, 0x00000000, 0x000003FF, 0x00000400 | 0, 0x50005000});
  // (0,0)->(1023,0) drawn; (1023,0)->(-1024,0) is 2047 apart and skipped.
  ASSERT_EQ(recorded().size(), 2u);
  EXPECT_EQ(recorded()[1], "line 5 10 1028 10 c=0");
  backend_set_active_table(nullptr, 0);
}

TEST_F(GpuPorts, ShadedPolylineDrawsOneSegment) {
  use_recording();
  // Colours and vertices alternate, so the terminator is looked for where the next colour would
  // stand. 0x08 and 0x10 become 1 and 2 in five bits.
  gp0({0x58000008, 0x00000000, 0x00000010, 0x00050005, 0x50005000});
  EXPECT_EQ(g_gpu.gp0_state, GP0_AWAIT_COMMAND);
  ASSERT_EQ(recorded().size(), 2u);
  EXPECT_EQ(recorded()[1], "shaded_line 0 0 5 5 c=1,2");
  backend_set_active_table(nullptr, 0);
}

TEST_F(GpuPorts, FillRectangleRules) {
  use_recording();
  // The width rounds up to a multiple of 16: 0x3F1 + 15 = 0x400. The fill reaches the renderer
  // unclipped, although it starts at x 1008.
  gp0({0x020000F8, 0x000003FF, 0x000103F1});  // x 0x3FF -> 0x3F0, one row of 1024
  gp0({0x02000000, 0x00000000, 0x00000010});  // height 0
  ASSERT_EQ(recorded().size(), 2u);
  EXPECT_EQ(recorded()[0], "fill 1008 0 1024 1 c=31");
  EXPECT_EQ(recorded()[1], "fill 0 0 16 0 c=0");
  backend_set_active_table(nullptr, 0);
}

TEST_F(GpuPorts, DrawAreaAndOffsetSettings) {
  use_recording();
  gp0({0xE3000000 | (600u << 10) | 5u});
  // The register keeps the full 10-bit value, even though 600 is below the last VRAM row, 511.
  EXPECT_EQ(g_gpu.draw_area_top, 600);
  // The widescreen layout is pushed again after every drawing-area change
  // (cleared here, widescreen being off).
  ASSERT_GE(recorded().size(), 2u);
  EXPECT_EQ(recorded()[recorded().size() - 2], "draw_area 5 600 1023 511");
  EXPECT_EQ(recorded().back(), "unbind_wide");
  gp0({0xE5000000 | 0x003FFFFF});
  EXPECT_EQ(g_gpu.draw_offset_x, -1);
  EXPECT_EQ(g_gpu.draw_offset_y, -1);
  EXPECT_EQ(recorded().back(), "draw_offset -1 -1");
  gp0({0xE6000003});
  EXPECT_EQ(recorded().back(), "mask 1 1");
  backend_set_active_table(nullptr, 0);
}

TEST_F(GpuPorts, VramCopyDecodesSizes) {
  use_recording();
  // Size 0 in both halves means the whole 1024 x 512, as with uploads.
  gp0({0x80000000, 0x01FF03FF, 0x00100020, 0x00000000});
  EXPECT_EQ(recorded().back(), "copy 1023 511 32 16 1024 512");
  backend_set_active_table(nullptr, 0);
}

TEST_F(GpuPorts, TransferHistories) {
  // The histories live for the whole run; start this test from empty ones.
  g_gpu_hist.a0_count = 0;
  g_gpu_hist.c0_total = 0;
  // The A0 history keeps the first 128 transfers and drops the rest, so entry 5 is still the one
  // sent with x 5.
  for (int i = 0; i < 130; ++i) gp0({0xA0000000, static_cast<uint32_t>(i), 0x00010002, 0xABCD0000u + i});
  EXPECT_EQ(gpu_a0_transfer_count(), 128u);
  uint16_t x = 0;
  uint32_t w0 = 0;
  int32_t words = 0;
  ASSERT_EQ(gpu_a0_transfer_entry(5, &x, nullptr, nullptr, nullptr, &w0, nullptr, &words), 1);
  EXPECT_EQ(x, 5);
  EXPECT_EQ(w0, 0xABCD0005u);
  EXPECT_EQ(words, 1);
  EXPECT_EQ(gpu_a0_transfer_entry(128, &x, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(gpu_a0_transfer_entry(-1, &x, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);

  uint64_t before = gpu_c0_transfer_total();
  // The pixels are not read, so each request replaces an open one and is still counted. This
  // history keeps the newest 256, and entry 0 is number 300 - 256 = 44 counted from zero.
  for (int i = 0; i < 300; ++i) gp0({0xC0000000, static_cast<uint32_t>(i), 0x00010001});
  EXPECT_EQ(gpu_c0_transfer_total(), before + 300);
  EXPECT_EQ(gpu_c0_transfer_count(), 256u);
  uint16_t cx = 0;
  ASSERT_EQ(
      gpu_c0_transfer_entry(0, &cx, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
      1);
  EXPECT_EQ(cx, 44) << "entry 0 is the 45th transfer";
  EXPECT_EQ(
      gpu_c0_transfer_entry(256, &cx, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
      0);
}

TEST_F(GpuPorts, VramPeekOutOfRangeIsZero) {
  // A nonzero value at the origin makes wrapping visible: px() would return it for x 1024 or y
  // 512, while the peek must give 0.
  gpu_vram[0] = 0x1234;
  EXPECT_EQ(gpu_vram_peek(0, 0), 0x1234);
  EXPECT_EQ(gpu_vram_peek(1024, 0), 0);
  EXPECT_EQ(gpu_vram_peek(0, 512), 0);
}

}  // namespace
