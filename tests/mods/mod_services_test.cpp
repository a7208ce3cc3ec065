// The package manager's small services: the id rule, semantic versions and
// their order, package-relative paths, hex and canonical integer texts, the
// version requirements and TOML quoting.
#include <gtest/gtest.h>

#include <string>
#include <toml.hpp>

#include "mods/package/mod_package.h"

namespace {

using namespace QuillruneV4;

// The length limit is pinned from both sides: 96 characters pass and 97 fail. A dot is refused
// only as the first or last character, so a..b passes while .a and a. do not. Capitals, spaces,
// slashes and letters outside ASCII each make the id invalid.
TEST(ModServices, IdRule) {
  for (const std::string& id : std::vector<std::string>{"a", "a.b-c_d9", "0", std::string(96, 'x'), "a..b"})
    EXPECT_TRUE(modpkg_valid_id(id)) << id;
  for (const std::string& id : std::vector<std::string>{".a", "a.", "A", "a b", "", std::string(97, 'x'), "a/b", "é"})
    EXPECT_FALSE(modpkg_valid_id(id)) << id;
}

TEST(ModServices, SemanticVersionParse) {
  struct Case {
    std::string text;
    bool valid;
    int64_t major, minor, patch;
    std::string pre;
  };
  // The first hyphen after the three numbers starts the prerelease and later hyphens belong to it,
  // so 1.2.3-a-b gives a-b. A hyphen with nothing behind it is accepted as an empty prerelease,
  // and leading zeros are accepted too. The int64_t limit is tested on both sides:
  // 9223372036854775807 parses, and one more is refused instead of wrapping.
  const std::vector<Case> cases = {
      {"1.2.3", true, 1, 2, 3, ""},
      {"0.0.0", true, 0, 0, 0, ""},
      {"1.2.3-rc.1", true, 1, 2, 3, "rc.1"},
      {"1.2.3-", true, 1, 2, 3, ""},
      {"1.2.3-a-b", true, 1, 2, 3, "a-b"},
      {"01.2.3", true, 1, 2, 3, ""},
      {"9223372036854775807.0.0", true, INT64_MAX, 0, 0, ""},
      {"1.2", false, 0, 0, 0, ""},
      {"1.2.3.4", false, 0, 0, 0, ""},
      {"1.2.3.", false, 0, 0, 0, ""},
      {"v1.2.3", false, 0, 0, 0, ""},
      {"1.2.3+build", false, 0, 0, 0, ""},
      {"1.-2.3", false, 0, 0, 0, ""},
      {"99999999999999999999.0.0", false, 0, 0, 0, ""},
      {"9223372036854775808.0.0", false, 0, 0, 0, ""},
      {"1..3", false, 0, 0, 0, ""},
      {" 1.2.3", false, 0, 0, 0, ""},
      {"", false, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    const ModSemVer v = modpkg_parse_semver(c.text);
    EXPECT_EQ(v.valid, c.valid) << c.text;
    // The zeros in the refused rows only fill the struct; what the parser leaves in the numbers of
    // an invalid text is not part of the contract.
    if (!c.valid) continue;
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
    EXPECT_EQ(v.patch, c.patch) << c.text;
    EXPECT_EQ(v.prerelease, c.pre) << c.text;
  }
}

TEST(ModServices, VersionOrder) {
  struct Case {
    std::string a, b;
    int sign;
  };
  // The three numbers compare as numbers, so 1.10.0 is above 1.9.0, but prereleases compare as
  // plain text: alpha.10 is below alpha.2 because '1' sorts before '2'. A text that is no version
  // is ordered by its bytes, and those count as unsigned, which puts \xff above a.
  const std::vector<Case> cases = {
      {"1.10.0", "1.9.0", 1},
      {"1.10.0", "1.10.0-rc1", 1},
      {"1.0.0-alpha.10", "1.0.0-alpha.2", -1},
      {"01.2.3", "1.2.3", 0},
      {"1.0.0-", "1.0.0", 0},
      {"1.2.3", "abc", -1},
      {"abc", "abd", -1},
      {"ab", "abc", -1},
      {"2.0.0", "10.0.0", -1},
      {"1.0.0-b", "1.0.0-a", 1},
      {"\xff", "a", 1},
  };
  for (const Case& c : cases) {
    const int r = modpkg_compare_versions(c.a, c.b);
    // Only the sign of the result is promised. The expression turns a positive number into 1 and a
    // negative one into -1, so a result of 5 would pass where 1 is expected.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    const int back = modpkg_compare_versions(c.b, c.a);
    // Swapping the arguments must flip the sign and keep a tie a tie, or sorting by this function
    // would have no defined order.
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

TEST(ModServices, SafeRelativePaths) {
  // Only a component that is exactly . or .. is dangerous, so ..a and a.. pass. A doubled
  // separator passes as well, and 512 characters is the longest path taken.
  for (const std::string& p :
       std::vector<std::string>{"a/b.bin", "a\\b", "a//b", "a", "a/b/c", std::string(512, 'x'), "..a", "a.."})
    EXPECT_TRUE(modpkg_safe_relative_path(p)) << p;
  // A backslash is held to the same rules as a slash, so a\..\b is refused even on systems where
  // the backslash is an ordinary character in a file name.
  for (const std::string& p : std::vector<std::string>{"", "/a", "\\a", "C:x", "a/../b", "./a", "a/", "a\\..\\b", "a\\",
                                                       "..", ".", std::string(513, 'x'), "a/./b"})
    EXPECT_FALSE(modpkg_safe_relative_path(p)) << p;
  // A backslash separates here too, so the name is b inside a.
  EXPECT_EQ(modpkg_join_relative("/pkg", "a\\b"), std::filesystem::path("/pkg/a/b"));
}

TEST(ModServices, HexText) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<uint8_t> bytes;
  };
  // Blanks and underscores are dropped before digits are paired, so they may even split a byte:
  // the digits 0, 1, 2, 3 in the fourth row give 01 23. An odd number of digits fails, and so does
  // a 0x prefix.
  const std::vector<Case> cases = {
      {"de ad_be ef", true, {0xde, 0xad, 0xbe, 0xef}},
      {"DEADbeef", true, {0xde, 0xad, 0xbe, 0xef}},
      {"", true, {}},
      {"0\n1\t2_3", true, {0x01, 0x23}},
      {"abc", false, {}},
      {"0xdead", false, {}},
      {"gg", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(modpkg_parse_hex(c.text, out), c.ok) << c.text;
    // After a failure the content of out is left unspecified.
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
    }
  }
}

TEST(ModServices, CanonicalIntegerText) {
  for (const auto& [text, value] : std::vector<std::pair<std::string, int64_t>>{
           {"12", 12}, {"-3", -3}, {"0", 0}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}}) {
    int64_t v = 0;
    EXPECT_TRUE(modpkg_parse_integer_text(text, v)) << text;
    EXPECT_EQ(v, value) << text;
  }
  // Each number has exactly one accepted spelling. +3, 012 and -0 would all name a clear value but
  // are refused, and a value past INT64_MAX fails rather than being clamped.
  for (const std::string& text :
       std::vector<std::string>{"+3", "012", " 1", "1 ", "", "-0", "9223372036854775808", "1e3", "0x10", "-"}) {
    int64_t v = 0;
    EXPECT_FALSE(modpkg_parse_integer_text(text, v)) << text;
  }
}

TEST(ModServices, OptionValues) {
  ModOption integer;
  integer.type = ModOptionType::integer;
  integer.min = -5;
  integer.max = 10;
  // Steps are counted from min, not from zero: -5, -2, 1, 4, 7, 10. So -4 is in range but off the
  // grid, while -8 is on the grid but below min.
  integer.step = 3;
  for (const std::string& v : std::vector<std::string>{"-5", "-2", "1", "4", "7", "10"})
    EXPECT_TRUE(modpkg_option_value_valid(integer, v)) << v;
  for (const std::string& v : std::vector<std::string>{"-4", "11", "-8", "+1", "01", "", "x"})
    EXPECT_FALSE(modpkg_option_value_valid(integer, v)) << v;
  ModOption wide;
  wide.type = ModOptionType::integer;
  wide.min = INT64_MIN;
  wide.max = INT64_MAX;
  // With these limits max - min is 2^64 - 1, which an int64_t cannot hold, so the step check may
  // not compute the distance in signed arithmetic.
  wide.step = 1;
  EXPECT_TRUE(modpkg_option_value_valid(wide, "9223372036854775807")) << "no overflow in max - min";
  ModOption flag;
  flag.type = ModOptionType::boolean;
  EXPECT_TRUE(modpkg_option_value_valid(flag, "true"));
  EXPECT_FALSE(modpkg_option_value_valid(flag, "True"));
  ModOption choice;
  choice.type = ModOptionType::choice;
  // A value is matched against the first string of each pair, with case. The empty second string
  // of slow does not keep it from being chosen.
  choice.choices = {{"fast", "Fast"}, {"slow", ""}};
  EXPECT_TRUE(modpkg_option_value_valid(choice, "slow"));
  EXPECT_FALSE(modpkg_option_value_valid(choice, "Slow"));
}

TEST(ModServices, VersionRequirements) {
  // An empty requirement and * accept the version, and a bare version asks for that very one. The
  // caret accepts 1.2.0 for ^1.0.0 because the major number is the same and the version is not
  // older.
  for (const std::string& r :
       std::vector<std::string>{"", "*", ">=1.2.0", "<=1.2.0", "^1.0.0", "1.2.0", ">1.1.9", "<1.10.0"})
    EXPECT_TRUE(modpkg_version_satisfies("1.2.0", r)) << r;
  // There is no = operator, and a shortened 1.2 is not read as a prefix, so both fail although
  // they look as if they would match.
  for (const std::string& r : std::vector<std::string>{">1.2.0", "<1.2.0", "^2.0.0", "=1.2.0", "1.2", "*x", "^x"})
    EXPECT_FALSE(modpkg_version_satisfies("1.2.0", r)) << r;
  EXPECT_TRUE(modpkg_version_satisfies("0.9.0", "^0.2.0")) << "the caret is the same for major 0";
  EXPECT_FALSE(modpkg_version_satisfies("nightly", "^1.0.0"));
  // A star followed by more text is no wildcard. It is compared like a bare version, so it matches
  // only a version spelled the same.
  EXPECT_TRUE(modpkg_version_satisfies("*x", "*x"));
}

TEST(ModServices, TomlQuoteReadsBackEveryByte) {
  EXPECT_EQ(modpkg_toml_quote("a\"b\\c\nd\re"), "\"a\\\"b\\\\c\\nd\\re\"");
  EXPECT_EQ(modpkg_toml_quote("\t\x1b\x7f"), "\"\\u0009\\u001B\\u007F\"");
  std::string all;
  // NUL is left out. Bytes above 127 come in only through é, since alone they would not be valid
  // UTF-8, which TOML requires.
  for (int c = 1; c < 128; ++c) all += static_cast<char>(c);
  all += "é";
  std::istringstream in("k = " + modpkg_toml_quote(all) + "\n");
  const toml::value v = toml::parse(in, "quote");
  EXPECT_EQ(toml::find<std::string>(v, "k"), all);
}

TEST(ModServices, ChannelWords) {
  ModChannel c = ModChannel::stable;
  EXPECT_TRUE(modpkg_parse_channel("developer", c));
  EXPECT_EQ(c, ModChannel::developer);
  EXPECT_FALSE(modpkg_parse_channel("Stable", c));
  EXPECT_STREQ(modpkg_channel_name(ModChannel::experimental), "experimental");
  // A value outside the enumerators still gives a usable name, that of the stable channel.
  EXPECT_STREQ(modpkg_channel_name(static_cast<ModChannel>(7)), "stable");
  EXPECT_TRUE(modpkg_is_http_url("http://x"));
  // The scheme is matched with case, so only the lowercase spelling counts.
  EXPECT_FALSE(modpkg_is_http_url("HTTPS://x"));
}

}  // namespace
