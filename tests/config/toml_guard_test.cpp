// What the TOML library is kept from: nesting deep enough to overflow its
// stack, and long array lines that make its parsing quadratic.
#include <gtest/gtest.h>

#include <string>

#include "config/cfg_readers.h"
#include "config/game_options.h"
#include "support/test_support.h"

namespace {

// A key of n parts: a.a.a...
std::string dotted(size_t n) {
  // Starting the loop at 1 gives n parts joined by n - 1 dots, so dotted(3) is "a.a.a". An n of 0
  // would still give "a".
  std::string s = "a";
  for (size_t i = 1; i < n; ++i) s += ".a";
  return s;
}

TEST(TomlGuard, DepthIsCountedOutsideStringsAndComments) {
  // The two strings sit on either side of the limit. Both close all their brackets, so the extra
  // level is the only difference between them.
  const std::string deep64 = "a = " + std::string(64, '[') + std::string(64, ']') + "\n";
  const std::string deep65 = "a = " + std::string(65, '[') + std::string(65, ']') + "\n";
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"64 levels", deep64, ""},
      {"65 levels", deep65, "nesting deeper than 64 levels at line 1"},
      {"inline tables", "x = 1\n" + std::string(65, '{'), "nesting deeper than 64 levels at line 2"},
      {"siblings do not add up",
       "a = [" +
           [] {
             std::string s;
             // Each of the 100 entries opens three brackets, so with the outer one 301 are opened,
             // yet no more than three are open at once. A counter that missed the closing brackets
             // would pass 64 here.
             for (int i = 0; i < 100; ++i) s += "[[1], {b = 2}], ";
             return s;
           }() +
           "]\n",
       ""},
      {"brackets in strings", "a = \"" + std::string(100, '[') + "\"\nb = '" + std::string(100, '{') + "'\n", ""},
      {"escaped quote", "a = \"\\\"" + std::string(100, '[') + "\"\n", ""},
      {"multi-line string", "a = \"\"\"\n" + std::string(100, '[') + "\n\"\"\"\nb = [" + std::string(65, '[') + "\n",
       "nesting deeper than 64 levels at line 4"},
      {"comment", "# " + std::string(100, '[') + "\na = 1\n", ""},
      {"table headers", "[a]\n[[b]]\n[c.d]\n", ""},
      {"64-part dotted key", dotted(64) + " = 1\n", ""},
      {"65-part dotted key", "x = 1\n" + dotted(65) + " = 1\n", "nesting deeper than 64 levels at line 2"},
      {"65-part header", "[" + dotted(65) + "]\n", "nesting deeper than 64 levels at line 1"},
      {"65-part array header", "[[" + dotted(65) + "]]\n", "nesting deeper than 64 levels at line 1"},
      {"65-part key in an inline table", "t = {a = 1, " + dotted(65) + " = 2}\n",
       "nesting deeper than 64 levels at line 1"},
      {"parts of separate keys do not add up",
       [] {
         std::string s = "[" + dotted(40) + "]\n";
         // Header, key and inline key have 40 parts each. Any two of them added together make 80,
         // so a count carried from one key to the next would be refused.
         for (int i = 0; i < 50; ++i) s += dotted(40) + " = {" + dotted(40) + " = 1}\n";
         return s;
       }(),
       ""},
      {"dots in values are no key parts",
       "a = 1.5\nb = [" +
           [] {
             std::string s;
             for (int i = 0; i < 100; ++i) s += "1.5,\n";
             return s;
           }() +
           "]\nc = 1979-05-27T07:32:00.999\n",
       ""},
      {"dots in quoted keys are no key parts", "\"" + dotted(100) + "\" = 1\n['" + dotted(100) + "']\n", ""},
  };
  // An empty error means that the text is accepted.
  for (const auto& c : cases) EXPECT_EQ(cfg_toml_depth_error(c.text), c.error) << c.name;
}

TEST(TomlGuard, LongArrayLinesParseToTheSameDocument) {
  std::string list = "a = [";
  for (int i = 0; i < 500; ++i) list += "\"8001" + std::to_string(1000 + i) + "\", ";
  // The tail puts commas where a line break would do harm: one inside "x,y" would change the
  // string, and one inside the comment would turn its rest into stray text.
  list += "\"x,y\", [1, 2], 'q'] # tail, with commas\nt = {k = [1, 2], j = \"v\"}\n";
  const std::string split = cfg_toml_split_long_arrays(list, 100);
  // Without this check, a splitter that returned its input unchanged would pass the comparison
  // below.
  EXPECT_GT(split.size(), list.size());
  const toml::value a = cfg_parse_toml_text(list, "a");
  const toml::value b = cfg_parse_toml_text(split, "b");
  EXPECT_EQ(a, b);
  // The 500 numbered strings are followed by "x,y", the nested array and 'q', which makes 503.
  EXPECT_EQ(a.at("a").as_array().size(), 503u);
  // Short lines are left as they are.
  EXPECT_EQ(cfg_toml_split_long_arrays("a = [1, 2]\n", 100), "a = [1, 2]\n");
}

TEST(TomlGuard, SyntaxErrorsPointIntoTheTextAsWritten) {
  std::string text = "a = [";
  for (int i = 0; i < 400; ++i) text += "1, ";
  // A lone ? is no TOML value, and it comes after more than 1200 characters, far along the line.
  text += "?]\n";
  try {
    cfg_parse_toml_text(text, "f.toml");
    FAIL() << "no syntax error";
  } catch (const toml::syntax_error& e) {
    // The library quotes the offending line by its number: the first, as
    // written, not a line of the split text.
    const std::string what = e.what();
    EXPECT_NE(what.find(" 1 | a = [1, 1, 1,"), std::string::npos);
    EXPECT_EQ(what.find(" 2 | "), std::string::npos);
  }
}

TEST(TomlGuard, DeepFilesAreRefusedByEveryFileReader) {
  qrtest::TempDir dir;
  // The brackets are never closed, so the text is malformed as well as deep. The expected type
  // shows that the refusal for depth is what reaches the caller.
  qrtest::write_text(dir / "game_options.toml", "[[option]]\nname = " + std::string(7000, '[') + "\n");
  EXPECT_THROW(cfg_load_game_options_toml(dir / "game_options.toml"), TomlEncodingError);
  qrtest::write_text(dir / "settings.toml", "a = " + std::string(7000, '{'));
  EXPECT_THROW(cfg_parse_toml_file(dir / "settings.toml"), TomlEncodingError);
}

}  // namespace
