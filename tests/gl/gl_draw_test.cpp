// Behaviour of the OpenGL drawing half on small VRAM scenes: programs,
// semi-transparency and the mask bit against the software rasterizer, texel
// fetch, texture banks, batching, PGXP depth, oversize clipping and native-wide
// replication.
#include "gl/gl_draw.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "content/texpack.h"
#include "core/dispatch_services.h"
#include "gl/gl_api.h"
#include "gl/gl_batch.h"
#include "gl/gl_draw_env.h"
#include "gl/gl_oversize.h"
#include "gl/gl_programs.h"
#include "gl/gl_renderer.h"
#include "gl/gl_wide.h"
#include "gl/present.h"
#include "gl_draw_fixture.h"
#include "gl_fixture.h"
#include "gpu/gpu.h"
#include "gpu/widescreen.h"
#include "gpu/gpu_state.h"
#include "gpu/pgxp.h"
#include "gpu/pgxp_shadow.h"
#include "gpu/ws_gpu.h"
#include "tests/gpu/mirrored_rects.h"

using namespace gldraw;

namespace {

void w(std::initializer_list<uint32_t> words) {
  for (uint32_t x : words) gp0_write(x);
}

// A 4-bit page at (640, 0) with CLUT (0, 480): index 0 -> 0x0000 (clear),
// 1 -> 0x8000 (black with STP), 2 -> opaque red, 3 -> red with STP; and a
// 15-bit page at (768, 0) of 16 x 16 texels, STP set on the right half.
void textures() {
  w({0xA0000000, vtx(0, 480), 0x00010010, 0x80000000u, 0x801F001Fu, 0, 0, 0, 0, 0, 0});
  // index row pattern: texel x & 3 -> 0,1,2,3
  w({0xA0000000, vtx(640, 0), 0x00100004});
  for (int i = 0; i < 16 * 4 / 2; ++i) w({0x32103210u});
  w({0xA0000000, vtx(768, 0), 0x00100010});
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; x += 2) {
      auto c = [y](int xx) {
        return static_cast<uint32_t>((xx * 2) | (y * 2) << 5 | 10u << 10 | (xx >= 8 ? 0x8000 : 0));
      };
      w({c(x) | c(x + 1) << 16});
    }
  // A uniform 8 x 8 block (8, 8, 8) at (800, 0): texels 32..39 of the 15-bit page.
  w({0xA0000000, vtx(800, 0), (8u << 16) | 8u});
  for (int i = 0; i < 32; ++i) w({0x21082108u});
}

void background() {
  w({0x02404040, 0, (128u << 16) | 256u});  // grey
  w({0x02202020, vtx(0, 64), (64u << 16) | 256u});
}

// Semi-transparent flat and textured primitives in modes 0-3 over a
// background whose lower half carries the mask bit, with check/set mask.
void semi_scene_mask(uint32_t e6) {
  textures();
  background();
  // Lower band gets the mask bit via a set-mask rectangle.
  w({0xE6000001, 0x60303030, vtx(0, 96), (32u << 16) | 256u, 0xE6000000});
  w({0xE6000000 | e6});
  for (uint32_t mode = 0; mode < 4; ++mode) {
    const int x = 8 + static_cast<int>(mode) * 60;
    w({0xE1000000 | mode << 5 | 12u | 2u << 7});
    w({0x2200F080, vtx(x, 4), vtx(x + 40, 4), vtx(x, 120)});
    // textured sprite from the 15-bit page: half the texels STP
    w({0x66808080, vtx(x, 30), 0, (16u << 16) | 16u});
    w({0xE100000A | mode << 5});
    w({0x66808080, vtx(x + 20, 100), static_cast<uint32_t>(480 << 6) << 16, (16u << 16) | 16u});
  }
}

void semi_scene_0() {
  semi_scene_mask(0);
}
void semi_scene_1() {
  semi_scene_mask(1);
}
void semi_scene_2() {
  semi_scene_mask(2);
}
void semi_scene_3() {
  semi_scene_mask(3);
}

class GlDraw : public GlDrawTest {};

TEST_F(GlDraw, EveryProgramCompilesAndLinks) {
  open(1);
  if (IsSkipped()) return;
  for (int k = GLP_UNTEXTURED; k < GLP_COUNT; ++k) EXPECT_NE(g_glr.programs[k], 0u) << "program " << k;
  EXPECT_NE(g_glr.textured_variants[1], 0u) << "the plain textured twin";
  for (bool textured : {false, true}) {
    const GlProgramSource& src = gl_program_source(textured);
    GLuint p = gl_build_program(src.vertex, src.fragment, textured ? 1 : 0);
    EXPECT_NE(p, 0u) << src.name;
    if (p) glDeleteProgram(p);
  }
}

TEST(GlOptions, SettersClampAndStore) {
  gl_options_reset();
  dithering(3);
  EXPECT_EQ(dithering_enabled(), 0);
  dithering(2);
  EXPECT_EQ(dithering_enabled(), 2);
  texture_lod(1, 40);
  EXPECT_EQ(texture_lod_max(), 16);
  texture_lod(1, 1);
  EXPECT_EQ(texture_lod_max(), 1);
  accurate_blending(0);
  EXPECT_EQ(accurate_blending_enabled(), 0);
  gl_options_reset();
}

// Semi-transparency modes 0-3, opaque and STP texels, check_mask and set_mask:
// within one step of the software rasterizer; stencil bit 0 mirrors the mask bit.
TEST_F(GlDraw, SemiTransparencyAndMaskMatchSoftware) {
  void (*scenes[4])() = {semi_scene_0, semi_scene_1, semi_scene_2, semi_scene_3};
  for (int e6 = 0; e6 < 4; ++e6) {
    const std::vector<uint16_t> soft = soft_run(scenes[e6]);
    open(1);
    if (IsSkipped()) return;
    scenes[e6]();
    const std::vector<uint16_t> gl = gl_vram();
    const Classes c = classify(soft, gl, 1024, 256, 256);
    EXPECT_EQ(c.bad, 0) << "mask bits " << e6 << ": edge " << c.edge << " step " << c.step;
    // A pixel written with set_mask ends with stencil bit 0 set; with
    // check_mask the protected band (mask bit from the start) is untouched.
    const std::vector<uint8_t> st = gl_stencil();
    int unset = 0, touched = 0;
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < 256; ++x) {
        const uint16_t g = gl[y * 1024 + x];
        if ((e6 & 1) && (g & 0x8000) && !(st[y * 1024 + x] & 1)) ++unset;
        if ((e6 & 2) && y >= 96 && y < 128 && g != soft[y * 1024 + x]) ++touched;
      }
    EXPECT_EQ(unset, 0) << "mask bits " << e6;
    EXPECT_EQ(touched, 0) << "mask bits " << e6;
    TearDown();
  }
}

