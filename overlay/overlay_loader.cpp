// The shard loader: opens a shard under the cache root, checks it against its
// manifest and its exports, hands it the host table and registers one
// candidate per guarded function; and the lazy load on a dispatch miss.
//
// Shards are ELF shared objects opened with dlopen(RTLD_NOW | RTLD_LOCAL).
// Each is opened through a descriptor that was checked first (canonical path
// under the canonical cache root, owned by this user, not writable by
// others), so the file that was checked is the file that is mapped.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/pages.h"
#include "core/checksum.h"
#include "overlay/overlay_diag.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_warm.h"
#include "platform/module_file.h"
#include "core/hooks/netplay_session.h"

namespace {

// A candidate's index here is its identity: the exact table, the next_same_addr chains and the
// range links all store indices, not pointers. Entries are appended and stay where they are until
// overlay_loader_reset empties the table and what refers to it.
std::vector<OverlayCandidate> g_cands;  // CAND_CAP reserved on first use
// One slot of an open-addressed hash table with linear probing. `first` is the index of the best
// candidate at that address; the others follow through next_same_addr.
struct ExactSlot {
  uint32_t addr;  // physical + 1 (0 = empty), so address 0 has a slot too
  int32_t first;
};
ExactSlot* g_exact = nullptr;  // 65,536 slots, allocated on first use

// Paths whose load is settled, including duplicates that reused an earlier pair. The list just
// grows between resets, so overlay_load_region uses its size as a stamp for the `loaded` flag it
// caches per shard.
std::vector<std::string> g_loaded_paths;
// Counts the loads that registered at least one candidate, and doubles as the owner number of the
// next load.
uint32_t g_loads = 0;
// Indexed by a candidate's owner number; null where no load with candidates holds the number.
OverlayFlushFn g_owner_flush[MAX_LOADED_DLLS];
uint32_t g_unregistered_funcs = 0;
uint64_t g_candidate_overflow = 0;
uint64_t g_pair_aliases = 0;
uint64_t g_load_us_total = 0, g_load_us_max = 0, g_load_us_last = 0;
int32_t g_file_found = 0;
std::vector<uint32_t> g_regions_checked;

// The range index: per 4 KiB page of the first 8 MiB a list of the
// candidates whose ranges touch it (links allocated on first use).
constexpr int32_t kRangePages = 2048, kRangeLinkCap = 262144;
struct RangeLink {
  int32_t cand, next;
};
// Link indices, -1 for an empty page. The tail makes appending cheap and lets range_index_add see
// at once whether the current candidate is on the page already.
int32_t g_page_head[kRangePages], g_page_tail[kRangePages];
RangeLink* g_links = nullptr;
int32_t g_range_links = 0;
// Set once a link could not be stored. From then on the page lists are incomplete, so a
// candidate's absence from a page proves nothing.
bool g_range_overflow = false;

// The arrays start out zeroed, which would read as link 0 on every page, so they must be filled
// with -1 before first use.
bool g_range_ready = false;
void range_index_clear() {
  for (int32_t p = 0; p < kRangePages; ++p) g_page_head[p] = g_page_tail[p] = -1;
  g_range_links = 0;
  g_range_overflow = false;
  g_range_ready = true;
}

// Links candidate ci to the pages its ranges touch. A range at 0x1FF0 of length 0x20 ends at
// 0x200F, so it goes on pages 1 and 2. Pages past the table are left out. The links of one
// candidate must be added in one go, because duplicates are found by looking at the page's tail
// alone.
void range_index_add(int32_t ci, const OverlayCandidate& c) {
  if (!g_range_ready) range_index_clear();
  for (int32_t r = 0; r < c.range_count; ++r) {
    const uint32_t first = c.range_start[r] >> 12, last = (c.range_start[r] + c.range_len[r] - 1) >> 12;
    for (uint32_t page = first; page <= last && page < static_cast<uint32_t>(kRangePages); ++page) {
      // A page touched by two ranges of one candidate holds it once.
      if (g_page_tail[page] >= 0 && g_links && g_links[g_page_tail[page]].cand == ci) continue;
      if (!g_links) g_links = static_cast<RangeLink*>(std::malloc(sizeof(RangeLink) * kRangeLinkCap));
      if (!g_links || g_range_links >= kRangeLinkCap) {
        g_range_overflow = true;
        return;
      }
      const int32_t l = g_range_links++;
      g_links[l] = RangeLink{ci, -1};
      if (g_page_tail[page] >= 0)
        g_links[g_page_tail[page]].next = l;
      else
        g_page_head[page] = l;
      g_page_tail[page] = l;
    }
  }
}

// What a fully registered shard contained, kept so that a second copy of the same pair can be
// recognized and reuse the first one's candidates.
struct PairRecord {
  uint64_t pair_id;
  std::vector<ManifestEntry> entries;
  uint8_t tier;
  int32_t provenance;
};
std::vector<PairRecord> g_pairs;

char g_root_canonical[PATH_MAX];
// Failure is cached as well as success, so an unusable root is logged once and stays refused until
// a reset clears this flag.
bool g_root_checked = false;
bool g_root_ok = false;

// Entry addresses must match with their segment bits, while range starts are compared as physical
// addresses: ranges at 0x80010000 and 0xA0010000 are equal, entries at those addresses are not.
// Ranges must also come in the same order.
bool entries_equal(const ManifestEntry& a, const ManifestEntry& b) {
  if (a.addr != b.addr || a.guard_crc != b.guard_crc || a.active != b.active || a.range_count != b.range_count)
    return false;
  for (int32_t i = 0; i < a.range_count; ++i)
    if ((a.range_start[i] & 0x1FFFFFFFu) != (b.range_start[i] & 0x1FFFFFFFu) || a.range_len[i] != b.range_len[i])
      return false;
  return true;
}

// Index of the recorded pair, or -1. An equal pair_id is not enough: tier, provenance and every
// entry, in order, must match too, since a hit means that the new shard's functions are not
// registered.
int32_t pair_find(uint8_t tier, int32_t provenance, uint64_t pair_id, const ManifestEntry* entries, int32_t count) {
  for (size_t i = 0; i < g_pairs.size(); ++i) {
    const PairRecord& p = g_pairs[i];
    if (p.pair_id != pair_id || p.tier != tier || p.provenance != provenance ||
        p.entries.size() != static_cast<size_t>(count))
      continue;
    bool same = true;
    for (int32_t e = 0; e < count && same; ++e) same = entries_equal(p.entries[e], entries[e]);
    if (same) return static_cast<int32_t>(i);
  }
  return -1;
}

// Compiler tier from the path's folder names: 2 for a component "gcc", 1 for "tcc", otherwise 0,
// ignoring case. The component must be exactly three letters, so "gcc12" does not count. A "tcc"
// does not end the search, because a later "gcc" outranks it.
uint8_t path_tier(const char* path) {
  uint8_t tier = 0;
  const char* p = path;
  while (*p) {
    const char* e = p;
    while (*e && *e != '/') ++e;
    if (e - p == 3 && strncasecmp(p, "gcc", 3) == 0) return 2;
    if (e - p == 3 && strncasecmp(p, "tcc", 3) == 0) tier = 1;
    p = *e ? e + 1 : e;
  }
  return tier;
}

// The names of the shard's exported functions "func_XXXXXXXX", from the
// dynamic symbol table of the ELF file behind fd.
bool elf_func_exports(int fd, std::vector<std::string>* out) {
  Elf64_Ehdr eh;
  // pread leaves the descriptor's file offset alone, which matters because the descriptor may be
  // the one a live module was mapped through.
  if (pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh)) return false;
  // The section header size must equal the struct's, as the table is read straight into an array
  // of it; the bound on the count limits the allocation.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shnum > 4096)
    return false;
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  const ssize_t want = static_cast<ssize_t>(sh.size() * sizeof(Elf64_Shdr));
  if (pread(fd, sh.data(), static_cast<size_t>(want), static_cast<off_t>(eh.e_shoff)) != want) return false;
  for (const Elf64_Shdr& s : sh) {
    if (s.sh_type != SHT_DYNSYM || s.sh_link >= sh.size() || s.sh_entsize != sizeof(Elf64_Sym)) continue;
    const Elf64_Shdr& strs = sh[s.sh_link];
    // The sizes come from the file, so they are bounded before memory is allocated for them.
    if (s.sh_size > (64u << 20) || strs.sh_size > (64u << 20)) return false;
    std::vector<Elf64_Sym> syms(s.sh_size / sizeof(Elf64_Sym));
    // The extra zero byte ends the last name even when the string table itself does not.
    std::vector<char> names(strs.sh_size + 1, 0);
    const ssize_t sb = static_cast<ssize_t>(syms.size() * sizeof(Elf64_Sym));
    if (pread(fd, syms.data(), static_cast<size_t>(sb), static_cast<off_t>(s.sh_offset)) != sb) return false;
    if (pread(fd, names.data(), strs.sh_size, static_cast<off_t>(strs.sh_offset)) !=
        static_cast<ssize_t>(strs.sh_size))
      return false;
    for (const Elf64_Sym& sym : syms) {
      // Undefined symbols are imports, and a name offset past the string table would point outside
      // `names`.
      if (sym.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_name >= strs.sh_size)
        continue;
      const char* n = names.data() + sym.st_name;
      // Thirteen characters are "func_" plus eight digits. Whether those are hexadecimal is left
      // to hex8_parse in overlay_dll_load.
      if (std::strncmp(n, "func_", 5) == 0 && std::strlen(n) == 13) out->emplace_back(n);
    }
    return true;
  }
  return false;
}

