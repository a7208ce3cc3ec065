// A message box or file chooser nobody answers and a stop signal: it closes
// and the run ends in order with the signal's status, as it does without one.
// The box is SDL's own, shown through its zenity helper (what SDL uses where
// no X display is set), and the chooser is the desktop's zenity: a stand-in on
// PATH that notes its process id and then waits like a box nobody answers; no
// real box is ever shown.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using startuptest::ProgramDir;
using startuptest::RunResult;

// 'Z' for a process that has ended but was not reaped yet, 0 when none is left.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// What waits for the player: the box of a disc that is not there, or the
// desktop's file chooser asking for a configured disc that is missing. Both
// stand-ins are a zenity on PATH that notes its process id and waits.
struct Waiting {
  const char* name;
  std::vector<std::string> args;
  const char* game_toml;  // written when given
  const char* shown;      // what standard error holds of it first, when anything
  const char* line;       // what the run prints when the stop closed it
};

TEST(MessageBoxSignal, AStopSignalClosesAnOpenBoxOrFileChooserAndEndsTheRunWithItsStatus) {
  const struct {
    const char* name;
    int sig;
    bool group;  // to the whole process group, as a terminal's Ctrl+C
    int status;
  } cases[] = {{"SIGTERM to the program", SIGTERM, false, 143}, {"Ctrl+C", SIGINT, true, 130}};
  const std::string toml = startuptest::game_toml("", "missing.iso");
  const Waiting waiting[] = {
      {"a box",
       {"--disc", "missing.cue"},
       nullptr,
       "Disc Image Not Found: ",
       " while the \"Disc Image Not Found\" box was open\n"},
      {"the file chooser",
       {},
       toml.c_str(),
       nullptr,
       " while the \"Select Graywatch disc image (.cue / .bin / .img / .iso / .car / .chd)\" file chooser was "
       "open\n"},
  };
  for (const Waiting& w : waiting)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(w.name) + ", " + c.name);
      ProgramDir dir;
      std::filesystem::create_directories(dir / "fakebin");
      if (w.game_toml) qrtest::write_text(dir / "game.toml", w.game_toml);
      const std::filesystem::path shown = dir / "box.pid";
      qrtest::write_text(dir / "fakebin/zenity",
                         "#!/bin/sh\necho $$ > \"$QR_BOX_SHOWN.tmp\" && mv \"$QR_BOX_SHOWN.tmp\" \"$QR_BOX_SHOWN\"\n"
                         "exec sleep 600\n");
      std::filesystem::permissions(dir / "fakebin/zenity", std::filesystem::perms::owner_all);
      const std::string env = "-u DISPLAY -u WAYLAND_DISPLAY PSX_NO_MESSAGE_BOXES=0 PATH=" +
                              startuptest::quote((dir / "fakebin").string()) +
                              ":\"$PATH\" QR_BOX_SHOWN=" + startuptest::quote(shown.string());
      startuptest::RunStop stop;
      stop.sig = c.sig;
      stop.group = c.group;
      stop.ready_file = shown;
      std::vector<std::string> args = w.args;
      if (!args.empty()) args.back() = (dir / args.back()).string();
      const RunResult r = dir.run_until(args, "", env, 120, stop);
      ASSERT_TRUE(std::filesystem::exists(shown)) << "nothing was shown\n" << r.out << r.err;
      pid_t box = 0;
      std::ifstream(shown) >> box;
      char state = box > 0 ? process_state(box) : 0;
      // Ended by a kill that the run made before it exited; let it be gone.
      for (int i = 0; i < 500 && state != 0 && state != 'Z' && state != 'X'; ++i) {
        usleep(10000);
        state = process_state(box);
      }
      if (state != 0 && state != 'Z') kill(box, SIGKILL);  // left open: ours to end
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
      if (w.shown) {
        EXPECT_NE(r.err.find(w.shown), std::string::npos) << r.err;
      }
      EXPECT_NE(r.err.find("quillrune: stopped by signal " + std::to_string(c.sig) + w.line), std::string::npos)
          << r.err;
      EXPECT_TRUE(state == 0 || state == 'Z') << "it is still open (state " << state << ")";
      // The run ended there: start-up went no further.
      EXPECT_EQ(r.err.find("no disc image selected"), std::string::npos) << r.err;
    }
}

// Every run of the program by the tests answers its boxes at once: a disc
// that has no ISO header and a missing BIOS each give their box text on
// standard error, and the box helper is never started.
TEST(MessageBoxSignal, TestRunsOfTheProgramShowNoBox) {
  ProgramDir dir;
  std::filesystem::create_directories(dir / "fakebin");
  const std::filesystem::path shown = dir / "box.shown";
  qrtest::write_text(dir / "fakebin/zenity", "#!/bin/sh\necho shown >> \"$QR_BOX_SHOWN\"\n");
  std::filesystem::permissions(dir / "fakebin/zenity", std::filesystem::perms::owner_all);
  std::ofstream(dir / "blank.iso", std::ios::binary) << std::string(2352 * 20, '\0');
  const RunResult r = dir.run({"--disc", (dir / "blank.iso").string()},
                              "-u DISPLAY -u WAYLAND_DISPLAY PATH=" + startuptest::quote((dir / "fakebin").string()) +
                                  ":\"$PATH\" QR_BOX_SHOWN=" + startuptest::quote(shown.string()));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Disc Image Warning: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Bundled BIOS Missing: "), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(shown)) << "a box was shown";
}

}  // namespace
