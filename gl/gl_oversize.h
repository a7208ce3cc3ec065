#pragma once
// Projected-oversize triangles (native-wide drawing).
#include <array>
#include <cstdint>

// Clips a triangle of homogeneous vertices (x w, y w, w, u, v, r, g, b) against
// w >= 1 and the window; returns the polygon's vertex count (0 when nothing is left).
int32_t gl_oversize_clip(const double vertices[3][8], double left, double right, double top, double bottom,
                         double out[][8], int32_t capacity);
// Draws the clipped triangle as a fan of perspective-correct textured triangles;
// returns the number drawn.
int32_t projected_oversize(const double vertices[3][8], uint16_t texpage, uint16_t clut_x, uint16_t clut_y, int32_t raw,
                           int32_t semi, int32_t perspective);
bool gl_oversize_target_ready();
