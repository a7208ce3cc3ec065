/* File calls on "cdrom:" and on the memory cards "bu00:" and "bu10:" (A0
 * 0x00 open, 0x01 lseek, 0x02 read, 0x03 write, 0x04 close, 0x05 ioctl,
 * 0x07 isatty, 0x08 getc; B0 0x42 firstfile, 0x43 nextfile, 0x45 erase), the
 * last errors (B0 0x54, 0x55), and loading a PS-X EXE from the disc (A0 0x42
 * Load, 0x51 LoadExec), in ROM. The disc is read through the CD-ROM registers
 * with the drive's interrupt polled; the line is masked at the interrupt
 * controller meanwhile, so that the kernel's handler does not take the
 * answers the reader waits for. Disc files are read-only; card files
 * (rom_svc_card.c) keep the size they were made with. Any size and position
 * works, whole disc sectors going straight to the caller. */
#include "bios.h"
#include "bios_layout.h"

int rom_cd_read(unsigned int lba, unsigned char* dst, unsigned int len);
void* rom_memcpy(void* dst, const void* src, unsigned int n);
void rom_flush_cache(void);
int rom_vec_exec(unsigned int record, unsigned int argc, unsigned int argv);
unsigned int rom_bu_prefix(const char* name, unsigned int* port);
int rom_bu_open(unsigned int port, const char* name, unsigned int flags, unsigned int* first, unsigned int* size);
int rom_bu_transfer(unsigned int port, unsigned int first, unsigned int pos, unsigned char* buf, unsigned int n,
                    int write);
int rom_bu_erase(unsigned int port, const char* name);
int rom_bu_find(unsigned int port, unsigned int* at, const char* pattern, unsigned char* name, unsigned int* size,
                unsigned int* first);

#define I_MASK W32(0xBF801074u)

/* Error numbers, as the usual C library's. */
#define E_NOENT 2
#define E_IO 5
#define E_NOEXEC 8
#define E_BADF 9
#define E_ACCES 13
#define E_NODEV 19
#define E_INVAL 22
#define E_MFILE 24

/* Open flags: read, write, create. */
#define F_WRITE 0x0002u
#define F_CREAT 0x0200u

/* A file record: in use, first sector (a card file: first block), size,
 * position, last error, device (0 the disc, 1 a card) and card port. */
#define FCB(fd) (BIOS_FILE_TABLE + 32u * (unsigned int)(fd))
#define FCB_USED(fd) W32(FCB(fd) + 0)
#define FCB_LBA(fd) W32(FCB(fd) + 4)
#define FCB_SIZE(fd) W32(FCB(fd) + 8)
#define FCB_POS(fd) W32(FCB(fd) + 12)
#define FCB_ERROR(fd) W32(FCB(fd) + 16)
#define FCB_DEV(fd) W32(FCB(fd) + 20)
#define FCB_PORT(fd) W32(FCB(fd) + 24)
#define DEV_CARD 1u
#define FIRST_FD 2

#define BUF ((unsigned char*)BIOS_FILE_BUF)

static int fail(int error) {
  W32(BIOS_SVC_LAST_ERROR) = (unsigned int)error;
  return -1;
}

static int fail_file(int fd, int error) {
  FCB_ERROR(fd) = (unsigned int)error;
  return fail(error);
}

static int open_fd(int fd) {
  return fd >= FIRST_FD && fd < BIOS_FILE_COUNT && FCB_USED(fd);
}

static int disc_read(unsigned int lba, unsigned char* dst, unsigned int len) {
  const unsigned int mask = I_MASK;
  I_MASK = mask & ~4u;
  const int r = rom_cd_read(lba, dst, len);
  I_MASK = mask;
  return r;
}

unsigned int rom_le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | (unsigned int)p[3] << 24;
}

void rom_put32(unsigned char* p, unsigned int v) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

static int upper(int c) {
  return c >= 'a' && c <= 'z' ? c - 32 : c;
}

/* "bu00:" (port 1) or "bu10:" (port 2), any case: the length of the
 * prefix, and the port; 0 for anything else. */
