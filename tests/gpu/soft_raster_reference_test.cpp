// The software rasterizer's specialised spans against a plain model of the
// pixel rules: random triangles and rectangles of every kind under random
// drawing state (texture depth, window, modulation, semi-transparency mode,
// mask bits, drawing area), drawn both ways over random VRAM and compared
// pixel for pixel after each primitive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/soft_raster.h"
#include "gpu_test_util.h"

using namespace gputest;

namespace {

struct Rng {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  }
  int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint32_t>(hi - lo + 1)); }
  bool chance(int in) { return next() % static_cast<uint32_t>(in) == 0; }
};

// The drawing state and VRAM of the model, written the way the rules read.
struct Model {
  std::vector<uint16_t> vram;
  int l = 0, t = 0, r = 1023, b = 511;
  int semi = 0, mode = 0, set = 0, check = 0;
  int mask_x = 0, mask_y = 0, off_x = 0, off_y = 0;
  int fr = 16, fg = 16, fb = 16, raw = 0;

  uint16_t& at(int x, int y) { return vram[static_cast<size_t>(y) * 1024 + static_cast<size_t>(x)]; }

  uint16_t fetch(int u, int v, int page, int cx, int cy) {
    if (mask_x || mask_y) {
      u = (u & ~(mask_x * 8)) | ((off_x & mask_x) * 8);
      v = (v & ~(mask_y * 8)) | ((off_y & mask_y) * 8);
    }
    const int bx = (page & 15) * 64, by = (page & 16) * 16, row = (by + v) & 511;
    if (page & 0x100) return at((bx + u) & 1023, row);
    int index;
    if ((page >> 7) & 1)
      index = (at((bx + u / 2) & 1023, row) >> ((u & 1) * 8)) & 0xFF;
    else
      index = (at((bx + u / 4) & 1023, row) >> ((u & 3) * 4)) & 15;
    return at((cx + index) & 1023, cy & 511);
  }

  static int blend_channel(int bc, int fc, int m) {
    switch (m) {
      case 0:
        return (bc + fc) >> 1;
      case 1:
        return std::min(bc + fc, 31);
      case 2:
        return std::max(bc - fc, 0);
      default:
        return std::min(bc + (fc >> 2), 31);
    }
  }

  // keep15: the texel's bit 15, which a textured pixel stores beside the
  // set-mask bit.
  void write(int x, int y, uint16_t c, bool blend, uint16_t keep15 = 0) {
    uint16_t& d = at(x, y);
    if (check && (d & 0x8000)) return;
    if (blend) {
      int out = 0;
      for (int k = 0; k < 3; ++k) out |= blend_channel((d >> (5 * k)) & 31, (c >> (5 * k)) & 31, mode) << (5 * k);
      c = static_cast<uint16_t>(out);
    }
    d = static_cast<uint16_t>((c & 0x7FFF) | keep15 | (set ? 0x8000 : 0));
  }

  // Steps 6 to 8 of a textured pixel with per-channel factors (16 neutral).
  void plot(int x, int y, uint16_t texel, const int* factor, bool use_raw, bool shaded) {
    if (texel == 0) return;
    uint16_t c = texel & 0x7FFF;
    if (!use_raw) {
      int out = 0;
      for (int k = 0; k < 3; ++k) {
        const int p = factor[k] * ((texel >> (5 * k)) & 31);
        out |= (shaded ? (p < 496 ? p >> 4 : 31) : std::min(p >> 4, 31)) << (5 * k);
      }
      c = static_cast<uint16_t>(out);
    }
    write(x, y, c, semi && (texel & 0x8000), texel & 0x8000);
  }
};

enum Kind { kFlat, kShaded, kTextured, kShadedTextured };

struct Vert {
  int x, y, u, v;
  int c[3];  // 5-bit channels
};

int edge_column(const Vert& a, const Vert& b, int y) {
  const int64_t dx = b.x - a.x, dy = b.y - a.y;
  const int64_t bias = dx > 0 ? dy - 1 : (dx < 0 ? -(dy - 1) : 0);
  const int64_t step = (dx * (int64_t(1) << 32) + bias) / dy;
  return static_cast<int>(((int64_t(a.x) << 32) + 0xFFFFF800LL + step * (y - a.y)) >> 32);
}

