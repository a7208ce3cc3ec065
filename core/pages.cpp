#include "core/pages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/checksum.h"
#include "core/dispatch_services.h"
#include "core/env.h"
#include "psx_runtime.h"

uint32_t g_ram_code_generation = 0;
CodeLayoutWord g_overlay_region_floor{0};
// Start-up sets the low bound under its own name; the RAM tracking reads the same word.
CodeLayoutWord g_text_image_lo{0x10000};
CodeLayoutWord& g_game_text_lo = g_text_image_lo;
CapturePlanes g_capture_planes;
uint32_t g_store_watch_pages[RAM_PAGE_WORDS];
uint32_t g_page_write_gen[RAM_PAGES_MAX];
uint32_t g_code_image_lo = 0, g_code_image_hi = 0;
CodeCleanState g_code_clean = {1, ENV_UNREAD};

namespace {

uint32_t dirty_bitmap[RAM_PAGE_WORDS];
uint32_t text_modified_bitmap[RAM_PAGE_WORDS];
uint32_t text_diverged_bitmap[RAM_PAGE_WORDS];
uint32_t overlay_page_bitmap[RAM_PAGE_WORDS];

struct TextImage {
  const uint8_t* bytes = nullptr;
  uint32_t lo = 0;
  uint32_t hi = 0;
};
TextImage g_text_image;
// Set by ram_code_image_foreign until the next registration.
bool g_text_image_foreign = false;
// code_image_holds's last question and answer (-1: none since the last registration).
uint32_t g_identity_asked[3] = {0, 0, 0};
int g_identity_answer = -1;

uint64_t text_native_blocked = 0;
uint32_t text_diverged_pages = 0;
uint64_t text_exact_mismatches = 0;
TextMismatchRecord text_last_mismatch{};

struct KernelBless {
  int32_t state = -1;  // -1 unread, 0 off, 1 on
  uint32_t low = 0;
  uint32_t size = 0;
  uint32_t rom_off = 0;
  const KernelPatchRange* patches = nullptr;
  uint32_t patch_count = 0;
  uint64_t native_hits = 0, verifies = 0, invalidations = 0, patch_skips = 0;
};
KernelBless g_kbless;
KernelBlessSource g_kbless_source{};
uint8_t g_kbless_verdicts[4096];

// Environment switches (cached; env_cache_reset makes them unread again).
int32_t g_env_force_interp_flag = ENV_UNREAD;
int64_t g_env_force_interp_set = INT64_MIN;
int32_t g_env_shellwin_flag = ENV_UNREAD;
int64_t g_env_shellwin_set = INT64_MIN;
int32_t g_env_kernel_bless = ENV_UNREAD;
int32_t g_env_kernel_patch_ranges = ENV_UNREAD;

constexpr int64_t kUnset = -0x5EC0DE;

// On when set, not empty and not starting with '0'. Out of line, so that the
// switches' cached answers below are read without a frame.
[[gnu::noinline, gnu::cold]] bool env_set_and_on(int32_t* flag_slot, int64_t* set_slot, const char* name) {
  return env_cached_flag(flag_slot, name, ENV_ON_UNLESS_ZERO) &&
         env_cached_number(set_slot, name, kUnset, 10) != kUnset;
}

// The dispatchers ask these on every entry: once both slots hold their
// answer the switch is read from them without a call.
inline bool force_interp() {
  if (g_env_force_interp_flag == 0) return false;
  if (g_env_force_interp_flag > 0 && g_env_force_interp_set != INT64_MIN) return g_env_force_interp_set != kUnset;
  return env_set_and_on(&g_env_force_interp_flag, &g_env_force_interp_set, "PSX_FORCE_INTERP");
}

inline bool shellwin_interp() {
  if (g_env_shellwin_flag == 0) return false;
  if (g_env_shellwin_flag > 0 && g_env_shellwin_set != INT64_MIN) return g_env_shellwin_set != kUnset;
  return env_set_and_on(&g_env_shellwin_flag, &g_env_shellwin_set, "PSX_SHELLWIN_INTERP");
}

// g_code_clean.epoch is bumped whenever a page may have turned modified or
// forced (a bit of a page bitmap set, a rescan, a restore, a new code image),
// whenever a layout word start-up writes changes (the words bump it
// themselves), and whenever the gate below had to be renewed: a range found
// clean at one value stays clean while the value is the same.
//
// What a clean verdict also rests on that changes without this file being
// told (the gate): the two switches. They change only through a reset of the
// environment cache, which makes the sentinel (a slot of the same cache)
// unread again.

// One verdict per slot, by the range's start: only clean verdicts are kept.
// Sixteen bytes, so that a slot is found with a shift.
struct CleanVerdict {
  uint32_t start, length, epoch, pad;
};
constexpr uint32_t kCleanSlots = 4096;
CleanVerdict g_clean_verdicts[kCleanSlots];

inline CleanVerdict& verdict_slot(uint32_t s) {
  return g_clean_verdicts[(s >> 2) & (kCleanSlots - 1)];
}

inline bool clean_gate_holds() {
  return g_code_clean.force_sentinel != ENV_UNREAD;
}

// Drops every verdict found under other switches. Called before a verdict is
// looked up or stored on the slow way.
[[gnu::noinline]] void clean_gate_renew() {
  code_clean_epoch_bump();
  env_cached_flag(&g_code_clean.force_sentinel, "PSX_FORCE_INTERP", ENV_ON_UNLESS_ZERO);
}

inline bool bit_test(const uint32_t* map, uint32_t page) {
  return (map[(page >> 5) & 63] >> (page & 31)) & 1u;
}
inline void bit_set(uint32_t* map, uint32_t page) {
  uint32_t& w = map[(page >> 5) & 63];
  const uint32_t m = 1u << (page & 31);
  if (!(w & m)) {
    w |= m;
    code_clean_epoch_bump();
  }
}

// The pages whose RAM stores have bookkeeping beyond the capture planes: the
// low 64 KiB (dirty marks, the kernel-bless window), the text image and the
// native overlay pages. Rebuilt whenever one of them changes.
void store_watch_rebuild() {
  for (uint32_t w = 0; w < RAM_PAGE_WORDS; ++w) g_store_watch_pages[w] = overlay_page_bitmap[w];
  for (uint32_t page = 0; page < 16; ++page) bit_set(g_store_watch_pages, page);
  if (g_text_image.bytes && g_text_image.hi > g_text_image.lo)
    for (uint32_t page = g_text_image.lo >> 12; page <= ((g_text_image.hi - 1) >> 12) && page < RAM_PAGES_MAX; ++page)
      bit_set(g_store_watch_pages, page);
}
inline void bit_clear(uint32_t* map, uint32_t page) {
  map[(page >> 5) & 63] &= ~(1u << (page & 31));
}

// Physical address masked as the bus masks RAM.
inline uint32_t ram_phys(uint32_t addr) {
  const uint32_t p = addr & 0x1FFFFFFFu;
  return p < 0x800000u ? (p & g_ram_mask) : p;
}

uint32_t span_count_valid() {
  const uint32_t n = g_kbless_source.span_count;
  return (n >= 1 && n <= 4096) ? n : 0;
}

bool kbless_on() {
  return g_kbless.state == 1;
}

void verdicts_clear_counted() {
  const uint32_t n = span_count_valid();
  for (uint32_t i = 0; i < n; ++i) {
    if (g_kbless_verdicts[i]) {
      g_kbless_verdicts[i] = 0;
      ++g_kbless.invalidations;
    }
  }
}

// First byte in [a, a + len) where RAM and the image differ; hi when none.
uint32_t image_first_difference(uint32_t a, uint32_t len) {
  const uint8_t* ram = g_ram_base + a;
  const uint8_t* img = g_text_image.bytes + (a - g_text_image.lo);
  if (std::memcmp(ram, img, len) == 0) return a + len;
  for (uint32_t i = 0; i < len; ++i)
    if (ram[i] != img[i]) return a + i;
  return a + len;
}

void text_rescan() {
  code_clean_epoch_bump();
  std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
  std::memset(text_diverged_bitmap, 0, sizeof text_diverged_bitmap);
  text_diverged_pages = 0;
  if (!g_text_image.bytes) return;
  const uint32_t hi = g_text_image.hi < g_ram_size ? g_text_image.hi : g_ram_size;
  for (uint32_t page = g_text_image.lo >> 12; (page << 12) < hi; ++page) {
    uint32_t s = page << 12;
    uint32_t e = s + 4096;
    if (s < g_text_image.lo) s = g_text_image.lo;
    if (e > hi) e = hi;
    if (s < e && image_first_difference(s, e - s) != e) bit_set(text_modified_bitmap, page);
  }
}

}  // namespace

