#pragma once
// Dispatcher: decides how a guest PC runs when no direct compiled call takes
// it (compiled game function, native overlay, mod hook, or an interpreted run),
// and keeps the counters and records of the interpreted runs.
#include <cstdint>

#include "psx_runtime.h"

enum : uint32_t { RETURN_TO_HOST_PC = 0x80000048u };

// Safe-point kinds this code passes in g_safepoint_kind.
enum : int32_t {
  SAFEPOINT_KIND_TRANSFER = 1,
  SAFEPOINT_KIND_STOP_PC = 2,
  SAFEPOINT_KIND_HANDOVER = 3,
  SAFEPOINT_KIND_GUARD = 4,
  SAFEPOINT_KIND_INTERP_RETURN = 5,
  SAFEPOINT_KIND_PUMP = 6
};

struct DirtyBlockEntry {
  uint32_t pc;  // physical entry address; 0 = free slot
  uint64_t hits;
  uint64_t insns;
  uint64_t entries;
  uint32_t occ_crc;
  uint8_t occ_ok;
  uint32_t ext_ra;
};
enum : uint32_t { DIRTY_BLOCK_SLOTS = 1u << 18, DIRTY_BLOCK_PROBES = 128 };
// Allocated on first use; null before.
extern DirtyBlockEntry* g_dirty_block_table;

// An entry PC of interpreted runs (physical), with the instructions its runs
// executed and how many runs started there.
struct InterpretedEntry {
  uint32_t pc;
  uint64_t insns, runs;
};
// The entries of interpreted runs inside the registered text image, the most
// instructions first (equal counts: the lower PC first); at most `max` of
// them go to `out`, and their number is returned. Neither allocates nor
// locks, so a crash handler may call it.
uint32_t interpreted_text_entries(InterpretedEntry* out, uint32_t max);

struct PcZeroRecord {
  uint64_t count;
  uint32_t addr, ra, in_exc, dirty_safe;
  uint64_t async_rfe;  // g_async_rfe_fire when the first one happened
};
struct InterpUnsupportedRecord {
  uint64_t midblock;  // count of runs aborted after their first instruction
  uint32_t entry, entry_ra, entry_sp;
  uint64_t entry_insns;
  uint32_t last_pc, last_insn;
  const char* reason;
};
struct RenderRunResult {
  uint32_t code, pc, lo, hi, ra, returned_pc;
  uint64_t instructions;
};

extern uint64_t g_dirty_ram_blocks;
extern uint64_t g_dirty_ram_insns;
extern uint64_t g_dirty_dispatches;
extern uint64_t g_dirty_ram_aborts;
extern uint64_t g_dirty_guard_yields;
extern uint64_t g_native_handoffs;
extern uint64_t g_dirty_pump_max_gap;
extern uint64_t g_dirty_pump_count;
extern uint64_t g_pump_mark;
extern uint32_t g_entry_poll_count;
extern uint32_t g_last_stop_pc;
extern uint64_t g_async_rfe_fire;
extern uint32_t g_async_rfe_resume_pc;  // the PC the last one put back
extern uint64_t g_reach_dirty;
extern uint64_t g_reach_traps;   // the return-to-host address reached outside an interrupt
extern uint64_t g_reach_async;   // ... and inside one (left through the escape)
extern PcZeroRecord g_pczero;
// A safe point's service returned from an interrupt with the resume PC
// cleared (an rfe taken asynchronously): the caller puts its own PC back.
inline void async_rfe_resume(CpuContext* ctx, uint32_t pc) {
  ctx->pc = pc;
  g_async_rfe_resume_pc = pc;
  ++g_async_rfe_fire;
}
extern InterpUnsupportedRecord g_interp_unsupported;
extern uint32_t g_dispatch_mode;
extern int32_t g_mixed_depth;
extern int32_t g_recursion_limit;
extern int32_t g_exec_phase;      // 1 interpreter, 3 compiled code
extern int32_t g_dispatch_depth;  // nesting of the BIOS dispatcher
extern uint32_t g_current_func;   // key of the last BIOS dispatch-table hit
extern uint64_t g_dispatch_static_hits;
extern uint64_t g_bail_first;
extern uint64_t g_bail_flattened;
extern uint64_t g_bail_resolved;
// The render window {lo, hi} keeps EXEC_GATE_RENDER_WINDOW: with hi 0 no
// target can lie inside it.
struct RenderWindowRule {
  static void update();
};
extern WatchedWord<RenderWindowRule> g_render_window[2];
extern RenderRunResult g_render_run_result;
// The game-entry checkpoint's state keeps EXEC_GATE_GAME_ENTRY: the
// checkpoint has work only while an entry is armed and not yet reached.
struct GameEntryRule {
  static void update();
};
extern WatchedWord<GameEntryRule> g_game_entry_pc;
extern WatchedWord<GameEntryRule> g_game_entered;
extern int32_t g_precise_slice_active;  // a precise slice runs (set by the precise slice)

