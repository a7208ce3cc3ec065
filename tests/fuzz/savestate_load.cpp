// fuzz-sources: state/savestate_stream.cpp
// A save-state file is outside input: any byte string must be refused with the
// whole machine unchanged, or taken whole. The devices here are plain memory
// with the sizes and refusals of the real ones; the GPU refuses a blob whose
// first byte is 0xFF and the DMA one whose first byte is 0xEE, so that a stream
// can fail part-way through its apply pass.
//
// Built with -DQR_FUZZ_WRITE_SEEDS (and without libFuzzer) it writes the seed
// corpus from the writer: tests/fuzz/seeds/savestate_load/.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/game_tuning.h"
#include "core/pages.h"
#include "devices/cdrom.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "devices/timers.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gte.h"
#include "gpu/vram_display.h"
#include "platform/user_file.h"
#include "state/savestate_links.h"
#include "state/savestate_stream.h"

namespace {
constexpr uint32_t kRam = 4096;
constexpr uint32_t kGpu = 288, kSpu = 3312, kCdrom = 64, kSio = 32, kMdec = 16, kPages = 4;
struct Machine {
  uint8_t ram[kRam];
  uint8_t scratch[1024];
  uint16_t vram[1024 * 512];
  uint8_t spuram[SPU_RAM_SIZE];
  uint8_t gpu[kGpu], spu[kSpu], cdrom[kCdrom], dma[DMA_STATE_SIZE], sio[kSio], mdec[kMdec];
  uint32_t pages[kPages];
  uint32_t cdda[1 + 64];
  uint16_t counts[3], targets[3];
  uint32_t modes[3], toggles[3], fracs[3];
  uint32_t vblank;
  int entry;
};
Machine m;
}  // namespace

uint64_t g_guest_cycles = 0;
uint32_t g_cycle_scale_frac = 0;
int32_t g_cpu_timing_restored = 0;
uint32_t g_exec_gate = 0;
IrqLineWord g_i_stat{0}, g_i_mask{0};
uint32_t g_icache_tags[ICACHE_WORDS];

