// Start-up and shutdown of the OpenGL renderer: the context on the window that
// start-up made, the entry points, the internal-scale decision, the programs,
// the VRAM surfaces, and the scale report.
#include "gl/gl_renderer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "gl/dynres_gl.h"
#include "gl/gl_internal.h"
#include "gl/gl_startup.h"
#include "gl/pass_gl.h"
#include "gl/postfx.h"
#include "gl/present.h"
#include "gl/present_internal.h"
#include "gl/xr_facade.h"
#include "gpu/gpu.h"
#include "platform/sdl_layer.h"

// Takes a bare window to a cleared, ready GL pipeline and back down again, keeping almost every
// result in the shared g_glr state. Start-up order matters: the context comes before the entry
// points, the limits and budget before the scale, the scale before the surfaces, and the surfaces
// before the uniforms derived from them. The scale helpers are plain arithmetic; gl_decide_scale
// stores their answer, and surface allocation may still lower it when the driver refuses. A
// failure once the context is current goes through pipeline_failure, which drops the context, and
// start-up returns 0. Shutdown stops the render thread before it releases anything.
GlEntryPoints g_glep{};
// The driver's own function, kept because the table slot is overwritten with the wrapper below;
// calling through the table from the wrapper would recurse.
PFNGLBINDFRAMEBUFFERPROC g_gl_bind_framebuffer_real = nullptr;
GlRendererState g_glr{};
GlDrawState g_gl_draw{};
// Lets tests null one entry point by name, replace the queried limits, or fail surface allocation
// at one chosen scale.
GlTestSeams g_gl_test{};
GlPresentHooks g_gl_present_hooks{};

namespace {

// 2048 MiB. gl_scale_clamp charges 4 MiB times the scale squared, so this admits 22x (1936 MiB)
// but not 23x (2116 MiB).
constexpr uint64_t kDefaultBudget = 2048ull << 20;

// The hook receives the address of the local fbo copy, so it can substitute another framebuffer
// before the real bind; the target is passed by value and stays as given.
void APIENTRY bind_framebuffer_redirected(GLenum target, GLuint fbo) {
  if (g_gl_present_hooks.bind_framebuffer_redirect) g_gl_present_hooks.bind_framebuffer_redirect(target, &fbo);
  g_gl_bind_framebuffer_real(target, fbo);
}

// Loads every entry point in table order; false when a required one is missing.
bool load_entry_points() {
  struct Slot {
    const char* name;
    void** where;
  };
  // The order of the macro list matters: the first kGlRequiredEntryPoints slots are the ones whose
  // absence stops start-up.
  static const Slot kSlots[] = {
#define QR_GL_SLOT(type, name) {"gl" #name, reinterpret_cast<void**>(&g_glep.name)},
      QR_GL_ENTRY_POINTS(QR_GL_SLOT)
#undef QR_GL_SLOT
  };
  static_assert(sizeof kSlots / sizeof kSlots[0] == kGlEntryPoints, "entry-point table");
  for (const Slot& s : kSlots) {
    *s.where = sdl::GL_GetProcAddress(s.name);
    if (g_gl_test.null_entry_point && std::strcmp(g_gl_test.null_entry_point, s.name) == 0) *s.where = nullptr;
  }
  // Saved after the loop has filled the table. The wrapper goes in only over a non-null pointer,
  // so a missing function stays null and visible to the check below.
  g_gl_bind_framebuffer_real = g_glep.BindFramebuffer;
  if (g_gl_bind_framebuffer_real) g_glep.BindFramebuffer = bind_framebuffer_redirected;
  // Later slots may remain null, so code using them has to test first, as the choice of the plain
  // textured program does with GetUniformiv and GetUniformfv.
  for (int i = 0; i < kGlRequiredEntryPoints; ++i)
    if (!*kSlots[i].where) return false;
  return true;
}

// The auxiliary programs. Integer texel coordinates come from the window
// position; the copy programs take positions in native VRAM pixels.
constexpr const char* kCopyVs = R"(#version 330 core
layout(location = 0) in vec2 a_pos;
uniform float u_shift;
void main() {
  gl_Position = vec4((a_pos.x + u_shift) / 512.0 - 1.0, (a_pos.y + u_shift) / 256.0 - 1.0, 0.0, 1.0);
}
)";
// Like kCopyVs, but x is offset and divided by half the target's width. With u_xhalf 200 and no
// shift or offset, x 0 maps to -1 and x 400 to +1.
constexpr const char* kWideCopyVs = R"(#version 330 core
layout(location = 0) in vec2 a_pos;
uniform float u_shift;
uniform float u_xoff;
uniform float u_xhalf;
void main() {
  gl_Position = vec4((a_pos.x + u_shift + u_xoff) / u_xhalf - 1.0, (a_pos.y + u_shift) / 256.0 - 1.0, 0.0, 1.0);
}
)";
// Integer division lets a block of target pixels share one source texel: with u_src_div 4 and an x
// offset of 10, pixel 43 reads texel 20. Pass 1 keeps only texels with alpha below 0.5, pass 2
// only the others, and any other value keeps both. u_maskset forces the written alpha to 1.
constexpr const char* kCopyFs = R"(#version 330 core
uniform sampler2D u_src;
uniform int u_stp_pass;
uniform int u_maskset;
uniform int u_src_div;
uniform ivec2 u_src_off;
out vec4 frag;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy) / max(u_src_div, 1) + u_src_off;
  vec4 t = texelFetch(u_src, p, 0);
  bool stp = t.a >= 0.5;
  if (u_stp_pass == 1 && stp) discard;
  if (u_stp_pass == 2 && !stp) discard;
  frag = vec4(t.rgb, (stp || u_maskset != 0) ? 1.0 : 0.0);
}
)";
// Needs no vertex buffer: ids 0, 1 and 2 give clip positions (-1,-1), (3,-1) and (-1,3), one
// triangle that covers the whole viewport.
constexpr const char* kFullTriangleVs = R"(#version 330 core
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";
// Reads one texel, the lowest-coordinate corner, from each u_scale by u_scale block and does not
// average. Channels are truncated to 5 bits with red lowest, and alpha becomes bit 15: an opaque
// (255, 128, 0) packs to 0x821F.
constexpr const char* kPackFs = R"(#version 330 core
uniform sampler2D u_hr;
uniform int u_scale;
out uint o_pix;
void main() {
  vec4 c = texelFetch(u_hr, ivec2(gl_FragCoord.xy) * u_scale, 0);
  uint r = uint(c.r * 255.0 + 0.5) >> 3;
  uint g = uint(c.g * 255.0 + 0.5) >> 3;
  uint b = uint(c.b * 255.0 + 0.5) >> 3;
  o_pix = r | (g << 5) | (b << 10) | (c.a >= 0.5 ? 0x8000u : 0u);
}
)";
// The colour written is constant; the result lies in which fragments survive, namely those whose
// source alpha is at least 0.5.
constexpr const char* kTileStencilFs = R"(#version 330 core
uniform sampler2D u_src;
uniform ivec2 u_off;
out vec4 frag;
void main() {
  if (texelFetch(u_src, ivec2(gl_FragCoord.xy) - u_off, 0).a < 0.5) discard;
  frag = vec4(0.0);
}
)";

