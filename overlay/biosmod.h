// The BIOS module builder: a player's console image compiled once into a
// module, cached beside the executable, and registered as a backend.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/hooks/bios_backend.h"
#include "core/hooks/overlay_runtime.h"

// ---- module preparation ----------------------------------------------------------
//
// A player's console image of a known model is compiled once into a module (an
// ELF shared object) by the toolchain beside the executable, cached under
// cache/bios/linux-x64/bm2_0bea7895_f2/ and loaded on later runs.

enum : uint32_t { BIOSMOD_ABI = 0x20002u, BIOSMOD_CODEGEN_HASH = 0x0BEA7895u, BIOSMOD_IMAGE_SIZE = 0x80000u };

struct BiosToolchain {
  char dir[1024];
  char interpreter[1100];
  char script[1100];
  char recompiler[1100];
  char tcc[1100];
  char gcc[1100];  // empty when compiler.txt names none
  bool tcc_present;
  bool gcc_available;
};

// True when a module toolchain is found beside the executable (and a built-in
// backend exists to fall back on).
bool biosmod_locate_toolchain(const char* exe_dir);
// Fills the toolchain record; true when a build is possible.
bool biosmod_toolchain_find(const char* exe_dir, BiosToolchain* out);
// True when the file opened, is 1 byte to 8 MiB and was read whole.
bool biosmod_file_crc32(const char* path, uint32_t* crc32, uint32_t* size);
// True when a module built from this console image is cached beside the executable.
bool biosmod_read_bios(const char* bios_path, const char* exe_dir);
// The module cache path of an image; false when it does not fit (1..1,399 characters).
bool biosmod_cache_path(const char* exe_dir, const char* stem, uint32_t crc32, char* out, size_t capacity);
// The backend built (or taken from the cache) for a console image, registered;
// null with the reason in error (at most error_size - 1 characters).
const BiosModule* biosmod_ensure(const char* bios_path, const char* exe_dir, int32_t allow_build, char* error,
                                 size_t error_size);
// Loads, checks and registers a module file; null with the reason in error.
const BiosModule* biosmod_load(const char* path, char* error, size_t error_size);
// Runs the build script for an image; true when the module file exists after it.
bool biosmod_build(const BiosToolchain* toolchain, const char* bios_path, const char* stem, const char* dll_path,
                   char* error, size_t error_size);
// Runs a builder (an argument vector, no shell) with its output echoed and its
// progress lines parsed; its exit code, or -1 when it could not be started.
int biosmod_run_builder(const char* const* argv);
// One line of builder output: the progress callback hears its fraction and text.
void biosmod_parse_progress(const char* line);
// The host callbacks handed to a module's init entry.
void biosmod_host_table(BiosHostTable* out);
typedef void (*BiosBuildProgress)(void* user, float fraction, const char* text);
void biosmod_set_progress_callback(BiosBuildProgress callback, void* user);
// The last line biosmod_log printed.
const char* biosmod_last_error();
// Keeps the text as the last message and prints "psx_bios_module: <text>".
void biosmod_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The console model of a dump a module can be built from, or null.
const char* biosmod_profile_for(uint32_t crc32, uint32_t size);
