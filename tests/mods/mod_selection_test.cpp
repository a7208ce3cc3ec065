// The selection operations: cascades of requires_feature constraints when a
// feature or option changes, the package-level edits and resource choices,
// and that a refused edit leaves the saved state.toml byte-identical.
#include <gtest/gtest.h>

#include <functional>

#include "mods_fixture.h"

namespace {

using namespace QuillruneV4;
using modstest::choice_option;
using modstest::feature;
using modstest::ModsRoot;
using modstest::requires_feature;
namespace fs = std::filesystem;

// The range is fixed at 0 to 10, so the default has to lie inside it. The text begins with a
// newline so that the pieces can simply be joined.
std::string int_option(const std::string& feature, const std::string& id, int def) {
  return "\n[[option]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\nlabel = \"" + id +
         " label\"\ntype = \"integer\"\nmin = 0\nmax = 10\ndefault = " + std::to_string(def) + "\n";
}

// alpha: a -> b -> c (c's mode must be slow); x <-> y; d -> e (e's mode must be
// fast); o holds lo <= hi; on is on by default. legacy-pack is implicit.
std::string alpha_body() {
  // The mode defaults are the opposite of what b and d require, so a cascade has to store a value
  // and cannot lean on the default. The order of the requires_feature pieces matters too: a test
  // below picks constraints[1], which is b needing c with mode slow.
  return feature("a") + feature("b") + feature("c") + feature("x") + feature("y") + feature("d") + feature("e") +
         feature("o") + feature("on", true) + feature("z") + choice_option("c", "mode", "fast") +
         choice_option("e", "mode", "slow") + int_option("o", "lo", 2) + int_option("o", "hi", 5) +
         "\n[[resource]]\nfeature = \"a\"\nid = \"art\"\nlabel = \"Art\"\n"
         "\n[[resource]]\nfeature = \"a\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"folder\"\n"
         "\n[[resource]]\nfeature = \"a\"\nid = \"disc\"\nlabel = \"Disc\"\nformat = \"psx-disc\"\ninput_only = "
         "true\nshared_source = \"stock-disc\"\n" +
         requires_feature("a", "b") + requires_feature("b", "c", "mode", "slow") + requires_feature("x", "y") +
         requires_feature("y", "x") + requires_feature("d", "e", "mode", "fast") + requires_feature("z", "on") +
         "\n[[constraint]]\nfeature = \"o\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\noptions = "
         "[\"lo\", \"hi\"]\n";
}

// Members are public because the setup functions of the edit cases work on the fixture from
// outside, through a reference.
class ModSelectionOps : public ::testing::Test {
 public:
  void SetUp() override {
    std::string text = modstest::manifest_text("alpha", "1.0.0", alpha_body());
    // Goes in front of the name line because TOML assigns a key to the table header above it;
    // placed after the body it would belong to the last constraint.
    text.replace(text.find("name = "), 0, "prepare = \"prep\"\n");
    root_.add("installed", "alpha", "1.0.0", text);
    // An old-format package declares its options without a feature. The manager reaches them
    // through an implicit feature called "legacy", and the package switch takes the place of a
    // feature switch.
    root_.add(
        "installed", "legacy-pack", "1.0.0",
        "format_version = 1\nid = \"legacy-pack\"\nversion = \"1.0.0\"\nname = \"Legacy\"\n[[target]]\ngame_id = "
        "\"*\"\n[[option]]\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"integer\"\nmin = 0\nmax = 20\ndefault = 4\n");
    m_ = root_.scanned();
    // The streamed part is evaluated only when the assertion fails, so messages[0] is not read
    // from an empty list.
    ASSERT_TRUE(m_.messages.empty()) << m_.messages[0];
  }

