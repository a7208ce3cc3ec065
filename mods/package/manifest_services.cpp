// The small services that every part of the package manager uses: ids,
// semantic versions, package-relative paths, hex and integer texts, whole-file
// reads and SHA-256 texts, and the lookups in a package's lists.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/checksum.h"
#include "mods/package/mod_package.h"

namespace QuillruneV4 {

namespace {

constexpr uint64_t kMaxPackageFile = 0x10000000;  // 256 MiB, the bound of one payload or archive

// Plain range tests, not isalnum, so the locale has no say. Upper case is refused.
bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// A non-empty run of ASCII digits whose value fits a signed 64-bit integer.
bool parse_digits(const std::string& text, int64_t& out) {
  // An empty text would otherwise skip the loop and come back as 0.
  if (text.empty()) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // The builtins return true on overflow, so 9223372036854775807 passes and 9223372036854775808
    // fails. Working in v leaves out untouched on every failure.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) return false;
  }
  out = v;
  return true;
}

// Closes its descriptor on whichever return leaves the scope. Keep it a local and don't copy it: a
// copy would close the same number a second time.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool modpkg_valid_id(const std::string& id) {
  // With no dot at either end and no separator among the allowed characters, an id can't be "." or
  // ".." and can't name more than one path element. Dots inside, as in "a.b", are fine.
  if (id.empty() || id.size() > 96 || id.front() == '.' || id.back() == '.') return false;
  for (char c : id)
    if (!id_char(c)) return false;
  return true;
}

// Accepts exactly three dotted numbers, then optionally '-' and a prerelease text that is taken as
// it stands. Failure shows only as valid == false, so test that before using the numbers.
ModSemVer modpkg_parse_semver(const std::string& text) {
  ModSemVer v;
  std::string core = text;
  // The first dash splits: "1.2.3-rc-1" gives the core "1.2.3" and the prerelease "rc-1".
  const size_t dash = text.find('-');
  if (dash != std::string::npos) {
    core = text.substr(0, dash);
    v.prerelease = text.substr(dash + 1);
  }
  int64_t parts[3] = {0, 0, 0};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t dot = core.find('.', start);
    const bool last = i == 2;
    if (last != (dot == std::string::npos)) return ModSemVer{};
    const std::string part = core.substr(start, last ? std::string::npos : dot - start);
    if (!parse_digits(part, parts[i])) return ModSemVer{};
    start = dot + 1;
  }
  v.major = parts[0];
  v.minor = parts[1];
  v.patch = parts[2];
  v.valid = true;
  return v;
}

