#pragma once
// The orderly stop of the host side: the full form for a normal exit, the
// early form for a start that is abandoned, and the netplay edges.
#include <cstdint>

// Releases the mouse policy, flushes the memory cards, stops the overlay
// capture, closes the audio stream, frees the present buffers, closes the
// controllers and stops the debug server. The window stays.
void runtime_shutdown();
// The same releases plus the renderer, both windows and dual raster; answers
// the lobby disconnect's result.
int runtime_early_teardown();
// During netplay: holds the frame until the peer admits it, handing the local
// pad input to the session when it asks (the forced word, -1 for none, stands
// in for the pads). Returns at once, touching nothing, while no session runs;
// the ends of a match leave through host_exit_with_reason.
void netplay_lockstep_admit(int32_t forced_buttons);
// The admits' timing totals since the last take (kept only while
// PSX_NETPLAY_TIMING is on), reset by the take.
struct NetplayAdmitTiming {
  uint64_t guest_ticks, admit_ticks, samples, replayed;
};
NetplayAdmitTiming netplay_admit_timing_take();
// PSX_NETPLAY_TIMING: on when set to anything but empty or "0" (read once).
bool netplay_timing_enabled();
// Forgets the switch reading and the timing totals (tests).
void netplay_admit_state_reset();
// PSX_NET_ADMIT_STALL_MS (read once): 2000..600000 ms, anything else 20000.
uint32_t admit_stall_limit_ms();
// With the start-bisect diagnostic on: one "cap" sample of the host Start of
// the port's device against the Start of the composed buttons.
void start_bisect_netplay_sample(const char* stall, uint32_t port, uint16_t composed);
// The window was closed: ends the run with status 0 after the shutdown; with
// a save waiting for its safe point, only notes the close, and
// host_window_close_poll ends the run once the save is done (or given up
// after a few seconds).
void host_window_close(uint64_t now_ms);
// Called every host frame: ends the run after a close that waited for a save.
void host_window_close_poll(uint64_t now_ms);
// Ends the process with status 0 after the netplay clean-up and the shutdown,
// printing the reason's user text when it has one.
[[noreturn]] void host_exit_with_reason(const char* reason);