// Objects created so far are not deleted one by one, since they go with the context. Clearing the
// pointer matters because gl_shutdown uses it to decide whether GL calls are possible.
void pipeline_failure() {
  std::fputs("quillrune: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n", stdout);
  std::fflush(stdout);
  sdl::GL_DestroyContext(g_glr.context);
  g_glr.context = nullptr;
  g_glr.ready = 0;
}

// GL ignores the name 0 in delete calls, so this also works after an attempt that stopped halfway,
// provided unused names are 0.
void delete_surfaces() {
  glDeleteFramebuffers(1, &g_glr.vram_fbo);
  glDeleteFramebuffers(1, &g_glr.scratch_fbo);
  glDeleteRenderbuffers(1, &g_glr.vram_rb);
  glDeleteTextures(1, &g_glr.vram_tex);
  glDeleteTextures(1, &g_glr.scratch_tex);
  g_glr.vram_fbo = g_glr.scratch_fbo = g_glr.vram_rb = g_glr.vram_tex = g_glr.scratch_tex = 0;
  g_glr.scratch_w = g_glr.scratch_h = 0;
}

// Leaves framebuffer 0 bound on both outcomes, so a caller that goes on to draw must bind its
// target again.
bool framebuffer_complete(GLuint fbo) {
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (status == GL_FRAMEBUFFER_COMPLETE) return true;
  std::printf("quillrune: GL FBO incomplete (0x%X)\n", status);
  return false;
}

// One attempt at the VRAM surfaces at scale s.
bool allocate_surfaces(int s) {
  // Clears stale errors so that the glGetError test below judges this attempt alone.
  gl_drain_errors();
  const int w = 1024 * s, h = 512 * s;
  g_glr.vram_tex = gl_create_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
  // Up to 2x the scratch texture matches the VRAM surface; above that it is 2048 wide and at most
  // 2048 high. At 3x it is 2048x1536, at 8x 2048x2048.
  g_glr.scratch_w = s <= 2 ? w : 2048;
  g_glr.scratch_h = s <= 2 ? h : std::min(h, 2048);
  g_glr.scratch_tex = gl_create_texture(GL_RGBA8, g_glr.scratch_w, g_glr.scratch_h, GL_RGBA, GL_UNSIGNED_BYTE);
  glGenRenderbuffers(1, &g_glr.vram_rb);
  glBindRenderbuffer(GL_RENDERBUFFER, g_glr.vram_rb);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  // One check covers both textures and the renderbuffer, because GL keeps an error flag until it
  // is read.
  bool ok = glGetError() == GL_NO_ERROR && g_gl_test.fail_surface_scale != s;
  if (ok) {
    glGenFramebuffers(1, &g_glr.vram_fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, g_glr.vram_fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, g_glr.vram_tex, 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, g_glr.vram_rb);
    ok = framebuffer_complete(g_glr.vram_fbo);
  }
  if (ok) ok = gl_create_fbo(&g_glr.scratch_fbo, g_glr.scratch_tex, 0) != 0 && glGetError() == GL_NO_ERROR;
  if (ok) {
    // Records the size that really exists; scale_info computes the reported surface size from it.
    g_glr.allocated_scale = s;
    return true;
  }
  // Frees the partial attempt so that the retry one step lower neither leaks names nor competes
  // with it for memory.
  delete_surfaces();
  return false;
}

