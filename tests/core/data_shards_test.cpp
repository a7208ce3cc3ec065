// Data shards: capture of inputs and outputs, poison causes, the .dss file
// round trip and its refusals, and replay.
#include "core/data_shards.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core_fixture.h"

namespace coretest {
namespace {

namespace fs = std::filesystem;

// Address that names the captured routine in every test here. kKey + 4 stands for a key the file
// must not match, kKey + 0x100 for a nested routine.
constexpr uint32_t kKey = 0x80012340u;

// Clock readings taken at safe points. The callback that fills it captures nothing, so the list
// has to live outside the test body.
std::vector<uint64_t> g_safepoint_cycles;

class DataShardTest : public CoreTest {
 protected:
  // gpr[31] is where a replay must leave pc, and gpr[4] is the 1 expected later in entry[0]. The
  // switch is set after the reset, so what the reset leaves in it does not matter.
  void SetUp() override {
    CoreTest::SetUp();
    data_shards_reset();
    g_data_shards_enabled = 1;
    ctx.gpr[29] = 0x801FFF00u;
    ctx.gpr[31] = 0x80010100u;
    ctx.gpr[4] = 1;
    // Process id and test name keep test binaries running side by side out of each other's files.
    dir = fs::temp_directory_path() / ("qr_shards_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override {
    data_shards_reset();
    fs::remove_all(dir);
    CoreTest::TearDown();
  }
  // Runs a capture of kKey around body; returns the shard made (or null).
  template <typename F>
  const DataShard* capture(F body) {
    // 0 means nothing was replayed and the body has to run. The checks here are EXPECT because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(shard_enter(&ctx, kKey), 0);
    EXPECT_EQ(g_data_shard_recording, 1);
    body();
    shard_exit(&ctx);
    EXPECT_EQ(g_data_shard_recording, 0);
    return data_shard_find(kKey);
  }
  fs::path dir;
};

TEST_F(DataShardTest, ReadBeforeWriteIsAnInputAndWritesAreOutputs) {
  // Both stores come before the capture, so they set up input values and do not count as outputs.
  bus_write32(0x80001000u, 0x11223344u);
  bus_write8(0x80002000u, 0x5A);
  const DataShard* s = capture([] {
    const uint32_t v = bus_read32(0x80001000u);
    bus_write32(0x80001000u, v + 1);
    bus_read32(0x80001000u);           // read after the write: not an input
    (void)bus_read8(0x80002000u);      // a byte read is an input too
    bus_write8(0x80002001u, 0x01);     // and a byte store an output
    bus_write16(0x1F800010u, 0xBEEF);  // scratchpad output
    (void)bus_read32(0xBFC00000u);     // BIOS ROM: ignored
  });
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->n_in, 2u);
  EXPECT_EQ(s->in_ranges[0].index, 0x1000u);
  EXPECT_EQ(s->in_ranges[0].length, 4u);
  EXPECT_EQ(s->in_ranges[1].index, 0x2000u);
  EXPECT_EQ(s->in_ranges[1].length, 1u);
  // Bytes of all ranges lie end to end, low byte first: 0x44 is the low byte of 0x11223344, and
  // byte 4 is the first one after that 4-byte range, the 0x5A from 0x2000.
  EXPECT_EQ(s->in_bytes[0], 0x44);  // the value before the write
  EXPECT_EQ(s->in_bytes[4], 0x5A);
  ASSERT_EQ(s->n_out, 3u);
  EXPECT_EQ(s->out_ranges[0].index, 0x1000u);
  EXPECT_EQ(s->out_bytes[0], 0x45);
  EXPECT_EQ(s->out_ranges[1].index, 0x2001u);
  EXPECT_EQ(s->out_ranges[1].length, 1u);
  // Scratchpad shares one index space with RAM, starting at 0x800000: address 0x1F800010 becomes
  // 0x800010 and so sorts after the RAM ranges.
  EXPECT_EQ(s->out_ranges[2].index, 0x800010u);
  EXPECT_EQ(s->out_ranges[2].length, 2u);
  EXPECT_EQ(s->entry[0], 1u);
  EXPECT_EQ(data_shard_counters().captures_ok, 1u);

