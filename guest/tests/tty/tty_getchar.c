/* Calls getchar (A0 0x3B) and DelDrv (B0 0x48) and keeps their answers; the
 * console has no text input here, so getchar answers at once. */
#include <qrlib.h>

#include "guest/tests/tty/tty_cases.h"

#define VEC(name, vec, fn)                                                                                  \
  __asm__(".set push\n.set noreorder\n.globl " #name "\n" #name ":\nli $t2, " #vec "\njr $t2\nli $t1, " #fn \
          "\n.set pop\n")

VEC(tty_exit, 0xa0, 0x06);
VEC(tty_getchar, 0xa0, 0x3b);
VEC(tty_del_drv, 0xb0, 0x48);

void tty_exit(int status) __attribute__((noreturn));
int tty_getchar(void);
int tty_del_drv(const char* name);

#define R(i) QR_MMIO32(TTY_RESULTS + 4 * (i))

int main(void) {
  for (int i = 0; i < TTY_R_COUNT; ++i) R(i) = 0;
  R(TTY_R_GETCHAR) = (uint32_t)tty_getchar();
  R(TTY_R_DELDRV) = (uint32_t)tty_del_drv("tty");
  R(TTY_R_DONE) = TTY_DONE_MAGIC;
  tty_exit(0);
}
