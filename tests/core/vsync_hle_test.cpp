// The vsync-poll shortcut: its refusals, the emulated path's effects, and the
// event-horizon skip from listed sites while the drive loads.
#include "core/vsync_hle.h"

#include <gtest/gtest.h>

#include <string>

#include "core/bus.h"
#include "core/dispatch.h"
#include "core_fixture.h"

namespace coretest {
namespace {

constexpr uint32_t kFunc = 0x80030000u;
// Guest addresses of the routine's variables. The two pointer slots hold device register
// addresses, and the shortcut checks what they contain before it takes over.
constexpr uint32_t kCounter = 0x80040000u, kGpuPtr = 0x80040004u, kTimerPtr = 0x80040008u, kTimerCache = 0x8004000Cu;
// Return addresses of callers. A call is matched to a site list by what register 31 holds.
constexpr uint32_t kSite = 0x80012344u, kExtra = 0x80012388u;

// The link lambdas capture nothing, so the values they report live here and a test changes them by
// plain assignment. 0xFFFFFFFF stands for no CD event.
int g_loading = 0;
uint32_t g_next_irq = 0, g_next_cd = 0xFFFFFFFFu;

class VsyncHleTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    vsync_hle_reset();
    g_vsync_hle_links = {[] { return g_loading; }, [](uint32_t) { return g_next_cd; }, [] { return g_next_irq; }};
    g_loading = 1;
    g_next_irq = 500000;
    g_next_cd = 0xFFFFFFFFu;
    bus_write32(kCounter, 1234);
    bus_write32(kGpuPtr, 0x1F801814u);
    bus_write32(kTimerPtr, 0x1F801110u);
    bus_write32(kTimerCache, 77);
    // The shortcut handles the call with -1 in the first argument register; with 0 it leaves the
    // call to the routine.
    ctx.gpr[4] = 0xFFFFFFFFu;
    ctx.gpr[16] = 0x16;
    ctx.gpr[17] = 0x17;
    ctx.gpr[29] = 0x801FFF00u;
    ctx.gpr[31] = kSite;
    vsync_hle_site_add(kSite);
    vsync_hle_extra_site_add(kExtra);
    vsync_hle_configure(kFunc, kCounter, kGpuPtr, kTimerPtr, kTimerCache);
  }
  void TearDown() override {
    vsync_hle_reset();
    // Left at 1, this global would make the shortcut refuse calls in later tests.
    g_precise_slice_active = 0;
    CoreTest::TearDown();
  }
};

TEST_F(VsyncHleTest, EmulatedPathReturnsTheCounterAndRestoresItsFrame) {
  EXPECT_EQ(game_dispatch_override(&ctx, kFunc + 4), 0);  // not the routine
  ASSERT_EQ(game_dispatch_override(&ctx, kFunc), 1);
  EXPECT_EQ(ctx.pc, kSite);
  EXPECT_EQ(ctx.gpr[2], 1234u);
  EXPECT_EQ(ctx.gpr[3], 77u);
  EXPECT_EQ(ctx.gpr[16], 0x16u);
  EXPECT_EQ(ctx.gpr[17], 0x17u);
  EXPECT_EQ(ctx.gpr[29], 0x801FFF00u);
  EXPECT_EQ(ctx.gpr[31], kSite);
  // The shortcut really writes the routine's stack frame to guest memory: 32 bytes below the old
  // stack pointer, with the return address at offset 24, here 0x801FFEF8.
  EXPECT_EQ(bus_read32(0x801FFF00u - 32 + 24), kSite);  // the frame it stored
  // Neither device register was read.
  EXPECT_TRUE(calls_of("gpu_read_status").empty());
  const VsyncHleCounters c = vsync_hle_counter_values();
  EXPECT_EQ(c.handled, 1u);
  EXPECT_EQ(c.horizon_hits, 1u);
  EXPECT_EQ(c.horizon_cycles, 500000u);
}

