#pragma once
// The records of the renderer's two diagnostic logs, as coh_get and pres_get
// copy them out.
#include <cstdint>

// One VRAM coherence event (kind: 1 flush, 2 fill, 3 copy_src, 4 copy, 5 draw,
// 6 pack, 7 ensure, 8 present, 9 upload, 10 peek, 11 diff).
struct CohRingEntry {
  uint32_t frame;
  uint8_t kind;
  uint8_t unused0;
  int16_t x0, y0, x1, y1;
  uint8_t unused1[2];
};
static_assert(sizeof(CohRingEntry) == 16, "coherence log entry");
inline constexpr uint32_t kCohRingEntries = 65536;

// One presented frame (path: 0 vram, 1 wide, 2 cpu, 3 blank, 4 interp, 5 stereo).
struct GlPresentRingEntry {
  uint32_t frame;
  uint32_t time_ms;
  uint8_t path;
  uint8_t centre_rgb[3];
  uint16_t gl_error;
  int16_t src[4];
  int16_t image[4];
  uint8_t vram_rgb[3];
  uint8_t vram_valid;
};
static_assert(sizeof(GlPresentRingEntry) == 36, "36-byte present ring entry");
inline constexpr uint32_t kPresentRingEntries = 4096;
