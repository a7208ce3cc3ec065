// Media preparation with fake preparers: outputs become resource choices only
// when every preparer of the call succeeds.
#include <gtest/gtest.h>

#include "mods/package/mod_registry.h"
#include "mods_fixture.h"

namespace fs = std::filesystem;
using namespace QuillruneV4;

namespace {

// The label is the id followed by " label", so "pack" becomes "pack label". Messages that name a
// resource show this label, which is why the tests expect texts such as "preparer omitted pack
// label". The extra text goes in as raw TOML lines, so it may hold several keys.
std::string resource(const std::string& feature, const std::string& id, const std::string& extra) {
  return "\n[[resource]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\nlabel = \"" + id + " label\"\n" +
         extra + "\n";
}

// The prepare key stands in front of the manifest text because a top-level TOML key has to come
// before the first table header. The four resources cover the kinds a preparer can meet: an input
// it only reads, a required output, an optional output, and "plain", which declares neither size
// nor hash and is therefore refused as an output.
std::string preparing(const std::string& id, const std::string& provider) {
  const std::string sha(64, 'a');
  return "prepare = \"" + provider + "\"\n" +
         modstest::manifest_text(
             id, "1.0.0",
             modstest::feature("main", true) + modstest::feature("second", false) +
                 resource("main", "disc-in", "input_only = true\nformat = \"file\"") +
                 resource("main", "pack", "format = \"file\"\nrequired = true\nsize = 4\nsha256 = \"" + sha + "\"") +
                 resource("main", "extra", "format = \"file\"\nsize = 4\nsha256 = \"" + sha + "\"") +
                 resource("main", "plain", "format = \"file\""));
}

// Holds copies of the request's fields, since the request itself is only a reference during the
// call and the tests look at it afterwards.
struct Call {
  std::string package, feature;
  std::map<std::string, fs::path> inputs;
  fs::path base_dir;
};

class ModPrepare : public ::testing::Test {
 protected:
  // A manifest that was refused would show up in the messages, so the assertion stops a test here
  // rather than letting it run with a package missing.
  void SetUp() override {
    root_.add("installed", "first", "1.0.0", preparing("first", "test.first"));
    root_.add("installed", "second", "1.0.0", preparing("second", "test.second"));
    manager_ = root_.scanned();
    ASSERT_EQ(manager_.messages, std::vector<std::string>{});
  }
  // The fakes capture this fixture and the preparer registry outlives it, so they must be removed
  // before the fixture is destroyed.
  void TearDown() override { mod_clear_media_preparers(); }

  // A preparer that records its call and answers the given outputs.
  ModPreparerFn fake(std::map<std::string, fs::path> outputs, bool ok = true, std::string reason = "") {
    // The answers are captured by value because the fake runs after the call that made it has
    // returned. It fills the outputs even when it reports failure.
    return [this, outputs, ok, reason](const ModMediaRequest& request, std::map<std::string, fs::path>& out,
                                       std::string& error) {
      calls_.push_back(Call{request.package.id, request.feature_id, request.inputs, request.base_dir});
      out = outputs;
      error = reason;
      return ok;
    };
  }

  // Folds the result into one string, "ok" or the error, for the tests to compare. It also checks
  // on each call that an error text is present exactly when the call fails.
  std::string prepare(bool alternate = false) {
    std::string error;
    const bool ok = manager_.modpkg_prepare_media("QRDM-00001", "/discs/game.cue", "/imports", &error, alternate);
    EXPECT_EQ(ok, error.empty()) << error;
    return ok ? "ok" : error;
  }

  modstest::ModsRoot root_;
  ModPackageManager manager_;
  std::vector<Call> calls_;
};

}  // namespace

