#pragma once
// Projected-oversize triangles (native-wide drawing).
#include <array>
#include <cstdint>
#include "gpu/hooks/oversize.h"

// Clips a triangle of homogeneous vertices (x w, y w, w, u, v, r, g, b) against
// w >= 1 and the window; returns the polygon's vertex count (0 when nothing is left).
int32_t gl_oversize_clip(const double vertices[3][8], double left, double right, double top, double bottom,
                         double out[][8], int32_t capacity);
