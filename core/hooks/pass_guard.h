// The render-pass runner's vetting of guest device reads and stores made on a
// sandboxed timeline.
#pragma once

#include <cstdint>

struct PassStoreVetting {
  uint8_t* ram;
  uint32_t ram_size;
  uint8_t* scratchpad;
  uint32_t scratchpad_size;
  int32_t done;
  void (*io_writer)(uint32_t physical, uint32_t value, uint32_t width);
};

int pass_device_read_guard(uint32_t physical, uint32_t width);
int32_t pass_store_guard(PassStoreVetting* vetting, uint32_t address, uint32_t value, uint32_t width);
