// In-game text translation: strings the game prints are swapped at function
// entry for translated full-width Shift-JIS text written below the guest
// stack; texts at fixed addresses are patched in RAM once their source bytes
// appear; text drawn into VRAM by uploads is patched right after the upload.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <toml.hpp>
#include <unordered_map>
#include <vector>

#include "core/hooks/translation.h"
#include "content/xlate/xlate_tables.h"
#include "config/cfg_readers.h"
#include "core/bus.h"
#include "core/env.h"
#include "core/pages.h"
#include "core/hooks/diagnostics.h"
#include "gpu/backend.h"
#include "include/psx_runtime.h"
#include "platform/user_file.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kHashBasis = 0x14650fb0739d0383ull;
constexpr uint64_t kHashPrime = 0x100000001b3ull;
constexpr size_t kCaptureMax = 60000;
constexpr uint32_t kSpanEnd = 0x800000;  // texts live in the first 8 MiB
// Counted down from the stack pointer rounded to 8. The first text with its terminator takes at
// most 514 bytes, so it ends at least 0x6fe bytes below that pointer.
constexpr uint32_t kScratchBelowStack = 0x900;
// Each further translation of one call goes this far below the previous
// one: room for 512 bytes of text and its terminator.
constexpr uint32_t kScratchStep = 0x208;
// Covers a full text of 512 bytes and a two-byte terminator, so a pointer into the middle of an
// earlier output is recognised too.
constexpr uint32_t kRecentSpan = 516;

// The scanner reports just NUL or FFFF; none comes from a table. It matters for in-place texts,
// which then get neither padding nor terminator, while the print hook still ends such a text with
// a zero byte.
enum Term : uint32_t { kTermNone = 0, kTermNul = 1, kTermFFFF = 2 };

struct XlateEntry {
  std::string text;
  uint32_t term = kTermNul;
};
// width is the room in bytes, not characters, and is at least the length of source.
struct GlyphLabel {
  uint32_t addr = 0, width = 0;
  std::vector<uint8_t> source;
  std::string text;
  bool patched = false;
};
struct InplaceMessage {
  uint32_t addr = 0;
  std::vector<uint8_t> source;
  std::string text;
  uint32_t term = kTermNul;
  bool patched = false;
};
struct MessageSeparator {
  uint32_t addr = 0;
  bool done = false;
};
// source and replacement each hold w * h texels, row by row; loading rejects other sizes, so the
// loops that use them need no bounds check.
struct VramPatch {
  int x = 0, y = 0, w = 0, h = 0;
  std::vector<uint16_t> source, replacement;
  uint64_t applied = 0;
};
// Keyed by the hash of the whole string, although bytes keeps just its beginning; full_length
// tells how long it was.
struct CapturedString {
  std::vector<uint8_t> bytes;  // at most 96
  uint16_t full_length = 0;
  uint32_t addr = 0, pc = 0, ra = 0, frame = 0;
  uint64_t count = 1;
  uint32_t term = kTermNul;
  bool known = false;
};

// The mutex guards the tables, pending counts, language and folder. It is not recursive, so
// helpers that take this struct mostly expect the caller to hold it; capture() is the exception
// and locks for itself.
struct XlateTables {
  std::mutex mutex;
  std::unordered_map<uint64_t, XlateEntry> entries;
  std::unordered_map<uint64_t, CapturedString> captures;
  std::vector<GlyphLabel> glyph_labels;
  std::vector<VramPatch> vram_patches;
  std::vector<InplaceMessage> inplace;
  std::vector<MessageSeparator> separators;
  std::string language = "en", folder;
  // Atomic so that the print hook can test them without taking the mutex.
  std::atomic<uint8_t> capture{0}, apply{0};
  std::atomic<uint64_t> calls{0}, hits{0};
  int32_t glyph_pending = 0, inplace_pending = 0, separator_pending = 0, vram_patch_count = 0;
  size_t files = 0, entry_count = 0;
  uint32_t recent[32] = {};
  std::atomic<uint32_t> recent_index{0};
};

XlateTables g_xlate;
int32_t g_le_switch = ENV_UNREAD, g_allow_nul_switch = ENV_UNREAD;

// True when the address lies in the first 8 MiB of its segment, whatever the top three bits say:
// 0x80012340 passes, 0x1f801000 does not. Address 0 minus 1 fails as well, which the look-behind
// in capture() relies on.
bool usable(uint32_t a) {
  return (a & 0x1f800000u) == 0;
}

// Drops the segment bits and folds the address into RAM. Callers go byte by byte through this, so
// a range crossing the end of RAM wraps instead of leaving the buffer.
uint8_t* ram_at(uint8_t* ram, uint32_t a) {
  return ram + (a & 0x1fffffffu & g_ram_mask);
}

bool ram_holds(uint8_t* ram, uint32_t addr, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i)
    if (*ram_at(ram, addr + uint32_t(i)) != bytes[i]) return false;
  return true;
}

void ram_write(uint8_t* ram, uint32_t addr, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) *ram_at(ram, addr + uint32_t(i)) = bytes[i];
}

