// The BIOS backend registry: linked modules first, loaded ones after, at most
// eight; the bundled and built-in look-ups; what activation copies; the two
// entries forwarding to the active backend.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/bios_hook.h"
#include "core/bus.h"
#include "core/pages.h"
#include "overlay/biosmod.h"

namespace {

// Drives the BIOS backend registry with made-up modules whose two entry functions log their
// arguments in g_calls, the state the tests use to see which backend ran. The registry, the active
// image and the call hook are global to the process, so the fixture resets them around each
// registry test. Within a test the order matters: modules linked into the program are already
// registered when the body starts, and activation must come before the window checks and the
// forwarded calls.
std::vector<uint32_t> g_calls;
// The tag tells this entry's log value from the raw ones of call_a: pc 0x80000080 is logged as
// 0xA0000080.
void enter_a(CpuContext*, uint32_t pc) {
  g_calls.push_back(0xA0000000u | pc);
}
void call_a(CpuContext* ctx, uint32_t pc, uint32_t ret) {
  g_calls.push_back(pc);
  g_calls.push_back(ret);
  // A visible change to the context: the caller sets pc to 0x1111 first, so reading 0 later shows
  // that the same context was passed through.
  ctx->pc = 0;
}

BiosImageDescriptor make_descriptor(const char* id, int32_t bundled) {
  BiosImageDescriptor d{};
  d.kbless_ram_lo = 0x500;
  d.kbless_ram_hi = 0x900;
  d.kbless_rom_off = 0x1000;
  d.shell_entry_phys = 0x30000;
  d.size = 0x80000;
  d.crc32 = 0x12345678u;
  d.image_id = id;
  d.bundled = bundled;
  return d;
}

// The first number is the entry address a window look-up must hit exactly, so 0x540 inside the
// first span is refused. The two spans together fill the descriptor's range 0x500 to 0x900.
const BiosBlockSpan kSpans[] = {{0x500, 0x500, 0x600}, {0x600, 0x600, 0x900}};
const KernelPatchRange kPatches[] = {{0x620, 0x630}};

class BiosRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    biosmod_registry_reset();
    bios_call_hook_reset();
    g_calls.clear();
  }
  void TearDown() override {
    biosmod_registry_reset();
    bios_call_hook_reset();
  }
};

TEST_F(BiosRegistry, LinkedModulesComeFirstThenLoadedOnesUpToEight) {
  const int linked = biosmod_backend_count();
  ASSERT_LE(linked, 1) << "this program links at most the stock module";
  for (int i = 0; i < linked; ++i) EXPECT_EQ(biosmod_backend_at(i), bios_modules[i]);

  // Static because the registry hands back the very addresses it was given, and TearDown still
  // runs after the body's locals are gone.
  static BiosImageDescriptor d[BIOSMOD_MAX_BACKENDS];
  static BiosModule m[BIOSMOD_MAX_BACKENDS];
  for (int i = 0; i < BIOSMOD_MAX_BACKENDS; ++i) {
    d[i] = make_descriptor("USER", 0);
    m[i] = BiosModule{&d[i], nullptr, nullptr, nullptr, 0, nullptr, 0};
  }
  EXPECT_FALSE(biosmod_register(nullptr));
  // With one linked module, seven registrations succeed and the eighth is refused, which ends the
  // loop. With none, all eight fit and the bound stops it before it reads past m.
  int added = 0;
  while (added < BIOSMOD_MAX_BACKENDS && biosmod_register(&m[added])) ++added;
  EXPECT_EQ(added, BIOSMOD_MAX_BACKENDS - linked);
  EXPECT_EQ(biosmod_backend_count(), BIOSMOD_MAX_BACKENDS);
  for (int i = 0; i < added; ++i) EXPECT_EQ(biosmod_backend_at(linked + i), &m[i]) << i;
  EXPECT_EQ(biosmod_backend_at(BIOSMOD_MAX_BACKENDS), nullptr);
  EXPECT_EQ(biosmod_backend_at(-1), nullptr);

  // A reset registers the linked modules again, and only them.
  biosmod_registry_reset();
  EXPECT_EQ(biosmod_backend_count(), linked);
}

TEST_F(BiosRegistry, BundledAndBuiltinLookups) {
  // Taken before anything is added, since a linked bundled module precedes stock_module and must
  // still win at the end.
  const BiosModule* linked_bundled = biosmod_find_bundled();
  if (linked_bundled) {
    EXPECT_TRUE(linked_bundled->descriptor->bundled);
  }
  // Holds even when a bundled module is linked, so being bundled does not by itself make a module
  // built in.
  EXPECT_FALSE(biosmod_has_builtin());

  static BiosImageDescriptor user = make_descriptor("SCPH1001", 0);
  static BiosImageDescriptor stock = make_descriptor("OPENBIOS", 1);
  static const BiosModule no_descriptor{nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0};
  static const BiosModule user_module{&user, nullptr, nullptr, nullptr, 0, nullptr, 0};
  static const BiosModule stock_module{&stock, nullptr, nullptr, nullptr, 0, nullptr, 0};
  EXPECT_FALSE(biosmod_register(&no_descriptor)) << "a backend without a descriptor is refused";
  ASSERT_TRUE(biosmod_register(&user_module));
  ASSERT_TRUE(biosmod_register(&stock_module));
  EXPECT_TRUE(biosmod_has_builtin());
  EXPECT_EQ(biosmod_find_bundled(), linked_bundled ? linked_bundled : &stock_module) << "the first bundled one";
}

