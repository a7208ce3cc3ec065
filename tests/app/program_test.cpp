// The built program started as a child process: information options, the
// audit's result, and every start-up refusal with its message and status.
#include <gtest/gtest.h>

#include <fstream>

#include "app/host_keymap.h"
#include "bios/bios_layout.h"
#include "diag/freeze.h"
#include "program_fixture.h"

using startuptest::blank_card_fault;
using startuptest::game_toml;
using startuptest::ProgramDir;
using startuptest::RunResult;

namespace {

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t count_lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

void write_blank_file(const std::filesystem::path& p, size_t size) {
  std::ofstream(p, std::ios::binary) << std::string(size, '\0');
}

TEST(ProgramInfo, RuntimeInfoPrintsOnlyTheBuildLine) {
  ProgramDir dir;
  // A port file that would export a value if it were read.
  qrtest::write_text(dir / "tolvane-port.ini", "fill=7\n");
  const RunResult r = dir.run({"--headless", "--tolvane-runtime-info", "--bios", "x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count_lines(r.out), 1u) << r.out;
  ASSERT_EQ(r.out.rfind("PS1_TOLVANE_BUILD:", 0), 0u) << r.out;
  const std::string digest = r.out.substr(18, r.out.size() - 19);
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
  EXPECT_EQ(r.err, "");
}

TEST(ProgramInfo, SettingsInfoListsSortedKeysAndTheEffectiveFill) {
  ProgramDir dir;
  qrtest::write_text(dir / "tolvane-port.ini", "# comment\nwidth=1280\r\naa=fxaa\nfill=0\naa=off\n=skipped\n");
  const RunResult r = dir.run({"--tolvane-settings-info"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "PS1_PGXP_HOOKS:1\nPS1_NATIVE_SETTINGS:1\naa=off\nfill=0\nwidth=1280\neffective_fill=0\n"))
      << r.out;

  // Without a file the export still puts the default fill in place.
  ProgramDir bare;
  const RunResult b = bare.run({"--tolvane-settings-info"}, "-u PS1_TOLVANE_FILL_SCREEN");
  EXPECT_EQ(b.status, 0);
  EXPECT_TRUE(has(b.out, "PS1_NATIVE_SETTINGS:1\neffective_fill=1\n")) << b.out;
}

TEST(ProgramInfo, StartupLinesGoToStandardError) {
  ProgramDir dir;
  const RunResult r = dir.run({"--headless"});
  EXPECT_TRUE(has(r.err, "quillrune: main() entered\nquillrune: execution=ENHANCED identity=")) << r.err;
}

TEST(ProgramAudit, NoFolderFails) {
  ProgramDir dir;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--audit-mod-plugins"},
                                               std::vector<std::string>{"--audit-mod-plugins", "--headless"}}) {
    const RunResult r = dir.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "mod plugin audit: 0 manifest(s), 0 declared id(s), ")) << r.out;
    EXPECT_TRUE(has(r.out, "mod plugin audit: FAIL\n")) << r.out;
  }
}

struct Refusal {
  const char* name;
  std::vector<std::string> args;
  std::string game;  // game.toml text beside the program, empty for none
  std::vector<std::string> err_parts;
};

class ProgramRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ProgramRefusal, EndsWithItsMessageAndStatusOne) {
  const Refusal& c = GetParam();
  ProgramDir dir;
  if (!c.game.empty()) qrtest::write_text(dir / "game.toml", c.game);
  write_blank_file(dir / "small.bin", 5);
  write_blank_file(dir / "disc.iso", 2352 * 20);
  qrtest::write_text(dir / "a-file", "x");
  std::vector<std::string> args;
  for (const std::string& a : c.args) {
    std::string v = a;
    const size_t at = v.find("@DIR@");
    if (at != std::string::npos) v.replace(at, 5, dir.path().string());
    args.push_back(v);
  }
  const RunResult r = dir.run(args);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  for (std::string part : c.err_parts) {
    const size_t at = part.find("@DIR@");
    if (at != std::string::npos) part.replace(at, 5, dir.path().string());
    EXPECT_TRUE(has(r.err, part)) << "missing: " << part << "\n" << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramRefusal,
    ::testing::Values(
        Refusal{"MissingAbsoluteGame",
                {"--headless", "--game", "@DIR@/nowhere/game.toml"},
                "",
                {"quillrune: failed to load --game @DIR@/nowhere/game.toml: "}},
        Refusal{"BrokenDefaultGameToml", {"--headless"}, "[game\n", {"quillrune: failed to load --game "}},
        Refusal{"NoDiscSelectedHeadless",
                {"--headless"},
                game_toml("", "missing.iso"),
                {"quillrune: headless \xE2\x80\x94 cannot prompt for 'Select Graywatch disc image (.cue / .bin / .img "
                 "/ .iso / .car / .chd)'.\n  Supply it on the command line:  --disc <path>   (or set it in "
                 "game.toml).\n",
                 "quillrune: no disc image selected; exiting.\n"}},
        Refusal{"DiscNotMountable",
                {"--headless", "--disc", "@DIR@/gone.cue"},
                game_toml(),
                {"Disc Image Not Found: ", "\n\nSelected path:\n", "gone.cue",
                 "quillrune: no disc image selected; exiting.\n"}},
        // A missing image of any kind is named as missing, not as undecodable.
        Refusal{
            "ChdThatDoesNotExist",
            {"--headless", "--disc", "@DIR@/gone.chd"},
            game_toml(),
            {"Disc Image Not Found: The disc image \"gone.chd\" does not exist.\n\nSelected path:\n@DIR@/gone.chd\n",
             "quillrune: no disc image selected; exiting.\n"}},
        // The disc the player names is the one that runs: without a game
        // configuration too, one that is missing or refused ends the run
        // there, before the BIOS step, instead of leaving the drive empty.
        Refusal{
            "MissingDiscWithoutAGame",
            {"--headless", "--disc", "@DIR@/gone.cue"},
            "",
            {"Disc Image Not Found: The disc image \"gone.cue\" does not exist.\n\nSelected path:\n@DIR@/gone.cue\n",
             "quillrune: no disc image selected; exiting.\n"}},
        Refusal{"RefusedDiscWithoutAGame",
                {"--headless", "--disc", "@DIR@"},
                "",
                {"cdrom: track file \"@DIR@\" is not a regular file; refused\n",
                 "Disc Image Not Found: Could not open the disc image or its CUE-referenced BIN file.",
                 "quillrune: no disc image selected; exiting.\n"}},
        Refusal{"StockBiosMissing",
                {"--headless"},
                "",
                {"Bundled BIOS Missing: This build ships its own BIOS (" BIOS_IMAGE_ID
                 "), but the bundled image is missing or "
                 "does not match.\n\nExpected next to the executable:\nbios/openbios.bin\n\nReinstall or rebuild.\n",
                 "quillrune: no BIOS selected; exiting.\n"}},
        Refusal{"BiosMismatch",
                {"--headless", "--bios", "small.bin"},
                game_toml("[runtime]\nopenbios = false\n"),
                {"Disc Image Warning: ",
                 "BIOS Mismatch: That BIOS (5 bytes, CRC32 C622F71D) is not an image this build was compiled "
                 "from.\n\nThis build accepts: (this build ships its own BIOS)\n\n",
                 "quillrune: no BIOS selected; exiting.\n"}},
        Refusal{"MemcardDirUnderAFile",
                {"--headless", "--memcard-dir", "a-file/cards"},
                "",
                {"quillrune: cannot create --memcard-dir ", "a-file/cards: "}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProgramStart, RelativeMemcardDirIsCreatedBesideTheExecutable) {
  ProgramDir dir;
  const RunResult r = dir.run({"--headless", "--memcard-dir", "saves/cards"});
  EXPECT_TRUE(has(r.out, "quillrune: CLI writable-state directory = " + (dir / "saves/cards").string() + "\n"))
      << r.out;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "saves/cards"));
}

TEST(ProgramStart, BrokenSettingsAreSetAsideAndTheRunGoesOn) {
  ProgramDir dir;
  qrtest::write_text(dir / "settings.toml", "[video\n");
  qrtest::write_text(dir / "settings.toml.bad", "old");
  const RunResult r = dir.run({"--headless"});
  EXPECT_TRUE(has(r.err, "Settings file ignored: settings.toml has a TOML syntax error")) << r.err;
  EXPECT_TRUE(has(r.err, "The broken file was preserved as:\n")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.toml"));
  const std::vector<uint8_t> bad = qrtest::read_file(dir / "settings.toml.bad");
  EXPECT_EQ(std::string(bad.begin(), bad.end()), "[video\n");
  // The run went on to the BIOS step.
  EXPECT_TRUE(has(r.err, "Bundled BIOS Missing")) << r.err;
}

TEST(ProgramStart, LoadedGameConfigLines) {
  ProgramDir dir;
  qrtest::write_text(dir / "game.toml", game_toml("[runtime]\nturbo_audio_sink = true\n"));
  std::ofstream(dir / "disc.iso", std::ios::binary) << std::string(2352 * 20, '\0');
  const RunResult r = dir.run({"--headless"}, "PSX_IDLE_SKIP=yes");
  EXPECT_TRUE(has(r.out, "quillrune: turbo_audio_sink enabled (opt-in)\n")) << r.out;
  EXPECT_FALSE(has(r.out, "is DEPRECATED")) << r.out;
  EXPECT_TRUE(has(r.out, "quillrune: idle_skip disabled (environment override)\n")) << r.out;
  EXPECT_TRUE(
      has(r.out, "quillrune: loaded game config " + (dir / "game.toml").string() + " (Graywatch, SLUS-00001)\n"))
      << r.out;
}

}  // namespace

namespace {

// Runs that get as far as the guest are stopped there: without a bootable
// disc the BIOS shell keeps polling the drive until the run is stopped
// (status 130, as after Ctrl+C).
const std::string kGuestRuns = "quillrune runtime: executing from PC=";

// The stock image the build made, placed beside the program copy.
void place_stock_bios(const ProgramDir& dir, bool altered) {
  std::vector<uint8_t> image = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  if (altered) image[0x100] ^= 0x01;
  std::filesystem::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", image.data(), image.size());
}

// What the freeze watchdog's heartbeat shows: the frame count, and the frames
// of the rounds its ring holds (the rounds counted toward its verdicts).
std::vector<uint64_t> heartbeat_ring_frames(const std::string& beat) {
  std::vector<uint64_t> frames;
  for (size_t at = beat.find("{\"wall\":"); at != std::string::npos; at = beat.find("{\"wall\":", at + 1)) {
    const size_t f = beat.find("\"frame\":", at);
    if (f != std::string::npos) frames.push_back(std::strtoull(beat.c_str() + f + 8, nullptr, 10));
  }
  return frames;
}

// Empty while the file is not there yet.

// A disc that does not boot (a text file given as the disc, a blank image) is
// told while the run goes on: the line comes once the BIOS has given up, and
// the run is then stopped by the test, as a player would close it. The
// no-disc screen only counts frames and polls the drive, which is no freeze:
// the run goes on until the watchdog has watched the screen for twice its
// window, and no freeze dump is written.
TEST(ProgramBoot, ADiscThatDoesNotBootIsToldWhileTheRunGoesOn) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"notes.txt", "These are my notes, not a disc.\n"}, {"blank.iso", std::string(2352 * 40, '\0')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramDir dir;
    place_stock_bios(dir, false);
    qrtest::write_text(dir / "game.toml", game_toml("", c.name));
    std::ofstream(dir / c.name, std::ios::binary) << c.bytes;
    const std::string told = "quillrune: the disc did not boot: the BIOS shows its no-disc screen until the run is stopped\n";
    const std::filesystem::path heartbeat = dir / "psx_freeze_heartbeat.json";
    bool screen_up = false, watched = false;
    uint64_t up_at = 0;
    startuptest::RunStop stop;
    stop.ready = [&] {
      if (!screen_up) {
        screen_up = has(qrtest::file_text(dir / "stdout.txt"), told);
        up_at = qrtest::heartbeat_frames(qrtest::file_text(heartbeat));
        return false;
      }
      size_t rounds = 0;
      for (const uint64_t f : heartbeat_ring_frames(qrtest::file_text(heartbeat))) rounds += f > up_at;
      watched = rounds >= 2 * (FREEZE_COMPARE_DISTANCE + 1);
      return watched;
    };
    const RunResult r = dir.run_until({"--headless"}, "", "", 300, stop);
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    const size_t at = r.out.find(told);
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    EXPECT_LT(at, r.out.find("quillrune runtime: execution completed")) << r.out;
    EXPECT_TRUE(has(r.out, "quillrune: the guest ended without starting the game: the disc did not boot\n")) << r.out;
    EXPECT_TRUE(watched) << "the watchdog's ring never held the no-disc screen's rounds\n" << qrtest::file_text(heartbeat);
    std::vector<std::string> dumps;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind("psx_freeze_dump_", 0) == 0) dumps.push_back(e.path().filename());
    EXPECT_EQ(dumps, std::vector<std::string>{}) << "the no-disc screen is no freeze";
  }
}

