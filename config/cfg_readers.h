#pragma once
// Readers shared by the configuration loaders: hexadecimal fields, typed TOML
// lookups that leave wrong types to the TOML library's own errors, paths
// resolved against the project root, and the resolution and aspect parsers.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <toml.hpp>
#include <vector>

#include "config/cfg_error.h"

// Reads a 32-bit hexadecimal value the way strtoul(text, .., 16) does: leading
// blanks, a sign and a 0x prefix are accepted and conversion stops at the first
// non-hex character. Raises "config field '{}': expected hex string, got '{}'
// ({})" when no digit converts or the value does not fit in 32 bits.
uint32_t cfg_parse_hex_field(const std::string& text, const std::string& field);

// Thrown by cfg_parse_toml_file for text that the TOML library must not see:
// bytes that are not UTF-8, or nesting deeper than the parser's stack can take
// (its text says where); callers report it like the library's syntax error.
struct TomlEncodingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Empty when text is valid UTF-8 (which every TOML document must be), else a
// description of the first bad sequence with its line.
std::string cfg_toml_utf8_error(std::string_view text);

// Empty when arrays and inline tables nest at most max_depth deep, else where
// the limit is passed. The TOML library parses nesting by recursion and a few
// thousand levels end the process; no real configuration nests past a handful.
std::string cfg_toml_depth_error(std::string_view text, size_t max_depth = 64);

// The UTF-8 check, then the depth check: empty when the library may parse text.
std::string cfg_toml_precheck_error(std::string_view text);

// The same document with a line break after each comma of an array (outside
// inline tables) on every line longer than long_line; shorter lines are kept.
std::string cfg_toml_split_long_arrays(std::string_view text, size_t long_line = 1024);

// Parses TOML text named name for messages: cfg_toml_precheck_error first
// (TomlEncodingError), then the library on the text with long array lines
// split, so that loading stays linear in the size of the text. A syntax error
// is reported as the library reports it for the text as given.
toml::value cfg_parse_toml_text(const std::string& text, const std::string& name);

// Reads (through user_file_read, bounded to a text file's size) and parses a
// whole TOML file. A file that cannot be read raises a runtime error naming
// the path and the reason; text that fails cfg_toml_precheck_error raises
// TomlEncodingError before the TOML library sees it (its parser reads out of
// bounds on some invalid UTF-8 and overflows the stack on deep nesting). The
// library's syntax errors pass unchanged.
toml::value cfg_parse_toml_file(const std::filesystem::path& path);

// The value under key in table, or nullptr when the key is absent. The table
// itself must be a TOML table (else the library's type error).
const toml::value* cfg_find(const toml::value& table, const char* key);

// Typed reads; a value of another type raises the TOML library's type error.
std::string cfg_as_string(const toml::value& v);
bool cfg_as_bool(const toml::value& v);
int64_t cfg_as_int(const toml::value& v);
const toml::array& cfg_as_array(const toml::value& v);
const toml::table& cfg_as_table(const toml::value& v);

// A TOML string read as a hex field.
uint32_t cfg_hex_value(const toml::value& v, const std::string& field);
// A TOML array of strings, each read as a hex field, in file order.
std::vector<uint32_t> cfg_hex_list(const toml::value& v, const std::string& field);
// A TOML array of strings.
std::vector<std::string> cfg_string_list(const toml::value& v);

// Every byte through the C locale's lower-case conversion.
std::string cfg_lower(std::string text);

// A host path from configuration text: absolute paths are kept, others are
// taken under the project root; the result is always absolute.
std::filesystem::path cfg_resolve_path(const std::string& text, const std::filesystem::path& project_root);
// Whether an absolute path lies in the project root (or is it), both as
// written (no ".." leaving it) and as the file system resolves its links.
bool cfg_path_within(const std::filesystem::path& path, const std::filesystem::path& project_root);

// A TOML float, or an integer converted; another type raises the library's type
// error for a floating value, a missing key its key-not-found error.
double cfg_value_as_float(const toml::value& table, const std::string& key);

// Resolution words (native 1, 720p, 1080p, 1440p, 4k, 5k, 8k, display -1) or a
// decimal line count 2..8640. Leaves lines untouched on failure.
bool cfg_parse_resolution(const char* text, int32_t& lines);

// "W:H" with W and H in 1..99 and 4:3 <= W:H <= 32:9. Leaves w and h untouched
// on failure.
bool cfg_parse_aspect_ratio(const std::string& text, int32_t& w, int32_t& h);

// "digital" 2, "analog" 1 (any case), "hybrid" refused, anything else fallback.
int32_t cfg_parse_pad_mode(const std::string& text, int32_t fallback);
const char* pad_mode_name(int32_t mode);
