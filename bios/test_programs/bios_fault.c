/* Stops the run the ways the stock BIOS stops it, chosen by the word the host
 * leaves at BIOS_FAULT_MODE: 1 a misaligned load (the address-error exception
 * reaches the kernel's handler, which breaks naming the cause), 2 a call of
 * the first unimplemented C0 slot (its trap breaks naming the function). */
#include <qrlib.h>

#define BIOS_FAULT_MODE 0x801F0000
#define C0_TABLE 0x8000494C

void call_c0(uint32_t fn);

int main(void) {
  const uint32_t mode = QR_MMIO32(BIOS_FAULT_MODE);
  if (mode == 1) {
    uint32_t v;
    __asm__ volatile("lw %0, 2(%1)" : "=r"(v) : "r"(BIOS_FAULT_MODE));
    QR_MMIO32(BIOS_FAULT_MODE + 4) = v;
  } else if (mode == 2) {
    for (uint32_t fn = 0; fn < 32; ++fn) {
      const uint32_t target = QR_MMIO32(C0_TABLE + 4 * fn);
      const uint32_t word = QR_MMIO32((target & 0x1fffffff) | 0x80000000);
      if ((word & 0xfc00003f) == 0x0d) call_c0(fn);
    }
  }
  return 0;
}
