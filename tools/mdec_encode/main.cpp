// mdec-encode: turns a small RGB picture (binary PPM, sides multiples of 16)
// into a motion-decoder command stream that a guest program sends by DMA as it
// stands: the quantisation tables, the scale table, then one decode command
// with every macroblock, column by column from the top left, for 15-bit output.
//
//   mdec-encode <picture.ppm> --c <out.c> --name <prefix>   C source for a guest program
//   mdec-encode <picture.ppm> --bin <out.bin>               the words, little-endian
//
// The C source defines <prefix>_stream (the words), <prefix>_stream_words,
// <prefix>_width and <prefix>_height.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Stream index k -> row-major cell of the 8 x 8 block (row = vertical frequency).
constexpr uint8_t kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                                 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                                 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kQuantScale = 6;  // the per-block scale in every DC word
constexpr uint16_t kEndOfBlock = 0xFE00;

struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
};

bool read_ppm(const std::string& path, Picture* out, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *error = "cannot open " + path;
    return false;
  }
  std::string magic;
  int maxval = 0;
  f >> magic >> out->w >> out->h >> maxval;
  f.get();
  if (!f || magic != "P6" || maxval != 255 || out->w <= 0 || out->h <= 0 || out->w % 16 || out->h % 16 ||
      out->w > 1024 || out->h > 512) {
    *error = path + ": not a binary PPM of 8-bit samples with sides multiples of 16 (at most 1024 x 512)";
    return false;
  }
  out->rgb.resize(static_cast<size_t>(out->w) * out->h * 3);
  if (!f.read(reinterpret_cast<char*>(out->rgb.data()), static_cast<std::streamsize>(out->rgb.size()))) {
    *error = path + ": the pixel data is truncated";
    return false;
  }
  return true;
}

// The quantisation table (stream order): a fine DC step, AC steps growing with frequency.
uint8_t quant(int k) {
  return static_cast<uint8_t>(k == 0 ? 2 : 2 + k / 16);
}

// The scale table the decoder's inverse transform uses (halfword 8k + n: row k, column n).
int16_t scale_entry(int k, int n) {
  const double c = k == 0 ? 1.0 / std::sqrt(2.0) : 1.0;
  return static_cast<int16_t>(std::floor(0x8000 * c * std::cos((2 * n + 1) * k * kPi / 16)));
}

