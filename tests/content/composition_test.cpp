// Composition of replacement images over a draw's own texels: the base layer,
// the size limit, the cache with its least-recently-used eviction and the
// partial-image masks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "content/texpack/composition.h"
#include "texpack_fixture.h"

namespace {

using texpacktest::SessionTest;

// Builds a view of one flat colour written as red, green, blue, alpha from the top byte down, so
// 0x00FF00FF is opaque green. The stride counts bytes, with no padding between rows.
CachedImageView view_of(int w, int h, uint32_t rgba) {
  auto img = std::make_shared<DecodedImage>();
  img->width = w;
  img->height = h;
  img->pixels.resize(size_t(w) * h * 4);
  for (size_t i = 0; i < img->pixels.size(); i += 4)
    for (int c = 0; c < 4; ++c) img->pixels[i + size_t(c)] = uint8_t(rgba >> (24 - 8 * c));
  CachedImageView v;
  v.pixels = img->pixels.data();
  v.width = uint32_t(w);
  v.height = uint32_t(h);
  v.stride = w * 4;
  // The pixel pointer aims into the vector that img owns, so the view keeps a share of the image;
  // otherwise the pointer would dangle once this function returns.
  v.image = img;
  return v;
}

// The composition rule pixel by pixel, as plainly as it reads: the builder's
// precomputed tables and split loops must give exactly these bytes.
uint8_t widen(uint32_t x) {
  // 0x4211 / 2^19 is very nearly 1 / 31, so this is 255 * x / 31 rounded to nearest in integers: 1
  // gives 8, 16 gives 132 and 31 gives 255.
  return uint8_t(((x * 255 + 15) * 0x4211) >> 19);
}

struct Px {
  uint8_t r, g, b, a;
};

// Sorts a texel into one of three alpha classes, 0, 128 or 255, and keeps its colour unless it is
// transparent. The bilinear step in reference() relies on this, since it compares classes and not
// raw alpha values.
Px alpha_class(const uint8_t* p, bool semi) {
  if (semi) {
    if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) return {0, 0, 0, 0};
    // Black at high alpha counts as transparent here: {0, 0, 0, 255} becomes all zero, while {1,
    // 0, 0, 243} becomes opaque.
    if (p[3] >= 243) return (p[0] || p[1] || p[2]) ? Px{p[0], p[1], p[2], 255} : Px{0, 0, 0, 0};
    // What is left is half transparent whatever its alpha, so {10, 0, 0, 0} still shows, with
    // alpha 128.
    return {p[0], p[1], p[2], 128};
  }
  return p[3] >= 128 ? Px{p[0], p[1], p[2], 255} : Px{0, 0, 0, 0};
}

