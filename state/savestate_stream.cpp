// The save-state stream: writer, header check and the validated loader.
#include "state/savestate_stream.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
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

namespace {

// VRAM is 512 rows of 1024 16-bit pixels, so a row is 2048 bytes and the whole is 1 MiB. The dirty
// tracking works by row, and a dirty count of 512 means everything is copied.
constexpr uint32_t kVramRows = 512;
constexpr size_t kVramRowBytes = 2048;
// Only a coarse limit on the header's count: parse_stream also refuses repeated and unknown tags,
// so a stream that loads has far fewer sections.
constexpr uint32_t kMaxSections = 256;
// At 4 bytes a frame plus the 4-byte count, this caps section 21 at 1,411,204 bytes.
constexpr uint32_t kCddaMaxFrames = 352800;
// Only the size a blob's buffer starts with; writer_reserve doubles it when the stream needs more.
constexpr uint64_t kBlobCapacity = 2ull << 20;
// What the running machine can hold in the timing fields of a state. The
// pipeline's deltas are the cycles until a unit is ready: no instruction waits
// longer than a division (37 cycles) or the slowest GTE command (43), and no
// load's latency is longer than the slowest bus access; the bounds leave room
// but keep a corrupt byte from charging billions of cycles at once.
constexpr uint32_t kStateLatencyMax = 64;
// 2^56 cycles are over 60 years of guest time at 33.8 MHz: a larger count is
// no machine that ran, and near 2^64 the event deadlines would wrap.
constexpr uint64_t kStateCyclesMax = 1ull << 56;
// Eleven interrupt lines, bits 0 to 10; a stored i_stat or i_mask with a higher bit set is
// refused.
constexpr uint32_t kIrqLinesMask = 0x7FFu;
// Larger start for the fast stream, whose payloads are stored uncompressed, so RAM and VRAM take
// their full size in it.
constexpr uint64_t kFastBlobCapacity = 12ull << 20;

// Copy of VRAM that the fast writer stores in place of a backend readout. Allocated on first use
// by mirror_alloc and then kept.
uint8_t* g_mirror = nullptr;
// False means that the mirror's contents cannot be built upon, so the next update copies all rows
// whatever the dirty bits say.
bool g_mirror_valid = false;
// How the last VRAM copy was made, for the two query functions: the rows it counted as dirty, and
// below it whether only those rows were copied.
uint32_t g_vram_dirty_rows = kVramRows;
bool g_vram_incremental = false;

// Destination of the one boot capture; an empty string means that none is armed.
char g_capture_path[512] = {};
uint32_t g_capture_bios = 0;
uint32_t g_capture_entry = 0;

// Goes through memcpy because the offsets in a payload need not be aligned (the timer modes start
// at byte 6). The bytes are in the host's order.
void put_u32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}
uint32_t get_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Folds the mod region layout and the RAM size into one header word. savestate_check_header XORs
// the same terms out again, so a matching machine is left with exactly STATE_LAYOUT_SALT.
uint32_t layout_word_now() {
  return mod_region_layout_id() ^ (bus_ram_size() == (8u << 20) ? STATE_LAYOUT_8MIB : 0u) ^ STATE_LAYOUT_SALT;
}

// Leading bits of LZCS equal to its sign bit, as the GTE's LZCR reads.
uint32_t lzcr_of(uint32_t lzcs) {
  // A negative value is inverted so that its leading ones can be counted as zeros: 0xFFFF0000
  // becomes 0x0000FFFF and gives 16.
  const uint32_t v = (lzcs & 0x80000000u) ? ~lzcs : lzcs;
  // Both 0 and 0xFFFFFFFF arrive here as 0. They need their own answer, since __builtin_clz is
  // undefined for 0.
  return v == 0 ? 32u : static_cast<uint32_t>(__builtin_clz(v));
}

// Makes room for extra more bytes by doubling: with 2 MiB of capacity and 5 MiB needed it goes to
// 4 and then 8 MiB. On failure the old buffer stays valid and still belongs to the writer, so the
// caller must free it either way.
bool writer_reserve(StateWriter* w, uint64_t extra) {
  const uint64_t need = w->used + extra;
  // The sum wrapped around 64 bits, so the request can never be met.
  if (need < w->used) return false;
  if (need <= w->capacity) return true;
  uint64_t cap = w->capacity ? w->capacity * 2 : (256u << 10);
  while (cap < need) {
    // Doubling once more would pass INT64_MAX, so it gives up before cap can overflow.
    if (cap > (uint64_t)INT64_MAX / 2) return false;
    cap *= 2;
  }
  if (cap > (uint64_t)INT64_MAX) return false;
  // Kept in a separate pointer because a failed realloc leaves the old block allocated; writing
  // null over w->buffer would leak it. A null buffer is fine here and acts as a first allocation.
  auto* grown = static_cast<uint8_t*>(std::realloc(w->buffer, cap));
  if (!grown) return false;
  w->buffer = grown;
  w->capacity = cap;
  return true;
}

// The single exit for stream bytes, to the file when one is set and otherwise to the growing
// buffer. used advances only after a full write, so it counts what was really stored.
bool writer_bytes(StateWriter* w, const void* data, uint64_t n) {
  if (n == 0) return true;
  if (w->file) {
    if (std::fwrite(data, 1, n, w->file) != n) return false;
    w->used += n;
    return true;
  }
  if (!writer_reserve(w, n)) return false;
  std::memcpy(w->buffer + w->used, data, n);
  w->used += n;
  return true;
}

// The sections that a device serialises itself: its size, its writer and its
// loader (which refuses a blob it cannot take and then leaves the device as it
// was).
struct DeviceSection {
  // Section number in the stream, and the key that device_of searches by.
  uint32_t tag;
  // Size of the blob the device would write now. It is asked again at each use, as it may differ
  // between calls.
  size_t (*size)();
  // Fills a buffer of size() bytes; false means that the device could not be saved, which fails
  // the whole stream.
  bool (*save)(uint8_t* buffer);
  // Nonzero when the blob was taken. device_accepts relies on a refusal changing nothing.
  int (*load)(const uint8_t* data, size_t size);
};

