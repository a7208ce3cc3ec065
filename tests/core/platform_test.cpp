// Host fibers and the host clock.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdint>
#include <vector>

#include "platform/clock.h"
#include "platform/fiber.h"

namespace {

// Tests fibers that hand control over by explicit switches, and sleeping through a replaceable
// backend. The thread is converted to a fiber first, because the fiber bodies need its handle to
// switch back; results travel through a struct passed as the entry's parameter. The bodies that
// finish their work end in a loop of switches instead of returning. The HostSleep tests install
// functions that log each request, so long sleeps cost no time, and remove them in teardown.
struct PingPong {
  void* main = nullptr;
  void* other = nullptr;
  std::vector<int> trace;
  uintptr_t local_addr = 0;
};

void ping_entry(void* param) {
  auto* p = static_cast<PingPong*>(param);
  int local = 0;
  p->local_addr = reinterpret_cast<uintptr_t>(&local);
  for (int i = 0; i < 3; ++i) {
    p->trace.push_back(100 + i);
    fiber_switch(p->main);
  }
  // A fiber resumed after its three turns keeps handing control back, so the entry function does
  // not return.
  for (;;) fiber_switch(p->main);
}

TEST(Fiber, SwitchesBackAndForthKeepingEachStack) {
  PingPong p;
  p.main = fiber_convert_thread();
  ASSERT_NE(p.main, nullptr);
  EXPECT_EQ(fiber_convert_thread(), p.main) << "a converted thread answers its current fiber";
  p.other = fiber_create(64 * 1024, ping_entry, &p);
  ASSERT_NE(p.other, nullptr);
  for (int i = 0; i < 3; ++i) {
    // Main writes i before the switch and the fiber 100 + i after it, so the order of the trace
    // proves the handovers. The fiber's own i survives on its stack between turns.
    p.trace.push_back(i);
    fiber_switch(p.other);
    EXPECT_EQ(fiber_current(), p.main);
  }
  EXPECT_EQ(p.trace, (std::vector<int>{0, 100, 1, 101, 2, 102}));
  // The fiber ran on its own stack, just below its recorded base.
  const uintptr_t base = fiber_stack_base(p.other);
  EXPECT_LT(p.local_addr, base);
  EXPECT_GT(p.local_addr, base - 64 * 1024);
  fiber_delete(p.other);
}

struct JumpProbe {
  void* main;
  int result = 0;
};

void jump_entry(void* param) {
  auto* j = static_cast<JumpProbe*>(param);
  // The jump buffer is set and used on this fiber only.
  static jmp_buf env;
  // A plain local changed between setjmp and longjmp has no defined value after the jump; volatile
  // keeps the 1. The second return of setjmp skips the branch, and stage 1 becomes result 7.
  volatile int stage = 0;
  if (setjmp(env) == 0) {
    stage = 1;
    std::longjmp(env, 7);
  }
  j->result = stage == 1 ? 7 : -1;
  for (;;) fiber_switch(j->main);
}

TEST(Fiber, JumpBufferWorksOnTheFiberThatSetIt) {
  JumpProbe j{fiber_convert_thread()};
  void* f = fiber_create(64 * 1024, jump_entry, &j);
  ASSERT_NE(f, nullptr);
  fiber_switch(f);
  EXPECT_EQ(j.result, 7);
  fiber_delete(f);
}

TEST(Fiber, StackBaseOfThreadAndFiber) {
  int local = 0;
  const uintptr_t base = host_stack_base();
  ASSERT_NE(base, 0u);
  EXPECT_GT(base, reinterpret_cast<uintptr_t>(&local));
  EXPECT_GE(base, host_stack_pointer());
}

// Runs down the whole stack until it reaches the guard page.
int overflow_depth(volatile char* prev) {
  volatile char buf[4096];
  buf[0] = prev ? prev[0] : 1;
  if (buf[0] == 0) return 0;  // never true; keeps the recursion finite to the compiler
  // Adding buf[1] after the call keeps this frame in use, so the recursion cannot be turned into a
  // loop that needs no stack.
  return overflow_depth(buf) + buf[1];
}

void overflow_entry(void*) {
  overflow_depth(nullptr);
}

TEST(FiberDeathTest, StackOverflowHitsTheGuardPage) {
  // This style runs the death statement in a freshly started test process, so the overflow does
  // not touch the fibers of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        fiber_convert_thread();
        void* f = fiber_create(32 * 1024, overflow_entry, nullptr);
        fiber_switch(f);
      },
      "");
}

TEST(Fiber, DeleteIgnoresNullAndTheThreadFiber) {
  void* main = fiber_convert_thread();
  fiber_delete(nullptr);
  fiber_delete(main);
  EXPECT_EQ(fiber_current(), main);
  EXPECT_EQ(fiber_create(4096, nullptr, nullptr), nullptr);
}

// Records what the sleep primitives were asked to do.
struct SleepLog {
  static inline std::vector<uint64_t> timer_us;
  static inline std::vector<uint64_t> coarse_ms;
  // 0 reports that the timer did the sleep; any other value sends host_sleep_us to the coarse
  // function.
  static inline int timer_result = 0;
  static int timer(uint64_t us) {
    timer_us.push_back(us);
    return timer_result;
  }
  static void coarse(uint64_t ms) { coarse_ms.push_back(ms); }
};

class HostSleep : public ::testing::Test {
 protected:
  void SetUp() override {
    SleepLog::timer_us.clear();
    SleepLog::coarse_ms.clear();
    SleepLog::timer_result = 0;
    HostSleepBackend b{SleepLog::timer, SleepLog::coarse};
    host_sleep_backend_set(&b);
  }
  void TearDown() override { host_sleep_backend_set(nullptr); }
};

TEST_F(HostSleep, LongSleepIsCappedAtAMillionMilliseconds) {
  // 2,000,000 ms is cut to 1,000,000 ms, which reaches the timer as 1,000,000,000 us. The zero
  // sleeps after it make no call, so the log keeps one entry.
  host_sleep(2000000);
  EXPECT_EQ(SleepLog::timer_us, (std::vector<uint64_t>{1000000000ull}));
  host_sleep(0);
  host_sleep_us(0);
  EXPECT_EQ(SleepLog::timer_us.size(), 1u);
}

TEST_F(HostSleep, WithoutATimerSleepsWholeMillisecondsAtLeastOne) {
  SleepLog::timer_result = 1;
  // 500 us would be 0 whole milliseconds and is raised to 1; 2500 us is cut down to 2.
  host_sleep_us(500);
  host_sleep_us(2500);
  EXPECT_EQ(SleepLog::coarse_ms, (std::vector<uint64_t>{1, 2}));
}

TEST(HostClock, IsMonotonicAndRealSleepPasses) {
  const uint64_t a = host_clock_ms();
  host_sleep_us(2000);
  const uint64_t b = host_clock_ms();
  EXPECT_GE(b, a);
}

}  // namespace
