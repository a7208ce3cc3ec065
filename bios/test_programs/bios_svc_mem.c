/* Checks the BIOS's string and memory functions, the program and kernel
 * heaps and the root-counter calls, each called through its vector. */
#include "bios_svc_check.h"

/* The bios_ prefix keeps the calls under test apart from the plain memset, memcmp and the like
   used below, which only prepare buffers and judge results. */
int bios_strcmp(const char* a, const char* b);
int bios_strncmp(const char* a, const char* b, size_t n);
char* bios_strcpy(char* d, const char* s);
char* bios_strncpy(char* d, const char* s, size_t n);
size_t bios_strlen(const char* s);
char* bios_index(const char* s, int c);
char* bios_rindex(const char* s, int c);
char* bios_strchr(const char* s, int c);
char* bios_strrchr(const char* s, int c);
char* bios_strpbrk(const char* s, const char* set);
size_t bios_strspn(const char* s, const char* set);
size_t bios_strcspn(const char* s, const char* set);
char* bios_strtok(char* s, const char* delim);
char* bios_strstr(const char* hay, const char* needle);
int bios_toupper(int c);
int bios_tolower(int c);
void bios_bcopy(const void* src, void* dst, size_t n);
void bios_bzero(void* dst, size_t n);
int bios_bcmp(const void* a, const void* b, size_t n);
void* bios_memcpy(void* d, const void* s, size_t n);
void* bios_memset(void* d, int c, size_t n);
void* bios_memmove(void* d, const void* s, size_t n);
int bios_memcmp(const void* a, const void* b, size_t n);
void* bios_memchr(const void* s, int c, size_t n);
void* bios_malloc(size_t n);
void bios_free(void* p);
void* bios_calloc(size_t n, size_t size);
void bios_init_heap(void* addr, size_t size);
void* bios_alloc_kernel_memory(size_t n);
void bios_free_kernel_memory(void* p);
int bios_set_rcnt(uint32_t spec, uint32_t target, uint32_t mode);
uint32_t bios_get_rcnt(uint32_t spec);
int bios_start_rcnt(uint32_t spec);
int bios_stop_rcnt(uint32_t spec);
int bios_reset_rcnt(uint32_t spec);
uint32_t bios_change_clear_rcnt(uint32_t n, uint32_t flag);
int bios_bu_init(void);
int bios_cd_remove(void);

/* Brings a comparison result down to -1, 0 or 1, because the checks fix only which operand is
   greater and not by how much. */
static int sign(int v) {
  return v < 0 ? -1 : v > 0 ? 1 : 0;
}

