// Data shards. Guest thread only; nothing in the stock configuration calls
// shard_enter, so the bus hooks return at once unless a capture runs.
#include "core/data_shards.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/pages.h"
#include "core/checksum.h"
#include "platform/user_file.h"

// Records what a guest routine does to memory between shard_enter and shard_exit, and applies the
// recorded result when a later entry matches. shard_enter searches the bucket lists first and arms
// a capture only when no shard there fits. While one is armed, the note functions fill per-byte
// flag maps, and the poison functions mark the capture unusable. shard_exit turns the maps into
// sorted ranges, links the new shard and writes it out if a directory is set. There is one
// capture, one set of maps and one counter block, so captures do not nest.
ExecGateSwitch<int32_t, EXEC_GATE_SHARD_RECORDING> g_data_shard_recording{0};
int32_t g_data_shards_enabled = 0;

namespace {

struct Capture {
  uint32_t key = 0;
  CpuContext* ctx = nullptr;
  // Stack pointer and return address at entry; shard_exit compares both to tell the captured
  // routine's own return from that of a routine it called.
  uint32_t sp = 0, ra = 0, entry[4] = {};
  uint64_t start_cycle = 0;
  bool poisoned = false;
  // Touched page numbers in order of first touch. Only the first page_count entries hold data, and
  // collect_ranges later sorts them in place.
  uint32_t pages[SHARD_PAGES];
  uint32_t page_count = 0;
  uint8_t touched[SHARD_PAGES] = {};
  // Flagged bytes over both maps together: a byte that is read and later written counts twice
  // towards SHARD_BUDGET.
  uint32_t bytes = 0;
};
Capture g_shard_capture;

// One entry per byte of the shard index space in each map. All three are allocated together or not
// at all, so a test of read_first speaks for the set.
struct Maps {
  uint8_t* read_first = nullptr;
  uint8_t* written = nullptr;
  uint8_t* snapshot = nullptr;
};
Maps g_shard_maps;

DataShard* g_shard_buckets[64] = {};
// Keys whose files have already been looked for. A listed key is not scanned again, so the shard
// directory has to be set before a key's first entry.
uint32_t g_shard_keys[256];
uint32_t g_shard_key_count = 0;
DataShardCounters g_c{};
char g_shard_dir[1024] = "";

// Reasons a capture cannot become a shard. stale means that shard_enter met the captured key
// again, or another context, before the capture had ended.
enum class Poison { mmio, dma, thread, budget, stale };

// Only the first cause counts, so a capture adds one to captures_poisoned and to one cause
// counter. The recording switch stays on: shard_exit still has to see the matching return, and
// until then shard_enter neither replays nor arms anything.
void poison(Poison cause) {
  Capture& c = g_shard_capture;
  if (c.poisoned) return;
  c.poisoned = true;
  ++g_c.captures_poisoned;
  g_c.last_poison_key = c.key;
  switch (cause) {
    case Poison::mmio:
      ++g_c.poison_mmio;
      break;
    case Poison::dma:
      ++g_c.poison_dma;
      break;
    case Poison::thread:
      ++g_c.poison_thread;
      break;
    case Poison::budget:
      ++g_c.poison_budget;
      break;
    case Poison::stale:
      ++g_c.poison_stale;
      break;
  }
}

// The index space ends inside its last page: page 2048 starts at 0x800000 and holds only the 0x400
// scratchpad bytes, so a full 4096 would run past the maps.
uint32_t page_length(uint32_t page) {
  return page == SHARD_PAGES - 1 ? SHARD_INDEX_SPACE - page * 4096u : 4096u;
}

uint8_t memory_byte(uint32_t index) {
  return index < 0x800000u ? g_ram_base[index] : g_scratchpad[index - 0x800000u];
}

// Index of a guest address in the shard space: -1 ignored (ROM and beyond),
// -2 not replayable (I/O, expansion).
int64_t shard_index(uint32_t address) {
  // Dropping the top three bits makes the cached and uncached views of a byte share one index. For
  // example 0x80001234 and 0xA0001234 both become 0x00001234, and scratchpad address 0x1F800010
  // becomes index 0x800010.
  const uint32_t p = address & 0x1FFFFFFFu;
  if (p <= 0x7FFFFFu) return p & g_ram_mask;
  if ((address & 0x1FFFFC00u) == 0x1F800000u) return 0x800000 + (address & 0x3FFu);
  if (p > 0x1FBFFFFFu) return -1;
  return -2;
}

// The touched flag lets each page into the list once, so page_count cannot exceed SHARD_PAGES.
// Each flag set in a map needs this call, since collect_ranges and clear_touched visit listed
// pages only.
void touch_page(uint32_t index) {
  Capture& c = g_shard_capture;
  const uint32_t page = index >> 12;
  if (!c.touched[page]) {
    c.touched[page] = 1;
    c.pages[c.page_count++] = page;
  }
}

// Clears the maps page by page from the touched list, which avoids wiping more than 8 MB for each
// capture. The snapshot can keep old bytes because it is read only where read_first is set.
void clear_touched() {
  Capture& c = g_shard_capture;
  for (uint32_t i = 0; i < c.page_count; ++i) {
    const uint32_t page = c.pages[i];
    if (g_shard_maps.read_first) {
      std::memset(g_shard_maps.read_first + page * 4096u, 0, page_length(page));
      std::memset(g_shard_maps.written + page * 4096u, 0, page_length(page));
    }
    c.touched[page] = 0;
  }
  c.page_count = 0;
  c.bytes = 0;
  c.poisoned = false;
}

bool recording_live() {
  return g_data_shard_recording && !g_shard_capture.poisoned;
}

struct RangeList {
  ShardRange* ranges = nullptr;
  uint32_t count = 0, cap = 0;
  uint8_t* bytes = nullptr;
  uint32_t byte_count = 0;
};

bool range_push(RangeList& l, uint32_t index, uint32_t length) {
  if (l.count == l.cap) {
    const uint32_t cap = l.cap ? l.cap * 2 : 64;
    // When realloc fails the old block is still valid and still belongs to the list, so the caller
    // frees it with the rest.
    auto* n = static_cast<ShardRange*>(std::realloc(l.ranges, cap * sizeof(ShardRange)));
    if (!n) return false;
    l.ranges = n;
    l.cap = cap;
  }
  l.ranges[l.count++] = {index, length};
  return true;
}

// Ranges of set flags over the touched pages; bytes from the snapshot or from
// memory. A run continues across pages only when they are adjacent.
bool collect_ranges(const uint8_t* map, const uint8_t* snapshot, RangeList& out) {
  Capture& c = g_shard_capture;
  // Insertion sort of the page list, for example 5, 3, 4 into 3, 4, 5. Ranges come out in
  // ascending order only because of it, and the second call in shard_exit finds the list already
  // sorted.
  for (uint32_t i = 1; i < c.page_count; ++i) {
    const uint32_t v = c.pages[i];
    uint32_t j = i;
    for (; j > 0 && c.pages[j - 1] > v; --j) c.pages[j] = c.pages[j - 1];
    c.pages[j] = v;
  }
  bool open = false;
  uint32_t start = 0, prev_end = 0;
  for (uint32_t i = 0; i < c.page_count; ++i) {
    const uint32_t base = c.pages[i] * 4096u, len = page_length(c.pages[i]);
    // A run that reached the end of its page is closed here if the next touched page is not its
    // neighbour. With pages 0 and 1 touched and flags on 0xFFE to 0x1001, the run stays open
    // across the boundary and becomes one range, index 0xFFE and length 4.
    if (open && base != prev_end) {
      if (!range_push(out, start, prev_end - start)) return false;
      open = false;
    }
    for (uint32_t k = 0; k < len; ++k) {
      const uint32_t idx = base + k;
      if (map[idx]) {
        if (!open) {
          open = true;
          start = idx;
        }
      } else if (open) {
        if (!range_push(out, start, idx - start)) return false;
        open = false;
      }
    }
    prev_end = base + len;
  }
  // A run that lasts to the end of the last touched page meets no clear flag, so it is closed
  // after the loop.
  if (open && !range_push(out, start, prev_end - start)) return false;
  for (uint32_t i = 0; i < out.count; ++i) out.byte_count += out.ranges[i].length;
  // At least one byte is requested, so a null result means failure even when there are no ranges.
  out.bytes = static_cast<uint8_t*>(std::malloc(out.byte_count ? out.byte_count : 1));
  if (!out.bytes) return false;
  uint32_t pos = 0;
  for (uint32_t i = 0; i < out.count; ++i)
    for (uint32_t k = 0; k < out.ranges[i].length; ++k) {
      const uint32_t idx = out.ranges[i].index + k;
      // Inputs must come from the snapshot, since the routine may have overwritten them by now.
      // Outputs are read from memory as it stands at exit.
      out.bytes[pos++] = snapshot ? snapshot[idx] : memory_byte(idx);
    }
  return true;
}

// Takes ownership and links at the head, so searches meet the newest shard first. The bucket
// expression must match the ones in shard_enter and data_shard_find: key 0x80012348 goes to bucket
// 18.
void push_shard(DataShard* s) {
  DataShard*& head = g_shard_buckets[(s->key >> 2) & 63];
  s->next = head;
  head = s;
  ++g_c.shards;
}

bool key_listed(uint32_t key) {
  for (uint32_t i = 0; i < g_shard_key_count; ++i)
    if (g_shard_keys[i] == key) return true;
  return false;
}

void load_key_files(uint32_t key) {
  if (!g_shard_dir[0]) return;
  DIR* d = opendir(g_shard_dir);
  if (!d) return;
  char pattern[32];
  // Must agree with the name shard_exit builds: key 0x1234 looks for 00001234_*.dss. A leftover
  // .tmp file does not match, because the pattern has to end in .dss.
  std::snprintf(pattern, sizeof pattern, "%08X_*.dss", key);
  while (dirent* e = readdir(d)) {
    if (fnmatch(pattern, e->d_name, 0) != 0) continue;
    const std::string path = std::string(g_shard_dir) + "/" + e->d_name;
    if (DataShard* s = shard_file_read(path.c_str(), key)) push_shard(s);
  }
  closedir(d);
}

// Compares live memory with the recorded bytes, which lie end to end in range order; pos is where
// the current range starts in in_bytes. A shard with no inputs matches at once.
bool inputs_match(const DataShard* s) {
  uint32_t pos = 0;
  for (uint32_t i = 0; i < s->n_in; ++i) {
    const ShardRange& r = s->in_ranges[i];
    for (uint32_t k = 0; k < r.length; ++k)
      if (memory_byte(r.index + k) != s->in_bytes[pos + k]) return false;
    pos += r.length;
  }
  return true;
}

void shard_replay(CpuContext* ctx, DataShard* s) {
  uint32_t pos = 0;
  for (uint32_t i = 0; i < s->n_out; ++i) {
    const ShardRange& r = s->out_ranges[i];
    const bool ram = r.index < 0x800000u;
    // Turns an index back into a guest address: RAM index 0x1234 becomes 0x80001234, and
    // scratchpad index 0x800010 becomes 0x1F800010.
    const uint32_t base = ram ? 0x80000000u + r.index : 0x1F000000u + r.index;
    for (uint32_t k = 0; k < r.length; ++k) bus_write8(base + k, s->out_bytes[pos + k]);
    if (ram) ram_pages_mark_written(0x80000000u | r.index, r.length);
    pos += r.length;
  }
  // The register order must mirror the one in shard_exit. Registers 16 to 23 and 26 to 31 are not
  // stored and keep the values they have at entry.
  for (int i = 0; i < 15; ++i) ctx->gpr[i + 1] = s->exit_regs[i];
  ctx->gpr[24] = s->exit_regs[15];
  ctx->gpr[25] = s->exit_regs[16];
  ctx->hi = s->exit_regs[17];
  ctx->lo = s->exit_regs[18];
  g_c.bytes_replayed += s->out_count;
  const uint32_t ra = ctx->gpr[31];
  // Charges the recorded cost in steps of at most 2048 with a safe point after each, so pending
  // work is served along the way and not after one large jump. A cost of 5000 is charged as 2048,
  // 2048 and 904.
  for (uint64_t c = s->cycles; c > 0;) {
    const uint32_t k = c < 2048 ? static_cast<uint32_t>(c) : 2048u;
    cycle_charge_pending(k);
    safepoint(ctx, ra);
    c -= k;
  }
  g_c.cyc_credited += s->cycles;
}

bool mkdir_p(const std::string& path) {
  // Starting at 1 keeps the leading slash of an absolute path from being taken as a folder of its
  // own: /a/b creates /a, then /a/b.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Assembling the value byte by byte fixes the file's byte order whatever the host uses, and needs
// no alignment of the pointer.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Ranges inside the index space whose lengths add up to the byte count.
bool ranges_valid(const uint8_t* raw, uint32_t n, uint32_t bytes) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // Held in 64 bits so the sum cannot wrap: index 0xFFFFFFFF with length 2 would come to 1 in 32
    // bits and pass the test below.
    const uint64_t index = le32(raw + 8 * i), length = le32(raw + 8 * i + 4);
    if (index + length > SHARD_INDEX_SPACE) return false;
    sum += length;
  }
  return sum == bytes;
}

}  // namespace

