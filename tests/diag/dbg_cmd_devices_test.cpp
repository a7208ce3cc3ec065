// The interrupt, timer and guest TTY commands: each request and its reply.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/bios_hook.h"
#include "core/bus.h"
#include "diag/recorders.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "dbg_fixture.h"
#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/timers.h"
#include "diag/dbg_hooks.h"

using nlohmann::json;

namespace {

// Drives the debug server's interrupt, timer, TTY, event block, DMA, MDEC, BIOS trace, GPU history
// and video timing requests, and checks the replies against device state. The tests mostly plant
// values in globals, guest RAM or device calls, ask over the socket, and compare fields. The
// fixture keeps the interrupt registers, the CPU context pointer and the timers across a test and
// empties the TTY buffer afterwards. State outside that set, such as the pad buttons, the card
// ring or the video standard, is put back inside the test that changes it.
class DbgDeviceCommands : public dbgtest::Server {
 protected:
  void SetUp() override {
    dbgtest::Server::SetUp();
    saved_stat_ = g_i_stat;
    saved_mask_ = g_i_mask;
    saved_ctx_ = g_dbg_cpu_context;
    timer_state_get(t_.counts, t_.modes, t_.targets, t_.toggles, t_.fracs);
  }
  void TearDown() override {
    g_i_stat = saved_stat_;
    g_i_mask = saved_mask_;
    g_dbg_cpu_context = saved_ctx_;
    // The timers go back as one set through the call that mirrors timer_state_get, with the arrays
    // in the same order.
    timer_state_set(t_.counts, t_.modes, t_.targets, t_.toggles, t_.fracs);
    guest_tty_clear();
    dbgtest::Server::TearDown();
  }
  // One element per timer in each array; the widths match the parameters of timer_state_get and
  // timer_state_set.
  struct Timers {
    uint16_t counts[3], targets[3];
    uint32_t modes[3], toggles[3], fracs[3];
  } t_{};
  uint32_t saved_stat_ = 0, saved_mask_ = 0;
  CpuContext* saved_ctx_ = nullptr;
};

TEST_F(DbgDeviceCommands, IrqStateWithAndWithoutAContext) {
  dbgtest::Poller poll;
  // pending is the AND of the two registers: 0x5 & 0x4 = 0x4, so the raised but masked bit 0 is
  // left out.
  g_i_stat = 0x0005;
  g_i_mask = 0x0004;
  g_dbg_cpu_context = nullptr;
  const json none = reply(R"({"cmd":"irq_state","id":3})");
  EXPECT_EQ(none["id"], 3);
  EXPECT_EQ(none["i_stat"], "0x00000005");
  EXPECT_EQ(none["i_mask"], "0x00000004");
  EXPECT_EQ(none["pending"], "0x00000004");
  // Without a CPU context the request still succeeds and SR is shown as zero.
  EXPECT_EQ(none["cop0_sr"], "0x00000000");
  CpuContext ctx{};
  // Sets bits 22, 10 and 0, which the reply breaks out as BEV, IM2 and IEc; together they read
  // 0x00400401.
  ctx.cop0[COP0_SR] = (1u << 22) | (1u << 10) | 1u;
  g_dbg_cpu_context = &ctx;
  const json on = reply(R"({"cmd":"irq_state"})");
  g_dbg_cpu_context = nullptr;
  EXPECT_EQ(on["cop0_sr"], "0x00400401");
  EXPECT_EQ(on["IEc"], 1);
  EXPECT_EQ(on["IM2"], 1);
  EXPECT_EQ(on["BEV"], 1);
  for (const char* k : {"dpcr", "dicr"}) EXPECT_TRUE(on[k].is_string()) << k;
}

TEST_F(DbgDeviceCommands, TimersStateShowsEachCounter) {
  dbgtest::Poller poll;
  // The values differ from channel to channel, so a reply that mixed up the channels or swapped
  // target and frac would fail.
  const uint16_t counts[3] = {10, 200, 3000}, targets[3] = {1, 2, 0xFFFF};
  const uint32_t modes[3] = {0x0158, 0x0000, 0x1C00}, toggles[3] = {1, 0, 1}, fracs[3] = {0, 5, 7};
  timer_state_set(counts, modes, targets, toggles, fracs);
  const json j = reply(R"({"cmd":"timers_state"})");
  ASSERT_EQ(j["timers"].size(), 3u) << j.dump();
  for (int c = 0; c < 3; ++c) {
    const json& t = j["timers"][c];
    EXPECT_EQ(t["ch"], c);
    EXPECT_EQ(t["target"], targets[c]);
    EXPECT_EQ(t["frac"], fracs[c]);
    EXPECT_TRUE(t.contains("counter") && t.contains("irq_line")) << t.dump();
  }
  EXPECT_EQ(j["timers"][0]["mode"], "0x0158");
  EXPECT_EQ(j["timers"][2]["mode"], "0x1C00");
}

TEST_F(DbgDeviceCommands, GuestTtyDumpGivesTheNewestBytes) {
  dbgtest::Poller poll;
  guest_tty_clear();
  for (char c : std::string("Hello\n")) guest_tty_putc(c);
  struct Case {
    const char* request;
    uint64_t tail;
    const char* hex;
  };
  // tail is limited to the range 0 to the bytes held. Of the six bytes of Hello and a newline,
  // tail 2 gives 6f 0a, -4 gives nothing, and 999999 gives all six; total stays 6 throughout.
  const Case cases[] = {
      {R"({"cmd":"guest_tty_dump"})", 6, "48656c6c6f0a"},
      {R"({"cmd":"guest_tty_dump","tail":2})", 2, "6f0a"},
      {R"({"cmd":"guest_tty_dump","tail":0})", 0, ""},
      {R"({"cmd":"guest_tty_dump","tail":-4})", 0, ""},
      {R"({"cmd":"guest_tty_dump","tail":999999})", 6, "48656c6c6f0a"},
  };
  for (const Case& c : cases) {
    const json j = reply(c.request);
    EXPECT_EQ(j["total"], 6u) << c.request;
    EXPECT_EQ(j["tail"], c.tail) << c.request;
    EXPECT_EQ(j["hex"], c.hex) << c.request;
  }
}

TEST_F(DbgDeviceCommands, EventBlocksFromGuestRam) {
  dbgtest::Poller poll;
  g_dbg_cpu_context = nullptr;
  EXPECT_EQ(reply("evcb_snapshot")["error"], "no cpu ptr");
  CpuContext ctx{};
  ctx.gpr[4] = 0x11;
  g_dbg_cpu_context = &ctx;
  // Copies a host word into guest RAM at a physical offset. The base stored at 0x120 is
  // 0x80001000, whose block data lies at ram_ offset 0x1000.
  const auto put = [&](uint32_t a, uint32_t v) { std::memcpy(&ram_[a], &v, 4); };
  put(0x120, 0x80001000);
  // The word at 0x124 is a size in bytes and a block takes 28, so 20 / 28 gives no entries, while
  // 84 / 28 gives three.
  put(0x124, 20);  // less than one block
  const json small = reply("evcb_snapshot");
  EXPECT_EQ(small["snapshot"]["entry_count"], 0);
  EXPECT_EQ(small["snapshot"]["entries"].size(), 0u);
  put(0x124, 3 * 28);
  // The class is the first word of a block, so this fills the class of entry 1 and leaves entries
  // 0 and 2 as they were.
  put(0x1000 + 28, 0xF0000011);
  const json three = reply("evcb_snapshot");
  g_dbg_cpu_context = nullptr;
  EXPECT_EQ(three["snapshot"]["entry_count"], 3);
  ASSERT_EQ(three["snapshot"]["entries"].size(), 3u) << three.dump();
  EXPECT_EQ(three["snapshot"]["entries"][1]["class"], "0xF0000011");
  EXPECT_EQ(three["snapshot"]["a0"], "0x00000011");
  EXPECT_EQ(three["snapshot"]["evcb_base"], "0x80001000");
}

TEST_F(DbgDeviceCommands, DmaAndMdecSnapshotsHaveTheirMembers) {
  dbgtest::Poller poll;
  const json dma = reply("dma_state");
  ASSERT_EQ(dma["channels"].size(), 7u);
  EXPECT_EQ(dma["channels"][6]["ch"], 6);
  const json mdec = reply("mdec_state");
  for (const char* k : {"command", "decode_stop_reason", "dma_read_underflows", "trace_total"}) EXPECT_TRUE(mdec.contains(k)) << k;
  // An upper bound of 99 may lie beyond what has been recorded; the seq_hi in the reply must not
  // exceed total, and the entries are expected to be empty.
  const json trace = reply(R"j({"cmd":"mdec_trace","seq_hi":99})j");
  EXPECT_EQ(trace["entries"], json::array());
  EXPECT_LE(trace["seq_hi"], trace["total"]);
  const json bios = reply("bios_info");
  EXPECT_TRUE(bios["match"] == 0 || bios["match"] == 1);
  EXPECT_EQ(bios["crc32"].get<std::string>().size(), 8u);
}

// The movie-skip state: the host's configuration, the MDEC and streaming
// counters and pad 1's buttons, as the devices keep them.
TEST_F(DbgDeviceCommands, FmvStateReadsTheHostAndTheDevices) {
  dbgtest::Poller poll;
  // Index 0 is the pad the reply calls pad1. Its buttons are restored as soon as the reply is in.
  const uint16_t buttons = pad_get_buttons(0);
  pad_set_buttons0(0xBFFF);
  const json j = reply("fmv_state");
  EXPECT_EQ(j["pad1"], "0xBFFF");
  pad_set_buttons0(buttons);
  // The counters are read again after the reply, so equality relies on no device work taking place
  // in between.
  EXPECT_EQ(j["mdec_decode_count"], mdec_decode_count());
  EXPECT_EQ(j["cd_dataready_fires"], cdrom_get_fmv_sectors());
  EXPECT_EQ(j["cd_irq_delivered"], cdrom_irq_delivered_count());
  EXPECT_EQ(j["fmv_skip_total_table"].get<std::string>().substr(0, 2), "0x");
  EXPECT_TRUE(j["config_path"].is_string());
  // Flags are sent as numbers too: a JSON true or false would fail is_number.
  for (const char* k : {"auto_skip_fmv", "fmv_skip_no_xa_hold", "fmv_skip_movie_id", "mdec_decode_macroblocks",
                        "mdec_dma_out_words", "xa_stream_active"})
    EXPECT_TRUE(j[k].is_number()) << k;
}

// The I_MASK ring lists the window before its head, oldest first, and the
// filter keeps only the writes that cleared bit 7 from that same window.
TEST_F(DbgDeviceCommands, InterruptMaskTraceListsTheLastWritesOldestFirst) {
  dbgtest::Poller poll;
  // The store PC is not among the fixture's saved values, so it is kept here; each ring entry
  // takes its pc from it.
  const uint32_t saved_mask = g_i_mask, saved_pc = g_last_store_pc;
  g_i_mask = 0;
  g_last_store_pc = 0x80012340u;
  // Starting from a mask of 0, the three writes give 0x000 to 0x081, 0x081 to 0x001 and 0x001 to
  // 0x405. Bit 7 is set by the first, cleared by the second and untouched by the third, so the
  // filter later keeps just the second.
  bus_write16(0x1F801074u, 0x0081);  // bit 7 set
  bus_write16(0x1F801074u, 0x0001);  // bit 7 cleared
  bus_write32(0x1F801074u, 0x0405);
  g_i_mask = saved_mask;
  g_last_store_pc = saved_pc;
  const json all = reply(R"j({"cmd":"imask_trace","count":3})j");
  ASSERT_EQ(all["count"], 3) << all.dump();
  ASSERT_EQ(all["entries"].size(), 3u);
  EXPECT_EQ(all["entries"][0]["old"], "0x000");
  EXPECT_EQ(all["entries"][0]["new"], "0x081");
  EXPECT_EQ(all["entries"][0]["b7s"], 1);
  EXPECT_EQ(all["entries"][0]["w"], 16);
  EXPECT_EQ(all["entries"][0]["pc"], dbg_hex32(0x80012340u));
  EXPECT_EQ(all["entries"][1]["b7c"], 1);
  EXPECT_EQ(all["entries"][2]["new"], "0x405");
  EXPECT_EQ(all["entries"][2]["w"], 32);
  // total and bit7_clears may include writes made before this test, hence lower bounds and not
  // exact values.
  EXPECT_GE(all["total"].get<uint64_t>(), 3u);
  EXPECT_GE(all["bit7_clears"].get<uint64_t>(), 1u);
  const json cleared = reply(R"j({"cmd":"imask_trace","count":3,"only_b7c":1})j");
  EXPECT_EQ(cleared["count"], 3) << "the window, not the entries kept";
  ASSERT_EQ(cleared["entries"].size(), 1u);
  EXPECT_EQ(cleared["entries"][0]["new"], "0x001");
  EXPECT_EQ(reply(R"j({"cmd":"imask_trace","count":0})j")["count"], 1) << "at least one";
}

TEST_F(DbgDeviceCommands, CardEventStoresOldestFirst) {
  dbgtest::Poller poll;
  const uint64_t saved_seq = g_card_evcb_seq;
  CardEvcbRecord saved[CARD_EVCB_RING_SIZE];
  std::memcpy(saved, g_card_evcb_ring, sizeof saved);
  // With 40 records written the reply lists the newest 32, so the first seq is 40 - 32 = 8 and the
  // last is 39.
  g_card_evcb_seq = 40;
  for (uint64_t s = 0; s < 40; ++s) g_card_evcb_ring[s % CARD_EVCB_RING_SIZE].seq = s;
  const json j = reply("d44_ring");
  // The ring is restored before the ASSERT below, which would leave the test at once on failure.
  g_card_evcb_seq = saved_seq;
  std::memcpy(g_card_evcb_ring, saved, sizeof saved);
  ASSERT_EQ(j["entries"].size(), 32u);
  EXPECT_EQ(j["total"], 40);
  EXPECT_EQ(j["entries"][0]["seq"], 8);
  EXPECT_EQ(j["entries"][31]["seq"], 39);
}

// The BIOS vector-call trace: a summary without a tail, else the held entries
// that match the filters.
TEST_F(DbgDeviceCommands, HleDumpGivesTheSummaryOrTheEntries) {
  dbgtest::Poller poll;
  bios_call_hook_reset();
  CpuContext ctx{};
  ctx.gpr[4] = 0x11;
  bios_call_trace(0xA0, 0x3F, &ctx, 0, BIOS_ROUTE_HOST);
  ctx.gpr[4] = 0x22;
  // A different a0 from the first call lets the route filter below be told apart by its argument
  // value.
  bios_call_trace(0xB0, 0x3D, &ctx, 0, BIOS_ROUTE_BIOS);
  bios_call_trace(0xB0, 0x3D, &ctx, 0, BIOS_ROUTE_BIOS);  // merged into the one before
  // Three calls make two entries, because the identical third one raised the repeat count of the
  // second.
  const json sum = reply("hle_dump");
  EXPECT_EQ(sum["total"], 2);
  EXPECT_EQ(sum["backend"], bios_mode_name());
  EXPECT_TRUE(sum.contains("boot_skip") && sum.contains("boot_turbo_active"));
  // A tail larger than the two entries held is no error: the listing simply starts at 0.
  const json all = reply(R"j({"cmd":"hle_dump","tail":100})j");
  ASSERT_EQ(all["entries"].size(), 2u) << all.dump();
  EXPECT_EQ(all["start"], 0);
  EXPECT_EQ(all["entries"][0]["vec"], "0xA0");
  EXPECT_EQ(all["entries"][0]["fn"], "0x3F");
  EXPECT_EQ(all["entries"][1]["repeat"], 2);
  EXPECT_EQ(all["truncated"], 0);
  const json by_route = reply(R"j({"cmd":"hle_dump","tail":100,"route":0})j");
  ASSERT_EQ(by_route["entries"].size(), 1u);
  EXPECT_EQ(by_route["entries"][0]["a0"], "0x00000022");
  EXPECT_EQ(reply(R"j({"cmd":"hle_dump","tail":1})j")["start"], 1);
  // since takes precedence over tail: tail 1 alone starts at entry 1, but with since 0 both
  // entries are listed.
  EXPECT_EQ(reply(R"j({"cmd":"hle_dump","tail":1,"since":0})j")["entries"].size(), 2u);
  bios_call_hook_reset();
}

// Callback handed to parity_trace_record. Its constant 0 leaves the entries nothing to differ by
// but the arguments of the calls.
uint32_t zero_word(CpuContext*, uint32_t) { return 0; }

// Unchanged kind-0 entries merge into one with their count in "reps".
TEST_F(DbgDeviceCommands, ParityDumpMergesUnchangedRuns) {
  dbgtest::Poller poll;
  parity_trace_reset();
  parity_trace_configure(0, 0, 0, 0, nullptr, 0);
  parity_trace_enable(1);
  CpuContext ctx{};
  // A differing pc does not keep two kind-0 entries apart, so 0x100 and 0x104 become one run with
  // reps 2. The kind-1 entry stays on its own.
  parity_trace_record(0, 0x100, 0, 0, 0, zero_word, &ctx);
  parity_trace_record(0, 0x104, 0, 0, 0, zero_word, &ctx);
  parity_trace_record(1, 0x108, 0, 0, 0x2000, zero_word, &ctx);
  // Recording stops before the dumps, so the total of 3 cannot move while they are read.
  parity_trace_enable(0);
  const json plain = reply("parity_dump");
  EXPECT_EQ(plain["total"], 3);
  ASSERT_EQ(plain["entries"].size(), 3u) << plain.dump();
  EXPECT_EQ(plain["entries"][0]["reps"], 1);
  const json merged = reply(R"j({"cmd":"parity_dump","transitions":1})j");
  ASSERT_EQ(merged["entries"].size(), 2u) << merged.dump();
  EXPECT_EQ(merged["entries"][0]["reps"], 2);
  EXPECT_EQ(merged["entries"][0]["pc"], "0x00000104") << "a run is written as its last entry";
  EXPECT_EQ(merged["entries"][1]["target"], "0x00002000");
  EXPECT_EQ(reply(R"j({"cmd":"parity_dump","count":1})j")["entries"].size(), 1u);
  parity_trace_reset();
}

// The GPU's CPU-to-VRAM and VRAM-to-CPU histories, read through the socket.
TEST_F(DbgDeviceCommands, TransferHistoriesListTheGpusRecords) {
  dbgtest::Poller poll;
  gpu_reset(1);
  // With both counters at zero, the counts in the replies are exactly those of the two transfers
  // below.
  g_gpu_hist.a0_count = 0;
  g_gpu_hist.c0_total = 0;
  // The position word holds y in the upper half and x in the lower, here 0x20 and 0x10. The size
  // is 2 by 1 pixels of 16 bits, so the single data word completes the upload and is what fw0
  // shows.
  for (const uint32_t w : {0xA0000000u, 0x00200010u, 0x00010002u, 0xABCD1234u}) gp0_write(w);
  // A read of one pixel at x 6, y 5; it is recorded without the pixel being fetched.
  for (const uint32_t w : {0xC0000000u, 0x00050006u, 0x00010001u}) gp0_write(w);
  const json a = reply("a0_history");
  EXPECT_EQ(a["count"], 1);
  ASSERT_EQ(a["uploads"].size(), 1u) << a.dump();
  EXPECT_EQ(a["uploads"][0]["x"], 0x10);
  EXPECT_EQ(a["uploads"][0]["y"], 0x20);
  EXPECT_EQ(a["uploads"][0]["fw0"], "0xABCD1234");
  EXPECT_EQ(a["uploads"][0]["stk"].size(), 10u);
  const json c = reply("c0_history");
  EXPECT_EQ(c["total"], 1);
  ASSERT_EQ(c["reads"].size(), 1u) << c.dump();
  EXPECT_EQ(c["reads"][0]["x"], 6);
  EXPECT_EQ(c["reads"][0]["y"], 5);
  gpu_reset(1);
  g_gpu_hist.a0_count = 0;
  g_gpu_hist.c0_total = 0;
}

// vblank_rate follows the video standard the guest chose and the counters of
// the VBlank service, the delivery and the GPU.
TEST_F(DbgDeviceCommands, VblankRateFollowsTheStandardAndTheCounters) {
  const int was_pal = video_is_pal();
  const uint64_t raises = g_vblank_paced_raises, delivered = g_vblank_delivered;
  const GpuAuxState aux = g_gpu_aux;
  g_vblank_paced_raises = 120;
  g_vblank_delivered = 118;
  g_gpu_aux.pollhack_raise = 2;
  g_gpu_aux.doff_min = -4;
  g_gpu_aux.doff_max = 9;
  g_gpu_aux.doff_cnt = 3;
  video_set_standard(0);
  // Read after the switch to NTSC, so that switch is already counted however the test began. The
  // change to PAL then adds exactly one.
  const uint32_t changes = video_standard_changes();
  dbgtest::Poller poll;
  // Parsed as ordered_json so that the text comparison below also checks the order of the members.
  const nlohmann::ordered_json ntsc = nlohmann::ordered_json::parse(dbgtest::ask(port_, "vblank_rate"));
  video_set_standard(1);
  const json pal = reply("vblank_rate");
  // The video standard and the counters are put back before the checks begin.
  video_set_standard(was_pal);
  g_vblank_paced_raises = raises;
  g_vblank_delivered = delivered;
  g_gpu_aux = aux;

  // The frame length holds a whole number of lines: 263 * 2146 = 564398, which fits in 564480 with
  // less than a line left over. For PAL, 314 * 2157 = 677298 fits in 677376 in the same way.
  EXPECT_EQ(ntsc.dump(), nlohmann::ordered_json::parse(
                             R"j({"id":0,"ok":true,"cycle_paced_raise":120,"delivered":118,"pollhack_raise":2,)j"
                             R"j("doff_min":-4,"doff_max":9,"doff_cnt":3,"video_standard":"NTSC",)j"
                             R"j("vblank_cycles":564480,"hblank_cycles":2146,"lines_per_frame":263,)j"
                             R"j("video_standard_changes":)j" +
                             std::to_string(changes) + "}")
                             .dump());
  EXPECT_EQ(pal["video_standard"], "PAL");
  EXPECT_EQ(pal["vblank_cycles"], 677376);
  EXPECT_EQ(pal["hblank_cycles"], 2157);
  EXPECT_EQ(pal["lines_per_frame"], 314);
  EXPECT_EQ(pal["video_standard_changes"], changes + 1);
}

// The distances are asked under the current I_MASK: a device whose line is
// masked answers "nothing due" (all ones).
TEST_F(DbgDeviceCommands, CyclesToNextEventUseTheInterruptMask) {
  // Timer 0 stands at 10 with its target at 110 and, by mode bit 4, interrupts on reaching it. The
  // other two timers have no mode bits set.
  const uint16_t counts[3] = {10, 0, 0}, targets[3] = {110, 0, 0};
  const uint32_t modes[3] = {0x0010, 0, 0}, toggles[3] = {1, 1, 1}, fracs[3] = {0, 0, 0};
  timer_state_set(counts, modes, targets, toggles, fracs);
  dbgtest::Poller poll;
  g_i_stat = 0;
  g_i_mask = 0;
  const json none = reply("cycles_to_next_event");
  for (const char* k : {"cycles_to_next_event", "timers", "cdrom", "dma", "sio"})
    EXPECT_EQ(none[k], 0xFFFFFFFFu) << k << none.dump();
  // Bit 4 is timer 0's line in I_MASK. Nothing else about the timers is changed, so the mask alone
  // turns the answer from all ones into a real distance.
  g_i_mask = 0x10;
  const json t = reply("cycles_to_next_event");
  EXPECT_EQ(t["i_mask"], "0x00000010");
  EXPECT_LT(t["timers"].get<uint64_t>(), 0xFFFFFFFFu) << t.dump();
  EXPECT_GT(t["timers"].get<uint64_t>(), 0u);
  // The overall figure is the nearest of the device distances; with the others at all ones it
  // equals the timer's.
  EXPECT_EQ(t["cycles_to_next_event"], t["timers"]) << "only the timer line is enabled";
  EXPECT_EQ(t["cdrom"], 0xFFFFFFFFu);
}

TEST_F(DbgDeviceCommands, IrqExcStatsHaveEverySource) {
  dbgtest::Poller poll;
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(dbgtest::ask(port_, "irq_exc_stats"));
  std::vector<std::string> keys, sources;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  for (const auto& [k, v] : j["src"].items()) {
    sources.push_back(k);
    EXPECT_TRUE(v["n"].is_number() && v["cyc"].is_number()) << k;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "ok", "cycle", "frame", "deliveries", "exits", "exc_cycles", "src"}));
  EXPECT_EQ(sources, (std::vector<std::string>{"vblank", "gpu", "cdrom", "dma", "tmr0", "tmr1", "tmr2", "sio0",
                                                "sio1", "spu", "lightpen", "sw"}));
  // An exit follows a delivery, so exits can lag behind but not overtake.
  EXPECT_GE(j["deliveries"].get<uint64_t>(), j["exits"].get<uint64_t>());
}

}  // namespace
