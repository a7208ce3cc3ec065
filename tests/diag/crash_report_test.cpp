// What the last-run report holds: escaping and cuts, the CPU and memory
// peeks, the fit rule of the buffer and the return-address scan; and the
// signal-safety of the crash path's objects.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/boundary_probes.h"
#include "core/bus.h"
#include "diag/crash.h"
#include "diag/dbg_hooks.h"
#include "diag_fixture.h"
#include "include/psx_runtime.h"
#include "overlay/autocompile.h"

using diagtest::json_of;
using diagtest::text_of;

namespace {

class CrashReport : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {g_ram_base, g_ram_size, g_ram_mask};
    ram_.assign(0x200000, 0);
    g_ram_base = ram_.data();
    g_ram_size = 0x200000;
    g_ram_mask = 0x1FFFFF;
    crash_reset_for_test();
    g_dbg_cpu_context = nullptr;
  }
  void TearDown() override {
    g_ram_base = saved_.base;
    g_ram_size = saved_.size;
    g_ram_mask = saved_.mask;
    g_dbg_cpu_context = nullptr;
  }
  Json report(const char* reason) {
    diagtest::InFolder in(dir_.path());
    crash_write_report(reason, 0);
    const auto j = json_of(dir_ / "psx_last_run_report.json");
    EXPECT_TRUE(j) << text_of(dir_ / "psx_last_run_report.json");
    return j ? *j : Json{};
  }
  void poke32(uint32_t addr, uint32_t v) { std::memcpy(ram_.data() + (addr & 0x1FFFFF), &v, 4); }

  struct Saved {
    uint8_t* base;
    uint32_t size, mask;
  } saved_{};
  std::vector<uint8_t> ram_;
  qrtest::TempDir dir_;
};

TEST_F(CrashReport, ReasonIsEscapedWithControlBytesDroppedAndCut) {
  const Json j = report("say \"hi\"\\now\nnext\x01");
  EXPECT_EQ(j["reason"].str, "say \"hi\"\\nownext");
  const std::string long_reason(1000, 'x');
  const Json k = report(long_reason.c_str());
  EXPECT_EQ(k["reason"].str.size(), 383u);
  // An escape pair is never split at the cut.
  const std::string quotes(400, '"');
  const Json q = report(quotes.c_str());
  EXPECT_EQ(q["reason"].str.size(), 191u);
  EXPECT_EQ(report("\n")["reason"].str, "(unknown)");
}

TEST_F(CrashReport, AReportStartedWhileAnotherIsWrittenWritesNothing) {
  diagtest::InFolder in(dir_.path());
  ASSERT_TRUE(crash_report_guard_take_for_test(true));
  std::thread([] { crash_write_report("second", 0); }).join();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "psx_last_run_report.json"));
  crash_report_guard_take_for_test(false);
  crash_write_report("after", 0);
  const auto j = json_of(dir_ / "psx_last_run_report.json");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["reason"].str, "after");
}