bool allocate_surfaces_with_retries() {
  g_glr.alloc_retries = 0;
  for (;;) {
    const int s = g_glr.vram_scale;
    if (allocate_surfaces(s)) return true;
    // 1x is the floor. In high-resolution window mode vram_scale is already 1, so a failure ends
    // here and the retry code never overwrites the larger internal_scale.
    if (s < 2) return false;
    std::printf("quillrune: GL hr surface %dx%d (%dx) failed to allocate; retrying at %dx\n", 1024 * s, 512 * s, s,
                s - 1);
    // Both scales drop together, as they are equal whenever a retry is possible. If 4x fails and
    // 3x succeeds, both end at 3 with alloc_retries at 1.
    g_glr.vram_scale = s - 1;
    g_glr.internal_scale = s - 1;
    ++g_glr.alloc_retries;
  }
}

// layout holds a pair for each attribute index: float count, then byte offset. A null vbo gives a
// vertex array with no attributes.
GLuint make_vao(GLuint* vbo, int stride, const int* layout, int attributes) {
  GLuint vao = 0;
  glGenVertexArrays(1, &vao);
  glBindVertexArray(vao);
  if (vbo) {
    glGenBuffers(1, vbo);
    glBindBuffer(GL_ARRAY_BUFFER, *vbo);
    for (int i = 0; i < attributes; ++i) {
      // The call captures the buffer bound to GL_ARRAY_BUFFER at this moment, so the bind has to
      // come first and the unbind afterwards does no harm.
      glVertexAttribPointer(i, layout[2 * i], GL_FLOAT, GL_FALSE, stride,
                            reinterpret_cast<const void*>(static_cast<uintptr_t>(layout[2 * i + 1])));
      glEnableVertexAttribArray(i);
    }
  }
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  return vao;
}

void create_vertex_arrays() {
  static const int kUntextured[] = {2, 0, 4, 8};
  // The 14 attributes total 27 floats, which is the 108-byte stride passed below. A layout change
  // must keep the offsets, stride, attribute count and shader locations in step.
  static const int kTextured[] = {2, 0,  2, 8,  4, 16, 2, 32, 2, 40, 1, 48,  1, 52,
                                  4, 56, 1, 72, 1, 76, 1, 80, 4, 84, 1, 100, 1, 104};
  static const int kVramPixel[] = {2, 0};
  g_glr.vao_untextured = make_vao(&g_glr.vbo_untextured, 24, kUntextured, 2);
  g_glr.vao_textured = make_vao(&g_glr.vbo_textured, 108, kTextured, 14);
  g_glr.vao_vram_pixel = make_vao(&g_glr.vbo_vram_pixel, 8, kVramPixel, 1);
  // A core-profile context refuses to draw without a bound vertex array, even for programs that
  // use only gl_VertexID.
  g_glr.vao_empty = make_vao(nullptr, 0, nullptr, 0);
}

void set_copy_uniform_defaults() {
  // Half a target pixel in native units, less 1/64: 0.484375 at 1x, 0.109375 at 4x. An edge at a
  // whole native coordinate then falls just before a pixel centre rather than on it, so coverage
  // doesn't hang on rounding. It depends on vram_scale, so this must run after the allocation
  // retries.
  const float shift = 0.5f / static_cast<float>(g_glr.vram_scale) - 0.015625f;
  glUseProgram(g_glr.programs[GLP_COPY]);
  glUniform1f(glGetUniformLocation(g_glr.programs[GLP_COPY], "u_shift"), shift);
  glUniform1i(glGetUniformLocation(g_glr.programs[GLP_COPY], "u_src"), 0);
  glUseProgram(g_glr.programs[GLP_WIDE_COPY]);
  glUniform1i(glGetUniformLocation(g_glr.programs[GLP_WIDE_COPY], "u_src"), 0);
  glUseProgram(g_glr.programs[GLP_PACK]);
  glUniform1i(glGetUniformLocation(g_glr.programs[GLP_PACK], "u_hr"), 0);
  glUseProgram(g_glr.programs[GLP_TILE_STENCIL]);
  glUniform1i(glGetUniformLocation(g_glr.programs[GLP_TILE_STENCIL], "u_src"), 0);
  glUseProgram(0);
  // The same formula for the displayed-area surface. It differs from the shift above only in
  // window mode, where internal_scale exceeds the VRAM scale of 1.
  g_glr.hires_shift = 0.5f / static_cast<float>(g_glr.internal_scale) - 0.015625f;
}

// Runs before start-up queues the full VRAM upload; run later, it would zero pending_count and
// lose that request.
void reset_coherence_state() {
  g_glr.pending_count = 0;
  g_glr.stale_texture = DirtyRect{};
  g_glr.gpu_dirty = DirtyRect{};
  g_glr.gpu_ahead = 0;
  g_glr.direct24 = 0;
  g_glr.region24 = DirtyRect{};
  g_glr.hires_dirty = DirtyRect{};
}

// An absent reason becomes an empty string, so the message can pass all three words
// unconditionally.
const char* reason_word(uint32_t reasons, uint32_t bit, const char* word) {
  return (reasons & bit) ? word : "";
}

}  // namespace

// ---------------------------------------------------------------------------
// Scale decisions

