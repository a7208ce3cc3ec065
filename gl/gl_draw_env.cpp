// The drawing half's view of the renderer: surfaces, scales and coherence
// records. This module keeps its own minimal set (one scaled target, the R16UI
// word texture, the programs) for a context that start-up hands it.
#include "gl/gl_draw_env.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "content/texpack.h"
#include "gl/gl_api.h"
#include "gl/gl_batch.h"
#include "gl/gl_draw.h"
#include "gl/gl_wide.h"
#include "gpu/widescreen.h"
#include "mods/mod_runtime.h"

namespace {

struct Env {
  bool ready = false;
  int32_t scale = 1;
  uint32_t programs[GLP_COUNT] = {};
  uint32_t fbo = 0, color = 0, depth = 0, r16 = 0, r16_fbo = 0, placeholder = 0;
  uint32_t scratch = 0;
  int32_t scratch_w = 0, scratch_h = 0;
  int32_t area[4] = {0, 0, 1023, 511};
  GlRect stale{}, hires{}, gpu_dirty{};
  bool gl_ahead = false;
  bool hd = false, dual = false, d24 = false, bloom = false;
  int32_t filter = 0, ablate = 0;
  bool twin_batching = false, wide_fast = false;
  uint16_t* cpu = nullptr;
  std::vector<GlRect> pending;
  GlWideBinding wide{};
  uint32_t frame = 0;
  uint64_t drawn_tiles[32] = {};
};
Env g_env;

GlDrawServices g_services;

const uint16_t* svc_bank_select(uint32_t i, int32_t* w, int32_t* h) {
  return mod_texture_bank_select(i, w, h);
}
bool svc_bank_applies(bool s, int32_t c, int32_t m) {
  return mod_texture_bank_applies(s, c, m);
}
bool svc_session() {
  return title_profile_session();
}
bool svc_flag48() {
  return title_profile_flag48();
}
int32_t svc_lookup(uint32_t p, uint32_t cx, uint32_t cy, const TexelBox* b, uint32_t w, bool s, TexpackLookup* o) {
  return texpack_lookup_gl(p, cx, cy, b, w, s, o);
}
void svc_release(TexpackLookup* l) {
  texpack_lookup_release(l);
}
int svc_class() {
  return ws_packet_class();
}
int svc_flat() {
  return ws_nw_flat_backdrop();
}
int svc_split() {
  return ws_split_wide_width();
}
int svc_nwgl() {
  return ws_nw_gl_active();
}
int svc_flags() {
  return ws_primitive_ring_flags();
}
int32_t svc_tiles(const GlHiresTile** t) {
  return hires_window_tiles(t);
}
int32_t svc_edge() {
  return ws_nw_textured_edge_scale();
}

void make_tex(uint32_t* tex, GLenum ifmt, int32_t w, int32_t h, GLenum fmt, GLenum type) {
  glGenTextures(1, tex);
  glBindTexture(GL_TEXTURE_2D, *tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(ifmt), w, h, 0, fmt, type, nullptr);
}

}  // namespace

GlDrawServices& gl_draw_services() {
  if (!g_services.bank_select) gl_draw_services_reset();
  return g_services;
}

void gl_draw_services_reset() {
  g_services = GlDrawServices{svc_bank_select, svc_bank_applies, svc_session, svc_flag48, svc_lookup, svc_release,
                              svc_class,       svc_flat,         svc_split,   svc_nwgl,   svc_flags,  svc_tiles,
                              svc_edge};
}

// ---- set-up ----

