// Fast lanes against the whole functions: a set of seeded random programs is
// generated twice, with lanes and without (tools/recomp --no-lanes), and each
// run of one from a given state must leave exactly the machine the other
// leaves: the whole context, the clock and its batch, the call depth and
// current function, the safe point's counts, the instruction cache's tags,
// memory, timers and interrupt status. The states vary everything a lane's
// gates read (the load-delay slots and cursor, a pending load, the cycle scale,
// the cache model, isolated stores, precision tracking) so that lanes run,
// hand over at their first block and hand over further on; each program runs
// twice in a row so that its second run finds the cache warm and its lanes
// taken.
#include <random>
#include <sstream>

#include "core/events.h"
#include "core/pages.h"
#include "devices/timers.h"
#include "gpu/pgxp.h"
#include "gpu/pgxp_shadow.h"
#include "tests/recomp/recomp_machine.h"

extern "C" {
extern const GameFunctionRow fx_lanes_game_rows[];
extern const uint32_t fx_lanes_game_row_count;
extern const GameFunctionRow fx_lanes_full_game_rows[];
extern const uint32_t fx_lanes_full_game_row_count;
extern const GameFunctionRow fx_lane_chain_game_rows[];
extern const uint32_t fx_lane_chain_game_row_count;
extern const GameFunctionRow fx_lane_chain_full_game_rows[];
extern const uint32_t fx_lane_chain_full_game_row_count;
}

namespace recomptest {
namespace {

constexpr uint32_t kStop = 0x00000F00u;

struct Start {
  CpuContext ctx;
  std::vector<uint8_t> box;
  bool icache, isolate;
  uint32_t scale, pending;
};

struct End {
  CpuContext ctx;
  uint64_t cycles, visits, idle_visits;
  uint32_t batch, depth, cur_fn, skips, i_stat;
  std::vector<uint8_t> box;
  std::vector<uint32_t> tags;
  uint16_t counts[3], targets[3];
  uint32_t modes[3], toggles[3], fracs[3];
  // With precision tracking on: the shadows of the CPU registers, then of the
  // sandbox words.
  std::vector<PgxpShadowView> shadows;
};

// One program generated both ways, and its image.
struct Pair {
  Unit with_lanes, without;
  const char* image;
  uint32_t base;
};

const Pair kRandom{{fx_lanes_game_rows, fx_lanes_game_row_count},
                   {fx_lanes_full_game_rows, fx_lanes_full_game_row_count},
                   "lanes/lanes.bin",
                   0x00040000u};
const Pair kChain{{fx_lane_chain_game_rows, fx_lane_chain_game_row_count},
                  {fx_lane_chain_full_game_rows, fx_lane_chain_full_game_row_count},
                  "fixtures/lane_chain.bin",
                  0x00068000u};

class Lanes : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    ram_tracking_reset();
  }

  static Start prepare(std::mt19937& rng) {
    Start s{};
    reset_ctx(s.ctx);
    for (int r = 1; r < 32; ++r) s.ctx.gpr[r] = rng() % 3 == 0 ? rng() % 8 : static_cast<uint32_t>(rng());
    s.ctx.gpr[23] = kBox;
    s.ctx.gpr[29] = kBox + 0x300;
    s.ctx.gpr[31] = kStop;
    s.ctx.hi = static_cast<uint32_t>(rng());
    s.ctx.lo = static_cast<uint32_t>(rng());
    s.ctx.cop0[12] = 0x40000000u;
    s.ctx.cop0[15] = 2;
    // Mostly the state every gate accepts, else a live shadow, a busy slot 0
    // or a load still pending at the entry.
    switch (rng() % 4) {
      case 0:
        s.ctx.delay_cursor = static_cast<uint8_t>(rng() % 32);
        s.ctx.delay_slots[s.ctx.delay_cursor] = static_cast<uint8_t>(1 + rng() % 5);
        break;
      case 1:
        s.ctx.delay_slots[0] = static_cast<uint8_t>(1 + rng() % 5);
        break;
      default:
        break;
    }
    s.pending = rng() % 8 == 0 ? 1 + rng() % 31 : static_cast<uint32_t>(CPU_NO_REG);
    s.box.resize(kBoxBytes);
    for (auto& b : s.box) b = static_cast<uint8_t>(rng());
    s.icache = rng() % 5 != 0;
    s.isolate = rng() % 8 == 0;
    s.scale = rng() % 8 == 0 ? 0x8000u : 0x10000u;
    return s;
  }

  // Both runs of a program from s through the rows of u.
  End run(const Unit& u, const Start& s, uint32_t entry) {
    // Live device events, so the flushes inside the lanes run them.
    reset_clock(s.icache);
    g_cycle_scale = s.scale;
    g_cycle_scale_frac = 0;
    g_cur_guest_fn = 0;
    // The safe point's counts run on across resets: each run's own visits.
    uint64_t visits = 0, idle_visits = 0;
    safepoint_probe_counters(&visits, nullptr, &idle_visits, nullptr, nullptr, nullptr);
    const uint32_t skips = g_safepoint_skip_count;
    for (int pass = 0; pass < 2; ++pass) {
      ctx = s.ctx;
      if (s.isolate) ctx.cop0[12] |= 0x10000u;
      if (s.pending != CPU_NO_REG) {
        ctx.pending_load_reg = static_cast<uint8_t>(s.pending);
        ctx.pending_load_latency = 5;
      }
      std::memcpy(g_ram_base + kBox, s.box.data(), kBoxBytes);
      ctx.pc = run_generated(&ctx, u, entry, kStop);
    }
    End e{};
    e.ctx = ctx;
    e.cycles = g_guest_cycles;
    e.batch = g_cycle_batch;
    e.depth = g_guest_call_depth;
    e.cur_fn = g_cur_guest_fn;
    uint64_t visits_now = 0, idle_visits_now = 0;
    safepoint_probe_counters(&visits_now, nullptr, &idle_visits_now, nullptr, nullptr, nullptr);
    e.visits = visits_now - visits;
    e.idle_visits = idle_visits_now - idle_visits;
    e.skips = g_safepoint_skip_count - skips;
    e.box.assign(g_ram_base + kBox, g_ram_base + kBox + kBoxBytes);
    e.tags.assign(g_icache_tags, g_icache_tags + 1024);
    io_access_sync();
    e.i_stat = g_i_stat;
    timer_state_get(e.counts, e.modes, e.targets, e.toggles, e.fracs);
    e.shadows = box_precision_shadows();
    return e;
  }

