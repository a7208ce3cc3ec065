/* A call-heavy loop for the dispatcher benchmark: frames of small calls and
 * returns, a switch compiled to a jump table, and one BIOS event test per
 * frame, the shape of a game's main loop. Ends with a jump to PC 0, where a
 * dispatcher loop sees a program that ended; the break after it marks the end
 * of the code for the host. */
#include <qrlib.h>

#define CALL_FRAMES 2000u
#define STEPS_PER_FRAME 48u

/* The BIOS keeps the event table's address and size in these two words. */
#define EVENT_TABLE_PTR 0xA0000120u
#define EVENT_TABLE_SIZE 0xA0000124u
#define EVENT_BLOCKS 4u
#define EVENT_BLOCK_BYTES 28u

/* B0 calls as games make them: function number in t1, jump to 0xB0. */
__asm__(".text\n"
        ".set push\n.set noreorder\n"
        ".globl bios_open_event\n"
        "bios_open_event:\n"
        "  li $t2, 0xb0\n"
        "  jr $t2\n"
        "  li $t1, 0x08\n"
        ".globl bios_test_event\n"
        "bios_test_event:\n"
        "  li $t2, 0xb0\n"
        "  jr $t2\n"
        "  li $t1, 0x0b\n"
        ".set pop\n");
int bios_open_event(uint32_t cls, uint32_t spec, uint32_t mode, uint32_t handler);
int bios_test_event(int handle);

/* Data on pages of their own, away from the code. */
static uint32_t events[EVENT_BLOCKS * EVENT_BLOCK_BYTES / 4] __attribute__((aligned(4096)));
static uint32_t results[4];

static uint32_t __attribute__((noinline)) mix(uint32_t x, uint32_t y) {
  return (x ^ (y << 3)) + (y >> 2);
}

static uint32_t __attribute__((noinline)) fold(uint32_t x) {
  return mix(x, x >> 7) ^ 0x5bd1e995u;
}

static uint32_t __attribute__((noinline)) step(uint32_t op, uint32_t x, uint32_t k) {
  switch (op & 7u) {
    case 0: return x + k;
    case 1: return x ^ (k * 3u);
    case 2: return mix(x, k);
    case 3: return x - (k << 2);
    case 4: return (x << 1) | (k & 1u);
    case 5: return fold(x + k);
    case 6: return (x >> 1) + 0x9e3779b9u;
    default: return ~x + k;
  }
}

static uint32_t __attribute__((noinline)) frame(uint32_t seed) {
  uint32_t x = seed;
  for (uint32_t i = 0; i < STEPS_PER_FRAME; ++i) x = step(x >> 3, x, i * 0x9e37u + seed);
  return x;
}

int main(void) {
  QR_MMIO32(EVENT_TABLE_PTR) = (uint32_t)(uintptr_t)events;
  QR_MMIO32(EVENT_TABLE_SIZE) = sizeof events;
  const int handle = bios_open_event(0xF0000009u, 0x20u, 0x2000u, 0);
  uint32_t acc = 0x12345678u, ready = 0;
  for (uint32_t f = 0; f < CALL_FRAMES; ++f) {
    acc = frame(acc + f);
    ready += (uint32_t)bios_test_event(handle);
  }
  results[0] = acc;
  results[1] = ready;
  QR_MMIO32(0x80100000u) = acc;
  __asm__ volatile(".set push\n.set noreorder\n"
                   "jr $zero\n"
                   "nop\n"
                   "break 0x2d2\n"
                   ".set pop\n");
  qr_spin();
}