// The callee gets one contiguous host range, so a range that would run past the end of RAM is not
// passed on.
void tell_code_image(uint8_t* ram, uint32_t addr, size_t length) {
  const uint32_t phys = addr & 0x1fffffffu & g_ram_mask;
  if (phys + length <= g_ram_mask + 1ull) xlate_text_image_patch(phys, ram + phys, uint32_t(length));
}

// The text's characters folded to ASCII: full-width forms to their ASCII
// twins, anything else outside ASCII to a space.
std::vector<uint32_t> ascii_chars(const std::string& text) {
  std::vector<uint32_t> out;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    uint32_t cp;
    const uint8_t b = p[i];
    if (b < 0x80) {
      cp = b;
      i += 1;
    } else if (b >= 0xC0 && b <= 0xDF && i + 1 < n) {
      cp = uint32_t(b & 0x1F) << 6 | (p[i + 1] & 0x3F);
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF && i + 2 < n) {
      // The full-width A, bytes EF BC A1, gives 0xFF21 here and becomes 0x41 below.
      cp = uint32_t(b & 0x0F) << 12 | uint32_t(p[i + 1] & 0x3F) << 6 | (p[i + 2] & 0x3F);
      i += 3;
    } else {
      // Stray continuation bytes, cut-off sequences and leads from 0xF0 up land here one byte at a
      // time, so a four-byte character turns into four spaces.
      cp = 0x20;
      i += 1;
    }
    if (cp >= 0xFF01 && cp <= 0xFF5E)
      cp -= 0xFEE0;
    else if (cp == 0x3000 || cp >= 0x7F)
      cp = 0x20;
    out.push_back(cp);
  }
  return out;
}

// The full-width space 0x8140 becomes 40 81 with the low byte first, otherwise 81 40. Labels and
// in-place texts use the first form, matching their padding bytes.
void put_code(std::vector<uint8_t>* out, uint16_t code, bool low_first) {
  if (low_first) {
    out->push_back(uint8_t(code));
    out->push_back(uint8_t(code >> 8));
  } else {
    out->push_back(uint8_t(code >> 8));
    out->push_back(uint8_t(code));
  }
}

enum class Writer { hook, inplace, label };

// The game text of a translation: full-width codes, with the line controls
// each writer knows.
std::vector<uint8_t> convert(const std::string& text, Writer who, bool low_first, uint32_t term) {
  std::vector<uint8_t> out;
  for (uint32_t c : ascii_chars(text)) {
    // For labels these characters fall through to the code table, where they become full-width
    // spaces.
    if (who != Writer::label) {
      if (c == 0x0D) {
        // Control codes are fixed byte pairs; low_first does not affect them.
        out.insert(out.end(), {0x10, 0xFC});
        continue;
      }
      if (c == 0x0C) {
        out.insert(out.end(), {0x30, 0xFC});
        continue;
      }
      if (c == 0x0A) {
        // In a hooked text with another terminator the line feed is dropped, not replaced.
        if (who == Writer::inplace || term == kTermFFFF) out.insert(out.end(), {0xFE, 0xFF});
        continue;
      }
    }
    put_code(&out, xlate_ascii_to_sjis(c), low_first);
  }
  return out;
}

// Any unknown word counts as nul.
uint32_t term_kind(const std::string& text) {
  if (text == "ffff" || text == "FFFF") return kTermFFFF;
  if (text == "none") return kTermNone;
  return kTermNul;
}

std::string text_for(const toml::value& e, const std::string& language, const std::string& suffix = "") {
  const std::string key = language + suffix;
  // A key that is present but empty gives an empty text with no fallback to English, so callers
  // skip that element.
  if (e.contains(key)) return toml::find_or<std::string>(e, key, std::string());
  return toml::find_or<std::string>(e, "en" + suffix, std::string());
}

// The tables of one element array; elements that are no table are skipped.
std::vector<const toml::value*> tables_of(const toml::value& root, const char* name) {
  // The pointers lead into root, which must outlive the list.
  std::vector<const toml::value*> out;
  if (!root.contains(name)) return out;
  const toml::value& v = root.at(name);
  if (!v.is_array()) return out;
  for (const toml::value& e : v.as_array())
    if (e.is_table()) out.push_back(&e);
  return out;
}

