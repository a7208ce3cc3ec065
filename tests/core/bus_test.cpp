// Guest memory bus: address map, I/O decode by width, interrupt registers,
// cache isolation, BIOS load and TTY capture.
#include <gmock/gmock.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "core/dispatch.h"
#include "core/exec_links.h"
#include "core/pages.h"
#include "core_fixture.h"
#include "core/hooks/diagnostics.h"
#include "diag/recorders.h"
#include "overlay/biosmod.h"
#include "support/test_support.h"

namespace coretest {
namespace {

using ::testing::ElementsAre;

class BusTest : public CoreTest {};

// Writes straight into the host buffer, past the bus: no store is counted, no watcher sees it and
// cache isolation does not apply. The offset is not masked, so the caller must pass one inside the
// buffer.
void poke32(uint32_t phys, uint32_t v) {
  std::memcpy(g_ram_base + phys, &v, 4);
}

TEST_F(BusTest, RamMirrorsFollowTheActiveSize) {
  poke32(0, 0x11111111u);
  // Placed behind the 2 MiB limit on purpose: with the small size no mirror may show it, and with
  // 8 MiB it becomes visible at 0x80200000.
  poke32(0x200000, 0x22222222u);
  // 2 MiB: four mirrors below 8 MiB, in every segment.
  for (uint32_t a : {0x00000000u, 0x80200000u, 0xA0400000u, 0x00600000u}) EXPECT_EQ(bus_read32(a), 0x11111111u) << a;
  // Setting the size is only a request; the address mask changes when it is applied. Without the
  // second call the reads below would still be mirrored.
  bus_ram_8mb_set(1);
  bus_ram_size_apply();
  EXPECT_TRUE(bus_ram_is_8mb());
  EXPECT_EQ(bus_read32(0x80200000u), 0x22222222u);
  EXPECT_EQ(bus_read32(0x80000000u), 0x11111111u);
}

TEST_F(BusTest, CacheControlOnlyAtExactWordAccess) {
  bus_write32(0xFFFE0130u, 0x1E988u);
  EXPECT_EQ(g_cache_control, 0x1E988u);
  EXPECT_EQ(bus_read32(0xFFFE0130u), 0x1E988u);
  EXPECT_EQ(g_kseg2_read_misses, 0u);
  // Only the 32-bit access at exactly this address reaches the register. A halfword read at the
  // same address returns 0 and counts as a miss.
  EXPECT_EQ(bus_read16(0xFFFE0130u), 0u);
  EXPECT_EQ(g_kseg2_read_misses, 1u);
  bus_write16(0xFFFE0130u, 0);
  bus_write32(0xFFFE0134u, 5);
  // The two misses are the halfword store to the register's own address and the word store four
  // bytes above it; neither changes the register.
  EXPECT_EQ(g_kseg2_write_misses, 2u);
  EXPECT_EQ(g_cache_control, 0x1E988u);
  EXPECT_EQ(bus_read32(0xC0000000u), 0u);
  EXPECT_EQ(g_kseg2_read_misses, 2u);
}

TEST_F(BusTest, ModRegionsMapOnlyTheirUsedLength) {
  static uint8_t region1[BUS_MOD_REGION_1M_SIZE];
  static uint8_t region8[16];
  std::memset(region1, 0, sizeof region1);
  g_mod_region_1m = region1;
  // One byte short of a word. The region takes part in a word access only if all four bytes lie
  // within the used length.
  g_mod_region_1m_used = 3;
  EXPECT_EQ(bus_read32(0x9F000000u), 0xFFFFFFFFu);  // fewer than 4 bytes used: expansion area
  EXPECT_EQ(bus_read16(0x9F000000u), 0u);
  g_mod_region_1m_used = 4;
  bus_write32(0x9F000000u, 0xCAFEF00Du);
  EXPECT_EQ(bus_read32(0x9F000000u), 0xCAFEF00Du);
  EXPECT_EQ(bus_read8(0x9F7FFFFFu), 0xFFu);

  bus_write32(0x80800000u, 0x12345678u);  // nothing used: reads 0, stores dropped
  EXPECT_EQ(bus_read32(0x80800000u), 0u);
  g_mod_region_8m = region8;
  g_mod_region_8m_used = 8;
  bus_write32(0x80800004u, 0xA5A5A5A5u);
  EXPECT_EQ(bus_read32(0x80800004u), 0xA5A5A5A5u);
  // Eight bytes are used, so offsets 0 to 7 are mapped. The word at 8 reads 0 although the host
  // buffer goes on to 16 bytes, while the halfword at 6 still fits.
  EXPECT_EQ(bus_read32(0x80800008u), 0u);  // past the used length
  EXPECT_EQ(bus_read16(0x80800006u), 0xA5A5u);
}

TEST_F(BusTest, ScratchpadRomAndUnmapped) {
  bus_write32(0x1F800010u, 0xDEADBEEFu);
  EXPECT_EQ(bus_read32(0x9F800010u), 0xDEADBEEFu);
  EXPECT_EQ(g_scratchpad[0x10], 0xEF);
  g_bios_rom[0] = 0x42;
  EXPECT_EQ(bus_read8(0xBFC00000u), 0x42u);
  bus_write8(0xBFC00000u, 0x99);  // ROM is read-only to the guest
  EXPECT_EQ(g_bios_rom[0], 0x42);
  // An address with no device behind it reads 0 and is not counted as an unhandled I/O read, since
  // it lies outside the I/O registers.
  EXPECT_EQ(bus_read32(0x1F900000u), 0u);
  EXPECT_EQ(g_io_unhandled_reads, 0u);
}

// Misaligned accesses at the end of a buffer stay inside it (they wrap).
TEST_F(BusTest, EndOfBufferAccessesWrapInsideTheBuffer) {
  g_scratchpad[0x3FE] = 1;
  g_scratchpad[0x3FF] = 2;
  g_scratchpad[0] = 3;
  g_scratchpad[1] = 4;
  // The bytes come from offsets 0x3FE, 0x3FF, 0 and 1, lowest first: 01, 02, 03, 04 make
  // 0x04030201.
  EXPECT_EQ(bus_read32(0x1F8003FEu), 0x04030201u);
  // Starts on the last byte: D4 goes to 0x3FF, then C3, B2 and A1 wrap to offsets 0, 1 and 2.
  bus_write32(0x1F8003FFu, 0xA1B2C3D4u);
  EXPECT_EQ(g_scratchpad[0x3FF], 0xD4);
  EXPECT_EQ(g_scratchpad[0], 0xC3);
  EXPECT_EQ(g_scratchpad[2], 0xA1);

  g_bios_rom[BUS_BIOS_SIZE - 1] = 0x77;
  g_bios_rom[0] = 0x66;
  EXPECT_EQ(bus_read16(0xBFC7FFFFu), 0x6677u);

  // 2 MiB: the last RAM byte is followed by the first.
  g_ram_base[0x1FFFFF] = 0x10;
  g_ram_base[0] = 0x20;
  EXPECT_EQ(bus_read16(0x801FFFFFu), 0x2010u);
  // 11 and 22 fill the last two bytes of the 2 MiB, and 33 and 44 wrap to offsets 0 and 1. An
  // access that ran on instead would show up at host offset 0x200000, which must stay 0.
  bus_write32(0x801FFFFEu, 0x44332211u);
  EXPECT_EQ(g_ram_base[0x1FFFFF], 0x22);
  EXPECT_EQ(g_ram_base[1], 0x44);
  EXPECT_EQ(g_ram_base[0x200000], 0);  // beyond the active RAM untouched

  bus_ram_8mb_set(1);
  bus_ram_size_apply();
  // Three bytes fit before the 8 MiB end: 0A, 0B and 0C go to 0x7FFFFD to 0x7FFFFF, and 0D wraps
  // to offset 0.
  bus_write32(0x807FFFFDu, 0x0D0C0B0Au);
  EXPECT_EQ(g_ram_base[0x7FFFFF], 0x0C);
  EXPECT_EQ(g_ram_base[0], 0x0D);
  EXPECT_EQ(bus_read32(0x807FFFFDu), 0x0D0C0B0Au);
}

// One row of the decode table. Rows with an empty expect list assert that no device was called,
// which is how dropped and unhandled accesses are told from handled ones.
struct IoCase {
  const char* name;
  int width;  // 1, 2, 4
  bool write;
  uint32_t address;
  uint32_t value;                // written value, or expected read result
  std::vector<UnitCall> expect;  // device calls in order (sync and trace excluded)
  int unhandled;                 // expected unhandled count change
};

TEST_F(BusTest, IoDecodeByWidth) {
  // Narrow accesses differ by device. A serial byte read at 0x1045 yields 0x34, the low byte of
  // the scripted 0x1234, without a lane shift; a DMA halfword at 0x1082 is shifted, so 0x12340000
  // gives 0x1234.
  const std::vector<IoCase> cases = {
      {"sio byte read takes low byte of aligned register", 1, false, 0x1F801045u, 0x34, {{"sio_read", 0x1F801044u}}, 0},
      {"sio byte read above 0x4f unhandled", 1, false, 0x1F801055u, 0, {}, 1},
      {"sio halfword write", 2, true, 0x1F80104Au, 0xBEEF, {{"sio_write", 0x1F80104Au, 0xBEEF}}, 0},
      {"sio byte write goes to aligned register", 1, true, 0x1F801042u, 0xAB, {{"sio_write", 0x1F801040u, 0xAB}}, 0},
      {"dma halfword read shifts lane", 2, false, 0x1F801082u, 0x1234, {{"dma_read", 0x1F801080u}}, 0},
      {"dma halfword write masks lane",
       2,
       true,
       0x1F801082u,
       0xBEEF,
       {{"dma_write", 0x1F801080u, 0xBEEF0000u, 0xFFFF0000u}},
       0},
      {"dma word write", 4, true, 0x1F8010F0u, 7, {{"dma_write32", 0x1F8010F0u, 7}}, 0},
      {"timer byte read unhandled", 1, false, 0x1F801100u, 0, {}, 1},
      {"timer byte write reads, merges, writes back",
       1,
       true,
       0x1F801105u,
       0xAB,
       {{"timer_read", 0x1F801104u}, {"timer_write", 0x1F801104u, 0x1234AB78u}},
       0},
      {"cdrom halfword read unhandled", 2, false, 0x1F801800u, 0, {}, 1},
      {"cdrom halfword write dropped", 2, true, 0x1F801800u, 1, {}, 1},
      {"cdrom byte write", 1, true, 0x1F801801u, 0x19, {{"cdrom_write", 0x1F801801u, 0x19}}, 0},
      {"gpu halfword write dropped", 2, true, 0x1F801810u, 1, {}, 1},
      {"gp0 word write tags source",
       4,
       true,
       0x1F801810u,
       0xE1000000u,
       {{"gpu_set_next_source_addr", 0x1F801810u}, {"gp0_write", 0xE1000000u}},
       0},
      {"gp1 word write", 4, true, 0x1F801814u, 0x08000000u, {{"gp1_write", 0x08000000u}}, 0},
      {"gpustat read", 4, false, 0x1F801814u, 0x14802000u, {{"gpu_read_status"}}, 0},
      {"mdec halfword write merges",
       2,
       true,
       0x1F801826u,
       0x8000,
       {{"mdec_read", 0x1F801824u}, {"mdec_write", 0x1F801824u, 0x80005678u}},
       0},
      {"spu byte read unhandled", 1, false, 0x1F801C00u, 0, {}, 1},
      {"spu byte write unhandled", 1, true, 0x1F801C00u, 1, {}, 1},
      {"spu halfword write", 2, true, 0x1F801D80u, 0x3FFF, {{"spu_write", 0x1F801D80u, 0x3FFF}}, 0},
      {"expansion 2 word write silent", 4, true, 0x1F802041u, 1, {}, 0},
      {"expansion 2 halfword write counted", 2, true, 0x1F802000u, 1, {}, 1},
      {"expansion 2 word read silent", 4, false, 0x1F802000u, 0, {}, 0},
      {"undecoded register", 4, false, 0x1F801400u, 0, {}, 1},
  };
  for (const IoCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_script.calls.clear();
    // Set again for each row, so no row depends on an earlier one. These are the old values in the
    // merging rows: byte AB into lane 1 of 0x12345678 gives 0x1234AB78, and halfword 0x8000 into
    // its upper half gives 0x80005678.
    g_script.reads = {{0x1F801044u, 0x1234u},
                      {0x1F801080u, 0x12340000u},
                      {0x1F801104u, 0x12345678u},
                      {0x1F801814u, 0x14802000u},
                      {0x1F801824u, 0x12345678u}};
    const uint64_t unhandled_before = c.write ? g_io_unhandled_writes : g_io_unhandled_reads;
    const uint64_t access_before = g_io_access_count;
    uint32_t got = 0;
    uint32_t va = 0x80000000u | c.address;  // a KSEG0 view decodes the same
    if (c.write) {
      if (c.width == 4) bus_write32(va, c.value);
      if (c.width == 2) bus_write16(va, static_cast<uint16_t>(c.value));
      if (c.width == 1) bus_write8(va, static_cast<uint8_t>(c.value));
    } else {
      if (c.width == 4) got = bus_read32(va);
      if (c.width == 2) got = bus_read16(va);
      if (c.width == 1) got = bus_read8(va);
      EXPECT_EQ(got, c.value);
    }
    std::vector<UnitCall> device_calls;
    for (const auto& call : g_script.calls) {
      // The interrupt cause is brought up to date around I/O accesses whatever the device, so
      // those calls are left out and the expected lists name device traffic alone.
      if (call.fn != "irq_sync_cause") device_calls.push_back(call);
    }
    EXPECT_EQ(device_calls, c.expect);
    EXPECT_EQ((c.write ? g_io_unhandled_writes : g_io_unhandled_reads) - unhandled_before,
              static_cast<uint64_t>(c.unhandled));
    // Each access counts once, also when it is dropped or unhandled, and a read-merge-write of a
    // device register still counts as one.
    EXPECT_EQ(g_io_access_count, access_before + 1);
  }
}

TEST_F(BusTest, MemoryControlAndRamSizeAreStorage) {
  // Offset 0x10 is word 4 of the array. The byte store at 0x1011 then replaces bits 8 to 15 only,
  // turning AB into EE.
  bus_write32(0x1F801010u, 0x1234ABCDu);
  bus_write8(0x1F801011u, 0xEE);
  EXPECT_EQ(g_mem_control[4], 0x1234EECDu);
  EXPECT_EQ(bus_read16(0x1F801012u), 0x1234u);
  bus_write32(0x1F801060u, 0xB88u);
  // The halfword at 0x1062 is the upper half of the RAM size word: 1 there on top of 0xB88 gives
  // 0x10B88.
  bus_write16(0x1F801062u, 0x1);
  EXPECT_EQ(bus_read32(0x1F801060u), 0x10B88u);
}

TEST_F(BusTest, InterruptStatusAcknowledge) {
  struct Case {
    uint32_t before;
    int width;
    uint32_t address;
    uint32_t value;
    uint32_t after;
    uint64_t vblank_acks;
  };
  // The new status is the old one ANDed with the written value; lanes outside the access count as
  // ones. So 0x7FF with a zero byte in lane 1 keeps 0x0FF. A VBlank acknowledge is counted only
  // when bit 0 goes from 1 to 0.
  const Case cases[] = {
      {0x7FF, 4, 0x1F801070u, 0, 0, 1},           // 0 clears everything
      {0x7FF, 4, 0x1F801070u, 0xFFFF, 0x7FF, 0},  // 1 bits leave pending bits
      {0x005, 4, 0x1F801070u, 0xFFFE, 0x004, 1},  // clearing bit 0 counts a VBlank ack
      {0x004, 4, 0x1F801070u, 0xFFFE, 0x004, 0},  // bit 0 was not set: no ack
      {0x7FF, 1, 0x1F801071u, 0x00, 0x0FF, 0},    // byte lane 1 clears bits 8..10 only
      {0x7FF, 2, 0x1F801070u, 0xFF00, 0x700, 1},  // halfword lane 0
  };
  for (const Case& c : cases) {
    g_i_stat = c.before;
    g_vblank_ack_count = 0;
    g_script.calls.clear();
    if (c.width == 4) bus_write32(c.address, c.value);
    if (c.width == 2) bus_write16(c.address, static_cast<uint16_t>(c.value));
    if (c.width == 1) bus_write8(c.address, static_cast<uint8_t>(c.value));
    EXPECT_EQ(g_i_stat, c.after) << std::hex << c.before << " " << c.value;
    EXPECT_EQ(g_vblank_ack_count, c.vblank_acks);
    // One sync of the cause per store, even in the rows where the status does not change.
    EXPECT_EQ(calls_of("irq_sync_cause").size(), 1u);
  }
}

TEST_F(BusTest, InterruptMaskWritesByLaneWithTrace) {
  // Bits 8 to 10 are set and bit 7 is clear at the start, so the byte store shows both that the
  // upper lane survives and that bit 7 rises.
  g_i_mask = 0x700;
  g_last_store_pc = 0x80012340u;
  bus_write8(0x1F801074u, 0x80);
  EXPECT_EQ(g_i_mask, 0x780u);  // bits 8-10 kept
  const ImaskTrace* t = nullptr;
  imask_trace_ring(&t);
  ASSERT_NE(t, nullptr);
  // next is the slot that the following record will take, so the newest record is one before it.
  // Adding the size minus one instead of subtracting 1 keeps the unsigned index right when next is
  // 0.
  uint32_t last = (t->next + IMASK_TRACE_SIZE - 1) % IMASK_TRACE_SIZE;
  EXPECT_EQ(t->records[last].old_mask, 0x700u);
  EXPECT_EQ(t->records[last].new_mask, 0x780u);
  EXPECT_EQ(t->records[last].w, 8);
  EXPECT_EQ(t->records[last].b7s, 1);
  EXPECT_EQ(t->records[last].b7c, 0);
  EXPECT_EQ(t->records[last].pc, 0x80012340u);
  uint64_t sets = imask_bit7_set_count();

  // A halfword store replaces the low 16 bits, so 0x780 becomes 0x080. Bit 7 was set already and
  // stays set, hence no new set event and an unchanged set count.
  bus_write16(0x1F801074u, 0x0080);
  EXPECT_EQ(g_i_mask, 0x080u);
  last = (t->next + IMASK_TRACE_SIZE - 1) % IMASK_TRACE_SIZE;
  EXPECT_EQ(t->records[last].w, 16);
  EXPECT_EQ(t->records[last].b7s, 0);
  EXPECT_EQ(imask_bit7_set_count(), sets);

  // The low half of the value is 0 and the upper half is not kept, so the mask ends at 0. Bit 7
  // falls here, and the hand-off record receives the old mask 0x80 and the new one 0.
  bus_write32(0x1F801074u, 0xFFFF0000u);
  EXPECT_EQ(g_i_mask, 0u);
  last = (t->next + IMASK_TRACE_SIZE - 1) % IMASK_TRACE_SIZE;
  EXPECT_EQ(t->records[last].b7c, 1);
  EXPECT_EQ(calls_of("card_handoff_record").back(), (UnitCall{"card_handoff_record", 0x80u, 0u}));
}

TEST_F(BusTest, ReadingInterruptStatusPollsTheSerialPortFirst) {
  g_i_stat = 0x81;
  EXPECT_EQ(bus_read8(0x1F801070u), 0x81u);
  // The poll comes with the status read, so an interrupt that the serial port raises at that
  // moment can be seen by the same read.
  EXPECT_THAT(calls_of("sio_poll"), ElementsAre(UnitCall{"sio_poll", 0}));
  g_script.calls.clear();
  g_timing_sandbox_active = 1;  // a render pass: no serial-port side effects
  EXPECT_EQ(bus_read32(0x1F801070u), 0x81u);
  EXPECT_TRUE(calls_of("sio_poll").empty());
}

TEST_F(BusTest, IoAccessBringsDevicesUpToDate) {
  // A nonzero call depth makes the charge stay in the batch, so the guest clock still reads 0 on
  // the next line but one.
  g_guest_call_depth = 1;
  gen_cycle_charge_batched(40);  // inside generated code: still in the batch
  EXPECT_EQ(g_guest_cycles, 0u);
  // The I/O read first moves the 40 collected cycles into the guest clock and then brings the
  // devices to cycle 40. Without that, a register would be read as of an earlier time.
  bus_read32(0x1F801074u);
  EXPECT_EQ(g_guest_cycles, 40u);
  EXPECT_EQ(g_cycle_batch, 0u);
  EXPECT_EQ(g_devices_synced_cycle, 40u);
  g_guest_call_depth = 0;
}

TEST_F(BusTest, CacheIsolationKeepsGuestStoresOutOfMemory) {
  // Bit 16 of the CPU status register isolates the cache. The bus gets a pointer to the word
  // rather than its value, so the word must outlive the accesses made with it.
  sr_word = 0x10000;
  cpu_status_pointer_set(&sr_word);
  EXPECT_EQ(cpu_status_read(), 0x10000u);
  poke32(0x100, 0x11111111u);
  bus_write32(0x80000100u, 0x22222222u);
  EXPECT_EQ(bus_read32(0x80000100u), 0x11111111u);
  bus_host_write32(0x80000100u, 0x33333333u);  // host stores are not isolated
  EXPECT_EQ(bus_read32(0x80000100u), 0x33333333u);

  g_cache_control = 0x800;
  bus_write32(0xFFFE0130u, 0x1234u);  // isolated: the cache control word keeps its value
  EXPECT_EQ(g_cache_control, 0x800u);

  g_cache_control = 0x80;  // (ccr & 0x81) == 0x80: isolated stores land in the scratchpad
  // The target is the address modulo the 1 KiB scratchpad: 0x502 & 0x3FF is 0x102, low byte first.
  bus_write16(0x80000502u, 0xBEEF);
  EXPECT_EQ(g_scratchpad[0x102], 0xEF);
  EXPECT_EQ(g_scratchpad[0x103], 0xBE);
  // With both bits set the masked value is 0x81, not 0x80, so the isolated store is dropped and
  // reaches neither RAM nor the scratchpad.
  g_cache_control = 0x81;
  bus_write8(0x80000104u, 0x55);
  EXPECT_EQ(g_scratchpad[0x104], 0);

  g_dma_depth = 1;  // DMA is never isolated
  bus_write32(0x80000100u, 0x44444444u);
  EXPECT_EQ(bus_read32(0x80000100u), 0x44444444u);
  // The depth is a global, so it is put back before the test ends.
  g_dma_depth = 0;
}

TEST_F(BusTest, PeekAndAddressTranslation) {
  poke32(0x1000, 0xABCD1234u);
  uint32_t v = 0;
  EXPECT_TRUE(bus_peek32(0x80001000u, &v));
  EXPECT_EQ(v, 0xABCD1234u);
  // A null result pointer is allowed and turns the peek into a plain test of whether the address
  // is readable.
  EXPECT_TRUE(bus_peek32(0x80201000u, nullptr));  // mirror
  EXPECT_FALSE(bus_peek32(0x80001002u, &v));      // misaligned
  EXPECT_FALSE(bus_peek32(0xFFFE0130u, &v));
  EXPECT_FALSE(bus_peek32(0x1F801070u, &v));  // I/O is never peeked
  EXPECT_TRUE(bus_peek32(0x1F8003FCu, &v));
  // One past the 1 KiB scratchpad. Peeks do not wrap the way misaligned bus accesses do.
  EXPECT_FALSE(bus_peek32(0x1F800400u, &v));
  EXPECT_TRUE(bus_peek32(0xBFC7FFFCu, &v));

  // The segment bits go first, then the 2 MiB mirror, then the low two bits: 0x80201003 becomes
  // 0x201003, 0x1003 and at last 0x1000.
  EXPECT_EQ(bus_dma_addr(0x80201003u), 0x1000u);
  EXPECT_EQ(bus_dma_addr(0x00801000u), 0x001000u);  // mod region unused: into RAM
  static uint8_t region8[0x2000];
  g_mod_region_8m = region8;
  g_mod_region_8m_used = 0x2000;
  // The same address as two lines up now lies within the used length of the region, so it is no
  // longer folded into RAM.
  EXPECT_EQ(bus_dma_addr(0x00801000u), 0x801000u);
  EXPECT_EQ(bus_phys_word_addr(0x80801002u), 0x801000u);
}

TEST_F(BusTest, EveryStoreIsCounted) {
  uint64_t before = g_bus_write_count;
  bus_write8(0x80000000u, 1);
  bus_write16(0xBFC00000u, 1);  // dropped, still counted
  bus_write32(0xFFFE0000u, 1);
  EXPECT_EQ(g_bus_write_count, before + 3);
}

// A guest store into a quiet page skips the store bookkeeping; every watcher
// that could act on the store must send it down the full path. Each row arms
// one watcher over the page of 0x80123450 (or stores where it always acts) and
// checks the effect the full path has and a skipped one would not.
TEST_F(BusTest, StoresReachEveryWatcherThatIsArmed) {
  // The members are plain function pointers, so the lambdas in the table cannot capture. What they
  // share, the image and the generation count, is static for that reason.
  struct Case {
    const char* name;
    uint32_t address;
    void (*arm)(uint32_t phys);
    bool (*acted)(uint32_t phys);
    void (*disarm)();
  };
  static uint8_t image[0x2000];
  static uint32_t gen_before;
  // In the first row, p >> 17 picks a word that covers 32 pages of 4 KiB and (p >> 12) & 31 the
  // page's bit in it: 0x2000 is bit 2 of word 0. No watcher is armed there, since stores to low
  // pages are tracked anyway.
  static const Case cases[] = {
      {"low 64 KiB page", 0x80002000u, [](uint32_t) {},
       [](uint32_t p) { return ((ram_changed_pages_word(p >> 17) >> ((p >> 12) & 31)) & 1u) != 0; }, [] {}},
      {"text image page", 0x80123450u,
       [](uint32_t p) {
         std::memset(image, 0, sizeof image);
         ram_code_image_register(p & ~0xFFFu, image, sizeof image);
       },
       // A store that changes the image is seen, so the page is checked again.
       [](uint32_t p) { return text_native_allowed(p) == 0; }, [] {}},
      {"native overlay page", 0x80123450u,
       [](uint32_t p) {
         ram_overlay_pages_mark(p, 4);
         gen_before = ram_page_generation_sum(p, 4);
       },
       [](uint32_t p) { return ram_page_generation_sum(p, 4) != gen_before; },
       [] { ram_overlay_pages_clear(0x123450u, 4); }},
      {"capture marks", 0x80123450u, [](uint32_t p) { capture_mark(CAPTURE_INTERPRETED, p + 0x100); },
       [](uint32_t p) { return g_capture_planes.plane[CAPTURE_INTERPRETED][((p + 0x100) >> 7) & 0xFFFF] == 0; },
       [] {}},
      {"card data latch", 0x80123450u, [](uint32_t) { card_data_write_arm(0x5A, 1, 2, 0); },
       [](uint32_t) {
         uint64_t total = 0;
         card_data_writes_get(nullptr, &total, nullptr);
         return total == 1;
       },
       [] { card_data_writes_reset(); }},
  };
  // Code above the game text would be interpreted whatever a store did.
  const uint32_t floor = g_overlay_region_floor;
  // Raised above the tested addresses, so that the verdict for the text image row depends on the
  // store alone. The old value is restored after the loop, because later tests share the global.
  g_overlay_region_floor = 0x800000u;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row armed. A watcher left over from it could send the store down
    // the full path and hide that the row's own watcher does not.
    ram_tracking_reset();
    card_data_writes_reset();
    const uint32_t p = c.address & 0x1FFFFFFFu;
    c.arm(p);
    const uint64_t count = g_bus_write_count;
    // The low byte 0x5A is the value the card row arms its latch with; the other rows need only a
    // value that differs from the zeroed memory.
    bus_write32(c.address, 0x1234565Au);
    EXPECT_EQ(g_bus_write_count, count + 1);
    uint32_t stored = 0;
    std::memcpy(&stored, g_ram_base + p, 4);
    EXPECT_EQ(stored, 0x1234565Au);
    EXPECT_TRUE(c.acted(p));
    c.disarm();
  }
  g_overlay_region_floor = floor;
  ram_tracking_reset();
  card_data_writes_reset();
}

// The gate the store path reads follows the parity watch and the card latch.
TEST_F(BusTest, StoreRecorderGateFollowsTheRecorders) {
  parity_trace_reset();
  const uint32_t watch[1] = {0x80123450u};
  parity_trace_configure(0, 0, 0, 0, watch, 1);
  // The gate bit means that a recorder wants to see stores. A watch list alone must not set it, or
  // each store would pay for a recorder that is off.
  EXPECT_EQ(g_store_recorders_armed & STORE_RECORDER_PARITY, 0) << "configured, not enabled";
  parity_trace_enable(1);
  EXPECT_NE(g_store_recorders_armed & STORE_RECORDER_PARITY, 0);
  parity_trace_enable(0);
  EXPECT_EQ(g_store_recorders_armed & STORE_RECORDER_PARITY, 0);
  parity_trace_reset();

  card_data_writes_reset();
  card_data_write_arm(0x11, 0, 0, 0);
  EXPECT_NE(g_store_recorders_armed & STORE_RECORDER_CARD, 0);
  bus_write8(0x80123450u, 0x11);  // the matching store disarms the latch
  EXPECT_EQ(g_store_recorders_armed & STORE_RECORDER_CARD, 0);
  uint64_t total = 0;
  card_data_writes_get(nullptr, &total, nullptr);
  EXPECT_EQ(total, 1u);
  card_data_writes_reset();
}

// Fills the file with a byte pattern that depends on the offset, so that a test can work out any
// byte: offset 1 holds 1 * 7 + 3 = 10.
void write_bios(const std::filesystem::path& p, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  qrtest::write_file(p, bytes.data(), bytes.size());
}

TEST_F(BusTest, LoadBiosImageResetsMemoryAndSumsWords) {
  qrtest::TempDir dir;
  write_bios(dir / "bios.bin", BUS_BIOS_SIZE + 100);  // a longer file is accepted
  // Dirty values in RAM, scratchpad and interrupt registers, so the zeroes checked after the load
  // prove a reset and not just a fresh fixture.
  g_ram_base[0x1234] = 9;
  g_scratchpad[5] = 9;
  g_i_stat = 3;
  g_i_mask = 3;
  g_cache_control = 0x1E988;
  load_bios_image((dir / "bios.bin").c_str());
  EXPECT_EQ(g_ram_base[0x1234], 0);
  EXPECT_EQ(g_scratchpad[5], 0);
  EXPECT_EQ(g_i_stat, 0u);
  EXPECT_EQ(g_i_mask, 0u);
  EXPECT_EQ(g_cache_control, 0x1E988u);  // survives a reset
  uint32_t sum = 0;
  for (uint32_t i = 0; i < BUS_BIOS_SIZE; i += 4) {
    uint32_t w = 0;
    // Rebuilds each little-endian word from the file pattern instead of reading the loaded ROM, so
    // the checksum is held against an independent sum. It stops at BUS_BIOS_SIZE: the 100 extra
    // bytes do not count.
    for (uint32_t k = 0; k < 4; ++k) w |= static_cast<uint32_t>(static_cast<uint8_t>((i + k) * 7 + 3)) << (8 * k);
    sum += w;
  }
  EXPECT_EQ(bus_bios_checksum(), sum);
  EXPECT_EQ(bus_read8(0xBFC00001u), 10u);
}

TEST_F(BusTest, LoadBiosImageFailuresAreFatal) {
  qrtest::TempDir dir;
  write_bios(dir / "short.bin", BUS_BIOS_SIZE - 1);
  const std::string short_path = (dir / "short.bin").string();
  // The parentheses are escaped because the expected text is a regular expression. A file one byte
  // short, 524287 of 524288, is already refused.
  EXPECT_EXIT(load_bios_image(short_path.c_str()), ::testing::ExitedWithCode(1),
              "FATAL: BIOS file " + short_path + " is 524287 bytes \\(expected 524288\\)\n");
  const std::string missing = (dir / "missing.bin").string();
  EXPECT_EXIT(load_bios_image(missing.c_str()), ::testing::ExitedWithCode(1),
              "FATAL: cannot open BIOS file: " + missing + "\n");
}

TEST_F(BusTest, RamSizeRequestTakesEffectAtReset) {
  qrtest::TempDir dir;
  write_bios(dir / "bios.bin", BUS_BIOS_SIZE);
  // The call accepts the request, but the active size stays at 2 MiB until an image load resets
  // the machine, so the address mask does not change under a running guest.
  EXPECT_EQ(bus_ram_8mb_set(1), 1);
  EXPECT_EQ(bus_ram_size(), 0x200000u);
  load_bios_image((dir / "bios.bin").c_str());
  EXPECT_EQ(bus_ram_size(), 0x800000u);
  EXPECT_EQ(g_ram_mask, 0x7FFFFFu);
  bus_ram_8mb_clear();
  load_bios_image((dir / "bios.bin").c_str());
  EXPECT_EQ(g_ram_mask, 0x1FFFFFu);
}

TEST_F(BusTest, GuestTtyLinesGoToStderr) {
  guest_tty_clear();
  ::testing::internal::CaptureStderr();
  for (char c : std::string("hel\rlo\n")) guest_tty_putc(c);
  // A line is written out at 256 characters even without a newline. The 257th x starts a new line
  // and stays pending, so it is missing from the captured text.
  for (int i = 0; i < 257; ++i) guest_tty_putc('x');
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "tty: hello\ntty: " + std::string(256, 'x') + "\n");
  char buf[8] = {};
  uint64_t total = 0;
  // A buffer smaller than the content receives the newest characters. The total still counts all
  // that were put, including the carriage return that the printed line leaves out: 7 + 257.
  EXPECT_EQ(guest_tty_read(buf, 3, &total), 3u);
  EXPECT_EQ(total, 7u + 257u);
  EXPECT_EQ(std::string(buf, 3), "xxx");
  guest_tty_clear();
  EXPECT_EQ(guest_tty_read(buf, 8, &total), 0u);
  EXPECT_EQ(total, 0u);
}

