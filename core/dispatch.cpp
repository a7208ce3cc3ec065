#include "core/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/boundary_probes.h"
#include "core/bus.h"
#include "core/cycles.h"
#include "core/dispatch_services.h"
#include "core/env.h"
#include "core/events.h"
#include "core/game_dispatch.h"
#include "core/interp.h"
#include "core/interp_quick.h"
#include "core/pages.h"
#include "core/sched.h"
#include "core/verify_journal.h"

DirtyBlockEntry* g_dirty_block_table = nullptr;
uint64_t g_dirty_ram_blocks = 0;
uint64_t g_dirty_ram_insns = 0;
uint64_t g_dirty_dispatches = 0;
uint64_t g_dirty_ram_aborts = 0;
uint64_t g_dirty_guard_yields = 0;
uint64_t g_native_handoffs = 0;
uint64_t g_dirty_pump_max_gap = 0;
uint64_t g_dirty_pump_count = 0;
uint64_t g_pump_mark = 0;
uint32_t g_entry_poll_count = 0;
uint32_t g_last_stop_pc = 0;
uint64_t g_async_rfe_fire = 0;
uint32_t g_async_rfe_resume_pc = 0;
uint64_t g_reach_dirty = 0;
uint64_t g_reach_traps = 0;
uint64_t g_reach_async = 0;
PcZeroRecord g_pczero = {0, 0, 0, 0, 0, 0};
InterpUnsupportedRecord g_interp_unsupported = {0, 0, 0, 0, 0, 0, 0, ""};
uint32_t g_dispatch_mode = 0;
int32_t g_mixed_depth = 0;
int32_t g_recursion_limit = 0;
int32_t g_exec_phase = 0;
int32_t g_dispatch_depth = 0;
uint32_t g_current_func = 0;
uint64_t g_dispatch_static_hits = 0;
uint64_t g_bail_first = 0;
uint64_t g_bail_flattened = 0;
uint64_t g_bail_resolved = 0;
WatchedWord<RenderWindowRule> g_render_window[2] = {0, 0};
RenderRunResult g_render_run_result = {0, 0, 0, 0, 0, 0, 0};
WatchedWord<GameEntryRule> g_game_entry_pc = 0;
WatchedWord<GameEntryRule> g_game_entered = 0;

void RenderWindowRule::update() {
  exec_gate_put(EXEC_GATE_RENDER_WINDOW, g_render_window[1].value != 0);
}
void GameEntryRule::update() {
  exec_gate_put(EXEC_GATE_GAME_ENTRY, g_game_entry_pc.value != 0 && g_game_entered.value == 0);
}
int32_t g_precise_slice_active = 0;

namespace {

constexpr uint32_t kGuard = 1000000;
// The tests of game_entry_checkpoint past its first (cheap) one.
void game_entry_checkpoint_slow(CpuContext* ctx, uint32_t pc);
int64_t g_env_recursion_limit = INT64_MIN;
int32_t g_env_entry_poll = ENV_UNREAD;
bool g_recursion_guard_fired = false;

inline uint32_t phys(uint32_t a) {
  return a & 0x1FFFFFFFu;
}
inline bool same_pc(uint32_t a, uint32_t b) {
  return phys(a) == phys(b);
}
inline uint32_t ram_offset(uint32_t a) {
  const uint32_t p = phys(a);
  return p < 0x800000u ? (p & g_ram_mask) : p;
}
inline bool in_window(uint32_t p) {
  return g_render_window[0] <= p && p < g_render_window[1];
}

// Compiled game entries are physical PCs inside the registered code image
// (their code is compared against it), so no other PC needs the
// (out-of-line) lookup.
inline bool may_be_compiled(uint32_t pc) {
  return pc - g_code_image_lo < g_code_image_hi - g_code_image_lo;
}

int32_t g_env_fail_fast_asked = ENV_UNREAD;

// Code of the game's text region (the image start-up registered from the
// EXE header) that the generated module does not hold: no row for the PC, or
// pages the module's code does not cover. The interpreter runs it, as it runs
// changed code inside the module's pages; PSX_FAIL_FAST_UNKNOWN_DISPATCH=1
// still turns it into the unknown-dispatch fatal for those who ask for it.
// The kernel's first 64 KiB never count, wherever an image was loaded.
inline bool unheld_text(uint32_t p) {
  return p >= 0x10000u && p - g_code_image_lo < g_code_image_hi - g_code_image_lo &&
         !env_cached_flag(&g_env_fail_fast_asked, "PSX_FAIL_FAST_UNKNOWN_DISPATCH", ENV_ON_IF_ONE);
}

// Code an interpreted run may start at or fall through into outside a forced
// page: the game code range, or the text region's code the module lacks.
inline bool interpretable_code(uint32_t pc) {
  return dispatch_game_code(pc) || unheld_text(phys(pc));
}

// game_compiled_entry's answer, from the handed-over table where there is one.
int compiled_entry(uint32_t pc) {
  return g_game_table.index ? game_table_find(&g_game_table, pc) != nullptr : game_compiled_entry(pc);
}

DirtyBlockEntry* dirty_table() {
  if (!g_dirty_block_table)
    g_dirty_block_table = static_cast<DirtyBlockEntry*>(std::calloc(DIRTY_BLOCK_SLOTS, sizeof(DirtyBlockEntry)));
  return g_dirty_block_table;
}

DirtyBlockEntry* dirty_lookup(uint32_t pc, uint32_t p) {
  DirtyBlockEntry* t = dirty_table();
  if (!t) return nullptr;
  uint32_t h = pc * 227761u;
  for (uint32_t probe = 0; probe < DIRTY_BLOCK_PROBES; ++probe) {
    DirtyBlockEntry* e = &t[(probe & 1) ? ((h + 1) & (DIRTY_BLOCK_SLOTS - 1)) : (h & (DIRTY_BLOCK_SLOTS - 1))];
    if (e->pc == p) return e;
    if (e->pc == 0) {
      e->pc = p;
      return e;
    }
    if (probe & 1) h += 2;
  }
  return nullptr;
}

}  // namespace

