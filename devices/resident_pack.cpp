// Resident pack: blob store, lookups, and the ".pack" file.
#include "devices/resident_pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/checksum.h"
#include "platform/user_file.h"

namespace fs = std::filesystem;

namespace {

// own_pack and the digest in resident_prepare spell out the same eight bytes, so all must change
// together.
constexpr char kMagic[8] = {'P', 'S', 'X', 'R', 'E', 'S', '0', '1'};
// 8 magic, 4 version, three 4-byte counts, 32 digest and 8 data length make 64.
constexpr uint64_t kHeaderBytes = 64;
constexpr uint64_t kFileEntryBytes = 20;
constexpr uint64_t kDerivedEntryBytes = 28;
constexpr uint64_t kBlobEntryBytes = 48;

// Least significant byte first whatever the host's order: 0x01020304 is stored as 04 03 02 01.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get64(const uint8_t* p) {
  return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32;
}

// Loops because pread may return less than asked; an end of file before n bytes gives false. Each
// request is at most 1 GiB, below the most Linux transfers in one call.
bool read_exact(int fd, uint64_t off, uint8_t* out, uint64_t n) {
  uint64_t got = 0;
  while (got < n) {
    const size_t want = size_t(std::min<uint64_t>(n - got, 1u << 30));
    ssize_t r = ::pread(fd, out + got, want, off_t(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += uint64_t(r);
  }
  return true;
}

bool write_all(int fd, const uint8_t* p, uint64_t n) {
  while (n > 0) {
    const size_t want = size_t(std::min<uint64_t>(n, 1u << 30));
    ssize_t w = ::write(fd, p, want);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= uint64_t(w);
  }
  return true;
}

// Missing folders are made owner-only: whoever can write the cache folder could
// otherwise plant a pack whose bytes replace game files.
bool make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return true;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (!make_private_dirs(dir.parent_path())) return false;
  // EEXIST is accepted because another process may have made the folder in the meantime; the last
  // test confirms it is a folder.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return fs::is_directory(dir, ec);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Appends the bytes to pack.data and returns their blob index, or the index of an earlier blob
// with the same SHA-256, so equal contents are stored once. Throws ResidentError when the data
// would pass the limit, which is tested before the data grows.
uint32_t resident_add_blob(ResidentBuilder* builder, const uint8_t* bytes, uint32_t length) {
  ResidentPack& pack = *builder->pack;
  std::array<uint8_t, 32> digest{};
  sha256(bytes, length, digest.data());
  auto it = builder->blob_by_digest.find(digest);
  if (it != builder->blob_by_digest.end()) return it->second;
  // Rounds up to a multiple of 16: with 20 bytes stored the next blob starts at 32 and 12 zero
  // bytes fill the gap; with 32 stored it also starts at 32.
  const uint64_t offset = (uint64_t(pack.data.size()) + 15) / 16 * 16;
  if (offset + length > std::min(builder->size_limit, kResidentPackLimit)) throw ResidentError("pack size limit");
  pack.data.resize(offset, 0);
  if (length) pack.data.insert(pack.data.end(), bytes, bytes + length);
  ResidentBlobEntry e;
  e.offset = offset;
  e.size = length;
  std::memcpy(e.digest, digest.data(), 32);
  pack.blobs.push_back(e);
  const uint32_t index = uint32_t(pack.blobs.size() - 1);
  builder->blob_by_digest.emplace(digest, index);
  return index;
}

// Meant to be called from a derive callback. Exceptions become a return of 0 with the text in
// builder->error, which resident_prepare then reports; bad arguments also give 0 but set no text.
// Null bytes are accepted for length 0.
int resident_add_file(ResidentBuilder* builder, uint32_t file, uint32_t tag, const uint8_t* identity,
                      const uint8_t* bytes, uint32_t length) {
  if (!builder || !builder->pack || file >= builder->file_count || (!bytes && length != 0)) return 0;
  try {
    static const uint8_t kEmpty[1] = {0};
    ResidentDerivedEntry d;
    d.file = file;
    d.tag = tag;
    if (identity) std::memcpy(d.identity, identity, 16);
    d.blob = resident_add_blob(builder, bytes ? bytes : kEmpty, length);
    builder->pack->derived.push_back(d);
    return 1;
  } catch (const std::bad_alloc&) {
    builder->error = "out of memory";
    return 0;
  } catch (const std::exception& e) {
    builder->error = e.what();
    return 0;
  }
}

// Builds the order that resident_lookup_lba searches: files at LBA 300, 100 and 200 give 1, 2, 0.
// modified counts every file with matches_expected 0, which includes files that had no expected
// digest. It must run again after the files change.
void resident_pack_index(ResidentPack* pack) {
  if (!pack) return;
  pack->lba_index.resize(pack->files.size());
  for (size_t i = 0; i < pack->files.size(); ++i) pack->lba_index[i] = uint32_t(i);
  std::stable_sort(pack->lba_index.begin(), pack->lba_index.end(),
                   [&](uint32_t a, uint32_t b) { return pack->files[a].lba < pack->files[b].lba; });
  pack->modified = uint32_t(std::count_if(pack->files.begin(), pack->files.end(),
                                          [](const ResidentFileEntry& f) { return f.matches_expected == 0; }));
}

// Lays out the header, the three tables, a digest over all of these, then the data, which is
// covered by the blob digests in the table. The file is written under a temporary name and
// renamed, so a reader finds either the old pack or the complete new one. Throws ResidentError
// when writing or renaming fails.
void resident_pack_write(const ResidentPack& pack, const uint8_t spec_digest[32], const fs::path& target) {
  std::vector<uint8_t> head(8);
  std::memcpy(head.data(), kMagic, 8);
  put32(head, 1);
  put32(head, uint32_t(pack.files.size()));
  put32(head, uint32_t(pack.derived.size()));
  put32(head, uint32_t(pack.blobs.size()));
  head.resize(head.size() + 32);
  std::memcpy(head.data() + head.size() - 32, spec_digest, 32);
  put64(head, pack.data.size());
  for (const auto& f : pack.files) {
    for (uint32_t v : {f.lba, f.length, f.stored, f.matches_expected, f.blob}) put32(head, v);
  }
  for (const auto& d : pack.derived) {
    put32(head, d.file);
    put32(head, d.tag);
    head.insert(head.end(), d.identity, d.identity + 16);
    put32(head, d.blob);
  }
  for (const auto& b : pack.blobs) {
    put64(head, b.offset);
    put32(head, b.size);
    // Fills the entry to 48 bytes; the reader skips these four.
    put32(head, 0);
    head.insert(head.end(), b.digest, b.digest + 32);
  }
  uint8_t table_digest[32];
  sha256(head.data(), head.size(), table_digest);
  head.insert(head.end(), table_digest, table_digest + 32);

  const fs::path dir = target.parent_path();
  // The same folder keeps the rename within one file system, and the pid keeps processes apart.
  // resident_pack_read cleans up names of this form.
  const fs::path tmp = fs::path(target.string() + "." + std::to_string(::getpid()) + ".tmp");
  const auto cannot_write = [&] { return ResidentError("cannot write " + tmp.string()); };
  if (!make_private_dirs(dir)) throw cannot_write();
  // A stale temporary (a crashed run with our pid) is removed, and the new one
  // is created fresh, never through a link someone left under its name.
  ::unlink(tmp.c_str());
  Fd out;
  out.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out.fd < 0) throw cannot_write();
  // Synced before the rename, so that after a crash the final name does not lead to data that
  // never reached the disk.
  const bool ok = write_all(out.fd, head.data(), head.size()) &&
                  write_all(out.fd, pack.data.data(), pack.data.size()) && ::fsync(out.fd) == 0;
  // close can report a late write error, so its result counts. Setting fd to -1 keeps the
  // destructor from closing it again.
  const int rc = ::close(out.fd);
  out.fd = -1;
  if (!ok || rc != 0) {
    ::unlink(tmp.c_str());
    throw cannot_write();
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw ResidentError("cannot publish " + target.string());
  }
  // The rename itself reaches the disk with the folder.
  Fd folder;
  folder.fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder.fd >= 0) ::fsync(folder.fd);
}

