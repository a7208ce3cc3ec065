/* Overlay B: a rotating mix over a word buffer, for the same region as A. */
#include <stdint.h>

uint32_t ovl_entry(const uint32_t* data, uint32_t n, uint32_t seed) {
  uint32_t h = seed;
  for (uint32_t i = 0; i < n; ++i) {
    h = ((h << 5) | (h >> 27)) + data[i] * 3u - i;
    if (h & 1u) h ^= 0x9E3779B9u;
  }
  return h;
}
