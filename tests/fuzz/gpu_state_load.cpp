// fuzz-sources: gpu/gpu_state.cpp
// The GPU section of a save state comes from a file: any byte string must be
// refused with the GPU unchanged, or taken so that saving it again gives the
// same bytes back, with every count that indexes a GPU buffer inside it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/hooks/device_services.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "gpu/gpu_dma_prewalk.h"
#include "gpu/gpu_state.h"
#include "gpu/widescreen.h"
#include "gpu/ws_gpu.h"

// The GPU's state and its neighbours, reduced to plain memory and no-ops.
GpuState g_gpu;
GpuAuxState g_gpu_aux;
struct PacketMemoSnapshot {
  int unused;
};
size_t gpu_packet_memo_snapshot_size() {
  return sizeof(PacketMemoSnapshot);
}
void gpu_packet_memo_snapshot(PacketMemoSnapshot*) {}
void gpu_packet_memo_restore(const PacketMemoSnapshot*) {}
void backend_set_draw_area(int, int, int, int) {}
void backend_set_dither(int) {}
void backend_set_hd_upload(int) {}
void backend_set_texture_window(uint32_t) {}
void backend_set_draw_offset(int, int) {}
void backend_set_mask_bits(int, int) {}
void ws_frame_state_reset() {}
void ws_nw_sync_backend() {}
WidescreenFrameState g_ws_frame;
int video_set_standard(int) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> before(gpu_state_size());
  gpu_state_save(before.data());
  const int taken = gpu_state_load(data, size);
  std::vector<uint8_t> after(gpu_state_size());
  gpu_state_save(after.data());
  if (taken != 0 && taken != 1) __builtin_trap();
  if (!taken && after != before) __builtin_trap();
  if (taken) {
    if (size != after.size() || std::memcmp(after.data(), data, size) != 0) __builtin_trap();
    const GpuState& g = g_gpu;
    if (g.gp0_words_collected > 16 || g.gp0_words_needed > 16) __builtin_trap();
    if (uint32_t(g.vram_write_w) * g.vram_write_h > 1024u * 512u) __builtin_trap();
  }
  // The checkpoint and the dump take whatever was loaded.
  gpu_checkpoint_save();
  gpu_checkpoint_restore();
  char text[2048];
  gpu_state_dump(text, sizeof text);
  if (std::strlen(text) >= sizeof text) __builtin_trap();
  return 0;
}