  // Features of alpha's stored selection: "id" on, "-id" off, "~" when the
  // entry only follows its default, with its values.
  std::string summary() const {
    // "(none)" means the package has no entry at all, while an entry without features gives an
    // empty text. For example "-a ~o{lo=9}" reads: a switched off explicitly, o without an
    // explicit choice but with a stored lo. The expected strings rely on features coming in id
    // order.
    std::string out;
    const auto it = m_.selections.find("alpha");
    if (it == m_.selections.end()) return "(none)";
    for (const auto& [id, f] : it->second.features) {
      if (!out.empty()) out += " ";
      out += (f.enabled_set ? (f.enabled ? "" : "-") : "~") + id;
      for (const auto& [k, v] : f.values) out += "{" + k + "=" + v + "}";
    }
    return out;
  }
  // Saves first and then reads the file, so it shows what the current selection would write and
  // not merely what was on disk. Two calls around a refused edit must therefore return the same
  // bytes.
  std::string saved() {
    std::string error;
    EXPECT_TRUE(m_.modpkg_save_state(&error)) << error;
    const std::vector<uint8_t> b = qrtest::read_file(root_ / "state.toml");
    return std::string(b.begin(), b.end());
  }
  // Writes into the selection map directly, past the cascade and the checks. A setup that wants a
  // valid chain has to add what the chain needs, such as the mode of c.
  void feature_on(const std::string& id, bool on = true) {
    ModFeatureSelection& f = m_.selections["alpha"].features[id];
    f.enabled = on;
    f.enabled_set = true;
  }

