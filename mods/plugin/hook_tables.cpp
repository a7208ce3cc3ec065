// Hook tables and hook dispatch. The tables are flat arrays sorted once when
// start-up builds them; every lookup on the execution core's hot paths is one
// binary search with no allocation, and the core only calls in while the
// count of the table is not 0.
#include "mods/plugin/mod_hooks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "core/bus.h"
#include "core/hooks/netplay_session.h"
#include "gpu/ws_engine.h"
#include "mods/hooks/launch_spans.h"
#include "mods/hooks/plugin_links.h"
#include "mods/plugin/mod_memory.h"
#include "mods/runtime/mod_state.h"

using QuillruneV4::ModPluginBinding;

// Entry records plus filter records, refreshed by mod_hook_count. Dispatch and site hooks have
// counts of their own.
int32_t g_mod_dispatch_hooks_registered = 0;
// The size of g_dispatch_hooks; at 0, mod_call_entry_hooks returns before searching.
uint32_t g_mod_ram_patch_count = 0;
int32_t g_mod_site_hook_count = 0;
// Raised around entry pre-hooks and replacements only. Dispatch, site and vblank callbacks leave
// it alone, so mod_hook_running does not report them.
int32_t g_mod_hook_depth = 0;
// Raised while own_view_dispatch runs a pre-hook on a copied CPU context.
int32_t g_mod_observer_depth = 0;
uint64_t g_mod_vblank_count = 0;

namespace {

// The owners in these records point into the plan's plugins vector, so replacing or resizing that
// vector invalidates the tables. Filter records have a null owner.
std::vector<ModHookRecord> g_entry_hooks;
std::vector<ModHookRecord> g_dispatch_hooks;
std::vector<ModSiteHookRecord> g_site_hooks;
std::vector<ModHookRecord> g_filter_hooks;

enum : uint32_t { kStagePluginActivation = 13, kStagePluginCallback = 14 };

// One bit per 4 KiB page (folded to 2,048 pages) that holds an entry or
// game-filter record: almost every dispatch tests one bit and is done.
enum : uint32_t { kPageBits = 2048 };
uint32_t g_hook_pages[kPageBits / 32];

// Bits 12 to 22 select the page, so segment bits drop out: 0x80012345 and 0x00012345 both give
// page 18. Addresses 8 MiB apart share a page too, which costs a needless search but never hides a
// hook.
inline uint32_t page_of(uint32_t pc) {
  return (pc >> 12) & (kPageBits - 1);
}

// Must follow any change to the entry or filter table, because a record whose bit is clear is
// never reached by mod_dispatch_hook. Page 40 is bit 8 of word 1.
void mark_pages() {
  std::memset(g_hook_pages, 0, sizeof g_hook_pages);
  for (const auto* table : {&g_entry_hooks, &g_filter_hooks})
    for (const ModHookRecord& r : *table) g_hook_pages[page_of(r.guest_pc) / 32] |= 1u << (page_of(r.guest_pc) % 32);
}

// The three context values a run of plug-in code replaces and puts back.
struct SavedContext {
  const ModPluginBinding* binding;
  CpuContext* cpu;
  uint8_t handled;
};

// The handled flag starts at 0 for each run, and context_leave restores the outer value, so a
// nested hook that completes its call does not complete the outer one.
inline SavedContext context_enter(ModRuntimeState& s, const ModPluginBinding* binding, CpuContext* cpu) {
  const SavedContext saved{s.hook_binding, s.hook_cpu, s.hook_handled};
  s.hook_binding = binding;
  s.hook_cpu = cpu;
  s.hook_handled = 0;
  return saved;
}

inline void context_leave(ModRuntimeState& s, const SavedContext& saved) {
  s.hook_binding = saved.binding;
  s.hook_cpu = saved.cpu;
  s.hook_handled = saved.handled;
}

// Runs plug-in code under a context; the context is put back also when the
// code unwinds by an exception.
template <typename Fn>
inline auto run_under(ModRuntimeState& s, const ModPluginBinding* binding, CpuContext* cpu, Fn&& fn) {
  const SavedContext saved = context_enter(s, binding, cpu);
  try {
    // A void result cannot be held in a variable while the context is put back, hence the two
    // branches.
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      context_leave(s, saved);
    } else {
      auto r = fn();
      context_leave(s, saved);
      return r;
    }
  } catch (...) {
    context_leave(s, saved);
    throw;
  }
}