// Returns null for a pack that is missing, damaged or made for another request, and
// resident_prepare then builds afresh. Sizes are checked before the tables are read, and the
// tables before the data.
std::unique_ptr<ResidentPack> resident_pack_read(const fs::path& path, const uint8_t spec_digest[32],
                                                 uint32_t expected_files) {
  // A run killed while it wrote the pack left "<pack>.<pid>.tmp" beside it.
  user_file_remove_dead_temps(path.parent_path(), path.filename().string() + ".", ".tmp");
  // Only a regular file: a FIFO or device under the pack's name would block or never end.
  Fd in;
  in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in.fd < 0) return nullptr;
  struct stat st;
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const uint64_t size = uint64_t(st.st_size);
  if (size < kHeaderBytes || size > kResidentPackLimit) return nullptr;

  uint8_t h[kHeaderBytes];
  if (!read_exact(in.fd, 0, h, kHeaderBytes)) return nullptr;
  if (std::memcmp(h, kMagic, 8) != 0 || get32(h + 8) != 1) return nullptr;
  const uint64_t F = get32(h + 12), D = get32(h + 16), B = get32(h + 20);
  if (F != expected_files || std::memcmp(h + 24, spec_digest, 32) != 0) return nullptr;
  const uint64_t data_len = get64(h + 56);
  // Counts are 32-bit, so the table end fits in 64 bits; the data length is
  // compared against what is left rather than added, so it cannot wrap.
  const uint64_t T = kHeaderBytes + kFileEntryBytes * F + kDerivedEntryBytes * D + kBlobEntryBytes * B;
  // With 2 files, 1 derived entry and 2 blobs, T is 64 + 40 + 28 + 96 = 228 and the data starts at
  // 260. The sizes must add up exactly, so trailing bytes are refused.
  if (T + 32 > size || data_len != size - (T + 32)) return nullptr;

  // Everything below is sized by the checks above, so nothing is allocated
  // beyond the file's own length.
  std::vector<uint8_t> tables(T + 32);
  std::memcpy(tables.data(), h, kHeaderBytes);
  if (!read_exact(in.fd, kHeaderBytes, tables.data() + kHeaderBytes, T + 32 - kHeaderBytes)) return nullptr;
  uint8_t digest[32];
  sha256(tables.data(), T, digest);
  if (std::memcmp(digest, tables.data() + T, 32) != 0) return nullptr;

  auto pack = std::make_unique<ResidentPack>();
  const uint8_t* p = tables.data() + kHeaderBytes;
  pack->files.resize(F);
  for (auto& f : pack->files) {
    f.lba = get32(p);
    f.length = get32(p + 4);
    f.stored = get32(p + 8);
    f.matches_expected = get32(p + 12);
    f.blob = get32(p + 16);
    p += kFileEntryBytes;
  }
  pack->derived.resize(D);
  for (auto& d : pack->derived) {
    d.file = get32(p);
    d.tag = get32(p + 4);
    std::memcpy(d.identity, p + 8, 16);
    d.blob = get32(p + 24);
    p += kDerivedEntryBytes;
  }
  pack->blobs.resize(B);
  for (auto& b : pack->blobs) {
    b.offset = get64(p);
    b.size = get32(p + 8);
    std::memcpy(b.digest, p + 16, 32);
    p += kBlobEntryBytes;
    // Comparing with what is left after the offset avoids a sum that could wrap.
    if (b.offset > data_len || data_len - b.offset < b.size) return nullptr;
  }
  for (const auto& f : pack->files) {
    if (f.blob >= B || pack->blobs[f.blob].size != f.stored || f.stored % 2048 != 0) return nullptr;
    // stored is length rounded up to whole 2048-byte sectors: 3000 bytes are stored as 4096, a
    // difference of 1096.
    if (f.stored < f.length || f.stored - f.length > 2047) return nullptr;
  }
  for (const auto& d : pack->derived) {
    if (d.blob >= B || d.file >= expected_files) return nullptr;
  }
  pack->data.resize(data_len);
  if (!read_exact(in.fd, T + 32, pack->data.data(), data_len)) return nullptr;
  for (const auto& b : pack->blobs) {
    sha256(pack->data.data() + b.offset, b.size, digest);
    if (std::memcmp(digest, b.digest, 32) != 0) return nullptr;
  }
  // The LBA order and the modified count are not in the file, so they are rebuilt.
  resident_pack_index(pack.get());
  return pack;
}

