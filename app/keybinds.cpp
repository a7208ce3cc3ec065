// keybinds.ini: up to two keys or mouse buttons per console input for each of
// five players, and the per-player latches that hold back an injected key.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/host_input.h"
#include "platform/sdl_layer.h"
#include "platform/user_file.h"

namespace {

// One more than the highest code, 517, so that a code can index the latch array directly.
constexpr int kLatchCodes = 518;

// One console input as a row of keybinds.ini. A code of 0 means unbound.
struct RowDef {
  const char* name;
  const char* display;
  // Cleared in the button word while the input is pressed. The stick rows have 0 and reach the
  // game through keybind_stick_bytes.
  uint16_t bit;
  int32_t code;  // default primary
};
// Order matters in three places: rows 0 to 3 are the directions keybind_any_direction tests, rows
// 0 to 15 are those with a button bit, and the rows from 16 on must match enum Row.
constexpr RowDef kRows[kKeybindRows] = {
    {"up", "Up", 0x0010, 82},
    {"down", "Down", 0x0040, 81},
    {"left", "Left", 0x0080, 80},
    {"right", "Right", 0x0020, 79},
    {"cross", "Cross (X)", 0x4000, 27},
    {"circle", "Circle (O)", 0x2000, 22},
    {"square", "Square", 0x8000, 29},
    {"triangle", "Triangle", 0x1000, 4},
    {"l1", "L1", 0x0400, 20},
    {"r1", "R1", 0x0800, 26},
    {"l2", "L2", 0x0100, 8},
    {"r2", "R2", 0x0200, 21},
    {"l3", "L3 (stick)", 0x0002, 23},
    {"r3", "R3 (stick)", 0x0004, 28},
    {"start", "Start", 0x0008, 40},
    {"select", "Select", 0x0001, 229},
    {"ls_up", "L-Stick Up", 0, 82},
    {"ls_down", "L-Stick Down", 0, 81},
    {"ls_left", "L-Stick Left", 0, 80},
    {"ls_right", "L-Stick Right", 0, 79},
    {"rs_up", "R-Stick Up", 0, 0},
    {"rs_down", "R-Stick Down", 0, 0},
    {"rs_left", "R-Stick Left", 0, 0},
    {"rs_right", "R-Stick Right", 0, 0},
};
enum Row { LS_UP = 16, LS_DOWN, LS_LEFT, LS_RIGHT, RS_UP, RS_DOWN, RS_LEFT, RS_RIGHT };

// The arrays are indexed by player - 1, while the functions taking a player count from 1.
struct KeyboardBindings {
  int32_t primary[kKeybindPlayers][kKeybindRows];
  int32_t secondary[kKeybindPlayers][kKeybindRows];
  std::string path;
  uint8_t latch[kKeybindPlayers][kLatchCodes];
};

// The braces zero the secondary codes and the latches, so only the primary codes need filling.
KeyboardBindings make_bindings() {
  KeyboardBindings k{};
  for (int p = 0; p < kKeybindPlayers; ++p)
    for (int r = 0; r < kKeybindRows; ++r) k.primary[p][r] = kRows[r].code;
  return k;
}
// Usable before any file is read. The path stays empty until keybinds_load or keybinds_save sets
// it.
KeyboardBindings g_kb = make_bindings();

bool player_ok(int32_t player) {
  return player >= 1 && player <= kKeybindPlayers;
}
bool row_ok(int32_t row) {
  return row >= 0 && row < kKeybindRows;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Codes 1 to 511 index the key state, and 513 to 517 select mouse bits 0 to 4. Other codes, among
// them 0 for unbound, read as up. With a null state keys read as up but mouse buttons still work.
bool code_down(const uint8_t* state, uint32_t mouse, int32_t code) {
  if (code >= 1 && code <= 511) return state && state[code] != 0;
  // For example 515 tests bit 2.
  if (code >= 513 && code <= 517) return (mouse >> (code - 513)) & 1u;
  return false;
}

// A latched code counts as released until it has been let go once.
bool code_pressed(const uint8_t* state, uint32_t mouse, int32_t player, int32_t code) {
  const bool down = code_down(state, mouse, code);
  // The range check keeps unbound and out-of-range codes away from the array. The poll that first
  // sees the code up clears the latch and still reports false, so the next press counts.
  if (code > 0 && code < kLatchCodes && g_kb.latch[player - 1][code]) {
    if (!down) g_kb.latch[player - 1][code] = 0;
    return false;
  }
  return down;
}

// Gives the text that keybinds_text writes and keybind_parse_key reads back, for example 514 as
// "Mouse2". A code SDL has no name for becomes "None".
std::string code_name(int32_t code) {
  if (code == 0) return "None";
  if (code >= 513 && code <= 517) return "Mouse" + std::to_string(code - 512);
  const char* n = sdl::GetScancodeName(code);
  return n && *n ? n : "None";
}

}  // namespace

// Tries SDL's key names, then the aliases, then the mouse forms. The result 0 stands both for
// "none" and for an unknown name, so a misspelt key leaves the input unbound.
int32_t keybind_parse_key(const char* name) {
  if (!name || !*name) return 0;
  if (const int sc = sdl::GetScancodeFromName(name)) return sc;
  const std::string n = lower(std::string(name).substr(0, 31));
  struct Alias {
    const char* name;
    int32_t code;
  };
  static constexpr Alias kAliases[] = {
      {"enter", 40},        {"return", 40},      {"tab", 43},       {"space", 44},         {"lshift", 225},
      {"rshift", 229},      {"lctrl", 224},      {"rctrl", 228},    {"lalt", 226},         {"ralt", 230},
      {"backslash", 49},    {"esc", 41},         {"escape", 41},    {"backspace", 42},     {"none", 0},
      {"lmb", 513},         {"mouse left", 513}, {"mmb", 514},      {"mouse middle", 514}, {"rmb", 515},
      {"mouse right", 515}, {"mouse x1", 516},   {"mouse x2", 517},
  };
  for (const Alias& a : kAliases)
    if (n == a.name) return a.code;
  // "mouse" and one digit 1..5, with or without a blank between.
  const size_t digit = n.size() == 7 && n[5] == ' ' ? 6 : 5;
  // "mouse4" has its digit at index 5 and "mouse 4" at index 6; both give 513 + 3 = 516. The
  // length test comes first, so n[digit] is read only when it exists.
  if (n.size() == digit + 1 && n.compare(0, 5, "mouse") == 0 && n[digit] >= '1' && n[digit] <= '5')
    return 513 + (n[digit] - '1');
  return 0;
}

// Applies the text over the current bindings: rows it doesn't mention keep their codes. Player 0
// means that no valid [playerN] section is open, and key lines are skipped.
void keybinds_parse(const std::string& text) {
  int player = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    // Lines are read in pieces of at most 255 characters.
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    if (end - pos > 255) end = pos + 255;
    std::string line = str_trim(text.substr(pos, end - pos));
    // The newline is stepped over only when the piece reached it. A line of 300 characters is read
    // as one piece of 255 and another of 45, each handled as a line of its own.
    pos = (end < text.size() && text[end] == '\n') ? end + 1 : end;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      const std::string name = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      // Reset before the name is checked, so lines under an unknown section don't go to the player
      // before it.
      player = 0;
      if (name.size() > 6 && name.compare(0, 6, "player") == 0) {
        const std::string num = name.substr(6);
        bool digits = true;
        for (char c : num) digits = digits && std::isdigit(static_cast<unsigned char>(c));
        // Two digits at most keep atoi well within range. "player05" is player 5, while "player9"
        // leaves no player selected.
        if (digits && num.size() <= 2) {
          const int n = std::atoi(num.c_str());
          if (n >= 1 && n <= kKeybindPlayers) player = n;
        }
      }
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || player == 0) continue;
    const std::string key = lower(str_trim(line.substr(0, eq)));
    const std::string value = str_trim(line.substr(eq + 1));
    for (int r = 0; r < kKeybindRows; ++r) {
      if (key != kRows[r].name) continue;
      const size_t comma = value.find(',');
      const std::string first = str_trim(value.substr(0, comma));
      // A matching line sets both codes: "cross = X" without a comma also removes an earlier
      // second binding.
      g_kb.primary[player - 1][r] = keybind_parse_key(first.c_str());
      g_kb.secondary[player - 1][r] =
          comma == std::string::npos ? 0 : keybind_parse_key(str_trim(value.substr(comma + 1)).c_str());
      break;
    }
  }
  // A player left without a single primary code gets all the default primaries back, even if the
  // file says "None" throughout. Secondary codes neither count here nor change.
  for (int p = 0; p < kKeybindPlayers; ++p) {
    bool any = false;
    for (int r = 0; r < kKeybindRows; ++r) any = any || g_kb.primary[p][r] != 0;
    if (!any)
      for (int r = 0; r < kKeybindRows; ++r) g_kb.primary[p][r] = kRows[r].code;
  }
}

