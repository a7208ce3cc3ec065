// The motion decoder through its registers and DMA entry points, its building
// blocks against their formulas, and its save-state blob.
#include "devices/mdec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/hooks/device_services.h"
#include "devices/mdec_internal.h"
#include "tests/devices/mdec_four_bit.h"

namespace {

constexpr uint32_t kData = 0x1F801820, kStatus = 0x1F801824;

// The standard scale table as games upload it (halfword 8k + n = row k, column n).
const int16_t kScale[64] = {23170,  23170,  23170,  23170,  23170,  23170,  23170,  23170,  32138,  27245,  18204,
                            6392,   -6393,  -18205, -27246, -32139, 30273,  12539,  -12540, -30274, -30274, -12540,
                            12539,  30273,  27245,  -6393,  -32139, -18205, 18204,  32138,  6392,   -27246, 23170,
                            -23171, -23171, 23170,  23170,  -23171, -23171, 23170,  18204,  -32139, 6392,   27245,
                            -27246, -6393,  32138,  -18205, 12539,  -30274, 30273,  -12540, -12540, 30273,  -30274,
                            12539,  6392,   -18205, 27245,  -32139, 32138,  -27246, 18204,  -6393};

void stored_scale(int16_t* out) {
  for (int k = 0; k < 64; ++k) out[(k & 7) * 8 + (k >> 3)] = static_cast<int16_t>(kScale[k] >> 3);
}

void send_halfwords(const std::vector<uint16_t>& hw) {
  for (size_t i = 0; i < hw.size(); i += 2) {
    uint32_t w = hw[i] | (i + 1 < hw.size() ? uint32_t(hw[i + 1]) << 16 : 0);
    mdec_write(kData, w);
  }
}

class Mdec : public ::testing::Test {
 protected:
  void SetUp() override {
    mdec_init_tables();
    mdec_write(kStatus, 0x80000000u);
  }
  void upload_scale() {
    mdec_write(kData, 0x60000000u);
    std::vector<uint16_t> hw(kScale, kScale + 64);
    send_halfwords(hw);
  }
  void upload_quant(uint8_t value, bool both) {
    mdec_write(kData, 0x40000000u | (both ? 1u : 0u));
    std::vector<uint16_t> hw(both ? 64 : 32, static_cast<uint16_t>(value | value << 8));
    send_halfwords(hw);
  }
  std::vector<uint8_t> read_all() {
    std::vector<uint8_t> out;
    while (mdec_output_pending()) {
      uint32_t w = mdec_read(kData);
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    return out;
  }
  std::vector<uint8_t> blob() {
    std::vector<uint8_t> b(mdec_state_size());
    mdec_state_save(b.data());
    return b;
  }
  MdecStateSnapshot state() {
    MdecStateSnapshot s;
    mdec_get_state(&s);
    return s;
  }
  // Decode command for `halfwords` (even count) with the given depth bits.
  void decode(const std::vector<uint16_t>& hw, uint32_t depth, bool is_signed = false) {
    mdec_write(kData, 0x20000000u | depth << 27 | (is_signed ? 1u << 26 : 0u) | uint32_t(hw.size() / 2));
    send_halfwords(hw);
  }
};

// One block: a DC value with scale 1 and an immediate end code.
std::vector<uint16_t> dc_block(int16_t dc) {
  return {static_cast<uint16_t>((1u << 10) | (static_cast<uint16_t>(dc) & 0x3FF)), 0xFE00};
}

std::vector<uint16_t> macroblock(int16_t dc) {
  std::vector<uint16_t> hw;
  for (int b = 0; b < 6; ++b) {
    auto blk = dc_block(dc);
    hw.insert(hw.end(), blk.begin(), blk.end());
  }
  return hw;
}

TEST_F(Mdec, ResetStatusAndIdleCommands) {
  EXPECT_EQ(mdec_read(kStatus), 0x80000000u | 3u << 25 | 4u << 16 | 0xFFFFu);
  mdec_write(kStatus, 0x60000000u);  // both DMA enables
  EXPECT_EQ(mdec_read(kStatus) & (1u << 28), 1u << 28);
  // A decode with a word count of 0 stays idle; so do the unused commands.
  for (uint32_t cmd : {0x20000000u, 0x00000000u, 0x80000000u, 0xE0000000u}) {
    mdec_write(kData, cmd);
    EXPECT_EQ(state().busy, 0u) << std::hex << cmd;
    EXPECT_FALSE(mdec_output_pending());
  }
  EXPECT_EQ(mdec_decode_count(), 0);
  // A scale table upload owes 32 words: the status counts the words still owed minus one.
  mdec_write(kData, 0x60000000u);
  EXPECT_EQ(mdec_read(kStatus) & 0xFFFFu, 31u);
  EXPECT_EQ(mdec_read(kStatus) & (1u << 29), 1u << 29);
}

TEST_F(Mdec, QuantisationTablesAndScaleTableLayout) {
  upload_quant(7, false);
  std::vector<uint8_t> b = blob();
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(b[68 + i], 7);
    EXPECT_EQ(b[132 + i], 7);  // colour copied from luminance
  }
  mdec_write(kData, 0x40000001u);
  std::vector<uint16_t> hw(64);
  for (int i = 0; i < 64; ++i) hw[i] = static_cast<uint16_t>((2 * i) | (2 * i + 1) << 8);
  send_halfwords(hw);
  b = blob();
  EXPECT_EQ(b[68 + 5], 5);
  EXPECT_EQ(b[132 + 0], 64);  // second half of the parameters
  EXPECT_EQ(b[132 + 63], 127);
  upload_scale();
  b = blob();
  int16_t stored[64], want[64];
  std::memcpy(stored, b.data() + 196, 128);
  stored_scale(want);
  EXPECT_EQ(std::memcmp(stored, want, 128), 0);
  EXPECT_EQ(stored[1], kScale[8] >> 3);  // transposed
}

TEST_F(Mdec, DcCoefficientRules) {
  upload_scale();
  int16_t scale[64];
  stored_scale(scale);
  struct {
    uint8_t q0;
    int16_t d;
    int16_t coef;
  } cases[] = {{0, 3, 96}, {0, -2, -64}, {1, 3, 40}, {1, -3, -40}, {1, 0, 0}, {40, 511, 16383}};
  for (auto c : cases) {
    upload_quant(c.q0, true);
    std::vector<uint16_t> hw = {static_cast<uint16_t>(static_cast<uint16_t>(c.d) & 0x3FF), 0xFE00};
    decode(hw, 1, true);
    std::vector<uint8_t> out = read_all();
    ASSERT_EQ(out.size(), 64u);
    int16_t block[64] = {}, want[64];
    block[0] = c.coef;
    mdec_idct_scalar(block, scale, want);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(static_cast<int8_t>(out[i]), want[i]) << "q0 " << int(c.q0) << " d " << c.d;
  }
}

TEST_F(Mdec, OutputSizesPerDepth) {
  upload_scale();
  struct {
    uint32_t depth;
    bool mono;
    size_t bytes;
  } cases[] = {{3, false, 512}, {2, false, 768}, {1, true, 64}, {0, true, 32}};
  for (auto c : cases) {
    decode(c.mono ? dc_block(20) : macroblock(20), c.depth);
    EXPECT_EQ(state().output_size, c.bytes);
    EXPECT_EQ(state().decode_stop_reason, 1u);
    EXPECT_EQ(read_all().size(), c.bytes) << "depth " << c.depth;
    EXPECT_FALSE(mdec_output_pending());
  }
}

// A mono block whose rows ramp left to right (a DC value plus the first
// horizontal AC term): 8-bit output gives the samples a byte each, 4-bit the
// same bytes b rounded to four bits, min(15, (b + 8) >> 4), two a byte with
// the first in the low nibble (as the console's own 4-bit and 8-bit dumps of
// one block show: truncating puts about half the pixels one step low).
TEST_F(Mdec, FourBitOutputPacksTwoPixelsPerByte) {
  upload_scale();
  upload_quant(8, true);
  const std::vector<uint16_t> block = {static_cast<uint16_t>(2u << 10 | 40u), 0x0000u | 30u, 0xFE00};
  for (bool is_signed : {false, true}) {
    SCOPED_TRACE(is_signed ? "signed" : "unsigned");
    decode(block, 1, is_signed);
    const std::vector<uint8_t> eight = read_all();
    ASSERT_EQ(eight.size(), 64u);
    ASSERT_NE(eight[0] >> 4, eight[7] >> 4) << "the ramp must show in the top bits";
    decode(block, 0, is_signed);
    const std::vector<uint8_t> four = read_all();
    ASSERT_EQ(four.size(), 32u);
    mdectest::expect_rounded_four_bit(eight.data(), four.data());
  }
}

// A macroblock with a DC value and two AC terms in every block, distinct per
// seed, each block closed by its end code.
std::vector<uint16_t> textured_macroblock(int seed) {
  std::vector<uint16_t> hw;
  for (int b = 0; b < 6; ++b) {
    hw.push_back(static_cast<uint16_t>(2u << 10 | ((seed * 37 + b * 11) & 0x1FF)));
    hw.push_back(static_cast<uint16_t>(((seed + b) & 0x3F) | 0u << 10));
    hw.push_back(static_cast<uint16_t>((0x3F0u - uint32_t(seed * 5)) & 0x3FF) | 2u << 10);
    hw.push_back(0xFE00);
  }
  return hw;
}

// A frame decoded by one command, its parameters sent a macroblock at a time
// and its pixels read by the CPU in between, as a program that has no output
// DMA does: each macroblock is there to read once its input is, and the frame
// read that way equals the one read after the whole input. (Decoding only at
// the last parameter left the CPU reading nothing until then, and the frame
// came out a macroblock column late, its last column lost.) The status shows
// the block the decoder waits for and the output it holds.
TEST_F(Mdec, MacroblocksCanBeReadWhileTheRestOfTheInputArrives) {
  upload_scale();
  upload_quant(2, true);
  constexpr int kBlocks = 5;
  for (uint32_t depth : {2u, 3u}) {
    SCOPED_TRACE(depth == 2 ? "24-bit" : "15-bit");
    const size_t bytes = depth == 2 ? 768 : 512;
    std::vector<uint16_t> all;
    for (int m = 0; m < kBlocks; ++m) {
      const std::vector<uint16_t> mb = textured_macroblock(m + 1);
      all.insert(all.end(), mb.begin(), mb.end());
    }
    decode(all, depth);
    const std::vector<uint8_t> whole = read_all();
    ASSERT_EQ(whole.size(), bytes * kBlocks);

    mdec_write(kData, 0x20000000u | depth << 27 | uint32_t(all.size() / 2));
    EXPECT_EQ((mdec_read(kStatus) >> 16) & 7, 4u) << "waiting for Cr";
    std::vector<uint8_t> got;
    const size_t per_mb = all.size() / kBlocks;
    for (int m = 0; m < kBlocks; ++m) {
      std::vector<uint16_t> mb(all.begin() + m * per_mb, all.begin() + (m + 1) * per_mb);
      if (m == 0) {
        // Cr, Cb and half of Y1 first: the decoder waits in Y1, nothing to read.
        send_halfwords(std::vector<uint16_t>(mb.begin(), mb.begin() + 10));
        const uint32_t st = mdec_read(kStatus);
        EXPECT_EQ((st >> 16) & 7, 0u) << "waiting for Y1";
        EXPECT_NE(st & 0x80000000u, 0u) << "nothing to read yet";
        EXPECT_EQ(st & 0x40000000u, 0u) << "the input is taken";
        EXPECT_NE(st & 0x20000000u, 0u) << "busy";
        send_halfwords(std::vector<uint16_t>(mb.begin() + 10, mb.end()));
      } else {
        send_halfwords(mb);
      }
      if (m + 1 < kBlocks) {
        const uint32_t st = mdec_read(kStatus);
        EXPECT_EQ(st & 0x80000000u, 0u) << "macroblock " << m << " can be read";
        EXPECT_EQ(st & 0x40000000u, 0u) << "the input is still taken";
      }
      for (size_t w = 0; w < bytes / 4; ++w) {
        const uint32_t v = mdec_read(kData);
        for (int i = 0; i < 4; ++i) got.push_back(static_cast<uint8_t>(v >> (8 * i)));
      }
    }
    EXPECT_FALSE(mdec_output_pending());
    EXPECT_EQ(state().dma_read_underflows, 0u);
    EXPECT_EQ(state().decode_macroblocks, uint32_t(kBlocks));
    EXPECT_EQ(got, whole);
  }
}

TEST_F(Mdec, FifteenBitPixelsCarryTheOptionBits) {
  upload_scale();
  // All-zero blocks give Y = Cr = Cb = 0: unsigned 0x80 per channel -> 16 each.
  struct {
    uint32_t extra;
    uint16_t pixel;
  } cases[] = {{0, 16 | 16 << 5 | 16 << 10}, {1u << 25, 0x8000 | 16 | 16 << 5 | 16 << 10}, {1u << 26, 0x4210 ^ 0x4210}};
  for (auto c : cases) {
    std::vector<uint16_t> hw = macroblock(0);
    mdec_write(kData, 0x20000000u | 3u << 27 | c.extra | uint32_t(hw.size() / 2));
    send_halfwords(hw);
    std::vector<uint8_t> out = read_all();
    ASSERT_EQ(out.size(), 512u);
    EXPECT_EQ(out[0] | out[1] << 8, c.pixel) << std::hex << c.extra;
  }
}

TEST_F(Mdec, TruncatedStreamKeepsFinishedMacroblocks) {
  upload_scale();
  std::vector<uint16_t> hw = macroblock(10);
  std::vector<uint16_t> second = macroblock(10);
  hw.insert(hw.end(), second.begin(), second.begin() + 4);  // Cr and Cb only
  decode(hw, 2);
  MdecStateSnapshot s = state();
  EXPECT_EQ(s.decode_macroblocks, 1u);
  EXPECT_EQ(s.decode_stop_reason, 4u);  // Y1 found no data
  EXPECT_EQ(s.decode_input_pos, hw.size());
  EXPECT_EQ(read_all().size(), 768u);
  EXPECT_EQ(mdec_decode_count(), 1);
  EXPECT_TRUE(mdec_active_within(0));
}

TEST_F(Mdec, TailWordIsZeroPaddedAndReadPastEndUnderflows) {
  // A state with ten bytes of output: the third word carries two bytes.
  auto load_ten = [this] {
    std::vector<uint8_t> b = blob();
    uint32_t ten = 10;
    std::memcpy(b.data() + 328, &ten, 4);
    std::memset(b.data() + 40, 0, 4);  // words read so far
    for (uint8_t v : {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}) b.push_back(v);
    ASSERT_EQ(mdec_state_load(b.data(), static_cast<uint32_t>(b.size())), 1);
  };
  const uint32_t expect[3] = {0x44332211u, 0x88776655u, 0x0000AA99u};
  load_ten();
  for (uint32_t w : expect) EXPECT_EQ(mdec_read_output_word(), w);
  EXPECT_FALSE(mdec_output_pending());
  EXPECT_EQ(state().dma_read_underflows, 0u);
  EXPECT_EQ(mdec_read_output_word(), 0u);
  EXPECT_EQ(state().dma_read_underflows, 1u);

  // The block read gives the same words, one word at a time or all at once.
  for (uint32_t first : {1u, 3u, 8u}) {
    load_ten();
    uint32_t got[8] = {};
    const uint32_t n = mdec_read_output_block(got, first);
    const uint32_t rest = first < 3 ? mdec_read_output_block(got + n, 8) : 0;
    EXPECT_EQ(n + rest, 3u) << first;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], expect[i]) << first << " word " << i;
    EXPECT_FALSE(mdec_output_pending());
    EXPECT_EQ(state().dma_out_words, 3u) << first;
    EXPECT_EQ(mdec_read_output_block(got, 8), 0u) << "an empty buffer gives nothing";
  }
}

