#pragma once
// Bringing the console to its power-on state before the guest starts: device
// reset, the drive with the chosen disc, the disc roster, the disc speed and
// the exit work.
#include <cstdint>
#include <string>

#include "app/startup.h"

// A controller source word: 0 none, 1 keyboard, 2 gamepad; any other text is a
// named gamepad (2) whose name (case kept, at most 39 characters) goes to name.
int32_t startup_input_source(const std::string& text, std::string& name);

// The disc speed divisor of a [runtime] disc_speed word.
int32_t startup_disc_speed_divisor(const std::string& word);

// Registers the game's text image (after the 2,048-byte header of its PS-X
// EXE, from the local file or else from the disc) so that compiled game code
// may run while the guest's copy is unchanged; says which, or that it could not.
void text_image_guard_arm(const std::filesystem::path& exe_path, uint32_t load_address,
                          const std::filesystem::path& disc);

// The SPU float-shadow mixer switch (off unless a verified enhancement turns it on).
extern int32_t g_spu_float_shadow;

// Fills the host pad slots from the configured sources and connects the pads.
void startup_connect_ports(const StartupRun& run);

// Device reset, ports, drive, video standard, cards and exit work (the GPU is
// powered on before the video options). False when the chosen disc could not
// be mounted (the run ends with 1).
bool startup_power_on(StartupRun& run);
// Whether start-up put the disc's boot files in a resident pack the drive reads from.
bool startup_boot_pack_held();
