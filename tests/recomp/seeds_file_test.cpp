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

TEST(RecompSeedsFile, WriteSeedsKeepsTheFileAndAddsEntriesInTheListsOwnForm) {
  // The image at 0x80010000; the report names two entries by physical
  // address, one of which some files list already.
  qrtest::TempDir dir;
  write_image(dir / "a.bin");
  qrtest::write_text(dir / "report.json",
                     "{\"execution\": {\"interpreted_entries\": [{\"pc\":\"0x00010010\",\"insns\":9,\"runs\":3},"
                     "{\"pc\":\"0x0001003C\",\"insns\":2,\"runs\":1}]}}");
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file yet
    const char* after;
  };
  const Case cases[] = {
      {"hex on one line, with comments",
       "# seeds for the test image\nflavour = \"game\"  # a game, not the BIOS\n"
       "functions = [0x80010000, 0x8001000C]  # main, helper\nlabels = [0x80010004]\n",
       "# seeds for the test image\nflavour = \"game\"  # a game, not the BIOS\n"
       "functions = [0x80010000, 0x8001000C, 0x80010010, 0x8001003C]  # main, helper\nlabels = [0x80010004]\n"},
      {"one a line, lower-case hex, trailing comma",
       "functions = [\n  0x80010000,  # main\n  0x8001000c,  # helper\n]\n",
       "functions = [\n  0x80010000,  # main\n  0x8001000c,  # helper\n  0x80010010,\n  0x8001003c,\n]\n"},
      {"one a line, no trailing comma", "functions = [\n    0x80010000  # main\n]\n",
       "functions = [\n    0x80010000,  # main\n    0x80010010,\n    0x8001003C\n]\n"},
      {"one a line, CRLF", "functions = [\r\n  0x80010000,\r\n]\r\n",
       "functions = [\r\n  0x80010000,\r\n  0x80010010,\r\n  0x8001003C,\r\n]\r\n"},
      {"decimal", "functions = [2147549184]\n", "functions = [2147549184, 2147549200, 2147549244]\n"},
      {"strings", "functions = [\"0x80010000\",\"0x80010004\"]\n",
       "functions = [\"0x80010000\",\"0x80010004\",\"0x80010010\",\"0x8001003C\"]\n"},
      {"one listed already", "functions = [0x80010010]\n", "functions = [0x80010010, 0x8001003C]\n"},
      {"empty list", "functions = []  # none yet\n", "functions = [0x80010010, 0x8001003C]  # none yet\n"},
      {"empty list over lines", "functions = [\n]\n", "functions = [\n  0x80010010,\n  0x8001003C,\n]\n"},
      {"no list, a table after the keys",
       "flavour = \"game\"\n\n# the switch in main\n[[jump_tables]]\njr = 0x80010004\ntargets = [0x80010000]\n",
       "flavour = \"game\"\nfunctions = [0x80010010, 0x8001003C]\n\n# the switch in main\n[[jump_tables]]\n"
       "jr = 0x80010004\ntargets = [0x80010000]\n"},
      {"no list, no newline at the end", "strict = false", "strict = false\nfunctions = [0x80010010, 0x8001003C]\n"},
      {"no file", nullptr, "functions = [0x80010010, 0x8001003C]\n"},
  };
  const std::filesystem::path seeds = dir / "seeds.toml";
  const std::filesystem::path link = dir / "seeds-link.toml";
  for (const Case& c : cases) {
    std::filesystem::remove(seeds);
    std::filesystem::remove(link);
    if (c.before) {
      qrtest::write_text(seeds, c.before);
      // A second name for the old file: a file replaced whole through a
      // temporary name leaves it as it was; one rewritten in place does not.
      std::filesystem::create_hard_link(seeds, link);
    }
    const qrtest::CommandRun r =
        qrtest::run_recomp("--raw " + (dir / "a.bin").string() + " --base 0x80010000 --seeds " + seeds.string() +
                           " --report " + (dir / "report.json").string() + " --write-seeds " + seeds.string());
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.output;
    const std::vector<uint8_t> got = qrtest::read_file(seeds);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.after) << c.name;
    if (c.before) {
      const std::vector<uint8_t> old = qrtest::read_file(link);
      EXPECT_EQ(std::string(old.begin(), old.end()), c.before) << c.name;
    }
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << c.name << ": " << e.path();
    // The file now reads back as one that lists both entries: written once
    // more, it stays as it is.
    const auto stamp = std::filesystem::last_write_time(seeds);
    ASSERT_EQ(qrtest::run_recomp("--raw " + (dir / "a.bin").string() + " --base 0x80010000 --seeds " + seeds.string() +
                                 " --report " + (dir / "report.json").string() + " --write-seeds " + seeds.string())
                  .status,
              0)
        << c.name;
    const std::vector<uint8_t> again = qrtest::read_file(seeds);
    EXPECT_EQ(std::string(again.begin(), again.end()), c.after) << c.name;
    EXPECT_EQ(std::filesystem::last_write_time(seeds), stamp) << c.name << ": an unchanged file is left alone";
  }
}

}  // namespace
