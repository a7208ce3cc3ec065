/*
 * Streams a file through one heap buffer into the hash context, so memory use does not grow with
 * the file.
 */
#include "mods/file_sha256.h"

#include <cstdio>
#include <memory>

#include "core/checksum.h"

int file_sha256(const std::filesystem::path& path, uint8_t digest[32]) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return 1;
  constexpr size_t kPiece = 1u << 20;
  std::unique_ptr<uint8_t[]> buf;
  try {
    buf.reset(new uint8_t[kPiece]);
  } catch (...) {
    return 2;
  }
  Sha256Ctx ctx;
  sha256_init(&ctx);
  for (;;) {
    size_t n = std::fread(buf.get(), 1, kPiece, f.get());
    if (n > 0) sha256_update(&ctx, buf.get(), n);
    // A short count means end of file or a read error; ferror tells them apart before digest is
    // written.
    if (n < kPiece) break;
  }
  if (std::ferror(f.get())) return 2;
  sha256_final(&ctx, digest);
  return 0;
}
