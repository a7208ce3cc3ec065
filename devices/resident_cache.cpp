/*
 * Turns a ResidentSpec into an in-memory pack of disc files, taken from a pack file when one
 * verifies and otherwise read from the disc. resident_prepare hashes the request, the mod plan and
 * the disc's identity into a digest that names the pack file and is checked when the file is read
 * back. The outcome lands in a ResidentStatus record, which owns the pack and feeds
 * resident_status_json. Separately, resident_event_record fills a fixed ring of events, numbered
 * by an atomic counter, that resident_events_json dumps.
 */
#include "devices/resident_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cycles.h"
#include "core/checksum.h"
#include "devices/disc_fingerprint.h"
#include "devices/disc_image.h"
#include "core/hooks/diagnostics.h"
#include "devices/hooks/mod_counters.h"
#include "devices/hooks/mod_disc_files.h"

namespace fs = std::filesystem;

namespace {

std::vector<ResidentEvent>& ring() {
  static std::vector<ResidentEvent> r(kResidentEventCapacity);
  return r;
}
// Events recorded since the last reset. It keeps growing past the capacity, and its value modulo
// the capacity is the next slot to write.
std::atomic<uint64_t> g_event_count{0};

bool is_hex_lower(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A pack this cache wrote: format, "-", 32 lower-case hex digits, ".pack",
// a regular file (not a link) that starts with the pack magic.
bool own_pack(const fs::directory_entry& e, const std::string& format) {
  const std::string name = e.path().filename().string();
  const std::string prefix = format + "-";
  // The exact length separates formats where one begins another: for "ab" a name has 3 + 32 + 5 =
  // 40 characters, so a pack of "ab-c", with 42, is not taken for one of "ab".
  if (name.size() != prefix.size() + 32 + 5 || name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - 5, 5, ".pack") != 0) return false;
  for (size_t i = prefix.size(); i < prefix.size() + 32; ++i) {
    if (!is_hex_lower(name[i])) return false;
  }
  std::error_code ec;
  if (!e.is_regular_file(ec) || e.is_symlink(ec)) return false;
  // The entry may have been replaced since the test above: O_NOFOLLOW refuses a link and
  // O_NONBLOCK keeps a FIFO from blocking the open.
  const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  char magic[8] = {};
  const bool ok = ::pread(fd, magic, 8, 0) == 8 && std::memcmp(magic, "PSXRES01", 8) == 0;
  ::close(fd);
  return ok;
}

// Copies the text with its terminator or nothing at all: 10 characters need a size of at least 11.
// A null or too small buffer gives false.
bool emit(const std::string& text, char* out, uint64_t size) {
  if (!out || text.size() + 1 > size) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

constexpr uint32_t kDefaultMaxFileBytes = 737280000;

std::string to_hex(const uint8_t* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[d[i] >> 4]);
    s.push_back(digits[d[i] & 15]);
  }
  return s;
}

// The title becomes a folder name below the cache directory, so separators and dots are refused:
// "a/b" and ".." both fail, and so does an empty or null title.
bool valid_title(const char* t) {
  if (!t || !*t) return false;
  for (const char* p = t; *p; ++p) {
    if (*p == '.' || *p == '/' || *p == ':' || *p == '\\') return false;
  }
  return true;
}

