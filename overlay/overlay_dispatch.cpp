// Candidate lookup and guarded native dispatch: a shard's function runs only
// while the guest bytes it was compiled from are unchanged in RAM; any doubt
// answers 0 and the caller interprets the call.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <cstring>

#include "core/cycles.h"
#include "core/dispatch_services.h"
#include "core/events.h"
#include "core/exec_links.h"
#include "core/pages.h"
#include "core/hooks/diagnostics.h"
#include "overlay/biosmod.h"
#include "overlay/overlay_diag.h"
#include "overlay/overlay_internal.h"

OverlayCandidate* overlay_candidate_mut(int32_t index);
OverlayCandidate* overlay_candidates_data();
OverlayFlushFn overlay_owner_flush(int32_t owner);
int32_t overlay_shadow_native();

namespace {

struct NegEntry {
  uint32_t addr;
  int32_t code_gen, validation_gen, load_gen;
};
NegEntry* g_neg = nullptr;  // 16,384 entries, allocated on first use

struct RingRecord {
  uint32_t addr, crc, frame;
  uint64_t seq;
  int32_t returned;
};
// 16,384 records, in place from the start: a native call writes its record
// with a few stores and no test. Only the records written are ever touched.
RingRecord g_ring[16384];
uint64_t g_ring_count = 0;

// Which candidate's ranges hold an address, remembered per address until a
// candidate is added (16,384 entries, allocated on first use).
struct RangeCacheEntry {
  uint32_t key;
  int32_t candidate_gen;
  int32_t cand;
};
RangeCacheEntry* g_range_cache = nullptr;

RangeCacheEntry* range_cache_slot(uint32_t key) {
  return g_range_cache ? &g_range_cache[(key * 14769u) & 0x3FFFu] : nullptr;
}

// Where the last lookup of an address found the candidate it ran, for the
// next call of the same address (4,096 entries, allocated on first use). An
// entry holds only what no guest store can change: which candidate the
// lookup chose while the candidate table and the loaded shards stayed as
// they were, and that every candidate the lookup passed over on the way was
// blacklisted (final). The guard itself is checked again on every call, as
// the full lookup checks it, so a shard still runs only while its guest bytes
// are unchanged; when that check fails the full lookup runs.
// The candidate's place and its owner's flush are fixed for its life: the
// candidate table only grows in storage reserved in full, an owner keeps its
// flush while it has candidates, and an overlay reset drops every entry.
struct HitEntry {
  uint32_t addr;
  int32_t candidate_gen, load_gen, cps;
  int32_t cand;
  bool interior;  // found by the range lookup (the address lies inside it)
  OverlayCandidate* c;
  OverlayFlushFn flush;
};
HitEntry* g_hit = nullptr;

HitEntry* hit_slot(uint32_t addr) {
  if (!g_hit) g_hit = static_cast<HitEntry*>(std::calloc(4096, sizeof(HitEntry)));
  return g_hit ? &g_hit[(addr >> 2) & 0xFFFu] : nullptr;
}

// The continuation probe: what the dispatcher did with one armed address.
struct Probe {
  uint32_t addr;
  bool armed;
  uint64_t hits;
  uint32_t chosen_addr;
  int32_t index, ranges, containing, validation, outcome;
};
Probe g_probe{0, false, 0, 0, -2, -1, -1, -1, 0};

// The running native call's owner: the bus write hook flushes its cycles
// before every store, so devices see the store at the right time.
OverlayFlushFn g_hook_flush = nullptr;
void owner_flush_trampoline(uint32_t, uint32_t) {
  if (g_hook_flush) g_hook_flush();
}

NegEntry& neg_slot(uint32_t addr) {
  if (!g_neg) g_neg = static_cast<NegEntry*>(std::calloc(16384, sizeof(NegEntry)));
  return g_neg[(addr & 0xFFFCu) / 4];
}

bool in_image(uint32_t phys) {
  return phys >= 0x10000u && phys < g_overlay_region_floor && !ram_interp_forced(phys);
}

// The page-write sum over a candidate's ranges. Most guards are one range
// (one function's bytes), and most of those lie on one page.
inline int32_t guard_gen(const OverlayCandidate& c) {
  if (c.range_count == 1 && c.range_start[0] < g_ram_size && c.range_len[0] <= g_ram_size - c.range_start[0]) {
    const uint32_t s = c.range_start[0], len = c.range_len[0];
    if (len != 0 && (s >> 12) == ((s + len - 1) >> 12)) return static_cast<int32_t>(g_page_write_gen[s >> 12]);
    return static_cast<int32_t>(ram_page_generation_sum(s, len));
  }
  return overlay_ranges_gen(c.range_start, c.range_len, c.range_count);
}

bool recheck(OverlayCandidate& c, int32_t gen, bool count_revalidation);

// The guard of one candidate, as the dispatcher checks it.
inline bool validate(OverlayCandidate& c, bool count_revalidation = true) {
  if (c.state == 2) return false;
  const int32_t gen = guard_gen(c);
  if (__builtin_expect(gen == c.val_gen, 1)) {
    if (c.state == 0) {
      ++g_ovl_stats.gen_fastpath;
      return true;
    }
    return false;
  }
  return recheck(c, gen, count_revalidation);
}

// A watched page of the candidate's was written since its last check: its
// bytes are compared again.
[[gnu::noinline]] bool recheck(OverlayCandidate& c, int32_t gen, bool count_revalidation) {
  ++g_ovl_stats.reval_attempts;
  c.val_gen = gen;
  uint32_t crc = 0;
  const bool readable = overlay_ranges_crc(c.range_start, c.range_len, c.range_count, &crc);
  g_ovl.last_crc = readable ? crc : 0;
  const bool pass = readable && crc == c.guard_crc && overlay_guard_code_check(c.range_start, c.range_len, c.range_count);
  if (pass) {
    if (c.state == 1) {
      c.state = 0;
      if (count_revalidation) ++g_ovl_stats.revalidations;
      ++g_ovl_stats.registered;
    }
    return true;
  }
  ++g_ovl_stats.reval_crc_miss;
  if (c.state == 0) {
    ++g_ovl_stats.invalidations;
    if (g_ovl_stats.registered > 0) --g_ovl_stats.registered;
  }
  c.state = 1;
  ++g_ovl_stats.stale_blocked;
  return false;
}

bool ranges_overlap(const OverlayCandidate& a, const OverlayCandidate& b) {
  for (int32_t i = 0; i < a.range_count; ++i)
    for (int32_t j = 0; j < b.range_count; ++j)
      if (a.range_start[i] < b.range_start[j] + b.range_len[j] && b.range_start[j] < a.range_start[i] + a.range_len[i])
        return true;
  return false;
}

// Diff mode: a candidate is shadowed until it has 32 clean passes, or, with
// a diff address, when that address is the candidate's, lies in its ranges
// or is the address of a candidate whose ranges overlap its own.
bool diff_related(const OverlayCandidate& c) {
  const uint32_t d = g_ovl.diff_addr & 0x1FFFFFFFu;
  if (g_ovl.diff_addr == 0) return c.diff_passes <= 31;
  if (d == c.addr) return true;
  for (int32_t i = 0; i < c.range_count; ++i)
    if (d >= c.range_start[i] && d - c.range_start[i] < c.range_len[i]) return true;
  for (int32_t ci = overlay_exact_first(d); ci >= 0; ci = overlay_candidate_at(ci)->next_same_addr)
    if (ranges_overlap(*overlay_candidate_at(ci), c)) return true;
  return false;
}

bool shadow_wanted(const OverlayCandidate& c, uint32_t phys) {
  return phys >= 0x10000u && !overlay_in_shadow() && diff_related(c);
}

void probe_outcome(bool noted, int32_t outcome) {
  if (noted) g_probe.outcome = outcome;
}

// Whether a blocklisted address is among these (the lookup counts a hit).
inline bool blocked(uint32_t addr) {
  return g_ovl.native_block_count != 0 && overlay_native_blocked(addr);
}

// resume: 0 to run the function from its start, else the interior address
// its resume switch goes on from (a shard's code keeps the segment).
// c is candidate ci; flush is its owner's cycle flush.
[[gnu::always_inline]] inline int run_native(CpuContext* ctx, OverlayCandidate& c, int32_t ci, OverlayFlushFn flush,
                                             uint32_t resume = 0) {
  RingRecord* const rec = &g_ring[g_ring_count & 0x3FFFu];
  ++g_ring_count;
  *rec = RingRecord{c.addr, c.guard_crc, static_cast<uint32_t>(g_frame_counter), g_ring_count, 0};
  ++g_ovl_stats.calls_total;
  const uint32_t saved_in_progress = g_ovl.in_progress;
  g_ovl.in_progress = c.addr | c.segment;
  if (g_ovl.perf_diag) overlay_hot_entry_count(c.addr | c.segment);
  const int32_t depth = g_ovl.native_depth;
  if (depth < OVERLAY_NATIVE_STACK) g_ovl.native_stack[depth] = ci;
  g_ovl.native_depth = depth + 1;
  ++g_ovl_stats.dispatch_native;
  const int32_t saved_bail = g_ovl.bail_flag;
  g_ovl.bail_flag = 0;

  // The enclosing native call's cycles go on the counter before this one's.
  const BusWriteHook saved_hook = g_bus_write_hook;
  const OverlayFlushFn saved_flush = g_hook_flush;
  if (saved_hook) saved_hook(0, 0);
  g_hook_flush = flush;
  g_bus_write_hook = flush ? &owner_flush_trampoline : nullptr;
  const int32_t saved_phase = g_exec_phase;
  g_exec_phase = 2;
  ctx->pc = resume;
  c.fn(ctx);
  // The hook installed now (the call may have changed it); the trampoline's
  // work is done here without the extra call.
  if (const BusWriteHook now = g_bus_write_hook; now == &owner_flush_trampoline) {
    if (g_hook_flush) g_hook_flush();
  } else if (now) {
    now(0, 0);
  }
  g_bus_write_hook = saved_hook;
  g_hook_flush = saved_flush;
  g_exec_phase = saved_phase;

  if (g_ovl.irq_post_pump && !overlay_in_shadow()) {
    bool due = true;
    if (g_ovl.irq_budget) {
      const uint64_t now = cycle_now();
      due = g_ovl.irq_last_check == ~0ull || now - g_ovl.irq_last_check >= g_ovl.irq_budget;
      if (due) g_ovl.irq_last_check = now;
    }
    if (!due) {
      ++g_ovl.irq_skipped;
    } else if (ctx->pc != 0) {
      safepoint(ctx, ctx->pc);
    } else {
      safepoint_service(ctx);
    }
  }
  g_ovl.native_depth = depth;
  rec->returned = 1;
  g_ovl.in_progress = saved_in_progress;
  const bool bailed = g_ovl.bail_flag != 0;
  g_ovl.bail_flag = saved_bail;
  if (bailed) {
    --g_ovl_stats.dispatch_native;
    ++g_ovl_stats.dispatch_interp_fallback;
    return 0;
  }
  return 1;
}

int fall_back() {
  ++g_ovl_stats.dispatch_interp_fallback;
  return 0;
}

// A valid candidate whose ranges hold addr, entered in its interior.
[[gnu::always_inline]] inline int run_interior(CpuContext* ctx, uint32_t addr, OverlayCandidate& c, int32_t ci,
                                               OverlayFlushFn flush, bool noted) {
  const uint32_t phys = addr & 0x1FFFFFFFu;
  if (c.device_touch) {
    probe_outcome(noted, 3);
    return fall_back();
  }
  auto shadowing_it = [ci] { return overlay_in_shadow() && overlay_shadow_native() == ci; };
  if (g_ovl.diff_mode && phys >= 0x10000u && !shadowing_it() && diff_related(c)) {
    // Interior entries are never shadowed: the interpreter runs them.
    overlay_count_interior_gated();
    probe_outcome(noted, 5);
    return fall_back();
  }
  const bool hit = blocked(c.addr) || (phys != c.addr && blocked(phys));
  if ((hit || !g_ovl.native_exec) && !shadowing_it()) {
    ++g_ovl_stats.would_run;
    probe_outcome(noted, 4);
    return fall_back();
  }
  probe_outcome(noted, 2);
  return run_native(ctx, c, ci, flush, addr);
}

// The probe's record of the range candidate found for phys.
bool probe_note(uint32_t phys, uint32_t seg, int32_t rc) {
  if (!g_probe.armed || g_probe.addr != phys) return false;
  ++g_probe.hits;
  g_probe.index = rc;
  int32_t containing = 0;
  for (int32_t i = 0; i < overlay_candidate_count(); ++i) {
    const OverlayCandidate& c = *overlay_candidate_at(i);
    if (c.state == 2 || c.segment != seg) continue;
    for (int32_t r = 0; r < c.range_count; ++r)
      if (phys >= c.range_start[r] && phys - c.range_start[r] < c.range_len[r]) {
        ++containing;
        break;
      }
  }
  g_probe.containing = containing;
  const OverlayCandidate* c = overlay_candidate_at(rc);
  g_probe.chosen_addr = c ? c->addr : 0;
  g_probe.ranges = c ? c->range_count : -1;
  g_probe.validation = -1;
  g_probe.outcome = c ? -1 : 0;
  return true;
}

bool function_at_exactly(uint32_t addr) {
  for (int32_t fi = overlay_function_bucket_head(addr & 0x1FFFFFFFu); fi >= 0;) {
    const OverlayFunction* f = overlay_function_at(fi);
    if (f->entry.addr == addr) return true;
    fi = f->next_in_bucket;
  }
  return false;
}

// A valid exact candidate of the address's segment, as the lookup found it.
[[gnu::always_inline]] inline int run_exact(CpuContext* ctx, uint32_t addr, uint32_t phys, OverlayCandidate& c,
                                            int32_t ci, OverlayFlushFn flush) {
  if (c.device_touch) return fall_back();
  if (g_ovl.diff_mode && shadow_wanted(c, phys)) {
    if (irq_context_active()) {
      overlay_count_interior_gated();
      return fall_back();
    }
    overlay_shadow_run(ctx, addr, ci);
    return 1;
  }
  if (!g_ovl.native_exec || blocked(c.addr)) {
    ++g_ovl_stats.would_run;
    return fall_back();
  }
  return run_native(ctx, c, ci, flush);
}

void remember_hit(uint32_t addr, OverlayCandidate& c, int32_t ci, OverlayFlushFn flush, bool interior) {
  if (HitEntry* h = hit_slot(addr))
    *h = HitEntry{addr, g_ovl.candidate_gen, g_ovl.load_gen, cps_mode != 0, ci, interior, &c, flush};
}

// The call of an address whose lookup is remembered, with the steps the full
// lookup would take for it; false (nothing done) when the full lookup must
// run: nothing remembered, the tables moved, the probe is armed (it records
// the lookup) or the candidate's guard no longer holds.
bool run_remembered(CpuContext* ctx, uint32_t addr, uint32_t seg, uint32_t phys, bool cps, int* out) {
  if (!g_hit || g_probe.armed) return false;
  const HitEntry& h = g_hit[(addr >> 2) & 0xFFFu];
  if (h.addr != addr || h.candidate_gen != g_ovl.candidate_gen || h.load_gen != g_ovl.load_gen ||
      h.cps != static_cast<int32_t>(cps))
    return false;
  OverlayCandidate& c = *h.c;
  if (!h.interior) {
    if (!validate(c)) return false;
    *out = run_exact(ctx, addr, phys, c, h.cand, h.flush);
    return true;
  }
  // The range lookup answers from its own cache only while that still names
  // this candidate and the candidate still passes overlay_candidate_contains;
  // otherwise it searches, and so does the full lookup here. Of that test
  // only the guard can have changed since the lookup found the address
  // inside the candidate's ranges (segment, ranges and address are fixed).
  const RangeCacheEntry* slot = range_cache_slot(seg | phys);
  if (!slot || slot->key != (seg | phys) || slot->candidate_gen != g_ovl.candidate_gen || slot->cand != h.cand ||
      !validate(c, false))
    return false;
  *out = run_interior(ctx, addr, c, h.cand, h.flush, false);
  return true;
}

// The lookup of a call that the remembered hits do not answer: the exact
// table, lazy loads, the range lookup and the negative cache.
[[gnu::noinline]] int lookup(CpuContext* ctx, uint32_t addr, uint32_t seg, uint32_t phys, bool image, bool cps) {
  bool load_tried = false;
  for (int pass = 0; pass < 2; ++pass) {
    // Candidates are only ever appended, into storage reserved in full.
    OverlayCandidate* const cands = overlay_candidates_data();
    int32_t ci = overlay_exact_first(phys);
    while (ci >= 0 && cands[ci].segment != seg) ci = cands[ci].next_same_addr;
    // Whether every candidate of this segment passed over so far is blacklisted.
    bool passed_final = true;
    for (; ci >= 0; ci = cands[ci].next_same_addr) {
      OverlayCandidate& c = cands[ci];
      if (c.segment != seg) continue;
      const bool was_final = c.state == 2;
      if (!validate(c)) {
        passed_final = passed_final && was_final;
        continue;
      }
      const OverlayFlushFn flush = overlay_owner_flush(c.owner);
      if (passed_final) remember_hit(addr, c, ci, flush, false);
      return run_exact(ctx, addr, phys, c, ci, flush);
    }
    // No valid exact candidate of this segment: a lazy load may bring one,
    // or (continuation mode) a candidate may hold the address in its ranges.
    int32_t rc = -2;  // not looked up
    if (pass == 0 && !image) {
      bool load = !cps;
      if (cps) {
        rc = overlay_range_lookup(seg, phys);
        load = rc < 0 || (function_at_exactly(addr) && overlay_candidate_at(rc)->device_touch);
      }
      if (load) {
        load_tried = true;
        if (overlay_load_region(seg, phys)) continue;
      }
    }
    if (cps) {
      if (rc == -2) rc = overlay_range_lookup(seg, phys);
      const bool noted = probe_note(phys, seg, rc);
      if (rc >= 0) {
        // The lookup answers only a candidate that has just passed validation.
        if (noted) g_probe.validation = 1;
        OverlayCandidate& c = *overlay_candidate_mut(rc);
        const OverlayFlushFn flush = overlay_owner_flush(c.owner);
        if (passed_final && !function_at_exactly(addr)) remember_hit(addr, c, rc, flush, true);
        return run_interior(ctx, addr, c, rc, flush, noted);
      }
    }
    if (pass == 0 && !image && !load_tried) {
      load_tried = true;
      if (overlay_load_region(seg, phys)) continue;
    }
    break;
  }
  if (!image) {
    NegEntry& n = neg_slot(addr);
    if (g_neg)
      n = NegEntry{addr, static_cast<int32_t>(g_ram_code_generation), g_ovl.validation_gen, g_ovl.load_gen};
  }
  return fall_back();
}

// Kept small (the full lookup is a call away), since every dispatched call
// that no compiled function took comes here.
inline int dispatch(CpuContext* ctx, uint32_t addr) {
  const uint32_t seg = addr & 0xE0000000u, phys = addr & 0x1FFFFFFFu;
  if (seg != 0 && seg != 0x80000000u && seg != 0xA0000000u) return fall_back();
  const bool image = in_image(phys);
  if (!image && g_neg) {
    const NegEntry& n = g_neg[(addr & 0xFFFCu) / 4];
    if (n.addr == addr && n.code_gen == static_cast<int32_t>(g_ram_code_generation) &&
        n.validation_gen == g_ovl.validation_gen && n.load_gen == g_ovl.load_gen)
      return fall_back();
  }
  // Continuation-passing game code returns into the interior of functions:
  // then a candidate whose ranges hold the address can go on from there.
  const bool cps = cps_mode != 0;
  if (int r = 0; run_remembered(ctx, addr, seg, phys, cps, &r)) return r;
  return lookup(ctx, addr, seg, phys, image, cps);
}

}  // namespace

