// One reader for every file the user supplies: whatever lies at the path, it
// answers at once with the whole file or a reason, and never loads past its
// bound.
#include "platform/user_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(UserFile, EveryKindOfPathAnswersAtOnce) {
  qrtest::TempDir dir;
  qrtest::write_text(dir / "text", "hello");
  qrtest::write_text(dir / "empty", "");
  qrtest::write_text(dir / "big", std::string(101, 'x'));
  fs::create_directories(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "gone", dir / "dangling");
  fs::create_symlink(dir / "text", dir / "link");
  fs::create_symlink("/proc/self/mem", dir / "io-error");
  const struct {
    const char* name;
    UserFileStatus status;
    const char* data;
    const char* reason;
  } cases[] = {
      {"text", UserFileStatus::ok, "hello", ""},
      {"link", UserFileStatus::ok, "hello", ""},
      {"empty", UserFileStatus::ok, "", ""},
      {"missing", UserFileStatus::missing, "", ": no such file"},
      {"dangling", UserFileStatus::missing, "", ": no such file"},
      {"folder", UserFileStatus::not_regular, "", ": it is a directory"},
      {"fifo", UserFileStatus::not_regular, "", ": it is not a regular file"},
      {"zero", UserFileStatus::not_regular, "", ": it is not a regular file"},
      {"big", UserFileStatus::too_large, "", ": it is 101 bytes, more than the 100 bytes such a file can hold"},
      {"io-error", UserFileStatus::unreadable, "", ": Input/output error"},
  };
  for (const auto& c : cases) {
    const fs::path p = dir / c.name;
    const UserFile f = user_file_read(p, 100);
    EXPECT_EQ(f.status, c.status) << c.name;
    EXPECT_EQ(f.data, c.data) << c.name;
    const std::string message = c.status == UserFileStatus::ok ? "" : "cannot read " + p.string() + c.reason;
    EXPECT_EQ(f.message, message) << c.name;
    // The check alone agrees, except for what only reading finds.
    if (c.status != UserFileStatus::unreadable) {
      EXPECT_EQ(user_file_check(p, 100).status, c.status) << c.name;
    }
  }
  // A file exactly at the bound is read whole.
  EXPECT_EQ(user_file_read(dir / "big", 101).data.size(), 101u);
}

TEST(UserFile, FileThatGrowsPastItsSizeIsCutAtTheBound) {
  // Procfs files report size 0 and then yield text: the reader must not trust
  // the size it saw, nor read past the bound.
  const UserFile small = user_file_read("/proc/self/maps", 16);
  EXPECT_EQ(small.status, UserFileStatus::too_large);
  EXPECT_TRUE(small.data.empty());
  const UserFile whole = user_file_read("/proc/self/maps", 4u << 20);
  EXPECT_EQ(whole.status, UserFileStatus::ok);
  EXPECT_GT(whole.data.size(), 16u);
}

TEST(UserFile, WriteProbeFindsFoldersThatTakeNoFiles) {
  qrtest::TempDir dir;
  EXPECT_FALSE(user_folder_write_probe(dir.path()));
  EXPECT_TRUE(fs::is_empty(dir.path())) << "the probe is removed";
  EXPECT_TRUE(user_folder_write_probe(dir / "missing"));
  EXPECT_TRUE(user_folder_write_probe("/proc/self"));  // refused even to root
}

}  // namespace

