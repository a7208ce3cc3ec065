// The present and blend programs and the three drawing helpers built on the
// present program: a source rectangle into a window rectangle, the bezel
// behind the picture, and opaque overlay images.
#include <algorithm>
#include <string>

#include "gl/present_internal.h"

namespace {

// One triangle covering the viewport; u_uv_rect.xy lands on the top-left
// corner and .zw on the bottom-right.
constexpr const char* kVertex = R"(#version 330 core
uniform vec4 u_uv_rect;
out vec2 v_uv;
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  v_uv = vec2(mix(u_uv_rect.x, u_uv_rect.z, p.x), mix(u_uv_rect.y, u_uv_rect.w, 1.0 - p.y));
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Scanlines and gamma are shared by both fragment stages.
#define QR_PRESENT_TAIL                                                                       \
  "uniform int u_scanline;\n"                                                                 \
  "uniform float u_scanline_strength;\n"                                                      \
  "uniform float u_scanline_lines;\n"                                                         \
  "uniform float u_scanline_scale;\n"                                                         \
  "uniform float u_gamma;\n"                                                                  \
  "vec3 finish(vec3 c) {\n"                                                                   \
  "  if (u_scanline != 0) {\n"                                                                \
  "    float gate = clamp(u_scanline_scale - 1.0, 0.0, 1.0);\n"                               \
  "    if (gate > 0.0) {\n"                                                                   \
  "      float p = fract(v_uv.y * u_scanline_lines);\n"                                       \
  "      float beam = sin(3.14159265 * p);\n"                                                 \
  "      c *= 1.0 - u_scanline_strength * gate * (1.0 - beam);\n"                             \
  "    }\n"                                                                                   \
  "  }\n"                                                                                     \
  "  if (u_gamma > 0.0 && u_gamma != 1.0) c = pow(max(c, vec3(0.0)), vec3(1.0 / u_gamma));\n" \
  "  return c;\n"                                                                             \
  "}\n"

// u_sharp picks the sampler: 0 a plain fetch, 1 sharp, 2 bicubic, 3 area. Area takes up to 8 by 8
// taps spread over the texels one output pixel covers: at u_sharp_scale 0.375 that is 2.67 texels,
// so 2 taps per axis, each 1.33 texels wide. Bicubic folds its two middle weights into one fetch,
// so it needs GL_LINEAR to give the right blend. Taps in sharp, area and the chroma pass are
// clamped between lo() and hi(), which take min and max because the rectangle may arrive flipped.
// The chroma pass weights a 3 by 3 block 1-2-1 per axis, sum 16, and keeps the sampled pixel's own
// luma.
constexpr const char* kPresentFragment =
    "#version 330 core\n"
    "in vec2 v_uv;\n"
    "out vec4 frag;\n"
    "uniform sampler2D u_tex;\n"
    "uniform vec4 u_uv_rect;\n"
    "uniform vec2 u_tex_size;\n"
    "uniform vec2 u_sharp_scale;\n"
    "uniform int u_sharp;\n"
    "uniform int u_chroma;\n" QR_PRESENT_TAIL
    R"(vec2 lo() { return min(u_uv_rect.xy, u_uv_rect.zw); }
vec2 hi() { return max(u_uv_rect.xy, u_uv_rect.zw); }
vec4 bicubic(vec2 uv) {
  vec2 pos = uv * u_tex_size;
  vec2 t1 = floor(pos - 0.5) + 0.5;
  vec2 f = pos - t1;
  vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
  vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
  vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
  vec2 w3 = f * f * (-0.5 + 0.5 * f);
  vec2 w12 = w1 + w2;
  vec2 p0 = (t1 - 1.0) / u_tex_size;
  vec2 p1 = (t1 + w2 / w12) / u_tex_size;
  vec2 p2 = (t1 + 2.0) / u_tex_size;
  vec4 c = texture(u_tex, vec2(p0.x, p0.y)) * w0.x * w0.y + texture(u_tex, vec2(p1.x, p0.y)) * w12.x * w0.y +
           texture(u_tex, vec2(p2.x, p0.y)) * w3.x * w0.y;
  c += texture(u_tex, vec2(p0.x, p1.y)) * w0.x * w12.y + texture(u_tex, vec2(p1.x, p1.y)) * w12.x * w12.y +
       texture(u_tex, vec2(p2.x, p1.y)) * w3.x * w12.y;
  c += texture(u_tex, vec2(p0.x, p2.y)) * w0.x * w3.y + texture(u_tex, vec2(p1.x, p2.y)) * w12.x * w3.y +
       texture(u_tex, vec2(p2.x, p2.y)) * w3.x * w3.y;
  return c;
}
vec4 area(vec2 uv) {
  vec2 fp = 1.0 / max(u_sharp_scale, vec2(1e-6));
  ivec2 n = ivec2(clamp(ceil(fp / 2.0), vec2(1.0), vec2(8.0)));
  vec2 st = fp / vec2(n);
  vec2 base = uv * u_tex_size - 0.5 * fp + 0.5 * st;
  vec4 c = vec4(0.0);
  for (int j = 0; j < 8; ++j) {
    if (j >= n.y) break;
    for (int i = 0; i < 8; ++i) {
      if (i >= n.x) break;
      c += texture(u_tex, clamp((base + vec2(i, j) * st) / u_tex_size, lo(), hi()));
    }
  }
  return c / float(n.x * n.y);
}
vec4 sharp(vec2 uv) {
  vec2 scale = max(u_sharp_scale, vec2(1.0));
  vec2 texel = uv * u_tex_size;
  vec2 tf = floor(texel);
  vec2 cd = texel - tf - 0.5;
  vec2 band = 0.5 - 0.5 / scale;
  vec2 f = (cd - clamp(cd, -band, band)) * scale + 0.5;
  return texture(u_tex, clamp((tf + f) / u_tex_size, lo(), hi()));
}
void main() {
  vec4 c;
#if defined(QR_PRESENT_BARE)
  frag = texture(u_tex, v_uv);
#elif defined(QR_PRESENT_PLAIN)
  c = texture(u_tex, v_uv);
  frag = vec4(finish(c.rgb), c.a);
#else
  if (u_sharp == 2) c = bicubic(v_uv);
  else if (u_sharp == 3) c = area(v_uv);
  else if (u_sharp == 1) c = sharp(v_uv);
  else c = texture(u_tex, v_uv);
  vec3 rgb = c.rgb;
  if (u_chroma != 0) {
    vec2 centre = (floor(v_uv * u_tex_size) + 0.5) / u_tex_size;
    float cb = 0.0, cr = 0.0;
    for (int j = -1; j <= 1; ++j) {
      for (int i = -1; i <= 1; ++i) {
        vec3 s = texture(u_tex, clamp(centre + vec2(i, j) / u_tex_size, lo(), hi())).rgb;
        float w = float((2 - abs(i)) * (2 - abs(j)));
        cb += w * dot(s, vec3(-0.168736, -0.331264, 0.5));
        cr += w * dot(s, vec3(0.5, -0.418688, -0.081312));
      }
    }
    cb /= 16.0;
    cr /= 16.0;
    float y = dot(rgb, vec3(0.299, 0.587, 0.114));
    rgb = clamp(vec3(y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb), 0.0, 1.0);
  }
  frag = vec4(finish(rgb), c.a);
#endif
}
)";