// Returns the first record whose address is not below the physical pc. That may be the end or a
// record of a higher address, so callers must test both. The table must be sorted by guest_pc.
template <typename Record>
inline typename std::vector<Record>::const_iterator first_at(const std::vector<Record>& table, uint32_t pc) {
  const uint32_t physical = pc & 0x1FFFFFFFu;
  return std::lower_bound(table.begin(), table.end(), physical,
                          [](const Record& r, uint32_t value) { return r.guest_pc < value; });
}

// Stability keeps records of one address in the order they were added, which is plan order, so the
// earlier plug-in's hook runs first.
template <typename Record>
void sort_stable(std::vector<Record>& table) {
  std::stable_sort(table.begin(), table.end(),
                   [](const Record& a, const Record& b) { return a.guest_pc < b.guest_pc; });
}

uint32_t read_guest_word(uint32_t address) {
  return mod_peek32(address);
}
uint16_t read_guest_half(uint32_t address) {
  return static_cast<uint16_t>(mod_peek16(address));
}
uint8_t read_guest_byte(uint32_t address) {
  return static_cast<uint8_t>(mod_peek8(address));
}
void drop_word(uint32_t, uint32_t) {}
void drop_half(uint32_t, uint16_t) {}
void drop_byte(uint32_t, uint8_t) {}

// The netplay own view: the shared game runs as without mods, so only the
// host-output bindings' pre-hooks run, each on a copy of the CPU context that
// reads memory without side effects and writes nothing.
int own_view_dispatch(ModRuntimeState& s, CpuContext* ctx, uint32_t pc) {
  const uint32_t physical = pc & 0x1FFFFFFFu;
  for (auto it = first_at(g_entry_hooks, pc); it != g_entry_hooks.end() && it->guest_pc == physical; ++it) {
    if (!it->owner || !it->owner->netplay_host_output || !it->pre_hook) continue;
    CpuContext copy;
    std::memcpy(&copy, ctx, sizeof copy);
    copy.read32 = read_guest_word;
    copy.read16 = read_guest_half;
    copy.read8 = read_guest_byte;
    copy.write32 = drop_word;
    copy.write16 = drop_half;
    copy.write8 = drop_byte;
    ++g_mod_observer_depth;
    try {
      run_under(s, it->owner, &copy, [&] { it->pre_hook(&copy, pc); });
    } catch (...) {
      --g_mod_observer_depth;
      throw;
    }
    --g_mod_observer_depth;
  }
  return mod_offline_probe(ctx, pc);
}

// -1 until the environment is first read, then 0 or 1. Later changes to the variable have no
// effect.
int32_t g_offline_probe_env = -1;

bool offline_probe_allowed() {
  if (netplay_active()) return true;
  if (g_offline_probe_env < 0) {
    const char* v = std::getenv("PSX_GAME_FILTER_OFFLINE_PROBE");
    g_offline_probe_env = v && std::strcmp(v, "1") == 0 ? 1 : 0;
  }
  return g_offline_probe_env == 1;
}

}  // namespace

bool mod_runtime_active() {
  const ModRuntimeState& s = mod_state();
  return s.activated && s.plan.ok;
}

bool mod_own_view() {
  return mod_state().mods_inactive && !pass_eye_running();
}

// Both conditions are needed: the depth shows that an observer pre-hook is on the stack, and
// mods_inactive that the state is still the inactive view.
bool mod_in_observer() {
  return g_mod_observer_depth > 0 && mod_state().mods_inactive;
}

// Saves the hook depth with the three context values, for mod_hook_context_restore to put back
// together. The observer depth is not included.
void mod_hook_context_save(ModHookContext* out) {
  const ModRuntimeState& s = mod_state();
  out->depth = g_mod_hook_depth;
  out->binding = const_cast<ModPluginBinding*>(s.hook_binding);
  out->ctx = s.hook_cpu;
  out->handled = s.hook_handled;
}

