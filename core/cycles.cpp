// Guest clock and CPU timing models.
#include "core/cycles.h"

#include <climits>
#include <cstring>

#include "core/env.h"
#include "core/events.h"
#include "core/exec_links.h"
#include "core/units.h"
#include "core/vsync_hle.h"

// The gate bits of the switches' start values: the idle skip, the
// instruction cache and the load delay start unread.
uint32_t g_exec_gate = EXEC_GATE_IDLE_SKIP | EXEC_GATE_ICACHE_OFF | EXEC_GATE_LOAD_DELAY_OFF;
ExecGateSwitch<int32_t, EXEC_GATE_DEVICE_SERVICE> g_device_service_active{0};
ExecGateSwitch<int32_t, EXEC_GATE_CONSERVATIVE> g_event_step_conservative{0};
ExecGateSwitch<int32_t, EXEC_GATE_SANDBOX> g_event_step_suppressed{0};
ExecGateSwitch<uint32_t, EXEC_GATE_SCALED> g_cycle_scale{0x10000};
ExecGateSwitch<int32_t, EXEC_GATE_LOAD_DELAY_OFF> g_load_delay_enabled{ENV_UNREAD};
ExecGateSwitch<int32_t, EXEC_GATE_ICACHE_OFF> g_icache_enabled{-1};

