/*
 * Computes CRC-32 and SHA-256 over byte buffers, each through portable code or x86 instructions
 * picked at run time. The CRC path folds large buffers with carry-less multiplies when the CPU
 * allows it and passes the remaining tail to lookup tables; both steps carry the same raw
 * register, so they chain freely. Streaming SHA-256 runs init, then updates, then final, with the
 * context holding the running state, a partial block and the byte count. The implementation
 * choices are process-wide atomics, filled in on first use and replaceable through the select
 * functions.
 */
#include "core/checksum.h"

#include <atomic>
#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define QR_SHA_X86 1
#endif

// ---------------------------------------------------------------------------
// CRC-32, slice-by-8

namespace {

// Built on first use and kept; one-time initialisation keeps a second thread
// from reading a table still being filled.
uint32_t g_crc_slices[8][256];
std::once_flag g_crc_byte_once;
std::once_flag g_crc_slice_once;

// Row 0 holds the effect of one byte on an otherwise zero register, in reflected bit order (low
// bit first). Entry 0x80 shifts down seven times to 1, and the eighth step then leaves 0xEDB88320.
void crc_build_byte_table() {
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    g_crc_slices[0][n] = c;
  }
}

// Row k entry n is the CRC of byte n followed by k zero bytes, so each row derives from the one
// before it plus row 0.
void crc_build_slice_tables() {
  for (int k = 1; k < 8; ++k) {
    for (int n = 0; n < 256; ++n) {
      uint32_t prev = g_crc_slices[k - 1][n];
      g_crc_slices[k][n] = (prev >> 8) ^ g_crc_slices[0][prev & 0xFF];
    }
  }
}

// The order matters: the slice rows are computed from row 0, so the byte table must be complete
// first.
inline void crc_tables_ready() {
  std::call_once(g_crc_byte_once, crc_build_byte_table);
  std::call_once(g_crc_slice_once, crc_build_slice_tables);
}

// memcpy permits unaligned input. The swap on big-endian hosts keeps the first byte in memory in
// the low bits, where the reflected CRC expects it.
inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

}  // namespace

