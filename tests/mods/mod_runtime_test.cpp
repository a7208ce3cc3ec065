// The mod runtime on its own: the RAM plan at the trigger and after a state
// load, the disc plan on one sector, the commit's sector indexes, the stock
// bytes an overlay check reads on each image form, and the cue sheet reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/bus.h"
#include "core/checksum.h"
#include "devices/hooks/mod_counters.h"
#include "core/hooks/mod_services.h"
#include "mods/mod_startup.h"
#include "mods/runtime/mod_state.h"
#include "mods_fixture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using QuillruneV4::ModPlan;
using QuillruneV4::ModPlanOverlay;
using QuillruneV4::ModPlanWrite;

// Two lowercase digits per byte, high half first, so 0x1F becomes "1f" and the bytes AA BB become
// "aabb". The RAM checks and the digests are compared as text in this form; a length of zero gives
// an empty string.
std::string hex_of(const uint8_t* d, size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}
// Digest of the whole vector as 64 lowercase hex digits, the same form the tests put into an
// overlay's expected_sha256 and compare with the record's disc_sha256.
std::string sha_of(const std::vector<uint8_t>& bytes) {
  uint8_t d[32];
  sha256(bytes.data(), bytes.size(), d);
  return hex_of(d, 32);
}

// Sets (or with null unsets) a variable for one scope.
class EnvGuard {
 public:
  // Only the pointer to the name is kept, so the name has to outlive the guard; the callers here
  // pass string literals.
  EnvGuard(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    // The old value is copied before the variable changes, because the pointer getenv returned may
    // no longer be valid after setenv or unsetenv. had_ keeps "was unset" apart from "was set to
    // an empty text".
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Guards on the same variable may be stacked in one scope. They are destroyed in reverse order,
  // so the inner one first puts back what the outer one had set, then the outer one puts back the
  // value from before the test.
  ~EnvGuard() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

using modstest::write_of;

// Each test starts from a fresh runtime record and guest RAM bytes of its
// own, and puts both back.
class ModRuntime : public ::testing::Test {
 protected:
  // The plan writes name this spot as 0x00012000, 0x80012000 or 0xA0012000, which are three
  // segment views of one physical address, while the helpers below index guest RAM by the physical
  // offset.
  static constexpr uint32_t kBase = 0x00012000u;  // physical
  // Some tests also call this by hand to begin each case with an empty record and known bytes.
  void SetUp() override {
    std::memcpy(saved_ram_, bus_ram_base() + kBase, sizeof saved_ram_);
    // Byte i holds 0x10 + i, so the expected bytes in a plan follow from the offset: offset 0
    // holds 0x10 and offset 3 holds 0x13.
    for (uint32_t i = 0; i < 16; ++i) bus_ram_base()[kBase + i] = uint8_t(0x10 + i);
    mod_state() = ModRuntimeState{};
    // The call takes no arguments and so depends on shared state; it has to come after the record
    // has been replaced or filled, as in commit() and TearDown().
    mod_ram_arm_update();
  }
  void TearDown() override {
    mod_state() = ModRuntimeState{};
    mod_ram_arm_update();
    std::memcpy(bus_ram_base() + kBase, saved_ram_, sizeof saved_ram_);
  }
  // A committed plan pending at trigger 0x00010000.
  void commit(std::vector<ModPlanWrite> writes) {
    // The record is filled directly, without mod_build_disc_layers, so no sector index is made
    // here. A test that needs disc writes has to fill the indexes itself.
    ModRuntimeState& s = mod_state();
    s.activated = true;
    s.trigger_pc = 0x00010000u;
    s.plan.ok = true;
    // The id shows up word for word in the applied and rejected messages, which is why the tests
    // build their expected text from the same 64 letters.
    s.plan.plan_id = std::string(64, 'c');
    s.plan.writes = std::move(writes);
    mod_ram_arm_update();
  }
  std::string ram(uint32_t n = 8) const { return hex_of(bus_ram_base() + kBase, n); }
  // Only these 16 bytes are put back, so a plan write in these tests has to stay between kBase and
  // kBase + 15.
  uint8_t saved_ram_[16];
};

TEST_F(ModRuntime, TriggerMatchesEverySegmentAndALastFailingGuardWritesNothing) {
  // The same physical entry through the three MIPS segments: with the top three bits masked off,
  // 0x80010000 and 0xA0010000 both give 0x00010000, the pending trigger.
  for (const uint32_t pc : {0x00010000u, 0x80010000u, 0xA0010000u}) {
    // Without a new start the second round would find AA BB and an already applied plan left by
    // the first, and the check after the wrong address would fail.
    SetUp();
    commit({write_of(0, 0x80012000u, {0x10, 0x11}, {0xAA, 0xBB})});
    modplan_apply_ram(0x80010004u);  // not the entry
    EXPECT_EQ(ram(2), "1011");
    testing::internal::CaptureStdout();
    modplan_apply_ram(pc);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "quillrune: applied mod plan " + std::string(64, 'c') + "\n");
    EXPECT_EQ(ram(2), "aabb") << std::hex << pc;
  }
  SetUp();
  // The first write would pass on its own. The second matches 0x13 at offset 3 but wants 0x99
  // where offset 4 holds 0x14, so the message names 0xA0012003 + 1, in the segment the write
  // itself used.
  commit({write_of(0, 0x00012000u, {0x10}, {0xAA}), write_of(0, 0xA0012003u, {0x13, 0x99}, {0xCC, 0xDD})});
  testing::internal::CaptureStderr();
  modplan_apply_ram(0x00010000u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quillrune: mod plan " + std::string(64, 'c') +
                " rejected at 0xA0012004 (expected-byte guard failed; booting unmodified)\n");
  // Offset 0 still reads 10 rather than aa, which shows that the guards of all writes are checked
  // before the first byte is stored.
  EXPECT_EQ(ram(5), "1011121314");
  EXPECT_TRUE(mod_state().ram_rejected);
}

// After a load each byte may be the expected one or the plan's own, judged byte by byte. AA 11
// passes, because AA is the plan's first byte and 11 the expected second one; 10 77 fails at
// offset 1, because 77 is neither.
TEST_F(ModRuntime, AStateLoadPutsThePlanBackOnlyOverTheExpectedOrThePlansOwnBytes) {
  const std::string plan = std::string(64, 'c');
  const std::string reapplied = "quillrune: reapplied mod plan " + plan + " after savestate restore\n";
  const std::string rejected =
      "quillrune: mod plan " + plan + " rejected after savestate restore at 0x80012001 (expected-byte guard failed)\n";
  struct Case {
    const char* name;
    bool applied_before;           // the plan was applied in this run
    std::vector<uint8_t> restored;  // bytes 0..1 the state brought back
    std::string out, err, ram;
  };
  // Both outcomes appear with the plan applied and with it pending, since the bytes in RAM decide
  // and not what happened earlier in the run.
  const std::vector<Case> cases = {
      {"state of a run without mods, plan applied", true, {0x10, 0x11}, reapplied, "", "aabb"},
      {"state saved with the plan, plan pending", false, {0xAA, 0xBB}, reapplied, "", "aabb"},
      {"half and half", false, {0xAA, 0x11}, reapplied, "", "aabb"},
      // A blind rewrite over bytes the plan never guarded would corrupt the state.
      {"foreign bytes, plan applied", true, {0x10, 0x77}, "", rejected, "1077"},
      {"foreign bytes, plan pending", false, {0x10, 0x77}, "", rejected, "1077"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    commit({write_of(0, 0x80012000u, {0x10, 0x11}, {0xAA, 0xBB})});
    // The flag is set by hand instead of running the trigger, and the bytes written next stand for
    // what the loaded state brought back. They have to come after commit(), whose SetUp()
    // counterpart lays down the default pattern.
    mod_state().ram_applied = c.applied_before;
    mod_ram_arm_update();
    bus_ram_base()[kBase] = c.restored[0];
    bus_ram_base()[kBase + 1] = c.restored[1];
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    modplan_reapply_ram();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(ram(2), c.ram);
    // A successful reapply leaves the flag true even if the plan was still pending. A rejection
    // leaves it as it was: true for the applied case, false for the pending one.
    EXPECT_EQ(mod_state().ram_applied, c.applied_before || c.err.empty());
  }
  SetUp();
  commit({write_of(0, 0x80012000u, {0x10, 0x11}, {0xAA, 0xBB})});
  // The bytes in RAM would pass the guard, so this flag alone has to keep the plan out.
  mod_state().mods_inactive = true;
  modplan_reapply_ram();
  EXPECT_EQ(ram(2), "1011") << "an own-view plan leaves the shared game alone";
}

// A raw Mode 2 Form 1 sector of LBA 3 with user bytes 0, 1, 2, ...
std::vector<uint8_t> form1_sector() {
  // Byte 15 is the sector mode and byte 18 the submode, where 0x08 marks data and the clear 0x20
  // bit means Form 1. That puts the 2048 user bytes at 24. Sync, address and error correction
  // fields stay zero.
  std::vector<uint8_t> s(2352, 0);
  s[15] = 2;
  s[18] = 0x08;
  // The value wraps at 256, so user byte 10 is 10 and user byte 11 is 11, the values the guards in
  // the disc test expect.
  for (int i = 0; i < 2048; ++i) s[size_t(24 + i)] = uint8_t(i);
  return s;
}

TEST_F(ModRuntime, DiscPassesApplyToTheirOwnViewAndAUserRejectionKeepsTheRawPassOut) {
  ModRuntimeState& s = mod_state();
  // Disc offsets in a plan count from the start of the disc in the view of their target: 2352
  // bytes per sector for target 1, 2048 for target 2. LBA 3 therefore begins at 7056 in the raw
  // view and at 6144 in the user view.
  const uint64_t raw0 = 3 * 2352, user0 = 3 * 2048;
  s.activated = true;
  s.plan.ok = true;
  s.plan.plan_id = std::string(64, 'd');
  s.plan.writes = {write_of(1, raw0 + 20, {0x00}, {0x55}), write_of(2, user0 + 10, {10, 11}, {0xE0, 0xE1})};
  // Each index maps an LBA to positions in plan.writes: entry 0 is the raw write, entry 1 the user
  // write. They are filled by hand because this plan does not go through mod_build_disc_layers.
  s.raw_write_index[3] = {0};
  s.user_write_index[3] = {1};
  std::vector<uint8_t> raw = form1_sector();
  // A raw read of a Form 1 sector gets both passes. The user write at user offset 10 lands at raw
  // byte 24 + 10 = 34.
  modplan_apply_disc(3, true, raw.data(), 2352);
  EXPECT_EQ(raw[20], 0x55);
  EXPECT_EQ(raw[24 + 10], 0xE0);
  EXPECT_EQ(raw[24 + 11], 0xE1);
  std::vector<uint8_t> user(raw.begin() + 24, raw.begin() + 24 + 2048);
  // The copy out of the raw sector already carries E0 E1, so the stock values are laid down again;
  // otherwise the guard would not find 10 and 11.
  for (int i = 0; i < 2048; ++i) user[size_t(i)] = uint8_t(i);
  modplan_apply_disc(3, false, user.data(), 2048);
  EXPECT_EQ(user[10], 0xE0) << "a user read gets the user layer";
  std::vector<uint8_t> form2 = form1_sector();
  // This sets the Form 2 bit, making the submode 0x28. Such a sector has no 2048-byte user area,
  // so the user offsets of the plan do not apply to it.
  form2[18] |= 0x20;
  modplan_apply_disc(3, true, form2.data(), 2352);
  EXPECT_EQ(form2[20], 0x55);
  EXPECT_EQ(form2[24 + 10], 10) << "a Form 2 sector gets only the raw pass";

  // User byte 11 holds 11, not 99, so the guard fails on the second byte. The message still says
  // 3+10, the start of the write; the RAM message names the failing byte instead.
  s.plan.writes[1].expected = {10, 99};
  std::vector<uint8_t> half = form1_sector();
  testing::internal::CaptureStderr();
  modplan_apply_disc(3, true, half.data(), 2352);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quillrune: disc mod plan " + std::string(64, 'd') +
                " rejected at LBA 3+10 (expected-byte guard failed; disc overlay disabled)\n");
  // The raw write at byte 20 has a matching guard, yet it must not remain: a sector is changed by
  // both passes or by neither.
  EXPECT_EQ(half, form1_sector()) << "neither pass's writes stay in a sector the user pass rejected";
  std::vector<uint8_t> later = form1_sector();
  // The guard would match again now, so an unchanged sector can only come from the remembered
  // rejection.
  s.plan.writes[1].expected = {10, 11};
  modplan_apply_disc(3, true, later.data(), 2352);
  EXPECT_EQ(later, form1_sector()) << "the disc side stays off for the rest of the run";
}

TEST_F(ModRuntime, CommitIndexesWritesAndOverlaysAndOverlaysAreClippedPerSector) {
  ModRuntimeState& s = mod_state();
  s.activated = true;
  ModPlan plan;
  plan.ok = true;
  plan.plan_id = std::string(64, 'e');
  // The sector is the offset divided by the sector size of the target: 2357 / 2352 is raw sector
  // 1, and 4096 / 2048 is user sector 2.
  plan.writes = {write_of(1, 2352 + 5, {0}, {1}), write_of(2, 4096, {0}, {1})};
  ModPlanOverlay one, two, wide;
  // Byte 2351 is the last of raw sector 0. The one-byte overlay ends there, while the second byte
  // of the next overlay falls into sector 1, so that overlay is listed under both sectors, in plan
  // order.
  one.target = 1, one.offset = 2351, one.payload = {0xA1};
  two.target = 1, two.offset = 2351, two.payload = {0xB1, 0xB2};
  // User bytes 2000 to 4199: the last 48 bytes of sector 0, all 2048 of sector 1, and the first
  // 104 of sector 2.
  wide.target = 2, wide.offset = 2000, wide.payload = std::vector<uint8_t>(2200, 0xC3);
  plan.overlays = {one, two, wide};
  // The overlays set no expected_sha256 and the fresh record names no image, and the commit still
  // has to succeed. The raw overlays overlap at byte 2351, which is no error either.
  ASSERT_TRUE(mod_build_disc_layers(std::move(plan), false, false, nullptr)) << s.last_error;
  EXPECT_EQ(s.raw_write_index, (ModSectorIndex{{1, {0}}}));
  EXPECT_EQ(s.user_write_index, (ModSectorIndex{{2, {1}}}));
  EXPECT_EQ(s.raw_overlay_index, (ModSectorIndex{{0, {0, 1}}, {1, {1}}}));
  EXPECT_EQ(s.user_overlay_index, (ModSectorIndex{{0, {2}}, {1, {2}}, {2, {2}}}));
  std::vector<uint8_t> sector(2048, 0);
  modplan_apply_disc(1, false, sector.data(), 2048);
  EXPECT_EQ(std::count(sector.begin(), sector.end(), 0xC3), 2048);
  std::vector<uint8_t> first(2048, 0), last(2048, 0);
  modplan_apply_disc(0, false, first.data(), 2048);
  modplan_apply_disc(2, false, last.data(), 2048);
  EXPECT_EQ(std::count(first.begin(), first.end(), 0xC3), 48);
  EXPECT_EQ(first[1999], 0);
  // All 104 bytes count as C3 although the plan also writes a 1 to the first byte of this sector,
  // so the overlay ends up on top of the write.
  EXPECT_EQ(std::count(last.begin(), last.end(), 0xC3), 2200 - 48 - 2048);
  EXPECT_EQ(last[103], 0xC3);
  EXPECT_EQ(last[104], 0);
}

// The failed plan goes to resolved_plan, where its errors can still be read, and the committed
// plan is left in place.
TEST_F(ModRuntime, AFailedPlanJoinsItsErrorsAndKeepsTheCommittedOne) {
  ModRuntimeState& s = mod_state();
  s.plan.ok = true;
  s.plan.plan_id = "kept";
  ModPlan failed;
  failed.errors = {"a: first", "b: second"};
  std::string error;
  EXPECT_FALSE(mod_build_disc_layers(std::move(failed), false, false, &error));
  EXPECT_EQ(error, "a: first\nb: second");
  EXPECT_EQ(s.plan.plan_id, "kept");
  EXPECT_EQ(s.resolved_plan.errors.size(), 2u);
}

// Three raw sectors whose user bytes are distinct, as a cue/bin, as a
// 2048-byte image and as a CHD made by chdman.
class StockImages : public ModRuntime {
 protected:
  void SetUp() override {
    // The override hides the base version, which has to run first to give this test its fresh
    // record.
    ModRuntime::SetUp();
    raw_.resize(3 * 2352);
    user_.resize(3 * 2048);
    // The sector number is added so that sectors begin with different values: 0, 81 and 162 after
    // wrapping to a byte. A read that is one byte or one sector off then gives another digest.
    for (size_t i = 0; i < raw_.size(); ++i) raw_[i] = uint8_t(i * 7 + i / 2352);
    for (int l = 0; l < 3; ++l) {
      uint8_t* s = raw_.data() + l * 2352;
      // The header has to look real to an image reader: the sync pattern 00, ten times FF, 00,
      // then mode 2 and a Form 1 submode in both copies of the subheader.
      std::memset(s, 0xFF, 12);
      s[0] = s[11] = 0;
      s[15] = 2;
      s[18] = s[22] = 0x08;
      s[16] = s[20] = 0;
      // Copied out of the finished raw sector, so the 2048-byte image holds exactly the user bytes
      // of the cue/bin.
      std::memcpy(user_.data() + l * 2048, s + 24, 2048);
    }
    qrtest::write_file(dir_ / "disc.bin", raw_.data(), raw_.size());
    qrtest::write_text(dir_ / "disc.cue", "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    qrtest::write_file(dir_ / "disc.iso", user_.data(), user_.size());
  }
  // Commits a plan with a single overlay, whose stock digest is checked against the named range of
  // the image. The payload only supplies the length of that range. The error pointer is null, so
  // callers read the reason from last_error, where package and feature appear as "p/f".
  bool verify(const fs::path& image, uint32_t target, uint64_t offset, uint64_t length, const std::string& sha) {
    ModRuntimeState& s = mod_state();
    s.activated = true;
    s.image_path = image;
    ModPlan plan;
    plan.ok = true;
    plan.plan_id = std::string(64, 'f');
    ModPlanOverlay o;
    o.target = target;
    o.offset = offset;
    o.payload.assign(length, 0x5A);
    o.expected_sha256 = sha;
    o.package_id = "p";
    o.feature_id = "f";
    plan.overlays = {o};
    return mod_build_disc_layers(std::move(plan), false, false, nullptr);
  }
  // Ranges are half open and joined in the order given, so a read across sectors can be written as
  // its separate pieces. Each end may be at most the size of the vector.
  std::vector<uint8_t> slice(const std::vector<uint8_t>& b, std::vector<std::pair<size_t, size_t>> ranges) {
    std::vector<uint8_t> out;
    for (auto [from, to] : ranges) out.insert(out.end(), b.begin() + long(from), b.begin() + long(to));
    return out;
  }
  qrtest::TempDir dir_;
  std::vector<uint8_t> raw_, user_;
};

TEST_F(StockImages, OverlayChecksReadTheStockBytesAtTheirPositionsOnEveryForm) {
  // 4096 user bytes from user offset 1000: raw file positions 1024..2071, 2376..4423, 4728..5727.
  const std::string user_sha = sha_of(slice(raw_, {{1024, 2072}, {2376, 4424}, {4728, 5728}}));
  // Checks the positions above against the flat user data. Sector 0 gives 2048 - 1000 = 1048 bytes
  // from 24 + 1000, sector 1 gives 2048 from 2352 + 24, and sector 2 the remaining 1000 from 4704
  // + 24.
  EXPECT_EQ(user_sha, sha_of(slice(user_, {{1000, 5096}})));
  EXPECT_TRUE(verify(dir_ / "disc.cue", 2, 1000, 4096, user_sha)) << mod_state().last_error;
  EXPECT_TRUE(verify(dir_ / "disc.iso", 2, 1000, 4096, user_sha)) << mod_state().last_error;
  // A raw range includes headers and error correction bytes; this one runs over the sector border
  // at 2352 without leaving anything out.
  EXPECT_TRUE(verify(dir_ / "disc.cue", 1, 100, 3000, sha_of(slice(raw_, {{100, 3100}})))) << mod_state().last_error;
  // One byte later the range is still inside the image, so this is a checksum failure and not a
  // range error.
  EXPECT_FALSE(verify(dir_ / "disc.cue", 2, 1001, 4096, user_sha));
  EXPECT_EQ(mod_state().last_error, "p/f: stock overlay range checksum failed");
  // The range would end at 4704 + 2353 = 7057, one byte past the 7056 of the image, and the length
  // has to be refused before any digest is compared.
  EXPECT_FALSE(verify(dir_ / "disc.cue", 1, 2 * 2352, 2353, user_sha));
  EXPECT_EQ(mod_state().last_error, "overlay expected range exceeds stock image");
  const std::string chd = (dir_ / "disc.chd").string();
  // Needs chdman on the path. The file is what counts for the assertion; the tool's output, with
  // its error stream, becomes the failure text.
  const qrtest::CommandRun made =
      qrtest::run_command("chdman createcd -i " + (dir_ / "disc.cue").string() + " -o " + chd + " 2>&1");
  ASSERT_TRUE(fs::exists(chd)) << made.output;
  EXPECT_TRUE(verify(chd, 2, 1000, 4096, user_sha)) << mod_state().last_error;
  EXPECT_TRUE(verify(chd, 1, 100, 3000, sha_of(slice(raw_, {{100, 3100}})))) << mod_state().last_error;
  // One byte past the 3 * 2048 = 6144 user bytes, with a message of its own for this form.
  EXPECT_FALSE(verify(chd, 2, 2 * 2048, 2049, user_sha));
  EXPECT_EQ(mod_state().last_error, "overlay expected range exceeds stock CHD");
}

TEST_F(ModRuntime, CueSheetsNameTheirFirstDataFile) {
  qrtest::TempDir dir;
  struct Case {
    const char* text;
    std::string file;  // empty: no source file
  };
  // In turn: the first FILE line wins, the keyword may be indented, in lower case and with an
  // unquoted name, a line whose quote never closes is passed over, and a sheet without a FILE line
  // is an error.
  const std::vector<Case> cases = {
      {"FILE \"my disc.bin\" BINARY\nFILE \"other.bin\" BINARY\n", "my disc.bin"},
      {"  \tfile plain.bin BINARY\n", "plain.bin"},
      {"REM x\nFILE \"unclosed.bin BINARY\nFILE next.bin BINARY\n", "next.bin"},
      {"TRACK 01 MODE2/2352\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    qrtest::write_text(dir / "a.cue", c.text);
    mod_state().image_path = dir / "a.cue";
    // Success has to leave the text empty, so nothing from an earlier case may remain.
    mod_state().last_error.clear();
    const fs::path got = mod_read_cue();
    // The name in the sheet is taken relative to the folder of the sheet.
    EXPECT_EQ(got, c.file.empty() ? fs::path() : dir / c.file);
    EXPECT_EQ(mod_state().last_error, c.file.empty() ? "disc CUE has no source file: " + (dir / "a.cue").string() : "");
  }
  // A path that is not a cue sheet comes back as it is. The file does not exist here, so it is not
  // opened at this point.
  mod_state().image_path = dir / "a.iso";
  EXPECT_EQ(mod_read_cue(), dir / "a.iso");
  mod_state().image_path = dir / "gone.cue";
  EXPECT_EQ(mod_read_cue(), fs::path());
  EXPECT_EQ(mod_state().last_error, "cannot open disc CUE: " + (dir / "gone.cue").string());
}

TEST_F(ModRuntime, ImportsFolderPrefersLocalAppDataThenTheUserCacheAndNeverSharedTempFirst) {
  // The first two are unset so that the machine's own settings cannot decide the result. Each
  // later guard adds a stronger variable while the weaker ones stay set, so every step tests the
  // order and not just one name.
  EnvGuard local("LOCALAPPDATA", nullptr), xdg("XDG_CACHE_HOME", nullptr), home("HOME", "/home/player");
  EXPECT_EQ(mod_imports_folder(), fs::path("/home/player/.cache/quillrune/imports"));
  EnvGuard xdg2("XDG_CACHE_HOME", "/xdg");
  EXPECT_EQ(mod_imports_folder(), fs::path("/xdg/quillrune/imports"));
  EnvGuard local2("LOCALAPPDATA", "/local");
  EXPECT_EQ(mod_imports_folder(), fs::path("/local/quillrune/imports"));
}

TEST_F(ModRuntime, StartupResolutionFingerprintsOneImageOnce) {
  qrtest::TempDir dir;
  qrtest::write_text(dir / "disc.iso", "not much of a disc");
  // Activation comes before resolution. The executable does not exist, which is allowed and leaves
  // exe_sha256 empty further down.
  ASSERT_TRUE(mod_boot_activate(dir / "mods", "QRDM-00001", 0x80010000u, dir / "none.exe", nullptr));
  // The counter's slot may be taken by then; the overflow total counts it instead.
  auto counted = [] { return mod_counter_value("startup.disc_hash") + mod_counter_overflow(); };
  // Only the difference is checked, because earlier tests in the same process may already have
  // counted.
  const uint64_t before = counted();
  EXPECT_TRUE(mod_startup_resolve(dir / "disc.iso", nullptr, false));
  // The same path again: the second call has to reuse the fingerprint of the first.
  EXPECT_TRUE(mod_startup_resolve(dir / "disc.iso", nullptr, false));
  EXPECT_EQ(counted(), before + 1);
  EXPECT_EQ(mod_state().disc_sha256, sha_of({'n', 'o', 't', ' ', 'm', 'u', 'c', 'h', ' ', 'o', 'f', ' ', 'a', ' ',
                                              'd', 'i', 's', 'c'}));
  EXPECT_TRUE(mod_state().exe_sha256.empty());
  EXPECT_TRUE(mod_state().plan.ok);
  EXPECT_FALSE(fs::exists(dir / "mods/state.toml")) << "an empty selection writes nothing";
}

// state.toml is the player's file: a start that selects what it already
// selects leaves it as written, comments and layout included; a start whose
// selection differs writes the new one.
TEST_F(ModRuntime, StateTomlIsRewrittenOnlyWhenTheSelectionChanged) {
  modstest::ModsRoot root;
  root.add("alpha", "1.0.0", modstest::feature("f", false) + modstest::feature("g", false));
  qrtest::write_text(root / "disc.iso", "not much of a disc");
  const std::string chosen = "format_version = 2\n\n[[package]]\nid = \"alpha\"\n\n[[feature]]\npackage_id = "
                             "\"alpha\"\nid = \"f\"\nenabled = true\n";
  // A failed ASSERT inside a lambda returns from the lambda only; the test body goes on after it.
  auto start = [&] {
    std::string error;
    ASSERT_TRUE(mod_boot_activate(root.root(), "QRDM-00001", 0x80010000u, root / "none.exe", &error)) << error;
    ASSERT_TRUE(mod_startup_resolve(root / "disc.iso", &error, true)) << error;
  };
  qrtest::write_text(root / "state.toml", chosen);
  start();
  // The first start may write the selection in its own layout, so the settled file, and not the
  // text above, is the base for the second run.
  const std::vector<uint8_t> settled = qrtest::read_file(root / "state.toml");
  // Comments at both ends make any rewrite visible, even one that stores the same selection.
  const std::string annotated = "# my picks, keep them\n" + std::string(settled.begin(), settled.end()) +
                                "\n# the end\n";
  qrtest::write_text(root / "state.toml", annotated);
  start();
  const std::vector<uint8_t> after = qrtest::read_file(root / "state.toml");
  EXPECT_EQ(std::string(after.begin(), after.end()), annotated) << "the same selection was written over the file";
  EXPECT_FALSE(fs::exists(root / "state.toml.tmp"));
}

TEST_F(ModRuntime, BootGivesHdTextureFeaturesATexturePackFolderOfTheGame) {
  modstest::ModsRoot root;
  const std::string hd = "\n[[plugin]]\nfeature = \"hd\"\nid = \"psx.hd-textures\"\n"
                         "\n[[resource]]\nfeature = \"hd\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"folder\"\n";
  // A package for any game, not enabled: it still gets its folder.
  std::string any = modstest::manifest_text("tex", "1.0.0", modstest::feature("hd") + hd);
  // Ten is the length of QRDM-00001; the first occurrence is the game id the fixture's manifest
  // text carries.
  any.replace(any.find("QRDM-00001"), 10, "*");
  root.add("installed", "tex", "1.0.0", any);
  // One for another game gets none.
  std::string other = modstest::manifest_text("other", "1.0.0", modstest::feature("hd") + hd);
  other.replace(other.find("QRDM-00001"), 10, "SLUS-00002");
  root.add("installed", "other", "1.0.0", other);
  std::string error;
  // The id contains a space and a slash. Both become underscores in the folder name; a slash left
  // in place would split it into two folders.
  ASSERT_TRUE(mod_boot_activate(root.root(), "QRDM 00001/x", 0x80010000u, root / "none.exe", &error)) << error;
  const fs::path folder = fs::absolute(root.root()) / "texture-packs" / "QRDM_00001_x";
  EXPECT_TRUE(fs::is_directory(folder / "replacements"));
  EXPECT_TRUE(fs::is_directory(folder / "dumps"));
  // The resource is bound to the folder without any choice by the player and without the feature
  // being on.
  EXPECT_EQ(mod_state().manager.modpkg_resource_path("tex", "hd", "pack"), folder);
  EXPECT_TRUE(mod_state().manager.modpkg_resource_path("other", "hd", "pack").empty());
}

}  // namespace
