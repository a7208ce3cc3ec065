// Slot files, the one-time move of older files, refusals, and the safe-point
// service with a scripted clock and a temporary state root.
#include "state/savestate_slots.h"

#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/exec_links.h"
#include "core/sched.h"
#include "gpu/gpu_state.h"
#include "core/hooks/safepoint_services.h"
#include "state/host_ui.h"
#include "state/savestate.h"
#include "state/savestate_stream.h"
#include "state/state_fixture.h"
#include "support/test_support.h"

namespace qrtest {
namespace {

// The player's notices while a test serves its requests.
std::string g_notices;
// Each notice ends with a newline, so several notices in one test compare as one string, in the
// order they came. The second argument is ignored.
void keep_notice(const char* text, int32_t) {
  g_notices += std::string(text) + "\n";
}
// Ties the observer to a scope: the destructor unhooks it even when a failed ASSERT leaves the
// test early. It sets null and does not bring back an earlier observer, so two recorders must not
// be nested.
struct NoticeRecorder {
  NoticeRecorder() {
    g_notices.clear();
    host_osd_toast_observer_set(keep_notice);
  }
  ~NoticeRecorder() { host_osd_toast_observer_set(nullptr); }
};

}  // namespace

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The time the service reads through scripted_now. Tests advance it by hand, which makes the wait
// for a resumable PC exact to the last unit and needs no sleeping.
double g_now = 0;
double scripted_now() {
  return g_now;
}

// Drives the slot service against a temporary state root. A test starts unconfigured and calls
// configure() itself, because some tests check what happens before that.
class SlotTest : public StateTest {
 protected:
  // Puts process-wide service, scheduler and safe-point state back to a known start, so the
  // outcome does not depend on which test ran before. The scripted clock is installed after the
  // service reset and starts at 1000.
  void SetUp() override {
    StateTest::SetUp();
    savestate_service_reset();
    savestate_set_disc_token(0);
    sched_reset_for_tests();
    safepoint_reset();
    g_now = 1000;
    savestate_service_clock_set(scripted_now);
  }
  // The service is reset while the temporary folder still exists: dir is a member and is destroyed
  // after TearDown.
  void TearDown() override {
    savestate_service_reset();
    sched_reset_for_tests();
    StateTest::TearDown();
  }
  // Sets the service up with the fixture's BIOS and entry values. Slot files then land in the
  // "openbios" folder under dir.
  void configure() { savestate_isolate_legacy(dir.path().c_str(), kBios, kEntry, "openbios", 0); }
  // Asks the service for the name, so the answer follows the disc token in force at the time of
  // the call. A refusal is recorded as a test failure.
  fs::path slot_path(int slot) {
    char path[600];
    EXPECT_EQ(savestate_slot_path(slot, path, sizeof path), 1);
    return path;
  }
  // One visit of the safe-point service, returning what it wrote to stderr. The hint is the first
  // candidate for the resume PC, and 0 means none. A load that succeeds never returns here; use
  // serve_load_expecting_resume for that.
  std::string serve(uint32_t hint) {
    testing::internal::CaptureStderr();
    savestate_service(&ctx, hint);
    return testing::internal::GetCapturedStderr();
  }
  // The text is a run of JSON members without the surrounding braces, which is why the expected
  // strings start at "generation".
  std::string status() {
    char text[200];
    savestate_status_json(text, sizeof text);
    return text;
  }
  // Serves a queued load that succeeds: the service leaves through the
  // scheduler's escape, caught here.
  std::string serve_load_expecting_resume(uint32_t* resumed) {
    // The capture starts before setjmp, so it is still running when the escape lands below and the
    // load's messages can be collected.
    testing::internal::CaptureStderr();
    // setjmp gives 0 on the direct call, which enters the service. The scheduler's jump comes back
    // here with a non-zero value and skips the block. The setjmp has to stand in this function,
    // since its frame must still be live when the jump arrives.
    if (setjmp(g_sched_env) == 0) {
      savestate_service(&ctx, 0);
      ADD_FAILURE() << "a successful load does not return";
    }
    *resumed = g_sched_escape_pc;
    return testing::internal::GetCapturedStderr();
  }

