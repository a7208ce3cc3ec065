// The minimal PNG writer: 8-bit RGB, one IDAT of stored deflate blocks.
#include <cstdlib>
#include <cstring>

#include "diag/dbg_hooks.h"

namespace {

// Encodes an RGB buffer as a PNG on an open stdio stream. The image writer sends the signature and
// header first, then builds the filtered rows and the zlib stream around them in memory, so the
// IDAT length is known before its first byte goes out. Each piece passes through the chunk writer,
// which adds the length and the CRC. The CRC table is shared by all calls and filled by the first
// one.
uint32_t g_crc_table[256];
bool g_crc_ready = false;

uint32_t png_crc(uint32_t crc, const uint8_t* p, size_t n) {
  if (!g_crc_ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      g_crc_table[i] = c;
    }
    g_crc_ready = true;
  }
  for (size_t i = 0; i < n; ++i) crc = g_crc_table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

void be32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

}  // namespace

void dbg_png_write_chunk(FILE* f, const char type[4], const uint8_t* data, uint32_t length) {
  uint8_t head[8];
  be32(head, length);
  std::memcpy(head + 4, type, 4);
  std::fwrite(head, 1, 8, f);
  if (length) std::fwrite(data, 1, length, f);
  // The CRC covers the type and the data but not the length, so it starts at head + 4.
  uint32_t crc = png_crc(0xFFFFFFFFu, head + 4, 4);
  if (length) crc = png_crc(crc, data, length);
  uint8_t tail[4];
  be32(tail, crc ^ 0xFFFFFFFFu);
  std::fwrite(tail, 1, 4, f);
}

int32_t dbg_png_write_rgb(FILE* f, const uint8_t* rgb, int32_t width, int32_t height) {
  if (!f || !rgb || width <= 0 || height <= 0) return 0;
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::fwrite(kSig, 1, 8, f);
  uint8_t ihdr[13];
  be32(ihdr, static_cast<uint32_t>(width));
  be32(ihdr + 4, static_cast<uint32_t>(height));
  ihdr[8] = 8;
  ihdr[9] = 2;
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  dbg_png_write_chunk(f, "IHDR", ihdr, 13);
  // Each row gains one leading filter byte, 0 for no filter. A 2 by 3 image has rows of 7 bytes
  // and 21 raw bytes.
  const size_t row = 3 * static_cast<size_t>(width) + 1;
  const size_t raw_len = row * static_cast<size_t>(height);
  uint8_t* raw = static_cast<uint8_t*>(std::malloc(raw_len));
  // From here on a return of 0 leaves the signature and IHDR already written to the stream.
  if (!raw) return 0;
  for (int32_t y = 0; y < height; ++y) {
    raw[y * row] = 0;
    std::memcpy(raw + y * row + 1, rgb + static_cast<size_t>(y) * (row - 1), row - 1);
  }
  // A stored block holds at most 65,535 bytes, as its length field has 16 bits. For 70,000 raw
  // bytes this gives 2 blocks and a z_len of 2 + 10 + 70,000 + 4 = 70,016.
  const size_t blocks = raw_len / 65535 + (raw_len % 65535 ? 1 : 0);
  const size_t z_len = 2 + blocks * 5 + raw_len + 4;
  if (z_len > 0xFFFFFFFFu) {
    std::free(raw);
    return 0;
  }
  uint8_t* z = static_cast<uint8_t*>(std::malloc(z_len));
  if (!z) {
    std::free(raw);
    return 0;
  }
  size_t o = 0;
  z[o++] = 0x78;
  z[o++] = 0x01;
  for (size_t at = 0; at < raw_len;) {
    const size_t n = raw_len - at < 65535 ? raw_len - at : 65535;
    // The first byte is 1 just for the last block. The length and its complement follow, low byte
    // first, unlike the big-endian fields elsewhere in a PNG.
    z[o++] = at + n == raw_len ? 1 : 0;
    z[o++] = static_cast<uint8_t>(n);
    z[o++] = static_cast<uint8_t>(n >> 8);
    z[o++] = static_cast<uint8_t>(~n);
    z[o++] = static_cast<uint8_t>(~n >> 8);
    std::memcpy(z + o, raw + at, n);
    o += n;
    at += n;
  }
  // Adler-32 with the sums reduced every 5,552 bytes, before they can overflow.
  uint32_t a = 1, b = 0;
  for (size_t at = 0; at < raw_len;) {
    const size_t n = raw_len - at < 5552 ? raw_len - at : 5552;
    for (size_t i = 0; i < n; ++i) {
      a += raw[at + i];
      b += a;
    }
    a %= 65521;
    b %= 65521;
    at += n;
  }
  be32(z + o, (b << 16) | a);
  o += 4;
  dbg_png_write_chunk(f, "IDAT", z, static_cast<uint32_t>(o));
  dbg_png_write_chunk(f, "IEND", nullptr, 0);
  std::free(z);
  std::free(raw);
  return std::ferror(f) ? 0 : 1;
}
