// The BIOS module builder: a player's console image compiled once into a
// module, cached beside the executable, and registered as a backend.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/hooks/bios_backend.h"
#include "core/hooks/overlay_runtime.h"

// True when a module toolchain is found beside the executable.
bool biosmod_locate_toolchain(const char* exe_dir);
// True when a module built from this console image is cached beside the executable.
bool biosmod_read_bios(const char* bios_path, const char* exe_dir);
// The backend built (or taken from the cache) for a console image, registered;
// null with the reason in error (at most error_size - 1 characters).
const BiosModule* biosmod_ensure(const char* bios_path, const char* exe_dir, int32_t allow_build, char* error,
                                 size_t error_size);
// The console model of a dump a module can be built from, or null.
const char* biosmod_profile_for(uint32_t crc32, uint32_t size);
