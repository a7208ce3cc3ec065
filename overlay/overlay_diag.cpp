// The overlay runtime's diagnostics: the FP log, the hot-entry table, the
// region check and the JSON of the candidates and the lazily loaded regions.
#include "overlay/overlay_diag.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/checksum.h"
#include "core/cycles.h"
#include "core/dispatch_services.h"
#include "overlay/overlay_internal.h"

namespace {

// ---- FP log ----

constexpr uint32_t kFpRecords = 65536;
// -1 means the environment variable has not been read yet; after that it holds 0 or 1.
int8_t g_fp_enabled = -1;
OverlayFpRecord* g_fp = nullptr;  // allocated when the log is first written
// Counts all records since the last reset, not those still held, and doubles as the next sequence
// number. The ring slot is this number masked by the ring size.
uint64_t g_fp_count = 0;

// Expects 34 words: the 32 general registers, then HI at 32 and LO at 33. Starting at word 1
// leaves out register 0, which is constant zero on MIPS.
uint32_t regs_crc(const uint32_t* words) {
  return crc32(words + 1, 33 * sizeof(uint32_t));  // GPR 1-31, HI, LO
}

// ---- hot entries ----

struct HotSlot {
  uint32_t addr;
  uint64_t count;
};
// One address per slot with no probing: an address that hashes to an occupied slot takes it over.
// Counts are therefore a hint, not a full tally.
HotSlot g_hot[256];

// ---- JSON ----

std::string hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "\"0x%08X\"", v);
  return b;
}

