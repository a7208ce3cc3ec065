/*
 * Finds the program's own folder and answers path questions through the error_code forms of
 * std::filesystem, so a failed query becomes an empty path, false or the input itself. The one
 * shared state is the folder a test may set, which host_exe_dir answers before it looks anywhere
 * else. host_find_ancestor_with builds on the other helpers: it makes the start absolute, then
 * tests each folder on the way up.
 */
#include "platform/host_paths.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Parent of a path made absolute; empty on any error.
fs::path absolute_parent(const char* text) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(text), ec);
  if (ec) return {};
  return p.parent_path();
}

fs::path g_exe_dir_seam;

}  // namespace

void host_exe_dir_seam(const fs::path& dir) {
  g_exe_dir_seam = dir;
}

fs::path host_exe_dir(const char* argv0) {
  if (!g_exe_dir_seam.empty()) return g_exe_dir_seam;
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink cuts a long target without saying so, so a result that fills the buffer counts as
  // unknown.
  if (n > 0 && static_cast<size_t>(n) < sizeof buffer) {
    fs::path dir = fs::path(std::string(buffer, static_cast<size_t>(n))).parent_path();
    if (!dir.empty()) return dir;
  }
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage && *appimage) {
    fs::path dir = absolute_parent(appimage);
    if (!dir.empty()) return dir;
  }
  if (argv0 && *argv0) {
    fs::path dir = absolute_parent(argv0);
    if (!dir.empty()) return dir;
  }
  return ".";
}

bool host_path_exists(const fs::path& path) {
  if (path.empty()) return false;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

fs::path host_path_absolute(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  return ec ? path : out;
}

fs::path host_find_ancestor_with(const fs::path& start, const std::string& name) {
  if (start.empty() || name.empty()) return {};
  fs::path dir = host_path_absolute(start);
  for (;;) {
    if (host_path_exists(dir / name)) return dir;
    fs::path parent = dir.parent_path();
    // The root is its own parent, which ends the climb.
    if (parent.empty() || parent == dir) return {};
    dir = parent;
  }
}
