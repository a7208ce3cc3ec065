// fuzz-sources: app/input_map.cpp app/keybinds.cpp platform/sdl_layer.cpp platform/user_file.cpp
// fuzz-sources: platform/host_paths.cpp
// fuzz-sources: platform/box_process.cpp platform/child_process.cpp
// input.ini lies beside the executable for the user to edit: any text must
// parse without a crash and leave only sources a gamepad can have and a
// deadzone inside its range; a header "[mapping.x]" gives device x its table.
#include <cstdint>
#include <string>

#include "app/host_input.h"

namespace {

void check(const InputBindingTable& t) {
  for (const InputBinding& e : t.entries)
    for (const BindingSource& s : e.sources) {
      if (s.kind == BIND_BUTTON && s.index < 26) continue;
      if ((s.kind == BIND_AXIS_POS || s.kind == BIND_AXIS_NEG) && s.index < 6) continue;
      __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_map_defaults();
  g_input_deadzone = 3277;
  const std::string text(reinterpret_cast<const char*>(data), size);
  input_map_parse(text);
  if (g_input_deadzone < 0 || g_input_deadzone > 32767) __builtin_trap();
  check(input_base_table());
  const std::string probe = "\n[mapping.x]\ncross = y\n";
  input_map_parse(text + probe);
  const InputBindingTable* t = input_device_table_find("x");
  if (!t) __builtin_trap();
  check(*t);
  return 0;
}
