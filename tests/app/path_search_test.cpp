// Where a relative --game / game.toml and --bios are looked for: the working
// folder first, then beside the executable, then up its ancestors (the BIOS
// also by its loose file name, here and in a bios/ folder).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "app/bios_select.h"
#include "app/startup.h"
#include "platform/host_paths.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// A scratch folder in the parent of the test program's folder, so that it is an
// ancestor-relative name for the walk; the test works from a folder of its own.
class PathSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_dir_ = host_exe_dir(nullptr);
    scratch_name_ = "qr-path-search-" + std::to_string(::getpid());
    scratch_ = exe_dir_.parent_path() / scratch_name_;
    fs::create_directories(scratch_);
    ASSERT_NE(::getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(::chdir(cwd_.path().c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(::chdir(old_cwd_), 0);
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
  fs::path exe_dir_, scratch_;
  std::string scratch_name_;
  qrtest::TempDir cwd_;
  char old_cwd_[4096] = {};
};

TEST_F(PathSearch, GameConfigIsLookedForInTheWorkingFolderThenBesideTheProgramThenAbove) {
  const std::string rel = scratch_name_ + "/game.toml";
  // Nowhere yet.
  EXPECT_EQ(host_locate_config(rel, nullptr), fs::path());
  EXPECT_EQ(host_locate_config((cwd_ / "absent.toml").string(), nullptr), fs::path());
  // In an ancestor of the program's folder.
  qrtest::write_text(scratch_ / "game.toml", "a");
  EXPECT_EQ(host_locate_config(rel, nullptr), scratch_ / "game.toml");
  // The working folder wins over the ancestors.
  fs::create_directories(cwd_ / scratch_name_);
  qrtest::write_text(cwd_ / rel, "b");
  EXPECT_EQ(host_locate_config(rel, nullptr), fs::absolute(cwd_ / rel));
  // Beside the program.
  const std::string beside = scratch_name_ + "-beside.toml";
  qrtest::write_text(exe_dir_ / beside, "c");
  EXPECT_EQ(host_locate_config(beside, nullptr), exe_dir_ / beside);
  fs::remove(exe_dir_ / beside);
}

TEST_F(PathSearch, BiosPathWalksUpFromTheProgramAndMatchesLooseNames) {
  const std::string rel = scratch_name_ + "/SCPH1001.bin";
  // Nowhere: the text comes back as given.
  EXPECT_EQ(bios_path_resolve(rel, nullptr), fs::path(rel));
  EXPECT_EQ(bios_path_resolve("/nowhere/x.bin", nullptr), fs::path("/nowhere/x.bin"));
  EXPECT_EQ(bios_path_resolve("", nullptr), fs::path());
  // A loosely named image in the bios/ folder of an ancestor.
  fs::create_directories(scratch_ / "bios");
  qrtest::write_text(scratch_ / "bios/us-scph1001.BIN", "x");
  EXPECT_EQ(bios_path_resolve(rel, nullptr), scratch_ / "bios/us-scph1001.BIN");
  // The exact name in the ancestor wins over the loose one.
  qrtest::write_text(scratch_ / "SCPH1001.bin", "y");
  EXPECT_EQ(bios_path_resolve(rel, nullptr), scratch_ / "SCPH1001.bin");
  fs::remove(scratch_ / "SCPH1001.bin");
  // The working folder wins over everything.
  fs::create_directories(cwd_ / scratch_name_);
  qrtest::write_text(cwd_ / rel, "z");
  EXPECT_EQ(bios_path_resolve(rel, nullptr), fs::absolute(cwd_ / rel));
}

}  // namespace