void load_file(XlateTables& t, const toml::value& root, bool refused) {
  for (const toml::value* e : tables_of(root, "entry")) {
    const std::vector<uint8_t> source = xlate_hex_decode(toml::find_or<std::string>(*e, "src_hex", std::string()));
    if (source.empty()) continue;
    const std::string text = text_for(*e, t.language);
    if (text.empty()) continue;
    const uint32_t term = term_kind(toml::find_or<std::string>(*e, "term", std::string("nul")));
    const auto ram_addr = toml::find_or<int64_t>(*e, "ram_addr", 0);
    if (ram_addr != 0) t.inplace.push_back({uint32_t(ram_addr), source, text, term, false});
    // Entries are keyed by content, so the last one read for the same source wins. entry_count
    // still counts both, and so does the in-place list when each has an address.
    t.entries[xlate_string_hash(source.data(), source.size())] = {text, term};
    ++t.entry_count;
  }
  // With the language refused, entries are still read so that captures can be marked as known; the
  // apply flag stays off, so nothing is replaced.
  if (refused) return;
  for (const toml::value* e : tables_of(root, "glyph_label")) {
    if (!e->contains("addr") || !e->contains("src_hex")) continue;
    const auto addr = toml::find_or<int64_t>(*e, "addr", 0);
    const std::vector<uint8_t> source = xlate_hex_decode(toml::find_or<std::string>(*e, "src_hex", std::string()));
    const std::string text = text_for(*e, t.language);
    const auto width = toml::find_or<int64_t>(*e, "width", int64_t(source.size()));
    // A missing width defaults to the source length.
    if (addr == 0 || source.empty() || text.empty() || width <= 0 || uint64_t(width) < source.size()) continue;
    t.glyph_labels.push_back({uint32_t(addr), uint32_t(width), source, text, false});
  }
  for (const toml::value* e : tables_of(root, "vram_patch")) {
    VramPatch p;
    p.x = int(toml::find_or<int64_t>(*e, "x", -1));
    p.y = int(toml::find_or<int64_t>(*e, "y", -1));
    p.w = int(toml::find_or<int64_t>(*e, "w", 0));
    p.h = int(toml::find_or<int64_t>(*e, "h", 0));
    // A missing x or y reads as -1 and is refused here. A patch may not wrap around a VRAM edge.
    if (p.x < 0 || p.y < 0 || p.w <= 0 || p.h <= 0 || p.x + p.w > 1024 || p.y + p.h > 512) continue;
    p.source = xlate_hex_decode_u16(toml::find_or<std::string>(*e, "src_hex", std::string()));
    p.replacement = xlate_hex_decode_u16(text_for(*e, t.language, "_hex"));
    const size_t texels = size_t(p.w) * size_t(p.h);
    if (p.source.size() != texels || p.replacement.size() != texels) continue;
    t.vram_patches.push_back(std::move(p));
  }
  for (const toml::value* e : tables_of(root, "msg_sep")) {
    const auto addr = toml::find_or<int64_t>(*e, "addr", 0);
    if (addr != 0) t.separators.push_back({uint32_t(addr), false});
  }
}

// Rebuilds every table from the files; the caller holds the mutex.
void xlate_load(XlateTables& t) {
  t.entries.clear();
  t.glyph_labels.clear();
  t.vram_patches.clear();
  t.inplace.clear();
  t.separators.clear();
  t.glyph_pending = t.inplace_pending = t.separator_pending = t.vram_patch_count = 0;
  t.files = t.entry_count = 0;
  // Captures outlive a reload; just their known marks are worked out again, at the end, against
  // the new entries.
  for (auto& [hash, c] : t.captures) c.known = false;
  std::error_code ec;
  if (t.folder.empty() || !fs::is_directory(t.folder, ec)) {
    t.apply.store(0);
    return;
  }
  const bool refused = t.language.empty() || t.language == "off" || t.language == "jp";
  // Sorted bytewise, so which file is read later (and wins) does not depend
  // on the order the directory happens to list them in.
  std::vector<std::string> names;
  // The error_code forms keep a failing directory from throwing; names read up to that point are
  // still used.
  for (fs::directory_iterator it(t.folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".toml" && it->is_regular_file(ec)) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const fs::path path = fs::path(t.folder) / name;
    // One unreadable file is reported and skipped, and the remaining files still load.
    try {
      // Through the config reader: it refuses bytes that are not UTF-8 and
      // nesting too deep before the TOML library reads past its buffer on them.
      const toml::value root = cfg_parse_toml_file(path);
      load_file(t, root, refused);
      ++t.files;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[xlate] skipped %s: %s\n", printable_text(path.string()).c_str(),
                   printable_text(e.what(), true).c_str());
    }
  }
  // Everything starts as pending. After a reload, a text already translated in RAM stays pending
  // until the game brings its source bytes back.
  t.glyph_pending = int32_t(t.glyph_labels.size());
  t.inplace_pending = int32_t(t.inplace.size());
  t.separator_pending = int32_t(t.separators.size());
  t.vram_patch_count = int32_t(t.vram_patches.size());
  const bool any = !t.entries.empty() || !t.glyph_labels.empty() || !t.vram_patches.empty() || !t.inplace.empty() ||
                   !t.separators.empty();
  t.apply.store(!refused && any ? 1 : 0);
  for (auto& [hash, c] : t.captures) c.known = t.entries.count(hash) != 0;
  std::fprintf(stderr,
               "[xlate] loaded %zu entries + %zu glyph-labels + %zu vram-patches + %zu msg-inplace from %zu file(s) in "
               "%s (lang=%s apply=%s)\n",
               t.entry_count, t.glyph_labels.size(), t.vram_patches.size(), t.inplace.size(), t.files,
               t.folder.c_str(), t.language.c_str(), t.apply.load() ? "on" : "off");
}

