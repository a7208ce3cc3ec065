#pragma once
// The player's display and controller choices kept in tolvane-port.ini beside
// the executable, and their export to the environment variables that the
// renderer, presentation and start-up read.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

struct PortSettings {
  std::filesystem::path path;                 // the file last loaded
  std::map<std::string, std::string> values;  // byte order of keys
};

extern PortSettings g_port_settings;

// Empties the map and reads the file; a missing or unreadable file leaves it
// empty, silently.
void settings_file_load(PortSettings& settings, const std::filesystem::path& path);

// The key's value when it is a whole decimal number in -1..32767, else dflt.
int settings_get_int(const PortSettings& settings, const char* key, int dflt);

// Copies the display keys of g_port_settings into the environment.
void port_settings_export_env();

// The variable read with strtoul base 0 when set and not empty, else dflt.
uint32_t env_u32(const char* name, uint32_t dflt);
