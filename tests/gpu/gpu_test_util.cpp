/*
 * Puts the GPU into a known state for a test, feeds it command words and captures what it asks of
 * the renderer. The slots of the recording tables turn their arguments into lines of text in one
 * shared list, which tests read through recorded(). Call reset_gpu first and use_recording after
 * it, because the reset detaches an installed table. The recording slots draw nothing, so tests
 * that look at drawn pixels need the software renderer that reset_gpu leaves active.
 */
#include "gpu_test_util.h"

#include <fmt/format.h>

#include "gpu/soft_raster.h"
#include "gpu/ws_gpu.h"

namespace gputest {

namespace {
// Shared by both tables. recorded() hands out this very list, so a reference taken earlier sees
// later calls and the clearing done by use_recording.
std::vector<std::string> g_rec;
// Left, top, right and bottom, inclusive. set_draw_area stores here so that get_draw_area can
// answer with the last area set.
int g_area[4] = {0, 0, 1023, 511};

template <typename... Args>
void rec(fmt::format_string<Args...> f, Args&&... args) {
  g_rec.push_back(fmt::format(f, std::forward<Args>(args)...));
}

// The lambdas capture nothing, so they convert to plain function pointers, and their state has to
// live in the globals above. t{} leaves unassigned slots empty, which is how the two tables differ
// when with_track is false.
RendererBackendOps make_table(bool with_track) {
  RendererBackendOps t{};
  t.name = "recording";
  t.init = [](uint16_t*) { rec("init"); };
  t.set_scale = [](int n) { rec("set_scale {}", n); };
  // Stays 1 whatever set_scale received; the requested scale appears in the record alone.
  t.get_scale = []() { return 1; };
  t.texture_filter = [](int m) { return m; };
  t.get_texture_filter = []() { return 0; };
  t.set_semi_transparency = [](int e, int m) { rec("semi {} {}", e, m); };
  t.set_mask_bits = [](int s, int c) { rec("mask {} {}", s, c); };
  t.set_texture_window = [](uint32_t w) { rec("window {:#x}", w); };
  t.set_texture_modulation = [](int r, int g, int b, int raw) { rec("mod {} {} {} {}", r, g, b, raw); };
  t.fill = [](int x, int y, int w, int h, uint16_t c) { rec("fill {} {} {} {} c={}", x, y, w, h, c); };
  t.copy = [](int sx, int sy, int dx, int dy, int w, int h) { rec("copy {} {} {} {} {} {}", sx, sy, dx, dy, w, h); };
  t.draw_flat_triangle = [](int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c) {
    rec("flat_tri {} {} {} {} {} {} c={}", x0, y0, x1, y1, x2, y2, c);
  };
  t.draw_shaded_triangle = [](int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2) {
    rec("shaded_tri {} {} {} {} {} {} c={},{},{}", x0, y0, x1, y1, x2, y2, c0, c1, c2);
  };
  t.draw_textured_triangle = [](int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                                int v2, uint16_t cx, uint16_t cy, uint16_t page) {
    rec("tex_tri {} {} {} {} {} {} uv={},{} {},{} {},{} clut={},{} page={:#x}", x0, y0, x1, y1, x2, y2, u0, v0, u1, v1,
        u2, v2, cx, cy, page);
  };
  // The vertex colours here are 32-bit values written in hex, unlike the 16-bit decimal ones of
  // the shaded triangle. Expected texts must follow that difference.
  t.draw_shaded_textured_triangle = [](int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                       uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, uint16_t cx,
                                       uint16_t cy, uint16_t page, int raw) {
    rec("shtex_tri {} {} {} {} {} {} uv={},{} {},{} {},{} c={:#x},{:#x},{:#x} clut={},{} page={:#x} raw={}", x0, y0, x1,
        y1, x2, y2, u0, v0, u1, v1, u2, v2, c0, c1, c2, cx, cy, page, raw);
  };
  t.draw_flat_rect = [](int x, int y, int w, int h, uint16_t c) { rec("flat_rect {} {} {} {} c={}", x, y, w, h, c); };
  t.draw_textured_rect = [](int x, int y, int w, int h, int u, int v, uint16_t cx, uint16_t cy, uint16_t page) {
    rec("tex_rect {} {} {} {} uv={},{} clut={},{} page={:#x}", x, y, w, h, u, v, cx, cy, page);
  };
  t.draw_textured_rect_stretched = [](int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t cx,
                                      uint16_t cy, uint16_t page) {
    rec("tex_rect_stretched {} {} {} {} uv={},{}..{},{} clut={},{} page={:#x}", x, y, w, h, u0, v0, u1, v1, cx, cy,
        page);
  };
  t.draw_line = [](int x0, int y0, int x1, int y1, uint16_t c) { rec("line {} {} {} {} c={}", x0, y0, x1, y1, c); };
  t.draw_shaded_line = [](int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
    rec("shaded_line {} {} {} {} c={},{}", x0, y0, x1, y1, c0, c1);
  };
  // Reports w * h as the result but leaves the output buffer untouched and records nothing.
  t.render_display = [](uint32_t*, int, int, int, int w, int h) { return w * h; };
  t.render_display_hires = [](uint32_t*, int, int, int, int w, int h) { return w * h; };
  // Records the write without doing it, so a following vram_read still returns the old pixel.
  t.poke = [](int x, int y, uint16_t v) { rec("poke {} {} {}", x, y, v); };
  t.vram_read = [](int x, int y) { return gpu_vram[(y & 511) * 1024 + (x & 1023)]; };
  t.upload = [](int x, int y, int w, int h, const uint16_t*) { rec("upload {} {} {} {}", x, y, w, h); };
  t.vram_transfer_out = [](int, int, int, int, uint16_t*) {};
  t.set_draw_area = [](int l, int tp, int r, int b) {
    g_area[0] = l;
    g_area[1] = tp;
    g_area[2] = r;
    g_area[3] = b;
    rec("draw_area {} {} {} {}", l, tp, r, b);
  };
  t.get_draw_area = [](int* l, int* tp, int* r, int* b) {
    *l = g_area[0];
    *tp = g_area[1];
    *r = g_area[2];
    *b = g_area[3];
  };
  t.set_draw_offset = [](int x, int y) { rec("draw_offset {} {}", x, y); };
  t.set_precise_vertices = [](int e, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    rec("precise {} {} {} {} {} {} {}", e, x0, y0, x1, y1, x2, y2);
  };
  t.set_perspective_w = [](int e, float w0, float w1, float w2) { rec("perspective {} {} {} {}", e, w0, w1, w2); };
  t.set_vertex_depth = [](int e, float z0, float z1, float z2) { rec("depth {} {} {} {}", e, z0, z1, z2); };
  t.unbind_wide_target = [] { rec("unbind_wide"); };
  if (with_track) {
    t.texture_track = [](int k, int a, int b, int c, int d, int e, int f) {
      rec("track {} {} {} {} {} {} {}", k, a, b, c, d, e, f);
    };
    t.hd_upload = [](int flag) { rec("hd_upload {}", flag); };
  }
  return t;
}

// Built once and kept for the whole run, so the pointers handed out below stay valid while a table
// is installed.
const RendererBackendOps kRecording = make_table(false);
const RendererBackendOps kRecordingTrack = make_table(true);

}  // namespace

const RendererBackendOps* recording_ops() {
  return &kRecording;
}
const RendererBackendOps* recording_ops_with_track() {
  return &kRecordingTrack;
}
std::vector<std::string>& recorded() {
  return g_rec;
}

void use_recording() {
  // Installed before the clearing below, so anything recorded during the switch is dropped and a
  // test starts from an empty list.
  backend_set_active_table(&kRecording, BACKEND_SOFTWARE);
  g_area[0] = 0;
  g_area[1] = 0;
  g_area[2] = 1023;
  g_area[3] = 511;
  g_rec.clear();
}

void reset_gpu() {
  // The recording table goes first; otherwise the calls made by the reset would end up in the
  // record.
  backend_set_active_table(nullptr, BACKEND_SOFTWARE);
  ws_prim_forget_sent();
  soft_set_scale(1);
  soft_set_native_wide(0, 0);
  soft_set_shadow_mode(0);
  gpu_reset(1);
  soft_texture_filter(0);
  // Sent after gpu_reset, which would undo them. The lower right corner is inclusive: x 1023, y
  // 511.
  gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u, 0xE5000000});
}

void gp0(std::initializer_list<uint32_t> words) {
  // The port keeps its state between calls, so a test may split one command or transfer over
  // several gp0 calls and check what happens in between.
  for (uint32_t w : words) gp0_write(w);
}

int count_nonzero(int x0, int y0, int w, int h) {
  int n = 0;
  // px() wraps coordinates, so the rectangle may cross the VRAM edge. A pixel holding just the
  // mask bit counts too, and a size of zero or less gives 0.
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) n += px(x, y) != 0;
  return n;
}

}  // namespace gputest
