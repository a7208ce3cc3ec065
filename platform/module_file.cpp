/*
 * Opens a native module one path component at a time and checks the resulting descriptor, so what
 * is checked is the file that gets mapped. module_file_open trades each folder's descriptor for
 * that of the entry below it, and reports a refusal through why while fd stays -1. On success the
 * caller passes fd to module_file_dlopen and keeps it open while the module is mapped.
 */
#include "platform/module_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::string errno_text(const char* what, const std::string& name) {
  return std::string(what) + " " + name + ": " + std::strerror(errno);
}

}  // namespace

ModuleFile module_file_open(const std::string& folder, const std::string& path) {
  ModuleFile out;
  std::string relative = path;
  // The character after the prefix must be a slash, or the folder must end in one: with folder
  // "/a/mods", "/a/mods/x.so" becomes "/x.so", while "/a/mods2/x.so" is refused as an absolute
  // path outside it.
  if (!folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
      (path[folder.size()] == '/' || folder.back() == '/'))
    relative = path.substr(folder.size());
  else if (!path.empty() && path[0] == '/') {
    out.why = "not inside its folder " + folder;
    return out;
  }
  while (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
  if (relative.empty()) {
    out.why = "no file named inside " + folder;
    return out;
  }
  // O_NOFOLLOW refuses a link only as the last component, so the folder is
  // opened by its own name (a linked folder is refused, links above it are the
  // player's layout) and each step below it is one component.
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    out.why = errno == ELOOP || errno == ENOTDIR ? "folder " + folder + " is a link or no folder"
                                                 : errno_text("cannot open folder", folder);
    return out;
  }
  size_t start = 0;
  while (true) {
    const size_t slash = relative.find('/', start);
    const bool last = slash == std::string::npos;
    const std::string part = relative.substr(start, last ? std::string::npos : slash - start);
    start = last ? relative.size() : slash + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") {
      ::close(dir);
      out.why = "path " + path + " leaves its folder";
      return out;
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the fstat check then
    // rejects it as no regular file.
    const int flags = last ? O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK
                           : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int next = ::openat(dir, part.c_str(), flags);
    if (next < 0) {
      // close may change errno, so it is saved first.
      const int e = errno;
      ::close(dir);
      // O_NOFOLLOW on a link gives ELOOP, but together with O_DIRECTORY it gives ENOTDIR, so a
      // plain file in the middle of a path gets the same wording.
      out.why = e == ELOOP || (e == ENOTDIR && !last) ? path + " is reached through a link"
                                                     : std::string("cannot open ") + path + ": " + std::strerror(e);
      return out;
    }
    ::close(dir);
    dir = next;
    if (last) break;
  }
  struct stat st;
  if (::fstat(dir, &st) != 0) {
    out.why = errno_text("cannot examine", path);
    ::close(dir);
    return out;
  }
  if (!S_ISREG(st.st_mode))
    out.why = path + " is not a regular file";
  else if (st.st_uid != ::geteuid())
    out.why = path + " is not owned by this user";
  else if (st.st_mode & (S_IWGRP | S_IWOTH))
    out.why = path + " is writable by group or others";
  if (!out.why.empty()) {
    ::close(dir);
    return out;
  }
  out.fd = dir;
  out.st = st;
  return out;
}

void* module_file_dlopen(int fd, std::string* why) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  void* h = ::dlopen(proc, RTLD_NOW | RTLD_LOCAL);
  if (!h && why) {
    const char* e = ::dlerror();
    *why = e ? e : "dlopen failed";
  }
  return h;
}
