// The rollback self-check. A window: arm, snapshot at a safe point, record
// `span` boundaries, then (prime + 3) replays from the snapshot. Pass 1 is
// stored, pass 2 is compared with it (cold) and pass 3 with pass 2 (warm);
// only the warm comparison decides, because the first replay after a live
// run may still carry host-side state the snapshot does not hold.
//
// A replay leaves through the scheduler's escape (a longjmp), so nothing
// with a destructor lives in the frames of selfcheck_replay and its callers.
#include "state/selfcheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "state/hooks/after_load.h"
#include "core/bus.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/game_tuning.h"
#include "core/pages.h"
#include "core/sched.h"
#include "devices/spu.h"
#include "devices/timers.h"
#include "core/hooks/diagnostics.h"
#include "gpu/gpu.h"
#include "overlay/load_freeze.h"
#include "state/netplay.h"
#include "state/rollback_digest.h"
#include "state/savestate_slots.h"
#include "state/savestate_stream.h"

namespace {

// Every per-boundary array in SelfCheck has this many slots, and selfcheck_configure clamps `span`
// to it, so an index below `span` stays in bounds.
constexpr uint32_t kMaxSpan = 120;
// Boundary count at which the first window may arm; later windows start `interval` boundaries
// after the previous one ended.
constexpr uint32_t kFirstWindow = 900;
// How many boundaries an armed window or a due replay may wait. The tests use `>`, so a window
// armed at boundary 900 has deadline 910 and is aborted at 911.
constexpr uint32_t kOpportunity = 10;
// Bits the masher ORs into a chord. They are active high here and inverted before use, because the
// button word is active low.
constexpr uint16_t kButtons[12] = {0x0010, 0x0040, 0x0080, 0x0020, 0x1000, 0x2000,
                                   0x4000, 0x8000, 0x0400, 0x0800, 0x0100, 0x0200};

// All state of the check lives in the single instance g_sc. selfcheck_step advances the state
// machine at each boundary, selfcheck_poll takes the snapshot, and selfcheck_present_hook starts a
// due replay. A replay leaves by a jump, so whatever must survive from one pass to the next has to
// be stored here and not in locals.
struct SelfCheck {
  int32_t state = SC_OFF;
  uint32_t interval = 600, span = 32, prime = 1, rate = 75, seed = 12648430;
  int32_t fault = 0, mash = 0;
  // `boundary` counts selfcheck_step calls while the check is on, replayed boundaries included;
  // `next_start` and `deadline` are values on that same scale.
  uint32_t boundary = 0, next_start = 0, deadline = 0;
  uint32_t window = 0, passes = 0, fails = 0;
  CpuContext* ctx = nullptr;
  uint32_t bios_sum = 0, game_entry = 0;

  // Owned here and released with std::free by free_snapshot. It has to stay allocated until the
  // last pass, since each pass loads it again.
  uint8_t* snap = nullptr;
  size_t snap_size = 0;
  uint32_t snap_boundary = 0, snap_vblank = 0;
  uint64_t snap_frame = 0;

  bool replay_due = false, priming = false;
  // `resim` is 0 before the counted passes and then 1 to 3 for the pass in progress; `index` is
  // the slot the current pass will handle next.
  uint32_t resim = 0, prime_left = 0, index = 0;

  SelfCheckRecord live[kMaxSpan];
  // Holds the most recent counted pass that was stored: pass 1 first, then pass 2 written over it
  // slot by slot.
  SelfCheckRecord replay[kMaxSpan];
  uint64_t replay_cycles[kMaxSpan];
  uint32_t replay_vblank[kMaxSpan];
  uint32_t replay_pc[kMaxSpan];
  uint32_t replay_gpr[kMaxSpan][32];
  // Latest pad report for each index since the last boundary; record_step moves it into the live
  // record and clears it.
  PadInputRecord inputs[8];

  bool has_ref = false;
  // Digest taken directly after the load of pass 1, before guest code runs. Passes 2 and 3 compare
  // their own post-load digest with it, which separates a difference in loading from one in
  // execution.
  SelfCheckRecord ref;
  uint32_t ref_gpr[32];
  uint32_t ref_pc = 0;
  uint64_t ref_cycles = 0, ref_frame = 0;

  // Three separate comparisons are counted: drift is pass 1 against the live run, cold is pass 2
  // against pass 1, and warm is pass 3 against pass 2.
  uint32_t drift_count = 0, drift_first = 0;
  char drift_parts[128] = "";
  uint32_t cold_count = 0, cold_first = 0, warm_count = 0, warm_first = 0;

  uint16_t held = 0xFFFF;
  uint32_t hold = 0;
  // Boundary at which the masher last advanced. It is 64 bits wide so that -1 cannot equal any
  // 32-bit boundary, and the first call therefore advances.
  int64_t mash_last = -1;
  uint32_t mash_state = 1, edges = 0;
};
SelfCheck g_sc;

// Looks at the first character only: unset, empty or anything starting with '0' is off, and any
// other text is on.
bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] && v[0] != '0';
}

