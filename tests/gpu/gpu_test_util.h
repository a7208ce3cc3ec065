#pragma once
// Helpers of the GPU tests: a clean GPU on the software renderer, GP0 streams,
// and a recording renderer table.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "gpu/backend.h"
#include "gpu/gpu.h"

namespace gputest {

// Software renderer at scale 1, VRAM cleared, GPU reset, drawing area the whole
// VRAM and offset 0.
void reset_gpu();
void gp0(std::initializer_list<uint32_t> words);
inline uint16_t px(int x, int y) {
  return gpu_vram[(y & 511) * 1024 + (x & 1023)];
}
int count_nonzero(int x0, int y0, int w, int h);

// A renderer table recording every slot call as text, e.g. "flat_tri 0 0 10 0 0 10 c=31".
const RendererBackendOps* recording_ops();
std::vector<std::string>& recorded();
// Active recording table with an optional slot 42 (texture_track).
const RendererBackendOps* recording_ops_with_track();
// Installs the recording table (kind 0) and clears the record.
void use_recording();

}  // namespace gputest