TEST_F(Mdec, DmaInputStopsWhileOutputIsPending) {
  upload_scale();
  std::vector<uint16_t> hw = macroblock(5);
  std::vector<uint32_t> words = {0x20000000u | 2u << 27 | uint32_t(hw.size() / 2)};
  for (size_t i = 0; i < hw.size(); i += 2) words.push_back(hw[i] | uint32_t(hw[i + 1]) << 16);
  words.push_back(0x20000000u | 2u << 27 | 6u);  // the next command must wait
  EXPECT_TRUE(mdec_dma_in_ready());
  EXPECT_EQ(mdec_dma_write(words.data(), static_cast<uint32_t>(words.size())), words.size() - 1);
  EXPECT_FALSE(mdec_dma_in_ready());
  EXPECT_EQ(read_all().size(), 768u);
  EXPECT_TRUE(mdec_dma_in_ready());
}

TEST(MdecBlocks, VectorPathsEqualTheFormulas) {
  EXPECT_EQ(mdec_self_check(), nullptr);
  int16_t scale[64];
  stored_scale(scale);
  std::mt19937 rng(7);
  for (int n = 0; n < 2000; ++n) {
    int16_t block[64] = {};
    int filled = 1 + static_cast<int>(rng() % 64);
    for (int i = 0; i < filled; ++i)
      block[rng() % 64] = static_cast<int16_t>(static_cast<int32_t>(rng() % 32768) - 16384);
    int16_t a[64], b[64];
    mdec_idct_scalar(block, scale, a);
    mdec_idct_simd(block, scale, b);
    ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "block " << n;
  }
  for (int n = 0; n < 2000; ++n) {
    int16_t y[8], cr[8], cb[8];
    for (int i = 0; i < 8; ++i) {
      y[i] = static_cast<int16_t>(static_cast<int32_t>(rng() % 256) - 128);
      cr[i] = static_cast<int16_t>(static_cast<int32_t>(rng() % 256) - 128);
      cb[i] = static_cast<int16_t>(static_cast<int32_t>(rng() % 256) - 128);
    }
    uint8_t a[24], b[24];
    mdec_rgb24_scalar(y, cr, cb, n & 1, a);
    mdec_rgb24_simd(y, cr, cb, n & 1, b);
    ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "group " << n;
  }
}

