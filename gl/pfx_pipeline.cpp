// Runs the enabled post-processing effects over the image the present has just
// drawn into the window, before the swap: per-pass programs and targets, the
// copies of the image that passes read, the primitive mask that confines
// bloom to 3D and additive primitives, and the screen blend of an effect's
// last pass onto the window. GL state the present relies on is put back.
#include <algorithm>
#include <initializer_list>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gl/postfx.h"
#include "gl/render_thread.h"
#include "platform/sdl_layer.h"

namespace {

// No vertex buffer is needed: gl_VertexID 0, 1 and 2 give p = (0,0), (2,0) and (0,2), so the clip
// positions (-1,-1), (3,-1) and (-1,3) make one triangle that covers the viewport. With the
// rectangle (0,1,1,0) that draw_triangle sends, v_uv equals p and runs from 0 to 1 over the
// visible part, with row 0 at the bottom.
constexpr const char kVs[] =
    "#version 330\n"
    "uniform vec4 u_uv_rect;\n"
    "out vec2 v_uv;\n"
    "void main() {\n"
    "  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));\n"
    "  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n"
    "  v_uv = vec2(mix(u_uv_rect.x, u_uv_rect.z, p.x), mix(u_uv_rect.y, u_uv_rect.w, 1.0 - p.y));\n"
    "}\n";

// Starts the fragment text of each pass; build_pass appends the sampler declarations and then the
// body. It has to come first because GLSL wants #version before anything else.
constexpr const char kHeader[] =
    "#version 330\nin vec2 v_uv; out vec4 o;\nuniform vec2 u_rcp; uniform vec2 u_size; uniform ivec2 u_org;\n";

constexpr const char kFillFs[] = "#version 330\nout vec4 o;\nuniform float u_v;\nvoid main() { o = vec4(u_v); }\n";

// Nearest resampling of an eye mask into the window's mask; the eye rectangle
// counts rows from the top, so rows are flipped.
constexpr const char kResampleFs[] =
    "#version 330\nout vec4 o;\nuniform sampler2D u_s;\nuniform vec4 u_src;\nuniform vec4 u_dst;\n"
    "void main() {\n"
    "  float sx = u_src.x + floor((gl_FragCoord.x - u_dst.x) * (u_src.z - u_src.x) / u_dst.y);\n"
    "  float sy = u_src.y + floor((u_dst.z - gl_FragCoord.y) * (u_src.w - u_src.y) / u_dst.z);\n"
    "  o = vec4(texelFetch(u_s, ivec2(sx, sy), 0).r);\n"
    "}\n";

// One eye's mask as an R8 texture, with a framebuffer that also borrows the scene's depth-stencil
// renderbuffer. The renderbuffer name and the size form the cache key in pfx_eye_mask_build; the
// renderbuffer is not owned, so the release deletes only tex and fbo.
struct EyeMask {
  GLuint renderbuffer;
  GLuint tex, fbo;
  int32_t w, h;
};

struct Runner {
  GLuint source_tex;
  int32_t source_w, source_h;
  GLuint mask_tex, mask_fbo;
  int32_t mask_w, mask_h;
  // Stays 1 from one run to the next until the image size changes, so a run without a fresh
  // capture, such as a generated frame, goes on using the last mask built.
  int32_t mask_valid;
  GLuint fill_prog, resample_prog;
  GLint fill_v, rs_s, rs_src, rs_dst, fill_uv, rs_uv;
  EyeMask eyes[2];
  uint64_t bloom_runs, reused, aa_runs;
};
Runner g_run;
PostMaskSource g_mask_source;

// The image rectangle after clipping to the drawable.
struct Rect {
  int32_t x, y, w, h;
};

// Draws into whatever framebuffer, viewport and program the caller has set. The empty vertex array
// is bound because a core context draws nothing without one. A location of -1 means that the
// linker dropped the rectangle, as it may when the fragment shader ignores v_uv.
void draw_triangle(GLint uv_loc) {
  if (uv_loc >= 0) glUniform4f(uv_loc, 0.0f, 1.0f, 1.0f, 0.0f);
  glBindVertexArray(g_glr.vao_empty);
  glDrawArrays(GL_TRIANGLES, 0, 3);
}

// Leaves the framebuffer bound for both reading and drawing; pfx_eye_mask_build relies on this to
// add the renderbuffer straight afterwards.
void attach(GLuint* fbo, GLuint tex) {
  if (!*fbo) glGenFramebuffers(1, fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, *fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
}

// All or nothing: the names are stored only when both programs were built, so a half-built pair is
// never used and the next call tries again from the start.
bool helper_programs() {
  if (g_run.fill_prog && g_run.resample_prog) return true;
  const GLuint fill = gl_build_program(kVs, kFillFs, 0);
  const GLuint rs = fill ? gl_build_program(kVs, kResampleFs, 0) : 0;
  if (!fill || !rs) {
    if (fill && glDeleteProgram) glDeleteProgram(fill);
    return false;
  }
  g_run.fill_prog = fill;
  g_run.resample_prog = rs;
  g_run.fill_v = glGetUniformLocation(fill, "u_v");
  g_run.fill_uv = glGetUniformLocation(fill, "u_uv_rect");
  g_run.rs_s = glGetUniformLocation(rs, "u_s");
  g_run.rs_src = glGetUniformLocation(rs, "u_src");
  g_run.rs_dst = glGetUniformLocation(rs, "u_dst");
  g_run.rs_uv = glGetUniformLocation(rs, "u_uv_rect");
  return true;
}

void resample_eye(const EyeMask& eye, const PostMaskEye& src, float dx, float dw, float dh) {
  glUseProgram(g_run.resample_prog);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, eye.tex);
  glUniform1i(g_run.rs_s, 0);
  glUniform4f(g_run.rs_src, static_cast<float>(src.x0), static_cast<float>(src.y0), static_cast<float>(src.x1),
              static_cast<float>(src.y1));
  glUniform4f(g_run.rs_dst, dx, dw, dh, 0.0f);
  draw_triangle(g_run.rs_uv);
}

// 1 when a valid mask of the image's size is there for this run.
int ask_mask(bool available, const Rect& r) {
  if (!helper_programs()) return 0;
  if (g_run.mask_w != r.w || g_run.mask_h != r.h) {
    pfx_texture_alloc(&g_run.mask_tex, r.w, r.h, -1, 1);
    attach(&g_run.mask_fbo, g_run.mask_tex);
    g_run.mask_w = r.w;
    g_run.mask_h = r.h;
    // New storage has undefined content, so the mask must not be used before a capture has filled
    // it.
    g_run.mask_valid = 0;
  }
  PostMaskSource& m = g_mask_source;
  if (available && m.captured) {
    const int32_t r0[4] = {m.eye0.x0, m.eye0.y0, m.eye0.x1, m.eye0.y1};
    pfx_eye_mask_build(0, m.eye0.renderbuffer, m.eye0.width, m.eye0.height, r0);
    if (m.eye1_present) {
      const int32_t r1[4] = {m.eye1.x0, m.eye1.y0, m.eye1.x1, m.eye1.y1};
      pfx_eye_mask_build(1, m.eye1.renderbuffer, m.eye1.width, m.eye1.height, r1);
    }
    // The eye builds above bind their own framebuffers and viewports, so the mask's target has to
    // be set again here. Eye 0 is spread over the whole width first, and eye 1 then overwrites its
    // own range.
    glBindFramebuffer(GL_FRAMEBUFFER, g_run.mask_fbo);
    glViewport(0, 0, r.w, r.h);
    resample_eye(g_run.eyes[0], m.eye0, 0.0f, static_cast<float>(r.w), static_cast<float>(r.h));
    if (m.eye1_present) {
      // Fractions become pixel columns: start 0.5 and end 1.0 in an image 1280 wide give 640 and
      // 1280, so eye 1 covers 640 columns from column 640.
      const long xa = std::lrintf(m.eye1_start * static_cast<float>(r.w));
      const long xb = std::lrintf(m.eye1_end * static_cast<float>(r.w));
      // An empty or reversed range is skipped; glViewport rejects a negative width.
      if (xb > xa) {
        glViewport(static_cast<GLint>(xa), 0, static_cast<GLsizei>(xb - xa), r.h);
        resample_eye(g_run.eyes[1], m.eye1, static_cast<float>(xa), static_cast<float>(xb - xa),
                     static_cast<float>(r.h));
      }
    }
    g_run.mask_valid = 1;
  }
  return g_run.mask_valid;
}

// Builds the pass's program from its body; false when it does not build.
bool build_pass(const PfxPass& pass, PfxPassGl& gl) {
  const size_t body = std::strlen(pass.shader);
  // A sampler line takes 20 characters besides the name, so 64 bytes leave room for names of up to
  // 44. The 512 bytes cover the header and the final zero.
  const size_t cap = body + 64u * static_cast<size_t>(pass.input_count) + 512u;
  char* text = static_cast<char*>(std::malloc(cap));
  if (!text) return false;
  size_t n = static_cast<size_t>(std::snprintf(text, cap, "%s", kHeader));
  // snprintf answers the length it wanted to write, which can exceed the room left; testing n <
  // cap keeps cap - n from wrapping round to a huge size.
  for (int j = 0; j < pass.input_count && n < cap; ++j)
    n += static_cast<size_t>(std::snprintf(text + n, cap - n, "uniform sampler2D %s;\n", pass.inputs[j].sampler));
  if (n < cap) std::snprintf(text + n, cap - n, "%s", pass.shader);
  gl.program = gl_build_program(kVs, text, 0);
  std::free(text);
  if (!gl.program) return false;
  gl.loc_rcp = glGetUniformLocation(gl.program, "u_rcp");
  gl.loc_size = glGetUniformLocation(gl.program, "u_size");
  gl.loc_org = glGetUniformLocation(gl.program, "u_org");
  gl.loc_uv_rect = glGetUniformLocation(gl.program, "u_uv_rect");
  for (int j = 0; j < PFX_MAX_INPUTS; ++j)
    gl.loc_input[j] = j < pass.input_count ? glGetUniformLocation(gl.program, pass.inputs[j].sampler) : -1;
  for (int j = 0; j < PFX_MAX_UNIFORMS; ++j)
    gl.loc_uniform[j] = j < pass.uniform_count ? glGetUniformLocation(gl.program, pass.uniforms[j].name) : -1;
  return true;
}

// Counts 1 to 3 send that many values and any other count sends four. A location of -1, from a
// uniform that the linker removed, is skipped.
void set_uniform(GLint loc, const PfxUniform& u) {
  if (loc < 0) return;
  switch (u.count) {
    case 1:
      glUniform1f(loc, u.values[0]);
      break;
    case 2:
      glUniform2f(loc, u.values[0], u.values[1]);
      break;
    case 3:
      glUniform3f(loc, u.values[0], u.values[1], u.values[2]);
      break;
    default:
      glUniform4f(loc, u.values[0], u.values[1], u.values[2], u.values[3]);
      break;
  }
}

// Runs one slot's passes; false when a pass did not build.
bool run_effect(PostEffectSlot& slot, bool real_frame, const Rect& r) {
  PfxEffect& fx = slot.fx;
  // Held per effect, not per run: each effect copies the window afresh and so sees what earlier
  // slots drew, while its own passes share one copy. That copy stays current because only the last
  // pass draws into the window.
  bool copied = false;
  for (int i = 0; i < fx.pass_count; ++i) {
    const PfxPass& pass = fx.passes[i];
    PfxPassGl& gl = slot.gl[i];
    // Programs are built when a pass first runs. A failure here leaves the window as it was, since
    // the passes before it have drawn only into their own textures.
    if (!gl.program && !build_pass(pass, gl)) {
      std::printf("quillrune: post effect '%s' pass '%s' did not compile; effect off\n", fx.name, pass.name);
      std::fflush(stdout);
      return false;
    }
    const bool last = i + 1 == fx.pass_count;
    int32_t pw = r.w, ph = r.h;
    if (!last) {
      // Truncated, but never below one pixel: scale 0.25 of 1283 gives 320, and scale 0.1 of 8
      // gives 0 and is raised to 1.
      pw = std::max(static_cast<int32_t>(pass.scale * static_cast<float>(r.w)), 1);
      ph = std::max(static_cast<int32_t>(pass.scale * static_cast<float>(r.h)), 1);
      // On a generated frame a pass marked this way keeps the texture its last draw left, provided
      // the size still matches. Skipping it also saves the copies of its inputs.
      if (!real_frame && pass.generated == 1 && gl.fbo && gl.tex_w == pw && gl.tex_h == ph) {
        post_reused_passes_add(1);
        continue;
      }
      if (gl.tex_w != pw || gl.tex_h != ph) {
        pfx_texture_alloc(&gl.tex, pw, ph, pass.format, pass.filter);
        attach(&gl.fbo, gl.tex);
        gl.tex_w = pw;
        gl.tex_h = ph;
      }
    }
    // Inputs are prepared in a loop of their own because the copies and blits change the
    // framebuffer and texture bindings; the pass's target and textures can be bound only after all
    // of them are done.
    for (int j = 0; j < pass.input_count; ++j) {
      const int32_t src = pass.inputs[j].source;
      if (src == PFX_SRC_SOURCE && !copied) {
        glActiveTexture(GL_TEXTURE0);
        if (g_run.source_w != r.w || g_run.source_h != r.h) {
          pfx_texture_alloc(&g_run.source_tex, r.w, r.h, 0, 0);
          g_run.source_w = r.w;
          g_run.source_h = r.h;
        }
        glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        glBindTexture(GL_TEXTURE_2D, g_run.source_tex);
        glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, r.x, r.y, r.w, r.h);
        copied = true;
      } else if (src == PFX_SRC_SOURCE_DOWN) {
        // This copy has the size of the pass's own target, not of the image, so the linear blit
        // below does the shrinking before the shader samples it.
        if (gl.down_w != pw || gl.down_h != ph) {
          pfx_texture_alloc(&gl.down_tex, pw, ph, 0, 0);
          attach(&gl.down_fbo, gl.down_tex);
          gl.down_w = pw;
          gl.down_h = ph;
        }
        glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, gl.down_fbo);
        glBlitFramebuffer(r.x, r.y, r.x + r.w, r.y + r.h, 0, 0, pw, ph, GL_COLOR_BUFFER_BIT, GL_LINEAR);
      }
    }
    if (last) {
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      glViewport(r.x, r.y, r.w, r.h);
    } else {
      glBindFramebuffer(GL_FRAMEBUFFER, gl.fbo);
      glViewport(0, 0, pw, ph);
    }
    glUseProgram(gl.program);
    for (int j = 0; j < pass.input_count; ++j) {
      const int32_t src = pass.inputs[j].source;
      // Stays 0 for a source that is neither a special image nor an earlier pass. Requiring src <
      // i means that a pass cannot read its own target or one not yet drawn in this run.
      GLuint tex = 0;
      if (src == PFX_SRC_SOURCE)
        tex = g_run.source_tex;
      else if (src == PFX_SRC_MASK)
        tex = g_run.mask_tex;
      else if (src == PFX_SRC_SOURCE_DOWN)
        tex = gl.down_tex;
      else if (src >= 0 && src < i)
        tex = slot.gl[src].tex;
      glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(j));
      glBindTexture(GL_TEXTURE_2D, tex);
      if (gl.loc_input[j] >= 0) glUniform1i(gl.loc_input[j], j);
    }
    // Back to unit 0, where the next pass allocates and copies its textures.
    glActiveTexture(GL_TEXTURE0);
    if (gl.loc_rcp >= 0) glUniform2f(gl.loc_rcp, 1.0f / static_cast<float>(pw), 1.0f / static_cast<float>(ph));
    if (gl.loc_size >= 0) glUniform2f(gl.loc_size, static_cast<float>(pw), static_cast<float>(ph));
    // gl_FragCoord counts from the window's corner in the last pass and from the texture's corner
    // in the others. With r.x = 160, a shader subtracting u_org turns 160.5 into 0.5.
    if (gl.loc_org >= 0) glUniform2i(gl.loc_org, last ? r.x : 0, last ? r.y : 0);
    for (int j = 0; j < pass.uniform_count; ++j) set_uniform(gl.loc_uniform[j], pass.uniforms[j]);
    const bool screen = pass.blend == 1;
    if (screen) {
      glEnable(GL_BLEND);
      glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      // Colour becomes src + dst * (1 - src): 0.4 over 0.5 gives 0.4 + 0.5 * 0.6 = 0.7, and inputs
      // within 0 to 1 never pass 1. The window's alpha is kept. Blending goes off again after the
      // draw because the other passes must overwrite their targets.
      glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_COLOR, GL_ZERO, GL_ONE);
    }
    draw_triangle(gl.loc_uv_rect);
    if (screen) glDisable(GL_BLEND);
  }
  return true;
}

