#pragma once
// A guest machine for the generated-code tests: the real bus, clock and safe
// point with RAM cleared, and a runner that enters generated functions through
// a unit's dispatch rows the way the dispatcher does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/env.h"
#include "core/events.h"
#include "devices/timers.h"
#include "gpu/pgxp_shadow.h"
#include "include/psx_runtime.h"
#include "support/test_support.h"

namespace recomptest {

struct Unit {
  const GameFunctionRow* rows;
  uint32_t row_count;
};

// The row for pc (physical form), or null.
inline const GameFunctionRow* find_row(const Unit& u, uint32_t pc) {
  const uint32_t phys = pc & 0x1FFFFFFFu;
  for (uint32_t i = 0; i < u.row_count; ++i)
    if (u.rows[i].pc == phys) return &u.rows[i];
  return nullptr;
}

// Runs generated code from pc until the guest reaches stop (or a PC without a
// row, which is returned). At most `limit` dispatches.
inline uint32_t run_generated(CpuContext* ctx, const Unit& u, uint32_t pc, uint32_t stop, int limit = 100000) {
  while (pc != stop && limit-- > 0) {
    const GameFunctionRow* r = find_row(u, pc);
    if (!r) return pc;
    ctx->pc = r->resume_pc;
    r->fn(ctx);
    pc = ctx->pc;
  }
  return pc;
}

class Machine : public ::testing::Test {
 protected:
  CpuContext ctx{};

  void SetUp() override {
    env_cache_reset();
    g_ram_size = 0x200000;
    g_ram_mask = 0x1FFFFF;
    std::memset(g_ram_base, 0, BUS_RAM_BUFFER_SIZE);
    timing_reset();
    safepoint_reset();
    g_icache_enabled = 0;
    g_cycle_scale = 0x10000;
    g_cycle_scale_frac = 0;
    g_next_event_cycle = ~0ull;
    g_guest_call_depth = 0;
    g_cycle_batch = 0;
    g_cycle_batch_limit = 0;
    g_precise_slice_enabled = 0;
    reset_ctx(ctx);
  }

  static void reset_ctx(CpuContext& c) {
    c = CpuContext{};
    c.pending_load_reg = CPU_NO_REG;
    c.last_load_reg = CPU_NO_REG;
    c.read32 = bus_read32;
    c.write32 = bus_write32;
    c.read16 = bus_read16;
    c.write16 = bus_write16;
    c.read8 = bus_read8;
    c.write8 = bus_write8;
  }

  static void poke32(uint32_t addr, uint32_t v) { std::memcpy(g_ram_base + (addr & g_ram_mask), &v, 4); }
  static uint32_t peek32(uint32_t addr) {
    uint32_t v;
    std::memcpy(&v, g_ram_base + (addr & g_ram_mask), 4);
    return v;
  }
  static uint8_t peek8(uint32_t addr) { return g_ram_base[addr & g_ram_mask]; }

  // Copies a raw image produced by the build into guest RAM at base.
  static std::vector<uint8_t> load_image(const std::string& path, uint32_t base) {
    std::vector<uint8_t> bytes = qrtest::read_file(path);
    EXPECT_FALSE(bytes.empty()) << path;
    std::memcpy(g_ram_base + (base & g_ram_mask), bytes.data(), bytes.size());
    return bytes;
  }
};

// " shadow N" for the first of two lists of precision shadows that differ,
// " shadow count" when their lengths do, else "".
// The random programs' 1 KiB sandbox (their s7).
constexpr uint32_t kBox = 0x00180000u;
constexpr uint32_t kBoxBytes = 0x400;

// The precision shadows a run leaves: the registers, then the sandbox's words;
// empty while precision tracking is off.
inline std::vector<PgxpShadowView> box_precision_shadows() {
  std::vector<PgxpShadowView> out;
  if (!pgxp_tracking_active) return out;
  PgxpShadowView v{};
  for (uint32_t r = 0; r < 34; ++r) out.push_back(pgxp_shadow_read(1, r, &v) ? v : PgxpShadowView{});
  for (uint32_t a = 0; a < kBoxBytes; a += 4)
    out.push_back(pgxp_shadow_read(0, 0x80000000u + kBox + a, &v) ? v : PgxpShadowView{});
  return out;
}

inline std::string shadow_difference(const std::vector<PgxpShadowView>& a, const std::vector<PgxpShadowView>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const PgxpShadowView &x = a[i], &y = b[i];
    if (x.live != y.live ||
        (x.live && (x.value != y.value || x.flags != y.flags || x.x != y.x || x.y != y.y || x.z != y.z)))
      return " shadow " + std::to_string(i);
  }
  return a.size() != b.size() ? " shadow count" : "";
}

// The clock, safe point, cache and timers as start-up leaves them, with the
// cache on or off. Device events stay live (deadline 0: the first charge
// schedules them), so root-counter interrupts fall inside compiled blocks and
// are seen where each side settles its cycles. None is delivered: I_MASK is 0.
inline void reset_clock(bool icache_on) {
  timing_reset();
  safepoint_reset();
  icache_reset();
  g_icache_enabled = icache_on ? 1 : 0;
  timer_reset();
  vblank_counter_set(0);
  g_i_stat = 0;
  g_i_mask = 0;
  g_guest_call_depth = 0;
  g_cycle_batch = 0;
  g_cycle_batch_limit = 0;
  if (pgxp_tracking_active) pgxp_invalidate_all();
}

inline std::string generated_path(const std::string& rel) {
  return std::string(QR_BUILD_DIR) + "/generated/" + rel;
}

}  // namespace recomptest
