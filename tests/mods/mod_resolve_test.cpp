// Resolution of a selection into a ModPlan: order, messages, building and the
// plan's identity, over mods roots written into scratch folders.
#include <gtest/gtest.h>

#include "mods/package/mod_registry.h"
#include "mods_fixture.h"

namespace fs = std::filesystem;
using namespace QuillruneV4;

namespace {

// Has to equal the game id that manifest_text writes, or the packages would be rejected as made
// for another game.
const char* kGame = "QRDM-00001";

std::string dependency(const std::string& id, const std::string& version = "*") {
  return "\n[[dependency]]\nid = \"" + id + "\"\nversion = \"" + version + "\"\n";
}

// The address goes in unquoted, as a TOML integer, while expected is a string of hex bytes. What
// replaces those bytes is left to rest: a literal, an option or a list of fields.
std::string main_exe_patch(const std::string& feature, const std::string& address, const std::string& expected,
                           const std::string& rest) {
  return "\n[[patch]]\nfeature = \"" + feature + "\"\ntarget = \"main_exe\"\naddress = " + address +
         "\nexpected = \"" + expected + "\"\n" + rest + "\n";
}

// The range of 0 to 200 fits a single byte, so the same option can drive a u8 write as well as
// wider ones.
std::string integer_option(const std::string& feature, const std::string& id, int def) {
  return "\n[[option]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\nlabel = \"" + id +
         "\"\ntype = \"integer\"\nmin = 0\nmax = 200\nstep = 1\ndefault = " + std::to_string(def) + "\n";
}

std::vector<std::string> package_ids(const ModPlan& plan) {
  std::vector<std::string> ids;
  for (const ModPackage* p : plan.packages) ids.push_back(p->id);
  return ids;
}

// Joins the errors in the order the plan holds them, so a comparison checks their order and number
// as well as their wording.
std::string errors_of(const ModPlan& plan) {
  std::string t;
  for (const std::string& e : plan.errors) t += e + "\n";
  return t;
}

// Does nothing, because resolving needs the plug-in id to have a handler but the tests never look
// for an effect of running it.
void plugin_feature() {}

}  // namespace

TEST(ModResolve, OrdersActivePackagesAfterTheirDependencies) {
  modstest::ModsRoot root;
  // The list names d before c, yet the plan puts c first. Following the list as written would give
  // d, b, c, a; the expected order b, c, d, a lets ids decide wherever dependencies leave a
  // choice, and b precedes c because c needs it.
  root.add("a", "1.0.0", modstest::feature("on", true) + dependency("d") + dependency("c"));
  root.add("b", "1.0.0", modstest::feature("on", true));
  root.add("c", "1.0.0", modstest::feature("on", true) + dependency("b"));
  root.add("d", "1.0.0", modstest::feature("on", true));
  root.add("e", "1.0.0", modstest::feature("off", false));
  const ModPackageManager manager = root.scanned();  // the plan points into its catalog
  const ModPlan plan = manager.resolve(kGame, "", "", false);
  ASSERT_TRUE(plan.ok) << errors_of(plan);
  EXPECT_EQ(package_ids(plan), (std::vector<std::string>{"b", "c", "d", "a"}))
      << "a package whose features are all off stays out, silently";
}

TEST(ModResolve, NamesTheFirstPackageOfADependencyCycle) {
  modstest::ModsRoot root;
  root.add("x", "1.0.0", modstest::feature("on", true) + dependency("y"));
  root.add("y", "1.0.0", modstest::feature("on", true) + dependency("x"));
  const ModPackageManager manager = root.scanned();  // the plan points into its catalog
  const ModPlan plan = manager.resolve(kGame, "", "", false);
  EXPECT_FALSE(plan.ok);
  // One message stands for the whole cycle. It names x, the lower id, and there is no second one
  // for y.
  EXPECT_EQ(plan.errors, std::vector<std::string>{"dependency cycle includes x"});
  EXPECT_TRUE(plan.packages.empty());
  EXPECT_TRUE(plan.plan_id.empty());
}

