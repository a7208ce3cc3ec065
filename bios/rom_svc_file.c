/* File calls on "cdrom:" (A0 0x00 open, 0x01 lseek, 0x02 read, 0x03 write,
 * 0x04 close, 0x05 ioctl), the last errors (B0 0x54, 0x55), and loading a PS-X EXE from
 * the disc (A0 0x42 Load, 0x51 LoadExec), in ROM. The disc is read through
 * the CD-ROM registers with the drive's interrupt polled; the line is masked
 * at the interrupt controller meanwhile, so that the kernel's handler does
 * not take the answers the reader waits for. Files are read-only; any read
 * size and position works, whole sectors going straight to the caller. */
#include "bios.h"
#include "bios_layout.h"

int rom_cd_read(unsigned int lba, unsigned char* dst, unsigned int len);
void* rom_memcpy(void* dst, const void* src, unsigned int n);
void rom_flush_cache(void);
int rom_vec_exec(unsigned int record, unsigned int argc, unsigned int argv);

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

/* A file record: in use, first sector, size, position, last error. */
#define FCB(fd) (BIOS_FILE_TABLE + 32u * (unsigned int)(fd))
#define FCB_USED(fd) W32(FCB(fd) + 0)
#define FCB_LBA(fd) W32(FCB(fd) + 4)
#define FCB_SIZE(fd) W32(FCB(fd) + 8)
#define FCB_POS(fd) W32(FCB(fd) + 12)
#define FCB_ERROR(fd) W32(FCB(fd) + 16)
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

static unsigned int le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | (unsigned int)p[3] << 24;
}

static int upper(int c) {
  return c >= 'a' && c <= 'z' ? c - 32 : c;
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
        *out_lba = le32(rec + 2);
        *out_size = le32(rec + 10);
        *out_flags = rec[25];
        return 0;
      }
    }
  }
  return E_NOENT;
}

/* Walks "\DIR\NAME;1" (either slash) from the root; 0 or an error number. */
static int lookup(const char* path, unsigned int* out_lba, unsigned int* out_size) {
  if (disc_read(16, BUF, 2048)) return E_IO;
  if (BUF[1] != 'C' || BUF[2] != 'D' || BUF[3] != '0' || BUF[4] != '0' || BUF[5] != '1') return E_IO;
  unsigned int lba = le32(BUF + 156 + 2), size = le32(BUF + 156 + 10), flags = 2;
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
  if (flags & 2) return E_NOENT; /* a directory is not a file */
  *out_lba = lba;
  *out_size = size;
  return 0;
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
  const unsigned int skip = cdrom_prefix(name);
  if (!skip) return fail(E_NODEV);
  if (flags & (F_WRITE | F_CREAT)) return fail(E_ACCES);
  int fd = FIRST_FD;
  while (fd < BIOS_FILE_COUNT && FCB_USED(fd)) ++fd;
  if (fd == BIOS_FILE_COUNT) return fail(E_MFILE);
  unsigned int lba, size;
  const int err = lookup(name + skip, &lba, &size);
  if (err) return fail(err);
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

/* Disc files are read-only. */
int rom_write(int fd, const void* src, int count) {
  (void)src;
  (void)count;
  if (!open_fd(fd)) return fail(E_BADF);
  return fail_file(fd, E_BADF);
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
  const unsigned int t_addr = le32(h + 0x18), t_size = le32(h + 0x1C);
  if (ok && (FCB_SIZE(fd) < 2048 || t_size > FCB_SIZE(fd) - 2048)) ok = 0;
  if (!ok) {
    FCB_USED(fd) = 0;
    fail(E_NOEXEC);
    return 0;
  }
  ok = rom_lseek(fd, 2048, 0) == 2048 && rom_read(fd, (void*)t_addr, (int)t_size) == (int)t_size;
  FCB_USED(fd) = 0;
  if (!ok) return 0;
  for (unsigned int i = 0; i < 15; ++i) exec[i] = le32(h + 0x10 + 4 * i);
  rom_flush_cache();
  return 1;
}

/* LoadExec(name, stack, stack_size): Load, then Exec with the stack given
 * (the header's own when stack is 0). Returns only when the load fails. */
int rom_load_exec(const char* name, unsigned int stack, unsigned int stack_size) {
  unsigned int* exec = (unsigned int*)BIOS_SVC_EXEC_RECORD;
  if (!rom_load(name, exec)) return 0;
  if (stack) {
    exec[8] = stack;
    exec[9] = stack_size;
  }
  return rom_vec_exec((unsigned int)exec, 1, 0);
}