// The argument may be null, a folder or a file path. "/opt/q/" is used as it is, "/opt/q" has no
// dot in its last part and becomes "/opt/q/", "/opt/q/game.exe" is cut to "/opt/q/", and
// "game.exe" alone gives a plain "keybinds.ini".
void keybinds_load(const char* path_arg) {
  std::string arg = path_arg ? path_arg : "";
  if (arg.empty()) {
    g_kb.path = "keybinds.ini";
  } else {
    const size_t sep = arg.find_last_of("/\\");
    const std::string tail = sep == std::string::npos ? arg : arg.substr(sep + 1);
    std::string dir;
    if (sep != std::string::npos && sep + 1 == arg.size())
      dir = arg;
    else if (tail.find('.') == std::string::npos)
      dir = arg + "/";
    else if (sep != std::string::npos)
      dir = arg.substr(0, sep + 1);
    if (dir.size() > 1023) dir.resize(1023);
    g_kb.path = dir + "keybinds.ini";
    if (g_kb.path.size() > 1023) g_kb.path.resize(1023);
  }
  user_file_remove_stale_temp(g_kb.path + ".tmp");
  const UserFile file = user_ini_read(g_kb.path);
  // For a missing file the current bindings are written out, which gives the user a file to edit.
  if (file.status != UserFileStatus::ok) {
    // A file that exists but cannot be read is left as it is.
    if (file.status == UserFileStatus::missing) keybinds_write();
    return;
  }
  keybinds_parse(file.data);
  std::printf("[Keybinds] Loaded %s\n", g_kb.path.c_str());
}

