#pragma once
// The host's open-file dialog. The default picker is the desktop's own file
// chooser, zenity or else kdialog found on PATH and started without a shell;
// with neither it answers "cancelled". Tests install their own.
#include <string>
#include <vector>

struct FilePickerFilter {
  std::string label;    // e.g. "PS1 Disc Images (*.cue;*.bin)"
  std::string pattern;  // e.g. "*.cue;*.bin"
};

// True with the chosen path in out; false when the user cancelled.
using FilePicker = bool (*)(const std::string& title, const std::vector<FilePickerFilter>& filters, std::string& out);

// Installs a picker; null restores the default.
void file_picker_set(FilePicker picker);
// A nonzero answer of `stop` (asked every 50 ms while the desktop's chooser is
// open; null for none) closes the chooser, which then answers "cancelled".
void file_picker_set_stop_check(int (*stop)());
bool file_picker_open(const std::string& title, const std::vector<FilePickerFilter>& filters, std::string& out);

// The default picker's argument vector for a chooser program at `program`
// (its file name says which: "zenity" or "kdialog"); empty for another.
std::vector<std::string> file_picker_chooser_args(const std::string& program, const std::string& title,
                                                  const std::vector<FilePickerFilter>& filters);
