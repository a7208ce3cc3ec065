// The debug folder gate. Every component below the folder is opened with
// symlinks refused (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or a
// walk of O_NOFOLLOW opens where the kernel lacks it), and the file is created
// exclusively under a temporary name in that parent, then renamed into place.
#include "diag/dbg_paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/png_writer.h"
#include "diag/dbg_server.h"
#include "platform/user_file.h"

const char DBG_PATH_REFUSED[] = "path must be a relative name inside the debug folder";

namespace {

std::mutex g_folder_mutex;
std::string g_state_dir = ".";
std::atomic<uint32_t> g_temp_counter{0};

std::vector<std::string> split(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t slash = name.find('/', start);
    const size_t end = slash == std::string::npos ? name.size() : slash;
    if (end > start) parts.push_back(name.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The debug folder, created (mode 0700) when missing; -1 when it cannot be had.
int open_folder() {
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(g_folder_mutex);
    dir = g_state_dir;
  }
  const int state = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (state < 0) return -1;
  if (mkdirat(state, "debug", 0700) != 0 && errno != EEXIST) {
    close(state);
    return -1;
  }
  const int fd = openat(state, "debug", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(state);
  return fd;
}

// Opens the folder at the relative components beneath base, no symlink
// followed; -1 when any is missing or is not a plain folder.
int open_beneath(int base, const std::vector<std::string>& parts, size_t count) {
  if (count == 0) return dup(base);
  std::string rel;
  for (size_t i = 0; i < count; ++i) rel += (i ? "/" : "") + parts[i];
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, base, rel.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  int cur = dup(base);
  for (size_t i = 0; i < count && cur >= 0; ++i) {
    const int next = openat(cur, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(cur);
    cur = next;
  }
  return cur;
}

}  // namespace

void dbg_debug_folder_set(const char* state_dir) {
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(g_folder_mutex);
    g_state_dir = state_dir && *state_dir ? state_dir : ".";
    folder = g_state_dir + "/debug";
  }
  // Temporaries of a run killed while it published a file (".partial-<pid>-<n>").
  struct stat st {};
  if (lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) user_file_remove_dead_temps(folder, ".partial-", "");
}

std::string dbg_debug_folder() {
  std::lock_guard<std::mutex> lock(g_folder_mutex);
  return g_state_dir + "/debug";
}

bool dbg_debug_name_ok(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.back() == '/' || name.find('\0') != std::string::npos) return false;
  if (name.find('\\') != std::string::npos) return false;
  const std::vector<std::string> parts = split(name);
  if (parts.empty()) return false;
  for (const std::string& p : parts)
    if (p == "." || p == "..") return false;
  return true;
}

const char* dbg_debug_file_write(const std::string& name, const void* data, size_t size) {
  if (!dbg_debug_name_ok(name)) return DBG_PATH_REFUSED;
  const std::vector<std::string> parts = split(name);
  const int folder = open_folder();
  if (folder < 0) return "cannot open file";
  const int parent = open_beneath(folder, parts, parts.size() - 1);
  close(folder);
  if (parent < 0) return errno == ELOOP || errno == EXDEV || errno == ENOTDIR ? DBG_PATH_REFUSED : "cannot open file";
  const std::string& leaf = parts.back();
  struct stat st{};
  // An existing symlink or folder at the name is not replaced.
  if (fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    close(parent);
    return DBG_PATH_REFUSED;
  }
  char temp[64];
  std::snprintf(temp, sizeof temp, ".partial-%d-%u", static_cast<int>(getpid()), g_temp_counter.fetch_add(1));
  const int fd = openat(parent, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    close(parent);
    return "cannot open file";
  }
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  bool ok = true;
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && renameat(parent, temp, parent, leaf.c_str()) == 0;
  if (!ok) unlinkat(parent, temp, 0);
  close(parent);
  return ok ? nullptr : "cannot open file";
}

const char* dbg_debug_dir_make(const std::string& name) {
  if (!dbg_debug_name_ok(name)) return DBG_PATH_REFUSED;
  const std::vector<std::string> parts = split(name);
  const int folder = open_folder();
  if (folder < 0) return "cannot open file";
  for (size_t i = 0; i < parts.size(); ++i) {
    const int parent = open_beneath(folder, parts, i);
    if (parent < 0) {
      close(folder);
      return DBG_PATH_REFUSED;
    }
    const int made = mkdirat(parent, parts[i].c_str(), 0700);
    const int err = errno;
    close(parent);
    if (made != 0 && err != EEXIST) {
      close(folder);
      return "cannot open file";
    }
  }
  const int leaf = open_beneath(folder, parts, parts.size());
  close(folder);
  if (leaf < 0) return DBG_PATH_REFUSED;
  close(leaf);
  return nullptr;
}

bool dbg_json_path(const char* request, const char* member, const char* def, std::string* out) {
  if (dbg_json_text(request, member, out)) return true;
  if (!def) return false;
  *out = def;
  return true;
}

// The PNG bytes of an RGB image, built in memory so the debug folder gate
// publishes them whole.
static bool png_bytes(const std::vector<uint8_t>& rgb, int w, int h, std::string& out) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  if (!f) return false;
  const int ok = png_write_stored(f, rgb.data(), w, h);
  const bool closed = std::fclose(f) == 0;
  if (ok == 1 && closed) out.assign(data, size);
  std::free(data);
  return ok == 1 && closed;
}

const char* dbg_debug_png_write(const std::string& name, const std::vector<uint8_t>& rgb, int w, int h) {
  if (name.size() > 511 || !dbg_debug_name_ok(name)) return DBG_PATH_REFUSED;
  std::string png;
  if (!png_bytes(rgb, w, h, png)) return "png encode failed";
  return dbg_debug_file_write(name, png.data(), png.size());
}

// Writes the image at the request's path (default def); false after replying the error.
bool dbg_publish_png(int id, const char* req, const char* def, const std::vector<uint8_t>& rgb, int w, int h,
                     std::string* out_path) {
  dbg_json_path(req, "path", def, out_path);
  if (const char* err = dbg_debug_png_write(*out_path, rgb, w, h)) {
    dbg_reply_error(id, err);
    return false;
  }
  return true;
}