// Counts down so that unit 0 is the active one at the end.
void unbind_units() {
  for (int u = 3; u >= 0; --u) {
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(u));
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  glBindVertexArray(0);
  glUseProgram(0);
}

// Bloom and the user effect also run on generated frames, the two anti-aliasing slots only on real
// ones. Those two test different modes, so at most one of them runs.
bool slot_enabled(int s, bool real_frame) {
  switch (s) {
    case POST_SLOT_BLOOM:
      return bloom_strength() > 0.0f;
    case POST_SLOT_USER:
      return post_user_named();
    case POST_SLOT_FXAA:
      return real_frame && post_aa_get() == 1;
    default:
      return real_frame && post_aa_get() == 2;
  }
}

}  // namespace

PostMaskSource& post_mask_source() {
  return g_mask_source;
}

// Adding 0 reads the total without changing it, as bloom_debug does.
uint64_t post_bloom_runs_add(uint64_t n) {
  return g_run.bloom_runs += n;
}
uint64_t post_reused_passes_add(uint64_t n) {
  return g_run.reused += n;
}
uint64_t post_aa_stats() {
  gl_sync_named("post_aa_stats");
  return g_run.aa_runs;
}

// Reuses an existing name, so a framebuffer that already has the texture attached stays valid
// after a resize. The new content is undefined, and the texture is left bound on the active unit.
void pfx_texture_alloc(GLuint* tex, int32_t w, int32_t h, int32_t format, int32_t nearest) {
  if (!*tex) glGenTextures(1, tex);
  glBindTexture(GL_TEXTURE_2D, *tex);
  if (format == -1)
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
  else if (format == 1)
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, w, h, 0, GL_RGBA, GL_FLOAT, nullptr);
  else
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  const GLint f = nearest ? GL_NEAREST : GL_LINEAR;
  // The default minifying filter expects mipmaps, which are not made here; without this setting
  // the texture would be incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
}

