// The shard cache: its directory tree, shard file names, ".ranges" manifests,
// the ABI preflight, the shard and function indexes a dispatch miss consults,
// and the preload of BIOS-resident shards.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/pages.h"
#include "overlay/overlay_internal.h"
#include "platform/user_file.h"

namespace {

// Scans the compiler directories for shard libraries into one fixed table, lets the ABI preflight
// drop those it refuses, then reads the manifests of the rest into a function list with hash
// chains and into bitmaps of entry words and pages. Lookups only read these results; a function's
// live code is compared with its guard CRC when validation is asked for. Functions name their
// shard by table position, so the preflight, which moves entries, has to finish before functions
// are indexed. A new scan rebuilds the function list from nothing but keeps the shard table, while
// a reset empties both.
ShardIndexEntry g_shards[CACHE_IDX_CAP];
int32_t g_shard_count = 0;

std::vector<OverlayFunction> g_functions;  // reserved on first scan
// Heads of the hash chains over g_functions, continued through next_in_bucket. The value -1 ends a
// chain, so the table is unusable until functions_clear has filled it.
int32_t g_bucket[65536];
int32_t g_shard_funcs[CACHE_IDX_CAP];
struct RegionLink {
  int32_t function, next;
};
std::vector<RegionLink> g_region_links;
int32_t g_region_head[RAM_PAGES_MAX];
// Set when a function no longer fits under one of the caps. Indexing stops there, and the shard
// cut short keeps functions_indexed below manifest_count, which is how other code recognises it.
bool g_function_index_overflow = false;
constexpr size_t kRegionLinkCap = 524288;

// One bit per guest word below 8 MiB, and one per 4 KiB page that holds an
// entry or a guarded range of an indexed function (the dispatcher asks it on
// every interpreted transfer).
uint32_t g_entry_bits[0x800000 / 4 / 32];
uint32_t g_native_pages[RAM_PAGES_MAX / 32];

// Clamps instead of refusing: a run that ends past the last page sets the last bit again rather
// than writing outside the bitmap.
void native_page_mark(uint32_t page) {
  if (page >= RAM_PAGES_MAX) page = RAM_PAGES_MAX - 1;
  g_native_pages[page >> 5] |= 1u << (page & 31);
}

// The cast matters because isxdigit is undefined for negative values, which a plain char can hold
// for bytes from 0x80 up.
bool is_hex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Newline is left out because the manifest reader has already split its input into lines.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// Reads 1..max_digits hex digits at *p and the blanks after them.
bool read_hex(const char*& p, int max_digits, uint64_t* out) {
  // On success *p stands at the next field or at the terminating zero, so calls can be chained and
  // the caller tests *p to refuse trailing text. On failure *out is untouched, though *p may have
  // moved.
  int n = 0;
  uint64_t v = 0;
  while (is_hex(*p)) {
    // Too many digits is an error, not a truncation: with max_digits 8, "123456789" fails at the
    // ninth digit.
    if (++n > max_digits) return false;
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    v = v * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    ++p;
  }
  if (n == 0) return false;
  // A number must end at a blank or at the end of the line, so "12G" is refused instead of being
  // read as 0x12.
  if (*p && !is_blank(*p)) return false;
  while (is_blank(*p)) ++p;
  *out = v;
  return true;
}

// Filling with 0xFF bytes turns each int32_t into -1, the end-of-chain mark. Pointers obtained
// from overlay_function_at are invalid after this, and the entry bits of candidates are wiped too,
// so a scan has to mark them again.
void functions_clear() {
  g_functions.clear();
  std::memset(g_bucket, 0xFF, sizeof g_bucket);
  std::memset(g_shard_funcs, 0xFF, sizeof g_shard_funcs);
  g_region_links.clear();
  std::memset(g_region_head, 0xFF, sizeof g_region_head);
  std::memset(g_entry_bits, 0, sizeof g_entry_bits);
  std::memset(g_native_pages, 0, sizeof g_native_pages);
  g_function_index_overflow = false;
}

bool index_has_path(const char* path) {
  return overlay_shard_index_of(path) >= 0;
}

// Adds the shards of one directory that are not in the table yet; a path already listed keeps its
// entry and state. A missing directory is normal and adds nothing.
void index_directory(const char* dir, uint8_t tier) {
  DIR* d = opendir(dir);
  if (!d) return;
  const uint32_t segment = overlay_dir_segment(dir);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  // readdir promises no order. Sorting makes table positions, and the choice of shards that fit
  // under the cap, independent of the file system.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    uint32_t region = 0, tag = 0;
    if (!overlay_shard_name_parse(name.c_str(), &region, &tag)) continue;
    if (g_shard_count >= CACHE_IDX_CAP) {
      overlay_log(
          "*** CACHE INDEX FULL (%d): further DLLs in %s are being IGNORED — their regions will run interpreted. "
          "Raise CACHE_IDX_CAP.",
          CACHE_IDX_CAP, dir);
      return;
    }
    char path[768];
    // snprintf returns the length it wanted, so a result of 768 or more means the path was cut and
    // would name another file.
    if (std::snprintf(path, sizeof path, "%s/%s", dir, name.c_str()) >= static_cast<int>(sizeof path)) continue;
    if (index_has_path(path)) continue;
    struct stat st;
    // Folders and devices with a matching name are passed over; stat follows a symbolic link, so a
    // link to a regular file counts.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ShardIndexEntry& s = g_shards[g_shard_count++];
    std::memset(&s, 0, sizeof s);
    s.region = region;
    s.tag = tag;
    s.segment = segment;
    s.write_time = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
    s.tier = tier;
    s.loaded_list_size = -1;
    std::snprintf(s.path, sizeof s.path, "%s", path);
  }
}

