#pragma once
// A guest machine for the execution-core tests: the real bus, clock and safe
// point, RAM cleared, the fake BIOS backend idle, every counter of the
// dispatcher and interpreter back at zero.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/env.h"
#include "core/events.h"
#include "core/interp.h"
#include "core/pages.h"
#include "core/sched.h"
#include "fakes/exec_backend_fake.h"
#include "support/mips_asm.h"

namespace guestmachine {

// Runs guest code from pc the way a BIOS dispatcher does: dispatch, and report
// what nothing could run as a dispatch miss; stops at stop_pc or when the
// guest returns to the host.
inline void run_guest(CpuContext* ctx, uint32_t pc, uint32_t stop_pc) {
  while (pc != 0 && pc != stop_pc) {
    if (!dispatch_call(ctx, pc, stop_pc)) dispatch_miss(ctx, pc, pc & 0x1FFFFFFFu);
    pc = ctx->pc;
  }
  ctx->pc = pc == stop_pc ? 0 : pc;
}

inline void backend_enter(CpuContext* ctx, uint32_t pc) {
  run_guest(ctx, pc, 0);
}
inline void backend_call(CpuContext* ctx, uint32_t target, uint32_t ret) {
  run_guest(ctx, target, ret);
}

class CoreTest : public ::testing::Test {
 protected:
  CpuContext ctx{};

  void SetUp() override {
    env_cache_reset();
    g_ram_size = 0x200000;
    g_ram_mask = 0x1FFFFF;
    std::memset(g_ram_base, 0, BUS_RAM_BUFFER_SIZE);
    timing_reset();
    safepoint_reset();
    ram_tracking_reset();
    kernel_bless_source_set(nullptr);
    g_overlay_region_floor = 0x800000;  // nothing forced above the text
    g_game_text_lo = 0x10000;
    g_icache_enabled = 0;
    g_cycle_scale = 0x10000;
    g_cycle_scale_frac = 0;
    g_next_event_cycle = ~0ull;
    ctx = CpuContext{};
    ctx.pending_load_reg = CPU_NO_REG;
    ctx.read32 = bus_read32;
    ctx.write32 = bus_write32;
    ctx.read16 = bus_read16;
    ctx.write16 = bus_write16;
    ctx.read8 = bus_read8;
    ctx.write8 = bus_write8;
    g_interp_pending_load = {};
    g_interp_unsupported_flag = 0;
    g_interp_last_unsupported = {0, 0, ""};
    g_interp_unsupported = {};
    g_pczero = {};
    g_dirty_ram_blocks = g_dirty_ram_insns = g_dirty_dispatches = g_dirty_ram_aborts = 0;
    g_dirty_guard_yields = g_native_handoffs = g_pump_mark = g_async_rfe_fire = 0;
    g_reach_dirty = g_reach_traps = g_reach_async = 0;
    g_async_rfe_resume_pc = 0;
    g_last_stop_pc = 0;
    g_entry_poll_count = 0;
    g_recursion_limit = 0;
    g_mixed_stack_kb = -1;
    g_dispatch_depth = 0;
    g_dispatch_mode = 0;  // a test whose run left through an escape leaves it set
    g_exec_resume_flag = 0;
    g_render_window[0] = g_render_window[1] = 0;
    g_game_entry_pc = 0;
    g_game_entered = 0;
    exec_backend_fake_set(nullptr);
    sched_reset_for_tests();
  }

  void TearDown() override { exec_backend_fake_set(nullptr); }

 public:
  void use_backend() {
    ExecBackendFake f{};
    f.enter_exception = backend_enter;
    f.call = backend_call;
    exec_backend_fake_set(&f);
  }

 protected:
  static void poke32(uint32_t addr, uint32_t v) { std::memcpy(g_ram_base + (addr & 0x1FFFFF), &v, 4); }
  static uint32_t peek32(uint32_t addr) {
    uint32_t v;
    std::memcpy(&v, g_ram_base + (addr & 0x1FFFFF), 4);
    return v;
  }
  static void put(uint32_t addr, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
      poke32(addr, w);
      addr += 4;
    }
  }

  // One interp_step of the word at pc (the word is also put in RAM there).
  int step(uint32_t pc, uint32_t word, uint32_t* next = nullptr) {
    poke32(pc, word);
    uint32_t n = 0;
    const int r = interp_step(&ctx, pc, word, &n);
    if (next) *next = n;
    return r;
  }
};

}  // namespace guestmachine
