// fuzz-sources: devices/mdec.cpp
// The MDEC section of a save state comes from a file: any byte string must be
// refused with the decoder unchanged, or taken so that saving it again gives
// the same bytes back (a version-1 blob saves as version 2).
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/cycles.h"
#include "core/hooks/device_services.h"
#include "devices/mdec.h"
#include "core/hooks/diagnostics.h"

extern "C" uint64_t cycle_now(void) {
  return 1000000;
}
void crash_fatal(const char*) {
  __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    mdec_init_tables();
    ready = true;
  }
  if (size > 0xFFFFFFFFu) return 0;
  std::vector<uint8_t> before(mdec_state_size());
  mdec_state_save(before.data());
  const int taken = mdec_state_load(data, static_cast<uint32_t>(size));
  std::vector<uint8_t> after(mdec_state_size());
  mdec_state_save(after.data());
  if (taken != 0 && taken != 1) __builtin_trap();
  if (!taken && after != before) __builtin_trap();
  if (taken) {
    // The saved form ends at the data; the header fields round-trip except the
    // version word, the reserved zero bytes and the last-decode distance.
    if (after.size() > size) __builtin_trap();
    if (std::memcmp(after.data() + 4, data + 4, 48) != 0) __builtin_trap();
    if (std::memcmp(after.data() + 60, data + 60, 272) != 0) __builtin_trap();
    if (std::memcmp(after.data() + 340, data + 340, after.size() - 340) != 0) __builtin_trap();
  }
  // The loaded decoder must stay safe to drive.
  for (int i = 0; i < 4 && mdec_output_pending(); ++i) (void)mdec_read_output_word();
  (void)mdec_read(0x1F801824);
  const uint32_t words[4] = {0x30000002u, 0x00010203u, 0xFE00FE00u, 0x60000000u};
  (void)mdec_dma_write(words, 4);
  mdec_write(0x1F801824, 0x80000000u);
  return 0;
}