void mod_hook_context_restore(const ModHookContext* in) {
  ModRuntimeState& s = mod_state();
  g_mod_hook_depth = in->depth;
  s.hook_binding = static_cast<const ModPluginBinding*>(in->binding);
  s.hook_cpu = in->ctx;
  s.hook_handled = in->handled ? 1 : 0;
}

int mod_hook_running() {
  return g_mod_hook_depth != 0;
}

// Does more than count: it rebuilds the page bits, refreshes the published count and sets the
// execution gate. It has to run after every change to the entry or filter table. Three entry and
// two filter records give 5 and an open gate.
uint32_t mod_hook_count() {
  mark_pages();
  const uint32_t n = static_cast<uint32_t>(g_entry_hooks.size() + g_filter_hooks.size());
  g_mod_dispatch_hooks_registered = static_cast<int32_t>(n);
  exec_gate_put(EXEC_GATE_MOD_ENTRY_HOOKS, n != 0);
  return n;
}

// Filter hooks stay registered, which is why the entry table is recounted here instead of its
// count being set to 0.
void mod_clear_hook_tables() {
  g_entry_hooks.clear();
  mod_hook_count();
  g_dispatch_hooks.clear();
  g_mod_ram_patch_count = 0;
  g_site_hooks.clear();
  g_mod_site_hook_count = 0;
}

// Runs in a fixed order: reset what earlier handlers set up, run the feature handlers in plan
// order, then gather and sort their hooks. Hooks are collected only after the last handler has
// returned.
void mod_build_hook_tables() {
  TraceSpan activation{};
  trace_span_begin(&activation, kStagePluginActivation, "", "");
  geocap_reset_all();
  ws_set_suspend_callback(nullptr);
  bus_ram_8mb_clear();
  texpack_session_close();
  ModRuntimeState& s = mod_state();
  if (mod_runtime_active()) {
    // Handlers start from an empty layout, so the first appended range reads the lead-out from the
    // image again.
    s.appended_ranges.clear();
    s.extra_tracks.clear();
    s.stock_lead_out = 0;
    // The functions that add ranges and tracks test this flag, so it must be set only around the
    // handler loop.
    s.plugin_activation_open = true;
    for (const ModPluginBinding& b : s.plan.plugins) {
      TraceSpan span{};
      trace_span_begin(&span, kStagePluginCallback, b.package_id.c_str(), b.feature_id.c_str());
      // The CPU is null because no guest call is in progress, so mod_hook_complete_call refuses
      // any context here.
      run_under(s, &b, nullptr, [&] { mod_plugin_call_feature_handler(b.plugin_id); });
      span.ok = 1;
      trace_span_end(&span);
    }
    s.plugin_activation_open = false;
    mod_clear_hook_tables();
  }
  // A feature handler may have ended the runtime (nothing here does, but the
  // tables must never outlive the plan their owners point into).
  if (mod_runtime_active()) {
    for (const ModPluginBinding& b : s.plan.plugins)
      for (const ModEntryHook& h : mod_plugin_entry_hooks(b.plugin_id))
        g_entry_hooks.push_back(ModHookRecord{h.guest_pc & 0x1FFFFFFFu, h.pre_hook, h.replacement, &b});
    sort_stable(g_entry_hooks);
    mod_hook_count();
    for (const ModPluginBinding& b : s.plan.plugins)
      for (const ModDispatchHook& h : mod_plugin_dispatch_hooks(b.plugin_id))
        g_dispatch_hooks.push_back(ModHookRecord{h.guest_pc, h.callback, nullptr, &b});
    sort_stable(g_dispatch_hooks);
    g_mod_ram_patch_count = static_cast<uint32_t>(g_dispatch_hooks.size());
    for (const ModPluginBinding& b : s.plan.plugins)
      for (const ModSiteHook& h : mod_plugin_site_hooks(b.plugin_id))
        g_site_hooks.push_back(ModSiteHookRecord{h.guest_pc, h.instruction, h.callback, &b});
    sort_stable(g_site_hooks);
    g_mod_site_hook_count = static_cast<int32_t>(g_site_hooks.size());
  }
  activation.ok = 1;
  trace_span_end(&activation);
}

