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

#define CD_INDEX QR_MMIO8(0x1F801800)
#define CD_REG1 QR_MMIO8(0x1F801801)
#define CD_REG2 QR_MMIO8(0x1F801802)
#define CD_REG3 QR_MMIO8(0x1F801803)
#define I_STAT QR_MMIO32(0x1F801070)
#define DPCR QR_MMIO32(0x1F8010F0)
#define CD_MADR QR_MMIO32(0x1F8010B0)
#define CD_BCR QR_MMIO32(0x1F8010B4)
#define CD_CHCR QR_MMIO32(0x1F8010B8)

/* disc-build puts the boot file at this sector; its payload (from
 * 0x80010000) starts one sector in. */
#define EXE_LBA 23u
#define TEXT_BASE 0x80010000u

extern const uint8_t ovl_cd_a[], ovl_cd_b[];
typedef uint32_t (*OverlayEntry)(const uint32_t* data, uint32_t n, uint32_t seed);
static uint32_t buffer[OVL_WORDS];

static uint8_t to_bcd(uint32_t v) {
  return (uint8_t)((v / 10) << 4 | v % 10);
}

static void command(uint8_t cmd, const uint8_t* params, int count) {
  CD_INDEX = 0;
  for (int i = 0; i < count; ++i) CD_REG2 = params[i];
  CD_REG1 = cmd;
}

/* Waits for the drive's interrupt (polled: the CPU's interrupts are off while
 * the program reads), reads the type, drains the response and acknowledges. */
static int take_interrupt(void) {
  while (!(I_STAT & 4)) {
  }
  I_STAT = ~4u;
  CD_INDEX = 1;
  const int type = CD_REG3 & 7;
  int n = 0;
  while ((CD_INDEX & 0x20) && n < 16) {
    (void)CD_REG1;
    ++n;
  }
  CD_INDEX = 1;
  CD_REG3 = 0x1F;
  return type;
}

static void expect(int type) {
  while (take_interrupt() != type) {
  }
}

static void read_sector(uint32_t lba, uint32_t dest) {
  const uint32_t a = lba + 150;
  const uint8_t loc[3] = {to_bcd(a / 4500), to_bcd(a / 75 % 60), to_bcd(a % 75)};
  command(0x02, loc, 3);
  expect(3);
  command(0x06, 0, 0);
  expect(3);
  expect(1);
  CD_INDEX = 0;
  CD_REG3 = 0x80; /* want data */
  CD_MADR = dest;
  CD_BCR = 0x00010200u; /* one block of 512 words */
  CD_CHCR = 0x11000000u; /* to RAM, start and trigger */
  while (CD_CHCR & 0x01000000u) {
  }
  CD_INDEX = 0;
  CD_REG3 = 0x00;
  command(0x09, 0, 0);
  expect(3);
  expect(2);
}

static uint32_t interrupts_off(void) {
  uint32_t sr;
  __asm__ volatile("mfc0 %0, $12" : "=r"(sr));
  __asm__ volatile("mtc0 %0, $12\nnop\nnop" ::"r"(sr & ~1u));
  return sr;
}

static void interrupts_restore(uint32_t sr) {
  __asm__ volatile("mtc0 %0, $12\nnop\nnop" ::"r"(sr));
}

static uint32_t run_overlay(const uint8_t* code, uint32_t acc) {
  const uint32_t sr = interrupts_off();
  read_sector(EXE_LBA + 1 + ((uint32_t)code - TEXT_BASE) / 2048, OVL_REGION);
  interrupts_restore(sr);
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
  DPCR |= 0x8000u; /* channel 3 enabled */
  const uint32_t sr = interrupts_off();
  CD_INDEX = 1;
  CD_REG2 = 0x1F; /* all interrupt types */
  const uint8_t mode = 0x80; /* double speed, 2048-byte sectors */
  command(0x0E, &mode, 1);
  expect(3);
  interrupts_restore(sr);
  uint32_t acc = 1u;
  for (int round = 0; round < OVL_CD_ROUNDS; ++round) {
    acc = run_overlay(ovl_cd_a, acc);
    acc = run_overlay(ovl_cd_b, acc);
    ovl_printf("overlay_cd: round %d\n", round + 1);
  }
  ovl_printf("overlay_cd: result %08x\n", acc);
  ovl_exit(0);
}
