#pragma once
// A powered-on machine with recognisable contents in RAM, VRAM, SPU RAM and
// the CPU registers, and a small editor for state streams (split into
// sections, change them, join them again).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "include/psx_runtime.h"

namespace qrtest {

inline constexpr uint32_t kBios = 0x12345678u;
inline constexpr uint32_t kEntry = 0x80010000u;

struct EditableSection {
  uint32_t tag;
  uint32_t compressed;
  std::vector<uint8_t> payload;
};

struct EditableStream {
  std::vector<uint8_t> header;  // 36 bytes
  std::vector<EditableSection> sections;

  static EditableStream split(const uint8_t* blob, size_t size);
  std::vector<uint8_t> join(bool fix_count = true) const;
  EditableSection* find(uint32_t tag);
  void erase(uint32_t tag);
  uint32_t header_word(int index) const;
  void set_header_word(int index, uint32_t value);
};

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Puts a pattern (seeded) into RAM, scratchpad, VRAM, SPU RAM, registers.
  void scramble(uint32_t seed);
  // The machine as a fast stream (compared byte for byte).
  std::vector<uint8_t> fast_image();
  std::vector<uint8_t> compressed_image();
  bool load(const std::vector<uint8_t>& blob);

  CpuContext ctx{};
};

}  // namespace qrtest
