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

}  // namespace