// The marker is a sidecar file whose first 255 bytes must contain the text in full. The text is 32
// bytes long, so it can start at offset 223 at the latest; a shorter or empty file never enters
// the loop.
bool resident_marker(const char* dll_path) {
  char marker[800];
  if (!overlay_sidecar_path(dll_path, ".resident", marker, sizeof marker)) return false;
  FILE* f = std::fopen(marker, "rb");
  if (!f) return false;
  char buf[256];
  const size_t n = std::fread(buf, 1, 255, f);
  std::fclose(f);
  buf[n] = 0;
  static const char kText[] = "quillrune bios resident shard v1";
  for (size_t i = 0; i + sizeof kText - 1 <= n; ++i)
    if (std::memcmp(buf + i, kText, sizeof kText - 1) == 0) return true;
  return false;
}

void cache_directory(const char* dir, uint8_t tier) {
  index_directory(dir, tier);
  overlay_abi_preflight(dir);
}

// Only logs. It looks beside this build's own directory for other "cg" directories that hold
// shards, which explains an empty index when the shards were built under another hash.
void hash_check(const char* compiler) {
  char parent[700];
  std::snprintf(parent, sizeof parent, "%s/%s/%s/%s", g_ovl.cache_root, g_ovl.game_id, compiler, overlay_arch_abi());
  char own[64];
  // This must stay the same format as the last path component in overlay_cache_dir_path. If only
  // one of them changed, the build's own directory would be reported as a mismatch.
  std::snprintf(own, sizeof own, "cg%u_%08x_gc%08x_f%u", OVERLAY_CODEGEN_VERSION, OVERLAY_CODEGEN_HASH,
                g_ovl.config_hash, OVERLAY_FLAVOR);
  DIR* d = opendir(parent);
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, "cg", 2) != 0 || std::strcmp(e->d_name, own) == 0) continue;
    char sub[1024];
    std::snprintf(sub, sizeof sub, "%s/%s", parent, e->d_name);
    DIR* s = opendir(sub);
    if (!s) continue;
    bool has = false;
    while (dirent* f = readdir(s)) {
      const size_t n = std::strlen(f->d_name);
      if (n > 4 && std::strchr(f->d_name, '_') && std::strcmp(f->d_name + n - 4, ".dll") == 0) has = true;
    }
    closedir(s);
    if (has)
      overlay_log(
          "*** OVERLAY CACHE HASH MISMATCH: this build reads %s/%s but shards exist under %s/%s. The autocompile is "
          "writing to a DIFFERENT codegen/config hash than this runtime reads -> ALL overlays run INTERPRETED (slow). "
          "Fix PSX_OVERLAY_AUTOCOMPILE_CMD's --recompiler/--runtime-include to match THIS build's framework.",
          compiler, own, compiler, e->d_name);
  }
  closedir(d);
}