namespace {

// Kept out of line so that the page test in mod_dispatch_hook stays small. Entry hooks are tried
// in table order until one takes the call; if none does, the filter hooks get their turn. A result
// of 1 means that ctx->pc already holds the return address.
[[gnu::noinline]] int dispatch_hooks_on_page(CpuContext* ctx, uint32_t pc) {
  const uint32_t physical = pc & 0x1FFFFFFFu;
  auto it = first_at(g_entry_hooks, pc);
  if (it == g_entry_hooks.end() || it->guest_pc != physical) return mod_offline_probe(ctx, pc);
  ModRuntimeState& s = mod_state();
  if (mod_own_view()) return own_view_dispatch(s, ctx, pc);
  for (; it != g_entry_hooks.end() && it->guest_pc == physical; ++it) {
    const SavedContext saved = context_enter(s, it->owner, ctx);
    ++g_mod_hook_depth;
    try {
      if (it->pre_hook) {
        it->pre_hook(ctx, pc);
        // Set by mod_hook_complete_call during the pre-hook. The replacement and the remaining
        // hooks of this address are then skipped.
        if (s.hook_handled) {
          --g_mod_hook_depth;
          // Register 31 is the MIPS return address, so the guest goes on as if the function had
          // returned.
          ctx->pc = ctx->gpr[31];
          context_leave(s, saved);
          return 1;
        }
      }
      const int replaced = it->replacement ? it->replacement(ctx, pc) : 0;
      --g_mod_hook_depth;
      if (replaced) {
        ctx->pc = ctx->gpr[31];
        context_leave(s, saved);
        return 1;
      }
    } catch (...) {
      // The depth and the context are unwound here as well, or one exception would leave
      // mod_hook_running true for good.
      --g_mod_hook_depth;
      context_leave(s, saved);
      throw;
    }
    context_leave(s, saved);
  }
  return mod_offline_probe(ctx, pc);
}

}  // namespace

int mod_dispatch_hook(CpuContext* ctx, uint32_t pc) {
  // No record on the page: neither an entry hook nor a game filter answers.
  const uint32_t page = page_of(pc);
  if (__builtin_expect(((g_hook_pages[page / 32] >> (page % 32)) & 1u) == 0, 1) || !ctx) return 0;
  return dispatch_hooks_on_page(ctx, pc);
}

// Searches g_dispatch_hooks, not the entry table, and runs only the first record of the address.
// The call then counts as done whatever the callback did, and the guest returns through register
// 31.
int mod_call_entry_hooks(CpuContext* ctx, uint32_t pc) {
  // Masking would fold the top segment onto RAM, for example 0xC0010000 onto 0x00010000, so those
  // addresses are turned away first.
  if (pc > 0xBFFFFFFFu || !ctx || g_mod_ram_patch_count == 0) return 0;
  const uint32_t physical = pc & 0x1FFFFFFFu;
  const auto it = first_at(g_dispatch_hooks, pc);
  if (it == g_dispatch_hooks.end() || it->guest_pc != physical) return 0;
  if (mod_own_view()) return 0;
  ModRuntimeState& s = mod_state();
  run_under(s, it->owner, ctx, [&] { it->pre_hook(ctx, pc); });
  ctx->pc = ctx->gpr[31];
  return 1;
}

