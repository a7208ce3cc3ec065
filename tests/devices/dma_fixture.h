#pragma once
// A DMA controller wired to recording endpoints, guest RAM cleared, and the
// interrupt registers zeroed.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "devices/dma.h"

namespace dmatest {

constexpr uint32_t kDicr = 0x1F8010F4;
constexpr uint32_t kDpcr = 0x1F8010F0;
inline uint32_t madr(int n) {
  return 0x1F801080 + 16 * n;
}
inline uint32_t bcr(int n) {
  return 0x1F801084 + 16 * n;
}
inline uint32_t chcr(int n) {
  return 0x1F801088 + 16 * n;
}

// Everything the endpoints saw, and what they answer.
struct Endpoints {
  std::vector<std::pair<uint32_t, uint32_t>> gp0;  // {source address, word}
  uint32_t gpu_read_next = 0x1000;
  std::vector<uint32_t> spu_in;
  uint32_t spu_read_next = 0x5000;
  std::vector<uint32_t> mdec_in;
  uint32_t mdec_take_limit = 0xFFFFFFFF;  // words one mdec_dma_write call accepts
  bool mdec_in_ready = true;
  std::deque<uint32_t> mdec_out;
  bool mdec_busy = false;
  std::deque<uint32_t> cd_words;
  bool cd_ready = true;
  uint32_t cd_words_per_sector = 512;
  int32_t cd_lba = 1234;
  std::vector<std::string> events;  // notifications, in order
};
extern Endpoints g_ep;

uint32_t ram_read(uint32_t address);
void ram_write(uint32_t address, uint32_t value);

class DmaTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes MADR, BCR and then CHCR (the start) of channel n.
  static void start(int n, uint32_t madr_value, uint32_t bcr_value, uint32_t chcr_value);
};

}  // namespace dmatest