TEST(ProgramBoot, StockBiosIsFoundBesideTheProgramWithoutADialog) {
  ProgramDir dir;
  place_stock_bios(dir, false);
  const RunResult r = dir.run_until({"--headless"}, kGuestRuns);
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "quillrune runtime: loading BIOS from " + (dir / "bios/openbios.bin").string() + "\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "image=" BIOS_IMAGE_ID "\n")) << r.out;
  EXPECT_TRUE(has(r.out, "quillrune runtime: executing from PC=0xBFC00000\n")) << r.out;
  EXPECT_TRUE(has(r.out, "quillrune runtime: execution completed, PC=0x")) << r.out;
  const std::vector<uint8_t> trace = qrtest::read_file(dir / "psx_cps_exit_trace.json");
  EXPECT_EQ(std::string(trace.begin(), trace.end()).rfind("{\n  \"final_pc\": ", 0), 0u);
  // Without any setting the writable-state directory is the program's own.
  EXPECT_EQ(blank_card_fault(dir / "card1.mcd"), "");
  EXPECT_EQ(blank_card_fault(dir / "card2.mcd"), "");
}

TEST(ProgramBoot, FunctionTraceSettingFillsTheExitTrace) {
  ProgramDir dir;
  place_stock_bios(dir, false);
  const RunResult r = dir.run_until({"--headless"}, kGuestRuns, "PSX_FNTRACE_ALL=1");
  ASSERT_EQ(r.status, 130) << r.out << r.err;
  const std::vector<uint8_t> bytes = qrtest::read_file(dir / "psx_cps_exit_trace.json");
  const std::string trace(bytes.begin(), bytes.end());
  EXPECT_FALSE(has(trace, "\"fntrace_seq\": 0,")) << trace;
  EXPECT_TRUE(has(trace, "\"tail\": [\n    {\"seq\":")) << trace;
  EXPECT_TRUE(has(trace, "\"target\":\"0x")) << trace;
}