extern "C" {

uint64_t g_guest_cycles = 0;
int32_t g_devices_touched = 1;
uint64_t g_next_event_cycle = 0;
uint64_t g_devices_synced_cycle = 0;
uint32_t g_cycle_batch = 0;
uint32_t g_cycle_batch_limit = 0;
uint32_t g_guest_call_depth = 0;
uint32_t g_cycle_scale_frac = 0;

int32_t g_mmio_wait_enabled = ENV_UNREAD;
int64_t g_poll_proof_cycles = INT64_MIN;
int32_t g_icache_env = ENV_UNREAD;

uint32_t g_icache_tags[ICACHE_WORDS];
uint32_t g_icache_snapshot[ICACHE_WORDS];
uint32_t g_icache_live_backup[ICACHE_WORDS];
int32_t g_icache_snapshot_state = 0;

uint64_t g_cycle_replay_saved = 0;
int32_t g_cycle_replay_armed = 0;

uint64_t cycle_now(void) {
  return g_guest_cycles + g_cycle_batch;
}

namespace {

// The steps of cycle_charge_pending and charge_access_wait, inline where
// charge_load_delay makes them on every load (a polling loop's in particular).
[[gnu::always_inline]] inline void charge_pending_steps(uint32_t n) {
  uint32_t batch = g_cycle_batch;
  if (batch != 0) {
    g_cycle_batch = 0;
    g_cycle_batch_limit = 0;
    uint32_t sum = batch + n;
    if (sum < batch) {
      // The two parts do not fit in 32 bits: charge the batch on its own.
      g_guest_cycles += batch;
      gen_cycle_due_test();
    } else {
      n = sum;
      if (n == 0) return;
    }
  }
  if (g_event_step_conservative || g_ovl_verify_replaying) {
    cycle_charge_slow(n);
    return;
  }
  g_guest_cycles += n;
  gen_cycle_due_test();
}

}  // namespace

void cycle_charge_pending(uint32_t n) {
  charge_pending_steps(n);
}

void cycle_charge_scaled(uint32_t n) {
  if (g_cycle_scale != 0x10000u) {
    n = gen_cycle_scale_count(n);
    if (n == 0) return;
  }
  cycle_charge_pending(n);
}

void cycle_fold_pending(void) {
  gen_cycle_flush();
}

void cycle_charge_slow(uint32_t n) {
  if (g_ovl_verify_replaying) {
    if (g_cycle_replay_armed) g_guest_cycles += n;
    return;
  }
  if (n == 0) return;
  if (g_event_step_suppressed) {
    g_guest_cycles += n;
    if (g_guest_cycles >= g_next_event_cycle) timing_sandbox_step();
    return;
  }
  if (g_event_step_conservative) {
    const CoreUnitOps& u = g_core_units;
    u.vblank_service();
    for (uint32_t i = 0; i < n; ++i) {
      g_guest_cycles += 1;
      u.sio_event_service(1);
      u.cdrom_event_service(1);
      u.dma_advance(1);
      u.timer_advance(1);
      u.vblank_advance(1);
      u.spu_sample_event_service();
      u.vblank_service();
    }
    g_devices_synced_cycle = g_guest_cycles;
    g_next_event_cycle = 0;
    return;
  }
  g_guest_cycles += n;
  gen_cycle_due_test();
}

void io_access_sync(void) {
  gen_cycle_flush();
  if (g_event_step_suppressed) {
    timing_sandbox_step();
  } else if (g_devices_synced_cycle == g_guest_cycles) {
    event_deadline_rearm();
  } else {
    event_step();
  }
}

void io_access_touches_devices(void) {
  g_devices_touched = 1;
  io_quiet_horizon_drop();
  if (!g_event_step_suppressed && g_core_units.cdrom_irq_held()) g_next_event_cycle = g_guest_cycles + 1;
}

namespace {
// The devices' quiet horizon (devices_quiet_until) for the deadline it was
// asked under: a device changes only at an event or an access, and each of
// them sets the deadline again (event_deadline_rearm), so the answer is kept
// until then instead of asking every device at every read.
uint64_t s_quiet_until = 0;
uint64_t s_quiet_epoch = 0;
uint64_t s_quiet_asked_epoch = ~uint64_t{0};
uint64_t (*s_quiet_asked_of)(uint64_t) = nullptr;  // the unit asked (tests install others)
}  // namespace

void io_quiet_horizon_drop(void) {
  ++s_quiet_epoch;
}

int32_t io_irq_read_quiet(void) {
  return io_irq_read_quiet_at(g_guest_cycles);
}

namespace {
// io_quiet_horizon's steps, inline in the read test a polling loop makes on
// every turn.
inline uint64_t quiet_horizon() {
  if (g_event_step_suppressed || g_ovl_verify_replaying || g_devices_touched) return 0;
  if (g_guest_cycles < g_devices_synced_cycle) return 0;
  if (vsync_hle_horizon_armed()) return 0;
  if (s_quiet_asked_epoch != s_quiet_epoch || s_quiet_asked_of != g_core_units.devices_quiet_until) {
    s_quiet_asked_of = g_core_units.devices_quiet_until;
    s_quiet_until = s_quiet_asked_of(g_devices_synced_cycle);
    s_quiet_asked_epoch = s_quiet_epoch;
  }
  return s_quiet_until;
}
}  // namespace

int32_t io_irq_read_quiet_at(uint64_t now) {
  // Nothing reached the devices since the deadline was set and none of them
  // has an event before it, so bringing them up to now could not change
  // I_STAT; with every device advancing the same in one chunk as in several,
  // leaving them behind until the next event or access changes nothing else.
  // The idle skip counts its event distances from the cycle the devices stand
  // at, so it may act while they lag; the vsync shortcut may not, and while
  // it may act every read syncs.
  if (now >= g_next_event_cycle) return 0;
  return now < quiet_horizon();
}

uint64_t io_quiet_horizon(void) {
  return quiet_horizon();
}

void io_irq_read_sync(void) {
  gen_cycle_flush();
  if (io_irq_read_quiet()) return;
  io_access_sync();
}

void event_step_conservative_init(void) {
  const char* v = env_raw("PSX_EVENT_STEP_CONSERVATIVE");
  g_event_step_conservative = (v && v[0] == '1') ? 1 : 0;
}

int32_t cycle_replay_enter(uint64_t cycle) {
  if (!g_ovl_verify_replaying || g_cycle_replay_armed) return 0;
  g_cycle_replay_saved = g_guest_cycles;
  g_guest_cycles = cycle;
  g_cycle_replay_armed = 1;
  return 1;
}

uint64_t cycle_replay_leave(void) {
  uint64_t now = g_guest_cycles;
  if (g_cycle_replay_armed) {
    g_guest_cycles = g_cycle_replay_saved;
    g_cycle_replay_armed = 0;
  }
  return now;
}

int32_t cpu_load_delay_enabled(void) {
  return env_cached_flag(g_load_delay_enabled, "PSX_LOAD_DELAY", ENV_ON_UNLESS_ZERO);
}

namespace {

[[gnu::always_inline]] inline uint32_t wait_states(uint32_t a, uint32_t width) {
  if (a < 0x800000u) return 3;
  if (a < 0x1F801000u || a > 0x1F802FFFu) return 0;
  const int32_t wait_on = g_mmio_wait_enabled != ENV_UNREAD
                              ? g_mmio_wait_enabled
                              : env_cached_flag(&g_mmio_wait_enabled, "PSX_MMIO_WAIT", ENV_ON_UNLESS_ZERO);
  if (!wait_on) return 0;
  // The interrupt controller first: a polling loop reads it on every turn.
  if ((a & ~7u) == 0x1F801070u) return 1;
  if (a >= 0x1F801C00u && a <= 0x1F801FFFu) return width == 4 ? 36 : 16;
  if (a >= 0x1F801800u && a <= 0x1F80180Fu) return 6 * width;
  if ((a >= 0x1F801000u && a <= 0x1F801023u) || (a >= 0x1F801040u && a <= 0x1F80105Fu) ||
      (a >= 0x1F801070u && a <= 0x1F801077u) || (a >= 0x1F801080u && a <= 0x1F8010FFu) ||
      (a >= 0x1F801100u && a <= 0x1F80113Fu) || (a >= 0x1F801810u && a <= 0x1F801817u) ||
      (a >= 0x1F801820u && a <= 0x1F801827u))
    return 1;
  return 0;
}

}  // namespace

uint32_t cycle_wait_states(uint32_t a, uint32_t width) {
  return wait_states(a, width);
}

namespace {

[[gnu::always_inline]] inline void access_wait_steps(CpuContext* ctx, uint32_t a, uint32_t width, uint32_t base,
                                                 uint32_t reg) {
  // A memory access ends the current shadow.
  ctx->delay_slots[ctx->delay_cursor] = 0;
  ctx->delay_cursor = 0;
  if ((a & 0x1FFFFC00u) == 0x1F800000u) {
    ctx->pending_load_latency = 0;
    ctx->pending_load_reg = static_cast<uint8_t>(reg);
    return;
  }
  uint32_t wait = wait_states(a, width);
  ctx->pending_load_latency = base + wait;
  uint32_t charge = base + wait + ((ctx->last_load_reg >> 4) & 2);
  charge = gen_cycle_scale_count(charge);
  if (charge) charge_pending_steps(charge);
  ctx->pending_load_reg = static_cast<uint8_t>(reg);
  if (a <= 0x7FFFFFu && !g_ovl_verify_replaying) {
    // Read in place once known: this runs for every RAM load.
    const int64_t poll = g_poll_proof_cycles != INT64_MIN ? g_poll_proof_cycles
                                                          : env_cached_number(&g_poll_proof_cycles, "PSX_POLL_PROOF", 0, 10);
    if (poll > 0) cycle_charge_scaled(static_cast<uint32_t>(poll));
  }
}

// The steps of a load: its delay slot, the slot clears of its mask, the
// commit of the previous load, then the access's wait.
[[gnu::always_inline]] inline void load_delay_steps(CpuContext* ctx, uint32_t address, uint32_t width, uint32_t reg,
                                                    uint32_t mask) {
  if (!cpu_load_delay_enabled()) return;
  uint8_t* slot = &ctx->delay_slots[ctx->delay_cursor];
  if (*slot) {
    --*slot;
  } else {
    gen_cycle_charge_batched(1);
  }
  mask &= ~1u;
  while (mask) {
    ctx->delay_slots[__builtin_ctz(mask)] = 0;
    mask &= mask - 1;
  }
  // A load into the register whose load is still pending commits into slot 0
  // and leaves the cursor where it is.
  uint8_t p = ctx->pending_load_reg;
  if (p == reg) p = 0;
  ctx->delay_slots[p] = static_cast<uint8_t>(ctx->pending_load_latency);
  ctx->last_load_reg = p;
  ctx->delay_cursor |= static_cast<uint8_t>(p & 31);
  ctx->pending_load_reg = CPU_NO_REG;
  access_wait_steps(ctx, address & 0x1FFFFFFFu, width, 2, reg);
}

}  // namespace

void charge_access_wait(CpuContext* ctx, uint32_t a, uint32_t width, uint32_t base, uint32_t reg) {
  access_wait_steps(ctx, a, width, base, reg);
}

void charge_load_delay(CpuContext* ctx, uint32_t address, uint32_t width, uint32_t reg, uint32_t mask) {
  load_delay_steps(ctx, address, width, reg, mask);
}

void charge_istat_load_delay(CpuContext* ctx, uint32_t reg, uint32_t mask) {
  load_delay_steps(ctx, 0x1F801070u, 4, reg, mask);
}

uint32_t mult_latency_signed(uint32_t x) {
  return gen_mult_latency_signed(x);
}

uint32_t mult_latency_unsigned(uint32_t x) {
  return gen_mult_latency(x);
}

uint64_t cpu_muldiv_issue(CpuContext* ctx, uint32_t latency) {
  gen_cycle_flush();
  ctx->hilo_ready_cycle = g_guest_cycles + gen_cycle_scale_count(latency);
  return ctx->hilo_ready_cycle;
}

// The longest a MULT or DIV keeps HI/LO busy (a DIV), with room for scaling.
constexpr uint64_t kHiloWaitMax = 64;

void cpu_hilo_wait(CpuContext* ctx) {
  gen_cycle_flush();
  uint64_t now = g_guest_cycles;
  if (ctx->hilo_ready_cycle <= now) return;
  if (ctx->hilo_ready_cycle == now + 1) {
    ctx->hilo_ready_cycle -= 1;
    return;
  }
  // No division takes longer than 37 cycles: a ready cycle further ahead came
  // from a corrupt context, and charging it whole would stall the run.
  uint64_t ahead = ctx->hilo_ready_cycle - now;
  if (ahead > kHiloWaitMax) {
    ahead = kHiloWaitMax;
    ctx->hilo_ready_cycle = now + ahead;
  }
  uint32_t w = static_cast<uint32_t>(ahead);
  uint8_t* slot = &ctx->delay_slots[ctx->delay_cursor];
  *slot = *slot > w ? static_cast<uint8_t>(*slot - w) : 0;
  cycle_charge_pending(w);
}

void gte_busy_wait(CpuContext* ctx) {
  gen_cycle_flush();
  if (ctx->gte_ready_cycle > g_guest_cycles)
    cycle_charge_pending(static_cast<uint32_t>(ctx->gte_ready_cycle - g_guest_cycles));
}

void gte_result_wait(CpuContext* ctx, uint32_t reg) {
  gen_cycle_flush();
  if (ctx->gte_ready_cycle > g_guest_cycles) {
    uint32_t w = static_cast<uint32_t>(ctx->gte_ready_cycle - g_guest_cycles);
    ctx->pending_load_latency = w;
    cycle_charge_pending(w);
  } else {
    ctx->pending_load_latency = 0;
  }
  ctx->pending_load_reg = static_cast<uint8_t>(reg);
}

static const uint8_t kGteCycles[64] = {
    14, 14, 0, 0,  0,  0, 7,  0, 0, 0, 0,  0,  5,  0, 0,  0,   // 0x00
    7,  7,  7, 18, 12, 0, 43, 0, 0, 0, 7,  16, 10, 0, 13, 0,   // 0x10
    29, 0,  0, 0,  0,  0, 0,  0, 4, 7, 16, 0,  0,  4, 4,  0,   // 0x20
    22, 0,  0, 0,  0,  0, 0,  0, 0, 0, 0,  0,  0,  4, 4,  38,  // 0x30
};

uint32_t gte_command_cycles(uint32_t word) {
  return kGteCycles[word & 0x3F];
}

namespace {
// The event step that a command's wait reached, then the new ready cycle.
[[gnu::noinline, gnu::cold]] uint64_t gte_wait_reached_event(CpuContext* ctx, uint32_t cycles) {
  event_step();
  return ctx->gte_ready_cycle = g_guest_cycles + cycles;
}
}  // namespace

uint64_t gte_command_wait(CpuContext* ctx, uint32_t cycles) {
  // The usual case in one pass, as gte_busy_wait, its charge and
  // gen_cycle_due_test would do it: nothing batched, no clock scaling, no
  // step-by-step charging. The event step leaves by a tail call, so this path
  // needs no frame.
  if (__builtin_expect((g_cycle_batch | (g_cycle_scale ^ 0x10000u) |
                        static_cast<uint32_t>(g_event_step_conservative | g_ovl_verify_replaying)) == 0,
                       1)) {
    uint64_t now = g_guest_cycles;
    const uint64_t ready = ctx->gte_ready_cycle;
    if (ready > now) {
      now += static_cast<uint32_t>(ready - now);
      g_guest_cycles = now;
      if (!g_device_service_active && now >= g_next_event_cycle) return gte_wait_reached_event(ctx, cycles);
    }
    return ctx->gte_ready_cycle = now + cycles;
  }
  gte_busy_wait(ctx);
  ctx->gte_ready_cycle = g_guest_cycles + gen_cycle_scale_count(cycles);
  return ctx->gte_ready_cycle;
}

int32_t icache_env(void) {
  return env_cached_flag(&g_icache_env, "PSX_ICACHE", ENV_ON_UNLESS_ZERO);
}

void icache_reset(void) {
  g_icache_enabled = icache_env();
  for (uint32_t& t : g_icache_tags) t = 1;
}

static bool icache_active() {
  if (g_ovl_verify_replaying && g_icache_snapshot_state != 2) return false;
  if (g_icache_enabled < 0) g_icache_enabled = icache_env();
  return g_icache_enabled != 0;
}

void icache_fetch(CpuContext* ctx, uint32_t pc) {
  if (!icache_active()) return;
  uint32_t* tag = &g_icache_tags[(pc >> 2) & 0x3FF];
  if (*tag == pc) return;
  ctx->delay_slots[ctx->delay_cursor] = 0;
  ctx->delay_cursor = 0;
  uint32_t cost;
  if (pc >= 0xA0000000u) {
    cost = 4;
  } else {
    uint32_t line = (pc >> 4) & 0xFF;
    uint32_t i = (pc >> 2) & 3;
    uint32_t base = pc & ~0xFu;
    for (uint32_t k = 0; k < 4; ++k) {
      uint32_t t = (base + 4 * k) | 2;
      if (k >= i) t &= ~2u;
      g_icache_tags[line * 4 + k] = t;
    }
    cost = 7 - i;
  }
  cost = gen_cycle_scale_count(cost);
  if (cost) cycle_charge_pending(cost);
}

void fetch_hook(CpuContext* ctx, uint32_t pc) {
  icache_fetch(ctx, pc);
}
void fetch_hook_alt(CpuContext* ctx, uint32_t pc) {
  icache_fetch(ctx, pc);
}

void icache_isolated_write(uint32_t ccr, uint32_t address, uint32_t value) {
  if ((ccr & 7) == 0 || !(ccr & 0x800)) return;
  if (!icache_active()) return;
  uint32_t v = (ccr & 4) ? value << ((address & 3) * 8) : 0;
  uint32_t line = (address & 0xFF0) >> 4;
  uint32_t base = address & ~0xFu;
  for (uint32_t k = 0; k < 4; ++k) {
    uint32_t t = base + 4 * k;
    if (!((v >> k) & 1)) t |= 2;
    g_icache_tags[line * 4 + k] = t;
  }
}

int32_t icache_snapshot_save(void) {
  if (g_icache_snapshot_state != 0) return 0;
  std::memcpy(g_icache_snapshot, g_icache_tags, sizeof g_icache_tags);
  g_icache_snapshot_state = 1;
  return 1;
}

int32_t icache_snapshot_swap(void) {
  if (g_icache_snapshot_state != 1) return 0;
  std::memcpy(g_icache_live_backup, g_icache_tags, sizeof g_icache_tags);
  std::memcpy(g_icache_tags, g_icache_snapshot, sizeof g_icache_tags);
  g_icache_snapshot_state = 2;
  return 1;
}

void icache_snapshot_restore(void) {
  if (g_icache_snapshot_state != 2) return;
  std::memcpy(g_icache_tags, g_icache_live_backup, sizeof g_icache_tags);
  g_icache_snapshot_state = 0;
}

void icache_snapshot_drop(void) {
  if (g_icache_snapshot_state == 2) std::memcpy(g_icache_tags, g_icache_live_backup, sizeof g_icache_tags);
  g_icache_snapshot_state = 0;
}

void sio_trace_hook(uint32_t, uint32_t) {}
void host_trace_hook(uint32_t, uint32_t) {}
void timing_init_hook(void) {}
uint32_t starv_ring_get(void*, uint32_t) {
  return 0;
}

}  // extern "C"
