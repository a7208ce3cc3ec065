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
