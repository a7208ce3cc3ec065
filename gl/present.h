#pragma once
// Presentation services used by the GPU.

struct RendererBackendOps;

// This build has no Vulkan renderer: always null.
const RendererBackendOps* vk_backend_ops();

#include <cstdint>
#include "gpu/hooks/frame_generation.h"

// ---- presentation settings ----
void post_aa(int32_t mode);
void set_bloom(float strength);
void post_shader(const char* path);
// Null or an empty size clears the bezel (1); 0 without a ready renderer.
int32_t set_bezel(const uint8_t* rgba, int32_t w, int32_t h);
bool has_bezel();
// Chroma smoothing of 24-bit frames; answers the stored flag.
int32_t fmv_chroma(int32_t on);
int32_t fmv_chroma_enabled();
uint64_t fmv_chroma_stats();
// Strength clamped to [0, 1].
void set_scanlines(int32_t on, float strength);
int32_t get_scanlines(float* strength);
// Stores w:h (4:3 unless both are positive); answers the stored width.
int32_t set_display_aspect(int32_t w, int32_t h);
// Output gamma in [0.5, 3]; within 0.005 of 1 (or not finite) it is 1.
void set_post_gamma(float gamma);
float get_post_gamma();
void set_interpolation(int32_t mode, double host_hz, int32_t presents_per_second, double guest_fps, int32_t blend);
void set_interpolation_source(int32_t source);
void set_interpolation_paused(int32_t paused);
int interp_blend_active();
void set_swap_interval(int32_t mode);
// -2 without a context or when the driver cannot tell.
int32_t get_swap_interval();
// ---- dynamic resolution ----
// Switches the feature; answers the ceiling when one was prepared (else on).
int32_t set_dynamic_resolution(int32_t on);
// The ceiling while enabled and the GL backend is active, else 0.
int32_t dynres_ceiling();
// 1 when the level took effect (or went into the render ring).
bool dynres_set_level(int32_t level);
// Clamps and queues a level: through the ring, else as the pending level.
int32_t dynres_request_level(int32_t level);
// The present paths' step: applies a pending level when this thread may use
// GL now; 1 when a resize ran.
int32_t dynres_apply_pending();

struct DynresStatus {
  int32_t level, ceiling, pending;
  uint64_t steps, deferred, refused;
  int32_t from, to;
  double total_ms, prep_ms, seed_ms, rects_ms, wide_ms;
  int32_t rects;
  uint64_t hr_reallocs, wide_reallocs;
};
void dynres_status(DynresStatus* out);

// Present costs, added to only while dynamic resolution is on (ticks of the
// performance counter): blend waits, render passes, composition without the
// swap, swaps, presents, swaps counted.
struct PresentCostStats {
  uint64_t interp_ticks, pass_ticks, present_ticks, swap_ticks, presents, swaps;
};
void present_cost_stats(PresentCostStats* out);
// Adds to one counter (0..5 in the record's order) while dynamic resolution is on.
void present_cost_add(int32_t counter, uint64_t value);
// Exchanges the flag that makes the render thread time every frame.
int32_t dynres_gpu_timing_enable(int32_t on);
void set_fmv_filter(int32_t filter);