namespace {

std::string read_text(const std::filesystem::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

// A published file is whole or untouched: every failed step keeps the old
// file and leaves no temporary, and a link planted at the temporary name is
// never written through.
TEST(UserFilePublish, ReplacesWholeOrLeavesTheOldFile) {
  qrtest::TempDir dir;
  const std::filesystem::path target = dir / "card.bin", temp = dir / "card.bin.tmp";
  ASSERT_FALSE(user_file_publish(target, temp, "new", 3));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_FALSE(std::filesystem::exists(temp));

  // The temporary cannot be made (a folder stands there).
  std::filesystem::create_directory(temp);
  EXPECT_EQ(user_file_publish(target, temp, "lost", 4).value(), EISDIR);
  EXPECT_EQ(read_text(target), "new");
  std::filesystem::remove(temp);

  // The rename fails (the target is a non-empty folder): the temporary goes.
  const std::filesystem::path folder = dir / "folder";
  std::filesystem::create_directories(folder / "inside");
  EXPECT_TRUE(user_file_publish(folder, dir / "folder.tmp", "x", 1));
  EXPECT_FALSE(std::filesystem::exists(dir / "folder.tmp"));

  // A link at the temporary name is refused, and what it points at is unchanged.
  qrtest::write_text(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", temp);
  EXPECT_TRUE(user_file_publish(target, temp, "evil", 4));
  EXPECT_EQ(read_text(dir / "victim"), "keep");
  EXPECT_EQ(read_text(target), "new");
}

}  // namespace

namespace {

// Outside text used as one file-name element names nothing above, beside or
// below the folder it is put in.
TEST(UserFileNameElement, KeepsLettersDigitsAndDashOnly) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"SLUS-00001", "SLUS-00001"},
      {"../../escape", "______escape"},
      {"/etc/passwd", "_etc_passwd"},
      {"a b\\c", "a_b_c"},
      {"", "game"},
      {"..", "__"},
      {"\x1b[2J", "__2J"},
  };
  for (const auto& c : cases) EXPECT_EQ(user_file_name_element(c.text, "game"), c.want) << c.text;
  EXPECT_EQ(user_file_name_element(std::string(100, 'x'), "game").size(), 63u);
}

}  // namespace

namespace {

// The id of a process that has ended (and was reaped), whose temporaries
// count as dead.
pid_t ended_process() {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) _exit(0);
  EXPECT_GT(child, 0);
  waitpid(child, nullptr, 0);
  return child;
}

// Per-process temporaries of ended runs go; those of a live process (this
// one, or any other), other names and anything that is not a regular file stay.
TEST(UserFileStaleTemps, OnlyTemporariesOfEndedRunsAreRemoved) {
  qrtest::TempDir dir;
  const pid_t ended = ended_process();
  ASSERT_GT(ended, 0);
  const std::string own = std::to_string(getpid()), parent = std::to_string(getppid());
  const std::string dead = std::to_string(ended);
  for (const std::string& name : std::vector<std::string>{
           "g.options.tmp" + dead, "g.options.tmp" + own, "g.options.tmp" + parent, "g.options.tmpx1",
           "g.options.tmp" + dead + ".keep", "h.options.tmp" + dead, "g.options"})
    qrtest::write_text(dir / name, "x");
  std::filesystem::create_directory(dir / ("g.options.tmp" + dead + "0"));
  user_file_remove_stale_pid_temps(dir / "g.options");
  EXPECT_FALSE(std::filesystem::exists(dir / ("g.options.tmp" + dead)));
  for (const std::string& name : std::vector<std::string>{
           "g.options.tmp" + own, "g.options.tmp" + parent, "g.options.tmpx1", "g.options.tmp" + dead + ".keep",
           "h.options.tmp" + dead, "g.options", "g.options.tmp" + dead + "0"})
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
}

}  // namespace

namespace {

TEST(PrintableText, ControlBytesBecomeHexEscapes) {
  const struct {
    std::string text;
    bool keep_lines;
    std::string want;
  } cases[] = {
      {"plain name.bin", false, "plain name.bin"},
      {"\x1b[2J\x07", false, "\\x1B[2J\\x07"},
      {"a\nb\tc\r", false, "a\\x0Ab\\x09c\\x0D"},
      {"a\nb\tc\r", true, "a\nb\tc\\x0D"},
      {std::string("nul\0del\x7f", 8), false, "nul\\x00del\\x7F"},
      {"csi \xc2\x9b" "2J", false, "csi \\xC2\\x9B2J"},  // C1 control in UTF-8
      {"caf\xc3\xa9 \xc2\xa0", false, "caf\xc3\xa9 \xc2\xa0"},  // other UTF-8 stays
  };
  for (const auto& c : cases) EXPECT_EQ(printable_text(c.text, c.keep_lines), c.want) << c.want;
  // The readers' messages quote the path that way.
  qrtest::TempDir dir;
  const std::filesystem::path odd = dir / "a\x1b[2J";
  std::filesystem::create_directory(odd);
  EXPECT_EQ(user_file_read(odd, 10).message, "cannot read " + (dir / "a\\x1B[2J").string() + ": it is a directory");
}

}  // namespace

