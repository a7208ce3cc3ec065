// The stock BIOS's pad and memory-card services through the serial port:
// a guest program reads both pads through InitPad/StartPad and drives card 1
// through the card sector services and the "bu00:" file calls, interpreted
// and through the generated BIOS module; the card file shows what it wrote.
#include <cstring>
#include <string>
#include <vector>

#include "bios/test_programs/bios_svc_dev.h"
#include "devices/memcard.h"
#include "devices/sio.h"
#include "guest/tests/old_pad/old_pad.h"
#include "overlay/biosmod.h"
#include "tests/bios/bios_fixture.h"

namespace {

using biostest::backend;

// Pad 1 digital with Cross held, pad 2 analog, card 1 blank in the test's
// folder, no card 2: the program reads the pads through InitPad/StartPad and
// drives card 1 through the card services and the "bu00:" file calls.
class BiosDevices : public biostest::BiosServiceMachine {
 protected:
  void SetUp() override {
    BiosServiceMachine::SetUp();
    sio_init();
    pad_set_attached(0, 1);
    pad_set_buttons(0, 0xBFFF);
    pad_set_attached(1, 1);
    pad_set_analog_mode(1, 1, 0x30, 0x40, 0x10, 0x20);
    pad_set_buttons(1, 0xFFFE);
    card_path = (dir / "card1.mcd").string();
    const MemcardOpenRequest req{{{card_path.c_str(), 1}, {nullptr, 0}}};
    memcard_open(dir.path().string().c_str(), &req);
    ASSERT_EQ(memcard_present(0), 1);
    ASSERT_EQ(memcard_present(1), 0);
  }
  void TearDown() override {
    sio_init();
    memcard_open(nullptr, nullptr);
    BiosServiceMachine::TearDown();
  }

  // The card file as the program left it: its raw sector, two card files
  // (the first erased again) and the rest of the blank format.
  void expect_card_file() {
    std::vector<uint8_t> card = qrtest::read_file(card_path);
    ASSERT_EQ(card.size(), kMemcardBytes);
    std::vector<uint8_t> want(kMemcardBytes);
    memcard_format_blank(want.data());
    auto frame = [&](std::vector<uint8_t>& img, uint32_t n) { return img.data() + 128 * n; };
    for (int i = 0; i < 128; ++i) EXPECT_EQ(frame(card, CARD_TEST_SECTOR)[i], static_cast<uint8_t>(i * 7 + 3)) << i;
    std::memcpy(frame(want, CARD_TEST_SECTOR), frame(card, CARD_TEST_SECTOR), 128);
    // Directory: block 1 free again, blocks 2 and 3 the two-block file.
    const uint8_t* d2 = frame(card, 2);
    EXPECT_EQ(d2[0], 0x51);
    EXPECT_EQ(d2[4] | d2[5] << 8 | d2[6] << 16, 16384);
    EXPECT_EQ(d2[8] | d2[9] << 8, 2) << "next block 3";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d2 + 10)), "QRSAVE2");
    const uint8_t* d3 = frame(card, 3);
    EXPECT_EQ(d3[0], 0x53);
    EXPECT_EQ(d3[8] | d3[9] << 8, 0xFFFF);
    for (uint32_t n : {2u, 3u}) {
      uint8_t x = 0;
      for (int i = 0; i < 127; ++i) x ^= frame(card, n)[i];
      EXPECT_EQ(frame(card, n)[127], x) << "directory frame " << n << " checksum";
      std::memcpy(frame(want, n), frame(card, n), 128);
    }
    // The file's data: 300 bytes across blocks 2 and 3, 10 at its end.
    for (uint32_t f = 2 * 64; f < 4 * 64; ++f) std::memcpy(frame(want, f), frame(card, f), 128);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(card[2 * 8192 + 8092 + i], static_cast<uint8_t>(i ^ 0x5A)) << i;
    // Block 1 (the erased file's data) keeps what was written there.
    for (uint32_t f = 64; f < 128; ++f) std::memcpy(frame(want, f), frame(card, f), 128);
    EXPECT_TRUE(card == want) << "the rest of the card is the blank format";
  }

  // The older pad calls: B0 0x15 refuses a type it does not know, starts
  // both pads for another, and the VBlank service leaves at the destination
  // the pads' own active-low bits (a 0 bit per button held, pad 1 in the low
  // halfword), whose inverse B0 0x16 answers. InitPad takes the pads back.
  // `held` is what B0 0x16 answers for the pads of the fixture.
  static void expect_old_pad_results(uint32_t held = 0x01000040u) {
    uint32_t r[OLD_PAD_R_COUNT];
    for (uint32_t i = 0; i < OLD_PAD_R_COUNT; ++i) r[i] = word(OLD_PAD_RESULTS + 4 * i);
    ASSERT_EQ(r[OLD_PAD_R_DONE], OLD_PAD_DONE_MAGIC);
    EXPECT_EQ(r[OLD_PAD_R_BAD_TYPE], 0u);
    EXPECT_EQ(r[OLD_PAD_R_INIT], 1u);
    EXPECT_EQ(r[OLD_PAD_R_WAITED], 1u) << "the word the VBlank service stores is never 0";
    EXPECT_EQ(r[OLD_PAD_R_DEST], ~held) << std::hex << r[OLD_PAD_R_DEST];
    EXPECT_EQ(r[OLD_PAD_R_GET], held) << std::hex << r[OLD_PAD_R_GET];
    EXPECT_EQ(r[OLD_PAD_R_STOPPED_GET], 0u);
  }

  std::string card_path;
};

