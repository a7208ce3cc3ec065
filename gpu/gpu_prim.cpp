// The GP0 primitive executor: polygons, single lines and rectangles. Decodes the
// collected words, applies the size limit, the drawing offset and the
// drawing-area rejection, splits quads, and calls the renderer through the
// backend wrappers in a fixed order per primitive.
//
// The widescreen and precise-geometry adjustments (gpu/ws_gpu.h) hook in at
// fixed points; while widescreen and precise geometry are off they are the
// identity.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gte_geometry.h"
#include "gpu/pgxp.h"
#include "gpu/widescreen.h"
#include "gpu/ws_gpu.h"
#include "gpu/hooks/frame_generation.h"
#include "gpu/hooks/texture_banks.h"

namespace {

// Widescreen mode 1 with a squash ratio other than 1:1.
bool squash_active() {
  const WsPrimLinks& l = ws_prim_links();
  if (l.mode() != 1) return false;
  int32_t num = 1, den = 1;
  l.squash_ratio(&num, &den);
  return num != den;
}

// In native-wide mode with a split view, the black divider between the two
// halves belongs to the 4:3 picture only: it is drawn with the wide target
// unbound. Coordinates before the offset; true when it took the command.
bool nw_split_divider(int32_t x0, int32_t x1, int32_t y0, int32_t y1, bool line, uint32_t w0) {
  const WsPrimLinks& l = ws_prim_links();
  if (l.mode() != 2 || l.suspended() || !l.split_layout(nullptr, nullptr, nullptr, nullptr)) return false;
  if ((w0 & 0xFFFFFF) != 0 || (w0 & 0x02000000u)) return false;
  GpuDisplayInfo info{};
  gpu_display_info(&info);
  const int32_t h = info.height ? static_cast<int32_t>(info.height) : 240;
  const int32_t centre = static_cast<int32_t>(info.display_x + info.width / 2);
  const int32_t ox = g_gpu.draw_offset_x;
  if (y0 > 0 || (line ? y1 + 1 : y1) < h) return false;
  if (x0 + ox < centre - 1 || centre + 1 < x1 + ox) return false;
  backend_unbind_wide_target();
  backend_set_semi_transparency(0, static_cast<int>(g_gpu.semi_transparency));
  const int32_t oy = g_gpu.draw_offset_y;
  if (line)
    backend_draw_line(x0 + ox, y0 + oy, x1 + ox, y1 + oy, 0);
  else
    backend_draw_flat_rect(x0 + ox, y0 + oy, x1 - x0, y1 - y0, 0);
  ws_nw_sync_backend();
  return true;
}

bool quad_box_corners(const int32_t* xs, const int32_t* ys) {
  int32_t minx = std::min({xs[0], xs[1], xs[2], xs[3]}), maxx = std::max({xs[0], xs[1], xs[2], xs[3]});
  int32_t miny = std::min({ys[0], ys[1], ys[2], ys[3]}), maxy = std::max({ys[0], ys[1], ys[2], ys[3]});
  unsigned corners = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned col = xs[i] == minx ? 0u : xs[i] == maxx ? 1u : 2u;
    unsigned row = ys[i] == miny ? 0u : ys[i] == maxy ? 1u : 2u;
    if (col == 2 || row == 2) return false;
    corners |= 1u << (row * 2 + col);
  }
  return corners == 15;
}

// The drawing-area test of a primitive's vertices; widened in native-wide
// mode, which only the adjusted path can be in.
inline bool outside_draw_area(const int32_t* xs, const int32_t* ys, int n, bool adjust) {
  const GpuState& g = g_gpu;
  if (adjust) return prim_outside_draw_area(xs, ys, n);
  return prim_box_outside(xs, ys, n, g.draw_area_left, g.draw_area_right, g.draw_area_top, g.draw_area_bottom);
}