// The order of this table has no meaning for the stream; write_sections decides the order there. A
// tag listed here is loaded through its entry, and apply_section's switch handles the others.
const DeviceSection kDevices[] = {
    {17, [] { return size_t(mod_region_savestate_size()); },
     [](uint8_t* b) {
       mod_region_save(b);
       return true;
     },
     mod_region_load},
    {7, [] { return size_t(gpu_state_size()); },
     [](uint8_t* b) {
       gpu_state_save(b);
       return true;
     },
     gpu_state_load},
    {9, [] { return size_t(spu_state_size()); },
     [](uint8_t* b) {
       spu_state_save_bounded(b, spu_state_size());
       return true;
     },
     spu_state_load},
    {11, cdrom_state_size,
     [](uint8_t* b) {
       cdrom_state_save(b);
       return true;
     },
     cdrom_state_load},
    {12, [] { return DMA_STATE_SIZE; },
     [](uint8_t* b) {
       dma_state_save(b);
       return true;
     },
     dma_state_load},
    {13, [] { return size_t(sio_state_size()); }, [](uint8_t* b) { return sio_state_save(b) != 0; }, sio_state_load},
    {15, [] { return size_t(mdec_state_size()); },
     [](uint8_t* b) {
       mdec_state_save(b);
       return true;
     },
     [](const uint8_t* d, size_t n) { return n <= UINT32_MAX ? mdec_state_load(d, uint32_t(n)) : 0; }},
    {21, [] { return size_t(cdda_ring_state_size()); },
     [](uint8_t* b) {
       cdda_ring_save(b);
       return true;
     },
     cdda_ring_load},
    {19, [] { return size_t(12); },
     [](uint8_t* b) {
       overclock_state_save(b);
       return true;
     },
     overclock_state_load},
};

// Null for a tag that is no device's, such as RAM or the CPU registers. put_device does not test
// for that, so it may only be given tags from the table.
const DeviceSection* device_of(uint32_t tag) {
  for (const DeviceSection& d : kDevices)
    if (d.tag == tag) return &d;
  return nullptr;
}

// The device's current blob in a new buffer (caller frees), null on failure.
uint8_t* device_blob(const DeviceSection& d, size_t* size) {
  *size = d.size();
  // At least one byte is allocated, so that null means no memory and not an empty device. Zero
  // filling gives bytes a device might leave unwritten a fixed value.
  auto* buffer = static_cast<uint8_t*>(std::calloc(*size ? *size : 1, 1));
  if (buffer && !d.save(buffer)) {
    std::free(buffer);
    return nullptr;
  }
  return buffer;
}

// Writes one table device as a section. A failed device_blob gives a null buffer, which skips the
// write, makes the answer 0 and is harmless to free.
int put_device(StateWriter* w, uint32_t tag) {
  size_t size = 0;
  uint8_t* buffer = device_blob(*device_of(tag), &size);
  const int ok = buffer && savestate_put_section(w, tag, buffer, size);
  std::free(buffer);
  return ok;
}

// Whether the device takes this blob, asked without keeping it: the device
// loads it and then its own earlier blob again.
bool device_accepts(const DeviceSection& d, const uint8_t* data, size_t size) {
  size_t own_size = 0;
  // Taken before the trial load, because the device's present state cannot be recovered
  // afterwards. Without this copy the blob counts as refused.
  uint8_t* own = device_blob(d, &own_size);
  if (!own) return false;
  const bool taken = d.load(data, size) != 0;
  // Only a blob that was taken has changed the device; after a refusal there is nothing to put
  // back.
  if (taken) d.load(own, own_size);
  std::free(own);
  return taken;
}

// Layout by byte offset: 0 general registers, 128 pc, 132 hi, 136 lo, 140 cop0, 268 GTE data, 396
// GTE control. apply_section and this function must change together.
void cpu_section(const CpuContext* ctx, uint8_t out[STATE_CPU_SIZE]) {
  std::memcpy(out, ctx->gpr, 128);
  put_u32(out + 128, ctx->pc);
  put_u32(out + 132, ctx->hi);
  put_u32(out + 136, ctx->lo);
  std::memcpy(out + 140, ctx->cop0, 128);
  std::memcpy(out + 268, ctx->gte_data, 128);
  // GTE data register 31 is derived from register 30, so the count is computed here and not taken
  // from the context's array. It overwrites the word at byte 392 that the copy above just stored.
  put_u32(out + 268 + 31 * 4, lzcr_of(ctx->gte_data[30]));
  std::memcpy(out + 396, ctx->gte_ctrl, 128);
}

// Stores when each unit is ready as a distance from the current cycle: ready at 1037 with the
// clock at 1000 is stored as 37. The loader adds it back to the restored clock, and
// section_problem can hold it to a small limit.
void pipeline_section(const CpuContext* ctx, uint8_t out[STATE_PIPELINE_SIZE]) {
  std::memset(out, 0, STATE_PIPELINE_SIZE);
  const uint64_t now = g_guest_cycles;
  // A ready cycle already passed is stored as 0; the unsigned subtraction would otherwise wrap to
  // a huge wait.
  put_u32(out, ctx->gte_ready_cycle > now ? static_cast<uint32_t>(ctx->gte_ready_cycle - now) : 0);
  put_u32(out + 4, ctx->hilo_ready_cycle > now ? static_cast<uint32_t>(ctx->hilo_ready_cycle - now) : 0);
  // The 33 slots fill bytes 8 to 40, then come three single-byte indexes at 41 to 43 and the
  // latency at 44.
  std::memcpy(out + 8, ctx->delay_slots, 33);
  out[41] = ctx->delay_cursor;
  out[42] = ctx->last_load_reg;
  out[43] = ctx->pending_load_reg;
  put_u32(out + 44, ctx->pending_load_latency);
}

// Allocates the mirror once and answers whether there is one. A new mirror is all zeros and does
// not count as valid until something has filled it.
bool mirror_alloc() {
  if (!g_mirror) g_mirror = static_cast<uint8_t*>(std::calloc(STATE_VRAM_SIZE, 1));
  return g_mirror != nullptr;
}

int put_vram_section(StateWriter* w) {
  // The mirror pays off only in fast mode with dirty tracking, where an update copies just the
  // changed rows. In the other cases, or without memory for it, all of VRAM is read from the
  // backend.
  if (w->fast_mode && vram_dirty_enabled() && mirror_alloc()) {
    savestate_vram_mirror_update();
    return savestate_put_section(w, 8, g_mirror, STATE_VRAM_SIZE);
  }
  return savestate_put_vram_full(w);
}