uint32_t interpreted_text_entries(InterpretedEntry* out, uint32_t max) {
  const DirtyBlockEntry* t = g_dirty_block_table;
  uint32_t n = 0;
  if (!t || !out || max == 0) return 0;
  auto before = [](const InterpretedEntry& a, const InterpretedEntry& b) {
    return a.insns != b.insns ? a.insns > b.insns : a.pc < b.pc;
  };
  for (uint32_t i = 0; i < DIRTY_BLOCK_SLOTS; ++i) {
    const DirtyBlockEntry& e = t[i];
    const uint32_t p = e.pc & 0x1FFFFFFFu;
    if (!e.pc || !e.hits || p < 0x10000u || p - g_code_image_lo >= g_code_image_hi - g_code_image_lo) continue;
    const InterpretedEntry c{e.pc, e.insns, e.hits};
    if (n == max && !before(c, out[n - 1])) continue;
    // Insertion into the sorted list; the last one drops out when it is full.
    uint32_t at = n < max ? n++ : max - 1;
    while (at > 0 && before(c, out[at - 1])) {
      out[at] = out[at - 1];
      --at;
    }
    out[at] = c;
  }
  return n;
}

namespace {

// Runs the safe-point service with a latched PC and kind, restoring both.
void service_latched(CpuContext* ctx, uint32_t pc, int32_t kind) {
  const uint32_t latched = g_safepoint_latched_pc;
  const int32_t saved_kind = g_safepoint_kind;
  g_safepoint_latched_pc = pc;
  g_safepoint_kind = kind;
  safepoint_service(ctx);
  g_safepoint_latched_pc = latched;
  g_safepoint_kind = saved_kind;
}

// min(g_dirty_pump_max_gap, 4095), kept where the largest gap is raised
// (nothing else writes it).
uint64_t g_pump_gap_threshold = 0;

struct DispatchFrame {
  uint32_t saved_mode;
  int32_t saved_phase;
};

[[gnu::noinline]] int finish_dispatch_slow(CpuContext* ctx, uint32_t pc, DispatchFrame f) {
  if (ctx->pc == 0) {
    if (g_pczero.count++ == 0) {
      g_pczero.addr = pc;
      g_pczero.ra = ctx->gpr[31];
      g_pczero.in_exc = static_cast<uint32_t>(irq_context_active());
      g_pczero.dirty_safe = g_safepoint_latched_pc;
      g_pczero.async_rfe = g_async_rfe_fire;
    }
  }
  const uint64_t gap = g_dirty_ram_insns - g_pump_mark;
  if (gap > g_dirty_pump_max_gap) {
    g_dirty_pump_max_gap = gap;
    g_pump_gap_threshold = gap < 4095 ? gap : 4095;
  }
  if (gap >= 4096) {
    g_pump_mark = g_dirty_ram_insns;
    ++g_dirty_pump_count;
    const uint32_t resume = ctx->pc;
    service_latched(ctx, resume, SAFEPOINT_KIND_PUMP);
    if (resume != 0 && ctx->pc == 0) async_rfe_resume(ctx, resume);
  }
  g_dispatch_mode = f.saved_mode;
  g_exec_phase = f.saved_phase;
  return 1;
}

// Finishing a dispatch: the common case (a resume PC, no new largest gap, no
// pump due) only restores the mode and phase. A gap above the threshold is
// either a new largest one or at least 4,096.
inline bool finish_has_work(const CpuContext* ctx) {
  const uint64_t gap = g_dirty_ram_insns - g_pump_mark;
  return __builtin_expect(ctx->pc == 0 || gap > g_pump_gap_threshold, 0);
}
inline int finish_dispatch(CpuContext* ctx, uint32_t pc, DispatchFrame f) {
  if (finish_has_work(ctx)) return finish_dispatch_slow(ctx, pc, f);
  g_dispatch_mode = f.saved_mode;
  g_exec_phase = f.saved_phase;
  return 1;
}

// Everything of a dispatch after the compiled game function declined it
// (kept out of dispatch_call so the compiled path stays small).
int dispatch_uncompiled(CpuContext* ctx, uint32_t pc, uint32_t stop_pc, DispatchFrame frame, bool outside_window,
                        bool hooks_ran);

// Ends at the caller's stop PC with a kind-2 safe point.
void end_at_stop(CpuContext* ctx, uint32_t stop_pc) {
  ctx->pc = stop_pc;
  g_pump_mark = g_dirty_ram_insns;
  if (!safepoint_seen(stop_pc)) {
    interp_pending_load_commit(ctx);
    service_latched(ctx, stop_pc, SAFEPOINT_KIND_STOP_PC);
  }
  if (g_exec_resume_flag || (ctx->pc != 0 && !same_pc(ctx->pc, stop_pc))) {
    g_last_stop_pc = ctx->pc;
    return;
  }
  if (ctx->pc == 0) async_rfe_resume(ctx, stop_pc);
  ctx->pc = stop_pc;
  g_last_stop_pc = stop_pc;
}

}  // namespace

int32_t dispatch_recursion_limit() {
  if (g_recursion_limit == 0) {
    int64_t v = env_cached_number(&g_env_recursion_limit, "PSX_RECURSION_LIMIT", 256, 10);
    if (v < 33) v = 32;
    if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
    g_recursion_limit = static_cast<int32_t>(v);
  }
  return g_recursion_limit;
}

bool io_code_runs(uint32_t p) {
  return (p - 0x1F801C00u) < 0x400u || (p - 0x1F801080u) < 0x80u;
}

