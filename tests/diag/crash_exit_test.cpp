// The ways a run ends, each in a child process: the last-run report, the exit
// status, the exit hooks and the fatal freeze dump.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/sched.h"
#include "diag/crash.h"
#include "diag_fixture.h"
#include "platform/native_maps.h"
#include "platform/thread_start.h"

using diagtest::files_starting;
using diagtest::json_of;
using diagtest::run_child;
using diagtest::text_of;

namespace {

// Stands for the exit hooks that start-up registers after the handlers
// (memory cards, game options).
void exit_hook_marker() {
  if (FILE* f = std::fopen("exit_hook_ran", "w")) std::fclose(f);
}

void install_like_startup() {
  crash_install_handlers();
  std::atexit(exit_hook_marker);
}

struct StopCase {
  const char* name;
  int sig;
  int status;
  const char* origin;
};

class StopSignal : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopSignal, EndsThroughTheOrdinaryShutdownWithTheSignalStatus) {
  const StopCase& c = GetParam();
  qrtest::TempDir dir;
  const int status = run_child(dir.path(), [&] {
    install_like_startup();
    kill(getpid(), c.sig);
    // The handler only asked for a stop; the guest loop's next safe point
    // takes it, and the run returns as from a guest stop.
    crash_stop_poll();
    if (!sched_stop_requested()) _exit(80);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), c.status);
  EXPECT_TRUE(std::filesystem::exists(dir / "exit_hook_ran"));
  const auto report = json_of(dir / "psx_last_run_report.json");
  ASSERT_TRUE(report) << text_of(dir / "psx_last_run_report.json");
  EXPECT_EQ((*report)["exit_origin"].str, c.origin);
  EXPECT_EQ((*report)["reason"].str, "atexit");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         ::testing::Values(StopCase{"Sigint", SIGINT, 130, "signal_sigint"},
                                           StopCase{"Sigterm", SIGTERM, 143, "signal_sigterm"},
                                           StopCase{"Sighup", SIGHUP, 129, "console_close"}),
                         [](const auto& info) { return std::string(info.param.name); });

// timeout(1) sends its signal to the program and then to the program's
// group: the second finds the stop pending and changes nothing, so the run
// still ends through its exit hooks, which write the whole report.
TEST(CrashExit, ASecondSignalWhileTheStopIsPendingLeavesTheEndToTheRun) {
  qrtest::TempDir dir;
  const int status = run_child(dir.path(), [] {
    install_like_startup();
    kill(getpid(), SIGTERM);
    kill(getpid(), SIGTERM);
    if (FILE* f = std::fopen("went_on", "w")) std::fclose(f);
    crash_stop_poll();
    if (!sched_stop_requested()) _exit(80);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 143);
  EXPECT_TRUE(std::filesystem::exists(dir / "went_on")) << "no handler ended the process";
  EXPECT_TRUE(std::filesystem::exists(dir / "exit_hook_ran"));
  const auto report = json_of(dir / "psx_last_run_report.json");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["exit_origin"].str, "signal_sigterm");
  EXPECT_EQ((*report)["reason"].str, "atexit");
  EXPECT_EQ((*report)["execution"].kind, Json::Object);
}

// A run whose stop stays pending (a loop that never reaches a safe point) is
// ended at once by a signal that comes after the stop's grace, with the
// report the handler writes.
TEST(CrashExit, ASignalLongAfterAPendingStopEndsTheRunAtOnce) {
  qrtest::TempDir dir;
  const int status = run_child(dir.path(), [] {
    install_like_startup();
    kill(getpid(), SIGTERM);
    // The grace is the behaviour under test: the stuck run waits it out.
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    kill(getpid(), SIGTERM);
    if (FILE* f = std::fopen("went_on", "w")) std::fclose(f);
    _exit(80);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 143);
  EXPECT_FALSE(std::filesystem::exists(dir / "went_on")) << "the second signal did not end the run";
  const auto report = json_of(dir / "psx_last_run_report.json");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["exit_origin"].str, "signal_sigterm");
  EXPECT_EQ((*report)["execution"].kind, Json::Object);
}

