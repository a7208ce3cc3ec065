// The runtime's boot switches, its interrupt-check knobs, the host table a
// shard reads by offset, and the event ring.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/checksum.h"
#include "diag/recorders.h"
#include "overlay/biosmod.h"
#include "overlay_fixture.h"

namespace {

using ovltest::build_c_shard;
using ovltest::OverlayTest;
using ovltest::shard_boilerplate;

// Sets the variables for one boot and puts the old values back.
using EnvVars = std::vector<std::pair<const char*, const char*>>;
// Pins what the overlay runtime reads from its environment at boot and what its counters, block
// list, host table and event ring hold afterwards. Most tests follow one path: put variables in
// place with an EnvScope, call boot(), drive the runtime through polls or dispatches, then read
// the outcome back through getters. The scope has to exist before boot(), because the switches are
// compared right after it. The runtime's state is global, so tests that alter the native state or
// the call unit set them back to zero, and the event ring test clears the ring at both ends.
class EnvScope {
 public:
  // Applies the pairs in order, so a later pair for the same name wins; a null value unsets the
  // variable, while an empty string sets it to empty. The old value is copied before the change
  // because setenv may invalidate the pointer getenv returned.
  explicit EnvScope(const EnvVars& vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::string(old) : std::string(), old != nullptr});
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    }
  }
  ~EnvScope() {
    for (const Saved& s : saved_)
      if (s.set)
        setenv(s.name, s.value.c_str(), 1);
      else
        unsetenv(s.name);
  }

 private:
  struct Saved {
    // Held as a bare pointer, so the name must outlive the scope; the callers pass string
    // literals.
    const char* name;
    std::string value;
    // Tells a variable that was unset from one that was set to the empty string, which value alone
    // cannot do.
    bool set;
  };
  std::vector<Saved> saved_;
};

const char* const kIrqVars[] = {"PSX_OVERLAY_IRQ_SUPPRESS", "PSX_OVERLAY_IRQ_RATELIMIT", "PSX_OVERLAY_IRQ_BUDGET",
                                "PSX_OVERLAY_IRQ_NO_CDROM", "PSX_OVERLAY_IRQ_DEFER_CDROM",
                                "PSX_OVERLAY_IRQ_POST_PUMP"};

// The rows pin precedence and parsing. Suppress "1" beats a rate limit of "4", giving gate 1 with
// period 0. Suppress "0" counts as not set, and a rate limit of "0" then becomes period 1. "0x10"
// is read as hexadecimal, giving 16. "yes" switches a flag on just as "1" does.
TEST_F(OverlayTest, IrqSwitchesAtBoot) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    int32_t gate;
    uint32_t period;
    int32_t budget, no_cdrom, defer_cdrom, post_pump;
    const char* log;
  } cases[] = {
      {{}, 0, 0, 0, 0, 0, 0, ""},
      {{{"PSX_OVERLAY_IRQ_SUPPRESS", "1"}, {"PSX_OVERLAY_IRQ_RATELIMIT", "4"}}, 1, 0, 0, 0, 0, 0,
       "PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot"},
      {{{"PSX_OVERLAY_IRQ_SUPPRESS", "0"}, {"PSX_OVERLAY_IRQ_RATELIMIT", "0"}}, 1, 1, 0, 0, 0, 0,
       "PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every 1 call(s)"},
      {{{"PSX_OVERLAY_IRQ_RATELIMIT", "0x10"}}, 1, 16, 0, 0, 0, 0,
       "PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every 16 call(s)"},
      {{{"PSX_OVERLAY_IRQ_BUDGET", "5000"}}, 0, 0, 5000, 0, 0, 0,
       "PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every 5000 guest cycle(s)"},
      {{{"PSX_OVERLAY_IRQ_NO_CDROM", "1"}, {"PSX_OVERLAY_IRQ_DEFER_CDROM", "yes"}, {"PSX_OVERLAY_IRQ_POST_PUMP", "1"}},
       0, 0, 0, 1, 1, 1, "PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled"},
      {{{"PSX_OVERLAY_IRQ_NO_CDROM", "0"}}, 0, 0, 0, 0, 0, 0, ""},
  };
  for (Case& c : cases) {
    std::vector<std::pair<const char*, const char*>> env;
    // Unsetting the six variables first keeps values from the calling shell out of the row; the
    // row's own pairs are appended after them and so take effect last.
    for (const char* v : kIrqVars) env.push_back({v, nullptr});
    env.insert(env.end(), c.env.begin(), c.env.end());
    EnvScope scope(env);
    // The knobs of the preceding row must not survive: the last row expects zeros straight after a
    // row that turned three flags on.
    overlay_runtime_reset();
    boot();
    int32_t gate = 0, budget = 0, no_cdrom = 0, defer = 0, pump = 0;
    uint32_t period = 0;
    overlay_irq_ratelimit_get(&gate, &period, nullptr);
    overlay_irq_knobs(&budget, &no_cdrom, &defer, &pump);
    EXPECT_EQ(gate, c.gate) << c.log;
    EXPECT_EQ(period, c.period) << c.log;
    EXPECT_EQ(budget, c.budget) << c.log;
    EXPECT_EQ(no_cdrom, c.no_cdrom) << c.log;
    EXPECT_EQ(defer, c.defer_cdrom) << c.log;
    EXPECT_EQ(pump, c.post_pump) << c.log;
    // This compares the latest message, so the row that sets three CD-ROM and pump variables names
    // just the post-pump text.
    EXPECT_EQ(std::string(overlay_last_message()), c.log);
  }
}

