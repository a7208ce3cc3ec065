#pragma once
#include <cstdint>
// In-game text translation: VRAM patches after uploads.

// Lets the translation layer patch a freshly uploaded VRAM rectangle.
void xlate_on_vram_upload(int x, int y, int w, int h);

// Opens the translation folder under the project root in the language of
// PSX_LANG, else the configured one; failures leave translation off.
void xlate_init(const char* project_root, const char* language);

struct CpuContext;
// The translation layer's look at a guest function entry (its print routines).
void xlate_on_print(CpuContext* ctx, uint32_t pc);