  TempDir dir;
};

// The name is built from the entry in hex, an optional disc part and a two-digit slot. Token 2
// with slot 11 gives "_disc2_slot11", while tokens 0 and -1 add no disc part at all.
TEST_F(SlotTest, SlotNamesCarryGameEntryDiscTokenAndSlot) {
  configure();
  struct Case {
    int disc, slot;
    const char* name;
  } cases[] = {{0, 0, "state_80010000_slot00.pst"},
               {2, 11, "state_80010000_disc2_slot11.pst"},
               {1, 5, "state_80010000_disc1_slot05.pst"},
               {-1, 3, "state_80010000_slot03.pst"}};
  for (const Case& c : cases) {
    savestate_set_disc_token(c.disc);
    EXPECT_EQ(slot_path(c.slot), dir.path() / "openbios" / c.name);
  }
  char path[600];
  // Slots run from 0 to 11, so 12 and -1 are the first values outside at either end.
  EXPECT_EQ(savestate_slot_path(12, path, sizeof path), 0);
  EXPECT_EQ(savestate_slot_path(-1, path, sizeof path), 0);
}

// Five files lie in the base folder. Two move, one is skipped because its destination exists, and
// two stay uncounted because their names do not fit the older pattern. Hence moved=2 and skipped=1
// below.
TEST_F(SlotTest, OlderFilesMoveOnceIntoPerBiosFolders) {
  const uint32_t module_sum = 0xCAFE0001u;
  // Writes three words: magic, version 9 and the BIOS value. The third word decides the
  // destination folder; the name only decides whether the file is considered.
  auto state_file = [&](const std::string& name, uint32_t bios) {
    const uint32_t head[3] = {STATE_MAGIC, 9, bios};
    write_file(dir / name, head, sizeof head);
  };
  state_file("state_800100AB_slot03.pst", module_sum);  // the module-backed BIOS
  state_file("state_1234_slot01.pst", 0x1111u);         // another BIOS
  state_file("state_800100AB_slot3.pst", module_sum);   // one slot digit: not ours
  // A name with a disc part is not of the older form, so this file stays although its BIOS value
  // matches the module's.
  state_file("state_800100AB_disc2_slot03.pst", module_sum);
  state_file("state_ABCD_slot07.pst", 0x1111u);
  fs::create_directories(dir / "scph1001");
  // Occupies the destination of state_ABCD_slot07.pst. Its text differs from the file in the base
  // folder, so an overwrite would show.
  write_text(dir / "scph1001" / "state_ABCD_slot07.pst", "kept");
  testing::internal::CaptureStdout();
  // The root is passed with two trailing slashes. The message and the state folder checked below
  // must come out without them.
  savestate_isolate_legacy((dir.path().string() + "//").c_str(), kBios, kEntry, "scph1001", module_sum);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_TRUE(fs::exists(dir / "openbios" / "state_800100AB_slot03.pst"));
  EXPECT_TRUE(fs::exists(dir / "scph1001" / "state_1234_slot01.pst"));
  EXPECT_TRUE(fs::exists(dir / "state_800100AB_slot3.pst"));
  EXPECT_TRUE(fs::exists(dir / "state_800100AB_disc2_slot03.pst"));
  EXPECT_TRUE(fs::exists(dir / "state_ABCD_slot07.pst")) << "an existing destination is skipped";
  const Bytes kept = read_file(dir / "scph1001" / "state_ABCD_slot07.pst");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "kept");
  // The marker file records the result and is what keeps a later set-up from moving files again.
  const Bytes marker = read_file(dir / ".pst_bios_isolated");
  EXPECT_EQ(std::string(marker.begin(), marker.end()), "quillrune-pst-bios-isolated-v1\nmoved=2\nskipped=1\n");
  EXPECT_NE(out.find("quillrune: savestate BIOS isolate — migrated 2 legacy .pst (skipped 1) under " +
                     dir.path().string() + "\n"),
            std::string::npos);
  EXPECT_EQ(std::string(savestate_state_dir()), (dir / "scph1001").string());

