// The overlay runtime's diagnostics and continuation entries: interior entries
// through the range index (and the probe that watches one address), the FP
// log and its file, the hot-entry table, the region check, and JSON writers
// whose output parses even when the buffer is short.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include "overlay/overlay_diag.h"
#include "overlay_fixture.h"

namespace {

using ovltest::kRegion;
using ovltest::OverlayTest;
using json = nlohmann::ordered_json;

// Sets an environment variable for the test's lifetime.
class EnvVar {
 public:
  // Copies the old value into old_ before setenv runs, because the pointer getenv returns may no
  // longer be valid once the variable changes.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    setenv(name, value, 1);
  }
  // Tells "was unset" from "was set": with had_ false the variable is removed again instead of
  // being left behind as an empty string.
  ~EnvVar() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Held as a pointer, not a copy, so the name must outlive the object; the string literals passed
  // in this file do.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

class OverlayDiagTest : public OverlayTest {
 protected:
  // Runs after the test body, so local EnvVar objects have already put the environment back when
  // the FP log is reset. Diff mode and the log are cleared before the base fixture takes the rest
  // down.
  void TearDown() override {
    overlay_set_diff_mode(0);
    overlay_fp_reset();
    OverlayTest::TearDown();
  }
  // The loop of overlay A (0x8010000C) entered in its interior with its
  // registers as the function's start left them.
  void prime_loop(CpuContext& c) const {
    prime(c);
    // An entry at offset 0xC skips the function's first three instructions, so the values they
    // leave in v0 and v1 have to be set by hand.
    c.gpr[2] = ovltest::kHash;  // move v0, a2
    c.gpr[3] = 0;               // move v1, zero
  }
  // Gives the reference result for an interior entry: the same start state, run with native
  // execution off, read from v0. It switches native execution on at the end whatever it was
  // before, so call it before choosing another setting.
  uint32_t loop_interpreted() {
    CpuContext c;
    prime_loop(c);
    overlay_set_native_exec(0);
    guestmachine::run_guest(&c, kRegion + 0xC, ovltest::kReturn);
    overlay_set_native_exec(1);
    return c.gpr[2];
  }
  // The writer returns the length of its text, and the buffer is cut to that so no padding reaches
  // the parser. Malformed JSON makes json::parse throw, which fails the test; a negative return
  // would make resize throw as well.
  static json parse(int32_t (*writer)(char*, size_t), size_t size = 1 << 16) {
    std::string buf(size, '\0');
    const int32_t n = writer(buf.data(), buf.size());
    buf.resize(static_cast<size_t>(n));
    return json::parse(buf);
  }
};

TEST_F(OverlayDiagTest, InteriorEntryRunsTheCandidateFromItsResumePoint) {
  ASSERT_EQ(cps_mode, 1u) << "the generated code of this program runs in continuation form";
  place('a', "00100000_0000000A");
  boot();
  load('a');
  ASSERT_EQ(dispatch(nullptr), 1) << "a call of the entry loads the shard";
  const uint32_t want = loop_interpreted();
  // Armed with the guest address 0x8010000C, but read back below as 0x0010000C: the probe reports
  // the address without its segment bits.
  overlay_cps_probe_arm(kRegion + 0xC);
  CpuContext c;
  prime_loop(c);
  // The dispatch that loaded the shard may already have been counted, so the test compares against
  // this value instead of a fixed total.
  const uint64_t before = native_calls();
  ASSERT_EQ(overlay_dispatch(&c, kRegion + 0xC), 1);
  EXPECT_EQ(c.gpr[2], want);
  EXPECT_EQ(native_calls(), before + 1);
  uint32_t addr = 0, chosen = 0;
  uint64_t hits = 0;
  int32_t index = 0, ranges = 0, containing = 0, matched = 0, outcome = 0;
  overlay_cps_probe_read(&addr, &hits, &chosen, &index, &ranges, &containing, &matched, &outcome);
  EXPECT_EQ(addr, 0x0010000Cu);
  EXPECT_EQ(hits, 1u);
  EXPECT_EQ(chosen, 0x00100000u);
  EXPECT_EQ(index, overlay_exact_first(0x100000));
  EXPECT_EQ(ranges, 1);
  EXPECT_EQ(containing, 1);
  EXPECT_EQ(matched, 1);
  EXPECT_EQ(outcome, 2) << "ran natively";
  // The lookup takes the segment and the physical address apart. 0x00100010 is not an entry
  // itself, yet it lies in the ranges of the same candidate; the same address under segment
  // 0xA0000000 finds nothing.
  EXPECT_EQ(overlay_range_lookup(0x80000000u, 0x00100010u), index);
  EXPECT_EQ(overlay_range_lookup(0xA0000000u, 0x00100010u), -1) << "another segment's alias";
  EXPECT_EQ(overlay_range_lookup(0x80000000u, 0x00100058u), -1) << "past the ranges";
  EXPECT_GE(overlay_range_link_count(), 1);
}

TEST_F(OverlayDiagTest, InteriorEntriesFallBackWhereTheyMayNotRunNatively) {
  place('a', "00100000_0000000A");
  boot();
  load('a');
  ASSERT_EQ(dispatch(nullptr), 1) << "a call of the entry loads the shard";
  struct Case {
    const char* what;
    uint32_t at;
    int diff, native, block;
    int32_t outcome;
  } cases[] = {
      // A place the resume switch does not know: the shard hands the call back.
      {"no resume label there", kRegion + 0x10, 0, 1, 0, 2},
      {"diff mode never shadows interior entries", kRegion + 0xC, 1, 1, 0, 5},
      {"native execution off", kRegion + 0xC, 0, 0, 0, 4},
      {"blocklisted", kRegion + 0xC, 0, 1, 1, 4},
  };
  // The dispatch result is 0 in each case, so only the probe's outcome tells them apart. The first
  // case still reports 2, because native code was entered before it handed the call back.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    overlay_set_diff_mode(k.diff);
    overlay_set_native_exec(k.native);
    // Blocked by the function's entry address although the call goes to offset 0xC, so the block
    // has to cover interior entries too.
    if (k.block) overlay_native_block_add(kRegion);
    overlay_cps_probe_arm(k.at);
    CpuContext c;
    prime_loop(c);
    EXPECT_EQ(overlay_dispatch(&c, k.at), 0);
    int32_t outcome = 0;
    overlay_cps_probe_read(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &outcome);
    EXPECT_EQ(outcome, k.outcome);
    // Puts all three settings back, since the next case sets only its own: a block left in place
    // would decide that case's outcome instead.
    overlay_set_diff_mode(0);
    overlay_set_native_exec(1);
    overlay_native_block_clear();
  }
  // The guest bytes changed: the range candidate is stale, nothing runs.
  bus_write32(kRegion + 0x14, 0);
  // The store hit offset 0x14, behind the entry point at 0xC. Changed bytes anywhere in the
  // candidate's guarded ranges rule it out, not just those at the address being entered.
  overlay_cps_probe_arm(kRegion + 0xC);
  CpuContext c;
  prime_loop(c);
  EXPECT_EQ(overlay_dispatch(&c, kRegion + 0xC), 0);
  int32_t outcome = 0, matched = 0;
  overlay_cps_probe_read(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &matched, &outcome);
  // Looked up after the dispatch, because a store alone does not retire a candidate; the next
  // dispatch checks the bytes and does that.
  EXPECT_EQ(overlay_range_lookup(0x80000000u, 0x0010000Cu), -1);
  EXPECT_EQ(outcome, 0) << "no candidate holds the address any more";
}

