/* What the exception test programs share: the kernel words their handlers
 * read, and the helpers they run their cases with. */
#ifndef GUEST_EXC_KIT_H
#define GUEST_EXC_KIT_H

#include <qrlib.h>

/* The A0 table's slot 0x40 in RAM, and the words of a thread's TCB. */
#define A0_UNRESOLVED 0x80000300u
#define TCB_RA 132u
#define TCB_PC 136u
#define TCB_SR 148u
#define TCB_CAUSE 152u

/* The physical alias of code or data, as compiled game code runs. */
static inline uint32_t phys(const void* p) {
  return (uint32_t)(uintptr_t)p & 0x1FFFFFFFu;
}

/* The running thread's TCB. */
static inline uint32_t tcb(void) {
  return QR_MMIO32(QR_MMIO32(0x80000108u));
}

static inline uint32_t cop0_sr(void) {
  uint32_t v;
  __asm__ volatile("mfc0 %0, $12\n\tnop" : "=r"(v));
  return v;
}

#endif