// An instruction word in the registers: the SPU's bus is 16 bits wide, so
// its word is two halfword reads, the low one first.
[[gnu::cold, gnu::noinline]] uint32_t io_fetch_word(uint32_t pc) {
  const uint32_t a = pc & ~3u;
  if (phys(a) >= 0x1F801C00u) return bus_read16(a) | static_cast<uint32_t>(bus_read16(a + 2)) << 16;
  return bus_read32(a);
}

uint32_t interp_fetch_word(uint32_t pc) {
  if (__builtin_expect(io_code_runs(phys(pc)), 0)) return io_fetch_word(pc);
  uint32_t w;
  std::memcpy(&w, g_ram_base + (ram_offset(pc) & 0x7FFFFCu), 4);
  return w;
}

void dispatch_io_code(CpuContext* ctx, uint32_t pc) {
  const uint32_t entry = pc;
  for (;;) {
    g_interp_unsupported_flag = 0;
    uint32_t next = pc + 4;
    const uint32_t w = interp_fetch_word(pc);
    const int transfer = interp_step(ctx, pc, w, &next);
    if (g_interp_unsupported_flag) {
      char text[160];
      std::snprintf(text, sizeof text, "I/O register code: unsupported instruction 0x%08X at guest PC 0x%08X (%s)",
                    g_interp_last_unsupported.word, g_interp_last_unsupported.pc, g_interp_last_unsupported.reason);
      crash_fatal(text);
    }
    // The words ran interpreted and count as the dispatcher's other runs do.
    ++g_dirty_ram_insns;
    if (transfer) break;  // a transfer or an exception: the resume PC holds where execution goes on
    pc = next;
    // Falling off the registers' end goes on where that word lies.
    if (!io_code_runs(phys(pc))) {
      ctx->pc = pc;
      break;
    }
  }
  ++g_dirty_ram_blocks;
  interp_pending_load_commit(ctx);
  // A flow that ended (an exit from a call the code made) leaves PC 0 with the
  // escape flag; any other PC 0 is a jump to nowhere, which must not pass for
  // the end of the program.
  if (ctx->pc == 0 && !g_exec_resume_flag) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "I/O register code at guest PC 0x%08X went on at PC 0x00000000, where nothing runs (ra=0x%08X)",
                  entry, ctx->gpr[31]);
    write_crash_file(text);
  }
}

int dispatch_interp_safepoint(CpuContext* ctx, uint32_t pc, uint32_t kind) {
  g_pump_mark = g_dirty_ram_insns;
  if (!safepoint_seen(pc)) {
    interp_pending_load_commit(ctx);
    service_latched(ctx, pc, static_cast<int32_t>(kind));
  }
  if (g_exec_resume_flag || (ctx->pc != 0 && ctx->pc != pc)) return 1;
  if (ctx->pc == 0 && pc != 0) async_rfe_resume(ctx, pc);
  ctx->pc = pc;
  return 0;
}

namespace {
[[gnu::noinline, gnu::cold]] void recursion_guard_check() {
  if (!g_recursion_guard_fired && g_dispatch_depth > dispatch_recursion_limit()) {
    g_recursion_guard_fired = true;
    crash_fatal(
        "dispatch recursion guard tripped — runaway self-call (see dispatch_depth + dirty_block cycle for the "
        "recursing PC)");
  }
}

[[gnu::noinline]] int dispatch_return_to_host(CpuContext* ctx, DispatchFrame frame) {
  ++g_reach_dirty;
  const bool in_exc = irq_context_active() != 0;
  ++(in_exc ? g_reach_async : g_reach_traps);
  ctx->pc = 0;
  if (in_exc) {
    g_dispatch_mode = frame.saved_mode;
    g_exec_phase = frame.saved_phase;
    exc_escape();
  }
  return finish_dispatch(ctx, RETURN_TO_HOST_PC, frame);
}

// The compiled attempt with the lockstep comparison around it, made only for
// a compiled entry.
[[gnu::noinline]] int dispatch_compiled_lockstep(CpuContext* ctx, uint32_t pc) {
  if (!game_compiled_unchanged(pc)) return 0;
  ++g_mixed_depth;
  lockstep_arm(pc, ctx);
  g_exec_phase = 3;
  const int ran = game_dispatch(ctx, pc);
  g_exec_phase = 1;
  lockstep_finish(pc, ctx, ran);
  --g_mixed_depth;
  return ran;
}
}  // namespace

namespace {
// Every step of a dispatch after the game-entry checkpoint, for any target.
[[gnu::noinline]] int dispatch_general(CpuContext* ctx, uint32_t pc, uint32_t stop_pc) {
  xprobe_dispatch_count(pc);

  const DispatchFrame frame{g_dispatch_mode, g_exec_phase};
  g_dispatch_mode = 1;
  g_exec_phase = 1;

  if (pc == RETURN_TO_HOST_PC) return dispatch_return_to_host(ctx, frame);

  const bool outside_window = !in_window(phys(pc));
  // A compiled function's entry hooks run here (their gate bit keeps such
  // dispatches off the quiet path); a function the game dispatch then
  // declines must not run them a second time.
  bool hooks_ran = false;
  if (outside_window && g_mod_dispatch_hooks_registered != 0 && dispatch_compiled_row(pc)) {
    if (mod_dispatch_hook(ctx, pc)) return finish_dispatch(ctx, pc, frame);
    hooks_ran = true;
  }
  if (outside_window) {
    int ran;
    if (__builtin_expect(g_lockstep_func_live != 0, 0)) {
      ran = dispatch_compiled_lockstep(ctx, pc);
    } else {
      // game_dispatch makes the code-unchanged test itself and runs nothing
      // when it fails, so one test serves the dispatch; the depth and phase
      // it briefly sees then were never observed.
      ++g_mixed_depth;
      g_exec_phase = 3;
      ran = game_dispatch(ctx, pc);
      g_exec_phase = 1;
      --g_mixed_depth;
    }
    if (ran) return finish_dispatch(ctx, pc, frame);
  }
  return dispatch_uncompiled(ctx, pc, stop_pc, frame, outside_window, hooks_ran);
}
}  // namespace