uint8_t* bus_ram_base(void) {
  return m.ram;
}
uint8_t* bus_scratchpad_base(void) {
  return m.scratch;
}
uint32_t bus_ram_size(void) {
  return kRam;
}
void sched_flush_pending_cycles(void) {}
void event_step(void) {}
void spu_tick() {}
uint32_t overclock_factor() {
  return 1;
}
uint32_t mod_region_layout_id() {
  return 0;
}
uint32_t mod_region_savestate_size() {
  return 0;
}
void mod_region_save(uint8_t*) {}
int mod_region_check(const uint8_t*, size_t) {
  return 0;
}
int mod_region_load(const uint8_t*, size_t) {
  return 0;
}
void overclock_state_save(uint8_t out[12]) {
  std::memset(out, 0, 12);
}
int overclock_state_load(const uint8_t*, size_t size) {
  return size == 12;
}
void gte_state_loaded(CpuContext*) {}
void kernel_bless_clear_range(uint32_t, uint32_t) {}
void ram_tracking_reset_on_load() {}
uint32_t ram_page_bitmap_words() {
  return kPages;
}
uint32_t ram_changed_pages_word(uint32_t i) {
  return m.pages[i];
}
void ram_changed_pages_restore(const uint32_t* words, uint32_t count) {
  std::memset(m.pages, 0, sizeof m.pages);
  std::memcpy(m.pages, words, count * 4);
}
int game_entry_reached() {
  return m.entry;
}
int game_entry_set(int flag) {
  return m.entry = flag;
}
uint32_t vblank_counter_get() {
  return m.vblank;
}
void vblank_counter_set(uint32_t v) {
  m.vblank = v;
}
void timer_state_get(uint16_t c[3], uint32_t mo[3], uint16_t t[3], uint32_t tg[3], uint32_t f[3]) {
  std::memcpy(c, m.counts, 6);
  std::memcpy(mo, m.modes, 12);
  std::memcpy(t, m.targets, 6);
  std::memcpy(tg, m.toggles, 12);
  std::memcpy(f, m.fracs, 12);
}
void timer_state_set(const uint16_t c[3], const uint32_t mo[3], const uint16_t t[3], const uint32_t tg[3],
                     const uint32_t f[3]) {
  std::memcpy(m.counts, c, 6);
  std::memcpy(m.modes, mo, 12);
  std::memcpy(m.targets, t, 6);
  std::memcpy(m.toggles, tg, 12);
  std::memcpy(m.fracs, f, 12);
}
uint32_t gpu_state_size() {
  return kGpu;
}
void gpu_state_save(uint8_t* b) {
  std::memcpy(b, m.gpu, kGpu);
}
int gpu_state_load(const uint8_t* b, size_t n) {
  if (n != kGpu || b[0] == 0xFF) return 0;
  std::memcpy(m.gpu, b, kGpu);
  return 1;
}
uint16_t* gpu_vram_pointer() {
  return m.vram;
}
void backend_restore_upload(int, int, int, int, const uint16_t* p) {
  std::memcpy(m.vram, p, sizeof m.vram);
}
void backend_vram_transfer_out(int, int, int, int, uint16_t* p) {
  std::memcpy(p, m.vram, sizeof m.vram);
}
int vram_dirty_enabled() {
  return 0;
}
int vram_dirty_count() {
  return 512;
}
const uint64_t* vram_dirty_bits() {
  static uint64_t bits[8];
  return bits;
}
void vram_dirty_reset() {}
int vram_dirty_verify_enabled() {
  return 0;
}
uint32_t spu_state_size() {
  return kSpu;
}
int spu_state_size_ok(uint32_t n) {
  return n == 3312 || n == 3316 || n == 6456 || n == 6460;
}
uint32_t spu_state_save_bounded(uint8_t* d, size_t) {
  std::memcpy(d, m.spu, kSpu);
  return 0;
}
int spu_state_load(const uint8_t* d, size_t n) {
  if (n != kSpu) return 0;
  std::memcpy(m.spu, d, n);
  return 1;
}
uint8_t* spu_ram() {
  return m.spuram;
}
uint32_t cdda_ring_state_size() {
  return 4 + 4 * m.cdda[0];
}
void cdda_ring_save(uint8_t* d) {
  std::memcpy(d, m.cdda, cdda_ring_state_size());
}
int cdda_ring_load(const uint8_t* d, size_t n) {
  uint32_t count;
  std::memcpy(&count, d, 4);
  if (count > 64 || n != 4 + 4ull * count) return 0;
  std::memcpy(m.cdda, d, n);
  return 1;
}
size_t cdrom_state_size() {
  return kCdrom;
}
void cdrom_state_save(uint8_t* b) {
  std::memcpy(b, m.cdrom, kCdrom);
}
int cdrom_state_load(const uint8_t* b, size_t n) {
  if (n != kCdrom) return 0;
  std::memcpy(m.cdrom, b, n);
  return 1;
}
void dma_state_save(uint8_t* b) {
  std::memcpy(b, m.dma, DMA_STATE_SIZE);
}
int dma_state_load(const uint8_t* b, size_t n) {
  if (n != DMA_STATE_SIZE || b[0] == 0xEE) return 0;
  std::memcpy(m.dma, b, n);
  return 1;
}
uint32_t sio_state_size() {
  return kSio;
}
int sio_state_save(uint8_t* b) {
  std::memcpy(b, m.sio, kSio);
  return 1;
}
int sio_state_check(const uint8_t*, size_t n) {
  return n == kSio;
}
int sio_state_load(const uint8_t* b, size_t n) {
  if (n != kSio) return 0;
  std::memcpy(m.sio, b, n);
  return 1;
}
uint32_t mdec_state_size() {
  return kMdec;
}
void mdec_state_save(uint8_t* b) {
  std::memcpy(b, m.mdec, kMdec);
}
int mdec_state_check(const uint8_t*, uint32_t n) {
  return n == kMdec;
}
int mdec_state_load(const uint8_t* b, uint32_t n) {
  if (n != kMdec) return 0;
  std::memcpy(m.mdec, b, n);
  return 1;
}
std::error_code user_file_publish(const std::filesystem::path&, const std::filesystem::path&, const void*, size_t) {
  return std::make_error_code(std::errc::read_only_file_system);
}
UserFile user_file_check(const std::filesystem::path&, uint64_t) {
  return {};
}

namespace {
constexpr uint32_t kBios = 0x0BADF00Du, kEntry = 0x80010000u;
CpuContext g_ctx;

// The machine and the CPU context as one byte string.
std::vector<uint8_t> everything() {
  std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(&m), reinterpret_cast<const uint8_t*>(&m) + sizeof m);
  const auto* c = reinterpret_cast<const uint8_t*>(&g_ctx);
  out.insert(out.end(), c, c + sizeof g_ctx);
  const auto* t = reinterpret_cast<const uint8_t*>(g_icache_tags);
  out.insert(out.end(), t, t + sizeof g_icache_tags);
  for (uint64_t v : {g_guest_cycles, uint64_t(g_i_stat), uint64_t(g_i_mask), uint64_t(g_cpu_timing_restored)})
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 8);
  return out;
}

