// 60 FPS smoothing on the demo in a window: with L2 held the demo shows each
// frame for two VBlanks, as a game drawing at 30 frames per second, and the
// software present blends the first new image after each repeat.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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
  // Once per run: the run goes on past the line for a second's frames, each
  // other one blended, where a second line would be out. They are counted
  // from the first heartbeat written after the line was seen.
  bool told = false, counting = false, went_on = false;
  std::string beat_when_told;
  uint64_t from = 0;
  startuptest::RunStop stop;
  stop.ready = [&] {
    if (!told) {
      told = qrtest::file_text(dir / "stdout.txt").find(kActive) != std::string::npos;
      beat_when_told = qrtest::file_text(dir / "psx_freeze_heartbeat.json");
      return false;
    }
    const std::string beat = qrtest::file_text(dir / "psx_freeze_heartbeat.json");
    if (!counting) {
      counting = !beat.empty() && beat != beat_when_told;
      from = qrtest::heartbeat_frames(beat);
      return false;
    }
    went_on = qrtest::heartbeat_frames(beat) >= from + 60;
    return went_on;
  };
  // 0xFEFF: L2 held on pad 1.
  const RunResult r = dir.run_until({"--renderer", "software", "--memcard-dir", (dir / "state").string()}, "",
                                    "PSX_HOLD_PADS=FEFF PSX_SMOOTH_60FPS=1", 120, stop);
  EXPECT_NE(r.out.find(kActive), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(went_on) << "the run did not go on past the line\n" << r.out << r.err;
  EXPECT_EQ(r.out.find(kActive), r.out.rfind(kActive)) << r.out;
}

}  // namespace
