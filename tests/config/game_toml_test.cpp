// The game.toml frame: [game], the file-level messages, hex fields, the
// project root and path resolution.
#include <unistd.h>

#include "config/cfg_readers.h"
#include "config_test_util.h"

using cfgtest::Case;
using cfgtest::Outcome;
using cfgtest::Project;
namespace fs = std::filesystem;

namespace {

// Opens a new table, so every [game] key has to come before it in a test text. "seeds" is relative
// here and is expected back under the project root.
const char* const kRecompiler = "[recompiler]\nseeds = \"seeds.txt\"\n";

// Keys passed in land in [game] until the next table header. The name is already given, so rows
// about a missing or mistyped name spell out their own header; adding a second "name" here would
// be a duplicate key, which TOML rejects.
std::string game_block(const std::string& keys) {
  return "[game]\nname = \"G\"\n" + keys;
}

// With all four image values given, the loader has no need to open the executable, so rows using
// this can name files that are never created. It is a std::string so that a literal can be joined
// to it with +.
const std::string kImage =
    "load_address = \"80010000\"\nentry_pc = \"80010000\"\ntext_size = \"1000\"\nstack_base = \"801FFFF0\"\n";

}  // namespace

// The rules match strtoul in base 16: leading blanks, a sign and a 0x prefix are accepted, and
// reading stops at the first character that is not a digit. "0xg" and "0x" therefore give 0, from
// the zero before the x, while "x1" has no digit at all and is refused. "-1" wraps to 0xFFFFFFFF,
// yet "-100000000" is refused because its magnitude needs more than 32 bits. Leading zeros do not
// count towards that limit.
TEST(GameToml, HexFieldFollowsUnsignedBase16Conversion) {
  const struct {
    const char* text;
    uint32_t value;
  } ok[] = {
      {"0x80010000", 0x80010000},
      {"80010000", 0x80010000},
      {"  \t80010000", 0x80010000},
      {"80010000zz", 0x80010000},
      {"0X80010000", 0x80010000},
      {"-1", 0xFFFFFFFF},
      {"+10", 0x10},
      {"0xg", 0},
      {"FFFFFFFF", 0xFFFFFFFF},
      {"00000000080010000", 0x80010000},
      {"0x", 0},
      {"0xzz", 0},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cfg_parse_hex_field(c.text, "game.load_address"), c.value);
  }
  const struct {
    const char* text;
    const char* reason;
  } bad[] = {
      {"zz80010000", "no hexadecimal digits"}, {"", "no hexadecimal digits"},
      {"x1", "no hexadecimal digits"},         {"-", "no hexadecimal digits"},
      {"100000000", "value out of range"},     {"-100000000", "value out of range"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    try {
      cfg_parse_hex_field(c.text, "game.load_address");
      // Reached only when no exception was thrown; without it a wrongly accepted text would pass
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()),
                fmt::format("config field 'game.load_address': expected hex string, got '{}' ({})", c.text, c.reason));
    }
  }
}