struct Side {
  float u, v, c[3];
};

void model_triangle(Model& m, Kind kind, const Vert* in, uint16_t flat, int page, int cx, int cy, int stt_raw) {
  const bool tex = kind == kTextured || kind == kShadedTextured;
  if (tex && int64_t(in[1].x - in[0].x) * (in[2].y - in[0].y) == int64_t(in[2].x - in[0].x) * (in[1].y - in[0].y))
    return;
  Vert s[3] = {in[0], in[1], in[2]};
  std::stable_sort(s, s + 3, [](const Vert& a, const Vert& b) { return a.y < b.y; });
  const Vert &A = s[0], &B = s[1], &C = s[2];
  if (A.y == C.y) return;
  auto along = [&](const Vert& p, const Vert& q, float f) {
    Side o{};
    o.u = static_cast<float>(p.u) + f * static_cast<float>(q.u - p.u);
    o.v = static_cast<float>(p.v) + f * static_cast<float>(q.v - p.v);
    for (int k = 0; k < 3; ++k) {
      const float d = f * static_cast<float>(q.c[k] - p.c[k]);
      o.c[k] = static_cast<float>(p.c[k]) + (kind == kShaded ? static_cast<float>(static_cast<int>(d)) : d);
    }
    return o;
  };
  const int state_factor[3] = {m.fr, m.fg, m.fb};
  for (int y = A.y; y < C.y; ++y) {
    if (y < m.t || y > m.b || y < 0 || y > 511) continue;
    const bool upper = y < B.y;
    const int a = edge_column(A, C, y), b = upper ? edge_column(A, B, y) : edge_column(B, C, y);
    const int left = std::min(a, b), right = std::max(a, b);
    const Side sl = along(A, C, static_cast<float>(y - A.y) / static_cast<float>(C.y - A.y));
    const Side ss = upper ? along(A, B, static_cast<float>(y - A.y) / static_cast<float>(std::max(B.y - A.y, 1)))
                          : along(B, C, static_cast<float>(y - B.y) / static_cast<float>(std::max(C.y - B.y, 1)));
    const Side& L = a <= b ? sl : ss;
    const Side& R = a <= b ? ss : sl;
    for (int x = std::max({left, m.l, 0}); x < std::min({right, m.r + 1, 1024}); ++x) {
      const float f = static_cast<float>(x - left) / static_cast<float>(right - left);
      int ch[3];
      for (int k = 0; k < 3; ++k) {
        const int v = kind == kShaded ? static_cast<int>(L.c[k]) + static_cast<int>(f * (R.c[k] - L.c[k]))
                                      : static_cast<int>(L.c[k] + f * (R.c[k] - L.c[k]));
        ch[k] = std::clamp(v, 0, 31);
      }
      if (kind == kFlat) {
        m.write(x, y, flat, m.semi);
      } else if (kind == kShaded) {
        m.write(x, y, static_cast<uint16_t>(ch[0] | ch[1] << 5 | ch[2] << 10), m.semi);
      } else {
        const float u = L.u + f * (R.u - L.u), v = L.v + f * (R.v - L.v);
        const uint16_t texel = m.fetch(static_cast<int>(u) & 0xFF, static_cast<int>(v) & 0xFF, page, cx, cy);
        if (kind == kTextured)
          m.plot(x, y, texel, state_factor, m.raw, false);
        else
          m.plot(x, y, texel, ch, stt_raw, true);
      }
    }
  }
}

void model_rect(Model& m, int x, int y, int w, int h, int u, int v, int page, int cx, int cy) {
  const int factor[3] = {m.fr, m.fg, m.fb};
  for (int i = 0; i < h; ++i) {
    const int yy = y + i;
    if (yy < m.t || yy > m.b || yy < 0 || yy > 511) continue;
    for (int j = 0; j < w; ++j) {
      const int xx = x + j;
      if (xx < m.l || xx > m.r || xx < 0 || xx > 1023) continue;
      m.plot(xx, yy, m.fetch((u + j) & 0xFF, (v + i) & 0xFF, page, cx, cy), factor, m.raw, false);
    }
  }
}