TEST_F(OverlayDiagTest, FpLogRecordsNativeCallsAndWritesThemOldestFirst) {
  EnvVar on("PSX_OVERLAY_FP_LOG", "1");
  // Follows the change of the variable, so the log starts empty under the new setting.
  overlay_fp_reset();
  place('a', "00100000_0000000A");
  boot();
  load('a');
  // prime() puts the seed in register 6, which lets the records be told apart: the third call has
  // in_regs[6] equal to 3.
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    CpuContext c;
    prime(c, seed);
    ASSERT_EQ(overlay_native_call(&c, kRegion), 1);
  }
  ASSERT_EQ(overlay_fp_count(), 3u);
  // The dispatcher records the calls it interprets as well.
  const uint32_t want = interpreted(3);
  ASSERT_EQ(overlay_fp_count(), 4u);
  // Index 0 is the oldest record, so 2 is the third native call and 3 the interpreted one. Both
  // started from seed 3, which is what makes their registers and CRCs comparable.
  const OverlayFpRecord* r = overlay_fp_at(2);
  const OverlayFpRecord* i = overlay_fp_at(3);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(r->addr, 0x00100000u);
  EXPECT_EQ(r->native, 1);
  EXPECT_EQ(i->native, 0);
  EXPECT_EQ(r->in_regs[6], 3u) << "the seed of the third call";
  EXPECT_EQ(r->out_regs[2], want);
  EXPECT_EQ(r->in_crc, i->in_crc);
  EXPECT_EQ(r->out_crc, i->out_crc) << "native and interpreted calls agree";
  // Shows that the call changes what the CRC covers; otherwise the agreement of the two out_crc
  // values would prove nothing.
  EXPECT_NE(r->in_crc, r->out_crc);

  const std::filesystem::path file = root / "fp.json";
  // Returns the number of records written, here three native and one interpreted, or -1 when the
  // file cannot be opened.
  ASSERT_EQ(overlay_fp_json(file.c_str()), 4);
  const std::vector<uint8_t> text = qrtest::read_file(file);
  const json j = json::parse(text.begin(), text.end());
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0]["seq"], 0);
  EXPECT_EQ(j[2]["seq"], 2);
  EXPECT_EQ(j[2]["addr"], "0x00100000");
  EXPECT_EQ(j[2]["in_regs"].size(), 34u);
  EXPECT_EQ(j[2]["in_regs"][6], "0x00000003");
  EXPECT_EQ(overlay_fp_json((root / "missing/fp.json").c_str()), -1) << "a file that cannot be created";
}