bool valid_format(const char* f) {
  if (!f || !*f) return false;
  for (const char* p = f; *p; ++p) {
    const char c = *p;
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool valid_spec(const ResidentSpec* spec) {
  // 72 is sizeof(ResidentSpec) with 8-byte pointers, padding included, so a shorter struct is
  // refused before any later field is read.
  if (!spec || spec->struct_size < 72 || !valid_title(spec->title) || !valid_format(spec->format)) return false;
  if (!spec->files || spec->file_count == 0 || spec->strict > 1) return false;
  for (uint32_t i = 0; i < spec->file_count; ++i) {
    const ResidentFileSpec& f = spec->files[i];
    if (!f.name || !*f.name) return false;
    if (f.expected_sha256 && std::strlen(f.expected_sha256) != 64) return false;
  }
  return true;
}

// What identifies the disc image the files are read from: its table of
// contents, its volume descriptor sector and each of its files' size and last
// write time. Another disc with the same file layout, or an image patched in
// place, gets another digest.
std::vector<std::string> disc_identity() {
  std::vector<std::string> out;
  const std::string path = mod_disc_image_path();
  if (path.empty()) return out;
  DiscImage img;
  disc_image_init(&img);
  if (!disc_image_open(&img, path)) return out;
  out.push_back(disc_toc_fingerprint(disc_toc_text(&img, int32_t(disc_track_count(&img)), disc_leadout_lba(&img))));
  uint8_t pvd[2048];
  if (disc_read_sector(&img, 16, pvd)) {
    uint8_t d[32];
    sha256(pvd, sizeof pvd, d);
    out.push_back(to_hex(d, 32));
  } else {
    out.push_back("");
  }
  std::vector<std::string> files;
  if (img.bins.empty()) {
    files.push_back(path);
  } else {
    for (const auto& b : img.bins) files.push_back(b.path);
  }
  for (const auto& f : files) {
    struct stat st;
    if (::stat(f.c_str(), &st) != 0) {
      out.push_back("?");
      continue;
    }
    out.push_back(std::to_string(uint64_t(st.st_size)) + "/" + std::to_string(int64_t(st.st_mtim.tv_sec)) + "." +
                  std::to_string(int64_t(st.st_mtim.tv_nsec)));
  }
  disc_image_destroy(&img);
  return out;
}

std::string cache_dir_base() {
  if (const char* v = std::getenv("PSX_RESIDENT_CACHE"); v && *v) return v;
  return "";
}

// The per-user folder that stands for LOCALAPPDATA here.
std::string local_app_data() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) return (fs::path(x) / "quillrune").string();
  if (const char* h = std::getenv("HOME"); h && *h) return (fs::path(h) / ".cache" / "quillrune").string();
  return "";
}

// Finds or creates the record. The list holds unique_ptr, so a record's address stays the same
// when the vector grows.
ResidentStatus* status_record(const char* title, const char* format) {
  for (auto& r : resident_status_list()) {
    if (r->title == title && r->format == format) return r.get();
  }
  auto r = std::make_unique<ResidentStatus>();
  r->title = title;
  r->format = format;
  resident_status_list().push_back(std::move(r));
  return resident_status_list().back().get();
}

}  // namespace

const ResidentStatus* resident_status_find(const std::string& title, const std::string& format) {
  for (auto& r : resident_status_list()) {
    if (r->title == title && r->format == format) return r.get();
  }
  return nullptr;
}

