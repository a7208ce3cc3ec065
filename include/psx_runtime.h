/* Runtime interface of recompiled guest code.
 *
 * Generated functions, overlay shards, the interpreter and the BIOS scheduler
 * all see the guest CPU through this one record. It is plain C so that the
 * overlay compiler (gcc or tcc) can compile shards against the same header,
 * and its field order and widths are part of the contract with the generator:
 * never reorder or resize a field.
 */
#ifndef PSX_RUNTIME_H
#define PSX_RUNTIME_H

#include <stdint.h>

/* Store switches and page watches that the inline RAM store reads. Their
 * owners (timing sandbox, store recorders, native overlays, page tracking)
 * declare them in C++ headers, so they keep that linkage here. */
extern int32_t g_timing_sandbox_active;
extern int32_t g_store_recorders_armed;
extern void (*g_bus_write_hook)(uint32_t address, uint32_t value);
extern uint32_t g_store_watch_pages[64];

/* ---- The execution gate ---------------------------------------------------
 *
 * The inline paths of generated code (the batched charge, a safe point's
 * quiet visit, a fast lane's open test, the fast loads) and the dispatcher's
 * quiet way each need a handful of switches off that are nearly always off.
 * Each such switch is mirrored in one bit of g_exec_gate, set while the
 * switch is on, so those paths test one word. In C++ the switches are
 * ExecGateSwitch objects, whose every write keeps the bit; C code (generated
 * code, overlay shards) only reads them, as the plain integers they hold. */
enum {
  EXEC_GATE_SANDBOX = 1u << 0,         /* g_event_step_suppressed != 0: a timing sandbox runs */
  EXEC_GATE_CONSERVATIVE = 1u << 1,    /* g_event_step_conservative != 0 */
  EXEC_GATE_VERIFY_REPLAY = 1u << 2,   /* g_ovl_verify_replaying != 0 */
  EXEC_GATE_DEVICE_SERVICE = 1u << 3,  /* g_device_service_active != 0 */
  EXEC_GATE_SCALED = 1u << 4,          /* g_cycle_scale != 0x10000 */
  EXEC_GATE_FRAME_WORK = 1u << 5,      /* bit 0 of g_frame_callback_pending */
  EXEC_GATE_IRQ_CONTEXT = 1u << 6,     /* g_irq_context != 0 */
  EXEC_GATE_SWITCH_PENDING = 1u << 7,  /* g_switch_pending != 0 */
  EXEC_GATE_IDLE_SKIP = 1u << 8,       /* g_idle_skip_enabled != 0 (unread or on) */
  EXEC_GATE_PRECISION = 1u << 9,       /* pgxp_tracking_active != 0 */
  EXEC_GATE_PRECISE_SLICE = 1u << 10,  /* g_precise_slice_enabled != 0 */
  EXEC_GATE_ICACHE_OFF = 1u << 11,     /* g_icache_enabled <= 0 (unread or off) */
  EXEC_GATE_LOAD_DELAY_OFF = 1u << 12, /* g_load_delay_enabled <= 0 (unread or off) */
  EXEC_GATE_VERIFY_MODE = 1u << 13,    /* g_ovl_verify_mode != 0 */
  EXEC_GATE_SHARD_RECORDING = 1u << 14,/* g_data_shard_recording != 0 */
  EXEC_GATE_LOCKSTEP = 1u << 15,       /* g_lockstep_func_live != 0 */
  EXEC_GATE_FRAME_SLOT = 1u << 16,     /* the frame-work unit's slot holds another function (core/units.h) */
  EXEC_GATE_IRQ_LINE = 1u << 17,       /* g_i_stat & g_i_mask != 0: an enabled interrupt line is up */
  EXEC_GATE_GAME_ENTRY = 1u << 18,     /* g_game_entry_pc != 0 and g_game_entered == 0 (core/dispatch.h) */
  EXEC_GATE_RENDER_WINDOW = 1u << 19,  /* g_render_window[1] != 0: a render window may hold targets */
  EXEC_GATE_PARITY_TRACE = 1u << 20    /* parity_trace_enabled(): the function-entry hook records entries */
};
/* What each inline path needs off. */
#define EXEC_GATE_BATCH_PLAIN \
  (EXEC_GATE_SCALED | EXEC_GATE_CONSERVATIVE | EXEC_GATE_VERIFY_REPLAY | EXEC_GATE_DEVICE_SERVICE)
#define EXEC_GATE_QUIET_VISIT                                                                     \
  (EXEC_GATE_FRAME_WORK | EXEC_GATE_FRAME_SLOT | EXEC_GATE_IRQ_CONTEXT | EXEC_GATE_SWITCH_PENDING | \
   EXEC_GATE_IDLE_SKIP | EXEC_GATE_IRQ_LINE)
#define EXEC_GATE_INLINE_VISIT \
  (EXEC_GATE_QUIET_VISIT | EXEC_GATE_SANDBOX | EXEC_GATE_CONSERVATIVE | EXEC_GATE_VERIFY_REPLAY)
#define EXEC_GATE_LANE_OPEN (EXEC_GATE_BATCH_PLAIN | EXEC_GATE_PRECISION | EXEC_GATE_PRECISE_SLICE | EXEC_GATE_ICACHE_OFF)
#define EXEC_GATE_FAST_LOADS (EXEC_GATE_LOAD_DELAY_OFF | EXEC_GATE_VERIFY_MODE | EXEC_GATE_SHARD_RECORDING)
/* The dispatcher's quiet way to a compiled game row. */
#define EXEC_GATE_QUIET_DISPATCH (EXEC_GATE_RENDER_WINDOW | EXEC_GATE_LOCKSTEP)

extern uint32_t g_exec_gate;

#ifdef __cplusplus
/* Sets or clears one bit of the gate. */
inline void exec_gate_put(uint32_t bit, bool on) {
  g_exec_gate = on ? (g_exec_gate | bit) : (g_exec_gate & ~bit);
}

/* One gated switch: the value, read as the integer it is, and written only
 * through operators that keep its gate bit. Its address is not handed out,
 * so nothing can write it behind the gate's back. */
template <typename T, uint32_t Bit>
struct ExecGateSwitch {
  T value;

  constexpr ExecGateSwitch(T v) : value(v) {}
  ExecGateSwitch(const ExecGateSwitch&) = default;

  static constexpr bool on(T v) {
    if constexpr (Bit == EXEC_GATE_SCALED)
      return v != static_cast<T>(0x10000);
    else if constexpr (Bit == EXEC_GATE_FRAME_WORK)
      return (v & 1) != 0;
    else if constexpr (Bit == EXEC_GATE_ICACHE_OFF || Bit == EXEC_GATE_LOAD_DELAY_OFF)
      return v <= 0;
    else
      return v != 0;
  }
  constexpr operator T() const { return value; }
  T operator=(T v) {
    value = v;
    exec_gate_put(Bit, on(v));
    return v;
  }
  ExecGateSwitch& operator=(const ExecGateSwitch&) = delete;
  T operator++() { return *this = static_cast<T>(value + 1); }
  T operator--() { return *this = static_cast<T>(value - 1); }
  T operator++(int) {
    const T old = value;
    *this = static_cast<T>(value + 1);
    return old;
  }
  T operator--(int) {
    const T old = value;
    *this = static_cast<T>(value - 1);
    return old;
  }
  T operator+=(T v) { return *this = static_cast<T>(value + v); }
  T operator-=(T v) { return *this = static_cast<T>(value - v); }
  T operator|=(T v) { return *this = static_cast<T>(value | v); }
  T operator&=(T v) { return *this = static_cast<T>(value & v); }
  void operator&() const = delete;
};
#define PSX_GATED(T, name, bit) extern ExecGateSwitch<T, bit> name

/* A word whose every change runs its rule (Rule::update, called after the
 * new value is stored): words that share a gate bit recompute it from all of
 * them, a layout word takes a new code-clean epoch. A write of the value it
 * already holds changes nothing the rule answers for, so it runs nothing.
 * The address is not handed out, so no write can go past the rule. */
template <typename Rule>
struct WatchedWord {
  uint32_t value;
  constexpr WatchedWord(uint32_t v) : value(v) {}
  WatchedWord(const WatchedWord&) = default;
  constexpr operator uint32_t() const { return value; }
  uint32_t operator=(uint32_t v) {
    if (v != value) {
      value = v;
      Rule::update();
    }
    return v;
  }
  WatchedWord& operator=(const WatchedWord&) = delete;
  uint32_t operator|=(uint32_t v) { return *this = value | v; }
  uint32_t operator&=(uint32_t v) { return *this = value & v; }
  uint32_t operator^=(uint32_t v) { return *this = value ^ v; }
  uint32_t operator+=(uint32_t v) { return *this = value + v; }
  uint32_t operator-=(uint32_t v) { return *this = value - v; }
  void operator&() const = delete;
};

/* I_STAT and I_MASK (owned by core/bus.cpp): together they keep the
 * interrupt-line bit, set while a line is up and enabled. */
struct IrqLineRule {
  static inline void update();
};
typedef WatchedWord<IrqLineRule> IrqLineWord;
extern IrqLineWord g_i_stat;
extern IrqLineWord g_i_mask;
inline void IrqLineRule::update() {
  exec_gate_put(EXEC_GATE_IRQ_LINE, (g_i_stat.value & g_i_mask.value) != 0u);
}
#else
extern uint32_t g_i_stat;
extern uint32_t g_i_mask;
#define PSX_GATED(T, name, bit) extern T name
#endif