// While an effect reads the primitive mask, additive primitives set stencil
// bit 1 and opaque flat ones clear it; without one nothing is tagged.
TEST_F(GlDraw, PrimitiveMaskTaggingFollowsTheMaskNeededFlag) {
  open(1);
  if (IsSkipped()) return;
  set_bloom(1.0f);
  ASSERT_TRUE(gl_env_bloom_tagging());
  w({0xE1000000 | 1u << 5});                       // additive
  w({0x62404040, vtx(0, 0), (16u << 16) | 16u});   // semi-transparent rectangle
  w({0x60404040, vtx(32, 0), (16u << 16) | 16u});  // opaque rectangle
  w({0x62404040, vtx(64, 0), (16u << 16) | 16u});  // tagged, then half covered
  w({0x60404040, vtx(72, 0), (16u << 16) | 8u});
  gl_flush_untextured();  // the switch below applies to batches flushed after it
  set_bloom(0.0f);
  EXPECT_FALSE(gl_env_bloom_tagging());
  w({0x62404040, vtx(96, 0), (16u << 16) | 16u});
  const std::vector<uint8_t> st = gl_stencil();
  auto tagged = [&](int x, int y) { return (st[static_cast<size_t>(y) * 1024 + x] & 2) != 0; };
  EXPECT_TRUE(tagged(8, 8));
  EXPECT_FALSE(tagged(40, 8));
  EXPECT_TRUE(tagged(66, 8));
  EXPECT_FALSE(tagged(76, 8));
  EXPECT_FALSE(tagged(104, 8));
}

TEST_F(GlDraw, ModeTwoDrawsOpaqueTexelsOpaqueAndSubtractsStpTexels) {
  open(1);
  if (IsSkipped()) return;
  textures();
  w({0x02404040, 0, (64u << 16) | 64u});
  w({0xE1000000 | 2u << 5 | 12u | 2u << 7});
  w({0x66808080, vtx(0, 0), 0, (16u << 16) | 16u});
  const std::vector<uint16_t> v = gl_vram();
  // Left half (no STP): the texel itself, row 5, x 2 -> (4, 10, 10).
  EXPECT_EQ(v[5 * 1024 + 2] & 0x7FFF, 4 | 10 << 5 | 10 << 10);
  // Right half: 8 - texel (x 10 -> 20, 10, 10) clamped at 0, mask bit from STP.
  EXPECT_EQ(v[5 * 1024 + 10], 0x8000 | 0 | 0 << 5 | 0 << 10);
}

TEST_F(GlDraw, FourBitClutZeroIsDiscardedAndBlackStpDrawsWithMask) {
  open(1);
  if (IsSkipped()) return;
  textures();
  w({0x0200FF00, 0, (16u << 16) | 16u});  // green backdrop
  w({0xE100000A});
  w({0x64808080, vtx(0, 0), static_cast<uint32_t>(480 << 6) << 16, (4u << 16) | 8u});
  const std::vector<uint16_t> v = gl_vram();
  EXPECT_EQ(v[0], 0x03E0) << "index 0 (0x0000) leaves the backdrop";
  EXPECT_EQ(v[1], 0x8000) << "index 1 (0x8000) draws black with the mask bit";
  EXPECT_EQ(v[2], 0x001F);
  EXPECT_EQ(v[3], 0x801F);
}

uint32_t g_e2;
void window_scene() {
  textures();
  w({0xE100000C | 2u << 7, 0xE2000000 | g_e2});
  // 32 pixels wide over the 16-texel span u 0..15
  w({0x2C808080, vtx(0, 0), 0, vtx(32, 0), (12u | 2u << 7) << 16 | 15, vtx(0, 8), 0x0800, vtx(32, 8), 0x080F});
}

// Window of mask 0 clamps to the primitive's limits; a non-zero window wraps.
TEST_F(GlDraw, TextureWindowAndLimits) {
  for (uint32_t e2 : {0u, 1u | (1u << 10)}) {
    g_e2 = e2;
    const std::vector<uint16_t> soft = soft_run(window_scene);
    open(1);
    if (IsSkipped()) return;
    window_scene();
    const Classes c = classify(soft, gl_vram(), 1024, 64, 16);
    EXPECT_EQ(c.bad, 0) << "window " << e2 << ": edge " << c.edge << " step " << c.step;
    TearDown();
  }
}

// The mirrored rectangles of the console's recordings, with even and odd U
// (tests/gpu/mirrored_rects.h), drawn as the gpu_mirror guest program draws
// them.
void mirror_scene() {
  w({0xA0000000, vtx(768, 0), MIRR_TEX_H << 16 | MIRR_TEX_W});
  for (uint32_t v = 0; v < MIRR_TEX_H; ++v)
    for (uint32_t u = 0; u < MIRR_TEX_W; u += 2) w({uint32_t(MIRR_TEXEL(u, v)) | uint32_t(MIRR_TEXEL(u + 1, v)) << 16});
  const mirr_case cases[MIRR_CASE_COUNT] = MIRR_CASES;
  const uint32_t page = 12u | 2u << 7;
  for (const mirr_case& c : cases)
    w({0xE1000000 | page | uint32_t(c.flip) << 12, 0x65000000, vtx(0, c.y), uint32_t(c.v) << 8 | c.u,
       uint32_t(c.h) << 16 | c.w});
}

int mirror_mismatches(const std::vector<uint16_t>& vram, std::string* first) {
  return mirrortest::mismatches([&vram](int x, int y) { return vram[y * 1024 + x]; }, first);
}

TEST_F(GlDraw, MirroredRectanglesSampleAsTheConsoleDoesOnBothRenderers) {
  std::string first;
  EXPECT_EQ(mirror_mismatches(soft_run(mirror_scene), &first), 0) << "software: " << first;
  for (int scale : {1, 2}) {
    open(scale);
    if (IsSkipped()) return;
    mirror_scene();
    first.clear();
    EXPECT_EQ(mirror_mismatches(gl_vram(), &first), 0) << "OpenGL scale " << scale << ": " << first;
    TearDown();
  }
}

void modulation_scene() {
  textures();
  w({0xE1000000 | 12u | 2u << 7});
  w({0x64FF40FF, vtx(0, 0), 0, (16u << 16) | 16u});
}

