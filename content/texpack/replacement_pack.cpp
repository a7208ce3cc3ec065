/*
 * Turns a directory of named images into tables that find a replacement by texture hash. The
 * loader collects matching files, sorts them, parses each name into a ReplacementKey and indexes
 * it; config.yaml is read last, so its aliases can only fill keys that no file has taken. Parser
 * and formatter apply the same validity rules, and the formatted name is the identity of a key in
 * name_index. A bad file name or config line becomes a warning, while an exceeded limit fails the
 * load and leaves no pack.
 */
#include "content/texpack/replacement_pack.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "content/texpack/dump_state.h"
#include "content/texpack/texture_io.h"
#include "platform/user_file.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxFiles = 262144;
// Each file adds at most one entry, so within a load only aliases can push the count past this
// limit. The resulting exception becomes a load failure.
constexpr size_t kMaxEntries = 262144;
// Counts every directory entry visited, images or not, which bounds the scan of an unrelated large
// tree.
constexpr uint64_t kMaxScanned = 0x100000;
constexpr uint64_t kConfigMaxBytes = 1048576;
constexpr size_t kConfigMaxLine = 4096;
// Tested before a message is appended, so the text can end up longer than this by one message.
constexpr size_t kWarningsCap = 2047;

const char* const kModeText[3] = {"P4", "P8", "C16"};

void copy_message(char* buffer, size_t size, const std::string& text) {
  if (buffer && size > 0) std::snprintf(buffer, size, "%s", text.c_str());
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool starts_with(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// A 16-bit VRAM word holds four 4-bit or two 8-bit palette indices, or one direct colour.
unsigned texels_per_halfword(uint8_t mode) {
  return mode == 0 ? 4 : mode == 1 ? 2 : 1;
}

// Paths in the order of their elements, each compared as UTF-16 code units.
std::u16string utf16_of(const std::string& utf8) {
  // UTF-16 order differs from byte order above U+FFFF. U+1F600 becomes D83D DE00 and so sorts
  // before U+FF21, although its first UTF-8 byte is the larger one.
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = c;
    size_t n = 1;
    // The length tests keep reads inside the string. A sequence cut off at the end falls to a
    // shorter form or to its bare byte, and the index still advances by at least one.
    if (c >= 0xF0 && i + 3 < utf8.size() + 0) {
      cp = (c & 7u) << 18 | (utf8[i + 1] & 0x3Fu) << 12 | (utf8[i + 2] & 0x3Fu) << 6 | (utf8[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < utf8.size()) {
      cp = (c & 0xFu) << 12 | (utf8[i + 1] & 0x3Fu) << 6 | (utf8[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < utf8.size()) {
      cp = (c & 0x1Fu) << 6 | (utf8[i + 1] & 0x3Fu);
      n = 2;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
    i += n;
  }
  return out;
}

// Comparing element by element keeps the separator out of the order: "a/b" comes before "a-b/c"
// because "a" is less than "a-b", whereas a plain string comparison would put '-' before '/'.
bool path_less(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    const std::u16string ea = utf16_of(ia->string()), eb = utf16_of(ib->string());
    if (ea != eb) return ea < eb;
  }
  // When all shared elements are equal, the shorter path comes first; equal paths are not less, as
  // std::sort requires.
  return ia == a.end() && ib != b.end();
}

// Empty pieces are kept, so "a--b" gives three parts and a stray dash changes the part count that
// the name parser checks.
std::vector<std::string> split_dash(const std::string& s) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    const size_t d = s.find('-', at);
    parts.push_back(s.substr(at, d == std::string::npos ? std::string::npos : d - at));
    if (d == std::string::npos) break;
    at = d + 1;
  }
  return parts;
}

// Compares whole elements, so a name such as "a..b" is not taken for a parent step.
bool has_dotdot(const fs::path& p) {
  for (const fs::path& e : p)
    if (e == "..") return true;
  return false;
}

}  // namespace

bool parse_hex64(const std::string& text, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  size_t digits = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = unsigned(c - 'A' + 10);
    else
      return false;
    // Leading zeros do not count towards the 16 digits, so longer zero-padded text is accepted as
    // long as the value fits in 64 bits. Callers that need a fixed width check the length
    // themselves.
    if (digits || d) ++digits;
    if (digits > 16) return false;
    v = v << 4 | d;
  }
  *out = v;
  return true;
}

bool parse_u32(const std::string& text, uint32_t* out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
    // Testing after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit sum cannot overflow however long the text is.
    if (v > 4294967295ull) return false;
  }
  *out = uint32_t(v);
  return true;
}

