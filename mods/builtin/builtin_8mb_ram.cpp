// The built-in "psx.8mb-ram" feature: a package feature that declares it asks
// for 8 MiB of guest RAM from the next reset. It registers itself before main;
// the program links this folder as objects, so the linker never drops a
// registrar that nothing calls by name.
#include "core/bus.h"
#include "mods/builtin/builtin_features.h"
#include "mods/package/mod_registry.h"

void feature_8mb_ram_apply() {
  bus_ram_8mb_set(1);
}

namespace {

const bool g_registered = mod_register_feature_handler("psx.8mb-ram", feature_8mb_ram_apply);

}  // namespace
