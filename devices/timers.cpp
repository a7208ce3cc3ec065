/*
 * Turns elapsed CPU cycles into root counter ticks, VBlank interrupts and audio pump calls.
 * timer_advance converts cycles to ticks, step_counter walks a counter from one target or wrap to
 * the next, and counter_event and signal turn those hits into interrupts before publish copies the
 * result to atomics. VBlank time collects separately in g_vblank_counter, and vblank_service pays
 * it out one period at a time unless an interrupt context or a busy card holds it back. Queries
 * such as timer_cycles_to_next_event tell a caller how far time may run before the next event.
 * Several device calls go through the replaceable table g_links.
 */
#include "devices/timers.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/cycles.h"
#include "core/events.h"
#include "core/overclock.h"
#include "core/hooks/device_services.h"
#include "devices/irq.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "devices/hooks/gpu_ports.h"
#include "core/hooks/overlay_runtime.h"
#include "psx_runtime.h"

uint32_t g_vblank_period_cycles = NTSC_VBLANK_PERIOD;
uint32_t g_hblank_period_cycles = 2146;
uint32_t g_lines_per_frame = 263;
uint32_t g_video_pal = 0;
uint32_t g_vblank_counter = 0;
uint64_t g_vblank_paced_raises = 0;
uint64_t g_vblank_delivered = 0;
uint64_t g_vblank_cycle_stamp = 0;
uint32_t g_vblank_sio_snapshot = 0;

namespace {

constexpr uint32_t kTimerBase = 0x1F801100;
constexpr uint32_t kTimerEnd = 0x1F801130;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint16_t kEventRingEnq = 9;
constexpr uint16_t kEventRingDeq = 10;
constexpr uint16_t kEventRingIstatRaise = 3;

RootCounter g_counters[3];
// Cycles that did not yet make a whole tick, carried into the next advance. With a divisor of 5, 7
// cycles give one tick and leave 2 here.
uint32_t g_frac[3];
uint64_t g_irq_count[3];

// What the watchdog thread may sample; published after every change.
struct PeekMirror {
  // Relaxed atomics keep each field whole but do not tie the fields together, so a sample may mix
  // values from two publishes.
  std::atomic<uint16_t> counter{0};
  std::atomic<uint16_t> target{0};
  std::atomic<uint32_t> mode{0};
  std::atomic<uint64_t> irq_count{0};
};
PeekMirror g_peek[3];

uint32_t g_standard_changes = 0;

AudioPumpFn g_audio_pump_fn = nullptr;
// -1 means the environment has not been read yet; afterwards it holds 0 or 1.
int g_sample_events_switch = -1;

uint32_t real_sio_activity_seq() {
  return sio_activity_seq();
}
int real_sio_card_busy() {
  return sio_card_busy();
}
int real_irq_context_active() {
  return irq_context_active() ? 1 : 0;
}
void real_gpu_vblank() {
  gpu_vblank();
}
void real_overclock_eval() {
  overclock_conditions_eval();
}
// The safe point's per-VBlank visit counter is not offered by the execution
// core yet.
void real_visits_clear() {}
uint16_t real_spu_get_ctrl() {
  return spu_get_ctrl();
}

// Entries are matched to the members of TimerLinks by position. The three void functions share a
// signature, so swapping them would still compile.
constexpr TimerLinks kDefaultLinks{real_sio_activity_seq, real_sio_card_busy, real_irq_context_active, real_gpu_vblank,
                                   real_overclock_eval,   real_visits_clear,  real_spu_get_ctrl};
TimerLinks g_links = kDefaultLinks;

void publish(int n) {
  g_peek[n].counter.store(g_counters[n].counter, std::memory_order_relaxed);
  g_peek[n].target.store(g_counters[n].target, std::memory_order_relaxed);
  g_peek[n].mode.store(g_counters[n].mode, std::memory_order_relaxed);
  g_peek[n].irq_count.store(g_irq_count[n], std::memory_order_relaxed);
}

// Cycles per tick of counter n under its current source.
uint32_t divisor_of(int n) {
  const uint32_t mode = g_counters[n].mode;
  if (n == 0 && (mode & 0x100)) return 5;
  // The fallback to 1 keeps timer_advance from dividing by zero.
  if (n == 1 && (mode & 0x100)) return g_hblank_period_cycles ? g_hblank_period_cycles : 1;
  if (n == 2 && (mode & 0x200)) return 8;
  return 1;
}

uint32_t distance_to_target(const RootCounter& c) {
  // Masking to 16 bits handles a target that lies beyond the wrap: counter 0xFFF0 and target 0x10
  // are 0x20 ticks apart. A counter already on its target has a full lap of 0x10000 to go, so the
  // same hit is not reported twice.
  const uint32_t d = (uint32_t(c.target) - uint32_t(c.counter)) & 0xFFFF;
  return d ? d : 0x10000;
}

void signal(int n) {
  RootCounter& c = g_counters[n];
  // Without bit 0x80 every event raises the interrupt, and bit 0x400 is low only while irq_raise
  // runs. With it, events alternate: the first after a mode write clears 0x400 and raises, the
  // second only sets 0x400 again.
  if (!(c.mode & 0x80)) {
    c.mode &= ~0x400u;
    irq_raise(4 + n, n);
    c.mode |= 0x400u;
  } else {
    c.toggle_phase ^= 1;
    if (c.toggle_phase) {
      c.mode &= ~0x400u;
      irq_raise(4 + n, n);
    } else {
      c.mode |= 0x400u;
    }
  }
  // Without the repeat bit 0x40 the counter fires once: dropping both enable bits makes
  // counter_event ignore later hits until the mode is set again.
  if (!(c.mode & 0x40)) c.mode &= ~0x70u;
}

void counter_event(int n, uint32_t enable_bit) {
  RootCounter& c = g_counters[n];
  if (!(c.mode & enable_bit)) return;
  // Counts enabled events, including those on which toggle mode raises no interrupt.
  g_irq_count[n]++;
  signal(n);
  event_ring_push_value(kEventRingDeq, uint8_t(0x18 + n), c.counter);
}

void step_counter(int n, uint32_t ticks) {
  RootCounter& c = g_counters[n];
  // Each pass stops at the nearer of target and wrap, so a large step skips no event. With counter
  // 5, target 10, bit 0x08 set and 12 ticks, the first pass takes 5 ticks, hits the target and
  // resets to 0; the second takes the remaining 7.
  while (ticks) {
    const uint32_t to_target = distance_to_target(c);
    const uint32_t to_wrap = 0x10000u - c.counter;
    uint32_t step = ticks;
    if (to_target < step) step = to_target;
    if (to_wrap < step) step = to_wrap;
    const uint32_t sum = uint32_t(c.counter) + step;
    c.counter = uint16_t(sum & 0xFFFF);
    // The reached flag is set even when the interrupt is disabled. The event runs before the reset
    // so that the ring records the counter value at the hit.
    if (step == to_target) {
      c.mode |= 0x800;
      counter_event(n, 0x10);
      if (c.mode & 0x08) c.counter = 0;
    }
    // Tests the saved sum, since the counter itself has already become 0. With target 0 both
    // blocks run in the same pass.
    if (sum == 0x10000) {
      c.mode |= 0x1000;
      counter_event(n, 0x20);
    }
    ticks -= step;
  }
}

bool sample_events_on() {
  if (g_sample_events_switch < 0) {
    const char* v = std::getenv("PSX_SPU_SAMPLE_EVENTS");
    g_sample_events_switch = (v && std::strcmp(v, "0") == 0) ? 0 : 1;
  }
  return g_sample_events_switch == 1;
}

}  // namespace

