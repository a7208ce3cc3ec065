// The checkpoint taken around every render pass and its restore, the 64-bit
// hash of the whole guest state that verification compares, the host nesting
// comparison after an abort, the guest-cycle watchdog and the rollback report.
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/env.h"
#include "core/events.h"
#include "core/interp.h"
#include "core/mod_regions.h"
#include "core/overclock.h"
#include "core/timing_sandbox.h"
#include "devices/cdrom.h"
#include "devices/dma.h"
#include "devices/irq.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "devices/timers.h"
#include "gl/pass.h"
#include "gpu/gpu_state.h"
#include "gpu/gte.h"
#include "gpu/gte_geometry.h"
#include "overlay/biosmod.h"

namespace {

// Saves the guest state into the single static record g_cp before a pass draws and copies it back
// afterwards, so a second checkpoint taken before the restore would overwrite the first. pass_run
// calls pass_checkpoint, lets the callback run, asks for the nesting comparison while the changed
// values still stand, and then calls pass_restore. The hash is a separate check: it also covers
// state that pass_restore does not write, so a pass that disturbs such state shows up as a
// different hash. The watchdog and pass_fail share the counters in g_pass_stats, and enough
// counted faults switch passes off.
struct TimerRecord {
  uint16_t counts[3];
  uint32_t modes[3];
  uint16_t targets[3];
  uint32_t toggles[3];
  uint32_t fracs[3];
};

// Host-side counters and flags that code raises on entry and lowers on exit, together with the
// view settings a callback may change. An abort jumps over those exits, so the values have to be
// put back from here.
struct Nesting {
  int32_t call_unit, dma_depth, host_write_depth, dma_channel;
  uint32_t dma_madr, dma_words;
  int32_t exec_phase, precise;
  uint32_t latched_pc;
  PendingLoadRecord pending;
  BusWriteHook write_hook;
  uint32_t snapshot_depth;
  GteEyeTransform view;
  int32_t eye[3];
  uint32_t window[2];
};

// The ram and dma buffers belong to this record and are kept between passes. ram_capacity is what
// was allocated and ram_len is what the last checkpoint copied, so a restore writes back exactly
// the saved length.
struct PassCheckpoint {
  CpuContext ctx;
  uint8_t* ram;
  uint32_t ram_capacity, ram_len;
  uint8_t scratchpad[BUS_SCRATCHPAD_SIZE];
  uint32_t state_block[1024];
  uint32_t i_stat, i_mask, vblank;
  TimerRecord timers;
  uint8_t* dma;
  uint64_t write_count, io_count;
  uint32_t last_store_pc, current_func;
  int32_t dispatch_depth, resume_flag;
  Nesting nest;
};

PassCheckpoint g_cp{};
const char* g_stage = nullptr;
bool g_watchdog_fired = false;
char g_detail[192] = {0};

// Must read the same set of values that put_nesting writes. A field added to one alone would be
// saved and never restored, or restored as zero.
void take_nesting(Nesting* n) {
  n->call_unit = g_call_unit;
  n->dma_depth = g_dma_depth;
  n->host_write_depth = g_host_write_depth;
  n->dma_channel = g_dma_cur_channel;
  n->dma_madr = g_dma_cur_madr;
  n->dma_words = g_dma_cur_words;
  n->exec_phase = g_exec_phase;
  n->precise = g_precise_slice_active;
  n->latched_pc = g_safepoint_latched_pc;
  interp_load_delay_save(&n->pending);
  n->write_hook = g_bus_write_hook;
  n->snapshot_depth = g_snapshot_block_depth;
  gte_ws_state_save(&n->view);
  gte_ws_state_save2(n->eye);
  render_window_get(&n->window[0], &n->window[1]);
}

void put_nesting(const Nesting& n) {
  g_call_unit = n.call_unit;
  g_dma_depth = n.dma_depth;
  g_host_write_depth = n.host_write_depth;
  g_dma_cur_channel = n.dma_channel;
  g_dma_cur_madr = n.dma_madr;
  g_dma_cur_words = n.dma_words;
  g_exec_phase = n.exec_phase;
  g_precise_slice_active = n.precise;
  g_safepoint_latched_pc = n.latched_pc;
  interp_load_delay_restore(&n.pending);
  g_bus_write_hook = n.write_hook;
  g_snapshot_block_depth = n.snapshot_depth;
  gte_ws_state_restore(&n.view);
  gte_ws_state_restore2(n.eye);
  render_window_set(n.window[0], n.window[1]);
}

// Appends one ", "-joined item to the detail text, cut at 191 characters.
void detail_add(size_t* len, const char* fmt, ...) {
  // vsnprintf cuts an item at 95 characters. snprintf answers the length it wanted to write, not
  // what fitted, so len is clamped below to keep the next offset inside the buffer.
  if (*len >= sizeof g_detail - 1) return;
  char item[96];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(item, sizeof item, fmt, ap);
  va_end(ap);
  const int n = std::snprintf(g_detail + *len, sizeof g_detail - *len, "%s%s", *len ? ", " : "", item);
  if (n > 0) *len += static_cast<size_t>(n);
  if (*len > sizeof g_detail - 1) *len = sizeof g_detail - 1;
}

// Compares the current nesting values with the checkpoint; writes the text
// when asked. Answers the number of differences.
int32_t compare_nesting(bool with_text, int64_t call_depth_diff) {
  Nesting now{};
  // Reads the live values, so this has to run before put_nesting makes both sides equal. The DMA
  // channel, address and word count, the latched pc, the view and the eye offset are restored but
  // not counted here; a callback may change the last two through pass_set_view and
  // pass_set_eye_offset.
  take_nesting(&now);
  const Nesting& cp = g_cp.nest;
  int32_t diffs = 0;
  size_t len = 0;
  if (with_text) g_detail[0] = 0;
  // Counts a difference whether or not text is wanted and answers true only when a text should be
  // added. A call depth 2 too high and a call unit 1 too high give "cycle deferral +2, call unit
  // +1" and the answer 2.
  auto item = [&](bool differs) {
    if (differs) ++diffs;
    return differs && with_text;
  };
  if (item(call_depth_diff != 0)) detail_add(&len, "cycle deferral %+d", static_cast<int>(call_depth_diff));
  if (item(now.call_unit != cp.call_unit)) detail_add(&len, "call unit %+d", now.call_unit - cp.call_unit);
  if (item(now.write_hook != cp.write_hook)) detail_add(&len, "shard cycle hook");
  if (item(now.dma_depth != cp.dma_depth)) detail_add(&len, "DMA depth %+d", now.dma_depth - cp.dma_depth);
  if (item(now.host_write_depth != cp.host_write_depth))
    detail_add(&len, "host store depth %+d", now.host_write_depth - cp.host_write_depth);
  if (item(now.precise != cp.precise)) detail_add(&len, "precise flag");
  if (item(now.exec_phase != cp.exec_phase)) detail_add(&len, "exec phase %d->%d", now.exec_phase, cp.exec_phase);
  if (item(std::memcmp(&now.pending, &cp.pending, sizeof now.pending) != 0)) detail_add(&len, "pending load");
  if (item(now.snapshot_depth != cp.snapshot_depth))
    detail_add(&len, "host adapter depth %u->%u", cp.snapshot_depth, now.snapshot_depth);
  if (item(now.window[0] != cp.window[0] || now.window[1] != cp.window[1])) detail_add(&len, "guest span");
  return diffs;
}

// One FNV-1a step: xor, then multiply, wrapping at 64 bits. The order of the folds matters, so
// moving a line in pass_state_hash changes its result.
uint64_t fold(uint64_t h, uint64_t w) {
  return (h ^ w) * PASS_HASH_PRIME;
}

// A device blob serialised into a temporary buffer and folded; a size of 0
// or a failed allocation skips the device.
template <typename SizeFn, typename SaveFn>
uint64_t hash_blob(uint64_t h, SizeFn size_fn, SaveFn save_fn) {
  const size_t n = static_cast<size_t>(size_fn());
  if (n == 0) return h;
  // Zeroed memory, so bytes the save function leaves unwritten hash the same every time.
  auto* buf = static_cast<uint8_t*>(std::calloc(n, 1));
  if (!buf) return h;
  save_fn(buf);
  h = pass_hash_bytes(h, buf, n);
  std::free(buf);
  return h;
}

}  // namespace

