// Every composite digest is one running CRC over its pieces in order, so two
// records compare equal exactly when the bytes they cover do.
#include "state/rollback_digest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/pages.h"
#include "devices/cdrom.h"
#include "core/checksum.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "devices/timers.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"

namespace {

// Start value of each running CRC and also its final XOR. Pieces are chained without the XOR,
// which is applied once at the end.
constexpr uint32_t kCrcStart = 0xFFFFFFFFu;

// Scratch buffers that only grow: a digest record serialises every device
// once per boundary, and allocating each time would dominate the cost.
struct Scratch {
  uint8_t* data = nullptr;
  size_t capacity = 0;
  // The returned pointer holds only until the next larger request, since realloc may move the
  // block. If realloc fails, the old block and capacity stay as they were and the caller gets
  // null.
  uint8_t* reserve(size_t size) {
    if (size <= capacity) return data;
    auto* grown = static_cast<uint8_t*>(std::realloc(data, size));
    if (!grown) return nullptr;
    data = grown;
    capacity = size;
    return data;
  }
};
// The SPU, MDEC and DMA digests share g_misc_buf. That works because each reduces its bytes to a
// CRC before returning; code that keeps the bytes longer needs a buffer of its own.
Scratch g_cd_buf, g_gpu_buf, g_sio_buf, g_sio_buf2, g_misc_buf;

// -1 means not read yet. The setting is kept after the first read, so digests made before and
// after a change of the variable stay comparable until the switches are reset.
int g_regs_only = -1;

bool spu_regs_only() {
  if (g_regs_only < 0) {
    const char* v = std::getenv("PSX_RB_SPU_DIG_REGS_ONLY");
    g_regs_only = (v && std::strcmp(v, "1") == 0) ? 1 : 0;
    if (g_regs_only) {
      std::fprintf(stderr,
                   "quillrune: rb SPU digest REGS-ONLY (PSX_RB_SPU_DIG_REGS_ONLY=1 — skip SPU RAM in spu/aux)\n");
      std::fflush(stderr);
    }
  }
  return g_regs_only == 1;
}

uint32_t crc_u32s(const uint32_t* values, size_t count) {
  return crc32_update(kCrcStart, values, count * 4) ^ kCrcStart;
}

// Saves a device's state into the buffer and returns its CRC. An empty state and a failed
// allocation both give 0.
template <typename SizeFn, typename SaveFn>
uint32_t blob_crc(Scratch& buf, SizeFn size_fn, SaveFn save_fn) {
  const size_t size = size_fn();
  if (size == 0) return 0;
  uint8_t* p = buf.reserve(size);
  if (!p) return 0;
  save_fn(p);
  return crc32(p, size);
}

}  // namespace

void rollback_digest_reset_switches() {
  g_regs_only = -1;
}