void patch_glyph_labels(XlateTables& t, uint8_t* ram) {
  int32_t pending = 0;
  for (GlyphLabel& g : t.glyph_labels) {
    if (g.patched) continue;
    // Characters take two bytes, so an odd last byte is left alone: width 7 gives room 6, three
    // characters.
    const uint32_t room = g.width & ~1u;
    // The source bytes are not there yet, or the range is unusable; the label counts as pending
    // and is tried again on a later pass.
    if (!usable(g.addr) || !usable(g.addr + g.width - 1) || g.source.size() > g.width ||
        !ram_holds(ram, g.addr, g.source) || room == 0) {
      ++pending;
      continue;
    }
    std::vector<uint8_t> out;
    for (uint32_t c : ascii_chars(g.text)) {
      // Text beyond the room is cut at a whole character, and shorter text is filled with
      // full-width spaces so that no source characters remain visible.
      if (out.size() + 2 > room) break;
      put_code(&out, xlate_ascii_to_sjis(c), true);
    }
    while (out.size() + 2 <= room) out.insert(out.end(), {0x40, 0x81});
    ram_write(ram, g.addr, out);
    tell_code_image(ram, g.addr, out.size());
    g.patched = true;
  }
  t.glyph_pending = pending;
}

void patch_inplace(XlateTables& t, uint8_t* ram) {
  int32_t pending = 0;
  for (InplaceMessage& m : t.inplace) {
    if (m.patched || m.source.empty()) continue;
    const uint32_t len = uint32_t(m.source.size());
    if (!usable(m.addr) || !usable(m.addr + len - 1) || !ram_holds(ram, m.addr, m.source)) {
      ++pending;
      continue;
    }
    // Set before the conversion, so a text that converts to nothing is finished as well and not
    // retried.
    m.patched = true;
    // Cut in two-byte steps until it fits: 8 bytes into a source of 5 go to 6, then 4.
    std::vector<uint8_t> out = convert(m.text, Writer::inplace, true, m.term);
    while (out.size() > len) out.resize(out.size() >= 2 ? out.size() - 2 : 0);
    if (out.empty()) continue;
    // Without a terminator the rest of the source is left in place; otherwise full-width spaces
    // cover it.
    if (m.term != kTermNone)
      while (out.size() + 2 <= len) out.insert(out.end(), {0x40, 0x81});
    ram_write(ram, m.addr, out);
    // The terminator follows the text and its padding. With an even source length that is the
    // first byte after the source.
    const uint32_t end = m.addr + uint32_t(out.size());
    if (m.term == kTermNul) *ram_at(ram, end) = 0;
    if (m.term == kTermFFFF && usable(end + 1)) ram_write(ram, end, {0xFF, 0xFF});
    // The two extra bytes cover the longer terminator, whichever was written.
    tell_code_image(ram, m.addr, out.size() + 2);
  }
  t.inplace_pending = pending;
}

void patch_separators(XlateTables& t, uint8_t* ram) {
  int32_t pending = 0;
  for (MessageSeparator& s : t.separators) {
    if (s.done) continue;
    // Just a full-width space stored low byte first is turned into the FFFF terminator; until one
    // appears at the address, the separator stays pending.
    if (usable(s.addr) && usable(s.addr + 1) && *ram_at(ram, s.addr) == 0x40 && *ram_at(ram, s.addr + 1) == 0x81) {
      ram_write(ram, s.addr, {0xFF, 0xFF});
      tell_code_image(ram, s.addr, 2);
      s.done = true;
    } else {
      ++pending;
    }
  }
  t.separator_pending = pending;
}

// First-byte ranges of two-byte Shift-JIS characters. 0xA1 to 0xDF between them are single-byte
// half-width katakana.
bool lead_byte(uint8_t b) {
  return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}
// 0x7F is no valid second byte. Many second bytes fall in the ASCII range, so they must be read
// together with their first byte.
bool trail_byte(uint8_t b) {
  return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC);
}

struct Scanned {
  // The string's bytes without its terminator (at most 511, or 512 when a
  // two-byte character ends at the limit).
  uint8_t bytes[514];
  uint32_t length = 0;
  uint32_t term = kTermNul;
  int wide = 0, visible = 0;
  bool control = false;  // a byte below 0x20 other than 0x0A and 0x10 outside the two-byte characters
};

