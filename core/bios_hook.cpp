/*
 * Answers BIOS event calls made through vector 0xB0 on the host, working on the event table in
 * guest memory, and can skip the shell once. bios_call_hooks_config chooses the tiers and installs
 * the hook pointer through which the dispatcher offers calls. A return of 1 means the call is done
 * with its result in gpr[2]; 0 leaves it to the BIOS code. Vector calls and the shell skip go into
 * a ring that folds recent repeats together and is read back by sequence number.
 */
#include "core/bios_hook.h"

#include <memory>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/dispatch_services.h"
#include "core/events.h"
#include "core/hooks/bios_backend.h"

BiosCallHook g_bios_call_hook = nullptr;

namespace {

int g_fallback = 0;
int g_boot_skip = 0;
int g_boot_skip_fired = 0;

// 16,384 entries: allocated on the first traced call.
std::unique_ptr<BiosCallTraceEntry[]> g_trace;
// Sequence number of the next new entry; a merged repeat does not advance it.
uint64_t g_trace_total = 0;

uint32_t read_word(uint32_t address) {
  uint32_t v = 0;
  bus_peek32(address, &v);
  return v;
}

uint32_t current_tcb() {
  const uint32_t ptr = read_word(0xA0000108u);
  if (ptr == 0 || (ptr & 0x1FFFFFFFu) >= g_ram_size) return 0;
  return read_word(ptr | 0xA0000000u);
}

struct EventTable {
  uint32_t base;
  uint32_t count;
};

bool event_table(EventTable* t) {
  const uint32_t base = read_word(BIOS_EVENT_TABLE_PTR);
  const uint32_t size = read_word(BIOS_EVENT_TABLE_SIZE);
  // The size is in bytes. A refused table makes the hook decline, so the BIOS code handles the
  // call itself.
  if (base == 0 || size < BIOS_EVCB_SIZE || size >= 0x1C01Cu) return false;
  t->base = base;
  t->count = size / BIOS_EVCB_SIZE;
  return true;
}

uint32_t block_addr(const EventTable& t, uint32_t index) {
  return t.base + index * BIOS_EVCB_SIZE;
}

void deliver(CpuContext* ctx, const EventTable& t) {
  const uint32_t cls = ctx->gpr[4], spec = ctx->gpr[5];
  for (uint32_t i = 0; i < t.count; ++i) {
    const uint32_t b = block_addr(t, i);
    // Only blocks in state 0x2000 match, and the scan goes on after a match, so one call can
    // deliver to several blocks.
    if (bus_read32(b + 4) != 0x2000u || bus_read32(b) != cls || bus_read32(b + 8) != spec) continue;
    const uint32_t mode = bus_read32(b + 12);
    if (mode == 0x1000u) {
      const uint32_t handler = bus_read32(b + 16);
      const uint32_t ret = g_active_bios_image.deliver_event_ret;
      if (handler != 0 && ret != 0) {
        // The handler runs as a nested guest call that ends at ret. ra must be put back because
        // the dispatcher resumes the guest at gpr[31] once the hook returns 1.
        const uint32_t saved_ra = ctx->gpr[31];
        const int32_t saved_phase = g_exec_phase;
        ctx->gpr[31] = ret;
        g_exec_phase = 3;
        biosmod_call(ctx, handler, ret);
        g_exec_phase = saved_phase;
        ctx->gpr[31] = saved_ra;
      }
    } else if (mode == 0x2000u) {
      // No handler runs in this mode: the block is marked 0x4000 for function 0x0B to find, and
      // further deliveries pass it by until then.
      bus_write32(b + 4, 0x4000u);
    }
  }
}

// Performs one of the six event calls; false for any other function. The
// calls on one block refuse an index past the table: the guest's handle is
// outside input and must not reach the memory after the table.
bool event_call(CpuContext* ctx, const EventTable& t, uint32_t fn, uint32_t* v0) {
  const uint32_t index = ctx->gpr[4] & 0xFFFFu;
  const bool in_range = index < t.count;
  switch (fn) {
    case 0x07:
      deliver(ctx, t);
      *v0 = 0;
      cycle_charge_scaled(36 + 12 * t.count);
      return true;
    case 0x08: {
      for (uint32_t i = 0; i < t.count; ++i) {
        const uint32_t b = block_addr(t, i);
        if (bus_read32(b + 4) != 0) continue;
        bus_write32(b, ctx->gpr[4]);
        bus_write32(b + 8, ctx->gpr[5]);
        bus_write32(b + 12, ctx->gpr[6]);
        bus_write32(b + 16, ctx->gpr[7]);
        // Opened but not yet enabled: deliver ignores the block until function 0x0C moves it to
        // 0x2000.
        bus_write32(b + 4, 0x1000u);
        *v0 = BIOS_EVENT_HANDLE | i;
        // The charge grows with the blocks searched: taking index 0 costs 46, index 2 costs 58.
        cycle_charge_scaled(40 + 6 * (i + 1));
        return true;
      }
      *v0 = 0xFFFFFFFFu;
      cycle_charge_scaled(40 + 6 * t.count);
      return true;
    }
    case 0x09:
      if (in_range) bus_write32(block_addr(t, index) + 4, 0);
      *v0 = in_range ? 1 : 0;
      cycle_charge_scaled(36);
      return true;
    case 0x0B: {
      *v0 = 0;
      // Testing consumes the event: the state drops back to 0x2000, so one delivery is reported
      // once.
      if (in_range && bus_read32(block_addr(t, index) + 4) == 0x4000u) {
        bus_write32(block_addr(t, index) + 4, 0x2000u);
        *v0 = 1;
      }
      cycle_charge_scaled(40);
      return true;
    }
    case 0x0C:
    case 0x0D:
      *v0 = in_range ? 1 : 0;
      if (in_range) bios_event_state_set(ctx, block_addr(t, index), fn == 0x0C ? 0x2000u : 0x1000u);
      cycle_charge_scaled(40);
      return true;
    default:
      return false;
  }
}

}  // namespace

