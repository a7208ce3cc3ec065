#pragma once
// The renderer's side of render passes (see gl/pass.h): refusal tests, begin
// and end of a pass, stereo pairs and their presentation, diagnostics. Each
// entry point makes the renderer's named synchronous call of its own name.
#include <cstddef>
#include <cstdint>

#include "gl/pass.h"
#include "gl/stereo_counts.h"

int32_t pass_unavailable();
int32_t stereo_unavailable();
int32_t local_view_unavailable();
int32_t pass_ready();
void pass_force_refuse(int32_t flag);
void pass_force_refuse_reset_for_tests();

int32_t pass_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t open_gen, int32_t vblanks, int32_t reuse);
int32_t stereo_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t reuse);
int32_t local_view_begin(int32_t x, int32_t y, int32_t w, int32_t h);
void pass_begin_diag(GlPassDecision* out);
int32_t pass_end(uint32_t alpha_q16, int32_t keep);
int32_t stereo_end(int32_t eye, int32_t keep);
int32_t local_view_end(int32_t keep);
uint64_t pass_leaks();
int32_t pass_verify_vram();
// Copies the set's rectangle of the high-resolution VRAM surface into texture.
void pass_capture_rect(uint32_t texture, int32_t set);
void pass_set_flip_shown(int32_t flag);
uint64_t pass_journaled();
uint64_t pass_backups_reused();

struct StereoDiag {
  int32_t valid;
  uint64_t pair_id, guest_cycle;
  int32_t width, height;
  uint32_t staged_mask;
  int32_t mode;
  uint64_t presents;
};
struct StereoCaptureRecord {
  uint64_t pair_id, guest_cycle;
  int32_t width, height;
  int32_t views[2][3];
};
void stereo_stage_reset();
void stereo_reset();
// 1 for 0 or 1 (mode 1 shows published pairs side by side), else 0.
int32_t stereo_set_presentation(int32_t v);
int32_t stereo_publish(uint64_t pair_id, uint64_t guest_cycle, const int32_t views[2][3]);
void stereo_diag(StereoDiag* out);
// A folder of at most 399 characters and a count 1..100 (capped); else 0 and
// no dumps.
int32_t stereo_dump_arm(const char* path, int32_t count);
int32_t pass_dump_arm(const char* path, int32_t count);
int32_t stereo_capture_records(StereoCaptureRecord* out, int32_t capacity);
// The present path's test: 1 with the eye textures when the published pair
// is to be shown for this displayed area.
int32_t stereo_present_source(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t* left, uint32_t* right,
                              int32_t* eye_w, int32_t* eye_h);
// Planning (named synchronous calls "pass_plan" and "pass_note_cost"): the
// in-between phases that fit the time the host has to spare, and the cost of
// a finished in-between pass.
int32_t pass_plan(uint32_t vblanks, uint32_t delay, uint32_t* alphas, uint32_t capacity, uint32_t* wanted);
void pass_note_cost(uint64_t ticks);
void pass_service_presents();
struct PassPlanStats {
  uint64_t plans, frame, zero_credit_refusals;
  double idle_ms, present_ms, prior_pass_ms, present_reserve_ms, spare_ms, frame_ms, cost_ms, budget_ms;
  uint32_t wanted, planned;
};
void pass_gl_stats_copy(PassPlanStats* out);
struct PassGlDiag {
  uint64_t promotions, pass_presents, blended_presents, expired, unmatched_flips, early_presents, cost_us;
  uint32_t frame_images;
  uint64_t late_presents, cost_rewarms;
};
void pass_diag(PassGlDiag* out);
void pass_image_textures(uint32_t* count, uint64_t* bytes);
// Temporal blending's dumps of in-between sets: 1 with the folder when one
// armed dump is left (and uses it up).
int32_t pass_dump_take(char* folder, size_t size);
// Renderer shutdown: frees every target and the journal.
void pass_gl_shutdown();