// The string at h, up to its terminator; false when it runs past 511 bytes.
bool scan(uint8_t* ram, uint32_t h, Scanned* s) {
  for (uint32_t i = 0;; ++i) {
    const uint32_t a = h + i;
    if (i >= 512) return false;
    // The end of the text area ends the string like a NUL would.
    if (((a & 0x1fffffffu) >= kSpanEnd)) return true;
    const uint8_t b = *ram_at(ram, a);
    if (b == 0) return true;
    // A single 0xFF is no terminator; it is stored as an ordinary byte and not counted as visible.
    if (b == 0xFF && (((a + 1) & 0x1fffffffu) < kSpanEnd) && *ram_at(ram, a + 1) == 0xFF) {
      s->term = kTermFFFF;
      return true;
    }
    if (lead_byte(b) && ((a + 1) & 0x1fffffffu) < kSpanEnd && trail_byte(*ram_at(ram, a + 1)) &&
        *ram_at(ram, a + 1) != 0) {
      // A pair starting at offset 511 fills bytes[511] and bytes[512], which the 514-byte array
      // has room for; the next round then gives up.
      s->bytes[s->length++] = b;
      s->bytes[s->length++] = *ram_at(ram, a + 1);
      ++s->wide;
      ++s->visible;
      // Steps over the second byte, so it is not judged as a character of its own.
      ++i;
      continue;
    }
    if ((b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xDF)) ++s->visible;
    if (b < 0x20 && b != 0x0A && b != 0x10) s->control = true;
    s->bytes[s->length++] = b;
  }
}

// Filters binary data that happens to form valid pairs. k counts leads 0x82 and 0x83, m the wider
// range of plausible leads.
bool looks_japanese(const Scanned& s) {
  int k = 0, m = 0, wide = 0;
  for (size_t i = 0; i + 1 < s.length; ++i) {
    const uint8_t lead = s.bytes[i], trail = s.bytes[i + 1];
    if (!lead_byte(lead) || !trail_byte(trail)) continue;
    ++wide;
    if ((lead == 0x82 && trail >= 0x4F) || lead == 0x83) ++k;
    if ((lead >= 0x81 && lead <= 0x83) || (lead >= 0x88 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xEA)) ++m;
    ++i;
  }
  // At least two k pairs, four fifths of all pairs plausible, and plausible pairs filling half the
  // bytes: in a 20-byte string 5 such pairs suffice (4 * 5 = 20), 4 do not.
  return k >= 2 && wide >= 1 && 5 * m >= 4 * wide && 4 * size_t(m) >= s.length;
}

void capture(XlateTables& t, uint8_t* ram, uint32_t h, const Scanned& s, uint64_t hash, CpuContext* ctx,
             uint32_t pc) {
  if (s.length < 4) return;
  // Accepts a string only where one can begin: after a NUL, after FF FF, or at the start of the
  // usable area. Pointers into the middle of a string are thus not recorded as strings of their
  // own.
  const bool starts = !usable(h - 1) || *ram_at(ram, h - 1) == 0 ||
                      (*ram_at(ram, h - 1) == 0xFF && usable(h - 2) && *ram_at(ram, h - 2) == 0xFF);
  if (!starts || !looks_japanese(s)) return;
  // Taken after the cheaper tests. The print hook must not hold the mutex when it calls this.
  std::lock_guard lock(t.mutex);
  auto it = t.captures.find(hash);
  if (it != t.captures.end()) {
    ++it->second.count;
    // A repeat updates where the string was last seen; bytes and frame stay those of the first
    // sighting.
    it->second.addr = h;
    it->second.pc = pc;
    it->second.ra = ctx->gpr[31];
    return;
  }
  // A full table takes no new strings but goes on counting the known ones.
  if (t.captures.size() >= kCaptureMax) return;
  CapturedString c;
  c.bytes.assign(s.bytes, s.bytes + std::min<uint32_t>(s.length, 96));
  c.full_length = uint16_t(s.length);
  c.addr = h;
  c.pc = pc;
  c.ra = ctx->gpr[31];
  c.frame = uint32_t(g_frame_counter);
  c.term = s.term;
  c.known = t.entries.count(hash) != 0;
  t.captures.emplace(hash, std::move(c));
}

bool recent_output(const XlateTables& t, uint32_t h) {
  // Zero marks an unused slot. Testing h >= r first keeps the unsigned difference from wrapping.
  for (uint32_t r : t.recent)
    if (r != 0 && h >= r && h - r < kRecentSpan) return true;
  return false;
}

// A one-byte test that rejects most non-text pointers before the full scan.
bool first_text_byte(uint8_t b) {
  return (b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xDF) || lead_byte(b);
}