uint64_t gl_parse_budget(const char* text) {
  // Unset or empty text means the default, whereas "0" parses to 0, which the scale functions
  // treat as no budget limit.
  if (!text || !*text) return kDefaultBudget;
  uint64_t v = 0;
  const char* p = text;
  for (; *p; ++p) {
    // A sign, space or decimal point rejects the whole text in favour of the default; "512" gives
    // 536870912 bytes.
    if (*p < '0' || *p > '9') return kDefaultBudget;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // Stopping here keeps v small enough that neither the multiplication nor the shift by 20 can
    // overflow. Any character left after the stop selects the default.
    if (v > 16777216ull) {
      ++p;
      break;
    }
  }
  if (*p) return kDefaultBudget;
  return v << 20;
}

// Takes the smallest positive limit; zero or negative means unknown, and 0 is returned when none
// is known. Texture 16384, renderbuffer 8192 and viewport 32768 give 8192, and an override of
// "4096" lowers that to 4096. The override can't raise a known limit, and text that atoi reads as
// 0 is ignored.
int32_t gl_gpu_max_dimension(int32_t tex, int32_t rb, int32_t vp_w, int32_t vp_h, const char* max_dim_env) {
  int32_t m = tex;
  if (rb > 0 && (m <= 0 || m > rb)) m = rb;
  if (m <= 0) m = 0;
  for (int32_t v : {vp_w, vp_h}) {
    if (v <= 0) continue;
    if (m <= 0 || v < m) m = v;
  }
  if (max_dim_env) {
    const int32_t e = std::atoi(max_dim_env);
    if (e > 0 && (m <= 0 || e < m)) m = e;
  }
  return m;
}

// Walks down from the request, capped at 32, to the first scale that meets both limits. Request 16
// with limit 8192 and 2048 MiB gives 8 with reason bit 0, because 9x needs 9216 texels. Bit 0 is
// the dimension, bit 1 the budget, bit 2 a request above 32.
int32_t gl_scale_clamp(int32_t requested, int32_t max_dim, uint64_t budget, uint32_t* reasons) {
  const int32_t c = std::min(std::max(requested, 1), 32);
  uint32_t why = requested > 32 ? 4u : 0u;
  int32_t n = 1;
  // 1x is returned without checking any limit, so the result is never below 1.
  if (requested >= 2) {
    for (int32_t k = c; k >= 2; --k) {
      const bool dim_ok = max_dim <= 0 || 1024ll * k <= max_dim;
      const bool budget_ok = budget == 0 || static_cast<uint64_t>(k) * k * (4ull << 20) <= budget;
      if (dim_ok && budget_ok) {
        n = k;
        break;
      }
      if (!dim_ok) why |= 1u;
      if (!budget_ok) why |= 2u;
    }
  }
  if (reasons) *reasons = why;
  return n;
}

// The same walk with looser costs: 512 texels per step and 1.25 MiB times the square. Request 16
// with limit 8192 and 2048 MiB passes at once, needing 8192 texels and 320 MiB. A result of 0
// means that not even 2x fits.
int32_t gl_hires_window_candidate(int32_t requested, int32_t max_dim, uint64_t budget) {
  const int32_t c = std::min(std::max(requested, 1), 32);
  if (max_dim <= 0 && budget == 0) return c;
  for (int32_t m = c; m >= 2; --m) {
    const bool dim_ok = max_dim <= 0 || 512ll * m <= max_dim;
    const bool budget_ok = budget == 0 || static_cast<uint64_t>(m) * m * 1310720ull <= budget;
    if (dim_ok && budget_ok) return m;
  }
  return 0;
}

// A leading '0' turns the window off and '1' turns it on even without a gain; otherwise it must
// beat the full-surface scale. A candidate below 2 overrides even '1'.
bool gl_hires_window_wanted(int32_t m, int32_t n, const char* env) {
  if (m < 2) return false;
  if (env && env[0] == '0') return false;
  return (env && env[0] == '1') || m > n;
}

// Needs gpu_max_dim and vram_budget to be set already. It also zeroes the window fields, so
// texture creation has to follow it.
void gl_decide_scale(int32_t requested) {
  uint32_t reasons = 0;
  const int32_t n = gl_scale_clamp(requested, g_glr.gpu_max_dim, g_glr.vram_budget, &reasons);
  g_glr.clamp_reasons = reasons;
  g_glr.internal_scale = g_glr.vram_scale = n;
  g_glr.hires_window = 0;
  g_glr.tile_count = 0;
  std::memset(g_glr.tiles, 0, sizeof g_glr.tiles);
  g_glr.hires_tex = g_glr.hires_fbo = 0;
  g_glr.hires_w = g_glr.hires_h = 0;
  g_glr.hires_alloc_count = 0;
  g_glr.hires_warned = 0;
  g_glr.hires_span[0] = g_glr.hires_span[1] = 0;
  g_glr.scratch_warned = 0;
  const int32_t m = gl_hires_window_candidate(requested, g_glr.gpu_max_dim, g_glr.vram_budget);
  const unsigned long long budget_mib = static_cast<unsigned long long>(g_glr.vram_budget >> 20);
  if (gl_hires_window_wanted(m, n, env_raw("PSX_GL_HIRES_WINDOW"))) {
    std::printf(
        "quillrune: GL internal scale %dx: the full-VRAM surface stops at %dx here (GPU max texture %d, budget "
        "%llu MiB); keeping VRAM at 1x and the displayed area at %dx (high-resolution window)\n",
        requested, n, g_glr.gpu_max_dim, budget_mib, m);
    // The two scales part here. Request 16 on an 8192 limit has n 8 and m 16, so VRAM stays at 1x
    // while the displayed area gets 16x. The reasons from the full-surface clamp are replaced, as
    // they describe a surface that isn't used.
    g_glr.hires_window = 1;
    g_glr.internal_scale = m;
    g_glr.vram_scale = 1;
    g_glr.clamp_reasons = m < requested ? 1u : 0u;
  } else if (n != requested) {
    std::printf("quillrune: GL internal scale %dx clamped to %dx (%s%s%s; GPU max texture %d, budget %llu MiB)\n",
                requested, n, reason_word(reasons, 1, "texture limit "), reason_word(reasons, 2, "memory budget "),
                reason_word(reasons, 4, "ceiling "), g_glr.gpu_max_dim, budget_mib);
  }
}