// Draws the rectangle twice: first 0 everywhere with the stencil test off, then 1 where the
// scene's stencil carries the tag. Without the first draw, tags of an earlier frame would remain
// in the mask.
void pfx_eye_mask_build(int eye, GLuint renderbuffer, int32_t width, int32_t height, const int32_t rect[4]) {
  if (eye < 0 || eye > 1 || !helper_programs()) return;
  EyeMask& e = g_run.eyes[eye];
  if (e.renderbuffer != renderbuffer || e.w != width || e.h != height) {
    pfx_texture_alloc(&e.tex, width, height, -1, 1);
    attach(&e.fbo, e.tex);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, renderbuffer);
    e.renderbuffer = renderbuffer;
    e.w = width;
    e.h = height;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, e.fbo);
  glViewport(rect[0], rect[1], rect[2] - rect[0], rect[3] - rect[1]);
  glUseProgram(g_run.fill_prog);
  glUniform1f(g_run.fill_v, 0.0f);
  draw_triangle(g_run.fill_uv);
  glEnable(GL_STENCIL_TEST);
  // Only the bit of value 2 is compared, so a stencil value of 3 passes and 1 does not. The KEEP
  // operations leave the scene's stencil unchanged.
  glStencilFunc(GL_EQUAL, 2, 2);
  glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
  glUniform1f(g_run.fill_v, 1.0f);
  draw_triangle(g_run.fill_uv);
  glDisable(GL_STENCIL_TEST);
}