unsigned int rom_bu_prefix(const char* name, unsigned int* port) {
  if (upper(name[0]) != 'B' || upper(name[1]) != 'U') return 0;
  if ((name[2] != '0' && name[2] != '1') || name[3] != '0' || name[4] != ':') return 0;
  *port = (unsigned int)(name[2] - '0');
  return 5;
}

static int is_separator(char c) {
  return c == '\\' || c == '/';
}

/* A directory record's name against one path component (len bytes), case
 * folded, without the ";1" version and without the "." an ISO name carries
 * when it has no extension. */
static int record_matches(const unsigned char* rec, const char* name, unsigned int len) {
  unsigned int n = rec[32];
  const unsigned char* id = rec + 33;
  for (unsigned int i = 0; i < n; ++i) {
    if (id[i] == ';') {
      n = i;
      break;
    }
  }
  if (n && id[n - 1] == '.') --n;
  if (len && name[len - 1] == '.') --len;
  if (n != len || n == 0) return 0;
  for (unsigned int i = 0; i < n; ++i)
    if (upper(id[i]) != upper(name[i])) return 0;
  return 1;
}

/* Finds one name in the directory at [lba, size); 0 and its record's extent
 * and flags, or an error number. */
static int find_in_dir(unsigned int lba, unsigned int size, const char* name, unsigned int len, unsigned int* out_lba,
                       unsigned int* out_size, unsigned int* out_flags) {
  for (unsigned int off = 0; off < size; off += 2048) {
    if (disc_read(lba + off / 2048, BUF, 2048)) return E_IO;
    for (unsigned int pos = 0; pos + 33 < 2048 && BUF[pos] != 0; pos += BUF[pos]) {
      const unsigned char* rec = BUF + pos;
      if (pos + rec[0] > 2048 || rec[0] < 33 + rec[32]) break;
      /* "." and ".." are one byte, 0 or 1, and never match a name. */
      if (record_matches(rec, name, len)) {
        *out_lba = rom_le32(rec + 2);
        *out_size = rom_le32(rec + 10);
        *out_flags = rec[25];
        return 0;
      }
    }
  }
  return E_NOENT;
}

/* Walks "\DIR\NAME;1" (either slash) from the root to a file, or with
 * want_dir to a directory (an empty path is the root); 0 or an error
 * number. */
static int lookup_kind(const char* path, int want_dir, unsigned int* out_lba, unsigned int* out_size) {
  if (disc_read(16, BUF, 2048)) return E_IO;
  if (BUF[1] != 'C' || BUF[2] != 'D' || BUF[3] != '0' || BUF[4] != '0' || BUF[5] != '1') return E_IO;
  unsigned int lba = rom_le32(BUF + 156 + 2), size = rom_le32(BUF + 156 + 10), flags = 2;
  const char* p = path;
  for (;;) {
    while (is_separator(*p)) ++p;
    if (!*p || *p == ';') break;
    unsigned int len = 0;
    while (p[len] && p[len] != ';' && !is_separator(p[len])) ++len;
    if (!(flags & 2)) return E_NOENT; /* a file is not a directory */
    const int err = find_in_dir(lba, size, p, len, &lba, &size, &flags);
    if (err) return err;
    p += len;
    if (*p == ';') {
      while (*p && !is_separator(*p)) ++p;
    }
  }
  if (!(flags & 2) != !want_dir) return E_NOENT; /* a directory is not a file, nor a file a directory */
  *out_lba = lba;
  *out_size = size;
  return 0;
}

/* The disc boot's lookup of a file. */
int rom_cd_lookup(const char* path, unsigned int* out_lba, unsigned int* out_size) {
  return lookup_kind(path, 0, out_lba, out_size);
}

/* Length of the device name before the ':' when it is "cdrom" or "cdrom0"
 * (any case); 0 for anything else. */
static unsigned int cdrom_prefix(const char* name) {
  static const char dev[] = "CDROM";
  unsigned int i = 0;
  for (; dev[i]; ++i)
    if (upper(name[i]) != dev[i]) return 0;
  if (name[i] == '0') ++i;
  return name[i] == ':' ? i + 1 : 0;
}

