#pragma once
// Layout-A texture packs: a folder of PNG files named "<texture crc>-<palette
// crc>.png" (hexadecimal), with an optional Hashes.ini, and the worker that
// decodes their images off the drawing thread.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "content/texpack/tracking.h"

struct TexturedDraw {
  uint16_t page_x, page_y;
  uint8_t mode;
  uint8_t u_min, u_max, v_min, v_max;
  uint16_t clut_x, clut_y;
  const uint16_t* vram;
  uint64_t vram_halfwords;
};

struct DecodedImage {
  std::vector<uint8_t> pixels;
  int32_t width = 0, height = 0;
};

struct CachedImageView {
  const uint8_t* pixels = nullptr;
  uint32_t width = 0, height = 0;
  int32_t stride = 0;
  std::shared_ptr<const DecodedImage> image;
};

struct HashesEntry {
  uint32_t texture_crc = 0, palette_crc = 0;
  std::string png_path;
  std::string value;  // the Hashes.ini value, empty without a line
  uint8_t ambiguous = 0;
};

struct HashesMatch {
  uint32_t texture_crc, palette_crc;
  std::string png_path, value;
  uint64_t upload_id;
  uint16_t upload_width, upload_height;
  uint16_t x, y;
};

struct HashesPackStats {
  std::string root, replacement_folder;
  uint64_t png_files, usable_keys, ambiguous, hashes_entries;
};

struct DecodeSlot {
  int32_t state = 0;  // 0 queued, 1 decoding, 2 ready, 3 failed
  std::string png_path;
  std::shared_ptr<const DecodedImage> image;
  uint64_t bytes = 0, last_use = 0;
};

struct HashesPack {
  std::string root, replacement_folder;
  std::unordered_map<uint64_t, HashesEntry> entries;
  std::unordered_set<uint32_t> replaceable;
  uint32_t identity = 1;
  uint64_t png_files = 0, ambiguous = 0, hashes_entries = 0;
  TextureUploadTracking tracking;

  std::mutex mutex;
  std::condition_variable wake;
  std::unordered_map<uint64_t, DecodeSlot> slots;
  std::deque<uint64_t> queue;
  std::thread worker;
  uint64_t budget = 0x4000000, used = 0, use_tick = 0;
  bool started = false, stop = false;

  ~HashesPack();
};

// A numeric stem "<1-8 hex>-<1-8 hex>"; the key is texture << 32 | palette.
bool hashes_parse_stem(const std::string& stem, uint64_t* key);
// The Hashes.ini table: key -> value, the last line of a key winning.
std::unordered_map<uint64_t, std::string> hashes_parse_ini(const std::string& text);

bool texpack_load_hashes_pack(const char* root, std::unique_ptr<HashesPack>* out_pack, char* message,
                              size_t message_size);
void hashes_pack_stats(const HashesPack* pack, HashesPackStats* out);
int hashes_pack_find(const HashesPack* pack, uint32_t texture_crc, uint32_t palette_crc, HashesEntry* out);
size_t hashes_pack_upload_count(const HashesPack* pack);
uint32_t texpack_pack_identity(const HashesPack* pack);
bool texpack_pack_knows_crc(const HashesPack* pack, uint32_t crc);
int hashes_pack_match(const HashesPack* pack, const TexturedDraw* draw, HashesMatch* out);
int hashes_pack_match_raw(const HashesPack* pack, uint32_t tpage, uint32_t clut_x, uint32_t clut_y, uint8_t u_min,
                          uint8_t u_max, uint8_t v_min, uint8_t v_max, const uint16_t* vram, uint64_t vram_halfwords,
                          HashesMatch* out);
// The palette of a draw: 16 or 256 halfwords (none in 15-bit mode), wrapping at
// the right edge of VRAM.
int texpack_copy_palette(const TexturedDraw& draw, uint16_t palette[256]);

int texpack_decode_start(HashesPack* pack, uint32_t texture_crc, uint32_t palette_crc);
int texpack_decode_fetch(HashesPack* pack, uint32_t texture_crc, uint32_t palette_crc, CachedImageView* view);
void texpack_decode_release(CachedImageView* view);
void hashes_decode_set_budget(HashesPack* pack, uint64_t bytes);
void texpack_decode_stop(HashesPack* pack);