  ModsRoot root_;
  ModPackageManager m_;
};

struct EditCase {
  std::string name;
  // Runs on a cleared selection; the edit then works on the manager alone.
  std::function<void(ModSelectionOps&)> setup;
  std::function<bool(ModPackageManager&, std::string*)> edit;
  std::string message;  // empty: the edit succeeds
  std::string after;    // alpha's features afterwards (for a refused edit: as before)
};

TEST_F(ModSelectionOps, FeatureAndOptionEditsCascadeOrAreRefusedWhole) {
  auto enable = [](const std::string& f, bool on = true) {
    // Captures by value, because the returned function runs later, when the parameters of this
    // helper are gone.
    return [=](ModPackageManager& m, std::string* e) { return m.modpkg_enable_feature("alpha", f, on, e); };
  };
  auto set = [](const std::string& f, const std::string& o, const std::string& v) {
    return [=](ModPackageManager& m, std::string* e) { return m.modpkg_set_feature_option("alpha", f, o, v, e); };
  };
  auto none = [](ModSelectionOps&) {};
  // Two kinds of constraint are settled differently. A broken requires_feature switches off the
  // feature that has the requirement, and so on up the chain. A broken ordered pair refuses the
  // edit, but only while its feature is on: lo = 9 against the default hi = 5 is stored while o is
  // off and refused while it is on.
  const std::vector<EditCase> cases = {
      {"requirements are enabled first, depth first, with their option values", none, enable("a"), "",
       "a b c{mode=slow}"},
      {"a requirement cycle ends", none, enable("x"), "", "x y"},
      {"a required option value is stored", none, enable("d"), "", "d e{mode=fast}"},
      {"disabling a needed feature switches off what needs it, through the chain",
       [](ModSelectionOps& t) {
         // The setup is a valid chain: a needs b, and b needs c with mode slow. Switching off c
         // takes b with it and then a, while the stored mode of c stays for the next time it is
         // enabled.
         for (const char* f : {"a", "b", "c"}) t.feature_on(f);
         t.m_.selections["alpha"].features["c"].values["mode"] = "slow";
       },
       enable("c", false), "", "-a -b -c{mode=slow}"},
      {"a requirement met by default is still stored as an explicit choice", none, enable("z"), "", "on z"},
      {"disabling a default-on feature switches off what needs it", [](ModSelectionOps& t) { t.feature_on("z"); },
       enable("on", false), "", "-on -z"},
      {"an option that breaks a requiring feature switches that feature off",
       [](ModSelectionOps& t) {
         // The same valid chain, but here c itself stays on: only b, which asked for slow, and a,
         // which needs b, go off.
         for (const char* f : {"a", "b", "c"}) t.feature_on(f);
         t.m_.selections["alpha"].features["c"].values["mode"] = "slow";
       },
       set("c", "mode", "fast"), "", "-a -b c{mode=fast}"},
      {"an option of a feature without an entry keeps it following its default", none, set("o", "hi", "7"), "",
       "~o{hi=7}"},
      {"an ordered pair may be broken while its feature is off", none, set("o", "lo", "9"), "", "~o{lo=9}"},
      {"an ordered pair broken by an option is refused", [](ModSelectionOps& t) { t.feature_on("o"); },
       set("o", "lo", "9"), "alpha/o: lo label must be less than or equal to hi label", "o"},
      {"enabling a feature whose ordered pair is broken is refused",
       [](ModSelectionOps& t) { t.m_.selections["alpha"].features["o"].values["lo"] = "8"; }, enable("o"),
       "alpha/o: lo label must be less than or equal to hi label", "~o{lo=8}"},
      {"an unknown feature", none, enable("nope"), "unknown package feature", "(none)"},
      {"an unknown option", none, set("c", "nope", "1"), "unknown feature option", "(none)"},
      {"a value the option does not take", none, set("c", "mode", "medium"), "invalid feature option value", "(none)"},
      {"a non-canonical integer", none, set("o", "lo", "03"), "invalid feature option value", "(none)"},
      {"a feature of a package that is not installed", none,
       [](ModPackageManager& m, std::string* e) { return m.modpkg_enable_feature("ghost", "a", true, e); },
       "unknown package feature", "(none)"},
      {"the implicit feature of a legacy package", none,
       [](ModPackageManager& m, std::string* e) { return m.modpkg_enable_feature("legacy-pack", "legacy", true, e); },
       "unknown package feature", "(none)"},
  };
  for (const EditCase& c : cases) {
    // The catalogue is scanned once in SetUp() and shared by the cases, so only the selection has
    // to be reset.
    m_.selections.clear();
    c.setup(*this);
    // Taken after the setup, so a refused edit is compared with the state the case began from and
    // not with an empty one.
    const std::string before = saved();
    const ModSelectionMap stored = m_.selections;
    // A marker instead of an empty text, so that an edit which succeeds but clears or fills the
    // error is noticed.
    std::string error = "untouched";
    const bool ok = c.edit(m_, &error);
    EXPECT_EQ(ok, c.message.empty()) << c.name << ": " << error;
    EXPECT_EQ(summary(), c.after) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(error, c.message) << c.name;
      // The map in memory is compared as well as the file, so a change that the saved form does
      // not show would still be caught.
      EXPECT_EQ(m_.selections, stored) << c.name;
      EXPECT_EQ(saved(), before) << c.name << ": a refused edit leaves state.toml byte-identical";
    } else {
      EXPECT_EQ(error, "untouched") << c.name << ": the error text is written only on failure";
    }
  }
}

TEST_F(ModSelectionOps, AnInvalidRequirementRefusesTheEnableWhole) {
  // The broken constraint is put straight into the scanned catalogue, after SetUp() has already
  // required a scan without messages.
  ModPackage& alpha = m_.catalog.at("alpha").at("1.0.0");
  ModConstraint broken;
  broken.feature = "b";
  broken.kind = ModConstraintKind::requires_feature;
  broken.requires_feature = "missing";
  // Added last, so b also keeps its valid requirement on c. Enabling a leads to b and only there
  // meets the missing feature, when other parts of the cascade may already be worked out; none of
  // it may remain.
  alpha.constraints.push_back(broken);
  const std::string before = saved();
  std::string error;
  EXPECT_FALSE(m_.modpkg_enable_feature("alpha", "a", true, &error));
  // The message names b, the feature whose requirement is broken, and not a, which the caller
  // asked for.
  EXPECT_EQ(error, "b: has an invalid feature requirement");
  EXPECT_TRUE(m_.selections.empty()) << "not even an empty entry is left";
  EXPECT_EQ(saved(), before);
}

