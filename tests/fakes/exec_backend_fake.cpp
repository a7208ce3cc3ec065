/*
 * Routes the BIOS entries and the game-code lookups to callbacks a test installs, counting calls
 * on the way. A compiled function comes either from unit_row, which takes precedence, or from a
 * match on compiled_pc; game_dispatch looks up the row and then runs it. Call
 * exec_backend_fake_set first, as it also zeroes the counters.
 */
#include "fakes/exec_backend_fake.h"

#include "core/dispatch_services.h"

namespace {
ExecBackendFake g_fake{};
ExecBackendCounts g_counts{};

void fake_enter(CpuContext* ctx, uint32_t pc) {
  ++g_counts.enter_calls;
  g_counts.last_enter_pc = pc;
  if (g_fake.enter_exception) g_fake.enter_exception(ctx, pc);
}

void fake_call(CpuContext* ctx, uint32_t target, uint32_t return_pc) {
  ++g_counts.call_calls;
  if (g_fake.call) g_fake.call(ctx, target, return_pc);
}
}  // namespace

void exec_backend_fake_set(const ExecBackendFake* fake) {
  g_fake = fake ? *fake : ExecBackendFake{};
  g_counts = {};
  g_active_bios_entries = {fake_enter, fake_call};
}

const ExecBackendCounts& exec_backend_fake_counts() {
  return g_counts;
}

int game_code_range_test(uint32_t address) {
  // The mask drops segment and page-offset bits, and the unsigned subtraction wraps for addresses
  // below 0x10000, so one compare covers both ends: 0x80010000 gives 0 and passes, 0x80097000
  // gives 0x87000 and fails.
  return ((address & 0x1FFFF000u) - 0x10000u) < 0x87000u;
}

int game_compiled_unchanged(uint32_t pc) {
  if (g_fake.unit_row) return g_fake.unit_row(pc) != nullptr;
  return g_fake.compiled_pc != 0 && pc == g_fake.compiled_pc;
}

int game_compiled_entry(uint32_t pc) {
  if (g_fake.unit_compiled_entry) return g_fake.unit_compiled_entry(pc);
  return game_compiled_unchanged(pc);
}

namespace {
void fake_compiled(CpuContext* ctx) {
  ++g_counts.game_dispatches;
  // Cleared before the callback, so a pc that compiled_fn sets survives.
  ctx->pc = 0;
  if (g_fake.compiled_fn) g_fake.compiled_fn(ctx);
}
GameFunctionRow g_fake_row{};
}  // namespace

const GameFunctionRow* game_dispatch_row(uint32_t pc) {
  if (g_fake.unit_row) {
    const GameFunctionRow* r = g_fake.unit_row(pc);
    // Counted at lookup, because a unit's row does not go through fake_compiled, which counts on
    // the other path.
    if (r) ++g_counts.game_dispatches;
    return r;
  }
  if (!game_compiled_unchanged(pc)) return nullptr;
  // The single row is overwritten by the next successful lookup, so callers must not keep the
  // pointer.
  g_fake_row = {pc, 0, 0, 1, fake_compiled};
  return &g_fake_row;
}

int game_dispatch(CpuContext* ctx, uint32_t pc) {
  const GameFunctionRow* r = game_dispatch_row(pc);
  if (!r) return 0;
  game_dispatch_run(ctx, r, pc);
  return 1;
}