bool parse_u16(const std::string& text, uint16_t* out) {
  uint32_t v = 0;
  if (!parse_u32(text, &v) || v > 65535) return false;
  *out = uint16_t(v);
  return true;
}

// Splits at the first 'x'. Text such as "8x8x8" fails because the remainder "8x8" is not all
// digits, and a zero side is refused too.
bool parse_dims(const std::string& text, uint16_t* w, uint16_t* h) {
  const size_t x = text.find('x');
  if (x == std::string::npos) return false;
  uint16_t a = 0, b = 0;
  if (!parse_u16(text.substr(0, x), &a) || !parse_u16(text.substr(x + 1), &b) || a == 0 || b == 0) return false;
  *w = a;
  *h = b;
  return true;
}

std::string yaml_trim(const std::string& text) {
  size_t a = 0, b = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (a < b && blank(text[a])) ++a;
  while (b > a && blank(text[b - 1])) --b;
  return text.substr(a, b - a);
}

std::string yaml_scalar(const std::string& text) {
  const std::string t = yaml_trim(text);
  // Quotes are handled before comments, so "a #b" in quotes keeps its hash. Unquoted, a hash
  // starts a comment only after a space: a #b gives a, while a#b stays whole.
  if (t.size() >= 2 && (t[0] == '"' || t[0] == '\'') && t.back() == t[0]) return t.substr(1, t.size() - 2);
  const size_t hash = t.find(" #");
  if (hash != std::string::npos) return yaml_trim(t.substr(0, hash));
  return t;
}

// Works on the text alone, so Windows drive roots and double-separator roots are recognised on
// every platform, even where std::filesystem sees an ordinary relative name.
bool path_has_drive_root(const std::string& p) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && sep(p[2])) return true;
  return p.size() >= 2 && sep(p[0]) && sep(p[1]);
}

bool replacement_image_ext_ok(const std::string& path) {
  const std::string ext = lower(fs::path(path).extension().string());
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp";
}

// Width and height describe the VRAM area, with width in halfwords, while x, y and the sub size
// are in texels. In mode 0 a width of 64 therefore allows x + sub_width up to 256.
bool replacement_key_valid(const ReplacementKey& k) {
  if (k.is_page > 1 || k.mode > 2 || k.semi_transparent > 1) return false;
  if (k.width < 1 || k.width > 1024 || k.height < 1 || k.height > 512 || k.sub_width < 1 || k.sub_height < 1)
    return false;
  // The sub rectangle has to start and end on whole halfwords, which means multiples of 4 texels
  // in mode 0 and of 2 in mode 1.
  if (k.mode == 0 && (k.x % 4 || k.sub_width % 4)) return false;
  if (k.mode == 1 && (k.x % 2 || k.sub_width % 2)) return false;
  const unsigned t = texels_per_halfword(k.mode);
  if (unsigned(k.x) + k.sub_width > unsigned(k.width) * t || unsigned(k.y) + k.sub_height > k.height) return false;
  if (k.is_page) {
    // These widths in halfwords all make a page of 256 texels: 64 * 4, 128 * 2 and 256 * 1.
    const unsigned page_w = k.mode == 0 ? 64 : k.mode == 1 ? 128 : 256;
    if (k.height != 256 || k.width != page_w || unsigned(k.x) + k.sub_width > 256) return false;
  }
  // Paletted keys need an ordered index range, limited to 16 colours in mode 0. Direct-colour keys
  // must leave the palette fields at zero, so that one texture cannot have several different keys.
  if (k.mode < 2) {
    if (k.palette_first > k.palette_last) return false;
    if (k.mode == 0 && k.palette_last >= 16) return false;
  } else if (k.palette_hash != 0 || k.palette_first != 0 || k.palette_last != 0) {
    return false;
  }
  return true;
}