// Decimal value of a setting; `fallback` when unset or empty.
long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !v[0]) return fallback;
  // Text without a leading number gives 0 and not the fallback; callers that need a minimum get it
  // from clamp_setting.
  return std::strtol(v, nullptr, 10);
}

// Compares as signed long before the cast, so a negative setting becomes the lower bound: a span
// of -5 gives 4, not a huge unsigned value.
uint32_t clamp_setting(long v, long lo, long hi) {
  return static_cast<uint32_t>(v < lo ? lo : v > hi ? hi : v);
}

void free_snapshot() {
  std::free(g_sc.snap);
  g_sc.snap = nullptr;
  g_sc.snap_size = 0;
}

// Zeroing also clears `valid`, which is how replay_step knows that an index had no input at that
// boundary.
void clear_inputs() {
  std::memset(g_sc.inputs, 0, sizeof g_sc.inputs);
}

// State, flag and deadline change together: the present hook needs both the state and the flag,
// and selfcheck_step aborts the window if no replay starts before the deadline.
void replay_becomes_due() {
  g_sc.state = SC_REPLAY_DUE;
  g_sc.replay_due = true;
  g_sc.deadline = g_sc.boundary + kOpportunity;
}

bool in_snapshot_range(uint32_t pc) {
  // Compares the top 12 bits, so 0xBFC00000 to 0xBFCFFFFF is accepted without looking at the RAM
  // size.
  if ((pc & 0xFFF00000u) == 0xBFC00000u) return true;
  // Drops the segment bits and the low two bits, so 0x80012344 is tested as 0x00012344. The first
  // 4 KB of RAM are refused.
  const uint32_t phys = pc & 0x1FFFFFFCu;
  return phys >= 0x1000u && phys < bus_ram_size();
}

// The guest will be resumed at this address, so it must be non-zero, word aligned and accepted by
// the dispatcher. The exception vectors are refused; 0xBFC00180 needs its own test because it
// would pass the range check.
bool snapshot_pc_ok(uint32_t pc) {
  return pc != 0 && (pc & 3) == 0 && guest_pc_is_resumable(pc) && pc != 0xBFC00180u && pc != 0x80000000u &&
         pc != 0x80000080u && in_snapshot_range(pc);
}

void digest_into(const CpuContext* ctx, SelfCheckRecord* r) {
  std::memset(r, 0, sizeof *r);
  if (!ctx) return;
  // The digest is taken from a copy with pc cleared, so two passes stopped at different addresses
  // do not differ for that reason alone. Callers log or compare the raw pc separately.
  CpuContext copy = *ctx;
  copy.pc = 0;
  RollbackCoreDigest core;
  rollback_digest_core(&copy, &core);
  r->cpu = core.cpu;
  r->clk = core.clk;
  r->tim = core.tim;
  r->ram = core.ram;
  r->dirty = core.dirty;
  r->profile = core.profile;
  r->core = core.core;
  r->av = rollback_digest_gpu();
  r->aux = rollback_digest_aux();
  r->cd = rollback_digest_cdrom();
  r->spad = rollback_digest_scratchpad();
  r->dma = rollback_digest_dma();
  RollbackSioDigest sio;
  rollback_digest_sio_parts(&sio);
  r->sioR = sio.part[0];
  r->sioP = sio.part[1];
  r->sioM = sio.part[2];
  r->sioT = sio.part[3];
  r->sio_tail = sio.part[4];
}

// Returns without changing state when no candidate address is usable; the window then stays armed
// and a later poll tries again until the deadline.
void take_snapshot(CpuContext* ctx, uint32_t hint) {
  if (!ctx) return;
  // In order of preference: the first address that passes snapshot_pc_ok wins, and the log adds
  // "(picked)" when it is not the caller's hint.
  const uint32_t candidates[5] = {hint, safepoint_last_pc(), safepoint_hint_pc(), ctx->gpr[31], ctx->pc};
  uint32_t pc = 0;
  for (uint32_t c : candidates)
    if (snapshot_pc_ok(c)) {
      pc = c;
      break;
    }
  if (pc == 0) return;
  // The chosen resume address goes into a copy, so the running context keeps its own pc while the
  // blob resumes at the chosen one.
  CpuContext copy = *ctx;
  copy.pc = pc;
  free_snapshot();
  uint8_t* blob = nullptr;
  size_t size = 0;
  if (!savestate_write_fast_blob(&copy, g_sc.bios_sum, g_sc.game_entry, &blob, &size) || !blob) {
    std::free(blob);
    selfcheck_abort("snap save failed");
    return;
  }
  g_sc.snap = blob;
  g_sc.snap_size = size;
  // Zero point for slot numbers. The vblank and frame counters are kept beside the blob because
  // selfcheck_replay sets them back by hand after the load.
  g_sc.snap_boundary = g_sc.boundary;
  g_sc.snap_vblank = vblank_counter_get();
  g_sc.snap_frame = g_frame_counter;
  g_sc.state = SC_RECORDING;
  std::fprintf(stderr,
               "quillrune: selfcheck win#%u snap boundary=%u pc=0x%08x bytes=%zu span=%u csv=%u host_f=%llu%s\n",
               g_sc.window, g_sc.boundary, pc, size, g_sc.span, g_sc.snap_vblank,
               static_cast<unsigned long long>(g_sc.snap_frame), pc != hint ? " (picked)" : "");
}

