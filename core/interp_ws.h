#pragma once
// The interpreter's widescreen site rules: listed guest instructions whose
// results widen with the margin, and the native-wide HUD sites it finds by a
// scan of the surrounding code.
#include <cstdint>

#include "gpu/ws_engine.h"
#include "include/psx_runtime.h"

enum InterpWsOutcome {
  INTERP_WS_PLAIN = 0,        // no site applies: run the instruction as it is
  INTERP_WS_DONE = 1,         // the instruction was executed with its site rule
  INTERP_WS_BRANCH_NOT = 2,   // a conditional branch, not taken
  INTERP_WS_BRANCH_TAKEN = 3  // a conditional branch, taken
};

// Before the instruction runs. Branches come back with their direction (and
// linking already done); loads always run plainly and meet `interp_ws_load`.
int interp_ws_pre(CpuContext* ctx, uint32_t pc, uint32_t word);
// After a LW, LH or LHU has put its value in rt.
void interp_ws_load(CpuContext* ctx, uint32_t pc, uint32_t word);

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
// Nonzero when any widescreen site table, list or automatic rule is set up.
extern int32_t g_ws_sites_configured;
// Nonzero while an automatic rule (screen clip or backdrop) can apply at any PC.
extern int32_t g_ws_auto_any;

// Whether the site rules can apply at pc: listed PCs only, unless an automatic
// rule is on. Kept inline so unlisted code pays one bit test.
inline bool interp_ws_wants(uint32_t pc) {
  if (__builtin_expect(g_ws_sites_configured == 0, 1)) return false;
  return g_ws_auto_any != 0 || ws_site_maybe(pc) != 0;
}