// The attribute lets the compiler check the arguments against the format string.
void fmt_append(std::string& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void fmt_append(std::string& s, const char* format, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, so longer text is cut to the 2047 characters that are
  // in the buffer. An error appends nothing.
  if (n > 0) s.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// The candidate's object: the fields of the list, or the fuller form of the
// per-address view (index first, segment after the address, device_touch last).
std::string candidate_object(int32_t i, bool full) {
  // The index is used without a null test, so it must name an existing candidate.
  const OverlayCandidate& c = *overlay_candidate_at(i);
  uint32_t live = 0;
  const bool readable = overlay_ranges_crc(c.range_start, c.range_len, c.range_count, &live);
  // Unreadable ranges report a live CRC of 0. The match field also tests readable, so a guard CRC
  // that happens to be 0 does not count as a match.
  if (!readable) live = 0;
  const int32_t gen = overlay_ranges_gen(c.range_start, c.range_len, c.range_count);
  std::string s = "{";
  if (full) fmt_append(s, "\"index\":%d,", i);
  fmt_append(s, "\"addr\":%s,", hex32(c.addr).c_str());
  if (full) fmt_append(s, "\"seg\":%s,", hex32(c.segment).c_str());
  fmt_append(s,
             "\"state\":%d,\"nranges\":%d,\"crc\":%s,\"live\":%s,\"match\":%d,\"val_gen\":%d,\"gen\":%d,\"dll\":%d,"
             "\"diff_passes\":%u",
             c.state, c.range_count, hex32(c.guard_crc).c_str(), hex32(live).c_str(),
             readable && live == c.guard_crc ? 1 : 0, c.val_gen, gen, c.owner, c.diff_passes);
  if (full) fmt_append(s, ",\"device_touch\":%d", c.device_touch);
  return s + "}";
}

}  // namespace

// Emits as many whole items as fit and always keeps room for the tail, so a list that is too long
// loses items from its end but still closes. Returns the length without the terminating zero, or 0
// without a buffer.
int32_t overlay_json_emit(char* out, size_t size, const std::string& head, const std::vector<std::string>& items,
                          const std::string& tail) {
  if (!out || size == 0) return 0;
  std::string s = head;
  size_t n = 0;
  for (; n < items.size(); ++n) {
    const size_t add = items[n].size() + (n ? 1 : 0);
    // Example: "[" and "]" with 10-byte items and size 16. The first needs 1+10+1+1 = 13 and fits;
    // the second needs 11+11+1+1 = 24, so the list ends with one item.
    if (s.size() + add + tail.size() + 1 > size) break;
    if (n) s += ',';
    s += items[n];
  }
  s += tail;
  if (s.size() + 1 > size) s.resize(size - 1);  // not even the frame fits
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = 0;
  return static_cast<int32_t>(s.size());
}

// ---- FP log ----

int overlay_fp_log_enabled() {
  if (g_fp_enabled < 0) {
    const char* v = std::getenv("PSX_OVERLAY_FP_LOG");
    g_fp_enabled = v && *v && *v != '0' ? 1 : 0;
  }
  return g_fp_enabled;
}

// Must be taken before the recorded code runs, because overlay_fp_record reads the resulting
// registers from the live context.
void overlay_regs_snapshot(OverlayRegsSnapshot* out, CpuContext* ctx) {
  std::memcpy(out->gpr, ctx->gpr, sizeof out->gpr);
  out->hi = ctx->hi;
  out->lo = ctx->lo;
}

void overlay_fp_record(uint32_t addr, const OverlayRegsSnapshot* in, CpuContext* ctx, int native) {
  if (!overlay_fp_log_enabled()) return;
  // The ring is allocated on the first record; if that fails the record is dropped, and the next
  // call tries again.
  if (!g_fp) g_fp = static_cast<OverlayFpRecord*>(std::calloc(kFpRecords, sizeof(OverlayFpRecord)));
  if (!g_fp) return;
  // The mask works as a modulo because the ring size is a power of two. Record 65536 lands in slot
  // 0 and replaces record 0.
  OverlayFpRecord& r = g_fp[g_fp_count & (kFpRecords - 1)];
  r.seq = g_fp_count++;
  r.cycle = cycle_now();
  r.addr = addr & 0x1FFFFFFFu;
  std::memcpy(r.in_regs, in->gpr, sizeof in->gpr);
  r.in_regs[32] = in->hi;
  r.in_regs[33] = in->lo;
  std::memcpy(r.out_regs, ctx->gpr, sizeof ctx->gpr);
  r.out_regs[32] = ctx->hi;
  r.out_regs[33] = ctx->lo;
  r.in_crc = regs_crc(r.in_regs);
  r.out_crc = regs_crc(r.out_regs);
  r.native = native;
}

uint64_t overlay_fp_count() {
  return g_fp_count;
}

// Null for a record not written yet or already overwritten. With 65537 records written, sequence 0
// is gone and sequence 1 is the oldest still held.
const OverlayFpRecord* overlay_fp_at(uint64_t seq) {
  if (!g_fp || seq >= g_fp_count || g_fp_count - seq > kFpRecords) return nullptr;
  return &g_fp[seq & (kFpRecords - 1)];
}

// Also forgets the switch, so the environment variable is read again on next use. Pointers from
// overlay_fp_at are invalid afterwards.
void overlay_fp_reset() {
  g_fp_enabled = -1;
  g_fp_count = 0;
  std::free(g_fp);
  g_fp = nullptr;
}

int32_t overlay_fp_json_text(std::string* out) {
  out->clear();
  out->push_back('[');
  int32_t written = 0;
  // Starts at the oldest record still in the ring: with 65540 written, that is sequence 4.
  const uint64_t first = g_fp_count > kFpRecords ? g_fp_count - kFpRecords : 0;
  for (uint64_t seq = first; seq < g_fp_count; ++seq) {
    const OverlayFpRecord* r = overlay_fp_at(seq);
    if (!r) continue;
    fmt_append(*out,
               "%s{\"seq\":%" PRIu64 ",\"cycle\":%" PRIu64
               ",\"addr\":\"0x%08X\",\"in\":\"0x%08X\",\"out\":\"0x%08X\",\"native\":%d,\"in_regs\":[",
               written ? ",\n" : "", r->seq, r->cycle, r->addr, r->in_crc, r->out_crc, r->native);
    for (int i = 0; i < 34; ++i) fmt_append(*out, "%s\"0x%08X\"", i ? "," : "", r->in_regs[i]);
    out->append("],\"out_regs\":[");
    for (int i = 0; i < 34; ++i) fmt_append(*out, "%s\"0x%08X\"", i ? "," : "", r->out_regs[i]);
    out->append("]}");
    ++written;
  }
  out->append("]\n");
  return written;
}

// Returns the number of records written, which may be 0 for an empty log, or -1 on failure.
// Readers of path see either the previous file or the complete new one, because the text goes to a
// temporary file that is renamed last.
int32_t overlay_fp_json(const char* path) {
  if (!path || !*path) return -1;
  std::string text;
  const int32_t written = overlay_fp_json_text(&text);
  char tmp[1100];
  // The temporary file lies beside the target because rename works only within one file system;
  // the process id keeps two processes from sharing it.
  std::snprintf(tmp, sizeof tmp, "%s.%d.tmp", path, static_cast<int>(getpid()));
  const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < text.size()) {
    // write may accept only part of the text, so the loop continues from the bytes already done.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == text.size() && fsync(fd) == 0;
  if (close(fd) != 0 || !ok || std::rename(tmp, path) != 0) {
    unlink(tmp);
    return -1;
  }
  return written;
}

// ---- hot entries ----

void overlay_hot_entry_count(uint32_t addr) {
  // 177 is odd, so 256 consecutive word addresses fall into 256 different slots; words 1024 bytes
  // apart share one.
  HotSlot& s = g_hot[((addr >> 2) * 177u) & 0xFFu];
  if (s.addr == addr) {
    ++s.count;
  } else {
    s.addr = addr;
    s.count = 1;
  }
}

// Reports the highest count and starts a new interval by clearing all counts, so each call covers
// the time since the last one. Without perf_diag it neither reports nor clears.
bool overlay_hottest_entry_take(uint32_t* out_addr, uint64_t* out_count) {
  if (!g_ovl.perf_diag) return false;
  const HotSlot* best = &g_hot[0];
  for (const HotSlot& s : g_hot)
    if (s.count > best->count) best = &s;
  if (out_addr) *out_addr = best->addr;
  if (out_count) *out_count = best->count;
  for (HotSlot& s : g_hot) s.count = 0;
  return true;
}

void overlay_hot_entries_reset() {
  std::memset(g_hot, 0, sizeof g_hot);
}

// ---- region check ----

bool overlay_region_valid(uint32_t region, uint32_t tag) {
  // True when at least one shard with this region and tag has every function matching live memory.
  // It computes the CRCs directly and leaves the cached validation results alone.
  for (int32_t si = 0; si < overlay_shard_count(); ++si) {
    const ShardIndexEntry* s = overlay_shard_at(si);
    // A shard whose functions were not all indexed is skipped, since the loop below could check
    // only some of them and would wrongly accept the rest.
    if (s->region != region || s->tag != tag || !s->manifest_ok || s->load_failed ||
        s->manifest_count != s->functions_indexed)
      continue;
    bool all = true;
    for (int32_t fi = 0; all && fi < overlay_function_count(); ++fi) {
      const OverlayFunction* f = overlay_function_at(fi);
      if (f->shard != si) continue;
      uint32_t crc = 0;
      all = overlay_ranges_crc(f->entry.range_start, f->entry.range_len, f->entry.range_count, &crc) &&
            crc == f->entry.guard_crc &&
            overlay_guard_code_check(f->entry.range_start, f->entry.range_len, f->entry.range_count);
    }
    if (all) return true;
  }
  return false;
}

// ---- JSON of candidates and regions ----

int32_t overlay_candidates_json(char* out, size_t size) {
  std::vector<std::string> items;
  for (int32_t i = 0; i < overlay_candidate_count(); ++i) items.push_back(candidate_object(i, false));
  return overlay_json_emit(out, size, "[", items, "]");
}

// Follows the chain of candidates at one physical address, so the segment bits of addr do not
// matter.
int32_t overlay_candidate_json_entry(uint32_t addr, char* out, size_t size) {
  std::vector<std::string> items;
  for (int32_t ci = overlay_exact_first(addr & 0x1FFFFFFFu); ci >= 0; ci = overlay_candidate_at(ci)->next_same_addr)
    items.push_back(candidate_object(ci, true));
  return overlay_json_emit(out, size, "[", items, "]");
}

int32_t overlay_recovered_region_json(uint32_t addr, char* out, size_t size) {
  const uint32_t phys = addr & 0x1FFFFFFFu;
  std::string head;
  fmt_append(head, "{\"recovered_region\":\"0x%08X\",\"entries\":[", overlay_region_base(phys));
  std::vector<std::string> items;
  for (int32_t fi = overlay_function_bucket_head(phys); fi >= 0;) {
    const OverlayFunction* f = overlay_function_at(fi);
    const int32_t index = fi;
    // The next index is taken before the filters below, so their continue still advances along the
    // chain.
    fi = f->next_in_bucket;
    // The bucket may also hold other addresses with the same hash.
    if ((f->entry.addr & 0x1FFFFFFFu) != phys) continue;
    const ShardIndexEntry* s = overlay_shard_at(f->shard);
    if (!s) continue;
    const char* slash = std::strrchr(s->path, '/');
    uint32_t live = 0;
    const bool readable = overlay_ranges_crc(f->entry.range_start, f->entry.range_len, f->entry.range_count, &live);
    if (!readable) live = 0;
    bool contains = (f->entry.addr & 0x1FFFFFFFu) == phys;
    for (int32_t r = 0; r < f->entry.range_count && !contains; ++r) {
      const uint32_t start = f->entry.range_start[r] & 0x1FFFFFFFu;
      contains = phys >= start && phys - start < f->entry.range_len[r];
    }
    std::string file;
    // Escapes quotes and backslashes and drops control characters, so that the file name stays a
    // valid JSON string.
    for (const char* p = slash ? slash + 1 : s->path; *p; ++p) {
      if (*p == '"' || *p == '\\') file += '\\';
      if (static_cast<unsigned char>(*p) >= 0x20) file += *p;
    }
    std::string item;
    fmt_append(item,
               "{\"li\":%d,\"ci\":%d,\"region\":\"0x%08X\",\"entry\":\"0x%08X\",\"file\":\"%s\",\"funcs\":%d,"
               "\"indexed\":%d,\"loaded\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,\"contains\":%d}",
               index, f->shard, s->region, f->entry.addr, file.c_str(), s->manifest_count, s->functions_indexed,
               overlay_path_loaded(s->path) ? 1 : 0, f->entry.guard_crc, live,
               readable && live == f->entry.guard_crc ? 1 : 0, contains ? 1 : 0);
    items.push_back(item);
  }
  return overlay_json_emit(out, size, head, items, "]}");
}
