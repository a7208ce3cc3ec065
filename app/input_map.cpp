// input.ini: which gamepad buttons and axis halves press each console input,
// with per-device tables that start as copies of the base table.
#include <cctype>
#include <cstdlib>
#include <map>

#include "app/host_input.h"
#include "platform/host_paths.h"
#include "platform/sdl_layer.h"
#include "platform/user_file.h"

namespace fs = std::filesystem;

// About a tenth of 32767, the upper bound to which input_map_parse clamps the value.
int32_t g_input_deadzone = 3277;

namespace {

// One console input: its key in the [mapping] sections, its bits, and the source text that
// input_map_defaults parses for it.
struct EntryDef {
  const char* name;
  int32_t mask;
  // The ls_ rows carry only this mask, with the same bit values the d-pad rows have in mask. The
  // rs_ rows have zero in both.
  int32_t mask2;
  const char* source;
};
// Row order fixes the index in InputBindingTable::entries, because make_base fills the entries by
// position.
constexpr EntryDef kEntries[kInputBindingCount] = {
    {"up", 0x0010, 0, "dpup"},          {"down", 0x0040, 0, "dpdown"},     {"left", 0x0080, 0, "dpleft"},
    {"right", 0x0020, 0, "dpright"},    {"cross", 0x4000, 0, "a"},         {"circle", 0x2000, 0, "b"},
    {"square", 0x8000, 0, "x"},         {"triangle", 0x1000, 0, "y"},      {"l1", 0x0400, 0, "leftshoulder"},
    {"r1", 0x0800, 0, "rightshoulder"}, {"l2", 0x0100, 0, "lefttrigger"},  {"r2", 0x0200, 0, "righttrigger"},
    {"l3", 0x0002, 0, "leftstick"},     {"r3", 0x0004, 0, "rightstick"},   {"start", 0x0008, 0, "start"},
    {"select", 0x0001, 0, "back"},      {"ls_up", 0, 0x0010, "lefty-"},    {"ls_down", 0, 0x0040, "lefty+"},
    {"ls_left", 0, 0x0080, "leftx-"},   {"ls_right", 0, 0x0020, "leftx+"}, {"rs_up", 0, 0, "righty-"},
    {"rs_down", 0, 0, "righty+"},       {"rs_left", 0, 0, "rightx-"},      {"rs_right", 0, 0, "rightx+"},
};

// Fills names and masks only. The source lists stay empty until input_map_defaults parses the
// default sources into them.
InputBindingTable make_base() {
  InputBindingTable t;
  for (int i = 0; i < kInputBindingCount; ++i)
    t.entries[i] = {kEntries[i].mask, kEntries[i].name, {}, kEntries[i].mask2};
  return t;
}

// Entry names point at the literals in kEntries, so they stay valid in the copies made for
// devices.
InputBindingTable g_base = make_base();
// A std::map keeps references to its tables valid while others are added. They end when
// input_map_defaults clears the map.
std::map<std::string, InputBindingTable> g_device_tables;
// The lookups don't consult this flag. It takes effect when input_map_parse empties the source
// lists at its end.
bool g_gamepad_enabled = true;

// The cast to unsigned char matters: tolower is undefined for negative values, which a plain char
// above 127 can have.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

struct NamedSource {
  const char* name;
  uint32_t kind;  // 1 button, 2 axis positive unless '-', 4 stick axis needing a direction, 5 fixed half
  uint32_t index;
};
// Aliases and SDL names tried before SDL's own lookups.
constexpr NamedSource kNames[] = {
    {"a", 1, 0},
    {"b", 1, 1},
    {"x", 1, 2},
    {"y", 1, 3},
    {"back", 1, 4},
    {"view", 1, 4},
    {"select", 1, 4},
    {"guide", 1, 5},
    {"start", 1, 6},
    {"menu", 1, 6},
    {"leftstick", 1, 7},
    {"rightstick", 1, 8},
    {"leftshoulder", 1, 9},
    {"lb", 1, 9},
    {"l1", 1, 9},
    {"rightshoulder", 1, 10},
    {"rb", 1, 10},
    {"r1", 1, 10},
    {"dpup", 1, 11},
    {"dpadup", 1, 11},
    {"dpdown", 1, 12},
    {"dpaddown", 1, 12},
    {"dpleft", 1, 13},
    {"dpadleft", 1, 13},
    {"dpright", 1, 14},
    {"dpadright", 1, 14},
    {"lefttrigger", 2, 4},
    {"lt", 2, 4},
    {"l2", 2, 4},
    {"righttrigger", 2, 5},
    {"rt", 2, 5},
    {"r2", 2, 5},
    {"leftx", 4, 0},
    {"lefty", 4, 1},
    {"rightx", 4, 2},
    {"righty", 4, 3},
};
struct FixedHalf {
  const char* name;
  uint32_t axis;
  bool positive;
};
constexpr FixedHalf kHalves[] = {
    {"lsright", 0, true}, {"lsleft", 0, false}, {"lsdown", 1, true}, {"lsup", 1, false},
    {"rsright", 2, true}, {"rsleft", 2, false}, {"rsdown", 3, true}, {"rsup", 3, false},
};

// Turns one list item into a button or an axis half, and leaves *out untouched when it returns
// false. Names are tried in the order kNames, kHalves, SDL. For example "lefty-" gives dir -1 and
// the name "lefty", which is kind 4 with index 1, so the result is the negative half of axis 1.
bool parse_source(std::string token, BindingSource* out) {
  token = lower(str_trim(token));
  if (token.empty() || token == "none" || token == "disabled") return false;
  int dir = 0;  // 1 '+', -1 '-'
  // The sign counts only directly after a letter, digit or underscore, so a lone "+" is not taken
  // for a direction.
  if (token.size() >= 2 && (token.back() == '+' || token.back() == '-') && ident_char(token[token.size() - 2])) {
    dir = token.back() == '+' ? 1 : -1;
    token.pop_back();
  }
  for (const NamedSource& n : kNames) {
    if (token != n.name) continue;
    // A direction on a button is ignored: "a+" gives the same source as "a".
    if (n.kind == 1) {
      *out = {BIND_BUTTON, n.index};
      return true;
    }
    // Without a sign these axes take the positive half, so "lefttrigger" and "lefttrigger+" are
    // equal.
    if (n.kind == 2) {
      *out = {dir < 0 ? BIND_AXIS_NEG : BIND_AXIS_POS, n.index};
      return true;
    }
    // A bare "leftx" doesn't say which half is meant. Returning here also keeps it from the SDL
    // lookup below, where an axis without a sign would become the positive half.
    if (dir == 0) return false;
    *out = {dir > 0 ? BIND_AXIS_POS : BIND_AXIS_NEG, n.index};
    return true;
  }
  // The name already holds the direction, so a sign has no effect: "lsup" is the negative half of
  // axis 1.
  for (const FixedHalf& h : kHalves) {
    if (token != h.name) continue;
    *out = {h.positive ? BIND_AXIS_POS : BIND_AXIS_NEG, h.axis};
    return true;
  }
  const int button = sdl::GetGamepadButtonFromString(token.c_str());
  if (button >= 0) {
    *out = {BIND_BUTTON, static_cast<uint32_t>(button)};
    return true;
  }
  const int axis = sdl::GetGamepadAxisFromString(token.c_str());
  if (axis >= 0) {
    *out = {dir < 0 ? BIND_AXIS_NEG : BIND_AXIS_POS, static_cast<uint32_t>(axis)};
    return true;
  }
  return false;
}

// A word that is neither yes nor no keeps the current setting, so a typing error doesn't switch
// the gamepad.
bool enabled_word(const std::string& word, bool current) {
  const std::string w = lower(str_trim(word));
  if (w == "1" || w == "on" || w == "yes" || w == "true") return true;
  if (w == "0" || w == "no" || w == "off" || w == "false") return false;
  return current;
}

}  // namespace