// ---------------------------------------------------------------------------
// Utilities

void gl_drain_errors() {
  // The bound keeps this from spinning forever on a context that reports an error at every call.
  for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; ++i) {
  }
}

GLuint gl_build_program(const char* vs, const char* fs, int dual_source) {
  if (!vs || !fs) return 0;
  GLuint shaders[2] = {0, 0};
  const GLenum kinds[2] = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER};
  const char* sources[2] = {vs, fs};
  bool ok = true;
  for (int i = 0; i < 2; ++i) {
    shaders[i] = glCreateShader(kinds[i]);
    glShaderSource(shaders[i], 1, &sources[i], nullptr);
    glCompileShader(shaders[i]);
    GLint status = 0;
    glGetShaderiv(shaders[i], GL_COMPILE_STATUS, &status);
    if (!status) {
      char log[1025] = {0};
      glGetShaderInfoLog(shaders[i], 1024, nullptr, log);
      std::printf("quillrune: GL shader compile failed: %s\n", log);
      // Zeroed after deletion so that the cleanup below deletes only a first shader that compiled.
      glDeleteShader(shaders[i]);
      shaders[i] = 0;
      ok = false;
      break;
    }
  }
  if (!ok) {
    if (shaders[0]) glDeleteShader(shaders[0]);
    return 0;
  }
  const GLuint program = glCreateProgram();
  glAttachShader(program, shaders[0]);
  glAttachShader(program, shaders[1]);
  // Output locations take effect at link time, so they are bound before it. Both outputs share
  // colour number 0, with index 1 feeding the second blend source.
  if (dual_source) {
    glBindFragDataLocationIndexed(program, 0, 0, "frag");
    glBindFragDataLocationIndexed(program, 0, 1, "blend_factor");
  }
  glLinkProgram(program);
  // The shaders are still attached, so this only marks them; GL frees them when the program goes.
  glDeleteShader(shaders[0]);
  glDeleteShader(shaders[1]);
  GLint linked = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (!linked) {
    char log[1025] = {0};
    glGetProgramInfoLog(program, 1024, nullptr, log);
    std::printf("quillrune: GL program link failed: %s\n", log);
    if (glDeleteProgram) glDeleteProgram(program);
    return 0;
  }
  return program;
}

// With null pixels the contents are undefined until something writes them. The nearest filter also
// matters for completeness, since GL's default minifying filter expects mipmaps that are not made
// here.
GLuint gl_create_texture(GLenum internal_format, int w, int h, GLenum format, GLenum type, const void* pixels) {
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal_format), w, h, 0, format, type, pixels);
  glBindTexture(GL_TEXTURE_2D, 0);
  return tex;
}

// On failure *out_fbo still holds a generated name, which the caller has to delete.
int gl_create_fbo(GLuint* out_fbo, GLuint color_tex, GLuint depth_stencil_rb) {
  glGenFramebuffers(1, out_fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, *out_fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color_tex, 0);
  if (depth_stencil_rb)
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth_stencil_rb);
  return framebuffer_complete(*out_fbo) ? 1 : 0;
}

