// Netplay mod negotiation with filled session records: the host's record read
// as outside input, feature list texts and their options, the phases that
// switch a peer to the host's plan, the mismatch text, the host's own plan
// id, a vanilla session's own-view mods, leaving, and the title profile check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/checksum.h"
#include "mods/mod_startup.h"
#include "mods/netplay/mod_netplay.h"
#include "mods/package/mod_registry.h"
#include "mods/runtime/mod_state.h"
#include "mods_fixture.h"

namespace {

using QuillruneV4::ModPackageManager;
using QuillruneV4::ModPlan;
using modstest::choice_option;
using modstest::feature;

// Does nothing on purpose: the tests look at which plug-in ids are registered and which bindings a
// plan holds, not at what a handler does.
void view_handler() {}

// Fills a fixed field the way a record from another machine may arrive. Zeroing first matters
// because tests reuse one record, and a shorter text would otherwise keep the tail of the longer
// one before it. A text as long as the field or longer is cut to the field and leaves no
// terminator.
void set_text(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size));
}

// Fresh runtime, record, plan id, saved manager and title profile for every
// test, and the same again afterwards.
class ModNetplay : public ::testing::Test {
 protected:
  // Registers the ids that the manifests and title profiles below refer to. "title.renderer" is
  // left out on purpose, since one test needs it to be unregistered at first.
  void SetUp() override {
    reset();
    mod_plugin_set_feature_handler("test.view", view_handler);
    mod_plugin_set_feature_handler("test.shared", view_handler);
    mod_plugin_set_feature_handler("title.sim", view_handler);
  }
  void TearDown() override {
    reset();
    mod_plugin_registry_clear();
  }
  // The code under test keeps its state in globals that outlive a fixture, so each piece is put
  // back by hand. The plug-in registry is not touched here: a test may call this halfway through
  // and still have the handlers from SetUp, and TearDown clears the registry separately.
  static void reset() {
    mod_state() = ModRuntimeState{};
    mod_ram_arm_update();
    mod_set_plan_id("");
    netplay_saved_manager().reset();
    std::memset(netplay_session_mod_plan(), 0, sizeof(NetplayModPlan));
    title_profile_forget();
    mod_netplay_negotiation_set(0);
  }

  // alpha 1.0.0 and 1.1.0 (hud on by default, cam with two options), beta
  // with one feature on by default, and legacy without features.
  void packages() {
    // Both versions get the same manifest features, so they differ in version alone. Both cam
    // options start at "fast", which lets a test tell a value that was set ("slow") from one that
    // was left alone.
    const std::string alpha = feature("hud", true) + feature("cam") + choice_option("cam", "mode", "fast") +
                              choice_option("cam", "speed", "fast");
    root_.add("alpha", "1.0.0", alpha);
    root_.add("alpha", "1.1.0", alpha);
    root_.add("beta", "1.0.0", feature("x", true));
    root_.add("installed", "legacy", "1.0.0", modstest::manifest_text("legacy", "1.0.0", ""));
  }
  // Works on the packages already on disk, so they have to be added first; a test that adds one
  // later resets and activates again. A failed ASSERT here ends this helper only, not the test
  // that called it.
  void activate() {
    std::string error;
    ASSERT_TRUE(mod_boot_activate(root_.root(), "QRDM-00001", 0x80010000u, root_ / "none.exe", &error)) << error;
  }
  // The host: the same packages with the selection of `edit`, resolved as a
  // peer resolves (no disc hash).
  std::string host_plan_id(void (*edit)(ModPackageManager&)) {
    // A separate manager over the same folder, so the host's choices do not leak into
    // mod_state().manager, which plays the peer.
    ModPackageManager host = root_.scanned();
    edit(host);
    const ModPlan plan = host.resolve("QRDM-00001", "", "", false);
    // EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function that
    // returns void.
    EXPECT_TRUE(plan.ok);
    return plan.plan_id;
  }
  // Fills in the session's one global record and returns a reference to it. Entries are not
  // cleared, so those written earlier in the same test stay until entry() overwrites them.
  NetplayModPlan& record(const std::string& fingerprint, int32_t count) {
    NetplayModPlan& r = *netplay_session_mod_plan();
    r.present = 1;
    set_text(r.fingerprint, sizeof r.fingerprint, fingerprint);
    r.entry_count = count;
    return r;
  }
  static void entry(NetplayModPlan& r, int i, const std::string& id, const std::string& version,
                    const std::string& features) {
    // The sizes must equal the field widths of the record, because set_text writes the full size
    // it is given. The index is not checked either, so it has to stay within the 12 entries.
    set_text(r.entries[i].package_id, 96, id);
    set_text(r.entries[i].version, 96, version);
    set_text(r.entries[i].features, 392, features);
  }