// The sections in the writer's order.
int write_sections(StateWriter* w, CpuContext* ctx) {
  // The loader applies sections in the order they stand in the stream, so this order matters: the
  // cycle count (6) must come before the pipeline (20), whose deltas are added to it. A section
  // added here must also be counted in section_count_now.
  uint8_t cpu[STATE_CPU_SIZE];
  cpu_section(ctx, cpu);
  if (!savestate_put_section(w, 1, cpu, sizeof cpu)) return 0;
  if (!savestate_put_section(w, 2, bus_ram_base(), bus_ram_size())) return 0;
  if (!savestate_put_section(w, 3, bus_scratchpad_base(), BUS_SCRATCHPAD_SIZE)) return 0;
  // The same condition as in section_count_now; the header's count is already written, so the two
  // must agree.
  if (mod_region_savestate_size() != 0 && !put_device(w, 17)) return 0;
  uint8_t irq[12];
  put_u32(irq, g_i_stat);
  put_u32(irq + 4, g_i_mask);
  put_u32(irq + 8, vblank_counter_get());
  if (!savestate_put_section(w, 4, irq, sizeof irq)) return 0;
  if (!savestate_put_timers(w)) return 0;
  // Cycles still pending are moved into g_guest_cycles before it is read, so that section 6 holds
  // the full count.
  sched_flush_pending_cycles();
  const uint64_t cycles = g_guest_cycles;
  if (!savestate_put_section(w, 6, &cycles, 8)) return 0;
  if (!put_device(w, 7) || !put_vram_section(w) || !put_device(w, 9)) return 0;
  if (!savestate_put_section(w, 10, spu_ram(), SPU_RAM_SIZE)) return 0;
  if (!put_device(w, 11) || !put_device(w, 12) || !put_device(w, 13) || !put_device(w, 15)) return 0;
  if (!savestate_put_section(w, 16, g_icache_tags, sizeof g_icache_tags)) return 0;
  // One bit per 4 KiB page of RAM, packed into 32-bit words.
  const uint32_t words = ram_page_bitmap_words();
  std::vector<uint8_t> pages(size_t(words) * 4);
  for (uint32_t i = 0; i < words; ++i) put_u32(pages.data() + 4 * i, ram_changed_pages_word(i));
  if (!savestate_put_section(w, 14, pages.data(), pages.size())) return 0;
  uint8_t entry[4] = {uint8_t(game_entry_reached() ? 1 : 0), 0, 0, 0};
  if (!savestate_put_section(w, 18, entry, 4)) return 0;
  if (!put_device(w, 21)) return 0;
  uint8_t pipe[STATE_PIPELINE_SIZE];
  // Built after the flush above, so its deltas are measured from the same clock that section 6
  // stores.
  pipeline_section(ctx, pipe);
  if (!savestate_put_section(w, 20, pipe, sizeof pipe)) return 0;
  // Left out at factor 1, again in step with section_count_now.
  if (overclock_factor() != 1 && !put_device(w, 19)) return 0;
  return 1;
}

// Written before any section and not patched afterwards, so count must already be the final
// number.
int write_header(StateWriter* w, uint32_t count, uint32_t bios_id, uint32_t entry_pc) {
  const StateHeader h{STATE_MAGIC,   STATE_VERSION,         bios_id, entry_pc,         STATE_CODEGEN_HASH,
                      STATE_ABI_TAG, STATE_CODEGEN_VERSION, count,   layout_word_now()};
  return writer_bytes(w, &h, sizeof h) ? 1 : 0;
}

uint32_t section_count_now() {
  // The sections that are written regardless of settings: tags 1 to 16, 18, 20 and 21. Tags 17 and
  // 19 are added below when they apply.
  uint32_t n = 19;
  if (mod_region_savestate_size() != 0) ++n;
  if (overclock_factor() != 1) ++n;
  return n;
}

int write_blob(CpuContext* ctx, uint32_t bios_id, uint32_t entry_pc, uint8_t** blob, size_t* size, bool fast,
               uint64_t capacity) {
  // Cleared first, so that a caller that ignores a failure finds null and 0, not old values. On
  // success the caller owns the blob and must free it.
  if (blob) *blob = nullptr;
  if (size) *size = 0;
  if (!blob || !size) return 0;
  StateWriter w{nullptr, static_cast<uint8_t*>(std::malloc(capacity)), 0, capacity, fast ? 1u : 0u};
  // A failed first allocation is not final: with capacity 0, writer_reserve starts again from 256
  // KiB and grows as needed.
  if (!w.buffer) w.capacity = 0;
  if (!savestate_write_stream(&w, ctx, bios_id, entry_pc)) {
    // Frees w.buffer and not the first pointer, since growing may have moved the block.
    std::free(w.buffer);
    return 0;
  }
  *blob = w.buffer;
  *size = w.used;
  return 1;
}

// ---- loading ----

struct ParsedSection {
  uint32_t tag;
  // Points into the caller's blob for a plain payload and at inflated for a packed one, so the
  // blob must outlive the parsed sections.
  const uint8_t* data;
  // Size of the usable payload, which for a packed section is the size after inflation.
  uint64_t length;
  uint8_t* inflated;  // owned when the payload was compressed
};

// Milliseconds spent in each stage, gathered only for the timing line that a successful load
// prints.
struct LoadTimes {
  double inflate = 0, ram = 0, vram = 0, spuram = 0, other = 0;
};

// The largest payload each tag of this build can take (0: not a tag of this
// build). With every tag at most once, their sum bounds what a whole stream
// inflates to, so a crafted file cannot make the loader allocate more than a
// complete state holds.
uint64_t section_max_length(uint32_t tag) {
  switch (tag) {
    case 1:
      return STATE_CPU_SIZE;
    case 2:
      return bus_ram_size();
    case 3:
      return BUS_SCRATCHPAD_SIZE;
    case 4:
      return 12;
    case 5:
      return STATE_TIMERS_SIZE;
    case 6:
      return 8;
    case 7:
      return gpu_state_size();
    case 8:
      return STATE_VRAM_SIZE;
    case 9:
      return 6460;  // the largest of spu_state_size_ok's layouts
    case 10:
      return SPU_RAM_SIZE;
    case 11:
      return cdrom_state_size();
    case 12:
      return DMA_STATE_SIZE;
    case 13:
      // Takes the larger of the two sizes, as this is only an upper bound; sio_state_check decides
      // which length and contents are taken.
      return std::max<uint64_t>(SIO_STATE_SIZE, sio_state_size());
    case 14:
      return 4ull * ram_page_bitmap_words();
    case 15:
      return MDEC_STATE_MAX_SIZE;
    case 16:
      return sizeof g_icache_tags;
    case 17:
      // This is 0 on a machine without mod regions, so a stream with section 17 is refused there
      // as having an unknown tag.
      return mod_region_savestate_size();
    case 18:
      return 4;
    case 19:
      return 12;
    case 20:
      return STATE_PIPELINE_SIZE;
    case 21:
      return 4 + 4ull * kCddaMaxFrames;
    default:
      return 0;
  }
}