void record_step() {
  // selfcheck_step has already advanced `boundary`, hence the -1: with a snapshot at 900 the next
  // boundary is 901 and fills slot 0. With span 32, slot 31 is filled at 932 and recording ends.
  const uint32_t index = (g_sc.boundary - 1) - g_sc.snap_boundary;
  if (index < g_sc.span) {
    SelfCheckRecord& r = g_sc.live[index];
    selfcheck_collect_digests(&r);
    // Must follow the digest call, which zeroes the record's inputs.
    std::memcpy(r.inputs, g_sc.inputs, sizeof r.inputs);
  }
  // Without this, an index that reports nothing before the next boundary would have its old input
  // recorded again.
  clear_inputs();
  if (index + 1 >= g_sc.span) {
    g_sc.resim = 0;
    g_sc.prime_left = g_sc.prime;
    // With prime 0 the first load is already counted pass 1.
    g_sc.priming = g_sc.prime != 0;
    replay_becomes_due();
  }
}

// Overwrites the slot, so callers must finish comparing and logging the old values first. The
// cycles, vblank, pc and registers serve only the messages; the comparison itself uses the
// digests.
void keep_replay_values(uint32_t i, const SelfCheckRecord& fresh) {
  const CpuContext* ctx = g_sc.ctx;
  g_sc.replay[i] = fresh;
  g_sc.replay_cycles[i] = g_guest_cycles;
  g_sc.replay_vblank[i] = vblank_counter_get();
  g_sc.replay_pc[i] = ctx ? ctx->pc : 0;
  if (ctx) std::memcpy(g_sc.replay_gpr[i], ctx->gpr, sizeof ctx->gpr);
}

void replay_step() {
  const uint32_t i = g_sc.index;
  if (i < g_sc.span) {
    // Inputs go in before the digest is taken, since slot i holds the reports that arrived ahead
    // of live digest i. Priming passes are fed the same inputs.
    for (int k = 0; k < 8; ++k) {
      PadInputRecord rec = g_sc.live[i].inputs[k];
      if (!rec.valid) continue;
      // `rec` is a copy, so the recorded mode is left as it was and each pass starts from the same
      // data.
      if (rec.mode > 3) rec.mode = 0;
      netplay_apply_pad_record(k, &rec);
    }
    SelfCheckRecord fresh;
    selfcheck_collect_digests(&fresh);
    const CpuContext* ctx = g_sc.ctx;
    const uint32_t pc_now = ctx ? ctx->pc : 0;
    char parts[128];
    char label[64];
    // Priming passes run the whole span but compare and store nothing.
    if (!g_sc.priming) {
      if (g_sc.resim == 1) {
        std::memcpy(fresh.inputs, g_sc.live[i].inputs, sizeof fresh.inputs);
        // The && order matters: the counter grows only on a mismatch, and its old value is 0 only
        // for the first one, so `drift_first` and `drift_parts` describe the earliest difference.
        if (selfcheck_parts_text(&fresh, &g_sc.live[i], parts, sizeof parts) && g_sc.drift_count++ == 0) {
          g_sc.drift_first = i;
          std::snprintf(g_sc.drift_parts, sizeof g_sc.drift_parts, "%s", parts);
        }
        keep_replay_values(i, fresh);
      } else if (g_sc.resim == 2) {
        // Only the first cold mismatch is logged in detail, and this happens before
        // keep_replay_values replaces the pass 1 values it prints.
        if (selfcheck_parts_text(&fresh, &g_sc.replay[i], parts, sizeof parts) && g_sc.cold_count++ == 0) {
          g_sc.cold_first = i;
          std::fprintf(stderr, "quillrune: selfcheck win#%u COLD idx=%u parts=%s raw_pc=%08x/%08x\n", g_sc.window, i,
                       parts, g_sc.replay_pc[i], pc_now);
          std::snprintf(label, sizeof label, "win#%u cold idx=%u", g_sc.window, i);
          selfcheck_gpr_diff(g_sc.replay_gpr[i], ctx, label);
          irqctx_report(label);
        }
        keep_replay_values(i, fresh);
      } else {
        const SelfCheckRecord& s = g_sc.replay[i];
        // Each warm mismatch gets a line, while the register list and interrupt report follow only
        // the first. Nothing is stored, as no later pass needs this one.
        if (selfcheck_parts_text(&fresh, &s, parts, sizeof parts)) {
          const bool first = g_sc.warm_count++ == 0;
          if (first) g_sc.warm_first = i;
          // The difference from the stored count is printed as signed, so a pass that arrives 5
          // cycles early shows d_cyc=-5.
          const uint64_t cyc = g_guest_cycles;
          std::fprintf(stderr,
                       "quillrune: selfcheck win#%u DIVERGE idx=%u parts=%s core=%08x/%08x ram=%08x/%08x "
                       "cpu=%08x/%08x clk=%08x/%08x av=%08x/%08x cd=%08x/%08x sioT=%08x/%08x cyc=%llu/%llu "
                       "d_cyc=%lld csv=%u/%u host_f=%llu raw_pc=%08x/%08x\n",
                       g_sc.window, i, parts, s.core, fresh.core, s.ram, fresh.ram, s.cpu, fresh.cpu, s.clk, fresh.clk,
                       s.av, fresh.av, s.cd, fresh.cd, s.sioT, fresh.sioT,
                       static_cast<unsigned long long>(g_sc.replay_cycles[i]), static_cast<unsigned long long>(cyc),
                       static_cast<long long>(cyc - g_sc.replay_cycles[i]), g_sc.replay_vblank[i], vblank_counter_get(),
                       static_cast<unsigned long long>(g_frame_counter), g_sc.replay_pc[i], pc_now);
          if (first) {
            std::snprintf(label, sizeof label, "win#%u idx=%u", g_sc.window, i);
            selfcheck_gpr_diff(g_sc.replay_gpr[i], ctx, label);
            irqctx_report(label);
          }
        }
      }
    }
    ++g_sc.index;
  }
  if (g_sc.index < g_sc.span) return;

  // With prime 2, the first pass leaves 1 and asks for another load; the second leaves 0, ends
  // priming and asks for the load that becomes counted pass 1.
  if (g_sc.priming) {
    if (g_sc.prime_left > 0) --g_sc.prime_left;
    if (g_sc.prime_left > 0) {
      std::fprintf(stderr, "quillrune: selfcheck win#%u ambient-prime pass done (%u left)\n", g_sc.window,
                   g_sc.prime_left);
    } else {
      std::fprintf(stderr, "quillrune: selfcheck win#%u ambient-prime done — starting counted resims\n", g_sc.window);
      g_sc.priming = false;
      g_sc.resim = 0;
    }
    replay_becomes_due();
    return;
  }
  if (g_sc.resim == 1) {
    if (g_sc.fault) {
      const uint32_t at = g_sc.span / 2;
      g_sc.replay[at].ram ^= 1u;
      std::fprintf(stderr, "quillrune: selfcheck win#%u fault injected idx=%u\n", g_sc.window, at);
    }
    replay_becomes_due();
  } else if (g_sc.resim == 2) {
    replay_becomes_due();
  } else {
    // The verdict reads the counters and lifts the overlay freeze, then the snapshot can go. The
    // interval to the next window is counted from this boundary, not from where the window began.
    selfcheck_verdict();
    free_snapshot();
    g_sc.replay_due = false;
    g_sc.state = SC_IDLE;
    g_sc.next_start = g_sc.boundary + g_sc.interval;
  }
}

}  // namespace