std::vector<uint8_t> reference(const TexturedDraw& d, const ReplacementCandidate* cand, const CachedImageView* views,
                               int count, const uint16_t* palette, bool linear, uint32_t W, uint32_t H) {
  // The shift turns a texel column into a halfword column: four texels share a halfword in mode 0,
  // two in mode 1, and mode 2 has one each.
  const int s = d.mode == 0 ? 2 : d.mode == 1 ? 1 : 0;
  const int bw = d.u_max - d.u_min + 1, bh = d.v_max - d.v_min + 1;
  std::vector<uint8_t> out(size_t(W) * H * 4);
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) {
      // Samples at the pixel's centre, in integers so that no rounding creeps in. With W = 32 and
      // a box 16 wide, x = 24 gives 49 * 16 / 64 = 12.25, so texel 12.
      const int tu = int((2 * uint64_t(x) + 1) * bw / (2 * uint64_t(W))) + d.u_min;
      const int tv = int((2 * uint64_t(y) + 1) * bh / (2 * uint64_t(H))) + d.v_min;
      const uint16_t h = d.vram[size_t(d.page_y + tv) * 1024 + d.page_x + (tu >> s)];
      // The lowest bits of the halfword hold the leftmost texel: in mode 0, tu = 5 reads halfword
      // 1 and its bits 4 to 7.
      const uint16_t c = d.mode == 0 ? palette[(h >> ((tu & 3) * 4)) & 0xF]
                         : d.mode == 1 ? palette[(h >> ((tu & 1) * 8)) & 0xFF]
                                       : h;
      uint8_t* o = &out[(size_t(y) * W + x) * 4];
      o[0] = widen(c & 31);
      o[1] = widen((c >> 5) & 31);
      o[2] = widen((c >> 10) & 31);
      // Only an all-zero colour is transparent. 0x8000 is black too, but its top bit makes it half
      // transparent with alpha 128.
      o[3] = c == 0 ? 0 : (c & 0x8000) ? 128 : 255;
    }
  // Candidates are painted in array order, so where two overlap the later one wins, even when its
  // texel there is transparent.
  for (int k = 0; k < count; ++k) {
    const CachedImageView& v = views[k];
    const ReplacementCandidate& e = cand[k];
    // A candidate without pixels paints nothing and leaves whatever lies beneath it.
    if (!v.pixels) continue;
    const int iw = int(v.width), ih = int(v.height);
    // Clamping repeats the edge texels. The bilinear corners need it: at iu = 0.2 the left corner
    // is column -1.
    auto at = [&](int x, int y) {
      return v.pixels + size_t(std::clamp(y, 0, ih - 1)) * size_t(v.stride) + size_t(std::clamp(x, 0, iw - 1)) * 4;
    };
    // These bounds are a generous pixel range, rounded outwards; the test on the pixel's centre
    // below decides what is covered. The clamp keeps a clip that sticks out of the box from
    // turning into a negative number, which must not be converted to uint32_t.
    const double ylo = std::clamp(std::floor(double(e.clip_v - d.v_min) * H / bh), 0.0, double(H));
    const double yhi = std::clamp(std::ceil(double(e.clip_v + e.clip_h - d.v_min) * H / bh), 0.0, double(H));
    const double xlo = std::clamp(std::floor(double(e.clip_u - d.u_min) * W / bw), 0.0, double(W));
    const double xhi = std::clamp(std::ceil(double(e.clip_u + e.clip_w - d.u_min) * W / bw), 0.0, double(W));
    for (uint32_t y = uint32_t(ylo); y < uint32_t(yhi); ++y)
      for (uint32_t x = uint32_t(xlo); x < uint32_t(xhi); ++x) {
        const double tu = (x + 0.5) * bw / W + d.u_min, tv = (y + 0.5) * bh / H + d.v_min;
        if (tu < e.clip_u || tu >= e.clip_u + e.clip_w || tv < e.clip_v || tv >= e.clip_v + e.clip_h) continue;
        // The origin and extent place the whole image in texel space, while the clip only limits
        // where it shows. An origin left of the clip therefore skips the image's first columns and
        // does not shift them.
        const double iu = iw * (tu - e.origin_u) / e.extent_u, iv = ih * (tv - e.origin_v) / e.extent_v;
        const Px near = alpha_class(at(int(std::floor(iu)), int(std::floor(iv))), e.semi_transparent);
        Px put = near;
        // The nearest texel alone decides the alpha, and filtering changes just the colour.
        // Transparent pixels are left as they are, so outlines stay hard.
        if (linear && near.a) {
          // Texel centres lie at half positions, hence the 0.5. For iu = 2.3 the left corner is 1
          // and wx is 0.8, so texel 2, the nearest, weighs most.
          const int lx = int(std::floor(iu - 0.5)), ly = int(std::floor(iv - 0.5));
          const float wx = float((iu - 0.5) - lx), wy = float((iv - 0.5) - ly);
          const uint8_t* corner[4] = {at(lx, ly), at(lx + 1, ly), at(lx, ly + 1), at(lx + 1, ly + 1)};
          const float wgt[4] = {(1 - wx) * (1 - wy), wx * (1 - wy), (1 - wx) * wy, wx * wy};
          float sum[3] = {0, 0, 0}, weight = 0;
          for (int n = 0; n < 4; ++n) {
            const Px p = alpha_class(corner[n], e.semi_transparent);
            // Corners of another class are left out and the sum is divided by the weight that
            // remains, so their colour doesn't bleed in. With four equal weights and one corner
            // dropped, the divisor is 0.75.
            if (p.a != near.a) continue;
            sum[0] += wgt[n] * p.r;
            sum[1] += wgt[n] * p.g;
            sum[2] += wgt[n] * p.b;
            weight += wgt[n];
          }
          if (weight > 0) {
            put.r = uint8_t(std::clamp(sum[0] / weight + 0.5f, 0.0f, 255.0f));
            put.g = uint8_t(std::clamp(sum[1] / weight + 0.5f, 0.0f, 255.0f));
            put.b = uint8_t(std::clamp(sum[2] / weight + 0.5f, 0.0f, 255.0f));
          }
        }
        uint8_t* o = &out[(size_t(y) * W + x) * 4];
        o[0] = put.r;
        o[1] = put.g;
        o[2] = put.b;
        o[3] = put.a;
      }
  }
  return out;
}