  modstest::ModsRoot root_;
};

// The host plays alpha 1.0.0 with cam (mode slow), legacy on, beta off.
void host_selection(ModPackageManager& m) {
  m.modpkg_select_version("alpha", "1.0.0", nullptr);
  // hud and beta's x are on by default, so they have to be switched off here. Otherwise the host's
  // plan id would not match a peer that turns off everything the record leaves unnamed. cam's
  // speed is not set and stays "fast" on both sides.
  m.modpkg_enable_feature("alpha", "hud", false, nullptr);
  m.modpkg_enable_feature("alpha", "cam", true, nullptr);
  m.modpkg_set_feature_option("alpha", "cam", "mode", "slow", nullptr);
  m.modpkg_enable_feature("beta", "x", false, nullptr);
  m.modpkg_enable_package("legacy", true, nullptr);
}

TEST(NetplayPlanRecord, AHostsRecordIsReadBoundedAndItsCountClamped) {
  NetplayModPlan r{};
  r.present = 1;
  // One more than the record can hold: the reader has to lower 13 to 12 and not walk past the
  // array.
  r.entry_count = 13;
  std::memset(r.fingerprint, 'f', sizeof r.fingerprint);  // no terminator
  // With all 96 bytes used there is no terminator, so a reader that searched for one would carry
  // on into the version field. The expected result is 96 letters and an intact "1.0.0".
  std::memset(r.entries[0].package_id, 'a', 96);         // runs into the version
  set_text(r.entries[0].version, 96, "1.0.0");
  std::memset(r.entries[11].features, 'z', 392);  // the last text of the record
  NetplayPlanText t = mod_netplay_plan_read(&r);
  EXPECT_EQ(t.entry_count, 12);
  ASSERT_EQ(t.entries.size(), 12u);
  EXPECT_EQ(t.fingerprint, std::string(72, 'f'));
  EXPECT_EQ(t.entries[0].package_id, std::string(96, 'a'));
  EXPECT_EQ(t.entries[0].version, "1.0.0");
  EXPECT_EQ(t.entries[11].features, std::string(392, 'z'));
  // A negative count from outside is raised to 0, giving an empty list and not a huge loop bound
  // or allocation.
  r.entry_count = -5;
  EXPECT_EQ(mod_netplay_plan_read(&r).entry_count, 0);
  EXPECT_TRUE(mod_netplay_plan_read(&r).entries.empty());
  EXPECT_FALSE(mod_netplay_plan_read(nullptr).present);
}

