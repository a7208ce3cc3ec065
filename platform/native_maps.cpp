// Part of the crash path: only open, read, readlink and close are called.
#include "platform/native_maps.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr int kMaxRegions = 8192;
constexpr size_t kPathPool = 1u << 20;

NativeRegion g_regions[kMaxRegions];
int g_region_count = 0;
char g_path_pool[kPathPool];
size_t g_path_used = 0;
char g_read_buf[65536];
char g_line[4096];

// Stops at the first character that is no lowercase hex digit and leaves p on it, so take_line can
// test the separator. No digits at all give 0.
uint64_t parse_hex(const char*& p) {
  uint64_t v = 0;
  for (;; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9')
      v = v * 16 + static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v = v * 16 + static_cast<uint64_t>(c - 'a' + 10);
    else
      break;
  }
  return v;
}

// Copies a path into the pool; the copy lasts until the next snapshot reuses the pool. A full pool
// gives an empty path, so such a region then looks like anonymous memory.
const char* intern(const char* s, size_t n) {
  // Consecutive regions of one file share the previous copy.
  if (g_region_count > 0) {
    const char* prev = g_regions[g_region_count - 1].path;
    if (std::strlen(prev) == n && std::memcmp(prev, s, n) == 0) return prev;
  }
  if (g_path_used + n + 1 > kPathPool) return "";
  char* out = g_path_pool + g_path_used;
  std::memcpy(out, s, n);
  out[n] = '\0';
  g_path_used += n + 1;
  return out;
}

// Parses a line such as "1000-3000 r-xp 00000000 08:01 42 /usr/lib/x.so" into start 0x1000, end
// 0x3000, readable and executable. A line with a wrong separator, or one past the region limit, is
// dropped.
void take_line(const char* line) {
  if (g_region_count >= kMaxRegions) return;
  const char* p = line;
  NativeRegion r{};
  r.start = parse_hex(p);
  if (*p++ != '-') return;
  r.end = parse_hex(p);
  if (*p++ != ' ') return;
  r.readable = p[0] == 'r';
  r.writable = p[1] == 'w';
  r.executable = p[2] == 'x';
  // Skip perms, offset, device and inode to the path column.
  for (int field = 0; field < 4 && *p; ++field) {
    while (*p && *p != ' ') ++p;
    while (*p == ' ') ++p;
  }
  // A mapping without a name has no path column, so n is 0 and the path is empty.
  const size_t n = std::strlen(p);
  r.path = intern(p, n);
  g_regions[g_region_count++] = r;
}

}  // namespace

// Fills the region table afresh, so region pointers and paths from an earlier snapshot refer to
// overwritten storage. A line may straddle two reads: its first part waits in g_line for the next
// block. A line longer than the buffer keeps its first 4095 characters. The tables are shared
// without a lock, so calls must not overlap.
int native_maps_snapshot() {
  g_region_count = 0;
  g_path_used = 0;
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t line_len = 0;
  for (;;) {
    const ssize_t got = read(fd, g_read_buf, sizeof g_read_buf);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = g_read_buf[i];
      if (c == '\n') {
        g_line[line_len] = '\0';
        take_line(g_line);
        line_len = 0;
      } else if (line_len + 1 < sizeof g_line) {
        g_line[line_len++] = c;
      }
    }
  }
  if (line_len) {
    g_line[line_len] = '\0';
    take_line(g_line);
  }
  close(fd);
  return g_region_count;
}

const NativeRegion* native_maps_find(uint64_t addr) {
  for (int i = 0; i < g_region_count; ++i)
    if (addr >= g_regions[i].start && addr < g_regions[i].end) return &g_regions[i];
  return nullptr;
}

uint64_t native_module_base(const NativeRegion* r) {
  if (!r) return 0;
  // Anonymous or bracketed regions such as [heap] can share a name without being one module, so
  // their own start is the answer.
  if (!r->path[0] || r->path[0] == '[') return r->start;
  uint64_t base = r->start;
  for (int i = 0; i < g_region_count; ++i)
    if (g_regions[i].start < base && std::strcmp(g_regions[i].path, r->path) == 0) base = g_regions[i].start;
  return base;
}

const char* native_file_name(const char* path) {
  const char* name = path;
  for (const char* p = path; p && *p; ++p)
    if (*p == '/') name = p + 1;
  return name;
}

long native_thread_id() {
  return syscall(SYS_gettid);
}

namespace {

NativeImage g_image{};
bool g_image_read = false;

// A short read counts as failure, so a truncated file does not pass for a complete header.
bool read_at(int fd, uint64_t offset, void* out, size_t n) {
  return pread(fd, out, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
}

// Takes a fresh snapshot, so it also replaces the regions the caller had from the last one.
void read_self_image() {
  char exe[1024];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  native_maps_snapshot();
  bool found = false;
  for (int i = 0; i < g_region_count; ++i)
    if (std::strcmp(g_regions[i].path, exe) == 0) {
      g_image.base = native_module_base(&g_regions[i]);
      found = true;
      break;
    }
  if (!found) return;
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  Elf64_Ehdr eh;
  if (read_at(fd, 0, &eh, sizeof eh) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_shentsize == sizeof(Elf64_Shdr) && eh.e_shnum < 4096 &&
      eh.e_shstrndx < eh.e_shnum && eh.e_phentsize == sizeof(Elf64_Phdr)) {
    // The lowest loaded address is what the load base maps to.
    uint64_t low_vaddr = ~0ull;
    for (unsigned i = 0; i < eh.e_phnum && i < 256; ++i) {
      Elf64_Phdr ph;
      if (read_at(fd, eh.e_phoff + i * sizeof ph, &ph, sizeof ph) && ph.p_type == PT_LOAD && ph.p_vaddr < low_vaddr)
        low_vaddr = ph.p_vaddr & ~0xFFFull;
    }
    Elf64_Shdr strsec;
    if (low_vaddr != ~0ull && read_at(fd, eh.e_shoff + eh.e_shstrndx * sizeof strsec, &strsec, sizeof strsec)) {
      for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh;
        char name[8] = {};
        if (!read_at(fd, eh.e_shoff + i * sizeof sh, &sh, sizeof sh)) break;
        if (!read_at(fd, strsec.sh_offset + sh.sh_name, name, 6)) continue;
        // Six bytes include the terminator, so ".text.hot" does not match.
        if (std::memcmp(name, ".text", 6) == 0) {
          // With low_vaddr 0x400000, a section at 0x401000 of size 0x2000 gets the offsets 0x1000
          // to 0x3000.
          g_image.text_lo_rva = sh.sh_addr - low_vaddr;
          g_image.text_hi_rva = sh.sh_addr + sh.sh_size - low_vaddr;
          g_image.ok = true;
          break;
        }
      }
    }
  }
  close(fd);
}

}  // namespace

const NativeImage& native_self_image() {
  if (!g_image_read) {
    // Set before the attempt, so a failed read is not repeated and ok stays false.
    g_image_read = true;
    read_self_image();
  }
  return g_image;
}