// Does not unlink, so the shard must be off its bucket list or never have been on one. Null
// members are fine, which lets shard_parse free a half-built shard.
void shard_free(DataShard* s) {
  if (!s) return;
  std::free(s->in_ranges);
  std::free(s->in_bytes);
  std::free(s->out_ranges);
  std::free(s->out_bytes);
  std::free(s);
}

DataShard* shard_parse(const uint8_t* data, size_t size, uint32_t key) {
  if (!data || size < SHARD_HEADER_BYTES) return nullptr;
  const uint8_t* h = data;
  if (le32(h) != SHARD_MAGIC || le32(h + 4) != key) return nullptr;
  const uint32_t n_in = le32(h + 16), n_out = le32(h + 20), in_count = le32(h + 24), out_count = le32(h + 28);
  // Every count is checked against the bytes at hand and the index space
  // before anything is allocated: a .dss file is outside input.
  const uint64_t in_at = SHARD_HEADER_BYTES, in_bytes_at = in_at + 8ull * n_in;
  // Sections follow the header in the order input ranges, input bytes, output ranges, output
  // bytes. With 2 input ranges of 12 bytes in total and 1 output range of 4 bytes they start at
  // 124, 140, 152 and 160, and the file must hold at least 164 bytes.
  const uint64_t out_at = in_bytes_at + in_count, out_bytes_at = out_at + 8ull * n_out;
  if (in_count > SHARD_INDEX_SPACE || out_count > SHARD_INDEX_SPACE || out_bytes_at + out_count > size) return nullptr;
  if (!ranges_valid(data + in_at, n_in, in_count) || !ranges_valid(data + out_at, n_out, out_count)) return nullptr;
  auto* s = static_cast<DataShard*>(std::calloc(1, sizeof(DataShard)));
  if (!s) return nullptr;
  s->key = key;
  s->cycles = static_cast<uint64_t>(le32(h + 8)) | (static_cast<uint64_t>(le32(h + 12)) << 32);
  s->n_in = n_in;
  s->n_out = n_out;
  s->in_count = in_count;
  s->out_count = out_count;
  for (int i = 0; i < 4; ++i) s->entry[i] = le32(h + 32 + 4 * i);
  // The last header field: 19 registers of 4 bytes from offset 48 end at 124, which is
  // SHARD_HEADER_BYTES. A new field has to change that constant and shard_file_write as well.
  for (int i = 0; i < 19; ++i) s->exit_regs[i] = le32(h + 48 + 4 * i);
  // The extra byte in these four requests keeps an empty section from yielding a null pointer,
  // which the test below would take for a failed allocation.
  s->in_ranges = static_cast<ShardRange*>(std::malloc(8ull * n_in + 1));
  s->in_bytes = static_cast<uint8_t*>(std::malloc(in_count + 1ull));
  s->out_ranges = static_cast<ShardRange*>(std::malloc(8ull * n_out + 1));
  s->out_bytes = static_cast<uint8_t*>(std::malloc(out_count + 1ull));
  if (!s->in_ranges || !s->in_bytes || !s->out_ranges || !s->out_bytes) {
    shard_free(s);
    return nullptr;
  }
  for (uint32_t i = 0; i < n_in; ++i) s->in_ranges[i] = {le32(data + in_at + 8 * i), le32(data + in_at + 8 * i + 4)};
  for (uint32_t i = 0; i < n_out; ++i)
    s->out_ranges[i] = {le32(data + out_at + 8 * i), le32(data + out_at + 8 * i + 4)};
  if (in_count) std::memcpy(s->in_bytes, data + in_bytes_at, in_count);
  if (out_count) std::memcpy(s->out_bytes, data + out_bytes_at, out_count);
  s->input_crc = crc32(s->in_bytes, in_count);
  return s;
}

