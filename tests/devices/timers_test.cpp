// Root counters, the video standard, VBlank delivery, CAUSE mirroring and the
// SPU sample clock.
#include "devices/timers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/bus.h"
#include "devices/irq.h"
#include "psx_runtime.h"

namespace {

// Checks the timer block through its guest registers and through calls that advance it by a number
// of cycles, then reads back counts, remainders and interrupt bits. The links to the rest of the
// machine are replaced by fakes, which answer from globals and log their calls in order, so a test
// can both set the conditions and see the sequence of work. The guest clock, the interrupt
// registers and the video standard are process-wide, so the fixture puts them in a known state
// before each test. Register order matters: a mode write zeroes the counter, and a mode read
// clears the reached bits.
constexpr uint32_t kT0 = 0x1F801100;
uint32_t counter_addr(int n) {
  return kT0 + 16 * n;
}
// Each counter has a 16-byte block with the count at 0, the mode at 4 and the target at 8, so the
// mode of counter 2 is at 0x1F801124.
uint32_t mode_addr(int n) {
  return kT0 + 16 * n + 4;
}
uint32_t target_addr(int n) {
  return kT0 + 16 * n + 8;
}

// What the VBlank path did, in order.
std::vector<std::string> g_calls;
// The fakes below return these values at the time of the call, so a test can change a condition
// halfway through.
uint32_t g_sio_seq = 0;
int g_card_busy = 0;
int g_in_irq = 0;
uint16_t g_spucnt = 0;
int g_pump_calls = 0;

uint32_t fake_sio_seq() {
  return g_sio_seq;
}
int fake_card_busy() {
  return g_card_busy;
}
int fake_in_irq() {
  return g_in_irq;
}
void fake_gpu_vblank() {
  // Logs bit 0 of I_STAT as it is during the call, which shows whether the VBlank interrupt was
  // raised before the GPU was told.
  g_calls.push_back("gpu_vblank i_stat=" + std::to_string(g_i_stat & 1));
}
void fake_overclock() {
  g_calls.push_back("overclock");
}
void fake_visits_clear() {
  g_calls.push_back("visits");
}
uint16_t fake_spucnt() {
  return g_spucnt;
}
void fake_pump(uint64_t a, uint64_t b) {
  g_pump_calls++;
  g_calls.push_back("pump " + std::to_string(a) + "," + std::to_string(b));
}

class Timers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fakes are assigned by position, so they must follow the order of the fields. Some share
    // a signature, such as the card and interrupt queries, and swapping those would still compile.
    timer_links() = {fake_sio_seq,   fake_card_busy,    fake_in_irq, fake_gpu_vblank,
                     fake_overclock, fake_visits_clear, fake_spucnt};
    g_calls.clear();
    g_sio_seq = 0;
    g_card_busy = 0;
    g_in_irq = 0;
    g_spucnt = 0;
    g_pump_calls = 0;
    g_guest_cycles = 0;
    g_i_stat = 0;
    g_i_mask = 0;
    timer_reset();
    video_set_standard(0);
    vblank_counter_set(0);
    vblank_hold_tracking_reset();
    audio_set_pump_callback(nullptr);
    irq_set_cause_ptr(nullptr);
  }
  void TearDown() override {
    // The links are shared by the whole process, so later tests must not be left calling these
    // fakes.
    timer_links() = timer_links_default();
    audio_set_pump_callback(nullptr);
    irq_set_cause_ptr(nullptr);
    video_set_standard(0);
    // The variable goes first and the switch is reset after it, so that the next lookup finds the
    // default again.
    unsetenv("PSX_SPU_SAMPLE_EVENTS");
    spu_sample_events_switch_reset();
  }
};

