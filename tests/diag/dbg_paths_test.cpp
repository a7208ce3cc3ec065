// The debug folder gate: names that could leave the folder are refused and
// write nothing; a good name is published whole, also through a command.
#include "diag/dbg_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "dbg_fixture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Every entry below root, as relative names.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  // The iterator lists a symlink to a folder as an entry but does not descend into it, so a link
  // cannot make the same file appear twice. Names are collected, not contents: an overwritten file
  // would not show.
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

// Keeps the permitted folder and a sibling named outside under one temporary root, so a file that
// escapes still lands where tree() finds it. Debug files go into state/debug, below the folder
// that is set.
class DbgPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "state");
    fs::create_directories(dir_ / "outside");
    dbg_debug_folder_set((dir_ / "state").c_str());
  }
  void TearDown() override { dbg_debug_folder_set(nullptr); }
  qrtest::TempDir dir_;
};

// A run killed while it published a debug file left its temporary: the next
// run's start removes it, and leaves a live writer's alone.
TEST_F(DbgPaths, TemporariesOfAKilledRunAreRemovedAtStart) {
  // The child exits at once and is reaped, which yields a process number that no longer belongs to
  // a running process.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  fs::create_directories(dir_ / "state/debug");
  // The number inside the name is what tells the two files apart: one carries the ended child's,
  // the other this process's own.
  const std::string dead = ".partial-" + std::to_string(child) + "-0";
  const std::string live = ".partial-" + std::to_string(getpid()) + "-0";
  qrtest::write_text(dir_ / "state/debug" / dead, "half");
  qrtest::write_text(dir_ / "state/debug" / live, "half");
  // Setting the folder again stands for the next run's start, and it is this call that does the
  // removal.
  dbg_debug_folder_set((dir_ / "state").c_str());
  EXPECT_FALSE(fs::exists(dir_ / "state/debug" / dead));
  EXPECT_TRUE(fs::exists(dir_ / "state/debug" / live));
}

TEST_F(DbgPaths, NamesThatCouldLeaveTheFolderAreRefused) {
  // This accepted write also brings state/debug into being, which the symlinks below need, and
  // puts it into the listing taken before the refused names.
  ASSERT_EQ(dbg_debug_file_write("seed.txt", "x", 1), nullptr);
  // A symlink inside the folder that points out of it, as a folder and as a file.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "state/debug/out");
  fs::create_symlink(dir_ / "outside/f.png", dir_ / "state/debug/link.png");
  const auto before = tree(dir_.path());
  // The explicit length of 14 keeps the zero byte and the text after it in the name. Built from
  // the literal alone, the string would end at a.png, an acceptable name.
  const std::string cases[] = {"../x.png",  "a/../../x.png", (dir_ / "outside/abs.png").string(), "", "/",
                               "dir/",      ".",             "..",                                "out/x.png",
                               "link.png",  std::string("a.png\0/../../x", 14), "a\\..\\x.png"};
  for (const std::string& name : cases) {
    EXPECT_STREQ(dbg_debug_file_write(name, "data", 4), DBG_PATH_REFUSED) << name;
    EXPECT_STREQ(dbg_debug_dir_make(name), DBG_PATH_REFUSED) << name;
  }
  EXPECT_EQ(tree(dir_.path()), before) << "nothing was written anywhere";
}

TEST_F(DbgPaths, AGoodNameIsPublishedWholeInTheFolder) {
  const std::string text(100000, 'q');
  ASSERT_EQ(dbg_debug_dir_make("shots/a"), nullptr);
  ASSERT_EQ(dbg_debug_file_write("shots/a/one.bin", text.data(), text.size()), nullptr);
  // Three bytes replace 100000, so reading back exactly "new" shows that nothing of the longer
  // file remains.
  ASSERT_EQ(dbg_debug_file_write("shots/a/one.bin", "new", 3), nullptr) << "replaces the old file";
  std::ifstream in(dir_ / "state/debug/shots/a/one.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  struct stat st{};
  ASSERT_EQ(stat((dir_ / "state/debug").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder is the user's own";
  // Publishing goes through a temporary whose name starts with .partial-, and none may be left
  // once the writes have returned.
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "state/debug"))
    EXPECT_EQ(e.path().filename().string().rfind(".partial-", 0), std::string::npos) << e.path();
}

class DbgPathCommands : public dbgtest::Server {
 protected:
  void SetUp() override {
    dbgtest::Server::SetUp();
    // Here the temporary root itself is set, so the files appear in its debug subfolder and a name
    // starting with ../ would land in the root.
    dbg_debug_folder_set(dir_.path().c_str());
  }
  void TearDown() override {
    dbg_debug_folder_set(nullptr);
    dbgtest::Server::TearDown();
  }
  qrtest::TempDir dir_;
};

TEST_F(DbgPathCommands, DumpFilesGoIntoTheDebugFolderOnly) {
  dbgtest::Poller poll;
  struct Case {
    const char* request;
    bool ok;
    const char* file;
  };
  const Case cases[] = {
      {R"({"cmd":"dirty_block_dump_file"})", true, "dirty_block_log.json"},
      {R"({"cmd":"dirty_insn_dump_file","path":"logs.json"})", true, "logs.json"},
      {R"({"cmd":"dirty_insn_dump_file","path":"../escape.json"})", false, nullptr},
      {R"({"cmd":"dirty_insn_dump_file","path":"/tmp/escape.json"})", false, nullptr},
      {R"({"cmd":"dirty_insn_dump_file","path":"ok.json\u0000/../../x"})", false, nullptr},
  };
  for (const Case& c : cases) {
    const json j = reply(c.request);
    EXPECT_EQ(j["ok"], c.ok) << c.request << " " << j.dump();
    if (!c.ok) {
      EXPECT_EQ(j["error"], DBG_PATH_REFUSED) << c.request;
      continue;
    }
    EXPECT_EQ(j["file"], c.file);
    // Nothing has been logged in this process's rings, so the file is the empty array and a
    // newline.
    EXPECT_EQ(j["entries"], 0);
    std::ifstream in(dir_ / "debug" / c.file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[]\n") << c.file;
  }
  // From the debug subfolder, ../escape.json would resolve to this path.
  EXPECT_FALSE(fs::exists(dir_ / "escape.json"));
}

}  // namespace