// A non-zero input never yields zero, but zero maps to itself and would stop the generator, hence
// the substitute. Example: 1 becomes 0x2001 after the first shift, is unchanged by the second, and
// ends as 0x42021.
uint32_t selfcheck_xorshift(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x ? x : 0xA5A5A5A5u;
}

void selfcheck_configure(CpuContext* ctx, uint32_t bios_sum, uint32_t game_entry) {
  if (!env_on("PSX_RB_SELFCHECK")) return;
  // Each replay resumes the guest through sched_fatal_restore, so the check stays off without that
  // scheduler.
  if (!sched_hle_enabled()) {
    std::fprintf(stderr, "quillrune: selfcheck disabled — requires the HLE scheduler (rewind longjmp)\n");
    return;
  }
  // The pointer is kept and used by later steps and replays, so the context must outlive the
  // check.
  g_sc.ctx = ctx;
  g_sc.bios_sum = bios_sum;
  g_sc.game_entry = game_entry;
  g_sc.interval = clamp_setting(env_number("PSX_RB_SELFCHECK_INTERVAL", 600), 120, 1000000);
  g_sc.span = clamp_setting(env_number("PSX_RB_SELFCHECK_SPAN", 32), 4, kMaxSpan);
  g_sc.fault = env_number("PSX_RB_SELFCHECK_FAULT", 0) != 0 ? 1 : 0;
  g_sc.prime = clamp_setting(env_number("PSX_RB_SELFCHECK_PRIME", 1), 0, 4);
  g_sc.mash = env_number("PSX_RB_SELFCHECK_MASH", 0) != 0 ? 1 : 0;
  g_sc.rate = clamp_setting(env_number("PSX_RB_SELFCHECK_MASH_RATE", 75), 1, 100);
  const long seed = env_number("PSX_RB_SELFCHECK_MASH_SEED", 12648430);
  // Tested after the cast to 32 bits, so a seed whose low 32 bits are zero also becomes 1.
  g_sc.seed = static_cast<uint32_t>(seed) ? static_cast<uint32_t>(seed) : 1u;
  g_sc.held = 0xFFFF;
  g_sc.hold = 0;
  g_sc.mash_last = -1;
  g_sc.mash_state = g_sc.seed;
  g_sc.edges = 0;
  g_sc.state = SC_IDLE;
  g_sc.next_start = kFirstWindow;
  // Only a positive value is changed, and nothing here turns idle skip back on afterwards.
  if (g_idle_skip_enabled > 0) {
    g_idle_skip_enabled = 0;
    std::fprintf(stderr, "quillrune: selfcheck — idle_skip forced off\n");
  }
  std::fprintf(stderr, "quillrune: selfcheck enabled interval=%u span=%u fault=%d prime=%u mash=%d rate=%u seed=%u\n",
               g_sc.interval, g_sc.span, g_sc.fault, g_sc.prime, g_sc.mash, g_sc.rate, g_sc.seed);
}

