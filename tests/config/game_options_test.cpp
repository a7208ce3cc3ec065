// Persistent game options: definitions, the values file, the save at exit and
// the diagnostics status object.
#include "config/game_options.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <string>
#include <toml.hpp>
#include <tuple>

#include "config/cfg_error.h"
#include "config/cfg_readers.h"
#include "core/bus.h"
#include "psx_runtime.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Guest memory stand-in: 64 KiB seen at every segment.
std::array<uint8_t, 0x10000> g_mem;
uint8_t fake_read8(uint32_t address) {
  return g_mem[address & 0xFFFF];
}
void fake_write8(uint32_t address, uint8_t value) {
  g_mem[address & 0xFFFF] = value;
}

std::string read_text(const fs::path& p) {
  auto bytes = qrtest::read_file(p);
  return std::string(bytes.begin(), bytes.end());
}

// One option table as start-up builds it.
struct Options {
  std::vector<uint32_t> addrs;
  std::vector<uint8_t> sizes;
  std::vector<std::string> names;
  std::vector<int32_t> mins, maxs;
  void add(const std::string& name, uint32_t addr, uint8_t size, int32_t min = INT32_MIN, int32_t max = INT32_MAX) {
    names.push_back(name);
    addrs.push_back(addr);
    sizes.push_back(size);
    mins.push_back(min);
    maxs.push_back(max);
  }
  void load(const fs::path& file) const {
    std::vector<const char*> n;
    for (const auto& s : names) n.push_back(s.c_str());
    game_options_load(file.string().c_str(), addrs.data(), sizes.data(), n.data(), mins.data(), maxs.data(),
                      static_cast<int>(addrs.size()));
  }
};

std::string status() {
  char buf[3072];
  game_options_json(buf, sizeof buf);
  return buf;
}

class GameOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    g_mem.fill(0);
    game_options_set_read8(fake_read8);
    game_options_set_write8(fake_write8);
  }
  void TearDown() override {
    game_options_load(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    game_options_set_read8(nullptr);
    game_options_set_write8(nullptr);
  }
  qrtest::TempDir dir;
};

std::string defs_error(const std::string& text) {
  qrtest::TempDir d;
  qrtest::write_text(d / "game_options.toml", text);
  try {
    cfg_load_game_options_toml(d / "game_options.toml");
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "no error";
}

TEST(GameOptionDefinitions, ReadInFileOrderWithRanges) {
  qrtest::TempDir d;
  EXPECT_TRUE(cfg_load_game_options_toml("").empty());
  EXPECT_TRUE(cfg_load_game_options_toml(d / "game_options.toml").empty());
  qrtest::write_text(d / "game_options.toml", "title = \"no options\"\n");
  EXPECT_TRUE(cfg_load_game_options_toml(d / "game_options.toml").empty());
  qrtest::write_text(d / "game_options.toml",
                     "[[option]]\nname = \"sound\"\naddr = \"0x800A0000\"\nsize = 1\nmin = 1\nmax = 3\n"
                     "[[option]]\nname = \"vib\"\naddr = \"800A0010\"\nsize = 2\ninit_store_pc = \"0x80012340\"\n"
                     "min = 5\n"
                     "[[option]]\nname = \"neg\"\naddr = \"0\"\nsize = 4294967297\nmax = -1\nmin = -9\n");
  const GameOptionDefs defs = cfg_load_game_options_toml(d / "game_options.toml");
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0].name, "sound");
  EXPECT_EQ(defs[0].addr, 0x800A0000u);
  EXPECT_EQ(defs[0].size, 1);
  EXPECT_TRUE(defs[0].has_range);
  EXPECT_EQ(defs[0].min, 1);
  EXPECT_EQ(defs[0].max, 3);
  EXPECT_EQ(defs[1].size, 2);
  EXPECT_EQ(defs[1].init_store_pc, 0x80012340u);
  EXPECT_FALSE(defs[1].has_range);  // min without max is ignored
  EXPECT_EQ(defs[1].min, 0);
  EXPECT_EQ(defs[2].size, 1);  // low 32 bits of the size
  EXPECT_EQ(defs[2].min, -9);
  EXPECT_EQ(defs[2].max, -1);
}