// calloc leaves every slot at addr 0, which means empty. Reserving the full capacity up front
// keeps pointers into g_cands valid while candidates are added, because overlay_candidate_add
// refuses to go past CAND_CAP.
void exact_init() {
  if (!g_exact) {
    g_exact = static_cast<ExactSlot*>(std::calloc(65536, sizeof(ExactSlot)));
    g_cands.reserve(CAND_CAP);
  }
}

// Files a stored candidate under its address. It writes next_same_addr in g_cands, so the
// candidate must be in the table already.
void exact_insert(int32_t ci) {
  exact_init();
  if (!g_exact) return;
  OverlayCandidate& c = g_cands[ci];
  uint32_t slot = (c.addr * OVERLAY_HASH_MUL) & 0xFFFFu;
  for (int probes = 0; probes < 65536; ++probes, slot = (slot + 1) & 0xFFFFu) {
    ExactSlot& s = g_exact[slot];
    if (s.addr == 0) {
      // Physical addresses have at most 29 bits, so adding 1 cannot wrap to the empty mark.
      s.addr = c.addr + 1;
      s.first = ci;
      return;
    }
    // The slot belongs to another address; the search goes on to the next slot, wrapping at the
    // end. overlay_exact_first must probe in the same order to find it.
    if (s.addr != c.addr + 1) continue;
    // Highest tier first; a newcomer leads the members of its own tier.
    if (c.tier >= g_cands[s.first].tier) {
      c.next_same_addr = s.first;
      s.first = ci;
      return;
    }
    // Walks past the members of a higher tier. With tiers 2, 1, 0 in the chain, a new tier 1
    // candidate lands right after the 2 and ahead of the older 1.
    int32_t prev = s.first;
    while (g_cands[prev].next_same_addr >= 0 && g_cands[g_cands[prev].next_same_addr].tier > c.tier)
      prev = g_cands[prev].next_same_addr;
    c.next_same_addr = g_cands[prev].next_same_addr;
    g_cands[prev].next_same_addr = ci;
    return;
  }
}

bool root_canonical() {
  if (!g_root_checked) {
    g_root_checked = true;
    g_root_ok = realpath(g_ovl.cache_root, g_root_canonical) != nullptr;
    if (!g_root_ok) overlay_log("publication rejected: cache root %s does not canonicalize", g_ovl.cache_root);
  }
  return g_root_ok;
}

// True when canonical lies strictly below the canonical root; byte-exact.
bool under_root(const char* canonical) {
  if (!root_canonical()) return false;
  size_t n = std::strlen(g_root_canonical);
  while (n > 1 && g_root_canonical[n - 1] == '/') --n;
  // The slash after the prefix is required, so with a root of /cache the path /cache2/x is not
  // below it, and neither is the root itself.
  return std::strncmp(canonical, g_root_canonical, n) == 0 && canonical[n] == '/' && canonical[n + 1] != 0;
}