int clamp(int v, int lo, int hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

// What the decoder makes of a level A with step L (DC: L = 0 marks the DC rule with Q[0]).
int dequantised_ac(int a, int l) {
  const int v = ((a * l) & ~7) * 2 + (a < 0 ? 8 : a > 0 ? -8 : 0);
  return clamp(v, -16384, 16383);
}
int dequantised_dc(int d, int q0) {
  const int v = d * q0 * 16 + (d < 0 ? 8 : d > 0 ? -8 : 0);
  return clamp(v, -16384, 16383);
}

// The level whose decoded value lies nearest to the wanted coefficient.
template <typename F>
int nearest_level(double wanted, double step, F decode) {
  const int guess = clamp(static_cast<int>(std::lround(wanted / step)), -512, 511);
  int best = guess;
  for (int a = guess - 1; a <= guess + 1; ++a) {
    if (a < -512 || a > 511) continue;
    if (std::fabs(decode(a) - wanted) < std::fabs(decode(best) - wanted)) best = a;
  }
  return best;
}

// One 8 x 8 block of signed samples (row-major) as run-length halfwords.
std::vector<uint16_t> encode_block(const double samples[64]) {
  std::vector<uint16_t> out;
  int levels[64];
  for (int k = 0; k < 64; ++k) {
    const int u = kZigZag[k] / 8, v = kZigZag[k] % 8;  // vertical, horizontal frequency
    double sum = 0;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        sum += samples[y * 8 + x] * std::cos((2 * y + 1) * u * kPi / 16) * std::cos((2 * x + 1) * v * kPi / 16);
    const double cu = u == 0 ? 1 / std::sqrt(2.0) : 1.0, cv = v == 0 ? 1 / std::sqrt(2.0) : 1.0;
    // The decoder's coefficients are 16 times the orthonormal transform's.
    const double coefficient = 16 * 0.25 * cu * cv * sum;
    if (k == 0) {
      levels[0] = nearest_level(coefficient, 16.0 * quant(0), [](int d) { return dequantised_dc(d, quant(0)); });
    } else {
      const int l = quant(k) * static_cast<int>(kQuantScale);
      levels[k] = nearest_level(coefficient, 2.0 * l, [l](int a) { return dequantised_ac(a, l); });
    }
  }
  out.push_back(static_cast<uint16_t>(kQuantScale << 10 | (levels[0] & 0x3FF)));
  int last = 0;
  for (int k = 1; k < 64; ++k) {
    if (!levels[k]) continue;
    out.push_back(static_cast<uint16_t>((k - last - 1) << 10 | (levels[k] & 0x3FF)));
    last = k;
  }
  // After coefficient 63 the decoder ends the block by itself.
  if (last != 63) out.push_back(kEndOfBlock);
  return out;
}

std::vector<uint32_t> encode(const Picture& p) {
  std::vector<uint32_t> words;
  // Quantisation tables (luminance, then colour: the same), 64 bytes each.
  words.push_back(0x40000001u);
  for (int table = 0; table < 2; ++table)
    for (int k = 0; k < 64; k += 4)
      words.push_back(quant(k) | quant(k + 1) << 8 | quant(k + 2) << 16 | static_cast<uint32_t>(quant(k + 3)) << 24);
  words.push_back(0x60000000u);
  for (int i = 0; i < 64; i += 2)
    words.push_back(static_cast<uint16_t>(scale_entry(i / 8, i % 8)) |
                    static_cast<uint32_t>(static_cast<uint16_t>(scale_entry((i + 1) / 8, (i + 1) % 8))) << 16);

  std::vector<std::vector<uint16_t>> blocks;
  for (int mx = 0; mx < p.w / 16; ++mx) {
    for (int my = 0; my < p.h / 16; ++my) {
      double y[4][64], cr[64] = {}, cb[64] = {};
      for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 16; ++c) {
          const uint8_t* px = &p.rgb[((static_cast<size_t>(my) * 16 + r) * p.w + mx * 16 + c) * 3];
          const double luma = 0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2];
          y[(r / 8) * 2 + c / 8][(r % 8) * 8 + c % 8] = luma - 128;
          cr[(r / 2) * 8 + c / 2] += (px[0] - luma) / 1.402 / 4;
          cb[(r / 2) * 8 + c / 2] += (px[2] - luma) / 1.772 / 4;
        }
      }
      blocks.push_back(encode_block(cr));
      blocks.push_back(encode_block(cb));
      for (const double* b : y) blocks.push_back(encode_block(b));
    }
  }
  size_t halfwords = 0;
  for (const auto& b : blocks) halfwords += b.size();
  // An odd count gets an explicit zero coefficient in a block that ends early,
  // rather than a padding end code that the decoder would take for data.
  if (halfwords % 2) {
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
      if (it->back() == kEndOfBlock) {
        it->insert(it->end() - 1, 0x0000);
        ++halfwords;
        break;
      }
    }
  }
  std::vector<uint16_t> data;
  for (const auto& b : blocks) data.insert(data.end(), b.begin(), b.end());
  if (data.size() % 2) data.push_back(kEndOfBlock);
  // 15-bit output (depth 3).
  words.push_back(0x38000000u | static_cast<uint32_t>(data.size() / 2));
  for (size_t i = 0; i < data.size(); i += 2) words.push_back(data[i] | static_cast<uint32_t>(data[i + 1]) << 16);
  return words;
}

bool write_file(const std::string& path, const std::string& bytes) {
  // Written beside the target and renamed, so a failed run leaves no half file.
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: mdec-encode <picture.ppm> --c <out.c> --name <prefix>\n"
               "       mdec-encode <picture.ppm> --bin <out.bin>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string in, c_out, bin_out, name;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--c" || a == "--bin" || a == "--name") && i + 1 < argc) {
      (a == "--c" ? c_out : a == "--bin" ? bin_out : name) = argv[++i];
    } else if (in.empty() && a.rfind("--", 0) != 0) {
      in = a;
    } else {
      return usage();
    }
  }
  if (in.empty() || (c_out.empty() == bin_out.empty()) || (!c_out.empty() && name.empty())) return usage();
  Picture p;
  std::string error;
  if (!read_ppm(in, &p, &error)) {
    std::fprintf(stderr, "mdec-encode: %s\n", error.c_str());
    return 1;
  }
  const std::vector<uint32_t> words = encode(p);
  std::string bytes;
  if (!bin_out.empty()) {
    for (uint32_t w : words)
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>(w >> (8 * b)));
  } else {
    char line[64];
    bytes = "/* Generated by mdec-encode from " + in + ". */\n#include <stdint.h>\n\n";
    std::snprintf(line, sizeof line, "const uint32_t %s_width = %d;\n", name.c_str(), p.w);
    bytes += line;
    std::snprintf(line, sizeof line, "const uint32_t %s_height = %d;\n", name.c_str(), p.h);
    bytes += line;
    std::snprintf(line, sizeof line, "const uint32_t %s_stream_words = %zu;\n", name.c_str(), words.size());
    bytes += line;
    bytes += "const uint32_t " + name + "_stream[] __attribute__((aligned(4))) = {";
    for (size_t i = 0; i < words.size(); ++i) {
      std::snprintf(line, sizeof line, "%s0x%08Xu,", i % 8 ? " " : "\n    ", words[i]);
      bytes += line;
    }
    bytes += "\n};\n";
  }
  const std::string& out = bin_out.empty() ? c_out : bin_out;
  if (!write_file(out, bytes)) {
    std::fprintf(stderr, "mdec-encode: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
