// The title netplay profile: registration refusals, the mode, the settings
// digest, the fingerprint, the seed, and the neutral answers without one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mods/netplay/title_profile.h"

namespace {

// The registered profile is process-wide state, so it is dropped before and after each test.
// Registration keeps a pointer to the caller's record, which is why most records below are static.
class TitleProfile : public ::testing::Test {
 protected:
  void SetUp() override { title_profile_forget(); }
  void TearDown() override { title_profile_forget(); }
};

TitleNetplayProfile base() {
  // A valid starting point that tests then edit. All three modes are allowed (7 is binary 111),
  // and the optional pointers for settings, renderer and simulation word are null.
  return TitleNetplayProfile{"title.sim", "title", 1, 1, 0, 7, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr};
}

// The buffer holds 64 hex digits and the terminating zero. It starts zeroed, so a refused call
// returns an empty string along with the recorded failure.
std::string fingerprint(const char* hex = "") {
  char out[65] = {};
  EXPECT_TRUE(title_profile_fingerprint(hex, out));
  return out;
}

// Pins the answers given while nothing is registered: permissions are granted, numbers and texts
// pass through, and there is no simulation word.
TEST_F(TitleProfile, WithoutAProfileEveryQueryIsNeutral) {
  EXPECT_EQ(title_profile(), nullptr);
  EXPECT_STREQ(title_profile_id("fallback"), "fallback");
  EXPECT_TRUE(title_profile_allows_rollback());
  EXPECT_TRUE(title_profile_allows());
  for (int32_t kind : {0, 1, 2}) EXPECT_TRUE(title_profile_mode_ok(kind));
  EXPECT_FALSE(title_profile_needs_gl_textures());
  title_profile_session_set(true);
  EXPECT_FALSE(title_profile_session()) << "no session without a profile";
  EXPECT_FALSE(title_profile_has_sim());
  EXPECT_EQ(title_profile_run_sim(), 0u);
  // Without a profile there is nothing to mix in, so the seed comes back unchanged.
  EXPECT_EQ(title_profile_seed(0x1234), 0x1234u);
  // The given hex text is itself the fingerprint here, lowercased; the empty text stays empty.
  EXPECT_EQ(fingerprint(std::string(64, 'A').c_str()), std::string(64, 'a'));
  EXPECT_EQ(fingerprint(""), "");
  // A marker to show that the two refusals, for 32 digits and for a 64th character that is not
  // hex, do not write to the buffer.
  char out[65] = "x";
  EXPECT_FALSE(title_profile_fingerprint(std::string(32, 'a').c_str(), out));
  EXPECT_FALSE(title_profile_fingerprint((std::string(63, 'a') + "g").c_str(), out));
  EXPECT_STREQ(out, "x") << "a refused fingerprint leaves out alone";
  // The empty text means no digest and is accepted even without a profile; null is refused.
  EXPECT_TRUE(title_profile_set_digest(""));
  EXPECT_FALSE(title_profile_set_digest(std::string(64, 'a').c_str())) << "a digest needs a settings profile";
  EXPECT_FALSE(title_profile_set_digest(nullptr));
}

// Each row edits one valid profile. A refused one must leave nothing registered, and the last row
// shows that the full set of renderer fields is accepted.
TEST_F(TitleProfile, RegistrationRefusesMalformedProfilesInOrder) {
  const std::string id63(63, 'i'), id64(64, 'i');
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*edit)(TitleNetplayProfile&);
    int32_t accepted;
  };
  // Static, so that the lambda for the 64-character id can reach it without a capture and its
  // c_str() outlives the row.
  static std::string long_id;
  long_id = id64;
  const Case cases[] = {
      {"no simulation plug-in", [](TitleNetplayProfile& p) { p.sim_plugin = nullptr; }, 0},
      {"empty simulation plug-in", [](TitleNetplayProfile& p) { p.sim_plugin = ""; }, 0},
      {"empty id", [](TitleNetplayProfile& p) { p.id = ""; }, 0},
      {"64-character id", [](TitleNetplayProfile& p) { p.id = long_id.c_str(); }, 0},
      {"modes 8", [](TitleNetplayProfile& p) { p.modes = 8; }, 0},
      {"modes -1", [](TitleNetplayProfile& p) { p.modes = -1; }, 0},
      {"empty renderer plug-in", [](TitleNetplayProfile& p) { p.renderer_plugin = ""; }, 0},
      {"settings package without feature", [](TitleNetplayProfile& p) { p.settings_package = "set"; }, 0},
      {"settings feature without package", [](TitleNetplayProfile& p) { p.settings_feature = "f"; }, 0},
      {"empty settings feature",
       [](TitleNetplayProfile& p) {
         p.settings_package = "set";
         p.settings_feature = "";
       },
       0},
      {"renderer option without settings",
       [](TitleNetplayProfile& p) {
         p.renderer_plugin = "r";
         p.renderer_option = "o";
         p.renderer_option_value = "v";
       },
       0},
      {"renderer option without renderer plug-in",
       [](TitleNetplayProfile& p) {
         p.settings_package = "set";
         p.settings_feature = "f";
         p.renderer_option = "o";
         p.renderer_option_value = "v";
       },
       0},
      {"renderer option without its value",
       [](TitleNetplayProfile& p) {
         p.settings_package = "set";
         p.settings_feature = "f";
         p.renderer_plugin = "r";
         p.renderer_option = "o";
       },
       0},
      {"a whole renderer option",
       [](TitleNetplayProfile& p) {
         p.settings_package = "set";
         p.settings_feature = "f";
         p.renderer_plugin = "r";
         p.renderer_option = "o";
         p.renderer_option_value = "v";
       },
       1},
  };
  for (const Case& c : cases) {
    // Without this a profile kept from an earlier row could cause the refusal instead of the edit
    // under test.
    title_profile_forget();
    TitleNetplayProfile p = base();
    c.edit(p);
    EXPECT_EQ(title_profile_register(&p), c.accepted) << c.name;
    EXPECT_EQ(title_profile() != nullptr, c.accepted == 1) << c.name;
  }
  title_profile_forget();
  TitleNetplayProfile p = base();
  p.id = id63.c_str();
  EXPECT_EQ(title_profile_register(&p), 1) << "63 characters";
  TitleNetplayProfile other = base();
  // other is valid by itself and has the same content as base(); it is refused because another
  // record is already registered.
  EXPECT_EQ(title_profile_register(&other), 0) << "the first profile stays";
  // The query returns the caller's own address, so the record is held by pointer and not copied.
  EXPECT_EQ(title_profile(), &p);
  EXPECT_EQ(title_profile_register(&p), 1) << "the same record again";
}