TEST_F(GlDraw, ModulationClampsAndDitherFollowsTheMatrix) {
  const std::vector<uint16_t> soft = soft_run(modulation_scene);
  open(1);
  if (IsSkipped()) return;
  modulation_scene();
  // Dithered Gouraud quad of one colour (5-bit 16, 8-bit 128): the matrix's
  // negative entries take it one step down.
  w({0xE1000000 | 1u << 9});
  w({0x38808080, vtx(20, 0), 0x00808080, vtx(60, 0), 0x00808080, vtx(20, 40), 0x00808080, vtx(60, 40)});
  const std::vector<uint16_t> gl = gl_vram();
  const Classes c = classify(soft, gl, 1024, 16, 16);
  EXPECT_EQ(c.bad + c.step2, 0) << "edge " << c.edge << " step " << c.step;
  // Modulation x2 of a red texel of 30 by 0xFF clamps at 31.
  EXPECT_EQ(gl[1 * 1024 + 15] & 31, 31);
  static const int kM[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
  int wrong = 0;
  for (int y = 4; y < 36; ++y)
    for (int x = 24; x < 56; ++x) {
      const int want = kM[y & 3][x & 3] < 0 ? 15 : 16;
      wrong += (gl[y * 1024 + x] & 31) != want;
    }
  EXPECT_EQ(wrong, 0);
}

TEST_F(GlDraw, EveryFilterModeDrawsAndNearestAndBilinearKeepUniformTexels) {
  for (int filter : {0, 1, 2, 3, 16 + 1, 16 + 2}) {
    open(1);
    if (IsSkipped()) return;
    gl_direct_ops()->texture_filter(filter & 15);
    if (filter & 16) texture_lod(1, 4);
    textures();
    w({0xE100000C | 2u << 7});
    // A 3D quad (perspective weights) over the uniform block, magnified 2x.
    gl_set_texture_modulation(128, 128, 128, 0);
    gl_set_perspective_w(1, 1.0f, 1.0f, 1.0f);
    gl_draw_textured_triangle(0, 0, 32, 0, 16, 0, 40, 0, 0, 16, 32, 8, 0, 0, 12 | 2 << 7);
    gl_set_perspective_w(1, 1.0f, 1.0f, 1.0f);
    gl_draw_textured_triangle(16, 0, 40, 0, 0, 16, 32, 8, 16, 16, 40, 8, 0, 0, 12 | 2 << 7);
    const std::vector<uint16_t> v = gl_vram();
    EXPECT_NE(v[8 * 1024 + 8], 0) << "filter " << filter << " drew nothing";
    if (filter == 0 || filter == 1) {
      EXPECT_EQ(v[8 * 1024 + 8], 0x2108) << "filter " << filter;
    }
    texture_lod(0, 1);
    TearDown();
  }
}

// Batches with no filtered texel draw with the plain twin of the textured
// program, the others with the full one; the uniforms set while one was in use
// (dithering, blending pass, mask) must reach the other, so a stream that
// switches back and forth draws exactly what the full program alone draws.
void twin_scene() {
  const int filters[] = {0, 1, 0, 3, 0, 2, 0};
  for (size_t i = 0; i < std::size(filters); ++i) {
    gl_direct_ops()->texture_filter(filters[i]);
    dithering(i % 3 == 0 ? 1 : 2);
    semi_scene_mask(static_cast<uint32_t>(i & 3));
  }
  dithering(1);
  gl_direct_ops()->texture_filter(0);
}

TEST_F(GlDraw, ThePlainTwinDrawsWhatTheFullProgramDraws) {
  std::vector<uint16_t> with_twin, full_only;
  for (bool twin : {true, false}) {
    open(1);
    if (IsSkipped()) return;
    ASSERT_NE(g_glr.textured_variants[1], 0u);
    const GLuint plain = g_glr.textured_variants[1];
    if (!twin) g_glr.textured_variants[1] = 0;
    twin_scene();
    (twin ? with_twin : full_only) = gl_vram();
    if (twin) {
      EXPECT_EQ(g_glr.programs[GLP_TEXTURED], plain) << "the last batch was plain";
    }
    g_glr.textured_variants[1] = plain;
    TearDown();
  }
  ASSERT_EQ(with_twin.size(), full_only.size());
  int differ = 0;
  for (size_t i = 0; i < with_twin.size(); ++i) differ += with_twin[i] != full_only[i];
  EXPECT_EQ(differ, 0);
}

// A switch of textured program carries every uniform value the two share,
// whichever way it goes.
TEST_F(GlDraw, ASwitchOfTexturedProgramCarriesTheUniforms) {
  open(1);
  if (IsSkipped()) return;
  ASSERT_NE(g_glr.textured_variants[1], 0u);
  const GLuint progs[2] = {g_glr.textured_variants[0], g_glr.textured_variants[1]};
  using F = int32_t GlDrawUniforms::*;
  const F floats[] = {&GlDrawUniforms::shift, &GlDrawUniforms::xoff, &GlDrawUniforms::xhalf,
                      &GlDrawUniforms::xscale, &GlDrawUniforms::xcenter, &GlDrawUniforms::zbias};
  const F ints[] = {&GlDrawUniforms::dither, &GlDrawUniforms::accurate, &GlDrawUniforms::bcls,
                    &GlDrawUniforms::semipass, &GlDrawUniforms::semimode, &GlDrawUniforms::maskset};
  for (int from = 0; from < 2; ++from) {
    gl_use_textured_variant(from == 1);
    ASSERT_EQ(g_glr.programs[GLP_TEXTURED], progs[from]);
    const GlDrawUniforms a = gl_draw_uniforms(GLP_TEXTURED, progs[from]);
    glUseProgram(progs[from]);
    int k = 0;
    for (F m : floats) glUniform1f(a.*m, 1.5f + static_cast<float>(k++) + from);
    for (F m : ints) glUniform1i(a.*m, 2 + k++ + from);
    gl_use_textured_variant(from == 0);
    ASSERT_EQ(g_glr.programs[GLP_TEXTURED], progs[1 - from]);
    const GlDrawUniforms b = gl_draw_uniforms(GLP_TEXTURED, progs[1 - from]);
    k = 0;
    for (F m : floats) {
      GLfloat v = 0.0f;
      ASSERT_GE(b.*m, 0);
      glGetUniformfv(progs[1 - from], b.*m, &v);
      EXPECT_EQ(v, 1.5f + static_cast<float>(k++) + from) << "float " << k << " from " << from;
    }
    for (F m : ints) {
      GLint v = 0;
      ASSERT_GE(b.*m, 0);
      glGetUniformiv(progs[1 - from], b.*m, &v);
      EXPECT_EQ(v, 2 + k++ + from) << "int " << k << " from " << from;
    }
  }
}

// Fill: wraps at the VRAM edge, ignores and clears the mask bit, marks only
// the unwrapped tiles; its colour follows the blending basis. Copy with
// check_mask lands only where the destination's mask bit is clear.
TEST_F(GlDraw, FillWrapsAndCopyHonoursTheMask) {
  open(1);
  if (IsSkipped()) return;
  gl_upload_cpu_vram();  // the start-up image marks every tile
  std::memset(g_glr.drawn_tiles, 0, sizeof g_glr.drawn_tiles);
  gl_fill(1000, 16, 64, 16, 0x001F);
  const std::vector<uint16_t> v = gl_vram();
  EXPECT_EQ(v[16 * 1024 + 1000], 0x001F);
  EXPECT_EQ(v[16 * 1024 + 39], 0x001F);
  EXPECT_EQ(v[16 * 1024 + 40], 0);
  EXPECT_EQ(g_glr.drawn_tiles[1], (1ull << 62) | (1ull << 63));
  // A set-mask rectangle, then a fill over it with check_mask on.
  w({0xE6000001, 0x600000FF, vtx(0, 64), (8u << 16) | 8u, 0xE6000002});
  gl_fill(0, 64, 4, 8, 0x03E0);
  std::vector<uint16_t> a = gl_vram();
  EXPECT_EQ(a[64 * 1024 + 0], 0x03E0) << "fill ignores check_mask and clears the mask bit";
  EXPECT_EQ(a[64 * 1024 + 5], 0x801F);
  // Copy a mask-bit source over the row: only the cleared columns take it.
  w({0xE6000000, 0x600000FF, vtx(0, 100), (8u << 16) | 8u});
  w({0xE6000002});
  gl_copy(0, 100, 0, 64, 8, 1);
  a = gl_vram();
  EXPECT_EQ(a[64 * 1024 + 1], 0x001F) << "destination mask clear: copied";
  EXPECT_EQ(a[64 * 1024 + 6], 0x801F) << "destination mask set: kept";
  std::vector<uint8_t> st = gl_stencil();
  EXPECT_EQ(st[64 * 1024 + 6] & 1, 1);
  // Fill colour in both bases.
  for (int acc : {1, 0}) {
    accurate_blending(acc);
    gl_fill(200, 200, 2, 2, 0x7FFF);
    gl_flush_untextured();
    const std::vector<uint32_t> px = glt::read_rgba(g_glr.vram_fbo, 200, 200, 1, 1);
    EXPECT_EQ(px[0] & 0xFF, acc ? 248u : 255u);
  }
  accurate_blending(1);
}

// ---- texture banks ----

std::vector<uint16_t> g_bank_texels(1024 * 512);
int g_bank_calls;
const uint16_t* bank_with_texels(uint32_t, int32_t* wd, int32_t* ht) {
  ++g_bank_calls;
  *wd = 1024;
  *ht = 512;
  return g_bank_texels.data();
}
const uint16_t* bank_without_texels(uint32_t, int32_t*, int32_t*) {
  ++g_bank_calls;
  return nullptr;
}

TEST_F(GlDraw, TextureBankReplacesLiveVram) {
  open(1);
  if (IsSkipped()) return;
  for (uint16_t& t : g_bank_texels) t = 0x7C00;  // blue
  g_bank_calls = 0;
  gl_draw_services().bank_select = bank_with_texels;
  EXPECT_EQ(select_texture_bank(0x10000), 1) << "only the low 16 bits count: live VRAM";
  EXPECT_EQ(gl_current_bank(), 0u);
  ASSERT_EQ(select_texture_bank(5), 1);
  EXPECT_NE(gl_current_bank(), 0u);
  textures();
  w({0xE100000C | 2u << 7});
  w({0x66808080, vtx(0, 0), 0, (8u << 16) | 8u});
  EXPECT_EQ(gl_vram()[2 * 1024 + 2], 0x7C00);
  EXPECT_EQ(select_texture_bank(5), 1);
  EXPECT_EQ(g_bank_calls, 1) << "the bank texture is made once";
  EXPECT_EQ(select_texture_bank(0), 1);
  gl_draw_services_reset();
}

TEST_F(GlDraw, UnusableBankAnswersZeroAndCachesNothing) {
  open(1);
  if (IsSkipped()) return;
  g_bank_calls = 0;
  gl_draw_services().bank_select = bank_without_texels;
  EXPECT_EQ(select_texture_bank(7), 0);
  EXPECT_EQ(select_texture_bank(7), 0);
  EXPECT_EQ(g_bank_calls, 2) << "nothing cached: the next selection asks again";
  gl_draw_services().bank_select = bank_with_texels;
  g_glr.hd_mode = 1;
  EXPECT_EQ(select_texture_bank(7), 0) << "HD mode";
  g_glr.hd_mode = 0;
  g_glr.dual_raster = 1;
  EXPECT_EQ(select_texture_bank(7), 0) << "dual raster without the title profile";
  gl_draw_services().profile_session = [] { return true; };
  gl_draw_services().profile_flag48 = [] { return true; };
  EXPECT_EQ(select_texture_bank(7), 1) << "dual raster with the profile's permission";
  g_glr.dual_raster = 0;
  gl_draw_services_reset();
  glt::stop_renderer();
  EXPECT_EQ(select_texture_bank(8), 0) << "renderer not ready";
}

// ---- batching ----

TEST_F(GlDraw, BatchStateBreaksAndLimits) {
  open(1);
  if (IsSkipped()) return;
  GlBatchDiag d0{};
  batch_diag(&d0);
  w({0xE1000020});  // mode 1
  w({0x2200F080, vtx(0, 0), vtx(10, 0), vtx(0, 10)});
  w({0x2200F080, vtx(20, 0), vtx(30, 0), vtx(20, 10)});
  EXPECT_EQ(gl_untex_count(), 6) << "two mode-1 triangles share a batch";
  w({0xE1000000});  // mode 0
  w({0x2200F080, vtx(40, 0), vtx(50, 0), vtx(40, 10)});
  EXPECT_EQ(gl_untex_count(), 3) << "a mode-0 triangle flushes first";
  for (int i = 0; i < 2800; ++i) w({0x2000F080, vtx(i & 255, 20), vtx((i & 255) + 3, 20), vtx(i & 255, 23)});
  EXPECT_LE(gl_untex_count(), kGlBatchMax);
  gl_flush_untextured();
  // Textured: a set_mask change breaks, counted by reason.
  textures();
  w({0xE100000C | 2u << 7});
  w({0x64808080, vtx(0, 40), 0, (8u << 16) | 8u});
  w({0x64808080, vtx(10, 40), 0, (8u << 16) | 8u});
  EXPECT_EQ(gl_tex_count(), 12) << "two sprites of two triangles each";
  w({0xE6000001});
  w({0x64808080, vtx(20, 40), 0, (8u << 16) | 8u});
  GlBatchDiag d{};
  batch_diag(&d);
  EXPECT_EQ(d.reasons[kBreakSetMask], 1u);
  EXPECT_EQ(gl_tex_count(), 6);
  w({0xE2000001});
  w({0x64808080, vtx(30, 40), 0, (8u << 16) | 8u});
  batch_diag(&d);
  EXPECT_EQ(d.reasons[kBreakWindow], 1u);
  // A semi-transparent textured primitive without a bank is flushed on its own.
  w({0xE6000000, 0xE2000000, 0x66808080, vtx(40, 40), 0, (8u << 16) | 8u});
  w({0x66808080, vtx(50, 40), 0, (8u << 16) | 8u});
  EXPECT_EQ(gl_tex_count(), 0);
}

TEST_F(GlDraw, ClutRowDrawnSinceTheLastRefreshIsSeen) {
  open(1);
  if (IsSkipped()) return;
  textures();
  w({0xE100000A});
  w({0x66808080, vtx(0, 0), static_cast<uint32_t>(480 << 6) << 16, (4u << 16) | 8u});
  // Redraw CLUT entry 2 (x 2, y 480) as green with a GL primitive.
  w({0x6000FF00, vtx(2, 480), (1u << 16) | 1u});
  w({0x66808080, vtx(0, 4), static_cast<uint32_t>(480 << 6) << 16, (4u << 16) | 8u});
  GlBatchDiag d{};
  batch_diag(&d);
  EXPECT_GE(d.clut_hazards, 1u);
  EXPECT_EQ(gl_vram()[4 * 1024 + 2], 0x03E0);
}

// ---- PGXP depth ----

TEST_F(GlDraw, DepthNearThresholdResetsAndReasons) {
  open(1);
  if (IsSkipped()) return;
  set_pgxp_depth(1);
  auto tri = [](float z0, float z1, float z2) {
    gl_set_precise_vertices(1, 10 << 16, 10 << 16, 60 << 16, 10 << 16, 10 << 16, 60 << 16);
    gl_set_vertex_depth(1, z0, z1, z2);
    gl_draw_flat_triangle(10, 10, 60, 10, 10, 60, 0x1F);
  };
  PgxpRenderStats s{};
  tri(900, 2000, 2000);
  pgxp_render_stats(&s);
  EXPECT_EQ(s.tested, 0u) << "nearest depth below 1024: no depth test";
  tri(1024, 2000, 2000);
  pgxp_render_stats(&s);
  EXPECT_EQ(s.tested, 1u);
  EXPECT_EQ(s.resets, 1u);
  EXPECT_EQ(s.reasons[0], 1u) << "first reset after switching depth on: config";
  tri(2000, 2000, 2000);
  tri(7000, 7000, 7000);
  pgxp_render_stats(&s);
  EXPECT_EQ(s.resets, 2u);
  EXPECT_EQ(s.reasons[3], 1u) << "a jump of 5000 past the 4096 threshold";
  gl_fill(0, 0, 4, 4, 0);
  tri(7000, 7000, 7000);
  pgxp_render_stats(&s);
  EXPECT_EQ(s.reasons[2], 1u) << "fill";
  // Semi-transparent precise triangles are never depth-tested.
  gl_set_semi_transparency(1, 1);
  tri(3000, 3000, 3000);
  pgxp_render_stats(&s);
  EXPECT_EQ(s.tested, 4u);
  uint64_t reasons[5];
  pgxp_depth_clear_reasons(reasons);
  EXPECT_EQ(std::memcmp(reasons, s.reasons, sizeof reasons), 0);
  gl_flush_untextured();
  set_pgxp_depth(0);
}

// A far triangle drawn after a near one that it overlaps: with the PGXP depth
// buffer on, the GPU hands both triangles' depths to the renderer and the
// overlap keeps the near one; with it off the later triangle covers the
// earlier, as on the console. Depths come from a stand-in precise-vertex
// lookup keyed by the vertex word.
TEST_F(GlDraw, DepthsFromTheGpuKeepANearTriangleInFrontOfALaterFarOne) {
  static const uint32_t near_words[3] = {vtx(10, 10), vtx(60, 10), vtx(10, 60)};
  for (const bool depth : {false, true}) {
    SCOPED_TRACE(depth ? "depth buffer on" : "depth buffer off");
    open(1);
    if (IsSkipped()) return;
    WsPrimLinks links = ws_prim_links_default();
    links.backend_kind = [] { return 1; };
    links.geometry_correction = [] { return 1; };
    links.packet_vertex = [](uint32_t, uint32_t word, int32_t x, int32_t y, int32_t* px, int32_t* py, int32_t* z) {
      *px = x << 16;
      *py = y << 16;
      *z = std::find(near_words, near_words + 3, word) != near_words + 3 ? 2000 : 3000;
      return 1;
    };
    ws_prim_links() = links;
    set_pgxp_depth(depth ? 1 : 0);
    gp0({0x200000FF, near_words[0], near_words[1], near_words[2]});  // red, near
    // The depth test holds against what earlier batches drew.
    gl_flush_untextured();
    gp0({0x2000FF00, vtx(20, 20), vtx(80, 20), vtx(20, 80)});  // green, far
    const std::vector<uint16_t> v = gl_vram();
    EXPECT_EQ(v[30 * 1024 + 30] & 0x7FFF, depth ? 0x001F : 0x03E0) << "where the two overlap";
    EXPECT_EQ(v[70 * 1024 + 22] & 0x7FFF, 0x03E0) << "the far triangle alone";
    EXPECT_EQ(v[12 * 1024 + 50] & 0x7FFF, 0x001F) << "the near triangle alone";
    PgxpRenderStats stats{};
    pgxp_render_stats(&stats);
    EXPECT_EQ(stats.tested, depth ? 2u : 0u);
    set_pgxp_depth(0);
    ws_prim_links() = ws_prim_links_default();
    TearDown();
  }
}

// The GPU keeps precise vertices only while one of the three PGXP drawing
// options is on; seam modes clamp to 0..2.
TEST(GlOptions, VertexDepthIsWantedByAnyPgxpDrawingOption) {
  gl_pgxp_reset_for_tests();
  EXPECT_EQ(gl_vertex_depth_wanted(), 0);
  set_pgxp_depth(1);
  EXPECT_EQ(gl_vertex_depth_wanted(), 1);
  set_pgxp_depth(0);
  set_pgxp_color_perspective(1);
  EXPECT_EQ(gl_vertex_depth_wanted(), 1);
  set_pgxp_color_perspective(0);
  set_pgxp_seam(-3);
  EXPECT_EQ(gl_pgxp_seam_mode(), 0);
  EXPECT_EQ(gl_vertex_depth_wanted(), 0);
  set_pgxp_seam(7);
  EXPECT_EQ(gl_pgxp_seam_mode(), 2);
  EXPECT_EQ(gl_vertex_depth_wanted(), 1);
  set_pgxp_seam(0);
  int32_t w = -1, h = -1;
  EXPECT_EQ(hd_texture_cache_find(1, 2, &w, &h), 0) << "an empty cache finds nothing";
  EXPECT_EQ(w, -1);
}

// A nearer precise triangle drawn first hides a farther one drawn after it.
TEST_F(GlDraw, DepthTestKeepsTheNearerTriangle) {
  open(2);
  if (IsSkipped()) return;
  set_pgxp_depth(1);
  auto tri = [](int dx, float z, uint16_t c) {
    gl_set_precise_vertices(1, (10 + dx) << 16, 10 << 16, (60 + dx) << 16, 10 << 16, (10 + dx) << 16, 60 << 16);
    gl_set_vertex_depth(1, z, z, z);
    gl_draw_flat_triangle(10 + dx, 10, 60 + dx, 10, 10 + dx, 60, c);
  };
  tri(0, 2000, 0x001F);  // red, near
  // Triangles of one batch are drawn in one colour pass before its depth is
  // written; the test holds against what earlier batches drew.
  gl_flush_untextured();
  tri(5, 2500, 0x03E0);  // green, farther, overlapping
  const std::vector<uint16_t> v = gl_scaled_words();
  EXPECT_EQ(v[20 * 1024 + 20], 0x001F) << "the farther triangle stays behind";
  EXPECT_EQ(v[12 * 1024 + 62], 0x03E0) << "outside the overlap it draws";
  set_pgxp_depth(0);
}

// HD replacement: a usable image replaces the texels; one that is not tightly
// packed (or too large, or failing to upload) leaves the VRAM texels.
std::vector<uint8_t> g_hd_pixels(4 * 4 * 4, 0);
int32_t g_hd_row_bytes;
int32_t hd_lookup(uint32_t, uint32_t, uint32_t, const TexelBox*, uint32_t, bool, TexpackLookup* out) {
  *out = TexpackLookup{};
  out->pixels = g_hd_pixels.data();
  out->width = 4;
  out->height = 4;
  out->row_bytes = g_hd_row_bytes;
  out->id0 = 1;
  out->id1 = static_cast<uint64_t>(g_hd_row_bytes);
  out->extent_w = 16;
  out->extent_h = 16;
  out->alpha_mode = 2;
  return 1;
}

TEST_F(GlDraw, HdReplacementOrVramTexels) {
  for (int32_t row : {16, 20}) {
    open(1);
    if (IsSkipped()) return;
    for (size_t i = 0; i < g_hd_pixels.size(); i += 4) {
      g_hd_pixels[i + 2] = 255;  // blue, opaque
      g_hd_pixels[i + 3] = 255;
    }
    g_hd_row_bytes = row;
    gl_draw_services().texpack_lookup = hd_lookup;
    gl_draw_services().texpack_release = [](TexpackLookup* l) { *l = TexpackLookup{}; };
    textures();
    w({0x0200FF00, vtx(0, 0), (16u << 16) | 16u});
    gl_flush_untextured();
    g_glr.hd_mode = 1;
    w({0xE100000C | 2u << 7});
    w({0x64808080, vtx(0, 0), 0, (8u << 16) | 8u});
    const std::vector<uint16_t> v = gl_scaled_words();
    if (row == 16) {
      EXPECT_EQ(v[3 * 1024 + 3], 0x7C00) << "replacement image";
    } else {
      EXPECT_EQ(v[3 * 1024 + 3] & 0x7FFF, 6 | 6 << 5 | 10 << 10) << "not tightly packed: VRAM texel (3, 3)";
    }
    g_glr.hd_mode = 0;
    gl_draw_services_reset();
    TearDown();
  }
}

TEST(GlPgxp, ToleranceClampsAndSeams) {
  const std::pair<const char*, float> cases[] = {{"0.9", 0.5f}, {"-1", 0.0f}, {"0.1", 0.1f}};
  for (auto& [v, want] : cases) {
    setenv("PSX_PGXP_DEPTH_TOL", v, 1);
    gl_pgxp_reset_for_tests();
    EXPECT_FLOAT_EQ(gl_pgxp_depth_tol(), want) << v;
  }
  unsetenv("PSX_PGXP_DEPTH_TOL");
  gl_pgxp_reset_for_tests();
  EXPECT_FLOAT_EQ(gl_pgxp_depth_near(), 1024.0f);
  float xs[3] = {0, 10, 0}, ys[3] = {0, 0, 10}, b[9];
  ASSERT_TRUE(gl_pgxp_seam_expand(xs, ys, 0.5f, b));
  EXPECT_LT(xs[0], 0.0f);
  EXPECT_LT(ys[0], 0.0f);
  EXPECT_GT(xs[1], 10.0f);
  // Barycentric rows of the moved vertices sum to one.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(b[i * 3] + b[i * 3 + 1] + b[i * 3 + 2], 1.0f, 1e-4f);
  float dx[3] = {0, 5, 10}, dy[3] = {0, 0.000001f, 0};
  EXPECT_FALSE(gl_pgxp_seam_expand(dx, dy, 0.5f, b)) << "degenerate triangle";
  float attrs[3] = {0, 10, 20};
  const float ident[9] = {1, 0, 0, 0, 1, 0, 0.5f, 0.5f, 0};
  gl_pgxp_seam_attrs(ident, attrs, 1, 1, nullptr);
  EXPECT_FLOAT_EQ(attrs[2], 5.0f);
}

TEST(GlPgxp, TriangleLogFollowsItsOnFile) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "qr_tri_log";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "tri.log").string();
  std::filesystem::remove(path);
  setenv("PSX_PGXP_TRI_LOG", path.c_str(), 1);
  gl_pgxp_reset_for_tests();
  const float v[6] = {1, 2, 3, 4, 5, 6};
  gl_pgxp_tri_log('G', 0, -1, v, 2);
  EXPECT_FALSE(std::filesystem::exists(path)) << "no .on file: no log";
  { std::ofstream(path + ".on") << ""; }
  gl_pgxp_tri_log('G', 0, -1, v, 2);
  EXPECT_NE(gl_pgxp_tri_log_file(), nullptr);
  std::filesystem::remove(path + ".on");
  EXPECT_EQ(gl_pgxp_tri_log_file(), nullptr) << "closed when the .on file goes";
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line.rfind("G 0 -1 0 1.000 2.000 0.0 3.000 4.000 0.0 5.000 6.000 0.0 area ", 0), 0u) << line;
  unsetenv("PSX_PGXP_TRI_LOG");
  gl_pgxp_reset_for_tests();
  std::filesystem::remove_all(dir);
}