TEST(NetplayFeatureLists, ItemsNameFeaturesAndTheEmptyTextNamesEvery) {
  // An item counts by its whole feature name, the part before '='. So "ab" does not list a, and in
  // "a=b~c" the b is an option of a and not a feature. In "x=a~1,a" the a inside x's options is
  // passed over and the second item matches. Empty items between commas do no harm.
  struct Case {
    const char* text;
    const char* feature;
    bool listed;
  } const cases[] = {
      {"a,b", "a", true}, {"a,b", "b", true}, {",a", "a", true},   {"a,,b", "b", true},    {"a=", "a", true},
      {"", "any", true},  {"ab", "a", false}, {"a=b~c", "b", false}, {"x=a~1,a", "a", true}, {"b", "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(mod_parse_list(c.text, c.feature), c.listed) << c.text << " " << c.feature;
  std::string name, value;
  mod_split_assignment("cam=mode~a=b", name, value);
  EXPECT_EQ(name, "cam");
  EXPECT_EQ(value, "mode~a=b") << "only the first '=' splits";
}

TEST_F(ModNetplay, OptionsComeFromTheFirstItemThatCarriesAny) {
  packages();
  // In the second case the bare cam is skipped, "cam=mode~slow" is used, and the third item is not
  // read, so speed stays "fast". In the third case a single '+' at the end would pass, but the
  // empty option inside "++" is malformed. By then mode is already "slow": options are applied as
  // they are read, and undoing them is left to the caller.
  struct Case {
    const char* text;
    bool ok;
    const char* error;
    const char* mode;
    const char* speed;
  } const cases[] = {
      {"cam=mode~slow+speed~slow+", true, "", "slow", "slow"},
      {"cam,cam=mode~slow,cam=speed~slow", true, "", "slow", "fast"},
      {"cam=mode~slow++speed~slow", false, "alpha/cam: malformed option in netplay mod plan", "slow", "fast"},
      {"cam=~x", false, "alpha/cam: malformed option in netplay mod plan", "fast", "fast"},
      {"cam=mode", false, "alpha/cam: malformed option in netplay mod plan", "fast", "fast"},
      {"hud=mode~slow", true, "", "fast", "fast"},
      {"", true, "", "fast", "fast"},
  };
  for (const Case& c : cases) {
    // A new manager for each case, or the options set by one case would show up as the starting
    // values of the next.
    ModPackageManager m = root_.scanned();
    ASSERT_TRUE(m.modpkg_enable_feature("alpha", "cam", true, nullptr));
    std::string error;
    EXPECT_EQ(mod_parse_netplay_options(m, "alpha", "cam", c.text, &error), c.ok) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(m.modpkg_selected_option("alpha", "cam", "mode"), c.mode) << c.text;
    EXPECT_EQ(m.modpkg_selected_option("alpha", "cam", "speed"), c.speed) << c.text;
  }
  ModPackageManager m = root_.scanned();
  std::string error;
  // This text is well formed, but cam has no option called nope, so the refusal comes from setting
  // the option and not from parsing.
  EXPECT_FALSE(mod_parse_netplay_options(m, "alpha", "cam", "cam=nope~1", &error));
  EXPECT_FALSE(error.empty()) << "a refused option says why";
  EXPECT_FALSE(mod_parse_netplay_options(m, "alpha", "cam", "cam=mode~warp", nullptr)) << "no error text asked";
}

TEST_F(ModNetplay, APeerTakesTheHostsPlanThroughThePhases) {
  packages();
  activate();
  const std::string host = host_plan_id(host_selection);
  NetplayModPlan& r = record(host, 2);
  // Only cam is listed, so hud has to be turned off although it is on by default. This and the
  // next entry together describe what host_selection chose.
  entry(r, 0, "alpha", "1.0.0", "cam=mode~slow");
  entry(r, 1, "legacy", "", "");
  // A copy and not a reference, because applying the plan changes the live map.
  const QuillruneV4::ModSelectionMap before = mod_state().manager.selections;
  std::string error;
  ASSERT_TRUE(mod_netplay_apply_plan(root_ / "disc.iso", &error)) << error;
  const ModPackageManager& m = mod_state().manager;
  EXPECT_EQ(m.modpkg_selection_of("alpha")->version, "1.0.0");
  EXPECT_FALSE(m.modpkg_is_feature_enabled("alpha", "hud")) << "unlisted features go off";
  EXPECT_TRUE(m.modpkg_is_feature_enabled("alpha", "cam"));
  EXPECT_EQ(m.modpkg_selected_option("alpha", "cam", "mode"), "slow");
  EXPECT_FALSE(m.modpkg_is_feature_enabled("beta", "x")) << "a package no entry names goes off";
  // A package that declares no features is switched through a feature that carries the package's
  // own id.
  EXPECT_TRUE(m.modpkg_is_feature_enabled("legacy", "legacy"));
  EXPECT_TRUE(mod_state().plan.ok);
  // Equal ids are the real proof: host and peer started from different selections and resolved to
  // the same plan.
  EXPECT_EQ(mod_state().plan.plan_id, host);
  EXPECT_EQ(mod_plan_id(), host);
  ASSERT_TRUE(netplay_saved_manager().has_value());
  EXPECT_EQ(netplay_saved_manager()->selections, before) << "the player's own selection waits";
  // Leaving gives it back; the mods stay off until the next activation.
  mod_netplay_leave();
  // Leaving moves the saved selection back and empties the saved slot, so the next session can
  // save afresh.
  EXPECT_EQ(mod_state().manager.selections, before);
  EXPECT_FALSE(netplay_saved_manager().has_value());
  EXPECT_FALSE(mod_state().plan.ok);
  EXPECT_EQ(mod_plan_id(), "");
  // The restored selection is resolved again, but the result goes to resolved_plan only, while
  // plan above stays not ok.
  EXPECT_TRUE(mod_state().resolved_plan.ok);
}

TEST_F(ModNetplay, AThirteenthEntryIsNeverRead) {
  packages();
  activate();
  const std::string host = host_plan_id(host_selection);
  // The count says 13 but the record has room for 12, so the reader stops after entry 11. Entries
  // 2 to 11 are still zeroed by reset(), and entries that name no package are passed over and not
  // reported as missing.
  NetplayModPlan& r = record(host, 13);
  entry(r, 0, "alpha", "1.0.0", "cam=mode~slow");
  entry(r, 1, "legacy", "", "");
  // Entries 2..11 name nothing; the thirteenth, past the record's end of
  // entries, would fail the plan if it were read.
  std::string error;
  EXPECT_TRUE(mod_netplay_apply_plan(root_ / "disc.iso", &error)) << error;
  EXPECT_EQ(mod_plan_id(), host);
}

TEST_F(ModNetplay, AFailingPlanRestoresTheSelectionAndThePlanId) {
  packages();
  activate();
  const std::string host = host_plan_id(host_selection);
  // Each case fails at a different point. Only the last one gets as far as a resolved plan, so it
  // is the one that shows a fully switched selection being rolled back. Its expected text stops
  // just before the local id, which is checked in full after the loop.
  struct Case {
    const char* name;
    std::string fingerprint, id, version, features;
    std::string error;
  };
  const Case cases[] = {
      {"no fingerprint", "", "alpha", "1.0.0", "", "Netplay mod plan is missing its fingerprint."},
      {"unknown package", host, "ghost", "", "", "ghost is not installed"},
      {"unknown feature", host, "alpha", "", "nope", "alpha: unknown netplay feature nope"},
      {"malformed option", host, "alpha", "", "cam=mode", "alpha/cam: malformed option in netplay mod plan"},
      {"another plan", std::string(64, 'f'), "alpha", "1.0.0", "cam=mode~slow",
       "this machine resolves the session's mods differently from the host (host ffffffffffffffff, here "},
  };
  for (const Case& c : cases) {
    // A recognisable id set before each attempt, so that a failed plan which cleared or replaced
    // it would be noticed.
    mod_set_plan_id("earlier");
    const QuillruneV4::ModSelectionMap before = mod_state().manager.selections;
    NetplayModPlan& r = record(c.fingerprint, 1);
    entry(r, 0, c.id, c.version, c.features);
    std::string error;
    EXPECT_FALSE(mod_netplay_apply_plan(root_ / "disc.iso", &error)) << c.name;
    // Compares only as many characters as the case gives, because the last message goes on with
    // the id computed on this machine.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name;
    EXPECT_EQ(mod_state().manager.selections, before) << c.name;
    EXPECT_EQ(mod_plan_id(), "earlier") << c.name;
    // A saved manager left behind would look like a session still in progress, and a later leave
    // would bring back an old selection.
    EXPECT_FALSE(netplay_saved_manager().has_value()) << c.name;
  }
  // The mismatch shows 16 characters of each id: here, the plan of alpha alone.
  const std::string here = host_plan_id([](ModPackageManager& m) {
    m.modpkg_select_version("alpha", "1.0.0", nullptr);
    m.modpkg_enable_feature("alpha", "hud", false, nullptr);
    m.modpkg_enable_feature("alpha", "cam", true, nullptr);
    m.modpkg_set_feature_option("alpha", "cam", "mode", "slow", nullptr);
    // legacy needs no line here: it is off unless enabled, and the record below does not name it.
    m.modpkg_enable_feature("beta", "x", false, nullptr);
  });
  NetplayModPlan& r = record(std::string(64, 'f'), 1);
  entry(r, 0, "alpha", "1.0.0", "cam=mode~slow");
  std::string error;
  ASSERT_FALSE(mod_netplay_apply_plan(root_ / "disc.iso", &error));
  EXPECT_EQ(error, "this machine resolves the session's mods differently from the host (host ffffffffffffffff, here " +
                       here.substr(0, 16) + ")");
  // A version this machine lacks: the selection's own message.
  entry(r, 0, "alpha", "9.9.9", "");
  EXPECT_FALSE(mod_netplay_apply_plan(root_ / "disc.iso", &error));
  // This text comes from selecting the version and is passed on unchanged, so it does not name the
  // package as the other messages do.
  EXPECT_EQ(error, "package version is not installed");
}

TEST_F(ModNetplay, AHostWithoutModsClearsEverything) {
  packages();
  activate();
  // Resolves a real plan first, so that the clearing below has something to remove.
  ASSERT_TRUE(mod_startup_resolve(root_ / "disc.iso", nullptr, false));
  ASSERT_TRUE(mod_state().plan.ok);
  mod_set_plan_id("stale");
  // A record that is present but has no entries stands for a host without mods. Its fingerprint
  // matches no plan here, and the call still succeeds, so the count decides and the ids are not
  // compared.
  record(std::string(64, 'a'), 0);
  // gtest allows one stdout capture at a time, so each one has to be ended with GetCapturedStdout
  // before the next begins.
  testing::internal::CaptureStdout();
  // Filled beforehand to show that success empties the text and does not merely leave it alone.
  std::string error = "x";
  EXPECT_TRUE(mod_netplay_apply_plan(root_ / "disc.iso", &error));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("quillrune: mods cleared for netplay (vanilla session)"), std::string::npos) << out;
  EXPECT_EQ(error, "");
  EXPECT_EQ(mod_plan_id(), "");
  EXPECT_FALSE(mod_state().plan.ok);
  EXPECT_TRUE(mod_state().activated) << "clearing keeps the activation";
}

TEST_F(ModNetplay, TheHostPublishesItsOwnPlanIdOnlyWhenAPeerCouldMatchIt) {
  packages();
  activate();
  std::string error;
  ASSERT_TRUE(mod_netplay_lan_fingerprint(root_ / "disc.iso", &error)) << error;
  EXPECT_EQ(mod_plan_id().size(), 64u);
  // The published id is the one a peer would compute, resolved without the disc hash, which is
  // what makes it comparable at all.
  EXPECT_EQ(mod_plan_id(), mod_resolve_for_peer());
  ASSERT_TRUE(netplay_saved_manager().has_value());
  // Taken before the next change, to show that a second call does not save the edited selection
  // over the player's first one. Otherwise leaving would bring back the wrong choices.
  const QuillruneV4::ModSelectionMap first = netplay_saved_manager()->selections;
  ASSERT_TRUE(mod_state().manager.modpkg_enable_feature("beta", "x", false, nullptr));
  ASSERT_TRUE(mod_netplay_lan_fingerprint(root_ / "disc.iso", &error)) << error;
  EXPECT_EQ(netplay_saved_manager()->selections, first) << "filled only once";
  // A package that only resolves with the disc hash gives no peer plan id.
  qrtest::write_text(root_ / "disc.iso", "disc bytes");
  uint8_t digest[32];
  // The length 10 covers the letters and the space without the terminator, so the digest is that
  // of the file written above.
  sha256(reinterpret_cast<const uint8_t*>("disc bytes"), 10, digest);
  std::string disc_hex;
  // Two lower-case hex digits per byte, high half first: 0x3a becomes "3a". The comma keeps both
  // appends inside the loop, which has no braces.
  for (uint8_t b : digest) disc_hex += "0123456789abcdef"[b >> 4], disc_hex += "0123456789abcdef"[b & 15];
  root_.add("installed", "discbound", "1.0.0",
            "format_version = 9\nid = \"discbound\"\nversion = \"1.0.0\"\nname = \"d\"\n\n[[target]]\ngame_id = "
            "\"QRDM-00001\"\ndisc_sha256 = \"" +
                disc_hex + "\"\n" + feature("on", true));
  // Drops the saved manager and the old activation, so that the package just added is picked up.
  // The handlers stay registered.
  reset();
  activate();
  mod_set_plan_id("kept");
  // The hash in the manifest is the right one for this disc, yet the call fails, because the
  // peer's way of resolving leaves the hash out. The id set before stays in place.
  EXPECT_FALSE(mod_netplay_lan_fingerprint(root_ / "disc.iso", &error));
  EXPECT_EQ(error, "LAN mods did not produce a verified content fingerprint.");
  EXPECT_EQ(mod_plan_id(), "kept");
}

// Builds a plan with one example for each reason a feature may stay or must go. All three features
// of a have a netplay role and nothing else. In b, mixed also has a binding without a role and
// written also changes memory; in c, overlaid also changes the disc.
ModPlan view_plan() {
  ModPlan p;
  p.ok = true;
  // The three flags are the netplay roles in the order local, input, host. A binding with none of
  // them set acts on the shared game.
  auto bind = [&](const char* pkg, const char* feat, bool local, bool input, bool host) {
    p.plugins.push_back({"test.view", pkg, feat, local, input, host});
  };
  bind("a", "host", false, false, true);
  bind("a", "local", true, false, false);
  bind("a", "input", false, true, false);
  bind("b", "mixed", false, false, true);
  bind("b", "mixed", false, false, false);  // a second binding without a role
  bind("b", "written", false, false, true);
  QuillruneV4::ModPlanWrite w;
  w.package_id = "b";
  w.feature_id = "written";
  p.writes.push_back(w);
  bind("c", "overlaid", true, false, false);
  QuillruneV4::ModPlanOverlay o;
  o.package_id = "c";
  o.feature_id = "overlaid";
  p.overlays.push_back(o);
  bind("d", "any", true, false, false);
  // A derived disc names a package and no feature, so it rules out every feature of d, even one
  // whose only binding is local.
  QuillruneV4::ModPlanDerivedDisc d;
  d.package_id = "d";
  p.derived_discs.push_back(d);
  // Added last but expected first, which shows that the list comes back sorted and not in plan
  // order.
  bind("0", "first", false, false, true);
  return p;
}

TEST(NetplayOwnView, OnlyFeaturesWithNothingButNetplayBindingsStay) {
  const std::vector<std::string> expected = {"0/first", "a/host", "a/input", "a/local"};
  // Only features whose bindings all have a role, and which have no write, overlay or derived
  // disc, are left: four of the eight.
  EXPECT_EQ(mod_parse_view_list(view_plan()), expected);
  EXPECT_TRUE(mod_parse_view_list(ModPlan{}).empty());
}

TEST_F(ModNetplay, AVanillaSessionKeepsTheOwnViewFeatures) {
  const std::string view = "\n[[plugin]]\nfeature = \"hud\"\nid = \"test.view\"\nnetplay = \"host_output\"\n";
  // Without a netplay key the binding has no role, so logic has to be dropped although it is on by
  // default like hud.
  const std::string shared = "\n[[plugin]]\nfeature = \"logic\"\nid = \"test.shared\"\n";
  root_.add("view", "1.0.0", feature("hud", true) + feature("logic", true) + view + shared);
  activate();
  const QuillruneV4::ModSelectionMap before = mod_state().manager.selections;
  testing::internal::CaptureStdout();
  std::string error = "x";
  EXPECT_TRUE(mod_netplay_own_view(root_ / "disc.iso", &error));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("quillrune: netplay keeps view/hud for this player's own view only"), std::string::npos) << out;
  EXPECT_EQ(out.find("view/logic"), std::string::npos) << out;
  EXPECT_EQ(error, "");
  const ModRuntimeState& s = mod_state();
  // The flag is set although one binding remains: the session counts as vanilla, and hud runs only
  // for this player's own screen.
  EXPECT_TRUE(s.mods_inactive);
  ASSERT_EQ(s.plan.plugins.size(), 1u);
  EXPECT_EQ(s.plan.plugins[0].plugin_id, "test.view");
  EXPECT_EQ(s.manager.selections, before) << "the player's choices stay as they were";
  // Present asks for any binding at all, while active asks for one that takes part in input. A
  // host_output binding counts for the first only.
  EXPECT_TRUE(mod_bindings_present());
  EXPECT_FALSE(mod_bindings_active()) << "host output is no input binding";
  EXPECT_EQ(mod_plan_id(), "");
  // A full clear also removes the bindings that the own-view step had kept.
  mod_clear_for_netplay(nullptr);
  EXPECT_FALSE(mod_bindings_present());
}