TimerLinks& timer_links() {
  return g_links;
}
const TimerLinks& timer_links_default() {
  return kDefaultLinks;
}

// ---------------------------------------------------------------- registers

uint32_t timer_read(uint32_t address) {
  if (address < kTimerBase || address >= kTimerEnd) return 0;
  // Each counter owns 16 bytes: 0x1F801124 selects counter 2, offset 4.
  const int n = int((address - kTimerBase) >> 4);
  RootCounter& c = g_counters[n];
  switch (address & 0xF) {
    case 0:
      return c.counter;
    case 4: {
      const uint32_t mode = c.mode;
      // Reading the mode acknowledges the two reached flags; the caller still gets them in the
      // value saved before.
      c.mode &= ~0x1800u;
      publish(n);
      return mode;
    }
    case 8:
      return c.target;
    default:
      return 0;
  }
}

void timer_write(uint32_t address, uint32_t value) {
  if (address < kTimerBase || address >= kTimerEnd) return;
  const int n = int((address - kTimerBase) >> 4);
  RootCounter& c = g_counters[n];
  switch (address & 0xF) {
    case 0:
      c.counter = uint16_t(value);
      break;
    case 4:
      // A mode write restarts the counter: reached flags, count, toggle phase and leftover cycles
      // all go, and bit 0x400 starts high.
      c.mode = (value & 0x3FF) | 0x400;
      c.counter = 0;
      c.toggle_phase = 0;
      g_frac[n] = 0;
      event_ring_push_value(kEventRingEnq, uint8_t(0x18 + n), c.target);
      break;
    case 8:
      c.target = uint16_t(value);
      break;
    default:
      return;
  }
  publish(n);
}

