// The textured draw core: filter and texel limits, the texture-page hazard
// check, HD replacement textures and their cache, the blend code, PGXP depth and
// the vertex assembly; and mod texture banks that replace live VRAM as source.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "content/texpack.h"
#include "gl/gl_api.h"
#include "gl/gl_batch.h"
#include "gl/gl_draw.h"
#include "gl/gl_draw_env.h"
#include "gl/gl_wide.h"

// Turns one textured triangle into three batch vertices, settling its texel source, filter, texel
// box, blend code and depth handling on the way. The source is live VRAM, a bank texture chosen
// beforehand through select_texture_bank and kept in g_bank, or, in HD mode without a bank, a
// replacement from the g_hd cache. Pending untextured work is flushed before the vertices are
// reserved, so the two kinds of batch keep their submission order. Bank textures are made once and
// kept, while cached replacements are evicted by age under a byte budget.
void gl_flush_hires_tiles();

namespace {

// Allocated by the first non-zero selection that passes its checks, then filled one bank at a
// time.
uint32_t* g_banks;  // 65536 GL textures by bank index, 0 = not made
uint32_t g_bank;    // current bank texture (0 = live VRAM)
bool g_live_clut;

// One cached replacement, keyed by id0 and id1. A zero tex marks a free slot, and stamp is the
// g_hd_clock value of the last use, so the smallest stamp is evicted first.
struct HdEntry {
  uint64_t id0, id1, stamp;
  uint32_t tex;
  uint64_t bytes;
  int32_t w, h;
};
HdEntry g_hd[256];
uint64_t g_hd_bytes, g_hd_clock;
// 128 MiB, counted as width x height x 4: two 4096 x 4096 images of 64 MiB each fill it exactly.
constexpr uint64_t kHdBudget = 0x8000000;

// Blend code: opaque -1; mode 2 or any mode under check_mask draws as itself
// in two passes; the other modes blend per texel with dual-source blending.
int32_t blend_code(int32_t semi, uint32_t check_mask) {
  if (semi < 0) return -1;
  if (semi == 2 || check_mask) return semi;
  // Modes 0, 1 and 3 share this code, so they can sit in one batch state; the semi value in each
  // vertex still tells them apart.
  return 4;
}

bool rect_in_flight() {
  return gl_draw_state().rect_active;
}

// Returns the texture for a hit, or 0 when it cannot be cached. The ids are compared before the
// pixels are checked, so a hit without pixels succeeds as long as its entry is still present.
uint32_t hd_lookup_texture(const TexpackLookup& hit) {
  for (HdEntry& e : g_hd)
    if (e.tex && e.id0 == hit.id0 && e.id1 == hit.id1) {
      e.stamp = ++g_hd_clock;
      texpack_stat_bump();
      return e.tex;
    }
  const int32_t limit = 16384;
  const uint64_t bytes = static_cast<uint64_t>(hit.width) * static_cast<uint64_t>(hit.height) * 4;
  if (!hit.pixels || hit.width < 1 || hit.height < 1 || hit.width > limit || hit.height > limit ||
      hit.row_bytes != 4 * hit.width || bytes > kHdBudget)
    return 0;
  // Evicts the least recently used entries until a slot is free and the new image fits. An image
  // larger than the whole budget was refused above, so an emptied cache has room and the loop
  // ends.
  for (;;) {
    HdEntry* free_entry = nullptr;
    for (HdEntry& e : g_hd)
      if (!e.tex) {
        free_entry = &e;
        break;
      }
    if (free_entry && g_hd_bytes + bytes <= kHdBudget) break;
    HdEntry* oldest = nullptr;
    for (HdEntry& e : g_hd)
      if (e.tex && (!oldest || e.stamp < oldest->stamp)) oldest = &e;
    if (!oldest) break;
    // Pending batches may still name the texture about to be deleted, so they are drawn first.
    gl_flush_untextured();
    gl_flush_textured();
    gl_flush_hires_tiles();
    glDeleteTextures(1, &oldest->tex);
    g_hd_bytes -= oldest->bytes;
    *oldest = HdEntry{};
    texpack_stat_bump2(1);
  }
  HdEntry* slot = nullptr;
  for (HdEntry& e : g_hd)
    if (!e.tex) {
      slot = &e;
      break;
    }
  if (!slot) return 0;
  // Drains older errors so that the check after the upload reports on this texture alone.
  while (glGetError() != GL_NO_ERROR) {
  }
  glActiveTexture(GL_TEXTURE2);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  GLuint tex = gl_create_texture(GL_RGBA8, hit.width, hit.height, GL_RGBA, GL_UNSIGNED_BYTE, hit.pixels);
  glActiveTexture(GL_TEXTURE0);
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &tex);
    return 0;
  }
  *slot = HdEntry{hit.id0, hit.id1, ++g_hd_clock, tex, bytes, hit.width, hit.height};
  g_hd_bytes += bytes;
  texpack_stat_bump2(0);
  return tex;
}

}  // namespace