int rom_open(const char* name, unsigned int flags) {
  if (!name) return fail(E_INVAL);
  unsigned int port = 0, dev = 0;
  unsigned int skip = cdrom_prefix(name);
  if (!skip) {
    skip = rom_bu_prefix(name, &port);
    dev = DEV_CARD;
  }
  if (!skip) return fail(E_NODEV);
  if (dev != DEV_CARD && (flags & (F_WRITE | F_CREAT))) return fail(E_ACCES);
  int fd = FIRST_FD;
  while (fd < BIOS_FILE_COUNT && FCB_USED(fd)) ++fd;
  if (fd == BIOS_FILE_COUNT) return fail(E_MFILE);
  unsigned int lba, size;
  const int err =
      dev == DEV_CARD ? rom_bu_open(port, name + skip, flags, &lba, &size) : lookup_kind(name + skip, 0, &lba, &size);
  if (err) return fail(err);
  FCB_DEV(fd) = dev;
  FCB_PORT(fd) = port;
  FCB_USED(fd) = 1;
  FCB_LBA(fd) = lba;
  FCB_SIZE(fd) = size;
  FCB_POS(fd) = 0;
  FCB_ERROR(fd) = 0;
  return fd;
}

/* Whence 0: from the start, 1: from the position, 2: from the end. A
 * position past the end is allowed (reads there give 0 bytes). */
int rom_lseek(int fd, int offset, int whence) {
  if (!open_fd(fd)) return fail(E_BADF);
  int base;
  if (whence == 0) {
    base = 0;
  } else if (whence == 1) {
    base = (int)FCB_POS(fd);
  } else if (whence == 2) {
    base = (int)FCB_SIZE(fd);
  } else {
    return fail_file(fd, E_INVAL);
  }
  const int pos = (int)((unsigned int)base + (unsigned int)offset);
  if (pos < 0 || (offset > 0 && pos < base)) return fail_file(fd, E_INVAL);
  FCB_POS(fd) = (unsigned int)pos;
  return pos;
}

int rom_read(int fd, void* dst, int count) {
  if (!open_fd(fd)) return fail(E_BADF);
  if (count < 0 || (!dst && count)) return fail_file(fd, E_INVAL);
  const unsigned int pos = FCB_POS(fd), size = FCB_SIZE(fd);
  unsigned int n = (unsigned int)count;
  if (pos >= size) return 0;
  if (n > size - pos) n = size - pos;
  if (n == 0) return 0;
  if (FCB_DEV(fd) == DEV_CARD) {
    if (rom_bu_transfer(FCB_PORT(fd), FCB_LBA(fd), pos, dst, n, 0)) return fail_file(fd, E_IO);
    FCB_POS(fd) = pos + n;
    return (int)n;
  }
  unsigned char* out = dst;
  unsigned int lba = FCB_LBA(fd) + pos / 2048;
  unsigned int left = n;
  const unsigned int skip = pos % 2048;
  if (skip) {
    /* The part of a sector the position starts inside. */
    if (disc_read(lba, BUF, 2048)) return fail_file(fd, E_IO);
    unsigned int part = 2048 - skip;
    if (part > left) part = left;
    rom_memcpy(out, BUF + skip, part);
    out += part;
    left -= part;
    ++lba;
  }
  if (left && disc_read(lba, out, left)) return fail_file(fd, E_IO);
  FCB_POS(fd) = pos + n;
  return (int)n;
}

/* Disc files are read-only; a card file takes what fits in its size. */
int rom_write(int fd, const void* src, int count) {
  if (!open_fd(fd)) return fail(E_BADF);
  if (FCB_DEV(fd) != DEV_CARD) return fail_file(fd, E_BADF);
  if (count < 0 || (!src && count)) return fail_file(fd, E_INVAL);
  const unsigned int pos = FCB_POS(fd), size = FCB_SIZE(fd);
  unsigned int n = (unsigned int)count;
  if (pos >= size) return 0;
  if (n > size - pos) n = size - pos;
  if (n && rom_bu_transfer(FCB_PORT(fd), FCB_LBA(fd), pos, (unsigned char*)src, n, 1)) return fail_file(fd, E_IO);
  FCB_POS(fd) = pos + n;
  return (int)n;
}