void mod_site_hook(CpuContext* ctx, uint32_t pc, uint32_t word) {
  if (pc > 0xBFFFFFFFu || !ctx || g_mod_site_hook_count == 0) return;
  // Clears the low two bits as well, since instructions are word-aligned: 0x80010002 looks up
  // 0x00010000.
  const uint32_t physical = pc & 0x1FFFFFFCu;
  auto it = first_at(g_site_hooks, physical);
  if (it == g_site_hooks.end() || it->guest_pc != physical || mod_own_view()) return;
  ModRuntimeState& s = mod_state();
  for (; it != g_site_hooks.end() && it->guest_pc == physical; ++it) {
    // The recorded instruction must equal both the word passed in and the word now in memory.
    // Memory is read again for each record because an earlier callback may have changed it.
    if (it->instruction != word || mod_read32(pc) != word) continue;
    const uint32_t resume = ctx->pc;
    // The context holds a null CPU although the callback receives ctx, so a site hook cannot
    // complete a call.
    run_under(s, it->owner, nullptr, [&] { it->callback(ctx, pc); });
    // The interpreter executes the instruction next; a hook that moved the
    // resume PC would send it elsewhere with the machine half-way through.
    if (ctx->pc != resume) std::abort();
    // Register 0 always reads as zero on MIPS, so a value the callback left there is wiped before
    // the instruction runs.
    ctx->gpr[0] = 0;
  }
}

void mod_vblank_hooks() {
  // Counts before the checks, so it advances even while no mods are active.
  ++g_mod_vblank_count;
  if (!mod_runtime_active()) return;
  ModRuntimeState& s = mod_state();
  if (s.mods_inactive) return;
  for (const ModPluginBinding& b : s.plan.plugins)
    run_under(s, &b, nullptr, [&] { mod_plugin_call_vblank_handler(b.plugin_id); });
}

bool mod_hook_complete_call(CpuContext* ctx) {
  // The pointer test below would accept an observer's copied context, since that copy is the hook
  // CPU of the moment, so observers are refused first.
  if (mod_in_observer()) return false;
  ModRuntimeState& s = mod_state();
  if (!ctx || ctx != s.hook_cpu || !s.hook_binding) return false;
  s.hook_handled = 1;
  return true;
}

int mod_offline_probe(CpuContext* ctx, uint32_t pc) {
  if (g_filter_hooks.empty() || !offline_probe_allowed()) return 0;
  const uint32_t physical = pc & 0x1FFFFFFFu;
  for (auto it = first_at(g_filter_hooks, pc); it != g_filter_hooks.end() && it->guest_pc == physical; ++it) {
    // A filter pre-hook cannot end the call; only a replacement that returns nonzero does, and it
    // stops the search.
    if (it->pre_hook) it->pre_hook(ctx, pc);
    if (it->replacement && it->replacement(ctx, pc)) {
      ctx->pc = ctx->gpr[31];
      return 1;
    }
  }
  return 0;
}

// Adding the same functions at the same physical address again succeeds without a second record,
// so 0x80010000 after 0x00010000 changes nothing. At least one function is required, and address 0
// is refused.
bool mod_filter_hook_add(uint32_t pc, EntryPreHook pre_hook, EntryReplacement replacement) {
  if (pc == 0 || (!pre_hook && !replacement)) return false;
  const uint32_t physical = pc & 0x1FFFFFFFu;
  for (const ModHookRecord& r : g_filter_hooks)
    if (r.guest_pc == physical && r.pre_hook == pre_hook && r.replacement == replacement) return true;
  g_filter_hooks.push_back(ModHookRecord{physical, pre_hook, replacement, nullptr});
  // Lookups use binary search, so the table is sorted again before mod_hook_count publishes the
  // new record.
  sort_stable(g_filter_hooks);
  mod_hook_count();
  return true;
}

bool mod_register_filter_prehook(uint32_t pc, EntryPreHook pre_hook) {
  return pre_hook && mod_filter_hook_add(pc, pre_hook, nullptr);
}

bool mod_register_filter_replacement(uint32_t pc, EntryReplacement replacement) {
  return replacement && mod_filter_hook_add(pc, nullptr, replacement);
}

const std::vector<ModHookRecord>& mod_entry_hook_table() {
  return g_entry_hooks;
}
const std::vector<ModHookRecord>& mod_dispatch_hook_table() {
  return g_dispatch_hooks;
}
const std::vector<ModSiteHookRecord>& mod_site_hook_table() {
  return g_site_hooks;
}