// Only ever grows, each side separately: 2048x1024 asked for 1024x2048 becomes 2048x2048. Growing
// discards the contents, and *w and *h change only on success.
int gl_texture_ensure(GLuint tex, int32_t* w, int32_t* h, int32_t min_w, int32_t min_h, const char* label,
                      uint8_t* warned) {
  const int32_t old_w = *w, old_h = *h;
  if (old_w >= min_w && old_h >= min_h) return 1;
  const int32_t nw = std::max(old_w, min_w), nh = std::max(old_h, min_h);
  const int32_t limit = g_glr.gpu_max_dim;
  bool ok = nw > 0 && nh > 0 && (limit <= 0 || (nw <= limit && nh <= limit));
  if (ok) {
    gl_drain_errors();
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, nw, nh, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    if (glGetError() == GL_NO_ERROR) {
      glBindTexture(GL_TEXTURE_2D, 0);
      *w = nw;
      *h = nh;
      return 1;
    }
    // Specifies the old size again so that the storage agrees with the untouched *w and *h; the
    // old pixels are not restored.
    if (old_w > 0 && old_h > 0)
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, old_w, old_h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gl_drain_errors();
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  // The caller's flag limits the message to one, since a refused size may be requested again and
  // again.
  if (warned && !*warned) {
    std::printf("quillrune: GL %s %dx%d refused (GPU limit %d); kept at %dx%d\n", label, nw, nh, limit, old_w, old_h);
    *warned = 1;
  }
  return 0;
}

const char* gl_textured_batching_mode() {
  return "LLE";
}

// ---------------------------------------------------------------------------
// Start-up

int gl_renderer_init(SDL_Window* window) {
  g_glr.window = window;
  // Slot 1 normally names the CPU image; until it has, it is the GPU's VRAM.
  if (!g_glr.cpu_vram) g_glr.cpu_vram = gpu_vram_pointer();
  // Stays 0 until every resource exists; scale_info reports zero scales and surface sizes
  // meanwhile.
  g_glr.ready = 0;
  // These attributes affect only contexts created afterwards, so they come before
  // GL_CreateContext.
  sdl::GL_SetAttribute(5, 1);
  sdl::GL_SetAttribute(7, 8);
  g_glr.context = sdl::GL_CreateContext(window);
  if (!g_glr.context) {
    std::printf("quillrune: GL context creation failed (%s)\n", sdl::GetError());
    std::fflush(stdout);
    return 0;
  }
  if (!sdl::GL_MakeCurrent(window, g_glr.context)) {
    std::printf("quillrune: MakeCurrent failed (%s)\n", sdl::GetError());
    std::fflush(stdout);
    sdl::GL_DestroyContext(g_glr.context);
    g_glr.context = nullptr;
    return 0;
  }
  // A negative interval asks for adaptive sync, which a driver may refuse. The fallback of 1 is
  // stored too, so the state matches what was requested last.
  if (!sdl::GL_SetSwapInterval(g_glr.swap_interval) && g_glr.swap_interval < 0) {
    sdl::GL_SetSwapInterval(1);
    g_glr.swap_interval = 1;
  }
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  const GLubyte* version = glGetString(GL_VERSION);
  std::printf("quillrune: OpenGL context created (%s)\n", version ? reinterpret_cast<const char*>(version) : "?");

  if (!load_entry_points()) {
    pipeline_failure();
    return 0;
  }

  // Presentation programs and their textures.
  g_glr.present_tex[0] = gl_create_texture(GL_RGBA8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE);
  g_glr.programs[GLP_PRESENT] = gl_build_program(gl_present_program_source(0, 0), gl_present_program_source(0, 1), 0);
  g_glr.programs[GLP_PRESENT_BLEND] =
      gl_build_program(gl_present_program_source(1, 0), gl_present_program_source(1, 1), 0);
  g_glr.programs[GLP_PRESENT_PLAIN] = gl_build_program(gl_present_program_source(0, 0), gl_present_program_source(0, 2), 0);
  g_glr.programs[GLP_PRESENT_BARE] = gl_build_program(gl_present_program_source(0, 0), gl_present_program_source(0, 3), 0);
  if (!g_glr.programs[GLP_PRESENT] || !g_glr.programs[GLP_PRESENT_BLEND] || !g_glr.programs[GLP_PRESENT_PLAIN] ||
      !g_glr.programs[GLP_PRESENT_BARE]) {
    pipeline_failure();
    return 0;
  }
  for (int i = 1; i < 4; ++i) g_glr.present_tex[i] = gl_create_texture(GL_RGBA8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE);

  // Limits, budget and the scale.
  GLint tex = 0, rb = 0, vp[2] = {0, 0};
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &tex);
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &rb);
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, vp);
  gl_drain_errors();
  // Replaced before the limits are combined, so test values pass through the same clamping as real
  // ones.
  if (g_gl_test.use_limits) {
    tex = g_gl_test.max_texture;
    rb = g_gl_test.max_renderbuffer;
    vp[0] = g_gl_test.max_viewport_w;
    vp[1] = g_gl_test.max_viewport_h;
  }
  g_glr.gpu_max_dim = gl_gpu_max_dimension(tex, rb, vp[0], vp[1], env_raw("PSX_GL_MAX_DIM"));
  g_glr.vram_budget = gl_parse_budget(env_raw("PSX_GL_VRAM_BUDGET_MB"));
  gl_decide_scale(g_glr.requested_scale);

  // Drawing programs.
  g_glr.programs[GLP_UNTEXTURED] =
      gl_build_program(gl_primitive_program_source(0, 0), gl_primitive_program_source(0, 1), 0);
  g_glr.programs[GLP_TEXTURED] =
      gl_build_program(gl_primitive_program_source(1, 0), gl_primitive_program_source(1, 1), 1);
  // The twin is only faster: without it every batch draws with the full program.
  g_glr.textured_variants[0] = g_glr.programs[GLP_TEXTURED];
  // Uses optional entry points, and the loop below doesn't check it: a 0 here is tolerated, while
  // any missing main program ends start-up.
  g_glr.textured_variants[1] = g_glr.programs[GLP_TEXTURED] && g_glep.GetUniformiv && g_glep.GetUniformfv
                                   ? gl_build_program(gl_primitive_program_source(1, 0), gl_textured_plain_fragment(), 1)
                                   : 0;
  g_glr.textured_variant = 0;
  g_glr.programs[GLP_COPY] = gl_build_program(kCopyVs, kCopyFs, 0);
  g_glr.programs[GLP_WIDE_COPY] = gl_build_program(kWideCopyVs, kCopyFs, 0);
  g_glr.programs[GLP_PACK] = gl_build_program(kFullTriangleVs, kPackFs, 0);
  g_glr.programs[GLP_TILE_STENCIL] = gl_build_program(kFullTriangleVs, kTileStencilFs, 0);
  for (int p = GLP_UNTEXTURED; p < GLP_COUNT; ++p) {
    if (!g_glr.programs[p]) {
      pipeline_failure();
      return 0;
    }
  }

  // Releases the buffer of an earlier start-up, which pipeline_failure leaves allocated.
  std::free(g_glr.staging);
  g_glr.staging = static_cast<uint8_t*>(std::malloc(1024 * 512 * 4));
  if (!g_glr.staging) {
    pipeline_failure();
    return 0;
  }

  g_glr.color1x_tex = gl_create_texture(GL_RGBA8, 1024, 512, GL_RGBA, GL_UNSIGNED_BYTE);
  g_glr.r16_tex = gl_create_texture(GL_R16UI, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT);
  {
    const uint32_t zero = 0;
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, g_glr.color1x_tex);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &zero);
    glBindTexture(GL_TEXTURE_2D, g_glr.r16_tex);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT, &zero);
    glBindTexture(GL_TEXTURE_2D, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // Blocks until the driver has completed both one-texel uploads.
    glFinish();
  }

  // May lower the scales, so the uniforms, the dynamic-resolution ceiling and the final message
  // all come later.
  if (!allocate_surfaces_with_retries()) {
    pipeline_failure();
    return 0;
  }
  if (!gl_create_fbo(&g_glr.r16_fbo, g_glr.r16_tex, 0)) {
    pipeline_failure();
    return 0;
  }
  if (g_glr.hires_window) {
    g_glr.hires_w = g_glr.hires_h = 64;
    g_glr.hires_tex = gl_create_texture(GL_RGBA8, 64, 64, GL_RGBA, GL_UNSIGNED_BYTE);
    // Not fatal: the names return to 0 and start-up carries on.
    if (!gl_create_fbo(&g_glr.hires_fbo, g_glr.hires_tex, 0)) {
      glDeleteFramebuffers(1, &g_glr.hires_fbo);
      glDeleteTextures(1, &g_glr.hires_tex);
      g_glr.hires_fbo = g_glr.hires_tex = 0;
    }
  }

  create_vertex_arrays();
  set_copy_uniform_defaults();
  g_gl_draw = GlDrawState{};
  gl_draw_init();

  glBindFramebuffer(GL_FRAMEBUFFER, g_glr.vram_fbo);
  // glClear obeys the scissor box and the stencil write mask, so both are opened first or part of
  // the surface could keep undefined contents.
  glDisable(GL_SCISSOR_TEST);
  glClearColor(0, 0, 0, 0);
  glStencilMask(0xFF);
  glClearStencil(0);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);

  reset_coherence_state();
  g_glr.ready = 1;
  // The bounds are inclusive and cover all 1024x512 pixels, so the cleared surface is to be filled
  // from the CPU image.
  gl_pending_upload_add(0, 0, 1023, 511);
  for (uint64_t& t : g_glr.drawn_tiles) t = ~0ull;
  ++g_glr.drawn_gen;
  // True at this point because colour alpha and stencil were both just cleared to 0.
  g_glr.mask_stencil_current = 1;
  g_glr.wide_width = g_glr.wide_margin = 0;
  for (GlWideSlot& w : g_glr.wide) w = GlWideSlot{0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0};
  g_glr.wide_bound = 0;
  g_glr.wide_limit_warned = 0;

  g_glr.dynres_ceiling = 0;
  // Excluded in window mode, with dual raster, and at 1x, where there is no lower level to step
  // to.
  if (g_glr.dynres_requested && g_glr.context && !g_glr.hires_window && !g_glr.dual_raster && g_glr.vram_scale >= 2) {
    const int prepared = g_gl_present_hooks.dynres_prepare_levels
                             ? g_gl_present_hooks.dynres_prepare_levels(g_glr.vram_scale)
                             : dynres_prepare_levels();
    if (prepared) {
      g_glr.dynres_ceiling = g_glr.vram_scale;
      std::printf("quillrune: GL dynamic resolution: levels 1x..%dx (surfaces allocated at the level, ceiling %dx)\n",
                  g_glr.vram_scale, g_glr.vram_scale);
    } else {
      std::printf("quillrune: GL dynamic resolution unavailable (step resources failed); the scale stays %dx\n",
                  g_glr.vram_scale);
    }
  }

  const char* windowed = g_glr.hires_window ? " windowed" : "";
  if (g_glr.dual_raster)
    std::printf(
        "quillrune: GL GPU pipeline ready (dual-raster, internal scale %dx%s, SW@1x authority, no FBO "
        "readback)\n",
        g_glr.internal_scale, windowed);
  else
    std::printf(
        "quillrune: GL GPU pipeline ready (internal scale %dx%s, mask-bit stencil, texture window, GPU "
        "copy/upload)\n",
        g_glr.internal_scale, windowed);
  std::printf("quillrune: GL textured batching = %s\n", gl_textured_batching_mode());
  std::fflush(stdout);
  // Last, once every resource above is in place.
  gl_install_render_thread_link();
  return 1;
}

