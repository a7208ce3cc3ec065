#include "devices/resident_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/cycles.h"
#include "devices/checksum.h"
#include "diag/diag_hooks.h"
#include "mods/mod_counters.h"

namespace fs = std::filesystem;

namespace {

std::vector<ResidentEvent>& ring() {
  static std::vector<ResidentEvent> r(kResidentEventCapacity);
  return r;
}
std::atomic<uint64_t> g_event_count{0};

bool is_hex_lower(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A pack this cache wrote: format, "-", 32 lower-case hex digits, ".pack",
// a regular file (not a link) that starts with the pack magic.
bool own_pack(const fs::directory_entry& e, const std::string& format) {
  const std::string name = e.path().filename().string();
  const std::string prefix = format + "-";
  if (name.size() != prefix.size() + 32 + 5 || name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - 5, 5, ".pack") != 0) return false;
  for (size_t i = prefix.size(); i < prefix.size() + 32; ++i) {
    if (!is_hex_lower(name[i])) return false;
  }
  std::error_code ec;
  if (!e.is_regular_file(ec) || e.is_symlink(ec)) return false;
  const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  char magic[8] = {};
  const bool ok = ::pread(fd, magic, 8, 0) == 8 && std::memcmp(magic, "PSXRES01", 8) == 0;
  ::close(fd);
  return ok;
}

bool emit(const std::string& text, char* out, uint64_t size) {
  if (!out || text.size() + 1 > size) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

std::vector<std::unique_ptr<ResidentStatus>>& resident_status_list() {
  static std::vector<std::unique_ptr<ResidentStatus>> list;
  return list;
}

void resident_prune_packs(const fs::path& current, const std::string& format, uint32_t keep) {
  if (keep == 0) keep = 3;
  struct Candidate {
    fs::path path;
    fs::file_time_type time;
  };
  std::vector<Candidate> list;
  std::error_code ec;
  fs::directory_iterator it(current.parent_path().empty() ? fs::path(".") : current.parent_path(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& e = *it;
    if (e.path().filename() == current.filename()) continue;
    if (!own_pack(e, format)) continue;
    std::error_code tec;
    const auto t = e.last_write_time(tec);
    if (tec) continue;
    list.push_back({e.path(), t});
  }
  if (list.size() <= keep) return;
  std::sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) { return a.time > b.time; });
  for (size_t i = keep; i < list.size(); ++i) {
    std::error_code rec;
    fs::remove(list[i].path, rec);
  }
}

int resident_hash_guest_ranges(const uint32_t* pairs, uint32_t count, const char* expected_hex) {
  if (!pairs || count == 0 || !expected_hex) return 0;
  Sha256Ctx ctx;
  sha256_init(&ctx);
  uint8_t piece[256];
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t first = pairs[2 * i], end = pairs[2 * i + 1];
    if (end < first) return 0;
    uint32_t n = 0;
    for (uint64_t a = first; a < end; ++a) {
      piece[n++] = mod_resident_hash_range(uint32_t(a));
      if (n == sizeof piece) {
        sha256_update(&ctx, piece, n);
        n = 0;
      }
    }
    if (n) sha256_update(&ctx, piece, n);
  }
  uint8_t digest[32];
  sha256_final(&ctx, digest);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::strlen(expected_hex) == 64 && std::memcmp(hex, expected_hex, 64) == 0 ? 1 : 0;
}

int resident_event_record(const char* op, int32_t file, uint32_t lba, uint32_t bytes, int served) {
  const uint64_t seq = g_event_count.fetch_add(1, std::memory_order_relaxed);
  ResidentEvent& e = ring()[seq % kResidentEventCapacity];
  e.seq = seq;
  e.frame = g_frame_counter;
  e.cycle = cycle_now();
  e.op = op && *op ? op : "?";
  e.file = file;
  e.lba = lba;
  e.bytes = bytes;
  e.served = served ? 1 : 0;
  return served ? 1 : 0;
}

void resident_events_reset() {
  g_event_count.store(0, std::memory_order_relaxed);
}

void json_escape(std::string* out, const char* text) {
  out->push_back('"');
  for (const char* p = text ? text : ""; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out->append(b);
    } else if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(char(c));
    } else {
      out->push_back(char(c));
    }
  }
  out->push_back('"');
}

int resident_events_json(char* out, uint64_t size, uint64_t first_frame, uint64_t last_frame, uint32_t max_count) {
  const uint64_t start = g_event_count.load(std::memory_order_relaxed);
  const uint64_t walk = std::min<uint64_t>(start, kResidentEventCapacity);
  std::vector<const ResidentEvent*> picked;
  for (uint64_t i = 0; i < walk && picked.size() < max_count; ++i) {
    const ResidentEvent& e = ring()[(start - 1 - i) % kResidentEventCapacity];
    if (e.frame >= first_frame && e.frame <= last_frame) picked.push_back(&e);
  }
  const uint64_t total = start == 0 ? 0 : g_event_count.load(std::memory_order_relaxed);
  std::string s;
  char b[96];
  std::snprintf(b, sizeof b, "{\"total\":%llu,\"capacity\":%u,\"entries\":[", static_cast<unsigned long long>(total),
                kResidentEventCapacity);
  s += b;
  for (size_t k = picked.size(); k-- > 0;) {
    const ResidentEvent& e = *picked[k];
    std::snprintf(b, sizeof b, "{\"seq\":%llu,\"frame\":%llu,\"cycle\":%llu,\"op\":",
                  static_cast<unsigned long long>(e.seq), static_cast<unsigned long long>(e.frame),
                  static_cast<unsigned long long>(e.cycle));
    s += b;
    json_escape(&s, e.op);
    std::snprintf(b, sizeof b, ",\"file\":%d,\"lba\":%u,\"bytes\":%u,\"served\":%u}", e.file, e.lba, e.bytes,
                  e.served);
    s += b;
    if (k != 0) s += ',';
  }
  s += "]}";
  return emit(s, out, size) ? 1 : 0;
}

int resident_status_json(char* out, uint64_t size) {
  std::string s = "[";
  bool first = true;
  for (const auto& r : resident_status_list()) {
    if (!first) s += ',';
    first = false;
    s += "{\"title\":";
    json_escape(&s, r->title.c_str());
    s += ",\"format\":";
    json_escape(&s, r->format.c_str());
    s += ",\"state\":";
    json_escape(&s, r->state.c_str());
    s += ",\"error\":";
    json_escape(&s, r->error.c_str());
    s += ",\"path\":";
    json_escape(&s, r->path.c_str());
    const ResidentPack* p = r->pack.get();
    char b[160];
    std::snprintf(b, sizeof b, ",\"files\":%u,\"modified\":%u,\"derived\":%u,\"blobs\":%u,\"bytes\":%llu,\"ms\":%.1f}",
                  p ? uint32_t(p->files.size()) : 0u, p ? p->modified : 0u, p ? uint32_t(p->derived.size()) : 0u,
                  p ? uint32_t(p->blobs.size()) : 0u, static_cast<unsigned long long>(p ? p->data.size() : 0), r->ms);
    s += b;
  }
  s += "]";
  return emit(s, out, size) ? 1 : 0;
}
