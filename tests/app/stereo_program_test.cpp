// Stereo pairs in the real program: the demo in an OpenGL window (Xvfb in the
// test run) with PSX_STEREO on renders each frame's displayed area as a left
// and a right eye through the render passes, shows the pair side by side,
// dumps the first pairs and counts them in the run report.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "program_fixture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using startuptest::ProgramDir;
using startuptest::RunResult;

std::string text_of(const fs::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

TEST(StereoProgram, TheDemoIsShownAsASideBySidePair) {
  if (const std::string why = qrtest::no_display_reason(); !why.empty()) GTEST_FAIL() << why;
  ProgramDir dir;
  const std::vector<uint8_t> bios = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  fs::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", bios.data(), bios.size());
  fs::create_directories(dir / "pairs");
  const std::string env =
      "SDL_AUDIODRIVER=dummy PS1_TOLVANE_WINDOW_WIDTH=640 PS1_TOLVANE_WINDOW_HEIGHT=480 "
      "PSX_GL_PRESENT_PROBE=1 PSX_STEREO=1 PSX_STEREO_DUMP=" +
      startuptest::quote((dir / "pairs").string());
  const RunResult r =
      dir.run_until({"--game", qrtest::build_path("app/game-4x3.toml").string()}, "TOLVANE_PRESENT path=5 ", env, 240);
  ASSERT_NE(r.out.find("quillrune: stereo pairs on (render passes; both eyes side by side)\n"), std::string::npos)
      << r.out << r.err;
  EXPECT_NE(r.out.find("TOLVANE_PRESENT path=5 source=320x240 drawable=640x480"), std::string::npos)
      << "a pair was presented\n"
      << r.out;
  EXPECT_EQ(r.err.find("rolled back"), std::string::npos) << r.err;

  // The first pair's dumps: both eyes and the side-by-side image, which holds
  // the scene twice.
  int lw = 0, lh = 0, sw = 0, sh = 0, n = 0;
  uint8_t* left = stbi_load((dir / "pairs/p000001_left.png").c_str(), &lw, &lh, &n, 3);
  uint8_t* sbs = stbi_load((dir / "pairs/p000001_sbs.png").c_str(), &sw, &sh, &n, 3);
  ASSERT_NE(left, nullptr) << r.out << r.err;
  ASSERT_NE(sbs, nullptr);
  EXPECT_TRUE(fs::exists(dir / "pairs/p000001_right.png"));
  EXPECT_EQ(lw, 320);
  EXPECT_EQ(lh, 240);
  EXPECT_EQ(sw, 640);
  EXPECT_EQ(sh, 240);
  std::set<uint32_t> colours;
  size_t same = 0;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) {
      const uint8_t* a = sbs + (static_cast<size_t>(y) * 640 + x) * 3;
      const uint8_t* b = sbs + (static_cast<size_t>(y) * 640 + 320 + x) * 3;
      const uint8_t* l = left + (static_cast<size_t>(y) * 320 + x) * 3;
      colours.insert(static_cast<uint32_t>(a[0]) << 16 | a[1] << 8 | a[2]);
      if (a[0] == l[0] && a[1] == l[1] && a[2] == l[2] && b[0] == a[0] && b[1] == a[1] && b[2] == a[2]) ++same;
    }
  EXPECT_GT(colours.size(), 8u) << "the eye shows the demo's scene";
  EXPECT_EQ(same, 320u * 240u) << "both halves are the frame as drawn";
  stbi_image_free(left);
  stbi_image_free(sbs);

  const std::string report = text_of(dir / "psx_last_run_report.json");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report, m, std::regex("\"stereo\": \\{\"pairs\": ([0-9]+), \"presents\": ([0-9]+)\\}")))
      << report.substr(0, 2000);
  EXPECT_GE(std::stoull(m[1]), 1u);
  EXPECT_GE(std::stoull(m[2]), 1u);
}

}  // namespace