// An image of noise whose alpha takes each class's edge values.
CachedImageView noise_view(int w, int h, uint32_t seed) {
  // The standard fixes the sequence mt19937 yields for a seed, so the same seed makes the same
  // image on each run.
  std::mt19937 rng(seed);
  auto img = std::make_shared<DecodedImage>();
  img->width = w;
  img->height = h;
  img->pixels.resize(size_t(w) * h * 4);
  static const uint8_t alphas[] = {0, 127, 128, 242, 243, 255, 255, 255};
  for (size_t i = 0; i < img->pixels.size(); i += 4) {
    const uint32_t r = rng();
    // About one texel in sixteen is made black, to reach the branches of alpha_class that treat a
    // zero colour apart. The black choice, the alpha and the colour use separate bits of r.
    for (int c = 0; c < 3; ++c) img->pixels[i + size_t(c)] = (r >> 28) == 0 ? 0 : uint8_t(r >> (8 * c));
    img->pixels[i + 3] = alphas[(r >> 24) & 7];
  }
  CachedImageView v;
  v.pixels = img->pixels.data();
  v.width = uint32_t(w);
  v.height = uint32_t(h);
  v.stride = w * 4;
  v.image = img;
  return v;
}

// Opens a session for each test and calls the composition builder directly with hand-made draws,
// candidates and views, so no pack images have to be matched.
class Compose : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    char error[256];
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
    // s_.
    ASSERT_EQ(texpack_session_open((dir_ / "b").c_str(), 1, 0, error, sizeof error), 1) << error;
    s_ = texpack_current_session();
  }
  // A 15-bit draw of u 0..15, v 0..15 on page 0 with one candidate over its left half.
  TexturedDraw draw(uint8_t u_max = 15) {
    return TexturedDraw{0, 0, 2, 0, u_max, 0, 15, 0, 0, vram_.data(), 0x80000};
  }
  ReplacementCandidate left_half(uint64_t entry = 7) { return {entry, 0, 0, 0, 8, 16, 0, 0, 8, 16}; }
  std::shared_ptr<Composition> build(const TexturedDraw& d, const ReplacementCandidate* c, const CachedImageView* v,
                                     int n) {
    std::vector<uint64_t> words;
    uint16_t palette[256];
    // This call has to come first, as it yields the key words and the palette that the composition
    // takes. The words are then moved away and can't be used again.
    texpack_hash_lookup_region(&words, d, c, n, false, palette);
    return texpack_compose(s_, d, c, v, n, std::move(words), palette, false);
  }
  TexturePackSession* s_ = nullptr;
};