uint64_t now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Times one load from construction on. stop() adds to the total, so each path out of a load should
// call it once.
struct LoadTimer {
  uint64_t start = now_us();
  void stop() {
    const uint64_t us = now_us() - start;
    g_load_us_total += us;
    g_load_us_last = us;
    if (us > g_load_us_max) g_load_us_max = us;
  }
};

// Every shard this process has mapped and not closed: the loader knows it by
// the name "/proc/self/fd/N", so its descriptor N stays open (and no other
// file can take that name) for as long as the module lives. The publisher
// thread opens shards too.
struct LiveModule {
  // Device and inode identify the file whatever path it was reached by.
  dev_t dev;
  ino_t ino;
  void* handle;
  int fd;
  // Successful opens not yet matched by overlay_shard_close; the module is unmapped when this
  // reaches 0.
  int refs;
};
std::vector<LiveModule> g_live;
// Guards g_live and g_refused. It is not recursive, so refusal_tell must not be called with it
// held; overlay_shard_open therefore takes it only after its refusals.
std::mutex g_live_mu;
// Shards refused for what their file is (reached through a link, another
// owner's, writable by others, outside the cache): each is told once, on
// its own line, as a refused BIOS module is. Under g_live_mu.
std::vector<std::string> g_refused;

void refusal_tell(const char* path, const char* why) {
  const std::lock_guard<std::mutex> lock(g_live_mu);
  for (const std::string& p : g_refused)
    if (p == path) return;
  g_refused.emplace_back(path);
  std::printf("quillrune: overlay shard %s refused: %s\n", path, why);
  std::fflush(stdout);
}

// Closes the books on a load. A result of 0 leaves the path unlisted, so it counts as not loaded.
// Both a positive count and -1 (a duplicate pair) list it, but only a load that registered
// something advances g_loads and so uses up an owner number.
int32_t finish_load(const char* path, int32_t result, int32_t registered, LoadTimer& timer) {
  timer.stop();
  if (result != 0) {
    overlay_load_gen_bump();
    // The cut at 767 characters matches the 768-byte path buffer in overlay_load_region.
    g_loaded_paths.emplace_back(std::string(path).substr(0, 767));
    if (registered > 0) ++g_loads;
  }
  return result;
}

}  // namespace

const char* overlay_cache_root_canonical() {
  return root_canonical() ? g_root_canonical : nullptr;
}

// Returns a handle that the caller must give back with overlay_shard_close, also when the file was
// mapped before and just gained a reference.
void* overlay_shard_open(const char* path, char* why, size_t why_size) {
  char canonical[PATH_MAX];
  if (!realpath(path, canonical)) {
    std::snprintf(why, why_size, "%s", std::strerror(errno));
    // A link that leads nowhere is refused; a file that is gone is not news.
    struct stat lst;
    // realpath failed but lstat finds something at the path, so the name exists and does not
    // resolve; that is worth telling. If lstat fails too, the reason goes back in `why` alone.
    if (::lstat(path, &lst) == 0) refusal_tell(path, why);
    return nullptr;
  }
  if (!under_root(canonical)) {
    std::snprintf(why, why_size, "not under the cache root");
    refusal_tell(path, why);
    return nullptr;
  }
  // The path as named under the cache root, walked from the root without
  // following a link: a linked root, game or compiler folder is refused, as is
  // a shard that others may write.
  const size_t rn = std::strlen(g_ovl.cache_root);
  const size_t cn = std::strlen(g_root_canonical);
  std::string relative;
  if (rn && std::strncmp(path, g_ovl.cache_root, rn) == 0 && path[rn] == '/')
    relative = path + rn + 1;
  else
    relative = canonical + cn + 1;
  const ModuleFile file = module_file_open(g_ovl.cache_root, relative);
  if (file.fd < 0) {
    std::snprintf(why, why_size, "%s", file.why.c_str());
    refusal_tell(path, why);
    return nullptr;
  }
  const int fd = file.fd;
  const struct stat& st = file.st;
  // Held across the dlopen as well, so two threads opening the same file cannot both miss it in
  // the list and map it twice.
  const std::lock_guard<std::mutex> lock(g_live_mu);
  // A file that is mapped already is that module: opening it again through
  // another descriptor would give the module that descriptor's name as well.
  for (LiveModule& m : g_live)
    if (m.dev == st.st_dev && m.ino == st.st_ino) {
      // The list's own descriptor stays open for the module; the one just opened is surplus.
      close(fd);
      ++m.refs;
      return m.handle;
    }
  std::string failed;
  void* h = module_file_dlopen(fd, &failed);
  if (!h) {
    std::snprintf(why, why_size, "%s", failed.c_str());
    close(fd);
    return nullptr;
  }
  // From here the list owns the descriptor, and overlay_shard_close closes it.
  g_live.push_back({st.st_dev, st.st_ino, h, fd, 1});
  return h;
}

int overlay_shard_fd(void* module) {
  const std::lock_guard<std::mutex> lock(g_live_mu);
  for (const LiveModule& m : g_live)
    if (m.handle == module) return m.fd;
  return -1;
}

void overlay_shard_close(void* module) {
  if (!module) return;
  const std::lock_guard<std::mutex> lock(g_live_mu);
  for (size_t i = 0; i < g_live.size(); ++i) {
    if (g_live[i].handle != module) continue;
    if (--g_live[i].refs == 0) {
      // The module goes before its descriptor: closed the other way round, the number could be
      // taken by another file while the loader still knows this module by it.
      dlclose(module);
      close(g_live[i].fd);
      g_live.erase(g_live.begin() + static_cast<long>(i));
    }
    return;
  }
}