// The guest's text reaches the capture through the transmit register of the
// expansion-2 serial port's channel A: byte stores there, in any segment;
// the other registers and wider stores take nothing.
TEST_F(BusTest, TtyTransmitRegisterFeedsTheCapture) {
  guest_tty_clear();
  ::testing::internal::CaptureStderr();
  bus_write8(0xBF802022u, 'x');
  // This word covers the transmit register at 0x2023 as well, yet nothing is captured, because
  // only byte stores feed the terminal.
  bus_write32(0x1F802020u, 0x21212121u);
  for (char c : std::string("ok\n")) bus_write8(0x1F802023u, static_cast<uint8_t>(c));
  bus_write8(0xBF802023u, '!');
  bus_write8(0x9F802023u, '\n');
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tty: ok\ntty: !\n");
  uint64_t total = 0;
  char buf[8] = {};
  EXPECT_EQ(guest_tty_read(buf, sizeof buf, &total), 5u);
  EXPECT_EQ(std::string(buf, 5), "ok\n!\n");
  guest_tty_clear();
}

}  // namespace
}  // namespace coretest

namespace coretest {
namespace {

// The image checksum that switches on the BIOS C rows of the store filter. Tests that set another
// value see those rows inactive.
constexpr uint32_t kBiosC = 0x37157331u;

// Fixture for the filter that drops certain guest stores by the PC they come from. The filter acts
// only after the game entry, so SetUp declares the game entered and TearDown takes it back.
class StoreFilterTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    saved_crc = g_active_bios_image.crc32;
    game_entry_set(1);
  }
  void TearDown() override {
    game_entry_set(0);
    g_active_bios_image.crc32 = saved_crc;
    // The pointer may refer to the fixture's own ctx, which ends with the test, so it must not
    // stay set.
    g_dbg_cpu_context = nullptr;
    BusTest::TearDown();
  }
  // Whether a word store from pc reaches RAM.
  bool performed(uint32_t pc, uint32_t address, uint32_t value = 0xA5A5A5A5u) {
    uint32_t phys = address & 0x1FFFFF;
    // Primes the word with a value that differs from the one stored. If the filter drops the
    // store, the old pattern remains and the comparison fails; passing 0x5A5A5A5A as the value
    // would make the result meaningless.
    poke32(phys, 0x5A5A5A5Au);
    g_last_store_pc = pc;
    bus_write32(address, value);
    uint32_t now;
    std::memcpy(&now, g_ram_base + phys, 4);
    return now == value;
  }
  void rom32(uint32_t off, uint32_t v) { std::memcpy(g_bios_rom + off, &v, 4); }
  uint32_t saved_crc = 0;
};

