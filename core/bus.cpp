// Guest memory bus.
#include "core/bus.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cycles.h"
#include "core/env.h"
#include "core/events.h"
#include "core/exec_links.h"
#include "core/pages.h"
#include "core/units.h"
#include "core/hooks/device_services.h"
#include "core/hooks/diagnostics.h"
#include "core/hooks/pass_guard.h"
#include "core/hooks/geometry.h"
#include "core/hooks/bios_backend.h"
#include "core/hooks/overlay_runtime.h"

namespace {

// Static buffers: their pages are only backed by memory once touched.
alignas(64) uint8_t s_ram[BUS_RAM_BUFFER_SIZE];
alignas(64) uint8_t s_bios[BUS_BIOS_SIZE];

// Allocated at the first I_MASK write and null before that, so its readers must handle null.
ImaskTrace* s_imask_trace_storage;

// total counts the characters since the last clear and also gives the ring position, total &
// 0xFFFF. line collects the unfinished line for stderr and has one extra byte for the terminator.
struct GuestTty {
  char* ring;  // 64 KiB, allocated on the first character
  uint64_t total;
  char line[GUEST_TTY_LINE_MAX + 1];
  uint32_t line_len;
};
GuestTty s_tty;
// The transmit register of the expansion-2 serial port's channel A: the
// guest's text output (the stock BIOS sends its putchar and printf there).
constexpr uint32_t kTtyTransmitPort = 0x1F802023u;

// Some rules below hold only for the BIOS image with this checksum, because they name code
// addresses inside it.
constexpr uint32_t kBiosCCrc = 0x37157331u;

// Builds the value byte by byte, so neither the host's byte order nor the alignment of p matters.
// A width other than 4 or 2 is read as one byte.
inline uint32_t load_le(const uint8_t* p, uint32_t width) {
  switch (width) {
    case 4:
      return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
             (static_cast<uint32_t>(p[3]) << 24);
    case 2:
      return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
    default:
      return p[0];
  }
}

// One case per width, so that the compiler merges the bytes into one store.
inline void store_le(uint8_t* p, uint32_t value, uint32_t width) {
  switch (width) {
    case 4:
      p[0] = static_cast<uint8_t>(value);
      p[1] = static_cast<uint8_t>(value >> 8);
      p[2] = static_cast<uint8_t>(value >> 16);
      p[3] = static_cast<uint8_t>(value >> 24);
      break;
    case 2:
      p[0] = static_cast<uint8_t>(value);
      p[1] = static_cast<uint8_t>(value >> 8);
      break;
    default:
      p[0] = static_cast<uint8_t>(value);
  }
}

// Bytes at offset off of a buffer of size len, wrapping inside the buffer so a
// misaligned access at its end never leaves it.
inline uint32_t load_wrap(const uint8_t* base, uint32_t len, uint32_t off, uint32_t width) {
  // The plain load serves when the access fits. Otherwise each byte wraps: a word at 0x3FE of a
  // 0x400-byte buffer takes bytes 0x3FE, 0x3FF, 0 and 1.
  if (off + width <= len) return load_le(base + off, width);
  uint32_t v = 0;
  for (uint32_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(base[(off + i) % len]) << (8 * i);
  return v;
}

inline void store_wrap(uint8_t* base, uint32_t len, uint32_t off, uint32_t value, uint32_t width) {
  if (off + width <= len) {
    store_le(base + off, value, width);
    return;
  }
  for (uint32_t i = 0; i < width; ++i) base[(off + i) % len] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t width_mask(uint32_t width) {
  return width == 4 ? 0xFFFFFFFFu : (width == 2 ? 0xFFFFu : 0xFFu);
}

// The used part of a mod region covers [off, off + width).
inline bool mod8_covers(uint32_t off, uint32_t width) {
  // The bound is tested by subtraction after off <= l8, so off + width cannot overflow. With
  // 0x1000 bytes used, a word at 0xFFE fails because only 2 bytes remain. A used size larger than
  // the region counts as no region.
  uint32_t l8 = g_mod_region_8m_used;
  return g_mod_region_8m && l8 <= BUS_MOD_REGION_8M_SIZE && off <= l8 && l8 - off >= width;
}
inline bool mod1_covers(uint32_t off, uint32_t width) {
  uint32_t l1 = g_mod_region_1m_used;
  return g_mod_region_1m && l1 <= BUS_MOD_REGION_1M_SIZE && off <= l1 && l1 - off >= width;
}

// Status register bit 16 isolates the data cache, which diverts CPU stores away from memory. DMA
// and host writes are not made by the CPU's store path, so they still reach memory while the bit
// is set.
inline bool cache_isolated() {
  return g_cpu_status_ptr && (*g_cpu_status_ptr & 0x10000u) && g_dma_depth == 0 && g_host_write_depth == 0;
}

// Read decode for every width, after normalisation. KSEG2 is handled by the callers.
uint32_t read_decode(uint32_t address, uint32_t width) {
  // Dropping the top three bits makes KUSEG, KSEG0 and KSEG1 addresses the same. RAM then repeats
  // through the 8 MiB window: with 2 MiB of RAM, 0x80200010 reads offset 0x10.
  uint32_t p = address & 0x1FFFFFFFu;
  if (p < 0x800000u) {
    p &= g_ram_mask;
    uint32_t v = load_wrap(g_ram_base, g_ram_size, p, width);
    if (width == 4 && g_read_watch_armed) read_watch_record(p, v);
    return v;
  }
  if (p <= 0xFFFFFFu) {
    uint32_t off = p - 0x800000u;
    if (mod8_covers(off, width)) return load_le(g_mod_region_8m + off, width);
  }
  // This test must come before the expansion-area default below, which would otherwise answer with
  // all ones for a loaded 1 MiB region.
  if (p >= 0x1F000000u) {
    uint32_t off = p - 0x1F000000u;
    if (mod1_covers(off, width)) return load_le(g_mod_region_1m + off, width);
  }
  // Expansion space with no region behind it reads as all ones in the accessed width. Addresses
  // that match no range at all read as 0.
  if (p >= 0x1F000000u && p <= 0x1F7FFFFFu) return width_mask(width);
  if (p >= 0x1F800000u && p <= 0x1F8003FFu) return load_wrap(g_scratchpad, BUS_SCRATCHPAD_SIZE, p - 0x1F800000u, width);
  if (p >= 0x1F801000u && p <= 0x1F803FFFu) {
    if (width == 4) return io_read32(p);
    if (width == 2) return io_read16(p);
    return io_read8(p);
  }
  if (p >= 0x1FC00000u && p <= 0x1FC7FFFFu) return load_wrap(g_bios_rom, BUS_BIOS_SIZE, p - 0x1FC00000u, width);
  return 0;
}

uint32_t read_raw(uint32_t address, uint32_t width) {
  // From 0xC0000000 up only the cache control word exists, and only for 32-bit reads; other reads
  // are counted and give 0. This comes before the decode because masking to 29 bits would turn
  // such an address into a RAM or device address.
  if (address >= 0xC0000000u) {
    if (width == 4 && address == static_cast<uint32_t>(BUS_CACHE_CONTROL_ADDR)) return g_cache_control;
    ++g_kseg2_read_misses;
    return 0;
  }
  return read_decode(address, width);
}

// RAM word at physical x equals the BIOS ROM word at offset rom.
inline bool code_intact(uint32_t x, uint32_t rom) {
  // Used to confirm that the instruction at a store's pc is still the one the BIOS copied from
  // ROM. If a game has put its own code at that address, the rules for the BIOS routine must not
  // apply to it.
  return load_le(g_ram_base + x, 4) == load_le(g_bios_rom + rom, 4);
}

inline bool bios_c() {
  return g_active_bios_image.crc32 == kBiosCCrc;
}

// Stores the guest must not make once the game runs (32-bit RAM stores only).
[[gnu::noinline]] bool store_filtered_check(uint32_t p, uint32_t value) {
  // Returns true when the store must be dropped. Nothing is dropped before the game's entry is
  // reached, so the BIOS can set up low memory during boot. The rules match on the pc of the
  // store, and those for RAM code of one BIOS also require that BIOS and its unchanged
  // instruction.
  if (p > 0x7FFFFFu || !game_entry_reached()) return false;
  uint32_t pc = g_last_store_pc;
  if (p <= 0xF && pc == 0x00000F00u && bios_c() && code_intact(0xF00, 0x10A00)) return true;
  if (p == 0) {
    switch (pc) {
      case 0x80012434u:
      case 0x800125ACu:
      case 0xBFC04E90u:
      case 0xBFC04EF0u:
      case 0xBFC05164u:
      case 0xBFC0D634u:
        return true;
      case 0x80056EB4u:
        return bios_c() && code_intact(0x56EB4, 0x3EEB4);
      case 0x800585E4u:
        return bios_c() && code_intact(0x585E4, 0x405E4);
      case 0x80058788u:
        return bios_c() && code_intact(0x58788, 0x40788);
      case 0x80059C50u:
        return bios_c() && code_intact(0x59C50, 0x41C50);
      default:
        break;
    }
  }
  // p is the status word of an event control block, with the class before it and the spec and mode
  // after it. The lower limit keeps p - 4 inside RAM. The store of 0x2000 is dropped only if the
  // status is 0x4000 and class, mode and spec all match; any other block is written normally.
  if (pc == 0x00001CE4u && p >= 4 && p <= 0x7FFFF7u) {
    if (!env_cached_flag(&g_velk_card_evcb_protect, "PSX_VELK_CARD_EVCB_PROTECT", ENV_ON_IF_ONE)) return false;
    if (!bios_c() || value != 0x2000 || !code_intact(0x1CE4, 0x117E4)) return false;
    // p + 8 lies inside the RAM buffer: p <= 0x7ffff7.
    uint32_t status = load_le(g_ram_base + p, 4);
    uint32_t cls = load_le(g_ram_base + p - 4, 4);
    uint32_t spec = load_le(g_ram_base + p + 4, 4);
    // If the mode word would run past the buffer it counts as 0, which fails the match and lets
    // the store through.
    uint32_t mode = p + 8 + 4 <= BUS_RAM_BUFFER_SIZE ? load_le(g_ram_base + p + 8, 4) : 0;
    bool spec_ok = spec == 4 || spec == 0x100 || spec == 0x200 || spec == 0x2000 || spec == 0x8000;
    if (status == 0x4000 && cls == 0xF0000011u && mode == 0x2000 && spec_ok) return true;
  }
  return false;
}

// Only a store to the first 16 bytes, or one made at 0x1ce4, can be filtered.
inline bool store_filtered(uint32_t p, uint32_t value) {
  // A cheap test for the common case, so that ordinary stores do not pay for the out-of-line
  // check. A new rule in store_filtered_check for other addresses or pcs must widen this condition
  // as well, or it will not be reached.
  if (p > 0xFu && g_last_store_pc != 0x00001CE4u) return false;
  return store_filtered_check(p, value);
}

// Inlined into the entry points: the width is then a constant there.
[[gnu::always_inline]] inline void ram_store(uint32_t p, uint32_t value, uint32_t width) {
  // The old word has to be read before the store replaces it, so this trace comes first.
  if (width == 4 && p == 0x79D44u) card_evcb_guard_trace(load_le(g_ram_base + p, 4), value);
  // While a DMA runs, the write is attributed to the code that started it, when that is known,
  // rather than to the last CPU store.
  uint32_t writer = (g_dma_depth > 0 && g_dma_start_pc != 0) ? g_dma_start_pc : g_last_store_pc;
  parity_watch_store(p, width, writer);
  card_data_write_record(p, value, width);
  // The bookkeeping from here on runs for every RAM store that gets this far, whatever its width.
  // Code that writes RAM directly and skips it leaves the page marks and code tracking unaware of
  // the change.
  ram_low_page_mark(p);
  code_image_watch(p, value, width);
  ram_code_page_write(p, width);
  // DMA and host writes replace the word without a CPU store, so geometry data kept for its old
  // value is dropped. write_raw does the same for the scratchpad.
  if (g_dma_depth > 0 || g_host_write_depth > 0) pgxp_invalidate_word(p);
  store_wrap(g_ram_base, g_ram_size, p, value, width);
}

// Handles a store made while the cache is isolated: RAM is left alone and the instruction cache
// model gets the write. When cache control has bit 7 set and bit 0 clear, the bytes also go to the
// scratchpad, each wrapped to its 1 KiB, so address 0x1234 lands at 0x234.
void isolated_store(uint32_t address, uint32_t value, uint32_t width) {
  if (g_ovl_verify_mode == 1) ovl_verify_note_write(address, value, width);
  icache_isolated_write(g_cache_control, address, value);
  if ((g_cache_control & 0x81u) == 0x80u) {
    for (uint32_t i = 0; i < width; ++i) g_scratchpad[(address + i) & 0x3FF] = static_cast<uint8_t>(value >> (8 * i));
  }
}

[[gnu::always_inline]] inline void write_raw(uint32_t address, uint32_t value, uint32_t width) {
  // Counted before any decision, so isolated, filtered and unmapped stores are included. The quiet
  // path in write_wrapped adds its own count to match.
  ++g_bus_write_count;
  if (cache_isolated()) {
    isolated_store(address, value, width);
    return;
  }
  if (address >= 0xC0000000u) {
    if (width == 4 && address == static_cast<uint32_t>(BUS_CACHE_CONTROL_ADDR)) {
      g_cache_control = value;
      return;
    }
    ++g_kseg2_write_misses;
    return;
  }
  uint32_t p = address & 0x1FFFFFFFu;
  if (p < 0x800000u) {
    p &= g_ram_mask;
    // Only 32-bit stores are filtered. A filtered store returns before ram_store, so no watcher or
    // page mark sees it.
    if (width == 4 && store_filtered(p, value)) return;
    ram_store(p, value, width);
    return;
  }
  if (p <= 0xFFFFFFu) {
    uint32_t off = p - 0x800000u;
    if (mod8_covers(off, width)) store_le(g_mod_region_8m + off, value, width);
    // A store above RAM that the used part of the mod region does not cover is dropped without
    // being counted as a miss.
    return;
  }
  if (p >= 0x1F000000u) {
    uint32_t off = p - 0x1F000000u;
    if (mod1_covers(off, width)) {
      store_le(g_mod_region_1m + off, value, width);
      return;
    }
  }
  // Stores to uncovered expansion space are ignored. Stores to the BIOS ROM match no range below
  // and have no effect either.
  if (p >= 0x1F000000u && p <= 0x1F7FFFFFu) return;
  if (p >= 0x1F800000u && p <= 0x1F8003FFu) {
    if (g_dma_depth > 0 || g_host_write_depth > 0) pgxp_invalidate_word(p);
    store_wrap(g_scratchpad, BUS_SCRATCHPAD_SIZE, p - 0x1F800000u, value, width);
    return;
  }
  if (p >= 0x1F801000u && p <= 0x1F803FFFu) {
    if (width == 4) {
      io_write32(p, value);
    } else if (width == 2) {
      io_write16(p, value);
    } else {
      io_write8(p, value);
    }
  }
}

// Recording is off inside an access already being recorded, during a debugger pause and during
// DMA, so the log holds only the guest's own outer accesses.
inline bool verify_record_ok() {
  return !(g_bus_verify_busy & 1) && g_debug_pause_depth == 0 && g_dma_depth <= 0;
}

uint32_t read_wrapped(uint32_t address, uint32_t width) {
  // In mode 2 the value comes from the verifier and neither memory nor devices are touched. Mode 1
  // does the real read and then hands the value over for recording.
  if (g_ovl_verify_mode == 2) return ovl_verify_read(address, width, 0);
  if (g_data_shard_recording && g_dma_depth <= 0 && !irq_context_active()) shard_note_read(address, width);
  if (g_ovl_verify_mode == 1 && verify_record_ok()) {
    // The busy bit is held around the real access so that bus accesses made by a device handler
    // meanwhile are not recorded as the guest's. write_full uses it in the same way.
    g_bus_verify_busy |= 1;
    uint32_t v = read_raw(address, width);
    g_bus_verify_busy &= static_cast<uint8_t>(~1u);
    if (!irq_context_active()) ovl_verify_read(address, width, v);
    return v;
  }
  return read_raw(address, width);
}

// A store that every step of the full path below would leave alone except for
// the count and the store itself (the test the generated code makes inline:
// gen_store_switches_quiet and gen_store_ram_quiet). Everything else takes the
// full path in its order.
[[gnu::always_inline]] inline bool store_quiet(uint32_t address, uint32_t width, uint32_t* phys) {
  if (!gen_store_switches_quiet()) return false;
  *phys = gen_store_ram_quiet(address, width, g_last_store_pc);
  // 0 stands for "not quiet", so a store to physical address 0 always takes the full path, where
  // the low-memory filter can see it.
  return *phys != 0;
}

void write_full(uint32_t address, uint32_t value, uint32_t width);

// Out of line, so that the quiet store saves no registers for it.
template <uint32_t W>
[[gnu::noinline]] void write_full_width(uint32_t address, uint32_t value) {
  write_full(address, value, W);
}

[[gnu::always_inline]] inline void write_wrapped(uint32_t address, uint32_t value, uint32_t width) {
  uint32_t quiet_p;
  if (store_quiet(address, width, &quiet_p)) {
    ++g_bus_write_count;
    // Stores without the wrap of store_wrap, so quiet_p must leave room for the whole width inside
    // RAM.
    store_le(g_ram_base + quiet_p, value, width);
    return;
  }
  if (width == 4)
    write_full_width<4>(address, value);
  else if (width == 2)
    write_full_width<2>(address, value);
  else
    write_full_width<1>(address, value);
}

[[gnu::always_inline]] inline void write_full(uint32_t address, uint32_t value, uint32_t width) {
  // The order decides who gets the store. The hook sees it first; then the timing sandbox or
  // verify mode 2 may take it over, and in those cases write_raw is not reached from here. Shard
  // capture and mode 1 only take notes, and the real store follows.
  if (g_bus_write_hook) g_bus_write_hook(address, value);
  if (g_timing_sandbox_active) {
    bus_write_sandbox(address, value, width);
    return;
  }
  if (g_ovl_verify_mode == 2) {
    ovl_verify_write(address, width, value);
    return;
  }
  if (g_data_shard_recording) {
    if (g_dma_depth > 0) {
      // A DMA during a capture changes memory in ways the shard's notes on CPU accesses do not
      // describe, so it poisons the shard instead of being noted.
      shard_poison_dma();
    } else if (!irq_context_active()) {
      shard_note_write(address, width);
    }
  }
  if (g_ovl_verify_mode == 1 && verify_record_ok()) {
    if (!irq_context_active()) ovl_verify_write(address, width, value);
    g_bus_verify_busy |= 1;
    write_raw(address, value, width);
    g_bus_verify_busy &= static_cast<uint8_t>(~1u);
    return;
  }
  write_raw(address, value, width);
}

// ---- Interrupt controller -------------------------------------------------

void istat_ack(uint32_t lanes) {
  // I_STAT is acknowledged by writing zeros: a 0 bit in lanes clears the flag and a 1 keeps it.
  // With I_STAT 0x5, lanes 0x4 leaves 0x4 and counts a vblank acknowledge because bit 0 fell. Bits
  // 11 and up are kept whatever is written. The CPU's cause must be synced afterwards, since the
  // last pending line may be gone.
  uint32_t before = g_i_stat;
  g_i_stat &= lanes | 0xFFFFF800u;
  if ((before & 1) && !(g_i_stat & 1)) ++g_vblank_ack_count;
  g_core_units.irq_sync_cause();
}

uint32_t istat_read() {
  // The serial port is polled first, as this may raise its interrupt flag, which the read should
  // then show. The timing sandbox must not move devices, so it reads the register as it stands.
  if (!g_timing_sandbox_active) g_core_units.sio_poll(0);
  return g_i_stat;
}

// ---- I/O decode ------------------------------------------------------------

inline uint32_t lane_shift(uint32_t a, uint32_t width) {
  return width == 2 ? (a & 2) * 8 : (a & 3) * 8;
}

// Puts a narrow value into its byte lane and keeps the rest. A byte 0xAB at offset 2 of 0x11223344
// shifts by 16 and gives 0x11AB3344.
inline uint32_t merge(uint32_t word, uint32_t a, uint32_t value, uint32_t width) {
  uint32_t sh = lane_shift(a, width);
  uint32_t m = width_mask(width) << sh;
  return (word & ~m) | ((value << sh) & m);
}

// Whether an access can give a device an event nearer than the deadline set
// before it. Writes can (a timer's mode, a DMA start, a drive command or
// acknowledge, the display mode, the SPU's control), except GP0 packets, the
// memory-control words and the interrupt controller's; of the reads, only
// those that move a transfer on: the serial port's data and the MDEC's ports.
// A polling loop's reads (I_STAT, a drive register, GPUSTAT, the serial
// port's status) cannot.
bool access_may_bring_events_nearer(uint32_t a, bool write) {
  if (write)
    return a != 0x1F801810u && a > 0x1F80103Fu && !(a >= 0x1F801060u && a <= 0x1F801077u);
  return (a >= 0x1F801040u && a <= 0x1F801043u) || (a >= 0x1F801048u && a <= 0x1F80105Fu) ||
         (a >= 0x1F801820u && a <= 0x1F801827u);
}

bool io_enter_read(uint32_t a, uint32_t width) {
  // In the timing sandbox the guard may refuse the read. io_read then returns 0 with no sync,
  // count or trace.
  if (g_timing_sandbox_active && !pass_device_read_guard(a, width)) return false;
  // The interrupt registers have their own sync, since guest code often polls them in a loop;
  // every other port takes the general one.
  const bool irq_read = a >= 0x1F801070u && a <= 0x1F801077u;
  if (irq_read)
    io_irq_read_sync();
  else
    io_access_sync();
  if (access_may_bring_events_nearer(a, false)) io_access_touches_devices();
  ++g_io_access_count;
  return true;
}

// Decodes a device read. Each branch either produces the value or clears handled, which counts the
// access and makes it 0. Narrow reads of word registers take the aligned word w and shift the
// wanted lane down; the width mask at the end removes the rest.
uint32_t io_read(uint32_t a, uint32_t width) {
  if (!io_enter_read(a, width)) return 0;
  if (a < 0x1F801000u || a > 0x1F803FFFu) {
    ++g_io_unhandled_reads;
    return 0;
  }
  const CoreUnitOps& u = g_core_units;
  uint32_t v = 0;
  bool handled = true;
  uint32_t w = a & ~3u;
  if (a <= 0x1F80103Fu) {
    if (width == 4 && a > 0x1F80103Cu) {
      handled = false;
    } else {
      v = g_mem_control[(a - 0x1F801000u) >> 2];
      if (width != 4) v >>= lane_shift(a, width);
    }
  } else if (a >= 0x1F801040u && a <= 0x1F80105Fu) {
    if (width == 1) {
      if (a <= 0x1F80104Fu) {
        v = u.sio_read(w);
      } else {
        handled = false;
      }
    } else {
      v = u.sio_read(a);
    }
  } else if (a >= 0x1F801060u && a <= 0x1F801063u) {
    v = g_ram_size_reg;
    if (width != 4) v >>= lane_shift(a, width);
    if (width == 4 && a != 0x1F801060u) handled = false;
  } else if (a >= 0x1F801070u && a <= 0x1F801073u) {
    // A word access is taken only at the register's own address, and a halfword may not start at
    // its last byte. The same limits hold for I_MASK and for writes to both.
    if ((width == 4 && a != 0x1F801070u) || (width == 2 && a > 0x1F801072u)) {
      handled = false;
    } else {
      v = istat_read();
      if (width != 4) v >>= lane_shift(a, width);
    }
  } else if (a >= 0x1F801074u && a <= 0x1F801077u) {
    if ((width == 4 && a != 0x1F801074u) || (width == 2 && a > 0x1F801076u)) {
      handled = false;
    } else {
      v = g_i_mask;
      if (width != 4) v >>= lane_shift(a, width);
    }
  } else if (a >= 0x1F801080u && a <= 0x1F8010FFu) {
    v = width == 4 ? u.dma_read(a) : u.dma_read(w) >> lane_shift(a, width);
  } else if (a >= 0x1F801100u && a <= 0x1F80112Fu) {
    if (width == 1) {
      handled = false;
    } else {
      v = u.timer_read(a);
    }
  } else if (a >= 0x1F801800u && a <= 0x1F801803u) {
    if (width == 2) {
      handled = false;
    } else {
      v = u.cdrom_read(a);
    }
  } else if (a == 0x1F801810u && width == 4) {
    v = u.gpu_read_data();
  } else if (a == 0x1F801814u && width == 4) {
    v = u.gpu_read_status();
  } else if (a >= 0x1F801820u && a <= 0x1F801827u) {
    if (width == 4) {
      if (a == 0x1F801820u || a == 0x1F801824u) {
        v = u.mdec_read(a);
      } else {
        handled = false;
      }
    } else {
      v = u.mdec_read(w) >> lane_shift(a, width);
    }
  } else if (a >= 0x1F801C00u && a <= 0x1F801FFFu) {
    if (width == 1) {
      handled = false;
    } else {
      v = u.spu_read(a);
    }
  } else if (a >= 0x1F802000u && a <= 0x1F802FFFu) {
    // Byte and word reads of expansion 2 count as handled and give 0; halfword reads count as
    // unhandled.
    if (width == 2) handled = false;
  } else {
    handled = false;
  }
  if (!handled) {
    ++g_io_unhandled_reads;
    v = 0;
  }
  v &= width_mask(width);
  mmio_read_trace(a, v, width);
  return v;
}

// Mirrors io_read but has no sandbox guard, because write_full sends sandboxed stores to
// bus_write_sandbox before they can get here. The sync comes first, so the devices are brought up
// to the current time before the new value changes them.
void io_write(uint32_t a, uint32_t value, uint32_t width) {
  io_access_sync();
  if (access_may_bring_events_nearer(a, true)) io_access_touches_devices();
  ++g_io_access_count;
  value &= width_mask(width);
  mmio_write_trace(a, value, width);
  if (a < 0x1F801000u || a > 0x1F803FFFu) {
    ++g_io_unhandled_writes;
    return;
  }
  const CoreUnitOps& u = g_core_units;
  bool handled = true;
  uint32_t w = a & ~3u;
  if (a <= 0x1F80103Fu) {
    uint32_t& slot = g_mem_control[(a - 0x1F801000u) >> 2];
    if (width == 4 && a > 0x1F80103Cu) {
      handled = false;
    } else {
      slot = width == 4 ? value : merge(slot, a, value, width);
    }
  } else if (a >= 0x1F801040u && a <= 0x1F80105Fu) {
    u.sio_write(width == 1 ? w : a, value);
  } else if (a >= 0x1F801060u && a <= 0x1F801063u) {
    if (width == 4) {
      if (a == 0x1F801060u) {
        g_ram_size_reg = value;
      } else {
        handled = false;
      }
    } else {
      g_ram_size_reg = merge(g_ram_size_reg, a, value, width);
    }
  } else if (a >= 0x1F801070u && a <= 0x1F801073u) {
    if ((width == 4 && a != 0x1F801070u) || (width == 2 && a > 0x1F801072u)) {
      handled = false;
    } else if (width == 4) {
      istat_ack(value);
    } else {
      uint32_t sh = lane_shift(a, width);
      // Lanes outside the access are filled with ones so that they acknowledge nothing. A byte
      // 0xFE written to 0x1F801070 becomes 0xFFFFFFFE and clears bit 0 alone.
      istat_ack((value << sh) | ~(width_mask(width) << sh));
    }
  } else if (a >= 0x1F801074u && a <= 0x1F801077u) {
    if ((width == 4 && a != 0x1F801074u) || (width == 2 && a > 0x1F801076u)) {
      handled = false;
    } else if (width == 4) {
      io_imask_write(value, 0xFFFFFFFFu, 32);
    } else {
      uint32_t sh = lane_shift(a, width);
      io_imask_write(value << sh, width_mask(width) << sh, width * 8);
    }
  } else if (a >= 0x1F801080u && a <= 0x1F8010FFu) {
    if (width == 4) {
      u.dma_write32(a, value);
    } else {
      uint32_t sh = lane_shift(a, width);
      // Narrow DMA writes pass the shifted value together with its lane mask. A byte 1 at offset 3
      // of a register arrives as value 0x01000000 with mask 0xFF000000.
      u.dma_write(w, value << sh, width_mask(width) << sh);
    }
  } else if (a >= 0x1F801100u && a <= 0x1F80112Fu) {
    if (width == 1) {
      uint32_t cur = u.timer_read(w);
      u.timer_write(w, merge(cur, a, value, 1));
    } else {
      u.timer_write(a, value);
    }
  } else if (a >= 0x1F801800u && a <= 0x1F801803u) {
    if (width == 2) {
      handled = false;
    } else {
      u.cdrom_write(a, value);
    }
  } else if (a == 0x1F801810u && width == 4) {
    uint32_t source = 0x1F801810u;
    // For this one BIOS store the GP0 word was loaded from just below a0, so the GPU is told that
    // RAM address. Other CPU writes report the port itself as the source. The source has to be set
    // before gp0_write, since it applies to the next word.
    if (g_dbg_cpu_context && g_last_store_pc == 0x80050B1Cu && bios_c() && code_intact(0x50B1C, 0x38B1C))
      source = bus_phys_word_addr(g_dbg_cpu_context->gpr[4] - 4);
    u.gpu_set_next_source_addr(source);
    u.gp0_write(value);
  } else if (a == 0x1F801814u && width == 4) {
    u.gp1_write(value);
  } else if (a >= 0x1F801820u && a <= 0x1F801827u) {
    if (width == 4) {
      if (a == 0x1F801820u || a == 0x1F801824u) {
        u.mdec_write(a, value);
      } else {
        handled = false;
      }
    } else {
      u.mdec_write(w, merge(u.mdec_read(w), a, value, width));
    }
  } else if (a >= 0x1F801C00u && a <= 0x1F801FFFu) {
    if (width == 1) {
      handled = false;
    } else {
      u.spu_write(a, value);
    }
  } else if (a >= 0x1F802000u && a <= 0x1F802FFFu) {
    if (width == 2) {
      handled = false;
    } else if (a == kTtyTransmitPort && width == 1) {
      guest_tty_putc(static_cast<int>(value));
    }
  } else {
    handled = false;
  }
  if (!handled) ++g_io_unhandled_writes;
}

void tty_emit_line() {
  s_tty.line[s_tty.line_len] = '\0';
  std::fprintf(stderr, "tty: %s\n", s_tty.line);
  s_tty.line_len = 0;
}

}  // namespace

IrqLineWord g_i_stat{0};
IrqLineWord g_i_mask{0};

extern "C" {

uint8_t* g_ram_base = s_ram;
uint32_t g_ram_size = 0x200000;
// Always size - 1, which works as a mirror mask because both sizes are powers of two.
// bus_ram_size_apply keeps the two in step.
uint32_t g_ram_mask = 0x1FFFFF;
uint32_t g_last_store_pc = 0;
const uint32_t* const g_store_capture_page_bits = g_capture_planes.page_bits;
uint8_t g_scratchpad[BUS_SCRATCHPAD_SIZE];
uint8_t* g_bios_rom = s_bios;
uint8_t* g_mod_region_8m = nullptr;
uint8_t* g_mod_region_1m = nullptr;
// Bytes of the region in use. Accesses beyond them are treated as if no region were there.
uint32_t g_mod_region_8m_used = 0;
uint32_t g_mod_region_1m_used = 0;

uint32_t g_cache_control = 0;
uint32_t g_mem_control[16];
uint32_t g_ram_size_reg = 0;
// Points at the CPU's live status register. While it is null, the cache counts as not isolated.
uint32_t* g_cpu_status_ptr = nullptr;

int32_t g_host_write_depth = 0;
uint8_t g_bus_verify_busy = 0;
uint64_t g_kseg2_read_misses = 0;
uint64_t g_kseg2_write_misses = 0;
uint64_t g_io_unhandled_reads = 0;
uint64_t g_io_unhandled_writes = 0;
uint64_t g_io_access_count = 0;
uint64_t g_bus_write_count = 0;
uint64_t g_vblank_ack_count = 0;
// Indexed by the result of pass_store_guard, 0 to 5.
uint64_t g_pass_store_refusals[6];
uint32_t g_bios_word_sum = 0;
uint8_t g_ram_8mb_requested = 0;
int32_t g_velk_card_evcb_protect = ENV_UNREAD;

CardEvcbRecord g_card_evcb_ring[CARD_EVCB_RING_SIZE];
uint64_t g_card_evcb_seq = 0;

// The raw entries skip the hook, the sandbox, verification and shard capture, but not the rest:
// device accesses still have their effects, and raw writes still obey cache isolation and the
// store filter.
uint32_t bus_read32_raw(uint32_t address) {
  return read_raw(address, 4);
}
uint16_t bus_read16_raw(uint32_t address) {
  return static_cast<uint16_t>(read_raw(address, 2));
}
void bus_write32_raw(uint32_t address, uint32_t value) {
  write_raw(address, value, 4);
}
void bus_write16_raw(uint32_t address, uint16_t value) {
  write_raw(address, value, 2);
}
void bus_write8_raw(uint32_t address, uint8_t value) {
  write_raw(address, value, 1);
}

uint32_t bus_read32(uint32_t address) {
  return read_wrapped(address, 4);
}
uint16_t bus_read16(uint32_t address) {
  return static_cast<uint16_t>(read_wrapped(address, 2));
}
uint8_t bus_read8(uint32_t address) {
  return static_cast<uint8_t>(read_wrapped(address, 1));
}
void bus_write32(uint32_t address, uint32_t value) {
  write_wrapped(address, value, 4);
}
void bus_write16(uint32_t address, uint16_t value) {
  write_wrapped(address, value, 2);
}
void bus_write8(uint32_t address, uint8_t value) {
  write_wrapped(address, value, 1);
}

uint32_t cpu_istat_load32(CpuContext* ctx, uint32_t address, uint32_t reg, uint32_t mask) {
  // The load's cycles are charged before the register is read, because the charge can run events
  // that change I_STAT.
  charge_istat_load_delay(ctx, reg, mask);
  // With no verify mode, shard capture or timing sandbox, bus_read32 of
  // I_STAT comes down to these steps of read_wrapped, read_decode and io_read
  // (a mod region never reaches the I/O ports).
  if ((g_exec_gate & (EXEC_GATE_VERIFY_MODE | EXEC_GATE_SHARD_RECORDING)) != 0u || g_timing_sandbox_active)
    return bus_read32(address);
  io_irq_read_sync();
  ++g_io_access_count;
  const uint32_t v = istat_read();
  mmio_read_trace(0x1F801070u, v, 4);
  return v;
}

// Returns the value with bit 32 set, so that an I_STAT of 0 differs from a refusal. A plain 0
// means nothing was changed and the caller must take the full load.
uint64_t cpu_istat_quiet_load(uint32_t batched, uint32_t charge) {
  // The steps of cpu_istat_load32 where the charge runs no event and the
  // read needs no sync: the batch and the charge folded into the clock, the
  // count and the register's read.
  if (g_mmio_wait_enabled != 1 || g_timing_sandbox_active) return 0;
  const uint64_t pending = uint64_t{g_cycle_batch} + batched;
  const uint64_t now = g_guest_cycles + pending + charge;
  // Tested before any state is written. With the clock at 1000, a batch of 20, 5 more batched and
  // a charge of 4, now is 1029: an event due at 1029 refuses the load, one due at 1030 allows it.
  if (now >= g_next_event_cycle || !io_irq_read_quiet_at(now)) return 0;
  g_guest_cycles = now;
  // The batch is now part of the clock and must be emptied, or its cycles would be counted twice.
  g_cycle_batch = 0;
  if (pending != 0) g_cycle_batch_limit = 0;
  ++g_io_access_count;
  // Quiet devices have no serial poll under way (devices_quiet_until answers
  // 0 while one is), so istat_read's poll step would do nothing.
  const uint32_t v = g_i_stat;
  mmio_read_trace(0x1F801070u, v, 4);
  return (uint64_t{1} << 32) | v;
}

uint32_t bus_read32_export(uint32_t address) {
  return bus_read32(address);
}
uint16_t bus_read16_export(uint32_t address) {
  return bus_read16(address);
}
uint8_t bus_read8_export(uint32_t address) {
  return bus_read8(address);
}

void bus_host_write32(uint32_t address, uint32_t value) {
  // The depth marks the write as the host's, which exempts it from cache isolation and drops
  // geometry data for the word. It is a counter rather than a flag so that nested host writes do
  // not end the mark early.
  ++g_host_write_depth;
  bus_write32(address, value);
  --g_host_write_depth;
}
void bus_host_write16(uint32_t address, uint16_t value) {
  ++g_host_write_depth;
  bus_write16(address, value);
  --g_host_write_depth;
}
void bus_host_write8(uint32_t address, uint8_t value) {
  ++g_host_write_depth;
  bus_write8(address, value);
  --g_host_write_depth;
}

// Makes or refuses a store while the timing sandbox is active. A covered mod region store is
// journalled and made here, returning -1, or 0 if a page could not be journalled. Everything else
// goes to pass_store_guard, whose result is returned. write_full ignores the result, so a refused
// store is simply not made.
int32_t bus_write_sandbox(uint32_t address, uint32_t value, uint32_t width) {
  value &= width_mask(width);
  uint32_t p = address & 0x1FFFFFFFu;
  if (address <= 0xBFFFFFFFu && p >= 0x800000u) {
    uint8_t* region = nullptr;
    uint32_t off = 0;
    int is8 = 0;
    if (p <= 0xFFFFFFu && mod8_covers(p - 0x800000u, width)) {
      region = g_mod_region_8m;
      off = p - 0x800000u;
      is8 = 1;
    } else if (p >= 0x1F000000u && mod1_covers(p - 0x1F000000u, width)) {
      region = g_mod_region_1m;
      off = p - 0x1F000000u;
    }
    if (region) {
      // A store can touch two 4 KiB pages: a halfword at offset 0xFFF covers pages 0 and 1. Both
      // are journalled before the store, while they still hold the old bytes.
      uint32_t first = off >> 12, last = (off + width - 1) >> 12;
      for (uint32_t page = first; page <= last; ++page) {
        if (!mod_region_journal_page(is8, page << 12)) return 0;
      }
      store_le(region + off, value, width);
      return -1;
    }
  }
  PassStoreVetting vet{g_ram_base, g_ram_size, g_scratchpad, BUS_SCRATCHPAD_SIZE, 0, io_write_by_width};
  if (g_cpu_status_ptr && (*g_cpu_status_ptr & 0x10000u) && g_dma_depth == 0 && g_host_write_depth == 0) {
    isolated_store(address, value, width);
    // Tells the guard that the store has already been carried out as an isolated one.
    vet.done = 1;
  }
  int32_t r = pass_store_guard(&vet, address, value, width);
  if (r >= 0 && r < 6) ++g_pass_store_refusals[r];
  return r;
}

uint32_t io_read32(uint32_t physical) {
  return io_read(physical, 4);
}
uint16_t io_read16(uint32_t physical) {
  return static_cast<uint16_t>(io_read(physical, 2));
}
uint8_t io_read8(uint32_t physical) {
  return static_cast<uint8_t>(io_read(physical, 1));
}
void io_write32(uint32_t physical, uint32_t value) {
  io_write(physical, value, 4);
}
void io_write16(uint32_t physical, uint32_t value) {
  io_write(physical, value, 2);
}
void io_write8(uint32_t physical, uint32_t value) {
  io_write(physical, value, 1);
}

void io_write_by_width(uint32_t physical, uint32_t value, uint32_t width) {
  if (width == 2) {
    io_write16(physical, value);
  } else if (width == 4) {
    io_write32(physical, value);
  } else {
    io_write8(physical, value);
  }
}

void io_imask_write(uint32_t value, uint32_t lane_mask, uint32_t width_bits) {
  uint32_t old = g_i_mask;
  // Replaces only the lanes written and keeps the 11 interrupt bits. A byte 0x01 over 0x48C with
  // lane mask 0xFF gives 0x401, and since bit 7 fell the trace counts a clear.
  uint32_t now = ((old & ~lane_mask) | (value & lane_mask)) & 0x7FFu;
  g_i_mask = now;
  if (!s_imask_trace_storage) s_imask_trace_storage = static_cast<ImaskTrace*>(std::calloc(1, sizeof(ImaskTrace)));
  ImaskTrace* t = s_imask_trace_storage;
  // Without memory for the trace the mask still takes effect; only the record is lost.
  if (t) {
    ImaskTraceRecord& r = t->records[t->next];
    r.old_mask = old;
    r.new_mask = now;
    r.func = g_current_func;
    r.pc = g_last_store_pc;
    r.w = static_cast<uint8_t>(width_bits);
    r.b7s = !(old & 0x80) && (now & 0x80);
    r.b7c = (old & 0x80) && !(now & 0x80);
    r.exc = static_cast<uint8_t>(irq_context_active());
    t->next = (t->next + 1) % IMASK_TRACE_SIZE;
    ++t->total;
    t->bit7_sets += r.b7s;
    t->bit7_clears += r.b7c;
  }
  g_core_units.card_handoff_record(old, now);
  // Runs after the new mask is in place, because unmasking a flag that is already pending must
  // raise the interrupt at once.
  g_core_units.irq_sync_cause();
}

// Reads a word with no effect on the guest: no device access, sync, count or watch. It returns 0
// and leaves out alone for misaligned addresses, KSEG2, the I/O ports, expansion space and the mod
// regions.
int bus_peek32(uint32_t address, uint32_t* out) {
  if (address >= 0xC0000000u || (address & 3)) return 0;
  uint32_t p = address & 0x1FFFFFFCu;
  uint32_t v;
  if (p <= 0x7FFFFFu) {
    uint32_t off = p & g_ram_mask;
    if (off + 4 > g_ram_size) return 0;
    v = load_le(g_ram_base + off, 4);
  } else if (p >= 0x1F800000u && p <= 0x1F8003FCu) {
    v = load_le(g_scratchpad + (p - 0x1F800000u), 4);
  } else if (p >= 0x1FC00000u && p <= 0x1FC7FFFCu) {
    v = load_le(g_bios_rom + (p - 0x1FC00000u), 4);
  } else {
    return 0;
  }
  if (out) *out = v;
  return 1;
}

// Gives the physical word address a DMA-style access uses. It stays in the mod region if the whole
// word lies in the used part, and otherwise wraps into RAM: with no region used and 2 MiB of RAM,
// 0x800010 becomes 0x10. in_mod8 may be true only when bit 23 of a is set, or the subtraction
// would wrap around.
static uint32_t dma_like_addr(uint32_t a, bool in_mod8) {
  if (in_mod8) {
    uint32_t l8 = g_mod_region_8m_used;
    uint32_t off = (a & 0xFFFFFCu) - 0x800000u;
    if (l8 <= BUS_MOD_REGION_8M_SIZE && off <= l8 && l8 - off >= 4) return a & 0xFFFFFCu;
  }
  return a & g_ram_mask & 0x7FFFFCu;
}

uint32_t bus_dma_addr(uint32_t address) {
  // DMA looks at bit 23 alone and ignores the bits above it. bus_phys_word_addr compares the whole
  // upper part, so 0x1F801810 does not count as a mod region address there.
  return dma_like_addr(address, (address & 0x800000u) != 0);
}
uint32_t bus_phys_word_addr(uint32_t address) {
  return dma_like_addr(address, (address & 0x1F800000u) == 0x800000u);
}

uint8_t* bus_ram_base(void) {
  return g_ram_base;
}
uint8_t* bus_scratchpad_base(void) {
  return g_scratchpad;
}
uint32_t bus_ram_size(void) {
  return g_ram_size;
}
int bus_ram_is_8mb(void) {
  return g_ram_size > 0x200000u;
}
int bus_ram_8mb_set(int flag) {
  // Only notes the wish. The size and mask change at the next bus_ram_size_apply, which
  // load_bios_image calls first.
  g_ram_8mb_requested = flag != 0;
  return 1;
}
void bus_ram_8mb_clear(void) {
  g_ram_8mb_requested = 0;
}
void bus_ram_size_apply(void) {
  g_ram_size = g_ram_8mb_requested ? 0x800000u : 0x200000u;
  g_ram_mask = g_ram_size - 1;
}

// Brings memory and the interrupt registers to their start state and then reads the ROM. A file
// that cannot be opened or is too short ends the process; of a longer one only the first
// BUS_BIOS_SIZE bytes are used. The RAM tracking is reset along with RAM, so that no mark from an
// earlier run describes the cleared pages.
void load_bios_image(const char* path) {
  bus_ram_size_apply();
  std::memset(g_ram_base, 0, BUS_RAM_BUFFER_SIZE);
  std::memset(g_scratchpad, 0, sizeof g_scratchpad);
  std::memset(g_mem_control, 0, sizeof g_mem_control);
  g_ram_size_reg = 0;
  g_i_stat = 0;
  g_i_mask = 0;
  ram_tracking_reset();
  kernel_bless_reset();
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::fprintf(stderr, "FATAL: cannot open BIOS file: %s\n", path);
    std::exit(1);
  }
  size_t got = std::fread(g_bios_rom, 1, BUS_BIOS_SIZE, f);
  std::fclose(f);
  if (got < BUS_BIOS_SIZE) {
    std::fprintf(stderr, "FATAL: BIOS file %s is %zu bytes (expected %d)\n", path, got, BUS_BIOS_SIZE);
    std::exit(1);
  }
  uint32_t sum = 0;
  // A sum of the ROM's 32-bit words that wraps at 32 bits.
  for (uint32_t i = 0; i < BUS_BIOS_SIZE; i += 4) sum += load_le(g_bios_rom + i, 4);
  g_bios_word_sum = sum;
}

uint32_t bus_bios_checksum(void) {
  return g_bios_word_sum;
}

void cpu_status_pointer_set(uint32_t* sr) {
  // Keeps the pointer, not the value, so the register must outlive its use by the bus.
  g_cpu_status_ptr = sr;
}
uint32_t cpu_status_read(void) {
  return g_cpu_status_ptr ? *g_cpu_status_ptr : 0;
}
void ram_clear_low16(void) {
  // Writes RAM directly, so the store filter, the watchers and the page marks do not see it.
  std::memset(g_ram_base, 0, 16);
}

void imask_trace_ring(const ImaskTrace** out) {
  if (out) *out = s_imask_trace_storage;
}
uint64_t imask_bit7_set_count(void) {
  return s_imask_trace_storage ? s_imask_trace_storage->bit7_sets : 0;
}
uint64_t imask_bit7_clear_count(void) {
  return s_imask_trace_storage ? s_imask_trace_storage->bit7_clears : 0;
}

void card_evcb_guard_trace(uint32_t old_word, uint32_t new_value) {
  // The ring keeps the newest CARD_EVCB_RING_SIZE records; seq goes on counting and shows how many
  // came before.
  CardEvcbRecord& r = g_card_evcb_ring[g_card_evcb_seq % CARD_EVCB_RING_SIZE];
  r.seq = g_card_evcb_seq++;
  r.new_value = new_value;
  r.old_value = old_word;
  r.store_pc = g_last_store_pc;
  r.dma_depth = g_dma_depth;
  r.dma_ch = g_dma_cur_channel;
  r.dma_madr = g_dma_cur_madr;
  r.dma_bcr = g_dma_cur_words;
  r.frame = static_cast<uint32_t>(g_frame_counter);
}

// Every character goes into the ring as it is, while the stderr line leaves out carriage returns
// and ends at a newline. If the ring cannot be allocated, the line output still works.
void guest_tty_putc(int c) {
  if (!s_tty.ring) s_tty.ring = static_cast<char*>(std::calloc(GUEST_TTY_RING_SIZE, 1));
  if (s_tty.ring) s_tty.ring[s_tty.total & 0xFFFF] = static_cast<char>(c);
  ++s_tty.total;
  // A full line is printed first, and the character that did not fit starts the next one. A
  // newline or carriage return arriving at that point is used up by the print.
  if (c == '\n' || s_tty.line_len >= GUEST_TTY_LINE_MAX) {
    tty_emit_line();
    if (c == '\n' || c == '\r') return;
  } else if (c == '\r') {
    return;
  }
  s_tty.line[s_tty.line_len++] = static_cast<char>(c);
}

// Copies the newest characters, oldest first, without a terminator, and returns their number. With
// 70000 written and 100000 asked for, 65536 are copied starting at character 4464. total_out is
// set even when nothing can be copied.
uint32_t guest_tty_read(char* buffer, uint32_t length, uint64_t* total_out) {
  uint64_t total = s_tty.total;
  if (total_out) *total_out = total;
  uint64_t n = length;
  if (n > total) n = total;
  if (n > GUEST_TTY_RING_SIZE) n = GUEST_TTY_RING_SIZE;
  if (!s_tty.ring || !buffer) return 0;
  uint64_t start = total - n;
  for (uint64_t i = 0; i < n; ++i) buffer[i] = s_tty.ring[(start + i) & 0xFFFF];
  return static_cast<uint32_t>(n);
}

void guest_tty_clear(void) {
  // The ring's memory stays allocated; with total at 0 its old contents can no longer be read. An
  // unfinished line is dropped without being printed.
  s_tty.total = 0;
  s_tty.line_len = 0;
}

}  // extern "C"
