/* Computes a known checksum into a known place in RAM and spins. Tests run it
 * and compare the words at CHECKSUM_RESULT_ADDR with checksum_expected.h. */
#include "guest/checksum/checksum_algo.h"
#include "guest/checksum/checksum_expected.h"

static uint8_t buffer[CHECKSUM_BUFFER_SIZE] __attribute__((aligned(4)));

int main(void) {
  QR_MMIO32(CHECKSUM_DONE_ADDR) = 0;
  const uint32_t sum = checksum_run(buffer);
  QR_MMIO32(CHECKSUM_RESULT_ADDR) = sum;
  QR_MMIO32(CHECKSUM_DONE_ADDR) = CHECKSUM_DONE_MAGIC;
  qr_spin();
}
