// A program's text reaches the terminal: the built program, started on a disc
// whose boot file prints through the BIOS's printf, shows each line on
// standard error as "tty: " followed by the line, formatted as the host's
// printf formats the same cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "program_fixture.h"
#include "tests/bios/tty_expected.h"

namespace {

using startuptest::ProgramDir;
using startuptest::RunResult;

TEST(ProgramText, GuestPrintfLinesReachStandardError) {
  ProgramDir dir;
  const std::vector<uint8_t> image = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  std::filesystem::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", image.data(), image.size());
  const std::string cmd = startuptest::quote(qrtest::build_path("tools/discbuild/disc-build").string()) + " --exe " +
                          startuptest::quote(qrtest::guest_program("tty_printf.exe").string()) + " --out " +
                          startuptest::quote((dir / "game.bin").string()) + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  qrtest::write_text(dir / "game.toml", startuptest::game_toml("", "game.bin"));
  // The program ends through exit once it has printed everything.
  const RunResult r = dir.run_until({"--headless"}, "tty: " TTY_END "\n", "", 120);
  EXPECT_EQ(ttytest::between_markers(r.err, "tty: "), ttytest::host_printf("tty: ").text) << r.err;
  EXPECT_NE(r.err.find("tty: Quillrune stock BIOS"), std::string::npos) << "the BIOS's own lines too";
}

}  // namespace
