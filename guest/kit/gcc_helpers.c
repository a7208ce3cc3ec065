/* The few libgcc routines gcc calls for R3000 code that guest programs may
 * reasonably need: 64-bit shifts and compares (at -Os), and the bit-counting
 * builtins (the R3000 has no clz). 64-bit division and floating point are
 * deliberately absent. */
#include <stdint.h>

typedef union {
  int64_t s;
  uint64_t u;
  struct {
    uint32_t lo;
    uint32_t hi;
  } w;
} qr_dword;

int64_t __ashldi3(int64_t a, int b);
int64_t __ashrdi3(int64_t a, int b);
int64_t __lshrdi3(int64_t a, int b);
int __cmpdi2(int64_t a, int64_t b);
int __ucmpdi2(uint64_t a, uint64_t b);
int __clzsi2(uint32_t x);
int __ctzsi2(uint32_t x);
int __popcountsi2(uint32_t x);
uint32_t __bswapsi2(uint32_t x);

int64_t __ashldi3(int64_t a, int b) {
  qr_dword v = {.s = a};
  if (b == 0) return a;
  if (b >= 32) {
    v.w.hi = v.w.lo << (b - 32);
    v.w.lo = 0;
  } else {
    v.w.hi = (v.w.hi << b) | (v.w.lo >> (32 - b));
    v.w.lo <<= b;
  }
  return v.s;
}

int64_t __lshrdi3(int64_t a, int b) {
  qr_dword v = {.s = a};
  if (b == 0) return a;
  if (b >= 32) {
    v.w.lo = v.w.hi >> (b - 32);
    v.w.hi = 0;
  } else {
    v.w.lo = (v.w.lo >> b) | (v.w.hi << (32 - b));
    v.w.hi >>= b;
  }
  return v.s;
}

int64_t __ashrdi3(int64_t a, int b) {
  qr_dword v = {.s = a};
  const int32_t hi = (int32_t)v.w.hi;
  if (b == 0) return a;
  if (b >= 32) {
    v.w.lo = (uint32_t)(hi >> (b - 32));
    v.w.hi = (uint32_t)(hi >> 31);
  } else {
    v.w.lo = (v.w.lo >> b) | (v.w.hi << (32 - b));
    v.w.hi = (uint32_t)(hi >> b);
  }
  return v.s;
}

/* libgcc's compare convention: 0 less, 1 equal, 2 greater. */
int __cmpdi2(int64_t a, int64_t b) {
  return a < b ? 0 : (a == b ? 1 : 2);
}
int __ucmpdi2(uint64_t a, uint64_t b) {
  return a < b ? 0 : (a == b ? 1 : 2);
}

int __clzsi2(uint32_t x) {
  int n = 0;
  if (x == 0) return 32;
  while (!(x & 0x80000000u)) {
    x <<= 1;
    ++n;
  }
  return n;
}

int __ctzsi2(uint32_t x) {
  int n = 0;
  if (x == 0) return 32;
  while (!(x & 1u)) {
    x >>= 1;
    ++n;
  }
  return n;
}

int __popcountsi2(uint32_t x) {
  x = x - ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0Fu;
  return (int)((x * 0x01010101u) >> 24);
}

uint32_t __bswapsi2(uint32_t x) {
  return (x >> 24) | ((x >> 8) & 0xFF00u) | ((x << 8) & 0xFF0000u) | (x << 24);
}