TEST(ModResolve, ReportsEachCheckWithItsMessage) {
  modstest::ModsRoot root;
  root.add("dep", "1.0.0", modstest::feature("on", true));
  root.add("idle", "1.0.0", modstest::feature("on", false));
  root.add("needs-idle", "1.0.0", modstest::feature("on", true) + dependency("idle"));
  root.add("needs-two", "1.0.0", modstest::feature("on", true) + dependency("dep", ">=2.0.0"));
  // The conflicts key is placed before the manifest text so that it stays at the top level,
  // outside any table.
  root.add("installed", "rival", "1.0.0",
           "conflicts = [\"dep\"]\n" + modstest::manifest_text("rival", "1.0.0", modstest::feature("on", true)));
  std::string elsewhere = modstest::manifest_text("other-game", "1.0.0", modstest::feature("on", true));
  // The manifest is made for kGame first and then has its ten-character id swapped for another of
  // the same length, so the target is the only thing wrong with it.
  elsewhere.replace(elsewhere.find("QRDM-00001"), 10, "SLUS-00000");
  root.add("installed", "other-game", "1.0.0", elsewhere);
  // The same requirement is written twice on purpose of the check below, which expects a single
  // message for it.
  root.add("both", "1.0.0",
           modstest::feature("on", true) + modstest::feature("req", false) + modstest::requires_feature("on", "req") +
               modstest::requires_feature("on", "req"));
  root.add("installed", "builtin", "1.0.0",
           "resolver = \"builtin:missing\"\n" +
               modstest::manifest_text("builtin", "1.0.0", modstest::feature("on", true)));
  root.add("valued", "1.0.0", modstest::feature("on", true) + modstest::choice_option("on", "speed", "fast"));
  root.add("pinned", "1.0.0", modstest::feature("on", true));
  ModPackageManager m = root.scanned();
  // "warp" is not among the choices of speed. The value is set on the selection, after the scan,
  // so the manifest itself is still accepted.
  m.selections["valued"].features["on"].values["speed"] = "warp";
  // Asks for a version the catalog does not hold; 1.0.0 is installed but is not taken in its
  // place.
  m.selections["pinned"].version = "9.9.9";
  ModPlan plan = m.resolve(kGame, "", "", false);
  EXPECT_FALSE(plan.ok);
  // The first two messages come from choosing the packages, and the other six from checking the
  // chosen ones, sorted by package id within each group. That is why other-game and pinned stand
  // ahead of both. dep and idle are faultless themselves and get no line.
  EXPECT_EQ(errors_of(plan),
            "package does not target this game/image: other-game\n"
            "selected package/version is not installed: pinned\n"
            "both/on: requires req name to be enabled\n"
            "builtin: built-in resolver is unavailable: missing\n"
            "needs-idle requires enabled package idle\n"
            "needs-two requires dep >=2.0.0\n"
            "rival conflicts with dep\n"
            "valued/on: invalid value for speed\n");
  EXPECT_TRUE(plan.packages.empty());
}

