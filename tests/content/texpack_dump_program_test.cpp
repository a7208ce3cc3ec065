// Dump, edit, reload in the real program: the demo runs in a window (Xvfb in
// the test run) with the OpenGL renderer and a layout-B pack with dumping on;
// its checker texture reaches the pack's dumps folder under its key and
// decodes to the checker. Painted red and moved into the replacements folder,
// it shows red on the next run's screen where the checker was.
#include <gtest/gtest.h>
#include <signal.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../diag/json_lite.h"
#include "content/texpack/replacement_pack.h"
#include "support/screen_capture.h"
#include "texpack_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return "";
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

struct DemoRun {
  std::string out, err;
  int red = -1;  // red pixels on screen once the demo ran a while
};

// Runs the demo in its window until the heartbeat shows frames past start-up,
// looks at the screen, and stops it as Ctrl+C does.
DemoRun run_demo(const qrtest::TempDir& dir, const std::string& pack, bool replace, bool dump) {
  const PrivateScreen screen;
  if (screen.display().empty()) {
    ADD_FAILURE() << "Xvfb could not be started";
    return DemoRun{};
  }
  const std::string exe = qrtest::build_path("app/quillrune").string();
  const std::string game = qrtest::build_path("app/game.toml").string();
  std::vector<std::string> args = {"quillrune",         "--renderer", "opengl", "--game", game, "--memcard-dir",
                                   (dir / "state").string()};
  std::error_code ec;
  fs::remove(dir / "psx_freeze_heartbeat.json", ec);  // an earlier run's frames must not count
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(90);
    if (!std::freopen("out.txt", "w", stdout) || !std::freopen("err.txt", "w", stderr)) _exit(91);
    unsetenv("PSX_HEADLESS");
    setenv("DISPLAY", screen.display().c_str(), 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("PSX_NO_MESSAGE_BOXES", "1", 1);
    setenv("PS1_TOLVANE_WINDOW_WIDTH", "640", 1);
    setenv("PS1_TOLVANE_WINDOW_HEIGHT", "480", 1);
    setenv("PS1_TOLVANE_HD_TEXTURE_ROOT", pack.c_str(), 1);
    setenv("PS1_TOLVANE_HD_REPLACEMENTS", replace ? "1" : "0", 1);
    setenv("PS1_TOLVANE_HD_DUMP", dump ? "1" : "0", 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(92);
  }
  DemoRun r;
  double frames = 0;
  for (int i = 0; i < 6000 && frames < 240; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      r.out = text_of(dir / "out.txt");
      r.err = text_of(dir / "err.txt");
      return r;
    }
    if (const auto beat = JsonReader::parse(text_of(dir / "psx_freeze_heartbeat.json")))
      frames = (*beat)["frame_count"].num;
  }
  r.red = red_pixels_on_screen(screen.display());
  kill(pid, SIGINT);
  waitpid(pid, nullptr, 0);
  r.out = text_of(dir / "out.txt");
  r.err = text_of(dir / "err.txt");
  return r;
}

TEST(TexpackDumpProgram, TheDemosCheckerIsDumpedAndItsEditedDumpReplacesIt) {
  if (const std::string why = qrtest::no_display_reason(); !why.empty()) GTEST_FAIL() << why;
  qrtest::TempDir dir;
  const fs::path pack = dir / "pack";
  fs::create_directories(pack / "replacements");

  const DemoRun dumping = run_demo(dir, pack.string(), false, true);
  EXPECT_NE(dumping.out.find("hd_active=1 replacements=0 dump=1"), std::string::npos) << dumping.out << dumping.err;
  // The checker: 32 x 32 4-bit texels, squares of 8 in two colours.
  fs::path checker;
  ReplacementKey key;
  for (const auto& e : fs::directory_iterator(pack / "dumps")) {
    ReplacementKey k;
    if (!texpack_parse_replacement_name(e.path().filename().c_str(), &k)) continue;
    if (k.mode == 0 && k.width == 8 && k.height == 32 && k.sub_width == 32 && k.sub_height == 32) {
      checker = e.path();
      key = k;
    }
  }
  ASSERT_FALSE(checker.empty()) << "no dump of the checker in " << (pack / "dumps") << "\n" << dumping.err;
  EXPECT_EQ(checker.filename().string().rfind("texupload-", 0), 0u);
  EXPECT_EQ(key.palette_first, 1);
  EXPECT_EQ(key.palette_last, 2);
  int w = 0, h = 0, n = 0;
  stbi_uc* px = stbi_load(checker.c_str(), &w, &h, &n, 4);
  ASSERT_TRUE(px);
  ASSERT_EQ(w, 32);
  ASSERT_EQ(h, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const bool second = (((x >> 3) ^ (y >> 3)) & 1) == 0;
      const uint16_t c = second ? 0x08D0 : 0x539F;  // palette entries 2 and 1
      const stbi_uc* p = px + (y * 32 + x) * 4;
      ASSERT_EQ(p[0], uint8_t(((c & 31) * 255 + 15) / 31)) << x << "," << y;
      ASSERT_EQ(p[2], uint8_t((((c >> 10) & 31) * 255 + 15) / 31)) << x << "," << y;
      ASSERT_EQ(p[3], 255);
    }
  stbi_image_free(px);
  for (const auto& e : fs::directory_iterator(dir.path()))
    ASSERT_EQ(e.path().filename().string().find(".partial-"), std::string::npos);

  // The player paints it and moves it into the replacements.
  texpacktest::write_png(pack / "replacements" / checker.filename(), 64, 64, 0xFF0000FF);
  fs::remove(checker);
  const DemoRun replaced = run_demo(dir, pack.string(), true, false);
  EXPECT_NE(replaced.out.find("hd_active=1 replacements=1 dump=0 replacement_count=1"), std::string::npos)
      << replaced.out;
  const DemoRun plain = run_demo(dir, (dir / "empty").string(), true, false);
  ASSERT_GE(plain.red, 0) << "the screen could not be read";
  // The corner swatch (the texture as it is, 32 x 32 at twice the size) and
  // the turning quad both show the paint.
  EXPECT_GE(replaced.red, plain.red + 64 * 64) << "the swatch shows the painted replacement";
}

}  // namespace
