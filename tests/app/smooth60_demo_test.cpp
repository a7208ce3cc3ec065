// 60 FPS smoothing on the demo in a window: with L2 held the demo shows each
// frame for two VBlanks, as a game drawing at 30 frames per second, and the
// software present blends the first new image after each repeat.
#include <gtest/gtest.h>

#include "program_fixture.h"

using startuptest::ProgramDir;
using startuptest::RunResult;

namespace {

constexpr char kActive[] = "quillrune: 60 FPS smoothing active (guest timing preserved)\n";

void place_demo(const ProgramDir& dir) {
  const std::vector<uint8_t> bios = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  std::filesystem::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", bios.data(), bios.size());
  const std::vector<uint8_t> game = qrtest::read_file(qrtest::build_path("app/game.toml"));
  qrtest::write_file(dir / "game.toml", game.data(), game.size());
}

TEST(Smooth60Demo, AHalfRateDemoIsSmoothedOnTheSoftwarePath) {
  if (const std::string why = qrtest::no_display_reason(); !why.empty()) GTEST_FAIL() << why;
  ProgramDir dir;
  place_demo(dir);
  // 0xFEFF: L2 held on pad 1.
  const RunResult r = dir.run_until({"--renderer", "software", "--memcard-dir", (dir / "state").string()}, kActive,
                                    "PSX_HOLD_PADS=FEFF PSX_SMOOTH_60FPS=1");
  EXPECT_NE(r.out.find(kActive), std::string::npos) << r.out << r.err;
  // Once per run.
  EXPECT_EQ(r.out.find(kActive), r.out.rfind(kActive)) << r.out;
}

}  // namespace
