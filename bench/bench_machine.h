#pragma once
// The machine as the state benchmarks start it: RAM sized, every device reset,
// and RAM filled with pseudo-random words (so that copies and hashes see data
// that does not compress away).
#include <cstdint>
#include <cstring>

#include "core/bus.h"
#include "core/cycles.h"
#include "devices/cdrom.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "devices/timers.h"
#include "gpu/gpu.h"

inline void bench_machine_power_on() {
  bus_ram_size_apply();
  gpu_power_on();
  dma_reset();
  mdec_init_tables();
  timer_reset();
  sio_init();
  spu_reset();
  cdrom_init(nullptr);
  icache_reset();
}

inline void bench_ram_fill_random() {
  uint32_t x = 1;
  for (uint32_t i = 0; i < bus_ram_size(); i += 4) {
    x = x * 1664525u + 1013904223u;
    std::memcpy(g_ram_base + i, &x, 4);
  }
}