// Returns the number of candidates registered, 0 when the shard is refused, or -1 when it
// duplicates a known pair. It takes over `module` in every case; with null it opens the shard
// itself. The manifest, segment and capacity checks come first because they need no mapped file,
// then the export checks, and only after all of them does the shard get the host table and its
// functions registered.
int32_t overlay_dll_load(const char* path, void* module) {
  // Gives up the adopted module, if there is one, and yields the result 0.
  auto refuse = [&](void* h) {
    if (h) overlay_shard_close(h);
    return 0;
  };
  if (g_loaded_paths.size() >= static_cast<size_t>(MAX_LOADED_DLLS)) {
    overlay_log("*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise MAX_LOADED_DLLS.",
                MAX_LOADED_DLLS, path);
    return refuse(module);
  }
  uint8_t tier = path_tier(path);
  const int32_t shard = overlay_shard_index_of(path);
  // For an indexed shard the tier in the index overrides the one guessed from the path.
  if (shard >= 0) tier = overlay_shard_at(shard)->tier;
  LoadTimer timer;
  char manifest_path[800];
  Manifest m{};
  if (!overlay_sidecar_path(path, ".ranges", manifest_path, sizeof manifest_path) ||
      !overlay_manifest_read(manifest_path, &m) || m.count == 0) {
    overlay_log("no/empty manifest %s — DLL left to interpreter", manifest_path);
    timer.stop();
    return refuse(module);
  }
  char dir[768];
  std::snprintf(dir, sizeof dir, "%s", path);
  if (char* slash = std::strrchr(dir, '/')) *slash = 0;
  const uint32_t dir_segment = overlay_dir_segment(dir);
  // The way out once the manifest has been read: it frees the manifest and stops the timer before
  // the module is released.
  auto fail = [&](void* h) {
    overlay_manifest_free(&m);
    timer.stop();
    return refuse(h);
  };
  if (m.segment != dir_segment) {
    overlay_log("manifest %s names segment 0x%08X, not its directory's 0x%08X -- DLL left to interpreter",
                manifest_path, m.segment, dir_segment);
    return fail(module);
  }
  // A known pair adds no candidates, so it skips the capacity check below, but it still has to
  // pass the ABI, pair and export checks.
  const bool known_pair = m.has_pair && pair_find(tier, m.provenance, m.pair_id, m.entries, m.count) >= 0;
  const int32_t free_slots = CAND_CAP - static_cast<int32_t>(g_cands.size());
  if (shard >= 0 && !known_pair) {
    ShardIndexEntry* s = overlay_shard_mut(shard);
    // With 10 slots left and 12 manifest entries, needed is 12 and the shard is suppressed. With
    // no slots left needed is at least 1, so this branch is always taken.
    const int32_t needed = free_slots > 0 ? m.count : (s->functions_indexed > 0 ? s->functions_indexed : 1);
    if (s->suppressed || needed > free_slots) {
      // The first shortfall marks the shard, counts its functions and logs; later attempts fail
      // quietly, and overlay_load_region skips a suppressed shard.
      if (!s->suppressed) {
        overlay_image_warm_drop(shard, free_slots <= 0);
        s->suppressed = 1;
        g_candidate_overflow += static_cast<uint64_t>(needed);
        overlay_log(
            "*** CANDIDATE TABLE SHORTFALL (%d): suppressing %s (%d manifest candidates, %d slots remain); native "
            "coverage is falling back to the interpreter",
            CAND_CAP, path, needed, free_slots);
      }
      return fail(module);
    }
  }
  void* h = module;
  if (!h) {
    char why[512];
    h = overlay_shard_open(path, why, sizeof why);
    if (!h) {
      overlay_log("LoadLibrary(%s) failed: %s", path, why);
      return fail(nullptr);
    }
  }
  auto abi = reinterpret_cast<OverlayAbiFn>(dlsym(h, "overlay_abi"));
  // A shard without the export reads as 0, which goes through the same mismatch path.
  const uint32_t abi_value = abi ? abi(0, 0, 0) : 0;
  if (abi_value != OVERLAY_ABI_VERSION) {
    overlay_log("ABI/flavor mismatch in %s: dll=0x%X runtime=0x%X — rejecting without pathname deletion", path,
                abi_value, OVERLAY_ABI_VERSION);
    return fail(h);
  }
  auto pair_fn = reinterpret_cast<OverlayPairIdFn>(dlsym(h, "overlay_pair_id"));
  // Both must carry a pair id or neither, and the ids must agree; otherwise the manifest and the
  // shard may come from different publications.
  if ((pair_fn != nullptr) != m.has_pair || (pair_fn && pair_fn() != m.pair_id)) {
    overlay_log("DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)", path);
    return fail(h);
  }
  auto init = reinterpret_cast<OverlayInitFn>(dlsym(h, "overlay_init"));
  if (!init) {
    overlay_log("no overlay_init in %s", path);
    return fail(h);
  }
  // One missing function rejects the whole shard, before anything is registered, so a partial set
  // is not left behind.
  for (int32_t i = 0; i < m.count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "func_%08X", m.entries[i].addr);
    if (!dlsym(h, name)) {
      overlay_log("manifest/export mismatch in %s: missing %s -- rejecting whole DLL", path, name);
      return fail(h);
    }
  }
  auto flush = reinterpret_cast<OverlayFlushFn>(dlsym(h, "overlay_flush_cycles"));
  if (!flush) {
    overlay_log("no ABI-v11 cycle flush export in %s", path);
    return fail(h);
  }
  // The functions are already served by the earlier shard's candidates, so this copy is closed.
  // The -1 still puts its path on the loaded list.
  if (known_pair) {
    ++g_pair_aliases;
    overlay_log("validated duplicate overlay pair in %s -- reusing canonical candidate bundle", path);
    overlay_manifest_free(&m);
    refuse(h);
    return finish_load(path, -1, 0, timer);
  }
  // g_loads moves only when a load registers something, so a load that registers nothing leaves
  // this number to the next one.
  const int32_t owner = static_cast<int32_t>(g_loads);
  if (owner >= MAX_LOADED_DLLS) {
    overlay_log("overlay DLL owner table full for %s", path);
    return fail(h);
  }
  // All or nothing: a shard with more manifest entries than free slots is refused whole. This is
  // the capacity check for shards that are not in the index, which passed by the earlier one.
  if (free_slots < m.count) {
    g_candidate_overflow += static_cast<uint64_t>(m.count);
    overlay_log(
        "*** CANDIDATE TABLE SHORTFALL (%d): rejecting complete %s pair (%d manifest candidates); native coverage is "
        "falling back to the interpreter",
        CAND_CAP, path, m.count);
    return fail(h);
  }
  std::vector<std::string> exports;
  {
    // Reading the exports through the module's own descriptor makes the list describe the file
    // that is mapped. The path is opened only when no descriptor is known.
    const int own = overlay_shard_fd(h);
    const int fd = own >= 0 ? own : open(path, O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && elf_func_exports(fd, &exports);
    // The module's own descriptor belongs to g_live and must stay open.
    if (fd >= 0 && fd != own) close(fd);
    if (!ok) {
      overlay_log("no export dir in %s", path);
      return fail(h);
    }
  }
  init(overlay_host_table());
  // Set before the candidates below refer to this owner.
  g_owner_flush[owner] = flush;
  int32_t count = 0;
  const uint64_t overflow_before = g_candidate_overflow;
  for (const std::string& name : exports) {
    uint32_t addr = 0;
    // The digits start after "func_": func_80012340 gives 0x80012340. Names that do not parse, and
    // address 0, are passed over.
    if (!hex8_parse(name.c_str() + 5, &addr) || addr == 0) continue;
    const ManifestEntry* entry = nullptr;
    for (int32_t i = 0; i < m.count && !entry; ++i)
      if (m.entries[i].addr == addr) entry = &m.entries[i];
    // Exported but not in the manifest: there are no ranges or CRC to guard it with, so it is
    // counted and not registered.
    if (!entry) {
      ++g_unregistered_funcs;
      continue;
    }
    // Without ranges there are no bytes to check the function against.
    if (entry->range_count == 0) continue;
    auto fn = reinterpret_cast<OverlayFuncFn>(dlsym(h, name.c_str()));
    if (fn) count += overlay_candidate_add(addr & 0x1FFFFFFFu, fn, entry, owner, tier);
  }
  // Only a completely registered shard is recorded, since a later duplicate will rely on all of
  // its candidates. Provenance -1 is not recorded, and once the list is full further pairs load
  // without being remembered.
  if (m.has_pair && count == m.count && m.provenance != -1 && m.count > 0 && g_pairs.size() < 4096)
    g_pairs.push_back({m.pair_id, std::vector<ManifestEntry>(m.entries, m.entries + m.count), tier, m.provenance});
  const uint64_t dropped = g_candidate_overflow - overflow_before;
  if (dropped)
    overlay_log(
        "*** CANDIDATE TABLE FULL (%d): loaded %s -> %d registered, %llu dropped; native coverage is falling back to "
        "the interpreter. Raise CAND_CAP.",
        CAND_CAP, path, count, static_cast<unsigned long long>(dropped));
  else
    overlay_log("loaded %s -> %d candidates (%u no-manifest)", path, count, g_unregistered_funcs);
  overlay_manifest_free(&m);
  // A shard with candidates stays mapped for the run.
  if (count == 0) {
    // No candidate refers to this owner, so its entry is cleared and the module can be unmapped.
    g_owner_flush[owner] = nullptr;
    overlay_shard_close(h);
  }
  return finish_load(path, count, count, timer);
}