TEST_F(ModSelectionOps, PackageLevelEditsAndVersions) {
  struct Case {
    std::string name;
    std::function<bool(ModPackageManager&, std::string*)> edit;
    std::string message;
  };
  // Versions are matched as exact text: "1.0" does not find 1.0.0, and an empty version is refused
  // here although an empty one in a stored selection is accepted. The speed 21 is just over the
  // maximum of 20.
  const std::vector<Case> cases = {
      {"select an empty version", [](auto& m, auto* e) { return m.modpkg_select_version("alpha", "", e); },
       "package version is not installed"},
      {"select a version not installed", [](auto& m, auto* e) { return m.modpkg_select_version("alpha", "1.0", e); },
       "package version is not installed"},
      {"enable an unknown package", [](auto& m, auto* e) { return m.modpkg_enable_package("ghost", true, e); },
       "package is not installed"},
      {"enable a feature-style package", [](auto& m, auto* e) { return m.modpkg_enable_package("alpha", true, e); },
       "feature-style packages must be enabled per feature"},
      {"an option of a feature-style package",
       [](auto& m, auto* e) { return m.modpkg_set_package_option("alpha", "mode", "slow", e); },
       "feature-style package options must name a feature"},
      {"an unknown package option",
       [](auto& m, auto* e) { return m.modpkg_set_package_option("legacy-pack", "nope", "1", e); },
       "unknown package option"},
      {"a package option out of range",
       [](auto& m, auto* e) { return m.modpkg_set_package_option("legacy-pack", "speed", "21", e); },
       "invalid option value"},
      {"an option of an unknown package",
       [](auto& m, auto* e) { return m.modpkg_set_package_option("ghost", "speed", "1", e); },
       "package/version is not installed"},
  };
  for (const Case& c : cases) {
    // The refused edits leave nothing behind, so the selection is still empty when the successful
    // edits below begin.
    const std::string before = saved();
    std::string error;
    EXPECT_FALSE(c.edit(m_, &error)) << c.name;
    EXPECT_EQ(error, c.message) << c.name;
    EXPECT_EQ(saved(), before) << c.name;
  }
  std::string error;
  ASSERT_TRUE(m_.modpkg_select_version("alpha", "1.0.0", &error));
  // Selecting a version creates the entry and records the version, but does not switch the package
  // on.
  EXPECT_EQ(m_.selections.at("alpha"), (ModSelection{false, "1.0.0", {}, {}}));
  ASSERT_TRUE(m_.modpkg_enable_package("legacy-pack", true, &error));
  ASSERT_TRUE(m_.modpkg_set_package_option("legacy-pack", "speed", "12", &error));
  // The version stays empty, and the edits still find the installed one.
  EXPECT_EQ(m_.selections.at("legacy-pack"), (ModSelection{true, "", {{"speed", "12"}}, {}}));
  EXPECT_EQ(m_.modpkg_selected_option("legacy-pack", "legacy", "speed"), "12");
  // A selection that names a version this build lacks has no chosen version.
  m_.selections["legacy-pack"].version = "9.0.0";
  // Even switching the package off needs a version that can be found, so this is refused too.
  EXPECT_FALSE(m_.modpkg_enable_package("legacy-pack", false, &error));
  EXPECT_EQ(error, "package/version is not installed");
  EXPECT_FALSE(m_.modpkg_selection_of("legacy-pack"));
  // The 12 is still stored; without a chosen version there is no option to read it for.
  EXPECT_EQ(m_.modpkg_selected_option("legacy-pack", "legacy", "speed"), "");
  // Indexing creates the empty entries. "ghost" is not in the catalogue, and "hollow" is there
  // without a single version; both count as uncatalogued. "legacy-pack" does not, although its
  // selected version is missing, because another version is installed.
  m_.selections["ghost"];
  m_.catalog["hollow"];
  m_.selections["hollow"];
  EXPECT_EQ(m_.modpkg_uncatalogued_selections(), (std::vector<std::string>{"ghost", "hollow"}));
}