// Each row is loaded in its own scratch project. The rows also fix precedence: a [program] table
// with a mistyped name does no harm beside [game], which shows that its name is not read, and when
// both load_address and text_size could be detected, load_address is the one reported first.
TEST(GameToml, GameTableCases) {
  const struct {
    const char* name;
    std::string text;
    std::string error;  // exact ConfigError text ({P} = path), "toml", "out_of_range", or empty
    std::function<void(const GameConfig&, const Project&)> check;
  } cases[] = {
      {"defaults and resolution", game_block("exe = \"bin/MAIN.EXE\"\n" + kImage) + kRecompiler, "",
       [](const GameConfig& c, const Project& p) {
         EXPECT_EQ(c.name, "G");
         EXPECT_EQ(c.id, "");
         EXPECT_EQ(c.region, "");
         EXPECT_EQ(c.players, 1);
         EXPECT_EQ(c.config_path, p.config());
         EXPECT_EQ(c.project_root, p.root());
         EXPECT_EQ(c.exe_path, p.root() / "bin/MAIN.EXE");
         EXPECT_EQ(c.load_address, 0x80010000u);
         // The text "1000" is hexadecimal, so it means 4096 bytes, not one thousand.
         EXPECT_EQ(c.text_size, 0x1000u);
         EXPECT_TRUE(c.discs.empty());
         EXPECT_FALSE(c.has_disc_crc);
         EXPECT_FALSE(c.offer_vulkan);
         // The stem comes from the executable's file name: "bin/MAIN.EXE" loses its folder and its
         // suffix.
         EXPECT_EQ(c.out_stem, "MAIN");
         EXPECT_EQ(c.out_dir, p.root() / "generated");
         EXPECT_EQ(c.seeds, p.root() / "seeds.txt");
         EXPECT_TRUE(c.strict);
         EXPECT_EQ(c.discovery, "whole-image");
       }},
      {"identity, players low 32 bits, disc identity",
       game_block("id = \"SLES-09917\"\nregion = \"PAL\"\nplayers = 4294967298\nrom = \"disc/game.bin\"\n" + kImage +
                  "disc = \"a.cue\"\ndisc_serials = [\"SLES-09917\", \"sles-x\"]\ndisc_crc = \"DEADBEEF\"\n"
                  "disc_sha1 = \"ABCdef\"\n") +
           kRecompiler,
       "",
       [](const GameConfig& c, const Project& p) {
         EXPECT_EQ(c.id, "SLES-09917");
         EXPECT_EQ(c.region, "PAL");
         // 4294967298 is 2^32 + 2, so keeping the low 32 bits leaves 2.
         EXPECT_EQ(c.players, 2);
         EXPECT_EQ(c.exe_path, p.root() / "disc/game.bin");
         EXPECT_EQ(c.out_stem, "game");
         ASSERT_EQ(c.discs.size(), 1u);
         EXPECT_EQ(c.discs[0], p.root() / "a.cue");
         // Serials keep their order and letter case, unlike the SHA-1 text below, which is
         // lowercased on loading.
         EXPECT_EQ(c.disc_serials, (std::vector<std::string>{"SLES-09917", "sles-x"}));
         EXPECT_TRUE(c.has_disc_crc);
         EXPECT_EQ(c.disc_crc, 0xDEADBEEFu);
         EXPECT_EQ(c.disc_sha1, "abcdef");
       }},
      {"exe wins over rom; discs over disc; absolute paths kept",
       game_block("exe = \"/abs/MAIN.EXE\"\nrom = \"other.bin\"\n" + kImage +
                  "discs = [\"d1.cue\", \"/x/d2.chd\"]\ndisc = \"ignored.cue\"\n") +
           kRecompiler,
       "",
       [](const GameConfig& c, const Project& p) {
         EXPECT_EQ(c.exe_path, fs::path("/abs/MAIN.EXE"));
         // A present "discs" array replaces "disc" entirely instead of adding to it. The next row
         // shows that this holds even for an empty array.
         ASSERT_EQ(c.discs.size(), 2u);
         EXPECT_EQ(c.discs[0], p.root() / "d1.cue");
         EXPECT_EQ(c.discs[1], fs::path("/x/d2.chd"));
       }},
      {"empty discs array beats disc",
       game_block("exe = \"M.EXE\"\n" + kImage + "discs = []\ndisc = \"a.cue\"\n") + kRecompiler, "",
       [](const GameConfig& c, const Project&) { EXPECT_TRUE(c.discs.empty()); }},
      {"[program] stands for [game]", "[program]\nname = \"P\"\nexe = \"M.EXE\"\n" + kImage + kRecompiler, "",
       [](const GameConfig& c, const Project&) { EXPECT_EQ(c.name, "P"); }},
      {"[program] bad hex still named game.",
       "[program]\nname = \"P\"\nexe = \"M.EXE\"\nload_address = \"zz\"\nentry_pc = \"0\"\ntext_size = \"1000\"\n"
       "stack_base = \"0\"\n" +
           std::string(kRecompiler),
       "config field 'game.load_address': expected hex string, got 'zz' (no hexadecimal digits)", nullptr},
      {"[game] wins and [program] is ignored",
       game_block("exe = \"M.EXE\"\n" + kImage) + "[program]\nname = 5\n" + kRecompiler, "",
       [](const GameConfig& c, const Project&) { EXPECT_EQ(c.name, "G"); }},
      {"no game table", std::string("[other]\nx = 1\n") + kRecompiler, "{P}: missing [game] (or [program]) block",
       nullptr},
      {"no exe or rom", game_block(kImage) + kRecompiler, "{P}: [game] missing 'exe' or 'rom' field", nullptr},
      {"name missing", "[game]\nexe = \"M.EXE\"\n" + kImage + kRecompiler, "out_of_range", nullptr},
      {"name of wrong type", "[game]\nname = 3\nexe = \"M.EXE\"\n" + kImage + kRecompiler, "toml", nullptr},
      {"hex field as TOML integer", game_block("exe = \"M.EXE\"\nload_address = 0x80010000\n") + kRecompiler, "toml",
       nullptr},
      {"game is not a table", std::string("game = 3\n") + kRecompiler, "toml", nullptr},
      {"missing load_address, unreadable exe",
       game_block("exe = \"missing.exe\"\ntext_size = \"1000\"\n") + kRecompiler,
       "game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header: {R}/missing.exe: "
       "Failed to open file: {R}/missing.exe",
       nullptr},
      {"missing text_size, unreadable exe",
       game_block("exe = \"missing.exe\"\nload_address = \"80010000\"\n") + kRecompiler,
       "game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header: {R}/missing.exe: "
       "Failed to open file: {R}/missing.exe",
       nullptr},
      {"entry and stack default without an exe",
       game_block("exe = \"missing.exe\"\nload_address = \"80020000\"\ntext_size = \"2000\"\n") + kRecompiler, "",
       [](const GameConfig& c, const Project&) {
         // Only load_address and text_size are indispensable. When the header cannot be read, the
         // entry point falls back to the load address and the stack to a fixed default, and the
         // load still succeeds.
         EXPECT_EQ(c.entry_pc, 0x80020000u);
         EXPECT_EQ(c.stack_base, 0x801FFFF0u);
       }},
      {"syntax error", "[game\nname = \"x\"\n", "", nullptr},  // checked below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    const Outcome o = p.load_text(c.text);
    // This row leaves its error field empty because the text after the prefix is the TOML
    // library's own wording. It must be handled before the branches below, which would take the
    // empty field to mean success and go on to call its null check.
    if (std::string(c.name) == "syntax error") {
      EXPECT_EQ(o.error_kind, "config");
      EXPECT_EQ(o.error.rfind(p.msg("TOML syntax error in {P}: "), 0), 0u) << o.error;
      continue;
    }
    if (c.error.empty()) {
      // ASSERT leaves the whole test on failure, so the check never sees a default-constructed
      // record. A row that expects success must supply a check, since it is called without a null
      // test.
      ASSERT_TRUE(o.ok) << o.error;
      c.check(o.cfg, p);
    } else if (c.error == "toml" || c.error == "out_of_range") {
      // Only the kind is compared, as the message belongs to the library that threw.
      EXPECT_EQ(o.error_kind, c.error) << o.error;
    } else {
      EXPECT_EQ(o.error_kind, "config") << o.error;
      EXPECT_EQ(o.error, p.msg(c.error));
    }
  }
}

