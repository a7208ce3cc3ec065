// fuzz-sources: devices/dma.cpp devices/dma_gpu_list.cpp
// The DMA section of a save state comes from a file: any byte string must be
// refused with the controller unchanged, or taken so that saving it again gives
// the same bytes back.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/bus.h"
#include "core/events.h"
#include "core/exec_links.h"
#include "core/pages.h"
#include "devices/audio_out.h"
#include "devices/cdrom.h"
#include "core/hooks/device_services.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "devices/spu.h"
#include "core/hooks/diagnostics.h"
#include "diag/trace.h"
#include "gpu/gpu_dma_prewalk.h"
#include "devices/hooks/gpu_ports.h"
#include "overlay/biosmod.h"
#include "overlay/capture.h"
#include "psx_runtime.h"

// The neighbours of the controller, reduced to plain memory and no-ops.
static uint8_t ram[0x200000];
// g_ram_mask is g_ram_size minus one, and both describe the ram array above; change the three
// together.
uint32_t g_ram_mask = 0x1FFFFF, g_ram_size = 0x200000, g_last_store_pc = 0, g_current_func = 0;
uint32_t g_cycle_batch = 0, g_cycle_batch_limit = 0;
uint64_t g_io_unhandled_reads = 0, g_io_unhandled_writes = 0, g_frame_counter = 0, g_guest_cycles = 0;
uint64_t g_next_event_cycle = 0;
uint32_t g_exec_gate = 0;
IrqLineWord g_i_stat{0}, g_i_mask{0};
ExecGateSwitch<int32_t, EXEC_GATE_DEVICE_SERVICE> g_device_service_active{0};
ExecGateSwitch<int32_t, EXEC_GATE_CONSERVATIVE> g_event_step_conservative{0};
ExecGateSwitch<int32_t, EXEC_GATE_SANDBOX> g_event_step_suppressed{0};
ExecGateSwitch<int32_t, EXEC_GATE_VERIFY_REPLAY> g_ovl_verify_replaying{0};
int32_t g_timing_sandbox_active = 0;
uint32_t bus_read32(uint32_t a) {
  uint32_t v;
  // The mask folds any address into the array and aligns it to a word: 0x80123457 reads at
  // 0x123454. The highest result, 0x1FFFFC, still leaves room for four bytes.
  std::memcpy(&v, ram + (a & 0x1FFFFC), 4);
  return v;
}
void bus_write32(uint32_t a, uint32_t v) {
  std::memcpy(ram + (a & 0x1FFFFC), &v, 4);
}
uint32_t bus_dma_addr(uint32_t a) {
  return a & 0x1FFFFC;
}
uint8_t* bus_ram_base(void) {
  return ram;
}
void ram_pages_mark_written(uint32_t, uint32_t) {}
void cycle_charge_slow(uint32_t n) {
  // Charged cycles move the clock, but event_step does nothing, so no device event runs in the
  // middle of a transfer.
  g_guest_cycles += n;
}
void event_step(void) {}
int32_t irq_context_active(void) {
  return 0;
}
void irq_raise(uint32_t line, uint32_t) {
  // The mask keeps the shift below 32, where it is defined.
  g_i_stat |= 1u << (line & 31);
}
void event_ring_push_value(uint16_t, uint8_t, uint32_t) {}
void capture_note_write_range(uint32_t, uint32_t) {}
void capture_note_load(uint32_t a, uint32_t n, const uint8_t* p) {
  // The host pointer must match the guest address and the range must end inside RAM. With a at
  // 0x1FFFFC, 4 bytes pass and 8 trap. The sum is 64-bit so that a large address cannot wrap round
  // to a small one.
  if (p != ram + a || uint64_t(a) + n > sizeof ram) __builtin_trap();
}
void crash_fatal(const char*) {
  // A fatal error in the controller becomes a trap, so the fuzzer records the input that led to
  // it.
  __builtin_trap();
}
void gpu_timeline_record(uint32_t, uint32_t, uint32_t) {}
void gp0_write(uint32_t) {}
uint32_t gpu_read_data() {
  return 0;
}
void gpu_set_next_source_addr(uint32_t) {}
void gpu_dma_linked_list(uint32_t) {}
void gpu_packet_memo_note_write(uint32_t, uint32_t) {}
void gpu_packet_memo_note_block(uint32_t, uint32_t) {}
void dma_chain_marker_reset() {}
void dma_chain_marker_count(uint32_t, uint32_t) {}
void dma_chain_marker_clear() {}
void dma_chain_marker_set(uint32_t) {}
// The drive is permanently ready and its word count never runs down, so a CD transfer is not
// starved of data.
bool cdrom_dma_ready() {
  return true;
}
uint32_t cdrom_dma_read_word() {
  return 0x11111111;
}
uint32_t cdrom_dma_words() {
  return 512;
}
int32_t cdrom_target_lba() {
  return 16;
}
bool mdec_dma_in_ready() {
  return true;
}
uint32_t mdec_dma_write(const uint32_t* w, uint32_t n) {
  // The whole source span must lie in ram; w + n may equal the end of the array, as it is one past
  // the last word read. Accepting all n words means the decoder never takes a partial block.
  if (reinterpret_cast<const uint8_t*>(w) < ram || reinterpret_cast<const uint8_t*>(w + n) > ram + sizeof ram)
    __builtin_trap();
  return n;
}
void mdec_dma_write_word(uint32_t) {}
bool mdec_output_pending() {
  return true;
}
bool mdec_busy() {
  return false;
}
uint32_t mdec_read_output_word() {
  return 0;
}
void mdec_dma_in_start(uint32_t) {}
void mdec_dma_out_start(uint32_t) {}
void mdec_count_dma_in(uint32_t, uint32_t) {}
void mdec_dma_out_finished(uint32_t, uint32_t) {}
uint32_t spu_dma_write(uint32_t) {
  return 0;
}
uint32_t spu_dma_read() {
  return 0;
}
void audio_event_record(uint32_t, uint32_t, uint32_t) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Nothing resets the controller between inputs, so this snapshot holds whatever the previous
  // input left behind. RAM and the clock carry over as well, and a failure may depend on earlier
  // inputs.
  std::vector<uint8_t> before(dma_state_size());
  dma_state_save(before.data());
  const int taken = dma_state_load(data, size);
  std::vector<uint8_t> after(dma_state_size());
  dma_state_save(after.data());
  if (taken != 0 && taken != 1) __builtin_trap();
  // A refusal must come before any field is changed, or be fully undone; a partly applied load
  // shows up as a difference here.
  if (!taken && after != before) __builtin_trap();
  // An accepted section must have the exact saved size and come back byte for byte. The loader
  // therefore cannot quietly clamp or mask a field: a value it would alter has to be refused
  // instead.
  if (taken && (size != after.size() || std::memcmp(after.data(), data, size) != 0)) __builtin_trap();
  // The loaded channels must stay safe to advance.
  dma_advance(1000);
  (void)dma_event_deadline();
  return 0;
}
