/*
 * Turns the text of the user's settings file into a UserSettings and back, and can also change one
 * switch of the [controller] table in place. Loading runs from a size-limited file read through a
 * precheck and the TOML parser into the section readers, which set a value together with its has_
 * flag; a missing or wrongly typed entry leaves both untouched. Writing runs the other way: the
 * flags decide which lines are emitted, and the finished text goes through one shared write
 * helper. Reader and writer hold separate tables of the same words and codes, so a change to one
 * needs the matching change in the other. Text that fails to parse yields no settings at all, and
 * the bad file can then be moved aside with a notice.
 */
#include "config/settings.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <toml.hpp>
#include <vector>

#include "config/cfg_error.h"
#include "config/cfg_readers.h"
#include "platform/user_file.h"

namespace fs = std::filesystem;

namespace {

using Value = toml::value;

// Changes only the bytes A to Z, whatever the locale, so the bytes of UTF-8 characters pass
// through unaltered.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Looks up `key` in a table; null when absent.
const Value* find_key(const Value& table, const char* key) {
  // as_table throws if the value is not a table, so callers pass either a root tested with
  // is_table or a result of section(). The returned pointer refers into the parsed tree and lasts
  // only as long as that tree.
  const auto& t = table.as_table();
  auto it = t.find(key);
  return it == t.end() ? nullptr : &it->second;
}

// The pattern the typed readers follow: on an absent key or wrong type they return false and leave
// has and out as they were, so a bad entry costs only itself and not the rest of the file.
bool read_bool(const Value& table, const char* key, bool& has, bool& out) {
  const Value* v = find_key(table, key);
  if (!v || !v->is_boolean()) return false;
  out = v->as_boolean();
  has = true;
  return true;
}

// Integer with a 64-bit range test.
bool read_int_range(const Value& table, const char* key, int64_t lo, int64_t hi, bool& has, int32_t& out) {
  const Value* v = find_key(table, key);
  if (!v || !v->is_integer()) return false;
  int64_t n = v->as_integer();
  // Tested before narrowing: 4294967297 would otherwise become 1 and pass. A number outside the
  // range is dropped, not clamped. The bounds themselves must fit in 32 bits for the cast below to
  // keep the value.
  if (n < lo || n > hi) return false;
  out = static_cast<int32_t>(n);
  has = true;
  return true;
}

// Integer taken as its low 32 bits, signed.
bool read_int32(const Value& table, const char* key, int32_t& out) {
  const Value* v = find_key(table, key);
  if (!v || !v->is_integer()) return false;
  // Going through unsigned types keeps just the low 32 bits: 4294967298 gives 2 and 4294967295
  // gives -1. There is no has flag here because the callers still test or adjust the number before
  // they accept it.
  out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v->as_integer())));
  return true;
}

// Returns a pointer into the parsed tree, so callers copy the text while the tree is alive. An
// empty string is returned as a real result; callers that want it to count as absent test for that
// themselves.
const std::string* read_string(const Value& table, const char* key) {
  const Value* v = find_key(table, key);
  if (!v || !v->is_string()) return nullptr;
  return &v->as_string().str;
}

// An empty string counts as absent, so an entry such as language = "" leaves the default in place
// and its flag clear.
bool read_nonempty_string(const Value& table, const char* key, bool& has, std::string& out) {
  const std::string* s = read_string(table, key);
  if (!s || s->empty()) return false;
  out = *s;
  has = true;
  return true;
}

bool read_path(const Value& table, const char* key, bool& has, fs::path& out) {
  const std::string* s = read_string(table, key);
  if (!s || s->empty()) return false;
  // Building a path can throw. Caught here, that costs one entry; left to escape, it would reach
  // the handler in cfg_settings_from_text, which throws away every setting already read.
  try {
    out = fs::path(*s);
  } catch (...) {
    return false;
  }
  has = true;
  return true;
}

// The match is exact and case-sensitive, so "Vulkan" is not accepted for "vulkan". Several words
// may share one code. An unknown word counts as absent.
template <size_t N>
bool read_word(const Value& table, const char* key, const std::pair<const char*, int32_t> (&words)[N], bool& has,
               int32_t& out) {
  const std::string* s = read_string(table, key);
  if (!s) return false;
  for (const auto& [word, code] : words) {
    if (*s == word) {
      out = code;
      has = true;
      return true;
    }
  }
  return false;
}

// internal_resolution and dynamic_resolution_min: an integer 2..8640 or a
// resolution word.
void read_resolution(const Value& table, const char* key, bool& has, int32_t& out) {
  // The codes 1 and -1, which the writer spells "native" and "display", fall outside the integer
  // range, so as bare numbers they are ignored. Text goes to cfg_parse_resolution, and lines is
  // used only when that succeeds.
  const Value* v = find_key(table, key);
  if (!v) return;
  if (v->is_integer()) {
    int64_t n = v->as_integer();
    if (n >= 2 && n <= 8640) {
      out = static_cast<int32_t>(n);
      has = true;
    }
  } else if (v->is_string()) {
    int32_t lines = 0;
    if (cfg_parse_resolution(v->as_string().str.c_str(), lines)) {
      out = lines;
      has = true;
    }
  }
}

