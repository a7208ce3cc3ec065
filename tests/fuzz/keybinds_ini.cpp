// fuzz-sources: app/keybinds.cpp app/input_map.cpp platform/sdl_layer.cpp platform/user_file.cpp
// fuzz-sources: platform/host_paths.cpp
// fuzz-sources: platform/box_process.cpp platform/child_process.cpp
// keybinds.ini lies beside the executable for the user to edit: any text must
// parse without a crash into codes that are keys or mouse buttons, every
// player keeps a primary binding, and what is written back reads back the
// same (after one round, names SDL shares between scancodes settle).
#include <cstdint>
#include <string>

#include "app/host_input.h"

namespace {

bool code_ok(int32_t c) {
  return c == 0 || (c >= 1 && c <= 511) || (c >= 513 && c <= 517);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int p = 1; p <= kKeybindPlayers; ++p) keybind_defaults(p);
  keybinds_parse(std::string(reinterpret_cast<const char*>(data), size));
  for (int p = 1; p <= kKeybindPlayers; ++p) {
    bool any = false;
    for (int r = 0; r < kKeybindRows; ++r) {
      if (!code_ok(keybind_get(p, r)) || !code_ok(keybind_get_alt(p, r))) __builtin_trap();
      any = any || keybind_get(p, r) != 0;
    }
    if (!any) __builtin_trap();
  }
  const std::string once = keybinds_text();
  keybinds_parse(once);
  const std::string twice = keybinds_text();
  keybinds_parse(twice);
  if (keybinds_text() != twice) __builtin_trap();
  return 0;
}
