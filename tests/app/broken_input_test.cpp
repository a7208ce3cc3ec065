// Broken inputs a user really has lying around, each given to the built
// program in a child process: every one ends with its message and status, in
// bounded time, without a crash and without moving or changing the user's file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "../devices/disc_fixture.h"
#include "app/startup.h"
#include "devices/disc_image.h"
#include "program_fixture.h"

using startuptest::game_toml;
using startuptest::ProgramDir;
using startuptest::RunResult;

namespace {

namespace fs = std::filesystem;

// Plain substring search, case-sensitive; an empty part counts as present.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
// program that opens such a path without looking at its type first would hang.
void fifo(const fs::path& p) {
  // Makes the folder too, so a case can ask for "cards/card1.mcd" directly. An existing folder is
  // no error.
  fs::create_directories(p.parent_path());
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

// Copies the built BIOS image to where the program looks for its bundled one. Cases that are to
// reach the guest need it; without it the run ends early with the "Bundled BIOS Missing" message.
void place_stock_bios(const ProgramDir& dir) {
  const std::vector<uint8_t> image = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  fs::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", image.data(), image.size());
}

std::string nested_arrays(size_t depth) {
  return "[game]\nname = " + std::string(depth, '[') + "\n";
}

// Three parts give "k.k.k"; 0 and 1 both give "k".
std::string dotted_key(size_t parts) {
  std::string key = "k";
  for (size_t i = 1; i < parts; ++i) key += ".k";
  return key;
}

// A depth of 2 gives "a = {b = {b = 1}}". The braces balance, so the text is refused for its depth
// and not for a missing end.
std::string nested_inline_tables(size_t depth) {
  std::string text = "a = ";
  for (size_t i = 0; i < depth; ++i) text += "{b = ";
  return text + "1" + std::string(depth, '}') + "\n";
}

// Returns the bytes as they are, without newline conversion.
std::string text_of(const fs::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

// What lies at a path before and after the run: its type and, for a regular
// file, its bytes.
std::string fingerprint(const fs::path& p) {
  std::error_code ec;
  // Looks at the path itself and does not follow a link. Cases link to /dev/zero, and following
  // that would mean reading a file without an end.
  const fs::file_status st = fs::symlink_status(p, ec);
  // A missing path is an ordinary answer here, since the same function checks that a file was not
  // made.
  if (ec || !fs::exists(st)) return "absent";
  // The target is part of the answer, so a link that now points elsewhere counts as changed.
  if (fs::is_symlink(st)) return "link to " + fs::read_symlink(p, ec).string();
  // Has to be settled before the read below, which would wait for a writer.
  if (fs::is_fifo(st)) return "fifo";
  // Only the type is compared; files added inside a folder do not show.
  if (fs::is_directory(st)) return "folder";
  const std::vector<uint8_t> bytes = qrtest::read_file(p);
  // The prefix keeps an empty file apart from an absent one, and a file's contents apart from the
  // other answers.
  return "file " + std::string(bytes.begin(), bytes.end());
}

// One row of the table below: how to lay out the folder, how to start the program, and what must
// hold afterwards. Paths in kept and absent are relative to the program's folder.
struct BrokenInput {
  const char* name;
  // Runs in the test process before the program starts, on an otherwise fresh folder.
  std::function<void(const ProgramDir&)> setup;
  std::vector<std::string> args;  // "@DIR@" stands for the program's folder
  int status;                     // 130: the run reached the guest and was stopped there
  // Each part has to occur somewhere in the output; their order is not checked. The folder marker
  // is replaced here as well.
  std::vector<std::string> err_parts;    // on standard error or output
  std::vector<std::string> kept;         // user files that must stay as they were
  // The default lets a row end after its kept list.
  std::vector<std::string> absent = {};  // files the run must not have made
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// BrokenInput. Without it a failure would print the raw bytes of the struct.
void PrintTo(const BrokenInput& c, std::ostream* os) {
  *os << c.name;
}

std::string with_dir(std::string text, const ProgramDir& dir) {
  // Replaces every marker: with the folder /tmp/x, "@DIR@/g.toml" becomes "/tmp/x/g.toml". The 5
  // is the marker's length. The search starts over after each replacement, so the folder's own
  // path must not contain the marker.
  for (size_t at; (at = text.find("@DIR@")) != std::string::npos;) text.replace(at, 5, dir.path().string());
  return text;
}

// Holds nothing itself; it ties the test body to the table of rows through its name.
class ProgramBrokenInput : public ::testing::TestWithParam<BrokenInput> {};

// Prepares the folder, notes what the user's files are, runs the program and compares its status,
// its messages and the files. The checks after the run do not stop at the first failure, so one
// run shows all that differs.
TEST_P(ProgramBrokenInput, EndsWithItsMessageAndLeavesTheUserFile) {
  const BrokenInput& c = GetParam();
  ProgramDir dir;
  // Comes before the fingerprints, so the state to be kept is the broken file itself.
  c.setup(dir);
  std::vector<std::string> before;
  // Stored in the order of kept; the comparison after the run pairs the two lists by index.
  for (const std::string& k : c.kept) before.push_back(fingerprint(dir / k));
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(with_dir(a, dir));
  // A run that gets as far as the guest is stopped there (status 130: without
  // a disc the BIOS shell waits until it is stopped); a hang shows as status
  // 130 after the bound; a crash as -1.
  const RunResult r = dir.run_until(args, "quillrune runtime: executing from PC=");
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  // Some messages go to standard output and others to standard error, so both are searched as one
  // text.
  const std::string all = r.err + r.out;
  for (const std::string& part : c.err_parts)
    EXPECT_TRUE(has(all, with_dir(part, dir))) << "missing: " << with_dir(part, dir) << "\n" << all;
  for (size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(fingerprint(dir / c.kept[i]), before[i]) << c.kept[i];
  // Also covers temporaries that setup made itself: those exist before the run and must be gone
  // after it.
  for (const std::string& a : c.absent) EXPECT_EQ(fingerprint(dir / a), "absent") << a;
}

// The common end of the message for a FIFO or a device link, appended to the path in the rows
// below.
const std::string kNotRegular = ": it is not a regular file";
// 4 x 1,048,576 = 4,194,304 bytes. Rows that use one byte more test the first size that is
// refused.
const uintmax_t kTextCap = 4u << 20;

// For 131073 and 131072 this gives "it is 131073 bytes, more than the 131072 bytes such a file can
// hold".
std::string too_big(uintmax_t size, uintmax_t cap) {
  return "it is " + std::to_string(size) + " bytes, more than the " + std::to_string(cap) +
         " bytes such a file can hold";
}

// A file of that size without writing its bytes.
void sparse(const fs::path& p, uintmax_t size) {
  { std::ofstream create(p, std::ios::binary); }
  // Changes only a file that exists, hence the stream above, which its own block closes first. The
  // added length reads as zeros.
  fs::resize_file(p, size);
}

// Each row gives the name, the setup, the arguments, the status, the expected messages, the kept
// files and, where needed, the absent ones. The function at the end turns the name into the test's
// name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramBrokenInput,
    ::testing::Values(
        // Nesting deep enough to overflow the TOML parser's stack.
        BrokenInput{"DeeplyNestedGameToml",
                    [](const ProgramDir& d) { qrtest::write_text(d / "game.toml", nested_arrays(7000)); },
                    {"--headless"},
                    1,
                    {"quillrune: failed to load --game @DIR@/game.toml: TOML syntax error in @DIR@/game.toml: "
                     "nesting deeper than 64 levels at line 2"},
                    {"game.toml"}},
        BrokenInput{"DeeplyNestedSettingsAreSetAside",
                    [](const ProgramDir& d) { qrtest::write_text(d / "settings.toml", nested_inline_tables(4000)); },
                    {"--headless"},
                    1,
                    {"Settings file ignored: settings.toml has a TOML syntax error", "Bundled BIOS Missing"},
                    {},
                    {"settings.toml"}},
        // Keys of many parts cost the TOML library quadratic time.
        BrokenInput{"ManyPartDottedKeyInSettingsIsSetAside",
                    [](const ProgramDir& d) { qrtest::write_text(d / "settings.toml", dotted_key(40000) + " = 1\n"); },
                    {"--headless"},
                    1,
                    {"Settings file ignored: settings.toml has a TOML syntax error", "Bundled BIOS Missing"},
                    {},
                    {"settings.toml"}},
        BrokenInput{"ManyPartTableHeaderInGameToml",
                    [](const ProgramDir& d) { qrtest::write_text(d / "game.toml", "[" + dotted_key(40000) + "]\n"); },
                    {"--headless"},
                    1,
                    {"quillrune: failed to load --game @DIR@/game.toml: TOML syntax error in @DIR@/game.toml: "
                     "nesting deeper than 64 levels at line 1"},
                    {"game.toml"}},
        BrokenInput{"DeeplyNestedGameOptions",
                    [](const ProgramDir& d) {
                      // A valid game file, so that the run gets as far as the options file.
                      qrtest::write_text(d / "game.toml", game_toml());
                      qrtest::write_text(d / "game_options.toml", nested_arrays(7000));
                    },
                    {"--headless"},
                    1,
                    {"quillrune: TOML syntax error in @DIR@/game_options.toml: nesting deeper than 64 levels at "
                     "line 2"},
                    {"game_options.toml"}},
        BrokenInput{"FifoAsGame",
                    [](const ProgramDir& d) { fifo(d / "g.toml"); },
                    {"--headless", "--game", "@DIR@/g.toml"},
                    1,
                    {"quillrune: failed to load --game @DIR@/g.toml: cannot read @DIR@/g.toml" + kNotRegular},
                    {"g.toml"}},
        BrokenInput{"FifoAsSettings",
                    [](const ProgramDir& d) { fifo(d / "settings.toml"); },
                    {"--headless"},
                    1,
                    {"quillrune: settings.toml could not be read, so its settings were ignored this run: cannot "
                     "read @DIR@/settings.toml" +
                     kNotRegular},
                    {"settings.toml"},
                    {"settings.toml.bad"}},
        BrokenInput{"DeviceLinkAsSettings",
                    [](const ProgramDir& d) { fs::create_symlink("/dev/zero", d / "settings.toml"); },
                    {"--headless"},
                    1,
                    {"cannot read @DIR@/settings.toml" + kNotRegular},
                    {"settings.toml"},
                    {"settings.toml.bad"}},
        // Read permission cannot be taken from root; a file whose read fails
        // with an I/O error stands for every file that opens but cannot be read.
        BrokenInput{"UnreadableSettingsStayInPlace",
                    [](const ProgramDir& d) { fs::create_symlink("/proc/self/mem", d / "settings.toml"); },
                    {"--headless"},
                    1,
                    {"quillrune: settings.toml could not be read, so its settings were ignored this run: cannot "
                     "read @DIR@/settings.toml: "},
                    {"settings.toml"},
                    {"settings.toml.bad"}},
        BrokenInput{"FifoAsPortSettings",
                    [](const ProgramDir& d) { fifo(d / "tolvane-port.ini"); },
                    {"--headless"},
                    1,
                    {"quillrune: cannot read @DIR@/tolvane-port.ini" + kNotRegular, "Bundled BIOS Missing"},
                    {"tolvane-port.ini"}},
        BrokenInput{"FifoAsGameOptions",
                    [](const ProgramDir& d) {
                      // The options file is only reached with a game configuration that loads.
                      qrtest::write_text(d / "game.toml", game_toml());
                      fifo(d / "game_options.toml");
                    },
                    {"--headless"},
                    1,
                    {"cannot read @DIR@/game_options.toml" + kNotRegular},
                    {"game_options.toml"}},
        BrokenInput{
            "FifoAsRememberedDisc",
            [](const ProgramDir& d) {
              // The configured image is never created, so the program turns to the remembered
              // choice in disc.cfg.
              qrtest::write_text(d / "game.toml", game_toml("", "missing.iso"));
              fifo(d / "disc.cfg");
            },
            {"--headless"},
            1,
            {"quillrune: cannot read @DIR@/disc.cfg" + kNotRegular, "quillrune: no disc image selected; exiting.\n"},
            {"disc.cfg"}},
        BrokenInput{"FifoAsBios",
                    [](const ProgramDir& d) {
                      // With openbios left at its default the bundled image would be chosen and
                      // the one on the command line not used.
                      qrtest::write_text(d / "game.toml", game_toml("[runtime]\nopenbios = false\n"));
                      // 20 raw sectors of 2352 zero bytes, 47,040 in all. Nothing in it boots, but
                      // the configured image exists, so the run goes on to choosing a BIOS.
                      std::ofstream(d / "disc.iso", std::ios::binary) << std::string(2352 * 20, '\0');
                      // Nothing can be read from it, so the mismatch message reports 0 bytes and a
                      // CRC32 of 00000000.
                      fifo(d / "b.bin");
                    },
                    {"--headless", "--bios", "@DIR@/b.bin"},
                    1,
                    {"quillrune: BIOS image not usable: cannot read @DIR@/b.bin" + kNotRegular,
                     "BIOS Mismatch: That BIOS (0 bytes, CRC32 00000000)", "quillrune: no BIOS selected; exiting.\n"},
                    {"b.bin"}},
        BrokenInput{"FolderAsBios",
                    [](const ProgramDir& d) {
                      qrtest::write_text(d / "game.toml", game_toml("[runtime]\nopenbios = false\n"));
                      std::ofstream(d / "disc.iso", std::ios::binary) << std::string(2352 * 20, '\0');
                      // A folder where a file is expected; the result is the same mismatch with 0
                      // bytes.
                      fs::create_directories(d / "b.bin");
                    },
                    {"--headless", "--bios", "@DIR@/b.bin"},
                    1,
                    {"BIOS Mismatch: That BIOS (0 bytes, CRC32 00000000)", "quillrune: no BIOS selected; exiting.\n"},
                    {"b.bin"}},
        BrokenInput{"FolderAsBundledBios",
                    [](const ProgramDir& d) { fs::create_directories(d / "bios/openbios.bin"); },
                    {"--headless"},
                    1,
                    {"quillrune: BIOS image not usable: cannot read @DIR@/bios/openbios.bin: it is a directory",
                     "Bundled BIOS Missing: ", "quillrune: no BIOS selected; exiting.\n"},
                    {"bios/openbios.bin"}},
        BrokenInput{"ExplicitBiosOverriddenByOpenbios",
                    [](const ProgramDir& d) {
                      // The bundled image is what the run really uses, which is why it reaches the
                      // guest and ends with 130.
                      place_stock_bios(d);
                      // Would not pass as a BIOS if it were loaded, so reaching the guest also
                      // shows that it was left alone.
                      qrtest::write_text(d / "mine.bin", "not a BIOS");
                    },
                    {"--headless", "--bios", "mine.bin"},
                    130,
                    {"quillrune: BIOS mine.bin is not used: [runtime] openbios = true (the default) selects the "
                     "bundled BIOS"},
                    {"mine.bin"}},
        BrokenInput{"UnwritableCardFolder",
                    [](const ProgramDir&) {},
                    {"--headless", "--memcard-dir", "/proc/self"},
                    1,
                    {"quillrune: cannot create --memcard-dir /proc/self: no file can be made in it ("},
                    {}},
        BrokenInput{"FifoAsConfigIni",
                    [](const ProgramDir& d) {
                      // Lets the run go on to the guest, showing that an unreadable config.ini is
                      // reported and passed over, not fatal.
                      place_stock_bios(d);
                      fifo(d / "config.ini");
                    },
                    {"--headless"},
                    130,
                    {"quillrune: cannot read @DIR@/config.ini" + kNotRegular + "; config.ini is ignored\n"},
                    {"config.ini"}},
        // Temporaries a killed run left are the program's own, and go.
        BrokenInput{"StaleCardTemporary",
                    [](const ProgramDir& d) {
                      place_stock_bios(d);
                      fs::create_directories(d / "cards");
                      // Listed as absent: the run has to delete it.
                      qrtest::write_text(d / "cards/card1.mcd.tmp", "half a card");
                    },
                    {"--headless", "--memcard-dir", "cards"},
                    130,
                    {},
                    {},
                    {"cards/card1.mcd.tmp"}},
        // A screenshot of a run killed before its rename; a live run's (the
        // id of the first process here) stays.
        BrokenInput{"StaleScreenshotTemporary",
                    [](const ProgramDir& d) {
                      place_stock_bios(d);
                      fs::create_directories(d / "cards");
                      // The number before ".tmp" is a process id. This one is above the highest
                      // that Linux hands out, so its owner cannot be running and the file has to
                      // go.
                      qrtest::write_text(d / "cards/screenshot-20260101-000000.png.999999999.tmp", "half a picture");
                      // Process 1 exists for as long as the system runs, so this file counts as
                      // still being written and has to stay untouched.
                      qrtest::write_text(d / "cards/screenshot-20260101-000001.png.1.tmp", "being written");
                    },
                    {"--headless", "--memcard-dir", "cards"},
                    130,
                    {},
                    {"cards/screenshot-20260101-000001.png.1.tmp"},
                    {"cards/screenshot-20260101-000000.png.999999999.tmp"}},
        BrokenInput{"StaleSettingsAndDiscTemporaries",
                    [](const ProgramDir& d) {
                      // Neither id can belong to a running process, so both temporaries are
                      // leftovers. Two different ids show that the clean-up does not depend on one
                      // number.
                      qrtest::write_text(d / "settings.toml.tmp999999999", "[video]\n");
                      qrtest::write_text(d / "disc.cfg.tmp999999998", "x.cue\n");
                      // The missing image ends the run with status 1; both temporaries have to be
                      // gone even then.
                      qrtest::write_text(d / "game.toml", game_toml("", "missing.iso"));
                    },
                    {"--headless"},
                    1,
                    {},
                    {},
                    {"settings.toml.tmp999999999", "disc.cfg.tmp999999998"}},
        BrokenInput{"StaleOptionsTemporary",
                    [](const ProgramDir& d) {
                      qrtest::write_text(d / "game.toml", game_toml());
                      // One well-formed option is enough to arm persistence, and the values file
                      // and its temporaries are named after the game's id, SLUS-00001.
                      qrtest::write_text(d / "game_options.toml",
                                         "[[option]]\nname = \"sound\"\naddr = \"800A0000\"\nsize = 1\n");
                      // No process has an id this large.
                      qrtest::write_text(d / "SLUS-00001.options.tmp999999999", "sound=1\n");
                    },
                    {"--headless"},
                    1,
                    {"quillrune: game options persistence armed"},
                    {},
                    {"SLUS-00001.options.tmp999999999"}},
        BrokenInput{"FifoAsMemoryCard",
                    [](const ProgramDir& d) {
                      place_stock_bios(d);
                      // The helper also makes the cards folder. The card is left out and the guest
                      // still starts.
                      fifo(d / "cards/card1.mcd");
                    },
                    {"--headless", "--memcard-dir", "cards"},
                    130,
                    {"quillrune: memory card left out: cannot read @DIR@/cards/card1.mcd" + kNotRegular},
                    {"cards/card1.mcd"}},
        BrokenInput{"OversizeMemoryCard",
                    [](const ProgramDir& d) {
                      place_stock_bios(d);
                      fs::create_directories(d / "cards");
                      // One byte more than the 131,072 (128 KiB) of a memory card, so the smallest
                      // excess is already refused.
                      std::ofstream(d / "cards/card2.mcd", std::ios::binary) << std::string(131073, 'x');
                    },
                    {"--headless", "--memcard-dir", "cards"},
                    130,
                    {"quillrune: memory card left out: cannot read @DIR@/cards/card2.mcd: it is 131073 bytes, more "
                     "than the 131072 bytes such a file can hold"},
                    {"cards/card2.mcd"}},
        BrokenInput{"CardThatCannotBeCreated",
                    [](const ProgramDir& d) {
                      place_stock_bios(d);
                      // No folder can be made under /proc/self, not even by root, so creating this
                      // card fails whoever runs the test.
                      qrtest::write_text(d / "settings.toml", "[memcard]\ncard1 = \"/proc/self/none/card1.mcd\"\n");
                    },
                    {"--headless"},
                    130,
                    {"quillrune: cannot create memory card /proc/self/none/card1.mcd: "},
                    {"settings.toml"}},
        // A link to a device that never ends and files past each reader's cap.
        BrokenInput{"DeviceLinkAsGame",
                    [](const ProgramDir& d) { fs::create_symlink("/dev/zero", d / "g.toml"); },
                    {"--headless", "--game", "@DIR@/g.toml"},
                    1,
                    {"quillrune: failed to load --game @DIR@/g.toml: cannot read @DIR@/g.toml" + kNotRegular},
                    {"g.toml"}},
        BrokenInput{"OversizeGame",
                    [](const ProgramDir& d) { sparse(d / "game.toml", kTextCap + 1); },
                    {"--headless"},
                    1,
                    {"quillrune: failed to load --game @DIR@/game.toml: cannot read @DIR@/game.toml: " +
                     too_big(kTextCap + 1, kTextCap)},
                    {"game.toml"}},
        BrokenInput{"OversizeSettings",
                    [](const ProgramDir& d) { sparse(d / "settings.toml", kTextCap + 1); },
                    {"--headless"},
                    1,
                    {"quillrune: settings.toml could not be read, so its settings were ignored this run: cannot "
                     "read @DIR@/settings.toml: " +
                     too_big(kTextCap + 1, kTextCap)},
                    {"settings.toml"},
                    {"settings.toml.bad"}},
        BrokenInput{"DeviceLinkAsPortSettings",
                    [](const ProgramDir& d) { fs::create_symlink("/dev/zero", d / "tolvane-port.ini"); },
                    {"--headless"},
                    1,
                    {"quillrune: cannot read @DIR@/tolvane-port.ini" + kNotRegular},
                    {"tolvane-port.ini"}},
        BrokenInput{"DeviceLinkAsGameOptions",
                    [](const ProgramDir& d) {
                      qrtest::write_text(d / "game.toml", game_toml());
                      // Reading to the end of this link would never finish, so the type has to be
                      // checked before the contents are read.
                      fs::create_symlink("/dev/zero", d / "game_options.toml");
                    },
                    {"--headless"},
                    1,
                    {"cannot read @DIR@/game_options.toml" + kNotRegular},
                    {"game_options.toml"}},
        BrokenInput{"DeviceLinkAsGameOptionValues",
                    [](const ProgramDir& d) {
                      qrtest::write_text(d / "game.toml", game_toml());
                      // The definitions are valid here; what is broken is the file that holds the
                      // chosen values.
                      qrtest::write_text(d / "game_options.toml",
                                         "[[option]]\nname = \"sound\"\naddr = \"800A0000\"\nsize = 1\n");
                      // The values file carries the game's id, so this is the path that the
                      // program opens.
                      fs::create_symlink("/dev/zero", d / "SLUS-00001.options");
                    },
                    {"--headless"},
                    1,
                    {"quillrune: game options: cannot read @DIR@/SLUS-00001.options" + kNotRegular},
                    {"SLUS-00001.options"}},
        BrokenInput{
            "OversizeGameOptionValues",
            [](const ProgramDir& d) {
              qrtest::write_text(d / "game.toml", game_toml());
              qrtest::write_text(d / "game_options.toml",
                                 "[[option]]\nname = \"sound\"\naddr = \"800A0000\"\nsize = 1\n");
              // One byte past the cap for text files, made without writing 4 MiB of data.
              sparse(d / "SLUS-00001.options", kTextCap + 1);
            },
            {"--headless"},
            1,
            {"quillrune: game options: cannot read @DIR@/SLUS-00001.options: " + too_big(kTextCap + 1, kTextCap)},
            {"SLUS-00001.options"}},
        // The game's id names the options file, inside the state folder only.
        BrokenInput{"GameIdThatClimbsOutOfTheStateFolder",
                    [](const ProgramDir& d) {
                      std::string game = game_toml();
                      // Swaps the 10 characters of the id for a path that climbs two folders up.
                      // The expected name has each dot and slash turned into an underscore:
                      // "../../x" becomes "______x", and the file stays in the program's folder.
                      game.replace(game.find("SLUS-00001"), 10, "../../x");
                      qrtest::write_text(d / "game.toml", game);
                      qrtest::write_text(d / "game_options.toml",
                                         "[[option]]\nname = \"sound\"\naddr = \"800A0000\"\nsize = 1\n");
                    },
                    {"--headless"},
                    1,
                    {"quillrune: game options persistence armed (1 field(s)) -> @DIR@/______x.options\n"},
                    {}},
        // Every message about game_options.toml says which file it is about.
        BrokenInput{"GameOptionWithABadSize",
                    [](const ProgramDir& d) {
                      qrtest::write_text(d / "game.toml", game_toml());
                      // A size of 3 is neither of the two allowed. The expected message names the
                      // file, the option and the refused value.
                      qrtest::write_text(d / "game_options.toml",
                                         "[[option]]\nname = \"sound\"\naddr = \"800A0000\"\nsize = 3\n");
                    },
                    {"--headless"},
                    1,
                    {"quillrune: @DIR@/game_options.toml: game_options [[option]] 'sound' size must be 1 or 2: 3\n"},
                    {"game_options.toml"}},
        BrokenInput{"GameOptionWithoutAnAddress",
                    [](const ProgramDir& d) {
                      qrtest::write_text(d / "game.toml", game_toml());
                      // Leaves out addr, so the error comes from looking up the key. The message
                      // still has to begin with the file's path.
                      qrtest::write_text(d / "game_options.toml", "[[option]]\nname = \"sound\"\nsize = 1\n");
                    },
                    {"--headless"},
                    1,
                    {"quillrune: @DIR@/game_options.toml: [error] key \"addr\" not found\n"},
                    {"game_options.toml"}},
        BrokenInput{"DeviceLinkAsRememberedDisc",
                    [](const ProgramDir& d) {
                      qrtest::write_text(d / "game.toml", game_toml("", "missing.iso"));
                      // The configured image is missing, so disc.cfg is consulted and found to
                      // lead to a device.
                      fs::create_symlink("/dev/zero", d / "disc.cfg");
                    },
                    {"--headless"},
                    1,
                    {"quillrune: cannot read @DIR@/disc.cfg" + kNotRegular},
                    {"disc.cfg"}},
        BrokenInput{"DeviceLinkAsBios",
                    [](const ProgramDir& d) {
                      qrtest::write_text(d / "game.toml", game_toml("[runtime]\nopenbios = false\n"));
                      std::ofstream(d / "disc.iso", std::ios::binary) << std::string(2352 * 20, '\0');
                      // Openbios is off and a disc image exists, so the BIOS choice is what ends
                      // this run.
                      fs::create_symlink("/dev/zero", d / "b.bin");
                    },
                    {"--headless", "--bios", "@DIR@/b.bin"},
                    1,
                    {"quillrune: BIOS image not usable: cannot read @DIR@/b.bin" + kNotRegular,
                     "quillrune: no BIOS selected; exiting.\n"},
                    {"b.bin"}},
        BrokenInput{
            "OversizeBios",
            [](const ProgramDir& d) {
              qrtest::write_text(d / "game.toml", game_toml("[runtime]\nopenbios = false\n"));
              std::ofstream(d / "disc.iso", std::ios::binary) << std::string(2352 * 20, '\0');
              // 16 MiB plus one byte, 16,777,217 in all: BIOS images have a larger cap than text
              // files.
              sparse(d / "b.bin", (16u << 20) + 1);
            },
            {"--headless", "--bios", "@DIR@/b.bin"},
            1,
            {"quillrune: BIOS image not usable: cannot read @DIR@/b.bin: " + too_big((16u << 20) + 1, 16u << 20),
             "quillrune: no BIOS selected; exiting.\n"},
            {}},
        BrokenInput{"DeviceLinkAsMemoryCard",
                    [](const ProgramDir& d) {
                      place_stock_bios(d);
                      // Needed here because making a link, unlike the FIFO helper, does not create
                      // the folder around it.
                      fs::create_directories(d / "cards");
                      fs::create_symlink("/dev/zero", d / "cards/card1.mcd");
                    },
                    {"--headless", "--memcard-dir", "cards"},
                    130,
                    {"quillrune: memory card left out: cannot read @DIR@/cards/card1.mcd" + kNotRegular},
                    {"cards/card1.mcd"}},
        BrokenInput{"AuditOfAMissingFolder",
                    [](const ProgramDir& d) { qrtest::write_text(d / "a-file", "x"); },
                    {"--audit-mod-plugins", "@DIR@/nowhere", "@DIR@/a-file"},
                    1,
                    {"  folder error: @DIR@/nowhere: no such folder\n", "  folder error: @DIR@/a-file: not a folder\n",
                     "mod plugin audit: FAIL\n"},
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the cards are made: a game file's [runtime] memcard_dir only inside
// the game's own folder (one outside is ignored with a warning and the cards
// go beside the program), while the player may name any folder, on the
// command line or in settings.toml.
TEST(ProgramMemcardDir, AFolderOutsideTheGameIsThePlayersToChoose) {
  // Each row combines the places where a cards folder can be named and says where the card has to
  // appear. The command line row also sets one in the game file, showing that the warning about it
  // is still given while the player's own choice is used.
  const struct {
    const char* name;
    std::string memcard_dir;  // in game.toml; "@DIR@" is the program's folder
    std::vector<std::string> args;
    std::string settings;  // settings.toml
    // Relative to the program's folder; "." is the folder beside the program.
    const char* cards;     // where card1.mcd is made
    bool warned;
  } cases[] = {
      {"game file: inside its folder", "saves", {}, "", "game/saves", false},
      {"game file: escaping with ..", "../elsewhere", {}, "", ".", true},
      {"game file: absolute outside", "@DIR@/elsewhere", {}, "", ".", true},
      {"game file: through a link leading out", "out/cards", {}, "", ".", true},
      {"command line", "../elsewhere", {"--memcard-dir", "@DIR@/elsewhere"}, "", "elsewhere", true},
      {"settings", "", {}, "[memcard]\ndir = \"@DIR@/elsewhere\"\n", "elsewhere", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so that a card made by one cannot satisfy the checks of another.
    ProgramDir dir;
    place_stock_bios(dir);
    // The game's folder is a project of its own beside the program.
    fs::create_directories(dir / "game");
    qrtest::write_text(dir / "game/.gitignore", "");
    // The configured disc exists but holds only zeros, so the run waits in the BIOS shell and is
    // stopped there.
    std::ofstream(dir / "game/disc.iso", std::ios::binary) << std::string(2352 * 20, '\0');
    fs::create_directories(dir / "elsewhere");
    // Makes "out/cards" look like a path inside the game's folder although it leads to
    // elsewhere/cards. Comparing the text of the paths alone would not notice.
    fs::create_directory_symlink(dir / "elsewhere", dir / "game/out");
    qrtest::write_text(
        dir / "game/game.toml",
        game_toml(c.memcard_dir.empty() ? "" : "[runtime]\nmemcard_dir = \"" + with_dir(c.memcard_dir, dir) + "\"\n"));
    // Without settings no file is written at all, so the program starts as on a first run.
    if (!c.settings.empty()) qrtest::write_text(dir / "settings.toml", with_dir(c.settings, dir));
    std::vector<std::string> args = {"--headless", "--game", (dir / "game/game.toml").string()};
    for (const std::string& a : c.args) args.push_back(with_dir(a, dir));
    const RunResult r = dir.run_until(args, "quillrune runtime: executing from PC=");
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    // Compares with the expected flag, so an unwanted warning fails as well as a missing one.
    EXPECT_EQ(has(r.err, "quillrune: warning: [runtime] memcard_dir \"" + with_dir(c.memcard_dir, dir) +
                             "\" is outside the game's folder " + (dir / "game").string() + " and is ignored"),
              c.warned)
        << r.err;
    // Checked after the run has been stopped; the card has to be a regular file in the expected
    // folder.
    EXPECT_TRUE(fs::is_regular_file(dir / c.cards / "card1.mcd")) << r.out << r.err;
    // The other places where a card could land, among them the target behind the link. Together
    // with the check above, this says that the card was made in one of these places only.
    for (const char* other : {".", "game/saves", "elsewhere", "elsewhere/cards", "game"}) {
      // Leaves out the expected folder itself, which does hold the card.
      if (fs::path(other) == fs::path(c.cards)) continue;
      EXPECT_FALSE(fs::exists(dir / other / "card1.mcd")) << other;
    }
  }
}

// Without a bootable disc the guest waits in the BIOS shell until the run is
// stopped (here by SIGINT once the guest runs); the last line then says why no
// game ran.
// A cue sheet's FILE names reach the terminal with their control bytes
// escaped: a downloaded sheet cannot send escape sequences to it.
TEST(ProgramBrokenDisc, CueFileNamesReachTheTerminalEscaped) {
  ProgramDir dir;
  fs::create_directories(dir / "disc");
  // Terminal control sequences as a file name: the first sets the window title and ends with the
  // bell byte, the second clears the screen.
  const std::string odd = "\x1b]0;owned\x07\x1b[2J.bin";
  // Lies beside the disc folder, not in it, so the sheet's "../" leads outside and triggers the
  // message that quotes the name.
  std::ofstream(dir / odd, std::ios::binary) << std::string(2352 * 20, '\0');
  qrtest::write_text(dir / "disc/game.cue", "FILE \"../" + odd + "\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  qrtest::write_text(dir / "game.toml", game_toml());
  const RunResult r = dir.run_until({"--headless", "--disc", (dir / "disc/game.cue").string()},
                                    "quillrune runtime: executing from PC=", "", 30);
  // Both streams can reach the terminal, so both are checked.
  const std::string all = r.out + r.err;
  // The control bytes have to appear as the visible text \x1B and \x07 inside the quoted name.
  EXPECT_TRUE(has(all, "cdrom: cue sheet FILE \"../\\x1B]0;owned\\x07\\x1B[2J.bin\" resolves outside the sheet's folder"))
      << all;
  // Covers the whole output and not only that message, so another line that prints the name raw
  // fails the test too.
  EXPECT_EQ(all.find('\x1b'), std::string::npos) << "a raw escape byte reached the terminal";
}

// Runs the program twice in the same folder, first with no configuration and then with one whose
// disc does not boot. The status is 130 both times, so only the last line tells the user which of
// the two it was.
TEST(ProgramGuestEnd, LastLineSaysWhyTheGuestEnded) {
  ProgramDir dir;
  place_stock_bios(dir);
  const std::string running = "quillrune runtime: executing from PC=";
  // No game configuration at all.
  RunResult r = dir.run_until({"--headless"}, running);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_TRUE(has(r.out, "quillrune: the guest ended without a game: no game configuration (game.toml) was found"))
      << r.out;
  // A configuration whose disc holds nothing to boot.
  std::ofstream(dir / "disc.iso", std::ios::binary) << std::string(2352 * 20, '\0');
  // Added after the first run, so the second differs from it only in the configuration and the
  // blank disc.
  qrtest::write_text(dir / "game.toml", game_toml());
  r = dir.run_until({"--headless"}, running);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_TRUE(has(r.out, "quillrune: the guest ended without starting the game: the disc did not boot\n")) << r.out;
}

// The demo disc cut just after the sector that holds its PS-X EXE header: the
// guest gets zeros for the rest, as a drive gives them, and the user is told
// where, how often, and that the run did not read its disc cleanly, and the
// run ends with its own status. So it is when the cut data file has the audio
// file after it in its sheet: the volume on the data track goes on past the
// cut, and what stands there is audio, not data.
TEST(ProgramBrokenDisc, UnreadableSectorsAreReportedAndCounted) {
  const std::vector<uint8_t> disc = qrtest::read_file(qrtest::build_path("app/demo/quillrune-demo.bin"));
  const std::string magic = "PS-X EXE";
  // Finds the first place where the header's magic stands in the raw image; the image has to
  // contain it for the cut to mean anything.
  const auto at = std::search(disc.begin(), disc.end(), magic.begin(), magic.end());
  ASSERT_NE(at, disc.end());
  // The number of sectors kept, which is also the first missing LBA. With the magic at byte 54,120
  // the division gives sector 23, so 24 sectors (0 to 23) stay and LBA 24 is the first to fail.
  const size_t cut_sector = static_cast<size_t>(at - disc.begin()) / 2352 + 1;
  // The two layouts lose the same sectors but are told apart in the reason: with a single file the
  // image ends, while with a sheet there is more disc after the cut.
  const struct {
    const char* name;
    std::string sheet;  // empty: the cut bin is the disc
    std::string reason;
  } cases[] = {
      {"one file", "", "past the end of the disc image"},
      {"the audio file after it",
       "FILE \"cut.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\nFILE \"" +
           qrtest::build_path("app/demo/quillrune-demo-audio.bin").string() +
           "\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n",
       "past the end of the data file (cut short before its volume ends)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramDir dir;
    place_stock_bios(dir);
    // Writes only the kept sectors, so the file ends on a sector boundary.
    qrtest::write_file(dir / "cut.bin", disc.data(), cut_sector * 2352);
    if (!c.sheet.empty()) qrtest::write_text(dir / "cut.cue", c.sheet);
    std::string game = text_of(qrtest::build_path("app/game-4x3.toml"));
    const std::string original = qrtest::build_path("app/demo/quillrune-demo.cue").string();
    // Points the demo's own configuration at the cut copy. The path in it has to match the built
    // sheet's path exactly.
    game.replace(game.find(original), original.size(), (dir / (c.sheet.empty() ? "cut.bin" : "cut.cue")).string());
    qrtest::write_text(dir / "game.toml", game);
    // Not stopped from outside, since the status that the program chooses for itself is what is
    // tested.
    const RunResult r = dir.run({"--headless"}, "", 60);
    // A run that read zeros is not a clean run: a launcher sees it in the status.
    EXPECT_EQ(r.status, STARTUP_EXIT_DISC_READS_FAILED) << r.err;
    const std::string lba = std::to_string(cut_sector);
    // The range starts and ends at the same LBA, so the first missing sector has to be reported on
    // its own.
    EXPECT_TRUE(has(r.err, "quillrune: disc read failed at LBA " + lba + ".." + lba + ": " + c.reason + "\n")) << r.err;
    EXPECT_TRUE(has(r.out, "quillrune: the guest ended after ")) << r.out;
    EXPECT_TRUE(has(r.out, " failed disc read(s); it was given zeros for those sectors")) << r.out;
    const std::string trace = text_of(dir / "psx_cps_exit_trace.json");
    // Shows that the key is there; without this the next check would also pass on a trace that
    // lacks it.
    EXPECT_TRUE(has(trace, "\"disc_read_failures\": ")) << trace;
    EXPECT_FALSE(has(trace, "\"disc_read_failures\": 0,")) << trace;
  }
}

// The demo disc as a MODE1/2352 track (its user data at byte 16 of each
// sector): it boots, and its SYSTEM.CNF and boot file are held resident as
// the Mode 2 disc's are.
TEST(ProgramBrokenDisc, AMode1DiscHoldsItsBootFilesResident) {
  // Only the track's sector layout changes from the demo disc, so a wrong offset to the user data
  // would keep the boot files from being found.
  ProgramDir dir;
  place_stock_bios(dir);
  ASSERT_TRUE(
      disctest::write_mode1_copy(qrtest::build_path("app/demo/quillrune-demo.bin"), dir / "m1.bin", dir / "m1.cue"));
  std::string game = text_of(qrtest::build_path("app/game-4x3.toml"));
  const std::string original = qrtest::build_path("app/demo/quillrune-demo.cue").string();
  game.replace(game.find(original), original.size(), (dir / "m1.cue").string());
  qrtest::write_text(dir / "game.toml", game);
  // Stopped as soon as the guest names its boot file, which shows that the disc was read and
  // booted.
  const RunResult r = dir.run_until({"--headless"}, "tty: boot file ");
  EXPECT_TRUE(has(r.err, "tty: boot file ")) << r.err;
  // Either line proves that the files are held, so both are accepted.
  EXPECT_TRUE(has(r.out, "quillrune: resident boot files prepared\n") ||
              has(r.out, "quillrune: resident boot files verified\n"))
      << r.out;
}

// The demo disc as a CHD whose hunk holding the PS-X EXE is corrupted: the
// hunk's checksum refuses it, the guest gets zeros for its sectors, and the run
// says so in its lines, its exit trace and its closing line.
TEST(ProgramBrokenDisc, CorruptedChdHunkIsReportedAndCounted) {
  ProgramDir dir;
  place_stock_bios(dir);
  const fs::path demo = qrtest::build_path("app/demo/quillrune-demo.bin");
  const std::vector<uint8_t> disc = qrtest::read_file(demo);
  const std::string magic = "PS-X EXE";
  const auto at = std::search(disc.begin(), disc.end(), magic.begin(), magic.end());
  ASSERT_NE(at, disc.end());
  // The sector that holds the header; the damage below has to make this very sector unreadable.
  const auto exe_lba = static_cast<uint32_t>(static_cast<size_t>(at - disc.begin()) / 2352);
  // chdman takes the track file's name relative to the sheet's folder.
  qrtest::write_file(dir / "demo.bin", disc.data(), disc.size());
  qrtest::write_text(dir / "demo.cue", "FILE \"demo.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  const fs::path chd = dir / "demo.chd";
  // Needs the chdman tool on the path; the test fails here if the conversion does not succeed. The
  // single quotes keep spaces in the folder's name together.
  ASSERT_EQ(std::system(("chdman createcd -f -i '" + (dir / "demo.cue").string() + "' -o '" + chd.string() +
                         "' >/dev/null 2>&1")
                            .c_str()),
            0);
  const std::vector<uint8_t> good = qrtest::read_file(chd);
  // Find a byte inside the EXE's hunk: flip bytes until that sector no longer reads.
  bool corrupted = false;
  // Tries offsets 256, 353, 450 and so on, leaving the first 256 bytes alone. The condition ends
  // the loop at the first fitting byte, so the damaged file of that try is the one left on disk
  // for the run.
  for (size_t off = 256; off < good.size() && !corrupted; off += 97) {
    // Starts again from the intact bytes, so the file has one damaged byte at a time and earlier
    // tries do not add up.
    std::vector<uint8_t> bad = good;
    bad[off] ^= 0xFF;
    qrtest::write_file(chd, bad.data(), bad.size());
    DiscImage img;
    // The damage hit something needed to open the image; such a file would not test a failed read.
    if (!disc_image_open(&img, chd.string())) continue;
    uint8_t raw[2352];
    // The program's sector has to fail while sector 0 still reads, so the damage is local and not
    // a disc that has become unreadable as a whole.
    corrupted = !disc_read_raw_sector(&img, exe_lba, raw) && disc_read_raw_sector(&img, 0, raw);
    // Each image that opened is released before the next try rewrites the file.
    disc_image_destroy(&img);
  }
  ASSERT_TRUE(corrupted) << "no byte of the EXE's hunk found";
  std::string game = text_of(qrtest::build_path("app/game-4x3.toml"));
  const std::string sheet = qrtest::build_path("app/demo/quillrune-demo.cue").string();
  // Checked before the replacement, so a changed configuration fails with its text shown.
  const size_t sheet_at = game.find(sheet);
  ASSERT_NE(sheet_at, std::string::npos) << game;
  game.replace(sheet_at, sheet.size(), chd.string());
  qrtest::write_text(dir / "game.toml", game);

  // The program read as zeros is no program: the BIOS shell waits, and the run
  // is stopped once the failed read is reported.
  const RunResult r = dir.run_until({"--headless"}, "quillrune: disc read failed at LBA ", "", 60);
  // The test stops this run, so its status is 130 and not the one for failed reads; the failure
  // has to show in the output and the trace instead.
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "quillrune: disc read failed at LBA ")) << r.err;
  EXPECT_TRUE(has(r.out, "quillrune: the guest ended after ")) << r.out;
  EXPECT_TRUE(has(r.out, " failed disc read(s); it was given zeros for those sectors")) << r.out;
  const std::string trace = text_of(dir / "psx_cps_exit_trace.json");
  EXPECT_TRUE(has(trace, "\"disc_read_failures\": ")) << trace;
  // The count has to be other than 0; the exact number is left open, as the guest may read several
  // sectors of the damaged hunk.
  EXPECT_FALSE(has(trace, "\"disc_read_failures\": 0,")) << trace;
}

}  // namespace