void add_offset(int32_t* xs, int32_t* ys, int n) {
  for (int i = 0; i < n; ++i) {
    xs[i] += g_gpu.draw_offset_x;
    ys[i] += g_gpu.draw_offset_y;
  }
}

void set_modulation(uint32_t w0) {
  backend_set_texture_modulation(static_cast<int>(w0 & 0xFF), static_cast<int>((w0 >> 8) & 0xFF),
                                 static_cast<int>((w0 >> 16) & 0xFF), static_cast<int>((w0 >> 24) & 1));
}

void set_semi(uint32_t w0) {
  backend_set_semi_transparency(static_cast<int>((w0 >> 25) & 1), static_cast<int>(g_gpu.semi_transparency));
}

// The page attribute of a textured polygon becomes the GPU's texture page state.
void apply_page(uint16_t page) {
  GpuState& g = g_gpu;
  g.texpage_x = page & 15;
  g.texpage_y = (page >> 4) & 1;
  g.semi_transparency = (page >> 5) & 3;
  g.texpage_colors = (page >> 7) & 3;
}

struct PolyWords {
  int vertex[4];   // word index of each vertex
  int colour[4];   // word index of each colour (-1: w0 for all)
  int texture[4];  // word index of each texture word (-1: none)
};

// Word layouts of the eight polygon classes (opcode bits 2-4: textured, quad, shaded).
const PolyWords kLayouts[8] = {
    {{1, 2, 3, -1}, {0, 0, 0, -1}, {-1, -1, -1, -1}},  // 20 flat triangle
    {{1, 3, 5, -1}, {0, 0, 0, -1}, {2, 4, 6, -1}},     // 24 textured triangle
    {{1, 2, 3, 4}, {0, 0, 0, 0}, {-1, -1, -1, -1}},    // 28 flat quad
    {{1, 3, 5, 7}, {0, 0, 0, 0}, {2, 4, 6, 8}},        // 2C textured quad
    {{1, 3, 5, -1}, {0, 2, 4, -1}, {-1, -1, -1, -1}},  // 30 shaded triangle
    {{1, 4, 7, -1}, {0, 3, 6, -1}, {2, 5, 8, -1}},     // 34 shaded textured triangle
    {{1, 3, 5, 7}, {0, 2, 4, 6}, {-1, -1, -1, -1}},    // 38 shaded quad
    {{1, 4, 7, 10}, {0, 3, 6, 9}, {2, 5, 8, 11}},      // 3C shaded textured quad
};

struct Poly {
  int32_t xs[4], ys[4];
  int us[4], vs[4];
  uint32_t cs[4];  // 24-bit command colours
  uint16_t clut_x, clut_y, page;
};

void draw_triangle(const Poly& p, uint32_t opcode, int a, int b, int c) {
  bool textured = opcode & 0x04, shaded = opcode & 0x10;
  if (!textured && !shaded) {
    backend_draw_flat_triangle(p.xs[a], p.ys[a], p.xs[b], p.ys[b], p.xs[c], p.ys[c], gpu_colour15(p.cs[0]));
  } else if (!textured) {
    backend_draw_shaded_triangle(p.xs[a], p.ys[a], gpu_colour15(p.cs[a]), p.xs[b], p.ys[b], gpu_colour15(p.cs[b]),
                                 p.xs[c], p.ys[c], gpu_colour15(p.cs[c]));
  } else if (!shaded) {
    backend_draw_textured_triangle(p.xs[a], p.ys[a], p.us[a], p.vs[a], p.xs[b], p.ys[b], p.us[b], p.vs[b], p.xs[c],
                                   p.ys[c], p.us[c], p.vs[c], p.clut_x, p.clut_y, p.page);
  } else {
    backend_draw_shaded_textured_triangle(p.xs[a], p.ys[a], p.us[a], p.vs[a], p.cs[a], p.xs[b], p.ys[b], p.us[b],
                                          p.vs[b], p.cs[b], p.xs[c], p.ys[c], p.us[c], p.vs[c], p.cs[c], p.clut_x,
                                          p.clut_y, p.page, static_cast<int>((g_gpu.gp0_cmd_buf[0] >> 24) & 1));
  }
}

