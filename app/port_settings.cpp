/*
 * Reads key=value lines into a settings map and hands chosen values to the rest of the program
 * through environment variables. settings_file_load fills the PortSettings it is given, while
 * port_settings_export_env reads the global one, so the global must be loaded before the export.
 * Code that reads one of the variables before the export sees the inherited environment instead.
 */
#include "app/port_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/user_file.h"

PortSettings g_port_settings;

void settings_file_load(PortSettings& settings, const std::filesystem::path& path) {
  settings.path = path;
  settings.values.clear();
  const UserFile file = user_file_read(path, kUserTextFileMaxBytes);
  if (file.status != UserFileStatus::ok) {
    if (file.status != UserFileStatus::missing) std::fprintf(stderr, "quillrune: %s\n", file.message.c_str());
    return;
  }
  std::istringstream in(file.data);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // The split is at the first '=', so a value may itself contain one: "a=b=c" stores "b=c" under
    // "a". Spaces are kept on both sides, and a repeated key keeps its last value.
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    settings.values[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

int settings_get_int(const PortSettings& settings, const char* key, int dflt) {
  const auto it = settings.values.find(key);
  if (it == settings.values.end() || it->second.empty()) return dflt;
  const char* text = it->second.c_str();
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  // "12px" stops at 'p' and gives dflt. errno catches numbers too large for a long, which strtol
  // would otherwise return clamped.
  if (end == text || *end != '\0' || errno != 0) return dflt;
  if (v < -1 || v > 32767) return dflt;
  return static_cast<int>(v);
}

namespace {

struct ExportRow {
  const char* key;
  const char* variable;
};

// The first six rows are the ones an "original look" test run keeps.
constexpr ExportRow kExportRows[] = {
    {"fill", "PS1_TOLVANE_FILL_SCREEN"},
    {"aspect", "PS1_TOLVANE_OUTPUT_ASPECT"},
    {"width", "PS1_TOLVANE_WINDOW_WIDTH"},
    {"height", "PS1_TOLVANE_WINDOW_HEIGHT"},
    {"refresh", "PS1_TOLVANE_REFRESH_HZ"},
    {"resolution", "PSX_INTERNAL_RESOLUTION"},
    {"aa", "PSX_AA_MODE"},
    {"filter", "PSX_TEXTURE_FILTER"},
    {"geometry", "PSX_GEOMETRY_CORRECTION"},
    {"perspective", "PSX_PERSPECTIVE_TEXTURING"},
    {"cpu", "PSX_PGXP_CPU_MODE"},
    {"color", "PSX_PGXP_COLOR"},
    {"lod", "PSX_TEXTURE_LOD"},
    {"aniso", "PSX_ANISO"},
    {"fmv", "PSX_FMV_CHROMA"},
    {"vsync", "PSX_VSYNC"},
    {"bloom", "PSX_BLOOM"},
};
// Tied to the row order above: a row inserted among the first six pushes one out of the kept set.
constexpr size_t kOriginalRows = 6;

std::string value_of(const char* key) {
  const auto it = g_port_settings.values.find(key);
  return it == g_port_settings.values.end() ? std::string() : it->second;
}

}  // namespace

void port_settings_export_env() {
  const char* original = std::getenv("PS1_TOLVANE_TEST_ORIGINAL");
  const bool original_only = original && original[0] == '1';
  const size_t rows = original_only ? kOriginalRows : std::size(kExportRows);
  for (size_t i = 0; i < rows; ++i) {
    const std::string value = value_of(kExportRows[i].key);
    // A value from the file replaces an inherited one; an absent or empty key leaves the variable
    // as it was.
    if (!value.empty()) setenv(kExportRows[i].variable, value.c_str(), 1);
  }
  if (!original_only) {
    const std::string style = value_of("style");
    if (style == "vibrant" || style == "neutral") {
      const std::filesystem::path shader = g_port_settings.path.parent_path() / "tolvane-postfx" / (style + ".pfx");
      setenv("PSX_POST_SHADER", shader.string().c_str(), 1);
    }
  }
  // Runs after the rows, so a "fill" value from the file or an inherited one wins over this
  // default.
  if (!std::getenv("PS1_TOLVANE_FILL_SCREEN")) setenv("PS1_TOLVANE_FILL_SCREEN", "1", 1);
}

uint32_t env_u32(const char* name, uint32_t dflt) {
  const char* text = std::getenv(name);
  if (!text || !*text) return dflt;
  // Base 0 reads "0x10" as 16 and "010" as 8.
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
}
