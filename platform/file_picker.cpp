#include "platform/file_picker.h"

namespace {

bool no_dialog(const std::string&, const std::vector<FilePickerFilter>&, std::string&) {
  return false;
}

FilePicker g_picker = no_dialog;

}  // namespace

void file_picker_set(FilePicker picker) {
  g_picker = picker ? picker : no_dialog;
}

bool file_picker_open(const std::string& title, const std::vector<FilePickerFilter>& filters, std::string& out) {
  return g_picker(title, filters, out);
}