// ---- texel limits, oversize clipping ----

TEST(GlTexelLimits, FallingAndRisingU) {
  const float xs[3] = {0, 63, 0}, ys[3] = {0, 0, 10};
  int32_t us[3] = {63, 0, 63}, vs[3] = {5, 5, 5};
  TexelBox b = gl_texel_limits(xs, ys, us, vs, false);
  EXPECT_EQ(b.umin, 1);
  EXPECT_EQ(b.umax, 63);
  EXPECT_EQ(us[0], 64);
  EXPECT_EQ(us[1], 1);
  int32_t us2[3] = {0, 63, 0}, vs2[3] = {5, 5, 5};
  b = gl_texel_limits(xs, ys, us2, vs2, false);
  EXPECT_EQ(b.umin, 0);
  EXPECT_EQ(b.umax, 62);
  EXPECT_EQ(us2[1], 63);
}

TEST(GlOversize, VertexBehindTheNearPlaneGivesAQuad) {
  // x w, y w, w, u, v, r, g, b
  const double tri[3][8] = {{0, 0, 2, 0, 0, 1, 1, 1}, {200, 0, 2, 10, 0, 1, 1, 1}, {0, 100, 0.5, 0, 10, 1, 1, 1}};
  double out[12][8];
  EXPECT_EQ(gl_oversize_clip(tri, -100, 400, 0, 300, out, 12), 4);
  for (int i = 0; i < 4; ++i) EXPECT_GE(out[i][2], 1.0 - 1e-9);
  const double right[3][8] = {{1000, 0, 1, 0, 0, 1, 1, 1}, {1100, 0, 1, 0, 0, 1, 1, 1}, {1000, 50, 1, 0, 0, 1, 1, 1}};
  EXPECT_EQ(gl_oversize_clip(right, -100, 400, 0, 300, out, 12), 0);
}

