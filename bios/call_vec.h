/* Assembly: a routine that calls a kernel service through its call vector
 * (vec 0xa0, 0xb0 or 0xc0, function number fn), as guest programs do. */
#ifndef QR_BIOS_CALL_VEC_H
#define QR_BIOS_CALL_VEC_H

#define VEC(name, vec, fn) \
  .globl name;             \
name:                      \
  addiu $t2, $zero, vec;   \
  jr $t2;                  \
  addiu $t1, $zero, fn

#endif
