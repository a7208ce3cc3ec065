// The tone encoder: its blocks, decoded as the SPU decodes them, repeat the
// sine seamlessly, carry the loop flags, and bad arguments are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "devices/spu_internal.h"
#include "support/test_support.h"

namespace {

qrtest::CommandRun encode(const std::string& args) {
  return qrtest::run_command(qrtest::build_path("tools/adpcm_tone/adpcm-tone").string() + " " + args + " 2>&1");
}

// The bytes of the array in a file the tool wrote.
std::vector<uint8_t> bytes_of(const std::string& c_source) {
  std::vector<uint8_t> out;
  const size_t open = c_source.find('{');
  for (size_t at = c_source.find("0x", open); at != std::string::npos; at = c_source.find("0x", at + 2))
    out.push_back(uint8_t(std::strtoul(c_source.c_str() + at, nullptr, 16)));
  return out;
}

TEST(AdpcmTone, DecodesToTheSineAndLoopsSeamlessly) {
  qrtest::TempDir dir;
  const std::string out = (dir / "tone.c").string();
  const qrtest::CommandRun r = encode("--out " + out + " --name tone --blocks 8 --cycles 7 --amplitude 8192");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::vector<uint8_t> b = qrtest::read_file(out);
  const std::string text(b.begin(), b.end());
  EXPECT_NE(text.find("const unsigned int tone_size = 128;"), std::string::npos) << text;
  const std::vector<uint8_t> data = bytes_of(text);
  ASSERT_EQ(data.size(), 128u);
  for (int blk = 0; blk < 8; ++blk) EXPECT_EQ(data[16 * blk + 1], blk == 0 ? 0x04 : blk == 7 ? 0x03 : 0x00) << blk;
  EXPECT_EQ(data[0] >> 4, 0) << "the loop's first block must not depend on the samples before it";

  // Two passes through the loop, the history carried over as the SPU carries it:
  // the repeat sounds as the first pass did.
  SpuVoice v{};
  std::vector<int16_t> pass[2];
  for (auto& p : pass) {
    for (int blk = 0; blk < 8; ++blk) {
      spu_decode_block(v, &data[16 * blk]);
      p.insert(p.end(), v.samples, v.samples + 28);
    }
  }
  EXPECT_EQ(pass[0], pass[1]);
  // The first block has four bits and no prediction: half a step of 2,048 at
  // this amplitude. The others follow the sine within 4 %.
  double worst_first = 0, worst = 0;
  for (size_t i = 0; i < pass[1].size(); ++i) {
    const double error = std::abs(8192 * std::sin(2 * M_PI * 7 * double(i) / 224.0) - pass[1][i]);
    (i < 28 ? worst_first : worst) = std::max(i < 28 ? worst_first : worst, error);
  }
  EXPECT_LE(worst_first, 1024);
  EXPECT_LT(worst, 8192 * 0.04);
}

TEST(AdpcmTone, RefusesWhatCannotBeALoop) {
  qrtest::TempDir dir;
  const std::string out = " --out " + (dir / "t.c").string() + " --name t";
  for (const char* args : {"--blocks 1 --cycles 1 --amplitude 100", "--blocks 8 --cycles 0 --amplitude 100",
                           "--blocks 8 --cycles 112 --amplitude 100", "--blocks 8 --cycles 7 --amplitude 40000",
                           "--blocks 8 --cycles 7 --amplitude 100 --bogus 1"}) {
    const qrtest::CommandRun r = encode(std::string(args) + out);
    EXPECT_NE(r.status, 0) << args;
    EXPECT_NE(r.output.find("adpcm-tone: "), std::string::npos) << r.output;
  }
  EXPECT_NE(encode("--blocks 8 --cycles 7 --amplitude 100").status, 0);
}

}  // namespace
