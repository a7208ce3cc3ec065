// The serial port's save-state blob: a round trip mid-transaction, the three
// older layouts with their defaults, and damaged blobs refused unchanged.
#include <gtest/gtest.h>

#include <cstring>

#include "devices/memcard.h"
#include "sio_fixture.h"
#include "support/test_support.h"

using namespace sio_test;

namespace {

// Comparing two of these blobs byte for byte is how the tests below show that the port's state is
// the same.
std::vector<uint8_t> save() {
  std::vector<uint8_t> b(sio_state_size());
  EXPECT_EQ(sio_state_save(b.data()), 1);
  return b;
}

std::vector<uint8_t> rx_of(const std::vector<Reply>& r) {
  std::vector<uint8_t> out;
  for (const Reply& x : r) out.push_back(x.rx);
  return out;
}

// Sends 0x43 with parameter 1 to enter config mode or 0 to leave it. The mode counts from the next
// transaction on.
void config(uint32_t port, bool on) {
  transact(port, {0x01, 0x43, 0x00, uint8_t(on ? 1 : 0), 0, 0, 0, 0, 0});
}

class SioState : public ::testing::Test {
 protected:
  void SetUp() override {
    MemcardOpenRequest req{};
    req.slot[0] = {nullptr, 1};
    req.slot[1] = {nullptr, 1};
    memcard_open(dir.path().c_str(), &req);
    std::vector<uint8_t> frame(128);
    // Byte i of sector 5 is 0xC0 ^ i, so a value read back tells its position in the frame.
    for (int i = 0; i < 128; ++i) frame[i] = uint8_t(0xC0 ^ i);
    memcard_write_frame(0, 5, frame.data());
    sio_init();
    pad_set_attached(0, 1);
    pad_set_attached(1, 1);
  }
  qrtest::TempDir dir;
};

TEST_F(SioState, RoundTripMidCardReadWithAByteOnTheWire) {
  EXPECT_EQ(sio_state_size(), 565u);
  pad_set_analog_mode(1, 1, 0x10, 0x20, 0x30, 0x40);
  config(1, true);
  transact(1, {0x01, 0x4D, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
  // Leaves a type change waiting for slot 0, so the blob holds a pending type as well.
  pad_queue_type(0, 1);
  // A read of sector 5 stopped in its data, one byte shifting.
  select(0);
  std::vector<Reply> first;
  // Twelve bytes take the read through its 10 header replies and data bytes 0 and 1. The byte
  // written next fetches data byte 2.
  for (uint8_t b : std::vector<uint8_t>{0x81, 'R', 0, 0, 0x00, 0x05, 0, 0, 0, 0, 0, 0}) first.push_back(send(b));
  sio_write(kData, 0x00);
  // 500 of the 1,088 cycles pass before the save, so 588 remain and the blob must carry the
  // remaining time.
  sio_event_service(500);
  const std::vector<uint8_t> blob = save();

  // What the uninterrupted run gives next.
  auto rest = [] {
    std::vector<uint8_t> rx;
    // Finishes the byte on the wire, then its ACK. The lambda runs once before and once after the
    // load, so both runs use the same steps.
    sio_event_service(588 + 170);
    rx.push_back(sio_get_rx());
    sio_write(kCtrl, sio_get_ctrl() | 0x10);
    // After 13 of 140 bytes, 127 remain: 125 data bytes, the checksum and the status. The 128th
    // goes one past the end of the command.
    for (int i = 0; i < 128; ++i) rx.push_back(send(0).rx);
    deselect();
    return rx;
  };
  const std::vector<uint8_t> expected = rest();
  // Data byte 2 is 0xC0 ^ 2 = 0xC2.
  EXPECT_EQ(expected[0], 0xC2) << "the third data byte was on the wire";

  // The port is reset first, so the position in the read can come from nowhere but the blob.
  sio_init();
  pad_set_buttons(0, 0);
  ASSERT_EQ(sio_state_load(blob.data(), blob.size()), 1);
  EXPECT_EQ(save(), blob);
  EXPECT_EQ(sio_card_busy(), 1);
  EXPECT_EQ(rest(), expected);
  EXPECT_EQ(rx_of(transact(1, {0x01, 0x42, 0x00})), (std::vector<uint8_t>{0xFF, 0xF3, 0x5A})) << "config mode kept";

  uint32_t bounds[8] = {};
  EXPECT_EQ(sio_state_export(bounds, 8), 5u);
  // Each number is where a section of the blob ends, and the last equals the full size. The
  // offsets in the damage table below depend on these bounds.
  EXPECT_EQ(std::vector<uint32_t>(bounds, bounds + 5), (std::vector<uint32_t>{10, 38, 475, 533, 565}));
}

TEST_F(SioState, OlderLayoutsLoadWithTheirDefaults) {
  // Slot 0: a JogCon that last reported rotation 0x10, with a rumble map and motors.
  pad_set_type(0, 2, 0x90, 0x80, 0x80, 0x80);
  config(0, true);
  // The first map entry is 1, so the first motor byte of a poll goes to the large motor. That is
  // why the poll below yields 0x20 and not 0x7F.
  transact(0, {0x01, 0x4D, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
  transact(0, {0x01, 0x44, 0x00, 0x01, 0x03, 0, 0, 0, 0});  // analog (JogCon) locked
  config(0, false);
  transact(0, {0x01, 0x42, 0x00, 0x20, 0x7F, 0, 0, 0, 0});
  uint8_t small = 0, large = 0;
  pad_get_rumble(0, &small, &large);
  ASSERT_EQ(large, 0x20) << "map byte 1 is the large motor (map byte 0 the JogCon's force)";
  // Slot 1: digital, but analog mode would select the JogCon.
  pad_set_type(1, 2, 0x80, 0x80, 0x80, 0x80);
  pad_set_type(1, 0, 0x80, 0x80, 0x80, 0x80);
  const std::vector<uint8_t> blob = save();

  // An older layout is a prefix of the current one, so a shorter size is enough to imitate it. The
  // probes below change the port, which is why a load comes before each of them.
  auto load = [&](size_t size) {
    sio_init();
    pad_set_attached(0, 1);
    ASSERT_EQ(sio_state_check(blob.data(), size), 1) << size;
    ASSERT_EQ(sio_state_load(blob.data(), size), 1) << size;
  };
  // Sticks are the host's, not the blob's: the wheel stays where it was.
  auto jog_direction = [] {
    pad_set_sticks(0, 0x90, 0x80, 0x80, 0x80);
    return rx_of(transact(0, {0x01, 0x42, 0x00, 0, 0, 0, 0, 0, 0}))[7] & 0x0F;
  };
  // Asks for analog mode by command on slot 1 and returns the type the port picked: 2 if the
  // JogCon choice was kept, 1 if not.
  auto analog_selects = [] {
    config(1, true);
    transact(1, {0x01, 0x44, 0x00, 0x01, 0x02, 0, 0, 0, 0});
    return pad_get_type(1);
  };

  load(565);
  EXPECT_EQ(pad_get_mode_locked(0), 1);
  EXPECT_EQ(analog_selects(), 2);
  load(565);
  EXPECT_EQ(jog_direction(), 0) << "the last rotation came along";

  load(561);
  EXPECT_EQ(pad_get_mode_locked(0), 0);
  EXPECT_EQ(analog_selects(), 1) << "preferred type 2 only for a JogCon slot";
  load(561);
  pad_get_rumble(0, &small, &large);
  EXPECT_EQ(large, 0x20);

  load(557);
  EXPECT_EQ(jog_direction(), 1) << "JogCon values start at 0";
  load(557);
  pad_get_rumble(0, &small, &large);
  EXPECT_EQ(large, 0x20) << "the motors are in a 557-byte blob";

  load(541);
  pad_get_rumble(0, &small, &large);
  EXPECT_EQ(large, 0);
  config(0, true);
  // The reply shows the map held before this command, so 00 01 is what the short load filled in,
  // although the command sends the same values.
  EXPECT_EQ(rx_of(transact(0, {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF})),
            (std::vector<uint8_t>{0xFF, 0xF3, 0x5A, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}))
      << "the default rumble map";
}

TEST_F(SioState, DamagedBlobsAreRefusedAndThePortKeepsItsState) {
  // A card command is left half done so that the state differs from a fresh port. A refused load
  // that reset anything would then show up in the comparison.
  select(0);
  send(0x81);
  send('S');
  pad_set_buttons(1, 0x0F0F);
  const std::vector<uint8_t> good = save();
  struct Case {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  // Each row damages one place in a fresh copy of the good blob. Wider fields are stored low byte
  // first, so {0, 0, 0, 0x80} is 0x80000000.
  const Case cases[] = {
      {"pad type 4", 10, {4}},
      {"pad transaction port 2", 17, {2, 0, 0, 0}},
      {"pad transaction state 3", 13, {3, 0, 0, 0}},
      {"reply index past its length", 29, {4, 5}},
      {"reply length 9", 29, {9, 0}},
      {"pending type 4", 34, {4, 0}},
      {"live card state 23", 38, {23, 0, 0, 0}},
      {"card slot 2", 42, {2, 0, 0, 0}},
      {"live card index 129", 179, {129, 0, 0, 0}},
      {"parked card state 23", 185, {23, 0, 0, 0}},
      {"parked card index 129", 322, {129, 0, 0, 0}},
      {"second parked card index huge", 465, {0, 0, 0, 0x80}},
      {"device 3", 471, {3, 0, 0, 0}},
      {"bus owner 4", 513, {4, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    std::memcpy(bad.data() + c.offset, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(sio_state_load(bad.data(), bad.size()), 0) << c.what;
    EXPECT_EQ(save(), good) << c.what;
  }
  // Sizes next to the accepted 541 and 565 must fail, which rules out a plain minimum check.
  for (size_t size : {0u, 540u, 542u, 564u, 566u}) {
    // One spare byte keeps the pointer valid for size 0, so that case tests the size and not a
    // null pointer.
    std::vector<uint8_t> b(size + 1);
    EXPECT_EQ(sio_state_check(b.data(), size), 0) << size;
    EXPECT_EQ(sio_state_load(b.data(), size), 0) << size;
  }
  EXPECT_EQ(sio_state_load(nullptr, 565), 0);
  EXPECT_EQ(save(), good);
  // A blob at the limits is taken: index 128 and reply index equal to the length.
  std::vector<uint8_t> edge = good;
  // These are the largest accepted values; the table above refuses 129 for the same index and 9
  // for the length.
  edge[179] = 128;
  edge[29] = 8;
  edge[30] = 8;
  EXPECT_EQ(sio_state_load(edge.data(), edge.size()), 1);
}

// The fuzz seeds are written from the layout table independently of the code:
// a freshly powered-on port with pad 1 attached saves exactly the first one.
TEST_F(SioState, LayoutMatchesTheFuzzSeeds) {
  const std::filesystem::path seeds = std::filesystem::path(QR_SOURCE_DIR) / "tests/fuzz/seeds/sio_state_load";
  // SetUp attached both pads, so the port starts over and gets pad 1 alone before the comparison.
  sio_init();
  pad_set_attached(0, 1);
  EXPECT_EQ(save(), qrtest::read_file(seeds / "fresh.bin"));
  // The seeds load one on top of another without a reset, so the busy check below sees the state
  // of the last one.
  for (const char* name : {"card_read_mid.bin", "card_read_mid_561.bin", "card_read_mid_557.bin",
                           "card_read_mid_541.bin", "pad_mid_jogcon.bin"}) {
    const std::vector<uint8_t> b = qrtest::read_file(seeds / name);
    EXPECT_EQ(sio_state_load(b.data(), b.size()), 1) << name;
  }
  EXPECT_EQ(sio_card_busy(), 1) << "the JogCon seed parks a card read";
  const std::vector<uint8_t> bad = qrtest::read_file(seeds / "bad_card_index.bin");
  EXPECT_EQ(sio_state_load(bad.data(), bad.size()), 0);
}

}  // namespace