TEST_F(OverlayDiagTest, FpLogStaysOffUnlessAskedFor) {
  // Sets "0" explicitly, so a value inherited from the environment cannot turn the log on; it also
  // shows that a set variable is not enough.
  EnvVar off("PSX_OVERLAY_FP_LOG", "0");
  overlay_fp_reset();
  place('a', "00100000_0000000A");
  boot();
  load('a');
  CpuContext c;
  prime(c);
  ASSERT_EQ(overlay_native_call(&c, kRegion), 1);
  EXPECT_EQ(overlay_fp_count(), 0u);
  EXPECT_EQ(overlay_fp_at(0), nullptr);
}

TEST_F(OverlayDiagTest, HottestEntryIsCountedOnlyWithPerformanceDiagnostics) {
  place('a', "00100000_0000000A");
  {
    // The variable is set only around boot(). The calls further down are still counted, so the
    // setting is taken at boot and not at each dispatch.
    EnvVar perf("PSX_RUNTIME_PERF_DIAG", "1");
    boot();
  }
  load('a');
  for (int i = 0; i < 3; ++i) ASSERT_EQ(dispatch(nullptr), 1);
  uint32_t addr = 0;
  uint64_t count = 0;
  ASSERT_TRUE(overlay_hottest_entry_take(&addr, &count));
  EXPECT_EQ(addr, kRegion);
  EXPECT_EQ(count, 3u);
  // Still true with a count of 0: the return value says whether counting is on, not whether
  // anything was counted.
  ASSERT_TRUE(overlay_hottest_entry_take(&addr, &count));
  EXPECT_EQ(count, 0u) << "taking resets the counts";

  // The runtime has to be reset and booted again for the changed setting to take effect.
  overlay_runtime_reset();
  EnvVar perf("PSX_RUNTIME_PERF_DIAG", "0");
  boot();
  EXPECT_FALSE(overlay_hottest_entry_take(&addr, &count));
}

