/* What the guest program `dma_ot` builds and where it leaves its results;
 * shared with the host test that checks the GPU list walk. */
#ifndef DMA_OT_LAYOUT_H
#define DMA_OT_LAYOUT_H

#include <stdint.h>

/* Entries of the ordering table. */
#define DMA_OT_LEN 8
/* KSEG0 address of the result words. */
#define DMA_OT_RESULTS_ADDR 0x80100000u
#define DMA_OT_DONE_MAGIC 0x0DA70DA7u
/* The BREAK that ends the program: `break DMA_OT_BREAK_CODE`. */
#define DMA_OT_BREAK_CODE 0x2A1u

enum {
  DMA_OT_R_TABLE = 0,   /* address of the ordering table (entry 0) */
  DMA_OT_R_FILL = 1,    /* address of the fill packet */
  DMA_OT_R_SPRITE = 2,  /* address of the sprite packet */
  DMA_OT_R_TRI = 3,     /* address of the triangle packet */
  DMA_OT_R_CHCR = 4,    /* CHCR 2 read right after the starting store */
  DMA_OT_R_MADR = 5,    /* MADR 2 read then */
  DMA_OT_R_DONE = 6,
  DMA_OT_RESULT_WORDS = 7
};

/* The packets: a fill at depth 2, then a sprite and a triangle at depth 5 (the
 * triangle added last, so it is walked first). */
#define DMA_OT_FILL_DEPTH 2
#define DMA_OT_SPRITE_DEPTH 5
static const uint32_t dma_ot_fill[3] = {0x02102030u, 0x00100020u, 0x00080010u};
static const uint32_t dma_ot_sprite[2] = {0x7800FF00u, 0x00400050u};
static const uint32_t dma_ot_tri[4] = {0x200000FFu, 0x00100010u, 0x00100040u, 0x00300010u};

#endif
