// The recompiler driven by a game.toml: the EXE and the [recompiler] settings
// come from the file (read by the runtime's own loader), the configured
// function lists become entries, instruction patches are compiled in place of
// the EXE's words, and the code-range window follows [game].
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/psxexe.h"
#include "support/test_support.h"
#include "game_exe.h"

namespace {

using ToolRun = qrtest::CommandRun;
using qrtest::run_recomp;

using recomptest::text;

// A PS-X EXE at 0x80010000: a routine at 0x10000 and one at 0x10010 that
// nothing calls (a configured "hot" function).
void write_exe(const std::filesystem::path& path) {
  recomptest::write_game_exe(path, {
      0x24020001u,  // addiu v0, zero, 1
      0x24030002u,  // addiu v1, zero, 2 (the patch site)
      0x03E00008u,  // jr ra
      0x00000000u,  //
      0x24020005u,  // 0x10010: addiu v0, zero, 5
      0x03E00008u,  // jr ra
      0x00000000u,  //
      0x00000000u,
  });
}

const char kGame[] = "[game]\nname = \"t\"\nexe = \"bin/MAIN.EXE\"\n";

TEST(RecompGameToml, SettingsComeFromTheGameToml) {
  qrtest::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  write_exe(dir / "bin/MAIN.EXE");
  qrtest::write_text(dir / "seeds.toml", "flavour = \"game\"\n");
  qrtest::write_text(dir / "game.toml", std::string(kGame) +
                                            "[recompiler]\nseeds = \"seeds.toml\"\nhot_funcs = [\"0x80010010\"]\n"
                                            "[[recompiler.patch]]\nid = \"v1\"\naddress = \"0x80010004\"\n"
                                            "expected = \"0x24030002\"\nreplacement = \"0x24030003\"\n");
  const ToolRun r = run_recomp("--game-toml " + (dir / "game.toml").string());
  ASSERT_EQ(r.status, 0) << r.output;
  // out_dir defaults to "generated" under the project root; the stem is the EXE's name.
  const std::filesystem::path out = dir / "generated";
  ASSERT_TRUE(std::filesystem::exists(out / "MAIN_funcs.h")) << r.output;
  const std::string funcs = text(out / "MAIN_funcs.h");
  EXPECT_NE(funcs.find("void fn_00010010(CpuContext* ctx);"), std::string::npos) << "hot function is an entry";
  const std::string code = text(out / "MAIN_000.c");
  EXPECT_NE(code.find("00010004: 24030003"), std::string::npos) << "the replacement is compiled";
  EXPECT_EQ(code.find("24030002"), std::string::npos);
  // The range window: the pages of load_address and text_size (one page here),
  // the last two words of the unit's table.
  EXPECT_NE(text(out / "MAIN_dispatch.c").find("  0x00010000u, 0x00001000u\n};"), std::string::npos);
  // Command-line stem and folder win over the file's.
  const ToolRun r2 =
      run_recomp("--game-toml " + (dir / "game.toml").string() + " --stem other --out-dir " + dir.path().string());
  EXPECT_EQ(r2.status, 0) << r2.output;
  EXPECT_TRUE(std::filesystem::exists(dir / "other_dispatch.c"));
}

TEST(RecompGameToml, PatchMismatchAndConfigurationErrors) {
  qrtest::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  write_exe(dir / "bin/MAIN.EXE");
  qrtest::write_text(dir / "seeds.toml", "flavour = \"game\"\n");
  const std::string patch =
      "[[recompiler.patch]]\nid = \"v1\"\naddress = \"0x00010004\"\nexpected = \"0x11111111\"\n"
      "replacement = \"0x24030003\"\n";
  struct {
    std::string toml;
    int status;
    const char* message;
  } const cases[] = {
      {std::string(kGame) + "[recompiler]\nseeds = \"seeds.toml\"\n" + patch, 1,
       "patch 'v1' at 0x00010004 expects 0x11111111 but the EXE holds 0x24030002"},
      {std::string(kGame) + "[recompiler]\nseeds = \"seeds.toml\"\nstrict = false\n" + patch, 0, "patch skipped"},
      {std::string(kGame), 1, "missing [recompiler] block"},
      {std::string(kGame) + "[recompiler]\nseeds = \"seeds.toml\"\ndiscovery = \"Reachable\"\n", 1,
       "[recompiler].discovery must be 'whole-image' or 'reachable'"},
      {std::string(kGame) + "[recompiler]\nseeds = \"nope.toml\"\n", 1, "nope.toml"},
  };
  for (const auto& c : cases) {
    qrtest::write_text(dir / "game.toml", c.toml);
    const ToolRun r = run_recomp("--game-toml " + (dir / "game.toml").string());
    EXPECT_EQ(r.status, c.status) << c.toml << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.toml << "\n" << r.output;
  }
  // The skipped patch left the EXE's word in the code.
  EXPECT_NE(text(dir / "generated/MAIN_000.c").find("00010004: 24030002"), std::string::npos);
}

// A game.toml that leaves the image values to the EXE's header, over EXEs
// that cannot give them: each says what is wrong with the file, named by its
// path. The same file with every value given reaches the recompiler's own
// reading, which names it the same way.
TEST(RecompGameToml, AnExeThatCannotBeReadSaysWhatIsWrongWithIt) {
  qrtest::TempDir dir;
  qrtest::write_text(dir / ".gitignore", "");
  qrtest::write_text(dir / "seeds.toml", "");
  const std::string exe = (dir / "G.EXE").string();
  // A header of code size `size` loaded and entered at `load`.
  auto header = [](uint32_t load, uint32_t size, const char* magic = "PS-X EXE") {
    std::vector<uint8_t> b(2048, 0);
    std::memcpy(b.data(), magic, 8);
    auto put = [&](size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); };
    put(0x10, load);
    put(0x18, load);
    put(0x1C, size);
    return b;
  };
  auto with_payload = [](std::vector<uint8_t> b, size_t n) {
    b.resize(b.size() + n, 0);
    return b;
  };
  std::string passwd_fault;
  (void)psxexe_load_file("/etc/passwd", passwd_fault);
  struct {
    const char* name;
    std::vector<uint8_t> bytes;  // written to G.EXE, unless `link` is set
    const char* link;            // G.EXE is a link to this file
    size_t sparse_size;          // the file grows to this size with a hole (0: as written)
    std::string fault;           // what follows "G.EXE: "
  } const cases[] = {
      {"empty", {}, nullptr, 0, "File too small: 0 bytes (minimum 2052 bytes)"},
      {"truncated", with_payload(header(0x80010000u, 0x1000), 0x800), nullptr, 0,
       "File size mismatch: header specifies 6144 bytes total (2048 + 4096), got 4096"},
      {"huge", header(0x80000000u, 0x800000), nullptr, 1u << 30,
       "File size mismatch: header specifies 8390656 bytes total (2048 + 8388608), got 1073741824"},
      {"bad magic", with_payload(header(0x80010000u, 4, "PS-X EXF"), 4), nullptr, 0,
       "Invalid magic identifier. Expected 'PS-X EXE', got 'PS-X EXF'"},
      {"lying size", with_payload(header(0x80010000u, 0x1000000), 4), nullptr, 0,
       "Suspicious file size: 16777216 bytes (> 8 MiB main-RAM window)"},
      {"lying address", with_payload(header(0x1F000000u, 4), 4), nullptr, 0,
       "Invalid load address 0x1F000000. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, KSEG0 "
       "0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF"},
      {"lying end", with_payload(header(0x807FF000u, 0x2000), 0x2000), nullptr, 0,
       "Load region overflows RAM: 0x807FF000-0x80801000 (beyond 0x80800000)"},
      {"a link to a system file", {}, "/etc/passwd", 0, " (a link to /etc/passwd): " + passwd_fault},
  };
  const std::string values =
      "load_address = \"80010000\"\nentry_pc = \"80010000\"\ntext_size = \"1000\"\n"
      "stack_base = \"801FFFF0\"\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(exe);
    if (c.link) {
      std::filesystem::create_symlink(c.link, exe);
    } else {
      qrtest::write_file(exe, c.bytes.data(), c.bytes.size());
      if (c.sparse_size) std::filesystem::resize_file(exe, c.sparse_size);
    }
    const std::string fault = exe + (c.link ? "" : ": ") + c.fault;
    for (const bool given : {false, true}) {
      qrtest::write_text(dir / "game.toml", std::string("[game]\nname = \"t\"\nexe = \"G.EXE\"\n") +
                                                (given ? values : "") + "[recompiler]\nseeds = \"seeds.toml\"\n");
      const ToolRun r = run_recomp("--game-toml " + (dir / "game.toml").string());
      EXPECT_EQ(r.status, 1) << r.output;
      const std::string want =
          given ? "recomp: " + fault + "\n"
                : "recomp: game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header: " +
                      fault + "\n";
      EXPECT_EQ(r.output, want);
    }
  }
}

}  // namespace
