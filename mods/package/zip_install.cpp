// Installing a package from a ZIP archive: the archive is read whole, its
// entries are extracted into a private staging folder under the mods root and
// the folder is renamed into the installed store once its manifest reads.
// Nothing of a failed install stays behind.
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/checksum.h"
#include "mods/package/mod_package.h"

namespace fs = std::filesystem;

namespace QuillruneV4 {
namespace {

constexpr size_t kMaxEntries = 4096;
// 256 MiB, compared with the sum of the sizes the central directory declares for its entries.
constexpr uint64_t kMaxExpanded = 0x10000000;
constexpr size_t kEndRecord = 22;
constexpr size_t kMaxComment = 65535;

// One record of the central directory. The sizes and checksum come from there, not from the local
// header, and uncompressed is a claim until the content has been unpacked.
struct ZipEntry {
  std::string name;
  bool folder = false;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t compressed = 0;
  uint32_t uncompressed = 0;
  uint32_t local_offset = 0;
};

struct InstallError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& message) { throw InstallError(message); }

// ZIP numbers are little-endian: bytes 34 12 read as 0x1234. Neither this nor u32 checks bounds,
// so callers first make sure the bytes exist, mostly through inside.
uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
// Comparing len with what is left after at avoids computing at + len, which could wrap. With 100
// bytes, at 90 and len 10 pass, and len 11 does not.
bool inside(const std::vector<uint8_t>& b, uint64_t at, uint64_t len) { return at <= b.size() && len <= b.size() - at; }

// ---- RFC 1951 inflater ----

struct Inflater {
  const uint8_t* in;
  size_t in_size;
  size_t pos = 0;
  uint32_t bits = 0;
  int bit_count = 0;
  // The output grows as the stream produces it, in bounded steps: the size
  // the central directory declares is only the most it may reach, never an
  // allocation made up front.
  std::vector<uint8_t>* out;
  size_t out_size;
  size_t produced = 0;
  static constexpr size_t kStep = 1u << 20;

  // Bits leave each byte lowest first. At most one byte is held, so stored() can drop the rest of
  // it without losing a whole byte of input.
  int bit() {
    if (bit_count == 0) {
      if (pos >= in_size) throw std::runtime_error("input ends early");
      bits = in[pos++];
      bit_count = 8;
    }
    const int b = bits & 1;
    bits >>= 1;
    --bit_count;
    return b;
  }
  // The first bit read becomes the lowest: bits 1, 0, 1 give 5, and 1, 1, 0 give 3. Asking for
  // zero bits reads nothing and gives 0.
  uint32_t take(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint32_t(bit()) << i;
    return v;
  }
  // Walks the canonical code one bit at a time; first is the lowest code of the current length and
  // index the place of its symbol. For lengths {1, 2, 2}, bits 1, 0 miss at length 1, then code 2
  // matches first 2 with index 1 and returns symbol 1. Unlike take, the first bit read ends up
  // highest.
  int decode(const ModInflateTable& t) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 15; ++len) {
      code |= bit();
      const int count = t.counts[len];
      if (code - count < first) return t.symbols[index + (code - first)];
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    throw std::runtime_error("unassigned code");
  }
  void put(uint8_t b) {
    if (produced >= out_size) throw std::runtime_error("output passes the declared size");
    // The buffer grows by at least 1 MiB and otherwise doubles, capped at out_size: a 5 MiB entry
    // goes through 1, 2, 4 and 5 MiB. Since run() demands that produced equals out_size, no unused
    // tail is left on success.
    if (produced == out->size()) out->resize(std::min(out_size, produced + std::max(kStep, produced)));
    (*out)[produced++] = b;
  }