// The table of the game dispatch unit the dispatcher runs; with none handed
// over (span 0, no index) every PC falls to game_dispatch_row.
GameDispatchTable g_game_table{};

namespace {
// Moves whenever a table is handed over (or taken back).
uint32_t g_game_table_gen = 1;
}  // namespace

namespace {

// game_dispatch_row's answer, inline where the unit handed over its table.
inline const GameFunctionRow* compiled_row(uint32_t pc) {
  const GameDispatchTable* const t = &g_game_table;
  if (__builtin_expect(pc - t->base >= t->span, 0)) return t->index ? nullptr : game_dispatch_row(pc);
  const GameFunctionRow* const r = game_table_find(t, pc);
  return r ? game_table_unchanged(t, r) : nullptr;
}

// The quiet way to a compiled game entry, for a PC other than the per-frame
// counters' and the return-to-host sentinel, with no render window and no
// lockstep comparison armed. The mode, phase
// and depth are those the general way sets around game_dispatch.
// kHooks: mod hooks watch function entries, and a compiled entry asks them first.
template <bool kHooks = false>
[[gnu::always_inline]] inline int dispatch_quiet(CpuContext* ctx, uint32_t pc, uint32_t stop_pc) {
  const GameFunctionRow* const r = compiled_row(pc);
  const DispatchFrame frame{g_dispatch_mode, g_exec_phase};
  g_dispatch_mode = 1;
  if (!r) {
    g_exec_phase = 1;
    return dispatch_uncompiled(ctx, pc, stop_pc, frame, true, false);
  }
  if constexpr (kHooks) {
    if (mod_dispatch_hook(ctx, pc)) return finish_dispatch(ctx, pc, frame);
  }
  ++g_mixed_depth;
  g_exec_phase = 3;
  game_dispatch_run_inline(ctx, r, pc);
  --g_mixed_depth;
  if (finish_has_work(ctx)) {
    g_exec_phase = 1;
    return finish_dispatch_slow(ctx, pc, frame);
  }
  g_dispatch_mode = frame.saved_mode;
  g_exec_phase = frame.saved_phase;
  return 1;
}

// Those three PCs have their top bit set; a KSEG0 or KSEG1 PC other than
// them (an overlay's, above all) goes the quiet way as a KUSEG one does.
inline bool quiet_dispatch_pc(uint32_t pc) {
  return static_cast<int32_t>(pc) >= 0 || (pc != RETURN_TO_HOST_PC && !xprobe_dispatch_watched(pc));
}

inline bool quiet_dispatch_open(uint32_t pc, uint32_t gate_bits) {
  return (g_exec_gate & gate_bits) == 0 && quiet_dispatch_pc(pc);
}

// A dispatch with the game-entry checkpoint armed, a render window set, a
// lockstep comparison armed or mod entry hooks registered, or for one of the
// PCs the general way counts or turns back.
[[gnu::noinline]] int dispatch_call_gated(CpuContext* ctx, uint32_t pc, uint32_t stop_pc) {
  if (g_exec_gate & EXEC_GATE_GAME_ENTRY) game_entry_checkpoint_slow(ctx, pc);
  if (quiet_dispatch_open(pc, EXEC_GATE_QUIET_DISPATCH)) {
    if (g_exec_gate & EXEC_GATE_MOD_ENTRY_HOOKS) return dispatch_quiet<true>(ctx, pc, stop_pc);
    return dispatch_quiet(ctx, pc, stop_pc);
  }
  return dispatch_general(ctx, pc, stop_pc);
}
}  // namespace

void game_dispatch_table_register(const GameDispatchTable* table) {
  g_game_table = table ? *table : GameDispatchTable{};
  ++g_game_table_gen;
}

const GameFunctionRow* dispatch_compiled_row(uint32_t pc) {
  return compiled_row(pc);
}

int dispatch_call(CpuContext* ctx, uint32_t pc, uint32_t stop_pc) {
  // Below the cached limit the guard cannot fire; a limit not yet read (0)
  // sends every nested dispatch to the full test, which reads it.
  if (__builtin_expect(g_dispatch_depth > g_recursion_limit, 0)) recursion_guard_check();
  if (__builtin_expect(
          quiet_dispatch_open(pc, EXEC_GATE_QUIET_DISPATCH | EXEC_GATE_MOD_ENTRY_HOOKS | EXEC_GATE_GAME_ENTRY), 1))
    return dispatch_quiet(ctx, pc, stop_pc);
  return dispatch_call_gated(ctx, pc, stop_pc);
}

// The identity of the image the linked game unit was compiled from (physical
// start, length, CRC-32), when the unit carries one.
extern "C" const uint32_t game_image_identity[3] __attribute__((weak));

bool game_unit_made_from_image() {
  return game_image_identity == nullptr ||
         code_image_holds(game_image_identity[0], game_image_identity[1], game_image_identity[2]);
}