TEST(ProgramBoot, MemoryCardsAreCreatedBlankInTheWritableStateDirectory) {
  ProgramDir dir;
  place_stock_bios(dir, false);
  const RunResult r = dir.run_until({"--headless", "--memcard-dir", "state/cards"}, kGuestRuns);
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_EQ(blank_card_fault(dir / "state/cards/card1.mcd"), "");
  EXPECT_EQ(blank_card_fault(dir / "state/cards/card2.mcd"), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "card1.mcd"));
}

// The hotkeys a first run used are left beside the program to edit, and read
// back to the same bindings; a file of the user's is never rewritten.
TEST(ProgramBoot, ConfigIniIsWrittenWithItsDefaultsAtTheFirstRun) {
  ProgramDir dir;
  place_stock_bios(dir, false);
  const RunResult r = dir.run_until({"--headless"}, kGuestRuns);
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "quillrune: wrote the default hotkeys to " + (dir / "config.ini").string() + "\n")) << r.out;
  const std::vector<uint8_t> bytes = qrtest::read_file(dir / "config.ini");
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_TRUE(has(text, "\n[KeyMap]\n")) << text;
  EXPECT_TRUE(has(text, "\nSaveStateMenu=F7\n")) << text;
  EXPECT_TRUE(has(text, "\nFullscreen=Alt+Return, Ctrl+F\n")) << text;
  EXPECT_FALSE(std::filesystem::exists(dir / "config.ini.tmp"));

  host_keymap_load(nullptr);
  std::vector<HostKeymapEntry> defaults;
  for (int a = 0; a < kHostKeymapActions; ++a) defaults.push_back(*host_keymap_entry(a));
  host_keymap_load((dir / "config.ini").string().c_str());
  for (int a = 0; a < kHostKeymapActions; ++a) {
    const HostKeymapEntry& got = *host_keymap_entry(a);
    ASSERT_EQ(got.count, defaults[a].count) << "action " << a;
    for (int i = 0; i < got.count; ++i) {
      EXPECT_EQ(got.bindings[i].key, defaults[a].bindings[i].key) << "action " << a;
      EXPECT_EQ(got.bindings[i].mods, defaults[a].bindings[i].mods) << "action " << a;
    }
  }
  host_keymap_load(nullptr);

  qrtest::write_text(dir / "config.ini", "[KeyMap]\nSaveStateMenu=F3\n");
  const RunResult again = dir.run_until({"--headless"}, kGuestRuns);
  EXPECT_EQ(again.status, 130) << again.out << again.err;
  EXPECT_FALSE(has(again.out, "wrote the default hotkeys")) << again.out;
  const std::vector<uint8_t> kept = qrtest::read_file(dir / "config.ini");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "[KeyMap]\nSaveStateMenu=F3\n");
}