  void stored() {
    // A stored block starts at a byte boundary, so the rest of the current byte is padding. The
    // length that follows comes with its complement, for example 5 with 0xFFFA.
    bits = 0;
    bit_count = 0;
    if (pos + 4 > in_size) throw std::runtime_error("input ends early");
    const uint32_t len = in[pos] | in[pos + 1] << 8;
    const uint32_t nlen = in[pos + 2] | in[pos + 3] << 8;
    pos += 4;
    if (len != (~nlen & 0xFFFF)) throw std::runtime_error("stored length mismatch");
    if (pos + len > in_size) throw std::runtime_error("input ends early");
    for (uint32_t i = 0; i < len; ++i) put(in[pos + i]);
    pos += len;
  }

  // Runs until symbol 256 ends the block. dist is null when the block defines no distance codes,
  // which is fine as long as it holds literals alone.
  void codes(const ModInflateTable& lit, const ModInflateTable* dist) {
    static const uint16_t len_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const uint8_t len_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const uint16_t dist_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                           193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static const uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                           6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    for (;;) {
      const int sym = decode(lit);
      if (sym < 256) {
        put(uint8_t(sym));
      } else if (sym == 256) {
        return;
      } else {
        const int l = sym - 257;
        if (l >= 29) throw std::runtime_error("bad length symbol");
        if (!dist) throw std::runtime_error("no distance codes");
        // Base plus extra bits: symbol 266 gives l = 9, base 13 and one extra bit, so a length of
        // 13 or 14. The extra bits must be taken before the distance symbol, as they come first in
        // the stream.
        const uint32_t length = len_base[l] + take(len_extra[l]);
        const int d = decode(*dist);
        if (d >= 30) throw std::runtime_error("bad distance symbol");
        const uint32_t distance = dist_base[d] + take(dist_extra[d]);
        if (distance > produced) throw std::runtime_error("distance too far back");
        // Copying byte by byte lets a match overlap its own output: after "ab", length 5 at
        // distance 2 yields "ababa". A block copy would read bytes not yet written.
        for (uint32_t i = 0; i < length; ++i) put((*out)[produced - distance]);
      }
    }
  }

  // The tables are the same for each fixed block, so they are built once, on first use. The 30
  // five-bit distance codes leave two codes unassigned, which modpkg_inflate_table accepts and
  // decode rejects if they appear.
  void fixed() {
    static const auto tables = [] {
      std::vector<uint8_t> lengths(288);
      for (int i = 0; i < 144; ++i) lengths[i] = 8;
      for (int i = 144; i < 256; ++i) lengths[i] = 9;
      for (int i = 256; i < 280; ++i) lengths[i] = 7;
      for (int i = 280; i < 288; ++i) lengths[i] = 8;
      std::pair<ModInflateTable, ModInflateTable> t;
      modpkg_inflate_table(lengths, t.first);
      modpkg_inflate_table(std::vector<uint8_t>(30, 5), t.second);
      return t;
    }();
    codes(tables.first, &tables.second);
  }

  void dynamic() {
    const uint32_t nlen = take(5) + 257, ndist = take(5) + 1, ncode = take(4) + 4;
    // nlen is at least 257, so lengths[256] below is in range whatever the input says.
    if (nlen > 286 || ndist > 30) throw std::runtime_error("bad counts");
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::vector<uint8_t> lengths(19, 0);
    for (uint32_t i = 0; i < ncode; ++i) lengths[order[i]] = uint8_t(take(3));
    ModInflateTable lencode;
    if (!modpkg_inflate_table(lengths, lencode)) throw std::runtime_error("bad code length codes");
    // Literal and distance lengths share one array because a repeat may run across the boundary
    // between them. They are split at nlen afterwards.
    lengths.assign(nlen + ndist, 0);
    for (uint32_t i = 0; i < nlen + ndist;) {
      int sym = decode(lencode);
      if (sym < 16) {
        lengths[i++] = uint8_t(sym);
        continue;
      }
      uint8_t value = 0;
      uint32_t repeat = 0;
      if (sym == 16) {
        if (i == 0) throw std::runtime_error("repeat with no previous length");
        value = lengths[i - 1];
        repeat = 3 + take(2);
      } else if (sym == 17) {
        repeat = 3 + take(3);
      } else {
        repeat = 11 + take(7);
      }
      // Checked before writing: with 258 lengths and i at 255, a repeat of 3 fits and one of 4 is
      // refused.
      if (i + repeat > nlen + ndist) throw std::runtime_error("repeat runs past the lengths");
      while (repeat--) lengths[i++] = value;
    }
    if (lengths[256] == 0) throw std::runtime_error("no end-of-block code");
    ModInflateTable lit, dist;
    if (!modpkg_inflate_table(std::vector<uint8_t>(lengths.begin(), lengths.begin() + nlen), lit))
      throw std::runtime_error("bad literal/length codes");
    const std::vector<uint8_t> dlen(lengths.begin() + nlen, lengths.end());
    const bool any_distance = std::any_of(dlen.begin(), dlen.end(), [](uint8_t v) { return v != 0; });
    // The table builder refuses a set of all zero lengths, so a block without distance codes skips
    // it and passes null to codes().
    if (any_distance && !modpkg_inflate_table(dlen, dist)) throw std::runtime_error("bad distance codes");
    codes(lit, any_distance ? &dist : nullptr);
  }

