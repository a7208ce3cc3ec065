// Guarded native dispatch: a candidate runs only while its guest bytes are
// in RAM; a store over them makes it stale, restoring them makes it valid
// again; misses are remembered until something changes.
#include <gtest/gtest.h>

#include "core/checksum.h"
#include <string>
#include "overlay_fixture.h"

namespace {

using ovltest::kRegion;
using ovltest::OverlayTest;

TEST_F(OverlayTest, TwoOverlaysTakeTurnsInOneRegion) {
  place('a', "00100000_0000000A");
  place('b', "00100000_0000000B");
  boot();
  // Bytes are loaded first, as both the interpreted reference and the guard work on what is in
  // RAM. Three rounds of two overlays give 6 native calls from just 2 loaded shards: later rounds
  // reuse the candidates.
  for (int round = 0; round < 3; ++round) {
    for (char o : {'a', 'b'}) {
      load(o);
      const uint32_t want = interpreted();
      uint32_t got = 0;
      ASSERT_EQ(dispatch(&got), 1) << o << " round " << round << ": " << overlay_last_message();
      EXPECT_EQ(got, want) << o << " round " << round;
    }
  }
  EXPECT_EQ(native_calls(), 6u);
  EXPECT_EQ(overlay_loaded_count(), 2);
}

}  // namespace