// Puts every source list back to the kEntries defaults and drops all device tables, so references
// obtained from input_device_table must not be kept across this call.
void input_map_defaults() {
  for (InputBinding& e : g_base.entries) e.sources.clear();
  for (const EntryDef& d : kEntries) binding_set(g_base, d.name, d.source);
  g_device_tables.clear();
  g_gamepad_enabled = true;
}

// Text made only of blanks gives an empty string: the first loop moves b up to e, and the second
// then has nothing to do.
std::string str_trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

// Splits at commas and keeps the order. Items that parse_source refuses are dropped, so "a, none,
// lefty-" gives two sources, and "none" alone gives an empty list, which unbinds the input.
std::vector<BindingSource> gamepad_source_parse(const std::string& text) {
  std::vector<BindingSource> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    BindingSource s;
    if (parse_source(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), &s))
      out.push_back(s);
    if (comma == std::string::npos) break;
    // After a trailing comma start equals the text's length, which substr still accepts. It yields
    // an empty item, which is refused.
    start = comma + 1;
  }
  return out;
}

// The comparison is case-sensitive, so input_map_parse lowers its keys first. The result points
// into the given table.
InputBinding* binding_lookup(InputBindingTable& table, const char* name) {
  if (!name) return nullptr;
  for (InputBinding& e : table.entries)
    if (std::string(e.name) == name) return &e;
  return nullptr;
}