void gl_shutdown() {
  // Stopped before anything is released, so that it can't be using the context or objects being
  // torn down.
  render_thread_stop();
  gl_remove_render_thread_link();
  clear_hd_texture_cache();
  openxr_state_reset();
  const bool ctx = g_glr.context != nullptr;
  // Everything in this block issues or may issue GL calls, so it runs only while a context exists.
  if (ctx) {
    if (g_gl_present_hooks.shutdown_targets) g_gl_present_hooks.shutdown_targets();
    pass_gl_shutdown();
    gl_wide_targets_release();
    set_bezel(nullptr, 0, 0);
    postfx_release_gl();
    present_paths_reset();
    present_programs_release();
  }
  // Pixels held only in GPU surfaces vanish with the context, so the readback precedes its
  // destruction.
  gl_readback_dirty();
  if (ctx && g_glr.upload_pbo) {
    glDeleteBuffers(1, &g_glr.upload_pbo);
    g_glr.upload_pbo = 0;
  }
  dynres_gl_forget_objects();
  sdl::GL_DestroyContext(g_glr.context);
  g_glr.context = nullptr;
  std::free(g_glr.staging);
  g_glr.staging = nullptr;
  g_glr.ready = 0;
  g_glr.present_count = g_glr.oversize_present_count = 0;
}