TEST_F(Timers, ModeWriteResetsCounterAndReadClearsReachedBits) {
  timer_write(counter_addr(1), 0x1234);
  timer_write(target_addr(1), 0x10);
  // Writing all ones shows which bits are kept: 0 to 9 are stored, bit 10 reads as set, and the
  // reached bits 11 and 12 stay clear. The count falls from 0x1234 to 0, while the target keeps
  // its 0x10.
  timer_write(mode_addr(1), 0xFFFF);
  EXPECT_EQ(timer_read(counter_addr(1)), 0u);
  EXPECT_EQ(timer_read(mode_addr(1)) & 0x1FFF, 0x3FFu | 0x400u);  // stored bits 0-9 and bit 10 set
  EXPECT_EQ(timer_read(target_addr(1)), 0x10u);

  timer_write(mode_addr(0), 0x0000);  // free run, no IRQ
  timer_write(target_addr(0), 5);
  // From 0, 0x10000 ticks pass the target 5 and wrap once, so both reached bits are set even
  // though no interrupt is enabled.
  timer_advance(0x10000);  // passes the target and wraps
  EXPECT_EQ(timer_read(mode_addr(0)) & 0x1800, 0x1800u);
  EXPECT_EQ(timer_read(mode_addr(0)) & 0x1800, 0u) << "bits 11 and 12 read once";
  // Out-of-range offsets and addresses.
  EXPECT_EQ(timer_read(kT0 + 0xC), 0u);
  // This address would belong to a fourth counter. It reads as 0, and the write after it must do
  // no harm.
  EXPECT_EQ(timer_read(0x1F801130), 0u);
  timer_write(0x1F801130, 0xFFFF);
}

TEST_F(Timers, ModeWriteZeroesPrescalerRemainderAndTogglePhase) {
  timer_write(mode_addr(0), 0x100);  // dot clock
  // The dot clock ticks once in 5 cycles. Four cycles leave the count at 0 with a remainder of 4,
  // and the fifth completes the tick.
  timer_advance(4);
  uint16_t c[3];
  uint32_t m[3], t[3], f[3];
  uint16_t tg[3];
  timer_state_get(c, m, tg, t, f);
  EXPECT_EQ(c[0], 0);
  EXPECT_EQ(f[0], 4u) << "4 cycles of a /5 clock tick nothing";
  timer_advance(1);
  timer_state_get(c, m, tg, t, f);
  EXPECT_EQ(c[0], 1);
  EXPECT_EQ(f[0], 0u);
  timer_advance(3);
  // Three cycles are waiting in the remainder. The mode write must drop them, or the next tick
  // would come after 2 cycles instead of 5.
  timer_write(mode_addr(0), 0x100);
  timer_state_get(c, m, tg, t, f);
  EXPECT_EQ(f[0], 0u);
  EXPECT_EQ(c[0], 0);
}

// One clock source with the ticks it should give. want_frac is the number of cycles left over that
// do not yet make a tick: 1003 cycles at /5 give 200 ticks and leave 3.
struct SourceCase {
  int counter;
  uint32_t mode;
  int pal;
  uint32_t cycles;
  uint16_t want_count;
  uint32_t want_frac;
};

TEST_F(Timers, ClockSourcesDivideTheSystemClock) {
  const SourceCase cases[] = {
      {0, 0x000, 0, 1000, 1000, 0},       // system clock
      {0, 0x100, 0, 1003, 200, 3},        // dot clock = /5
      {1, 0x100, 0, 2146 * 3 + 7, 3, 7},  // HBlank NTSC
      {1, 0x100, 1, 2157 * 2 + 1, 2, 1},  // HBlank PAL
      {2, 0x200, 0, 8 * 9 + 5, 9, 5},     // clock / 8
      {2, 0x100, 0, 77, 77, 0},           // counter 2 with bit 8 alone: system clock
      {1, 0x200, 0, 50, 50, 0},           // bit 9 means nothing on counter 1
  };
  for (const SourceCase& k : cases) {
    SCOPED_TRACE("counter " + std::to_string(k.counter) + " mode " + std::to_string(k.mode));
    // The HBlank source takes its period from the video standard, 2146 cycles for NTSC and 2157
    // for PAL, so the standard is set before time advances.
    video_set_standard(k.pal);
    timer_reset();
    timer_write(mode_addr(k.counter), k.mode);
    timer_advance(k.cycles);
    uint16_t c[3], tg[3];
    uint32_t m[3], t[3], f[3];
    timer_state_get(c, m, tg, t, f);
    EXPECT_EQ(c[k.counter], k.want_count);
    EXPECT_EQ(f[k.counter], k.want_frac);
  }
}

