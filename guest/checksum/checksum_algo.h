/* The checksum the guest program `checksum` computes. Plain C shared by the
 * guest program and the host tests, so that the expected value in
 * checksum_expected.h can be recomputed on the host. It exercises a broad mix
 * of R3000 work: byte, halfword and word loads and stores (aligned and not),
 * the kit's memory helpers, shifts by constants and registers, signed and
 * unsigned multiply and divide, compares, a switch (jump table) and calls
 * through function pointers. */
#ifndef CHECKSUM_ALGO_H
#define CHECKSUM_ALGO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __mips__
#include <qrlib.h>
#else
#include <string.h>
#endif

#define CHECKSUM_BUFFER_SIZE 4096u

/* Halfword and unaligned word views of the byte buffer (lh/sh, lwl/lwr, swl/swr). */
typedef uint16_t __attribute__((may_alias)) checksum_u16;
struct __attribute__((packed, may_alias)) checksum_unaligned {
  uint32_t v;
};

typedef uint32_t (*checksum_step_fn)(uint32_t h, uint32_t w);

static uint32_t checksum_step_add(uint32_t h, uint32_t w) {
  return h + w + (w >> 7);
}
static uint32_t checksum_step_xor(uint32_t h, uint32_t w) {
  return (h ^ w) - (w << 3);
}
static uint32_t checksum_step_mix(uint32_t h, uint32_t w) {
  return (h << 11 | h >> 21) ^ (w * 2654435761u);
}

static uint32_t checksum_rotl(uint32_t v, uint32_t n) {
  n &= 31u;
  return n ? (v << n) | (v >> (32u - n)) : v;
}

/* Fills and scrambles `buffer` (CHECKSUM_BUFFER_SIZE bytes, 4-aligned) and
 * returns its checksum. */
static uint32_t checksum_run(uint8_t* buffer) {
  static const checksum_step_fn steps[3] = {checksum_step_add, checksum_step_xor, checksum_step_mix};
  uint32_t x = 0x12345678u;
  uint32_t h = 0x811C9DC5u;
  uint32_t i;

  for (i = 0; i < CHECKSUM_BUFFER_SIZE; ++i) {
    x = x * 1103515245u + 12345u;
    buffer[i] = (uint8_t)(x >> 16);
  }
  memcpy(buffer + 1, buffer + 1001, 777);    /* unaligned copy */
  memmove(buffer + 64, buffer + 60, 512);    /* overlapping, backwards */
  memmove(buffer + 2000, buffer + 2003, 99); /* overlapping, forwards */
  memset(buffer + 3001, 0xA5, 123);
  if (memcmp(buffer + 3001, buffer + 3002, 100) == 0) h ^= 0x5A5A5A5Au;

  for (i = 0; i + 4 <= CHECKSUM_BUFFER_SIZE; i += 4) {
    const uint32_t w = (uint32_t)buffer[i] | (uint32_t)buffer[i + 1] << 8 | (uint32_t)buffer[i + 2] << 16 |
                       (uint32_t)buffer[i + 3] << 24;
    const uint16_t half = *(const checksum_u16*)(const void*)(buffer + (i ^ 2));
    const uint32_t odd = ((const struct checksum_unaligned*)(const void*)(buffer + (i + 1) % 4092))->v;
    const int32_t sw = (int32_t)w;
    const int32_t divisor = (int32_t)(w & 0xFFu) - 100; /* may be negative, zero is skipped */

    h = checksum_rotl(h, w & 31u) ^ w;
    h *= 0x01000193u;
    h += half + (odd >> 3);
    if (divisor != 0) h += (uint32_t)((sw >> 8) / divisor) ^ (uint32_t)((sw >> 8) % divisor);
    h ^= w % 97u + w / 13u;
    if (sw < 0) h += (uint32_t)(sw >> 12); /* arithmetic shift */
    if ((int32_t)h < sw) h ^= 0x13579BDFu;

    switch ((w >> 5) & 7u) {
      case 0:
        h += 0x9E3779B9u;
        break;
      case 1:
        h ^= h >> 15;
        break;
      case 2:
        h -= w << 2;
        break;
      case 3:
        h = ~h;
        break;
      case 4:
        h += (uint32_t)((uint64_t)w * 0x2545F491u >> 32);
        break; /* multu, hi word */
      case 5:
        h ^= (uint32_t)((int64_t)sw * -7 >> 32);
        break; /* mult, hi word */
      case 6:
        h = (h | 1u) * 3u;
        break;
      default:
        h += i;
        break;
    }
    h = steps[w % 3u](h, w);

    /* Write back so later rounds read what earlier ones stored. */
    buffer[(i + 7) % CHECKSUM_BUFFER_SIZE] ^= (uint8_t)h;
    *(checksum_u16*)(void*)(buffer + ((i + 10) % CHECKSUM_BUFFER_SIZE & ~1u)) += (uint16_t)(h >> 16);
    ((struct checksum_unaligned*)(void*)(buffer + (i + 13) % 4092))->v ^= h;
  }
  return h;
}

#endif
