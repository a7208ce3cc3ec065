// Memory-card images and their files: opening creates blank cards, a file of
// the wrong size is no card, writes mark the image dirty until a flush.
#include "devices/memcard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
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

// The temporary a run killed in a flush left beside a card goes at the next
// open; a link or a folder under that name is not the program's and stays.
TEST(Memcard, StaleTemporariesOfAKilledFlushAreRemovedAtOpen) {
  qrtest::TempDir dir;
  qrtest::write_text(dir / "card1.mcd.tmp", "half a card");
  qrtest::write_text(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", dir / "card2.mcd.tmp");
  memcard_open(dir.path().c_str(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir / "card1.mcd.tmp"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "card2.mcd.tmp"));
  const std::vector<uint8_t> victim = qrtest::read_file(dir / "victim");
  EXPECT_EQ(std::string(victim.begin(), victim.end()), "keep");
  EXPECT_EQ(memcard_present(0), 1);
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

// Cards that cannot be used say why, once, and nothing of the user's is lost:
// special files are never opened for a blocking read, a part of a card stays
// as it is, and so does an empty file: only a missing card is made blank.
TEST(Memcard, UnusableCardFilesAreLeftOutWithTheirReason) {
  qrtest::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.mcd").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.mcd");
  qrtest::write_text(dir / "big.mcd", std::string(kMemcardBytes + 1, 'x'));
  qrtest::write_text(dir / "half.mcd", std::string(kMemcardBytes / 2, 'x'));
  qrtest::write_text(dir / "empty.mcd", "");
  const struct {
    const char* file;
    int present;
    const char* message;  // empty: no line at all
  } cases[] = {
      {"fifo.mcd", 0, "it is not a regular file"},
      {"zero.mcd", 0, "it is not a regular file"},
      {"big.mcd", 0, "it is 131073 bytes, more than the 131072 bytes such a file can hold"},
      {"half.mcd", 0, "is 65536 bytes, not a whole card of 131072 bytes"},
      {"empty.mcd", 0, "is 0 bytes, not a whole card of 131072 bytes"},
  };
  for (const auto& c : cases) {
    const std::string path = (dir / c.file).string();
    MemcardOpenRequest req{};
    req.slot[0] = {path.c_str(), 1};
    req.slot[1] = {nullptr, 0};
    testing::internal::CaptureStderr();
    memcard_open(dir.path().c_str(), &req);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(memcard_present(0), c.present) << c.file;
    if (*c.message) {
      EXPECT_NE(err.find("quillrune: memory card left out: "), std::string::npos) << err;
      EXPECT_NE(err.find(path), std::string::npos) << err;
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "") << c.file;
    }
  }
  EXPECT_EQ(qrtest::read_file(dir / "half.mcd").size(), kMemcardBytes / 2) << "left untouched";
  EXPECT_EQ(qrtest::read_file(dir / "empty.mcd").size(), 0u) << "left untouched";
}

// A flush that cannot complete (here the temporary beside the card cannot be
// made) leaves the previous card whole, keeps the image dirty and says so once.
TEST(Memcard, FailedFlushKeepsTheCardWholeAndIsReportedOnce) {
  qrtest::TempDir dir;
  memcard_open(dir.path().c_str(), nullptr);
  const std::vector<uint8_t> before = qrtest::read_file(dir / "card1.mcd");
  std::filesystem::create_directories(dir / "card1.mcd.tmp");
  std::vector<uint8_t> data(128, 0x5A);
  ASSERT_EQ(memcard_write_frame(0, 100, data.data()), 0);
  testing::internal::CaptureStderr();
  memcard_flush_all();
  memcard_flush_all();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "quillrune: cannot write memory card " + (dir / "card1.mcd").string() + ": Is a directory\n");
  EXPECT_EQ(qrtest::read_file(dir / "card1.mcd"), before);
  int dirty = 0;
  ASSERT_EQ(memcard_get_status(0, nullptr, nullptr, nullptr, &dirty), 0);
  EXPECT_EQ(dirty, 1);
  // Once the way is clear the next flush writes it.
  std::filesystem::remove(dir / "card1.mcd.tmp");
  memcard_flush_all();
  EXPECT_EQ(qrtest::read_file(dir / "card1.mcd")[100 * 128], 0x5A);
}

// The card-file operations beside opening: every write lands whole through a
// temporary, and a reload leaves anything that is not a whole card alone.
TEST(Memcard, FileOperationsPublishWholeCardsAndReloadSafely) {
  qrtest::TempDir dir;
  std::vector<uint8_t> blank(kMemcardBytes);
  memcard_format_blank(blank.data());
  EXPECT_EQ(memcard_write_blank_file((dir / "blank.mcd").c_str()), 0);
  EXPECT_EQ(qrtest::read_file(dir / "blank.mcd"), blank);
  EXPECT_EQ(memcard_write_blank_file(""), -1);

  memcard_open(dir.path().c_str(), nullptr);
  std::vector<uint8_t> image = blank;
  image[3 * 128] = 0x51;  // directory frame 3 in use
  ASSERT_EQ(memcard_replace_image(0, image.data()), 0);
  EXPECT_EQ(qrtest::read_file(dir / "card1.mcd"), image);
  MemcardProbe probe{};
  ASSERT_EQ(memcard_probe_file((dir / "card1.mcd").c_str(), &probe), 0);
  EXPECT_EQ(probe.exists, 1u);
  EXPECT_EQ(probe.header_valid, 1u);
  EXPECT_EQ(probe.bytes_read, kMemcardBytes);
  EXPECT_EQ(probe.entries, 15u);
  EXPECT_EQ(probe.in_use[2], 1);
  EXPECT_EQ(probe.used_count, 1);
  EXPECT_NE(probe.mtime, 0);
  ASSERT_EQ(memcard_probe_file((dir / "none.mcd").c_str(), &probe), 0);
  EXPECT_EQ(probe.exists, 0u);
  EXPECT_EQ(memcard_probe_file("x", nullptr), -1);

  ASSERT_EQ(memcard_create_in_dir((dir / "copy").c_str()), 0);
  EXPECT_EQ(qrtest::read_file(dir / "copy/card1.mcd"), image);
  EXPECT_EQ(qrtest::read_file(dir / "copy/card2.mcd"), blank);
  for (const auto& e : std::filesystem::directory_iterator(dir / "copy"))
    EXPECT_EQ(e.path().extension(), ".mcd") << "no temporary left: " << e.path();

  // A reload takes whole cards and leaves the rest absent and untouched.
  qrtest::write_text(dir / "copy/card2.mcd", "short");
  testing::internal::CaptureStderr();
  memcard_read_file();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(memcard_present(0), 1);
  EXPECT_EQ(memcard_present(1), 0);
  EXPECT_NE(err.find("card2.mcd is 5 bytes"), std::string::npos) << err;
  EXPECT_EQ(qrtest::read_file(dir / "copy/card2.mcd").size(), 5u);
  std::vector<uint8_t> out(kMemcardBytes);
  EXPECT_EQ(memcard_copy_image(0, out.data()), 0);
  EXPECT_EQ(out, image);
  EXPECT_EQ(memcard_copy_image(1, out.data()), -1);

  EXPECT_EQ(memcard_set_path(0, ""), 0);
  EXPECT_EQ(memcard_present(0), 0);
  EXPECT_EQ(memcard_replace_image(0, image.data()), -1) << "no path";
  EXPECT_EQ(memcard_set_path(0, (dir / "new/sub/card.mcd").c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "new/sub"));
}

}  // namespace