TEST_F(Timers, TargetAndWrapEvents) {
  struct Case {
    const char* name;
    uint32_t mode;
    uint16_t target;
    uint16_t start;
    uint32_t ticks;
    int want_irqs;
    uint16_t want_count;
  };
  // Mode bits used here: 0x08 resets at the target, 0x10 and 0x20 raise on target and wrap, and
  // 0x40 repeats. With target 100 and reset, 350 ticks give three interrupts and leave 50. A
  // counter that starts on its target must go all the way round to reach it again: 0xFFFF ticks
  // bring 7 only to 6.
  const Case cases[] = {
      {"target irq, reset at target", 0x58, 100, 0, 100, 1, 0},
      {"target irq, runs on", 0x50, 100, 0, 150, 1, 150},
      {"reset at target, repeat", 0x58, 100, 0, 350, 3, 50},
      {"wrap irq not at 0xFFFF", 0x60, 0, 0, 0xFFFF, 0, 0xFFFF},
      {"wrap irq when passing to 0", 0x60, 0, 0, 0x10000, 1, 0},
      {"equal to target: again only after 0x10000", 0x50, 7, 7, 0xFFFF, 0, 6},
      {"equal to target: 0x10000 ticks", 0x50, 7, 7, 0x10000, 1, 7},
      {"target 0 and wrap in one step", 0x70, 0, 0xFFF0, 0x10, 2, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    timer_reset();
    g_i_stat = 0;
    timer_write(target_addr(2), k.target);
    timer_write(mode_addr(2), k.mode);
    // The start value is written last because the mode write has just zeroed the counter.
    timer_write(counter_addr(2), k.start);
    uint64_t before = 0, after = 0;
    // The interrupt count is compared before and after, since timer_reset does not clear it.
    // I_STAT alone would not do: its bit 6 looks the same after one interrupt or three.
    timer_peek(2, nullptr, nullptr, nullptr, &before);
    timer_advance(k.ticks);
    timer_peek(2, nullptr, nullptr, nullptr, &after);
    EXPECT_EQ(int(after - before), k.want_irqs);
    EXPECT_EQ(timer_read(counter_addr(2)), k.want_count);
    EXPECT_EQ((g_i_stat >> 6) & 1, k.want_irqs ? 1u : 0u);
  }
}

TEST_F(Timers, TargetZeroWithWrapReachesTargetFirst) {
  // Reset-at-target with target 0: the target event zeroes the counter before
  // the wrap is seen, so both events happen in the step that crosses 0xFFFF.
  timer_write(target_addr(0), 0);
  timer_write(mode_addr(0), 0x40 | 0x10 | 0x20);
  // Two ticks go from 0xFFFE over 0xFFFF to 0, where the wrap and the target 0 fall together.
  timer_write(counter_addr(0), 0xFFFE);
  uint64_t before = 0, irqs = 0;
  timer_peek(0, nullptr, nullptr, nullptr, &before);  // timer_reset keeps the interrupt counts
  timer_advance(2);
  // Both reached bits are taken from one read, because that read clears them.
  const uint32_t mode = timer_read(mode_addr(0));
  EXPECT_EQ(mode & 0x1800, 0x1800u);
  timer_peek(0, nullptr, nullptr, nullptr, &irqs);
  EXPECT_EQ(irqs - before, 2u);
}

TEST_F(Timers, ToggleModeRaisesOnOddEvents) {
  timer_write(target_addr(1), 10);
  // In toggle mode an event flips bit 10, and the interrupt comes when the bit falls to 0. The
  // mode write leaves it at 1, so events 1, 3 and 5 raise and events 2, 4 and 6 only set it back.
  timer_write(mode_addr(1), 0x08 | 0x10 | 0x40 | 0x80);  // reset at target, irq, repeat, toggle
  for (int event = 1; event <= 6; event++) {
    // I_STAT bits stay set once raised, so they are cleared here to show each event by itself.
    g_i_stat = 0;
    timer_advance(10);
    const bool odd = event % 2 == 1;
    EXPECT_EQ((g_i_stat >> 5) & 1, odd ? 1u : 0u) << "event " << event;
    EXPECT_EQ((timer_read(mode_addr(1)) >> 10) & 1, odd ? 0u : 1u) << "event " << event;
  }
}

TEST_F(Timers, PulseModeLeavesBit10SetAfterRaising) {
  timer_write(target_addr(0), 3);
  timer_write(mode_addr(0), 0x08 | 0x10 | 0x40);
  timer_advance(3);
  EXPECT_EQ(g_i_stat, 1u << 4);
  EXPECT_EQ((timer_read(mode_addr(0)) >> 10) & 1, 1u);
}

TEST_F(Timers, OneShotRaisesOnceUntilTheNextModeWrite) {
  timer_write(target_addr(0), 100);
  // Bit 0x40 is missing, so the mode allows a single interrupt. After it the distance is
  // 0xFFFFFFFF, meaning no event to wait for, although the counter runs on and passes its target
  // ten more times in the next 1000 cycles.
  timer_write(mode_addr(0), 0x08 | 0x10);  // one-shot
  EXPECT_EQ(timer_cycles_to_next_event(0xFF), 100u);
  timer_advance(100);
  EXPECT_EQ(g_i_stat, 1u << 4);
  EXPECT_EQ(timer_cycles_to_next_event(0xFF), 0xFFFFFFFFu);
  g_i_stat = 0;
  timer_advance(1000);
  EXPECT_EQ(g_i_stat, 0u);
  timer_write(mode_addr(0), 0x08 | 0x10);
  EXPECT_EQ(timer_cycles_to_next_event(0xFF), 100u);
}

TEST_F(Timers, NextEventDistances) {
  timer_write(target_addr(0), 50);
  timer_write(mode_addr(0), 0x100 | 0x10 | 0x40);  // dot clock, target irq
  timer_advance(3);                                // frac 3
  // Fifty ticks of 5 cycles, less the 3 already in the remainder, make 247 cycles. The mask uses
  // the I_STAT lines: 0x10, 0x20 and 0x40 stand for counters 0, 1 and 2.
  EXPECT_EQ(timer_cycles_to_next_event(0x10), 50u * 5 - 3);
  EXPECT_EQ(timer_cycles_to_next_event(0x20 | 0x40), 0xFFFFFFFFu) << "counter 0 is outside the mask";
  timer_write(mode_addr(1), 0x100 | 0x20 | 0x40);  // HBlank, wrap irq
  EXPECT_EQ(timer_cycles_to_next_event(0x20), 0x10000u * 2146);
  timer_write(target_addr(2), 0x20);
  timer_write(mode_addr(2), 0x200 | 0x10 | 0x20 | 0x40);  // /8, both; target is nearer
  // The target is 0x20 ticks away and the wrap 0x10000, so the target decides: 32 * 8 = 256
  // cycles. Over all three counters, the 247 of counter 0 is still nearer.
  EXPECT_EQ(timer_cycles_to_next_event(0x40), 0x20u * 8);
  EXPECT_EQ(timer_cycles_to_next_event(0xFF), 50u * 5 - 3) << "the nearest over all counters";
  timer_write(mode_addr(1), 0);  // no irq bits: does not qualify
  timer_write(mode_addr(0), 0);
  timer_write(mode_addr(2), 0);
  EXPECT_EQ(timer_cycles_to_next_event(0xFF), 0xFFFFFFFFu);
}

TEST_F(Timers, ZeroHblankPeriodCountsAsOne) {
  const uint32_t saved = g_hblank_period_cycles;
  // The period is a divisor for the HBlank source. Zero has to behave like 1, so 12 cycles give 12
  // ticks.
  g_hblank_period_cycles = 0;
  timer_write(mode_addr(1), 0x100);
  timer_advance(12);
  EXPECT_EQ(timer_read(counter_addr(1)), 12u);
  g_hblank_period_cycles = saved;
}

TEST_F(Timers, StateRoundTripsAndPeekSamples) {
  timer_write(target_addr(1), 0x99);
  timer_write(mode_addr(1), 0x100 | 0x58 | 0x80);
  // Five HBlanks and 17 cycles leave a count of 5 and a remainder of 17, so the round trip carries
  // a remainder that is not zero.
  timer_advance(2146 * 5 + 17);
  uint16_t c[3], tg[3];
  uint32_t m[3], t[3], f[3];
  timer_state_get(c, m, tg, t, f);
  // The reset wipes the values in between, so a match afterwards can only come from
  // timer_state_set.
  timer_reset();
  timer_state_set(c, m, tg, t, f);
  uint16_t c2[3], tg2[3];
  uint32_t m2[3], t2[3], f2[3];
  timer_state_get(c2, m2, tg2, t2, f2);
  for (int n = 0; n < 3; n++) {
    EXPECT_EQ(c[n], c2[n]);
    EXPECT_EQ(m[n], m2[n]);
    EXPECT_EQ(tg[n], tg2[n]);
    EXPECT_EQ(t[n], t2[n]);
    EXPECT_EQ(f[n], f2[n]);
  }
  uint16_t counter = 0, target = 0;
  uint32_t mode = 0;
  timer_peek(1, &counter, &target, &mode, nullptr);
  EXPECT_EQ(counter, 5);
  EXPECT_EQ(target, 0x99);
  EXPECT_EQ(mode & 0x3FF, 0x1D8u);
  timer_peek(3, &counter, &target, &mode, nullptr);  // ignored
}

TEST_F(Timers, HblankFrameStepTicksOncePerLine) {
  timer_write(mode_addr(1), 0x100);
  timer_write(mode_addr(0), 0x100);
  timer_write(mode_addr(2), 0x200);
  // One frame step gives counter 1 its 263 NTSC lines. Counter 0 on the dot clock gets nothing,
  // and counter 2 gets 800 / 8 = 100.
  timer_hblank_frame_step(800);
  EXPECT_EQ(timer_read(counter_addr(1)), 263u);
  EXPECT_EQ(timer_read(counter_addr(0)), 0u);
  EXPECT_EQ(timer_read(counter_addr(2)), 100u);
}

TEST_F(Timers, VideoStandardSwitches) {
  // The number of changes runs on across tests, so only the difference counts. Setting the same
  // standard twice must add one, not two.
  const uint32_t changes = video_standard_changes();
  EXPECT_EQ(video_set_standard(1), 1);
  EXPECT_EQ(video_set_standard(1), 0);
  EXPECT_EQ(video_standard_changes(), changes + 1);
  EXPECT_EQ(video_is_pal(), 1);
  // A 50th of a second at 33868800 Hz; NTSC below has a 60th, 564480. The line counts are the
  // whole HBlanks that fit: 677376 / 2157 gives 314 and 564480 / 2146 gives 263.
  EXPECT_EQ(g_vblank_period_cycles, 677376u);
  EXPECT_EQ(g_hblank_period_cycles, 2157u);
  EXPECT_EQ(g_lines_per_frame, 314u);
  EXPECT_EQ(video_set_standard(0), 1);
  EXPECT_EQ(g_vblank_period_cycles, 564480u);
  EXPECT_EQ(g_hblank_period_cycles, 2146u);
  EXPECT_EQ(g_lines_per_frame, 263u);
}

TEST_F(Timers, VblankPeriodsAndOrderOfWork) {
  for (int pal : {0, 1}) {
    SCOPED_TRACE(pal ? "PAL" : "NTSC");
    video_set_standard(pal);
    vblank_counter_set(0);
    g_calls.clear();
    audio_set_pump_callback(fake_pump);
    const uint32_t period = pal ? 677376 : 564480;
    EXPECT_EQ(vblank_cycles_to_next(), period);
    g_i_stat = 0;
    // One cycle short of the period nothing may happen yet; the single cycle that follows does all
    // the work.
    vblank_advance(period - 1);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(vblank_cycles_to_next(), 1u);
    const uint64_t raises = g_vblank_paced_raises;
    vblank_advance(1);
    EXPECT_EQ(g_vblank_paced_raises, raises + 1);
    EXPECT_EQ(vblank_counter_get(), 0u);
    // The order is part of the contract: the interrupt bit is already set when the GPU hook runs,
    // and the audio pump comes last.
    const std::vector<std::string> want{"visits", "gpu_vblank i_stat=1", "overclock", "pump 0,0"};
    EXPECT_EQ(g_calls, want);
  }
}

TEST_F(Timers, NoVblankInsideAnInterruptHandler) {
  g_in_irq = 1;
  // Five periods pass inside the handler. They are held back rather than lost: the distance is 0,
  // and the first service after the handler delivers five.
  vblank_advance(564480 * 5);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(vblank_cycles_to_next(), 0u);
  g_in_irq = 0;
  vblank_service();
  EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), "overclock"), 5);
}