TEST_F(TitleProfile, TheModeStartsAtTheLowestAllowedOne) {
  struct Case {
    // Bit n of modes allows mode n. 6 is binary 110, so the lowest allowed mode is 1; 4 is 100 and
    // gives 2; 7 gives 0; with no bit set the mode is 0.
    int32_t modes, mode;
  } const cases[] = {{6, 1}, {4, 2}, {7, 0}, {0, 0}};
  for (const Case& c : cases) {
    title_profile_forget();
    static TitleNetplayProfile p;
    // The static is initialised once, so each round has to reset it by assignment.
    p = base();
    p.modes = c.modes;
    ASSERT_EQ(title_profile_register(&p), 1);
    EXPECT_EQ(title_profile_mode(), c.mode) << c.modes;
    EXPECT_FALSE(title_profile_set_mode(3));
    EXPECT_FALSE(title_profile_set_mode(-1));
    // With modes 0 no mode can be set, not even the 0 that is reported as current.
    if (c.modes == 0) {
      for (int32_t m : {0, 1, 2}) EXPECT_FALSE(title_profile_set_mode(m));
    }
  }
  title_profile_forget();
  static TitleNetplayProfile wide;
  wide = base();
  // Allows modes 1 and 2. The refused 0 leaves the mode at 1, and setting 2 then succeeds.
  wide.modes = 6;
  ASSERT_EQ(title_profile_register(&wide), 1);
  EXPECT_FALSE(title_profile_set_mode(0)) << "4:3 is not allowed";
  EXPECT_EQ(title_profile_mode(), 1);
  EXPECT_TRUE(title_profile_set_mode(2));
  EXPECT_EQ(title_profile_register(&wide), 1);
  EXPECT_EQ(title_profile_mode(), 2) << "registering again keeps the mode";
}

// Stands in for a title's simulation digest with a value that is easy to recognise.
uint32_t sim_word() {
  return 0xC0FFEEu;
}

