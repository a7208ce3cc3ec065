// state.toml: the golden text of a saved selection, load(save(x)) == x for
// every byte a name or path may hold, each broken file's message, and a
// publish that replaces the old file whole or not at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mods_fixture.h"

namespace {

using namespace QuillruneV4;
using modstest::feature;
using modstest::ModsRoot;
namespace fs = std::filesystem;

// The string is built from the byte range, so control bytes, and even a NUL, reach the comparison
// unchanged.
std::string text_of(const fs::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

// alpha (feature-style, core on by default) and legacy-pack (implicit).
void add_packages(const ModsRoot& root) {
  root.add("alpha", "1.0.0",
           feature("core", true) + feature("extra") + modstest::choice_option("core", "mode", "fast"));
  // This package has its option at the top level and no feature tables, so its switch and values
  // are kept on the package selection itself. Saving treats it differently from alpha for that
  // reason.
  root.add(
      "installed", "legacy-pack", "1.0.0",
      "format_version = 1\nid = \"legacy-pack\"\nversion = \"1.0.0\"\nname = \"Legacy\"\n[[target]]\ngame_id = "
      "\"*\"\n[[option]]\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"integer\"\nmin = 0\nmax = 20\ndefault = 4\n");
}

TEST(ModState, SavedSelectionMatchesTheGoldenFile) {
  ModsRoot root;
  add_packages(root);
  // The scan fills the catalog, and saving consults it to decide which fields of a selection are
  // written. Without it alpha and legacy-pack would be treated like ghost below.
  ModPackageManager m = root.scanned();
  m.sources["shared-src"] = "/media/disc.bin";
  ModSelection& alpha = m.selections["alpha"];
  alpha.version = "1.0.0";
  alpha.enabled = true;  // package-level switches of a feature-style package are not written
  // This value is dropped on save for the same reason as the switch above; the reloaded alpha must
  // have no package-level values.
  alpha.values["ignored"] = "1";
  alpha.features["core"].values["mode"] = "slow";  // enabled_set false: written as the manifest's default
  ModFeatureSelection& extra = alpha.features["extra"];
  extra.enabled = true;
  extra.enabled_set = true;
  // The key holds a dot, which TOML would read as a nested table unless the key is quoted. The
  // value needs an escape for a quote, a backslash, a newline, a tab and an escape byte.
  extra.values["odd.key"] = "a\"b\\c\nd\te\x1b";
  extra.resources["art"] = "/tmp/art dir/a.png";
  ModSelection& ghost = m.selections["ghost"];  // not in the catalog
  ghost.version = "2.0.0";
  ghost.enabled = true;
  ghost.values["x"] = "1";
  ghost.features["f"] = ModFeatureSelection{false, true, {}, {}};
  ModSelection& legacy = m.selections["legacy-pack"];
  legacy.enabled = true;
  legacy.values["speed"] = "12";
  std::string error;
  ASSERT_TRUE(m.modpkg_save_state(&error)) << error;
  // The comparison is byte for byte, so a change in order, spacing or escapes of the saved text
  // fails here and needs the golden file changed with it.
  EXPECT_EQ(text_of(root / "state.toml"), text_of(fs::path(QR_SOURCE_DIR) / "tests/mods/golden/state.toml"));
  // The new text goes to this temporary name first; after a successful publish nothing may be left
  // there.
  EXPECT_FALSE(fs::exists(root / "state.toml.tmp"));

  // Read back: the choices that were written come back, explicit from now on.
  ModPackageManager back = root.scanned();
  ASSERT_TRUE(back.modpkg_load_state(&error)) << error;
  EXPECT_FALSE(back.selections.at("alpha").enabled);
  EXPECT_TRUE(back.selections.at("alpha").values.empty());
  // The state was saved with enabled_set false and comes back as true: the default of core was
  // written out as enabled = true, and a written switch counts as a choice. A later change of the
  // manifest's default therefore no longer moves it.
  EXPECT_EQ(back.selections.at("alpha").features.at("core"), (ModFeatureSelection{true, true, {{"mode", "slow"}}, {}}));
  EXPECT_EQ(back.selections.at("alpha").features.at("extra"), extra);
  // The members are enabled, version, values and features. The enabled = true and x = 1 set above
  // are gone, while the feature f survives.
  EXPECT_EQ(back.selections.at("ghost"), (ModSelection{false, "2.0.0", {}, {{"f", {false, true, {}, {}}}}}))
      << "an uncatalogued package keeps its version and features only";
  EXPECT_EQ(back.selections.at("legacy-pack"), legacy);
  EXPECT_EQ(back.sources, m.sources);
}

TEST(ModState, LoadOfSaveGivesBackEveryByteOfNamesAndPaths) {
  ModsRoot root;
  add_packages(root);
  ModPackageManager m = root.scanned();
  std::string awkward;
  // This covers the ASCII bytes from 1 to 127, the control characters among them; NUL is not
  // included.
  for (int c = 1; c < 128; ++c) awkward += static_cast<char>(c);
  awkward += "\xc3\xa9\xe2\x82\xac";  // é €
  // The last text is empty, which tests an empty value and an empty resource path.
  const std::vector<std::string> texts = {
      "quote \" inside", "back\\slash", "line\nfeed\r\n", "tab\there", "esc \x1b[31m", awkward, ""};
  ModSelection& alpha = m.selections["alpha"];
  ModSelection& legacy = m.selections["legacy-pack"];
  legacy.enabled = true;
  for (size_t i = 0; i < texts.size(); ++i) {
    // Each text serves as a key, a value and a path. The k and index keep the keys distinct and
    // non-empty, even for the empty text. Resources and sources get plain ids such as r0 and s0,
    // because the loader refuses an id that breaks the id rule.
    const std::string key = "k" + std::to_string(i) + texts[i];
    // A loaded feature has enabled_set true, so without this line the reloaded selection could not
    // equal the saved one.
    alpha.features["extra"].enabled_set = true;
    alpha.features["extra"].values[key] = texts[i];
    alpha.features["extra"].resources["r" + std::to_string(i)] = texts[i];
    legacy.values[key] = texts[i];
    m.sources["s" + std::to_string(i)] = fs::path("/media/" + texts[i]);
  }
  // Dots in a feature id and in a value key must both survive as part of one name, not as nesting.
  alpha.features["a.b"] = ModFeatureSelection{true, true, {{"x.y", "1"}}, {}};
  std::string error;
  ASSERT_TRUE(m.modpkg_save_state(&error)) << error;
  ModPackageManager back = root.scanned();
  ASSERT_TRUE(back.modpkg_load_state(&error)) << error << "\n" << text_of(root / "state.toml");
  // Full equality can hold because alpha carries only feature choices and legacy-pack only
  // package-level ones, so saving drops nothing.
  EXPECT_EQ(back.selections, m.selections);
  EXPECT_EQ(back.sources, m.sources);
  // And the text is stable: a second save writes the same bytes.
  const std::string first = text_of(root / "state.toml");
  // The earlier text was read before this call, which overwrites the file. Equal bytes also mean
  // that the order of entries does not depend on how the selection was filled.
  ASSERT_TRUE(back.modpkg_save_state(&error)) << error;
  EXPECT_EQ(text_of(root / "state.toml"), first);
}

TEST(ModState, AcceptedFormsReadAsTheirTexts) {
  ModsRoot root;
  // Nothing is scanned here, so what is read depends on the file alone and not on a catalog.
  ModPackageManager m;
  m.modpkg_set_root(root.root());
  std::string error;
  EXPECT_TRUE(m.modpkg_load_state(&error)) << "no state.toml: an empty selection";
  EXPECT_TRUE(m.selections.empty());
  qrtest::write_text(
      root / "state.toml",
      "format_version = 2\nunknown = 1\n"
      "[[package]]\nid = \"a\"\nenabled = \"yes\"\nversion = 3\n[package.values]\nn = 2\nb = true\ns = \"t\"\n"
      "[[package]]\nid = \"b\"\nenabled = true\n[[package]]\nid = \"b\"\nversion = \"1.0.0\"\n"
      "[[feature]]\npackage_id = \"c.d\"\nid = \"f\"\nenabled = false\n[feature.values]\n\"x.y\" = 5\n");
  ASSERT_TRUE(m.modpkg_load_state(&error)) << error;
  // Mistyped fields are forgiven: enabled = "yes" is no boolean and version = 3 no string, so both
  // keep their defaults. Values are different, as integers and booleans there turn into their
  // texts "2" and "true".
  EXPECT_EQ(m.selections.at("a"), (ModSelection{false, "", {{"b", "true"}, {"n", "2"}, {"s", "t"}}, {}}));
  // The first entry for b had enabled = true. The second does not mention it, and the result is
  // false, so entries are replaced and not merged.
  EXPECT_EQ(m.selections.at("b"), (ModSelection{false, "1.0.0", {}, {}})) << "the later entry wins whole";
  // No package entry names c.d; its feature table alone creates the selection. The quoted key x.y
  // stays one key.
  EXPECT_EQ(m.selections.at("c.d"), (ModSelection{false, "", {}, {{"f", {false, true, {{"x.y", "5"}}, {}}}}}));
  // Version 1 has no [[feature]] tables: they are ignored.
  qrtest::write_text(
      root / "state.toml",
      "format_version = 1\n[[package]]\nid = \"a\"\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n");
  ASSERT_TRUE(m.modpkg_load_state(&error)) << error;
  EXPECT_TRUE(m.selections.at("a").features.empty());
}

TEST(ModState, EachBrokenFileGivesItsMessageAndNoSelection) {
  ModsRoot root;
  const fs::path path = root / "state.toml";
  // One character more than the 96 the id rule allows.
  const std::string long_id(97, 'a');
  struct Case {
    std::string text, message;
  };
  // Versions 0 and 3 lie just outside the supported 1 and 2. The id rule is applied to sources,
  // packages, features and resources, each with its own message. Option values may be strings,
  // integers or booleans; a float, a date and an array are refused.
  const std::vector<Case> cases = {
      {"format_version = 3\n", "unsupported state format_version"},
      {"format_version = 0\n", "unsupported state format_version"},
      {"format_version = 2\n[sources]\n\"A\" = \"/x\"\n", "invalid shared source binding"},
      {"format_version = 2\n[sources]\nsrc = 1\n", "invalid shared source binding"},
      {"format_version = 2\n[[package]]\nid = \".a\"\n", "invalid state package id"},
      {"format_version = 2\n[[package]]\nid = \"a.\"\n", "invalid state package id"},
      {"format_version = 2\n[[package]]\nid = \"Abc\"\n", "invalid state package id"},
      {"format_version = 2\n[[package]]\nid = \"" + long_id + "\"\n", "invalid state package id"},
      {"format_version = 2\n[[package]]\nid = \"a\"\n[package.values]\nx = 1.5\n",
       "state option values must be scalar"},
      {"format_version = 2\n[[package]]\nid = \"a\"\n[package.values]\nx = 1979-05-27\n",
       "state option values must be scalar"},
      {"format_version = 2\n[[feature]]\npackage_id = \"A\"\nid = \"f\"\nenabled = true\n",
       "invalid state feature identity"},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f.\"\nenabled = true\n",
       "invalid state feature identity"},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n[feature.values]\nx = [1]\n",
       "state feature option values must be scalar"},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n[feature.resources]\nR = "
       "\"/x\"\n",
       "invalid state feature resource id"},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n[feature.resources]\nr = 1\n",
       "state feature resource paths must be strings"},
  };
  for (const Case& c : cases) {
    qrtest::write_text(path, c.text);
    // A new manager for each case keeps a selection or error of the previous one from hiding a
    // failure.
    ModPackageManager m;
    m.modpkg_set_root(root.root());
    std::string error;
    EXPECT_FALSE(m.modpkg_load_state(&error)) << c.text;
    EXPECT_EQ(error, path.string() + ": " + c.message) << c.text;
  }
  // The TOML library's own texts: syntax, a missing required key, a wrong type.
  for (const std::string& text : std::vector<std::string>{
           "format_version = \n", "[[package]]\nid = \"a\"\n",
           "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\n", "format_version = 2\npackage = 1\n",
           "format_version = 2\n[[package]]\nid = 1\n", "format_version = 2\nname = \"\xff\"\n"}) {
    // The second text lacks format_version, the third lacks the feature's enabled key, and the
    // last holds a byte that is not valid UTF-8.
    qrtest::write_text(path, text);
    ModPackageManager m;
    m.modpkg_set_root(root.root());
    std::string error;
    EXPECT_FALSE(m.modpkg_load_state(&error)) << text;
    // Searching from position 0 backwards can only match at the start, so this is a prefix test.
    // The rest of the message belongs to the library and is not pinned.
    EXPECT_EQ(error.rfind(path.string() + ": ", 0), 0u) << error;
  }
  // A folder or a FIFO in its place is refused at once.
  fs::remove(path);
  fs::create_directories(path);
  ModPackageManager m;
  m.modpkg_set_root(root.root());
  std::string error;
  EXPECT_FALSE(m.modpkg_load_state(&error));
  // The path appears twice: once as the prefix that loading puts before each error and once inside
  // the message of the failed read.
  EXPECT_EQ(error, path.string() + ": cannot read " + path.string() + ": it is a directory");
  fs::remove(path);
  // A plain blocking open of a FIFO for reading waits until a writer appears. None ever does here,
  // so a loader that did not guard against it would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(m.modpkg_load_state(&error));
  EXPECT_EQ(error, path.string() + ": cannot read " + path.string() + ": it is not a regular file");
}

