#pragma once
// The host's open-file dialog. This build has no dialog toolkit, so the
// default picker answers "cancelled"; tests and a future front end install
// their own.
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
bool file_picker_open(const std::string& title, const std::vector<FilePickerFilter>& filters, std::string& out);