TEST(MdecBlocks, NineBitWrapComesBeforeTheClamp) {
  struct {
    int16_t y, cr, cb;
    int8_t r, g, b;
  } cases[] = {
      {127, 127, 0, -128, 36, 127},     // R: 127 + 178 = 305 wraps to -207
      {-128, -128, 0, 127, -36, -128},  // R: -128 - 179 = -307 wraps to 205
      {0, 0, 0, 0, 0, 0},
      {10, 0, 100, 10, -24, 127},  // B: 10 + 177 = 187 stays positive and clamps
  };
  for (auto c : cases) {
    int16_t y[8], cr[8], cb[8];
    for (int i = 0; i < 8; ++i) {
      y[i] = c.y;
      cr[i] = c.cr;
      cb[i] = c.cb;
    }
    uint8_t simd[24], scalar[24];
    mdec_rgb24_simd(y, cr, cb, 1, simd);
    mdec_rgb24_scalar(y, cr, cb, 1, scalar);
    EXPECT_EQ(std::memcmp(simd, scalar, 24), 0);
    EXPECT_EQ(static_cast<int8_t>(simd[0]), c.r) << c.y << " " << c.cr << " " << c.cb;
    EXPECT_EQ(static_cast<int8_t>(simd[1]), c.g) << c.y << " " << c.cr << " " << c.cb;
    EXPECT_EQ(static_cast<int8_t>(simd[2]), c.b) << c.y << " " << c.cr << " " << c.cb;
  }
}

