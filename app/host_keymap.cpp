// The hotkey map: ten host actions bound to keys with modifier classes, read
// from the [KeyMap] section of config.ini, defaults for what it leaves unset.
#include "app/host_keymap.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/sdl_layer.h"
#include "platform/user_file.h"

namespace {

// Each mask joins SDL's left and right bits of one modifier, such as 0x0040 and 0x0080 for Ctrl.
constexpr uint32_t kShift = 0x0003, kCtrl = 0x00C0, kAlt = 0x0300;

// Count and unbound both 0 means the file left the action unset, and only then do defaults apply.
HostKeymapEntry g_keymap[kHostKeymapActions];

constexpr const char* kActionNames[kHostKeymapActions] = {"Fullscreen",  "Turbo",      "VolumeUp",      "VolumeDown",
                                                          "DisplayPerf", "Rewind",     "SaveStateMenu", "Scanlines",
                                                          "TurboToggle", "CaptureMark"};

// Widens either side's bit to the whole class and drops other bits such as Caps Lock: 0x0001
// becomes 0x0003, so left and right Shift compare equal.
uint32_t classes(uint32_t mods) {
  return ((mods & kShift) ? kShift : 0) | ((mods & kCtrl) ? kCtrl : 0) | ((mods & kAlt) ? kAlt : 0);
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool prefix_nocase(const std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return s.size() >= n && str_equal_nocase(s.substr(0, n).c_str(), prefix);
}

// Replaces the action's bindings with those of a comma-separated list. The count restarts at 0, so
// when an action is named twice the later line wins.
void keymap_value(HostKeymapEntry& entry, std::string value) {
  entry.count = 0;
  if (value.size() > 255) value.resize(255);
  size_t start = 0;
  // With "<=" an empty value still makes one pass; the last item sets start to size + 1, which
  // ends the loop.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string item = trim(value.substr(start, comma - start));
    start = comma + 1;
    if (item.empty() || str_equal_nocase(item.c_str(), "(unbound)") || str_equal_nocase(item.c_str(), "None")) continue;
    uint32_t mods = 0;
    // Repeats until a pass strips nothing, so prefixes may come in any order: "Alt+Ctrl+F" loses
    // "Alt+" in the first pass and "Ctrl+" in the second.
    for (bool more = true; more;) {
      more = false;
      static constexpr struct {
        const char* text;
        uint32_t bits;
      } kPrefixes[] = {{"Shift+", kShift}, {"Ctrl+", kCtrl}, {"Alt+", kAlt}};
      for (const auto& p : kPrefixes) {
        if (prefix_nocase(item, p.text)) {
          mods |= p.bits;
          item.erase(0, std::strlen(p.text));
          more = true;
        }
      }
    }
    // Allows blanks between the last prefix and the key, as in "Ctrl+ F".
    item = trim(item);
    const int32_t key = sdl::GetKeyFromName(item.c_str());
    // An unknown name drops just this item; the others in the list still count.
    if (key == 0) {
      std::fprintf(stderr, "host_keymap: unknown key '%s'\n", item.c_str());
      continue;
    }
    // The entry has room for four bindings, so further valid keys are ignored.
    if (entry.count < 4)
      entry.bindings[entry.count++] = {static_cast<uint32_t>(key),
                                       static_cast<uint32_t>(sdl::GetScancodeFromName(item.c_str())), mods};
  }
  // "None", an empty value and a list of unknown names all end here with no binding, which keeps
  // the defaults away.
  entry.unbound = entry.count == 0 ? 1 : 0;
}

// Gives punctuation a word for host_keymap_describe, whose output stops at character 90 and would
// turn '[' (91) into '?'. Both characters of a US key share one word; null means the character has
// none.
const char* key_word(char c) {
  switch (c) {
    case '"':
    case '\'':
      return "APOS";
    case '+':
      return "PLUS";
    case ',':
    case '<':
      return "COMMA";
    case '-':
    case '_':
      return "MINUS";
    case '.':
    case '>':
      return "DOT";
    case '/':
    case '?':
      return "SLASH";
    case ':':
    case ';':
      return "SEMI";
    case '=':
      return "EQUAL";
    case '[':
    case '{':
      return "LBRK";
    case '\\':
    case '|':
      return "BSLH";
    case ']':
    case '}':
      return "RBRK";
    case '`':
    case '~':
      return "GRAVE";
    default:
      return nullptr;
  }
}

}  // namespace