// Produces a complete file that keybinds_parse can read back. Header lines start with '#', which
// the parser skips; a null entry becomes an empty comment line.
std::string keybinds_text() {
  static const char* const kHeader[] = {
      "Quillrune Keyboard Keybinds (keyboard -> DualShock).",
      "Edit values and start the program again: the file is read at start.",
      "Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,",
      "Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,",
      "Backspace, Escape, Backslash. Use \"None\" to leave an input unbound.",
      "Mouse buttons also bind: Mouse1 (left), Mouse2 (middle), Mouse3 (right),",
      "Mouse4/Mouse5 (side); aliases LMB, MMB, RMB.",
      "Each input accepts an optional SECOND binding after a comma - both",
      "assert the input:  cross = X, Mouse1",
      nullptr,
      "Buttons: up/down/left/right, cross/circle/square/triangle, l1/r1/l2/r2,",
      "l3/r3 (stick clicks), start/select. ls_* / rs_* are the left/right",
      "analog-stick DIRECTIONS driven from the keyboard (analog pad modes).",
      nullptr,
      "Every player slot defaults to the same keyboard map. Rebind per slot",
      "for simultaneous multi-keyboard play (route a port to \"Keyboard\").",
  };
  std::string out;
  for (const char* line : kHeader) out += line ? std::string("# ") + line + "\n" : std::string("#\n");
  out += "\n";
  char buf[160];
  for (int p = 0; p < kKeybindPlayers; ++p) {
    std::snprintf(buf, sizeof buf, "[player%d]\n", p + 1);
    out += buf;
    for (int r = 0; r < kKeybindRows; ++r) {
      const std::string a = code_name(g_kb.primary[p][r]);
      // The second code is written only when there is one, since the parser reads a missing second
      // value as 0.
      if (g_kb.secondary[p][r] != 0)
        std::snprintf(buf, sizeof buf, "%-9s = %s, %s\n", kRows[r].name, a.c_str(),
                      code_name(g_kb.secondary[p][r]).c_str());
      else
        std::snprintf(buf, sizeof buf, "%-9s = %s\n", kRows[r].name, a.c_str());
      out += buf;
    }
    out += "\n";
  }
  return out;
}

