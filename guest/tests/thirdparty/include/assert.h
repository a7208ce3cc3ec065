/* A failed assertion in the libraries stops the program with a break the
 * tests see. */
#ifndef GUEST_TP_ASSERT_H
#define GUEST_TP_ASSERT_H
#define assert(x) ((x) ? (void)0 : __builtin_trap())
#endif