namespace {

bool game_unit_is_the_images() {
  return game_image_identity != nullptr && game_unit_made_from_image();
}

// The home alias segment_miss_record finds for a PC depends only on the
// compiled entries of the handed-over table, so it is remembered per PC until
// another table is handed over; a remembered miss is logged as the full
// record logs it, without asking the table again. Without a handed-over table
// every miss asks game_compiled_entry.
struct SegmentHome {
  uint32_t pc, home, table_gen;
};
SegmentHome g_segment_home[256];

void log_segment_miss(const CpuContext* ctx, uint32_t pc) {
  const uint32_t ra = ctx->gpr[31], sp = ctx->gpr[29], frame = static_cast<uint32_t>(g_frame_counter);
  if (!g_game_table.index) {
    segment_miss_record(pc, compiled_entry, ra, sp, frame);
    return;
  }
  SegmentHome& s = g_segment_home[(pc >> 2) & 0xFFu];
  if (s.pc == pc && s.table_gen == g_game_table_gen) {
    if (s.home) segment_miss_append_game(pc, s.home, ra, sp, frame);
    return;
  }
  s = SegmentHome{pc, segment_miss_record(pc, compiled_entry, ra, sp, frame), g_game_table_gen};
}

// The native attempts with the FP log on, then the interpreted run.
[[gnu::noinline]] int dispatch_fp_logged(CpuContext* ctx, uint32_t pc, uint32_t stop_pc, DispatchFrame frame,
                                         bool hooks_ran);
// The interpreted run of a dispatch that no compiled or native code took;
// fp_in: the registers at the dispatch when the run is to end with an FP
// record, else null.
[[gnu::noinline]] int dispatch_interpreted(CpuContext* ctx, uint32_t pc, uint32_t stop_pc, DispatchFrame frame,
                                           bool outside_window, bool hooks_ran, const OverlayRegsSnapshot* fp_in);

// Outside the render window: the segment-miss log, native overlay code, then
// the interpreter. Kept small, so a call that native code takes never pays
// for the interpreted run's frame.
[[gnu::noinline]] int dispatch_uncompiled(CpuContext* ctx, uint32_t pc, uint32_t stop_pc, DispatchFrame frame,
                                          bool outside_window, bool hooks_ran) {
  if (!outside_window) return dispatch_interpreted(ctx, pc, stop_pc, frame, false, hooks_ran, nullptr);
  if (dispatch_game_code(pc)) {
    log_segment_miss(ctx, pc);
    // A KSEG0 address is the same cached RAM as its KUSEG form, the form the
    // compiled rows are keyed by. An EXE linked at KSEG0 enters there and
    // calls through the pointers its code forms there: its compiled code
    // runs for them (logged as a miss all the same), or every such EXE would
    // run interpreted from its entry and behind each function pointer. Only
    // a unit compiled from the image start-up registered takes them: the
    // unchanged test compares RAM with that image, not with the unit's code,
    // and another program's KSEG0 code must not reach the rows of the demo.
    if ((pc >> 29) == 4 && !hooks_ran && !g_mod_dispatch_hooks_registered && game_unit_is_the_images()) {
      const uint32_t p = phys(pc);
      ++g_mixed_depth;
      g_exec_phase = 3;
      const int ran = game_dispatch(ctx, p);
      g_exec_phase = 1;
      --g_mixed_depth;
      if (ran) return finish_dispatch(ctx, pc, frame);
    }
  }
  if (__builtin_expect(overlay_fp_log_enabled() != 0, 0)) return dispatch_fp_logged(ctx, pc, stop_pc, frame, hooks_ran);
  if (overlay_dispatch(ctx, pc)) return finish_dispatch(ctx, pc, frame);
  return dispatch_interpreted(ctx, pc, stop_pc, frame, true, hooks_ran, nullptr);
}

int dispatch_fp_logged(CpuContext* ctx, uint32_t pc, uint32_t stop_pc, DispatchFrame frame, bool hooks_ran) {
  const uint32_t p = phys(pc);
  if ((p < 0x10000u || p >= g_overlay_region_floor || ram_interp_forced(p)) && overlay_page_has_native(p)) {
    OverlayRegsSnapshot snapshot;
    overlay_regs_snapshot(&snapshot, ctx);
    if (overlay_dispatch(ctx, pc)) {
      overlay_fp_record(pc, &snapshot, ctx, 1);
      return finish_dispatch(ctx, pc, frame);
    }
    return dispatch_interpreted(ctx, pc, stop_pc, frame, true, hooks_ran, &snapshot);
  }
  if (overlay_dispatch(ctx, pc)) return finish_dispatch(ctx, pc, frame);
  return dispatch_interpreted(ctx, pc, stop_pc, frame, true, hooks_ran, nullptr);
}

int dispatch_interpreted(CpuContext* ctx, uint32_t pc, uint32_t stop_pc, DispatchFrame frame, bool outside_window,
                         bool hooks_ran, const OverlayRegsSnapshot* fp_in) {
  const uint32_t p = phys(pc);
  DirtyBlockEntry* entry = nullptr;
  if (outside_window) {
    const bool code_range = interpretable_code(pc);
    const bool forced = ram_interp_forced(p) != 0;
    const bool low_or_high = p < 0x10000u || p >= g_overlay_region_floor;
    if (!forced && !code_range) {
      g_dispatch_mode = frame.saved_mode;
      g_exec_phase = frame.saved_phase;
      return 0;
    }
    if (low_or_high || forced) ++g_dirty_dispatches;
    g_interp_unsupported_flag = 0;
    if (!hooks_ran && g_mod_dispatch_hooks_registered && mod_dispatch_hook(ctx, pc))
      return finish_dispatch(ctx, pc, frame);
    entry = dirty_lookup(pc, p);
    if (entry) ++entry->hits;
    capture_mark(CAPTURE_DISPATCH, p);
    const uint32_t seg = pc >> 29;
    if (seg == 0)
      capture_mark(CAPTURE_KUSEG, p);
    else if (seg == 4)
      capture_mark(CAPTURE_KSEG0, p);
    else if (seg == 5)
      capture_mark(CAPTURE_KSEG1, p);
    if (entry && pc != g_last_stop_pc) {
      ++entry->entries;
      entry->occ_crc = overlay_occupancy_query(p, &entry->occ_ok);
      entry->ext_ra = ctx->gpr[31];
    }
  } else {
    g_interp_unsupported_flag = 0;
  }
  g_last_stop_pc = 0;

  uint32_t k = 0;  // instructions of this run
  auto end_run = [&](bool set_last_stop) {
    ++g_dirty_ram_blocks;
    if (entry) entry->insns += k;
    if (set_last_stop) g_last_stop_pc = ctx->pc;
  };
  auto tail = [&]() {
    interp_pending_load_commit(ctx);
    if (fp_in) overlay_fp_record(pc, fp_in, ctx, 0);
    return finish_dispatch(ctx, pc, frame);
  };

  // Entry poll: a pending interrupt gets its chance before the run starts.
  if (env_cached_flag(&g_env_entry_poll, "PSX_DIRTY_ENTRY_POLL", ENV_ON_UNLESS_ZERO)) {
    bool due = (g_i_stat & g_i_mask) != 0 && !irq_context_active() && (ctx->cop0[COP0_SR] & 0x401u) == 0x401u;
    if (!due) due = (++g_entry_poll_count % 64) == 0;
    if (due) {
      ctx->pc = pc;
      g_pump_mark = g_dirty_ram_insns;
      safepoint(ctx, pc);
      if (ctx->pc == 0) ctx->pc = pc;
      if (ctx->pc != pc) {
        ++g_dirty_ram_blocks;
        g_last_stop_pc = ctx->pc;
        return tail();
      }
    }
  }

  // The interpreted run.
  const uint8_t* const ram = g_ram_base;
  uint32_t cur = pc;
  uint32_t page = p >> 12;
  bool page_forced = ram_interp_forced(p) != 0;
  const bool mixed_allowed = outside_window && game_code_range_test(pc) != 0;
  const bool ends_at_transfer = !outside_window || ram_offset(pc) < 0x10000u;
  // Whether the plain run state holds (interp_inline::quiet_state): tested
  // again after anything that may have changed it, that is after every step
  // but a quiet one that called nothing and fell through on its page.
  bool quiet = false, quiet_known = false;
  // Whether a fall-through to the next word of the current page, other than
  // the stop PC, needs none of the tests below: the page is forced, above the
  // kernel area and holds no possible compiled entry. Kept with page and
  // page_forced.
  auto plain_fall_through = [&page_forced, mixed_allowed](uint32_t at) {
    const uint32_t base = at & ~0xFFFu;
    return page_forced && (base & 0x1FFFFFFFu) >= 0x10000u &&
           !(mixed_allowed && base < g_code_image_hi && base + 0x1000u > g_code_image_lo);
  };
  bool plain = plain_fall_through(cur);
  // Whether a transfer to t is offered to the hand-over to native code: it
  // takes only compiled entries (inside the code image) and is still asked
  // about the one target it counts.
  auto handover_candidate = [mixed_allowed](uint32_t t) {
    return mixed_allowed && (may_be_compiled(t) || t == 0x8001A954u);
  };
  // The control-transfer safe point for target t; true when execution goes on
  // at t (the resume PC then t), false when the run is to end.
  auto safepoint_keeps = [ctx](uint32_t t) {
    g_pump_mark = g_dirty_ram_insns;
    if (!safepoint_seen(t)) {
      interp_pending_load_commit(ctx);
      service_latched(ctx, t, SAFEPOINT_KIND_TRANSFER);
    }
    if (g_exec_resume_flag) return false;
    if (ctx->pc == 0) async_rfe_resume(ctx, t);
    if (!same_pc(ctx->pc, t)) return false;
    ctx->pc = t;
    return true;
  };
  // The steps of a control transfer to t up to the hand-over to native code;
  // false when they ended the run.
  auto transfer_safepoint = [&](uint32_t t, uint32_t tp) {
    if (t == 0 || !safepoint_keeps(t) || (stop_pc != 0 && t == stop_pc) || ends_at_transfer ||
        ram_offset(t) < 0x10000u || !((page_forced && (tp >> 12) == page) || ram_interp_forced(tp))) {
      end_run(true);
      return false;
    }
    return true;
  };
  for (uint32_t n = 0;; n = k) {
    // On a plain page the instructions that need none of the general step's
    // tests run in a loop of their own, up to a branch that ends it or to
    // whatever the step below must take.
    int run_status = interp_inline::kRunStopped;
    if (plain) {
      if (!quiet_known) quiet = interp_inline::quiet_state();
      quiet_known = false;
      if (quiet) {
        // The steps of a control transfer below for a target on this page
        // that the run can go on at: those that test only what the safe
        // point cannot change first, then the safe point and what follows it.
        // What stays fixed while the run lasts is copied in (the run calls
        // this through a reference).
        const bool may_chain = !ends_at_transfer && page_forced;
        auto chain = [ctx, n, stop_pc, page, may_chain, &cur, &safepoint_keeps, &handover_candidate,
                      &plain_fall_through](uint32_t executed) -> int {
          const uint32_t t = ctx->pc;
          const uint32_t kk = n + executed;
          if (!may_chain || g_exec_resume_flag || g_rfe_seen || t == 0 || t == stop_pc || ram_offset(t) < 0x10000u ||
              (phys(t) >> 12) != page || kk % 4096 == 0 || kk >= kGuard || g_mod_dispatch_hooks_registered ||
              handover_candidate(t))
            return interp_inline::kRunTransfer;
          if (!safepoint_keeps(t)) return interp_inline::kRunEnd;
          // What the steps after the hand-over tests read may have changed in the safe point.
          if (overlay_page_has_native(phys(t)) || g_mod_dispatch_hooks_registered || handover_candidate(t) ||
              !plain_fall_through(t))
            return interp_inline::kRunTransferAfterSafepoint;
          cur = t;
          return interp_inline::kRunContinue;
        };
        n += interp_inline::quiet_run(ctx, &cur, stop_pc, kGuard - 1 - n, &run_status, chain);
        k = n;
      }
    }
    if (run_status == interp_inline::kRunEnd) {
      end_run(true);
      return tail();
    }
    const bool run_transfer = run_status != interp_inline::kRunStopped;
    uint32_t word = 0;
    uint32_t next = cur + 4;
    int q = interp_inline::kQuietTransfer;
    if (!run_transfer) {
      std::memcpy(&word, ram + (ram_offset(cur) & 0x7FFFFCu), 4);
      if (!quiet_known) quiet = interp_inline::quiet_state();
      q = quiet ? interp_inline::quiet_step<false>(ctx, cur, word, quiet_known) : interp_inline::kQuietNotTaken;
    }
    quiet_known = q == interp_inline::kQuietDone;
    const bool general = !run_transfer && (q == interp_inline::kQuietNotTaken || q == interp_inline::kQuietTransfer);
    if (!general && !run_transfer) {
      // A quiet step is never refused, never an mtc0 and always falls through.
      ++g_dirty_ram_insns;
      k = n + 1;
      if (plain && (next & 0xFFFu) != 0 && next != stop_pc && k < kGuard) {
        cur = next;
        continue;
      }
    }
    const int r = q == interp_inline::kQuietTransfer          ? 1
                  : q != interp_inline::kQuietNotTaken        ? 0
                  : interp_inline::quick_step(ctx, cur, word) ? 0
                                                              : interp_step(ctx, cur, word, &next);
    if (general) {
      if (g_interp_unsupported_flag) {
        if (n == 0) {
          g_dispatch_mode = frame.saved_mode;
          g_exec_phase = frame.saved_phase;
          return 0;
        }
        ++g_interp_unsupported.midblock;
        g_interp_unsupported.entry = pc;
        g_interp_unsupported.entry_ra = ctx->gpr[31];
        g_interp_unsupported.entry_sp = ctx->gpr[29];
        g_interp_unsupported.entry_insns = n;
        g_interp_unsupported.last_pc = g_interp_last_unsupported.pc;
        g_interp_unsupported.last_insn = g_interp_last_unsupported.word;
        g_interp_unsupported.reason = g_interp_last_unsupported.reason;
        ctx->pc = 0;
        k = n;
        end_run(true);
        return tail();
      }
      ++g_dirty_ram_insns;
      // A software interrupt the guest enabled with this very instruction.
      if ((word & 0xFFE0F000u) == 0x40806000u && (ctx->cop0[COP0_SR] & ctx->cop0[COP0_CAUSE] & 0x300u) &&
          (ctx->cop0[COP0_SR] & 1u)) {
        const uint32_t resume = r == 0 ? next : (ctx->pc ? ctx->pc : cur + 4);
        const uint32_t latched = g_safepoint_latched_pc;
        ctx->pc = resume;
        g_safepoint_latched_pc = resume;
        interp_pending_load_commit(ctx);
        safepoint_service(ctx);
        g_safepoint_latched_pc = latched;
      }
      k = n + 1;
    }
    if (r == 0) {
      const uint32_t t = next;
      if (mixed_allowed && may_be_compiled(t) && game_compiled_unchanged(t)) {
        quiet_known = false;
        if (interp_mixed_owner_run(ctx, t)) {
          ++g_native_handoffs;
          end_run(true);
          return tail();
        }
      }
      if (stop_pc != 0 && t == stop_pc) {
        ++g_dirty_ram_blocks;
        if (entry) entry->insns += k;
        end_at_stop(ctx, stop_pc);
        return tail();
      }
      const uint32_t tp = phys(t);
      if (!g_interp_pending_load.active && tp < 0x10000u && kernel_patch_range_hit(tp) && kernel_bless_window(tp)) {
        ctx->pc = t;
        ++g_native_handoffs;
        end_run(true);
        return tail();
      }
      if ((page_forced && (tp >> 12) == page) || ram_interp_forced(tp)) {
        if ((tp >> 12) != page) {
          quiet_known = false;
          page = tp >> 12;
          page_forced = true;
          plain = plain_fall_through(t);
        }
        cur = t;
      } else if (interpretable_code(t) && !game_compiled_unchanged(t)) {
        quiet_known = false;
        page = tp >> 12;
        page_forced = false;
        plain = false;
        cur = t;
      } else {
        ctx->pc = t;
        const int redirected = dispatch_interp_safepoint(ctx, t, SAFEPOINT_KIND_HANDOVER);
        ++g_dirty_ram_blocks;
        if (entry) entry->insns += k;
        g_last_stop_pc = redirected ? ctx->pc : t;
        return tail();
      }
    } else {
      // After the run's own safe point for this transfer the steps go on at the
      // hand-over to native code.
      const bool after_safepoint = run_status == interp_inline::kRunTransferAfterSafepoint;
      if (!after_safepoint && g_exec_resume_flag) {
        end_run(false);
        return tail();
      }
      if (!after_safepoint) dispatch_exit_check(ctx);
      const uint32_t t = ctx->pc;
      const uint32_t tp = phys(t);
      if (!after_safepoint && !transfer_safepoint(t, tp)) return tail();
      if (overlay_page_has_native(tp) && overlay_dispatch(ctx, t)) {
        ++g_native_handoffs;
        end_run(false);
        return tail();
      }
      if (handover_candidate(t) && interp_mixed_owner_run(ctx, t)) {
        ++g_native_handoffs;
        end_run(true);
        return tail();
      }
      if (g_mod_dispatch_hooks_registered && mod_dispatch_hook(ctx, t)) {
        end_run(true);
        return tail();
      }
      page = tp >> 12;
      page_forced = true;
      plain = plain_fall_through(t);
      cur = t;
      if (k % 4096 == 0) {
        dbg_dispatch();
        dispatch_trace_hook();
      }
    }
    if (k >= kGuard) {
      g_interp_unsupported.last_pc = cur;
      g_interp_unsupported.last_insn = interp_fetch_word(cur);
      g_interp_unsupported.reason = "instruction guard";
      ++g_dirty_guard_yields;
      ++g_dirty_ram_blocks;
      ctx->pc = cur;
      if (entry) entry->insns += kGuard;
      g_last_stop_pc = cur;
      if (g_dirty_ram_insns - g_pump_mark >= 4096) {
        g_pump_mark = g_dirty_ram_insns;
        interp_pending_load_commit(ctx);
        const int32_t kind = g_safepoint_kind;
        g_safepoint_kind = SAFEPOINT_KIND_GUARD;
        g_safepoint_latched_pc = cur;
        safepoint_service(ctx);
        if (cur != 0 && ctx->pc == 0) async_rfe_resume(ctx, cur);
        g_safepoint_latched_pc = 0;
        g_safepoint_kind = kind;
      }
      return tail();
    }
  }
}

}  // namespace