// Why a section cannot be taken (empty when it can): the length rule of each
// tag, every field of our own payloads that indexes or sizes something, and
// every check a device offers without applying anything.
std::string section_problem(uint32_t tag, const uint8_t* d, uint64_t n, const CpuContext* ctx) {
  // Turns a length test into the answer: an empty string when it holds, else a message with the
  // refused length.
  auto length = [&](bool ok) { return ok ? std::string() : fmt::format("length {} refused", n); };
  switch (tag) {
    case 1:
      if (!ctx) return "no CPU context to load into";
      return length(n == STATE_CPU_SIZE);
    case 2:
      return length(n == bus_ram_size());
    case 3:
      return length(n == BUS_SCRATCHPAD_SIZE);
    case 17:
      return mod_region_check(d, n) ? "" : "refused by the mod memory regions";
    case 4: {
      // The 8-byte form has no vblank counter; apply_section then sets the counter to 0.
      if (n != 12 && n != 8) return length(false);
      for (const auto& [name, at] : {std::pair{"i_stat", 0}, std::pair{"i_mask", 4}})
        if (const uint32_t v = get_u32(d + at); v & ~kIrqLinesMask)
          return fmt::format("{}={:#x}(want 0..{:#x})", name, v, kIrqLinesMask);
      return "";
    }
    case 5: {
      if (n != STATE_TIMERS_SIZE) return length(false);
      // The source divisor's remainder is below the divisor: 5 dots' worth for
      // counter 0, a PAL line for counter 1, 8 for counter 2.
      const uint32_t frac_limit[3] = {5, 2157, 8};
      for (int t = 0; t < 3; ++t) {
        // The arrays are packed without padding as savestate_put_timers writes them: modes from
        // byte 6, toggles from 24, fractions from 36.
        const uint32_t mode = get_u32(d + 6 + 4 * t), toggle = get_u32(d + 24 + 4 * t), frac = get_u32(d + 36 + 4 * t);
        if (mode > 0x1FFFu) return fmt::format("timer {} mode={:#x}(want 0..0x1fff)", t, mode);
        if (toggle > 1) return fmt::format("timer {} toggle={}(want 0..1)", t, toggle);
        if (frac >= frac_limit[t]) return fmt::format("timer {} fraction={}(want 0..{})", t, frac, frac_limit[t] - 1);
      }
      return "";
    }
    case 6: {
      if (n != 8) return length(false);
      uint64_t cycles;
      std::memcpy(&cycles, d, 8);
      return cycles > kStateCyclesMax ? fmt::format("cycles={}(want 0..{})", cycles, kStateCyclesMax) : "";
    }
    case 7:
      return length(n == gpu_state_size());
    case 8:
      return length(n == STATE_VRAM_SIZE);
    case 9:
      return length(n <= UINT32_MAX && spu_state_size_ok(static_cast<uint32_t>(n)));
    case 10:
      return length(n == SPU_RAM_SIZE);
    case 11:
      return length(n == cdrom_state_size());
    case 12:
      return length(n == DMA_STATE_SIZE);
    case 13:
      return sio_state_check(d, n) ? "" : "refused by the serial port";
    case 15:
      return n <= UINT32_MAX && mdec_state_check(d, static_cast<uint32_t>(n)) ? "" : "refused by the MDEC";
    case 16:
      return length(n == sizeof g_icache_tags);
    case 14: {
      // Fewer words than this machine's bitmap are accepted, more are not.
      if (n % 4 != 0 || n / 4 > ram_page_bitmap_words()) return length(false);
      // No bit past the last page of this machine's RAM.
      const uint64_t pages = bus_ram_size() >> 12;
      // Starts at the first word that can hold a page past the end. With 2 MiB there are 512
      // pages, which fill words 0 to 15, so any bit from word 16 on is refused.
      for (uint64_t w = pages / 32; w < n / 4; ++w) {
        // Only a page count that is no multiple of 32 has a shared word: 40 pages would leave bits
        // 0 to 7 of word 1 usable and give 0xFFFFFF00 here. Other words past the end must be 0
        // throughout.
        const uint32_t extra = pages % 32 && w == pages / 32 ? ~((1u << (pages % 32)) - 1u) : ~0u;
        if (get_u32(d + 4 * w) & extra) return fmt::format("page bitmap word {} marks pages past the RAM", w);
      }
      return "";
    }
    case 18:
      if (n != 4) return length(false);
      return d[0] <= 1 && d[1] == 0 && d[2] == 0 && d[3] == 0 ? "" : "game-entry flag is not 0 or 1";
    case 21: {
      if (n % 4 != 0 || n < 4) return length(false);
      const uint32_t count = get_u32(d);
      // The count is limited before it is compared with the length, which must match exactly: 3
      // frames need 4 + 12 = 16 bytes.
      if (count > kCddaMaxFrames) return fmt::format("frame count {}(want 0..{})", count, kCddaMaxFrames);
      return n == 4 + 4ull * count ? "" : fmt::format("frame count {} does not match length {}", count, n);
    }
    case 20: {
      if (!ctx) return "no CPU context to load into";
      if (n != STATE_PIPELINE_SIZE) return length(false);
      // Each of the three indexes the 33 load-delay slots.
      const struct {
        const char* name;
        uint8_t value;
      } indexes[] = {{"delay_cursor", d[41]}, {"last_load_reg", d[42]}, {"pending_load_reg", d[43]}};
      // CPU_NO_REG itself is allowed, as it stands for no register and has the last slot.
      for (const auto& f : indexes)
        if (f.value > CPU_NO_REG) return fmt::format("{}={}(want 0..{})", f.name, f.value, unsigned(CPU_NO_REG));
      const struct {
        const char* name;
        uint32_t value;
      } latencies[] = {{"gte_ready_cycle", get_u32(d)},
                       {"hilo_ready_cycle", get_u32(d + 4)},
                       {"pending_load_latency", get_u32(d + 44)}};
      for (const auto& f : latencies)
        if (f.value > kStateLatencyMax) return fmt::format("{}={}(want 0..{})", f.name, f.value, kStateLatencyMax);
      // The slots are single bytes and could hold up to 255, so each is held to the same limit as
      // the latencies above.
      for (int slot = 0; slot <= CPU_NO_REG; ++slot)
        if (d[8 + slot] > kStateLatencyMax)
          return fmt::format("delay slot {}={}(want 0..{})", slot, d[8 + slot], kStateLatencyMax);
      return "";
    }
    case 19:
      // Only the length is checked here; the values are judged when device_accepts makes the trial
      // load.
      return length(n == 12);
    default:
      return "unknown tag";
  }
}