int32_t scale_info(ScaleInfo* out) {
  // The return value is the ready flag, not success: 0 can also accompany a filled report when the
  // renderer isn't running.
  if (!out) return 0;
  // Comes before every read of g_glr, so the report is taken from settled state.
  gl_sync_named("scale_info");
  *out = ScaleInfo{};
  const bool ready = g_glr.ready != 0;
  out->requested = g_glr.requested_scale;
  out->internal = ready ? g_glr.internal_scale : 0;
  if (g_glr.gpu_max_dim > 0) {
    // Uses the window's rule of 512 texels per step, not the full surface's 1024: a limit of 8192
    // reports 16.
    out->ceiling = std::max(1, std::min(g_glr.gpu_max_dim / 512, 32));
  } else if (g_glr.vram_budget == 0 || g_glr.vram_budget >= (4096ull << 20)) {
    out->ceiling = 32;
  } else {
    // Finds the largest k whose 4 MiB times k squared fits the budget; 2048 MiB gives 22. From
    // 4096 MiB up the answer is 32, handled above.
    int32_t k = 1;
    while (k < 32 && static_cast<uint64_t>(k + 1) * (k + 1) * (4ull << 20) <= g_glr.vram_budget) ++k;
    out->ceiling = k;
  }
  out->gpu_max_dim = g_glr.gpu_max_dim;
  out->clamp_reasons = static_cast<int32_t>(g_glr.clamp_reasons);
  out->alloc_retries = g_glr.alloc_retries;
  out->budget_mib = static_cast<int32_t>(g_glr.vram_budget >> 20);
  out->surface_w = ready ? 1024 * g_glr.allocated_scale : 0;
  out->surface_h = ready ? 512 * g_glr.allocated_scale : 0;
  if (g_glr.context && g_glr.window) sdl::GetWindowSizeInPixels(g_glr.window, &out->drawable_w, &out->drawable_h);
  out->vram_scale = ready ? g_glr.vram_scale : 0;
  out->hires_window = g_glr.hires_window;
  if (g_glr.tile_count > 0) {
    // The tile holding the displayed columns, else the first.
    GpuDisplayInfo d{};
    gpu_display_info(&d);
    // The start is masked to 0..1023 and dx1 is exclusive, so display_x 320 with width 320 needs a
    // tile reaching from 320 or lower to 640 or higher.
    const int32_t dx0 = static_cast<int32_t>(d.display_x & 0x3FF), dx1 = dx0 + static_cast<int32_t>(d.width);
    const GlHiresTile* held = &g_glr.tiles[0];
    for (int i = 0; i < g_glr.tile_count; ++i)
      if (g_glr.tiles[i].x0 <= dx0 && dx1 <= g_glr.tiles[i].x1) {
        held = &g_glr.tiles[i];
        break;
      }
    const GlHiresTile& t = *held;
    const int32_t s = std::max(g_glr.internal_scale, 1);
    out->window_left = t.x0;
    out->window_width = t.x1 - t.x0;
    out->window_width_scaled = out->window_width * g_glr.internal_scale;
    // Sums all tiles, while the left edge and widths describe only the chosen one. A 320-wide tile
    // at 16x counts 320 * 4096 * 256 bytes, or 320 MiB.
    uint64_t bytes = 0;
    for (int i = 0; i < g_glr.tile_count; ++i)
      bytes += static_cast<uint64_t>(g_glr.tiles[i].x1 - g_glr.tiles[i].x0) * 4096ull * s * s;
    out->window_mib = static_cast<int32_t>(bytes >> 20);
  }
  out->height_scaled = 512 * g_glr.internal_scale;
  out->window_allocs = g_glr.hires_alloc_count;
  out->window_tiles = g_glr.tile_count;
  out->dynres_ceiling = ready ? g_glr.dynres_ceiling : 0;
  return g_glr.ready;
}
