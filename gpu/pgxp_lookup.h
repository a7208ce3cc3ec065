#pragma once
// Precise vertex answers for the GPU, validated against the native coordinates.
#include <cstdint>

// 0 native, 1 from the geometry-correction screen map, 2 from the memory shadow.
// x and y are 16.16; z is the depth or 0.
int pgxp_packet_vertex(uint32_t address, uint32_t word, int32_t native_x, int32_t native_y, int32_t* x, int32_t* y,
                       int32_t* z);
void pgxp_count_triangle(int precise_vertices);

// Validation of one precise half against its native coordinate:
// 0 accepted, 1 truncation reject, 2 tolerance reject.
int pgxp_validate_half(int32_t precise, int32_t native, uint32_t raw_half, bool wide);

enum PgxpCounter {
  kPgxpLookups,
  kPgxpDataflowHit,
  kPgxpFallbackHit,
  kPgxpNative,
  kPgxpValueMismatch,
  kPgxpTruncReject,
  kPgxpToleranceReject,
  kPgxpDepthOnly,
  kPgxpWValid,
  kPgxpProduced,
  kPgxpSwc2Stores,
  kPgxpPppProduced,
  kPgxpPppWindowFallback,
  kPgxpTriPrecise,
  kPgxpTriMixed,
  kPgxpTriNative,
  kPgxpRectBypass,
  kPgxpRectPartial,
  kPgxpNclipPrecise,
  kPgxpNclipDisagree,
  kPgxpNclipCorrected,
  kPgxpWordLookups,
  kPgxpWordHit,
  kPgxpWordUntracked,
  kPgxpWordMismatch,
  kPgxpWordPartial,
  kPgxpWordNoZ,
  kPgxpCounterCount
};
// The 27 counters in their fixed order.
void geom_correction_counters_copy(uint64_t* out);
void geom_correction_counters_reset();
// Counted by the shadows: projected vertices and screen-XY stores.
void pgxp_count(int counter);

// Precise vertex of a memory word with its depth (the GPU's precise-vertex,
// perspective-w and frame-generation paths): 1 with x, y (16.16) and z.
int pgxp_find_vertex(uint32_t address, uint32_t word, int32_t* x, int32_t* y, int32_t* z);
// The same, answering 0 while geometry correction is suspended.
int pgxp_lookup_vertex(uint32_t address, uint32_t word, int32_t* x, int32_t* y, int32_t* z);
// The perspective data of a memory word (x * z, y * z, z, H' / 2).
int pgxp_word_lookup(uint32_t address, uint32_t value, float out[4]);

// Debug rings: one record per triangle the GPU set up with precise vertices,
// and the word-lookup misses. A triangle record's slot is its sequence number
// modulo the ring's size.
struct PgxpTriVertex {
  int32_t x16, y16;  // the precise position sent (16.16)
  uint32_t word;     // the raw vertex word of the packet
  int16_t sx, sy;    // its 11-bit screen coordinates, sign-extended
  uint16_t z;        // depth
  uint8_t found;     // 1 when a precise value was found, else 0
  uint8_t index;     // of the vertex word in the packet
};
struct PgxpTriRecord {
  uint64_t seq;      // stamped by the ring
  uint32_t frame;
  uint32_t address;  // of the GP0 packet, all ones when not from guest memory
  uint8_t op;        // command byte
  uint8_t pass;      // stamped by the ring: 1 while a render pass re-runs guest code
  uint8_t pad[2];
  PgxpTriVertex v[3];
};
static_assert(sizeof(PgxpTriVertex) == 20 && sizeof(PgxpTriRecord) == 80, "triangle records are 80 bytes");
constexpr uint32_t kPgxpTriRingEntries = 0x10000;
void pgxp_tri_ring_push(const PgxpTriRecord& record);
// The ring (null before the first record), its capacity and the records ever written.
void pgxp_tri_ring(const PgxpTriRecord** base, uint32_t* capacity, uint64_t* count);
struct PgxpMissRecord {
  uint64_t seq;
  uint32_t address, word, value;
  uint8_t flags, live;
  uint8_t reason;  // 1 no live slot, 2 value mismatch, 3 x or y not valid, 4 no depth
  uint8_t pad;
};
static_assert(sizeof(PgxpMissRecord) == 24, "a miss record is 24 bytes");
constexpr uint32_t kPgxpMissRingEntries = 8192;
void pgxp_miss_ring_info(const PgxpMissRecord** base, uint32_t* capacity, uint64_t* count);
void pgxp_count_nclip(int disagreement, int corrected);
