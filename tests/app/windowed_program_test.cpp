// The real program in a window (under Xvfb in the test run): the start-up
// lines of the windowed path, the PAL pacing of a European disc, an SDL that
// cannot start, and the headless path that never touches SDL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using startuptest::ProgramDir;
using startuptest::RunResult;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

void place_stock_bios(const ProgramDir& dir) {
  const std::vector<uint8_t> image = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  std::filesystem::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", image.data(), image.size());
}

void blank_game(const ProgramDir& dir) {
  place_stock_bios(dir);
  std::ofstream(dir / "disc.iso", std::ios::binary) << std::string(2352 * 20, '\0');
  qrtest::write_text(dir / "game.toml", startuptest::game_toml());
}

// A run that ends by itself after opening an OpenGL window leaves the GL
// driver's allocations behind in a library SDL has already unloaded, which the
// leak check of a sanitized build cannot tell from ours.
#ifdef QR_TEST_ASAN
constexpr const char* kWindowEnv =
    "SDL_AUDIODRIVER=dummy PS1_TOLVANE_WINDOW_WIDTH=640 PS1_TOLVANE_WINDOW_HEIGHT=480 ASAN_OPTIONS=detect_leaks=0";
#else
constexpr const char* kWindowEnv = "SDL_AUDIODRIVER=dummy PS1_TOLVANE_WINDOW_WIDTH=640 PS1_TOLVANE_WINDOW_HEIGHT=480";
#endif

TEST(WindowedProgram, StartUpLinesFollowTheRendererAndThePanel) {
  if (const std::string why = qrtest::no_display_reason(); !why.empty()) GTEST_FAIL() << why;
  ProgramDir dir;
  blank_game(dir);
  struct Case {
    std::vector<std::string> args;
    const char* refresh;
    std::vector<std::string> lines;
  } cases[] = {
      // The configuration asks for OpenGL, which is not built: the software
      // backend draws, while the renderer kind and its report lines stay OpenGL's.
      {{},
       "60",
       {"quillrune: renderer backend requested: opengl\n",
        "quillrune: sync-to-host-refresh: pacing to 60.0 Hz panel (16.6667 ms/frame)\n",
        "TOLVANE_DISPLAY renderer=opengl requested_scale=",
        "quillrune: present cadence: driver vsync (60.0 Hz panel; wall-clock cap 16.6667 ms/frame)\n"}},
      {{"--renderer", "software"},
       "50",
       {"quillrune: renderer backend requested: software\n", "TOLVANE_DISPLAY renderer=0 requested_scale=1\n",
        "quillrune: host panel 50.0 Hz does not match guest cadence; keeping 59.94 Hz pacing\n",
        "quillrune: present cadence: wall-clock pacer (16.6834 ms/frame); driver vsync off on 50 Hz panel\n"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--window-title", "quillrune test"});
    // The blank disc does not boot: the run is stopped once the guest runs,
    // after every start-up line.
    const RunResult r = dir.run_until(args, "quillrune runtime: executing from PC=",
                                      std::string(kWindowEnv) + " PSX_HOST_REFRESH_HZ=" + c.refresh);
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    for (const std::string& line : c.lines) EXPECT_TRUE(has(r.out, line)) << line << "in\n" << r.out << r.err;
    EXPECT_FALSE(has(r.out, "headless frontend enabled")) << r.out;
  }
}

TEST(WindowedProgram, ATexturePackUnderTheSoftwareRendererIsNotOpened) {
  if (const std::string why = qrtest::no_display_reason(); !why.empty()) GTEST_FAIL() << why;
  ProgramDir dir;
  blank_game(dir);
  std::filesystem::create_directories(dir / "pack");
  const std::string pack = (dir / "pack").string();
  const RunResult r = dir.run_until({"--renderer", "software"}, "quillrune runtime: executing from PC=",
                                    std::string(kWindowEnv) + " PS1_TOLVANE_HD_TEXTURE_ROOT=" + startuptest::quote(pack) +
                                        " PS1_TOLVANE_HD_REPLACEMENTS=1");
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "quillrune: texture pack '" + pack +
                             "' not used: the software renderer cannot show texture packs (--renderer opengl uses it)\n"))
      << r.err;
  EXPECT_FALSE(has(r.out, "quillrune: texture pack '" + pack + "': ")) << "no replacements reported as loaded\n"
                                                                         << r.out;
  EXPECT_TRUE(has(r.out, "hd_active=0 replacements=0")) << r.out;
}

// Where the sound goes is said in one line of the program's own.
TEST(WindowedProgram, TheSoundOutputIsNamed) {
  if (const std::string why = qrtest::no_display_reason(); !why.empty()) GTEST_FAIL() << why;
  ProgramDir dir;
  blank_game(dir);
  const std::string capture = (dir / "sound.raw").string();
  const struct {
    std::string env;
    std::string line;
  } cases[] = {
      {"SDL_AUDIODRIVER=nosuchdriver", "quillrune: no sound device could be opened ("},
      {"SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + startuptest::quote(capture),
       "quillrune: the sound goes to the file " + capture + " (SDL_AUDIODRIVER=disk), not to a sound device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    // The window's own settings first; the case's driver wins over kWindowEnv's.
    const RunResult r =
        dir.run_until({"--renderer", "software"}, "quillrune runtime: executing from PC=", std::string(kWindowEnv) + " " + c.env);
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, c.line)) << r.out << r.err;
  }
}