TEST_F(OverlayDiagTest, RegionIsValidOnlyWhileItsBytesAreInRam) {
  place('a', "00100000_0000000A");
  boot();
  EXPECT_FALSE(overlay_region_valid(0x00100000u, 0xA)) << "nothing loaded yet";
  load('a');
  EXPECT_TRUE(overlay_region_valid(0x00100000u, 0xA));
  EXPECT_FALSE(overlay_region_valid(0x00100000u, 0xB)) << "no shard carries that tag";
  // Only the bytes change here, as no shard for overlay B was placed. The shard for tag 0xA stays
  // known, but its region no longer matches.
  load('b');
  EXPECT_FALSE(overlay_region_valid(0x00100000u, 0xA)) << "overlay B's bytes in the region";
}

TEST_F(OverlayDiagTest, JsonWritersParseAndCutShortListsAtWholeElements) {
  place('a', "00100000_0000000A");
  place('b', "00100000_0000000B");
  boot();
  load('a');
  ASSERT_EQ(dispatch(nullptr), 1);
  ASSERT_EQ(dispatch(nullptr), 1);

  const json cands = parse(overlay_candidates_json);
  ASSERT_GE(cands.size(), 1u);
  const json& a = cands[0];
  EXPECT_EQ(a["addr"], "0x00100000");
  EXPECT_EQ(a["match"], 1);
  // The CRC the candidate was compiled for equals the one of the bytes now in RAM, which is what
  // "match" reports.
  EXPECT_EQ(a["crc"], a["live"]);

  const json ring = parse(overlay_native_ring_json);
  ASSERT_EQ(ring["recent"].size(), 2u);
  // The ring counts from 1 and lists the newest call first, so two calls give seq 2 at index 0.
  // The FP log counts from 0, oldest first.
  EXPECT_EQ(ring["recent"][0]["seq"], 2) << "newest first";
  EXPECT_EQ(ring["recent"][1]["returned"], 1);
  EXPECT_EQ(ring["calls_total"], 2);
  // A buffer too short for the records still holds whole JSON.
  const json cut = parse(overlay_native_ring_json, 160);
  EXPECT_LT(cut["recent"].size(), 2u);

  std::string buf(4096, '\0');
  buf.resize(static_cast<size_t>(overlay_candidate_json_entry(kRegion, buf.data(), buf.size())));
  const json entry = json::parse(buf);
  ASSERT_GE(entry.size(), 1u);
  EXPECT_EQ(entry[0]["seg"], "0x80000000");
  EXPECT_TRUE(entry[0].contains("device_touch"));
  // ordered_json keeps keys in the order they were written, so this checks the first key in the
  // text; the default json type would sort them.
  EXPECT_EQ(entry[0].begin().key(), "index");

  buf.assign(4096, '\0');
  buf.resize(static_cast<size_t>(overlay_recovered_region_json(kRegion, buf.data(), buf.size())));
  const json region = json::parse(buf);
  EXPECT_EQ(region["recovered_region"], "0x00100000");
  ASSERT_GE(region["entries"].size(), 1u);
  bool loaded_a = false;
  // Other shards may be listed for the same region, so overlay A's is found by file name and not
  // by position.
  for (const json& e : region["entries"]) {
    EXPECT_EQ(e["contains"], 1);
    if (e["file"] == "00100000_0000000A.dll") loaded_a = e["loaded"] == 1 && e["match"] == 1;
  }
  EXPECT_TRUE(loaded_a) << region.dump();

  overlay_set_diff_mode(1);
  // No call was made since diff mode went on, so only the shape of the output is checked, with
  // nothing captured.
  const json shadow = parse(overlay_shadow_json);
  EXPECT_EQ(shadow["diff_mode"], 1);
  EXPECT_TRUE(shadow["records"].is_array());
  const json detail = parse(overlay_shadow_detail_json);
  EXPECT_EQ(detail["captured"], 0);
  EXPECT_TRUE(detail["hi"].contains("native"));
}

}  // namespace