namespace {

// Works on the raw register, with no inversion at entry or exit. Each round takes eight bytes; the
// 0 to 7 left over go one at a time through row 0.
uint32_t crc32_slice8(uint32_t crc, const uint8_t* p, uint64_t size) {
  crc_tables_ready();
  const uint32_t(*S)[256] = g_crc_slices;
  while (size >= 8) {
    // The old register overlaps only the first four bytes. The first byte has seven more after it
    // in the group, hence row 7, while the last byte uses row 0.
    uint32_t lo = load_le32(p) ^ crc;
    uint32_t hi = load_le32(p + 4);
    crc = S[7][lo & 0xFF] ^ S[6][(lo >> 8) & 0xFF] ^ S[5][(lo >> 16) & 0xFF] ^ S[4][lo >> 24] ^ S[3][hi & 0xFF] ^
          S[2][(hi >> 8) & 0xFF] ^ S[1][(hi >> 16) & 0xFF] ^ S[0][hi >> 24];
    p += 8;
    size -= 8;
  }
  while (size--) crc = (crc >> 8) ^ S[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#ifdef QR_SHA_X86
// Carry-less multiply folding (four 128-bit lanes, then one, then a Barrett
// reduction) for long buffers; the register is the same raw CRC the table path
// keeps. Needs size >= 64 and a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) inline __m128i clmul_ld(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Moves the accumulator past the next 16 bytes: its low and high halves are multiplied by their
// own constants, and both products are XORed into the new data.
__attribute__((target("pclmul,sse4.1"))) inline __m128i clmul_fold1(__m128i acc, __m128i next, __m128i k) {
  __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  acc = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(acc, next), lo);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_fold(uint32_t crc, const uint8_t* buf, uint64_t len) {
  // The aligned loads below need 16-byte alignment. k1k2 carries a lane over 64 bytes, k3k4 over
  // 16.
  alignas(16) static const uint64_t k1k2[2] = {0x0154442bd4ull, 0x01c6e41596ull};
  alignas(16) static const uint64_t k3k4[2] = {0x01751997d0ull, 0x00ccaa009eull};
  alignas(16) static const uint64_t k5k0[2] = {0x0163cd6124ull, 0};
  alignas(16) static const uint64_t poly[2] = {0x01db710641ull, 0x01f7011641ull};
  __m128i x1 = clmul_ld(buf), x2 = clmul_ld(buf + 16), x3 = clmul_ld(buf + 32), x4 = clmul_ld(buf + 48);
  // The incoming register goes into the first four message bytes, just as the table path XORs it
  // into its first word. This is what lets a fold continue an earlier CRC.
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(int(crc)));
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  buf += 64;
  len -= 64;
  // The four lanes advance independently, 64 bytes per turn. With 288 bytes, 64 are loaded up
  // front, three turns take 192 and the single-lane loop below takes the last 32.
  while (len >= 64) {
    __m128i a1 = _mm_clmulepi64_si128(x1, k, 0x00), a2 = _mm_clmulepi64_si128(x2, k, 0x00);
    __m128i a3 = _mm_clmulepi64_si128(x3, k, 0x00), a4 = _mm_clmulepi64_si128(x4, k, 0x00);
    x1 = _mm_clmulepi64_si128(x1, k, 0x11);
    x2 = _mm_clmulepi64_si128(x2, k, 0x11);
    x3 = _mm_clmulepi64_si128(x3, k, 0x11);
    x4 = _mm_clmulepi64_si128(x4, k, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, a1), clmul_ld(buf));
    x2 = _mm_xor_si128(_mm_xor_si128(x2, a2), clmul_ld(buf + 16));
    x3 = _mm_xor_si128(_mm_xor_si128(x3, a3), clmul_ld(buf + 32));
    x4 = _mm_xor_si128(_mm_xor_si128(x4, a4), clmul_ld(buf + 48));
    buf += 64;
    len -= 64;
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  // Merges the lanes in message order, since each fold moves the accumulated part 16 bytes further
  // along.
  x1 = clmul_fold1(x1, x2, k);
  x1 = clmul_fold1(x1, x3, k);
  x1 = clmul_fold1(x1, x4, k);
  while (len >= 16) {
    x1 = clmul_fold1(x1, clmul_ld(buf), k);
    buf += 16;
    len -= 16;
  }
  // 128 -> 64 bits.
  x2 = _mm_clmulepi64_si128(x1, k, 0x10);
  const __m128i mask32 = _mm_setr_epi32(-1, 0, -1, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, mask32);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k, 0x00), x2);
  // Barrett reduction to 32 bits.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_and_si128(x1, mask32);
  x2 = _mm_clmulepi64_si128(x2, k, 0x10);
  x2 = _mm_and_si128(x2, mask32);
  x2 = _mm_clmulepi64_si128(x2, k, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  // The reduced remainder ends up in the second 32-bit word, not the lowest.
  return uint32_t(_mm_extract_epi32(x1, 1));
}

bool cpu_has_pclmul() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // ECX bit 1 is PCLMULQDQ and bit 19 is SSE4.1, the two features named in the target attributes
  // of the folding functions. Running those without this check could raise an illegal instruction.
  return (c & (1u << 1)) && (c & (1u << 19));
}
#endif

// 0 unread, 1 table only, 2 folding allowed.
std::atomic<int> g_crc_mode{0};

// Threads that detect at the same time reach the same answer, and no other data is published
// through the value, so relaxed ordering is enough.
int crc_mode() {
  int m = g_crc_mode.load(std::memory_order_relaxed);
  if (!m) {
    m = 1;
#ifdef QR_SHA_X86
    if (cpu_has_pclmul()) m = 2;
#endif
    g_crc_mode.store(m, std::memory_order_relaxed);
  }
  return m;
}

}  // namespace

// Auto only clears the cached mode, so detection runs again at the next large buffer. A false
// return leaves the previous choice in place.
bool crc32_select_impl(Crc32Impl impl) {
  switch (impl) {
    case Crc32Impl::Auto:
      g_crc_mode.store(0, std::memory_order_relaxed);
      return true;
    case Crc32Impl::Portable:
      g_crc_mode.store(1, std::memory_order_relaxed);
      return true;
    case Crc32Impl::Clmul:
#ifdef QR_SHA_X86
      if (!cpu_has_pclmul()) return false;
      g_crc_mode.store(2, std::memory_order_relaxed);
      return true;
#else
      return false;
#endif
  }
  return false;
}