TEST_F(ModPrepare, RecordsOutputsOfEveryPreparer) {
  ASSERT_TRUE(mod_register_media_preparer("test.first", fake({{"pack", "/out/first.bin"}}), nullptr));
  ASSERT_TRUE(mod_register_media_preparer("test.second", fake({{"pack", "/out/second.bin"}, {"extra", "/out/x"}}),
                                          nullptr));
  EXPECT_EQ(prepare(), "ok");
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].package, "first");
  EXPECT_EQ(calls_[0].feature, "main");
  // The inputs hold disc-in alone. The outputs pack, extra and plain are not handed to the
  // preparer as inputs.
  EXPECT_EQ(calls_[0].inputs, (std::map<std::string, fs::path>{{"disc-in", ""}})) << "an optional input without a choice";
  EXPECT_EQ(calls_[0].base_dir, root_.root().parent_path());
  const ModFeatureSelection& first = manager_.selections.at("first").features.at("main");
  EXPECT_EQ(first.resources, (std::map<std::string, std::string>{{"pack", "/out/first.bin"}}));
  EXPECT_FALSE(first.enabled_set) << "a new entry follows the feature's default";
  EXPECT_FALSE(manager_.selections.at("first").enabled);
  EXPECT_EQ(manager_.selections.at("second").features.at("main").resources.size(), 2u);
}

TEST_F(ModPrepare, OneFailureKeepsNothing) {
  ASSERT_TRUE(mod_register_media_preparer("test.first", fake({{"pack", "/out/first.bin"}}), nullptr));
  // Taken before any preparation, so it is the state that each failed call has to leave behind.
  const ModSelectionMap before = manager_.selections;
  struct Case {
    ModPreparerFn second;
    std::string want;
  };
  // In each row the first package's preparer gives a good output and only the second goes wrong. A
  // null function leaves the second unregistered. The fifth row returns the optional extra but not
  // the required pack.
  const std::vector<Case> cases = {
      {nullptr, "second: media preparer is not installed"},
      {fake({{"pack", "/p"}, {"plain", "/q"}}), "preparer returned an undeclared or unverified output"},
      {fake({{"pack", "/p"}, {"disc-in", "/q"}}), "preparer returned an undeclared or unverified output"},
      {fake({{"pack", "/p"}, {"nowhere", "/q"}}), "preparer returned an undeclared or unverified output"},
      {fake({{"extra", "/p"}}), "second: preparer omitted pack label"},
      {fake({}, false, "the disc is not the right one"), "second: the disc is not the right one"},
  };
  for (const Case& c : cases) {
    // A registry keeps the first preparer of an id, so without this the second round could not
    // register its own fakes.
    mod_clear_media_preparers();
    ASSERT_TRUE(mod_register_media_preparer("test.first", fake({{"pack", "/out/first.bin"}}), nullptr));
    if (c.second) {
      ASSERT_TRUE(mod_register_media_preparer("test.second", c.second, nullptr));
    }
    EXPECT_EQ(prepare(), c.want);
    EXPECT_EQ(manager_.selections, before) << c.want;
  }
  mod_clear_media_preparers();
  // Both fakes would succeed as primary calls, so the failure below comes from the null alternate.
  // The message ends after "first: " because there is no reason to add.
  ASSERT_TRUE(mod_register_media_preparer("test.first", fake({{"pack", "/p"}}), nullptr));
  ASSERT_TRUE(mod_register_media_preparer("test.second", fake({{"pack", "/p"}}), nullptr));
  EXPECT_EQ(prepare(true), "first: ") << "no alternate call registered";
}

TEST_F(ModPrepare, ARequiredInputIsAskedForAfterTheLookup) {
  root_.add("installed", "third", "1.0.0",
            "prepare = \"test.third\"\n" +
                modstest::manifest_text("third", "1.0.0",
                                        modstest::feature("main", true) +
                                            resource("main", "disc-in", "input_only = true\nformat = \"file\"\n"
                                                                        "required = true")));
  // The new scan replaces the whole manager, which knew only the first two packages.
  manager_ = root_.scanned();
  ASSERT_TRUE(mod_register_media_preparer("test.first", fake({{"pack", "/p"}}), nullptr));
  ASSERT_TRUE(mod_register_media_preparer("test.second", fake({{"pack", "/p"}}), nullptr));
  // The third package lacks both its preparer and its required input here, and the missing
  // preparer is what gets reported.
  EXPECT_EQ(prepare(), "third: media preparer is not installed");
  ASSERT_TRUE(mod_register_media_preparer("test.third", fake({}), nullptr));
  // Drops the calls of the preparation above, so that the count of two stands for the first and
  // second preparers in the next one.
  calls_.clear();
  EXPECT_EQ(prepare(), "third: select disc-in label");
  EXPECT_EQ(calls_.size(), 2u) << "the third preparer is never called";
}
