// Seeds that cannot form a BIOS module end the recompiler's run with exit
// status 1 and a message naming the problem, and nothing is written.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

using ToolRun = qrtest::CommandRun;
using qrtest::run_recomp;

TEST(BiosModuleCli, SeedsThatCannotFormAModuleAreErrors) {
  qrtest::TempDir dir;
  const std::string image = qrtest::build_path("generated/fixtures/bios_mod.bin").string();
  // These are top-level TOML keys with no table header after them, so each case's seeds can simply
  // be appended as further keys.
  const char* functions = "flavour = \"bios\"\nfunctions = [0xbfc00800, 0xbfc01000, 0xbfc01020, 0xbfc01060]\n";
  // The kernel copy puts image offsets 0x1000 to 0x1100 at 0x500 to 0x600, so a patch at 0x700
  // misses it, while one ending at 0x600 fits but has no function to continue at. The thunk at
  // offset 0x900 is just past the shell's half-open range 0x800 to 0x900.
  struct {
    const char* seeds;
    const char* message;
  } const cases[] = {
      {"kernel_patch_ranges = [[0x700, 0x708]]\n", "[0x00000700, 0x00000708) lies outside the kernel copy"},
      {"kernel_patch_ranges = [[0x5FC, 0x600]]\n", "no compiled code starts at its end (0x00000600)"},
      {"miss_thunks = [0xbfc00900]\n", "miss thunk 0xBFC00900 lies outside the image's code regions"},
      {"image_id = \"\"\n", "image_id must be a text of 1 to 64 characters"},
      {"image_id = \"A\\nB\"\n", "image_id must be printable ASCII"},
      {"bundled = \"yes\"\n", "bundled must be true or false"},
  };
  for (const auto& c : cases) {
    qrtest::write_text(dir / "m.toml", std::string(functions) + c.seeds);
    const ToolRun r = run_recomp("--raw " + image + " --base 0xbfc00000 --seeds " + (dir / "m.toml").string() +
                                 " --copy kernel,0x1000,0x1100,0x500 --copy shell,0x800,0x900,0x80030000 --out-dir " +
                                 dir.path().string() + " --stem m");
    EXPECT_EQ(r.status, 1) << c.seeds << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.seeds << "\n" << r.output;
    // All cases share one output folder, so a file written by one of them would also fail the
    // checks of those after it.
    EXPECT_FALSE(std::filesystem::exists(dir / "m_dispatch.c")) << c.seeds;
    EXPECT_FALSE(std::filesystem::exists(dir / "m_funcs.h")) << c.seeds;
  }
}

}  // namespace