// Integers are accepted too, because people write fov_scale = 1, and because format_double itself
// writes 1.0 as "1".
bool read_number(const Value& table, const char* key, double& out) {
  const Value* v = find_key(table, key);
  if (!v) return false;
  if (v->is_floating()) {
    out = v->as_floating();
    return true;
  }
  if (v->is_integer()) {
    out = static_cast<double>(v->as_integer());
    return true;
  }
  return false;
}

// Nearest candidate; a tie keeps the smaller one.
template <size_t N>
int32_t snap(int32_t value, const int32_t (&candidates)[N]) {
  int32_t best = candidates[0];
  // The difference is taken in 64 bits, since subtracting a candidate from a value near the lowest
  // int32_t would overflow in 32.
  int64_t best_diff = std::llabs(static_cast<int64_t>(value) - best);
  for (size_t i = 1; i < N; ++i) {
    int64_t diff = std::llabs(static_cast<int64_t>(value) - candidates[i]);
    // The strict comparison keeps the earlier candidate on a tie, which is the smaller one only
    // while the list is in ascending order. For 6 with the intervals 1, 4, 8, 12, 15, both 4 and 8
    // are 2 away and 4 stays.
    if (diff < best_diff) {
      best = candidates[i];
      best_diff = diff;
    }
  }
  return best;
}

// A section bound to something other than a table counts as absent.
const Value* section(const Value& root, const char* name) {
  const Value* v = find_key(root, name);
  return (v && v->is_table()) ? v : nullptr;
}

void read_video(const Value& t, UserSettings& s) {
  // These codes must agree with the ones settings_text turns back into words. The texture filters
  // have no word for code 2, so the numbers are not simply positions in the list.
  static const std::pair<const char*, int32_t> renderers[] = {{"software", 0}, {"opengl", 1}, {"vulkan", 2}};
  static const std::pair<const char*, int32_t> filters[] = {{"nearest", 0}, {"bilinear", 1}, {"xbr", 3}};
  static const std::pair<const char*, int32_t> fmv[] = {{"nearest", 0}, {"bilinear", 1}, {"sharp", 2}, {"bicubic", 3}};
  static const std::pair<const char*, int32_t> crt[] = {{"raw", 0}, {"crt", 1}, {"composite", 2}, {"trinitron", 3}};
  // "on" and "vsync" are synonyms, as are "off" and "immediate". The writer emits "on" and
  // "immediate", so a file that used the other word changes its spelling when saved, not its
  // meaning.
  static const std::pair<const char*, int32_t> vsyncs[] = {{"on", 1},        {"vsync", 1}, {"off", 0},
                                                           {"immediate", 0}, {"vrr", 2},   {"adaptive", -1}};

  read_word(t, "renderer", renderers, s.has_renderer, s.renderer);
  read_int_range(t, "supersampling", 1, 32, s.has_supersampling, s.supersampling);
  read_resolution(t, "internal_resolution", s.has_internal_resolution, s.internal_resolution);
  read_bool(t, "dynamic_resolution", s.has_dynamic_resolution, s.dynamic_resolution);
  read_resolution(t, "dynamic_resolution_min", s.has_dynamic_resolution_min, s.dynamic_resolution_min);
  read_int_range(t, "window_width", 640, 7680, s.has_window_width, s.window_width);
  read_bool(t, "antialiasing", s.has_antialiasing, s.antialiasing);
  read_word(t, "texture_filtering", filters, s.has_texture_filtering, s.texture_filtering);
  read_word(t, "fmv_filter", fmv, s.has_fmv_filter, s.fmv_filter);
  read_bool(t, "geometry_correction", s.has_geometry_correction, s.geometry_correction);
  read_bool(t, "perspective_texturing", s.has_perspective_texturing, s.perspective_texturing);
  read_word(t, "crt_filter", crt, s.has_crt_filter, s.crt_filter);
  read_bool(t, "scanlines", s.has_scanlines, s.scanlines);
  double d = 0;
  // Unlike the ranged integers, a number out of bounds is pulled to the nearest bound and still
  // counts as set: 1.7 becomes 1 and -3 becomes 0. NaN fails both comparisons and ends as 0.
  if (read_number(t, "scanline_strength", d)) {
    // NaN compares false both ways and would slip through a plain clamp.
    s.scanline_strength = d > 1.0 ? 1.0 : (d >= 0.0 ? d : 0.0);
    s.has_scanline_strength = true;
  }
  if (read_number(t, "fov_scale", d)) {
    s.fov_scale = d;
    s.has_fov_scale = true;
  }
  read_bool(t, "auto_skip_fmv", s.has_auto_skip_fmv, s.auto_skip_fmv);
  read_bool(t, "turbo_loads", s.has_turbo_loads, s.turbo_loads);
  read_bool(t, "fast_boot", s.has_fast_boot, s.fast_boot);
  read_bool(t, "bios_hle", s.has_bios_hle, s.bios_hle);
  int32_t n = 0;
  // Accepts an integer or a boolean. Integers other than 0, 1 and 2 become 0 and still count as
  // set; true and false become 1 and 0. The boolean is tried only when the entry is not an
  // integer, and the writer emits the integer form.
  if (read_int32(t, "fullscreen", n)) {
    s.fullscreen = (n >= 0 && n <= 2) ? n : 0;
    s.has_fullscreen = true;
  } else {
    bool b = false;
    if (read_bool(t, "fullscreen", s.has_fullscreen, b)) s.fullscreen = b ? 1 : 0;
  }
  read_bool(t, "low_latency_input", s.has_low_latency_input, s.low_latency_input);
  read_bool(t, "render_thread", s.has_render_thread, s.render_thread);
  read_bool(t, "present_thread", s.has_present_thread, s.present_thread);
  read_bool(t, "frame_generation", s.has_frame_generation, s.frame_generation);
  read_word(t, "vsync", vsyncs, s.has_vsync, s.vsync);
  read_bool(t, "frame_interpolation", s.has_frame_interpolation, s.frame_interpolation);
  // n is shared with the entries before it and keeps their value when read_int32 fails, so the
  // call must come first in this condition. Numbers from 1 to 89 and negative ones are ignored
  // rather than raised to 90.
  if (read_int32(t, "frame_interpolation_fps", n) && (n == 0 || n >= 90)) {
    s.frame_interpolation_fps = n;
    s.has_frame_interpolation_fps = true;
  }
  // Width and height are taken together under one flag, and only after the whole text has parsed,
  // so a half-read ratio is never stored.
  if (const std::string* text = read_string(t, "aspect_ratio")) {
    int32_t w = 0, h = 0;
    if (cfg_parse_aspect_ratio(*text, w, h)) {
      s.aspect_w = w;
      s.aspect_h = h;
      s.has_aspect_ratio = true;
    }
  }
  read_bool(t, "adaptive_view", s.has_adaptive_view, s.adaptive_view);
  read_bool(t, "rewind", s.has_rewind, s.rewind);
  static const int32_t depths[] = {50, 100, 150, 200};
  static const int32_t intervals[] = {1, 4, 8, 12, 15};
  // Whatever integer is given ends up on one of the listed depths and counts as set: 75 gives 50,
  // 130 gives 150 and 1000 gives 200.
  if (read_int32(t, "rewind_depth", n)) {
    s.rewind_depth = snap(n, depths);
    s.has_rewind_depth = true;
  }
  if (read_int32(t, "rewind_interval", n)) {
    s.rewind_interval = snap(n, intervals);
    s.has_rewind_interval = true;
  }
}