// Splits the name at dashes into 10 parts for paletted modes or 7 for C16, which lacks the palette
// hash and the palette range. After the hashes, "64x64-0-0-32x32-P0-15" reads as a 64x64 area, sub
// rectangle at 0,0 of 32x32 texels, palette entries 0 to 15. The output is written only when
// everything has passed.
bool texpack_parse_replacement_name(const char* name_text, ReplacementKey* out) {
  if (!name_text || !out) return false;
  std::string name = name_text;
  if (name.size() > 192 || name.find_first_of("/\\") != std::string::npos) return false;
  // The format is judged by the last extension but the name is cut at the first dot. Files that
  // differ only after that dot, such as .png and .webp, thus share one key.
  if (const size_t dot = name.find('.'); dot != std::string::npos) {
    if (!replacement_image_ext_ok(name)) return false;
    name.resize(dot);
  }
  const std::vector<std::string> parts = split_dash(name);
  if (parts.size() != 7 && parts.size() != 10) return false;
  ReplacementKey k;
  if (parts[0] == "texpage")
    k.is_page = 1;
  else if (parts[0] != "texupload")
    return false;
  std::string mode = parts[1];
  // At least one character has to follow ST; a bare "ST" stays as it is and fails the mode tests
  // below.
  if (mode.size() >= 3 && starts_with(mode, "ST")) {
    k.semi_transparent = 1;
    mode = mode.substr(2);
  }
  if (mode == "P4")
    k.mode = 0;
  else if (mode == "P8")
    k.mode = 1;
  else if (mode == "C16")
    k.mode = 2;
  else
    return false;
  if (parts[2].size() != 16 || !parse_hex64(parts[2], &k.texture_hash)) return false;
  // Index of the area size: the optional palette hash shifts it and all later parts by one.
  size_t at = 3;
  if (k.mode == 2) {
    if (parts.size() != 7) return false;
  } else {
    if (parts.size() != 10 || parts[3].size() != 16 || !parse_hex64(parts[3], &k.palette_hash)) return false;
    at = 4;
  }
  if (!parse_dims(parts[at], &k.width, &k.height) || !parse_u16(parts[at + 1], &k.x) ||
      !parse_u16(parts[at + 2], &k.y) || !parse_dims(parts[at + 3], &k.sub_width, &k.sub_height))
    return false;
  if (k.mode < 2) {
    uint32_t first = 0, last = 0;
    if (!starts_with(parts[at + 4], "P") || !parse_u32(parts[at + 4].substr(1), &first) ||
        !parse_u32(parts[at + 5], &last) || first > 255 || last > 255)
      return false;
    k.palette_first = uint8_t(first);
    k.palette_last = uint8_t(last);
  }
  if (!replacement_key_valid(k)) return false;
  *out = k;
  return true;
}

// Inverse of the name parser, without an extension. The validity check also keeps mode within
// kModeText.
bool texpack_dump_name(const ReplacementKey* k, char* buffer, size_t size) {
  if (!k || !buffer || size == 0 || !replacement_key_valid(*k)) return false;
  const char* kind = k->is_page ? "texpage" : "texupload";
  const char* st = k->semi_transparent ? "ST" : "";
  int n;
  if (k->mode < 2)
    n = std::snprintf(buffer, size, "%s-%s%s-%016llX-%016llX-%ux%u-%u-%u-%ux%u-P%u-%u", kind, st, kModeText[k->mode],
                      static_cast<unsigned long long>(k->texture_hash),
                      static_cast<unsigned long long>(k->palette_hash), k->width, k->height, k->x, k->y,
                      k->sub_width, k->sub_height, k->palette_first, k->palette_last);
  else
    n = std::snprintf(buffer, size, "%s-%s%s-%016llX-%ux%u-%u-%u-%ux%u", kind, st, kModeText[2],
                      static_cast<unsigned long long>(k->texture_hash), k->width, k->height, k->x, k->y,
                      k->sub_width, k->sub_height);
  // snprintf returns the length it needed, so a value of size or more means the name was cut off.
  // The buffer then holds a truncated name and the result is false.
  return n >= 0 && size_t(n) < size;
}