TEST_F(Mdec, BlobRoundTripVersionsAndRefusals) {
  upload_scale();
  decode(macroblock(30), 2);
  mdec_read_output_word();
  std::vector<uint8_t> saved = blob();
  EXPECT_EQ(saved.size(), 340u + 768u);
  ASSERT_EQ(mdec_state_check(saved.data(), static_cast<uint32_t>(saved.size())), 1);

  // Refused blobs leave the decoder exactly as it was.
  auto refuse = [&](std::vector<uint8_t> b, const char* why) {
    EXPECT_EQ(mdec_state_load(b.data(), static_cast<uint32_t>(b.size())), 0) << why;
    EXPECT_EQ(blob(), saved) << why;
  };
  auto with32 = [&](size_t off, uint32_t v) {
    std::vector<uint8_t> b = saved;
    std::memcpy(b.data() + off, &v, 4);
    return b;
  };
  refuse(std::vector<uint8_t>(saved.begin(), saved.begin() + 339), "short header");
  refuse(std::vector<uint8_t>(saved.begin(), saved.end() - 1), "output cut");
  refuse(with32(0, 3), "version 3");
  refuse(with32(324, 4194305), "input limit");
  refuse(with32(328, 8388609), "output limit");
  refuse(with32(48, 769), "position past the end");

  // A loaded blob saves back to the same bytes.
  mdec_write(kStatus, 0x80000000u);
  ASSERT_EQ(mdec_state_load(saved.data(), static_cast<uint32_t>(saved.size())), 1);
  EXPECT_EQ(blob(), saved);

  // Version 1: a last-decode distance of 1000 means none; version 2 keeps it.
  std::vector<uint8_t> v1 = with32(0, 1);
  int64_t thousand = 1000;
  std::memcpy(v1.data() + 332, &thousand, 8);
  ASSERT_EQ(mdec_state_load(v1.data(), static_cast<uint32_t>(v1.size())), 1);
  EXPECT_EQ(mdec_cycles_since_decode(), -1);
  EXPECT_FALSE(mdec_active_within(100));
  std::vector<uint8_t> v2 = saved;
  std::memcpy(v2.data() + 332, &thousand, 8);
  ASSERT_EQ(mdec_state_load(v2.data(), static_cast<uint32_t>(v2.size())), 1);
  // The guest clock may sit below 1000 in a test process: then the decode is in the future.
  EXPECT_TRUE(mdec_cycles_since_decode() == 1000 || mdec_cycles_since_decode() == -1);
}

}  // namespace
