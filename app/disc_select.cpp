/*
 * Settles which disc image the run uses: the command line path if there is one, otherwise the
 * configured path, the one remembered in disc.cfg and a file dialog, in that order. Candidates are
 * resolved to an image path and checked against the expected serial, and the result goes into
 * run.disc_path. A dialog pick is also written to disc.cfg for the next run. Images are compared
 * by upper-cased stem, so folder and extension play no part in serial lookups or disc lists. The
 * serial table has to be filled before the checks, because while it is empty each image is held to
 * the one game ID.
 */
#include "app/disc_select.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "app/cli.h"
#include "app/startup.h"
#include "config/settings.h"
#include "devices/disc_access.h"
#include "devices/disc_fingerprint.h"
#include "diag/crash.h"
#include "platform/host_paths.h"
#include "platform/user_file.h"

namespace fs = std::filesystem;

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "discs/Game1.cue" and "GAME1.bin" both become "GAME1", the form the keys of the serial table
// use.
std::string upper_stem(const fs::path& p) {
  return upper(p.stem().string());
}

// Drive letters and double slashes count on every platform. "C:/game.cue" is absolute, but
// "C:game.cue" has no separator after the colon and is treated as relative.
bool absolute_text(const std::string& p) {
  if (!p.empty() && p[0] == '/') return true;
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '/' || p[2] == '\\'))
    return true;
  return p.size() >= 2 && (p[0] == '/' || p[0] == '\\') && (p[1] == '/' || p[1] == '\\');
}

// An existing image that validates, resolved; else empty.
fs::path take_if_valid(const fs::path& p, const std::string& game_id) {
  // A missing file is passed over here without a word; disc_image_validate would show an error
  // box, and startup_select_disc still has other places to look.
  if (!host_path_exists(p)) return {};
  return disc_image_validate(p, game_id) ? p : fs::path();
}

}  // namespace

std::map<std::string, std::string> g_disc_file_serials;
std::map<std::string, std::string> g_disc_file_digests;

std::string disc_expected_id(const fs::path& image, const std::string& game_id) {
  if (g_disc_file_serials.empty()) return game_id;
  const auto it = g_disc_file_serials.find(upper_stem(image));
  // Once the table has entries, an image it does not list gets an empty ID, which
  // disc_image_validate takes as "any serial will do", not as a mismatch.
  return it == g_disc_file_serials.end() ? std::string() : it->second;
}

fs::path disc_resolve_image_path(const fs::path& path) {
  const DiscSelection sel = disc_select_image(path);
  // Falling back to the given path keeps it available for the later check and its message.
  return sel.path.empty() ? path : sel.path;
}

// Here n counts from 1, so 2 picks list[1]. A list of fewer than two discs or a number out of
// range leaves the current disc in place.
fs::path disc_list_pick(const std::vector<fs::path>& list, int32_t n, const fs::path& current) {
  const int32_t count = static_cast<int32_t>(list.size());
  if (count < 2 || n < 1 || n > count) return current;
  // The same stem means the same disc, so current is returned with its own folder and extension.
  if (!current.empty() && upper_stem(current) == upper_stem(list[static_cast<size_t>(n - 1)])) return current;
  return list[static_cast<size_t>(n - 1)];
}

// Unlike the number disc_list_pick takes, the result counts from 0. The first match wins, and -1
// means an empty path or no match.
int32_t disc_list_index_of(const std::vector<fs::path>& list, const fs::path& path) {
  if (path.empty()) return -1;
  const std::string stem = upper_stem(path);
  for (size_t i = 0; i < list.size(); ++i)
    if (upper_stem(list[i]) == stem) return static_cast<int32_t>(i);
  return -1;
}

// False means that the image could not be opened. A missing file system or a wrong serial shows a
// warning and still returns true, so a caller can't read true as "the right game".
bool disc_image_validate(const fs::path& path, const std::string& game_id) {
  const std::string expected = disc_expected_id(path, game_id);
  const DiscTocInfo info = disc_inspect_toc(path.string(), expected, 0, false, false, nullptr);
  const bool matched = expected.empty() || info.serial_found;
  std::string text = info.error;
  // The inspection's own error text takes precedence; this one fills in when the header was
  // readable and the serial alone is wrong.
  if (info.opened && info.iso_found && !matched && text.empty())
    text = "The disc header is readable, but it does not contain the expected game ID " + upper(expected) +
           " in the early disc metadata.";
  if (!info.opened) {
    // A path that names nothing says so, whatever its kind: "could not open
    // or decode" sends the player looking for a broken image.
    if (!host_path_exists(path)) text = "The disc image \"" + path.filename().string() + "\" does not exist.";
    host_error_box("Disc Image Not Found", (text + "\n\nSelected path:\n" + path.string()).c_str());
    return false;
  }
  if (!info.iso_found || !matched)
    host_error_box(
        "Disc Image Warning",
        (text + "\n\nThis may be the wrong game or a corrupt image. The runtime will try to run it anyway.").c_str());
  return true;
}

