/* The root-counter calls (B0 0x02-0x06) and the counters' clear flags
 * (C0 0x0A). A counter is named by 0xF2000000 | n or by n alone: 0-2 are the
 * three root counters, 3 is the VBlank line, which can only be started and
 * stopped (it has no counter to program). */
#include "bios.h"
#include "bios_layout.h"

#define RCNT(n, reg) W32(0xBF801100u + 16u * (n) + (reg))
#define I_MASK W32(0xBF801074u)

/* Mode flags of SetRCnt. */
#define RCNT_MODE_ALT_CLOCK 0x0001u /* counters 0/1: dot clock / HBlank; counter 2: system clock / 8 */
#define RCNT_MODE_INTERRUPT 0x1000u /* interrupt when the target is reached */

static unsigned int line_of(unsigned int n) {
  return n == 3 ? 1u : 1u << (4 + n);
}

/* Programs counter n to count to target and start again, repeating;
 * its interrupt stays off until StartRCnt. */
int k_set_rcnt(unsigned int spec, unsigned int target, unsigned int mode) {
  const unsigned int n = spec & 0xffffu;
  if (n > 2) return 0;
  I_MASK &= ~line_of(n);
  unsigned int hw = 0x48; /* back to 0 at the target, repeat */
  if (mode & RCNT_MODE_INTERRUPT) hw |= 0x10;
  if (mode & RCNT_MODE_ALT_CLOCK) hw |= n == 2 ? 0x200 : 0x100;
  RCNT(n, 8) = target & 0xffffu;
  RCNT(n, 4) = hw;
  return 1;
}

unsigned int k_get_rcnt(unsigned int spec) {
  const unsigned int n = spec & 0xffffu;
  return n > 2 ? 0 : RCNT(n, 0) & 0xffffu;
}

int k_start_rcnt(unsigned int spec) {
  const unsigned int n = spec & 0xffffu;
  if (n > 3) return 0;
  I_MASK |= line_of(n);
  return 1;
}

int k_stop_rcnt(unsigned int spec) {
  const unsigned int n = spec & 0xffffu;
  if (n > 3) return 0;
  I_MASK &= ~line_of(n);
  return 1;
}

int k_reset_rcnt(unsigned int spec) {
  const unsigned int n = spec & 0xffffu;
  if (n > 2) return 0;
  RCNT(n, 0) = 0;
  return 1;
}

/* Sets whether the kernel's handler acknowledges root counter n's
 * interrupt itself (flag 1, as after reset) or leaves that to the program's
 * own handler (flag 0); returns the previous setting. The kernel word holds
 * the inverse, so that zeroed memory means "acknowledge". */
unsigned int k_change_clear_rcnt(unsigned int n, unsigned int flag) {
  if (n > 3) return 0;
  const unsigned int old = W32(BIOS_SVC_RCNT_KEEP + 4 * n) ? 0 : 1;
  W32(BIOS_SVC_RCNT_KEEP + 4 * n) = flag ? 0 : 1;
  return old;
}
