/*
 * Runs the renderer either directly on the emulation thread or behind the command ring on a render
 * thread, and moves between the two. Starting duplicates the VRAM image, makes the duplicate the
 * current CPU image and hands the GL context to the ring. The per-frame service call then ends
 * ring frames, gives up the context again after a synchronous call, or takes it back once
 * threading is no longer eligible. A sync drains the ring, parks the render thread and makes the
 * emulation's own image current until the service call releases it. Calls into the renderer,
 * display and frame pacing mostly go through one replaceable table, g_link, whose defaults report
 * the renderer as not ready.
 */
#include "gl/render_thread.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gl/framegen_rec.h"
#include "gl/gl_proxy.h"
#include "gl/gl_renderer.h"
#include "gl/present.h"
#include "gl/present_thread.h"
#include "gl/render_ring.h"
#include "gl/ring_exec.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "gpu/soft_raster.h"
#include "gpu/widescreen.h"
#include "platform/sdl_layer.h"
#include "state/netplay.h"

namespace {

// Counted in 16-bit words, so the copies below pass kVramWords * 2, which is 1,048,576 bytes.
constexpr size_t kVramWords = 1024 * 512;
// 32 MiB. ring_start accepts only a power of two, and ring_reserve refuses a record larger than
// half of this, 16 MiB.
constexpr uint64_t kRingBytes = 0x2000000;

// ---- the neutral link: nothing is ready, nothing happens ----
int zero() {
  return 0;
}
int one() {
  return 1;
}
void nothing() {}
void nothing_i(int) {}
void nothing_vram(uint16_t*) {}
uint16_t* no_image() {
  return nullptr;
}
// The renderer installs its direct table with the link; gl_backend_ops is not
// asked here because it answers the threaded table while the thread runs.
const RendererBackendOps* no_direct_ops() {
  return nullptr;
}
void no_wide(int* width, int* margin, int entries[4], int* bound) {
  *width = 0;
  *margin = 0;
  for (int i = 0; i < 4; ++i) entries[i] = -1;
  *bound = 0;
}
// The corners are inclusive: 0..1023 by 0..511 covers the whole 1024 by 512 image.
void full_area(int area[4]) {
  area[0] = 0;
  area[1] = 0;
  area[2] = 1023;
  area[3] = 511;
}
int no_peek(int, int, int, int, uint16_t*) {
  return 0;
}
int stretch_on() {
  return g_ws_backdrop_stretch_on != 0;
}
int dbg_stretch_on() {
  return g_ws_dbg_stretch_on != 0;
}
// What the widescreen-state record carries to the render thread.
void ws_triple(int out[3]) {
  out[0] = ws_nw_flat_backdrop();
  out[1] = ws_split_wide_width();
  out[2] = ws_nw_gl_active();
}
int netplay() {
  return netplay_active() ? 1 : 0;
}
void no_present_stats(RenderThreadPresentStats* out) {
  *out = RenderThreadPresentStats{};
}
void no_overlay(const PresentRecordOverlay*) {}
uint64_t no_entries() {
  return 0;
}
void no_entry(uint32_t, void*) {}

// With these defaults ready answers 0, so eligible fails and render_thread_start returns 0 before
// it allocates anything. projected_oversize stays null, unlike the function entries around it, so
// it has to be tested before a call.
RenderThreadLink make_default_link() {
  RenderThreadLink l{};
  l.ready = zero;
  l.direct_cpu_mode = zero;
  l.hd_texture_mode = zero;
  l.apply_deferred_hd_mode = nothing;
  l.direct_ops = no_direct_ops;
  l.cpu_image = no_image;
  l.set_cpu_image = nothing_vram;
  l.prepare_switch = nothing;
  l.make_current = nothing_i;
  l.gl_flush = nothing;
  l.internal_scale = one;
  l.wide_state = no_wide;
  l.draw_area = full_area;
  l.max_gl_dim = zero;
  l.ws_ablate_mode = zero;
  l.fbo_peek = no_peek;
  l.projected_oversize = nullptr;
  l.ws_backdrop_stretch_on = stretch_on;
  l.ws_dbg_stretch_on = dbg_stretch_on;
  l.ws_primitive_ring_flags = ws_primitive_ring_flags;
  l.ws_packet_class = ws_packet_class;
  l.ws_triple = ws_triple;
  l.display_is_24bit = gpu_display_is_24bit;
  l.display_info = gpu_display_info;
  l.backend_kind = backend_kind;
  l.netplay_active = netplay;
  l.soft_set_vram = soft_set_vram;
  l.texpack_set_vram = nothing_vram;
  l.interp_blend_active = interp_blend_active;
  l.render_pass_active = render_pass_active;
  l.openxr_active = openxr_active;
  l.dynres_ceiling = dynres_ceiling;
  l.gpu_timing_requested = dynres_gpu_timing_requested;
  l.framegen_enabled = framegen_enabled;
  l.present_thread_launch = present_thread_launch;
  l.present_thread_shutdown = present_thread_shutdown;
  l.present_thread_stats = no_present_stats;
  l.framegen_idle = framegen_idle;
  l.framegen_deadline_slip = framegen_deadline_slip;
  l.guest_frame_rate = framegen_guest_rate;
  l.set_interpolation_paused = set_interpolation_paused;
  l.set_record_overlay = no_overlay;
  l.present_oversize = present_oversize;
  l.present_oversize_wide = present_oversize_wide;
  l.dynres_resize = dynres_resize_snapshot;
  l.present_swap_ns = present_swap_ns;
  l.coh_count = no_entries;
  l.coh_entry = no_entry;
  l.pres_count = no_entries;
  l.pres_entry = no_entry;
  return l;
}

RenderThreadLink g_link = make_default_link();

// ---- renderer state owned here (emulation thread) ----
int32_t g_threaded = 0;
// g_emu_vram is the emulation's own image and g_copy the duplicate made at start. The duplicate is
// current while the render thread runs; the emulation's image is current while the ring is held
// and after a stop.
uint16_t* g_emu_vram = nullptr;
uint16_t* g_copy = nullptr;
int32_t g_present_active = 0;
int32_t g_present_slots = 0;
uint64_t g_presents = 0;
std::atomic<uint64_t> g_presents_stale{0};

int32_t g_post_aa = 0;

// A bucket of an open-addressed table. It is free only when both id and count are 0, and buckets
// are cleared all together, never singly, so a probe may stop at the first free one.
struct SiteBucket {
  int32_t id;
  uint64_t count;
};
SiteBucket g_sites[2][128];

// Every change of the current CPU image goes to the software rasterizer and
// the texture-pack tracker too.
void set_current_image(uint16_t* vram) {
  g_link.set_cpu_image(vram);
  g_link.soft_set_vram(vram);
  g_link.texpack_set_vram(vram);
}

// Asked before a start and again on each service call, so a condition that turns up later takes
// the context back from the render thread. HD textures alone do not rule threading out; they do so
// only while the proxy's HD upload is active too.
bool eligible() {
  const RenderThreadLink& l = g_link;
  if (!l.ready()) return false;
  if (l.direct_cpu_mode()) return false;
  if (l.hd_texture_mode() && proxy_hd_upload_active()) return false;
  if (l.display_is_24bit()) return false;
  if (l.interp_blend_active()) return false;
  if (l.render_pass_active()) return false;
  if (l.netplay_active()) return false;
  if (l.openxr_active()) return false;
  return l.backend_kind() == BACKEND_OPENGL;
}

// Looks the callback up in g_link at each call, whereas the ring keeps its own copy of the config
// it was started with.
uint64_t idle_trampoline(void* ctx, uint64_t now) {
  return g_link.framegen_idle(ctx, now);
}

void free_copy() {
  delete[] g_copy;
  g_copy = nullptr;
}

void present_thread_down() {
  if (!g_present_active) return;
  g_link.present_thread_shutdown();
  g_present_active = 0;
}

// The VRAM the render thread wrote in HD mode is CPU-authoritative; it goes
// back to the emulation's image when the emulation thread takes over.
void copy_back_in_hd_mode() {
  // Both callers get here with the render thread parked or joined; otherwise it could still be
  // writing g_copy during the copy.
  if (g_link.hd_texture_mode() && g_copy && g_emu_vram) std::memcpy(g_emu_vram, g_copy, kVramWords * 2);
}

bool stop_threaded(uint64_t ring_timeout_ns);

// A window close ends the process from inside the frame with the render
// thread still running; the ring's thread must be joined before the process
// tears its objects down, or the exit becomes an abort. The handler is
// registered after the ring's own state exists, so it runs first. The wait is
// bounded: exit() can also come from inside a library that holds a lock the
// render thread is waiting for (Xlib's default error handler exits with the
// display locked), and the process must end all the same.
constexpr uint64_t kExitStopNs = 3'000'000'000ull;
void stop_at_exit() {
  // The render thread cannot wait for its own end, so an exit() that comes from it leaves the ring
  // alone.
  if (on_render_thread() || !g_threaded) return;
  if (!stop_threaded(kExitStopNs)) present_thread_abandon();
}

// The order matters: ring_sync returns once the render thread is parked and the context is here,
// only then is g_copy stable enough to copy back, and the emulation's image becomes current last,
// already up to date.
void sync_named(const char* name) {
  ring_sync(name);
  copy_back_in_hd_mode();
  set_current_image(g_emu_vram);
}

// snprintf semantics over several pieces: stops at the first piece that does
// not fit and returns a length of at least the buffer size then.
struct Json {
  char* buf;
  int32_t size;
  int32_t len = 0;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    // With size 10 and len 8, a five-character piece has room for one character and the
    // terminator; len becomes 13 and later pieces return here. With size 0 nothing is written, but
    // each piece still adds its length, so the total tells how large a buffer is needed.
    if (len >= size && size > 0) return;
    va_list ap;
    va_start(ap, fmt);
    const int room = size > len ? size - len : 0;
    const int n = std::vsnprintf(room > 0 ? buf + len : nullptr, static_cast<size_t>(room), fmt, ap);
    va_end(ap);
    if (n > 0) len += n;
  }
};

}  // namespace