// Frame generation's record of the triangle about to be drawn (vertex words
// k0..k2 of the packet, drawn vertices a, b, c): the identity and view-space
// position the geometry kept for each screen position. The vertex grid runs
// exactly while frame generation is on.
void framegen_triangle(const Poly& p, int k0, int k1, int k2, int a, int b, int c) {
  static int grid_on = 0;
  const int on = framegen_enabled();
  if (on != grid_on) {
    vertex_grid_enable(on);
    grid_on = on;
  }
  if (!on || !gl_should_enqueue()) return;
  const int ks[3] = {k0, k1, k2}, vs[3] = {a, b, c};
  uint32_t ids[3] = {};
  int32_t screen[6], view[9] = {}, dist[3] = {};
  for (int i = 0; i < 3; ++i) {
    screen[2 * i] = p.xs[vs[i]];
    screen[2 * i + 1] = p.ys[vs[i]];
    GteProjectionRecord r[2];
    if (vertex_grid_lookup(g_gpu.gp0_cmd_buf[ks[i]], r) > 0) {
      ids[i] = r[0].hash;
      view[3 * i] = r[0].vx, view[3 * i + 1] = r[0].vy, view[3 * i + 2] = r[0].vz;
      dist[i] = static_cast<int32_t>(r[0].h);
    }
  }
  framegen_record_prim(ids, screen, view, dist);
}

// A textured quad laid out as an axis-aligned rectangle with an axis-aligned
// texture is drawn as one rectangle. Coordinates before the offset. True when
// drawn.
bool textured_quad_as_rect(const Poly& p, const int32_t* raw_x, const int32_t* raw_y) {
  if (!(raw_y[0] == raw_y[1] && raw_y[2] == raw_y[3] && raw_x[0] == raw_x[2] && raw_x[1] == raw_x[3])) return false;
  if (!(p.us[0] == p.us[2] && p.us[1] == p.us[3] && p.vs[0] == p.vs[1] && p.vs[2] == p.vs[3])) return false;
  uint32_t src = g_gpu.gp0_cmd_source_addr;
  if ((gte_geometry_correction_enabled() || gpu_pgxp_forced()) && src != 0xFFFFFFFF) {
    int found = 0;
    for (int k = 0; k < 4; ++k) {
      uint32_t addr = src + 4 + 8 * static_cast<uint32_t>(k);
      if (pgxp_packet_vertex_checked(addr, g_gpu.gp0_cmd_buf[1 + 2 * k], raw_x[k], raw_y[k]) == 2) found++;
    }
    if (found == 4) {
      pgxp_count_rect(1);
      return false;
    }
    if (found > 0) pgxp_count_rect(0);
  }
  if (raw_x[0] == raw_x[1] || raw_y[0] == raw_y[2]) return false;
  int w = std::abs(raw_x[0] - raw_x[1]);
  int h = std::abs(raw_y[0] - raw_y[2]);
  int left = raw_x[0] < raw_x[1] ? 0 : 1;
  int top = raw_y[0] < raw_y[2] ? 0 : 2;
  int x = std::min(p.xs[0], p.xs[1]);
  int y = std::min(p.ys[0], p.ys[2]);
  int u_left = p.us[left], u_right = p.us[1 - left];
  int v_top = p.vs[top], v_bottom = p.vs[2 - top];
  if (u_right - u_left == w && v_bottom - v_top == h)
    backend_draw_textured_rect(x, y, w, h, u_left, v_top, p.clut_x, p.clut_y, p.page);
  else
    backend_draw_textured_rect_stretched(x, y, w, h, u_left, v_top, u_right, v_bottom, p.clut_x, p.clut_y, p.page);
  return true;
}

