// The built-in runtime features' handlers as the hook-table build runs them:
// how they read their options (whole positive numbers, "true" only), what
// they hand the host settings, and the feature option and resolution rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/mod_host_settings.h"
#include "core/bus.h"
#include "gpu/pgxp_switches.h"
#include "mods/builtin/builtin_features.h"
#include "mods/mod_startup.h"
#include "mods/plugin/feature_options.h"
#include "mods/plugin/mod_hooks.h"
#include "mods/runtime/mod_state.h"
#include "mods_fixture.h"

namespace {

constexpr const char* kGame = "QRDM-00001";
constexpr const char* kLoading = "psx.enhancement.fast-loading";

// Returns one [[option]] table for the package manifest, using each value as its own label. The
// strings go between quotes unescaped, so they must hold no quote or backslash.
std::string choice(const std::string& feature, const std::string& id, const std::string& def,
                   const std::vector<std::string>& values) {
  std::string t = "\n[[option]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\nlabel = \"" + id +
                  "\"\ntype = \"choice\"\ndefault = \"" + def + "\"\nchoices = [";
  for (size_t i = 0; i < values.size(); ++i)
    t += (i ? ", " : "") + std::string("{ value = \"") + values[i] + "\", label = \"" + values[i] + "\" }";
  return t + "]\n";
}

// Fixture that boots the mod runtime on a temporary package with a fast-loading feature, whose
// options the tests change before calling the handlers directly.
class ModBuiltin : public ::testing::Test {
 protected:
  void SetUp() override {
    // State and host requests are process-wide, so both are emptied before activation fills them.
    mod_state() = ModRuntimeState{};
    mod_host_requests_reset();
    // Malformed values such as "8x" and "-3" are declared as choices so that choose() can select
    // them, which leaves it to the handler to judge them.
    root_.add(kLoading, "1.0.0",
              modstest::feature("fast-loading", true) +
                  choice("fast-loading", "multiplier", "4", {"4", "8x", "0", "-3", "12", " 12", "2000"}) +
                  choice("fast-loading", "uncapped", "false", {"false", "true", "True"}) +
                  choice("fast-loading", "label", "abcdefghijklmno", {"abcdefghijklmno"}));
    std::string error;
    ASSERT_TRUE(mod_boot_activate(root_.root(), kGame, 0x80010000u, root_ / "none.exe", &error)) << error;
  }
  // The PGXP policy and the 8 MB request live outside mod_state(), so resetting that alone would
  // leave them set for later tests.
  void TearDown() override {
    mod_clear_hook_tables();
    mod_state() = ModRuntimeState{};
    mod_host_requests_reset();
    pgxp_clear_mod_policy();
    bus_ram_8mb_clear();
  }
  // Sets an option and resolves the plan again, replacing the one made at activation. Call it
  // before a handler that should see the new value.
  void choose(const std::string& option, const std::string& value) {
    ModRuntimeState& s = mod_state();
    std::string error;
    ASSERT_TRUE(s.manager.modpkg_set_feature_option(kLoading, "fast-loading", option, value, &error)) << error;
    s.plan = s.manager.resolve(kGame, "", "", false);
    ASSERT_TRUE(s.plan.ok);
  }
  modstest::ModsRoot root_;
};

TEST_F(ModBuiltin, FastLoadingTakesOnlyWholePositiveMultipliers) {
  // Trailing text, zero and negative numbers fall back to 4, while a leading space is accepted: "
  // 12" gives 12.
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"8x", 4}, {"0", 4}, {"-3", 4}, {"12", 12}, {" 12", 12}, {"4", 4}};
  for (const auto& [value, want] : cases) {
    choose("multiplier", value);
    // Clears the previous case's request, so that a handler that set nothing could not pass on an
    // old value.
    mod_host_requests_reset();
    feature_fast_loading_apply();
    EXPECT_EQ(mod_host_requests().load_multiplier, want) << "'" << value << "'";
    EXPECT_EQ(mod_host_requests().load_release_frames, 0);
  }
  // The host setter refuses a multiplier above 1024 with its own line.
  choose("multiplier", "2000");
  mod_host_requests_reset();
  testing::internal::CaptureStderr();
  feature_fast_loading_apply();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quillrune: mod rejected load acceleration (multiplier 2000, release frames 0)\n");
  // Still the -1 left by the reset, meaning no request. An unreadable number falls back to 4, but
  // a readable one that is too large is refused and leaves nothing.
  EXPECT_EQ(mod_host_requests().load_multiplier, -1);

  choose("multiplier", "12");
  choose("uncapped", "True");
  mod_host_requests_reset();
  feature_fast_loading_apply();
  EXPECT_EQ(mod_host_requests().load_multiplier, 12) << "only exactly \"true\" is on";
  choose("uncapped", "true");
  mod_host_requests_reset();
  feature_fast_loading_apply();
  // Uncapped wins over the multiplier of 12 chosen above and is passed on as 0.
  EXPECT_EQ(mod_host_requests().load_multiplier, 0) << "uncapped";

  // Without an active runtime nothing is read and the default holds.
  mod_state().plan.ok = false;
  mod_host_requests_reset();
  feature_fast_loading_apply();
  // The options still say 12 and uncapped, so this 4 can only be the handler's own default.
  EXPECT_EQ(mod_host_requests().load_multiplier, 4);
}

