// The start-up boxes of the real program as a player answers them by key on
// an X screen of the test's own, with a window manager (openbox) and without
// one, where nobody but the program hands a new window the keyboard: the
// pointer rests away from the boxes, so that X's own rule (keys to the window
// under the pointer) does not bring Return to them. A disc that has no ISO header and a missing BIOS each give a box;
// both are answered by Return, and the run ends as it does when they are closed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "program_fixture.h"
#include "support/screen_capture.h"

namespace {

using startuptest::ProgramDir;
using startuptest::RunResult;

constexpr double kBoxSeconds = 60;  // a loaded machine takes long to show a box

TEST(StartUpBoxWindow, ReturnAnswersTheStartUpBoxesWithoutAWindowManager) {
  for (const bool wm : {false, true}) {
    SCOPED_TRACE(wm ? "with openbox" : "bare X server");
    const PrivateScreen screen(wm);
    ASSERT_TRUE(screen.ready());
    ScreenDriver x(screen.display());
    ASSERT_TRUE(x.ok());
    ProgramDir dir;
    std::ofstream(dir / "blank.iso", std::ios::binary) << std::string(2352 * 20, '\0');
    // The run goes on in a thread of its own while the test answers its boxes.
    RunResult r;
    std::thread run([&] {
      r = dir.run({"--disc", (dir / "blank.iso").string()},
                  "PSX_NO_MESSAGE_BOXES=0 SDL_AUDIODRIVER=dummy DISPLAY=" + screen.display());
    });
    bool answered = true;
    for (const char* title : {"Disc Image Warning", "Bundled BIOS Missing"}) {
      SCOPED_TRACE(title);
      const ScreenWindow box = x.wait_for(title, kBoxSeconds);
      if (box.id == 0) {
        ADD_FAILURE() << "the box was not shown";
        answered = false;
        break;
      }
      EXPECT_TRUE(x.move(1, 1));
      x.key("Return");
      if (!x.wait_gone(box, 30)) {
        ADD_FAILURE() << "Return did not answer the box (the focus is on " << x.focus() << ")";
        x.close(box);  // so that the run ends
        answered = false;
      }
    }
    run.join();
    if (!answered) continue;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Disc Image Warning: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Bundled BIOS Missing: "), std::string::npos) << r.err;
  }
}

}  // namespace