// Mode 1 chooses per pixel between mixing and picking one frame. Where the largest channel
// difference is at most 0.08 the two frames mix by u_alpha; from 0.20 up, step() takes one frame
// whole, and between them it eases over. With u_alpha 0.3 and a difference of 0.5, a becomes 0 and
// the previous frame shows unmixed. Other modes mix by u_alpha everywhere. Gamma and scanlines run
// once, on the mixed colour.
constexpr const char* kBlendFragment =
    "#version 330 core\n"
    "in vec2 v_uv;\n"
    "out vec4 frag;\n"
    "uniform sampler2D u_prev;\n"
    "uniform sampler2D u_curr;\n"
    "uniform float u_alpha;\n"
    "uniform int u_blend_mode;\n" QR_PRESENT_TAIL
    R"(void main() {
  vec4 p = texture(u_prev, v_uv);
  vec4 c = texture(u_curr, v_uv);
  float a = u_alpha;
  if (u_blend_mode == 1) {
    vec3 d = abs(c.rgb - p.rgb);
    float change = max(d.r, max(d.g, d.b));
    float safe = 1.0 - smoothstep(0.08, 0.20, change);
    a = mix(step(0.5, u_alpha), u_alpha, safe);
  }
  vec4 m = mix(p, c, a);
  frag = vec4(finish(m.rgb), m.a);
}
)";

// The present stage with one of its variants switched on by a define.
std::string present_fragment_with(const char* define) {
  const std::string all = kPresentFragment;
  // GLSL wants #version ahead of any other directive, so the define goes in right after the first
  // line. The base source must therefore keep #version alone on its first line.
  const size_t line = all.find('\n') + 1;
  return all.substr(0, line) + "#define " + define + " 1\n" + all.substr(line);
}