TEST_F(BiosDevices, PadAndCardServicesThroughTheSerialPort) {
  boot("bios_svc_dev.exe");
  expect_all_checks_held();
  for (uint32_t fn : {0xB012u, 0xB013u, 0xB014u, 0xB05Bu, 0xB04Au, 0xB04Bu, 0xB04Cu, 0xB04Eu, 0xB04Fu, 0xB050u, 0xA070u,
                      0xB042u, 0xB043u, 0xB045u})
    EXPECT_GT(calls_of(fn), 0u) << std::hex << fn;
  expect_card_file();
}

TEST_F(BiosDevices, OlderPadCallsStartBothPadsAndReadTheirButtons) {
  boot("old_pad.exe");
  expect_old_pad_results();
  EXPECT_EQ(calls_of(0xB015), 2u);
  EXPECT_GT(calls_of(0xB016), 0u);
}

// Nothing held on pad 1 and no pad 2: the destination word is all ones, so
// a program waiting for it to become non-zero goes on.
TEST_F(BiosDevices, OlderPadCallStoresAllOnesWhileNothingIsHeld) {
  pad_set_buttons(0, 0xFFFF);
  pad_set_attached(1, 0);
  boot("old_pad.exe");
  expect_old_pad_results(0);
}

// The same program with the BIOS as its generated module: the pad reads and
// card commands of the VBlank interrupt and the card files run compiled.
class BiosDevicesCompiled : public BiosDevices {
 protected:
  void SetUp() override {
    BiosDevices::SetUp();
    if (!biostest::run_bios_compiled()) GTEST_SKIP() << "no generated BIOS module is linked into this build";
  }
};

TEST_F(BiosDevicesCompiled, PadAndCardServicesThroughTheGeneratedModule) {
  g_dispatch_static_hits = 0;
  insert_disc(qrtest::guest_program("bios_svc_dev.exe").string());
  sched_run(&ctx);
  EXPECT_GT(g_dispatch_static_hits, 100u) << "the BIOS ran compiled";
  expect_all_checks_held();
  expect_card_file();
}

TEST_F(BiosDevicesCompiled, OlderPadCallsThroughTheGeneratedModule) {
  insert_disc(qrtest::guest_program("old_pad.exe").string());
  sched_run(&ctx);
  expect_old_pad_results();
}

}  // namespace