int overlay_dispatch(CpuContext* ctx, uint32_t addr) {
  if (g_ovl.active.load(std::memory_order_acquire) != 1) return 0;
  const int r = dispatch(ctx, addr);
  if (addr < 0x80000000u || addr >= 0xA0000000u) {
    if (r)
      ++g_ovl_stats.segment_native;
    else
      ++g_ovl_stats.segment_alias_interp;
  }
  return r;
}

int overlay_native_call(CpuContext* ctx, uint32_t addr) {
  if (!overlay_active() || !g_ovl.native_exec) return 0;
  const uint32_t seg = addr & 0xE0000000u;
  if (addr >= 0x20000000u && seg != 0x80000000u && seg != 0xA0000000u) return 0;
  const uint32_t phys = addr & 0x1FFFFFFFu;
  bool known = false;
  for (int32_t ci = overlay_exact_first(phys); ci >= 0 && !known; ci = overlay_candidate_at(ci)->next_same_addr)
    known = overlay_candidate_at(ci)->segment == seg;
  for (int32_t fi = overlay_function_bucket_head(phys); fi >= 0 && !known;) {
    const OverlayFunction* f = overlay_function_at(fi);
    known = f->entry.addr == addr;
    fi = f->next_in_bucket;
  }
  if (!known) return 0;
  const bool fp = overlay_fp_log_enabled() != 0;
  OverlayRegsSnapshot in;
  if (fp) overlay_regs_snapshot(&in, ctx);
  const bool defer = overlay_unit_defer_enabled();
  if (defer) ++g_call_unit;
  const int r = overlay_dispatch(ctx, addr);
  if (defer) --g_call_unit;
  if (fp && r == 1) overlay_fp_record(addr, &in, ctx, 1);
  return r;
}