__attribute__((noinline)) void on_print(CpuContext* ctx, uint32_t pc, uint8_t* ram) {
  XlateTables& t = g_xlate;
  // Only the emulation thread counts, so a plain store serves (no locked
  // increment on every function entry).
  const uint64_t c = t.calls.load(std::memory_order_relaxed);
  t.calls.store(c + 1, std::memory_order_relaxed);
  const bool apply = t.apply.load(std::memory_order_relaxed) != 0;
  const bool capturing = t.capture.load(std::memory_order_relaxed) != 0;
  // Fixed-address texts can be loaded by the game at any time, so they are looked for on the first
  // call and every 512th after it.
  if (apply && (c & 511) == 0) {
    std::lock_guard lock(t.mutex);
    if (t.glyph_pending > 0) patch_glyph_labels(t, ram);
    if (t.inplace_pending > 0) patch_inplace(t, ram);
    if (t.separator_pending > 0) patch_separators(t, ram);
  }
  const uint32_t sp = ctx->gpr[29];
  const uint32_t scratch = (sp & ~7u) - kScratchBelowStack;
  uint32_t placed = 0;
  // Registers 4 to 7 carry the first four arguments of a MIPS call. Each is tried as a string
  // pointer, since the hook does not know which one holds text.
  for (int r = 4; r <= 7; ++r) {
    const uint32_t h = ctx->gpr[r];
    // Skipping recent output keeps a translation passed on to an inner function from being scanned
    // or captured as game text.
    if (!usable(h) || !first_text_byte(*ram_at(ram, h)) || recent_output(t, h)) continue;
    Scanned s;  // no destructor: nothing for an escape from guest code to skip
    if (!scan(ram, h, &s)) continue;
    // Two wide characters, or three visible ones of either kind, are the least that counts as
    // text.
    if (s.wide < 2 && s.visible < 3) continue;
    const uint64_t hash = xlate_string_hash(s.bytes, s.length);
    // Comes before the apply test, so strings can be collected with translation off.
    if (capturing) capture(t, ram, h, s, hash, ctx, pc);
    if (!apply) continue;
    XlateEntry entry;
    {
      std::lock_guard lock(t.mutex);
      auto it = t.entries.find(hash);
      if (it == t.entries.end()) continue;
      // Copied under the lock, because a reload clears the map and a reference would not outlive
      // it.
      entry = it->second;
    }
    const bool allow_controls = s.term == kTermFFFF || env_cached_flag(&g_allow_nul_switch, "PSX_XLATE_ALLOW_NUL",
                                                                       ENV_ON_IF_ONE) == 1;
    // Strings with other control bytes are replaced only when they end in FFFF or the environment
    // switch allows it.
    if (s.control && !allow_controls) continue;
    // A table terminator other than NUL wins; otherwise the one found in RAM is kept, so an entry
    // without a term still works for an FFFF string.
    const uint32_t term = entry.term != kTermNul ? entry.term : s.term;
    const bool low_first = env_cached_flag(&g_le_switch, "PSX_XLATE_LE", ENV_ON_IF_ONE) == 1;
    std::vector<uint8_t> out = convert(entry.text, Writer::hook, low_first, term);
    // A second translated register of the same call goes below the first,
    // so each keeps its own text.
    const uint32_t at = scratch - placed * kScratchStep;
    // A text that is too long is not cut; the register keeps the original string. placed does not
    // advance, so the slot stays free for the next register.
    if (out.empty() || !usable(at) || sp < 0x80001000u || out.size() > 512 ||
        (at & 0x1fffffffu) + out.size() + 2 > kSpanEnd)
      continue;
    if (term == kTermFFFF)
      out.insert(out.end(), {0xFF, 0xFF});
    else
      out.push_back(0);
    ram_write(ram, at, out);
    // A ring of 32 addresses, the oldest overwritten first.
    t.recent[t.recent_index.fetch_add(1, std::memory_order_relaxed) & 31] = at;
    // The called function now reads the translation; the original string in RAM is unchanged.
    ctx->gpr[r] = at;
    ++placed;
    t.hits.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

// An FNV-1a style hash, xor first and then multiply. Table keys and the print hook both go through
// it, so src_hex must hold the string without its terminator, as the scanner delivers it.
uint64_t xlate_string_hash(const uint8_t* bytes, size_t length) {
  uint64_t h = kHashBasis;
  for (size_t i = 0; i < length; ++i) h = (h ^ bytes[i]) * kHashPrime;
  return h;
}

std::vector<uint8_t> xlate_hex_decode(const std::string& text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  if (text.size() < 2) return out;
  // One character that is no hex digit, a space included, empties the whole result, which callers
  // treat as missing.
  for (char c : text)
    if (digit(c) < 0) return out;
  // An odd last digit is ignored: 824 gives the single byte 0x82.
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(digit(text[i]) << 4 | digit(text[i + 1])));
  return out;
}

std::vector<uint16_t> xlate_hex_decode_u16(const std::string& text) {
  const std::vector<uint8_t> bytes = xlate_hex_decode(text);
  std::vector<uint16_t> out;
  if (bytes.size() % 2) return out;
  // Low byte first: 4081 gives 0x8140. An odd number of bytes gives an empty list.
  for (size_t i = 0; i < bytes.size(); i += 2) out.push_back(uint16_t(bytes[i] | bytes[i + 1] << 8));
  return out;
}

uint16_t xlate_ascii_to_sjis(uint32_t c) {
  // Digits and letters form unbroken runs in Shift-JIS, so an offset is enough: B becomes 0x8261.
  if (c >= '0' && c <= '9') return uint16_t(0x824F + (c - '0'));
  if (c >= 'A' && c <= 'Z') return uint16_t(0x8260 + (c - 'A'));
  if (c >= 'a' && c <= 'z') return uint16_t(0x8281 + (c - 'a'));
  switch (c) {
    case '!': return 0x8149;
    case '"': return 0x8168;
    case '$': return 0x8190;
    case '%': return 0x8193;
    case '&': return 0x8195;
    case '\'': return 0x8166;
    case '(': return 0x8169;
    case ')': return 0x816A;
    case '*': return 0x8196;
    case '+': return 0x817B;
    case ',': return 0x8143;
    case '-': return 0x817C;
    case '.': return 0x8144;
    case '/': return 0x815E;
    case ':': return 0x8146;
    case ';': return 0x8147;
    case '<': return 0x8183;
    case '=': return 0x8181;
    case '>': return 0x8184;
    case '?': return 0x8148;
    case '@': return 0x8197;
    case '[': return 0x816D;
    case ']': return 0x816E;
    case '_': return 0x8151;
    // Full-width space, for any character without a case here, such as # or a control code.
    default: return 0x8140;
  }
}

void xlate_init(const char* project_root, const char* language) {
  XlateTables& t = g_xlate;
  std::lock_guard lock(t.mutex);
  // PSX_LANG beats the argument; with neither set, the language stays as it was.
  const char* env = std::getenv("PSX_LANG");
  if (env && env[0])
    t.language = env;
  else if (language && language[0])
    t.language = language;
  t.folder = project_root && project_root[0] ? (fs::path(project_root) / "translations").string() : t.folder;
  if (const char* cap = std::getenv("PSX_XLATE_CAPTURE")) {
    // Only the first character counts; anything but 0 or 1 leaves capturing as it is.
    if (cap[0] == '0') t.capture.store(0);
    if (cap[0] == '1') t.capture.store(1);
  }
  xlate_load(t);
}

void xlate_reload(const char* language) {
  XlateTables& t = g_xlate;
  std::lock_guard lock(t.mutex);
  const char* env = std::getenv("PSX_LANG");
  // A null language becomes an empty one, which loading refuses, so translation goes off.
  const std::string wanted = env && env[0] ? env : language ? language : "";
  // The same language does not read the files again; the reload command does.
  if (wanted == t.language) return;
  t.language = wanted;
  xlate_load(t);
}

void xlate_on_print(CpuContext* ctx, uint32_t pc) {
  // The common case, translation and capture both off, costs two byte reads.
  if (__builtin_expect(!g_xlate.apply.load(std::memory_order_relaxed) &&
                           !g_xlate.capture.load(std::memory_order_relaxed),
                       1))
    return;
  uint8_t* ram = bus_ram_base();
  if (!ram || !ctx) return;
  on_print(ctx, pc, ram);
}

// Takes no lock, because its callers already hold the mutex. A patch must lie wholly inside the
// uploaded rectangle unless force is set, which makes the rectangle irrelevant.
int xlate_apply_vram_patches(int x, int y, int w, int h, int force) {
  int applied = 0;
  for (VramPatch& p : g_xlate.vram_patches) {
    if (!force && !(p.x >= x && p.y >= y && p.x + p.w <= x + w && p.y + p.h <= y + h)) continue;
    bool same = true;
    for (int r = 0; r < p.h && same; ++r)
      for (int c = 0; c < p.w && same; ++c)
        same = backend_vram_read(p.x + c, p.y + r) == p.source[size_t(r * p.w + c)];
    // One differing texel leaves the area alone, so another picture at the same place is not
    // damaged. Once applied, the source no longer matches, so the patch waits for the next upload
    // of the original.
    if (!same) continue;
    for (int r = 0; r < p.h; ++r)
      for (int c = 0; c < p.w; ++c) backend_poke(p.x + c, p.y + r, p.replacement[size_t(r * p.w + c)]);
    ++p.applied;
    ++applied;
  }
  return applied;
}

void xlate_patch_upload(int x, int y, int w, int h) {
  XlateTables& t = g_xlate;
  if (!t.apply.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(t.mutex);
  if (t.vram_patch_count > 0) xlate_apply_vram_patches(x, y, w, h, 0);
}

XlateSummary xlate_summary() {
  XlateTables& t = g_xlate;
  std::lock_guard lock(t.mutex);
  // Filled by position, so the order here must follow the struct's fields.
  return XlateSummary{t.entries.size(),   t.glyph_labels.size(), t.vram_patches.size(),
                      t.inplace.size(),   t.separators.size(),   t.files,
                      t.captures.size(),  t.apply.load() != 0,   t.capture.load() != 0,
                      t.calls.load(),     t.hits.load(),         t.language,
                      t.folder};
}

namespace {

// The back end's text: every piece is formatted at the end of what is
// written so far, never past the buffer; `len` sums what each piece asked
// for, so a listing that ran out of room still reports its full length.
struct XlateOut {
  char* out;
  size_t size;
  size_t len = 0;

  void put(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    // Once the buffer is full, writing stays on its last byte, which holds the terminator. With
    // size 16 and len 14, a piece of 5 stores one character and len becomes 19. size must be at
    // least 1.
    const size_t at = len < size ? len : size - 1;
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(out + at, size - at, format, ap);
    va_end(ap);
    if (n > 0) len += size_t(n);
  }
  // A JSON string value: quotes, backslashes and control bytes escaped.
  void str(const std::string& s) {
    put("\"");
    for (unsigned char c : s) {
      if (c == '"' || c == '\\')
        put("\\%c", c);
      else if (c < 0x20)
        put("\\u%04x", c);
      else
        put("%c", c);
    }
    put("\"");
  }
  // Room left for another record of about `reserve` characters.
  bool room(size_t reserve) const { return len + reserve <= size; }
};

const char* yes_no(bool b) {
  return b ? "true" : "false";
}

void xlate_stats(XlateTables& t, XlateOut& o) {
  size_t glyph_patched = 0, inplace_patched = 0;
  uint64_t vram_applied = 0;
  for (const GlyphLabel& g : t.glyph_labels) glyph_patched += g.patched;
  for (const InplaceMessage& m : t.inplace) inplace_patched += m.patched;
  for (const VramPatch& p : t.vram_patches) vram_applied += p.applied;
  o.put("{\"lang\":");
  o.str(t.language);
  o.put(",\"apply\":%s,\"capture\":%s,\"table_entries\":%zu,\"distinct_captured\":%zu,\"calls\":%llu,\"hits\":%llu,"
        "\"glyph_labels\":%zu,\"glyph_patched\":%zu,\"glyph_pending\":%d,\"vram_patches\":%zu,\"vram_applied\":%llu,"
        "\"msg_inplace\":%zu,\"msg_inplace_patched\":%zu,\"msg_inplace_pending\":%d}",
        yes_no(t.apply.load()), yes_no(t.capture.load()), t.entries.size(), t.captures.size(),
        static_cast<unsigned long long>(t.calls.load()), static_cast<unsigned long long>(t.hits.load()),
        t.glyph_labels.size(), glyph_patched, t.glyph_pending, t.vram_patches.size(),
        static_cast<unsigned long long>(vram_applied), t.inplace.size(), inplace_patched, t.inplace_pending);
}

void xlate_glyphs(XlateTables& t, XlateOut& o) {
  o.put("[");
  bool first = true;
  for (const GlyphLabel& g : t.glyph_labels) {
    // Stopping before a record that may not fit leaves room to close the list.
    if (!o.room(256)) break;
    o.put("%s{\"addr\":\"%08x\",\"width\":%u,\"patched\":%s,\"en\":", first ? "" : ",", g.addr, g.width,
          yes_no(g.patched));
    o.str(g.text);
    o.put("}");
    first = false;
  }
  o.put("]");
}

void xlate_vpatches(XlateTables& t, XlateOut& o) {
  // Runs before the listing, so the applied counts below already include this pass.
  const int now = t.apply.load() ? xlate_apply_vram_patches(0, 0, 0, 0, 1) : 0;
  o.put("{\"applied_now\":%d,\"patches\":[", now);
  bool first = true;
  for (const VramPatch& p : t.vram_patches) {
    if (!o.room(160)) break;
    o.put("%s{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"applied\":%llu}", first ? "" : ",", p.x, p.y, p.w, p.h,
          static_cast<unsigned long long>(p.applied));
    first = false;
  }
  o.put("]}");
}

void xlate_captures(XlateTables& t, XlateOut& o, bool unknown_only) {
  o.put("[");
  bool first = true;
  for (const auto& [hash, c] : t.captures) {
    if (unknown_only && c.known) continue;
    // A record has up to 192 hex digits, from 96 bytes, beside its other fields.
    if (!o.room(512)) break;
    o.put("%s{\"hash\":\"%016llx\",\"addr\":\"%08x\",\"pc\":\"%08x\",\"ra\":\"%08x\",\"len\":%u,\"count\":%llu,"
          "\"term\":\"%s\",\"xl\":%s,\"hex\":\"",
          first ? "" : ",", static_cast<unsigned long long>(hash), c.addr, c.pc, c.ra, unsigned(c.full_length),
          static_cast<unsigned long long>(c.count), c.term == kTermFFFF ? "ffff" : "nul", yes_no(c.known));
    for (uint8_t b : c.bytes) {
      if (o.len + 4 >= o.size) break;
      o.put("%02x", b);
    }
    o.put("\"}");
    first = false;
  }
  o.put("]");
}

}  // namespace

// Returns the length the answer asked for, which can exceed size when it was cut. A null argument
// means stats, and an unknown word lists all captures.
size_t xlate(const char* argument, char* out, size_t size) {
  if (!out || size < 1) return 0;
  out[0] = '\0';
  const std::string sub = argument ? argument : "stats";
  XlateTables& t = g_xlate;
  // Held for the whole command; the helpers called below rely on it.
  std::lock_guard lock(t.mutex);
  XlateOut o{out, size};
  if (sub == "stats") {
    xlate_stats(t, o);
  } else if (sub == "glyph") {
    xlate_glyphs(t, o);
  } else if (sub == "reload") {
    xlate_load(t);
    o.put("{\"reloaded\":true,\"entries\":%zu}", t.entries.size());
  } else if (sub == "vpatch") {
    xlate_vpatches(t, o);
  } else {
    xlate_captures(t, o, sub == "todo");
  }
  return o.len;
}