static void strings(void) {
  /* The cmp field holds the expected sign. "\x80" must sort above "a", so characters compare as
     unsigned: 128 against 97, where signed ones would give -128. A null pointer sorts below even
     the empty string, and two nulls are equal. */
  static const struct {
    const char *a, *b;
    int cmp;
  } cmp[] = {
      {"abc", "abc", 0}, {"abc", "abd", -1}, {"abd", "abc", 1},        {"ab", "abc", -1},
      {"", "", 0},       {"\x80", "a", 1},   {(const char*)0, "", -1}, {(const char*)0, (const char*)0, 0},
  };
  /* Ten times the row number is added to both sides, so the compared values also tell which row
     they belong to: row 3 expects -1 + 30 = 29. */
  for (unsigned i = 0; i < sizeof cmp / sizeof cmp[0]; ++i) {
    CHECK(sign(bios_strcmp(cmp[i].a, cmp[i].b)) + 10 * i, cmp[i].cmp + 10 * (int)i);
    /* Swapping the operands must flip the sign, so a row also covers its mirror image. */
    CHECK(sign(bios_strcmp(cmp[i].b, cmp[i].a)) + 10 * i, -cmp[i].cmp + 10 * (int)i);
  }
  /* A limit of 3 ends just before X and Y differ, and the limit of 4 below takes them in. With a
     limit of 10 the terminator ends the comparison instead. */
  CHECK(bios_strncmp("abcX", "abcY", 3), 0);
  CHECK(sign(bios_strncmp("abcX", "abcY", 4)), -1);
  CHECK(bios_strncmp("ab", "ab", 10), 0);
  CHECK(sign(bios_strncmp("ab", "abc", 10)), -1);
  CHECK(bios_strncmp("x", "y", 0), 0);

  char buf[16];
  /* The Z filler makes a stray write visible on both sides: copying to buf + 1 must leave buf[0]
     and the byte after the terminator, buf[7], as Z. */
  memset(buf, 'Z', sizeof buf);
  CHECK(bios_strcpy(buf + 1, "hello") == buf + 1, 1);
  CHECK(memcmp(buf, "Zhello\0Z", 8), 0);
  memset(buf, 'Z', sizeof buf);
  /* A count longer than the source pads with zeros up to exactly that count: two letters and three
     zeros, with buf[5] untouched. */
  CHECK(bios_strncpy(buf, "ab", 5) == buf, 1);
  CHECK(memcmp(buf, "ab\0\0\0Z", 6), 0);
  memset(buf, 'Z', sizeof buf);
  /* A count shorter than the source writes no terminator, so buf[3] keeps its Z. */
  bios_strncpy(buf, "abcdef", 3);
  CHECK(memcmp(buf, "abcZ", 4), 0);
  CHECK(bios_strcpy(0, "x") == 0, 1);

  CHECK(bios_strlen("hello"), 5);
  CHECK(bios_strlen(""), 0);
  CHECK(bios_strlen(0), 0);

  const char* s = "a/b/c";
  CHECK(bios_strchr(s, '/') - s, 1);
  CHECK(bios_index(s, '/') - s, 1);
  CHECK(bios_strrchr(s, '/') - s, 3);
  CHECK(bios_rindex(s, '/') - s, 3);
  /* The terminator counts as part of the string, so searching for 0 gives the index 5, just past
     the last letter. */
  CHECK(bios_strchr(s, 0) - s, 5);
  CHECK(bios_strchr(s, 'x') == 0, 1);
  CHECK(bios_strrchr(s, 'x') == 0, 1);
  const char* hw = "hello world";
  /* The earliest position in the text wins, not the order of the set: 'o' at 4 comes before 'w' at
     6. */
  CHECK(bios_strpbrk(hw, "wo") - hw, 4);
  CHECK(bios_strpbrk(hw, "xyz") == 0, 1);
  CHECK(bios_strspn("aabbcd", "ab"), 4);
  CHECK(bios_strspn("xyz", "ab"), 0);
  CHECK(bios_strcspn("hello", "l"), 2);
  CHECK(bios_strcspn("hello", "xyz"), 5);
  CHECK(bios_strstr(hw, "o w") - hw, 4);
  CHECK(bios_strstr(hw, "") == hw, 1);
  CHECK(bios_strstr(hw, "worlds") == 0, 1);
  const char* aaab = "aaab";
  /* The try at index 0 matches "aa" and then fails. The search must resume at index 1, not after
     the partly matched text, or it would miss the answer. */
  CHECK(bios_strstr(aaab, "aab") - aaab, 1);

  /* This has to be a writable array, since strtok ends tokens by writing into it. Leading
     delimiters are skipped (the first token starts at index 2), the run ";;" separates only once,
     and the final comma yields no empty token. Passing null continues from the position kept by
     the previous call, so the order of these calls matters. */
  char tok[] = ",,one,two;;three,";
  char* t = bios_strtok(tok, ",;");
  CHECK(t - tok, 2);
  CHECK(bios_strcmp(t, "one"), 0);
  t = bios_strtok(0, ",;");
  CHECK(bios_strcmp(t, "two"), 0);
  t = bios_strtok(0, ",;");
  CHECK(bios_strcmp(t, "three"), 0);
  CHECK(bios_strtok(0, ",;") == 0, 1);
  CHECK(bios_strtok(0, ",;") == 0, 1);

  CHECK(bios_toupper('a'), 'A');
  CHECK(bios_toupper('z'), 'Z');
  CHECK(bios_toupper('A'), 'A');
  /* '{' directly follows 'z' and '@' directly precedes 'A', so these catch a letter range that is
     one too wide. */
  CHECK(bios_toupper('{'), '{');
  CHECK(bios_tolower('Q'), 'q');
  CHECK(bios_tolower('@'), '@');
  CHECK(bios_tolower('1'), '1');
}