// ---- range lookup --------------------------------------------------------------------

bool overlay_candidate_contains(int32_t index, uint32_t segment, uint32_t phys) {
  OverlayCandidate* c = overlay_candidate_mut(index);
  if (!c || c->state == 2 || c->segment != segment || c->range_count < 1) return false;
  bool inside = false;
  uint32_t lowest = c->range_start[0];
  for (int32_t r = 0; r < c->range_count; ++r) {
    inside |= phys >= c->range_start[r] && phys - c->range_start[r] < c->range_len[r];
    if (c->range_start[r] < lowest) lowest = c->range_start[r];
  }
  return inside && lowest == c->addr && validate(*c, false);
}

int32_t overlay_range_lookup(uint32_t segment, uint32_t phys) {
  if (!overlay_active() || phys > 0x7FFFFFu) return -1;
  if (!g_range_cache) {
    g_range_cache = static_cast<RangeCacheEntry*>(std::malloc(16384 * sizeof(RangeCacheEntry)));
    if (g_range_cache) overlay_range_cache_clear();
  }
  const uint32_t key = segment | phys;
  RangeCacheEntry* slot = range_cache_slot(key);
  if (slot && slot->key == key && slot->candidate_gen == g_ovl.candidate_gen &&
      (slot->cand < 0 || overlay_candidate_contains(slot->cand, segment, phys)))
    if (slot->cand >= 0) return slot->cand;
  int32_t best = -1;
  auto consider = [&](int32_t i) {
    if (i == best || !overlay_candidate_contains(i, segment, phys)) return;
    const OverlayCandidate* b = overlay_candidate_at(best);
    const OverlayCandidate* c = overlay_candidate_at(i);
    if (!b || c->tier > b->tier || (c->tier == b->tier && i > best)) best = i;
  };
  if (overlay_range_index_overflowed()) {
    for (int32_t i = 0; i < overlay_candidate_count(); ++i) consider(i);
  } else {
    for (int32_t l = overlay_range_page_first(phys >> 12), next = -1; l >= 0; l = next)
      consider(overlay_range_link_at(l, &next));
  }
  if (slot) *slot = RangeCacheEntry{key, g_ovl.candidate_gen, best};
  return best;
}

