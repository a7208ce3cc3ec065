// The headless boot of the bundled demo disc through the stock BIOS, run by
// runtime_main itself in a child process: the test-only frame probe lets the
// guest run until the demo shows a fixed frame of its scene, keeps the
// displayed picture from VRAM and then stops the scheduler, so that start-up
// shuts down as after a guest stop. The picture is compared with a reviewed
// PNG; a mismatch writes the actual one beside it as <name>.actual.png, and
// QR_UPDATE_GOLDEN=1 rewrites the reviewed file instead (review it before
// committing).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/startup.h"
#include "bios/bios_layout.h"
#include "core/bus.h"
#include "core/dispatch.h"
#include "demo_child.h"
#include "gpu/gpu.h"
#include "guest/checksum/checksum_expected.h"
#include "guest/demo/demo.h"
#include "program_fixture.h"
#include "psx_runtime.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// The demo frame whose picture is compared: far enough in for the rotating
// checker to have turned and wandered off its start.
constexpr uint32_t kShotFrame = 100;
constexpr int kFrameLimit = 6000;  // the BIOS boot and the shot frame take far fewer

int g_frames = 0;
int g_entry_frame = -1;
int g_shot_at = -1;  // host frame of the shot
uint32_t g_heartbeat_at_entry = 0;
GpuDisplayInfo g_display{};
std::vector<uint16_t> g_picture;

// The displayed rectangle of VRAM, row by row.
void keep_picture() {
  gpu_display_info(&g_display);
  const uint16_t* vram = gpu_vram_pointer();
  g_picture.clear();
  for (uint32_t y = 0; y < g_display.height; ++y)
    for (uint32_t x = 0; x < g_display.width; ++x)
      g_picture.push_back(vram[((g_display.display_y + y) & 511) * 1024 + ((g_display.display_x + x) & 1023)]);
}

bool bounded_run() {
  ++g_frames;
  if (g_entry_frame < 0 && game_entry_reached()) {
    g_entry_frame = g_frames;
    g_heartbeat_at_entry = qrtest::demo_ram_word(DEMO_HEARTBEAT_ADDR);
  }
  if (g_entry_frame >= 0 && qrtest::demo_ram_word(DEMO_FRAME_ADDR) == kShotFrame) {
    g_shot_at = g_frames;
    keep_picture();
    return true;
  }
  return g_frames >= kFrameLimit;
}