TEST_F(ModNetplay, NetplayStartPicksTheEntryByProfileAndNegotiation) {
  packages();
  activate();
  std::string error;
  testing::internal::CaptureStdout();
  // No title profile is registered, so the negotiation switch alone decides which way the start
  // goes. It is off after reset().
  ASSERT_TRUE(mod_netplay_enter(root_ / "disc.iso", 4, 3, &error)) << error;
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(mod_plan_id(), "") << "no negotiation: a vanilla session";
  mod_netplay_negotiation_set(1);
  // The record is still marked as not present, so there is no host plan to apply, and this machine
  // publishes its own id as a host would.
  ASSERT_TRUE(mod_netplay_enter(root_ / "disc.iso", 4, 3, &error)) << error;
  EXPECT_EQ(mod_plan_id().size(), 64u) << "negotiating without a host plan: the own plan id";
  // 21:9 gives mode 2 and 16:9 gives mode 1. Narrower shapes such as 5:4 give 0, and so does a
  // side of 0, which must not be divided by.
  EXPECT_EQ(mod_title_mode_for_aspect(21, 9), 2);
  EXPECT_EQ(mod_title_mode_for_aspect(16, 9), 1);
  EXPECT_EQ(mod_title_mode_for_aspect(0, 9), 0);
  EXPECT_EQ(mod_title_mode_for_aspect(5, 4), 0);
}

