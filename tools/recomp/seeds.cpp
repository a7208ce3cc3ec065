// The per-image seeds file (format in README.md).
#include "tools/recomp/seeds.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <toml.hpp>
#include <tuple>

#include "config/cfg_readers.h"
#include "platform/user_file.h"

namespace recomp {

namespace {

// `file` and `key` name the value in messages; they are joined only then, as
// a list can hold many thousands of addresses.
uint32_t as_addr(const toml::value& v, const std::string& file, const char* key) {
  auto where = [&] { return fmt::format("{}: {}", file, key); };
  if (v.is_integer()) {
    // TOML integers are signed 64-bit, so 0x80010000 arrives as a positive number. The range check
    // has to come before the cast, which would silently drop the upper bits.
    const int64_t i = v.as_integer();
    if (i < 0 || i > 0xFFFFFFFFll) throw std::runtime_error(fmt::format("{}: address out of range", where()));
    return static_cast<uint32_t>(i);
  }
  if (v.is_string()) {
    const std::string& s = v.as_string();
    size_t used = 0;
    unsigned long long x = 0;
    try {
      // Base 0 lets the prefix choose the base: "0x10" is 16, "010" is 8 and "10" is 10. form_of
      // follows the same rule when it works out how a quoted address was written.
      x = std::stoull(s, &used, 0);
    } catch (const std::exception&) {
      // stoull throws when there are no digits or the value overflows; zero here sends both cases
      // to the message below.
      used = 0;
    }
    // Comparing `used` with the length refuses trailing characters, as in "0x100z". A text such as
    // "-1" wraps to the top of the 64-bit range and fails the size test.
    if (used == 0 || used != s.size() || x > 0xFFFFFFFFull)
      throw std::runtime_error(fmt::format("{}: '{}' is not an address", where(), s));
    return static_cast<uint32_t>(x);
  }
  throw std::runtime_error(fmt::format("{}: expected an address", where()));
}

// An absent key and an empty list give the same empty result. Order and duplicates are kept as the
// file has them, which the read-back comparison in seeds_text_with_functions relies on.
std::vector<uint32_t> addr_list(const toml::value& root, const char* key, const std::string& file) {
  std::vector<uint32_t> out;
  if (!root.contains(key)) return out;
  const toml::value& v = root.at(key);
  if (!v.is_array()) throw std::runtime_error(fmt::format("{}: '{}' must be an array of addresses", file, key));
  for (const toml::value& e : v.as_array()) out.push_back(as_addr(e, file, key));
  return out;
}

std::vector<std::pair<uint32_t, uint32_t>> range_list(const toml::value& root, const char* key,
                                                      const std::string& file) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  if (!root.contains(key)) return out;
  const toml::value& v = root.at(key);
  if (!v.is_array()) throw std::runtime_error(fmt::format("{}: '{}' must be an array of [lo, hi] pairs", file, key));
  for (const toml::value& e : v.as_array()) {
    // The size test must precede the two element reads below.
    if (!e.is_array() || e.as_array().size() != 2)
      throw std::runtime_error(fmt::format("{}: '{}' must be an array of [lo, hi] pairs", file, key));
    const uint32_t lo = as_addr(e.as_array()[0], file, key);
    const uint32_t hi = as_addr(e.as_array()[1], file, key);
    // Ranges are half-open, so [0x1000, 0x1004) is one word and [0x1000, 0x1000) is refused. With
    // both ends aligned, a range that passes holds at least one whole word.
    if (hi <= lo || (lo & 3) || (hi & 3))
      throw std::runtime_error(
          fmt::format("{}: '{}' range [0x{:08X}, 0x{:08X}) is empty or not word-aligned", file, key, lo, hi));
    out.push_back({lo, hi});
  }
  return out;
}

}  // namespace