void model_flat_rect(Model& m, int x, int y, int w, int h, uint16_t c) {
  for (int yy = std::max({y, m.t, 0}); yy <= std::min({y + h - 1, m.b, 511}); ++yy)
    for (int xx = std::max({x, m.l, 0}); xx <= std::min({x + w - 1, m.r, 1023}); ++xx) m.write(xx, yy, c, m.semi);
}

class SoftRasterReference : public ::testing::Test {
 protected:
  void SetUp() override { reset_gpu(); }
  void TearDown() override { reset_gpu(); }
};

// Every pair of channel values in every mode, with the three channels of one
// colour all different, so that a carry or borrow leaking between channels
// shows; bit 15 of either input never reaches the result.
TEST_F(SoftRasterReference, BlendMatchesTheChannelEquationsForEveryPair) {
  for (int mode = 0; mode < 4; ++mode)
    for (int b = 0; b < 32; ++b)
      for (int f = 0; f < 32; ++f) {
        const int bc[3] = {b, 31 - b, (b * 7) & 31}, fc[3] = {f, (f * 3) & 31, 31 - f};
        const uint16_t back = static_cast<uint16_t>(bc[0] | bc[1] << 5 | bc[2] << 10 | 0x8000);
        const uint16_t front = static_cast<uint16_t>(fc[0] | fc[1] << 5 | fc[2] << 10 | (f & 1) << 15);
        int want = 0;
        for (int k = 0; k < 3; ++k) want |= Model::blend_channel(bc[k], fc[k], mode) << (5 * k);
        ASSERT_EQ(soft_blend(back, front, mode), want) << "mode " << mode << " back " << b << " front " << f;
      }
}

// Random VRAM, the same in the model and the rasterizer: about one texel in
// eight transparent, bit 15 set on half.
void random_vram(Model& m, Rng& rng) {
  m.vram.resize(1024 * 512);
  for (auto& p : m.vram) p = rng.chance(8) ? 0 : static_cast<uint16_t>(rng.next());
  std::memcpy(gpu_vram, m.vram.data(), m.vram.size() * 2);
  soft_init(gpu_vram);
}

// 4-bit rectangle rows starting at every u near the wrap at 256, on the first
// and the last page column, each x alignment, opaque and modulated.
TEST_F(SoftRasterReference, FourBitRectRowsAcrossTheWrapOfU) {
  Rng rng{0xF00Dull};
  Model m;
  random_vram(m, rng);
  for (int page : {8 | 16, 15 | 16})
    for (int u = 236; u < 256; ++u)
      for (int x = 100; x < 104; ++x)
        for (int r8 : {128, 200}) {
          m.fr = m.fg = m.fb = r8 >> 3;
          soft_set_texture_modulation(r8, r8, r8, 0);
          model_rect(m, x, 40, 40, 2, u, 7, page, 0, 400);
          soft_draw_textured_rect(x, 40, 40, 2, u, 7, 0, 400, static_cast<uint16_t>(page));
          ASSERT_EQ(std::memcmp(gpu_vram, m.vram.data(), m.vram.size() * 2), 0)
              << "page " << page << " u " << u << " x " << x << " factor " << r8;
        }
}

