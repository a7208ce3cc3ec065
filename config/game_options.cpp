/*
 * Keeps chosen guest memory fields across runs as name=value lines in a text file.
 * game_options_load fills the one shared table from the caller's arrays and then from the file, so
 * until it has run the other calls find no entries. Accepted values wait in the table until a
 * lookup by address hands them out or the apply step writes the rest into guest memory. Saving
 * reads the fields back from the guest, except for values still waiting. The TOML reader stands
 * apart: it returns definitions and leaves the table alone.
 */
#include "config/game_options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "config/cfg_readers.h"
#include "config/settings.h"
#include "platform/user_file.h"
#include "psx_runtime.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMaxOptions = 32;

struct GameOptionEntry {
  uint32_t addr;
  uint8_t size;
  char name[32];
  int32_t min;
  int32_t max;
  bool valid;
  int32_t loaded;
  // The loaded value was handed to a consumer that puts it into the guest. Until
  // then the guest's field does not hold it, and saving the field would replace
  // the user's saved choice with the game's default.
  bool applied;
};

struct GameOptionsTable {
  int count;
  char path[1024];
  // True when at least one value was accepted, not merely when the file exists; fopen records that
  // the file could be read.
  bool have_file;
  bool fopen;
  int32_t matched;
  int32_t rejected;
  bool version_rejected;
  // Some loaded value still waits to be put into the guest.
  bool apply_pending;
  GameOptionEntry entries[kMaxOptions];
};

// Filled once on the start-up thread before the guest runs; read afterwards.
GameOptionsTable g_options;
// While null, guest access goes through the bus functions; setting a hook reroutes it, and setting
// null again restores the bus.
GameOptionsRead8 g_read8 = nullptr;
GameOptionsWrite8 g_write8 = nullptr;

uint8_t guest_read8(uint32_t address) {
  return g_read8 ? g_read8(address) : bus_read8(address);
}

void guest_write8(uint32_t address, uint8_t value) {
  if (g_write8) {
    g_write8(address, value);
  } else {
    bus_write8(address, value);
  }
}

// Joins the bytes low first, so 0x34 followed by 0x12 gives 0x1234. Reading bytewise puts no
// alignment demand on two-byte fields, and the result is zero-extended, never negative.
uint32_t current_value(const GameOptionEntry& e) {
  uint32_t v = guest_read8(e.addr);
  if (e.size == 2) v |= static_cast<uint32_t>(guest_read8(e.addr + 1)) << 8;
  return v;
}

// strtol with base 0, clamped to 32 bits.
int32_t parse_value(const char* text) {
  errno = 0;
  // Base 0 takes the prefix into account: "0x10" is 16 and "010" is 8. Text without digits gives
  // 0, and parsing stops at the line end.
  long long v = std::strtoll(text, nullptr, 0);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

void read_values_file(GameOptionsTable& t) {
  const UserFile file = user_file_read(t.path, kUserTextFileMaxBytes);
  if (file.status != UserFileStatus::ok) {
    if (file.status != UserFileStatus::missing)
      std::fprintf(stderr, "quillrune: game options: %s\n", file.message.c_str());
    return;
  }
  t.fopen = true;
  int32_t accepted = 0;
  const std::string& text = file.data;
  for (size_t pos = 0; pos < text.size();) {
    // Pieces of at most 255 characters, as a line buffer of 256 reads them.
    size_t end = pos;
    while (end < text.size() && end - pos < 255 && text[end] != '\n') ++end;
    // The newline joins its piece only if there is room, so each piece holds at least one
    // character and line[0] below is valid. A 300-character line becomes pieces of 255 and 45
    // characters, the second parsed as a line of its own.
    if (end < text.size() && text[end] == '\n' && end - pos < 255) ++end;
    const std::string line = text.substr(pos, end - pos);
    pos = end;
    if (line[0] == '\n' || line[0] == '\r' || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The key is everything before '=', untrimmed: "speed =1" does not match an option named
    // "speed".
    const std::string_view key(line.data(), eq);
    const int32_t value = parse_value(line.c_str() + eq + 1);
    if (key == "format_version") {
      if (value >= 2) {
        // Returning here leaves have_file false, so lookups give their fallback even for entries
        // filled by earlier lines, and the flag also stops the save.
        t.version_rejected = true;
        return;
      }
      continue;
    }
    for (int i = 0; i < t.count; ++i) {
      GameOptionEntry& e = t.entries[i];
      if (key != e.name) continue;
      if (value < e.min || value > e.max) {
        ++t.rejected;
        std::fprintf(stderr,
                     "quillrune: game option %s: saved value %d is outside %d..%d; the option keeps its default\n",
                     printable_text(e.name).c_str(), value, e.min, e.max);
      } else {
        // A repeated key overwrites the earlier value, and both lines count as matched. If the
        // later one is out of range, the earlier value stays.
        e.loaded = value;
        e.valid = true;
        ++accepted;
      }
      break;
    }
  }
  t.matched = accepted;
  t.have_file = accepted > 0;
  t.apply_pending = t.have_file;
}

// JSON string contents: a name or path with a quote, a backslash or a control
// character would otherwise break the reply.
std::string json_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, a byte such as 0xE9 would be negative and pass for a control
    // character; unsigned, it is copied through unchanged.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// An empty path, a missing file or a file without "option" yields an empty list. name, addr and
// size are required, since toml::find raises on an absent key.
GameOptionDefs cfg_load_game_options_toml(const fs::path& path) {
  GameOptionDefs defs;
  if (path.empty()) return defs;
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return defs;
  const toml::value root = cfg_parse_toml_file(path);
  const toml::value* options = cfg_find(root, "option");
  if (!options) return defs;
  for (const toml::value& e : cfg_as_array(*options)) {
    cfg_as_table(e);
    GameOptionDef d;
    d.name = cfg_as_string(toml::find(e, "name"));
    d.addr = cfg_hex_value(toml::find(e, "addr"), fmt::format("game_options [[option]] '{}' addr", d.name));
    const int64_t size = cfg_as_int(toml::find(e, "size"));
    d.size = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(size)));
    if (d.size != 1 && d.size != 2) cfg_fail("game_options [[option]] '{}' size must be 1 or 2: {}", d.name, d.size);
    if (const toml::value* v = cfg_find(e, "init_store_pc")) {
      d.init_store_pc = cfg_hex_value(*v, fmt::format("game_options '{}' init_store_pc", d.name));
    }
    // The range hangs on max: a min given without it is ignored. Equal bounds are accepted.
    if (const toml::value* v = cfg_find(e, "max")) {
      d.max = cfg_as_int(*v);
      if (const toml::value* m = cfg_find(e, "min")) d.min = cfg_as_int(*m);
      if (d.max < d.min) cfg_fail("game_options '{}' max ({}) < min ({})", d.name, d.max, d.min);
      d.has_range = true;
    }
    defs.push_back(std::move(d));
  }
  return defs;
}