// Keys in the file count ports from 1 while the arrays count from 0, so p1_device fills device[0].
// The shared deadzone has to wait until the loop has seen every port.
void read_controller(const Value& t, UserSettings& s) {
  for (int p = 0; p < 5; ++p) {
    const std::string device_key = fmt::format("p{}_device", p + 1);
    const std::string analog_key = fmt::format("p{}_analog", p + 1);
    const std::string mode_key = fmt::format("p{}_mode", p + 1);
    const std::string deadzone_key = fmt::format("p{}_deadzone", p + 1);
    read_nonempty_string(t, device_key.c_str(), s.has_device[p], s.device[p]);
    bool analog = false, has_analog = false;
    if (read_bool(t, analog_key.c_str(), has_analog, analog)) {
      // The boolean key maps to the same codes as cfg_parse_pad_mode_setting: 1 for analog and 2
      // for digital.
      s.mode[p] = analog ? 1 : 2;
      s.has_mode[p] = true;
    }
    if (const std::string* text = read_string(t, mode_key.c_str())) {
      // Read after the boolean so that it wins when both are present. A word that is not
      // recognised gives 1 and still counts as set, so it also replaces a 2 that came from
      // p1_analog = false.
      s.mode[p] = cfg_parse_pad_mode_setting(*text, 1);
      s.has_mode[p] = true;
    }
    read_int_range(t, deadzone_key.c_str(), 0, 32767, s.has_port_deadzone[p], s.port_deadzone[p]);
  }
  read_bool(t, "multitap", s.has_multitap, s.multitap);
  read_bool(t, "multitap_analog", s.has_multitap_analog, s.multitap_analog);
  // The shared value fills only ports without one of their own. With deadzone = 8000 and
  // p2_deadzone = 4000, port 2 keeps 4000 and the other four get 8000. Those four are then flagged
  // as set, so a later save writes them as separate lines.
  if (read_int_range(t, "deadzone", 0, 32767, s.has_deadzone, s.deadzone)) {
    for (int p = 0; p < 5; ++p) {
      if (!s.has_port_deadzone[p]) {
        s.port_deadzone[p] = s.deadzone;
        s.has_port_deadzone[p] = true;
      }
    }
  }
}

