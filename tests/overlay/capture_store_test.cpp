// The capture store: capture files byte-exact for small planes, the history
// names, the older writer losing the latest file, the addendum lines, and the
// preservation of code a DMA transfer overwrites.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/checksum.h"
#include "core/hooks/diagnostics.h"
#include "devices/dma.h"
#include "overlay/autocompile.h"
#include "overlay/capture_internal.h"
#include "overlay/capture_store.h"
#include "overlay_fixture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<fs::path> listing(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

void mark(int plane, uint32_t phys) { capture_mark(plane, phys); }

// The bytes of the first record of a capture file.
std::vector<uint8_t> record_bytes(const std::string& text) {
  const std::string key = "\"bytes_b64\": \"";
  const size_t at = text.find(key);
  std::vector<uint8_t> out;
  if (at == std::string::npos) return out;
  static const std::string kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = at + key.size(); i < text.size() && text[i] != '"' && text[i] != '='; ++i) {
    acc = acc << 6 | static_cast<uint32_t>(kAlpha.find(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

class CaptureStoreTest : public ovltest::OverlayTest {
 protected:
  qrtest::TempDir dir;
  fs::path path() const { return dir / "overlay_captures.json"; }

  void SetUp() override {
    OverlayTest::SetUp();
    capture_store_reset();
    std::memset(&g_capture_planes, 0, sizeof g_capture_planes);
    ASSERT_EQ(capture_path_set_checked(path().c_str()), 1);
    capture_store_set_ready(1);
    capture_store_arm_for_test();
  }
  void TearDown() override {
    capture_store_reset();
    std::memset(&g_capture_planes, 0, sizeof g_capture_planes);
    OverlayTest::TearDown();
  }
  uint64_t flush() { return capture_flush_now(); }
};

// Expected record text for a run of pages at start with the given words.
std::string record(uint32_t start, uint32_t size, uint32_t guard, const std::string& b64, const std::string& exec,
                   const std::string& disp, const std::string& segs) {
  char head[256];
  std::snprintf(head, sizeof head,
                "  {\n    \"schema\": \"quillrune overlay capture v3\",\n    \"load_addr\": \"0x%08X\",\n"
                "    \"size\": %u,\n    \"guard_bytes\": %u,\n",
                start | 0x80000000u, size + guard, guard);
  return std::string(head) + "    \"bytes_b64\": \"" + b64 + "\",\n    \"executed_pcs\": " + exec +
         ",\n    \"dispatch_entry_pcs\": " + disp + ",\n    \"dispatch_entry_segments\": " + segs +
         ",\n    \"function_entry_pcs\": [],\n    \"seeds\": " + disp + "\n  }";
}

// Base64 of "Man" followed by n - 3 zero bytes, written out by the rules of
// the alphabet (not by the code under test).
std::string man_then_zeros(size_t n) {
  std::string s = "TWFu";
  size_t rest = n - 3;
  s += std::string((rest / 3) * 4, 'A');
  if (rest % 3 == 1) s += "AA==";
  if (rest % 3 == 2) s += "AAA=";
  return s;
}

TEST_F(CaptureStoreTest, CaptureFilesMatchTheirGoldens) {
  // No record: the empty array.
  ASSERT_NE(flush(), 0u);
  EXPECT_EQ(slurp(path()), "[\n\n]\n");

  // A page that only holds a dispatch entry gives no run (no page bit from
  // executing), and a run with an executed word at 0x30000 gives one record
  // with four guard bytes; a run at the last page of RAM has none.
  std::memcpy(g_ram_base + 0x30000, "Man", 3);
  mark(CAPTURE_INTERPRETED, 0x30000);
  mark(CAPTURE_DISPATCH, 0x30000);
  mark(CAPTURE_KSEG0, 0x30000);
  mark(CAPTURE_INTERPRETED, 0x30008);
  std::memcpy(g_ram_base + 0x1FF000, "Man", 3);
  mark(CAPTURE_INTERPRETED, 0x1FFFFC);
  g_capture_planes.plane[CAPTURE_DISPATCH][0x50000 >> 7] |= 1;  // dispatch only, no page bit
  ASSERT_NE(flush(), 0u);
  const std::string expected =
      "[\n" +
      record(0x30000, 4096, 4, man_then_zeros(4100), "[\"0x80030000\", \"0x80030008\"]", "[\"0x80030000\"]",
             "{\"kuseg\": [], \"kseg0\": [\"0x80030000\"], \"kseg1\": []}") +
      ",\n" +
      record(0x1FF000, 4096, 0, man_then_zeros(4096), "[\"0x801FFFFC\"]", "[]",
             "{\"kuseg\": [], \"kseg0\": [], \"kseg1\": []}") +
      "\n]\n";
  EXPECT_EQ(slurp(path()), expected);
}

TEST_F(CaptureStoreTest, RunsSplitAtTheRangeBoundariesAndNeedAnExecutedOrEntryWord) {
  g_overlay_region_floor = 0x20000;
  // Pages 15, 16 and 31, 32 are neighbours but lie in different ranges.
  for (uint32_t page : {15u, 16u, 31u, 32u}) mark(CAPTURE_INTERPRETED, page * 4096);
  // A page bit with no executed or entry word in its words makes no record.
  g_capture_planes.page_bits[0] |= 1u << 20;
  ASSERT_NE(flush(), 0u);
  const std::string text = slurp(path());
  for (const char* addr : {"0x8000F000", "0x80010000", "0x8001F000", "0x80020000"})
    EXPECT_NE(text.find(std::string("\"load_addr\": \"") + addr + "\""), std::string::npos) << addr;
  EXPECT_EQ(text.find("0x80014000\""), std::string::npos);
  // Pages 31 and 32 cross the floor: two records, not one of two pages.
  EXPECT_EQ(text.find("\"size\": 8196"), std::string::npos);
}

TEST_F(CaptureStoreTest, HistoryKeepsEachContentOnceAndAnOlderWriterNeverWins) {
  capture_store_open(1, nullptr, "SLUS 00001/x");
  mark(CAPTURE_INTERPRETED, 0x40000);
  const uint64_t d1 = flush();
  const uint64_t d2 = flush();
  ASSERT_NE(d1, 0u);
  EXPECT_EQ(d1, d2);
  const fs::path hist = dir / "overlay_captures.json.d";
  ASSERT_EQ(listing(hist).size(), 1u);
  char name[64];
  std::snprintf(name, sizeof name, "%016llX.json", static_cast<unsigned long long>(d1));
  EXPECT_EQ(listing(hist)[0].filename(), name);
  // The same digest twice appends one addendum line.
  const std::string add = slurp(dir / "overlay_captures.addendum.jsonl");
  EXPECT_EQ(std::count(add.begin(), add.end(), '\n'), 1) << add;
  EXPECT_NE(add.find("\"schema\":\"quillrune overlay capture addendum v1\",\"game\":\"SLUS_00001_x\""),
            std::string::npos)
      << add;
  EXPECT_NE(add.find("\"reason\":\"shutdown-or-manual\""), std::string::npos);
  EXPECT_NE(add.find("\"captures\":[{\"schema\":\"quillrune overlay capture v3\",\"load_addr\":\"0x80040000\""),
            std::string::npos)
      << add;

  // A history file of this digest with other bytes keeps its name; the
  // content goes to the "-1" name.
  qrtest::write_text(hist / name, "other bytes");
  EXPECT_EQ(flush(), d1);
  std::snprintf(name, sizeof name, "%016llX-1.json", static_cast<unsigned long long>(d1));
  EXPECT_TRUE(fs::exists(hist / name));
  EXPECT_EQ(slurp(hist / name), slurp(path()));

  // A slower writer holding an older sequence leaves the newer latest file.
  uint32_t pages[16];
  const uint64_t older = capture_next_sequence();
  const uint64_t newer = capture_next_sequence();
  capture_page_bitmap_build(pages, 16, g_capture_planes.plane[CAPTURE_INTERPRETED], 0, g_ram_size, 0);
  std::vector<uint8_t> other(g_ram_base, g_ram_base + g_ram_size);
  other[0x40000] = 0x5A;
  std::thread slow([&] {
    EXPECT_NE(capture_persist(16, pages, g_capture_planes.plane[CAPTURE_DISPATCH],
                              &g_capture_planes.plane[CAPTURE_KUSEG], g_capture_planes.plane[CAPTURE_INTERPRETED],
                              other.data(), "autocap", older),
              0u);
  });
  std::thread fast([&] {
    EXPECT_NE(capture_persist(16, pages, g_capture_planes.plane[CAPTURE_DISPATCH],
                              &g_capture_planes.plane[CAPTURE_KUSEG], g_capture_planes.plane[CAPTURE_INTERPRETED],
                              g_ram_base, "autocap", newer),
              0u);
  });
  slow.join();
  fast.join();
  EXPECT_EQ(slurp(path()).find("\"bytes_b64\": \"WgAA"), std::string::npos) << "the older content won";
  // Both contents are in the history, and no temporary file is left.
  for (const fs::path& p : listing(dir.path())) EXPECT_EQ(p.extension() == ".tmp", false) << p;
}

// A link planted at the history folder's name is refused: nothing is written
// where it points, and the run says so.
TEST_F(CaptureStoreTest, AHistoryFolderThatIsALinkIsNotWrittenThrough) {
  capture_store_open(1, nullptr, "SLUS-00001");
  mark(CAPTURE_INTERPRETED, 0x40000);
  qrtest::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), dir / "overlay_captures.json.d");
  testing::internal::CaptureStderr();
  EXPECT_EQ(flush(), 0u) << "a history that could not be kept is no kept capture";
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "written through the link";
  EXPECT_NE(err.find("capture history folder " + (dir / "overlay_captures.json.d").string() +
                     " is a link or no folder"),
            std::string::npos)
      << err;
  // Once the link is gone the history is kept again.
  fs::remove(dir / "overlay_captures.json.d");
  EXPECT_NE(flush(), 0u);
  EXPECT_EQ(listing(dir / "overlay_captures.json.d").size(), 1u);
}

// A run killed while it wrote a capture left its temporaries beside the
// latest file and in the history folder: opening the store removes them, and
// leaves a live writer's alone.
TEST_F(CaptureStoreTest, TemporariesOfAKilledWriterAreRemovedAtOpen) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  const std::string dead = std::to_string(child), own = std::to_string(getpid());
  fs::create_directories(dir / "overlay_captures.json.d");
  const fs::path planted[] = {dir / ("overlay_captures.json." + dead + ".4.tmp"),
                              dir / ("overlay_captures.json.d/00000000000000AB.json." + dead + ".4.tmp"),
                              dir / ("overlay_captures.json." + own + ".4.tmp")};
  for (const fs::path& p : planted) qrtest::write_text(p, "half");
  capture_store_open(1, nullptr, "SLUS-00001");
  EXPECT_FALSE(fs::exists(planted[0]));
  EXPECT_FALSE(fs::exists(planted[1]));
  EXPECT_TRUE(fs::exists(planted[2])) << "a live writer's temporary";
  fs::remove(planted[2]);
}