// Gives -1, 0 or 1. A result of 0 doesn't mean equal texts: parse_digits takes leading zeros, so
// "1.02.0" and "1.2.0" compare equal.
int modpkg_compare_versions(const std::string& a, const std::string& b) {
  const ModSemVer x = modpkg_parse_semver(a), y = modpkg_parse_semver(b);
  // One text that is no semantic version is enough to make both compare as plain bytes.
  if (!x.valid || !y.valid) {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (x.major != y.major) return x.major < y.major ? -1 : 1;
  if (x.minor != y.minor) return x.minor < y.minor ? -1 : 1;
  if (x.patch != y.patch) return x.patch < y.patch ? -1 : 1;
  // With equal numbers, the version without a prerelease ranks higher: "1.0.0" is above
  // "1.0.0-rc".
  if (x.prerelease.empty() != y.prerelease.empty()) return x.prerelease.empty() ? 1 : -1;
  const int c = x.prerelease.compare(y.prerelease);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Judges the text alone and never asks the file system, so the path need not exist. Meant to be
// asked before modpkg_join_relative.
bool modpkg_safe_relative_path(const std::string& text) {
  if (text.empty() || text.size() > 512) return false;
  if (text[0] == '/' || text[0] == '\\') return false;
  // Refuses a drive prefix such as "C:". The cast matters: isalpha is undefined for a negative
  // char, which a UTF-8 byte can be.
  if (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':') return false;
  // Both separators split, on every system, and a run of them counts as one.
  size_t i = 0;
  // The <= lets a trailing separator be seen: for "a/" i reaches 2, the size, the element there is
  // empty and the text is refused. "a//b" passes, since the run is skipped before the next element
  // starts.
  while (i <= text.size()) {
    size_t end = i;
    while (end < text.size() && text[end] != '/' && text[end] != '\\') ++end;
    const std::string element = text.substr(i, end - i);
    if (element.empty() || element == "." || element == "..") return false;
    if (end == text.size()) break;
    i = end + 1;
    while (i < text.size() && (text[i] == '/' || text[i] == '\\')) ++i;
  }
  return true;
}

std::filesystem::path modpkg_join_relative(const std::filesystem::path& folder, const std::string& text) {
  // A manifest written on Windows says "a\b" for b inside a; here that name
  // would be one file called "a\b".
  std::string portable = text;
  for (char& c : portable)
    if (c == '\\') c = '/';
  // The text must be relative: the / operator drops folder altogether when its right side is an
  // absolute path.
  return folder / std::filesystem::path(portable);
}

bool modpkg_is_http_url(const std::string& text) {
  // rfind from position 0 can match only at the start, so this is a prefix test. It is
  // case-sensitive and looks at nothing after the scheme.
  return text.rfind("https://", 0) == 0 || text.rfind("http://", 0) == 0;
}

const char* modpkg_channel_name(ModChannel channel) {
  switch (channel) {
    case ModChannel::experimental:
      return "experimental";
    case ModChannel::developer:
      return "developer";
    // A value outside the enum also reads as "stable", so the result is never null.
    default:
      return "stable";
  }
}

// The inverse of modpkg_channel_name. An unknown word leaves out as it was.
bool modpkg_parse_channel(const std::string& word, ModChannel& out) {
  if (word == "stable") {
    out = ModChannel::stable;
  } else if (word == "experimental") {
    out = ModChannel::experimental;
  } else if (word == "developer") {
    out = ModChannel::developer;
  } else {
    return false;
  }
  return true;
}

// Sizes the buffer from the open descriptor, then reads until it is full. An empty file succeeds
// with an empty out; after a failed read, out may hold a partly filled buffer, so use it only on
// true.
bool modpkg_read_file(const std::filesystem::path& path, std::vector<uint8_t>& out, std::string* error) {
  auto failed = [&](const std::string& message) {
    if (error) *error = message;
    return false;
  };
  // Not blocking: a FIFO in place of a payload must not hold the scan forever;
  // anything but a regular file counts as one that cannot be opened.
  Fd fd;
  fd.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st {};
  // fstat asks about the descriptor already open, so the type checked belongs to the very file
  // that is read, even if the path is replaced meanwhile.
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return failed("cannot open " + path.string());
  const off_t size = ::lseek(fd.fd, 0, SEEK_END);
  // Checked before the resize, so an oversized file costs no memory.
  if (size < 0 || static_cast<uint64_t>(size) > kMaxPackageFile) return failed("archive is too large");
  out.resize(static_cast<size_t>(size));
  if (::lseek(fd.fd, 0, SEEK_SET) != 0) return failed("cannot read " + path.string());
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.fd, out.data() + got, out.size() - got);
    // A signal that arrives before any byte is read is no error; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the size measured above, as when it is cut short during the
    // read. That fails too, or the tail of out would be zeros passed off as content.
    if (n <= 0) return failed("cannot read " + path.string());
    got += static_cast<size_t>(n);
  }
  return true;
}

