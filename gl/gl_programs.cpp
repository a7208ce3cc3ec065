// Building the drawing programs, their vertex layouts and uniform locations, and
// the rendering options that set their uniforms.
#include "gl/gl_programs.h"

#include <initializer_list>

#include "gl/gl_api.h"
#include "gl/gl_draw_env.h"

// Looks up and caches uniform locations for the drawing programs, switches the textured program
// between its full and plain variants, and keeps the rendering options. Uniform values belong to a
// program object, so a switch copies them from the old variant to the new one, and an option
// change is written to both. The option setters store their value in g_opt and then push it, which
// flushes queued batches before any uniform changes. While the drawing environment is not ready,
// the value just stays in g_opt.
const GlDrawUniforms& gl_draw_uniforms(GlProgramKind kind, uint32_t program) {
  static GlDrawUniforms cache[3];
  static uint32_t cached_for[3];
  int i = kind == GLP_TEXTURED ? 1 : 0;
  // The plain twin has its own slot, so switching back and forth does not look up all locations
  // again each time.
  if (i == 1 && program && program == g_glr.textured_variants[1]) i = 2;
  if (cached_for[i] != program) {
    // GL answers -1 for a uniform the linked program does not use, which is why callers test for a
    // negative location before setting it.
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

// One vertex with a filter or a replacement texture is enough to need the full program; an empty
// batch counts as plain.
bool gl_textured_batch_plain(const GlTexVertex* v, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (v[i].filter != 0.0f || v[i].hd_mode != 0.0f) return false;
  return true;
}

void gl_use_textured_variant(bool plain) {
  // Falls back to the full program when the twin failed to build and its entry is 0.
  const int want = plain && g_glr.textured_variants[1] ? 1 : 0;
  if (want == g_glr.textured_variant) return;
  const GLuint from = g_glr.textured_variants[g_glr.textured_variant], to = g_glr.textured_variants[want];
  if (!from || !to) return;
  const GlDrawUniforms a = gl_draw_uniforms(GLP_TEXTURED, from);
  const GlDrawUniforms& b = gl_draw_uniforms(GLP_TEXTURED, to);
  // glUniform writes to the program in use, so the target must be bound before the copy, while the
  // glGetUniform calls name their source explicitly. The target stays bound afterwards.
  glUseProgram(to);
  // A uniform the plain twin lacks (the anisotropy, the replacement sampler)
  // is set on both programs where it is set at all.
  for (auto m : {&GlDrawUniforms::shift, &GlDrawUniforms::xoff, &GlDrawUniforms::xhalf, &GlDrawUniforms::xscale,
                 &GlDrawUniforms::xcenter, &GlDrawUniforms::zbias}) {
    if (a.*m < 0 || b.*m < 0) continue;
    GLfloat v = 0.0f;
    glGetUniformfv(from, a.*m, &v);
    glUniform1f(b.*m, v);
  }
  // Integers and samplers need the integer calls, since GL rejects glUniform1f on them.
  for (auto m : {&GlDrawUniforms::dither, &GlDrawUniforms::accurate, &GlDrawUniforms::bcls, &GlDrawUniforms::badd,
                 &GlDrawUniforms::semipass, &GlDrawUniforms::semimode, &GlDrawUniforms::maskset,
                 &GlDrawUniforms::aniso, &GlDrawUniforms::vram, &GlDrawUniforms::palette, &GlDrawUniforms::hd}) {
    if (a.*m < 0 || b.*m < 0) continue;
    GLint v = 0;
    glGetUniformiv(from, a.*m, &v);
    glUniform1i(b.*m, v);
  }
  // The index and the program in use change together, because the next switch reads its source
  // values through this index.
  g_glr.textured_variant = want;
  g_glr.programs[GLP_TEXTURED] = to;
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
  // Setting uniforms means binding each program in turn, so the caller's program is remembered and
  // bound again at the end.
  GLint cur = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &cur);
  // The textured program's twin takes the options too.
  const bool twin = textured_program && (textured_program == g_glr.textured_variants[0] ||
                                         textured_program == g_glr.textured_variants[1]);
  // Either variant may be passed in, and both are then updated. A textured program that is neither
  // is updated alone, and zero entries are skipped.
  const uint32_t progs[3] = {untextured_program, twin ? g_glr.textured_variants[0] : textured_program,
                             twin ? g_glr.textured_variants[1] : 0};
  for (int i = 0; i < 3; ++i) {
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
  // Clamped to 1 to 16: 0 becomes 1 and 32 becomes 16.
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
  // Modes 1 and 2 are kept and any other value turns dithering off, so 3 is stored as 0.
  int32_t m = (mode == 1 || mode == 2) ? mode : 0;
  // An unchanged mode returns here and spares the batches a needless flush.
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
// Restores the stored defaults only; the programs keep their current uniforms until the options
// are next applied.
void gl_options_reset() {
  g_opt = Options{};
}