bool gl_draw_env_open(uint16_t* cpu_vram, int32_t scale) {
  g_env = Env{};
  g_env.scale = std::max(scale, 1);
  g_env.cpu = cpu_vram;
  for (int k = 0; k < GLP_COUNT; ++k) {
    g_env.programs[k] = gl_program_build(static_cast<GlProgramKind>(k));
    if (!g_env.programs[k]) return false;
  }
  const int32_t s = g_env.scale;
  make_tex(&g_env.color, GL_RGBA8, 1024 * s, 512 * s, GL_RGBA, GL_UNSIGNED_BYTE);
  glGenRenderbuffers(1, &g_env.depth);
  glBindRenderbuffer(GL_RENDERBUFFER, g_env.depth);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, 1024 * s, 512 * s);
  glGenFramebuffers(1, &g_env.fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, g_env.fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, g_env.color, 0);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, g_env.depth);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return false;
  glClearColor(0, 0, 0, 0);
  glClearStencil(0);
  glClearDepth(1.0);
  glStencilMask(0xFF);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  make_tex(&g_env.r16, GL_R16UI, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT);
  glGenFramebuffers(1, &g_env.r16_fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, g_env.r16_fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, g_env.r16, 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return false;
  make_tex(&g_env.placeholder, GL_RGBA8, 1024, 512, GL_RGBA, GL_UNSIGNED_BYTE);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  g_env.ready = true;
  gl_options_apply(g_env.programs[GLP_UNTEXTURED], g_env.programs[GLP_TEXTURED]);
  g_env.pending.push_back(GlRect{0, 0, 1023, 511, true});
  return true;
}

void gl_draw_env_close() {
  if (!g_env.ready) return;
  gl_batch_reset();
  gl_wide_reset();
  gl_batch_release();
  gl_banks_release();
  for (uint32_t& p : g_env.programs)
    if (p) glDeleteProgram(p);
  uint32_t texs[] = {g_env.color, g_env.r16, g_env.placeholder, g_env.scratch};
  glDeleteTextures(4, texs);
  glDeleteRenderbuffers(1, &g_env.depth);
  uint32_t fbos[] = {g_env.fbo, g_env.r16_fbo};
  glDeleteFramebuffers(2, fbos);
  g_env = Env{};
}

void gl_draw_env_set_modes(bool hd, bool dual, bool d24, bool bloom) {
  g_env.hd = hd;
  g_env.dual = dual;
  g_env.d24 = d24;
  g_env.bloom = bloom;
}

void gl_draw_env_set_area(int32_t l, int32_t t, int32_t r, int32_t b) {
  // Pending primitives were clipped to the old area.
  gl_flush_untextured();
  gl_flush_textured();
  gl_pgxp_depth_invalidate(1);
  g_env.area[0] = std::clamp(l, 0, 1023);
  g_env.area[1] = std::clamp(t, 0, 511);
  g_env.area[2] = std::clamp(r, 0, 1023);
  g_env.area[3] = std::clamp(b, 0, 511);
}

void gl_draw_env_set_filter(int32_t f) {
  g_env.filter = f;
}

void gl_draw_env_set_wide(const GlWideBinding& w) {
  g_env.wide = w;
}

void gl_draw_env_mark_cpu_dirty(int32_t x, int32_t y, int32_t w, int32_t h) {
  for (int32_t yy = 0; yy < h; yy += 512 - ((y + yy) & 511))
    for (int32_t xx = 0; xx < w; xx += 1024 - ((x + xx) & 1023)) {
      const int32_t px = (x + xx) & 1023, py = (y + yy) & 511;
      const int32_t pw = std::min(w - xx, 1024 - px), ph = std::min(h - yy, 512 - py);
      g_env.pending.push_back(GlRect{px, py, px + pw - 1, py + ph - 1, true});
    }
}

