// Memory-card commands driven through the serial port with its wire timing:
// read, identify, write (right and wrong checksum), out-of-range sectors, the
// flag byte, and a good write reaching the card file before its status byte.
#include <gtest/gtest.h>

#include "devices/memcard.h"
#include "psx_runtime.h"
#include "sio_fixture.h"
#include "support/test_support.h"

using namespace sio_test;

namespace {

// Port 1 gets a card and port 2 stays empty, so one fixture covers a present and a missing card.
// The files live in a directory made for each test, which keeps the tests independent of one
// another.
class CardProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    MemcardOpenRequest req{};
    req.slot[0] = {nullptr, 1};
    req.slot[1] = {nullptr, 0};
    memcard_open(dir.path().c_str(), &req);
    sio_init();
  }

  static std::vector<uint8_t> read_cmd(uint16_t sector) {
    std::vector<uint8_t> b{0x81, 'R', 0x00, 0x00, uint8_t(sector >> 8), uint8_t(sector)};
    // The 140 bytes match read_reply: 10 header replies, 128 data bytes, the checksum and the end
    // status. After the sector number the bytes sent are zeros that merely clock the answer out.
    b.resize(140, 0x00);
    return b;
  }
  // With 128 data bytes this is 6 + 128 + 1 + 3 = 138 bytes. The three trailing zeros clock out
  // 5C, 5D and the status. The checksum is a parameter, so a test can send a wrong one.
  static std::vector<uint8_t> write_cmd(uint16_t sector, const std::vector<uint8_t>& data, uint8_t checksum) {
    std::vector<uint8_t> b{0x81, 'W', 0x00, 0x00, uint8_t(sector >> 8), uint8_t(sector)};
    b.insert(b.end(), data.begin(), data.end());
    b.push_back(checksum);
    b.insert(b.end(), {0x00, 0x00, 0x00});
    return b;
  }
  static uint8_t checksum(uint16_t sector, const std::vector<uint8_t>& data) {
    // The sum starts from both halves of the sector number, so data sent to the wrong sector fails
    // too. Sector 0x400 starts at 0x04 ^ 0x00 = 0x04.
    uint8_t x = uint8_t(sector >> 8) ^ uint8_t(sector);
    for (uint8_t v : data) x ^= v;
    return x;
  }
  static std::vector<uint8_t> blank_frame(uint16_t sector) {
    // Builds the expected frame from a freshly formatted image instead of the card under test. The
    // sector must lie inside the image, as the iterator arithmetic does not check it.
    std::vector<uint8_t> image(kMemcardBytes);
    memcard_format_blank(image.data());
    return {image.begin() + sector * 128, image.begin() + sector * 128 + 128};
  }
  std::vector<uint8_t> card_file() const { return qrtest::read_file(dir / "card1.mcd"); }

  qrtest::TempDir dir;
};

// Expected replies of a read: FF, flag, 5A, 5D, 00, 00, 5C, 5D, MSB, LSB, data, checksum, end.
std::vector<Reply> read_reply(uint8_t flag, uint16_t sector, const std::vector<uint8_t>& data, uint8_t sum,
                              uint8_t end) {
  std::vector<uint8_t> rx{0xFF, flag, 0x5A, 0x5D, 0x00, 0x00, 0x5C, 0x5D, uint8_t(sector >> 8), uint8_t(sector)};
  rx.insert(rx.end(), data.begin(), data.end());
  rx.push_back(sum);
  rx.push_back(end);
  return acked(rx);
}

TEST_F(CardProtocol, ReadOfABlankCardsHeaderAndOfSector0x400) {
  EXPECT_EQ(transact(0, read_cmd(0)), read_reply(0x08, 0, blank_frame(0), 0x00, 0x47))
      << "the header's own last byte makes the checksum 0";
  // 128 equal bytes cancel out under XOR, so the sum is that of the sector number alone: 0x00 ^
  // 0x40 = 0x40.
  EXPECT_EQ(transact(0, read_cmd(64)), read_reply(0x08, 64, std::vector<uint8_t>(128, 0xFF), 0x40, 0x47));
  // Sector 0x400 is out of range, yet the reply keeps its full length with FF data and a matching
  // sum. The final FF in place of 0x47 is what tells the game.
  EXPECT_EQ(transact(0, read_cmd(0x400)), read_reply(0x08, 0x400, std::vector<uint8_t>(128, 0xFF), 0x04, 0xFF));
  EXPECT_EQ(sio_card_busy(), 0);
}

TEST_F(CardProtocol, IdentifyAndUnknownCommands) {
  EXPECT_EQ(transact(0, {0x81, 'S', 0, 0, 0, 0, 0, 0}), acked({0xFF, 0x08, 0x5A, 0x5D, 0x04, 0x00, 0x00, 0x80}));
  EXPECT_EQ(transact(0, {0x81, 'X', 0}), (std::vector<Reply>{{0xFF, true}, {0xFF, false}, {0xFF, false}}));
  EXPECT_EQ(transact(1, {0x81, 'R'}), (std::vector<Reply>{{0xFF, false}, {0xFF, false}})) << "no card in port 2";
}

