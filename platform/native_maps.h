#pragma once
// What the crash path needs to know about the process's own memory, read in a
// way that is safe inside a signal handler (open, read and close only): the
// mapped regions of /proc/self/maps, the program's own image and the bounds of
// its code section from the ELF section headers of /proc/self/exe.
#include <cstddef>
#include <cstdint>

struct NativeRegion {
  uint64_t start, end;  // [start, end)
  bool readable, writable, executable;
  const char* path;  // "" for anonymous memory; points into static storage
};

// Re-reads /proc/self/maps into static storage; returns the region count.
int native_maps_snapshot();
// The region holding addr in the last snapshot, or null.
const NativeRegion* native_maps_find(uint64_t addr);
// The lowest start address of the regions mapping the same file as r (the
// allocation base of a module); r->start for anonymous memory.
uint64_t native_module_base(const NativeRegion* r);
// The last path component of a region's file.
const char* native_file_name(const char* path);

// The program's own image: its load base and the ".text" section's bounds as
// offsets from it (zeros when they cannot be read). Cached after the first call.
struct NativeImage {
  uint64_t base;
  uint64_t text_lo_rva, text_hi_rva;
  bool ok;
};
const NativeImage& native_self_image();

// The kernel's id of the calling thread.
long native_thread_id();
