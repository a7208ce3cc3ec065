// The demo's save through the BIOS card services, end to end: runtime_main in
// a child process on the demo's game.toml with a fresh writable-state folder.
// With Cross held on pad 1 the demo writes its save frame to card 1 and reads
// it back; the card file then holds the frame at its sector and is otherwise
// the blank card. A second run without the button finds the frame at start.
// A card file that cannot be read whole is never written.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/startup.h"
#include "core/bus.h"
#include "core/dispatch.h"
#include "demo_child.h"
#include "devices/memcard.h"
#include "devices/sio.h"
#include "guest/demo/demo.h"
#include "psx_runtime.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFrameLimit = 3000;       // the boot and the save take far fewer
constexpr int kFramesAfterEntry = 120;  // for the runs that only look

int g_frames = 0;
int g_entry_frame = -1;
bool g_hold_cross = false;
uint32_t g_stop_word = 0;  // stop once this RAM word holds DEMO_SAVE_MAGIC (0: run the fixed frames)

bool probe() {
  ++g_frames;
  // Cross held: through the pad script of the host's pad pipeline, and
  // through the device setter that pipeline ends in.
  if (g_hold_cross) {
    pad_set_attached(0, 1);
    pad_set_buttons(0, 0xBFFF);
  }
  if (g_entry_frame < 0 && game_entry_reached()) g_entry_frame = g_frames;
  if (g_stop_word != 0 && qrtest::demo_ram_word(g_stop_word) == DEMO_SAVE_MAGIC) return true;
  if (g_stop_word == 0 && g_entry_frame >= 0 && g_frames - g_entry_frame >= kFramesAfterEntry) return true;
  return g_frames >= kFrameLimit;
}

[[noreturn]] void run_demo(const fs::path& dir, bool hold_cross, uint32_t stop_word) {
  g_hold_cross = hold_cross;
  g_stop_word = stop_word;
  if (hold_cross)
    setenv("PSX_HOLD_PADS", "bfff", 1);
  else
    unsetenv("PSX_HOLD_PADS");
  const int status = qrtest::run_demo_child(dir, probe, {"--headless"});
  if (FILE* r = std::fopen("report.txt", "w")) {
    std::fprintf(r, "frames=%d entry=%d found=%08X done=%08X pad=%08X\n", g_frames, g_entry_frame,
                 qrtest::demo_ram_word(DEMO_SAVE_FOUND_ADDR), qrtest::demo_ram_word(DEMO_SAVE_DONE_ADDR), qrtest::demo_ram_word(DEMO_PAD_ADDR));
    std::fclose(r);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

std::string text_of(const fs::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

// Pad 1 as the demo last saw it through the BIOS: a pad answered (status
// 0) with Cross held (buttons 0xBFFF); its ID depends on the port settings.
bool cross_seen(const std::string& report) {
  const size_t at = report.find("pad=");
  return at != std::string::npos && report.compare(at + 4, 4, "BFFF") == 0 && report.compare(at + 10, 2, "00") == 0;
}

// Runs the demo in a child and answers its report line.
std::string run(const fs::path& dir, bool hold_cross, uint32_t stop_word) {
  const pid_t pid = fork();
  EXPECT_GE(pid, 0);
  if (pid == 0) run_demo(dir, hold_cross, stop_word);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text_of(dir / "out.txt") << text_of(dir / "err.txt");
  return text_of(dir / "report.txt");
}

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

bool have_module() {
  return bios_module_count != 0 && bios_modules[0] && bios_modules[0]->enter_exception;
}

TEST(DemoSave, CrossSavesTheFrameToCardOneAndTheNextRunFindsIt) {
  if (!have_module()) GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  qrtest::TempDir dir;
  const std::string magic = hex(DEMO_SAVE_MAGIC);
  std::string report = run(dir.path(), true, DEMO_SAVE_DONE_ADDR);
  EXPECT_NE(report.find("done=" + magic), std::string::npos) << report;
  EXPECT_TRUE(cross_seen(report)) << "pad 1 read through the BIOS: " << report;

  const std::vector<uint8_t> card = qrtest::read_file(dir / "state/card1.mcd");
  ASSERT_EQ(card.size(), kMemcardBytes);
  std::vector<uint8_t> want(kMemcardBytes);
  memcard_format_blank(want.data());
  for (uint32_t i = 0; i < 128; ++i) want[DEMO_SAVE_SECTOR * 128 + i] = DEMO_SAVE_BYTE(i);
  EXPECT_TRUE(card == want) << "the save frame at its sector, the blank card around it";

  // Without the button: the frame is found at start, and nothing is written.
  report = run(dir.path(), false, DEMO_SAVE_FOUND_ADDR);
  EXPECT_NE(report.find("found=" + magic), std::string::npos) << report;
  EXPECT_EQ(report.find("done=" + magic), std::string::npos) << report;
  EXPECT_TRUE(qrtest::read_file(dir / "state/card1.mcd") == want);
}

TEST(DemoSave, ACardFileThatCannotBeReadIsLeftAsItWas) {
  if (!have_module()) GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  qrtest::TempDir dir;
  fs::create_directories(dir / "state");
  std::vector<uint8_t> odd(kMemcardBytes - 1);
  for (size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<uint8_t>(i * 13 + 1);
  qrtest::write_file(dir / "state/card1.mcd", odd.data(), odd.size());
  const std::string report = run(dir.path(), true, 0);
  EXPECT_EQ(report.find("done=" + hex(DEMO_SAVE_MAGIC)), std::string::npos) << report;
  EXPECT_TRUE(cross_seen(report)) << "the demo did try: " << report;
  EXPECT_TRUE(qrtest::read_file(dir / "state/card1.mcd") == odd) << "byte for byte as it was";
}

}  // namespace
