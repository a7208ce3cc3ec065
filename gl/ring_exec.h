#pragma once
// The render thread's side of the ring: every record turned back into the
// direct operation, presents with the stale-present rule, and the per-frame
// cost measurement (CPU time and, where GL has timer queries, GPU time).
#include <cstdint>

struct RingRecordHeader;

// The ring's execute callback (render thread only).
void ring_execute(void* ctx, const RingRecordHeader* header, const uint8_t* payload);

// The primitive tag of the record being executed, read by the draw code.
struct RingPrimTag {
  int32_t tagged, classified, wide_class;
};
RingPrimTag ring_prim_tag();
// The widescreen state the last opcode-33 record carried.
void ring_ws_state(int32_t out[3]);

// Texture-pack tracking: kind 1 upload, 2 upload begin, 3 copy begin, 4 copy
// end, anything else a drawn rectangle.
void gl_texture_track(int kind, int a, int b, int c, int d, int e, int f);

// The present of a ring record (opcodes 31 and 32).
void gl_present_record(int16_t opcode, const uint8_t* payload);
// Executes one record again (frame generation's replay): the operation only,
// with the record's primitive tag, never recorded or timed.
void ring_exec_replay(const RingRecordHeader* header, const uint8_t* payload);

// The overlay layers of a present record, lent to the present paths while it
// is presented.
struct PresentRecordOverlay {
  int32_t visible;
  int32_t layer_bits;
  int32_t widths[4], heights[4];
  float layer3_opacity;
  const uint32_t* layers[4];  // null where the bit is clear
};

// The overlay layers a present record carries.
void gl_present_record_overlay(const uint8_t* payload, PresentRecordOverlay* out);

struct GpuTimerStats {
  uint64_t frames_measured;
  uint64_t cost_ns_total;
  uint64_t cpu_ns_total;
  uint64_t gpu_ns_total;
  uint64_t gpu_frames;
  uint64_t interrupted_frames;
};
void gpu_timer_stats(GpuTimerStats* out);
// Exponential averages of the measured costs, in seconds.
double ring_exec_cpu_cost_avg();
double ring_exec_gpu_cost_avg();

// Called by framegen_idle around generated frames, so their time is not
// counted as the real frame's cost.
void frame_timing_pause(uint64_t swap_ns_now);
// The render thread gave up the context in the middle of a frame.
void frame_timing_note_context_release();

uint64_t ring_exec_stale_presents();
// Forgets the timing state and the statistics (tests, a new start).
void ring_exec_reset();
