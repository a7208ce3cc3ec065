/*
 * Gives core tests a fake set of device units and a known machine state. SetUp saves the current
 * unit table, installs one whose entries log calls and answer from g_script, then resets the
 * environment switches, counters, memory and CPU context. Tests fill in g_script to decide what
 * reads return and when timer events fall, and afterwards inspect what was recorded. TearDown puts
 * the saved table back and undoes state that would otherwise reach the next test.
 */
#include "core_fixture.h"

#include <cstdlib>
#include <cstring>
#include <ostream>

#include "core/exec_links.h"
#include "core/mod_regions.h"

namespace coretest {

// Shared by every fake unit: the lambdas capture nothing, so the script has to be global. SetUp
// replaces it with an empty one before each test.
UnitScript g_script;

std::ostream& operator<<(std::ostream& os, const UnitCall& c) {
  return os << c.fn << "(" << std::hex << c.a << ", " << c.b << ", " << c.c << ")";
}

namespace {

// Arguments a unit does not take are stored as 0, so they look the same as an explicit 0.
void rec(const char* fn, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
  g_script.calls.push_back({fn, a, b, c});
}

// An address the test did not script reads as 0, and the lookup adds no entry to the map.
uint32_t answer(uint32_t a) {
  auto it = g_script.reads.find(a);
  return it == g_script.reads.end() ? 0 : it->second;
}

// Returns the distance to the first listed event strictly after device_time, so timer_events must
// be in ascending order for that to be the nearest. With events 100 and 250 and time 100, the
// event at 100 counts as past and the result is 150. When none is left it returns the same value
// as the units that have no events.
uint32_t timer_distance(uint32_t) {
  for (uint64_t ev : g_script.timer_events) {
    if (ev > g_script.device_time) return static_cast<uint32_t>(ev - g_script.device_time);
  }
  return 0xFFFFFFFFu;
}

// Two versions exist because some table entries take an argument and others take none.
uint32_t none_distance(uint32_t) {
  return 0xFFFFFFFFu;
}
uint32_t none_distance0() {
  return 0xFFFFFFFFu;
}

}  // namespace

// Entries fall into three kinds: those that log through rec, those that only bump a counter, and
// quiet stubs that report no event or do nothing. Starting from u{} keeps a member not assigned
// here from holding an indeterminate value.
CoreUnitOps recording_units() {
  CoreUnitOps u{};
  u.irq_sync_cause = [] { rec("irq_sync_cause"); };
  u.card_handoff_record = [](uint32_t o, uint32_t n) { rec("card_handoff_record", o, n); };
  u.vblank_cycles_to_next = none_distance0;
  u.vblank_advance = [](uint32_t) {};
  u.vblank_service = [] { ++g_script.vblank_services; };
  u.timer_cycles_to_next_event = timer_distance;
  // Moves the clock that timer_distance measures from, and keeps each step size. With an event at
  // 100, advancing 60 from 0 leaves a distance of 40.
  u.timer_advance = [](uint32_t n) {
    g_script.device_time += n;
    g_script.advances.push_back(n);
  };
  u.timer_read = [](uint32_t a) {
    rec("timer_read", a);
    return answer(a);
  };
  u.timer_write = [](uint32_t a, uint32_t v) { rec("timer_write", a, v); };
  u.dma_event_deadline = none_distance0;
  u.dma_cycles_to_next_event = none_distance;
  u.dma_cycles_to_next_irq = none_distance;
  u.dma_advance = [](uint32_t) {};
  u.dma_otc_pending = [] { return int32_t{0}; };
  u.dma_read = [](uint32_t a) {
    rec("dma_read", a);
    return answer(a);
  };
  u.dma_write = [](uint32_t a, uint32_t v, uint32_t m) { rec("dma_write", a, v, m); };
  u.dma_write32 = [](uint32_t a, uint32_t v) { rec("dma_write32", a, v); };
  u.sio_cycles_to_next_event = none_distance;
  u.sio_event_service = [](uint32_t) {};
  u.sio_activity_seq = [] { return uint32_t{0}; };
  u.sio_read = [](uint32_t a) {
    rec("sio_read", a);
    return answer(a);
  };
  u.sio_write = [](uint32_t a, uint32_t v) { rec("sio_write", a, v); };
  u.sio_poll = [](uint32_t a) { rec("sio_poll", a); };
  u.mdec_read = [](uint32_t a) {
    rec("mdec_read", a);
    return answer(a);
  };
  u.mdec_write = [](uint32_t a, uint32_t v) { rec("mdec_write", a, v); };
  u.spu_read = [](uint32_t a) {
    rec("spu_read", a);
    return answer(a);
  };
  u.spu_write = [](uint32_t a, uint32_t v) { rec("spu_write", a, v); };
  u.spu_sample_event_cycles = none_distance0;
  u.spu_sample_event_service = [] {};
  u.cdrom_read = [](uint32_t a) {
    rec("cdrom_read", a);
    return answer(a);
  };
  u.cdrom_write = [](uint32_t a, uint32_t v) { rec("cdrom_write", a, v); };
  u.cdrom_cycles_to_next_event = none_distance;
  u.cdrom_event_service = [](uint32_t) {};
  u.cdrom_cycles_to_next_change = none_distance0;
  u.cdrom_irq_held = [] { return int32_t{0}; };
  u.devices_quiet_until = [](uint64_t) { return uint64_t{0}; };
  // The GPU reads carry no address, so their answers are looked up under fixed keys; a test
  // scripts them through reads at 0x1F801814 for status and 0x1F801810 for data.
  u.gpu_read_status = [] {
    rec("gpu_read_status");
    return answer(0x1F801814u);
  };
  u.gpu_read_data = [] {
    rec("gpu_read_data");
    return answer(0x1F801810u);
  };
  u.gp0_write = [](uint32_t v) { rec("gp0_write", v); };
  u.gp1_write = [](uint32_t v) { rec("gp1_write", v); };
  u.gpu_set_next_source_addr = [](uint32_t a) { rec("gpu_set_next_source_addr", a); };
  u.gpu_frame_callback_reset = [] { rec("gpu_frame_callback_reset"); };
  u.gpu_run_deferred_frame_callback = [] { rec("gpu_run_deferred_frame_callback"); };
  // The pc is logged before the optional handler runs, so the handler already sees its own entry.
  // Without a handler, the context is left as it was.
  u.biosmod_enter_exception = [](CpuContext* ctx, uint32_t pc) {
    g_script.handler_pcs.push_back(pc);
    if (g_script.handler) g_script.handler(ctx, pc);
  };
  u.savestate_service = [](CpuContext*, uint32_t) { ++g_script.savestate_calls; };
  u.selfcheck_poll = [](CpuContext*, uint32_t) {};
  u.dbg_dispatch = [] { ++g_script.dbg_calls; };
  return u;
}

// A null value removes the variable. The cache is reset last so that later lookups see the change.
void set_env(const char* name, const char* value) {
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
  env_cache_reset();
}

void CoreTest::SetUp() {
  saved_units = g_core_units;
  g_script = UnitScript{};
  g_core_units = recording_units();
  // Switches inherited from the shell would change what the tests measure, so they are removed
  // before the cache is reset.
  for (const char* name : {"PSX_LOAD_DELAY", "PSX_MMIO_WAIT", "PSX_POLL_PROOF", "PSX_ICACHE", "PSX_SAME_THREAD_RESTORE",
                           "PSX_DEFER_SWITCH", "PSX_EXC_CLEAR_RESUME_LATCH", "PSX_VELK_CARD_EVCB_PROTECT"})
    unsetenv(name);
  env_cache_reset();

  timing_reset();
  safepoint_reset();
  g_cycle_scale = 0x10000;
  g_cycle_scale_frac = 0;
  g_event_step_conservative = 0;
  g_event_step_count_on = 1;
  g_event_step_count = 0;
  g_periodic_callback = nullptr;
  g_periodic_period = 0;
  g_debug_pause_depth = 0;
  g_snapshot_block_depth = 0;
  g_safepoint_kind = 0;
  g_irq_block_reason = 0;
  g_exec_resume_flag = 0;

  bus_ram_8mb_clear();
  bus_ram_size_apply();
  std::memset(g_ram_base, 0, BUS_RAM_BUFFER_SIZE);
  std::memset(g_scratchpad, 0, BUS_SCRATCHPAD_SIZE);
  std::memset(g_bios_rom, 0, BUS_BIOS_SIZE);
  g_mod_region_8m = nullptr;
  g_mod_region_1m = nullptr;
  g_mod_region_8m_used = 0;
  g_mod_region_1m_used = 0;
  g_cache_control = 0;
  g_kseg2_read_misses = g_kseg2_write_misses = 0;
  g_io_unhandled_reads = g_io_unhandled_writes = 0;
  g_io_access_count = g_bus_write_count = g_vblank_ack_count = 0;
  g_last_store_pc = 0;
  g_timing_sandbox_active = 0;
  g_ovl_verify_mode = 0;
  g_ovl_verify_replaying = 0;
  g_dma_depth = 0;

  // The context is zeroed first; the callbacks and non-zero fields must be set after this, or they
  // would be wiped.
  std::memset(&ctx, 0, sizeof ctx);
  ctx.read32 = bus_read32;
  ctx.write32 = bus_write32;
  ctx.read16 = bus_read16;
  ctx.write16 = bus_write16;
  ctx.read8 = bus_read8;
  ctx.write8 = bus_write8;
  ctx.pending_load_reg = CPU_NO_REG;
  ctx.pc = 0xBFC00000u;
  ctx.cop0[COP0_SR] = 0x00400000u;
  sr_word = 0;
  cpu_status_pointer_set(nullptr);
  icache_reset();
}

void CoreTest::TearDown() {
  // Undoes the table swap made in SetUp, so code run after the test no longer records into
  // g_script.
  g_core_units = saved_units;
  cpu_status_pointer_set(nullptr);
  g_event_step_count_on = 0;
  // A render pass left open keeps its journal: the pages stay marked as saved
  // and the next pass would not save them again.
  mod_region_undo_restore();
  g_timing_sandbox_active = 0;
  g_ovl_verify_mode = 0;
  g_ovl_verify_replaying = 0;
  // The regions are detached only after the undo restore above, which therefore still runs with
  // the test's regions in place.
  g_mod_region_8m = nullptr;
  g_mod_region_1m = nullptr;
  g_mod_region_8m_used = 0;
  g_mod_region_1m_used = 0;
  env_cache_reset();
}

// Returns copies in call order, or an empty vector if nothing matched. Names must match in full:
// "dma_write" does not pick up "dma_write32".
std::vector<UnitCall> CoreTest::calls_of(const std::string& fn) const {
  std::vector<UnitCall> out;
  for (const auto& c : g_script.calls) {
    if (c.fn == fn) out.push_back(c);
  }
  return out;
}

}  // namespace coretest