// ---- texture banks ----

uint32_t gl_current_bank() {
  return g_bank;
}
bool gl_bank_live_clut() {
  return g_live_clut;
}

// Bank 0 means live VRAM and succeeds even before the renderer is ready. Just the low 16 bits
// count, so 0x10000 selects bank 0 too. A return of 0 leaves g_bank unchanged.
int32_t select_texture_bank(uint32_t index) {
  gl_env_sync_call("select_texture_bank");
  g_live_clut = false;
  const uint32_t i = index & 0xFFFF;
  if (i == 0) {
    g_bank = 0;
    return 1;
  }
  const GlDrawServices& sv = gl_draw_services();
  if (!gl_draw_env_ready() || gl_env_hd_mode()) return 0;
  if (gl_env_cpu_auth_dual() && !(sv.profile_session() && sv.profile_flag48())) return 0;
  if (!g_banks) g_banks = new uint32_t[65536]();
  if (!g_banks[i]) {
    int32_t w = 0, h = 0;
    const uint16_t* texels = sv.bank_select(i, &w, &h);
    if (!texels || w < 1 || h < 1) return 0;
    while (glGetError() != GL_NO_ERROR) {
    }
    GLint align = 4, row = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &align);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row);
    glActiveTexture(GL_TEXTURE0);
    // Rows of 16-bit texels need not be multiples of four bytes: a width of 3 is 6 bytes, which an
    // alignment of 4 would read as 8. The caller's values are put back before the error check, so
    // both outcomes restore them.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    GLuint tex = gl_create_texture(GL_R16UI, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, texels);
    glPixelStorei(GL_UNPACK_ALIGNMENT, align);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, row);
    if (glGetError() != GL_NO_ERROR) {
      glDeleteTextures(1, &tex);
      return 0;
    }
    g_banks[i] = tex;
  }
  g_bank = g_banks[i];
  return 1;
}

int32_t select_texture_bank_live_clut(int32_t index) {
  gl_env_sync_call("select_texture_bank_live_clut");
  int32_t r = select_texture_bank(static_cast<uint32_t>(index));
  // Set after the call because select_texture_bank clears the flag on entry.
  if ((index & 0xFFFF) != 0 && r) g_live_clut = true;
  return r;
}

// Forgets the names without deleting any texture, which is the job of gl_banks_release; the
// g_banks array stays allocated for reuse.
void gl_banks_forget() {
  if (g_banks) std::memset(g_banks, 0, 65536 * sizeof(uint32_t));
  g_bank = 0;
  g_live_clut = false;
  std::memset(g_hd, 0, sizeof g_hd);
  g_hd_bytes = 0;
}

void gl_banks_release() {
  if (g_banks) {
    for (uint32_t i = 0; i < 65536; ++i)
      if (g_banks[i]) glDeleteTextures(1, &g_banks[i]);
    delete[] g_banks;
    g_banks = nullptr;
  }
  g_bank = 0;
  g_live_clut = false;
  for (HdEntry& e : g_hd)
    if (e.tex) glDeleteTextures(1, &e.tex);
  std::memset(g_hd, 0, sizeof g_hd);
  g_hd_bytes = 0;
}

// Leaves the stamp alone, so asking does not change the eviction order. Either size pointer may be
// null.
int32_t hd_texture_cache_find(uint64_t id0, uint64_t id1, int32_t* width, int32_t* height) {
  for (const HdEntry& e : g_hd)
    if (e.tex && e.id0 == id0 && e.id1 == id1) {
      if (width) *width = e.w;
      if (height) *height = e.h;
      return 1;
    }
  return 0;
}

// Texture packs change under the cache (a session ends, a pack reloads), so
// their side can drop every cached replacement; batches that still name one
// are drawn first.
void clear_hd_texture_cache() {
  gl_env_sync_call("clear_hd_texture_cache");
  // The flushes and deletions need a ready renderer; otherwise just the records are cleared.
  if (gl_draw_env_ready()) {
    gl_flush_untextured();
    gl_flush_textured();
    gl_flush_hires_tiles();
    for (HdEntry& e : g_hd)
      if (e.tex) glDeleteTextures(1, &e.tex);
  }
  std::memset(g_hd, 0, sizeof g_hd);
  g_hd_bytes = 0;
}

