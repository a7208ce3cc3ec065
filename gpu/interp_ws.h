#pragma once
// The interpreter's widescreen site rules: listed guest instructions whose
// results widen with the margin, and the native-wide HUD sites it finds by a
// scan of the surrounding code.
#include <cstdint>

#include "core/hooks/widescreen_sites.h"
#include "gpu/ws_engine.h"
#include "include/psx_runtime.h"

int32_t interp_ws_site(uint32_t pc, int32_t value);
int interp_ws_block_match(uint32_t pc);
int interp_ws_block_listed(uint32_t pc);

// The native-wide scan over a copied window of code words.
struct NwSiteFound {
  uint32_t address, kind, width;
};
// Scans the window and returns the number of records (at most 32).
int interp_nw_scan(const uint32_t* window, int n, uint32_t start, NwSiteFound* out);
int interp_scan_const(const uint32_t* window, int index, int low, uint32_t reg, int depth, uint32_t* value);
int interp_scan_scratch_half(const uint32_t* window, int index, int low, uint32_t reg, int depth);
// The kind (0 none, 1 left, 2 right) and width of the native-wide site at pc,
// through the per-PC cache.
int interp_nw_site_kind(uint32_t pc, int32_t* width);
// Scans made since start (tests watch the cache with it).
extern uint64_t g_nw_scan_count;

extern uint32_t g_ws_backdrop_lo, g_ws_backdrop_hi;
