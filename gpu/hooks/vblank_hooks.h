// The mod runtime's work at every VBlank, which the GPU runs.
#pragma once

#include <cstdint>

// Runs the per-VBlank hook of every active mod binding.
void mod_vblank_hooks();
