// Filling [game] image values that the file leaves out from the PS-X EXE
// header, with executables built by the guest kit.
#include <cstring>

#include "config_test_util.h"

using cfgtest::Project;
namespace fs = std::filesystem;

namespace {

uint32_t le_word(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void put_word(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string game_with(const std::string& keys) {
  return "[game]\nname = \"G\"\n" + keys + "[recompiler]\nseeds = \"s\"\n";
}

}  // namespace

TEST(ExeDetect, MissingImageValuesComeFromTheKitExecutable) {
  std::vector<uint8_t> exe = qrtest::read_file(qrtest::guest_program("checksum.exe"));
  ASSERT_GT(exe.size(), 2048u);
  // A stack word of our own at 0x38, and a different word at 0x30 that must
  // not be taken.
  put_word(exe, 0x38, 0x801FF000);
  put_word(exe, 0x30, 0x80123450);
  Project p;
  qrtest::write_file(p.root() / "MAIN.EXE", exe.data(), exe.size());
  const uint32_t code_size = le_word(exe, 0x1C);

  auto o = p.load_text(game_with("exe = \"MAIN.EXE\"\n"));
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.cfg.load_address, le_word(exe, 0x18));
  EXPECT_EQ(o.cfg.entry_pc, le_word(exe, 0x10));
  EXPECT_EQ(o.cfg.text_size, (code_size + 4095) / 4096 * 4096);
  EXPECT_NE(o.cfg.text_size, 0u);
  EXPECT_EQ(o.cfg.stack_base, 0x801FF000u);

  // Given keys win over the header; only the missing ones are detected.
  o = p.load_text(game_with("exe = \"MAIN.EXE\"\nload_address = \"80020000\"\nstack_base = \"801F0000\"\n"));
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.cfg.load_address, 0x80020000u);
  EXPECT_EQ(o.cfg.entry_pc, le_word(exe, 0x10));
  EXPECT_EQ(o.cfg.text_size, (code_size + 4095) / 4096 * 4096);
  EXPECT_EQ(o.cfg.stack_base, 0x801F0000u);

  // A zero stack word leaves the default stack.
  put_word(exe, 0x38, 0);
  qrtest::write_file(p.root() / "MAIN.EXE", exe.data(), exe.size());
  o = p.load_text(game_with("exe = \"MAIN.EXE\"\n"));
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.cfg.stack_base, 0x801FFFF0u);
}

TEST(ExeDetect, TextSizeIsRoundedUpToWholePages) {
  // 0x1234 bytes of code give 0x2000.
  std::vector<uint8_t> exe(2048 + 0x1234, 0);
  std::memcpy(exe.data(), "PS-X EXE", 8);
  put_word(exe, 0x10, 0x80010000);
  put_word(exe, 0x18, 0x80010000);
  put_word(exe, 0x1C, 0x1234);
  Project p;
  qrtest::write_file(p.root() / "G.EXE", exe.data(), exe.size());
  const auto o = p.load_text(game_with("rom = \"G.EXE\"\nload_address = \"80010000\"\n"));
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.cfg.text_size, 0x2000u);
  EXPECT_EQ(o.cfg.load_address, 0x80010000u);
}

TEST(ExeDetect, AnExecutableThatFailsValidationDetectsNothing) {
  // The kit's deliberately broken program (BSS over its own code).
  const std::vector<uint8_t> odd = qrtest::read_file(qrtest::guest_program("odd.exe"));
  Project p;
  qrtest::write_file(p.root() / "ODD.EXE", odd.data(), odd.size());
  auto o = p.load_text(game_with("exe = \"ODD.EXE\"\nload_address = \"80010000\"\n"));
  // The message says why.
  EXPECT_EQ(o.error.rfind("game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header: " +
                              (p.root() / "ODD.EXE").string() + ": BSS section [",
                          0),
            0u)
      << o.error;

  // With all four values given the executable is not needed at all.
  o = p.load_text(
      game_with("exe = \"ODD.EXE\"\nload_address = \"80010000\"\nentry_pc = \"80010010\"\ntext_size = \"3000\"\n"
                "stack_base = \"801FFF00\"\n"));
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.cfg.entry_pc, 0x80010010u);
  EXPECT_EQ(o.cfg.text_size, 0x3000u);
}
