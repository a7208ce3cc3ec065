// Linked as an object into programs that drive the machine without powering it
// on (tests, benchmarks), so that they meet the real units as the program does
// after power-on.
#include "app/machine_units.h"

namespace {
const bool g_installed = (machine_units_install(), true);
}  // namespace
