/*
 * Keeps a fixed-size list of BIOS modules and makes one of them active. The list seeds itself from
 * the compiled-in bios_modules array on first use, so callers need no set-up step, and modules
 * loaded later join through registration. Activation copies the chosen module's descriptor and
 * entry points into the two globals and hands its kernel ranges to the bless source. The two
 * forwarding calls at the end then go through those entries and do nothing while none are set.
 */
#include "overlay/biosmod.h"

#include "core/bios_hook.h"
#include "core/bus.h"
#include "core/pages.h"

BiosImageDescriptor g_active_bios_image = {};
BiosBackendEntries g_active_bios_entries = {nullptr, nullptr};

namespace {

struct Registry {
  bool initialised;
  int count;
  const BiosModule* backends[BIOSMOD_MAX_BACKENDS];
};
Registry g_registry = {};

void append(const BiosModule* module) {
  if (module && g_registry.count < BIOSMOD_MAX_BACKENDS) g_registry.backends[g_registry.count++] = module;
}

}  // namespace

void biosmod_registry_init() {
  if (g_registry.initialised) return;
  g_registry.initialised = true;
  for (uint32_t i = 0; i < bios_module_count; ++i) append(bios_modules[i]);
}

// Registering the same pointer twice succeeds without a second entry. A module without a
// descriptor, or a new one when the list is full, gets false.
bool biosmod_register(const BiosModule* module) {
  biosmod_registry_init();
  if (!module || !module->descriptor) return false;
  for (int i = 0; i < g_registry.count; ++i)
    if (g_registry.backends[i] == module) return true;
  if (g_registry.count >= BIOSMOD_MAX_BACKENDS) return false;
  append(module);
  return true;
}

int biosmod_backend_count() {
  biosmod_registry_init();
  return g_registry.count;
}

const BiosModule* biosmod_backend_at(int index) {
  biosmod_registry_init();
  return index >= 0 && index < g_registry.count ? g_registry.backends[index] : nullptr;
}

const BiosModule* biosmod_find_bundled() {
  biosmod_registry_init();
  for (int i = 0; i < g_registry.count; ++i) {
    const BiosImageDescriptor* d = g_registry.backends[i]->descriptor;
    if (d && d->bundled) return g_registry.backends[i];
  }
  return nullptr;
}

bool biosmod_has_builtin() {
  biosmod_registry_init();
  for (int i = 0; i < g_registry.count; ++i) {
    const BiosImageDescriptor* d = g_registry.backends[i]->descriptor;
    if (d && !d->bundled) return true;
  }
  return false;
}

bool biosmod_activate(const BiosModule* backend) {
  biosmod_registry_init();
  if (!backend || !backend->descriptor) return false;
  const BiosImageDescriptor& d = *backend->descriptor;
  g_active_bios_image = d;
  g_active_bios_entries = {backend->enter_exception, backend->call};
  KernelBlessSource source{};
  source.spans = backend->block_spans;
  // A null span or patch pointer forces its count to 0, so the count never describes a missing
  // array.
  source.span_count = backend->block_spans ? backend->block_span_count : 0;
  source.patches = backend->kernel_patch_ranges;
  source.patch_count = backend->kernel_patch_ranges ? backend->kernel_patch_range_count : 0;
  source.kbless_ram_lo = d.kbless_ram_lo;
  source.kbless_ram_hi = d.kbless_ram_hi;
  source.kbless_rom_off = d.kbless_rom_off;
  source.rom = g_bios_rom;
  kernel_bless_source_set(&source);
  bios_call_hooks_config(0, 0);
  return true;
}

// Clearing the initialised flag makes the next lookup seed the list again from bios_modules;
// modules registered since then drop out.
void biosmod_registry_reset() {
  g_registry = Registry{};
  g_active_bios_image = BiosImageDescriptor{};
  g_active_bios_entries = {nullptr, nullptr};
  kernel_bless_source_set(nullptr);
}

void biosmod_enter_exception(CpuContext* ctx, uint32_t pc) {
  if (g_active_bios_entries.enter_exception) g_active_bios_entries.enter_exception(ctx, pc);
}

void biosmod_call(CpuContext* ctx, uint32_t target, uint32_t return_pc) {
  if (g_active_bios_entries.call) g_active_bios_entries.call(ctx, target, return_pc);
}
