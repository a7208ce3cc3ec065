#pragma once
// Mod runtime services called by the devices.

// Runs the per-VBlank hook of every active mod binding.
void mod_vblank_hooks();