TEST_F(VsyncHleTest, FallbacksAreCountedByReason) {
  // Each cause is undone before the next is set up, so every refusal has a single reason. The four
  // calls split as 2 + 1 + 1, which means that two causes share one counter.
  ctx.gpr[4] = 0;
  EXPECT_EQ(game_dispatch_override(&ctx, kFunc), 0);
  ctx.gpr[4] = 0xFFFFFFFFu;
  g_precise_slice_active = 1;
  EXPECT_EQ(game_dispatch_override(&ctx, kFunc), 0);
  g_precise_slice_active = 0;
  bus_write32(kGpuPtr, 0x1F801810u);
  EXPECT_EQ(game_dispatch_override(&ctx, kFunc), 0);
  bus_write32(kGpuPtr, 0x1F801814u);
  vsync_hle_enable_set(0);
  EXPECT_EQ(game_dispatch_override(&ctx, kFunc), 0);
  const VsyncHleCounters c = vsync_hle_counter_values();
  EXPECT_EQ(c.calls, 4u);
  EXPECT_EQ(c.fallback_mode, 2u);
  EXPECT_EQ(c.fallback_diagnostic, 1u);
  EXPECT_EQ(c.fallback_layout, 1u);
  EXPECT_EQ(c.handled, 0u);
}

TEST_F(VsyncHleTest, HorizonSkipChargesOnlyWithinItsRange) {
  struct Case {
    const char* what;
    uint32_t ra;
    int loading;
    uint32_t next_irq, next_cd;
    uint64_t main_cycles, extra_cycles;
  };
  // A skip runs to the next event. An interrupt 10 cycles away is too near to skip to, but with a
  // CD event at 3000 the skip goes there instead. One cycle past 1,200,000 gives no skip at all.
  const Case cases[] = {
      {"main site", kSite, 1, 500000, 0xFFFFFFFFu, 500000, 0},
      {"extra site", kExtra, 1, 800, 0xFFFFFFFFu, 0, 800},
      {"unlisted site", 0x80099990u, 1, 500000, 0xFFFFFFFFu, 0, 0},
      {"drive idle", kSite, 0, 500000, 0xFFFFFFFFu, 0, 0},
      {"event within 64, no CD event", kSite, 1, 10, 0xFFFFFFFFu, 0, 0},
      {"event within 64, CD event later", kSite, 1, 10, 3000, 3000, 0},
      {"beyond 1,200,000", kSite, 1, 1200001, 0xFFFFFFFFu, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Zeroes the counters, so each case reads its own cycles and not a running sum.
    vsync_hle_reset();
    g_vsync_hle_links = {[] { return g_loading; }, [](uint32_t) { return g_next_cd; }, [] { return g_next_irq; }};
    vsync_hle_site_add(kSite);
    vsync_hle_extra_site_add(kExtra);
    g_loading = c.loading;
    g_next_irq = c.next_irq;
    g_next_cd = c.next_cd;
    ctx.gpr[31] = c.ra;
    ctx.gpr[29] = 0x801FFF00u;
    const uint64_t t0 = cycle_now();
    // Returns 1 in each case, also for an unlisted site or an idle drive: those conditions decide
    // only the skip, not whether the call is handled.
    ASSERT_EQ(vsync_hle(&ctx, kFunc, kCounter, kGpuPtr, kTimerPtr, kTimerCache), 1);
    const VsyncHleCounters k = vsync_hle_counter_values();
    EXPECT_EQ(k.horizon_cycles, c.main_cycles);
    EXPECT_EQ(k.extra_horizon_cycles, c.extra_cycles);
    // The clock must move by the skip plus the emulated path's own cost, which is under 400
    // cycles. With no skip, this bounds that cost alone.
    EXPECT_GE(cycle_now() - t0, c.main_cycles + c.extra_cycles);
    EXPECT_LT(cycle_now() - t0, c.main_cycles + c.extra_cycles + 400);  // the path itself is short
  }
}

TEST_F(VsyncHleTest, SiteListsIgnoreZeroRepeatsAndA49th) {
  vsync_hle_reset();
  vsync_hle_site_add(0);
  // 49 distinct addresses, 8 bytes apart. The first 48 fill the list, and the last one,
  // 0x80010180, is dropped without replacing an entry.
  for (uint32_t i = 0; i < 49; ++i) vsync_hle_site_add(0x80010000u + 8 * i);
  vsync_hle_site_add(0x80010000u);
  EXPECT_EQ(vsync_hle_site_count(), 48);
  char buf[1024];
  vsync_hle_json(buf, sizeof buf);
  EXPECT_NE(std::string(buf).find("\"horizon_sites\":48"), std::string::npos) << buf;
}

}  // namespace
}  // namespace coretest