void pfx_run(bool mask_available, bool real_frame, int32_t x, int32_t y, int32_t w, int32_t h) {
  PostMaskSource& m = g_mask_source;
  if (!g_glr.ready) {
    // Cleared on the early exits too, so that a capture cannot be taken for that of a later
    // present.
    m.captured = 0;
    return;
  }
  int dw = 0, dh = 0;
  if (g_glr.window) sdl::GetWindowSizeInPixels(g_glr.window, &dw, &dh);
  Rect r{std::max(x, 0), std::max(y, 0), 0, 0};
  // A negative origin shortens the size by the part cut off: x = -10 and w = 650 in a drawable 640
  // wide give r.x = 0 and r.w = min(640, 640) = 640. Without a window dw and dh stay 0, and the
  // size test below ends the run.
  r.w = std::min(w + std::min(x, 0), dw - r.x);
  r.h = std::min(h + std::min(y, 0), dh - r.y);
  if (r.w <= 7 || r.h <= 7) {
    m.captured = 0;
    return;
  }
  const GLboolean was_blend = glIsEnabled(GL_BLEND), was_depth = glIsEnabled(GL_DEPTH_TEST),
                  was_scissor = glIsEnabled(GL_SCISSOR_TEST), was_stencil = glIsEnabled(GL_STENCIL_TEST);
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  // Passes must replace their whole target, and an enabled scissor test would clip the blits as
  // well as the draws.
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_STENCIL_TEST);

  int mask_answer = -1;  // asked once per run
  // Slot order is drawing order, so anti-aliasing works on an image that already has bloom and the
  // user effect in it.
  for (int s = 0; s < 4; ++s) {
    if (!slot_enabled(s, real_frame) || !pfx_load_effect(s)) continue;
    PostEffectSlot& slot = post_slot_mut(s);
    if (slot.fx.uses_mask) {
      if (mask_answer < 0) mask_answer = ask_mask(mask_available, r);
      // Only the effect that needs the mask is skipped; it is not marked failed and can run once a
      // mask exists.
      if (!mask_answer) continue;
    }
    if (s == POST_SLOT_BLOOM) {
      const float strength = bloom_strength(), thr = post_bloom_threshold();
      pfx_set_uniform(&slot.fx, "u_strength", 1, &strength);
      pfx_set_uniform(&slot.fx, "u_thr", 1, &thr);
    }
    // The mark makes pfx_load_effect refuse the slot from now on, so a broken shader is reported
    // once and not on every present.
    if (!run_effect(slot, real_frame, r)) slot.failed = 1;
    unbind_units();
    if (s == POST_SLOT_BLOOM) ++g_run.bloom_runs;
    if (s == POST_SLOT_FXAA || s == POST_SLOT_FXAA_HQ) ++g_run.aa_runs;
  }

  m.captured = 0;
  m.eye1_present = 0;
  auto restore = [](GLenum cap, GLboolean on) { on ? glEnable(cap) : glDisable(cap); };
  restore(GL_BLEND, was_blend);
  restore(GL_DEPTH_TEST, was_depth);
  restore(GL_SCISSOR_TEST, was_scissor);
  restore(GL_STENCIL_TEST, was_stencil);
  glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glActiveTexture(GL_TEXTURE0);
}

