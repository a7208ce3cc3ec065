// The player's post effect in the real runtime: the demo in a window with the
// OpenGL renderer and the "vibrant" style, whose effect file sits in the
// tolvane-postfx folder beside the port settings. A good file is loaded and
// runs on every VRAM present; a broken one is reported with its line and the
// game keeps presenting its scene.
#include <gtest/gtest.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/host_shot.h"
#include "app/startup.h"
#include "demo_child.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kShotAt = 150;
constexpr int kStopAt = 170;
int g_frames = 0;
fs::path g_shot;

bool probe() {
  ++g_frames;
  if (g_frames == kShotAt) present_shot_request(g_shot.c_str());
  return g_frames >= kStopAt;
}

std::string text_of(const fs::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

struct Effect {
  const char* name;
  const char* pfx;
  const char* expect;  // a line the run must print, "%s" standing for the effect's path
};

const Effect kEffects[] = {
    {"Loaded",
     "pfx 1\r\n# a livelier picture\r\npass grade\r\nshader vibrant.glsl\r\ninput u_tex source\r\n"
     "uniform u_sat 1.25\r\n",
     "quillrune: post shader '%s' (1 passes)"},
    {"Broken", "pfx 1\npass grade\nshader vibrant.glsl\nscale 9\n",
     "quillrune: post effect '%s' not loaded: line 4: scale must be in (0, 4]"},
};

void PrintTo(const Effect& e, std::ostream* os) {
  *os << e.name;
}

class PostfxWindow : public ::testing::TestWithParam<Effect> {};

TEST_P(PostfxWindow, TheStyleEffectRunsOrIsReportedAndPresentsGoOn) {
  qrtest::TempDir tmp;
  const fs::path dir = tmp.path();
  const fs::path folder = dir / "tolvane-postfx";
  fs::create_directories(folder);
  const fs::path effect = folder / "vibrant.pfx";
  write_text(effect, GetParam().pfx);
  write_text(folder / "vibrant.glsl",
             "uniform float u_sat;\n"
             "void main() {\n"
             "  vec3 c = texture(u_tex, v_uv).rgb;\n"
             "  float l = dot(c, vec3(0.299, 0.587, 0.114));\n"
             "  o = vec4(clamp(mix(vec3(l), c, u_sat), 0.0, 1.0), 1.0);\n"
             "}\n");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // What the port settings export for style=vibrant, with the settings
    // file in this folder instead of beside the test program.
    setenv("PSX_POST_SHADER", effect.c_str(), 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    g_shot = dir / "shot.png";
    const int status = qrtest::run_demo_child(dir, probe, {"--renderer", "opengl"});
    std::fflush(stdout);
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string out = text_of(dir / "out.txt");
  ASSERT_TRUE(WIFEXITED(status)) << out << text_of(dir / "err.txt");
  std::string expect = GetParam().expect;
  expect.replace(expect.find("%s"), 2, effect.string());
  EXPECT_NE(out.find(expect), std::string::npos) << out;
  EXPECT_NE(out.find("TOLVANE_PRESENT path=0 source=320x240"), std::string::npos) << out;

  int w = 0, h = 0, n = 0;
  uint8_t* png = stbi_load((dir / "shot.png").c_str(), &w, &h, &n, 3);
  ASSERT_NE(png, nullptr) << out << text_of(dir / "err.txt");
  std::set<uint32_t> colours;
  for (int i = 0; i < w * h; i += 7) colours.insert(png[3 * i] | png[3 * i + 1] << 8 | png[3 * i + 2] << 16);
  stbi_image_free(png);
  EXPECT_GT(colours.size(), 4u) << "the screenshot shows no scene";
}

INSTANTIATE_TEST_SUITE_P(Style, PostfxWindow, ::testing::ValuesIn(kEffects),
                         [](const ::testing::TestParamInfo<Effect>& i) { return std::string(i.param.name); });

}  // namespace