// ---- publication (a shard the live compiler has just published) ----------------------

struct OverlayPublication {
  // Owned by the publication until overlay_load_published hands it to the loader and sets it to
  // null.
  void* module;
  char canonical[PATH_MAX];
};

// Fails when the result does not fit in `out`, rather than cutting the path to a different name.
bool overlay_canonical_path(const char* path, char* out, size_t size) {
  char buf[PATH_MAX];
  if (!path || !*path || !realpath(path, buf) || std::strlen(buf) >= size) return false;
  std::snprintf(out, size, "%s", buf);
  return true;
}

// Checks without opening that a path resolves to a shard file name below the cache root.
// out_canonical may be null; otherwise it needs PATH_MAX bytes.
bool overlay_publish_check(const char* path, char* out_canonical) {
  if (!overlay_active() || !path || !*path) return false;
  if (!root_canonical()) return false;
  char canonical[PATH_MAX];
  if (!overlay_canonical_path(path, canonical, sizeof canonical) || !under_root(canonical)) return false;
  const char* base = std::strrchr(canonical, '/');
  if (!overlay_shard_name_parse(base ? base + 1 : canonical, nullptr, nullptr)) return false;
  if (out_canonical) std::snprintf(out_canonical, PATH_MAX, "%s", canonical);
  return true;
}

// Opens the canonical path that was just checked, not the caller's spelling. The result must end
// in overlay_load_published or overlay_publish_discard, as either one frees it.
OverlayPublication* overlay_publish_open(const char* path) {
  char canonical[PATH_MAX];
  if (!overlay_publish_check(path, canonical)) return nullptr;
  char why[256];
  void* h = overlay_shard_open(canonical, why, sizeof why);
  if (!h) return nullptr;
  OverlayPublication* pub = new OverlayPublication{h, {}};
  std::snprintf(pub->canonical, sizeof pub->canonical, "%s", canonical);
  return pub;
}

void overlay_publish_discard(OverlayPublication* pub) {
  if (!pub) return;
  overlay_shard_close(pub->module);
  delete pub;
}

// Consumes the publication whatever happens. The path is checked again because the cache may have
// changed since it was opened. While loads are frozen or netplay resimulates, the publication is
// dropped and 0 returned.
int32_t overlay_load_published(OverlayPublication* pub) {
  if (!pub) return 0;
  int32_t r = 0;
  if (!g_ovl.load_freeze && !netplay_resimulating() && overlay_publish_check(pub->canonical, nullptr) &&
      !overlay_path_loaded(pub->canonical)) {
    r = overlay_dll_load(pub->canonical, pub->module);  // adopts the module
    // The loader has kept or closed the module by now; left set, the discard below would release
    // it a second time.
    pub->module = nullptr;
  }
  overlay_publish_discard(pub);
  return r;
}