// The rest of a flat quad's execution, kept out of the other polygons' path
// (which it shares nothing with past the decoding).
[[gnu::noinline]] void execute_flat_quad(Poly& p, uint32_t opcode, bool adjust, bool first_ok, bool second_ok) {
  const uint32_t w0 = g_gpu.gp0_cmd_buf[0];
  const PolyWords& L = kLayouts[(opcode >> 2) & 7];
  const int k0 = L.vertex[0], k1 = L.vertex[1], k2 = L.vertex[2], k3 = L.vertex[3];
  const int semi = static_cast<int>((w0 >> 25) & 1);
  int32_t* xs = p.xs;
  int32_t* ys = p.ys;
  if (adjust && xs[0] == xs[2] && xs[1] == xs[3] && ys[0] == ys[1] && ys[2] == ys[3] && xs[0] < xs[1] &&
      nw_split_divider(xs[0], xs[1], ys[0], ys[2], false, w0))
    return;
  const bool exempt = !adjust || (quad_nw_exempt(xs, ys) & 1);
  if (!exempt) prim_squash_anchor_vertices(xs, ys);
  if (adjust) prim_squash_group(xs);
  GpuDisplayInfo info;
  gpu_display_info(&info);
  int view_h = info.height ? static_cast<int>(info.height) : 240;
  if (xs[0] == xs[2] && xs[1] == xs[3] && ys[0] == ys[1] && ys[2] == ys[3] && xs[0] < xs[1] && ys[0] < ys[2] &&
      xs[0] <= 0 && ys[0] <= 0 && xs[1] >= ws_local_view_width() && ys[2] >= view_h) {
    int32_t x = xs[0], width = xs[1] - xs[0];
    if (adjust) rect_nw_widen_fullscreen(&x, ys[0], &width, ys[2] - ys[0]);
    backend_set_semi_transparency(semi, static_cast<int>(g_gpu.semi_transparency));
    backend_draw_flat_rect(x + g_gpu.draw_offset_x, ys[0] + g_gpu.draw_offset_y, width, ys[2] - ys[0],
                           gpu_colour15(w0));
    return;
  }
  if (!exempt) {
    quad_nw_adjust(xs, ys);
    prim_nw_offset_vertices(xs, 4);
  }
  add_offset(xs, ys, 4);
  if (outside_draw_area(xs, ys, 4, adjust)) return;
  backend_set_semi_transparency(semi, static_cast<int>(g_gpu.semi_transparency));
  if (semi && quad_box_corners(xs, ys)) {
    int32_t minx = std::min({xs[0], xs[1], xs[2], xs[3]}), maxx = std::max({xs[0], xs[1], xs[2], xs[3]});
    int32_t miny = std::min({ys[0], ys[1], ys[2], ys[3]}), maxy = std::max({ys[0], ys[1], ys[2], ys[3]});
    if (minx < maxx && maxy - miny > 0) {
      backend_draw_flat_rect(minx, miny, maxx - minx, maxy - miny, gpu_colour15(w0));
      return;
    }
  }
  if (first_ok) {
    framegen_triangle(p, k0, k1, k2, 0, 1, 2);
    prim_precise_vertices(k0, k1, k2, p.xs, p.ys);
    draw_triangle(p, opcode, 0, 1, 2);
  }
  if (second_ok) {
    framegen_triangle(p, k2, k1, k3, 2, 1, 3);
    prim_precise_vertices(k2, k1, k3, p.xs, p.ys);
    draw_triangle(p, opcode, 2, 1, 3);
  }
}

