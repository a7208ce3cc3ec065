#pragma once
// OpenGL renderer services used by the GPU and start-up.
#include <cstdint>

struct RendererBackendOps;

// The threaded "opengl" table while the render thread runs, else the direct one.
const RendererBackendOps* gl_backend_ops();
// Nonzero when the GL surface, not the CPU copy, holds the authoritative VRAM.
int gl_vram_authoritative();

// Renderer switches taken at start-up.
void set_texture_window_batching(int32_t on);
void set_wide_fast(int32_t on);
