// Widescreen site tables: the guest instructions whose results widen with the
// margin, their loaders, the checks the interpreter makes, the value
// adjustments, the automatic-site window tests and the backdrop ring.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hooks/diagnostics.h"
#include "gpu/gpu.h"
#include "gpu/widescreen.h"
#include "gpu/ws_config.h"
#include "gpu/ws_engine.h"

uint8_t g_ws_site_bits[WS_SITE_BITS_BYTES];
// Derived flag: refresh_configured recomputes it from the list counts and the automatic flags, so
// a loader that changes a count has to call that function afterwards.
int32_t g_ws_sites_configured = 0;
// Consumed by ws_apply_backdrop_shift, which clears it on entry; while it is nonzero, that call
// leaves the ring record to its caller.
int32_t g_ws_nw_record_pending = 0;
int32_t g_ws_auto_any = 0;

namespace {

constexpr int kListCap = 256;
// Drops the top three address bits, so the cached and uncached MIPS views of one instruction
// compare equal: 0x80010000 and 0xA0010000 both become 0x00010000. Stored addresses and looked-up
// ones must both go through it.
constexpr uint32_t kMask29 = 0x1FFFFFFFu;

// The first n entries are masked, sorted ascending and free of duplicates; in_list relies on that
// order for its binary search.
struct SiteList {
  uint32_t pcs[kListCap];
  int32_t n;
};
SiteList g_lists[WS_LIST_COUNT];

int32_t g_clip_edge_width = 320;
// Screen width and height immediates that the automatic-site window tests look for in SLTI and
// SLTIU instructions.
uint32_t g_w_imms[8], g_h_imms[8];
int32_t g_nw_imms = 0, g_nh_imms = 0;
int32_t g_auto_screen_x = 0, g_auto_backdrop = 0;

// An address paired with the instruction word expected there. A lookup needs both to match, so a
// different instruction at the same address is left alone.
struct WordSite {
  uint32_t pc, word;
};
WordSite g_signed_x[64];
int32_t g_signed_x_n = 0;
uint32_t g_backdrop_x[16];
int32_t g_backdrop_x_n = 0;

struct MaskedSite {
  uint32_t pc, word, mask;
};
MaskedSite g_masked[kListCap];
int32_t g_masked_n = 0;
struct KeepSite {
  uint32_t pc, word;
  int32_t result;
};
KeepSite g_keep[kListCap];
int32_t g_keep_n = 0;
// operand_is_rt picks which compare operand gets scaled: 1 for rt, 0 for rs. half_extent is the
// unwidened half size that the margin is added to.
struct ScaleSite {
  uint32_t pc, word;
  int32_t operand_is_rt, half_extent;
};
ScaleSite g_scale[kListCap];
int32_t g_scale_n = 0;
WordSite g_angle[kListCap];
int32_t g_angle_n = 0;
WsTerrainAngleStats g_angle_stats{};

// -2 derives the shift from margin and extent on each call; 0 leaves values as they are.
int32_t g_backdrop_shift_mode = 0;
uint64_t g_nclip_rescues = 0;

// Field order matters: ws_backdrop_ring_record fills this by position, and its own parameters come
// in a different order.
struct RingRecord {
  uint32_t frame, pc;
  int32_t o, fin;
  uint32_t base, dl;
  int32_t k, wc, ext, cam, cnt;
};
static_assert(sizeof(RingRecord) == 44);
RingRecord g_ring[512];
uint32_t g_ring_seq = 0;

bool in_list(const SiteList& l, uint32_t pc) {
  return std::binary_search(l.pcs, l.pcs + l.n, pc & kMask29);
}
// Replaces the whole list, so a null pointer or a count of zero or less empties it. Input past
// kListCap is dropped before sorting, which means the first entries as given are kept, not the
// lowest addresses. The result can be smaller than count because addresses that mask to the same
// value merge.
int32_t store_list(SiteList& l, const uint32_t* addrs, int32_t count) {
  l.n = 0;
  if (!addrs || count <= 0) return 0;
  const int32_t n = std::min(count, kListCap);
  for (int32_t i = 0; i < n; ++i) {
    l.pcs[i] = addrs[i] & kMask29;
    ws_site_bit_set(l.pcs[i]);
  }
  std::sort(l.pcs, l.pcs + n);
  l.n = static_cast<int32_t>(std::unique(l.pcs, l.pcs + n) - l.pcs);
  return l.n;
}
int32_t clamp_count(int32_t count, int32_t cap) {
  return count < 0 ? 0 : count > cap ? cap : count;
}
int32_t g_other_configured = 0;
// Counts and flags are ORed together only to learn whether something is nonzero; the combined
// value has no meaning of its own.
void refresh_configured() {
  int32_t any = g_auto_screen_x | g_auto_backdrop | g_other_configured;
  for (const SiteList& l : g_lists) any |= l.n;
  any |= g_signed_x_n | g_backdrop_x_n | g_masked_n | g_keep_n | g_scale_n | g_angle_n;
  g_ws_sites_configured = any ? 1 : 0;
}
// Half away from zero for a 64-bit quotient of a positive divisor.
int64_t div_round(int64_t n, int64_t d) {
  // Integer division truncates toward zero, so the negative case is negated, rounded and negated
  // back. With d = 2, n = 5 gives 3 and n = -5 gives -3.
  return n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d);
}
inline int32_t margin() {
  return ws_x_margin();
}
inline int32_t sext16(uint32_t v) {
  return static_cast<int16_t>(v & 0xFFFF);
}
bool is_slti_or_sltiu(uint32_t w) {
  return (w >> 26) == 0x0A || (w >> 26) == 0x0B;
}

}  // namespace