std::string read_seeds_text(const std::string& path, bool missing_is_empty) {
  // A seeds file comes with a game's folder: whatever stands at the path, the
  // read neither blocks (a FIFO) nor loads without bound.
  UserFile file = user_file_read(path, kUserTextFileMaxBytes);
  // A missing file counts as an empty one only if the caller asked for that; every other status
  // that is not ok throws.
  if (file.status == UserFileStatus::missing && missing_is_empty) return {};
  if (file.status != UserFileStatus::ok) throw std::runtime_error(file.message);
  return std::move(file.data);
}

Seeds load_seeds(const std::string& path) {
  return parse_seeds(read_seeds_text(path), path);
}

// Every refusal leaves as a std::runtime_error that starts with the path. Keys the text lacks keep
// the defaults of Seeds. It also serves as the read-back check of seeds_text_with_functions, so it
// must accept whatever that function writes.
Seeds parse_seeds(const std::string& text, const std::string& path) {
  Seeds s;
  toml::value root;
  try {
    root = cfg_parse_toml_text(text, path);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("{}: {}", path, e.what()));
  }
  // A key read further down must also stand in this list, or any file that uses it is refused as
  // unknown.
  static const char* const kKeys[] = {
      "flavour",     "functions", "labels",    "data",    "exception_exits", "miss_thunks", "kernel_patch_ranges",
      "jump_tables", "strict",    "discovery", "members", "image_id",        "bundled"};
  for (const auto& [k, v] : root.as_table()) {
    bool known = false;
    for (const char* key : kKeys) known = known || k == key;
    if (!known) throw std::runtime_error(fmt::format("{}: unknown key '{}'", path, k));
    // A file with only `flavour = "game"` and empty lists leaves sets_nothing as it was. Any other
    // key clears it, even one that spells out a default, such as a boolean.
    const bool default_flavour = k == "flavour" && v.is_string() && v.as_string() == "game";
    const bool empty_list = v.is_array() && v.as_array().empty();
    if (!default_flavour && !empty_list) s.sets_nothing = false;
  }
  if (root.contains("flavour")) {
    const toml::value& f = root.at("flavour");
    if (!f.is_string() || (f.as_string() != "bios" && f.as_string() != "game"))
      throw std::runtime_error(fmt::format("{}: flavour must be 'bios' or 'game'", path));
    s.flavour = f.as_string() == "bios" ? Flavour::Bios : Flavour::Game;
    // Tells a flavour the file wrote from one left at its default; s.flavour alone cannot show the
    // difference.
    s.has_flavour = true;
  }
  if (root.contains("strict")) {
    if (!root.at("strict").is_boolean())
      throw std::runtime_error(fmt::format("{}: strict must be true or false", path));
    s.strict = root.at("strict").as_boolean();
  }
  if (root.contains("discovery")) {
    const toml::value& d = root.at("discovery");
    if (!d.is_string() || (d.as_string() != "whole-image" && d.as_string() != "reachable"))
      throw std::runtime_error(fmt::format("{}: discovery must be 'whole-image' or 'reachable'", path));
    s.whole_image = d.as_string() == "whole-image";
  }
  if (root.contains("image_id")) {
    const toml::value& v = root.at("image_id");
    if (!v.is_string()) throw std::runtime_error(fmt::format("{}: image_id must be a text", path));
    const std::string& id = v.as_string();
    if (id.empty() || id.size() > 64)
      throw std::runtime_error(fmt::format("{}: image_id must be a text of 1 to 64 characters", path));
    // The cast makes bytes from 0x80 up compare as above 0x7E, so every byte of a multi-byte UTF-8
    // character is refused. The length limit above therefore counts characters as well as bytes.
    for (char c : id)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
        throw std::runtime_error(fmt::format("{}: image_id must be printable ASCII", path));
    s.image_id = id;
  }
  if (root.contains("bundled")) {
    if (!root.at("bundled").is_boolean())
      throw std::runtime_error(fmt::format("{}: bundled must be true or false", path));
    s.bundled = root.at("bundled").as_boolean();
  }
  s.functions = addr_list(root, "functions", path);
  s.labels = addr_list(root, "labels", path);
  s.exception_exits = addr_list(root, "exception_exits", path);
  s.miss_thunks = addr_list(root, "miss_thunks", path);
  s.members = addr_list(root, "members", path);
  s.data = range_list(root, "data", path);
  s.kernel_patch_ranges = range_list(root, "kernel_patch_ranges", path);
  if (root.contains("jump_tables")) {
    const toml::value& jts = root.at("jump_tables");
    if (!jts.is_array()) throw std::runtime_error(fmt::format("{}: jump_tables must be an array of tables", path));
    for (const toml::value& jt : jts.as_array()) {
      if (!jt.is_table() || !jt.contains("jr"))
        throw std::runtime_error(fmt::format("{}: every jump_tables entry needs 'jr'", path));
      SeedJumpTable t;
      t.jr = as_addr(jt.at("jr"), path, "jump_tables.jr");
      if (jt.contains("targets")) t.targets = addr_list(jt, "targets", path);
      // A table address is accepted only together with a count; count is read only here, beside
      // its table.
      if (jt.contains("table")) {
        t.table = as_addr(jt.at("table"), path, "jump_tables.table");
        // The tests run left to right: presence, then type, then value, since as_integer on
        // another type would throw a different error. The limits also make the cast below
        // lossless.
        if (!jt.contains("count") || !jt.at("count").is_integer() || jt.at("count").as_integer() <= 0 ||
            jt.at("count").as_integer() > 4096)
          throw std::runtime_error(fmt::format("{}: jump table at 0x{:08X} needs a count of 1 to 4096", path, t.jr));
        t.count = static_cast<uint32_t>(jt.at("count").as_integer());
      }
      // An entry needs explicit targets or a table with its count, and may give both.
      if (t.targets.empty() && t.count == 0)
        throw std::runtime_error(fmt::format("{}: jump table at 0x{:08X} lists no targets", path, t.jr));
      s.jump_tables.push_back(t);
    }
  }
  return s;
}

