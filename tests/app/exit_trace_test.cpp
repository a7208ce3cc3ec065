// psx_cps_exit_trace.json: the tail of the function-entry trace and the
// stack words read through the context.
#include "app/exit_trace.h"

#include <gtest/gtest.h>

#include "devices/disc_read_report.h"
#include "support/test_support.h"

namespace {

FnTraceEntry fake_entry(uint64_t seq) {
  const uint32_t s = static_cast<uint32_t>(seq);
  return FnTraceEntry{s / 10, 0x80010000u + s, 0x80020000u + s, 0x801FFF00u, s, 0xA1};
}

uint32_t fake_read32(uint32_t address) {
  return address ^ 0xFFFF0000u;
}

std::string trace_text(uint64_t seq) {
  qrtest::TempDir dir;
  CpuContext ctx{};
  ctx.pc = 0x80012345;
  ctx.gpr[31] = 0x80010abc;
  ctx.gpr[29] = 0x801ffe02;  // not word aligned: the stack window starts below sp & ~3
  ctx.read32 = fake_read32;
  const std::string path = (dir / "psx_cps_exit_trace.json").string();
  exit_trace_write(path.c_str(), ctx, seq, fake_entry);
  const std::vector<uint8_t> bytes = qrtest::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ExitTrace, EmptyTailWhenNothingWasTraced) {
  const std::string t = trace_text(0);
  EXPECT_EQ(
      t.rfind(
          "{\n  \"final_pc\": \"0x80012345\",\n  \"final_ra\": \"0x80010ABC\",\n  \"final_sp\": "
          "\"0x801FFE02\",\n  \"fntrace_seq\": 0,\n  \"disc_read_failures\": 0,\n  \"tail\": [\n  ],\n  \"stack\": [\n",
          0),
      0u)
      << t;
  EXPECT_EQ(count(t, "\"addr\""), 40u);
  EXPECT_NE(t.find("    {\"addr\":\"0x801FFDC0\",\"val\":\"0x7FE0FDC0\"},\n"), std::string::npos) << t;
  EXPECT_NE(t.find("    {\"addr\":\"0x801FFE5C\",\"val\":\"0x7FE0FE5C\"}\n  ]\n}\n"), std::string::npos) << t;
}

TEST(ExitTrace, TailHoldsTheLastEntriesOldestFirst) {
  const std::string five = trace_text(5);
  EXPECT_EQ(count(five, "{\"seq\":"), 5u);
  EXPECT_NE(five.find("    {\"seq\":0,\"frame\":0,\"target\":\"0x80010000\",\"ra\":\"0x80020000\",\"sp\":"
                      "\"0x801FFF00\",\"a0\":\"0x00000000\",\"a1\":\"0x000000A1\"},\n"),
            std::string::npos)
      << five;
  EXPECT_NE(five.find("{\"seq\":4,"), std::string::npos);
  EXPECT_NE(five.find("\"a1\":\"0x000000A1\"}\n  ],"), std::string::npos) << five;

  const std::string many = trace_text(1000);
  EXPECT_EQ(count(many, "{\"seq\":"), 128u);
  EXPECT_NE(many.find("{\"seq\":872,\"frame\":87,"), std::string::npos);
  EXPECT_EQ(many.find("{\"seq\":871,"), std::string::npos);
  EXPECT_NE(many.find("{\"seq\":999,"), std::string::npos);
}

// A path that cannot be opened is skipped without a word and without making
// its folder; an earlier, longer trace is replaced, not written over in part.
TEST(ExitTrace, UnwritablePathIsSkippedAndAnOldTraceReplaced) {
  qrtest::TempDir dir;
  CpuContext ctx{};
  ctx.read32 = fake_read32;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  exit_trace_write((dir / "missing/psx_cps_exit_trace.json").string().c_str(), ctx, 0, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

  const std::string path = (dir / "psx_cps_exit_trace.json").string();
  exit_trace_write(path.c_str(), ctx, 1000, fake_entry);
  exit_trace_write(path.c_str(), ctx, 0, fake_entry);
  const std::vector<uint8_t> bytes = qrtest::read_file(path);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(count(text, "{\"seq\":"), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 4), "]\n}\n") << text;
}

// A link planted under the trace's name or under a temporary beside it (a
// downloaded game folder, a shared folder) is never written through: the file
// it points at keeps its bytes, and the trace stands at its own name.
TEST(ExitTrace, PlantedLinksAreNotFollowed) {
  for (const char* planted : {"psx_cps_exit_trace.json", "psx_cps_exit_trace.json.tmp"}) {
    SCOPED_TRACE(planted);
    qrtest::TempDir dir;
    qrtest::write_text(dir / "victim.txt", "keep me");
    std::filesystem::create_symlink(dir / "victim.txt", dir / planted);
    CpuContext ctx{};
    ctx.read32 = fake_read32;
    const std::string path = (dir / "psx_cps_exit_trace.json").string();
    exit_trace_write(path.c_str(), ctx, 3, fake_entry);
    const std::vector<uint8_t> victim = qrtest::read_file(dir / "victim.txt");
    EXPECT_EQ(std::string(victim.begin(), victim.end()), "keep me");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    const std::vector<uint8_t> bytes = qrtest::read_file(path);
    EXPECT_EQ(count(std::string(bytes.begin(), bytes.end()), "{\"seq\":"), 3u);
  }
}

// A run that was given zeros for unreadable sectors says how many in its trace.
TEST(ExitTrace, CountsFailedDiscReads) {
  disc_read_failures_reset();
  testing::internal::CaptureStderr();
  for (uint32_t lba : {30u, 31u, 90u}) disc_read_failure(lba, "past the end of the disc image");
  testing::internal::GetCapturedStderr();
  const std::string t = trace_text(0);
  disc_read_failures_reset();
  EXPECT_NE(t.find("\n  \"disc_read_failures\": 3,\n"), std::string::npos) << t;
}

}  // namespace