// Reads the GL words back (after packing the scaled target into R16UI).
void gl_draw_env_read_vram(uint16_t* out) {
  gl_flush_untextured();
  gl_flush_textured();
  gl_env_stale_texture_rect() = GlRect{0, 0, 1023, 511, true};
  gl_upload_dirty_rect();
  glBindFramebuffer(GL_READ_FRAMEBUFFER, g_env.r16_fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 2);
  glReadPixels(0, 0, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT, out);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Reads the scaled RGBA8 target (1024 s x 512 s x 4 bytes).
void gl_draw_env_read_scaled(uint8_t* out) {
  gl_flush_untextured();
  gl_flush_textured();
  glBindFramebuffer(GL_READ_FRAMEBUFFER, g_env.fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, 1024 * g_env.scale, 512 * g_env.scale, GL_RGBA, GL_UNSIGNED_BYTE, out);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Reads the scaled stencil (1024 s x 512 s bytes).
void gl_draw_env_read_stencil(uint8_t* out) {
  gl_flush_untextured();
  gl_flush_textured();
  glBindFramebuffer(GL_READ_FRAMEBUFFER, g_env.fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, 1024 * g_env.scale, 512 * g_env.scale, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, out);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// ---- readers ----

bool gl_draw_env_ready() {
  return g_env.ready;
}
uint32_t gl_env_program(GlProgramKind kind) {
  return g_env.programs[kind];
}
void gl_env_sync_call(const char*) {}
int32_t gl_env_vram_scale() {
  return g_env.scale;
}
int32_t gl_env_internal_scale() {
  return g_env.scale;
}
uint32_t gl_env_vram_fbo() {
  return g_env.fbo;
}
uint32_t gl_env_vram_color_tex() {
  return g_env.color;
}
uint32_t gl_env_vram_r16_tex() {
  return g_env.r16;
}
uint32_t gl_env_hd_placeholder() {
  return g_env.placeholder;
}
uint32_t gl_env_vao() {
  return gl_batch_vao(false);
}
uint32_t gl_env_vbo() {
  return gl_batch_vbo(false);
}

uint32_t gl_env_texture_ensure(uint32_t* tex, int32_t* tw, int32_t* th, int32_t w, int32_t h, const char*) {
  if (*tex && *tw >= w && *th >= h) return *tex;
  const int32_t nw = std::max(w, *tw), nh = std::max(h, *th);
  if (*tex) glDeleteTextures(1, tex);
  make_tex(tex, GL_RGBA8, nw, nh, GL_RGBA, GL_UNSIGNED_BYTE);
  *tw = nw;
  *th = nh;
  return *tex;
}

uint32_t* gl_env_copy_scratch(int32_t** tw, int32_t** th) {
  *tw = &g_env.scratch_w;
  *th = &g_env.scratch_h;
  return &g_env.scratch;
}

void gl_env_draw_area(int32_t* l, int32_t* t, int32_t* r, int32_t* b) {
  *l = g_env.area[0];
  *t = g_env.area[1];
  *r = g_env.area[2];
  *b = g_env.area[3];
}
bool gl_env_render_pass_rect(int32_t*, int32_t*, int32_t*, int32_t*) {
  return false;
}
bool gl_env_hd_mode() {
  return g_env.hd;
}
bool gl_env_cpu_auth_dual() {
  return g_env.dual;
}
bool gl_env_display24() {
  return g_env.d24;
}
bool gl_env_extra_pass_drawing() {
  return false;
}
bool gl_env_framegen_drawing() {
  return framegen_drawing() != 0;
}
bool gl_env_bloom_tagging() {
  return g_env.bloom;
}
int32_t gl_env_texture_filter() {
  return g_env.filter;
}
int32_t gl_env_ws_ablate() {
  return g_env.ablate;
}
bool gl_env_texture_window_batching() {
  return g_env.twin_batching;
}
bool gl_env_wide_fast() {
  return g_env.wide_fast;
}
uint32_t gl_env_frame() {
  return g_env.frame;
}
bool gl_env_hires_window_mode() {
  return false;
}

// ---- coherence ----

// Pending CPU writes go to both surfaces: the words, and the colour at scale
// with the stencil bit rebuilt from the mask bit.
void gl_upload_cpu_vram() {
  if (g_env.pending.empty() || !g_env.cpu) return;
  const int32_t s = g_env.scale;
  for (const GlRect& r : g_env.pending) {
    const int32_t w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
    glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 1024);
    glBindTexture(GL_TEXTURE_2D, g_env.r16);
    glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                    g_env.cpu + r.y0 * 1024 + r.x0);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const uint16_t p = g_env.cpu[(r.y0 + y) * 1024 + r.x0 + x];
        uint8_t* q = &rgba[(static_cast<size_t>(y) * w + x) * 4];
        q[0] = static_cast<uint8_t>((p & 31) << 3);
        q[1] = static_cast<uint8_t>(((p >> 5) & 31) << 3);
        q[2] = static_cast<uint8_t>(((p >> 10) & 31) << 3);
        q[3] = (p & 0x8000) ? 255 : 0;
      }
    uint32_t tmp = 0;
    make_tex(&tmp, GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    GLuint rf = 0;
    glGenFramebuffers(1, &rf);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, rf);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tmp, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g_env.fbo);
    glDisable(GL_SCISSOR_TEST);
    glBlitFramebuffer(0, 0, w, h, r.x0 * s, r.y0 * s, (r.x1 + 1) * s, (r.y1 + 1) * s, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &rf);
    glDeleteTextures(1, &tmp);
    gl_rebuild_mask_stencil(g_env.fbo, 1024 * s, 512 * s, r.x0 * s, r.y0 * s, w * s, h * s, g_env.color);
  }
  g_env.pending.clear();
}

