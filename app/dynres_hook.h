#pragma once
// The frame hook's dynamic-resolution step.
#include <cstdint>

// What the step reads of the rest of the host each frame.
struct DynresHookInputs {
  int32_t game_entered;
  int32_t fast_forward;
  int32_t fmv_or_no_display;  // 24-bit or disabled display, or the MDEC busy lately
  int32_t overlay_compile;
  int32_t resim;
  int32_t window_exists;
  int32_t window_w, window_h;  // in pixels
  int32_t render_thread;
};

// The hold reasons of one frame, with what happened before.
struct DynresHoldInputs {
  int32_t game_entered;
  int32_t first_after_entry;  // the first sample after the game was entered
  int32_t fast_forward;
  int32_t fmv_or_no_display;
  int32_t overlay_compile;
  int32_t resim;
  int32_t window_resized;  // the size changed and was known before
  double savestate_hold_s;
};
struct DynresHold {
  const char* reason;  // null when none
  double hold_s;
  int32_t hold_flag;  // this frame is not measured
  int32_t soft;       // the cost controller shortens it to 0.5 s
};
// A reason later in the list replaces an earlier one and its length; only
// the save-state load takes the larger of the two lengths.
DynresHold dynres_hold_decide(const DynresHoldInputs& in);

// One sample for the controller in charge and its level applied; the first
// call only stores the baselines.
void dynres_frame_step();
// Forgets the baselines and the hook's dynamic-resolution state.
void dynres_hook_reset();
// Tests: the inputs in place of the GPU, window and neighbours (null: real).
void dynres_hook_inputs_seam(DynresHookInputs (*fn)());

// Ticks the per-frame work spent in the pacer while dynamic resolution is on.
extern uint64_t g_dynres_pacer_wait_ticks;
