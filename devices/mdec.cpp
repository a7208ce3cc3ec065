// Motion decoder: commands and parameters arrive through the data port or DMA
// channel 0, a command runs to completion when its last parameter arrives, and
// the decoded pixels wait in an output buffer for the data port or DMA 1.
#include "devices/mdec.h"

#include <emmintrin.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cycles.h"
#include "core/hooks/device_services.h"
#include "devices/mdec_internal.h"
#include "core/hooks/diagnostics.h"

namespace {

// Marks that no colour decode has finished yet. As 2^64 - 1000 it lies far above a real cycle
// count, and readers compare against it before they subtract.
constexpr uint64_t kNever = static_cast<uint64_t>(-1000);
// Fixed part of a saved state: the last field is eight bytes at offset 332, so 332 + 8 = 340. The
// input halfwords follow, then the output bytes.
constexpr uint32_t kBlobHeader = 340;
// Upper bounds that mdec_state_check puts on the two variable parts of a blob. They do not limit
// what a running decode may produce.
constexpr uint32_t kMaxInputHalfwords = 4194304;
constexpr uint32_t kMaxOutputBytes = 8388608;
// The most parameter halfwords any command asks for (a decode of 0xFFFF words).
constexpr uint32_t kMaxExpectedHalfwords = 0xFFFF * 2;
// 340 + 2 * 4194304 + 8388608 = 16777556, so changing a limit or the header without the public
// constant stops the build.
static_assert(MDEC_STATE_MAX_SIZE == kBlobHeader + 2ull * kMaxInputHalfwords + kMaxOutputBytes);

// The whole decoder state. It is cleared with memset and must therefore stay plain data. Between
// calls output_pos does not pass output_size, and while a command collects, input_count is below
// expected_halfwords, which in turn fits input_capacity.
struct MdecState {
  uint32_t command;
  uint32_t expected_halfwords;
  uint32_t input_count;
  // Both buffers are owned here through realloc and free. Input sizes count halfwords, output
  // sizes count bytes.
  uint16_t* input;
  uint32_t input_capacity;
  uint8_t* output;
  uint32_t output_capacity;
  uint32_t output_size;
  uint32_t output_pos;
  // Kept in stream order and indexed by the zig-zag index k, not by the position in the block.
  // Entry 0 scales the DC term.
  uint8_t quant_y[64];
  uint8_t quant_c[64];
  // Kept transposed and divided by 8 compared with the parameters that load it; run_command does
  // both, and the inverse DCT shifts rely on it.
  int16_t scale[64];
  uint8_t output_bit15, output_signed, output_depth, current_block, busy, input_full, enable_dma_in, enable_dma_out;
  uint32_t last_status;
  // decode_stop_reason is 0 while a decode runs, 1 when the input ended between macroblocks, and b
  // + 2 when block b of a colour macroblock found no data.
  uint32_t decode_macroblocks, decode_blocks, decode_stop_reason, decode_input_pos, decode_input_end, dma_in_words,
      dma_out_words, dma_read_underflows;
};

MdecState g_mdec;
// This counter and the cycle stamp live outside g_mdec, so a reset through the control port leaves
// them alone; mdec_init_tables clears them.
int32_t g_decode_count = 0;
uint64_t g_last_decode_cycle = kNever;

// Transposed zig-zag order: stream index k -> position in the column-major block.
constexpr uint8_t kZigzagT[64] = {0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,
                                  33, 26, 19, 12, 5,  6,  13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
                                  28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
                                  23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

// Doubles from 256 until the request fits, so 300 halfwords on an empty buffer give 512. Existing
// contents survive the move.
bool grow_input(uint32_t halfwords) {
  if (halfwords <= g_mdec.input_capacity && g_mdec.input) return true;
  uint64_t cap = g_mdec.input_capacity ? g_mdec.input_capacity : 256;
  while (cap < halfwords) cap *= 2;
  // The result goes to a local first: if realloc fails, the old buffer and its capacity are still
  // valid.
  void* p = std::realloc(g_mdec.input, cap * sizeof(uint16_t));
  if (!p) return false;
  g_mdec.input = static_cast<uint16_t*>(p);
  g_mdec.input_capacity = static_cast<uint32_t>(cap);
  return true;
}

// Same scheme in bytes, starting at 4096. The request is 64 bits wide because callers add a
// macroblock to a 32-bit size.
bool grow_output(uint64_t bytes) {
  if (bytes <= g_mdec.output_capacity && g_mdec.output) return true;
  uint64_t cap = g_mdec.output_capacity ? g_mdec.output_capacity : 4096;
  while (cap < bytes) cap *= 2;
  // Doubling passes from 2^31 to 2^32, which output_capacity cannot hold, so that step is refused.
  if (cap > 0xFFFFFFFFu) return false;
  void* p = std::realloc(g_mdec.output, cap);
  if (!p) return false;
  g_mdec.output = static_cast<uint8_t*>(p);
  g_mdec.output_capacity = static_cast<uint32_t>(cap);
  return true;
}

// The readers set both fields back to 0 once the last byte is taken, so a drained buffer is the
// same as an empty one.
inline bool output_pending() {
  return g_mdec.output_pos < g_mdec.output_size;
}

// run_command clears busy and the counts together, so this turns false as soon as the last
// parameter has been handled.
inline bool collecting() {
  return g_mdec.busy && g_mdec.input_count < g_mdec.expected_halfwords;
}

// Parameters are taken while a command collects them; a command word only
// once the output has been read.
inline bool input_accepted() {
  return collecting() || (!g_mdec.busy && !output_pending());
}

// Moves bit 9 into the sign bit and back, which also drops the six bits above the level: 0x3FF
// gives -1, 0x200 gives -512.
inline int32_t sext10(uint32_t v) {
  return static_cast<int32_t>(v << 22) >> 22;
}

// Keeps coefficients in -16384..16383, so the cast to int16_t that follows loses nothing.
inline int32_t clamp_coef(int32_t v) {
  return v < -16384 ? -16384 : (v > 16383 ? 16383 : v);
}

inline int16_t clamp8(int32_t v) {
  return static_cast<int16_t>(v < -128 ? -128 : (v > 127 ? 127 : v));
}

// --- inverse DCT ------------------------------------------------------------

// R[x][y] = sum over n of A[x][n] * B[y][n] in 32 bits, for 8 x 8 operands.
inline void dot_rows(const int16_t* a, const int16_t* b, __m128i r[8][2]) {
  // r[x][0] receives y = 0..3 and r[x][1] receives y = 4..7. Sums wrap at 32 bits, as the unsigned
  // sums in mdec_idct_scalar do.
  __m128i brow[8];
  for (int y = 0; y < 8; ++y) brow[y] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * y));
  for (int x = 0; x < 8; ++x) {
    __m128i arow = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8 * x));
    for (int half = 0; half < 2; ++half) {
      // Each madd leaves four 32-bit partial sums for one row of b; the four rows are then reduced
      // together.
      __m128i p0 = _mm_madd_epi16(arow, brow[4 * half + 0]);
      __m128i p1 = _mm_madd_epi16(arow, brow[4 * half + 1]);
      __m128i p2 = _mm_madd_epi16(arow, brow[4 * half + 2]);
      __m128i p3 = _mm_madd_epi16(arow, brow[4 * half + 3]);
      // The unpack and add steps work as a transpose: s1 holds half sums for rows 0 and 1, s2 for
      // rows 2 and 3, and the 64-bit unpack joins them into one finished sum per lane.
      __m128i s1 = _mm_add_epi32(_mm_unpacklo_epi32(p0, p1), _mm_unpackhi_epi32(p0, p1));
      __m128i s2 = _mm_add_epi32(_mm_unpacklo_epi32(p2, p3), _mm_unpackhi_epi32(p2, p3));
      r[x][half] = _mm_add_epi32(_mm_unpacklo_epi64(s1, s2), _mm_unpackhi_epi64(s1, s2));
    }
  }
}