// Takes and returns the raw register, so a stream starts from 0xFFFFFFFF and is inverted once
// after the last piece. An empty piece returns before the pointer is used.
uint32_t crc32_update(uint32_t crc, const void* data, uint64_t size) {
  if (size == 0) return crc;
  const uint8_t* p = static_cast<const uint8_t*>(data);
#ifdef QR_SHA_X86
  // The fold needs a multiple of 16. For 300 bytes it takes 288, and the tables finish the other
  // 12.
  if (size >= 256 && crc_mode() == 2) {
    const uint64_t bulk = size & ~uint64_t(15);
    crc = crc32_fold(crc, p, bulk);
    p += bulk;
    size -= bulk;
  }
#endif
  return crc32_slice8(crc, p, size);
}

// Empty input gives 0, the inverse of the untouched starting register.
uint32_t crc32(const void* data, uint64_t size) {
  return ~crc32_update(0xFFFFFFFFu, data, size);
}

// ---------------------------------------------------------------------------
// SHA-256

namespace {

// Aligned to 16 because the SHA extension path loads four constants at a time with an aligned
// load.
alignas(16) const uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie in 1 to 31; zero would shift by 32, which is undefined.
inline uint32_t rotr(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}
inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Additions wrap modulo 2^32 as the algorithm requires. The working variables are added back into
// the state after each block, which chains the blocks together.
void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, uint64_t nblocks) {
  for (; nblocks; --nblocks, data += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K256[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef QR_SHA_X86
// The SHA extensions keep the state as the register pairs ABEF and CDGH.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_shani(uint32_t state[8], const uint8_t* data,
                                                                     uint64_t nblocks) {
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i st1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  // From lowest lane up, the loads give a,b,c,d and e,f,g,h. The shuffles, align and blend
  // rearrange them to f,e,b,a in st0 and h,g,d,c in st1, the layout the round instruction expects.
  tmp = _mm_shuffle_epi32(tmp, 0xB1);
  st1 = _mm_shuffle_epi32(st1, 0x1B);
  __m128i st0 = _mm_alignr_epi8(tmp, st1, 8);
  st1 = _mm_blend_epi16(st1, tmp, 0xF0);

  for (; nblocks; --nblocks, data += 64) {
    const __m128i save0 = st0, save1 = st1;
    __m128i w[4];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      __m128i m;
      if (i < 4) {
        m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), bswap);
      } else {
        // w[i&3] still holds the words of group i-4, the others i-3, i-2, i-1.
        __m128i t = _mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]);
        // Supplies the w[t-7] terms. For words 16 to 19 it joins words 9 to 11 of one group with
        // word 12 of the next.
        t = _mm_add_epi32(t, _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
        m = _mm_sha256msg2_epu32(t, w[(i + 3) & 3]);
      }
      w[i & 3] = m;
      __m128i k = _mm_add_epi32(m, _mm_load_si128(reinterpret_cast<const __m128i*>(&K256[4 * i])));
      // Each instruction performs two rounds and returns the new ABEF, while the old ABEF serves
      // as the new CDGH. The registers therefore swap roles, and the second call, fed the upper
      // two constants, swaps them back.
      st1 = _mm_sha256rnds2_epu32(st1, st0, k);
      k = _mm_shuffle_epi32(k, 0x0E);
      st0 = _mm_sha256rnds2_epu32(st0, st1, k);
    }
    st0 = _mm_add_epi32(st0, save0);
    st1 = _mm_add_epi32(st1, save1);
  }

  // Undoes the packing so that state returns to plain a to h order, as the portable function
  // leaves it.
  tmp = _mm_shuffle_epi32(st0, 0x1B);
  st1 = _mm_shuffle_epi32(st1, 0xB1);
  st0 = _mm_blend_epi16(tmp, st1, 0xF0);
  st1 = _mm_alignr_epi8(st1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), st0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), st1);
}

bool cpu_has_shani() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // Both bits are saved here because the leaf 7 query overwrites c.
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29));
}
#endif

using BlocksFn = void (*)(uint32_t*, const uint8_t*, uint64_t);
std::atomic<BlocksFn> g_sha_blocks{nullptr};