void apply_vram(const uint8_t* d) {
  const uint16_t* pixels = reinterpret_cast<const uint16_t*>(d);
  std::vector<uint16_t> aligned;
  // Packed sections have arbitrary lengths, so a plain VRAM payload behind one can start at an odd
  // address. It is copied then, because the upload reads 16-bit pixels.
  if (reinterpret_cast<uintptr_t>(d) % alignof(uint16_t) != 0) {
    aligned.resize(STATE_VRAM_SIZE / 2);
    std::memcpy(aligned.data(), d, STATE_VRAM_SIZE);
    pixels = aligned.data();
  }
  backend_restore_upload(0, 0, 1024, 512, pixels);
  // The mirror takes the same bytes as the upload, so the two match and the dirty marks can be
  // cleared. The next fast save then copies only rows changed after the load.
  if (vram_dirty_enabled() && mirror_alloc()) {
    std::memcpy(g_mirror, d, STATE_VRAM_SIZE);
    g_mirror_valid = true;
    vram_dirty_reset();
  } else {
    // Without tracking nothing would show which rows the load changed, so the mirror must be
    // filled afresh.
    g_mirror_valid = false;
  }
}

// Copies one payload into the machine without checking it again: lengths and indexes were tested
// by section_problem, and a device's blob by device_accepts. It must not be called with unparsed
// data.
int apply_section(const ParsedSection& s, CpuContext* ctx) {
  const uint8_t* d = s.data;
  const uint64_t n = s.length;
  if (const DeviceSection* dev = device_of(s.tag)) return dev->load(d, n);
  switch (s.tag) {
    case 1:
      if (!ctx) return 0;
      std::memcpy(ctx->gpr, d, 128);
      ctx->pc = get_u32(d + 128);
      ctx->hi = get_u32(d + 132);
      ctx->lo = get_u32(d + 136);
      std::memcpy(ctx->cop0, d + 140, 128);
      std::memcpy(ctx->gte_data, d + 268, 128);
      std::memcpy(ctx->gte_ctrl, d + 396, 128);
      // Called once both GTE register files are in place, as it works from the context.
      gte_state_loaded(ctx);
      return 1;
    case 2:
      std::memcpy(bus_ram_base(), d, n);
      // Covers the whole replaced range, since what was recorded about the old RAM contents no
      // longer describes them.
      kernel_bless_clear_range(0, static_cast<uint32_t>(n));
      return 1;
    case 3:
      std::memcpy(bus_scratchpad_base(), d, n);
      return 1;
    case 4:
      g_i_stat = get_u32(d);
      g_i_mask = get_u32(d + 4);
      vblank_counter_set(n == 12 ? get_u32(d + 8) : 0);
      return 1;
    case 5: {
      // Reverses the layout of savestate_put_timers; all three counters are handed over in a
      // single call.
      uint16_t counts[3], targets[3];
      uint32_t modes[3], toggles[3], fracs[3];
      std::memcpy(counts, d, 6);
      std::memcpy(modes, d + 6, 12);
      std::memcpy(targets, d + 18, 6);
      std::memcpy(toggles, d + 24, 12);
      std::memcpy(fracs, d + 36, 12);
      timer_state_set(counts, modes, targets, toggles, fracs);
      return 1;
    }
    case 6:
      std::memcpy(&g_guest_cycles, d, 8);
      // The fraction is not part of the stream, so it starts from 0 and nothing is carried over
      // from the machine that ran before.
      g_cycle_scale_frac = 0;
      return 1;
    case 8:
      apply_vram(d);
      return 1;
    case 10:
      std::memcpy(spu_ram(), d, n);
      return 1;
    case 16:
      std::memcpy(g_icache_tags, d, n);
      return 1;
    case 14: {
      std::vector<uint32_t> words(n / 4);
      // An empty bitmap is allowed, and its vector may have a null data pointer, which memcpy must
      // not be given.
      if (n) std::memcpy(words.data(), d, n);
      ram_changed_pages_restore(words.data(), static_cast<uint32_t>(words.size()));
      return 1;
    }
    case 18:
      game_entry_set(d[0]);
      return 1;
    case 20:
      if (!ctx) return 0;
      // Turns the stored distance back into an absolute cycle. g_guest_cycles must already hold
      // the loaded count: 37 on a clock of 1000 gives 1037.
      ctx->gte_ready_cycle = g_guest_cycles + get_u32(d);
      ctx->hilo_ready_cycle = g_guest_cycles + get_u32(d + 4);
      std::memcpy(ctx->delay_slots, d + 8, 33);
      ctx->delay_cursor = d[41];
      ctx->last_load_reg = d[42];
      ctx->pending_load_reg = d[43];
      ctx->pending_load_latency = get_u32(d + 44);
      g_cpu_timing_restored = 1;
      return 1;
    default:
      return 1;
  }
}

// Frees only what was inflated, as plain payloads belong to the caller's blob. Clearing the list
// keeps the dangling pointers from being used.
void free_sections(std::vector<ParsedSection>& sections) {
  for (auto& s : sections) std::free(s.inflated);
  sections.clear();
}