DataShard* shard_file_read(const char* path, uint32_t key) {
  // No valid file is larger than every byte of the index space listed as both
  // one-byte input and output ranges.
  constexpr uint64_t kMaxFile = SHARD_HEADER_BYTES + 2ull * 9ull * SHARD_INDEX_SPACE;
  // A folder or FIFO under a shard's name must not block the run or be read.
  const UserFile check = user_file_check(path, kMaxFile);
  if (check.status != UserFileStatus::ok) {
    if (check.status != UserFileStatus::missing)
      std::fprintf(stderr, "quillrune: data shard ignored: %s\n", check.message.c_str());
    return nullptr;
  }
  FILE* f = std::fopen(path, "rb");
  if (!f) return nullptr;
  struct stat st {};
  DataShard* s = nullptr;
  // The size comes from the open file, not from the earlier check of the path. The lower bound
  // keeps size - sizeof head from wrapping.
  if (fstat(fileno(f), &st) == 0 && st.st_size >= SHARD_HEADER_BYTES && static_cast<uint64_t>(st.st_size) <= kMaxFile) {
    const size_t size = static_cast<size_t>(st.st_size);
    uint8_t head[SHARD_HEADER_BYTES];
    // The header first: files of other keys are not read further.
    if (std::fread(head, 1, sizeof head, f) == sizeof head && le32(head) == SHARD_MAGIC && le32(head + 4) == key) {
      auto* data = static_cast<uint8_t*>(std::malloc(size));
      if (data) {
        std::memcpy(data, head, sizeof head);
        if (std::fread(data + sizeof head, 1, size - sizeof head, f) == size - sizeof head)
          s = shard_parse(data, size, key);
        std::free(data);
      }
    }
  }
  std::fclose(f);
  return s;
}

