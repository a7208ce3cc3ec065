// Precise-geometry shadow services the bus calls.
#pragma once

#include <cstdint>

void pgxp_invalidate_word(uint32_t physical);

// Projection extensions the display aspect drives.
void gte_set_fov_scale(int32_t num, int32_t den);
void gte_set_x_squash(int32_t num, int32_t den);
