/* Files on the memory cards ("bu00:" port 1, "bu10:" port 2), in ROM: the
 * card's directory and its blocks as the card format lays them out. Frame 0
 * is the header; directory frame n (1-15) describes block n (frames 64n to
 * 64n + 63): byte 0 its state (0x51 the first block of a file, 0x52 a middle
 * one, 0x53 the last, 0xA0 free), bytes 4-7 the file's size (first block),
 * bytes 8-9 the next block's directory index (n - 1; 0xFFFF none), bytes
 * 10-29 the name, byte 127 the exclusive-or of bytes 0-126. The file calls
 * run their card commands at once through the kernel's driver. */
#include "bios.h"
#include "bios_layout.h"

unsigned int k_card_sync(unsigned int port, unsigned int cmd, unsigned int sector, unsigned char* frame);
int rom_name_fits(const char* pattern, const unsigned char* name, unsigned int len);
unsigned int rom_le32(const unsigned char* p);
void rom_put32(unsigned char* p, unsigned int v);

#define DIR(n) ((unsigned char*)(BIOS_CARD_DIR + 128u * ((n)-1u)))
#define BLOCK_BYTES 8192u
#define NAME_MAX 20u

#define E_NOENT 2
#define E_IO 5
#define E_EXIST 17
#define E_NOSPC 28

#define F_CREAT 0x0200u

/* The kernel's driver, reached through a pointer: ROM code cannot jump to
 * the kernel's addresses directly. */
static unsigned int card(unsigned int port, unsigned int cmd, unsigned int sector, unsigned char* frame) {
  unsigned int (*volatile sync)(unsigned int, unsigned int, unsigned int, unsigned char*) = k_card_sync;
  return sync(port, cmd, sector, frame);
}

static unsigned char frame_sum(const unsigned char* f) {
  unsigned char s = 0;
  for (unsigned int i = 0; i < 127; ++i) s ^= f[i];
  return s;
}

/* Reads the fifteen directory frames; 0 or an error number. */
static int dir_read(unsigned int port) {
  for (unsigned int n = 1; n <= 15; ++n)
    if (card(port, 'R', n, DIR(n))) return E_IO;
  return 0;
}

static int dir_write(unsigned int port, unsigned int n) {
  DIR(n)[127] = frame_sum(DIR(n));
  return card(port, 'W', n, DIR(n)) ? E_IO : 0;
}

static int name_is(const unsigned char* entry, const char* name) {
  unsigned int i = 0;
  for (; i < NAME_MAX && name[i]; ++i)
    if (entry[10 + i] != (unsigned char)name[i]) return 0;
  return !name[i] && (i == NAME_MAX || entry[10 + i] == 0);
}

/* The first block of the named file, 0 when there is none. */
static unsigned int find(const char* name) {
  for (unsigned int n = 1; n <= 15; ++n)
    if (DIR(n)[0] == 0x51 && name_is(DIR(n), name)) return n;
  return 0;
}

/* The block after n in its chain, 0 at the end. */
static unsigned int next_block(unsigned int n) {
  const unsigned int next = DIR(n)[8] | DIR(n)[9] << 8;
  return next < 15 ? next + 1 : 0;
}

/* open on a card: the file's first block and size; O_CREAT makes a file of
 * (flags >> 16) blocks (at least one) that must not exist yet. 0 or an error
 * number. */
