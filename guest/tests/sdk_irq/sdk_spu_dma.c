/* An SPU transfer as an SDK makes it: words sent to SPU RAM by DMA channel 4,
 * the program waiting for the completion interrupt its handler takes through
 * the custom exit (it acknowledges the channel's flag and the line). */
#define SDK_PROGRAM "sdk_spu_dma"
#include "guest/tests/sdk_irq/irq_kit.h"

#define SPU_CNT QR_MMIO16(0x1F801DAA)
#define SPU_ADDR QR_MMIO16(0x1F801DA6)
#define SPU_XFER QR_MMIO16(0x1F801DAC)
#define MADR4 QR_MMIO32(0x1F8010C0)
#define BCR4 QR_MMIO32(0x1F8010C4)
#define CHCR4 QR_MMIO32(0x1F8010C8)
#define DICR_MASTER 0x00800000u
#define DICR_CH4 (1u << 16 << 4)
#define DICR_FLAG4 (1u << 24 << 4)

static uint32_t words[SDK_SPU_WORDS];

static void irq_service(uint32_t pending) {
  if (!(pending & 8)) return;
  const uint32_t dicr = DICR;
  if (!(dicr & DICR_FLAG4)) return;
  DICR = (dicr & 0x00FFFFFFu) | DICR_FLAG4;
  I_STAT = ~8u;
  R(SDK_R_SPU_CALLBACKS)++;
}

int main(void) {
  for (uint32_t i = 0; i < SDK_SPU_WORDS; ++i) words[i] = SDK_SPU_WORD(i);
  kit_install(8);
  SPU_CNT = 0xC000u; /* on, unmuted, no transfer */
  SPU_XFER = 0x0004u;
  SPU_ADDR = SDK_SPU_ADDR / 8;
  SPU_CNT = 0xC020u; /* DMA write */
  DPCR |= 0x00080000u;
  DICR = DICR_MASTER | DICR_CH4;
  MADR4 = (uint32_t)words & 0xFFFFFFu;
  BCR4 = (SDK_SPU_WORDS / 16) << 16 | 16; /* blocks of 16 words */
  CHCR4 = 0x01000201u;                    /* from RAM, block mode, start */
  kit_wait(&R(SDK_R_SPU_CALLBACKS), 1, 1);
  kit_finish(0);
}