TEST_F(ModSelectionOps, QueriesFollowTheFeatureEnabledRule) {
  struct Case {
    bool has_entry, enabled_set, enabled, want;
  };
  // "on" is on by default, "a" is off by default.
  for (const Case& c : std::vector<Case>{{false, false, false, true},
                                         {true, false, false, true},
                                         {true, true, false, false},
                                         {true, true, true, true}}) {
    // The enabled value counts only when enabled_set is true. In the second case it is false with
    // enabled_set false, so the default of the manifest, on, decides.
    m_.selections.clear();
    if (c.has_entry) m_.selections["alpha"].features["on"] = ModFeatureSelection{c.enabled, c.enabled_set, {}, {}};
    EXPECT_EQ(m_.modpkg_is_feature_enabled("alpha", "on"), c.want) << c.has_entry << c.enabled_set << c.enabled;
  }
  m_.selections.clear();
  // This creates a package entry without features, so "on" still follows its default.
  m_.selections["alpha"].enabled = false;
  EXPECT_TRUE(m_.modpkg_is_feature_enabled("alpha", "on")) << "the package switch does not turn explicit features off";
  EXPECT_FALSE(m_.modpkg_is_feature_enabled("alpha", "nope"));
  EXPECT_FALSE(m_.modpkg_is_feature_enabled("legacy-pack", "legacy"));
  // The implicit feature has no switch of its own and follows the package, the reverse of what
  // holds for alpha.
  m_.selections["legacy-pack"].enabled = true;
  EXPECT_TRUE(m_.modpkg_is_feature_enabled("legacy-pack", "legacy"));
  // A stored empty text wins over the default; an unknown option reads empty.
  m_.selections["alpha"].features["c"].values["mode"] = "";
  EXPECT_EQ(m_.modpkg_selected_option("alpha", "c", "mode"), "");
  // This feature has no entry, so the default from the manifest is returned.
  EXPECT_EQ(m_.modpkg_selected_option("alpha", "e", "mode"), "slow");
  EXPECT_EQ(m_.modpkg_selected_option("alpha", "e", "nope"), "");
  ASSERT_TRUE(m_.modpkg_selected_feature("alpha", "on"));
  EXPECT_EQ(m_.modpkg_selected_feature("alpha", "on")->name, "on name");

  // The requires_feature messages name the feature and the option by label.
  const ModPackage& alpha = *m_.modpkg_find_version("alpha", "");
  // A selection built apart from the manager: the check judges the one it is given, not the stored
  // one.
  ModSelection sel;
  sel.features["b"] = {true, true, {}, {}};
  std::string message;
  // constraints[1] is b needing c with mode slow. With no entry for c its default, off, applies,
  // and the missing feature is reported before the option.
  EXPECT_FALSE(runtime_constraint_satisfied(alpha, sel, alpha.constraints[1], &message));
  EXPECT_EQ(message, "requires c name to be enabled");
  sel.features["c"] = {true, true, {}, {}};
  // c is on now but has no stored mode, so its default, fast, is compared with slow.
  EXPECT_FALSE(runtime_constraint_satisfied(alpha, sel, alpha.constraints[1], &message));
  EXPECT_EQ(message, "requires c name mode label = slow");
  sel.features["b"].enabled = false;
  // With b off the constraint holds although the mode of c is still wrong, and the message has to
  // stay as it was.
  message = "kept";
  EXPECT_TRUE(runtime_constraint_satisfied(alpha, sel, alpha.constraints[1], &message)) << "binds only while on";
  EXPECT_EQ(message, "kept");
}