namespace {

// The temporaries of the newer writers: a process id then the writer's own
// counter. Only ended processes' files of exactly the writer's form go.
TEST(UserFileTemps, DeadWritersTemporariesWithCountersAreRemoved) {
  qrtest::TempDir dir;
  const std::string dead = std::to_string(ended_process()), own = std::to_string(getpid());
  const struct {
    std::string prefix, suffix, name;
    bool removed;
  } cases[] = {
      {"c.json.", ".tmp", "c.json." + dead + ".7.tmp", true},
      {"c.json.", ".tmp", "c.json." + dead + ".tmp", true},
      {"c.json.", ".tmp", "c.json." + own + ".7.tmp", false},
      {"c.json.", ".tmp", "c.json." + dead + ".x.tmp", false},
      {"c.json.", ".tmp", "c.json." + dead + ".7.tmp.keep", false},
      {".partial-", "", ".partial-" + dead + "-3", true},
      {".partial-", "", ".partial-" + own + "-3", false},
      {".partial-", "", ".partial-" + dead + "-", false},
      {".partial-", "", ".partial-x" + dead, false},
  };
  for (const auto& c : cases) qrtest::write_text(dir / c.name, "x");
  for (const auto& c : cases) user_file_remove_dead_temps(dir.path(), c.prefix, c.suffix);
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
  // A folder under such a name is never removed.
  std::filesystem::create_directory(dir / (".partial-" + dead + "-9"));
  user_file_remove_dead_temps(dir.path(), ".partial-", "");
  EXPECT_TRUE(std::filesystem::is_directory(dir / (".partial-" + dead + "-9")));
}

// Names that vary before the process id (a screenshot's stamp, a dump's name,
// a build folder's stem): the first marker after the lead is where the id
// starts. Files go as files; of kind folder only real folders go, with what
// they hold, and a link under such a name stays.
TEST(UserFileTemps, DeadWritersTemporariesOfVaryingNamesAreRemoved) {
  namespace fs = std::filesystem;
  qrtest::TempDir dir;
  const std::string dead = std::to_string(ended_process()), own = std::to_string(getpid());
  const struct {
    std::string name;
    bool removed;
  } files[] = {
      {"screenshot-20260101-000000.png." + dead + ".tmp", true},
      {"screenshot-20260101-000000-2.png." + dead + ".tmp", true},
      {"screenshot-20260101-000000.png." + own + ".tmp", false},
      {"screenshot-20260101-000000.png.tmp", false},  // no writer named: cannot tell
      {"screenshot-20260101-000000.png", false},
      {"other-20260101.png." + dead + ".tmp", false},
  };
  for (const auto& f : files) qrtest::write_text(dir / f.name, "x");
  user_file_remove_dead_temps_named(dir.path(), "screenshot-", ".png.", ".tmp");
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir / f.name), !f.removed) << f.name;

  const struct {
    std::string name;
    bool removed;
  } folders[] = {
      {".build-SCPH1001-" + dead + "-1", true},
      {".build-SCPH1001-" + own + "-1", false},
      {".build-SCPH1001-k3j_x9", false},  // a name without a writer
  };
  for (const auto& f : folders) {
    fs::create_directories(dir / f.name / "sub");
    qrtest::write_text(dir / f.name / "sub" / "bm_1.c", "int x;");
  }
  fs::create_directories(dir / "elsewhere");
  qrtest::write_text(dir / "elsewhere" / "keep", "x");
  fs::create_directory_symlink(dir / "elsewhere", dir / (".build-SCPH5500-" + dead + "-1"));
  user_file_remove_dead_temps_named(dir.path(), ".build-", "-", "", UserTempKind::folder);
  for (const auto& f : folders) EXPECT_EQ(fs::exists(dir / f.name), !f.removed) << f.name;
  EXPECT_TRUE(fs::is_symlink(dir / (".build-SCPH5500-" + dead + "-1")));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "keep"));
}

}  // namespace