// Registers one guarded function; returns 1, or 0 when the table is full or the entry is not
// valid. The caller adds these up, so the result must stay 0 or 1.
int32_t overlay_candidate_add(uint32_t addr, OverlayFuncFn fn, const ManifestEntry* entry, int32_t owner,
                              uint8_t tier) {
  exact_init();
  if (g_cands.size() >= static_cast<size_t>(CAND_CAP)) {
    ++g_candidate_overflow;
    return 0;
  }
  if (!manifest_entry_valid(entry)) return 0;
  OverlayCandidate c{};
  c.addr = addr & 0x1FFFFFFFu;
  // The segment comes from the manifest entry because addr is reduced to physical: 0x80012340 is
  // stored as addr 0x00012340 and segment 0x80000000.
  c.segment = entry->addr & 0xE0000000u;
  c.fn = fn;
  c.range_count = entry->range_count;
  for (int32_t i = 0; i < entry->range_count; ++i) {
    c.range_start[i] = entry->range_start[i] & 0x1FFFFFFFu;
    c.range_len[i] = entry->range_len[i];
    ram_overlay_pages_mark(c.range_start[i], c.range_len[i]);
  }
  c.guard_crc = entry->guard_crc;
  c.owner = owner;
  c.tier = tier;
  c.next_same_addr = -1;
  // Taken together with the CRC below: as long as the sum stays equal, the pages of the ranges
  // count as unwritten since this check.
  c.val_gen = overlay_ranges_gen(c.range_start, c.range_len, c.range_count);
  uint32_t live = 0;
  const bool ok = overlay_ranges_crc(c.range_start, c.range_len, c.range_count, &live) && live == c.guard_crc &&
                  overlay_guard_code_check(c.range_start, c.range_len, c.range_count);
  // State 0 means the bytes in RAM match the guard now. A mismatch gets state 1 but is registered
  // all the same, and is left out of the registered count.
  c.state = ok ? 0 : 1;
  g_cands.push_back(c);
  const int32_t ci = static_cast<int32_t>(g_cands.size() - 1);
  // Must follow the push_back, as it links the stored copy; the local `c` keeps next_same_addr at
  // -1.
  exact_insert(ci);
  range_index_add(ci, g_cands[ci]);
  overlay_entry_mark(c.addr);
  for (int32_t i = 0; i < c.range_count; ++i) overlay_native_pages_mark(c.range_start[i], c.range_len[i]);
  // The generation steps over 0.
  if (++g_ovl.candidate_gen == 0) g_ovl.candidate_gen = 1;
  if (c.state == 0) ++g_ovl_stats.registered;
  return 1;
}

// Sets the dispatcher's entry and page marks again from the candidates already registered, the
// same marks that overlay_candidate_add makes for a new one.
void overlay_entry_mark_candidates() {
  for (const OverlayCandidate& c : g_cands) {
    overlay_entry_mark(c.addr);
    for (int32_t i = 0; i < c.range_count; ++i) overlay_native_pages_mark(c.range_start[i], c.range_len[i]);
  }
}

// On a dispatch miss, finds an unloaded shard with a function at this address and segment whose
// live bytes validate, and loads it. Returns 1 once a shard has registered candidates, otherwise
// 0.
int32_t overlay_load_region(uint32_t segment, uint32_t phys) {
  if (g_ovl.load_freeze || netplay_resimulating()) return 0;
  const uint32_t base = overlay_region_base(phys);
  bool listed = false;
  for (uint32_t r : g_regions_checked) listed |= r == base;
  // Kept for the status report, without duplicates and up to 256 bases; the search below does not
  // depend on it.
  if (!listed && g_regions_checked.size() < 256) g_regions_checked.push_back(base);

  // A pick that registers nothing is marked load_failed and skipped in the next round, so each
  // round tries another shard, and the shard count bounds the rounds.
  for (int32_t attempt = 0; attempt <= overlay_shard_count(); ++attempt) {
    // Two kinds of choice: a shard whose region is the one computed here, and a shard whose every
    // function matches RAM, wherever its region is.
    int32_t region_choice = -1, whole_choice = -1;
    // Higher tier first, then the newer file, then the greater path, so the result does not depend
    // on the order of the bucket.
    auto better = [](int32_t a, int32_t b) {  // is shard a a better choice than b
      if (b < 0) return true;
      const ShardIndexEntry* x = overlay_shard_at(a);
      const ShardIndexEntry* y = overlay_shard_at(b);
      if (x->tier != y->tier) return x->tier > y->tier;
      if (x->write_time != y->write_time) return x->write_time > y->write_time;
      return std::strcmp(x->path, y->path) > 0;
    };
    for (int32_t fi = overlay_function_bucket_head(phys); fi >= 0;) {
      OverlayFunction* f = overlay_function_at(fi);
      // Stepped on first, so the `continue` statements below cannot get stuck on one function.
      fi = f->next_in_bucket;
      if ((f->entry.addr & 0x1FFFFFFFu) != phys || (f->entry.addr & 0xE0000000u) != segment) continue;
      ShardIndexEntry* s = overlay_shard_mut(f->shard);
      if (!s || !s->manifest_ok || s->load_failed || s->suppressed) continue;
      // The cached flag is good as long as the list of loaded paths has not grown.
      if (s->loaded_list_size != static_cast<int32_t>(g_loaded_paths.size())) {
        s->loaded = overlay_path_loaded(s->path) ? 1 : 0;
        s->loaded_list_size = static_cast<int32_t>(g_loaded_paths.size());
      }
      if (s->loaded || !overlay_function_validate(f)) continue;
      if (s->region == base && better(f->shard, region_choice)) region_choice = f->shard;
      // Only when the index holds all of the manifest's functions can validating them speak for
      // the whole shard.
      if (s->manifest_count == s->functions_indexed) {
        bool all = true;
        for (int32_t gi = 0; all && gi < overlay_function_count(); ++gi) {
          OverlayFunction* g = overlay_function_at(gi);
          if (g->shard == f->shard) all = overlay_function_validate(g);
        }
        if (all && better(f->shard, whole_choice)) whole_choice = f->shard;
      }
    }
    int32_t pick = whole_choice;
    // The whole match wins on equal tiers; a region match replaces it only with a strictly higher
    // tier, for example 2 against 1.
    if (pick < 0 || (region_choice >= 0 && overlay_shard_at(region_choice)->tier > overlay_shard_at(pick)->tier))
      pick = region_choice;
    if (pick < 0) return 0;
    ShardIndexEntry* s = overlay_shard_mut(pick);
    // Paired with the release after the load, whatever the load returns.
    overlay_image_warm_claim(pick);
    g_file_found = 1;
    char path[768];
    // The path is copied and the entry fetched again afterwards, so nothing here depends on the
    // index entry staying put during the load.
    std::snprintf(path, sizeof path, "%s", s->path);
    const int32_t n = overlay_dll_load(path, nullptr);
    overlay_image_warm_release(pick);
    s = overlay_shard_mut(pick);
    if (n > 0) return 1;
    // Also reached with -1 for a duplicate pair: the search then goes on with the remaining
    // shards.
    if (s) s->load_failed = 1;
  }
  return 0;
}

