#pragma once
// Choosing the BIOS file, proving its identity against the registered BIOS
// backends, and activating it.
#include <cstdint>
#include <filesystem>
#include <string>

#include "overlay/biosmod.h"

std::filesystem::path bios_path_resolve(const std::string& configured, const char* argv0);
// The first registered backend with the file's size and CRC-32, or null;
// crc and length report what could be read (0 for a file that cannot be opened).
const BiosModule* host_read_file_crc32(const std::filesystem::path& path, uint32_t& crc, uint64_t& length);
// stock_takes_over: a refusal goes on to the bundled BIOS, and its box says so.
bool bios_identity_check(const std::filesystem::path& path, bool stock_takes_over = false);
std::string bios_accepted_list_text();

extern std::string g_exe_dir_text;

// The image the drive mounts: the mods' private disc cache when they made one
// (saying so), else the disc itself.
std::string mods_mount_private_cache(const std::string& disc);
