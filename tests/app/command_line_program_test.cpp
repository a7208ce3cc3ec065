// The command line as a user meets it, given to the built program: the option
// list and the version, options missing their value, a renderer name that is
// not one, and BIOS files that are missing or do not match.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "program_fixture.h"

using startuptest::game_toml;
using startuptest::ProgramDir;
using startuptest::RunResult;

namespace {

namespace fs = std::filesystem;

const std::string kGuestRuns = "quillrune runtime: executing from PC=";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

void place_stock_bios(const ProgramDir& dir) {
  const std::vector<uint8_t> image = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  fs::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", image.data(), image.size());
}

// The options of the README's Options table: every `--word` of its first column.
std::set<std::string> readme_options() {
  const std::vector<uint8_t> bytes = qrtest::read_file(fs::path(QR_SOURCE_DIR) / "README.md");
  const std::string text(bytes.begin(), bytes.end());
  const size_t start = text.find("| command line | what it does |");
  const size_t end = text.find("\n\n", start);
  std::set<std::string> options;
  if (start == std::string::npos) return options;
  const std::string table = text.substr(start, end - start);
  const std::regex row(R"(\n\| ([^|]*)\|)"), option(R"(`(-[-a-z]+|-h)[ `])");
  for (std::sregex_iterator r(table.begin(), table.end(), row), none; r != none; ++r) {
    const std::string first = (*r)[1];
    for (std::sregex_iterator o(first.begin(), first.end(), option); o != none; ++o) options.insert((*o)[1]);
  }
  return options;
}

TEST(CommandLineProgram, HelpListsTheReadmeOptionsAndStopsBeforeTheRun) {
  const std::set<std::string> options = readme_options();
  ASSERT_GE(options.size(), 10u) << "the README's Options table was not found";
  ProgramDir dir;
  for (const char* ask : {"--help", "-h"}) {
    SCOPED_TRACE(ask);
    const RunResult r = dir.run({"--headless", ask});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("Usage: quillrune [options]", 0), 0u) << r.out;
    for (const std::string& o : options) EXPECT_TRUE(has(r.out, "  " + o) || has(r.out, ", " + o)) << o << "\n" << r.out;
    // One line each, short enough for a terminal.
    for (size_t from = 0, nl; (nl = r.out.find('\n', from)) != std::string::npos; from = nl + 1)
      EXPECT_LE(nl - from, 100u) << r.out.substr(from, nl - from);
    // Nothing of the run itself: no start-up lines, no files made.
    EXPECT_FALSE(has(r.out, "PS1_TOLVANE_BUILD")) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(dir / "card1.mcd"));
  }
}

TEST(CommandLineProgram, VersionNamesTheProgramAndItsBuild) {
  ProgramDir dir;
  const RunResult info = dir.run({"--tolvane-runtime-info"});
  ASSERT_EQ(info.status, 0);
  const std::string digest = info.out.substr(info.out.find(':') + 1, 64);
  const RunResult r = dir.run({"--version"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("quillrune [0-9]+\\.[0-9]+\nbuild [0-9a-f]{64}\nidentity [0-9a-f]{64}\n")))
      << r.out;
  EXPECT_TRUE(has(r.out, "build " + digest + "\n")) << r.out << info.out;
  EXPECT_EQ(r.err, "");
}

TEST(CommandLineProgram, AnOptionMissingItsValueStopsTheRunWithStatusTwo) {
  ProgramDir dir;
  place_stock_bios(dir);
  for (const char* option : {"--renderer", "--bios", "--disc", "--memcard-dir"}) {
    SCOPED_TRACE(option);
    const RunResult r = dir.run({"--headless", option});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "quillrune: option " + std::string(option) + " is missing its value (see --help)\n"))
        << r.err;
    EXPECT_FALSE(has(r.err, "unknown option")) << r.err;
    EXPECT_FALSE(has(r.out, kGuestRuns)) << r.out;
  }
}

TEST(CommandLineProgram, AnUnknownRendererIsNamedWithTheAcceptedOnes) {
  ProgramDir dir;
  place_stock_bios(dir);
  const RunResult r = dir.run_until({"--headless", "--renderer", "banana"}, kGuestRuns);
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "quillrune: WARNING: unknown renderer 'banana' (accepted: software, opengl, vulkan); the "
                         "configured renderer runs\n"))
      << r.err;
}

// Where the game lets the bundled BIOS take over (openbios, the default), the
// run goes on and says so; where it does not, the run ends as before.
TEST(CommandLineProgram, AMissingBiosFileIsNamedAsMissing) {
  ProgramDir dir;
  place_stock_bios(dir);
  const RunResult r = dir.run_until({"--headless", "--bios", "nosuch.bin"}, kGuestRuns);
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "quillrune: BIOS file nosuch.bin does not exist; the bundled BIOS runs instead\n")) << r.err;
  EXPECT_TRUE(has(r.out, "quillrune runtime: loading BIOS from " + (dir / "bios/openbios.bin").string())) << r.out;

  qrtest::write_text(dir / "game.toml", game_toml("[runtime]\nopenbios = false\n"));
  std::ofstream(dir / "disc.iso", std::ios::binary) << std::string(2352 * 20, '\0');
  const RunResult refused = dir.run({"--headless", "--bios", "nosuch.bin"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_TRUE(has(refused.err, "quillrune: BIOS file nosuch.bin does not exist\n")) << refused.err;
  EXPECT_TRUE(has(refused.err, "quillrune: no BIOS selected; exiting.\n")) << refused.err;
}

TEST(CommandLineProgram, AMismatchedBiosSaysTheBundledOneRunsInstead) {
  ProgramDir dir;
  place_stock_bios(dir);
  // With the toolchain beside the program, another image is looked at
  // rather than passed over; this one is no model a module is built from.
  fs::create_directory_symlink(qrtest::build_path("app/overlay_toolchain"), dir / "overlay_toolchain");
  qrtest::write_text(dir / "mine.bin", std::string(4096, 'q'));
  const RunResult r = dir.run_until({"--headless", "--bios", "mine.bin"}, kGuestRuns);
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "BIOS Mismatch: That BIOS (4096 bytes, CRC32 ")) << r.err;
  EXPECT_TRUE(has(r.err, "mismatched data and crash.\n\nThe bundled BIOS runs instead.\n")) << r.err;
  EXPECT_TRUE(has(r.out, "quillrune runtime: loading BIOS from " + (dir / "bios/openbios.bin").string())) << r.out;
}

}  // namespace