void overlay_range_cache_clear() {
  if (!g_range_cache) return;
  for (int i = 0; i < 16384; ++i) g_range_cache[i] = RangeCacheEntry{0xFFFFFFFFu, 0, -1};
}

void overlay_cps_probe_arm(uint32_t addr) {
  g_probe = Probe{addr & 0x1FFFFFFFu, true, 0, 0, -2, -1, -1, -1, 0};
}

void overlay_cps_probe_read(uint32_t* out_addr, uint64_t* out_hits, uint32_t* out_chosen_addr, int32_t* out_index,
                            int32_t* out_ranges, int32_t* out_containing, int32_t* out_crc_matched,
                            int32_t* out_outcome) {
  if (out_addr) *out_addr = g_probe.addr;
  if (out_hits) *out_hits = g_probe.hits;
  if (out_chosen_addr) *out_chosen_addr = g_probe.chosen_addr;
  if (out_index) *out_index = g_probe.index;
  if (out_ranges) *out_ranges = g_probe.ranges;
  if (out_containing) *out_containing = g_probe.containing;
  if (out_crc_matched) *out_crc_matched = g_probe.validation;
  if (out_outcome) *out_outcome = g_probe.outcome;
}

int32_t overlay_native_ring_json(char* out, size_t size) {
  char head[256];
  std::snprintf(head, sizeof head,
                "{\"native_exec\":%d,\"calls_total\":%llu,\"would_run\":%llu,\"in_progress\":\"0x%08X\",\"recent\":[",
                g_ovl.native_exec, static_cast<unsigned long long>(g_ovl_stats.calls_total),
                static_cast<unsigned long long>(g_ovl_stats.would_run), g_ovl.in_progress);
  std::vector<std::string> items;
  for (uint64_t k = 0; k < 16384 && k < g_ring_count; ++k) {
    const RingRecord& r = g_ring[(g_ring_count - 1 - k) & 0x3FFFu];
    if (r.seq == 0) break;
    char item[160];
    std::snprintf(item, sizeof item, "{\"addr\":\"0x%08X\",\"crc\":\"0x%08X\",\"frame\":%u,\"seq\":%llu,\"returned\":%d}",
                  r.addr, r.crc, r.frame, static_cast<unsigned long long>(r.seq), r.returned);
    items.emplace_back(item);
  }
  return overlay_json_emit(out, size, head, items, "]}");
}

