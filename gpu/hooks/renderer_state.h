// What the GPU asks the renderer about VRAM.
#pragma once

#include <cstdint>

// Nonzero when the GL surface, not the CPU copy, holds the authoritative VRAM.
int gl_vram_authoritative();
