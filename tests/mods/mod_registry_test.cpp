// The plug-in, preparer and resolver registries: which registrations they take
// and which they refuse, keeping the first.
#include <gtest/gtest.h>

#include "mods/mod_audit.h"
#include "mods/package/mod_registry.h"

using namespace QuillruneV4;

namespace {

// The two handlers add 1 and 100, so the total shows which of them ran and how often.
int g_calls = 0;
void first_handler() { g_calls += 1; }
void second_handler() { g_calls += 100; }
void pre_hook(CpuContext*, uint32_t) {}
int replacement(CpuContext*, uint32_t) { return 1; }

class ModRegistry : public ::testing::Test {
 protected:
  // The program's built-in features may have registered before main.
  void SetUp() override { mod_plugin_registry_clear(); }
  // The registries belong to the process, not to the fixture, so entries left here would make
  // later registrations of the same ids fail.
  void TearDown() override {
    mod_plugin_registry_clear();
    mod_clear_builtin_resolvers();
    mod_clear_media_preparers();
    g_calls = 0;
  }
};

}  // namespace

TEST_F(ModRegistry, IdsFollowThePackageIdRule) {
  // The longest id taken has 96 characters. Dots may repeat inside an id but not stand at either
  // end.
  const std::vector<std::pair<std::string, bool>> ids = {
      {std::string(96, 'a'), true}, {std::string(97, 'a'), false}, {"a..b", true}, {".a", false},
      {"a.", false},                {"A", false},                  {"a b", false}, {"", false}};
  for (const auto& [id, ok] : ids) {
    EXPECT_EQ(mod_plugin_set_feature_handler(id, first_handler), ok) << id;
    EXPECT_EQ(mod_register_builtin_resolver(id, [](auto&&...) { return true; }), ok) << id;
    EXPECT_EQ(mod_register_media_preparer(id, [](auto&&...) { return true; }, nullptr), ok) << id;
  }
  // A null id is refused like a malformed one. The id "a..b" was taken in the loop above, so its
  // second resolver is turned down.
  EXPECT_FALSE(mod_register_feature_handler(nullptr, first_handler));
  EXPECT_FALSE(mod_register_builtin_resolver("a..b", [](auto&&...) { return false; })) << "the first stays";
  EXPECT_FALSE(mod_register_media_preparer("fresh", nullptr, nullptr)) << "a preparer needs its primary call";
}

TEST_F(ModRegistry, HandlerSlotsKeepTheFirst) {
  EXPECT_TRUE(mod_register_feature_handler("p", first_handler));
  EXPECT_FALSE(mod_register_feature_handler("p", second_handler));
  // Only the first of these three calls reaches a handler: "p" has no vblank handler and "nobody"
  // has nothing, so the total stays at 1.
  mod_plugin_call_feature_handler("p");
  mod_plugin_call_vblank_handler("p");
  mod_plugin_call_feature_handler("nobody");
  EXPECT_EQ(g_calls, 1);
  EXPECT_TRUE(mod_plugin_has("p"));
  EXPECT_FALSE(mod_plugin_has("nobody"));
}

TEST_F(ModRegistry, HookAddressesAreCheckedPerKind) {
  EXPECT_TRUE(mod_register_entry_hook("p", 0x80010000, pre_hook));
  // 0x80010000, 0x00010000 and 0xA0010000 differ only in their segment bits and name the same
  // physical address 0x00010000. Within one plug-in a hook and a replacement there exclude each
  // other.
  EXPECT_FALSE(mod_register_entry_replacement("p", 0x00010000, replacement)) << "same physical function";
  EXPECT_FALSE(mod_register_entry_replacement("p", 0xA0010000, replacement));
  EXPECT_TRUE(mod_register_entry_replacement("q", 0xA0010000, replacement)) << "another plug-in may";
  EXPECT_FALSE(mod_register_entry_hook("p", 0, pre_hook));

  // Accepted addresses are word-aligned and lie at physical 0x0F000000 and up. 0x0F000002 is
  // misaligned, 0x9F000000 is physical 0x1F000000, and 0xCF000000 is in a segment that is not
  // accepted.
  const std::vector<std::pair<uint32_t, bool>> dispatch = {
      {0x8F000000, true}, {0x0FFFFFFC, true}, {0xAF000004, true}, {0x0F000002, false},
      {0x80010000, false}, {0x9F000000, false}, {0xCF000000, false}};
  for (const auto& [pc, ok] : dispatch) EXPECT_EQ(mod_register_dispatch_hook("p", pc, pre_hook), ok) << std::hex << pc;
  EXPECT_FALSE(mod_register_dispatch_hook("q", 0xAF000000, pre_hook)) << "another plug-in holds it through KSEG0";
  // Registered as 0x8F000000, but stored without its segment bits.
  EXPECT_EQ(mod_plugin_dispatch_hooks("p").front().guest_pc, 0x0F000000u);

  // 0x807FFFFC is the last word of the first 8 MB and 0x80800000 the first one past it. A
  // different key does not free an address that is already held.
  EXPECT_TRUE(mod_register_keyed_hook("site-only", 0x807FFFFC, 0x1234, pre_hook));
  EXPECT_FALSE(mod_register_keyed_hook("site-only", 0x80800000, 0x1234, pre_hook));
  EXPECT_FALSE(mod_register_keyed_hook("site-only", 0x007FFFFC, 0x9999, pre_hook)) << "one per address";
  EXPECT_TRUE(mod_register_restore_handler("restore-only", first_handler));

  // A plug-in with only a keyed hook or a restore handler is missing from this list, although
  // mod_plugin_has finds it.
  EXPECT_EQ(mod_plugin_registered_ids(), (std::vector<std::string>{"p", "q"}));
  EXPECT_TRUE(mod_plugin_has("site-only"));
  EXPECT_TRUE(mod_plugin_has("restore-only"));
}