bool overlay_negative_cached(uint32_t addr) {
  if (!g_neg) return false;
  const NegEntry& n = neg_slot(addr);
  return n.addr == addr && n.code_gen == static_cast<int32_t>(g_ram_code_generation) &&
         n.validation_gen == g_ovl.validation_gen && n.load_gen == g_ovl.load_gen;
}

void overlay_negative_cache_clear() {
  if (g_neg) std::memset(g_neg, 0, 16384 * sizeof(NegEntry));
}

void overlay_dispatch_reset() {
  overlay_negative_cache_clear();
  overlay_range_cache_clear();
  if (g_hit) std::memset(g_hit, 0, 4096 * sizeof(HitEntry));
  g_probe = Probe{0, false, 0, 0, -2, -1, -1, -1, 0};
  std::memset(g_ring, 0, (g_ring_count < 16384 ? g_ring_count : 16384) * sizeof(RingRecord));
  g_ring_count = 0;
  g_hook_flush = nullptr;
}

bool overlay_guard_code_check(const uint32_t* starts, const uint32_t* lens, int32_t count) {
  if (count < 1 || count > OVERLAY_MAX_RANGES || !g_ram_base) return false;
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t p = starts[i] & 0x1FFFFFFFu;
    if ((p & 3) || lens[i] < 4 || (lens[i] & 3) || p > 0x7FFFFFu || static_cast<uint64_t>(p) + lens[i] > g_ram_size)
      return false;
  }
  auto word_at = [](uint32_t p) {
    uint32_t w;
    std::memcpy(&w, g_ram_base + p, 4);
    return w;
  };
  auto branch_likely = [](uint32_t w) {
    const uint32_t op = w >> 26;
    return op >= 0x14 && op <= 0x17;
  };
  auto cop_branch = [](uint32_t w) {
    const uint32_t op = w >> 26;
    return op >= 0x10 && op <= 0x13 && ((w >> 21) & 31) == 8;
  };
  auto transfer = [](uint32_t w, bool any_regimm) {
    const uint32_t op = w >> 26;
    if (op >= 2 && op <= 7) return true;
    if (op == 1) {
      const uint32_t rt = (w >> 16) & 31;
      return any_regimm || rt == 0 || rt == 1 || rt == 16 || rt == 17;
    }
    return op == 0 && ((w & 63) == 8 || (w & 63) == 9);
  };
  auto in_some_range = [&](uint32_t p) {
    for (int32_t i = 0; i < count; ++i) {
      const uint32_t s = starts[i] & 0x1FFFFFFFu;
      if (lens[i] >= 4 && p >= s && p + 4 <= s + lens[i]) return true;
    }
    return false;
  };
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t s = starts[i] & 0x1FFFFFFFu;
    for (uint32_t p = s; p < s + lens[i]; p += 4) {
      const uint32_t w = word_at(p);
      if (branch_likely(w) || cop_branch(w)) return false;
      if ((w >> 26) == 1) {
        const uint32_t rt = (w >> 16) & 31;
        if (rt != 0 && rt != 1 && rt != 16 && rt != 17) return false;
      }
      if (!transfer(w, false)) continue;
      const uint32_t slot = p + 4;
      if (slot > 0x7FFFFCu || !in_some_range(slot)) return false;
      const uint32_t d = word_at(slot);
      if (transfer(d, true) || branch_likely(d) || cop_branch(d)) return false;
    }
  }
  return true;
}

