// The texture-pack session: opening, closing and reloading packs, the folders
// a layout-B open creates, the status record and the generation counter.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "content/texpack/texdump.h"
#include "content/texpack/texture_io.h"
#include "texpack_fixture.h"

namespace {
// A dump write that failed on the worker (a full disk), as the pack's I/O
// worker records it.
void fail_dump_writes(const char* text) {
  TextureIo* io = texpack_io(texpack_current_session()->replacement_pack.get());
  std::lock_guard lock(io->lock);
  io->io_error = text;
}
}  // namespace

namespace {

namespace fs = std::filesystem;
using texpacktest::SessionTest;

// Runs one open and folds both outcomes into one string for the tests to compare. The buffer
// starts as "stale", so a refused open that wrote no message shows up as that word.
std::string open_error(const char* root, int replacements, int dump) {
  char error[256] = "stale";
  const int ok = texpack_session_open(root, replacements, dump, error, sizeof error);
  return ok ? "ok" : error;
}

TEST_F(SessionTest, AnEmptyPathClosesWithBothSwitchesOffAndIsRefusedOtherwise) {
  const uint64_t g0 = texpack_generation();
  EXPECT_EQ(open_error("", 0, 0), "ok");
  EXPECT_EQ(texpack_generation(), g0 + 1);
  EXPECT_EQ(open_error("", 1, 0), "Select an external texture-pack directory.");
  EXPECT_EQ(open_error(nullptr, 0, 1), "Select an external texture-pack directory.");
  EXPECT_EQ(texpack_generation(), g0 + 1) << "a failed open leaves the generation alone";
  char error[64];
  EXPECT_EQ(texpack_session_reload(error, sizeof error), 0);
  EXPECT_STREQ(error, "No texture-pack session is active.");
  HdDiag d{};
  hd_diag(&d);
  EXPECT_STREQ(d.root, "");
  EXPECT_STREQ(d.diagnostic, "");
  EXPECT_EQ(d.active, 0);
  EXPECT_EQ(texpack_tracking_active(), 0);
}

// A pack's config.yaml is outside text: a key with an escape sequence is
// warned about as text, never sent to the terminal raw.
TEST_F(SessionTest, ConfigKeysInWarningsAreShownEscaped) {
  const fs::path pack = dir_ / "pack";
  fs::create_directories(pack / "replacements");
  // The C++ hex escape ends at the bracket, which is no hex digit, so the key starts with one ESC
  // byte. ESC [2J clears a terminal; the warning must show that byte as the four characters \x1B
  // and leave the printable rest as it is.
  qrtest::write_text(pack / "config.yaml", "\x1b[2JNoSuchOption: 1\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_error(pack.c_str(), 1, 0), "ok");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_NE(err.find("unsupported config.yaml option: \\x1B[2JNoSuchOption"), std::string::npos) << err;
}

// Opening a folder that is not the player's (a system folder here) plants
// no folders in it; the player's own folder gets both.
TEST_F(SessionTest, PackFoldersAreMadeOnlyInsideTheFolderThePlayerMade) {
  if (::geteuid() == 0) GTEST_SKIP() << "root owns the system folders too";
  for (const char* system : {"/usr", "/"}) {
    EXPECT_EQ(open_error(system, 1, 1), "ok") << system;
    EXPECT_FALSE(fs::exists(fs::path(system) / "replacements")) << system;
    EXPECT_FALSE(fs::exists(fs::path(system) / "dumps")) << system;
  }
  const fs::path mine = dir_ / "mine";
  fs::create_directories(mine);
  EXPECT_EQ(open_error(mine.c_str(), 1, 0), "ok");
  EXPECT_TRUE(fs::is_directory(mine / "replacements"));
  EXPECT_TRUE(fs::is_directory(mine / "dumps"));
}

// A run killed while it dumped left "<file>.partial-<pid>-<n>" in the dumps
// folder: the next open of the pack removes it, and a live run's stays.
TEST_F(SessionTest, DumpTemporariesOfAKilledRunAreRemovedAtOpen) {
  // A child that exits at once supplies a process id that belongs to no running process. It is
  // reaped before the open, because a zombie still holds its id and would count as existing.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const fs::path pack = dir_ / "pack";
  fs::create_directories(pack / "dumps" / "sub");
  const fs::path dead = pack / "dumps" / "sub" / ("t.png.partial-" + std::to_string(child) + "-1");
  // This test's own process id stands for the live run, so a cleanup that went by the name pattern
  // alone would remove this file too and fail the test.
  const fs::path live = pack / "dumps" / ("t.png.partial-" + std::to_string(::getpid()) + "-1");
  qrtest::write_text(dead, "half");
  qrtest::write_text(live, "half");
  EXPECT_EQ(open_error(pack.c_str(), 0, 1), "ok");
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
}

// A root itself called replacements is taken as the inner folder of a pack, so dumps lands in its
// parent and not inside it. A root of another name is the pack folder and receives both.
TEST_F(SessionTest, ALayoutBOpenMakesTheFoldersBesideAReplacementsFolder) {
  const fs::path r = dir_ / "pack" / "replacements";
  fs::create_directories(r);
  EXPECT_EQ(open_error(r.c_str(), 1, 0), "ok");
  EXPECT_TRUE(fs::is_directory(dir_ / "pack" / "dumps"));
  EXPECT_FALSE(fs::exists(r / "dumps"));
  HdDiag d{};
  hd_diag(&d);
  EXPECT_EQ(d.format, 2);
  EXPECT_EQ(d.active, 1);
  EXPECT_EQ(d.replacements, 1);
  EXPECT_EQ(d.dump, 0);
  EXPECT_EQ(std::string(d.root), r.string());
  EXPECT_EQ(texpack_tracking_active(), 1);
  const fs::path other = dir_ / "other";
  // Nothing made this folder beforehand; the open creates it along with its two subfolders. The
  // switches come from this call alone: replacement was on in the session before and is off now.
  EXPECT_EQ(open_error(other.c_str(), 0, 1), "ok");
  EXPECT_TRUE(fs::is_directory(other / "replacements"));
  EXPECT_TRUE(fs::is_directory(other / "dumps"));
  EXPECT_EQ(texpack_dump_enabled(), 1);
  EXPECT_EQ(texpack_replace_enabled(), 0);
  // A trailing separator names the same folder.
  const fs::path slashed = dir_ / "third" / "replacements";
  fs::create_directories(slashed);
  // filename() of a std::filesystem path that ends in a separator is empty, so a root compared by
  // its last component has to lose the slash first; otherwise this one would pass for a pack
  // folder and get a replacements folder inside itself.
  EXPECT_EQ(open_error((slashed.string() + "/").c_str(), 1, 0), "ok");
  EXPECT_TRUE(fs::is_directory(dir_ / "third" / "dumps"));
  EXPECT_FALSE(fs::exists(slashed / "replacements"));
}

TEST_F(SessionTest, ALayoutAFailureKeepsThePreviousSession) {
  const fs::path good = dir_ / "good";
  fs::create_directories(good);
  texpacktest::write_png(good / "10-0.png", 2, 2, 0xFFFFFFFF);
  ASSERT_EQ(open_error(good.c_str(), 1, 0), "ok");
  const uint64_t g = texpack_generation();
  const fs::path bad = dir_ / "bad";
  fs::create_directories(bad);
  // Hashes.ini, even empty, makes the open look for a *-texture-replacements directory, and there
  // is none here. The checks below pin what a refusal leaves alone: the generation, the running
  // session's path and the refused folder itself.
  qrtest::write_text(bad / "Hashes.ini", "");
  EXPECT_EQ(open_error(bad.c_str(), 1, 0), "pack root must contain exactly one *-texture-replacements directory");
  EXPECT_EQ(texpack_generation(), g);
  EXPECT_EQ(texpack_current_session()->path, good.string());
  EXPECT_FALSE(fs::exists(bad / "dumps"));
}

TEST_F(SessionTest, AReloadOfTheSameFolderKeepsTrackingAndKnownUploadsAnotherFolderStartsEmpty) {
  // Both folders hold a replacement named by the CRC of these 64 halfwords, the 8 x 8 block
  // uploaded below. What empties the tracking at the end is therefore the change of folder, not a
  // difference in content.
  std::vector<uint16_t> texels(64, 9);
  const fs::path a = dir_ / "a", b = dir_ / "b";
  for (const fs::path& p : {a, b}) {
    fs::create_directories(p);
    texpacktest::write_png(p / texpacktest::key_name(vram_crc32(texels.data(), texels.size()), 0), 2, 2, 0xFFFFFFFF);
  }
  ASSERT_EQ(open_error(a.c_str(), 1, 0), "ok");
  upload(100, 100, 8, 8, texels);
  ASSERT_EQ(tracking()->uploads.size(), 1u);
  char error[128];
  ASSERT_EQ(texpack_session_reload(error, sizeof error), 1) << error;
  ASSERT_EQ(tracking()->uploads.size(), 1u);
  EXPECT_EQ(tracking()->uploads[0].pieces[0], (UploadPiece{100, 100, 8, 8, 0, 0}));
  EXPECT_EQ(texpack_current_session()->known_uploads.size(), 1u);
  ASSERT_EQ(open_error(b.c_str(), 1, 0), "ok");
  EXPECT_TRUE(tracking()->uploads.empty());
  EXPECT_TRUE(texpack_current_session()->known_uploads.empty());
}

TEST_F(SessionTest, TheDumpSwitchAndTheCountersShowInTheStatus) {
  ASSERT_EQ(open_error((dir_ / "p").c_str(), 1, 0), "ok");
  hd_set_dump(1);
  HdDiag d{};
  hd_diag(&d);
  EXPECT_EQ(d.dump, 1);
  hd_set_dump(0);
  texpack_stat_bump();
  texpack_stat_bump2(0);
  // One call with 0 and two with 1, so that uploads and evictions end on different counts and a
  // swap of the two would be noticed.
  texpack_stat_bump2(1);
  texpack_stat_bump2(1);
  hd_diag(&d);
  EXPECT_EQ(d.dump, 0);
  EXPECT_EQ(d.applied_draws, 1u);
  EXPECT_EQ(d.gl_uploads, 1u);
  EXPECT_EQ(d.gl_evictions, 2u);
  const char* first = d.diagnostic;
  hd_diag(&d);
  // Compares the two pointers, not the characters: a second query with nothing changed has to hand
  // back the same address.
  EXPECT_EQ(d.diagnostic, first) << "the same text is kept once";
}

TEST_F(SessionTest, ADumpFailureSuspendsDumpingButNeverBlocksTheNextOpen) {
  ASSERT_EQ(open_error((dir_ / "p").c_str(), 0, 1), "ok");
  // The recorded error keeps the switch-off below from finishing, which leaves two answers that
  // differ: the status reports dumping as 0, while the switch itself stays 1.
  fail_dump_writes("cannot write texture dump PNG");
  hd_set_dump(0);
  HdDiag d{};
  hd_diag(&d);
  EXPECT_EQ(d.dump, 0) << "suspended";
  EXPECT_NE(std::string(d.diagnostic).find("cannot write texture dump PNG"), std::string::npos) << d.diagnostic;
  EXPECT_EQ(texpack_dump_enabled(), 1) << "still enabled, so switching off is tried again";
  // The old session's finalise error goes to standard error; the open goes on.
  testing::internal::CaptureStderr();
  const std::string reopened = open_error((dir_ / "q").c_str(), 1, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reopened, "ok");
  EXPECT_NE(err.find("quillrune: texture pack: cannot write texture dump PNG"), std::string::npos) << err;
  EXPECT_EQ(texpack_current_session()->path, (dir_ / "q").string());
}

TEST_F(SessionTest, SwitchingASuspendedDumpOnAgainClearsItsErrorSoDumpingGoesOn) {
  ASSERT_EQ(open_error((dir_ / "p").c_str(), 1, 1), "ok");
  fail_dump_writes("cannot write texture dump PNG");
  hd_set_dump(0);
  HdDiag d{};
  hd_diag(&d);
  ASSERT_EQ(d.dump, 0);
  // Switching on wipes the recorded I/O error. Were it kept, the finalise at the end would report
  // it again instead of returning 1.
  hd_set_dump(1);
  hd_diag(&d);
  EXPECT_EQ(d.dump, 1) << "dumping again after the disk was freed";
  EXPECT_EQ(texpack_io_error(texpack_current_session()->replacement_pack.get()), "");
  char text[256];
  EXPECT_EQ(texdump_finalize(texpack_current_session()->replacement_pack.get(), text, sizeof text), 1) << text;
}

}  // namespace