// Takes the contents, not a path. The digits are lower case, the one form modpkg_is_sha256_text
// accepts.
std::string modpkg_file_sha256(const std::string& bytes) {
  uint8_t digest[32];
  sha256(bytes.data(), bytes.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (uint8_t b : digest) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

// Upper case is refused, so an accepted text can be compared with a computed one by plain string
// equality.
bool modpkg_is_sha256_text(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Blanks and underscores are skipped anywhere, even between the two digits of a byte: "1F a_0"
// gives 1F A0. An empty text succeeds with no bytes. On failure out keeps the bytes decoded so
// far.
bool modpkg_parse_hex(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  // The pending upper digit, or -1 between bytes.
  int high = -1;
  for (char c : text) {
    if (c == '_' || std::isspace(static_cast<unsigned char>(c))) continue;
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return false;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // A digit still pending means an odd count, which is refused.
  return high < 0;
}

bool modpkg_parse_encoding(const std::string& word, ModEncoding& out) {
  static const std::pair<const char*, ModEncoding> kWords[] = {{"u8", ModEncoding::u8},
                                                               {"u16le", ModEncoding::u16le},
                                                               {"u32le", ModEncoding::u32le},
                                                               {"mips_lui_ori_u32", ModEncoding::mips_lui_ori_u32}};
  for (const auto& [w, e] : kWords)
    if (word == w) {
      out = e;
      return true;
    }
  return false;
}

// Accepts only the one canonical spelling of each number, so equal numbers always have equal
// texts.
bool modpkg_parse_integer_text(const std::string& text, int64_t& out) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v, 10);
  // from_chars alone would take "007" and "-0"; writing the value back gives "7" and "0", which
  // differ from the text. The r.ptr test refuses trailing characters, as in "5x".
  if (r.ec != std::errc() || r.ptr != end || std::to_string(v) != text) return false;
  out = v;
  return true;
}

// The first match wins. The pointer refers into the caller's vector and dies when that list is
// changed.
const ModFeature* modpkg_find_feature(const std::vector<ModFeature>& features, const std::string& id) {
  for (const ModFeature& f : features)
    if (f.id == id) return &f;
  return nullptr;
}

const ModFeature* modpkg_find_feature(const ModPackage& package, const std::string& id) {
  const auto it = package.feature_index.at.find(id);
  // The index is only a hint: the position must lie inside the list and hold the id asked for.
  // Otherwise, and also when the id isn't indexed, the linear walk decides.
  if (it != package.feature_index.at.end() && it->second < package.features.size() &&
      package.features[it->second].id == id)
    return &package.features[it->second];
  return modpkg_find_feature(package.features, id);
}

namespace {
// Atomic, so one thread may set the check while another asks it. Null means nothing ever requests
// a stop.
std::atomic<int (*)()> g_stop_check{nullptr};
}  // namespace

void modpkg_set_stop_check(int (*check)()) {
  g_stop_check.store(check);
}

bool modpkg_stop_requested() {
  // Loaded once, so the pointer tested for null is the pointer called.
  int (*check)() = g_stop_check.load();
  return check && check() != 0;
}

void modpkg_index_features(ModPackage& package) {
  package.feature_index.at.clear();
  package.feature_index.at.reserve(package.features.size());
  // emplace keeps the first entry for a repeated id, which agrees with the linear walk. Run this
  // again after features are added, removed or reordered.
  for (size_t i = 0; i < package.features.size(); ++i) package.feature_index.at.emplace(package.features[i].id, i);
}

// An option id is unique only within its feature, so both must match.
const ModOption* modpkg_find_option(const std::vector<ModOption>& options, const std::string& feature,
                                    const std::string& id) {
  for (const ModOption& o : options)
    if (o.feature == feature && o.id == id) return &o;
  return nullptr;
}

const ModResource* modpkg_find_resource(const std::vector<ModResource>& resources, const std::string& feature,
                                        const std::string& id) {
  for (const ModResource& r : resources)
    if (r.feature == feature && r.id == id) return &r;
  return nullptr;
}

bool modpkg_option_value_valid(const ModOption& option, const std::string& value) {
  switch (option.type) {
    case ModOptionType::boolean:
      return value == "true" || value == "false";
    case ModOptionType::choice:
      for (const ModChoice& c : option.choices)
        if (c.value == value) return true;
      return false;
    case ModOptionType::integer: {
      int64_t v;
      // The step test must come before the remainder below, which would divide by zero. Steps
      // count from min, not from 0: with min 1, max 10 and step 4 the values 1, 5 and 9 pass,
      // while 8 fails as 7 % 4 is 3.
      if (!modpkg_parse_integer_text(value, v) || v < option.min || v > option.max || option.step <= 0) return false;
      // v >= min, so the difference fits an unsigned 64-bit integer.
      return (static_cast<uint64_t>(v) - static_cast<uint64_t>(option.min)) % static_cast<uint64_t>(option.step) == 0;
    }
  }
  return false;
}

bool modpkg_check_integer_constraint(const ModPackage& package, const ModConstraint& constraint,
                                     const std::function<std::string(const std::string&)>& value, std::string* error) {
  // Any other kind gives false with no error text, so callers should look at the kind first.
  if (constraint.kind != ModConstraintKind::ordered_integer) return false;
  auto label = [&](const std::string& id) {
    // An option the package doesn't declare appears in the message under its id.
    const ModOption* o = modpkg_find_option(package.options, constraint.feature, id);
    return o ? o->label : id;
  };
  // Comparing neighbours is enough to order the whole list. Writing i + 1 < size keeps an empty
  // list from wrapping below zero; with fewer than two options the constraint holds.
  for (size_t i = 0; i + 1 < constraint.options.size(); ++i) {
    const std::string& a = constraint.options[i];
    const std::string& b = constraint.options[i + 1];
    int64_t va, vb;
    if (!modpkg_parse_integer_text(value(a), va) || !modpkg_parse_integer_text(value(b), vb)) {
      if (error) *error = "constraint references a non-integer value";
      return false;
    }
    const bool up = constraint.direction == ModDirection::nondecreasing;
    // Equal neighbours pass in both directions: 2, 2, 5 is nondecreasing, while 3, 2 stops at the
    // first pair.
    if (up ? va <= vb : va >= vb) continue;
    if (error)
      *error = label(a) + (up ? " must be less than or equal to " : " must be greater than or equal to ") + label(b);
    return false;
  }
  return true;
}

bool modpkg_is_implicit_package(const ModPackage& package) {
  return package.features.size() == 1 && package.features[0].implicit;
}

bool modpkg_strip_developer_features(ModPackage& p) {
  // Ids are collected as copies before anything is erased: the other lists know only the feature's
  // id, not its channel, and erasing moves the features about.
  std::set<std::string> gone;
  for (const ModFeature& f : p.features)
    if (f.channel == ModChannel::developer) gone.insert(f.id);
  if (!gone.empty()) {
    auto strip = [&](auto& list, auto feature_of) {
      std::erase_if(list, [&](const auto& item) { return gone.count(feature_of(item)) != 0; });
    };
    strip(p.features, [](const ModFeature& f) { return f.id; });
    strip(p.options, [](const ModOption& o) { return o.feature; });
    strip(p.constraints, [](const ModConstraint& c) { return c.feature; });
    strip(p.requirements, [](const ModRequirement& r) { return r.feature; });
    strip(p.patches, [](const ModPatch& x) { return x.feature; });
    strip(p.overlays, [](const ModOverlay& x) { return x.feature; });
    strip(p.plugins, [](const ModPluginDecl& x) { return x.feature; });
    strip(p.resources, [](const ModResource& x) { return x.feature; });
    // Erasing shifted the positions, so the index is rebuilt to keep lookups off the linear walk.
    modpkg_index_features(p);
  }
  return !p.features.empty();
}

std::string modpkg_toml_quote(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so bytes of 0x80 and up don't turn negative and pass for control characters; UTF-8
  // text goes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // TOML takes no other control character raw in a basic string: one
        // TAB or ESC in a name would make the whole file unreadable.
        if (c < 0x20 || c == 0x7F) {
          static const char kHex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

bool modpkg_version_satisfies(const std::string& version, const std::string& requirement) {
  if (requirement.empty() || requirement == "*") return true;
  // Compares version with what follows an operator of n characters. Blanks aren't trimmed: in ">=
  // 1.0.0" the rest starts with a space, is no semantic version and compares as text.
  auto rest_from = [&](size_t n) { return modpkg_compare_versions(version, requirement.substr(n)); };
  // The two-character operators are tried first; otherwise ">=1.0.0" would match '>' and compare
  // against "=1.0.0".
  if (requirement.rfind(">=", 0) == 0) return rest_from(2) >= 0;
  if (requirement.rfind("<=", 0) == 0) return rest_from(2) <= 0;
  if (requirement[0] == '>') return rest_from(1) > 0;
  if (requirement[0] == '<') return rest_from(1) < 0;
  if (requirement[0] == '^') {
    const ModSemVer want = modpkg_parse_semver(requirement.substr(1));
    const ModSemVer have = modpkg_parse_semver(version);
    // Same major and not older: "^1.2.0" takes 1.9.0 but neither 1.1.9 nor 2.0.0. Unlike the
    // operators above, it refuses texts that aren't semantic versions.
    return want.valid && have.valid && want.major == have.major && rest_from(1) >= 0;
  }
  // Without an operator the texts must be identical; "1.02.0" doesn't satisfy "1.2.0" here.
  return version == requirement;
}

}  // namespace QuillruneV4
