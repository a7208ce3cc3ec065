#pragma once
// The BIOS dispatcher: runs guest code from a PC through the dispatch table of
// a compiled BIOS module (bios_dispatch_table, declared with the module records
// in include/psx_runtime.h) until control comes back to a stop PC, handing
// every PC the table cannot or must not run to the dispatcher of the
// interpreted runs.
#include <cstdint>

#include "include/psx_runtime.h"

// The key under which a table holds the code of a guest PC: RAM mirrors
// folded, the kernel's words in the ROM image named by their RAM address, the
// shell's RAM copy named by its ROM address.
uint32_t bios_dispatch_key(const BiosDispatchTable* table, uint32_t pc);

// The table's row of a key, or null (a binary search over the sorted rows,
// skipped for keys in the widest stretch that holds no row).
const BiosDispatchRow* bios_dispatch_find_row(const BiosDispatchTable* table, uint32_t key);

// The address under which the code of a table key runs (kernel code in RAM,
// the shell at its KSEG0 copy, ROM code through KSEG1); 0 when the key has no
// fixed home.
uint32_t bios_dispatch_home(const BiosDispatchTable* table, uint32_t key);
