#pragma once
// One replacement texture composed from several replacement images over the
// draw's own VRAM texels, and the session's cache of them.
#include <cstdint>
#include <memory>
#include <vector>

#include "content/texpack/candidates.h"
#include "content/texpack/hashes_pack.h"

struct TexturePackSession;

struct Composition {
  std::vector<uint64_t> key;
  std::vector<uint8_t> pixels;  // RGBA8
  uint32_t width = 0, height = 0;
  uint64_t id = 0, last_use = 0, present_mask = 0;
};

// The composition key of a draw and its candidates; palette gets the draw's
// palette (16 or 256 halfwords, none in 15-bit mode).
void texpack_hash_lookup_region(std::vector<uint64_t>* words, const TexturedDraw& draw,
                                const ReplacementCandidate* candidates, int count, bool linear_filter,
                                uint16_t palette[256]);
std::shared_ptr<Composition> texpack_composition_find(TexturePackSession* s, const std::vector<uint64_t>& words,
                                                      uint64_t mask);
// Finds or builds the composition of count candidates (at most 64) whose
// images are in views (null pixels: absent); empty when none can be built.
std::shared_ptr<Composition> texpack_compose(TexturePackSession* s, const TexturedDraw& draw,
                                             const ReplacementCandidate* candidates, const CachedImageView* views,
                                             int count, std::vector<uint64_t>&& words, const uint16_t palette[256],
                                             bool linear_filter);
