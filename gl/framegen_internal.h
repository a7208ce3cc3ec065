#pragma once
// Frame generation's state shared by its own files (recorder, control,
// drawing). Render thread only unless a field is atomic.
#include <atomic>
#include <cstdint>

#include "gl/framegen_rec.h"

// Triangles from `first` on, up to the next run's first, were drawn under
// draw area `area`; `rel` is that area relative to the frame's base origin,
// with its float form and key as the stored primitives carry them.
struct FramegenAreaRun {
  int32_t first;
  int32_t area[4];
  int32_t rel[4];
  float rel_f[4];
  uint32_t area_key;
};

struct FramegenState {
  // ---- switches and rates (main thread writes, render thread reads) ----
  std::atomic<bool> enabled{false};
  bool forced = false;
  int32_t method = FRAMEGEN_REDRAW;
  std::atomic<double> host_hz{0.0}, guest_hz{0.0};
  std::atomic<int32_t> flip_vblanks{1};
  int32_t slots = 0, last_n = 0;
  double real_cost = 0.0, real_gpu_cost = 0.0;
  std::atomic<double> swap_cost{0.0}, gen_cost{0.0};
  double budget = 0.0;
  std::atomic<uint64_t> hold_until{0};
  std::atomic<const char*> hold_reason{nullptr};
  const char* last_hold = "";
  std::atomic<bool> guest_late{false};
  std::atomic<uint64_t> last_generated_ns{0};
  double match_ms = 0.0;
  double gen_cpu_ms = 0.0, gen_gpu_ms = 0.0;
  double rp_ms[3] = {0, 0, 0};
  uint32_t rp_zn = 0;

  // ---- trackers ----
  FrameGenCostAverage cost;
  bool cost_made = false;
  FrameGenBreaker breaker;
  int32_t breaker_method = -1;
  FrameGenCeiling ceiling;

  // ---- the plan ----
  FramegenPlan plan{};
  uint8_t* present_copy = nullptr;
  uint32_t present_copy_bytes = 0, present_copy_cap = 0;
  int16_t present_copy_opcode = 0;

  // ---- display list and flips ----
  FramegenRect displays[4] = {};
  int32_t display_count = 0;
  int32_t draw_buffer = -1;
  int32_t area_display = -2;  // display rectangle holding the draw area's corner; -2 not yet looked up
  int32_t last_display_x = 0, last_display_y = 0;
  bool have_last_display = false;
  int32_t presents_since_flip = 0;
  bool cut_pending = false;
  bool store_invalid = false;  // the next store is made invalid by a history cut
  uint64_t bp_ns_at_present = 0;

  // ---- recorder ----
  int32_t current = 0, newest = -1, older = -1;
  FrameGenDrawState state{};  // as the executed records set it
  int32_t precise_pending = 0;
  int32_t precise[6] = {};
  int32_t prim_pending = 0;  // an opcode-38 record waits for its triangle (kept converted by the recorder)
  // The current frame's triangles are written straight into the current
  // slot's primitive list as they arrive, relative to the origin of the
  // display the frame is being drawn into (`base_x`, `base_y`): the store
  // then only drops the ones outside the display. `runs` holds the draw area
  // of each run of triangles drawn under one area.
  int32_t tri_count = 0;
  int32_t* tri_commands = nullptr;  // each triangle's command, for the store's map
  int32_t tri_command_capacity = 0;
  bool base_set = false;
  int32_t base_x = 0, base_y = 0;
  FramegenAreaRun* runs = nullptr;
  int32_t run_count = 0, run_capacity = 0;
  bool run_open = false;  // false: the next triangle starts a run
  // The current run's key continuation per lowest byte of a state hash
  // (`continue_key`), valid where its stamp is `key_stamp`.
  uint32_t key_tail[256] = {};
  uint32_t key_tail_stamp[256] = {};
  uint32_t key_stamp = 0;
  int32_t wide_width = 0, wide_margin = 0;
  int32_t fail_allocations = 0;

  // ---- estimate ----
  FrameGenCameraEstimate estimate{};
  FrameGenVertexClass* classes = nullptr;
  int32_t class_capacity = 0;

  // ---- generation-time sequence counter ----
  std::atomic<uint32_t> timing_seq{0};
  std::atomic<uint64_t> timing_samples{0}, timing_total_ns{0};

  char noplan_why[96] = "";
  const char* reject_why = "";
};
extern FramegenState g_fg;
extern FrameGenSlot g_fg_slots[FRAMEGEN_SLOT_COUNT];

double framegen_now_s();
// Ends a pending plan (flushed + 1 when frames remained) and shows its held frame.
void framegen_end_plan();
// Trips the breaker and lowers the ceiling (the late-guest and backed-up paths).
void framegen_note_late(const char* reason);
void framegen_lower_ceiling();
// The breaker for the current method, re-created when the method changed.
void framegen_breaker_check();
// The cost average, made on first use with its clamp set to the method.
FrameGenCostAverage& framegen_cost();
// Adds one generation sample under the sequence counter.
void framegen_timing_add(uint64_t ns);