TEST_F(StoreFilterTest, FixedPcRowsDropStoresToAddressZero) {
  g_active_bios_image.crc32 = 0;  // the built-in BIOS: only the PC list acts
  for (uint32_t pc : {0x80012434u, 0x800125ACu, 0xBFC04E90u, 0xBFC04EF0u, 0xBFC05164u, 0xBFC0D634u})
    EXPECT_FALSE(performed(pc, 0x80000000u)) << std::hex << pc;
  EXPECT_TRUE(performed(0x80001000u, 0x80000000u));
  EXPECT_TRUE(performed(0xBFC04E90u, 0x80000004u));  // another address
  EXPECT_TRUE(performed(0x80056EB4u, 0x80000000u));  // BIOS C rows need BIOS C
  // The same PC and address as a dropped word store, but 16 bits wide. The RAM is checked
  // directly, because performed issues word stores only.
  g_last_store_pc = 0xBFC04E90u;
  bus_write16(0x80000000u, 0x1111);  // narrow stores are never filtered
  EXPECT_EQ(g_ram_base[0], 0x11);
  game_entry_set(0);
  EXPECT_TRUE(performed(0xBFC04E90u, 0x80000000u));  // only after game entry
}

TEST_F(StoreFilterTest, BiosCRowsNeedIntactCode) {
  g_active_bios_image.crc32 = kBiosC;
  EXPECT_FALSE(performed(0x80056EB4u, 0x80000000u));  // RAM and ROM both zero: intact
  // RAM offset 0x56EB4 corresponds to ROM offset 0x3EEB4. With RAM alone changed the two differ,
  // so the code there is no longer the BIOS's and its store goes through; writing the same word to
  // the ROM makes them match and the filter acts again.
  poke32(0x56EB4, 0x27BDFFE8u);
  EXPECT_TRUE(performed(0x80056EB4u, 0x80000000u));  // code changed
  rom32(0x3EEB4, 0x27BDFFE8u);
  EXPECT_FALSE(performed(0x80056EB4u, 0x80000000u));
  // This row covers offsets 0 to 0xF: 0x0C is the last word inside it and 0x10 the first outside.
  EXPECT_FALSE(performed(0x00000F00u, 0x8000000Cu));  // low 16 bytes from the 0xf00 code
  EXPECT_TRUE(performed(0x00000F00u, 0x80000010u));
}

