#pragma once
// Diagnostics rings fed by the GPU.
#include <cstdint>
#include "devices/hooks/device_trace.h"


// The guest thread-transition trace: the address of the current-TCB pointer,
// the PC that starts recording, the offsets of the resume-PC and status words
// in a TCB, and up to six watched guest words.
void parity_trace_configure(uint32_t tcb_ptr_addr, uint32_t trigger_pc, uint32_t pc_offset, uint32_t status_offset,
                            const uint32_t* watch, int count);
void parity_trace_enable(int on);