int shard_file_write(const char* path, const DataShard* s) {
  // Written under another name and renamed only when complete, so a reader does not find a
  // half-written file under the final name.
  const std::string tmp = std::string(path) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return 0;
  uint8_t h[SHARD_HEADER_BYTES] = {};
  put32(h, SHARD_MAGIC);
  put32(h + 4, s->key);
  put32(h + 8, static_cast<uint32_t>(s->cycles));
  put32(h + 12, static_cast<uint32_t>(s->cycles >> 32));
  put32(h + 16, s->n_in);
  put32(h + 20, s->n_out);
  put32(h + 24, s->in_count);
  put32(h + 28, s->out_count);
  for (int i = 0; i < 4; ++i) put32(h + 32 + 4 * i, s->entry[i]);
  for (int i = 0; i < 19; ++i) put32(h + 48 + 4 * i, s->exit_regs[i]);
  bool ok = std::fwrite(h, 1, sizeof h, f) == sizeof h;
  // Shares ok with the code around it: after one failed write, the remaining writes are skipped.
  const auto ranges = [&](const ShardRange* r, uint32_t n) {
    for (uint32_t i = 0; i < n && ok; ++i) {
      uint8_t b[8];
      put32(b, r[i].index);
      put32(b + 4, r[i].length);
      ok = std::fwrite(b, 1, 8, f) == 8;
    }
  };
  ranges(s->in_ranges, s->n_in);
  ok = ok && std::fwrite(s->in_bytes, 1, s->in_count, f) == s->in_count;
  ranges(s->out_ranges, s->n_out);
  ok = ok && std::fwrite(s->out_bytes, 1, s->out_count, f) == s->out_count;
  ok = std::fflush(f) == 0 && ok;
  // The call stands before ok so that the file is closed after an earlier failure too; the other
  // way round, && would skip it.
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path) != 0) {
    std::remove(tmp.c_str());
    return 0;
  }
  return 1;
}

