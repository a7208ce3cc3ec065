// The configure step of a game build reads the EXE and the seeds file a
// game.toml names with tools/game_place/game_toml_paths.py; a file it cannot
// read stops the configure step with a message of the script's, never with a
// Python traceback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

TEST(GameTomlPaths, NestingTooDeepToReadIsAMessage) {
  qrtest::TempDir dir;
  const std::string head = "[game]\nname = \"x\"\nexe = \"MAIN.EXE\"\n";
  struct {
    const char* name;
    std::string value;
  } const cases[] = {
      {"arrays", std::string(100000, '[') + std::string(100000, ']')},
      {"inline tables",
       [] {
         std::string v;
         for (int i = 0; i < 5000; ++i) v += "{a = ";
         return v + "1" + std::string(5000, '}');
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string toml = (dir / "game.toml").string();
    qrtest::write_text(toml, head + "deep = " + c.value + "\n");
    const qrtest::CommandRun r = qrtest::run_command("python3 " + std::string(QR_SOURCE_DIR) +
                                                     "/tools/game_place/game_toml_paths.py " + toml + " 2>&1");
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_EQ(r.output, toml + ": arrays or inline tables nest too deeply to read\n");
  }
  // The same file without the deep value names its EXE.
  qrtest::write_text(dir / "game.toml", head);
  const qrtest::CommandRun ok =
      qrtest::run_command("python3 " + std::string(QR_SOURCE_DIR) + "/tools/game_place/game_toml_paths.py " +
                          (dir / "game.toml").string() + " 2>&1");
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_EQ(ok.output.rfind("exe=", 0), 0u) << ok.output;
}

// A FIFO or a folder in the game.toml's place is refused at once with a
// message (a FIFO would hold the configure step for good).
TEST(GameTomlPaths, AFileThatIsNotRegularIsRefusedWithoutWaiting) {
  qrtest::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
  std::filesystem::create_directories(dir / "folder.toml");
  for (const char* name : {"fifo.toml", "folder.toml"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir / name).string();
    const qrtest::CommandRun r = qrtest::run_command("timeout 60 python3 " + std::string(QR_SOURCE_DIR) +
                                                     "/tools/game_place/game_toml_paths.py " + path + " 2>&1");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output, path + ": not a regular file\n");
  }
}

}  // namespace
