/* Overlay A: a multiplying hash over a word buffer. Linked to run at the
 * overlay region's base, where the program copies it before calling it. */
#include <stdint.h>

uint32_t ovl_entry(const uint32_t* data, uint32_t n, uint32_t seed) {
  uint32_t h = seed;
  for (uint32_t i = 0; i < n; ++i) {
    h = (h ^ data[i]) * 16777619u;
    h += i;
  }
  return h;
}