// ---- store bookkeeping -----------------------------------------------------

void ram_low_page_mark(uint32_t p) {
  if (p > 0xFFFF) return;
  if (p < g_ram_size) {
    const uint32_t page = p >> 12;
    if (!bit_test(dirty_bitmap, page)) ++g_ram_code_generation;
    bit_set(dirty_bitmap, page);
  }
  if (!kbless_on() || p - g_kbless.low >= g_kbless.size) return;
  const uint32_t n = span_count_valid();
  for (uint32_t i = 0; i < n; ++i) {
    const BiosBlockSpan& s = g_kbless_source.spans[i];
    if (p >= s.function_start && p < s.function_end && g_kbless_verdicts[i]) {
      g_kbless_verdicts[i] = 0;
      ++g_kbless.invalidations;
    }
  }
}

void code_image_watch(uint32_t p, uint32_t value, uint32_t width) {
  if (!g_text_image.bytes || p < g_text_image.lo || p + width > g_text_image.hi) return;
  const uint8_t* img = g_text_image.bytes + (p - g_text_image.lo);
  for (uint32_t i = 0; i < width; ++i) {
    if (img[i] != static_cast<uint8_t>(value >> (8 * i))) {
      bit_set(text_modified_bitmap, p >> 12);
      return;
    }
  }
}

