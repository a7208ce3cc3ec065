#pragma once
// Where the program lives and which paths exist, asked without exceptions: an
// entry that cannot be queried counts as missing.
#include <filesystem>
#include <string>

// The folder of the running executable: the procfs link to it, else APPIMAGE,
// else argv0 (may be null), else ".".
std::filesystem::path host_exe_dir(const char* argv0);
// Tests that run the program inside a forked copy of themselves give it a
// folder of its own to answer instead, as if it were installed there, so its
// settings files are not the test binary's; empty goes back to the rules above.
void host_exe_dir_seam(const std::filesystem::path& dir);

// True when the path names an existing entry of any type; errors count as no.
bool host_path_exists(const std::filesystem::path& path);

// Absolute form of a path; an error gives the path unchanged.
std::filesystem::path host_path_absolute(const std::filesystem::path& path);

// The nearest folder from start up through its parents to the root that holds
// an entry called name; empty when there is none.
std::filesystem::path host_find_ancestor_with(const std::filesystem::path& start, const std::string& name);