TEST_F(CaptureStoreTest, ImmutableCopiesAreNamedAndRecordedAsVersionTwo) {
  const fs::path imm = dir / "imm";
  fs::create_directories(imm);
  capture_store_open(1, imm.c_str(), "");
  mark(CAPTURE_INTERPRETED, 0x40000);
  const uint64_t d = flush();
  ASSERT_NE(d, 0u);
  const std::vector<fs::path> copies = listing(imm);
  ASSERT_EQ(copies.size(), 1u);
  char tail[40];
  std::snprintf(tail, sizeof tail, "_0001_%016llX.json", static_cast<unsigned long long>(d));
  const std::string leaf = copies[0].filename().string();
  EXPECT_EQ(leaf.rfind("UNKNOWN_", 0), 0u) << leaf;
  EXPECT_NE(leaf.find(tail), std::string::npos) << leaf;
  EXPECT_EQ(slurp(copies[0]), slurp(path()));
  const std::string add = slurp(dir / "overlay_captures.addendum.jsonl");
  EXPECT_NE(add.find("\"schema\":\"quillrune overlay capture addendum v2\""), std::string::npos) << add;
  EXPECT_NE(add.find("\"snapshot\":\"" + copies[0].string() + "\""), std::string::npos) << add;
}

TEST_F(CaptureStoreTest, PathLimitAndLoadNotes) {
  EXPECT_EQ(capture_path_set_checked(std::string(768, 'a').c_str()), 0);
  EXPECT_EQ(capture_path_set_checked(std::string(767, 'a').c_str()), 1);
  EXPECT_EQ(capture_path_set_checked(path().c_str()), 1);

  const uint8_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
  capture_note_load(0x100000, 4, a);
  capture_note_load(0x100000, 4, a);  // the same bytes: nothing
  EXPECT_EQ(capture_entry_count(), 1u);
  capture_note_load(0x100000, 4, b);  // new bytes replace the copy
  EXPECT_EQ(capture_entry_count(), 1u);
  EXPECT_EQ(capture_loaded_range_crc(0x100000, 4), crc32(b, 4));
  capture_note_load(0x100004, 4, a);
  EXPECT_EQ(capture_entry_count(), 2u);
  for (uint32_t i = 2; i < CAPTURE_LOAD_CAP + 10; ++i) capture_note_load(0x100000 + 4 * i, 4, a);
  EXPECT_EQ(capture_entry_count(), CAPTURE_LOAD_CAP) << "notes past the table's end are dropped";
}