// --- colour conversion --------------------------------------------------------

inline int32_t wrap9(int32_t x) {
  // Keeps the low nine bits as a signed number. A sum of 300 becomes -212 and then clamps to -128,
  // whereas 200 clamps to 127, so the wrap must come before the clamp.
  return static_cast<int32_t>(static_cast<uint32_t>(x) << 23) >> 23;
}

// Factors are in 1/256 and 128 rounds the shift. For green, the Cb product is first lowered to a
// multiple of 32: cb = 1 gives -88, then -96. The vector version must match this bit for bit,
// which mdec_self_check compares.
inline void ycc_to_rgb(int32_t y, int32_t cr, int32_t cb, int32_t* r, int32_t* g, int32_t* b) {
  *r = clamp8(wrap9(y + ((359 * cr + 128) >> 8)));
  *g = clamp8(wrap9(y + ((((-88 * cb) & ~31) - 183 * cr + 128) >> 8)));
  *b = clamp8(wrap9(y + ((454 * cb + 128) >> 8)));
}

// Eight pixels at once: three int16 vectors of signed channels.
inline void ycc_to_rgb_simd(__m128i y, __m128i cr, __m128i cb, __m128i* r, __m128i* g, __m128i* b) {
  const __m128i one = _mm_set1_epi16(1);
  const __m128i lo = _mm_set1_epi16(-128), hi = _mm_set1_epi16(127);
  // (c, 1) pairs against (k, 128) give k * c + 128 in 32 bits.
  __m128i cr_lo = _mm_unpacklo_epi16(cr, one), cr_hi = _mm_unpackhi_epi16(cr, one);
  __m128i cb_lo = _mm_unpacklo_epi16(cb, one), cb_hi = _mm_unpackhi_epi16(cb, one);
  const __m128i kr = _mm_set1_epi32(359 | 128 << 16), kb = _mm_set1_epi32(454 | 128 << 16);
  // 359 * 127 = 45593 does not fit int16, hence the 32-bit products. After the shift the values
  // lie within -227..225 for 8-bit chroma, so the saturating pack leaves them unchanged.
  __m128i rt =
      _mm_packs_epi32(_mm_srai_epi32(_mm_madd_epi16(cr_lo, kr), 8), _mm_srai_epi32(_mm_madd_epi16(cr_hi, kr), 8));
  __m128i bt =
      _mm_packs_epi32(_mm_srai_epi32(_mm_madd_epi16(cb_lo, kb), 8), _mm_srai_epi32(_mm_madd_epi16(cb_hi, kb), 8));
  // Green: (floor32(-88 cb), cr) pairs against (1, -183), plus 128.
  __m128i gb = _mm_and_si128(_mm_mullo_epi16(cb, _mm_set1_epi16(-88)), _mm_set1_epi16(~31));
  // For 8-bit chroma -88 * cb stays within 11264 of zero, so a 16-bit multiply is enough for it.
  // Both halves of each pair are taken by gb and cr, so the rounding 128 is added separately.
  const __m128i kg = _mm_set1_epi32(1 | (0xFFFF & -183) << 16);
  const __m128i r128 = _mm_set1_epi32(128);
  __m128i gt = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(gb, cr), kg), r128), 8),
                               _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(gb, cr), kg), r128), 8));
  auto finish = [&](__m128i t) {
    __m128i s = _mm_add_epi16(y, t);
    // wrap9 in 16-bit lanes: shifting out the top seven bits and back sign-extends bit 8.
    s = _mm_srai_epi16(_mm_slli_epi16(s, 7), 7);
    return _mm_min_epi16(_mm_max_epi16(s, lo), hi);
  };
  *r = finish(rt);
  *g = finish(gt);
  *b = finish(bt);
}

// --- block decode -------------------------------------------------------------

int16_t g_block[6][64];

// Run-length decode and dequantise one block at position *pos; false when the
// input has no data left for it.
bool decode_block(const uint8_t* q, uint32_t* pos, int16_t* out) {
  // Coefficients the stream skips must read as zero, so the block is cleared before the runs are
  // placed.
  int16_t coef[64];
  std::memset(coef, 0, sizeof coef);
  const uint16_t* in = g_mdec.input;
  uint32_t end = g_mdec.input_count;
  uint32_t p = *pos;
  // With no word left, *pos and the block counter stay untouched, and the caller records the stop.
  if (p >= end) return false;
  g_mdec.decode_blocks += 1;
  while (p + 1 < end && in[p] == 0xFE00) ++p;
  // The skip over 0xFE00 padding stops at the last word, so there is a word to read here. Its top
  // six bits are the quantiser scale for the AC terms, the low ten the signed DC level.
  uint32_t h0 = in[p++];
  int32_t qs = static_cast<int32_t>(h0 >> 10);
  int32_t d = sext10(h0);
  int32_t dc;
  // A zero table entry bypasses the table and scales the level by 32. The quantiser scale plays no
  // part in the DC term either way.
  if (q[0] == 0) {
    dc = d * 32;
  } else {
    // Moves the product 8 toward zero: level 3 with entry 2 gives 96 - 8 = 88, and level -3 gives
    // -88.
    dc = d * q[0] * 16;
    if (d < 0)
      dc += 8;
    else if (d > 0)
      dc -= 8;
  }
  coef[0] = static_cast<int16_t>(clamp_coef(dc));
  uint32_t k = 0;
  // Reaching index 63 exactly ends the block without an end code; the next word then belongs to
  // the next block.
  while (k != 63 && p < end) {
    uint32_t h = in[p++];
    if (h == 0xFE00) break;
    // The top six bits count skipped coefficients. From k = 0 the word 0x0805 has run 2 and level
    // 5, so k becomes 3 and the value lands at kZigzagT[3] = 2.
    k += (h >> 10) + 1;
    // A run past the end closes the block. The word is already consumed, and leaving here keeps k
    // inside q and kZigzagT.
    if (k > 63) break;
    int32_t a = sext10(h);
    int32_t l = q[k] * qs;
    int32_t v;
    // Level 5 with table entry 4 and scale 2 gives 40, stays 40 after the mask, doubles to 80 and
    // drops to 72. Level -5 gives -72.
    if (l != 0) {
      v = ((a * l) & ~7) * 2;
      if (a < 0)
        v += 8;
      else if (a > 0)
        v -= 8;
    } else {
      // Reached when the table entry or the quantiser scale is zero: the level is scaled by 32, so
      // 5 becomes 160.
      v = a * 32;
    }
    coef[kZigzagT[k]] = static_cast<int16_t>(clamp_coef(v));
  }
  *pos = p;
  // Tests the values rather than the number of words read, since a stream may spell out zero
  // coefficients. The shortcut gives the same pixels as the full transform, because all other
  // products are zero.
  bool dc_only = true;
  for (int i = 1; i < 64 && dc_only; ++i) dc_only = coef[i] == 0;
  if (dc_only)
    mdec_idct_dc(coef, g_mdec.scale, out);
  else
    mdec_idct_simd(coef, g_mdec.scale, out);
  return true;
}

