// Guest memory access and the native interface of plug-in code.
#include "mods/plugin/mod_memory.h"

#include <cstdio>
#include <cstring>

#include "core/bus.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/hooks/bios_backend.h"
#include "core/mod_regions.h"
#include "core/pages.h"
#include "core/timing_sandbox.h"
#include "devices/dma.h"
#include "devices/hooks/mod_counters.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "mods/hooks/plugin_links.h"
#include "mods/plugin/mod_hooks.h"
#include "mods/runtime/mod_state.h"

namespace {

enum : uint32_t { kSpuTransferAddress = 0x1F801DA6u, kSpuControl = 0x1F801DAAu };

// The guest range [address, address + length) lies in main RAM as it is now
// sized, seen through a segment below KSEG2.
bool guest_ram_range(uint32_t address, uint32_t length) {
  // The mask drops the segment bits, so 0x80010000 and 0xA0010000 both name physical 0x00010000.
  const uint32_t physical = address & 0x1FFFFFFFu;
  const uint32_t size = bus_ram_size();
  // physical < size is tested first so that size - physical cannot wrap, and comparing length with
  // the rest avoids an address + length that overflows. With 0x200000 bytes of RAM, physical
  // 0x1FFFFC admits at most 4 bytes. A length of 0 still needs a start inside RAM.
  return address < 0xC0000000u && physical < size && length <= size - physical;
}

// What call_guest puts back after a nested call. Timing fields such as hilo_ready_cycle are not in
// it; mod_api_call_guest_ex keeps those itself.
struct SavedRegisters {
  uint32_t gpr[32];
  uint32_t pc, hi, lo;
};

// Runs a guest function on the caller's own context, with the registers saved on the host stack
// meanwhile. Only registers are restored: what the function writes to guest memory stays. ctx is
// used at once, so callers must have ruled out null.
uint32_t call_guest(CpuContext* ctx, uint32_t target, uint32_t return_address, const uint32_t args[4]) {
  SavedRegisters saved;
  std::memcpy(saved.gpr, ctx->gpr, sizeof saved.gpr);
  saved.pc = ctx->pc;
  saved.hi = ctx->hi;
  saved.lo = ctx->lo;
  // Registers 4 to 7 are the MIPS argument registers a0 to a3, and 31 is the return address the
  // callee jumps back through.
  for (int i = 0; i < 4; ++i) ctx->gpr[4 + i] = args[i];
  ctx->gpr[31] = return_address;
  // The push and the pop below bracket the time in which ctx holds the nested call's registers; an
  // early return added between them would have to pop as well.
  snapshot_block_push();
  biosmod_call(ctx, target, return_address);
  // Taken before the copy below puts the caller's own register 2 back.
  const uint32_t result = ctx->gpr[2];
  std::memcpy(ctx->gpr, saved.gpr, sizeof saved.gpr);
  ctx->pc = saved.pc;
  ctx->hi = saved.hi;
  ctx->lo = saved.lo;
  snapshot_block_pop();
  return result;
}

}  // namespace

uint32_t mod_peek32(uint32_t address) {
  uint32_t word = 0;
  if (!bus_peek32(address & ~3u, &word)) word = 0;
  return word;
}

// Bit 1 of the address picks the half. For the word 0x11223344 an address ending in 2 gives
// 0x1122, while one ending in 0 gives the whole word, so a caller that needs exactly 16 bits must
// narrow the result.
uint32_t mod_peek16(uint32_t address) {
  const uint32_t word = mod_peek32(address);
  return (address & 2) ? word >> 16 : word;
}

// With the word 0x11223344, an address ending in 1 gives 0x112233: the wanted byte 0x33 is lowest
// and the higher bytes stay above it.
uint32_t mod_peek8(uint32_t address) {
  return mod_peek32(address) >> (8 * (address & 3));
}

// Reads one byte, by peek inside an observer and over the bus otherwise. The cast cuts off the
// higher bytes that mod_peek8 leaves in place.
uint8_t mod_resident_hash_range(uint32_t address) {
  return mod_in_observer() ? static_cast<uint8_t>(mod_peek8(address)) : bus_read8(address);
}

uint32_t mod_read16(uint32_t address) {
  return mod_in_observer() ? mod_peek16(address) : bus_read16(address);
}

uint32_t mod_read32(uint32_t address) {
  return mod_in_observer() ? mod_peek32(address) : bus_read32(address);
}

// Inside an observer the answer is mods_inactive alone. Elsewhere a write is blocked only when the
// mods are inactive and the bound hook's owner has netplay_host_output set; with no hook bound,
// writes go through.
bool mod_writes_blocked() {
  const ModRuntimeState& s = mod_state();
  if (g_mod_observer_depth > 0) return s.mods_inactive;
  return s.mods_inactive && s.hook_binding && s.hook_binding->netplay_host_output;
}