// Returns 0 without a message when user_file_publish gives a true result. Otherwise the result is
// positive, even if printf reports nothing written.
int keybinds_write() {
  const std::string text = keybinds_text();
  if (user_file_publish(g_kb.path, g_kb.path + ".tmp", text.data(), text.size())) return 0;
  const int n = std::printf("[Keybinds] Wrote %s\n", g_kb.path.c_str());
  return n > 0 ? n : 1;
}

// Can be called before keybinds_load, in which case the file goes to the current directory.
int keybinds_save() {
  if (g_kb.path.empty()) g_kb.path = "keybinds.ini";
  return keybinds_write();
}

const std::string& keybinds_path() {
  return g_kb.path;
}

int keybind_test(const uint8_t* state, int32_t player, int32_t row) {
  if (!player_ok(player) || !row_ok(row)) return 0;
  const uint32_t mouse = sdl::GetMouseButtons();
  // Both codes are polled before they are combined. A short-circuit would skip the second while
  // the first is held, and a release of the second would not clear its latch.
  const bool a = code_pressed(state, mouse, player, g_kb.primary[player - 1][row]);
  const bool b = code_pressed(state, mouse, player, g_kb.secondary[player - 1][row]);
  return a || b ? 1 : 0;
}

// A pressed input is a 0 bit: cross alone gives 0xBFFF, cross with start 0xBFF7. A null state or a
// bad player gives 0xFFFF, nothing pressed.
uint16_t keybind_button_mask(const uint8_t* state, int32_t player) {
  if (!state || !player_ok(player)) return 0xFFFF;
  uint16_t w = 0xFFFF;
  for (int r = 0; r < 16; ++r)
    if (keybind_test(state, player, r)) w = static_cast<uint16_t>(w & ~kRows[r].bit);
  return w;
}

// Writes only the bytes whose direction is pressed, so the caller must fill axes beforehand. With
// both opposite directions held, the high one is tested last and leaves 255.
void keybind_stick_bytes(const uint8_t* state, int32_t player, uint8_t axes[4]) {
  if (!state || !player_ok(player) || !axes) return;
  struct Pair {
    int low, high, byte;
  };
  static constexpr Pair kPairs[] = {
      {LS_LEFT, LS_RIGHT, 0}, {LS_UP, LS_DOWN, 1}, {RS_LEFT, RS_RIGHT, 2}, {RS_UP, RS_DOWN, 3}};
  for (const Pair& p : kPairs) {
    if (keybind_test(state, player, p.low)) axes[p.byte] = 0;
    if (keybind_test(state, player, p.high)) axes[p.byte] = 255;
  }
}