// Latches: a nonzero call marks sites as configured for good, and a later call with 0 does not
// take that back.
void ws_sites_note_configured(int32_t any) {
  if (any) g_other_configured = 1;
  refresh_configured();
}

// ---- loaders ----
int widescreen_site_table_load(int table, const uint32_t* addrs, int32_t count, const char* name) {
  if (table < 0 || table >= WS_LIST_COUNT) return 0;
  if (addrs && count > kListCap) {
    std::fprintf(stderr,
                 "[widescreen] %s: %d sites exceed the interpreter cap of %d; sites past the cap stay vanilla in "
                 "interpreted code\n",
                 name ? name : "sites", count, kListCap);
  }
  const int32_t kept = store_list(g_lists[table], addrs, count);
  refresh_configured();
  return kept;
}
int ws_load_bias_lower_sites(const uint32_t* addrs, int32_t count) {
  const int32_t kept = store_list(g_lists[WS_LIST_BIAS_LOWER], addrs, count);
  refresh_configured();
  return kept;
}
int ws_load_address_sites(const uint32_t* sites, int count) {
  return ws_load_bias_lower_sites(sites, count);
}
// Replaces three lists at once, but the return value counts only the bias sites.
int ws_load_bias_slti_range_sites(const uint32_t* bias, int bias_count, const uint32_t* slti, int slti_count,
                                  const uint32_t* range, int range_count) {
  const int kept = widescreen_site_table_load(WS_LIST_BIAS, bias, bias_count, "bias_sites");
  widescreen_site_table_load(WS_LIST_SLTI, slti, slti_count, "slti_sites");
  widescreen_site_table_load(WS_LIST_RANGE, range, range_count, "range_sites");
  return kept;
}
int ws_load_slti_lower_sites(const uint32_t* sites, int count) {
  return widescreen_site_table_load(WS_LIST_SLTI_LOWER, sites, count, "slti_lower_sites");
}
int ws_load_negsub_sites(const uint32_t* sites, int count) {
  return widescreen_site_table_load(WS_LIST_NEGSUB, sites, count, "negsub_sites");
}
int ws_load_vxrange_sites(const uint32_t* sites, int count) {
  return widescreen_site_table_load(WS_LIST_VXRANGE, sites, count, "vxrange_sites");
}
int ws_load_depth_sites(const uint32_t* sites, int count) {
  return widescreen_site_table_load(WS_LIST_DEPTH, sites, count, "depth_sites");
}
int ws_load_plane_nx_sites(const uint32_t* sites, int count) {
  return widescreen_site_table_load(WS_LIST_PLANE_NX, sites, count, "plane_nx_sites");
}
int ws_load_xclip_load_sites(const uint32_t* sites, int count) {
  return widescreen_site_table_load(WS_LIST_XCLIP_LOAD, sites, count, "xclip_load_sites");
}
void ws_load_branch_sites(const uint32_t* bltz, int bltz_count, const uint32_t* bgez, int bgez_count,
                          const uint32_t* keep, int keep_count) {
  widescreen_site_table_load(WS_LIST_BLTZ, bltz, bltz_count, "bltz_sites");
  widescreen_site_table_load(WS_LIST_BGEZ, bgez, bgez_count, "bgez_sites");
  widescreen_site_table_load(WS_LIST_BRANCH_KEEP, keep, keep_count, "branch_keep_sites");
}
// Returns the width in effect, not a site count. A width of 0 selects the default of 320.
int ws_load_clip_edge_sites(const uint32_t* sites, int count, int32_t width) {
  widescreen_site_table_load(WS_LIST_CLIP_EDGE, sites, count, "clip_edge_x_load_sites");
  g_clip_edge_width = width == 0 ? 320 : width;
  return g_clip_edge_width;
}
// Unlike the site loaders, a null or empty table here keeps the earlier values instead of clearing
// them, and width and height are handled independently. Values past the eighth are dropped. The
// configured flag is not refreshed, since immediates alone do not make a site.
void ws_load_screen_imms(const uint32_t* w, int32_t nw, const uint32_t* h, int32_t nh) {
  if (w && nw > 0) {
    g_nw_imms = std::min(nw, 8);
    std::copy(w, w + g_nw_imms, g_w_imms);
  }
  if (h && nh > 0) {
    g_nh_imms = std::min(nh, 8);
    std::copy(h, h + g_nh_imms, g_h_imms);
  }
}
void ws_load_xy_site_pairs(const uint32_t* widths, int width_count, const uint32_t* heights, int height_count) {
  ws_load_screen_imms(widths, width_count, heights, height_count);
}
// Both inputs are reduced to 0 or 1, so the ORed flags stay clean booleans.
void ws_set_auto_sites(int32_t auto_screen_x, int32_t auto_backdrop) {
  g_auto_screen_x = auto_screen_x ? 1 : 0;
  g_auto_backdrop = auto_backdrop ? 1 : 0;
  g_ws_auto_any = g_auto_screen_x | g_auto_backdrop;
  refresh_configured();
}
void ws_set_pair_flags(int32_t auto_screen_x, int32_t auto_backdrop) {
  ws_set_auto_sites(auto_screen_x, auto_backdrop);
}
// Entries keep the order given and are scanned linearly, so no sorting is needed. If either array
// is null the table becomes empty; entries past 64 are dropped.
void ws_load_signed_x_bound(const uint32_t* addrs, const uint32_t* expected, int32_t count) {
  g_signed_x_n = addrs && expected ? clamp_count(count, 64) : 0;
  for (int32_t i = 0; i < g_signed_x_n; ++i) {
    g_signed_x[i] = {addrs[i] & kMask29, expected[i]};
    ws_site_bit_set(g_signed_x[i].pc);
  }
  refresh_configured();
}
void ws_load_signed_x_bound_pairs(const uint32_t* addresses, const uint32_t* expected, int count) {
  ws_load_signed_x_bound(addresses, expected, count);
}
void ws_load_backdrop_x_sites(const uint32_t* sites, int count) {
  g_backdrop_x_n = sites ? clamp_count(count, 16) : 0;
  for (int32_t i = 0; i < g_backdrop_x_n; ++i) {
    g_backdrop_x[i] = sites[i] & kMask29;
    ws_site_bit_set(g_backdrop_x[i]);
  }
  refresh_configured();
}
void ws_load_masked_reject_sites(const uint32_t* addresses, const uint32_t* expected, const uint32_t* masks,
                                 int count) {
  // This loader ends the process on an oversized table, where the other table loaders keep the
  // first entries and carry on. The test runs before the null checks, so a large count is fatal
  // even with null arrays.
  if (count > kListCap) {
    std::fprintf(stderr, "quillrune: invalid masked reject site count %d\n", count);
    std::exit(1);
  }
  g_masked_n = addresses && expected && masks ? clamp_count(count, kListCap) : 0;
  for (int32_t i = 0; i < g_masked_n; ++i) {
    g_masked[i] = {addresses[i] & kMask29, expected[i], masks[i]};
    ws_site_bit_set(g_masked[i].pc);
  }
  refresh_configured();
}
void ws_load_cull_keep_sites(const uint32_t* addresses, const uint32_t* expected, const int32_t* results, int count) {
  g_keep_n = addresses && expected && results ? clamp_count(count, kListCap) : 0;
  for (int32_t i = 0; i < g_keep_n; ++i) {
    g_keep[i] = {addresses[i] & kMask29, expected[i], results[i] ? 1 : 0};
    ws_site_bit_set(g_keep[i].pc);
  }
  refresh_configured();
}
void ws_load_cull_scale_sites(const uint32_t* addresses, const uint32_t* expected, const int32_t* operands,
                              const int32_t* half_extents, int count) {
  g_scale_n = addresses && expected && operands && half_extents ? clamp_count(count, kListCap) : 0;
  for (int32_t i = 0; i < g_scale_n; ++i) {
    g_scale[i] = {addresses[i] & kMask29, expected[i], operands[i] ? 1 : 0, half_extents[i]};
    ws_site_bit_set(g_scale[i].pc);
  }
  refresh_configured();
}
// Loading also restarts the angle statistics, so they describe only the table now in use.
void ws_load_cull_angle_sites(const uint32_t* addresses, const uint32_t* expected, int count) {
  g_angle_n = addresses && expected ? clamp_count(count, kListCap) : 0;
  for (int32_t i = 0; i < g_angle_n; ++i) {
    g_angle[i] = {addresses[i] & kMask29, expected[i]};
    ws_site_bit_set(g_angle[i].pc);
  }
  g_angle_stats = {};
  refresh_configured();
}
void ws_set_backdrop_shift(int32_t on) {
  g_backdrop_shift_mode = on ? -2 : 0;
}

