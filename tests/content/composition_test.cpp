// Composition of replacement images over a draw's own texels: the base layer,
// the size limit, the cache with its least-recently-used eviction and the
// partial-image masks.
#include <gtest/gtest.h>

#include "content/texpack/composition.h"
#include "texpack_fixture.h"

namespace {

using texpacktest::SessionTest;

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
  v.image = img;
  return v;
}

class Compose : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    char error[256];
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
  EXPECT_EQ(s_->stats.composition_hits, 1u);
}

TEST_F(Compose, AnOutputWiderThan8192IsRefusedASmallerImageIsNot) {
  const TexturedDraw d{0, 0, 2, 0, 0, 0, 0, 0, 0, vram_.data(), 0x80000};  // one texel
  const ReplacementCandidate c{1, 0, 0, 0, 1, 1, 0, 0, 1, 1};
  const CachedImageView wide = view_of(8193, 1, 0xFFFFFFFF), fits = view_of(8192, 1, 0xFFFFFFFF);
  EXPECT_FALSE(build(d, &c, &wide, 1));
  EXPECT_TRUE(build(d, &c, &fits, 1));
}

TEST_F(Compose, The257thCompositionEvictsTheLeastRecentlyUsedWhichAHolderKeeps) {
  const CachedImageView v = view_of(8, 16, 0x112233FF);
  std::shared_ptr<Composition> first;
  for (uint64_t i = 0; i < 257; ++i) {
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