uint64_t pass_hash_word(uint64_t h, uint64_t word) {
  return fold(h, word);
}

// Folds eight bytes at a time and the rest singly, so 10 bytes take three folds: one word and two
// bytes. The result therefore differs from bytewise FNV-1a and depends on how the data is split
// between calls.
uint64_t pass_hash_bytes(uint64_t h, const void* data, uint64_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = fold(h, w);
  }
  for (; i < size; ++i) h = fold(h, p[i]);
  return h;
}

// Everything that can fail comes before the first copy from the guest, so a refusal leaves no
// half-written checkpoint. On failure the stage names the step, and the caller must not call
// pass_restore.
int32_t pass_checkpoint(CpuContext* ctx) {
  g_stage = nullptr;
  const uint32_t ram = bus_ram_size();
  if (!ctx) {
    g_stage = "checkpoint";
    return 0;
  }
  if (g_cp.ram_capacity < ram) {
    // The result goes through a temporary because a failed realloc leaves the old block allocated;
    // assigning it directly would lose that block.
    auto* grown = static_cast<uint8_t*>(std::realloc(g_cp.ram, ram));
    if (!grown) {
      g_stage = "checkpoint_ram";
      return 0;
    }
    g_cp.ram = grown;
    g_cp.ram_capacity = ram;
  }
  if (!g_cp.dma) {
    g_cp.dma = static_cast<uint8_t*>(std::calloc(DMA_STATE_SIZE, 1));
    if (!g_cp.dma) {
      g_stage = "checkpoint_dma";
      return 0;
    }
  }
  if (!gpu_checkpoint_save()) {
    g_stage = "checkpoint_gpu";
    return 0;
  }
  g_cp.ctx = *ctx;
  g_cp.ram_len = ram;
  std::memcpy(g_cp.ram, bus_ram_base(), ram);
  std::memcpy(g_cp.scratchpad, bus_scratchpad_base(), BUS_SCRATCHPAD_SIZE);
  std::memcpy(g_cp.state_block, g_icache_tags, sizeof g_cp.state_block);
  g_cp.i_stat = g_i_stat;
  g_cp.i_mask = g_i_mask;
  g_cp.vblank = g_vblank_counter;
  TimerRecord& t = g_cp.timers;
  timer_state_get(t.counts, t.modes, t.targets, t.toggles, t.fracs);
  dma_state_save(g_cp.dma);
  g_cp.write_count = g_bus_write_count;
  g_cp.io_count = g_io_access_count;
  g_cp.last_store_pc = g_last_store_pc;
  g_cp.current_func = g_current_func;
  g_cp.dispatch_depth = g_dispatch_depth;
  g_cp.resume_flag = g_exec_resume_flag;
  take_nesting(&g_cp.nest);
  geom_correction_checkpoint_begin();
  return 1;
}

