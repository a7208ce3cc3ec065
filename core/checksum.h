#pragma once
// CRC-32 and SHA-256 shared by the whole runtime.
#include <cstdint>

// Raw running CRC-32 register (reflected polynomial 0xEDB88320), no inversion on
// entry or exit: start from 0xFFFFFFFF, chain calls, invert the final value.
uint32_t crc32_update(uint32_t crc, const void* data, uint64_t size);

// Which CRC-32 path runs over long buffers: the slice-by-8 tables, or
// carry-less multiply folding when the CPU has it (chosen on first use).
enum class Crc32Impl { Auto, Portable, Clmul };
bool crc32_select_impl(Crc32Impl impl);

// Finished CRC-32 (zlib / PNG / ISO-HDLC) of one buffer.
uint32_t crc32(const void* data, uint64_t size);

struct Sha256Ctx {
  uint32_t state[8];
  uint64_t total;
  uint8_t block[64];
  uint64_t fill;
};

void sha256_init(Sha256Ctx* ctx);
void sha256_update(Sha256Ctx* ctx, const void* data, uint64_t len);
// Writes the digest; the context yields one digest only (start again with sha256_init).
void sha256_final(Sha256Ctx* ctx, uint8_t out[32]);
void sha256(const void* data, uint64_t len, uint8_t out[32]);

// Compression of whole 64-byte blocks into ctx->state.
void sha256_transform(Sha256Ctx* ctx, const uint8_t block[64]);

// Which block compression runs: the portable one, or the CPU's SHA extensions
// when it has them (chosen automatically on first use). Selecting an
// implementation the CPU lacks fails and changes nothing.
enum class Sha256Impl { Auto, Portable, ShaNi };
bool sha256_select_impl(Sha256Impl impl);
bool sha256_shani_available();