TEST(ProgramBoot, MemoryCardPathsAndSwitchesFromTheSettings) {
  ProgramDir dir;
  place_stock_bios(dir, false);
  std::filesystem::create_directories(dir / "saves");
  qrtest::write_text(dir / "settings.toml",
                     "[memcard]\ndir = \"saves\"\ncard1 = \"saves/mine.mcd\"\nenable2 = false\n");
  // A card file of another size is no card: it is left as it is.
  qrtest::write_text(dir / "saves/mine.mcd", "short");
  const RunResult r = dir.run_until({"--headless"}, kGuestRuns);
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_EQ(qrtest::read_file(dir / "saves/mine.mcd").size(), 5u);
  EXPECT_FALSE(std::filesystem::exists(dir / "saves/card1.mcd"));
  EXPECT_FALSE(std::filesystem::exists(dir / "saves/card2.mcd"));

  // Without the explicit path the first card is created in [memcard] dir.
  qrtest::write_text(dir / "settings.toml", "[memcard]\ndir = \"saves\"\nenable2 = false\n");
  EXPECT_EQ(dir.run_until({"--headless"}, kGuestRuns).status, 130);
  EXPECT_EQ(blank_card_fault(dir / "saves/card1.mcd"), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "saves/card2.mcd"));
}

// Two discs of which only the first exists: which one start-up settles on shows
// in whether the run goes on.
TEST(ProgramBoot, SettingsChooseTheDiscOfAMultiDiscGame) {
  ProgramDir dir;
  place_stock_bios(dir, false);
  std::ofstream(dir / "d1.iso", std::ios::binary) << std::string(2352 * 20, '\0');
  std::string game = game_toml();
  const std::string one = "disc = \"disc.iso\"";
  game.replace(game.find(one), one.size(), "discs = [\"d1.iso\", \"d2.iso\"]");
  qrtest::write_text(dir / "game.toml", game);
  const struct {
    const char* settings;
    int status;
  } cases[] = {{"", 130},
               {"[disc]\nselected = 1\n", 130},
               {"[disc]\nselected = 2\n", 1},
               {"[disc]\nselected = 9\n", 1},
               {"[disc]\npath = \"elsewhere/D2.iso\"\n", 1}};
  for (const auto& c : cases) {
    qrtest::write_text(dir / "settings.toml", c.settings);
    const RunResult r = dir.run_until({"--headless"}, kGuestRuns);
    EXPECT_EQ(r.status, c.status) << c.settings << r.out << r.err;
    EXPECT_EQ(has(r.err, "quillrune: no disc image selected; exiting.\n"), c.status == 1) << c.settings << r.err;
  }
}