const RenderThreadLink& rt_link() {
  return g_link;
}
void render_thread_set_link(const RenderThreadLink* link) {
  g_link = link ? *link : make_default_link();
}
RenderThreadLink render_thread_default_link() {
  return make_default_link();
}

int render_thread_start(int32_t frames_in_flight) {
  if (g_threaded) return 1;
  RenderThreadLink& l = g_link;
  if (!l.ready() || !l.cpu_image() || !eligible()) return 0;
  g_copy = new (std::nothrow) uint16_t[kVramWords];
  if (!g_copy) return 0;
  // Runs before the image is fetched and copied, so anything it writes to the image is in the
  // duplicate as well.
  l.prepare_switch();
  uint16_t* image = l.cpu_image();
  std::memcpy(g_copy, image, kVramWords * 2);
  g_emu_vram = image;
  proxy_view_load(1);
  // The duplicate is current and g_threaded is set before ring_start, because the render thread
  // may begin to run before that call returns.
  set_current_image(g_copy);
  g_threaded = 1;

  RingConfig cfg{};
  cfg.ring_bytes = kRingBytes;
  // Clamped to 1..8: 0 gives 1 and 12 gives 8.
  cfg.max_frames = frames_in_flight < 1 ? 1 : frames_in_flight > 8 ? 8 : frames_in_flight;
  cfg.execute = ring_execute;
  cfg.context = render_thread_context;
  cfg.ctx = nullptr;
  cfg.idle = idle_trampoline;
  framegen_rec_reset();

  // Launched while this thread still holds the context; ring_start gives it away. A result of 0
  // slots means there is no present thread, and present_thread_down then does nothing.
  g_present_slots = l.present_thread_launch();
  g_present_active = g_present_slots > 0;

  if (ring_start(&cfg)) {
    // A function-local static is initialised once, so stopping and starting again does not
    // register the handler a second time.
    static const bool exit_hook = std::atexit(stop_at_exit) == 0;
    (void)exit_hook;
    // Has to follow the setting of g_threaded, which decides whether render_thread_ops answers the
    // proxy table or the direct one.
    backend_refresh_gl_table();
    return 1;
  }
  // A failed ring_start leaves the context with this thread, so the steps above can be undone
  // here. The emulation's image becomes current before the duplicate is freed, so no user of the
  // current image is left with a dangling pointer.
  present_thread_down();
  g_threaded = 0;
  set_current_image(g_emu_vram);
  free_copy();
  return 0;
}

