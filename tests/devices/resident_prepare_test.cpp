// Preparing resident packs from the test disc in the drive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "devices/cdrom.h"
#include "core/checksum.h"
#include "devices/disc_image.h"
#include "devices/resident_cache.h"
#include "disc_fixture.h"
#include "fakes/mod_plan_fake.h"
#include "devices/hooks/mod_counters.h"
#include "devices/hooks/mod_disc_files.h"

namespace {

using disctest::fixture;
namespace fs = std::filesystem;

// Lower-case SHA-256 text, the form in which a file spec gives its expected hash. Each snprintf
// writes two digits and a terminator, which the next pair overwrites, so 65 bytes are enough.
std::string hex_of(const std::vector<uint8_t>& b) {
  uint8_t d[32];
  sha256(b.data(), b.size(), d);
  char h[65];
  for (int i = 0; i < 32; ++i) std::snprintf(h + 2 * i, 3, "%02x", d[i]);
  return h;
}

// The drive holds an image for the test; the cache folder is a scratch one.
struct Prepare : ::testing::Test {
  qrtest::TempDir cache;
  // The environment, the mod plan, the status list and the drive are shared by the whole process,
  // so each test starts by setting all four. With the empty plan set here nothing is written to
  // the cache folder; a test that needs pack files on disk must set a plan first.
  void SetUp() override {
    ASSERT_TRUE(fixture().ok) << fixture().error;
    ::setenv("PSX_RESIDENT_CACHE", cache.path().c_str(), 1);
    fake_mod_plan_set("");
    resident_status_list().clear();
    insert(fixture().cue.string());
  }
  void TearDown() override {
    ::unsetenv("PSX_RESIDENT_CACHE");
    fake_mod_plan_set("");
    resident_status_list().clear();
    cdrom_init(nullptr);
  }
  // A failed ASSERT here leaves only this helper, not the test that called it.
  void insert(const std::string& path) {
    cdrom_init(path.c_str());
    ASSERT_NE(cdrom_disc_path(), nullptr);
  }
  // Counters run on from test to test, so callers compare with a value taken beforehand, not with
  // a fixed number.
  static uint64_t count(const char* name) { return mod_counter_value(name); }
};

const ResidentFileSpec kBootFiles[] = {{"SYSTEM.CNF", 0, nullptr}, {"SLES_099.17", 0, nullptr}};

// The spec keeps only a pointer to the file list, so the array must outlive the resident_prepare
// call. Fields not set here keep the defaults of ResidentSpec.
ResidentSpec boot_spec(const ResidentFileSpec* files = kBootFiles, uint32_t n = 2) {
  ResidentSpec s;
  s.title = "GRAYWATCH";
  s.format = "boot";
  s.files = files;
  s.file_count = n;
  return s;
}

TEST_F(Prepare, InvalidRequestsChangeNothing) {
  const ResidentFileSpec short_sha[] = {{"SYSTEM.CNF", 0, "0123"}};
  const ResidentFileSpec empty_name[] = {{"", 0, nullptr}};
  // The title becomes a folder name and the format the start of the pack's file name, so
  // separators, "..", a drive-like "c:" and blanks must be refused before a path is built.
  const std::function<void(ResidentSpec&)> edits[] = {
      [](ResidentSpec& s) { s.struct_size = 71; },
      [](ResidentSpec& s) { s.title = ".."; },
      [](ResidentSpec& s) { s.title = "a/b"; },
      [](ResidentSpec& s) { s.title = "c:"; },
      [](ResidentSpec& s) { s.title = ""; },
      [](ResidentSpec& s) { s.format = "bo ot"; },
      [](ResidentSpec& s) { s.format = ""; },
      [](ResidentSpec& s) { s.files = nullptr; },
      [](ResidentSpec& s) { s.file_count = 0; },
      [](ResidentSpec& s) { s.strict = 2; },
      [&](ResidentSpec& s) {
        s.files = short_sha;
        s.file_count = 1;
      },
      [&](ResidentSpec& s) {
        s.files = empty_name;
        s.file_count = 1;
      },
  };
  EXPECT_EQ(resident_prepare(nullptr), nullptr);
  for (const auto& edit : edits) {
    // Starting from a valid spec each time means that only the edited part can cause the refusal.
    ResidentSpec s = boot_spec();
    edit(s);
    const uint64_t before = count("resident.invalid_spec");
    EXPECT_EQ(resident_prepare(&s), nullptr);
    EXPECT_EQ(count("resident.invalid_spec"), before + 1);
  }
  // A refused spec leaves no status entry, unlike a preparation that starts and fails, which is
  // listed as "failed".
  EXPECT_TRUE(resident_status_list().empty());
}

TEST_F(Prepare, WithoutAPlanThePackStaysInMemory) {
  ResidentSpec s = boot_spec();
  const ResidentPack* p = resident_prepare(&s);
  ASSERT_NE(p, nullptr);
  const ResidentStatus* st = resident_status_find("GRAYWATCH", "boot");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->state, "prepared (uncached: no mod plan)");
  EXPECT_EQ(st->path, "");
  EXPECT_TRUE(fs::is_empty(cache.path()));
  // The bytes are the disc's, sector for sector.
  uint32_t lba = 0, length = 0;
  ASSERT_EQ(mod_disc_file_locate("SYSTEM.CNF", &lba, &length), 1);
  EXPECT_EQ(resident_extent_lba(p, 0), lba);
  // The image is opened a second time, apart from the drive, to get the sector that the cached
  // bytes are compared with.
  DiscImage img;
  ASSERT_TRUE(disc_image_open(&img, fixture().cue.string()));
  uint8_t sector[2048];
  ASSERT_TRUE(disc_read_sector(&img, lba, sector));
  const uint8_t* cached = resident_lookup_lba(p, lba, 2048, nullptr);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(std::memcmp(cached, sector, 2048), 0);
  // The fixed 27 characters show that this is the expected file, not just that two reads agree.
  EXPECT_EQ(std::memcmp(cached, "BOOT = cdrom:\\SLES_099.17;1", 27), 0);
  disc_image_destroy(&img);
}

