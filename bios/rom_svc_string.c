/* The A0 string and memory functions (0x17-0x2E), in ROM. Pointers come from
 * the program and may have any alignment: bytes are moved one at a time
 * unless both sides are word aligned, because a misaligned word access stops
 * the run. A null pointer is treated as an empty string or an empty block
 * rather than dereferenced. */
#include "bios.h"
#include "bios_layout.h"

typedef unsigned int size_t;
/* Word accesses to byte buffers, made only at word-aligned addresses. */
typedef unsigned int __attribute__((may_alias)) word_t;

int rom_strcmp(const char* a, const char* b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  while (*a && *a == *b) ++a, ++b;
  return (int)(unsigned char)*a - (int)(unsigned char)*b;
}

int rom_strncmp(const char* a, const char* b, size_t n) {
  if (!a || !b) return a == b || n == 0 ? 0 : (a ? 1 : -1);
  for (; n; --n, ++a, ++b) {
    if (*a != *b || !*a) return (int)(unsigned char)*a - (int)(unsigned char)*b;
  }
  return 0;
}

char* rom_strcpy(char* dst, const char* src) {
  if (!dst || !src) return 0;
  char* d = dst;
  while ((*d++ = *src++) != 0) {
  }
  return dst;
}

/* As C's strncpy: at most n bytes, the rest of the n filled with zeros. */
char* rom_strncpy(char* dst, const char* src, size_t n) {
  if (!dst || !src) return 0;
  size_t i = 0;
  for (; i < n && src[i]; ++i) dst[i] = src[i];
  for (; i < n; ++i) dst[i] = 0;
  return dst;
}

size_t rom_strlen(const char* s) {
  if (!s) return 0;
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

/* strchr and index: the terminator itself can be found. */
char* rom_strchr(const char* s, int c) {
  if (!s) return 0;
  for (;; ++s) {
    if (*s == (char)c) return (char*)s;
    if (!*s) return 0;
  }
}

char* rom_strrchr(const char* s, int c) {
  if (!s) return 0;
  const char* found = 0;
  for (;; ++s) {
    if (*s == (char)c) found = s;
    if (!*s) return (char*)found;
  }
}

static int in_set(char c, const char* set) {
  for (; *set; ++set)
    if (*set == c) return 1;
  return 0;
}

char* rom_strpbrk(const char* s, const char* accept) {
  if (!s || !accept) return 0;
  for (; *s; ++s)
    if (in_set(*s, accept)) return (char*)s;
  return 0;
}

size_t rom_strspn(const char* s, const char* accept) {
  if (!s || !accept) return 0;
  size_t n = 0;
  while (s[n] && in_set(s[n], accept)) ++n;
  return n;
}

size_t rom_strcspn(const char* s, const char* reject) {
  if (!s) return 0;
  if (!reject) return rom_strlen(s);
  size_t n = 0;
  while (s[n] && !in_set(s[n], reject)) ++n;
  return n;
}

/* strtok keeps its place in a kernel word between calls. */
char* rom_strtok(char* s, const char* delim) {
  if (!s) s = (char*)W32(BIOS_SVC_STRTOK);
  if (!s || !delim) return 0;
  s += rom_strspn(s, delim);
  if (!*s) {
    W32(BIOS_SVC_STRTOK) = 0;
    return 0;
  }
  char* end = s + rom_strcspn(s, delim);
  if (*end) {
    *end = 0;
    W32(BIOS_SVC_STRTOK) = (unsigned int)(end + 1);
  } else {
    W32(BIOS_SVC_STRTOK) = 0;
  }
  return s;
}

char* rom_strstr(const char* hay, const char* needle) {
  if (!hay || !needle) return 0;
  for (;; ++hay) {
    size_t i = 0;
    while (needle[i] && hay[i] == needle[i]) ++i;
    if (!needle[i]) return (char*)hay;
    if (!*hay) return 0;
  }
}

int rom_toupper(int c) {
  return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
}

int rom_tolower(int c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

/* Forward copy: words when both ends are word aligned, else bytes. */
static void copy_forward(unsigned char* d, const unsigned char* s, size_t n) {
  if ((((unsigned int)d | (unsigned int)s) & 3) == 0) {
    for (; n >= 4; n -= 4, d += 4, s += 4) *(word_t*)d = *(const word_t*)s;
  }
  for (; n; --n) *d++ = *s++;
}

void* rom_memcpy(void* dst, const void* src, size_t n) {
  if (!dst || !src) return 0;
  copy_forward(dst, src, n);
  return dst;
}

/* Overlapping blocks are copied as if through a buffer. */
void* rom_memmove(void* dst, const void* src, size_t n) {
  if (!dst || !src) return 0;
  unsigned char* d = dst;
  const unsigned char* s = src;
  if (d <= s || d >= s + n) {
    copy_forward(d, s, n);
  } else {
    while (n) --n, d[n] = s[n];
  }
  return dst;
}

void* rom_memset(void* dst, int c, size_t n) {
  if (!dst) return 0;
  unsigned char* d = dst;
  const unsigned char b = (unsigned char)c;
  for (; n && ((unsigned int)d & 3); --n) *d++ = b;
  const unsigned int w = b * 0x01010101u;
  for (; n >= 4; n -= 4, d += 4) *(word_t*)d = w;
  for (; n; --n) *d++ = b;
  return dst;
}

int rom_memcmp(const void* a, const void* b, size_t n) {
  if (!a || !b) return a == b || n == 0 ? 0 : (a ? 1 : -1);
  const unsigned char *x = a, *y = b;
  for (; n; --n, ++x, ++y)
    if (*x != *y) return (int)*x - (int)*y;
  return 0;
}

void* rom_memchr(const void* s, int c, size_t n) {
  if (!s) return 0;
  const unsigned char* p = s;
  for (; n; --n, ++p)
    if (*p == (unsigned char)c) return (void*)p;
  return 0;
}

/* The BSD forms: bcopy takes the source first; bcmp answers 0 or not. */
void rom_bcopy(const void* src, void* dst, size_t n) {
  rom_memmove(dst, src, n);
}

void rom_bzero(void* dst, size_t n) {
  rom_memset(dst, 0, n);
}

int rom_bcmp(const void* a, const void* b, size_t n) {
  return rom_memcmp(a, b, n);
}
