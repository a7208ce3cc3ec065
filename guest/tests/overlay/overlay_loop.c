/* Loads two overlays into one region in turn and calls each several times
 * per load, folding their answers into one result that it prints before it
 * exits: the host runs it with native overlays and without and compares. */
#include <qrlib.h>

#include "guest/tests/overlay/overlay_loop.h"

#define VEC(name, vec, fn)                                                                                  \
  __asm__(".set push\n.set noreorder\n.globl " #name "\n" #name ":\nli $t2, " #vec "\njr $t2\nli $t1, " #fn \
          "\n.set pop\n")

VEC(ovl_exit, 0xa0, 0x06);
VEC(ovl_printf, 0xa0, 0x3f);
VEC(ovl_flush_cache, 0xa0, 0x44);

void ovl_exit(int status) __attribute__((noreturn));
int ovl_printf(const char* fmt, ...);
void ovl_flush_cache(void);

extern const uint8_t ovl_a_code[], ovl_a_end[], ovl_b_code[], ovl_b_end[];

typedef uint32_t (*OverlayEntry)(const uint32_t* data, uint32_t n, uint32_t seed);

static uint32_t buffer[OVL_WORDS];

static uint32_t run_overlay(const uint8_t* code, const uint8_t* end, uint32_t acc) {
  memcpy((void*)OVL_REGION, code, (size_t)(end - code));
  ovl_flush_cache();
  /* volatile: every call goes through the region, as a game's would. */
  OverlayEntry volatile entry = (OverlayEntry)OVL_REGION;
  for (int k = 0; k < OVL_CALLS; ++k) acc = entry(buffer, OVL_WORDS, acc + (uint32_t)k);
  return acc;
}

int main(void) {
  uint32_t x = 12345u;
  for (int i = 0; i < OVL_WORDS; ++i) {
    x = x * 1103515245u + 12345u;
    buffer[i] = x;
  }
  uint32_t acc = 1u;
  for (int round = 0; round < OVL_ROUNDS; ++round) {
    acc = run_overlay(ovl_a_code, ovl_a_end, acc);
    acc = run_overlay(ovl_b_code, ovl_b_end, acc);
  }
  ovl_printf("overlay_loop: result %08x\n", acc);
  ovl_exit(0);
}