// ---- native-wide replication ----

class GlWide : public GlDrawTest {
 protected:
  uint32_t fbo_ = 0;
  void bind_wide(int width, int margin) {
    gl_direct_ops()->set_native_wide(width, margin);
    ASSERT_NE(gl_direct_ops()->bind_wide_target(0), nullptr);
    fbo_ = g_glr.wide_bound;
    ASSERT_NE(fbo_, 0u);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0, 0, 0, 0);
    glStencilMask(0xFF);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  std::vector<uint8_t> read_wide(int width) {
    const std::vector<uint32_t> px = glt::read_rgba(fbo_, 0, 0, width, 512);
    std::vector<uint8_t> out(px.size() * 4);
    for (size_t i = 0; i < px.size(); ++i)
      for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<uint8_t>(px[i] >> (8 * k));
    return out;
  }
  void TearDown() override {
    unsetenv("PSX_GL_WIDE_QUEUE");
    gl_draw_services_reset();
    GlDrawTest::TearDown();
  }
};

TEST_F(GlWide, BackdropClassStretchesAboutTheCentre) {
  setenv("PSX_GL_WIDE_QUEUE", "0", 1);
  open(1);
  if (IsSkipped()) return;
  bind_wide(424, 52);
  gl_draw_services().flat_backdrop = [] { return 1; };
  const float xs[3] = {150, 170, 150};
  EXPECT_EQ(gl_prim_wide_class(xs, 3, false), 1);
  w({0x2000FF00, vtx(150, 10), vtx(170, 10), vtx(150, 30)});
  w({0x2000FF00, vtx(170, 10), vtx(150, 30), vtx(170, 30)});
  gl_flush_untextured();
  uint64_t applied = 0;
  gl_wide_stretch_counts(&applied, nullptr);
  EXPECT_GE(applied, 1u);
  const std::vector<uint8_t> px = read_wide(424);
  // 150..170 about centre 160 by 424/320 -> 146.75..173.25, shifted by the margin.
  auto green = [&](int x) { return px[(20 * 424 + x) * 4 + 1] > 0; };
  EXPECT_TRUE(green(52 + 148));
  EXPECT_TRUE(green(52 + 172));
  EXPECT_FALSE(green(52 + 145));
  EXPECT_FALSE(green(52 + 175));
}

