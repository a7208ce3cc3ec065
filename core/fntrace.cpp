// Function-entry hook, its rings and the function trace; the draw-distance
// clamp. Guest thread only.
#include "core/fntrace.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hooks/translation.h"
#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/dispatch_services.h"
#include "core/exec_links.h"
#include "core/hooks/diagnostics.h"
#include "core/hooks/mod_services.h"

// ---- Draw-distance clamp ----------------------------------------------------

int32_t g_draw_distance_clamp_active = 0;

namespace {

// The first count sites are sorted by physical address, which the binary search in
// draw_distance_clamp_lookup relies on. Slots past count may hold leftovers of a longer earlier
// load.
struct ClampTable {
  DrawDistanceClamp sites[256];
  int count = 0;
  bool enabled = false;
};
ClampTable g_draw_distance_clamp;

// Must run after every change to enabled or count, or the flag goes stale.
void clamp_update_active() {
  g_draw_distance_clamp_active = g_draw_distance_clamp.enabled && g_draw_distance_clamp.count > 0;
}

}  // namespace

// Replaces the whole table. A null list or a count of zero or less empties it; the result is the
// number of sites kept.
int draw_distance_clamp_load(const DrawDistanceClamp* sites, int count) {
  ClampTable& t = g_draw_distance_clamp;
  int n = (count > 0 && sites) ? count : 0;
  if (n > 256) {
    std::fprintf(stderr, "quillrune: [[draw_distance.clamp]] lists %d sites; keeping the first %d\n", n, 256);
    n = 256;
  }
  for (int i = 0; i < n; ++i) {
    t.sites[i] = sites[i];
    // Drops the segment bits, so 0x80012340 and 0xA0012340 both become 0x00012340, the form the
    // lookup searches for.
    t.sites[i].address &= 0x1FFFFFFFu;
  }
  // Stable, so of two sites with the same address the one listed first stays in front, and that is
  // the one lower_bound lands on.
  std::stable_sort(t.sites, t.sites + n,
                   [](const DrawDistanceClamp& a, const DrawDistanceClamp& b) { return a.address < b.address; });
  t.count = n;
  clamp_update_active();
  return n;
}

void draw_distance_clamp_enable(int on) {
  g_draw_distance_clamp.enabled = on != 0;
  clamp_update_active();
}
int draw_distance_clamp_enabled() {
  return g_draw_distance_clamp.enabled ? 1 : 0;
}
int draw_distance_clamp_count() {
  return g_draw_distance_clamp.count;
}
const DrawDistanceClamp* draw_distance_clamp_site(int i) {
  return i >= 0 && i < g_draw_distance_clamp.count ? &g_draw_distance_clamp.sites[i] : nullptr;
}

// A site matches only if the instruction word also equals its expected word, so other code loaded
// at the same address is left alone.
const DrawDistanceClamp* draw_distance_clamp_lookup(uint32_t pc, uint32_t word) {
  const ClampTable& t = g_draw_distance_clamp;
  const uint32_t p = pc & 0x1FFFFFFFu;
  const DrawDistanceClamp* it = std::lower_bound(t.sites, t.sites + t.count, p,
                                                 [](const DrawDistanceClamp& s, uint32_t a) { return s.address < a; });
  if (it == t.sites + t.count || it->address != p || it->expected != word) return nullptr;
  return it;
}

void draw_distance_clamp_apply(CpuContext* ctx, uint32_t pc, uint32_t word) {
  const DrawDistanceClamp* s = draw_distance_clamp_lookup(pc, word);
  // Register 0 is hardwired to zero and numbers above 31 lie outside the register file, so such
  // sites are ignored.
  if (!s || !game_code_range_test(pc) || s->reg <= 0 || s->reg > 31) return;
  int32_t& r = reinterpret_cast<int32_t&>(ctx->gpr[s->reg]);
  // An upper bound only: with max 0x1000, 0x1800 becomes 0x1000 while 0x800 stays.
  if (r > s->max) r = s->max;
  ctx->gpr[0] = 0;
}

// ---- Function-entry hook ------------------------------------------------------

uint32_t g_trace_frozen = 0;
uint64_t g_fntrace_seq = 0;

namespace {

DispRingEntry g_disp_ring[128];
uint64_t g_disp_seq = 0;
SpRingEntry g_sp_ring[512];
uint64_t g_sp_seq = 0;
// Zero means no stack pointer has been seen since the reset.
uint32_t g_sp_last = 0;
FnTraceEntry9* g_fntrace_ring = nullptr;  // FNTRACE_RING entries, allocated at the first traced entry
// Remembers a failed allocation so that later traced entries don't retry it.
bool g_fntrace_ring_failed = false;
uint32_t g_fntrace_armed[32];
int g_fntrace_armed_n = 0;
bool g_fntrace_all_armed = false;
// -1 until the environment has been read, then 0 or 1.
int g_fntrace_env_all = -1;
uint64_t g_bail_seen = 0;

// Compares the full address, segment bits included: arming 0x80010000 does not match 0xA0010000.
bool armed(uint32_t pc) {
  for (int i = 0; i < g_fntrace_armed_n; ++i)
    if (g_fntrace_armed[i] == pc) return true;
  return false;
}

uint32_t ctx_read_word(CpuContext* ctx, uint32_t address) {
  return ctx->read32(address);
}

}  // namespace

