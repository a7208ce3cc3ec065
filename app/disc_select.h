#pragma once
// Choosing and checking the disc image of the run, and the remembered-path
// files (disc.cfg, bios.cfg) beside the executable.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/file_picker.h"

// Upper-cased image stem -> expected serial ([game] disc_serials).
extern std::map<std::string, std::string> g_disc_file_serials;
// Upper-cased image stem -> expected disc fingerprint ([netplay] required_disc_fps).
extern std::map<std::string, std::string> g_disc_file_digests;

bool disc_image_validate(const std::filesystem::path& path, const std::string& game_id);
std::string disc_expected_id(const std::filesystem::path& image, const std::string& game_id);
std::filesystem::path disc_resolve_image_path(const std::filesystem::path& path);
std::filesystem::path disc_list_pick(const std::vector<std::filesystem::path>& list, int32_t n,
                                     const std::filesystem::path& current);
int32_t disc_list_index_of(const std::vector<std::filesystem::path>& list, const std::filesystem::path& path);

std::filesystem::path cfg_remembered_path_file(const char* argv0, const char* file_name);
std::filesystem::path cfg_read_remembered_path(const char* argv0, const char* file_name);
// Written to a temporary name in the same folder and renamed over the old file,
// so an interrupted write never leaves a half-written or empty remembered path.
void cfg_write_remembered_path(const char* argv0, const char* file_name, const std::filesystem::path& path);

// The open-file dialog; a headless or hidden-window run cannot prompt and says
// which option supplies the value instead.
bool host_open_file_dialog(const std::string& title, const std::vector<FilePickerFilter>& filters, std::string& out,
                           const char* option_name);