TEST_F(StoreFilterTest, CardEventBlockStatusProtection) {
  g_active_bios_image.crc32 = kBiosC;
  const uint32_t p = 0x7000;
  // Lays out the words around the status word at p that the filter looks at: one before it and two
  // after it. Only the word at p + 4 varies between the cases.
  auto block = [&](uint32_t spec) {
    poke32(p - 4, 0xF0000011u);
    poke32(p + 4, spec);
    poke32(p + 8, 0x2000);
  };
  auto status_store = [&](uint32_t value) {
    // The status starts at 0x4000 before each store, so a result of 0x4000 means the store was
    // dropped.
    poke32(p, 0x4000);
    g_last_store_pc = 0x00001CE4u;
    bus_write32(0x80000000u | p, value);
    uint32_t now;
    std::memcpy(&now, g_ram_base + p, 4);
    return now;
  };
  block(0x100);
  EXPECT_EQ(status_store(0x2000), 0x2000u);  // switch off: performed
  set_env("PSX_VELK_CARD_EVCB_PROTECT", "1");
  EXPECT_EQ(status_store(0x2000), 0x4000u);  // kept
  EXPECT_EQ(status_store(0x1000), 0x1000u);  // another value
  // Same PC, same value and switch still on; the changed word at p + 4 alone is enough to let the
  // store through.
  block(0x400);
  EXPECT_EQ(status_store(0x2000), 0x2000u);  // not a card event spec
}

