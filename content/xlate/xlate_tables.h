#pragma once
// The translation layer's own services beside content/xlate.h: the text
// conversions, the table reload and a summary of what is loaded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// 64-bit FNV-1a of the bytes with the translation tables' own offset basis.
uint64_t xlate_string_hash(const uint8_t* bytes, size_t length);
// Two hexadecimal digits a byte; any other character makes the whole text
// decode to nothing; a last unpaired digit is ignored.
std::vector<uint8_t> xlate_hex_decode(const std::string& text);
// The same bytes taken in pairs as little-endian texels; an odd byte count
// gives none.
std::vector<uint16_t> xlate_hex_decode_u16(const std::string& text);
// The full-width Shift-JIS code of an ASCII character (0x8140 for any the
// table does not hold).
uint16_t xlate_ascii_to_sjis(uint32_t c);

// Loads the tables again when the language (PSX_LANG first) changes.
void xlate_reload(const char* language);
// The work of xlate_on_vram_upload, which lives in a file of its own so
// that a test recording the GPU's calls can stand in for exactly it.
void xlate_patch_upload(int x, int y, int w, int h);
// Applies the VRAM patches inside the rectangle (all of them with force);
// the number applied.
int xlate_apply_vram_patches(int x, int y, int w, int h, int force);

struct XlateSummary {
  size_t entries, glyph_labels, vram_patches, inplace_messages, separators, files, captured;
  bool apply, capture;
  uint64_t calls, hits;
  std::string language, folder;
};
XlateSummary xlate_summary();

// The debug back end: the argument ("stats" when null; "glyph", "reload",
// "vpatch", "todo" or anything else for every captured string) answered as
// JSON text into out; the characters written.
int xlate(const char* argument, char* out, int size);