  char buf[1024];
  data_shards_json(buf, sizeof buf);
  const std::string json(buf);
  // Each search starts at the previous hit, so the list fixes the order of the fields as well as
  // their presence.
  size_t at = 0;
  for (const char* key :
       {"\"enters\":1", "\"replays\"", "\"captures_armed\":1", "\"captures_ok\":1", "\"captures_poisoned\"",
        "\"verify_fail\"", "\"shards\":1", "\"bytes_replayed\"", "\"cyc_credited\"", "\"last_key\":\"0x80012340\"",
        "\"last_poison_key\":\"0x00000000\"", "\"poison_mmio\"", "\"poison_dma\"", "\"poison_thread\"",
        "\"poison_budget\"", "\"poison_stale\"", "\"enabled\":1", "\"recording\":0"}) {
    const size_t p = json.find(key, at);
    ASSERT_NE(p, std::string::npos) << key << " in " << json;
    at = p;
  }
}

TEST_F(DataShardTest, RangesJoinOnlyAcrossAdjacentPages) {
  const DataShard* s = capture([] {
    bus_write32(0x80001FFEu & ~3u, 0);  // 0x1FFC..0x1FFF
    bus_write32(0x80002000u, 0);        // next page, adjacent
    bus_write32(0x80005FFCu, 0);        // page 5 end
    bus_write32(0x80007000u, 0);        // page 7: not adjacent
  });
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->n_out, 3u);
  // 0x1FFC + 4 = 0x2000, where the next store begins, so the two make one range of 8 bytes. 0x5FFC
  // + 4 = 0x6000 leaves all of page 6 before 0x7000, so those stay apart.
  EXPECT_EQ(s->out_ranges[0].index, 0x1FFCu);
  EXPECT_EQ(s->out_ranges[0].length, 8u);
  EXPECT_EQ(s->out_ranges[1].index, 0x5FFCu);
  EXPECT_EQ(s->out_ranges[1].length, 4u);
  EXPECT_EQ(s->out_ranges[2].index, 0x7000u);
}

TEST_F(DataShardTest, PoisonCauses) {
  struct Case {
    const char* what;
    void (*body)(CpuContext*);
    // The one cause counter this case must raise.
    uint32_t DataShardCounters::*counter;
  };
  const Case cases[] = {
      {"mmio", [](CpuContext*) { (void)bus_read32(0x1F801814u); }, &DataShardCounters::poison_mmio},
      {"dma",
       [](CpuContext*) {
         // The raised depth makes the store count as a DMA write; it is lowered again so that
         // later cases start from the old depth.
         ++g_dma_depth;
         bus_write32(0x80001000u, 1);
         --g_dma_depth;
       },
       &DataShardCounters::poison_dma},
      {"thread", [](CpuContext*) { shard_poison_thread(); }, &DataShardCounters::poison_thread},
      {"budget",
       [](CpuContext*) {
         // 2 MiB read first, then written: 4 MiB of recorded bytes, and one more word.
         for (uint32_t a = 0; a < 0x200000u; a += 4) bus_write32(0x80000000u + a, bus_read32(0x80000000u + a));
         // All of RAM is already recorded as both input and output by now, so the extra word must
         // go to the scratchpad to add any bytes.
         bus_write32(0x1F800000u, 0);
       },
       &DataShardCounters::poison_budget},
      {"stale", [](CpuContext* c) { shard_enter(c, kKey); }, &DataShardCounters::poison_stale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh start per case, so that a count of 1 can only come from this body.
    data_shards_reset();
    g_data_shards_enabled = 1;
    CpuContext* me = &ctx;
    EXPECT_EQ(capture([&] { c.body(me); }), nullptr);
    const DataShardCounters k = data_shard_counters();
    EXPECT_EQ(k.*c.counter, 1u);
    EXPECT_EQ(k.captures_poisoned, 1u);
    EXPECT_EQ(k.last_poison_key, kKey);
    EXPECT_EQ(k.captures_ok, 0u);
  }
  // A nested routine from the same context is part of the capture.
  data_shards_reset();
  g_data_shards_enabled = 1;
  // Another key is what sets this apart from the stale case, which enters kKey again. The nested
  // entry has no shard_exit of its own; the one in capture ends the recording.
  EXPECT_NE(capture([&] { EXPECT_EQ(shard_enter(&ctx, kKey + 0x100), 0); }), nullptr);
  EXPECT_EQ(data_shard_counters().captures_poisoned, 0u);
}

TEST_F(DataShardTest, ReplayWritesOutputsRegistersAndChargesInSteps) {
  bus_write32(0x80001000u, 7);
  ctx.gpr[31] = 0x80010100u;
  capture([&] {
    bus_write32(0x80001000u, bus_read32(0x80001000u) * 3);
    ctx.gpr[2] = 0x22;
    ctx.hi = 0x33;
    cycle_charge_pending(5000);
  });
  ASSERT_NE(data_shard_find(kKey), nullptr);
  EXPECT_EQ(data_shard_find(kKey)->cycles, 5000u);

  // Same input: replayed. Safe points come after 2048, 2048 and 904 cycles.
  bus_write32(0x80001000u, 7);
  // Memory and registers are put back to other values first, so 21 (7 * 3), 0x22 and 0x33 can only
  // come from the replay.
  ctx.gpr[2] = 0;
  ctx.hi = 0;
  g_safepoint_cycles.clear();
  g_core_units.gpu_run_deferred_frame_callback = [] { g_safepoint_cycles.push_back(cycle_now()); };
  const uint64_t t0 = cycle_now();
  ASSERT_EQ(shard_enter(&ctx, kKey), 1);
  // The routine's body is skipped, so pc must already be at the return address held in gpr[31].
  EXPECT_EQ(ctx.pc, 0x80010100u);
  EXPECT_EQ(bus_read32(0x80001000u), 21u);
  EXPECT_EQ(ctx.gpr[2], 0x22u);
  EXPECT_EQ(ctx.hi, 0x33u);
  ASSERT_EQ(g_safepoint_cycles.size(), 3u);
  EXPECT_EQ(g_safepoint_cycles[0] - t0, 2048u);
  EXPECT_EQ(g_safepoint_cycles[1] - t0, 4096u);
  EXPECT_EQ(g_safepoint_cycles[2] - t0, 5000u);
  EXPECT_EQ(data_shard_counters().cyc_credited, 5000u);
  EXPECT_EQ(data_shard_counters().replays, 1u);

  // Another input value: no match, a fresh capture is armed.
  bus_write32(0x80001000u, 8);
  // The recorded input was 7, so 8 fails the comparison. The test ends with this new capture still
  // open, and TearDown's reset follows.
  EXPECT_EQ(shard_enter(&ctx, kKey), 0);
  EXPECT_EQ(data_shard_counters().verify_fail, 1u);
  EXPECT_EQ(g_data_shard_recording, 1);
}

TEST_F(DataShardTest, DssFileRoundTripAndRefusals) {
  // Must come before the capture, which writes its file into this directory as it completes.
  shard_dir_init(dir.c_str(), "GAME01");
  ASSERT_TRUE(fs::is_directory(dir / "GAME01" / "datashards"));
  bus_write32(0x80001000u, 0xCAFEu);
  const DataShard* s = capture([] { bus_write32(0x80003000u, bus_read32(0x80001000u)); });
  ASSERT_NE(s, nullptr);
  char name[64];
  std::snprintf(name, sizeof name, "%08X_%08X.dss", kKey, s->input_crc);
  const fs::path file = dir / "GAME01" / "datashards" / name;
  ASSERT_TRUE(fs::exists(file));
  // Header, then for the one input and the one output range 8 bytes of index and length plus 4
  // bytes of data each.
  EXPECT_EQ(fs::file_size(file), SHARD_HEADER_BYTES + 8u + 4u + 8u + 4u);

  DataShard* back = shard_file_read(file.c_str(), kKey);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->input_crc, s->input_crc);
  EXPECT_EQ(back->out_ranges[0].index, 0x3000u);
  EXPECT_EQ(back->out_bytes[0], 0xFE);
  EXPECT_EQ(back->cycles, s->cycles);
  // A shard read from a file belongs to the caller, who has to free it.
  shard_free(back);
  EXPECT_EQ(shard_file_read(file.c_str(), kKey + 4), nullptr);  // other key

  // A later run loads the file at the key's first entry and replays it.
  data_shards_reset();
  g_data_shards_enabled = 1;
  shard_dir_init(dir.c_str(), "GAME01");
  // Clears only the output. The input at 0x80001000 still holds 0xCAFE, so the loaded shard
  // matches and has to write the word back.
  bus_write32(0x80003000u, 0);
  EXPECT_EQ(shard_enter(&ctx, kKey), 1);
  EXPECT_EQ(bus_read32(0x80003000u), 0xCAFEu);

  // Malformed files: each is ignored.
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::vector<char> good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Returns a changed copy with v stored low byte first, so each bad file differs from the good
  // one in a single field.
  auto patch32 = [&](size_t at, uint32_t v) {
    std::vector<char> b = good;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
    return b;
  };
  struct Bad {
    const char* what;
    std::vector<char> bytes;
  };
  // 0x800400 is the first index after the 1 KiB scratchpad, and length 5 exceeds the 4 input bytes
  // stored. 0x20000000 ranges of 8 bytes make 2^32, which a 32-bit size sum would turn into 0.
  const Bad bad[] = {
      {"short", std::vector<char>(good.begin(), good.end() - 1)},
      {"header only", std::vector<char>(good.begin(), good.begin() + 100)},
      {"magic", patch32(0, 0x31534451u)},
      {"range past the index space", patch32(SHARD_HEADER_BYTES, 0x800400u)},
      {"range length over its byte count", patch32(SHARD_HEADER_BYTES + 4, 5)},
      {"huge range count", patch32(16, 0x20000000u)},
      {"huge byte count", patch32(28, 0xFFFFFFF0u)},
  };
  for (const Bad& b : bad) {
    const fs::path p = dir / "bad.dss";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is read.
    std::ofstream(p, std::ios::binary).write(b.bytes.data(), static_cast<std::streamsize>(b.bytes.size()));
    EXPECT_EQ(shard_file_read(p.c_str(), kKey), nullptr) << b.what;
  }
  // A FIFO or a folder under a shard's name is refused at once (opening a FIFO would block).
  const fs::path fifo = dir / "fifo.dss", folder = dir / "folder.dss";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(folder);
  for (const fs::path& p : {fifo, folder}) {
    // One capture per path, so each refusal must print its own message.
    testing::internal::CaptureStderr();
    EXPECT_EQ(shard_file_read(p.c_str(), kKey), nullptr) << p;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("quillrune: data shard ignored: "), std::string::npos) << p;
  }
}

TEST_F(DataShardTest, GameIdentifierMustBeOnePlainComponent) {
  for (const char* game : {"../escape", "a/b", ".", "..", ""}) {
    shard_dir_init(dir.c_str(), game);
    EXPECT_STREQ(shard_dir(), "") << game;
  }
  // Holds because SetUp removed the folder: a refused name must not create even the parent
  // directory.
  EXPECT_FALSE(fs::exists(dir));
  shard_dir_init(nullptr, "GAME");
  EXPECT_STREQ(shard_dir(), "");
}

}  // namespace
}  // namespace coretest
