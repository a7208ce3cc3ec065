// The display settings dialog and the writer of tolvane-port.ini.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/event_pump.h"
#include "app/host_window.h"
#include "app/port_settings.h"
#include "app/settings_dialogs.h"
#include "app/startup_settings.h"
#include "gl/render_ring.h"
#include "platform/sdl_layer.h"

namespace {

constexpr const char* kSaveFailed = "Could not save settings. Check that this game folder is writable.";

// write may take fewer bytes than asked: if 300 of 500 go out, done becomes 300 and the next call
// offers the remaining 200.
bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A signal that interrupts the call before any byte was written is no failure, so the same
    // write is tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying without progress could loop forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The rename in settings_file_save is sure to survive a power cut once the folder itself is
// synced. Failure is ignored here because the new file is already in place under its name.
void sync_folder(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  // A bare file name has no parent path and lives in the current folder.
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Changes the settings in memory; the caller still has to save, and to export where the choice
// should apply at once.
void set(const char* key, const std::string& value) {
  g_port_settings.values[key] = value;
}

}  // namespace

// Writes a temporary file, syncs it, gives the old file its backup name and renames the new one
// into place. A false return from any step leaves the old settings under their own name.
bool settings_file_save(const PortSettings& settings) {
  const std::string path = settings.path.string();
  if (path.empty()) return false;
  const std::string tmp = path + ".tmp";
  const std::string bak = path + ".bak";
  std::string data = "# Cindermoss native port settings\n";
  for (const auto& [key, value] : settings.values) data += key + "=" + value + "\n";

  // O_TRUNC lets a temporary file left by a failed save be reused, and O_NOFOLLOW refuses to write
  // through a symbolic link at that name.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  // The data has to be on disk before the rename; otherwise a power cut could leave the settings
  // name on an empty or partial file.
  const bool written = write_all(fd, data) && ::fsync(fd) == 0;
  // close stands first in the condition so that the descriptor is released even when writing
  // failed.
  if (::close(fd) != 0 || !written) return false;

  // The old file stays in place until the new one replaces it: a second
  // name for it becomes the ".bak", so there is never a moment without a
  // settings file.
  ::unlink(bak.c_str());
  // link fails if the target name exists, which is why the old backup is removed first. On a first
  // save there is no file to back up, and the access test skips the link.
  if (::access(path.c_str(), F_OK) == 0 && ::link(path.c_str(), bak.c_str()) != 0) return false;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return false;
  sync_folder(settings.path);
  return true;
}

// Failure is reported in either case; announce decides whether success is mentioned too.
void port_settings_save_notice(bool announce) {
  if (!settings_file_save(g_port_settings)) {
    host_message_box(kSaveFailed);
    return;
  }
  if (announce)
    host_message_box(
        "Saved. Resolution, refresh rate and filtering apply next time you launch this game.\nYour current game will "
        "keep running.");
}

void port_settings_export_synced() {
  RingStats before{};
  ring_stats(&before);
  // The ring is taken when it is active and nobody holds it yet. The flag is kept for the end, so
  // that a hold taken elsewhere is not released here.
  const bool take = before.active && !before.held;
  if (take) ring_sync("port settings export");
  port_settings_export_env();
  if (take) ring_release();
}

namespace {

// For choices already in effect, where a note about the next launch would be wrong.
void save_quietly() {
  if (!settings_file_save(g_port_settings)) host_message_box(kSaveFailed);
}

void resolution_box() {
  struct Preset {
    const char *resolution, *width, *height, *aspect;
  };
  // The order must match the buttons below, because the answer is used as the index. "1440p"
  // appears twice, so the name does not identify a preset: answer 1 stores a width of 2560 and
  // answer 2 stores 3440.
  static constexpr Preset kPresets[] = {{"1080p", "1920", "1080", "16:9"},
                                        {"1440p", "2560", "1440", "16:9"},
                                        {"1440p", "3440", "1440", "21:9"},
                                        {"4k", "3840", "2160", "16:9"}};
  const int32_t a = host_choice_box("Resolution preset",
                                    "Choose render resolution and presentation ratio. Applies next launch.",
                                    {"1080p 16:9", "1440p 16:9", "1440p 21:9", "4K 16:9", "Cancel"});
  if (a < 0 || a > 3) return;
  const Preset& p = kPresets[a];
  set("resolution", p.resolution);
  set("width", p.width);
  set("height", p.height);
  set("aspect", p.aspect);
  port_settings_export_synced();
  port_settings_save_notice(true);
}

void screen_mode_box() {
  const int32_t m = host_choice_box("Screen mode", "Choose screen mode",
                                    {"Windowed", "Borderless fullscreen", "Exclusive fullscreen", "Cancel"});
  if (m < 0 || m > 2) return;
  // The mode is applied before it is stored, so one that the window refuses is not saved. The
  // button index is itself the mode number: 0 windowed, 1 borderless, 2 exclusive.
  if (host_set_fullscreen_mode(host_game_window(), m) != 0) {
    host_message_box(sdl::GetError());
    return;
  }
  // The fullscreen hotkey goes back to the mode chosen here.
  g_video_fullscreen = m;
  set("fullscreen", std::to_string(m));
  save_quietly();
}

void image_fit_box() {
  const int32_t a = host_choice_box("Image fit",
                                    "Fill Screen covers the full window and can stretch the picture.\nAspect fit "
                                    "preserves the selected presentation ratio.\nThese choices apply immediately.",
                                    {"Fill Screen", "Original proportions", "Fit 16:9", "Fit 21:9", "Cancel"});
  if (a < 0 || a > 3) return;
  // Fill Screen has no aspect of its own, so the null entry leaves the stored one untouched.
  static constexpr const char* kAspects[] = {nullptr, "native", "16:9", "21:9"};
  set("fill", a == 0 ? "1" : "0");
  if (kAspects[a]) set("aspect", kAspects[a]);
  port_settings_export_synced();
  save_quietly();
}

void refresh_box() {
  // Indexed by the answer, so it must follow the order of the buttons; "0" stands for the desktop
  // rate.
  static constexpr const char* kRates[] = {"0", "60", "120", "144", "165", "180", "200", "240"};
  const int32_t a = host_choice_box(
      "Refresh rate",
      "Custom rates require exclusive fullscreen. Unsupported modes fall back to desktop refresh. Applies next launch.",
      {"Desktop", "60 Hz", "120 Hz", "144 Hz", "165 Hz", "180 Hz", "200 Hz", "240 Hz", "Cancel"});
  if (a < 0 || a > 7) return;
  set("refresh", kRates[a]);
  // Custom rates need exclusive fullscreen, so picking 144 Hz also stores mode 2, while Desktop
  // leaves the stored screen mode alone.
  if (a != 0) set("fullscreen", "2");
  port_settings_save_notice(true);
}

// captions[i] is the button for values[i], so both lists need the same length and order.
struct QualityRow {
  const char* name;
  const char* key;
  std::vector<std::string> captions;
  std::vector<const char*> values;
};

void picture_quality_box() {
  // Rows follow the buttons of the first box. The stored value is not the button's index: xBR is
  // button 2 but stores "3", and Adaptive stores "-1".
  static const QualityRow kRows[] = {
      {"Antialiasing", "aa", {"Off", "FXAA", "FXAA high quality"}, {"off", "fxaa", "fxaa_hq"}},
      {"Texture filtering", "filter", {"Nearest", "Bilinear", "xBR"}, {"0", "1", "3"}},
      {"VSync", "vsync", {"Off", "On", "Adaptive"}, {"0", "1", "-1"}},
      {"Color style", "style", {"Neutral", "Crisp and vibrant"}, {"neutral", "vibrant"}},
      {"Bloom", "bloom", {"Off", "Subtle", "Medium"}, {"0", "0.1", "0.25"}},
  };
  const int32_t a = host_choice_box("Picture quality", "These settings apply next launch.",
                                    {"Antialiasing", "Texture filtering", "VSync", "Color style", "Bloom", "Back"});
  if (a < 0 || a > 4) return;
  const QualityRow& row = kRows[a];
  std::vector<std::string> buttons = row.captions;
  buttons.push_back("Cancel");
  const int32_t v = host_choice_box(row.name, "Choose", buttons);
  // Cancel comes right after the captions, so its index equals the number of values: 3 for
  // antialiasing, 2 for color style.
  if (v < 0 || v >= static_cast<int32_t>(row.values.size())) return;
  set(row.key, row.values[static_cast<size_t>(v)]);
  port_settings_save_notice(true);
}

}  // namespace

void display_settings_run() {
  for (;;) {
    // Read again on each turn, so the text follows what image_fit_box has just exported. An unset
    // variable, or one that does not start with '1', shows as Off.
    const char* fill = std::getenv("PS1_TOLVANE_FILL_SCREEN");
    const std::string text = std::string("Fill Screen: ") + (fill && fill[0] == '1' ? "On" : "Off") +
                             "\nFill Screen stretches the active image to the entire window.\nAspect fit can leave "
                             "bars. Resolution does not change the game camera.";
    const int32_t a = host_choice_box(
        "Display settings", text.c_str(),
        {"Resolution preset", "Screen mode", "Image fit", "Refresh rate", "Picture quality", "Back"});
    switch (a) {
      case 0: resolution_box(); break;
      case 1: screen_mode_box(); break;
      case 2: image_fit_box(); break;
      case 3: refresh_box(); break;
      case 4: picture_quality_box(); break;
      // Back, which is answer 5, and a closed box both end the dialog; the other answers return to
      // it.
      default: return;
    }
  }
}
