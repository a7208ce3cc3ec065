/*
 * Declares the in-memory form of such a pack and the functions that fill, name and report on it.
 * Image files and config aliases both end up as ReplacementEntry records in one vector, and three
 * tables lead to positions in it: by upload hash, by page rectangle and hash, and by formatted
 * name. The parsing and hashing helpers are plain functions that need no pack.
 */
#pragma once
// Layout-B texture packs: a folder with "replacements" (images named by the
// texture file-name grammar), "dumps" and an optional config.yaml.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// Identity of a texture as encoded in a file name. Width is in halfwords, x and the sub size are
// in texels. The defaults do not form a valid key, because the sizes are zero.
struct ReplacementKey {
  uint64_t texture_hash = 0, palette_hash = 0;
  uint16_t width = 0, height = 0, x = 0, y = 0, sub_width = 0, sub_height = 0;
  uint8_t is_page = 0, mode = 0, semi_transparent = 0, palette_first = 0, palette_last = 0;
  bool operator==(const ReplacementKey&) const = default;
};

// One image per key; ambiguous is set when a further file with the same key was found, and path
// stays that of the first.
struct ReplacementEntry {
  ReplacementKey key;
  std::string path;
  uint8_t ambiguous = 0;
};

// Entries for one page rectangle, so that a rectangle has to be hashed once to check it against
// all textures stored for it.
struct PageSlot {
  uint32_t x = 0, y = 0, sub_width = 0, sub_height = 0;
  std::unordered_map<uint64_t, std::vector<size_t>> by_hash;
};

// Declaring the names is enough because shared_ptr can hold an incomplete type.
struct TextureIo;
struct TexDumpState;

struct ReplacementPack {
  std::string root, warnings, diagnostic;
  std::string replacements_dir, dumps_dir;
  // Additions go through texpack_index_add, which keeps the tables below in step. Removing or
  // reordering entries would break the stored positions.
  std::vector<ReplacementEntry> entries;
  // The array index is the colour mode, 0 to 2, as in the page table.
  std::unordered_map<uint64_t, std::vector<size_t>> upload_index[3];
  // The map key is the packed rectangle: x, y, sub width and sub height, 16 bits each.
  std::unordered_map<uint64_t, PageSlot> page_index[3];
  std::unordered_map<std::string, size_t> name_index;
  // options of config.yaml
  uint16_t max_vram_write_splits = 0, max_vram_write_coalesce_width = 0, max_vram_write_coalesce_height = 0;
  uint16_t dump_texture_width_threshold = 16, dump_texture_height_threshold = 16;
  uint16_t dump_vram_write_width_threshold = 128, dump_vram_write_height_threshold = 128;
  uint8_t dump_texture_pages = 0, dump_full_texture_pages = 0, dump_texture_force_alpha = 0,
          dump_vram_write_force_alpha = 1, dump_c16_textures = 0, reduce_palette_range = 1,
          convert_copies_to_writes = 0, linear_filter = 0;
  // Both byte limits start at 64 MiB, which is also the most that config.yaml can set.
  uint64_t snapshot_budget = 0x4000000, page_hash_capacity = 256, image_cache_limit = 0x4000000;
  // The second counter is entries with duplicates, not the number of duplicate files.
  uint64_t warning_count = 0, ambiguous_count = 0;
  // The image loads and dump writes of the pack's worker (made on first use;
  // the last holder stops and joins it).
  std::shared_ptr<TextureIo> io;
  // Snapshots, palette records and dump history (made on first use).
  std::shared_ptr<TexDumpState> dump;
};

// The numbers have no initialisers, so create it with {} or let replacement_pack_stats reset it.
struct ReplacementPackStats {
  uint64_t replacements, ambiguous, ignored, dumped_textures, pending_dump_sources, pending_dump_records,
      pending_dump_bytes, decoded_images, decode_evictions, decoded_bytes;
  std::string warnings;
};

bool texpack_load_replacement_pack(const char* root, std::unique_ptr<ReplacementPack>* out, char* error,
                                   size_t error_size);
void replacement_pack_stats(const ReplacementPack* pack, ReplacementPackStats* out);
void replacement_pack_warn(ReplacementPack* pack, const std::string& message);

bool replacement_key_valid(const ReplacementKey& key);
bool texpack_parse_replacement_name(const char* name, ReplacementKey* out);
bool texpack_dump_name(const ReplacementKey* key, char* buffer, size_t size);
std::string replacement_key_name(const ReplacementKey& key);
bool replacement_image_ext_ok(const std::string& path);
const ReplacementEntry* texpack_index_add(ReplacementPack* pack, const ReplacementKey& key, const std::string& path);
// The options and aliases of a config.yaml text (already read and bounded).
void replacement_pack_read_config(ReplacementPack* pack, const std::string& text);

uint64_t texpack_hash_vram(const uint16_t* data, size_t count);
uint64_t texpack_hash_page(const uint16_t* vram, size_t length, uint16_t x, uint16_t y, uint16_t w, uint16_t h);

bool parse_hex64(const std::string& text, uint64_t* out);
bool parse_u16(const std::string& text, uint16_t* out);
bool parse_u32(const std::string& text, uint32_t* out);
bool parse_dims(const std::string& text, uint16_t* w, uint16_t* h);
std::string yaml_trim(const std::string& text);
std::string yaml_scalar(const std::string& text);
bool path_has_drive_root(const std::string& path);