TEST_F(ModNetplay, ClearingBeforeActivationOnlyEndsTheTitleSession) {
  // Static, so the profile is still alive when TearDown forgets it after the test body has ended.
  static TitleNetplayProfile p{"title.sim", "t", 1, 1, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(title_profile_register(&p), 1);
  title_profile_session_set(true);
  mod_set_plan_id("kept");
  testing::internal::CaptureStdout();
  // Without an activation there are no mods to clear: the call succeeds, prints nothing and keeps
  // the plan id. It still has to end the title session, which does not depend on packages.
  EXPECT_TRUE(mod_clear_for_netplay(nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(title_profile_session());
  EXPECT_EQ(mod_plan_id(), "kept");
  EXPECT_TRUE(mod_compare_peer_plan(nullptr) == false) << "no local id: a mismatch";
  std::string error;
  mod_compare_peer_plan(&error);
  // The short form of the mismatch text, without the two ids in brackets.
  EXPECT_EQ(error, "this machine resolves the session's mods differently from the host");
  mod_set_plan_id("");
  EXPECT_TRUE(mod_compare_peer_plan(nullptr));
}

// ---- title profile check ----

TEST_F(ModNetplay, ATitleProfileWithoutSettingsCommitsItsOwnPlan) {
  static TitleNetplayProfile p{"title.sim", "my-title", 1, 1, 0, 3, "title.renderer", nullptr, 0, nullptr, nullptr,
                               nullptr,     nullptr};
  ASSERT_EQ(title_profile_register(&p), 1);
  std::string error;
  // The plug-in is registered, yet the check reports it as missing, because nothing has been
  // activated.
  EXPECT_FALSE(mod_title_profile_check("disc.iso", &error));
  EXPECT_EQ(error, "Title netplay simulation plugin is not registered") << "not activated";
  packages();
  activate();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(mod_title_profile_check("disc.iso", &error)) << error;
  EXPECT_NE(testing::internal::GetCapturedStdout().find("quillrune: title netplay profile my-title (title.sim)"),
            std::string::npos);
  EXPECT_TRUE(title_profile_session());
  // A profile that declares no settings package uses its own name as the plan id, with no hash
  // involved.
  EXPECT_EQ(mod_state().plan.plan_id, "my-title");
  ASSERT_EQ(mod_state().plan.plugins.size(), 1u) << "mode 0: no renderer binding";
  EXPECT_EQ(mod_state().plan.plugins[0].plugin_id, "title.sim");
  // A wide mode asks for the renderer plug-in, which is not registered.
  ASSERT_TRUE(title_profile_set_mode(1));
  // Mode 1 needs the renderer as well as the simulation. The session was on from the check that
  // passed, so this failure has to switch it off again.
  EXPECT_FALSE(mod_title_profile_check("disc.iso", &error));
  EXPECT_EQ(error, "Title netplay renderer plugin is not registered");
  EXPECT_FALSE(title_profile_session()) << "a failed check leaves the session off";
  mod_plugin_set_feature_handler("title.renderer", view_handler);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(mod_title_profile_check("disc.iso", &error)) << error;
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(mod_state().plan.plugins.size(), 2u);
  // A host that sends a package plan is refused.
  NetplayModPlan& r = record(std::string(64, 'a'), 1);
  entry(r, 0, "alpha", "1.0.0", "");
  // The entry names an installed package and version, so it is refused for being a package plan at
  // all: this profile declares no settings package.
  EXPECT_FALSE(mod_title_profile_check("disc.iso", &error));
  EXPECT_EQ(error, "Title netplay profile does not accept package mod plans");
}

TEST_F(ModNetplay, TitleSettingsComeFromTheOfferOrThePlayer) {
  packages();
  activate();
  static TitleNetplayProfile p{"title.sim", "set-title", 1, 1, 0, 0, nullptr, nullptr, 0, "alpha", "cam", nullptr,
                               nullptr};
  ASSERT_EQ(title_profile_register(&p), 1);
  // Set to something other than the default, so that the checks below can tell the player's value
  // from the default.
  ASSERT_TRUE(mod_state().manager.modpkg_set_feature_option("alpha", "cam", "speed", "slow", nullptr));
  // Hosting: the player's own values make the identity.
  std::string error, own;
  ModPlan plan;
  // Null in place of a record means hosting: the values come from the player's own selection, and
  // the identity from those values.
  ASSERT_TRUE(mod_title_settings_apply(p, nullptr, plan, own, &error)) << error;
  ASSERT_EQ(own.size(), 64u);
  EXPECT_EQ(plan.selections["alpha"].features["cam"].values["speed"], "slow");
  EXPECT_FALSE(mod_state().manager.modpkg_is_feature_enabled("alpha", "cam")) << "worked on a copy";
  // An offer: defaults, then the host's values.
  NetplayModPlan& r = record("", 1);
  entry(r, 0, "alpha", "1.1.0", "cam=mode~slow");
  std::string offered;
  ASSERT_TRUE(mod_title_settings_offer(&r, offered, &error)) << error;
  ModPlan scratch;
  std::string again;
  ASSERT_TRUE(mod_title_settings_apply(p, &r, scratch, again, &error));
  // Starting from the defaults and not from the player's "slow" is what lets both machines reach
  // one identity from the same offer.
  EXPECT_EQ(scratch.selections["alpha"].features["cam"].values["speed"], "fast") << "the player's value does not count";
  EXPECT_EQ(scratch.selections["alpha"].features["cam"].values["mode"], "slow");
  // The player's settings have speed "slow" and mode "fast", the offer has them the other way
  // round, so the identities must differ.
  EXPECT_NE(offered, own);
  // The offer must name exactly the declared package, at the version in use here, and exactly one
  // feature. "cam,hud" contains the right feature and is still refused, since a second item would
  // change more than the settings.
  struct Case {
    const char* name;
    const char* id;
    const char* version;
    const char* features;
    const char* error;
  } const bad[] = {
      {"another package", "beta", "1.0.0", "x", "Title netplay profile accepts only its declared settings package"},
      {"another version", "alpha", "1.0.0", "cam", "Title netplay profile accepts only its declared settings package"},
      {"another feature", "alpha", "1.1.0", "hud", "Title netplay profile accepts only its declared settings feature"},
      {"two items", "alpha", "1.1.0", "cam,hud", "Title netplay profile accepts only its declared settings feature"},
  };
  for (const Case& c : bad) {
    entry(r, 0, c.id, c.version, c.features);
    EXPECT_FALSE(mod_title_settings_offer(&r, offered, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  // A count other than one is treated as no offer at all, before any entry is looked at.
  r.entry_count = 2;
  EXPECT_FALSE(mod_title_settings_offer(&r, offered, &error));
  EXPECT_EQ(error, "Title netplay settings offer is missing");
  // The check compares the host's fingerprint with this identity.
  r.entry_count = 1;
  entry(r, 0, "alpha", "1.1.0", "cam=mode~slow");
  set_text(r.fingerprint, sizeof r.fingerprint, std::string(64, '0'));
  EXPECT_FALSE(mod_title_profile_check("disc.iso", &error));
  EXPECT_EQ(error, "Title netplay settings fingerprint does not match the host offer");
  // The identity worked out above from the same offer, so the check now finds host and peer in
  // agreement.
  set_text(r.fingerprint, sizeof r.fingerprint, again);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(mod_title_profile_check("disc.iso", &error)) << error;
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string(title_profile_digest()), again);
  // Room for 64 characters and the terminator.
  char fp[65];
  ASSERT_TRUE(title_profile_fingerprint("", fp));
  // With settings the plan id is the profile's fingerprint and not its plain name, so sessions
  // with different settings get different ids.
  EXPECT_EQ(mod_state().plan.plan_id, fp);
  // The simulation binding is filed under the settings package and feature.
  EXPECT_EQ(mod_state().plan.plugins[0].package_id, "alpha");
  EXPECT_EQ(mod_state().plan.plugins[0].feature_id, "cam");
}

}  // namespace