int fntrace_all_enabled() {
  if (g_fntrace_env_all < 0) {
    const char* v = std::getenv("PSX_FNTRACE_ALL");
    // Only the first character counts, so "01" is off just like "0".
    g_fntrace_env_all = (v && v[0] != '\0' && v[0] != '0') ? 1 : 0;
  }
  return g_fntrace_env_all;
}

namespace {

// A stack pointer that moved to another 64 KiB region: the switch ring.
[[gnu::noinline]] void sp_region_changed(CpuContext* ctx, uint32_t pc, uint32_t sp) {
  // The first stack pointer after a reset has no predecessor, so it is stored without a record.
  if (g_sp_last != 0) {
    // Follows two pointers: the word at 0x80000108 leads to a block whose first word is the logged
    // TCB address. A null first pointer logs 0.
    uint32_t tcb = bus_read32(0x80000108u);
    if (tcb != 0) tcb = bus_read32(tcb & 0x1FFFFFFFu);
    g_sp_ring[g_sp_seq & 511] = {g_sp_seq, cycle_now(),  g_sp_last, sp,
                                 pc,       ctx->gpr[31], tcb,       static_cast<uint32_t>(g_frame_counter)};
    ++g_sp_seq;
  }
  g_sp_last = sp;
}

// Whether the hook's steps after the print hook have nothing to do for pc:
// no parity trace and the game-entry checkpoint not armed (their gate bits),
// no bail-out since the last look, pc outside the first 64 bytes (which
// freeze the trace) and no function trace asked for. The hook then ends
// without writing anything more.
inline bool rest_is_quiet(uint32_t pc) {
  // g_fntrace_env_all must equal 0, not -1, so the first visit goes on to fntrace_rest, which
  // reads the environment. Any step added there needs its condition here too, or quiet visits will
  // skip it.
  return (g_exec_gate & (EXEC_GATE_GAME_ENTRY | EXEC_GATE_PARITY_TRACE)) == 0u && g_bail_flattened == g_bail_seen &&
         (pc & 0x1FFFFFC0u) != 0 && g_fntrace_env_all == 0 && !g_fntrace_all_armed && g_fntrace_armed_n == 0;
}

[[gnu::noinline]] void fntrace_rest(CpuContext* ctx, uint32_t pc, uint32_t sp) {
  if (parity_trace_enabled()) parity_trace_record(0, pc, ctx->gpr[31], sp, pc, ctx_read_word, ctx);
  // Several bail-outs between two visits give one count, because only the change is noticed.
  if (g_bail_flattened != g_bail_seen) {
    g_bail_seen = g_bail_flattened;
    pc_pair_counter_add(g_current_func, sp, pc, ctx->gpr[31]);
  }
  if (g_game_entered == 0 && g_game_entry_pc != 0) game_entry_checkpoint(ctx, pc);
  // Sampled before the freeze is set, so the entry that triggers it (0x80000000 to 0x8000003F,
  // say) can still be traced and only later ones are dropped.
  const uint32_t frozen = g_trace_frozen;
  if ((pc & 0x1FFFFFC0u) == 0) g_trace_frozen = 1;
  if (!(fntrace_all_enabled() || g_fntrace_all_armed || armed(pc))) return;
  if (frozen) return;
  if (!g_fntrace_ring) {
    if (g_fntrace_ring_failed) return;
    g_fntrace_ring = static_cast<FnTraceEntry9*>(std::calloc(FNTRACE_RING, sizeof(FnTraceEntry9)));
    if (!g_fntrace_ring) {
      g_fntrace_ring_failed = true;
      return;
    }
  }
  // Masking works as a modulo only while FNTRACE_RING is a power of two.
  g_fntrace_ring[g_fntrace_seq & (FNTRACE_RING - 1)] = {static_cast<uint32_t>(g_frame_counter),
                                                        pc,
                                                        ctx->gpr[31],
                                                        ctx->gpr[4],
                                                        ctx->gpr[5],
                                                        ctx->gpr[6],
                                                        ctx->gpr[7],
                                                        ctx->gpr[19],
                                                        sp};
  ++g_fntrace_seq;
}

}  // namespace

