/* The device calls as an older SDK's serial text set-up makes them: DelDrv
 * (B0 0x48) of "tty", then AddDrv (B0 0x47) of its own "tty" control block,
 * then more devices up to a full table, and taking them out again. Keeps
 * every answer in call order, and prints a line after the set-up. */
#include <qrlib.h>

#include "guest/tests/tty/tty_cases.h"

#define VEC(name, vec, fn)                                                                                  \
  __asm__(".set push\n.set noreorder\n.globl " #name "\n" #name ":\nli $t2, " #vec "\njr $t2\nli $t1, " #fn \
          "\n.set pop\n")

VEC(tty_exit, 0xa0, 0x06);
VEC(tty_printf, 0xa0, 0x3f);
VEC(tty_add_drv, 0xb0, 0x47);
VEC(tty_del_drv, 0xb0, 0x48);

void tty_exit(int status) __attribute__((noreturn));
int tty_printf(const char* fmt, ...);
int tty_add_drv(const uint32_t* dcb);
int tty_del_drv(const char* name);

#define R(i) QR_MMIO32(TTY_RESULTS + 4 * (i))

/* A device control block of 0x50 bytes: the name's address first, then the
 * flags, block size, description and the device's functions. */
static void make_dcb(uint32_t* dcb, const char* name) {
  for (int i = 0; i < 20; ++i) dcb[i] = 0;
  dcb[0] = (uint32_t)(uintptr_t)name;
  dcb[1] = 3;
  dcb[3] = (uint32_t)(uintptr_t) "SIO";
}

static int add(const char* name) {
  uint32_t dcb[20]; /* on the stack: the kernel keeps its own copy */
  make_dcb(dcb, name);
  const int r = tty_add_drv(dcb);
  for (int i = 0; i < 20; ++i) dcb[i] = 0xDEADDEAD;
  return r;
}

int main(void) {
  for (int i = 0; i < TTY_R_COUNT; ++i) R(i) = 0;
  int n = TTY_R_DEV_ANSWERS;
  R(n++) = (uint32_t)tty_del_drv("tty");
  R(n++) = (uint32_t)add("tty");
  R(n++) = (uint32_t)add("tty");
  R(n++) = (uint32_t)add("d1");
  R(n++) = (uint32_t)add("d2");
  R(n++) = (uint32_t)add("d3");
  R(n++) = (uint32_t)add("d4");
  R(n++) = (uint32_t)tty_del_drv("tty");
  R(n++) = (uint32_t)add("d4");
  R(n++) = (uint32_t)tty_del_drv("tty");
  R(n++) = (uint32_t)tty_del_drv("d9");
  R(n++) = (uint32_t)tty_add_drv(0);
  tty_printf("devices set up %d\n", n - TTY_R_DEV_ANSWERS);
  R(TTY_R_DONE) = TTY_DONE_MAGIC;
  tty_exit(0);
}