// One package of each record kind, with the identity text written out by hand.
class ModResolveGolden : public ::testing::Test {
 protected:
  // The handler is registered first because the manifest names this plug-in, and a plan with an
  // unregistered one fails to build.
  void SetUp() override {
    mod_plugin_set_feature_handler("test.golden-view", plugin_feature);
    const std::string payload = "overlay!";
    const std::string payload_sha = modpkg_file_sha256(payload);
    // "donor bytes" is eleven characters long, which matches the size the resource declares in the
    // manifest below.
    donor_sha_ = modpkg_file_sha256("donor bytes");
    fs::create_directories(root_ / "shared");
    qrtest::write_text(root_ / "donor.bin", "donor bytes");
    // The three patches cover the three ways to give new bytes: a literal, one option value placed
    // at an offset, and sparse fields that own only some of the guarded bytes. The last one mixes
    // a fixed byte with an option value.
    std::string text = modstest::manifest_text("alpha", "1.2.0",
              modstest::feature("core", true) + modstest::feature("extra", false) +
                  integer_option("core", "lives", 3) +
                  main_exe_patch("core", "0x80010000", "00112233", "replace = \"44556677\"") +
                  main_exe_patch("core", "0x80020000", "00000000",
                                 "replace_from = { option = \"lives\", encoding = \"u8\", offset = 1 }") +
                  main_exe_patch("core", "0x80030000", "0000000000000000",
                                 "fields = [{ offset = 2, replace = \"ab\" }, { offset = 4, option = \"lives\", "
                                 "encoding = \"u16le\", addend = 1 }]") +
                  "\n[[overlay]]\nfeature = \"core\"\ntarget = \"disc_user\"\noffset = 4096\nfile = \"ov.bin\"\n"
                  "sha256 = \"" + payload_sha + "\"\n" +
                  "\n[[plugin]]\nfeature = \"core\"\nid = \"test.golden-view\"\nnetplay = \"local_view\"\n" +
                  "\n[[resource]]\nfeature = \"core\"\nid = \"rom\"\nlabel = \"ROM\"\nformat = \"file\"\nrequired = "
                  "true\nsize = 11\nsha256 = \"" + donor_sha_ + "\"\n");
    // Disc overlays bind a package to one exact disc image.
    text.replace(text.find("\n\n[[feature]]"), 0, "\ndisc_sha256 = \"" + disc_ + "\"");
    root_.add("installed", "alpha", "1.2.0", text);
    qrtest::write_text(root_ / "installed/alpha/1.2.0/ov.bin", payload);
    // The overlay file has to exist when the manifest is read, so write it first and rescan.
    manager_ = root_.scanned();
    ASSERT_EQ(manager_.messages, std::vector<std::string>{});
    // Set after the last scan, because assigning a new manager drops the selections of the old
    // one.
    manager_.selections["alpha"].features["core"].resources["rom"] = (root_ / "donor.bin").string();
    payload_sha_ = payload_sha;
  }
  // The handler sits in a registry shared by the whole process, so it must not stay behind for
  // other tests.
  void TearDown() override { mod_plugin_registry_clear(); }

  // Writes the identity for lives at "3"; any other value gets the bytes for 7. With 3, the u8 at
  // offset 1 turns 00000000 into 00030000, and the u16le field with addend 1 becomes 4, or 0400.
  // With 7 they are 00070000 and 0800. The overlay offset 4096 appears as hex 1000. The donor file
  // is described by size and hash, so its path has no part in the identity.
  std::string expected_identity(const std::string& lives) const {
    return "source_disc=" + disc_ + "\n"
           "alpha@1.2.0\n"
           "feature:core=enabled\n"
           "feature:core:lives=" + lives + "\n"
           "feature:extra=disabled\n"
           "main_exe@80010000:00112233>44556677:alpha:core\n"
           "main_exe@80020000:00000000>00" + std::string(lives == "3" ? "03" : "07") + "0000:alpha:core\n"
           "sparse_main_exe@80030000:guard=0000000000000000:owned=2=ab,4=" +
           std::string(lives == "3" ? "0400" : "0800") + ",:alpha:core\n"
           "disc_user_overlay@1000:" + payload_sha_ + "::alpha:core\n"
           "plugin:test.golden-view:alpha:core\n"
           "resource:alpha:core:rom=file:11:" + donor_sha_ + "\n";
  }

  modstest::ModsRoot root_;
  ModPackageManager manager_;
  std::string donor_sha_, payload_sha_;
  // Used both in the manifest and as the disc hash given to resolve. The two must agree for the
  // package to match the image.
  const std::string disc_ = std::string(64, 'd');
};