// Common way out of a window that cannot finish: it drops the snapshot, lifts the overlay freeze
// and schedules the next window a full interval later. Neither the pass nor the fail total
// changes.
void selfcheck_abort(const char* reason) {
  std::fprintf(stderr, "quillrune: selfcheck win#%u aborted (%s)\n", g_sc.window, reason);
  std::fflush(stderr);
  free_snapshot();
  overlay_set_load_freeze(0);
  g_sc.replay_due = false;
  g_sc.priming = false;
  g_sc.next_start = g_sc.boundary + g_sc.interval;
  g_sc.state = SC_IDLE;
}

void selfcheck_step(int32_t skip) {
  if (g_sc.state == SC_OFF) return;
  // Done ahead of everything else at the boundary, before replay_step applies pads and takes
  // digests.
  if (g_sc.state == SC_REPLAYING) sched_pending_clear();
  ++g_sc.boundary;
  // Netplay switches the check off rather than ending one window; it stays off until
  // selfcheck_configure runs again.
  if (netplay_active()) {
    std::fprintf(stderr, "quillrune: selfcheck off (netplay active)\n");
    free_snapshot();
    overlay_set_load_freeze(0);
    g_sc.state = SC_OFF;
    return;
  }
  switch (g_sc.state) {
    case SC_IDLE:
      // If any condition fails, nothing is lost: `next_start` stays in the past and the test is
      // repeated at the next boundary.
      if (!skip && g_sc.boundary >= g_sc.next_start && game_entry_reached() && !gpu_display_is_24bit() &&
          !savestate_request_pending()) {
        ++g_sc.window;
        clear_inputs();
        // The freeze holds from arming until the verdict, an abort or the switch-off for netplay,
        // and so covers the recording and all replays.
        overlay_set_load_freeze(1);
        g_sc.deadline = g_sc.boundary + kOpportunity;
        g_sc.state = SC_ARMED;
      }
      break;
    case SC_ARMED:
      // Only reports since the latest boundary may reach slot 0, so older ones are dropped while
      // the window waits for its snapshot.
      clear_inputs();
      if (g_sc.boundary > g_sc.deadline) selfcheck_abort("no BB-edge save opportunity");
      break;
    case SC_RECORDING:
      // A pending user savestate takes precedence, and the window is given up before this boundary
      // is recorded.
      if (savestate_request_pending())
        selfcheck_abort("user savestate during record");
      else
        record_step();
      break;
    case SC_REPLAY_DUE:
      if (g_sc.boundary > g_sc.deadline) selfcheck_abort("no BB-edge load opportunity");
      break;
    case SC_REPLAYING:
      if (savestate_request_pending())
        selfcheck_abort("user savestate during replay");
      else
        replay_step();
      break;
    default:
      break;
  }
}

void selfcheck_poll(CpuContext* ctx, uint32_t hint) {
  if (g_sc.state == SC_ARMED) {
    take_snapshot(ctx, hint);
  } else if (g_sc.state == SC_REPLAY_DUE && !g_sc.replay_due && !netplay_active()) {
    selfcheck_replay(ctx, "poll");
  }
}

// Uses the context stored by selfcheck_configure, as this hook receives none. When a replay
// starts, control does not come back to the caller.
void selfcheck_present_hook() {
  if (g_sc.state == SC_REPLAY_DUE && g_sc.replay_due && !netplay_active()) selfcheck_replay(g_sc.ctx, "present");
}

// A second report for the same index before the boundary replaces the first. Reports count while
// armed too, because the snapshot may be taken between a report and the boundary that records it.
void selfcheck_record_input(int32_t index, uint16_t buttons, uint8_t axis0, uint8_t axis1, uint8_t axis2, uint8_t axis3,
                            uint8_t mode) {
  if (index < 0 || index > 7) return;
  if (g_sc.state != SC_ARMED && g_sc.state != SC_RECORDING) return;
  g_sc.inputs[index] = PadInputRecord{buttons, {axis0, axis1, axis2, axis3}, mode, 1};
}

