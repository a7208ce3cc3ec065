#pragma once
// The golden GP0 streams: small scenes whose VRAM results are reviewed PNG
// files in tests/gpu/golden/. Shared by the software rasterizer's golden test
// and the OpenGL renderer's, so both draw exactly the same commands.
#include <cstdint>
#include <initializer_list>
#include <string>

namespace golden {

using Gp0Write = void (*)(uint32_t word);

class Stream {
 public:
  explicit Stream(Gp0Write w) : write_(w) {}
  void gp0(std::initializer_list<uint32_t> words) const {
    for (uint32_t x : words) write_(x);
  }
  void gp0_write(uint32_t word) const { write_(word); }

  // A 16 x 16 4-bit texture at (640, 0) with its CLUT at (0, 480), an 8-bit one
  // at (704, 0) with its CLUT at (0, 481), and a 15-bit one at (768, 0).
  void upload_textures() const {
    gp0({0xA0000000, vtx(0, 480), 0x00010010});
    for (int i = 0; i < 16; i += 2) {
      uint32_t a = i == 0 ? 0 : (static_cast<uint32_t>(i * 2) | static_cast<uint32_t>(31 - i * 2) << 10);
      uint32_t b = static_cast<uint32_t>(((i + 1) * 2) << 5 | 10);
      gp0_write(a | b << 16);
    }
    gp0({0xA0000000, vtx(640, 0), 0x00100004});  // 4 halfwords = 16 texels per row
    for (int y = 0; y < 16; ++y)
      for (int k = 0; k < 2; ++k) {
        uint32_t word = 0;
        for (int n = 0; n < 8; ++n) word |= static_cast<uint32_t>(((k * 8 + n) ^ y) & 15) << (4 * n);
        gp0_write(word);
      }
    gp0({0xA0000000, vtx(0, 481), 0x00010100});  // 256-entry CLUT
    for (int i = 0; i < 256; i += 2) {
      auto c = [](int k) { return static_cast<uint32_t>((k & 31) | ((k >> 3) & 31) << 5 | (31 - (k & 31)) << 10); };
      gp0_write(c(i) | c(i + 1) << 16);
    }
    gp0({0xA0000000, vtx(704, 0), 0x00200008});  // 16 texels per row, 32 rows
    for (int y = 0; y < 32; ++y)
      for (int k = 0; k < 4; ++k) {
        uint32_t word = 0;
        for (int n = 0; n < 4; ++n) word |= static_cast<uint32_t>((y * 8 + k * 4 + n) & 255) << (8 * n);
        gp0_write(word);
      }
    gp0({0xA0000000, vtx(768, 0), 0x00200020});
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; x += 2) {
        auto c = [y](int xx) {
          return static_cast<uint32_t>(xx | y << 5 | ((xx + y) & 31) << 10 | 0x8000 * (xx > 24));
        };
        gp0_write(c(x) | c(x + 1) << 16);
      }
  }

  void background() const {
    gp0({0x02101010, 0, (256u << 16) | 256u});
    for (int i = 0; i < 8; ++i) gp0({0x02302020, vtx(i * 32, i * 32), (16u << 16) | 256u});
  }

  void flat() const {
    gp0({0x20FF0000, vtx(10, 10), vtx(120, 20), vtx(40, 110)});
    gp0({0x2000FF00, vtx(250, 5), vtx(130, 60), vtx(200, 120)});
    gp0({0x280000FF, vtx(20, 140), vtx(110, 130), vtx(10, 240), vtx(120, 250)});
    gp0({0x20FFFFFF, vtx(140, 140), vtx(141, 250), vtx(250, 200)});
    gp0({0xE3000000 | (150u << 10) | 150u, 0xE4000000 | (230u << 10) | 230u});
    gp0({0x2000FFFF, vtx(120, 120), vtx(300, 160), vtx(160, 300)});  // clipped to the area
  }

  void shaded() const {
    gp0({0x300000FF, vtx(10, 10), 0x0000FF00, vtx(240, 30), 0x00FF0000, vtx(60, 120)});
    gp0({0x38FFFFFF, vtx(10, 130), 0x00000000, vtx(120, 130), 0x000000FF, vtx(10, 250), 0x00FF00FF, vtx(120, 250)});
    gp0({0xE5000000 | (130u << 11) | 130u});
    gp0({0x3000FFFF, vtx(0, 0), 0x00FFFF00, vtx(120, 20), 0x00808080, vtx(20, 120)});
  }

  void textured() const {
    upload_textures();
    const uint32_t page4 = 10u << 16, page8 = (11u | 1u << 7) << 16, page15 = (12u | 2u << 7) << 16;
    const uint32_t clut4 = static_cast<uint32_t>(480 << 6) << 16, clut8 = static_cast<uint32_t>(481 << 6) << 16;
    // 4-bit quad, 2x magnified (drawn as a stretched rectangle).
    gp0({0x2C808080, vtx(8, 8), clut4, vtx(40, 8), page4 | 0x10, vtx(8, 40), 0x1000, vtx(40, 40), 0x1010});
    // 4-bit triangle, modulated.
    gp0({0x24FF8040, vtx(50, 8), clut4 | 0x0000, vtx(120, 20), page4 | 0x000F, vtx(60, 80), 0x0F00});
    // 8-bit rotated quad: two triangles.
    gp0({0x2D808080, vtx(160, 10), clut8, vtx(240, 30), page8 | 0x0F, vtx(140, 90), 0x1F00, vtx(220, 110), 0x1F0F});
    // 15-bit shaded textured triangle with the raw flag off.
    gp0({0x34FF0000, vtx(10, 130), 0x0000, 0x0000FF00, vtx(120, 140), page15 | 0x1F, 0x000000FF, vtx(40, 250), 0x1F00});
    // Sprites: 16x16 4-bit, 8x8 8-bit, variable 15-bit, with a texture window.
    gp0({0xE100000A});
    gp0({0x7D808080, vtx(140, 130), clut4});
    gp0({0xE100008B});
    gp0({0x75808080, vtx(160, 130), clut8 | 0x0404});
    gp0({0xE100010C});
    gp0({0x65808080, vtx(140, 160), 0, (32u << 16) | 32u});
    gp0({0xE2000000 | (1u << 10) | 3u});  // mask x 3 (24 texels), offset x 1
    gp0({0x65808080, vtx(180, 160), 0, (32u << 16) | 64u});
  }

