/* Built as a game through the porting path by its test. main calls its work
 * routines through a table of pointers in data, so the recompiler's analysis
 * does not reach them; the first build runs them interpreted, and a build with
 * the seeds its run report gives runs them compiled. It prints its sums
 * through the BIOS's printf and ends through exit. */
#include <qrlib.h>

#include "guest/tests/port/port_work.h"

#define VEC(name, vec, fn)                                                                                  \
  __asm__(".set push\n.set noreorder\n.globl " #name "\n" #name ":\nli $t2, " #vec "\njr $t2\nli $t1, " #fn \
          "\n.set pop\n")

VEC(probe_exit, 0xa0, 0x06);
VEC(probe_printf, 0xa0, 0x3f);

void probe_exit(int status) __attribute__((noreturn));
int probe_printf(const char* fmt, ...);

typedef uint32_t (*work_fn)(uint32_t, uint32_t);

/* In data, and volatile so that no call is folded into a direct one. */
static work_fn volatile table[2] = {port_mix, port_square};

int main(void) {
  probe_printf("port_probe: start\n");
  uint32_t total = 0;
  for (int round = 0; round < 4; ++round) {
    const uint32_t a = table[0](0x1234u + (uint32_t)round, 50000u);
    const uint32_t b = table[1]((uint32_t)round, 50000u);
    probe_printf("port_probe: round %d %08x %08x\n", round, a, b);
    total ^= a + b;
  }
  probe_printf("port_probe: total %08x\n", total);
  probe_exit(0);
}