TEST_F(CaptureStoreTest, NothingArmsBeforeTheGamesEntry) {
  capture_store_reset();
  ASSERT_EQ(capture_path_set_checked(path().c_str()), 1);
  capture_store_set_ready(1);
  const uint8_t a[4] = {1, 2, 3, 4};
  capture_note_load(0x100000, 4, a);  // the fixture's machine never reached the game's entry
  EXPECT_FALSE(capture_armed());
  EXPECT_EQ(capture_entry_count(), 0u);
  EXPECT_EQ(capture_flush_now(), 0u);
  EXPECT_FALSE(fs::exists(path()));
}

// The overlay's code ran in the interpreter; a DMA transfer over it first
// writes a "preserve-outgoing" capture of the old bytes (its pages and one on
// each side), and only then do the new bytes land; the pages' bits are clear
// afterwards, so the next capture holds only what runs after the load.
TEST_F(CaptureStoreTest, ADmaOverExecutedCodePreservesItFirst) {
  capture_store_open(1, nullptr, "TEST");
  load('a');
  (void)interpreted();
  const uint32_t phys = ovltest::kRegion & 0x1FFFFFFFu;
  ASSERT_NE(g_capture_planes.plane[CAPTURE_INTERPRETED][phys >> 7], 0u) << "the interpreter marks what it ran";
  const std::vector<uint8_t> old = ovltest::overlay_bytes('a');
  const std::vector<uint8_t> next = ovltest::overlay_bytes('b');
  std::vector<uint32_t> words((next.size() + 3) / 4);
  std::memcpy(words.data(), next.data(), next.size());

  // Pages that never ran code: no snapshot.
  ASSERT_EQ(dma_inject_ram_write(0x180000, words.data(), static_cast<uint32_t>(words.size() * 4), -1), 1);
  capture_queue_shutdown_snapshot();
  EXPECT_FALSE(fs::exists(path()));

  // Code also ran in the page before the region and two pages before it: the
  // first lies in the widening, the second does not.
  capture_mark(CAPTURE_INTERPRETED, phys - 4096);
  capture_mark(CAPTURE_INTERPRETED, phys - 8192);
  ASSERT_EQ(dma_inject_ram_write(phys, words.data(), static_cast<uint32_t>(words.size() * 4), -1), 1);
  capture_queue_shutdown_snapshot();  // drains the preservation queue
  const std::string text = slurp(path());
  char load_addr[64];
  std::snprintf(load_addr, sizeof load_addr, "\"load_addr\": \"0x%08X\"", (phys - 4096) | 0x80000000u);
  EXPECT_NE(text.find(load_addr), std::string::npos) << "the neighbour page in the widening";
  EXPECT_NE(text.find("\"size\": 8196"), std::string::npos) << "two pages and the guard";
  EXPECT_EQ(std::count(text.begin(), text.end(), '{'), 2) << "one record (and its segments object)";
  // The captured bytes are the outgoing overlay's, a page into the record.
  const std::vector<uint8_t> bytes = record_bytes(text);
  ASSERT_GE(bytes.size(), 4096 + old.size());
  EXPECT_TRUE(std::equal(old.begin(), old.end(), bytes.begin() + 4096)) << "the old bytes were captured";
  const std::string add = slurp(dir / "overlay_captures.addendum.jsonl");
  EXPECT_NE(add.find("\"reason\":\"preserve-outgoing\""), std::string::npos) << add;
  for (uint32_t w = phys >> 7; w < (phys >> 7) + 32; ++w)
    ASSERT_EQ(g_capture_planes.plane[CAPTURE_INTERPRETED][w], 0u) << "word " << w;
  EXPECT_NE(g_capture_planes.plane[CAPTURE_INTERPRETED][(phys - 4096) >> 7], 0u) << "only the written pages clear";
  EXPECT_EQ(std::memcmp(g_ram_base + phys, next.data(), next.size()), 0) << "the new bytes landed";
}

