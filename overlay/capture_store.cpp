// The capture store: capture files from the capture planes and guest RAM, the
// additive history, the durable addendum and the notes of DMA loads.
#include "overlay/capture_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "core/dispatch.h"
#include "core/pages.h"
#include "overlay/capture_internal.h"
#include "platform/user_file.h"

namespace {

// bytes is a malloc copy owned by the entry; it is freed on replacement and on reset.
struct LoadEntry {
  uint32_t addr, len;
  uint8_t* bytes;
  uint32_t flag;
};

// lock covers the history folder, the latest file and latest_sequence. addendum_lock is taken
// after lock has been released, so the two are never held together.
struct Store {
  char path[CAPTURE_PATH_MAX] = "overlay_captures.json";
  std::atomic<bool> ready{false};
  std::atomic<bool> armed{false};
  std::mutex lock;
  // The addendum's sequence and last digest: writers append one at a time.
  std::mutex addendum_lock;
  std::atomic<uint64_t> sequence{0};
  uint64_t latest_sequence = 0;
  bool durable = false;
  char immutable_dir[600] = "";
  char addendum[600] = "";
  char game_id[64] = "UNKNOWN";
  char session[64] = "";
  uint32_t addendum_seq = 0;
  uint64_t last_digest = 0;
  bool last_digest_valid = false;
  LoadEntry loads[CAPTURE_LOAD_CAP];
  std::atomic<uint32_t> load_count{0};
};
// Never destroyed: a writer thread may hold its lock while the process exits.
Store& g_store = *new Store;

// History files are named by the digest made from these two constants; other values would give the
// same content a new name.
constexpr uint64_t kFnvStart = 0x14650FB0739D0383ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

// A buffered writer that remembers whether any write failed.
struct Out {
  FILE* f;
  bool ok = true;
  void put(const char* s, size_t n) {
    // After the first failure nothing more is written, so callers can ignore single writes and
    // test ok once at the end.
    if (ok && std::fwrite(s, 1, n, f) != n) ok = false;
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void hex(uint32_t v) {
    char b[16];
    const int n = std::snprintf(b, sizeof b, "\"0x%08X\"", v);
    put(b, static_cast<size_t>(n));
  }
};

// Word 70 is bit 6 of plane[2], since 70 is 2 * 32 + 6.
bool bit(const uint32_t* plane, uint32_t word) { return (plane[word >> 5] >> (word & 31)) & 1u; }

// Three bytes become four characters, and a short last group is padded: the two bytes 0x4D 0x61
// give "TWE=".
void base64(Out& o, const uint8_t* p, size_t n) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char buf[4096];
  size_t used = 0;
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t a = p[i], b = i + 1 < n ? p[i + 1] : 0, c = i + 2 < n ? p[i + 2] : 0;
    const uint32_t v = a << 16 | b << 8 | c;
    buf[used++] = kAlpha[(v >> 18) & 63];
    buf[used++] = kAlpha[(v >> 12) & 63];
    buf[used++] = i + 1 < n ? kAlpha[(v >> 6) & 63] : '=';
    buf[used++] = i + 2 < n ? kAlpha[v & 63] : '=';
    // Flushes when no further group fits. The buffer size is a multiple of 4, so this happens
    // exactly when it is full.
    if (used + 4 > sizeof buf) {
      o.put(buf, used);
      used = 0;
    }
  }
  o.put(buf, used);
}

// A list of the covered words whose bit is set in a (and in b, when given).
void pc_list(Out& o, const uint32_t* a, const uint32_t* b, uint32_t first, uint32_t end, uint32_t or_mask) {
  o.put("[");
  bool any = false;
  for (uint32_t w = first; w < end; ++w) {
    if (!bit(a, w) || (b && !bit(b, w))) continue;
    if (any) o.put(", ");
    // A word index becomes an address: word 0x26000 is offset 0x98000, listed as 0x80098000 with
    // the kseg0 mask and as 0xA0098000 with the kseg1 mask.
    o.hex(or_mask | (w << 2));
    any = true;
  }
  o.put("]");
}