// ---- checks ----
int ws_is_bias_site(uint32_t pc) {
  return in_list(g_lists[WS_LIST_BIAS], pc);
}
int ws_is_bias_lower_site(uint32_t pc) {
  return in_list(g_lists[WS_LIST_BIAS_LOWER], pc);
}
int ws_is_slti_site(uint32_t pc) {
  return in_list(g_lists[WS_LIST_SLTI], pc);
}
int ws_is_slti_lower_site(uint32_t pc) {
  return in_list(g_lists[WS_LIST_SLTI_LOWER], pc);
}
int ws_is_negsub_site(uint32_t pc) {
  return in_list(g_lists[WS_LIST_NEGSUB], pc);
}
int ws_is_vxrange_site(uint32_t pc) {
  return in_list(g_lists[WS_LIST_VXRANGE], pc);
}
int ws_is_depth_site(uint32_t pc) {
  return in_list(g_lists[WS_LIST_DEPTH], pc);
}
int ws_is_range_site(uint32_t pc) {
  return in_list(g_lists[WS_LIST_RANGE], pc);
}
int ws_is_plane_nx_site(uint32_t pc) {
  return in_list(g_lists[WS_LIST_PLANE_NX], pc);
}
int ws_is_xclip_load_site(uint32_t pc) {
  return in_list(g_lists[WS_LIST_XCLIP_LOAD], pc);
}
int ws_is_bltz_site(uint32_t pc) {
  return in_list(g_lists[WS_LIST_BLTZ], pc);
}
int ws_is_bgez_site(uint32_t pc) {
  return in_list(g_lists[WS_LIST_BGEZ], pc);
}
int ws_is_branch_keep_site(uint32_t pc) {
  return in_list(g_lists[WS_LIST_BRANCH_KEEP], pc);
}
int ws_is_clip_edge_x_load_site(uint32_t pc) {
  return in_list(g_lists[WS_LIST_CLIP_EDGE], pc);
}
int ws_clip_edge_width() {
  return g_clip_edge_width;
}
// Both address and word must match, so the site goes inactive when other code occupies that
// address.
int ws_is_signed_x_bound_site(uint32_t pc, uint32_t word) {
  const uint32_t p = pc & kMask29;
  for (int32_t i = 0; i < g_signed_x_n; ++i)
    if (g_signed_x[i].pc == p && g_signed_x[i].word == word) return 1;
  return 0;
}
int ws_is_backdrop_x_site(uint32_t pc) {
  const uint32_t p = pc & kMask29;
  for (int32_t i = 0; i < g_backdrop_x_n; ++i)
    if (g_backdrop_x[i] == p) return 1;
  return 0;
}
// Compares the full 32-bit value. The window tests pass the raw 16-bit immediate without sign
// extension, so table entries must be in that form to match.
int ws_is_screen_w_imm(uint32_t value) {
  return std::find(g_w_imms, g_w_imms + g_nw_imms, value) != g_w_imms + g_nw_imms;
}
int ws_is_screen_h_imm(uint32_t value) {
  return std::find(g_h_imms, g_h_imms + g_nh_imms, value) != g_h_imms + g_nh_imms;
}
int ws_auto_screen_x() {
  return g_auto_screen_x;
}
// The setting alone is not enough: mode 2 must be selected and widescreen not suspended at the
// moment of the call.
int ws_auto_backdrop_active() {
  return g_auto_backdrop && ws_mode() == 2 && !ws_is_suspended() ? 1 : 0;
}