// The widescreen adjustments of a polygon's vertices, out of line: with
// widescreen off they never run.
[[gnu::noinline]] void adjust_polygon_vertices(Poly& p, bool quad, bool textured, bool shaded) {
  if (!quad) {
    prim_squash_vertices(p.xs, p.ys, 3);
    prim_nw_offset_vertices(p.xs, 3);
  } else if (textured && !shaded) {
    // A packet squashed about its own anchor is not squashed again by the
    // memo rule.
    int32_t anchor = 0;
    if (squash_anchor_lookup(&anchor)) {
      int32_t num = 1, den = 1;
      ws_prim_links().squash_ratio(&num, &den);
      for (int i = 0; i < 4; ++i) p.xs[i] = ws_squash_scale(p.xs[i], anchor, num, den);
    } else {
      prim_squash_anchor_vertices(p.xs, p.ys);
    }
    quad_nw_adjust(p.xs, p.ys);
    prim_nw_offset_vertices(p.xs, 4);
  } else if (!textured) {
    if (!(quad_nw_exempt(p.xs, p.ys) & 1)) {
      prim_squash_group(p.xs);
      prim_squash_anchor_vertices(p.xs, p.ys);
      quad_nw_adjust(p.xs, p.ys);
      prim_nw_offset_vertices(p.xs, 4);
    }
  } else {
    prim_squash_group(p.xs);
    prim_squash_anchor_vertices(p.xs, p.ys);
    prim_nw_offset_vertices(p.xs, 4);
  }
}

// The precise record behind a command that drew from a mod texture bank:
// its coordinates (plus the draw offset, in 16.16) and perspective weights.
void bank_precise_values(uint32_t source) {
  float w[3], xy[6];
  if (!mod_packet_query(source, w, xy)) return;
  int32_t fixed[6];
  for (int i = 0; i < 6; ++i) {
    const float offset = static_cast<float>(i & 1 ? g_gpu.draw_offset_y : g_gpu.draw_offset_x);
    fixed[i] = static_cast<int32_t>(std::lround((xy[i] + offset) * 65536.0f));
  }
  backend_set_precise_vertices(1, fixed[0], fixed[1], fixed[2], fixed[3], fixed[4], fixed[5]);
  backend_set_perspective_w(1, w[0], w[1], w[2]);
}

