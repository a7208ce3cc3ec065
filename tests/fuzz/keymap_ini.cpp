// fuzz-sources: app/host_keymap.cpp platform/sdl_layer.cpp platform/user_file.cpp
// fuzz-sources: platform/box_process.cpp platform/child_process.cpp
// The [KeyMap] section of config.ini is the user's to edit: any text must
// parse without a crash into at most four bindings per action with only the
// Shift, Ctrl and Alt bits, and every description must stay inside its buffer.
#include <cstdint>
#include <cstring>
#include <string>

#include "app/host_keymap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  host_keymap_load(nullptr);
  host_keymap_parse(std::string(reinterpret_cast<const char*>(data), size));
  host_keymap_defaults();
  for (int a = 0; a < kHostKeymapActions; ++a) {
    const HostKeymapEntry* e = host_keymap_entry(a);
    if (e->count < 0 || e->count > 4) __builtin_trap();
    for (int i = 0; i < e->count; ++i)
      if ((e->bindings[i].mods & ~0x03C3u) != 0 || e->bindings[i].key == 0) __builtin_trap();
    char buf[12];
    std::memset(buf, 'x', sizeof buf);
    const size_t n = size ? 1 + data[0] % 8 : 8;
    host_keymap_describe(a, buf, n);
    if (std::strlen(buf) >= n || buf[n] != 'x') __builtin_trap();
  }
  return 0;
}
