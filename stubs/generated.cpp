// Stand-in for generated code not built yet (the game code and its lookups
// come from generated/, the demo's unit).
#include "core/dispatch_services.h"

#define QR_STUB __attribute__((weak))

// No compiled BIOS module is linked in: the stock image is known by the
// identity the build recorded, and activating it runs nothing.
namespace {
const BiosModule kStockStandIn = {bios_stock_descriptor(), nullptr, nullptr, nullptr, 0, nullptr, 0};
}
extern "C" QR_STUB const BiosModule* const bios_modules[1] = {&kStockStandIn};
extern "C" QR_STUB const uint32_t bios_module_count = 1;
