#pragma once
// Precise-geometry shadows: beside each memory word, CPU register and GTE
// register, the sub-pixel value it carries while its raw value is unchanged.
#include <cstdint>

#include "include/psx_runtime.h"

struct PgxpValue {
  int32_t x;  // low half, 16.16
  int32_t y;  // high half, 16.16
  int16_t z;
  uint16_t flags;  // 0 x valid, 1 y valid, 2 z valid, 3 perspective, 4/5 x/y from a wider value
  uint32_t value;  // raw word described
  uint32_t tag;    // live while equal to the generation
  float persp[4];
};
static_assert(sizeof(PgxpValue) == 36, "one memory slot is 36 bytes");

constexpr uint32_t kPgxpMemorySlots = 0x440000;

int pgxp_tracking_on();
int pgxp_enabled();
void pgxp_invalidate_all();
void pgxp_suspend();
void pgxp_resume();
int32_t pgxp_suspend_depth();
uint32_t pgxp_generation();
// Tests: the generation counter, to reach its wrap.
void pgxp_set_generation_for_tests(uint32_t generation);

// Rollback checkpoints (nesting; only the outermost acts): the end puts every
// shadow back as it was at the begin, or kills them all when the checkpoint
// could not log everything.
void pgxp_checkpoint_begin();
void pgxp_checkpoint_end();
int32_t pgxp_checkpoint_depth();

// Memory slot of a guest address, or null (no slot, or no table yet).
PgxpValue* pgxp_memory_slot(uint32_t address);
// Shadows of CPU registers (0-31, 32 HI, 33 LO) and GTE data registers.
PgxpValue* pgxp_cpu_shadow(uint32_t reg);
PgxpValue* pgxp_gte_data_shadow(uint32_t reg);
bool pgxp_live(const PgxpValue* v);

// From the GTE: screen-XY register writes and projected vertices.
void pgxp_sxy_write(uint32_t reg, uint32_t value);
void pgxp_sxy_push(int32_t x, int32_t y, int32_t z, uint32_t word);
// Perspective data of the vertex just pushed (x * z, y * z, z, H' / 2).
void pgxp_sxy_set_perspective(float x, float y, float z, float w);
// After every GTE command: the doubles it leaves stale (MAC0 always; IR0-IR3
// and MAC1-MAC3 except after NCLIP, AVSZ3 and AVSZ4).
void pgxp_gte_doubles_stale(uint32_t function);
// After MVMVA (the register words and FLAG as it left them): IR1-IR3 and
// MAC1-MAC3 are reset, and in cpu_mode their doubles recomputed from the
// precise inputs where the integer arithmetic agrees.
void pgxp_mvmva_propagate(const uint32_t* gte_data, const uint32_t* gte_ctrl, uint32_t cmd, uint32_t flag);

// Debug readers. The store ring (allocated on the first enable) records SH, SW
// and SWC2; frame and pc come through the pointers the debug server registers.
struct PgxpStoreRecord {
  uint64_t seq;
  uint32_t frame, pc, address, value;
  uint8_t opcode, reg, source_live, zero;
  uint16_t source_flags, destination_flags;
  int32_t x, y;
};
static_assert(sizeof(PgxpStoreRecord) == 40, "a store record is 40 bytes");
constexpr uint32_t kPgxpStoreRingEntries = 0x40000;
void pgxp_set_debug_sink(const uint32_t* frame, const uint32_t* pc);
void pgxp_store_ring_info(const PgxpStoreRecord** base, uint32_t* capacity, uint64_t* count);

struct PgxpShadowView {
  int32_t live;
  uint32_t value, flags;
  int32_t x, y, z;
};
// Space 0: memory by address; 1: CPU register 0-33; 2: GTE data register 0-31.
int pgxp_shadow_read(int space, uint32_t index, PgxpShadowView* out);