TEST(GameToml, MissingFileIsReportedWithItsAbsolutePath) {
  qrtest::TempDir dir;
  // The working directory belongs to the whole process, so it is put back before anything is
  // checked. Project::load_path turns standard exceptions into an Outcome, which lets a failed
  // load still reach the restoring line.
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  const Outcome o = Project::load_path("sub/none.toml");
  fs::current_path(old);
  EXPECT_EQ(o.error_kind, "config");
  EXPECT_EQ(o.error, "game config not found: " + (dir.path() / "sub/none.toml").string());
}

TEST(GameToml, RelativeConfigPathIsMadeAbsoluteInMessages) {
  Project p;
  // An unrelated table is enough to parse and then fail with a message that carries the path.
  qrtest::write_text(p.config(), "[x]\n");
  const fs::path old = fs::current_path();
  fs::current_path(p.root());
  const Outcome o = Project::load_path("game.toml");
  fs::current_path(old);
  EXPECT_EQ(o.error, p.msg("{P}: missing [game] (or [program]) block"));
}

TEST(GameToml, ExePathResolvesUnderProjectRootNotConfigFolder) {
  qrtest::TempDir dir;
  qrtest::write_text(dir / "CMakeLists.txt", "");
  fs::create_directories(dir / "games/gw");
  // The folder games/gw holds no root marker, so the search climbs two levels to CMakeLists.txt. A
  // path resolved against the configuration's folder would come out as games/gw/bin/MAIN.EXE
  // instead.
  qrtest::write_text(dir / "games/gw/game.toml", std::string(cfgtest::kGame) + kRecompiler);
  const Outcome o = Project::load_path(dir / "games/gw/game.toml");
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.cfg.project_root, dir.path());
  EXPECT_EQ(o.cfg.exe_path, dir.path() / "bin/MAIN.EXE");
}

