/*
 * Builds one RGBA8 image for a textured draw by laying replacement images over the draw's own VRAM
 * texels, and keeps the results in the session for reuse. A caller first makes the key words and
 * the palette with texpack_hash_lookup_region, then passes both to texpack_compose, which returns
 * a stored composition with the same words and the same images present, or builds one. A build
 * sizes the output by the densest image, fills in the base texels, then writes the candidates in
 * list order, each split by rows over a few threads. The session's list, byte total, use clock and
 * counters change without a lock here, so calls on one session must not overlap.
 */
#include "content/texpack/composition.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "content/texpack/replacement_pack.h"
#include "content/texpack/session.h"
#include "platform/thread_start.h"

namespace {

// Bounds the cache as a whole and also each single composition, so evicting can always make enough
// room.
constexpr uint64_t kCacheBytes = 0x4000000;
constexpr size_t kCacheEntries = 256;
std::atomic<uint64_t> g_next_id{0};

// Computes x * 255 / 31 to the nearest integer by multiply and shift: 16 gives 4095 * 16913 >> 19
// = 132, and 31 gives 255.
uint8_t widen5(uint32_t x) {
  return uint8_t(((x * 255 + 15) * 0x4211) >> 19);
}

// The shift from texels to VRAM halfwords: 4, 2 or 1 texels share a halfword.
int shift_of(uint8_t mode) {
  return mode == 0 ? 2 : mode == 1 ? 1 : 0;
}

// The output pixels [*lo, *hi) of one axis whose centres fall inside the clip
// span [clip, clip + size) of texel space. Centres grow with the pixel index,
// so the pixels inside form one run.
bool cover_range(int clip, int size, int start, int box, uint32_t out_size, uint32_t* lo, uint32_t* hi) {
  // These bounds may be a pixel too wide; the loops below trim them with the same centre formula
  // that tap samples with. With start 0, box 16, 20 output pixels and a clip of 3 with size 1, the
  // bounds are 3 and 5; pixel 3 has its centre at 2.8 and is dropped, leaving pixel 4 at 3.6.
  const double a = std::clamp(std::floor(double(clip - start) * out_size / box), 0.0, double(out_size));
  const double b = std::clamp(std::ceil(double(clip + size - start) * out_size / box), 0.0, double(out_size));
  uint32_t i = uint32_t(a), j = uint32_t(b);
  auto centre = [&](uint32_t p) { return (p + 0.5) * box / out_size + start; };
  while (i < j && !(centre(i) >= clip && centre(i) < clip + size)) ++i;
  while (j > i && !(centre(j - 1) >= clip && centre(j - 1) < clip + size)) --j;
  *lo = i;
  *hi = j;
  return i < j;
}

// Where one output column (or row) samples an image: the nearest texel and
// the two bilinear neighbours as byte offsets (step bytes per texel), and the
// weight of the upper neighbour.
struct Tap {
  uint32_t nearest, low, high;
  float w, w1;  // w and 1 - w
};

// Goes from the output pixel's centre to texel space, then to image pixels. For 32 output pixels
// over 16 texels and a 16-pixel image on the same 16 texels, pixel 5 lands at 2.75: nearest 2,
// neighbours 2 and 3, upper weight 0.25.
Tap tap(uint32_t i, uint32_t out_size, int box, int start, int origin, int extent, int image, uint32_t step) {
  const double t = (i + 0.5) * box / out_size + start;
  const double p = image * (t - origin) / extent;
  const int low = int(std::floor(p - 0.5));
  const float w = float((p - 0.5) - low);
  // Clamping repeats the edge pixels, as low is -1 within the first half pixel, and keeps reads
  // inside the image.
  auto at = [&](int n) { return uint32_t(std::clamp(n, 0, image - 1)) * step; };
  return Tap{at(int(std::floor(p))), at(low), at(low + 1), w, 1 - w};
}

// The class (the alpha it writes) of an image sample.
template <bool semi>
inline uint32_t class_of(const uint8_t* p) {
  // With semi set, black of alpha 255 gives 0 but black of alpha 100 gives 128; only four zero
  // bytes give 0 below 243.
  if (semi) {
    if (p[3] < 243) return (p[0] | p[1] | p[2] | p[3]) ? 128 : 0;
    return (p[0] | p[1] | p[2]) ? 255 : 0;
  }
  return p[3] >= 128 ? 255 : 0;
}

// The nearest pixel alone decides the class and thus the alpha. Linear filtering changes just the
// colour, mixing neighbours of that class, so alpha never takes a value in between.
template <bool semi, bool linear>
void overlay_row(const uint8_t* image, const Tap* cols, uint32_t n, const Tap& row, uint8_t* out) {
  const uint8_t* near_row = image + row.nearest;
  const uint8_t* low_row = image + row.low;
  const uint8_t* high_row = image + row.high;
  for (uint32_t i = 0; i < n; ++i, out += 4) {
    const Tap& col = cols[i];
    const uint8_t* p = near_row + col.nearest;
    const uint32_t cls = class_of<semi>(p);
    if (!cls) {
      // A class 0 pixel erases what lies beneath instead of showing it. compose_base relies on
      // this, since it leaves covered pixels unwritten.
      std::memset(out, 0, 4);
      continue;
    }
    out[0] = p[0];
    out[1] = p[1];
    out[2] = p[2];
    out[3] = uint8_t(cls);
    if (!linear) continue;
    const uint8_t* q[4] = {low_row + col.low, low_row + col.high, high_row + col.low, high_row + col.high};
    const float wgt[4] = {col.w1 * row.w1, col.w * row.w1, col.w1 * row.w, col.w * row.w};
    // Neighbours of another class weigh nothing; adding their zero terms
    // leaves every sum exactly as if they had been skipped.
#if defined(__SSE2__)
    // Red, green, blue and the weight side by side: one lane each, the same
    // sums in the same order as one channel at a time.
    const __m128 one_w = _mm_set_ps(1.0f, 0.0f, 0.0f, 0.0f);
    const __m128i rgb_mask = _mm_set_epi32(0, -1, -1, -1);
    __m128 sum = _mm_setzero_ps();
    for (int k = 0; k < 4; ++k) {
      const float wk = class_of<semi>(q[k]) == cls ? wgt[k] : 0.0f;
      uint32_t word;
      std::memcpy(&word, q[k], 4);
      const __m128i zero = _mm_setzero_si128();
      const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(word)), zero), zero);
      // The fourth lane becomes 1.0 in place of the image's alpha, so it adds up the weights while
      // the others add up colour.
      const __m128 texel = _mm_or_ps(_mm_cvtepi32_ps(_mm_and_si128(wide, rgb_mask)), one_w);
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(wk), texel));
    }
    const float weight = _mm_cvtss_f32(_mm_shuffle_ps(sum, sum, _MM_SHUFFLE(3, 3, 3, 3)));
    // The nearest pixel is one of the four neighbours and carries about a quarter of the weight or
    // more. Dividing by the sum makes up for neighbours left out: two weights of 0.25 add to 0.5,
    // and the quotient is their plain average.
    if (weight > 0) {
      __m128 v = _mm_add_ps(_mm_div_ps(sum, _mm_set1_ps(weight)), _mm_set1_ps(0.5f));
      v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));
      const __m128i n = _mm_cvttps_epi32(v);
      out[0] = uint8_t(_mm_cvtsi128_si32(n));
      out[1] = uint8_t(_mm_cvtsi128_si32(_mm_srli_si128(n, 4)));
      out[2] = uint8_t(_mm_cvtsi128_si32(_mm_srli_si128(n, 8)));
    }
