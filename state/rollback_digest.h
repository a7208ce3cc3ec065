#pragma once
// Rollback digests: CRC-32 values that summarise the machine at one instant,
// split into named parts so that the first difference between two runs that
// should be identical says which part of the machine drifted.
#include <cstddef>
#include <cstdint>

#include "include/psx_runtime.h"

// cpu, clk, tim, ram, dirty, profile word, core (28 bytes).
struct RollbackCoreDigest {
  uint32_t cpu;
  uint32_t clk;
  uint32_t tim;
  uint32_t ram;
  uint32_t dirty;
  uint32_t profile;
  uint32_t core;
};
static_assert(sizeof(RollbackCoreDigest) == 28);

// sioR, sioP, sioM, sioT and the uncompared tail.
struct RollbackSioDigest {
  uint32_t part[5];
};

void rollback_digest_core(const CpuContext* ctx, RollbackCoreDigest* record);
uint32_t rollback_digest_total(const CpuContext* ctx);
uint32_t rollback_digest_gpu();
uint32_t rollback_digest_spu_regs();
uint32_t rollback_digest_spu();
uint32_t rollback_digest_mdec();
uint32_t rollback_digest_aux();
uint32_t rollback_digest_cdrom();
uint32_t rollback_digest_scratchpad();
uint32_t rollback_digest_dma();
int rollback_digest_sio_parts(RollbackSioDigest* record);
uint32_t rollback_digest_sio();
uint32_t rollback_digest_devices();
uint32_t rollback_digest_core_cd(const CpuContext* ctx);

// The GPU part over a blob and VRAM: the blob's last 12 bytes never count.
uint32_t rollback_digest_av_of(const uint8_t* blob, size_t size, const uint16_t* vram, size_t vram_bytes);
// The five serial-port piece CRCs of a blob cut at `bounds` (first piece end,
// three piece ends, total); all zero when the blob does not match them.
void rollback_digest_sio_pieces_of(const uint8_t* blob, size_t size, const uint32_t* bounds, uint32_t count,
                                   uint32_t out[5]);

// The netplay title profile's simulation word (0 without such a profile).
bool title_profile_has_sim();
uint32_t title_profile_run_sim();

// Tests: forget the cached registers-only switch.
void rollback_digest_reset_switches();