// Computes the digest, tries the pack file, then builds from the disc. Trouble with the cache
// costs only the stored copy, while a failed disc read, a strict mismatch or a failing derive
// fails the request. A change in what derive produces needs a new format or mod plan, since the
// callback is not part of the digest and an old pack would still be accepted.
const ResidentPack* resident_prepare(const ResidentSpec* spec) {
  if (!valid_spec(spec)) {
    mod_counter_add("resident.invalid_spec", 1);
    return nullptr;
  }
  ResidentStatus* rec = status_record(spec->title, spec->format);
  rec->pack.reset();
  rec->error.clear();
  rec->path.clear();
  const auto t0 = std::chrono::steady_clock::now();
  auto finish = [&] {
    rec->ms =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count()) /
        1000000.0;
  };
  const uint32_t keep = spec->keep_packs ? spec->keep_packs : 3;
  try {
    // Spec digest.
    const char* ident = mod_plan_identity();
    const std::string plan = ident ? ident : "";
    Sha256Ctx ctx;
    sha256_init(&ctx);
    // Hashing the terminator too keeps neighbouring fields apart: "ab" then "c" gives other bytes
    // than "a" then "bc".
    auto text = [&](const std::string& t) { sha256_update(&ctx, t.c_str(), t.size() + 1); };
    text("PSXRES01");
    text(plan);
    text(spec->title);
    text(spec->format);
    text(std::to_string(spec->strict) + "/" + std::to_string(spec->max_file_bytes));
    for (uint32_t i = 0; i < spec->file_count; ++i) {
      const ResidentFileSpec& f = spec->files[i];
      text(f.name);
      text(std::to_string(f.expected_size));
      text(f.expected_sha256 ? f.expected_sha256 : "");
    }
    for (const auto& t : disc_identity()) text(t);
    uint8_t digest[32];
    sha256_final(&ctx, digest);

    bool caching = !plan.empty();
    std::string memory_only;
    fs::path pack_path;
    if (caching) {
      try {
        fs::path dir;
        const std::string base = cache_dir_base();
        const std::string lad = local_app_data();
        if (!base.empty()) {
          dir = fs::path(base) / spec->title;
        } else if (!lad.empty()) {
          dir = fs::path(lad) / spec->title / "seamless";
        } else {
          throw ResidentError("no cache directory");
        }
        // Only the first 16 digest bytes go into the name, giving the 32 digits own_pack looks
        // for; resident_pack_read compares all 32 bytes.
        pack_path = dir / (std::string(spec->format) + "-" + to_hex(digest, 16) + ".pack");
        rec->path = pack_path.string();
        std::unique_ptr<ResidentPack> loaded = resident_pack_read(pack_path, digest, spec->file_count);
        // A pack is accepted only if every file still sits at the same LBA with the same length on
        // the current disc; one miss drops it and ends the loop.
        for (uint32_t i = 0; loaded && i < spec->file_count; ++i) {
          uint32_t lba = 0, length = 0;
          if (!mod_disc_file_locate(spec->files[i].name, &lba, &length) || lba != loaded->files[i].lba ||
              length != loaded->files[i].length) {
            loaded.reset();
          }
        }
        std::error_code ec;
        // Counts a path that is occupied but gave no usable pack. symlink_status does not follow
        // links, so a dangling link counts too, while a missing pack does not.
        if (!loaded && fs::exists(fs::symlink_status(pack_path, ec))) mod_counter_add("resident.cache_rejected", 1);
        if (loaded) {
          rec->state = "verified";
          // Pruning orders packs by last write time, so touching a reused pack makes it the
          // newest. A failure here is ignored.
          fs::last_write_time(pack_path, fs::file_time_type::clock::now(), ec);
          resident_prune_packs(pack_path, spec->format, keep);
          mod_counter_add("resident.verified", 1);
          rec->pack = std::move(loaded);
          finish();
          return rec->pack.get();
        }
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& e) {
        // Other trouble with the cache turns caching off and keeps the reason for the status text;
        // the build below goes on.
        memory_only = e.what();
        caching = false;
      }
    }

    // Build.
    auto pack = std::make_unique<ResidentPack>();
    ResidentBuilder builder;
    builder.pack = pack.get();
    builder.file_count = spec->file_count;
    const uint32_t limit = spec->max_file_bytes ? spec->max_file_bytes : kDefaultMaxFileBytes;
    for (uint32_t i = 0; i < spec->file_count; ++i) {
      const ResidentFileSpec& f = spec->files[i];
      std::vector<uint8_t> bytes;
      uint32_t lba = 0, length = 0;
      std::string why;
      if (!mod_disc_file_read(f.name, limit, &bytes, &lba, &length, &why)) throw ResidentError(why);
      uint32_t matches = 0;
      // An expected size of 0 matches any length; another size that differs from the disc's
      // settles the result without hashing.
      if (f.expected_sha256 && (f.expected_size == 0 || f.expected_size == length)) {
        uint8_t d[32];
        sha256(bytes.data(), bytes.size(), d);
        matches = to_hex(d, 32) == f.expected_sha256 ? 1 : 0;
      }
      // Strict mode rejects only files that came with an expected digest; one without it is stored
      // with matches_expected 0.
      if (!matches && spec->strict == 1 && f.expected_sha256) {
        throw ResidentError(std::string(f.name) + ": differs from the original disc");
      }
      ResidentFileEntry entry;
      entry.lba = lba;
      entry.length = length;
      entry.stored = uint32_t(bytes.size());
      entry.matches_expected = matches;
      entry.blob = resident_add_blob(&builder, bytes.data(), uint32_t(bytes.size()));
      pack->files.push_back(entry);
      // derive runs straight after its own file is stored, so the pack then holds this file and
      // the earlier ones but not the later ones.
      if (spec->derive) {
        const size_t before = pack->derived.size();
        builder.error.clear();
        if (!spec->derive(&builder, i, resident_file_data(pack.get(), i, nullptr, nullptr), entry.stored, matches,
                          spec->derive_context)) {
          throw ResidentError(!builder.error.empty() ? builder.error : std::string(f.name) + ": derive failed");
        }
        // resident_add_file accepts any file number below file_count, so the entries added by this
        // call are checked here to name file i.
        for (size_t k = before; k < pack->derived.size(); ++k) {
          if (pack->derived[k].file != i) {
            throw ResidentError(std::string(f.name) + ": derived blob names another file");
          }
        }
      }
    }
    resident_pack_index(pack.get());

    if (caching) {
      try {
        resident_pack_write(*pack, digest, pack_path);
        resident_prune_packs(pack_path, spec->format, keep);
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& e) {
        memory_only = e.what();
      }
    }
    if (!memory_only.empty()) {
      rec->state = "prepared (memory only: " + memory_only + ")";
      mod_counter_add("resident.cache_write_failed", 1);
    } else {
      rec->state = caching ? "prepared" : "prepared (uncached: no mod plan)";
    }
    mod_counter_add("resident.prepared", 1);
    rec->pack = std::move(pack);
    finish();
    return rec->pack.get();
  } catch (const std::exception& e) {
    rec->pack.reset();
    rec->state = "failed";
    if (rec->error.empty()) rec->error = e.what();
    mod_counter_add("resident.prepare_failed", 1);
    finish();
    return nullptr;
  }
}

