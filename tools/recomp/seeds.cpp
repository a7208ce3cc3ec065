// The per-image seeds file (format in README.md).
#include "tools/recomp/seeds.h"

#include <fmt/format.h>

#include <toml.hpp>

#include "config/cfg_readers.h"
#include "platform/user_file.h"

namespace recomp {

namespace {

// `file` and `key` name the value in messages; they are joined only then, as
// a list can hold many thousands of addresses.
uint32_t as_addr(const toml::value& v, const std::string& file, const char* key) {
  auto where = [&] { return fmt::format("{}: {}", file, key); };
  if (v.is_integer()) {
    const int64_t i = v.as_integer();
    if (i < 0 || i > 0xFFFFFFFFll) throw std::runtime_error(fmt::format("{}: address out of range", where()));
    return static_cast<uint32_t>(i);
  }
  if (v.is_string()) {
    const std::string& s = v.as_string();
    size_t used = 0;
    unsigned long long x = 0;
    try {
      x = std::stoull(s, &used, 0);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != s.size() || x > 0xFFFFFFFFull)
      throw std::runtime_error(fmt::format("{}: '{}' is not an address", where(), s));
    return static_cast<uint32_t>(x);
  }
  throw std::runtime_error(fmt::format("{}: expected an address", where()));
}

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
    if (!e.is_array() || e.as_array().size() != 2)
      throw std::runtime_error(fmt::format("{}: '{}' must be an array of [lo, hi] pairs", file, key));
    const uint32_t lo = as_addr(e.as_array()[0], file, key);
    const uint32_t hi = as_addr(e.as_array()[1], file, key);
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
  if (file.status == UserFileStatus::missing && missing_is_empty) return {};
  if (file.status != UserFileStatus::ok) throw std::runtime_error(file.message);
  return std::move(file.data);
}

Seeds load_seeds(const std::string& path) {
  return parse_seeds(read_seeds_text(path), path);
}

Seeds parse_seeds(const std::string& text, const std::string& path) {
  Seeds s;
  toml::value root;
  try {
    root = cfg_parse_toml_text(text, path);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("{}: {}", path, e.what()));
  }
  static const char* const kKeys[] = {
      "flavour",     "functions", "labels",    "data",    "exception_exits", "miss_thunks", "kernel_patch_ranges",
      "jump_tables", "strict",    "discovery", "members", "image_id",        "bundled"};
  for (const auto& [k, v] : root.as_table()) {
    bool known = false;
    for (const char* key : kKeys) known = known || k == key;
    if (!known) throw std::runtime_error(fmt::format("{}: unknown key '{}'", path, k));
    const bool default_flavour = k == "flavour" && v.is_string() && v.as_string() == "game";
    const bool empty_list = v.is_array() && v.as_array().empty();
    if (!default_flavour && !empty_list) s.sets_nothing = false;
  }
  if (root.contains("flavour")) {
    const toml::value& f = root.at("flavour");
    if (!f.is_string() || (f.as_string() != "bios" && f.as_string() != "game"))
      throw std::runtime_error(fmt::format("{}: flavour must be 'bios' or 'game'", path));
    s.flavour = f.as_string() == "bios" ? Flavour::Bios : Flavour::Game;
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
      if (jt.contains("table")) {
        t.table = as_addr(jt.at("table"), path, "jump_tables.table");
        if (!jt.contains("count") || !jt.at("count").is_integer() || jt.at("count").as_integer() <= 0 ||
            jt.at("count").as_integer() > 4096)
          throw std::runtime_error(fmt::format("{}: jump table at 0x{:08X} needs a count of 1 to 4096", path, t.jr));
        t.count = static_cast<uint32_t>(jt.at("count").as_integer());
      }
      if (t.targets.empty() && t.count == 0)
        throw std::runtime_error(fmt::format("{}: jump table at 0x{:08X} lists no targets", path, t.jr));
      s.jump_tables.push_back(t);
    }
  }
  return s;
}

}  // namespace recomp
