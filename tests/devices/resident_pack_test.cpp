#include "devices/resident_pack.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

// Files as a preparation adds them: whole sectors of user data.
void add_disc_file(ResidentBuilder* b, uint32_t lba, const Bytes& content, uint32_t matches = 1) {
  Bytes sectors = content;
  sectors.resize((content.size() + 2047) / 2048 * 2048, 0);
  ResidentFileEntry f;
  f.lba = lba;
  f.length = uint32_t(content.size());
  f.stored = uint32_t(sectors.size());
  f.matches_expected = matches;
  f.blob = resident_add_blob(b, sectors.data(), uint32_t(sectors.size()));
  b->pack->files.push_back(f);
}

struct Built {
  ResidentPack pack;
  ResidentBuilder builder;
  Built() {
    builder.pack = &pack;
    builder.file_count = 3;
  }
};

// Three files (one of one byte, two with the same bytes) and a derived file
// whose 100 bytes leave padding before the next blob.
void build_sample(Built* s) {
  add_disc_file(&s->builder, 300, pattern(5000, 1));
  const uint8_t id[16] = {9, 8, 7};
  const Bytes derived = pattern(100, 3);
  ASSERT_EQ(resident_add_file(&s->builder, 0, 77, id, derived.data(), uint32_t(derived.size())), 1);
  add_disc_file(&s->builder, 100, Bytes{0x42});
  add_disc_file(&s->builder, 303, pattern(5000, 1), 0);
  resident_pack_index(&s->pack);
}

const uint8_t kDigest[32] = {1, 2, 3, 4};

TEST(ResidentPack, BlobsAreSharedAlignedAndLimited) {
  ResidentPack pack;
  ResidentBuilder b;
  b.pack = &pack;
  b.file_count = 1;
  b.size_limit = 128;
  const Bytes a = pattern(20, 1), c = pattern(76, 2);
  EXPECT_EQ(resident_add_blob(&b, a.data(), 20), 0u);
  EXPECT_EQ(resident_add_blob(&b, a.data(), 20), 0u);  // same bytes, same blob
  EXPECT_EQ(pack.data.size(), 20u);
  EXPECT_EQ(resident_add_blob(&b, c.data(), 76), 1u);  // at 32, ends exactly at the limit
  EXPECT_EQ(pack.blobs[1].offset, 32u);
  EXPECT_EQ(pack.data.size(), 108u);
  EXPECT_EQ(Bytes(pack.data.begin() + 20, pack.data.begin() + 32), Bytes(12, 0));
  const Bytes one{5};
  // 108 aligns to 112; one byte past the limit would be 113.
  b.size_limit = 112;
  try {
    resident_add_blob(&b, one.data(), 1);
    ADD_FAILURE() << "no failure raised";
  } catch (const ResidentError& e) {
    EXPECT_STREQ(e.what(), "pack size limit");
  }
  EXPECT_EQ(pack.blobs.size(), 2u);

  // Derived files: refusals, and a raised failure turned into the builder's error.
  EXPECT_EQ(resident_add_file(nullptr, 0, 0, nullptr, one.data(), 1), 0);
  EXPECT_EQ(resident_add_file(&b, 1, 0, nullptr, one.data(), 1), 0);
  EXPECT_EQ(resident_add_file(&b, 0, 0, nullptr, nullptr, 1), 0);
  EXPECT_TRUE(b.error.empty());
  EXPECT_EQ(resident_add_file(&b, 0, 0, nullptr, one.data(), 1), 0);
  EXPECT_EQ(b.error, "pack size limit");
  EXPECT_EQ(resident_add_file(&b, 0, 5, nullptr, a.data(), 20), 1);  // existing bytes need no room
  ASSERT_EQ(resident_file_entry_count(&pack), 1u);
  uint32_t file = 9, tag = 0, size = 0;
  uint8_t id[16] = {1};
  EXPECT_EQ(resident_file_entry(&pack, 0, &file, &tag, id, &size), pack.data.data());
  EXPECT_EQ(file, 0u);
  EXPECT_EQ(tag, 5u);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(Bytes(id, id + 16), Bytes(16, 0));
}