// Borrowed pointers to either a snapshot's copies or the live planes, so write_capture serves
// both.
struct Planes {
  uint32_t page_words;
  const uint32_t* pages;
  const uint32_t* dispatch;
  const uint32_t (*segments)[65536];
  const uint32_t* executed;
  const uint8_t* ram;
};

// Writes one JSON object for a run of pages. The byte count and the PC lists include the guard: a
// run of 0x2000 bytes at 0x98000 has load_addr 0x80098000, size 8196 and guard_bytes 4.
void record(Out& o, const Planes& pl, uint32_t start, uint32_t size, uint32_t guard, bool first) {
  const uint32_t w0 = start >> 2, w1 = (start + size + guard) >> 2;
  o.put(first ? "" : ",\n");
  char line[128];
  o.put("  {\n    \"schema\": \"quillrune overlay capture v3\",\n");
  std::snprintf(line, sizeof line, "    \"load_addr\": \"0x%08X\",\n", (start & g_ram_mask & 0x7FF000u) | 0x80000000u);
  o.put(line);
  std::snprintf(line, sizeof line, "    \"size\": %u,\n    \"guard_bytes\": %u,\n    \"bytes_b64\": \"", size + guard,
                guard);
  o.put(line);
  base64(o, pl.ram + start, size + guard);
  o.put("\",\n    \"executed_pcs\": ");
  pc_list(o, pl.executed, nullptr, w0, w1, 0x80000000u);
  o.put(",\n    \"dispatch_entry_pcs\": ");
  pc_list(o, pl.dispatch, nullptr, w0, w1, 0x80000000u);
  o.put(",\n    \"dispatch_entry_segments\": {\"kuseg\": ");
  pc_list(o, pl.dispatch, pl.segments[0], w0, w1, 0);
  o.put(", \"kseg0\": ");
  pc_list(o, pl.dispatch, pl.segments[1], w0, w1, 0x80000000u);
  o.put(", \"kseg1\": ");
  pc_list(o, pl.dispatch, pl.segments[2], w0, w1, 0xA0000000u);
  o.put("},\n    \"function_entry_pcs\": [],\n    \"seeds\": ");
  pc_list(o, pl.dispatch, nullptr, w0, w1, 0x80000000u);
  o.put("\n  }");
}

// Joins neighbouring marked pages into runs, one record per run. A run never crosses a bound, so
// code on either side of page 16 or of the floor lands in separate records.
bool write_capture(Out& o, const Planes& pl) {
  const uint32_t pages = g_ram_size / 4096;
  uint32_t floor_page = static_cast<uint32_t>(g_overlay_region_floor) / 4096;
  // The three ranges never overlap, whatever the floor.
  if (floor_page < 16) floor_page = 16;
  const uint32_t bounds[4] = {0, 16, floor_page, pages};
  o.put("[\n");
  bool first = true;
  for (int r = 0; r < 3; ++r) {
    // Clamped to the RAM size, so a floor beyond the end leaves the last range empty.
    const uint32_t lo = bounds[r] < pages ? bounds[r] : pages;
    const uint32_t hi = bounds[r + 1] < pages ? bounds[r + 1] : pages;
    uint32_t p = lo;
    while (p < hi) {
      // Pages past the end of the bitmap count as unmarked.
      if (p / 32 >= pl.page_words || !bit(pl.pages, p)) {
        ++p;
        continue;
      }
      uint32_t q = p;
      while (q < hi && q / 32 < pl.page_words && bit(pl.pages, q)) ++q;
      const uint32_t start = p * 4096, size = (q - p) * 4096;
      // One extra word after the run is included when it still lies inside RAM; a run that reaches
      // the end of RAM gets none.
      const uint32_t guard = uint64_t(start) + size + 4 <= g_ram_size ? 4 : 0;
      bool used = false;
      for (uint32_t w = start >> 2; w < (start + size + guard) >> 2 && !used; ++w)
        used = bit(pl.executed, w) || bit(pl.dispatch, w);
      // A run without a single executed or dispatched word is left out. The separator depends on
      // first, so it changes only when a record was really written.
      if (used) {
        record(o, pl, start, size, guard, first);
        first = false;
      }
      p = q;
    }
  }
  o.put("\n]\n");
  return o.ok;
}

