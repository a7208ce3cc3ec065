#include "state/state_fixture.h"

#include <cstdlib>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/events.h"
#include "devices/cdrom.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "devices/timers.h"
#include "gpu/gpu.h"
#include "gpu/gte.h"
#include "state/savestate_stream.h"

namespace qrtest {

namespace {
uint32_t next(uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}
uint32_t rd(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
}  // namespace

EditableStream EditableStream::split(const uint8_t* blob, size_t size) {
  EditableStream s;
  s.header.assign(blob, blob + STATE_HEADER_SIZE);
  size_t off = STATE_HEADER_SIZE;
  while (off + STATE_SECTION_HEADER_SIZE <= size) {
    StateSection h;
    std::memcpy(&h, blob + off, sizeof h);
    off += sizeof h;
    s.sections.push_back({h.tag, h.compressed, std::vector<uint8_t>(blob + off, blob + off + h.length)});
    off += h.length;
  }
  return s;
}

std::vector<uint8_t> EditableStream::join(bool fix_count) const {
  std::vector<uint8_t> out = header;
  if (fix_count) {
    const uint32_t n = uint32_t(sections.size());
    std::memcpy(out.data() + 28, &n, 4);
  }
  for (const auto& s : sections) {
    const StateSection h{s.tag, s.compressed, s.payload.size()};
    const auto* p = reinterpret_cast<const uint8_t*>(&h);
    out.insert(out.end(), p, p + sizeof h);
    out.insert(out.end(), s.payload.begin(), s.payload.end());
  }
  return out;
}

EditableSection* EditableStream::find(uint32_t tag) {
  for (auto& s : sections)
    if (s.tag == tag) return &s;
  return nullptr;
}

void EditableStream::erase(uint32_t tag) {
  std::erase_if(sections, [tag](const EditableSection& s) { return s.tag == tag; });
}

uint32_t EditableStream::header_word(int index) const {
  return rd(header.data() + 4 * index);
}
void EditableStream::set_header_word(int index, uint32_t value) {
  std::memcpy(header.data() + 4 * index, &value, 4);
}

void StateTest::SetUp() {
  bus_ram_8mb_clear();
  bus_ram_size_apply();
  std::memset(g_ram_base, 0, BUS_RAM_BUFFER_SIZE);
  std::memset(g_scratchpad, 0, BUS_SCRATCHPAD_SIZE);
  g_guest_cycles = 1000;
  g_i_stat = g_i_mask = 0;
  gpu_power_on();
  dma_reset();
  mdec_init_tables();
  timer_reset();
  sio_init();
  spu_reset();
  cdrom_init(nullptr);
  icache_reset();
  savestate_vram_mirror_reset();
  ctx = CpuContext{};
  ctx.read32 = bus_read32;
  ctx.write32 = bus_write32;
  ctx.read16 = bus_read16;
  ctx.write16 = bus_write16;
  ctx.read8 = bus_read8;
  ctx.write8 = bus_write8;
  ctx.pending_load_reg = ctx.last_load_reg = 32;
  ctx.pc = 0x80010040u;
}

void StateTest::TearDown() {}

void StateTest::scramble(uint32_t seed) {
  uint32_t x = seed | 1;
  for (uint32_t i = 0; i < bus_ram_size(); i += 4) {
    const uint32_t v = next(x);
    std::memcpy(g_ram_base + i, &v, 4);
  }
  for (uint32_t i = 0; i < BUS_SCRATCHPAD_SIZE; ++i) g_scratchpad[i] = uint8_t(next(x));
  uint16_t* vram = gpu_vram_pointer();
  for (uint32_t i = 0; i < 1024 * 512; i += 7) vram[i] = uint16_t(next(x));
  uint8_t* sram = spu_ram();
  for (uint32_t i = 0; i < SPU_RAM_SIZE; i += 5) sram[i] = uint8_t(next(x));
  for (int r = 1; r < 32; ++r) ctx.gpr[r] = next(x);
  ctx.hi = next(x);
  ctx.lo = next(x);
  for (int r = 0; r < 32; ++r) ctx.gte_ctrl[r] = next(x);
  for (int r = 0; r < 30; ++r) ctx.gte_data[r] = next(x);
  gte_state_loaded(&ctx);  // the register forms the GTE itself keeps
  ctx.pc = 0x80010000u + (next(x) & 0xFFF0u);
  g_i_stat = next(x) & 0x7FF;
  g_i_mask = next(x) & 0x7FF;
  vblank_counter_set(next(x) & 0xFFFF);
  g_guest_cycles += next(x) & 0xFFFF;
}

std::vector<uint8_t> StateTest::fast_image() {
  uint8_t* blob = nullptr;
  size_t size = 0;
  EXPECT_EQ(savestate_write_fast_blob(&ctx, kBios, kEntry, &blob, &size), 1);
  std::vector<uint8_t> out(blob, blob + size);
  std::free(blob);
  return out;
}

std::vector<uint8_t> StateTest::compressed_image() {
  uint8_t* blob = nullptr;
  size_t size = 0;
  EXPECT_EQ(savestate_write_blob(&ctx, kBios, kEntry, &blob, &size), 1);
  std::vector<uint8_t> out(blob, blob + size);
  std::free(blob);
  return out;
}

bool StateTest::load(const std::vector<uint8_t>& blob) {
  return savestate_load_blob(blob.data(), blob.size(), kBios, kEntry, &ctx) == 1;
}

}  // namespace qrtest