void ram_code_page_write(uint32_t p, uint32_t width) {
  (void)width;
  const uint32_t page = p >> 12;
  if (page >= (g_ram_size >> 12)) return;
  if (bit_test(g_capture_planes.page_bits, page)) {
    for (auto& plane : g_capture_planes.plane) std::memset(&plane[page * 32], 0, 128);
    bit_clear(g_capture_planes.page_bits, page);
  }
  if (bit_test(overlay_page_bitmap, page)) {
    ++g_page_write_gen[page];
    overlay_validation_gen_bump();
    overlay_blacklist_selfmod(p, width);
  }
}

void ram_pages_mark_written(uint32_t a, uint32_t len) {
  if (len == 0 || a >= g_ram_size) return;
  if (kbless_on() && span_count_valid()) {
    const uint64_t end = static_cast<uint64_t>(a) + len;
    const uint64_t wend = static_cast<uint64_t>(g_kbless.low) + g_kbless.size;
    if (a < wend && end > g_kbless.low) verdicts_clear_counted();
  }
  uint32_t last = a + len - 1;
  if (last < a || last >= g_ram_size) last = g_ram_size - 1;
  bool overlay_page = false;
  for (uint32_t page = a >> 12; page <= (last >> 12); ++page) {
    bit_set(dirty_bitmap, page);
    // A DMA or host write over guarded native-overlay code must make its
    // candidates recheck their bytes, as a guest store does.
    if (bit_test(overlay_page_bitmap, page)) {
      ++g_page_write_gen[page];
      overlay_page = true;
    }
  }
  if (overlay_page) overlay_validation_gen_bump();
  ++g_ram_code_generation;
}

// ---- questions of the dispatchers -----------------------------------------

namespace {
// The tests of ram_interp_forced after the global switch, for a physical
// address inside RAM.
inline bool layout_forced(uint32_t p) {
  if (p >= 0x30000 && p < 0x5B000 && shellwin_interp()) return true;
  if (p >= g_overlay_region_floor) return true;
  if (p >= 0x10000 && p < g_game_text_lo) return true;
  return bit_test(dirty_bitmap, p >> 12);
}
}  // namespace

int ram_interp_forced(uint32_t addr) {
  const uint32_t p = ram_phys(addr);
  if (p >= g_ram_size) return 0;
  if (p >= 0x10000 && force_interp()) return 1;
  return layout_forced(p) ? 1 : 0;
}

int text_native_allowed(uint32_t p) {
  if (p >= 0x10000 && force_interp()) return 0;
  if (g_text_image.bytes && p >= g_text_image.lo && p < g_text_image.hi) {
    const uint32_t page = p >> 12;
    if (bit_test(text_diverged_bitmap, page)) {
      ++text_native_blocked;
      return 0;
    }
    if (bit_test(text_modified_bitmap, page) || ram_interp_forced(p)) {
      uint32_t n = g_text_image.hi - p;
      if (n > 256) n = 256;
      if (image_first_difference(p, n) != p + n) {
        bit_set(text_diverged_bitmap, page);
        ++text_diverged_pages;
        ++text_native_blocked;
        return 0;
      }
    }
    return 1;
  }
  return 1 - ram_interp_forced(p);
}