TEST_F(CardProtocol, GoodWriteIsOnDiskBeforeItsStatusByte) {
  std::vector<uint8_t> data(128);
  // 7 is odd, so the 128 values are all different and a shifted or repeated byte would show.
  for (int i = 0; i < 128; ++i) data[i] = uint8_t(i * 7 + 3);
  const std::vector<uint8_t> bytes = write_cmd(200, data, checksum(200, data));
  select(0);
  std::vector<Reply> got;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Every byte but the last has been sent here, so the file must already hold the frame before
    // the status is asked for.
    if (i + 1 == bytes.size()) {
      const std::vector<uint8_t> file = card_file();
      EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 200 * 128)) << "on disk before the status";
      EXPECT_FALSE(std::filesystem::exists(dir / "card1.mcd.tmp"));
    }
    got.push_back(send(bytes[i]));
  }
  deselect();
  std::vector<uint8_t> rx{0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x00, 200};
  // Each reply lags by a byte: 200 arrives while the first data byte goes out. The other 127 data
  // bytes and the checksum are answered with 0x00.
  rx.insert(rx.end(), 127, 0x00);
  rx.insert(rx.end(), {0x00, 0x5C, 0x5D, 0x47});
  EXPECT_EQ(got, acked(rx));
  // Starts at 1 so that a call which leaves the variable alone fails the check.
  int dirty = 1;
  memcard_get_status(0, nullptr, nullptr, nullptr, &dirty);
  EXPECT_EQ(dirty, 0);
  EXPECT_EQ(transact(0, read_cmd(200)), read_reply(0x00, 200, data, checksum(200, data), 0x47))
      << "the flag byte is 0 after the first completed write";
}

TEST_F(CardProtocol, WrongChecksumAndOutOfRangeWritesStoreNothing) {
  const std::vector<uint8_t> before = card_file();
  const std::vector<uint8_t> data(128, 0x5A);
  // The 128 equal bytes cancel, so the right sum is 5 and 4 is sent. The answer is 0x4E, 'N'.
  EXPECT_EQ(transact(0, write_cmd(5, data, checksum(5, data) ^ 1)).back(), (Reply{0x4E, false}));
  // The checksum is right here, so the FF status comes from the sector number alone.
  EXPECT_EQ(transact(0, write_cmd(0x400, data, checksum(0x400, data))).back(), (Reply{0xFF, false}));
  EXPECT_EQ(card_file(), before);
  EXPECT_EQ(transact(0, read_cmd(5)), read_reply(0x00, 5, blank_frame(5), checksum(5, blank_frame(5)), 0x47))
      << "image unchanged; a refused write still clears the flag byte";
}

// A write the card file cannot take is not a save the game may trust: it
// hears the bad-sector status, never 'G', and the image stays dirty for the
// next flush.
TEST_F(CardProtocol, FailedFlushAnswersABadSectorAndKeepsTheImageDirtyForRetry) {
  // A directory under the temporary file's name keeps the flush from creating that file, which
  // makes the write to disk fail.
  std::filesystem::create_directories(dir / "card1.mcd.tmp");
  const std::vector<uint8_t> data(128, 0x11);
  testing::internal::CaptureStderr();
  EXPECT_EQ(transact(0, write_cmd(70, data, checksum(70, data))).back(), (Reply{0xFF, false}));
  testing::internal::GetCapturedStderr();
  int dirty = 0;
  memcard_get_status(0, nullptr, nullptr, nullptr, &dirty);
  EXPECT_EQ(dirty, 1);
  EXPECT_EQ(card_file()[70 * 128], 0xFF) << "the old card is whole";
  std::filesystem::remove(dir / "card1.mcd.tmp");
  // The data is not sent again: the flush has to find it in the image kept from the failed write.
  memcard_flush_all();
  EXPECT_EQ(card_file()[70 * 128], 0x11);
  // With the way clear a write is 'G' again.
  EXPECT_EQ(transact(0, write_cmd(71, data, checksum(71, data))).back(), (Reply{0x47, false}));
}

TEST_F(CardProtocol, TwoCommandsInOneSelectionAndDeselectEndingOne) {
  std::vector<uint8_t> bytes = read_cmd(1);
  const std::vector<uint8_t> ident{0x81, 'S', 0, 0, 0, 0, 0, 0};
  bytes.insert(bytes.end(), ident.begin(), ident.end());
  const std::vector<Reply> got = transact(0, bytes);
  // The read ends without an ACK but the port stays selected, so the following 0x81 must open a
  // new command. The last 8 replies belong to the identify command.
  EXPECT_EQ(std::vector<Reply>(got.end() - 8, got.end()), acked({0xFF, 0x08, 0x5A, 0x5D, 0x04, 0x00, 0x00, 0x80}));
  // A command cut short keeps the card busy until the port is deselected.
  select(0);
  send(0x81);
  send('R');
  EXPECT_EQ(sio_card_busy(), 1);
  EXPECT_EQ(sio_card_hold_active(), 1);
  // The hold lasts while the card keeps talking, at most 5,644,800 cycles of silence.
  g_guest_cycles += 5644799;
  EXPECT_EQ(sio_card_hold_active(), 1);
  g_guest_cycles += 1;
  EXPECT_EQ(sio_card_hold_active(), 0);
  send(0);
  EXPECT_EQ(sio_card_hold_active(), 1) << "a new exchange re-arms it";
  deselect();
  EXPECT_EQ(sio_card_busy(), 0);
  EXPECT_EQ(sio_card_hold_active(), 0);
  EXPECT_EQ(transact(0, read_cmd(1)).front(), (Reply{0xFF, true})) << "a new command starts cleanly";
}

}  // namespace