// The checks share one growing directory tree, so their order matters: c must be found through
// CMakeLists.txt before the nearer .gitignore is added in c/d.
TEST(GameToml, ProjectRootSearch) {
  qrtest::TempDir dir;
  const fs::path top = dir.path();
  // Creates just the folders; the returned game.toml is never written, because the search depends
  // on the markers around the path and not on the file.
  auto mk = [&](const fs::path& rel) {
    fs::create_directories(top / rel);
    return top / rel / "game.toml";
  };
  // The license in the file's own folder wins over a .git above it.
  fs::create_directories(top / "a/.git");
  const fs::path lic = mk("a/b");
  fs::create_directories(top / "a/b/licenses");
  qrtest::write_text(top / "a/b/licenses/quillrune-LICENSE", "");
  EXPECT_EQ(cfg_project_root(lic), top / "a/b");

  // A license one folder up does not count; the .git there does.
  const fs::path below_license = mk("a/b/c");
  EXPECT_EQ(cfg_project_root(below_license), top / "a");

  // CMakeLists.txt three folders above the file's folder.
  const fs::path deep = mk("c/d/e/f");
  qrtest::write_text(top / "c/CMakeLists.txt", "");
  EXPECT_EQ(cfg_project_root(deep), top / "c");

  // .gitignore is tested first within one folder, and the nearest folder wins.
  qrtest::write_text(top / "c/d/.gitignore", "");
  EXPECT_EQ(cfg_project_root(top / "c/d/e/f/game.toml"), top / "c/d");

  // Seven folders above the file's folder is the last one examined; eight is
  // too far, and the file's folder is the root.
  fs::create_directories(top / "g/.git");
  // From folder 7 the climb passes 6, 5, 4, 3, 2 and 1 and reaches g as the seventh step. Starting
  // in folder 8 makes g the eighth, and its .git is no longer seen.
  EXPECT_EQ(cfg_project_root(mk("g/1/2/3/4/5/6/7")), top / "g");
  EXPECT_EQ(cfg_project_root(mk("g/1/2/3/4/5/6/7/8")), top / "g/1/2/3/4/5/6/7/8");
}

TEST(GameToml, ProjectRootOfAFileInTheFileSystemRootIsThatFolder) {
  // Walking up stops at the top; the result is never empty.
  const fs::path root = cfg_project_root("/nonexistent-qr-config-file.toml");
  EXPECT_FALSE(root.empty());
  EXPECT_TRUE(root.is_absolute());
}

// Only .exe and .bin are removed, in any letter case, and the dot is required: "exe" stays whole
// while ".exe" becomes empty.
TEST(GameToml, StripExeSuffix) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"GAME.EXE", "GAME"}, {"main.Bin", "main"},     {"exe", "exe"}, {".exe", ""},
               {"a.elf", "a.elf"},   {"main.psx", "main.psx"}, {"X.bIn", "X"}, {"bin", "bin"}};
  for (const auto& c : cases) EXPECT_EQ(cfg_strip_exe_suffix(c.in), c.out) << c.in;
}

// True means that the instruction is recognised as reading the register as a source; a destination
// such as ADDU's rd does not count. LW, JR and MULT give false even for the register in their rs
// field, so false does not prove that a register goes unread.
TEST(GameToml, MipsInsnUsesReg) {
  // Packs the standard MIPS fields, with 0x10 as a filler immediate: i_type(0x09, 4, 5) is
  // 0x24850010. The r_type helper leaves the top six bits zero, which is the opcode shared by the
  // register-form instructions, so funct alone tells them apart.
  auto i_type = [](uint32_t op, uint32_t rs, uint32_t rt) { return op << 26 | rs << 21 | rt << 16 | 0x10; };
  auto r_type = [](uint32_t rs, uint32_t rt, uint32_t rd, uint32_t f) { return rs << 21 | rt << 16 | rd << 11 | f; };
  // Also used with register 32, which does not fit a five-bit field and must give false instead of
  // wrapping round to register 0.
  const uint32_t addiu = i_type(0x09, 4, 5);
  const struct {
    const char* name;
    uint32_t w;
    uint32_t r;
    bool uses;
  } cases[] = {
      {"reg 0", r_type(0, 0, 3, 0x21), 0, false},
      {"reg 32", addiu, 32, false},
      {"ADDIU rs", addiu, 4, true},
      {"ADDIU rt", addiu, 5, false},
      {"XORI rs", i_type(0x0E, 7, 8), 7, true},
      {"LUI", i_type(0x0F, 0, 5), 5, false},
      {"LUI rs field", i_type(0x0F, 6, 5), 6, false},
      {"SLL rt", r_type(0, 9, 10, 0x00), 9, true},
      {"SLL rs", r_type(11, 9, 10, 0x00), 11, false},
      {"SLLV rs", r_type(11, 9, 10, 0x04), 11, true},
      {"ADDU rs", r_type(12, 13, 14, 0x21), 12, true},
      {"ADDU rt", r_type(12, 13, 14, 0x21), 13, true},
      {"ADDU rd", r_type(12, 13, 14, 0x21), 14, false},
      {"SLTU rt", r_type(12, 13, 14, 0x2B), 13, true},
      {"JR", r_type(31, 0, 0, 0x08), 31, false},
      {"MULT", r_type(4, 5, 0, 0x18), 4, false},
      {"funct 0x28", r_type(4, 5, 6, 0x28), 4, false},
      {"LW", i_type(0x23, 4, 5), 4, false},
  };
  for (const auto& c : cases) EXPECT_EQ(mips_insn_uses_reg(c.w, c.r), c.uses) << c.name;
}