// Samples are signed internally; unsigned output flips the top bit, so -128 becomes 0, 0 becomes
// 128 and 127 becomes 255.
inline uint8_t out_byte(int32_t v) {
  return static_cast<uint8_t>(g_mdec.output_signed ? v : (v ^ 0x80));
}

inline uint16_t pixel15(int32_t r, int32_t g, int32_t b) {
  auto ch = [](int32_t v) {
    uint32_t u = static_cast<uint32_t>(v ^ 0x80) & 0xFF;
    // Drops two bits, then rounds to five: 132 gives 136 >> 3 = 17. From 252 up the result is 32,
    // which the next line holds at 31 so that it cannot spill into the neighbouring channel.
    uint32_t c = ((u & 0xFC) + 4) >> 3;
    return c > 31 ? 31u : c;
  };
  uint32_t px = ch(r) | ch(g) << 5 | ch(b) << 10;
  if (g_mdec.output_bit15) px ^= 0x8000;
  // 0x4210 is the top bit of each five-bit channel, so the flip turns the unsigned channels into
  // signed ones and leaves bit 15 alone.
  if (g_mdec.output_signed) px ^= 0x4210;
  return static_cast<uint16_t>(px);
}

// Converts the six decoded blocks (Cr, Cb, Y1..Y4) into the output at `dst`.
void convert_macroblock(uint8_t* dst, bool depth24) {
  // The block indices follow decoding order, so chroma sits at 0 and 1 and the four luminance
  // blocks at 2 to 5.
  const int16_t* cr_blk = g_block[0];
  const int16_t* cb_blk = g_block[1];
  for (int r = 0; r < 16; ++r) {
    for (int half = 0; half < 2; ++half) {
      // Picks the 8 x 8 luminance block for this half row, then its row. For r = 9 and half = 1
      // that is block 5, row 1.
      const int16_t* yb = g_block[2 + (r >= 8 ? 2 : 0) + half] + (r & 7) * 8;
      int16_t cr[8], cb[8];
      for (int i = 0; i < 8; ++i) {
        int c = half * 8 + i;
        // Each chroma sample covers 2 x 2 pixels: row 9, column 13 uses chroma row 4, column 6.
        cr[i] = cr_blk[(r / 2) * 8 + c / 2];
        cb[i] = cb_blk[(r / 2) * 8 + c / 2];
      }
      if (depth24) {
        // Pixels are stored as 16 full rows, three bytes each. Row 9, right half, starts at (9 *
        // 16 + 8) * 3 = 456.
        mdec_rgb24_simd(yb, cr, cb, g_mdec.output_signed, dst + (r * 16 + half * 8) * 3);
      } else {
        __m128i rv, gv, bv;
        ycc_to_rgb_simd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(yb)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb)), &rv, &gv, &bv);
        alignas(16) int16_t rs[8], gs[8], bs[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(rs), rv);
        _mm_store_si128(reinterpret_cast<__m128i*>(gs), gv);
        _mm_store_si128(reinterpret_cast<__m128i*>(bs), bv);
        uint8_t* o = dst + (r * 16 + half * 8) * 2;
        for (int i = 0; i < 8; ++i) {
          uint16_t px = pixel15(rs[i], gs[i], bs[i]);
          // Written byte by byte, low byte first, which is the order the output readers assemble
          // words in.
          o[2 * i] = static_cast<uint8_t>(px);
          o[2 * i + 1] = static_cast<uint8_t>(px >> 8);
        }
      }
    }
  }
}

// True when the block at pos ends inside the input collected so far (by its
// end code or its last coefficient), so that decoding it now gives what the
// whole input would; *next is where the block after it starts.
bool block_complete(uint32_t pos, uint32_t* next) {
  // Follows the same end rules as decode_block without decoding; the two must change together, or
  // a block decoded early would differ from one decoded with the whole input. *next is left
  // unchanged on false.
  const uint16_t* in = g_mdec.input;
  const uint32_t end = g_mdec.input_count;
  uint32_t p = pos;
  while (p < end && in[p] == 0xFE00) ++p;
  if (p >= end) return false;
  ++p;  // the DC word
  for (uint32_t k = 0; k != 63;) {
    // The input collected so far stops inside the block, so more words could still add
    // coefficients to it.
    if (p >= end) return false;
    const uint32_t h = in[p++];
    if (h == 0xFE00) break;
    k += (h >> 10) + 1;
    if (k > 63) break;
  }
  *next = p;
  return true;
}

// The console's block numbers: 0-3 luminance Y1-Y4, 4 Cr, 5 Cb; decoding
// order is Cr, Cb, Y1, Y2, Y3, Y4.
uint8_t console_block_number(int order_index) {
  // Index 0 gives 4, 1 gives 5, 2 gives 0 and 5 gives 3. Index 6, a complete macroblock, gives 4
  // again: the first block of the next one.
  return static_cast<uint8_t>(order_index < 2 ? 4 + order_index : order_index - 2);
}

// Counts decodes when they start, mono ones included. mdec_push_input calls it once the parameter
// buffer is known to be large enough.
void begin_decode() {
  g_decode_count += 1;
  g_mdec.output_size = g_mdec.output_pos = 0;
  g_mdec.decode_macroblocks = g_mdec.decode_blocks = g_mdec.decode_stop_reason = 0;
  g_mdec.decode_input_pos = g_mdec.dma_out_words = g_mdec.dma_read_underflows = 0;
  g_mdec.decode_input_end = 0;
}