// The game's text image comes from the local EXE, else from the boot file that
// SYSTEM.CNF names on the disc.
TEST(ProgramBoot, TextImageGuardFromTheDiscBootFile) {
  ProgramDir dir;
  place_stock_bios(dir, false);
  const std::string exe = qrtest::guest_program("checksum.exe").string();
  const std::string cmd = startuptest::quote(qrtest::build_path("tools/discbuild/disc-build").string()) + " --exe " +
                          startuptest::quote(exe) + " --out " + startuptest::quote((dir / "game.bin").string()) +
                          " --boot SLUS_000.01 >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ofstream(dir / "blank.iso", std::ios::binary) << std::string(2352 * 20, '\0');
  const size_t text = qrtest::read_file(exe).size() - 2048;
  char range[64];
  std::snprintf(range, sizeof range, "0x80010000..0x%08X", 0x80010000u + static_cast<unsigned>(text));
  const struct {
    const char* disc;
    std::string line;
  } cases[] = {{"game.bin", std::string("quillrune: text image guard armed (") + range + ", disc SLUS_000.01)\n"},
               {"blank.iso",
                "quillrune: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) \xE2\x80\x94 native "
                "text dispatch will be conservative\n"}};
  for (const auto& c : cases) {
    qrtest::write_text(dir / "game.toml", game_toml("", c.disc));  // MAIN.EXE exists nowhere
    const RunResult r = dir.run_until({"--headless"}, kGuestRuns);
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_TRUE(has(r.out, c.line)) << c.disc << "\n" << r.out;
  }
  // The local EXE comes first.
  std::filesystem::copy_file(exe, dir / "MAIN.EXE");
  qrtest::write_text(dir / "game.toml", game_toml("", "game.bin"));
  const RunResult r = dir.run_until({"--headless"}, kGuestRuns);
  EXPECT_TRUE(has(r.out, std::string("quillrune: text image guard armed (") + range + ", local EXE)\n")) << r.out;
}

TEST(ProgramBoot, WarmCdRoutesAreArmedWithTheirLines) {
  ProgramDir dir;
  place_stock_bios(dir, false);
  std::ofstream(dir / "disc.iso", std::ios::binary) << std::string(2352 * 20, '\0');
  qrtest::write_text(dir / "game.toml",
                     game_toml("[[runtime.warm_cd_routes]]\narm_lba = 24\nlbas = [30, 31, 32]\n"
                               "[[runtime.warm_cd_routes]]\narm_lba = 40\nlbas = [50]\ninstant_max_per_frame = 8\n"));
  const RunResult r = dir.run_until({"--headless"}, kGuestRuns);
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_TRUE(has(r.out,
                  "quillrune: warm CD route armed at LBA 24 (3 entries, 32 sectors/frame)\n"
                  "quillrune: warm CD route armed at LBA 40 (1 entries, 8 sectors/frame)\n"))
      << r.out;
}

