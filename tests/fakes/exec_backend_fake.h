#pragma once
// Recording fake of the active BIOS backend's entries (what
// biosmod_enter_exception and biosmod_call reach) and of the recompiled game
// code's lookups, for tests of the dispatcher, the interpreter and the
// scheduler. With nothing set: the backend runs nothing, no game function is
// compiled, and the game code range is the real one.
#include <cstdint>

#include "include/psx_runtime.h"

struct ExecBackendFake {
  void (*enter_exception)(CpuContext* ctx, uint32_t pc);
  void (*call)(CpuContext* ctx, uint32_t target, uint32_t return_pc);
  // A compiled game function exists at exactly this PC (segment bits
  // included); 0 for none.
  uint32_t compiled_pc;
  // Runs the compiled function at compiled_pc (called through game_dispatch).
  void (*compiled_fn)(CpuContext* ctx);
  // A generated game unit's lookups (its prefixed game_dispatch_row), which
  // then answer for every PC in place of compiled_pc.
  const GameFunctionRow* (*unit_row)(uint32_t pc);
  int (*unit_compiled_entry)(uint32_t pc);
};

// Installs the fake as the active backend's entries with this behaviour (null:
// record only). Resets the counters. Activating a BIOS module replaces it.
void exec_backend_fake_set(const ExecBackendFake* fake);

struct ExecBackendCounts {
  uint32_t enter_calls;
  uint32_t last_enter_pc;
  uint32_t call_calls;
  uint32_t game_dispatches;
};
const ExecBackendCounts& exec_backend_fake_counts();
