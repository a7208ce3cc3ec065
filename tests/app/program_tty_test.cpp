// Disc programs run by the built program, seen through their text: a boot
// file's printf lines reach standard error as "tty: " lines, formatted as the
// host's printf formats the same cases; and programs that take their
// interrupts themselves through the kernel's custom exit (an own CD driver, a
// DMA-driven GPU draw queue, an SPU transfer) finish and say so.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "program_fixture.h"
#include "tests/bios/tty_expected.h"

namespace {

using startuptest::ProgramDir;
using startuptest::RunResult;

// The stock BIOS and a disc holding the program as its boot file, named by
// game.toml.
void place_program(const ProgramDir& dir, const std::string& program) {
  const std::vector<uint8_t> image = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  std::filesystem::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", image.data(), image.size());
  const std::string cmd = startuptest::quote(qrtest::build_path("tools/discbuild/disc-build").string()) + " --exe " +
                          startuptest::quote(qrtest::guest_program(program).string()) + " --out " +
                          startuptest::quote((dir / "game.bin").string()) + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  qrtest::write_text(dir / "game.toml", startuptest::game_toml("", "game.bin"));
}

TEST(ProgramText, GuestPrintfLinesReachStandardError) {
  ProgramDir dir;
  place_program(dir, "tty_printf.exe");
  // The program ends through exit once it has printed everything.
  const RunResult r = dir.run_until({"--headless"}, "tty: " TTY_END "\n", "", 120);
  EXPECT_EQ(ttytest::between_markers(r.err, "tty: "), ttytest::host_printf("tty: ").text) << r.err;
  EXPECT_NE(r.err.find("tty: Quillrune stock BIOS"), std::string::npos) << "the BIOS's own lines too";
}

// Flags written after the width, as older programs write them, take effect
// in the lines the built program prints.
TEST(ProgramText, PrintfFlagsAfterTheWidthTakeEffect) {
  ProgramDir dir;
  place_program(dir, "tty_late_flags.exe");
  const RunResult r = dir.run_until({"--headless"}, "tty: " TTY_END "\n", "", 120);
  EXPECT_EQ(ttytest::between_markers(r.err, "tty: "), ttytest::host_printf_late_flags("tty: ").text) << r.err;
}

TEST(ProgramText, ProgramsTakingTheirOwnInterruptsFinish) {
  for (const char* program : {"sdk_cd_driver", "sdk_gpu_queue", "sdk_spu_dma"}) {
    ProgramDir dir;
    place_program(dir, std::string(program) + ".exe");
    const std::string done = std::string("tty: ") + program + ": done after ";
    const RunResult r = dir.run_until({"--headless"}, done, "", 120);
    EXPECT_NE(r.err.find(done), std::string::npos) << program << "\n" << r.err;
    EXPECT_EQ(r.err.find("gave up"), std::string::npos) << program << "\n" << r.err;
  }
}

}  // namespace
