// fuzz-sources: devices/sio.cpp devices/pad.cpp devices/memcard.cpp platform/user_file.cpp core/env.cpp
// The serial-port section of a save state comes from a file: any byte string
// must be refused with the port unchanged, or taken so that saving it again
// gives the same bytes back; what was taken must then be safe to drive through
// the registers (pad and card bytes, the wire timing, deselect and reset).
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/events.h"
#include "core/exec_links.h"
#include "core/hooks/device_services.h"
#include "devices/irq.h"
#include "devices/sio.h"
#include "core/hooks/diagnostics.h"
#include "diag/recorders.h"
#include "overlay/biosmod.h"
#include "psx_runtime.h"

// The neighbours of the port, reduced to plain values and no-ops.
uint32_t g_exec_gate = 0;
IrqLineWord g_i_stat{0}, g_i_mask{0};
uint32_t g_last_store_pc = 0, g_current_func = 0;
uint64_t g_guest_cycles = 0;
uint64_t cycle_now(void) {
  return g_guest_cycles;
}
uint8_t bus_read8(uint32_t) {
  return 0;
}
uint32_t cpu_status_read(void) {
  return 0;
}
int32_t irq_context_active(void) {
  return 0;
}
void irq_raise(uint32_t line, uint32_t) {
  g_i_stat |= 1u << (line & 31);
}
void dbg_dispatch() {}
void event_ring_push_value(uint16_t, uint8_t, uint32_t) {}
void card_data_write_arm(uint8_t, uint16_t, uint8_t, uint8_t) {}
void card_read_summary_record(uint8_t, uint8_t, uint16_t, uint8_t, uint8_t, const uint8_t*) {}

namespace {

std::vector<uint8_t> blob() {
  std::vector<uint8_t> b(sio_state_size());
  if (sio_state_save(b.data()) != 1) __builtin_trap();
  return b;
}

// A guest's bytes: select a port, write, let the wire time pass, read back.
void drive(const uint8_t* script, size_t n) {
  sio_write(0x1F80104A, 0x1003);
  for (size_t i = 0; i < n && i < 48; ++i) {
    sio_write(0x1F801040, script[i]);
    sio_event_service(600);
    (void)sio_read(0x1F801040);
    (void)sio_read(0x1F801044);
    sio_event_service(700);
    sio_write(0x1F80104A, 0x1013);
  }
  sio_write(0x1F80104A, 0x1001);  // deselect mid-wire
  sio_write(0x1F80104A, 0x3003);  // port 2
  sio_write(0x1F801040, 0x81);
  sio_write(0x1F801040, 0x01);
  sio_event_service(3000);
  sio_write(0x1F80104A, 0x40);  // reset
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    sio_init();
    pad_set_attached(0, 1);
    ready = true;
  }
  const std::vector<uint8_t> before = blob();
  const int taken = sio_state_load(data, size);
  const std::vector<uint8_t> after = blob();
  if (taken != 0 && taken != 1) __builtin_trap();
  if (!taken && after != before) __builtin_trap();
  if (taken) {
    // Everything comes back but the preferred types (anything but 2 is 1).
    const size_t n = size < 563 ? size : 563;
    if (std::memcmp(after.data(), data, n) != 0) __builtin_trap();
    drive(data, size);
    if (sio_card_busy()) __builtin_trap();  // the reset ended every card transaction
  }
  return 0;
}
