// The execution gate: every gated switch keeps its bit through every way the
// runtime writes it, so the inline paths that read only the gate see what the
// switches say.
#include "core/exec_gate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "core/dispatch.h"
#include "core/env.h"
#include "core/units.h"
#include "diag/recorders.h"
#include "gpu/gpu.h"
#include "psx_runtime.h"

namespace {

// Every switch with values that matter to its bit: 0, 1, the unread -1, the
// unit scale and its neighbours, the pending flag's other bits.
template <typename T, uint32_t Bit>
void poke(ExecGateSwitch<T, Bit>& sw, std::mt19937& rng) {
  // The cast to T narrows the larger values where T is small: in an 8-bit T, 0x10000 and 0x8000
  // become 0, 0x10001 becomes 1, and -1 and 0xFFFF both become 0xFF.
  static const int64_t kValues[] = {0, 1, 2, 3, -1, 0x10000, 0xFFFF, 0x10001, 0x8000};
  const T v = static_cast<T>(kValues[rng() % (sizeof kValues / sizeof kValues[0])]);
  // Each operator is a separate way to write the switch, so each has to bring the gate along. The
  // operators work on whatever earlier steps left behind, so ++ on a signed switch holding -1
  // lands on 0.
  switch (rng() % 8) {
    case 0:
      sw = v;
      break;
    case 1:
      ++sw;
      break;
    case 2:
      --sw;
      break;
    case 3:
      sw++;
      break;
    case 4:
      sw--;
      break;
    case 5:
      sw += v;
      break;
    case 6:
      sw |= v;
      break;
    default:
      sw &= v;
      break;
  }
}

// Needs only an address that differs from gpu_run_deferred_frame_callback; this file stores it in
// the slot and never calls it.
void other_frame_work() {}

// The frame-work slot: its own writes, the whole table's, and a copy's,
// which must leave the live table's bit alone.
void poke_frame_slot(std::mt19937& rng) {
  const FrameWorkUnit::Fn fn = rng() % 2 ? &gpu_run_deferred_frame_callback : &other_frame_work;
  switch (rng() % 4) {
    case 0:
      g_core_units.gpu_run_deferred_frame_callback = fn;
      break;
    case 1: {
      // The edit to t must not count yet; the live slot changes only when the whole table is
      // assigned back.
      CoreUnitOps t = g_core_units;
      t.gpu_run_deferred_frame_callback = fn;
      g_core_units = t;
      break;
    }
    case 2: {
      CoreUnitOps t = g_core_units;
      t.gpu_run_deferred_frame_callback = fn;
      // Tries the whole-table assignment on the copy too. g_core_units is not written on this
      // path, so a bit that moves here was driven by the wrong table.
      t = core_units_default();
      break;
    }
    default:
      g_core_units = core_units_default();
      break;
  }
}

// Words that share a bit with others (I_STAT and I_MASK, the render
// window's bounds, the game-entry state): values 0 and single bits.
template <typename Rule>
void poke_linked(WatchedWord<Rule>& w, std::mt19937& rng) {
  // Yields one of bits 0 to 10, that is 1 to 0x400. With so few candidates, words poked in
  // separate steps often hold the same bit, which matters where a gate bit depends on two words
  // together.
  const uint32_t v = 1u << (rng() % 11);
  switch (rng() % 4) {
    case 0:
      w = rng() % 2 ? v : 0u;
      break;
    case 1:
      w |= v;
      break;
    case 2:
      w &= ~v;
      break;
    default:
      w ^= v;
      break;
  }
}

// The dispatcher's own ways to the render window and the game-entry state.
void poke_dispatch_state(std::mt19937& rng) {
  // Either 0 or a word-aligned address from 0x80010000 to 0x8001FFFC: a draw ending in 0x1237 is
  // masked to 0x1234 and gives 0x80011234.
  const uint32_t a = rng() % 2 ? 0u : 0x80010000u + (static_cast<uint32_t>(rng()) & 0xFFFCu);
  switch (rng() % 4) {
    case 0:
      // Each bound is zeroed by its own draw, so windows with only one bound set turn up as well
      // as full and empty ones.
      render_window_set(rng() % 2 ? a : 0u, rng() % 2 ? a + 0x100u : 0u);
      break;
    case 1:
      game_entry_arm(a);
      break;
    case 2:
      game_entry_set(static_cast<int>(rng() % 2));
      break;
    default:
      g_render_window[0] = g_render_window[1] = 0;
      break;
  }
}

// Takes the values when constructed and writes them back when destroyed, also when a failed ASSERT
// leaves the test early. The restore goes through the same assignments the tests exercise, so the
// gate follows it. A switch that a test starts to change needs both a member here and a line in
// the destructor.
struct Saved {
  CoreUnitOps units = g_core_units;
  int32_t sandbox = g_event_step_suppressed, conservative = g_event_step_conservative, replay = g_ovl_verify_replaying,
          device = g_device_service_active, idle = g_idle_skip_enabled, pgxp = pgxp_tracking_active,
          icache = g_icache_enabled, load_delay = g_load_delay_enabled, verify = g_ovl_verify_mode,
          shard = g_data_shard_recording;
  uint32_t scale = g_cycle_scale, slice = g_precise_slice_enabled, lockstep = g_lockstep_func_live;
  uint8_t frame = g_frame_callback_pending, irq = g_irq_context, sw = g_switch_pending;
  uint32_t i_stat = g_i_stat, i_mask = g_i_mask;
  uint32_t window_lo = g_render_window[0], window_hi = g_render_window[1];
  uint32_t entry_pc = g_game_entry_pc, entered = g_game_entered;
  // The parity trace is saved and restored through its functions, the same way the test switches
  // it.
  int parity = parity_trace_enabled();
  ~Saved() {
    parity_trace_enable(parity);
    g_render_window[0] = window_lo;
    g_render_window[1] = window_hi;
    g_game_entry_pc = entry_pc;
    g_game_entered = entered;
    g_core_units = units;
    g_i_stat = i_stat;
    g_i_mask = i_mask;
    g_event_step_suppressed = sandbox;
    g_event_step_conservative = conservative;
    g_ovl_verify_replaying = replay;
    g_device_service_active = device;
    g_idle_skip_enabled = idle;
    pgxp_tracking_active = pgxp;
    g_icache_enabled = icache;
    g_load_delay_enabled = load_delay;
    g_ovl_verify_mode = verify;
    g_data_shard_recording = shard;
    g_cycle_scale = scale;
    g_precise_slice_enabled = slice;
    g_lockstep_func_live = lockstep;
    g_frame_callback_pending = frame;
    g_irq_context = irq;
    g_switch_pending = sw;
  }
};

TEST(ExecGate, StartsAsTheSwitchesStartAndFollowsEveryWrite) {
  // Nothing in this binary has run yet, so the gate still holds its start
  // value, which must be what the switches' start values say.
  EXPECT_EQ(g_exec_gate, exec_gate_expected());
  Saved saved;
  // A fixed seed, so that a failing run can be repeated and its step number still means something.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Cases 0 to 14 and 16 to 23 are listed, which leaves only 15 to the default. A new switch
    // needs a larger modulus as well as its case.
    switch (rng() % 24) {
      case 23:
        parity_trace_enable(static_cast<int>(rng() % 2));
        break;
      case 17:
        poke_linked(g_i_stat, rng);
        break;
      case 18:
        poke_linked(g_i_mask, rng);
        break;
      case 19:
        poke_linked(g_render_window[rng() % 2], rng);
        break;
      case 20:
        poke_linked(g_game_entry_pc, rng);
        break;
      case 21:
        poke_linked(g_game_entered, rng);
        break;
      case 22:
        poke_dispatch_state(rng);
        break;
      case 16:
        poke_frame_slot(rng);
        break;
      case 0:
        poke(g_event_step_suppressed, rng);
        break;
      case 1:
        poke(g_event_step_conservative, rng);
        break;
      case 2:
        poke(g_ovl_verify_replaying, rng);
        break;
      case 3:
        poke(g_device_service_active, rng);
        break;
      case 4:
        poke(g_cycle_scale, rng);
        break;
      case 5:
        poke(g_frame_callback_pending, rng);
        break;
      case 6:
        poke(g_irq_context, rng);
        break;
      case 7:
        poke(g_switch_pending, rng);
        break;
      case 8:
        poke(g_idle_skip_enabled, rng);
        break;
      case 9:
        poke(pgxp_tracking_active, rng);
        break;
      case 10:
        poke(g_precise_slice_enabled, rng);
        break;
      case 11:
        poke(g_icache_enabled, rng);
        break;
      case 12:
        poke(g_load_delay_enabled, rng);
        break;
      case 13:
        poke(g_ovl_verify_mode, rng);
        break;
      case 14:
        poke(g_data_shard_recording, rng);
        break;
      default:
        poke(g_lockstep_func_live, rng);
        break;
    }
    // Compared after every single write, because a later write could put a stale bit right again
    // and hide the step that missed it. ASSERT stops at the first mismatch, so i names the write
    // to look at.
    ASSERT_EQ(g_exec_gate, exec_gate_expected()) << "after step " << i;
  }
}