// Primitives that sample the VRAM they draw on: each pixel must see every
// pixel the same primitive wrote before it, in texels and in palette entries.
// The page is page column 1 (VRAM x 64) at row 0. In the triangles u runs
// with x so that a pixel reads the texel word its left neighbour has just
// written; a rectangle starts on the word it reads first, so the next pixels
// of the word (or the next direct texel) come from what it drew. The palette
// cases draw over the palette row while reading it, one of them on a palette
// that wraps past column 1023; the last case reads a page that wraps there.
TEST_F(SoftRasterReference, PrimitivesSamplingWhatTheyDrawFollowPixelOrder) {
  enum Prim { kTri, kShadedTri, kRect };
  struct Case {
    int depth;
    Prim prim;
    bool blend_and_check;
    int mod8;          // modulation value for all three channels (128 is neutral)
    int page, cx, cy;  // page -1: page column 1, row 0 with the case's depth
    int x, y, w, h;    // rectangles only
  };
  static const Case cases[] = {
      {0, kTri, false, 128, -1, 0, 400, 0, 0, 0, 0},
      {0, kShadedTri, false, 128, -1, 0, 400, 0, 0, 0, 0},
      {0, kRect, false, 128, -1, 0, 400, 0, 0, 0, 0},
      {1, kTri, false, 200, -1, 0, 400, 0, 0, 0, 0},
      {1, kShadedTri, false, 128, -1, 0, 400, 0, 0, 0, 0},
      {1, kRect, false, 128, -1, 0, 400, 0, 0, 0, 0},
      {2, kTri, false, 128, -1, 0, 400, 0, 0, 0, 0},
      {2, kShadedTri, false, 128, -1, 0, 400, 0, 0, 0, 0},
      {2, kRect, false, 200, -1, 0, 400, 0, 0, 0, 0},
      {0, kTri, true, 200, -1, 0, 400, 0, 0, 0, 0},
      {0, kRect, true, 128, -1, 0, 400, 0, 0, 0, 0},
      {1, kShadedTri, true, 128, -1, 0, 400, 0, 0, 0, 0},
      {2, kTri, true, 128, -1, 0, 400, 0, 0, 0, 0},
      {2, kRect, true, 128, -1, 0, 400, 0, 0, 0, 0},
      // Palette in the drawn rows.
      {0, kRect, false, 128, 8 | 16, 96, 30, 80, 25, 40, 20},
      {1, kRect, false, 128, 8 | 16 | 1 << 7, 1000, 30, 996, 28, 28, 10},
      // A direct page from column 960 on, wrapping to columns 0..191.
      {2, kRect, false, 128, 15 | 0x100, 0, 400, 80, 20, 40, 30},
  };
  for (const Case& c : cases) {
    Rng rng{0xC0FFEEull + static_cast<uint64_t>(&c - cases)};
    Model m;
    random_vram(m, rng);
    const int page = c.page >= 0 ? c.page : (1 | (c.depth == 2 ? 0x100 : c.depth << 7));
    const int S = 4 >> c.depth;  // texels per VRAM word
    m.semi = m.check = c.blend_and_check;
    m.mode = 1;
    soft_set_semi_transparency(m.semi, m.mode);
    soft_set_mask_bits(0, m.check);
    m.fr = m.fg = m.fb = c.mod8 >> 3;
    soft_set_texture_modulation(c.mod8, c.mod8, c.mod8, 0);
    const uint16_t px = static_cast<uint16_t>(page), ux = static_cast<uint16_t>(c.cx), uy = static_cast<uint16_t>(c.cy);
    const std::string what = "depth " + std::to_string(c.depth) + " prim " + std::to_string(c.prim) + " blend " +
                             std::to_string(c.blend_and_check) + " page " + std::to_string(page) + " clut " +
                             std::to_string(c.cx) + "," + std::to_string(c.cy);
    if (c.prim == kRect) {
      const int x = c.w ? c.x : 80, y = c.w ? c.y : 20, w = c.w ? c.w : 40, h = c.w ? c.h : 30;
      const int u = (S * ((x - (page & 15) * 64) & 1023) - (c.depth == 2 ? 1 : 0)) & 0xFF;
      model_rect(m, x, y, w, h, u, y, page, c.cx, c.cy);
      soft_draw_textured_rect(x, y, w, h, u, y, ux, uy, px);
    } else {
      const Kind kind = c.prim == kTri ? kTextured : kShadedTextured;
      Vert vs[3] = {{70, 10, 0, 0, {}}, {125, 31, 0, 0, {}}, {81, 60, 0, 0, {}}};
      uint32_t c24[3];
      for (int k = 0; k < 3; ++k) {
        vs[k].u = S * (vs[k].x - 65);
        vs[k].v = vs[k].y;
        c24[k] = rng.next() & 0xFFFFFF;
        for (int j = 0; j < 3; ++j) vs[k].c[j] = static_cast<int>((c24[k] >> (3 + 8 * j)) & 31);
      }
      model_triangle(m, kind, vs, 0, page, c.cx, c.cy, 0);
      if (kind == kTextured)
        soft_draw_textured_triangle(vs[0].x, vs[0].y, vs[0].u, vs[0].v, vs[1].x, vs[1].y, vs[1].u, vs[1].v, vs[2].x,
                                    vs[2].y, vs[2].u, vs[2].v, ux, uy, px);
      else
        soft_draw_shaded_textured_triangle(vs[0].x, vs[0].y, vs[0].u, vs[0].v, c24[0], vs[1].x, vs[1].y, vs[1].u,
                                           vs[1].v, c24[1], vs[2].x, vs[2].y, vs[2].u, vs[2].v, c24[2], ux, uy, px, 0);
    }
    if (std::memcmp(gpu_vram, m.vram.data(), m.vram.size() * 2) != 0) {
      size_t i = 0;
      while (gpu_vram[i] == m.vram[i]) ++i;
      ADD_FAILURE() << what << ": first difference at (" << i % 1024 << ", " << i / 1024 << "): drawn 0x" << std::hex
                    << gpu_vram[i] << ", rules 0x" << m.vram[i];
    }
  }
}