/* A disc file has no device controls. */
int rom_ioctl(int fd, unsigned int request, unsigned int arg) {
  (void)request;
  (void)arg;
  if (!open_fd(fd)) return fail(E_BADF);
  return fail_file(fd, E_INVAL);
}

/* Answers the descriptor, as the console's library expects. */
int rom_close(int fd) {
  if (!open_fd(fd)) return fail(E_BADF);
  FCB_USED(fd) = 0;
  return fd;
}

/* isatty: the console's descriptors 0 and 1 are the terminal, files are
 * not; -1 for a descriptor that is neither. */
int rom_isatty(int fd) {
  if (fd == 0 || fd == 1) return 1;
  if (!open_fd(fd)) return fail(E_BADF);
  return 0;
}

/* getc: the next byte of a file, -1 at its end or on an error. The console
 * has no input here: its descriptor 0 is always at its end. */
int rom_getc(int fd) {
  unsigned char c;
  if (fd == 0) return -1;
  return rom_read(fd, &c, 1) == 1 ? c : -1;
}

/* ---- directory searches ------------------------------------------------------------ */

/* A name against a pattern, case folded: '?' stands for any one character,
 * '*' for the rest of the name. */
int rom_name_fits(const char* pattern, const unsigned char* name, unsigned int len) {
  unsigned int i = 0;
  for (; pattern[i]; ++i) {
    if (pattern[i] == '*') return 1;
    if (i >= len) return 0;
    if (pattern[i] != '?' && upper(pattern[i]) != upper(name[i])) return 0;
  }
  return i == len;
}

#define FIND_DEV W32(BIOS_FIND_STATE + 0)
#define FIND_PORT W32(BIOS_FIND_STATE + 4)
#define FIND_LBA W32(BIOS_FIND_STATE + 8)
#define FIND_SIZE W32(BIOS_FIND_STATE + 12)
#define FIND_AT W32(BIOS_FIND_STATE + 16)
#define FIND_PATTERN ((char*)(BIOS_FIND_STATE + 20))
#define FIND_PATTERN_MAX 20u

/* A directory entry as firstfile and nextfile fill it: name, attributes,
 * size, next (unused), first sector or block. */
#define DE_NAME 0
#define DE_ATTR 20
#define DE_SIZE 24
#define DE_NEXT 28
#define DE_HEAD 32
#define DE_BYTES 40

/* The next disc directory record from the search position on whose name
 * (without its version) fits the pattern. (Global, as every function the
 * file calls reach only by a tail jump: the recompiler is seeded with them.) */
unsigned char* rom_find_cd_next(unsigned char* de) {
  while (FIND_AT < FIND_SIZE) {
    const unsigned int off = FIND_AT;
    if (disc_read(FIND_LBA + off / 2048, BUF, 2048)) break;
    const unsigned int pos = off % 2048;
    const unsigned char* rec = BUF + pos;
    if (pos + 33 >= 2048 || rec[0] == 0 || pos + rec[0] > 2048 || rec[0] < 33 + rec[32]) {
      /* The rest of this sector is padding: go on with the next one. */
      FIND_AT = off - pos + 2048;
      continue;
    }
    FIND_AT = off + rec[0];
    unsigned int n = rec[32];
    if (n == 1 && rec[33] <= 1) continue; /* "." and ".." */
    unsigned int bare = 0;
    while (bare < n && rec[33 + bare] != ';') ++bare;
    if (!rom_name_fits(FIND_PATTERN, rec + 33, bare)) continue;
    if (n > FIND_PATTERN_MAX - 1) n = FIND_PATTERN_MAX - 1;
    for (unsigned int i = 0; i < DE_BYTES; ++i) de[i] = 0;
    for (unsigned int i = 0; i < n; ++i) de[DE_NAME + i] = rec[33 + i];
    rom_put32(de + DE_ATTR, rec[25]);
    rom_put32(de + DE_SIZE, rom_le32(rec + 10));
    rom_put32(de + DE_HEAD, rom_le32(rec + 2));
    return de;
  }
  FIND_DEV = 0;
  return 0;
}