TEST_F(ModResolveGolden, DescribesEveryRecordInTheIdentityText) {
  const ModPlan plan = manager_.resolve(kGame, "", disc_, false);
  ASSERT_TRUE(plan.ok) << errors_of(plan);
  EXPECT_EQ(plan.identity, expected_identity("3"));
  EXPECT_EQ(plan.plan_id, modpkg_file_sha256(expected_identity("3")));
  // The check above takes both sides from the same text and hash function. This fixed value also
  // fails when the identity format and its expected text are changed together, which would give
  // existing plans new ids.
  EXPECT_EQ(plan.plan_id, "ca4b0dd52c46046caecd1b52250ffe11ad81ed99492061f275f98c30d3e58ce4");
  ASSERT_EQ(plan.resources.size(), 1u);
  ASSERT_TRUE(plan.resources[0].donor);
  // The plan carries the content of the chosen file, not just its path.
  EXPECT_EQ(std::string(plan.resources[0].donor->begin(), plan.resources[0].donor->end()), "donor bytes");
  ASSERT_EQ(plan.plugins.size(), 1u);
  EXPECT_TRUE(plan.plugins[0].netplay_local_view);
  EXPECT_EQ(plan.selections.count("alpha"), 1u);
}

TEST_F(ModResolveGolden, EqualInputsAgreeAndAnOptionMovesTheId) {
  // Resolving twice from an unchanged manager must give the same id, so nothing that varies
  // between runs may enter the identity.
  const ModPlan first = manager_.resolve(kGame, "", disc_, false);
  const ModPlan second = manager_.resolve(kGame, "", disc_, false);
  ASSERT_TRUE(first.ok) << errors_of(first);
  EXPECT_EQ(first.plan_id, second.plan_id);
  // lives feeds two patches and has an identity line of its own, so three lines of the text change
  // with it.
  manager_.selections["alpha"].features["core"].values["lives"] = "7";
  const ModPlan changed = manager_.resolve(kGame, "", disc_, false);
  ASSERT_TRUE(changed.ok) << errors_of(changed);
  EXPECT_EQ(changed.identity, expected_identity("7"));
  EXPECT_NE(changed.plan_id, first.plan_id);
}

TEST_F(ModResolveGolden, AFailedBuildKeepsOnlyItsReports) {
  // The new payload has the same eight-byte length as the old one, so only its hash gives the
  // change away.
  qrtest::write_text(root_ / "installed/alpha/1.2.0/ov.bin", "overlay?");
  // Together with the changed payload this makes three separate faults: no plug-in handler and no
  // choice for the required rom. All three are expected in one resolve, so building goes on after
  // the first failure.
  mod_plugin_registry_clear();
  manager_.selections["alpha"].features["core"].resources.clear();
  const ModPlan plan = manager_.resolve(kGame, "", disc_, false);
  EXPECT_FALSE(plan.ok);
  EXPECT_EQ(errors_of(plan),
            "alpha/core: overlay payload changed after installation\n"
            "alpha/core: trusted plugin is unavailable: test.golden-view\n"
            "alpha/core: required resource not selected: rom\n");
  // The main_exe patches are still valid here, but their writes are dropped as well: a failed plan
  // offers nothing that could be applied in part.
  EXPECT_TRUE(plan.writes.empty() && plan.overlays.empty() && plan.plugins.empty() && plan.resources.empty());
  EXPECT_TRUE(plan.packages.empty() && plan.selections.empty() && plan.plan_id.empty());
}