// Replaces the whole source list instead of adding to it. A name the table doesn't have is
// ignored.
void binding_set(InputBindingTable& table, const char* name, const std::string& sources) {
  if (InputBinding* e = binding_lookup(table, name)) e->sources = gamepad_source_parse(sources);
}

InputBindingTable& input_base_table() {
  return g_base;
}

// The first request copies g_base as it stands at that moment, and later changes to g_base don't
// reach the copy. A [mapping.<guid>] section therefore inherits only those [mapping] lines that
// come before it in the file.
InputBindingTable& input_device_table(const std::string& guid) {
  auto it = g_device_tables.find(guid);
  if (it == g_device_tables.end()) it = g_device_tables.emplace(guid, g_base).first;
  return it->second;
}

// Unlike input_device_table, this never creates a table, so asking about an unknown device leaves
// it on the base table.
const InputBindingTable* input_device_table_find(const std::string& guid) {
  auto it = g_device_tables.find(guid);
  return it == g_device_tables.end() ? nullptr : &it->second;
}

// A device table replaces the base table completely. Inputs it doesn't rebind still work because
// it began as a copy.
const InputBindingTable& binding_source_find(const HostPadSlot& slot) {
  if (slot.guid[0] == '\0') return g_base;
  const InputBindingTable* t = input_device_table_find(slot.guid);
  return t ? *t : g_base;
}

// Written to disk when input.ini is missing, while that same run uses the built-in defaults. The
// values here must agree with kEntries and g_input_deadzone, or the next start would behave
// differently.
const char* input_map_default_text() {
  return "; Quillrune input mapping. PSX buttons are active when any listed source is pressed.\n"
         "; Sources use SDL/Xbox names: a,b,x,y,back,start,leftshoulder,rightshoulder,\n"
         "; lefttrigger[/+],righttrigger[/+],leftstick,rightstick (stick clicks -> L3/R3),\n"
         "; dpup,dpdown,dpleft,dpright,leftx-/leftx+/lefty-/lefty+.\n"
         "; Axis capture may append +/\xE2\x88\x92; both forms are accepted. PSX slots are digital.\n"
         "; Optional per-device overrides: [mapping.<sdl-guid>].\n"
         "\n"
         "[controller]\n"
         "enabled = true\n"
         "device = 0\n"
         "deadzone = 3277\n"
         "\n"
         "[mapping]\n"
         "up = dpup\n"
         "down = dpdown\n"
         "left = dpleft\n"
         "right = dpright\n"
         "cross = a\n"
         "circle = b\n"
         "square = x\n"
         "triangle = y\n"
         "l1 = leftshoulder\n"
         "r1 = rightshoulder\n"
         "l2 = lefttrigger\n"
         "r2 = righttrigger\n"
         "l3 = leftstick\n"
         "r3 = rightstick\n"
         "start = start\n"
         "select = back\n"
         "ls_up = lefty-\n"
         "ls_down = lefty+\n"
         "ls_left = leftx-\n"
         "ls_right = leftx+\n"
         "rs_up = righty-\n"
         "rs_down = righty+\n"
         "rs_left = rightx-\n"
         "rs_right = rightx+\n";
}