const char* pass_checkpoint_stage() {
  return g_stage;
}

// Needs a successful pass_checkpoint before it. Guest cycles and the CD, SPU, SIO and MDEC state
// are not written here; pass_run gets its timeline back from timing_sandbox_end, which it calls
// after this.
void pass_restore(CpuContext* ctx) {
  gpu_checkpoint_restore();
  dma_state_load(g_cp.dma, DMA_STATE_SIZE);
  const TimerRecord& t = g_cp.timers;
  timer_state_set(t.counts, t.modes, t.targets, t.toggles, t.fracs);
  // The counter and the interrupt registers are written after the device loads, so the saved
  // values stand whatever those loads touch.
  g_vblank_counter = g_cp.vblank;
  g_i_stat = g_cp.i_stat;
  g_i_mask = g_cp.i_mask;
  std::memcpy(bus_ram_base(), g_cp.ram, g_cp.ram_len);
  std::memcpy(bus_scratchpad_base(), g_cp.scratchpad, BUS_SCRATCHPAD_SIZE);
  std::memcpy(g_icache_tags, g_cp.state_block, sizeof g_cp.state_block);
  if (ctx) *ctx = g_cp.ctx;
  // Runs once i_stat, i_mask and the context are all back; any earlier and the context copy would
  // overwrite its work.
  irq_sync_cause();
  g_bus_write_count = g_cp.write_count;
  g_io_access_count = g_cp.io_count;
  g_last_store_pc = g_cp.last_store_pc;
  g_current_func = g_cp.current_func;
  g_dispatch_depth = g_cp.dispatch_depth;
  g_exec_resume_flag = g_cp.resume_flag;
  put_nesting(g_cp.nest);
  mod_region_undo_restore();
  geom_correction_checkpoint_end();
}

