// Guest memory access and the guarded native interface for plug-in code.
// Everything that could change the shared game obeys the netplay own view:
// inside an observer pre-hook reads take the side-effect-free path and
// writes, allocations, guest calls and uploads are refused. Main thread only.
#pragma once

#include <cstdint>

#include "include/psx_runtime.h"

// Side-effect-free reads of the aligned word (0 where nothing is mapped),
// shifted so that the wanted half or byte is in the low bits.
uint32_t mod_peek8(uint32_t address);
uint32_t mod_peek16(uint32_t address);
uint32_t mod_peek32(uint32_t address);
uint32_t mod_read16(uint32_t address);
uint32_t mod_read32(uint32_t address);
void mod_write8(uint32_t address, uint32_t value);
void mod_write16(uint32_t address, uint32_t value);
void mod_write32(uint32_t address, uint32_t value);
// As mod_write32, then marks the word's RAM page written.
void mod_write32_mark(uint32_t address, uint32_t value);
bool mod_writes_blocked();
uint32_t mod_alloc_1m(uint32_t length, uint32_t alignment);
uint32_t mod_alloc_8m(uint32_t length, uint32_t alignment);

// Guest calls: the guest function at target runs until it returns to
// return_address; the caller's registers are put back and register 2 is the
// answer. The budgeted form reports whether the cycle budget tripped and how
// many cycles the call used.
uint32_t mod_api_call_guest(CpuContext* ctx, uint32_t target, uint32_t return_address, uint32_t a0, uint32_t a1,
                            uint32_t a2, uint32_t a3);
uint32_t mod_api_call_guest_ex(CpuContext* ctx, uint32_t target, uint32_t return_address, uint32_t a0, uint32_t a1,
                               uint32_t a2, uint32_t a3, uint64_t budget, int* tripped, uint64_t* cycles_used);
uint32_t mod_api_call_guest_args(CpuContext* ctx, uint32_t target, uint32_t return_address, uint32_t a0,
                                 uint32_t a1, uint32_t a2, uint32_t a3, uint64_t budget, int* tripped);

// Uploads; false (changing nothing) for a refused entry or a range that does
// not fit.
int mod_api_dma_ram_write(uint32_t address, const uint32_t* words, uint32_t length, int32_t tag);
bool mod_api_ram_write(uint32_t address, const void* bytes, uint32_t length);
bool mod_api_spu_upload(uint32_t spu_address, uint32_t guest_address, uint32_t count, bool stop_after);
bool mod_api_vram_upload(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t guest_address);
int mod_api_spu_register_bank(uint32_t bank, const uint8_t* samples, uint32_t length);
int mod_api_spu_assign_voice(uint32_t voice, uint32_t bank);
int mod_api_spu_key_on(uint32_t voice, uint32_t bank, const int16_t* params, uint32_t mode);
void mod_api_spu_key_off(uint32_t mask);
int mod_api_spu_set_volume(uint32_t voice, int16_t left, int16_t right);
uint32_t mod_api_spu_active_mask();
int mod_api_game_entry_reached();

// Texture dumping of the open pack switched; false with no pack open.
bool mod_hd_set_dump(bool on);
// The texture pack of the session read again; 0 with its line on failure.
int mod_hd_reload();
// Width and height of the displayed rectangle.
int32_t mod_display_width();
int32_t mod_display_height();