// The return value says whether the site matched, not what the outcome is. On a match with no
// margin, out receives current unchanged; without a match, out is not written.
int ws_cull_keep_check(uint32_t pc, uint32_t word, int32_t current, int32_t* out) {
  const uint32_t p = pc & kMask29;
  for (int32_t i = 0; i < g_keep_n; ++i) {
    if (g_keep[i].pc == p && g_keep[i].word == word) {
      if (out) *out = ws_cull_keep_result(current, g_keep[i].result);
      return 1;
    }
  }
  return 0;
}
// Redoes the guest compare with one operand scaled. A return of 1 means the site matched and out
// holds the compare result; 0 means the caller's own result stands.
int ws_cull_scale_check(uint32_t pc, uint32_t word, uint32_t rs_value, uint32_t rt_value, int32_t* out) {
  const uint32_t p = pc & kMask29;
  for (int32_t i = 0; i < g_scale_n; ++i) {
    const ScaleSite& s = g_scale[i];
    if (s.pc != p || s.word != word) continue;
    uint32_t a = rs_value, b = rt_value;
    // A reference into the local copies, so scaling changes one side of the compare and the guest
    // register values stay as they were.
    uint32_t& chosen = s.operand_is_rt ? b : a;
    chosen = static_cast<uint32_t>(ws_cull_scale_operand(static_cast<int32_t>(chosen), s.half_extent));
    // SLTU (function 0x2B) compares unsigned, SLT signed.
    const bool is_unsigned = (word >> 26) == 0 && (word & 0x3F) == 0x2B;
    const int32_t r = is_unsigned ? (a < b) : (static_cast<int32_t>(a) < static_cast<int32_t>(b));
    if (out) *out = r;
    return 1;
  }
  return 0;
}
// The angle comes from the low 16 bits of the instruction word itself, read as signed, so no
// register value is needed.
int ws_cull_angle_check(uint32_t pc, uint32_t word, int32_t* out) {
  const uint32_t p = pc & kMask29;
  for (int32_t i = 0; i < g_angle_n; ++i) {
    if (g_angle[i].pc == p && g_angle[i].word == word) {
      const int32_t v = ws_terrain_angle(sext16(word));
      if (out) *out = v;
      return 1;
    }
  }
  return 0;
}
// A matching site ignores taken and works out the direction again from rs_value; other branches
// get taken back as passed.
int ws_masked_reject_check(uint32_t pc, uint32_t word, uint32_t rs_value, int taken) {
  const uint32_t p = pc & kMask29;
  for (int32_t i = 0; i < g_masked_n; ++i)
    if (g_masked[i].pc == p && g_masked[i].word == word) return ws_masked_reject_result(rs_value, g_masked[i].mask);
  return taken;
}
int ws_site_nclip_keep(uint32_t, uint32_t, uint32_t, int taken) {
  // The NCLIP branch table is never loaded: no entry can change a direction.
  return taken;
}
uint64_t ws_nclip_rescue_count() {
  return g_nclip_rescues;
}