// The same stage with only the plain sample compiled in (and with `bare`,
// without the gamma and scanline step either).
const char* present_plain_fragment(bool bare) {
  // Built on the first call and kept for the life of the program, so the c_str() pointers handed
  // out stay valid after return.
  static const std::string sources[2] = {present_fragment_with("QR_PRESENT_PLAIN"),
                                         present_fragment_with("QR_PRESENT_BARE")};
  return sources[bare ? 1 : 0].c_str();
}

// Uniform locations, one set per present variant, since each linked program numbers its own. The
// program field is the cache key. A zeroed entry holds location 0, which is a legal location, so
// callers test program before they use the rest.
PresentUniforms g_uni{}, g_plain_uni{}, g_bare_uni{};

// Locations for the blend program, keyed by program in the same way as the present sets.
struct BlendUniforms {
  GLuint program;
  GLint prev, curr, alpha, mode, gamma, uv_rect, scanline, strength, lines, scale;
};
BlendUniforms g_blend_uni{};

// The overlay texture with the size of its current storage, so that an image of the same size can
// be uploaded without reallocating.
struct OverlayTexture {
  GLuint tex;
  int32_t w, h;
};
OverlayTexture g_overlay{};

// A uniform that a variant does not use has location -1, and these helpers skip it. That lets one
// drawing routine feed the full, plain and bare programs with the same calls.
void uniform1i(GLint loc, int v) {
  if (loc >= 0) glUniform1i(loc, v);
}
void uniform1f(GLint loc, float v) {
  if (loc >= 0) glUniform1f(loc, v);
}
void uniform2f(GLint loc, float a, float b) {
  if (loc >= 0) glUniform2f(loc, a, b);
}
void uniform4f(GLint loc, float a, float b, float c, float d) {
  if (loc >= 0) glUniform4f(loc, a, b, c, d);
}

// Needs the program, uniforms and viewport set beforehand. The corners come from gl_VertexID: 0, 1
// and 2 give (-1,-1), (3,-1) and (-1,3), which covers the viewport. No attributes are read, but a
// core profile still demands a bound vertex array. No program is bound afterwards, so the next
// draw must call glUseProgram again.
void draw_triangle() {
  glBindVertexArray(g_glr.vao_empty);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
  glUseProgram(0);
}

// Changes the texture bound to the active unit, so the bind has to come first.
void set_filter(GLenum filter) {
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
}

}  // namespace

// Stage 0 is the vertex shader for both programs. A non-zero blend outranks the variant numbers;
// without it, stage 1 is the full present shader, 2 the plain one and 3 the bare one.
const char* gl_present_program_source(int blend, int stage) {
  if (stage == 0) return kVertex;
  if (blend) return kBlendFragment;
  if (stage >= 2) return present_plain_fragment(stage == 3);
  return kPresentFragment;
}

// bare counts only together with plain. Locations are looked up again when the program in the slot
// differs from the cached one, so repeated draws cost one comparison. The reference points at the
// shared cache entry, not a copy.
const PresentUniforms& present_uniforms(bool plain, bool bare) {
  const GLuint p = g_glr.programs[!plain ? GLP_PRESENT : bare ? GLP_PRESENT_BARE : GLP_PRESENT_PLAIN];
  PresentUniforms& u = !plain ? g_uni : bare ? g_bare_uni : g_plain_uni;
  if (u.program != p) {
    u.program = p;
    // Asking GL about program 0 raises an error, so a missing program gets -1 for every location
    // instead.
    auto loc = [p](const char* name) { return p ? glGetUniformLocation(p, name) : -1; };
    u.tex = loc("u_tex");
    u.uv_rect = loc("u_uv_rect");
    u.tex_size = loc("u_tex_size");
    u.sharp_scale = loc("u_sharp_scale");
    u.sharp = loc("u_sharp");
    u.gamma = loc("u_gamma");
    u.chroma = loc("u_chroma");
    u.scanline = loc("u_scanline");
    u.strength = loc("u_scanline_strength");
    u.lines = loc("u_scanline_lines");
    u.scale = loc("u_scanline_scale");
  }
  return u;
}

// Expects u's program to be current. When off, the switch alone is written, because the shader
// then ignores the other three. scale is output pixels per source line: the effect is absent at 1
// or below, half strength at 1.5 and full from 2 up.
void present_set_scanlines(const PresentUniforms& u, int on, float lines, float scale) {
  uniform1i(u.scanline, on ? 1 : 0);
  if (!on) return;
  uniform1f(u.strength, g_pset.scanline_strength);
  uniform1f(u.lines, lines);
  uniform1f(u.scale, scale);
}