PSX_GATED(int32_t, g_event_step_suppressed, EXEC_GATE_SANDBOX); /* a timing sandbox runs */
PSX_GATED(int32_t, g_event_step_conservative, EXEC_GATE_CONSERVATIVE);
PSX_GATED(int32_t, g_ovl_verify_replaying, EXEC_GATE_VERIFY_REPLAY); /* an interpreted verify replay runs */
PSX_GATED(int32_t, g_device_service_active, EXEC_GATE_DEVICE_SERVICE); /* 1 while event_step advances the devices */
PSX_GATED(uint32_t, g_cycle_scale, EXEC_GATE_SCALED);                  /* 16.16; 0x10000 = 1.0 */
/* The deferred frame work's pending flag (gpu/gpu.cpp; the work does nothing
 * while bit 0 is clear). */
PSX_GATED(uint8_t, g_frame_callback_pending, EXEC_GATE_FRAME_WORK);
PSX_GATED(uint8_t, g_irq_context, EXEC_GATE_IRQ_CONTEXT);
PSX_GATED(uint8_t, g_switch_pending, EXEC_GATE_SWITCH_PENDING);
PSX_GATED(int32_t, g_idle_skip_enabled, EXEC_GATE_IDLE_SKIP); /* -1 unread, 0 off, above 0 on */
PSX_GATED(int32_t, pgxp_tracking_active, EXEC_GATE_PRECISION); /* precision tracking on and not suspended */
PSX_GATED(uint32_t, g_precise_slice_enabled, EXEC_GATE_PRECISE_SLICE); /* game block guards read it fresh */
PSX_GATED(int32_t, g_icache_enabled, EXEC_GATE_ICACHE_OFF);         /* -1 until icache_reset */
PSX_GATED(int32_t, g_load_delay_enabled, EXEC_GATE_LOAD_DELAY_OFF); /* PSX_LOAD_DELAY: -1 unread, 0 off, 1 on */
PSX_GATED(int32_t, g_ovl_verify_mode, EXEC_GATE_VERIFY_MODE);       /* 0 off, 1 record, 2 replay */
PSX_GATED(int32_t, g_data_shard_recording, EXEC_GATE_SHARD_RECORDING);
PSX_GATED(uint32_t, g_lockstep_func_live, EXEC_GATE_LOCKSTEP);
#undef PSX_GATED

