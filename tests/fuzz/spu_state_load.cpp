// fuzz-sources: devices/spu.cpp devices/spu_voice.cpp devices/spu_reverb.cpp devices/spu_state.cpp
// fuzz-sources: devices/spu_gauss.cpp devices/spu_shadow.cpp core/env.cpp
// The SPU and CD-audio sections of a save state come from a file: any byte
// string must be refused with the SPU unchanged, or taken so that saving it
// again gives the same bytes back; what was taken must then be safe to play.
// The first byte picks the section: even the SPU blob, odd the CD-audio ring.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/cycles.h"
#include "devices/audio_out.h"
#include "core/checksum.h"
#include "devices/irq.h"
#include "devices/spu.h"

// The neighbours of the SPU, reduced to a clock and no-ops.
uint64_t g_frame_counter = 0, g_guest_cycles = 0;
uint32_t g_cycle_batch = 0;
uint64_t cycle_now(void) {
  return g_guest_cycles;
}
void irq_raise(uint32_t, uint32_t) {}
int dma_spu_transfer_active() {
  return 0;
}
void audio_event_record(uint32_t, uint32_t, uint32_t) {}
void audio_tap_count(int32_t, const int16_t*, uint32_t) {}
uint32_t crc32(const void*, uint64_t) {
  return 0;
}

namespace {

std::vector<uint8_t> spu_blob() {
  std::vector<uint8_t> b(spu_state_size());
  spu_state_save(b.data());
  return b;
}
std::vector<uint8_t> cd_blob() {
  std::vector<uint8_t> b(cdda_ring_state_size());
  cdda_ring_save(b.data());
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    spu_reset();
    ready = true;
  }
  g_guest_cycles += 768 * 3;
  if (size < 1) return 0;
  const bool cd = data[0] & 1;
  data += 1;
  size -= 1;
  const std::vector<uint8_t> before = cd ? cd_blob() : spu_blob();
  const int taken = cd ? cdda_ring_load(data, size) : spu_state_load(data, size);
  const std::vector<uint8_t> after = cd ? cd_blob() : spu_blob();
  if (taken != 0 && taken != 1) __builtin_trap();
  if (!taken && after != before) __builtin_trap();
  if (taken) {
    // The older blob sizes carry no residual: compare what both have.
    const size_t n = cd ? size : (size == 3312 || size == 6456 ? size : size - 4);
    if (after.size() < n || std::memcmp(after.data(), data, n) != 0) __builtin_trap();
  }
  // Play what was loaded, with the SPU on, every voice's CD feed and reverb.
  spu_write(0x1F801DAA, 0xC0C5);
  g_guest_cycles += 768 * 64;
  spu_tick();
  std::vector<uint32_t> out(SPU_OUTPUT_FRAMES);
  spu_output_read(out.data(), SPU_OUTPUT_FRAMES);
  return 0;
}
