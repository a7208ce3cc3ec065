#pragma once
// The device-event ring (armed by PSX_DEVTRACE).
#include <cstdint>

void devtrace_record(uint32_t source, uint32_t detail);