namespace {
// A range whose pages were all clean at this epoch needs no page tests.
inline bool known_clean(uint32_t s, uint32_t len) {
  const CleanVerdict& v = verdict_slot(s);
  return v.start == s && v.length == len && v.epoch == g_code_clean.epoch;
}
}  // namespace

int ram_code_unchanged(const CodeRange* ranges, uint32_t count) {
  if (count == 0 || !ranges || !g_text_image.bytes || g_text_image_foreign || force_interp()) return 0;
  if (!clean_gate_holds()) clean_gate_renew();
  for (uint32_t r = 0; r < count; ++r) {
    const uint32_t s = ranges[r].address & 0x1FFFFFFFu;
    const uint32_t len = ranges[r].length;
    if (known_clean(s, len)) continue;
    if (len == 0 || s < g_text_image.lo || s >= g_text_image.hi || len > g_text_image.hi - s) {
      ++text_native_blocked;
      return 0;
    }
    bool clean = true;
    for (uint32_t page = s >> 12; page <= ((s + len - 1) >> 12); ++page) {
      // The global switch was read above; the rest of ram_interp_forced per page.
      const uint32_t pp = ram_phys(page << 12);
      if (!bit_test(text_modified_bitmap, page) && (pp >= g_ram_size || !layout_forced(pp))) continue;
      clean = false;
      const uint32_t diff = image_first_difference(s, len);
      if (diff != s + len) {
        ++text_exact_mismatches;
        text_last_mismatch = {s, len, diff, g_ram_base[diff], g_text_image.bytes[diff - g_text_image.lo]};
        ++text_native_blocked;
        return 0;
      }
      break;  // the whole range compared equal
    }
    // Only a clean verdict is kept: a compared-equal range can change
    // without any page bit changing.
    if (clean) verdict_slot(s) = {s, len, g_code_clean.epoch, 0};
  }
  return 1;
}

namespace {
[[gnu::noinline]] int game_ram_code_unchanged_walk(const GameCodeRange* ranges, uint32_t count) {
  if (!ranges || count == 0) return 0;
  if (count == 1) {
    const CodeRange one{ranges[0].start, ranges[0].length};
    return ram_code_unchanged(&one, 1);
  }
  // Longer lists go in pieces of at most 16.
  CodeRange copy[16];
  for (uint32_t i = 0; i < count; i += 16) {
    const uint32_t n = count - i < 16 ? count - i : 16;
    for (uint32_t j = 0; j < n; ++j) copy[j] = CodeRange{ranges[i + j].start, ranges[i + j].length};
    if (!ram_code_unchanged(copy, n)) return 0;
  }
  return 1;
}
}  // namespace

// The generated game dispatch's entry: its rows name one range each, and the
// common answer (a clean range under an unchanged gate) is a slot compare.
// A clean verdict implies a registered image and the force switch off when
// it was found; a switch change since then fails the gate.
int game_ram_code_unchanged(const GameCodeRange* ranges, uint32_t count) {
  if (count == 1 && ranges && known_clean(ranges[0].start & 0x1FFFFFFFu, ranges[0].length) && clean_gate_holds())
    return 1;
  return game_ram_code_unchanged_walk(ranges, count);
}

// The same answer; a single range found clean also leaves the epoch in the
// caller's verdict word, which then answers for it while the epoch and the
// gate hold (the slot just looked up or stored holds the same verdict).
int game_ram_code_unchanged_noted(const GameCodeRange* ranges, uint32_t count, uint32_t* verdict) {
  if (!game_ram_code_unchanged(ranges, count)) return 0;
  if (count == 1 && verdict && known_clean(ranges[0].start & 0x1FFFFFFFu, ranges[0].length))
    *verdict = g_code_clean.epoch;
  return 1;
}

int ram_code_unchanged_check(const CodeRange* ranges, uint32_t count) {
  return ram_code_unchanged(ranges, count);
}

// ---- the text image --------------------------------------------------------