  void run() {
    int last = 0;
    do {
      last = bit();
      switch (take(2)) {
        case 0: stored(); break;
        case 1: fixed(); break;
        case 2: dynamic(); break;
        default: throw std::runtime_error("block type 3");
      }
    } while (!last);
    // put() stops output beyond the declared size and this catches output below it, so success
    // means the exact size.
    if (produced != out_size) throw std::runtime_error("output shorter than declared");
  }
};

// Finds the end record, then walks the central directory and checks each record before anything is
// written to disk. An archive that declares no entries fails at the manifest test at the end.
std::vector<ZipEntry> read_directory(const std::vector<uint8_t>& a) {
  if (a.size() <= 21) fail("not a ZIP archive");
  size_t end = SIZE_MAX;
  const size_t lowest = a.size() - std::min(a.size(), kEndRecord + kMaxComment);
  // Searches backwards because a comment of up to 65535 bytes may follow the end record. In a
  // 100-byte archive the first try is 78, the last place 22 bytes still fit, and the last try is
  // 0.
  for (size_t at = a.size() - kEndRecord + 1; at-- > lowest;) {
    if (u32(a, at) == 0x06054B50) {
      end = at;
      break;
    }
  }
  if (end == SIZE_MAX) fail("ZIP end record is missing");
  const size_t count = u16(a, end + 10);
  const uint64_t dir_size = u32(a, end + 12), dir_offset = u32(a, end + 16);
  if (count > kMaxEntries || dir_offset + dir_size > a.size()) fail("ZIP central directory is invalid");
  std::vector<ZipEntry> entries;
  uint64_t at = dir_offset, total = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!inside(a, at, 46) || u32(a, at) != 0x02014B50) fail("ZIP entry record is invalid");
    if (u16(a, at + 8) & 1) fail("encrypted ZIP entries are not supported");
    ZipEntry e;
    e.method = u16(a, at + 10);
    if (e.method != 0 && e.method != 8) fail("ZIP compression method is not supported");
    e.crc = u32(a, at + 16);
    e.compressed = u32(a, at + 20);
    e.uncompressed = u32(a, at + 24);
    const uint64_t name_len = u16(a, at + 28), extra = u16(a, at + 30), comment = u16(a, at + 32);
    e.local_offset = u32(a, at + 42);
    if (!inside(a, at + 46, name_len + extra + comment)) fail("ZIP entry name is truncated");
    e.name.assign(reinterpret_cast<const char*>(a.data() + at + 46), name_len);
    // Backslashes become slashes before the path is checked, so the checked name is the same one
    // that gets extracted.
    std::replace(e.name.begin(), e.name.end(), '\\', '/');
    e.folder = !e.name.empty() && e.name.back() == '/';
    const std::string path = e.folder ? e.name.substr(0, e.name.size() - 1) : e.name;
    // The OS would cut a name at a NUL, so such a name would land elsewhere than it reads.
    if (path.find('\0') != std::string::npos) {
      std::string shown;
      for (char c : e.name) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
      fail("unsafe ZIP path: " + shown);
    }
    if (!modpkg_safe_relative_path(path)) fail("unsafe ZIP path: " + e.name);
    total += e.uncompressed;
    // Both sides are 64-bit and the sum is tested after each entry, so it cannot wrap before the
    // limit stops it.
    if (total > kMaxExpanded) fail("expanded archive exceeds the size limit");
    entries.push_back(std::move(e));
    at += 46 + name_len + extra + comment;
  }
  if (std::none_of(entries.begin(), entries.end(),
                   [](const ZipEntry& e) { return !e.folder && e.name == "manifest.toml"; }))
    fail("archive root does not contain manifest.toml");
  return entries;
}

