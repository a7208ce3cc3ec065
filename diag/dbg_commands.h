#pragma once
// Handlers of the command families that live outside the table's own file.

// Interrupts, timers and the guest's TTY.
void dbg_cmd_irq_state(int id, const char* request);
void dbg_cmd_timers_state(int id, const char* request);
void dbg_cmd_guest_tty_dump(int id, const char* request);

// The frame history.
void dbg_cmd_history(int id, const char* request);
void dbg_cmd_get_frame(int id, const char* request);
void dbg_cmd_frame_range(int id, const char* request);

// The command families' own state back to its start (the server's start does this).
void dbg_engine_reset();
void dbg_engine_arm_from_env();
void dbg_traces_reset();
bool dbg_fixed_row_known(const char* name);