  void semi() const {
    background();
    for (uint32_t mode = 0; mode < 4; ++mode) {
      gp0({0xE1000000 | mode << 5});
      int x = 10 + static_cast<int>(mode) * 60;
      gp0({0x2200F080, vtx(x, 10), vtx(x + 50, 10), vtx(x, 120)});
      gp0({0x62F08040, vtx(x, 130), (40u << 16) | 50u});
      gp0({0x3A0000FF, vtx(x, 180), 0x0000FF00, vtx(x + 50, 180), 0x00FF0000, vtx(x, 250), 0x00FFFFFF,
           vtx(x + 50, 250)});
    }
    gp0({0xE6000001});  // set mask on the last primitive
    gp0({0x6200FFFF, vtx(200, 100), (20u << 16) | 20u});
  }

  void lines() const {
    gp0({0x40FFFFFF, vtx(5, 5), vtx(250, 40)});
    gp0({0x40FF00FF, vtx(250, 50), vtx(5, 20)});
    gp0({0x500000FF, vtx(10, 250), 0x00FF0000, vtx(128, 60)});
    gp0({0x4800FF00, vtx(20, 100), vtx(60, 200), vtx(100, 100), vtx(140, 200), vtx(180, 100), 0x55555555});
    gp0({0x58FF0000, vtx(130, 250), 0x0000FF00, vtx(250, 130), 0x000000FF, vtx(250, 250), 0x50005000});
    gp0({0xE1000020});
    gp0({0x4200FFFF, vtx(0, 128), vtx(255, 128)});
  }

  void rects() const {
    upload_textures();
    const uint32_t clut4 = static_cast<uint32_t>(480 << 6) << 16;
    gp0({0x600000FF, vtx(5, 5), (40u << 16) | 100u});
    gp0({0x6800FF00, vtx(110, 5)});
    gp0({0x70FF0000, vtx(120, 5)});
    gp0({0x78FFFFFF, vtx(130, 5)});
    gp0({0xE100000A});
    for (int i = 0; i < 6; ++i) gp0({0x7C808080, vtx(10 + i * 17, 60 + i * 3), clut4 | static_cast<uint32_t>(i)});
    gp0({0x64808080, vtx(10, 100), clut4, (64u << 16) | 100u});  // texels past the 16x16 upload are transparent
    gp0({0x6D808080, vtx(200, 200), clut4 | 0x0101});
    gp0({0xE3000000 | (20u << 10) | 150u, 0xE4000000 | (90u << 10) | 250u});
    gp0({0x6000FF00, vtx(100, 0), (200u << 16) | 200u});  // clipped by the area
  }

  void upload_copy() const {
    gp0({0xA0000000, vtx(8, 8), (32u << 16) | 32u});
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; x += 2) {
        auto c = [y](int xx) { return static_cast<uint32_t>(xx | (y & 31) << 5 | ((xx ^ y) & 31) << 10); };
        gp0_write(c(x) | c(x + 1) << 16);
      }
    gp0({0x80000000, vtx(8, 8), vtx(48, 8), (32u << 16) | 32u});
    gp0({0x80000000, vtx(8, 8), vtx(20, 20), (32u << 16) | 32u});  // overlapping copy
    gp0({0x020000FF, vtx(100, 100), (20u << 16) | 50u});           // x 100 -> 96, w 50 -> 64
    gp0({0xE6000003});
    gp0({0x0200FF00, vtx(0, 200), (10u << 16) | 100u});  // fills ignore the mask bits
    gp0({0xA0000000, vtx(150, 150), (2u << 16) | 4u, 0x7FFF7FFF, 0x7FFF7FFF, 0x001F001F, 0x001F001F});
    gp0({0x80000000, vtx(150, 150), vtx(150, 160), (2u << 16) | 4u});
  }

 private:
  static uint32_t vtx(int x, int y) {
    return (static_cast<uint32_t>(y) & 0x7FF) << 16 | (static_cast<uint32_t>(x) & 0x7FF);
  }
  Gp0Write write_;
};

// Runs the stream of that golden image name; false for an unknown name.
inline bool run(const char* name, Gp0Write w) {
  Stream s(w);
  const std::string n = name;
  if (n == "flat") return s.flat(), true;
  if (n == "shaded") return s.shaded(), true;
  if (n == "textured") return s.textured(), true;
  if (n == "semi") return s.semi(), true;
  if (n == "lines") return s.lines(), true;
  if (n == "rects") return s.rects(), true;
  if (n == "upload_copy") return s.upload_copy(), true;
  return false;
}

}  // namespace golden
