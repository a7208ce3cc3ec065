// The devices' entries of the execution core's unit table.
#pragma once

struct CoreUnitOps;

// Fills the interrupt controller, VBlank, root counter, DMA, serial port,
// MDEC, SPU and CD-ROM entries of ops.
void devices_units_register(CoreUnitOps* ops);
