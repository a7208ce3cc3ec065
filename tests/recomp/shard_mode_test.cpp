// The recompiler's shard mode keeps the run segment in every PC the code
// names: a shard runs where the game loaded the overlay (KSEG0), so the link
// registers it writes, the PCs it hands on, its resume points and the cache
// lines it tests are those the interpreter makes of the same bytes. Game code
// of the image names physical PCs instead.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/test_support.h"

namespace {

// Every literal of the forms that name a PC in the generated unit.
std::vector<uint32_t> pc_literals(const std::string& c) {
  static const std::regex re(
      R"((?:ctx->gpr\[31\] = |ctx->pc = |case |gen_fetch_hook_run\(ctx, |gen_fast_line_hit\(&run, )0x([0-9A-F]{8})u)");
  std::vector<uint32_t> out;
  for (std::sregex_iterator it(c.begin(), c.end(), re), end; it != end; ++it)
    out.push_back(static_cast<uint32_t>(std::stoul((*it)[1].str(), nullptr, 16)));
  return out;
}

TEST(ShardMode, CodeNamesRunAddressesAndImageCodePhysicalOnes) {
  qrtest::TempDir dir;
  const std::string exe = qrtest::guest_program("core_calls.exe").string();
  for (const bool shard : {true, false}) {
    SCOPED_TRACE(shard ? "shard" : "image");
    const std::string out = (dir / (shard ? "shard" : "image")).string();
    const qrtest::CommandRun r =
        qrtest::run_recomp("--exe '" + exe + "' --out-dir '" + out + "' --stem calls --split 1" +
                           (shard ? " --shard --prefix calls_" : ""));
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<uint8_t> text = qrtest::read_file(std::filesystem::path(out) / "calls_000.c");
    const std::vector<uint32_t> pcs = pc_literals(std::string(text.begin(), text.end()));
    ASSERT_GT(pcs.size(), 20u);
    size_t links = 0;
    for (uint32_t pc : pcs) {
      if (pc == 0) {  // the program's own jump to PC 0
        ++links;
        continue;
      }
      EXPECT_EQ(pc & 0xE0000000u, shard ? 0x80000000u : 0u) << std::hex << pc;
      links += (pc & 0x1FFFFFFFu) >= 0x10000u;
    }
    EXPECT_EQ(links, pcs.size());
  }
}

}  // namespace
