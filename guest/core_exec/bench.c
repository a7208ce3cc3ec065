/* A CPU-bound loop for the interpreter benchmark: integer mixing over a small
 * table, register-heavy with a few loads and stores per round. Ends with a
 * break so the host knows where it stops. */
#include <qrlib.h>

#define BENCH_ROUNDS 200000u

// On a page of its own: stores into a page that holds interpreted code make the
// runtime drop that page's capture marks, which is not what this measures.
static uint32_t table[64] __attribute__((aligned(4096)));

int main(void) {
  uint32_t x = 0x12345678u, y = 0x9ABCDEF0u;
  for (uint32_t i = 0; i < 64; ++i) table[i] = i * 0x9E3779B9u;
  for (uint32_t r = 0; r < BENCH_ROUNDS; ++r) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    y += x ^ table[r & 63];
    table[(y >> 3) & 63] = y;
  }
  QR_MMIO32(0x80100000u) = x;
  QR_MMIO32(0x80100004u) = y;
  __asm__ volatile("break 0x2d2");
  qr_spin();
}