// Expects cleared indexes and zeroed per-shard counts, because it only prepends to chains and
// increments. A shard without a readable manifest stays in the table with manifest_ok 0 and
// contributes no functions.
void index_functions() {
  if (g_functions.capacity() == 0) g_functions.reserve(1024);
  for (int32_t si = 0; si < g_shard_count && !g_function_index_overflow; ++si) {
    ShardIndexEntry& s = g_shards[si];
    char manifest_path[800];
    Manifest m{};
    if (!overlay_sidecar_path(s.path, ".ranges", manifest_path, sizeof manifest_path) ||
        !overlay_manifest_read(manifest_path, &m))
      continue;
    // The directory and the manifest each state the address segment. When they disagree, none of
    // the shard's functions are indexed.
    if (m.segment != s.segment) {
      overlay_log("manifest %s names segment 0x%08X, its directory 0x%08X -- left to the interpreter", manifest_path,
                  m.segment, s.segment);
      overlay_manifest_free(&m);
      continue;
    }
    s.manifest_ok = 1;
    s.manifest_count = m.count;
    for (int32_t i = 0; i < m.count; ++i) {
      const ManifestEntry& e = m.entries[i];
      if (!e.active || e.range_count <= 0) continue;
      // Counts the page links first, so that a function is entered whole or not at all. A range at
      // 0x80010FFC of 8 bytes ends at physical 0x11003 and touches pages 0x10 and 0x11, which
      // makes two links.
      size_t links = 0;
      for (int32_t r = 0; r < e.range_count; ++r) {
        const uint32_t p = e.range_start[r] & 0x1FFFFFFFu;
        links += ((p + e.range_len[r] - 1) >> 12) - (p >> 12) + 1;
      }
      if (g_functions.size() >= static_cast<size_t>(OVERLAY_FUNC_CAP) ||
          g_region_links.size() + links > kRegionLinkCap) {
        g_function_index_overflow = true;
        // Leaves only the entry loop, so the manifest is still freed below; the overflow flag then
        // ends the shard loop.
        break;
      }
      overlay_entry_mark(e.addr);
      const int32_t fi = static_cast<int32_t>(g_functions.size());
      OverlayFunction f{};
      f.shard = si;
      f.entry = e;
      // 255 is neither of the two cached results (0 passed, 1 failed), so the first validation has
      // to compute the CRC.
      f.validation = 255;
      f.next_in_shard = g_shard_funcs[si];
      g_shard_funcs[si] = fi;
      ++s.functions_indexed;
      // Hashes the physical address, so the same code reached through different segments shares a
      // chain. overlay_function_bucket_head must use the same formula. New functions go to the
      // head, so shards indexed later are met first.
      const uint32_t slot = ((e.addr & 0x1FFFFFFFu) * OVERLAY_HASH_MUL) & 0xFFFFu;
      f.next_in_bucket = g_bucket[slot];
      g_bucket[slot] = fi;
      g_functions.push_back(f);
      for (int32_t r = 0; r < e.range_count; ++r) {
        const uint32_t p = e.range_start[r] & 0x1FFFFFFFu;
        ram_overlay_pages_mark(p, e.range_len[r]);
        for (uint32_t pg = p >> 12; pg <= ((p + e.range_len[r] - 1) >> 12); ++pg) {
          const uint32_t page = pg > 2047 ? 2047 : pg;
          native_page_mark(page);
          g_region_links.push_back({fi, g_region_head[page]});
          g_region_head[page] = static_cast<int32_t>(g_region_links.size() - 1);
        }
      }
    }
    overlay_manifest_free(&m);
  }
}

}  // namespace

// ---- names ----------------------------------------------------------------------------

bool hex8_parse(const char* text, uint32_t* out) {
  // Needs exactly eight digits but accepts longer text after them. A terminating zero is not a hex
  // digit, so short text stops the loop before anything beyond it is read; *out changes only on
  // success.
  uint32_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    if (!is_hex(c)) return false;
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  *out = v;
  return true;
}