void render_thread_service() {
  if (!g_threaded) return;
  const RenderThreadLink& l = g_link;
  if (l.framegen_enabled()) {
    const double rate = l.guest_frame_rate();
    // Times are in seconds. At a guest rate of 60 the two spans are about 0.0167 and 0.0333, one
    // and two guest frames; a rate of 1 or less is ignored, which also keeps the division away
    // from zero.
    if (rate > 1.0 && l.framegen_deadline_slip(clock_now_ns() / 1e9, 1.0 / rate, 2.0 / rate))
      framegen_note_guest_late();
  }
  // A sync made during the frame is undone here, not by its caller. If threading is not eligible
  // the ring simply stays held, and this is tried again at the next call.
  if (ring_held()) {
    if (eligible() && g_threaded && ring_held()) {
      // The emulation may have changed its own image while it held the context, so the duplicate
      // is refreshed first. Copy, image switch and view load all come before ring_release, after
      // which the render thread may run again.
      std::memcpy(g_copy, g_emu_vram, kVramWords * 2);
      set_current_image(g_copy);
      proxy_view_load(0);
      ring_release();
    }
  } else if (!eligible() && !on_render_thread()) {
    gl_sync_named("ineligible");
  }
  // The held state is read again because the branches above may have changed it. ring_reserve does
  // not check it, and a record written while the render thread is parked would wait for the
  // release.
  if (!ring_held() && (l.gpu_timing_requested() || l.framegen_enabled())) {
    if (void* p = ring_reserve(OP_FRAME_TIMING, 0, 4)) {
      std::memset(p, 0, 4);
      ring_commit();
    }
  }
  // May block until the render thread is back within the frame limit. While the ring is held it
  // writes no record and counts the frame as both produced and consumed.
  ring_end_frame();
}