TEST_F(ModBuiltin, AnOptionValueIsCopiedWholeOrNotAtAll) {
  choose("multiplier", "4");
  char buffer[32];
  // The label has 15 characters and needs 16 bytes with its terminator. With 15 the call fails and
  // leaves an empty string, not a shortened one.
  EXPECT_FALSE(mod_feature_option(kLoading, "fast-loading", "label", buffer, 15));
  EXPECT_STREQ(buffer, "");
  EXPECT_TRUE(mod_feature_option(kLoading, "fast-loading", "label", buffer, 16));
  EXPECT_STREQ(buffer, "abcdefghijklmno");
  EXPECT_FALSE(mod_feature_option(kLoading, "fast-loading", "missing", buffer, sizeof buffer));
  EXPECT_FALSE(mod_feature_option(kLoading, nullptr, "label", buffer, sizeof buffer));
  EXPECT_FALSE(mod_current_feature_option("label", buffer, sizeof buffer)) << "no binding is current";
  // The short form takes package and feature from the current binding, so it works only while
  // hook_binding is set. The binding is a local, so the pointer is cleared before it goes out of
  // scope.
  QuillruneV4::ModPluginBinding b{"psx.fast-loading", kLoading, "fast-loading"};
  mod_state().hook_binding = &b;
  EXPECT_TRUE(mod_current_feature_option("label", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "abcdefghijklmno");
  mod_state().hook_binding = nullptr;
}

TEST_F(ModBuiltin, BezelAndHdTexturesNeedTheirResource) {
  choose("multiplier", "4");
  // Bound to the fast-loading feature, which declares no image or folder option, so both handlers
  // find nothing selected. The bezel message goes to stdout and the texture one to stderr, hence
  // the two captures.
  QuillruneV4::ModPluginBinding b{"psx.bezel", kLoading, "fast-loading"};
  mod_state().hook_binding = &b;
  testing::internal::CaptureStdout();
  feature_bezel_apply();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "quillrune: bezel artwork enabled with no image selected\n");
  testing::internal::CaptureStderr();
  feature_hd_textures_apply();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "quillrune: HD textures require a selected pack folder\n");
  mod_state().hook_binding = nullptr;
}

TEST_F(ModBuiltin, PgxpAndEightMegabytesReachTheirServices) {
  choose("multiplier", "4");
  feature_pgxp_apply();
  // The -1 values show that the call wrote both switches, since 0 is the expected answer.
  int32_t enabled = 0, cpu = -1, culling = -1;
  EXPECT_TRUE(pgxp_mod_policy(&enabled, &cpu, &culling));
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(cpu, 0) << "the pgxp package is not installed: its switches read off";
  EXPECT_EQ(culling, 0);

  feature_8mb_ram_apply();
  // The size is read only after this call, both when the request is made (8 MiB) and when it is
  // cleared (back to 2 MiB).
  bus_ram_size_apply();
  EXPECT_EQ(bus_ram_size(), 0x800000u);
  bus_ram_8mb_clear();
  bus_ram_size_apply();
  EXPECT_EQ(bus_ram_size(), 0x200000u);
}

TEST(ModResolutionLines, OnlyNoneOrAPlausibleLineCountIsKept) {
  // 119 and 8193 lie just outside the accepted range of 120 to 8192. Zero is accepted as well and
  // stands for no line count.
  const std::vector<std::pair<uint32_t, bool>> cases = {{119, false}, {8193, false}, {0, true},
                                                        {120, true},  {8192, true},  {720, true}};
  for (const auto& [lines, ok] : cases) {
    // Each case starts from 480, so a refused value must leave 480 in place: setting 119 returns
    // false and changes nothing.
    ASSERT_TRUE(mod_resolution_lines_set(480));
    EXPECT_EQ(mod_resolution_lines_set(lines), ok) << lines;
    EXPECT_EQ(mod_resolution_lines(), ok ? static_cast<int32_t>(lines) : 480) << lines;
  }
  // This test has no fixture to clean up after it, so it clears the line count itself.
  mod_resolution_lines_clear();
  EXPECT_EQ(mod_resolution_lines(), 0);
}

}  // namespace