TEST_F(Compose, TheDrawsTexelsShowWhereNoImageCoversThemAndTheImageOverTheRest) {
  vram_[3 * 1024 + 12] = 0x7C1F;  // magenta at (12, 3)
  vram_[4 * 1024 + 12] = 0x8000 | 31;  // semi-transparent red at (12, 4)
  const ReplacementCandidate c = left_half();
  const CachedImageView v = view_of(16, 32, 0x00FF00FF);  // twice the texels: output 32 x 32
  const auto comp = build(draw(), &c, &v, 1);
  ASSERT_TRUE(comp);
  ASSERT_EQ(comp->width, 32u);
  ASSERT_EQ(comp->height, 32u);
  // Two output pixels stand for one texel here, so (24, 6) shows texel (12, 3) and (24, 8) shows
  // texel (12, 4).
  auto at = [&](int x, int y) { return &comp->pixels[size_t(y * 32 + x) * 4]; };
  EXPECT_EQ(at(0, 0)[1], 255);
  EXPECT_EQ(at(0, 0)[3], 255) << "the image's left half";
  EXPECT_EQ(at(24, 0)[3], 0) << "a texel of 0 is transparent";
  EXPECT_EQ(at(24, 6)[0], 255);
  EXPECT_EQ(at(24, 6)[1], 0);
  EXPECT_EQ(at(24, 6)[2], 255);
  EXPECT_EQ(at(24, 6)[3], 255);
  EXPECT_EQ(at(24, 8)[3], 128);
  EXPECT_EQ(s_->stats.composition_builds, 1u);
  // The same request again is a hit.
  EXPECT_EQ(build(draw(), &c, &v, 1), comp);
  // The comparison above is between shared pointers, so the hit must return the very same object
  // and not just equal pixels.
  EXPECT_EQ(s_->stats.composition_hits, 1u);
}

TEST_F(Compose, EveryModeFilterAndAlphaRuleGivesThePerPixelResult) {
  std::mt19937 rng(7);
  for (auto& h : vram_) h = uint16_t(rng());
  struct Case {
    const char* name;
    uint8_t mode, u_min, u_max, v_min, v_max;
    bool linear, semi;
    int image_w, image_h;  // of the first candidate; the second is half its size
  };
  const Case cases[] = {
      {"15-bit, linear, upscaled 4x", 2, 0, 63, 0, 47, true, false, 256, 192},
      {"15-bit, nearest", 2, 3, 40, 5, 33, false, false, 150, 120},
      {"8-bit, linear, semi-transparent", 1, 10, 99, 7, 70, true, true, 200, 130},
      {"4-bit, linear, odd box", 0, 5, 200, 1, 30, true, false, 400, 61},
      {"4-bit, semi, nearest, downscaled image", 0, 0, 127, 0, 127, false, true, 50, 40},
      {"15-bit, linear, semi", 2, 0, 31, 0, 31, true, true, 97, 131},
      {"8-bit, linear, large enough to be split", 1, 0, 255, 0, 255, true, false, 1024, 1024},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    // Each case starts with no compositions held, and the byte total is reset along with the list
    // so that the two agree.
    s_->compositions.clear();
    s_->composition_bytes = 0;
    // The page starts at row 256, so the case with v up to 255 reads as far as row 511, the last
    // one in VRAM.
    const TexturedDraw d{64, 256, t.mode, t.u_min, t.u_max, t.v_min, t.v_max, 17, 300, vram_.data(), 0x80000};
    const int bw = t.u_max - t.u_min + 1, bh = t.v_max - t.v_min + 1;
    // One candidate over most of the box, offset, and a second overlapping its right part.
    const ReplacementCandidate c[2] = {
        {1, uint8_t(t.semi), t.u_min - 2, t.v_min + 1, uint16_t(bw), uint16_t(bh), t.u_min, t.v_min + 1,
         uint16_t(bw * 3 / 4), uint16_t(bh - 1)},
        {2, uint8_t(t.semi), t.u_min + bw / 2, t.v_min, uint16_t(bw / 2), uint16_t(bh / 2), t.u_min + bw / 2,
         t.v_min, uint16_t(bw - bw / 2), uint16_t(bh / 2)}};
    const CachedImageView v[2] = {noise_view(t.image_w, t.image_h, 1), noise_view(t.image_w / 2, t.image_h / 2, 2)};
    std::vector<uint64_t> words;
    uint16_t palette[256];
    texpack_hash_lookup_region(&words, d, c, 2, t.linear, palette);
    const auto comp = texpack_compose(s_, d, c, v, 2, std::move(words), palette, t.linear);
    ASSERT_TRUE(comp);
    // The reference is drawn at the size the composition chose, so this compares bytes and doesn't
    // test the choice of size.
    const std::vector<uint8_t> want = reference(d, c, v, 2, palette, t.linear, comp->width, comp->height);
    ASSERT_EQ(comp->pixels.size(), want.size());
    size_t diff = 0;
    while (diff < want.size() && comp->pixels[diff] == want[diff]) ++diff;
    EXPECT_EQ(diff, want.size()) << "first differing byte of pixel (" << (diff / 4) % comp->width << ", "
                                 << (diff / 4) / comp->width << ")";
  }
}