// ---------------------------------------------------------------- advance

void timer_advance(uint32_t cycles) {
  if (!cycles) return;
  for (int n = 0; n < 3; n++) {
    const uint32_t mode = g_counters[n].mode;
    uint64_t ticks;
    if ((n == 0 || n == 1) && (mode & 0x100)) {
      const uint32_t div = divisor_of(n);
      const uint64_t total = uint64_t(g_frac[n]) + cycles;
      ticks = total / div;
      g_frac[n] = uint32_t(total % div);
    } else if (n == 2 && (mode & 0x200)) {
      const uint64_t total = uint64_t(g_frac[n]) + cycles;
      ticks = total >> 3;
      g_frac[n] = uint32_t(total & 7);
    } else {
      ticks = cycles;
    }
    // Only g_frac has changed here, and it is not mirrored, so there is nothing to publish.
    if (!ticks) continue;
    step_counter(n, uint32_t(ticks));
    publish(n);
  }
}

uint32_t timer_cycles_to_next_event(uint32_t mask) {
  uint32_t best = kNone;
  for (int n = 0; n < 3; n++) {
    const RootCounter& c = g_counters[n];
    if (!(mask & (0x10u << n)) || !(c.mode & 0x30)) continue;
    uint32_t ticks = 0xFFFFFFFFu;
    if (c.mode & 0x10) ticks = distance_to_target(c);
    if (c.mode & 0x20) {
      const uint32_t wrap = 0x10000u - c.counter;
      if (wrap < ticks) ticks = wrap;
    }
    const uint64_t product = uint64_t(ticks) * divisor_of(n);
    // Cycles already saved up shorten the wait: 3 ticks at divisor 8 with 5 left over need 24 - 5
    // = 19 cycles. The guard stops the subtraction from wrapping below zero.
    const uint64_t cyc = g_frac[n] >= product ? 0 : product - g_frac[n];
    // Clamped one below kNone, so a very distant event is not mistaken for no event.
    const uint32_t clamped = cyc > 0xFFFFFFFEull ? 0xFFFFFFFEu : uint32_t(cyc);
    if (clamped < best) best = clamped;
  }
  return best;
}

// One frame tick by tick: counter 1 in HBlank mode steps once per line, the dot
// clock stands still, and everything else counts cycles.
void timer_hblank_frame_step(uint32_t cycles) {
  for (int n = 0; n < 3; n++) {
    const uint32_t mode = g_counters[n].mode;
    uint32_t ticks;
    if (n == 1 && (mode & 0x100)) {
      ticks = g_lines_per_frame;
    } else if (n == 0 && (mode & 0x100)) {
      ticks = 0;
    } else if (n == 2 && (mode & 0x200)) {
      ticks = cycles / 8;
    } else {
      ticks = cycles;
    }
    for (uint32_t i = 0; i < ticks; i++) step_counter(n, 1);
    publish(n);
  }
}

void timer_reset() {
  std::memset(g_counters, 0, sizeof g_counters);
  std::memset(g_frac, 0, sizeof g_frac);
  for (int n = 0; n < 3; n++) publish(n);
}

void timer_state_get(uint16_t counts[3], uint32_t modes[3], uint16_t targets[3], uint32_t toggles[3],
                     uint32_t fracs[3]) {
  for (int n = 0; n < 3; n++) {
    counts[n] = g_counters[n].counter;
    modes[n] = g_counters[n].mode;
    targets[n] = g_counters[n].target;
    toggles[n] = g_counters[n].toggle_phase;
    fracs[n] = g_frac[n];
  }
}

void timer_state_set(const uint16_t counts[3], const uint32_t modes[3], const uint16_t targets[3],
                     const uint32_t toggles[3], const uint32_t fracs[3]) {
  // Stores the fields directly instead of going through timer_write, whose mode write would clear
  // the count, phase and leftover cycles.
  for (int n = 0; n < 3; n++) {
    g_counters[n].counter = counts[n];
    g_counters[n].mode = modes[n];
    g_counters[n].target = targets[n];
    g_counters[n].toggle_phase = toggles[n];
    g_frac[n] = fracs[n];
    publish(n);
  }
}

