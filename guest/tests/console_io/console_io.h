/* What the device programs of this folder and their host test share: each
 * leaves its report at CIO_RESULTS and ends with `break CIO_BREAK_CODE`. */
#ifndef GUEST_CONSOLE_IO_H
#define GUEST_CONSOLE_IO_H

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

/* gpu_mirror: a 16 x 16 picture read back from VRAM (two pixels a word) of
 * four 8 x 8 sprites, the quadrants unmirrored, mirrored in X, in Y and in
 * both, all from a 16 x 16 texture whose texel (u, v) is CIO_TEXEL(u, v). */
#define CIO_TEXEL(u, v) ((uint16_t)(((u) + 1) | ((v) + 1) << 5 | 1u << 10))
#define MIRR_R_DONE 0
#define MIRR_R_PIXELS 1 /* 128 words */
#define MIRR_R_COUNT 129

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
