// Building the drawing programs, their vertex layouts and uniform locations, and
// the rendering options that set their uniforms.
#include "gl/gl_programs.h"

#include "gl/gl_api.h"
#include "gl/gl_draw_env.h"

const GlDrawUniforms& gl_draw_uniforms(GlProgramKind kind, uint32_t program) {
  static GlDrawUniforms cache[2];
  static uint32_t cached_for[2];
  int i = kind == GLP_TEXTURED ? 1 : 0;
  if (cached_for[i] != program) {
    auto loc = [program](const char* n) { return static_cast<int32_t>(glGetUniformLocation(program, n)); };
    GlDrawUniforms& u = cache[i];
    u.shift = loc("u_shift");
    u.xoff = loc("u_xoff");
    u.xhalf = loc("u_xhalf");
    u.xscale = loc("u_xscale");
    u.xcenter = loc("u_xcenter");
    u.zbias = loc("u_zbias");
    u.dither = loc("u_dither");
    u.accurate = loc("u_accurate");
    u.bcls = loc("u_bcls");
    u.badd = loc("u_badd");
    u.semipass = loc("u_semipass");
    u.semimode = loc("u_semimode");
    u.maskset = loc("u_maskset");
    u.aniso = loc("u_aniso");
    u.vram = loc("u_vram");
    u.palette = loc("u_palette");
    u.hd = loc("u_hd_texture");
    cached_for[i] = program;
  }
  return cache[i];
}

// ---- rendering options ----

namespace {

struct Options {
  int32_t lod_on = 0;
  int32_t aniso = 1;
  int32_t accurate = 1;
  int32_t dither = 1;
};
Options g_opt;

// Flushes everything drawn with the old value, then sets the uniforms on both
// programs and puts the caller's program back.
void push_options() {
  if (!gl_draw_env_ready()) return;
  gl_flush_untextured();
  gl_flush_textured();
  gl_flush_hires_tiles();
  gl_options_apply(gl_env_program(GLP_UNTEXTURED), gl_env_program(GLP_TEXTURED));
}

}  // namespace

void gl_options_apply(uint32_t untextured_program, uint32_t textured_program) {
  GLint cur = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &cur);
  const uint32_t progs[2] = {untextured_program, textured_program};
  for (int i = 0; i < 2; ++i) {
    if (!progs[i]) continue;
    const GlDrawUniforms& u = gl_draw_uniforms(i ? GLP_TEXTURED : GLP_UNTEXTURED, progs[i]);
    glUseProgram(progs[i]);
    if (u.accurate >= 0) glUniform1i(u.accurate, g_opt.accurate);
    if (u.dither >= 0) glUniform1i(u.dither, g_opt.dither);
    if (u.aniso >= 0) glUniform1i(u.aniso, g_opt.aniso);
  }
  glUseProgram(static_cast<GLuint>(cur));
}

void texture_lod(int32_t enabled, int32_t anisotropy) {
  gl_env_sync_call("texture_lod");
  int32_t n = anisotropy < 2 ? 1 : (anisotropy > 16 ? 16 : anisotropy);
  g_opt.lod_on = enabled != 0;
  g_opt.aniso = n;
  push_options();
}

void accurate_blending(int32_t enabled) {
  gl_env_sync_call("accurate_blending");
  g_opt.accurate = enabled != 0;
  push_options();
}

void dithering(int32_t mode) {
  gl_env_sync_call("dithering");
  int32_t m = (mode == 1 || mode == 2) ? mode : 0;
  if (m == g_opt.dither) return;
  g_opt.dither = m;
  push_options();
}

int32_t texture_lod_value() {
  return g_opt.lod_on;
}
int32_t texture_lod_max() {
  return g_opt.aniso;
}
int32_t accurate_blending_enabled() {
  return g_opt.accurate;
}
int32_t dithering_enabled() {
  return g_opt.dither;
}
void gl_options_reset() {
  g_opt = Options{};
}
