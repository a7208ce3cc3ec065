/* The check helper of the library-service programs: results go to the
 * fixed words of bios_svc.h (never to the program's data, which Load may
 * write over). */
#ifndef QR_BIOS_SVC_CHECK_H
#define QR_BIOS_SVC_CHECK_H

#include <qrlib.h>

#include "bios_svc.h"

int bios_printf(const char* fmt, ...);
void bios_exit(int code) __attribute__((noreturn));

#define SVC(i) QR_MMIO32(BIOS_SVC_RESULTS + 4 * (i))

static inline void check_eq(const char* what, uint32_t got, uint32_t want) {
  SVC(SVC_CHECKS) += 1;
  if (got != want) {
    SVC(SVC_FAILURES) += 1;
    bios_printf("FAIL %s: got %x, want %x\n", what, got, want);
  }
}

#define CHECK(expr, want) check_eq(#expr, (uint32_t)(expr), (uint32_t)(want))

static inline __attribute__((noreturn)) void svc_finish(void) {
  SVC(SVC_DONE) = BIOS_SVC_DONE_MAGIC;
  bios_exit(0);
}

#endif
