/* Freestanding library of the guest kit. Guest programs link no C library and
 * no libgcc; this is what they get instead. Avoid 64-bit division and
 * floating point in guest code: the kit provides no helpers for them, so using
 * them fails at link time. */
#ifndef QRLIB_H
#define QRLIB_H

#include <stddef.h>
#include <stdint.h>

void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int value, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strcpy(char* dst, const char* src);
char* strchr(const char* s, int c);

/* Memory-mapped I/O. */
#define QR_MMIO32(addr) (*(volatile uint32_t*)(uintptr_t)(addr))
#define QR_MMIO16(addr) (*(volatile uint16_t*)(uintptr_t)(addr))
#define QR_MMIO8(addr) (*(volatile uint8_t*)(uintptr_t)(addr))

/* Never returns; the state a test inspects stays as it is. */
static inline __attribute__((noreturn)) void qr_spin(void) {
  for (;;) {
    __asm__ volatile("" ::: "memory");
  }
}

#endif