bool fsync_dir_of(const char* path) {
  std::string dir(path);
  const size_t slash = dir.find_last_of('/');
  // "a/b.json" gives "a", "/b.json" gives "/", and a bare name gives the current folder.
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  ::fsync(fd);
  ::close(fd);
  return true;
}

// Flush, commit and close.
bool commit_close(FILE* f) {
  bool ok = std::fflush(f) == 0;
  // The call stands left of the && so that it runs even after an earlier failure; in the other
  // order a failed flush would leave the file open.
  ok = ::fsync(fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

// rename replaces the target in one step, so a reader finds either the old file or the complete
// new one. Both names must be on the same file system.
bool move_over(const char* from, const char* to) {
  if (std::rename(from, to) != 0) return false;
  fsync_dir_of(to);
  return true;
}

// Callers copy to a temporary name and then use move_over, so a half-written copy never stands
// under the final name.
bool copy_committed(const char* from, const char* to) {
  FILE* in = std::fopen(from, "rb");
  if (!in) return false;
  FILE* out = std::fopen(to, "wb");
  if (!out) {
    std::fclose(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
    if (std::fwrite(buf, 1, n, out) != n) {
      ok = false;
      break;
    }
  if (std::ferror(in)) ok = false;
  std::fclose(in);
  // The output is closed even if the copying failed, and a target that is not complete is removed.
  ok = commit_close(out) && ok;
  if (!ok) std::remove(to);
  return ok;
}

bool file_digest(const char* path, uint64_t* out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  uint64_t h = kFnvStart;
  unsigned char buf[65536];
  size_t n;
  // XOR first, then multiply, byte by byte, with the product wrapping at 64 bits. The block size
  // has no influence on the result.
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    for (size_t i = 0; i < n; ++i) h = (h ^ buf[i]) * kFnvPrime;
  const bool ok = !std::ferror(f);
  std::fclose(f);
  *out = h;
  return ok;
}

// 1 equal, 0 different, -1 when either cannot be read.
int files_equal(const char* a, const char* b) {
  FILE* fa = std::fopen(a, "rb");
  FILE* fb = std::fopen(b, "rb");
  int r = (fa && fb) ? 1 : -1;
  if (r == 1) {
    // These take 128 KiB of stack, which every thread that gets as far as capture_persist must
    // have.
    char x[65536], y[65536];
    for (;;) {
      const size_t na = std::fread(x, 1, sizeof x, fa), nb = std::fread(y, 1, sizeof y, fb);
      // A difference in length shows up as unequal counts, and memcmp runs just when the counts
      // agree.
      if (na != nb || std::memcmp(x, y, na) != 0) {
        r = 0;
        break;
      }
      if (na == 0) break;
    }
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return r;
}

bool exists(const char* p) {
  struct stat st;
  return ::stat(p, &st) == 0;
}

void json_string(std::string& out, const char* s) {
  out += '"';
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += static_cast<char>(*p);
    } else if (*p < 0x20) {
      char e[8];
      std::snprintf(e, sizeof e, "\\u%04X", *p);
      out += e;
    } else {
      out += static_cast<char>(*p);
    }
  }
  out += '"';
}

// The capture array with white space outside strings removed.
bool compact_file(const char* path, std::string& out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  bool in_str = false, esc = false;
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    // Strings are copied as they are, and esc keeps an escaped quote from ending one. Outside
    // them, [1, 2] becomes [1,2]. Line breaks have to go, because the addendum holds one record
    // per line.
    if (in_str) {
      out += static_cast<char>(c);
      if (esc)
        esc = false;
      else if (c == '\\')
        esc = true;
      else if (c == '"')
        in_str = false;
    } else if (c == '"') {
      in_str = true;
      out += '"';
    } else if (!std::isspace(c)) {
      out += static_cast<char>(c);
    }
  }
  // Ending inside a string means the file was cut short, so it counts as a failure.
  const bool ok = !std::ferror(f) && !in_str;
  std::fclose(f);
  return ok;
}

// Appends one record and commits it to disk before reporting success.
bool append_line(const char* path, const std::string& line) {
  const int fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size > 0) {
    char last = 0;
    if (::pread(fd, &last, 1, size - 1) != 1) ok = false;
    // If the file doesn't end in a newline, as after an interrupted append, one is added first, so
    // the new record doesn't join the broken line.
    if (ok && last != '\n') ok = ::write(fd, "\n", 1) == 1;
  }
  std::string text = line + "\n";
  size_t done = 0;
  while (ok && done < text.size()) {
    // write may take just part of the text, so the loop goes on from what was done; an interrupted
    // call is repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  return ok;
}

}  // namespace

bool capture_file_digest(const char* path, uint64_t* out) { return file_digest(path, out); }

// ---- store --------------------------------------------------------------------------

int32_t capture_path_set_checked(const char* path) {
  if (!path || !*path) path = "overlay_captures.json";
  const size_t n = std::strlen(path);
  // A path that is too long leaves the previous one in force. The limit leaves room for the
  // terminating zero, which the copy below includes.
  if (n >= CAPTURE_PATH_MAX) {
    std::fprintf(stderr, "quillrune: overlay capture path is too long (%zu bytes)\n", n);
    return 0;
  }
  std::memcpy(g_store.path, path, n + 1);
  // The result is ignored because preserve_enqueue tries to start the thread again when it needs
  // it.
  capture_preserve_start();
  return 1;
}

const char* capture_path() { return g_store.path; }
void capture_store_set_ready(int32_t flag) { g_store.ready.store(flag != 0); }
bool capture_store_ready() { return g_store.ready.load(); }
bool capture_armed() { return g_store.armed.load(); }

void capture_game_id_sanitise(const char* id, char* out, size_t size) {
  size_t n = 0;
  for (const char* p = id ? id : ""; *p && n + 1 < size && n < 63; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // The id becomes part of a file name in the immutable folder, so a slash or dot must not get
    // through: "AB 1.2" becomes "AB_1_2".
    out[n++] = (std::isalnum(c) || c == '-') ? static_cast<char>(c) : '_';
  }
  out[n] = 0;
  if (n == 0) std::snprintf(out, size, "UNKNOWN");
}

// Call it after capture_path_set_checked: the addendum's name and the folders searched for
// leftovers come from the path set there.
void capture_store_open(int32_t durable, const char* immutable_dir, const char* game_id) {
  g_store.durable = durable != 0;
  g_store.immutable_dir[0] = 0;
  g_store.addendum_seq = 0;
  g_store.last_digest = 0;
  g_store.last_digest_valid = false;
  capture_game_id_sanitise(game_id, g_store.game_id, sizeof g_store.game_id);
  if (immutable_dir && *immutable_dir)
    std::snprintf(g_store.immutable_dir, sizeof g_store.immutable_dir, "%s", immutable_dir);
  const char* slash = std::strrchr(g_store.path, '/');
  const char* bslash = std::strrchr(g_store.path, '\\');
  // The last separator of either kind ends the folder part.
  if (bslash && (!slash || bslash > slash)) slash = bslash;
  char dir[512] = ".";
  if (slash) std::snprintf(dir, sizeof dir, "%.*s", static_cast<int>(slash - g_store.path), g_store.path);
  std::snprintf(g_store.addendum, sizeof g_store.addendum, "%s/overlay_captures.addendum.jsonl", dir);
  // Temporaries of a run killed while it wrote a capture ("<file>.<pid>.<n>.tmp"),
  // beside the latest file and in its history folder.
  user_file_remove_dead_temps(dir, std::string(slash ? slash + 1 : g_store.path) + ".", ".tmp");
  {
    const std::string history = std::string(g_store.path) + ".d";
    struct stat hst {};
    // lstat doesn't follow links, so a link in place of the history folder is not searched.
    if (::lstat(history.c_str(), &hst) == 0 && S_ISDIR(hst.st_mode)) {
      // Names are collected first and removed after closedir, so the folder doesn't change while
      // it is being read.
      std::vector<std::string> prefixes;
      if (DIR* d = ::opendir(history.c_str())) {
        while (const dirent* e = ::readdir(d)) {
          const std::string name = e->d_name;
          const size_t at = name.rfind(".json.");
          // Finds temporaries of history files: "00AB.json.41.7.tmp" gives the prefix
          // "00AB.json.", which is the name up to the process id.
          if (at != std::string::npos && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
            prefixes.push_back(name.substr(0, at + 6));
        }
        ::closedir(d);
      }
      for (const std::string& prefix : prefixes) user_file_remove_dead_temps(history, prefix, ".tmp");
    }
  }
  char stamp[32];
  const time_t now = std::time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  // Time in UTC plus process id, so records of different runs can be told apart in the same
  // addendum.
  std::snprintf(g_store.session, sizeof g_store.session, "%s-p%d", stamp, static_cast<int>(::getpid()));
  if (g_store.durable) {
    std::printf("quillrune: durable overlay capture history enabled (%s%s%s)\n", g_store.addendum,
                g_store.immutable_dir[0] ? "; immutable dir=" : "", g_store.immutable_dir);
    std::fflush(stdout);
  }
}

// Numbers start at 1, which is above the initial latest_sequence of 0. The atomic step lets
// several threads draw numbers.
uint64_t capture_next_sequence() { return g_store.sequence.fetch_add(1) + 1; }

// Remembers the latest bytes loaded at each start address. Null or empty loads are ignored, and so
// is everything before the game's entry is reached; the first load after that arms the store.
void capture_note_load(uint32_t address, uint32_t length, const uint8_t* bytes) {
  if (length == 0 || !bytes || !g_store.ready.load()) return;
  if (!g_store.armed.load()) {
    if (!game_entry_reached()) return;
    g_store.armed.store(true);
  }
  const uint32_t count = g_store.load_count.load();
  for (uint32_t i = 0; i < count; ++i) {
    LoadEntry& e = g_store.loads[i];
    if (e.addr != address) continue;
    // Reloading the same bytes changes nothing and needs no allocation.
    if (e.len == length && std::memcmp(e.bytes, bytes, length) == 0) return;
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(length));
    // The old bytes are freed after the new copy exists, so running out of memory keeps the
    // previous entry intact.
    if (!copy) return;
    std::memcpy(copy, bytes, length);
    std::free(e.bytes);
    e.bytes = copy;
    e.len = length;
    e.flag = 0;
    return;
  }
  // A full table turns away new addresses, but the loop above still updates those it knows.
  if (count >= CAPTURE_LOAD_CAP) return;
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(length));
  if (!copy) return;
  std::memcpy(copy, bytes, length);
  g_store.loads[count] = {address, length, copy, 0};
  // Raised after the entry is filled, so a reader that sees the new count finds a complete entry.
  g_store.load_count.store(count + 1);
}