TEST(ResidentPack, SectorLookups) {
  Built s;
  build_sample(&s);
  const ResidentPack* p = &s.pack;
  EXPECT_EQ(s.pack.blobs.size(), 3u);  // files 0 and 2 share one blob
  EXPECT_EQ(s.pack.files[0].blob, s.pack.files[2].blob);
  EXPECT_EQ(resident_total(p), 1u);
  EXPECT_EQ(s.pack.lba_index, (std::vector<uint32_t>{1, 0, 2}));
  uint32_t length = 0, stored = 0;
  ASSERT_NE(resident_file_data(p, 1, &length, &stored), nullptr);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(stored, 2048u);

  struct Row {
    uint32_t lba, bytes;
    int file;  // -1: no bytes
    uint32_t offset;
  };
  const Row rows[] = {
      {99, 2048, -1, 0},       // below the first file
      {100, 2048, 1, 0},       // the 1-byte file holds one whole sector
      {101, 2048, -1, 0},      // nothing starts after it
      {100, 2049, -1, 0},      // more than is stored
      {300, 2048, 0, 0},       //
      {302, 2048, 0, 4096},    // the last sector of a 5000-byte file
      {302, 2049, -1, 0},      //
      {303, 2048, 2, 0},       // the second of two adjacent files
      {305, 2048, 2, 4096},    //
      {306, 0, 2, 6144},       // the end of the stored bytes, asking for none
      {307, 2048, -1, 0},      //
      {0xFFFFFFFF, 1, -1, 0},  // far above: the offset does not wrap
  };
  for (const Row& r : rows) {
    uint32_t file = 99;
    const uint8_t* got = resident_lookup_lba(p, r.lba, r.bytes, &file);
    if (r.file < 0) {
      EXPECT_EQ(got, nullptr) << r.lba << "/" << r.bytes;
      EXPECT_EQ(file, 99u);
      continue;
    }
    EXPECT_EQ(file, uint32_t(r.file)) << r.lba;
    EXPECT_EQ(got, resident_file_data(p, uint32_t(r.file), nullptr, nullptr) + r.offset) << r.lba;
  }
  EXPECT_EQ(resident_lookup_lba(nullptr, 100, 1, nullptr), nullptr);
  EXPECT_EQ(resident_file_data(p, 3, nullptr, nullptr), nullptr);
  EXPECT_EQ(resident_extent_lba(p, 2), 303u);
  EXPECT_EQ(resident_extent_lba(p, 3), 0u);
  EXPECT_EQ(resident_extent_field(p, 0), 1u);
  EXPECT_EQ(resident_extent_field(p, 2), 0u);
  EXPECT_EQ(resident_file_count(nullptr), 0u);
  EXPECT_EQ(resident_file_entry(p, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
}

// Where the tables of the sample's file lie.
constexpr size_t kF = 3, kD = 1, kB = 3;
constexpr size_t kT = 64 + 20 * kF + 28 * kD + 48 * kB;

void rehash_tables(Bytes& file) {
  sha256(file.data(), kT, file.data() + kT);
}

TEST(ResidentPack, FileRoundTripAndEveryDefectRejected) {
  Built s;
  build_sample(&s);
  qrtest::TempDir dir;
  const fs::path target = dir / "a" / "b" / "boot-x.pack";
  resident_pack_write(s.pack, kDigest, target);
  // Missing folders are made owner-only; the temporary is gone.
  struct stat st;
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  const Bytes good = qrtest::read_file(target);
  ASSERT_EQ(good.size(), kT + 32 + s.pack.data.size());
  EXPECT_EQ(std::memcmp(good.data(), "PSXRES01\x01\0\0\0\x03\0\0\0\x01\0\0\0\x03\0\0\0", 24), 0);

  auto back = resident_pack_read(target, kDigest, 3);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->data, s.pack.data);
  EXPECT_EQ(back->lba_index, s.pack.lba_index);
  EXPECT_EQ(back->modified, 1u);
  EXPECT_EQ(std::memcmp(back->derived[0].identity, s.pack.derived[0].identity, 16), 0);

  // A pack written by an independent writer (the fuzz seed, made from the
  // layout alone) reads too.
  auto seed = resident_pack_read(fs::path(QR_SOURCE_DIR) / "tests/fuzz/seeds/resident_pack/two_files.pack", kDigest, 2);
  ASSERT_NE(seed, nullptr);
  uint32_t file = 9;
  const uint8_t* one = resident_lookup_lba(seed.get(), 100, 2048, &file);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(file, 1u);
  EXPECT_EQ(one[0], 0x42);

  const fs::path bad = dir / "bad.pack";
  auto reads = [&](const Bytes& bytes, const uint8_t* digest = kDigest, uint32_t files = 3) {
    qrtest::write_file(bad, bytes.data(), bytes.size());
    return resident_pack_read(bad, digest, files) != nullptr;
  };
  EXPECT_TRUE(reads(good));
  const uint8_t other[32] = {1, 2, 3, 5};
  EXPECT_FALSE(reads(good, other));
  EXPECT_FALSE(reads(good, kDigest, 2));
  EXPECT_FALSE(reads(Bytes(good.begin(), good.begin() + 63)));
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(reads(longer));
  EXPECT_FALSE(reads(Bytes(good.begin(), good.end() - 1)));
  // One flipped bit anywhere covered by a digest.
  const size_t blob1 = kT + 32 + size_t(s.pack.blobs[1].offset);
  for (size_t at : {size_t(3), size_t(9), size_t(30), size_t(60), size_t(64 + 5), size_t(64 + 60 + 3),
                    size_t(64 + 60 + 28 + 20), kT + 4, kT + 32, blob1, good.size() - 1}) {
    Bytes b = good;
    b[at] ^= 0x10;
    EXPECT_FALSE(reads(b)) << "flip at " << at;
  }
  // The zero bytes between blobs are covered by no digest.
  ASSERT_EQ(s.pack.blobs[2].offset, 6256u);
  {
    Bytes b = good;
    b[kT + 32 + 6250] ^= 1;
    EXPECT_TRUE(reads(b));
  }
  // Table defects behind a valid table digest.
  auto with_tables = [&](const std::function<void(Bytes&)>& edit) {
    Bytes b = good;
    edit(b);
    rehash_tables(b);
    return reads(b);
  };
  auto put32 = [](Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  auto put64 = [](Bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  const size_t files = 64, derived = 64 + 20 * kF, blobs = derived + 28 * kD;
  EXPECT_TRUE(with_tables([](Bytes&) {}));
  // Data lengths whose sum with the tables wraps past 64 bits.
  EXPECT_FALSE(with_tables([&](Bytes& b) { put64(b, 56, ~uint64_t(0)); }));
  EXPECT_FALSE(with_tables([&](Bytes& b) { put64(b, 56, ~uint64_t(0) - kT); }));
  EXPECT_FALSE(with_tables([&](Bytes& b) { put64(b, blobs + 48 * 2, s.pack.data.size()); }));  // blob past data
  EXPECT_FALSE(with_tables([&](Bytes& b) { put32(b, files + 20 + 16, 3); }));     // blob index out of range
  EXPECT_FALSE(with_tables([&](Bytes& b) { put32(b, files + 20 + 8, 4096); }));   // stored != blob size
  EXPECT_FALSE(with_tables([&](Bytes& b) { put32(b, files + 20 + 4, 2049); }));   // length above stored
  EXPECT_FALSE(with_tables([&](Bytes& b) { put32(b, derived, 3); }));             // derived names no file
  EXPECT_FALSE(with_tables([&](Bytes& b) { put32(b, derived + 24, 7); }));        // derived names no blob
  EXPECT_TRUE(with_tables([&](Bytes& b) { put32(b, blobs + 12, 0xFFFFFFFF); }));  // reserved word ignored

  // A FIFO under the pack's name is refused, not waited on.
  const fs::path fifo = dir / "fifo.pack";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(resident_pack_read(fifo, kDigest, 3), nullptr);
  EXPECT_EQ(resident_pack_read(dir / "missing.pack", kDigest, 3), nullptr);
}

// A run killed while it wrote a pack left "<pack>.<pid>.tmp": the next read
// of the pack removes it, and leaves a live writer's alone.
TEST(ResidentPack, TemporariesOfAKilledWriterAreRemovedWhenThePackIsRead) {
  qrtest::TempDir dir;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const fs::path dead = dir / ("boot.pack." + std::to_string(child) + ".tmp");
  const fs::path live = dir / ("boot.pack." + std::to_string(::getpid()) + ".tmp");
  qrtest::write_text(dead, "half a pack");
  qrtest::write_text(live, "half a pack");
  EXPECT_EQ(resident_pack_read(dir / "boot.pack", kDigest, 3), nullptr);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
}

TEST(ResidentPack, WriterFailuresLeaveNoTemporaryAndKeepTheOldPack) {
  Built s;
  build_sample(&s);
  qrtest::TempDir dir;
  const std::string pid = std::to_string(::getpid());

  // Publishing over a non-empty folder fails.
  const fs::path blocked = dir / "blocked.pack";
  fs::create_directories(blocked / "x");
  try {
    resident_pack_write(s.pack, kDigest, blocked);
    ADD_FAILURE() << "no failure raised";
  } catch (const ResidentError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot publish " + blocked.string());
  }
  EXPECT_FALSE(fs::exists(blocked.string() + "." + pid + ".tmp"));

  // A folder that cannot be made.
  qrtest::write_text(dir / "file", "x");
  const fs::path under_file = dir / "file" / "p.pack";
  try {
    resident_pack_write(s.pack, kDigest, under_file);
    ADD_FAILURE() << "no failure raised";
  } catch (const ResidentError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write " + under_file.string() + "." + pid + ".tmp");
  }

  // A link left under the temporary name is removed, never written through;
  // an existing pack is replaced whole.
  const fs::path target = dir / "boot-0.pack";
  const fs::path victim = dir / "victim";
  qrtest::write_text(victim, "keep");
  qrtest::write_text(target, "old");
  fs::create_symlink(victim, target.string() + "." + pid + ".tmp");
  resident_pack_write(s.pack, kDigest, target);
  EXPECT_EQ(qrtest::read_file(victim), Bytes({'k', 'e', 'e', 'p'}));
  EXPECT_NE(resident_pack_read(target, kDigest, 3), nullptr);
  EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + "." + pid + ".tmp")));
}

}  // namespace