void ram_code_image_foreign() {
  g_text_image_foreign = true;
  code_clean_epoch_bump();
}

bool code_image_holds(uint32_t start, uint32_t length, uint32_t crc) {
  if (g_identity_answer >= 0 && g_identity_asked[0] == start && g_identity_asked[1] == length &&
      g_identity_asked[2] == crc)
    return g_identity_answer != 0;
  const TextImage& t = g_text_image;
  const bool inside = t.bytes && length > 0 && start >= t.lo && start < t.hi && length <= t.hi - start;
  g_identity_answer = inside && crc32(t.bytes + (start - t.lo), length) == crc ? 1 : 0;
  g_identity_asked[0] = start;
  g_identity_asked[1] = length;
  g_identity_asked[2] = crc;
  return g_identity_answer != 0;
}

void ram_code_image_register(uint32_t base, const uint8_t* bytes, uint32_t size) {
  if (!bytes || size == 0 || base >= g_ram_size) return;
  const uint32_t room = g_ram_size - base;
  g_text_image = {bytes, base, base + (size < room ? size : room)};
  g_text_image_foreign = false;
  g_identity_answer = -1;
  g_code_image_lo = g_text_image.lo;
  g_code_image_hi = g_text_image.hi;
  code_clean_epoch_bump();
  store_watch_rebuild();
  std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
  std::memset(text_diverged_bitmap, 0, sizeof text_diverged_bitmap);
  text_native_blocked = 0;
  text_diverged_pages = 0;
  text_exact_mismatches = 0;
  text_last_mismatch = {};
}

bool code_image_registered() {
  return g_text_image.bytes != nullptr;
}

void xlate_text_image_patch(uint32_t addr, const uint8_t* bytes, uint32_t len) {
  if (len == 0 || !bytes || !g_text_image.bytes) return;
  if (addr >= g_text_image.hi || static_cast<uint64_t>(addr) + len <= g_text_image.lo) return;
  const uint32_t s = addr > g_text_image.lo ? addr : g_text_image.lo;
  const uint64_t e64 = static_cast<uint64_t>(addr) + len;
  const uint32_t e = e64 < g_text_image.hi ? static_cast<uint32_t>(e64) : g_text_image.hi;
  // The image is ours from registration on (never freed), so it may be updated.
  auto* img = const_cast<uint8_t*>(g_text_image.bytes) + (s - g_text_image.lo);
  const uint8_t* src = bytes + (s - addr);
  if (std::memcmp(img, src, e - s) == 0) return;
  std::memcpy(img, src, e - s);
  code_clean_epoch_bump();
  for (uint32_t page = s >> 12; page <= ((e - 1) >> 12); ++page) bit_clear(text_diverged_bitmap, page);
}

void code_region_floor_fix() {
  const uint32_t floor = g_overlay_region_floor;
  if (floor <= 0x10000) return;
  const uint32_t end = g_ram_size < floor ? g_ram_size : floor;
  const uint32_t lo = g_game_text_lo;
  const uint32_t start = lo > 0x10000 ? lo : 0x10000;
  if (start >= end) return;
  for (uint32_t page = start >> 12; page <= ((end - 1) >> 12); ++page) bit_clear(dirty_bitmap, page);
}

// ---- resets and save states -------------------------------------------------

void ram_tracking_reset_on_load() {
  for (auto& g : g_page_write_gen) ++g;
  overlay_validation_gen_bump();
  text_rescan();
  std::memset(g_kbless_verdicts, 0, sizeof g_kbless_verdicts);
  overlay_candidates_recheck();
}

void ram_written_pages_rescan() {
  text_rescan();
}

void ram_tracking_reset() {
  std::memset(dirty_bitmap, 0, sizeof dirty_bitmap);
  std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
  std::memset(text_diverged_bitmap, 0, sizeof text_diverged_bitmap);
  text_diverged_pages = 0;
  std::memset(overlay_page_bitmap, 0, sizeof overlay_page_bitmap);
  std::memset(g_page_write_gen, 0, sizeof g_page_write_gen);
  std::memset(&g_capture_planes, 0, sizeof g_capture_planes);
  store_watch_rebuild();
  ++g_ram_code_generation;
  code_clean_epoch_bump();
  // Native overlay code keeps its pages watched across the reset and checks
  // its guarded bytes again.
  overlay_candidates_recheck();
}

