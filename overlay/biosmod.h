// BIOS backends, the native overlay runtime's hooks and the event ring, as the
// execution core uses them.
#pragma once

#include <cstdint>

#include "include/psx_runtime.h"

extern BiosImageDescriptor g_active_bios_image;

void biosmod_enter_exception(CpuContext* ctx, uint32_t pc);

extern int32_t g_call_unit;
typedef void (*BusWriteHook)(uint32_t address, uint32_t value);
extern BusWriteHook g_bus_write_hook;

int32_t overlay_shadow_escape();
void overlay_shadow_deadline(uint64_t cycle);

void event_ring_push(uint16_t kind, uint8_t detail);
void event_ring_push_value(uint16_t kind, uint8_t detail, uint32_t value);

// BIOS backend registry: at most 8 backends, the stock one first.
enum { BIOSMOD_MAX_BACKENDS = 8 };
int biosmod_backend_count();
const BiosImageDescriptor* biosmod_backend_at(int index);
// The first backend with the bundled flag (registers the stock one on first use).
const BiosImageDescriptor* biosmod_find_bundled();
// Makes the backend the active image; false when it cannot be activated.
bool biosmod_activate(const BiosImageDescriptor* backend);
// True when a backend without the bundled flag is linked in.
bool biosmod_has_builtin();
// True when a module toolchain is found beside the executable.
bool biosmod_locate_toolchain(const char* exe_dir);
// The console model of a dump a module can be built from, or null.
const char* biosmod_profile_for(uint32_t crc32, uint32_t size);

// The descriptor of this build's own stock BIOS image (size and CRC-32 as the
// build recorded them; size 0 when the build made no stock image).
const BiosImageDescriptor* bios_stock_descriptor();
