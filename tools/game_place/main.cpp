// game-place: copies a game.toml to where a game build's program looks for it
// (beside the executable), with every path in it made absolute.
//
//   game-place GAME.toml OUT.toml
//
// The program resolves a relative path of its game.toml against the project
// root of the file's own folder, so a plain copy in the build tree would look
// for the EXE, the disc and the rest under the build tree's root. The copy
// holds the same tables and values; only the path keys the loader resolves
// are replaced by the paths it resolves them to. The one exception is
// [runtime] memcard_dir, where the program writes: a game file may only name
// a folder in its own project, so the copy names it relative to the copy's
// project as the original did (a value outside stays as written, and the
// program ignores it with its warning). The original is loaded
// first (a broken game.toml stops the build with the loader's message) and
// so is the copy, before it takes OUT's place.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <toml.hpp>

#include "config/cfg_readers.h"
#include "config/game_config.h"

namespace fs = std::filesystem;

namespace {

using Value = toml::basic_value<toml::preserve_comments>;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "game-place: %s\n", msg.c_str());
  std::exit(1);
}

// The path keys of game.toml, by table: what the loader passes through its
// path resolution.
struct PathKey {
  const char* table;
  const char* key;
};
constexpr PathKey kPathKeys[] = {
    {"game", "exe"},
    {"game", "rom"},
    {"game", "disc"},
    {"game", "discs"},
    {"recompiler", "seeds"},
    {"recompiler", "bios_thunks"},
    {"recompiler", "bios_config"},
    {"recompiler", "out_dir"},
    {"video", "post_shader"},
};

// The folder relative to the project root ("." for the root itself) when it
// lies within it.
void make_root_relative(Value& v, const fs::path& root) {
  if (!v.is_string()) return;
  const fs::path dir = cfg_resolve_path(v.as_string().str, root);
  if (!cfg_path_within(dir, root)) return;
  const Value::comment_type comments = v.comments();
  v = dir.lexically_normal().lexically_relative(root.lexically_normal()).string();
  v.comments() = comments;
}

void make_absolute(Value& v, const fs::path& root) {
  if (v.is_string()) {
    // An empty post_shader means none; it stays empty.
    if (v.as_string().str.empty()) return;
    const Value::comment_type comments = v.comments();
    v = cfg_resolve_path(v.as_string().str, root).string();
    v.comments() = comments;
  } else if (v.is_array()) {
    for (Value& e : v.as_array()) make_absolute(e, root);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: game-place GAME.toml OUT.toml");
  const fs::path in = argv[1], out = argv[2];
  try {
    (void)cfg_load_game_toml(in);
  } catch (const std::exception& e) {
    die(fmt::format("{}: {}", in.string(), e.what()));
  }
  Value root;
  try {
    root = toml::parse<toml::preserve_comments>(in.string());
  } catch (const std::exception& e) {
    die(e.what());
  }
  const fs::path project_root = cfg_project_root(in);
  for (const PathKey& pk : kPathKeys) {
    if (!root.contains(pk.table) || !root.at(pk.table).is_table()) continue;
    auto& table = root.as_table().at(pk.table).as_table();
    auto it = table.find(pk.key);
    if (it != table.end()) make_absolute(it->second, project_root);
  }
  if (root.contains("runtime") && root.at("runtime").is_table()) {
    auto& runtime = root.as_table().at("runtime").as_table();
    if (auto it = runtime.find("memcard_dir"); it != runtime.end()) make_root_relative(it->second, project_root);
  }
  std::ostringstream text;
  text << "# Written by the build from " << fs::absolute(in).string() << ";\n"
       << "# edit that file: the next build writes this one again.\n"
       << root;
  std::error_code ec;
  fs::create_directories(fs::absolute(out).parent_path(), ec);
  const fs::path tmp = out.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text.str();
    f.flush();
    if (!f) die(fmt::format("cannot write {}", tmp.string()));
  }
  try {
    (void)cfg_load_game_toml(tmp);
  } catch (const std::exception& e) {
    fs::remove(tmp, ec);
    die(fmt::format("the copy of {} does not load: {}", in.string(), e.what()));
  }
  fs::rename(tmp, out, ec);
  if (ec) {
    fs::remove(tmp, ec);
    die(fmt::format("cannot rename {} to {}", tmp.string(), out.string()));
  }
  return 0;
}