TEST(WindowedProgram, EuropeanDiscPacesAtFiftyHertz) {
  ProgramDir dir;
  place_stock_bios(dir);
  const std::string cmd = startuptest::quote(qrtest::build_path("tools/discbuild/disc-build").string()) + " --exe " +
                          startuptest::quote(qrtest::guest_program("checksum.exe").string()) + " --out " +
                          startuptest::quote((dir / "game.bin").string()) + " --boot SLES_000.01 >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  qrtest::write_text(dir / "game.toml", startuptest::game_toml("", "game.bin"));
  const RunResult r = dir.run_until({"--headless"}, "quillrune runtime: executing from PC=");
  EXPECT_TRUE(has(r.out, "quillrune: disc region PAL (serial SLES")) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "quillrune: guest video standard PAL: pacing 50.00 Hz\n")) << r.out;
}

TEST(WindowedProgram, SdlThatCannotStartEndsWithStatusOne) {
  ProgramDir dir;
  blank_game(dir);
  const RunResult r = dir.run({}, "SDL_VIDEODRIVER=nonexistent");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "SDL_Init failed: ")) << r.err;
  EXPECT_FALSE(has(r.out, "TOLVANE_DISPLAY")) << r.out;
}

TEST(WindowedProgram, HeadlessNeverStartsSdl) {
  ProgramDir dir;
  blank_game(dir);
  // The same broken video driver does not matter to a headless run.
  // The blank disc does not boot: the run is stopped once the guest runs.
  const RunResult r =
      dir.run_until({"--headless"}, "quillrune runtime: executing from PC=", "SDL_VIDEODRIVER=nonexistent");
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "quillrune: headless frontend enabled\n")) << r.out;
  EXPECT_TRUE(has(r.out, "quillrune: renderer backend requested: software\n")) << r.out;
  EXPECT_FALSE(has(r.out, "TOLVANE_DISPLAY")) << r.out;
  EXPECT_FALSE(has(r.err, "SDL_Init failed")) << r.err;
}

TEST(WindowedProgram, UnparsableVideoSwitchesKeepTheConfiguredValues) {
  ProgramDir dir;
  blank_game(dir);
  const RunResult r = dir.run_until({"--headless"}, "quillrune runtime: executing from PC=",
                                    "PSX_INTERNAL_RESOLUTION=' 720p' PSX_SUPERSAMPLE=4.01 PSX_AA_MODE=smaa");
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "PSX_INTERNAL_RESOLUTION= 720p not understood")) << r.out;
  EXPECT_TRUE(has(r.out, "PSX_SUPERSAMPLE=4.01 not understood")) << r.out;
  EXPECT_TRUE(has(r.out, "PSX_AA_MODE=smaa not understood")) << r.out;
}

// With its configured disc missing, a windowed run asks the desktop's chooser
// found on PATH, takes the image it answers and remembers it in disc.cfg; with
// no chooser on PATH the run ends as a cancelled dialog does.
TEST(WindowedProgram, AMissingDiscIsAskedOfTheDesktopsChooser) {
  if (const std::string why = qrtest::no_display_reason(); !why.empty()) GTEST_FAIL() << why;
  ProgramDir dir;
  place_stock_bios(dir);
  std::ofstream(dir / "picked.iso", std::ios::binary) << std::string(2352 * 20, '\0');
  qrtest::write_text(dir / "game.toml", startuptest::game_toml("", "missing.iso"));
  std::filesystem::create_directories(dir / "chooser");
  const std::filesystem::path zenity = dir / "chooser/zenity", args = dir / "chooser.args";
  qrtest::write_text(zenity, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + startuptest::quote(args.string()) + "\necho " +
                                 startuptest::quote((dir / "picked.iso").string()) + "\n");
  std::filesystem::permissions(zenity, std::filesystem::perms::owner_all);
  const std::string env = std::string(kWindowEnv) + " PATH=" + startuptest::quote((dir / "chooser").string());
  startuptest::RunStop stop;
  stop.ready_file = dir / "disc.cfg";
  const RunResult r = dir.run_until({}, "", env, 120, stop);
  std::ifstream remembered(dir / "disc.cfg");
  const std::string line((std::istreambuf_iterator<char>(remembered)), {});
  EXPECT_TRUE(has(line, "picked.iso")) << line << r.out << r.err;
  std::ifstream asked(args);
  const std::string told((std::istreambuf_iterator<char>(asked)), {});
  EXPECT_TRUE(has(told, "--file-selection\n--title=Select Graywatch disc image (.cue / .bin / .img / .iso / .car / .chd)\n"))
      << told;

  std::filesystem::remove(zenity);
  std::filesystem::remove(dir / "disc.cfg");
  const RunResult none = dir.run_until({}, "", env, 120);
  EXPECT_EQ(none.status, 1) << none.out << none.err;
  EXPECT_TRUE(has(none.err, "quillrune: no disc image selected; exiting.\n")) << none.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "disc.cfg"));
}

}  // namespace