// Fills one CRC per part and then a CRC over those parts, so that when two totals differ, the
// fields show which part did. A null context leaves the whole record 0.
void rollback_digest_core(const CpuContext* ctx, RollbackCoreDigest* record) {
  if (!record) return;
  std::memset(record, 0, sizeof(*record));
  if (!ctx) return;

  uint32_t c = kCrcStart;
  c = crc32_update(c, ctx->gpr, sizeof(ctx->gpr));
  c = crc32_update(c, &ctx->pc, 4);
  c = crc32_update(c, &ctx->hi, 4);
  c = crc32_update(c, &ctx->lo, 4);
  // Of cop0 only these three registers count; a difference in another one does not show in the
  // digest.
  c = crc32_update(c, &ctx->cop0[COP0_SR], 4);
  c = crc32_update(c, &ctx->cop0[COP0_CAUSE], 4);
  c = crc32_update(c, &ctx->cop0[COP0_EPC], 4);
  c = crc32_update(c, ctx->gte_data, sizeof(ctx->gte_data));
  c = crc32_update(c, ctx->gte_ctrl, sizeof(ctx->gte_ctrl));
  record->cpu = c ^ kCrcStart;

  c = kCrcStart;
  // Copied into locals of fixed width, so that the byte counts passed below match the values.
  const uint64_t cycles = g_guest_cycles;
  const uint32_t vblank = vblank_counter_get();
  const uint32_t i_stat = g_i_stat, i_mask = g_i_mask;
  c = crc32_update(c, &cycles, 8);
  c = crc32_update(c, &i_stat, 4);
  c = crc32_update(c, &i_mask, 4);
  c = crc32_update(c, &vblank, 4);
  c = crc32_update(c, g_icache_tags, sizeof(uint32_t) * 1024);
  record->clk = c ^ kCrcStart;

  uint16_t counts[3], targets[3];
  uint32_t modes[3], toggles[3], fracs[3];
  timer_state_get(counts, modes, targets, toggles, fracs);
  c = kCrcStart;
  c = crc32_update(c, counts, sizeof(counts));
  c = crc32_update(c, modes, sizeof(modes));
  c = crc32_update(c, targets, sizeof(targets));
  c = crc32_update(c, toggles, sizeof(toggles));
  c = crc32_update(c, fracs, sizeof(fracs));
  record->tim = c ^ kCrcStart;

  const uint8_t* ram = bus_ram_base();
  const uint32_t ram_size = bus_ram_size();
  record->ram = (ram && ram_size) ? crc32(ram, ram_size) : 0;

  c = kCrcStart;
  const uint32_t words = ram_page_bitmap_words();
  // Goes through the bitmap word by word because it is read through a call and not as one block.
  for (uint32_t i = 0; i < words; ++i) {
    const uint32_t w = ram_changed_pages_word(i);
    c = crc32_update(c, &w, 4);
  }
  record->dirty = c ^ kCrcStart;

  const bool profile = title_profile_has_sim();
  record->profile = profile ? title_profile_run_sim() : 0;

  uint32_t parts[6] = {record->cpu, record->clk, record->tim, record->ram, record->dirty, record->profile};
  // A title without a profile simulation hashes five parts instead of six, so the unused 0 does
  // not enter its total.
  record->core = crc_u32s(parts, profile ? 6 : 5);
}

uint32_t rollback_digest_total(const CpuContext* ctx) {
  RollbackCoreDigest r;
  rollback_digest_core(ctx, &r);
  return r.core;
}

// Counts the last 12 bytes of the blob as zeros, so differences there are ignored while the length
// still matters. A 100-byte blob gives 88 real bytes and 12 zeros; one of 11 bytes or fewer is
// counted whole.
uint32_t rollback_digest_av_of(const uint8_t* blob, size_t size, const uint16_t* vram, size_t vram_bytes) {
  uint32_t c = kCrcStart;
  if (blob && size) {
    const size_t counted = size > 11 ? size - 12 : size;
    c = crc32_update(c, blob, counted);
    if (size > 11) {
      static const uint8_t zeros[12] = {};
      c = crc32_update(c, zeros, 12);
    }
  }
  if (vram) c = crc32_update(c, vram, vram_bytes);
  return c ^ kCrcStart;
}

uint32_t rollback_digest_gpu() {
  const size_t size = gpu_state_size();
  uint8_t* p = size ? g_gpu_buf.reserve(size) : nullptr;
  // Only a failed allocation gives 0. An empty GPU state goes on, and the digest then covers video
  // memory alone.
  if (size && !p) return 0;
  if (p) gpu_state_save(p);
  return rollback_digest_av_of(p, size, gpu_vram, sizeof(uint16_t) * VRAM_WIDTH * VRAM_HEIGHT);
}

uint32_t rollback_digest_spu_regs() {
  return blob_crc(
      g_misc_buf, [] { return size_t(spu_state_size()); },
      [](uint8_t* p) { spu_state_save_bounded(p, spu_state_size()); });
}

// Chains the register digest with sound RAM. The switch leaves the RAM out, so both sides of a
// comparison need the same setting.
uint32_t rollback_digest_spu() {
  const uint32_t regs = rollback_digest_spu_regs();
  uint32_t c = crc32_update(kCrcStart, &regs, 4);
  if (!spu_regs_only()) c = crc32_update(c, spu_ram(), SPU_RAM_SIZE);
  return c ^ kCrcStart;
}

