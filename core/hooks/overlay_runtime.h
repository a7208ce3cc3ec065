// The native overlay runtime's hooks and the event ring, as the execution core,
// the devices and the GPU call them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/psx_runtime.h"

extern int32_t g_call_unit;
typedef void (*BusWriteHook)(uint32_t address, uint32_t value);
extern BusWriteHook g_bus_write_hook;

int32_t overlay_shadow_escape();
void overlay_shadow_deadline(uint64_t cycle);

void event_ring_push(uint16_t kind, uint8_t detail);
void event_ring_push_value(uint16_t kind, uint8_t detail, uint32_t value);
