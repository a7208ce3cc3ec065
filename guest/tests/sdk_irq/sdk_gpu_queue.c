/* A GPU draw queue as an SDK drives it: three display lists, each sent by a
 * linked-list DMA on channel 2; the DMA completion interrupt, taken by the
 * program's handler through the custom exit, acknowledges the channel's flag
 * and starts the next list (the queue's callback). Each list fills a square
 * of its own colour. */
#define SDK_PROGRAM "sdk_gpu_queue"
#include "guest/tests/sdk_irq/irq_kit.h"

#define GP1 QR_MMIO32(0x1F801814)
#define MADR2 QR_MMIO32(0x1F8010A0)
#define BCR2 QR_MMIO32(0x1F8010A4)
#define CHCR2 QR_MMIO32(0x1F8010A8)
#define DICR_MASTER 0x00800000u
#define DICR_CH2 (1u << 16 << 2)
#define DICR_FLAG2 (1u << 24 << 2)

static uint32_t lists[SDK_GPU_LISTS][4];
static uint32_t next_list;

static void start_list(uint32_t i) {
  MADR2 = (uint32_t)&lists[i][0] & 0xFFFFFFu;
  BCR2 = 0;
  CHCR2 = 0x01000401u; /* from RAM, linked list, start */
}

static void irq_service(uint32_t pending) {
  if (!(pending & 8)) return;
  const uint32_t dicr = DICR;
  if (!(dicr & DICR_FLAG2)) return;
  DICR = (dicr & 0x00FFFFFFu) | DICR_FLAG2;
  I_STAT = ~8u;
  R(SDK_R_GPU_CALLBACKS)++;
  if (next_list < SDK_GPU_LISTS) start_list(next_list++);
}

int main(void) {
  for (uint32_t i = 0; i < SDK_GPU_LISTS; ++i) {
    lists[i][0] = 3u << 24 | 0xFFFFFFu; /* three words, end of the list */
    lists[i][1] = 0x02000000u | SDK_GPU_COLOUR(i);
    lists[i][2] = (uint32_t)SDK_GPU_Y << 16 | SDK_GPU_X(i);
    lists[i][3] = (uint32_t)SDK_GPU_SIZE << 16 | SDK_GPU_SIZE;
  }
  kit_install(8);
  GP1 = 0x04000002u; /* DMA: CPU to GP0 */
  DPCR |= 0x00000800u;
  DICR = DICR_MASTER | DICR_CH2;
  next_list = 1;
  start_list(0);
  kit_wait(&R(SDK_R_GPU_CALLBACKS), SDK_GPU_LISTS, 1);
  kit_finish(0);
}