// ---- value adjustments ----
int32_t ws_site_scale_x(int32_t v) {
  const int32_t aw = ws_aspect_w(), ah = ws_aspect_h();
  if (margin() <= 0 || ah <= 0) return v;
  return static_cast<int32_t>(div_round(int64_t{v} * 3 * aw, 4LL * ah));
}
// Narrows where ws_site_scale_x widens. With a split layout the ratio is half over widened;
// otherwise it is 4:3 over the display aspect. At 16:9, 133 becomes 4788 / 48 = 99.75, which
// rounds to 100.
int32_t ws_site_scale_x2(int32_t v) {
  if (margin() <= 0) return v;
  int half = 0, widened = 0;
  int64_t num, den;
  if (ws_split_layout(nullptr, &half, &widened, nullptr)) {
    num = half;
    den = widened;
  } else {
    num = 4LL * ws_aspect_h();
    den = 3LL * ws_aspect_w();
  }
  // Guards the division below against a zero or negative width from either source.
  if (den <= 0) return v;
  return static_cast<int32_t>(div_round(int64_t{v} * num, den));
}
int ws_site_ge_neg_margin(int32_t v) {
  const int32_t m = margin();
  return v >= -(m > 0 ? m : 0);
}
// The sign test with its threshold moved left. With margin 53, -53 does not branch and -54 does;
// with margin 0 it is a plain BLTZ.
int ws_site_bltz_widen(int32_t rs) {
  return rs < -margin();
}
// Only the two exact screen edges move; values between or beyond them pass through. With width 320
// and margin 53, 0 becomes -53 and 320 becomes 373. Zero is tested first, so a width of 0 yields
// -m.
int32_t ws_site_adjust_pair(int32_t v, int32_t width) {
  const int32_t m = margin();
  if (m <= 0) return v;
  if (v == 0) return -m;
  if (v == width) return width + m;
  return v;
}
// With a margin, the largest signed value stands in for the limit, so a later signed "less than or
// equal" clamp against it has no effect.
int32_t ws_site_unclamp(int32_t v) {
  return margin() > 0 ? 0x7FFFFFFF : v;
}
// Scales by (320 + 2m) / 320 and truncates toward zero. With margin 53, 320 becomes 426 and 100
// becomes 133.
int32_t ws_site_widen_320(int32_t v) {
  const int32_t m = margin();
  if (m <= 0) return v;
  return static_cast<int32_t>(static_cast<uint32_t>((2LL * m + 320) * v / 320));
}
// Moves a value away from zero by the margin on its own side. Zero has no side and stays put.
int32_t ws_site_push_out(int32_t v) {
  const int32_t m = margin();
  return v < 0 ? v - m : v > 0 ? v + m : 0;
}
int ws_site_slt_widen(int32_t rs, uint32_t imm) {
  // The bound is the instruction's own (signed) immediate, so a site behaves as
  // the plain SLTI whenever the margin is 0.
  return int64_t{rs} < int64_t{sext16(imm)} + margin();
}
// Moves the bound down instead of up, for compares against a left edge. With immediate -16 and
// margin 53, the test becomes rs < -69.
int ws_site_slti_widen(int32_t rs, uint32_t imm) {
  return int64_t{rs} < int64_t{sext16(imm)} - margin();
}
// One unsigned compare tests both ends of a range. Adding m maps -m..imm+m-1 onto 0..imm+2m-1, and
// values further left wrap to large numbers. With immediate 320 and margin 53, -53 gives 0 and 372
// gives 425, both below 426; 373 gives 426 and -54 gives 0xFFFF, so both fail. Only the low 16
// bits of the sum count.
int ws_site_sltiu_widen(uint32_t rs, uint32_t imm) {
  const int32_t m = margin();
  return ((rs + static_cast<uint32_t>(m)) & 0xFFFFu) < static_cast<uint32_t>(sext16(imm) + 2 * m);
}
// The same shifted range test, but rs is sign-extended from 16 bits first and the immediate is
// taken as unsigned. A sum below zero turns into a huge unsigned number and fails.
int ws_site_range_widen(uint32_t rs, uint32_t imm) {
  const int32_t m = margin();
  return static_cast<uint32_t>(sext16(rs) + m) < (imm & 0xFFFFu) + static_cast<uint32_t>(2 * m);
}
int32_t ws_cull_keep_result(int32_t current, int32_t forced) {
  return margin() > 0 ? forced : current;
}
// With a margin, only the bits in mask can cause the reject; without one, it is the plain nonzero
// test. For rs = 3 and mask = 0xC the answer is 0 when widened and 1 otherwise.
int ws_masked_reject_result(uint32_t rs, uint32_t mask) {
  return margin() > 0 ? (rs & mask) != 0 : rs != 0;
}
// Scales by (half_extent + m) / half_extent, truncating toward zero. With half_extent 160 and
// margin 53, 160 becomes 213. The 64-bit result is clamped, so a large operand saturates instead
// of wrapping and flipping the compare.
int32_t ws_cull_scale_operand(int32_t v, int32_t half_extent) {
  const int32_t m = margin();
  if (m <= 0 || half_extent <= 0) return v;
  const int64_t r = int64_t{v} * (half_extent + m) / half_extent;
  return static_cast<int32_t>(std::clamp<int64_t>(r, INT32_MIN, INT32_MAX));
}
int32_t ws_terrain_angle(int32_t imm) {
  ++g_angle_stats.calls;
  // An adaptive view that is not engaged counts as no margin, so the angle stays as the
  // instruction has it.
  const int32_t m = (ws_adaptive_view() && !ws_adaptive_view_engaged()) ? 0 : margin();
  if (m <= 0) {
    ++g_angle_stats.identity_43;
    return imm;
  }
  const int32_t w = ws_widen_angle(imm, m);
  g_angle_stats.max_vanilla = std::max(g_angle_stats.max_vanilla, static_cast<uint32_t>(imm));
  g_angle_stats.max_widened = std::max(g_angle_stats.max_widened, static_cast<uint32_t>(w));
  return w;
}
void ws_terrain_angle_stats(WsTerrainAngleStats* out) {
  if (out) *out = g_angle_stats;
}