std::vector<std::unique_ptr<ResidentStatus>>& resident_status_list() {
  static std::vector<std::unique_ptr<ResidentStatus>> list;
  return list;
}

// Sorts the other packs newest first and deletes those from position keep on. With keep 3 and five
// others, the two oldest go, and current stays besides the three kept.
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

// Hashes the bytes of count half-open address ranges in order and returns 1 if the digest equals
// expected_hex. The ranges run together: [0, 4) and [4, 8) give the same digest as [0, 8). An
// empty range adds nothing, and a reversed one gives 0.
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

// Writes the next slot, overwriting the oldest once the ring is full: event 8192 lands in slot 0
// again. op is kept as a pointer, so the text must outlive the entry, as a string literal does.
// Returns served as 0 or 1.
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

// Appends text as a quoted JSON string; null gives an empty one. Bytes from 0x80 up pass
// unchanged, so the output is valid UTF-8 only if the input is.
void json_escape(std::string* out, const char* text) {
  out->push_back('"');
  for (const char* p = text ? text : ""; *p; ++p) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be taken for
    // control characters.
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

// Picks up to max_count of the newest events whose frame lies in the inclusive range, then writes
// them oldest first. total counts the events since the last reset, including those already
// overwritten.
int resident_events_json(char* out, uint64_t size, uint64_t first_frame, uint64_t last_frame, uint32_t max_count) {
  const uint64_t start = g_event_count.load(std::memory_order_relaxed);
  const uint64_t walk = std::min<uint64_t>(start, kResidentEventCapacity);
  std::vector<const ResidentEvent*> picked;
  for (uint64_t i = 0; i < walk && picked.size() < max_count; ++i) {
    // With start 8194 the walk goes from slot 1 (event 8193) back to slot 2 (event 2), the oldest
    // one left.
    const ResidentEvent& e = ring()[(start - 1 - i) % kResidentEventCapacity];
    if (e.frame >= first_frame && e.frame <= last_frame) picked.push_back(&e);
  }
  const uint64_t total = start == 0 ? 0 : g_event_count.load(std::memory_order_relaxed);
  std::string s;
  char b[96];
  std::snprintf(b, sizeof b, "{\"total\":%llu,\"capacity\":%u,\"entries\":[", static_cast<unsigned long long>(total),
                kResidentEventCapacity);
  s += b;
  // picked runs newest to oldest, so it is read backwards; k is 0 at the last entry, which gets no
  // comma.
  for (size_t k = picked.size(); k-- > 0;) {
    const ResidentEvent& e = *picked[k];
    std::snprintf(b, sizeof b,
                  "{\"seq\":%llu,\"frame\":%llu,\"cycle\":%llu,\"op\":", static_cast<unsigned long long>(e.seq),
                  static_cast<unsigned long long>(e.frame), static_cast<unsigned long long>(e.cycle));
    s += b;
    json_escape(&s, e.op);
    std::snprintf(b, sizeof b, ",\"file\":%d,\"lba\":%u,\"bytes\":%u,\"served\":%u}", e.file, e.lba, e.bytes, e.served);
    s += b;
    if (k != 0) s += ',';
  }
  s += "]}";
  return emit(s, out, size) ? 1 : 0;
}

// A record without a pack reports zero for its counts and bytes.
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
