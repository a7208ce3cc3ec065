#pragma once
// RAM page tracking: which 4 KiB pages of guest RAM may still run compiled
// code, the text image guard of the game executable, and the kernel-bless
// window that trusts compiled kernel functions while their RAM copy equals ROM.
#include <cstdint>

#include "include/psx_runtime.h"

enum : uint32_t { RAM_PAGE_WORDS = 64, RAM_PAGES_MAX = 2048 };

extern uint32_t g_ram_code_generation;
extern CodeLayoutWord& g_game_text_lo;  // the same word (start-up's name for g_text_image_lo)

// Overlay capture planes: one bit per guest RAM word (word index = physical
// address >> 7, bit = (address >> 2) & 31) and a bit per 4 KiB page that has
// any plane bit set. The interpreter and the dispatcher set bits; the capture
// reads them; stores into a page clear its slice.
enum CapturePlane : int {
  CAPTURE_INTERPRETED = 0,
  CAPTURE_DISPATCH = 1,
  CAPTURE_KUSEG = 2,
  CAPTURE_KSEG0 = 3,
  CAPTURE_KSEG1 = 4,
  CAPTURE_PLANES = 5
};
struct CapturePlanes {
  uint32_t plane[CAPTURE_PLANES][65536];
  uint32_t page_bits[RAM_PAGE_WORDS];
};
extern CapturePlanes g_capture_planes;

inline void capture_mark(int plane, uint32_t phys) {
  g_capture_planes.plane[plane][(phys >> 7) & 0xFFFF] |= 1u << ((phys >> 2) & 31);
  g_capture_planes.page_bits[(phys >> 17) & 63] |= 1u << ((phys >> 12) & 31);
}

// One bit per 4 KiB RAM page (layout of the capture page bits) where a RAM
// store may have bookkeeping other than the capture planes' (the low 64 KiB,
// the text image, native overlay pages). A store into a page with neither bit
// set, with no store recorder armed, does nothing but the store.
extern uint32_t g_store_watch_pages[RAM_PAGE_WORDS];

// Store bookkeeping of the bus, in this order, for every RAM store.
void ram_low_page_mark(uint32_t phys);
void code_image_watch(uint32_t phys, uint32_t value, uint32_t width);
void ram_code_page_write(uint32_t phys, uint32_t width);

// Writers of guest RAM other than guest stores (DMA, host, mods, shards).
void ram_pages_mark_written(uint32_t phys, uint32_t len);

int ram_interp_forced(uint32_t addr);
int text_native_allowed(uint32_t phys);

struct CodeRange {
  uint32_t address;
  uint32_t length;
};
int ram_code_unchanged(const CodeRange* ranges, uint32_t count);
int ram_code_unchanged_check(const CodeRange* ranges, uint32_t count);

void ram_code_image_register(uint32_t base, const uint8_t* bytes, uint32_t size);
// The registered image is not the one the linked game code was generated
// from (another program given to this build): the guard keeps tracking it,
// but no range compares unchanged, so no compiled game code runs for its
// bytes, until the next registration.
void ram_code_image_foreign();
bool code_image_registered();
// Whether the registered text image holds `length` bytes from physical
// `start` whose CRC-32 is `crc` (the identity a game unit carries of the
// image it was compiled from); the answer is kept until the next
// registration.
bool code_image_holds(uint32_t start, uint32_t length, uint32_t crc);
// The registered code image's physical range [lo, hi); both 0 when none.
// Every compiled game entry lies inside it (its code is compared against it).
extern uint32_t g_code_image_lo, g_code_image_hi;
void xlate_text_image_patch(uint32_t addr, const uint8_t* bytes, uint32_t len);
void code_region_floor_fix();

void ram_tracking_reset_on_load();
void ram_written_pages_rescan();
void ram_tracking_reset();
// What a reset of the machine clears (called by the BIOS image load).
void ram_tracking_reset_for_boot();

uint32_t ram_changed_pages_word(uint32_t index);
uint32_t ram_page_bitmap_words();
void ram_changed_pages_restore(const uint32_t* words, uint32_t count);

void ram_overlay_pages_mark(uint32_t phys, uint32_t len);
void ram_overlay_pages_clear(uint32_t phys, uint32_t len);
uint32_t ram_page_generation_sum(uint32_t phys, uint32_t len);
extern uint32_t g_page_write_gen[RAM_PAGES_MAX];

// Kernel-bless window. The active BIOS module hands over its block spans and
// kernel-patch ranges (biosmod_activate) and its image descriptor's window.
// BiosBlockSpan and KernelPatchRange are the generated module's records
// (include/psx_runtime.h).
struct KernelBlessSource {
  const BiosBlockSpan* spans;
  uint32_t span_count;
  const KernelPatchRange* patches;
  uint32_t patch_count;
  uint32_t kbless_ram_lo;
  uint32_t kbless_ram_hi;
  uint32_t kbless_rom_off;
  const uint8_t* rom;  // the 512 KiB BIOS ROM image
};
void kernel_bless_source_set(const KernelBlessSource* source);

int kernel_bless_window(uint32_t pc);
bool kernel_patch_range_hit(uint32_t pc);
void kernel_bless_clear_range(uint32_t phys, uint32_t len);
int kernel_bless_compare(const KernelPatchRange* ranges, uint32_t count, const uint8_t* ram, const uint8_t* rom,
                         uint32_t low, uint32_t rom_off, uint32_t start, uint32_t end, uint64_t* skips);
void kernel_bless_verdicts_clear();
void kernel_bless_reset();

struct KernelBlessStats {
  uint64_t entries, clean, mismatch, native_hits, verifies, invalidations, patch_ranges, patch_skips;
};
void kernel_bless_stats(KernelBlessStats* out);

struct TextMismatchRecord {
  uint32_t range, len, mismatch, live, ref;
};
uint64_t dirty_ram_stats_get(TextMismatchRecord* last);
uint64_t text_native_blocked_count();
uint32_t text_diverged_pages_count();
uint32_t text_modified_bitmap_word(uint32_t index);
uint32_t text_diverged_bitmap_word(uint32_t index);
uint32_t dirty_bitmap_first_word();
