#pragma once
// Geometry coprocessor (COP2): register moves, command entry and the
// projection parameters that RTPS and RTPT read.
#include <cstdint>

#include "include/psx_runtime.h"

// Runs one command on the context's register file; when `charge` is nonzero it
// ends with the command's ready delay charged to the guest clock.
void gte_execute(CpuContext* ctx, uint32_t command_word, uint32_t flags);
// Brings the packed register words into their canonical form (extension of the
// 16-bit fields, the FIFO mirror, the derived IRGB/ORGB and LZCR).
void gte_sync_registers(CpuContext* ctx);
// After a save-state load has put the register words back.
void gte_state_loaded(CpuContext* ctx);

// Bracket around a native overlay shard; the pair does not nest.
int pgxp_overlay_enter();
void pgxp_overlay_leave();
extern uint8_t gte_in_overlay;

// Hook run before RTPS/RTPT unpack the registers; a nonzero answer restores
// control words 0-7 after the command.
using GteRtpHook = int (*)(CpuContext* ctx, uint32_t command_word, uint32_t flags);
extern GteRtpHook gte_rtp_hook;

// Projection parameters.
void gte_set_fov_scale(int32_t num, int32_t den);
void gte_set_x_squash(int32_t aspect_w, int32_t aspect_h);
void gte_fov_ratio(int32_t* num, int32_t* den);
void gte_x_squash_ratio(int32_t* num, int32_t* den);
// Native-wide projection correction switch (set by the GPU's native-wide mode).
int gte_projection_correction();
// The projection distance that RTPS/RTPT divide with for a programmed H.
uint32_t gte_effective_h(uint32_t h);

// Tests run every command down the step-by-step path (0) to compare it with
// the short ways the common commands take (1, the default: the wide ways where
// the processor has them), or with the scalar short ways alone (2).
void gte_fast_paths_for_tests(int on);

// Called by the geometry bookkeeping whenever g_gte_geometry_watch changes.
void gte_geometry_watch_changed();

// The unsigned Newton-Raphson division of RTPS/RTPT (valid for h < 2 * z).
uint32_t gte_unr_divide(uint32_t h, uint32_t z);

// Projection extensions of the render passes and the widescreen engine.
struct GteEyeTransform {
  uint32_t size;           // of the record as supplied; 0: rotation inactive
  int32_t rotation[9];     // row-major, 4.12
  int32_t translation[3];  // added in MAC units (x 0x1000)
  int32_t override_on;
  uint32_t reference_h;  // 0: the override's scales as they are
  int32_t scale_x, scale_y;
  int32_t offset_x, offset_y;  // 16.16
};
void gte_ws_state_save(GteEyeTransform* out);
void gte_ws_state_restore(const GteEyeTransform* in);
void gte_ws_state_save2(int32_t out[3]);
void gte_ws_state_restore2(const int32_t in[3]);

struct GteFarStats {
  int32_t min_sz, max_sz;
  uint32_t count, far_count;
};
void ws_set_far_threshold(int32_t sz);
int32_t ws_far_threshold();
// Nothing in the program switches the far-threshold mode on.
void ws_set_far_threshold_mode(int32_t on);
// Hands out the statistics and resets them.
void ws_far_threshold_stats(GteFarStats* out);
void ws_set_dome(int32_t on, int32_t a, int32_t b);
void gte_dome_ratio(int32_t* num, int32_t* den);

struct GteDomeProbeEntry {
  uint32_t caller, count, max_sz;
};
void ws_dome_probe_arm(int32_t on, int32_t min_sz);
int ws_dome_probe_read(GteDomeProbeEntry* out, int max);
// Exact projections kept and rejected since start.
void gte_exact_projection_counts(uint32_t* kept, uint32_t* rejected);

// NCLIP's culling sign with its precise variants, and its statistics by guest
// address (the latest store's PC for the commands, the asking site for signs).
struct NclipStat {
  uint32_t key;      // guest address, never 0
  uint32_t count;    // NCLIPs, or sign questions
  uint32_t changed;  // precise and native signs differed
  uint32_t other;    // NCLIPs: a native coordinate at a clamp; signs: no matching NCLIP
  uint32_t frame;    // of last use
};
int nclip_sign_for_site(int32_t mac0, uint32_t site);
int nclip_precise_sign(int32_t mac0, int32_t* sign);
int nclip_precise_sign_prev(int32_t mac0, int32_t* sign);
// Both records become invalid (a new geometry epoch).
void nclip_invalidate_records();
int nclip_stats_funcs(NclipStat* out, int max);
int nclip_stats_sites(NclipStat* out, int max);
// Precise NCLIP evaluations, fallbacks to the native values, sign disagreements.
void nclip_stats_counts(uint64_t* hits, uint64_t* fallbacks, uint64_t* disagreements);
// Both tables, their overflow and the three counts back to zero.
void nclip_stats_reset();
void nclip_set_exact(int on);
int nclip_exact();
