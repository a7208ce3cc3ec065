// Differential tests: the same guest code run generated and interpreted ends
// with the same registers, HI/LO, COP0, GTE registers, memory (sandbox and
// scratchpad), root counters and interrupt status, resume PC, load-delay state
// and cycles. The programs are the seeded random programs generated at build time
// (tools/recomp --random-programs); each runs from several initial states.
// Some of their leaves have a second entry that some calls use, served by a
// group function (named in the seeds file, or found by the branch over it).
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "core/dispatch.h"
#include "core/interp.h"
#include "core/pages.h"
#include "core/sched.h"
#include "devices/timers.h"
#include "gpu/gte.h"
#include "gpu/pgxp.h"
#include "gpu/pgxp_shadow.h"
#include "tests/recomp/recomp_machine.h"

extern "C" {
extern const GameFunctionRow fx_random_game_rows[];
extern const uint32_t fx_random_game_row_count;
}

namespace recomptest {
namespace {

constexpr uint32_t kBase = 0x00040000u;
constexpr uint32_t kStop = 0x00000F00u;

// Each program's entry (the seeds file lists an entry, then its leaf).
std::vector<uint32_t> program_entries() {
  std::ifstream in(generated_path("random/random.toml"));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // The functions list only (the members that follow it are called, not run).
  const size_t from = text.find("functions = [");
  text = text.substr(from, text.find(']', from) - from);
  std::vector<uint32_t> all;
  static const std::regex hex("0x([0-9A-Fa-f]{8})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), hex); it != std::sregex_iterator(); ++it)
    all.push_back(static_cast<uint32_t>(std::stoul((*it)[1].str(), nullptr, 16)));
  std::vector<uint32_t> entries;
  for (size_t i = 0; i < all.size(); i += 2) entries.push_back(all[i]);
  return entries;
}

struct Outcome {
  CpuContext ctx;
  uint64_t cycles;
  std::vector<uint8_t> box;
  std::vector<uint8_t> scratch;  // the first KiB of the scratchpad
  uint32_t i_stat;
  uint16_t counts[3], targets[3];
  uint32_t modes[3], toggles[3], fracs[3];
  // With precision tracking on: the shadows of the CPU registers, then of the
  // sandbox words.
  std::vector<PgxpShadowView> shadows;
  // The capture marks of the sandbox's page: its page bit, then its plane words.
  std::vector<uint32_t> marks;
};

class Differential : public Machine {
 protected:
  Unit unit{fx_random_game_rows, fx_random_game_row_count};

  void SetUp() override {
    Machine::SetUp();
    ram_tracking_reset();
    kernel_bless_source_set(nullptr);
    g_interp_pending_load = {};
    g_interp_unsupported_flag = 0;
    image = load_image(generated_path("random/random.bin"), kBase);
  }

  std::vector<uint8_t> image;
  bool icache_on = false;
  // The sandbox's page starts with capture marks, as a page of interpreted
  // code has: the first store into it must drop them.
  bool box_marked = false;

  void run_all();

  // Sets the machine to the initial state of (program, seed).
  void prepare(std::mt19937& rng, CpuContext& c, std::vector<uint8_t>& box) {
    reset_ctx(c);
    for (int r = 1; r < 32; ++r) {
      switch (rng() % 4) {
        case 0:
          c.gpr[r] = rng() % 8;
          break;
        case 1:
          c.gpr[r] = 0x80000000u - 4 + rng() % 8;
          break;
        default:
          c.gpr[r] = static_cast<uint32_t>(rng());
          break;
      }
    }
    c.gpr[23] = kBox;
    c.gpr[31] = kStop;
    c.hi = static_cast<uint32_t>(rng());
    c.lo = static_cast<uint32_t>(rng());
    c.cop0[12] = 0x40000000u | (rng() & 0x3F);
    c.cop0[15] = 2;
    for (int r = 0; r < 32; ++r) {
      c.gte_data[r] = rng() % 2 ? static_cast<uint32_t>(rng()) : rng() % 0x1000;
      c.gte_ctrl[r] = rng() % 2 ? static_cast<uint32_t>(rng()) : rng() % 0x1000;
    }
    gte_sync_registers(&c);  // the canonical form the registers always hold
    // A load shadow may already run at the entry: the generated code then
    // counts the current slot down in a local and owes the slot clears.
    for (auto& slot : c.delay_slots) slot = rng() % 3 == 0 ? static_cast<uint8_t>(rng() % 6) : 0;
    c.delay_cursor = rng() % 2 ? static_cast<uint8_t>(rng() % 32) : 0;
    box.resize(2 * kBoxBytes);  // the sandbox, then the scratchpad's first KiB
    for (auto& b : box) b = static_cast<uint8_t>(rng());
    // Stores that must not be made in place: with the cache isolated none
    // reaches RAM; into a page with capture marks each takes the bus's full
    // path, which drops them.
    if (rng() % 6 == 0) c.cop0[12] |= 0x10000u;
    box_marked = rng() % 4 == 0;
  }

  static uint32_t box_page_bit() { return 1u << ((kBox >> 12) & 31); }
  static uint32_t& box_page_word() { return g_capture_planes.page_bits[(kBox >> 17) & 63]; }

  void restore(const CpuContext& c, const std::vector<uint8_t>& box) {
    reset_clock(icache_on);
    g_interp_pending_load = {};
    ctx = c;
    box_page_word() &= ~box_page_bit();
    for (auto& plane : g_capture_planes.plane) std::memset(&plane[(kBox >> 12) * 32], 0, 128);
    if (box_marked) capture_mark(CAPTURE_DISPATCH, kBox + 0x40);
    std::memcpy(g_ram_base + kBox, box.data(), kBoxBytes);
    std::memcpy(bus_scratchpad_base(), box.data() + kBoxBytes, kBoxBytes);
  }

  Outcome finish() {
    gen_cycle_flush();
    Outcome o{ctx,
              g_guest_cycles,
              std::vector<uint8_t>(g_ram_base + kBox, g_ram_base + kBox + kBoxBytes),
              std::vector<uint8_t>(bus_scratchpad_base(), bus_scratchpad_base() + kBoxBytes),
              0,
              {},
              {},
              {},
              {},
              {},
              {},
              {}};
    // Bring the counters up to the end of the run before comparing them.
    io_access_sync();
    o.i_stat = g_i_stat;
    timer_state_get(o.counts, o.modes, o.targets, o.toggles, o.fracs);
    o.marks.push_back(box_page_word() & box_page_bit());
    for (auto& plane : g_capture_planes.plane)
      o.marks.insert(o.marks.end(), &plane[(kBox >> 12) * 32], &plane[(kBox >> 12) * 32] + 32);
    o.shadows = box_precision_shadows();
    return o;
  }

  Outcome run_interpreted(const CpuContext& c, const std::vector<uint8_t>& box, uint32_t entry) {
    restore(c, box);
    uint32_t pc = entry;
    int guard = 100000;
    while (pc != 0 && pc != kStop && guard-- > 0) {
      if (!dispatch_call(&ctx, pc, kStop)) break;
      pc = ctx.pc;
    }
    interp_pending_load_commit(&ctx);
    ctx.pc = pc;
    return finish();
  }

  Outcome run_compiled(const CpuContext& c, const std::vector<uint8_t>& box, uint32_t entry) {
    restore(c, box);
    ctx.pc = run_generated(&ctx, unit, entry, kStop);
    return finish();
  }
};

std::string describe(const Outcome& a, const Outcome& b) {
  std::ostringstream s;
  for (int r = 0; r < 32; ++r)
    if (a.ctx.gpr[r] != b.ctx.gpr[r]) s << " r" << r << " " << std::hex << a.ctx.gpr[r] << "/" << b.ctx.gpr[r];
  if (a.ctx.hi != b.ctx.hi) s << " hi";
  if (a.ctx.lo != b.ctx.lo) s << " lo";
  if (std::memcmp(a.ctx.cop0, b.ctx.cop0, sizeof a.ctx.cop0)) s << " cop0";
  if (std::memcmp(a.ctx.gte_data, b.ctx.gte_data, sizeof a.ctx.gte_data)) s << " gte_data";
  if (std::memcmp(a.ctx.gte_ctrl, b.ctx.gte_ctrl, sizeof a.ctx.gte_ctrl)) s << " gte_ctrl";
  if (a.ctx.gte_ready_cycle != b.ctx.gte_ready_cycle) s << " gte_ready_cycle";
  if (a.ctx.pc != b.ctx.pc) s << " pc " << std::hex << a.ctx.pc << "/" << b.ctx.pc;
  if (a.box != b.box) s << " memory";
  if (a.marks != b.marks) s << " capture marks";
  if (a.scratch != b.scratch) s << " scratchpad";
  if (std::memcmp(a.ctx.delay_slots, b.ctx.delay_slots, sizeof a.ctx.delay_slots)) s << " delay_slots";
  if (a.ctx.delay_cursor != b.ctx.delay_cursor) s << " delay_cursor";
  if (a.ctx.last_load_reg != b.ctx.last_load_reg) s << " last_load_reg";
  if (a.ctx.pending_load_reg != b.ctx.pending_load_reg) s << " pending_load_reg";
  if (a.ctx.pending_load_latency != b.ctx.pending_load_latency) s << " pending_load_latency";
  if (a.ctx.hilo_ready_cycle != b.ctx.hilo_ready_cycle) s << " hilo_ready_cycle";
  if (a.i_stat != b.i_stat) s << " i_stat " << std::hex << a.i_stat << "/" << b.i_stat;
  for (int t = 0; t < 3; ++t)
    if (a.counts[t] != b.counts[t] || a.modes[t] != b.modes[t] || a.targets[t] != b.targets[t] ||
        a.toggles[t] != b.toggles[t] || a.fracs[t] != b.fracs[t])
      s << " timer" << t;
  if (a.cycles != b.cycles) s << " cycles " << std::dec << a.cycles << "/" << b.cycles;
  s << shadow_difference(a.shadows, b.shadows);
  return s.str();
}

// Four initial states per program, with the instruction cache off and on (the
// generated code fetches at block starts and 16-byte lines, the interpreter at
// every instruction; the cache model must make the two equal).
TEST_F(Differential, RandomProgramsRunTheSameGeneratedAndInterpreted) {
  for (bool icache : {false, true}) {
    icache_on = icache;
    SCOPED_TRACE(icache ? "instruction cache on" : "instruction cache off");
    run_all();
  }
}

// With precision tracking on, every instruction's hook runs on both sides with
// the same values, so the register and memory shadows end equal.
TEST_F(Differential, RandomProgramsTrackPrecisionTheSameGeneratedAndInterpreted) {
  icache_on = true;
  pgxp_enable(1);
  ASSERT_TRUE(pgxp_tracking_active);
  run_all();
  pgxp_enable(0);
}

void Differential::run_all() {
  const std::vector<uint32_t> entries = program_entries();
  ASSERT_GE(entries.size(), 100u);
  int failures = 0;
  int runs = 0;
  int unfinished = 0;  // runs that never came back to the stop: they would compare little
  for (size_t p = 0; p < entries.size(); ++p) {
    for (uint32_t seed = 0; seed < 4; ++seed) {
      std::mt19937 rng(static_cast<uint32_t>(p * 7919 + seed));
      CpuContext init{};
      std::vector<uint8_t> box;
      prepare(rng, init, box);
      const Outcome interp = run_interpreted(init, box, entries[p]);
      const Outcome gen = run_compiled(init, box, entries[p]);
      ++runs;
      if (interp.ctx.pc != kStop) ++unfinished;
      const std::string diff = describe(interp, gen);
      if (!diff.empty() && ++failures <= 5)
        ADD_FAILURE() << "program " << p << " at 0x" << std::hex << entries[p] << " seed " << std::dec << seed
                      << " (interpreted/generated):" << diff;
    }
  }
  EXPECT_EQ(failures, 0) << "of " << runs << " runs";
  EXPECT_EQ(unfinished, 0) << "of " << runs << " runs";
}

}  // namespace
}  // namespace recomptest
