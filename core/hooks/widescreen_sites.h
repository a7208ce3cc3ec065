// The widescreen engine's site rules as the interpreter meets them: listed guest
// instructions whose results widen with the margin. The GPU's widescreen engine
// implements them; the tests stay inline so unlisted code pays one bit test.
#pragma once

#include <cstdint>

#include "include/psx_runtime.h"

// One bit per guest word address (masked to 8 MiB) that any PC-keyed table
// lists: the interpreter tests it before it searches the tables. Bits are only
// ever added, so a stale bit costs a search, never a missed site.
inline constexpr uint32_t WS_SITE_BITS_BYTES = (8u << 20) / 4 / 8;
extern uint8_t g_ws_site_bits[WS_SITE_BITS_BYTES];
inline void ws_site_bit_set(uint32_t pc) {
  const uint32_t i = (pc & 0x7FFFFFu) >> 2;
  g_ws_site_bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
}
inline int ws_site_maybe(uint32_t pc) {
  const uint32_t i = (pc & 0x7FFFFFu) >> 2;
  return (g_ws_site_bits[i >> 3] >> (i & 7)) & 1;
}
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