uint32_t rollback_digest_mdec() {
  return blob_crc(
      g_misc_buf, [] { return size_t(mdec_state_size()); }, [](uint8_t* p) { mdec_state_save(p); });
}

uint32_t rollback_digest_aux() {
  const uint32_t v[2] = {rollback_digest_spu(), rollback_digest_mdec()};
  return crc_u32s(v, 2);
}

uint32_t rollback_digest_cdrom() {
  return blob_crc(
      g_cd_buf, [] { return cdrom_state_size(); }, [](uint8_t* p) { cdrom_state_save(p); });
}

uint32_t rollback_digest_scratchpad() {
  return crc32(g_scratchpad, BUS_SCRATCHPAD_SIZE);
}

uint32_t rollback_digest_dma() {
  return blob_crc(
      g_misc_buf, [] { return dma_state_size(); }, [](uint8_t* p) { dma_state_save(p); });
}

namespace {
// The bounds are the end offsets of five pieces. They must rise strictly, so no piece is empty,
// and the last must equal the state's size. Otherwise the piece lengths computed from them would
// be wrong or run past the blob.
bool sio_bounds_ok(size_t size, const uint32_t* bounds, uint32_t count) {
  if (!bounds || count < 5 || size != bounds[4]) return false;
  uint32_t start = 0;
  for (int i = 0; i < 5; ++i) {
    if (bounds[i] <= start) return false;
    start = bounds[i];
  }
  return true;
}
}  // namespace

// Each piece runs from the previous bound to its own: bounds 10, 20, 30, 40, 50 give five pieces
// of 10 bytes. Bounds that do not fit leave all five results 0.
void rollback_digest_sio_pieces_of(const uint8_t* blob, size_t size, const uint32_t* bounds, uint32_t count,
                                   uint32_t out[5]) {
  for (int i = 0; i < 5; ++i) out[i] = 0;
  if (!blob || !sio_bounds_ok(size, bounds, count)) return;
  uint32_t start = 0;
  for (int i = 0; i < 5; ++i) {
    out[i] = crc32(blob + start, bounds[i] - start);
    start = bounds[i];
  }
}

// The result says whether the state was saved, not whether it could be split: with unusable bounds
// it is still 1 and the parts are 0.
int rollback_digest_sio_parts(RollbackSioDigest* record) {
  if (!record) return 0;
  for (auto& p : record->part) p = 0;
  const size_t size = sio_state_size();
  uint8_t* p = size ? g_sio_buf.reserve(size) : nullptr;
  if (!p) return 0;
  if (!sio_state_save(p)) return 0;
  uint32_t bounds[5] = {};
  const uint32_t n = sio_state_export(bounds, 5);
  rollback_digest_sio_pieces_of(p, size, bounds, n, record->part);
  return 1;
}

uint32_t rollback_digest_sio() {
  const size_t size = sio_state_size();
  uint8_t* p = size ? g_sio_buf2.reserve(size) : nullptr;
  if (!p) return 0;
  if (!sio_state_save(p)) return 0;
  uint32_t bounds[5] = {};
  const uint32_t n = sio_state_export(bounds, 5);
  // Stops at the fourth bound, so the fifth piece does not count: with bounds 10 to 50 the first
  // 40 bytes are hashed. Without usable bounds the whole state is.
  return crc32(p, sio_bounds_ok(size, bounds, n) ? bounds[3] : size);
}

uint32_t rollback_digest_devices() {
  // The order of the entries is part of the digest, so moving one changes the result for the same
  // state.
  const uint32_t v[5] = {rollback_digest_aux(), rollback_digest_cdrom(), rollback_digest_scratchpad(),
                         rollback_digest_dma(), rollback_digest_sio()};
  return crc_u32s(v, 5);
}

// Adds the CD-ROM state to the core total, for a comparison that needs the drive but not the other
// devices.
uint32_t rollback_digest_core_cd(const CpuContext* ctx) {
  const uint32_t v[2] = {rollback_digest_total(ctx), rollback_digest_cdrom()};
  return crc_u32s(v, 2);
}