// Parse pass and completeness test: nothing is applied. On a refusal the
// answer says why.
std::string parse_stream(const uint8_t* blob, size_t size, const CpuContext* ctx, std::vector<ParsedSection>& out,
                         double* inflate_ms) {
  StateHeader h;
  // Reads a full header without testing the size, so savestate_check_header must have passed
  // first.
  std::memcpy(&h, blob, sizeof h);
  if (h.section_count < 1 || h.section_count > kMaxSections)
    return fmt::format("section_count={}(want 1..{})", h.section_count, kMaxSections);
  uint64_t off = STATE_HEADER_SIZE;
  // Indexed by tag, 1 to 21. The test for an unknown tag has to stay ahead of each access, since
  // it is what keeps a tag from the file inside the array; a higher tag needs a larger array.
  bool seen[22] = {};
  for (uint32_t i = 0; i < h.section_count; ++i) {
    // off never passes size, because each length is checked before it is added, so this
    // subtraction cannot wrap.
    if (size - off < STATE_SECTION_HEADER_SIZE)
      return fmt::format("stream ends at byte {} before section {} of {}", size, i + 1, h.section_count);
    StateSection sh;
    std::memcpy(&sh, blob + off, sizeof sh);
    off += STATE_SECTION_HEADER_SIZE;
    const std::string where = fmt::format("section {} (tag {})", i + 1, sh.tag);
    // Refused before anything is inflated: a tag this build does not know and
    // a tag seen before would only cost memory.
    const uint64_t max = section_max_length(sh.tag);
    // Also protects the seen array below from an index out of range.
    if (max == 0) return where + ": unknown tag";
    if (seen[sh.tag]) return where + ": tag repeated";
    seen[sh.tag] = true;
    // Compared with the bytes that remain instead of adding length to off, where a huge length
    // could overflow.
    if (sh.length > STATE_MAX_SIZE || sh.length > size - off)
      return fmt::format("{}: length {} runs past the end of the stream", where, sh.length);
    // Listed before it is inflated, so that free_sections also finds the buffer when a later check
    // refuses the stream.
    out.push_back(ParsedSection{sh.tag, blob + off, sh.length, nullptr});
    ParsedSection& s = out.back();
    if (sh.compressed == 1) {
      if (sh.length < 4) return fmt::format("{}: compressed payload of {} bytes", where, sh.length);
      // A packed payload starts with its inflated size in 4 bytes. That number is held to the
      // tag's maximum before any memory is allocated for it.
      const uint32_t raw = get_u32(blob + off);
      if (raw < 1 || raw > max) return fmt::format("{}: inflates to {} bytes(want 1..{})", where, raw, max);
      s.inflated = static_cast<uint8_t*>(std::malloc(raw));
      if (!s.inflated) return fmt::format("{}: no memory for {} bytes", where, raw);
      const double t = savestate_now_ms();
      uLongf got = raw;
      const int rc = uncompress(s.inflated, &got, blob + off + 4, static_cast<uLong>(sh.length - 4));
      *inflate_ms += savestate_now_ms() - t;
      // uncompress cannot write past raw bytes and reports an error if the data is longer; the
      // second test catches data that ends early.
      if (rc != Z_OK || got != raw) return fmt::format("{}: does not inflate to its {} bytes", where, raw);
      s.data = s.inflated;
      s.length = raw;
    } else if (sh.compressed != 0) {
      return fmt::format("{}: compressed={}(want 0 or 1)", where, sh.compressed);
    }
    off += sh.length;
    // Runs on the inflated bytes, so packed and plain sections meet the same rules.
    if (const std::string bad = section_problem(s.tag, s.data, s.length, ctx); !bad.empty()) return where + ": " + bad;
  }
  // Tags 1 to 15 are required in each stream. 16, 19, 20 and 21 may be absent, while 17 and 18
  // depend on the machine and on the header's version.
  for (uint32_t t = 1; t <= 15; ++t)
    if (!seen[t]) return fmt::format("section {} missing", t);
  if (mod_region_savestate_size() != 0 && !seen[17]) return "section 17 missing";
  if (h.version == 9 && !seen[18]) return "section 18 missing";
  return "";
}

}  // namespace

// ---- writer ----

int savestate_put_raw_section(StateWriter* writer, uint32_t tag, uint32_t compressed, const void* data,
                              uint64_t length) {
  // Writes the section header and then the payload as given. The compressed flag is only recorded,
  // so the caller must already have packed the data. Null data is accepted for an empty section.
  if (!writer || (!data && length)) return 0;
  const StateSection sh{tag, compressed, length};
  if (!writer_bytes(writer, &sh, sizeof sh)) return 0;
  return writer_bytes(writer, data, length) ? 1 : 0;
}

int savestate_put_section(StateWriter* writer, uint32_t tag, const void* data, uint64_t length) {
  if (!writer || (!data && length)) return 0;
  // Short payloads are not worth packing, and fast mode trades size for speed. The upper limit is
  // there because the inflated size must fit in a 4-byte prefix.
  if (!writer->fast_mode && length >= 256 && length < (1ull << 32)) {
    const uLong bound = compressBound(static_cast<uLong>(length));
    // Room for zlib's worst case plus the 4-byte prefix with the inflated size.
    auto* packed = static_cast<uint8_t*>(std::malloc(bound + 4));
    if (packed) {
      uLongf out = bound;
      put_u32(packed, static_cast<uint32_t>(length));
      // Level 1 favours speed over size. The stored length is out + 4, as the prefix counts as
      // payload.
      if (compress2(packed + 4, &out, static_cast<const Bytef*>(data), static_cast<uLong>(length), 1) == Z_OK) {
        const int ok = savestate_put_raw_section(writer, tag, 1, packed, out + 4);
        std::free(packed);
        return ok;
      }
      std::free(packed);
    }
  }
  // Also reached when there was no memory for packing or zlib failed; the plain form is just as
  // valid to the loader, so the save still succeeds.
  return savestate_put_raw_section(writer, tag, 0, data, length);
}

int savestate_put_timers(StateWriter* writer) {
  // Packed without gaps into 48 bytes: counts at 0, modes at 6, targets at 18, toggles at 24,
  // fractions at 36. section_problem and apply_section use the same offsets.
  uint16_t counts[3], targets[3];
  uint32_t modes[3], toggles[3], fracs[3];
  timer_state_get(counts, modes, targets, toggles, fracs);
  uint8_t out[STATE_TIMERS_SIZE];
  std::memcpy(out, counts, 6);
  std::memcpy(out + 6, modes, 12);
  std::memcpy(out + 18, targets, 6);
  std::memcpy(out + 24, toggles, 12);
  std::memcpy(out + 36, fracs, 12);
  return savestate_put_section(writer, 5, out, sizeof out);
}

int savestate_put_vram_full(StateWriter* writer) {
  auto* vram = static_cast<uint16_t*>(std::malloc(STATE_VRAM_SIZE));
  if (!vram) return 0;
  // Asks the backend for the pixels and does not use the mirror, which is neither read nor updated
  // here. The figures below then report a full copy.
  backend_vram_transfer_out(0, 0, 1024, 512, vram);
  g_vram_dirty_rows = kVramRows;
  g_vram_incremental = false;
  const int ok = savestate_put_section(writer, 8, vram, STATE_VRAM_SIZE);
  std::free(vram);
  return ok;
}

int savestate_write_stream(StateWriter* writer, CpuContext* ctx, uint32_t bios_id, uint32_t entry_pc) {
  if (!writer || !ctx) return 0;
  // Needed ahead of the sections, since the header carries it; its conditions must match those in
  // write_sections.
  const uint32_t count = section_count_now();
  // Pending cycles, events and sound are brought up to date before the first section is taken, so
  // that the sections describe the same moment. Writing a state therefore moves the machine on a
  // little.
  sched_flush_pending_cycles();
  event_step();
  spu_tick();
  if (!write_header(writer, count, bios_id, entry_pc)) return 0;
  return write_sections(writer, ctx);
}