// Decodes what the parameters collected so far allow, from decode_input_pos:
// while more are owed, only macroblocks (mono: blocks) whose input is all
// there, so that their pixels can be read while the rest arrives, as the
// console's decoder works ahead of its input; with the last parameter, the
// rest as it stands. The pixels are the same whichever way the input came.
void decode_macroblocks(bool last) {
  // Continues where the previous call stopped; p is stored back before each return.
  uint32_t p = g_mdec.decode_input_pos;
  if (g_mdec.output_depth >= 2) {
    bool depth24 = g_mdec.output_depth == 2;
    // 16 x 16 pixels at three or two bytes each: 768 or 512.
    uint32_t bytes = depth24 ? 768 : 512;
    while (p < g_mdec.input_count) {
      if (!last) {
        // Scans with a copy, so p stays at the start of the macroblock unless all six blocks are
        // complete.
        uint32_t q = p;
        int ready = 0;
        while (ready < 6 && block_complete(q, &q)) ++ready;
        // Shows in the status word which block is waiting for input.
        g_mdec.current_block = console_block_number(ready);
        if (ready < 6) break;
      }
      bool ok = true;
      for (int b = 0; b < 6 && ok; ++b) {
        if (!decode_block(b < 2 ? g_mdec.quant_c : g_mdec.quant_y, &p, g_block[b])) {
          // Running dry at the fourth block, b = 3, records 5. The unfinished macroblock yields no
          // pixels.
          g_mdec.decode_stop_reason = static_cast<uint32_t>(b + 2);
          ok = false;
        }
      }
      if (!ok) break;
      // If the buffer cannot grow, these pixels are dropped, but the input position and the
      // macroblock count still advance.
      if (grow_output(uint64_t(g_mdec.output_size) + bytes)) {
        convert_macroblock(g_mdec.output + g_mdec.output_size, depth24);
        g_mdec.output_size += bytes;
      }
      g_mdec.decode_macroblocks += 1;
    }
    g_mdec.decode_input_pos = p;
    // An early pass stops here: the stop reason and the cycle stamp belong to the finished decode.
    if (!last) return;
    if (g_mdec.decode_stop_reason == 0) g_mdec.decode_stop_reason = 1;
    // Set for colour output alone; mono decodes do not count as activity in
    // mdec_cycles_since_decode or mdec_active_within.
    g_last_decode_cycle = cycle_now();
  } else {
    bool stopped = false;
    while (p < g_mdec.input_count) {
      // q merely receives block_complete's result; decode_block moves p itself.
      uint32_t q = p;
      if (!last && !block_complete(p, &q)) break;
      if (!decode_block(g_mdec.quant_y, &p, g_block[0])) {
        stopped = true;
        break;
      }
      // 8-bit output gives a byte per pixel; 4-bit packs two pixels, the
      // first in the low nibble, each its byte b rounded to four bits as the
      // console does, min(15, (b + 8) >> 4).
      const bool four_bit = g_mdec.output_depth == 0;
      // One block is 64 pixels: 32 bytes when packed two to a byte, otherwise 64.
      const uint32_t bytes = four_bit ? 32 : 64;
      if (grow_output(uint64_t(g_mdec.output_size) + bytes)) {
        uint8_t* o = g_mdec.output + g_mdec.output_size;
        if (four_bit) {
          // From 0xF8 up the rounding would reach 16 and overflow the nibble, so it is held at 15.
          // 0x37 gives 3 and 0x38 gives 4.
          auto nibble = [](uint8_t b) { return b >= 0xF8 ? 15u : (b + 8u) >> 4; };
          for (int i = 0; i < 32; ++i)
            o[i] = static_cast<uint8_t>(nibble(out_byte(g_block[0][2 * i])) |
                                        nibble(out_byte(g_block[0][2 * i + 1])) << 4);
        } else {
          for (int i = 0; i < 64; ++i) o[i] = out_byte(g_block[0][i]);
        }
        g_mdec.output_size += bytes;
      }
      g_mdec.decode_macroblocks += 1;
    }
    g_mdec.decode_input_pos = p;
    if (!last) return;
    g_mdec.decode_stop_reason = stopped ? 4 : 1;
  }
  // Must be recorded here, because run_command clears input_count right after this returns.
  g_mdec.decode_input_end = g_mdec.input_count;
  g_mdec.current_block = 4;
}

// After parameters arrived for a decode still collecting: decode what is
// complete. Cheap enough per word: a macroblock can only complete with an end
// code or a full block, so the scan runs when one of those may have come.
void decode_ahead(uint32_t first_new) {
  // Applies to decode commands that still owe parameters. Table uploads have nothing to do until
  // they are complete.
  if ((g_mdec.command >> 29) != 1 || !collecting()) return;
  // A block takes at most 64 words after its padding, the DC word and 63 coefficients, so 384
  // waiting words may hold a macroblock without any end code. A missed chance merely delays
  // pixels, since the final pass decodes the rest.
  bool worth = g_mdec.input_count - g_mdec.decode_input_pos >= 64 * 6;
  // Looks at the new words alone; earlier ones were tested when they arrived.
  for (uint32_t i = first_new; i < g_mdec.input_count && !worth; ++i) worth = g_mdec.input[i] == 0xFE00;
  if (worth) decode_macroblocks(false);
}

// Runs with the full parameter count in the input buffer. The top three command bits select the
// action, and the decoder is idle again on return.
void run_command() {
  const uint16_t* in = g_mdec.input;
  switch (g_mdec.command >> 29) {
    case 1:
      decode_macroblocks(true);
      break;
    case 2:
      // Each halfword carries two table entries, the low byte first.
      for (int i = 0; i < 32; ++i) {
        g_mdec.quant_y[2 * i] = static_cast<uint8_t>(in[i]);
        g_mdec.quant_y[2 * i + 1] = static_cast<uint8_t>(in[i] >> 8);
      }
      // Must test the same bit that made mdec_push_input ask for 64 halfwords; with 32, the second
      // half of the buffer would be stale.
      if (g_mdec.command & 1) {
        for (int i = 0; i < 32; ++i) {
          g_mdec.quant_c[2 * i] = static_cast<uint8_t>(in[32 + i]);
          g_mdec.quant_c[2 * i + 1] = static_cast<uint8_t>(in[32 + i] >> 8);
        }
      } else {
        std::memcpy(g_mdec.quant_c, g_mdec.quant_y, 64);
      }
      break;
    case 3:
      // Transposes the table and divides by 8 keeping the sign: parameter 10 goes to index 2 * 8 +
      // 1 = 17, and 23170 becomes 2896.
      for (int k = 0; k < 64; ++k)
        g_mdec.scale[(k & 7) * 8 + (k >> 3)] = static_cast<int16_t>(static_cast<int16_t>(in[k]) >> 3);
      break;
    default:
      break;
  }
  // Cleared after the switch, because decoding reads input_count as its end.
  g_mdec.expected_halfwords = g_mdec.input_count = 0;
  g_mdec.busy = 0;
}