TEST_F(CrashReport, HeaderMembersComeInTheirOrder) {
  const Json j = report("order");
  const std::vector<std::string> expected = {"reason",
                                             "exit_origin",
                                             "autocompile_degraded",
                                             "autocompile_degraded_reason",
                                             "build",
                                             "timestamp",
                                             "frame",
                                             "dispatch_depth",
                                             "last_func_addr",
                                             "last_store_pc",
                                             "interp_unsupported",
                                             "cpu",
                                             "ram_peeks"};
  ASSERT_GE(j.members.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(j.members[i].first, expected[i]);
  EXPECT_EQ(j["timestamp"].str.size(), 20u);
  EXPECT_EQ(j["build"].str.rfind("unknown (", 0), 0u);
  EXPECT_EQ(j["interp_unsupported"]["reason"].str, "(none)");
  for (const char* m : {"overlay_loader", "recent_fn", "stack_profile", "ce_profile", "native_stack", "dispatch_tail",
                        "unknown_dispatch_tail", "segment_misses", "dirty_block_tail"})
    EXPECT_TRUE(j.get(m)) << m;
}

// The autocompiler's degraded reason reaches the report through its
// lock-free copy, escaped; a reset clears it again.
TEST_F(CrashReport, AutocompileDegradedReasonIsReported) {
  autocompile_reset();
  const Json none = report("plain");
  EXPECT_EQ(none["autocompile_degraded"].num, 0);
  EXPECT_EQ(none["autocompile_degraded_reason"].str, "");
  autocompile_report("toolchain \"tcc\" not found in %s", "/opt/bin");
  const Json j = report("degraded");
  autocompile_reset();
  EXPECT_EQ(j["autocompile_degraded"].num, 1);
  EXPECT_EQ(j["autocompile_degraded_reason"].str, "toolchain \"tcc\" not found in /opt/bin");
  EXPECT_EQ(report("after reset")["autocompile_degraded"].num, 0);
}

TEST_F(CrashReport, SegmentMissesListTheMostFrequentFirst) {
  segment_miss_reset();
  for (uint32_t pc : {0x80012340u, 0xBFC01000u, 0x80012340u})
    segment_miss_append(pc, pc & 0x1FFFFFFFu, 0, 0, 0, pc >> 28 == 0xB ? 1 : 0);
  const Json j = report("misses");
  segment_miss_reset();
  const Json& m = j["segment_misses"];
  EXPECT_EQ(m["total"].num, 3);
  EXPECT_EQ(m["unique"].num, 2);
  ASSERT_EQ(m["top"].items.size(), 2u);
  EXPECT_EQ(m["top"].items[0]["pc"].str, "0x80012340");
  EXPECT_EQ(m["top"].items[0]["home"].str, "0x00012340");
  EXPECT_EQ(m["top"].items[0]["count"].num, 2);
  EXPECT_EQ(m["top"].items[0]["kind"].str, "game");
  EXPECT_EQ(m["top"].items[1]["kind"].str, "bios");
}

TEST_F(CrashReport, WithoutAContextCpuIsNullAndThePeeksReadFromZero) {
  poke32(0, 0x11223344);
  const Json j = report("no cpu");
  EXPECT_EQ(j["cpu"].kind, Json::Null);
  const Json& peeks = j["ram_peeks"];
  EXPECT_EQ(peeks["ra"]["addr"].str, "0x00000000");
  EXPECT_EQ(peeks["ra"]["len"].num, 64);
  EXPECT_EQ(peeks["ra"]["hex"].str.substr(0, 8), "44332211");
  EXPECT_EQ(peeks["jal_target"]["len"].num, 0);
  EXPECT_EQ(peeks["scratchpad"]["len"].num, bus_scratchpad_base() ? 1024 : 0);
}

TEST_F(CrashReport, CpuRegistersAndTheJumpTargetBeforeTheReturnAddress) {
  CpuContext ctx{};
  ctx.pc = 0x80012345;
  ctx.gpr[31] = 0x80010022;  // rounded down to 0x80010020
  ctx.gpr[16] = 0x80030008;
  ctx.cop0[COP0_SR] = 0x401;
  poke32(0x80010018, (3u << 26) | (0x80020000u >> 2 & 0x03FFFFFF));  // jal 0x80020000
  g_dbg_cpu_context = &ctx;
  const Json j = report("cpu");
  EXPECT_EQ(j["cpu"]["pc"].str, "0x80012345");
  EXPECT_EQ(j["cpu"]["iec"].num, 1);
  EXPECT_EQ(j["cpu"]["im2"].num, 1);
  ASSERT_EQ(j["cpu"]["gpr"].items.size(), 32u);
  EXPECT_EQ(j["cpu"]["gpr"].items[31].str, "0x80010022");
  const Json& peeks = j["ram_peeks"];
  EXPECT_EQ(peeks["ra"]["addr"].str, "0x80010000");
  EXPECT_EQ(peeks["s0"]["addr"].str, "0x8002FFF8");
  EXPECT_EQ(peeks["s0"]["len"].num, 48);
  EXPECT_EQ(peeks["jal_target"]["addr"].str, "0x80020000");
  EXPECT_EQ(peeks["jal_target"]["len"].num, 64);

  // A return address below 8 has no call before it: the zero entry.
  ctx.gpr[31] = 4;
  const Json k = report("low ra");
  EXPECT_EQ(k["ram_peeks"]["jal_target"]["addr"].str, "0x00000000");
  EXPECT_EQ(k["ram_peeks"]["jal_target"]["len"].num, 0);
  EXPECT_EQ(k["ram_peeks"]["jal_target"]["hex"].str, "");
  EXPECT_EQ(k["ram_peeks"]["ra"]["addr"].str, "0x00000004");
}

TEST_F(CrashReport, PeeksReadOnlyRamAndTheScratchpad) {
  struct Case {
    uint32_t addr, len;
    int expected;
  };
  const bool pad = bus_scratchpad_base() != nullptr;
  const Case cases[] = {
      {0x80000100, 64, 64},
      {0x801FFFF0, 64, 16},
      {0x00800000, 64, 0},
      {0xBFC00000, 64, 0},
      {0x1F800000, 1024, pad ? 1024 : 0},
      {0x1F8003F0, 64, pad ? 16 : 0},
      {0x1F801040, 4, 0},
      {0xA0000000, 4, 4},
  };
  for (const Case& c : cases) {
    char buf[4096];
    const int n = crash_ram_peek_json(buf, 0, sizeof buf, c.addr, c.len);
    const auto j = JsonReader::parse(std::string(buf, static_cast<size_t>(n)));
    ASSERT_TRUE(j) << buf;
    EXPECT_EQ((*j)["len"].num, c.expected) << std::hex << c.addr;
    EXPECT_EQ((*j)["hex"].str.size(), 2u * static_cast<size_t>(c.expected));
  }
}

TEST_F(CrashReport, CpuJsonBelowItsMinimumCapacityIsEmpty) {
  char buf[64];
  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(crash_cpu_json(buf, 63), 0);
  EXPECT_EQ(buf[0], '\0');
  static char big[8192];
  const int n = crash_cpu_json(big, sizeof big);
  const auto j = JsonReader::parse("{\n" + std::string(big, static_cast<size_t>(n)) + "\n}");
  ASSERT_TRUE(j) << big;
  EXPECT_TRUE(j->get("cpu") && j->get("scratchpad") && j->get("ram_peeks"));
}

TEST_F(CrashReport, PiecesThatDoNotFitAreDroppedWhole) {
  size_t pos = REPORT_CAPACITY - 10;
  EXPECT_FALSE(crash_report_printf(&pos, "%s", "0123456789"));
  EXPECT_EQ(pos, REPORT_CAPACITY - 10);
  EXPECT_TRUE(crash_report_printf(&pos, "%s", "012345678"));
  EXPECT_EQ(pos, REPORT_CAPACITY - 1);
  EXPECT_FALSE(crash_report_printf(&pos, "x"));
  EXPECT_EQ(crash_report_text()[REPORT_CAPACITY - 1], '\0');
}

// A fake code section: every return address follows one of the call forms.
struct FakeText {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(256, 0x90);
  uint64_t base() const { return reinterpret_cast<uintptr_t>(bytes.data()); }
  uint64_t after(size_t off) const { return base() + off; }
};

Json scan(const std::vector<uint64_t>& slots, const FakeText& t) {
  crash_reset_for_test();
  size_t pos = 0;
  crash_report_printf(&pos, "{\n");
  crash_scan_return_addresses(&pos, slots.data(), slots.size(), t.base(), 0, t.bytes.size());
  crash_report_printf(&pos, "}\n");
  const auto j = JsonReader::parse(crash_report_text());
  EXPECT_TRUE(j) << crash_report_text();
  return j ? *j : Json{};
}

TEST(CrashScan, RunsOfEqualReturnAddressesAndTheHistogram) {
  FakeText t;
  t.bytes[0x20 - 5] = 0xE8;  // call rel32
  t.bytes[0x40 - 3] = 0xFF;  // call [reg]
  t.bytes[0x40 - 2] = 0x10;
  t.bytes[0x60 - 3] = 0xFF;  // call reg
  t.bytes[0x60 - 2] = 0xD3;
  t.bytes[0x80 - 6] = 0xFF;  // call [rip+disp]
  t.bytes[0x80 - 5] = 0x15;
  t.bytes[0xA0 - 4] = 0xFF;  // call [reg+disp8]
  t.bytes[0xA0 - 3] = 0x53;
  std::vector<uint64_t> slots(10, t.after(0x20));
  slots.push_back(t.after(0x40));
  slots.push_back(t.after(0xC0));  // no call before it
  slots.push_back(12345);          // outside the section
  Json j = scan(slots, t);
  ASSERT_EQ(j["frames"].items.size(), 2u);
  EXPECT_EQ(j["frames"].items[0]["rva"].str, "0x20");
  EXPECT_EQ(j["frames"].items[0]["n"].num, 10);
  EXPECT_EQ(j["total_frames"].num, 11);
  EXPECT_EQ(j["runs_emitted"].num, 2);
  EXPECT_EQ(j["histogram"].items.size(), 2u);

  const std::vector<uint64_t> each = {t.after(0x20), t.after(0x40), t.after(0x60),
                                      t.after(0x80), t.after(0xA0), t.after(0x20)};
  j = scan(each, t);
  EXPECT_EQ(j["total_frames"].num, 6);
  EXPECT_EQ(j["runs_emitted"].num, 6);
  ASSERT_EQ(j["histogram"].items.size(), 5u);
  EXPECT_EQ(j["histogram"].items[0]["n"].num, 2);
}

TEST(CrashScan, RunsStopAt256AndTheHistogramAt24) {
  FakeText t;
  t.bytes.assign(4096, 0x90);
  std::vector<uint64_t> slots;
  for (size_t i = 0; i < 300; ++i) {
    const size_t off = 16 + (i % 30) * 64;
    t.bytes[off - 5] = 0xE8;
    slots.push_back(t.after(off));
  }
  const Json j = scan(slots, t);
  EXPECT_EQ(j["frames"].items.size(), 256u);
  EXPECT_EQ(j["runs_emitted"].num, 256);
  EXPECT_EQ(j["total_frames"].num, 300);
  EXPECT_EQ(j["histogram"].items.size(), 24u);
}

// The crash path runs in signal handlers: its objects must not reach the
// heap, stdio or the time formatting of the C library.
TEST(CrashSignalSafety, CrashPathObjectsCallNoUnsafeFunctions) {
  const char* forbidden[] = {
      "malloc",  "calloc",       "realloc",       "free",           "printf",          "fprintf",
      "sprintf", "snprintf",     "vsnprintf",     "vfprintf",       "vsprintf",        "puts",
      "fputs",   "fputc",        "putc",          "fwrite",         "fopen",           "fclose",
      "fflush",  "fdopen",       "setvbuf",       "strftime",       "localtime",       "localtime_r",
      "gmtime",  "gmtime_r",     "_Znwm",         "_Znam",          "_ZdlPv",          "_ZdaPv",
      "_ZdlPvm", "__printf_chk", "__fprintf_chk", "__snprintf_chk", "__vsnprintf_chk", "__sprintf_chk"};
  const std::string objects[] = {
      "diag/CMakeFiles/qr_diag.dir/crash_report.cpp.o", "core/CMakeFiles/qr_core.dir/safe_fmt.cpp.o",
      "diag/CMakeFiles/qr_diag.dir/freeze_dump.cpp.o", "platform/CMakeFiles/qr_platform.dir/native_maps.cpp.o",
      "overlay/CMakeFiles/qr_overlay.dir/autocompile_degraded.cpp.o"};
  for (const std::string& obj : objects) {
    const qrtest::CommandRun r = qrtest::run_command("nm -u " + qrtest::build_path(obj).string());
    ASSERT_EQ(r.status, 0) << obj << r.output;
    ASSERT_NE(r.output.find(" U "), std::string::npos) << obj;
    std::string line;
    for (size_t at = 0; at < r.output.size();) {
      size_t end = r.output.find('\n', at);
      if (end == std::string::npos) end = r.output.size();
      line = r.output.substr(at, end - at);
      at = end + 1;
      const size_t u = line.find(" U ");
      if (u == std::string::npos) continue;
      std::string sym = line.substr(u + 3);
      const size_t ver = sym.find('@');
      if (ver != std::string::npos) sym.resize(ver);
      for (const char* f : forbidden) EXPECT_NE(sym, f) << obj;
    }
  }
}

}  // namespace
