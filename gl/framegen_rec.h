#pragma once
// Frame generation on the render thread: the recorder that keeps the last real
// frames in replayable form (four slots), the present step that plans
// generated frames at every real present, the idle callback that shows them at
// their deadlines, and the seams through which it reaches the ring, the clock
// and the renderer (tests put scripted ones in).
#include <atomic>
#include <cstdint>

#include "gl/framegen_camera.h"
#include "gl/framegen_cadence.h"
#include "gl/framegen_types.h"

struct RingRecordHeader;

struct FramegenRect {
  int32_t x, y, w, h;
};

// What frame generation needs of its neighbours. The defaults are the real
// ring, clock and renderer; a null entry answers neutrally.
struct FramegenLink {
  uint64_t (*now_ns)();
  int64_t (*frames_in_flight)();
  // Producer waits (back-pressure plus ring-full): their count and nanoseconds.
  void (*producer_waits)(uint64_t* count, uint64_t* ns);
  int (*internal_scale)();
  void (*wide_state)(int32_t* width, int32_t* margin);
  int (*hires_window)();  // VRAM kept at 1x, only the displayed area scaled
  // Presents a record normally, or (hold 1) into the held-frame target.
  void (*present_real)(int16_t opcode, const uint8_t* payload, int hold);
  void (*present_held)();
  int (*render_generated)(double t);  // 1 when a frame was shown
  int (*targets_ready)(int need_wide);
  void (*frame_copy)(int32_t slot);  // reprojection's copy of the newer frame
  void (*release_targets)();
  void (*release_reproject)();
  void (*collect_gpu_samples)();  // finished timer queries of generated frames
};
const FramegenLink& framegen_link();
// Null restores the real one.
void framegen_set_link(const FramegenLink* link);
FramegenLink framegen_default_link();

struct FramegenCounters {
  std::atomic<uint64_t> generated{0}, real{0}, flips{0}, dups{0}, flushed{0}, not_planned{0}, ignored_late{0},
      ignored_bp{0}, src_triangles{0}, rejected{0}, presents_stale{0}, end_ahead{0}, end_bp{0}, end_phase{0},
      reprojected{0}, reproject_fallback{0}, np[4];
  std::atomic<uint32_t> trips_late{0}, trips_backed_up{0}, trips_behind{0};
};
FramegenCounters& framegen_counters();
// Zeroes the counters and the trackers (tests, a new session).
void framegen_counters_reset();

// The pending plan.
struct FramegenPlan {
  int32_t pending;
  int32_t older_slot, newer_slot;
  int32_t planned;
  int32_t next_index;
  uint64_t present_ns, period_ns, interval_ns, deadline_ns;
  uint64_t producer_waits_at_plan;
  int32_t reference_is_older;
};
const FramegenPlan& framegen_plan();

// ---- recording (render thread) ----
void framegen_record_command(const RingRecordHeader* header, const uint8_t* payload);
void framegen_store_frame();
void framegen_slot_reset(int32_t slot);
// The present step of opcodes 31 and 32; `stale` is the executor's decision.
// 1 when the step presented (or dropped) the record itself.
int framegen_present_step(int16_t opcode, const uint8_t* payload, bool stale);
void framegen_on_context_release();
// Forgets the frame history (the switches).
void framegen_forget_history();
// Frees everything and starts over (a new render thread, tests).
void framegen_rec_reset();
void framegen_note_guest_late();

// ---- inspection (the drawing side, statistics, tests) ----
FrameGenSlot& framegen_slot(int32_t i);
int32_t framegen_current_slot();
int32_t framegen_newest_slot();
int32_t framegen_older_slot();
int32_t framegen_draw_buffer();
int32_t framegen_display_count();
FramegenRect framegen_display(int32_t i);
const char* framegen_noplan_why();
const char* framegen_reject_why();
const FrameGenCameraEstimate& framegen_estimate();
const FrameGenVertexClass* framegen_classes();
const uint8_t* framegen_present_copy(uint32_t* bytes, int16_t* opcode);
// The current drawing state as the executed records set it.
void framegen_current_state(FrameGenDrawState* out);
// Test seam: the next n buffer growths of the recorder fail.
void framegen_fail_allocations(int32_t n);