TEST(GameOptionDefinitions, RefusalsAndTheirMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {"[[option]]\nname = \"a\"\naddr = \"1\"\nsize = 3\n", "game_options [[option]] 'a' size must be 1 or 2: 3"},
      {"[[option]]\nname = \"a\"\naddr = \"1\"\nsize = 0\n", "game_options [[option]] 'a' size must be 1 or 2: 0"},
      {"[[option]]\nname = \"a\"\naddr = \"1\"\nsize = 1\nmax = 2\nmin = 3\n", "game_options 'a' max (2) < min (3)"},
      {"[[option]]\nname = \"a\"\naddr = \"1\"\nsize = 1\nmax = -1\n", "game_options 'a' max (-1) < min (0)"},
      {"[[option]]\nname = \"b\"\naddr = \"x1\"\nsize = 1\n",
       "config field 'game_options [[option]] 'b' addr': expected hex string, got 'x1' (no hexadecimal digits)"},
      {"[[option]]\nname = \"c\"\naddr = \"1\"\nsize = 1\ninit_store_pc = \"g\"\n",
       "config field 'game_options 'c' init_store_pc': expected hex string, got 'g' (no hexadecimal digits)"},
      // The first bad entry decides, later ones are not read.
      {"[[option]]\nname = \"ok\"\naddr = \"1\"\nsize = 1\n[[option]]\nname = \"d\"\naddr = \"1\"\nsize = 7\n"
       "[[option]]\nname = \"e\"\naddr = \"1\"\nsize = 9\n",
       "game_options [[option]] 'd' size must be 1 or 2: 7"},
  };
  for (auto [text, message] : cases) EXPECT_EQ(defs_error(text), message) << text;
  // Not UTF-8: refused before the TOML library reads it.
  {
    qrtest::TempDir bad;
    qrtest::write_text(bad / "game_options.toml", "[[option]]\nname = '\xC3'\naddr = \"1\"\nsize = 1\n");
    EXPECT_THROW(cfg_load_game_options_toml(bad / "game_options.toml"), TomlEncodingError);
  }

  qrtest::TempDir d;
  auto load = [&](const char* text) {
    qrtest::write_text(d / "g.toml", text);
    return cfg_load_game_options_toml(d / "g.toml");
  };
  EXPECT_THROW(load("[[option]]\naddr = \"1\"\nsize = 1\n"), std::out_of_range);
  EXPECT_THROW(load("[[option]]\nname = \"a\"\naddr = 1\nsize = 1\n"), toml::type_error);
  EXPECT_THROW(load("option = 5\n"), toml::type_error);
  EXPECT_THROW(load("[[option]\n"), toml::syntax_error);
}

TEST_F(GameOptions, ValuesFileReadingRules) {
  Options o;
  o.add("a", 0x100, 1);
  o.add("b", 0x102, 2);
  o.add("ranged", 0x104, 1, 1, 3);
  o.add("neg", 0x106, 1);
  o.add("dup", 0x108, 1);
  o.add("space", 0x10A, 1);
  qrtest::write_text(dir / "game.options",
                     "# comment\n\r\nformat_version=1\nnoequals\na=0x10\nb=010\nranged=5\nneg=-7\n"
                     "dup=2\ndup=3\nspace =4\nunknown=1\nbig=99999999999\n");
  o.load(dir / "game.options");
  EXPECT_EQ(game_option_loaded_value(0x100, -1), 16);
  EXPECT_EQ(game_option_loaded_value(0x102, -1), 8);
  EXPECT_EQ(game_option_loaded_value(0x104, -1), -1);  // out of range: refused
  EXPECT_EQ(game_option_loaded_value(0x106, -1), -7);  // no range: negatives accepted
  EXPECT_EQ(game_option_loaded_value(0x108, -1), 3);   // a later line replaces an earlier one
  EXPECT_EQ(game_option_loaded_value(0x10A, -1), -1);  // "space " is not "space"
  EXPECT_EQ(game_option_loaded_value(0x200, -1), -1);
  const std::string s = status();
  EXPECT_NE(s.find("\"have_file\":1,\"fopen\":1,\"matched\":5,\"rejected\":1,\"version_rejected\":0"),
            std::string::npos)
      << s;
}