// ---- presenting (OpenGL renderer) ----
void present(const uint32_t* pixels, int32_t w, int32_t h, int32_t bilinear, int32_t fit_43, int32_t flags);
int32_t present_d24(int32_t depth24);
void present_blank();
// The high-resolution target; false when refused.
bool present_oversize(int32_t x, int32_t y, int32_t w, int32_t h, int32_t bilinear, int32_t fit_43);
bool present_oversize_wide(int32_t x, int32_t y, int32_t h, int32_t bilinear);
// Narrows an aspect wider than the GPU's widest surface allows; 1 when changed.
int32_t gl_fit_wide_aspect(int32_t view_width2, uint32_t* aspect_w, uint32_t* aspect_h);
// The fitted size when high-resolution windows are active and smaller.
void present_fit_size(int32_t* width, int32_t* height, int32_t native_aspect);
// The output-fit rectangle (x, y, w, h, GL origin) of an aspect in a drawable.
void present_fit_rect(int32_t width, int32_t height, int32_t aspect_w, int32_t aspect_h, int32_t out[4]);
// Shows the last window image again; 0 when there is none.
int32_t present_hold_last();
// While frame generation holds the real frame back, the finished window goes
// into the held-frame target instead of being swapped.
void present_frame_hold(int32_t on);
// The last VRAM-path present's offset from the display origin and size
// ({dx, dy, w, h}); 1 when one was recorded.
int32_t present_crop(int32_t out[4]);
struct PresentHeldFrame {
  uint32_t tex, fbo;
  int32_t w, h;
  int32_t ready;  // filled since frame generation last showed it
};
PresentHeldFrame present_held_frame();
// Frame generation showed the held image.
void present_held_frame_shown();
// Overlays, screenshots and the swap that end every present.
void present_finish(int32_t generated);
void present_swap();
// Writes a present record (opcode 31 or 32) with copies of the overlay
// images; 0 when the ring refused it.
int32_t present_enqueue(int32_t opcode, int32_t argc, const int32_t* args);
// The overlay snapshot of the record being presented (null clears).
struct PresentRecordOverlay;
void present_set_record_overlay(const PresentRecordOverlay* overlay);
uint64_t present_perf_now_ns();
// The smoothed swap time in seconds.
double swap_cost();
struct PresentCounters {
  uint64_t presents, elided, chroma_frames, queued, swaps;
  int32_t countdown;
  uint64_t blended;    // presents of two held frames mixed by temporal blending
  double blend_avg_s;  // smoothed time of one blended present, seconds
};
PresentCounters present_counters();
// Forgets the present memory and deletes the presenter's textures (tests, shutdown).
void present_paths_reset();
// Runs the post-processing chain over the image just drawn (window pixels).
void pfx_run(bool mask_available, bool real_frame, int32_t x, int32_t y, int32_t w, int32_t h);

// ---- render and present threads, frame generation ----
void present_thread_configure(int32_t enabled, int32_t slots);
// 1 when the render thread started with that many frames in flight.
int render_thread_start(int32_t frames_in_flight);
void render_thread_service();
int render_thread_active();
void frame_generation(int32_t enable);
void frame_generation_method(int32_t method);
double framegen_set_rates(double host_hz, double guest_hz);
// Generated frames shown, generations timed and their total nanoseconds.
void framegen_timing(uint64_t* generated, uint64_t* timed, uint64_t* total_ns);
// Dynamic resolution stepped down (kind 0) or is over budget (kind 1): hold
// generated frames back for `seconds`.
void framegen_note_dynres(int32_t kind, double seconds);
// 0 redraw, 1 reprojection.
int32_t framegen_method();
// Generated frames shown and held real frames shown after a plan.
void framegen_counts(uint64_t* generated, uint64_t* real);
// The share of the guest frame time left to the real frame (1 without plans).
double framegen_load_share();
// The statistics object's body; 0 (and nothing written) when it does not fit.
int32_t framegen_stats_json(char* buffer, int32_t size);

// ---- presentation services the render thread calls ----
// 1 when the OpenXR path is active (never in this build).
int32_t openxr_active();
// 1 while a render pass draws.
int32_t render_pass_active();
// Starts the present thread with its shared context when it is enabled and the
// sync objects exist, printing its start line; the slot count when it runs,
// else 0 (swaps stay on the render thread).
int32_t present_thread_launch();
// Stops the present thread and frees its objects.
void present_thread_shutdown();
// The ring's idle callback: renders due generated frames; the next deadline.
uint64_t framegen_idle(void* ctx, uint64_t now_ns);
// Advances the guest frame deadline by one period; 1 when it slipped.
int32_t framegen_deadline_slip(double now_s, double period_s, double tolerance_s);
double framegen_guest_rate();
int32_t dynres_gpu_timing_requested();
// Accumulated swap time of present_swap, in nanoseconds.
uint64_t present_swap_ns();
// Opcode 36 on the render thread: keeps the record's display state and
// resizes to the level.
void dynres_resize_snapshot(int32_t level, int32_t display_disabled, const uint32_t display[4]);
