// Placing and allocating high-resolution display windows within the GPU's
// texture limit and the renderer's VRAM budget: one window replacing every
// tile, else one replacing the overlapping ones, else one beside them.
#include "gl/hires_window.h"

#include <algorithm>
#include <cstdio>

#include "gl/gl_internal.h"

namespace {

// Gives a range of display columns its own colour and depth-stencil target at the internal scale,
// held in g_glr.tiles. hires_window_fit clamps the request and returns a tile that already covers
// it; otherwise it widens the range to 64-column steps and tries up to three placements through
// hires_window_alloc. That function checks the limits before it touches GL, builds the target,
// copies in VRAM and the old tiles' pixels, and drops the replaced tiles last. The table stays
// packed, with its first tile_count entries in use.
int32_t window_scale() {
  return g_glr.internal_scale < 2 ? 1 : g_glr.internal_scale;
}

// Each column has 512 rows of 4 colour and 4 depth-stencil bytes, hence 4096. For 320 columns at
// scale 4 that is 16 * 4096 * 320 bytes, or 20 MiB; the casts keep the product in 64 bits.
uint64_t window_bytes(int32_t x0, int32_t x1, int32_t s) {
  return static_cast<uint64_t>(s) * static_cast<uint64_t>(s) * 4096ull * static_cast<uint64_t>(x1 - x0);
}

// Accepts a partly built tile, since names still 0 are skipped, and resets the entry so that no
// deleted name stays behind.
void delete_tile(GlHiresTile* t) {
  if (t->fbo) glDeleteFramebuffers(1, &t->fbo);
  if (t->rb) glDeleteRenderbuffers(1, &t->rb);
  if (t->tex) glDeleteTextures(1, &t->tex);
  *t = GlHiresTile{};
}

void blit_columns(GLuint from, int sx0, int sx1, int sh, GLuint to, int dx0, int dx1, int dh) {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, from);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, to);
  // The scissor test would clip the blit. It stays disabled afterwards, and framebuffer 0 is left
  // bound.
  glDisable(GL_SCISSOR_TEST);
  glBlitFramebuffer(sx0, 0, sx1, sh, dx0, 0, dx1, dh, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

const char* plural(int32_t n) {
  return n == 1 ? "" : "s";
}

}  // namespace

const GlHiresTile* hires_window_alloc(int32_t x0, int32_t x1, uint32_t replace_mask) {
  const int32_t s = window_scale();
  uint64_t bytes = window_bytes(x0, x1, s);
  int32_t staying = 0;
  for (int32_t i = 0; i < g_glr.tile_count; ++i) {
    // Replaced tiles are left out, so the count and the bytes describe the table as it will be
    // afterwards.
    if (replace_mask & (1u << i)) continue;
    ++staying;
    bytes += window_bytes(g_glr.tiles[i].x0, g_glr.tiles[i].x1, s);
  }
  if (staying > 3) return nullptr;
  const int32_t w = (x1 - x0) * s, h = 512 * s;
  // A limit of 0 turns this check off, and a budget of 0 does the same for the next one.
  if (g_glr.gpu_max_dim > 0 && (g_glr.gpu_max_dim < w || g_glr.gpu_max_dim < h)) return nullptr;
  if (g_glr.vram_budget != 0 && g_glr.vram_budget < bytes) return nullptr;

  GlHiresTile tile{x0, x1, 0, 0, s, 0};
  // Clears older errors so that the glGetError below reports on these allocations alone.
  gl_drain_errors();
  tile.tex = gl_create_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
  glGenRenderbuffers(1, &tile.rb);
  glBindRenderbuffer(GL_RENDERBUFFER, tile.rb);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  bool ok = glGetError() == GL_NO_ERROR;
  if (ok) {
    glGenFramebuffers(1, &tile.fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, tile.fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tile.tex, 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, tile.rb);
    g_glr.last_fbo_status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (g_glr.last_fbo_status != GL_FRAMEBUFFER_COMPLETE) {
      std::printf("quillrune: GL FBO incomplete (0x%X)\n", g_glr.last_fbo_status);
      glDeleteFramebuffers(1, &tile.fbo);
      tile.fbo = 0;
      ok = false;
    }
  }
  // The tile table has not been touched yet, so a failure leaves the existing windows usable and
  // the caller can try another placement.
  if (!ok) {
    delete_tile(&tile);
    if (!g_glr.hires_warned) {
      std::printf("quillrune: GL high-resolution window %dx%d failed to allocate; that display presents at 1x\n", w, h);
      g_glr.hires_warned = 1;
    }
    return nullptr;
  }

  // VRAM first, then the detail the overlapping tiles already hold.
  const int32_t ms = std::max(g_glr.vram_scale, 1);
  blit_columns(g_glr.vram_fbo, x0 * ms, x1 * ms, 512 * ms, tile.fbo, 0, w, h);
  for (int32_t i = 0; i < g_glr.tile_count; ++i) {
    const GlHiresTile& t = g_glr.tiles[i];
    const int32_t c0 = std::max(x0, t.x0), c1 = std::min(x1, t.x1);
    if (c1 <= c0) continue;
    // Both sides use s, so the existing tiles must have the current scale. With an old tile
    // [0,320), a new window [256,640) and scale 4, pixels 1024..1280 of the old one land at
    // 0..256.
    blit_columns(t.fbo, (c0 - t.x0) * s, (c1 - t.x0) * s, h, tile.fbo, (c0 - x0) * s, (c1 - x0) * s, h);
  }

  // Packs the survivors in place: kept never passes i, so a write hits just entries already moved
  // or deleted.
  int32_t kept = 0;
  for (int32_t i = 0; i < g_glr.tile_count; ++i) {
    if (replace_mask & (1u << i))
      delete_tile(&g_glr.tiles[i]);
    else
      g_glr.tiles[kept++] = g_glr.tiles[i];
  }
  for (int32_t i = kept; i < 4; ++i) g_glr.tiles[i] = GlHiresTile{};
  g_glr.tiles[kept] = tile;
  g_glr.tile_count = kept + 1;
  ++g_glr.hires_alloc_count;
  // The blits carried colour only, so the stencil is rebuilt once the pixels are in place.
  gl_rebuild_mask_stencil(tile.fbo, w, h, 0, 0, w, h);
  std::printf("quillrune: GL high-resolution window x=[%d,%d) at %dx: %dx%d (%llu MiB; %d tile%s)\n", x0, x1, s, w, h,
              static_cast<unsigned long long>(window_bytes(x0, x1, s) >> 20), g_glr.tile_count,
              plural(g_glr.tile_count));
  std::fflush(stdout);
  // Points into the table; a later allocation may move or delete this entry, so it should not be
  // held across one.
  return &g_glr.tiles[kept];
}