bool overlay_shard_name_parse(const char* name, uint32_t* out_region, uint32_t* out_tag) {
  const size_t n = std::strlen(name);
  // Two forms are accepted: two 8-digit fields (8+1+8+4 = 21 characters) or three (8+1+8+1+8+4 =
  // 30). The length test comes first so that the fixed offsets below stay inside the name.
  if (n != 21 && n != 30) return false;
  if (name[8] != '_' || std::strcmp(name + n - 4, ".dll") != 0) return false;
  uint32_t region = 0, tag = 0, third = 0;
  if (!hex8_parse(name, &region) || !hex8_parse(name + 9, &tag)) return false;
  // The third field is checked for form but not returned.
  if (n == 30 && (name[17] != '_' || !hex8_parse(name + 18, &third))) return false;
  if (out_region) *out_region = region;
  if (out_tag) *out_tag = tag;
  return true;
}

// Derives the segment from the last path component, ignoring trailing slashes and letter case:
// ".../seg-kseg1/" gives 0xA0000000. Any other name means 0x80000000, the segment of shards lying
// directly in the cache directory.
uint32_t overlay_dir_segment(const char* dir) {
  size_t n = std::strlen(dir);
  while (n > 0 && dir[n - 1] == '/') --n;
  size_t b = n;
  while (b > 0 && dir[b - 1] != '/') --b;
  if (n - b == 9) {
    if (strncasecmp(dir + b, "seg-kuseg", 9) == 0) return 0x00000000u;
    if (strncasecmp(dir + b, "seg-kseg1", 9) == 0) return 0xA0000000u;
  }
  return 0x80000000u;
}

// Replaces ".dll" by the suffix. False means either another extension or a result that did not
// fit, and in the second case out holds a cut path that must not be used.
bool overlay_sidecar_path(const char* dll_path, const char* suffix, char* out, size_t size) {
  const size_t n = std::strlen(dll_path);
  if (n < 4 || std::strcmp(dll_path + n - 4, ".dll") != 0) return false;
  return std::snprintf(out, size, "%.*s%s", static_cast<int>(n - 4), dll_path, suffix) < static_cast<int>(size);
}

void overlay_cache_dir_path(const char* compiler, char* out, size_t size) {
  std::snprintf(out, size, "%s/%s/%s/%s/cg%u_%08x_gc%08x_f%u", g_ovl.cache_root, g_ovl.game_id, compiler,
                overlay_arch_abi(), OVERLAY_CODEGEN_VERSION, OVERLAY_CODEGEN_HASH, g_ovl.config_hash, OVERLAY_FLAVOR);
}

// ---- manifests ---------------------------------------------------------------------------

bool manifest_entry_valid(const ManifestEntry* e) {
  // The strict check of one function: one to OVERLAY_MAX_RANGES ranges, word-aligned, inside 8
  // MiB, not overlapping, and one of them holding the entry address. The entry may use any of
  // three segments, but ranges must be written as 0x80000000 addresses.
  if (!e->active || e->range_count < 1 || e->range_count > OVERLAY_MAX_RANGES) return false;
  const uint32_t seg = e->addr & 0xE0000000u, p = e->addr & 0x1FFFFFFFu;
  if (seg != 0 && seg != 0x80000000u && seg != 0xA0000000u) return false;
  if (p >= 0x800000u || (p & 3)) return false;
  bool contains = false;
  for (int32_t i = 0; i < e->range_count; ++i) {
    const uint32_t s = e->range_start[i], len = e->range_len[i];
    if (s < 0x80000000u || s > 0x807FFFFFu || (s & 3) || len < 4 || (len & 3)) return false;
    const uint32_t ps = s & 0x1FFFFFFFu;
    if (static_cast<uint64_t>(ps) + len > 0x800000u) return false;
    for (int32_t j = 0; j < i; ++j) {
      const uint32_t qs = e->range_start[j] & 0x1FFFFFFFu;
      // Ranges may touch but not overlap. After 0x80010000 with length 0x10, a range at 0x80010008
      // is refused, while one at 0x80010010 passes because 0x10010 < 0x10010 is false.
      if (ps < qs + e->range_len[j] && qs < ps + len) return false;
    }
    if (p >= ps && p - ps < len) contains = true;
  }
  return contains;
}

