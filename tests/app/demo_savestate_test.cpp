// A save state of the running demo, end to end: runtime_main in a child on the
// demo's game.toml asks for a save of slot 0 a fixed number of frames after
// the game's entry; a second run with PSX_LOAD_SLOT=0 loads it at its first
// safe point and the demo goes on from there, its heartbeat still rising.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/dispatch.h"
#include "demo_child.h"
#include "guest/demo/demo.h"
#include "psx_runtime.h"
#include "state/savestate_slots.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFrameLimit = 3000;
constexpr int kSaveAfterEntry = 60;
constexpr int kRunFrames = 180;

int g_frames = 0;
int g_entry_frame = -1;
bool g_saving = false;
uint32_t g_heartbeat_saved = 0;
uint32_t g_heartbeat_mid = 0;

uint32_t heartbeat() {
  uint32_t v = 0;
  std::memcpy(&v, bus_ram_base() + (DEMO_HEARTBEAT_ADDR & 0x1FFFFFu), 4);
  return v;
}

// Run 1 asks for the save from a fixed frame on, again whenever a request was
// given up (the demo's loop offers a resumable safe point only now and then),
// until one is written; run 2 only watches the heartbeat.
bool probe() {
  ++g_frames;
  if (g_entry_frame < 0 && game_entry_reached()) g_entry_frame = g_frames;
  if (g_saving && g_entry_frame >= 0 && g_frames - g_entry_frame >= kSaveAfterEntry && !savestate_request_pending() &&
      savestate_last_saved_pc() == 0) {
    g_heartbeat_saved = heartbeat();
    savestate_request_save(0);
  }
  if (g_frames == kRunFrames / 2) g_heartbeat_mid = heartbeat();
  // The save is done (or given up) once nothing is queued any more.
  if (g_saving) return savestate_last_saved_pc() != 0 || g_frames >= kFrameLimit;
  return g_frames >= kRunFrames;
}

[[noreturn]] void run_demo(const fs::path& dir, bool saving) {
  g_saving = saving;
  if (saving)
    unsetenv("PSX_LOAD_SLOT");
  else
    setenv("PSX_LOAD_SLOT", "0", 1);
  const int status = qrtest::run_demo_child(dir, probe, {"--headless"});
  if (FILE* r = std::fopen("report.txt", "w")) {
    std::fprintf(r, "entry=%d saved=%u mid=%u end=%u\n", g_entry_frame, g_heartbeat_saved, g_heartbeat_mid,
                 heartbeat());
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

struct Report {
  int entry = -1;
  unsigned saved = 0, mid = 0, end = 0;
};

// A run that has not ended within ten minutes is stopped (SIGTERM, then
// SIGKILL a minute later), so that a run that sticks fails its test instead of
// hanging it.
Report run(const fs::path& dir, bool saving) {
  const pid_t pid = fork();
  EXPECT_GE(pid, 0);
  if (pid == 0) run_demo(dir, saving);
  int status = 0;
  bool ended = false;
  for (int sig : {0, SIGTERM, SIGKILL}) {
    if (sig) kill(pid, sig);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(sig ? 60 : 600);
    while (!ended && std::chrono::steady_clock::now() < end) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) usleep(20000);
    }
    if (ended) break;
  }
  EXPECT_TRUE(ended) << "the run ignored SIGTERM and SIGKILL";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text_of(dir / "out.txt") << text_of(dir / "err.txt");
  Report r;
  const std::string text = text_of(dir / "report.txt");
  EXPECT_EQ(std::sscanf(text.c_str(), "entry=%d saved=%u mid=%u end=%u", &r.entry, &r.saved, &r.mid, &r.end), 4)
      << text;
  return r;
}

bool have_module() {
  return bios_module_count != 0 && bios_modules[0] && bios_modules[0]->enter_exception;
}