void execute_polygon(uint32_t opcode) {
  const uint32_t* w = g_gpu.gp0_cmd_buf;
  const uint32_t w0 = w[0];
  const bool textured = opcode & 0x04, quad = opcode & 0x08, shaded = opcode & 0x10;
  const PolyWords& L = kLayouts[(opcode >> 2) & 7];
  const int n = quad ? 4 : 3;
  const bool adjust = !prim_adjustments_inert();

  if (textured && adjust && prim_projected_oversize()) return;

  // Only the fields of this polygon's class are filled; nothing reads the others.
  Poly p;
  for (int i = 0; i < n; ++i) {
    const uint32_t vertex = w[L.vertex[i]];
    p.xs[i] = gpu_vertex_x(vertex);
    p.ys[i] = gpu_vertex_y(vertex);
    p.cs[i] = w[L.colour[i]] & 0xFFFFFF;
    if (textured) {
      uint32_t t = w[L.texture[i]];
      p.us[i] = static_cast<int>(t & 0xFF);
      p.vs[i] = static_cast<int>((t >> 8) & 0xFF);
    }
  }
  if (textured) {
    uint32_t t0 = w[L.texture[0]], t1 = w[L.texture[1]];
    p.clut_x = static_cast<uint16_t>((t0 >> 12) & 0x3F0);
    p.clut_y = static_cast<uint16_t>((t0 >> 22) & 0x1FF);
    p.page = static_cast<uint16_t>((t1 >> 16) & 0x1FF);
    apply_page(p.page);
    gpu_take_page_texture_disable(t1 >> 16);
  }

  // Size limit per triangle: (A B C) and, for quads, (C B D).
  bool first_ok = !(adjust ? prim_extent_reject(p.xs, p.ys, 0, 2) : prim_extent_over(p.xs, p.ys, 0, 2));
  bool second_ok = quad && !(adjust ? prim_extent_reject(p.xs, p.ys, 2, 3) : prim_extent_over(p.xs, p.ys, 2, 3));
  if (!first_ok && !second_ok) return;

  const int k0 = L.vertex[0], k1 = L.vertex[1], k2 = L.vertex[2], k3 = quad ? L.vertex[3] : 0;

  if (quad && !textured && !shaded) {
    execute_flat_quad(p, opcode, adjust, first_ok, second_ok);
    return;
  }

  // Widescreen vertex adjustments.
  if (adjust) adjust_polygon_vertices(p, quad, textured, shaded);

  // The coordinates before the offset, for the rectangle test of textured quads.
  const bool rect_candidate = quad && textured && !shaded;
  int32_t raw_x[4], raw_y[4];
  if (rect_candidate) {
    std::copy(p.xs, p.xs + 4, raw_x);
    std::copy(p.ys, p.ys + 4, raw_y);
  }
  add_offset(p.xs, p.ys, n);
  if (outside_draw_area(p.xs, p.ys, n, adjust)) return;

  if (quad && shaded && !textured) {
    uint32_t colours[4] = {w[0] & 0xFFFFFF, w[2] & 0xFFFFFF, w[4] & 0xFFFFFF, w[6] & 0xFFFFFF};
    gpu_quad_capture_record(p.xs, p.ys, colours);
  }

  if (textured && !shaded) set_modulation(w0);
  set_semi(w0);

  if (rect_candidate && textured_quad_as_rect(p, raw_x, raw_y)) return;

  // A shaded textured triangle built inside a mod allocation may name a mod
  // texture bank; only the OpenGL renderer draws from banks, and a polygon
  // whose bank cannot be had is not drawn at all.
  uint32_t bank = 0;
  const uint32_t source = g_gpu.gp0_cmd_source_addr;
  if (g_mod_allocation_count != 0 && (opcode & 0xFC) == 0x34) bank = mod_alloc_lookup(source, w, 9);
  if (bank != 0 && (backend_kind() != BACKEND_OPENGL || !select_texture_bank(bank))) return;

  if (first_ok) {
    framegen_triangle(p, k0, k1, k2, 0, 1, 2);
    prim_precise_vertices(k0, k1, k2, p.xs, p.ys);
    if (textured) prim_perspective_w(k0, k1, k2);
    if (bank != 0) bank_precise_values(source);
    draw_triangle(p, opcode, 0, 1, 2);
  }
  if (bank != 0) {
    // The next primitive starts from what the geometry side last sent.
    backend_set_precise_vertices(0, 0, 0, 0, 0, 0, 0);
    backend_set_perspective_w(0, 0, 0, 0);
    select_texture_bank(0);
    return;
  }
  if (second_ok) {
    framegen_triangle(p, k2, k1, k3, 2, 1, 3);
    prim_precise_vertices(k2, k1, k3, p.xs, p.ys);
    if (textured) prim_perspective_w(k2, k1, k3);
    draw_triangle(p, opcode, 2, 1, 3);
  }
}

void execute_line(uint32_t opcode) {
  const uint32_t* w = g_gpu.gp0_cmd_buf;
  const bool shaded = opcode & 0x10;
  uint32_t va = w[1], vb = shaded ? w[3] : w[2];
  int32_t xs[2] = {gpu_vertex_x(va), gpu_vertex_x(vb)};
  int32_t ys[2] = {gpu_vertex_y(va), gpu_vertex_y(vb)};
  if (std::abs(xs[1] - xs[0]) > 1023 || std::abs(ys[1] - ys[0]) > 511) return;
  const bool adjust = !prim_adjustments_inert();
  if (adjust && !shaded && xs[0] == xs[1] &&
      nw_split_divider(xs[0], xs[1], std::min(ys[0], ys[1]), std::max(ys[0], ys[1]), true, w[0]))
    return;
  if (adjust) prim_nw_offset_vertices(xs, 2);
  add_offset(xs, ys, 2);
  if (outside_draw_area(xs, ys, 2, adjust)) return;
  set_semi(w[0]);
  if (shaded)
    backend_draw_shaded_line(xs[0], ys[0], gpu_colour15(w[0]), xs[1], ys[1], gpu_colour15(w[2]));
  else
    backend_draw_line(xs[0], ys[0], xs[1], ys[1], gpu_colour15(w[0]));
}