  // What differs between the run with lanes (a) and without (b).
  static std::string describe(const End& a, const End& b) {
    std::ostringstream d;
    for (int r = 0; r < 32; ++r)
      if (a.ctx.gpr[r] != b.ctx.gpr[r]) d << " r" << r << " " << std::hex << a.ctx.gpr[r] << "/" << b.ctx.gpr[r];
    if (a.ctx.pc != b.ctx.pc) d << " pc " << std::hex << a.ctx.pc << "/" << b.ctx.pc;
    if (a.ctx.hi != b.ctx.hi || a.ctx.lo != b.ctx.lo) d << " hi/lo";
    if (std::memcmp(a.ctx.cop0, b.ctx.cop0, sizeof a.ctx.cop0)) d << " cop0";
    if (std::memcmp(a.ctx.delay_slots, b.ctx.delay_slots, sizeof a.ctx.delay_slots)) d << " delay_slots";
    if (a.ctx.delay_cursor != b.ctx.delay_cursor || a.ctx.last_load_reg != b.ctx.last_load_reg ||
        a.ctx.pending_load_reg != b.ctx.pending_load_reg || a.ctx.pending_load_latency != b.ctx.pending_load_latency)
      d << " load-delay fields";
    if (std::memcmp(&a.ctx, &b.ctx, sizeof a.ctx)) d << " context";
    if (a.cycles != b.cycles || a.batch != b.batch) d << " cycles " << std::dec << a.cycles << "/" << b.cycles;
    if (a.depth != b.depth) d << " depth " << a.depth << "/" << b.depth;
    if (a.cur_fn != b.cur_fn) d << " current function " << std::hex << a.cur_fn << "/" << b.cur_fn;
    if (a.visits != b.visits || a.idle_visits != b.idle_visits || a.skips != b.skips) d << " safe-point counts";
    if (a.box != b.box) d << " memory";
    if (a.tags != b.tags) d << " cache tags";
    if (a.i_stat != b.i_stat) d << " i_stat";
    for (int t = 0; t < 3; ++t)
      if (a.counts[t] != b.counts[t] || a.modes[t] != b.modes[t] || a.fracs[t] != b.fracs[t]) d << " timer" << t;
    d << shadow_difference(a.shadows, b.shadows);
    return d.str();
  }

  void compare_all(const Pair& pair, uint32_t salt) {
    load_image(generated_path(pair.image), pair.base);
    std::vector<uint32_t> entries;
    for (uint32_t i = 0; i < pair.without.row_count; ++i)
      if (pair.without.rows[i].resume_pc == 0) entries.push_back(pair.without.rows[i].pc);
    ASSERT_GE(entries.size(), 2u);
    int failures = 0, runs = 0;
    for (size_t p = 0; p < entries.size(); ++p) {
      std::mt19937 rng(static_cast<uint32_t>(p * 104729u + salt));
      const Start s = prepare(rng);
      const End a = run(pair.with_lanes, s, entries[p]);
      const End b = run(pair.without, s, entries[p]);
      ++runs;
      const std::string diff = describe(a, b);
      if (!diff.empty() && ++failures <= 5)
        ADD_FAILURE() << "function 0x" << std::hex << entries[p] << " (with lanes/without):" << diff;
    }
    EXPECT_EQ(failures, 0) << "of " << runs << " runs";
  }
};

// Every function's entry (regular functions and group members alike) from
// twelve sets of states.
TEST_F(Lanes, EveryFunctionLeavesTheSameMachineWithAndWithoutLanes) {
  for (uint32_t salt = 1; salt <= 12; ++salt) compare_all(kRandom, salt);
}

// Lanes that run on through further blocks: a loop whose load's shadow is
// still running at its back edge (so the block's gates fail there), a return
// point that reloads and branches both ways, stores on the way.
TEST_F(Lanes, ChainsOfBlocksLeaveTheSameMachineWithAndWithoutLanes) {
  for (uint32_t salt = 1; salt <= 200; ++salt) compare_all(kChain, salt);
}

// With precision tracking on no lane may run its copies: every one hands the
// call to its function, whose hooks see each instruction.
TEST_F(Lanes, PrecisionTrackingSendsEveryCallThroughTheWholeFunction) {
  pgxp_enable(1);
  ASSERT_TRUE(pgxp_tracking_active);
  for (uint32_t salt = 13; salt <= 16; ++salt) compare_all(kRandom, salt);
  for (uint32_t salt = 1; salt <= 20; ++salt) compare_all(kChain, salt);
  pgxp_enable(0);
}

}  // namespace
}  // namespace recomptest
