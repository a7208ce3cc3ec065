/* Counts loop turns at RAM 0x80100000 forever, from a main that the linker
 * places after filler.S's 24 KiB (the sources are linked in their listed
 * order, and main's address is taken so that the filler is kept). */
#include <qrlib.h>

extern char text_unheld_filler[];

int main(void) {
  QR_MMIO32(0x80100004u) = (uint32_t)(uintptr_t)text_unheld_filler;
  for (;;) QR_MMIO32(0x80100000u) += 1;
}