TEST_F(Prepare, PublishedThenVerifiedThenRejectedForAnotherDisc) {
  fake_mod_plan_set("plan A");
  ResidentSpec s = boot_spec();
  const uint64_t prepared = count("resident.prepared"), verified = count("resident.verified");
  ASSERT_NE(resident_prepare(&s), nullptr);
  // This pointer is used after every later call, so the test relies on preparing the same title
  // and format again updating this entry in place.
  const ResidentStatus* st = resident_status_find("GRAYWATCH", "boot");
  EXPECT_EQ(st->state, "prepared");
  const fs::path pack = st->path;
  EXPECT_EQ(pack.parent_path(), cache.path() / "GRAYWATCH");
  // "boot-", 32 hash digits and ".pack".
  EXPECT_EQ(pack.filename().string().size(), 5u + 32u + 5u);
  ASSERT_TRUE(fs::exists(pack));
  // Setting the time back an hour makes the refresh visible. Verifying a pack renews its write
  // time, and pruning goes by that time, so a pack in use stays among the newest.
  fs::last_write_time(pack, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto old_time = fs::last_write_time(pack);

  ASSERT_NE(resident_prepare(&s), nullptr);
  EXPECT_EQ(st->state, "verified");
  EXPECT_GT(fs::last_write_time(pack), old_time);
  EXPECT_EQ(count("resident.prepared"), prepared + 1);
  EXPECT_EQ(count("resident.verified"), verified + 1);

  // Another plan, another pack name.
  fake_mod_plan_set("plan B");
  ASSERT_NE(resident_prepare(&s), nullptr);
  EXPECT_EQ(st->state, "prepared");
  EXPECT_NE(st->path, pack.string());

  // The same layout on another disc (other bytes): its own pack, its own bytes.
  fake_mod_plan_set("plan A");
  qrtest::TempDir other;
  const std::string cmd = "'" + disctest::disc_build_tool().string() + "' --exe '" + disctest::boot_exe().string() +
                          "' --out '" + (other / "other.bin").string() + "' --sectors 300 --volume OTHERDISC";
  ASSERT_EQ(disctest::run(cmd), 0);
  insert((other / "other.bin").string());
  const ResidentPack* p = resident_prepare(&s);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(st->state, "prepared");
  // The plan is "plan A" again, so the different name comes from the disc alone.
  EXPECT_NE(st->path, pack.string());

  // A pack renamed to the other disc's name is rejected and rebuilt.
  const std::string other_pack = st->path;
  // The name is now the one looked up, but the contents still belong to the first disc. The pack
  // must be rejected and counted, then rebuilt without an error to the caller.
  fs::copy_file(pack, other_pack, fs::copy_options::overwrite_existing);
  const uint64_t rejected = count("resident.cache_rejected");
  ASSERT_NE(resident_prepare(&s), nullptr);
  EXPECT_EQ(st->state, "prepared");
  EXPECT_EQ(count("resident.cache_rejected"), rejected + 1);

  // An image patched in place (same name, new write time) is another disc too.
  insert(fixture().cue.string());
  // The first disc's pack is still in the folder, so going back to that disc verifies it and
  // prepares nothing.
  ASSERT_NE(resident_prepare(&s), nullptr);
  EXPECT_EQ(st->state, "verified");
  const fs::path data = fixture().data;
  const auto t = fs::last_write_time(data);
  // Only the time changes, by five seconds, and the bytes stay the same. A new pack name therefore
  // shows that the write time is part of the disc's identity.
  fs::last_write_time(data, t + std::chrono::seconds(5));
  insert(fixture().cue.string());
  ASSERT_NE(resident_prepare(&s), nullptr);
  EXPECT_EQ(st->state, "prepared");
  EXPECT_NE(st->path, pack.string());
  // The image belongs to the shared fixture, so its old time is put back for the other tests.
  fs::last_write_time(data, t);
}

TEST_F(Prepare, ExpectationsStrictnessAndFailures) {
  DiscImage img;
  ASSERT_TRUE(disc_image_open(&img, fixture().cue.string()));
  std::vector<uint8_t> cnf(2048);
  IsoEntry e;
  ASSERT_TRUE(iso_lookup_path(&img, "SYSTEM.CNF", &e));
  ASSERT_TRUE(disc_read_sector(&img, e.lba, cnf.data()));
  disc_image_destroy(&img);
  // The expected hash covers the whole 2048-byte sector, padding included, not just the file's own
  // length. The bad one has the full 64 digits, so it passes the spec check and fails only in the
  // comparison.
  const std::string good = hex_of(cnf), bad(64, '0');

  const ResidentFileSpec matching[] = {{"SYSTEM.CNF", e.size, good.c_str()}};
  ResidentSpec s = boot_spec(matching, 1);
  const ResidentPack* p = resident_prepare(&s);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(resident_extent_field(p, 0), 1u);
  EXPECT_EQ(resident_total(p), 0u);

  const ResidentFileSpec differing[] = {{"SYSTEM.CNF", 0, bad.c_str()}};
  s = boot_spec(differing, 1);
  p = resident_prepare(&s);
  ASSERT_NE(p, nullptr);
  // Without strict, a file that differs is only counted as modified and the pack is still made.
  // With strict set, the same difference makes the whole preparation fail.
  EXPECT_EQ(resident_total(p), 1u);
  s.strict = 1;
  const uint64_t failed = count("resident.prepare_failed");
  EXPECT_EQ(resident_prepare(&s), nullptr);
  const ResidentStatus* st = resident_status_find("GRAYWATCH", "boot");
  EXPECT_EQ(st->state, "failed");
  EXPECT_EQ(st->error, "SYSTEM.CNF: differs from the original disc");
  EXPECT_EQ(count("resident.prepare_failed"), failed + 1);

  const ResidentFileSpec missing[] = {{"NOPE.BIN", 0, nullptr}};
  s = boot_spec(missing, 1);
  EXPECT_EQ(resident_prepare(&s), nullptr);
  EXPECT_EQ(st->error, "NOPE.BIN: not found on the disc");
  s = boot_spec();
  // SYSTEM.CNF holds at least the 27 characters of its boot line, so a limit of 16 must refuse it.
  s.max_file_bytes = 16;
  EXPECT_EQ(resident_prepare(&s), nullptr);
  EXPECT_EQ(st->error.rfind("SYSTEM.CNF: unsupported size ", 0), 0u);

  // Derived files: added under their own file, refused under another.
  s = boot_spec();
  // The callback runs once for each file and adds four bytes under the index it was given, so two
  // files give two derived entries.
  s.derive = [](ResidentBuilder* b, uint32_t file, const uint8_t* bytes, uint32_t, uint32_t, void*) {
    return resident_add_file(b, file, 1, nullptr, bytes, 4);
  };
  p = resident_prepare(&s);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(resident_file_entry_count(p), 2u);
  // Index 1 exists in this two-file spec, but the first call is for file 0. A callback may add
  // data only under the file it was called for.
  s.derive = [](ResidentBuilder* b, uint32_t, const uint8_t* bytes, uint32_t, uint32_t, void*) {
    return resident_add_file(b, 1, 1, nullptr, bytes, 4);
  };
  EXPECT_EQ(resident_prepare(&s), nullptr);
  EXPECT_EQ(st->error, "SYSTEM.CNF: derived blob names another file");
  // Returning 0 without recording an error gives the general "derive failed" message.
  s.derive = [](ResidentBuilder*, uint32_t, const uint8_t*, uint32_t, uint32_t, void*) { return 0; };
  EXPECT_EQ(resident_prepare(&s), nullptr);
  EXPECT_EQ(st->error, "SYSTEM.CNF: derive failed");

  // No disc: the reader's reason.
  cdrom_init((cache / "none.bin").c_str());
  // Opening a missing image leaves the drive without a disc path. Preparing then fails at the
  // first file, whose name starts the error.
  ASSERT_EQ(cdrom_disc_path(), nullptr);
  s = boot_spec();
  EXPECT_EQ(resident_prepare(&s), nullptr);
  EXPECT_EQ(st->error, "SYSTEM.CNF: no disc mounted");
}

TEST_F(Prepare, UnwritableCacheKeepsThePackInMemory) {
  fake_mod_plan_set("plan A");
  // A plain file in the folder's place blocks the write even for root, whom permission bits would
  // not stop.
  qrtest::write_text(cache / "GRAYWATCH", "a file where the folder goes");
  ResidentSpec s = boot_spec();
  const uint64_t wf = count("resident.cache_write_failed");
  ASSERT_NE(resident_prepare(&s), nullptr);
  const ResidentStatus* st = resident_status_find("GRAYWATCH", "boot");
  // Only the start is compared, because the message goes on with the pack's hash, which this test
  // does not work out.
  EXPECT_EQ(st->state.rfind("prepared (memory only: cannot write " + (cache / "GRAYWATCH").string() + "/boot-", 0), 0u)
      << st->state;
  EXPECT_EQ(count("resident.cache_write_failed"), wf + 1);
  ::unsetenv("PSX_RESIDENT_CACHE");
  const char* home = std::getenv("HOME");
  // The value is copied because the pointer from getenv may not stay valid once the environment
  // changes.
  const std::string saved_home = home ? home : "";
  ::setenv("XDG_CACHE_HOME", (cache / "xdg").c_str(), 1);
  ASSERT_NE(resident_prepare(&s), nullptr);
  EXPECT_EQ(st->state, "prepared");
  // Without PSX_RESIDENT_CACHE the pack goes under XDG_CACHE_HOME, with "quillrune" above the
  // title and "seamless" below it. The override folder holds the title alone.
  EXPECT_EQ(fs::path(st->path).parent_path(), cache / "xdg" / "quillrune" / "GRAYWATCH" / "seamless");
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("HOME");
  // With all three variables unset there is nowhere to write, yet the caller still gets a usable
  // pack from memory.
  ASSERT_NE(resident_prepare(&s), nullptr);
  EXPECT_EQ(st->state, "prepared (memory only: no cache directory)");
  // TearDown does not restore HOME, so it is put back here for the tests that follow.
  if (!saved_home.empty()) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