TEST_F(StoreFilterTest, Gp0SourceFollowsTheGuestPacketPointer) {
  g_active_bios_image.crc32 = kBiosC;
  g_dbg_cpu_context = &ctx;
  // For the store at 0x80050B1C the source is taken from register 4: 0x80100010 without its
  // segment bits, less 4, is 0x10000C. From the PC four bytes on, the source is the address of the
  // GPU register itself.
  ctx.gpr[4] = 0x80100010u;
  g_last_store_pc = 0x80050B1Cu;
  bus_write32(0x1F801810u, 0x01000000u);
  EXPECT_EQ(calls_of("gpu_set_next_source_addr").back(), (UnitCall{"gpu_set_next_source_addr", 0x10000Cu}));
  g_last_store_pc = 0x80050B20u;
  bus_write32(0x1F801810u, 0x01000000u);
  EXPECT_EQ(calls_of("gpu_set_next_source_addr").back(), (UnitCall{"gpu_set_next_source_addr", 0x1F801810u}));
}

}  // namespace
}  // namespace coretest

namespace coretest {
namespace {

TEST_F(BusTest, SandboxedStoresWriteTheUsedModRegionDirectly) {
  static uint8_t region1[0x2000];
  std::memset(region1, 0, sizeof region1);
  g_mod_region_1m = region1;
  g_mod_region_1m_used = 0x2000;
  g_timing_sandbox_active = 1;
  // The bytes 44 and 33 end the page at 0xFFF, and 22 and 11 begin the next one at 0x1000.
  // Checking the first and the last byte shows that both pages were written.
  bus_write32(0x9F000FFEu, 0x11223344u);  // straddles two journaled pages
  EXPECT_EQ(region1[0xFFE], 0x44);
  EXPECT_EQ(region1[0x1001], 0x11);
  EXPECT_EQ(bus_write_sandbox(0xDF000000u, 1, 4), 5);  // KSEG2 addresses go to the pass guard, which refuses them
  // Cleared by hand, since the flag is global and changes how later bus accesses behave.
  g_timing_sandbox_active = 0;
}

TEST_F(BusTest, MemoryControlWordAccessPastTheLastWordIsUnhandled) {
  // The last control word spans 0x103C to 0x103F. A word access at 0x103E or 0x103D would run past
  // it, so it is counted as unhandled instead of touching what follows the array.
  bus_write32(0x1F80103Eu, 1);
  EXPECT_EQ(g_io_unhandled_writes, 1u);
  EXPECT_EQ(bus_read32(0x1F80103Du), 0u);
  EXPECT_EQ(g_io_unhandled_reads, 1u);
}

}  // namespace
}  // namespace coretest