TEST_F(GameOptions, LookupMatchesEverySegmentAndNeedsALoadedValue) {
  Options o;
  o.add("x", 0x00012340, 2);
  o.add("y", 0x80012344, 1);
  qrtest::write_text(dir / "game.options", "x=77\n");
  o.load(dir / "game.options");
  for (uint32_t seg : {0x00000000u, 0x80000000u, 0xA0000000u}) {
    EXPECT_EQ(game_option_loaded_value(seg | 0x12340, 5), 77) << seg;
  }
  EXPECT_EQ(game_option_loaded_value(0x12344, 5), 5);  // entry without a value
  // Nothing loaded at all: always the fallback.
  qrtest::write_text(dir / "game.options", "z=1\n");
  o.load(dir / "game.options");
  EXPECT_EQ(game_option_loaded_value(0x12340, 5), 5);
}

TEST_F(GameOptions, NewerFormatVersionStopsReadingAndIsLeftUntouched) {
  Options o;
  o.add("a", 0x100, 1);
  const std::string newer = "format_version=2\na=1\nfuture_key=xyz\n";
  qrtest::write_text(dir / "game.options", "a=1\n" + newer);
  o.load(dir / "game.options");
  EXPECT_NE(status().find("\"have_file\":0,\"fopen\":1,\"matched\":0,\"rejected\":0,\"version_rejected\":1"),
            std::string::npos);
  EXPECT_EQ(game_option_loaded_value(0x100, -1), -1);
  g_mem[0x100] = 9;
  game_options_save();
  EXPECT_EQ(read_text(dir / "game.options"), "a=1\n" + newer);
}

