// The porting path end to end, as docs/porting.md tells a porter to take it:
// a game.toml of a program the demo build knows nothing of (its seeds file
// empty), scripts/port building the program for it in a folder of its own
// and running it, then the seeds its run report gives and a second build
// that runs compiled what the first interpreted. The program reaches its work
// routines only through a table of pointers, so the first build cannot see
// them, and its printed sums must be the same both times and the host's.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "guest/tests/port/port_work.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

std::string text_of(const fs::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// What guest/tests/port/port_probe.c prints, computed on the host.
std::string expected_lines() {
  std::string out = "tty: port_probe: start\n";
  uint32_t total = 0;
  char line[96];
  for (uint32_t round = 0; round < 4; ++round) {
    const uint32_t a = port_mix(0x1234u + round, 50000u), b = port_square(round, 50000u);
    std::snprintf(line, sizeof line, "tty: port_probe: round %u %08x %08x\n", round, a, b);
    out += line;
    total ^= a + b;
  }
  std::snprintf(line, sizeof line, "tty: port_probe: total %08x\n", total);
  return out + line;
}

// The probe's own lines of a run's output, in order.
std::string probe_lines(const std::string& output) {
  std::istringstream in(output);
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("tty: port_probe: ", 0) == 0) out += line + "\n";
  return out;
}

struct PortRun {
  int status = -1;
  std::string output;
  nlohmann::json execution;
};

// scripts/port on the game, in the build folder of this test beside the
// suite's own (kept between runs, so that a second run of the suite builds
// only what changed).
PortRun port(const fs::path& build, const fs::path& toml) {
  fs::remove(build / "psx_last_run_report.json");
  const std::string cmd = "QR_PORT_BUILD_DIR=" + quote(build.string()) + " QR_RUN_SECONDS=240 " +
                          quote((fs::path(QR_SOURCE_DIR) / "scripts/port").string()) + " " + quote(toml.string()) +
                          " --headless 2>&1";
  const qrtest::CommandRun r = qrtest::run_command(cmd);
  PortRun p{r.status, r.output, {}};
  const nlohmann::json report = nlohmann::json::parse(text_of(build / "psx_last_run_report.json"), nullptr, false);
  if (report.is_object() && report.contains("execution")) p.execution = report["execution"];
  return p;
}

TEST(PortBuild, AGameOfItsOwnBuildsRunsAndTakesTheSeedsItsRunReportGives) {
  const fs::path work = std::string(QR_BUILD_DIR) + "-port-test";
  // A ';' in the folder's name and in the EXE's (named as on its disc), which
  // CMake would take for a list separator.
  const fs::path game = work / "my;game";
  fs::create_directories(game);
  // The game's folder is its own project root; its paths are relative to it.
  qrtest::write_text(game / ".gitignore", "");
  fs::copy_file(qrtest::guest_program("port_probe.exe"), game / "PROBE.EXE;1", fs::copy_options::overwrite_existing);
  const std::string disc = quote(qrtest::build_path("tools/discbuild/disc-build").string()) + " --exe " +
                           quote(qrtest::guest_program("port_probe.exe").string()) + " --out " +
                           quote((game / "probe.bin").string());
  ASSERT_EQ(qrtest::run_command(disc).status, 0) << disc;
  qrtest::write_text(game / "game.toml",
                     "[game]\nname = \"Port probe\"\nid = \"QRPP-00001\"\nexe = \"PROBE.EXE;1\"\ndisc = \"probe.bin\"\n"
                     "[runtime]\nbios_hle = false\n[recompiler]\nseeds = \"seeds.toml\"\n");
  qrtest::write_text(game / "seeds.toml", "# Nothing known yet about this program.\n");

  const PortRun first = port(work, game / "game.toml");
  ASSERT_EQ(first.status, 0) << first.output;
  const std::string want = expected_lines();
  EXPECT_EQ(probe_lines(first.output), want) << first.output;
  // The seedless translation says how it ran and where it stopped.
  EXPECT_NE(first.output.find("recomp: summary"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("mode: no seeds"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("calls through a register"), std::string::npos) << first.output;
  // The placed game.toml names the game's own files, wherever the program runs.
  const std::string placed = text_of(work / "app/game.toml");
  EXPECT_NE(placed.find((game / "PROBE.EXE;1").string()), std::string::npos) << placed;
  EXPECT_NE(placed.find((game / "probe.bin").string()), std::string::npos) << placed;

  // The routines behind the pointers ran interpreted, and the report names them.
  ASSERT_TRUE(first.execution.is_object()) << first.output;
  EXPECT_GT(first.execution["interpreted_share_ppm"].get<int64_t>(), 100000) << first.execution.dump();
  const nlohmann::json& entries = first.execution["interpreted_entries"];
  ASSERT_TRUE(entries.is_array() && !entries.empty()) << first.execution.dump();
  const std::string top = entries[0]["pc"].get<std::string>();
  EXPECT_GT(entries[0]["insns"].get<int64_t>(), 100000) << first.execution.dump();
  // They are in the EXE's text, not yet compiled: the script offers them as seeds.
  EXPECT_NE(first.output.find("   " + top + ": "), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("to compile them in: "), std::string::npos) << first.output;
  EXPECT_EQ(first.output.find("code made at run time"), std::string::npos) << first.output;

  // The seeds round trip: the report's entries into the seeds file, then the
  // same path once more.
  const std::string seeds = quote((work / "tools/recomp/recomp").string()) + " --game-toml " +
                            quote((game / "game.toml").string()) + " --report " +
                            quote((work / "psx_last_run_report.json").string()) + " --write-seeds " +
                            quote((game / "seeds.toml").string());
  const qrtest::CommandRun written = qrtest::run_command(seeds);
  ASSERT_EQ(written.status, 0) << written.output;
  const std::string seeds_text = text_of(game / "seeds.toml");
  EXPECT_NE(seeds_text.find("functions"), std::string::npos) << seeds_text;
  EXPECT_NE(seeds_text.find("reachable"), std::string::npos) << "the seedless mode is kept: " << seeds_text;

  const PortRun second = port(work, game / "game.toml");
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(probe_lines(second.output), want) << second.output;
  ASSERT_TRUE(second.execution.is_object()) << second.output;
  EXPECT_LE(second.execution["interpreted_share_ppm"].get<int64_t>(), 10000) << second.execution.dump();
  for (const nlohmann::json& e : second.execution["interpreted_entries"])
    EXPECT_NE(e["pc"].get<std::string>(), top) << "runs compiled now: " << second.execution.dump();
}

}  // namespace
