// disc.cfg and bios.cfg: one line beside the executable, published whole, and
// the small disc-list helpers of the disc step.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/disc_select.h"
#include "platform/host_paths.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// The test program's own folder stands for the executable's; each test uses a
// file name of its own there.
class Remembered : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "qr_remembered_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".cfg";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(file(), ec);
  }
  fs::path file() const { return cfg_remembered_path_file(nullptr, name_.c_str()); }
  std::string text() const {
    const std::vector<uint8_t> b = qrtest::read_file(file());
    return std::string(b.begin(), b.end());
  }
  std::string name_;
};

TEST_F(Remembered, InsideTheExecutableFolderIsWrittenRelative) {
  const fs::path exe_dir = host_exe_dir(nullptr);
  cfg_write_remembered_path(nullptr, name_.c_str(), exe_dir / "discs" / "game.cue");
  EXPECT_EQ(text(), "discs/game.cue\n");
  EXPECT_EQ(cfg_read_remembered_path(nullptr, name_.c_str()), exe_dir / "discs" / "game.cue");

  cfg_write_remembered_path(nullptr, name_.c_str(), "/elsewhere/game.cue");
  EXPECT_EQ(text(), "/elsewhere/game.cue\n");
  // Replaced through a temporary file: nothing else is left in the folder.
  for (const auto& e : fs::directory_iterator(exe_dir))
    EXPECT_EQ(e.path().filename().string().find(name_ + "."), std::string::npos) << e.path();
}

TEST_F(Remembered, CrLfAndRelativeLinesResolveAgainstTheExecutableFolder) {
  qrtest::write_text(file(), "sub/bios.bin\r\n");
  EXPECT_EQ(cfg_read_remembered_path(nullptr, name_.c_str()), host_exe_dir(nullptr) / "sub" / "bios.bin");
  qrtest::write_text(file(), "\r\n");
  EXPECT_EQ(cfg_read_remembered_path(nullptr, name_.c_str()), fs::path());
  fs::remove(file());
  EXPECT_EQ(cfg_read_remembered_path(nullptr, name_.c_str()), fs::path());
}

TEST(DiscList, PickAndIndex) {
  const std::vector<fs::path> list = {"/g/DISC1.cue", "/g/disc2.cue"};
  EXPECT_EQ(disc_list_pick(list, 2, "/g/disc1.cue"), fs::path("/g/disc2.cue"));
  EXPECT_EQ(disc_list_pick(list, 2, "/mine/Disc2.cue"), fs::path("/mine/Disc2.cue"));
  EXPECT_EQ(disc_list_pick(list, 3, "/x.cue"), fs::path("/x.cue"));
  EXPECT_EQ(disc_list_pick({"/one.cue"}, 1, "/x.cue"), fs::path("/x.cue"));
  EXPECT_EQ(disc_list_index_of(list, "/other/disc1.CUE"), 0);
  EXPECT_EQ(disc_list_index_of(list, "/other/DISC2.bin"), 1);
  EXPECT_EQ(disc_list_index_of(list, ""), -1);
  EXPECT_EQ(disc_list_index_of(list, "/x.cue"), -1);
}

}  // namespace