void shard_dir_init(const char* cache_dir, const char* game) {
  g_shard_dir[0] = '\0';
  if (!cache_dir || !game || !*cache_dir) return;
  // The game identifier is one plain path component; anything that would
  // leave the cache folder sets no shard directory.
  if (!*game || std::strchr(game, '/') || std::strcmp(game, ".") == 0 || std::strcmp(game, "..") == 0) return;
  char dir[1024];
  const int n = std::snprintf(dir, sizeof dir, "%s/%s/datashards", cache_dir, game);
  // A path that does not fit is dropped, as its cut form would name a different folder.
  if (n < 0 || n >= static_cast<int>(sizeof dir)) return;
  std::memcpy(g_shard_dir, dir, static_cast<size_t>(n) + 1);
  // The result is not needed: if the folder cannot be made, later directory scans and file writes
  // fail on their own and shards stay in memory only.
  mkdir_p(g_shard_dir);
}

const char* shard_dir() {
  return g_shard_dir;
}

// Returns 1 when a shard was replayed, with pc set to the return address, so the caller must not
// run the routine. Returns 0 when the routine has to run, whether or not a capture was armed.
int shard_enter(CpuContext* ctx, uint32_t key) {
  if (!g_data_shards_enabled) return 0;
  ++g_c.enters;
  g_c.last_key = key;
  Capture& c = g_shard_capture;
  if (g_data_shard_recording) {
    // A different key on the same context is a routine called by the captured one. It runs
    // normally, and its memory accesses become part of the outer capture.
    if (key != c.key && ctx == c.ctx) return 0;
    poison(Poison::stale);
    return 0;
  }
  if (!key_listed(key)) {
    if (g_shard_key_count < 256) g_shard_keys[g_shard_key_count++] = key;
    load_key_files(key);
  }
  for (DataShard* s = g_shard_buckets[(key >> 2) & 63]; s; s = s->next) {
    if (s->key != key || s->entry[0] != ctx->gpr[4] || s->entry[1] != ctx->gpr[5] || s->entry[2] != ctx->gpr[6] ||
        s->entry[3] != ctx->gpr[7])
      continue;
    if (!inputs_match(s)) {
      // Counts shards, not entries: one entry can add several when the argument registers fit more
      // than one shard but memory fits none.
      ++g_c.verify_fail;
      continue;
    }
    ++s->hits;
    ++g_c.replays;
    shard_replay(ctx, s);
    ctx->pc = ctx->gpr[31];
    return 1;
  }
  Maps& m = g_shard_maps;
  if (!m.read_first) {
    m.read_first = static_cast<uint8_t*>(std::calloc(SHARD_INDEX_SPACE, 1));
    m.written = static_cast<uint8_t*>(std::calloc(SHARD_INDEX_SPACE, 1));
    m.snapshot = static_cast<uint8_t*>(std::malloc(SHARD_INDEX_SPACE));
    if (!m.read_first || !m.written || !m.snapshot) {
      std::free(m.read_first);
      std::free(m.written);
      std::free(m.snapshot);
      // Back to null pointers, so the next entry tries the allocation again and does not use freed
      // maps.
      m = Maps{};
      return 0;
    }
  }
  // Must come before the capture is armed, because it also resets the poison mark and the byte
  // count of the previous one.
  clear_touched();
  c.ctx = ctx;
  c.key = key;
  c.sp = ctx->gpr[29];
  c.ra = ctx->gpr[31];
  for (int i = 0; i < 4; ++i) c.entry[i] = ctx->gpr[4 + i];
  c.start_cycle = cycle_now();
  g_data_shard_recording = 1;
  ++g_c.captures_armed;
  return 0;
}

