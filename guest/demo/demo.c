/* The bundled demo: marks that the game code was entered, computes the known
 * checksum of guest/checksum into its place in RAM and then keeps running,
 * counting loop turns, until the host stops it. */
#include "guest/checksum/checksum_algo.h"
#include "guest/checksum/checksum_expected.h"
#include "guest/demo/demo.h"

static uint8_t buffer[CHECKSUM_BUFFER_SIZE] __attribute__((aligned(4)));

int main(void) {
  QR_MMIO32(DEMO_STARTED_ADDR) = DEMO_STARTED_MAGIC;
  QR_MMIO32(DEMO_HEARTBEAT_ADDR) = 0;
  QR_MMIO32(CHECKSUM_DONE_ADDR) = 0;
  QR_MMIO32(CHECKSUM_RESULT_ADDR) = checksum_run(buffer);
  QR_MMIO32(CHECKSUM_DONE_ADDR) = CHECKSUM_DONE_MAGIC;
  for (;;) QR_MMIO32(DEMO_HEARTBEAT_ADDR) = QR_MMIO32(DEMO_HEARTBEAT_ADDR) + 1;
}