TEST(DemoSaveState, SlotSavedInOneRunResumesInTheNext) {
  if (!have_module()) GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  qrtest::TempDir dir;
  const Report first = run(dir.path(), true);
  ASSERT_GE(first.entry, 0) << "the demo reaches its entry";
  const std::string err1 = text_of(dir / "err.txt");
  ASSERT_NE(err1.find("savestate: SAVED slot 1 @ pc=0x"), std::string::npos) << err1;
  bool found = false;
  for (const auto& e : fs::recursive_directory_iterator(dir / "state"))
    if (e.path().filename().string().ends_with("_slot00.pst")) found = true;
  EXPECT_TRUE(found) << "the slot file lies in the per-BIOS folder of the state root";

  const Report second = run(dir.path(), false);
  const std::string out2 = text_of(dir / "out.txt");
  const std::string err2 = text_of(dir / "err.txt");
  EXPECT_NE(out2.find("quillrune: PSX_LOAD_SLOT=0 staged"), std::string::npos) << out2;
  EXPECT_NE(err2.find("savestate: LOADED slot 1 -> resuming pc=0x"), std::string::npos) << err2;
  EXPECT_GE(second.mid, first.saved) << "the run goes on from the saved heartbeat";
  EXPECT_GT(second.end, second.mid) << "and the demo keeps running";
}

// Sets the resume PC of a slot file (the CPU context's word 32, in section
// 1, which the writer stores compressed) and writes the file anew.
void set_resume_pc(const fs::path& file, uint32_t pc) {
  std::vector<uint8_t> b = qrtest::read_file(file);
  ASSERT_GE(b.size(), 36u);
  size_t at = 36;
  while (at + 16 <= b.size()) {
    uint32_t tag = 0, packed = 0;
    uint64_t length = 0;
    std::memcpy(&tag, &b[at], 4);
    std::memcpy(&packed, &b[at + 4], 4);
    std::memcpy(&length, &b[at + 8], 8);
    ASSERT_LE(at + 16 + length, b.size());
    if (tag != 1) {
      at += 16 + size_t(length);
      continue;
    }
    std::vector<uint8_t> raw(524);
    if (packed) {
      uLongf raw_size = raw.size();
      ASSERT_EQ(uncompress(raw.data(), &raw_size, &b[at + 20], uLong(length - 4)), Z_OK);
      ASSERT_EQ(raw_size, 524u);
    } else {
      ASSERT_EQ(length, 524u);
      std::memcpy(raw.data(), &b[at + 16], 524);
    }
    std::memcpy(&raw[128], &pc, 4);
    // Stored raw: the loader takes either form.
    std::vector<uint8_t> section(16 + 524);
    const uint32_t zero = 0;
    const uint64_t raw_length = 524;
    std::memcpy(&section[0], &tag, 4);
    std::memcpy(&section[4], &zero, 4);
    std::memcpy(&section[8], &raw_length, 8);
    std::memcpy(&section[16], raw.data(), 524);
    b.erase(b.begin() + long(at), b.begin() + long(at + 16 + length));
    b.insert(b.begin() + long(at), section.begin(), section.end());
    qrtest::write_file(file, b.data(), b.size());
    return;
  }
  FAIL() << "no CPU section in " << file;
}

// A state whose resume PC was changed to the BIOS's reset entry cannot be
// resumed: it is refused at load with its reason, the machine is put back as
// it was, and the game goes on.
TEST(DemoSaveState, AStateThatResumesInTheBiosIsRefusedAndTheGameGoesOn) {
  if (!have_module()) GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  qrtest::TempDir dir;
  run(dir.path(), true);
  fs::path slot;
  for (const auto& e : fs::recursive_directory_iterator(dir / "state"))
    if (e.path().filename().string().ends_with("_slot00.pst")) slot = e.path();
  ASSERT_FALSE(slot.empty()) << text_of(dir / "err.txt");
  set_resume_pc(slot, 0xBFC00000u);

  const Report second = run(dir.path(), false);
  const std::string err = text_of(dir / "err.txt");
  EXPECT_NE(err.find("savestate: LOAD FAILED slot 1 \xE2\x80\x94 resume pc=0xBFC00000 ("), std::string::npos) << err;
  EXPECT_EQ(err.find("savestate: LOADED slot 1"), std::string::npos) << err;
  EXPECT_GE(second.entry, 0) << "the demo reaches its entry";
  EXPECT_GT(second.end, second.mid) << "the demo keeps running";
}

}  // namespace
