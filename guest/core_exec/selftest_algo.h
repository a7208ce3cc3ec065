/* The work of the guest program `core_selftest`, shared with the host test
 * that recomputes what it must leave in RAM. Plain C for both sides; no 64-bit
 * division (the guest kit has no helper for it). */
#ifndef CORE_SELFTEST_ALGO_H
#define CORE_SELFTEST_ALGO_H

#include <stdint.h>

/* KSEG0 addresses of the results (physical = value & 0x1FFFFFFF). */
#define SELFTEST_RESULTS_ADDR 0x80100000u
#define SELFTEST_RESULT_WORDS 24
#define SELFTEST_DONE_MAGIC 0x5E1F7E57u
#define SELFTEST_BUFFER_SIZE 4096u
/* The BREAK that ends the program: `break SELFTEST_BREAK_CODE`. */
#define SELFTEST_BREAK_CODE 0x1D1u

/* Result word indices. */
enum {
  SELFTEST_R_CHECKSUM = 0,
  SELFTEST_R_CALLS = 1,
  SELFTEST_R_MUL_LO = 2,
  SELFTEST_R_MUL_HI = 3,
  SELFTEST_R_MULU_HI = 4,
  SELFTEST_R_DIV_Q = 5,
  SELFTEST_R_DIV_R = 6,
  SELFTEST_R_DIVU_Q = 7,
  SELFTEST_R_DIVU_R = 8,
  SELFTEST_R_UNALIGNED_LOAD = 9,
  SELFTEST_R_UNALIGNED_SUM = 10,
  SELFTEST_R_SYSCALL_FIRST = 11,
  SELFTEST_R_SYSCALL_SECOND = 12,
  SELFTEST_R_RECURSION = 13,
  SELFTEST_R_DONE = 14
};

static inline uint32_t selftest_next(uint32_t* seed) {
  *seed = *seed * 1103515245u + 12345u;
  return *seed >> 8;
}

static inline void selftest_fill(uint8_t* buf, uint32_t n) {
  uint32_t seed = 0xC0FFEEu;
  for (uint32_t i = 0; i < n; ++i) buf[i] = (uint8_t)selftest_next(&seed);
}

static inline uint32_t selftest_fold(uint32_t h, uint32_t byte) { return (h ^ byte) * 16777619u; }

/* Recursive sum 1..n, to exercise nested calls and returns. */
static inline uint32_t selftest_tri(uint32_t n) { return n == 0 ? 0 : n + selftest_tri(n - 1); }

#endif