namespace {

using ovltest::build_c_shard;
using ovltest::shard_boilerplate;

class GuardTest : public OverlayTest {
 protected:
  // Leaves overlay A's bytes in RAM and its shard file in place, but calls nothing. Tests that
  // need a registered candidate dispatch once first, since that call loads the shard.
  void SetUp() override {
    OverlayTest::SetUp();
    place('a', "00100000_0000000A");
    boot();
    load('a');
  }
  static int32_t reval_attempts() {
    int32_t n = 0;
    overlay_candidate_counts(nullptr, nullptr, nullptr, &n, nullptr, nullptr);
    return n;
  }
};

TEST_F(GuardTest, OverwrittenThenRestoredBytesGiveOneInvalidationAndOneRevalidation) {
  uint32_t v0 = 0;
  ASSERT_EQ(dispatch(&v0), 1) << overlay_last_message();
  const uint32_t word = peek32(kRegion + 8);
  // Flipping one bit guarantees a different word, and the saved value can be written back exactly.
  bus_write32(kRegion + 8, word ^ 0x00010000u);
  EXPECT_EQ(dispatch(&v0), 0) << "the changed bytes are interpreted";
  EXPECT_EQ(invalidations(), 1);
  // An invalidated candidate leaves the registered count but stays loaded, which is why restoring
  // the bytes needs a revalidation and no second load.
  EXPECT_EQ(overlay_registered_count(), 0);
  bus_write32(kRegion + 8, word);
  EXPECT_EQ(dispatch(&v0), 1);
  EXPECT_EQ(v0, interpreted());
  EXPECT_EQ(invalidations(), 1);
  EXPECT_EQ(revalidations(), 1);
  EXPECT_EQ(overlay_registered_count(), 1);
  EXPECT_EQ(overlay_loaded_count(), 1) << "no shard is loaded again";
}

// The status readers the debug server reports: the runtime's own state, and
// the guard of the first candidate as the bytes under it change.
TEST_F(GuardTest, RuntimeStatusAndTheFirstGuardReadBack) {
  uint32_t v0 = 0;
  ASSERT_EQ(dispatch(&v0), 1) << overlay_last_message();
  int32_t active = 0, registered = 0, regions = 0, count = 0, found = 0;
  char cache[600] = {}, game[8] = {};
  uint32_t checked[4] = {}, last_crc = 0;
  overlay_runtime_status(&active, &registered, &regions, cache, sizeof cache, game, sizeof game, checked, 4, &count,
                         &last_crc, &found);
  EXPECT_EQ(active, 1);
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(std::string(cache), root.path().string());
  EXPECT_EQ(std::string(game), "TEST");
  // A region whose load is tried is listed once, by its base.
  overlay_load_region(0x80000000u, 0x00180010u);
  // 0x00180010 and 0x00180020 both belong to the region based at 0x00180000, so this second try
  // must not add an entry.
  overlay_load_region(0x80000000u, 0x00180020u);
  overlay_runtime_status(nullptr, nullptr, &regions, nullptr, 0, nullptr, 0, checked, 4, &count, nullptr, &found);
  // count is how many entries were copied, at most the 4 there is room for; it equals regions only
  // while the whole list fits.
  ASSERT_EQ(count, regions);
  ASSERT_GE(count, 1);
  EXPECT_EQ(checked[count - 1], 0x00180000u);
  // Room for two characters and the terminator, so "TEST" becomes "TE".
  char tiny[3] = {};
  overlay_runtime_status(nullptr, nullptr, nullptr, nullptr, 0, tiny, sizeof tiny, nullptr, 0, &count, nullptr,
                         nullptr);
  EXPECT_EQ(std::string(tiny), "TE") << "texts are cut to their buffer";
  EXPECT_EQ(count, 0) << "no room, none copied";
  EXPECT_GE(overlay_lazy_manifest_count(), 1);
  EXPECT_FALSE(overlay_lazy_manifest_overflow());

  // Starts writes at -1, so the 0 expected below can only come from the call.
  int32_t valid = 0, writes = -1, attempts = 0, misses = 0;
  uint32_t lo = 0, hi = 0, crc = 0, reval_crc = 0;
  overlay_r0_validation_stats(&valid, &writes, &lo, &hi, &crc, &attempts, &misses, &reval_crc);
  EXPECT_EQ(valid, 1);
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(lo, kRegion & 0x1FFFFFFFu);
  EXPECT_GT(hi, lo);
  const OverlayCandidate* c = overlay_candidate_at(0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(crc, c->guard_crc) << "the bytes as compiled";
  const uint32_t word = peek32(kRegion + 8);
  bus_write32(kRegion + 8, word ^ 0x00010000u);
  // Read between the store and the next dispatch: the CRC is already that of the changed bytes,
  // while the valid flag still shows the last check. Validity is settled at dispatch, not at the
  // store.
  overlay_r0_validation_stats(&valid, &writes, nullptr, nullptr, &crc, nullptr, nullptr, nullptr);
  EXPECT_EQ(valid, 1) << "not checked yet";
  EXPECT_GT(writes, 0);
  EXPECT_NE(crc, c->guard_crc);
  EXPECT_EQ(dispatch(&v0), 0);
  int32_t misses_after = 0;
  // The dispatch has now checked the bytes: the candidate is invalid, the pending writes are back
  // to 0 and one more miss is counted. RAM did not change in between, so its CRC equals the one
  // read before.
  overlay_r0_validation_stats(&valid, &writes, nullptr, nullptr, nullptr, nullptr, &misses_after, &reval_crc);
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(misses_after, misses + 1);
  EXPECT_EQ(reval_crc, crc) << "the CRC the revalidation took";
  bus_write32(kRegion + 8, word);
}

TEST_F(GuardTest, DmaOverTheBytesIsSeenByTheGuard) {
  uint32_t v0 = 0;
  ASSERT_EQ(dispatch(&v0), 1);
  // A writer other than a guest store (DMA, the host) reports its range.
  g_ram_base[0x100008] ^= 1;
  // A direct write to g_ram_base does not pass through the bus, so the guard would not learn of it
  // without this report. The range is physical: 4 bytes from 0x100008, covering the flipped one.
  ram_pages_mark_written(0x100008, 4);
  EXPECT_EQ(dispatch(&v0), 0);
  EXPECT_EQ(invalidations(), 1);
}

TEST_F(GuardTest, NativeOffCountsWouldRun) {
  overlay_set_native_exec(0);
  uint32_t v0 = 0;
  EXPECT_EQ(dispatch(&v0), 0);
  // Counts calls that had a valid candidate but were left to the interpreter because native
  // execution is off.
  EXPECT_EQ(overlay_would_run_count(), 1u);
  overlay_set_native_exec(1);
  EXPECT_EQ(dispatch(&v0), 1);
}

TEST_F(GuardTest, Kseg1CallOfAKseg0CandidateIsInterpreted) {
  uint32_t v0 = 0;
  // 0xA0100000 and 0x80100000 name the same RAM, but a candidate belongs to the segment it was
  // compiled for. The alias is counted and interpreted, and the call below through 0x80100000 runs
  // natively.
  EXPECT_EQ(dispatch(&v0, 0xA0100000u), 0);
  EXPECT_EQ(native_calls(), 0u);
  EXPECT_EQ(overlay_alias_interp_count(), 1u);
  EXPECT_EQ(dispatch(&v0, 0x80100000u), 1);
}

TEST_F(GuardTest, AMissIsRememberedUntilAGenerationMoves) {
  uint32_t v0 = 0;
  ASSERT_EQ(dispatch(&v0), 1);
  bus_write32(kRegion + 8, peek32(kRegion + 8) ^ 0x00010000u);
  EXPECT_EQ(dispatch(&v0), 0);
  // Taken after the first miss, so that the next dispatch can be shown to add no attempt.
  const int32_t attempts = reval_attempts();
  EXPECT_EQ(dispatch(&v0), 0);
  EXPECT_EQ(reval_attempts(), attempts) << "the second miss is answered by the negative cache";
  // A store to a watched page moves the validation generation.
  const int32_t vg = overlay_validation_gen();
  // Offset 0x800 is far from the changed word at offset 8, which stays wrong. The store still
  // forces one more attempt, because writes are tracked by page; that attempt misses too and is
  // remembered again.
  bus_write32(kRegion + 0x800, peek32(kRegion + 0x800) + 1);
  ASSERT_NE(overlay_validation_gen(), vg);
  EXPECT_EQ(dispatch(&v0), 0);
  EXPECT_EQ(reval_attempts(), attempts + 1);
  EXPECT_TRUE(overlay_negative_cached(kRegion));
  // At its all-ones value the generation wraps to 1 and empties the cache.
  overlay_validation_gen_set(-1);
  EXPECT_EQ(dispatch(&v0), 0);
  EXPECT_TRUE(overlay_negative_cached(kRegion));
  // From all ones the counter goes to 1, not 0.
  overlay_validation_gen_bump();
  EXPECT_EQ(overlay_validation_gen(), 1);
  // Returns to the generation at which the miss was recorded. Had the wrap only changed the
  // number, the old entry would match again here, so this proves the cache itself was emptied.
  overlay_validation_gen_set(-1);
  EXPECT_FALSE(overlay_negative_cached(kRegion)) << "the wrap forgot the entry made at the old generation";
  // A load (or rescan) moves the load generation.
  EXPECT_EQ(dispatch(&v0), 0);
  // Newly loaded shards could answer an address that missed before, so a remembered miss must not
  // outlive this counter's change either.
  overlay_load_gen_bump();
  EXPECT_FALSE(overlay_negative_cached(kRegion));
}

TEST_F(GuardTest, AnEntryTheShardDoesNotKnowBails) {
  uint32_t v0 = 0;
  ASSERT_EQ(dispatch(&v0), 1);
  const OverlayCandidate* c = overlay_candidate_at(overlay_exact_first(0x100000));
  ASSERT_NE(c, nullptr);
  CpuContext x;
  prime(x);
  // A marker in v0 that the function would overwrite if any of its code ran.
  x.gpr[2] = 0xDEAD;
  x.pc = 0x00100014u;  // inside the function, not one of its labels
  // Calls the shard's function directly, past the dispatcher and its guard, so the shard's own
  // entry switch has to turn the unknown address away.
  c->fn(&x);
  uint32_t value = 0;
  uint64_t count = 0;
  overlay_bail_stats(&value, nullptr, &count);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(value, 0x00100014u);
  EXPECT_EQ(x.gpr[2], 0xDEADu) << "nothing of the function ran";
}

TEST(GuardCodeCheck, TableOfWords) {
  // A plain TEST has no fixture, so the suite's setup is called by hand before guest RAM is used.
  guestmachine::CoreTest::SetUpTestSuite();
  // Each case is a whole code range. For the regimm opcode the rt field, bits 16 to 20, decides:
  // 0x04020002 holds 2 and is refused, 0x04100002 holds 16 (bltzal) and passes.
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    bool ok;
  } cases[] = {
      {"jr ra with its slot", {0x03E00008u, 0}, true},
      {"beq with its slot", {0x10000002u, 0, 0x03E00008u, 0}, true},
      {"beql", {0x50000002u, 0, 0x03E00008u, 0}, false},
      {"branch as the last word", {0, 0x10000002u}, false},
      {"branch in a delay slot", {0x10000002u, 0x10000002u, 0x03E00008u, 0}, false},
      {"regimm with rt 2", {0x04020002u, 0, 0x03E00008u, 0}, false},
      {"bltzal", {0x04100002u, 0, 0x03E00008u, 0}, true},
      {"coprocessor branch", {0x45000002u, 0, 0x03E00008u, 0}, false},
  };
  // Saves 0x40 bytes, or 16 words, while the longest case writes 4. A longer case needs a larger
  // copy here.
  std::vector<uint8_t> saved(g_ram_base + 0x100000, g_ram_base + 0x100040);
  const uint32_t size = g_ram_size;
  // Set so that the range at 0x100000 lies inside RAM, and put back after the loop because it is a
  // global other tests share.
  g_ram_size = 0x200000;
  for (const Case& c : cases) {
    std::memcpy(g_ram_base + 0x100000, c.words.data(), c.words.size() * 4);
    // The words are copied to the physical offset, but the check is given the guest address
    // 0x80100000 and a length in bytes.
    const uint32_t start = 0x80100000u, len = static_cast<uint32_t>(c.words.size() * 4);
    EXPECT_EQ(overlay_guard_code_check(&start, &len, 1), c.ok) << c.what;
  }
  g_ram_size = size;
  std::memcpy(g_ram_base + 0x100000, saved.data(), saved.size());
}

// A shard whose function stores into its own code: blacklisted at once, and
// never native again, also once its bytes are back.
TEST_F(OverlayTest, SelfModifyingStoreBlacklistsTheCandidate) {
  const uint32_t code[2] = {0x03E00008u, 0};
  poke32(kRegion, code[0]);
  poke32(kRegion + 4, code[1]);
  char ranges[64];
  // The CRC is taken over the same 8 bytes just poked into RAM, so the guard matches and the shard
  // may run at first.
  std::snprintf(ranges, sizeof ranges, "F 80100000 %08X\nR 80100000 8\n", crc32(code, sizeof code));
  const std::filesystem::path dll = tier_dir() / "00100000_00000001.dll";
  // The store goes to 0x80100004, the second of the two guarded words, so the function changes
  // bytes its own guard covers while it is running.
  ASSERT_TRUE(build_c_shard(dll, shard_boilerplate() +
                                     "EXPORT void func_80100000(CpuContext* ctx) {\n"
                                     "  bus_write32(0x80100004u, 0x12345678u);\n"
                                     "  ctx->pc = ctx->gpr[31];\n}\n"));
  qrtest::write_text(tier_dir() / "00100000_00000001.ranges", ranges);
  boot();
  uint32_t v0 = 0;
  // Still 1: the call that makes the store finishes natively, and the blacklisting affects later
  // calls.
  EXPECT_EQ(dispatch(&v0), 1) << overlay_last_message();
  EXPECT_EQ(std::string(overlay_last_message()), "blacklist self-mod entry 0x00100000 (write 0x00100004)");
  int32_t blacklists = 0;
  overlay_candidate_counts(nullptr, &blacklists, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(blacklists, 1);
  EXPECT_EQ(overlay_candidate_at(0)->state, 2);
  // Undoes the shard's store, so the bytes match the guard again. A candidate that was merely
  // stale would be revalidated now; the blacklisted one must not be, and the native call count
  // stays at 1.
  poke32(kRegion + 4, code[1]);
  ram_pages_mark_written(0x100004, 4);
  EXPECT_EQ(dispatch(&v0), 0);
  EXPECT_EQ(native_calls(), 1u);
}

}  // namespace