TEST(CrashExit, NormalExitWritesTheAtexitReport) {
  qrtest::TempDir dir;
  const int status = run_child(dir.path(), [] { install_like_startup(); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto report = json_of(dir / "psx_last_run_report.json");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["reason"].str, "atexit");
  EXPECT_EQ((*report)["exit_origin"].str, "unknown");
  EXPECT_EQ((*report)["cpu"].kind, Json::Null);
  EXPECT_EQ((*report)["native_stack"].kind, Json::Object);
}

TEST(CrashExit, ExitOriginOfTheHostReachesTheReport) {
  qrtest::TempDir dir;
  run_child(dir.path(), [] {
    install_like_startup();
    crash_set_exit_origin("sdl_window_close");
    crash_set_exit_origin(nullptr);
  });
  const auto report = json_of(dir / "psx_last_run_report.json");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["exit_origin"].str, "sdl_window_close");
}

TEST(CrashExit, AbortWritesTheReportAndAFatalDumpThenEndsBySigabrt) {
  qrtest::TempDir dir;
  const int status = run_child(dir.path(), [] {
    install_like_startup();
    std::abort();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  const auto report = json_of(dir / "psx_last_run_report.json");
  ASSERT_TRUE(report) << text_of(dir / "psx_last_run_report.json");
  EXPECT_EQ((*report)["reason"].str, "signal_6");
  const auto dumps = files_starting(dir.path(), "psx_freeze_dump_psx-runtime_");
  ASSERT_EQ(dumps.size(), 1u);
  const auto dump = json_of(dumps[0]);
  ASSERT_TRUE(dump) << text_of(dumps[0]);
  EXPECT_EQ((*dump)["wedge_kind_name"].str, "fatal");
  EXPECT_EQ((*dump)["main_stack"].items.size(), 0u);
}

// The return address of abort_here's call, as the report's frames name it.
volatile int g_after_call = 0;
[[gnu::noinline]] void abort_here() {
  const uint64_t rva = reinterpret_cast<uintptr_t>(__builtin_return_address(0)) - native_self_image().base;
  if (FILE* f = std::fopen("abort_rva", "w")) {
    std::fprintf(f, "0x%llX", static_cast<unsigned long long>(rva));
    std::fclose(f);
  }
  std::abort();
}
[[gnu::noinline]] void abort_one_frame_up() {
  abort_here();
  g_after_call = 1;  // keeps the call a call
}

bool frames_name(const Json& report, const std::string& rva) {
  for (const Json& f : report["native_stack"]["frames"].items)
    if (f["rva"].str == rva) return true;
  return false;
}

TEST(CrashExit, AbortReportScansTheStackOfTheCodeThatAborted) {
  qrtest::TempDir dir;
  run_child(dir.path(), [] {
    install_like_startup();
    abort_one_frame_up();
  });
  const auto report = json_of(dir / "psx_last_run_report.json");
  ASSERT_TRUE(report) << text_of(dir / "psx_last_run_report.json");
  const std::string rva = text_of(dir / "abort_rva");
  ASSERT_FALSE(rva.empty());
  EXPECT_TRUE(frames_name(*report, rva)) << rva << "\n" << text_of(dir / "psx_last_run_report.json");
}

// A signal stack with data of its own right above it: a scan that starts on
// the signal stack must stop at its top instead of reading that data as frames.
[[gnu::noinline]] uint64_t return_address_of_this_call() {
  return reinterpret_cast<uintptr_t>(__builtin_return_address(0));
}

void report_on_signal_stack(int) {
  crash_write_report_ex("on_signal_stack", nullptr);
  g_after_call = 1;  // a return address of ours on the signal stack
}

TEST(CrashExit, ScanStartedOnTheSignalStackEndsAtItsTop) {
  qrtest::TempDir dir;
  const int status = run_child(dir.path(), [] {
    constexpr size_t kHalf = 16384;  // slots: 128 KiB of signal stack, then 128 KiB of data
    alignas(16) static uint64_t block[2 * kHalf];
    const uint64_t planted = return_address_of_this_call();
    g_after_call = 1;
    for (size_t i = kHalf; i < 2 * kHalf; ++i) block[i] = planted;
    if (FILE* f = std::fopen("planted_rva", "w")) {
      std::fprintf(f, "0x%llX", static_cast<unsigned long long>(planted - native_self_image().base));
      std::fclose(f);
    }
    stack_t ss{};
    ss.ss_sp = block;
    ss.ss_size = kHalf * sizeof block[0];
    if (sigaltstack(&ss, nullptr) != 0) _exit(91);
    struct sigaction sa {};
    sa.sa_handler = report_on_signal_stack;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    raise(SIGUSR1);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const auto report = json_of(dir / "psx_last_run_report.json");
  ASSERT_TRUE(report) << text_of(dir / "psx_last_run_report.json");
  EXPECT_EQ((*report)["reason"].str, "on_signal_stack");
  // The handler's own frame is found; the data above the stack is not.
  EXPECT_GT((*report)["native_stack"]["total_frames"].num, 0);
  const std::string planted = text_of(dir / "planted_rva");
  ASSERT_FALSE(planted.empty());
  EXPECT_FALSE(frames_name(*report, planted)) << planted;
}

volatile int g_stop_recursing = 0;

// Runs a thread's stack into its guard page.
[[gnu::noinline]] int recurse_without_end(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (g_stop_recursing) return frame[0];
  return recurse_without_end(depth + 1) + frame[0];
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedAddresses = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizedAddresses = true;
#else
constexpr bool kSanitizedAddresses = false;
#endif
#else
constexpr bool kSanitizedAddresses = false;
#endif

// A thread of the program that overflows its stack is reported from its own
// signal stack; a thread without one dies before any handler can run.
TEST(CrashExit, AStackOverflowOnAWorkerThreadWritesTheReport) {
  for (const bool own_stack : {true, false}) {
    SCOPED_TRACE(own_stack ? "started by the program" : "a bare thread");
    qrtest::TempDir dir;
    const int status = run_child(dir.path(), [own_stack] {
      install_like_startup();
      std::thread worker = own_stack ? thread_start([] { recurse_without_end(0); })
                                     : std::thread([] { recurse_without_end(0); });
      worker.join();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    if (!own_stack) {
      // AddressSanitizer gives every thread a signal stack of its own, so
      // there a bare thread is reported too.
      if (!kSanitizedAddresses) EXPECT_FALSE(std::filesystem::exists(dir / "psx_last_run_report.json"));
      continue;
    }
    const auto report = json_of(dir / "psx_last_run_report.json");
    ASSERT_TRUE(report) << text_of(dir / "psx_last_run_report.json");
    EXPECT_EQ((*report)["reason"].str, "seh");
    EXPECT_EQ((*report)["seh"]["access"].str, "write");
    // The fault lies just below the stack pointer of the thread that overflowed.
    EXPECT_LT((*report)["seh"]["fault_addr"].hex(), (*report)["seh"]["rsp"].hex() + 4096);
  }
}

TEST(CrashExit, AStoreToAddress0x10IsReportedAsAWriteAccessViolation) {
  qrtest::TempDir dir;
  const int status = run_child(dir.path(), [] {
    install_like_startup();
    volatile uintptr_t where = 0x10;
    *reinterpret_cast<volatile int*>(where) = 1;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_FALSE(std::filesystem::exists(dir / "exit_hook_ran"));
  const auto report = json_of(dir / "psx_last_run_report.json");
  ASSERT_TRUE(report) << text_of(dir / "psx_last_run_report.json");
  EXPECT_EQ((*report)["reason"].str, "seh");
  const Json& seh = (*report)["seh"];
  EXPECT_EQ(seh["code"].str, "0xC0000005");
  EXPECT_EQ(seh["access"].str, "write");
  EXPECT_EQ(seh["fault_addr"].hex(), 0x10u);
  EXPECT_NE(seh["rip"].hex(), 0u);
  EXPECT_NE(seh["rsp"].hex(), 0u);
  EXPECT_LE(seh["stack_limit"].hex(), seh["rsp"].hex());
  EXPECT_GT(seh["stack_base"].hex(), seh["rsp"].hex());
  for (const char* r : {"rax", "rcx", "rdx", "r8", "r9"}) EXPECT_EQ(seh["registers"][r].kind, Json::String) << r;
  EXPECT_NE(seh["module"].str, "?");
  EXPECT_EQ(seh["stack_scan"].kind, Json::Array);
  EXPECT_GE(seh["stack_scan"].items.size(), 1u);
  EXPECT_LE(seh["stack_scan"].items.size(), 24u);
  EXPECT_GT((*report)["native_stack"]["total_frames"].num, 0);
  EXPECT_EQ(files_starting(dir.path(), "psx_freeze_dump_").size(), 1u);
}

TEST(CrashExit, FatalWithoutAMessageReportsFatalAndEndsWithStatus1) {
  qrtest::TempDir dir;
  const int status = run_child(dir.path(), [] {
    install_like_startup();
    crash_fatal(nullptr);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The exit hooks run, but the one of the report leaves the fatal report alone.
  EXPECT_TRUE(std::filesystem::exists(dir / "exit_hook_ran"));
  const auto report = json_of(dir / "psx_last_run_report.json");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["reason"].str, "(fatal)");
  EXPECT_EQ(files_starting(dir.path(), "psx_freeze_dump_").size(), 1u);
}

TEST(CrashExit, CrashFileHoldsOneLineAndTheReportItsMessage) {
  qrtest::TempDir dir;
  const int status = run_child(dir.path(), [] {
    install_like_startup();
    write_crash_file("scheduler: structured FATAL escape");
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(text_of(dir / "psx_crash.txt"), "scheduler: structured FATAL escape\n");
  const auto report = json_of(dir / "psx_last_run_report.json");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["reason"].str, "scheduler: structured FATAL escape");
}

// A link planted in the working folder under the crash file's name or its
// temporary's is never followed: the file it points at keeps its bytes.
TEST(CrashExit, CrashFileDoesNotFollowPlantedLinks) {
  for (const char* planted : {"psx_crash.txt", "psx_crash.txt.tmp"}) {
    SCOPED_TRACE(planted);
    qrtest::TempDir dir;
    qrtest::write_text(dir / "victim.txt", "keep me");
    std::filesystem::create_symlink(dir / "victim.txt", dir / planted);
    const int status = run_child(dir.path(), [] {
      install_like_startup();
      write_crash_file("scheduler: structured FATAL escape");
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(text_of(dir / "victim.txt"), "keep me");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "psx_crash.txt"));
    EXPECT_EQ(text_of(dir / "psx_crash.txt"), "scheduler: structured FATAL escape\n");
  }
}

TEST(CrashExit, AReportThatCannotBeWrittenLeavesTheOldFileAndTheExitGoesOn) {
  qrtest::TempDir dir;
  qrtest::write_text(dir / "psx_last_run_report.json", "old");
  // Something in the way of the temporary name that unlink cannot remove.
  std::filesystem::create_directory(dir / "psx_last_run_report.json.tmp");
  const int status = run_child(dir.path(), [] { install_like_startup(); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "exit_hook_ran"));
  EXPECT_EQ(text_of(dir / "psx_last_run_report.json"), "old");
}

TEST(CrashExit, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
  qrtest::TempDir dir;
  qrtest::write_text(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", dir / "psx_last_run_report.json.tmp");
  run_child(dir.path(), [] { install_like_startup(); });
  EXPECT_EQ(text_of(dir / "victim"), "keep");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "psx_last_run_report.json")));
  EXPECT_TRUE(json_of(dir / "psx_last_run_report.json"));
}

}  // namespace