TEST_F(Timers, CardTransactionHoldsVblankForTenQuietPeriods) {
  g_card_busy = 1;
  // The port keeps making progress: nothing is delivered however long it runs.
  for (int i = 0; i < 30; i++) {
    // A new sequence number counts as progress on the port and restarts the quiet time.
    g_sio_seq++;
    // vblank_advance is told the cycles but does not move the guest clock, so the test moves it by
    // the same amount first.
    g_guest_cycles += 564480;
    vblank_advance(564480);
  }
  EXPECT_TRUE(g_calls.empty());
  // Silence: held until 10 periods have passed since the last activity.
  g_guest_cycles += 564480 * 9;
  vblank_advance(564480 * 9);
  EXPECT_TRUE(g_calls.empty());
  g_guest_cycles += 564480;
  vblank_advance(564480);
  // 30 busy periods, 9 quiet ones and the tenth that ends the hold make 40, and none of them is
  // dropped.
  EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), "overclock"), 40) << "all due VBlanks in one call";
  EXPECT_EQ(vblank_counter_get(), 0u);
}

TEST_F(Timers, CauseBit10MirrorsPendingEnabledLines) {
  // Has each bit set except bit 10, so a sync that touched another CAUSE bit would show.
  uint32_t cause = 0xFFFFFBFF;
  irq_set_cause_ptr(&cause);
  EXPECT_EQ(cause, 0xFFFFFBFFu);
  struct Case {
    uint32_t stat, mask;
    bool want;
  };
  const Case cases[] = {{0, 0x7FF, false},     {1, 1, true},         {4, 1, false},
                        {0x800, 0x800, false}, {0x400, 0x7FF, true}, {0x7FF, 0, false}};
  for (const Case& k : cases) {
    g_i_stat = k.stat;
    g_i_mask = k.mask;
    irq_sync_cause();
    EXPECT_EQ((cause >> 10) & 1, k.want ? 1u : 0u) << std::hex << k.stat << " " << k.mask;
    EXPECT_EQ(cause | 0x400, 0xFFFFFFFFu) << "other CAUSE bits untouched";
  }
  g_i_stat = 0;
  g_i_mask = 1u << IRQ_DMA;
  // Raising a line must update CAUSE by itself, without a call to irq_sync_cause.
  irq_raise(IRQ_DMA, 0x7F);
  EXPECT_EQ(g_i_stat, 8u);
  EXPECT_EQ(cause & 0x400, 0x400u);
  irq_raise(IRQ_SPU + 32, 0);  // the line is taken modulo 32
  EXPECT_EQ(g_i_stat, 8u | (1u << 9));
}

