// tools/mdec_encode: the stream it writes, sent to the motion decoder as a
// guest sends it, gives back the picture it was made from (15-bit, macroblocks
// column by column), close to the source; bad pictures are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/hooks/device_services.h"
#include "devices/mdec.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kData = 0x1F801820u, kControl = 0x1F801824u;

struct Rgb {
  int r, g, b;
};

qrtest::CommandRun encode(const std::string& args) {
  return qrtest::run_command(qrtest::build_path("tools/mdec_encode/mdec-encode").string() + " " + args + " 2>&1");
}

void write_ppm(const std::filesystem::path& path, int w, int h, const std::vector<Rgb>& px) {
  std::string bytes = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (const Rgb& p : px) {
    bytes.push_back(static_cast<char>(p.r));
    bytes.push_back(static_cast<char>(p.g));
    bytes.push_back(static_cast<char>(p.b));
  }
  qrtest::write_text(path, bytes);
}

// Sends every word through the data port and reads the 15-bit output back as
// a w x h picture.
std::vector<uint16_t> decode(const std::vector<uint8_t>& stream, int w, int h, uint32_t* stop_reason) {
  mdec_init_tables();
  mdec_write(kControl, 0x80000000u);
  for (size_t i = 0; i + 4 <= stream.size(); i += 4)
    mdec_write(kData,
               stream[i] | stream[i + 1] << 8 | stream[i + 2] << 16 | static_cast<uint32_t>(stream[i + 3]) << 24);
  MdecStateSnapshot s{};
  mdec_get_state(&s);
  *stop_reason = s.decode_stop_reason;
  std::vector<uint16_t> out(static_cast<size_t>(w) * h);
  const int rows = h / 16;
  for (int m = 0; m < (w / 16) * rows; ++m) {
    for (int i = 0; i < 128; ++i) {
      const uint32_t word = mdec_read(kData);
      const int y = (m % rows) * 16 + i / 8, x = (m / rows) * 16 + (i % 8) * 2;
      out[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(word);
      out[static_cast<size_t>(y) * w + x + 1] = static_cast<uint16_t>(word >> 16);
    }
  }
  EXPECT_FALSE(mdec_output_pending());
  return out;
}

TEST(MdecEncode, TheDecodedStreamGivesBackThePicture) {
  qrtest::TempDir dir;
  constexpr int kW = 48, kH = 32;
  std::vector<Rgb> px;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      // Smooth gradients in every channel, a hard-edged bright square in a
      // second macroblock column.
      Rgb p{x * 5, 40 + y * 6, 220 - x * 3 - y * 2};
      if (x >= 20 && x < 28 && y >= 4 && y < 20) p = {250, 240, 40};
      px.push_back(p);
    }
  write_ppm(dir / "in.ppm", kW, kH, px);
  const qrtest::CommandRun run = encode((dir / "in.ppm").string() + " --bin " + (dir / "out.bin").string());
  ASSERT_EQ(run.status, 0) << run.output;
  uint32_t stop = 0;
  const std::vector<uint16_t> got = decode(qrtest::read_file(dir / "out.bin"), kW, kH, &stop);
  EXPECT_EQ(stop, 1u) << "the input should end exactly after the last macroblock";
  double total = 0;
  int worst = 0;
  for (int i = 0; i < kW * kH; ++i) {
    const int want[3] = {px[i].r >> 3, px[i].g >> 3, px[i].b >> 3};
    for (int c = 0; c < 3; ++c) {
      const int err = std::abs(((got[i] >> (5 * c)) & 31) - want[c]);
      total += err;
      worst = std::max(worst, err);
    }
  }
  // Chroma is kept at half resolution, so the square's edges may bleed a little.
  EXPECT_LT(total / (kW * kH * 3), 1.0);
  EXPECT_LE(worst, 10);
}

TEST(MdecEncode, RefusesPicturesItCannotEncode) {
  qrtest::TempDir dir;
  write_ppm(dir / "odd.ppm", 24, 16, std::vector<Rgb>(24 * 16, Rgb{1, 2, 3}));
  qrtest::write_text(dir / "short.ppm", "P6\n16 16\n255\nabc");
  for (const char* name : {"odd.ppm", "short.ppm", "missing.ppm"}) {
    const qrtest::CommandRun run = encode((dir / name).string() + " --bin " + (dir / "out.bin").string());
    EXPECT_EQ(run.status, 1) << name;
    EXPECT_NE(run.output.find("mdec-encode: "), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.bin")) << name;
  }
  EXPECT_EQ(encode((dir / "odd.ppm").string()).status, 2);
}

}  // namespace