// The child: runtime_main on the demo's game.toml with the writable state in
// the scratch folder; what the guest left in RAM goes to report.txt.
[[noreturn]] void run_demo(const std::filesystem::path& dir, const std::string& disc = "") {
  std::vector<std::string> extra;
  if (!disc.empty()) extra = {"--disc", disc};
  const int status = qrtest::run_demo_child(dir, bounded_run, {"--headless"}, extra);
  if (FILE* r = std::fopen("report.txt", "w")) {
    std::fprintf(r,
                 "frames=%d entry_frame=%d shot_at=%d started=%08X done=%08X result=%08X heartbeat=%u,%u "
                 "display=%u,%u,%u,%u,%u\n",
                 g_frames, g_entry_frame, g_shot_at, qrtest::demo_ram_word(DEMO_STARTED_ADDR), qrtest::demo_ram_word(CHECKSUM_DONE_ADDR),
                 qrtest::demo_ram_word(CHECKSUM_RESULT_ADDR), g_heartbeat_at_entry, qrtest::demo_ram_word(DEMO_HEARTBEAT_ADDR),
                 g_display.display_x, g_display.display_y, g_display.width, g_display.height, g_display.disabled);
    std::fclose(r);
  }
  if (FILE* p = std::fopen("picture.bin", "wb")) {
    std::fwrite(g_picture.data(), 2, g_picture.size(), p);
    std::fclose(p);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

std::string text_of(const std::filesystem::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

// 8-bit RGB, each 5-bit channel widened by repeating its top bits; the mask
// bit is not shown.
std::vector<uint8_t> to_rgb(const std::vector<uint16_t>& pixels) {
  std::vector<uint8_t> out;
  out.reserve(pixels.size() * 3);
  for (uint16_t p : pixels)
    for (int shift : {0, 5, 10}) {
      const int c = (p >> shift) & 31;
      out.push_back(static_cast<uint8_t>(c << 3 | c >> 2));
    }
  return out;
}

bool write_png(const fs::path& path, const std::vector<uint8_t>& rgb, int w, int h) {
  fs::path tmp = path;
  tmp += ".tmp";
  if (!stbi_write_png(tmp.c_str(), w, h, 3, rgb.data(), w * 3)) return false;
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

// Compares the picture with tests/app/<name>.png.
void check_picture(const std::string& name, const std::vector<uint16_t>& pixels, int w, int h) {
  const fs::path dir = fs::path(QR_SOURCE_DIR) / "tests" / "app";
  const fs::path reviewed = dir / (name + ".png");
  const fs::path actual_path = dir / (name + ".actual.png");
  const std::vector<uint8_t> actual = to_rgb(pixels);
  const char* update = std::getenv("QR_UPDATE_GOLDEN");
  if (update && update[0] == '1') {
    ASSERT_TRUE(write_png(reviewed, actual, w, h)) << reviewed;
    return;
  }
  int rw = 0, rh = 0, n = 0;
  uint8_t* data = stbi_load(reviewed.c_str(), &rw, &rh, &n, 3);
  ASSERT_NE(data, nullptr) << "missing reviewed picture " << reviewed;
  const std::vector<uint8_t> expected(data, data + static_cast<size_t>(rw) * rh * 3);
  stbi_image_free(data);
  if (rw != w || rh != h || expected != actual) {
    write_png(actual_path, actual, w, h);
    std::string what = std::to_string(rw) + "x" + std::to_string(rh) + " reviewed, " + std::to_string(w) + "x" +
                       std::to_string(h) + " shown";
    if (rw == w && rh == h) {
      size_t diff = 0;
      for (size_t i = 0; i < actual.size(); i += 3) diff += std::memcmp(&actual[i], &expected[i], 3) != 0;
      what = std::to_string(diff) + " pixels differ";
    }
    FAIL() << name << ": " << what << "; actual picture written to " << actual_path;
  }
  std::error_code ec;
  fs::remove(actual_path, ec);
}

TEST(DemoBoot, BootsThroughTheStockBiosToTheGameAndKeepsRunning) {
  if (bios_module_count == 0 || !bios_modules[0] || !bios_modules[0]->enter_exception || !bios_modules[0]->descriptor)
    GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  qrtest::TempDir dir;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) run_demo(dir.path());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string out = text_of(dir / "out.txt"), err = text_of(dir / "err.txt");
  ASSERT_TRUE(WIFEXITED(status)) << out << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out << err;

  // Start-up lines, in their order.
  const std::string game = qrtest::build_path("app/game-4x3.toml").string();
  const std::vector<std::string> lines = {
      "PS1_TOLVANE_BUILD:",
      "PS1_NATIVE_SETTINGS:1\n",
      "quillrune: loaded game config " + game + " (Quillrune Demo, QRDM-00001)\n",
      "quillrune: CLI writable-state directory = " + (dir / "state").string() + "\n",
      "quillrune runtime: loading BIOS from " + (dir / "bios/openbios.bin").string() + "\n",
      "quillrune: text image guard armed (0x00010000..0x0001",
      std::string("bios_boot=LLE (real intro)  image=") + bios_modules[0]->descriptor->image_id + "\n",
      "quillrune runtime: executing from PC=0xBFC00000\n",
      "quillrune runtime: execution completed, PC=0x"};
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = out.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    if (found != std::string::npos) at = found + line.size();
  }
  EXPECT_EQ(err.find("Disc Image Warning"), std::string::npos) << err;
  EXPECT_NE(err.find("quillrune: main() entered\n"), std::string::npos) << err;

  // The game was entered from the disc, computed its checksum and went on
  // running until it showed the shot frame.
  const std::string report = text_of(dir / "report.txt");
  unsigned frames = 0, started = 0, done = 0, result = 0, beat0 = 0, beat1 = 0;
  unsigned disp_x = 0, disp_y = 0, disp_w = 0, disp_h = 0, disabled = 1;
  int entry_frame = -1, shot_at = -1;
  ASSERT_EQ(std::sscanf(report.c_str(),
                        "frames=%u entry_frame=%d shot_at=%d started=%X done=%X result=%X heartbeat=%u,%u "
                        "display=%u,%u,%u,%u,%u",
                        &frames, &entry_frame, &shot_at, &started, &done, &result, &beat0, &beat1, &disp_x, &disp_y,
                        &disp_w, &disp_h, &disabled),
            13)
      << report;
  ASSERT_GE(entry_frame, 0) << "the game entry was never reached in " << frames << " frames\n" << out << err;
  EXPECT_EQ(started, DEMO_STARTED_MAGIC);
  EXPECT_EQ(done, CHECKSUM_DONE_MAGIC);
  EXPECT_EQ(result, CHECKSUM_EXPECTED);
  EXPECT_GT(beat1, beat0) << "the demo kept running after its entry";
  ASSERT_GE(shot_at, 0) << "frame " << kShotFrame << " was never shown in " << frames << " frames\n" << report;
  EXPECT_EQ(frames, static_cast<unsigned>(shot_at));
  // One demo frame per VBlank: the shot frame comes right after the entry,
  // the checksum and the display set-up.
  EXPECT_GT(shot_at - entry_frame, static_cast<int>(kShotFrame)) << report;
  EXPECT_LT(shot_at - entry_frame, static_cast<int>(kShotFrame) + 30) << report;

  // The shot frame's buffer is on display, 320 x 240, and shows the scene.
  EXPECT_EQ(disp_x, 0u);
  EXPECT_EQ(disp_y, DEMO_BUFFER_Y(kShotFrame));
  EXPECT_EQ(disabled, 0u);
  ASSERT_EQ(disp_w, static_cast<unsigned>(DEMO_WIDTH));
  ASSERT_EQ(disp_h, static_cast<unsigned>(DEMO_HEIGHT));
  const std::vector<uint8_t> raw = qrtest::read_file(dir / "picture.bin");
  ASSERT_EQ(raw.size(), static_cast<size_t>(DEMO_WIDTH * DEMO_HEIGHT * 2));
  std::vector<uint16_t> picture(raw.size() / 2);
  std::memcpy(picture.data(), raw.data(), raw.size());
  check_picture("demo_frame_100", picture, DEMO_WIDTH, DEMO_HEIGHT);

  EXPECT_EQ(startuptest::blank_card_fault(dir / "state/card1.mcd"), "");
  EXPECT_EQ(startuptest::blank_card_fault(dir / "state/card2.mcd"), "");

  const std::string trace = text_of(dir / "psx_cps_exit_trace.json");
  EXPECT_EQ(trace.rfind("{\n  \"final_pc\": \"0x", 0), 0u) << trace;
  EXPECT_NE(trace.find("\"stack\": [\n"), std::string::npos) << trace;
  EXPECT_EQ(trace.substr(trace.size() - 6), "  ]\n}\n") << trace;
}

// The demo disc written by the disc builder as raw and as cooked track files
// and converted by chdman: the game boots to its checksum, its boot files
// served from the resident pack.
TEST(DemoBoot, BootsFromChdmanImagesWithItsBootFilesResident) {
  if (bios_module_count == 0 || !bios_modules[0] || !bios_modules[0]->enter_exception || !bios_modules[0]->descriptor)
    GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  for (const char* kind : {"MODE2/2352", "MODE2/2336", "MODE1/2048"}) {
    SCOPED_TRACE(kind);
    qrtest::TempDir dir;
    const std::string bytes = std::string(kind).substr(6);
    const std::string build = "'" + qrtest::build_path("tools/discbuild/disc-build").string() + "' --exe '" +
                              qrtest::guest_program("demo.exe").string() + "' --out '" + (dir / "demo.bin").string() +
                              "' --boot QRDM_000.01 --volume QUILLRUNE_DEMO --track-bytes " + bytes +
                              " >/dev/null 2>&1";
    ASSERT_EQ(std::system(build.c_str()), 0) << build;
    qrtest::write_text(dir / "demo.cue",
                       std::string("FILE \"demo.bin\" BINARY\n  TRACK 01 ") + kind + "\n    INDEX 01 00:00:00\n");
    const std::string chd = (dir / "demo.chd").string();
    ASSERT_EQ(
        std::system(
            ("chdman createcd -f -i '" + (dir / "demo.cue").string() + "' -o '" + chd + "' >/dev/null 2>&1").c_str()),
        0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The run resolves a mod plan (an empty one), so its boot files are
      // cached under that plan, here in the test's own folder.
      setenv("PSX_RESIDENT_CACHE", (dir / "cache").c_str(), 1);
      run_demo(dir.path(), chd);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string out = text_of(dir / "out.txt"), err = text_of(dir / "err.txt");
    ASSERT_TRUE(WIFEXITED(status)) << out << err;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out << err;
    EXPECT_NE(out.find("quillrune: resident boot files prepared\n"), std::string::npos) << out;
    const size_t served = out.find("quillrune: resident boot files served ");
    ASSERT_NE(served, std::string::npos) << out;
    unsigned reads = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + served, "quillrune: resident boot files served %u sector reads", &reads), 1);
    EXPECT_GT(reads, 1u) << "SYSTEM.CNF and the executable are read from the pack";
    const std::string report = text_of(dir / "report.txt");
    unsigned frames = 0, started = 0, done = 0, result = 0, beat0 = 0, beat1 = 0;
    int entry_frame = -1, shot_at = -1;
    ASSERT_EQ(
        std::sscanf(report.c_str(), "frames=%u entry_frame=%d shot_at=%d started=%X done=%X result=%X heartbeat=%u,%u",
                    &frames, &entry_frame, &shot_at, &started, &done, &result, &beat0, &beat1),
        8)
        << report;
    ASSERT_GE(entry_frame, 0) << out << err;
    EXPECT_EQ(done, CHECKSUM_DONE_MAGIC);
    EXPECT_EQ(result, CHECKSUM_EXPECTED);
  }
}

// A disc that does not boot no longer ends the run: the BIOS shell shows its
// no-disc screen and keeps polling the drive every thirty VBlanks until
// something stops the run (here the frame probe, after 150 frames). The run
// says at once that the disc did not boot, and the closing line says it
// again.
constexpr int kShellFrames = 150;

bool stop_after_shell_frames() {
  if (++g_frames < kShellFrames) return false;
  keep_picture();
  return true;
}

// The no-disc screen: the words NO DISC in light grey on a dark blue field,
// 5 x 7 letters drawn five pixels to a dot and centred.
std::vector<uint16_t> no_disc_screen() {
  constexpr uint16_t field = 0x10 >> 3 | (0x18 >> 3) << 5 | (0x40 >> 3) << 10;
  constexpr uint16_t ink = 0xD0 >> 3 | (0xD0 >> 3) << 5 | (0xD0 >> 3) << 10;
  const uint8_t glyphs[7][7] = {{0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}, {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},
                                {0, 0, 0, 0, 0, 0, 0},                      {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E},
                                {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}, {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E},
                                {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}};
  std::vector<uint16_t> px(320 * 240, field);
  const int x0 = (320 - (7 * 30 - 5)) / 2, y0 = (240 - 35) / 2;
  for (int g = 0; g < 7; ++g)
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 5; ++c)
        if (glyphs[g][r] & (0x10 >> c))
          for (int dy = 0; dy < 5; ++dy)
            for (int dx = 0; dx < 5; ++dx) px[(y0 + r * 5 + dy) * 320 + x0 + g * 30 + c * 5 + dx] = ink;
  return px;
}