// Each section is optional and read on its own, so one that is missing or is not a table leaves
// its fields as the caller had them.
void read_settings(const Value& root, UserSettings& s) {
  if (const Value* t = section(root, "video")) read_video(*t, s);
  if (const Value* t = section(root, "audio")) {
    int32_t n = 0;
    // Only these exact rates are accepted; a near miss such as 44000 is ignored, not rounded to
    // its neighbour.
    if (read_int32(*t, "frequency", n) && (n == 32000 || n == 32040 || n == 44100 || n == 48000)) {
      s.frequency = n;
      s.has_frequency = true;
    }
    read_bool(*t, "spu_hq", s.has_spu_hq, s.spu_hq);
  }
  if (const Value* t = section(root, "hotkeys")) {
    read_int_range(*t, "rewind_pad", 0, 2098151, s.has_rewind_pad, s.rewind_pad);
    read_int_range(*t, "save_state_menu_pad", 0, 2098151, s.has_save_state_menu_pad, s.save_state_menu_pad);
    read_int_range(*t, "fast_forward_pad", 0, 2098151, s.has_fast_forward_pad, s.fast_forward_pad);
    read_int_range(*t, "fast_forward_toggle_pad", 0, 2098151, s.has_fast_forward_toggle_pad, s.fast_forward_toggle_pad);
  }
  if (const Value* t = section(root, "launcher")) read_bool(*t, "skip_launcher", s.has_skip_launcher, s.skip_launcher);
  if (const Value* t = section(root, "netplay")) {
    read_nonempty_string(*t, "player_name", s.has_player_name, s.player_name);
    read_nonempty_string(*t, "lobby_url", s.has_lobby_url, s.lobby_url);
  }
  if (const Value* t = section(root, "bios")) read_path(*t, "path", s.has_bios_path, s.bios_path);
  if (const Value* t = section(root, "disc")) {
    read_path(*t, "path", s.has_disc_path, s.disc_path);
    int32_t n = 0;
    if (read_int32(*t, "selected", n)) {
      // The lowest selection is 1, so 0 and negative numbers become 1 and are still recorded as
      // set.
      s.disc_selected = n < 2 ? 1 : n;
      s.has_disc_selected = true;
    }
  }
  if (const Value* t = section(root, "memcard")) {
    read_path(*t, "dir", s.has_memcard_dir, s.memcard_dir);
    read_path(*t, "card1", s.has_memcard_card1, s.memcard_card1);
    read_path(*t, "card2", s.has_memcard_card2, s.memcard_card2);
    read_bool(*t, "enable1", s.has_memcard_enable1, s.memcard_enable1);
    read_bool(*t, "enable2", s.has_memcard_enable2, s.memcard_enable2);
  }
  if (const Value* t = section(root, "localization")) {
    read_nonempty_string(*t, "language", s.has_language, s.language);
  }
  if (const Value* t = section(root, "wembrix_timing")) {
    if (const std::string* text = read_string(*t, "mode")) {
      // Lowercased before the comparison, unlike the words in read_word, so "Easy" is accepted.
      // The lowercase form is what gets stored and written back.
      std::string mode = ascii_lower(*text);
      for (const char* word : {"off", "easy", "stock", "medium", "custom", "permissive"}) {
        if (mode == word) {
          s.wembrix_mode = mode;
          s.has_wembrix_mode = true;
          break;
        }
      }
    }
    read_int_range(*t, "extra_early", 0, 60, s.has_wembrix_extra_early, s.wembrix_extra_early);
    read_int_range(*t, "extra_late", 0, 60, s.has_wembrix_extra_late, s.wembrix_extra_late);
  }
  if (const Value* t = section(root, "controller")) read_controller(*t, s);
}

// ---- writer ----

