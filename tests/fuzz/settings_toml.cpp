// fuzz-sources: config/settings.cpp config/cfg_readers.cpp platform/user_file.cpp
// settings.toml is edited by hand: any text must be read without a crash, and
// whatever it yields must write a file that reads back to the same record (the
// written text is stable under a second read and write). The [controller]
// rewriter must take any text and always leave the key set.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const UserSettings first = cfg_settings_from_text(text);
  if (!first.parse_failed) {
    const std::filesystem::path settings_path = "/nonexistent-quillrune-fuzz/settings.toml";
    const std::string written = cfg_settings_toml_text(settings_path, first);
    const UserSettings second = cfg_settings_from_text(written);
    if (second.parse_failed) __builtin_trap();
    if (cfg_settings_toml_text(settings_path, second) != written) __builtin_trap();
  }
  const std::string rewritten = cfg_controller_rewrite_text(text, "multitap", true);
  if (rewritten.find("multitap = true") == std::string::npos) __builtin_trap();
  return 0;
}
