// Packs the linked BIOS (raw bytes from its first ROM address) into the
// 512 KiB image: zero padding to the full size, and a refusal of any image
// whose CRC-32 is that of a console BIOS the runtime treats specially.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr size_t kImageSize = 0x80000;
constexpr uint32_t kReservedCrcs[] = {0x37157331u, 0xFF3EEB8Cu, 0x8D8CB7E4u, 0xD786F0B9u};

int fail(const std::string& message) {
  std::fprintf(stderr, "bios_pack: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: qr_bios_pack <raw> <image>");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return fail(std::string("cannot read ") + argv[1]);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > kImageSize)
    return fail("the linked BIOS is " + std::to_string(bytes.size()) + " bytes, more than the 512 KiB ROM");
  bytes.resize(kImageSize, 0);
  const uint32_t crc = static_cast<uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
  for (uint32_t reserved : kReservedCrcs) {
    if (crc == reserved) {
      char text[96];
      std::snprintf(text, sizeof text, "image CRC-32 0x%08X is that of a console BIOS; change the padding", crc);
      return fail(text);
    }
  }
  const std::string out = argv[2];
  const std::string tmp = out + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    f.flush();
    if (!f) return fail("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), out.c_str()) != 0) return fail("cannot rename " + tmp + " to " + out);
  return 0;
}
