// A recorded pad input applied to the serial port's pads, as self-check
// replays feed it back: ports 0 and 1 only, neGcon's axis order, and nothing
// for a null record.
#include <gtest/gtest.h>

#include <array>

#include "devices/sio.h"
#include "state/selfcheck.h"

namespace {

// What the three getters report for one port. The axis groups are std::array so that EXPECT_EQ
// compares a whole group at once.
struct Pad {
  uint16_t buttons;
  std::array<uint8_t, 4> sticks;
  std::array<uint8_t, 3> negcon;
};

Pad read_pad(int32_t port) {
  // Zeroed first, so a value a getter leaves unwritten reads as 0 instead of stack garbage.
  Pad p{};
  p.buttons = pad_get_buttons(port);
  pad_get_sticks(port, p.sticks.data());
  pad_get_negcon(port, p.negcon.data());
  return p;
}

TEST(NetplayPadRecord, AppliesButtonsSticksAndNegcon) {
  struct Case {
    const char* name;
    uint8_t mode;
    Pad expected;
  };
  const Case cases[] = {
      {"analog: the four axes, neGcon cleared", 1, {0xFFBF, {10, 20, 30, 40}, {0, 0, 0}}},
      {"neGcon: twist alone, then right X, right Y, left Y", 3, {0xFFBF, {10, 128, 128, 128}, {30, 40, 20}}},
  };
  for (const Case& c : cases) {
    for (int32_t port : {0, 1}) {
      sio_init();
      // Four different axis values make any swap visible. In mode 3 the first axis, 10, stays in
      // the sticks while the others read 128, and the neGcon values come from record indices 2, 3
      // and 1: 30, 40, 20.
      const PadInputRecord rec{0xFFBF, {10, 20, 30, 40}, c.mode, 1};
      netplay_apply_pad_record(port, &rec);
      const Pad got = read_pad(port);
      EXPECT_EQ(got.buttons, c.expected.buttons) << c.name << " port " << port;
      EXPECT_EQ(got.sticks, c.expected.sticks) << c.name << " port " << port;
      EXPECT_EQ(got.negcon, c.expected.negcon) << c.name << " port " << port;
    }
  }
}

TEST(NetplayPadRecord, OtherPortsAndNullRecordsChangeNothing) {
  sio_init();
  const Pad before0 = read_pad(0), before1 = read_pad(1);
  const PadInputRecord rec{0x0000, {1, 2, 3, 4}, 1, 1};
  // Ports 2 and -1 lie just outside the accepted pair on either side. The null record goes to port
  // 0, which is valid, so only the missing record can explain an unchanged pad.
  netplay_apply_pad_record(2, &rec);
  netplay_apply_pad_record(-1, &rec);
  netplay_apply_pad_record(0, nullptr);
  for (int32_t port : {0, 1}) {
    const Pad after = read_pad(port);
    const Pad& before = port == 0 ? before0 : before1;
    EXPECT_EQ(after.buttons, before.buttons);
    EXPECT_EQ(after.sticks, before.sticks);
    EXPECT_EQ(after.negcon, before.negcon);
  }
}

}  // namespace
