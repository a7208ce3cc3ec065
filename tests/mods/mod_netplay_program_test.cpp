// Netplay with mods in the real program: a vanilla session clears the
// player's mods, and a session that negotiates content refuses a plan no peer
// could verify. The netplay library is absent, so each run ends at the start
// of the session; what the mod step said comes first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/program_fixture.h"
#include "mods_fixture.h"
#include "support/test_support.h"

namespace {

using startuptest::ProgramDir;
using startuptest::RunResult;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

void place_stock_bios(const ProgramDir& dir) {
  const std::vector<uint8_t> image = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  std::filesystem::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", image.data(), image.size());
}

std::string demo_game(const ProgramDir& dir, const std::string& extra) {
  const std::vector<uint8_t> base = qrtest::read_file(qrtest::build_path("app/game.toml"));
  qrtest::write_text(dir / "game.toml", std::string(base.begin(), base.end()) + "\n" + extra);
  return (dir / "game.toml").string();
}

// A package beside the program, on by default.
void add_package(const ProgramDir& dir, const std::string& target_extra) {
  const std::filesystem::path folder = dir / "mods/installed/extra/1.0.0";
  std::filesystem::create_directories(folder);
  qrtest::write_text(folder / "manifest.toml",
                     "format_version = 9\nid = \"extra\"\nversion = \"1.0.0\"\nname = \"Extra\"\n\n[[target]]\n"
                     "game_id = \"QRDM-00001\"\n" +
                         target_extra + modstest::feature("on", true));
}

TEST(ModNetplayProgram, AVanillaSessionClearsThePlayersMods) {
  ProgramDir dir;
  place_stock_bios(dir);
  add_package(dir, "");
  const RunResult r = dir.run({"--headless", "--netplay", "--game", demo_game(dir, "")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(has(r.out, "quillrune: mods cleared for netplay (vanilla session)\n")) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "netplay start failed")) << r.err;
  EXPECT_FALSE(has(r.out, "applied mod plan")) << r.out;
}

TEST(ModNetplayProgram, NegotiationRefusesAPlanNoPeerCanVerify) {
  ProgramDir dir;
  place_stock_bios(dir);
  // The package resolves only against this disc's hash, which peers leave out.
  add_package(dir, "disc_sha256 = \"" + std::string(64, '0') + "\"\n");
  const RunResult r =
      dir.run({"--headless", "--netplay", "--game", demo_game(dir, "[netplay]\ncontent_negotiation = true\n")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(has(r.err, "quillrune: cannot apply netplay mods: ")) << r.err;
  EXPECT_FALSE(has(r.err, "netplay start failed")) << r.err;
  // Without the package the same session negotiates an empty plan and goes on to the start.
  std::filesystem::remove_all(dir / "mods/installed/extra");
  const RunResult s =
      dir.run({"--headless", "--netplay", "--game", demo_game(dir, "[netplay]\ncontent_negotiation = true\n")});
  EXPECT_FALSE(has(s.err, "cannot apply netplay mods")) << s.err;
  EXPECT_TRUE(has(s.err, "netplay start failed")) << s.err;
}

}  // namespace