static uint8_t area[64];

/* Gives every byte its own index as value, so a byte that was moved, or one that should not have
   been, can be told by its value. It runs again before a test that needs the pattern intact. */
static void fill(void) {
  for (int i = 0; i < 64; ++i) area[i] = (uint8_t)i;
}

static void memory(void) {
  /* Every alignment of both ends: byte exact, nothing outside touched. */
  for (uint32_t d = 0; d < 4; ++d) {
    for (uint32_t s = 0; s < 4; ++s) {
      fill();
      CHECK(bios_memcpy(area + 32 + d, area + s, 13) == area + 32 + d, 1);
      /* The bytes just before and after the 13 copied ones must keep their pattern. For d = 2 the
         copy fills 34 to 46, so 33 and 47 are looked at. */
      int ok = area[31 + d] == 31 + d && area[45 + d] == 45 + d;
      for (int i = 0; i < 13; ++i) ok &= area[32 + d + i] == s + i;
      CHECK(ok + 10 * (4 * d + s), 1 + 10 * (4 * d + s));
    }
  }
  fill();
  CHECK(bios_memset(area + 1, 0xA5, 10) == area + 1, 1);
  CHECK(area[0] == 0 && area[1] == 0xA5 && area[10] == 0xA5 && area[11] == 11, 1);
  fill();
  bios_memset(area + 4, 0x1FF, 8); /* the value is taken as a byte */
  CHECK(area[4] == 0xFF && area[11] == 0xFF && area[12] == 12 && area[3] == 3, 1);

  /* Overlap both ways. */
  fill();
  /* The destination lies above the source, so a plain ascending copy would read bytes it had
     already replaced. The second move goes the other way, where a descending copy would fail. */
  bios_memmove(area + 3, area + 1, 20);
  int ok = area[2] == 2 && area[23] == 23;
  for (int i = 0; i < 20; ++i) ok &= area[3 + i] == 1 + i;
  CHECK(ok, 1);
  fill();
  bios_memmove(area + 1, area + 3, 20);
  ok = area[0] == 0 && area[21] == 21;
  for (int i = 0; i < 20; ++i) ok &= area[1 + i] == 3 + i;
  CHECK(ok, 1);
  fill();
  /* These ranges overlap too: an ascending byte copy would spread the 1 through to area[6], which
     must end up as 5. */
  bios_bcopy(area + 1, area + 2, 5); /* source first */
  CHECK(area[2] == 1 && area[6] == 5 && area[7] == 7, 1);
  fill();
  bios_bzero(area + 5, 3);
  CHECK(area[4] == 4 && area[5] == 0 && area[7] == 0 && area[8] == 8, 1);

  CHECK(bios_memcmp("abc", "abc", 3), 0);
  /* Bytes compare as unsigned: 0x01 is below 0xFF, though as signed values 1 would be above -1. */
  CHECK(sign(bios_memcmp("ab\x01", "ab\xff", 3)), -1);
  CHECK(sign(bios_memcmp("b", "a", 1)), 1);
  CHECK(bios_memcmp("a", "b", 0), 0);
  CHECK(bios_bcmp("xy", "xy", 2), 0);
  CHECK(bios_bcmp("xy", "xz", 2) != 0, 1);
  fill();
  CHECK((uint8_t*)bios_memchr(area, 7, 64) - area, 7);
  /* Seven bytes cover the indexes 0 to 6, so the 7 lies just outside. In the next check 0x107 is
     cut to its low byte and finds it. */
  CHECK(bios_memchr(area, 7, 7) == 0, 1);
  CHECK(bios_memchr(area, 0x107, 64) == area + 7, 1);
}