BlocksFn sha_blocks() {
  BlocksFn fn = g_sha_blocks.load(std::memory_order_relaxed);
  if (!fn) {
    fn = sha256_blocks_portable;
#ifdef QR_SHA_X86
    if (cpu_has_shani()) fn = sha256_blocks_shani;
#endif
    g_sha_blocks.store(fn, std::memory_order_relaxed);
  }
  return fn;
}

void write_digest(const uint32_t state[8], uint8_t out[32]) {
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = uint8_t(state[i] >> 24);
    out[4 * i + 1] = uint8_t(state[i] >> 16);
    out[4 * i + 2] = uint8_t(state[i] >> 8);
    out[4 * i + 3] = uint8_t(state[i]);
  }
}

}  // namespace

bool sha256_shani_available() {
#ifdef QR_SHA_X86
  return cpu_has_shani();
#else
  return false;
#endif
}

// Follows the same contract as the CRC selector: Auto forces fresh detection, and a refused choice
// changes nothing.
bool sha256_select_impl(Sha256Impl impl) {
  switch (impl) {
    case Sha256Impl::Auto:
      g_sha_blocks.store(nullptr, std::memory_order_relaxed);
      return true;
    case Sha256Impl::Portable:
      g_sha_blocks.store(sha256_blocks_portable, std::memory_order_relaxed);
      return true;
    case Sha256Impl::ShaNi:
#ifdef QR_SHA_X86
      if (!cpu_has_shani()) return false;
      g_sha_blocks.store(sha256_blocks_shani, std::memory_order_relaxed);
      return true;
#else
      return false;
#endif
  }
  return false;
}

// Advances only the state; the byte count and buffered data stay as they were.
void sha256_transform(Sha256Ctx* ctx, const uint8_t block[64]) {
  sha_blocks()(ctx->state, block, 1);
}

void sha256_init(Sha256Ctx* ctx) {
  static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(ctx->state, iv, sizeof iv);
  ctx->total = 0;
  ctx->fill = 0;
}

// Between calls fill stays below 64. With 60 bytes buffered and 100 arriving, 4 complete the
// block, 64 are hashed straight from the caller's memory and 32 are kept.
void sha256_update(Sha256Ctx* ctx, const void* data, uint64_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  ctx->total += len;
  if (ctx->fill) {
    uint64_t take = 64 - ctx->fill < len ? 64 - ctx->fill : len;
    std::memcpy(ctx->block + ctx->fill, p, take);
    ctx->fill += take;
    p += take;
    len -= take;
    if (ctx->fill < 64) return;
    sha_blocks()(ctx->state, ctx->block, 1);
    ctx->fill = 0;
  }
  if (len >= 64) {
    sha_blocks()(ctx->state, p, len / 64);
    p += len & ~uint64_t(63);
    len &= 63;
  }
  if (len) std::memcpy(ctx->block, p, len);
  ctx->fill = len;
}

// Padding is 0x80, zeros, then the bit length as eight big-endian bytes. With 55 buffered bytes it
// fits in one block; with 56 the length moves to offset 120 of a second. The state is advanced in
// place, so the context needs a new init before another message.
void sha256_final(Sha256Ctx* ctx, uint8_t out[32]) {
  uint8_t scratch[128] = {};
  std::memcpy(scratch, ctx->block, ctx->fill);
  scratch[ctx->fill] = 0x80;
  const uint64_t blocks = ctx->fill >= 56 ? 2 : 1;
  const uint64_t bits = ctx->total * 8;
  uint8_t* len_at = scratch + 64 * blocks - 8;
  for (int i = 0; i < 8; ++i) len_at[i] = uint8_t(bits >> (56 - 8 * i));
  sha_blocks()(ctx->state, scratch, blocks);
  write_digest(ctx->state, out);
}

void sha256(const void* data, uint64_t len, uint8_t out[32]) {
  Sha256Ctx ctx;
  sha256_init(&ctx);
  // The whole blocks bypass the update function, so the total is set by hand for the length field.
  // Only the tail is copied: for 130 bytes, two blocks are hashed directly and the last 2 bytes
  // buffered.
  ctx.total = len;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (len >= 64) sha_blocks()(ctx.state, p, len / 64);
  ctx.fill = len & 63;
  if (ctx.fill) std::memcpy(ctx.block, p + (len - ctx.fill), ctx.fill);
  sha256_final(&ctx, out);
}