// Compressed form, for files. The caller frees the blob.
int savestate_write_blob(CpuContext* ctx, uint32_t bios_id, uint32_t entry_pc, uint8_t** blob, size_t* size) {
  return write_blob(ctx, bios_id, entry_pc, blob, size, false, kBlobCapacity);
}

// Uncompressed form that can take VRAM from the mirror. It loads through the same
// savestate_load_blob, as each section says whether it is packed.
int savestate_write_fast_blob(CpuContext* ctx, uint32_t bios_id, uint32_t entry_pc, uint8_t** blob, size_t* size) {
  return write_blob(ctx, bios_id, entry_pc, blob, size, true, kFastBlobCapacity);
}

int savestate_publish_file(const char* path, const void* data, size_t size) {
  if (!path || !*path) return 0;
  const std::filesystem::path target(path);
  std::filesystem::path temp = target;
  // The temporary name is the target's with ".tmp" added, so slot.bin goes through slot.bin.tmp in
  // the same folder.
  temp += ".tmp";
  // user_file_publish answers true on an error, hence the reversed result: 1 here means published.
  return user_file_publish(target, temp, data, size) ? 0 : 1;
}

int savestate_write_file(CpuContext* ctx, uint32_t bios_id, uint32_t entry_pc, const char* path) {
  if (!ctx || !path || !*path) return 0;
  uint8_t* blob = nullptr;
  size_t size = 0;
  // The whole state is built in memory first, so a failure while serialising leaves a file already
  // at path untouched.
  if (!savestate_write_blob(ctx, bios_id, entry_pc, &blob, &size)) return 0;
  const int ok = savestate_publish_file(path, blob, size);
  std::free(blob);
  return ok;
}

// ---- header check and loader ----

int savestate_check_header(const uint8_t* blob, size_t size, uint32_t bios_id, uint32_t entry_pc, char* reason,
                           size_t reason_size) {
  size_t used = 0;
  int reasons = 0;
  auto add = [&](const char* fmt, auto... args) {
    // Counts each mismatch even when there is no room for its text, so a short or null reason
    // buffer never changes the verdict. The texts are joined by commas.
    ++reasons;
    if (!reason || reason_size == 0) return;
    char piece[96];
    std::snprintf(piece, sizeof piece, fmt, args...);
    const size_t sep = used ? 1 : 0;
    const size_t len = std::strlen(piece);
    // The separator and the terminating zero are counted too, so reason stays a valid string after
    // each step.
    if (used + sep + len + 1 > reason_size) return;  // does not fit: dropped
    if (sep) reason[used++] = ',';
    std::memcpy(reason + used, piece, len + 1);
    used += len;
  };
  if (reason && reason_size) reason[0] = '\0';
  if (!blob || size < STATE_HEADER_SIZE) {
    add("%s", "missing_or_truncated");
    return 0;
  }
  if (size > STATE_MAX_SIZE) {
    add("%s", "too_large");
    return 0;
  }
  StateHeader h;
  std::memcpy(&h, blob, sizeof h);
  if (h.magic != STATE_MAGIC) add("magic=%08X(want %08X)", h.magic, STATE_MAGIC);
  const bool big = bus_ram_size() == (8u << 20);
  // Equal terms cancel out, leaving STATE_LAYOUT_SALT for a matching layout. If only the RAM size
  // differs, STATE_LAYOUT_8MIB remains in the result as well, which lets that case have a message
  // of its own.
  const uint32_t x = mod_region_layout_id() ^ (big ? STATE_LAYOUT_8MIB : 0u) ^ h.layout_word;
  if (x == 0x9C1ADBD7u) {
    add("main_ram=%uMiB(want %uMiB)", big ? 2u : 8u, big ? 8u : 2u);
    // A different memory layout ends the check, while the mismatches below are collected so that
    // one message can name several.
    return 0;
  }
  if (x != STATE_LAYOUT_SALT) {
    add("%s", "enhancement_memory_layout_or_execution_profile");
    return 0;
  }
  // The version may lie in a range; the fields after it must match this build and game exactly.
  if (h.version < STATE_VERSION_MIN || h.version > STATE_VERSION)
    add("version=%u(want %u..%u)", h.version, STATE_VERSION_MIN, STATE_VERSION);
  if (h.bios_id != bios_id) add("bios=%08X(want %08X)", h.bios_id, bios_id);
  if (h.entry_pc != entry_pc) add("entry=%08X(want %08X)", h.entry_pc, entry_pc);
  if (h.codegen_hash != STATE_CODEGEN_HASH) add("codegen_hash=%08X(want %08X)", h.codegen_hash, STATE_CODEGEN_HASH);
  if (h.abi_tag != STATE_ABI_TAG) add("abi_tag=%d(want %d)", int(h.abi_tag), int(STATE_ABI_TAG));
  if (h.codegen_version != STATE_CODEGEN_VERSION)
    add("codegen_ver=%u(want %u)", h.codegen_version, STATE_CODEGEN_VERSION);
  return reasons == 0 ? 1 : 0;
}

int savestate_load_blob(const uint8_t* blob, size_t size, uint32_t bios_id, uint32_t entry_pc, CpuContext* ctx) {
  const double t0 = savestate_now_ms();
  char reason[256];
  // Loading goes from cheap to final: header, parse with all field checks, trial load by each
  // device, and only then the applying. New checks belong before the last stage.
  if (!savestate_check_header(blob, size, bios_id, entry_pc, reason, sizeof reason)) {
    std::fprintf(stderr, "boot_state: reject — %s\n", reason[0] ? reason : "unknown");
    return 0;
  }
  std::vector<ParsedSection> sections;
  LoadTimes times;
  if (const std::string bad = parse_stream(blob, size, ctx, sections, &times.inflate); !bad.empty()) {
    std::fprintf(stderr, "boot_state: reject — %s\n", bad.c_str());
    free_sections(sections);
    return 0;
  }
  // Every device is asked whether it takes its section before anything is
  // applied, so that a refusal leaves the whole machine as it was.
  for (const auto& s : sections) {
    const DeviceSection* dev = device_of(s.tag);
    if (dev && !device_accepts(*dev, s.data, s.length)) {
      std::fprintf(stderr, "boot_state: reject — section with tag %u refused by its device\n", s.tag);
      free_sections(sections);
      return 0;
    }
  }
  // Applied in stream order, which the pipeline section depends on for its cycle count.
  for (const auto& s : sections) {
    const double t = savestate_now_ms();
    const int ok = apply_section(s, ctx);
    const double dt = savestate_now_ms() - t;
    (s.tag == 2 ? times.ram : s.tag == 8 ? times.vram : s.tag == 10 ? times.spuram : times.other) += dt;
    if (!ok) {
      free_sections(sections);
      return 0;
    }
  }
  free_sections(sections);
  // Comes after the last section, when RAM and the page bitmap hold their loaded contents.
  ram_tracking_reset_on_load();
  std::fprintf(stderr,
               "savestate: load_timing read=0.0 inflate=%.1f apply_ram=%.1f apply_vram=%.1f apply_spuram=%.1f "
               "apply_other=%.1f total=%.1f ms (file=%zu)\n",
               times.inflate, times.ram, times.vram, times.spuram, times.other, savestate_now_ms() - t0, size);
  return 1;
}