// scale is the number of texels per source unit along each axis. One axis over the 1.25 limit is
// enough. A source 320 wide at scale 4 has 1280 texels: a viewport 1000 wide gives a limit of 1250
// and counts as downscaling, while 1024 gives exactly 1280 and does not. Empty sizes return false,
// which also protects the caller's divisions.
bool present_source_downscales(int scale, float sw, float sh, int vw, int vh) {
  return scale >= 2 && vw > 0 && vh > 0 && sw > 0.0f && sh > 0.0f &&
         (sw * scale > 1.25f * vw || sh * scale > 1.25f * vh);
}

// Texture size and source rectangle are in source units, while the texture itself holds scale
// times as many texels per axis. top_first says that the first texture row is the top of the
// picture.
void present_draw_source(GLuint tex, float tex_w, float tex_h, float sx, float sy, float sw, float sh, int linear,
                         int vx, int vy, int vw, int vh, int top_first, int apply_gamma, int scale) {
  const bool down = present_source_downscales(scale, sw, sh, vw, vh);
  const float gamma = apply_gamma ? g_pset.gamma : 1.0f;
  // The height tests also guard the vh / sh division further down.
  const bool lines = top_first && vh > 0 && sh > 0.0f && tex_h > 0.0f && g_pset.scanlines;
  // Downscaling needs the full program for its area sampler. Otherwise the plain one does, and the
  // bare one serves when neither scanlines nor gamma would change a pixel, since it leaves out
  // finish().
  const PresentUniforms& u = present_uniforms(!down, !lines && present_gamma_is_identity(gamma));
  if (!u.program || tex_w <= 0.0f || tex_h <= 0.0f) return;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(vx, vy, vw, vh);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, tex);
  // Area sampling relies on each tap averaging neighbouring texels, so downscaling forces
  // GL_LINEAR even when the caller asked for nearest.
  set_filter(linear || down ? GL_LINEAR : GL_NEAREST);
  glUseProgram(u.program);
  uniform1i(u.tex, 0);
  // Uniform values stay with a program between draws, so the switches are written each time rather
  // than assumed.
  uniform1f(u.gamma, gamma);
  uniform1i(u.chroma, 0);
  if (down) {
    uniform1i(u.sharp, 3);
    // The shader works in real texels, hence the multiplication by scale. For 320 source units at
    // scale 4 into 480 pixels, u_sharp_scale.x is 480 / 1280 = 0.375.
    uniform2f(u.tex_size, tex_w * scale, tex_h * scale);
    uniform2f(u.sharp_scale, vw / (sw * scale), vh / (sh * scale));
  } else {
    uniform1i(u.sharp, 0);
  }
  // v_uv.y runs over the whole texture, so the line count is tex_h and not sh; that keeps one beam
  // per source row even for a partial rectangle.
  present_set_scanlines(u, lines, tex_h, lines ? vh / sh : 0.0f);
  // Half a texel in source units: 0.5 at scale 1, 0.125 at scale 4. Pulling each edge in by this
  // much puts the ends on texel centres, so linear filtering does not bleed in texels from outside
  // the rectangle.
  const float k = scale >= 2 ? 0.5f / scale : 0.5f;
  const float u0 = (sx + k) / tex_w, u1 = (sx + sw - k) / tex_w;
  const float v_top = (sy + k) / tex_h, v_bottom = (sy + sh - k) / tex_h;
  // The .xy pair lands at the top left, so bottom-first textures are turned upright by swapping
  // the two v values.
  if (top_first)
    uniform4f(u.uv_rect, u0, v_top, u1, v_bottom);
  else
    uniform4f(u.uv_rect, u0, v_bottom, u1, v_top);
  draw_triangle();
}

// Paints the whole window, including the area behind the picture, so it has to run before the
// picture is drawn.
void present_draw_bezel(int win_w, int win_h, int x, int y, int w, int h) {
  const PresentUniforms& u = present_uniforms(true, true);
  if (win_w < 1 || win_h < 1 || !g_pset.bezel_tex || !u.program) return;
  // The picture hides the entire window, so no bezel would show.
  if (x <= 0 && y <= 0 && w >= win_w && h >= win_h) return;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Scissoring or blending left on would clip or tint the bezel. Neither is restored afterwards.
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glViewport(0, 0, win_w, win_h);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, g_pset.bezel_tex);
  glUseProgram(u.program);
  uniform1i(u.tex, 0);
  uniform1f(u.gamma, 1.0f);
  uniform1i(u.sharp, 0);
  uniform1i(u.chroma, 0);
  uniform1i(u.scanline, 0);
  uniform4f(u.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
  draw_triangle();
}

