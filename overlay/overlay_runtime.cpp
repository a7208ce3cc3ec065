// The native-overlay runtime's state, its boot with the environment switches,
// the host service table handed to every shard, and the host services the
// table names (BIOS call, interrupt polling, cycle charging).
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/boundary_probes.h"
#include "core/cycles.h"
#include "core/data_shards.h"
#include "core/dispatch.h"
#include "core/dispatch_services.h"
#include "core/events.h"
#include "core/exec_links.h"
#include "core/idle_skip.h"
#include "core/sched.h"
#include "gpu/ws_engine.h"
#include "overlay/biosmod.h"
#include "overlay/load_freeze.h"
#include "overlay/overlay_diag.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_warm.h"

// Boot turns environment variables into fields of one shared state object, and the rest of the
// code reads or adjusts those fields. The order in boot matters: the active flag is dropped first
// and raised last with release order, and overlay_active reads it with acquire, so a thread that
// sees 1 also sees the settled paths and switches. Native code calls back through a table of
// numbered slots. Its interrupt polls go through one common gate before a safepoint runs, its
// cycle charges are put on the counter in order, and its bails are noted for later reading.
OverlayRuntimeState g_ovl;
OverlayDispatchStats g_ovl_stats;

// While this is above zero, both interrupt polls return early and count the poll as deferred.
int32_t g_call_unit = 0;
// Null means no hook. The shadow comparison swaps its own in for the native half, and the escape
// paths clear it before they call it.
BusWriteHook g_bus_write_hook = nullptr;