// Frees the array that overlay_manifest_read allocated and leaves an empty manifest, so a second
// call does no harm.
void overlay_manifest_free(Manifest* m) {
  std::free(m->entries);
  *m = Manifest{};
  m->segment = 0x80000000u;
}

// Far above the manifest of the largest shard (one short line per function).
constexpr uint64_t kManifestMaxBytes = 32ull << 20;

// All or nothing: one bad line refuses the whole file and leaves *out empty. It overwrites *out
// without freeing it, so a manifest still holding entries must be freed first. After success the
// caller owns the entries and releases them with overlay_manifest_free.
bool overlay_manifest_read(const char* path, Manifest* out) {
  *out = Manifest{};
  out->segment = 0x80000000u;
  // A FIFO, device or folder under the name would block or never end: only a
  // regular file of a bounded size is read.
  const UserFile file = user_file_read(path, kManifestMaxBytes);
  if (file.status != UserFileStatus::ok) {
    if (file.status != UserFileStatus::missing) overlay_log("manifest refused: %s", file.message.c_str());
    return false;
  }
  std::vector<ManifestEntry> entries;
  uint32_t segment = 0x80000000u;
  bool seen_s = false, has_pair = false, error = false;
  uint64_t pair = 0;
  int32_t provenance = 0;
  bool seen_provenance = false;
  std::string line;
  // Returns false for a malformed line and true for one that was used or ignored. Unknown lines
  // are ignored, including words that merely begin with a record letter, such as "Foo".
  auto handle = [&](std::string& l) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.size() > 128) return false;
    for (char ch : l)
      if (ch == 0 || static_cast<unsigned char>(ch) >= 0x80) return false;
    const char* p = l.c_str();
    while (is_blank(*p)) ++p;
    static const char kProv[] = "# quillrune overlay provenance ";
    if (std::strncmp(p, kProv, sizeof kProv - 1) == 0) {
      // An unknown provenance text, or a second provenance line even if identical, gives -1; a
      // manifest without such a line keeps 0.
      int32_t v = -1;
      if (!seen_provenance) {
        if (std::strcmp(p, "# quillrune overlay provenance hosted-v1") == 0) v = 1;
        else if (std::strcmp(p, "# quillrune overlay provenance orphan-v1") == 0) v = 2;
      }
      seen_provenance = true;
      provenance = v;
      return true;
    }
    const char k = *p;
    if ((k != 'S' && k != 'F' && k != 'R' && k != 'P') || !(p[1] == 0 || is_blank(p[1]))) return true;
    ++p;
    while (is_blank(*p)) ++p;
    uint64_t a = 0, b = 0;
    switch (k) {
      case 'S':
        if (!read_hex(p, 8, &a) || *p) return false;
        // The segment may be given once and only before the first function, because each F line is
        // checked against it as it is read.
        if (seen_s || !entries.empty()) return false;
        if (a != 0 && a != 0x80000000u && a != 0xA0000000u) return false;
        segment = static_cast<uint32_t>(a);
        seen_s = true;
        return true;
      case 'F': {
        if (!read_hex(p, 8, &a) || !read_hex(p, 8, &b) || *p) return false;
        if ((static_cast<uint32_t>(a) & 0xE0000000u) != segment) return false;
        ManifestEntry e{};
        e.addr = static_cast<uint32_t>(a);
        e.guard_crc = static_cast<uint32_t>(b);
        e.active = 1;
        entries.push_back(e);
        return true;
      }
      case 'R':
        if (!read_hex(p, 8, &a) || !read_hex(p, 8, &b) || *p) return false;
        if (b == 0) return false;
        // A range belongs to the function line before it. One that comes before any function is
        // checked for form and then dropped.
        if (entries.empty()) return true;
        {
          ManifestEntry& e = entries.back();
          if (e.range_count >= OVERLAY_MAX_RANGES) return false;
          e.range_start[e.range_count] = static_cast<uint32_t>(a);
          e.range_len[e.range_count] = static_cast<uint32_t>(b);
          ++e.range_count;
        }
        return true;
      case 'P':
        if (has_pair || !read_hex(p, 16, &a) || *p) return false;
        has_pair = true;
        pair = a;
        return true;
    }
    return true;
  };
  // Tells whether an unfinished line is pending, so that a last line without a newline is still
  // handled after the loop.
  bool any = false;
  for (const char c : file.data) {
    any = true;
    if (c == '\n') {
      if (!handle(line)) error = true;
      line.clear();
      any = false;
      if (error) break;
    } else {
      line.push_back(static_cast<char>(c));
      // Stops collecting early, so a file without newlines cannot grow the line buffer to the size
      // of the file.
      if (line.size() > 160) {
        error = true;
        break;
      }
    }
  }
  if (!error && any && !handle(line)) error = true;
  if (error || entries.empty() || !manifest_entry_valid(&entries.back())) return false;
  std::unordered_set<uint32_t> addresses;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ManifestEntry& e = entries[i];
    if (e.range_count < 1) return false;
    const uint32_t p = e.addr & 0x1FFFFFFFu;
    bool contains = false;
    for (int32_t r = 0; r < e.range_count; ++r) {
      const uint32_t ps = e.range_start[r] & 0x1FFFFFFFu;
      if (ps > 0x7FFFFFu || static_cast<uint64_t>(ps) + e.range_len[r] > 0x800000u) return false;
      if (p >= ps && p - ps < e.range_len[r]) contains = true;
    }
    if (!contains) return false;
    // Physical addresses must be unique within a manifest, so one shard cannot list two functions
    // for the same entry.
    if (!addresses.insert(p).second) return false;
  }
  out->entries = static_cast<ManifestEntry*>(std::malloc(entries.size() * sizeof(ManifestEntry)));
  if (!out->entries) return false;
  std::memcpy(out->entries, entries.data(), entries.size() * sizeof(ManifestEntry));
  out->count = static_cast<int32_t>(entries.size());
  out->segment = segment;
  out->pair_id = pair;
  out->has_pair = has_pair;
  out->provenance = provenance;
  return true;
}

