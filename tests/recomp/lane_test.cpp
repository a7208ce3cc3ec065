// Fast lanes against the whole functions: a set of seeded random programs is
// generated twice, with lanes and without (tools/recomp --no-lanes), and each
// run of one from a given state must leave exactly the machine the other
// leaves: the whole context, the clock and its batch, the call depth and
// current function, the count of compiled instructions run, the safe point's
// counts, the instruction cache's tags, memory, timers and interrupt status.
// The states vary everything a lane's gates read (the load-delay slots and
// cursor, a pending load, the cycle scale, the cache model, isolated stores,
// precision tracking) so that lanes run, hand over at their first block and
// hand over further on; each program runs twice in a row so that its second
// run finds the cache warm and its lanes taken. The safe point's state varies too (deadlines, the skip that runs the
// host services, software interrupts), so that the lanes' visits, which run
// on locals, leave by every way there is.
#include <random>
#include <sstream>
#include <utility>

#include "core/events.h"
#include "core/pages.h"
#include "core/units.h"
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

// The safe point's state a run starts from: the skip count (set when
// set_skips, `span` below `skips` at random), cop0's software-interrupt bits
// raised in CAUSE and enabled in SR (IEc stays clear, so nothing is
// delivered), and the periodic callback's period (0 = off), whose deadlines
// fall inside the lanes.
struct VisitState {
  const char* what;
  bool set_skips;
  uint32_t skips, span;
  uint32_t cause, sr;
  uint32_t period;
};

struct Start {
  CpuContext ctx;
  std::vector<uint8_t> box;
  bool icache, isolate;
  uint32_t scale, pending;
  const VisitState* visit = nullptr;
  uint32_t skips = 0;
  uint32_t limit = 0;  // the batch limit a charge at depth 0 may have left behind
};

// What the safe point did on the way: each periodic callback (the clock it
// saw and the periods) and each run of the host services (at which PC, the
// clock and the skip count then).
std::vector<std::pair<uint64_t, uint32_t>> g_periodic_log;
std::vector<std::pair<uint64_t, uint64_t>> g_service_log;
void (*g_real_savestate_service)(CpuContext*, uint32_t) = nullptr;

void record_periodic(uint64_t now, uint32_t periods) {
  g_periodic_log.push_back({now, periods});
}
void record_service(CpuContext* ctx, uint32_t pc) {
  g_service_log.push_back({(static_cast<uint64_t>(pc) << 32) | g_safepoint_skip_count, g_guest_cycles + g_cycle_batch});
  g_real_savestate_service(ctx, pc);
}