std::string format_double(double v) {
  char buf[64];
  // %g keeps six significant digits and drops trailing zeros: 0.5 gives "0.5" and 1.0 gives "1".
  // The latter is an integer in TOML, which read_number allows for.
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// A TOML basic string.
std::string toml_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{:04X}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

const char* bool_text(bool b) {
  return b ? "true" : "false";
}

// The words of the resolution reader; other lines 2..8640 bare; anything else
// is not written.
bool resolution_text(int32_t lines, std::string& out) {
  // Words are looked up first, since -1 and 1 lie outside the plain number range and can only be
  // saved as words. So 720 gives "720p" in quotes, 480 gives a bare 480, and 0 returns false,
  // which makes the caller leave the line out.
  static const std::pair<int32_t, const char*> words[] = {{-1, "display"}, {1, "native"},   {720, "720p"},
                                                          {1080, "1080p"}, {1440, "1440p"}, {2160, "4k"},
                                                          {2880, "5k"},    {4320, "8k"}};
  for (const auto& [n, word] : words) {
    if (n == lines) {
      out = toml_quoted(word);
      return true;
    }
  }
  if (lines >= 2 && lines <= 8640) {
    out = std::to_string(lines);
    return true;
  }
  return false;
}

// Emits lines only for options whose flag is set, so an unset one is absent from the file and the
// bundled game.toml still decides it. Section headers other than [video] and [audio] appear only
// when they have something to hold. Each header may appear once, because TOML forbids defining a
// table twice.
std::string settings_text(const fs::path& settings_path, const UserSettings& s) {
  std::string o;
  auto line = [&o](std::string_view prefix, std::string_view value) {
    o.append(prefix);
    o.append(value);
    o += '\n';
  };
  // Paths inside the settings file's folder come out relative to it, so the folder can be moved as
  // a whole without breaking them.
  auto path_line = [&](std::string_view prefix, const fs::path& p) {
    line(prefix, toml_quoted(cfg_settings_path_text(settings_path, p)));
  };
  o += "# quillrune user settings - written by the launcher. Safe to hand-edit.\n";
  o += "# Overrides the bundled game.toml; the command line overrides this file.\n";
  o += "\n[video]\n";
  if (s.has_renderer) {
    line("renderer          = ", toml_quoted(s.renderer == 2 ? "vulkan" : s.renderer == 1 ? "opengl" : "software"));
  }
  if (s.has_supersampling) line("supersampling     = ", std::to_string(s.supersampling));
  std::string res;
  if (s.has_internal_resolution && resolution_text(s.internal_resolution, res)) line("internal_resolution = ", res);
  if (s.has_dynamic_resolution) line("dynamic_resolution = ", bool_text(s.dynamic_resolution));
  if (s.has_dynamic_resolution_min && resolution_text(s.dynamic_resolution_min, res)) {
    line("dynamic_resolution_min = ", res);
  }
  if (s.has_window_width) line("window_width      = ", std::to_string(s.window_width));
  if (s.has_antialiasing) line("antialiasing      = ", bool_text(s.antialiasing));
  // Code 2, or a stray number, is written as "bilinear", so the file always holds a word the
  // reader knows.
  if (s.has_texture_filtering) {
    line("texture_filtering = ", toml_quoted(s.texture_filtering == 3   ? "xbr"
                                             : s.texture_filtering == 0 ? "nearest"
                                                                        : "bilinear"));
  }
  if (s.has_fmv_filter) {
    static const char* const names[] = {"nearest", "bilinear", "sharp"};
    // The range test guards the array index. Code 3 and anything outside 0 to 2 become "bicubic".
    line("fmv_filter        = ", toml_quoted(s.fmv_filter >= 0 && s.fmv_filter <= 2 ? names[s.fmv_filter] : "bicubic"));
  }
  if (s.has_geometry_correction) line("geometry_correction   = ", bool_text(s.geometry_correction));
  if (s.has_perspective_texturing) line("perspective_texturing = ", bool_text(s.perspective_texturing));
  if (s.has_crt_filter) {
    static const char* const names[] = {"raw", "crt", "composite", "trinitron"};
    line("crt_filter        = ", toml_quoted(s.crt_filter >= 1 && s.crt_filter <= 3 ? names[s.crt_filter] : "raw"));
  }
  if (s.has_scanlines) line("scanlines         = ", bool_text(s.scanlines));
  if (s.has_scanline_strength) line("scanline_strength = ", format_double(s.scanline_strength));
  if (s.has_fov_scale) line("fov_scale         = ", format_double(s.fov_scale));
  if (s.has_auto_skip_fmv) line("auto_skip_fmv     = ", bool_text(s.auto_skip_fmv));
  if (s.has_fast_boot) line("fast_boot         = ", bool_text(s.fast_boot));
  if (s.has_bios_hle) line("bios_hle          = ", bool_text(s.bios_hle));
  if (s.has_fullscreen) line("fullscreen        = ", std::to_string(s.fullscreen));
  if (s.has_low_latency_input) line("low_latency_input = ", bool_text(s.low_latency_input));
  if (s.has_render_thread) line("render_thread = ", bool_text(s.render_thread));
  if (s.has_present_thread) line("present_thread = ", bool_text(s.present_thread));
  if (s.has_frame_generation) line("frame_generation = ", bool_text(s.frame_generation));
  if (s.has_vsync) {
    // Every negative code is saved as "adaptive", and any positive code other than 2 as "on".
    line("vsync             = ", toml_quoted(s.vsync == 0   ? "immediate"
                                             : s.vsync < 0  ? "adaptive"
                                             : s.vsync == 2 ? "vrr"
                                                            : "on"));
  }
  if (s.has_frame_interpolation) line("frame_interpolation = ", bool_text(s.frame_interpolation));
  if (s.has_frame_interpolation_fps) line("frame_interpolation_fps = ", std::to_string(s.frame_interpolation_fps));
  if (s.has_aspect_ratio) line("aspect_ratio      = ", toml_quoted(fmt::format("{}:{}", s.aspect_w, s.aspect_h)));
  if (s.has_adaptive_view) line("adaptive_view     = ", bool_text(s.adaptive_view));
  if (s.has_rewind) line("rewind            = ", bool_text(s.rewind));
  if (s.has_rewind_depth) line("rewind_depth      = ", std::to_string(s.rewind_depth));
  if (s.has_rewind_interval) line("rewind_interval   = ", std::to_string(s.rewind_interval));

  o += "\n[audio]\n";
  if (s.has_frequency) line("frequency = ", std::to_string(s.frequency));
  if (s.has_spu_hq) line("spu_hq = ", bool_text(s.spu_hq));

  if (s.has_rewind_pad || s.has_save_state_menu_pad || s.has_fast_forward_pad || s.has_fast_forward_toggle_pad) {
    o += "\n[hotkeys]\n";
    if (s.has_rewind_pad) line("rewind_pad = ", std::to_string(s.rewind_pad));
    if (s.has_save_state_menu_pad) line("save_state_menu_pad = ", std::to_string(s.save_state_menu_pad));
    if (s.has_fast_forward_pad) line("fast_forward_pad = ", std::to_string(s.fast_forward_pad));
    if (s.has_fast_forward_toggle_pad) line("fast_forward_toggle_pad = ", std::to_string(s.fast_forward_toggle_pad));
  }
  if (s.has_skip_launcher) {
    o += "\n[launcher]\n";
    line("skip_launcher = ", bool_text(s.skip_launcher));
  }
  // Empty names are left out, header included, because the reader would ignore them anyway.
  const bool write_player = s.has_player_name && !s.player_name.empty();
  const bool write_lobby = s.has_lobby_url && !s.lobby_url.empty();
  if (write_player || write_lobby) {
    o += "\n[netplay]\n";
    if (write_player) line("player_name = ", toml_quoted(s.player_name));
    if (write_lobby) line("lobby_url = ", toml_quoted(s.lobby_url));
  }
  if (s.has_bios_path) {
    o += "\n[bios]\n";
    path_line("path = ", s.bios_path);
  }
  if (s.has_disc_path || s.has_disc_selected) {
    o += "\n[disc]\n";
    if (s.has_disc_path) path_line("path = ", s.disc_path);
    if (s.has_disc_selected) line("selected = ", std::to_string(s.disc_selected));
  }
  if (s.has_memcard_dir || s.has_memcard_card1 || s.has_memcard_card2 || s.has_memcard_enable1 ||
      s.has_memcard_enable2) {
    o += "\n[memcard]\n";
    if (s.has_memcard_dir) path_line("dir     = ", s.memcard_dir);
    if (s.has_memcard_card1) path_line("card1   = ", s.memcard_card1);
    if (s.has_memcard_card2) path_line("card2   = ", s.memcard_card2);
    if (s.has_memcard_enable1) line("enable1 = ", bool_text(s.memcard_enable1));
    if (s.has_memcard_enable2) line("enable2 = ", bool_text(s.memcard_enable2));
  }
  bool any_port = false;
  for (int p = 0; p < 5; ++p) any_port |= s.has_device[p] || s.has_mode[p] || s.has_port_deadzone[p];
  if (any_port || s.has_deadzone || s.has_multitap || s.has_multitap_analog) {
    o += "\n[controller]\n";
    for (int p = 0; p < 5; ++p) {
      if (s.has_device[p]) line(fmt::format("p{}_device = ", p + 1), toml_quoted(s.device[p]));
      // Only the mode key is written, so a mode that was read from p1_analog is saved as p1_mode.
      if (s.has_mode[p]) line(fmt::format("p{}_mode   = ", p + 1), toml_quoted(pad_mode_name(s.mode[p])));
      if (s.has_port_deadzone[p]) line(fmt::format("p{}_deadzone = ", p + 1), std::to_string(s.port_deadzone[p]));
    }
    if (s.has_multitap) line("multitap  = ", bool_text(s.multitap));
    if (s.has_multitap_analog) line("multitap_analog = ", bool_text(s.multitap_analog));
    if (s.has_deadzone || s.has_port_deadzone[0]) {
      line("deadzone  = ", std::to_string(s.has_port_deadzone[0] ? s.port_deadzone[0] : s.deadzone));
    }
  }
  if (s.has_language) {
    o += "\n[localization]\n";
    line("language = ", toml_quoted(s.language));
  }
  if (s.has_wembrix_mode || s.has_wembrix_extra_early || s.has_wembrix_extra_late) {
    o += "\n[wembrix_timing]\n";
    if (s.has_wembrix_mode) line("mode = ", toml_quoted(s.wembrix_mode));
    if (s.has_wembrix_extra_early) line("extra_early = ", std::to_string(s.wembrix_extra_early));
    if (s.has_wembrix_extra_late) line("extra_late = ", std::to_string(s.wembrix_extra_late));
  }
  return o;
}

// ---- [controller] rewriter ----

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

// The line from its first character other than spaces and tabs.
std::string_view trimmed_start(std::string_view line) {
  // The result is a view into the caller's line and is empty for a blank one, so callers test
  // empty() before looking at the first character.
  size_t i = line.find_first_not_of(" \t");
  return i == std::string_view::npos ? std::string_view() : line.substr(i);
}

// Compares only the text between the first pair of brackets, so "[controller] # pads" matches,
// while "[controller.extra]" and "[[controller]]" do not.
bool is_controller_header(std::string_view line) {
  std::string_view t = trimmed_start(line);
  if (t.empty() || t[0] != '[') return false;
  size_t open = line.find('[');
  size_t close = line.find(']');
  if (close == std::string_view::npos || close < open) return false;
  return line.substr(open + 1, close - open - 1) == "controller";
}

// After the key, only spaces or tabs may come before the equals sign. That keeps "multitap" from
// matching a line that begins "multitap_analog =".
bool line_sets_key(std::string_view line, std::string_view key) {
  std::string_view t = trimmed_start(line);
  if (t.substr(0, key.size()) != key) return false;
  t.remove_prefix(key.size());
  size_t i = t.find_first_not_of(" \t");
  return i != std::string_view::npos && t[i] == '=';
}

}  // namespace