void bios_call_hooks_config(int kernel_tier, int boot_tier) {
  // A tier stays off when the image lacks the address it needs. With both off the hook pointer is
  // null and the dispatcher offers nothing.
  g_fallback = kernel_tier && g_active_bios_image.deliver_event_ret != 0;
  g_boot_skip = boot_tier && g_active_bios_image.shell_entry_phys != 0;
  g_boot_skip_fired = 0;
  g_bios_call_hook = (g_fallback || g_boot_skip) ? bios_call_hook : nullptr;
}

void bios_event_state_set(CpuContext*, uint32_t block, uint32_t status) {
  // State 0 marks a free block; changing it would make the block look open and hide it from the
  // search in function 0x08.
  if (bus_read32(block + 4) != 0) bus_write32(block + 4, status);
}

int bios_call_hook(CpuContext* ctx, uint32_t pc) {
  const uint32_t shell = g_active_bios_image.shell_entry_phys;
  if (!bios_call_hook_may_take(pc, shell)) return 0;
  const uint32_t fn = ctx->gpr[9];
  if (pc == 0xA0 || pc == 0xC0) {
    bios_call_trace(pc, fn, ctx, 0, BIOS_ROUTE_BIOS);
    return 0;
  }
  if (pc == 0xB0) {
    EventTable t{};
    uint32_t v0 = 0;
    // A function outside the six is turned down before any guest write, so the BIOS code receives
    // the call unchanged.
    if (g_fallback && event_table(&t) && event_call(ctx, t, fn, &v0)) {
      ctx->gpr[2] = v0;
      bios_call_trace(pc, fn, ctx, v0, BIOS_ROUTE_HOST);
      return 1;
    }
    bios_call_trace(pc, fn, ctx, 0, BIOS_ROUTE_BIOS);
    return 0;
  }
  // Taking the call makes the shell appear to return 0 to its caller at once. The flag limits this
  // to one time per configuration.
  if (shell != 0 && pc == shell && g_boot_skip && !g_boot_skip_fired && !game_entry_reached()) {
    g_boot_skip_fired = 1;
    ctx->gpr[2] = 0;
    bios_call_trace(pc, 0, ctx, 0, BIOS_ROUTE_BOOT_SKIP);
    return 1;
  }
  return 0;
}

void bios_call_trace(uint32_t vec, uint32_t fn, CpuContext* ctx, uint32_t result, uint8_t route) {
  if (!g_trace) g_trace = std::make_unique<BiosCallTraceEntry[]>(BIOS_TRACE_RING_SIZE);
  const uint32_t* r = ctx->gpr;
  const uint32_t tcb = current_tcb();
  const uint8_t exc = irq_context_active() ? 1 : 0;
  const uint64_t window = BIOS_TRACE_MERGE_WINDOW;
  // Capped at the entries written so far, so that g_trace_total - k cannot wrap below zero.
  const uint64_t back = g_trace_total < window ? g_trace_total : window;
  for (uint64_t k = 1; k <= back; ++k) {
    BiosCallTraceEntry& e = g_trace[(g_trace_total - k) % BIOS_TRACE_RING_SIZE];
    if (e.vec == vec && e.fn == fn && e.route == route && e.a0 == r[4] && e.a1 == r[5] && e.a2 == r[6] &&
        e.a3 == r[7] && e.ra == r[31] && e.v0 == result && e.tcb == tcb && e.exc == exc) {
      ++e.repeat;
      e.cycle_last = cycle_now();
      return;
    }
  }
  BiosCallTraceEntry& e = g_trace[g_trace_total % BIOS_TRACE_RING_SIZE];
  const uint64_t now = cycle_now();
  e = BiosCallTraceEntry{g_trace_total, now, now, vec, fn, r[4], r[5], r[6], r[7], r[31], result, 1, tcb, route, exc};
  ++g_trace_total;
}

const char* bios_mode_name() {
  return g_fallback ? "HLE (LLE fallback)" : "LLE (recompiled BIOS)";
}

int bios_hle_fallback_active() {
  return g_fallback;
}

int bios_boot_skip_enabled() {
  return g_boot_skip;
}

int bios_boot_turbo_active() {
  // Stays true after the skip has fired, until the game entry is reached.
  return g_boot_skip && !game_entry_reached();
}

uint64_t hle_dump_ring() {
  return g_trace_total;
}

const BiosCallTraceEntry* hle_dump_helper(uint64_t seq) {
  // Refuses entries not yet written or already overwritten: with a total of 20,000, sequence 3,616
  // is the oldest still held.
  if (!g_trace || seq >= g_trace_total || g_trace_total - seq > BIOS_TRACE_RING_SIZE) return nullptr;
  return &g_trace[seq % BIOS_TRACE_RING_SIZE];
}

void bios_call_hook_reset() {
  g_fallback = g_boot_skip = g_boot_skip_fired = 0;
  g_bios_call_hook = nullptr;
  g_trace_total = 0;
  if (g_trace) std::fill_n(g_trace.get(), BIOS_TRACE_RING_SIZE, BiosCallTraceEntry{});
}