TEST_F(GlWide, QueuedAndImmediateReplicationDrawTheSame) {
  auto scene = [] {
    w({0x2000FF00, vtx(10, 10), vtx(100, 10), vtx(10, 100)});
    w({0xE1000020, 0x22FF0000, vtx(20, 20), vtx(120, 20), vtx(20, 120)});
    w({0x20FFFFFF, vtx(30, 30), vtx(60, 30), vtx(30, 60)});
  };
  std::vector<uint8_t> results[2];
  for (int q = 0; q < 2; ++q) {
    setenv("PSX_GL_WIDE_QUEUE", q ? "1" : "0", 1);
    open(1);
    if (IsSkipped()) return;
    bind_wide(424, 52);
    scene();
    gl_flush_untextured();
    if (q) {
      EXPECT_GT(gl_wide_queue_size(), 0);
    }
    gl_wide_queue_replay();
    EXPECT_EQ(gl_wide_queue_size(), 0);
    results[q] = read_wide(424);
    TearDown();
  }
  EXPECT_TRUE(results[0] == results[1]);
}


// The fast native-wide mode replicates no class-0 textured batch that lies
// inside the 4:3 area: the wide present composes that area from the VRAM
// target, so a textured sprite drawn there reaches the wide target at its
// place (shifted by the margin), beside the replicated untextured batches.
TEST_F(GlWide, FastModeTexturedSpriteReachesTheWideTargetThroughThePresent) {
  for (const char* queue : {"0", "1"}) {
    SCOPED_TRACE(std::string("PSX_GL_WIDE_QUEUE=") + queue);
    setenv("PSX_GL_WIDE_QUEUE", queue, 1);
    open(1);
    if (IsSkipped()) return;
    bind_wide(424, 52);
    gl_draw_services().native_wide_on = [] { return 1; };
    set_wide_fast(1);
    gp0({0x02FFFFFF, vtx(640, 0), vtx(64, 64)});     // white 15-bit texels at page 10
    gp0({0xE1000000u | 10u | 2u << 7});                // texture page 10, 15-bit
    gp0({0x65808080, vtx(100, 10), 0, 20u << 16 | 20u});  // raw 20 x 20 sprite at (100, 10)
    gp0({0x2000FF00, vtx(200, 10), vtx(240, 10), vtx(200, 50)});
    gl_flush_untextured();
    gl_flush_textured();
    gl_wide_queue_replay();
    std::vector<uint8_t> px = read_wide(424);
    auto white = [&](int x, int y) {
      const uint8_t* p = &px[(static_cast<size_t>(y) * 424 + 52 + x) * 4];
      return p[0] > 200 && p[1] > 200 && p[2] > 200;
    };
    auto green = [&](int x, int y) {
      const uint8_t* p = &px[(static_cast<size_t>(y) * 424 + 52 + x) * 4];
      return p[0] == 0 && p[1] > 200 && p[2] == 0;
    };
    EXPECT_FALSE(white(110, 20)) << "the sprite is left to the present's composition";
    EXPECT_TRUE(green(205, 15)) << "the untextured triangle is replicated";

    testing::internal::CaptureStdout();
    EXPECT_TRUE(present_oversize_wide(0, 0, 240, 0));
    testing::internal::GetCapturedStdout();
    px = read_wide(424);
    for (const auto& [x, y] : {std::pair{100, 10}, {119, 10}, {100, 29}, {119, 29}, {110, 20}})
      EXPECT_TRUE(white(x, y)) << x << "," << y;
    for (const auto& [x, y] : {std::pair{99, 20}, {120, 20}, {110, 9}, {110, 30}})
      EXPECT_FALSE(white(x, y)) << x << "," << y;
    EXPECT_TRUE(green(205, 15));
    set_wide_fast(0);
    TearDown();
  }
}


