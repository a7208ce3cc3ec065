#pragma once
// Presentation services used by the GPU.

struct RendererBackendOps;

// This build has no Vulkan renderer: always null.
const RendererBackendOps* vk_backend_ops();
