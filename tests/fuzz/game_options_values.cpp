// fuzz-sources: config/game_options.cpp config/settings.cpp config/cfg_readers.cpp platform/user_file.cpp
// The game options values file lives in the user's writable-state folder and may
// be edited or damaged: any content must load without a crash, every accepted
// value must lie inside its option's bounds, the status object must stay inside
// any buffer it is given, and saving must produce a file that loads again.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/game_options.h"

// Guest memory as the options see it.
extern "C" uint8_t bus_read8(uint32_t address) {
  return static_cast<uint8_t>(address * 7);
}
// Applying saved values writes guest memory; the fuzzed file never reaches a guest.
extern "C" void bus_write8(uint32_t, uint8_t) {}

namespace {

const char* values_path() {
  static std::string path = [] {
    // A memory-backed folder when there is one: every run writes the file twice.
    char name[64];
    std::snprintf(name, sizeof name, "%s/qr-fuzz-options-XXXXXX", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    return std::string(name);
  }();
  static const bool cleanup = [] { return std::atexit([] { std::remove(path.c_str()); }) == 0; }();
  (void)cleanup;
  return path.c_str();
}

void load() {
  static const uint32_t addrs[] = {0x80010000, 0x00010002, 0xA0010004, 0x80010006};
  static const uint8_t sizes[] = {1, 2, 1, 2};
  static const char* const names[] = {"sound", "vibration", "long_option_name_cut_to_31_characters", nullptr};
  static const int32_t mins[] = {0, 1, INT32_MIN, -5};
  static const int32_t maxs[] = {3, 100, INT32_MAX, 5};
  game_options_load(values_path(), addrs, sizes, names, mins, maxs, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(values_path(), "wb");
  if (!f) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  load();

  static const int32_t mins[] = {0, 1, INT32_MIN, -5};
  static const int32_t maxs[] = {3, 100, INT32_MAX, 5};
  static const uint32_t addrs[] = {0x10000, 0x10002, 0x10004, 0x10006};
  for (int i = 0; i < 4; ++i) {
    const int32_t v = game_option_loaded_value(addrs[i], INT32_MIN + 1);
    if (v != INT32_MIN + 1 && (v < mins[i] || v > maxs[i])) __builtin_trap();
  }

  char big[3072];
  const int need = game_options_json(big, sizeof big);
  if (need < 0 || static_cast<size_t>(need) != std::strlen(big)) __builtin_trap();
  const size_t small_size = size ? data[0] % 200 : 0;
  char small[200];
  std::memset(small, 'x', sizeof small);
  const int small_need = game_options_json(small, small_size);
  if (small_size > 0 && std::strlen(small) >= small_size) __builtin_trap();
  if (small_size < sizeof small && small[small_size] != 'x') __builtin_trap();
  if (small_need < static_cast<int>(small_size ? std::strlen(small) : 0)) __builtin_trap();

  game_options_save();
  load();
  return 0;
}
