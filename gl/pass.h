#pragma once
// Render passes: the game's own render code run again inside one guest frame,
// on a sandboxed timeline under a checkpoint of the guest state, to draw an
// in-between frame, a stereo eye or a local player's view. Guest thread only.
#include <cstdint>

#include "core/hooks/pass_guard.h"
#include "include/psx_runtime.h"
#include "gl/stereo_counts.h"

// ---- records handed in by callers (little-endian, sizes are versions) ----
struct PassRequest {
  uint32_t size;   // at least 16
  uint32_t param;  // alpha_q16 (in-between), eye index, or free (local view)
  uint16_t x, y, w, h;
};
struct FramePassRequest {
  uint32_t size;  // at least 20
  uint32_t vblanks_per_frame;
  uint32_t delay;
  uint16_t x, y, w, h;
};
struct StereoPairRequest {
  uint32_t size;               // at least 16
  uint32_t vblanks_per_frame;  // 1..8
  uint16_t x, y, w, h;
};
using LocalViewRequest = PassRequest;

// Non-zero when the callback drew its frame.
using PassCallback = int (*)(CpuContext* ctx, void* user, uint32_t param);

enum : int32_t { PASS_KIND_PHASE = -1, PASS_KIND_LOCAL = -2, PASS_KIND_LEFT = 0, PASS_KIND_RIGHT = 1 };
enum : uint32_t { PASS_FAULT_LIMIT = 8 };
enum : uint64_t { PASS_WATCHDOG_CYCLES = 8000000 };

// The GL side's decision of the last begin.
struct GlPassDecision {
  const char* reason;
  const char* resource;
  uint32_t status;
  int32_t active, open_gen, generation, valid, promoted;
  int32_t hr_scale, out_scale, source_path, wide;
  int32_t requested_w, requested_h, capture_w, capture_h;
  int32_t generation_rect[4];
  uint32_t fbo_status, gl_error_before, gl_error;
};

struct PassResult {
  const char* reason;
  uint64_t attempt, plan, guest_cycle;
  uint32_t status, alpha_q16, struct_size;
  uint16_t x, y, w, h;
  GlPassDecision gl;
};

struct PassStats {
  uint64_t plans, planned, wanted, refused;
  uint64_t pass_attempts;
  uint64_t argument_refused, status_refused, begin_refused, checkpoint_refused;
  PassResult last_failure;
  uint64_t passes, local_views, local_attempts;
  uint64_t aborted, discarded, watchdog, vram_leaks;
  uint64_t device_reads;
  uint32_t last_device_read, last_device_read_width;
  uint64_t nesting_repairs;
  char last_abort_detail[192];
  uint64_t verify_checks, verify_mismatch;
  uint64_t spans, span_failures;
  uint64_t dropped[6];  // spu, cd, timer, dma, gpu, other
  double last_pass_ms, avg_pass_ms;
  double avg_begin_ms, avg_guest_ms, avg_end_ms, avg_restore_ms;
  uint64_t guest_cycles_last;
  int32_t disabled;
};

struct StereoStats {
  uint64_t attempts, pairs, refused, failed, shed;
  uint64_t last_pair_id, last_guest_cycle;
  uint64_t eye_cycles[2], eye_hashes[2];
  int32_t eye_view[2][3];
  int32_t last_eye;
  const char* last_failure;
  uint64_t last_failed_attempt;
  int32_t last_failed_eye;
  const char* last_failed_reason;
  uint64_t retained_pair_id;
  double last_pair_ms, avg_pair_ms;
  int32_t busy;
  uint32_t consecutive_shed;
};

// ---- driver ----
int32_t pass_run(CpuContext* ctx, const PassRequest* request, PassCallback callback, void* user, int32_t kind);
int32_t pass_run_phase(CpuContext* ctx, const PassRequest* request, PassCallback callback, void* user);
int32_t local_view_run(CpuContext* ctx, const LocalViewRequest* request, PassCallback callback, void* user);
int32_t pass_plan_frame(uint32_t vblanks_per_frame, uint32_t delay, uint32_t* alphas, uint32_t capacity);
int32_t pass_run_frame(CpuContext* ctx, const FramePassRequest* request, PassCallback callback, void* user);
int32_t pass_feature_enable(const char* package_id, const char* feature_id, const char* option_key, int32_t flip_shown);
int32_t pass_run_stereo_pair(CpuContext* ctx, const StereoPairRequest* request, PassCallback callback, void* user);
// 0 can run, 1 not ready, 2 refused, 3 disabled, 4 unavailable, 5 blocked, 6 busy.
int32_t pass_status(int32_t kind);
int32_t pass_status_now();
int32_t pass_status_local();
int32_t pass_status_stereo();
bool pass_local_view_running();
void pass_allow_netplay(int32_t flag);
bool pass_netplay_allowed();
int32_t pass_set_flip_shown_checked(int32_t v);
int32_t stereo_presentation_set(int32_t v);
int32_t pass_set_eye_offset(int32_t x, int32_t y, int32_t z);
int32_t pass_set_view(const void* record);
int32_t pass_run_span(CpuContext* ctx, uint32_t lo, uint32_t hi);
void pass_stats_copy(PassStats* out);
void stereo_stats_copy(StereoStats* out);
void pass_session_reset();
// The pass-running flag (render thread link, GL guards).
int32_t render_pass_active();