// Returns 2 for digital and 1 for analog or hybrid, ignoring ASCII case. The caller chooses what
// any other word means.
int32_t cfg_parse_pad_mode_setting(std::string_view text, int32_t fallback) {
  std::string word = ascii_lower(text);
  if (word == "digital") return 2;
  if (word == "analog" || word == "hybrid") return 1;
  return fallback;
}

UserSettings cfg_settings_from_text(std::string_view text, const std::string& source_name) {
  UserSettings s;
  // A TOML document is UTF-8. The TOML library reads past the end of its
  // buffer on some malformed sequences, and recursion on deep nesting runs
  // off its stack, so such text never reaches it.
  if (!cfg_toml_precheck_error(text).empty()) {
    s.parse_failed = true;
    return s;
  }
  try {
    const Value root = cfg_parse_toml_text(std::string(text), source_name);
    if (root.is_table()) read_settings(root, s);
  } catch (...) {
    // Starts from a fresh object because s may be partly filled when the exception arrives.
    // Callers see either a complete read or defaults with parse_failed set, never a mixture.
    UserSettings failed;
    failed.parse_failed = true;
    return failed;
  }
  return s;
}

// An empty path or a missing file is a normal first run and gives defaults without parse_failed. A
// file that exists but cannot be read sets both parse_failed and read_error, and the message tells
// it apart from a syntax error.
UserSettings cfg_load_settings_toml(const fs::path& path) {
  UserSettings initial;
  if (path.empty()) return initial;
  const UserFile file = user_file_read(path, kUserTextFileMaxBytes);
  if (file.status == UserFileStatus::missing) return initial;
  if (file.status != UserFileStatus::ok) {
    initial.parse_failed = true;
    initial.read_error = file.message;
    return initial;
  }
  return cfg_settings_from_text(file.data, path.string());
}