uint64_t pass_state_hash(CpuContext* ctx) {
  uint64_t h = PASS_HASH_SEED;
  if (ctx) {
    h = pass_hash_bytes(h, ctx->gpr, sizeof ctx->gpr);
    uint8_t hilo[8];
    std::memcpy(hilo, &ctx->hi, 4);
    std::memcpy(hilo + 4, &ctx->lo, 4);
    // Folded byte by byte: passing the eight bytes to pass_hash_bytes would make one word fold and
    // another hash.
    for (uint8_t b : hilo) h = fold(h, b);
    h = pass_hash_bytes(h, ctx->cop0, sizeof ctx->cop0);
    h = pass_hash_bytes(h, ctx->gte_data, sizeof ctx->gte_data);
    h = pass_hash_bytes(h, ctx->gte_ctrl, sizeof ctx->gte_ctrl);
  }
  h = pass_hash_bytes(h, bus_ram_base(), bus_ram_size());
  h = pass_hash_bytes(h, bus_scratchpad_base(), BUS_SCRATCHPAD_SIZE);
  h = fold(h, mod_region_hash());
  h = pass_hash_bytes(h, g_icache_tags, sizeof(uint32_t) * 1024);
  const uint32_t irq[2] = {g_i_stat, g_i_mask};
  h = pass_hash_bytes(h, irq, sizeof irq);
  const uint32_t vb = g_vblank_counter;
  // Low byte first by shifting, which gives the same folds on any host byte order.
  for (int i = 0; i < 4; ++i) h = fold(h, (vb >> (8 * i)) & 0xFFu);
  h = fold(h, g_guest_cycles);
  uint8_t oc[OVERCLOCK_STATE_SIZE];
  overclock_state_save(oc);
  h = pass_hash_bytes(h, oc, sizeof oc);
  TimerRecord t{};
  timer_state_get(t.counts, t.modes, t.targets, t.toggles, t.fracs);
  // Hashes the raw record, including the gaps the compiler leaves after counts and targets.
  h = pass_hash_bytes(h, &t, sizeof t);
  // Always folded in, so that a hash does not depend on whether a pass ran
  // before it.
  uint8_t dma[DMA_STATE_SIZE];
  dma_state_save(dma);
  h = pass_hash_bytes(h, dma, sizeof dma);
  h = fold(h, gpu_checkpoint_hash());
  h = hash_blob(h, cdrom_state_size, cdrom_state_save);
  h = hash_blob(h, spu_state_size, spu_state_save);
  h = hash_blob(h, sio_state_size, sio_state_save);
  h = hash_blob(h, mdec_state_size, mdec_state_save);
  return h;
}

bool pass_env_on(PassEnvSwitch* sw, const char* name) {
  // Has to be read before the next call, which is handed the slot and fills it.
  const bool fresh = sw->slot == ENV_UNREAD;
  const int32_t on = env_cached_flag(&sw->slot, name, ENV_ON_UNLESS_ZERO);
  if (fresh) {
    const char* v = env_raw(name);
    sw->set = v && v[0];
  }
  // Both tests are needed: the flag rules out a value starting with '0', and set rules out a
  // variable that is missing or empty.
  return on == 1 && sw->set;
}

