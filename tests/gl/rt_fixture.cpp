/*
 * Turns each renderer call into one line of text and appends it, with the thread it ran on, to the
 * World behind g_world. SetUp creates that World and installs a link whose callbacks read their
 * answers from it, so a test steers the render thread by setting plain fields. Draining waits for
 * the ring before it takes the list, which makes the list complete and ordered by arrival. The
 * recorders and callbacks use g_world without a null test, so they may run only between SetUp and
 * the end of TearDown.
 */
#include "rt_fixture.h"

#include <cstdarg>

#include "gl/framegen_rec.h"
#include "gl/gl_draw_env.h"
#include "gl/gl_proxy.h"
#include "gl/render_ring.h"
#include "gl/ring_exec.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"

namespace rtf {

namespace {

// Lives for one test. Both threads read the pointer without a lock, so it may change only while no
// render thread is running.
World* g_world = nullptr;

// The attribute lets the compiler check the values against the format: argument 1 is the format,
// and the values start at argument 2.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  // vsnprintf cuts longer text off at 511 characters and still ends it with a zero.
  char buf[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// The thread is asked for here, in the caller's own context, so the flag tells a call executed on
// the render thread from one made directly by the test.
void rec(const std::string& s) {
  g_world->log(s, on_render_thread() != 0);
}

// The stored pointer is what the link's cpu_image callback answers from now on. The logged address
// changes from run to run, so expected text must be built from the pointer passed in.
void r_init(uint16_t* v) {
  g_world->cpu_image = v;
  rec(fmt("init %p", static_cast<void*>(v)));
}
void r_set_scale(int n) {
  rec(fmt("set_scale %d", n));
}
// Queries like this one leave no entry, so they never disturb a comparison of recorded calls.
int r_get_scale() {
  return g_world->scale;
}
int r_texture_filter(int m) {
  rec(fmt("texture_filter %d", m));
  return m;
}
int r_get_texture_filter() {
  return 5;
}
void r_semi(int e, int m) {
  rec(fmt("semi %d,%d", e, m));
}
void r_mask(int s, int c) {
  rec(fmt("mask %d,%d", s, c));
}
void r_texwin(uint32_t raw) {
  rec(fmt("texwin %u", raw));
}
void r_mod(int r, int g, int b, int raw) {
  rec(fmt("mod %d,%d,%d,%d", r, g, b, raw));
}
void r_precise(int e, int32_t a, int32_t b, int32_t c, int32_t d, int32_t f, int32_t g) {
  rec(fmt("precise %d,%d,%d,%d,%d,%d,%d", e, a, b, c, d, f, g));
}
void r_persp(int e, float a, float b, float c) {
  // %g keeps six significant digits, so floats that differ only beyond that give the same text.
  rec(fmt("persp %d,%g,%g,%g", e, a, b, c));
}
void r_dither(int e) {
  rec(fmt("dither %d", e));
}
void r_fill(int x, int y, int w, int h, uint16_t c) {
  // Logged before the wait, so a test can see that the fill has arrived while the thread is held.
  // It must also stay outside the lock below, because log() takes the same mutex.
  rec(fmt("fill %d,%d,%d,%d,%u", x, y, w, h, c));
  // Only the render thread is held. A test that fills directly with the gate closed would
  // otherwise wait for itself. The wait releases m, so the test can still take calls and open the
  // gate.
  if (on_render_thread()) {
    std::unique_lock<std::mutex> g(g_world->m);
    g_world->cv.wait(g, [] { return g_world->fill_gate_open; });
  }
}
void r_copy(int a, int b, int c, int d, int w, int h) {
  rec(fmt("copy %d,%d,%d,%d,%d,%d", a, b, c, d, w, h));
}
// Runs before the flat triangle's own entry. With both switches on, one triangle on the render
// thread gives three entries in this order: tag, services, flat_tri.
void note_tag() {
  if (!on_render_thread()) return;
  if (g_world->record_tags) {
    const RingPrimTag t = ring_prim_tag();
    rec(fmt("tag %d,%d,%d", t.tagged, t.classified, t.wide_class));
  }
  if (g_world->record_services) {
    const GlDrawServices& sv = gl_draw_services();
    rec(fmt("services %d,%d,%d,%d,%d", sv.primitive_ring_flags(), sv.packet_class(), sv.flat_backdrop(),
            sv.split_wide_width(), sv.nw_gl_active()));
  }
}
void r_flat_tri(int a, int b, int c, int d, int e, int f, uint16_t col) {
  note_tag();
  rec(fmt("flat_tri %d,%d,%d,%d,%d,%d,%u", a, b, c, d, e, f, col));
}
void r_shaded_tri(int a, int b, uint16_t c0, int c, int d, uint16_t c1, int e, int f, uint16_t c2) {
  rec(fmt("shaded_tri %d,%d,%u,%d,%d,%u,%d,%d,%u", a, b, c0, c, d, c1, e, f, c2));
}
void r_tex_tri(int a, int b, int c, int d, int e, int f, int g, int h, int i, int j, int k, int l, uint16_t cx,
               uint16_t cy, uint16_t p) {
  rec(fmt("tex_tri %d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%u,%u,%u", a, b, c, d, e, f, g, h, i, j, k, l, cx, cy, p));
}
void r_stex_tri(int a, int b, int c, int d, uint32_t c0, int e, int f, int g, int h, uint32_t c1, int i, int j, int k,
                int l, uint32_t c2, uint16_t cx, uint16_t cy, uint16_t p, int raw) {
  // Here the 32-bit colours are printed in hex, while the 16-bit fields stay decimal; expected
  // strings have to follow that.
  rec(fmt("stex_tri %d,%d,%d,%d,%x,%d,%d,%d,%d,%x,%d,%d,%d,%d,%x,%u,%u,%u,%d", a, b, c, d, c0, e, f, g, h, c1, i, j, k,
          l, c2, cx, cy, p, raw));
}
void r_flat_rect(int x, int y, int w, int h, uint16_t c) {
  rec(fmt("flat_rect %d,%d,%d,%d,%u", x, y, w, h, c));
}
void r_tex_rect(int x, int y, int w, int h, int u, int v, uint16_t cx, uint16_t cy, uint16_t p) {
  rec(fmt("tex_rect %d,%d,%d,%d,%d,%d,%u,%u,%u", x, y, w, h, u, v, cx, cy, p));
}
void r_tex_rect_s(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t cx, uint16_t cy, uint16_t p) {
  rec(fmt("tex_rect_s %d,%d,%d,%d,%d,%d,%d,%d,%u,%u,%u", x, y, w, h, u0, v0, u1, v1, cx, cy, p));
}
void r_line(int a, int b, int c, int d, uint16_t col) {
  rec(fmt("line %d,%d,%d,%d,%u", a, b, c, d, col));
}
void r_sline(int a, int b, uint16_t c0, int c, int d, uint16_t c1) {
  rec(fmt("sline %d,%d,%u,%d,%d,%u", a, b, c0, c, d, c1));
}
// The display slots answer with different numbers (7, 8, 9 and 10), which shows whose result came
// back to the caller. The pixel buffer is neither written nor logged.
int r_render_display(uint32_t*, int p, int x, int y, int w, int h) {
  rec(fmt("render_display %d,%d,%d,%d,%d", p, x, y, w, h));
  return 7;
}
int r_render_display_hires(uint32_t*, int p, int x, int y, int w, int h) {
  rec(fmt("render_display_hires %d,%d,%d,%d,%d", p, x, y, w, h));
  return 8;
}
void r_poke(int x, int y, uint16_t v) {
  rec(fmt("poke %d,%d,%u", x, y, v));
}
uint16_t r_vram_read(int x, int y) {
  rec(fmt("vram_read %d,%d", x, y));
  return 0x1234;
}
void r_upload(int x, int y, int w, int h, const uint16_t* px) {
  std::string s = fmt("upload %d,%d,%d,%d", x, y, w, h);
  // An empty or negative size gives no pixels. Otherwise at most eight are logged: a 4 x 4 upload
  // has n = 16 and shows the first 8. They are read when the slot runs, so the text shows what the
  // buffer held at that moment. A null buffer prints ffff for each.
  const long n = w > 0 && h > 0 ? static_cast<long>(w) * h : 0;
  for (long i = 0; i < n && i < 8; ++i) s += fmt(" %04x", px ? px[i] : 0xFFFF);
  rec(s);
}
void r_transfer_out(int x, int y, int w, int h, uint16_t*) {
  rec(fmt("transfer_out %d,%d,%d,%d", x, y, w, h));
}
void r_set_draw_area(int l, int t, int r, int b) {
  rec(fmt("draw_area %d,%d,%d,%d", l, t, r, b));
}
// A fixed answer, not logged, that does not follow r_set_draw_area.
void r_get_draw_area(int* l, int* t, int* r, int* b) {
  *l = 1;
  *t = 2;
  *r = 3;
  *b = 4;
}
void r_draw_offset(int x, int y) {
  rec(fmt("draw_offset %d,%d", x, y));
}
void r_native_wide(int w, int m) {
  rec(fmt("native_wide %d,%d", w, m));
}
void r_wide_view(int e, int x, int l, int r) {
  rec(fmt("wide_view %d,%d,%d,%d", e, x, l, r));
}
void* r_bind(int x) {
  rec(fmt("bind %d", x));
  return nullptr;
}
void r_unbind() {
  rec("unbind");
}
void r_wide_fill(int x, int y, int h, uint16_t c) {
  rec(fmt("wide_fill %d,%d,%d,%u", x, y, h, c));
}
void r_wide_fill_m(int x, int y, int h, uint16_t c, int s) {
  rec(fmt("wide_fill_m %d,%d,%d,%u,%d", x, y, h, c, s));
}
int r_render_wide(uint32_t*, int p, int x, int y, int h) {
  rec(fmt("render_wide %d,%d,%d,%d", p, x, y, h));
  return 9;
}
int r_wide_dump(uint32_t*, int cap, int*, int*, int x) {
  rec(fmt("wide_dump %d,%d", cap, x));
  return 10;
}
void r_vertex_depth(int e, float a, float b, float c) {
  rec(fmt("vertex_depth %d,%g,%g,%g", e, a, b, c));
}

// The initialisers are matched by position, so their order must be that of the struct's members.
// Several slots share a signature, for example r_semi, r_mask and r_draw_offset, so the compiler
// would accept them swapped.
const RendererBackendOps kRecording = {
    "recording",      r_init,
    r_set_scale,      r_get_scale,
    r_texture_filter, r_get_texture_filter,
    r_semi,           r_mask,
    r_texwin,         r_mod,
    r_precise,        r_persp,
    r_dither,         r_fill,
    r_copy,           r_flat_tri,
    r_shaded_tri,     r_tex_tri,
    r_stex_tri,       r_flat_rect,
    r_tex_rect,       r_tex_rect_s,
    r_line,           r_sline,
    r_render_display, r_render_display_hires,
    r_poke,           r_vram_read,
    r_upload,         r_transfer_out,
    r_set_draw_area,  r_get_draw_area,
    r_draw_offset,    r_native_wide,
    r_wide_view,      r_bind,
    r_unbind,         r_wide_fill,
    r_wide_fill_m,    r_render_wide,
    r_wide_dump,      r_vertex_depth,
    nullptr,          nullptr,
};

World& W() {
  return *g_world;
}

}  // namespace

void World::log(const std::string& s, bool rt) {
  // Both threads append here. The mutex is not recursive, so a caller must not already hold it.
  std::lock_guard<std::mutex> g(m);
  calls.push_back(Call{s, rt});
}

World& world() {
  return *g_world;
}
const RendererBackendOps* recording_ops() {
  return &kRecording;
}

RenderThreadLink scripted_link() {
  // Starting from the default link keeps its behaviour for each callback not replaced below. The
  // lambdas read the World on each call, so a changed field shows at the next query.
  RenderThreadLink l = render_thread_default_link();
  l.ready = [] { return W().ready; };
  l.direct_cpu_mode = [] { return W().direct_cpu; };
  l.hd_texture_mode = [] { return W().hd_mode; };
  l.apply_deferred_hd_mode = [] { W().deferred_hd_applied++; };
  l.direct_ops = [] { return recording_ops(); };
  l.cpu_image = [] { return W().cpu_image; };
  l.set_cpu_image = [](uint16_t* v) { W().cpu_image = v; };
  l.prepare_switch = [] { W().prepare_calls++; };
  l.internal_scale = [] { return W().scale; };
  l.max_gl_dim = [] { return W().max_dim; };
  l.wide_state = [](int* width, int* margin, int entries[4], int* bound) {
    *width = 0;
    *margin = 0;
    // The four entries are -1 and both sizes 0; only the bound flag can be set by a test.
    for (int i = 0; i < 4; ++i) entries[i] = -1;
    *bound = W().wide_bound;
  };
  l.ws_ablate_mode = [] { return W().ablate; };
  l.fbo_peek = [](int x, int y, int w, int h, uint16_t* dst) {
    // A rectangle that is empty or leaves the 1024 x 512 image is refused without a log entry and
    // without touching dst.
    if (w < 1 || h < 1 || x < 0 || y < 0 || x + w > 1024 || y + h > 512) return 0;
    // Pixels are numbered row by row with no gaps, so a 2 x 2 read gives A000, A001, A002, A003
    // and a misplaced row is easy to spot.
    for (int i = 0; i < w * h; ++i) dst[i] = static_cast<uint16_t>(0xA000 + i);
    rec(fmt("fbo_peek %d,%d,%d,%d", x, y, w, h));
    return 1;
  };
  l.ws_dbg_stretch_on = [] { return W().dbg_stretch; };
  l.ws_backdrop_stretch_on = [] { return 1; };
  l.ws_primitive_ring_flags = [] { return W().ring_flags; };
  l.ws_packet_class = [] { return W().packet_class; };
  l.ws_triple = [](int out[3]) {
    for (int i = 0; i < 3; ++i) out[i] = W().ws[i];
  };
  l.display_is_24bit = [] { return W().display24; };
  l.backend_kind = [] { return W().kind; };
  l.netplay_active = [] { return W().netplay; };
  l.soft_set_vram = [](uint16_t* v) { W().soft_images.push_back(v); };
  l.interp_blend_active = [] { return W().interp; };
  l.render_pass_active = [] { return W().render_pass; };
  l.openxr_active = [] { return W().openxr; };
  l.dynres_ceiling = [] { return W().ceiling; };
  l.gpu_timing_requested = [] { return W().timing; };
  l.framegen_enabled = [] { return W().framegen; };
  // Presents go into the same list as the draws, so their relative order can be checked.
  l.present_oversize = [](int32_t x, int32_t y, int32_t w, int32_t h, int32_t b, int32_t f) {
    rec(fmt("present %d,%d,%d,%d,%d,%d", x, y, w, h, b, f));
    return true;
  };
  l.present_oversize_wide = [](int32_t x, int32_t y, int32_t h, int32_t b) {
    rec(fmt("present_wide %d,%d,%d,%d", x, y, h, b));
    return true;
  };
  return l;
}

void RenderThreadTest::SetUp() {
  // The World has to exist before the link is installed, since the callbacks dereference g_world.
  g_world = new World();
  g_world->cpu_image = g_world->vram.data();
  RenderThreadLink l = scripted_link();
  render_thread_set_link(&l);
  proxy_reset();
  ring_exec_reset();
}

void RenderThreadTest::TearDown() {
  // The gate is opened first, because a render thread still waiting in r_fill could not finish.
  // The thread is then stopped before the link and the World go away, as its callbacks use both.
  g_world->open_fill_gate();
  render_thread_stop();
  render_thread_set_link(nullptr);
  framegen_set_link(nullptr);
  delete g_world;
  g_world = nullptr;
}

void RenderThreadTest::start(int frames) {
  // A failed ASSERT leaves only this helper; the test body goes on unless it checks for a fatal
  // failure.
  ASSERT_EQ(render_thread_start(frames), 1);
}

std::vector<Call> RenderThreadTest::drain_calls() {
  // Without this wait, commands still queued would be missing from the result and turn up in the
  // next one. Taking the calls empties the list.
  ring_wait_drained();
  return g_world->take_calls();
}

// Drains everything, so entries that do not match are gone too. The match is on the start of the
// text only: "tex_rect" also finds "tex_rect_s".
std::vector<std::string> RenderThreadTest::drain_calls_named(const char* prefix) {
  std::vector<std::string> out;
  for (const Call& c : drain_calls())
    if (c.text.rfind(prefix, 0) == 0) out.push_back(c.text);
  return out;
}

}  // namespace rtf
