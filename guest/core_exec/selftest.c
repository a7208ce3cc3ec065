/* Exercises the interpreter from a real compiler's code: a checksum over a few
 * kilobytes through function calls, mult/div, unaligned loads and stores
 * (lwl/lwr/swl/swr), two syscalls, and a break that ends it. The results land
 * at SELFTEST_RESULTS_ADDR; core tests compare them with the host's own run of
 * selftest_algo.h. */
#include <qrlib.h>

#include "guest/core_exec/selftest_algo.h"

static uint8_t buffer[SELFTEST_BUFFER_SIZE + 8] __attribute__((aligned(4)));
static volatile uint32_t calls;

struct __attribute__((packed)) Unaligned {
  uint8_t pad;
  uint32_t word;
};

static __attribute__((noinline)) uint32_t fold(uint32_t h, uint32_t b) {
  ++calls;
  return selftest_fold(h, b);
}

static __attribute__((noinline)) uint32_t tri(uint32_t n) { return n == 0 ? 0 : n + tri(n - 1); }

static __attribute__((noinline)) uint32_t sys_critical(uint32_t code) {
  register uint32_t a0 __asm__("$4") = code;
  register uint32_t v0 __asm__("$2");
  __asm__ volatile("syscall" : "=r"(v0) : "r"(a0) : "memory");
  return v0;
}

int main(void) {
  volatile uint32_t* out = (volatile uint32_t*)SELFTEST_RESULTS_ADDR;
  for (int i = 0; i < SELFTEST_RESULT_WORDS; ++i) out[i] = 0;

  selftest_fill(buffer, SELFTEST_BUFFER_SIZE);
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < SELFTEST_BUFFER_SIZE; ++i) h = fold(h, buffer[i]);
  out[SELFTEST_R_CHECKSUM] = h;
  out[SELFTEST_R_CALLS] = calls;

  volatile int32_t a = -123456789, b = 98765;
  volatile uint32_t ua = 0xFEDCBA98u, ub = 0x12345u;
  const int64_t prod = (int64_t)a * (int64_t)b;
  out[SELFTEST_R_MUL_LO] = (uint32_t)prod;
  out[SELFTEST_R_MUL_HI] = (uint32_t)((uint64_t)prod >> 32);
  out[SELFTEST_R_MULU_HI] = (uint32_t)(((uint64_t)ua * (uint64_t)ub) >> 32);
  out[SELFTEST_R_DIV_Q] = (uint32_t)(a / b);
  out[SELFTEST_R_DIV_R] = (uint32_t)(a % b);
  out[SELFTEST_R_DIVU_Q] = ua / ub;
  out[SELFTEST_R_DIVU_R] = ua % ub;

  struct Unaligned* u = (struct Unaligned*)(buffer + 1);
  out[SELFTEST_R_UNALIGNED_LOAD] = u->word;
  u->word = 0xA1B2C3D4u;
  uint32_t s = 0;
  for (uint32_t i = 0; i < 8; ++i) s = s * 31u + buffer[i];
  out[SELFTEST_R_UNALIGNED_SUM] = s;

  out[SELFTEST_R_SYSCALL_FIRST] = sys_critical(1);
  out[SELFTEST_R_SYSCALL_SECOND] = sys_critical(1);
  sys_critical(2);

  out[SELFTEST_R_RECURSION] = tri(20);
  out[SELFTEST_R_DONE] = SELFTEST_DONE_MAGIC;
  __asm__ volatile("break 0x1d1");
  qr_spin();
}