int selfcheck_replay(CpuContext* ctx, const char* via) {
  if (!via) via = "?";
  if (!ctx) {
    selfcheck_abort("load with null cpu");
    return 0;
  }
  if (!g_sc.snap) {
    selfcheck_abort("no snap blob");
    return 0;
  }
  g_sc.replay_due = false;
  KernelBlessStats bless{};
  kernel_bless_stats(&bless);
  // Printed before the load, which may change these values. The pass number is 0 for priming and
  // otherwise the pass about to begin.
  std::fprintf(stderr,
               "quillrune: selfcheck win#%u load ambient pre pass=%d via=%s dirty_resume=%08x irq_resume=%08x "
               "irq_chk_pc=%08x irq_chk_cyc=%llu tot_chk=%llu fast_m=%u code_gen=%u stores=%llu irqctx=%llu "
               "ls_sup=%d ls_mode=%d idle_skip=%d ovl=%d txt_div=%u kb_clean=%llu kb_mism=%llu\n",
               g_sc.window, g_sc.priming ? 0 : int(g_sc.resim + 1), via, g_safepoint_latched_pc, safepoint_hint_pc(),
               safepoint_last_pc(), static_cast<unsigned long long>(safepoint_last_cycle()),
               static_cast<unsigned long long>(safepoint_check_count()), safepoint_skip_count(), g_ram_code_generation,
               static_cast<unsigned long long>(g_bus_write_count), static_cast<unsigned long long>(g_irqctx_seq),
               g_debug_pause_depth, static_cast<int>(g_ovl_verify_mode), static_cast<int>(g_idle_skip_enabled),
               overlay_registered_count(), 0u,
               static_cast<unsigned long long>(bless.clean), static_cast<unsigned long long>(bless.mismatch));

  if (!savestate_load_blob(g_sc.snap, g_sc.snap_size, g_sc.bios_sum, g_sc.game_entry, ctx)) {
    selfcheck_abort("snap load failed");
    return 0;
  }
  // These resets follow a successful load, so host-side timing, safe-point, audio and
  // frame-callback state does not carry over from the previous pass. The two counters go back to
  // their values at the snapshot.
  timing_reset_after_load(ctx);
  safepoint_reset_after_load();
  vblank_counter_set(g_sc.snap_vblank);
  g_frame_counter = g_sc.snap_frame;
  overlay_load_gen_bump();
  cdda_ring_reset();
  savestate_after_load_host();
  gpu_frame_callback_clear_busy();
  gpu_frame_callback_reset();
  g_sc.index = 0;

  if (g_sc.priming) {
    g_sc.state = SC_REPLAYING;
    std::fprintf(stderr, "quillrune: selfcheck win#%u ambient-prime begin pc=0x%08x span=%u via=%s\n", g_sc.window,
                 ctx->pc, g_sc.span, via);
  } else {
    // Start of the first counted pass: the results of an earlier window are cleared here, so
    // priming does not touch them.
    if (g_sc.resim == 0) {
      g_sc.drift_count = g_sc.drift_first = 0;
      g_sc.drift_parts[0] = 0;
      g_sc.cold_count = g_sc.cold_first = 0;
      g_sc.warm_count = g_sc.warm_first = 0;
      g_sc.has_ref = false;
    }
    // From here `resim` names the running pass, and replay_step chooses its comparison by it.
    ++g_sc.resim;
    g_sc.state = SC_REPLAYING;
    SelfCheckRecord now;
    digest_into(ctx, &now);
    if (g_sc.resim == 1) {
      g_sc.ref = now;
      std::memcpy(g_sc.ref_gpr, ctx->gpr, sizeof g_sc.ref_gpr);
      g_sc.ref_pc = ctx->pc;
      g_sc.ref_cycles = g_guest_cycles;
      g_sc.ref_frame = g_frame_counter;
      g_sc.has_ref = true;
      std::fprintf(stderr,
                   "quillrune: selfcheck win#%u replay#1 begin pc=0x%08x span=%u post_load core=%08x ram=%08x "
                   "cpu=%08x clk=%08x cyc=%llu host_f=%llu ovl=%d freeze=%d\n",
                   g_sc.window, ctx->pc, g_sc.span, now.core, now.ram, now.cpu, now.clk,
                   static_cast<unsigned long long>(g_guest_cycles), static_cast<unsigned long long>(g_frame_counter),
                   overlay_registered_count(), overlay_load_freeze_active());
    } else if (g_sc.has_ref) {
      char parts[128];
      const int n = selfcheck_parts_text(&g_sc.ref, &now, parts, sizeof parts);
      const SelfCheckRecord& r = g_sc.ref;
      std::fprintf(stderr,
                   "quillrune: selfcheck win#%u replay#%d begin pc=0x%08x span=%u post_load %s parts=%s "
                   "core=%08x/%08x ram=%08x/%08x cpu=%08x/%08x clk=%08x/%08x cyc=%llu/%llu host_f=%llu/%llu ovl=%d "
                   "freeze=%d\n",
                   g_sc.window, int(g_sc.resim), ctx->pc, g_sc.span, n ? "MISMATCH" : "MATCH", n ? parts : "-", r.core,
                   now.core, r.ram, now.ram, r.cpu, now.cpu, r.clk, now.clk,
                   static_cast<unsigned long long>(g_sc.ref_cycles), static_cast<unsigned long long>(g_guest_cycles),
                   static_cast<unsigned long long>(g_sc.ref_frame), static_cast<unsigned long long>(g_frame_counter),
                   overlay_registered_count(), overlay_load_freeze_active());
      char label[64];
      if (n) {
        std::snprintf(label, sizeof label, "win#%u post_load", g_sc.window);
        selfcheck_gpr_diff(g_sc.ref_gpr, ctx, label);
      } else if (std::memcmp(g_sc.ref_gpr, ctx->gpr, sizeof g_sc.ref_gpr) != 0) {
        std::snprintf(label, sizeof label, "win#%u post_load_gpr", g_sc.window);
        selfcheck_gpr_diff(g_sc.ref_gpr, ctx, label);
      }
      // The digest ignores pc, so it is checked separately.
      if (ctx->pc != g_sc.ref_pc)
        std::fprintf(stderr, "quillrune: selfcheck win#%u post_load PC 0x%08x vs 0x%08x\n", g_sc.window, g_sc.ref_pc,
                     ctx->pc);
    }
  }
  // Flushed now because the next call leaves this frame for good; any state the pass needs must be
  // set by this point, and no return value follows.
  std::fflush(stderr);
  sched_fatal_restore(ctx->pc);
}

