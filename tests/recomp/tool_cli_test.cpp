// The recompiler's command line: seeds-file and analysis errors end the run
// with exit status 1 and a message naming the problem; output files appear
// only for a good run, and a second identical run leaves them untouched.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

using ToolRun = qrtest::CommandRun;
using qrtest::run_recomp;

// Four words at 0x00040000: addiu v0, zero, 1; jr ra; nop; then a word the
// runtime does not execute (primary opcode 0x2F).
void write_image(const std::filesystem::path& path, uint32_t last) {
  const uint32_t words[4] = {0x24020001u, 0x03E00008u, 0u, last};
  qrtest::write_file(path, words, sizeof words);
}

TEST(RecompCli, SeedsAndAnalysisErrorsEndTheRunWithAMessage) {
  qrtest::TempDir dir;
  write_image(dir / "a.bin", 0x00000000u);
  struct {
    const char* seeds;
    const char* message;
  } const cases[] = {
      {"functions = [0x40000]\nbogus = 1\n", "unknown key 'bogus'"},
      {"flavour = \"console\"\n", "flavour must be 'bios' or 'game'"},
      {"discovery = \"Reachable\"\n", "discovery must be 'whole-image' or 'reachable'"},
      {"data = [[0x40008, 0x40004]]\n", "is empty or not word-aligned"},
      {"functions = [\"0x4zz\"]\n", "is not an address"},
      {"[[jump_tables]]\njr = 0x40004\n", "lists no targets"},
      {"functions = [0x40000\n", "a.toml"},
  };
  for (const auto& c : cases) {
    qrtest::write_text(dir / "a.toml", c.seeds);
    const ToolRun r = run_recomp("--raw " + (dir / "a.bin").string() + " --base 0x40000 --seeds " +
                                 (dir / "a.toml").string() + " --out-dir " + dir.path().string());
    EXPECT_EQ(r.status, 1) << c.seeds;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.seeds << "\n" << r.output;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "game_funcs.h")) << "nothing written after an error";
}

TEST(RecompCli, UnknownInstructionIsAnErrorUnlessNonStrict) {
  qrtest::TempDir dir;
  // The fourth word is reached: the entry is seeded there.
  write_image(dir / "a.bin", 0xBC000000u);
  qrtest::write_text(dir / "a.toml", "functions = [0x40000, 0x4000C]\n");
  const std::string base = "--raw " + (dir / "a.bin").string() + " --base 0x40000 --seeds " +
                           (dir / "a.toml").string() + " --out-dir " + dir.path().string();
  ToolRun r = run_recomp(base);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("recomp: error: unknown instruction 0xBC000000 at 0x0004000C"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("opcode 0x2F"), std::string::npos) << r.output;
  r = run_recomp(base + " --non-strict");
  EXPECT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(std::filesystem::exists(dir / "game_000.c"));
  const auto stamp = std::filesystem::last_write_time(dir / "game_000.c");
  const std::vector<uint8_t> first = qrtest::read_file(dir / "game_000.c");
  r = run_recomp(base + " --non-strict");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(qrtest::read_file(dir / "game_000.c"), first) << "the same inputs give the same output";
  EXPECT_EQ(std::filesystem::last_write_time(dir / "game_000.c"), stamp) << "an unchanged file is left alone";
}

TEST(RecompCli, ReachableDiscoveryNeverDecodesTheWordsAfterTheCode) {
  qrtest::TempDir dir;
  // The word after the jr's slot is data the runtime cannot execute. Tiling
  // the whole image decodes it (game code labels the word after a jr's slot);
  // reachable discovery ends the function with its flow.
  write_image(dir / "a.bin", 0xBC000000u);
  const std::string base = "--raw " + (dir / "a.bin").string() + " --base 0x40000 --seeds " +
                           (dir / "a.toml").string() + " --out-dir " + dir.path().string();
  qrtest::write_text(dir / "a.toml", "functions = [0x40000]\n");
  ToolRun r = run_recomp(base);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("unknown instruction 0xBC000000 at 0x0004000C"), std::string::npos) << r.output;
  qrtest::write_text(dir / "a.toml", "functions = [0x40000]\ndiscovery = \"reachable\"\n");
  r = run_recomp(base);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("0xBC000000"), std::string::npos) << r.output;
}

TEST(RecompCli, FixedFileCountThatWouldMakeLargeFilesIsRefused) {
  qrtest::TempDir dir;
  write_image(dir / "a.bin", 0x00000000u);
  qrtest::write_text(dir / "a.toml", "functions = [0x40000]\n");
  const std::string base = "--raw " + (dir / "a.bin").string() + " --base 0x40000 --seeds " +
                           (dir / "a.toml").string() + " --out-dir " + dir.path().string() + " --max-file-insns 2";
  ToolRun r = run_recomp(base + " --split 1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("use --split 2"), std::string::npos) << r.output;
  EXPECT_FALSE(std::filesystem::exists(dir / "game_000.c"));
  r = run_recomp(base + " --split 2");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(std::filesystem::exists(dir / "game_001.c"));
}

// A build tool need not make the folders of a rule's outputs (Unix Makefiles
// does not): the generator makes a missing --out-dir, nested ones included.
TEST(RecompCli, MissingOutputFolderIsMade) {
  qrtest::TempDir dir;
  write_image(dir / "a.bin", 0x00000000u);
  qrtest::write_text(dir / "a.toml", "functions = [0x40000]\n");
  const std::filesystem::path out = dir / "not" / "yet";
  const ToolRun r = run_recomp("--raw " + (dir / "a.bin").string() + " --base 0x40000 --seeds " +
                               (dir / "a.toml").string() + " --out-dir " + out.string() + " --split 1");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(std::filesystem::exists(out / "game_000.c"));
  EXPECT_TRUE(std::filesystem::exists(out / "game_dispatch.c"));
}

}  // namespace