// A textured triangle of native-wide mode with a vertex the GTE clamped (x
// 1023) is drawn from its precise projections onto the wide target, in place
// of the clamped one; when a precise vertex no longer describes its word, the
// command has no source address or no wide target is bound, the normal path
// draws it.
TEST_F(GlWide, ClampedTexturedTriangleIsDrawnFromItsPreciseProjection) {
  setenv("PSX_GL_WIDE_QUEUE", "0", 1);
  open(1);
  if (IsSkipped()) return;
  bind_wide(426, 53);
  WsPrimLinks links = ws_prim_links_default();
  links.mode = [] { return 2; };
  links.suspended = [] { return 0; };
  links.extra_columns = [] { return 53; };
  links.backend_kind = [] { return 1; };
  ws_prim_links() = links;
  pgxp_enable(1);
  gpu_set_native_wide(1);
  pgxp_invalidate_all();
  // Three GTE vertices stored as words at the packet's vertex addresses
  // (flat textured triangle: words 1, 3 and 5); z 200 in front of H/2 = 100.
  constexpr uint32_t kPacket = 0x80030000u;
  CpuContext ctx{};
  struct V {
    float x, y;
    uint32_t word;
  };
  const V vs[3] = {{100.0f, 40.0f, vtx(100, 40)}, {1100.0f, 60.0f, vtx(1023, 60)}, {120.0f, 90.0f, vtx(120, 90)}};
  for (int k = 0; k < 3; ++k) {
    const float z = 200.0f;
    pgxp_sxy_push(static_cast<int32_t>(vs[k].x * 65536.0f), static_cast<int32_t>(vs[k].y * 65536.0f), 200, vs[k].word);
    pgxp_sxy_set_perspective(vs[k].x * z, vs[k].y * z, z, 100.0f);
    pgxp_cop2_hook(&ctx, 0x48000000u | 8u << 16 | 14u << 11, vs[k].word, 0);  // MFC2 t0, SXY2
    pgxp_store_hook(&ctx, 0x2Bu << 26 | 8u << 16, kPacket + 4 + 8 * static_cast<uint32_t>(k), vs[k].word);
  }
  gp0({0x02FFFFFF, vtx(640, 0), vtx(64, 64)});  // white 15-bit texels at page 10
  auto command = [&](uint32_t v1_word) {
    const uint32_t words[7] = {0x24808080, vs[0].word, 0, v1_word, (10u | 2u << 7) << 16 | 40u, vs[2].word, 40u << 8};
    for (int i = 0; i < 7; ++i) g_gpu.gp0_cmd_buf[i] = words[i];
    g_gpu.gp0_words_needed = 7;
    g_gpu.gp0_cmd_source_addr = kPacket;
  };
  auto lit = [&] {
    gl_wide_queue_replay();
    const std::vector<uint8_t> px = read_wide(426);
    int n = 0;
    for (size_t i = 0; i < px.size(); i += 4) n += (px[i] | px[i + 1] | px[i + 2]) != 0;
    return n;
  };
  ASSERT_EQ(lit(), 0);
  command(vs[1].word);
  EXPECT_EQ(prim_projected_oversize(), 1);
  EXPECT_GT(lit(), 0) << "the precise triangle reached the wide target";

  command(vtx(1022, 60));  // the word is no longer what the GTE stored
  EXPECT_EQ(prim_projected_oversize(), 0);
  g_gpu.gp0_cmd_source_addr = 0xFFFFFFFFu;  // no source address: nothing to look up
  command(vs[1].word);
  g_gpu.gp0_cmd_source_addr = 0xFFFFFFFFu;
  EXPECT_EQ(prim_projected_oversize(), 0);
  gl_direct_ops()->unbind_wide_target();
  command(vs[1].word);
  EXPECT_EQ(prim_projected_oversize(), 0) << "no wide target to draw on";

  gpu_set_native_wide(0);
  pgxp_enable(0);
  ws_prim_links() = ws_prim_links_default();
}

}  // namespace