uint32_t resident_file_count(const ResidentPack* pack) {
  return pack ? uint32_t(pack->files.size()) : 0;
}

// stored counts whole sectors and length the file's own bytes. The pointer reaches into
// pack->data, so it holds only until that vector grows or the pack is freed.
const uint8_t* resident_file_data(const ResidentPack* pack, uint32_t file, uint32_t* length, uint32_t* stored) {
  if (!pack || file >= pack->files.size()) return nullptr;
  const ResidentFileEntry& f = pack->files[file];
  if (f.blob >= pack->blobs.size()) return nullptr;
  if (length) *length = f.length;
  if (stored) *stored = f.stored;
  return pack->data.data() + pack->blobs[f.blob].offset;
}

uint32_t resident_extent_lba(const ResidentPack* pack, uint32_t file) {
  return pack && file < pack->files.size() ? pack->files[file].lba : 0;
}

// 1 if the file's contents matched the expected digest, otherwise 0, which is also the answer for
// a bad index.
uint32_t resident_extent_field(const ResidentPack* pack, uint32_t file) {
  return pack && file < pack->files.size() ? pack->files[file].matches_expected : 0;
}

// The number of files with matches_expected 0, as last counted by resident_pack_index.
uint32_t resident_total(const ResidentPack* pack) {
  return pack ? pack->modified : 0;
}