TEST_F(Timers, SpuSampleClock) {
  spu_sample_events_switch_reset();
  g_spucnt = 0x40;
  EXPECT_EQ(spu_sample_event_cycles(), 0xFFFFFFFFu) << "no pump registered";
  audio_set_pump_callback(fake_pump);
  // A sample lasts 33868800 / 44100 = 768 cycles. Five cycles into one, 763 remain; exactly on a
  // boundary the next event is a full 768 away, not 0.
  g_guest_cycles = 768 * 10 + 5;
  EXPECT_EQ(spu_sample_event_cycles(), 763u);
  g_guest_cycles = 768 * 10;
  EXPECT_EQ(spu_sample_event_cycles(), 768u);
  spu_sample_event_service();
  EXPECT_EQ(g_pump_calls, 1);
  g_guest_cycles += 1;
  spu_sample_event_service();
  EXPECT_EQ(g_pump_calls, 1) << "only on a sample boundary";

  g_spucnt = 0;
  // On a sample boundary again, but with the SPU interrupt bit 0x40 off in SPUCNT there is no
  // event and the pump stays idle.
  g_guest_cycles = 768 * 11;
  EXPECT_EQ(spu_sample_event_cycles(), 0xFFFFFFFFu);
  spu_sample_event_service();
  EXPECT_EQ(g_pump_calls, 1);

  g_spucnt = 0x40;
  // Only the exact text "0" turns the events off; "00" and an empty value leave them on. The
  // switch is reset in each pass so that the new value is read.
  for (const char* value : {"0", "00", ""}) {
    setenv("PSX_SPU_SAMPLE_EVENTS", value, 1);
    spu_sample_events_switch_reset();
    const bool off = std::string(value) == "0";
    EXPECT_EQ(spu_sample_event_cycles() == 0xFFFFFFFFu, off) << '"' << value << '"';
  }
}

}  // namespace
