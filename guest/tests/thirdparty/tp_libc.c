/* What the libraries need of a C library and of libgcc that the guest kit
 * leaves out: a heap, and the 64-bit unsigned division stb_sprintf's long
 * long conversions call.
 *
 * The heap is a bump allocator over a static arena, each block led by its
 * size so that realloc can copy it. Every round of the program starts from
 * an empty arena (tp_heap_reset), so nothing is ever freed one by one. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "guest/tests/thirdparty/thirdparty.h"

static unsigned char arena[TP_HEAP_BYTES] __attribute__((aligned(8)));
static size_t used;

void tp_heap_reset(void) {
  used = 0;
}

void* malloc(size_t n) {
  const size_t need = (n + 7u) & ~(size_t)7u;
  if (need < n || need + 8u > sizeof arena - used) return 0;
  unsigned char* block = arena + used;
  *(size_t*)block = n;
  used += need + 8u;
  return block + 8;
}

void* realloc(void* p, size_t n) {
  if (!p) return malloc(n);
  const size_t old = *(size_t*)((unsigned char*)p - 8);
  if (n <= old) return p;
  void* q = malloc(n);
  if (q) memcpy(q, p, old);
  return q;
}

void free(void* p) {
  (void)p;
}

/* Shift and subtract, one quotient bit a turn. */
static uint64_t udivmod(uint64_t n, uint64_t d, uint64_t* rem) {
  if (d == 0) __builtin_trap();
  uint64_t q = 0, r = 0;
  for (int bit = 63; bit >= 0; --bit) {
    r = r << 1 | ((n >> bit) & 1u);
    if (r >= d) {
      r -= d;
      q |= (uint64_t)1 << bit;
    }
  }
  *rem = r;
  return q;
}

uint64_t __udivdi3(uint64_t n, uint64_t d);
uint64_t __umoddi3(uint64_t n, uint64_t d);

uint64_t __udivdi3(uint64_t n, uint64_t d) {
  uint64_t r;
  return udivmod(n, d, &r);
}

uint64_t __umoddi3(uint64_t n, uint64_t d) {
  uint64_t r;
  udivmod(n, d, &r);
  return r;
}
