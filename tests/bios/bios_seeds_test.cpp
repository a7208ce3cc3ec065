// The recompiler takes the stock BIOS with its generated seeds file, and every
// address the call tables hold is a function entry of its analysis (so a call
// through a table never misses the generated code).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "bios/bios_layout.h"
#include "support/test_support.h"

namespace {

TEST(BiosSeeds, EveryTableTargetIsAFunctionOfTheAnalysis) {
  const std::string image = qrtest::build_path("bios/openbios.bin").string();
  char copies[160];
  std::snprintf(copies, sizeof copies, "--copy kernel,0x%X,0x%X,0x%X --copy shell,0x%X,0x%X,0x%X",
                BIOS_KERNEL_ROM - BIOS_ROM_BASE, BIOS_KERNEL_ROM - BIOS_ROM_BASE + (BIOS_KERNEL_END - BIOS_KERNEL_RAM),
                BIOS_KERNEL_RAM, BIOS_SHELL_ROM - BIOS_ROM_BASE, BIOS_SHELL_ROM - BIOS_ROM_BASE + 0x100,
                BIOS_SHELL_RAM);
  const qrtest::CommandRun run =
      qrtest::run_recomp("--bios '" + image + "' --seeds '" + qrtest::build_path("bios/openbios_seeds.toml").string() +
                         "' " + copies + " --list");
  const std::string& out = run.output;
  ASSERT_EQ(run.status, 0) << out;
  EXPECT_EQ(out.find("error"), std::string::npos) << out;

  std::set<uint32_t> keys;
  for (size_t pos = 0; (pos = out.find("function ", pos)) != std::string::npos; ++pos) {
    const size_t k = out.find(" key 0x", pos);
    if (k == std::string::npos) break;
    keys.insert(static_cast<uint32_t>(std::stoul(out.substr(k + 7, 8), nullptr, 16)));
  }
  ASSERT_FALSE(keys.empty());

  const std::vector<uint8_t> img = qrtest::read_file(image);
  auto rom_word = [&](uint32_t rom) {
    uint32_t w;
    std::memcpy(&w, img.data() + (rom - BIOS_ROM_BASE), 4);
    return w;
  };
  struct Table {
    uint32_t rom, count;
  } tables[] = {
      {BIOS_KERNEL_ROM + (BIOS_B0_TABLE - BIOS_KERNEL_RAM), BIOS_B0_COUNT},
      {BIOS_KERNEL_ROM + (BIOS_C0_TABLE - BIOS_KERNEL_RAM), BIOS_C0_COUNT},
  };
  for (const Table& t : tables) {
    for (uint32_t i = 0; i < t.count; ++i) {
      const uint32_t target = rom_word(t.rom + 4 * i);
      const uint32_t key = target < 0x10000 ? target : (target & 0x1FFFFFFFu);
      EXPECT_TRUE(keys.count(key)) << std::hex << "table 0x" << t.rom << " slot 0x" << i << " -> 0x" << target;
    }
  }
  // The stub at 0x80 leads to the exception entry, which must be compiled too.
  EXPECT_TRUE(keys.count(BIOS_KERNEL_RAM)) << "A0 dispatcher";
}

}  // namespace