TEST_F(TitleProfile, TheSessionGatesSaveStatesAndTheSimulationWord) {
  static TitleNetplayProfile p;
  p = base();
  // The record forbids save states and rollback. Rollback is refused at once, while save states
  // are refused only as long as a session is open.
  p.save_states = 0;
  p.rollback = 0;
  p.gl_textures = 1;
  p.sim_digest = sim_word;
  ASSERT_EQ(title_profile_register(&p), 1);
  EXPECT_FALSE(title_profile_allows_rollback()) << "the profile alone decides rollback";
  EXPECT_TRUE(title_profile_needs_gl_textures());
  // With gl_textures set only kind 1 passes, whereas without a profile all three kinds do.
  EXPECT_TRUE(title_profile_mode_ok(1));
  EXPECT_FALSE(title_profile_mode_ok(0));
  EXPECT_FALSE(title_profile_mode_ok(2));
  EXPECT_TRUE(title_profile_allows()) << "no session yet";
  // The callback is registered, but the word counts only during a session; before and after one
  // the answer is as if there were none.
  EXPECT_FALSE(title_profile_has_sim());
  title_profile_session_set(true);
  EXPECT_FALSE(title_profile_allows());
  EXPECT_TRUE(title_profile_has_sim());
  EXPECT_EQ(title_profile_run_sim(), 0xC0FFEEu);
  title_profile_session_set(false);
  EXPECT_EQ(title_profile_run_sim(), 0u);
}

TEST_F(TitleProfile, DigestAndFingerprintFollowTheProfile) {
  static TitleNetplayProfile p;
  p = base();
  // The settings pair is what makes the profile accept a digest; without it a full one is refused.
  p.settings_package = "set";
  p.settings_feature = "f";
  ASSERT_EQ(title_profile_register(&p), 1);
  // 60 letters and 4 mixed characters make the 64 digits; the upper-case ones are expected back in
  // lower case.
  const std::string upper = std::string(60, 'A') + "B0c9";
  ASSERT_TRUE(title_profile_set_digest(upper.c_str()));
  EXPECT_EQ(std::string(title_profile_digest()), std::string(60, 'a') + "b0c9");
  EXPECT_FALSE(title_profile_set_digest(std::string(63, 'a').c_str()));
  EXPECT_FALSE(title_profile_set_digest((std::string(63, 'a') + "z").c_str()));
  EXPECT_EQ(std::string(title_profile_digest()), std::string(60, 'a') + "b0c9") << "a refusal keeps it";
  // Taken while the digest is set. Clearing it with the empty text below has to change the result.
  const std::string with_digest = fingerprint();
  EXPECT_EQ(with_digest.size(), 64u);
  ASSERT_TRUE(title_profile_set_digest(""));
  EXPECT_NE(fingerprint(), with_digest) << "the digest is part of it";
  EXPECT_NE(fingerprint(std::string(64, 'b').c_str()), fingerprint()) << "so is the hex text";
  // Case is folded before the text enters the fingerprint, so both spellings give the same one.
  EXPECT_EQ(fingerprint(std::string(64, 'B').c_str()), fingerprint(std::string(64, 'b').c_str()));
  // The mode counts only where the profile has modes; title_flag always.
  const std::string mode0 = fingerprint();
  ASSERT_TRUE(title_profile_set_mode(1));
  EXPECT_NE(fingerprint(), mode0);
  // The registered record is edited in place, and the fingerprint reads it on each call. The flag
  // is set back afterwards so the comparison differs in that one field.
  p.title_flag = 1;
  const std::string flagged = fingerprint();
  p.title_flag = 0;
  EXPECT_NE(flagged, fingerprint());
  // With modes 0 the mode does not enter it: mode 1 here, mode 0 after registering anew.
  p.modes = 0;
  const std::string at_mode1 = fingerprint();
  // Needed because registering the same record again would keep mode 1; forgetting first lets it
  // start at 0.
  title_profile_forget();
  ASSERT_EQ(title_profile_register(&p), 1);
  // Makes sure the mode really differs between the two fingerprints, or their equality would prove
  // nothing.
  ASSERT_EQ(title_profile_mode(), 0);
  EXPECT_EQ(fingerprint(), at_mode1);
}

TEST_F(TitleProfile, TheSeedMixesTheIdAndTheMode) {
  static TitleNetplayProfile p;
  p = base();
  p.id = "a";
  ASSERT_EQ(title_profile_register(&p), 1);
  // FNV-1a of "a" is 0xe40c292c; the mode 0 then mixes in one more round.
  const uint32_t h = (0xe40c292cu ^ 0u) * 16777619u;
  // The argument is XORed with the hash: 0 returns the hash itself, and all ones return its
  // complement.
  EXPECT_EQ(title_profile_seed(0), h);
  EXPECT_EQ(title_profile_seed(0xFFFFFFFFu), ~h);
  // With modes 0 the extra round for the mode is left out, and the plain hash of the id remains.
  p.modes = 0;
  EXPECT_EQ(title_profile_seed(0), 0xe40c292cu);
}

}  // namespace