void shard_note_read(uint32_t address, uint32_t width) {
  if (!recording_live()) return;
  const int64_t at = shard_index(address);
  if (at == -1) return;
  if (at == -2) {
    poison(Poison::mmio);
    return;
  }
  Capture& c = g_shard_capture;
  Maps& m = g_shard_maps;
  for (uint32_t i = 0; i < width; ++i) {
    const uint32_t idx = static_cast<uint32_t>(at) + i;
    if (idx >= SHARD_INDEX_SPACE) break;
    // A byte the routine wrote itself is not an input. After a 4-byte write at 0x100, a 4-byte
    // read at 0xFE records only 0xFE and 0xFF.
    if (m.written[idx] || m.read_first[idx]) continue;
    m.read_first[idx] = 1;
    // This is the first access to the byte in the capture, so memory still holds the value the
    // routine started from.
    m.snapshot[idx] = memory_byte(idx);
    touch_page(idx);
    if (++c.bytes > SHARD_BUDGET) {
      poison(Poison::budget);
      return;
    }
  }
}

void shard_note_write(uint32_t address, uint32_t width) {
  if (!recording_live()) return;
  const int64_t at = shard_index(address);
  if (at == -1) return;
  if (at == -2) {
    poison(Poison::mmio);
    return;
  }
  Capture& c = g_shard_capture;
  Maps& m = g_shard_maps;
  for (uint32_t i = 0; i < width; ++i) {
    const uint32_t idx = static_cast<uint32_t>(at) + i;
    if (idx >= SHARD_INDEX_SPACE) break;
    if (m.written[idx]) continue;
    // Only the fact of the write is kept. The value is read at exit, so the last of several writes
    // to a byte is the one a replay produces.
    m.written[idx] = 1;
    touch_page(idx);
    if (++c.bytes > SHARD_BUDGET) {
      poison(Poison::budget);
      return;
    }
  }
}