// Applies the text on top of the current state without resetting it, so keys the text leaves out
// keep their values and the last of several equal keys wins.
void input_map_parse(const std::string& text) {
  // At most one of table and controller is set. With neither, before the first section or in an
  // unknown one, key lines are ignored.
  InputBindingTable* table = nullptr;
  bool controller = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // The cut applies anywhere in the line, so a value can't contain either character.
    const size_t cut = line.find_first_of("#;");
    if (cut != std::string::npos) line.resize(cut);
    line = str_trim(line);
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      const std::string name = lower(str_trim(line.substr(1, line.size() - 2)));
      controller = name == "controller";
      table = nullptr;
      // The prefix "mapping." has eight characters. Requiring more keeps a section without a GUID
      // from creating a table.
      if (name == "mapping")
        table = &g_base;
      else if (name.rfind("mapping.", 0) == 0 && name.size() > 8)
        table = &input_device_table(name.substr(8));
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = lower(str_trim(line.substr(0, eq)));
    const std::string value = str_trim(line.substr(eq + 1));
    if (controller) {
      if (key == "deadzone") {
        // Text without a number reads as 0. The clamp comes before the narrowing cast: 40000
        // becomes 32767 and -5 becomes 0.
        const long v = std::strtol(value.c_str(), nullptr, 10);
        g_input_deadzone = static_cast<int32_t>(v < 0 ? 0 : (v > 32767 ? 32767 : v));
      } else if (key == "enabled") {
        g_gamepad_enabled = enabled_word(value, g_gamepad_enabled);
      }
    } else if (table) {
      binding_set(*table, key.c_str(), value);
    }
  }
  // Done after the last line, so it works wherever [controller] stands in the file. Device tables
  // must be emptied too, because binding_source_find prefers them over g_base.
  if (!g_gamepad_enabled) {
    for (InputBinding& e : g_base.entries) e.sources.clear();
    for (auto& [guid, t] : g_device_tables)
      for (InputBinding& e : t.entries) e.sources.clear();
  }
}

// Defaults go in first, so a partial file changes only what it names. The keybinds are loaded
// whatever became of input.ini.
void input_map_load_from(const fs::path& ini, const char* keybinds_arg) {
  input_map_defaults();
  user_file_remove_stale_temp(ini.string() + ".tmp");
  const UserFile file = user_ini_read(ini);
  // Only a missing file is created. With a status that is neither missing nor ok, the file is
  // neither parsed nor overwritten.
  if (file.status == UserFileStatus::missing) {
    const char* text = input_map_default_text();
    // A file that cannot be written leaves the defaults in force, silently.
    (void)user_file_publish(ini, ini.string() + ".tmp", text, std::char_traits<char>::length(text));
  } else if (file.status == UserFileStatus::ok) {
    input_map_parse(file.data);
  }
  keybinds_load(keybinds_arg);
}

void input_map_load(const char* argv0) {
  // keybinds.ini sits beside input.ini, in the executable's folder, however
  // the program was started (a bare command name carries no folder).
  const fs::path dir = host_exe_dir(argv0);
  // Joining with an empty name leaves a separator at the end, which makes keybinds_load take the
  // text as a folder. Without it, a folder such as "v1.2" would pass for a file name because of
  // its dot.
  const std::string keybinds_dir = (dir / "").string();
  input_map_load_from(dir / "input.ini", keybinds_dir.c_str());
}