TEST_F(ModSelectionOps, ResourceChoicesCheckTheKindOfPath) {
  qrtest::write_text(root_ / "art.png", "png");
  fs::create_directories(root_ / "pack");
  struct Case {
    std::string resource;
    fs::path path;
    std::string message;
  };
  // The kind of path follows from the format: "folder" wants a directory, while "psx-disc" or no
  // format wants a file. The last path holds a byte that is not valid UTF-8, but no such file
  // exists yet, so the test for a file fails first.
  const std::vector<Case> cases = {
      {"art", root_ / "pack", "selected resource path is not a file"},
      {"art", root_ / "missing.png", "selected resource path is not a file"},
      {"pack", root_ / "art.png", "selected resource path is not a directory"},
      {"pack", root_ / "missing", "selected resource path is not a directory"},
      {"disc", root_ / "pack", "selected resource path is not a file"},
      {"art", fs::path(), "resource path is empty"},
      {"nope", root_ / "art.png", "unknown feature resource"},
      {"art", root_ / "bad\xff.png", "selected resource path is not a file"},
  };
  for (const Case& c : cases) {
    const std::string before = saved();
    std::string error;
    EXPECT_FALSE(m_.modpkg_set_feature_resource("alpha", "a", c.resource, c.path, &error)) << c.resource;
    EXPECT_EQ(error, c.message) << c.resource << " " << c.path;
    EXPECT_EQ(saved(), before);
  }
  std::string error;
  ASSERT_TRUE(m_.modpkg_set_feature_resource("alpha", "a", "art", root_ / "art.png", &error)) << error;
  ASSERT_TRUE(m_.modpkg_set_feature_resource("alpha", "a", "pack", root_ / "pack", &error)) << error;
  // Choosing a resource creates the feature entry with both switches false, so the feature keeps
  // following its default.
  EXPECT_EQ(m_.selections.at("alpha").features.at("a"),
            (ModFeatureSelection{
                false, false, {}, {{"art", (root_ / "art.png").string()}, {"pack", (root_ / "pack").string()}}}));
  ASSERT_TRUE(m_.modpkg_set_feature_resource("alpha", "a", "disc", root_ / "art.png", &error)) << error;
  // The disc resource declares a shared_source, so the path goes into the manager's sources under
  // that name and not into the entry of the feature.
  EXPECT_EQ(m_.sources.at("stock-disc"), root_ / "art.png") << "a shared source is bound for every package";
  EXPECT_EQ(m_.selections.at("alpha").features.at("a").resources.count("disc"), 0u);
  // Reading works the same way for both kinds: the shared path comes from the sources, the other
  // from the feature entry.
  EXPECT_EQ(m_.modpkg_resource_path("alpha", "a", "disc"), root_ / "art.png");
  EXPECT_EQ(m_.modpkg_resource_path("alpha", "a", "art"), root_ / "art.png");
  // A path state.toml could not hold is refused, not stored.
  qrtest::write_text(root_ / "bad\xff.png", "png");
  // The file exists now, so the kind check passes and the refusal comes from the path text: the
  // byte 0xFF never occurs in UTF-8, which TOML requires.
  EXPECT_FALSE(m_.modpkg_set_feature_resource("alpha", "a", "art", root_ / "bad\xff.png", &error));
  EXPECT_EQ(error, "locale not supported");
  // The shared source goes through the same check, although it is stored in another place.
  EXPECT_FALSE(m_.modpkg_set_feature_resource("alpha", "a", "disc", root_ / "bad\xff.png", &error));
  EXPECT_EQ(error, "locale not supported");
  // Both earlier choices are still bound, so a refused path neither replaces nor clears the old
  // one.
  EXPECT_EQ(m_.sources.at("stock-disc"), root_ / "art.png");
  EXPECT_EQ(m_.selections.at("alpha").features.at("a").resources.at("art"), (root_ / "art.png").string());
}

}  // namespace