// Scales a 16-bit signed x about the centre of its view, so the centre stays fixed and both sides
// spread equally. Outside mode 2 the squash ratio is used instead; when neither applies, the
// sign-extended input comes back.
int32_t ws_site_nw_x(int32_t v) {
  v = static_cast<int16_t>(v);
  int origin = 0, half = 0;
  int32_t w;
  if (ws_split_layout(&origin, &half, nullptr, nullptr)) {
    w = half;
  } else {
    // Without a split the view starts at column 0, whatever the failed layout query may have left
    // in origin.
    origin = 0;
    w = ws_local_view_width();
  }
  if (w <= 0) w = 320;
  const int32_t c = origin + w / 2;
  const int64_t d = int64_t{v} - c;
  if (ws_mode() == 2 && !ws_is_suspended()) {
    // Half the divisor is added with the sign of d, so both sides round alike. With w = 320 and 53
    // extra columns, x = 0 has d = -160, which scales by 426 / 320 to -213 and lands at -53.
    const int64_t n = (int64_t{w} + 2 * ws_nw_extra_columns()) * d;
    return c + static_cast<int32_t>((n + (d < 0 ? -(w / 2) : w / 2)) / w);
  }
  const int32_t num = ws_squash_num(), den = ws_squash_den();
  // Equal terms mean nothing to undo, and num > 0 protects the division. Dividing by num / den
  // spreads positions: at 3 / 4, an offset of -160 becomes -213.
  if (num != den && num > 0 && !ws_is_suspended()) {
    const int64_t n = d * den;
    return c + static_cast<int32_t>((n + (d < 0 ? -(num / 2) : num / 2)) / num);
  }
  return v;
}