uint64_t capture_entry_count() { return g_store.load_count.load(); }

// Rebuilds the range from the noted loads, with zero where nothing was loaded, and takes the CRC
// of that. It doesn't look at RAM, so later changes by the guest don't matter. A failed allocation
// gives 0.
uint32_t capture_loaded_range_crc(uint32_t address, uint32_t length) {
  if (length == 0) return crc32(nullptr, 0);
  uint8_t* buf = static_cast<uint8_t*>(std::calloc(length, 1));
  if (!buf) return 0;
  const uint32_t count = g_store.load_count.load();
  for (uint32_t i = 0; i < count; ++i) {
    const LoadEntry& e = g_store.loads[i];
    // The overlap of entry and range, in 64 bits so that an end near the top of the address space
    // can't wrap. For the range 0x1000 to 0x1100 and an entry at 0x1080 of 0x200 bytes, 0x80 bytes
    // go to offset 0x80. Where entries overlap, the one later in the table wins.
    const uint64_t lo = e.addr > address ? e.addr : address;
    const uint64_t hi = std::min<uint64_t>(uint64_t(e.addr) + e.len, uint64_t(address) + length);
    if (lo < hi) std::memcpy(buf + (lo - address), e.bytes + (lo - e.addr), hi - lo);
  }
  const uint32_t crc = crc32(buf, length);
  std::free(buf);
  return crc;
}

