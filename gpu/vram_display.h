#pragma once
// VRAM dirty rows, display sampling and the screen colour models.
#include <cstdint>

#include "gpu/gpu.h"

// ---- dirty rows ----
int vram_dirty_arm(int on);
int vram_dirty_enabled();
void vram_dirty_mark_row(int row);
void vram_dirty_mark_rows(int y, int count);
void vram_dirty_mark_rect(int x, int y, int w, int h);
void vram_dirty_mark_all();
void vram_dirty_reset();
int vram_dirty_any();
int vram_dirty_count();
const uint64_t* vram_dirty_bits();
int vram_dirty_verify_enabled();
// Forgets the cached PSX_NET_VRAM_DIRTY_VERIFY answer (tests).
void vram_dirty_verify_switch_reset();

// ---- colour lookup tables ----
enum ScreenModel { SCREEN_RAW = 0, SCREEN_CRT = 1, SCREEN_COMPOSITE = 2, SCREEN_TRINITRON = 3 };

struct ColorLut {
  uint8_t rgb[32768][3];
  uint8_t identity;
};

struct ColorLutParams {
  int32_t model;
  double strength;       // negative: the model's default
  int32_t target_gamut;  // 0 sRGB / Rec. 709, 1 Display P3
};

int color_lut_model_parse(const char* text, int* out_model);
ColorLut* color_lut_build(const ColorLutParams* params);
void color_lut_free(ColorLut* lut);
int color_lut_ready(const ColorLut* lut);
void color_lut_lookup(const ColorLut* lut, uint16_t colour, uint8_t* r, uint8_t* g, uint8_t* b);

// ---- display sampling ----
void display_sample_pixel(const uint16_t* vram, const GpuDisplayInfo* info, int x, int y, uint8_t* r, uint8_t* g,
                          uint8_t* b);
void display_sample_pixel_bytes(const GpuDisplayInfo* info, int x, int y, uint8_t* r, uint8_t* g, uint8_t* b);
uint32_t display_sample_pixel_rgba(const GpuDisplayInfo* info, int x, int y);
// One displayed line y as display_sample_pixel_rgba gives its pixels 0..count-1.
void display_read_row_rgba(const GpuDisplayInfo* info, int y, uint32_t* dst, int count);
void display_read_row24(const GpuDisplayInfo* info, int line, uint32_t* dst, int count);
// The screen model configured through display_set_color_model, and the stale flag
// that makes the next 15-bit sample rebuild the table.
int display_color_model();
void display_color_lut_invalidate();