void gl_blit_region(GLuint read_fbo, GLuint draw_fbo, int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w,
                    int32_t h, GLbitfield mask) {
  gl_flush_hires_tiles();
  glBindFramebuffer(GL_READ_FRAMEBUFFER, read_fbo);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, draw_fbo);
  glDisable(GL_SCISSOR_TEST);
  // Source and destination have the same size, so nothing is scaled; GL also demands nearest
  // filtering when the mask includes depth or stencil.
  glBlitFramebuffer(sx, sy, sx + w, sy + h, dx, dy, dx + w, dy + h, mask, GL_NEAREST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

namespace {

// A buffer of at least `bytes`, replaced (not grown in place: the old content
// is not needed) when smaller.
void ensure_buffer(uint8_t** buffer, size_t* capacity, size_t bytes) {
  // A buffer passed in must come from malloc, as a smaller one is freed here. A request for 0
  // bytes still allocates one, so null means only that memory ran out.
  if (*buffer && *capacity >= bytes) return;
  std::free(*buffer);
  *buffer = static_cast<uint8_t*>(std::malloc(bytes ? bytes : 1));
  *capacity = *buffer ? bytes : 0;
}

}  // namespace

void gl_read_region(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t** colour, size_t* colour_capacity,
                    uint8_t** raw, size_t* raw_capacity) {
  if (!colour || !colour_capacity || !raw || !raw_capacity || w < 1 || h < 1) return;
  gl_flush_hires_tiles();
  const int32_t s = g_glr.vram_scale > 0 ? g_glr.vram_scale : 1;
  // The leading cast makes the whole product size_t: scale 4 with 1024 x 512 needs 16 * 524288 * 4
  // = 33554432 bytes.
  ensure_buffer(colour, colour_capacity, static_cast<size_t>(s) * s * w * h * 4);
  ensure_buffer(raw, raw_capacity, static_cast<size_t>(w) * h * 2);
  if (!*colour || !*raw) return;
  // Rows must be packed without gaps to fit the sizes above: 3 raw pixels take 6 bytes, which the
  // default alignment of 4 would pad to 8.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, g_glr.vram_fbo);
  glReadPixels(s * x, s * y, s * w, s * h, GL_RGBA, GL_UNSIGNED_BYTE, *colour);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, g_glr.r16_fbo);
  glReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, *raw);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