TEST(ProgramBoot, ConfiguredDiscIsMountedAndItsSpeedApplied) {
  ProgramDir dir;
  place_stock_bios(dir, false);
  // A blank image passes selection with a warning (no ISO9660 header) and is
  // then mounted by the drive.
  std::ofstream(dir / "disc.iso", std::ios::binary) << std::string(2352 * 20, '\0');
  qrtest::write_text(dir / "game.toml", game_toml("[runtime]\ndisc_speed = \"2x\"\n"));
  const RunResult r = dir.run_until({"--headless"}, kGuestRuns);
  EXPECT_TRUE(has(r.err, "Disc Image Warning: ")) << r.err;
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "quillrune: disc speed divisor=2 (applied post-BIOS, instant budget ")) << r.out;
  EXPECT_FALSE(has(r.err, "Disc Could Not Be Mounted")) << r.err;
}

TEST(ProgramBoot, ADiscTheDriveCannotMountEndsTheRun) {
  ProgramDir dir;
  place_stock_bios(dir, false);
  qrtest::write_text(dir / "empty.bin", "");  // opens for the check, holds no sector for the drive
  const RunResult r = dir.run({"--headless", "--disc", "empty.bin"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.err,
                  "Disc Could Not Be Mounted: The disc image was found and verified, but the CD-ROM drive could not "
                  "mount it, so the game would boot with an empty drive.\n\nSelected:\n" +
                      (dir / "empty.bin").string() + "\nMounted as:\n" + (dir / "empty.bin").string() +
                      "\n\nIf this is a .cue, check that every FILE line it names exists next to it; selecting the "
                      ".bin directly also works.\n"))
      << r.err;
  EXPECT_FALSE(has(r.out, "executing from")) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir / "card1.mcd")) << "the run ended before the memory cards";
}

// A program's CPU exceptions on the real program: one whose handler takes a
// reserved instruction, a bus error and address errors runs to its end (its
// own checks of what the handler saw would stop it with a break), so does one
// whose words raise what the console raises (none for COP0 rs 31, the GTE
// unusable without CU2, code run from the SPU and DMA registers), and one
// with no handler stops with the kernel's report of the cause, never as a run
// that completed.
TEST(ProgramBoot, GuestExceptionsReachTheProgramsHandlerOrStopTheRun) {
  ProgramDir dir;
  place_stock_bios(dir, false);
  const struct {
    const char* program;
    bool handled;
  } cases[] = {{"exceptions.exe", true}, {"exc_console.exe", true}, {"exc_unhandled.exe", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string cmd = startuptest::quote(qrtest::build_path("tools/discbuild/disc-build").string()) + " --exe " +
                            startuptest::quote(qrtest::guest_program(c.program).string()) + " --out " +
                            startuptest::quote((dir / "game.bin").string()) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::filesystem::remove(dir / "psx_crash.txt");
    const RunResult r = dir.run({"--headless", "--disc", "game.bin"}, "", 300);
    std::ifstream crash(dir / "psx_crash.txt", std::ios::binary);
    const std::string crash_text((std::istreambuf_iterator<char>(crash)), std::istreambuf_iterator<char>());
    if (c.handled) {
      EXPECT_EQ(r.status, 0) << r.out << r.err << crash_text;
      EXPECT_TRUE(has(r.out, "quillrune runtime: execution completed, PC=0x")) << r.out;
      EXPECT_EQ(crash_text, "");
    } else {
      EXPECT_NE(r.status, 0) << r.out << r.err;
      EXPECT_FALSE(has(r.out, "execution completed")) << r.out;
      EXPECT_EQ(crash_text.rfind("BREAK @ PC=0x", 0), 0u) << crash_text;
      EXPECT_TRUE(has(crash_text, ", code=0x0E00A\n")) << crash_text << "\n(cause 10: reserved instruction)";
    }
  }
}

TEST(ProgramBoot, AlteredStockBiosIsRefused) {
  ProgramDir dir;
  place_stock_bios(dir, true);
  // An explicit --bios is not consulted while the game prefers the stock image.
  const RunResult r = dir.run({"--headless", "--bios", "bios/openbios.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "Bundled BIOS Missing: ")) << r.err;
  EXPECT_TRUE(has(r.err, "quillrune: no BIOS selected; exiting.\n")) << r.err;
  EXPECT_FALSE(has(r.out, "executing from")) << r.out;
}

}  // namespace