TEST(ModState, PublishReplacesTheOldFileWholeOrLeavesIt) {
  ModsRoot root;
  ModPackageManager m;
  m.modpkg_set_root(root / "deep/mods");
  m.selections["a"].version = "1.0.0";
  std::string error;
  ASSERT_TRUE(m.modpkg_save_state(&error)) << "the mods folder is made with its parents: " << error;
  // The package is in no catalog, so only its id and version are written, with no enabled line.
  EXPECT_EQ(text_of(root / "deep/mods/state.toml"),
            "format_version = 2\n\n[[package]]\nid = \"a\"\nversion = \"1.0.0\"\n");

  // A state.toml that cannot be replaced stays as it was, and the reason is given.
  m.modpkg_set_root(root / "busy");
  m.selections["a"].version = "2.0.0";
  // A rename cannot put a regular file over a directory, so the write of the temporary file can
  // succeed and the last step must still fail. The file inside shows that nothing was cleared away
  // to make room.
  fs::create_directories(root / "busy/state.toml");
  qrtest::write_text(root / "busy/state.toml/keep", "old");
  EXPECT_FALSE(m.modpkg_save_state(&error));
  EXPECT_EQ(error, "cannot publish state: Is a directory");
  EXPECT_EQ(text_of(root / "busy/state.toml/keep"), "old");

  // Never written through a link left at the temporary name.
  m.modpkg_set_root(root / "linked");
  fs::create_directories(root / "linked");
  qrtest::write_text(root / "outside.txt", "untouched");
  // An ordinary open for writing would follow this link and truncate outside.txt, so the save has
  // to refuse the name.
  fs::create_symlink(root / "outside.txt", root / "linked/state.toml.tmp");
  EXPECT_FALSE(m.modpkg_save_state(&error));
  EXPECT_EQ(error, "cannot write " + (root / "linked/state.toml.tmp").string());
  EXPECT_EQ(text_of(root / "outside.txt"), "untouched");

  // A regular file stands where a parent folder is needed, so creating the mods folder fails
  // before any state is written.
  qrtest::write_text(root / "file", "");
  m.modpkg_set_root(root / "file/mods");
  EXPECT_FALSE(m.modpkg_save_state(&error));
  EXPECT_EQ(error, "cannot create mods directory: Not a directory");
}

}  // namespace
