#include "core/png_writer.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/checksum.h"
#include "platform/user_file.h"

namespace {

void* (*g_alloc)(size_t) = std::malloc;

constexpr uint32_t kStoredBlockMax = 65535;
constexpr uint32_t kAdlerModulus = 65521;
// The largest run over which the Adler-32 sums cannot overflow 32 bits.
constexpr size_t kAdlerRun = 5552;

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

struct Adler32 {
  uint32_t a = 1;
  uint32_t b = 0;
  void update(const uint8_t* p, size_t n) {
    while (n > 0) {
      const size_t run = n < kAdlerRun ? n : kAdlerRun;
      for (size_t i = 0; i < run; ++i) {
        a += p[i];
        b += a;
      }
      a %= kAdlerModulus;
      b %= kAdlerModulus;
      p += run;
      n -= run;
    }
  }
  uint32_t value() const { return (b << 16) | a; }
};

// Lays the filtered rows into stored deflate blocks as they arrive.
struct StoredStream {
  uint8_t* out;
  size_t pos;
  uint64_t total;       // filtered bytes of the whole image
  uint64_t written;     // filtered bytes so far
  uint32_t block_left;  // room left in the current block
  Adler32 adler;

  void open_block() {
    const uint64_t rest = total - written;
    const uint32_t len = rest < kStoredBlockMax ? static_cast<uint32_t>(rest) : kStoredBlockMax;
    out[pos++] = (written + len == total) ? 1 : 0;  // BFINAL, block type 00
    out[pos++] = static_cast<uint8_t>(len);
    out[pos++] = static_cast<uint8_t>(len >> 8);
    out[pos++] = static_cast<uint8_t>(~len);
    out[pos++] = static_cast<uint8_t>(~len >> 8);
    block_left = len;
  }

  void put(const uint8_t* p, size_t n) {
    adler.update(p, n);
    while (n > 0) {
      if (block_left == 0) open_block();
      const size_t take = n < block_left ? n : block_left;
      std::memcpy(out + pos, p, take);
      pos += take;
      written += take;
      block_left -= static_cast<uint32_t>(take);
      p += take;
      n -= take;
    }
  }
};

}  // namespace

void png_alloc_set(void* (*alloc)(size_t size)) {
  g_alloc = alloc ? alloc : std::malloc;
}

void* png_alloc(size_t size) {
  return g_alloc(size);
}

int png_write_chunk(FILE* file, const char type[4], const uint8_t* data, uint32_t length) {
  uint8_t head[8];
  put_be32(head, length);
  std::memcpy(head + 4, type, 4);
  uint32_t crc = crc32_update(0xFFFFFFFFu, type, 4);
  if (length > 0) crc = crc32_update(crc, data, length);
  uint8_t tail[4];
  put_be32(tail, ~crc);
  bool ok = std::fwrite(head, 1, 8, file) == 8;
  if (length > 0) ok = std::fwrite(data, 1, length, file) == length && ok;
  ok = std::fwrite(tail, 1, 4, file) == 4 && ok;
  return ok ? 1 : 0;
}

namespace {

// channels 3 (colour type 2, RGB) or 4 (colour type 6, RGBA).
int write_stored(FILE* file, const uint8_t* rgb, int width, int height, int channels) {
  if (!file || width < 0 || height < 0) return 0;
  const uint64_t row = 1 + channels * static_cast<uint64_t>(width);
  const uint64_t filtered = row * static_cast<uint64_t>(height);
  if (filtered > 0 && !rgb && width > 0) return 0;
  const uint64_t blocks = filtered > 0 ? (filtered + kStoredBlockMax - 1) / kStoredBlockMax : 1;
  // Header, blocks with their 5-byte heads (one empty final block for an empty
  // image), Adler-32.
  const uint64_t stream_size = 2 + filtered + blocks * 5 + 4;
  // A chunk length is limited to 2^31 - 1 bytes.
  if (stream_size > 0x7FFFFFFFu) return 0;

  uint8_t* stream = static_cast<uint8_t*>(png_alloc(static_cast<size_t>(stream_size)));
  if (!stream) return 0;
  StoredStream s{stream, 0, filtered, 0, 0, {}};
  stream[s.pos++] = 0x78;
  stream[s.pos++] = 0x01;
  if (filtered == 0) s.open_block();
  const uint8_t filter_none = 0;
  const size_t row_bytes = static_cast<size_t>(width) * channels;
  for (int y = 0; y < height; ++y) {
    s.put(&filter_none, 1);
    if (row_bytes > 0) s.put(rgb + static_cast<size_t>(y) * row_bytes, row_bytes);
  }
  put_be32(stream + s.pos, s.adler.value());
  s.pos += 4;

  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  uint8_t ihdr[13];
  put_be32(ihdr, static_cast<uint32_t>(width));
  put_be32(ihdr + 4, static_cast<uint32_t>(height));
  ihdr[8] = 8;   // bit depth
  ihdr[9] = channels == 4 ? 6 : 2;  // colour type RGBA or RGB
  ihdr[10] = 0;  // compression
  ihdr[11] = 0;  // filter
  ihdr[12] = 0;  // interlace
  bool ok = std::fwrite(kSignature, 1, 8, file) == 8;
  ok = png_write_chunk(file, "IHDR", ihdr, 13) && ok;
  ok = png_write_chunk(file, "IDAT", stream, static_cast<uint32_t>(s.pos)) && ok;
  std::free(stream);
  ok = png_write_chunk(file, "IEND", nullptr, 0) && ok;
  return ok && !std::ferror(file) ? 1 : 0;
}

}  // namespace

int png_write_stored(FILE* file, const uint8_t* rgb, int width, int height) {
  return write_stored(file, rgb, width, height, 3);
}

int png_write_stored_rgba(FILE* file, const uint8_t* rgba, int width, int height) {
  return write_stored(file, rgba, width, height, 4);
}

int png_save_file(const char* path, const uint8_t* rgb, int width, int height) {
  if (!path || !path[0]) return 0;
  // The image is encoded in memory first, so nothing reaches the folder unless
  // the whole file can be written.
  char* bytes = nullptr;
  size_t size = 0;
  FILE* memory = open_memstream(&bytes, &size);
  if (!memory) return 0;
  bool ok = png_write_stored(memory, rgb, width, height) == 1;
  ok = std::fclose(memory) == 0 && ok;
  static std::atomic<uint32_t> sequence{0};
  // Same folder as the target, so the rename never crosses a file system.
  const std::string temp = std::string(path) + ".partial-" + std::to_string(static_cast<long>(getpid())) + "-" +
                           std::to_string(sequence.fetch_add(1, std::memory_order_relaxed));
  ok = ok && !user_file_publish(path, temp, bytes, size);
  std::free(bytes);
  return ok ? 1 : 0;
}