void game_options_load(const char* path, const uint32_t* addrs, const uint8_t* sizes, const char* const* names,
                       const int32_t* mins, const int32_t* maxs, int count) {
  GameOptionsTable& t = g_options;
  // Cleared first, so a call refused below leaves no entries for lookups or the save.
  t.count = 0;
  if (!path || count <= 0) return;
  std::snprintf(t.path, sizeof t.path, "%s", path);
  const int n = count < kMaxOptions ? count : kMaxOptions;
  for (int i = 0; i < n; ++i) {
    GameOptionEntry& e = t.entries[i];
    e = GameOptionEntry{};
    e.addr = addrs[i];
    e.size = sizes[i] == 2 ? 2 : 1;
    // Names are cut to 31 characters. Loading and saving both use the stored form, so a cut name
    // still finds its own line again.
    std::snprintf(e.name, sizeof e.name, "%s", (names && names[i]) ? names[i] : "f");
    e.min = mins ? mins[i] : INT32_MIN;
    e.max = maxs ? maxs[i] : INT32_MAX;
  }
  t.count = n;
  t.have_file = t.fopen = t.version_rejected = t.apply_pending = false;
  t.matched = t.rejected = 0;
  // Must come last: it matches against the first t.count entries and sets the flags reset above.
  read_values_file(t);
}

// Handing out a value also marks it applied, after which the save trusts the guest's field. Call
// it only when the result will really be put into the guest.
int32_t game_option_loaded_value(uint32_t address, int32_t fallback) {
  GameOptionsTable& t = g_options;
  if (!t.have_file) return fallback;
  for (int i = 0; i < t.count; ++i) {
    GameOptionEntry& e = t.entries[i];
    // The mask drops the segment bits, so 0x80012340 and 0x00012340 name the same field.
    if ((e.addr & 0x1FFFFFFFu) != (address & 0x1FFFFFFFu)) continue;
    if (!e.valid) return fallback;
    e.applied = true;
    return e.loaded;
  }
  return fallback;
}

int game_options_apply_loaded() {
  GameOptionsTable& t = g_options;
  if (!t.apply_pending) return 0;
  // Makes this a one-time step: a second call returns 0 and cannot overwrite what the guest has
  // changed since.
  t.apply_pending = false;
  int written = 0;
  for (int i = 0; i < t.count; ++i) {
    const GameOptionEntry& e = t.entries[i];
    if (!e.valid || e.applied) continue;
    // The lookup takes the first entry of this address; a later entry naming the
    // same field gets what the lookup hands out.
    const auto v = static_cast<uint32_t>(game_option_loaded_value(e.addr, static_cast<int32_t>(current_value(e))));
    guest_write8(e.addr, static_cast<uint8_t>(v));
    if (e.size == 2) guest_write8(e.addr + 1, static_cast<uint8_t>(v >> 8));
    ++written;
  }
  if (written > 0) std::printf("quillrune: game options: %d saved value(s) applied to the guest\n", written);
  return written;
}