// The loop stops at the shorter text's end, so the final comparison is true only if both ended
// together: "Turbo" does not equal "TurboToggle". Null equals nothing, not even null.
bool str_equal_nocase(const char* text, const char* name) {
  if (!text || !name) return false;
  for (; *text && *name; ++text, ++name)
    if (std::tolower(static_cast<unsigned char>(*text)) != std::tolower(static_cast<unsigned char>(*name)))
      return false;
  return *text == *name;
}

void host_keymap_defaults() {
  struct Default {
    int action;
    HostKeyBinding binding;
  };
  static constexpr Default kDefaults[] = {
      {HK_FULLSCREEN, {0x0D, 40, kAlt}},
      {HK_FULLSCREEN, {0x66, 9, kCtrl}},
      {HK_TURBO, {0x09, 43, 0}},
      {HK_VOLUME_UP, {0x40000057, 87, 0}},
      {HK_VOLUME_DOWN, {0x40000056, 86, 0}},
      {HK_DISPLAY_PERF, {0x66, 9, 0}},
      {HK_SAVE_STATE_MENU, {0x40000040, 64, 0}},
      {HK_SCANLINES, {0x4000003F, 63, 0}},
      {HK_TURBO_TOGGLE, {0x40000042, 66, 0}},
      {HK_CAPTURE_MARK, {0x6D, 16, kCtrl}},
  };
  // Decided for every action before any binding is added. Fullscreen has two rows, and testing the
  // count while filling would refuse the second once the first was stored.
  bool fill[kHostKeymapActions];
  for (int a = 0; a < kHostKeymapActions; ++a) fill[a] = g_keymap[a].count == 0 && g_keymap[a].unbound == 0;
  for (const Default& d : kDefaults)
    if (fill[d.action]) g_keymap[d.action].bindings[g_keymap[d.action].count++] = d.binding;
}

void host_keymap_parse(const std::string& text) {
  bool active = false;
  size_t pos = 0;
  while (pos < text.size()) {
    // Lines are read in pieces of at most 511 characters.
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    // The rest of a longer line is then read as a line of its own: 600 characters give pieces of
    // 511 and 89, and the second needs its own '=' to count.
    if (end - pos > 511) end = pos + 511;
    std::string line = text.substr(pos, end - pos);
    pos = end;
    size_t b = 0;
    while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
    line.erase(0, b);
    if (line.empty() || line[0] == '\n' || line[0] == '\r' || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      std::string name = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      // Any other section header switches parsing off until [KeyMap] appears again.
      active = str_equal_nocase(name.c_str(), "KeyMap");
      continue;
    }
    if (!active) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    for (int a = 0; a < kHostKeymapActions; ++a) {
      if (!str_equal_nocase(key.c_str(), kActionNames[a])) continue;
      keymap_value(g_keymap[a], trim(line.substr(eq + 1)));
      break;
    }
  }
}

// The order matters: the table is cleared, the file fills it, and defaults go last because they
// look at what the file left unset. Without a readable file, the defaults alone apply.
void host_keymap_load(const char* path) {
  std::memset(g_keymap, 0, sizeof g_keymap);
  if (path && *path) {
    const UserFile file = user_ini_read(path);
    if (file.status == UserFileStatus::ok) host_keymap_parse(file.data);
  }
  host_keymap_defaults();
}