namespace {
// False when the render thread did not end in time; everything else of the
// threaded state is then left as it is.
bool stop_threaded(uint64_t ring_timeout_ns) {
  // Read before the stop, which clears the flag. If the ring was held, the sync already copied the
  // image back and the emulation may have written to it since, so a second copy would overwrite
  // newer data with older.
  const bool held = ring_held() != 0;
  if (!ring_stop_within(ring_timeout_ns)) return false;
  present_thread_down();
  if (!held) copy_back_in_hd_mode();
  // Cleared before the table refresh, so that render_thread_ops answers the direct table by then.
  g_threaded = 0;
  set_current_image(g_emu_vram);
  free_copy();
  backend_refresh_gl_table();
  return true;
}
}  // namespace

void render_thread_stop() {
  if (g_threaded) stop_threaded(UINT64_MAX);
}

int render_thread_active() {
  return g_threaded;
}

const RendererBackendOps* render_thread_ops() {
  return g_threaded ? gl_proxy_ops() : g_link.direct_ops();
}

void gl_sync_named(const char* name) {
  // The render thread would wait for itself, and a held ring is already drained with the context
  // here, so repeated syncs within a frame cost almost nothing. The first one keeps the context
  // until render_thread_service releases it.
  if (!g_threaded || on_render_thread() || ring_held()) return;
  sync_named(name);
}

void gl_sync_if_threaded(const char* name) {
  gl_sync_named(name);
}

