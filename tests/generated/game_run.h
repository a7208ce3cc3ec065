#pragma once
// One run of a test program built as a game, or of the demo's program given
// the same game: in a folder of its own, with the stock BIOS and the game.toml
// that the game's build placed beside its program, plus `runtime` for the
// [runtime] table; stopped once standard error holds `marker`. Keeps the
// program's own tty lines and the run report's "execution".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/program_fixture.h"
#include "diag/json_lite.h"
#include "guest/styles_tty.h"

namespace gametest {

struct GameRun {
  std::string lines, log;
  Json execution;
};

inline std::string text_of(const std::filesystem::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

// The stock BIOS and the game.toml (with `runtime` appended) in a run's folder.
inline void place_game(const startuptest::ProgramDir& dir, const std::filesystem::path& placed_toml,
                       const std::string& runtime) {
  const std::vector<uint8_t> bios = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  std::filesystem::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", bios.data(), bios.size());
  qrtest::write_text(dir / "game.toml", text_of(placed_toml) + runtime);
}

inline GameRun run_game(const std::filesystem::path& program, const std::filesystem::path& placed_toml,
                        const std::string& runtime, const std::string& program_name, const std::string& marker) {
  startuptest::ProgramDir dir(program);
  place_game(dir, placed_toml, runtime);
  const startuptest::RunResult r = dir.run_until({"--headless"}, marker, "", 600);
  GameRun out;
  out.log = r.out + r.err;
  out.lines = stylestest::program_lines(r.err, program_name);
  if (const auto report = JsonReader::parse(text_of(dir / "psx_last_run_report.json")))
    out.execution = (*report)["execution"];
  return out;
}

// The game run in the demo's program, whose unit does not hold it: declared
// not compiled in, so the interpreter runs all of it.
inline const char* kInterpretedRuntime = "\n[runtime]\noverlay_region_floor = \"80010000\"\n";

// Where the instructions ran: the compiled run at most 1 % of them in the
// interpreter (its seeds applied), the demo's program nearly all.
inline void expect_where_it_ran(const GameRun& compiled, const GameRun& interpreted) {
  ASSERT_EQ(compiled.execution.kind, Json::Object) << compiled.log;
  ASSERT_EQ(interpreted.execution.kind, Json::Object) << interpreted.log;
  EXPECT_GT(compiled.execution["compiled_game_insns"].num, 0) << compiled.log;
  EXPECT_LE(compiled.execution["interpreted_share_ppm"].num, 10000)
      << "at most 1 % interpreted: " << compiled.execution["interpreted_insns"].num << " interpreted, "
      << compiled.execution["compiled_game_insns"].num << " compiled";
  EXPECT_GE(interpreted.execution["interpreted_share_ppm"].num, 990000)
      << "the demo's program runs all of it interpreted";
}

}  // namespace gametest