TEST(ModResolve, BuiltinResolversWriteInPlaceOfPatches) {
  modstest::ModsRoot root;
  // Each package has both a resolver and a patch at 0x80010000, so a write at that address would
  // show that the patch was built despite the resolver.
  const auto with_resolver = [&](const std::string& id, const std::string& rid) {
    root.add("installed", id, "1.0.0",
             "resolver = \"builtin:" + rid + "\"\n" +
                 modstest::manifest_text(id, "1.0.0",
                                         modstest::feature("on", true) +
                                             main_exe_patch("on", "0x80010000", "00", "replace = \"01\"")));
  };
  with_resolver("good", "test.good");
  with_resolver("silent", "test.silent");
  with_resolver("shapeless", "test.shapeless");
  ModPackageManager m = root.scanned();
  std::vector<std::string> seen_active;
  ASSERT_TRUE(mod_register_builtin_resolver(
      "test.good", [&](const ModPackage& p, const ModSelection&, const ModResolverContext& context,
                       std::vector<ModPlanWrite>& writes, std::vector<std::string>&) {
        // Records which packages the resolver was told are active. The check after the resolve
        // expects all three, including the two whose own resolvers fail.
        for (const auto& [id, version] : context.active) seen_active.push_back(id);
        // Two guard bytes and two new bytes: a write is accepted when both have the same length.
        // The address differs from the patch's, which tells the two sources apart.
        writes.push_back(ModPlanWrite{0, 0x80020000, {1, 2}, {3, 4}, {}, p.id, "on"});
        return true;
      }));
  // Fails without adding an error, so the message expected for this package is the general one
  // supplied by resolve.
  ASSERT_TRUE(mod_register_builtin_resolver("test.silent", [](auto&&...) { return false; }));
  ASSERT_TRUE(mod_register_builtin_resolver(
      "test.shapeless", [](const ModPackage& p, const ModSelection&, const ModResolverContext&,
                           std::vector<ModPlanWrite>& writes, std::vector<std::string>&) {
        // Returns true with four guard bytes but only three new ones. The resolver's word is not
        // enough: each emitted write is checked for its shape.
        writes.push_back(ModPlanWrite{0, 0x80030000, {1, 2, 3, 4}, {1, 2, 3}, {}, p.id, "on"});
        return true;
      }));
  const ModPlan plan = m.resolve(kGame, "", "", false);
  EXPECT_EQ(errors_of(plan), "silent: built-in resolver failed\nshapeless/on: resolver emitted invalid write\n");
  EXPECT_EQ(seen_active, (std::vector<std::string>{"good", "shapeless", "silent"}));

  // Switches the feature off explicitly. Without the set mark the entry would follow the feature's
  // default, which is on, and the failing resolvers would run again.
  m.selections["silent"].features["on"] = ModFeatureSelection{false, true, {}, {}};
  m.selections["shapeless"].features["on"] = ModFeatureSelection{false, true, {}, {}};
  const ModPlan good = m.resolve(kGame, "", "", false);
  ASSERT_TRUE(good.ok) << errors_of(good);
  ASSERT_EQ(good.writes.size(), 1u) << "the declarative patch is not built";
  EXPECT_EQ(good.writes[0].address, 0x80020000u);
  // The test.good resolver refers to the local seen_active, so it has to leave the registry before
  // this function returns.
  mod_clear_builtin_resolvers();
}

