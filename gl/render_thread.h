#pragma once
// The render thread: starting and stopping it, deciding every host frame
// whether drawing may stay threaded, keeping the emulation's VRAM image and the
// render thread's copy coherent across the switches, and the named synchronous
// calls that hand the GL context to the emulation thread until the next frame.
#include <cstdint>
#include "content/hooks/renderer.h"

struct RendererBackendOps;
struct GpuDisplayInfo;
struct PresentRecordOverlay;
struct RenderThreadPresentStats;
struct FramegenLink;

// What the render thread needs of the renderer core and of presentation. The
// renderer installs its own entries when it starts; until then every entry
// answers neutrally (not ready, nothing to do). Tests install scripted ones.
struct RenderThreadLink {
  // ---- renderer core ----
  int (*ready)();                    // ready flag and a GL context
  int (*direct_cpu_mode)();          // 24-bit direct-CPU drawing or dual raster on
  int (*hd_texture_mode)();          // HD texture mode
  void (*apply_deferred_hd_mode)();  // applies an HD-mode change deferred during an HD upload
  const RendererBackendOps* (*direct_ops)();
  uint16_t* (*cpu_image)();  // the renderer's current CPU image
  void (*set_cpu_image)(uint16_t* vram);
  // Counts batch-break sites, flushes both batches and applies pending CPU
  // uploads before the VRAM images switch.
  void (*prepare_switch)();
  // SDL_GL_MakeCurrent(window, main context) for take 1, (window, none) for 0.
  void (*make_current)(int take);
  void (*gl_flush)();
  // Producer-side copies: internal scale, native-wide width and margin, the
  // four wide-target display x positions (-1 free), the bound flag, draw area.
  int (*internal_scale)();
  void (*wide_state)(int* width, int* margin, int entries[4], int* bound);
  void (*draw_area)(int area[4]);
  int (*max_gl_dim)();      // 0 when none configured
  int (*ws_ablate_mode)();  // widescreen ablation switch 0..3
  int (*fbo_peek)(int x, int y, int w, int h, uint16_t* dst);
  void (*projected_oversize)(const double* vertices, uint16_t texpage, uint16_t clut_x, uint16_t clut_y, int raw,
                             int semi, int perspective);
  // GL timer queries; any null entry makes the GPU timer unavailable.
  void (*gen_queries)(int n, uint32_t* ids);
  void (*begin_time_query)(uint32_t id);
  void (*end_time_query)();
  int (*query_available)(uint32_t id);
  uint64_t (*query_result)(uint32_t id);

  // ---- widescreen engine ----
  int (*ws_backdrop_stretch_on)();
  int (*ws_dbg_stretch_on)();
  int (*ws_primitive_ring_flags)();
  int (*ws_packet_class)();       // nonzero when the packet is classified
  void (*ws_triple)(int out[3]);  // flat backdrop, split wide width, native-wide GL active

  // ---- GPU and neighbours ----
  int (*display_is_24bit)();
  int (*display_info)(GpuDisplayInfo* out);
  int (*backend_kind)();
  int (*netplay_active)();
  void (*soft_set_vram)(uint16_t* vram);
  void (*texpack_set_vram)(uint16_t* vram);

  // ---- presentation ----
  int (*interp_blend_active)();
  int (*render_pass_active)();
  int (*openxr_active)();
  int (*dynres_ceiling)();
  int (*gpu_timing_requested)();
  int (*framegen_enabled)();
  // Starts the present thread with its shared context when enabled (prints
  // its own lines); the slot count when it runs, 0 when not.
  int (*present_thread_launch)();
  void (*present_thread_shutdown)();
  void (*present_thread_stats)(RenderThreadPresentStats* out);
  uint64_t (*framegen_idle)(void* ctx, uint64_t now_ns);
  int (*framegen_deadline_slip)(double now_s, double period_s, double tolerance_s);
  double (*guest_frame_rate)();
  void (*set_interpolation_paused)(int32_t paused);
  void (*set_record_overlay)(const PresentRecordOverlay* overlay);  // null clears
  bool (*present_oversize)(int32_t x, int32_t y, int32_t w, int32_t h, int32_t bilinear, int32_t fit_43);
  bool (*present_oversize_wide)(int32_t x, int32_t y, int32_t h, int32_t bilinear);
  void (*dynres_resize)(int32_t level, int32_t display_disabled, const uint32_t display[4]);
  uint64_t (*present_swap_ns)();

  // ---- logs the accessors copy from ----
  // VRAM coherence log (16-byte entries, 65,536 kept) and GL present log
  // (36-byte entries, 4,096 kept): entries ever written, and a copy of the
  // entry kept at a ring index.
  uint64_t (*coh_count)();
  void (*coh_entry)(uint32_t slot, void* out16);
  uint64_t (*pres_count)();
  void (*pres_entry)(uint32_t slot, void* out36);
};

// The present thread's counters as the statistics report them.
struct RenderThreadPresentStats {
  int32_t active, slots;
  uint64_t submits, presents, waits, wait_ns, swap_ns_total, swap_ns_max;
  int32_t queued_high;
};

// The link in use; the neutral one until set. Null restores the neutral one.
const RenderThreadLink& rt_link();
void render_thread_set_link(const RenderThreadLink* link);
// The neutral link, for callers that change only a few entries.
RenderThreadLink render_thread_default_link();

int render_thread_start(int32_t frames_in_flight);
void render_thread_service();
void render_thread_stop();
int render_thread_active();
// The threaded table while threaded, else the renderer's direct one.
const RendererBackendOps* render_thread_ops();
void gl_sync_if_threaded(const char* name);
void render_thread_context(void* ctx, int32_t take);
int32_t render_thread_stats_json(char* buffer, int32_t size);

// The VRAM images: what the GPU emulation writes, and the render thread's copy
// (null while not threaded).
uint16_t* render_thread_emulation_vram();
void render_thread_set_emulation_vram(uint16_t* vram);
uint16_t* render_thread_vram_copy();

// Counted by the executor for the statistics.
void render_thread_note_stale_present();
void render_thread_note_present_enqueued();

// Batch-break site counting: table 0 textured, 1 untextured; counted only when
// `batch_empty` is 0.
void batch_site_count(int32_t table, int32_t site, int batch_empty);
uint64_t batch_site_get(int32_t table, int32_t site);
void batch_sites_reset();
// The counted sites of one table with a non-zero id, in table order; at most
// `max`; the number copied.
int32_t batch_sites(int32_t table, int32_t* ids, uint64_t* counts, int32_t max);

// Named accessors (each parks the render thread first).
uint64_t wide_triangle_recovery_count();
uint64_t coh_total();
int32_t coh_get(uint64_t index, void* out16);
uint64_t pres_total();
int32_t pres_get(uint64_t index, void* out36);
int32_t post_aa_get();
int32_t wide_fast_enabled();
int32_t texture_window_batching_enabled();