#else
    float r = 0, g = 0, b = 0, weight = 0;
    for (int k = 0; k < 4; ++k) {
      const float wk = class_of<semi>(q[k]) == cls ? wgt[k] : 0.0f;
      r += wk * q[k][0];
      g += wk * q[k][1];
      b += wk * q[k][2];
      weight += wk;
    }
    if (weight > 0) {
      out[0] = uint8_t(std::clamp(r / weight + 0.5f, 0.0f, 255.0f));
      out[1] = uint8_t(std::clamp(g / weight + 0.5f, 0.0f, 255.0f));
      out[2] = uint8_t(std::clamp(b / weight + 0.5f, 0.0f, 255.0f));
    }
#endif
  }
}

// One output pixel of the draw's own texels, nearest at pixel centres.
template <int mode>
inline void base_pixel(const uint16_t* row, int tu, const uint16_t* palette, uint8_t* out) {
  // tu counts from the page's left edge. In mode 0, texel 70 is in halfword 17, and (70 & 3) * 4 =
  // 8 picks its third group of four bits.
  const uint16_t h = row[tu >> (mode == 0 ? 2 : mode == 1 ? 1 : 0)];
  const uint16_t col = mode == 0 ? palette[(h >> ((tu & 3) * 4)) & 0xF]
                       : mode == 1 ? palette[(h >> ((tu & 1) * 8)) & 0xFF]
                                   : h;
  out[0] = widen5(col & 31);
  out[1] = widen5((col >> 5) & 31);
  out[2] = widen5((col >> 10) & 31);
  // These are the same three alpha values that class_of gives, so base and overlay pixels can
  // stand side by side.
  out[3] = col == 0 ? 0 : (col & 0x8000) ? 128 : 255;
}