// ---- texel limits ----

TexelBox gl_texel_limits(const float xs[3], const float ys[3], int32_t us[3], int32_t vs[3], bool perspective) {
  // The box is inclusive, and us and vs may be changed in place, so callers pass copies. With
  // perspective the plain minimum and maximum are used, wrapped to 0..255, and the coordinates
  // stay as they are.
  int32_t lo[2], hi[2];
  int32_t* c[2] = {us, vs};
  for (int a = 0; a < 2; ++a) {
    lo[a] = std::min({c[a][0], c[a][1], c[a][2]});
    hi[a] = std::max({c[a][0], c[a][1], c[a][2]});
  }
  if (perspective) return TexelBox{lo[0] & 0xFF, lo[1] & 0xFF, hi[0] & 0xFF, hi[1] & 0xFF};
  // Gradient of each coordinate along x (when it does not change along y) or y.
  const float ax = xs[1] - xs[0], ay = ys[1] - ys[0], bx = xs[2] - xs[0], by = ys[2] - ys[0];
  const float area = ax * by - ay * bx;
  int sign[2] = {0, 0};
  for (int a = 0; a < 2; ++a) {
    // A triangle without area has no gradient, so both signs stay 0 and its box keeps both ends.
    if (area == 0) break;
    const float d1 = static_cast<float>(c[a][1] - c[a][0]), d2 = static_cast<float>(c[a][2] - c[a][0]);
    // For corners (0,0), (16,0), (0,16) with u = 0, 16, 0 the area is 256, gx is 1 and gy is 0, so
    // u rises along x. A coordinate that changes along both axes leaves g at 0.
    const float gx = (d1 * by - d2 * ay) / area;
    const float gy = (ax * d2 - bx * d1) / area;
    float g = 0;
    if (gy == 0)
      g = gx;
    else if (gx == 0)
      g = gy;
    sign[a] = g > 0 ? 1 : (g < 0 ? -1 : 0);
  }
  int32_t out[4];
  for (int a = 0; a < 2; ++a) {
    int32_t l = lo[a], h = hi[a];
    // The far end of a ramp is exclusive: u from 0 to 16 covers texels 0..15, and a falling ramp
    // from 16 to 0 covers 16..1.
    if (l < h) {
      if (sign[a] > 0)
        h -= 1;
      else if (sign[a] < 0)
        l += 1;
    }
    // Tested after the trim, so 0..256 rising becomes 0..255 and stays in one page. A range such
    // as 250..260 crosses a multiple of 256 and opens to the full 0..255, while 260..270 just
    // wraps to 4..14.
    if ((l & ~0xFF) != (h & ~0xFF)) {
      l = 0;
      h = 255;
    } else {
      l &= 0xFF;
      h &= 0xFF;
    }
    out[a] = l;
    out[a + 2] = h;
  }
  // A falling ramp moves up by one to match its trimmed box: 16 to 0 becomes 17 to 1, which passes
  // through texels 16 down to 1.
  for (int a = 0; a < 2; ++a)
    if (sign[a] < 0)
      for (int i = 0; i < 3; ++i) c[a][i] += 1;
  return TexelBox{out[0], out[1], out[2], out[3]};
}

// ---- the textured core ----

