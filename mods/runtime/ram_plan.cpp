// The RAM side of the committed plan: written once when the guest first enters
// the game's entry point, after every guarded byte matched, and again after a
// save-state load where the restored RAM still holds the expected or the
// plan's own bytes.
#include <cstdio>
#include <map>

#include "core/bus.h"
#include "core/pages.h"
#include "devices/hooks/mod_counters.h"
#include "core/hooks/mod_services.h"
#include "mods/package/mod_registry.h"
#include "mods/runtime/mod_state.h"
#include "core/mod_regions.h"

using QuillruneV4::ModPlanWrite;

namespace {

// Every routed function entry tests this before touching the runtime record.
bool g_ram_armed = false;

constexpr uint32_t kMainExe = static_cast<uint32_t>(QuillruneV4::ModPatchTarget::main_exe);

// The first address whose byte is neither the expected one nor, when a final
// map is given, the byte the plan leaves there; true when every byte passes.
bool guard_holds(const std::vector<ModPlanWrite>& writes, const std::map<uint32_t, uint8_t>* final_bytes,
                 uint32_t* bad) {
  for (const ModPlanWrite& w : writes) {
    if (w.target != kMainExe) continue;
    for (size_t i = 0; i < w.expected.size(); ++i) {
      const uint32_t a = static_cast<uint32_t>(w.address + i);
      const uint8_t b = bus_read8(a);
      if (b == w.expected[i]) continue;
      if (final_bytes) {
        const auto it = final_bytes->find(a);
        if (it != final_bytes->end() && it->second == b) continue;
      }
      *bad = a;
      return false;
    }
  }
  return true;
}

std::map<uint32_t, uint8_t> final_byte_map(const std::vector<ModPlanWrite>& writes) {
  std::map<uint32_t, uint8_t> out;
  for (const ModPlanWrite& w : writes) {
    if (w.target != kMainExe) continue;
    if (w.segments.empty()) {
      for (size_t i = 0; i < w.replacement.size(); ++i) out[static_cast<uint32_t>(w.address + i)] = w.replacement[i];
    } else {
      for (const QuillruneV4::ModPlanSegment& seg : w.segments)
        for (size_t j = 0; j < seg.bytes.size(); ++j)
          out[static_cast<uint32_t>(w.address + seg.offset + j)] = seg.bytes[j];
    }
  }
  return out;
}

// Writes every main_exe write; true when there was one.
bool write_all(const std::vector<ModPlanWrite>& writes) {
  bool any = false;
  for (const ModPlanWrite& w : writes) {
    if (w.target != kMainExe) continue;
    modplan_write_guarded(w);
    any = true;
  }
  return any;
}

}  // namespace

void mod_ram_arm_update() {
  const ModRuntimeState& s = mod_state();
  g_ram_armed = s.activated && !s.ram_applied && !s.ram_rejected;
}

void modplan_write_guarded(const ModPlanWrite& w) {
  const uint32_t base = static_cast<uint32_t>(w.address);
  if (w.segments.empty()) {
    for (size_t i = 0; i < w.replacement.size(); ++i) bus_host_write8(base + static_cast<uint32_t>(i), w.replacement[i]);
    ram_pages_mark_written(base & 0x1FFFFFFFu, static_cast<uint32_t>(w.replacement.size()));
    return;
  }
  for (const QuillruneV4::ModPlanSegment& seg : w.segments) {
    const uint32_t at = base + static_cast<uint32_t>(seg.offset);
    for (size_t j = 0; j < seg.bytes.size(); ++j) bus_host_write8(at + static_cast<uint32_t>(j), seg.bytes[j]);
    ram_pages_mark_written(at & 0x1FFFFFFFu, static_cast<uint32_t>(seg.bytes.size()));
  }
}

void modplan_apply_ram(uint32_t pc) {
  if (__builtin_expect(!g_ram_armed, 1)) return;
  ModRuntimeState& s = mod_state();
  if (!s.activated || s.ram_applied || s.ram_rejected || (pc & 0x1FFFFFFFu) != s.trigger_pc) return;
  if (s.plan.writes.empty()) {
    s.ram_applied = true;
    mod_ram_arm_update();
    return;
  }
  uint32_t bad = 0;
  if (!guard_holds(s.plan.writes, nullptr, &bad)) {
    std::fprintf(stderr, "quillrune: mod plan %s rejected at 0x%08X (expected-byte guard failed; booting unmodified)\n",
                 s.plan.plan_id.c_str(), bad);
    s.ram_rejected = true;
    mod_ram_arm_update();
    return;
  }
  write_all(s.plan.writes);
  s.ram_applied = true;
  mod_ram_arm_update();
  std::printf("quillrune: applied mod plan %s\n", s.plan.plan_id.c_str());
  std::fflush(stdout);
}

void modplan_reapply_ram() {
  ModRuntimeState& s = mod_state();
  if (!s.activated || !s.plan.ok || s.mods_inactive) return;
  // The restored RAM is checked even when the plan was applied in this run:
  // a state saved elsewhere may hold other bytes at those addresses, which a
  // blind rewrite would corrupt. A state saved before the plan (or in a run
  // without mods) still holds the expected bytes and passes.
  const std::map<uint32_t, uint8_t> final_bytes = final_byte_map(s.plan.writes);
  uint32_t bad = 0;
  if (!guard_holds(s.plan.writes, &final_bytes, &bad)) {
    std::fprintf(stderr, "quillrune: mod plan %s rejected after savestate restore at 0x%08X (expected-byte guard failed)\n",
                 s.plan.plan_id.c_str(), bad);
    return;
  }
  const bool wrote = write_all(s.plan.writes);
  s.ram_applied = true;
  s.ram_rejected = false;
  mod_ram_arm_update();
  for (const QuillruneV4::ModPluginBinding& b : s.plan.plugins) {
    s.hook_binding = &b;
    mod_plugin_call_restore_handler(b.plugin_id);
    s.hook_binding = nullptr;
  }
  if (wrote) {
    std::printf("quillrune: reapplied mod plan %s after savestate restore\n", s.plan.plan_id.c_str());
    std::fflush(stdout);
  }
}
