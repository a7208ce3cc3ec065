// Contract points of generated game code on the hand-written fixture: the
// resume protocol, the call depth, the fall-through call under the
// code-unchanged test, and the emitted table lookups.
#include <array>
#include <cstdlib>
#include <deque>
#include <functional>
#include <random>

#include "core/env.h"
#include "core/pages.h"
#include "tests/recomp/recomp_machine.h"

extern "C" {
extern const GameFunctionRow fx_game_basic_game_rows[];
extern const uint32_t fx_game_basic_game_row_count;
extern const GameCodeRange fx_game_basic_game_code_ranges[];
const GameFunctionRow* fx_game_basic_game_dispatch_row(uint32_t pc);
int fx_game_basic_game_code_range_test(uint32_t pc);
int fx_game_basic_game_compiled_entry(uint32_t pc);
int fx_game_basic_game_compiled_unchanged(uint32_t pc);
int fx_game_basic_game_dispatch(CpuContext* ctx, uint32_t pc);
void fx_game_basic_fn_00040200(CpuContext* ctx);
void fx_game_basic_fn_00040600(CpuContext* ctx);
}

namespace recomptest {
namespace {

constexpr uint32_t kBase = 0x00040000u;
constexpr uint32_t kStop = 0x00001000u;

class GameContract : public Machine {
 protected:
  std::vector<uint8_t> image;
  void SetUp() override {
    Machine::SetUp();
    ram_tracking_reset();
    image = load_image(generated_path("fixtures/game_basic.bin"), kBase);
  }
  void TearDown() override {
    // No game text for the tests that follow (the registration has no undo,
    // and the image freed with this fixture would be compared against).
    static const uint8_t none[4] = {};
    ram_code_image_register(0x1FF000, none, sizeof none);
    Machine::TearDown();
  }
  void register_image() { ram_code_image_register(kBase, image.data(), static_cast<uint32_t>(image.size())); }
};

TEST_F(GameContract, ResumeAtALabelRunsFromThereAndClearsThePc) {
  // The loop routine resumed at its 0x214 label (after the loop) skips the sum.
  ctx.gpr[2] = 1234;  // v0
  ctx.gpr[31] = kStop;
  ctx.pc = kBase + 0x214;
  g_cur_guest_fn = 0xDEAD;
  fx_game_basic_fn_00040200(&ctx);
  EXPECT_EQ(ctx.gpr[2], 1234u) << "the loop before the label did not run";
  EXPECT_EQ(ctx.gpr[3], 9u) << "the code after the label ran";
  EXPECT_EQ(ctx.pc, kStop);
  EXPECT_EQ(g_cur_guest_fn, 0xDEADu) << "a resumed game function keeps the current function";
}

TEST_F(GameContract, UnknownResumeValueStartsAtTheEntry) {
  ctx.gpr[4] = 3;  // a0
  ctx.gpr[31] = kStop;
  ctx.pc = kBase + 0x204 + 0x1000;  // no label of this function
  fx_game_basic_fn_00040200(&ctx);
  EXPECT_EQ(ctx.gpr[2], 6u) << "ran from the entry";
  EXPECT_EQ(g_cur_guest_fn, kBase + 0x200);
}

TEST_F(GameContract, CallDepthComesBackAndNeverGoesBelowZero) {
  for (uint32_t depth : {0u, 3u}) {
    g_guest_call_depth = depth;
    ctx.gpr[31] = kStop;
    ctx.gpr[4] = 2;
    ctx.pc = 0;
    fx_game_basic_fn_00040200(&ctx);
    EXPECT_EQ(g_guest_call_depth, depth);
  }
  EXPECT_EQ(g_cycle_batch, 0u);
}

TEST_F(GameContract, FallThroughCallsTheNextFunctionOnlyWhenItsCodeIsUnchanged) {
  // No registered image: the code counts as changed, the caller leaves for the next entry.
  ctx.gpr[31] = kStop;
  fx_game_basic_fn_00040600(&ctx);
  EXPECT_EQ(ctx.pc, kBase + 0x608);
  EXPECT_EQ(ctx.gpr[2], 1u);
  // Registered and unchanged: the next function runs inside the call and its exit PC is kept.
  register_image();
  reset_ctx(ctx);
  ctx.gpr[31] = kStop;
  g_guest_call_depth = 0;
  fx_game_basic_fn_00040600(&ctx);
  EXPECT_EQ(ctx.gpr[2], 11u);
  EXPECT_EQ(ctx.pc, kStop);
  EXPECT_EQ(g_cur_guest_fn, kBase + 0x608) << "the callee stored its own entry";
  EXPECT_EQ(g_guest_call_depth, 0u);
}

TEST_F(GameContract, LookupsMatchOnlyThePhysicalFormOfRows) {
  register_image();
  struct {
    uint32_t pc;
    int entry;
  } const cases[] = {
      {kBase, 1},     {kBase + 0x40C, 1},  // the jal's return label (a resume row)
      {kBase + 2, 0}, {kBase + 0x80000000u, 0}, {kBase + 0xA0000000u, 0}, {kBase - 4, 0}, {kBase + 0x10000, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(fx_game_basic_game_compiled_entry(c.pc), c.entry) << std::hex << c.pc;
  struct {
    uint32_t pc;
    int in_range;
  } const ranges[] = {{0x10000, 1}, {0x96FFC, 1}, {0x80010000u, 1}, {0xA0096FFFu, 1}, {0x97000, 0}, {0xFFFF, 0}};
  for (const auto& c : ranges) EXPECT_EQ(fx_game_basic_game_code_range_test(c.pc), c.in_range) << std::hex << c.pc;
}

TEST_F(GameContract, ChangedCodeIsNotCompiledAndDispatchDoesNothing) {
  register_image();
  EXPECT_EQ(fx_game_basic_game_compiled_unchanged(kBase + 0x200), 1);
  bus_write32(kBase + 0x204, 0);  // a guest store over the loop body
  EXPECT_EQ(fx_game_basic_game_compiled_unchanged(kBase + 0x200), 0);
  ctx.pc = 0x1234;
  const uint64_t cycles = g_guest_cycles;
  EXPECT_EQ(fx_game_basic_game_dispatch(&ctx, kBase + 0x200), 0);
  EXPECT_EQ(ctx.pc, 0x1234u) << "nothing done";
  EXPECT_EQ(g_guest_cycles, cycles);
  // Another routine's code is untouched and dispatches: a resume row sets its label.
  ctx.gpr[16] = kStop;  // the caller keeps its return address in s0
  EXPECT_EQ(fx_game_basic_game_dispatch(&ctx, kBase + 0x40C), 1);
  EXPECT_EQ(ctx.pc, kStop) << "resumed after the call and returned";
}

// The code-unchanged answer worked out afresh from the switches, the page
// bits and the bytes: refused with the force switch on; a range none of whose
// pages is modified or forced is trusted; otherwise its bytes must equal the
// registered image's.
bool unchanged_afresh(const GameCodeRange& g, const uint8_t* img, bool force) {
  if (force) return false;
  for (uint32_t page = g.start >> 12; page <= (g.start + g.length - 1) >> 12; ++page) {
    const bool modified = (text_modified_bitmap_word(page >> 5) >> (page & 31)) & 1u;
    if (modified || ram_interp_forced(page << 12))
      return std::memcmp(g_ram_base + g.start, img + (g.start - kBase), g.length) == 0;
  }
  return true;
}

// The generated lookups keep a verdict per code range between calls; after
// any sequence of the events that can change the answer, both must still
// give the answer worked out afresh, for every row.
TEST_F(GameContract, KeptVerdictsAnswerLikeAFreshWalkAfterEveryChange) {
  static auto* kept = new std::deque<std::vector<uint8_t>>();  // the tracking keeps an image for good
  const uint32_t floor = g_overlay_region_floor, text_lo = g_game_text_lo;
  g_overlay_region_floor = 0x800000;
  g_game_text_lo = 0x10000;
  const uint8_t* img = kept->emplace_back(image).data();
  const uint32_t size = static_cast<uint32_t>(image.size());
  ram_code_image_register(kBase, img, size);
  bool force = false, shell = false;
  std::mt19937 rng(20261219);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto offset = [&] { return pick(size); };
  struct Event {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Event> events = {
      {"guest store of another byte",
       [&] {
         const uint32_t a = kBase + offset();
         bus_write8(a, peek8(a) ^ 0x5A);
       }},
      {"guest store of the image's byte",
       [&] {
         const uint32_t o = offset();
         bus_write8(kBase + o, img[o]);
       }},
      {"byte written behind the tracking", [&] { g_ram_base[kBase + offset()] ^= 0x21; }},
      {"bulk write", [&] { ram_pages_mark_written(kBase + offset(), 1 + pick(0x20)); }},
      {"force switch",
       [&] {
         force = !force;
         force ? setenv("PSX_FORCE_INTERP", "1", 1) : unsetenv("PSX_FORCE_INTERP");
         env_cache_reset();
       }},
      {"shell window switch",
       [&] {
         shell = !shell;
         shell ? setenv("PSX_SHELLWIN_INTERP", "1", 1) : unsetenv("PSX_SHELLWIN_INTERP");
         env_cache_reset();
       }},
      {"floor moved",
       [&] {
         g_overlay_region_floor = std::array{0x800000u, kBase + 0x400u, kBase}[pick(3)];
       }},
      {"text start moved",
       [&] {
         g_game_text_lo = std::array{0x10000u, kBase + 0x400u}[pick(2)];
       }},
      {"image registered again",
       [&] {
         std::vector<uint8_t>& copy = kept->emplace_back(img, img + size);
         if (pick(2)) copy[offset()] ^= 0x11;
         img = copy.data();
         ram_code_image_register(kBase, img, size);
       }},
      {"image patched to the RAM",
       [&] {
         const uint32_t o = offset();
         xlate_text_image_patch(kBase + o, g_ram_base + kBase + o, 1);
       }},
      {"state load", [&] { ram_tracking_reset_on_load(); }},
      {"page bits restored",
       [&] {
         uint32_t words[RAM_PAGE_WORDS] = {};
         words[kBase >> 17] = static_cast<uint32_t>(rng()) & static_cast<uint32_t>(rng());
         ram_changed_pages_restore(words, RAM_PAGE_WORDS);
       }},
      {"layout bits cleared", [&] { code_region_floor_fix(); }},
      {"tracking reset", [&] { ram_tracking_reset(); }},
  };
  int agreed_true = 0, agreed_false = 0;
  for (int step = 0; step < 3000; ++step) {
    const Event& e = events[pick(static_cast<uint32_t>(events.size()))];
    e.run();
    for (int pass = 0; pass < 2; ++pass) {  // the second pass meets the verdicts the first one kept
      for (uint32_t i = 0; i < fx_game_basic_game_row_count; ++i) {
        const GameFunctionRow& row = fx_game_basic_game_rows[pick(fx_game_basic_game_row_count)];
        ASSERT_EQ(row.range_count, 1u);
        const bool expected = unchanged_afresh(fx_game_basic_game_code_ranges[row.range_index], img, force);
        ASSERT_EQ(fx_game_basic_game_compiled_unchanged(row.pc) != 0, expected)
            << "step " << step << " after " << e.what << ", row 0x" << std::hex << row.pc;
        ASSERT_EQ(fx_game_basic_game_dispatch_row(row.pc) == &row, expected)
            << "step " << step << " after " << e.what << ", row 0x" << std::hex << row.pc;
        ++(expected ? agreed_true : agreed_false);
      }
    }
  }
  EXPECT_GT(agreed_true, 1000);
  EXPECT_GT(agreed_false, 1000);
  unsetenv("PSX_FORCE_INTERP");
  unsetenv("PSX_SHELLWIN_INTERP");
  env_cache_reset();
  g_overlay_region_floor = floor;
  g_game_text_lo = text_lo;
}

}  // namespace
}  // namespace recomptest