std::vector<uint8_t> entry_content(const std::vector<uint8_t>& a, const ZipEntry& e) {
  if (!inside(a, e.local_offset, 30) || u32(a, e.local_offset) != 0x04034B50) fail("ZIP local entry is invalid");
  // The name and extra lengths are read from the local header, as its extra field may differ from
  // the central one. A header at 100 with a 13-byte name and no extra field puts the data at 143.
  const uint64_t data = uint64_t(e.local_offset) + 30 + u16(a, e.local_offset + 26) + u16(a, e.local_offset + 28);
  if (!inside(a, data, e.compressed)) fail("ZIP entry payload is invalid");
  std::vector<uint8_t> content;
  if (e.method == 0) {
    if (e.compressed != e.uncompressed) fail("stored ZIP entry has inconsistent size");
    content.assign(a.begin() + data, a.begin() + data + e.compressed);
  } else {
    Inflater inf{a.data() + data, e.compressed, 0, 0, 0, &content, e.uncompressed, 0};
    try {
      inf.run();
    } catch (const std::runtime_error&) {
      fail("cannot inflate ZIP entry: " + e.name);
    }
  }
  // Covers stored and inflated entries alike, and runs before install writes the content out.
  if (crc32(content.data(), content.size()) != e.crc) fail("ZIP entry checksum failed: " + e.name);
  return content;
}

void write_entry(const fs::path& path, const std::vector<uint8_t>& content, const std::string& name) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fail("cannot extract archive entry: " + name);
  // fwrite is skipped for an empty entry, which still leaves an empty file. The file is closed
  // before either result is tested, so a failed write does not leak it, and fclose counts because
  // buffered bytes may fail there.
  const bool wrote = content.empty() || std::fwrite(content.data(), 1, content.size(), f) == content.size();
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed) fail("cannot extract archive entry: " + name);
}