#ifdef __cplusplus
extern "C" {
#endif

enum {
  CPU_NO_REG = 32, /* "no register" in the load-delay bookkeeping */
  COP0_SR = 12,
  COP0_CAUSE = 13,
  COP0_EPC = 14
};

typedef struct CpuContext {
  uint32_t gpr[32];
  /* On entry to a generated function: the label to resume at (0 = start).
   * On return: the next guest PC for the dispatcher. */
  uint32_t pc;
  uint32_t hi;
  uint32_t lo;
  uint32_t cop0[32];
  uint32_t gte_data[32];
  uint32_t gte_ctrl[32];
  uint32_t (*read32)(uint32_t address);
  void (*write32)(uint32_t address, uint32_t value);
  uint16_t (*read16)(uint32_t address);
  void (*write16)(uint32_t address, uint16_t value);
  uint8_t (*read8)(uint32_t address);
  void (*write8)(uint32_t address, uint8_t value);
  uint64_t hilo_ready_cycle;
  uint64_t gte_ready_cycle;
  uint8_t delay_slots[33];
  uint8_t delay_cursor;
  uint8_t last_load_reg;
  uint8_t pending_load_reg;
  uint32_t pending_load_latency;
} CpuContext;

/* ---- Guest clock (owned by core/cycles.cpp) ---------------------------- */

extern uint64_t g_guest_cycles;         /* guest CPU clocks since reset */
extern uint64_t g_next_event_cycle;     /* event_step runs when a charge reaches it; 0 = next charge */
extern uint64_t g_devices_synced_cycle; /* devices have been advanced up to here */
extern uint32_t g_cycle_batch;          /* charged by generated code, not yet on the counter */
extern uint32_t g_cycle_batch_limit;    /* flush threshold of a batch started at call depth 0 */
extern uint32_t g_guest_call_depth;     /* nesting of generated functions */
extern uint32_t g_cycle_scale_frac;     /* remainder of scaled charges (low 16 bits) */

/* Read by the inline paths; owned by the overlay verify, data shards, DMA and
 * diagnostics code. */
extern int32_t g_read_watch_armed;
extern int32_t g_dma_depth;

/* ---- Guest memory (owned by core/bus.cpp) ------------------------------- */

extern uint8_t* g_ram_base; /* 8 MiB buffer; the active part is g_ram_size */
extern uint32_t g_ram_size;
extern uint32_t g_ram_mask;
extern uint32_t g_last_store_pc; /* guest PC of the store being performed */

extern int32_t g_host_write_depth;
extern uint32_t* g_cpu_status_ptr; /* the guest SR, whose bit 16 isolates the cache */
extern uint64_t g_bus_write_count;
/* The page bits of the overlay capture planes (one bit per 4 KiB RAM page). */
extern const uint32_t* const g_store_capture_page_bits;

uint32_t bus_read32(uint32_t address);
uint16_t bus_read16(uint32_t address);
uint8_t bus_read8(uint32_t address);
void bus_write32(uint32_t address, uint32_t value);
void bus_write16(uint32_t address, uint16_t value);
void bus_write8(uint32_t address, uint8_t value);

/* ---- Charges, timing models and the safe point -------------------------- */

void event_step(void);
void cycle_charge_pending(uint32_t n);
void cycle_charge_scaled(uint32_t n);
void cycle_charge_slow(uint32_t n);
void cycle_fold_pending(void);
int32_t cpu_load_delay_enabled(void);
void charge_load_delay(CpuContext* ctx, uint32_t address, uint32_t width, uint32_t reg, uint32_t mask);
void charge_access_wait(CpuContext* ctx, uint32_t physical, uint32_t width, uint32_t base, uint32_t reg);
uint32_t mult_latency_signed(uint32_t x);
uint32_t mult_latency_unsigned(uint32_t x);
uint64_t cpu_muldiv_issue(CpuContext* ctx, uint32_t latency);
void cpu_hilo_wait(CpuContext* ctx);
void gte_busy_wait(CpuContext* ctx);
void gte_result_wait(CpuContext* ctx, uint32_t reg);
void fetch_hook(CpuContext* ctx, uint32_t pc);
void safepoint(CpuContext* ctx, uint32_t target);
void cpu_rfe_notify(void);
void exc_handler_exit(void);

/* ---- Helpers every generated file carries its own copy of --------------- */

/* A cycle count through the 16.16 scale, keeping the shared remainder. */
static inline uint32_t gen_cycle_scale_count(uint32_t n) {
  if (g_cycle_scale == 0x10000u) return n;
  uint64_t f = (uint64_t)n * g_cycle_scale + g_cycle_scale_frac;
  g_cycle_scale_frac = (uint32_t)(f & 0xFFFFu);
  return (uint32_t)(f >> 16);
}

/* The flush and the safe point below return nonzero where they called out of
 * line: only such a call can change the gates gen_run_open reads (the flush's
 * own reset of the batch can only make a closed run plain again, and a closed
 * run charges the long way, which comes to the same). */
static inline int gen_cycle_due_test(void) {
  if (!g_device_service_active && g_guest_cycles >= g_next_event_cycle) {
    event_step();
    return 1;
  }
  return 0;
}

/* Adds x at once (the last step of a batched charge). */
static inline int gen_cycle_charge_now(uint32_t x) {
  if (g_event_step_conservative || g_ovl_verify_replaying) {
    cycle_charge_slow(x);
    return 1;
  }
  g_guest_cycles += x;
  return gen_cycle_due_test();
}

static inline void gen_cycle_charge(uint32_t n) {
  cycle_charge_pending(n);
}
static inline void gen_cycle_charge_frac(uint32_t n) {
  cycle_charge_scaled(n);
}

#if defined(__GNUC__)
#define PSX_LIKELY(x) __builtin_expect(!!(x), 1)
#define PSX_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define PSX_SLOW_PATH __attribute__((noinline, cold, unused))
#define PSX_HOT_INLINE inline __attribute__((always_inline))
#define PSX_NOINLINE __attribute__((noinline))
#else
#define PSX_LIKELY(x) (x)
#define PSX_UNLIKELY(x) (x)
#define PSX_SLOW_PATH
#define PSX_HOT_INLINE inline
#define PSX_NOINLINE
#endif

/* Nonzero when a batched charge is nothing but an add to the batch: inside a
 * generated function, at scale 1.0, without conservative stepping, a verify
 * replay or a device service in progress. One test of the or-ed switches
 * keeps the common path short. */
static PSX_HOT_INLINE int gen_batch_plain(void) {
  return (g_exec_gate & EXEC_GATE_BATCH_PLAIN) == 0u && g_guest_call_depth > 0u;
}

/* Every case of the batched charge; the inline entry below handles the plain
 * one itself. At depth 0 a batch never runs past the deadline, so events are
 * not late. */
static PSX_SLOW_PATH void gen_cycle_charge_batched_full(uint32_t n) {
  if (g_cycle_scale != 0x10000u) {
    cycle_charge_scaled(n);
    return;
  }
  if (g_event_step_conservative || g_ovl_verify_replaying) {
    cycle_charge_pending(n);
    return;
  }
  if (g_device_service_active) {
    g_guest_cycles += n;
    return;
  }
  uint32_t batch = g_cycle_batch;
  uint32_t sum = batch + n;
  if (sum < batch) {
    g_cycle_batch = 0;
    g_cycle_batch_limit = 0;
    g_guest_cycles += batch;
    gen_cycle_due_test();
    gen_cycle_charge_now(n);
    return;
  }
  if (g_guest_call_depth > 0) {
    g_cycle_batch = sum;
    return;
  }
  if (batch == 0) {
    uint64_t ahead = g_next_event_cycle > g_guest_cycles ? g_next_event_cycle - g_guest_cycles : 0;
    g_cycle_batch_limit = ahead == 0 ? 1u : (ahead < 64 ? (uint32_t)ahead : 64u);
    if (sum < g_cycle_batch_limit) {
      g_cycle_batch = sum;
      return;
    }
    gen_cycle_charge_now(n);
    return;
  }
  if (sum < g_cycle_batch_limit) {
    g_cycle_batch = sum;
    return;
  }
  g_cycle_batch = 0;
  g_cycle_batch_limit = 0;
  gen_cycle_charge_now(sum);
}

/* Inside a generated function charges only collect in the batch. */
static PSX_HOT_INLINE void gen_cycle_charge_batched(uint32_t n) {
  uint32_t sum = g_cycle_batch + n;
  if (PSX_LIKELY(gen_batch_plain() && sum >= n)) {
    g_cycle_batch = sum;
    return;
  }
  gen_cycle_charge_batched_full(n);
}

static inline int gen_cycle_flush(void) {
  uint32_t batch = g_cycle_batch;
  if (batch == 0) return 0;
  g_cycle_batch = 0;
  g_cycle_batch_limit = 0;
  return gen_cycle_charge_now(batch);
}

/* Slot clears of a register mask; with a constant mask each named register
 * folds to one byte store. */
static PSX_HOT_INLINE void gen_clear_slots(CpuContext* ctx, uint32_t mask) {
#define PSX_CLEAR_SLOT(r) \
  if (mask & (1u << (r))) ctx->delay_slots[r] = 0
  PSX_CLEAR_SLOT(1); PSX_CLEAR_SLOT(2); PSX_CLEAR_SLOT(3); PSX_CLEAR_SLOT(4); PSX_CLEAR_SLOT(5);
  PSX_CLEAR_SLOT(6); PSX_CLEAR_SLOT(7); PSX_CLEAR_SLOT(8); PSX_CLEAR_SLOT(9); PSX_CLEAR_SLOT(10);
  PSX_CLEAR_SLOT(11); PSX_CLEAR_SLOT(12); PSX_CLEAR_SLOT(13); PSX_CLEAR_SLOT(14); PSX_CLEAR_SLOT(15);
  PSX_CLEAR_SLOT(16); PSX_CLEAR_SLOT(17); PSX_CLEAR_SLOT(18); PSX_CLEAR_SLOT(19); PSX_CLEAR_SLOT(20);
  PSX_CLEAR_SLOT(21); PSX_CLEAR_SLOT(22); PSX_CLEAR_SLOT(23); PSX_CLEAR_SLOT(24); PSX_CLEAR_SLOT(25);
  PSX_CLEAR_SLOT(26); PSX_CLEAR_SLOT(27); PSX_CLEAR_SLOT(28); PSX_CLEAR_SLOT(29); PSX_CLEAR_SLOT(30);
  PSX_CLEAR_SLOT(31);
#undef PSX_CLEAR_SLOT
}

/* The charges of a straight run of generated code, summed in a local. While
 * `plain` is set a batched charge is nothing but an add to the batch (and the
 * batch is far from overflowing), so the run owes the sum and pays it into
 * g_cycle_batch (gen_run_settle) before the next call that may look at the
 * clock; `plain` is read again (gen_run_open) after every such call. The
 * generated code settles before each runtime call and at its exit, so no
 * runtime code can tell the difference. With `plain` clear every charge is
 * the batched charge itself. */
typedef struct GenRun {
  uint32_t owed;
  int32_t plain;
  /* The hook gates, read with `plain`: the inline fetch-hook hit test may be
   * used, and precision tracking is on. Only runtime calls change what they
   * are read from, and every call is followed by gen_run_open. */
  int32_t fetch_fast;
  int32_t pgxp;
} GenRun;


static PSX_HOT_INLINE void gen_run_open(GenRun* run) {
  run->plain = gen_batch_plain() && g_cycle_batch < 0x80000000u;
  run->fetch_fast = (g_exec_gate & (EXEC_GATE_ICACHE_OFF | EXEC_GATE_VERIFY_REPLAY)) == 0u;
  run->pgxp = pgxp_tracking_active;
}

static PSX_HOT_INLINE void gen_run_settle(GenRun* run) {
  g_cycle_batch += run->owed;
  run->owed = 0;
}

static PSX_HOT_INLINE void gen_run_charge(GenRun* run, uint32_t n) {
  if (PSX_LIKELY(run->plain)) {
    run->owed += n;
  } else {
    /* A charge that is more than an add may run the devices. */
    gen_cycle_charge_batched(n);
    gen_run_open(run);
  }
}

/* Steps 1 and 2 of the bookkeeping: pay one cycle unless running in a load's
 * shadow, and end the shadow of every named register. */
static PSX_HOT_INLINE void gen_insn_slot_step(CpuContext* ctx, uint32_t mask, GenRun* run) {
  uint8_t* slot = &ctx->delay_slots[ctx->delay_cursor];
  uint8_t s = *slot;
  if (s) {
    *slot = (uint8_t)(s - 1u);
  } else {
    gen_run_charge(run, 1);
  }
  gen_clear_slots(ctx, mask);
}

/* Load-delay step of every instruction that is not a load: the slot step,
 * then commit the previous instruction's load. */
static PSX_HOT_INLINE void gen_insn_bookkeeping_run(CpuContext* ctx, uint32_t mask, GenRun* run) {
  uint8_t p;
  gen_insn_slot_step(ctx, mask, run);
  p = ctx->pending_load_reg;
  ctx->delay_slots[p] = (uint8_t)ctx->pending_load_latency;
  ctx->last_load_reg = p;
  ctx->delay_cursor |= (uint8_t)(p & 31);
  ctx->pending_load_reg = CPU_NO_REG;
}

static PSX_HOT_INLINE void gen_insn_bookkeeping(CpuContext* ctx, uint32_t mask) {
  GenRun run = {0u, 0, 0, 0};
  gen_insn_bookkeeping_run(ctx, mask, &run);
}

/* The bookkeeping where the generator knows that the commit changes nothing:
 * the instruction before ran the full bookkeeping with no load pending and
 * nothing since touched the load-delay fields, so no load is pending, the
 * last committed register is "none" and the spare slot already holds the low
 * byte of the pending latency. */
static PSX_HOT_INLINE void gen_insn_bookkeeping_settled_run(CpuContext* ctx, uint32_t mask, GenRun* run) {
  gen_insn_slot_step(ctx, mask, run);
}

/* The load-delay cursor and the value of the slot it points at, held in
 * locals over a stretch of generated code in which no load is pending and
 * nothing but the bookkeeping touches the load-delay fields (plain register
 * instructions). There the commit step changes nothing, so an instruction's
 * bookkeeping is the slot step on the local value and its slot clears. The
 * clears of other slots are owed in a mask the generator knows, and paid with
 * the local value at gen_delay_close, before anything that may look at the
 * fields. */
typedef struct GenDelay {
  uint32_t cursor;
  uint32_t slot;
  uint64_t cursor_bit; /* 1 << cursor; the cursor only ever names slots 0-32 */
} GenDelay;

static PSX_HOT_INLINE void gen_delay_open(CpuContext* ctx, GenDelay* d) {
  d->cursor = ctx->delay_cursor;
  d->slot = ctx->delay_slots[d->cursor];
  d->cursor_bit = (uint64_t)1u << (d->cursor & 63u);
}

/* The open where the previous instruction left no load pending but its
 * commit may not have settled the fields: the commit of a non-load with no
 * load pending only writes the spare slot and the last committed register,
 * and no slot step or clear touches either, so it is made here in advance. */
static PSX_HOT_INLINE void gen_delay_open_idle(CpuContext* ctx, GenDelay* d) {
  ctx->delay_slots[CPU_NO_REG] = (uint8_t)ctx->pending_load_latency;
  ctx->last_load_reg = CPU_NO_REG;
  gen_delay_open(ctx, d);
}

/* gen_insn_bookkeeping_settled_run on the locals; mask has bit 0 clear. */
static PSX_HOT_INLINE void gen_delay_step(GenDelay* d, uint64_t mask, GenRun* run) {
  if (d->slot) {
    d->slot--;
  } else {
    gen_run_charge(run, 1);
  }
  if (mask & d->cursor_bit) d->slot = 0;
}

/* The n steps of a segment at once, where each step would only pay a cycle:
 * no shadow left (so none can start or end before the segment's last step),
 * charges that are adds and precision tracking off. Returns 1 when it paid
 * them; the steps (and the plain instructions' hooks) then do nothing. */
static PSX_HOT_INLINE int gen_delay_fast(const GenDelay* d, GenRun* run, uint32_t n) {
  if (PSX_LIKELY((d->slot | (uint32_t)!run->plain | (uint32_t)run->pgxp) == 0u)) {
    run->owed += n;
    return 1;
  }
  return 0;
}

static PSX_HOT_INLINE void gen_delay_close(CpuContext* ctx, const GenDelay* d, uint32_t cleared) {
  gen_clear_slots(ctx, cleared);
  ctx->delay_slots[d->cursor] = (uint8_t)d->slot;
}

/* ---- HI/LO timing ---------------------------------------------------------
 *
 * A multiply or divide flushes the batch and stamps the cycle HI/LO are ready
 * (cpu_muldiv_issue); mfhi and mflo flush and stall until then
 * (cpu_hilo_wait). Both only add to the clock where the run is plain and what
 * they add stays short of the next event: that case is made here, inline, with
 * the same effects, and every other goes out of line. */

/* mult_latency_signed and mult_latency_unsigned (core/cycles.cpp uses these):
 * by the count of leading zero bits of (y | 0x400), at most 11 from bit 20 up,
 * at most 20 from bit 11 up. Plain compares: the runtime's own C compiler
 * (overlays, BIOS modules) has no bit-count built-ins. */
static PSX_HOT_INLINE uint32_t gen_mult_latency(uint32_t y) {
  return y >= 0x100000u ? 14u : (y >= 0x800u ? 10u : 7u);
}
static PSX_HOT_INLINE uint32_t gen_mult_latency_signed(uint32_t x) {
  return gen_mult_latency(x ^ (uint32_t)((int32_t)x >> 31));
}

/* The flush of `batch` (the batch, what the run owes and `cycles` owed beyond
 * it, which a fast block counts itself) to the clock `now`, as
 * gen_cycle_flush makes it where the due test finds no event. */
static PSX_HOT_INLINE void gen_clock_flush_quiet(GenRun* run, uint32_t batch, uint64_t now) {
  run->owed = 0;
  if (batch != 0u) {
    g_cycle_batch = 0;
    g_cycle_batch_limit = 0;
    g_guest_cycles = now;
  }
}

/* cpu_muldiv_issue(ctx, latency) after the run's settle, where it is quiet:
 * 1 when it was made, 0 with nothing written (the caller then takes the road
 * out of line). */
static PSX_HOT_INLINE int gen_muldiv_issue_quiet(CpuContext* ctx, GenRun* run, uint32_t cycles, uint32_t latency) {
  const uint32_t batch = g_cycle_batch + run->owed + cycles;
  const uint64_t now = g_guest_cycles + batch;
  if (PSX_UNLIKELY(!run->plain || now >= g_next_event_cycle)) return 0;
  gen_clock_flush_quiet(run, batch, now);
  ctx->hilo_ready_cycle = now + latency;
  return 1;
}

static PSX_HOT_INLINE void gen_muldiv_issue_run(CpuContext* ctx, uint32_t latency, GenRun* run) {
  if (PSX_LIKELY(gen_muldiv_issue_quiet(ctx, run, 0u, latency))) return;
  gen_run_settle(run);
  cpu_muldiv_issue(ctx, latency);
  gen_run_open(run);
}

/* cpu_hilo_wait(ctx) after the run's settle, where it is quiet (a stall past
 * the cap of a corrupt ready cycle is not): 1 when it was made, with the
 * cycles it stalled in *stall, which the caller takes off the current slot
 * (cpu_hilo_wait's slot step); 0 with nothing written. */
static PSX_HOT_INLINE int gen_hilo_wait_quiet(CpuContext* ctx, GenRun* run, uint32_t cycles, uint32_t* stall) {
  const uint32_t batch = g_cycle_batch + run->owed + cycles;
  const uint64_t now = g_guest_cycles + batch;
  const uint64_t ready = ctx->hilo_ready_cycle;
  const uint64_t ahead = ready > now ? ready - now : 0u;
  if (PSX_UNLIKELY(!run->plain || ahead > 64u || now + ahead >= g_next_event_cycle)) return 0;
  gen_clock_flush_quiet(run, batch, now);
  *stall = 0;
  if (ahead == 1u) {
    ctx->hilo_ready_cycle = now;
  } else if (ahead != 0u) {
    *stall = (uint32_t)ahead;
    g_guest_cycles = ready;
  }
  return 1;
}

static PSX_HOT_INLINE void gen_hilo_wait_run(CpuContext* ctx, GenRun* run) {
  uint32_t w;
  if (PSX_LIKELY(gen_hilo_wait_quiet(ctx, run, 0u, &w))) {
    uint8_t* slot = &ctx->delay_slots[ctx->delay_cursor];
    *slot = *slot > w ? (uint8_t)(*slot - w) : 0u;
    return;
  }
  gen_run_settle(run);
  cpu_hilo_wait(ctx);
  gen_run_open(run);
}

/* The same in a fast block, whose current slot the generator knows is empty
 * (so the stall leaves it alone). */
static PSX_HOT_INLINE int gen_fast_hilo_wait(CpuContext* ctx, GenRun* run, uint32_t cycles) {
  uint32_t w;
  return gen_hilo_wait_quiet(ctx, run, cycles, &w);
}

static inline uint8_t gen_read8(CpuContext* ctx, uint32_t address, uint32_t reg, uint32_t mask) {
  charge_load_delay(ctx, address, 1, reg, mask);
  if (g_ovl_verify_mode || g_ovl_verify_replaying) return bus_read8(address);
  uint32_t phys = address & 0x1FFFFFFFu;
  if (address <= 0xBFFFFFFFu && !g_data_shard_recording && !g_read_watch_armed && g_dma_depth <= 0 && phys <= 0x7FFFFFu)
    return g_ram_base[phys & g_ram_mask];
  return bus_read8(address);
}

/* Word loads into GTE registers: an access charge but no guest latency. */
static inline uint32_t gen_read32(CpuContext* ctx, uint32_t address) {
  uint32_t phys = address & 0x1FFFFFFFu;
  charge_access_wait(ctx, phys, 4, 1, CPU_NO_REG);
  if (g_ovl_verify_mode || g_ovl_verify_replaying) return bus_read32(address);
  if (address < 0xC0000000u && !g_data_shard_recording && !g_read_watch_armed && g_dma_depth <= 0 && phys < 0x800000u &&
      (phys & g_ram_mask) <= g_ram_mask - 3) {
    const uint8_t* b = g_ram_base + (phys & g_ram_mask);
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
  }
  return bus_read32(address);
}

/* A word load of I_STAT, the read a polling loop makes on every turn: the
 * load's charge and the bus read of that one register, with the same effects
 * in the same order (core/bus.cpp). */
uint32_t cpu_istat_load32(CpuContext* ctx, uint32_t address, uint32_t reg, uint32_t mask);

/* That load inside a fast block (a polling loop's), where the read finds the
 * devices quiet: `batched` cycles go to the batch before the access's
 * `charge`, and both are paid with the read, as the plain copy's steps would
 * pay them. Bit 32 set and the register's value, or 0 where the plain copy's
 * steps must run (nothing changed then). */
uint64_t cpu_istat_quiet_load(uint32_t batched, uint32_t charge);

static inline uint32_t gen_read32_slow(CpuContext* ctx, uint32_t address, uint32_t reg, uint32_t mask) {
  if ((address & 0x1FFFFFFFu) == 0x1F801070u && address < 0xC0000000u)
    return cpu_istat_load32(ctx, address, reg, mask);
  charge_load_delay(ctx, address, 4, reg, mask);
  return bus_read32(address);
}

static inline uint16_t gen_read16_slow(CpuContext* ctx, uint32_t address, uint32_t reg, uint32_t mask) {
  charge_load_delay(ctx, address, 2, reg, mask);
  return bus_read16(address);
}

static inline void gen_load_charge32(CpuContext* ctx, uint32_t address, uint32_t reg, uint32_t mask) {
  charge_load_delay(ctx, address, 4, reg, mask);
}

/* ---- The generated-code contract ----------------------------------------
 *
 * What recompiled functions (tools/recomp) call and touch beyond the clock and
 * the bus. Generated sources are C that also compiles as C++; they hold nothing
 * that needs unwinding, because the runtime may leave their frames by longjmp
 * or a fiber switch (syscalls, handler exits, safe-point escapes). */

#if defined(__GNUC__)
#define PSX_NORETURN __attribute__((noreturn))
#else
#define PSX_NORETURN
#endif


/* Dispatch key (BIOS) or entry PC (game) of the running generated function. */
extern uint32_t g_cur_guest_fn;
/* Declared for generated code; nothing maintains it yet. */
extern uint32_t g_cur_guest_block;
/* Guest instructions of the game code's blocks entered (each block guard adds
 * its block's length); the run report sets the interpreted instructions
 * against it. */
extern uint64_t g_compiled_game_insns;
/* Set to 1 by the static constructor of every generated unit. */
extern uint32_t cps_mode;

int precise_slice_check(CpuContext* ctx, uint32_t block_pc, uint32_t block_len, int force);
int game_compiled_unchanged(uint32_t pc);

/* Exception entries. The long syscall form stores the instruction's PC in
 * ctx->pc first and leaves when the result is nonzero; the short form of game
 * code ignores the result. */
int cpu_syscall(CpuContext* ctx);
PSX_NORETURN void cpu_break(CpuContext* ctx, uint32_t code, uint32_t pc);
PSX_NORETURN void cpu_overflow(CpuContext* ctx);
PSX_NORETURN void cpu_address_error(CpuContext* ctx, uint32_t address, uint32_t pc);
void dispatch_miss(CpuContext* ctx, uint32_t target, uint32_t phys);

/* CPU exceptions the guest's own handler takes, as the R3000 raises them:
 * CAUSE gets the code (and, for a coprocessor-unusable exception, the
 * coprocessor's number), its branch-delay bit when the faulting instruction
 * sits in the delay slot of the transfer before it (EPC is then that
 * transfer's PC, else pc), the SR mode stack is pushed and the resume PC
 * becomes the exception vector (0xBFC00180 while BEV is set, else
 * 0x80000080). The caller leaves its function with that resume PC. */
enum {
  CPU_EXC_ADEL = 4, /* address error on a load or an instruction fetch */
  CPU_EXC_ADES = 5, /* address error on a store */
  CPU_EXC_IBE = 6,  /* bus error on an instruction fetch */
  CPU_EXC_RI = 10,  /* reserved instruction */
  CPU_EXC_CPU = 11  /* coprocessor unusable */
};
void cpu_exception_enter(CpuContext* ctx, uint32_t code, uint32_t pc, uint32_t in_delay_slot);
/* An address error: BadVaddr (COP0 register 8) = address, then the entry. */
void cpu_address_exception(CpuContext* ctx, uint32_t code, uint32_t address, uint32_t pc, uint32_t in_delay_slot);
/* A word no unit of the console executes: the reserved-instruction exception,
 * or, for an instruction of coprocessor 1 or 3 whose SR usable bit is clear,
 * the coprocessor-unusable exception (with the bit set, no coprocessor answers
 * and nothing happens: the result is 0). 1 when an exception was entered. */
int cpu_reserved_instruction(CpuContext* ctx, uint32_t word, uint32_t pc, uint32_t in_delay_slot);

/* Instruction cache (core/cycles.cpp), read by the inline fetch test. */
extern uint32_t g_icache_tags[1024];

/* A fetch at pc that is a cache hit, where the inline test may be used. For a
 * fast block's 16-byte lines: nothing but a call to fetch_hook (which the
 * block makes none of) could change that before the line runs. */
static PSX_HOT_INLINE int gen_fast_line_hit(const GenRun* run, uint32_t pc) {
  return run->fetch_fast && g_icache_tags[(pc >> 2) & 0x3FFu] == pc;
}

/* fetch_hook with its cache hit, which charges and changes nothing, tested
 * inline; every other case goes to fetch_hook. */
static PSX_HOT_INLINE void gen_fetch_hook_run(CpuContext* ctx, uint32_t pc, GenRun* run) {
  if (PSX_LIKELY(gen_fast_line_hit(run, pc))) return;
  gen_run_settle(run);
  fetch_hook(ctx, pc);
  gen_run_open(run);
}

/* The same inside a stretch with the load-delay locals: a miss may end the
 * current shadow, so the locals are paid before the hook and read after. */
static PSX_HOT_INLINE void gen_fetch_hook_delay(CpuContext* ctx, uint32_t pc, GenRun* run, GenDelay* d,
                                                uint32_t cleared) {
  if (PSX_LIKELY(gen_fast_line_hit(run, pc))) return;
  gen_delay_close(ctx, d, cleared);
  gen_run_settle(run);
  fetch_hook(ctx, pc);
  gen_run_open(run);
  gen_delay_open(ctx, d);
}

/* ---- The safe point's quiet visit ----------------------------------------
 *
 * Nearly every visit of the safe point finds nothing to do: no interrupt
 * pending and enabled in I_MASK, no software interrupt pending and enabled,
 * no interrupt context, no deferred switch, the idle skip read and off and no
 * deferred frame work. That visit is tested here, inline, with the same
 * effects as the full order (flush, visit count, frame work, idle-visit and
 * skip counts, the host services on every 16,384th skip); every other visit
 * goes out of line, where the full order runs from the visit count on.
 * core/events.cpp's safepoint and safepoint_service are this code too. */

/* Safe-point state (core/events.cpp). */
extern uint32_t g_safepoint_hint_pc;
extern uint32_t g_safepoint_last_pc;
extern uint64_t g_safepoint_last_cycle;
/* A quiet visit is a visit, an idle visit and a skip at once, so it writes
 * only the skip count: the visit and idle-visit counts are the skip count
 * plus these bases, which only out-of-line code changes (a visit that is not
 * a skip raises the visit base; a skip that is no idle visit lowers the idle
 * base; a wrap of the skip count raises both by 2^32). Read the counts through
 * safepoint_probe_counters. Written only on the guest thread, so a relaxed
 * load and store is enough for readers on other threads. */
extern uint64_t g_safepoint_visit_base;
extern uint64_t g_safepoint_idle_base;
extern uint32_t g_safepoint_skip_count;

/* The rest of a visit after its flush, out of line, with the hint PC set:
 * the visit count, the frame work and the full order from the masked-interrupt
 * test on. */
void safepoint_visit_rest(CpuContext* ctx);
/* safepoint with a flush before it (what a transfer runs), out of line;
 * both return nonzero where they called out of line, as gen_cycle_flush and
 * gen_safepoint do. */
int safepoint_visit_at(CpuContext* ctx, uint32_t target);
int safepoint_transfer_at(CpuContext* ctx, uint32_t target);
void safepoint_on_dispatch(CpuContext* ctx, uint32_t pc);

#if defined(__GNUC__)
#define PSX_COUNTER_LOAD(c) __atomic_load_n((c), __ATOMIC_RELAXED)
#define PSX_COUNTER_STORE(c, v) __atomic_store_n((c), (v), __ATOMIC_RELAXED)
#else
#define PSX_COUNTER_LOAD(c) (*(c))
#define PSX_COUNTER_STORE(c, v) (*(c) = (v))
#endif

/* The quiet visit's tail, once the quiet-visit gate was found closed (so no
 * interrupt line is up and enabled): with no software interrupt pending and
 * enabled, and a skip that is not the one that runs the host services, its
 * one effect is the skip count, written here. Zero, with nothing written,
 * otherwise. */
static PSX_HOT_INLINE int gen_safepoint_skip_tail(const CpuContext* ctx) {
  if ((ctx->cop0[COP0_CAUSE] & ctx->cop0[COP0_SR] & 0x300u) != 0u) return 0;
  uint32_t n = PSX_COUNTER_LOAD(&g_safepoint_skip_count) + 1u;
  if ((n & 0x3FFFu) == 0u) return 0;
  PSX_COUNTER_STORE(&g_safepoint_skip_count, n);
  return 1;
}

/* The visit after its flush when it is quiet: the quiet-visit gate closed
 * (no interrupt line up and enabled, no frame work pending and the real frame
 * work in its unit slot, no interrupt context, no deferred switch, the idle
 * skip read and off) and the tail above. Zero, with nothing written, for every other visit, which the
 * full order out of line then runs. */
static PSX_HOT_INLINE int gen_safepoint_skip_inline(const CpuContext* ctx) {
  return (g_exec_gate & EXEC_GATE_QUIET_VISIT) == 0u && gen_safepoint_skip_tail(ctx);
}

/* safepoint_service: the visit at the hint PC the caller has set. In a timing
 * sandbox the safe point stands still. */
static PSX_HOT_INLINE int gen_safepoint_service(CpuContext* ctx) {
  if (PSX_UNLIKELY(g_event_step_suppressed)) return 0;
  int left = gen_cycle_flush();
  if (PSX_LIKELY(gen_safepoint_skip_inline(ctx))) return left;
  safepoint_visit_rest(ctx);
  return 1;
}

/* A flush of `batch` (the batch as it stands, plus what a run still owes) and
 * a safe-point visit, inline where neither calls anything: no timing sandbox,
 * nothing owed or a plain charge that stays short of the next event, and the
 * visit's inline skip. The hint PC is then not looked at, so it is left
 * alone. Zero, with nothing written, where the caller must take the plain
 * road. */
static PSX_HOT_INLINE int gen_visit_inline(const CpuContext* ctx, uint32_t batch) {
  uint64_t now = g_guest_cycles + batch;
  if ((g_exec_gate & EXEC_GATE_INLINE_VISIT) != 0u || now >= g_next_event_cycle || !gen_safepoint_skip_tail(ctx))
    return 0;
  if (batch != 0u) {
    g_cycle_batch = 0;
    g_cycle_batch_limit = 0;
    g_guest_cycles = now;
  }
  return 1;
}

#if defined(safepoint)
/* A build that redirects safepoint to a recorder (the recomp tests' fixtures)
 * keeps every visit going through it. */
static inline int gen_safepoint(CpuContext* ctx, uint32_t target) {
  safepoint(ctx, target);
  return 1;
}
static inline void gen_safepoint_on_dispatch(CpuContext* ctx, uint32_t pc) {
  safepoint_on_dispatch(ctx, pc);
}
static inline int gen_transfer(CpuContext* ctx, GenRun* run, uint32_t target) {
  gen_run_settle(run);
  gen_cycle_flush();
  safepoint(ctx, target);
  return 1;
}
#else
/* safepoint: the visit of a control transfer to target, with the hint PC set
 * to it for the duration of everything out of line. */
static PSX_HOT_INLINE int gen_safepoint(CpuContext* ctx, uint32_t target) {
  if (PSX_LIKELY(gen_visit_inline(ctx, g_cycle_batch))) return 0;
  return safepoint_visit_at(ctx, target);
}

/* safepoint_on_dispatch: the same, unless the safe point already ran an
 * interrupt or idle check at this cycle for this PC (safepoint_seen). */
static PSX_HOT_INLINE void gen_safepoint_on_dispatch(CpuContext* ctx, uint32_t pc) {
  if (g_safepoint_last_cycle == g_guest_cycles + g_cycle_batch && ((g_safepoint_last_pc ^ pc) & 0x1FFFFFFFu) == 0u)
    return;
  gen_safepoint(ctx, pc);
}

/* A control transfer of generated code to target: the run settled, the batch
 * flushed and the safe point visited, as gen_run_settle, gen_cycle_flush and
 * gen_safepoint in a row; nonzero where either called out of line. */
static PSX_HOT_INLINE int gen_transfer(CpuContext* ctx, GenRun* run, uint32_t target) {
  uint32_t batch = g_cycle_batch + run->owed;
  run->owed = 0;
  if (PSX_LIKELY(gen_visit_inline(ctx, batch))) return 0;
  g_cycle_batch = batch;
  return safepoint_transfer_at(ctx, target);
}
#endif

/* A fast lane's visits. Between a lane's open and its next call out of line
 * nothing but the lane itself runs, and the lane's own statements change
 * neither the execution gate, the deadline, the skip count nor cop0: so the
 * clock, the deadline and the skip count are read once into these locals
 * (again after every call out of line), the batch joins what the run owes,
 * and a quiet visit is a compare and a count on them. Every visit that is not
 * quiet, every hand-over to the function and the lane's exit first write them
 * back, exactly as the inline visits would have left the globals. */
typedef struct GenLaneVisit {
  uint64_t clock;    /* g_guest_cycles */
  uint64_t deadline; /* g_next_event_cycle; 0 where no visit can be quiet */
  uint32_t skips;    /* g_safepoint_skip_count */
  uint32_t flushed;  /* nonzero once a visit flushed cycles (the batch limit is then 0) */
} GenLaneVisit;

static PSX_HOT_INLINE void gen_lane_visit_open(const CpuContext* ctx, GenRun* run, GenLaneVisit* lv) {
  /* The quiet-visit gate and the software-interrupt test of the inline visit,
   * answered once: neither can change before the next call out of line. */
  const int quiet = (g_exec_gate & EXEC_GATE_INLINE_VISIT) == 0u &&
                    (ctx->cop0[COP0_CAUSE] & ctx->cop0[COP0_SR] & 0x300u) == 0u;
  lv->clock = g_guest_cycles;
  lv->deadline = quiet ? g_next_event_cycle : 0u;
  lv->skips = PSX_COUNTER_LOAD(&g_safepoint_skip_count);
  lv->flushed = 0;
  run->owed += g_cycle_batch;
}

/* The locals back into the globals, with the run settled. */
static PSX_HOT_INLINE void gen_lane_visit_close(GenRun* run, const GenLaneVisit* lv) {
  g_guest_cycles = lv->clock;
  g_cycle_batch = run->owed;
  run->owed = 0;
  if (lv->flushed) g_cycle_batch_limit = 0;
  PSX_COUNTER_STORE(&g_safepoint_skip_count, lv->skips);
}

/* gen_transfer inside a lane: zero where the visit was quiet (the flush and
 * the skip made on the locals); otherwise the locals are written back, the
 * transfer takes its own road, the run is opened again and the locals read
 * afresh, and the result is 1, so the lane goes on through a full guard. */
static PSX_HOT_INLINE int gen_lane_transfer(CpuContext* ctx, GenRun* run, GenLaneVisit* lv, uint32_t target) {
#if !defined(safepoint)
  const uint32_t batch = run->owed;
  const uint64_t now = lv->clock + batch;
  const uint32_t n = lv->skips + 1u;
  if (PSX_LIKELY(now < lv->deadline && (n & 0x3FFFu) != 0u)) {
    lv->skips = n;
    lv->clock = now;
    lv->flushed |= batch;
    run->owed = 0;
    return 0;
  }
#endif
  gen_lane_visit_close(run, lv);
  if (gen_transfer(ctx, run, target)) gen_run_open(run);
  gen_lane_visit_open(ctx, run, lv);
  return 1;
}

/* GTE entries for the registers generated code does not access directly. */
void gte_command(CpuContext* ctx, uint32_t command);
void gte_write_data(CpuContext* ctx, uint8_t reg, uint32_t value);
void gte_write_control(CpuContext* ctx, uint8_t reg, uint32_t value);
uint32_t gte_read_data(CpuContext* ctx, uint8_t reg);
uint32_t gte_read_control(CpuContext* ctx, uint8_t reg);
void gte_sxy_store_record(uint32_t address, uint8_t reg);

/* Precision hooks: called after the operation with the instruction word. */
void pgxp_alu_hook(CpuContext* ctx, uint32_t word, uint32_t result, uint32_t a, uint32_t b);
void pgxp_load_hook(CpuContext* ctx, uint32_t word, uint32_t address, uint32_t value);
void pgxp_store_hook(CpuContext* ctx, uint32_t word, uint32_t address, uint32_t value);
void pgxp_cop2_hook(CpuContext* ctx, uint32_t word, uint32_t value, uint32_t address);
void pgxp_muldiv_hook(CpuContext* ctx, uint32_t word, uint32_t hi, uint32_t lo, uint32_t rs, uint32_t rt);

/* Every hook returns at once while precision tracking is off, so the
 * generated code calls a hook only when the run's gate (read from
 * pgxp_tracking_active) is set: the same effect without a call per
 * instruction. */
static PSX_HOT_INLINE void gen_pgxp_alu(CpuContext* ctx, uint32_t word, uint32_t result, uint32_t a, uint32_t b, GenRun* run) {
  if (PSX_UNLIKELY(run->pgxp)) {
    gen_run_settle(run);
    pgxp_alu_hook(ctx, word, result, a, b);
    gen_run_open(run);
  }
}
static PSX_HOT_INLINE void gen_pgxp_load(CpuContext* ctx, uint32_t word, uint32_t address, uint32_t value, GenRun* run) {
  if (PSX_UNLIKELY(run->pgxp)) {
    gen_run_settle(run);
    pgxp_load_hook(ctx, word, address, value);
    gen_run_open(run);
  }
}
static PSX_HOT_INLINE void gen_pgxp_store(CpuContext* ctx, uint32_t word, uint32_t address, uint32_t value, GenRun* run) {
  if (PSX_UNLIKELY(run->pgxp)) {
    gen_run_settle(run);
    pgxp_store_hook(ctx, word, address, value);
    gen_run_open(run);
  }
}
static PSX_HOT_INLINE void gen_pgxp_cop2(CpuContext* ctx, uint32_t word, uint32_t value, uint32_t address, GenRun* run) {
  if (PSX_UNLIKELY(run->pgxp)) {
    gen_run_settle(run);
    pgxp_cop2_hook(ctx, word, value, address);
    gen_run_open(run);
  }
}
static PSX_HOT_INLINE void gen_pgxp_muldiv(CpuContext* ctx, uint32_t word, uint32_t hi, uint32_t lo, uint32_t rs, uint32_t rt, GenRun* run) {
  if (PSX_UNLIKELY(run->pgxp)) {
    gen_run_settle(run);
    pgxp_muldiv_hook(ctx, word, hi, lo, rs, rt);
    gen_run_open(run);
  }
}

/* ---- BIOS module (one generated unit per compiled BIOS image) ----------- */

/* Identity and layout of the BIOS image a module was compiled from. Field
 * order and widths are fixed: loaded modules hand the runtime this record. */
typedef struct BiosImageDescriptor {
  uint32_t kbless_ram_lo;     /* kernel code in RAM: [lo, hi) */
  uint32_t kbless_ram_hi;
  uint32_t kbless_rom_off;    /* image offset of the words copied to kbless_ram_lo */
  uint32_t shell_entry_phys;  /* physical RAM address of the shell copy; 0 = none */
  uint32_t deliver_event_ret; /* return PC of the runtime's event delivery; 0 = off */
  uint32_t size;              /* image size in bytes */
  uint32_t crc32;
  uint32_t image_wordsum;     /* wrapping sum of the little-endian words */
  const char* sha256;         /* 64 lower-case hexadecimal digits */
  const char* image_id;
  int32_t bundled;            /* 1: the image ships with the program */
} BiosImageDescriptor;

/* A sorted (by key, unsigned) row of the module's dispatch table: a function
 * entry, a resume label's entry stub or a miss thunk. */
typedef struct BiosDispatchRow {
  uint32_t key; /* physical address: kernel by RAM address, ROM and shell by ROM address */
  void (*code)(CpuContext* ctx);
} BiosDispatchRow;

/* One per kernel dispatch row, same order: the compiled function (or thunk)
 * that holds pc, as kernel RAM addresses [function_start, function_end). */
typedef struct BiosBlockSpan {
  uint32_t pc;
  uint32_t function_start;
  uint32_t function_end;
} BiosBlockSpan;

/* Kernel RAM words [lo, hi) that may differ from the image at run time. */
typedef struct KernelPatchRange {
  uint32_t lo;
  uint32_t hi;
} KernelPatchRange;

typedef struct BiosModule {
  const BiosImageDescriptor* descriptor;
  void (*enter_exception)(CpuContext* ctx, uint32_t pc);
  void (*call)(CpuContext* ctx, uint32_t pc, uint32_t return_pc);
  const BiosBlockSpan* block_spans;
  uint32_t block_span_count;
  const KernelPatchRange* kernel_patch_ranges;
  uint32_t kernel_patch_range_count;
} BiosModule;

/* The host callbacks a loaded BIOS module may call, handed to its init entry
 * (192 bytes, every slot 8 bytes after the size word; a module copies what it
 * keeps, the table lives only for the call). Empty slots are null. */
typedef struct BiosHostTable {
  uint32_t size; /* 192 */
  uint32_t reserved;
  void* cpu_overflow;
  void* cpu_break;
  void* cpu_address_error;
  void* dispatch_exit_check;
  void* dispatch_call;
  void* ram_interp_forced;
  void* ram_prefer_interp;
  void* kernel_bless_window;
  void* game_code_range_test;
  void* game_entry_reached;
  void* fntrace_hook;
  void* trace_hook_1;
  void* trace_hook_0;
  void* dispatch_tail_append;
  void* bios_call_hook;        /* address of g_bios_call_hook */
  void* dispatch_depth;        /* address of g_dispatch_depth */
  void* dispatch_static_hits;  /* address of g_dispatch_static_hits */
  void* current_func;          /* address of g_current_func */
  void* bail_flattened;        /* address of g_bail_flattened */
  void* ram_mask;              /* address of g_ram_mask */
  void* frame_counter;         /* address of g_frame_counter */
  void* mod_ram_patch_count;   /* address of g_mod_ram_patch_count */
  void* mod_call_entry_hooks;
} BiosHostTable;

/* What the runtime's BIOS dispatcher needs of one module: its rows and the
 * places of the two RAM copies (ROM keys of the copies, where they run). */
typedef struct BiosDispatchTable {
  const BiosDispatchRow* rows;
  uint32_t row_count;
  uint32_t kernel_rom_key; /* physical ROM address of the kernel copy (0x1fc1e4d4) */
  uint32_t kernel_ram;     /* where it runs (0x500) */
  uint32_t kernel_size;    /* bytes (0x46a0) */
  uint32_t shell_rom_key;  /* physical ROM address of the shell copy (0x1fc0a500) */
  uint32_t shell_phys;     /* where it runs, physical (0x30000) */
  uint32_t shell_size;     /* bytes (0x13d44) */
} BiosDispatchTable;

/* The BIOS dispatcher over one module's table (runtime): runs guest code from
 * pc until a run leaves pc 0 (stop 0) or control returns to stop with the
 * entry stack pointer. A generated module's bios_run / bios_call forward here. */
void bios_dispatch_table(const BiosDispatchTable* table, CpuContext* ctx, uint32_t pc, uint32_t stop);

/* Modules linked into the program (the generated BIOS unit defines them). */
extern const BiosModule* const bios_modules[];
extern const uint32_t bios_module_count;

/* Game dispatch records (one generated unit beside the game files). A row
 * with resume_pc 0 enters its function at the start; a resume row resumes it
 * at its own pc. */
typedef struct GameFunctionRow {
  uint32_t pc;
  uint32_t resume_pc;
  uint32_t range_index;
  uint32_t range_count;
  void (*fn)(CpuContext* ctx);
} GameFunctionRow;

typedef struct GameCodeRange {
  uint32_t start; /* physical */
  uint32_t length;
} GameCodeRange;

/* Lookups of the generated game dispatch unit. */
int game_code_range_test(uint32_t address);
int game_compiled_entry(uint32_t pc);
int game_compiled_unchanged_check(uint32_t pc);
int game_dispatch(CpuContext* ctx, uint32_t pc);

/* 1 when guest RAM still holds the registered code of every range (the
 * execution core's ram_code_unchanged, reachable from C). */
int game_ram_code_unchanged(const GameCodeRange* ranges, uint32_t count);
void safepoint_on_dispatch(CpuContext* ctx, uint32_t pc);
/* Nonzero when a replacement served the call (next PC left in ctx->pc). */
int game_dispatch_override(CpuContext* ctx, uint32_t pc);

/* The row of a compiled game entry whose code is unchanged: the lookup and
 * code-unchanged test of game_dispatch; 0 otherwise. No side effect. The
 * override is asked only about the PC it is configured for
 * (g_dispatch_override_pc; 0 = none). */
const GameFunctionRow* game_dispatch_row(uint32_t pc);
extern uint32_t g_dispatch_override_pc;
/* game_dispatch's steps for a row game_dispatch_row gave for pc. */
void game_dispatch_run(CpuContext* ctx, const GameFunctionRow* row, uint32_t pc);

/* The generated dispatch keeps one code-unchanged verdict word per code
 * range: the epoch at which the range's pages were all found clean (never 0).
 * The verdict stands while the epoch is the same and the force switch's cache
 * slot is still read; every change of a layout word start-up writes takes a
 * new epoch. */
typedef struct CodeCleanState {
  uint32_t epoch;
  int32_t force_sentinel;
} CodeCleanState;
extern CodeCleanState g_code_clean;
/* A new epoch; 0 is skipped, the value of a verdict word never set. */
static PSX_HOT_INLINE void code_clean_epoch_bump(void) {
  if (++g_code_clean.epoch == 0) g_code_clean.epoch = 1;
}
/* Declared by the execution core's own headers too, with C++ linkage (the
 * symbol of a variable is its name either way). */
#ifdef __cplusplus
}
/* A layout word a clean verdict rests on: every change of it takes a new
 * epoch, so a verdict word holding the old one no longer answers and the
 * slow way renews the gate. Read as the integer it is; C code only reads it. */