  // This file would qualify for the move, as state_1234_slot01.pst did, so its staying put is due
  // to the marker alone.
  state_file("state_5555_slot02.pst", 0x1111u);
  savestate_isolate_legacy(dir.path().c_str(), kBios, kEntry, "scph1001", module_sum);
  EXPECT_TRUE(fs::exists(dir / "state_5555_slot02.pst")) << "the move runs once per base folder";
}

TEST_F(SlotTest, DiscTokenNotesFilesThatPredateIt) {
  fs::create_directories(dir / "openbios");
  // With the marker already there the move does not run, and the one-byte files are not sorted by
  // content. The count below comes from names in the BIOS folder.
  write_text(dir / ".pst_bios_isolated", "x");
  write_text(dir / "openbios" / "state_80010000_slot01.pst", "x");
  // The token is set before configure() because the note is printed during set-up. Under token 2
  // slot 1 is named with "_disc2", so the file without a disc part is the one reported.
  savestate_set_disc_token(2);
  testing::internal::CaptureStdout();
  configure();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("quillrune: 1 savestate(s) in " + (dir / "openbios").string() +
                                                        " predate per-disc naming"),
            std::string::npos);
}

// Rows fail several checks at once where possible, and the expected text shows which check comes
// first: game mode, then configuration, then slot range, then scheduler. For example, slot 12 with
// a load on the legacy scheduler is refused silently, so the range is checked before the
// scheduler.
TEST_F(SlotTest, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    bool configured, blocked, hle;
    int slot;
    bool load;
    const char* err;  // "" for a silent refusal, null when queued
  } cases[] = {
      {"blocked before unconfigured", false, true, true, 0, false,
       "savestate: Save states are unavailable in this game mode\n"
       "quillrune: notice: Save states are unavailable in this game mode\n"},
      {"not configured", false, false, true, 0, true,
       "savestate: not configured\nquillrune: notice: Save states are not available yet\n"},
      {"slot 12", true, false, true, 12, false, ""},
      {"slot 12 load, legacy scheduler", true, false, false, 12, true, ""},
      {"load with the legacy scheduler", true, false, false, 4, true,
       "savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot load states.\n"
       "quillrune: notice: Cannot load: this run uses the legacy thread scheduler\n"},
      {"save with the legacy scheduler", true, false, false, 4, false, nullptr},
      {"load", true, false, true, 11, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the configuration and any request queued by the previous row, so the pending count
    // below belongs to this row.
    savestate_service_reset();
    savestate_menu_state_reset();  // no notice of an earlier case still showing
    if (c.configured) configure();
    savestate_set_game_mode_block(c.blocked);
    sched_hle_default_set(c.hle);
    testing::internal::CaptureStderr();
    const int queued = c.load ? savestate_request_load(c.slot) : savestate_request_save(c.slot);
    const std::string err = testing::internal::GetCapturedStderr();
    // A non-null text means refused, and that includes the empty string of a silent refusal. Null
    // alone stands for a queued request.
    EXPECT_EQ(queued, c.err ? 0 : 1);
    EXPECT_EQ(err, c.err ? c.err : "");
    EXPECT_EQ(savestate_request_pending(), c.err ? 0 : 1);
  }
  // The scheduler choice outlives this test, and loads elsewhere need the HLE scheduler.
  sched_hle_default_set(1);
}