void shard_poison_dma() {
  if (recording_live()) poison(Poison::dma);
}
void shard_poison_thread() {
  if (recording_live()) poison(Poison::thread);
}
void shard_poison_mmio() {
  if (recording_live()) poison(Poison::mmio);
}

void shard_exit(CpuContext* ctx) {
  Capture& c = g_shard_capture;
  // The return of a called routine normally differs in stack pointer or return address, and is
  // passed over so the capture goes on.
  if (!g_data_shard_recording || ctx != c.ctx || ctx->gpr[29] != c.sp || ctx->gpr[31] != c.ra) return;
  g_data_shard_recording = 0;
  if (!c.poisoned) {
    RangeList in, out;
    auto* s = static_cast<DataShard*>(std::calloc(1, sizeof(DataShard)));
    if (s && collect_ranges(g_shard_maps.read_first, g_shard_maps.snapshot, in) &&
        collect_ranges(g_shard_maps.written, nullptr, out)) {
      s->key = c.key;
      std::memcpy(s->entry, c.entry, sizeof s->entry);
      s->n_in = in.count;
      // From here the shard owns the range and byte buffers; they are freed in the other branch
      // only, when no shard was made.
      s->in_ranges = in.ranges;
      s->in_bytes = in.bytes;
      s->in_count = in.byte_count;
      s->n_out = out.count;
      s->out_ranges = out.ranges;
      s->out_bytes = out.bytes;
      s->out_count = out.byte_count;
      s->input_crc = crc32(s->in_bytes, s->in_count);
      for (int i = 0; i < 15; ++i) s->exit_regs[i] = ctx->gpr[i + 1];
      s->exit_regs[15] = ctx->gpr[24];
      s->exit_regs[16] = ctx->gpr[25];
      s->exit_regs[17] = ctx->hi;
      s->exit_regs[18] = ctx->lo;
      // Elapsed cycles include those of routines called during the capture, since their work is
      // replayed too.
      s->cycles = cycle_now() - c.start_cycle;
      ++g_c.captures_ok;
      push_shard(s);
      if (g_shard_dir[0]) {
        char path[1200];
        std::snprintf(path, sizeof path, "%s/%08X_%08X.dss", g_shard_dir, s->key, s->input_crc);
        // A failed write is ignored: the shard is already linked and serves this run from memory.
        shard_file_write(path, s);
      }
    } else {
      std::free(in.ranges);
      std::free(in.bytes);
      std::free(out.ranges);
      std::free(out.bytes);
      std::free(s);
    }
  }
  clear_touched();
}

