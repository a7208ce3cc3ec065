/* What the device programs of this folder and their host test share: each
 * leaves its report at CIO_RESULTS and ends with `break CIO_BREAK_CODE`. */
#ifndef GUEST_CONSOLE_IO_H
#define GUEST_CONSOLE_IO_H

#include <stdint.h>

#define CIO_RESULTS 0x800F0000u
#define CIO_DONE_MAGIC 0xC10D0E00u
#define CIO_BREAK_CODE 0x2C1

/* spu_dma_stat: SPUSTAT in each transfer mode, and whether the request bit
 * a program polls came up (1) or the bounded wait gave up (0). */
enum {
  SPUS_R_DONE,
  SPUS_R_STOPPED,     /* SPUSTAT in mode 0 */
  SPUS_R_DMA_IDLE,    /* 1 when the RAM-to-SPU transfer finished */
  SPUS_R_WRITE_REQ,   /* 1 when bit 9 was seen in mode 2 after the transfer */
  SPUS_R_WRITE_STAT,  /* SPUSTAT then */
  SPUS_R_READ_REQ,    /* 1 when bit 8 was seen in mode 3 */
  SPUS_R_READ_STAT,   /* SPUSTAT then */
  SPUS_R_COUNT
};

/* mdec_round: one mono block decoded at 8 bits (64 bytes), then at 4 bits
 * (32 bytes), both unsigned. */
#define MDECR_R_DONE 0
#define MDECR_R_EIGHT 4 /* word index of the 8-bit bytes */
#define MDECR_R_FOUR 20 /* word index of the 4-bit bytes */
#define MDECR_R_COUNT 28

/* gpu_mirror: textured rectangles drawn with the E1 mirror bits from a
 * 256 x 8 15-bit texture at (768, 0) whose texel (u, v) is MIRR_TEXEL(u, v),
 * one case a band of rows from x 0, and the 256 x MIRR_ROWS picture read back
 * from VRAM (two pixels a word). The first four are the console's recorded
 * X-mirrored rectangles: 256 and 64 wide from U = 0 (even), 8 wide from U = 7
 * and 64 wide from U = 119 (odd). The host test shares this table to draw the
 * same rectangles on both renderers. */
#define MIRR_TEXEL(u, v) ((uint16_t)(((u) & 0xFFu) | ((v) & 0x3Fu) << 8 | 1u << 14))
#define MIRR_TEX_W 256u
#define MIRR_TEX_H 8u
struct mirr_case {
  uint16_t y, w, h;
  uint8_t u, v, flip; /* flip bit 0 mirrors in X, bit 1 in Y */
};
#define MIRR_CASES                                                                                      \
  {                                                                                                     \
    {0, 256, 2, 0, 0, 1}, {2, 64, 2, 0, 0, 1}, {4, 8, 2, 7, 0, 1}, {6, 64, 2, 119, 0, 1},               \
        {8, 8, 4, 3, 6, 2}, {12, 8, 4, 7, 6, 3}, {16, 16, 2, 3, 1, 0},                                  \
  }
#define MIRR_CASE_COUNT 7
#define MIRR_ROWS 18u
#define MIRR_R_DONE 0
#define MIRR_R_PIXELS 1 /* 256 * MIRR_ROWS / 2 words */
#define MIRR_R_COUNT (1 + 128 * MIRR_ROWS)

/* gpu_tex_disable: GPUSTAT bit 15 after each step, 1 or 0. */
enum {
  TEXD_R_DONE,
  TEXD_R_E1_AFTER_RESET,  /* E1 bit 11 before any GP1(09h) */
  TEXD_R_E1_ALLOWED,      /* after GP1(09h) = 1, E1 bit 11 */
  TEXD_R_PAGE_CLEARS,     /* then a textured polygon whose page word has bit 11 clear */
  TEXD_R_PAGE_SETS,       /* then one whose page word has it set */
  TEXD_R_E1_CLEARS,       /* then E1 without bit 11 */
  TEXD_R_FORBIDDEN_E1,    /* after GP1(09h) = 0, E1 bit 11 */
  TEXD_R_FORBIDDEN_PAGE,  /* then a textured polygon with bit 11 */
  TEXD_R_COUNT
};

#endif
