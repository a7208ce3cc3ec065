// Polling loops of the idle-loop skip: a loop that reads the interrupt
// controller or counts its turns into RAM while it waits, with the devices
// quiet, has the turns that cannot see a change skipped at once. Guest thread
// only.
#pragma once

#include <cstdint>

#include "include/psx_runtime.h"

// A visit of the safe point whose hint PC is the loop's start. After four
// visits one turn apart, the turn is worked out from the loop's instructions
// at the hint: when it only runs plain register operations, loads of RAM and
// of I_STAT or I_MASK, RAM stores the bus makes in place and branches, and
// whatever changes from turn to turn only counts (by the same step every
// turn, never deciding a branch or an address), every turn whose reads fall
// before the first device event that may raise an I_STAT bit (and before the
// devices' quiet horizon) is made at once: the counted registers and RAM words
// moved by as many steps, the clock charged the turns' cycles. Answers the
// cycles skipped (and the cycles of one turn in turn_cycles), 0 when none.
uint64_t idle_poll_visit(CpuContext* ctx, uint32_t hint_pc, uint32_t* turn_cycles);
void idle_poll_reset();
