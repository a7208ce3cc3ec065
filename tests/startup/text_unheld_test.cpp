// A game whose code the program's generated module does not hold, booted from
// its disc with a game.toml that takes its text region from the EXE header:
// its start-up code shares the module's pages with other bytes, and its main
// lies past the module's last page. The interpreter runs both;
// PSX_FAIL_FAST_UNKNOWN_DISPATCH=1 still asks for the unknown-dispatch fatal.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "../diag/json_lite.h"
#include "program_fixture.h"

using startuptest::ProgramDir;
using startuptest::RunResult;

namespace {

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(TextUnheld, CodeTheModuleDoesNotHoldRunsInTheInterpreterUnlessTheFatalIsAskedFor) {
  ProgramDir dir;
  std::vector<uint8_t> bios = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  std::filesystem::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", bios.data(), bios.size());
  const std::string exe = qrtest::guest_program("text_unheld.exe").string();
  const std::string cmd = startuptest::quote(qrtest::build_path("tools/discbuild/disc-build").string()) + " --exe " +
                          startuptest::quote(exe) + " --out " + startuptest::quote((dir / "game.bin").string()) +
                          " --boot SLUS_000.02 >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // No load address, entry or text size: the text region is the EXE header's.
  qrtest::write_text(dir / "game.toml", "[game]\nname = \"Unheld\"\nid = \"SLUS-00002\"\nexe = \"" + exe +
                                            "\"\ndisc = \"game.bin\"\n[recompiler]\nseeds = \"seeds.txt\"\n");
  const char* const kFatal = "FAIL-FAST unknown dispatch: addr=0x8001";

  // Interpreted: the run goes on until it is stopped, its main's loop running.
  RunResult r = dir.run_until({"--headless"}, kFatal, "", 15);
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_FALSE(has(r.out + r.err, "FAIL-FAST")) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "quillrune: text image guard armed (0x80010000..0x80016800, local EXE)")) << r.out;
  const auto report = JsonReader::parse(std::string([&] {
    const std::vector<uint8_t> b = qrtest::read_file(dir / "psx_last_run_report.json");
    return std::string(b.begin(), b.end());
  }()));
  ASSERT_TRUE(report);
  const uint32_t pc = static_cast<uint32_t>(std::strtoul((*report)["cpu"]["pc"].str.c_str(), nullptr, 16));
  EXPECT_GE(pc & 0x1FFFFFFFu, 0x14000u) << "stopped in main, past the module's pages: " << std::hex << pc;
  EXPECT_LT(pc & 0x1FFFFFFFu, 0x17000u) << std::hex << pc;
  EXPECT_GT((*report)["execution"]["interpreted_insns"].num, 100000) << "main's loop ran interpreted";

  // Asked for: the first call into main stops the run with the fatal.
  r = dir.run_until({"--headless"}, kFatal, "PSX_FAIL_FAST_UNKNOWN_DISPATCH=1", 60);
  EXPECT_TRUE(has(r.out + r.err, kFatal)) << r.out << r.err;
}

}  // namespace