template <int mode>
void base_span(const uint16_t* row, const int* base_u, uint32_t x0, uint32_t x1, const uint16_t* palette,
               uint8_t* out) {
  for (uint32_t x = x0; x < x1; ++x) base_pixel<mode>(row, base_u[x], palette, out + size_t(x) * 4);
}

// Writes only pixels outside the covers. The row pointer stays inside VRAM because texpack_compose
// has already checked the page offset plus u_max and v_max.
template <typename CoverList>
void compose_base(const TexturedDraw& d, const uint16_t* palette, uint32_t W, uint32_t H, const CoverList& covers,
                  uint8_t* pixels) {
  const int bw = d.u_max - d.u_min + 1, bh = d.v_max - d.v_min + 1;
  void (*span)(const uint16_t*, const int*, uint32_t, uint32_t, const uint16_t*, uint8_t*) =
      d.mode == 0 ? base_span<0> : d.mode == 1 ? base_span<1> : base_span<2>;
  std::vector<int> base_u(W);
  // Integer form of sampling at pixel centres: for 16 texels over 40 pixels, x 3 gives 7 * 16 /
  // 80, which is texel 1.
  for (uint32_t x = 0; x < W; ++x) base_u[x] = int((2 * uint64_t(x) + 1) * uint64_t(bw) / (2 * uint64_t(W))) + d.u_min;
  std::vector<std::pair<uint32_t, uint32_t>> skip;
  for (uint32_t y = 0; y < H; ++y) {
    skip.clear();
    for (const auto& r : covers)
      if (y >= r.y0 && y < r.y1) skip.emplace_back(r.x0, r.x1);
    std::sort(skip.begin(), skip.end());
    const int tv = int((2 * uint64_t(y) + 1) * uint64_t(bh) / (2 * uint64_t(H))) + d.v_min;
    const uint16_t* row = d.vram + size_t(d.page_y + tv) * 1024 + d.page_x;
    uint8_t* out = pixels + size_t(y) * W * 4;
    uint32_t x = 0;
    for (const auto& [a, b] : skip) {
      if (a > x) span(row, base_u.data(), x, a, palette, out);
      // The maximum matters when covers overlap: after 0..20, a span 5..10 must not move x back to
      // 10.
      x = std::max(x, b);
    }
    if (x < W) span(row, base_u.data(), x, W, palette, out);
  }
}

// Runs fn over the rows [0, n), split between this thread and a few helpers
// when there are enough pixels to repay starting them. Rows never overlap, so
// the parts write apart. A helper that cannot be started leaves its rows to
// this thread.
template <typename Fn>
void split_rows(uint32_t n, uint64_t pixels, const Fn& fn) {
  // A second thread needs at least 262144 pixels, such as 512 by 512; four parts is the most.
  constexpr uint64_t kPixelsPerPart = 1u << 17;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned parts = unsigned(std::min<uint64_t>({4, cores, std::max<uint64_t>(1, pixels / kPixelsPerPart), n}));
  if (parts <= 1) {
    fn(0, n);
    return;
  }
  std::vector<std::thread> helpers;
  // Reserving first means push_back cannot fail on allocation while it holds a thread that is
  // already running.
  helpers.reserve(parts - 1);
  for (unsigned p = 1; p < parts; ++p) {
    // Neighbouring parts use the same formula for their shared edge, so no row is lost or done
    // twice: 10 rows in 4 parts split at 2, 5 and 7.
    const uint32_t lo = uint32_t(uint64_t(n) * p / parts), hi = uint32_t(uint64_t(n) * (p + 1) / parts);
    try {
      helpers.push_back(thread_start([&fn, lo, hi] { fn(lo, hi); }));
    } catch (...) {
      fn(lo, hi);
    }
  }
  fn(0, uint32_t(n / parts));
  // The helpers hold references to fn and to what it captures, so they must end before this
  // returns.
  for (std::thread& t : helpers) t.join();
}

}  // namespace