/* 1024 bytes, declared as words so that the start is word aligned. */
static uint32_t heap[256];

static void heaps(void) {
  CHECK(bios_malloc(4) == 0, 1); /* no heap before InitHeap */
  bios_init_heap(heap, sizeof heap);
  uint8_t* lo = (uint8_t*)heap;
  uint8_t* hi = lo + sizeof heap;
  uint8_t* a = bios_malloc(10);
  uint8_t* b = bios_malloc(20);
  uint8_t* c = bios_malloc(1);
  CHECK(a != 0 && b != 0 && c != 0, 1);
  CHECK(a >= lo && c + 4 <= hi, 1);
  CHECK(((uint32_t)a | (uint32_t)b | (uint32_t)c) & 3, 0);
  CHECK(b >= a + 10 && c >= b + 20, 1);
  memset(a, 0x11, 10);
  memset(b, 0x22, 20);
  bios_free(a);
  CHECK(bios_malloc(8) == a, 1); /* first fit reuses the freed block */
  CHECK(b[0] == 0x22 && b[19] == 0x22, 1);
  /* Larger than the whole 1024-byte heap, so it has to fail whatever is free. */
  CHECK(bios_malloc(2000) == 0, 1);
  /* Freeing something the heap did not hand out, twice, or nothing at all
     leaves the heap as it was. */
  bios_free(b + 4);
  bios_free(0);
  bios_free(b);
  bios_free(b);
  /* Block a is in use again, so first fit passes it and arrives at b, whose 20 bytes are enough
     for 16. A second free that upset the block list would show here. */
  uint8_t* d = bios_malloc(16);
  CHECK(d == b, 1);
  /* Everything freed joins up again: one block nearly as large as the heap. */
  bios_free(a);
  bios_free(c);
  bios_free(d);
  /* This asks for 1016 of the 1024 bytes, which succeeds only if the freed neighbours have merged.
     The result at lo + 4 leaves one word in front for the block header. */
  uint8_t* big = bios_malloc(sizeof heap - 8);
  CHECK(big == lo + 4, 1);
  /* Leaves the memory dirty, so that the zeros calloc returns below must have been written by it. */
  memset(big, 0xEE, sizeof heap - 8);
  bios_free(big);
  uint32_t* z = bios_calloc(10, 4);
  int zero = z != 0;
  for (int i = 0; zero && i < 10; ++i) zero = z[i] == 0;
  CHECK(zero, 1);
  CHECK(bios_calloc(0x10000, 0x10001) == 0, 1); /* the size does not fit 32 bits */
  /* A block header the program wrote over stops the search: nothing is
     handed out past it. */
  bios_init_heap(heap, sizeof heap);
  uint32_t* e = bios_malloc(8);
  e[2] = 0xFFFFFFF0; /* the header of the free block after e */
  CHECK(bios_malloc(8) == 0, 1);
  bios_init_heap(heap, 4); /* too small to hold a block */
  CHECK(bios_malloc(1) == 0, 1);

  /* Kernel memory: KSEG1 blocks below 64 KiB, reused after free. */
  uint32_t* k1 = bios_alloc_kernel_memory(100);
  uint32_t* k2 = bios_alloc_kernel_memory(28 * 4);
  CHECK(k1 != 0 && k2 != 0 && k1 != k2, 1);
  /* The upper half 0xA000 covers 0xA0000000 to 0xA000FFFF, which tests the segment and the 64 KiB
     bound at once. */
  CHECK((uint32_t)k1 >> 16, 0xA000);
  CHECK((uint32_t)k2 >= (uint32_t)k1 + 100, 1);
  k1[0] = 0x12345678;
  k2[0] = 0x9ABCDEF0;
  CHECK(k1[0], 0x12345678);
  bios_free_kernel_memory(k1);
  /* The 64 bytes fit in the 100 just freed, so the same address comes back. The word in k2 must
     outlive this and the refused request that follows. */
  CHECK(bios_alloc_kernel_memory(64) == k1, 1);
  CHECK(bios_alloc_kernel_memory(0x100000) == 0, 1);
  CHECK(k2[0], 0x9ABCDEF0);
}

