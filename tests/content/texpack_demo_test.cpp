// A layout-A pack end to end: the demo runs in a child process with the OpenGL
// renderer in a real window (Xvfb in the test run) and a pack made here whose
// one PNG is named by the CRCs of the demo's checker texels and palette. The
// screenshot at a fixed guest frame shows the replacement's red where the
// checker swatch sits in the corner; without the pack the swatch is the checker.
#include <gtest/gtest.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/host_shot.h"
#include "app/startup.h"
#include "core/dispatch.h"
#include "core/checksum.h"
#include "guest/demo/demo.h"
#include "platform/sdl_layer.h"
#include "app/demo_child.h"
#include "texpack_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kShotDemoFrame = 100;
constexpr int kFrameLimit = 3000;
constexpr int kGiveUpFramesAfterEntry = 800;

int g_frames = 0, g_entry_frame = -1;
uint32_t g_shot_seq = 0;
bool g_shot_requested = false, g_quit_pushed = false;

bool shot_then_close() {
  ++g_frames;
  if (g_entry_frame < 0 && game_entry_reached()) g_entry_frame = g_frames;
  if (!g_shot_requested && g_entry_frame >= 0 && qrtest::demo_ram_word(DEMO_FRAME_ADDR) == kShotDemoFrame) {
    g_shot_seq = present_shot_seq_get();
    g_shot_requested = present_shot_request("shot.png") != 0;
  }
  if (g_shot_requested && !g_quit_pushed && present_shot_seq_get() != g_shot_seq) {
    sdl::Event quit;
    quit.type = sdl::EVENT_QUIT;
    g_quit_pushed = sdl::PushEvent(quit);
  }
  return g_frames >= kFrameLimit || (g_entry_frame >= 0 && g_frames - g_entry_frame > kGiveUpFramesAfterEntry);
}

std::string text_of(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return "";
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

// The demo's checker: 32 x 32 4-bit texels, 8 x 8 squares of indices 1 and 2,
// uploaded as 8 x 32 halfwords; its palette of 16 entries.
uint32_t checker_texture_crc() {
  std::vector<uint16_t> texels(8 * 32, 0);
  for (int v = 0; v < 32; ++v)
    for (int u = 0; u < 32; ++u) {
      const unsigned index = ((u >> 3) ^ (v >> 3)) & 1 ? 1 : 2;
      texels[size_t(v * 8 + (u >> 2))] |= uint16_t(index << ((u & 3) * 4));
    }
  return crc32(texels.data(), texels.size() * 2);
}
uint32_t checker_palette_crc() {
  const uint16_t clut[16] = {0x0421, 0x539F, 0x08D0};
  return crc32(clut, sizeof clut);
}

struct Shot {
  std::string out, err;
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
};

Shot run_demo(const qrtest::TempDir& dir, const fs::path& pack) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("PSX_HOST_REFRESH_HZ", "60", 1);
    setenv("PS1_TOLVANE_WINDOW_WIDTH", "640", 1);
    setenv("PS1_TOLVANE_WINDOW_HEIGHT", "480", 1);
    unsetenv("PSX_HEADLESS");
    if (!pack.empty()) {
      setenv("PS1_TOLVANE_HD_TEXTURE_ROOT", pack.c_str(), 1);
      setenv("PS1_TOLVANE_HD_REPLACEMENTS", "1", 1);
    }
    const int status = qrtest::run_demo_child(dir.path(), shot_then_close, {"--renderer", "opengl"});
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
  Shot s;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return s;
  s.out = text_of(dir / "out.txt");
  s.err = text_of(dir / "err.txt");
  int n = 0;
  if (stbi_uc* px = stbi_load((dir / "shot.png").c_str(), &s.w, &s.h, &n, 3)) {
    s.rgb.assign(px, px + size_t(s.w) * s.h * 3);
    stbi_image_free(px);
  }
  return s;
}

// Pixels of the swatch's inner part (display x 284..307, y 12..35 at 320 x 240)
// that are the replacement's pure red.
int red_in_swatch(const Shot& s) {
  int red = 0;
  const int sx = s.w / 320, sy = s.h / 240;
  for (int y = 12 * sy; y < 36 * sy; ++y)
    for (int x = 284 * sx; x < 308 * sx; ++x) {
      const uint8_t* p = &s.rgb[(size_t(y) * s.w + x) * 3];
      red += p[0] >= 240 && p[1] <= 16 && p[2] <= 16;
    }
  return red;
}

TEST(TexpackDemo, ALayoutAPackReplacesTheCheckerInTheScreenshot) {
  qrtest::TempDir plain_dir, pack_dir;
  const fs::path pack = pack_dir / "pack";
  fs::create_directories(pack);
  texpacktest::write_png(pack / texpacktest::key_name(checker_texture_crc(), checker_palette_crc()), 64, 64,
                         0xFF0000FF);

  const Shot with = run_demo(pack_dir, pack);
  ASSERT_FALSE(with.rgb.empty()) << "no screenshot\n" << with.out << with.err;
  EXPECT_NE(with.out.find("quillrune: texture pack '" + pack.string() + "': 1 replacements, 0 ambiguous"),
            std::string::npos)
      << with.out;
  EXPECT_NE(with.out.find("hd_active=1 replacements=1 dump=0 replacement_count=1"), std::string::npos) << with.out;
  const int area = (24 * with.w / 320) * (24 * with.h / 240);
  EXPECT_EQ(red_in_swatch(with), area) << "the swatch shows the replacement (shot in " << pack_dir.path() << ")";

  const Shot without = run_demo(plain_dir, "");
  ASSERT_FALSE(without.rgb.empty()) << "no screenshot\n" << without.out << without.err;
  EXPECT_EQ(red_in_swatch(without), 0) << "without a pack the swatch is the checker";
}

}  // namespace
