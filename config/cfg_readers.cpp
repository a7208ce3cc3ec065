#include "config/cfg_readers.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/user_file.h"

namespace {

bool is_hex_digit(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// strtol over the whole of part: true only when every character is used and
// the value fits in a long.
bool parse_long_whole(const std::string& part, long& out) {
  if (part.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(part.c_str(), &end, 10);
  if (errno != 0 || end == part.c_str() || end != part.c_str() + part.size()) return false;
  out = v;
  return true;
}

}  // namespace

std::string cfg_toml_utf8_error(std::string_view text) {
  size_t line = 1;
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b == '\n') ++line;
      ++i;
      continue;
    }
    size_t extra = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no UTF-16 surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return fmt::format("invalid UTF-8 byte 0x{:02X} at line {}", b, line);
    }
    for (size_t k = 1; k <= extra; ++k) {
      const auto c = i + k < n ? static_cast<unsigned char>(text[i + k]) : 0;
      if (i + k >= n || c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF))
        return fmt::format("invalid UTF-8 sequence starting with byte 0x{:02X} at line {}", b, line);
    }
    i += extra + 1;
  }
  return {};
}

std::string cfg_toml_depth_error(std::string_view text, size_t max_depth) {
  // Brackets and braces are counted outside strings and comments; table
  // headers open and close on one line, so only values can nest deeply. The
  // parts of a dotted key or a table header count against the same limit: the
  // library walks the tables of a key once per part, so a key of thousands of
  // parts costs quadratic time.
  size_t depth = 0;
  size_t line = 1;
  std::string open;        // the brackets and braces of values open at this point
  bool in_key = true;      // a key is being read: at the start of a top-level line or of an inline-table entry
  bool in_header = false;  // inside a [table] or [[array]] header
  size_t parts = 1;
  auto too_deep = [&] { return fmt::format("nesting deeper than {} levels at line {}", max_depth, line); };
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      if (open.empty()) {
        in_key = true;
        in_header = false;
        parts = 1;
      }
    } else if (c == '#') {
      while (i + 1 < n && text[i + 1] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      const bool multi = i + 2 < n && text[i + 1] == c && text[i + 2] == c;
      const bool escapes = c == '"';
      i += multi ? 3 : 1;
      for (; i < n; ++i) {
        if (text[i] == '\n') {
          ++line;
          if (!multi) break;  // an unterminated string: the parser reports it
        } else if (escapes && text[i] == '\\') {
          if (i + 1 < n && text[i + 1] == '\n') ++line;
          ++i;
        } else if (text[i] == c && (!multi || (i + 2 < n && text[i + 1] == c && text[i + 2] == c))) {
          // A closing triple may be followed by up to two more quotes that
          // belong to the string; the extra ones end up skipped as text.
          if (multi) i += 2;
          break;
        }
      }
    } else if (c == '.' && (in_key || in_header)) {
      if (++parts > max_depth) return too_deep();
    } else if (c == '=' && !in_header) {
      in_key = false;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return too_deep();
      if (c == '[' && open.empty() && (in_key || in_header)) {
        in_header = true;  // "[" or the second "[" of "[["
        in_key = false;
      } else {
        open += c;
        in_key = c == '{';
        parts = 1;
      }
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
      if (!open.empty()) {
        open.pop_back();
      } else if (in_header && c == ']') {
        in_header = false;
      }
    } else if (c == ',' && !open.empty() && open.back() == '{') {
      in_key = true;
      parts = 1;
    }
  }
  return {};
}

std::string cfg_toml_precheck_error(std::string_view text) {
  std::string bad = cfg_toml_utf8_error(text);
  if (bad.empty()) bad = cfg_toml_depth_error(text);
  return bad;
}

std::string cfg_toml_split_long_arrays(std::string_view text, size_t long_line) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::string open;  // the brackets and braces open at this point
  const size_t n = text.size();
  size_t line_end = 0;
  bool split_line = false;
  for (size_t i = 0; i < n; ++i) {
    if (i >= line_end) {
      const size_t nl = text.find('\n', i);
      line_end = nl == std::string_view::npos ? n : nl + 1;
      split_line = line_end - i > long_line;
    }
    const char c = text[i];
    if (c == '#') {
      const size_t end = line_end > i && text[line_end - 1] == '\n' ? line_end - 1 : line_end;
      out.append(text.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if (c == '"' || c == '\'') {
      // Strings are copied whole, with the same rules as the depth scan.
      const size_t start = i;
      const bool multi = i + 2 < n && text[i + 1] == c && text[i + 2] == c;
      i += multi ? 3 : 1;
      for (; i < n; ++i) {
        if (text[i] == '\n' && !multi) break;
        if (c == '"' && text[i] == '\\') {
          ++i;
        } else if (text[i] == c && (!multi || (i + 2 < n && text[i + 1] == c && text[i + 2] == c))) {
          if (multi) i += 2;
          break;
        }
      }
      if (i >= n) i = n - 1;
      out.append(text.substr(start, i - start + 1));
      if (text[i] == '\n') line_end = i + 1;  // the next character starts a new line
      continue;
    }
    out += c;
    if (c == '[' || c == '{') {
      open += c;
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
    } else if (c == ',' && split_line && !open.empty() && open.find('{') == std::string::npos) {
      out += '\n';  // arrays may span lines; inline tables may not
    }
  }
  return out;
}

toml::value cfg_parse_toml_text(const std::string& text, const std::string& name) {
  const std::string bad = cfg_toml_precheck_error(text);
  if (!bad.empty()) throw TomlEncodingError(bad);
  // The TOML library's cost per value grows with the length of the value's
  // line, so one long address list on one line loads in quadratic time. The
  // same list with a line per element is the same document.
  const std::string split = cfg_toml_split_long_arrays(text);
  if (split.size() == text.size()) {
    std::istringstream stream(text);
    return toml::parse(stream, name);
  }
  try {
    std::istringstream stream(split);
    return toml::parse(stream, name);
  } catch (const toml::syntax_error&) {
    // The message should point into the file as the user wrote it.
    std::istringstream stream(text);
    return toml::parse(stream, name);
  }
}

toml::value cfg_parse_toml_file(const std::filesystem::path& path) {
  const UserFile file = user_file_read(path, kUserTextFileMaxBytes);
  if (file.status != UserFileStatus::ok) throw std::runtime_error(file.message);
  return cfg_parse_toml_text(file.data, path.string());
}

uint32_t cfg_parse_hex_field(const std::string& text, const std::string& field) {
  // The conversion of strtoul with base 16 and a 32-bit unsigned long, written
  // out so that the result does not depend on the host's long width.
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') && i + 2 < n &&
      is_hex_digit(text[i + 2]))
    i += 2;
  uint64_t value = 0;
  bool any = false;
  bool overflow = false;
  for (; i < n && is_hex_digit(text[i]); ++i) {
    any = true;
    if (!overflow) {
      value = value * 16 + static_cast<uint64_t>(hex_digit_value(text[i]));
      if (value > 0xFFFFFFFFull) overflow = true;
    }
  }
  if (!any) cfg_fail("config field '{}': expected hex string, got '{}' ({})", field, text, "no hexadecimal digits");
  if (overflow) cfg_fail("config field '{}': expected hex string, got '{}' ({})", field, text, "value out of range");
  uint32_t result = static_cast<uint32_t>(value);
  if (negative) result = 0u - result;
  return result;
}