TEST_F(GameOptions, SaveWritesLittleEndianFieldsInTableOrder) {
  Options o;
  o.add("wide", 0x80000200, 2);
  o.add("byte", 0x80000300, 1);
  o.load(dir / "game.options");  // no file yet
  EXPECT_NE(status().find("\"fopen\":0"), std::string::npos);
  g_mem[0x200] = 0x34;
  g_mem[0x201] = 0x12;
  g_mem[0x300] = 0xFF;
  game_options_save();
  EXPECT_EQ(read_text(dir / "game.options"),
            "# Persistent game options (issue #5). Written by the runtime on exit.\nformat_version=1\n"
            "wide=4660\nbyte=255\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(GameOptions, NothingWrittenForAllZeroFieldsUntilAValueWasLoaded) {
  Options o;
  o.add("a", 0x100, 1);
  o.load(dir / "game.options");
  game_options_save();
  EXPECT_FALSE(fs::exists(dir / "game.options"));

  qrtest::write_text(dir / "game.options", "a=0\n");
  o.load(dir / "game.options");
  EXPECT_EQ(game_option_loaded_value(0x100, -1), 0);  // applied
  game_options_save();
  EXPECT_EQ(read_text(dir / "game.options"),
            "# Persistent game options (issue #5). Written by the runtime on exit.\nformat_version=1\na=0\n");
}

// Run 1 saves what the player chose; run 2 starts with the game's default in the
// field and nothing applies the saved value, so the exit must not overwrite the
// choice; run 3 still finds it. Once a consumer takes the value, the guest's own
// later changes are what gets saved.
TEST_F(GameOptions, SavedChoicesSurviveARunThatNeverAppliedThem) {
  Options o;
  o.add("sound", 0x400, 1, 0, 3);
  o.add("vib", 0x402, 2);
  const fs::path file = dir / "game.options";

  o.load(file);  // run 1
  g_mem[0x400] = 2;
  g_mem[0x402] = 0x01;
  g_mem[0x403] = 0x01;
  game_options_save();

  g_mem.fill(0);
  o.load(file);  // run 2: the guest holds its defaults
  g_mem[0x400] = 1;
  game_options_save();
  EXPECT_NE(read_text(file).find("\nsound=2\nvib=257\n"), std::string::npos) << read_text(file);

  g_mem.fill(0);
  o.load(file);  // run 3
  EXPECT_EQ(game_option_loaded_value(0x80000400, -1), 2);
  EXPECT_EQ(game_option_loaded_value(0x80000402, -1), 257);
  g_mem[0x400] = 3;  // the player changes it after it was applied
  game_options_save();
  EXPECT_NE(read_text(file).find("\nsound=3\nvib=0\n"), std::string::npos) << read_text(file);
}

// Three runs of a game that stores its defaults at start: the value the guest
// changes in one run is the value the next run starts with, applied once so
// the guest's own later changes stand; a value outside its range is neither
// saved nor applied, and says so.
TEST_F(GameOptions, GuestChangesCarryToTheNextRun) {
  Options o;
  o.add("sound", 0x80000400, 1, 0, 3);
  o.add("vib", 0x80000402, 2, 0, 500);
  const fs::path file = dir / "game.options";
  auto run = [&](uint8_t sound, uint16_t vib) {
    g_mem.fill(0);
    o.load(file);
    g_mem[0x400] = 1;  // the game's defaults
    g_mem[0x402] = 0x2C;
    g_mem[0x403] = 0x01;
    const int applied = game_options_apply_loaded();
    const uint32_t start = g_mem[0x400] | (g_mem[0x402] << 8) | (g_mem[0x403] << 16);
    g_mem[0x400] = sound;  // the player's choices in this run
    g_mem[0x402] = static_cast<uint8_t>(vib);
    g_mem[0x403] = static_cast<uint8_t>(vib >> 8);
    EXPECT_EQ(game_options_apply_loaded(), 0);  // once only
    EXPECT_EQ(g_mem[0x400], sound);
    ::testing::internal::CaptureStderr();
    game_options_save();
    const std::string err = ::testing::internal::GetCapturedStderr();
    return std::make_tuple(applied, start, err);
  };

  auto [applied1, start1, err1] = run(2, 400);
  EXPECT_EQ(applied1, 0);
  EXPECT_EQ(start1, 0x012C01u);
  EXPECT_EQ(err1, "");

  auto [applied2, start2, err2] = run(3, 600);  // 600 is past vib's max
  EXPECT_EQ(applied2, 2);
  EXPECT_EQ(start2, 0x019002u);  // sound 2, vib 400
  EXPECT_EQ(err2, "quillrune: game option vib: value 600 is outside 0..500; not saved\n");
  EXPECT_EQ(read_text(file).find("vib="), std::string::npos) << read_text(file);

  auto [applied3, start3, err3] = run(0, 0);
  EXPECT_EQ(applied3, 1);
  EXPECT_EQ(start3, 0x012C03u);  // sound 3 from run 2; vib keeps the game's default
}

// A save at exit that cannot be written says so, with the path and the
// reason, and makes no folder.
TEST_F(GameOptions, UnwritableValuesFileIsReported) {
  Options o;
  o.add("a", 0x100, 1);
  const fs::path file = dir / "missing" / "game.options";
  o.load(file);
  g_mem[0x100] = 1;
  testing::internal::CaptureStderr();
  game_options_save();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quillrune: game options not saved: cannot write " + file.string() + ": No such file or directory\n");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(GameOptions, LimitsOfTheTable) {
  Options o;
  for (int i = 0; i < 33; ++i) o.add(fmt::format("opt{}", i), 0x1000 + 2 * static_cast<uint32_t>(i), 1);
  const std::string long_name(40, 'n');
  o.names[0] = long_name;
  std::string file_text = long_name.substr(0, 31) + "=4\nopt32=9\n";
  file_text += "opt1=" + std::string(300, '1') + "\n";  // longer than one 255-character read
  qrtest::write_text(dir / "game.options", file_text);
  o.load(dir / "game.options");
  EXPECT_EQ(game_option_loaded_value(0x1000, -1), 4);
  EXPECT_EQ(game_option_loaded_value(0x1000 + 64, -1), -1);
  EXPECT_EQ(game_option_loaded_value(0x1002, -1), INT32_MAX);  // beyond 32 bits: the nearer limit
  EXPECT_NE(status().find("\"count\":32,"), std::string::npos);
  game_options_save();
  const std::string saved = read_text(dir / "game.options");
  EXPECT_NE(saved.find("\n" + long_name.substr(0, 31) + "=0\n"), std::string::npos);  // applied: the guest value
  EXPECT_EQ(saved.find("opt32"), std::string::npos);
}

TEST_F(GameOptions, StatusObjectExactText) {
  game_options_load(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(status().substr(0, 11), "{\"count\":0,");

  const uint32_t addrs[] = {0x800A0000, 0x1234};
  const uint8_t sizes[] = {2, 1};
  const char* names[] = {"sound", nullptr};
  const std::string path = (dir / "sub\\dir\\game.options").string();
  game_options_load(path.c_str(), addrs, sizes, names, nullptr, nullptr, 2);
  g_mem[0x0000] = 0x01;
  g_mem[0x0001] = 0x02;
  g_mem[0x1234] = 7;
  std::string slashed = path;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  const std::string full =
      "{\"count\":2,\"have_file\":0,\"fopen\":0,\"matched\":0,\"rejected\":0,"
      "\"version_rejected\":0,\"format_version\":1,\"path\":\"" +
      slashed +
      "\",\"fields\":[{\"name\":\"sound\",\"addr\":\"0x800A0000\",\"size\":2,"
      "\"min\":-2147483648,\"max\":2147483647,\"loaded\":0,\"valid\":0,\"cur\":513},"
      "{\"name\":\"f\",\"addr\":\"0x00001234\",\"size\":1,\"min\":-2147483648,"
      "\"max\":2147483647,\"loaded\":0,\"valid\":0,\"cur\":7}]}";
  EXPECT_EQ(status(), full);

  char buf[3072];
  EXPECT_EQ(game_options_json(buf, sizeof buf), static_cast<int>(full.size()));
  // Cut inside the first entry: the second is not attempted and "]}" is not added.
  const size_t cut = full.find("\"cur\":513");
  std::vector<char> small(cut);
  const int need = game_options_json(small.data(), small.size());
  EXPECT_EQ(need, static_cast<int>(full.find(",{\"name\":\"f\"")));
  EXPECT_EQ(std::string(small.data()), full.substr(0, cut - 1));
  // Room for everything but the tail: the tail is counted yet cut.
  std::vector<char> almost(full.size() - 1);
  EXPECT_EQ(game_options_json(almost.data(), almost.size()), static_cast<int>(full.size()));
  EXPECT_EQ(game_options_json(nullptr, 0), static_cast<int>(full.find(",\"fields\":[") + 11));
}

TEST_F(GameOptions, StatusEscapesQuotesInNames) {
  const uint32_t addrs[] = {0x10};
  const uint8_t sizes[] = {1};
  const char* names[] = {"say \"hi\""};
  game_options_load((dir / "g.options").string().c_str(), addrs, sizes, names, nullptr, nullptr, 1);
  EXPECT_NE(status().find("\"name\":\"say \\\"hi\\\"\""), std::string::npos);
}

}  // namespace

namespace {

// Without a stand-in reader the fields are read through the guest bus.
TEST(GameOptionsOnTheBus, SaveReadsGuestRam) {
  bus_ram_8mb_clear();
  bus_ram_size_apply();
  game_options_set_read8(nullptr);
  qrtest::TempDir dir;
  const uint32_t addrs[] = {0x80000600};
  const uint8_t sizes[] = {2};
  const char* names[] = {"wide"};
  game_options_load((dir / "game.options").string().c_str(), addrs, sizes, names, nullptr, nullptr, 1);
  bus_write8(0xA0000600, 0x34);  // the uncached view of the same RAM
  bus_write8(0x00000601, 0x12);
  game_options_save();
  auto bytes = qrtest::read_file(dir / "game.options");
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("\nwide=4660\n"), std::string::npos);
  game_options_load(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
}

}  // namespace