void gl_upload_dirty_rect() {
  GlRect& r = g_env.stale;
  if (!r.valid) return;
  glBindFramebuffer(GL_FRAMEBUFFER, g_env.r16_fbo);
  glViewport(0, 0, 1024, 512);
  glEnable(GL_SCISSOR_TEST);
  glScissor(r.x0, r.y0, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1);
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  const uint32_t prog = g_env.programs[GLP_PACK];
  glUseProgram(prog);
  glUniform1i(glGetUniformLocation(prog, "u_scale"), g_env.scale);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, g_env.color);
  glBindVertexArray(gl_empty_vao());
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glDisable(GL_SCISSOR_TEST);
  glUseProgram(0);
  glBindVertexArray(0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  r = GlRect{};
}

void gl_display_mode_sync() {}

bool gl_render_pass_guard(const char*, int32_t, int32_t, int32_t, int32_t) {
  return false;
}

void gl_clear_rect(int32_t x, int32_t y, int32_t w, int32_t h, float r, float g, float b) {
  if (w <= 0 || h <= 0) return;
  const int32_t s = g_env.scale;
  glEnable(GL_SCISSOR_TEST);
  glScissor(x * s, y * s, w * s, h * s);
  glClearColor(r, g, b, 0.0f);
  glClearStencil(0);
  glStencilMask(0xFF);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  const int32_t x1 = std::min(x + w - 1, 1023), y1 = std::min(y + h - 1, 511);
  auto grow = [&](GlRect& rr) {
    if (!rr.valid) rr = GlRect{x, y, x1, y1, true};
    else rr = GlRect{std::min(rr.x0, x), std::min(rr.y0, y), std::max(rr.x1, x1), std::max(rr.y1, y1), true};
  };
  grow(g_env.stale);
  if (!g_env.hd && !g_env.dual && !g_env.d24) grow(g_env.gpu_dirty);
}

GlRect& gl_env_stale_texture_rect() {
  return g_env.stale;
}
GlRect& gl_env_hires_dirty_rect() {
  return g_env.hires;
}
GlRect& gl_env_gpu_dirty_rect() {
  return g_env.gpu_dirty;
}
void gl_env_note_gl_ahead() {
  g_env.gl_ahead = true;
}
void gl_env_coh_append(int32_t, int32_t, int32_t, int32_t, int32_t) {}
void gl_env_drawn_tiles_set(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  for (int32_t ty = y0 >> 4; ty <= (y1 >> 4) && ty < 32; ++ty)
    for (int32_t tx = x0 >> 4; tx <= (x1 >> 4) && tx < 64; ++tx) g_env.drawn_tiles[ty] |= 1ull << tx;
}
uint64_t gl_draw_env_tiles_row(int32_t row) {
  return g_env.drawn_tiles[row & 31];
}

const GlWideBinding& gl_env_wide() {
  return g_env.wide;
}
void gl_wide_stencil_setup() {}
uint32_t gl_env_wide_color_tex(int32_t) {
  return 0;
}
int32_t gl_env_hires_tiles(const GlHiresTile** tiles) {
  return gl_draw_services().hires_tiles(tiles);
}
