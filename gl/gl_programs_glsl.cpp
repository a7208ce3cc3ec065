// GLSL 330 sources of the drawing programs. The textured program does the
// console's texture addressing itself: integer texel fetches from the R16UI
// copy of VRAM, CLUT lookup, texture window, modulation, dithering and the mask
// bit, so the picture matches the console's rules rather than GL's samplers.
#include "gl/gl_programs.h"

#include <string>

namespace {

// The vertex stage both drawing programs share: the native-wide x-stretch, the
// half-pixel bias that puts GL's pixel centres on the console's integer grid,
// and the PGXP depth with its perspective weight.
#define QR_GLSL_VERTEX_COMMON                                               \
  "uniform float u_shift;\n"                                                \
  "uniform float u_xoff;\n"                                                 \
  "uniform float u_xhalf;\n"                                                \
  "uniform float u_xscale;\n"                                               \
  "uniform float u_xcenter;\n"                                              \
  "uniform float u_zbias;\n"                                                \
  "float stretch_x(float x) {\n"                                            \
  "  if (u_xscale >= 0.0) return (x - u_xcenter) * u_xscale + u_xcenter;\n" \
  "  float s = -u_xscale;\n"                                                \
  "  float l = u_xcenter - u_xhalf / s, r = u_xcenter + u_xhalf / s;\n"     \
  "  if (x < l) return l + (x - l) * s;\n"                                  \
  "  if (x > r) return r + (x - r) * s;\n"                                  \
  "  return x;\n"                                                           \
  "}\n"                                                                     \
  "float depth_ndc(float sz) {\n"                                           \
  "  if (sz <= 0.5) return 0.0;\n"                                          \
  "  float d = sz * (1.0 - u_zbias) - (u_zbias > 0.0 ? 48.0 : 0.0);\n"      \
  "  return 1.0 - 512.0 / (max(d, 1.0) + 256.0);\n"                         \
  "}\n"

// Colour basis, the console's dither matrix and the 5-bit quantisation shared by
// both fragment stages.
#define QR_GLSL_FRAGMENT_COMMON                                                          \
  "uniform int u_dither;\n"                                                              \
  "uniform int u_accurate;\n"                                                            \
  "uniform int u_bcls;\n"                                                                \
  "vec3 basis(vec3 k) {\n"                                                               \
  "  return u_accurate != 0 ? k * 8.0 / 255.0 : k / 31.0;\n"                             \
  "}\n"                                                                                  \
  "const float kDither[16] = float[16](-4.0, 0.0, -3.0, 1.0, 2.0, -2.0, 3.0, -1.0,\n"    \
  "                                    -3.0, 1.0, -4.0, 0.0, 3.0, -1.0, 2.0, -2.0);\n"   \
  "vec3 quantise(vec3 v8, bool dither_ok, vec2 native, float round_up) {\n"              \
  "  if (u_dither != 0 && dither_ok) {\n"                                                \
  "    ivec2 p = (u_dither == 2 ? ivec2(gl_FragCoord.xy) : ivec2(floor(native))) & 3;\n" \
  "    float m = kDither[p.y * 4 + p.x];\n"                                              \
  "    return clamp(floor((v8 + m) / 8.0), 0.0, 31.0);\n"                                \
  "  }\n"                                                                                \
  "  return clamp(floor(v8 / 8.0 + round_up), 0.0, 31.0);\n"                             \
  "}\n"

// The colour's alpha carries whole-number fields, peeled from the top: 262144 is the dither flag,
// 131072 the perspective-colour flag, bit 0 the mask and the rest twice the depth. Alpha 395217
// leaves 133073, then 2001, so m is 1, sz is 1000 and all four flag bits are set. Depth must be
// whole and below 65536: 10.25 would give 20.5, whose remainder 0.5 reads as a mask bit, and 65536
// would read as the perspective flag. Position and depth are multiplied by w because GL divides by
// it, so w changes only the smooth colour, not where the vertex lands.
const char* kUntexVertex =
    "#version 330 core\n"
    "layout(location = 0) in vec2 a_pos;\n"
    "layout(location = 1) in vec4 a_col;\n" QR_GLSL_VERTEX_COMMON
    "noperspective out vec3 v_col_affine;\n"
    "smooth out vec3 v_col_persp;\n"
    "noperspective out vec2 v_native;\n"
    "flat out int v_flags;\n"  // bit 0 mask, 1 perspective colour, 2 dither, 3 PGXP 3D
    "void main() {\n"
    "  float a = a_col.a;\n"
    "  float x = stretch_x(a_pos.x);\n"
    "  float xn = (x + u_shift + u_xoff) / u_xhalf - 1.0;\n"
    "  float yn = (a_pos.y + u_shift) / 256.0 - 1.0;\n"
    "  v_col_affine = a_col.rgb;\n"
    "  v_col_persp = a_col.rgb;\n"
    "  v_native = vec2(x, a_pos.y);\n"
    "  if (a < 0.0) {\n"  // depth-clear vertex: never clipped, far depth
    "    v_flags = 0;\n"
    "    gl_Position = vec4(xn, yn, 0.9999, 1.0);\n"
    "    return;\n"
    "  }\n"
    "  float rest = a;\n"
    "  int flags = 0;\n"
    "  if (rest >= 262144.0) { flags |= 4; rest -= 262144.0; }\n"
    "  if (rest >= 131072.0) { flags |= 2; rest -= 131072.0; }\n"
    "  float m = mod(rest, 2.0);\n"
    "  float sz = (rest - m) * 0.5;\n"
    "  if (m >= 0.5) flags |= 1;\n"
    "  if (sz > 0.5) flags |= 8;\n"
    "  float w = (sz > 0.5 && (flags & 2) != 0) ? sz / 1024.0 : 1.0;\n"
    "  v_flags = flags;\n"
    "  gl_Position = vec4(xn * w, yn * w, depth_ndc(sz) * w, w);\n"
    "}\n";

// One vertex's flags serve the whole primitive and choose the interpolator, dither and mask alpha.
// With u_bcls at 1 or 2 the colour written is zero; 1 keeps only fragments with flag bit 3 unless
// u_badd is set, while 2 keeps all. Otherwise a channel becomes a 5-bit step: 100 without dither
// is floor(12.5 + 0.5) = 13, while 102 with dither gives 12 where the matrix adds -4 and 13 where
// it adds 2. Dithering ignores the 0.5. basis then maps step 31 to 1.0, or to 248/255 when
// u_accurate is set.
const char* kUntexFragment = "#version 330 core\n" QR_GLSL_FRAGMENT_COMMON
                             "uniform int u_badd;\n"
                             "noperspective in vec3 v_col_affine;\n"
                             "smooth in vec3 v_col_persp;\n"
                             "noperspective in vec2 v_native;\n"
                             "flat in int v_flags;\n"
                             "layout(location = 0) out vec4 frag;\n"
                             "void main() {\n"
                             "  if (u_bcls == 1) {\n"
                             "    if ((v_flags & 8) == 0 && u_badd == 0) discard;\n"
                             "    frag = vec4(0.0);\n"
                             "    return;\n"
                             "  }\n"
                             "  if (u_bcls == 2) { frag = vec4(0.0); return; }\n"
                             "  vec3 c = (v_flags & 2) != 0 ? v_col_persp : v_col_affine;\n"
                             "  vec3 v8 = c * 255.0;\n"
                             // Shaded spans land on the nearest step (the console truncates toward the
                             // vertex colours, not toward zero).
                             "  vec3 k = quantise(v8, (v_flags & 4) != 0, v_native, 0.5);\n"
                             "  frag = vec4(basis(k), (v_flags & 1) != 0 ? 1.0 : 0.0);\n"
                             "}\n";

// Here the alpha is negative when it carries data: minus (depth + 65536 for perspective colour),
// and zero or more means neither. Alpha -67584 gives cp 1 and sz 2048, so w is 2. A positive a_q
// wins and sets w to 1 / a_q, and only then does bit 0 select the perspective uv; with w taken
// from sz the uv stays affine. Colour depth is capped at 2, so 3 is read as 16-bit direct. Flat
// outputs come from one vertex, so a primitive's vertices must agree on them.
const char* kTexVertex =
    "#version 330 core\n"
    "layout(location = 0) in vec2 a_pos;\n"
    "layout(location = 1) in vec2 a_uv;\n"
    "layout(location = 2) in vec4 a_col;\n"
    "layout(location = 3) in vec2 a_tpage;\n"
    "layout(location = 4) in vec2 a_clut;\n"
    "layout(location = 5) in float a_depth;\n"
    "layout(location = 6) in float a_raw;\n"
    "layout(location = 7) in vec4 a_limits;\n"
    "layout(location = 8) in float a_semi;\n"
    "layout(location = 9) in float a_q;\n"
    "layout(location = 10) in float a_twin;\n"
    "layout(location = 11) in vec4 a_hd_source;\n"
    "layout(location = 12) in float a_hd_mode;\n"
    "layout(location = 13) in float a_filter;\n" QR_GLSL_VERTEX_COMMON
    "noperspective out vec2 v_uv_affine;\n"
    "smooth out vec2 v_uv_persp;\n"
    "noperspective out vec3 v_col_affine;\n"
    "smooth out vec3 v_col_persp;\n"
    "noperspective out vec2 v_native;\n"
    "flat out ivec2 v_tpage;\n"
    "flat out ivec2 v_clut;\n"
    "flat out int v_depth;\n"
    "flat out int v_raw;\n"
    "flat out ivec4 v_limits;\n"
    "flat out int v_semi;\n"
    "flat out int v_persp;\n"  // bit 0 perspective texturing, 1 perspective colour, 2 PGXP 3D
    "flat out int v_twin;\n"
    "flat out vec4 v_hd_source;\n"
    "flat out int v_hd_mode;\n"
    "flat out int v_filter;\n"
    "void main() {\n"
    "  float x = stretch_x(a_pos.x);\n"
    "  float xn = (x + u_shift + u_xoff) / u_xhalf - 1.0;\n"
    "  float yn = (a_pos.y + u_shift) / 256.0 - 1.0;\n"
    "  float code = a_col.a < 0.0 ? -a_col.a : 0.0;\n"
    "  float cp = code >= 65536.0 ? 1.0 : 0.0;\n"
    "  float sz = code - cp * 65536.0;\n"
    "  float w = 1.0;\n"
    "  if (a_q > 0.0) w = 1.0 / a_q;\n"
    "  else if (sz > 0.5 && cp > 0.5) w = sz / 1024.0;\n"
    "  int pf = 0;\n"
    "  if (a_q > 0.0) pf |= 1;\n"
    "  if (cp > 0.5) pf |= 2;\n"
    "  if (sz > 0.5) pf |= 4;\n"
    "  v_uv_affine = a_uv;\n"
    "  v_uv_persp = a_uv;\n"
    "  v_col_affine = a_col.rgb;\n"
    "  v_col_persp = a_col.rgb;\n"
    "  v_native = vec2(x, a_pos.y);\n"
    "  v_tpage = ivec2(a_tpage);\n"
    "  v_clut = ivec2(a_clut);\n"
    "  v_depth = min(int(a_depth), 2);\n"
    "  v_raw = int(a_raw);\n"
    "  v_limits = ivec4(a_limits);\n"
    "  v_semi = int(a_semi);\n"
    "  v_persp = pf;\n"
    "  v_twin = int(a_twin);\n"
    "  v_hd_source = a_hd_source;\n"
    "  v_hd_mode = int(a_hd_mode);\n"
    "  v_filter = int(a_filter);\n"
    "  gl_Position = vec4(xn * w, yn * w, depth_ndc(sz) * w, w);\n"
    "}\n";

// main discards transparent texels (word 0) first, then splits by STP bit under u_semipass, then
// handles the zero-colour u_bcls passes. At 4 bits, t.x 13 reads word 3 and shifts by 4; at 8 bits
// it reads word 6 and shifts by 8; the index then picks a word from u_palette. A window mask and
// offset of 2 turn x 5 into 21. Modulation treats 128 as one: 31 stays 31, while a modulator of 64
// gives 124 and truncates to 15. Dual-source blend_factor is nonzero only with u_semimode 4.
const char* kTexFragment =
    "#version 330 core\n" QR_GLSL_FRAGMENT_COMMON
    "uniform usampler2D u_vram;\n"
    "uniform usampler2D u_palette;\n"
    "uniform sampler2D u_hd_texture;\n"
    "uniform int u_semipass;\n"
    "uniform int u_semimode;\n"
    "uniform int u_maskset;\n"
    "uniform int u_aniso;\n"
    "uniform float u_shift;\n"
    "noperspective in vec2 v_uv_affine;\n"
    "smooth in vec2 v_uv_persp;\n"
    "noperspective in vec3 v_col_affine;\n"
    "smooth in vec3 v_col_persp;\n"
    "noperspective in vec2 v_native;\n"
    "flat in ivec2 v_tpage;\n"
    "flat in ivec2 v_clut;\n"
    "flat in int v_depth;\n"
    "flat in int v_raw;\n"
    "flat in ivec4 v_limits;\n"
    "flat in int v_semi;\n"
    "flat in int v_persp;\n"
    "flat in int v_twin;\n"
    "flat in vec4 v_hd_source;\n"
    "flat in int v_hd_mode;\n"
    "flat in int v_filter;\n"
    "layout(location = 0, index = 0) out vec4 frag;\n"
    "layout(location = 0, index = 1) out vec4 blend_factor;\n"
    // A texel: colour in 5-bit units, STP bit, transparent (word 0).
    "struct Texel { vec3 c; bool stp; bool clear; };\n"
    "uint word_at(usampler2D s, ivec2 p) {\n"
    "  p = ivec2(p.x & 1023, p.y & 511);\n"
    "  ivec2 size = textureSize(s, 0);\n"
    "  if (p.x >= size.x || p.y >= size.y) return 0u;\n"
    "  return texelFetch(s, p, 0).r;\n"
    "}\n"
    "Texel make_texel(uint w) {\n"
    "  Texel t;\n"
    "  t.c = vec3(float(w & 31u), float((w >> 5) & 31u), float((w >> 10) & 31u));\n"
    "  t.stp = (w & 0x8000u) != 0u;\n"
    "  t.clear = w == 0u;\n"
    "  return t;\n"
    "}\n"
    "bool window_on() { return (v_twin & 0x3FF) != 0; }\n"
    "ivec2 apply_window(ivec2 t) {\n"
    "  int mx = v_twin & 31, my = (v_twin >> 5) & 31;\n"
    "  int ox = (v_twin >> 10) & 31, oy = (v_twin >> 15) & 31;\n"
    "  t.x = (t.x & ~(mx * 8)) | ((ox & mx) * 8);\n"
    "  t.y = (t.y & ~(my * 8)) | ((oy & my) * 8);\n"
    "  return t;\n"
    "}\n"
    // The console's addressing: wrap to the 256-texel page, then window or limits.
    "ivec2 address(ivec2 t) {\n"
    "  t &= 255;\n"
    "  if (window_on()) return apply_window(t);\n"
    "  return clamp(t, v_limits.xy, v_limits.zw);\n"
    "}\n"
    // Filter samples clamp to the limits before the wrap, so a neighbour past the
    // primitive's edge repeats the edge texel instead of wrapping around.
    "ivec2 address_sample(ivec2 t) {\n"
    "  if (!window_on()) return clamp(t, v_limits.xy, v_limits.zw) & 255;\n"
    "  return apply_window(t & 255);\n"
    "}\n"
    "uint fetch_word(ivec2 t) {\n"
    "  if (v_depth == 0) {\n"
    "    uint w = word_at(u_vram, v_tpage + ivec2(t.x >> 2, t.y));\n"
    "    uint i = (w >> uint((t.x & 3) * 4)) & 0xFu;\n"
    "    return word_at(u_palette, v_clut + ivec2(int(i), 0));\n"
    "  }\n"
    "  if (v_depth == 1) {\n"
    "    uint w = word_at(u_vram, v_tpage + ivec2(t.x >> 1, t.y));\n"
    "    uint i = (w >> uint((t.x & 1) * 8)) & 0xFFu;\n"
    "    return word_at(u_palette, v_clut + ivec2(int(i), 0));\n"
    "  }\n"
    "  return word_at(u_vram, v_tpage + t);\n"
    "}\n"
    "Texel texel_at(ivec2 t) { return make_texel(fetch_word(address(t))); }\n"
    "Texel sample_at(ivec2 t) { return make_texel(fetch_word(address_sample(t))); }\n"
    // Bilinear over the four texels around uv; transparent texels weigh nothing.
    "Texel bilinear(vec2 uv) {\n"
    "  vec2 b = floor(uv);\n"
    "  ivec2 bi = ivec2(b);\n"
    "  Texel base = texel_at(bi);\n"
    "  if (base.clear) return base;\n"
    "  vec2 f = uv - b - 0.5;\n"
    "  ivec2 d = ivec2(f.x < 0.0 ? -1 : 1, f.y < 0.0 ? -1 : 1);\n"
    "  vec2 a = abs(f);\n"
    "  Texel tx = sample_at(bi + ivec2(d.x, 0));\n"
    "  Texel ty = sample_at(bi + ivec2(0, d.y));\n"
    "  Texel txy = sample_at(bi + d);\n"
    "  float w0 = (1.0 - a.x) * (1.0 - a.y);\n"
    "  float w1 = tx.clear ? 0.0 : a.x * (1.0 - a.y);\n"
    "  float w2 = ty.clear ? 0.0 : (1.0 - a.x) * a.y;\n"
    "  float w3 = txy.clear ? 0.0 : a.x * a.y;\n"
    "  float sum = w0 + w1 + w2 + w3;\n"
    "  vec3 c = base.c * w0 + tx.c * w1 + ty.c * w2 + txy.c * w3;\n"
    "  float s = (base.stp ? w0 : 0.0) + (tx.stp ? w1 : 0.0) + (ty.stp ? w2 : 0.0) + (txy.stp ? w3 : 0.0);\n"
    "  Texel r;\n"
    "  r.c = c / sum;\n"
    "  r.stp = s / sum >= 0.5;\n"
    "  r.clear = false;\n"
    "  return r;\n"
    "}\n"
    // Bilinear weights of the four texels around p (footprint centred at p - 0.5),
    // counting only opaque texels of the given STP class.
    "void accumulate(vec2 p, bool stp, inout vec3 acc, inout float wsum) {\n"
    "  vec2 q = p - 0.5;\n"
    "  vec2 b = floor(q);\n"
    "  vec2 f = q - b;\n"
    "  for (int j = 0; j < 2; ++j)\n"
    "    for (int i = 0; i < 2; ++i) {\n"
    "      Texel t = sample_at(ivec2(b) + ivec2(i, j));\n"
    "      if (t.clear || t.stp != stp) continue;\n"
    "      float w = (i == 0 ? 1.0 - f.x : f.x) * (j == 0 ? 1.0 - f.y : f.y);\n"
    "      acc += t.c * w;\n"
    "      wsum += w;\n"
    "    }\n"
    "}\n"
    "vec2 shorten(vec2 d) { float l = length(d); return l > 8.0 ? d * (8.0 / l) : d; }\n"
    "Texel stable(vec2 uv) {\n"
    "  Texel base = texel_at(ivec2(floor(uv)));\n"
    "  if (base.clear) return base;\n"
    "  vec2 dx = shorten(dFdx(uv)), dy = shorten(dFdy(uv));\n"
    "  int nx = int(clamp(ceil(length(dx)), 1.0, 4.0));\n"
    "  int ny = int(clamp(ceil(length(dy)), 1.0, 4.0));\n"
    "  vec3 acc = vec3(0.0);\n"
    "  float wsum = 0.0;\n"
    "  for (int j = 0; j < ny; ++j)\n"
    "    for (int i = 0; i < nx; ++i) {\n"
    "      vec2 p = uv + ((float(i) + 0.5) / float(nx) - 0.5) * dx + ((float(j) + 0.5) / float(ny) - 0.5) * dy;\n"
    "      accumulate(p, base.stp, acc, wsum);\n"
    "    }\n"
    "  if (wsum > 0.00001) base.c = acc / wsum;\n"
    "  return base;\n"
    "}\n"
    "float luma_dist(Texel a, Texel b) {\n"
    "  vec3 d = (a.c - b.c) / 31.0;\n"
    "  float dY = 0.299 * d.r + 0.587 * d.g + 0.114 * d.b;\n"
    "  float dU = -0.169 * d.r - 0.331 * d.g + 0.5 * d.b;\n"
    "  float dV = 0.5 * d.r - 0.419 * d.g - 0.081 * d.b;\n"
    "  return 48.0 * abs(dY) + 7.0 * abs(dU) + 6.0 * abs(dV) + (a.clear != b.clear ? 64.0 : 0.0);\n"
    "}\n"
    "bool same(Texel a, Texel b) { return a.c == b.c && a.stp == b.stp && a.clear == b.clear; }\n"
    "Texel xbr(vec2 uv) {\n"
    "  ivec2 e = ivec2(floor(uv));\n"
    "  Texel E = texel_at(e);\n"
    "  if (E.clear) return E;\n"
    "  vec2 du = vec2(dFdx(uv.x), dFdy(uv.x)), dv = vec2(dFdx(uv.y), dFdy(uv.y));\n"
    "  float fwx = abs(du.x) + abs(du.y), fwy = abs(dv.x) + abs(dv.y);\n"
    "  if (max(fwx, fwy) >= 0.5) return E;\n"
    "  vec2 f = uv - vec2(e);\n"
    "  ivec2 s = ivec2(f.x < 0.5 ? -1 : 1, f.y < 0.5 ? -1 : 1);\n"
    "  Texel F = sample_at(e + s * ivec2(1, 0)), H = sample_at(e + s * ivec2(0, 1));\n"
    "  if (same(E, F) || same(E, H)) return E;\n"
    "  Texel I = sample_at(e + s * ivec2(1, 1)), B = sample_at(e + s * ivec2(0, -1));\n"
    "  Texel C = sample_at(e + s * ivec2(1, -1)), D = sample_at(e + s * ivec2(-1, 0));\n"
    "  Texel G = sample_at(e + s * ivec2(-1, 1)), F4 = sample_at(e + s * ivec2(2, 0));\n"
    "  Texel I4 = sample_at(e + s * ivec2(2, 1)), H5 = sample_at(e + s * ivec2(0, 2));\n"
    "  Texel I5 = sample_at(e + s * ivec2(1, 2));\n"
    "  float we = luma_dist(E, C) + luma_dist(E, G) + luma_dist(I, H5) + luma_dist(I, F4) + 4.0 * luma_dist(H, F);\n"
    "  float wi = luma_dist(H, D) + luma_dist(H, I5) + luma_dist(F, I4) + luma_dist(F, B) + 4.0 * luma_dist(E, I);\n"
    "  if (!(we < wi)) return E;\n"
    "  Texel n = luma_dist(E, F) <= luma_dist(E, H) ? F : H;\n"
    "  if (n.clear) return E;\n"
    "  vec2 l = vec2(s.x > 0 ? f.x : 1.0 - f.x, s.y > 0 ? f.y : 1.0 - f.y);\n"
    "  float k = clamp((l.x + l.y - 1.5) / max(fwx + fwy, 0.001) + 0.5, 0.0, 1.0);\n"
    "  E.c = mix(E.c, n.c, k);\n"
    "  return E;\n"
    "}\n"
    // Anisotropic footprint for 3D primitives seen at a grazing angle.
    "vec3 lod_footprint(vec2 uv, Texel t) {\n"
    "  vec2 dx = dFdx(uv), dy = dFdy(uv);\n"
    "  float lx = length(dx), ly = length(dy);\n"
    "  float major = max(lx, ly), minor = max(min(lx, ly), 1.0);\n"
    "  if (major <= 1.0) return t.c;\n"
    "  vec2 dmaj = lx >= ly ? dx : dy, dmin = lx >= ly ? dy : dx;\n"
    "  if (length(dmaj) < 0.000001) dmaj = vec2(1.0, 0.0);\n"
    "  if (length(dmin) < 0.000001) dmin = vec2(0.0, 1.0);\n"
    "  int n = int(clamp(ceil(major / minor), 1.0, float(max(u_aniso, 1))));\n"
    "  float box = max(minor, major / float(n));\n"
    "  int k = int(clamp(ceil(box), 1.0, 8.0));\n"
    "  while (k > 1 && n * k * k > 64) --k;\n"
    "  vec2 amaj = normalize(dmaj) * box, amin = normalize(dmin) * box;\n"
    "  vec3 acc = vec3(0.0);\n"
    "  float cnt = 0.0;\n"
    "  for (int c = 0; c < n; ++c) {\n"
    "    vec2 centre = uv + ((float(c) + 0.5) / float(n) - 0.5) * dmaj;\n"
    "    for (int j = 0; j < k; ++j)\n"
    "      for (int i = 0; i < k; ++i) {\n"
    "        vec2 p = centre + ((float(i) + 0.5) / float(k) - 0.5) * amaj + ((float(j) + 0.5) / float(k) - 0.5) * "
    "amin;\n"
    "        Texel s = sample_at(ivec2(floor(p)));\n"
    "        if (s.clear || s.stp != t.stp) continue;\n"
    "        acc += s.c;\n"
    "        cnt += 1.0;\n"
    "      }\n"
    "  }\n"
    "  return cnt > 0.0 ? acc / cnt : t.c;\n"
    "}\n"
    // An HD replacement image stands in for the native texels it covers.
    "bool hd_texel(vec2 uv, out Texel r) {\n"
    "  ivec2 p = address(ivec2(floor(uv)));\n"
    "  vec2 t = (vec2(p) + fract(uv) - v_hd_source.xy) / max(v_hd_source.zw, vec2(1.0));\n"
    "  ivec2 size = textureSize(u_hd_texture, 0);\n"
    "  ivec2 ip = clamp(ivec2(floor(t * vec2(size))), ivec2(0), size - 1);\n"
    "  vec4 c = texelFetch(u_hd_texture, ip, 0);\n"
    "  r.c = c.rgb * 31.0;\n"
    "  r.clear = false;\n"
    "  if (v_hd_mode == 1) {\n"
    "    Texel n = texel_at(ivec2(floor(uv)));\n"
    "    r.clear = c.a == 0.0 || n.clear;\n"
    "    r.stp = n.stp;\n"
    "  } else if (v_hd_mode == 2) {\n"
    "    r.clear = c.a < 128.0 / 255.0;\n"
    "    r.stp = false;\n"
    "  } else if (v_hd_mode == 4) {\n"
    "    r.clear = c.a == 0.0;\n"
    "    r.stp = c.a < 1.0;\n"
    "  } else {\n"
    "    r.stp = c.a <= 242.0 / 255.0;\n"
    "    r.clear = c == vec4(0.0) || (c.rgb == vec3(0.0) && !r.stp);\n"
    "  }\n"
    "  return !r.clear;\n"
    "}\n"
    "void main() {\n"
    "  bool persp = (v_persp & 1) != 0;\n"
    "  vec2 uv = persp ? v_uv_persp : v_uv_affine;\n"
    "  int mode = v_filter & 15;\n"
    "  bool three_d = (v_persp & 4) != 0 || persp;\n"
    "  Texel t;\n"
    "#ifdef QR_TEX_PLAIN\n"
    "  t = texel_at(ivec2(floor(uv)));\n"
    "  if (t.clear) discard;\n"
    "#else\n"
    "  if (v_hd_mode != 0) {\n"
    "    if (!hd_texel(uv, t)) discard;\n"
    "  } else {\n"
    "    if (mode == 1) t = bilinear(uv + u_shift);\n"
    "    else if (mode == 2) t = stable(uv + u_shift);\n"
    "    else if (mode == 3) t = xbr(uv);\n"
    "    else t = texel_at(ivec2(floor(uv)));\n"
    "    if (t.clear) discard;\n"
    "    if ((v_filter & 16) != 0) t.c = lod_footprint(uv, t);\n"
    "  }\n"
    "#endif\n"
    "  if (u_semipass == 1 && t.stp) discard;\n"
    "  if (u_semipass == 2 && !t.stp) discard;\n"
    "  int semi = v_semi & 7;\n"
    "  bool dither_ok = (v_semi & 8) != 0;\n"
    "  if (u_bcls == 1) {\n"
    "    bool additive = t.stp && (semi == 2 || semi == 4);\n"
    "    if (!three_d && (v_persp & 4) == 0 && !additive) discard;\n"
    "    frag = vec4(0.0);\n"
    "    blend_factor = vec4(0.0);\n"
    "    return;\n"
    "  }\n"
    "  if (u_bcls == 2) {\n"
    "    if (t.stp && semi != 0) discard;\n"
    "    frag = vec4(0.0);\n"
    "    blend_factor = vec4(0.0);\n"
    "    return;\n"
    "  }\n"
    "  vec3 v8 = t.c * 8.0;\n"
    "  if (v_raw == 0) {\n"
    "    vec3 col = (v_persp & 2) != 0 ? v_col_persp : v_col_affine;\n"
    "    v8 = min(v8 * floor(col * 255.0 + 0.5) / 128.0, vec3(255.0));\n"
    "  }\n"
    "  vec3 k = quantise(v8, dither_ok, v_native, 0.0);\n"
    "  vec3 rgb = basis(k);\n"
    "  float factor = 0.0;\n"
    "  if (u_semimode == 4 && t.stp && semi != 0) {\n"
    "    if (semi == 1) { rgb *= 0.5; factor = 0.5; }\n"
    "    else if (semi == 4) { rgb *= 0.25; factor = 1.0; }\n"
    "    else if (semi == 2) factor = 1.0;\n"
    "  }\n"
    "  frag = vec4(rgb, (t.stp || u_maskset != 0) ? 1.0 : 0.0);\n"
    "  blend_factor = vec4(factor);\n"
    "}\n";

// Slot 0 must stay the untextured pair and slot 1 the textured one, because gl_program_source
// turns its flag straight into the index. The entries hold copies of the pointers, not of the
// text, and string literals last for the whole run. The two stages of a pair are matched by the
// names and types of their varyings when the program links, so renaming v_native, for example, has
// to be done in both. The plain twin has no slot here: gl_textured_plain_fragment derives its
// fragment text from kTexFragment, so an edit there reaches both variants.
const GlProgramSource kSources[2] = {{"untextured", kUntexVertex, kUntexFragment},
                                     {"textured", kTexVertex, kTexFragment}};

}  // namespace

