// The real program running a guest that loads two overlays from its disc (by
// CD-ROM reads and DMA channel 3) into one region:
// from a cache holding a native shard of each, the overlays run natively and
// the guest ends with the result of the run with native overlays off; an
// overlay whose bytes differ from what its shard was compiled from runs in
// the interpreter.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "config/game_config.h"
#include "guest/tests/overlay/overlay_loop.h"
#include "app/program_fixture.h"

namespace {

using startuptest::ProgramDir;
using startuptest::RunResult;
namespace fs = std::filesystem;

const char kSummary[] = "quillrune: native overlays: ";

// The program on a disc with the overlays' files in its root directory (A's
// bytes from the file given, else the build's).
void place_program(const ProgramDir& dir, const fs::path& exe, const fs::path& overlay_a = {}) {
  const std::vector<uint8_t> image = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  fs::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", image.data(), image.size());
  const fs::path a = overlay_a.empty() ? qrtest::build_path("guest/overlay/ovl_a.bin") : overlay_a;
  const std::string cmd = startuptest::quote(qrtest::build_path("tools/discbuild/disc-build").string()) + " --exe " +
                          startuptest::quote(exe.string()) + " --out " +
                          startuptest::quote((dir / "game.bin").string()) + " --file " OVL_FILE_A "=" +
                          startuptest::quote(a.string()) + " --file " OVL_FILE_B "=" +
                          startuptest::quote(qrtest::build_path("guest/overlay/ovl_b.bin").string()) +
                          " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  qrtest::write_text(dir / "game.toml", startuptest::game_toml("[runtime]\noverlay_cache = true\n", "game.bin"));
}

// The cache folder this game.toml's runtime reads: its hash is the
// configuration's own.
fs::path shard_dir(const ProgramDir& dir) {
  const GameConfig cfg = cfg_load_game_toml(dir / "game.toml");
  char leaf[64];
  std::snprintf(leaf, sizeof leaf, "cg18_0bea7895_gc%08x_f2", cfg_game_config_hash(cfg));
  return dir / ("cache/SLUS-00001/gcc/linux-x64/" + std::string(leaf));
}

void place_shard(const fs::path& cache, char overlay, const std::string& tag) {
  fs::create_directories(cache);
  const std::string name = "00100000_0000000" + tag;
  const std::string o(1, overlay);
  fs::copy_file(qrtest::build_path("guest/overlay/shard_" + o + ".gcc.dll"), cache / (name + ".dll"),
                fs::copy_options::overwrite_existing);
  fs::copy_file(qrtest::build_path("guest/overlay/gen_" + o + "/ovl_" + o + ".ranges"), cache / (name + ".ranges"),
                fs::copy_options::overwrite_existing);
}

struct Outcome {
  std::string result;  // the guest's printed result
  unsigned long long native = 0, interpreted = 0;
  int valid = 0, invalidations = 0, revalidations = 0, blacklists = 0;
  unsigned long long shadowed = 0, divergences = 0;
  std::string err;
};

Outcome run(const ProgramDir& dir, const std::string& env = "") {
  const RunResult r = dir.run_until({"--headless"}, kSummary, env, 240);
  Outcome o;
  o.err = r.err;
  const size_t at = r.err.find("overlay_loop: result ");
  if (at != std::string::npos) o.result = r.err.substr(at + 21, 8);
  const size_t s = r.err.find(kSummary);
  if (s != std::string::npos)
    std::sscanf(r.err.c_str() + s + sizeof kSummary - 1,
                "%llu native call(s), %llu interpreted, %d candidate(s) valid, %d invalidation(s), %d "
                "revalidation(s), %d self-mod blacklist(s), %llu shadowed, %llu divergence(s)",
                &o.native, &o.interpreted, &o.valid, &o.invalidations, &o.revalidations, &o.blacklists, &o.shadowed,
                &o.divergences);
  return o;
}

constexpr unsigned long long kCallsPerOverlay = OVL_ROUNDS * OVL_CALLS;

TEST(NativeOverlayRun, ShardsRunNativelyWithTheInterpretersResult) {
  ProgramDir dir;
  place_program(dir, qrtest::guest_program("overlay_loop.exe"));
  const fs::path cache = shard_dir(dir);
  place_shard(cache, 'a', "A");
  place_shard(cache, 'b', "B");

  const Outcome off = run(dir, "PSX_OVERLAY_NATIVE_OFF=1");
  ASSERT_EQ(off.result.size(), 8u) << off.err;
  EXPECT_EQ(off.native, 0u) << off.err;

  const Outcome on = run(dir);
  EXPECT_EQ(on.result, off.result) << on.err;
  EXPECT_EQ(on.native, 2 * kCallsPerOverlay) << on.err;
  // A guard is checked when its candidate is looked at. B's candidate leads
  // the chain of the region (loaded later, same tier): every load of A breaks
  // B's guard (and the first load of B broke A's), and every load of B makes
  // B valid again, as the second load of A did for A; after that A's guard
  // holds at each look, B's bytes having come and gone in between.
  EXPECT_EQ(on.invalidations, OVL_ROUNDS) << on.err;
  EXPECT_EQ(on.revalidations, OVL_ROUNDS) << on.err;
  EXPECT_EQ(on.blacklists, 0) << on.err;
  EXPECT_TRUE(fs::exists(cache / ".abi_0002001e.ok")) << "the preflight marks a directory it has checked";

  // Shadowed: each candidate's first 32 calls run in the interpreter and are
  // compared with a native run of the same call (registers, load-delay state
  // and cycles, from the same instruction cache); with no difference found
  // the candidate is trusted and its later calls run natively.
  const Outcome diff = run(dir, "PSX_OVERLAY_DIFF=1");
  EXPECT_EQ(diff.result, off.result) << diff.err;
  EXPECT_EQ(diff.divergences, 0u) << diff.err;
  EXPECT_EQ(diff.shadowed, 2u * 32u) << diff.err;
  EXPECT_EQ(diff.native, 2 * kCallsPerOverlay - 2u * 32u) << diff.err;
}

// One changed byte of overlay A's file on the disc: A's shard no longer
// matches the guest's bytes and every call of A is interpreted; B still runs
// natively.
TEST(NativeOverlayRun, ChangedGuestByteFallsBackToTheInterpreter) {
  std::vector<uint8_t> a = qrtest::read_file(qrtest::build_path("guest/overlay/ovl_a.bin"));
  ASSERT_GE(a.size(), 16u);
  // The return's delay slot (its last word, a nop) becomes "addu t9, zero,
  // zero": a word with no effect on the result, so only the guard sees it.
  const auto last = a.end() - 4;
  const bool changed = last[0] == 0 && last[1] == 0 && last[2] == 0 && last[3] == 0;
  last[0] = 0x21;
  last[1] = 0xC8;
  ASSERT_TRUE(changed);
  ProgramDir dir;
  const fs::path patched = dir / "ovl_a_patched.bin";
  qrtest::write_file(patched, a.data(), a.size());
  place_program(dir, qrtest::guest_program("overlay_loop.exe"), patched);
  const fs::path cache = shard_dir(dir);
  place_shard(cache, 'a', "A");
  place_shard(cache, 'b', "B");

  const Outcome off = run(dir, "PSX_OVERLAY_NATIVE_OFF=1");
  ASSERT_EQ(off.result.size(), 8u) << off.err;
  const Outcome on = run(dir);
  EXPECT_EQ(on.result, off.result) << on.err;
  EXPECT_EQ(on.native, kCallsPerOverlay) << "only overlay B runs natively\n" << on.err;
  EXPECT_GE(on.interpreted, kCallsPerOverlay) << on.err;
}

}  // namespace
