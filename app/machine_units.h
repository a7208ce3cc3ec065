// The machine's units in the execution core's unit table, and the renderers
// the GPU may select.
#pragma once

// Has every subsystem fill its entries, installs the table as the live one
// and the default, and names the renderers' tables to the GPU. Power-on calls it; programs that drive the machine
// without powering it on (tests, benchmarks) get it at start through the registrar object they link.
void machine_units_install();
