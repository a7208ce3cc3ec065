// Test programs built as games (build/games/<program>/quillrune, the game's
// unit made from its game.toml in the demo's unit's place): those that take
// their interrupts and exceptions themselves, as the console's SDKs do (an
// own CD-ROM driver, a draw queue on the DMA completion interrupt, an SPU
// transfer on its interrupt, CPU exceptions caught and resumed), one that
// calls code it stores in the SPU's and the DMA controller's registers, and
// one made of other people's libraries (the stb image decoder, stb_sprintf, xxHash)
// decoding four pictures into VRAM. Each runs compiled
// in its program and interpreted in the demo's; both must print the same:
// the report block, the checksums of the image, the buffers and the picture
// at the program's end, for the exceptions what each case's handler saw, and
// for the pictures their sizes and pixel hashes.
// The exceptions program runs its cases through the physical alias of its
// code, where the demo's program holds compiled functions of the demo: they
// must not run for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "game_run.h"

namespace {

namespace fs = std::filesystem;
using gametest::GameRun;

struct GuestGame {
  const char* program;
  const char* end;  // the program's last line, up to what varies
};

void PrintTo(const GuestGame& g, std::ostream* os) {
  *os << g.program;
}

class GuestGames : public ::testing::TestWithParam<GuestGame> {};

TEST_P(GuestGames, CompiledAndInterpretedRunsAgreeAndTheCompiledOneRunsCompiled) {
  const std::string program = GetParam().program;
  const fs::path game = qrtest::build_path("games/" + program + "/quillrune");
  ASSERT_TRUE(fs::exists(game)) << game << " is built with test_generated";
  const std::string marker = "tty: " + program + ": " + GetParam().end;
  const fs::path toml = game.parent_path() / "game.toml";
  const GameRun compiled = gametest::run_game(game, toml, "", program, marker);
  const GameRun interpreted =
      gametest::run_game(qrtest::build_path("app/quillrune"), toml, gametest::kInterpretedRuntime, program, marker);

  EXPECT_NE(compiled.lines.find(program + ": " + GetParam().end), std::string::npos) << compiled.log;
  EXPECT_NE(compiled.lines.find(" ram "), std::string::npos) << compiled.lines;
  EXPECT_EQ(compiled.lines.find("gave up"), std::string::npos) << compiled.lines;
  EXPECT_EQ(compiled.lines, interpreted.lines) << "compiled:\n"
                                               << compiled.lines << "interpreted:\n"
                                               << interpreted.lines;
  gametest::expect_where_it_ran(compiled, interpreted);
  // The demo's program knows its compiled code is another program's: none of
  // it runs for this one, also where the program jumps to the physical form
  // of its own addresses, where the demo has compiled functions.
  const char* const foreign = "the compiled game code was made from another EXE";
  EXPECT_NE(interpreted.log.find(foreign), std::string::npos) << interpreted.log;
  EXPECT_EQ(compiled.log.find(foreign), std::string::npos) << compiled.log;
}

INSTANTIATE_TEST_SUITE_P(
    Program, GuestGames,
    ::testing::Values(GuestGame{"sdk_cd_driver", "done after "}, GuestGame{"sdk_gpu_queue", "done after "},
                      GuestGame{"sdk_spu_dma", "done after "}, GuestGame{"exceptions", "done e8ce0d0e"},
                      GuestGame{"io_call", "done 10 of 10"}, GuestGame{"io_call_seeded", "done 10 of 10"},
                      GuestGame{"thirdparty", "done"}),
    [](const ::testing::TestParamInfo<GuestGame>& i) { return std::string(i.param.program); });

// A program whose code in the SPU's registers jumps to address 0, run by the
// demo's program: the run ends there with a fatal that names the code and a
// status that is not 0, never as the program's own end.
TEST(GuestGamesNowhere, CodeInTheSpuRegistersThatJumpsToZeroEndsWithAFatal) {
  startuptest::ProgramDir dir(qrtest::build_path("app/quillrune"));
  gametest::place_game(dir, qrtest::build_path("guest/io_nowhere/game.toml"), gametest::kInterpretedRuntime);
  const char* const fatal =
      "I/O register code at guest PC 0x1F801C00 went on at PC 0x00000000, where nothing runs (ra=0x";
  const startuptest::RunResult r = dir.run({"--headless"});
  const std::string log = r.out + r.err;
  EXPECT_NE(log.find("tty: io_nowhere: calling"), std::string::npos) << log;
  EXPECT_EQ(log.find("came back"), std::string::npos) << log;
  EXPECT_NE(log.find(fatal), std::string::npos) << log;
  EXPECT_NE(r.status, 0) << log;
  EXPECT_EQ(log.find("execution completed"), std::string::npos) << log;
}

}  // namespace
