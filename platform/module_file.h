#pragma once
// Loading native code (overlay shards, BIOS modules) that lives in a folder of
// files this program or its compiler wrote. One rule for every object the
// program maps: a regular file owned by this user, writable by nobody else,
// reached from its folder without a single link (the folder itself included)
// and never leaving it. The file is opened and checked first and mapped
// through that very descriptor ("/proc/self/fd/N"), so no file swapped in
// between the check and the load is what runs: its constructors never run
// unless the file passed.
#include <sys/stat.h>

#include <string>

struct ModuleFile {
  int fd = -1;       // open, close-on-exec; the caller owns it
  struct stat st{};  // of the opened file
  std::string why;   // the refusal when fd is -1
};

// Opens path for loading. path is either relative to folder or begins with
// folder and "/". Every component below folder is opened without following a
// link; "." and ".." are refused.
ModuleFile module_file_open(const std::string& folder, const std::string& path);

// Maps a file that module_file_open opened (RTLD_NOW | RTLD_LOCAL). The
// descriptor gives the module its name, so it stays open while the module is
// mapped. Null with the loader's reason in why.
void* module_file_dlopen(int fd, std::string* why);

