/* What the libraries the thirdparty program is built from take of the C
 * library's stdlib.h: the heap (tp_heap.c) and abs. */
#ifndef GUEST_TP_STDLIB_H
#define GUEST_TP_STDLIB_H
#include <stddef.h>

void* malloc(size_t n);
void* realloc(void* p, size_t n);
void free(void* p);
static inline int abs(int v) {
  return v < 0 ? -v : v;
}

#endif