int boot_state(const char* path, uint32_t bios_id, uint32_t entry_pc, CpuContext* ctx) {
  // A folder or FIFO under the name is refused before the open, which would block on a FIFO.
  const UserFile check = path ? user_file_check(path, 128ull << 20) : UserFile{};
  if (path && check.status != UserFileStatus::ok && check.status != UserFileStatus::missing) {
    std::fprintf(stderr, "boot_state: reject — %s\n", check.message.c_str());
    return 0;
  }
  // A missing file was let through by the check above and gets its own message here. A null path
  // ends up in the same branch.
  FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) {
    std::fprintf(stderr, "boot_state: reject — missing %s\n", path ? path : "(null)");
    return 0;
  }
  // Stays -1 if the seek fails, and ftell also answers -1 on an error, so the range test below
  // refuses both.
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size < long(STATE_HEADER_SIZE) || size > long(STATE_MAX_SIZE)) {
    std::fprintf(stderr, "boot_state: reject — bad size %ld for %s\n", size, path);
    std::fclose(f);
    return 0;
  }
  std::rewind(f);
  auto* data = static_cast<uint8_t*>(std::malloc(size_t(size)));
  // A failed allocation or a short read makes this false, and nothing is handed to the loader.
  const bool read = data && std::fread(data, 1, size_t(size), f) == size_t(size);
  std::fclose(f);
  const int ok = read ? savestate_load_blob(data, size_t(size), bios_id, entry_pc, ctx) : 0;
  std::free(data);
  return ok;
}

// Steady clock with an arbitrary starting point: only differences between two calls mean anything,
// and changes to the system time do not affect them.
double savestate_now_ms() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double, std::milli>(clock::now().time_since_epoch()).count();
}

// ---- VRAM mirror ----

void savestate_vram_mirror_update() {
  // Brings the mirror in line with VRAM at the lowest cost: a full copy if there is no tracking,
  // no valid mirror or every row is dirty, and otherwise just the marked rows. Without memory for
  // a mirror it does nothing.
  if (!mirror_alloc()) return;
  const auto* vram = reinterpret_cast<const uint8_t*>(gpu_vram_pointer());
  if (!vram_dirty_enabled()) {
    std::memcpy(g_mirror, vram, STATE_VRAM_SIZE);
    g_mirror_valid = true;
    g_vram_dirty_rows = kVramRows;
    g_vram_incremental = false;
    return;
  }
  const uint32_t dirty = static_cast<uint32_t>(vram_dirty_count());
  // Remembered now because the full copy below sets g_mirror_valid, and the incremental figure
  // needs the earlier value.
  const bool was_valid = g_mirror_valid;
  g_vram_dirty_rows = dirty;
  if (dirty >= kVramRows || !was_valid) {
    std::memcpy(g_mirror, vram, STATE_VRAM_SIZE);
    g_mirror_valid = true;
  } else {
    // One bit per row in 64-bit words: row 130 is bit 2 of word 2.
    const uint64_t* bits = vram_dirty_bits();
    for (uint32_t row = 0; row < kVramRows; ++row)
      if (bits[row / 64] >> (row % 64) & 1)
        std::memcpy(g_mirror + row * kVramRowBytes, vram + row * kVramRowBytes, kVramRowBytes);
  }
  g_vram_incremental = dirty < kVramRows && was_valid;
  // Optional check of the tracking: the mirror is compared with a full backend readout, and on a
  // difference the readout replaces it. Without memory for the readout the check is skipped.
  if (vram_dirty_verify_enabled()) {
    auto* check = static_cast<uint16_t*>(std::malloc(STATE_VRAM_SIZE));
    if (check) {
      backend_vram_transfer_out(0, 0, 1024, 512, check);
      if (std::memcmp(check, g_mirror, STATE_VRAM_SIZE) != 0) {
        std::fprintf(stderr, "quillrune: VRAM dirty VERIFY FAIL dirty_rows=%u incr=%d — forcing full mirror\n",
                     g_vram_dirty_rows, g_vram_incremental ? 1 : 0);
        std::fflush(stderr);
        std::memcpy(g_mirror, check, STATE_VRAM_SIZE);
        g_vram_incremental = false;
        g_vram_dirty_rows = kVramRows;
      }
      std::free(check);
    }
  }
  // Must follow the copying, as the marks are what chose the rows. From here on they collect the
  // changes for the next update.
  vram_dirty_reset();
}

uint32_t savestate_vram_dirty_rows() {
  return g_vram_dirty_rows;
}
int savestate_vram_incremental() {
  return g_vram_incremental ? 1 : 0;
}
// Keeps the allocation and only distrusts its contents, so the next update copies all rows.
void savestate_vram_mirror_reset() {
  g_mirror_valid = false;
  g_vram_dirty_rows = kVramRows;
  g_vram_incremental = false;
}

// ---- boot capture ----

void savestate_arm_boot_capture(const char* path, uint32_t bios_id, uint32_t entry_pc) {
  // A null or empty path disarms the capture, and arming again replaces the earlier request. A
  // path longer than 511 characters is cut off.
  std::snprintf(g_capture_path, sizeof g_capture_path, "%s", path ? path : "");
  g_capture_bios = bios_id;
  g_capture_entry = entry_pc;
}

void savestate_boot_capture(CpuContext* ctx) {
  if (!g_capture_path[0]) return;
  char path[sizeof g_capture_path];
  // The path is copied and the request cleared before writing, so a capture is tried once only,
  // even if it fails or this is called again.
  std::memcpy(path, g_capture_path, sizeof path);
  g_capture_path[0] = '\0';
  savestate_write_file(ctx, g_capture_bios, g_capture_entry, path);
}