// Start of the run of changed pages that ends at phys. For 0x00052340 with pages 0x50 and 0x51
// changed, 0x4F unchanged and the floor lower, the result is 0x00050000. The page of phys itself
// is not tested, so with no changed page below, the result is its own start.
uint32_t overlay_region_base(uint32_t phys) {
  // Down through the pages written since the last reset, never below the
  // image floor's page (or page 16 below the floor).
  uint32_t page = (phys & 0x1FFFFFFFu) >> 12;
  const uint32_t floor_page = g_overlay_region_floor >> 12;
  const uint32_t bound = (phys & 0x1FFFFFFFu) < 0x10000u ? 0 : (page < floor_page ? 16 : floor_page);
  while (page > bound) {
    const uint32_t below = page - 1;
    // One bit per page, 32 pages to a word: page 0x51 is bit 17 of word 2.
    if (!((ram_changed_pages_word(below >> 5) >> (below & 31)) & 1u)) break;
    page = below;
  }
  return page << 12;
}

// Times in microseconds, failed loads included where the timer was stopped. As in the other
// statistics getters below, a null pointer skips that value.
void overlay_load_time_stats(uint64_t* out_total_us, uint64_t* out_max_us, uint64_t* out_last_us) {
  if (out_total_us) *out_total_us = g_load_us_total;
  if (out_max_us) *out_max_us = g_load_us_max;
  if (out_last_us) *out_last_us = g_load_us_last;
}

// ---- the candidate range index: which candidates' ranges touch each page ----

int32_t overlay_range_link_count() {
  return g_range_links;
}

bool overlay_range_index_overflowed() {
  return g_range_overflow;
}

void overlay_regions_checked_clear() {
  g_regions_checked.clear();
}

// Makes the candidates look unchecked after a page-tracking reset, when old generation sums no
// longer mean anything, and watches their pages again.
void overlay_candidates_recheck() {
  // A page-tracking reset also forgot which pages the guards watch.
  for (OverlayCandidate& c : g_cands) {
    // Flips the top bit so that val_gen no longer equals the sum it was taken from: 5 becomes
    // -2147483643. The addition is done unsigned because it may wrap.
    c.val_gen = static_cast<int32_t>(static_cast<uint32_t>(c.val_gen) + 0x80000000u);
    for (int32_t i = 0; i < c.range_count; ++i) ram_overlay_pages_mark(c.range_start[i], c.range_len[i]);
  }
  overlay_function_pages_mark();
}

// Empties the loader's tables together, because the exact table, the range index and the recorded
// pairs all rely on candidates that are gone. g_live is kept: those modules stay mapped, and
// opening such a file again finds its module there.
void overlay_loader_reset() {
  g_cands.clear();
  range_index_clear();
  if (g_exact) std::memset(g_exact, 0, 65536 * sizeof(ExactSlot));
  g_loaded_paths.clear();
  g_loads = 0;
  std::memset(g_owner_flush, 0, sizeof g_owner_flush);
  g_unregistered_funcs = 0;
  g_candidate_overflow = 0;
  g_pair_aliases = 0;
  g_load_us_total = g_load_us_max = g_load_us_last = 0;
  g_file_found = 0;
  g_regions_checked.clear();
  g_pairs.clear();
  g_root_checked = false;
  g_root_ok = false;
  // The publisher thread may be telling a refusal at the same time.
  const std::lock_guard<std::mutex> lock(g_live_mu);
  g_refused.clear();
}

void overlay_range_index_reset() {
  range_index_clear();
  // The candidates the index held are still registered: link them again.
  for (size_t i = 0; i < g_cands.size(); ++i) range_index_add(static_cast<int32_t>(i), g_cands[i]);
  overlay_range_cache_clear();
  // The canonical root is worked out again at its next use.
  g_root_checked = false;
}

// First link of a page's list, or -1 when the page is empty, outside the table or nothing has been
// indexed. Continue with overlay_range_link_at until its next is -1.
int32_t overlay_range_page_first(uint32_t page) {
  return page < static_cast<uint32_t>(kRangePages) && g_links && g_range_ready ? g_page_head[page] : -1;
}

// The link is not range-checked; it must come from overlay_range_page_first or an earlier `next`,
// and must not be -1.
int32_t overlay_range_link_at(int32_t link, int32_t* next) {
  *next = g_links[link].next;
  return g_links[link].cand;
}

int32_t overlay_candidate_count() {
  return static_cast<int32_t>(g_cands.size());
}

// Null outside the table. The pointer holds until overlay_loader_reset, as the table does not move
// while it grows.
const OverlayCandidate* overlay_candidate_at(int32_t index) {
  return index >= 0 && static_cast<size_t>(index) < g_cands.size() ? &g_cands[index] : nullptr;
}

OverlayCandidate* overlay_candidates_data() {
  return g_cands.data();
}

OverlayCandidate* overlay_candidate_mut(int32_t index) {
  return index >= 0 && static_cast<size_t>(index) < g_cands.size() ? &g_cands[index] : nullptr;
}

// Null for a number out of range and for one that no load with candidates holds.
OverlayFlushFn overlay_owner_flush(int32_t owner) {
  return owner >= 0 && owner < MAX_LOADED_DLLS ? g_owner_flush[owner] : nullptr;
}

// Head of the chain for an address in any segment, or -1. The head has the highest tier; callers
// that care about the segment must look at the candidates themselves.
int32_t overlay_exact_first(uint32_t phys) {
  if (!g_exact) return -1;
  phys &= 0x1FFFFFFFu;
  uint32_t slot = (phys * OVERLAY_HASH_MUL) & 0xFFFFu;
  for (int probes = 0; probes < 65536; ++probes, slot = (slot + 1) & 0xFFFFu) {
    const ExactSlot& s = g_exact[slot];
    // Slots are not freed one by one, so an empty slot proves that the address was not inserted.
    if (s.addr == 0) return -1;
    if (s.addr == phys + 1) return s.first;
  }
  return -1;
}

int32_t overlay_loaded_count() {
  return static_cast<int32_t>(g_loaded_paths.size());
}

// Compares text exactly: two spellings of one file count as two paths.
bool overlay_path_loaded(const char* path) {
  for (const std::string& p : g_loaded_paths)
    if (p == path) return true;
  return false;
}