void gl_draw_textured_polygon(const int32_t xs_in[3], const int32_t ys_in[3], const int32_t us_in[3],
                              const int32_t vs_in[3], const float colours[9], uint32_t texpage, uint32_t clut_x,
                              uint32_t clut_y, int raw, int semi, const int32_t* limits) {
  GlDrawState& ds = gl_draw_state();
  // Local copies, because gl_texel_limits may shift the texture coordinates.
  int32_t xs[3], ys[3], us[3], vs[3];
  std::memcpy(xs, xs_in, sizeof xs);
  std::memcpy(ys, ys_in, sizeof ys);
  std::memcpy(us, us_in, sizeof us);
  std::memcpy(vs, vs_in, sizeof vs);
  const bool bank = g_bank != 0;
  const bool persp = ds.persp_valid != 0;
  // A rectangle counts as flat unless it has precise texture coordinates; other primitives count
  // as flat when they have neither perspective nor precise positions.
  const bool two_d = rect_in_flight() ? !ds.precise_uv_valid : (!persp && !ds.precise_valid);
  // 1. filter mode
  int32_t filter = 0;
  if (!bank) {
    filter = gl_env_texture_filter();
    if (filter == 2 && two_d) filter = 0;
    if (!two_d && texture_lod_value()) filter += 16;
  }
  // 2. texel limits
  float fx[3], fy[3];
  for (int i = 0; i < 3; ++i) {
    fx[i] = ds.precise_valid ? ds.precise_x[i] : static_cast<float>(xs[i]);
    fy[i] = ds.precise_valid ? ds.precise_y[i] : static_cast<float>(ys[i]);
  }
  // Limits from the caller win, and then the coordinates are not shifted either.
  TexelBox box = limits ? TexelBox{limits[0], limits[1], limits[2], limits[3]} : gl_texel_limits(fx, fy, us, vs, persp);
  // 3. texture-page hazard (CPU uploads first, so the words they wrote are seen)
  gl_upload_cpu_vram();
  // A texpage of 0x11A gives page_x 640, page_y 256 and depth 2; a depth field of 3 is treated as
  // 2.
  const int32_t page_x = static_cast<int32_t>(texpage & 0xF) * 64;
  const int32_t page_y = (texpage & 0x10) ? 256 : 0;
  int32_t depth = static_cast<int32_t>((texpage >> 7) & 3);
  if (depth == 3) depth = 2;
  if (!bank)
    gl_texture_hazard_check(page_x, page_y, depth, static_cast<int32_t>(clut_x), static_cast<int32_t>(clut_y));
  else if (g_live_clut)
    gl_texture_hazard_check(-1, 0, depth, static_cast<int32_t>(clut_x), static_cast<int32_t>(clut_y));
  // 4. HD replacement
  TexpackLookup hit{};
  uint32_t hd_tex = 0;
  const GlDrawServices& sv = gl_draw_services();
  bool looked_up = false;
  if (gl_env_hd_mode() && !bank) {
    looked_up = true;
    // A hit without pixels names an image this cache already holds.
    if (sv.texpack_lookup(texpage, clut_x, clut_y, &box, gl_twin_raw(), semi >= 0, &hit))
      hd_tex = hd_lookup_texture(hit);
  }
  // 5. bookkeeping
  gl_note_prim_bounds(xs, ys, 3);
  batch_site_count(0, 7);
  gl_flush_untextured();
  // 6. blend code
  const int32_t blend = blend_code(semi, ds.check_mask);
  const bool flush_after = semi >= 0 && !sv.bank_applies(bank, static_cast<int32_t>(ds.check_mask), semi);
  // 7. PGXP depth
  const bool precise_depth = ds.precise_valid && ds.depth_valid;
  int32_t depth_mode = 0;
  GlTexBatchState st{};
  st.bank = g_bank;
  st.live_clut = g_live_clut;
  st.hd_tex = hd_tex;
  st.blend = blend;
  st.set_mask = static_cast<int32_t>(ds.set_mask);
  st.filter = filter;
  st.wide_class = gl_prim_wide_class(fx, 3, true);
  st.twin = gl_twin_raw();
  st.is3d = gl_env_bloom_tagging() && precise_depth;
  if (semi < 0 && precise_depth && gl_pgxp_depth_enabled() &&
      std::min({ds.depth_z[0], ds.depth_z[1], ds.depth_z[2]}) >= gl_pgxp_depth_near()) {
    // Must run before the vertices are reserved: it can flush both batches, and a slot reserved
    // earlier would be drawn before it was filled.
    gl_pgxp_depth_reset();
    depth_mode = 1;
  }
  st.depth_mode = depth_mode;
  // 8. batch state
  GlTexVertex* v = gl_tex_reserve(st, 3);
  // 9. vertices
  const bool dither_ok = !raw && dithering_enabled() && ds.dither && !ds.rect_active;
  // The mode plus one, with 8 added for dithering: opaque is 0, mode 1 is 2, and mode 1 with
  // dithering is 10.
  const float a_semi = static_cast<float>((semi < 0 ? 0 : semi + 1) + (dither_ok ? 8 : 0));
  float z[3] = {ds.depth_z[0], ds.depth_z[1], ds.depth_z[2]};
  for (int i = 0; i < 3; ++i) {
    GlTexVertex& t = v[i];
    t = GlTexVertex{};
    t.x = fx[i];
    t.y = fy[i];
    t.u = ds.precise_uv_valid ? gl_draw_uv().u[i] : static_cast<float>(us[i]);
    t.v = ds.precise_uv_valid ? gl_draw_uv().v[i] : static_cast<float>(vs[i]);
    t.r = colours[i * 3];
    t.g = colours[i * 3 + 1];
    t.b = colours[i * 3 + 2];
    t.a = 1.0f;
    t.tpage_x = static_cast<float>(page_x);
    t.tpage_y = static_cast<float>(page_y);
    t.clut_x = static_cast<float>(clut_x);
    t.clut_y = static_cast<float>(clut_y);
    t.depth = static_cast<float>(depth);
    t.raw = raw ? 1.0f : 0.0f;
    t.umin = static_cast<float>(box.umin);
    t.vmin = static_cast<float>(box.vmin);
    t.umax = static_cast<float>(box.umax);
    t.vmax = static_cast<float>(box.vmax);
    t.semi = a_semi;
    t.q = persp ? ds.persp_w[i] : 0.0f;
    t.twin = static_cast<float>(gl_twin_raw());
    if (hd_tex) {
      t.hd_x = static_cast<float>(hit.origin_x);
      t.hd_y = static_cast<float>(hit.origin_y);
      t.hd_w = static_cast<float>(hit.extent_w);
      t.hd_h = static_cast<float>(hit.extent_h);
      // An alpha_mode of 0 is sent as 3, so a replaced primitive has a non-zero hd_mode.
      t.hd_mode = static_cast<float>(hit.alpha_mode ? hit.alpha_mode : 3);
    }
    t.filter = static_cast<float>(filter);
  }
  // 10. seams and perspective attributes
  if (depth_mode == 1 && gl_pgxp_seam_mode() != 0) {
    const int32_t is = gl_env_internal_scale();
    float width = 0;
    // The width is in native pixels: a seam of 1 target pixel at scale 4 is 0.25, while mode 2 is
    // a fixed half pixel. At scale 1 it stays 0 and nothing is expanded.
    if (is >= 2) width = gl_pgxp_seam_mode() == 2 ? 0.5f : gl_pgxp_seam_px() / static_cast<float>(is);
    float px[3] = {fx[0], fx[1], fx[2]}, py[3] = {fy[0], fy[1], fy[2]}, bary[9];
    if (width > 0 && gl_pgxp_seam_expand(px, py, width, bary)) {
      const float inv_z[3] = {1.0f / z[0], 1.0f / z[1], 1.0f / z[2]};
      const int32_t stride = static_cast<int32_t>(sizeof(GlTexVertex) / sizeof(float));
      // The stride is in floats and the attributes are overwritten in place, which relies on u, v
      // and then r, g, b being adjacent floats in GlTexVertex.
      gl_pgxp_seam_attrs(bary, &v[0].u, stride, 2, persp ? ds.persp_w : nullptr);
      gl_pgxp_seam_attrs(bary, &v[0].r, stride, 3, gl_pgxp_color_perspective() ? inv_z : nullptr);
      for (int i = 0; i < 3; ++i) {
        v[i].x = px[i];
        v[i].y = py[i];
        if (persp) {
          float q = bary[i * 3] * ds.persp_w[0] + bary[i * 3 + 1] * ds.persp_w[1] + bary[i * 3 + 2] * ds.persp_w[2];
          // A moved corner lies outside the triangle, so its extrapolated q can reach zero or
          // below; the corner's own value is kept then.
          if (q > 1e-9f) v[i].q = q;
        }
        float sum = 0;
        // Depth is blended as 1/z, which is linear on screen: halfway between 1000 and 3000 gives
        // 1500, not 2000.
        for (int k = 0; k < 3; ++k) sum += bary[i * 3 + k] / z[k];
        if (sum > 1e-9f) z[i] = std::clamp(1.0f / sum, 1.0f, 65535.0f);
      }
    }
  }
  // A negative alpha carries the depth, with 65536 added for perspective colours: z = 2000 is
  // stored as -2000 or -67536. Without precise depth, alpha stays at 1.
  if (precise_depth)
    for (int i = 0; i < 3; ++i)
      if (z[i] > 0) v[i].a = -(std::max(z[i], 1.0f) + (gl_pgxp_color_perspective() ? 65536.0f : 0.0f));
  gl_pgxp_tri_log('T', depth_mode, semi, &v[0].x, static_cast<int32_t>(sizeof(GlTexVertex) / sizeof(float)));
  // Released after the vertex loop, which still reads the origin and extent from hit, and on a
  // miss as well as a hit.
  if (looked_up) sv.texpack_release(&hit);
  // 11. a semi-transparent primitive outside a batching bank draws on its own.
  if (flush_after) {
    batch_site_count(1, 8);
    gl_flush_textured();
  }
}
