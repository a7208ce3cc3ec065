// RAM page tracking, the text image guard and the kernel-bless window.
#include <cstdlib>
#include <deque>
#include <vector>

#include "guest_machine_fixture.h"
#include "fatal_helper.h"

namespace guestmachine {
namespace {

// Checks how writes to guest RAM are tracked in 4 KiB pages, and when compiled code may stand in
// for the bytes held there. Pages copies a patterned text image into RAM and registers it; its
// tests change RAM by guest stores, bulk marks, a state load or direct pokes, then ask whether
// code is unchanged. KernelBless adds a ROM with the matching kernel bytes and follows one verdict
// per function as it is kept, dropped and computed again. Machine state is global and settings are
// cached, so teardown clears the environment switches together with that cache.
constexpr uint32_t kText = 0x20000;  // physical start of a registered text image
constexpr uint32_t kTextSize = 0x3000;

class Pages : public CoreTest {
 protected:
  std::vector<uint8_t>* image = nullptr;
  void SetUp() override {
    CoreTest::SetUp();
    // The tracking keeps a registered image for good, so each test's image is
    // kept, reachable, until the process ends.
    static auto* kept = new std::deque<std::vector<uint8_t>>();
    // A deque does not move its elements when it grows at the end, so the images of earlier tests
    // stay where they are.
    image = &kept->emplace_back(kTextSize);
    // The multiplier is odd, so 256 neighbouring bytes are all different and a shifted compare
    // cannot match by chance. Offset 0x1010 gives 0x1010 * 7 + 1 = 0x7071, stored as 0x71.
    for (uint32_t i = 0; i < kTextSize; ++i) (*image)[i] = static_cast<uint8_t>(i * 7 + 1);
    std::memcpy(g_ram_base + kText, image->data(), kTextSize);
    ram_code_image_register(kText, image->data(), kTextSize);
  }
  void TearDown() override {
    unsetenv("PSX_FORCE_INTERP");
    unsetenv("PSX_SHELLWIN_INTERP");
    unsetenv("PSX_KERNEL_BLESS");
    unsetenv("PSX_KERNEL_PATCH_RANGES");
    env_cache_reset();
    CoreTest::TearDown();
  }
  static void set_env(const char* name, const char* value) {
    setenv(name, value, 1);
    // Settings are answered from a cache, so a changed variable may go unseen until this reset.
    env_cache_reset();
  }
};

// One bitmap word covers 32 pages, or 0x20000 bytes: address 0x21004 is in page 0x21, which is bit
// 1 of word 1. Marking depends on the bytes differing, not on the write itself, so the second
// store adds one to the low byte.
TEST_F(Pages, StoreOfTheSameBytesLeavesTheTextUnmodified) {
  const uint32_t a = kText + 0x1004;
  uint32_t same;
  std::memcpy(&same, g_ram_base + a, 4);
  bus_write32(0x80000000u | a, same);
  EXPECT_EQ(text_modified_bitmap_word(a >> 17), 0u);
  bus_write8(0x80000000u | a, static_cast<uint8_t>(same + 1));
  EXPECT_NE(text_modified_bitmap_word(a >> 17) & (1u << ((a >> 12) & 31)), 0u);
}

TEST_F(Pages, ModifiedRangeIsComparedAndAcceptedOnceRestored) {
  // The range uses the 0x80000000 mirror, while the mismatch record holds a physical address. The
  // image has 0x71 at offset 0x1010, so the record shows live 0x8E against ref 0x71.
  const CodeRange r{0x80000000u | (kText + 0x1000), 0x100};
  EXPECT_EQ(ram_code_unchanged(&r, 1), 1);
  const uint8_t original = g_ram_base[kText + 0x1010];
  bus_write8(0x80000000u | (kText + 0x1010), static_cast<uint8_t>(original ^ 0xFF));
  EXPECT_EQ(ram_code_unchanged(&r, 1), 0);
  TextMismatchRecord last{};
  EXPECT_EQ(dirty_ram_stats_get(&last), 1u);
  EXPECT_EQ(last.mismatch, kText + 0x1010);
  EXPECT_EQ(last.live, static_cast<uint32_t>(original ^ 0xFF));
  EXPECT_EQ(last.ref, original);
  bus_write8(0x80000000u | (kText + 0x1010), original);
  EXPECT_EQ(ram_code_unchanged(&r, 1), 1);
}

// A range found clean is trusted without a compare until something can have
// made one of its pages modified or forced; each such change must be seen by
// the next test, through either entry.
TEST_F(Pages, CleanVerdictIsDroppedByEveryPageChange) {
  const uint32_t a = kText + 0x1010;
  struct Case {
    const char* what;
    void (*change)();
  };
  // Some of these changes mark page 0x21 as possibly written, which leads to a compare that meets
  // the flipped byte. Others make the page forced, which is a refusal by itself: a text start of
  // 0x22000, for example, leaves page 0x21 below the text.
  const Case cases[] = {
      {"bulk write", [] { ram_pages_mark_written(kText + 0x1000, 4); }},
      {"state load", [] { ram_tracking_reset_on_load(); }},
      {"restored page bits",
       [] {
         uint32_t words[RAM_PAGE_WORDS] = {};
         words[(kText + 0x1000) >> 17] = 1u << (((kText + 0x1000) >> 12) & 31);
         ram_changed_pages_restore(words, RAM_PAGE_WORDS);
       }},
      {"floor lowered", [] { g_overlay_region_floor = kText; }},
      {"text start raised", [] { g_game_text_lo = kText + 0x2000; }},
      {"force switch", [] { set_env("PSX_FORCE_INTERP", "1"); }},
      // The switch read again by another question before the next test.
      {"force switch read elsewhere",
       [] {
         set_env("PSX_FORCE_INTERP", "1");
         ram_interp_forced(kText);
       }},
      {"guest store of another byte", [] { bus_write8(0x80000000u | (kText + 0x10F0), 0x5A); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const CodeRange r{0x80000000u | (kText + 0x1000), 0x100};
    const GameCodeRange g{kText + 0x1000, 0x100};
    EXPECT_EQ(ram_code_unchanged(&r, 1), 1);
    // Both entries are asked first so that each has a clean verdict to lose; one takes the
    // mirrored address, the other the physical one.
    EXPECT_EQ(game_ram_code_unchanged(&g, 1), 1);
    g_ram_base[a] ^= 0xFF;  // behind the tracking's back: a clean page is not compared
    EXPECT_EQ(game_ram_code_unchanged(&g, 1), 1);
    c.change();
    EXPECT_EQ(game_ram_code_unchanged(&g, 1), 0);
    EXPECT_EQ(ram_code_unchanged(&r, 1), 0);
    TearDown();
  }
}

TEST_F(Pages, RangesOutsideTheImageAreRefused) {
  // In turn: a start 4 bytes before the image, an empty range, a range running 4 bytes past the
  // end, and one starting exactly at the end. Each of the four raises the blocked count.
  const CodeRange cases[] = {{kText - 4, 8}, {kText, 0}, {kText + kTextSize - 4, 8}, {kText + kTextSize, 4}};
  for (const CodeRange& r : cases) EXPECT_EQ(ram_code_unchanged(&r, 1), 0) << std::hex << r.address;
  EXPECT_EQ(text_native_blocked_count(), 4u);
  EXPECT_EQ(ram_code_unchanged(nullptr, 1), 0);
}

TEST_F(Pages, DivergedPageStaysRefusedUntilTheImageIsPatched) {
  const uint32_t a = kText + 0x2000;
  bus_write8(0x80000000u | a, 0xEE);
  EXPECT_EQ(text_native_allowed(a), 0);
  EXPECT_EQ(text_diverged_pages_count(), 1u);
  // Even restored bytes are not compared again while the page is diverged.
  g_ram_base[a] = (*image)[a - kText];
  EXPECT_EQ(text_native_allowed(a), 0);
  const uint8_t patched = 0xEE;
  g_ram_base[a] = patched;
  // RAM already holds the new byte, and the patch brings the reference to the same 0xEE, which
  // lets the page be accepted again.
  xlate_text_image_patch(a, &patched, 1);
  EXPECT_EQ(text_native_allowed(a), 1);
}

TEST_F(Pages, LoadRescanFindsModifiedPagesAgain) {
  g_ram_base[kText + 0x10] ^= 1;  // written behind the tracking's back
  EXPECT_EQ(text_modified_bitmap_word(0), 0u);
  // The flipped byte came without a store, so the reset has to find it by comparing RAM with the
  // image. Address 0x20010 is in page 0x20, word 1, bit 0.
  ram_tracking_reset_on_load();
  EXPECT_NE(text_modified_bitmap_word(kText >> 17) & (1u << ((kText >> 12) & 31)), 0u);
}

TEST_F(Pages, KernelAreaStoresMarkTheirPageOnce) {
  // The generation counts newly marked pages, not stores: the first store into page 1 raises it,
  // and 0x1004 in the same page leaves it alone.
  const uint32_t gen = g_ram_code_generation;
  bus_write32(0x80001000u, 1);
  EXPECT_EQ(dirty_bitmap_first_word(), 1u << 1);
  EXPECT_EQ(g_ram_code_generation, gen + 1);
  bus_write32(0x80001004u, 2);
  EXPECT_EQ(g_ram_code_generation, gen + 1);
  bus_write32(0x80010000u, 3);
  EXPECT_EQ(dirty_bitmap_first_word(), 1u << 1) << "above 0x10000 a store marks nothing";
  EXPECT_EQ(ram_interp_forced(0x1000), 1);
}

TEST_F(Pages, BulkWriteIsClampedToTheRam) {
  // 0x1FFFF0 + 0x100 would end 0xF0 bytes past the 2 MiB of RAM. Page 0x1FF alone is marked, word
  // 15, bit 31, and nothing wraps round to page 0.
  ram_pages_mark_written(0x1FFFF0, 0x100);
  EXPECT_EQ(ram_changed_pages_word(0x1FF >> 5), 1u << (0x1FF & 31));
  for (uint32_t w = 0; w < RAM_PAGE_WORDS; ++w)
    if (w != (0x1FF >> 5)) {
      EXPECT_EQ(ram_changed_pages_word(w), 0u) << w;
    }
  EXPECT_EQ(ram_page_bitmap_words(), 16u);
}

TEST_F(Pages, ForcedInterpretationSwitch) {
  set_env("PSX_FORCE_INTERP", "1");
  EXPECT_EQ(ram_interp_forced(0x10000), 1);
  EXPECT_EQ(ram_interp_forced(0x1FFFFC), 1);
  EXPECT_EQ(ram_interp_forced(0xFFFC), 0) << "below it the dirty bitmap decides";
  // A forced refusal is not a failed compare, so this count has to stay where it is.
  const uint64_t blocked = text_native_blocked_count();
  const CodeRange r{kText, 4};
  EXPECT_EQ(ram_code_unchanged(&r, 1), 0);
  EXPECT_EQ(text_native_blocked_count(), blocked) << "refused without counting";
  set_env("PSX_FORCE_INTERP", "0");
  EXPECT_EQ(ram_interp_forced(0x10000), 0);
}

TEST_F(Pages, ShellWindowSwitch) {
  // The window runs from 0x30000 up to, but not including, 0x5B000; both edges are probed on
  // either side.
  set_env("PSX_SHELLWIN_INTERP", "1");
  EXPECT_EQ(ram_interp_forced(0x2FFFC), 0);
  EXPECT_EQ(ram_interp_forced(0x30000), 1);
  EXPECT_EQ(ram_interp_forced(0x5AFFC), 1);
  EXPECT_EQ(ram_interp_forced(0x5B000), 0);
}

TEST_F(Pages, RegionRulesOfForcedPages) {
  g_game_text_lo = 0x18000;
  g_overlay_region_floor = 0x100000;
  EXPECT_EQ(ram_interp_forced(0x80014000u), 1) << "between the kernel area and the text";
  EXPECT_EQ(ram_interp_forced(0x80018000u), 0);
  EXPECT_EQ(ram_interp_forced(0x80100000u), 1) << "above the text";
  EXPECT_EQ(ram_interp_forced(0x1F800000u), 0) << "not RAM";
  // Masked to 2 MiB, 0x80300000 becomes 0x100000. That equals the floor, so the floor address
  // itself is already forced.
  EXPECT_EQ(ram_interp_forced(0x80300000u), 1) << "mirrors are masked";
}

// ---- kernel-bless window ---------------------------------------------------------------

class KernelBless : public Pages {
 protected:
  std::vector<uint8_t> rom = std::vector<uint8_t>(0x80000);
  BiosBlockSpan spans[3] = {{0x600, 0x600, 0x640}, {0x700, 0x700, 0x780}, {0x800, 0x800, 0x840}};
  KernelPatchRange patches[1] = {{0x710, 0x718}};
  // RAM address 0x500 corresponds to this ROM offset, so 0x600 is compared with ROM 0x1E5D4.
  static constexpr uint32_t kRomOff = 0x1E4D4;
  static constexpr uint32_t kLow = 0x500;

  void SetUp() override {
    Pages::SetUp();
    for (uint32_t i = 0; i < 0x4000; ++i) rom[kRomOff + i] = static_cast<uint8_t>(i * 13 + 5);
    std::memcpy(g_ram_base + kLow, rom.data() + kRomOff, 0x4000);
    activate(0x500, 0x4BA0, kRomOff);
  }
  void activate(uint32_t lo, uint32_t hi, uint32_t rom_off) {
    const KernelBlessSource src{spans, 3, patches, 1, lo, hi, rom_off, rom.data()};
    kernel_bless_source_set(&src);
  }
  KernelBlessStats stats() {
    KernelBlessStats s{};
    kernel_bless_stats(&s);
    return s;
  }
};

TEST_F(KernelBless, CleanFunctionsAreTrustedAndCountedOnce) {
  const uint64_t verifies = stats().verifies;  // the counters outlive a reset: earlier tests' counts stay in them
  EXPECT_EQ(kernel_bless_window(0x600), 1);
  EXPECT_EQ(kernel_bless_window(0x600), 1);
  EXPECT_EQ(stats().verifies - verifies, 1u);
  EXPECT_EQ(stats().clean, 1u);
  EXPECT_EQ(kernel_bless_window(0x604), 0) << "not the start of a compiled function";
  EXPECT_EQ(kernel_bless_window(0x400), 0) << "outside the window";
}

TEST_F(KernelBless, SwitchedOffAnswersNothing) {
  set_env("PSX_KERNEL_BLESS", "0");
  // The source is set again after the switch changes, so the switch is seen whether it is read
  // here or at the question.
  activate(0x500, 0x4BA0, kRomOff);
  EXPECT_EQ(kernel_bless_window(0x600), 0);
}

TEST_F(KernelBless, CpuStoreInvalidatesOnlyTheFunctionsContainingIt) {
  EXPECT_EQ(kernel_bless_window(0x600), 1);
  EXPECT_EQ(kernel_bless_window(0x800), 1);
  const uint64_t before = stats().invalidations;
  // 0x620 lies in the function at 0x600 and in no other span, so one verdict goes. Its low byte
  // was 0xA5, and the stored 0xEF makes the next verify fail.
  bus_write32(0x80000620u, 0xDEADBEEFu);
  EXPECT_EQ(stats().invalidations - before, 1u);
  EXPECT_EQ(kernel_bless_window(0x600), 0) << "its bytes differ now";
  EXPECT_EQ(kernel_bless_window(0x800), 1);
  EXPECT_EQ(stats().mismatch, 1u);
}

TEST_F(KernelBless, BulkWriteOverTheWindowClearsEveryVerdict) {
  EXPECT_EQ(kernel_bless_window(0x600), 1);
  EXPECT_EQ(kernel_bless_window(0x800), 1);
  const uint64_t before = stats().invalidations;
  // 0x4000 is inside the window but in none of the three functions, yet both held verdicts go. The
  // function at 0x700 was not asked and adds nothing to the count. The clean figure falls to 0
  // because it counts verdicts held now, not a running total.
  ram_pages_mark_written(0x4000, 0x10);
  EXPECT_EQ(stats().invalidations - before, 2u);
  EXPECT_EQ(stats().clean, 0u);
}

TEST_F(KernelBless, PatchRangesAreSkippedUnlessSwitchedOff) {
  g_ram_base[0x712] ^= 0xFF;  // the runtime patched the kernel here
  EXPECT_EQ(kernel_bless_window(0x700), 1);
  EXPECT_TRUE(kernel_patch_range_hit(0x718));
  EXPECT_FALSE(kernel_patch_range_hit(0x710));
  set_env("PSX_KERNEL_PATCH_RANGES", "0");
  activate(0x500, 0x4BA0, kRomOff);
  EXPECT_EQ(kernel_bless_window(0x700), 0);
}

TEST_F(KernelBless, CompareSkipsRangesAndCountsThem) {
  uint64_t skips = 0;
  // The second range reaches past the compared end 0x640 and has to be cut there. Both changed
  // bytes lie in skipped ranges, so the result is 0 for equal; 0x620, changed later, lies between
  // the ranges and is seen.
  const KernelPatchRange r[2] = {{0x610, 0x614}, {0x630, 0x700}};
  g_ram_base[0x612] ^= 1;
  g_ram_base[0x635] ^= 1;
  EXPECT_EQ(kernel_bless_compare(r, 2, g_ram_base, rom.data(), kLow, kRomOff, 0x600, 0x640, &skips), 0);
  EXPECT_EQ(skips, 2u);
  EXPECT_EQ(kernel_bless_compare(r, 2, g_ram_base, rom.data(), kLow, kRomOff, 0x600, 0x600, &skips), 0);
  g_ram_base[0x620] ^= 1;
  EXPECT_EQ(kernel_bless_compare(r, 2, g_ram_base, rom.data(), kLow, kRomOff, 0x600, 0x640, &skips), 1);
}

TEST_F(KernelBless, WindowBeyondTheRomIsFatal) {
  // 0x7F000 + 0x46A0 = 0x836A0, past the 0x80000 bytes of ROM. Both calls sit in the lambda, so
  // the exit is caught whichever of them makes the check.
  const FatalOutcome out = run_fatal([&] {
    activate(0x500, 0x4BA0, 0x7F000);
    kernel_bless_window(0x600);
  });
  EXPECT_TRUE(out.exited);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.stderr_text, "FATAL: psx_bios_image kbless window [0x7F000,+0x46A0) exceeds the 524288-byte ROM\n");
}

}  // namespace
}  // namespace guestmachine