fs::path cfg_remembered_path_file(const char* argv0, const char* file_name) {
  return host_exe_dir(argv0) / file_name;
}

fs::path cfg_read_remembered_path(const char* argv0, const char* file_name) {
  user_file_remove_stale_pid_temps(cfg_remembered_path_file(argv0, file_name));
  const UserFile file = user_file_read(cfg_remembered_path_file(argv0, file_name), kUserTextFileMaxBytes);
  if (file.status != UserFileStatus::ok) {
    // A missing file is normal before the first pick and stays silent; other failures are printed.
    // Both give an empty path, so the search moves on.
    if (file.status != UserFileStatus::missing) std::fprintf(stderr, "quillrune: %s\n", file.message.c_str());
    return {};
  }
  std::istringstream in(file.data);
  std::string line;
  // The first line alone counts; a carriage return left at its end is trimmed below, or it would
  // become part of the path.
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return {};
  return host_path_beside_exe(argv0, line);
}

void cfg_write_remembered_path(const char* argv0, const char* file_name, const fs::path& path) {
  const fs::path file = cfg_remembered_path_file(argv0, file_name);
  std::string text = cfg_settings_path_text(file, path);
  std::replace(text.begin(), text.end(), '\\', '/');
  cfg_write_file_atomic(file, text + "\n");
}

bool host_open_file_dialog(const std::string& title, const std::vector<FilePickerFilter>& filters, std::string& out,
                           const char* option_name) {
  // Returning false looks like a cancelled dialog to the caller, so a retry loop ends instead of
  // waiting for an answer that cannot come.
  if (g_headless || g_hidden_window) {
    std::fprintf(stderr,
                 "quillrune: headless \xE2\x80\x94 cannot prompt for '%s'.\n  Supply it on the command line:  %s <path>"
                 "   (or set it in game.toml).\n",
                 title.c_str(), option_name);
    return false;
  }
  // A stop signal closes the chooser, and the run ends as it does from a box.
  file_picker_set_stop_check(crash_stop_signal);
  const bool picked = file_picker_open(title, filters, out);
  // Has to run before the result is used: a chooser closed by a stop signal ends the program here
  // instead of counting as a cancelled choice.
  host_end_if_stopped("file chooser", title.c_str());
  return picked;
}

bool startup_select_disc(const StartupOptions& opts, StartupRun& run) {
  // With no configuration and no disc named anywhere, the run may start without one, and no dialog
  // is shown.
  if (!run.have_config && !opts.disc_path && run.configured_disc.empty()) return true;
  fs::path chosen;
  if (opts.disc_path && *opts.disc_path) {
    const fs::path p(opts.disc_path);
    // A refused command line path leaves chosen empty and is not replaced by the configured or
    // remembered disc, since those sit in the other branch.
    if (disc_image_validate(p, run.game_id)) chosen = disc_resolve_image_path(p);
  } else {
    if (!run.configured_disc.empty()) {
      fs::path p = run.configured_disc;
      // If the lookup finds nothing, the relative path is kept and so refers to the working
      // folder.
      if (!absolute_text(p.string())) {
        const fs::path located = host_locate_config(p.string(), run.argv0);
        if (!located.empty()) p = located;
      }
      chosen = take_if_valid(disc_resolve_image_path(p), run.game_id);
    }
    if (chosen.empty()) {
      const fs::path remembered = cfg_read_remembered_path(run.argv0, "disc.cfg");
      if (!remembered.empty()) chosen = take_if_valid(disc_resolve_image_path(remembered), run.game_id);
    }
    if (chosen.empty()) {
      const std::string title =
          "Select " + g_game_display_name + " disc image (.cue / .bin / .img / .iso / .car / .chd)";
      const std::vector<FilePickerFilter> filters = {
          {"PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd)", "*.cue;*.bin;*.img;*.iso;*.car;*.chd"},
          {"All Files (*.*)", "*.*"}};
      std::string picked;
      // A pick that cannot be opened brings the dialog back after its error box; cancelling, or a
      // run that cannot prompt, ends the loop with chosen empty.
      while (host_open_file_dialog(title, filters, picked, "--disc")) {
        const fs::path p = disc_resolve_image_path(picked);
        if (disc_image_validate(p, run.game_id)) {
          // Saved after the check has passed, and in resolved form, so an image that failed to
          // open is not remembered.
          cfg_write_remembered_path(run.argv0, "disc.cfg", p);
          chosen = p;
          break;
        }
      }
    }
  }
  run.disc_path = chosen;
  // A disc the player names must be the one that runs: without a game
  // configuration too, one that is missing or refused ends the run with its
  // message rather than leaving the drive empty.
  if ((run.have_config || (opts.disc_path && *opts.disc_path)) && chosen.empty()) {
    std::fprintf(stderr, "quillrune: no disc image selected; exiting.\n");
    return false;
  }
  return true;
}
