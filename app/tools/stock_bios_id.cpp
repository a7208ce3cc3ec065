// Records the size and CRC-32 of the stock BIOS image the build made, as a
// header the program is compiled with; size 0 when there is no image.
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: stock_bios_id <image> <header>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<unsigned char> bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const unsigned long crc = bytes.empty() ? 0 : crc32(0L, bytes.data(), static_cast<uInt>(bytes.size()));
  const std::string tmp = std::string(argv[2]) + ".tmp";
  std::FILE* out = std::fopen(tmp.c_str(), "w");
  if (!out) return 1;
  std::fprintf(out, "#pragma once\n#define QR_STOCK_BIOS_SIZE %zuu\n#define QR_STOCK_BIOS_CRC32 0x%08lXu\n",
               bytes.size(), crc);
  if (std::fclose(out) != 0 || std::rename(tmp.c_str(), argv[2]) != 0) return 1;
  return 0;
}