// A writer that cannot keep up (here: the history folder's name is taken by
// a file, so every write fails) holds at most 64 MiB of snapshots; further
// preservations are given up with their message instead of growing the queue
// or writing on the guest thread.
TEST_F(CaptureStoreTest, AStalledWriterBoundsThePreservationQueue) {
  qrtest::write_text(dir / "overlay_captures.json.d", "in the way");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 30; ++i) {
    mark(CAPTURE_INTERPRETED, 0x100000);
    capture_note_write_range(0x100000, 4096);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_GT(capture_preserve_dropped(), 0u);
  EXPECT_LE(capture_preserve_queued(), (64u << 20) / (g_ram_size + 5 * 65536 * 4));
  EXPECT_NE(err.find("quillrune: ERROR: could not preserve outgoing overlay evidence; discarding stale epoch\n"),
            std::string::npos);
  // Once the disk takes writes again, shutdown drains what was kept.
  fs::remove(dir / "overlay_captures.json.d");
  capture_queue_shutdown_snapshot();
  EXPECT_EQ(capture_preserve_queued(), 0u);
  EXPECT_FALSE(fs::is_empty(dir / "overlay_captures.json.d"));
}

// The periodic capture: no capture below 128 uncompiled dispatches and
// 100,000 interpreted instructions in a window; a capture starts a compile
// run; a capture that compiles nothing new doubles the wait.
TEST_F(CaptureStoreTest, ThePeriodicCaptureSamplesThrottlesAndBacksOff) {
  qrtest::TempDir bin;
  const fs::path fake = bin / "fake.sh";
  qrtest::write_text(fake, "#!/bin/sh\necho 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\n");
  fs::permissions(fake, fs::perms::owner_all);
  autocompile_reset();
  autocompile_configure(fake.c_str(), bin.path().c_str());
  autocapture_set_enabled(1);
  const uint64_t frame0 = g_frame_counter;
  auto tick_at = [&](uint64_t frame) {
    g_frame_counter = frame;
    capture_autocap_tick();
  };
  auto settle = [&](uint64_t frame) {
    // The writer finishes, the tick joins it and kicks the compile, and the
    // run is reaped.
    for (int i = 0; i < 2000; ++i) {
      int32_t ws = 0;
      autocapture_state_get(nullptr, &ws, nullptr, nullptr, nullptr, nullptr);
      if (ws == 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    tick_at(frame);
    for (int i = 0; i < 2000 && autocompile_run_state() != 0; ++i) {
      autocompile_frame_poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };

  g_dirty_dispatches = 0;
  g_dirty_ram_insns = 0;
  tick_at(frame0 + 1);  // the first sample
  g_dirty_dispatches = 127;
  g_dirty_ram_insns = 99999;
  tick_at(frame0 + 121);
  EXPECT_EQ(capture_gate(), 0);
  EXPECT_FALSE(fs::exists(path())) << "too little uncompiled code ran";
  tick_at(frame0 + 122);
  EXPECT_STREQ(capture_gate_name(capture_gate()), "interval");

  mark(CAPTURE_INTERPRETED, 0x100000);
  g_dirty_dispatches += 128;
  tick_at(frame0 + 241);
  settle(frame0 + 242);
  uint64_t triggers = 0;
  capture_frame_stats(nullptr, &triggers, nullptr);
  EXPECT_EQ(triggers, 1u) << "a capture starts a compile run";
  EXPECT_TRUE(fs::exists(path()));
  EXPECT_EQ(g_capture_planes.page_bits[0], 0u) << "the live bits are cleared for the next epoch";

  // Twice nothing new: the second capture has the digest of the first and
  // the runtime registered nothing in between.
  uint64_t frame = frame0 + 242;
  for (int i = 0; i < 2; ++i) {
    frame += 301;
    g_dirty_dispatches += 128;
    tick_at(frame);
    settle(++frame);
  }
  uint32_t multiplier = 0;
  uint64_t futile = 0;
  capture_autocap_counts(&multiplier, &futile);
  EXPECT_EQ(futile, 1u);
  EXPECT_EQ(multiplier, 2u);
  capture_frame_stats(nullptr, &triggers, nullptr);
  EXPECT_EQ(triggers, 2u);
  // The wait is now 600 frames: 301 later is too early.
  g_dirty_dispatches += 128;
  tick_at(frame + 301);
  int32_t ws = 0;
  autocapture_state_get(nullptr, &ws, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(ws, 0) << "no capture before the doubled wait";
  g_frame_counter = frame0;
  autocompile_reset();
}

}  // namespace
