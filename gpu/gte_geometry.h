#pragma once
// Geometry correction (the screen map from native screen positions to the
// precise positions projected onto them, per epoch) and the vertex grid (the
// view-space vertex behind each screen position in the last frames).
#include <cstdint>

// Nonzero while the screen map is switched on or the vertex grid exists:
// projections then have records to make.
extern uint8_t g_gte_geometry_watch;

// The switch and its map (allocated on the first switch-on).
void gte_set_geometry_correction(int32_t on);
int gte_geometry_correction_enabled();
// A new epoch: every recorded cell becomes stale (deferred while suspended).
void gte_geometry_invalidate();
uint32_t gte_geometry_epoch();
void gte_geometry_suspend();
void gte_geometry_resume();
int gte_geometry_suspended();

// Packed screen position y << 16 | x; answers 1 with the precise 16.16
// position recorded for it in this epoch. The lookup is counted, the peek not.
int geom_correction_lookup(uint32_t packed, int32_t* x, int32_t* y);
int geom_correction_peek(uint32_t packed, int32_t* x, int32_t* y);
void geom_correction_counts(uint32_t* lookups, uint32_t* hits, uint32_t* miss_unrecorded, uint32_t* miss_ambiguous);
// A projected vertex at native (sx, sy) with its precise 16.16 position.
void gte_geometry_record(int32_t sx, int32_t sy, int32_t x, int32_t y);

// Rollback checkpoints for render passes that run guest code again, nested
// with PGXP's: the end puts every recorded cell and the epoch back, or starts
// a new epoch when that is not possible.
void geom_correction_checkpoint_begin();
void geom_correction_checkpoint_end();

// Vertex grid.
struct GteProjectionRecord {
  uint32_t hash, caller;
  int32_t vx, vy, vz;
  uint32_t h;
};
void vertex_grid_enable(int on);
int vertex_grid_ready();
int vertex_grid_lookup(uint32_t packed, GteProjectionRecord out[2]);
// The view-space vertex (vx, vy, vz) of model vertex (mx, my, mz) projected by
// caller to the packed screen position with projection distance h.
void gte_record_projection(uint32_t packed_sxy, uint32_t caller, const int16_t model[3], const int32_t view[3],
                           uint32_t h);