bool rect_outside(int x, int y, int width, int height, bool adjust) {
  const GpuState& g = g_gpu;
  const int extra = adjust ? nw_draw_area_extra() : 0;
  int left = g.draw_area_left, right = g.draw_area_right;
  if (extra > 0) {
    int view = ws_prim_links().local_view_width();
    left = g.draw_area_left - extra;
    right = std::max(g.draw_area_right, g.draw_area_left + view + extra - 1);
  }
  return left >= x + width || right < x || g.draw_area_top >= y + height || g.draw_area_bottom < y;
}

// A flat variable-size rectangle in X-squash mode: scaled by its squash group
// when it has one, else fitted about its memo anchor.
void squash_flat_rect(int32_t* x, int32_t* y, int32_t* width, int32_t* height) {
  if (!squash_active() || *width < 1) return;
  if (squash_group_lookup()) {
    int32_t xs[4] = {*x, *x + *width, *x, *x + *width};
    prim_squash_group(xs);
    *x = xs[0];
    *width = std::max(1, xs[1] - xs[0]);
    return;
  }
  rect_squash_fit(x, y, width, height);
}

// A textured variable-size rectangle in X-squash mode: about its own anchor,
// else fitted about its memo anchor, else (with sprite squashing on) about the
// third of the view it sits in.
void squash_textured_rect(int32_t* x, int32_t* y, int32_t* width, int32_t* height) {
  const WsPrimLinks& l = ws_prim_links();
  if (!squash_active() || l.suspended() || *width < 1) return;
  int32_t anchor = 0;
  if (!squash_anchor_lookup(&anchor)) {
    if (rect_squash_fit(x, y, width, height)) return;
    if (!l.hud_sprt_squash()) return;
    int origin = 0, half = 0;
    int32_t view;
    if (l.split_layout(&origin, &half, nullptr, nullptr)) {
      view = half;
    } else {
      origin = 0;
      GpuDisplayInfo info{};
      gpu_display_info(&info);
      view = info.width ? static_cast<int32_t>(info.width) : 320;
    }
    const int64_t c = 6LL * *x + 3LL * *width - 6LL * origin;
    anchor = c < 2LL * view ? origin : c <= 4LL * view ? origin + view / 2 : origin + view;
  }
  int32_t num = 1, den = 1;
  l.squash_ratio(&num, &den);
  *width = std::max<int32_t>(1, static_cast<int32_t>((den / 2 + int64_t(*width) * num) / den));
  *x = ws_squash_scale(*x, anchor, num, den);
}