namespace {

OverlayHostTable g_host_table;

bool env_on(const char* name) {
  // Only the first character counts: "0", "01" and an empty value are off, while "1", "yes" and
  // even "no" are on.
  const char* v = std::getenv(name);
  return v && *v && *v != '0';
}

// Folds unset and empty into null, so boot can test for a usable value in a single condition.
const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Base 0 lets the text choose the radix: "0x10" gives 16, "16" gives 16 and "010" gives 8. Text
// that does not start with a number gives 0, so callers must decide what 0 means to them.
uint32_t env_number(const char* text) {
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
}

// Not all defaults are zero: native execution starts on, the generations start at 1, and two
// fields use an all-ones value to say that nothing has been set yet.
void state_defaults() {
  g_ovl.active.store(0, std::memory_order_release);
  g_ovl.cache_root[0] = 0;
  g_ovl.game_id[0] = 0;
  g_ovl.config_hash = 0;
  g_ovl.perf_diag = false;
  g_ovl.native_exec = 1;
  g_ovl.native_block_count = 0;
  g_ovl.native_block_hits = 0;
  g_ovl.in_progress = 0;
  g_ovl.native_depth = 0;
  g_ovl.irq_gate = false;
  g_ovl.irq_period = 0;
  g_ovl.irq_gate_counter = 0;
  g_ovl.irq_skipped = 0;
  g_ovl.irq_budget = 0;
  // All ones means no check has been made, so the first poll under a cycle budget is not held
  // back.
  g_ovl.irq_last_check = ~0ull;
  g_ovl.irq_no_cdrom = g_ovl.irq_defer_cdrom = g_ovl.irq_post_pump = false;
  g_ovl.deferred_in_unit = g_ovl.suppressed = g_ovl.none_pending = 0;
  g_ovl.masked = g_ovl.not_taken = g_ovl.delivered = 0;
  // -1 means the environment has not been asked yet; overlay_unit_defer_enabled fills it in on
  // first use.
  g_ovl.unit_defer = -1;
  g_ovl.load_freeze = false;
  g_ovl.last_message[0] = 0;
  g_ovl.last_crc = 0;
  g_ovl.validation_gen = g_ovl.load_gen = g_ovl.candidate_gen = 1;
  g_ovl.diff_mode = 0;
  g_ovl.diff_addr = 0;
  g_ovl.bail_flag = 0;
  g_ovl.bail_value = g_ovl.bail_arg = 0;
  g_ovl.bail_count = 0;
  g_ovl_stats = OverlayDispatchStats{};
}

// The five precision hooks, in the order shards index them.
void* g_pgxp_hooks[5] = {reinterpret_cast<void*>(&pgxp_load_hook), reinterpret_cast<void*>(&pgxp_store_hook),
                         reinterpret_cast<void*>(&pgxp_alu_hook), reinterpret_cast<void*>(&pgxp_muldiv_hook),
                         reinterpret_cast<void*>(&pgxp_cop2_hook)};

// The generated code's inline reads, as functions a shard can call.
uint32_t host_gen_read32_slow(CpuContext* ctx, uint32_t a, uint32_t r, uint32_t m) {
  return gen_read32_slow(ctx, a, r, m);
}
uint16_t host_gen_read16_slow(CpuContext* ctx, uint32_t a, uint32_t r, uint32_t m) {
  return gen_read16_slow(ctx, a, r, m);
}
uint8_t host_gen_read8(CpuContext* ctx, uint32_t a, uint32_t r, uint32_t m) {
  return gen_read8(ctx, a, r, m);
}
uint32_t host_gen_read32(CpuContext* ctx, uint32_t a) {
  return gen_read32(ctx, a);
}

// Slots are plain void pointers, so each function's address is cast here. The type is lost on the
// way, and the caller of a slot must cast back to the exact signature.
template <typename F>
void* fn_ptr(F f) {
  return reinterpret_cast<void*>(f);
}

// The interrupt check of steps 1-6 shared by both polls; true when the
// interrupt is to be delivered now.
bool irq_poll_due(CpuContext* ctx) {
  // Tested before the rate limit, so polls made inside a unit do not advance the gate counter.
  if (g_call_unit > 0) {
    ++g_ovl.deferred_in_unit;
    return false;
  }
  // Two counters rise together but live differently: irq_skipped restarts whenever the rate limit
  // is set, while suppressed keeps its total until the runtime is reset.
  auto skip = [] {
    ++g_ovl.irq_skipped;
    ++g_ovl.suppressed;
    return false;
  };
  const uint32_t pending = g_i_stat & g_i_mask;
  if (overlay_in_shadow()) return skip();
  // Period 0 skips each poll, and returning here also keeps the modulo below from dividing by
  // zero. With period 4, polls 1, 2 and 3 are skipped and the fourth goes on.
  if (g_ovl.irq_gate) {
    if (g_ovl.irq_period == 0) return skip();
    ++g_ovl.irq_gate_counter;
    if (g_ovl.irq_gate_counter % g_ovl.irq_period != 0) return skip();
  }
  // Bit 2 is the CD-ROM interrupt. The test is for equality, so 4 is skipped, but 5, which adds
  // vertical blank, still goes through.
  if (g_ovl.irq_no_cdrom && pending == 4u) return skip();
  // With a budget of 500 and a last check at cycle 1000, a poll at 1400 is skipped and one at 1500
  // goes on. The time is stored before the pending test, so a check that finds nothing still
  // starts a new interval.
  if (g_ovl.irq_budget) {
    const uint64_t now = cycle_now();
    if (g_ovl.irq_last_check != ~0ull && now - g_ovl.irq_last_check < g_ovl.irq_budget) return skip();
    g_ovl.irq_last_check = now;
  }
  if (pending == 0) {
    ++g_ovl.none_pending;
    return false;
  }
  // Bit 0 of the status register is the current interrupt enable and bit 10 the mask bit for the
  // hardware interrupt line. Both must be set, or the poll counts as masked.
  const uint32_t sr = ctx->cop0[COP0_SR];
  if (!(sr & 1u) || !(sr & (1u << 10))) {
    ++g_ovl.masked;
    return false;
  }
  // The safepoint code has the last word: a poll that passed all the tests above may still be
  // refused here.
  if (!safepoint_irq_pending(ctx)) {
    ++g_ovl.not_taken;
    return false;
  }
  ++g_ovl.delivered;
  return true;
}

}  // namespace

