// The RAM store that generated code makes in place (gen_store_run) against the
// bus's full store path (bus_write32_raw and friends, which always run every
// RAM step): for every address class and page watch, and for random
// addresses, the two end with the same RAM, scratchpad, store count, page
// tracking, capture marks and card ring. Every store switch sends the store
// through the context's bus slot.
#include <random>

#include "core/exec_links.h"
#include "core/pages.h"
#include "core/hooks/diagnostics.h"
#include "overlay/biosmod.h"
#include "tests/recomp/recomp_machine.h"

namespace recomptest {
namespace {

// What a store may change, beside the bytes it writes.
struct Effects {
  std::vector<uint8_t> ram;  // the page of the address and the low 64 KiB
  std::vector<uint8_t> scratch;
  uint64_t writes, kseg2_misses, card_seq;
  uint32_t code_generation;
  std::vector<uint32_t> page_bits;
  std::vector<uint32_t> planes;  // the capture plane words of the address's page

  bool operator==(const Effects&) const = default;
};

class StorePath : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    ram_tracking_reset();
  }

  uint32_t page_of(uint32_t address) const { return ((address & 0x1FFFFFFFu) & g_ram_mask) >> 12; }

  // RAM with a pattern, capture marks on the pages in marked, the cache as sr says.
  void prepare(uint32_t seed, const std::vector<uint32_t>& marked) {
    std::mt19937 rng(seed);
    ram_tracking_reset();
    for (uint32_t i = 0; i < 0x200000; i += 4) poke32(i, static_cast<uint32_t>(rng()));
    std::memset(bus_scratchpad_base(), 0x5A, BUS_SCRATCHPAD_SIZE);
    for (auto& plane : g_capture_planes.plane) std::memset(plane, 0, sizeof plane);
    std::memset(g_capture_planes.page_bits, 0, sizeof g_capture_planes.page_bits);
    for (uint32_t page : marked) capture_mark(CAPTURE_INTERPRETED, page << 12);
    g_bus_write_count = 0;
    g_kseg2_write_misses = 0;
    g_card_evcb_seq = 0;
    g_ram_code_generation = 0;
  }

  Effects effects(uint32_t address) const {
    const uint32_t page = page_of(address) & 0x7FF;
    Effects e{std::vector<uint8_t>(g_ram_base + (page << 12), g_ram_base + (page << 12) + 4096),
              std::vector<uint8_t>(bus_scratchpad_base(), bus_scratchpad_base() + BUS_SCRATCHPAD_SIZE),
              g_bus_write_count,
              g_kseg2_write_misses,
              g_card_evcb_seq,
              g_ram_code_generation,
              std::vector<uint32_t>(g_capture_planes.page_bits, g_capture_planes.page_bits + RAM_PAGE_WORDS),
              {}};
    e.ram.insert(e.ram.end(), g_ram_base, g_ram_base + 0x10000);
    for (const auto& plane : g_capture_planes.plane)
      e.planes.insert(e.planes.end(), &plane[page * 32], &plane[page * 32] + 32);
    return e;
  }

  // The store both ways from the same machine; the generated one with the
  // store PC pc (also in g_last_store_pc, as the generated code sets it).
  void compare(uint32_t address, uint32_t value, uint32_t width, uint32_t pc, const std::vector<uint32_t>& marked,
               uint32_t seed) {
    SCOPED_TRACE(testing::Message() << std::hex << "address 0x" << address << " width " << width << " pc 0x" << pc);
    prepare(seed, marked);
    g_last_store_pc = pc;
    if (width == 4)
      bus_write32_raw(address, value);
    else if (width == 2)
      bus_write16_raw(address, static_cast<uint16_t>(value));
    else
      bus_write8_raw(address, static_cast<uint8_t>(value));
    const Effects plain = effects(address);
    prepare(seed, marked);
    g_last_store_pc = pc;
    GenRun run{0u, 1, 0, 0};
    gen_store_run(&ctx, address, value, width, pc, &run);
    EXPECT_EQ(run.owed, 0u);
    EXPECT_TRUE(effects(address) == plain);
  }
};

// One row per class of address or page the in-place store must leave alone,
// and the plain cases it must make exactly as the bus does.
TEST_F(StorePath, InPlaceStoresEndAsTheBusFullPath) {
  struct Case {
    const char* what;
    uint32_t address, width, pc;
    std::vector<uint32_t> marked;  // pages with capture marks
  };
  const Case cases[] = {
      {"plain RAM word", 0x80123454u, 4, 0x80010000u, {}},
      {"plain RAM halfword, KUSEG", 0x00123456u, 2, 0x80010000u, {}},
      {"plain RAM byte, KSEG1", 0xA0123457u, 1, 0x80010000u, {}},
      {"mirror above 2 MiB", 0x80723454u, 4, 0x80010000u, {}},
      {"page with capture marks", 0x80123454u, 4, 0x80010000u, {0x123}},
      {"byte into a page with capture marks", 0x80123455u, 1, 0x80010000u, {0x123}},
      {"other page marked only", 0x80123454u, 4, 0x80010000u, {0x124}},
      {"low 64 KiB", 0x8000F000u, 4, 0x80010000u, {}},
      {"first words (store filters)", 0x80000000u, 4, 0x80012434u, {}},
      {"card event block word", 0x80079D44u, 4, 0x80010000u, {}},
      {"card event block halfword", 0x80079D44u, 2, 0x80010000u, {}},
      {"store made at 0x1ce4", 0x80123454u, 4, 0x00001CE4u, {}},
      {"last word of RAM", 0x801FFFFCu, 4, 0x80010000u, {}},
      {"word across the end of RAM", 0x801FFFFEu, 4, 0x80010000u, {}},
      {"scratchpad", 0x1F800010u, 4, 0x80010000u, {}},
      {"KSEG2", 0xC0001000u, 4, 0x80010000u, {}},
      {"cache control", 0xFFFE0130u, 4, 0x80010000u, {}},
      {"BIOS ROM", 0xBFC00100u, 4, 0x80010000u, {}},
      {"expansion region", 0x1F000100u, 4, 0x80010000u, {}},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    compare(c.address, 0xC0FFEE42u, c.width, c.pc, c.marked, seed++);
  }
}

