// adpcm-tone: encodes a looping sine as SPU ADPCM blocks and writes it as a C
// source file for a guest program.
//
//   adpcm-tone --out FILE.c --name SYMBOL --blocks N --cycles C --amplitude A
//
// The loop is N blocks (28 samples each) holding C whole cycles, so it repeats
// seamlessly: the first block carries the loop-start flag and uses no
// prediction (it does not depend on the samples before it, which differ between
// the first pass and every repeat), the last carries end-with-repeat. Every
// other block takes the filter and shift whose decoded samples lie closest to
// the sine, decoding exactly as the SPU does. The file defines SYMBOL (the
// bytes) and SYMBOL_size.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int32_t kFilterPos[5] = {0, 60, 115, 98, 122};
constexpr int32_t kFilterNeg[5] = {0, 0, -52, -55, -60};

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "adpcm-tone: %s\n", msg.c_str());
  std::exit(1);
}

int16_t clamp16(int32_t v) {
  return int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

struct Encoded {
  uint8_t bytes[16] = {};
  int16_t s1 = 0, s2 = 0;
  double error = 0;
};

// One block with the given filter and shift, starting from history s1, s2.
Encoded encode(const double* x, int filter, int shift, int16_t s1, int16_t s2) {
  Encoded e;
  e.bytes[0] = uint8_t(filter << 4 | shift);
  const double step = double(1 << 12) / double(1 << shift);
  for (int i = 0; i < 28; ++i) {
    const int32_t predicted = (kFilterPos[filter] * s1 + kFilterNeg[filter] * s2 + 32) >> 6;
    long n = std::lround((x[i] - predicted) / step);
    n = n < -8 ? -8 : n > 7 ? 7 : n;
    const int16_t t = int16_t(uint16_t(uint32_t(n) << 12));
    const int16_t sample = clamp16((int32_t(t) >> shift) + predicted);
    s2 = s1;
    s1 = sample;
    e.error += (x[i] - sample) * (x[i] - sample);
    e.bytes[2 + i / 2] |= uint8_t((uint32_t(n) & 0xF) << ((i & 1) * 4));
  }
  e.s1 = s1;
  e.s2 = s2;
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, name;
  long blocks = 0, cycles = 0, amplitude = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) die("missing value after " + a);
    const std::string v = argv[++i];
    if (a == "--out")
      out = v;
    else if (a == "--name")
      name = v;
    else if (a == "--blocks")
      blocks = std::strtol(v.c_str(), nullptr, 0);
    else if (a == "--cycles")
      cycles = std::strtol(v.c_str(), nullptr, 0);
    else if (a == "--amplitude")
      amplitude = std::strtol(v.c_str(), nullptr, 0);
    else
      die("unknown option " + a);
  }
  if (out.empty() || name.empty()) die("--out and --name are required");
  if (blocks < 2 || blocks > 4096 || cycles < 1 || cycles >= blocks * 14 || amplitude < 1 || amplitude > 32767)
    die("need 2..4096 blocks, 1 to fewer than 14 cycles per block, amplitude 1..32767");

  const size_t n = size_t(blocks) * 28;
  std::vector<double> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = double(amplitude) * std::sin(2 * M_PI * double(cycles) * double(i) / double(n));

  std::vector<uint8_t> data;
  int16_t s1 = 0, s2 = 0;
  for (long b = 0; b < blocks; ++b) {
    Encoded best;
    best.error = -1;
    for (int filter = 0; filter < (b == 0 ? 1 : 5); ++filter) {
      for (int shift = 0; shift <= 12; ++shift) {
        const Encoded e = encode(&x[size_t(b) * 28], filter, shift, s1, s2);
        if (best.error < 0 || e.error < best.error) best = e;
      }
    }
    best.bytes[1] = b == 0 ? 0x04 : b == blocks - 1 ? 0x03 : 0x00;
    s1 = best.s1;
    s2 = best.s2;
    data.insert(data.end(), best.bytes, best.bytes + 16);
  }

  std::string text = "/* Written by tools/adpcm_tone: " + std::to_string(blocks) + " blocks, " +
                     std::to_string(cycles) + " cycles, amplitude " + std::to_string(amplitude) + ". */\n";
  text += "const unsigned int " + name + "_size = " + std::to_string(data.size()) + ";\n";
  text += "const unsigned char " + name + "[] __attribute__((aligned(4))) = {";
  for (size_t i = 0; i < data.size(); ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X,", data[i]);
    text += (i % 16 == 0 ? "\n    " : " ") + std::string(hex);
  }
  text += "\n};\n";
  const std::string tmp = out + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) die("cannot write " + tmp);
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
  if (std::fclose(f) != 0 || !ok) die("cannot write " + tmp);
  if (std::rename(tmp.c_str(), out.c_str()) != 0) die("cannot rename " + tmp + " to " + out);
  return 0;
}
