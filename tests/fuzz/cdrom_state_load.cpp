// fuzz-sources: devices/cdrom.cpp devices/cdrom_engine.cpp devices/cdrom_accel.cpp devices/cdrom_state.cpp
// fuzz-sources: devices/xa.cpp core/env.cpp devices/disc_read_report.cpp
// The CD-ROM section of a save state comes from a file: any byte string must be
// refused with the drive unchanged, or taken so that the drive stays safe to
// run and a save and reload of what it took gives the same bytes again.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/bus.h"
#include "devices/audio_out.h"
#include "devices/cdrom.h"
#include "devices/resident_cache.h"
#include "devices/disc_access.h"
#include "devices/dma.h"
#include "devices/irq.h"
#include "devices/spu.h"
#include "devices/timers.h"
#include "core/hooks/diagnostics.h"
#include "overlay/biosmod.h"
#include "psx_runtime.h"
#include "core/hooks/safepoint_services.h"

// The neighbours of the controller, reduced to no-ops; no disc is inserted.
uint32_t g_exec_gate = 0;
IrqLineWord g_i_stat{0}, g_i_mask{0};
uint32_t g_last_store_pc = 0, g_current_func = 0;
uint64_t g_frame_counter = 0, g_guest_cycles = 0;
DiscImage* disc_open(const char*) {
  return nullptr;
}
void disc_close(DiscImage*) {}
const uint8_t* resident_lookup_lba(const ResidentPack*, uint32_t, uint32_t, uint32_t*) {
  return nullptr;
}
int resident_event_record(const char*, int32_t, uint32_t, uint32_t, int served) {
  return served ? 1 : 0;
}
bool disc_read_user_sector(DiscImage*, uint32_t, uint8_t*, uint32_t) {
  return false;
}
bool disc_read_raw(DiscImage*, uint32_t, uint8_t*, uint32_t) {
  return false;
}
bool disc_read_raw_ex(DiscImage*, uint32_t, uint8_t*, uint32_t) {
  return false;
}
uint32_t disc_leadout_mod(DiscImage*) {
  return 0;
}
uint32_t disc_leadout_ex(DiscImage*) {
  return 0;
}
uint32_t disc_track_count_mod(DiscImage*) {
  return 0;
}
uint32_t disc_track_count_ex(DiscImage*) {
  return 0;
}
uint32_t disc_track_start_ex(DiscImage*, int32_t) {
  return 0;
}
uint32_t disc_track_first_lba_ex(DiscImage*, int32_t) {
  return 0;
}
bool disc_track_is_audio_ex(DiscImage*, int32_t) {
  return false;
}
bool disc_data_cut_at(DiscImage*, uint32_t) {
  return false;
}
void irq_raise(uint32_t line, uint32_t) {
  g_i_stat |= 1u << (line & 31);
}
void event_ring_push(uint16_t, uint8_t) {}
void event_ring_push_value(uint16_t, uint8_t, uint32_t) {}
void cdda_ring_push(const int16_t*, uint32_t) {}
void cdda_ring_reset() {}
void savestate_set_disc_token(int) {}
void audio_event_record(uint32_t, uint32_t, uint32_t) {}
int dma_cd_transfer_active() {
  return 0;
}
uint32_t vblank_counter_get() {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    cdrom_init(nullptr);
    ready = true;
  }
  std::vector<uint8_t> before(cdrom_state_size());
  cdrom_state_save(before.data());
  const int taken = cdrom_state_load(data, size);
  std::vector<uint8_t> after(cdrom_state_size());
  cdrom_state_save(after.data());
  if (taken != 0 && taken != 1) __builtin_trap();
  if (!taken && after != before) __builtin_trap();
  if (taken) {
    std::vector<uint8_t> again(after.size());
    if (cdrom_state_load(after.data(), after.size()) != 1) __builtin_trap();
    cdrom_state_save(again.data());
    if (again != after) __builtin_trap();
    // The loaded drive must stay safe to drive through its registers and DMA.
    for (uint32_t r = 0; r < 4; ++r) (void)cdrom_read(0x1F801800 + r);
    (void)cdrom_dma_words();
    for (int i = 0; i < 600 && cdrom_dma_ready(); ++i) (void)cdrom_dma_read_word();
    uint8_t sector[2340];
    CdromLastSectorInfo info;
    (void)cdrom_get_last_sector(0, sizeof sector, sector, &info);
    CdromStateSnapshot snap;
    cdrom_get_state(&snap);
    g_guest_cycles += 1000000;
    cdrom_event_service(1000000);
    cdrom_write(0x1F801800, 1);
    cdrom_write(0x1F801803, 0x5F);
    cdrom_event_service(10000);
  }
  return 0;
}