struct End {
  CpuContext ctx;
  uint64_t cycles, visits, idle_visits;
  uint32_t batch, depth, cur_fn, skips, i_stat;
  // The guest instructions counted as run in generated game code.
  uint64_t compiled_insns;
  // The batch limit, the safe point's last PC and cycle, its other counts
  // (masked visits, checks, decisions, deliveries, software-interrupt
  // visits) and what it did on the way.
  uint32_t limit, last_pc;
  uint64_t last_cycle;
  uint64_t masked, checks, decisions, deliveries;
  uint32_t swint_visits;
  std::vector<std::pair<uint64_t, uint32_t>> periodic;
  std::vector<std::pair<uint64_t, uint64_t>> services;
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
    saved_idle_skip_ = g_idle_skip_enabled;
    g_real_savestate_service = g_core_units.savestate_service;
    g_core_units.savestate_service = record_service;
  }
  void TearDown() override {
    g_core_units.savestate_service = g_real_savestate_service;
    g_periodic_callback = nullptr;
    g_periodic_period = 0;
    g_idle_skip_enabled = saved_idle_skip_;
    Machine::TearDown();
  }
  int32_t saved_idle_skip_ = -1;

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

  static void apply(const VisitState& v, std::mt19937& rng, Start& s) {
    s.visit = &v;
    s.skips = v.skips - (v.span ? static_cast<uint32_t>(rng() % v.span) : 0u);
    s.limit = rng() % 2 ? 1u + rng() % 64u : 0u;
    s.ctx.cop0[13] |= v.cause;
    s.ctx.cop0[12] |= v.sr;
  }

  // Both runs of a program from s through the rows of u.
  End run(const Unit& u, const Start& s, uint32_t entry) {
    // Live device events, so the flushes inside the lanes run them.
    reset_clock(s.icache);
    g_cycle_scale = s.scale;
    g_cycle_scale_frac = 0;
    g_cur_guest_fn = 0;
    g_periodic_log.clear();
    g_service_log.clear();
    if (s.visit) {
      if (s.visit->set_skips) g_safepoint_skip_count = s.skips;
      g_periodic_callback = s.visit->period ? record_periodic : nullptr;
      g_periodic_period = s.visit->period;
    }
    uint64_t masked = 0, checks = 0, decisions = 0, deliveries = 0;
    uint32_t swint_visits = 0;
    safepoint_probe_counters(nullptr, &masked, nullptr, &checks, &decisions, &deliveries);
    safepoint_stats(nullptr, &swint_visits, nullptr, nullptr, nullptr, nullptr);
    // The safe point's counts run on across resets: each run's own visits.
    uint64_t visits = 0, idle_visits = 0;
    safepoint_probe_counters(&visits, nullptr, &idle_visits, nullptr, nullptr, nullptr);
    const uint32_t skips = g_safepoint_skip_count;
    const uint64_t compiled_insns = g_compiled_game_insns;
    for (int pass = 0; pass < 2; ++pass) {
      ctx = s.ctx;
      if (s.isolate) ctx.cop0[12] |= 0x10000u;
      if (s.pending != CPU_NO_REG) {
        ctx.pending_load_reg = static_cast<uint8_t>(s.pending);
        ctx.pending_load_latency = 5;
      }
      std::memcpy(g_ram_base + kBox, s.box.data(), kBoxBytes);
      if (s.visit) g_cycle_batch_limit = s.limit;
      ctx.pc = run_generated(&ctx, u, entry, kStop);
    }
    End e{};
    e.ctx = ctx;
    e.cycles = g_guest_cycles;
    e.batch = g_cycle_batch;
    e.depth = g_guest_call_depth;
    e.cur_fn = g_cur_guest_fn;
    e.compiled_insns = g_compiled_game_insns - compiled_insns;
    uint64_t visits_now = 0, idle_visits_now = 0;
    safepoint_probe_counters(&visits_now, nullptr, &idle_visits_now, nullptr, nullptr, nullptr);
    e.visits = visits_now - visits;
    e.idle_visits = idle_visits_now - idle_visits;
    e.skips = g_safepoint_skip_count - skips;
    e.limit = g_cycle_batch_limit;
    e.last_pc = g_safepoint_last_pc;
    e.last_cycle = g_safepoint_last_cycle;
    uint64_t masked_now = 0, checks_now = 0, decisions_now = 0, deliveries_now = 0;
    uint32_t swint_now = 0;
    safepoint_probe_counters(nullptr, &masked_now, nullptr, &checks_now, &decisions_now, &deliveries_now);
    safepoint_stats(nullptr, &swint_now, nullptr, nullptr, nullptr, nullptr);
    e.masked = masked_now - masked;
    e.checks = checks_now - checks;
    e.decisions = decisions_now - decisions;
    e.deliveries = deliveries_now - deliveries;
    e.swint_visits = swint_now - swint_visits;
    e.periodic = g_periodic_log;
    e.services = g_service_log;
    g_periodic_callback = nullptr;
    g_periodic_period = 0;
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
    if (a.compiled_insns != b.compiled_insns)
      d << " compiled instructions " << std::dec << a.compiled_insns << "/" << b.compiled_insns;
    if (a.visits != b.visits || a.idle_visits != b.idle_visits || a.skips != b.skips || a.masked != b.masked ||
        a.checks != b.checks || a.decisions != b.decisions || a.deliveries != b.deliveries ||
        a.swint_visits != b.swint_visits)
      d << " safe-point counts";
    if (a.limit != b.limit) d << " batch limit " << std::dec << a.limit << "/" << b.limit;
    if (a.last_pc != b.last_pc || a.last_cycle != b.last_cycle) d << " last check";
    if (a.periodic != b.periodic) d << " periodic callbacks " << a.periodic.size() << "/" << b.periodic.size();
    if (a.services != b.services) d << " host services " << a.services.size() << "/" << b.services.size();
    if (a.box != b.box) d << " memory";
    if (a.tags != b.tags) d << " cache tags";
    if (a.i_stat != b.i_stat) d << " i_stat";
    for (int t = 0; t < 3; ++t)
      if (a.counts[t] != b.counts[t] || a.modes[t] != b.modes[t] || a.fracs[t] != b.fracs[t]) d << " timer" << t;
    d << shadow_difference(a.shadows, b.shadows);
    return d.str();
  }

  void compare_all(const Pair& pair, uint32_t salt, const VisitState* visit = nullptr) {
    load_image(generated_path(pair.image), pair.base);
    std::vector<uint32_t> entries;
    for (uint32_t i = 0; i < pair.without.row_count; ++i)
      if (pair.without.rows[i].resume_pc == 0) entries.push_back(pair.without.rows[i].pc);
    ASSERT_GE(entries.size(), 2u);
    int failures = 0, runs = 0;
    for (size_t p = 0; p < entries.size(); ++p) {
      std::mt19937 rng(static_cast<uint32_t>(p * 104729u + salt));
      Start s = prepare(rng);
      if (visit) apply(*visit, rng, s);
      const End a = run(pair.with_lanes, s, entries[p]);
      const End b = run(pair.without, s, entries[p]);
      ++runs;
      const std::string diff = describe(a, b);
      if (!diff.empty() && ++failures <= 5)
        ADD_FAILURE() << "function 0x" << std::hex << entries[p] << (visit ? " with " : "")
                      << (visit ? visit->what : "") << " (with lanes/without):" << diff;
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

// The lanes' visits run on locals, written back wherever a visit is not
// quiet, before a hand-over to the function and at the exit: from every
// state below, with the idle skip read and off so that visits can be quiet,
// each way out must leave the counts, the clock at every event, the host
// services' runs and the registers exactly as the whole function does.
TEST_F(Lanes, VisitsLeaveTheLanesByEveryWayAsTheFunctionDoes) {
  const VisitState kStates[] = {
      {"quiet visits", false, 0, 0, 0, 0, 0},
      {"deadlines every few cycles", false, 0, 0, 0, 0, 5},
      {"deadlines inside the lanes", false, 0, 0, 0, 0, 37},
      {"the host services' skip inside a lane", true, 0x3FFFu, 48, 0, 0, 0},
      {"the host services' skip and deadlines", true, 0x7FFFu, 48, 0, 0, 23},
      {"the skip count's wrap inside a lane", true, 0xFFFFFFFFu, 48, 0, 0, 0},
      {"a software interrupt raised and enabled", false, 0, 0, 0x100u, 0x100u, 0},
      {"a software interrupt raised and enabled, with deadlines", false, 0, 0, 0x200u, 0x300u, 11},
      {"a software interrupt raised, not enabled", false, 0, 0, 0x100u, 0x200u, 0},
  };
  g_idle_skip_enabled = 0;
  for (const VisitState& v : kStates) {
    for (uint32_t salt = 1; salt <= 40; ++salt) compare_all(kChain, salt, &v);
    for (uint32_t salt = 1; salt <= 3; ++salt) compare_all(kRandom, salt, &v);
  }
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
