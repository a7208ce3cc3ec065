// The headless boot of the bundled demo disc through the stock BIOS, run by
// runtime_main itself in a child process: the test-only frame probe lets the
// guest run a bounded number of frames past the game entry and then stops the
// scheduler, so that start-up shuts down as after a guest stop.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/startup.h"
#include "core/bus.h"
#include "core/dispatch.h"
#include "guest/checksum/checksum_expected.h"
#include "guest/demo/demo.h"
#include "program_fixture.h"
#include "psx_runtime.h"
#include "support/test_support.h"

namespace {

// Each test forks: the child boots the demo through run_demo and leaves out.txt, err.txt and
// report.txt in a scratch folder, and the parent judges the run from those files. The counters
// below change only in the child, through bounded_run, so the parent's copies never move and the
// numbers have to travel back in report.txt. The parent must collect the child with waitpid before
// reading anything, because the report is written after runtime_main returns. The second test
// differs in handing the child its own disc image.
constexpr int kFramesAfterEntry = 30;
constexpr int kFrameLimit = 6000;  // the BIOS boot takes far fewer

int g_frames = 0;
// Stays -1 until the entry is seen; frames are counted from 1, so no real frame can be mistaken
// for it.
int g_entry_frame = -1;
uint32_t g_heartbeat_at_entry = 0;

// The mask drops the segment bits and keeps the offset within 2 MB of RAM: 0x80012344 reads at
// 0x12344. Copying the bytes avoids any alignment demand on the host.
uint32_t ram_word(uint32_t kseg0) {
  uint32_t v = 0;
  std::memcpy(&v, bus_ram_base() + (kseg0 & 0x1FFFFFu), 4);
  return v;
}

// True ends the run. With the entry seen on frame 400, frames 400 to 429 answer false and frame
// 430 answers true; kFrameLimit no longer counts by then. Without an entry the run gives up at
// frame 6000 and g_entry_frame stays -1, which the parent reports.
bool bounded_run() {
  ++g_frames;
  if (g_entry_frame < 0 && game_entry_reached()) {
    g_entry_frame = g_frames;
    // Sampled in the same call that notes the entry, so a later, higher value shows progress made
    // after it.
    g_heartbeat_at_entry = ram_word(DEMO_HEARTBEAT_ADDR);
  }
  if (g_entry_frame >= 0) return g_frames - g_entry_frame >= kFramesAfterEntry;
  return g_frames >= kFrameLimit;
}

// The child: runtime_main on the demo's game.toml with the writable state in
// the scratch folder; what the guest left in RAM goes to report.txt.
[[noreturn]] void run_demo(const std::filesystem::path& dir, const std::string& disc = "") {
  // This comes first because the relative names that follow, out.txt, err.txt and report.txt, must
  // land in the scratch folder.
  if (chdir(dir.c_str()) != 0) _exit(90);
  if (!std::freopen("out.txt", "w", stdout) || !std::freopen("err.txt", "w", stderr)) _exit(91);
  startup_set_frame_probe(bounded_run);
  std::string game = qrtest::build_path("app/game.toml").string();
  std::string state = (dir / "state").string();
  std::vector<std::string> args = {"quillrune", "--headless", "--game", game, "--memcard-dir", state};
  if (!disc.empty()) {
    args.push_back("--disc");
    args.push_back(disc);
  }
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not grow or change after this loop. The
  // closing null is left out of the count passed to runtime_main.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int status = runtime_main(static_cast<int>(args.size()), argv.data());
  // The words are read from guest RAM after the run has shut down, so this relies on bus_ram_base
  // staying valid beyond runtime_main.
  if (FILE* r = std::fopen("report.txt", "w")) {
    // Both tests parse this line with a matching sscanf format; change the text or the order here
    // and there together.
    std::fprintf(r, "frames=%d entry_frame=%d started=%08X done=%08X result=%08X heartbeat=%u,%u\n", g_frames,
                 g_entry_frame, ram_word(DEMO_STARTED_ADDR), ram_word(CHECKSUM_DONE_ADDR),
                 ram_word(CHECKSUM_RESULT_ADDR), g_heartbeat_at_entry, ram_word(DEMO_HEARTBEAT_ADDR));
    std::fclose(r);
  }
  // _exit does not flush stdio, so the redirected streams are flushed by hand. A plain return or
  // exit would carry the forked copy of the test runner on.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

std::string text_of(const std::filesystem::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

TEST(DemoBoot, BootsThroughTheStockBiosToTheGameAndKeepsRunning) {
  // The checks run from the count to the members so that a null module is never followed. The
  // descriptor is needed further down for its image_id.
  if (bios_module_count == 0 || !bios_modules[0] || !bios_modules[0]->enter_exception || !bios_modules[0]->descriptor)
    GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  qrtest::TempDir dir;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // run_demo never returns, so everything after this line runs in the parent alone.
  if (pid == 0) run_demo(dir.path());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string out = text_of(dir / "out.txt"), err = text_of(dir / "err.txt");
  ASSERT_TRUE(WIFEXITED(status)) << out << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out << err;

  // Start-up lines, in their order.
  const std::string game = qrtest::build_path("app/game.toml").string();
  // These are fragments, cut off before the parts that vary, such as the end of the guarded range
  // or the final PC.
  const std::vector<std::string> lines = {
      "PS1_TOLVANE_BUILD:",
      "PS1_NATIVE_SETTINGS:1\n",
      "quillrune: loaded game config " + game + " (Quillrune Demo, QRDM-00001)\n",
      "quillrune: CLI writable-state directory = " + (dir / "state").string() + "\n",
      "quillrune runtime: loading BIOS from " + qrtest::build_path("bios/openbios.bin").string() + "\n",
      "quillrune: text image guard armed (0x80010000..0x8001",
      std::string("bios_boot=LLE (real intro)  image=") + bios_modules[0]->descriptor->image_id + "\n",
      "quillrune runtime: executing from PC=0xBFC00000\n",
      "quillrune runtime: execution completed, PC=0x"};
  // Each search starts behind the previous match, which is what checks the order. A missing line
  // leaves the position alone, so the lines after it are still judged on their own.
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = out.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    if (found != std::string::npos) at = found + line.size();
  }
  EXPECT_EQ(err.find("Disc Image Warning"), std::string::npos) << err;
  EXPECT_NE(err.find("quillrune: main() entered\n"), std::string::npos) << err;

  // The game was entered from the disc, computed its checksum and went on running.
  const std::string report = text_of(dir / "report.txt");
  unsigned frames = 0, started = 0, done = 0, result = 0, beat0 = 0, beat1 = 0;
  int entry_frame = -1;
  ASSERT_EQ(std::sscanf(report.c_str(), "frames=%u entry_frame=%d started=%X done=%X result=%X heartbeat=%u,%u",
                        &frames, &entry_frame, &started, &done, &result, &beat0, &beat1),
            7)
      << report;
  ASSERT_GE(entry_frame, 0) << "the game entry was never reached in " << frames << " frames\n" << out << err;
  // Equality shows that the probe's count ended the run: an entry on frame 400 must give 430
  // frames in total.
  EXPECT_EQ(frames, static_cast<unsigned>(entry_frame + kFramesAfterEntry));
  EXPECT_EQ(started, DEMO_STARTED_MAGIC);
  EXPECT_EQ(done, CHECKSUM_DONE_MAGIC);
  EXPECT_EQ(result, CHECKSUM_EXPECTED);
  EXPECT_GT(beat1, beat0) << "the demo kept running after its entry";

  EXPECT_EQ(startuptest::blank_card_fault(dir / "state/card1.mcd"), "");
  EXPECT_EQ(startuptest::blank_card_fault(dir / "state/card2.mcd"), "");

  const std::string trace = text_of(dir / "psx_cps_exit_trace.json");
  // rfind with position 0 can match only at the start, so this is a prefix test; the last check
  // compares the final six characters.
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
    // A new folder for each kind keeps the image, state and reports of one round out of the next.
    qrtest::TempDir dir;
    // Skips the five letters and the slash: "MODE2/2352" gives "2352", the sector size handed to
    // the disc builder.
    const std::string bytes = std::string(kind).substr(6);
    const std::string build = "'" + qrtest::build_path("tools/discbuild/disc-build").string() + "' --exe '" +
                              qrtest::guest_program("demo.exe").string() + "' --out '" + (dir / "demo.bin").string() +
                              "' --boot QRDM_000.01 --volume QUILLRUNE_DEMO --track-bytes " + bytes +
                              " >/dev/null 2>&1";
    ASSERT_EQ(std::system(build.c_str()), 0) << build;
    // The cue sheet must name the same track kind the builder was given, and it finds demo.bin by
    // its bare name in the same folder.
    qrtest::write_text(dir / "demo.cue",
                       std::string("FILE \"demo.bin\" BINARY\n  TRACK 01 ") + kind + "\n    INDEX 01 00:00:00\n");
    const std::string chd = (dir / "demo.chd").string();
    // chdman is called by name, so it has to be on the PATH, and the conversion must be done
    // before the child opens the image.
    ASSERT_EQ(
        std::system(
            ("chdman createcd -f -i '" + (dir / "demo.cue").string() + "' -o '" + chd + "' >/dev/null 2>&1").c_str()),
        0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) run_demo(dir.path(), chd);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string out = text_of(dir / "out.txt"), err = text_of(dir / "err.txt");
    ASSERT_TRUE(WIFEXITED(status)) << out << err;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out << err;
    EXPECT_NE(out.find("quillrune: resident boot files prepared (uncached: no mod plan)\n"), std::string::npos) << out;
    const size_t served = out.find("quillrune: resident boot files served ");
    // Fatal on purpose: the position found is used as an offset into the text for the sscanf
    // below.
    ASSERT_NE(served, std::string::npos) << out;
    unsigned reads = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + served, "quillrune: resident boot files served %u sector reads", &reads), 1);
    EXPECT_GT(reads, 1u) << "SYSTEM.CNF and the executable are read from the pack";
    const std::string report = text_of(dir / "report.txt");
    unsigned frames = 0, started = 0, done = 0, result = 0, beat0 = 0, beat1 = 0;
    int entry_frame = -1;
    ASSERT_EQ(std::sscanf(report.c_str(), "frames=%u entry_frame=%d started=%X done=%X result=%X heartbeat=%u,%u",
                          &frames, &entry_frame, &started, &done, &result, &beat0, &beat1),
              7)
        << report;
    ASSERT_GE(entry_frame, 0) << out << err;
    EXPECT_EQ(done, CHECKSUM_DONE_MAGIC);
    EXPECT_EQ(result, CHECKSUM_EXPECTED);
  }
}

}  // namespace
