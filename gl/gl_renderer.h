#pragma once
// OpenGL renderer services used by the GPU.

struct RendererBackendOps;

// The threaded "opengl" table while the render thread runs, else the direct one.
const RendererBackendOps* gl_backend_ops();
// Nonzero when the GL surface, not the CPU copy, holds the authoritative VRAM.
int gl_vram_authoritative();