// Marks the pages of the range in which code was executed. Widening adds one page on either side
// to the search, but those too are marked just when something ran in them: 0x5000 to 0x6000 is
// page 5, widened to pages 4 to 6.
void capture_page_bitmap_build(uint32_t* out, uint32_t words, const uint32_t* executed, uint32_t start, uint32_t end,
                               int32_t widen) {
  std::memset(out, 0, words * sizeof(uint32_t));
  if (end > g_ram_size) end = g_ram_size;
  if (start >= end) return;
  const uint32_t pages = g_ram_size / 4096;
  uint32_t first = start / 4096, last = (end - 1) / 4096;
  if (widen && start >= 4096) --first;
  if (widen && last + 1 < pages) ++last;
  for (uint32_t p = first; p <= last && p / 32 < words; ++p) {
    bool any = false;
    for (uint32_t w = p * 32; w < p * 32 + 32 && !any; ++w) any = executed[w] != 0;
    if (any) out[p / 32] |= 1u << (p & 31);
  }
}

// Writes a temporary file, files it in the history under its digest, makes it the latest file if
// it is the newest, and in durable mode appends a record. Returns the digest, or 0 when the caller
// should try again.
uint64_t capture_persist(uint32_t page_words, const uint32_t* page_bitmap, const uint32_t* dispatch,
                         const uint32_t (*segments)[65536], const uint32_t* executed, const uint8_t* ram,
                         const char* reason, uint64_t sequence) {
  const int pid = static_cast<int>(::getpid());
  char tmp[CAPTURE_PATH_MAX + 64];
  // Process id and sequence make the name unique, so two threads can write their captures at the
  // same time; the lock is needed later, for the shared names.
  std::snprintf(tmp, sizeof tmp, "%s.%lu.%llu.tmp", g_store.path, static_cast<unsigned long>(pid),
                static_cast<unsigned long long>(sequence));
  FILE* f = std::fopen(tmp, "wb");
  if (!f) return 0;
  // stdio's own buffer, sized for the streamed file (not thread-local
  // storage: that would be carved out of every thread's stack).
  std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
  Out o{f};
  const Planes pl{page_words, page_bitmap, dispatch, segments, executed, ram};
  const bool written = write_capture(o, pl);
  // commit_close comes first so that the file is closed whatever write_capture returned.
  if (!commit_close(f) || !written) {
    std::remove(tmp);
    return 0;
  }
  uint64_t digest = 0;
  // A digest of 0 can't be told from the failure result, so it is treated as one.
  if (!file_digest(tmp, &digest) || digest == 0) {
    std::remove(tmp);
    return 0;
  }

  char history[CAPTURE_PATH_MAX + 64] = "";
  bool history_ok = true;
  {
    std::lock_guard<std::mutex> guard(g_store.lock);
    char named[CAPTURE_PATH_MAX + 8];
    std::snprintf(named, sizeof named, "%s.d", g_store.path);
    ::mkdir(named, 0755);
    // The history folder is opened without following a link, and every file
    // in it is named through that open folder: a link planted in its place
    // is refused instead of written through.
    const int dir_fd = ::open(named, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    char dir[64];
    std::snprintf(dir, sizeof dir, "/proc/self/fd/%d", dir_fd);
    // Without an open folder the capture counts as present, which skips the write below;
    // history_ok carries the failure.
    bool present = dir_fd < 0;
    if (dir_fd < 0) {
      std::fprintf(stderr, "quillrune: ERROR: capture history folder %s is a link or no folder; nothing is written there\n",
                   named);
      history_ok = false;
    }
    // Looks for the same content or a free name. A file with the same digest but other or
    // unreadable content moves the search on to "-1", "-2" and so on, so existing history is never
    // overwritten.
    for (uint32_t k = 0; dir_fd >= 0; ++k) {
      if (k == 0)
        std::snprintf(history, sizeof history, "%s/%016llX.json", dir, static_cast<unsigned long long>(digest));
      else
        std::snprintf(history, sizeof history, "%s/%016llX-%u.json", dir, static_cast<unsigned long long>(digest), k);
      if (!exists(history)) break;
      if (files_equal(history, tmp) == 1) {
        present = true;
        break;
      }
    }
    if (!present) {
      char htmp[CAPTURE_PATH_MAX + 128];
      std::snprintf(htmp, sizeof htmp, "%s.%lu.%llu.tmp", history, static_cast<unsigned long>(pid),
                    static_cast<unsigned long long>(sequence));
      if (!copy_committed(tmp, htmp) || !move_over(htmp, history)) {
        std::remove(htmp);
        std::fprintf(stderr, "quillrune: ERROR: additive capture history write failed: %s/%s\n", named,
                     std::strrchr(history, '/') + 1);
        history_ok = false;
      }
    }
    if (dir_fd >= 0) {
      // What follows reads the history file by its name in the folder.
      const std::string leaf = std::strrchr(history, '/') + 1;
      // The name through the descriptor stops working once it is closed, so it is turned back into
      // the ordinary path first.
      std::snprintf(history, sizeof history, "%s/%s", named, leaf.c_str());
      ::close(dir_fd);
    }
    // An older snapshot that finishes late must not replace a newer latest file: if 7 is in place
    // and 6 arrives, 6 stays in the history alone. An equal number passes, so a retried snapshot
    // can still take its place.
    if (sequence < g_store.latest_sequence) {
      std::remove(tmp);
    } else if (move_over(tmp, g_store.path)) {
      g_store.latest_sequence = sequence;
    } else {
      std::remove(tmp);
      std::fprintf(stderr, "quillrune: ERROR: latest capture write failed: %s\n", g_store.path);
    }
  }
  // Fails even if the latest file was replaced, so a snapshot missing from the history gets tried
  // again.
  if (!history_ok) return 0;
  if (!g_store.durable) return digest;
  std::lock_guard<std::mutex> addendum_guard(g_store.addendum_lock);
  // Unchanged content adds no second record in a row, but the digest is still returned as a
  // success.
  if (g_store.last_digest_valid && g_store.last_digest == digest) return digest;
  // Counted before anything is written, so a failed append leaves a gap in the numbers rather than
  // a repeated one.
  ++g_store.addendum_seq;
  if (!reason || !*reason) reason = "snapshot";

  std::string line;
  char head[256];
  // Writes the part common to both forms and leaves the object open. Version 2 goes on with the
  // name of a separate snapshot file, version 1 with the captures themselves.
  auto begin = [&](int version) {
    line = "{\"schema\":\"quillrune overlay capture addendum v";
    line += version == 2 ? "2\",\"game\":" : "1\",\"game\":";
    json_string(line, g_store.game_id);
    line += ",\"session\":";
    json_string(line, g_store.session);
    std::snprintf(head, sizeof head, ",\"sequence\":%u,\"reason\":", g_store.addendum_seq);
    line += head;
    json_string(line, reason);
    std::snprintf(head, sizeof head, ",\"fnv64\":\"%016llX\"", static_cast<unsigned long long>(digest));
    line += head;
  };
  bool remember = true;
  bool built = false;
  if (g_store.immutable_dir[0]) {
    char imm[1400], itmp[1450];
    std::snprintf(imm, sizeof imm, "%s/%s_%s_%04u_%016llX.json", g_store.immutable_dir, g_store.game_id,
                  g_store.session, g_store.addendum_seq, static_cast<unsigned long long>(digest));
    std::snprintf(itmp, sizeof itmp, "%s.tmp-p%d", imm, pid);
    if (copy_committed(history, itmp) && move_over(itmp, imm)) {
      begin(2);
      line += ",\"snapshot\":";
      json_string(line, imm);
      line += "}";
      built = true;
    } else {
      std::remove(itmp);
      std::fprintf(stderr, "quillrune: failed to persist overlay capture snapshot %s\n", imm);
      // The record falls back to version 1, and the digest is not remembered, so the next capture
      // with the same content tries the immutable folder again.
      remember = false;
    }
  }
  bool ok = true;
  if (!built) {
    begin(1);
    line += ",\"captures\":";
    std::string body;
    ok = compact_file(history, body);
    line += body;
    line += "}";
  }
  // If the history file couldn't be read back, nothing is appended, so no incomplete record gets
  // in.
  ok = ok && append_line(g_store.addendum, line);
  if (!ok) {
    std::fprintf(stderr, "quillrune: failed to append overlay capture history %s\n", g_store.addendum);
  } else if (remember) {
    g_store.last_digest = digest;
    g_store.last_digest_valid = true;
  }
  // A failed addendum doesn't change the result, because the capture is already in the history.
  return digest;
}

// Works straight from the live planes and RAM on the calling thread, so the guest must not run
// meanwhile. Returns 0 while the store is unarmed.
uint64_t capture_persist_live(const char* reason, uint32_t start, uint32_t end, int32_t widen) {
  if (!g_store.armed.load()) return 0;
  // 64 words of 32 bits cover 2048 pages, which is 8 MiB of RAM; a larger g_ram_size would need a
  // larger array.
  uint32_t pages[64];
  const uint32_t words = g_ram_size / 4096 / 32;
  capture_page_bitmap_build(pages, words, g_capture_planes.plane[CAPTURE_INTERPRETED], start, end, widen);
  const uint64_t seq = capture_next_sequence();
  return capture_persist(words, pages, g_capture_planes.plane[CAPTURE_DISPATCH], &g_capture_planes.plane[CAPTURE_KUSEG],
                         g_capture_planes.plane[CAPTURE_INTERPRETED], g_ram_base, reason, seq);
}

uint64_t capture_flush_now() { return capture_persist_live("shutdown-or-manual", 0, g_ram_size, 0); }

// No writer may be active here, as the path changes and the load copies are freed;
// capture_store_reset stops the writers first.
void capture_store_state_reset() {
  g_store.ready.store(false);
  g_store.armed.store(false);
  const uint32_t count = g_store.load_count.load();
  for (uint32_t i = 0; i < count; ++i) std::free(g_store.loads[i].bytes);
  g_store.load_count.store(0);
  std::snprintf(g_store.path, sizeof g_store.path, "overlay_captures.json");
  g_store.sequence.store(0);
  g_store.latest_sequence = 0;
  g_store.durable = false;
  g_store.immutable_dir[0] = 0;
  g_store.addendum_seq = 0;
  g_store.last_digest_valid = false;
}

void capture_store_arm_for_test() { g_store.armed.store(true); }
