#pragma once
// A reset SPU on a guest clock the test moves by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/bus.h"
#include "devices/spu.h"
#include "devices/spu_internal.h"
#include "include/psx_runtime.h"

namespace spu_test {

constexpr uint32_t kBase = 0x1F801C00u;

inline uint32_t reg_addr(uint32_t offset) {
  return kBase + offset;
}
inline void wr(uint32_t offset, uint16_t value) {
  spu_write(kBase + offset, value);
}
inline uint16_t rd(uint32_t offset) {
  return uint16_t(spu_read(kBase + offset));
}

// Builds one 16-byte ADPCM block: header, flags and 28 nibbles.
inline std::vector<uint8_t> block(uint8_t header, uint8_t flags, uint8_t fill = 0) {
  std::vector<uint8_t> b(16, fill);
  b[0] = header;
  b[1] = flags;
  return b;
}
inline void put_ram(uint32_t addr, const std::vector<uint8_t>& bytes) {
  std::memcpy(spu_ram() + addr, bytes.data(), bytes.size());
}

class SpuTest : public ::testing::Test {
 public:
  void SetUp() override {
    g_guest_cycles = 100000;
    g_cycle_batch = 0;
    g_i_stat = 0;
    spu_set_tick_gate(nullptr);
    spu_reset();
    spu_tick();  // sets the base
  }
  void TearDown() override { spu_reset(); }
  // Moves the guest clock by `frames` whole SPU frames and renders them.
  void frames(uint64_t n) {
    g_guest_cycles += 768 * n;
    spu_tick();
  }
  std::vector<uint32_t> take_output() {
    std::vector<uint32_t> out(spu_output_available());
    spu_output_read(out.data(), uint32_t(out.size()));
    return out;
  }
  // Voice v plays from `start` with the given pitch and a full, steady envelope.
  void voice_setup(int v, uint32_t start, uint16_t pitch = 0x1000) {
    wr(v * 16 + 0x0, 0x3FFF);
    wr(v * 16 + 0x2, 0x3FFF);
    wr(v * 16 + 0x4, pitch);
    wr(v * 16 + 0x6, uint16_t(start / 8));
    wr(v * 16 + 0x8, 0x000F);  // attack rate 0 (fastest), sustain level 15
    wr(v * 16 + 0xA, 0x0000);
  }
};

}  // namespace spu_test