// ---- render passes -----------------------------------------------------------------

int render_pass_run_range(CpuContext* ctx, uint32_t lo, uint32_t hi, uint64_t budget) {
  if (!ctx || g_render_window[0] != 0 || g_render_window[1] != 0 || (lo ^ hi) > 0x1FFFFFFFu || (lo & 3) || (hi & 3) ||
      phys(lo) >= phys(hi)) {
    g_render_run_result = {6, lo, lo, hi, 0, 0, 0};
    return 0;
  }
  g_render_window[0] = phys(lo);
  g_render_window[1] = phys(hi);
  ctx->pc = lo;
  const uint64_t start_insns = g_dirty_ram_insns;
  uint32_t pc = lo;
  uint32_t ra = ctx->gpr[31];
  uint32_t code = 0, returned = 0;
  while (pc != hi) {
    if (pc == 0) {
      code = 1;
      break;
    }
    if (g_exec_resume_flag) {
      code = 3;
      break;
    }
    if (in_window(phys(pc))) {
      if (g_dirty_ram_insns - start_insns > budget) {
        code = 4;
        break;
      }
      if (!dispatch_call(ctx, pc, hi)) {
        code = 5;
        break;
      }
      pc = ctx->pc;
      ra = ctx->gpr[31];
      continue;
    }
    const uint32_t site = phys(ra - 8);
    const uint32_t w = interp_fetch_word(ra - 8);
    const bool call_site =
        in_window(site) && (ra == hi || in_window(phys(ra))) && ((w >> 26) == 3 || ((w >> 26) == 0 && (w & 63) == 9));
    if (!call_site) {
      code = 2;
      break;
    }
    ctx->pc = 0;
    biosmod_call(ctx, pc, ra);
    if (g_exec_resume_flag) {
      code = 3;
      break;
    }
    if (ctx->pc != 0 && ctx->pc != ra) {
      code = 7;
      returned = ctx->pc;
      break;
    }
    ctx->pc = ra;
    pc = ra;
    ra = ctx->gpr[31];
  }
  g_render_window[0] = g_render_window[1] = 0;
  interp_pending_load_commit(ctx);
  if (code) {
    g_render_run_result = {code, pc, lo, hi, ra, returned, g_dirty_ram_insns - start_insns};
    return 0;
  }
  return 1;
}