// Built in memory: the manifest reader already refuses option ranges that
// cannot encode, so only a selection edited elsewhere reaches these failures.
TEST(ModResolve, OptionDrivenWritesFollowTheirEncoding) {
  // Eight zero bytes guard every case, so an encoded result of zero is one that changes nothing.
  const std::vector<uint8_t> guard(8, 0);
  // Builds a patch that writes the option n, plus an addend, at an offset inside the guarded
  // bytes.
  auto from = [](ModEncoding e, int64_t addend, bool omit, int64_t offset = 0) {
    ModPatch x;
    x.from_option = "n";
    x.from_encoding = e;
    x.from_addend = addend;
    x.omit_when_default = omit;
    x.from_offset = offset;
    return x;
  };
  // Builds a sparse patch. A field with bytes writes those, and a field that names an option
  // writes its encoded value.
  auto fields = [](std::vector<ModSparseField> f) {
    ModPatch x;
    x.fields = std::move(f);
    return x;
  };
  struct Case {
    const char* name;
    ModPatch patch;
    std::string value;  // "" keeps the default of 3
    std::string want;   // the write line of the identity text, or the error
  };
  const std::string g = "0000000000000000";
  // With the default 3 and addend -3 the result is 0, equal to the guard, so no write is made. The
  // third row also ends at 0, from 4 - 4, but it omits only at the default and 4 is not the
  // default, so the write stays. 255 + 1 and 0 - 1 do not fit a byte. 258 is 0x0102, stored as 02
  // 01. 305419896 is 0x12345678: 0x1234 goes into the first instruction's low half and 0x5678 into
  // the second's. In the last row the field at offset 1 gives 0 and is dropped.
  const std::vector<Case> cases = {
      {"at its default, omitted", from(ModEncoding::u8, 0, true), "", ""},
      {"equal to the guard", from(ModEncoding::u8, -3, false), "", ""},
      {"kept when it owns its bytes", from(ModEncoding::u8, -4, true), "4", "main_exe@80010000:" + g + ">" + g},
      {"255 plus one", from(ModEncoding::u8, 1, false), "255", "error:p/on: could not encode replace_from option n"},
      {"0 minus one", from(ModEncoding::u8, -1, false), "0", "error:p/on: could not encode replace_from option n"},
      {"u16 at offset 2", from(ModEncoding::u16le, 0, false, 2), "258", "main_exe@80010000:" + g + ">0000020100000000"},
      {"lui/ori pair", from(ModEncoding::mips_lui_ori_u32, 0, false), "305419896",
       "main_exe@80010000:" + g + ">3412000078560000"},
      {"sparse, second field fails", fields({{0, {0xff}, "", ModEncoding::u8, 0}, {4, {}, "n", ModEncoding::u8, -10}}),
       "", "error:p/on: could not encode sparse field option n"},
      {"sparse, every field equal to the guard", fields({{1, {}, "n", ModEncoding::u8, -3}}), "", ""},
      {"sparse, one field differs", fields({{1, {}, "n", ModEncoding::u8, -3}, {4, {0x07}, "", ModEncoding::u8, 0}}),
       "", "sparse_main_exe@80010000:guard=" + g + ":owned=4=07,"},
  };
  for (const Case& c : cases) {
    ModPackage p;
    p.format_version = 9;
    p.id = "p";
    p.version = "1.0.0";
    p.name = "p";
    p.targets = {ModTarget{kGame, "", ""}};
    p.features = {ModFeature{"on", "On", "", "", "General", ModChannel::stable, true, false, false}};
    ModOption n;
    n.feature = "on";
    n.id = "n";
    n.type = ModOptionType::integer;
    n.min = 0;
    // Wide enough for 305419896 and for 255 or 258, so a case fails on its encoding and not on the
    // option's range.
    n.max = 0x7FFFFFFF;
    n.default_value = "3";
    p.options = {n};
    ModPatch patch = c.patch;
    patch.feature = "on";
    patch.address = 0x80010000;
    patch.expected = guard;
    p.patches = {patch};
    ModPackageManager m;
    m.catalog["p"].emplace("1.0.0", p);
    // An empty value adds no selection at all, which leaves both the feature and the option at
    // their defaults.
    if (!c.value.empty()) m.selections["p"].features["on"].values["n"] = c.value;
    const ModPlan plan = m.resolve(kGame, "", "", false);
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix. The six characters of "error:" are cut off before comparing.
    if (c.want.rfind("error:", 0) == 0) {
      EXPECT_EQ(errors_of(plan), c.want.substr(6) + "\n") << c.name;
      continue;
    }
    ASSERT_TRUE(plan.ok) << c.name << ": " << errors_of(plan);
    // The search also hits the tail of "sparse_main_exe@", so the start moves back by the seven
    // characters of "sparse_" when they precede it. Otherwise a sparse write would pass for a
    // plain one.
    size_t at = plan.identity.find("main_exe@");
    if (at != std::string::npos && at >= 7 && plan.identity.compare(at - 7, 7, "sparse_") == 0) at -= 7;
    const size_t end = plan.identity.find(":p:on", at);
    // No hit means that no write was made, which is what the cases with an empty want expect. Both
    // kinds of line end in ":p:on", and the cut drops that part.
    EXPECT_EQ(at == std::string::npos ? "" : plan.identity.substr(at, end - at), c.want) << c.name;
  }
}

