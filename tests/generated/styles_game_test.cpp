// The styles program built as a game of its own (its code compiled into the
// program through QR_GAME_TOML, build-styles beside the build folder) runs compiled in that
// build's program, and declared not compiled in (overlay_region_floor at its
// image base) in the demo's program, whose module does not hold it, so the
// interpreter runs all of it. Both runs must print the
// same results: every style's result word, the DMA callbacks' counts, and at a
// fixed frame the checksum of its image in RAM and the hash of its picture in
// VRAM. The compiled run, with the seeds its build wrote for the functions
// reached only through pointers, runs at most 1 % of its guest instructions
// in the interpreter.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/program_fixture.h"
#include "diag/json_lite.h"
#include "guest/styles_tty.h"
#include "guest/tests/styles/styles_layout.h"

namespace {

namespace fs = std::filesystem;
using startuptest::ProgramDir;
using startuptest::RunResult;

fs::path game_program() {
  return fs::path(std::string(QR_BUILD_DIR) + "-styles") / "app/quillrune";
}

std::string text_of(const fs::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

struct StylesRun {
  std::string lines, log;
  Json execution;
};

// One run of `program` in a folder of its own, with the stock BIOS and the
// game.toml the game build placed beside its program (the styles EXE and
// disc), plus `runtime` for the [runtime] table. Stopped once the program
// says it is steady.
StylesRun run_styles(const fs::path& program, const std::string& runtime) {
  ProgramDir dir(program);
  const std::vector<uint8_t> bios = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  fs::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", bios.data(), bios.size());
  qrtest::write_text(dir / "game.toml", text_of(game_program().parent_path() / "game.toml") + runtime);
  const RunResult r = dir.run_until({"--headless"}, "tty: " STYLES_STEADY_LINE "\n", "", 600);
  StylesRun out;
  out.log = r.out + r.err;
  out.lines = stylestest::styles_lines(r.err);
  if (const auto report = JsonReader::parse(text_of(dir / "psx_last_run_report.json")))
    out.execution = (*report)["execution"];
  return out;
}

TEST(StylesGame, CompiledAndInterpretedRunsAgreeAndTheCompiledOneRunsCompiled) {
  ASSERT_TRUE(fs::exists(game_program())) << game_program() << " is built by the target qr_styles_game";
  const StylesRun compiled = run_styles(game_program(), "");
  const StylesRun interpreted =
      run_styles(qrtest::build_path("app/quillrune"), "\n[runtime]\noverlay_region_floor = \"80010000\"\n");

  // The compiled run reached every line, and no part reported a fault.
  for (const char* part :
       {"switch", "pointers", "recursion", "unwind", "virtual", "asm", "ram copy", "patch", "disc copy"})
    EXPECT_NE(compiled.lines.find(std::string("styles: ") + part + " "), std::string::npos) << part << "\n"
                                                                                            << compiled.log;
  EXPECT_NE(compiled.lines.find("styles: dma callbacks otc 1 gpu 1\n"), std::string::npos) << compiled.lines;
  EXPECT_NE(compiled.lines.find("styles: frame 30 ram "), std::string::npos) << compiled.lines;
  EXPECT_NE(compiled.lines.find(STYLES_STEADY_LINE), std::string::npos) << compiled.log;
  for (const char* fault : {"dead", "bad0", "pass ", "gave up"})
    EXPECT_EQ(compiled.lines.find(fault), std::string::npos) << fault << "\n" << compiled.lines;
  EXPECT_EQ(compiled.lines, interpreted.lines) << "compiled:\n"
                                               << compiled.lines << "interpreted:\n"
                                               << interpreted.lines;

  // Where the instructions ran.
  ASSERT_EQ(compiled.execution.kind, Json::Object) << compiled.log;
  ASSERT_EQ(interpreted.execution.kind, Json::Object) << interpreted.log;
  EXPECT_GT(compiled.execution["compiled_game_insns"].num, 0) << compiled.log;
  EXPECT_LE(compiled.execution["interpreted_share_ppm"].num, 10000)
      << "at most 1 % interpreted: " << compiled.execution["interpreted_insns"].num << " interpreted, "
      << compiled.execution["compiled_game_insns"].num << " compiled";
  EXPECT_GE(interpreted.execution["interpreted_share_ppm"].num, 990000)
      << "the demo's program runs all of it interpreted";
}

}  // namespace
