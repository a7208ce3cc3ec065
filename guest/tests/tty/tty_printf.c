/* Prints every case of tty_cases.h through the BIOS's printf (A0 0x3F), each
 * on its own line between the two marker lines, and keeps what printf
 * answered for each. Built with TTY_LATE_FLAGS it prints the cases whose
 * flags follow the width instead. */
#include <qrlib.h>

#include "guest/tests/tty/tty_cases.h"

#define VEC(name, vec, fn)                                                                                  \
  __asm__(".set push\n.set noreorder\n.globl " #name "\n" #name ":\nli $t2, " #vec "\njr $t2\nli $t1, " #fn \
          "\n.set pop\n")

VEC(tty_exit, 0xa0, 0x06);
VEC(tty_putchar, 0xa0, 0x3c);
VEC(tty_puts, 0xa0, 0x3e);
VEC(tty_printf, 0xa0, 0x3f);

void tty_exit(int status) __attribute__((noreturn));
int tty_putchar(int c);
int tty_puts(const char* s);
int tty_printf(const char* fmt, ...);

#define R(i) QR_MMIO32(TTY_RESULTS + 4 * (i))

int main(void) {
  for (int i = 0; i < TTY_R_COUNT; ++i) R(i) = 0;
  tty_puts(TTY_BEGIN);
  int n = 0;
#define RUN(...)                                 \
  R(TTY_R_PRINTF + n++) = (uint32_t)tty_printf(__VA_ARGS__); \
  tty_putchar('\n');
#ifdef TTY_LATE_FLAGS
#define RUN_LATE(fmt, host_fmt, ...) RUN(fmt, __VA_ARGS__)
  TTY_LATE_FLAG_CASES(RUN_LATE)
  const int count = TTY_LATE_CASE_COUNT;
#else
  TTY_PRINTF_CASES(RUN)
  const int count = TTY_CASE_COUNT;
#endif
#undef RUN
  tty_puts(TTY_END);
  R(TTY_R_DONE) = n == count ? TTY_DONE_MAGIC : 0;
  tty_exit(0);
}