// Takes one word, either as two parameters or as a new command. It does not look at waiting
// output; callers that must respect it ask input_accepted first.
void mdec_push_input(uint32_t word) {
  if (collecting()) {
    const uint32_t first_new = g_mdec.input_count;
    // No capacity check is needed: room for expected_halfwords was made when the command arrived
    // or the state was loaded. The test before the upper half matters when a loaded state holds an
    // odd count.
    g_mdec.input[g_mdec.input_count++] = static_cast<uint16_t>(word);
    if (g_mdec.input_count < g_mdec.expected_halfwords)
      g_mdec.input[g_mdec.input_count++] = static_cast<uint16_t>(word >> 16);
    if (g_mdec.input_count >= g_mdec.expected_halfwords)
      run_command();
    else
      decode_ahead(first_new);
    return;
  }
  g_mdec.command = word;
  // The output format is taken from any command word, not just from decodes.
  g_mdec.output_bit15 = (word >> 25) & 1;
  g_mdec.output_signed = (word >> 26) & 1;
  g_mdec.output_depth = (word >> 27) & 3;
  g_mdec.current_block = 4;
  g_mdec.input_count = 0;
  g_mdec.busy = 1;
  switch (word >> 29) {
    case 1:
      // The low 16 bits count words, so 0xFFFF asks for 131070 halfwords.
      g_mdec.expected_halfwords = (word & 0xFFFF) * 2;
      break;
    case 2:
      g_mdec.expected_halfwords = (word & 1) ? 64 : 32;
      break;
    case 3:
      g_mdec.expected_halfwords = 64;
      break;
    default:
      g_mdec.expected_halfwords = 0;
      break;
  }
  // A command without parameters, or one whose buffer cannot grow, ends at once. Output still
  // waiting from an earlier decode stays readable, as begin_decode is not reached.
  if (g_mdec.expected_halfwords == 0 || !grow_input(g_mdec.expected_halfwords)) {
    g_mdec.busy = 0;
    g_mdec.expected_halfwords = 0;
    return;
  }
  // A decode starts here: unread pixels of the one before are dropped, and its
  // macroblocks come out as their parameters arrive.
  if ((word >> 29) == 1) begin_decode();
}

uint32_t status_word() {
  uint32_t s = 0;
  // The low half holds the words still owed minus one. With 64 halfwords expected and 2 taken it
  // is (63 >> 1) - 1 = 30; with nothing owed it reads 0xFFFF.
  if (collecting())
    s |= ((g_mdec.expected_halfwords - g_mdec.input_count + 1) >> 1) - 1;
  else
    s |= 0xFFFF;
  s &= 0xFFFF;
  s |= uint32_t(g_mdec.current_block & 7) << 16;
  s |= uint32_t(g_mdec.output_bit15 & 1) << 23;
  s |= uint32_t(g_mdec.output_signed & 1) << 24;
  s |= uint32_t(g_mdec.output_depth & 3) << 25;
  // While a decode collects its parameters it takes them whatever output
  // waits; a new command waits until the output is read.
  bool pending = output_pending();
  const bool takes_input = input_accepted();
  // Bits 27 and 28 are DMA requests and need their enable bit; bits 30 and 31 report refused input
  // and empty output whatever the enables say.
  if (pending && g_mdec.enable_dma_out) s |= 1u << 27;
  if (takes_input && g_mdec.enable_dma_in) s |= 1u << 28;
  if (g_mdec.busy) s |= 1u << 29;
  if (!takes_input) s |= 1u << 30;
  if (!pending) s |= 1u << 31;
  return s;
}

// Aborts the command and discards unread output, but carries over the two buffers and the three
// tables. Without saving the pointers, the memset would leak the allocations.
void reset_fields() {
  uint16_t* in = g_mdec.input;
  uint32_t in_cap = g_mdec.input_capacity;
  uint8_t* out = g_mdec.output;
  uint32_t out_cap = g_mdec.output_capacity;
  uint8_t qy[64], qc[64];
  int16_t sc[64];
  std::memcpy(qy, g_mdec.quant_y, 64);
  std::memcpy(qc, g_mdec.quant_c, 64);
  std::memcpy(sc, g_mdec.scale, sizeof sc);
  std::memset(&g_mdec, 0, sizeof g_mdec);
  g_mdec.input = in;
  g_mdec.input_capacity = in_cap;
  g_mdec.output = out;
  g_mdec.output_capacity = out_cap;
  std::memcpy(g_mdec.quant_y, qy, 64);
  std::memcpy(g_mdec.quant_c, qc, 64);
  std::memcpy(g_mdec.scale, sc, sizeof sc);
  // Leaves the same idle format and block number as mdec_init_tables.
  g_mdec.output_depth = 3;
  g_mdec.current_block = 4;
}

// Small deterministic generator for the self-check's test data.
struct CheckRandom {
  // The seed must not be zero: shifts and exclusive-ors would then return zero for ever. A fixed
  // seed repeats the same tests on each run.
  uint32_t s = 0x2545F491u;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

// The standard scale table as games send it, stored the decoder's way.
void test_scale_table(int16_t* scale) {
  static const int16_t kRows[8][8] = {{23170, 23170, 23170, 23170, 23170, 23170, 23170, 23170},
                                      {32138, 27245, 18204, 6392, -6393, -18205, -27246, -32139},
                                      {30273, 12539, -12540, -30274, -30274, -12540, 12539, 30273},
                                      {27245, -6393, -32139, -18205, 18204, 32138, 6392, -27246},
                                      {23170, -23171, -23171, 23170, 23170, -23171, -23171, 23170},
                                      {18204, -32139, 6392, 27245, -27246, -6393, 32138, -18205},
                                      {12539, -30274, 30273, -12540, -12540, 30273, -30274, 12539},
                                      {6392, -18205, 27245, -32139, 32138, -27246, 18204, -6393}};
  // Applies the same transposition and shift as the table upload in run_command; both have to
  // change together.
  for (int k = 0; k < 64; ++k) scale[(k & 7) * 8 + (k >> 3)] = static_cast<int16_t>(kRows[k >> 3][k & 7] >> 3);
}

}  // namespace

// --- building blocks ----------------------------------------------------------

void mdec_idct_scalar(const int16_t* block, const int16_t* scale, int16_t* out) {
  // Plain form of the two-pass transform: m[k][i] is row k of the scale table times row i of the
  // block, and the second pass multiplies by the table again.
  int16_t m[64];
  for (int k = 0; k < 8; ++k)
    for (int i = 0; i < 8; ++i) {
      // Unsigned sums make overflow wrap in a defined way, matching the vector lanes.
      uint32_t sum = 0;
      for (int n = 0; n < 8; ++n) sum += static_cast<uint32_t>(int32_t(scale[k * 8 + n]) * int32_t(block[i * 8 + n]));
      // Rounds off 15 bits and keeps the low 16 without saturating; the vector version has to do
      // the same.
      m[k * 8 + i] = static_cast<int16_t>((static_cast<int32_t>(sum + 0x4000)) >> 15);
    }
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 8; ++k) {
      uint32_t s = 0;
      for (int n = 0; n < 8; ++n) s += static_cast<uint32_t>(int32_t(scale[k * 8 + n]) * int32_t(m[i * 8 + n]));
      // Multiplying by 256 pushes the top eight bits out, so the shift by 23 yields a rounded s >>
      // 15 wrapped to nine signed bits, which is then clamped to eight.
      int32_t v = static_cast<int32_t>(s * 256u + 0x400000u) >> 23;
      out[i * 8 + k] = clamp8(v);
    }
}