TEST(ExecGate, AnEnvironmentResetMakesAGatedSwitchUnreadThroughItsGate) {
  Saved saved;
  setenv("PSX_LOAD_DELAY", "1", 1);
  // Forces the next env_cached_flag call to look at the environment instead of answering from a
  // value cached earlier.
  g_load_delay_enabled = ENV_UNREAD;
  EXPECT_EQ(env_cached_flag(g_load_delay_enabled, "PSX_LOAD_DELAY", ENV_ON_UNLESS_ZERO), 1);
  EXPECT_EQ(g_exec_gate & EXEC_GATE_LOAD_DELAY_OFF, 0u);
  env_cache_reset();
  EXPECT_EQ(g_load_delay_enabled, ENV_UNREAD);
  // The bit stands for off or not yet read. Code that tests only the gate therefore cannot take an
  // unread setting for one that is on.
  EXPECT_NE(g_exec_gate & EXEC_GATE_LOAD_DELAY_OFF, 0u);
  // Set while the switch is unread; a value already cached would hide the change until the next
  // reset.
  setenv("PSX_LOAD_DELAY", "0", 1);
  EXPECT_EQ(env_cached_flag(g_load_delay_enabled, "PSX_LOAD_DELAY", ENV_ON_UNLESS_ZERO), 0);
  EXPECT_NE(g_exec_gate & EXEC_GATE_LOAD_DELAY_OFF, 0u);
  // The variable goes before the reset, so that a later read cannot pick up this test's value.
  // Saved then puts back the switches it holds.
  unsetenv("PSX_LOAD_DELAY");
  env_cache_reset();
  EXPECT_EQ(g_exec_gate, exec_gate_expected());
}

}  // namespace