TEST_F(OverlayTest, RateLimitChecksEveryNthCall) {
  boot();
  overlay_irq_set_ratelimit(1, 4);
  // With no interrupt raised and none enabled, a check that does run finds nothing to deliver and
  // lands in the "none" counter. Twelve calls at period 4 thus split into 3 checks and 9
  // suppressed calls.
  g_i_stat = 0;
  g_i_mask = 0;
  for (int i = 0; i < 12; ++i) overlay_irq_poll(&ctx);
  uint64_t suppressed = 0, none = 0;
  overlay_irq_stats(nullptr, &suppressed, &none, nullptr, nullptr, nullptr);
  EXPECT_EQ(suppressed, 9u);
  EXPECT_EQ(none, 3u) << "the 4th, 8th and 12th calls check";
  // Inside a native unit the check waits for the unit to end.
  g_call_unit = 1;
  overlay_irq_poll(&ctx);
  g_call_unit = 0;
  uint64_t deferred = 0;
  overlay_irq_stats(&deferred, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(deferred, 1u);
}

// Comma, space and tab all separate entries. Of the four tokens, 0x80010000 is stored without its
// segment bits as 0x00010000, its repeat is dropped, 0x123 is kept and "0" adds nothing, which
// leaves two.
TEST_F(OverlayTest, NativeBlockSeedsDistinctEntries) {
  EnvScope scope(EnvVars{{"PSX_NATIVE_BLOCK", "0x80010000,0x80010000 0x123\t0"}});
  boot();
  uint32_t list[8] = {};
  ASSERT_EQ(overlay_native_block_list(list, 8), 2);
  EXPECT_EQ(list[0], 0x00010000u);
  EXPECT_EQ(list[1], 0x123u);
  EXPECT_EQ(std::string(overlay_last_message()),
            "PSX_NATIVE_BLOCK seeded 2 native-block entries from '0x80010000,0x80010000 0x123\t0'");
  // Adds 0x1000 to 0x10F4, none of them listed yet, so the two seeded entries grow to exactly 64.
  for (uint32_t i = 0; i < 62; ++i) overlay_native_block_add(0x1000u + 4 * i);
  EXPECT_EQ(overlay_native_block_add(0x9000u), -1) << "64 entries at most";
  // A repeat is recognised even when the list is full, so it answers 64 where a new address gets
  // -1.
  EXPECT_EQ(overlay_native_block_add(0x123u), 64) << "a listed address answers the count";
}

TEST_F(OverlayTest, BlockedCandidateFallsBackAndCountsWouldRun) {
  EnvScope scope(EnvVars{{"PSX_NATIVE_BLOCK", "0x80100000"}});
  place('a', "00100000_0000000A");
  boot();
  load('a');
  uint32_t v0 = 0;
  // The candidate is loaded and matches, but its address is on the block list, so the dispatch
  // declines with 0 and both counters record the one call that would have run natively.
  EXPECT_EQ(dispatch(&v0), 0);
  EXPECT_EQ(overlay_would_run_count(), 1u);
  EXPECT_EQ(overlay_native_block_hits(), 1u);
}

TEST_F(OverlayTest, NativeOffSwitchAtBoot) {
  EnvScope scope(EnvVars{{"PSX_OVERLAY_NATIVE_OFF", "1"}});
  boot();
  EXPECT_EQ(overlay_native_exec(), 0);
  EXPECT_EQ(std::string(overlay_last_message()), "PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
}

TEST_F(OverlayTest, UnitDeferAndNativeState) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{nullptr, true}, {"", true}, {"y", true}, {"n", false}, {"N", false}, {"0", false}};
  for (const Case& c : cases) {
    EnvScope scope(EnvVars{{"PSX_OVERLAY_UNIT_DEFER", c.value}});
    // The reset comes after the variable is changed, so that the switch is read afresh for this
    // row. Unset and empty both leave it on.
    overlay_runtime_reset();
    EXPECT_EQ(overlay_unit_defer_enabled(), c.on) << (c.value ? c.value : "(unset)");
  }
  overlay_set_native_state(3, 0x1234);
  // The two arguments are judged separately: depth 65 is refused and 3 stays, while the address is
  // still taken over.
  overlay_set_native_state(65, 0x80100000u);
  int32_t depth = 0;
  uint32_t running = 0;
  overlay_native_depth(&depth, &running);
  EXPECT_EQ(depth, 3) << "a depth above 64 is ignored";
  EXPECT_EQ(running, 0x80100000u);
  overlay_set_native_state(0, 0);
}