// The ring calls this on whichever thread gives up or takes the context: the starting, syncing or
// stopping thread as well as the render thread.
void render_thread_context(void*, int32_t take) {
  const RenderThreadLink& l = g_link;
  if (take) {
    l.make_current(1);
    return;
  }
  // Still true for the render thread's final release, because consumer_thread clears its flag only
  // after that call; the cleanup below therefore runs at thread exit too.
  const bool render_thread = on_render_thread() != 0;
  if (render_thread) {
    if (l.framegen_enabled()) framegen_on_context_release();
    frame_timing_note_context_release();
  }
  // Flushed while the context is still current here, so that the commands issued so far are
  // submitted before the other thread takes the context over.
  l.gl_flush();
  l.make_current(0);
  // The render thread is ours, not SDL's: what SDL keeps for it would outlive
  // it. Nothing of it is needed while the context is released.
  if (render_thread) sdl::ThreadCleanup();
}

// Writes the members without the enclosing braces, which the caller has to add. A result of at
// least size, for a size above 0, means the text was cut off.
int32_t render_thread_stats_json(char* buffer, int32_t size) {
  RingStats s{};
  ring_stats(&s);
  RingSyncLogEntry log[16];
  // Takes the 16 newest of the up to 64 logged syncs, newest first.
  const int32_t n = ring_sync_log(log, 16);
  RenderThreadPresentStats p{};
  g_link.present_thread_stats(&p);
  Json j{buffer, size};
  using ull = unsigned long long;
  j.add("\"active\":%d,\"held\":%d,\"max_frames\":%d,", g_threaded, s.held, s.max_frames);
  j.add("\"records\":%llu,\"bytes\":%llu,\"frames_produced\":%llu,\"frames_consumed\":%llu,", ull(s.records),
        ull(s.bytes), ull(s.frames_produced), ull(s.frames_consumed));
  j.add("\"presents\":%llu,\"presents_stale\":%llu,", ull(g_presents), ull(g_presents_stale.load()));
  j.add("\"acquires\":%llu,\"releases\":%llu,\"oversize\":%llu,", ull(s.acquires), ull(s.releases), ull(s.oversize));
  j.add("\"backpressure_waits\":%llu,\"backpressure_ms\":%.3f,", ull(s.backpressure_waits), s.backpressure_ns / 1e6);
  j.add("\"ring_full_waits\":%llu,\"ring_full_ms\":%.3f,", ull(s.ring_full_waits), s.ring_full_ns / 1e6);
  j.add("\"acquire_ms\":%.3f,\"render_busy_ms\":%.3f,\"render_idle_ms\":%.3f,", s.acquire_ns / 1e6,
        s.render_busy_ns / 1e6, s.render_idle_ns / 1e6);
  j.add("\"ring_high_water\":%llu,\"recent_acquires\":[", ull(s.ring_high_water));
  for (int32_t i = 0; i < n; ++i)
    j.add("%s{\"frame\":%llu,\"wait_us\":%.1f,\"reason\":\"%s\"}", i ? "," : "", ull(log[i].frame),
          log[i].wait_ns / 1e3, log[i].name);
  // Nanoseconds to milliseconds per present: 33,400,000 over 2 presents gives 16.7. With no
  // presents the average is 0 instead of a division by zero.
  const double swap_avg = p.presents ? static_cast<double>(p.swap_ns_total) / p.presents / 1e6 : 0.0;
  j.add("],\"present_thread\":{\"active\":%d,\"slots\":%d,\"submits\":%llu,\"presents\":%llu,\"waits\":%llu,",
        g_present_active, p.slots, ull(p.submits), ull(p.presents), ull(p.waits));
  j.add("\"wait_ms\":%.3f,\"swap_ms_avg\":%.3f,\"swap_ms_max\":%.3f,\"queued_high\":%d}", p.wait_ns / 1e6, swap_avg,
        p.swap_ns_max / 1e6, p.queued_high);
  return j.len;
}