// Keeps just the latest message, cut to the size of the buffer. When several switches are set at
// boot, the last one logged is what overlay_last_message returns.
void overlay_log(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(g_ovl.last_message, sizeof g_ovl.last_message, format, ap);
  va_end(ap);
}

const char* overlay_last_message() {
  return g_ovl.last_message;
}

const char* overlay_arch_abi() {
  return "linux-x64";
}

bool overlay_active() {
  return g_ovl.active.load(std::memory_order_acquire) == 1;
}

// Fills the same static table on each call and returns its address. Clearing it first leaves the
// slots without a service null. The slot number is the whole contract with the shards, so an entry
// must keep its index when others are added.
OverlayHostTable* overlay_host_table() {
  OverlayHostTable& t = g_host_table;
  std::memset(&t, 0, sizeof t);
  t.slot[0] = fn_ptr(&overlay_host_bios_call);
  t.slot[1] = fn_ptr(&overlay_irq_poll);
  t.slot[2] = fn_ptr(&overlay_irq_poll_at);
  t.slot[3] = fn_ptr(&overlay_charge_cycles);
  t.slot[4] = fn_ptr(&gte_command);
  t.slot[5] = fn_ptr(&cpu_syscall);
  t.slot[6] = fn_ptr(&dispatch_miss);
  t.slot[7] = nullptr;
  t.slot[8] = fn_ptr(&exc_handler_exit);
  // Slots 9, 10, 11 and 46 hold addresses of variables rather than functions, so a shard sees
  // their live values.
  t.slot[9] = &g_exec_resume_flag;
  t.slot[10] = &g_bail_first;
  t.slot[11] = &g_bail_resolved;
  t.slot[12] = fn_ptr(&ws_site_nw_x);
  t.slot[13] = fn_ptr(&ws_x_margin);
  // 14 and 15 (the widescreen call-site hooks) have no service in this runtime.
  t.slot[16] = fn_ptr(&overlay_bail_notice);
  t.slot[17] = fn_ptr(&host_gen_read32_slow);
  t.slot[18] = fn_ptr(&host_gen_read16_slow);
  t.slot[19] = fn_ptr(&host_gen_read8);
  t.slot[20] = fn_ptr(&host_gen_read32);
  t.slot[21] = fn_ptr(&fetch_hook_alt);
  t.slot[22] = fn_ptr(&cpu_muldiv_issue);
  t.slot[23] = fn_ptr(&cpu_hilo_wait);
  t.slot[24] = fn_ptr(&mult_latency_signed);
  t.slot[25] = fn_ptr(&mult_latency_unsigned);
  t.slot[26] = fn_ptr(&gte_busy_wait);
  t.slot[27] = fn_ptr(&gte_result_wait);
  t.slot[28] = fn_ptr(&precise_slice_check);
  t.slot[29] = fn_ptr(&gte_read_data);
  t.slot[30] = fn_ptr(&gte_read_control);
  t.slot[31] = fn_ptr(&gte_write_data);
  t.slot[32] = fn_ptr(&gte_write_control);
  t.slot[33] = fn_ptr(&cpu_rfe_notify);
  t.slot[34] = fn_ptr(&ws_site_widen_320);
  t.slot[35] = fn_ptr(&gte_sxy_store_record);
  t.slot[36] = fn_ptr(&ws_site_scale_x);
  t.slot[37] = fn_ptr(&ws_site_scale_x2);
  t.slot[38] = fn_ptr(&ws_site_unclamp);
  // 39 (cull keep site) has no service in this runtime.
  t.slot[40] = fn_ptr(&ws_aspect_cone_eval);
  // 41 (cull angle site) has no service in this runtime.
  t.slot[42] = fn_ptr(&game_compiled_unchanged);
  // This slot holds the address of an array of five pointers, so a hook is reached through one
  // more step than a plain function slot.
  t.slot[43] = g_pgxp_hooks;
  t.slot[44] = fn_ptr(&ws_site_push_out);
  t.slot[45] = fn_ptr(&mod_dispatch_hook);
  t.slot[46] = &g_last_store_pc;
  // 47 (masked reject site) has no service in this runtime.
  t.slot[48] = fn_ptr(&ws_site_nclip_keep);
  // 49 and 50 (cull scale, GTE sign sites) have no service in this runtime.
  t.slot[51] = fn_ptr(&mod_site_hook);
  return &t;
}