namespace {

// A package of `count` features, every other one on by default, as the
// manifest reader would give it (with its feature index).
ModPackage package_of_features(int count) {
  ModPackage p;
  p.id = "big";
  p.version = "1.0.0";
  p.name = "Big";
  ModTarget t;
  t.game_id = kGame;
  p.targets.push_back(t);
  p.features.reserve(size_t(count));
  for (int i = 0; i < count; ++i) {
    ModFeature f;
    f.id = "f" + std::to_string(i);
    f.name = "n";
    // Even numbers are on, so f0 and f199998 are enabled and f199999 is disabled.
    f.default_enabled = i % 2 == 0;
    p.features.push_back(std::move(f));
  }
  // Done after the last feature is added, so that the index covers the complete list.
  modpkg_index_features(p);
  return p;
}

}  // namespace

// Features resolve in one pass: looked up pairwise, eighty thousand took half
// a minute before the guest started. Two hundred thousand are resolved in a
// child that must answer within half a minute: one pass takes a fraction of a
// second even on a loaded machine, pairwise lookups take minutes. The plan's
// identity names every feature's state.
TEST(ModResolve, ManyFeaturesResolveInOnePass) {
  constexpr int kFeatures = 200000;
  ModPackageManager manager;
  manager.catalog["big"]["1.0.0"] = package_of_features(kFeatures);
  const qrtest::ChildAnswer r = qrtest::child_answer(
      [&] {
        const ModPlan plan = manager.resolve(kGame, "", "", false);
        std::string answer = plan.ok ? "ok" : "failed: " + errors_of(plan);
        // Looks at the first feature and the last two. A pass that stopped early or mixed up the
        // defaults would lose at least one of these lines, and the answer then names it.
        for (const char* line : {"feature:f0=enabled\n", "feature:f199999=disabled\n", "feature:f199998=enabled\n"})
          if (plan.identity.find(line) == std::string::npos) answer += std::string(" no ") + line;
        return answer;
      },
      30);
  // Checked before the answer, since a child that ran out of time has no result worth comparing.
  ASSERT_TRUE(r.ended) << "the resolve was still going after half a minute";
  EXPECT_EQ(r.answer, "ok");
}

// A stop request (the program's stop-signal check) is heard between the
// packages of a resolve: the pass ends at once with no plan, and a resolve
// without one is whole again.
TEST(ModResolve, AStopRequestEndsTheResolveWithNoPlan) {
  modstest::ModsRoot root;
  for (const char* id : {"a", "b", "c"}) root.add(id, "1.0.0", modstest::feature("on", true));
  const ModPackageManager manager = root.scanned();
  // The check below captures nothing, so its counter has to be static. It is set to zero
  // separately because a static keeps its value when the test is repeated in one process.
  static int asked;
  asked = 0;
  // Answers 0 to the first two questions and 1 from the third on, so the stop arrives during the
  // work and not at its start.
  modpkg_set_stop_check([] { return ++asked > 2 ? 1 : 0; });
  const ModPlan stopped = manager.resolve(kGame, "", "", false);
  // The check is set for the process as a whole. Left in place, it would go on answering 1 and
  // stop the second resolve too.
  modpkg_set_stop_check(nullptr);
  EXPECT_GT(asked, 2) << "the check was asked after the pass had begun";
  EXPECT_FALSE(stopped.ok);
  // The stop is the only error, with no reports from the packages handled before it.
  EXPECT_EQ(stopped.errors, std::vector<std::string>{kModStopped});
  EXPECT_TRUE(stopped.packages.empty());
  const ModPlan plan = manager.resolve(kGame, "", "", false);
  EXPECT_TRUE(plan.ok) << errors_of(plan);
  EXPECT_EQ(package_ids(plan), (std::vector<std::string>{"a", "b", "c"}));
}
