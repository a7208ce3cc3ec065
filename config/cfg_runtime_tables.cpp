// [localization], [runtime], [wembrix_timing], [timing], [audio] and
// [controller] of game.toml ([video] lives in cfg_video.cpp).
#include <cstdio>

#include "config/cfg_readers.h"
#include "config/game_config.h"
#include "platform/user_file.h"

namespace fs = std::filesystem;

namespace {

// Fills the GameRuntimeTables part of a GameConfig from a parsed game.toml.
// cfg_read_runtime_tables resets that part to its defaults and then passes each table that is
// present to its reader, in a fixed order that decides which of two competing keys wins. The
// readers look keys up with cfg_find and leave the default when a key is absent. Integers are read
// as 64-bit and checked before they are narrowed, and some members have a has_ flag that tells a
// given value from a default. A refusal throws midway and leaves cfg partly filled.
constexpr int64_t kMaxLba = 0x7FFFFFFF;

void read_localization(GameConfig& cfg, const toml::value& t) {
  if (const toml::value* v = cfg_find(t, "language")) cfg.language = cfg_as_string(*v);
  // Read after language, so default wins when both are given; a language key in [runtime] later
  // replaces either.
  if (const toml::value* v = cfg_find(t, "default")) cfg.language = cfg_as_string(*v);
  const toml::value* langs = cfg_find(t, "languages");
  if (!langs || !langs->is_array()) return;
  for (const toml::value& e : langs->as_array()) {
    // Called only for the type error it raises when an entry is not a table.
    cfg_as_table(e);
    const toml::value* code = cfg_find(e, "code");
    if (!code) continue;
    LanguageOption opt;
    opt.code = cfg_as_string(*code);
    const toml::value* label = cfg_find(e, "label");
    // The label is read before the test for an empty code, so a label of the wrong type raises an
    // error even in an entry that would be skipped.
    opt.label = label ? cfg_as_string(*label) : opt.code;
    if (opt.code.empty()) continue;
    cfg.languages.push_back(std::move(opt));
  }
}

void check_persist_dir(const std::string& dir) {
  const char* field = "runtime.overlay_capture_persist_dir";
  if (dir.find('\0') != std::string::npos) cfg_fail("{} must not contain a NUL byte", field);
  if (!dir.empty()) {
    const char c0 = dir[0];
    const bool sep0 = c0 == '/' || c0 == '\\';
    const bool letter0 = (c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z');
    // "C:captures" is refused even without a slash, since a drive letter already leaves the
    // project. The separator test is repeated here because text such as "/:x" takes this branch
    // and never reaches the one below.
    if (dir.size() >= 2 && dir[1] == ':') {
      if (letter0 || sep0) cfg_fail("{} must be project-relative", field);
    } else if (sep0) {
      cfg_fail("{} must be project-relative", field);
    }
  }
  size_t start = 0;
  // Checks one path component per turn: "a/../b" fails at its second component, while "a..b"
  // passes because only a whole component of two dots counts. With a trailing slash start equals
  // the size, which compare accepts as an empty component.
  while (start <= dir.size()) {
    const size_t sep = dir.find_first_of("/\\", start);
    const size_t end = sep == std::string::npos ? dir.size() : sep;
    if (dir.compare(start, end - start, "..") == 0 && end - start == 2)
      cfg_fail("{} must stay inside the project", field);
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
}

// A string is read as hexadecimal and an integer by its TOML value, so "10000" means 0x10000 and
// passes, while the integer 10000 is 0x2710 and is refused as too low.
void read_region_floor(GameConfig& cfg, const toml::value& v) {
  uint32_t floor = 0;
  if (v.is_string()) {
    floor = cfg_parse_hex_field(v.as_string().str, "runtime.overlay_region_floor");
  } else {
    const int64_t i = cfg_as_int(v);
    // Tested before the cast; otherwise 0x100010000 would be cut to 0x10000 and pass.
    if (i < 0 || i > 0xFFFFFFFFll)
      cfg_fail(
          "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 prefix allowed): {}",
          i);
    floor = static_cast<uint32_t>(i);
  }
  // Drops the segment bits and the low 16 bits for the range test: 0x80012345 gives 0x10000 and
  // passes, 0x80800000 gives 0x800000 and is refused.
  const uint32_t page = floor & 0x1FFF0000u;
  if (page < 0x10000u || page > 0x7F0000u)
    cfg_fail(
        "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 prefix allowed): "
        "0x{:08X}",
        floor);
  // The value is stored as written, with any segment prefix and low bits, not as the page tested
  // above.
  cfg.overlay_region_floor = floor;
  cfg.has_overlay_region_floor = true;
}

void read_runtime(GameConfig& cfg, const toml::value& t, const fs::path& project_root) {
  if (const toml::value* v = cfg_find(t, "language")) cfg.language = cfg_as_string(*v);
  if (const toml::value* v = cfg_find(t, "debug_port")) {
    const int64_t port = cfg_as_int(*v);
    // The check precedes the 16-bit cast, which would turn 65536 into 0. Port 0 is a legal value,
    // so has_debug_port is what tells it from an absent key.
    if (port < 0 || port > 65535) cfg_fail("[runtime] debug_port out of range (0..65535): {}", port);
    cfg.debug_port = static_cast<uint16_t>(port);
    cfg.has_debug_port = true;
  }
  if (const toml::value* v = cfg_find(t, "window_title")) {
    cfg.window_title = cfg_as_string(*v);
    cfg.has_window_title = true;
  }
  if (const toml::value* v = cfg_find(t, "controller")) {
    // Lower-cased before the comparison, so "DualShock" is accepted and stored as "dualshock".
    cfg.controller = cfg_lower(cfg_as_string(*v));
    if (cfg.controller != "digital" && cfg.controller != "dualshock")
      cfg_fail("[runtime] controller must be 'digital' or 'dualshock', got '{}'", cfg.controller);
    cfg.has_controller = true;
  }
  if (const toml::value* v = cfg_find(t, "memcard_dir")) {
    // The cards, the options and the saves are made in this folder: a game
    // file names one in its own project, and a folder elsewhere is the
    // player's to choose.
    const std::string text = cfg_as_string(*v);
    const fs::path dir = cfg_resolve_path(text, project_root);
    // A relative folder is taken under the project root, so "saves" passes and "../saves" does
    // not. A folder outside is no error: the member and its flag stay unset and loading goes on.
    if (cfg_path_within(dir, project_root)) {
      cfg.memcard_dir = dir;
      cfg.has_memcard_dir = true;
    } else {
      std::fprintf(stderr,
                   "quillrune: warning: [runtime] memcard_dir \"%s\" is outside the game's folder %s and is ignored; "
                   "a folder elsewhere is set with --memcard-dir or settings.toml [memcard] dir\n",
                   printable_text(text).c_str(), printable_text(project_root.string()).c_str());
    }
  }
  if (const toml::value* v = cfg_find(t, "disc_speed")) {
    cfg.disc_speed = cfg_as_string(*v);
    cfg.has_disc_speed = true;
  }
  if (const toml::value* v = cfg_find(t, "instant_max_per_frame")) {
    const int64_t n = cfg_as_int(*v);
    if (n < 1 || n > 4096) cfg_fail("[runtime] instant_max_per_frame out of range (1..4096): {}", n);
    cfg.instant_max_per_frame = static_cast<int32_t>(n);
    cfg.has_instant_max_per_frame = true;
  }
  // The old single-table key and the newer array append to the same list, so a route given under
  // both is caught as a duplicate.
  if (const toml::value* v = cfg_find(t, "warm_cd_route")) {
    std::fputs("quillrune: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n", stderr);
    cfg_read_warm_cd_routes(cfg, *v, "[runtime.warm_cd_route]");
  }
  if (const toml::value* v = cfg_find(t, "warm_cd_routes")) {
    if (!v->is_array() || v->as_array().empty() || v->as_array().size() > 16)
      cfg_fail("[[runtime.warm_cd_routes]] must contain 1..16 routes");
    const toml::array& routes = v->as_array();
    for (size_t i = 0; i < routes.size(); ++i) {
      if (!routes[i].is_table()) cfg_fail("[[runtime.warm_cd_routes]] entries must be tables");
      cfg_read_warm_cd_routes(cfg, routes[i], fmt::format("[[runtime.warm_cd_routes]] entry {}", i));
    }
  }
  // Maps a key to a bool member, so a plain switch needs only a new row. A key that must also
  // record its presence needs its own block, as turbo_loads has.
  struct BoolKey {
    const char* key;
    bool GameConfig::*member;
  };
  static const BoolKey kFlags1[] = {
      {"fast_boot", &GameConfig::fast_boot},
      {"openbios", &GameConfig::openbios},
      {"bios_hle", &GameConfig::bios_hle},
      {"bios_hle_keep_intro", &GameConfig::bios_hle_keep_intro},
      {"hide_hidden_mod_features", &GameConfig::hide_hidden_mod_features},
      {"hle_scheduler", &GameConfig::hle_scheduler},
      {"overlay_cache", &GameConfig::overlay_cache},
      {"overlay_capture_history", &GameConfig::overlay_capture_history},
  };
  for (const BoolKey& k : kFlags1) {
    if (const toml::value* v = cfg_find(t, k.key)) cfg.*k.member = cfg_as_bool(*v);
  }
  if (const toml::value* v = cfg_find(t, "overlay_capture_persist_dir")) {
    std::string dir = cfg_as_string(*v);
    check_persist_dir(dir);
    cfg.overlay_capture_persist_dir = std::move(dir);
  }
  if (const toml::value* v = cfg_find(t, "turbo_loads")) {
    cfg.turbo_loads = cfg_as_bool(*v);
    cfg.has_turbo_loads = true;
  }
  if (const toml::value* v = cfg_find(t, "offer_turbo_loads")) {
    cfg.offer_turbo_loads = cfg_as_bool(*v);
    cfg.has_offer_turbo_loads = true;
  }
  if (const toml::value* v = cfg_find(t, "turbo_audio_sink")) cfg.turbo_audio_sink = cfg_as_bool(*v);
  if (const toml::value* v = cfg_find(t, "idle_skip")) cfg.idle_skip = cfg_as_bool(*v);
  // Stored verbatim; see the note on the members: never handed to a shell.
  if (const toml::value* v = cfg_find(t, "overlay_autocompile_cmd")) {
    cfg.overlay_autocompile_cmd = cfg_as_string(*v);
    // An empty command counts as not given, so the flag follows the text and not the presence of
    // the key.
    cfg.has_overlay_autocompile_cmd = !cfg.overlay_autocompile_cmd.empty();
  }
  if (const toml::value* v = cfg_find(t, "overlay_autocompile_cmd_tcc")) {
    cfg.overlay_autocompile_cmd_tcc = cfg_as_string(*v);
    cfg.has_overlay_autocompile_cmd_tcc = !cfg.overlay_autocompile_cmd_tcc.empty();
  }
  if (const toml::value* v = cfg_find(t, "overlay_backend")) cfg.overlay_backend = cfg_as_string(*v);
  if (const toml::value* v = cfg_find(t, "overlay_region_floor")) read_region_floor(cfg, *v);
  if (const toml::value* v = cfg_find(t, "overlay_native_block"))
    cfg.overlay_native_block = cfg_hex_list(*v, "runtime.overlay_native_block");
}

void read_wembrix_timing(GameConfig& cfg, const toml::value& t) {
  // The presence of the table is the switch: an empty [wembrix_timing] turns it on too. The mode
  // word is only lower-cased here, not checked.
  cfg.wembrix_timing = true;
  if (const toml::value* v = cfg_find(t, "mode")) cfg.wembrix_timing_mode = cfg_lower(cfg_as_string(*v));
  // The key is tested first because cfg_read_wembrix_timing raises an error when it is missing;
  // without the test an optional key would become required.
  if (cfg_find(t, "extra_early")) cfg.wembrix_timing_extra_early = cfg_read_wembrix_timing(t, "extra_early");
  if (cfg_find(t, "extra_late")) cfg.wembrix_timing_extra_late = cfg_read_wembrix_timing(t, "extra_late");
}

void read_timing(GameConfig& cfg, const toml::value& t) {
  if (const toml::value* v = cfg_find(t, "guest_cycle_scale")) {
    const int64_t scale = cfg_as_int(*v);
    if (scale < 1 || scale > 64) cfg_fail("[timing] guest_cycle_scale must be 1..64");
    cfg.guest_cycle_scale = static_cast<int32_t>(scale);
  }
  if (const toml::value* v = cfg_find(t, "guest_cycle_scale_gated")) cfg.guest_cycle_scale_gated = cfg_as_bool(*v);
  const toml::value* gate = cfg_find(t, "guest_cycle_scale_gate");
  if (!gate) return;
  // Points into the parsed document instead of copying it, so that one table and an array of
  // tables run through the same loop.
  std::vector<const toml::value*> predicates;
  if (gate->is_array()) {
    for (const toml::value& e : gate->as_array()) predicates.push_back(&e);
  } else {
    predicates.push_back(gate);
  }
  if (predicates.size() > 8) cfg_fail("[timing] guest_cycle_scale_gate: at most 8 predicates");
  for (const toml::value* p : predicates) {
    cfg_as_table(*p);
    CycleScaleGate g;
    // addr and value are required, since the reader raises an error for a missing key. size and
    // mask are tested first and otherwise keep the defaults of CycleScaleGate.
    g.addr = cfg_read_cycle_scale_gate(*p, "addr");
    g.value = cfg_read_cycle_scale_gate(*p, "value");
    if (cfg_find(*p, "size")) g.size = cfg_read_cycle_scale_gate(*p, "size");
    if (cfg_find(*p, "mask")) g.mask = cfg_read_cycle_scale_gate(*p, "mask");
    // The size is tested first so that size - 1 can serve as an alignment mask. The other constant
    // demands that bits 23 to 28 are zero, while the top three segment bits are ignored. With size
    // 4, 0x80010000 passes, 0x80010002 fails on alignment and 0x1F800000 fails on the region.
    if ((g.size != 1 && g.size != 2 && g.size != 4) || (g.addr & (0x1F800000u | (g.size - 1))) != 0)
      cfg_fail("[timing] guest_cycle_scale_gate: addr must be an aligned main-RAM address and size 1, 2 or 4");
    cfg.guest_cycle_scale_gate.push_back(g);
  }
}

void read_audio(GameConfig& cfg, const toml::value& t) {
  if (const toml::value* v = cfg_find(t, "buffer_ms")) {
    const int64_t ms = cfg_as_int(*v);
    if (ms < 30 || ms > 500) cfg_fail("[audio] buffer_ms out of range (30..500): {}", ms);
    cfg.audio_buffer_ms = static_cast<int32_t>(ms);
  }
  if (const toml::value* v = cfg_find(t, "spu_hq")) cfg.spu_hq = cfg_as_bool(*v);
}

int32_t analog_mode(bool analog) {
  return analog ? kPadModeAnalog : kPadModeDigital;
}

// Shared by deadzone and anti_deadzone; key only names the setting in the message.
int32_t read_stick_range(const toml::value& v, const char* key) {
  const int64_t n = cfg_as_int(v);
  if (n < 0 || n > 32767) cfg_fail("[controller] {} out of range (0..32767): {}", key, n);
  return static_cast<int32_t>(n);
}

// Later keys overwrite earlier ones: default_analog, then p1_analog and p2_analog, then
// default_mode, then p1_mode and p2_mode. So default_mode = "digital" beats p1_analog = true, and
// only p1_mode can set the first pad apart again. Reordering these blocks changes which key wins.
void read_controller(GameConfig& cfg, const toml::value& t) {
  if (const toml::value* v = cfg_find(t, "default_analog")) {
    cfg.p1_pad_mode = cfg.p2_pad_mode = analog_mode(cfg_as_bool(*v));
    cfg.has_pad_modes = true;
  }
  if (const toml::value* v = cfg_find(t, "p1_analog")) {
    cfg.p1_pad_mode = analog_mode(cfg_as_bool(*v));
    cfg.has_pad_modes = true;
  }
  if (const toml::value* v = cfg_find(t, "p2_analog")) {
    cfg.p2_pad_mode = analog_mode(cfg_as_bool(*v));
    cfg.has_pad_modes = true;
  }
  if (const toml::value* v = cfg_find(t, "default_mode")) {
    // A word other than the known ones falls back to analog without an error; "hybrid" is refused
    // with one.
    cfg.p1_pad_mode = cfg.p2_pad_mode = cfg_parse_pad_mode(cfg_as_string(*v), kPadModeAnalog);
    cfg.has_pad_modes = true;
  }
  if (const toml::value* v = cfg_find(t, "p1_mode")) {
    cfg.p1_pad_mode = cfg_parse_pad_mode(cfg_as_string(*v), kPadModeAnalog);
    cfg.has_pad_modes = true;
  }
  if (const toml::value* v = cfg_find(t, "p2_mode")) {
    cfg.p2_pad_mode = cfg_parse_pad_mode(cfg_as_string(*v), kPadModeAnalog);
    cfg.has_pad_modes = true;
  }
  if (const toml::value* v = cfg_find(t, "p1_device")) {
    cfg.p1_device = cfg_as_string(*v);
    // An empty device name counts as not given.
    cfg.has_p1_device = !cfg.p1_device.empty();
  }
  if (const toml::value* v = cfg_find(t, "p2_device")) {
    cfg.p2_device = cfg_as_string(*v);
    cfg.has_p2_device = !cfg.p2_device.empty();
  }
  if (const toml::value* v = cfg_find(t, "lock_mode")) cfg.lock_mode = cfg_as_bool(*v);
  if (const toml::value* v = cfg_find(t, "lock_device")) cfg.lock_device = cfg_as_bool(*v);
  if (const toml::value* v = cfg_find(t, "deadzone")) {
    cfg.deadzone = read_stick_range(*v, "deadzone");
    cfg.has_deadzone = true;
  }
  if (const toml::value* v = cfg_find(t, "multitap_port")) {
    const int64_t port = cfg_as_int(*v);
    if (port != 1 && port != 2) cfg_fail("[controller] multitap_port must be 1 or 2, got {}", port);
    cfg.multitap_port = static_cast<int32_t>(port);
    cfg.has_multitap_port = true;
  }
  if (const toml::value* v = cfg_find(t, "multitap")) {
    cfg.multitap = cfg_as_bool(*v);
    cfg.has_multitap = true;
  }
  if (const toml::value* v = cfg_find(t, "multitap_analog")) {
    cfg.multitap_analog = cfg_as_bool(*v);
    cfg.has_multitap_analog = true;
  }
  if (const toml::value* v = cfg_find(t, "legacy_pad_config")) cfg.legacy_pad_config = cfg_as_bool(*v);
  if (const toml::value* v = cfg_find(t, "direct_shortcut")) {
    const std::string s = cfg_as_string(*v);
    if (s != "rewind" && s != "save_state_menu" && s != "fast_forward" && s != "fast_forward_toggle")
      cfg_fail(
          "[controller] direct_shortcut must be rewind, save_state_menu, fast_forward or fast_forward_toggle, got "
          "'{}'",
          s);
    // The shortcut and its button are stored only once both are known to be present, so neither is
    // set alone. A button without a direct_shortcut is never looked at.
    const toml::value* button = cfg_find(t, "direct_shortcut_button");
    if (!button) cfg_fail("[controller] direct_shortcut needs direct_shortcut_button");
    cfg.direct_shortcut = s;
    cfg.direct_shortcut_button = cfg_as_string(*button);
  }
  if (const toml::value* v = cfg_find(t, "anti_deadzone")) {
    cfg.anti_deadzone = read_stick_range(*v, "anti_deadzone");
    cfg.has_anti_deadzone = true;
  }
}

}  // namespace

// toml::find raises the library's error when the key is missing, so callers test for optional keys
// beforehand.
int32_t cfg_read_wembrix_timing(const toml::value& table, const std::string& key) {
  const int64_t n = cfg_as_int(toml::find(table, key));
  if (n < 0 || n > 60) cfg_fail("[wembrix_timing] {} out of range (0..60): {}", key, n);
  return static_cast<int32_t>(n);
}

uint32_t cfg_read_cycle_scale_gate(const toml::value& table, const std::string& field) {
  const int64_t n = cfg_as_int(toml::find(table, field));
  // TOML integers are signed 64-bit, so the full unsigned 32-bit range can be tested before the
  // cast.
  if (n < 0 || n > 0xFFFFFFFFll) cfg_fail("[timing] guest_cycle_scale_gate: {} must be 0..0xFFFFFFFF", field);
  return static_cast<uint32_t>(n);
}

// Builds the route in a local and appends it only after the last check, so a refused route never
// enters the list. label opens each message and tells the two spellings of the key apart.
void cfg_read_warm_cd_routes(GameConfig& cfg, const toml::value& route, const std::string& label) {
  cfg_as_table(route);
  const toml::value* arm = cfg_find(route, "arm_lba");
  const toml::value* lbas = cfg_find(route, "lbas");
  if (!arm || !lbas) cfg_fail("{} arm_lba and lbas are required", label);
  WarmCdRouteConfig r;
  const int64_t arm_lba = cfg_as_int(*arm);
  // kMaxLba is the largest int32_t, so the casts here and in the loop below keep the value.
  if (arm_lba < 0 || arm_lba > kMaxLba) cfg_fail("{} arm_lba out of range: {}", label, arm_lba);
  r.arm_lba = static_cast<int32_t>(arm_lba);
  const toml::array& list = cfg_as_array(*lbas);
  // Refusing an empty list also keeps the front() calls below valid, for this route and for those
  // already stored.
  if (list.empty() || list.size() > 64) cfg_fail("{} lbas must contain 1..64 entries", label);
  for (const toml::value& e : list) {
    const int64_t lba = cfg_as_int(e);
    if (lba < 0 || lba > kMaxLba) cfg_fail("{} LBA out of range: {}", label, lba);
    r.lbas.push_back(static_cast<int32_t>(lba));
  }
  if (const toml::value* v = cfg_find(route, "instant_max_per_frame")) {
    const int64_t n = cfg_as_int(*v);
    if (n < 1 || n > 4096) cfg_fail("{} instant_max_per_frame out of range (1..4096): {}", label, n);
    r.instant_max_per_frame = static_cast<int32_t>(n);
  }
  // Two routes clash when both the arm LBA and the first LBA match, whatever follows: arm 100 with
  // {200, 201} clashes with arm 100 with {200}, but not with arm 100 with {300}.
  for (const WarmCdRouteConfig& other : cfg.warm_cd_routes) {
    if (other.arm_lba == r.arm_lba && other.lbas.front() == r.lbas.front())
      cfg_fail("{} duplicates route arm {} / first LBA {}", label, r.arm_lba, r.lbas.front());
  }
  cfg.warm_cd_routes.push_back(std::move(r));
}

void cfg_read_runtime_tables(GameConfig& cfg, const toml::value& root, const fs::path& project_root) {
  // Assigning through the base reference resets only the GameRuntimeTables members and leaves the
  // rest of cfg alone. The readers skip absent keys and append to lists, so they rely on starting
  // from defaults.
  static_cast<GameRuntimeTables&>(cfg) = GameRuntimeTables{};
  if (const toml::value* t = cfg_find(root, "localization")) {
    cfg_as_table(*t);
    read_localization(cfg, *t);
  }
  // Must come after [localization], so that runtime.language has the last word.
  if (const toml::value* t = cfg_find(root, "runtime")) {
    cfg_as_table(*t);
    read_runtime(cfg, *t, project_root);
  }
  if (const toml::value* t = cfg_find(root, "wembrix_timing")) {
    cfg_as_table(*t);
    read_wembrix_timing(cfg, *t);
  }
  if (const toml::value* t = cfg_find(root, "timing")) {
    cfg_as_table(*t);
    read_timing(cfg, *t);
  }
  if (const toml::value* t = cfg_find(root, "video")) {
    cfg_as_table(*t);
    cfg_read_video_table(cfg, *t, project_root);
  }
  if (const toml::value* t = cfg_find(root, "audio")) {
    cfg_as_table(*t);
    read_audio(cfg, *t);
  }
  if (const toml::value* t = cfg_find(root, "controller")) {
    cfg_as_table(*t);
    read_controller(cfg, *t);
  }
}
