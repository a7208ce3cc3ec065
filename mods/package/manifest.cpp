// read_manifest: one manifest.toml into one ModPackage, validated whole. The
// first failing check decides the message, so the sections run in a fixed
// order and each raises at once.
#include <toml.hpp>

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "config/cfg_readers.h"
#include "core/checksum.h"
#include "mods/package/mod_package.h"
#include "platform/user_file.h"

namespace QuillruneV4 {

namespace {

namespace fs = std::filesystem;

// The reader's own failure; the TOML library's errors travel as themselves.
struct ManifestFailure {
  std::string message;
};
// ManifestFailure does not derive from std::exception, so read_manifest needs a handler of its own
// for it. The message carries no path; read_manifest puts that in front.
[[noreturn]] void fail(std::string message) {
  throw ManifestFailure{std::move(message)};
}

// Returns a pointer into the parsed document, valid as long as the document is, or null for a
// missing key. A value that is not a table raises the library's type error.
const toml::value* find(const toml::value& table, const char* key) {
  const toml::table& t = table.as_table();
  const auto it = t.find(key);
  return it == t.end() ? nullptr : &it->second;
}
bool has(const toml::value& table, const char* key) {
  return find(table, key) != nullptr;
}

// Required: a missing key or a wrong type is the library's error.
std::string req_string(const toml::value& t, const char* key) {
  return toml::find<std::string>(t, key);
}
int64_t req_int(const toml::value& t, const char* key) {
  return toml::find<int64_t>(t, key);
}
bool req_bool(const toml::value& t, const char* key) {
  return toml::find<bool>(t, key);
}
// Optional: a missing key is the default, a wrong type the library's error.
std::string opt_string(const toml::value& t, const char* key, const std::string& fallback = {}) {
  const toml::value* v = find(t, key);
  return v ? toml::get<std::string>(*v) : fallback;
}
// Lenient: missing or of another type is the default, silently.
std::string len_string(const toml::value& t, const char* key, const std::string& fallback = {}) {
  const toml::value* v = find(t, key);
  return v && v->is_string() ? v->as_string().str : fallback;
}
// With a fallback of 1, step = "2" reads as 1, because a string is not an integer. Keys whose type
// must be enforced go through the required or optional readers instead.
int64_t len_int(const toml::value& t, const char* key, int64_t fallback) {
  const toml::value* v = find(t, key);
  return v && v->is_integer() ? v->as_integer() : fallback;
}
bool len_bool(const toml::value& t, const char* key, bool fallback) {
  const toml::value* v = find(t, key);
  return v && v->is_boolean() ? v->as_boolean() : fallback;
}

// A closed table: every key must be one of `allowed`. Of several unknown keys
// the first in byte order is named, so the message does not depend on the
// library's table order.
void closed_keys(const toml::value& v, std::initializer_list<const char*> allowed, const char* message) {
  const toml::table& t = v.as_table();
  // Holds the smallest unknown key seen so far, and empty means none. With unknown keys "zeta" and
  // "alpha", "alpha" is reported whichever one the table yields first.
  std::string first;
  for (const auto& [key, _] : t) {
    bool known = false;
    for (const char* a : allowed) known = known || key == a;
    if (!known && (first.empty() || key < first)) first = key;
  }
  if (!first.empty()) fail(message + first);
}

// Number of guest bytes an encoded value occupies. The MIPS form counts 8 because it spans two
// four-byte instructions, although only the 16-bit immediate in each of them carries the value.
uint64_t encoding_width(ModEncoding e) {
  switch (e) {
    case ModEncoding::u8:
      return 1;
    case ModEncoding::u16le:
      return 2;
    case ModEncoding::u32le:
      return 4;
    case ModEncoding::mips_lui_ori_u32:
      return 8;
  }
  return 0;
}
int64_t encoding_largest(ModEncoding e) {
  switch (e) {
    case ModEncoding::u8:
      return 255;
    case ModEncoding::u16le:
      return 65535;
    // Both remaining encodings carry a full 32-bit value, the MIPS pair as two 16-bit halves.
    default:
      return 4294967295LL;
  }
}

// Whether every value min..max plus the addend can be written in the encoding.
bool range_fits(const ModOption& o, int64_t addend, ModEncoding e) {
  // The addend shifts the whole range evenly, so testing both ends covers every value between
  // them. For u8, a range of -5 to 250 with addend 5 becomes 0 to 255 and fits, while addend 6
  // reaches 256 and fails. A sum that overflows 64 bits counts as not fitting.
  int64_t lo, hi;
  if (__builtin_add_overflow(o.min, addend, &lo) || __builtin_add_overflow(o.max, addend, &hi)) return false;
  return lo >= 0 && hi <= encoding_largest(e);
}

// Reads four bytes with no bounds check; the caller must have made sure that at + 3 is inside the
// buffer.
uint32_t word_le(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// LUI R, hi then ORI R, R, lo: the pair that loads one 32-bit constant.
bool lui_ori_guard(const std::vector<uint8_t>& b, size_t at) {
  const uint32_t lui = word_le(b, at), ori = word_le(b, at + 4);
  const uint32_t r = lui >> 16 & 31;
  return (lui >> 26) == 0x0F && (lui >> 21 & 31) == 0 && r != 0 && (ori >> 26) == 0x0D && (ori >> 21 & 31) == r &&
         (ori >> 16 & 31) == r;
}

// Fills one ModPackage section by section. It only borrows the path, the package and the document,
// so all three must outlive it. Later sections look up features and options that earlier ones
// recorded, which is why read_manifest fixes the call order.
struct Reader {
  const fs::path& path;
  ModPackage& p;
  const toml::value& doc;
  // Set by features(): true when the manifest has a feature key, false for a legacy package with
  // its one made-up feature. Later sections use it to decide whether they are allowed at all.
  bool feature_style = false;
  // Every feature id and every (feature, option id) read so far: a manifest
  // of many thousands of features is checked in one pass, not pairwise.
  std::unordered_set<std::string> feature_ids;
  // Stores positions in p.options rather than pointers, since the vector may move its elements
  // while options() is still appending.
  std::unordered_map<std::string, size_t> option_at;

  bool has_feature(const std::string& id) const { return feature_ids.count(id) != 0; }
  // The newline keeps the two parts apart: without it, feature "a" with option "bc" and feature
  // "ab" with option "c" would share the key "abc".
  static std::string option_key(const std::string& feature, const std::string& id) { return feature + '\n' + id; }
  // Returns null for an unknown option. The pointer leads into p.options and would dangle after
  // another push_back, so it is kept only by code that runs when no more options are being added.
  const ModOption* option(const std::string& feature, const std::string& id) const {
    const auto it = option_at.find(option_key(feature, id));
    return it == option_at.end() ? nullptr : &p.options[it->second];
  }
  // Null stands for both a missing option and one of another type, so callers need a single test
  // and give a single message for the two.
  const ModOption* integer_option(const std::string& feature, const std::string& id) const {
    const ModOption* o = option(feature, id);
    return o && o->type == ModOptionType::integer ? o : nullptr;
  }

  // Refuses a manifest that uses something newer than the format it declares. It relies on
  // identity() having stored and range-checked format_version.
  void gate(uint32_t version, const char* message) const {
    if (p.format_version < version) fail(message);
  }

  // Merges the two spellings of a condition, the when_option/when_value pair and the when table,
  // into one map. Naming an option twice is accepted if both values agree: when_option "mode" with
  // when_value "fast" goes together with when = {mode = "fast"}, but not with "slow". The options
  // must have been read already.
  void read_condition(const toml::value& entry, const std::string& feature, ModConditionMap& map,
                      const std::string& context) const {
    const std::string when_option = opt_string(entry, "when_option");
    const std::string when_value = opt_string(entry, "when_value");
    // An empty string counts as absent here, so a pair with one side empty is refused like a pair
    // with one side missing.
    if (when_option.empty() != when_value.empty())
      fail(context + " condition requires both when_option and when_value");
    if (!when_option.empty()) map[when_option] = when_value;
    if (const toml::value* when = find(entry, "when")) {
      // Copied into a sorted map first, so that with several conflicts the key named in the
      // message does not depend on the library's table order.
      std::map<std::string, std::string> pairs;
      for (const auto& [key, value] : when->as_table()) pairs[key] = toml::get<std::string>(value);
      for (const auto& [key, value] : pairs) {
        const auto it = map.find(key);
        if (it != map.end() && it->second != value) fail(context + " has conflicting conditions for " + key);
        map[key] = value;
      }
    }
    // Validated after merging, so entries from both spellings pass the same test. A condition can
    // only name options of the entry's own feature.
    for (const auto& [key, value] : map) {
      const ModOption* o = option(feature, key);
      if (!o) fail(context + " references unknown option");
      if (!modpkg_option_value_valid(*o, value)) fail(context + " condition has invalid option value");
    }
  }

  // In a legacy package every entry belongs to the single feature "legacy", and a feature key in
  // the entry is not looked at. In a feature-style package the key is required.
  std::string entry_feature(const toml::value& entry) const {
    return feature_style ? req_string(entry, "feature") : std::string("legacy");
  }

  // Reads the top-level fields first and judges most of them afterwards, so a missing required key
  // is reported before, say, an unsupported format_version. The sections that follow depend on the
  // version, channel, folder, preparer and targets stored here.
  void identity() {
    const int64_t format = req_int(doc, "format_version");
    // The range test further down uses the 64-bit value, not this narrowed one. Otherwise
    // 4294967297 would narrow to 1 and be taken for format 1.
    p.format_version = static_cast<uint32_t>(format);
    p.id = req_string(doc, "id");
    p.version = req_string(doc, "version");
    p.name = req_string(doc, "name");
    p.author = opt_string(doc, "author");
    if (const toml::value* links = find(doc, "author_link")) {
      for (const toml::value& e : links->as_array()) {
        ModAuthorLink link{req_string(e, "name"), req_string(e, "url")};
        // Link names must be unique within the package. The list is compared linearly, and the new
        // link is appended only once its name and URL have passed.
        bool seen = false;
        for (const ModAuthorLink& l : p.author_links) seen = seen || l.name == link.name;
        if (link.name.empty() || seen) fail("empty or duplicate author link name");
        if (!modpkg_is_http_url(link.url)) fail("author link URL must use http or https");
        p.author_links.push_back(std::move(link));
      }
    }
    p.description = opt_string(doc, "description");
    p.license = opt_string(doc, "license");
    p.source_name = opt_string(doc, "source_name");
    p.source_url = opt_string(doc, "source_url");
    if (!p.source_url.empty()) {
      if (!modpkg_is_http_url(p.source_url)) fail("source URL must use http or https");
      // The substitute name is given only when there is a URL to label; a package without one
      // keeps its source name as written, even if empty.
      if (p.source_name.empty()) p.source_name = "Project page";
    }
    p.resolver = opt_string(doc, "resolver", "declarative");
    p.save_compatibility = opt_string(doc, "save_compatibility", "shared");
    // Without the key, p.channel keeps the value a fresh ModPackage has. That value is then also
    // the starting channel of each feature.
    if (const toml::value* c = find(doc, "channel")) {
      if (!modpkg_parse_channel(toml::get<std::string>(*c), p.channel))
        fail("channel must be stable, experimental or developer");
    }
    // Overlay files and derived-disc patches are resolved against this folder, so it has to be set
    // before those sections run.
    p.folder = path.parent_path();
    if (format < 1 || format > 9) fail("unsupported format_version");
    if (!modpkg_valid_id(p.id)) fail("invalid package id");
    if (!modpkg_parse_semver(p.version).valid) fail("invalid semantic version");
    if (p.name.empty()) fail("package name is empty");
    // rfind with position 0 can only match at the start, which makes it a prefix test.
    if (p.resolver != "declarative" && p.resolver.rfind("builtin:", 0) != 0)
      fail("resolver must be declarative or builtin:<id>");
    if (p.save_compatibility != "shared" && p.save_compatibility != "isolated")
      fail("save_compatibility must be shared or isolated");
    // Read leniently, so a prepare value that is not a string counts as no preparer. The version
    // test comes after the range check above and so works on an accepted format_version.
    // resources() later refuses input-only sources if this is empty.
    p.prepare = len_string(doc, "prepare");
    if (!p.prepare.empty() && (!modpkg_valid_id(p.prepare) || p.format_version < 9))
      fail("media preparation requires format_version 9 and a valid provider id");
    if (const toml::value* targets = find(doc, "target")) {
      for (const toml::value& e : targets->as_array()) {
        // Both hashes are optional at this point and their form is not judged. overlays() insists
        // on a valid disc hash for each target once the package has an overlay.
        ModTarget t{req_string(e, "game_id"), opt_string(e, "exe_sha256"), opt_string(e, "disc_sha256")};
        if (t.game_id.empty()) fail("target game_id is empty");
        p.targets.push_back(std::move(t));
      }
    }
    if (p.targets.empty()) fail("package has no [[target]] entries");
    if (const toml::value* deps = find(doc, "dependency")) {
      for (const toml::value& e : deps->as_array()) {
        // A dependency without a version gets "*". The version text is stored as written; only the
        // id is checked here.
        ModDependency d{req_string(e, "id"), opt_string(e, "version", "*")};
        if (!modpkg_valid_id(d.id)) fail("invalid dependency id");
        p.dependencies.push_back(std::move(d));
      }
    }
    if (const toml::value* conflicts = find(doc, "conflicts")) {
      p.conflicts = toml::get<std::vector<std::string>>(*conflicts);
      for (const std::string& c : p.conflicts)
        if (!modpkg_valid_id(c)) fail("invalid conflict id");
    }
  }

  // Builds the feature list, and with it decides between the legacy and the feature style. No
  // feature key at all means legacy, and one implicit feature is made from the package's own name,
  // author, description and channel, so later sections always have a feature to attach to.
  void features() {
    const toml::value* list = find(doc, "feature");
    feature_style = list != nullptr;
    if (!feature_style) {
      ModFeature f;
      f.id = "legacy";
      f.name = p.name;
      f.author = p.author;
      f.description = p.description;
      f.channel = p.channel;
      f.implicit = true;
      // Registered like a declared feature, so the has_feature checks of later sections accept
      // "legacy" without a special case.
      feature_ids.insert(f.id);
      p.features.push_back(std::move(f));
      return;
    }
    for (const toml::value& e : list->as_array()) {
      ModFeature f;
      f.id = req_string(e, "id");
      f.name = req_string(e, "name");
      f.author = opt_string(e, "author");
      f.description = opt_string(e, "description");
      f.group = opt_string(e, "group", "General");
      f.default_enabled = len_bool(e, "default_enabled", false);
      f.hidden = len_bool(e, "hidden", false);
      // The package channel is the default, and a channel key in the feature replaces it. Only
      // that key needs format_version 6; inheriting works in each format.
      f.channel = p.channel;
      if (const toml::value* c = find(e, "channel")) {
        gate(6, "per-feature channel requires format_version 6");
        if (!modpkg_parse_channel(toml::get<std::string>(*c), f.channel))
          fail("channel must be stable, experimental or developer");
      }
      // The id is added to feature_ids only after this test, so a feature cannot be mistaken for
      // its own duplicate.
      if (!modpkg_valid_id(f.id) || has_feature(f.id)) fail("invalid or duplicate feature id");
      if (f.name.empty()) fail("feature name is empty");
      feature_ids.insert(f.id);
      p.features.push_back(std::move(f));
    }
    // Reached with an empty list when the key exists but holds no entries, as in feature = [].
    // That is not treated as a legacy package.
    if (p.features.empty()) fail("package has no [[feature]] entries");
  }

  // Works in two passes: the first reads and records each option, the second resolves disabled_by,
  // which may name an option declared further down.
  void options() {
    const toml::value* list = find(doc, "option");
    if (!list) return;
    for (const toml::value& e : list->as_array()) {
      ModOption o;
      o.feature = entry_feature(e);
      o.id = req_string(e, "id");
      o.label = req_string(e, "label");
      o.description = opt_string(e, "description");
      o.group = opt_string(e, "group", "General");
      o.disabled_by = opt_string(e, "disabled_by");
      const std::string type = req_string(e, "type");
      if (!has_feature(o.feature)) fail("option references unknown feature");
      if (!modpkg_valid_id(o.id) || option(o.feature, o.id))
        fail("invalid or duplicate option id");
      if (type == "integer") {
        o.type = ModOptionType::integer;
        o.min = req_int(e, "min");
        o.max = req_int(e, "max");
        o.step = len_int(e, "step", 1);
        const int64_t def = req_int(e, "default");
        // The default must lie on the grid that starts at min: with min 0 and step 5, 10 is
        // accepted and 12 is not. The tests before the modulo keep the step from being zero. The
        // subtraction is unsigned because the distance between two int64 values can exceed the
        // signed range, as from INT64_MIN to INT64_MAX.
        const bool ok =
            o.min <= o.max && o.step > 0 && o.min <= def && def <= o.max &&
            (static_cast<uint64_t>(def) - static_cast<uint64_t>(o.min)) % static_cast<uint64_t>(o.step) == 0;
        if (!ok) fail("invalid integer bounds/default");
        // Defaults of all three types are kept as text, so conditions and constraints can treat
        // every option value as a string.
        o.default_value = std::to_string(def);
      } else if (type == "choice") {
        o.type = ModOptionType::choice;
        o.default_value = req_string(e, "default");
        // The choices are collected before the default is judged, since the default has to be one
        // of them. A missing choices key is the library's error.
        for (const toml::value& c : toml::find(e, "choices").as_array())
          o.choices.push_back(ModChoice{req_string(c, "value"), req_string(c, "label")});
        if (!modpkg_option_value_valid(o, o.default_value)) fail("choice default is not declared");
      } else if (type == "boolean") {
        o.type = ModOptionType::boolean;
        // A boolean option's values are the strings "true" and "false". The lenient reader gives
        // "false" for a missing default and for one that is not a string.
        o.default_value = len_string(e, "default", "false");
        if (o.default_value != "true" && o.default_value != "false") fail("boolean default must be true or false");
      } else {
        fail("unknown option type");
      }
      // Must come before the push_back: the current size is the index that the new option is about
      // to take.
      option_at.emplace(option_key(o.feature, o.id), p.options.size());
      p.options.push_back(std::move(o));
    }
    for (const ModOption& o : p.options) {
      if (o.disabled_by.empty()) continue;
      if (o.disabled_by == o.id) fail("option disabled_by references itself");
      const ModOption* by = option(o.feature, o.disabled_by);
      // Both options have to belong to one feature, because the lookup uses the feature of the
      // option being disabled.
      if (!by || by->type != ModOptionType::boolean)
        fail("option disabled_by must name a boolean option in the same feature");
    }
  }

  // Reads the files, folders and media that a package asks the user for. The checks build on each
  // other: size and hash make a resource verified media, and the rules for defaults and shared
  // sources then depend on whether it is.
  void resources() {
    const toml::value* list = find(doc, "resource");
    if (!list) return;
    gate(5, "resources require format_version 5");
    for (const toml::value& e : list->as_array()) {
      ModResource r;
      r.feature = entry_feature(e);
      r.id = req_string(e, "id");
      r.label = req_string(e, "label");
      r.description = len_string(e, "description");
      r.file_patterns = len_string(e, "file_patterns");
      r.file_description = len_string(e, "file_description");
      r.format = len_string(e, "format", "file");
      r.required = len_bool(e, "required", false);
      // Either key alone marks the resource as verified media, and then both are required. A
      // manifest with only a size therefore fails on the missing sha256.
      if (has(e, "size") || has(e, "sha256")) {
        gate(8, "verified media requires format_version 8");
        r.size = req_int(e, "size");
        r.sha256 = req_string(e, "sha256");
        // The limit of 536870912 bytes equals kDonorMaxSize in donor.cpp, and the three formats
        // are the ones modpkg_check_donor accepts. They have to change together, or a manifest
        // could load whose media the donor check always refuses.
        if (r.size < 1 || r.size > 536870912 || !modpkg_is_sha256_text(r.sha256) ||
            (r.format != "file" && r.format != "psx-disc" && r.format != "n64-rom"))
          fail("invalid verified media identity or format");
      }
      r.shared_source = len_string(e, "shared_source");
      r.input_only = len_bool(e, "input_only", false);
      r.hidden = len_bool(e, "hidden", false);
      r.default_path = len_string(e, "default");
      // A default names something inside the package itself, so it cannot be combined with a hash,
      // an input-only resource or a shared source, and the disc and ROM formats are ruled out as
      // well.
      if (!r.default_path.empty() &&
          (!modpkg_safe_relative_path(r.default_path) || !r.sha256.empty() || r.input_only ||
           !r.shared_source.empty() || (r.format != "file" && r.format != "directory" && r.format != "folder")))
        fail("resource default must be a safe package-relative file or folder");
      // One gate for three keys. hidden = false and input_only = false are the defaults, so
      // writing them out does not raise the needed format_version.
      if (r.input_only || r.hidden || !r.shared_source.empty()) gate(9, "source bindings require format_version 9");
      if (!r.shared_source.empty() && (!r.input_only || !modpkg_valid_id(r.shared_source)))
        fail("shared_source requires an input resource and valid id");
      if (r.input_only && p.prepare.empty()) fail("source inputs require a trusted preparer");
      if (!has_feature(r.feature)) fail("resource references unknown feature");
      // Compared with the resources stored so far, and the new one is appended last, so the second
      // of two equal ids in a feature is the one refused.
      if (!modpkg_valid_id(r.id) || modpkg_find_resource(p.resources, r.feature, r.id))
        fail("invalid or duplicate resource id");
      if (r.label.empty()) fail("resource label is empty");
      static const char* const kFormats[] = {"file", "folder", "directory", "psx-disc", "n64-rom"};
      // The format is checked last for plain resources. One with a hash or a default path has
      // already been held to a shorter list above, and an unknown format there gives that check's
      // message.
      bool known = false;
      for (const char* f : kFormats) known = known || r.format == f;
      if (!known) fail("unsupported resource format");
      p.resources.push_back(std::move(r));
    }
  }

  // Reads rules between features or between options. The feature key is always required here, so a
  // legacy package has to write "legacy" in it.
  void constraints() {
    const toml::value* list = find(doc, "constraint");
    if (!list) return;
    gate(3, "constraints require format_version 3");
    for (const toml::value& e : list->as_array()) {
      ModConstraint c;
      c.feature = req_string(e, "feature");
      const std::string kind = req_string(e, "kind");
      if (!has_feature(c.feature)) fail("constraint references unknown feature");
      if (kind == "requires_feature") {
        c.kind = ModConstraintKind::requires_feature;
        // This kind came later than constraints as such, so it needs format_version 4 while
        // ordered_integer works from 3.
        gate(4, "requires_feature constraints require format_version 4");
        c.requires_feature = req_string(e, "requires_feature");
        if (!has_feature(c.requires_feature)) fail("requires_feature references unknown feature");
        // The option and its value are an optional refinement: left out together, the constraint
        // asks for the feature alone. The option is looked up in the required feature, not in the
        // one that owns the constraint.
        c.requires_option = len_string(e, "requires_option");
        c.requires_value = len_string(e, "requires_value");
        if (c.requires_option.empty() != c.requires_value.empty())
          fail("requires_feature option constraint requires both requires_option and requires_value");
        if (!c.requires_option.empty()) {
          const ModOption* o = option(c.requires_feature, c.requires_option);
          if (!o) fail("requires_feature references unknown option");
          if (!modpkg_option_value_valid(*o, c.requires_value))
            fail("requires_feature references invalid option value");
        }
      } else if (kind == "ordered_integer") {
        c.kind = ModConstraintKind::ordered_integer;
        const std::string direction = req_string(e, "direction");
        c.options = toml::find<std::vector<std::string>>(e, "options");
        if (direction == "nondecreasing") {
          c.direction = ModDirection::nondecreasing;
        } else if (direction == "nonincreasing") {
          c.direction = ModDirection::nonincreasing;
        } else {
          fail("ordered_integer direction must be nondecreasing or nonincreasing");
        }
        if (c.options.size() < 2) fail("ordered_integer requires at least two options");
        for (size_t i = 0; i < c.options.size(); ++i) {
          if (!integer_option(c.feature, c.options[i]))
            fail("ordered_integer must reference same-feature integer options");
          // Compares with the earlier entries only, which finds each duplicate once. The quadratic
          // cost applies to a single constraint's option list.
          for (size_t j = 0; j < i; ++j)
            if (c.options[j] == c.options[i]) fail("ordered_integer contains a duplicate option");
        }
        std::string detail;
        // Feeds the shared constraint check with the declared defaults in place of a user's
        // choices. A package whose untouched settings break its own rule is refused here: defaults
        // of 10 and then 5 cannot stand in a nondecreasing pair.
        const auto defaults = [&](const std::string& id) {
          const ModOption* o = option(c.feature, id);
          return o ? o->default_value : std::string();
        };
        if (!modpkg_check_integer_constraint(p, c, defaults, &detail))
          fail("constraint defaults are invalid: " + detail);
      } else {
        fail("unknown constraint kind");
      }
      p.constraints.push_back(std::move(c));
    }
  }

  // Reads what a feature needs from another package. That package is not at hand while one
  // manifest is read, so its id and feature id are checked for form only, not for existence.
  void requirements() {
    const toml::value* list = find(doc, "requirement");
    if (!list) return;
    if (!feature_style) fail("requirements require explicit [[feature]] ownership");
    gate(7, "requirements require format_version 7");
    for (const toml::value& e : list->as_array()) {
      // Closed, so a misspelt key is an error and cannot silently drop a condition or a version
      // limit.
      closed_keys(e, {"feature", "package", "version", "requires_feature", "when", "when_option", "when_value"},
                  "requirement has unknown field: ");
      ModRequirement r;
      r.feature = req_string(e, "feature");
      if (!has_feature(r.feature)) fail("requirement references unknown feature");
      r.package = req_string(e, "package");
      r.requires_feature = req_string(e, "requires_feature");
      r.version = len_string(e, "version", "*");
      if (!modpkg_valid_id(r.package) || !modpkg_valid_id(r.requires_feature))
        fail("requirement references an invalid id");
      if (r.package == p.id) fail("requirement names its own package; use a requires_feature [[constraint]] instead");
      // Only an explicit version = "" gets here, because a missing version has already become "*".
      if (r.version.empty()) fail("requirement version is empty");
      read_condition(e, r.feature, r.conditions, "requirement");
      p.requirements.push_back(std::move(r));
    }
  }

  // Reads a patch whose bytes come from an integer option. patches() must already have set the
  // feature, target, address and expected bytes of x, since the option lookup and the range checks
  // below use them.
  void replace_from(const toml::value& table, ModPatch& x) {
    gate(2, "replace_from requires format_version 2");
    closed_keys(table, {"option", "offset", "addend", "encoding", "omit_when_default"},
                "replace_from has unknown field: ");
    x.from_option = req_string(table, "option");
    const std::string encoding = req_string(table, "encoding");
    x.from_offset = len_int(table, "offset", 0);
    if (x.from_offset < 0) fail("replace_from offset must not be negative");
    x.from_addend = len_int(table, "addend", 0);
    x.omit_when_default = len_bool(table, "omit_when_default", false);
    if (!modpkg_parse_encoding(encoding, x.from_encoding)) fail("replace_from encoding is unsupported");
    const bool mips = x.from_encoding == ModEncoding::mips_lui_ori_u32;
    // Both additions are newer than replace_from itself, which is open from format_version 2.
    if ((mips || x.omit_when_default) && p.format_version < 3)
      fail("typed MIPS encodings and omit_when_default require format_version 3");
    const ModOption* o = integer_option(x.feature, x.from_option);
    if (!o) fail("replace_from must reference a same-feature integer option");
    const uint64_t len = x.expected.size(), width = encoding_width(x.from_encoding);
    const uint64_t off = static_cast<uint64_t>(x.from_offset);
    // The offset is tested first so that len - off cannot wrap around. With 4 expected bytes, a
    // u16le at offset 2 fits, while at offset 3 only one byte is left and it fails.
    if (off > len || width > len - off) fail("replace_from value exceeds expected byte range");
    // Checked for the option's whole range at load time, so no value the user can pick will be cut
    // off when it is written.
    if (!range_fits(*o, x.from_addend, x.from_encoding)) fail("replace_from option range/addend does not fit encoding");
    if (mips) {
      // The pair has to be the entire patch: eight expected bytes, offset zero, no addend, on a
      // word boundary in the executable. A pair inside a longer guard is written as a sparse field
      // instead.
      if (x.target != ModPatchTarget::main_exe || len != 8 || x.from_offset != 0 || x.from_addend != 0 ||
          x.address % 4 != 0)
        fail(
            "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero "
            "without an addend");
      // The length was just required to be 8, so both instruction words can be read.
      if (!lui_ori_guard(x.expected, 0)) fail("typed MIPS encoding guard is not a linked LUI/ORI register pair");
    }
  }

  // Reads a patch that guards a longer run of expected bytes but writes only some places inside
  // it. Each field is a literal or an encoded option; bytes that no field covers are compared but
  // not changed. Fields may come in any order but must not overlap.
  void sparse_fields(const toml::value& list, ModPatch& x) {
    gate(4, "sparse patch fields require format_version 4");
    const toml::array& fields = list.as_array();
    if (fields.empty()) fail("sparse patch fields must not be empty");
    std::vector<std::pair<uint64_t, uint64_t>> runs;  // start, length
    const uint64_t len = x.expected.size();
    for (const toml::value& e : fields) {
      closed_keys(e, {"offset", "option", "addend", "replace", "encoding"}, "sparse patch field has unknown field: ");
      ModSparseField f;
      // A missing offset keeps the default of ModSparseField, while one of the wrong type is the
      // library's error, unlike the lenient offset of replace_from.
      if (const toml::value* v = find(e, "offset")) f.offset = toml::get<int64_t>(*v);
      if (f.offset < 0) fail("sparse patch field offset must not be negative");
      const uint64_t off = static_cast<uint64_t>(f.offset);
      const bool replace = has(e, "replace"), option = has(e, "option"), encoding = has(e, "encoding"),
                 addend = has(e, "addend");
      // Literal and option fields exclude each other. A field that has only an option or only an
      // encoding passes this test and is refused below with the message for dynamic fields.
      if ((replace && option) || (!replace && !option && !encoding && !addend) || (replace && (encoding || addend)))
        fail("sparse patch field requires exactly one of literal replace or option encoding");
      // The bytes this one field writes. They are kept apart from runs until the overlap test is
      // done, so a field is never compared with itself.
      std::vector<std::pair<uint64_t, uint64_t>> mine;
      uint64_t width;
      if (replace) {
        if (!modpkg_parse_hex(req_string(e, "replace"), f.literal) || f.literal.empty())
          fail("sparse patch literal field must be non-empty hex");
        width = f.literal.size();
        mine.push_back({off, width});
      } else {
        if (!option || !encoding) fail("sparse dynamic field requires option and encoding");
        f.option = req_string(e, "option");
        if (!modpkg_parse_encoding(req_string(e, "encoding"), f.encoding))
          fail("sparse dynamic field encoding is unsupported");
        f.addend = len_int(e, "addend", 0);
        const ModOption* o = integer_option(x.feature, f.option);
        if (!o) fail("sparse dynamic field must reference a same-feature integer option");
        if (!range_fits(*o, f.addend, f.encoding))
          fail("sparse dynamic field option range/addend does not fit encoding");
        width = encoding_width(f.encoding);
        if (f.encoding == ModEncoding::mips_lui_ori_u32) {
          // Narrowing to 32 bits leaves the low two bits alone, and the alignment test uses
          // nothing else. patches() checks the full address range later.
          const uint32_t at = static_cast<uint32_t>(static_cast<uint64_t>(x.address) + off);
          // The bounds are tested here, ahead of the general test below, because lui_ori_guard
          // reads eight bytes and has to come last in this chain.
          if (f.addend != 0 || x.target != ModPatchTarget::main_exe || at % 4 != 0 || off > len || len - off < 8 ||
              !lui_ori_guard(x.expected, static_cast<size_t>(off)))
            fail("sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend");
          // Only the immediates change, and in little-endian order they are the first two bytes of
          // each instruction. A field at offset 8 writes bytes 8 to 9 and 12 to 13, so a literal
          // may still cover bytes 10 to 11. The width stays 8 for the bounds test.
          mine.push_back({off, 2});
          mine.push_back({off + 4, 2});
        } else {
          mine.push_back({off, width});
        }
      }
      // Must precede the overlap test: once both parts are known to lie within the guard, the sums
      // there cannot wrap.
      if (off > len || width > len - off) fail("sparse patch field exceeds expected guard");
      // Runs are half-open, so neighbours may touch: 4 bytes at 0 and 2 bytes at 4 are accepted,
      // while 2 bytes at 3 would overlap the first.
      for (const auto& [s, n] : mine)
        for (const auto& [t, m] : runs)
          if (s < t + m && t < s + n) fail("sparse patch fields overlap");
      runs.insert(runs.end(), mine.begin(), mine.end());
      x.fields.push_back(std::move(f));
    }
  }

  // Reads each patch in a fixed order: target, position, expected bytes, then one of three
  // replacement forms, then the range checks and conditions. The replacement readers get x half
  // filled and rely on what was set before them.
  void patches() {
    const toml::value* list = find(doc, "patch");
    if (!list) return;
    // The position in the list, which serves as the default order.
    int64_t counter = 0;
    for (const toml::value& e : list->as_array()) {
      ModPatch x;
      x.feature = entry_feature(e);
      if (!has_feature(x.feature)) fail("patch references unknown feature");
      const std::string target = req_string(e, "target");
      if (target == "main_exe") {
        x.target = ModPatchTarget::main_exe;
      } else if (target == "disc_raw" || target == "disc") {
        // "disc" is accepted as another name for "disc_raw"; both count offsets in raw sectors.
        x.target = ModPatchTarget::disc_raw;
      } else if (target == "disc_user") {
        x.target = ModPatchTarget::disc_user;
      } else {
        fail("patch target must be main_exe, disc_raw, or disc_user");
      }
      // The same member holds a guest address for the executable and a byte offset for a disc. The
      // key differs, so a disc patch with only an address key fails on its missing offset.
      if (x.target == ModPatchTarget::main_exe) {
        x.address = req_int(e, "address");
        if (x.address < 0) fail("patch address is negative");
      } else {
        x.address = req_int(e, "offset");
        if (x.address < 0) fail("patch offset is negative");
      }
      if (!modpkg_parse_hex(req_string(e, "expected"), x.expected) || x.expected.empty())
        fail("patch expected must be non-empty hex");
      const toml::value* replace = find(e, "replace");
      const toml::value* from = find(e, "replace_from");
      const toml::value* fields = find(e, "fields");
      // Counts the keys that are present, whatever they hold, so two forms at once are refused as
      // firmly as none.
      if ((replace ? 1 : 0) + (from ? 1 : 0) + (fields ? 1 : 0) != 1)
        fail("patch requires exactly one of replace, replace_from, or fields");
      if (replace) {
        // Equal length is required because a patch overwrites in place. As expected is known to be
        // non-empty, replace is then non-empty too.
        if (!modpkg_parse_hex(toml::get<std::string>(*replace), x.replace) || x.replace.size() != x.expected.size())
          fail("patch expected/replace must be equal-length non-empty hex");
      } else if (from) {
        replace_from(*from, x);
      } else {
        sparse_fields(*fields, x);
      }
      const uint64_t len = x.expected.size(), address = static_cast<uint64_t>(x.address);
      if (x.target == ModPatchTarget::main_exe) {
        // Written as a subtraction so that nothing can overflow. Four bytes at 0xFFFFFFFC end
        // exactly at the 4 GiB limit and pass; five bytes there do not.
        if (address > (uint64_t(1) << 32) || len > (uint64_t(1) << 32) - address)
          fail("main_exe patch exceeds 32-bit guest address space");
      } else {
        const uint64_t sector = x.target == ModPatchTarget::disc_raw ? 2352 : 2048;
        // A patch has to stay within one sector of its own view. In raw sectors of 2352 bytes, 2
        // bytes at offset 2350 pass and 4 bytes there fail.
        if (address % sector + len > sector) fail("disc patch may not cross a sector boundary");
        // The sector index must fit in 32 bits, the width in which sector numbers are passed.
        if (address / sector >= (uint64_t(1) << 32)) fail("disc patch LBA exceeds runtime index range");
      }
      // Without an order key the third patch gets 2. The counter advances for patches with an
      // explicit order too, so defaults always match the position in the list.
      x.order = len_int(e, "order", counter);
      read_condition(e, x.feature, x.conditions, "patch");
      if (!x.conditions.empty()) {
        // Copies the map's first condition into the single-condition fields. With several
        // conditions only x.conditions has them all.
        x.when_option = x.conditions.begin()->first;
        x.when_value = x.conditions.begin()->second;
      }
      if (const toml::value* wi = find(e, "when_integer")) {
        gate(4, "when_integer requires format_version 4");
        closed_keys(*wi, {"option", "op", "value"}, "when_integer has unknown field: ");
        x.when_integer_option = req_string(*wi, "option");
        // The index in this list is cast to ModCompareOp below, so the order has to match the
        // enumerators. A new operator needs its place in both, and a new loop bound.
        static const char* const kOps[] = {"eq", "ne", "lt", "le", "gt", "ge"};
        const std::string op = req_string(*wi, "op");
        bool known = false;
        for (uint32_t i = 0; i < 6; ++i)
          if (op == kOps[i]) {
            x.when_integer_op = static_cast<ModCompareOp>(i);
            known = true;
          }
        if (!known) fail("when_integer op must be eq, ne, lt, le, gt, or ge");
        x.when_integer_value = req_int(*wi, "value");
        const ModOption* o = integer_option(x.feature, x.when_integer_option);
        if (!o) fail("when_integer must reference a same-feature integer option");
        // An out-of-range value is refused for each operator, even where the comparison would
        // still make sense.
        if (x.when_integer_value < o->min || x.when_integer_value > o->max)
          fail("when_integer value is outside option bounds");
        // Equality only makes sense with a value the user can select: with min 0 and step 5, eq 7
        // could never hold and ne 7 would always hold. The ordering operators may use 7, as it
        // still divides the values. Unsigned subtraction again avoids signed overflow.
        if ((x.when_integer_op == ModCompareOp::eq || x.when_integer_op == ModCompareOp::ne) &&
            (o->step <= 0 || (static_cast<uint64_t>(x.when_integer_value) - static_cast<uint64_t>(o->min)) %
                                     static_cast<uint64_t>(o->step) !=
                                 0))
          fail("when_integer equality value is not selectable");
        x.has_when_integer = true;
      }
      p.patches.push_back(std::move(x));
      ++counter;
    }
  }

  // Reads the files that are laid over disc contents. Each payload is loaded and hashed while the
  // manifest is read, so a damaged package fails here, but only its path, length and hash are
  // kept, not its bytes.
  void overlays() {
    const toml::value* list = find(doc, "overlay");
    if (!list) return;
    if (!feature_style) fail("disc overlays require explicit [[feature]] ownership");
    int64_t counter = 0;
    for (const toml::value& e : list->as_array()) {
      ModOverlay o;
      o.feature = req_string(e, "feature");
      if (!has_feature(o.feature)) fail("overlay references unknown feature");
      const std::string target = req_string(e, "target");
      if (target == "disc_raw") {
        o.target = ModPatchTarget::disc_raw;
      } else if (target == "disc_user") {
        o.target = ModPatchTarget::disc_user;
      } else {
        fail("overlay target must be disc_raw or disc_user");
      }
      o.offset = req_int(e, "offset");
      if (o.offset < 0) fail("overlay offset is negative");
      const std::string file = req_string(e, "file");
      // The path is judged as written in the manifest, before it is joined to the package folder.
      if (!modpkg_safe_relative_path(file)) fail("overlay file path is unsafe");
      o.file = modpkg_join_relative(p.folder, file);
      o.sha256 = req_string(e, "sha256");
      o.expected_sha256 = opt_string(e, "expected_sha256");
      // sha256 describes the payload and is required; expected_sha256 may be left out, but once
      // given it has to be well formed.
      if (!modpkg_is_sha256_text(o.sha256) || (!o.expected_sha256.empty() && !modpkg_is_sha256_text(o.expected_sha256)))
        fail("overlay hashes must be lowercase SHA-256");
      std::vector<uint8_t> payload;
      std::string error;
      if (!modpkg_read_file(o.file, payload, &error)) fail(error);
      if (payload.empty()) fail("overlay payload is empty");
      // Must equal the declared hash exactly as text. The form of the declared hash was checked
      // before the file is read, so a malformed one costs no disk access.
      if (modpkg_file_sha256(std::string(payload.begin(), payload.end())) != o.sha256)
        fail("overlay payload checksum failed");
      o.length = payload.size();
      // The offset is known not to be negative here, so the cast keeps its value and the sum of
      // offset and length fits in 64 bits afterwards.
      if (o.length > UINT64_MAX - static_cast<uint64_t>(o.offset)) fail("overlay range overflows");
      o.order = len_int(e, "order", counter);
      read_condition(e, o.feature, o.conditions, "overlay");
      // The feature may belong to another package, so only the form of the ids is checked. enabled
      // has no default: the manifest must say which state it waits for.
      if (const toml::value* wf = find(e, "when_feature")) {
        gate(4, "overlay when_feature requires format_version 4");
        closed_keys(*wf, {"package", "feature", "enabled"}, "overlay when_feature has unknown field: ");
        o.when_feature_package = req_string(*wf, "package");
        o.when_feature_feature = req_string(*wf, "feature");
        o.when_feature_enabled = req_bool(*wf, "enabled");
        if (!modpkg_valid_id(o.when_feature_package) || !modpkg_valid_id(o.when_feature_feature))
          fail("overlay when_feature references an invalid id");
        o.has_when_feature = true;
      }
      p.overlays.push_back(std::move(o));
      ++counter;
    }
    // Done after the loop because it concerns the package, not one overlay. Targets without a disc
    // hash were accepted by identity(), and they remain allowed as long as there are no overlays.
    if (!p.overlays.empty())
      for (const ModTarget& t : p.targets)
        if (!modpkg_is_sha256_text(t.disc_sha256))
          fail("feature disc overlays require an exact disc_sha256 on every [[target]]");
  }

  // Records which plugins a feature uses, with their order and conditions. Only the form of the
  // plugin id is checked; whether such a plugin exists is not decided here.
  void plugins() {
    const toml::value* list = find(doc, "plugin");
    if (!list) return;
    if (!feature_style) fail("plugins require explicit [[feature]] ownership");
    gate(5, "plugins require format_version 5");
    int64_t counter = 0;
    for (const toml::value& e : list->as_array()) {
      ModPluginDecl d;
      d.feature = req_string(e, "feature");
      if (!has_feature(d.feature)) fail("plugin references unknown feature");
      d.id = req_string(e, "id");
      if (!modpkg_valid_id(d.id)) fail("invalid plugin id");
      d.order = len_int(e, "order", counter);
      // At most one of the three flags gets set. A missing key, an empty string or a value that is
      // not a string leaves them all at their defaults, and other text is an error.
      const std::string netplay = len_string(e, "netplay");
      if (netplay == "local_view") {
        d.netplay_local_view = true;
      } else if (netplay == "input") {
        d.netplay_input = true;
      } else if (netplay == "host_output") {
        d.netplay_host_output = true;
      } else if (!netplay.empty()) {
        fail("plugin netplay must be \"local_view\", \"input\" or \"host_output\"");
      }
      read_condition(e, d.feature, d.conditions, "plugin");
      p.plugins.push_back(std::move(d));
      ++counter;
    }
  }

  // Reads whole-disc patches, which are open to legacy packages only. It depends on features()
  // having set feature_style.
  void derived_discs() {
    const toml::value* list = find(doc, "derived_disc");
    if (!list) return;
    if (feature_style)
      fail("derived_disc is a legacy conversion artifact and may not be used by feature-style packages");
    for (const toml::value& e : list->as_array()) {
      ModDerivedDisc d;
      d.kind = len_string(e, "kind", "vcdiff");
      const std::string patch = req_string(e, "patch");
      d.patch_sha256 = req_string(e, "patch_sha256");
      d.output_size = req_int(e, "output_size");
      d.output_sha256 = req_string(e, "output_sha256");
      if (d.kind != "vcdiff") fail("derived_disc kind must be vcdiff");
      if (!modpkg_safe_relative_path(patch)) fail("derived_disc patch path is unsafe");
      if (!modpkg_is_sha256_text(d.patch_sha256) || !modpkg_is_sha256_text(d.output_sha256))
        fail("derived_disc hashes must be lowercase SHA-256");
      if (d.output_size <= 0) fail("derived_disc output_size must be positive");
      // A legacy package has just this one feature, so conditions are looked up among its options
      // directly.
      read_condition(e, "legacy", d.conditions, "derived_disc");
      if (!d.conditions.empty()) {
        // As with patches, the single pair mirrors only the first entry of the map.
        d.when_option = d.conditions.begin()->first;
        d.when_value = d.conditions.begin()->second;
      }
      d.patch = modpkg_join_relative(p.folder, patch);
      std::error_code ec;
      // The error_code overload makes an unreadable or missing path count as false, so the
      // manifest's own message is raised and not a filesystem exception. The patch is not opened
      // or hashed at this point.
      if (!fs::is_regular_file(d.patch, ec)) fail("derived_disc patch asset is missing: " + patch);
      p.derived_discs.push_back(std::move(d));
    }
  }
};

}  // namespace

// Returns false with the path and the first failure in error, which may be null. out is untouched
// if the file cannot be read or parsed, but a failure in a later section leaves it partly filled,
// so it may be used only after true.
bool ModPackageManager::read_manifest(const fs::path& path, ModPackage& out, std::string* error) const {
  std::string message;
  try {
    // Bounded and never blocking: a FIFO, a folder or a huge file in place of
    // manifest.toml is refused with its reason; text that is not UTF-8 or
    // nests too deep never reaches the TOML library.
    const UserFile file = user_file_read(path, kUserTextFileMaxBytes);
    if (file.status != UserFileStatus::ok) fail(file.message);
    const toml::value doc = cfg_parse_toml_text(file.data, path.string());
    // Starts from a blank package, so nothing from an earlier manifest survives in fields this one
    // leaves out.
    out = ModPackage{};
    // The reader refers to doc and out directly, and everything it writes goes straight into the
    // caller's package.
    Reader r{path, out, doc, false, {}, {}};
    r.identity();
    r.features();
    // Placed after features(), the only section that adds to the feature list, so the list is
    // complete when it is indexed.
    modpkg_index_features(out);
    // Options come before every section with conditions or option references, because those are
    // resolved on the spot and a later declaration would be reported as unknown.
    r.options();
    r.resources();
    r.constraints();
    r.requirements();
    r.patches();
    r.overlays();
    r.plugins();
    r.derived_discs();
    return true;
  } catch (const ManifestFailure& f) {
    message = f.message;
  } catch (const std::exception& e) {
    message = e.what();
  }
  if (error) *error = path.string() + ": " + message;
  return false;
}

}  // namespace QuillruneV4