int keybind_any_direction(const uint8_t* state, int32_t player) {
  if (!state || !player_ok(player)) return 0;
  for (int r = 0; r < 4; ++r)
    if (keybind_test(state, player, r)) return 1;
  return 0;
}

// The result 0 can mean an unbound row as well as a player or row out of range.
int32_t keybind_get(int32_t player, int32_t row) {
  return player_ok(player) && row_ok(row) ? g_kb.primary[player - 1][row] : 0;
}
int32_t keybind_get_alt(int32_t player, int32_t row) {
  return player_ok(player) && row_ok(row) ? g_kb.secondary[player - 1][row] : 0;
}

namespace {
// A code is bound at most once per player: it leaves every other place first.
void keybind_store(int32_t player, int32_t row, int32_t code, bool alt) {
  if (!player_ok(player) || !row_ok(row)) return;
  int32_t* pri = g_kb.primary[player - 1];
  int32_t* sec = g_kb.secondary[player - 1];
  if (code != 0) {
    for (int r = 0; r < kKeybindRows; ++r) {
      // The slot about to be written is spared, but the other slot of the same row is not: setting
      // cross's primary code 27 as its second binding clears the primary. Defaults and loaded
      // files don't pass through here, so code 82 can sit on both up and ls_up until up is set to
      // 82 again, which takes it off ls_up.
      if (pri[r] == code && (alt || r != row)) pri[r] = 0;
      if (sec[r] == code && (!alt || r != row)) sec[r] = 0;
    }
  }
  (alt ? sec : pri)[row] = code;
}
}  // namespace

void keybind_set(int32_t player, int32_t row, int32_t code) {
  keybind_store(player, row, code, false);
}
void keybind_set_alt(int32_t player, int32_t row, int32_t code) {
  keybind_store(player, row, code, true);
}

// Resets one player's codes in memory only. Latches stay, and the file changes only at the next
// write.
void keybind_defaults(int32_t player) {
  if (!player_ok(player)) return;
  for (int r = 0; r < kKeybindRows; ++r) {
    g_kb.primary[player - 1][r] = kRows[r].code;
    g_kb.secondary[player - 1][r] = 0;
  }
}

// Reads the latch without changing it, unlike code_pressed, which clears it once the code is up.
int keybind_latch_test(int32_t player, int32_t code) {
  if (!player_ok(player) || code < 1 || code >= kLatchCodes) return 0;
  return g_kb.latch[player - 1][code] ? 1 : 0;
}
void keybind_latch_clear(int32_t player, int32_t code) {
  if (player_ok(player) && code >= 1 && code < kLatchCodes) g_kb.latch[player - 1][code] = 0;
}
// From here on the code reads as released for this player, in whichever row it is bound, until a
// poll sees it up or keybind_latch_clear is called.
void keybind_latch_set(int32_t player, int32_t code) {
  if (player_ok(player) && code >= 1 && code < kLatchCodes) g_kb.latch[player - 1][code] = 1;
}

// Fills copy, which must hold 512 bytes, with the key state minus the keys latched for player 1. A
// null state gives all keys up. No latch is released here, and mouse codes lie outside the copied
// range.
void keybind_latch_update(const uint8_t* state, uint8_t* copy) {
  if (!copy) return;
  if (state)
    std::memcpy(copy, state, 512);
  else
    std::memset(copy, 0, 512);
  for (int sc = 1; sc < 512; ++sc)
    if (g_kb.latch[0][sc]) copy[sc] = 0;
}

int32_t keybind_count() {
  return kKeybindRows;
}
const char* keybind_name(int32_t row) {
  return row_ok(row) ? kRows[row].name : "";
}
const char* keybind_display_name(int32_t row) {
  return row_ok(row) ? kRows[row].display : "";
}
// Points at the live table, indexed [player - 1][row], so later changes show through it.
const int32_t (*keybind_primary_table())[kKeybindRows] {
  return g_kb.primary;
}