// The framebuffer is tested along with the position because an empty slot could hold a matching
// display_x.
GLuint gl_wide_target_find(int32_t display_x) {
  if (g_glr.wide_width == 0) return 0;
  for (const GlWideSlot& s : g_glr.wide)
    if (s.fbo && s.display_x == display_x) return s.fbo;
  return 0;
}

void postfx_release_gl() {
  post_slots_release_gl();
  // Deleting needs a context; without one the names are only forgotten, as the context's objects
  // went with it.
  if (g_glr.context) {
    for (GLuint* t : {&g_run.source_tex, &g_run.mask_tex, &g_run.eyes[0].tex, &g_run.eyes[1].tex})
      if (*t) glDeleteTextures(1, t);
    for (GLuint* f : {&g_run.mask_fbo, &g_run.eyes[0].fbo, &g_run.eyes[1].fbo})
      if (*f) glDeleteFramebuffers(1, f);
    if (glDeleteProgram) {
      if (g_run.fill_prog) glDeleteProgram(g_run.fill_prog);
      if (g_run.resample_prog) glDeleteProgram(g_run.resample_prog);
    }
  }
  // The counters stay; every name and size is forgotten.
  const uint64_t bloom = g_run.bloom_runs, reused = g_run.reused, aa = g_run.aa_runs;
  g_run = Runner{};
  g_run.bloom_runs = bloom;
  g_run.reused = reused;
  g_run.aa_runs = aa;
  // The captured record holds renderbuffer names of the same context, so it is dropped as well.
  g_mask_source = PostMaskSource{};
}

// Makes no GL delete calls and, unlike postfx_release_gl, sets the counters back to zero too.
void postfx_reset_for_tests() {
  post_slots_reset();
  g_run = Runner{};
  g_mask_source = PostMaskSource{};
}