#define I_MASK QR_MMIO32(0xBF801074)
/* The counters' registers are 16 bytes apart, so RC_TARGET(2) is 0xBF801128. */
#define RC_MODE(n) QR_MMIO32(0xBF801104 + 16 * (n))
#define RC_TARGET(n) QR_MMIO32(0xBF801108 + 16 * (n))

static void root_counters(void) {
  /* The low digits choose the counter. The calls below also take the bare number, such as 1 or 3. */
  const uint32_t spec2 = 0xF2000002;
  CHECK(bios_set_rcnt(spec2, 0x4000, 0x1000), 1);
  CHECK(RC_TARGET(2), 0x4000);
  /* 0x58 is 0x08 + 0x10 + 0x40. The mask drops the higher bits, which report the counter's state
     and are not settings. */
  CHECK(RC_MODE(2) & 0x3FF, 0x58); /* reset at target, repeat, interrupt at target */
  CHECK(bios_set_rcnt(1, 0x20, 0x0001), 1);
  /* Without 0x1000 in the mode the interrupt bit 0x10 is gone, and the low mode bit adds 0x100. On
     counter 2 below, that same mode bit adds 0x200 instead. */
  CHECK(RC_MODE(1) & 0x3FF, 0x148); /* HBlank clock, no interrupt */
  CHECK(bios_set_rcnt(spec2, 0xFFFF, 0x1001), 1);
  CHECK(RC_MODE(2) & 0x3FF, 0x258); /* system clock / 8 */
  CHECK(bios_set_rcnt(0xF2000003, 1, 0), 0);

  /* Starting and stopping counters changes the interrupt mask, so it is saved here and put back
     after the checks. */
  const uint32_t mask = I_MASK;
  CHECK(bios_start_rcnt(spec2), 1);
  /* Counter 2 owns bit 6 of the mask. Number 3 stands for the vertical blank, bit 0, which can be
     started and stopped but has no counter to set, read or reset. */
  CHECK(I_MASK & 0x40, 0x40);
  CHECK(bios_start_rcnt(0xF2000003), 1);
  CHECK(I_MASK & 1, 1);
  CHECK(bios_stop_rcnt(spec2), 1);
  CHECK(bios_stop_rcnt(3), 1);
  CHECK(I_MASK & 0x41, 0);
  CHECK(bios_start_rcnt(4), 0);
  I_MASK = mask;

  CHECK(bios_set_rcnt(0xF2000000, 0xFFFF, 0), 1);
  CHECK(bios_reset_rcnt(0xF2000000), 1);
  const uint32_t first = bios_get_rcnt(0xF2000000);
  /* The volatile index keeps the compiler from dropping this empty delay, during which the counter
     must advance. */
  for (volatile int i = 0; i < 200; ++i) {
  }
  const uint32_t later = bios_get_rcnt(0xF2000000);
  CHECK(first < 0x400, 1);
  CHECK(later > first, 1);
  CHECK(bios_reset_rcnt(0xF2000000), 1);
  CHECK(bios_get_rcnt(0xF2000000) < later, 1);
  CHECK(bios_get_rcnt(3), 0);
  CHECK(bios_reset_rcnt(3), 0);

  CHECK(bios_change_clear_rcnt(2, 0), 1); /* the kernel acknowledges until told otherwise */
  /* The call returns the previous flag, so the results run 1, 0, 1, and the flag ends at 1 as it
     was found. */
  CHECK(bios_change_clear_rcnt(2, 1), 0);
  CHECK(bios_change_clear_rcnt(2, 1), 1);
  CHECK(bios_change_clear_rcnt(9, 1), 0);
}

/* heaps() expects that no heap exists yet, so nothing that calls InitHeap may run before it. */
int main(void) {
  strings();
  memory();
  heaps();
  root_counters();
  CHECK(bios_bu_init(), 0);
  CHECK(bios_cd_remove(), 0);
  svc_finish();
}
