// Registers, FIFOs, interrupt posting and the command set.
#include "cdrom_fixture.h"

namespace cdtest {
namespace {

using Bytes = std::vector<uint8_t>;

TEST_F(CdromTest, StatusAndBankedRegistersFollowTheFifosAndIndex) {
  EXPECT_EQ(read_reg(0, 0) & 0x1F, 0x18);  // index 0, no params, room for more
  for (int i = 0; i < 20; ++i) write_reg(2, 0, uint8_t(i));
  EXPECT_EQ(cdrom_read(0x1F801800) & 0x18, 0x00);  // 16 held: neither empty nor room
  write_reg(2, 1, 0x05);                           // irq_enable
  // Indexes 0 and 2 give back the enable mask; 1 and 3 give the pending interrupt number with the
  // top three bits set, so 0xE0 is none and 0xE3 is INT3.
  EXPECT_EQ(read_reg(3, 2), 0x05);
  EXPECT_EQ(read_reg(3, 0), 0x05);
  EXPECT_EQ(read_reg(3, 3), 0xE0);
  EXPECT_EQ(read_reg(0, 2) & 3, 2);
  // Test 0x20 takes the first pushed parameter (0) and answers stat; the FIFO is emptied.
  command(0x19);
  EXPECT_EQ(cdrom_read(0x1F801800) & 0x08, 0x08);
  EXPECT_EQ(read_reg(3, 1), 0xE3);
  // The response FIFO does not wrap: reads past its end give 0.
  EXPECT_EQ(response(), Bytes{0x02});
  EXPECT_EQ(cdrom_read(0x1F801801), 0u);
}

TEST_F(CdromTest, CommandTableFirstResponses) {
  struct Case {
    const char* name;
    uint8_t cmd;
    Bytes params;
    int type;
    Bytes reply;
  };
  // The rows run on one drive with no reset between them. Type 3 accepts and type 5 refuses; a
  // refusal starts with 0x03, the usual status 0x02 plus error bit 0x01. GetTD drops the frames,
  // so track 1 at 00:02:00 and the lead-out at 00:02:40 give the same bytes.
  const Case cases[] = {
      {"Getstat", 0x01, {}, 3, {0x02}},
      {"Test 0x20", 0x19, {0x20}, 3, {0x94, 0x09, 0x19, 0xC0}},
      {"Test other", 0x19, {0x04}, 3, {0x02}},
      {"Test none", 0x19, {}, 3, {0x02}},
      {"MotorOn when on", 0x07, {}, 5, {0x03, 0x20}},
      {"GetTN one track", 0x13, {}, 3, {0x02, 0x01, 0x01}},
      {"GetTD lead-out by 0", 0x14, {0x00}, 3, {0x02, 0x00, 0x02}},  // 40 sectors + 150 = 00:02:40
      {"GetTD lead-out by AA", 0x14, {0xAA}, 3, {0x02, 0x00, 0x02}},
      {"GetTD track 1", 0x14, {0x01}, 3, {0x02, 0x00, 0x02}},
      {"Getparam", 0x0F, {}, 3, {0x02, 0x00, 0x00, 0x00, 0x00}},
      {"Setloc short", 0x02, {0x00}, 3, {0x02}},
      {"Setmode none", 0x0E, {}, 3, {0x02}},
      {"Play data track", 0x03, {0x01}, 5, {0x03, 0x10}},
      {"unknown 0x00", 0x00, {}, 5, {0x03}},
      {"unknown 0x04", 0x04, {}, 5, {0x03}},
      {"unknown 0x12", 0x12, {}, 5, {0x03}},
      {"unknown 0x1D", 0x1D, {}, 5, {0x03}},
      {"unknown 0x1F", 0x1F, {}, 5, {0x03}},
      {"unknown 0xFF", 0xFF, {}, 5, {0x03}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [type, reply] = exec(c.cmd, c.params);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(reply, c.reply);
    // None of these changes the drive status byte.
    EXPECT_EQ(exec(0x01).second, Bytes{0x02});
  }
}

// With no disc the status is 0x10 instead of 0x02, so errors start with 0x11; SeekL (0x15) also
// sets 0x04.
TEST_F(CdromTest, CommandsThatNeedADiscAnswerTheirErrorsWithoutOne) {
  cdrom_init("/nonexistent/none.bin");
  struct Case {
    uint8_t cmd;
    Bytes reply;
  };
  const Case cases[] = {{0x06, {0x11}}, {0x1B, {0x11}}, {0x14, {0x11, 0x80}}, {0x15, {0x15}}, {0x03, {0x11}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto [type, reply] = exec(c.cmd);
    EXPECT_EQ(type, 5);
    EXPECT_EQ(reply, c.reply);
  }
  EXPECT_EQ(exec(0x13).second, (Bytes{0x10, 0x01, 0x01}));
  // GetId is accepted first and fails only in its second response, unlike the commands in the
  // table.
  EXPECT_EQ(exec(0x1A), (std::pair<int, Bytes>{3, {0x10}}));
  EXPECT_EQ(next_irq(), (std::pair<int, Bytes>{5, {0x18, 0x80}}));
}

TEST_F(CdromTest, InterruptIsRaisedFiveThousandCyclesAfterPostingAndOnlyWhenEnabled) {
  const uint64_t t0 = now();
  command(0x01);
  run(4999);
  EXPECT_FALSE(line_raised());
  run(1);
  EXPECT_TRUE(line_raised());
  EXPECT_EQ(now() - t0, 5000u);
  // Without this the next command would be queued behind the pending interrupt instead of running.
  ack();

  write_reg(2, 1, 0x00);  // all masked
  command(0x01);
  run(20000);
  EXPECT_FALSE(line_raised());
  // The mask holds back the line, not the posting: the type is already readable, and enabling it
  // later raises the line without a new command.
  EXPECT_EQ(irq_type(), 3);
  write_reg(2, 1, 0x1F);
  run(1);
  EXPECT_TRUE(line_raised());
}

// There is one queue slot. A later command replaces the waiting one together with its parameters,
// and the acknowledge issues it at once.
TEST_F(CdromTest, CommandWrittenDuringUnacknowledgedInterruptQueuesWithItsParameters) {
  command(0x01);
  ASSERT_TRUE(run_until_irq());
  command(0x19, {0x04});  // replaced below
  EXPECT_EQ(cdrom_read(0x1F801800) & 0x80, 0x80);
  command(0x19, {0x20});
  EXPECT_EQ(cdrom_read(0x1F801800) & 0x88, 0x88);  // still queued, parameter FIFO empty again
  // The queued command keeps its own parameters, so this byte must not reach it; the reply to Test
  // 0x20 below shows that it did not.
  write_reg(2, 0, 0x99);                           // a stray parameter written after the queue
  EXPECT_EQ(response(), Bytes{0x02});
  ack();
  EXPECT_EQ(cdrom_read(0x1F801800) & 0x80, 0);
  auto [type, reply] = next_irq();
  EXPECT_EQ(type, 3);
  EXPECT_EQ(reply, (Bytes{0x94, 0x09, 0x19, 0xC0}));
  uint64_t n = 0;
  const CdromCommandRecord* hist = cdrom_get_command_history(&n);
  ASSERT_GE(n, 4u);
  // Record 0 is the first Getstat; both queued writes are logged as Q, but only the surviving one
  // gets a C when it is issued.
  EXPECT_EQ(hist[1].kind, 'Q');
  EXPECT_EQ(hist[2].kind, 'Q');
  EXPECT_EQ(hist[3].kind, 'C');
  EXPECT_EQ(hist[3].command, 0x19);
  EXPECT_EQ(hist[3].params[0], 0x20);
}

TEST_F(CdromTest, GetIdAnswersTwiceUnlessANewCommandCancelsIt) {
  const uint64_t t0 = now();
  EXPECT_EQ(exec(0x1A), (std::pair<int, Bytes>{3, {0x02}}));
  auto second = next_irq();
  EXPECT_EQ(second.first, 2);
  ASSERT_EQ(second.second.size(), 8u);
  // Only the first four of the eight bytes are compared.
  EXPECT_EQ((Bytes{second.second.begin(), second.second.begin() + 4}), (Bytes{0x02, 0x00, 0x20, 0x00}));
  EXPECT_GE(now() - t0, 33868u);

  command(0x1A);
  command(0x01);  // queued behind the unacknowledged INT3, so issue it right after the ack
  ASSERT_TRUE(run_until_irq());
  ack();
  EXPECT_EQ(next_irq().first, 3);  // Getstat
  // Type 0 means that no interrupt came: Getstat, issued after the acknowledge, dropped GetId's
  // pending second response.
  EXPECT_EQ(next_irq(50000000).first, 0);
}

TEST_F(CdromTest, SeekLEndsReadyAndTakesFarOrNearTime) {
  struct Case {
    Bytes loc;
    uint64_t second_at;
  };
  // From LBA 0: LBA 30 is far (> 16 sectors), then LBA 35 is near.
  const Case cases[] = {{{0x00, 0x02, 0x30}, 1806336}, {{0x00, 0x02, 0x35}, 2048}};
  for (const Case& c : cases) {
    exec(0x02, c.loc);
    command(0x15);
    ASSERT_TRUE(run_until_irq());
    const uint64_t t0 = now() - 5000;  // the first response was posted 5,000 cycles ago
    EXPECT_EQ(response(), Bytes{0x42});
    ack();
    ASSERT_TRUE(run_until_irq());
    // The second response waits for both its own delay and the acknowledge at 5,000, then takes
    // 5,000 more to raise the line: the far seek gives 1,811,336 and the near one 10,000.
    EXPECT_EQ(now() - t0, std::max<uint64_t>(c.second_at, 5000) + 5000);
    EXPECT_EQ(irq_type(), 2);
    const Bytes stat = response();
    ack();
    ASSERT_EQ(stat.size(), 1u);
    // The seek bit 0x40 is gone and 0x20 is set, although no read was started.
    EXPECT_EQ(stat[0] & 0x60, 0x20);
    // GetlocP now reports the seek target.
    auto p = exec(0x11);
    EXPECT_EQ((Bytes{p.second.begin() + 5, p.second.end()}), c.loc);
  }
}

// A nonzero divisor divides 30,000 cycles: 4 gives 7,500, while 100 would give 300 and is lifted
// to the floor of 500. With divisor 0 the budget decides, and a larger budget means a shorter
// delay.
TEST_F(CdromTest, ScaledDelaysFollowDivisorAndBudgetWithFloor) {
  struct Case {
    int divisor, budget;
    uint64_t motor;
  };
  const Case cases[] = {{1, 32, 30000}, {4, 32, 7500}, {0, 32, 17640}, {0, 4096, 500}, {100, 32, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.divisor * 10000 + c.budget);
    // Needed in each row, because MotorOn with the motor running is refused with an error. The
    // next_irq() after it takes Stop's second response, so it cannot be mistaken for MotorOn's.
    exec(0x08);  // Stop: motor off
    next_irq();
    cdrom_set_active_divisor(c.divisor);
    cdrom_set_instant_budget(c.budget);
    command(0x07);
    ASSERT_TRUE(run_until_irq());
    const uint64_t posted = now() - 5000;
    ack();
    ASSERT_TRUE(run_until_irq());
    EXPECT_EQ(irq_type(), 2);
    // The second response waits for the acknowledge of the first.
    EXPECT_EQ(now() - posted, std::max<uint64_t>(c.motor, 5000) + 5000);
    ack();
  }
}

TEST_F(CdromTest, PauseDelayIsUnscaledAndDependsOnPosition) {
  cdrom_set_active_divisor(8);
  // Not reading, not playing: 5,000 cycles.
  command(0x09);
  ASSERT_TRUE(run_until_irq());
  const uint64_t posted = now() - 5000;
  ack();
  ASSERT_TRUE(run_until_irq());
  EXPECT_EQ(now() - posted, 10000u);
  ack();
  // Reading at single speed from LBA 0: (0 + 1,124,584) x 2.
  exec(0x02, {0x00, 0x02, 0x00});
  exec(0x06);
  // Sent before a sector has been awaited, so the position is still LBA 0. If divisor 8 applied,
  // the 2,249,168 cycles would shrink to 281,146.
  command(0x09);
  ASSERT_TRUE(run_until_irq());
  const uint64_t p2 = now() - 5000;
  EXPECT_EQ(response(), Bytes{0x02});  // reading bit cleared by the pause
  ack();
  ASSERT_TRUE(run_until_irq());
  EXPECT_EQ(now() - p2, 2249168u + 5000u);
}

TEST_F(CdromTest, RequestBitClearRewindsTheSectorAndDmaWordCountsForEmptySlot) {
  // No sector is loaded yet, so the count follows the mode alone: 512 words are 2,048 bytes, and
  // mode 0x20 gives 585 words, 2,340 bytes.
  EXPECT_EQ(cdrom_dma_words(), 512u);
  exec(0x0E, {0x20});
  EXPECT_EQ(cdrom_dma_words(), 585u);
  exec(0x0E, {0x00});
  exec(0x02, {0x00, 0x02, 0x05});
  exec(0x06);
  auto s = next_irq();
  EXPECT_EQ(s.first, 1);
  // A delivered sector is not readable until request bit 0x80 is set. Clearing the bit makes reads
  // return 0 and moves the position back to byte 0.
  EXPECT_FALSE(cdrom_dma_ready());
  write_reg(3, 0, 0x80);
  EXPECT_EQ(cdrom_read(0x1F801800) & 0x40, 0x40);
  EXPECT_EQ(read_reg(2, 0), data_byte(5, 0));
  EXPECT_EQ(cdrom_read(0x1F801802), data_byte(5, 1));
  write_reg(3, 0, 0x00);
  EXPECT_EQ(cdrom_read(0x1F801802), 0u);
  write_reg(3, 0, 0x80);
  EXPECT_EQ(cdrom_read(0x1F801802), data_byte(5, 0));
  // One byte was consumed above, so the bit is toggled again to let the DMA loop start at byte 0.
  // Words come out little-endian, the first byte lowest.
  write_reg(3, 0, 0x00);
  write_reg(3, 0, 0x80);
  EXPECT_EQ(cdrom_dma_words(), 512u);
  for (uint32_t w = 0; w < 512; ++w) {
    ASSERT_TRUE(cdrom_dma_ready());
    const uint32_t word = cdrom_dma_read_word();
    for (uint32_t b = 0; b < 4; ++b) ASSERT_EQ(uint8_t(word >> (8 * b)), data_byte(5, w * 4 + b)) << w;
  }
  EXPECT_FALSE(cdrom_dma_ready());
  EXPECT_EQ(cdrom_dma_read_word(), 0u);
}

TEST_F(CdromTest, GetlocLReportsTheLastSectorHeader) {
  exec(0x02, {0x00, 0x02, 0x07});
  exec(0x06);
  EXPECT_EQ(next_irq().first, 1);
  // Pausing stops further sectors, which would replace the one at LBA 7 in the header, history and
  // copy checked below.
  exec(0x09);
  next_irq();
  auto l = exec(0x10);
  EXPECT_EQ(l.second, (Bytes{0x00, 0x02, 0x07, 0x02, 0x00, 0x00, 0x08, 0x00}));
  // The sector history and the last-sector copy describe the same sector.
  uint64_t n = 0;
  const CdromSectorRecord* hist = cdrom_get_sector_history(&n);
  ASSERT_GE(n, 1u);
  // The history is a ring of 8,192 records and n counts all that were written, so the newest is at
  // (n - 1) % 8192.
  const CdromSectorRecord& r = hist[(n - 1) % 8192];
  EXPECT_EQ(r.lba, 7);
  EXPECT_EQ(r.size, 2048);
  EXPECT_EQ(r.have_raw, 1);
  EXPECT_EQ(r.header_mode, 2);
  EXPECT_EQ(r.subheader[2], 0x08);
  EXPECT_EQ(r.as_data, 1);
  EXPECT_EQ(r.prefix[1], data_byte(7, 1));
  uint8_t copy[16];
  CdromLastSectorInfo info{};
  // The copy is cut at the sector's end: 16 bytes asked from offset 2,040 of 2,048 give 8, and
  // offset 2,048 gives 0.
  EXPECT_EQ(cdrom_get_last_sector(2040, 16, copy, &info), 8);
  EXPECT_EQ(copy[0], data_byte(7, 2040));
  EXPECT_EQ(info.last_lba, 7);
  EXPECT_EQ(info.last_size, 2048);
  EXPECT_EQ(info.have_raw, 1);
  EXPECT_EQ(cdrom_get_last_sector(2048, 16, copy, &info), 0);
}

TEST_F(CdromTest, TraceRingRecordsAccessesAndReset) {
  uint64_t n = 0;
  const CdromTraceRecord* ring = cdrom_get_trace(&n);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(ring[0].kind, 'N');
  EXPECT_EQ(ring[0].value2, 1u);
  command(0x01);
  cdrom_get_trace(&n);
  // W (index), W (command), C, I.
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(ring[1].kind, 'W');
  EXPECT_EQ(ring[3].kind, 'C');
  EXPECT_EQ(ring[4].kind, 'I');
  EXPECT_EQ(ring[4].value2, 3u);
}

}  // namespace
}  // namespace cdtest
