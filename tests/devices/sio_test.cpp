// The serial port's wire timing seen through its registers, and the controller
// protocol's replies per pad type.
#include "devices/sio.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/env.h"
#include "sio_fixture.h"

using namespace sio_test;

namespace {

class SioPort : public ::testing::Test {
 protected:
  void SetUp() override {
    sio_init();
    pad_set_legacy_config(0);
    pad_set_attached(0, 1);
    // The two button bytes differ, so the replies below show their order: 0x34 first, then 0x12.
    pad_set_buttons(0, 0x1234);
    g_i_stat = 0;
  }
  // sio_init keeps this start-up setting, so a legacy case would change the pad replies of later tests.
  void TearDown() override { pad_set_legacy_config(0); }
  // Goes through the register, so each call counts as one of the two STAT reads that show the ACK
  // bit.
  static uint16_t stat() { return static_cast<uint16_t>(sio_read(kStat)); }
};

TEST_F(SioPort, ByteIsExchangedAfter1088CyclesAndAcknowledgedAt1258) {
  select(0);
  // 0xFFFFFFFF means that no event is due.
  EXPECT_EQ(sio_cycles_to_next_event(0xFFFFFFFF), 0xFFFFFFFFu) << "idle";
  sio_write(kData, 0x01);
  EXPECT_EQ(stat() & 0x5, 0) << "TX ready and TX finished drop while shifting";
  EXPECT_EQ(sio_cycles_to_next_event(0xFFFFFFFF), 1088u);
  // The mask chooses interrupt lines. 0x7F leaves out bit 7, so the port reports nothing although
  // a byte is shifting.
  EXPECT_EQ(sio_cycles_to_next_event(0x7F), 0xFFFFFFFFu) << "only line 7 is ours";
  // Stopping one cycle short and then adding one pins the exchange to exactly cycle 1,088. The ACK
  // is pinned the same way with 169 + 1.
  sio_event_service(1087);
  EXPECT_EQ(stat() & 0x2, 0) << "nothing received yet";
  sio_event_service(1);
  // The received bit and both transmit bits are set, while bit 7 is still clear.
  EXPECT_EQ(stat() & 0x87, 0x07) << "exchanged, ACK not yet";
  EXPECT_EQ(sio_read(kData), 0xFFu);
  EXPECT_EQ(sio_cycles_to_next_event(0xFFFFFFFF), 170u);
  sio_event_service(169);
  EXPECT_EQ(g_i_stat & 0x80, 0u);
  EXPECT_EQ(stat() & 0x80, 0);
  sio_event_service(1);
  EXPECT_EQ(g_i_stat & 0x80, 0x80u) << "IRQ 7 at 1,258";
  // Bit 7 is seen by exactly two STAT reads.
  EXPECT_EQ(stat() & 0x280, 0x280);
  EXPECT_EQ(stat() & 0x280, 0x280);
  EXPECT_EQ(stat() & 0x280, 0x200);
  sio_write(kCtrl, kSelect | 0x10);
  EXPECT_EQ(stat() & 0x200, 0) << "CTRL bit 4 clears the interrupt request";
  EXPECT_EQ(sio_cycles_to_next_event(0xFFFFFFFF), 0xFFFFFFFFu) << "no longer busy";
}

TEST_F(SioPort, AcknowledgeBitClearsAckAndInterruptAtOnce) {
  select(0);
  sio_write(kData, 0x01);
  // One step of 1,088 + 170 cycles has to run both the exchange and the ACK.
  sio_event_service(1258);
  // Without this check the zero below would also pass if the bits had never been set.
  ASSERT_EQ(sio_get_stat() & 0x280, 0x280);
  sio_write(kCtrl, kSelect | 0x10);
  EXPECT_EQ(sio_get_stat() & 0x280, 0);
}

TEST_F(SioPort, SecondByteIsBufferedAndThirdDropped) {
  uint64_t t0[16];
  // The counters are compared as differences, so counts from earlier tests do not matter.
  sio_get_timing_stats(t0);
  select(0);
  sio_write(kData, 0x01);
  sio_write(kData, 0x42);
  EXPECT_EQ(stat() & 0x4, 0);
  sio_write(kData, 0x99);  // dropped: one shifts, one waits
  sio_event_service(1088);
  EXPECT_EQ(sio_read(kData), 0xFFu);
  EXPECT_EQ(sio_cycles_to_next_event(0xFFFFFFFF), 170u) << "the buffered byte shifts at once, the ACK comes first";
  // This step passes the first ACK at 1,258 and ends at 2,176, when the buffered byte is
  // exchanged. Its own ACK follows 170 later.
  sio_event_service(1088);
  EXPECT_EQ(sio_read(kData), 0x41u) << "the buffered 0x42 reached the pad";
  sio_event_service(170);
  EXPECT_EQ(sio_cycles_to_next_event(0xFFFFFFFF), 0xFFFFFFFFu) << "the third byte never shifts";
  uint64_t t[16];
  sio_get_timing_stats(t);
  EXPECT_EQ(t[9] - t0[9], 1u) << "buffered";
  EXPECT_EQ(t[10] - t0[10], 1u) << "dropped while busy";
  EXPECT_EQ(t[12] - t0[12], 1u) << "promoted";
  EXPECT_EQ(send(0x00), (Reply{0x5A, true})) << "the pad is at its next byte, not past the dropped one";
}

// A write made while TX enable is clear is lost and not kept for later: no event is scheduled and
// nothing is exchanged.
TEST_F(SioPort, WriteWithTransmitDisabledOnlyCounts) {
  sio_write(kCtrl, 0x1002);  // selected, TX enable clear
  const int32_t writes = sio_get_tx_writes(), gated = sio_get_tx_gated();
  const uint16_t before = sio_get_stat();
  sio_write(kData, 0x01);
  EXPECT_EQ(sio_get_tx_writes(), writes + 1);
  EXPECT_EQ(sio_get_tx_gated(), gated + 1);
  EXPECT_EQ(sio_get_stat(), before);
  EXPECT_EQ(sio_cycles_to_next_event(0xFFFFFFFF), 0xFFFFFFFFu);
  // 5,000 cycles are far more than the 1,258 a byte needs, so a late exchange would be noticed.
  sio_event_service(5000);
  EXPECT_EQ(sio_activity_seq(), 0u);
}

TEST_F(SioPort, ResetClearsTheRegistersAndTheWire) {
  select(0);
  EXPECT_EQ(send(0x01), (Reply{0xFF, true}));
  // Leaves a byte on the wire and a pad transaction open, so the reset has both to clear.
  sio_write(kData, 0x42);
  sio_write(0x1F801048, 0x0D);
  sio_write(kCtrl, 0x40);
  // 5 is TX ready plus TX finished, the idle state, with nothing received and no interrupt
  // request.
  EXPECT_EQ(sio_get_stat(), 5);
  EXPECT_EQ(sio_get_ctrl(), 0);
  EXPECT_EQ(sio_read(0x1F801048), 0u);
  EXPECT_EQ(sio_cycles_to_next_event(0xFFFFFFFF), 0xFFFFFFFFu) << "the shifting byte is gone";
  // The pad transaction ended: a new one starts from its first byte.
  EXPECT_EQ(transact(0, {0x01, 0x42}), (std::vector<Reply>{{0xFF, true}, {0x41, true}}));
}

TEST_F(SioPort, SelectFallingEndsTheTransactionAndCancelsTheWire) {
  select(0);
  EXPECT_EQ(send(0x01), (Reply{0xFF, true}));
  sio_write(kData, 0x42);
  // TX enable stays set, so the dropped select bit alone causes the cancellation.
  sio_write(kCtrl, 0x1001);  // select drops while the byte shifts
  EXPECT_EQ(sio_cycles_to_next_event(0xFFFFFFFF), 0xFFFFFFFFu);
  EXPECT_EQ(sio_get_stat() & 0x5, 0x5);
  // Without a new 0x01 the pad does not answer.
  EXPECT_EQ(transact(0, {0x42}), (std::vector<Reply>{{0xFF, false}}));
}

TEST_F(SioPort, TransmitEnableFallingCancelsShiftBufferAndAck) {
  select(0);
  sio_write(kData, 0x01);
  sio_write(kData, 0x42);
  // Here select stays set and TX enable drops, the reverse of the test before. The byte shifting
  // and the one waiting are both discarded.
  sio_write(kCtrl, 0x1002);
  EXPECT_EQ(sio_cycles_to_next_event(0xFFFFFFFF), 0xFFFFFFFFu);
  EXPECT_EQ(sio_get_stat() & 0x5, 0x5);
  EXPECT_EQ(sio_activity_seq(), 0u) << "nothing was exchanged";
}

TEST_F(SioPort, FirstByteOtherThanPadOrCardGetsFFWithoutAck) {
  for (uint8_t first : {0x00, 0x42, 0x80, 0xFF}) {
    select(0);
    g_i_stat = 0;
    sio_write(kData, first);
    // The extra 500 cycles make sure that an ACK is absent and not just late.
    sio_event_service(1088 + 170 + 500);
    EXPECT_EQ(sio_read(kData), 0xFFu) << int(first);
    EXPECT_EQ(sio_get_stat() & 0x280, 0) << int(first);
    EXPECT_EQ(g_i_stat & 0x80, 0u) << int(first);
    deselect();
  }
}

TEST_F(SioPort, PortWithoutControllerAnswersFFWithoutAck) {
  EXPECT_EQ(transact(1, {0x01}), (std::vector<Reply>{{0xFF, false}}));
  pad_set_attached(1, 1);
  // Port 2 answers FF FF for its buttons, while port 1 holds 0x1234, so the two do not share a
  // value.
  EXPECT_EQ(transact(1, {0x01, 0x42, 0, 0, 0}), acked({0xFF, 0x41, 0x5A, 0xFF, 0xFF})) << "port 2 has its own buttons";
}

TEST_F(SioPort, EventServiceInSmallStepsMatchesOneStep) {
  select(0);
  sio_write(kData, 0x01);
  sio_write(kData, 0x42);
  // 2,346 single steps cover two back-to-back bytes and the second ACK: 1,088 + 1,088 + 170. The
  // result may not depend on how the time is cut up.
  for (int i = 0; i < 1088 * 2 + 170; ++i) sio_event_service(1);
  EXPECT_EQ(sio_get_rx(), 0x41);
  EXPECT_EQ(sio_get_stat() & 0x80, 0x80);
  EXPECT_EQ(sio_activity_seq(), 2u);
}

// PSX_SIO_PAD_SYNC_RX=1: pad bytes are answered at the write, only the ACK
// and its interrupt wait (1,258 cycles); card bytes keep the wire timing.
TEST_F(SioPort, SynchronousPadModeAnswersAtOnceAndAcksLater) {
  setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
  // Environment values are cached, so the change takes effect after this reset. The same pair at
  // the end restores normal timing for later tests.
  env_cache_reset();
  select(0);
  sio_write(kData, 0x01);
  EXPECT_EQ(sio_get_rx(), 0xFF);
  // The first ACK is still outstanding, yet the second byte is answered straight away instead of
  // being buffered.
  sio_write(kData, 0x42);
  EXPECT_EQ(sio_get_rx(), 0x41) << "exchanged without wire time";
  EXPECT_EQ(sio_get_stat() & 0x85, 0) << "TX ready, done and ACK wait for the ACK";
  EXPECT_EQ(sio_cycles_to_next_event(0xFFFFFFFF), 1258u);
  sio_event_service(1257);
  EXPECT_EQ(g_i_stat & 0x80, 0u);
  sio_event_service(1);
  EXPECT_EQ(g_i_stat & 0x80, 0x80u);
  EXPECT_EQ(sio_get_stat() & 0x280, 0x280);
  deselect();
  select(0);
  sio_write(kData, 0x81);
  EXPECT_EQ(sio_cycles_to_next_event(0xFFFFFFFF), 1088u) << "a card byte shifts as usual";
  deselect();
  unsetenv("PSX_SIO_PAD_SYNC_RX");
  env_cache_reset();
}

// ---- controller replies ------------------------------------------------------------

class PadProtocol : public SioPort {
 protected:
  static std::vector<uint8_t> rx_of(const std::vector<Reply>& r) {
    std::vector<uint8_t> out;
    for (const Reply& x : r) out.push_back(x.rx);
    return out;
  }
  // p0 and p1 are the two motor bytes of a poll. Nine bytes cover the longest reply here: three
  // leading bytes and six of data.
  static std::vector<Reply> poll(uint8_t p0 = 0, uint8_t p1 = 0) {
    return transact(0, {0x01, 0x42, 0x00, p0, p1, 0, 0, 0, 0});
  }
  static void config(bool on) { transact(0, {0x01, 0x43, 0x00, uint8_t(on ? 1 : 0), 0, 0, 0, 0, 0}); }
};

TEST_F(PadProtocol, PollRepliesPerType) {
  EXPECT_EQ(transact(0, {0x01, 0x42, 0x00, 0x00, 0x00}), acked({0xFF, 0x41, 0x5A, 0x34, 0x12}));
  pad_set_analog_mode(0, 1, 0x11, 0x22, 0x33, 0x44);
  EXPECT_EQ(poll(), acked({0xFF, 0x73, 0x5A, 0x34, 0x12, 0x11, 0x22, 0x33, 0x44}));
  // The two setters take the sticks in opposite order. pad_set_analog_mode starts with the right
  // stick and pad_set_sticks with the left, so swapped arguments give the same reply.
  pad_set_sticks(0, 0x33, 0x44, 0x11, 0x22);
  EXPECT_EQ(rx_of(poll()), (std::vector<uint8_t>{0xFF, 0x73, 0x5A, 0x34, 0x12, 0x11, 0x22, 0x33, 0x44}))
      << "right X, right Y, left X, left Y";
  // The first axis value comes from the type call and the other three from pad_set_negcon, so a
  // neGcon needs both calls to be complete.
  pad_set_type(0, 3, 0x55, 0x80, 0x80, 0x80);
  pad_set_negcon(0, 0x01, 0x02, 0x03);
  EXPECT_EQ(poll(), acked({0xFF, 0x23, 0x5A, 0x34, 0x12, 0x55, 0x01, 0x02, 0x03}));
  EXPECT_EQ(transact(0, {0x01, 0x43, 0x00}), (std::vector<Reply>{{0xFF, true}, {0x23, false}, {0xFF, false}}))
      << "a neGcon answers anything but a poll with its ID and ends";
  // The rotation is measured from the centre 0x80, so a centred wheel reports 0.
  pad_set_type(0, 2, 0x80, 0x80, 0x80, 0x80);
  EXPECT_EQ(poll(), acked({0xFF, 0xE3, 0x5A, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00}));
}

TEST_F(PadProtocol, ConfigModeSelectAndLock) {
  pad_set_analog_mode(0, 0, 0x80, 0x80, 0x80, 0x80);
  // Outside config mode 0x43 answers like a poll; parameter 1 enters config mode.
  EXPECT_EQ(transact(0, {0x01, 0x43, 0x00, 0x01, 0x00}), acked({0xFF, 0x41, 0x5A, 0x34, 0x12}));
  // In config mode even a digital pad sends the long reply with ID F3 and four stick bytes.
  EXPECT_EQ(poll(), acked({0xFF, 0xF3, 0x5A, 0x34, 0x12, 0x80, 0x80, 0x80, 0x80}));
  // The parameters are 1 for analog and 3 for locked. Type and lock have both changed by the time
  // the transaction ends.
  EXPECT_EQ(transact(0, {0x01, 0x44, 0x00, 0x01, 0x03, 0, 0, 0, 0}), acked({0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(pad_get_mode_locked(0), 1);
  EXPECT_EQ(pad_get_type(0), 1);
  EXPECT_EQ(transact(0, {0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0}), acked({0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rx_of(poll())[1], 0x73);
  // The lock refuses the host's digital mode until the game unlocks it.
  pad_queue_type(0, 0);
  EXPECT_EQ(rx_of(poll())[1], 0x73);
  pad_queue_type(0, 0);
  config(true);
  EXPECT_EQ(rx_of(poll())[1], 0xF3) << "a pending type never applies in config mode";
  // Parameter 2 in the second place releases the lock, while the first still asks for analog. The
  // pad therefore stays analog until the host's next request.
  transact(0, {0x01, 0x44, 0x00, 0x01, 0x02, 0, 0, 0, 0});
  EXPECT_EQ(pad_get_mode_locked(0), 0);
  config(false);
  pad_queue_type(0, 0);
  EXPECT_EQ(rx_of(poll())[1], 0x41);
  // A change to the neGcon crosses the lock.
  config(true);
  transact(0, {0x01, 0x44, 0x00, 0x01, 0x03, 0, 0, 0, 0});
  config(false);
  // Unlike the digital request refused earlier, this one is accepted on a locked pad and also
  // releases the lock.
  pad_queue_type(0, 3);
  EXPECT_EQ(rx_of(poll())[1], 0x23);
  EXPECT_EQ(pad_get_mode_locked(0), 0);
}

TEST_F(PadProtocol, FixedConfigurationReplies) {
  struct Case {
    uint8_t type;
    bool legacy;
    std::vector<uint8_t> command;  // after 0x01
    std::vector<uint8_t> reply;    // after the 0xFF of the first byte
  };
  // The last command byte is the parameter, and some replies depend on it. For a JogCon 0x46 with
  // 0 or 1 gives two different replies, and with 2 it gives zeros.
  const Case cases[] = {
      {1, false, {0x45, 0, 0}, {0xF3, 0x5A, 0x03, 0x01, 0x01, 0x02, 0x01, 0x00}},
      {0, false, {0x45, 0, 0}, {0xF3, 0x5A, 0x03, 0x02, 0x01, 0x02, 0x01, 0x00}},
      {1, false, {0x46, 0, 0}, {0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}},
      {1, false, {0x47, 0, 0}, {0xF3, 0x5A, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00}},
      {1, false, {0x4C, 0, 0}, {0xF3, 0x5A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}},
      {1, false, {0x4F, 0, 0}, {0xF3, 0x5A, 0, 0, 0, 0, 0, 0}},
      {2, false, {0x45, 0, 0}, {0xF3, 0x5A, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00}},
      {2, false, {0x46, 0, 1}, {0xF3, 0x5A, 0x00, 0x00, 0x01, 0x01, 0x01, 0x14}},
      {2, false, {0x46, 0, 0}, {0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}},
      {2, false, {0x46, 0, 2}, {0xF3, 0x5A, 0, 0, 0, 0, 0, 0}},
      {2, false, {0x47, 0, 1}, {0xF3, 0x5A, 0, 0, 0, 0, 0, 0}},
      {2, false, {0x4C, 0, 1}, {0xF3, 0x5A, 0, 0, 3, 0, 0, 0}},
      {2, false, {0x4C, 0, 0}, {0xF3, 0x5A, 0, 0, 0, 4, 0, 0}},
      // Legacy configuration: fixed replies outside config mode too.
      {0, true, {0x45, 0, 0}, {0xF3, 0x5A, 0x03, 0x02, 0x01, 0x02, 0x01, 0x00}},
      {1, true, {0x43, 0, 1}, {0xF3, 0x5A, 0, 0, 0, 0, 0, 0}},
      {1, true, {0x4D, 0, 0}, {0xF3, 0x5A, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Each row starts from a fresh port, so config mode and type do not carry over. The legacy
    // setting outlives sio_init and is therefore set for every row.
    sio_init();
    pad_set_attached(0, 1);
    pad_set_legacy_config(c.legacy);
    pad_set_type(0, c.type, 0x80, 0x80, 0x80, 0x80);
    // Legacy rows skip this step because their fixed replies have to come without config mode.
    if (!c.legacy) config(true);
    std::vector<uint8_t> bytes{0x01};
    bytes.insert(bytes.end(), c.command.begin(), c.command.end());
    // Pads the command to a full transaction: {0x46, 0, 1} becomes 01 46 00 01 00 00 00 00 00, and
    // the expected reply also has nine bytes.
    bytes.resize(9, 0x00);
    std::vector<uint8_t> expect{0xFF};
    expect.insert(expect.end(), c.reply.begin(), c.reply.end());
    EXPECT_EQ(transact(0, bytes), acked(expect))
        << "type " << int(c.type) << " command " << std::hex << int(c.command[0]) << " legacy " << c.legacy;
  }
}

TEST_F(PadProtocol, CommandsOutsideTheirModeEndAfterTheId) {
  pad_set_analog_mode(0, 1, 0x80, 0x80, 0x80, 0x80);
  // The pad takes the address byte, gives its ID without an ACK and is silent after that.
  const std::vector<Reply> ends{{0xFF, true}, {0x73, false}, {0xFF, false}};
  EXPECT_EQ(transact(0, {0x01, 0x45, 0x00}), ends) << "0x45 needs config mode";
  config(true);
  EXPECT_EQ(transact(0, {0x01, 0x40, 0x00}), (std::vector<Reply>{{0xFF, true}, {0xF3, false}, {0xFF, false}}));
  pad_set_legacy_config(1);  // also leaves config mode
  EXPECT_EQ(transact(0, {0x01, 0x44, 0x00}), ends) << "legacy configuration has no 0x44";
  pad_set_legacy_config(0);
  // With this switched off, 0x43 does not even get the ID back: the second reply is FF.
  pad_set_dualshock_enabled(0, 0);
  EXPECT_EQ(transact(0, {0x01, 0x43, 0x00}), (std::vector<Reply>{{0xFF, true}, {0xFF, false}, {0xFF, false}}));
}

TEST_F(PadProtocol, RumbleMapThenMotors) {
  pad_set_analog_mode(0, 1, 0x80, 0x80, 0x80, 0x80);
  config(true);
  EXPECT_EQ(transact(0, {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}),
            acked({0xFF, 0xF3, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}))
      << "the reply shows the map before the command";
  config(false);
  // The map is 00 01, so the first motor byte goes to the small motor and the second to the large
  // one: 0x40 and 0x80.
  poll(0x40, 0x80);
  uint8_t small = 0, large = 0;
  EXPECT_EQ(pad_get_rumble(0, &small, &large), 0x40);
  EXPECT_EQ(large, 0x80);
  config(true);
  // The command sends the map it expects back, but the reply shows the state before it, so 00 01
  // comes from the first 0x4D.
  EXPECT_EQ(rx_of(transact(0, {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF})),
            (std::vector<uint8_t>{0xFF, 0xF3, 0x5A, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Detaching zeroes the motors; reattaching does not bring them back.
  pad_set_attached(0, 0);
  EXPECT_EQ(pad_get_rumble(0, &small, &large), 0);
  EXPECT_EQ(large, 0);
  pad_set_attached(0, 1);
  EXPECT_EQ(pad_get_rumble(0, &small, &large), 0);
  EXPECT_EQ(large, 0);
  // Slot 2 does not exist and reads as no rumble.
  EXPECT_EQ(pad_get_rumble(2, &small, &large), 0);
}

TEST_F(PadProtocol, JogConRotationAndForce) {
  pad_set_type(0, 2, 0x80, 0x80, 0x80, 0x80);
  pad_set_sticks(0, 0x90, 0x80, 0x80, 0x80);
  // 0x90 - 0x80 = 0x10, sent low byte first as 10 00, and direction 1 for a turn upwards.
  EXPECT_EQ(rx_of(poll()), (std::vector<uint8_t>{0xFF, 0xE3, 0x5A, 0x34, 0x12, 0x10, 0x00, 0x01, 0x00}));
  EXPECT_EQ(rx_of(poll())[7], 0x00) << "no turn since the last poll";
  pad_set_sticks(0, 0x70, 0x80, 0x80, 0x80);
  // 0x70 - 0x80 = -0x10, which is FFF0 in 16 bits and goes out as F0 FF. Direction 2 marks the
  // turn down.
  EXPECT_EQ(rx_of(poll()), (std::vector<uint8_t>{0xFF, 0xE3, 0x5A, 0x34, 0x12, 0xF0, 0xFF, 0x02, 0x00}));
  // Map byte 0 drives the force nibble of a JogCon.
  config(true);
  transact(0, {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
  config(false);
  poll(0x50, 0x00);
  // The force of 0x50 fills the upper half of the byte. The lower half is 0 because the wheel has
  // not moved since the last poll.
  EXPECT_EQ(rx_of(poll())[7], 0x50);
  pad_set_attached(0, 0);
  pad_set_attached(0, 1);
  // The wheel still stands at -0x10, but the last rotation is 0 again, so the same position counts
  // as a new turn down.
  EXPECT_EQ(rx_of(poll())[7], 0x02) << "detaching cleared force and last rotation";
}

TEST_F(PadProtocol, HostSettersIgnoreBadSlotsAndResetAttachesBoth) {
  pad_set_buttons(2, 0);
  pad_set_buttons(-1, 0);
  // A slot that does not exist reads as no button pressed, and its sticks read as centred at 0x80.
  EXPECT_EQ(pad_get_buttons(2), 0xFFFF);
  EXPECT_EQ(pad_get_buttons(0), 0x1234);
  uint8_t sticks[4];
  pad_get_sticks(5, sticks);
  EXPECT_EQ(sticks[0], 0x80);
  pad_set_type(0, 7, 0x80, 0x80, 0x80, 0x80);
  EXPECT_EQ(pad_get_type(0), 0) << "types above 3 count as digital";
  // A queued type is applied at a poll, so this one is still waiting when the reset comes.
  pad_queue_type(1, 1);
  pad_reset_slots(2);
  EXPECT_EQ(pad_is_attached(0), 1);
  EXPECT_EQ(pad_is_attached(1), 1);
  EXPECT_EQ(pad_get_buttons(0), 0xFFFF);
  EXPECT_EQ(transact(1, {0x01, 0x42, 0x00, 0x00, 0x00}), acked({0xFF, 0x41, 0x5A, 0xFF, 0xFF}))
      << "the reset dropped the queued type";
}

}  // namespace

namespace {

// The port as the execution core reaches it: byte stores through the I/O
// decode, the wire time through the event scheduler.
TEST(SioThroughTheCore, ScheduledWireTimeAndInterrupt) {
  // This test has no fixture, so it sets up the port, the legacy setting and the pad itself.
  sio_init();
  pad_set_legacy_config(0);
  pad_set_attached(0, 1);
  // Runs the scheduler once before the byte is written, so that cycles counted earlier are not
  // charged to it.
  event_step();
  g_i_stat = 0;
  io_write16(kCtrl, kSelect);
  io_write8(kData, 0x01);
  // One cycle short of the exchange, as in the register test, but here time moves through the
  // guest cycle counter and event_step.
  g_guest_cycles += 1087;
  event_step();
  EXPECT_EQ(io_read16(kStat) & 0x2, 0);
  g_guest_cycles += 1;
  event_step();
  EXPECT_EQ(io_read8(kData), 0xFF);
  g_guest_cycles += 170;
  event_step();
  EXPECT_EQ(io_read32(0x1F801070) & 0x80, 0x80u) << "IRQ 7 through I_STAT";
  EXPECT_EQ(io_read16(kStat) & 0x280, 0x280);
  // Acknowledges the first byte before the second is sent, the order that send() also keeps.
  io_write16(kCtrl, kSelect | 0x10);
  io_write8(kData, 0x42);
  g_guest_cycles += 1088;
  event_step();
  EXPECT_EQ(io_read8(kData), 0x41);
  // Deselects, so no half-finished pad transaction is left behind.
  io_write16(kCtrl, 0);
}

}  // namespace