TEST(DemoBoot, ADiscThatDoesNotBootLeavesTheShellPollingUntilTheRunIsStopped) {
  if (bios_module_count == 0 || !bios_modules[0] || !bios_modules[0]->enter_exception)
    GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  qrtest::TempDir dir;
  std::ofstream(dir / "blank.iso", std::ios::binary) << std::string(2352 * 40, '\0');
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int status = qrtest::run_demo_child(dir.path(), stop_after_shell_frames, {"--headless"},
                                              {"--disc", (dir / "blank.iso").string()});
    if (FILE* r = std::fopen("report.txt", "w")) {
      std::fprintf(r, "frames=%d entered=%d stage=%u polls=%u stat=%X\n", g_frames, game_entry_reached(),
                   qrtest::demo_ram_word(BIOS_BOOT_STAGE), qrtest::demo_ram_word(BIOS_SHELL_POLLS), qrtest::demo_ram_word(BIOS_SHELL_DRIVE_STAT));
      std::fprintf(r, "display=%u,%u,%u,%u,%u\n", g_display.display_x, g_display.display_y, g_display.width,
                   g_display.height, g_display.disabled);
      std::fclose(r);
    }
    if (FILE* p = std::fopen("picture.bin", "wb")) {
      std::fwrite(g_picture.data(), 2, g_picture.size(), p);
      std::fclose(p);
    }
    std::fflush(stdout);
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string out = text_of(dir / "out.txt"), err = text_of(dir / "err.txt");
  ASSERT_TRUE(WIFEXITED(status)) << out << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out << err;
  EXPECT_EQ(text_of(dir / "report.txt"), "frames=" + std::to_string(kShellFrames) + " entered=0 stage=" +
                                             std::to_string(BIOS_STAGE_NO_DISC) +
                                             " polls=5 stat=2\ndisplay=0,0,320,240,0\n")
      << "the run went on to the probe's stop, the shell polling every thirty frames with its screen on display";
  const std::vector<uint8_t> raw = qrtest::read_file(dir / "picture.bin");
  std::vector<uint16_t> picture(raw.size() / 2);
  std::memcpy(picture.data(), raw.data(), picture.size() * 2);
  EXPECT_TRUE(picture == no_disc_screen()) << "the displayed picture is not the no-disc screen";
  // Told while the run goes on, then again in the closing lines.
  const size_t told = out.find("quillrune: the disc did not boot: the BIOS shows its no-disc screen until the run is "
                               "stopped\n");
  const size_t completed = out.find("quillrune runtime: execution completed");
  ASSERT_NE(told, std::string::npos) << out;
  EXPECT_LT(told, completed) << out;
  EXPECT_NE(out.find("quillrune: the guest ended without starting the game: the disc did not boot\n"),
            std::string::npos)
      << out;
}

}  // namespace