// Fills palette as well as words; texpack_compose needs that same palette. The words are compared
// in full, not reduced to one hash. Candidates enter by entry number and not by image contents, so
// a key has meaning only within one pack.
void texpack_hash_lookup_region(std::vector<uint64_t>* words, const TexturedDraw& d,
                                const ReplacementCandidate* c, int count, bool linear_filter,
                                uint16_t palette[256]) {
  const int n = texpack_copy_palette(d, palette);
  const int s = shift_of(d.mode);
  words->clear();
  words->push_back(uint64_t(d.mode) << 32 | uint64_t(d.page_y) << 16 | d.page_x);
  words->push_back(uint64_t(d.u_min) | uint64_t(d.v_min) << 8 | uint64_t(d.u_max) << 16 | uint64_t(d.v_max) << 24);
  // Hashes just the halfwords that the draw can sample: in mode 0, u 70..80 covers halfwords
  // 17..20, a width of 4. Writes elsewhere on the page leave the key unchanged.
  words->push_back(texpack_hash_page(d.vram, d.vram_halfwords, uint16_t(d.page_x + (d.u_min >> s)),
                                     uint16_t(d.page_y + d.v_min), uint16_t((d.u_max >> s) - (d.u_min >> s) + 1),
                                     uint16_t(d.v_max - d.v_min + 1)));
  words->push_back(texpack_hash_vram(palette, size_t(n)));
  words->push_back(linear_filter ? 1 : 0);
  for (int k = 0; k < count; ++k) {
    const ReplacementCandidate& e = c[k];
    for (uint64_t w : {e.entry, uint64_t(uint32_t(e.origin_u)), uint64_t(uint32_t(e.origin_v)), uint64_t(e.extent_u),
                       uint64_t(e.extent_v), uint64_t(uint32_t(e.clip_u)), uint64_t(uint32_t(e.clip_v)),
                       uint64_t(e.clip_w), uint64_t(e.clip_h), uint64_t(e.semi_transparent)})
      words->push_back(w);
  }
}

// The mask is compared too, because a composition built while some image was absent must not be
// returned once that image is present. A hit renews last_use and so delays eviction.
std::shared_ptr<Composition> texpack_composition_find(TexturePackSession* s, const std::vector<uint64_t>& words,
                                                      uint64_t mask) {
  for (const auto& c : s->compositions)
    if (c->present_mask == mask && c->key == words) {
      ++s->stats.composition_hits;
      c->last_use = ++s->use_clock;
      return c;
    }
  return {};
}