// Moves a backdrop bound outward, up for the right side and down for the left, and logs the input
// and answer unless the caller has claimed the record.
int32_t ws_apply_backdrop_shift(int32_t value, int right, int32_t extent) {
  const bool caller_records = g_ws_nw_record_pending != 0;
  // Cleared before anything else, so one pending mark suppresses exactly one record.
  g_ws_nw_record_pending = 0;
  int32_t answer = value;
  if (g_auto_backdrop && ws_mode() == 2 && !ws_is_suspended()) {
    if (g_backdrop_shift_mode == -2) {
      const int32_t m = margin(), w = ws_local_view_width();
      // Only the size of extent matters. Widening before negating keeps the most negative 32-bit
      // value from overflowing.
      const int64_t e = extent < 0 ? -int64_t{extent} : int64_t{extent};
      int64_t h = 0;
      // Rounds m * e / w up so the shift covers a partial column too: margin 53, extent 256 and
      // width 320 give 42.4, hence 43. The cap bounds the shift for very large extents.
      if (e != 0 && m >= 1 && w >= 1) h = std::min<int64_t>((m * e + w - 1) / w, 0x3FFF);
      const int64_t v = right ? int64_t{value} + h : int64_t{value} - h;
      // The bound stays within 0..0x7FFF: a left bound of 20 shifted by 43 ends at 0, not -23.
      answer = static_cast<int32_t>(std::clamp<int64_t>(v, 0, 0x7FFF));
    } else if (g_backdrop_shift_mode < 0) {
      answer = right ? 0x7FFF : 0;
    } else {
      answer = right ? value + g_backdrop_shift_mode : value - g_backdrop_shift_mode;
    }
  }
  if (!caller_records)
    ws_backdrop_ring_record(0, right ? 2 : 1, extent < 0 ? -extent : extent, value, answer, 0, 0, 0, 0, 0);
  return answer;
}

