// Mod texture banks and the mod allocations whose GP0 commands name them.
#include "mods/runtime/texture_banks.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/bus.h"
#include "core/hooks/mod_services.h"
#include "core/mod_regions.h"
#include "mods/mod_runtime.h"

namespace {

struct ModTextureBank {
  std::unique_ptr<uint16_t[]> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct ModAllocation {
  uint32_t start;
  uint32_t length;
};

constexpr uint32_t kSlots = 65536;

// The renderer may read a slot from its own thread: a bank is filled in
// completely and only then stored into its slot with release order, so a
// reader that sees the pointer sees the texels and the size with it. The slot
// table itself is made on first use and published the same way.
using Slot = std::atomic<const ModTextureBank*>;
std::atomic<Slot*> g_slots{nullptr};
// Owns the banks; only the main thread adds to it.
std::vector<std::unique_ptr<ModTextureBank>>& owned_banks() {
  static std::vector<std::unique_ptr<ModTextureBank>> banks;
  return banks;
}

std::atomic<int> g_enabled{0};
TextureBankLoader g_loader = nullptr;
bool g_loading = false;

ModAllocation g_allocations[MOD_ALLOCATION_CAP];
// The physical span every allocation lies in: commands from elsewhere (the
// game's own lists in RAM) are turned away with one comparison.
uint32_t g_span_start = 0xFFFFFFFFu, g_span_end = 0;

// Set up before main runs, so on the main thread.
const std::thread::id g_main_thread = std::this_thread::get_id();

bool on_main_thread() {
  return std::this_thread::get_id() == g_main_thread;
}

const ModTextureBank* slot_load(uint32_t i) {
  Slot* slots = g_slots.load(std::memory_order_acquire);
  return slots ? slots[i].load(std::memory_order_acquire) : nullptr;
}

Slot* slots_made() {
  Slot* slots = g_slots.load(std::memory_order_acquire);
  if (!slots) {
    slots = new (std::nothrow) Slot[kSlots];
    if (!slots) return nullptr;
    for (uint32_t i = 0; i < kSlots; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
    g_slots.store(slots, std::memory_order_release);
  }
  return slots;
}

float word_float(uint32_t address) {
  const uint32_t word = bus_read32_export(address);
  float f;
  std::memcpy(&f, &word, sizeof f);
  return f;
}

}  // namespace

uint32_t g_mod_texture_bank_bytes = 0;
uint32_t g_mod_allocation_count = 0;

void mod_texture_banks_enable(int flag) {
  g_enabled.store(flag != 0 ? 1 : 0, std::memory_order_relaxed);
}

bool mod_texture_banks_enabled() {
  return g_enabled.load(std::memory_order_relaxed) != 0;
}

void mod_texture_bank_loader_set(TextureBankLoader loader) {
  g_loader = loader;
}

bool mod_texture_bank_define(uint32_t index, uint32_t width, uint32_t height, const uint16_t* texels) {
  const uint32_t i = index & 0xFFFF;
  if (height == 0 || height > 512 || width == 0 || width > 1024 || i == 0 || !texels) return false;
  const uint32_t bytes = width * height * 2;
  if (const ModTextureBank* held = slot_load(i)) {
    if (held->width != width || held->height != height) return false;
    return std::memcmp(held->pixels.get(), texels, bytes) == 0;
  }
  // Definitions come from plug-in code on the main thread; a definition from
  // elsewhere could race another one for the same slot.
  if (!on_main_thread()) return false;
  if (MOD_TEXTURE_BANK_BUDGET - g_mod_texture_bank_bytes < bytes) return false;
  Slot* slots = slots_made();
  if (!slots) return false;
  auto bank = std::make_unique<ModTextureBank>();
  bank->pixels.reset(new (std::nothrow) uint16_t[size_t(width) * height]);
  if (!bank->pixels) return false;
  std::memcpy(bank->pixels.get(), texels, bytes);
  bank->width = width;
  bank->height = height;
  g_mod_texture_bank_bytes += bytes;
  slots[i].store(bank.get(), std::memory_order_release);
  owned_banks().push_back(std::move(bank));
  return true;
}

const uint16_t* mod_texture_bank_select(uint64_t index, int32_t* width, int32_t* height) {
  const uint32_t i = static_cast<uint32_t>(index & 0xFFFF);
  if (!width || !height || i == 0) return nullptr;
  const ModTextureBank* bank = slot_load(i);
  // The loader defines banks, so it runs where definitions are made; a
  // select from the render thread takes only what is already published.
  if (!bank && g_loader && !g_loading && on_main_thread()) {
    g_loading = true;
    g_loader(index, width, height);
    g_loading = false;
    bank = slot_load(i);
  }
  *width = bank ? static_cast<int32_t>(bank->width) : 0;
  *height = bank ? static_cast<int32_t>(bank->height) : 0;
  return bank ? bank->pixels.get() : nullptr;
}

bool mod_texture_bank_applies(bool bank_selected, int32_t check_mask, int32_t semi) {
  const uint32_t mode = static_cast<uint32_t>(semi);
  return bank_selected && check_mask == 0 && mod_texture_banks_enabled() && (mode == 0 || mode == 1 || mode == 3);
}

uint32_t mod_alloc_register(uint32_t length, uint32_t alignment) {
  if (mod_inactive() || length < 40 || g_mod_allocation_count >= MOD_ALLOCATION_CAP) return 0;
  const uint32_t address = mod_region_alloc_8m(length, alignment);
  if (address == 0) return 0;
  const uint32_t start = address & 0x1FFFFFFFu;
  g_allocations[g_mod_allocation_count] = ModAllocation{start, length};
  ++g_mod_allocation_count;
  g_span_start = std::min(g_span_start, start);
  g_span_end = std::max(g_span_end, start + length);
  return address;
}

uint32_t mod_alloc_lookup(uint32_t address, const uint32_t* words, int32_t count) {
  if (count != 9 || !words || (words[0] >> 26) != (0x34000000u >> 26)) return 0;
  const uint32_t phys = address & 0x1FFFFFFFu;
  if (phys < g_span_start || phys >= g_span_end) return 0;
  for (uint32_t k = 0; k < g_mod_allocation_count; ++k) {
    const ModAllocation& a = g_allocations[k];
    if (a.start <= phys && phys - a.start <= a.length - 36) {
      // Byte 15 is the top byte of word 3, byte 27 the top byte of word 6.
      return (words[3] >> 24) | ((words[6] >> 24) << 8);
    }
  }
  return 0;
}

bool mod_packet_query(uint32_t address, float* w, float* xy) {
  const uint32_t phys = address & 0x1FFFFFFFu;
  bool inside = false;
  for (uint32_t k = 0; k < g_mod_allocation_count && !inside; ++k) {
    const ModAllocation& a = g_allocations[k];
    inside = a.length >= 80 && a.start <= phys && phys - a.start <= a.length - 76;
  }
  if (!inside || !w || !xy) return false;
  if (bus_read32_export(address + 36) != MOD_TAGGED_PACKET_TAG) return false;
  for (uint32_t k = 0; k < 3; ++k) {
    const float f = word_float(address + 40 + 4 * k);
    if (!std::isfinite(f) || !(f > 0.0f) || f > 1.0f) return false;
    w[k] = f;
  }
  for (uint32_t k = 0; k < 6; ++k) {
    const float f = word_float(address + 52 + 4 * k);
    if (!std::isfinite(f) || std::fabs(f) > 2048.0f) return false;
    xy[k] = f;
  }
  return true;
}

void mod_texture_banks_reset() {
  if (Slot* slots = g_slots.load(std::memory_order_acquire))
    for (uint32_t i = 0; i < kSlots; ++i) slots[i].store(nullptr, std::memory_order_release);
  owned_banks().clear();
  g_mod_texture_bank_bytes = 0;
  g_mod_allocation_count = 0;
  g_span_start = 0xFFFFFFFFu;
  g_span_end = 0;
  g_enabled.store(0, std::memory_order_relaxed);
  g_loader = nullptr;
  g_loading = false;
}
