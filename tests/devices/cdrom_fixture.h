#pragma once
// A CD-ROM controller on a hand-made disc, driven through its registers with
// the guest clock stepped the way the event scheduler steps it; the SPU's
// CD-audio ring and the save-state disc token are recording fakes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "devices/cdrom.h"
#include "support/test_support.h"

namespace cdtest {

namespace fs = std::filesystem;

struct Recorded {
  std::vector<uint32_t> pushes;  // frame count of each cdda_ring_push
  std::vector<int16_t> frames;   // every frame pushed, interleaved
  int resets = 0;
  std::vector<int> tokens;
  std::vector<std::array<uint32_t, 3>> audio_events;
  int dma_active = 0;
};
extern Recorded g_rec;

// Subheader and payload of one Mode 2 sector of a made-up disc.
struct SectorSpec {
  uint8_t file = 0, channel = 0, submode = 0x08, coding = 0;
  std::function<uint8_t(uint32_t lba, uint32_t i)> byte;  // payload byte i (2324 of them); default pattern
};
using SectorFn = std::function<SectorSpec(uint32_t lba)>;

// Payload byte of a plain data sector: depends on the LBA and the offset.
inline uint8_t data_byte(uint32_t lba, uint32_t i) {
  return uint8_t(lba * 7 + i * 13 + (i >> 8));
}

// Writes a raw 2352-byte-sector Mode 2 image.
void write_mode2_image(const fs::path& path, uint32_t sectors, const SectorFn& fn = nullptr);
// Writes 16-bit stereo PCM sectors where sample value = f(sector, frame, channel).
void write_audio_image(const fs::path& path, uint32_t sectors,
                       const std::function<int16_t(uint32_t, uint32_t, int)>& f);

class CdromTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens a 40-sector data disc (or the given image) and resets the drive.
  void insert(const fs::path& image);
  fs::path data_disc(uint32_t sectors = 40, const SectorFn& fn = nullptr);

  // Register access.
  static void write_reg(uint32_t reg, uint32_t index, uint8_t value);
  static uint8_t read_reg(uint32_t reg, uint32_t index);
  static void command(uint8_t cmd, std::vector<uint8_t> params = {});
  static std::vector<uint8_t> response();
  static int irq_type();
  static void ack(uint8_t bits = 0x1F);
  static bool line_raised();
  static void clear_line();

  // Steps the clock by n cycles in scheduler-sized chunks.
  static void run(uint64_t n);
  // Steps until the CPU line is raised; false after `limit` cycles.
  static bool run_until_irq(uint64_t limit = 100000000);
  // Issues a command and waits for its first interrupt; returns type and bytes.
  std::pair<int, std::vector<uint8_t>> exec(uint8_t cmd, std::vector<uint8_t> params = {});
  // Waits for the next interrupt; returns type and bytes, then acknowledges.
  std::pair<int, std::vector<uint8_t>> next_irq(uint64_t limit = 100000000);
  static uint64_t now();

  qrtest::TempDir dir_;
};

}  // namespace cdtest