// Runs at every dispatch of the BIOS dispatcher loop, so the common case (the
// stack in the same region, nothing traced) stays small and calls out only to
// the mod plan and the print hook; everything else is kept out of line.
void fntrace_hook(CpuContext* ctx, uint32_t pc) {
  modplan_apply_ram(pc);
  const uint32_t sp = ctx->gpr[29];
  g_disp_ring[g_disp_seq & 127] = {g_guest_cycles + g_cycle_batch, pc, ctx->gpr[31], sp};
  ++g_disp_seq;
  // Compares the upper halves: 0x801FFF00 to 0x801FFE80 differs by 0x180 and stays quiet,
  // 0x801FFFF0 to 0x800FFFF0 differs by 0x100000 and is logged.
  if ((sp ^ g_sp_last) & 0xFFFF0000u) sp_region_changed(ctx, pc, sp);
  xlate_on_print(ctx, pc);
  if (__builtin_expect(rest_is_quiet(pc), 1)) return;
  fntrace_rest(ctx, pc, sp);
}

// -1 arms everything and 0 disarms everything; other values are single addresses. Duplicates and
// addresses beyond the 32nd are dropped silently.
void fntrace_arm_add(int32_t pc) {
  if (pc == -1) {
    g_fntrace_all_armed = true;
    return;
  }
  if (pc == 0) {
    fntrace_arm_reset();
    return;
  }
  const uint32_t u = static_cast<uint32_t>(pc);
  if (armed(u) || g_fntrace_armed_n >= 32) return;
  g_fntrace_armed[g_fntrace_armed_n++] = u;
}

void fntrace_arm_reset() {
  g_fntrace_armed_n = 0;
  g_fntrace_all_armed = false;
}
int fntrace_armed_count() {
  return g_fntrace_armed_n;
}
uint32_t fntrace_armed_at(int i) {
  return i >= 0 && i < g_fntrace_armed_n ? g_fntrace_armed[i] : 0;
}
int fntrace_arm_all() {
  return g_fntrace_all_armed ? 1 : 0;
}
void fntrace_seq_reset() {
  g_fntrace_seq = 0;
}

// Adds to what is already armed. Tokens that are neither "all" nor a complete number are skipped.
void fntrace_env_parse(const char* variable) {
  const char* text = variable ? std::getenv(variable) : nullptr;
  if (!text) return;
  const auto sep = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ';'; };
  const char* s = text;
  while (*s) {
    if (sep(*s)) {
      ++s;
      continue;
    }
    // The separator check keeps a longer word such as "allow" from counting as "all".
    if (strncasecmp(s, "all", 3) == 0 && (s[3] == '\0' || sep(s[3]))) {
      g_fntrace_all_armed = true;
      s += 3;
      continue;
    }
    char* end = nullptr;
    // Parsed as 64 bits so that 0x80010000 isn't clamped to the signed 32-bit maximum. The
    // narrowing keeps fntrace_arm_add's special values: 0xFFFFFFFF arms everything, and a 0 token
    // clears the tokens before it.
    const long long v = std::strtoll(s, &end, 0);
    if (end != s && (*end == '\0' || sep(*end))) {
      fntrace_arm_add(static_cast<int32_t>(static_cast<uint32_t>(v)));
      s = end;
      continue;
    }
    while (*s && !sep(*s)) ++s;
  }
}

// Gives zeros before the ring exists. An older seq yields whichever newer entry has since taken
// its slot, so callers must stay within the last FNTRACE_RING entries.
FnTraceRecord fntrace_entry(uint64_t seq) {
  if (!g_fntrace_ring) return {};
  const FnTraceEntry9& e = g_fntrace_ring[seq & (FNTRACE_RING - 1)];
  return {e.frame, e.pc, e.ra, e.sp, e.a0, e.a1};
}
FnTraceEntry9 fntrace_ring_at(uint64_t seq) {
  return g_fntrace_ring ? g_fntrace_ring[seq & (FNTRACE_RING - 1)] : FnTraceEntry9{};
}
uint64_t disp_ring_seq() {
  return g_disp_seq;
}
// The newest entry is at disp_ring_seq() - 1, and only the last 128 survive.
DispRingEntry disp_ring_at(uint64_t seq) {
  return g_disp_ring[seq & 127];
}
uint64_t sp_ring_seq() {
  return g_sp_seq;
}
SpRingEntry sp_ring_at(uint64_t seq) {
  return g_sp_ring[seq & 511];
}

// Rewinds the counters but leaves ring contents and the allocation in place. The environment
// switch is read again at the next traced visit, and addresses armed through fntrace_env_parse are
// lost too.
void fntrace_reset_all() {
  g_disp_seq = g_sp_seq = 0;
  g_sp_last = 0;
  g_fntrace_seq = 0;
  g_fntrace_env_all = -1;
  g_trace_frozen = 0;
  // Taking the current count keeps earlier bail-outs from being reported after the reset.
  g_bail_seen = g_bail_flattened;
  fntrace_arm_reset();
}
