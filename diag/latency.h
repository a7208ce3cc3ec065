#pragma once
// Host-side recorders: per-frame latency stamps, the GPU timeline, the
// presented-image ring and launch spans; and the diagnostics calls the host
// front end makes each frame.
#include <cstdint>
#include "mods/hooks/launch_spans.h"
#include "gl/hooks/latency.h"

// ---- latency ----
struct LatencyFrame {
  uint64_t input, paced, swap_begin, swap_end, seq;
};
void latency_frame_begin();
void latency_set_present_mode(int32_t swap_interval);
void latency_set_backend_name(const char* name);
int latency_summary_json(char* buf, int len, int window);
int latency_frames_json(char* buf, int len, int count);
// Test seam: the counter and its frequency (ticks per second); null restores the real one.
void latency_set_clock(uint64_t (*now)(), uint64_t frequency);
void latency_reset_for_test();

// Freeze detection pause while a host dialog or menu holds the emulation (1 pauses).
void freeze_watch_pause(int32_t flag);
// A non-null name becomes the exit origin of the last-run report.
void crash_set_exit_origin(const char* name);
// The debug server's stop; safe when it never started.
void dbg_server_shutdown();

// ---- GPU timeline ----
struct GpuTimelineEvent {
  uint64_t time;
  uint32_t frame;
  int32_t a, b;
  uint8_t kind;
};
enum : uint32_t { GPU_TIMELINE_RING = 32768 };
void gpu_timeline_record(uint32_t kind, uint32_t a, uint32_t b);
void gpu_timeline_freeze(int on);
uint64_t gpu_timeline_total();
int gpu_timeline_get(uint64_t seq, GpuTimelineEvent* out);
const char* gpu_timeline_kind_name(uint8_t kind);
void gpu_timeline_reset_for_test();

// ---- presented images ----
enum : uint32_t { PRESENT_IMAGE_SLOTS = 600, PRESENT_IMAGE_ROWS = 120, PRESENT_IMAGE_MAX_WIDTH = 720 };
int present_image_ring_alloc();
void present_image_ring_push(int32_t frame, const uint8_t* rgba, uint32_t width, int32_t stride_bytes, int flip);
void present_image_ring_push_scaled(int32_t frame, const uint8_t* bgra, int32_t width, int32_t height,
                                    int32_t stride_pixels);
uint32_t present_image_width(int32_t width, int32_t height);
int present_image_ring_get(int32_t frame, uint8_t** rgb, int32_t* width, int32_t* height);
int present_image_ring_get_by_sequence(uint32_t seq, uint8_t** rgb, int32_t* width, int32_t* height, int32_t* frame);
void present_image_ring_frame_span(uint32_t* oldest_frame, uint32_t* newest_frame, uint32_t* count);
uint32_t present_image_ring_sequence_span(uint32_t* oldest_seq, uint32_t* newest_seq);
void rings_freeze_set(int on);
int rings_frozen();
void present_image_ring_reset_for_test();

// ---- launch spans ----
struct TraceSpanEntry {
  uint64_t seq;
  TraceSpan span;
};
// Copies the newest entries (up to max), oldest first; returns the count and
// the number of spans stored so far.
uint32_t launch_timing_snapshot(TraceSpanEntry* out, uint32_t max, uint64_t* stored);
const char* launch_stage_name(uint32_t stage);