int rom_bu_open(unsigned int port, const char* name, unsigned int flags, unsigned int* first, unsigned int* size) {
  unsigned int len = 0;
  while (name[len]) ++len;
  if (len == 0 || len > NAME_MAX) return E_NOENT;
  const int err = dir_read(port);
  if (err) return err;
  unsigned int n = find(name);
  if (!(flags & F_CREAT)) {
    if (!n) return E_NOENT;
    *first = n;
    *size = rom_le32(DIR(n) + 4);
    return 0;
  }
  if (n) return E_EXIST;
  unsigned int blocks = flags >> 16, free = 0;
  if (blocks == 0) blocks = 1;
  for (n = 1; n <= 15; ++n) free += DIR(n)[0] == 0xA0;
  if (blocks > free) return E_NOSPC;
  /* The chain takes the free blocks in order. */
  unsigned int chain[15], c = 0;
  for (n = 1; n <= 15 && c < blocks; ++n)
    if (DIR(n)[0] == 0xA0) chain[c++] = n;
  for (unsigned int i = 0; i < blocks; ++i) {
    unsigned char* e = DIR(chain[i]);
    for (unsigned int b = 0; b < 128; ++b) e[b] = 0;
    e[0] = i == 0 ? 0x51 : i + 1 == blocks ? 0x53 : 0x52;
    if (i == 0) rom_put32(e + 4, blocks * BLOCK_BYTES);
    const unsigned int next = i + 1 < blocks ? chain[i + 1] - 1 : 0xFFFF;
    e[8] = (unsigned char)next;
    e[9] = (unsigned char)(next >> 8);
    if (i == 0)
      for (unsigned int k = 0; k < len; ++k) e[10 + k] = (unsigned char)name[k];
  }
  /* Later blocks first: the file shows in the directory only once its
   * whole chain is in place. */
  for (unsigned int i = blocks; i-- > 0;)
    if (dir_write(port, chain[i])) return E_IO;
  *first = chain[0];
  *size = blocks * BLOCK_BYTES;
  return 0;
}

/* Reads or writes n bytes at pos of the file starting at block first (the
 * caller keeps within its size); 0 or an error number. */
int rom_bu_transfer(unsigned int port, unsigned int first, unsigned int pos, unsigned char* buf, unsigned int n,
                    int write) {
  if (dir_read(port)) return E_IO;
  unsigned char frame[128];
  while (n) {
    unsigned int block = first;
    for (unsigned int skip = pos / BLOCK_BYTES; skip && block; --skip) block = next_block(block);
    if (!block) return E_IO;
    const unsigned int sector = block * 64 + (pos % BLOCK_BYTES) / 128, at = pos % 128;
    unsigned int part = 128 - at;
    if (part > n) part = n;
    if (write && part == 128) {
      if (card(port, 'W', sector, buf)) return E_IO;
    } else {
      if (card(port, 'R', sector, frame)) return E_IO;
      for (unsigned int i = 0; i < part; ++i) {
        if (write)
          frame[at + i] = buf[i];
        else
          buf[i] = frame[at + i];
      }
      if (write && card(port, 'W', sector, frame)) return E_IO;
    }
    buf += part;
    pos += part;
    n -= part;
  }
  return 0;
}

/* erase on a card: the file's blocks become free. 1 when it was erased. */
int rom_bu_erase(unsigned int port, const char* name) {
  if (dir_read(port)) return 0;
  unsigned int n = find(name);
  if (!n) return 0;
  while (n) {
    const unsigned int next = next_block(n);
    unsigned char* e = DIR(n);
    for (unsigned int b = 0; b < 128; ++b) e[b] = 0;
    e[0] = 0xA0;
    e[8] = e[9] = 0xFF;
    if (dir_write(port, n)) return 0;
    n = next;
  }
  return 1;
}

/* The next file from directory frame *at on whose name fits the pattern:
 * its name, size and first block; 0 when there is none. The directory is
 * read when *at is 1. */
int rom_bu_find(unsigned int port, unsigned int* at, const char* pattern, unsigned char* name, unsigned int* size,
                unsigned int* first) {
  if (*at == 1 && dir_read(port)) return 0;
  for (; *at <= 15; ++*at) {
    const unsigned char* e = DIR(*at);
    if (e[0] != 0x51) continue;
    unsigned int len = 0;
    while (len < NAME_MAX && e[10 + len]) ++len;
    if (!rom_name_fits(pattern, e + 10, len)) continue;
    for (unsigned int i = 0; i < len; ++i) name[i] = e[10 + i];
    name[len] = 0;
    *size = rom_le32(e + 4);
    *first = (*at)++;
    return 1;
  }
  return 0;
}