void render_window_get(uint32_t* lo, uint32_t* hi) {
  if (lo) *lo = g_render_window[0];
  if (hi) *hi = g_render_window[1];
}

void render_window_set(uint32_t lo, uint32_t hi) {
  g_render_window[0] = lo;
  g_render_window[1] = hi;
}

void render_pass_stats_get(RenderRunResult* out) {
  if (out) *out = g_render_run_result;
}

// ---- game entry -----------------------------------------------------------------------

void game_entry_arm(uint32_t pc) {
  g_game_entry_pc = phys(pc);
  g_game_entered = 0;
}

int game_entry_reached() {
  return static_cast<int>(g_game_entered);
}

int game_entry_set(int flag) {
  g_game_entered = flag ? 1 : 0;
  return static_cast<int>(g_game_entered);
}

namespace {
void game_entry_fire(CpuContext* ctx) {
  g_game_entered = 1;
  code_region_floor_fix();
  ram_clear_low16();
  cdrom_apply_speed_divisor();
  savestate_boot_capture(ctx);
}

void game_entry_checkpoint_slow(CpuContext* ctx, uint32_t pc) {
  if (phys(pc) == g_game_entry_pc ||
      (code_image_registered() && game_code_range_test(pc) && game_compiled_unchanged(pc)))
    game_entry_fire(ctx);
}
}  // namespace