void game_options_save() {
  const GameOptionsTable& t = g_options;
  if (t.count == 0) return;
  // A file written by a newer runtime is not ours to downgrade.
  if (t.version_rejected) return;
  uint32_t values[kMaxOptions];
  bool keep[kMaxOptions];
  bool all_zero = true;
  for (int i = 0; i < t.count; ++i) {
    const GameOptionEntry& e = t.entries[i];
    const uint32_t cur = current_value(e);
    all_zero = all_zero && cur == 0;
    // Cuts a waiting value to the field's width, just as the bytewise apply would: 300 in a
    // one-byte field becomes 44.
    const uint32_t mask = e.size == 2 ? 0xFFFFu : 0xFFu;
    // A saved value that never reached the guest is kept as it was saved.
    values[i] = (e.valid && !e.applied) ? (static_cast<uint32_t>(e.loaded) & mask) : cur;
    // A value the next load would refuse is not written: the option then
    // keeps its default instead of a value that is dropped with a warning.
    const auto v = static_cast<int64_t>(values[i]);
    // The 64-bit copy keeps the comparison signed. Against a uint32_t, a min of INT32_MIN would
    // convert to 2147483648 and refuse small values.
    keep[i] = v >= e.min && v <= e.max;
    if (!keep[i]) {
      std::fprintf(stderr, "quillrune: game option %s: value %u is outside %d..%d; not saved\n",
                   printable_text(e.name).c_str(), values[i],
                   e.min, e.max);
    }
  }
  // All-zero fields create no file on their own, but once a saved value was accepted, zeros are
  // written so that they replace it.
  if (all_zero && !t.have_file) return;
  std::string text = "# Persistent game options (issue #5). Written by the runtime on exit.\n";
  text += "format_version=1\n";
  for (int i = 0; i < t.count; ++i) {
    // The text is built from the table alone, so lines with unknown names and the old line of a
    // refused option are gone after a save.
    if (keep[i]) text += fmt::format("{}={}\n", t.entries[i].name, values[i]);
  }
  std::error_code failed;
  if (!cfg_write_file_atomic(t.path, text, false, &failed))
    std::fprintf(stderr, "quillrune: game options not saved: cannot write %s: %s\n", printable_text(t.path).c_str(),
                 failed.message().c_str());
}

int game_options_json(char* buffer, size_t size) {
  const GameOptionsTable& t = g_options;
  std::string path = t.path;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // Bounded pieces, as snprintf counts them: the result is what the text needs.
  size_t n = 0;
  auto room = [&]() -> size_t { return n < size ? size - n : 0; };
  // snprintf accepts a null buffer when the size is 0, which is what room() returns once the
  // buffer is full.
  auto at = [&]() -> char* { return n < size ? buffer + n : nullptr; };
  n += static_cast<size_t>(std::snprintf(at(), room(),
                                         "{\"count\":%d,\"have_file\":%d,\"fopen\":%d,\"matched\":%d,\"rejected\":%d,"
                                         "\"version_rejected\":%d,\"format_version\":%d,\"path\":\"%s\",\"fields\":[",
                                         t.count, t.have_file ? 1 : 0, t.fopen ? 1 : 0, t.matched, t.rejected,
                                         t.version_rejected ? 1 : 0, 1, json_text(path).c_str()));
  for (int i = 0; i < t.count; ++i) {
    // A result of size or more means the text was cut; fields after the cut are not counted.
    if (n >= size) break;
    const GameOptionEntry& e = t.entries[i];
    n += static_cast<size_t>(std::snprintf(
        at(), room(),
        "%s{\"name\":\"%s\",\"addr\":\"0x%08X\",\"size\":%d,\"min\":%d,\"max\":%d,\"loaded\":%u,\"valid\":%d,"
        "\"cur\":%u}",
        i ? "," : "", json_text(e.name).c_str(), e.addr, e.size, e.min, e.max,
        e.valid ? static_cast<uint32_t>(e.loaded) : 0u, e.valid ? 1 : 0, current_value(e)));
  }
  if (n < size) n += static_cast<size_t>(std::snprintf(at(), room(), "]}"));
  return static_cast<int>(n);
}

void game_options_set_read8(GameOptionsRead8 read8) {
  g_read8 = read8;
}

void game_options_set_write8(GameOptionsWrite8 write8) {
  g_write8 = write8;
}
