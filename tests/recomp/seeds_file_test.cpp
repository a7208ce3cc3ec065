// The seeds file comes with a game's folder: the recompiler reads it as the
// configuration files are read, so a hostile one ends the run with a message
// (never a crash, a hang or an hour's parse), and --write-seeds adds the run
// report's entries to it without touching a byte the porter wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Sixteen words with two routines, at 0x40000 and 0x4000C: the raw image the
// seeds files describe.
void write_image(const std::filesystem::path& path) {
  std::vector<uint32_t> words(16, 0u);
  words[0] = 0x24020001u;  // addiu v0, zero, 1
  words[1] = 0x03E00008u;  // jr ra
  words[3] = 0x24020002u;  // addiu v0, zero, 2
  words[4] = 0x03E00008u;  // jr ra
  qrtest::write_file(path, words.data(), words.size() * 4);
}

// The recompiler on the image at 0x40000 with the seeds file at `seeds`. A
// run that blocks is ended after two minutes (status 124); a good one takes
// well under a second.
qrtest::CommandRun recomp_on(const qrtest::TempDir& dir, const std::filesystem::path& seeds) {
  return qrtest::run_command("timeout 120 " + qrtest::build_path("tools/recomp/recomp").string() + " --raw " +
                             (dir / "a.bin").string() + " --base 0x40000 --seeds " + seeds.string() + " --out-dir " +
                             (dir / "out").string() + " 2>&1");
}

TEST(RecompSeedsFile, HostileSeedsFilesEndTheRunWithAMessage) {
  qrtest::TempDir dir;
  write_image(dir / "a.bin");
  // A quote, bytes that begin no UTF-8 sequence, then "+'+": the TOML
  // library read past its buffer on it.
  std::string overread = "\"" + std::string(100, '\xF5') + "+'+";
  ASSERT_EQ(overread.size(), 104u);
  const std::string deep = "functions = " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  std::string large;
  while (large.size() <= (4u << 20)) large += "# a comment line that makes the file larger than any seeds file\n";
  large += "functions = [0x40000]\n";
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"overread", overread, "invalid UTF-8 byte 0xF5 at line 1"},
      {"deep", deep, "nesting deeper than 64 levels at line 1"},
      {"large", large, "more than the 4194304 bytes such a file can hold"},
  };
  for (const Case& c : cases) {
    const std::filesystem::path seeds = dir / (std::string(c.name) + ".toml");
    qrtest::write_text(seeds, c.text);
    const qrtest::CommandRun r = recomp_on(dir, seeds);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find(seeds.string()), std::string::npos) << "names the file: " << r.output;
  }
  // What is no regular file is refused at once: a FIFO no one writes would
  // block the read, and a build with it.
  ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.toml");
  for (const char* name : {"fifo.toml", "folder.toml"}) {
    const qrtest::CommandRun r = recomp_on(dir, dir / name);
    EXPECT_EQ(r.status, 1) << name << "\n" << r.output;
    EXPECT_NE(r.output.find("cannot read " + (dir / name).string() + ": it is"), std::string::npos) << name << "\n"
                                                                                                    << r.output;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out/game_funcs.h")) << "nothing is written after a refusal";
}

TEST(RecompSeedsFile, LongFunctionListsLoadInLinearTime) {
  // 250,000 entries (3 MB, within the size a seeds file may have) on one
  // line took the TOML library minutes, as its cost per value grows with the
  // length of the line; read in linear time they take a second or two, far
  // below the two minutes allowed even on a loaded machine. On one line and
  // one entry a line.
  qrtest::TempDir dir;
  write_image(dir / "a.bin");
  for (const char* sep : {", ", ",\n"}) {
    std::string text = "functions = [0x00040000";
    for (int i = 1; i < 250000; ++i) text += std::string(sep) + (i % 2 ? "0x00040000" : "0x0004000C");
    text += "]\n";
    qrtest::write_text(dir / "long.toml", text);
    const qrtest::CommandRun r = recomp_on(dir, dir / "long.toml");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(std::filesystem::exists(dir / "out/game_funcs.h")) << r.output;
  }
}

}  // namespace