// ---- checkpoint, hash, watchdog, rollback ----
int32_t pass_checkpoint(CpuContext* ctx);
const char* pass_checkpoint_stage();
void pass_restore(CpuContext* ctx);
uint64_t pass_state_hash(CpuContext* ctx);
bool pass_verify_enabled();
// A switch that is on when set, not empty and not beginning with '0'; read
// once (env_cache_reset makes it unread).
struct PassEnvSwitch {
  int32_t slot = -1;
  bool set = false;
};
bool pass_env_on(PassEnvSwitch* sw, const char* name);
bool pass_watchdog_fired();
void pass_watchdog_clear();
void pass_checkpoint_free_for_tests();
uint64_t pass_watchdog_arm();
void pass_watchdog_fire(uint64_t budget);
int32_t pass_host_nesting_check(uint32_t saved_call_depth);
bool pass_host_nesting_balanced();
const char* pass_nesting_text();
void pass_fail(const char* reason);
// The fold shared by the state hash, the VRAM hash and the transform keys.
enum : uint64_t { PASS_HASH_SEED = 0xcbf29ce484222325ull, PASS_HASH_PRIME = 0x100000001b3ull };
uint64_t pass_hash_bytes(uint64_t h, const void* data, uint64_t size);
uint64_t pass_hash_word(uint64_t h, uint64_t word);

// ---- sandbox ----
int32_t pass_store_class(uint32_t address, uint32_t value, uint32_t width);
int32_t pass_sandbox_clip(int32_t px, int32_t py, int32_t pw, int32_t ph, int32_t vram_w, int32_t vram_h,
                          int32_t journal_allowed, int32_t* x, int32_t* y, int32_t* w, int32_t* h);
struct VramJournalEntry {
  int32_t x, y, w, h;
  uint16_t* pixels;
  uint32_t capacity;
};
struct VramJournal {
  int32_t count;
  VramJournalEntry entries[64];
};
int32_t pass_sandbox_journal(VramJournal* journal, const uint16_t* vram, int32_t stride, int32_t x, int32_t y,
                             int32_t w, int32_t h);
void pass_sandbox_restore(VramJournal* journal, uint16_t* vram, int32_t stride);
void pass_sandbox_free(VramJournal* journal);

struct PassPlanInput {
  double A, m, G, e, O, N;
  uint32_t c;
};
int32_t pass_plan_phases(const PassPlanInput* in, uint32_t* alphas, uint32_t* wanted);
double pass_budget(double spare, double prior, double frame_length, double fraction);
struct PassCostTracker {
  double estimate;
  double first[3];
  uint32_t samples, skipped, plans_since, rewarm_interval;
  double reference;
};
void cost_tracker_push(PassCostTracker* t, double sample, int32_t polluted);
double cost_tracker_estimate(const PassCostTracker* t);
int32_t cost_tracker_tick(PassCostTracker* t);

// The pass's device-read record (set by the read guard, read by the driver).
extern int32_t g_pass_device_read;
// Armed only around the callback, on the fiber that set it.
int32_t pass_abort_armed();
[[noreturn]] void pass_abort_jump();
void pass_note_failure_reason(const char* reason);
extern PassStats g_pass_stats;
extern VramJournal g_pass_journal;
extern CpuContext* g_pass_ctx;

// ---- the GL side the driver calls (replaceable by tests) ----
struct PassGlOps {
  int32_t (*pass_unavailable)();
  int32_t (*stereo_unavailable)();
  int32_t (*local_view_unavailable)();
  int32_t (*pass_begin)(int32_t x, int32_t y, int32_t w, int32_t h, int32_t open_gen, int32_t vblanks, int32_t reuse);
  int32_t (*stereo_begin)(int32_t x, int32_t y, int32_t w, int32_t h, int32_t reuse);
  int32_t (*local_view_begin)(int32_t x, int32_t y, int32_t w, int32_t h);
  int32_t (*pass_end)(uint32_t alpha_q16, int32_t keep);
  int32_t (*stereo_end)(int32_t eye, int32_t keep);
  int32_t (*local_view_end)(int32_t keep);
  void (*begin_diag)(GlPassDecision* out);
  uint64_t (*leaks)();
  int32_t (*verify_vram)();
  int32_t (*stereo_publish)(uint64_t pair_id, uint64_t guest_cycle, const int32_t views[2][3]);
  void (*stereo_stage_reset)();
  void (*stereo_reset)();
  void (*set_flip_shown)(int32_t flag);
  int32_t (*plan)(uint32_t vblanks, uint32_t delay, uint32_t* alphas, uint32_t capacity, uint32_t* wanted);
  void (*note_cost)(uint64_t ticks);
  void (*service_presents)();
};
extern PassGlOps g_pass_gl;
// The renderer's own GL side.
PassGlOps pass_gl_default_ops();