void mdec_idct_simd(const int16_t* block, const int16_t* scale, int16_t* out) {
  __m128i r[8][2];
  alignas(16) int16_t m[64];
  // Pass 1: M[k][i] = T[k] . B[i].
  dot_rows(scale, block, r);
  const __m128i round1 = _mm_set1_epi32(0x4000);
  for (int k = 0; k < 8; ++k) {
    __m128i lo = _mm_srai_epi32(_mm_add_epi32(r[k][0], round1), 15);
    __m128i hi = _mm_srai_epi32(_mm_add_epi32(r[k][1], round1), 15);
    // Keep the low 16 bits of each 32-bit lane (no saturation).
    lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
    hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
    // The pack saturates, so the lanes had to be wrapped to 16 bits first; now it changes nothing.
    _mm_store_si128(reinterpret_cast<__m128i*>(m + 8 * k), _mm_packs_epi32(lo, hi));
  }
  // Pass 2: pixel (i, k) = M[i] . T[k].
  dot_rows(m, scale, r);
  const __m128i round2 = _mm_set1_epi32(0x400000);
  const __m128i lo8 = _mm_set1_epi16(-128), hi8 = _mm_set1_epi16(127);
  for (int i = 0; i < 8; ++i) {
    // Same arithmetic as the scalar second pass. The lanes end up in -256..255, so the pack is
    // exact and the 8-bit clamp does the limiting.
    __m128i lo = _mm_srai_epi32(_mm_add_epi32(_mm_slli_epi32(r[i][0], 8), round2), 23);
    __m128i hi = _mm_srai_epi32(_mm_add_epi32(_mm_slli_epi32(r[i][1], 8), round2), 23);
    __m128i px = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(lo, hi), lo8), hi8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * i), px);
  }
}

// With just block[0] set, both passes shrink to one product each. For block[0] = 800 and scale
// entries of 2896, t is 71 and each pixel is (71 * 2896 + 0x4000) >> 15 = 6.
void mdec_idct_dc(const int16_t* block, const int16_t* scale, int16_t* out) {
  for (int i = 0; i < 8; ++i) {
    int16_t t = static_cast<int16_t>((int32_t(block[0]) * scale[i * 8] + 0x4000) >> 15);
    for (int k = 0; k < 8; ++k) {
      uint32_t s = static_cast<uint32_t>(int32_t(t) * 256) * static_cast<uint32_t>(int32_t(scale[k * 8]));
      out[i * 8 + k] = clamp8(static_cast<int32_t>(s + 0x400000u) >> 23);
    }
  }
}

// Converts eight pixels by the formulas, as the reference for mdec_rgb24_simd. Channels are
// written red, green, blue.
void mdec_rgb24_scalar(const int16_t* y, const int16_t* cr, const int16_t* cb, int output_signed, uint8_t* out) {
  for (int i = 0; i < 8; ++i) {
    int32_t r, g, b;
    ycc_to_rgb(y[i], cr[i], cb[i], &r, &g, &b);
    uint8_t x = output_signed ? 0 : 0x80;
    out[3 * i] = static_cast<uint8_t>(r ^ x);
    out[3 * i + 1] = static_cast<uint8_t>(g ^ x);
    out[3 * i + 2] = static_cast<uint8_t>(b ^ x);
  }
}

void mdec_rgb24_simd(const int16_t* y, const int16_t* cr, const int16_t* cb, int output_signed, uint8_t* out) {
  __m128i rv, gv, bv;
  ycc_to_rgb_simd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y)),
                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr)),
                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb)), &rv, &gv, &bv);
  const __m128i x = _mm_set1_epi8(output_signed ? 0 : static_cast<char>(0x80));
  alignas(16) uint8_t rs[16], gs[16], bs[16];
  // The pack fills both register halves with the same eight bytes, and the loop below reads the
  // first eight. The channels are already clamped, so nothing saturates here.
  _mm_store_si128(reinterpret_cast<__m128i*>(rs), _mm_xor_si128(_mm_packs_epi16(rv, rv), x));
  _mm_store_si128(reinterpret_cast<__m128i*>(gs), _mm_xor_si128(_mm_packs_epi16(gv, gv), x));
  _mm_store_si128(reinterpret_cast<__m128i*>(bs), _mm_xor_si128(_mm_packs_epi16(bv, bv), x));
  for (int i = 0; i < 8; ++i) {
    out[3 * i] = rs[i];
    out[3 * i + 1] = gs[i];
    out[3 * i + 2] = bs[i];
  }
}

// Returns null when all comparisons agree, otherwise a static text naming the first mismatch. It
// uses its own tables and does not touch the decoder state.
const char* mdec_self_check() {
  int16_t scale[64];
  test_scale_table(scale);
  CheckRandom rnd;
  // The first eight rounds use DC values 0, 100 up to 700; the rest draw from -16384..16383, the
  // full range clamp_coef lets through.
  for (int n = 0; n < 512; ++n) {
    int16_t block[64];
    std::memset(block, 0, sizeof block);
    if (n < 8) {
      block[0] = static_cast<int16_t>(n * 100);
    } else {
      block[0] = static_cast<int16_t>(static_cast<int32_t>(rnd.next() % 32768) - 16384);
    }
    int16_t a[64], b[64];
    mdec_idct_dc(block, scale, a);
    mdec_idct_simd(block, scale, b);
    if (std::memcmp(a, b, sizeof a) != 0) return "DC shortcut differs from the full inverse DCT";
  }
  // 256 rounds check unsigned output and the last 64 signed output, with samples in -128..127.
  for (int n = 0; n < 256 + 64; ++n) {
    int16_t y[8], cr[8], cb[8];
    for (int i = 0; i < 8; ++i) {
      uint32_t v = rnd.next();
      y[i] = static_cast<int16_t>(static_cast<int32_t>(v & 0xFF) - 128);
      cr[i] = static_cast<int16_t>(static_cast<int32_t>((v >> 8) & 0xFF) - 128);
      cb[i] = static_cast<int16_t>(static_cast<int32_t>((v >> 16) & 0xFF) - 128);
    }
    uint8_t a[24], b[24];
    int sign = n >= 256;
    mdec_rgb24_scalar(y, cr, cb, sign, a);
    mdec_rgb24_simd(y, cr, cb, sign, b);
    if (std::memcmp(a, b, sizeof a) != 0) return "vector 24-bit colour conversion differs from the formulas";
  }
  return nullptr;
}

// --- device interface -----------------------------------------------------------

void mdec_init_tables() {
  // Safe to call again: the first call frees null pointers, later ones release the old buffers.
  // The memset then zeroes the capacities too, so the next command allocates afresh.
  std::free(g_mdec.input);
  std::free(g_mdec.output);
  std::memset(&g_mdec, 0, sizeof g_mdec);
  g_last_decode_cycle = kNever;
  g_decode_count = 0;
  std::memset(g_mdec.quant_y, 1, 64);
  std::memset(g_mdec.quant_c, 1, 64);
  g_mdec.output_depth = 3;
  g_mdec.current_block = 4;
  if (const char* failed = mdec_self_check()) {
    char text[160];
    std::snprintf(text, sizeof text, "MDEC self-check failed: %s", failed);
    crash_fatal(text);
  }
  std::memset(g_mdec.scale, 0, sizeof g_mdec.scale);
  g_mdec.output_signed = 0;
  g_mdec.output_depth = 3;
}

