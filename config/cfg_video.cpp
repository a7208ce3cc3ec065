// [video] of game.toml, and the separate fov_scale reader.
#include <cmath>
#include <cstdio>
#include <exception>

#include "config/cfg_readers.h"
#include "config/game_config.h"

namespace fs = std::filesystem;

namespace {

// One accepted spelling and the integer stored for it. A table may give several spellings the same
// code, as kVsync does with "on" and "vsync".
struct Word {
  const char* text;
  int32_t code;
};

// Exact, case-sensitive word lookup; false when the text is not listed.
template <size_t N>
bool lookup_word(const Word (&words)[N], const std::string& text, int32_t& code) {
  // The array reference lets the compiler deduce N, so a table needs no end marker. On a miss,
  // code keeps its old value.
  for (const Word& w : words) {
    if (text == w.text) {
      code = w.code;
      return true;
    }
  }
  return false;
}

// The range is checked in 64 bits, before callers narrow to int32_t; otherwise 4294967297 would
// wrap to 1 and pass. The message is a runtime format string, and its {} receives the refused
// number.
int64_t read_int_in(const toml::value& v, int64_t lo, int64_t hi, const char* message_with_value) {
  const int64_t n = cfg_as_int(v);
  if (n < lo || n > hi) throw ConfigError(fmt::format(fmt::runtime(message_with_value), n));
  return n;
}

// Takes either a plain line count or a string that cfg_parse_resolution understands. Out-of-range
// integers, unparsed strings and other TOML types all fall through to the one throw at the end, so
// the caller's message has to describe both forms.
int32_t read_lines(const toml::value& v, const char* message) {
  int32_t lines = 0;
  if (v.is_integer()) {
    const int64_t n = v.as_integer();
    if (n >= 2 && n <= 8640) return static_cast<int32_t>(n);
  } else if (v.is_string()) {
    const std::string& text = v.as_string().str;
    // An embedded NUL would let the C-string parser accept a prefix.
    if (text.find('\0') == std::string::npos && cfg_parse_resolution(text.c_str(), lines)) return lines;
  }
  throw ConfigError(message);
}

}  // namespace

