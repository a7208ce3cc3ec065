// The stock BIOS's text calls as a program uses them: printf's flags, widths,
// precision and length modifiers print what the host's printf prints for the
// same format and arguments, and answer the same counts; the text reaches
// both the kernel's ring and the runtime's TTY capture, which prints it as
// "tty: " lines. getchar and DelDrv answer instead of stopping the program.
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "core/bus.h"
#include "guest/tests/tty/tty_cases.h"
#include "overlay/biosmod.h"
#include "tests/bios/bios_fixture.h"
#include "tests/bios/tty_expected.h"

namespace {

enum class Backend { kInterpreted, kCompiled };

class BiosText : public biostest::BiosServiceMachine, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    BiosServiceMachine::SetUp();
    guest_tty_clear();
    if (GetParam() == Backend::kCompiled) {
      if (!biostest::run_bios_compiled()) GTEST_SKIP() << "no generated BIOS module is linked into this build";
    }
  }
  void TearDown() override {
    guest_tty_clear();
    BiosServiceMachine::TearDown();
  }
  static uint32_t result(int i) { return word(TTY_RESULTS + 4 * static_cast<uint32_t>(i)); }
  // Boots the program from a disc and runs it to its exit.
  void run(const std::string& program) {
    insert_disc(qrtest::guest_program(program).string());
    sched_run(&ctx);
  }
};

TEST_P(BiosText, PrintfFormatsAsTheHostPrintfDoes) {
  run("tty_printf.exe");
  ASSERT_EQ(result(TTY_R_DONE), TTY_DONE_MAGIC);
  const ttytest::Expected want = ttytest::host_printf();
  ASSERT_EQ(want.counts.size(), static_cast<size_t>(TTY_CASE_COUNT));
  EXPECT_EQ(ttytest::between_markers(tty()), want.text) << "the kernel's text ring";
  for (int i = 0; i < TTY_CASE_COUNT; ++i)
    EXPECT_EQ(static_cast<int>(result(TTY_R_PRINTF + i)), want.counts[static_cast<size_t>(i)]) << "case " << i;
  // The same text reached the runtime's capture through the serial port.
  std::vector<char> buf(65536);
  uint64_t total = 0;
  const uint32_t n = guest_tty_read(buf.data(), static_cast<uint32_t>(buf.size()), &total);
  EXPECT_EQ(ttytest::between_markers(std::string(buf.data(), n)), want.text) << "the runtime's TTY capture";
}

// Flags written after the width take effect ("%2-d" left-justifies), as
// the host's printf makes the same format with its flags in front.
TEST_P(BiosText, PrintfTakesFlagsAfterTheWidth) {
  run("tty_late_flags.exe");
  ASSERT_EQ(result(TTY_R_DONE), TTY_DONE_MAGIC);
  const ttytest::Expected want = ttytest::host_printf_late_flags();
  ASSERT_EQ(want.counts.size(), static_cast<size_t>(TTY_LATE_CASE_COUNT));
  EXPECT_EQ(ttytest::between_markers(tty()), want.text);
  for (int i = 0; i < TTY_LATE_CASE_COUNT; ++i)
    EXPECT_EQ(static_cast<int>(result(TTY_R_PRINTF + i)), want.counts[static_cast<size_t>(i)]) << "case " << i;
}

TEST_P(BiosText, GetcharAndDelDrvAnswer) {
  run("tty_getchar.exe");
  ASSERT_EQ(result(TTY_R_DONE), TTY_DONE_MAGIC);
  EXPECT_EQ(result(TTY_R_GETCHAR), 0xFFFFFFFFu) << "no input: -1, as getc (0)";
  EXPECT_EQ(result(TTY_R_DELDRV), 0u) << "the built-in drivers stay";
  if (GetParam() == Backend::kInterpreted) {
    EXPECT_EQ(calls_of(0xA03B), 1u);
    EXPECT_EQ(calls_of(0xB048), 1u);
  }
}

// An SDK's serial text set-up: DelDrv of the built-in "tty" answers 0, its
// own "tty" is added (the kernel keeps a copy of the block, which lives on
// the caller's stack), a name already added or a full table of four is
// refused, and DelDrv takes out what AddDrv added. Text still prints.
TEST_P(BiosText, AddDrvKeepsTheDevicesDelDrvTakesOut) {
  run("tty_add_dev.exe");
  ASSERT_EQ(result(TTY_R_DONE), TTY_DONE_MAGIC);
  const uint32_t want[] = {0, 1, 0, 1, 1, 1, 0, 1, 1, 0, 0, 0};
  for (uint32_t i = 0; i < std::size(want); ++i)
    EXPECT_EQ(result(TTY_R_DEV_ANSWERS + static_cast<int>(i)), want[i]) << "call " << i;
  EXPECT_NE(tty().find("devices set up 12\n"), std::string::npos) << tty();
  if (GetParam() == Backend::kInterpreted) {
    EXPECT_EQ(calls_of(0xB047), 8u);
    EXPECT_EQ(calls_of(0xB048), 4u);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, BiosText, ::testing::Values(Backend::kInterpreted, Backend::kCompiled),
                         [](const ::testing::TestParamInfo<Backend>& i) {
                           return i.param == Backend::kInterpreted ? "Interpreted" : "Compiled";
                         });

}  // namespace