// Digests the context stored at configuration and leaves the inputs zeroed; a caller that wants
// inputs in the record copies them in afterwards.
void selfcheck_collect_digests(SelfCheckRecord* record) {
  if (!record) return;
  const PadInputRecord keep[8] = {};
  digest_into(g_sc.ctx, record);
  std::memcpy(record->inputs, keep, sizeof keep);
}

// Only the parts in the table count. `core`, `profile`, `sio_tail` and the inputs are not in it,
// so a difference in those alone returns 0.
int selfcheck_parts_text(const SelfCheckRecord* a, const SelfCheckRecord* b, char* text, size_t size) {
  static const struct {
    const char* name;
    uint32_t SelfCheckRecord::*field;
  } kParts[] = {{"cpu", &SelfCheckRecord::cpu},   {"clk", &SelfCheckRecord::clk},     {"tim", &SelfCheckRecord::tim},
                {"ram", &SelfCheckRecord::ram},   {"dirty", &SelfCheckRecord::dirty}, {"av", &SelfCheckRecord::av},
                {"aux", &SelfCheckRecord::aux},   {"cd", &SelfCheckRecord::cd},       {"spad", &SelfCheckRecord::spad},
                {"dma", &SelfCheckRecord::dma},   {"sioR", &SelfCheckRecord::sioR},   {"sioP", &SelfCheckRecord::sioP},
                {"sioM", &SelfCheckRecord::sioM}, {"sioT", &SelfCheckRecord::sioT}};
  char buf[128] = "";
  size_t used = 0;
  int count = 0;
  for (const auto& p : kParts) {
    if (a->*p.field == b->*p.field) continue;
    const int w = std::snprintf(buf + used, sizeof buf - used, "%s%s", count ? "," : "", p.name);
    // snprintf returns the length it wanted to write, so `used` is held inside the buffer. All 14
    // labels with their commas take 60 characters and fit.
    if (w > 0) used = used + size_t(w) < sizeof buf ? used + size_t(w) : sizeof buf - 1;
    ++count;
  }
  // `text` may be null when only the count is wanted.
  if (text && size) std::snprintf(text, size, "%s", buf);
  return count;
}

void selfcheck_gpr_diff(const uint32_t* registers, const CpuContext* ctx, const char* label) {
  char list[512] = "";
  size_t used = 0;
  int count = 0;
  if (registers && ctx) {
    // Stops after 12 registers. An entry takes at most 22 characters, so the list needs no more
    // than 264 of its 512 bytes. A null argument gives n=0 and "(none)".
    for (int r = 0; r < 32 && count < 12; ++r) {
      if (registers[r] == ctx->gpr[r]) continue;
      const int w = std::snprintf(list + used, sizeof list - used, "%sr%d=%08x/%08x", count ? " " : "", r, registers[r],
                                  ctx->gpr[r]);
      if (w > 0) used += size_t(w);
      ++count;
    }
  }
  std::fprintf(stderr, "quillrune: selfcheck %s gpr_diff n=%d %s%s\n", label ? label : "", count,
               count ? list : "(none)", count >= 12 ? " ..." : "");
  std::fflush(stderr);
}