// ---- backdrop ring ----
void ws_backdrop_ring_record(int32_t pc, int32_t k, int32_t wc, int32_t o, int32_t fin, int32_t ext, int32_t cam,
                             int32_t cnt, int32_t base, int32_t dl) {
  // The sequence number keeps counting while the slot wraps, so the 513th record overwrites the
  // first.
  RingRecord& r = g_ring[g_ring_seq % 512];
  r = {static_cast<uint32_t>(g_frame_counter),
       static_cast<uint32_t>(pc),
       o,
       fin,
       static_cast<uint32_t>(base),
       static_cast<uint32_t>(dl),
       k,
       wc,
       ext,
       cam,
       cnt};
  ++g_ring_seq;
}
// Writes a JSON fragment without outer braces, oldest record first, and returns its length without
// the terminator. "n" is the number of records held; a small buffer can end the array with fewer
// entries than that.
int ws_backdrop_ring_json(char* buf, int32_t len) {
  if (!buf || len <= 0) return 0;
  const uint32_t n = std::min<uint32_t>(g_ring_seq, 512);
  int32_t pos =
      std::snprintf(buf, static_cast<size_t>(len), "\"seq\":%u,\"n\":%d,\"ents\":[", g_ring_seq, static_cast<int>(n));
  // The header did not fit; snprintf has already cut and terminated the text, so the length
  // reported is that of a full buffer.
  if (pos < 0 || pos >= len) return len - 1;
  const char* sep = "";
  for (uint32_t i = 0; i < n; ++i) {
    if (len - pos < 200) break;
    // Starts at the oldest surviving record: after 600 records, n is 512 and the first slot read
    // is 88.
    const RingRecord& r = g_ring[(g_ring_seq - n + i) % 512];
    const int w = std::snprintf(buf + pos, static_cast<size_t>(len - pos),
                                "%s{\"f\":%u,\"pc\":\"%08x\",\"k\":%d,\"wc\":%d,\"o\":%d,\"fin\":%d,\"ext\":%d,"
                                "\"cam\":%d,\"cnt\":%d,\"base\":\"%08x\",\"dl\":\"%08x\"}",
                                sep, r.frame, r.pc, r.k, r.wc, static_cast<int>(static_cast<int16_t>(r.o)),
                                static_cast<int>(static_cast<int16_t>(r.fin)), r.ext, r.cam, r.cnt, r.base, r.dl);
    // pos has not moved yet, so a record that was cut off is dropped and the closing bracket
    // overwrites its start.
    if (w < 0 || w >= len - pos) break;
    pos += w;
    sep = ",";
  }
  if (len - pos >= 2) {
    buf[pos++] = ']';
    buf[pos] = 0;
  }
  return pos;
}

// ---- automatic sites ----
int ws_window_has_screen_clip(const uint32_t* window, int n) {
  if (!window || n <= 0) return 0;
  bool w = false, h = false;
  for (int i = 0; i < n && !(w && h); ++i) {
    if (!is_slti_or_sltiu(window[i])) continue;
    const uint32_t imm = window[i] & 0xFFFF;
    w = w || ws_is_screen_w_imm(imm);
    h = h || ws_is_screen_h_imm(imm);
  }
  return w && h;
}
int ws_bltz_screen_pattern(const uint32_t* window, int n, int index) {
  if (!window || index < 0 || index >= n) return 0;
  const uint32_t b = window[index];
  // Tests the opcode and the rt field, which together identify BLTZ; the register tested and the
  // branch offset may be anything.
  if ((b & 0xFC1F0000u) != 0x04000000u) return 0;
  auto screen_compare = [&](int i) {
    return i >= 0 && i < n && is_slti_or_sltiu(window[i]) && ws_is_screen_w_imm(window[i] & 0xFFFF);
  };
  // Simplest form: the instruction right after the branch, its delay slot, compares against a
  // screen width.
  if (screen_compare(index + 1)) return 1;
  if (index < 1) return 0;
  const uint32_t a = window[index - 1];
  const uint32_t bltz_rs = (b >> 21) & 31;
  // The second form needs an ADDU just before the branch whose destination is the register the
  // branch tests.
  if ((a >> 26) != 0 || (a & 0x3F) != 0x21 || ((a >> 11) & 31) != bltz_rs) return 0;
  for (int i = index + 1; i <= index + 4 && i < n; ++i) {
    const uint32_t s = window[i];
    // Looks for a SUBU with the same two source registers as the ADDU, so code that forms a + b
    // and then a - b. A screen width compare must follow within two instructions, which ties the
    // pair to a left and right edge test.
    if ((s >> 26) == 0 && (s & 0x3F) == 0x23 && (s & 0xFFFF0000u) == (a & 0xFFFF0000u)) {
      if (screen_compare(i + 1) || screen_compare(i + 2)) return 1;
    }
  }
  return 0;
}
