// Disc files by path as the mods leave the disc: a disc from the disc builder
// with folders three deep, read raw Mode 2, as a Mode 1 copy and as a cooked
// 2048-byte image; the plan's raw and user patches show in the bytes read, a
// rejected plan fails every read, and a derived disc wins over the stock one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devices/disc_fixture.h"
#include "devices/disc_image.h"
#include "devices/hooks/mod_disc_files.h"
#include "mods/runtime/mod_state.h"
#include "mods_fixture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using QuillruneV4::ModPlan;
using QuillruneV4::ModPlanWrite;

constexpr uint32_t kRawTarget = static_cast<uint32_t>(QuillruneV4::ModPatchTarget::disc_raw);
constexpr uint32_t kUserTarget = static_cast<uint32_t>(QuillruneV4::ModPatchTarget::disc_user);
constexpr uint32_t kForm2 = 4;

// The product alone repeats every 256 bytes, which would make all 2048-byte sectors alike. Mixing
// in i >> 8 makes neighbouring sectors differ, so a read from the wrong sector is noticed. The
// seed sets the files apart.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131u + seed) ^ (i >> 8));
  return v;
}

// The three images of one disc, and a second disc with other bytes in C.BIN.
struct Discs {
  qrtest::TempDir dir;
  // The sizes probe the sector edges: 3000 ends inside a second sector, 2048 fills exactly one,
  // and 2049 needs a second sector for a single byte.
  std::vector<uint8_t> deep = pattern(3000, 3), other = pattern(3000, 77), one = pattern(2048, 5),
                       two = pattern(2049, 6);
  fs::path mode2, mode1, cooked, derived;
  std::string error;
  // Puts the bytes of c on the disc twice, as A/B/C.BIN and A/SIDE.BIN. The files one and two must
  // already be in dir, so the constructor writes them first.
  bool build(const std::string& out, const std::vector<uint8_t>& c, const std::string& flags) {
    const fs::path file = dir / (out + ".c");
    qrtest::write_file(file, c.data(), c.size());
    const std::string cmd = "'" + disctest::disc_build_tool().string() + "' --exe '" + disctest::boot_exe().string() +
                            "' --out '" + (dir / out).string() + "' --sectors 200 " + flags +
                            " --file A/B/C.BIN='" + file.string() + "' --file A/SIDE.BIN='" + file.string() +
                            "' --file ONE.BIN='" + (dir / "one").string() + "' --file TWO.BIN='" +
                            (dir / "two").string() + "'";
    const qrtest::CommandRun r = qrtest::run_command(cmd + " 2>&1");
    if (r.status != 0) error += r.output;
    return r.status == 0;
  }
  // A constructor can't use the fatal assertions, so a failed step leaves its text in error, and
  // SetUp reports it for each test.
  Discs() {
    qrtest::write_file(dir / "one", one.data(), one.size());
    qrtest::write_file(dir / "two", two.data(), two.size());
    const std::string form2 = "--form2 " + std::to_string(kForm2);
    if (!build("mode2.bin", deep, form2) || !build("other.bin", other, form2) ||
        !build("cooked.iso", deep, "--track-bytes 2048"))
      return;
    mode2 = dir / "mode2.cue";
    qrtest::write_text(mode2, "FILE \"mode2.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    derived = dir / "other.bin";
    cooked = dir / "cooked.iso";
    mode1 = dir / "mode1.cue";
    if (!disctest::write_mode1_copy(dir / "mode2.bin", dir / "mode1.bin", mode1)) error = "no Mode 1 copy";
  }
};

// The discs are built on the first call and shared by every test in the process, since running the
// builder is slow work to repeat. They are const, so tests change what is read only through
// mod_state().
const Discs& discs() {
  static Discs d;
  return d;
}

using modstest::write_of;

class ModDiscFiles : public ::testing::Test {
 protected:
  // The mod state is global. Clearing it before and after keeps an image, a plan or a rejection
  // from leaking into the next test.
  void SetUp() override {
    ASSERT_TRUE(discs().error.empty()) << discs().error;
    mod_state() = ModRuntimeState{};
  }
  void TearDown() override { mod_state() = ModRuntimeState{}; }
  static void use(const fs::path& image) { mod_state().image_path = image; }
  // Commits a plan of these writes over the image in use.
  static void commit(std::vector<ModPlanWrite> writes) {
    // Call use() first, because the plan applies to the image already set in the state. A failed
    // assertion here returns only from commit, not from the test that called it.
    ModRuntimeState& s = mod_state();
    s.activated = true;
    ModPlan plan;
    plan.ok = true;
    plan.plan_id = std::string(64, 'f');
    plan.writes = std::move(writes);
    ASSERT_TRUE(mod_build_disc_layers(std::move(plan), false, false, nullptr)) << s.last_error;
  }
  // A failed lookup is reported but does not stop the test, so the caller goes on with 0.
  static uint32_t lba_of(const char* path) {
    uint32_t lba = 0, size = 0;
    EXPECT_EQ(mod_disc_file_locate(path, &lba, &size), 1) << path;
    return lba;
  }
  // Gives the file cut to its real size, because mod_disc_file_read fills whole sectors. On
  // failure the result is empty. The error text is written only then, so an older text stays after
  // a success.
  static std::vector<uint8_t> read(const char* path, std::string* error = nullptr, uint32_t max_size = 0) {
    std::vector<uint8_t> bytes;
    uint32_t lba = 0, size = 0;
    std::string why;
    if (!mod_disc_file_read(path, max_size, &bytes, &lba, &size, &why)) {
      if (error) *error = why;
      EXPECT_TRUE(bytes.empty());
      return {};
    }
    bytes.resize(size);
    return bytes;
  }
};

TEST_F(ModDiscFiles, PathsOfAnyDepthAndEitherSeparatorFindTheSameEntryOnEveryImageForm) {
  for (const fs::path& image : {discs().mode2, discs().mode1, discs().cooked}) {
    SCOPED_TRACE(image.filename().string());
    use(image);
    DiscImage disc;
    disc_image_init(&disc);
    ASSERT_TRUE(disc_image_open(&disc, image.string()));
    uint32_t lba = 0, size = 0, root = 0;
    bool is_dir = false;
    ASSERT_TRUE(mod_disc_find_file(&disc, "A/B/C.BIN", &lba, &size, &is_dir));
    EXPECT_EQ(size, 3000u);
    EXPECT_FALSE(is_dir);
    // These spellings mix both separators, upper and lower case, and leading, doubled and trailing
    // separators. Empty pieces are dropped and case is ignored, so all of them must reach the same
    // sector.
    for (const char* same : {"a\\b\\c.bin", "\\A/B//C.BIN/", "/a/B\\c.BIN"}) {
      uint32_t l = 0, n = 0;
      bool d = true;
      EXPECT_TRUE(mod_disc_find_file(&disc, same, &l, &n, &d)) << same;
      EXPECT_EQ(l, lba) << same;
      EXPECT_FALSE(d) << same;
    }
    ASSERT_TRUE(mod_disc_find_file(&disc, "", &root, &size, &is_dir));
    EXPECT_TRUE(is_dir) << "no piece names the root";
    EXPECT_EQ(root, 20u);
    ASSERT_TRUE(mod_disc_find_file(&disc, "A/B", &lba, &size, &is_dir));
    EXPECT_TRUE(is_dir);
    // The names must match piece by piece: a version suffix, a missing or extra extension, and a
    // file used as a folder all fail. The dot names are not resolved either, so a path can't climb
    // with them.
    for (const char* missing : {"SYSTEM.CNF;1", "A/SIDE.BIN/C.BIN", "A/B/C", "A/B/C.BIN.X", "A/X/C.BIN", ".", "A/.."})
      EXPECT_FALSE(mod_disc_find_file(&disc, missing, &lba, &size, &is_dir)) << missing;
    disc_image_destroy(&disc);
    // From here the image is opened through the state's path and no longer through the local disc,
    // so both ways in are covered for each form.
    EXPECT_EQ(read("a/b/c.bin"), discs().deep);
    EXPECT_EQ(read("\\SYSTEM.CNF"), read("system.cnf"));
    EXPECT_FALSE(read("SYSTEM.CNF").empty());
  }
}

TEST_F(ModDiscFiles, WholeFilesKeepTheirLastSectorAndSizesAreChecked) {
  use(discs().mode2);
  struct Case {
    const char* path;
    uint32_t max_size;
    size_t vector_bytes;  // 0: fails
    std::string error;
  };
  // A max_size of 0 means no limit, and the limit itself is still allowed: 3000 passes for a
  // 3000-byte file and 2999 fails. The expected vector sizes are whole sectors, so 2049 bytes give
  // 2 * 2048 = 4096.
  const Case cases[] = {
      {"ONE.BIN", 0, 2048, ""},
      {"TWO.BIN", 0, 4096, ""},
      {"A/B/C.BIN", 0, 4096, ""},
      {"A/B/C.BIN", 3000, 4096, ""},
      {"A/B/C.BIN", 2999, 0, "A/B/C.BIN: unsupported size 3000"},
      {"A/B", 0, 0, "A/B: not found on the disc"},
      {"A/NONE.BIN", 0, 0, "A/NONE.BIN: not found on the disc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.max_size));
    // The old contents and the sevens show that a failing call empties the vector and zeroes both
    // numbers, so a caller can't mistake stale values for a result.
    std::vector<uint8_t> bytes = {1, 2, 3};
    uint32_t lba = 7, size = 7;
    std::string error;
    const bool ok = mod_disc_file_read(c.path, c.max_size, &bytes, &lba, &size, &error);
    EXPECT_EQ(ok, c.vector_bytes != 0);
    EXPECT_EQ(bytes.size(), c.vector_bytes);
    if (!ok) {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(lba, 0u);
      EXPECT_EQ(size, 0u);
    } else {
      EXPECT_EQ(lba, lba_of(c.path));
    }
  }
  // The bytes past the end of a file are the disc's (the builder pads with zeros).
  std::vector<uint8_t> bytes;
  uint32_t lba = 0, size = 0;
  ASSERT_TRUE(mod_disc_file_read("TWO.BIN", 0, &bytes, &lba, &size, nullptr));
  EXPECT_TRUE(std::equal(discs().two.begin(), discs().two.end(), bytes.begin()));
  EXPECT_EQ(bytes[2049], 0);

  uint32_t len = 9;
  EXPECT_EQ(mod_disc_read_file("A/B/C.BIN", nullptr, 0, &len), 1) << "a null buffer measures";
  EXPECT_EQ(len, 3000u);
  // The marker value shows whether a refused call touched the buffer.
  std::vector<uint8_t> buf(3000, 0xEE);
  EXPECT_EQ(mod_disc_read_file("A/B/C.BIN", buf.data(), 2999, &len), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(buf[0], 0xEE) << "a short buffer is not written";
  // Null measures only together with a capacity of 0. Null with any other capacity is refused, and
  // so is a null length pointer below.
  EXPECT_EQ(mod_disc_read_file("A/B/C.BIN", nullptr, 5, &len), 0);
  EXPECT_EQ(mod_disc_read_file("A/B", buf.data(), 3000, &len), 0);
  EXPECT_EQ(mod_disc_read_file("A/B/C.BIN", buf.data(), 3000, nullptr), 0);
  EXPECT_EQ(mod_disc_read_file("A/B/C.BIN", buf.data(), 3000, &len), 1);
  EXPECT_EQ(len, 3000u);
  // The buffer holds exactly 3000 bytes, so the rest of the last sector must be cut off before the
  // copy, unlike in mod_disc_file_read.
  EXPECT_EQ(buf, discs().deep);

  uint32_t out_lba = 1, out_size = 1;
  EXPECT_EQ(mod_disc_file_locate("A/B", &out_lba, &out_size), 0) << "a folder is no file";
  EXPECT_EQ(out_lba, 0u);
  EXPECT_EQ(out_size, 0u);
  EXPECT_EQ(mod_disc_file_locate("", &out_lba, &out_size), 0);
}

TEST_F(ModDiscFiles, RawAndUserPatchesShowInTheBytesReadOnEachSectorMode) {
  struct Case {
    fs::path image;
    // A raw sector starts with 12 sync bytes and a 4-byte header, which gives 16 for Mode 1. Mode
    // 2 adds an 8-byte subheader, which gives 24.
    uint32_t user_offset;  // where the user bytes lie in a raw sector; 0 for no raw sectors
  };
  for (const Case& c : {Case{discs().mode2, 24}, Case{discs().mode1, 16}, Case{discs().cooked, 0}}) {
    SCOPED_TRACE(c.image.filename().string());
    // The plan of the previous image has to go first, or its patches would apply to this one as
    // well.
    mod_state() = ModRuntimeState{};
    use(c.image);
    const uint32_t lba = lba_of("A/B/C.BIN");
    const std::vector<uint8_t>& d = discs().deep;
    // User offsets count 2048 bytes per sector, so this one hits byte 2048 + 7 = 2055 of the file.
    // The raw offset below counts 2352 per sector and skips the bytes before the user data, so it
    // hits byte 5. The expected bytes come from the file itself, so the guards pass.
    std::vector<ModPlanWrite> writes = {write_of(kUserTarget, uint64_t(lba + 1) * 2048 + 7, {d[2048 + 7]}, {0xA7})};
    if (c.user_offset)
      writes.push_back(write_of(kRawTarget, uint64_t(lba) * 2352 + c.user_offset + 5, {d[5]}, {0xB5}));
    commit(std::move(writes));
    std::vector<uint8_t> want = d;
    want[2048 + 7] = 0xA7;
    if (c.user_offset) want[5] = 0xB5;
    EXPECT_EQ(read("A/B/C.BIN"), want);
    std::vector<uint8_t> buf(3000);
    uint32_t len = 0;
    ASSERT_EQ(mod_disc_read_file("A/B/C.BIN", buf.data(), 3000, &len), 1);
    EXPECT_EQ(buf, want);
    EXPECT_FALSE(mod_state().disc_plan_rejected);
  }
}

TEST_F(ModDiscFiles, AMalformedFolderRecordFailsTheWalk) {
  use(discs().mode2);
  uint32_t a = 0, size = 0;
  bool is_dir = false;
  {
    DiscImage disc;
    disc_image_init(&disc);
    ASSERT_TRUE(disc_image_open(&disc, discs().mode2.string()));
    // The folder's sector is looked up before the plan exists, because the patch needs it as its
    // address.
    ASSERT_TRUE(mod_disc_find_file(&disc, "A", &a, &size, &is_dir));
    disc_image_destroy(&disc);
  }
  // Folder A's "." record (34 bytes) says 20: the walk stops there even
  // though B and SIDE.BIN are listed after it.
  commit({write_of(kUserTarget, uint64_t(a) * 2048, {34}, {20})});
  uint32_t lba = 0;
  EXPECT_EQ(mod_disc_file_locate("A/SIDE.BIN", &lba, &size), 0);
  EXPECT_EQ(mod_disc_file_locate("ONE.BIN", &lba, &size), 1) << "other folders still read";
}

TEST_F(ModDiscFiles, ARejectedPlanFailsEveryReadAfterIt) {
  use(discs().mode2);
  const uint32_t lba = lba_of("A/B/C.BIN");
  // Flipping one bit of the true byte gives an expected value that can't match. The commit still
  // succeeds, because the guard is checked when the sector is read, not when the plan is taken in.
  commit({write_of(kUserTarget, uint64_t(lba + 1) * 2048, {uint8_t(discs().deep[2048] ^ 1)}, {0})});
  EXPECT_NE(lba_of("ONE.BIN"), 0u) << "sectors without a patch read before the guard fails";
  std::string error;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(read("A/B/C.BIN", &error).empty());
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("expected-byte guard failed"), std::string::npos) << said;
  // The first sector of the file has no patch and reads well, so the error names the second one,
  // lba + 1.
  EXPECT_EQ(error, "A/B/C.BIN: unreadable sector " + std::to_string(lba + 1));
  EXPECT_TRUE(mod_state().disc_plan_rejected);
  uint32_t l = 0, size = 0;
  // The same file was found a moment ago. One failed guard rejects the whole plan, so the disc is
  // never seen half patched.
  EXPECT_EQ(mod_disc_file_locate("ONE.BIN", &l, &size), 0) << "no file is found once the plan is rejected";
  uint8_t sector[2048];
  DiscImage disc;
  disc_image_init(&disc);
  ASSERT_TRUE(disc_image_open(&disc, discs().mode2.string()));
  // The image is freshly opened and sector 16 has no patch, so the refusal comes from the shared
  // state and not from this handle or sector.
  EXPECT_EQ(mod_disc_read_file_sector(&disc, 16, sector), 0);
  disc_image_destroy(&disc);
}

TEST_F(ModDiscFiles, Form2SectorsAreNoFileDataAndADerivedDiscWins) {
  DiscImage disc;
  disc_image_init(&disc);
  ASSERT_TRUE(disc_image_open(&disc, discs().mode2.string()));
  uint8_t sector[2048];
  // The disc has 200 sectors and the last 4 are Form 2, that is 196 to 199. So 196 is refused, 195
  // is the last that reads, and 200 lies past the end.
  EXPECT_EQ(mod_disc_read_file_sector(&disc, 200 - kForm2, sector), 0);
  EXPECT_EQ(mod_disc_read_file_sector(&disc, 200 - kForm2 - 1, sector), 1);
  EXPECT_EQ(mod_disc_read_file_sector(&disc, 200, sector), 0) << "past the end";
  disc_image_destroy(&disc);

  std::string error;
  EXPECT_TRUE(read("A/B/C.BIN", &error).empty()) << "no image, no drive: no disc";
  EXPECT_EQ(error, "A/B/C.BIN: no disc mounted");
  use(discs().mode2);
  EXPECT_EQ(read("A/B/C.BIN"), discs().deep);
  // The stock image stays set, so the other bytes prove that the derived disc is asked first.
  mod_state().derived_disc_path = discs().derived;
  EXPECT_EQ(read("A/B/C.BIN"), discs().other);
  // A derived disc that is missing is an error. Falling back to the stock image would silently
  // give bytes without the derived changes.
  mod_state().derived_disc_path = discs().dir / "gone.bin";
  read("A/B/C.BIN", &error);
  EXPECT_EQ(error, "A/B/C.BIN: cannot open disc");
}

}  // namespace
