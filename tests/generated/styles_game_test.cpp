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

#include "game_run.h"
#include "guest/tests/styles/styles_layout.h"

namespace {

namespace fs = std::filesystem;
using gametest::GameRun;

fs::path game_program() {
  return fs::path(std::string(QR_BUILD_DIR) + "-styles") / "app/quillrune";
}

GameRun run_styles(const fs::path& program, const std::string& runtime) {
  return gametest::run_game(program, game_program().parent_path() / "game.toml", runtime, "styles",
                            "tty: " STYLES_STEADY_LINE "\n");
}

TEST(StylesGame, CompiledAndInterpretedRunsAgreeAndTheCompiledOneRunsCompiled) {
  ASSERT_TRUE(fs::exists(game_program())) << game_program() << " is built by the target qr_styles_game";
  const GameRun compiled = run_styles(game_program(), "");
  const GameRun interpreted = run_styles(qrtest::build_path("app/quillrune"), gametest::kInterpretedRuntime);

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

  gametest::expect_where_it_ran(compiled, interpreted);
}

}  // namespace