struct CodeLayoutRule {
  static void update() { code_clean_epoch_bump(); }
};
typedef WatchedWord<CodeLayoutRule> CodeLayoutWord;
extern CodeLayoutWord g_overlay_region_floor; /* set by start-up: physical end of the game text */
extern CodeLayoutWord g_text_image_lo;        /* set by start-up: physical start of the game text (0x10000) */
extern "C" {
#else
extern uint32_t g_overlay_region_floor;
extern uint32_t g_text_image_lo;
#endif
/* The layout words' changes take a new epoch themselves, so only the
 * force switch's slot is asked besides. */
static PSX_HOT_INLINE int code_clean_verdict_holds(uint32_t verdict) {
  return verdict == g_code_clean.epoch && g_code_clean.force_sentinel != -1;
}
/* game_ram_code_unchanged; a single range found clean also stores the epoch
 * into *verdict. */
int game_ram_code_unchanged_noted(const GameCodeRange* ranges, uint32_t count, uint32_t* verdict);

/* A game dispatch unit's tables, as its lookups read them. The unit the
 * dispatcher runs (the one without a prefix) hands its table to the runtime
 * once, at start-up (game_dispatch_table_register), so that the dispatcher
 * finds a row without calling out; the unit's own lookups read the same
 * table through the same code below. */
typedef struct GameDispatchTable {
  uint32_t base;         /* PC of the first row */
  uint32_t span;         /* the last row's PC - base + 1 */
  const uint16_t* index; /* per word from base: 1-based row index, 0 = none */
  const GameFunctionRow* rows;
  const GameCodeRange* ranges;
  uint32_t* clean;    /* per range: its code-unchanged verdict word */
  uint32_t code_lo;   /* game_code_range_test: the physical pages from code_lo ... */
  uint32_t code_span; /* ... for code_span bytes, in every segment */
} GameDispatchTable;
/* The runtime keeps a copy; null takes it back (the dispatcher then asks
 * game_dispatch_row). */
void game_dispatch_table_register(const GameDispatchTable* table);

/* game_code_range_test of the unit. */
static PSX_HOT_INLINE int game_table_code_test(const GameDispatchTable* t, uint32_t a) {
  return ((a & 0x1FFFF000u) - t->code_lo) < t->code_span;
}

/* The row whose PC is exactly a, else 0. The rows hold word-aligned physical
 * PCs, so the exact compare refuses every unaligned PC, and a PC with
 * segment bits lies past the span. */
static PSX_HOT_INLINE const GameFunctionRow* game_table_find(const GameDispatchTable* t, uint32_t a) {
  uint32_t d = a - t->base, e;
  const GameFunctionRow* r;
  if (d >= t->span) return 0;
  e = t->index[d >> 2];
  if (e == 0u) return 0;
  r = t->rows + e - 1; /* in address arithmetic, where the - 1 folds into the offset */
  return r->pc == a ? r : 0;
}

static PSX_SLOW_PATH const GameFunctionRow* game_table_recheck(const GameDispatchTable* t, const GameFunctionRow* r) {
  return game_ram_code_unchanged_noted(&t->ranges[r->range_index], r->range_count, &t->clean[r->range_index]) ? r : 0;
}

/* A row game_table_find gave, when its code is unchanged; else 0. */
static PSX_HOT_INLINE const GameFunctionRow* game_table_unchanged(const GameDispatchTable* t,
                                                                  const GameFunctionRow* r) {
  if (r->range_count == 1u && code_clean_verdict_holds(t->clean[r->range_index])) return r;
  return game_table_recheck(t, r);
}

/* Word and halfword loads with the main-RAM fast path. The timing steps are
 * those of the slow path for a RAM address (base 2, 3 wait cycles), charged
 * through the batch. */
static PSX_HOT_INLINE void gen_load_fast_charge(CpuContext* ctx, uint32_t dest, uint32_t mask, GenRun* run) {
  uint8_t p;
  if (PSX_UNLIKELY(g_load_delay_enabled < 0)) {
    gen_run_settle(run);
    cpu_load_delay_enabled();
    gen_run_open(run);
  }
  if (!g_load_delay_enabled) return;
  gen_insn_slot_step(ctx, mask, run);
  /* Commit the previous load. A load into the register whose load is still
   * pending commits into slot 0 and leaves the cursor where it is; the shadow
   * end below then empties that slot, so this load's own delay slot pays. */
  p = ctx->pending_load_reg;
  if (p == dest) p = 0;
  ctx->delay_slots[p] = (uint8_t)ctx->pending_load_latency;
  ctx->last_load_reg = p;
  ctx->delay_cursor |= (uint8_t)(p & 31);
  ctx->pending_load_reg = CPU_NO_REG;
  ctx->delay_slots[ctx->delay_cursor] = 0;
  ctx->delay_cursor = 0;
  ctx->pending_load_latency = 5;
  gen_run_charge(run, 5u + (((uint32_t)ctx->last_load_reg >> 4) & 2u));
  ctx->pending_load_reg = (uint8_t)dest;
}

/* A load of width bytes that the main-RAM fast path serves (with the verify
 * and shard switches off): its physical address lies in RAM or a mirror and
 * every byte inside the buffer. */
static PSX_HOT_INLINE int gen_ram_load_in_place(uint32_t address, uint32_t width) {
  uint32_t phys = address & 0x1FFFFFFFu;
  return phys < 0x800000u && (phys & g_ram_mask) <= g_ram_mask - (width - 1u);
}

static PSX_HOT_INLINE uint32_t gen_ram_load_le(uint32_t address, uint32_t width) {
  const uint8_t* b = g_ram_base + (address & 0x1FFFFFFFu & g_ram_mask);
  uint32_t v = (uint32_t)b[0] | ((uint32_t)b[1] << 8);
  if (width == 4) v |= ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
  return v;
}

/* A fast block's word load that found no RAM: I_STAT read quietly, the
 * block's cycles up to the read (what the run owes, `before` and the access's
 * `charge`) paid with it; 0 where the block leaves for its plain copy. */
static PSX_HOT_INLINE uint64_t gen_fast_istat_load(uint32_t address, GenRun* run, uint32_t before, uint32_t charge) {
  uint64_t r;
  if ((address & 0x1FFFFFFFu) != 0x1F801070u || address >= 0xC0000000u) return 0;
  r = cpu_istat_quiet_load(run->owed + before, charge);
  if (r >> 32) run->owed = 0;
  return r;
}

static PSX_HOT_INLINE uint32_t gen_lw_fast_run(CpuContext* ctx, uint32_t address, uint32_t dest, uint32_t mask,
                                               GenRun* run) {
  if (PSX_UNLIKELY((g_exec_gate & (EXEC_GATE_VERIFY_MODE | EXEC_GATE_SHARD_RECORDING)) != 0u ||
                   !gen_ram_load_in_place(address, 4))) {
    uint32_t v;
    gen_run_settle(run);
    v = gen_read32_slow(ctx, address, dest, mask);
    gen_run_open(run);
    return v;
  }
  gen_load_fast_charge(ctx, dest, mask, run);
  return gen_ram_load_le(address, 4);
}

static PSX_HOT_INLINE uint16_t gen_lhu_fast_run(CpuContext* ctx, uint32_t address, uint32_t dest, uint32_t mask,
                                                GenRun* run) {
  if (PSX_UNLIKELY((g_exec_gate & (EXEC_GATE_VERIFY_MODE | EXEC_GATE_SHARD_RECORDING)) != 0u ||
                   !gen_ram_load_in_place(address, 2))) {
    uint16_t v;
    gen_run_settle(run);
    v = gen_read16_slow(ctx, address, dest, mask);
    gen_run_open(run);
    return v;
  }
  gen_load_fast_charge(ctx, dest, mask, run);
  return (uint16_t)gen_ram_load_le(address, 2);
}

static inline uint32_t gen_lw_fast(CpuContext* ctx, uint32_t address, uint32_t dest, uint32_t mask) {
  GenRun run = {0u, 0, 0, 0};
  return gen_lw_fast_run(ctx, address, dest, mask, &run);
}

static inline uint16_t gen_lhu_fast(CpuContext* ctx, uint32_t address, uint32_t dest, uint32_t mask) {
  GenRun run = {0u, 0, 0, 0};
  return gen_lhu_fast_run(ctx, address, dest, mask, &run);
}

/* The RAM store that the bus would make with nothing but the store and its
 * count: no write hook, timing sandbox, verify mode, shard capture, DMA
 * transfer or host store in progress, no store recorder armed and the cache
 * not isolated. */
static PSX_HOT_INLINE int gen_store_switches_quiet(void) {
  if (g_bus_write_hook || (g_timing_sandbox_active | g_ovl_verify_mode | g_data_shard_recording | g_dma_depth |
                           g_host_write_depth | g_store_recorders_armed))
    return 0;
  return !(g_cpu_status_ptr && (*g_cpu_status_ptr & 0x10000u));
}

/* With the switches quiet, the RAM offset of a store of width bytes made at
 * guest PC pc that none of the bus's RAM steps would act on: a main-RAM
 * address above the low 64 KiB, inside the active RAM, that no store filter
 * can match, in a page without page bookkeeping or capture marks. 0 when the
 * store must take the bus (no such store has offset 0). */
static PSX_HOT_INLINE uint32_t gen_store_ram_quiet(uint32_t address, uint32_t width, uint32_t pc) {
  uint32_t p, word, bit;
  if (address >= 0xC0000000u) return 0;
  p = address & 0x1FFFFFFFu;
  if (p >= 0x800000u) return 0;
  p &= g_ram_mask;
  if (p <= 0xFFFFu || p + width > g_ram_size) return 0;
  if (width == 4 && (p == 0x79D44u || pc == 0x00001CE4u)) return 0;
  word = (p >> 17) & 63u;
  bit = 1u << ((p >> 12) & 31u);
  if ((g_store_watch_pages[word] | g_store_capture_page_bits[word]) & bit) return 0;
  return p;
}

static PSX_HOT_INLINE void gen_store_le(uint32_t p, uint32_t value, uint32_t width) {
  uint8_t* b = g_ram_base + p;
  b[0] = (uint8_t)value;
  if (width >= 2) b[1] = (uint8_t)(value >> 8);
  if (width == 4) {
    b[2] = (uint8_t)(value >> 16);
    b[3] = (uint8_t)(value >> 24);
  }
}

/* Stores of the widths in the mask (4, 2, 1; a fast block's stores, or one
 * store of that width): the bus in the context's slots (below) and the store
 * switches quiet (gen_fast_stores_ok). A lane whose earlier block found the
 * switches quiet, with no call out of line since, asks only for the slots. */
static PSX_HOT_INLINE int gen_fast_store_slots_ok(const CpuContext* ctx, uint32_t widths) {
  if ((widths & 4u) && ctx->write32 != bus_write32) return 0;
  if ((widths & 2u) && ctx->write16 != bus_write16) return 0;
  if ((widths & 1u) && ctx->write8 != bus_write8) return 0;
  return 1;
}

static PSX_HOT_INLINE int gen_fast_stores_ok(const CpuContext* ctx, uint32_t widths) {
  return gen_fast_store_slots_ok(ctx, widths) && gen_store_switches_quiet();
}

/* sw, sh and sb (width 4, 2, 1): a quiet RAM store is made in place, exactly
 * as the bus would make it; every other store goes through the context's bus
 * slot, with the run's charges paid before it. The caller has set
 * g_last_store_pc to pc. */
static PSX_HOT_INLINE void gen_store_run(CpuContext* ctx, uint32_t address, uint32_t value, uint32_t width, uint32_t pc,
                                         GenRun* run) {
  uint32_t p;
  if (PSX_LIKELY(gen_fast_stores_ok(ctx, width)) && (p = gen_store_ram_quiet(address, width, pc)) != 0) {
    ++g_bus_write_count;
    gen_store_le(p, value, width);
    return;
  }
  gen_run_settle(run);
  if (width == 4)
    ctx->write32(address, value);
  else if (width == 2)
    ctx->write16(address, (uint16_t)(value & 0xFFFFu));
  else
    ctx->write8(address, (uint8_t)(value & 0xFFu));
  gen_run_open(run);
}

/* Gates of a fast block: a block that the generator has emitted a second
 * time with its load-delay bookkeeping worked out in advance, for the state
 * these gates establish at its start, and with no calls. There the charges
 * are adds (the run is plain), precision tracking is off, no load is pending
 * and the current slot and slot 0 are empty, so every step of the block is
 * known to the generator. The block's loads and stores test their addresses
 * themselves and leave for the plain copy of the block where the in-place
 * form does not serve. */
static PSX_HOT_INLINE int gen_fast_block_ok(const CpuContext* ctx, const GenRun* run) {
  return (run->plain & !run->pgxp) && ctx->pending_load_reg == CPU_NO_REG &&
         (ctx->delay_slots[ctx->delay_cursor] | ctx->delay_slots[0]) == 0;
}

/* Its loads: the load delay on, no verify mode and no shard capture. */
static PSX_HOT_INLINE int gen_fast_loads_ok(void) {
  return (g_exec_gate & EXEC_GATE_FAST_LOADS) == 0u;
}

/* A fast lane runs a function's fast copies from one entry or return point
 * without the frame of the whole function. Before it makes any effect it
 * tests what the function would find: the run it opens (at the depth it is
 * about to count) plain with precision tracking off and the inline fetch test
 * usable, the precise slice off, and the first block's fetch a cache hit.
 * Where that holds the run's gates are known, so the lane opens it with them. */
static PSX_HOT_INLINE int gen_lane_open_ok(uint32_t pc) {
  return (g_exec_gate & EXEC_GATE_LANE_OPEN) == 0u && g_guest_call_depth + 1u > 0u && g_cycle_batch < 0x80000000u &&
         g_icache_tags[(pc >> 2) & 0x3FFu] == pc;
}

static PSX_HOT_INLINE void gen_lane_run(GenRun* run) {
  run->owed = 0u;
  run->plain = 1;
  run->fetch_fast = 1;
  run->pgxp = 0;
}


/* Unaligned pairs, little-endian R3000 definitions. */
static PSX_HOT_INLINE uint32_t gen_lwl_merge_run(CpuContext* ctx, uint32_t address, uint32_t old, uint32_t dest,
                                                 uint32_t mask, GenRun* run) {
  uint32_t w = gen_lw_fast_run(ctx, address & ~3u, dest, mask, run);
  switch (address & 3u) {
    case 0: return (w << 24) | (old & 0x00FFFFFFu);
    case 1: return (w << 16) | (old & 0x0000FFFFu);
    case 2: return (w << 8) | (old & 0x000000FFu);
    default: return w;
  }
}

static PSX_HOT_INLINE uint32_t gen_lwr_merge_run(CpuContext* ctx, uint32_t address, uint32_t old, uint32_t dest,
                                                 uint32_t mask, GenRun* run) {
  uint32_t w = gen_lw_fast_run(ctx, address & ~3u, dest, mask, run);
  switch (address & 3u) {
    case 0: return w;
    case 1: return (w >> 8) | (old & 0xFF000000u);
    case 2: return (w >> 16) | (old & 0xFFFF0000u);
    default: return (w >> 24) | (old & 0xFFFFFF00u);
  }
}

static inline uint32_t gen_lwl_merge(CpuContext* ctx, uint32_t address, uint32_t old, uint32_t dest, uint32_t mask) {
  GenRun run = {0u, 0, 0, 0};
  return gen_lwl_merge_run(ctx, address, old, dest, mask, &run);
}

static inline uint32_t gen_lwr_merge(CpuContext* ctx, uint32_t address, uint32_t old, uint32_t dest, uint32_t mask) {
  GenRun run = {0u, 0, 0, 0};
  return gen_lwr_merge_run(ctx, address, old, dest, mask, &run);
}

static inline void gen_swl_merge(CpuContext* ctx, uint32_t address, uint32_t value) {
  uint32_t a = address & ~3u;
  uint32_t m = ctx->read32(a);
  uint32_t r;
  switch (address & 3u) {
    case 0: r = (m & 0xFFFFFF00u) | (value >> 24); break;
    case 1: r = (m & 0xFFFF0000u) | (value >> 16); break;
    case 2: r = (m & 0xFF000000u) | (value >> 8); break;
    default: r = value; break;
  }
  ctx->write32(a, r);
}

static inline void gen_swr_merge(CpuContext* ctx, uint32_t address, uint32_t value) {
  uint32_t a = address & ~3u;
  uint32_t m = ctx->read32(a);
  uint32_t r;
  switch (address & 3u) {
    case 0: r = value; break;
    case 1: r = (m & 0x000000FFu) | (value << 8); break;
    case 2: r = (m & 0x0000FFFFu) | (value << 16); break;
    default: r = (m & 0x00FFFFFFu) | (value << 24); break;
  }
  ctx->write32(a, r);
}

#ifdef __cplusplus
}
#endif

#endif /* PSX_RUNTIME_H */