// A blocked write is dropped without a sign to the caller, who can ask mod_writes_blocked
// beforehand.
void mod_write8(uint32_t address, uint32_t value) {
  if (!mod_writes_blocked()) bus_host_write8(address, static_cast<uint8_t>(value));
}
void mod_write16(uint32_t address, uint32_t value) {
  if (!mod_writes_blocked()) bus_host_write16(address, static_cast<uint16_t>(value));
}
void mod_write32(uint32_t address, uint32_t value) {
  if (!mod_writes_blocked()) bus_host_write32(address, value);
}
// Leaves before the mark when blocked, so that no page counts as written without a write. The mark
// takes the physical address, hence the mask.
void mod_write32_mark(uint32_t address, uint32_t value) {
  if (mod_writes_blocked()) return;
  bus_host_write32(address, value);
  ram_pages_mark_written(address & 0x1FFFFFFFu, 4);
}

// Tells only whether an observer pre-hook is running. ModRuntimeState::mods_inactive is a separate
// flag, which mod_writes_blocked reads.
int32_t mod_inactive() {
  return mod_in_observer() ? 1 : 0;
}

uint32_t mod_alloc_1m(uint32_t length, uint32_t alignment) {
  return mod_inactive() ? 0 : mod_region_alloc_1m(length, alignment);
}
uint32_t mod_alloc_8m(uint32_t length, uint32_t alignment) {
  return mod_inactive() ? 0 : mod_region_alloc_8m(length, alignment);
}

// A refused call answers 0, which a guest function may also return, so the result alone does not
// tell the two apart.
uint32_t mod_api_call_guest(CpuContext* ctx, uint32_t target, uint32_t return_address, uint32_t a0, uint32_t a1,
                            uint32_t a2, uint32_t a3) {
  if (mod_inactive() || !ctx) return 0;
  const uint32_t args[4] = {a0, a1, a2, a3};
  return call_guest(ctx, target, return_address, args);
}

// Wraps call_guest in a timing sandbox. tripped and cycles_used may be null; both report 0 when
// the call is refused or no sandbox began.
uint32_t mod_api_call_guest_ex(CpuContext* ctx, uint32_t target, uint32_t return_address, uint32_t a0, uint32_t a1,
                               uint32_t a2, uint32_t a3, uint64_t budget, int* tripped, uint64_t* cycles_used) {
  int trip = 0;
  uint64_t used = 0;
  uint32_t result = 0;
  if (!mod_inactive() && ctx) {
    // Copied before the sandbox begins, so these are the caller's timing values and not the nested
    // call's.
    const uint64_t hilo_ready = ctx->hilo_ready_cycle, gte_ready = ctx->gte_ready_cycle;
    uint8_t delay_slots[sizeof ctx->delay_slots];
    std::memcpy(delay_slots, ctx->delay_slots, sizeof delay_slots);
    const uint8_t delay_cursor = ctx->delay_cursor, last_load = ctx->last_load_reg,
                  pending_reg = ctx->pending_load_reg;
    const uint32_t pending_latency = ctx->pending_load_latency;
    TimingSandboxState timing{};
    // When no sandbox begins, the call still runs, but its cycles go unreported.
    const bool sandboxed = timing_budget_begin(&timing, budget) != 0;
    if (!mod_inactive()) {
      const uint32_t args[4] = {a0, a1, a2, a3};
      result = call_guest(ctx, target, return_address, args);
    }
    if (sandboxed) {
      used = timing_budget_used();
      // A trip is assumed until timing_budget_end answers nonzero. Only then are the saved timing
      // fields put back.
      trip = 1;
      if (timing_budget_end(&timing)) {
        ctx->hilo_ready_cycle = hilo_ready;
        ctx->gte_ready_cycle = gte_ready;
        std::memcpy(ctx->delay_slots, delay_slots, sizeof delay_slots);
        ctx->delay_cursor = delay_cursor;
        ctx->last_load_reg = last_load;
        ctx->pending_load_reg = pending_reg;
        ctx->pending_load_latency = pending_latency;
        trip = 0;
      }
    }
  }
  if (tripped) *tripped = trip;
  if (cycles_used) *cycles_used = used;
  return result;
}

uint32_t mod_api_call_guest_args(CpuContext* ctx, uint32_t target, uint32_t return_address, uint32_t a0,
                                 uint32_t a1, uint32_t a2, uint32_t a3, uint64_t budget, int* tripped) {
  return mod_api_call_guest_ex(ctx, target, return_address, a0, a1, a2, a3, budget, tripped, nullptr);
}

int mod_api_dma_ram_write(uint32_t address, const uint32_t* words, uint32_t length, int32_t tag) {
  return mod_inactive() ? 0 : dma_inject_ram_write(address, words, length, tag);
}

