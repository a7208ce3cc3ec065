// Building the drawing programs, their vertex layouts and uniform locations, and
// the rendering options that set their uniforms.
#include "gl/gl_programs.h"

#include <cstddef>
#include <cstdio>

#include "gl/gl_api.h"
#include "gl/gl_draw_env.h"

namespace {

uint32_t compile(uint32_t type, const char* src, char* log, int log_size) {
  GLuint sh = glCreateShader(type);
  glShaderSource(sh, 1, &src, nullptr);
  glCompileShader(sh);
  GLint ok = 0;
  glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    if (log && log_size > 0) glGetShaderInfoLog(sh, log_size, nullptr, log);
    glDeleteShader(sh);
    return 0;
  }
  return sh;
}

}  // namespace

uint32_t gl_program_build(GlProgramKind kind, char* log, int log_size) {
  if (log && log_size > 0) log[0] = 0;
  const GlProgramSource& src = gl_program_source(kind);
  uint32_t vs = compile(GL_VERTEX_SHADER, src.vertex, log, log_size);
  if (!vs) return 0;
  uint32_t fs = compile(GL_FRAGMENT_SHADER, src.fragment, log, log_size);
  if (!fs) {
    glDeleteShader(vs);
    return 0;
  }
  GLuint prog = glCreateProgram();
  glAttachShader(prog, vs);
  glAttachShader(prog, fs);
  if (kind == GLP_TEXTURED) {
    glBindFragDataLocationIndexed(prog, 0, 0, "frag");
    glBindFragDataLocationIndexed(prog, 0, 1, "blend_factor");
  }
  glLinkProgram(prog);
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(prog, GL_LINK_STATUS, &ok);
  if (!ok) {
    if (log && log_size > 0) glGetProgramInfoLog(prog, log_size, nullptr, log);
    glDeleteProgram(prog);
    return 0;
  }
  // Samplers sit on fixed units for the program's whole life.
  GLint cur = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &cur);
  glUseProgram(prog);
  auto unit = [prog](const char* name, int u) {
    GLint loc = glGetUniformLocation(prog, name);
    if (loc >= 0) glUniform1i(loc, u);
  };
  unit("u_vram", 0);
  unit("u_palette", 1);
  unit("u_hd_texture", 2);
  unit("u_src", 0);
  unit("u_hr", 0);
  auto one = [prog](const char* name, float v) {
    GLint loc = glGetUniformLocation(prog, name);
    if (loc >= 0) glUniform1f(loc, v);
  };
  one("u_xscale", 1.0f);
  one("u_xhalf", 512.0f);
  glUseProgram(static_cast<GLuint>(cur));
  return prog;
}

namespace {

void attrib(int loc, int n, size_t stride, size_t offset) {
  glEnableVertexAttribArray(static_cast<GLuint>(loc));
  glVertexAttribPointer(static_cast<GLuint>(loc), n, GL_FLOAT, GL_FALSE, static_cast<GLsizei>(stride),
                        reinterpret_cast<const void*>(offset));
}

}  // namespace

void gl_untex_vertex_layout() {
  attrib(0, 2, sizeof(GlUntexVertex), offsetof(GlUntexVertex, x));
  attrib(1, 4, sizeof(GlUntexVertex), offsetof(GlUntexVertex, r));
}

void gl_tex_vertex_layout() {
  static const struct {
    int n;
    size_t off;
  } kAttrs[14] = {
      {2, offsetof(GlTexVertex, x)},       {2, offsetof(GlTexVertex, u)},      {4, offsetof(GlTexVertex, r)},
      {2, offsetof(GlTexVertex, tpage_x)}, {2, offsetof(GlTexVertex, clut_x)}, {1, offsetof(GlTexVertex, depth)},
      {1, offsetof(GlTexVertex, raw)},     {4, offsetof(GlTexVertex, umin)},   {1, offsetof(GlTexVertex, semi)},
      {1, offsetof(GlTexVertex, q)},       {1, offsetof(GlTexVertex, twin)},   {4, offsetof(GlTexVertex, hd_x)},
      {1, offsetof(GlTexVertex, hd_mode)}, {1, offsetof(GlTexVertex, filter)},
  };
  for (int i = 0; i < 14; ++i) attrib(i, kAttrs[i].n, sizeof(GlTexVertex), kAttrs[i].off);
}

void gl_rect_vertex_layout() {
  attrib(0, 2, 2 * sizeof(float), 0);
}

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