// A semi-transparent flat quad whose vertices are the corners of its box
// reaches the renderer as one rectangle; it must leave the same pixels as its
// two triangles (A B C) and (C B D) would. One and two rows high, every blend
// mode, each combination of mask set and check, both diagonals of the split,
// widths down to one column, over random VRAM with bit 15 on half the pixels
// and a drawing offset in some cases.
TEST_F(SoftRasterReference, SemiTransparentBoxQuadsDrawLikeTheirTriangles) {
  struct Span {
    int x, y, w, ox, oy;
  };
  static const Span spans[] = {{37, 12, 1, 0, 0}, {100, 40, 3, 0, 0}, {201, 77, 40, 0, 0}, {5, 300, 301, 16, 9}};
  // Vertex order: the box corners in the order A B C D. Both split the box
  // along one diagonal, so the two triangles tile it exactly once.
  enum Corner { kTL, kTR, kBL, kBR };
  static const Corner orders[][4] = {{kTL, kTR, kBL, kBR}, {kTR, kTL, kBR, kBL}};
  const uint32_t colour = 0xC84098;  // r 200, g 64, b 152: three different channels
  Rng rng{0xB0C5ull};
  Model background;
  random_vram(background, rng);
  for (int h : {1, 2})
    for (int mode = 0; mode < 4; ++mode)
      for (int mask = 0; mask < 4; ++mask)
        for (const auto& order : orders)
          for (const Span& s : spans) {
            Model m = background;
            std::memcpy(gpu_vram, m.vram.data(), m.vram.size() * 2);
            m.semi = 1;
            m.mode = mode;
            m.set = mask & 1;
            m.check = mask >> 1;
            gp0({0xE1000000u | static_cast<uint32_t>(mode) << 5, 0xE6000000u | static_cast<uint32_t>(mask),
                 0xE5000000u | static_cast<uint32_t>(s.oy) << 11 | static_cast<uint32_t>(s.ox)});
            const int cx[4] = {s.x, s.x + s.w, s.x, s.x + s.w}, cy[4] = {s.y, s.y, s.y + h, s.y + h};
            Vert v[4];
            uint32_t words[5] = {0x2A000000u | colour};
            for (int k = 0; k < 4; ++k) {
              const Corner c = order[k];
              v[k] = Vert{cx[c] + s.ox, cy[c] + s.oy, 0, 0, {}};
              words[k + 1] = static_cast<uint32_t>(cy[c]) << 16 | static_cast<uint32_t>(cx[c]);
            }
            const uint16_t c15 = gpu_colour15(colour);
            const Vert first[3] = {v[0], v[1], v[2]}, second[3] = {v[2], v[1], v[3]};
            model_triangle(m, kFlat, first, c15, 0, 0, 0, 0);
            model_triangle(m, kFlat, second, c15, 0, 0, 0, 0);
            gp0({words[0], words[1], words[2], words[3], words[4]});
            if (std::memcmp(gpu_vram, m.vram.data(), m.vram.size() * 2) != 0) {
              size_t i = 0;
              while (gpu_vram[i] == m.vram[i]) ++i;
              ADD_FAILURE() << "height " << h << " mode " << mode << " set " << m.set << " check " << m.check
                            << " order " << (&order - orders) << " box " << s.x << "," << s.y << " width " << s.w
                            << " offset " << s.ox << "," << s.oy << ": first difference at (" << i % 1024 << ", "
                            << i / 1024 << "): drawn 0x" << std::hex << gpu_vram[i] << ", triangles 0x" << m.vram[i];
            }
          }
}