// A C shard that reaches the runtime only through the host table's slots:
// slot 3 (overlay_charge_cycles, offset 0x18) and slot 16 (the bail notice,
// offset 0x80); slot 7 is null.
TEST_F(OverlayTest, ShardReadsHostSlotsByOffset) {
  // Slots are 8-byte pointers, so an offset is the slot number times eight: 3 * 8 = 0x18 and 16 *
  // 8 = 0x80.
  EXPECT_EQ(overlay_host_table()->slot[7], nullptr);
  const uint32_t code[2] = {0x03E00008u, 0};
  poke32(ovltest::kRegion, code[0]);
  poke32(ovltest::kRegion + 4, code[1]);
  char ranges[64];
  // The F line carries the checksum of the same two words poked into guest memory, and the R line
  // their start and hexadecimal length. Changing the code words without this text would break the
  // match.
  std::snprintf(ranges, sizeof ranges, "F 80100000 %08X\nR 80100000 8\n", crc32(code, sizeof code));
  const auto dll = tier_dir() / "00100000_00000001.dll";
  ASSERT_TRUE(build_c_shard(dll, shard_boilerplate() +
                                     "EXPORT void func_80100000(CpuContext* ctx) {\n"
                                     "  void (*charge)(uint32_t) = *(void (*const*)(uint32_t))(host + 0x18);\n"
                                     "  void (*bail)(uint32_t, uint32_t) = *(void (*const*)(uint32_t, uint32_t))(host + 0x80);\n"
                                     "  charge(1000u);\n"
                                     "  if (ctx->gpr[4] == 7u) { bail(7u, 0x80100000u); return; }\n"
                                     "  ctx->pc = ctx->gpr[31];\n}\n"));
  qrtest::write_text(tier_dir() / "00100000_00000001.ranges", ranges);
  boot();
  const uint64_t before = cycle_now();
  uint32_t v0 = 0;
  EXPECT_EQ(dispatch(&v0), 1) << overlay_last_message();
  // A lower bound, since the dispatch may charge cycles beyond the shard's own 1000.
  EXPECT_GE(cycle_now() - before, 1000u);
  // The bail gives the call back: the dispatch answers 0.
  CpuContext c;
  prime(c);
  // Register 4 selects the shard's bail branch, which returns before it stores a new pc.
  c.gpr[4] = 7;
  EXPECT_EQ(overlay_dispatch(&c, ovltest::kRegion), 0);
  uint64_t bails = 0;
  overlay_bail_stats(nullptr, nullptr, &bails);
  EXPECT_EQ(bails, 1u);
}

TEST(EventRing, KeepsTheNewestEntriesAndTheirMode) {
  event_ring_clear_all();
  // One push more than the ring's 65536 slots: entry 65536 wraps onto slot 0, while slot 1 still
  // holds entry 1. The total goes on counting pushes and does not stop at the capacity.
  for (uint32_t i = 0; i < 65537; ++i) event_ring_push_value(EVENT_DMA_KICK, 3, i);
  EXPECT_EQ(g_event_ring_total, 65537u);
  EXPECT_EQ(g_event_ring[0].seq, 65536u);
  EXPECT_EQ(g_event_ring[0].aux, 65536u);
  EXPECT_EQ(g_event_ring[1].seq, 1u);
  EXPECT_EQ(g_event_ring[0].kind, EVENT_DMA_KICK);
  EXPECT_EQ(g_event_ring[0].detail, 3);
  overlay_set_native_state(1, 0x80100000u);
  event_ring_push(EVENT_IRQ_DELIVER, 0);
  overlay_set_native_state(0, 0);
  // The sequence number masked with 0xFFFF gives the slot, so entry 65537 sits in slot 1 and the
  // next one in slot 2.
  const EventRingEntry& e = g_event_ring[65537 & 0xFFFF];
  EXPECT_EQ(e.mode, 2) << "a push while native code runs";
  EXPECT_EQ(e.ovl, 0x80100000u);
  EXPECT_EQ(e.aux, 0u);
  event_ring_push(EVENT_IRQ_DELIVER, 0);
  EXPECT_NE(g_event_ring[65538 & 0xFFFF].mode, 2);
  event_ring_clear_all();
  EXPECT_EQ(g_event_ring_total, 0u);
  EXPECT_EQ(g_event_ring[0].seq, 0u);
}

}  // namespace
