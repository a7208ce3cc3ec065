#pragma once
// Geometry capture: the motion for in-between render passes. The transform
// capture records the rotation and translation the game hands to each RTPS
// and RTPT, pairs them with the previous frame's, and during a pass replays
// the transform interpolated at the pass's phase. The object capture does the
// same for matrices, vectors, angles and scalars at chosen guest addresses.
// Guest thread only.
#include <cstdint>

#include "include/psx_runtime.h"

struct GeoTransform {
  int16_t rot[9];  // 4.12, row by row
  int32_t tr[3];
};

bool rotation_valid(const int16_t r[9]);
// How many of the two rotations have a negative determinant.
int32_t rotation_reflections(const int16_t a[9], const int16_t b[9]);
void rotation_to_quat(const int16_t r[9], double q[4]);
int32_t rotation_slerp(const int16_t from[9], const int16_t to[9], double alpha, double max_angle, int16_t out[9]);
int32_t transform_lerp(const GeoTransform* from, const GeoTransform* to, double alpha, double max_angle,
                       GeoTransform* out);
uint32_t geocap_key_hash(uint32_t a, uint32_t b, uint32_t c);

// ---- transform capture ----
enum : uint32_t { GTECAP_MAX_CAPACITY = 0x40000 };
struct GteCapture;
struct GteCaptureStats {
  uint32_t records, matched, moving, unmatched, rejected, overflow, replays;
};
GteCapture* gtecap_create(uint32_t capacity);
void gtecap_free(GteCapture* c);
void gtecap_reset(GteCapture* c);
void geocap_reset_all();
int32_t gtecap_begin_frame(GteCapture* c);
void gtecap_end_frame(GteCapture* c, uint32_t frames, int32_t max_translation);
int32_t gtecap_arm_replay(GteCapture* c, uint32_t alpha_q16);
void gtecap_disarm(GteCapture* c);
void gtecap_stats(const GteCapture* c, GteCaptureStats* out);
int gtecap_hook(CpuContext* ctx, uint32_t command_word, uint32_t flags);

// ---- object capture ----
struct ObjectCapture;
struct ObjectMatchStats {
  uint32_t records, pairs, rejected, unmatched, frames;
};
ObjectCapture* geocap_set_create(uint32_t n);
void geocap_set_free(ObjectCapture* s);
void geocap_set_clear(ObjectCapture* s);
void geocap_set_begin_frame(ObjectCapture* s, uint64_t frame);
int32_t geocap_set_capture(ObjectCapture* s, uint32_t type, uint32_t address, uint32_t tag);
int32_t geocap_set_match(ObjectCapture* s, double max_translation, double max_angle, ObjectMatchStats* out);
void geocap_set_apply(ObjectCapture* s, double alpha);
// out: the matrix structure (32 bytes) for types 1, 2 and 7, one word for 6,
// three words for 3, 4 and 5. 1 interpolated, 0 current value, -1 not captured.
int32_t geocap_set_lookup(ObjectCapture* s, uint32_t type, uint32_t address, double alpha, void* out);