// x and y_top place the image from the window's top left, and w by h is the wanted size on screen.
// Pixels are uploaded on each call that passes the checks, so the caller may change them between
// calls.
void present_draw_overlay(const uint32_t* pixels, int img_w, int img_h, int w, int h, int x, int y_top, int win_w,
                          int win_h) {
  const PresentUniforms& u = present_uniforms(true, true);
  if (!pixels || img_w < 1 || img_h < 1 || w < 1 || h < 1 || win_w < 1 || win_h < 1 || !u.program) return;
  glActiveTexture(GL_TEXTURE0);
  if (!g_overlay.tex) glGenTextures(1, &g_overlay.tex);
  glBindTexture(GL_TEXTURE_2D, g_overlay.tex);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // Matching size reuses the storage; a new size reallocates it and records the new dimensions.
  if (g_overlay.w == img_w && g_overlay.h == img_h) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, img_w, img_h, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, img_w, img_h, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    g_overlay.w = img_w;
    g_overlay.h = img_h;
  }
  // There are no mipmaps, and GL's default minifying filter expects them, so the filter must be
  // set for the texture to be complete.
  set_filter(GL_NEAREST);
  // Squeezed, not cropped: the whole image goes into what is left of the window.
  const int dw = x + w > win_w ? win_w - x : w;
  // With y_top 650, h 100 and a window 700 high, dh is 50, and the full image is drawn at half
  // height.
  const int dh = y_top + h > win_h ? win_h - y_top : h;
  if (dw <= 0 || dh <= 0) return;
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  // GL counts viewport rows from the bottom. In a window 700 high, y_top 20 and dh 100 give a
  // lower edge of 580.
  glViewport(x, win_h - (y_top + dh), dw, dh);
  glUseProgram(u.program);
  uniform1i(u.tex, 0);
  uniform1f(u.gamma, 1.0f);
  uniform1i(u.sharp, 0);
  uniform1i(u.chroma, 0);
  uniform1i(u.scanline, 0);
  uniform4f(u.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
  draw_triangle();
}

// Draws both textures over their full extent, first row at the top. alpha 0 shows previous and 1
// shows current. lines of 0 or less turns scanlines off, whatever the setting says.
void present_draw_blend(GLuint previous, GLuint current, int linear, float alpha, int mode, int vx, int vy, int vw,
                        int vh, float lines, float line_scale) {
  const GLuint program = g_glr.programs[GLP_PRESENT_BLEND];
  if (!program) return;
  if (g_blend_uni.program != program) {
    auto loc = [program](const char* name) { return glGetUniformLocation(program, name); };
    BlendUniforms& u = g_blend_uni;
    u.program = program;
    u.prev = loc("u_prev");
    u.curr = loc("u_curr");
    u.alpha = loc("u_alpha");
    u.mode = loc("u_blend_mode");
    u.gamma = loc("u_gamma");
    u.uv_rect = loc("u_uv_rect");
    u.scanline = loc("u_scanline");
    u.strength = loc("u_scanline_strength");
    u.lines = loc("u_scanline_lines");
    u.scale = loc("u_scanline_scale");
  }
  const BlendUniforms& u = g_blend_uni;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(vx, vy, vw, vh);
  const GLenum filter = linear ? GL_LINEAR : GL_NEAREST;
  // Unit 1 is handled first so that unit 0 is the active one when the draw starts. Each set_filter
  // call must follow its own bind, as it changes the texture on the active unit.
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, current);
  set_filter(filter);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, previous);
  set_filter(filter);
  glUseProgram(program);
  // Samplers take unit numbers, not texture names: 0 is previous and 1 is current, matching the
  // binds above.
  uniform1i(u.prev, 0);
  uniform1i(u.curr, 1);
  uniform1f(u.alpha, alpha);
  uniform1i(u.mode, mode);
  uniform1f(u.gamma, g_pset.gamma);
  uniform4f(u.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
  const bool on = lines > 0.0f && g_pset.scanlines;
  uniform1i(u.scanline, on ? 1 : 0);
  if (on) {
    uniform1f(u.strength, g_pset.scanline_strength);
    uniform1f(u.lines, lines);
    uniform1f(u.scale, line_scale);
  }
  draw_triangle();
  // Both units are unbound so neither frame stays attached, and unit 0 is left active.
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
}

void present_programs_release() {
  // Deleting needs a live context. Without one the name is just forgotten.
  if (g_overlay.tex && g_glr.context) glDeleteTextures(1, &g_overlay.tex);
  // Clearing the size along with the name makes the next overlay allocate fresh storage instead of
  // updating a texture that has none.
  g_overlay = OverlayTexture{};
  g_uni = g_plain_uni = PresentUniforms{};
  g_blend_uni = BlendUniforms{};
}