// The outcome is that of user_file_publish alone; an error from creating the folders is not
// returned separately. error may be null, and on success it receives a cleared code.
bool cfg_write_file_atomic(const fs::path& path, std::string_view text, bool create_folders, std::error_code* error) {
  std::error_code ec;
  const fs::path dir = path.parent_path();
  if (create_folders && !dir.empty()) fs::create_directories(dir, ec);
  // Unique per process so two writers never share a temporary.
  fs::path tmp = path;
  tmp += fmt::format(".tmp{}", static_cast<long>(getpid()));
  const std::error_code failed = user_file_publish(path, tmp, text.data(), text.size());
  if (error) *error = failed;
  return !failed;
}

// Shortens a path only when it lies inside base, and otherwise returns it exactly as given, also
// when either path cannot be resolved. Both sides are canonicalised first so that symbolic links
// and ".." do not hide a match; the weak form allows a target that does not exist yet.
fs::path cfg_relative_path(const fs::path& path, const fs::path& base) {
  if (path.empty() || base.empty()) return path;
  if (!path.is_absolute()) return path;
  std::error_code ec;
  fs::path canon_base = fs::weakly_canonical(base, ec);
  if (ec) return path;
  fs::path canon_path = fs::weakly_canonical(path, ec);
  if (ec) return path;
  fs::path rel = canon_path.lexically_relative(canon_base);
  // With base /data/q, /data/q/bios/a.bin becomes bios/a.bin, while /data/b.bin would become
  // ../b.bin and stays absolute. The first component is compared as a whole, so a folder named
  // "..old" still counts as inside. The empty test must precede begin().
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return path;
  return rel;
}