uint16_t* render_thread_emulation_vram() {
  return g_emu_vram;
}
void render_thread_set_emulation_vram(uint16_t* vram) {
  // Replaces only the pointer: nothing is copied, and the current image stays as it is until the
  // next switch to the emulation's image.
  g_emu_vram = vram;
}
uint16_t* render_thread_vram_copy() {
  return g_copy;
}

void render_thread_note_stale_present() {
  g_presents_stale.fetch_add(1, std::memory_order_relaxed);
}
void render_thread_note_present_enqueued() {
  ++g_presents;
}

void batch_site_count(int32_t table, int32_t site, int batch_empty) {
  if (batch_empty || table < 0 || table > 1) return;
  SiteBucket* t = g_sites[table];
  // Linear probing from the low seven bits: site 5 starts at bucket 5, and site 133 starts there
  // too and moves on to bucket 6 if 5 is taken. Once all 128 buckets hold other sites, a new site
  // is dropped without notice.
  for (int i = 0, b = site & 0x7F; i < 128; ++i, b = (b + 1) & 0x7F) {
    if (t[b].id == site && t[b].count) {
      ++t[b].count;
      return;
    }
    if (t[b].id == 0 && t[b].count == 0) {
      t[b].id = site;
      t[b].count = 1;
      return;
    }
  }
}

uint64_t batch_site_get(int32_t table, int32_t site) {
  if (table < 0 || table > 1) return 0;
  for (const SiteBucket& b : g_sites[table])
    if (b.id == site && b.count) return b.count;
  return 0;
}

int32_t batch_sites(int32_t table, int32_t* ids, uint64_t* counts, int32_t max) {
  // Parks the render thread first, so the table is not changed by it during the scan. The result
  // is in bucket order, not sorted by count.
  gl_sync_named("batch_sites");
  if (table < 0 || table > 1 || !ids || !counts) return 0;
  int32_t n = 0;
  for (const SiteBucket& b : g_sites[table]) {
    if (n >= max) break;
    if (b.id == 0) continue;
    ids[n] = b.id;
    counts[n] = b.count;
    ++n;
  }
  return n;
}

void batch_sites_reset() {
  std::memset(g_sites, 0, sizeof g_sites);
}

uint64_t wide_triangle_recovery_count() {
  gl_sync_named("wide_triangle_recovery_count");
  return gl_oversize_prim_count();
}

namespace {

// An entry of a log that keeps the newest `window` of `total` entries.
int32_t log_get(uint64_t total, uint64_t index, uint64_t window, void (*copy)(uint32_t, void*), void* out) {
  // The index runs over all entries ever logged. With total 5000 and window 4096, index 904 is the
  // oldest still kept, 903 is refused, and 4999 is read from slot 903. Testing index >= total
  // first keeps the unsigned subtraction from wrapping.
  if (!out || index >= total || total - index > window) return 0;
  copy(static_cast<uint32_t>(index % window), out);
  return 1;
}

}  // namespace

uint64_t coh_total() {
  gl_sync_named("coh_total");
  return g_link.coh_count();
}

int32_t coh_get(uint64_t index, void* out16) {
  // Synced before the count is read, so the count and the entry belong to the same state, with the
  // render thread parked.
  gl_sync_named("coh_get");
  return log_get(g_link.coh_count(), index, 65536, g_link.coh_entry, out16);
}

uint64_t pres_total() {
  gl_sync_named("pres_total");
  return g_link.pres_count();
}

int32_t pres_get(uint64_t index, void* out36) {
  gl_sync_named("pres_get");
  return log_get(g_link.pres_count(), index, 4096, g_link.pres_entry, out36);
}

void post_aa(int32_t mode) {
  // Records already written are executed before the mode changes, so they still run under the old
  // one. Modes other than 0, 1 and 2 become 0.
  gl_sync_named("post_aa");
  g_post_aa = mode >= 0 && mode < 3 ? mode : 0;
}

int32_t post_aa_get() {
  gl_sync_named("post_aa");
  return g_post_aa;
}