void overlay_runtime_reset() {
  overlay_image_warm_reset();  // first: the warm thread stops before what it reads goes
  // Also drops the active flag, so the runtime already reads as inactive while the loader, cache
  // and dispatch state are cleared below.
  state_defaults();
  overlay_loader_reset();
  overlay_cache_reset();
  overlay_dispatch_reset();
  overlay_shadow_reset();
  overlay_fp_reset();
  overlay_hot_entries_reset();
  // These two globals live outside g_ovl, so state_defaults does not reach them.
  g_bus_write_hook = nullptr;
  g_call_unit = 0;
}

// Apart from the diagnostics flag, a switch that is absent leaves its field as it was. Settings
// from an earlier boot therefore carry over unless overlay_runtime_reset runs in between.
void overlay_runtime_boot(const char* cache_root, const char* game_id, uint32_t config_hash) {
  g_ovl.active.store(0, std::memory_order_release);
  overlay_image_warm_reset();
  g_ovl.perf_diag = env_on("PSX_RUNTIME_PERF_DIAG");
  overlay_range_index_reset();
  // A null path or id becomes an empty string, and longer text is cut to the field's size.
  std::snprintf(g_ovl.cache_root, sizeof g_ovl.cache_root, "%s", cache_root ? cache_root : "");
  std::snprintf(g_ovl.game_id, sizeof g_ovl.game_id, "%s", game_id ? game_id : "");
  g_ovl.config_hash = config_hash;
  shard_dir_init(g_ovl.cache_root, g_ovl.game_id);
  // Settled before the runtime is active, so a publisher thread only reads it.
  overlay_cache_root_canonical();
  // Called for its effect: it fills the static table, and the returned pointer is not needed here.
  overlay_host_table();
  overlay_cache_scan();
  overlay_resident_preload();
  overlay_image_warm_start();

  // Addresses may be separated by spaces, tabs or commas. From "0x80010000, foo 0x80020000;x" two
  // entries are seeded: "foo" is passed over and the ";x" is dropped.
  if (const char* v = env_text("PSX_NATIVE_BLOCK")) {
    int seeded = 0;
    const char* p = v;
    while (*p) {
      while (*p == ' ' || *p == '\t' || *p == ',') ++p;
      // Reached after trailing separators, as in "0x80010000, ", where no further number follows.
      if (!*p) break;
      char* end = nullptr;
      const uint32_t value = static_cast<uint32_t>(std::strtoul(p, &end, 0));
      if (end == p) {  // not a number: skip the word, it reads as 0
        while (*p && *p != ' ' && *p != '\t' && *p != ',') ++p;
        continue;
      }
      p = end;
      while (*p && *p != ' ' && *p != '\t' && *p != ',') ++p;
      if (value == 0) continue;
      // The add call returns the new count, the old count for a duplicate, or -1 when the list is
      // full. With two entries held, a new address returns 3 and is counted, while a repeated one
      // returns 2 and is not.
      const int before = g_ovl.native_block_count;
      if (overlay_native_block_add(value) > before) ++seeded;
    }
    overlay_log("PSX_NATIVE_BLOCK seeded %d native-block entr%s from '%s'", seeded, seeded == 1 ? "y" : "ies", v);
  }
  if (env_on("PSX_OVERLAY_NATIVE_OFF")) {
    g_ovl.native_exec = 0;
    overlay_log("PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
  }
  // Full suppression wins over a rate limit when both variables are set. It is expressed as the
  // gate on with period 0, which irq_poll_due takes as skipping each poll.
  if (env_on("PSX_OVERLAY_IRQ_SUPPRESS")) {
    overlay_irq_set_ratelimit(1, 0);
    overlay_log("PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
  } else if (const char* v = env_text("PSX_OVERLAY_IRQ_RATELIMIT")) {
    uint32_t period = env_number(v);
    // Period 0 would mean full suppression, so "0" or text that is not a number becomes 1, which
    // lets each poll past the gate.
    if (period == 0) period = 1;
    overlay_irq_set_ratelimit(1, period);
    overlay_log("PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every %u call(s)", period);
  }
  if (const char* v = env_text("PSX_OVERLAY_IRQ_BUDGET")) {
    g_ovl.irq_budget = env_number(v);
    g_ovl.irq_last_check = ~0ull;
    overlay_log("PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every %u guest cycle(s)", g_ovl.irq_budget);
  }
  if (env_on("PSX_OVERLAY_IRQ_NO_CDROM")) {
    g_ovl.irq_no_cdrom = true;
    overlay_log("PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed");
  }
  if (env_on("PSX_OVERLAY_IRQ_DEFER_CDROM")) {
    // Unlike the switch above, this drops no polls. Both polls hide the CD-ROM bit while the
    // safepoint runs and then put it back.
    g_ovl.irq_defer_cdrom = true;
    overlay_log("PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred");
  }
  if (env_on("PSX_OVERLAY_IRQ_POST_PUMP")) {
    g_ovl.irq_post_pump = true;
    g_ovl.irq_last_check = ~0ull;
    overlay_log("PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled");
  }
  if (env_on("PSX_OVERLAY_DIFF")) {
    g_ovl.diff_mode = 1;
    overlay_log("PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot");
  }
  // Sets the address alone; it does not turn diff mode on, which takes PSX_OVERLAY_DIFF or
  // overlay_set_diff_mode.
  if (const char* v = env_text("PSX_OVERLAY_DIFF_ADDR")) {
    g_ovl.diff_addr = env_number(v);
    overlay_log("PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x%08X", g_ovl.diff_addr);
  }
  g_ovl.active.store(1, std::memory_order_release);
}

namespace {

void native_summary() {
  // This runs at process exit, when the runtime may already have been reset; then no line is
  // printed.
  if (!overlay_active()) return;
  uint64_t shadowed = 0, divergences = 0;
  overlay_shadow_stats(&shadowed, &divergences, nullptr);
  std::fprintf(stderr,
               "quillrune: native overlays: %llu native call(s), %llu interpreted, %d candidate(s) valid, "
               "%d invalidation(s), %d revalidation(s), %d self-mod blacklist(s), %llu shadowed, %llu divergence(s)\n",
               static_cast<unsigned long long>(g_ovl_stats.dispatch_native),
               static_cast<unsigned long long>(g_ovl_stats.dispatch_interp_fallback), g_ovl_stats.registered,
               g_ovl_stats.invalidations, g_ovl_stats.revalidations, g_ovl_stats.self_mod_blacklists,
               static_cast<unsigned long long>(shadowed), static_cast<unsigned long long>(divergences));
}

}  // namespace

// Turns the id into a folder name before boot sees it: "SLUS_012.34" becomes "SLUS_012_34" and
// "../x" becomes "___x".
void overlay_runtime_start(const char* exe_dir, const char* game_id, uint32_t config_hash) {
  // The id names a folder: only letters, digits and '-' pass, so it can never
  // lead out of the cache.
  char id[64];
  size_t n = 0;
  for (const char* p = game_id ? game_id : ""; *p && n < sizeof id - 1; ++p) {
    // isalnum is undefined for negative values, which a plain char above 127 would give, hence the
    // unsigned cast.
    const unsigned char c = static_cast<unsigned char>(*p);
    id[n++] = (std::isalnum(c) || c == '-') ? static_cast<char>(c) : '_';
  }
  id[n] = 0;
  // A null or empty id would leave the folder name blank, so a fixed name is used.
  if (n == 0) std::snprintf(id, sizeof id, "UNKNOWN");
  char root[512];
  std::snprintf(root, sizeof root, "%s/cache", exe_dir);
  overlay_runtime_boot(root, id, config_hash);
  static bool registered = false;
  // The summary is registered once per process, so a second start does not make it print twice.
  if (!registered) {
    registered = true;
    std::atexit(native_summary);
  }
}

// ---- host services -------------------------------------------------------------------

int32_t overlay_host_bios_call(CpuContext* ctx, uint32_t target, uint32_t return_pc) {
  xprobe_check(ctx, target, return_pc, 0);
  // The phase is put back to what the caller had, not to a fixed value, so the call can be made
  // from any phase. The two probes bracket the call, with 0 before it and 1 after.
  const int32_t phase = g_exec_phase;
  g_exec_phase = 3;
  biosmod_call(ctx, target, return_pc);
  g_exec_phase = phase;
  xprobe_check(ctx, target, return_pc, 1);
  return 0;
}

// For callers that have no next address to give. The bit is put back with an OR after the service,
// so a status of 5 reads as 1 inside and has bit 2 set again afterwards, while changes to other
// bits made in between are kept.
void overlay_irq_poll(CpuContext* ctx) {
  if (!irq_poll_due(ctx)) return;
  const bool hide_cdrom = g_ovl.irq_defer_cdrom && (g_i_stat & 4u);
  if (hide_cdrom) g_i_stat &= ~4u;
  safepoint_service(ctx);
  if (hide_cdrom) g_i_stat |= 4u;
}

void overlay_irq_poll_at(CpuContext* ctx, uint32_t next_pc) {
  if (!irq_poll_due(ctx)) return;
  // Holds when execution would go on at the return address or still inside the ranges of the
  // candidate now running. The flag is worked out before the safepoint because that call may
  // change the context.
  bool hold = next_pc == ctx->gpr[31];
  if (!hold && g_ovl.native_depth > 0) {
    // The depth can exceed the stored stack, so the index is held to the last entry that exists.
    const int32_t top = g_ovl.native_stack[(g_ovl.native_depth > OVERLAY_NATIVE_STACK ? OVERLAY_NATIVE_STACK
                                                                                       : g_ovl.native_depth) -
                                           1];
    if (const OverlayCandidate* c = overlay_candidate_at(top)) {
      // Ranges are kept as physical addresses and the segment apart: 0x80012340 splits into
      // segment 0x80000000 and offset 0x12340. The end is exclusive, so a range at 0x12000 of
      // length 0x400 holds 0x123FF but not 0x12400.
      const uint32_t p = next_pc & 0x1FFFFFFFu;
      if ((next_pc & 0xE0000000u) == c->segment)
        for (int32_t i = 0; i < c->range_count && !hold; ++i)
          hold = p >= c->range_start[i] && p - c->range_start[i] < c->range_len[i];
    }
  }
  const bool hide_cdrom = g_ovl.irq_defer_cdrom && (g_i_stat & 4u);
  if (hide_cdrom) g_i_stat &= ~4u;
  // This is a depth and not a flag, so nested polls each take off only what they added.
  if (hold) ++g_idle_overlay_poll_depth;
  safepoint(ctx, next_pc);
  if (hold) --g_idle_overlay_poll_depth;
  if (hide_cdrom) g_i_stat |= 4u;
}

void overlay_charge_cycles(uint32_t n) {
  // Scaling can bring the count to 0; then nothing is charged and the pending batch is left alone
  // too.
  n = gen_cycle_scale_count(n);
  if (n == 0) return;
  // The batch that generated code has not yet put on the counter is this
  // runtime's pending stall: it goes on first, so the order of charges holds.
  cycle_fold_pending();
  gen_cycle_charge_now(n);
}

// The value and argument are those of the latest bail, while the count covers them all. The flag
// is raised only while native code is in progress, so a bail outside it leaves just the
// statistics.
void overlay_bail_notice(uint32_t value, uint32_t arg) {
  g_ovl.bail_value = value;
  g_ovl.bail_arg = arg;
  ++g_ovl.bail_count;
  if (g_ovl.in_progress) g_ovl.bail_flag = 1;
}

void overlay_bail_stats(uint32_t* out_value, uint32_t* out_arg, uint64_t* out_count) {
  if (out_value) *out_value = g_ovl.bail_value;
  if (out_arg) *out_arg = g_ovl.bail_arg;
  if (out_count) *out_count = g_ovl.bail_count;
}

// ---- getters and setters --------------------------------------------------------------

int32_t overlay_native_block_add(uint32_t addr) {
  // Dropping the top three bits makes 0x80010000, 0xA0010000 and 0x00010000 one entry. Duplicates
  // are looked for before the limit of 64, so repeating an address in a full list returns 64 and
  // not -1.
  addr &= 0x1FFFFFFFu;
  for (int32_t i = 0; i < g_ovl.native_block_count; ++i)
    if (g_ovl.native_block[i] == addr) return g_ovl.native_block_count;
  if (g_ovl.native_block_count >= 64) return -1;
  g_ovl.native_block[g_ovl.native_block_count++] = addr;
  return g_ovl.native_block_count;
}

void overlay_native_block_clear() {
  g_ovl.native_block_count = 0;
  g_ovl.native_block_hits = 0;
}

// Returns how many entries exist, not how many were copied: with 10 held and max 4, four are
// written and 10 comes back, so a caller can tell that its buffer was too small.
int32_t overlay_native_block_list(uint32_t* dst, int32_t max) {
  const int32_t n = g_ovl.native_block_count < max ? g_ovl.native_block_count : max;
  for (int32_t i = 0; i < n; ++i) dst[i] = g_ovl.native_block[i];
  return g_ovl.native_block_count;
}

uint64_t overlay_native_block_hits() {
  return g_ovl.native_block_hits;
}

// Not a pure query: each match raises the hit counter, so an extra call made just to look would
// distort it.
bool overlay_native_blocked(uint32_t addr) {
  addr &= 0x1FFFFFFFu;
  for (int32_t i = 0; i < g_ovl.native_block_count; ++i)
    if (g_ovl.native_block[i] == addr) {
      ++g_ovl.native_block_hits;
      return true;
    }
  return false;
}

uint32_t overlay_native_in_progress() {
  return g_ovl.in_progress;
}

int32_t overlay_registered_count() {
  return g_ovl_stats.registered;
}

void overlay_set_native_exec(int32_t on) {
  g_ovl.native_exec = on ? 1 : 0;
}

int32_t overlay_native_exec() {
  return g_ovl.native_exec;
}

void overlay_native_depth(int32_t* out_depth, uint32_t* out_in_progress) {
  if (out_depth) *out_depth = g_ovl.native_depth;
  if (out_in_progress) *out_in_progress = g_ovl.in_progress;
}

// A depth outside 0 to OVERLAY_NATIVE_STACK leaves the old depth in place, but the in-progress
// value is stored either way.
void overlay_set_native_state(int32_t depth, uint32_t in_progress) {
  if (depth >= 0 && depth <= OVERLAY_NATIVE_STACK) g_ovl.native_depth = depth;
  g_ovl.in_progress = in_progress;
}

bool overlay_unit_defer_enabled() {
  // The variable is read once and then remembered until a reset. Deferral is on by default; only a
  // value starting with 0, n or N turns it off, and an empty value leaves it on.
  if (g_ovl.unit_defer < 0) {
    const char* v = std::getenv("PSX_OVERLAY_UNIT_DEFER");
    g_ovl.unit_defer = !(v && (*v == '0' || *v == 'n' || *v == 'N'));
  }
  return g_ovl.unit_defer == 1;
}

// Starts the gate counter again, so a full period passes before the next check. A nonzero flag
// with period 0 suppresses all checks; the flag is returned as given, not as 0 or 1.
int32_t overlay_irq_set_ratelimit(int32_t flag, uint32_t period) {
  g_ovl.irq_gate = flag != 0;
  g_ovl.irq_period = period;
  g_ovl.irq_gate_counter = 0;
  g_ovl.irq_skipped = 0;
  return flag;
}

void overlay_irq_ratelimit_get(int32_t* out_gate, uint32_t* out_period, uint64_t* out_skipped) {
  if (out_gate) *out_gate = g_ovl.irq_gate ? 1 : 0;
  if (out_period) *out_period = g_ovl.irq_period;
  if (out_skipped) *out_skipped = g_ovl.irq_skipped;
}

void overlay_irq_stats(uint64_t* deferred_in_unit, uint64_t* suppressed, uint64_t* none_pending, uint64_t* masked,
                       uint64_t* not_taken, uint64_t* delivered) {
  // irq_poll_due puts each poll in exactly one of these six, so one poll raises their sum by one.
  if (deferred_in_unit) *deferred_in_unit = g_ovl.deferred_in_unit;
  if (suppressed) *suppressed = g_ovl.suppressed;
  if (none_pending) *none_pending = g_ovl.none_pending;
  if (masked) *masked = g_ovl.masked;
  if (not_taken) *not_taken = g_ovl.not_taken;
  if (delivered) *delivered = g_ovl.delivered;
}

void overlay_irq_knobs(int32_t* out_budget, int32_t* out_no_cdrom, int32_t* out_defer_cdrom, int32_t* out_post_pump) {
  if (out_budget) *out_budget = static_cast<int32_t>(g_ovl.irq_budget);
  if (out_no_cdrom) *out_no_cdrom = g_ovl.irq_no_cdrom;
  if (out_defer_cdrom) *out_defer_cdrom = g_ovl.irq_defer_cdrom;
  if (out_post_pump) *out_post_pump = g_ovl.irq_post_pump;
}

int32_t overlay_validation_gen() {
  return g_ovl.validation_gen;
}

int32_t overlay_load_gen() {
  return g_ovl.load_gen;
}

void overlay_validation_gen_set(int32_t value) {
  g_ovl.validation_gen = value;
}

void overlay_validation_gen_bump() {
  // Counting on from -1 would give 0, so it goes to 1 instead. Numbers are then used a second
  // time, and the negative cache is emptied so that nothing stored under an old number can look
  // current.
  if (g_ovl.validation_gen == -1) {
    overlay_negative_cache_clear();
    g_ovl.validation_gen = 1;
    return;
  }
  ++g_ovl.validation_gen;
}

void overlay_load_gen_bump() {
  if (g_ovl.load_gen == -1) {
    overlay_negative_cache_clear();
    g_ovl.load_gen = 1;
  } else {
    ++g_ovl.load_gen;
  }
  // Done on each load bump, whether or not the number started again; the validation bump leaves
  // these marks alone.
  overlay_regions_checked_clear();
}

int32_t overlay_diff_mode() {
  return g_ovl.diff_mode;
}

uint32_t overlay_diff_addr() {
  return g_ovl.diff_addr;
}

void overlay_set_load_freeze(int32_t on) {
  g_ovl.load_freeze = on != 0;
}

int32_t overlay_load_freeze_active() {
  return g_ovl.load_freeze ? 1 : 0;
}

uint32_t overlay_occupancy_query(uint32_t, uint8_t* ok) {
  if (ok) *ok = 0;
  return g_ovl.last_crc;
}