void ram_tracking_reset_for_boot() {
  ram_tracking_reset();
  kernel_bless_reset();
}

uint32_t ram_changed_pages_word(uint32_t index) {
  return index < RAM_PAGE_WORDS ? dirty_bitmap[index] : 0;
}

uint32_t ram_page_bitmap_words() {
  return ((g_ram_size >> 12) + 31) >> 5;
}

void ram_changed_pages_restore(const uint32_t* words, uint32_t count) {
  std::memset(dirty_bitmap, 0, sizeof dirty_bitmap);
  const uint32_t n = count < ram_page_bitmap_words() ? count : ram_page_bitmap_words();
  if (words) std::memcpy(dirty_bitmap, words, n * sizeof(uint32_t));
  ++g_ram_code_generation;
  code_clean_epoch_bump();
}

// ---- native overlay pages -----------------------------------------------------

namespace {
bool page_span(uint32_t a, uint32_t len, uint32_t* first, uint32_t* last) {
  if (len == 0 || a >= g_ram_size) return false;
  uint64_t e = static_cast<uint64_t>(a) + len - 1;
  if (e > g_ram_size - 1) e = g_ram_size - 1;
  *first = a >> 12;
  *last = static_cast<uint32_t>(e) >> 12;
  return true;
}
}  // namespace

void ram_overlay_pages_mark(uint32_t a, uint32_t len) {
  uint32_t f, l;
  if (page_span(a, len, &f, &l))
    for (uint32_t p = f; p <= l; ++p) bit_set(overlay_page_bitmap, p);
  store_watch_rebuild();
}

void ram_overlay_pages_clear(uint32_t a, uint32_t len) {
  uint32_t f, l;
  if (page_span(a, len, &f, &l))
    for (uint32_t p = f; p <= l; ++p) bit_clear(overlay_page_bitmap, p);
  store_watch_rebuild();
}

uint32_t ram_page_generation_sum(uint32_t a, uint32_t len) {
  uint32_t f, l, sum = 0;
  if (page_span(a, len, &f, &l))
    for (uint32_t p = f; p <= l; ++p) sum += g_page_write_gen[p];
  return sum;
}

// ---- kernel-bless window -------------------------------------------------------

void kernel_bless_source_set(const KernelBlessSource* source) {
  g_kbless_source = source ? *source : KernelBlessSource{};
  kernel_bless_reset();
}

namespace {
void kbless_first_use() {
  g_kbless.state = env_cached_flag(&g_env_kernel_bless, "PSX_KERNEL_BLESS", ENV_ON_UNLESS_ZERO) ? 1 : 0;
  if (g_kbless_source.span_count > 4096) g_kbless.state = 0;
  g_kbless.low = g_kbless_source.kbless_ram_lo;
  g_kbless.size = g_kbless_source.kbless_ram_hi - g_kbless_source.kbless_ram_lo;
  g_kbless.rom_off = g_kbless_source.kbless_rom_off;
  g_kbless.patches = g_kbless_source.patches;
  g_kbless.patch_count = g_kbless_source.patches ? g_kbless_source.patch_count : 0;
  if (!env_cached_flag(&g_env_kernel_patch_ranges, "PSX_KERNEL_PATCH_RANGES", ENV_ON_UNLESS_ZERO))
    g_kbless.patch_count = 0;
  if (g_kbless_source.kbless_ram_hi <= g_kbless_source.kbless_ram_lo) {
    g_kbless.size = 0;
    g_kbless.state = 0;
    return;
  }
  if (static_cast<uint64_t>(g_kbless.rom_off) + g_kbless.size > 0x80000) {
    std::fprintf(stderr, "FATAL: psx_bios_image kbless window [0x%X,+0x%X) exceeds the %u-byte ROM\n", g_kbless.rom_off,
                 g_kbless.size, 524288u);
    std::fflush(stderr);
    std::exit(1);
  }
}
}  // namespace

