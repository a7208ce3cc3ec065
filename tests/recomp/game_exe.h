#pragma once
// What the recompiler's game.toml tests share: a small PS-X EXE of given code
// words and the text of a file it wrote.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace recomptest {

inline std::string text(const std::filesystem::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

// A PS-X EXE loaded and entered at 0x80010000 whose 2048-byte text begins
// with `code`.
inline void write_game_exe(const std::filesystem::path& path, const std::vector<uint32_t>& code) {
  std::vector<uint8_t> file(2048 + 2048, 0);
  std::memcpy(file.data(), "PS-X EXE", 8);
  auto put = [&](size_t off, uint32_t v) { std::memcpy(file.data() + off, &v, 4); };
  put(0x10, 0x80010000u);
  put(0x18, 0x80010000u);
  put(0x1C, 2048);
  std::memcpy(file.data() + 2048, code.data(), code.size() * 4);
  qrtest::write_file(path, file.data(), file.size());
}

}  // namespace recomptest