TEST_F(SoftRasterReference, RandomPrimitivesMatchThePixelRules) {
  Rng rng{0x5EED1234ull};
  Model m;
  random_vram(m, rng);
  const std::vector<uint16_t> before = m.vram;

  for (int n = 0; n < 4000; ++n) {
    // State: each field changes now and then, so that runs of one state
    // meet both short and long primitives.
    if (rng.chance(3)) {
      m.semi = rng.chance(2);
      m.mode = rng.range(0, 3);
      soft_set_semi_transparency(m.semi, m.mode);
    }
    if (rng.chance(4)) {
      m.set = rng.chance(3);
      m.check = rng.chance(3);
      soft_set_mask_bits(m.set, m.check);
    }
    if (rng.chance(4)) {
      const uint32_t raw = rng.chance(2) ? 0 : rng.next() & 0xFFFFF;
      m.mask_x = raw & 31;
      m.mask_y = (raw >> 5) & 31;
      m.off_x = (raw >> 10) & 31;
      m.off_y = (raw >> 15) & 31;
      soft_set_texture_window(raw);
    }
    if (rng.chance(3)) {
      const int choice = rng.range(0, 2);
      const int r8 = choice == 0 ? 128 : rng.range(0, 255), g8 = choice == 0 ? 128 : rng.range(0, 255),
                b8 = choice == 0 ? 128 : rng.range(0, 255);
      m.fr = r8 >> 3;
      m.fg = g8 >> 3;
      m.fb = b8 >> 3;
      m.raw = choice == 2;
      soft_set_texture_modulation(r8, g8, b8, m.raw);
    }
    if (n == 0 || rng.chance(6)) {
      m.l = rng.range(0, 200);
      m.t = rng.range(0, 150);
      m.r = rng.range(m.l, 420);
      m.b = rng.range(m.t, 250);
      soft_set_draw_area(m.l, m.t, m.r, m.b);
    }
    const int depth = rng.range(0, 2);
    // Textures and palettes lie outside every drawing area, so that no
    // primitive draws over what it samples; pages from x 832 on wrap past
    // column 1023 and so take their rows from 256 on.
    const int page_x = rng.range(8, 15);
    const int page = page_x | (page_x > 12 || rng.chance(2) ? 16 : 0) | depth << 7;
    const int cx = rng.chance(8) ? rng.range(1000, 1023) : rng.range(0, 63) * 16, cy = rng.range(320, 511);
    // Sizes from a few pixels to spans of a few hundred.
    const int size = rng.chance(4) ? rng.range(60, 300) : rng.range(1, 24);
    const int ox = rng.range(-20, 400), oy = rng.range(-20, 240);
    const int kind = rng.range(0, 5);
    char what[160];
    if (kind == 5) {
      const int w = rng.range(1, size), h = rng.range(1, std::min(size, 64));
      const uint16_t c = static_cast<uint16_t>(rng.next() & 0x7FFF);  // the GPU hands 15-bit colours
      std::snprintf(what, sizeof what, "flat rect %d,%d %dx%d colour %x", ox, oy, w, h, c);
      model_flat_rect(m, ox, oy, w, h, c);
      soft_draw_flat_rect(ox, oy, w, h, c);
    } else if (kind == 4) {
      const int w = rng.chance(2) ? rng.range(1, 300) : rng.range(1, size), h = rng.range(1, std::min(size, 64));
      // u often close to a wrap: at 256, or at column 1024 for the last pages.
      const int u = rng.chance(3) ? rng.range(0, 255) : (rng.chance(2) ? rng.range(0, 40) : rng.range(200, 255));
      const int v = rng.range(0, 255);
      std::snprintf(what, sizeof what, "rect %d,%d %dx%d uv %d,%d page %x clut %d,%d", ox, oy, w, h, u, v, page, cx, cy);
      model_rect(m, ox, oy, w, h, u, v, page, cx, cy);
      soft_draw_textured_rect(ox, oy, w, h, u, v, static_cast<uint16_t>(cx), static_cast<uint16_t>(cy),
                              static_cast<uint16_t>(page));
    } else {
      Vert vs[3];
      uint32_t c24[3];
      uint16_t c15[3];
      for (int k = 0; k < 3; ++k) {
        vs[k].x = ox + rng.range(0, size);
        vs[k].y = oy + rng.range(0, size);
        vs[k].u = rng.range(0, 255);
        vs[k].v = rng.range(0, 255);
        c24[k] = rng.next() & 0xFFFFFF;
        c15[k] = static_cast<uint16_t>(rng.next() & 0x7FFF);
        const uint32_t c = kind == kShadedTextured ? c24[k] : c15[k];
        const int sh = kind == kShadedTextured ? 3 : 0, st = kind == kShadedTextured ? 8 : 5;
        for (int j = 0; j < 3; ++j) vs[k].c[j] = static_cast<int>((c >> (sh + st * j)) & 31);
      }
      const int stt_raw = rng.chance(4);
      std::snprintf(what, sizeof what, "triangle kind %d (%d,%d) (%d,%d) (%d,%d) page %x clut %d,%d raw %d", kind,
                    vs[0].x, vs[0].y, vs[1].x, vs[1].y, vs[2].x, vs[2].y, page, cx, cy, stt_raw);
      model_triangle(m, static_cast<Kind>(kind), vs, c15[0], page, cx, cy, stt_raw);
      const uint16_t px = static_cast<uint16_t>(page), ux = static_cast<uint16_t>(cx), uy = static_cast<uint16_t>(cy);
      switch (kind) {
        case kFlat:
          soft_draw_flat_triangle(vs[0].x, vs[0].y, vs[1].x, vs[1].y, vs[2].x, vs[2].y, c15[0]);
          break;
        case kShaded:
          soft_draw_shaded_triangle(vs[0].x, vs[0].y, c15[0], vs[1].x, vs[1].y, c15[1], vs[2].x, vs[2].y, c15[2]);
          break;
        case kTextured:
          soft_draw_textured_triangle(vs[0].x, vs[0].y, vs[0].u, vs[0].v, vs[1].x, vs[1].y, vs[1].u, vs[1].v,
                                      vs[2].x, vs[2].y, vs[2].u, vs[2].v, ux, uy, px);
          break;
        default:
          soft_draw_shaded_textured_triangle(vs[0].x, vs[0].y, vs[0].u, vs[0].v, c24[0], vs[1].x, vs[1].y, vs[1].u,
                                             vs[1].v, c24[1], vs[2].x, vs[2].y, vs[2].u, vs[2].v, c24[2], ux, uy, px,
                                             stt_raw);
          break;
      }
    }
    if (std::memcmp(gpu_vram, m.vram.data(), m.vram.size() * 2) != 0) {
      size_t i = 0;
      while (gpu_vram[i] == m.vram[i]) ++i;
      FAIL() << "primitive " << n << ": " << what << "; semi " << m.semi << " mode " << m.mode << " set " << m.set
             << " check " << m.check << " window " << m.mask_x << "," << m.mask_y << " factors " << m.fr << ","
             << m.fg << "," << m.fb << " raw " << m.raw << "; first difference at (" << i % 1024 << ", " << i / 1024
             << "): drawn 0x" << std::hex << gpu_vram[i] << ", rules 0x" << m.vram[i];
    }
  }
  // The run must have drawn: a broken generator would pass trivially.
  size_t changed = 0;
  for (size_t i = 0; i < before.size(); ++i) changed += before[i] != m.vram[i];
  EXPECT_GT(changed, 50000u);
}

}  // namespace
