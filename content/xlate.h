#pragma once
// In-game text translation: VRAM patches after uploads.

// Lets the translation layer patch a freshly uploaded VRAM rectangle.
void xlate_on_vram_upload(int x, int y, int w, int h);