// ---- preflight, scan, preload ---------------------------------------------------------------

int32_t overlay_abi_preflight(const char* dir) {
  // Opens each shard lying directly in dir and drops it from the table unless its overlay_abi
  // export returns this build's version. The marker file skips all of this on later scans; its
  // name carries the ABI version, so another version checks again.
  char marker[800];
  std::snprintf(marker, sizeof marker, "%s/.abi_%08x.ok", dir, OVERLAY_ABI_VERSION);
  if (access(marker, F_OK) == 0) return 0;
  int rejected = 0, kept = 0;
  for (int32_t i = 0; i < g_shard_count;) {
    ShardIndexEntry& s = g_shards[i];
    const size_t dl = std::strlen(dir);
    // The last test excludes shards in the seg- subdirectories, which get a preflight and a marker
    // of their own.
    const bool in_dir = std::strncmp(s.path, dir, dl) == 0 && s.path[dl] == '/' && !std::strchr(s.path + dl + 1, '/');
    if (!in_dir) {
      ++i;
      continue;
    }
    char why[256];
    bool ok = false;
    if (void* h = overlay_shard_open(s.path, why, sizeof why)) {
      auto abi = reinterpret_cast<OverlayAbiFn>(dlsym(h, "overlay_abi"));
      ok = abi && abi(0, 0, 0) == OVERLAY_ABI_VERSION;
      overlay_shard_close(h);
    } else {
      overlay_log("abi preflight: %s refused: %s", s.path, why);
    }
    if (ok) {
      ++kept;
      ++i;
    } else {
      ++rejected;
      // Moves the last entry into the gap without advancing i, so the moved shard is examined
      // next. With A, B, C and B refused, C lands at position 1 and the count becomes 2. Positions
      // change here, so no function may refer to them yet.
      g_shards[i] = g_shards[--g_shard_count];
    }
  }
  if (rejected) {
    overlay_log("abi preflight: rejected %d stale DLL(s), kept %d in %s", rejected, kept, dir);
    // No marker is written after a rejection, so the next scan checks this directory again.
    return rejected;
  }
  if (kept) {
    // Written only for a directory that exists and holds shards we trust.
    const int fd = open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  return 0;
}

void overlay_cache_scan() {
  static const struct {
    const char* name;
    uint8_t tier;
  } kTiers[] = {{"gcc", 2}, {"tcc", 1}};
  for (const auto& t : kTiers) {
    char dir[700], sub[720];
    overlay_cache_dir_path(t.name, dir, sizeof dir);
    cache_directory(dir, t.tier);
    std::snprintf(sub, sizeof sub, "%s/seg-kuseg", dir);
    cache_directory(sub, t.tier);
    std::snprintf(sub, sizeof sub, "%s/seg-kseg1", dir);
    cache_directory(sub, t.tier);
  }
  // Entries survive from earlier scans, so their counts must return to zero before index_functions
  // increments them. Other state, such as suppressed and load_failed, is kept.
  for (int32_t i = 0; i < g_shard_count; ++i) {
    g_shards[i].resident = resident_marker(g_shards[i].path) ? 1 : 0;
    g_shards[i].functions_indexed = 0;
    g_shards[i].manifest_ok = 0;
    g_shards[i].manifest_count = 0;
  }
  functions_clear();
  index_functions();
  // Has to follow functions_clear, which erased the entry bits of the candidates along with those
  // of the indexed functions.
  overlay_entry_mark_candidates();
  if (g_shard_count == 0) {
    hash_check("gcc");
    hash_check("tcc");
  }
  const char* inv = std::getenv("PSX_OVERLAY_CACHE_INVENTORY");
  if (inv && *inv && *inv != '0') {
    std::fprintf(stderr, "overlay cache scan: %d shared library file(s) indexed [arch=%s]\n", g_shard_count,
                 overlay_arch_abi());
    for (int32_t i = 0; i < g_shard_count; ++i) {
      const char* base = std::strrchr(g_shards[i].path, '/');
      std::fprintf(stderr, "  [%d] %s (region=0x%08X, functions=%d%s)\n", i, base ? base + 1 : g_shards[i].path,
                   g_shards[i].region, g_shards[i].functions_indexed, g_shards[i].resident ? ", BIOS-resident" : "");
    }
    std::fflush(stderr);
  }
}

void overlay_resident_preload() {
  int shards = 0, candidates = 0;
  for (int32_t i = 0; i < g_shard_count; ++i) {
    const ShardIndexEntry& s = g_shards[i];
    // Comparing the two counts leaves out a shard that was only partly indexed because a cap was
    // reached.
    if (!s.resident || s.manifest_count < 1 || s.manifest_count != s.functions_indexed || s.suppressed) continue;
    if (overlay_path_loaded(s.path)) continue;
    const int32_t n = overlay_dll_load(s.path, nullptr);
    if (n > 0) {
      ++shards;
      candidates += n;
    }
  }
  if (shards) overlay_log("preloaded %d exact-guarded BIOS resident shard(s), %d candidates", shards, candidates);
}

// Does nothing while the runtime is inactive or loading is frozen. The preload needs the resident
// flags and counts the scan sets, so it comes second.
void overlay_cache_rescan() {
  if (!overlay_active() || g_ovl.load_freeze) return;
  overlay_cache_scan();
  overlay_resident_preload();
  overlay_load_gen_bump();
}

// Functions hold positions in the shard table, so both are emptied together.
void overlay_cache_reset() {
  g_shard_count = 0;
  functions_clear();
}

// ---- index access --------------------------------------------------------------------------

int32_t overlay_shard_count() {
  return g_shard_count;
}

// Null for an index out of range. An index or pointer should not be kept across a scan, because
// the preflight may put another shard in that position.
const ShardIndexEntry* overlay_shard_at(int32_t index) {
  return index >= 0 && index < g_shard_count ? &g_shards[index] : nullptr;
}

ShardIndexEntry* overlay_shard_mut(int32_t index) {
  return index >= 0 && index < g_shard_count ? &g_shards[index] : nullptr;
}

// Paths compare byte-exactly: a name that differs only in case is another
// file on this system.
int32_t overlay_shard_index_of(const char* path) {
  for (int32_t i = 0; i < g_shard_count; ++i)
    if (std::strcmp(g_shards[i].path, path) == 0) return i;
  return -1;
}

int32_t overlay_function_count() {
  return static_cast<int32_t>(g_functions.size());
}

int32_t overlay_lazy_manifest_count() {
  return overlay_function_count();
}

bool overlay_lazy_manifest_overflow() {
  return g_function_index_overflow;
}

// Expects an address already masked to 29 bits. A chain can mix different addresses with the same
// hash, so the caller must compare each entry's address.
int32_t overlay_function_bucket_head(uint32_t phys) {
  return g_bucket[(phys * OVERLAY_HASH_MUL) & 0xFFFFu];
}

OverlayFunction* overlay_function_at(int32_t index) {
  return index >= 0 && static_cast<size_t>(index) < g_functions.size() ? &g_functions[index] : nullptr;
}

// Ignores misaligned addresses and those past 8 MiB. Example: 0x80010084 is physical 0x10084, so
// word 0x201 (p >> 7) gets bit 1. Single bits are never cleared, only the whole map by
// functions_clear.
void overlay_entry_mark(uint32_t addr) {
  const uint32_t p = addr & 0x1FFFFFFFu;
  if ((p & 3) || p >= 0x800000u) return;
  g_entry_bits[p >> 7] |= 1u << ((p >> 2) & 31);
  native_page_mark(p >> 12);
}

void overlay_native_pages_mark(uint32_t phys, uint32_t len) {
  phys &= 0x1FFFFFFFu;
  if (len == 0 || phys >= 0x800000u) return;
  for (uint32_t pg = phys >> 12; pg <= ((phys + len - 1) >> 12); ++pg) native_page_mark(pg);
}

// A set bit only says that some entry was marked at this address; whether its code still matches
// is decided by validation.
bool overlay_entry_marked(uint32_t addr) {
  if (!overlay_active()) return false;
  const uint32_t p = addr & 0x1FFFFFFFu;
  if ((p & 3) || p >= 0x800000u) return false;
  return (g_entry_bits[p >> 7] >> ((p >> 2) & 31)) & 1u;
}

int overlay_page_has_native(uint32_t phys) {
  if (!overlay_active()) return 0;
  phys &= 0x1FFFFFFFu;
  if (phys >= 0x800000u) return 0;
  const uint32_t page = phys >> 12;
  return (g_native_pages[page >> 5] >> (page & 31)) & 1u;
}

// Returns whether live code matches the manifest, and remembers the answer for as long as the
// generation sum of its ranges stays the same.
bool overlay_function_validate(OverlayFunction* f) {
  // The manifest reader applies this strict check to the last entry of a file alone, so every
  // function gets it here before its ranges are used.
  if (!manifest_entry_valid(&f->entry)) return false;
  const int32_t sum = overlay_ranges_gen(f->entry.range_start, f->entry.range_len, f->entry.range_count);
  if (f->validation == 1 && sum == f->gen_sum) return false;
  if (f->validation == 0 && sum == f->gen_sum) return true;
  f->gen_sum = sum;
  uint32_t crc = 0;
  bool ok = overlay_ranges_crc(f->entry.range_start, f->entry.range_len, f->entry.range_count, &crc);
  // Only a fresh computation updates last_crc; the cached returns above leave the earlier value.
  g_ovl.last_crc = ok ? crc : 0;
  // The code check runs only once the CRC has matched.
  ok = ok && crc == f->entry.guard_crc &&
       overlay_guard_code_check(f->entry.range_start, f->entry.range_len, f->entry.range_count);
  f->validation = ok ? 0 : 1;
  return ok;
}

// Marks the pages of every indexed range again and forgets cached validation results, so the next
// validation of each function computes its CRC anew.
void overlay_function_pages_mark() {
  for (OverlayFunction& f : g_functions) {
    f.validation = 255;
    for (int32_t r = 0; r < f.entry.range_count; ++r)
      ram_overlay_pages_mark(f.entry.range_start[r] & 0x1FFFFFFFu, f.entry.range_len[r]);
  }
}