TEST(GameToml, FuzzSeedsThatShouldLoadDo) {
  // The fuzz corpus starts from these; a seed that no longer loads would stop
  // the fuzzer from reaching the tables behind it.
  const fs::path dir = fs::path(QR_SOURCE_DIR) / "tests/fuzz/seeds/game_toml";
  for (const char* name : {"minimal.toml", "identity_netplay.toml", "recompiler.toml", "runtime.toml",
                           "video_controller.toml", "widescreen.toml"}) {
    SCOPED_TRACE(name);
    Project p;
    qrtest::write_text(p.config(), "");
    // The target already exists from the line above, and copy_file reports an error in that case
    // unless overwriting is asked for.
    fs::copy_file(dir / name, p.config(), fs::copy_options::overwrite_existing);
    testing::internal::CaptureStderr();
    const Outcome o = Project::load_path(p.config());
    // Ends the capture and drops any warnings. GoogleTest allows one stderr capture at a time, so
    // leaving it open would abort the next pass of the loop.
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(o.ok) << o.error;
  }
}

TEST(GameToml, BytesThatAreNotUtf8AreASyntaxError) {
  // TOML documents are UTF-8; such bytes never reach the TOML library, whose
  // parser misreads memory on some of them inside strings.
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"[game]\n'\x8c\x8c'= 1\n", "invalid UTF-8 byte 0x8C at line 2"},
      {"# \xC3\n", "invalid UTF-8 sequence starting with byte 0xC3 at line 1"},
      {"a = \"\xE0\x80\x80\"\n", "invalid UTF-8 sequence starting with byte 0xE0 at line 1"},  // overlong
      {"a = \"\xED\xA0\x80\"\n", "invalid UTF-8 sequence starting with byte 0xED at line 1"},  // surrogate
      {"a = \"\xF4\x90\x80\x80\"\n", "invalid UTF-8 sequence starting with byte 0xF4 at line 1"},
      {"\n\na = '\xC0\xAF'\n", "invalid UTF-8 byte 0xC0 at line 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Project p;
    const Outcome o = p.load_text(c.text);
    EXPECT_EQ(o.error, p.msg(std::string("TOML syntax error in {P}: ") + c.why));
  }
  // Two-, three- and four-byte characters all pass; an empty result means no error was found.
  EXPECT_EQ(cfg_toml_utf8_error("name = \"Gr\xC3\xA4ywatch \xE2\x82\xAC \xF0\x9F\x8E\xAE\"\n"), "");

  // fov_scale reads the same file and warns instead.
  Project p;
  qrtest::write_text(p.config(), "[video]\nfov_scale = 2\nx = '\xff'\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(gte_read_fov_scale(p.config()), 1.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quillrune: [video] fov_scale ignored (invalid UTF-8 byte 0xFF at line 3); using 1.0 (faithful)\n");
}

TEST(GameToml, AConfigPathThatIsADirectoryIsRefusedCleanly) {
  Project p;
  // Makes game.toml itself a folder, so the path exists and a test for existence alone would let
  // it through.
  fs::create_directories(p.config());
  const Outcome o = Project::load_path(p.config());
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, "cannot read " + p.config().string() + ": it is a directory");
}

TEST(GameToml, WindowsLineEndingsLoadLikeUnixOnes) {
  std::string text = std::string(cfgtest::kGame) + kRecompiler + "[runtime]\nwindow_title = \"W\"\n";
  std::string crlf;
  // Each newline becomes a carriage return and a newline; every other character is copied
  // unchanged.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Project p;
  const Outcome o = p.load_text(crlf);
  ASSERT_TRUE(o.ok) << o.error;
  // The values read back come from the first and the last table, so the line endings were handled
  // through the whole file and no carriage return ended up in either string.
  EXPECT_EQ(o.cfg.window_title, "W");
  EXPECT_EQ(o.cfg.name, "Graywatch");
}