// An absent key leaves its member untouched, so whatever cfg held before the call acts as the
// default. A bad value throws at once, and the keys read before it are already stored in cfg by
// then.
void cfg_read_video_table(GameConfig& cfg, const toml::value& t, const fs::path& project_root) {
  auto find = [&](const char* key) { return cfg_find(t, key); };
  auto read_bool = [&](const char* key, bool& member) {
    if (const toml::value* v = find(key)) member = cfg_as_bool(*v);
  };
  // The text is kept in a local because the error message quotes it. lookup_word writes straight
  // into member, and only on a match.
  auto read_word = [&](const char* key, const auto& words, int32_t& member, const char* message) {
    const toml::value* v = find(key);
    if (!v) return;
    const std::string text = cfg_as_string(*v);
    if (!lookup_word(words, text, member)) throw ConfigError(fmt::format(fmt::runtime(message), text));
  };

  if (const toml::value* v = find("supersampling"))
    cfg.supersampling = static_cast<int32_t>(read_int_in(*v, 1, 32, "[video] supersampling out of range (1..32): {}"));
  if (const toml::value* v = find("depth24_trailing_margin"))
    cfg.depth24_trailing_margin =
        static_cast<int32_t>(read_int_in(*v, 0, 64, "[video] depth24_trailing_margin out of range (0..64): {}"));
  if (const toml::value* v = find("internal_resolution"))
    cfg.internal_resolution = read_lines(
        *v,
        "[video] internal_resolution must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a number of lines");
  read_bool("dynamic_resolution", cfg.dynamic_resolution);
  if (const toml::value* v = find("dynamic_resolution_min"))
    cfg.dynamic_resolution_min = read_lines(
        *v,
        "[video] dynamic_resolution_min must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a number of lines");
  if (const toml::value* v = find("resolution_reference_lines"))
    cfg.resolution_reference_lines = static_cast<int32_t>(
        read_int_in(*v, 120, 1024, "[video] resolution_reference_lines out of range (120..1024): {}"));
  if (const toml::value* v = find("window_width"))
    cfg.window_width =
        static_cast<int32_t>(read_int_in(*v, 640, 7680, "[video] window_width out of range (640..7680): {}"));
  read_bool("antialiasing", cfg.antialiasing);
  static const Word kAntialiasing[] = {{"off", 0}, {"fxaa", 1}, {"fxaa_hq", 2}};
  read_word("antialiasing_mode", kAntialiasing, cfg.antialiasing_mode,
            "[video] antialiasing_mode must be \"off\", \"fxaa\" or \"fxaa_hq\": {}");
  // find serves only as a presence test here; cfg_value_as_float looks the key up again by table
  // and name.
  if (find("bloom")) {
    const double x = cfg_value_as_float(t, "bloom");
    // The test is written as a negated "in range" so that NaN, which fails both comparisons, is
    // refused too. Written as x < 0.0 || x > 2.0, it would let NaN through.
    if (!(x >= 0.0 && x <= 2.0)) cfg_fail("[video] bloom out of range (0.0..2.0): {}", x);
    cfg.bloom = static_cast<float>(x);
  }
  if (const toml::value* v = find("post_shader")) {
    const std::string s = cfg_as_string(*v);
    // An empty string counts as not set, so it is never resolved against the project root.
    if (!s.empty()) cfg.post_shader = cfg_resolve_path(s, project_root);
  }
  if (find("supersample")) {
    const double x = cfg_value_as_float(t, "supersample");
    if (!(x >= 1.0 && x <= 4.0)) cfg_fail("[video] supersample out of range (1.0..4.0): {}", x);
    // Stored as an integer in thousandths, with 0.5 added so that the cast rounds to nearest: 1.5
    // gives 1500, and 2.0006 gives 2000.6 + 0.5, cut to 2001.
    cfg.supersample = static_cast<int32_t>(x * 1000.0 + 0.5);
  }
  // One numbering for the texture filter from here to the renderer backend.
  static const Word kTextureFilter[] = {
      {"nearest", kTextureFilterNearest}, {"bilinear", kTextureFilterBilinear}, {"xbr", kTextureFilterXbr}};
  read_word("texture_filtering", kTextureFilter, cfg.texture_filtering,
            "[video] texture_filtering must be \"nearest\", \"bilinear\" or \"xbr\": {}");
  static const Word kFmvFilter[] = {{"nearest", 0}, {"bilinear", 1}, {"sharp", 2}, {"bicubic", 3}};
  read_word("fmv_filter", kFmvFilter, cfg.fmv_filter,
            "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": {}");
  static const Word kRenderer[] = {{"software", 0}, {"opengl", 1}, {"vulkan", 2}};
  read_word("renderer", kRenderer, cfg.renderer, "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": {}");
  read_bool("geometry_correction", cfg.geometry_correction);
  read_bool("perspective_texturing", cfg.perspective_texturing);
  read_bool("pgxp_cpu_mode", cfg.pgxp_cpu_mode);
  if (find("pgxp_tolerance")) {
    cfg.pgxp_tolerance = cfg_value_as_float(t, "pgxp_tolerance");
    // The flag records that the key was written, so an explicit value can be told from the default
    // even when the two are equal.
    cfg.has_pgxp_tolerance = true;
  }
  if (const toml::value* v = find("pgxp_position_fallback")) {
    cfg.pgxp_position_fallback = cfg_as_bool(*v);
    cfg.has_pgxp_position_fallback = true;
  }
  read_bool("pgxp_preserve_projection", cfg.pgxp_preserve_projection);
  read_bool("fmv_chroma_smoothing", cfg.fmv_chroma_smoothing);
  if (find("texture_lod")) {
    static const Word kLod[] = {{"off", 0}, {"mipmap", 1}};
    // texture_lod is stored as a true/false value while read_word fills an int32_t, so the code
    // goes through a local first.
    int32_t lod = 0;
    read_word("texture_lod", kLod, lod, "[video] texture_lod must be \"off\" or \"mipmap\": {}");
    cfg.texture_lod = lod != 0;
  }
  if (const toml::value* v = find("anisotropic_filtering"))
    cfg.anisotropic_filtering =
        static_cast<int32_t>(read_int_in(*v, 1, 16, "[video] anisotropic_filtering must be 1..16: {}"));
  read_bool("accurate_blending", cfg.accurate_blending);
  // "scaled" is a second spelling of "on": both store 1.
  static const Word kDithering[] = {{"off", 0}, {"on", 1}, {"scaled", 1}, {"fine", 2}};
  read_word("dithering", kDithering, cfg.dithering, "[video] dithering must be \"on\", \"fine\" or \"off\": {}");
  read_bool("pgxp_depth_buffer", cfg.pgxp_depth_buffer);
  read_bool("pgxp_color_correction", cfg.pgxp_color_correction);
  if (find("pgxp_depth_threshold")) cfg.pgxp_depth_threshold = cfg_value_as_float(t, "pgxp_depth_threshold");
  static const Word kSeam[] = {{"off", 0}, {"fine", 1}, {"wide", 2}};
  read_word("pgxp_seam", kSeam, cfg.pgxp_seam, "[video] pgxp_seam must be \"off\", \"fine\" or \"wide\"");
  read_bool("pgxp_mod_only", cfg.pgxp_mod_only);
  static const Word kCrt[] = {{"raw", 0}, {"crt", 1}, {"composite", 2}, {"trinitron", 3}};
  read_word("crt_filter", kCrt, cfg.crt_filter,
            "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": {}");
  read_bool("scanlines", cfg.scanlines);
  if (find("scanline_strength")) {
    double x = cfg_value_as_float(t, "scanline_strength");
    // Values outside 0..1 are clamped here instead of refused, unlike bloom: 1.7 becomes 1.0 and
    // loading goes on.
    if (x < 0.0) x = 0.0;
    if (x > 1.0) x = 1.0;
    cfg.scanline_strength = x;
  }
  read_bool("auto_skip_fmv", cfg.auto_skip_fmv);
  read_bool("offer_skip_fmv", cfg.offer_skip_fmv);
  if (const toml::value* v = find("fmv_skip_total_table"))
    cfg.fmv_skip_total_table = static_cast<int32_t>(cfg_as_int(*v));
  if (const toml::value* v = find("fmv_skip_movie_id")) cfg.fmv_skip_movie_id = static_cast<int32_t>(cfg_as_int(*v));
  if (const toml::value* v = find("fmv_skip_end_total")) cfg.fmv_skip_end_total = static_cast<int32_t>(cfg_as_int(*v));
  read_bool("fmv_skip_no_xa", cfg.fmv_skip_no_xa);
  if (const toml::value* v = find("fmv_skip_no_xa_hold")) {
    const int64_t n = cfg_as_int(*v);
    // Compared as int64_t before the cast, so a huge number cannot wrap into the accepted range.
    if (n < 4 || n > 3600) cfg_fail("[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks");
    cfg.fmv_skip_no_xa_hold = static_cast<int32_t>(n);
  }
  read_bool("low_latency_input", cfg.low_latency_input);
  read_bool("texture_window_batching", cfg.texture_window_batching);
  read_bool("render_thread", cfg.render_thread);
  read_bool("present_thread", cfg.present_thread);
  read_bool("frame_generation", cfg.frame_generation);
  static const Word kFrameGen[] = {{"redraw", 0}, {"reprojection", 1}};
  read_word("frame_generation_method", kFrameGen, cfg.frame_generation_method,
            "[video] frame_generation_method must be \"redraw\"|\"reprojection\": {}");
  // The codes are not a plain on/off flag: "adaptive" is -1 and "vrr" is 2, so testing for nonzero
  // does not mean ordinary vsync.
  static const Word kVsync[] = {{"on", 1}, {"vsync", 1}, {"off", 0}, {"immediate", 0}, {"adaptive", -1}, {"vrr", 2}};
  read_word("vsync", kVsync, cfg.vsync, "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\"|\"vrr\": {}");
  read_bool("frame_interpolation", cfg.frame_interpolation);
  if (const toml::value* v = find("frame_interpolation_fps")) {
    const int64_t n = cfg_as_int(*v);
    // 0 is the one value allowed below 90, so 60 and -1 both fail. The INT32_MAX bound keeps the
    // cast below from changing the number.
    if (n != 0 && (n < 90 || n > INT32_MAX)) cfg_fail("[video] frame_interpolation_fps must be 0 (display) or >= 90");
    cfg.frame_interpolation_fps = static_cast<int32_t>(n);
  }
  read_bool("offer_frame_interpolation", cfg.offer_frame_interpolation);
  if (const toml::value* v = find("aspect_ratio")) {
    const std::string text = cfg_as_string(*v);
    // One string fills two members, width and height. Parsing and the 4:3 to 32:9 limits are both
    // left to cfg_parse_aspect_ratio, whose false result becomes the error.
    if (!cfg_parse_aspect_ratio(text, cfg.aspect_ratio_w, cfg.aspect_ratio_h))
      cfg_fail(
          "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", \"16:9\"): "
          "{}",
          text);
  }
}

// Parses the file by itself and does not need a GameConfig. Standard exceptions stop here: a bad
// file or value prints one line to stderr and yields 1.0, whereas the table reader above throws.
double gte_read_fov_scale(const fs::path& path) {
  const char* reason = nullptr;
  // Declared outside the try block because reason may point into it until the message is printed.
  std::string library_text;
  double value = 1.0;
  try {
    const toml::value root = cfg_parse_toml_file(path);
    const toml::value* video = cfg_find(root, "video");
    // A missing table or key is normal, so it returns 1.0 without printing anything.
    if (!video) return 1.0;
    const toml::value* fov = cfg_find(*video, "fov_scale");
    if (!fov) return 1.0;
    if (fov->is_floating()) {
      value = fov->as_floating();
    } else if (fov->is_integer()) {
      // TOML keeps integers and floats apart, so fov_scale = 2 needs its own branch to be accepted
      // as 2.0.
      value = static_cast<double>(fov->as_integer());
    } else {
      reason = "must be a number";
    }
    // The !reason test keeps the type error from being replaced by the range message.
    if (!reason && !(std::isfinite(value) && value > 0.0 && value <= 8.0)) reason = "must be > 0 and <= 8";
  } catch (const std::exception& e) {
    // The text is copied because e, and the string what() points to, may be gone once the handler
    // ends.
    library_text = e.what();
    reason = library_text.c_str();
  }
  if (reason) {
    std::fprintf(stderr, "quillrune: [video] fov_scale ignored (%s); using 1.0 (faithful)\n", reason);
    return 1.0;
  }
  return value;
}
