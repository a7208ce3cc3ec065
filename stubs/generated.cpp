// Stand-in for the recompiled game code until it is generated: no compiled
// game function exists, so every game address is interpreted.
#include "core/dispatch_services.h"

#define QR_STUB __attribute__((weak))

QR_STUB int game_code_range_test(uint32_t address) { return ((address & 0x1FFFF000u) - 0x10000u) < 0x87000u; }
QR_STUB int game_compiled_unchanged(uint32_t) { return 0; }
QR_STUB int game_compiled_entry(uint32_t) { return 0; }
QR_STUB int game_dispatch(CpuContext*, uint32_t) { return 0; }

// No compiled BIOS module is linked in: the stock image is known by the
// identity the build recorded, and activating it runs nothing.
namespace {
const BiosModule kStockStandIn = {bios_stock_descriptor(), nullptr, nullptr, nullptr, 0, nullptr, 0};
}
extern "C" QR_STUB const BiosModule* const bios_modules[1] = {&kStockStandIn};
extern "C" QR_STUB const uint32_t bios_module_count = 1;
