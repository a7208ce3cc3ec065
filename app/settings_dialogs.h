#pragma once
// The display and controller settings dialogs (chains of modal boxes) and the
// writer of tolvane-port.ini they share. Main thread only.
#include <cstdint>

struct PortSettings;

// Writes the settings file: a ".tmp" beside it, flushed and synced, the old
// file kept as ".bak", the new one renamed over the path. False when nothing
// new was published; the old file and its ".bak" are then as they were.
bool settings_file_save(const PortSettings& settings);
// Saves g_port_settings; tells the player about a failure always, about a
// success when `announce` is set.
void port_settings_save_notice(bool announce);
// port_settings_export_env with the render thread parked: presentation reads
// the exported variables on that thread.
void port_settings_export_synced();

// The dialogs themselves; display_settings_dialog and
// controller_settings_dialog call them.
void display_settings_run();
void controller_settings_run();

// The clock and the pause of the binding capture (null restores SDL's).
struct CaptureClock {
  uint64_t (*now_ms)();
  void (*delay_ms)(uint32_t ms);
};
void controller_capture_clock_set(const CaptureClock* clock);