namespace {

// Where things stand in a seeds file's text. The text has been read as TOML
// before it is scanned, so the scan only has to stay in bounds.
struct Span {
  // Byte offsets into the text, [begin, end). The span of a quoted entry includes its quotes.
  size_t begin = 0, end = 0;
};

// What Scanner::scan finds out about the top-level table. An offset of npos means there was no
// such line; open, close and entries mean something only when has_functions is set.
struct Layout {
  std::set<std::string> keys;  // the keys of the top-level table
  bool has_functions = false;
  size_t open = 0, close = 0;                 // the functions list's '[' and ']'
  std::vector<Span> entries;                  // its entries as written
  size_t after_last_key = std::string::npos;  // the line after the last top-level key's value
  size_t first_header = std::string::npos;    // the line of the first [table] or [[array]] header
};

// A single forward pass over text that parse_seeds has already accepted. It keeps a reference, so
// the text must outlive it, and scan works once per object because the position is never reset.
// The skip functions each start at the current position and leave it just past what they skipped.
class Scanner {
 public:
  explicit Scanner(const std::string& text) : t_(text), n_(text.size()) {}

  Layout scan() {
    Layout lay;
    // A UTF-8 byte order mark would otherwise become part of the first key, and a leading
    // `functions` would not be recognised. compare clamps to the text's length, so a shorter text
    // is fine.
    if (t_.compare(0, 3, "\xEF\xBB\xBF") == 0) i_ = 3;
    while (i_ < n_) {
      // Taken before the indentation is skipped, so that first_header is the start of the header's
      // line and text inserted there does not split it.
      const size_t line = i_;
      skip_blanks();
      if (i_ >= n_) break;
      const char c = t_[i_];
      if (c == '#') {
        skip_comment();
        continue;
      }
      if (c == '\n' || c == '\r') {
        ++i_;
        continue;
      }
      if (c == '[') {  // the top-level table ends at the first header
        // In TOML, keys after a header belong to that header's table, so no further top-level key
        // can follow.
        lay.first_header = line;
        break;
      }
      const size_t key_begin = i_;
      while (i_ < n_ && t_[i_] != '=' && t_[i_] != '\n') {
        // A quoted key may contain an equals sign, as in `"a=b" = 1`, so strings are stepped over
        // whole.
        if (t_[i_] == '"' || t_[i_] == '\'')
          skip_string();
        else
          ++i_;
      }
      // Makes `"functions"` and `functions` the same key, as TOML does.
      const std::string key = unquoted(trimmed(key_begin, i_));
      lay.keys.insert(key);
      if (i_ < n_ && t_[i_] == '=') ++i_;
      skip_blanks();
      if (key == "functions" && i_ < n_ && t_[i_] == '[') {
        lay.has_functions = true;
        lay.open = i_;
        skip_array(&lay.entries);
        // skip_array stops one past the closing bracket.
        lay.close = i_ - 1;
      } else {
        skip_value();
      }
      skip_blanks();
      skip_comment();
      if (i_ < n_ && t_[i_] == '\r') ++i_;
      if (i_ < n_ && t_[i_] == '\n') ++i_;
      // Equals the text's size when the last line has no line break; the caller then has to add
      // one before a new key.
      lay.after_last_key = i_;
    }
    return lay;
  }