bool pass_verify_enabled() {
  static PassEnvSwitch sw;
  return pass_env_on(&sw, "PSX_RENDER_PASS_VERIFY");
}

// Answers the cycle budget for one pass. 2000000 is used as given, while 500, 9000000 or an unset
// variable give the full PASS_WATCHDOG_CYCLES. The notice is printed on the first read only.
uint64_t pass_watchdog_arm() {
  static int64_t slot = INT64_MIN;
  const bool fresh = slot == INT64_MIN;
  const int64_t n = env_cached_number(&slot, "PSX_RENDER_PASS_WATCHDOG", 0, 10);
  // The variable can only lower the budget.
  if (n < 1000 || n > 7999999) return PASS_WATCHDOG_CYCLES;
  if (fresh)
    std::fprintf(stderr, "quillrune: render pass watchdog lowered to %llu guest cycles (PSX_RENDER_PASS_WATCHDOG)\n",
                 static_cast<unsigned long long>(n));
  return static_cast<uint64_t>(n);
}

void pass_watchdog_fire(uint64_t) {
  ++g_pass_stats.watchdog;
  // Set before the jump, because nothing after pass_abort_jump runs. pass_run reads the flag to
  // name the failure and then clears it.
  g_watchdog_fired = true;
  if (g_pass_ctx && g_pass_stats.watchdog <= 4)
    std::fprintf(stderr, "quillrune: render pass watchdog pc=0x%08X function=0x%08X ra=0x%08X last_store=0x%08X\n",
                 g_pass_ctx->pc, g_current_func, g_pass_ctx->gpr[31], g_last_store_pc);
  // With no abort point on this fiber there is nowhere to jump to, so the function returns and
  // only the flag and the count remain.
  if (pass_abort_armed()) pass_abort_jump();
}

bool pass_watchdog_fired() {
  return g_watchdog_fired;
}

void pass_watchdog_clear() {
  g_watchdog_fired = false;
}

int32_t pass_host_nesting_check(uint32_t saved_call_depth) {
  // Widened to signed 64 bits so that a depth below the saved one comes out negative instead of
  // wrapping.
  const int64_t diff = static_cast<int64_t>(g_guest_call_depth) - static_cast<int64_t>(saved_call_depth);
  return compare_nesting(true, diff) != 0 ? 1 : 0;
}

// Passes 0 for the call depth, which is therefore not checked, and leaves the detail text as it
// was.
bool pass_host_nesting_balanced() {
  return compare_nesting(false, 0) == 0;
}

const char* pass_nesting_text() {
  return g_detail;
}

void pass_fail(const char* reason) {
  ++g_pass_stats.aborted;
  if (g_pass_stats.aborted <= 4)
    std::fprintf(stderr, "quillrune: render pass rolled back (%s%s%s)\n", reason ? reason : "",
                 g_detail[0] ? "; restored skipped exits: " : "", g_detail);
  // Cleared once printed, so a later failure without an abort does not repeat these details.
  g_detail[0] = 0;
  // vram_leaks grows by the number of leaks in a pass, so a single pass with eight of them reaches
  // the limit alone. Passes then stay off until pass_session_reset clears the statistics.
  const uint64_t faults = g_pass_stats.vram_leaks + g_pass_stats.watchdog + g_pass_stats.device_reads;
  if (faults >= PASS_FAULT_LIMIT && !g_pass_stats.disabled) {
    g_pass_stats.disabled = 1;
    std::fprintf(stderr, "quillrune: render passes disabled for this session after %u faults\n", PASS_FAULT_LIMIT);
  }
}

void pass_checkpoint_free_for_tests() {
  std::free(g_cp.ram);
  std::free(g_cp.dma);
  // Nulls the pointers and the capacity as well, so the next checkpoint allocates again instead of
  // using freed memory.
  g_cp = PassCheckpoint{};
}
