// Precise-geometry shadow services the bus calls.
#pragma once

#include <cstdint>

void pgxp_invalidate_word(uint32_t physical);