// Hashes come out as 16 upper-case digits, so names that differ only in the case of their hex
// digits lead to the same string. An invalid key gives an empty string.
std::string replacement_key_name(const ReplacementKey& key) {
  char buffer[256];
  return texpack_dump_name(&key, buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

// The counter rises even when the text is full, so it stays exact while the joined messages may be
// incomplete.
void replacement_pack_warn(ReplacementPack* pack, const std::string& message) {
  ++pack->warning_count;
  if (pack->warnings.size() > kWarningsCap) return;
  if (!pack->warnings.empty()) pack->warnings += "; ";
  pack->warnings += message;
}

// The first path added for a key is kept. Later ones only mark that entry as ambiguous, and the
// counter rises once per entry however many duplicates follow. The returned pointer refers into
// the entries vector, so the next add may invalidate it.
const ReplacementEntry* texpack_index_add(ReplacementPack* pack, const ReplacementKey& key, const std::string& path) {
  const std::string name = replacement_key_name(key);
  if (auto it = pack->name_index.find(name); it != pack->name_index.end()) {
    ReplacementEntry& e = pack->entries[it->second];
    if (!e.ambiguous) {
      e.ambiguous = 1;
      ++pack->ambiguous_count;
    }
    return &e;
  }
  if (pack->entries.size() >= kMaxEntries) throw std::runtime_error("texture replacement entry limit (262144) exceeded");
  // The tables store positions, not pointers, because the vector moves its elements when it grows.
  // The position is taken before the push_back at the end, which has to stay in step with it.
  const size_t at = pack->entries.size();
  pack->name_index.emplace(name, at);
  if (key.is_page) {
    // Packs four 16-bit values into one 64-bit map key, with x in the top bits and sub_height in
    // the lowest, so different rectangles cannot collide.
    const uint64_t rect = uint64_t(key.x) << 48 | uint64_t(key.y) << 32 | uint64_t(key.sub_width) << 16 | key.sub_height;
    PageSlot& slot = pack->page_index[key.mode][rect];
    slot.x = key.x;
    slot.y = key.y;
    slot.sub_width = key.sub_width;
    slot.sub_height = key.sub_height;
    slot.by_hash[key.texture_hash].push_back(at);
  } else {
    // Only the texture hash is the map key, so one list can hold entries that differ in palette,
    // sub rectangle or transparency.
    pack->upload_index[key.mode][key.texture_hash].push_back(at);
  }
  pack->entries.push_back(ReplacementEntry{key, path, 0});
  return &pack->entries.back();
}

uint64_t texpack_hash_vram(const uint16_t* data, size_t count) {
  // Refused input gives 0, whereas an empty range is valid and gives the XXH3 digest of no data.
  if (count > 0x80000 || (!data && count > 0)) return 0;
  // Placing the state on the stack needs its full definition, which xxhash.h exposes through
  // XXH_STATIC_LINKING_ONLY.
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  uint16_t buffer[1024];
  // Feeds the data in blocks; 2500 halfwords go in as 1024, 1024 and 452. Block size does not
  // affect the result, since XXH3 streaming gives the same digest as hashing in one piece.
  for (size_t at = 0; at < count; at += 1024) {
    const size_t n = std::min<size_t>(1024, count - at);
    std::memcpy(buffer, data + at, n * 2);
    XXH3_64bits_update(&state, buffer, n * 2);
  }
  return XXH3_64bits_digest(&state);
}

uint64_t texpack_hash_page(const uint16_t* vram, size_t length, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
  if (!vram || length < 0x80000 || w == 0 || h == 0 || unsigned(x) + w > 1024 || unsigned(y) + h > 512) return 0;
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  // VRAM rows are 1024 halfwords apart, but only the w halfwords of each row are hashed. The
  // digest is thus that of the rectangle packed without gaps. The bounds test above rules out
  // rectangles that wrap around an edge.
  for (unsigned r = 0; r < h; ++r) XXH3_64bits_update(&state, vram + (size_t(y) + r) * 1024 + x, size_t(w) * 2);
  return XXH3_64bits_digest(&state);
}

// Understands a line-based subset of YAML: top-level "key: value" options and one indented level
// below Aliases. A line that cannot be used adds a warning and reading goes on, so one mistake
// does not discard the other settings.
void replacement_pack_read_config(ReplacementPack* pack, const std::string& text) {
  struct U16Option {
    const char* key;
    uint16_t ReplacementPack::*field;
  };
  static const U16Option kU16[] = {
      {"MaxVRAMWriteSplits", &ReplacementPack::max_vram_write_splits},
      {"MaxVRAMWriteCoalesceWidth", &ReplacementPack::max_vram_write_coalesce_width},
      {"MaxVRAMWriteCoalesceHeight", &ReplacementPack::max_vram_write_coalesce_height},
      {"DumpTextureWidthThreshold", &ReplacementPack::dump_texture_width_threshold},
      {"DumpTextureHeightThreshold", &ReplacementPack::dump_texture_height_threshold},
      {"DumpVRAMWriteWidthThreshold", &ReplacementPack::dump_vram_write_width_threshold},
      {"DumpVRAMWriteHeightThreshold", &ReplacementPack::dump_vram_write_height_threshold},
  };
  struct FlagOption {
    const char* key;
    uint8_t ReplacementPack::*field;
  };
  static const FlagOption kFlags[] = {
      {"DumpTexturePages", &ReplacementPack::dump_texture_pages},
      {"DumpFullTexturePages", &ReplacementPack::dump_full_texture_pages},
      {"DumpTextureForceAlphaChannel", &ReplacementPack::dump_texture_force_alpha},
      {"DumpVRAMWriteForceAlphaChannel", &ReplacementPack::dump_vram_write_force_alpha},
      {"DumpC16Textures", &ReplacementPack::dump_c16_textures},
      {"ReducePaletteRange", &ReplacementPack::reduce_palette_range},
      {"ConvertCopiesToWrites", &ReplacementPack::convert_copies_to_writes},
      {"ReplacementScaleLinearFilter", &ReplacementPack::linear_filter},
  };
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  bool aliases = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& raw = lines[i];
    const std::string line = yaml_trim(raw);
    if (line.empty() || line[0] == '#') continue;
    // Comes after the skip of blank and comment lines, so a very long comment causes no warning.
    if (raw.size() > kConfigMaxLine) {
      replacement_pack_warn(pack, "oversized config.yaml line");
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      replacement_pack_warn(pack, "unsupported config.yaml syntax");
      continue;
    }
    const std::string key = yaml_scalar(line.substr(0, colon));
    std::string value = yaml_scalar(line.substr(colon + 1));
    // Indentation is only visible in the raw line, because the trimmed copy has lost it. The
    // amount does not matter here; any leading space or tab makes the line nested.
    if (raw[0] == ' ' || raw[0] == '\t') {
      if (!aliases) {
        replacement_pack_warn(pack, "unsupported nested config.yaml option: " + key);
        continue;
      }
      ReplacementKey k;
      if (!texpack_parse_replacement_name(key.c_str(), &k)) {
        replacement_pack_warn(pack, "invalid alias key");
        continue;
      }
      // A block scalar is accepted with a single content line, indented by at least 4 characters.
      // That line is consumed by advancing i, or the loop would read the path as an option of its
      // own.
      if (value == "|" || value == "|-" || value == ">" || value == ">-") {
        const size_t ind = i + 1 < lines.size() ? lines[i + 1].find_first_not_of(" \t") : std::string::npos;
        if (i + 1 >= lines.size() || ind == std::string::npos || ind <= 3) {
          replacement_pack_warn(pack, "unsupported alias block");
          continue;
        }
        value = yaml_trim(lines[++i]);
      }
      const fs::path rel(value);
      // The target has to be a relative image path without parent steps. Backslash and drive forms
      // are tested as text because std::filesystem treats them as ordinary characters on POSIX
      // systems.
      if (value.empty() || rel.has_root_name() || rel.has_root_directory() || path_has_drive_root(value) ||
          value[0] == '\\' || (value.size() >= 2 && value[1] == ':') || has_dotdot(rel) ||
          value.find("\\..") != std::string::npos || starts_with(value, "..\\") || !replacement_image_ext_ok(value)) {
        replacement_pack_warn(pack, "unsupported alias path");
        continue;
      }
      const fs::path target = fs::path(pack->replacements_dir) / rel;
      std::error_code ec;
      if (!fs::exists(target, ec) || ec) {
        replacement_pack_warn(pack, "alias target missing");
        continue;
      }
      // A key that is already indexed wins over the alias. Without this test, texpack_index_add
      // would mark the existing entry as ambiguous.
      if (!pack->name_index.count(replacement_key_name(k))) texpack_index_add(pack, k, target.string());
      continue;
    }
    if (key == "Aliases") {
      aliases = true;
      continue;
    }
    // The first top-level line other than Aliases ends the alias section, so indented lines after
    // it get a warning.
    aliases = false;
    bool known = false;
    for (const U16Option& o : kU16)
      if (key == o.key) {
        known = true;
        uint16_t v = 0;
        // An unreadable value leaves the field at its previous setting.
        if (parse_u16(value, &v))
          pack->*o.field = v;
        else
          replacement_pack_warn(pack, "invalid config.yaml integer: " + key);
      }
    for (const FlagOption& o : kFlags)
      if (key == o.key) {
        known = true;
        const std::string v = lower(value);
        if (v == "1" || v == "on" || v == "yes" || v == "true")
          pack->*o.field = 1;
        else if (v == "0" || v == "no" || v == "off" || v == "false")
          pack->*o.field = 0;
        else
          replacement_pack_warn(pack, "invalid config.yaml boolean: " + key);
      }
    if (key == "MaxHashCacheEntries" || key == "MaxHashCacheVRAMUsageMB" || key == "MaxReplacementCacheVRAMUsage") {
      known = true;
      uint32_t v = 0;
      if (!parse_u32(value, &v)) {
        replacement_pack_warn(pack, "invalid config.yaml cache limit: " + key);
      } else if (key == "MaxHashCacheEntries") {
        // Larger values are cut to 4096 without a warning.
        pack->page_hash_capacity = std::min<uint32_t>(v, 4096);
      } else {
        // The value is in MiB with a ceiling of 64 MiB: 32 gives 33554432 bytes, while 64 or more
        // gives 0x4000000. Testing before the shift avoids handling huge products.
        const uint64_t bytes = v < 64 ? uint64_t(v) << 20 : 0x4000000;
        (key == "MaxHashCacheVRAMUsageMB" ? pack->snapshot_budget : pack->image_cache_limit) = bytes;
      }
    }
    if (!known) replacement_pack_warn(pack, "unsupported config.yaml option: " + key);
  }
}

bool texpack_load_replacement_pack(const char* root_text, std::unique_ptr<ReplacementPack>* out, char* error,
                                   size_t error_size) {
  if (!out || !root_text || !root_text[0]) {
    copy_message(error, error_size, "texture pack root is unset");
    return false;
  }
  // Any earlier pack is dropped before loading starts, so a failed load leaves the output null.
  out->reset();
  try {
    auto pack = std::make_unique<ReplacementPack>();
    std::error_code ec;
    fs::path root = fs::absolute(root_text, ec);
    if (ec) {
      copy_message(error, error_size, "texture pack root is not a directory");
      return false;
    }
    root = root.lexically_normal();
    // A trailing separator leaves an empty last element after normalising. Dropping it lets the
    // filename test below see the real directory name.
    if (root.has_filename() == false && root.has_parent_path()) root = root.parent_path();
    if (fs::exists(root, ec) && !fs::is_directory(root, ec)) {
      copy_message(error, error_size, "texture pack root is not a directory");
      return false;
    }
    fs::path replacements = root / "replacements";
    // The root may also name the replacements folder itself. Its parent then becomes the root, and
    // dumps and config.yaml are looked for there.
    if (lower(root.filename().string()) == "replacements") {
      replacements = root;
      root = root.parent_path();
    }
    pack->root = root.string();
    pack->replacements_dir = replacements.string();
    pack->dumps_dir = (root / "dumps").string();

    std::vector<fs::path> files;
    ec.clear();
    const bool is_dir = fs::is_directory(replacements, ec);
    // A missing replacements folder is no error: the pack loads without files and may still take
    // options from config.yaml.
    if (!is_dir && ec && ec != std::errc::no_such_file_or_directory) {
      copy_message(error, error_size, "cannot inspect replacement directory: " + ec.message());
      return false;
    }
    if (is_dir) {
      uint64_t visited = 0;
      fs::recursive_directory_iterator it(replacements, fs::directory_options::skip_permission_denied, ec), end;
      if (ec) {
        copy_message(error, error_size, "cannot scan replacement directory: " + ec.message());
        return false;
      }
      for (; it != end; it.increment(ec)) {
        if (ec) {
          copy_message(error, error_size, "cannot scan replacement directory: " + ec.message());
          return false;
        }
        if (++visited > kMaxScanned) {
          copy_message(error, error_size, "texture replacement directory scan limit exceeded");
          return false;
        }
        std::error_code tec;
        // Reads the entry without following links, so a symbolic link is not a regular file here
        // and is passed over.
        const fs::file_status st = it->symlink_status(tec);
        if (tec) {
          copy_message(error, error_size, "cannot scan replacement directory: " + tec.message());
          return false;
        }
        // Depth counts from 0 for direct children. At depth 16 directories are no longer entered,
        // but a regular file found there is still considered.
        if (it.depth() >= 16) {
          replacement_pack_warn(pack.get(), "replacement nesting exceeds 16 levels");
          if (fs::is_directory(st)) it.disable_recursion_pending();
        }
        if (!fs::is_regular_file(st)) continue;
        const std::string name = it->path().filename().string();
        // Names starting with vram-write- pass this filter although the parser knows no such kind,
        // so they show up as warnings. Unrelated files are skipped silently.
        if (!starts_with(name, "texupload-") && !starts_with(name, "texpage-") && !starts_with(name, "vram-write-"))
          continue;
        if (!replacement_image_ext_ok(name)) {
          replacement_pack_warn(pack.get(), "unsupported replacement image format");
          continue;
        }
        if (files.size() >= kMaxFiles) {
          copy_message(error, error_size, "texture replacement file limit (262144) exceeded");
          return false;
        }
        files.push_back(it->path());
      }
    }
    // Directory iteration order is unspecified. Sorting fixes the entry order and decides which of
    // several files with the same key keeps its path.
    std::sort(files.begin(), files.end(), path_less);
    for (const fs::path& f : files) {
      ReplacementKey key;
      if (texpack_parse_replacement_name(f.filename().string().c_str(), &key))
        texpack_index_add(pack.get(), key, f.string());
      else
        replacement_pack_warn(pack.get(), "invalid or unsupported replacement filename");
    }
    const fs::path config = root / "config.yaml";
    ec.clear();
    const fs::file_status st = fs::status(config, ec);
    if (!ec && fs::exists(st)) {
      const UserFile file = user_file_read(config, kConfigMaxBytes);
      if (file.status == UserFileStatus::too_large || file.status == UserFileStatus::not_regular)
        replacement_pack_warn(pack.get(), "config.yaml exceeds 1 MiB");
      else if (file.status == UserFileStatus::ok)
        replacement_pack_read_config(pack.get(), file.data);
    }
    *out = std::move(pack);
    return true;
  } catch (const std::exception& e) {
    // Reached for the entry limit as well as for failed allocations and filesystem errors that
    // throw.
    copy_message(error, error_size, e.what()[0] ? e.what() : "texture pack allocation failed");
    out->reset();
    return false;
  }
}

void replacement_pack_stats(const ReplacementPack* pack, ReplacementPackStats* out) {
  if (!out) return;
  *out = ReplacementPackStats{};
  if (!pack) return;
  // Ambiguous entries are left out: 10 entries of which 2 are ambiguous count as 8 replacements.
  out->replacements = pack->entries.size() - pack->ambiguous_count;
  out->ambiguous = pack->ambiguous_count;
  out->ignored = pack->warning_count;
  out->warnings = pack->warnings;
  if (pack->dump) {
    out->dumped_textures = pack->dump->dumps_queued;
    out->pending_dump_bytes = pack->dump->pending_bytes;
    // Only sources that are dirty and have records count as pending, though pending_bytes above is
    // taken over as it stands.
    for (const auto& src : pack->dump->pending)
      if (src->dirty && !src->records.empty()) {
        ++out->pending_dump_sources;
        out->pending_dump_records += src->records.size();
      }
  }
  if (pack->io) {
    // Holding the lock over all three reads makes them describe the same moment.
    std::lock_guard lock(pack->io->lock);
    out->decoded_images = pack->io->decoded_images;
    out->decode_evictions = pack->io->decode_evictions;
    out->decoded_bytes = pack->io->decoded_bytes;
  }
}