TEST_F(BiosRegistry, ActivationCopiesDescriptorEntriesSpansAndRangesAndResetsTheCallHook) {
  // ROM and the low RAM are both zeroed so that the window comparison matches; the only differing
  // byte is the one set at 0x624.
  std::memset(g_bios_rom, 0, BUS_BIOS_SIZE);
  static BiosImageDescriptor d = make_descriptor("USER", 0);
  d.deliver_event_ret = 0xBFC00400u;
  static const BiosModule module{&d, enter_a, call_a, kSpans, 2, kPatches, 1};

  // A hook configured for the previous image does not survive the change.
  g_active_bios_image.deliver_event_ret = 0x1234;
  bios_call_hooks_config(1, 1);
  // Without a hook in place here, the null check after activation would prove nothing.
  ASSERT_NE(g_bios_call_hook, nullptr);

  ASSERT_TRUE(biosmod_activate(&module));
  d.crc32 = 0;  // the active image is a copy
  EXPECT_EQ(g_active_bios_image.crc32, 0x12345678u);
  EXPECT_STREQ(g_active_bios_image.image_id, "USER");
  EXPECT_EQ(g_active_bios_image.deliver_event_ret, 0xBFC00400u);
  EXPECT_EQ(g_bios_call_hook, nullptr);
  EXPECT_FALSE(bios_hle_fallback_active());

  // The kernel-bless window reads the module's window, spans and ranges.
  // The skip count runs for the whole program: only this test's skips count.
  KernelBlessStats before{};
  kernel_bless_stats(&before);
  std::memset(g_ram_base, 0, 0x1000);
  EXPECT_EQ(kernel_bless_window(0x500), 1);
  EXPECT_EQ(kernel_bless_window(0x540), 0) << "not a span entry";
  g_ram_base[0x624] = 0xFF;  // inside the patch range: not compared
  EXPECT_EQ(kernel_bless_window(0x600), 1);
  KernelBlessStats s{};
  kernel_bless_stats(&s);
  EXPECT_EQ(s.entries, 2u);
  EXPECT_EQ(s.patch_ranges, 1u);
  // Three look-ups add one skip: the patch range 0x620 to 0x630 lies in the 0x600 span, not in the
  // 0x500 one, and 0x540 is refused.
  EXPECT_EQ(s.patch_skips - before.patch_skips, 1u);
  // RAM is shared by the whole program, so the altered byte is put back.
  g_ram_base[0x624] = 0;

  CpuContext ctx{};
  biosmod_enter_exception(&ctx, 0x80000080u);
  ctx.pc = 0x1111;
  biosmod_call(&ctx, 0x80001000u, 0x80002000u);
  EXPECT_EQ(g_calls, (std::vector<uint32_t>{0xA0000000u | 0x80000080u, 0x80001000u, 0x80002000u}));
  EXPECT_EQ(ctx.pc, 0u);
}

TEST_F(BiosRegistry, NothingActiveOrNothingToActivate) {
  CpuContext ctx{};
  ctx.pc = 0x1234;
  biosmod_enter_exception(&ctx, 0x80000080u);
  biosmod_call(&ctx, 0x80001000u, 0x80002000u);
  EXPECT_EQ(ctx.pc, 0x1234u) << "no backend: nothing runs";

  static BiosImageDescriptor d = make_descriptor("USER", 0);
  static const BiosModule module{&d, enter_a, nullptr, nullptr, 0, nullptr, 0};
  // Carries both entries on purpose: had its refused activation replaced the active backend, the
  // later biosmod_call would reach call_a and fill g_calls.
  static const BiosModule no_descriptor{nullptr, enter_a, call_a, nullptr, 0, nullptr, 0};
  ASSERT_TRUE(biosmod_activate(&module));
  EXPECT_FALSE(biosmod_activate(nullptr));
  EXPECT_FALSE(biosmod_activate(&no_descriptor));
  EXPECT_STREQ(g_active_bios_image.image_id, "USER") << "a failed activation changes nothing";
  biosmod_call(&ctx, 0x80001000u, 0x80002000u);
  EXPECT_TRUE(g_calls.empty()) << "the active backend has no call entry";
  EXPECT_EQ(kernel_bless_window(0x500), 0) << "no spans";
}

// Needs no fixture, as the look-up depends only on its two arguments. Both must match: a known CRC
// with a size four bytes short (0x7FFFC) gives null, and so does an unknown CRC with the right
// size.
TEST(BiosProfile, ConsoleModelsByCrcAndSize) {
  struct Case {
    uint32_t crc, size;
    const char* model;
  } cases[] = {
      {0x37157331u, 0x80000, "SCPH-1001"}, {0xFF3EEB8Cu, 0x80000, "SCPH-5500"}, {0x8D8CB7E4u, 0x80000, "SCPH-5501"},
      {0xD786F0B9u, 0x80000, "SCPH-5552"}, {0x37157331u, 0x7FFFC, nullptr},     {0x12345678u, 0x80000, nullptr},
  };
  for (const Case& c : cases) {
    const char* m = biosmod_profile_for(c.crc, c.size);
    if (c.model) {
      EXPECT_STREQ(m, c.model);
    } else {
      EXPECT_EQ(m, nullptr) << std::hex << c.crc;
    }
  }
}

}  // namespace