// A state root longer than a path can be kept is refused, not cut: a cut
// one is another folder, and the saves would go there.
TEST_F(SlotTest, StateRootTooLongForAPathLeavesSaveStatesOut) {
  // The root comes to 601 characters whatever the temporary folder is called: its length L, one
  // separator, and 600 - L letters.
  const std::string root = (dir / std::string(600 - dir.path().string().size(), 'd')).string();
  testing::internal::CaptureStderr();
  savestate_isolate_legacy(root.c_str(), kBios, kEntry, "openbios", 0);
  // After the refused set-up the service counts as not configured, so the request is turned away
  // with that message.
  EXPECT_EQ(savestate_request_save(0), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("savestate: state folder path too long, save states left out: " + root + "\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("savestate: not configured\n"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_empty(dir.path())) << "no cut folder is made";
}

// A run killed in the middle of a save leaves the slot files' temporaries:
// the next set-up removes exactly those, and nothing else in the folder.
TEST_F(SlotTest, StaleSlotTemporariesAreRemovedAtSetUp) {
  const fs::path folder = dir / "openbios";
  fs::create_directories(folder);
  // All three file kinds of a slot are covered, with and without a disc part. The entry need not
  // be the configured one: 800100AB is cleared as well.
  const char* const ours[] = {"state_80010000_slot03.pst.tmp", "state_80010000_disc2_slot11.thumb.tmp",
                              "state_800100AB_slot00.hdres.tmp"};
  // Each name misses the pattern in one respect: no .tmp ending, text after it, a foreign name, a
  // four-digit entry, a one-digit slot, or an extension that slots do not use.
  const char* const others[] = {
      "state_80010000_slot03.pst", "state_80010000_slot03.pst.tmp.keep", "notes.tmp",
      "state_8001_slot03.pst.tmp", "state_80010000_slot3.pst.tmp",       "state_80010000_slot03.png.tmp"};
  for (const char* n : ours) write_text(folder / n, "partial");
  for (const char* n : others) write_text(folder / n, "keep");
  // The name fits the pattern but it is a folder, and folders must survive the clean-up.
  fs::create_directory(folder / "state_80010000_slot04.pst.tmp");
  configure();
  for (const char* n : ours) EXPECT_FALSE(fs::exists(folder / n)) << n;
  for (const char* n : others) EXPECT_TRUE(fs::exists(folder / n)) << n;
  EXPECT_TRUE(fs::is_directory(folder / "state_80010000_slot04.pst.tmp"));
}

// A picture older than its state belongs to the previous save (the run ended
// between the two writes): the new state is never shown with it.
TEST_F(SlotTest, ThumbnailOlderThanItsStateIsNotShown) {
  configure();
  ctx.pc = 0x80010040u;
  ASSERT_EQ(savestate_request_save(4), 1);
  serve(0x80010040u);
  std::vector<uint32_t> pixels(128 * 96);
  // The picture has to be readable first, so that the refusal below can be put down to the changed
  // time.
  ASSERT_EQ(savestate_read_thumbnail(4, pixels.data(), 128, 96), 1);
  const fs::path thumb = slot_path(4).replace_extension(".thumb");
  // The time is set relative to the state file, not to the present. Five seconds also clears file
  // systems with coarse time stamps.
  fs::last_write_time(thumb, fs::last_write_time(slot_path(4)) - std::chrono::seconds(5));
  EXPECT_EQ(savestate_read_thumbnail(4, pixels.data(), 128, 96), 0);
  ASSERT_EQ(savestate_request_save(4), 1);
  serve(0x80010040u);
  EXPECT_EQ(savestate_read_thumbnail(4, pixels.data(), 128, 96), 1) << "a new save brings its own picture";
}

TEST_F(SlotTest, SaveWithoutHintUsesTheContextPcAndWritesSidecars) {
  configure();
  // A sidecar left from an earlier save of the slot. It must go, or it would be paired with the
  // new state.
  write_text(slot_path(2).replace_extension(".hdres"), "old residency");
  ctx.pc = 0x80010040u;
  ASSERT_EQ(savestate_request_save(2), 1);
  // With no hint the service falls back to ctx.pc. Messages count slots from 1, so slot 2 appears
  // as slot 3, while the status text below keeps the index 2.
  const std::string err = serve(0);
  EXPECT_NE(err.find("savestate: slot 3 resume_pc was 0 — using fallback pc=0x80010040\n"), std::string::npos);
  EXPECT_NE(err.find("savestate: SAVED slot 3 @ pc=0x80010040 -> " + slot_path(2).string() + "\n"), std::string::npos);
  EXPECT_TRUE(savestate_slot_exists(2));
  EXPECT_FALSE(fs::exists(slot_path(2).replace_extension(".hdres"))) << "the pack has nothing to record";
  const Bytes thumb = read_file(slot_path(2).replace_extension(".thumb"));
  // Three header words and 128 x 96 pixels of four bytes: 12 + 49152 = 49164.
  ASSERT_EQ(thumb.size(), 49164u);
  // The first three words are the header; the fourth is the first pixel, whose top byte is its
  // alpha.
  uint32_t head[4];
  std::memcpy(head, thumb.data(), sizeof head);
  EXPECT_EQ(head[0], 0x48545350u);
  EXPECT_EQ(head[1], 128u);
  EXPECT_EQ(head[2], 96u);
  EXPECT_EQ(head[3] >> 24, 0xFFu) << "alpha is opaque";
  std::vector<uint32_t> pixels(128 * 96);
  EXPECT_EQ(savestate_read_thumbnail(2, pixels.data(), 128, 96), 1);
  // The caller must ask for the stored dimensions. A narrower buffer is refused, not filled with a
  // scaled picture.
  EXPECT_EQ(savestate_read_thumbnail(2, pixels.data(), 64, 96), 0);
  EXPECT_EQ(savestate_last_saved_pc(), 0x80010040u);
  EXPECT_EQ(status(), "\"generation\":1,\"pending\":0,\"last_ok\":1,\"last_op\":\"save\",\"last_slot\":2");
  char reason[256];
  EXPECT_EQ(savestate_slot_info(2, reason, sizeof reason), 1);
  EXPECT_EQ(savestate_slot_info(3, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "missing");
}

// A save never resumes at the BIOS's reset entry, which a load refuses: the
// next candidate, the context's PC, is taken.
TEST_F(SlotTest, SavePassesOverTheBiosResetEntry) {
  configure();
  ctx.pc = 0x80010040u;
  ASSERT_EQ(savestate_request_save(2), 1);
  // The hint normally wins over the context. Here it is the reset entry, so the saved PC must be
  // the context's.
  const std::string err = serve(0xBFC00000u);
  EXPECT_NE(err.find("savestate: SAVED slot 3 @ pc=0x80010040 -> "), std::string::npos) << err;
  EXPECT_EQ(savestate_last_saved_pc(), 0x80010040u);
}

// The wait is 2000 clock units, counted from the first service visit that finds no resume PC, not
// from the request. The visit at 3999 defers, the one at 5998 is silent, and the one at 5999
// fails.
TEST_F(SlotTest, SaveWithoutResumablePcDefersThenFails) {
  configure();
  ctx.pc = 0x80000080u;  // only the exception vector
  // The return address register is cleared too, so it offers no address to resume at.
  ctx.gpr[31] = 0;
  const NoticeRecorder notices;
  ASSERT_EQ(savestate_request_save(6), 1);
  std::string err = serve(0);
  EXPECT_NE(err.find("savestate: deferring slot 7 — no safe resume PC (hint=0x00000000 cpu=0x80000080"),
            std::string::npos);
  // The deferral is announced once per wait, so a visit inside it prints nothing.
  g_now += 1999;
  EXPECT_EQ(serve(0), "") << "still deferred";
  EXPECT_EQ(savestate_request_pending(), 1);
  ASSERT_EQ(savestate_request_save(6), 1);  // a new request restarts the wait
  g_now += 1000;
  EXPECT_NE(serve(0).find("deferring slot 7"), std::string::npos);
  g_now += 1999;
  EXPECT_EQ(serve(0), "");
  g_now += 1;
  err = serve(0);
  EXPECT_NE(err.find("savestate: SAVE FAILED slot 7 — no safe resume PC (hint=0x00000000 cpu=0x80000080"),
            std::string::npos);
  // The player is told which slot, in the menu's numbers, and why.
  EXPECT_EQ(g_notices, "Save failed slot 7: not made: no safe point to resume from\n");
  EXPECT_EQ(savestate_take_save_failed(), 1);
  EXPECT_EQ(savestate_request_pending(), 0);
  EXPECT_FALSE(savestate_slot_exists(6));
  // Deferrals and the replaced request do not count as results: the generation is 1 after the
  // single failure.
  EXPECT_EQ(status(), "\"generation\":1,\"pending\":0,\"last_ok\":0,\"last_op\":\"save\",\"last_slot\":6");
}

// A save whose file write fails part-way (the file size limit stops it) keeps
// the old slot file byte for byte and leaves no temporary behind.
TEST_F(SlotTest, FailedSaveKeepsTheOldSlotFile) {
  configure();
  ctx.pc = 0x80010040u;
  // Different seeds before the two saves make the machine differ, so a slot file overwritten by
  // the second save would not match the first.
  scramble(1);
  ASSERT_EQ(savestate_request_save(0), 1);
  serve(0x80010040u);
  const Bytes old = read_file(slot_path(0));
  // The limit set below is 4096 bytes. The slot file must be larger, or the second write could
  // finish inside it.
  ASSERT_GT(old.size(), 4096u);

  scramble(2);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Lowering only the soft limit lets the process raise it again afterwards.
  small.rlim_cur = 4096;
  // By default this signal ends the process. Ignored, it leaves the write to fail with an error
  // the service can handle.
  auto* previous = signal(SIGXFSZ, SIG_IGN);
  const NoticeRecorder notices;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  ASSERT_EQ(savestate_request_save(0), 1);
  const std::string err = serve(0x80010040u);
  // The limit covers the whole process, so it is lifted before the checks read files again.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(g_notices, "Save failed slot 1: not made: the file could not be written\n");

  EXPECT_NE(err.find("savestate: SAVE FAILED slot 1 @ pc=0x80010040"), std::string::npos);
  EXPECT_EQ(read_file(slot_path(0)), old);
  // The whole folder is searched, so a temporary of a sidecar would be found as well as one of the
  // state file.
  for (const auto& e : fs::directory_iterator(slot_path(0).parent_path()))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  EXPECT_EQ(savestate_take_save_failed(), 1);
}

TEST_F(SlotTest, LoadedStateThatCannotResumeIsUndone) {
  configure();
  // 0xBFC00000 and 0x9FC00000 are the same physical address seen through two segments: masked with
  // 0x1FFFFFFF, both give 0x1FC00000. Both must therefore be refused as the reset entry.
  const struct {
    uint32_t pc;
    const char* line;
  } cases[] = {
      {0xBFC00180u, "savestate: LOAD FAILED slot 2 — resume pc=0xBFC00180 (null/undispatchable)\n"},
      // The BIOS would boot again under the running machine, in any segment.
      {0xBFC00000u, "savestate: LOAD FAILED slot 2 — resume pc=0xBFC00000 (BIOS reset entry)\n"},
      {0x9FC00000u, "savestate: LOAD FAILED slot 2 — resume pc=0x9FC00000 (BIOS reset entry)\n"},
  };
  int generation = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    scramble(4);
    ctx.pc = c.pc;
    // Written with the stream writer directly, because a save through the service would pass over
    // the reset entry and choose another PC.
    ASSERT_EQ(savestate_write_file(&ctx, kBios, kEntry, slot_path(1).c_str()), 1);
    scramble(5);
    // Taken after the second scramble. A matching image later means the machine went back to its
    // state before the load, not to the file's contents.
    const Bytes before = fast_image();
    ASSERT_EQ(savestate_request_load(1), 1);
    const std::string err = serve(0);
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(fast_image(), before);
    EXPECT_EQ(savestate_take_load_failed(), 1);
    // A failed load raises the generation as well, so it goes up by one per case.
    EXPECT_EQ(status(), "\"generation\":" + std::to_string(++generation) +
                            ",\"pending\":0,\"last_ok\":0,\"last_op\":\"load\",\"last_slot\":1");
  }
}

TEST_F(SlotTest, LoadOfAMissingOrRefusedSlotLeavesTheMachine) {
  configure();
  scramble(6);
  ctx.pc = 0x80010040u;
  ASSERT_EQ(savestate_write_file(&ctx, kBios, kEntry, slot_path(5).c_str()), 1);
  // Slot 5 holds a stream whose GPU section the GPU refuses.
  Bytes blob = read_file(slot_path(5));
  EditableStream s = EditableStream::split(blob.data(), blob.size());
  EditableSection* gpu = s.find(7);
  // The replacement is stored raw and has exactly the size the GPU expects, so the length is not
  // what gets it refused.
  gpu->compressed = 0;
  gpu->payload.assign(gpu_state_size(), 0xFF);
  const Bytes bad = s.join();
  write_file(slot_path(5), bad.data(), bad.size());

  scramble(7);
  const Bytes before = fast_image();
  // Slot 4 has no file and slot 5 has a refused one. Both must end in the same kind of failure
  // with the machine unchanged.
  for (const int slot : {4, 5}) {
    ASSERT_EQ(savestate_request_load(slot), 1);
    const std::string err = serve(0);
    EXPECT_NE(err.find("savestate: LOAD FAILED slot " + std::to_string(slot + 1) + " " + slot_path(slot).string()),
              std::string::npos)
        << err;
    if (slot == 4) {
      EXPECT_NE(err.find("boot_state: reject — missing " + slot_path(4).string()), std::string::npos);
    }
    EXPECT_EQ(fast_image(), before) << "slot " << slot;
  }
}

TEST_F(SlotTest, SuccessfulLoadResumesAtTheSavedPc) {
  configure();
  scramble(8);
  ctx.pc = 0x80012340u;
  ASSERT_EQ(savestate_request_save(3), 1);
  serve(0x80012340u);
  const Bytes saved = fast_image();
  // Moves the machine away from the saved state, so the equal payloads at the end can only come
  // from the load.
  scramble(9);
  ASSERT_EQ(savestate_request_load(3), 1);
  uint32_t resumed = 0;
  const std::string err = serve_load_expecting_resume(&resumed);
  EXPECT_EQ(resumed, 0x80012340u);
  EXPECT_NE(err.find("savestate: LOADED slot 4 -> resuming pc=0x80012340 (boot="), std::string::npos);
  // Generation 1 was the save, generation 2 is the load.
  EXPECT_EQ(status(), "\"generation\":2,\"pending\":0,\"last_ok\":1,\"last_op\":\"load\",\"last_slot\":3");
  EXPECT_EQ(savestate_take_loaded(), 1);
  EXPECT_EQ(ctx.pc, 0x80012340u);
  EditableStream a = EditableStream::split(saved.data(), saved.size());
  const Bytes now = fast_image();
  EditableStream b = EditableStream::split(now.data(), now.size());
  // Compares the chosen sections by payload and names the tag that differs.
  for (const uint32_t tag : {2u, 3u, 8u, 10u}) EXPECT_EQ(a.find(tag)->payload, b.find(tag)->payload) << tag;
}

TEST_F(SlotTest, StagedBlobLoadsAheadOfTheSlot) {
  configure();
  scramble(10);
  ctx.pc = 0x80011000u;
  const Bytes blob = compressed_image();
  // No slot file exists in this test, so a successful load shows that the staged bytes were used.
  // The message still names slot 1 and marks the source with "[blob]".
  scramble(11);
  ASSERT_EQ(savestate_load_blob_request(blob.data(), blob.size()), 1);
  uint32_t resumed = 0;
  const std::string err = serve_load_expecting_resume(&resumed);
  EXPECT_EQ(resumed, 0x80011000u);
  EXPECT_NE(err.find("savestate: LOADED slot 1 -> resuming pc=0x80011000 ("), std::string::npos);
  EXPECT_NE(err.find(" [blob]\n"), std::string::npos);
}

TEST_F(SlotTest, BlockingTheGameModeDropsQueuedRequests) {
  configure();
  ASSERT_EQ(savestate_request_load(2), 1);
  savestate_set_game_mode_block(1);
  EXPECT_EQ(savestate_request_pending(), 0);
  // A dropped load is reported as a failed one, so whoever polls for its outcome gets an answer.
  EXPECT_EQ(savestate_take_load_failed(), 1);
  EXPECT_EQ(savestate_game_mode_blocked(), 1);
  EXPECT_EQ(serve(0), "");
}

TEST_F(SlotTest, WriteSlotPublishesAPreparedStream) {
  testing::internal::CaptureStderr();
  // The bytes are no valid stream. write_slot stores what it is given, and the file must hold
  // exactly these four bytes.
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(savestate_write_slot(0, data, 4), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("savestate: write_slot=0 failed (not configured / bad slot)"),
            std::string::npos);
  configure();
  // Null data with a length is refused even though the service is configured and the slot is in
  // range.
  EXPECT_EQ(savestate_write_slot(0, nullptr, 4), 0);
  EXPECT_EQ(savestate_write_slot(7, data, 4), 1);
  EXPECT_EQ(read_file(slot_path(7)), Bytes(data, data + 4));
}

}  // namespace
}  // namespace qrtest