void game_entry_checkpoint(CpuContext* ctx, uint32_t pc) {
  if (g_exec_gate & EXEC_GATE_GAME_ENTRY) game_entry_checkpoint_slow(ctx, pc);
}

void game_entry_checkpoint_force(CpuContext* ctx) {
  if (!g_game_entered) game_entry_fire(ctx);
}

int guest_pc_is_resumable(uint32_t pc) {
  return pc != 0 && pc != RETURN_TO_HOST_PC;
}

// ---- accessors ----------------------------------------------------------------------------

uint32_t dispatch_mode_get() {
  return g_dispatch_mode;
}
int32_t dispatch_owner_get() {
  return g_exec_phase;
}

uint64_t interp_count_mark() {
  g_pump_mark = g_dirty_ram_insns;
  g_entry_poll_count = 0;
  return g_pump_mark;
}

void interp_load_delay_flush(uint32_t* regs) {
  PendingLoadRecord& pl = g_interp_pending_load;
  if (!regs || !pl.active) return;
  pl.active = 0;
  if (pl.reg != 0) regs[pl.reg & 31] = pl.value;
  regs[0] = 0;
}

void interp_load_delay_clear() {
  g_interp_pending_load = {0, 0, 0, 0};
}

void interp_load_delay_save(PendingLoadRecord* out) {
  if (out) *out = g_interp_pending_load;
}

void interp_load_delay_restore(const PendingLoadRecord* in) {
  if (in) g_interp_pending_load = *in;
}

int callret_watch_pending() {
  return g_callret_watch.lo < g_callret_watch.hi ? 1 : 0;
}

uint32_t guest_frame_counter() {
  return static_cast<uint32_t>(g_frame_counter);
}
uint64_t guest_cycle_now() {
  return cycle_now();
}

uint64_t host_profile_sample_count() {
  return 0;
}
int host_profile_sample_at(uint64_t, void*) {
  return 0;
}
