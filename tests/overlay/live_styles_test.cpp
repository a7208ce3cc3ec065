// The live overlay road for a program's own code: the styles program
// (guest/tests/styles), declared not compiled in (overlay_region_floor at its
// image base) and run with the overlay cache and the toolchain beside the
// executable. It reads a sector of its disc once it runs, which arms the
// capture; what the interpreter then runs of its EXE is captured, compiled
// into shards and loaded, so the next run in the same folder calls its code
// natively. Every run prints the results of the run with native overlays off.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/program_fixture.h"
#include "live_run.h"
#include "guest/styles_tty.h"
#include "guest/tests/styles/styles_layout.h"

namespace {

using startuptest::ProgramDir;
using startuptest::RunResult;
namespace fs = std::filesystem;

using livetest::shard_count;

void place_styles(const ProgramDir& dir) {
  const std::vector<uint8_t> image = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  fs::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", image.data(), image.size());
  fs::copy_file(qrtest::build_path("guest/styles/styles.bin"), dir / "styles.bin");
  fs::create_directory_symlink(qrtest::build_path("app/overlay_toolchain"), dir / "overlay_toolchain");
  qrtest::write_text(dir / "game.toml", "[game]\nname = \"Quillrune styles\"\nid = \"QRST-00001\"\nexe = \"" +
                                            qrtest::guest_program("styles.exe").string() +
                                            "\"\ndisc = \"styles.bin\"\n"
                                            "[runtime]\noverlay_region_floor = \"80010000\"\noverlay_cache = true\n"
                                            "overlay_backend = \"tcc\"\n[recompiler]\nseeds = \"seeds.txt\"\n");
}

struct Outcome {
  std::string lines, out, err;
  unsigned long long native = 0;
};

// Runs until the program is steady (ten seconds of the same work every
// frame) and then stops it; the closing lines say how many calls ran native.
Outcome run(const ProgramDir& dir, const std::string& env = "") {
  const RunResult r = dir.run_until({"--headless"}, "tty: " STYLES_STEADY_LINE "\n", env, 600);
  Outcome o;
  o.out = r.out;
  o.err = r.err;
  o.lines = stylestest::styles_lines(r.err);
  o.native = livetest::native_calls(r.err);
  return o;
}

TEST(LiveStylesOverlay, TheProgramsOwnCodeIsCapturedAndTheNextRunCallsItNatively) {
  ProgramDir off_dir;
  place_styles(off_dir);
  const Outcome off = run(off_dir, "PSX_OVERLAY_NATIVE_OFF=1 PSX_OVERLAY_AUTOCOMPILE_OFF=1");
  ASSERT_NE(off.lines.find(STYLES_STEADY_LINE), std::string::npos) << off.out << off.err;
  EXPECT_EQ(off.native, 0u);

  ProgramDir dir;
  place_styles(dir);
  const Outcome live = run(dir);
  EXPECT_EQ(live.lines, off.lines) << live.err;
  EXPECT_TRUE(fs::exists(dir / "overlay_captures.json")) << live.out << live.err;
  // A compile the run started goes on after it: its shards are counted, and
  // the next run started, once it has ended.
  ASSERT_TRUE(livetest::compiles_ended(dir / "cache")) << live.out << live.err;
  EXPECT_GE(shard_count(dir / "cache"), 1u) << live.out << live.err;

  const Outcome next = run(dir);
  EXPECT_EQ(next.lines, off.lines) << next.err;
  EXPECT_GT(next.native, 0u) << "the shards of the first run are native in the next\n" << next.err;
}

}  // namespace
