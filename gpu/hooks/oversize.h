// The renderer's oversize targets, as the widescreen primitive path meets them.
#pragma once

#include <cstdint>

// Draws the clipped triangle as a fan of perspective-correct textured triangles;
// returns the number drawn.
int32_t projected_oversize(const double vertices[3][8], uint16_t texpage, uint16_t clut_x, uint16_t clut_y, int32_t raw,
                           int32_t semi, int32_t perspective);
bool gl_oversize_target_ready();

void gl_note_oversize_prim(int32_t flag);
// Nonzero while the renderer draws with per-vertex depth (its PGXP depth
// buffer, colour perspective, seams or the bloom mask).
int32_t gl_vertex_depth_wanted();
