// The overlay set-up thread. It prints one line per decision, so a console
// shows how the pipeline was set up.
#include "overlay/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "overlay/autocompile.h"
#include "overlay/capture_internal.h"
#include "overlay/capture_store.h"
#include "overlay/overlay.h"

namespace fs = std::filesystem;

namespace {

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool is_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An environment file counts only when it is ours and nobody else may write
// it: a file found in a parent folder is otherwise anyone's to plant.
bool trusted_file(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_uid == ::getuid() && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// Reads one environment file; true when it set a non-empty value.
bool read_env_file(const std::string& path, std::string* captures, std::string* root, std::string* base) {
  if (!trusted_file(path)) return false;
  std::ifstream in(path);
  if (!in) return false;
  bool set = false;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (value.size() > 1 && (value[0] == '\'' || value[0] == '"') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    std::string* target = key == "PSX_OVERLAY_CAPTURES" ? captures : key == "PSX_OVERLAY_CAPTURE_ROOT" ? root : nullptr;
    if (!target) continue;
    *target = value;
    *base = fs::path(path).parent_path().string();
    if (!value.empty()) set = true;
  }
  return set;
}

std::string safe_id(const std::string& id) {
  char out[64];
  capture_game_id_sanitise(id.c_str(), out, sizeof out);
  return out;
}

}  // namespace

std::string overlay_path_resolve(const std::string& base, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  if (base.empty()) return path;
  return (fs::path(base) / path).string();
}

std::string overlay_capture_path_choose(const OverlaySetupInputs& in) {
  std::string captures = env_value("PSX_OVERLAY_CAPTURES");
  std::string root = env_value("PSX_OVERLAY_CAPTURE_ROOT");
  std::string base = in.project_root;
  if (captures.empty() && root.empty()) {
    std::vector<std::string> files;
    if (!in.project_root.empty()) {
      files.push_back((fs::path(in.project_root) / ".quillrune.env").string());
      files.push_back((fs::path(in.project_root) / ".env").string());
    }
    fs::path dir = in.exe_dir;
    for (int i = 0; i < 8 && !dir.empty(); ++i) {
      files.push_back((dir / ".quillrune.env").string());
      if (dir == dir.root_path() || dir.parent_path() == dir) break;
      dir = dir.parent_path();
    }
    for (const std::string& f : files) {
      std::string c, r, b;
      if (read_env_file(f, &c, &r, &b)) {
        captures = c;
        root = r;
        base = b;
        break;
      }
    }
  }
  if (!captures.empty()) return overlay_path_resolve(base, captures);
  if (!root.empty())
    return (fs::path(overlay_path_resolve(base, root)) / safe_id(in.game_id) / "overlay_captures.json").string();
  return (fs::path(in.exe_dir) / "overlay_captures.json").string();
}

void overlay_setup_thread(const OverlaySetupInputs& in) {
  const std::string cache_dir = (fs::path(in.exe_dir) / "cache").string();
  const std::string fallback = (fs::path(in.exe_dir) / "overlay_captures.json").string();
  std::string path = overlay_capture_path_choose(in);

  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      std::fprintf(stderr, "quillrune: cannot create overlay capture store %s: %s\n", parent.string().c_str(),
                   ec.message().c_str());
      path = fallback;
    }
  }
  if (!capture_path_set_checked(path.c_str())) {
    path = fallback;
    if (!capture_path_set_checked(path.c_str())) throw std::runtime_error("overlay capture path exceeds runtime limit");
  }
  capture_store_set_ready(1);
  std::printf("quillrune: additive overlay capture store = %s (+ .d history)\n", path.c_str());

  std::string immutable;
  if (in.capture_history && !in.capture_persist_dir.empty()) {
    immutable = overlay_path_resolve(in.project_root, in.capture_persist_dir);
    std::error_code ec;
    fs::create_directories(immutable, ec);
    if (ec) {
      std::fprintf(stderr, "quillrune: cannot create overlay capture history %s: %s\n", immutable.c_str(),
                   ec.message().c_str());
      immutable.clear();
    }
  }
  capture_store_open(in.capture_history ? 1 : 0, immutable.empty() ? nullptr : immutable.c_str(), in.game_id.c_str());

  overlay_runtime_start(in.exe_dir.c_str(), in.game_id.c_str(), in.config_hash);
  for (uint32_t a : in.native_block) overlay_native_block_add(a);
  if (!in.native_block.empty())
    std::printf("quillrune: overlay native blocklist seeded with %zu entr%s\n", in.native_block.size(),
                in.native_block.size() == 1 ? "y" : "ies");
  autocapture_set_enabled(0);

  OverlayToolchain tc;
  tc.dir = (fs::path(in.exe_dir) / "overlay_toolchain").string();
  const std::string interpreter = tc.dir + "/python/python3";
  const bool have_interpreter = is_file(interpreter);
  tc.interpreter = interpreter;
  tc.capture_path = path;
  tc.game_toml = in.game_toml;
  tc.recompiler = "quillrune-game";
  tc.exe_dir = in.exe_dir;
  tc.tcc = "tcc";
  {
    std::ifstream f(tc.dir + "/compiler.txt");
    std::string first;
    if (f && std::getline(f, first)) {
      while (!first.empty() && (first.back() == ' ' || first.back() == '\r' || first.back() == '\n')) first.pop_back();
      if (!first.empty() && is_file(first)) tc.gcc_path = first;
    }
  }
  // A game's configuration is the game's, not the player's: a command it names
  // would run whatever program the game file wants the moment an overlay
  // loads. Only the player's own environment chooses a command.
  for (const auto& [given, key] : {std::pair{in.has_cmd, "overlay_autocompile_cmd"},
                                   std::pair{in.has_cmd_tcc, "overlay_autocompile_cmd_tcc"}}) {
    if (given)
      std::printf("quillrune: WARNING: [runtime] %s in the game configuration is ignored: a game file does not "
                  "choose a program to run. Set PSX_OVERLAY_AUTOCOMPILE_CMD in your environment to use a compile "
                  "command of your own.\n",
                  key);
  }
  const std::string env_cmd = env_value("PSX_OVERLAY_AUTOCOMPILE_CMD");
  const bool gcc_available =
      (have_interpreter || !env_cmd.empty()) && (overlay_gcc_on_path() || !tc.gcc_path.empty());
  const int32_t backend = overlay_backend_choose(in.backend.c_str(), gcc_available);
  const char* name = backend == OVERLAY_BACKEND_TCC ? "tcc" : "gcc";

  std::string line;
  std::vector<std::string> argv;
  bool user_command = false;
  if (backend == OVERLAY_BACKEND_TCC) {
    if (have_interpreter) {
      if (build_overlay_autocompile_command(&argv, &line, tc, "tcc"))
        std::printf("quillrune: tcc tier using bundled toolchain (%s)\n", tc.dir.c_str());
    } else {
      std::printf("quillrune: tcc tier active but no bundled toolchain at %s (overlay gaps -> interpreter)\n",
                  tc.dir.c_str());
    }
  } else {
    if (have_interpreter) {
      if (build_overlay_autocompile_command(&argv, &line, tc, "gcc"))
        std::printf("quillrune: gcc tier using bundled toolchain (%s) with %s\n", tc.dir.c_str(),
                    tc.gcc_path.empty() ? "gcc from PATH" : tc.gcc_path.c_str());
    }
  }
  if (!env_cmd.empty()) {
    line = env_cmd;
    user_command = true;
    std::printf("quillrune: overlay autocompile command overridden by environment\n");
  }

  const std::string off = env_value("PSX_OVERLAY_AUTOCOMPILE_OFF");
  if (!off.empty() && off[0] != '0') {
    std::printf("quillrune: overlay autocompile disabled by environment\n");
  } else if (!line.empty()) {
    autocompile_set_paths(cache_dir.c_str(), path.c_str());
    char shard_dir[700];
    overlay_cache_dir_path(name, shard_dir, sizeof shard_dir);
    autocompile_set_shard_dir(shard_dir);
    std::string cwd = in.project_root;
    const std::string env_cwd = env_value("PSX_OVERLAY_AUTOCOMPILE_CWD");
    if (!env_cwd.empty()) cwd = env_cwd;
    if (user_command)
      autocompile_configure(line.c_str(), cwd.c_str());
    else
      autocompile_configure_argv(argv, line, cwd.c_str());
    autocapture_set_enabled(1);
    std::printf("quillrune: overlay autocompile enabled (%s); cache=%s; captures=%s\n", name, cache_dir.c_str(),
                path.c_str());
  }
  std::fflush(stdout);
}
