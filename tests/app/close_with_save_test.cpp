// The demo in a window (under Xvfb in the test run), closed by the player in
// the same frame as a save of slot 0 is asked for: the run still ends with
// status 0, and standard error says what became of the save (the demo offers
// a resumable safe point only now and then, so it may be given up).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/dispatch.h"
#include "demo_child.h"
#include "platform/sdl_layer.h"
#include "state/savestate_slots.h"
#include "support/test_support.h"

namespace {

constexpr int kSaveAfterEntry = 60;
constexpr int kFrameLimit = 3000;  // the boot and the save frame take far fewer

int g_frames = 0, g_entry_frame = -1;
bool g_closed = false;

bool save_then_close() {
  ++g_frames;
  if (g_entry_frame < 0 && game_entry_reached()) g_entry_frame = g_frames;
  if (!g_closed && g_entry_frame >= 0 && g_frames - g_entry_frame >= kSaveAfterEntry &&
      savestate_request_save(0) == 1) {
    sdl::Event quit;
    quit.type = sdl::EVENT_QUIT;
    g_closed = sdl::PushEvent(quit);
  }
  return g_frames >= kFrameLimit;
}

std::string text_of(const std::filesystem::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(CloseWithSave, ClosingTheWindowWithASavePendingReportsTheSaveAndEndsWithStatusZero) {
  if (const std::string why = qrtest::no_display_reason(); !why.empty()) GTEST_FAIL() << why;
  if (bios_module_count == 0 || !bios_modules[0] || !bios_modules[0]->enter_exception)
    GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  qrtest::TempDir dir;
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("PS1_TOLVANE_WINDOW_WIDTH", "640", 1);
    setenv("PS1_TOLVANE_WINDOW_HEIGHT", "480", 1);
    unsetenv("PSX_HEADLESS");
    const int status = qrtest::run_demo_child(dir.path(), save_then_close, {"--renderer", "software"});
    // Only a run that was never closed gets here.
    std::fflush(nullptr);
    _exit(status == 0 ? 77 : status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string out = text_of(dir / "out.txt"), err = text_of(dir / "err.txt");
  ASSERT_TRUE(WIFEXITED(status)) << out << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out << err;
  const size_t saved = count_of(err, "savestate: SAVED slot 1 "), failed = count_of(err, "savestate: SAVE FAILED slot 1 ");
  EXPECT_EQ(saved + failed, 1u) << "one line says what became of the save\n" << err;
  if (saved == 1) {
    // The slot file sits in the state folder the child configured; find it by name.
    bool found = false;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "state"))
      found = found || e.path().extension() == ".pst";
    EXPECT_TRUE(found) << "SAVED, yet no .pst under " << (dir / "state");
  }
}

}  // namespace
