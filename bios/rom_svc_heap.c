/* The program heap (A0 0x33 malloc, 0x34 free, 0x37 calloc, 0x39 InitHeap)
 * and the kernel's memory (B0 0x00 and 0x01), in ROM. Both are one allocator
 * over a block list: each block starts with a header word holding its size in
 * bytes (header included, a multiple of 4) with bit 0 set while it is in use;
 * the blocks follow each other from the heap's start to its end. Allocation
 * takes the first free block large enough, joining free neighbours on the
 * way; free joins a block with the free blocks after it. */
#include "bios.h"
#include "bios_layout.h"

void* rom_memset(void* dst, int c, unsigned int n);

#define USED 1u
#define MIN_BLOCK 8u

/* A heap is two kernel words: start and end (start 0: no heap). */
static void heap_init(unsigned int heap, unsigned int addr, unsigned int size) {
  const unsigned int start = (addr + 3u) & ~3u;
  const unsigned int end = (addr + size) & ~3u;
  if (addr == 0 || end < addr || end <= start || end - start < MIN_BLOCK) {
    W32(heap) = 0;
    W32(heap + 4) = 0;
    return;
  }
  W32(start) = end - start;
  W32(heap) = start;
  W32(heap + 4) = end;
}

/* Joins the free blocks that follow the block at b into it. */
static void join_free(unsigned int b, unsigned int end) {
  unsigned int size = W32(b) & ~3u;
  for (;;) {
    const unsigned int next = b + size;
    if (next >= end) break;
    const unsigned int h = W32(next);
    if ((h & USED) || (h & ~3u) == 0 || (h & ~3u) > end - next) break;
    size += h & ~3u;
  }
  W32(b) = (W32(b) & 3u) | size;
}

static void* heap_alloc(unsigned int heap, unsigned int n) {
  const unsigned int start = W32(heap), end = W32(heap + 4);
  if (!start || n > end - start) return 0;
  unsigned int need = ((n + 3u) & ~3u) + 4u;
  if (need < MIN_BLOCK) need = MIN_BLOCK;
  for (unsigned int b = start; b < end;) {
    unsigned int size = W32(b) & ~3u;
    /* A header that does not fit the heap means the program wrote over it:
       hand out nothing rather than memory that belongs to someone else. */
    if (size == 0 || size > end - b) return 0;
    if (!(W32(b) & USED)) {
      join_free(b, end);
      size = W32(b) & ~3u;
      if (size >= need) {
        if (size - need >= MIN_BLOCK) {
          W32(b + need) = size - need;
          size = need;
        }
        W32(b) = size | USED;
        return (void*)(b + 4);
      }
    }
    b += size;
  }
  return 0;
}

/* Only a pointer this heap handed out and not yet freed is taken back;
 * anything else (a stray pointer, a second free) is ignored. */
static void heap_free(unsigned int heap, void* p) {
  const unsigned int start = W32(heap), end = W32(heap + 4);
  const unsigned int target = (unsigned int)p - 4u;
  if (!p || !start || target < start || target >= end) return;
  for (unsigned int b = start; b < end;) {
    const unsigned int size = W32(b) & ~3u;
    if (size == 0 || size > end - b) return;
    if (b == target) {
      if (W32(b) & USED) {
        W32(b) = size;
        join_free(b, end);
      }
      return;
    }
    if (b > target) return;
    b += size;
  }
}

void rom_init_heap(unsigned int addr, unsigned int size) {
  heap_init(BIOS_SVC_HEAP, addr, size);
}

void* rom_malloc(unsigned int n) {
  return heap_alloc(BIOS_SVC_HEAP, n);
}

void rom_free(void* p) {
  heap_free(BIOS_SVC_HEAP, p);
}

void* rom_calloc(unsigned int count, unsigned int size) {
  if (size && count > 0xFFFFFFFFu / size) return 0;
  void* p = heap_alloc(BIOS_SVC_HEAP, count * size);
  if (p) rom_memset(p, 0, count * size);
  return p;
}

/* The kernel heap is set up on first use. */
static void kheap_ready(void) {
  if (!W32(BIOS_SVC_KHEAP)) heap_init(BIOS_SVC_KHEAP, BIOS_KHEAP_START, BIOS_KHEAP_END - BIOS_KHEAP_START);
}

void* rom_alloc_kernel_memory(unsigned int n) {
  kheap_ready();
  return heap_alloc(BIOS_SVC_KHEAP, n);
}

void rom_free_kernel_memory(void* p) {
  kheap_ready();
  heap_free(BIOS_SVC_KHEAP, p);
}
