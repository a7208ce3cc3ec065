/* What a test program built as a game prints of its state, for the runs that
 * compare it compiled and interpreted: FNV-1a over words of RAM and over the
 * picture at the top left of VRAM, read back through GPUREAD. */
#ifndef GUEST_TESTS_GAME_STATE_H
#define GUEST_TESTS_GAME_STATE_H

#include <qrlib.h>

#define GAME_STATE_FNV_BASIS 2166136261u
#define GAME_STATE_IMAGE_BASE 0x80010000u

static inline uint32_t game_state_words(uint32_t h, const volatile uint32_t* from, const volatile uint32_t* to) {
  for (const volatile uint32_t* w = from; w < to; ++w) h = (h ^ *w) * 16777619u;
  return h;
}

/* The program's own image: its code, data and zeroed data. */
static inline uint32_t game_state_image(void) {
  extern char __bss_end[];
  return game_state_words(GAME_STATE_FNV_BASIS, (const volatile uint32_t*)GAME_STATE_IMAGE_BASE,
                          (const volatile uint32_t*)__bss_end);
}

/* The 320 x 240 picture at VRAM (0, 0). */
static inline uint32_t game_state_vram(void) {
  while (!(QR_MMIO32(0x1F801814) & (1u << 26))) {
  }
  QR_MMIO32(0x1F801810) = 0xC0000000u;
  QR_MMIO32(0x1F801810) = 0;
  QR_MMIO32(0x1F801810) = 240u << 16 | 320u;
  while (!(QR_MMIO32(0x1F801814) & (1u << 27))) {
  }
  uint32_t h = GAME_STATE_FNV_BASIS;
  for (uint32_t i = 0; i < 320 * 240 / 2; ++i) h = (h ^ QR_MMIO32(0x1F801810)) * 16777619u;
  return h;
}

#endif
