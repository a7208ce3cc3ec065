#pragma once
// Camera estimation and vertex motion for frame generation: pairs the vertices
// of two recorded frames by identity, fits a rigid camera motion per drawing
// area (view) by random sampling and a closed-form fit, tags every vertex of
// the reference frame, and turns that into predicted screen positions and
// interpolated view transforms for a fraction between the two frames. Plain
// memory, double precision, deterministic: equal inputs give equal results.
#include <cstdint>
#include <cstdlib>

#include "gl/framegen_types.h"

struct FrameGenMatchConfig {
  int32_t iterations;
  float inlier_px;
  float min_inlier_ratio;
  uint32_t min_pairs;
  float max_turn;
  float max_move_ratio;
  float object_motion_ratio;
  int32_t accept_partial;
  int32_t suppress_small_views;
};

enum FrameGenVertexKind : uint8_t { FGV_NONE = 0, FGV_CAMERA = 1, FGV_OBJECT = 2, FGV_NEIGHBOUR = 3 };

struct FrameGenVertex {
  uint32_t id;
  float x, y, z;
  float h;
};

struct FrameGenVertexClass {
  uint8_t kind;
  int8_t view;
  uint8_t matched;
  uint8_t spare;
  float other[3];
};

struct FrameGenViewEstimate {
  uint32_t area_key;
  uint32_t vertex_count;
  uint32_t pair_count, inlier_count;
  int32_t ok;
  float area[4];
  double rotation[4];
  double translation[3];
  const char* reason;
};

struct FrameGenCameraEstimate {
  int32_t ok;
  int32_t suppress_small_views;
  const char* reason;
  uint32_t view_count, prim_count;
  uint32_t camera_vertices, object_vertices, neighbour_vertices, unclassified_vertices;
  uint32_t near_vertices, disagreeing_vertices;
  FrameGenViewEstimate views[4];
};

// Per view: inward travel at the left, top, right and bottom border.
struct FrameGenViewGaps {
  float side[4][4];
};

void framegen_match_config_defaults(FrameGenMatchConfig* config);
int framegen_estimate_camera(const FrameGenPrimList* other, const FrameGenPrimList* reference,
                             const FrameGenMatchConfig* config, FrameGenCameraEstimate* estimate,
                             FrameGenVertexClass* classes);
// `out` holds three items per primitive plus one.
int framegen_collect_vertices(const FrameGenPrimList* list, uint32_t area_key, FrameGenVertex* out);
int framegen_vertex_compare(const FrameGenVertex* a, const FrameGenVertex* b);
int framegen_fit_rigid(const float* other, const float* reference, const int32_t* indices, int32_t count,
                       double out[7]);
// Test seam: the next n views fail as if their working memory could not be had.
void framegen_camera_fail_allocations(int32_t n);
// The rotation matrix (row by row) of a unit quaternion w, x, y, z.
void framegen_quat_matrix(const double q[4], double m[9]);

void framegen_estimate_motion(const FrameGenPrimList* reference, FrameGenCameraEstimate* estimate,
                              const FrameGenVertexClass* classes, double f, float* xs, float* ys,
                              FrameGenViewGaps* gaps);
void framegen_track_flat_prims(const FrameGenPrimList* reference, const FrameGenPrimList* other, double g, float* xs,
                               float* ys, float limit);
void framegen_flag_moving_flat(const FrameGenPrimList* list, const FrameGenPrimList* other, float limit,
                               uint8_t* flags);
int framegen_slerp(const FrameGenCameraEstimate* estimate, int32_t view, double f, float matrix[9],
                   float offset[3]);

// Regrows one working array of the estimator or the motion analysis to
// `count` items; false (the array unchanged) when it cannot.
template <class T>
bool framegen_regrow(T*& array, size_t count) {
  void* p = std::realloc(array, count * sizeof(T));
  if (!p) return false;
  array = static_cast<T*>(p);
  return true;
}