// Finds the last file starting at or before lba and returns the bytes there if that one file holds
// them all. With files at 100 and 200, LBA 150 falls in the first at offset 50 * 2048 = 102400; a
// read running past its stored bytes gives null, even if another file follows directly.
const uint8_t* resident_lookup_lba(const ResidentPack* pack, uint32_t lba, uint32_t bytes, uint32_t* file) {
  if (!pack || pack->lba_index.empty()) return nullptr;
  auto it = std::upper_bound(pack->lba_index.begin(), pack->lba_index.end(), lba,
                             [&](uint32_t a, uint32_t i) { return a < pack->files[i].lba; });
  if (it == pack->lba_index.begin()) return nullptr;
  const uint32_t index = *--it;
  const ResidentFileEntry& f = pack->files[index];
  const uint64_t offset = uint64_t(lba - f.lba) * 2048;
  if (offset > f.stored || f.stored - offset < bytes) return nullptr;
  if (f.blob >= pack->blobs.size()) return nullptr;
  const ResidentBlobEntry& b = pack->blobs[f.blob];
  // A pack built in memory or read back keeps every blob inside `data`; this
  // guards a pack assembled by hand all the same.
  if (b.offset > pack->data.size() || pack->data.size() - b.offset < offset + bytes) return nullptr;
  if (file) *file = index;
  return pack->data.data() + b.offset + offset;
}

uint32_t resident_file_entry_count(const ResidentPack* pack) {
  return pack ? uint32_t(pack->derived.size()) : 0;
}

// Reads derived entries by the order they were added. Each output pointer may be null, and on a
// null return for a bad index none has been written.
const uint8_t* resident_file_entry(const ResidentPack* pack, uint32_t index, uint32_t* file, uint32_t* tag,
                                   uint8_t identity[16], uint32_t* size) {
  if (!pack || index >= pack->derived.size()) return nullptr;
  const ResidentDerivedEntry& d = pack->derived[index];
  if (d.blob >= pack->blobs.size()) return nullptr;
  if (file) *file = d.file;
  if (tag) *tag = d.tag;
  if (identity) std::memcpy(identity, d.identity, 16);
  if (size) *size = pack->blobs[d.blob].size;
  return pack->data.data() + pack->blobs[d.blob].offset;
}