const GlHiresTile* hires_window_fit(int32_t x0, int32_t x1) {
  if (!g_glr.hires_window || !g_glr.ready) return nullptr;
  x0 = std::max(x0, 0);
  x1 = std::min(x1, 1024);
  if (x0 >= x1) return nullptr;
  g_glr.hires_span[0] = x0;
  g_glr.hires_span[1] = x1;
  gl_flush_hires_tiles();
  for (int32_t i = 0; i < g_glr.tile_count; ++i)
    if (g_glr.tiles[i].x0 <= x0 && g_glr.tiles[i].x1 >= x1) return &g_glr.tiles[i];

  // Rounds outwards to multiples of 64: [100,420) becomes [64,448).
  const int32_t a = x0 & ~63, b = std::min((x1 + 63) & ~63, 1024);
  int32_t u0 = a, u1 = b, v0 = a, v1 = b;
  uint32_t all = 0, overlapping = 0;
  for (int32_t i = 0; i < g_glr.tile_count; ++i) {
    const GlHiresTile& t = g_glr.tiles[i];
    all |= 1u << i;
    u0 = std::min(u0, t.x0);
    u1 = std::max(u1, t.x1);
    if (t.x1 > a && t.x0 < b) {
      overlapping |= 1u << i;
      v0 = std::min(v0, t.x0);
      v1 = std::max(v1, t.x1);
    }
  }
  // The first attempt spans the gaps too: a tile [0,320) and a request for [640,960) ask for
  // [0,960).
  const GlHiresTile* tile = hires_window_alloc(u0, u1, all);
  // Skipped when all tiles overlap, because that would repeat the request that just failed.
  if (!tile && overlapping && overlapping != all) tile = hires_window_alloc(v0, v1, overlapping);
  if (!tile && g_glr.tile_count > 0) tile = hires_window_alloc(a, b, 0);
  if (!tile && !g_glr.hires_warned) {
    std::printf(
        "quillrune: GL high-resolution window [%d,%d) at %dx does not fit beside %d tile%s (GPU limit %d, %llu MiB "
        "budget); that display presents at 1x\n",
        a, b, g_glr.internal_scale, g_glr.tile_count, plural(g_glr.tile_count), g_glr.gpu_max_dim,
        static_cast<unsigned long long>(g_glr.vram_budget >> 20));
    std::fflush(stdout);
    g_glr.hires_warned = 1;
  }
  return tile;
}
