/* A small picture decoded by the motion decoder: the stream (quantisation and
 * scale tables, then one decode command, prepared at build time by
 * tools/mdec_encode) goes in by DMA channel 0 and the 15-bit macroblocks come
 * back by DMA channel 1; the macroblocks, column by column from the top left,
 * are then copied into spare VRAM and drawn from there into every frame as a
 * 15-bit textured rectangle (a rectangle reaches a native-wide target, a VRAM
 * copy would not). */
#include "guest/demo/demo.h"
#include "guest/demo/gpu_io.h"
#include "guest/demo/scene3d.h"

#define MDEC_CONTROL 0x1F801824u
#define DPCR 0x1F8010F0u
#define DMA_MADR(n) (0x1F801080u + 16u * (n))
#define DMA_BCR(n) (0x1F801084u + 16u * (n))
#define DMA_CHCR(n) (0x1F801088u + 16u * (n))
#define CHCR_BUSY (1u << 24)

/* Where the picture is kept (right of the display buffers) and shown. */
#define PICTURE_VRAM_X 320
#define PICTURE_VRAM_Y 0
#define PICTURE_TEX_PAGE 5u /* VRAM x 320, y 0 */
#define FONT_TEX_PAGE 10u   /* what the rest of the frame draws with (demo.c) */
#define PICTURE_SCREEN_X 8
#define PICTURE_SCREEN_Y 168
#define PICTURE_MAX_MACROBLOCKS 24
/* Far more turns than the transfers take; a machine without a decoder gives
 * up here and shows no picture. */
#define PICTURE_WAIT_TURNS 200000u

extern const uint32_t demo_picture_width, demo_picture_height, demo_picture_stream_words;
extern const uint32_t demo_picture_stream[];

/* 16 x 16 15-bit pixels per macroblock. */
static uint16_t decoded[PICTURE_MAX_MACROBLOCKS][256] __attribute__((aligned(4)));
static int picture_ready;

void picture_decode(void) {
  const uint32_t columns = demo_picture_width / 16, rows = demo_picture_height / 16;
  const uint32_t macroblocks = columns * rows;
  if (macroblocks > PICTURE_MAX_MACROBLOCKS) return;
  QR_MMIO32(MDEC_CONTROL) = 0x80000000u; /* reset */
  QR_MMIO32(MDEC_CONTROL) = 0x60000000u; /* input and output by DMA */
  QR_MMIO32(DPCR) = QR_MMIO32(DPCR) | 0x88u;
  /* Output first, so that it drains as soon as the decode has run. */
  QR_MMIO32(DMA_MADR(1)) = (uint32_t)(uintptr_t)decoded;
  QR_MMIO32(DMA_BCR(1)) = (macroblocks * 4u) << 16 | 32u;
  QR_MMIO32(DMA_CHCR(1)) = 0x01000200u;
  QR_MMIO32(DMA_MADR(0)) = (uint32_t)(uintptr_t)demo_picture_stream;
  QR_MMIO32(DMA_BCR(0)) = demo_picture_stream_words << 16 | 1u;
  QR_MMIO32(DMA_CHCR(0)) = 0x01000201u;
  for (uint32_t turns = 0; QR_MMIO32(DMA_CHCR(1)) & CHCR_BUSY; ++turns)
    if (turns == PICTURE_WAIT_TURNS) return;
  /* Bit 15 on every pixel: a texel of 0 would otherwise be transparent. */
  for (uint32_t m = 0; m < macroblocks; ++m)
    for (int i = 0; i < 256; ++i) decoded[m][i] |= 0x8000u;
  for (uint32_t m = 0; m < macroblocks; ++m)
    upload(PICTURE_VRAM_X + (int)(m / rows) * 16, PICTURE_VRAM_Y + (int)(m % rows) * 16, 16, 16, decoded[m]);
  picture_ready = 1;
}

void picture_draw(uint32_t top) {
  if (!picture_ready) return;
  (void)top; /* the drawing offset places it in this frame's buffer */
  gp0_command(0xE1000400u | 2u << 7 | PICTURE_TEX_PAGE); /* 15-bit texels */
  gp0_command(0x65000000u);                              /* raw, opaque */
  gp0(xy(PICTURE_SCREEN_X, PICTURE_SCREEN_Y));
  gp0(0);
  gp0(xy((int)demo_picture_width, (int)demo_picture_height));
  gp0_command(0xE1000400u | FONT_TEX_PAGE);
}
