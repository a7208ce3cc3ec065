/* The porting benchmark's game: the porting programs' work, called directly
 * so the recompiler reaches all of it, round after round for as long as it
 * runs, with a line through the BIOS's printf every 16 rounds. */
#include <qrlib.h>

#include "guest/tests/port/port_work.h"

#define VEC(name, vec, fn)                                                                                  \
  __asm__(".set push\n.set noreorder\n.globl " #name "\n" #name ":\nli $t2, " #vec "\njr $t2\nli $t1, " #fn \
          "\n.set pop\n")

VEC(bench_printf, 0xa0, 0x3f);

int bench_printf(const char* fmt, ...);

int main(void) {
  uint32_t total = 0;
  for (uint32_t round = 0;; ++round) {
    total ^= port_mix(0x1234u + round, 20000u) + port_square(round, 20000u);
    if ((round & 15) == 15) bench_printf("port_bench: round %u %08x\n", round, total);
  }
}