// The result refers to an entry of the static table, so it stays valid for the whole run, must not
// be freed, and is the same object for each call with the same flag. There is no failure result to
// test for.
const GlProgramSource& gl_program_source(bool textured) {
  // The flag becomes exactly 0 or 1, the only indexes the two-entry table has, so no range check
  // is needed.
  return kSources[textured ? 1 : 0];
}

// Builds the fragment stage of the plain twin from the full textured source by defining
// QR_TEX_PLAIN, which makes main fetch a single texel and leave out the replacement image, the
// filters and the footprint. Later steps, from the semi-transparency split to the blend factor,
// are the same text in both. u_hd_texture and u_aniso are then read only in functions main no
// longer calls, so the linker may drop them and report location -1. Setting a uniform at -1 is
// ignored by GL, but code that reads values back must expect it.
const char* gl_textured_plain_fragment() {
  // The lambda runs on the first call only, and C++ guarantees that this first initialisation of a
  // local static is done once even if two threads arrive together. Later calls reuse the finished
  // string. It must stay static: a plain local would be destroyed on return and leave the caller
  // with a dangling pointer.
  static const std::string source = [] {
    // Working on a copy leaves kTexFragment as it is, so the full program still compiles with its
    // filters.
    const std::string all = kTexFragment;
    const size_t line = all.find('\n') + 1;
    // The define has to end in its own newline, or the next source line would become part of it.
    // Only whether the name is defined matters, since main tests it with #ifdef; the value 1 is
    // never read. The added line also moves what follows down by one, so a line number in a
    // compile log of the plain twin is one higher than the same line in the full program.
    return all.substr(0, line) + "#define QR_TEX_PLAIN 1\n" + all.substr(line);
  }();
  // The pointer stays valid until the static string is destroyed at exit, because nothing changes
  // the string once it is built. Each call returns the same pointer, and the caller must not free
  // it.
  return source.c_str();
}

// Gives one stage's source by number, for callers that work with plain integers. A nonzero
// textured picks the textured pair, so (5, 0) gives kTexVertex and (0, 1) gives kUntexFragment.
// The plain twin cannot be reached from here; its text comes only from gl_textured_plain_fragment.
const char* gl_primitive_program_source(int textured, int stage) {
  const GlProgramSource& s = gl_program_source(textured != 0);
  // Stage 0 is the vertex shader and every other value falls through to the fragment shader, so a
  // wrong stage number is not reported; it returns fragment source.
  return stage == 0 ? s.vertex : s.fragment;
}
