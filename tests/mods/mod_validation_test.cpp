// Selection validation: cross-package requirements switch on what they need
// and report what cannot be met; resource paths and version removal.
#include <gtest/gtest.h>
#include <unistd.h>

#include "mods_fixture.h"

namespace {

using namespace QuillruneV4;
using modstest::feature;
using modstest::ModsRoot;
using modstest::requirement;
namespace fs = std::filesystem;

// Gathers the returned selection and the three output lists of one validation run, so a test can
// compare them side by side.
struct Validation {
  ModSelectionMap effective;
  std::vector<ModPlanActivation> activations;
  std::vector<ModPlanConflict> conflicts;
  std::vector<std::string> messages;
};

// The manager is taken by const reference: the run answers through its return value and the three
// vectors, and the stored selections are compared before and after in the first test.
Validation validate(const ModPackageManager& m) {
  Validation v;
  v.effective = m.modpkg_validate_selection(&v.activations, &v.conflicts, &v.messages);
  return v;
}

// Each row builds alpha and beta from scratch, validates once, and expects either activations or
// messages, or neither. An activation reads as package, feature, then the package and feature that
// asked: {"beta", "x", "alpha", "core"} means beta/x is switched on for alpha/core.
TEST(ModValidation, RequirementsSwitchOnWhatTheyNeedOrSayWhyNot) {
  struct Case {
    std::string name;
    std::string alpha_body;  // alpha's features and requirements
    std::string beta_version;
    std::string beta_selected;  // the version the selection names, "" for none
    std::vector<ModPlanActivation> activations;
    std::vector<std::string> messages;
  };
  // The option's default is "fast", so the row whose requirement is conditional on "slow" has a
  // condition that does not hold while core itself is on.
  const std::string base = feature("core", true) + modstest::choice_option("core", "mode", "fast");
  const std::vector<Case> cases = {
      {"a default-on owner activates the required feature",
       base + requirement("core", "beta", "x"),
       "1.0.0",
       "",
       {{"beta", "x", "alpha", "core"}},
       {}},
      {"two owners asking for one feature activate it once",
       base + feature("more", true) + requirement("core", "beta", "x") + requirement("more", "beta", "x"),
       "1.0.0",
       "",
       {{"beta", "x", "alpha", "core"}},
       {}},
      {"a disabled owner asks for nothing", feature("core") + requirement("core", "beta", "x"), "1.0.0", "", {}, {}},
      {"a condition that does not hold asks for nothing",
       base + requirement("core", "beta", "x", "when_option = \"mode\"\nwhen_value = \"slow\"\n"),
       "1.0.0",
       "",
       {},
       {}},
      {"a feature already on by default needs no activation",
       base + requirement("core", "beta", "on"),
       "1.0.0",
       "",
       {},
       {}},
      {"the required feature's own requirements are switched on too",
       base + requirement("core", "beta", "needs"),
       "1.0.0",
       "",
       {{"beta", "needs", "alpha", "core"}},
       {}},
      {"a missing package",
       base + requirement("core", "gamma", "x"),
       "1.0.0",
       "",
       {},
       {"alpha/core requires gamma/x, but package gamma is not in this build's mod catalog"}},
      {"a version outside the requirement",
       base + requirement("core", "beta", "x", "version = \"^1.0.0\"\n"),
       "2.0.0",
       "",
       {},
       {"alpha/core requires beta/x, but beta 2.0.0 does not satisfy ^1.0.0"}},
      {"a selected version that is not installed",
       base + requirement("core", "beta", "x"),
       "1.0.0",
       "3.0.0",
       {},
       {"alpha/core requires beta/x, but the selected version of beta is not installed"}},
      {"a feature the version lacks",
       base + requirement("core", "beta", "nope"),
       "1.0.0",
       "",
       {},
       {"alpha/core requires beta/nope, but beta 1.0.0 has no feature nope"}},
  };
  for (const Case& c : cases) {
    // A new root for each row keeps the packages and selections of one row out of the next.
    ModsRoot root;
    root.add("alpha", "1.0.0", c.alpha_body);
    // x, needs and base start off and on starts on. The constraint ties needs to base inside beta,
    // so switching on needs has to pull in base as well.
    root.add("beta", c.beta_version,
             feature("x") + feature("on", true) + feature("needs") + feature("base") +
                 modstest::requires_feature("needs", "base"));
    ModPackageManager m = root.scanned();
    // gtest evaluates the streamed text only when the assertion fails, so messages[0] is not
    // touched on an empty list. A manifest that did not scan stops here instead of showing up as a
    // wrong validation result.
    ASSERT_TRUE(m.messages.empty()) << c.name << ": " << m.messages[0];
    // Only a row that names a version writes one into the selection; 3.0.0 is the case of a
    // selection pointing at a version that was never added.
    if (!c.beta_selected.empty()) m.selections["beta"].version = c.beta_selected;
    // Taken after the version is set, so the later comparison sees only what validation itself
    // might change.
    const ModSelectionMap stored = m.selections;
    const Validation v = validate(m);
    EXPECT_EQ(v.activations, c.activations) << c.name;
    EXPECT_EQ(v.messages, c.messages) << c.name;
    EXPECT_EQ(m.selections, stored) << c.name << ": validation works on its own copy";
    // Conflicts and messages run in parallel, one for one and in the same order. This must be an
    // ASSERT, because the loop below uses one index for both lists.
    ASSERT_EQ(v.conflicts.size(), c.messages.size()) << c.name;
    for (size_t i = 0; i < v.conflicts.size(); ++i) {
      EXPECT_EQ(v.conflicts[i].message, c.messages[i]);
      // " requires " is 10 characters long, so the text starts right behind it and is then cut at
      // the first comma. "alpha/core requires gamma/x, but package gamma..." gives "gamma/x", and
      // the expected location is "requirement:gamma/x".
      const std::string required = c.messages[i].substr(c.messages[i].find(" requires ") + 10);
      EXPECT_EQ(v.conflicts[i].location, "requirement:" + required.substr(0, required.find(',')));
      EXPECT_EQ(v.conflicts[i].package_id, "alpha");
      EXPECT_EQ(v.conflicts[i].feature_id, "core");
    }
    if (!c.activations.empty()) {
      const ModSelection& beta = v.effective.at("beta");
      // Activation switches the feature on without pinning a version: the effective version stays
      // as empty as the row left it.
      EXPECT_EQ(beta.version, "") << c.name;
      // In the effective copy the activated feature carries an explicit setting, not merely its
      // default.
      EXPECT_TRUE(beta.features.at(c.activations[0].feature_id).enabled_set) << c.name;
      // base is enabled in the effective selection, yet the expected activations name only needs:
      // what follows from a constraint inside the package is not listed separately.
      if (c.activations[0].feature_id == "needs") {
        EXPECT_TRUE(beta.features.at("base").enabled) << c.name;
      }
    }
  }
}

// Covers a chain in which one activation brings up the next requirement, and the query that tells
// a feature on by requirement from one on by default or by choice.
TEST(ModValidation, ActivationsChainAcrossPassesAndTheRequiredOnlyQuery) {
  ModsRoot root;
  // zeta (last in catalog order) needs alpha/mid, which needs beta/end.
  root.add("alpha", "1.0.0", feature("mid") + requirement("mid", "beta", "end"));
  // beta/end is off by default and nothing selects it, so it can come on only through alpha/mid,
  // which is itself off until zeta/top asks for it.
  root.add("beta", "1.0.0", feature("end"));
  root.add("zeta", "1.0.0", feature("top", true) + requirement("top", "alpha", "mid"));
  ModPackageManager m = root.scanned();
  const Validation v = validate(m);
  // The order follows the chain: alpha/mid has to be on before its own requirement counts, so it
  // precedes beta/end although zeta comes last in the catalog.
  EXPECT_EQ(v.activations,
            (std::vector<ModPlanActivation>{{"alpha", "mid", "zeta", "top"}, {"beta", "end", "alpha", "mid"}}));
  EXPECT_TRUE(v.messages.empty());
  EXPECT_TRUE(m.modpkg_feature_required_only("beta", "end"));
  EXPECT_FALSE(m.modpkg_feature_required_only("zeta", "top")) << "on by its own default";
  std::string error;
  // The requirement from alpha/mid still stands after this call. The explicit choice alone turns
  // the query's answer to false.
  ASSERT_TRUE(m.modpkg_enable_feature("beta", "end", true, &error));
  EXPECT_FALSE(m.modpkg_feature_required_only("beta", "end")) << "chosen by the player";
}

// The steps build on each other: each enable, disable or removal changes which refusal the next
// call meets, so their order matters.
TEST(ModValidation, RemovalRefusesWhatIsActiveOrNeeded) {
  ModsRoot root;
  root.add("beta", "1.4.0", feature("core"));
  root.add("beta", "2.0.0", feature("core"));
  // main is on by default, which makes user active, and its package dependency accepts beta 1.4.0
  // but not 2.0.0.
  root.add("user", "1.0.0", feature("main", true) + "\n[[dependency]]\nid = \"beta\"\nversion = \"^1.0.0\"\n");
  // The four-argument add names the store, here "bundled", and takes a complete manifest instead
  // of a body.
  root.add("bundled", "stock", "1.0.0", modstest::manifest_text("stock", "1.0.0", feature("core")));
  // x starts off, so this requirement does not hold stock back until the test enables needy/x.
  root.add("needy", "1.0.0", feature("x") + requirement("x", "stock", "core"));
  ModPackageManager m = root.scanned();
  std::string error;
  EXPECT_FALSE(m.modpkg_remove_version("beta", "1.4.0", &error));
  EXPECT_EQ(error, "cannot remove a version required by user");
  EXPECT_FALSE(m.modpkg_remove_version("stock", "1.0.0", &error));
  EXPECT_EQ(error, "cannot remove a bundled package; it ships with the game");
  EXPECT_FALSE(m.modpkg_remove_version("beta", "9.9.9", &error));
  EXPECT_EQ(error, "package version is not installed");
  // From here stock is both bundled and required. The next message names needy/x instead of the
  // bundled store, so the requirement is reported ahead of the bundled refusal.
  ASSERT_TRUE(m.modpkg_enable_feature("needy", "x", true, &error)) << error;
  EXPECT_FALSE(m.modpkg_remove_version("stock", "1.0.0", &error));
  EXPECT_EQ(error, "cannot remove a version required by needy/x");
  // needy is refused for being active itself, since its feature x was just enabled; nothing else
  // requires it.
  EXPECT_FALSE(m.modpkg_remove_version("needy", "1.0.0", &error));
  EXPECT_EQ(error, "cannot remove an active package version");
  // 2.0.0 is outside ^1.0.0: it goes, from disk and from the catalog.
  ASSERT_TRUE(m.modpkg_remove_version("beta", "2.0.0", &error)) << error;
  EXPECT_FALSE(fs::exists(root / "installed/beta/2.0.0"));
  EXPECT_EQ(m.catalog.at("beta").count("2.0.0"), 0u);
  // Once main is off, user no longer holds its dependency, and the 1.4.0 that was refused at the
  // start can go.
  ASSERT_TRUE(m.modpkg_enable_feature("user", "main", false, &error));
  ASSERT_TRUE(m.modpkg_remove_version("beta", "1.4.0", &error)) << error;
  // Removing the last version drops the package id from the catalog too, rather than leaving an
  // empty version map.
  EXPECT_EQ(m.catalog.count("beta"), 0u);
  // A catalogued folder outside the installed store is never deleted.
  ModPackage& user = m.catalog.at("user").at("1.0.0");
  // Only the catalog record is redirected; the manifest written by add still lies under
  // installed/user/1.0.0.
  user.folder = root / "elsewhere";
  fs::create_directories(user.folder);
  // main is already off from the step above, and switching it off again still succeeds. The
  // refusal that follows is therefore not about an active package.
  ASSERT_TRUE(m.modpkg_enable_feature("user", "main", false, &error));
  EXPECT_FALSE(m.modpkg_remove_version("user", "1.0.0", &error));
  EXPECT_TRUE(fs::exists(root / "elsewhere"));
}

TEST(ModValidation, ResourcePathsTakeChoicesThenDefaultsInsideThePackage) {
  ModsRoot root;
  // Four folder resources use their own id as default path, so the folder tree made below decides
  // how each resolves. The fifth, shared, has no default and is tied to the source "src".
  const std::string res = [] {
    std::string t;
    for (const char* id : {"inside", "escape", "kind", "missing"})
      t += "\n[[resource]]\nfeature = \"core\"\nid = \"" + std::string(id) +
           "\"\nlabel = \"R\"\nformat = \"folder\"\ndefault = \"" + id + "\"\n";
    t += "\n[[resource]]\nfeature = \"core\"\nid = \"shared\"\nlabel = \"S\"\ninput_only = true\nshared_source = "
         "\"src\"\n";
    return t;
  }();
  // Both packages declare the same resources, so that a choice made in beta can answer a query for
  // alpha.
  for (const char* id : {"alpha", "beta"}) {
    std::string text = modstest::manifest_text(id, "1.0.0", feature("core") + res);
    // The first "name = " is the package's own, ahead of any table header. Inserting there keeps
    // prepare a top-level key; appended at the end it would belong to the last table.
    text.replace(text.find("name = "), 0, "prepare = \"prep\"\n");
    root.add("installed", id, "1.0.0", text);
  }
  const fs::path pkg = root / "installed/alpha/1.0.0";
  fs::create_directories(pkg / "inside");
  fs::create_directories(root / "outside");
  // The link's target exists and is a folder, so the empty answer for "escape" comes from where it
  // leads and not from a dangling link.
  fs::create_directory_symlink(root / "outside", pkg / "escape");
  // The path exists but is a regular file, while the resource's format is "folder".
  qrtest::write_text(pkg / "kind", "a file, not a folder");
  ModPackageManager m = root.scanned();
  ASSERT_TRUE(m.messages.empty()) << m.messages[0];
  EXPECT_EQ(m.modpkg_resource_path("alpha", "core", "inside"), pkg / "inside");
  EXPECT_EQ(m.modpkg_resource_path("alpha", "core", "escape"), fs::path()) << "a link out of the package";
  EXPECT_EQ(m.modpkg_resource_path("alpha", "core", "kind"), fs::path());
  EXPECT_EQ(m.modpkg_resource_path("alpha", "core", "missing"), fs::path());
  // This is the same resource that just resolved to nothing, so the new answer comes from the
  // choice alone.
  m.selections["alpha"].features["core"].resources["missing"] = "/chosen/anywhere";
  EXPECT_EQ(m.modpkg_resource_path("alpha", "core", "missing"), fs::path("/chosen/anywhere"))
      << "a choice is not checked";
  // An unbound shared source takes the first choice among selected packages.
  EXPECT_EQ(m.modpkg_resource_path("alpha", "core", "shared"), fs::path());
  // alpha has made no choice for shared; the one stored under beta answers for it.
  m.selections["beta"].features["core"].resources["shared"] = "/media/disc.bin";
  EXPECT_EQ(m.modpkg_resource_path("alpha", "core", "shared"), fs::path("/media/disc.bin"));
  // A binding in sources wins over beta's choice, which is still stored.
  m.sources["src"] = "/bound.bin";
  EXPECT_EQ(m.modpkg_resource_path("alpha", "core", "shared"), fs::path("/bound.bin"));
}

}  // namespace
