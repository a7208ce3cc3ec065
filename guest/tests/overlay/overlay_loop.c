/* Loads two overlays from the disc into one region in turn, as a game does:
 * it finds the files in the disc's ISO 9660 root directory, and each load
 * reads the file's sectors with the CD-ROM drive's ReadN and moves them
 * straight into the region by DMA channel 3. After a load it calls the
 * overlay several times, folding the answers into one result that it prints
 * before it exits: the host runs it with native overlays and without and
 * compares. */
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

typedef uint32_t (*OverlayEntry)(const uint32_t* data, uint32_t n, uint32_t seed);

static uint32_t buffer[OVL_WORDS];
static uint32_t sector[512]; /* one 2048-byte sector, word aligned for DMA */

static void command(uint8_t cmd, const uint8_t* params, int count) {
  CD_INDEX = 0;
  for (int i = 0; i < count; ++i) CD_REG2 = params[i];
  CD_REG1 = cmd;
}

/* Waits for the drive's interrupt line, drains the response and acknowledges
 * it at the drive and at the interrupt controller; returns its type. */
static int take_interrupt(void) {
  while (!(I_STAT & 4)) {
  }
  CD_INDEX = 1;
  const int type = CD_REG3 & 7;
  for (int n = 0; (CD_INDEX & 0x20) && n < 16; ++n) (void)CD_REG1;
  CD_INDEX = 1;
  CD_REG3 = 0x1F;
  I_STAT = ~4u;
  return type;
}

static void expect(int type) {
  while (take_interrupt() != type) {
  }
}

static uint8_t to_bcd(uint32_t v) {
  return (uint8_t)((v / 10) << 4 | v % 10);
}

/* Reads count sectors from lba to dest. The CPU takes no interrupt while the
 * drive is driven here (the drive's are polled), so the kernel's handlers
 * never see them; what else came in is taken once they are enabled again. */
static void cd_read(uint32_t lba, uint32_t count, uint32_t dest) {
  uint32_t sr;
  __asm__ volatile("mfc0 %0, $12" : "=r"(sr));
  __asm__ volatile("mtc0 %0, $12\n nop\n nop" ::"r"(sr & ~1u));
  DPCR |= 0x8000u; /* channel 3 enabled */
  CD_INDEX = 1;
  CD_REG3 = 0x1F; /* anything the kernel left unacknowledged */
  CD_REG2 = 0x1F; /* all interrupt types */
  I_STAT = ~4u;

  const uint8_t mode = 0x80; /* double speed, 2048-byte sectors */
  command(0x0E, &mode, 1);
  expect(3);
  const uint32_t a = lba + 150;
  const uint8_t loc[3] = {to_bcd(a / 4500), to_bcd(a / 75 % 60), to_bcd(a % 75)};
  command(0x02, loc, 3);
  expect(3);
  command(0x06, 0, 0);
  expect(3);
  for (uint32_t i = 0; i < count; ++i) {
    expect(1);
    CD_INDEX = 0;
    CD_REG3 = 0x80; /* want data */
    CD_MADR = dest;
    CD_BCR = 0x00010200u;  /* one block of 512 words */
    CD_CHCR = 0x11000000u; /* to RAM, start and trigger */
    while (CD_CHCR & 0x01000000u) {
    }
    CD_INDEX = 0;
    CD_REG3 = 0x00;
    dest += 2048;
  }
  command(0x09, 0, 0); /* pause */
  expect(3);
  expect(2);
  __asm__ volatile("mtc0 %0, $12\n nop\n nop" ::"r"(sr));
}

static uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

struct DiscFile {
  uint32_t lba, size;
};

/* Looks name (with its ";1") up in the root directory, whose sector is in
 * the sector buffer. */
static int find_file(const char* name, struct DiscFile* out) {
  const uint8_t* d = (const uint8_t*)sector;
  const size_t len = strlen(name);
  for (uint32_t at = 0; at < 2048 && d[at] != 0; at += d[at]) {
    const uint8_t* r = d + at;
    if (r[32] == len && memcmp(r + 33, name, len) == 0) {
      out->lba = le32(r + 2);
      out->size = le32(r + 10);
      return 1;
    }
  }
  return 0;
}

static uint32_t run_overlay(const struct DiscFile* f, uint32_t acc) {
  cd_read(f->lba, (f->size + 2047) / 2048, OVL_REGION);
  ovl_flush_cache();
  /* volatile: every call goes through the region, as a game's would. */
  OverlayEntry volatile entry = (OverlayEntry)OVL_REGION;
  for (int k = 0; k < OVL_CALLS; ++k) acc = entry(buffer, OVL_WORDS, acc + (uint32_t)k);
  return acc;
}

int main(void) {
  uint32_t x = 12345u;
  for (int i = 0; i < OVL_WORDS; ++i) {
    x = x * 1103515245u + 12345u;
    buffer[i] = x;
  }
  /* The primary volume descriptor names the root directory. */
  cd_read(16, 1, (uint32_t)sector);
  const uint32_t root = le32((const uint8_t*)sector + 156 + 2);
  cd_read(root, 1, (uint32_t)sector);
  struct DiscFile a, b;
  if (!find_file(OVL_FILE_A ";1", &a) || !find_file(OVL_FILE_B ";1", &b) || a.size > OVL_MAX_BYTES ||
      b.size > OVL_MAX_BYTES) {
    ovl_printf("overlay_loop: overlay files missing\n");
    ovl_exit(1);
  }
  uint32_t acc = 1u;
  for (int round = 0; round < OVL_ROUNDS; ++round) {
    acc = run_overlay(&a, acc);
    acc = run_overlay(&b, acc);
  }
  ovl_printf("overlay_loop: result %08x\n", acc);
  ovl_exit(0);
}