// A version names one folder of the store; anything else could publish elsewhere.
bool plain_path_element(const std::string& text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (unsigned char c : text)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

// Builds the canonical tables decode() walks: counts per code length, and symbols sorted by
// length, then by value. Returns false for a length above 15, for a set without codes and for one
// with too many.
bool modpkg_inflate_table(const std::vector<uint8_t>& lengths, ModInflateTable& table) {
  table.counts.fill(0);
  table.symbols.assign(lengths.size(), 0);
  for (uint8_t l : lengths) {
    if (l > 15) return false;
    ++table.counts[l];
  }
  if (table.counts[0] == lengths.size()) return false;
  int left = 1;
  for (int len = 1; len <= 15; ++len) {
    left <<= 1;
    left -= table.counts[len];
    // left counts the codes still free at this length. Lengths {1, 1, 1} give 2 - 3 = -1 and are
    // refused; {1, 2} leaves one code free and is accepted, since decode() throws on an unassigned
    // code.
    if (left < 0) return false;
  }
  std::array<uint16_t, 16> offsets{};
  // offsets holds the first slot of each length. Lengths {2, 1, 2} start length 1 at slot 0 and
  // length 2 at slot 1, so symbols becomes {1, 0, 2}.
  for (int len = 1; len < 15; ++len) offsets[len + 1] = uint16_t(offsets[len] + table.counts[len]);
  for (size_t sym = 0; sym < lengths.size(); ++sym)
    if (lengths[sym] != 0) table.symbols[offsets[lengths[sym]]++] = uint16_t(sym);
  return true;
}

// Failures are thrown to the one handler at the end, which removes the staging folder and reports
// the text. The out parameters may be null, and the id and version are set after the package has
// been published.
bool ModPackageManager::modpkg_install_zip(const fs::path& archive, std::string* out_id, std::string* out_version,
                                           std::string* error) {
  fs::path staging;
  try {
    std::vector<uint8_t> bytes;
    std::string read_error;
    if (!modpkg_read_file(archive, bytes, &read_error)) fail(read_error);
    const std::vector<ZipEntry> entries = read_directory(bytes);

    const fs::path staging_root = root / ".staging";
    std::error_code ec;
    fs::create_directories(staging_root, ec);
    if (ec) fail("cannot create install staging root: " + ec.message());
    // The name comes from the archive's checksum, so the same archive leads to the same folder,
    // and one that is already there stops the install instead of being reused.
    const fs::path folder = staging_root / ("install-" + std::to_string(crc32(bytes.data(), bytes.size())));
    if (fs::exists(fs::symlink_status(folder, ec)))
      fail("install staging path already exists; remove " + folder.string());
    if (!fs::create_directory(folder, ec) || ec) fail("cannot create staging directory: " + ec.message());
    // Set once the folder has been created by this call, so the handler does not delete a folder
    // that was there before.
    staging = folder;

    for (const ZipEntry& e : entries) {
      const fs::path target = staging / e.name;
      if (e.folder) {
        fs::create_directories(target, ec);
        if (ec) fail("cannot create archive directory: " + ec.message());
        continue;
      }
      const std::vector<uint8_t> content = entry_content(bytes, e);
      fs::create_directories(target.parent_path(), ec);
      if (ec) fail("cannot create archive parent directory: " + ec.message());
      write_entry(target, content, e.name);
    }

    ModPackage package;
    std::string manifest_error;
    if (!read_manifest(staging / "manifest.toml", package, &manifest_error)) fail(manifest_error);
    if (!include_developer_channel && !modpkg_strip_developer_features(package))
      fail("this package contains only developer-channel features, which are not available in this build");
    // The version comes from the manifest and becomes a path element below, so it is checked
    // before the target path is built: "1.2" passes, "../1.2" does not.
    if (!plain_path_element(package.version)) fail("unsafe package version: " + package.version);
    const fs::path target = modpkg_store_installed() / package.id / package.version;
    // rename can silently replace an empty directory, so an existing target has to be caught
    // first. symlink_status makes a dangling link count as existing too.
    if (fs::exists(fs::symlink_status(target, ec))) fail("package version is already installed");
    fs::create_directories(target.parent_path(), ec);
    if (ec) fail("cannot create package directory: " + ec.message());
    fs::rename(staging, target, ec);
    if (ec) fail("cannot publish installed package: " + ec.message());
    // The folder now lives at the target; clearing the path tells the handler that there is no
    // staging folder left to remove.
    staging.clear();

    package.folder = target;
    package.store = ModStore::installed;
    // The manifest's own paths were resolved against the staging folder.
    for (ModOverlay& o : package.overlays) o.file = target / o.file.lexically_relative(folder);
    for (ModDerivedDisc& d : package.derived_discs) d.patch = target / d.patch.lexically_relative(folder);
    if (out_id) *out_id = package.id;
    if (out_version) *out_version = package.version;
    // Copied first because package is moved into the catalog on the next line, where both strings
    // are still needed as keys.
    const std::string id = package.id, version = package.version;
    catalog[id].emplace(version, std::move(package));
    if (error) error->clear();
    return true;
  } catch (const std::exception& e) {
    if (!staging.empty()) {
      std::error_code ec;
      fs::remove_all(staging, ec);
    }
    if (error) *error = e.what();
    return false;
  }
}

}  // namespace QuillruneV4
