/* A deliberately broken program: its linker script places the BSS over the
 * start of its own code, so loading it would wipe the code it is about to run.
 * Validation refuses it; see odd_expected.h. */
#include <qrlib.h>

static const char banner[] = "not meant to run";

int main(void) {
  QR_MMIO32(0x80100000u) = strlen(banner);
  qr_spin();
}