const toml::value* cfg_find(const toml::value& table, const char* key) {
  const toml::table& t = table.as_table();
  const auto it = t.find(key);
  return it == t.end() ? nullptr : &it->second;
}

std::string cfg_as_string(const toml::value& v) {
  return toml::get<std::string>(v);
}
bool cfg_as_bool(const toml::value& v) {
  return toml::get<bool>(v);
}
int64_t cfg_as_int(const toml::value& v) {
  return toml::get<std::int64_t>(v);
}
const toml::array& cfg_as_array(const toml::value& v) {
  return v.as_array();
}
const toml::table& cfg_as_table(const toml::value& v) {
  return v.as_table();
}

uint32_t cfg_hex_value(const toml::value& v, const std::string& field) {
  return cfg_parse_hex_field(cfg_as_string(v), field);
}

std::vector<uint32_t> cfg_hex_list(const toml::value& v, const std::string& field) {
  std::vector<uint32_t> out;
  for (const toml::value& e : cfg_as_array(v)) out.push_back(cfg_hex_value(e, field));
  return out;
}

std::vector<std::string> cfg_string_list(const toml::value& v) {
  std::vector<std::string> out;
  for (const toml::value& e : cfg_as_array(v)) out.push_back(cfg_as_string(e));
  return out;
}

std::string cfg_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::filesystem::path cfg_resolve_path(const std::string& text, const std::filesystem::path& project_root) {
  std::filesystem::path p(text);
  if (!p.is_absolute()) p = project_root / p;
  if (!p.is_absolute()) p = std::filesystem::absolute(p);
  return p;
}

bool cfg_path_within(const std::filesystem::path& path, const std::filesystem::path& project_root) {
  const auto inside = [](const std::filesystem::path& p, const std::filesystem::path& root) {
    const std::filesystem::path rel = p.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
  };
  if (!inside(path.lexically_normal(), project_root.lexically_normal())) return false;
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  const std::filesystem::path real_root = std::filesystem::weakly_canonical(project_root, ec);
  return !ec && inside(real, real_root);
}

double cfg_value_as_float(const toml::value& table, const std::string& key) {
  const toml::value& v = toml::find(table, key);
  if (v.is_integer()) return static_cast<double>(v.as_integer());
  return toml::get<double>(v);
}

bool cfg_parse_resolution(const char* text, int32_t& lines) {
  if (text == nullptr || text[0] == '\0') return false;
  static const struct {
    const char* word;
    int32_t lines;
  } kWords[] = {{"native", 1}, {"720p", 720}, {"1080p", 1080}, {"1440p", 1440},
                {"4k", 2160},  {"5k", 2880},  {"8k", 4320},    {"display", -1}};
  for (const auto& w : kWords) {
    if (ascii_iequals(text, w.word)) {
      lines = w.lines;
      return true;
    }
  }
  int32_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > 8640) return false;
  }
  if (value < 2) return false;
  lines = value;
  return true;
}

bool cfg_parse_aspect_ratio(const std::string& text, int32_t& w, int32_t& h) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  long pw = 0;
  long ph = 0;
  if (!parse_long_whole(text.substr(0, colon), pw) || !parse_long_whole(text.substr(colon + 1), ph)) return false;
  if (pw < 1 || pw > 99 || ph < 1 || ph > 99) return false;
  if (pw * 3 < ph * 4 || ph * 32 < pw * 9) return false;
  w = static_cast<int32_t>(pw);
  h = static_cast<int32_t>(ph);
  return true;
}

int32_t cfg_parse_pad_mode(const std::string& text, int32_t fallback) {
  const std::string lower = cfg_lower(text);
  if (lower == "digital") return 2;
  if (lower == "analog") return 1;
  if (lower == "hybrid") {
    cfg_fail(
        "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a game.toml value. "
        "Use \"analog\" or \"digital\" here.");
  }
  return fallback;
}

const char* pad_mode_name(int32_t mode) {
  return mode == 2 ? "digital" : "analog";
}
