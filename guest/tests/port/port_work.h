/* The work of the porting programs, shared with the host side of their test
 * and benchmark so both compute the same sums. */
#ifndef PORT_WORK_H
#define PORT_WORK_H

#include <stdint.h>

/* Mixes n rounds of a linear congruential sequence into a sum. */
static uint32_t __attribute__((noinline)) port_mix(uint32_t seed, uint32_t n) {
  uint32_t x = seed, sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    sum ^= x >> 7;
    sum += i;
  }
  return sum;
}

static uint32_t __attribute__((noinline)) port_square(uint32_t seed, uint32_t n) {
  uint32_t s = 0;
  for (uint32_t i = 0; i < n; ++i) s += (i * i) ^ (s >> 3);
  return s + seed;
}

#endif