int dispatch_call(CpuContext* ctx, uint32_t pc, uint32_t stop_pc);
// The row dispatch_call's compiled path runs for pc: game_dispatch_row's
// answer, found in the table the game dispatch unit handed over.
const GameFunctionRow* dispatch_compiled_row(uint32_t pc);
// Whether the linked game unit was compiled from the registered text image
// (the identity it carries of its image: start, length, CRC-32); a unit that
// carries none is taken as made from it.
bool game_unit_made_from_image();
// The table the game dispatch unit handed over (no index: none was).
extern GameDispatchTable g_game_table;
// game_code_range_test's answer, inline where the unit handed its table over.
inline bool dispatch_game_code(uint32_t pc) {
  return g_game_table.index ? game_table_code_test(&g_game_table, pc) != 0 : game_code_range_test(pc) != 0;
}
int dispatch_interp_safepoint(CpuContext* ctx, uint32_t pc, uint32_t kind);
uint32_t interp_fetch_word(uint32_t pc);
// Code stored in the SPU's registers (0x1F801C00-0x1F801FFF) and the DMA
// controller's (0x1F801080-0x1F8010FF) runs on the console, each word being
// what a load of the register answers; the rest of the I/O page and the
// scratchpad end a fetch in a bus error.
bool io_code_runs(uint32_t phys);
// Runs the code at an address where io_code_runs holds, interpreted, up to
// its first transfer: the resume PC is then where execution goes on. A
// resume PC of 0 (without an escape) ends the program with a fatal naming
// the address: there is nothing the dispatcher could run there.
void dispatch_io_code(CpuContext* ctx, uint32_t pc);

int render_pass_run_range(CpuContext* ctx, uint32_t lo, uint32_t hi, uint64_t budget);
void render_window_get(uint32_t* lo, uint32_t* hi);
void render_window_set(uint32_t lo, uint32_t hi);
void render_pass_stats_get(RenderRunResult* out);

void game_entry_arm(uint32_t pc);
int game_entry_reached();
int game_entry_set(int flag);
void game_entry_checkpoint(CpuContext* ctx, uint32_t pc);
void game_entry_checkpoint_force(CpuContext* ctx);
int guest_pc_is_resumable(uint32_t pc);

uint32_t dispatch_mode_get();
int32_t dispatch_owner_get();
uint64_t interp_count_mark();
void interp_load_delay_flush(uint32_t* regs);
void interp_load_delay_clear();
struct PendingLoadRecord;
void interp_load_delay_save(PendingLoadRecord* out);
void interp_load_delay_restore(const PendingLoadRecord* in);
int callret_watch_pending();
uint32_t guest_frame_counter();
uint64_t guest_cycle_now();

uint64_t host_profile_sample_count();
int host_profile_sample_at(uint64_t i, void* out16);

// Recursion limit from PSX_RECURSION_LIMIT (cached).
int32_t dispatch_recursion_limit();
