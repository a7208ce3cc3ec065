#pragma once
// The layout-B candidates of a textured draw: which replacement entries cover
// which part of what the draw samples.
#include <cstdint>

struct ReplacementPack;
struct TexturedDraw;

struct ReplacementCandidate {
  uint64_t entry;
  uint8_t semi_transparent;
  int32_t origin_u, origin_v;
  uint16_t extent_u, extent_v;
  int32_t clip_u, clip_v;
  uint16_t clip_w, clip_h;
};

// 1 with *count candidates filled (at most capacity), else 0.
int texpack_find_candidates(ReplacementPack* pack, const TexturedDraw* draw, int semi, ReplacementCandidate* out,
                            int capacity, int* count);
