/* setjmp/longjmp of the guest kit (setjmp.S), for programs that unwind by
 * hand as C programs do. The buffer holds the callee-saved registers, sp, fp,
 * gp and ra. Programs that use it list the kit's setjmp.S among their
 * sources. */
#ifndef QR_SETJMP_H
#define QR_SETJMP_H

#include <stdint.h>

typedef uint32_t qr_jmp_buf[12];

#ifdef __cplusplus
extern "C" {
#endif
int qr_setjmp(qr_jmp_buf env) __attribute__((returns_twice));
void qr_longjmp(qr_jmp_buf env, int value) __attribute__((noreturn));
#ifdef __cplusplus
}
#endif

#endif
