// BIOS backends, the native overlay runtime's hooks and the event ring, as the
// execution core uses them.
#pragma once

#include <cstdint>

#include "include/psx_runtime.h"

struct BiosImageDescriptor {
  uint32_t kbless_ram_lo;
  uint32_t kbless_ram_hi;
  uint32_t kbless_rom_off;
  uint32_t shell_entry_phys;
  uint32_t deliver_event_ret;
  uint32_t size;
  uint32_t crc32;
  uint32_t image_wordsum;
  const char* sha256;
  const char* image_id;
  int32_t bundled;
};

extern BiosImageDescriptor g_active_bios_image;

void biosmod_enter_exception(CpuContext* ctx, uint32_t pc);

extern int32_t g_call_unit;
typedef void (*BusWriteHook)(uint32_t address, uint32_t value);
extern BusWriteHook g_bus_write_hook;

int32_t overlay_shadow_escape();
void overlay_shadow_deadline(uint64_t cycle);

void event_ring_push(uint16_t kind, uint8_t detail);
void event_ring_push_value(uint16_t kind, uint8_t detail, uint32_t value);