void selfcheck_verdict() {
  char drift[200];
  if (g_sc.drift_count)
    std::snprintf(drift, sizeof drift, "restore-drift %u/%u (first idx=%u parts=%s)", g_sc.drift_count, g_sc.span,
                  g_sc.drift_first, g_sc.drift_parts);
  else
    std::snprintf(drift, sizeof drift, "restore-drift 0/%u", g_sc.span);
  // Drift and cold mismatches are reported but do not fail the window. The totals are raised
  // before printing, so the line includes this window.
  if (g_sc.warm_count) {
    ++g_sc.fails;
    std::fprintf(stderr,
                 "quillrune: selfcheck win#%u FAIL warm-resim(#2vs#3) mismatched=%u/%u first_idx=%u; "
                 "cold(#1vs#2) mismatched=%u/%u first_idx=%u; %s (pass=%u fail=%u)",
                 g_sc.window, g_sc.warm_count, g_sc.span, g_sc.warm_first, g_sc.cold_count, g_sc.span, g_sc.cold_first,
                 drift, g_sc.passes, g_sc.fails);
  } else {
    ++g_sc.passes;
    std::fprintf(stderr,
                 "quillrune: selfcheck win#%u PASS warm-resim(#2vs#3) %u/%u; cold(#1vs#2) mismatched=%u/%u; %s "
                 "(pass=%u fail=%u)",
                 g_sc.window, g_sc.span, g_sc.span, g_sc.cold_count, g_sc.span, drift, g_sc.passes, g_sc.fails);
  }
  if (g_sc.mash) std::fprintf(stderr, " mash_edges=%u", g_sc.edges);
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  overlay_set_load_freeze(0);
}

int selfcheck_mash_input(uint16_t* buttons) {
  if (!g_sc.mash || !buttons) return 0;
  // During replays the recorded inputs must stand, so the masher neither replaces them nor
  // advances its generator.
  if (g_sc.state == SC_OFF || g_sc.state == SC_REPLAY_DUE || g_sc.state == SC_REPLAYING) return 0;
  // Advances at most once per boundary; further calls at the same boundary, for another port for
  // instance, get the same word.
  if (int64_t(g_sc.boundary) != g_sc.mash_last) {
    g_sc.mash_last = g_sc.boundary;
    const uint16_t before = g_sc.held;
    if (g_sc.hold != 0) {
      --g_sc.hold;
    } else {
      const uint32_t x = selfcheck_xorshift(g_sc.mash_state);
      // With rate 75, remainders 0 to 74 press a chord and 75 to 99 release everything.
      if (x % 100 < g_sc.rate) {
        const uint32_t y = selfcheck_xorshift(x);
        // 0, 1 or 2 extra draws on top of the first button. Draws may repeat a button, so a chord
        // has one to three distinct ones from the table.
        const uint32_t k = y % 3;
        uint32_t z = selfcheck_xorshift(y);
        uint16_t mask = kButtons[z % 12];
        if (k >= 1) {
          z = selfcheck_xorshift(z);
          mask |= kButtons[z % 12];
        }
        if (k == 2) {
          z = selfcheck_xorshift(z);
          mask |= kButtons[z % 12];
        }
        const uint32_t w = selfcheck_xorshift(z);
        // Remainders 0 to 7, about 8 chords in 100, add this bit, which the table does not
        // contain.
        if (w % 100 < 8) mask |= 0x0008;
        // Pressed bits become 0: a mask of 0x0050 gives 0xFFAF.
        g_sc.held = static_cast<uint16_t>(~mask);
        g_sc.mash_state = selfcheck_xorshift(w);
        // 1 to 3 further boundaries, so a chord lasts 2 to 4 in all; the released state below
        // lasts 1 to 3.
        g_sc.hold = g_sc.mash_state % 3 + 1;
      } else {
        const uint32_t s = selfcheck_xorshift(x);
        g_sc.held = 0xFFFF;
        g_sc.mash_state = s;
        g_sc.hold = s % 3;
      }
    }
    // Counts changes of the whole word, so a chord of three buttons adds one, and drawing the same
    // chord again adds none.
    if (g_sc.held != before) ++g_sc.edges;
  }
  *buttons = g_sc.held;
  return 1;
}

int selfcheck_active() {
  return g_sc.state != SC_OFF ? 1 : 0;
}
// Relies on the numeric order of SelfCheckState: it is also 1 while the live run is being recorded
// and while a replay is awaited.
int selfcheck_resimulating() {
  return g_sc.state >= SC_RECORDING ? 1 : 0;
}
int selfcheck_replaying() {
  return g_sc.state >= SC_RECORDING ? 1 : 0;
}
// Covers the wait for a replay as well as the replay itself, but not recording.
int selfcheck_replay_late() {
  return g_sc.state >= SC_REPLAY_DUE ? 1 : 0;
}
// 1 from arming until the window ends, so it includes the wait for a snapshot.
int selfcheck_window_open() {
  return g_sc.state >= SC_ARMED ? 1 : 0;
}

// The values are matched by position, so their order must follow the fields of SelfCheckView.
SelfCheckView selfcheck_view() {
  return SelfCheckView{g_sc.state,      g_sc.boundary,   g_sc.next_start, g_sc.deadline,    g_sc.window,
                       g_sc.span,       g_sc.interval,   g_sc.prime,      g_sc.passes,      g_sc.fails,
                       g_sc.cold_count, g_sc.cold_first, g_sc.warm_count, g_sc.drift_count, g_sc.held,
                       g_sc.hold,       g_sc.mash_state, g_sc.edges};
}

void selfcheck_reset() {
  // Has to come first: `snap` is a plain pointer that the destructor does not free, and the
  // rebuilt object starts with null. The new object is in SC_OFF with all totals at zero.
  free_snapshot();
  g_sc.~SelfCheck();
  new (&g_sc) SelfCheck();
}