void timer_peek(uint32_t n, uint16_t* counter, uint16_t* target, uint32_t* mode, uint64_t* irq_count) {
  // An index above 2 leaves the outputs untouched; null outputs are skipped.
  if (n > 2) return;
  if (counter) *counter = g_peek[n].counter.load(std::memory_order_relaxed);
  if (target) *target = g_peek[n].target.load(std::memory_order_relaxed);
  if (mode) *mode = g_peek[n].mode.load(std::memory_order_relaxed);
  if (irq_count) *irq_count = g_peek[n].irq_count.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------- video standard

int video_set_standard(int pal) {
  const uint32_t want = pal ? 1 : 0;
  // Returns 1 only on a real change, so repeated calls do not inflate the change count. Progress
  // in g_vblank_counter is kept across a switch.
  if (want == g_video_pal) return 0;
  g_video_pal = want;
  g_vblank_period_cycles = want ? PAL_VBLANK_PERIOD : NTSC_VBLANK_PERIOD;
  g_hblank_period_cycles = want ? 2157 : 2146;
  g_lines_per_frame = want ? 314 : 263;
  g_standard_changes++;
  return 1;
}

int video_is_pal() {
  return int(g_video_pal);
}
uint32_t video_standard_changes() {
  return g_standard_changes;
}

// ---------------------------------------------------------------- VBlank

void vblank_advance(uint32_t cycles) {
  g_vblank_counter += cycles;
  vblank_service();
}

uint32_t vblank_cycles_to_next() {
  // Stays 0 while a due VBlank is being held back.
  return g_vblank_counter >= g_vblank_period_cycles ? 0 : g_vblank_period_cycles - g_vblank_counter;
}

uint32_t vblank_counter_get() {
  return g_vblank_counter;
}
void vblank_counter_set(uint32_t value) {
  g_vblank_counter = value;
}

void vblank_hold_tracking_reset() {
  // Starts the quiet time afresh, so serial activity from before this call no longer counts
  // towards the hold.
  g_vblank_sio_snapshot = g_links.sio_activity_seq();
  g_vblank_cycle_stamp = cycle_now();
}

void vblank_service() {
  const uint32_t seq = g_links.sio_activity_seq();
  // Runs before the early return below, so serial activity inside an interrupt context also
  // restarts the quiet time.
  if (seq != g_vblank_sio_snapshot) {
    g_vblank_sio_snapshot = seq;
    g_vblank_cycle_stamp = cycle_now();
  }
  // The counter is left alone, so the VBlank is postponed rather than lost.
  if (g_links.irq_context_active()) return;
  while (g_vblank_counter >= g_vblank_period_cycles) {
    if (g_links.sio_card_busy()) {
      const uint64_t now = cycle_now();
      const uint64_t quiet = now > g_vblank_cycle_stamp ? now - g_vblank_cycle_stamp : 0;
      // A busy card holds the VBlank only until the serial port has been silent for ten periods;
      // then it goes out even though the card still reports busy.
      if (quiet < uint64_t(g_vblank_period_cycles) * 10) return;
    }
    // Subtracting instead of zeroing keeps the remainder: 2.5 periods give two VBlanks and leave
    // half a period, provided no hold steps in between.
    g_vblank_counter -= g_vblank_period_cycles;
    g_links.safepoint_vblank_visits_clear();
    const uint64_t now = cycle_now();
    event_ring_push_value(kEventRingDeq, 0x10, uint32_t(now));
    event_ring_push_value(kEventRingEnq, 0x10, uint32_t(now + g_vblank_period_cycles));
    irq_raise(IRQ_VBLANK, 0);
    g_vblank_paced_raises++;
    event_ring_push(kEventRingIstatRaise, 0);
    g_links.gpu_vblank();
    g_links.overclock_conditions_eval();
    if (g_audio_pump_fn) g_audio_pump_fn(0, 0);
  }
}

// ---------------------------------------------------------------- audio pump / sample clock

void audio_set_pump_callback(AudioPumpFn fn) {
  g_audio_pump_fn = fn;
}

void spu_sample_events_switch_reset() {
  g_sample_events_switch = -1;
}

uint64_t devices_quiet_until(uint64_t synced) {
  // 0 means no quiet span can be promised; otherwise the CD-ROM alone sets the limit.
  if (!sio_timing_quiet() || !dma_timing_quiet()) return 0;
  return cdrom_quiet_until(synced);
}

uint32_t spu_sample_event_cycles() {
  if (!sample_events_on() || !g_audio_pump_fn) return kNone;
  if (!(g_links.spu_get_ctrl() & 0x40)) return kNone;
  // The result lies in 1 to 768. At cycle 1000 it is 768 - 232 = 536, leading to cycle 1536;
  // exactly on a boundary it is 768, pointing to the next one.
  return 768 - uint32_t(cycle_now() % 768);
}

void spu_sample_event_service() {
  if (!sample_events_on() || !g_audio_pump_fn) return;
  // Pumps only on an exact multiple of 768, so the caller has to stop at the cycle
  // spu_sample_event_cycles announced.
  if ((g_links.spu_get_ctrl() & 0x40) && cycle_now() % 768 == 0) g_audio_pump_fn(0, 0);
}
