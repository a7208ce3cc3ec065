// Installing packages from ZIP archives: archives made by zip(1) install and
// scan; malformed ones, built byte by byte, give their message and leave no
// staging folder and no package behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/checksum.h"
#include "mods_fixture.h"

namespace fs = std::filesystem;
using namespace QuillruneV4;

namespace {

// Raw deflate of bytes, as zip(1) stores it.
std::vector<uint8_t> deflate_raw(const std::string& text) {
  z_stream z{};
  // Negative window bits make zlib write a bare deflate stream without its header and checksum,
  // which is the form a ZIP entry holds.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound has to follow deflateInit2, as it depends on the stream's settings. With that
  // much room a single Z_FINISH call can write the whole stream.
  std::vector<uint8_t> out(deflateBound(&z, text.size()) + 16);
  // The cast is there because next_in is not const by default; zlib does not write to its input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer from its upper bound down to the bytes actually written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One file to put in an archive. It stays an aggregate, so tests write {"name", "content", true}
// and set an override afterwards. The size overrides change the central directory alone; crc,
// flags and method go into the local header as well.
struct Entry {
  std::string name;
  std::string content;
  bool deflated = false;
  // Overrides of what the central directory says.
  int64_t uncompressed = -1;
  // -1 keeps the true value here and for the other two; 64 bits leave room for it beside every
  // 32-bit value.
  int64_t compressed = -1;
  int64_t crc = -1;
  uint16_t flags = 0;
  // 0xFFFF means no override: the method then follows from deflated, 8 when set and 0 when stored.
  uint16_t method = 0xFFFF;
  // Spoils one byte of the local header's signature and leaves the central record intact.
  bool bad_local = false;
};

// Writes the low byte first, as ZIP requires, and drops bits above the sixteenth.
void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
// Low half first, so 0x04034B50 becomes the bytes 50 4B 03 04.
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// An archive laid out as zip(1) would write it, with the lies the entries ask for.
std::vector<uint8_t> make_zip(const std::vector<Entry>& entries, uint32_t count_override = 0,
                              const std::string& comment = "") {
  // Local headers and payloads go straight into a, while central records collect in dir and are
  // appended once the last entry is written.
  std::vector<uint8_t> a, dir;
  for (const Entry& e : entries) {
    const std::vector<uint8_t> data =
        e.deflated ? deflate_raw(e.content) : std::vector<uint8_t>(e.content.begin(), e.content.end());
    // Taken before the local header is written, because the central record must point at the
    // header's first byte.
    const uint32_t offset = uint32_t(a.size());
    // The checksum covers the content before compression, also for deflated entries.
    const uint32_t crc = e.crc >= 0 ? uint32_t(e.crc) : crc32(e.content.data(), e.content.size());
    const uint16_t method = e.method != 0xFFFF ? e.method : (e.deflated ? 8 : 0);
    put32(a, e.bad_local ? 0x04034B51 : 0x04034B50);
    put16(a, 20), put16(a, e.flags), put16(a, method), put32(a, 0), put32(a, crc);
    // The local header keeps the true sizes, so an entry with a size override has two headers that
    // disagree.
    put32(a, uint32_t(data.size())), put32(a, uint32_t(e.content.size()));
    put16(a, uint16_t(e.name.size())), put16(a, 0);
    a.insert(a.end(), e.name.begin(), e.name.end());
    a.insert(a.end(), data.begin(), data.end());
    put32(dir, 0x02014B50);
    put16(dir, 20), put16(dir, 20), put16(dir, e.flags), put16(dir, method), put32(dir, 0), put32(dir, crc);
    // Compressed size comes before uncompressed size; these two fields are where the size
    // overrides land.
    put32(dir, e.compressed >= 0 ? uint32_t(e.compressed) : uint32_t(data.size()));
    put32(dir, e.uncompressed >= 0 ? uint32_t(e.uncompressed) : uint32_t(e.content.size()));
    put16(dir, uint16_t(e.name.size())), put16(dir, 0), put16(dir, 0), put16(dir, 0), put16(dir, 0);
    put32(dir, 0), put32(dir, offset);
    dir.insert(dir.end(), e.name.begin(), e.name.end());
  }
  // Must be read before dir is appended, since it is the position where the central directory
  // starts.
  const uint32_t dir_offset = uint32_t(a.size());
  a.insert(a.end(), dir.begin(), dir.end());
  put32(a, 0x06054B50);
  put16(a, 0), put16(a, 0);
  // Zero stands for the real number of entries, so an override cannot claim an empty archive.
  const uint32_t count = count_override ? count_override : uint32_t(entries.size());
  put16(a, count), put16(a, count);
  put32(a, uint32_t(dir.size())), put32(a, dir_offset);
  // The length field has 16 bits, so a comment can be at most 65535 bytes long.
  put16(a, uint16_t(comment.size()));
  a.insert(a.end(), comment.begin(), comment.end());
  return a;
}

// The version is a parameter so that a test can put path characters into it.
std::string manifest(const std::string& version = "1.0.0") {
  return modstest::manifest_text("zipped", version, modstest::feature("main", true));
}

// Gives each test an empty root and a manager over it. Results come back as one string,
// "id@version" or the error text, so success and failure are checked by the same comparison.
class ModZip : public ::testing::Test {
 protected:
  // The root is set but not scanned, so whatever appears in the catalog was put there by an
  // install.
  void SetUp() override { manager_.modpkg_set_root(root_.root()); }

  std::string install(const std::vector<uint8_t>& archive) {
    const fs::path path = root_ / "package.zip";
    qrtest::write_file(path, archive.data(), archive.size());
    return install_file(path);
  }
  // Also checks on each call that an error text is present exactly when the install failed.
  std::string install_file(const fs::path& path) {
    std::string id, version, error;
    const bool ok = manager_.modpkg_install_zip(path, &id, &version, &error);
    EXPECT_EQ(ok, error.empty()) << error;
    return ok ? id + "@" + version : error;
  }
  // Nothing but the staging root may remain after a failure.
  bool left_nothing() const {
    std::error_code ec;
    // A staging root that was never created counts as empty.
    const bool staging_empty = !fs::exists(root_ / ".staging") || fs::is_empty(root_ / ".staging", ec);
    return staging_empty && !fs::exists(root_ / "installed/zipped");
  }

  // Declared before the manager, so the scratch folder is destroyed after it.
  modstest::ModsRoot root_;
  ModPackageManager manager_;
};

}  // namespace

// Takes a real archive through install, lookup, a fresh scan and a refused second install.
TEST_F(ModZip, AnArchiveMadeByZipInstallsAndScans) {
  const fs::path src = root_ / "src";
  fs::create_directories(src / "data");
  qrtest::write_text(src / "manifest.toml", manifest());
  qrtest::write_text(src / "data/readme.txt", std::string(5000, 'r') + "tail");
  // An entry without any payload bytes still has to produce a file.
  qrtest::write_file(src / "data/empty.bin", "", 0);
  // zip runs inside src, which puts manifest.toml at the archive's root. The archive is written
  // outside src, so it does not pack itself.
  const std::string cmd = "cd '" + src.string() + "' && zip -qr '" + (root_ / "made.zip").string() + "' . >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_EQ(install_file(root_ / "made.zip"), "zipped@1.0.0");
  EXPECT_EQ(qrtest::read_file(root_ / "installed/zipped/1.0.0/data/readme.txt").size(), 5004u);
  EXPECT_TRUE(fs::exists(root_ / "installed/zipped/1.0.0/data/empty.bin"));
  // The version is in the catalog straight after the install, without a scan, and its folder is
  // the final one rather than the staging one.
  ASSERT_NE(manager_.modpkg_find_version("zipped", "1.0.0"), nullptr);
  EXPECT_EQ(manager_.modpkg_find_version("zipped", "1.0.0")->folder, root_ / "installed/zipped/1.0.0");

  // A second manager reads the same root from disk, which shows the installed manifest stands on
  // its own.
  ModPackageManager rescanned = root_.scanned();
  EXPECT_NE(rescanned.modpkg_find_version("zipped", "1.0.0"), nullptr);
  EXPECT_EQ(install_file(root_ / "made.zip"), "package version is already installed");
  EXPECT_TRUE(fs::is_empty(root_ / ".staging")) << "the second run removes its staging folder";
}

TEST_F(ModZip, MalformedArchivesLeaveNothing) {
  // A good manifest comes first in the archives made by with, so the refusal has to come from the
  // second entry.
  const Entry ok{"manifest.toml", manifest(), true};
  auto with = [&](Entry e) { return make_zip({ok, e}); };
  Entry more = {"data.bin", "0123456789", true};
  // The stream yields 10 bytes: declaring 9 tests output that runs over, and 11 below tests output
  // that ends early.
  more.uncompressed = 9;
  Entry less = {"data.bin", "0123456789", true};
  less.uncompressed = 11;
  Entry lying = {"data.bin", "0123456789"};
  // A stored entry is not compressed, so its two sizes must agree; here they are 10 and 12.
  lying.uncompressed = 12;
  Entry beyond = {"data.bin", "0123456789"};
  // Points the payload far past the end of the archive.
  beyond.compressed = 100000;
  Entry bomb = {"data.bin", "x"};
  // 0x10000000 is 268435456 bytes, or 256 MiB, claimed for a single byte of content.
  bomb.uncompressed = 0x10000000;
  Entry local = {"data.bin", "abc"};
  local.bad_local = true;
  Entry crc = {"data.bin", "abc"};
  crc.crc = 1;
  Entry secret = {"data.bin", "abc"};
  // Bit 0 of the flags marks an encrypted entry in ZIP.
  secret.flags = 1;
  Entry method = {"data.bin", "abc"};
  method.method = 12;
  struct Case {
    std::vector<uint8_t> archive;
    std::string want;
  };
  // The end record takes 22 bytes, so 21 zeros are too short to be an archive, while 100 are long
  // enough but hold no signature. The path with backslashes is reported with slashes, so it is
  // converted before the check. The explicit length 9 keeps the zero byte inside "a.txt\0.sh".
  const std::vector<Case> cases = {
      {std::vector<uint8_t>(21, 0), "not a ZIP archive"},
      {std::vector<uint8_t>(100, 0), "ZIP end record is missing"},
      {make_zip({ok}, 4097), "ZIP central directory is invalid"},
      {with(local), "ZIP local entry is invalid"},
      {with(beyond), "ZIP entry payload is invalid"},
      {with(lying), "stored ZIP entry has inconsistent size"},
      {with(more), "cannot inflate ZIP entry: data.bin"},
      {with(less), "cannot inflate ZIP entry: data.bin"},
      {with(bomb), "expanded archive exceeds the size limit"},
      {with(crc), "ZIP entry checksum failed: data.bin"},
      {with(secret), "encrypted ZIP entries are not supported"},
      {with(method), "ZIP compression method is not supported"},
      {with({"../outside.txt", "x"}), "unsafe ZIP path: ../outside.txt"},
      {with({"/etc/outside.txt", "x"}), "unsafe ZIP path: /etc/outside.txt"},
      {with({"C:outside.txt", "x"}), "unsafe ZIP path: C:outside.txt"},
      {with({"a\\..\\..\\b", "x"}), "unsafe ZIP path: a/../../b"},
      {with({std::string("a.txt\0.sh", 9), "x"}), "unsafe ZIP path: a.txt\\0.sh"},
      {with({"", "x"}), "unsafe ZIP path: "},
      {with({"/", ""}), "unsafe ZIP path: /"},
      {make_zip({{"sub/manifest.toml", manifest()}}), "archive root does not contain manifest.toml"},
      {make_zip({{"manifest.toml", manifest("1.0.0-x/../../y")}}), "unsafe package version: 1.0.0-x/../../y"},
  };
  // The rows share one root and one manager, so the leftovers are checked after each archive, not
  // just at the end.
  for (const Case& c : cases) {
    const std::string got = install(c.archive);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(left_nothing()) << c.want;
    EXPECT_FALSE(fs::exists(root_.root().parent_path() / "y")) << c.want;
  }
  EXPECT_TRUE(manager_.catalog.empty());
}

// An entry that declares 200 MiB and inflates to one byte is refused without
// the 200 MiB ever being taken: the output grows only as the stream fills it.
// Run in a child whose heap may grow by 64 MiB at most.
TEST_F(ModZip, DeclaredSizesAreNeverAllocatedUpFront) {
  Entry liar = {"data.bin", "x", true};
  // 200 << 20 is 209715200 bytes, below the 256 MiB of the size-limit case, so the entry gets as
  // far as being inflated.
  liar.uncompressed = 200 << 20;
  const std::vector<uint8_t> archive = make_zip({{"manifest.toml", manifest(), true}, liar});
  const fs::path path = root_ / "liar.zip";
  qrtest::write_file(path, archive.data(), archive.size());
  // Flushes buffered output before the fork; otherwise parent and child could each print it.
  std::fflush(nullptr);
  // The memory limit is set in the child alone, so the test process keeps its own.
  const pid_t pid = fork();
  if (pid == 0) {
    long data_kb = 0;
    std::ifstream status("/proc/self/status");
    // The number follows the 7 characters of "VmData:"; stol skips the blanks before it and stops
    // at the unit.
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmData:", 0) == 0) data_kb = std::stol(line.substr(7));
    // VmData counts KiB, and 65536 KiB are the 64 MiB of headroom. A child at 10000 KiB gets
    // (10000 + 65536) * 1024 = 77348864 bytes.
    const rlimit lim{rlim_t(data_kb + 65536) * 1024, rlim_t(data_kb + 65536) * 1024};
    // _exit skips destructors and exit handlers, so the child does not run the parent's cleanup.
    // Code 3 keeps a failed setup apart from a failed install.
    if (data_kb <= 0 || setrlimit(RLIMIT_DATA, &lim) != 0) _exit(3);
    std::string id, version, error;
    // An allocation failure must end as code 2 here and not unwind into the test runner inside the
    // child.
    try {
      const bool ok = manager_.modpkg_install_zip(path, &id, &version, &error);
      _exit(!ok && error == "cannot inflate ZIP entry: data.bin" ? 0 : 1);
    } catch (...) {
      _exit(2);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The exit code has meaning only after a normal exit, so this check precedes WEXITSTATUS.
  ASSERT_TRUE(WIFEXITED(status)) << "the installer died";
  ASSERT_NE(WEXITSTATUS(status), 3) << "no heap limit could be set";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the installer ran out of memory or did not refuse the entry";
  // The child worked on the same folder, so the parent can check what it left on disk.
  EXPECT_TRUE(left_nothing());
}

TEST_F(ModZip, LaterDuplicatesReplaceAndBackslashesSeparate) {
  // "dir\\file.txt" and "dir/file.txt" name the same file, and both it and the manifest appear
  // twice with the good copy last. The 65535-byte comment is the longest possible and puts the end
  // record 65557 bytes before the end of the file.
  const std::vector<uint8_t> archive =
      make_zip({{"manifest.toml", "broken"}, {"dir\\file.txt", "first"}, {"dir/file.txt", "second", true},
                {"manifest.toml", manifest(), true}},
               0, std::string(65535 - 0, 'c'));
  EXPECT_EQ(install(archive), "zipped@1.0.0");
  const std::vector<uint8_t> file = qrtest::read_file(root_ / "installed/zipped/1.0.0/dir/file.txt");
  EXPECT_EQ(std::string(file.begin(), file.end()), "second");
}

TEST_F(ModZip, AnExistingStagingFolderIsLeftForTheUser) {
  const std::vector<uint8_t> archive = make_zip({{"manifest.toml", manifest()}});
  // The staging folder is named after the CRC-32 of the whole archive in decimal, so the test can
  // create it beforehand.
  const fs::path staged = root_ / ".staging" / ("install-" + std::to_string(crc32(archive.data(), archive.size())));
  fs::create_directories(staged);
  EXPECT_EQ(install(archive), "install staging path already exists; remove " + staged.string());
  EXPECT_TRUE(fs::exists(staged));
  // fs::remove deletes only an empty directory, so this also shows that the refused install put
  // nothing into it.
  fs::remove(staged);
  EXPECT_EQ(install(archive), "zipped@1.0.0");
}

// The vector gives a code length per symbol, with 0 for an unused one. Two one-bit codes exist, so
// {1, 1, 1} has one too many; a set without codes and a length above deflate's 15 are refused too.
// {1} leaves half the code space free and passes.
TEST(ModInflateTable, RefusesOverSubscribedSetsAndAcceptsIncompleteOnes) {
  ModInflateTable t;
  EXPECT_FALSE(modpkg_inflate_table({1, 1, 1}, t));
  EXPECT_FALSE(modpkg_inflate_table({0, 0}, t));
  EXPECT_FALSE(modpkg_inflate_table({16}, t));
  EXPECT_TRUE(modpkg_inflate_table({1}, t));
  EXPECT_TRUE(modpkg_inflate_table({2, 1, 3, 3}, t));
  // Symbols are ordered by code length, then by number: symbol 1 has length 1, symbol 0 length 2,
  // symbols 2 and 3 length 3.
  EXPECT_EQ(t.symbols, (std::vector<uint16_t>{1, 0, 2, 3}));
}