// A machine whose every field is one the running machine can hold, so that
// the written stream is a valid seed.
void machine_pattern() {
  std::memset(&m, 0x11, sizeof m);
  m.cdda[0] = 3;
  m.entry = 1;
  // One page of RAM: only its bit may be set.
  std::memset(m.pages, 0, sizeof m.pages);
  m.pages[0] = 1;
  for (int t = 0; t < 3; ++t) {
    m.modes[t] = 0x0158u + t;
    m.toggles[t] = t & 1;
    m.fracs[t] = t + 1;
  }
  std::memset(&g_ctx, 0x22, sizeof g_ctx);
  g_guest_cycles = 5000;
  g_ctx.gte_ready_cycle = g_guest_cycles + 20;
  g_ctx.hilo_ready_cycle = g_guest_cycles + 30;
  std::memset(g_ctx.delay_slots, 3, sizeof g_ctx.delay_slots);
  g_ctx.delay_cursor = 4;
  g_ctx.last_load_reg = 5;
  g_ctx.pending_load_reg = 6;
  g_ctx.pending_load_latency = 5;
}
}  // namespace

#ifndef QR_FUZZ_WRITE_SEEDS
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  machine_pattern();
  const std::vector<uint8_t> before = everything();
  const int taken = savestate_load_blob(data, size, kBios, kEntry, &g_ctx);
  if (taken != 0 && taken != 1) __builtin_trap();
  if (!taken && everything() != before) __builtin_trap();
  // A taken state leaves the load-delay indexes inside the 33 slots, and
  // every timing field within what the machine can hold: no wait of billions
  // of cycles, no interrupt line that does not exist, no timer remainder past
  // its divisor.
  if (taken &&
      (g_ctx.delay_cursor > CPU_NO_REG || g_ctx.last_load_reg > CPU_NO_REG || g_ctx.pending_load_reg > CPU_NO_REG))
    __builtin_trap();
  if (taken && (g_ctx.hilo_ready_cycle - g_guest_cycles > 64 || g_ctx.gte_ready_cycle - g_guest_cycles > 64 ||
                g_ctx.pending_load_latency > 64 || g_guest_cycles > (1ull << 56) || (g_i_stat & ~0x7FFu) ||
                (g_i_mask & ~0x7FFu)))
    __builtin_trap();
  for (int t = 0; taken && t < 3; ++t)
    if (m.modes[t] > 0x1FFFu || m.toggles[t] > 1 || m.fracs[t] >= 2157) __builtin_trap();
  char reason[64];
  savestate_check_header(data, size, kBios, kEntry, reason, sizeof reason);
  if (std::memchr(reason, '\0', sizeof reason) == nullptr) __builtin_trap();
  return 0;
}
#else
// Writes the valid stream and the edits the loader must refuse.
int main(int argc, char** argv) {
  const std::filesystem::path out = argc > 1 ? argv[1] : ".";
  machine_pattern();
  g_ctx.pc = 0x80010040u;
  uint8_t* blob = nullptr;
  size_t size = 0;
  if (!savestate_write_blob(&g_ctx, kBios, kEntry, &blob, &size)) return 1;
  const std::vector<uint8_t> good(blob, blob + size);
  std::free(blob);
  auto put = [&](const char* name, const std::vector<uint8_t>& b) {
    FILE* f = std::fopen((out / name).c_str(), "wb");
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
  };
  put("valid.bin", good);
  // Section offsets of the valid stream.
  std::vector<size_t> at;
  for (size_t off = STATE_HEADER_SIZE; off + 16 <= good.size();) {
    at.push_back(off);
    uint64_t len;
    std::memcpy(&len, good.data() + off + 8, 8);
    off += 16 + len;
  }
  auto edit = [&](const char* name, auto change) {
    std::vector<uint8_t> b = good;
    change(b);
    put(name, b);
  };
  edit("truncated.bin", [&](std::vector<uint8_t>& b) { b.resize(b.size() - 40); });
  edit("count_beyond.bin", [&](std::vector<uint8_t>& b) { b[28] = 40; });
  edit("compressed_two.bin", [&](std::vector<uint8_t>& b) { b[at[2] + 4] = 2; });
  edit("bad_magic_version.bin", [&](std::vector<uint8_t>& b) {
    b[0] = 0;
    b[4] = 3;
  });
  edit("gpu_refuses.bin", [&](std::vector<uint8_t>& b) {
    // Section 7 is stored compressed; its refusal is modelled on the raw bytes,
    // so this edit replaces the first raw byte through a raw section.
    const size_t off = at[6];
    uint64_t len;
    std::memcpy(&len, b.data() + off + 8, 8);
    std::vector<uint8_t> raw(kGpu, 0xFF);
    std::vector<uint8_t> sec(16 + kGpu);
    const uint32_t tag = 7, comp = 0;
    const uint64_t n = kGpu;
    std::memcpy(sec.data(), &tag, 4);
    std::memcpy(sec.data() + 4, &comp, 4);
    std::memcpy(sec.data() + 8, &n, 8);
    std::memcpy(sec.data() + 16, raw.data(), kGpu);
    b.erase(b.begin() + off, b.begin() + off + 16 + len);
    b.insert(b.begin() + off, sec.begin(), sec.end());
  });
  // The pipeline section (tag 20, written raw) with each load-delay index past
  // the 33 slots.
  auto pipeline = [&](std::vector<uint8_t>& b) -> uint8_t* {
    for (size_t off : at) {
      uint32_t tag;
      std::memcpy(&tag, b.data() + off, 4);
      if (tag == 20) return b.data() + off + 16;
    }
    std::abort();
  };
  edit("pipeline_cursor_64.bin", [&](std::vector<uint8_t>& b) { pipeline(b)[41] = 0x40; });
  edit("pipeline_last_load_223.bin", [&](std::vector<uint8_t>& b) { pipeline(b)[42] = 0xFF; });
  edit("pipeline_pending_load_33.bin", [&](std::vector<uint8_t>& b) { pipeline(b)[43] = 33; });
  // One byte of the small sections (all written raw) past what the machine
  // holds: the HI/LO wait, the GTE wait, an interrupt line, a timer's mode and
  // remainder, the cycle counter.
  auto section = [&](std::vector<uint8_t>& b, uint32_t want) -> uint8_t* {
    for (size_t off : at) {
      uint32_t tag;
      std::memcpy(&tag, b.data() + off, 4);
      if (tag == want) return b.data() + off + 16;
    }
    std::abort();
  };
  edit("pipeline_hilo_wait_ff.bin", [&](std::vector<uint8_t>& b) { pipeline(b)[7] = 0xFF; });
  edit("pipeline_gte_wait_ff.bin", [&](std::vector<uint8_t>& b) { pipeline(b)[3] = 0xFF; });
  edit("irq_stat_line_31.bin", [&](std::vector<uint8_t>& b) { section(b, 4)[3] = 0x80; });
  edit("timer_mode_high.bin", [&](std::vector<uint8_t>& b) { section(b, 5)[7] = 0xFF; });
  edit("timer_fraction_8.bin", [&](std::vector<uint8_t>& b) { section(b, 5)[44] = 8; });
  edit("cycles_top_byte.bin", [&](std::vector<uint8_t>& b) { section(b, 6)[7] = 0xFF; });
  // Compressed zeros that claim the most a section may hold, under a tag the
  // build does not have and under a repeated one: refused before inflating.
  auto zero_bomb = [&](uint32_t tag) {
    std::vector<uint8_t> zeros(1 << 20, 0);
    uLongf packed_size = compressBound(zeros.size());
    std::vector<uint8_t> sec(16 + 4 + packed_size);
    compress2(sec.data() + 20, &packed_size, zeros.data(), zeros.size(), 1);
    const uint32_t comp = 1, claim = uint32_t(STATE_MAX_SIZE);
    const uint64_t n = 4 + packed_size;
    std::memcpy(sec.data(), &tag, 4);
    std::memcpy(sec.data() + 4, &comp, 4);
    std::memcpy(sec.data() + 8, &n, 8);
    std::memcpy(sec.data() + 16, &claim, 4);
    sec.resize(16 + n);
    return sec;
  };
  edit("zero_bomb_unknown_tag.bin", [&](std::vector<uint8_t>& b) {
    const std::vector<uint8_t> sec = zero_bomb(40);
    b.insert(b.begin() + STATE_HEADER_SIZE, sec.begin(), sec.end());
    b[28] += 1;
  });
  edit("zero_bomb_repeated_tag.bin", [&](std::vector<uint8_t>& b) {
    const std::vector<uint8_t> sec = zero_bomb(3);
    b.insert(b.begin() + STATE_HEADER_SIZE, sec.begin(), sec.end());
    b[28] += 1;
  });
  return 0;
}
#endif
