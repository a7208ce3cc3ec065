/* Builds an ordering table the way games do (cleared by DMA channel 6, packets
 * linked in by depth), hands it to the GPU with a linked-list DMA on channel 2,
 * records what the DMA registers say right after the starting store, and ends
 * with a BREAK. */
#include <qrlib.h>

#include "guest/dma_ot/dma_ot_layout.h"

#define DPCR 0x1F8010F0u
#define MADR(n) (0x1F801080u + 16u * (n))
#define BCR(n) (0x1F801084u + 16u * (n))
#define CHCR(n) (0x1F801088u + 16u * (n))

static uint32_t table[DMA_OT_LEN];
static uint32_t fill_packet[1 + 3];
static uint32_t sprite_packet[1 + 2];
static uint32_t tri_packet[1 + 4];

static uint32_t addr24(const void* p) { return (uint32_t)(uintptr_t)p & 0xFFFFFFu; }

/* Links a packet of `words` words in front of what table[depth] points at. */
static void add_packet(uint32_t* packet, const uint32_t* words, uint32_t count, int depth) {
  for (uint32_t i = 0; i < count; i++) packet[1 + i] = words[i];
  packet[0] = (count << 24) | (table[depth] & 0xFFFFFFu);
  table[depth] = (table[depth] & 0xFF000000u) | addr24(packet);
}

int main(void) {
  volatile uint32_t* results = (volatile uint32_t*)DMA_OT_RESULTS_ADDR;
  for (int i = 0; i < DMA_OT_RESULT_WORDS; i++) results[i] = 0;

  QR_MMIO32(DPCR) |= 0x08000800u; /* channels 2 and 6 */
  /* Ordering-table clear: from the last entry downwards. */
  QR_MMIO32(MADR(6)) = (uint32_t)(uintptr_t)&table[DMA_OT_LEN - 1];
  QR_MMIO32(BCR(6)) = DMA_OT_LEN;
  QR_MMIO32(CHCR(6)) = 0x11000002u;
  while (QR_MMIO32(CHCR(6)) & 0x01000000u) {
  }

  add_packet(fill_packet, dma_ot_fill, 3, DMA_OT_FILL_DEPTH);
  add_packet(sprite_packet, dma_ot_sprite, 2, DMA_OT_SPRITE_DEPTH);
  add_packet(tri_packet, dma_ot_tri, 4, DMA_OT_SPRITE_DEPTH);

  QR_MMIO32(MADR(2)) = (uint32_t)(uintptr_t)&table[DMA_OT_LEN - 1];
  QR_MMIO32(BCR(2)) = 0;
  QR_MMIO32(CHCR(2)) = 0x01000401u;
  results[DMA_OT_R_CHCR] = QR_MMIO32(CHCR(2));
  results[DMA_OT_R_MADR] = QR_MMIO32(MADR(2));

  results[DMA_OT_R_TABLE] = (uint32_t)(uintptr_t)table;
  results[DMA_OT_R_FILL] = (uint32_t)(uintptr_t)fill_packet;
  results[DMA_OT_R_SPRITE] = (uint32_t)(uintptr_t)sprite_packet;
  results[DMA_OT_R_TRI] = (uint32_t)(uintptr_t)tri_packet;
  results[DMA_OT_R_DONE] = DMA_OT_DONE_MAGIC;
  __asm__ volatile("break 0x2a1");
  qr_spin();
}