TEST_F(StorePath, RandomStoresEndAsTheBusFullPath) {
  std::mt19937 rng(77);
  const uint32_t segments[] = {0x00000000u, 0x80000000u, 0xA0000000u, 0x20000000u};
  for (int i = 0; i < 400; ++i) {
    const uint32_t width = 1u << (rng() % 3);
    uint32_t address = segments[rng() % 4] | (rng() % 0x800000u);
    if (rng() % 2) address &= ~(width - 1);
    std::vector<uint32_t> marked;
    if (rng() % 3 == 0) marked.push_back(page_of(address));
    if (rng() % 3 == 0) marked.push_back(static_cast<uint32_t>(rng() % 512));
    const uint32_t pc = rng() % 8 == 0 ? 0x00001CE4u : 0x80010000u + 4 * (rng() % 64);
    compare(address, static_cast<uint32_t>(rng()), width, pc, marked, static_cast<uint32_t>(i));
    if (HasFailure()) break;
  }
}

int g_hook_calls = 0;
void counting_hook(uint32_t, uint32_t) {
  ++g_hook_calls;
}

// With any store switch set the store is not made in place: the predicate
// says so for each, and where the bus can take the store without more set-up
// it reaches the context's slot (which pays the run's charges first) and has
// the switch's effect. Another bus in the slot takes every store.
TEST_F(StorePath, StoreSwitchesSendTheStoreToTheBusSlot) {
  uint32_t sr = 0;
  uint32_t* const saved_sr = g_cpu_status_ptr;
  g_cpu_status_ptr = &sr;
  struct Switch {
    const char* what;
    void (*set)(uint32_t* sr, int on);
    bool run;  // also make the store through gen_store_run
  };
  const Switch switches[] = {
      {"write hook", [](uint32_t*, int on) { g_bus_write_hook = on ? counting_hook : nullptr; }, true},
      {"timing sandbox", [](uint32_t*, int on) { g_timing_sandbox_active = on; }, false},
      {"verify record", [](uint32_t*, int on) { g_ovl_verify_mode = on; }, false},
      {"shard capture", [](uint32_t*, int on) { g_data_shard_recording = on; }, false},
      {"DMA transfer", [](uint32_t*, int on) { g_dma_depth = on; }, true},
      {"host store", [](uint32_t*, int on) { g_host_write_depth = on; }, true},
      {"store recorder", [](uint32_t*, int on) { g_store_recorders_armed = on; }, false},
      {"cache isolated", [](uint32_t* s, int on) { *s = on ? 0x10000u : 0u; }, true},
  };
  const uint32_t address = 0x80123454u;
  for (const Switch& s : switches) {
    SCOPED_TRACE(s.what);
    EXPECT_TRUE(gen_store_switches_quiet());
    s.set(&sr, 1);
    EXPECT_FALSE(gen_store_switches_quiet());
    if (s.run) {
      g_hook_calls = 0;
      poke32(address, 0);
      g_cycle_batch = 0;
      GenRun run{5u, 1, 0, 0};
      gen_store_run(&ctx, address, 0x12345678u, 4, 0x80010000u, &run);
      EXPECT_EQ(run.owed, 0u);
      EXPECT_EQ(g_cycle_batch, 5u);
      const uint32_t stored = bus_read32(address);
      EXPECT_EQ(stored, sr ? 0u : 0x12345678u);  // an isolated store does not reach RAM
      if (g_bus_write_hook) {
        EXPECT_EQ(g_hook_calls, 1);
      }
    }
    s.set(&sr, 0);
  }
  g_cpu_status_ptr = saved_sr;
  g_cycle_batch = 0;

  // A quiet store with the bus in the slot leaves the run's charges owed.
  GenRun run{5u, 1, 0, 0};
  gen_store_run(&ctx, address, 1u, 4, 0x80010000u, &run);
  EXPECT_EQ(run.owed, 5u);
  EXPECT_EQ(bus_read32(address), 1u);
  // Another bus in the slot sees the store.
  static uint32_t seen;
  seen = 0;
  ctx.write32 = [](uint32_t, uint32_t value) { seen = value; };
  gen_store_run(&ctx, address, 2u, 4, 0x80010000u, &run);
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(bus_read32(address), 1u);
}

}  // namespace
}  // namespace recomptest