// An address that is a multiple of 8 reads pixels and consumes them; others read the status, which
// is kept for snapshots and saved states.
uint32_t mdec_read(uint32_t physical) {
  if (physical & 7) {
    g_mdec.last_status = status_word();
    return g_mdec.last_status;
  }
  return mdec_read_output_word();
}

void mdec_write(uint32_t physical, uint32_t value) {
  if (!(physical & 7)) {
    mdec_push_input(value);
    return;
  }
  // The reset must precede the enable bits, since it clears them. 0x80000000 resets with both DMA
  // directions off, and 0xE0000000 resets with both on.
  if (value & 0x80000000u) reset_fields();
  g_mdec.enable_dma_in = (value >> 30) & 1;
  g_mdec.enable_dma_out = (value >> 29) & 1;
}

bool mdec_dma_in_ready() {
  return input_accepted();
}

// Gives the same result as pushing the words one by one, but copies a run of parameters at a time.
// It returns how many words were taken, which is fewer than count when unread output blocks the
// next command.
uint32_t mdec_dma_write(const uint32_t* words, uint32_t count) {
  uint32_t taken = 0;
  while (taken < count) {
    if (!input_accepted()) break;
    // An idle decoder treats the word as a command; the next pass then sees how many parameters it
    // owes.
    if (!g_mdec.busy) {
      mdec_push_input(words[taken++]);
      continue;
    }
    // Rounds up, so three owed halfwords take two words. input_accepted with busy set implies at
    // least one is owed.
    uint32_t owed = (g_mdec.expected_halfwords - g_mdec.input_count + 1) / 2;
    uint32_t n = count - taken < owed ? count - taken : owed;
    const uint32_t first_new = g_mdec.input_count;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t w = words[taken + i];
      g_mdec.input[g_mdec.input_count++] = static_cast<uint16_t>(w);
      if (g_mdec.input_count < g_mdec.expected_halfwords)
        g_mdec.input[g_mdec.input_count++] = static_cast<uint16_t>(w >> 16);
    }
    taken += n;
    if (g_mdec.input_count >= g_mdec.expected_halfwords)
      run_command();
    else
      decode_ahead(first_new);
  }
  return taken;
}

void mdec_dma_write_word(uint32_t word) {
  mdec_push_input(word);
}

bool mdec_output_pending() {
  return output_pending();
}

bool mdec_busy() {
  return g_mdec.busy != 0;
}

// Serves the data port as well as DMA, so dma_out_words counts reads from both, including those
// that find nothing and return 0.
uint32_t mdec_read_output_word() {
  g_mdec.dma_out_words += 1;
  uint32_t left = g_mdec.output_size > g_mdec.output_pos ? g_mdec.output_size - g_mdec.output_pos : 0;
  if (left == 0) {
    g_mdec.dma_read_underflows += 1;
    return 0;
  }
  // The last word may be partial and is padded with zeros: five remaining bytes come out as one
  // full word and one holding a single byte.
  uint32_t take = left < 4 ? left : 4;
  uint32_t w = 0;
  for (uint32_t i = 0; i < take; ++i) w |= uint32_t(g_mdec.output[g_mdec.output_pos + i]) << (8 * i);
  g_mdec.output_pos += take;
  // Starting over at 0 lets a decode still in progress reuse the buffer instead of growing it
  // behind pixels already read.
  if (g_mdec.output_pos >= g_mdec.output_size) g_mdec.output_size = g_mdec.output_pos = 0;
  return w;
}

uint32_t mdec_read_output_block(uint32_t* words, uint32_t count) {
  uint32_t n = 0;
  // Whole words leave in one copy (the buffer holds them in the port's byte
  // order); a partial last word goes through the port's zero padding.
  if (output_pending() && count > 0) {
    // With 10 bytes left and count 4, two words are copied, the third goes through the padding
    // path, and the result is 3. Stopping at the end keeps the underflow counter unchanged.
    const uint32_t whole = std::min(count, (g_mdec.output_size - g_mdec.output_pos) / 4);
    std::memcpy(words, g_mdec.output + g_mdec.output_pos, size_t(whole) * 4);
    g_mdec.output_pos += whole * 4;
    g_mdec.dma_out_words += whole;
    if (g_mdec.output_pos >= g_mdec.output_size) g_mdec.output_size = g_mdec.output_pos = 0;
    n = whole;
  }
  while (n < count && output_pending()) words[n++] = mdec_read_output_word();
  return n;
}

// Transfers need no set-up or completion work here, as the data moves through the read and write
// calls above.
void mdec_dma_in_start(uint32_t) {}
void mdec_dma_out_start(uint32_t) {}
void mdec_count_dma_in(uint32_t, uint32_t total_words) {
  g_mdec.dma_in_words += total_words;
}
void mdec_dma_out_finished(uint32_t, uint32_t) {}

int32_t mdec_decode_count() {
  return g_decode_count;
}

// Returns -1 if no colour decode has finished, or if the stamp lies ahead of the clock, where the
// unsigned difference would be meaningless.
int64_t mdec_cycles_since_decode() {
  uint64_t now = cycle_now();
  if (g_last_decode_cycle == kNever || g_last_decode_cycle > now) return -1;
  return static_cast<int64_t>(now - g_last_decode_cycle);
}

int mdec_active_within(int32_t frames) {
  if (g_last_decode_cycle == kNever) return 0;
  uint64_t now = cycle_now();
  if (g_last_decode_cycle > now) return 0;
  // Allows half a frame extra: frames = 2 accepts an age of up to two and a half frames. The
  // product is 64 bits wide so that large arguments do not overflow.
  int64_t limit = int64_t(frames) * int64_t(kMdecFrameCycles) + int64_t(kMdecFrameCycles / 2);
  return static_cast<int64_t>(now - g_last_decode_cycle) <= limit ? 1 : 0;
}

void mdec_get_state(MdecStateSnapshot* out) {
  if (!out) return;
  out->command = g_mdec.command;
  out->expected_halfwords = g_mdec.expected_halfwords;
  out->input_count = g_mdec.input_count;
  out->output_size = g_mdec.output_size;
  out->output_pos = g_mdec.output_pos;
  out->output_depth = g_mdec.output_depth;
  out->output_signed = g_mdec.output_signed;
  out->output_bit15 = g_mdec.output_bit15;
  out->busy = g_mdec.busy;
  out->input_full = g_mdec.input_full;
  out->enable_dma_in = g_mdec.enable_dma_in;
  out->enable_dma_out = g_mdec.enable_dma_out;
  out->last_status = g_mdec.last_status;
  out->decode_macroblocks = g_mdec.decode_macroblocks;
  out->decode_blocks = g_mdec.decode_blocks;
  out->decode_stop_reason = g_mdec.decode_stop_reason;
  out->decode_input_pos = g_mdec.decode_input_pos;
  out->decode_input_end = g_mdec.decode_input_end;
  out->dma_in_words = g_mdec.dma_in_words;
  out->dma_out_words = g_mdec.dma_out_words;
  out->dma_read_underflows = g_mdec.dma_read_underflows;
}

