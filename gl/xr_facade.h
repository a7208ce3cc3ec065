#pragma once
// The OpenXR output and the Vulkan renderer are not part of this build: their
// entry points give fixed answers (a missing headset, a missing renderer), so
// every caller takes its branch for "not there". Record sizes are the
// interface's versioning: a record whose size field differs is refused.
#include <cstddef>
#include <cstdint>

#include "gpu/backend.h"

enum : uint32_t { XR_STATE_SIZE = 616, XR_STATS_SIZE = 96, XR_HANDS_SIZE = 240 };

// The state record. Its first four words are the session: the session is
// active when any of them is non-zero. Texts are null when unset.
struct XrEyeView {
  double position_m[3];
  double orientation_xyzw[4];
  double fov_lrud[4];
  int32_t rotation_q12[9];
  int32_t translation[3];
  int32_t projection_q16[4];
};
struct XrStateRecord {
  int32_t compiled, enabled, initialized, running;
  int32_t state, tracking, frame_open, result;
  const char* stage;
  const char* runtime;
  const char* last_failure;
  int32_t last_failure_result;
  uint32_t view_flags;
  uint64_t waits, submitted, empty, failures;
  int64_t predicted_time;
  double ipd_m, units_per_meter;
  int32_t gl_version, min_gl_version, max_gl_version, swapchain_format;
  int32_t submitted_layer, quad_submitted, submitted_source, native_submitted;
  uint64_t submitted_native_frame;
  double quad_distance_m, quad_width_m, quad_height_m;
  uint64_t losses;
  uint64_t submitted_pair_id, submitted_guest_cycle;
  int64_t submitted_predicted_time;
  XrEyeView eyes[2];
  uint8_t reserved[96];
};
// The controller input record (its sequence is the kept frame counter).
struct XrHandInput {
  int32_t active;
  float stick_x, stick_y, trigger, squeeze;
  int32_t trigger_active, squeeze_active;
  uint32_t buttons, buttons_active;
};
struct XrInputRecord {
  uint32_t size;  // XR_STATS_SIZE
  uint32_t pad;
  uint64_t sequence;
  int32_t synthetic, focused;
  XrHandInput hands[2];
};
// The hands record: hand is -1 (no hand) in every record handed out.
struct XrPose {
  int32_t active;
  uint32_t flags;
  float position_m[3];
  float orientation_xyzw[4];
};
struct XrHandsRecord {
  uint32_t size;  // XR_HANDS_SIZE
  uint32_t pad;
  uint64_t sequence;
  int32_t hand, synthetic, focused, origin_valid;
  int64_t predicted_time;
  double age_ms;
  float origin_position_m[3];
  float origin_orientation_xyzw[4];
  uint32_t pad2;
  XrPose pose[2][2];  // per hand: two poses
  uint8_t reserved[16];
};
static_assert(sizeof(XrStateRecord) == XR_STATE_SIZE && sizeof(XrInputRecord) == XR_STATS_SIZE &&
                  sizeof(XrHandsRecord) == XR_HANDS_SIZE,
              "the records' sizes are the interface's versions");
static_assert(offsetof(XrStateRecord, frame_open) == 24 && offsetof(XrStateRecord, stage) == 32, "state layout");
static_assert(offsetof(XrInputRecord, sequence) == 8 && offsetof(XrHandsRecord, hand) == 16, "record layout");

// The state record: zeros, and once enabling was asked for, the status text
// "not_compiled" as its stage. Its frame_open word is the session word.
enum : uint32_t { XR_STATE_STATUS_OFFSET = offsetof(XrStateRecord, stage), XR_STATE_SESSION_WORD = 6 };
// The statistics record: size (u32) at 0, the kept frame counter (u64) at 8.
// The hands record: size (u32) at 0, sequence (u64) at 8, hand (i32) at 16.

// Typed readers of the three records (the copies below, as records).
void openxr_state_read(XrStateRecord* out);
void openxr_input_read(XrInputRecord* out);
// 0 when the facade refuses (as openxr_hands_copy).
int32_t openxr_hands_read(XrHandsRecord* out);

int32_t xr_facade_enable(int32_t on);
void openxr_state_copy(void* dst);
int32_t openxr_active();
void openxr_stats_copy(void* dst);
int32_t openxr_hands_copy(void* dst);
int32_t xr_facade_poll_input(void* dst);
uint64_t xr_facade_recenter();
void openxr_state_reset();
int32_t xr_facade_view();
int32_t xr_facade_begin(int32_t width, int32_t height, int64_t predicted_time);
int32_t xr_facade_quad();
using XrEyeCallback = int32_t (*)(int32_t eye, uint32_t texture, int32_t w, int32_t h);
int32_t xr_facade_end(int32_t frame, XrEyeCallback callback);
void xr_facade_frame_end_note(uint64_t a, uint64_t b);
void xr_facade_frame_note(uint64_t frame);
int32_t xr_facade_all_set(int64_t a, int64_t b, int64_t c, int64_t d);

// The render-pass side's hooks (refuse while a pass is active, then ask the
// facade).
int32_t openxr_enable(int32_t on);
uint64_t openxr_recenter();
int32_t openxr_quad();
int32_t openxr_native_surface(double a, double b, double c);
int32_t openxr_begin(int32_t w, int32_t h, int64_t x);
int32_t openxr_view();
int32_t openxr_input(void* dst);
int32_t openxr_hands(void* dst);
int32_t openxr_end(int32_t submit);
void openxr_hooks_reset_for_tests();

// Dormant GL that would feed a headset swapchain; nothing reaches it.
int32_t xr_blit_eye(uint32_t texture, int32_t width, int32_t height, int32_t rows_top_first, float gamma,
                    int32_t linear);
// Pose maths. Quaternions are (x, y, z, w).
int32_t xr_pose_matrix(const double q[4], double out[9]);
int32_t xr_eye_view(const double q1[4], const double p1[3], const double q2[4], const double p2[3],
                    double units_per_metre, double rotation[9], double offset[3]);
// A 76-byte view record for pass_set_view: size, rotation (4.12, guest axis
// signs), offsets, valid flag (mode 1), focal lengths and centre offsets in
// 16.16. 0 when a bound is violated.
int32_t xr_eye_projection(const double rotation[9], const double offset[3], double left, double right, double up,
                          double down, int32_t width, int32_t height, uint8_t out[76]);

// Vulkan renderer entry points.
int32_t vk_init();
void vk_shutdown();
int32_t vk_present(int32_t x, int32_t y, int32_t width, int32_t height);
int32_t vk_present_oversize(int32_t x, int32_t y, int32_t height, int32_t linear);
void vk_present_pixels(const uint32_t* pixels, int32_t width, int32_t height, int32_t flag);
void vk_present_blank();
void vk_sync_cpu();
void vk_restage_vram_after_savestate();
void vk_set_swap_interval(int32_t n);
void vk_set_display_aspect(int32_t w, int32_t h);
int32_t vk_perf(char* buffer, size_t size, int32_t count);
const RendererBackendOps* vk_backend_ops();
