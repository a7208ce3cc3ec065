// The GPU's entries of the execution core's unit table.
#pragma once

struct CoreUnitOps;

// Fills the GPU port and frame-work entries of ops, and names the frame-work
// function that is idle while no frame work is pending.
void gpu_units_register(CoreUnitOps* ops);
