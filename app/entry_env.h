#pragma once
// Environment switches read once at guest entry: the start-up state slot and
// the diagnostic traces.
#include <cstdint>

// PSX_LOAD_SLOT as a slot 0..11 (atoi rules: text that is no number is slot 0);
// -1 when unset or out of range.
int32_t startup_load_slot(const char* text);

// PSX_PARITY_WATCH: comma-separated words (strtoul base 0), empty pieces
// skipped, at most six; the built-in list when the text is null or empty.
int startup_parity_watch_list(const char* text, uint32_t out[6]);

// Stages the start-up state load that PSX_LOAD_SLOT asks for.
void startup_stage_load_slot();
// Arms the traces that the environment asks for, with their lines.
void startup_arm_traces();