// The whole range is checked before the first byte is stored, so a refusal leaves RAM as it was.
// Null bytes are accepted only with length 0.
bool mod_api_ram_write(uint32_t address, const void* bytes, uint32_t length) {
  if (mod_inactive() || (!bytes && length != 0)) return false;
  if (!guest_ram_range(address, length)) return false;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  uint32_t at = address, left = length;
  // Single bytes up to a word boundary, then words, then the remaining bytes. Eight bytes at an
  // address ending in 1 go as three bytes, one word and one byte.
  for (; left != 0 && (at & 3) != 0; --left) bus_host_write8(at++, *in++);
  for (; left >= 4; left -= 4, at += 4, in += 4) {
    uint32_t word;
    std::memcpy(&word, in, 4);
    bus_host_write32(at, word);
  }
  for (; left != 0; --left) bus_host_write8(at++, *in++);
  return true;
}

bool mod_api_spu_upload(uint32_t spu_address, uint32_t guest_address, uint32_t count, bool stop_after) {
  if (mod_inactive() || spu_address % 8 != 0 || guest_address % 4 != 0 || count > 0x80000u || count % 4 != 0 ||
      spu_address > 0x7FFFFu)
    return false;
  if (!guest_ram_range(guest_address, count)) return false;
  spu_write(kSpuTransferAddress, spu_address / 8);
  // The mask clears bits 4 and 5, the SPU's transfer mode; 0x20 then selects DMA write. Writing
  // kept alone afterwards stops the transfer mode and leaves the other control bits alone.
  const uint32_t kept = spu_get_ctrl() & 0xFFCFu;
  spu_write(kSpuControl, kept | 0x20u);
  for (uint32_t i = 0; i < count; i += 4) spu_dma_write(mod_read32(guest_address + i));
  if (stop_after) spu_write(kSpuControl, kept);
  return true;
}

bool mod_api_vram_upload(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t guest_address) {
  if (mod_inactive() || guest_address % 4 != 0) return false;
  // Zero sizes are refused first, since width - 1 would wrap. The OR then tests start and size in
  // one compare.
  if (width == 0 || height == 0 || (x | (width - 1)) > 0x3FFu || (y | (height - 1)) > 0x1FFu) return false;
  // Two 16-bit pixels share a word and an odd count rounds up: 3 by 3 is 9 pixels, so 5 words.
  const uint32_t words = (width * height + 1) / 2;
  if (guest_address > 0xBFFFFFFFu || !guest_ram_range(guest_address & ~3u, words * 4)) return false;
  gpu_set_next_source_addr(guest_address);
  gp1_write(0x04000000u);
  // The order matters: GP0 takes the two words after 0xA0000000 as destination and size, and the
  // words after those as pixels.
  gp0_write(0x01000000u);
  gp0_write(0xA0000000u);
  gp0_write(x + (y << 16));
  gp0_write(width + (height << 16));
  for (uint32_t i = 0; i < words; ++i) {
    const uint32_t at = guest_address + i * 4;
    gpu_set_next_source_addr(at);
    gp0_write(mod_read32(at));
  }
  if (width * height > 30) gp1_write(0x04000002u);
  return true;
}

int mod_api_spu_register_bank(uint32_t bank, const uint8_t* samples, uint32_t length) {
  return mod_inactive() ? 0 : spu_register_sample_bank(bank, samples, length);
}
int mod_api_spu_assign_voice(uint32_t voice, uint32_t bank) {
  return mod_inactive() ? 0 : spu_assign_voice_bank(voice, bank);
}
int mod_api_spu_key_on(uint32_t voice, uint32_t bank, const int16_t* params, uint32_t mode) {
  return mod_inactive() ? 0 : spu_replacement_key_on(voice, bank, params, mode);
}
void mod_api_spu_key_off(uint32_t mask) {
  if (!mod_inactive()) spu_replacement_key_off(mask);
}
int mod_api_spu_set_volume(uint32_t voice, int16_t left, int16_t right) {
  return mod_inactive() ? 0 : spu_replacement_set_volume(voice, left, right);
}
// Not refused inside an observer, as it only asks for the mask.
uint32_t mod_api_spu_active_mask() {
  return spu_replacement_active_mask();
}
int mod_api_game_entry_reached() {
  return game_entry_reached();
}

bool mod_hd_set_dump(bool on) {
  if (!texpack_session_has_pack()) return false;
  hd_set_dump(on ? 1 : 0);
  return true;
}

int mod_hd_reload() {
  // Zero-filled, so the line below prints an empty reason if the reload leaves none.
  char message[512] = {};
  const int r = texpack_session_reload(message, sizeof message);
  if (!r) std::fprintf(stderr, "quillrune: HD textures: %s\n", message);
  return r;
}

int32_t mod_display_width() {
  GpuDisplayInfo info{};
  gpu_display_info(&info);
  return static_cast<int32_t>(info.width);
}
int32_t mod_display_height() {
  GpuDisplayInfo info{};
  gpu_display_info(&info);
  return static_cast<int32_t>(info.height);
}