DataShardCounters data_shard_counters() {
  return g_c;
}

// Looks at the key alone, not at registers or inputs. The list keeps ownership, so the pointer is
// good only until data_shards_reset.
const DataShard* data_shard_find(uint32_t key) {
  for (DataShard* s = g_shard_buckets[(key >> 2) & 63]; s; s = s->next)
    if (s->key == key) return s;
  return nullptr;
}

// Writes the members of a JSON object without its braces, for the caller to embed. Returns the
// number of characters stored: if the text needs 500 and size is 256, the result is 255.
int data_shards_json(char* out, int size) {
  if (!out || size <= 0) return 0;
  const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  const int n = std::snprintf(
      out, static_cast<size_t>(size),
      "\"enters\":%llu,\"replays\":%llu,\"captures_armed\":%llu,\"captures_ok\":%llu,\"captures_poisoned\":%llu,"
      "\"verify_fail\":%llu,\"shards\":%u,\"bytes_replayed\":%llu,\"cyc_credited\":%llu,\"last_key\":\"0x%08X\","
      "\"last_poison_key\":\"0x%08X\",\"poison_mmio\":%u,\"poison_dma\":%u,\"poison_thread\":%u,"
      "\"poison_budget\":%u,\"poison_stale\":%u,\"enabled\":%d,\"recording\":%d",
      u(g_c.enters), u(g_c.replays), u(g_c.captures_armed), u(g_c.captures_ok), u(g_c.captures_poisoned),
      u(g_c.verify_fail), g_c.shards, u(g_c.bytes_replayed), u(g_c.cyc_credited), g_c.last_key, g_c.last_poison_key,
      g_c.poison_mmio, g_c.poison_dma, g_c.poison_thread, g_c.poison_budget, g_c.poison_stale, g_data_shards_enabled,
      static_cast<int>(g_data_shard_recording));
  if (n < 0) return 0;
  return n < size ? n : size - 1;
}

void data_shards_reset() {
  for (DataShard*& head : g_shard_buckets) {
    while (head) {
      // Read before the shard is freed. head refers to the bucket slot itself, so the slot is null
      // when the loop ends.
      DataShard* n = head->next;
      shard_free(head);
      head = n;
    }
  }
  // The maps stay allocated for the next capture, so the flags of an unfinished one have to be
  // cleared here.
  clear_touched();
  g_shard_capture.ctx = nullptr;
  g_shard_key_count = 0;
  g_c = DataShardCounters{};
  g_data_shard_recording = 0;
  g_data_shards_enabled = 0;
  g_shard_dir[0] = '\0';
}