 private:
  bool at(size_t k, char c) const { return k < n_ && t_[k] == c; }
  void skip_blanks() {
    while (i_ < n_ && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
  }
  // Stops on the line break without consuming it, and does nothing when the position is not on a
  // '#'.
  void skip_comment() {
    if (at(i_, '#'))
      while (i_ < n_ && t_[i_] != '\n') ++i_;
  }
  // Blanks, line breaks and comments, as they may stand inside a list.
  void skip_space() {
    for (;;) {
      skip_blanks();
      if (at(i_, '#'))
        skip_comment();
      else if (at(i_, '\n') || at(i_, '\r'))
        ++i_;
      else
        return;
    }
  }
  // Expects the position on the opening quote and handles all four TOML string kinds: basic and
  // literal, each on one line or multi-line.
  void skip_string() {
    const char q = t_[i_];
    // Three quotes in a row open a multi-line string. In the empty string `""` followed by a comma
    // the third character differs, so it stays a one-line string and closes at its second quote.
    const bool multi = at(i_ + 1, q) && at(i_ + 2, q);
    i_ += multi ? 3 : 1;
    while (i_ < n_) {
      // Only double-quoted strings have escapes: `"a\"b"` goes on past the middle quote, while
      // `'a\'` ends at its second quote because the backslash is an ordinary character.
      if (q == '"' && t_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (t_[i_] == q) {
        if (!multi) {
          ++i_;
          return;
        }
        // A run of three to five quotes closes the string; the ones before
        // the last three belong to it.
        size_t run = 0;
        while (at(i_ + run, q)) ++run;
        // Five quotes at the end are two of content and three that close. One or two are content,
        // and the scan continues after them.
        i_ += run;
        if (run >= 3) return;
        continue;
      }
      if (!multi && t_[i_] == '\n') return;
      ++i_;
    }
  }
  void skip_value() {
    if (i_ >= n_) return;
    const char c = t_[i_];
    if (c == '"' || c == '\'') {
      skip_string();
    } else if (c == '[') {
      skip_array(nullptr);
    } else if (c == '{') {
      ++i_;
      // Nested values are skipped by recursion, so a '}' inside a string, as in `{ a = "}" }`,
      // does not end the table early. Bare keys, '=' and commas are passed one character at a
      // time.
      while (i_ < n_ && t_[i_] != '}') {
        if (t_[i_] == '"' || t_[i_] == '\'' || t_[i_] == '[' || t_[i_] == '{')
          skip_value();
        else
          ++i_;
      }
      if (i_ < n_) ++i_;
    } else {
      while (i_ < n_ && std::string_view(" \t\r\n,]}#").find(t_[i_]) == std::string_view::npos) ++i_;
    }
  }
  // Starts on '[' and ends one past the matching ']'. Only the outermost entries are recorded, as
  // nested arrays come through skip_value with a null pointer. A trailing comma adds no entry,
  // because the next round meets the ']'.
  void skip_array(std::vector<Span>* entries) {
    ++i_;
    for (;;) {
      skip_space();
      if (i_ >= n_) return;
      if (t_[i_] == ']') {
        ++i_;
        return;
      }
      const size_t begin = i_;
      skip_value();
      if (i_ == begin) ++i_;  // no value starts here: never stall
      if (entries) entries->push_back({begin, i_});
      skip_space();
      if (at(i_, ',')) ++i_;
    }
  }
  std::string trimmed(size_t b, size_t e) const {
    while (b < e && (t_[b] == ' ' || t_[b] == '\t')) ++b;
    while (e > b && (t_[e - 1] == ' ' || t_[e - 1] == '\t')) --e;
    return t_.substr(b, e - b);
  }
  // Removes one matching pair of quotes and does not decode escapes, so a key written with escapes
  // is kept as spelled.
  static std::string unquoted(const std::string& key) {
    if (key.size() >= 2 && (key[0] == '"' || key[0] == '\'') && key.back() == key[0])
      return key.substr(1, key.size() - 2);
    return key;
  }

  const std::string& t_;
  const size_t n_;
  size_t i_ = 0;
};

// How the list writes its addresses: as integers or strings (and with which
// quote), in which base, with which prefix and digit case, padded to how many
// digits.
struct Form {
  // The defaults serve a list that is absent or empty: unquoted, like 0x80010000, with eight
  // upper-case digits. A quote of 0 means integers.
  char quote = 0;
  std::string prefix = "0x";
  int base = 16;
  bool upper = true;
  size_t width = 8;
};

// The last entry decides quote, base, prefix and width; the digit case comes from all entries. The
// entries must have passed as_addr, so the token is known to be a readable address.
Form form_of(const std::string& text, const std::vector<Span>& entries) {
  Form f;
  if (entries.empty()) return f;
  const Span last = entries.back();
  std::string_view tok(text.data() + last.begin, last.end - last.begin);
  if (tok[0] == '"' || tok[0] == '\'') {
    f.quote = tok[0];
    while (!tok.empty() && tok.front() == f.quote) tok.remove_prefix(1);
    while (!tok.empty() && tok.back() == f.quote) tok.remove_suffix(1);
  }
  if (!tok.empty() && tok[0] == '+') tok.remove_prefix(1);
  const auto prefixed = [&](char lower) {
    // 32 is the distance between lower and upper case in ASCII, so '0X' matches as well. The size
    // test demands at least one digit after the prefix.
    return tok.size() > 2 && tok[0] == '0' && (tok[1] == lower || tok[1] == lower - 32);
  };
  if (prefixed('x')) {
    f.base = 16;
  } else if (!f.quote && prefixed('o')) {
    f.base = 8;
  } else if (!f.quote && prefixed('b')) {
    f.base = 2;
  } else if (f.quote && tok.size() > 1 && tok[0] == '0') {
    f.base = 8;  // a text with a leading zero reads as octal
    f.prefix = "0";
  } else {
    f.base = 10;
    f.prefix.clear();
  }
  // Keeps the prefix as spelled, so a list using 0X gets 0X. The octal text form is left out since
  // its prefix is one character: from "017" this would take "01".
  if (f.base != 10 && f.prefix != "0") f.prefix = std::string(tok.substr(0, 2));
  const std::string_view digits = tok.substr(f.prefix.size());
  // Underscores are not counted: 0x8001_0000 has width 8, and new entries are written without
  // them. Decimals get no padding, as a leading zero is invalid in a TOML integer and would turn a
  // text into octal.
  f.width = f.base == 10
                ? 0
                : static_cast<size_t>(std::count_if(digits.begin(), digits.end(), [](char c) { return c != '_'; }));
  // The digit case of the list as a whole: an address like 0x80010000 says nothing.
  bool lower_seen = false;
  for (const Span& e : entries) {
    for (size_t k = e.begin; k < e.end; ++k) {
      const char c = text[k];
      // One capital settles it, since upper is already true; a mixed list therefore gets capitals.
      // Lower case needs at least one small letter and no capital.
      if (c >= 'A' && c <= 'F') return f;
      if (c >= 'a' && c <= 'f') lower_seen = true;
    }
  }
  f.upper = !lower_seen;
  return f;
}

std::string written(const Form& f, uint32_t v) {
  std::string digits;
  switch (f.base) {
    case 16:
      digits = f.upper ? fmt::format("{:X}", v) : fmt::format("{:x}", v);
      break;
    case 8:
      digits = fmt::format("{:o}", v);
      break;
    case 2:
      digits = fmt::format("{:b}", v);
      break;
    default:
      digits = fmt::format("{}", v);
      break;
  }
  // Pads but never cuts: with width 8, 0x10000 becomes 00010000, while a value longer than the
  // width keeps all its digits.
  if (digits.size() < f.width) digits.insert(0, f.width - digits.size(), '0');
  std::string out;
  if (f.quote) out += f.quote;
  out += f.prefix + digits;
  if (f.quote) out += f.quote;
  return out;
}

size_t line_start(const std::string& text, size_t pos) {
  // The search begins before pos, so a line break at pos counts as the end of its own line.
  // Position 0 is handled apart because pos - 1 would wrap round and search the whole text.
  const size_t nl = pos == 0 ? std::string::npos : text.rfind('\n', pos - 1);
  return nl == std::string::npos ? 0 : nl + 1;
}

bool blanks_only(const std::string& text, size_t b, size_t e) {
  // An empty range passes, which is the case of an entry or bracket in the first column.
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(b), text.begin() + static_cast<std::ptrdiff_t>(e),
                     [](char c) { return c == ' ' || c == '\t'; });
}

// The offset refers to the unchanged text, so inserts must be applied from the highest offset
// down.
struct Insert {
  size_t at;
  std::string text;
};

// The new entries written into the existing list, in its own layout.
void insert_into_list(const std::string& text, const Layout& lay, const std::vector<std::string>& fresh,
                      std::vector<Insert>& out) {
  // `lead` puts a separator before the first value too: A and B give "A, B" without it and ", A,
  // B" with it.
  const auto joined = [&](const std::string& sep, bool lead) {
    std::string s;
    for (size_t k = 0; k < fresh.size(); ++k) s += (lead || k ? sep : "") + fresh[k];
    return s;
  };
  if (lay.entries.empty()) {
    const size_t close_line = line_start(text, lay.close);
    // The closing bracket shares a line with the opening one, as in `functions = []`; the values
    // go straight after the '['.
    if (close_line <= lay.open || !blanks_only(text, close_line, lay.close)) {
      out.push_back({lay.open + 1, joined(", ", false)});
      return;
    }
    // A list opened for one entry a line: each goes on a line of its own
    // before the one that closes it.
    const std::string indent = text.substr(close_line, lay.close - close_line) + "  ";
    // The break before close_line ends at close_line - 1, so a carriage return would be at
    // close_line - 2.
    const std::string eol = close_line >= 2 && text[close_line - 2] == '\r' ? "\r\n" : "\n";
    std::string lines;
    // Each line ends in a comma, the last one too, which TOML allows in arrays.
    for (const std::string& v : fresh) lines += indent + v + "," + eol;
    out.push_back({close_line, lines});
    return;
  }
  const Span last = lay.entries.back();
  // What follows the last entry on its line: a comma, a comment.
  size_t k = last.end;
  while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
  const bool comma = k < text.size() && text[k] == ',';
  if (comma) ++k;
  while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
  if (k < text.size() && text[k] == '#')
    while (k < text.size() && text[k] != '\n') ++k;
  const bool crlf = k + 1 < text.size() && text[k] == '\r' && text[k + 1] == '\n';
  const bool ends_line = crlf || (k < text.size() && text[k] == '\n');
  const size_t last_line = line_start(text, last.begin);
  // Such a list already has its comma further down; adding another after the last entry would
  // leave two in a row. It takes the side-by-side path below instead.
  bool comma_later = false;  // a comma at the start of a later line
  if (!comma && ends_line) {
    size_t j = k;
    while (j < text.size() && std::string_view(" \t\r\n").find(text[j]) != std::string_view::npos) ++j;
    comma_later = j < text.size() && text[j] == ',';
  }
  if (ends_line && !comma_later && blanks_only(text, last_line, last.begin)) {
    // One entry a line: each new one on a line of its own after the last,
    // indented and ended as it is.
    const std::string indent = text.substr(last_line, last.begin - last_line);
    const std::string eol = crlf ? "\r\n" : "\n";
    std::string lines;
    // The final new entry gets a comma only if the old last entry had one, which keeps the list's
    // habit.
    for (size_t e = 0; e < fresh.size(); ++e)
      lines += indent + fresh[e] + (comma || e + 1 < fresh.size() ? "," : "") + eol;
    // Placed directly behind the entry and not at the end of the line, where it could fall inside
    // a comment.
    if (!comma) out.push_back({last.end, ","});
    out.push_back({k + (crlf ? 2 : 1), lines});
    return;
  }
  // Entries side by side: after the last, with the separator the list uses.
  std::string sep = ", ";
  if (lay.entries.size() >= 2) {
    const Span prev = lay.entries[lay.entries.size() - 2];
    const std::string between = text.substr(prev.end, last.begin - prev.end);
    // The separator is copied only if it is blanks and exactly one comma: `0x10,0x20` gives ",". A
    // line break or comment between the two entries leaves the default.
    if (between.find_first_not_of(" \t,") == std::string::npos && std::count(between.begin(), between.end(), ',') == 1)
      sep = between;
  }
  // A trailing comma after the old last entry needs no care: it ends up after the new ones.
  out.push_back({last.end, joined(sep, true)});
}

// Where keys the top-level table lacks are added: on the line after its last
// key, or else before the first header (and the comment lines just above
// it, which belong to the header), or else at the end.
size_t new_key_place(const std::string& text, const Layout& lay) {
  if (lay.after_last_key != std::string::npos) return lay.after_last_key;
  if (lay.first_header == std::string::npos) return text.size();
  size_t at = lay.first_header;
  // Climbs one line at a time while the line above is a comment. A blank line or any other content
  // stops it, so a comment block set apart by a blank line stays above the new keys.
  while (at > 0) {
    const size_t prev = line_start(text, at - 1);
    size_t c = prev;
    while (c < at && (text[c] == ' ' || text[c] == '\t')) ++c;
    if (c >= at || text[c] != '#') break;
    at = prev;
  }
  return at;
}

// strict and whole_image are left out because the caller may change them and checks them itself. A
// field added to Seeds should be compared here too, or an edit that disturbs it goes unnoticed.
bool same_but_functions(const Seeds& a, const Seeds& b) {
  const auto tables = [](const Seeds& s) {
    std::vector<std::tuple<uint32_t, std::vector<uint32_t>, uint32_t, uint32_t>> v;
    for (const SeedJumpTable& t : s.jump_tables) v.emplace_back(t.jr, t.targets, t.table, t.count);
    return v;
  };
  return a.has_flavour == b.has_flavour && a.flavour == b.flavour && a.labels == b.labels &&
         a.exception_exits == b.exception_exits && a.miss_thunks == b.miss_thunks && a.members == b.members &&
         a.data == b.data && a.kernel_patch_ranges == b.kernel_patch_ranges && tables(a) == tables(b) &&
         a.image_id == b.image_id && a.bundled == b.bundled;
}

}  // namespace

// Returns the edited text and writes no file. Comments and layout survive because text is only
// inserted, never rewritten. With nothing to add, the input comes back unchanged.
std::string seeds_text_with_functions(const std::string& text, const std::string& path,
                                      const std::vector<uint32_t>& added, bool seedless) {
  // Parsing first rejects a malformed file, gives the scanner the valid text it needs, and
  // supplies the values the result is compared with.
  const Seeds old = parse_seeds(text, path);
  // Filters both what the file already lists and repeats within `added`: with B in the file,
  // adding A, B, A leaves just A. The order of first appearance is kept.
  std::set<uint32_t> known(old.functions.begin(), old.functions.end());
  std::vector<uint32_t> fresh;
  for (uint32_t a : added)
    if (known.insert(a).second) fresh.push_back(a);
  const Layout lay = Scanner(text).scan();
  // Only absent keys are added; a `discovery` or `strict` the file already sets stays as it is,
  // whatever its value.
  const bool add_discovery = seedless && !lay.keys.count("discovery");
  const bool add_strict = seedless && !lay.keys.count("strict");
  if (fresh.empty() && !add_discovery && !add_strict) return text;

  // The first line break decides the style for new keys; a text without one gets a plain newline.
  const size_t first_nl = text.find('\n');
  const std::string eol = first_nl != std::string::npos && first_nl > 0 && text[first_nl - 1] == '\r' ? "\r\n" : "\n";
  std::vector<Insert> inserts;
  std::string new_keys;
  if (!fresh.empty()) {
    const Form form = form_of(text, lay.entries);
    std::vector<std::string> values;
    for (uint32_t a : fresh) values.push_back(written(form, a));
    if (lay.has_functions) {
      insert_into_list(text, lay, values, inserts);
    } else {
      new_keys += "functions = [";
      for (size_t k = 0; k < values.size(); ++k) new_keys += (k ? ", " : "") + values[k];
      new_keys += "]" + eol;
    }
  }
  if (add_discovery) new_keys += "discovery = \"reachable\"" + eol;
  if (add_strict) new_keys += "strict = false" + eol;
  if (!new_keys.empty()) {
    const size_t at = new_key_place(text, lay);
    // When the line before has no break, as with `strict = true` at the very end of a file, the
    // new key would otherwise run on from it.
    if (at > 0 && text[at - 1] != '\n') new_keys.insert(0, eol);
    inserts.push_back({at, new_keys});
  }
  // Working from the back keeps the smaller offsets valid, since each insertion shifts only the
  // text after it.
  std::stable_sort(inserts.begin(), inserts.end(), [](const Insert& a, const Insert& b) { return a.at > b.at; });
  std::string out = text;
  for (const Insert& ins : inserts) out.insert(ins.at, ins.text);

  // The result must read back as the file plus the new entries, or nothing
  // is written.
  const std::string refused = fmt::format("{}: the new function entries cannot be added to this file's layout", path);
  Seeds now;
  try {
    now = parse_seeds(out, path);
  } catch (const std::exception&) {
    throw std::runtime_error(refused);
  }
  // The order matters in this comparison: old entries first, then the new ones, so an insertion
  // that landed in the wrong place in the list is refused as well.
  std::vector<uint32_t> want = old.functions;
  want.insert(want.end(), fresh.begin(), fresh.end());
  if (now.functions != want || !same_but_functions(old, now) || now.strict != (add_strict ? false : old.strict) ||
      now.whole_image != (add_discovery ? false : old.whole_image))
    throw std::runtime_error(refused);
  return out;
}

}  // namespace recomp