void overlay_blacklist_selfmod(uint32_t addr, uint32_t size) {
  const uint32_t p = addr & 0x1FFFFFFFu;
  const int32_t depth = g_ovl.native_depth < OVERLAY_NATIVE_STACK ? g_ovl.native_depth : OVERLAY_NATIVE_STACK;
  for (int32_t level = 0; level < depth; ++level) {
    OverlayCandidate* c = overlay_candidate_mut(g_ovl.native_stack[level]);
    if (!c || c->state == 2) continue;
    bool overlap = false;
    for (int32_t i = 0; i < c->range_count && !overlap; ++i)
      overlap = p < c->range_start[i] + c->range_len[i] && c->range_start[i] < p + size;
    if (!overlap) continue;
    ++g_ovl_stats.self_mod_blacklists;
    if (c->state == 0 && g_ovl_stats.registered > 0) --g_ovl_stats.registered;
    c->state = 2;
    g_ovl_stats.last_write_pc = g_last_store_pc;
    g_ovl_stats.last_write_addr = addr;
    g_ovl_stats.last_write_size = size;
    overlay_log("blacklist self-mod entry 0x%08X (write 0x%08X)", c->addr, addr);
  }
}

uint64_t overlay_would_run_count() {
  return g_ovl_stats.would_run;
}
uint64_t overlay_segment_native_count() {
  return g_ovl_stats.segment_native;
}
uint64_t overlay_alias_interp_count() {
  return g_ovl_stats.segment_alias_interp;
}
uint64_t overlay_gen_fastpath_count() {
  return g_ovl_stats.gen_fastpath;
}