void overlay_loader_stats(uint32_t* loads, int32_t* invalidations, uint32_t* unregistered, uint64_t* native,
                          uint64_t* fallback, uint64_t* stale_blocked, uint32_t* last_write_pc,
                          uint32_t* last_write_addr, uint32_t* last_write_size, int32_t* revalidations) {
  if (loads) *loads = g_loads;
  if (invalidations) *invalidations = g_ovl_stats.invalidations;
  if (unregistered) *unregistered = g_unregistered_funcs;
  if (native) *native = g_ovl_stats.dispatch_native;
  if (fallback) *fallback = g_ovl_stats.dispatch_interp_fallback;
  if (stale_blocked) *stale_blocked = g_ovl_stats.stale_blocked;
  if (last_write_pc) *last_write_pc = g_ovl_stats.last_write_pc;
  if (last_write_addr) *last_write_addr = g_ovl_stats.last_write_addr;
  if (last_write_size) *last_write_size = g_ovl_stats.last_write_size;
  if (revalidations) *revalidations = g_ovl_stats.revalidations;
}

void overlay_candidate_counts(int32_t* registered, int32_t* self_mod_blacklists, int32_t* candidate_count,
                              int32_t* reval_attempts, int32_t* reval_crc_miss, uint32_t* last_crc) {
  if (registered) *registered = g_ovl_stats.registered;
  if (self_mod_blacklists) *self_mod_blacklists = g_ovl_stats.self_mod_blacklists;
  if (candidate_count) *candidate_count = static_cast<int32_t>(g_cands.size());
  if (reval_attempts) *reval_attempts = g_ovl_stats.reval_attempts;
  if (reval_crc_miss) *reval_crc_miss = g_ovl_stats.reval_crc_miss;
  if (last_crc) *last_crc = g_ovl.last_crc;
}

// regions_checked gives the full number of bases, while checked_count gives how many were written
// to `checked`, at most `capacity`, and 0 when `checked` is null. The two strings are cut to fit
// their buffers.
void overlay_runtime_status(int32_t* active, int32_t* registered, int32_t* regions_checked, char* cache_dir,
                            size_t cache_dir_size, char* game_id, size_t game_id_size, uint32_t* checked,
                            int32_t capacity, int32_t* checked_count, uint32_t* last_crc, int32_t* file_found) {
  if (active) *active = overlay_active() ? 1 : 0;
  if (registered) *registered = g_ovl_stats.registered;
  if (regions_checked) *regions_checked = static_cast<int32_t>(g_regions_checked.size());
  if (cache_dir && cache_dir_size) std::snprintf(cache_dir, cache_dir_size, "%s", g_ovl.cache_root);
  if (game_id && game_id_size) std::snprintf(game_id, game_id_size, "%s", g_ovl.game_id);
  int32_t n = 0;
  if (checked)
    for (uint32_t base : g_regions_checked) {
      if (n >= capacity) break;
      checked[n++] = base;
    }
  if (checked_count) *checked_count = n;
  if (last_crc) *last_crc = g_ovl.last_crc;
  if (file_found) *file_found = g_file_found;
}

// Reports on candidate 0 alone; with no candidates the values taken from it are all 0. fn_lo and
// fn_hi cover just its first range, with fn_hi one past the end: 0x10000 with length 0x40 gives
// 0x10040.
void overlay_r0_validation_stats(int32_t* valid, int32_t* writes_since_check, uint32_t* fn_lo, uint32_t* fn_hi,
                                 uint32_t* crc_live, int32_t* reval_attempts, int32_t* reval_crc_miss,
                                 uint32_t* last_reval_crc) {
  int32_t ok = 0, writes = 0;
  uint32_t lo = 0, hi = 0, crc = 0;
  if (!g_cands.empty()) {
    const OverlayCandidate& c = g_cands[0];
    ok = c.state == 0 ? 1 : 0;
    // How far the generation sum of its pages has moved since val_gen was stored.
    writes = overlay_ranges_gen(c.range_start, c.range_len, c.range_count) - c.val_gen;
    if (c.range_count > 0) {
      lo = c.range_start[0];
      hi = c.range_start[0] + c.range_len[0];
    }
    if (!overlay_ranges_crc(c.range_start, c.range_len, c.range_count, &crc)) crc = 0;
  }
  if (valid) *valid = ok;
  if (writes_since_check) *writes_since_check = writes;
  if (fn_lo) *fn_lo = lo;
  if (fn_hi) *fn_hi = hi;
  if (crc_live) *crc_live = crc;
  if (reval_attempts) *reval_attempts = g_ovl_stats.reval_attempts;
  if (reval_crc_miss) *reval_crc_miss = g_ovl_stats.reval_crc_miss;
  if (last_reval_crc) *last_reval_crc = g_ovl.last_crc;
}

uint64_t overlay_pair_alias_count() {
  return g_pair_aliases;
}

// Counts functions left out for lack of room, not shards.
uint64_t overlay_candidate_overflow_count() {
  return g_candidate_overflow;
}

// ---- guard helpers ------------------------------------------------------------------------

int32_t overlay_ranges_gen(const uint32_t* starts, const uint32_t* lens, int32_t count) {
  uint32_t sum = 0;
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t p = starts[i] & 0x1FFFFFFFu;
    // The end is computed in 64 bits so that a large length cannot wrap around and pass the test.
    if (p < g_ram_size && static_cast<uint64_t>(p) + lens[i] <= g_ram_size) sum += ram_page_generation_sum(p, lens[i]);
  }
  return static_cast<int32_t>(sum);
}

// Runs one CRC over the ranges in order, as if they were a single block, so their order matters.
// With no ranges it succeeds and gives 0. On failure `out` is left untouched.
bool overlay_ranges_crc(const uint32_t* starts, const uint32_t* lens, int32_t count, uint32_t* out) {
  uint32_t crc = 0xFFFFFFFFu;
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t p = starts[i] & 0x1FFFFFFFu;
    if (!g_ram_base || p >= g_ram_size || static_cast<uint64_t>(p) + lens[i] > g_ram_size) return false;
    crc = crc32_update(crc, g_ram_base + p, lens[i]);
  }
  *out = ~crc;
  return true;
}