void execute_rect(uint32_t opcode) {
  const GpuState& g = g_gpu;
  const uint32_t* w = g.gp0_cmd_buf;
  const uint32_t w0 = w[0];
  const bool textured = opcode & 0x04;
  const int size_class = (opcode >> 3) & 3;  // 0 variable, 1 1x1, 2 8x8, 3 16x16
  const bool adjust = !prim_adjustments_inert();
  int32_t x = gpu_vertex_x(w[1]);
  int32_t y = gpu_vertex_y(w[1]);
  uint16_t colour = gpu_colour15(w0);
  int u = 0, v = 0;
  uint16_t clut_x = 0, clut_y = 0, page = 0;
  if (textured) {
    u = static_cast<int>(w[2] & 0xFF);
    v = static_cast<int>((w[2] >> 8) & 0xFF);
    clut_x = static_cast<uint16_t>((w[2] >> 12) & 0x3F0);
    clut_y = static_cast<uint16_t>((w[2] >> 22) & 0x1FF);
    page = static_cast<uint16_t>(g.texpage_x | g.texpage_y << 4 | g.semi_transparency << 5 | g.texpage_colors << 7);
  }
  int32_t width, height, nominal, nominal_h;
  switch (size_class) {
    case 0:
      if (textured) {
        width = static_cast<int32_t>(w[3] & 0x3FF);
        height = static_cast<int32_t>((w[3] >> 16) & 0x1FF);
        nominal = width;
        nominal_h = height;
        if (adjust) squash_textured_rect(&x, &y, &width, &height);
      } else {
        width = static_cast<int32_t>(std::min(w[2] & 0xFFFF, 1023u));
        height = static_cast<int32_t>(std::min(w[2] >> 16, 511u));
        nominal = width;
        nominal_h = height;
        if (adjust) {
          if (width > 0 && height > 0 && nw_split_divider(x, x + width, y, y + height, false, w0)) return;
          rect_nw_widen_fullscreen(&x, y, &width, height);
          squash_flat_rect(&x, &y, &width, &height);
        }
      }
      if (adjust) x += prim_nw_shift(x, width);
      x += g.draw_offset_x;
      y += g.draw_offset_y;
      if (width < 1 || height < 1 || rect_outside(x, y, width, height, adjust)) return;
      break;
    case 1:
      width = height = nominal = nominal_h = 1;
      if (adjust) {
        rect_squash_x(&x, &y, 1, &height);
        x += prim_nw_shift(x, 1);
      }
      x += g.draw_offset_x;
      y += g.draw_offset_y;
      if (!textured && rect_outside(x, y, 1, 1, adjust)) return;
      height = 1;
      break;
    default: {
      nominal = size_class == 2 ? 8 : 16;
      height = nominal_h = nominal;
      const int32_t squashed = adjust ? rect_squash_x(&x, &y, nominal, &height) : 0;
      width = squashed == 0 ? nominal : squashed;
      if (adjust) x += prim_nw_shift(x, width);
      x += g.draw_offset_x;
      y += g.draw_offset_y;
      const bool tested = size_class == 2 || textured;
      if (tested && (width < 0 || height < 1 || rect_outside(x, y, width, height, adjust))) return;
      break;
    }
  }
  if (textured) set_modulation(w0);
  set_semi(w0);
  // A mirrored axis walks its texels backwards, one a column or row. In Y
  // row k samples v - k. In X the console walks from u | 1, so column k
  // samples (u | 1) - k: an odd U starts on itself (U = 7 gives 7 .. 0), an
  // even one on the texel after it (U = 0 gives 1, 0, 255, ...), as its
  // recordings of both show. Both renderers take the reversed span of the
  // stretched form from there.
  const uint32_t flip = textured ? g_gpu_aux.rect_flip : 0;
  const int u_start = flip & 1 ? u | 1 : u;
  const int u_end = flip & 1 ? u_start - nominal : u + nominal;
  const int v_end = flip & 2 ? v - nominal_h : v + nominal_h;
  if (!textured)
    backend_draw_flat_rect(x, y, width, height, colour);
  else if (width == nominal && height == nominal_h && !flip)
    backend_draw_textured_rect(x, y, width, height, u, v, clut_x, clut_y, page);
  else
    backend_draw_textured_rect_stretched(x, y, width, height, u_start, v, u_end, v_end, clut_x, clut_y, page);
}

}  // namespace

void gp0_execute_primitive(uint32_t opcode) {
  opcode &= 0xFF;
  if (opcode >= 0x20 && opcode <= 0x3F)
    execute_polygon(opcode);
  else if ((opcode >= 0x40 && opcode <= 0x47) || (opcode >= 0x50 && opcode <= 0x57))
    execute_line(opcode);
  else if (opcode >= 0x60 && opcode <= 0x7F)
    execute_rect(opcode);
}