TEST_F(Compose, AnOutputWiderThan8192IsRefusedASmallerImageIsNot) {
  const TexturedDraw d{0, 0, 2, 0, 0, 0, 0, 0, 0, vram_.data(), 0x80000};  // one texel
  const ReplacementCandidate c{1, 0, 0, 0, 1, 1, 0, 0, 1, 1};
  // The box is a single texel, so an image's full width becomes the output width: 8193 is one too
  // many and 8192 just fits.
  const CachedImageView wide = view_of(8193, 1, 0xFFFFFFFF), fits = view_of(8192, 1, 0xFFFFFFFF);
  EXPECT_FALSE(build(d, &c, &wide, 1));
  EXPECT_TRUE(build(d, &c, &fits, 1));
}

TEST_F(Compose, The257thCompositionEvictsTheLeastRecentlyUsedWhichAHolderKeeps) {
  const CachedImageView v = view_of(8, 16, 0x112233FF);
  std::shared_ptr<Composition> first;
  for (uint64_t i = 0; i < 257; ++i) {
    // Only the entry number changes between rounds, so it alone must set the compositions apart.
    // Entry 0 is never asked for again, which makes it the least recently used.
    const ReplacementCandidate c = left_half(i);
    auto comp = build(draw(), &c, &v, 1);
    ASSERT_TRUE(comp);
    if (i == 0) first = comp;
  }
  EXPECT_EQ(s_->compositions.size(), 256u);
  for (const auto& c : s_->compositions) EXPECT_NE(c, first);
  EXPECT_EQ(first->pixels[0], 0x11) << "the evicted one's pixels stay valid while held";
}

TEST_F(Compose, APartialMaskIsCachedApartFromTheFullOne) {
  const ReplacementCandidate c[2] = {left_half(1), {2, 0, 8, 0, 8, 16, 8, 0, 8, 16}};
  // The second view has no pixels, as for an image that isn't there yet. Bit k of the mask stands
  // for view k: 1 is the first alone, 3 is both.
  CachedImageView v[2] = {view_of(8, 16, 0xFF0000FF), CachedImageView{}};
  const auto partial = build(draw(), c, v, 2);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->present_mask, 1u);
  v[1] = view_of(8, 16, 0x0000FFFF);
  const auto full = build(draw(), c, v, 2);
  ASSERT_TRUE(full);
  EXPECT_NE(full, partial);
  EXPECT_EQ(full->present_mask, 3u);
  EXPECT_EQ(s_->stats.composition_builds, 2u);
}

}  // namespace
