#include "content/texpack/composition.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "content/texpack/replacement_pack.h"
#include "content/texpack/session.h"

namespace {

constexpr uint64_t kCacheBytes = 0x4000000;
constexpr size_t kCacheEntries = 256;
std::atomic<uint64_t> g_next_id{0};

uint8_t widen5(uint32_t x) {
  return uint8_t(((x * 255 + 15) * 0x4211) >> 19);
}

int shift_of(uint8_t mode) {
  return mode == 0 ? 2 : mode == 1 ? 1 : 0;
}

struct Sample {
  uint8_t r, g, b, a;
};

// The alpha a sample writes: the class that decides which neighbours blend.
Sample classify(const uint8_t* p, bool semi) {
  if (semi) {
    if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) return {0, 0, 0, 0};
    if (p[3] >= 243) return (p[0] | p[1] | p[2]) ? Sample{p[0], p[1], p[2], 255} : Sample{0, 0, 0, 0};
    return {p[0], p[1], p[2], 128};
  }
  return p[3] >= 128 ? Sample{p[0], p[1], p[2], 255} : Sample{0, 0, 0, 0};
}

}  // namespace

void texpack_hash_lookup_region(std::vector<uint64_t>* words, const TexturedDraw& d,
                                const ReplacementCandidate* c, int count, bool linear_filter,
                                uint16_t palette[256]) {
  const int n = texpack_copy_palette(d, palette);
  const int s = shift_of(d.mode);
  words->clear();
  words->push_back(uint64_t(d.mode) << 32 | uint64_t(d.page_y) << 16 | d.page_x);
  words->push_back(uint64_t(d.u_min) | uint64_t(d.v_min) << 8 | uint64_t(d.u_max) << 16 | uint64_t(d.v_max) << 24);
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

std::shared_ptr<Composition> texpack_compose(TexturePackSession* s, const TexturedDraw& d,
                                             const ReplacementCandidate* cand, const CachedImageView* views, int count,
                                             std::vector<uint64_t>&& words, const uint16_t palette[256],
                                             bool linear_filter) {
  const int sh = shift_of(d.mode);
  if (count < 1 || count > 64 || d.page_x + (d.u_max >> sh) > 1023 || d.page_y + d.v_max > 511) return {};
  uint64_t mask = 0;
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
  // The base layer: the draw's own texels, nearest at pixel centres.
  std::vector<int> base_u(W);
  for (uint64_t x = 0; x < W; ++x) base_u[x] = int((2 * x + 1) * uint64_t(bw) / (2 * W)) + d.u_min;
  for (uint64_t y = 0; y < H; ++y) {
    const int tv = int((2 * y + 1) * uint64_t(bh) / (2 * H)) + d.v_min;
    const uint16_t* row = d.vram + size_t(d.page_y + tv) * 1024 + d.page_x;
    uint8_t* out = &c->pixels[y * W * 4];
    for (uint64_t x = 0; x < W; ++x, out += 4) {
      const int tu = base_u[x];
      const uint16_t h = row[tu >> sh];
      const uint16_t col = d.mode == 0   ? palette[(h >> ((tu & 3) * 4)) & 0xF]
                           : d.mode == 1 ? palette[(h >> ((tu & 1) * 8)) & 0xFF]
                                         : h;
      out[0] = widen5(col & 31);
      out[1] = widen5((col >> 5) & 31);
      out[2] = widen5((col >> 10) & 31);
      out[3] = col == 0 ? 0 : (col & 0x8000) ? 128 : 255;
    }
  }
  // The replacement images over it, in candidate order.
  for (int k = 0; k < count; ++k) {
    const CachedImageView& v = views[k];
    const ReplacementCandidate& e = cand[k];
    if (!v.pixels || !e.extent_u || !e.extent_v) continue;
    auto range = [](double lo, double hi, uint64_t limit, uint64_t* a, uint64_t* b) {
      *a = uint64_t(std::clamp(std::floor(lo), 0.0, double(limit)));
      *b = uint64_t(std::clamp(std::ceil(hi), 0.0, double(limit)));
      return *a < *b;
    };
    uint64_t y0, y1, x0, x1;
    if (!range(double(e.clip_v - d.v_min) * H / bh, double(e.clip_v + e.clip_h - d.v_min) * H / bh, H, &y0, &y1) ||
        !range(double(e.clip_u - d.u_min) * W / bw, double(e.clip_u + e.clip_w - d.u_min) * W / bw, W, &x0, &x1))
      continue;
    const bool semi = e.semi_transparent != 0;
    const int iw = int(v.width), ih = int(v.height);
    // Where each output column and row samples the image: the same for every
    // row and column, so worked out once.
    struct Axis {
      bool inside;
      int nearest, low;  // nearest sample; the lower bilinear neighbour
      double frac;
    };
    auto axis = [](uint64_t i, uint64_t out_size, int box, int start, int clip, int clip_size, int origin,
                   int extent, int image) {
      const double t = (i + 0.5) * box / out_size + start;
      Axis a{t >= clip && t < clip + clip_size, 0, 0, 0};
      const double p = image * (t - origin) / extent;
      a.nearest = std::clamp(int(std::floor(p)), 0, image - 1);
      a.low = int(std::floor(p - 0.5));
      a.frac = (p - 0.5) - a.low;
      return a;
    };
    std::vector<Axis> cols(x1 - x0), rows(y1 - y0);
    for (uint64_t x = x0; x < x1; ++x)
      cols[x - x0] = axis(x, W, bw, d.u_min, e.clip_u, e.clip_w, e.origin_u, e.extent_u, iw);
    for (uint64_t y = y0; y < y1; ++y)
      rows[y - y0] = axis(y, H, bh, d.v_min, e.clip_v, e.clip_h, e.origin_v, e.extent_v, ih);
    auto px = [&](int x, int y) {
      return v.pixels + size_t(std::clamp(y, 0, ih - 1)) * size_t(v.stride) + size_t(std::clamp(x, 0, iw - 1)) * 4;
    };
    for (uint64_t y = y0; y < y1; ++y) {
      const Axis& ry = rows[y - y0];
      if (!ry.inside) continue;
      uint8_t* out = &c->pixels[(y * W + x0) * 4];
      for (uint64_t x = x0; x < x1; ++x, out += 4) {
        const Axis& rx = cols[x - x0];
        if (!rx.inside) continue;
        const Sample near = classify(px(rx.nearest, ry.nearest), semi);
        Sample put = near;
        if (linear_filter && near.a != 0) {
          const uint8_t* corner[4] = {px(rx.low, ry.low), px(rx.low + 1, ry.low), px(rx.low, ry.low + 1),
                                      px(rx.low + 1, ry.low + 1)};
          const float wx = float(rx.frac), wy = float(ry.frac);
          const float wgt[4] = {(1 - wx) * (1 - wy), wx * (1 - wy), (1 - wx) * wy, wx * wy};
          float sum[3] = {0, 0, 0}, weight = 0;
          for (int k = 0; k < 4; ++k) {
            const Sample n = classify(corner[k], semi);
            if (n.a != near.a) continue;
            sum[0] += wgt[k] * n.r;
            sum[1] += wgt[k] * n.g;
            sum[2] += wgt[k] * n.b;
            weight += wgt[k];
          }
          if (weight > 0) {
            const float inv = 1.0f / weight;
            put.r = uint8_t(std::clamp(sum[0] * inv + 0.5f, 0.0f, 255.0f));
            put.g = uint8_t(std::clamp(sum[1] * inv + 0.5f, 0.0f, 255.0f));
            put.b = uint8_t(std::clamp(sum[2] * inv + 0.5f, 0.0f, 255.0f));
          }
        }
        out[0] = put.r;
        out[1] = put.g;
        out[2] = put.b;
        out[3] = put.a;
      }
    }
  }
  c->id = ++g_next_id | 0x8000000000000000ull;
  c->last_use = ++s->use_clock;
  s->compositions.push_back(c);
  s->composition_bytes += bytes;
  return c;
}