int kernel_bless_window(uint32_t pc) {
  if (g_kbless.state < 0) kbless_first_use();
  if (g_kbless.state != 1) return 0;
  if (pc - g_kbless.low >= g_kbless.size) return 0;
  const uint32_t n = g_kbless_source.span_count;
  const BiosBlockSpan* spans = g_kbless_source.spans;
  if (!spans || n == 0) return 0;
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (spans[mid].pc < pc)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo >= n || spans[lo].pc != pc) return 0;
  uint8_t& v = g_kbless_verdicts[lo];
  if (v == 2) return 0;
  if (v == 1) {
    ++g_kbless.native_hits;
    return 1;
  }
  ++g_kbless.verifies;
  if (!g_kbless_source.rom ||
      kernel_bless_compare(g_kbless.patches, g_kbless.patch_count, g_ram_base, g_kbless_source.rom, g_kbless.low,
                           g_kbless.rom_off, spans[lo].function_start, spans[lo].function_end, &g_kbless.patch_skips)) {
    v = 2;
    return 0;
  }
  v = 1;
  ++g_kbless.native_hits;
  return 1;
}

int kernel_bless_compare(const KernelPatchRange* ranges, uint32_t count, const uint8_t* ram, const uint8_t* rom,
                         uint32_t low, uint32_t rom_off, uint32_t start, uint32_t end, uint64_t* skips) {
  if (end <= start) return 0;
  auto differs = [&](uint32_t from, uint32_t to) {
    return from < to && std::memcmp(ram + from, rom + rom_off + (from - low), to - from) != 0;
  };
  uint32_t pos = start;
  for (uint32_t i = 0; ranges && i < count && pos < end; ++i) {
    const KernelPatchRange& r = ranges[i];
    if (r.hi <= pos) continue;
    if (r.lo >= end) break;
    if (r.lo > pos && differs(pos, r.lo)) return 1;
    pos = r.hi < end ? r.hi : end;
    if (skips) ++*skips;
  }
  return pos < end && differs(pos, end) ? 1 : 0;
}

bool kernel_patch_range_hit(uint32_t pc) {
  if (g_kbless.state < 0) return false;
  for (uint32_t i = 0; i < g_kbless.patch_count; ++i)
    if (g_kbless.patches[i].hi == pc) return true;
  return false;
}

void kernel_bless_clear_range(uint32_t a, uint32_t len) {
  if (len == 0 || !kbless_on() || !span_count_valid()) return;
  const uint64_t end = static_cast<uint64_t>(a) + len;
  if (a < static_cast<uint64_t>(g_kbless.low) + g_kbless.size && end > g_kbless.low) verdicts_clear_counted();
}

void kernel_bless_verdicts_clear() {
  std::memset(g_kbless_verdicts, 0, sizeof g_kbless_verdicts);
}

void kernel_bless_reset() {
  const uint64_t hits = g_kbless.native_hits, ver = g_kbless.verifies, inv = g_kbless.invalidations,
                 skips = g_kbless.patch_skips;
  g_kbless = KernelBless{};
  g_kbless.native_hits = hits;
  g_kbless.verifies = ver;
  g_kbless.invalidations = inv;
  g_kbless.patch_skips = skips;
  kernel_bless_verdicts_clear();
}

void kernel_bless_stats(KernelBlessStats* out) {
  if (!out) return;
  *out = {};
  out->entries = g_kbless_source.span_count;
  const uint32_t n = g_kbless_source.span_count < 4096 ? g_kbless_source.span_count : 4096;
  for (uint32_t i = 0; i < n; ++i) {
    if (g_kbless_verdicts[i] == 1) ++out->clean;
    if (g_kbless_verdicts[i] == 2) ++out->mismatch;
  }
  out->native_hits = g_kbless.native_hits;
  out->verifies = g_kbless.verifies;
  out->invalidations = g_kbless.invalidations;
  out->patch_ranges = g_kbless.patch_count;
  out->patch_skips = g_kbless.patch_skips;
}

// ---- debug accessors ----------------------------------------------------------

uint64_t dirty_ram_stats_get(TextMismatchRecord* last) {
  if (last) *last = text_last_mismatch;
  return text_exact_mismatches;
}
uint64_t text_native_blocked_count() {
  return text_native_blocked;
}
uint32_t text_diverged_pages_count() {
  return text_diverged_pages;
}
uint32_t text_modified_bitmap_word(uint32_t i) {
  return i < RAM_PAGE_WORDS ? text_modified_bitmap[i] : 0;
}
uint32_t text_diverged_bitmap_word(uint32_t i) {
  return i < RAM_PAGE_WORDS ? text_diverged_bitmap[i] : 0;
}
uint32_t dirty_bitmap_first_word() {
  return dirty_bitmap[0];
}