// Returns an empty pointer when the draw or the output breaks a limit. A view without pixels is
// left out, and base texels or other candidates show there. The words are moved from only when a
// new composition is built.
std::shared_ptr<Composition> texpack_compose(TexturePackSession* s, const TexturedDraw& d,
                                             const ReplacementCandidate* cand, const CachedImageView* views, int count,
                                             std::vector<uint64_t>&& words, const uint16_t palette[256],
                                             bool linear_filter) {
  const int sh = shift_of(d.mode);
  // The mask has one bit per candidate, hence the limit of 64.
  if (count < 1 || count > 64 || d.page_x + (d.u_max >> sh) > 1023 || d.page_y + d.v_max > 511) return {};
  uint64_t mask = 0;
  // Starting at 1 keeps the output at least as large as the draw. The densest image wins on each
  // axis separately: 128 pixels over 32 texels ask for 4, and a draw 20 texels wide becomes 80
  // pixels.
  double scale_x = 1.0, scale_y = 1.0;
  for (int k = 0; k < count; ++k) {
    if (!views[k].pixels) continue;
    mask |= 1ull << k;
    if (cand[k].extent_u) scale_x = std::max(scale_x, double(views[k].width) / cand[k].extent_u);
    if (cand[k].extent_v) scale_y = std::max(scale_y, double(views[k].height) / cand[k].extent_v);
  }
  if (auto hit = texpack_composition_find(s, words, mask)) return hit;
  const int bw = d.u_max - d.u_min + 1, bh = d.v_max - d.v_min + 1;
  const uint64_t W = uint64_t(std::ceil(scale_x * bw)), H = uint64_t(std::ceil(scale_y * bh));
  if (W > 8192 || H > 8192 || W * H * 4 > kCacheBytes) return {};
  const uint64_t bytes = W * H * 4;
  // Removes the least recently used until both a slot and the bytes are free. This ends because
  // bytes alone fits the limit. Erasing drops only the session's reference, so a composition still
  // held elsewhere stays valid.
  while (s->compositions.size() > kCacheEntries - 1 || (!s->compositions.empty() && s->composition_bytes + bytes > kCacheBytes)) {
    auto oldest = std::min_element(s->compositions.begin(), s->compositions.end(),
                                   [](const auto& a, const auto& b) { return a->last_use < b->last_use; });
    s->composition_bytes -= (*oldest)->pixels.size();
    s->compositions.erase(oldest);
  }
  auto c = std::make_shared<Composition>();
  c->key = std::move(words);
  c->pixels.assign(bytes, 0);
  c->width = uint32_t(W);
  c->height = uint32_t(H);
  c->present_mask = mask;
  ++s->stats.composition_builds;
  s->stats.composition_pixels += W * H;
  // Which output pixels each present candidate writes: every pixel of its
  // rectangle is written (with the image or cleared), so the base layer
  // skips them.
  struct Cover {
    int k;
    uint32_t x0, x1, y0, y1;
  };
  std::vector<Cover> covers;
  for (int k = 0; k < count; ++k) {
    const ReplacementCandidate& e = cand[k];
    // A zero extent would make tap divide by zero.
    if (!views[k].pixels || !e.extent_u || !e.extent_v) continue;
    uint32_t x0, x1, y0, y1;
    if (cover_range(e.clip_u, e.clip_w, d.u_min, bw, uint32_t(W), &x0, &x1) &&
        cover_range(e.clip_v, e.clip_h, d.v_min, bh, uint32_t(H), &y0, &y1))
      covers.push_back({k, x0, x1, y0, y1});
  }
  compose_base(d, palette, uint32_t(W), uint32_t(H), covers, c->pixels.data());
  // Covers are written one after another, and only the rows within one are shared out, so where
  // two overlap the later candidate wins whatever the thread timing.
  for (const Cover& r : covers) {
    const ReplacementCandidate& e = cand[r.k];
    const CachedImageView& v = views[r.k];
    std::vector<Tap> cols(r.x1 - r.x0), rows(r.y1 - r.y0);
    for (uint32_t x = r.x0; x < r.x1; ++x)
      cols[x - r.x0] = tap(x, uint32_t(W), bw, d.u_min, e.origin_u, e.extent_u, int(v.width), 4);
    for (uint32_t y = r.y0; y < r.y1; ++y)
      rows[y - r.y0] = tap(y, uint32_t(H), bh, d.v_min, e.origin_v, e.extent_v, int(v.height), uint32_t(v.stride));
    const bool semi = e.semi_transparent != 0;
    void (*overlay)(const uint8_t*, const Tap*, uint32_t, const Tap&, uint8_t*) =
        semi ? (linear_filter ? overlay_row<true, true> : overlay_row<true, false>)
             : (linear_filter ? overlay_row<false, true> : overlay_row<false, false>);
    uint8_t* const out = c->pixels.data();
    split_rows(r.y1 - r.y0, uint64_t(r.x1 - r.x0) * (r.y1 - r.y0), [&](uint32_t lo, uint32_t hi) {
      for (uint32_t i = lo; i < hi; ++i)
        overlay(v.pixels, cols.data(), r.x1 - r.x0, rows[i], out + (size_t(r.y0 + i) * W + r.x0) * 4);
    });
  }
  // The counter starts at 1 and the top bit is set, so an id is never 0.
  c->id = ++g_next_id | 0x8000000000000000ull;
  c->last_use = ++s->use_clock;
  // Stored only when the pixels are complete; the byte total must grow here by the same amount
  // that eviction takes off.
  s->compositions.push_back(c);
  s->composition_bytes += bytes;
  return c;
}