unsigned char* rom_find_card_next(unsigned char* de) {
  unsigned int at = FIND_AT, size, first;
  unsigned char name[FIND_PATTERN_MAX + 1];
  if (!rom_bu_find(FIND_PORT, &at, FIND_PATTERN, name, &size, &first)) {
    FIND_DEV = 0;
    return 0;
  }
  FIND_AT = at;
  for (unsigned int i = 0; i < DE_BYTES; ++i) de[i] = 0;
  for (unsigned int i = 0; name[i]; ++i) de[DE_NAME + i] = name[i];
  rom_put32(de + DE_ATTR, 0x51);
  rom_put32(de + DE_SIZE, size);
  rom_put32(de + DE_HEAD, first);
  return de;
}

static unsigned char* find_next(unsigned char* de) {
  if (!de) return 0;
  if (FIND_DEV == 1) return rom_find_cd_next(de);
  if (FIND_DEV == 2) return rom_find_card_next(de);
  return 0;
}

/* firstfile(pattern, entry): "cdrom:\DIR\NA?E*" or "bu00:NA*"; fills the
 * entry with the first file that fits and answers it, or 0. */
unsigned char* rom_firstfile(const char* path, unsigned char* de) {
  FIND_DEV = 0;
  if (!path || !de) return 0;
  unsigned int port = 0, skip = cdrom_prefix(path);
  const int card = !skip;
  if (card) skip = rom_bu_prefix(path, &port);
  if (!skip) return 0;
  path += skip;
  /* The pattern is the last path component; what comes before it names the
   * directory. */
  unsigned int cut = 0, len = 0;
  for (; path[len]; ++len)
    if (is_separator(path[len])) cut = len + 1;
  if (card && cut) return 0;
  if (len - cut > FIND_PATTERN_MAX) return 0;
  for (unsigned int i = 0; i + cut <= len; ++i) FIND_PATTERN[i] = path[cut + i];
  if (FIND_PATTERN[0] == 0) FIND_PATTERN[0] = '*', FIND_PATTERN[1] = 0;
  if (card) {
    FIND_PORT = port;
    FIND_AT = 1;
    FIND_DEV = 2;
    return rom_find_card_next(de);
  }
  char dir[64];
  if (cut >= sizeof dir) return 0;
  for (unsigned int i = 0; i < cut; ++i) dir[i] = path[i];
  dir[cut] = 0;
  unsigned int lba, size;
  if (lookup_kind(dir, 1, &lba, &size)) return 0;
  FIND_LBA = lba;
  FIND_SIZE = size;
  FIND_AT = 0;
  FIND_DEV = 1;
  return rom_find_cd_next(de);
}

/* nextfile(entry): the next file of the search firstfile began, or 0. */
unsigned char* rom_nextfile(unsigned char* de) {
  return find_next(de);
}

/* erase(name): removes a card file; 1 when it was removed. Disc files
 * cannot be. */
int rom_erase(const char* name) {
  unsigned int port;
  if (!name) return 0;
  const unsigned int skip = rom_bu_prefix(name, &port);
  if (!skip) return 0;
  return rom_bu_erase(port, name + skip);
}

/* _bu_init: the card file layer starts afresh: card files are closed and a
 * card directory search ends; the next call reads the directory again. */
int rom_bu_init(void) {
  for (int fd = FIRST_FD; fd < BIOS_FILE_COUNT; ++fd)
    if (FCB_USED(fd) && FCB_DEV(fd) == DEV_CARD) FCB_USED(fd) = 0;
  if (FIND_DEV == 2) FIND_DEV = 0;
  return 0;
}

int rom_get_last_error(void) {
  return (int)W32(BIOS_SVC_LAST_ERROR);
}

int rom_get_last_file_error(int fd) {
  if (fd < 0 || fd >= BIOS_FILE_COUNT) return -1;
  return (int)FCB_ERROR(fd);
}

/* Load(name, exec): reads the PS-X EXE's header, copies its text to the
 * address the header names and fills exec with the header's words from
 * offset 0x10 (pc0, gp0, t_addr, t_size, d_addr, d_size, b_addr, b_size,
 * s_addr, s_size and five words for Exec's own use). 1 on success, 0 when
 * the file is missing, is no PS-X EXE or is shorter than its header says. */
