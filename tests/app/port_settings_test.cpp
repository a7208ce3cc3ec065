// tolvane-port.ini: the reader's rules, integer queries and the export table.
#include "app/port_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_support.h"

namespace {

// Turns settings text into a string map, reads integers from it and exports it as environment
// variables, checking each stage by itself. Reader tests pass text through a scratch file into a
// local PortSettings; export tests fill the global g_port_settings and then look at the process
// environment. Both of those outlive a test, so the export fixture clears them.
PortSettings load(const std::string& text) {
  qrtest::TempDir dir;
  qrtest::write_text(dir / "tolvane-port.ini", text);
  PortSettings s;
  settings_file_load(s, dir / "tolvane-port.ini");
  return s;
}

TEST(PortSettingsFile, ReaderKeepsTextExactly) {
  // Spaces around the equals sign stay in key and value, and x==1 splits at the first sign into x
  // and =1. Lines lacking a key or a sign are dropped and the later aa wins, which leaves four
  // entries.
  const PortSettings s = load("# c\nwidth = 1280\nx==1\r\n=lead\nnoequals\naa=fxaa\naa=off\nempty=\n");
  EXPECT_EQ(s.values.count("width"), 0u);
  EXPECT_EQ(s.values.at("width "), " 1280");
  EXPECT_EQ(s.values.at("x"), "=1");
  EXPECT_EQ(s.values.at("aa"), "off");
  EXPECT_EQ(s.values.at("empty"), "");
  EXPECT_EQ(s.values.size(), 4u);
}

TEST(PortSettingsFile, MissingFileGivesAnEmptyMap) {
  PortSettings s;
  // The old entry proves that a failed load empties the map instead of keeping earlier values.
  s.values["stale"] = "1";
  settings_file_load(s, "/nonexistent/tolvane-port.ini");
  EXPECT_TRUE(s.values.empty());
}

TEST(PortSettingsFile, IntegerQueries) {
  // A want of 9 is the fallback and marks rejected text: a leading space is accepted, a trailing
  // one is not, and -2 and 40000 are out of range.
  const struct {
    const char* text;
    int want;
  } cases[] = {{"2", 2},     {" 2", 2},        {"2 ", 9}, {"-1", -1}, {"-2", 9},
               {"40000", 9}, {"32767", 32767}, {"", 9},   {"x", 9}};
  for (const auto& c : cases) {
    PortSettings s;
    s.values["k"] = c.text;
    EXPECT_EQ(settings_get_int(s, "k", 9), c.want) << '"' << c.text << '"';
  }
  EXPECT_EQ(settings_get_int(PortSettings{}, "k", 5), 5);
}

class PortExport : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kVars) unsetenv(v);
    g_port_settings = PortSettings{};
  }
  static constexpr const char* kVars[] = {"PS1_TOLVANE_FILL_SCREEN", "PS1_TOLVANE_TEST_ORIGINAL", "PSX_AA_MODE",
                                          "PSX_INTERNAL_RESOLUTION", "PSX_POST_SHADER",           "PSX_BLOOM"};
  static std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "(unset)";
  }
};

TEST_F(PortExport, ValuesAndTheFillDefault) {
  g_port_settings.path = "/games/q/tolvane-port.ini";
  g_port_settings.values = {{"fill", "0"}, {"aa", "fxaa"}, {"bloom", ""}, {"style", "vibrant"}};
  // An empty setting exports nothing, so this value must survive.
  setenv("PSX_BLOOM", "keep", 1);
  port_settings_export_env();
  EXPECT_EQ(env("PS1_TOLVANE_FILL_SCREEN"), "0");
  EXPECT_EQ(env("PSX_AA_MODE"), "fxaa");
  EXPECT_EQ(env("PSX_BLOOM"), "keep");
  EXPECT_EQ(env("PSX_POST_SHADER"), "/games/q/tolvane-postfx/vibrant.pfx");

  // Cleared so that the 1 below can come only from the default for a missing fill key.
  unsetenv("PS1_TOLVANE_FILL_SCREEN");
  g_port_settings.values = {{"style", "Vibrant"}};
  unsetenv("PSX_POST_SHADER");
  port_settings_export_env();
  EXPECT_EQ(env("PS1_TOLVANE_FILL_SCREEN"), "1");
  EXPECT_EQ(env("PSX_POST_SHADER"), "(unset)");
}

TEST_F(PortExport, OriginalLookExportsTheFirstSixRowsOnly) {
  g_port_settings.path = "/games/q/tolvane-port.ini";
  g_port_settings.values = {{"aa", "fxaa"}, {"resolution", "960"}, {"style", "neutral"}};
  setenv("PS1_TOLVANE_TEST_ORIGINAL", "1", 1);
  port_settings_export_env();
  EXPECT_EQ(env("PSX_AA_MODE"), "(unset)");
  EXPECT_EQ(env("PSX_INTERNAL_RESOLUTION"), "960");
  EXPECT_EQ(env("PSX_POST_SHADER"), "(unset)");
}

TEST(EnvU32, BaseZeroConversion) {
  // Base zero honours prefixes, so 010 is octal 8. A word converts to 0; the fallback 7 is for
  // empty or unset variables.
  const struct {
    const char* text;
    uint32_t want;
  } cases[] = {{"0x10", 16}, {"010", 8}, {"42", 42}, {"word", 0}, {"", 7}};
  for (const auto& c : cases) {
    setenv("QR_TEST_ENV_U32", c.text, 1);
    EXPECT_EQ(env_u32("QR_TEST_ENV_U32", 7), c.want) << c.text;
  }
  unsetenv("QR_TEST_ENV_U32");
  EXPECT_EQ(env_u32("QR_TEST_ENV_U32", 7), 7u);
}

}  // namespace
