// Memory-card images and their files: opening creates blank cards, a file of
// the wrong size is no card, writes mark the image dirty until a flush.
#include "devices/memcard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/test_support.h"

namespace {

std::vector<uint8_t> frame(uint32_t slot, uint32_t sector) {
  std::vector<uint8_t> f(128);
  EXPECT_EQ(memcard_read_frame(slot, sector, f.data()), 0);
  return f;
}

TEST(Memcard, OpeningAFolderCreatesTwoBlankCards) {
  qrtest::TempDir dir;
  const std::string cards = (dir / "a/b").string() + "/";
  memcard_open(cards.c_str(), nullptr);
  for (uint32_t slot = 0; slot < 2; ++slot) {
    EXPECT_EQ(memcard_present(slot), 1);
    const std::vector<uint8_t> file = qrtest::read_file(dir / ("a/b/card" + std::to_string(slot + 1) + ".mcd"));
    ASSERT_EQ(file.size(), kMemcardBytes);
    std::vector<uint8_t> blank(kMemcardBytes);
    memcard_format_blank(blank.data());
    EXPECT_EQ(file, blank);
  }
  // Header, a directory frame and a broken-sector frame each carry the
  // exclusive-or of their first 127 bytes last.
  for (uint32_t sector : {0u, 1u, 15u, 16u, 35u, 63u}) {
    const std::vector<uint8_t> f = frame(0, sector);
    uint8_t x = 0;
    for (int i = 0; i < 127; ++i) x ^= f[i];
    EXPECT_EQ(f[127], x) << sector;
  }
  EXPECT_EQ(frame(0, 0)[127], 0x0E);
  EXPECT_EQ(frame(0, 64), std::vector<uint8_t>(128, 0xFF));
  std::vector<uint8_t> out(128);
  EXPECT_EQ(memcard_read_frame(0, 1024, out.data()), -1);
  EXPECT_EQ(memcard_read_frame(2, 0, out.data()), -1);
}

TEST(Memcard, ExplicitPathsDisabledSlotsAndWrongSizes) {
  qrtest::TempDir dir;
  qrtest::write_text(dir / "short.mcd", std::string(131071, 'x'));
  const std::string shortp = (dir / "short.mcd").string();
  MemcardOpenRequest req{};
  req.slot[0] = {shortp.c_str(), 1};
  req.slot[1] = {nullptr, 0};
  memcard_open(dir.path().c_str(), &req);
  EXPECT_EQ(memcard_present(0), 0);
  EXPECT_EQ(memcard_present(1), 0);
  EXPECT_EQ(qrtest::read_file(dir / "short.mcd").size(), 131071u) << "left untouched";
  EXPECT_FALSE(std::filesystem::exists(dir / "card1.mcd"));
  EXPECT_FALSE(std::filesystem::exists(dir / "card2.mcd"));
  uint8_t buf[16];
  EXPECT_EQ(memcard_copy_out(0, 0, sizeof buf, buf), 0u);
}

TEST(Memcard, WritesAreDirtyUntilFlushedAndReloadFromTheFile) {
  qrtest::TempDir dir;
  memcard_open(dir.path().c_str(), nullptr);
  std::vector<uint8_t> data(128, 0x5A);
  ASSERT_EQ(memcard_write_frame(1, 100, data.data()), 0);
  int present = 0, dirty = 0;
  uint8_t magic[2] = {};
  const char* path = nullptr;
  ASSERT_EQ(memcard_get_status(1, &path, magic, &present, &dirty), 0);
  EXPECT_EQ(dirty, 1);
  EXPECT_EQ(magic[0], 'M');
  EXPECT_EQ(magic[1], 'C');
  EXPECT_EQ(std::string(path), (dir / "card2.mcd").string());
  EXPECT_EQ(qrtest::read_file(dir / "card2.mcd")[100 * 128], 0xFF) << "not on disk before the flush";
  memcard_flush_all();
  ASSERT_EQ(memcard_get_status(1, nullptr, nullptr, nullptr, &dirty), 0);
  EXPECT_EQ(dirty, 0);
  EXPECT_EQ(qrtest::read_file(dir / "card2.mcd")[100 * 128], 0x5A);
  memcard_open(dir.path().c_str(), nullptr);
  EXPECT_EQ(frame(1, 100), data);
  // A copy near the end is cut at the image's end.
  uint8_t out[64];
  EXPECT_EQ(memcard_copy_out(1, 0x1FFF0, sizeof out, out), 16u);
  EXPECT_EQ(memcard_copy_out(1, 0x20000, sizeof out, out), 0u);
}

}  // namespace
