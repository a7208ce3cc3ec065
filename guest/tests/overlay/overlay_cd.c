/* Loads two overlays into one region in turn, as a game does: each load
 * reads the overlay's sector from the disc by CD-ROM and DMA channel 3 (the
 * program's own file carries both, sector-aligned), then calls it several
 * thousand times (long enough for the live compiler to see it). It prints the folded result before it exits; the host runs it with
 * native overlays off, and with the live overlay compiler. */
#include <qrlib.h>

#include "guest/tests/overlay/overlay_loop.h"

#define VEC(name, vec, fn)                                                                                  \
  __asm__(".set push\n.set noreorder\n.globl " #name "\n" #name ":\nli $t2, " #vec "\njr $t2\nli $t1, " #fn \
          "\n.set pop\n")

VEC(ovl_exit, 0xa0, 0x06);
VEC(ovl_printf, 0xa0, 0x3f);
VEC(ovl_flush_cache, 0xa0, 0x44);

void ovl_exit(int status) __attribute__((noreturn));
int ovl_printf(const char* fmt, ...);
void ovl_flush_cache(void);

#include "guest/tests/overlay/cd_sector.h"

#define TEXT_BASE 0x80010000u

extern const uint8_t ovl_cd_a[], ovl_cd_b[];
typedef uint32_t (*OverlayEntry)(const uint32_t* data, uint32_t n, uint32_t seed);
static uint32_t buffer[OVL_WORDS];

static uint32_t run_overlay(const uint8_t* code, uint32_t acc) {
  const uint32_t sr = cd_interrupts_off();
  read_sector(CD_EXE_LBA + 1 + ((uint32_t)code - TEXT_BASE) / 2048, OVL_REGION);
  cd_interrupts_restore(sr);
  ovl_flush_cache();
  OverlayEntry volatile entry = (OverlayEntry)OVL_REGION;
  for (int k = 0; k < OVL_CD_CALLS; ++k) acc = entry(buffer, OVL_WORDS, acc + (uint32_t)k);
  return acc;
}

int main(void) {
  uint32_t x = 12345u;
  for (int i = 0; i < OVL_WORDS; ++i) {
    x = x * 1103515245u + 12345u;
    buffer[i] = x;
  }
  const uint32_t sr = cd_interrupts_off();
  cd_setup();
  cd_interrupts_restore(sr);
  uint32_t acc = 1u;
  for (int round = 0; round < OVL_CD_ROUNDS; ++round) {
    acc = run_overlay(ovl_cd_a, acc);
    acc = run_overlay(ovl_cd_b, acc);
    ovl_printf("overlay_cd: round %d\n", round + 1);
  }
  ovl_printf("overlay_cd: result %08x\n", acc);
  ovl_exit(0);
}