// Writes the modifiers as prefixes that keymap_value can read back; the default Fullscreen entry
// becomes "Alt+Return, Ctrl+F".
std::string host_keymap_file_text() {
  std::string out =
      "# Quillrune hotkeys. Each action takes up to four keys, separated by commas, with\n"
      "# the prefixes Ctrl+, Alt+ and Shift+ (SDL key names: F1-F12, Return, Tab, Keypad +,\n"
      "# A-Z ...). \"None\" leaves an action without a key. Read at start.\n"
      "[KeyMap]\n";
  for (int a = 0; a < kHostKeymapActions; ++a) {
    const HostKeymapEntry& e = g_keymap[a];
    std::string value;
    for (int i = 0; i < e.count; ++i) {
      const HostKeyBinding& b = e.bindings[i];
      if (!value.empty()) value += ", ";
      if (b.mods & kCtrl) value += "Ctrl+";
      if (b.mods & kAlt) value += "Alt+";
      if (b.mods & kShift) value += "Shift+";
      value += sdl::GetKeyName(static_cast<int32_t>(b.key));
    }
    // An action without a key and without a "None" of the user's has no
    // default either: written as a comment, so a later default still applies.
    if (e.count == 0 && !e.unbound)
      out += std::string("# ") + kActionNames[a] + "=\n";
    else
      out += std::string(kActionNames[a]) + "=" + (value.empty() ? "None" : value) + "\n";
  }
  return out;
}

const HostKeymapEntry* host_keymap_entry(int32_t action) {
  return action >= 0 && action < kHostKeymapActions ? &g_keymap[action] : nullptr;
}

// The modifier classes must agree exactly, so Alt+Shift+Return does not trigger a binding of
// Alt+Return.
bool host_keymap_match(int32_t action, int32_t key, int32_t scancode, uint16_t mod) {
  const HostKeymapEntry* e = host_keymap_entry(action);
  if (!e) return false;
  for (int i = 0; i < e->count; ++i) {
    const HostKeyBinding& b = e->bindings[i];
    if (classes(b.mods) != classes(mod)) continue;
    // Either the key code or the physical position is enough. Scancode 0 means unknown and must
    // not match a binding whose scancode is also 0.
    if (b.key == static_cast<uint32_t>(key) || (scancode > 0 && b.scancode == static_cast<uint32_t>(scancode)))
      return true;
  }
  return false;
}

// Compares key codes alone, without host_keymap_match's second chance by scancode.
bool host_keymap_match_key(int32_t action, int32_t key, uint16_t mod) {
  const HostKeymapEntry* e = host_keymap_entry(action);
  if (!e) return false;
  for (int i = 0; i < e->count; ++i)
    if (classes(e->bindings[i].mods) == classes(mod) && e->bindings[i].key == static_cast<uint32_t>(key)) return true;
  return false;
}

bool host_keymap_held(int32_t action, const uint8_t* keyboard_state, uint16_t mod) {
  const HostKeymapEntry* e = host_keymap_entry(action);
  if (!e || !keyboard_state) return false;
  for (int i = 0; i < e->count; ++i) {
    const HostKeyBinding& b = e->bindings[i];
    // The range keeps the index inside a 512-byte keyboard state, and a binding with an unknown
    // scancode never counts as held.
    if (b.scancode >= 1 && b.scancode <= 511 && keyboard_state[b.scancode] && classes(b.mods) == classes(mod))
      return true;
  }
  return false;
}

// Describes the first binding only, cut to fit the buffer and always terminated when there is room
// for a byte.
const char* host_keymap_describe(int32_t action, char* buffer, size_t size) {
  if (!buffer || size == 0) return "";
  buffer[0] = '\0';
  const HostKeymapEntry* e = host_keymap_entry(action);
  if (!e) return buffer;
  std::string text;
  if (e->count == 0) {
    // Reached only while the defaults have not been filled in; an action the user unbound stays
    // blank.
    if (action == HK_SAVE_STATE_MENU && !e->unbound) text = "F7";
  } else {
    const HostKeyBinding& b = e->bindings[0];
    if (b.mods & kCtrl) text += "Ctrl+";
    if (b.mods & kAlt) text += "Alt+";
    if (b.mods & kShift) text += "Shift+";
    const char* name = sdl::GetKeyName(static_cast<int32_t>(b.key));
    std::string n = name && *name ? name : "?";
    if (n.size() == 1)
      if (const char* w = key_word(n[0])) n = w;
    for (char c : n) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      // The key name is reduced to characters 32 to 90, with letters in upper case; the modifier
      // prefixes keep their small letters.
      text += (static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 90) ? c : '?';
    }
  }
  // One byte is kept for the terminator: with size 8, "Alt+RETURN" becomes "Alt+RET".
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return buffer;
}