int rom_load(const char* name, unsigned int* exec) {
  if (!exec || ((unsigned int)exec & 3)) {
    fail(E_INVAL);
    return 0;
  }
  const int fd = rom_open(name, 1);
  if (fd < 0) return 0;
  unsigned char* h = (unsigned char*)BIOS_SVC_EXE_HEADER;
  int ok = rom_read(fd, h, 0x4C) == 0x4C;
  static const char magic[8] = "PS-X EXE";
  for (int i = 0; ok && i < 8; ++i) ok = h[i] == (unsigned char)magic[i];
  const unsigned int t_addr = rom_le32(h + 0x18), t_size = rom_le32(h + 0x1C);
  if (ok && (FCB_SIZE(fd) < 2048 || t_size > FCB_SIZE(fd) - 2048)) ok = 0;
  if (!ok) {
    FCB_USED(fd) = 0;
    fail(E_NOEXEC);
    return 0;
  }
  ok = rom_lseek(fd, 2048, 0) == 2048 && rom_read(fd, (void*)t_addr, (int)t_size) == (int)t_size;
  FCB_USED(fd) = 0;
  if (!ok) return 0;
  for (unsigned int i = 0; i < 15; ++i) exec[i] = rom_le32(h + 0x10 + 4 * i);
  rom_flush_cache();
  return 1;
}

/* LoadExec(name, stack, stack_size): Load, then Exec with the stack given
 * (the header's own when stack is 0), with interrupts enabled (IEc and IM2)
 * as the console leaves them. Returns only when the load fails. */
int rom_load_exec(const char* name, unsigned int stack, unsigned int stack_size) {
  unsigned int* exec = (unsigned int*)BIOS_SVC_EXEC_RECORD;
  if (!rom_load(name, exec)) return 0;
  if (stack) {
    exec[8] = stack;
    exec[9] = stack_size;
  }
  unsigned int sr;
  __asm__ volatile("mfc0 %0, $12" : "=r"(sr));
  sr |= 0x401u;
  __asm__ volatile("mtc0 %0, $12" : : "r"(sr));
  return rom_vec_exec((unsigned int)exec, 1, 0);
}

/* getchar (A0 0x3B): the next byte of the console's input, descriptor 0,
 * which has none here: always -1, as getc (0). */
int rom_getchar(void) {
  return rom_getc(0);
}

int rom_strcmp(const char* a, const char* b);

/* The slot of the added device named `name`, or -1. */
static int added_dev(const char* name) {
  for (int i = 0; i < BIOS_DEV_COUNT; ++i) {
    const char* n = (const char*)W32(BIOS_DEV_TABLE + BIOS_DEV_DCB_BYTES * (unsigned int)i);
    if (n && rom_strcmp(n, name) == 0) return i;
  }
  return -1;
}

/* AddDrv (B0 0x47, control block): the kernel keeps a copy of the block, so
 * that the caller's may live on its stack; 1 when added, 0 for a block
 * without a name, a name already added or a full table. The built-in driver
 * of the same name keeps serving the file calls (an SDK's own serial "tty"
 * replaces the kernel's on the console: its text still reaches the ring). */
int rom_add_drv(const unsigned int* dcb) {
  if (!dcb || !dcb[0] || added_dev((const char*)dcb[0]) >= 0) return 0;
  for (unsigned int i = 0; i < BIOS_DEV_COUNT; ++i) {
    const unsigned int slot = BIOS_DEV_TABLE + BIOS_DEV_DCB_BYTES * i;
    if (W32(slot)) continue;
    rom_memcpy((void*)slot, dcb, BIOS_DEV_DCB_BYTES);
    return 1;
  }
  return 0;
}

/* DelDrv (B0 0x48, name): takes out a device AddDrv added (1). The drivers
 * of this BIOS ("tty", "cdrom", "bu") are built in and cannot be taken out;
 * for them, as for a name never added, it answers 0. */
int rom_del_drv(const char* name) {
  const int i = name ? added_dev(name) : -1;
  if (i < 0) return 0;
  W32(BIOS_DEV_TABLE + BIOS_DEV_DCB_BYTES * (unsigned int)i) = 0;
  return 1;
}
