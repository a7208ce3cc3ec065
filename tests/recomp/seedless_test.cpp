// An EXE that comes without seeds: a game.toml whose seeds file sets nothing
// and that leaves strict and discovery alone is translated from what its
// entry reaches, words that do not decode leave to the dispatcher, and the
// summary says so and lists where the analysis stopped. A game.toml or seeds
// file that sets anything keeps the defaults, and their errors. The entries a
// run report lists come back as function entries, or into a seeds file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "game_exe.h"

namespace {

using qrtest::run_recomp;

using recomptest::text;

// A PS-X EXE at 0x80010000: the entry calls 0x80010020 and then through t9;
// the callee holds a word no R3000 decodes and jumps through t0; a routine at
// 0x80010040 that nothing calls (a run report's entry); then text.
void write_exe(const std::filesystem::path& path) {
  recomptest::write_game_exe(path, {
      0x0C004008u,  // 0x80010000: jal 0x80010020
      0x00000000u,  //
      0x0320F809u,  // jalr t9
      0x00000000u,  //
      0x03E00008u,  // jr ra
      0x00000000u,  //
      0x00000000u, 0x00000000u,
      0x70000000u,  // 0x80010020: primary opcode 0x1C
      0x01000008u,  // jr t0
      0x00000000u,  //
      0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u,
      0x24020007u,  // 0x80010040: addiu v0, zero, 7
      0x03E00008u,  // jr ra
      0x00000000u,  //
      0x6C6C6548u,  // "Hello, world" and more text the entry never reaches
      0x77202C6Fu, 0x646C726Fu, 0xFFFFFFFFu, 0x7C7C7C7Cu,
  });
}

struct Game {
  qrtest::TempDir dir;
  explicit Game(const std::string& recompiler, const std::string& seeds) {
    qrtest::write_text(dir / ".gitignore", "");
    write_exe(dir / "MAIN.EXE");
    qrtest::write_text(dir / "seeds.toml", seeds);
    qrtest::write_text(dir / "game.toml",
                       "[game]\nname = \"t\"\nexe = \"MAIN.EXE\"\n[recompiler]\nseeds = \"seeds.toml\"\n"
                       "out_dir = \"out\"\n" +
                           recompiler);
  }
  std::string toml() const { return (dir / "game.toml").string(); }
};

TEST(RecompSeedless, AnExeWithoutSeedsTranslatesAndTheSummarySaysWhereItStopped) {
  // Seeds files that set nothing: empty, comments only, the default flavour
  // and empty lists.
  for (const char* seeds : {"", "# nothing yet\n", "flavour = \"game\"\nfunctions = []\n"}) {
    Game g("", seeds);
    const qrtest::CommandRun r = run_recomp("--game-toml " + g.toml() + " --summary " + (g.dir / "s.txt").string());
    ASSERT_EQ(r.status, 0) << seeds << "\n" << r.output;
    EXPECT_EQ(r.output.find("warning: unknown instruction"), std::string::npos) << "the summary lists it: " << r.output;
    const std::string s = text(g.dir / "s.txt");
    EXPECT_NE(s.find("mode: no seeds"), std::string::npos) << s;
    EXPECT_NE(s.find("compiled: 2 functions (0 group functions), 9 instructions"), std::string::npos) << s;
    // 9 of the 512 words of the text segment.
    EXPECT_NE(s.find("text reached: 9 of 512 words (1.8 %)"), std::string::npos) << s;
    EXPECT_NE(s.find("words not decoded: 1 reached"), std::string::npos) << s;
    EXPECT_NE(s.find("0x80010020: word 0x70000000"), std::string::npos) << s;
    EXPECT_NE(s.find("jr at 0x80010024"), std::string::npos) << s;
    EXPECT_NE(s.find("jalr at 0x80010008"), std::string::npos) << s;
    EXPECT_NE(r.output.find("recomp: summary"), std::string::npos) << "printed as well: " << r.output;
    // The word that does not decode leaves to the dispatcher; the text after
    // the code is no function.
    EXPECT_TRUE(std::filesystem::exists(g.dir / "out/MAIN_funcs.h")) << r.output;
    EXPECT_EQ(text(g.dir / "out/MAIN_funcs.h").find("fn_00010040"), std::string::npos);
  }
}

TEST(RecompSeedless, AGameTomlOrSeedsFileThatSetsAnythingKeepsTheDefaults) {
  struct Case {
    const char* recompiler;
    const char* seeds;
  };
  // Each keeps strict translation on, so the word that does not decode is an error.
  for (const Case& c : {Case{"strict = true\n", ""}, Case{"discovery = \"reachable\"\n", ""},
                        Case{"", "functions = [0x80010000]\n"}, Case{"", "strict = true\n"}}) {
    Game g(c.recompiler, c.seeds);
    const qrtest::CommandRun r = run_recomp("--game-toml " + g.toml());
    EXPECT_EQ(r.status, 1) << c.recompiler << c.seeds << "\n" << r.output;
    EXPECT_NE(r.output.find("error: unknown instruction 0x70000000 at 0x80010020"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("mode: no seeds"), std::string::npos) << r.output;
  }
}

// A routine reached only by a jump out of its caller (a tail call, as gcc
// makes a call in return position) is reached code: it is compiled as a
// function of its own, as a called one is, before and after the caller.
TEST(RecompSeedless, TailCalledRoutinesAreCompiledAsFunctions) {
  qrtest::TempDir dir;
  qrtest::write_text(dir / ".gitignore", "");
  recomptest::write_game_exe(dir / "MAIN.EXE", {
      0x0C004008u,  // 0x80010000: jal 0x80010020
      0x00000000u,  //
      0x08004010u,  // j 0x80010040 (the caller's return, through the callee)
      0x00000000u,  //
      0x24030005u,  // 0x80010010: addiu v1, zero, 5
      0x03E00008u,  // jr ra
      0x00000000u,  //
      0x00000000u,
      0x08004004u,  // 0x80010020: j 0x80010010
      0x00000000u,  //
      0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u,
      0x24020007u,  // 0x80010040: addiu v0, zero, 7
      0x03E00008u,  // jr ra
      0x00000000u,  //
      0x6C6C6548u,  // text nothing reaches
  });
  qrtest::write_text(dir / "seeds.toml", "");
  qrtest::write_text(dir / "game.toml",
                     "[game]\nname = \"t\"\nexe = \"MAIN.EXE\"\n[recompiler]\nseeds = \"seeds.toml\"\nout_dir = \"out\"\n");
  const qrtest::CommandRun r = run_recomp("--game-toml " + (dir / "game.toml").string() + " --summary " +
                                          (dir / "s.txt").string());
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string funcs = text(dir / "out/MAIN_funcs.h");
  for (const char* fn : {"fn_00010000", "fn_00010010", "fn_00010020", "fn_00010040"})
    EXPECT_NE(funcs.find(std::string("void ") + fn + "(CpuContext* ctx);"), std::string::npos) << fn << "\n" << funcs;
  EXPECT_NE(text(dir / "s.txt").find("compiled: 4 functions"), std::string::npos) << text(dir / "s.txt");
}

TEST(RecompSeedless, RunReportEntriesBecomeFunctionsAndASeedsFile) {
  Game g("", "# kept\nflavour = \"game\"\n");
  // The report names physical PCs, as the runtime records them; one lies
  // outside the EXE and is left out, and one (a block of the entry's
  // function, 0x00010008 after its first call) is compiled already: both are
  // code the program made at run time, for which a seed does nothing.
  qrtest::write_text(
      g.dir / "report.json",
      "{\"execution\": {\"interpreted_insns\": 9, \"compiled_game_insns\": 1, \"interpreted_share_ppm\": "
      "900000, \"interpreted_entries\": [{\"pc\":\"0x00010040\",\"insns\":9,\"runs\":3},"
      "{\"pc\":\"0x00190000\",\"insns\":1,\"runs\":1},{\"pc\":\"0x00010008\",\"insns\":1,\"runs\":1}]}}");
  const std::string report = " --report " + (g.dir / "report.json").string();
  const qrtest::CommandRun r = run_recomp("--game-toml " + g.toml() + report);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(text(g.dir / "out/MAIN_funcs.h").find("void fn_00010040(CpuContext* ctx);"), std::string::npos);
  EXPECT_NE(r.output.find("2 entries from run reports"), std::string::npos) << r.output;

  const std::string seeds = (g.dir / "seeds.toml").string();
  const qrtest::CommandRun w = run_recomp("--game-toml " + g.toml() + report + " --write-seeds " + seeds);
  ASSERT_EQ(w.status, 0) << w.output;
  // The file as it was, then the entry in the EXE's own address form (the one
  // outside the EXE left out); it now sets something, so it carries the
  // seedless mode itself and the next translation still takes the text after
  // the code for no code.
  const std::string written = text(g.dir / "seeds.toml");
  EXPECT_EQ(written,
            "# kept\nflavour = \"game\"\nfunctions = [0x80010040]\ndiscovery = \"reachable\"\nstrict = false\n");
  EXPECT_NE(w.output.find("recomp: 0x00190000: outside the EXE's text: code made at run time\n"), std::string::npos)
      << w.output;
  EXPECT_NE(w.output.find("recomp: 0x00010008: compiled already, yet it ran interpreted: code the program changed at "
                          "run time\n"),
            std::string::npos)
      << w.output;
  EXPECT_NE(w.output.find("native overlays"), std::string::npos) << w.output;
  EXPECT_NE(w.output.find(": 1 function entries from 1 run report(s)"), std::string::npos) << w.output;
  const qrtest::CommandRun again = run_recomp("--game-toml " + g.toml() + " --summary " + (g.dir / "s.txt").string());
  ASSERT_EQ(again.status, 0) << written << "\n" << again.output;
  EXPECT_NE(text(g.dir / "out/MAIN_funcs.h").find("void fn_00010040(CpuContext* ctx);"), std::string::npos);
  EXPECT_NE(text(g.dir / "s.txt").find("reachable discovery, non-strict"), std::string::npos) << text(g.dir / "s.txt");
  // Written twice, the entry is listed once.
  ASSERT_EQ(run_recomp("--game-toml " + g.toml() + report + " --write-seeds " + seeds).status, 0);
  const std::string twice = text(g.dir / "seeds.toml");
  EXPECT_EQ(twice.find("0x80010040"), twice.rfind("0x80010040")) << twice;

  const qrtest::CommandRun bad = run_recomp("--game-toml " + g.toml() + " --report " + g.toml());
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.output.find("not a run report"), std::string::npos) << bad.output;
}

}  // namespace