// No trace is kept, so the total and the number of entries are both 0.
uint32_t mdec_trace_total() {
  return 0;
}
uint32_t mdec_get_trace(void*, uint32_t) {
  return 0;
}
void mdec_clear_trace() {}

// --- save state -------------------------------------------------------------------

namespace {

// memcpy allows any alignment in the blob; values are stored in the host's byte order.
inline void put32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}
inline uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

// Depends on how much input and output is waiting now, so ask right before saving. A total beyond
// 32 bits yields 0.
uint32_t mdec_state_size() {
  uint64_t size = uint64_t(kBlobHeader) + 2ull * g_mdec.input_count + g_mdec.output_size;
  return size > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(size);
}

// The caller provides mdec_state_size() bytes. Offsets here, in mdec_state_check and in
// mdec_state_load must agree.
void mdec_state_save(uint8_t* b) {
  // Clears the bytes at 52 to 59, which no field fills, so equal states give equal blobs.
  std::memset(b, 0, kBlobHeader);
  put32(b + 0, 2);
  put32(b + 4, g_mdec.command);
  put32(b + 8, g_mdec.expected_halfwords);
  put32(b + 12, g_mdec.last_status);
  put32(b + 16, g_mdec.decode_macroblocks);
  put32(b + 20, g_mdec.decode_blocks);
  put32(b + 24, g_mdec.decode_stop_reason);
  put32(b + 28, g_mdec.decode_input_pos);
  put32(b + 32, g_mdec.decode_input_end);
  put32(b + 36, g_mdec.dma_in_words);
  put32(b + 40, g_mdec.dma_out_words);
  put32(b + 44, g_mdec.dma_read_underflows);
  put32(b + 48, g_mdec.output_pos);
  const uint8_t flags[8] = {g_mdec.output_bit15, g_mdec.output_signed, g_mdec.output_depth,  g_mdec.current_block,
                            g_mdec.busy,         g_mdec.input_full,    g_mdec.enable_dma_in, g_mdec.enable_dma_out};
  std::memcpy(b + 60, flags, 8);
  std::memcpy(b + 68, g_mdec.quant_y, 64);
  std::memcpy(b + 132, g_mdec.quant_c, 64);
  std::memcpy(b + 196, g_mdec.scale, 128);
  put32(b + 324, g_mdec.input_count);
  put32(b + 328, g_mdec.output_size);
  // Stores the age of the last decode rather than its cycle, so loading can place it relative to
  // the clock of that moment.
  int64_t since = mdec_cycles_since_decode();
  std::memcpy(b + 332, &since, 8);
  // An empty part is skipped, as its buffer may still be null.
  if (g_mdec.input_count) std::memcpy(b + kBlobHeader, g_mdec.input, 2ull * g_mdec.input_count);
  if (g_mdec.output_size) std::memcpy(b + kBlobHeader + 2ull * g_mdec.input_count, g_mdec.output, g_mdec.output_size);
}

int mdec_state_check(const uint8_t* blob, uint32_t size) {
  if (!blob || size < kBlobHeader) return 0;
  uint32_t version = get32(blob);
  if (version != 1 && version != 2) return 0;
  uint32_t input_count = get32(blob + 324), output_size = get32(blob + 328), output_pos = get32(blob + 48);
  // output_pos must not pass output_size, or the remaining byte count taken by subtraction would
  // wrap.
  if (input_count > kMaxInputHalfwords || output_size > kMaxOutputBytes || output_size < output_pos) return 0;
  // A command still collecting parameters writes up to expected_halfwords into
  // the input buffer: a count no command can ask for is refused.
  if (get32(blob + 8) > kMaxExpectedHalfwords) return 0;
  // Summed in 64 bits so that the test cannot wrap. A blob longer than needed is accepted.
  if (uint64_t(kBlobHeader) + 2ull * input_count + output_size > size) return 0;
  return 1;
}

int mdec_state_load(const uint8_t* blob, uint32_t size) {
  if (!mdec_state_check(blob, size)) return 0;
  uint32_t input_count = get32(blob + 324), output_size = get32(blob + 328);
  // Grow both buffers before anything changes, so a refused blob leaves the
  // decoder as it was.
  uint32_t expected = get32(blob + 8);
  // Room for the saved halfwords and for those still to come, as later pushes write without a
  // capacity check. 100 saved of 128 expected asks for 128.
  uint32_t input_room = input_count > expected ? input_count : expected;
  if (!grow_input(input_room > 0 ? input_room : 1)) return 0;
  if (!grow_output(output_size > 0 ? output_size : 1)) return 0;
  uint32_t version = get32(blob);
  g_mdec.command = get32(blob + 4);
  g_mdec.expected_halfwords = get32(blob + 8);
  g_mdec.last_status = get32(blob + 12);
  g_mdec.decode_macroblocks = get32(blob + 16);
  g_mdec.decode_blocks = get32(blob + 20);
  g_mdec.decode_stop_reason = get32(blob + 24);
  g_mdec.decode_input_pos = get32(blob + 28);
  g_mdec.decode_input_end = get32(blob + 32);
  g_mdec.dma_in_words = get32(blob + 36);
  g_mdec.dma_out_words = get32(blob + 40);
  g_mdec.dma_read_underflows = get32(blob + 44);
  g_mdec.output_pos = get32(blob + 48);
  g_mdec.output_bit15 = blob[60];
  g_mdec.output_signed = blob[61];
  g_mdec.output_depth = blob[62];
  g_mdec.current_block = blob[63];
  g_mdec.busy = blob[64];
  g_mdec.input_full = blob[65];
  g_mdec.enable_dma_in = blob[66];
  g_mdec.enable_dma_out = blob[67];
  std::memcpy(g_mdec.quant_y, blob + 68, 64);
  std::memcpy(g_mdec.quant_c, blob + 132, 64);
  std::memcpy(g_mdec.scale, blob + 196, 128);
  g_mdec.input_count = input_count;
  g_mdec.output_size = output_size;
  int64_t since;
  std::memcpy(&since, blob + 332, 8);
  uint64_t now = cycle_now();
  // A negative age means no decode had finished, and an age beyond the current clock has no cycle
  // to stand for. Version 1 blobs with an age of 1000 are also read as no decode.
  if (since < 0 || uint64_t(since) > now || (version == 1 && since == 1000))
    g_last_decode_cycle = kNever;
  else
    g_last_decode_cycle = now - uint64_t(since);
  // The halfwords come first, so the pixels start at 340 + 2 * input_count, as mdec_state_save
  // laid them out.
  if (input_count) std::memcpy(g_mdec.input, blob + kBlobHeader, 2ull * input_count);
  if (output_size) std::memcpy(g_mdec.output, blob + kBlobHeader + 2ull * input_count, output_size);
  return 1;
}