std::string cfg_settings_path_text(const fs::path& settings_path, const fs::path& path) {
  std::string text = cfg_relative_path(path, settings_path.parent_path()).string();
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

std::string cfg_settings_toml_text(const fs::path& settings_path, const UserSettings& settings) {
  return settings_text(settings_path, settings);
}

// Replaces the whole file with freshly built text, so comments and unknown keys added by hand are
// not kept. Use cfg_rewrite_controller_table to change one switch and keep the rest.
bool cfg_write_settings_toml(const fs::path& settings_path, const UserSettings& settings) {
  return cfg_write_file_atomic(settings_path, settings_text(settings_path, settings), /*create_folders=*/true);
}

bool cfg_rewrite_controller_table(const fs::path& settings_path, std::string_view key, bool value) {
  if (key.empty()) return false;
  // A file that exists but cannot be read is never replaced: the rewrite
  // would lose everything in it.
  const UserFile file = user_file_read(settings_path, kUserTextFileMaxBytes);
  // A missing file is allowed through, and the rewrite then produces a new file with just the
  // [controller] table.
  if (file.status != UserFileStatus::ok && file.status != UserFileStatus::missing) return false;
  return cfg_write_file_atomic(settings_path, cfg_controller_rewrite_text(file.data, key, value));
}

// Works on the text instead of parsing and saving it again, so comments, order and other sections
// survive. It replaces the key's line in the first [controller] table, adds one if the key is
// absent, or appends the table if there is none.
std::string cfg_controller_rewrite_text(std::string_view text, std::string_view key, bool value) {
  const std::string new_line = fmt::format("{} = {}", key, value ? "true" : "false");

  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line(text.substr(pos, end - pos));
    // Carriage returns are removed here, so when the table already exists the whole result has
    // plain newlines. The branch that appends a table copies the original text and keeps them.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }

  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!is_blank(lines[i]) && is_controller_header(lines[i])) {
      header = i;
      break;
    }
  }

  std::string out;
  // header equal to the line count means no such table was found. The text may lack a final
  // newline, which is added first so that the new header does not join the last line.
  if (header == lines.size()) {
    out = std::string(text);
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "\n[controller]\n" + new_line + "\n";
  } else {
    size_t body_end = header + 1;
    while (body_end < lines.size()) {
      // The table's body runs until the next line that starts with a bracket, or to the end of the
      // text. A key of the same name in another table is therefore never touched.
      std::string_view t = trimmed_start(lines[body_end]);
      if (!t.empty() && t[0] == '[') break;
      ++body_end;
    }
    bool replaced = false;
    size_t last_filled = header;
    for (size_t i = header + 1; i < body_end; ++i) {
      std::string_view t = trimmed_start(lines[i]);
      // Comments count as filled lines but are never matched as the key, so "# multitap = true"
      // stays as it is. Starting from the header makes an empty table take the new line directly
      // below it.
      if (!t.empty()) last_filled = i;
      if (!t.empty() && t[0] == '#') continue;
      if (!replaced && line_sets_key(lines[i], key)) {
        lines[i] = new_line;
        replaced = true;
        break;
      }
    }
    // Inserts after the last filled line, not at body_end, so the blank lines before the next
    // header keep separating the two tables.
    if (!replaced) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last_filled + 1), new_line);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) out += '\n';
      out += lines[i];
    }
    // Splitting gives no empty last entry for a final newline, so it is put back here: "a\nb\n"
    // becomes two lines, joined as "a\nb". Text that had no final newline stays without one.
    if (!text.empty() && text.back() == '\n') out += '\n';
  }
  return out;
}

BrokenSettingsNotice cfg_set_aside_broken_settings(const fs::path& settings_path) {
  BrokenSettingsNotice notice;
  notice.title = "Settings file ignored";
  notice.bad_path = settings_path;
  // += appends to the file name, giving settings.toml.bad in the same folder; /= would add a path
  // component instead.
  notice.bad_path += ".bad";
  // rename() replaces an existing .bad in one step: removing it first would
  // lose the older copy whenever the rename then fails.
  std::error_code ec;
  fs::rename(settings_path, notice.bad_path, ec);
  // Failure is reported, not thrown. bad_path is filled in either way, so check renamed before
  // relying on it. The message names the place where the file really is in each case.
  notice.renamed = !ec;
  notice.text =
      "settings.toml has a TOML syntax error, so ALL settings in it were ignored this run (renderer, BIOS/disc "
      "paths, everything).\n\n";
  if (notice.renamed) {
    notice.text += "The broken file was preserved as:\n" + notice.bad_path.string();
  } else {
    notice.text += "The broken file was left at:\n" + settings_path.string();
  }
  notice.text +=
      "\n\nFix the syntax error and restore the file, or set your options again from the launcher (a fresh "
      "settings.toml will be written).";
  return notice;
}
