// The command ring: record sizes and padding, the frame limit, the context
// hand-over and the synchronous-call log, with a render thread whose execute
// callback can be held at a gate.
#include "gl/render_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ring_stress.h"

namespace {

constexpr uint64_t kRing = 1u << 20;

// What the render thread saw, and a gate that holds it inside the execute
// callback of a chosen opcode.
struct Fake {
  std::mutex m;
  std::condition_variable cv;
  bool gate_open = true;
  int16_t gate_opcode = -1;
  std::vector<RingRecordHeader> seen;
  std::vector<const void*> addresses;
  std::atomic<int> context_takes{0}, context_releases{0};
  std::atomic<std::thread::id> holder{};
  std::atomic<int> idle_calls{0};
  std::atomic<uint64_t> next_deadline{0};
  std::atomic<int> on_thread_flag{-1};
  std::atomic<int> delay_us{0};  // each record's execution takes at least this long

  void close_gate(int16_t opcode) {
    std::lock_guard<std::mutex> g(m);
    gate_open = false;
    gate_opcode = opcode;
  }
  void open_gate() {
    std::lock_guard<std::mutex> g(m);
    gate_open = true;
    cv.notify_all();
  }
  size_t seen_count() {
    std::lock_guard<std::mutex> g(m);
    return seen.size();
  }
};

Fake* g_fake = nullptr;

void fake_execute(void*, const RingRecordHeader* h, const uint8_t*) {
  Fake& f = *g_fake;
  f.on_thread_flag.store(on_render_thread());
  if (const int d = f.delay_us.load()) std::this_thread::sleep_for(std::chrono::microseconds(d));
  std::unique_lock<std::mutex> g(f.m);
  f.seen.push_back(*h);
  f.addresses.push_back(h);
  if (h->opcode == f.gate_opcode) f.cv.wait(g, [&] { return f.gate_open; });
}

void fake_context(void*, int32_t take) {
  if (take) {
    g_fake->context_takes.fetch_add(1);
    g_fake->holder.store(std::this_thread::get_id());
  } else {
    g_fake->context_releases.fetch_add(1);
    g_fake->holder.store(std::thread::id{});
  }
}

uint64_t fake_idle(void*, uint64_t) {
  g_fake->idle_calls.fetch_add(1);
  return g_fake->next_deadline.exchange(0);
}

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake;
    fake.holder.store(std::this_thread::get_id());
  }
  void TearDown() override {
    fake.open_gate();
    ring_stop();
    g_fake = nullptr;
  }
  RingConfig config(int32_t max_frames = 2) {
    RingConfig c{};
    c.ring_bytes = kRing;
    c.max_frames = max_frames;
    c.execute = fake_execute;
    c.context = fake_context;
    return c;
  }
  void start(int32_t max_frames = 2) {
    RingConfig c = config(max_frames);
    ASSERT_EQ(ring_start(&c), 1);
  }
  // Writes one record whose payload bytes give a record of `size` bytes.
  void put(int16_t opcode, uint32_t size) {
    ASSERT_NE(ring_reserve(opcode, 0, size - 16), nullptr);
    ring_commit();
  }
  RingStats stats() {
    RingStats s{};
    ring_stats(&s);
    return s;
  }
  // Polls until `ready` holds (a second thread has reached its wait).
  template <class Ready>
  void wait_until(Ready ready) {
    for (int i = 0; i < 5000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(ready());
  }
  Fake fake;
};

TEST_F(RingTest, StartRefusesBadConfigurationsWithoutSideEffects) {
  EXPECT_EQ(ring_start(nullptr), 0);
  struct Case {
    uint64_t bytes;
    bool execute, context;
  } cases[] = {{kRing / 2, true, true},
               {kRing + 16, true, true},
               {3 * kRing, true, true},
               {kRing, false, true},
               {kRing, true, false}};
  for (const Case& c : cases) {
    RingConfig cfg = config();
    cfg.ring_bytes = c.bytes;
    if (!c.execute) cfg.execute = nullptr;
    if (!c.context) cfg.context = nullptr;
    EXPECT_EQ(ring_start(&cfg), 0) << c.bytes;
  }
  EXPECT_EQ(fake.context_releases.load(), 0);
  EXPECT_EQ(ring_active(), 0);
  EXPECT_EQ(ring_reserve(1, 0, 4), nullptr);

  start();
  RingConfig again = config();
  EXPECT_EQ(ring_start(&again), 0);
}

TEST_F(RingTest, HalfTheRingIsTheLargestRecord) {
  start();
  EXPECT_EQ(ring_reserve(0, 0, 4), nullptr) << "opcode 0 is the ring's own";
  // (payload + 31) & ~15 == kRing / 2 exactly.
  void* p = ring_reserve(1, 0, kRing / 2 - 16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ring_reserve(2, 0, 4), nullptr) << "one reservation at a time";
  ring_commit();
  EXPECT_EQ(stats().oversize, 0u);
  EXPECT_EQ(ring_reserve(1, 0, kRing / 2), nullptr);  // 16 bytes more
  EXPECT_EQ(ring_reserve(1, 0, 0xFFFFFFFFu), nullptr);
  ring_wait_drained();
  const RingStats s = stats();
  EXPECT_EQ(s.oversize, 2u);
  EXPECT_EQ(s.records, 1u);
  EXPECT_EQ(s.bytes, kRing / 2);
  ASSERT_EQ(fake.seen_count(), 1u);
  EXPECT_EQ(fake.seen[0].size, kRing / 2);
  EXPECT_EQ(fake.seen[0].payload_bytes, kRing / 2 - 16);
}

TEST_F(RingTest, RecordThatDoesNotFitBeforeTheEndStartsAtOffsetZeroAfterPadding) {
  start();
  put(1, kRing / 2);       // offset 0
  put(2, kRing / 2 - 48);  // ends 48 bytes before the end
  ring_wait_drained();
  ASSERT_EQ(fake.seen_count(), 2u);

  // 64 bytes do not fit in the last 48: padding, then the record at 0.
  ASSERT_NE(ring_reserve(3, 0, 40), nullptr);
  ring_wait_drained();  // nothing published yet, not even the padding
  EXPECT_EQ(fake.seen_count(), 2u);
  EXPECT_EQ(stats().records, 2u);
  ring_commit();
  ring_wait_drained();
  ASSERT_EQ(fake.seen_count(), 3u);
  EXPECT_EQ(fake.addresses[2], fake.addresses[0]) << "record placed at the start of the buffer";
  EXPECT_EQ(fake.seen[2].sequence, 2u) << "padding takes no sequence number";
  EXPECT_EQ(fake.seen[2].size, 64u);
  const RingStats s = stats();
  EXPECT_EQ(s.bytes, kRing / 2 + (kRing / 2 - 48) + 64) << "padding is not counted";
  EXPECT_EQ(s.records, 3u);
}

TEST_F(RingTest, FullRingMakesTheProducerWaitForTheRenderThread) {
  start();
  fake.close_gate(1);
  put(1, kRing / 2);
  put(2, kRing / 2 - 16);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    put(3, 64);  // needs the first record's space back
    done.store(true);
  });
  wait_until([&] { return stats().ring_full_waits == 1; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());
  fake.open_gate();
  producer.join();
  ring_wait_drained();
  const RingStats s = stats();
  EXPECT_EQ(s.ring_full_waits, 1u);
  EXPECT_EQ(ring_stall_count(), 1u);
  EXPECT_EQ(fake.seen_count(), 3u);
  EXPECT_GE(s.ring_high_water, kRing - 16);
}

TEST_F(RingTest, MaxFramesOneBlocksAtTheSecondUnexecutedFrame) {
  start(0);  // below 2 means 1
  EXPECT_EQ(stats().max_frames, 1);
  fake.close_gate(1);
  put(1, 32);
  ring_end_frame();  // one unexecuted frame is allowed
  std::atomic<bool> done{false};
  std::thread producer([&] {
    ring_end_frame();
    done.store(true);
  });
  wait_until([&] { return stats().backpressure_waits == 1; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(ring_frames_in_flight(), 1);
  fake.open_gate();
  producer.join();
  ring_wait_drained();
  const RingStats s = stats();
  EXPECT_EQ(s.backpressure_waits, 1u);
  EXPECT_EQ(s.frames_produced, 2u);
  EXPECT_EQ(s.frames_consumed, 2u);
  EXPECT_EQ(ring_frames_in_flight(), 0);
  EXPECT_EQ(s.records, 1u) << "frame ends are not counted as records";
}

// While the render thread is behind, a producer held at the frame limit can
// go on only when a frame has been executed: it is woken for that, not at
// every position update in between (each of which cost both threads a system
// call and put the producer straight back to sleep).
TEST_F(RingTest, AProducerHeldByTheFrameLimitIsWokenOncePerExecutedFrame) {
  start(1);
  fake.delay_us.store(20);
  constexpr int kFrames = 6, kRecords = 256;
  for (int f = 0; f < kFrames; ++f) {
    for (int r = 0; r < kRecords; ++r) put(1, 32);
    ring_end_frame();
  }
  ring_wait_drained();
  fake.delay_us.store(0);
  const RingStats s = stats();
  ASSERT_GE(s.backpressure_waits, 3u) << "the render thread never fell behind";
  EXPECT_LE(ring_producer_sleeps(), 2 * s.backpressure_waits + 2)
      << "woken " << ring_producer_sleeps() << " times for " << s.backpressure_waits << " waits";
  EXPECT_EQ(fake.seen_count(), static_cast<size_t>(kFrames * kRecords));
}

TEST_F(RingTest, SyncHandsTheContextOverAndFrameEndsWhileHeldWriteNothing) {
  start();
  // The starting thread gave the context up; the render thread took it.
  for (int i = 0; i < 1000 && fake.context_takes.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NE(fake.holder.load(), std::this_thread::get_id());
  put(5, 32);
  ring_sync("probe");
  EXPECT_EQ(ring_held(), 1);
  EXPECT_EQ(fake.holder.load(), std::this_thread::get_id());
  EXPECT_EQ(fake.seen_count(), 1u) << "drained before parking";
  EXPECT_EQ(fake.on_thread_flag.load(), 1);
  EXPECT_EQ(on_render_thread(), 0);

  ring_end_frame();
  ring_end_frame();
  RingStats s = stats();
  EXPECT_EQ(s.frames_produced, 2u);
  EXPECT_EQ(s.frames_consumed, 2u);
  EXPECT_EQ(ring_frames_in_flight(), 0);
  ring_sync("again");  // already held: nothing, nothing logged
  EXPECT_EQ(stats().acquires, 1u);

  ring_release();
  EXPECT_EQ(ring_held(), 0);
  ring_release();  // not held: nothing
  put(6, 32);
  ring_end_frame();
  ring_wait_drained();
  EXPECT_NE(fake.holder.load(), std::this_thread::get_id());
  s = stats();
  EXPECT_EQ(s.acquires, 1u);
  EXPECT_EQ(s.releases, 1u);
  EXPECT_EQ(s.frames_consumed, 3u);
  ASSERT_EQ(fake.seen_count(), 2u);
  EXPECT_EQ(fake.seen[1].sequence, 1u) << "no frame-end records were written while held";

  RingSyncLogEntry log[4];
  ASSERT_EQ(ring_sync_log(log, 4), 1);
  EXPECT_STREQ(log[0].name, "probe");
  EXPECT_EQ(log[0].frame, 0u);
}

TEST_F(RingTest, StopWhileHeldKeepsTheContextAndDoesNotDrain) {
  start();
  ring_sync(nullptr);
  ring_stop();  // the parked thread leaves without taking the context
  EXPECT_EQ(ring_active(), 0);
  EXPECT_EQ(fake.holder.load(), std::this_thread::get_id());
  EXPECT_EQ(fake.context_takes.load(), 2) << "render thread once, then the sync";
  RingSyncLogEntry log[1];
  ASSERT_EQ(ring_sync_log(log, 1), 1);
  EXPECT_STREQ(log[0].name, "?");
}

TEST_F(RingTest, StopDrainsAndGivesTheContextBack) {
  start();
  for (int16_t op = 1; op <= 10; ++op) put(op, 48);  // below the wake thresholds
  ring_stop();
  EXPECT_EQ(fake.seen_count(), 10u);
  EXPECT_EQ(fake.holder.load(), std::this_thread::get_id());
  EXPECT_EQ(stats().records, 10u) << "statistics outlive the stop";
  ring_stop();  // not active: nothing
}

// At process exit the render thread can be stuck for good inside a record
// (in a library lock the exiting thread holds): the bounded stop gives up on
// it instead of hanging, and no ring starts over it until it has ended.
TEST_F(RingTest, BoundedStopGivesUpOnARenderThreadThatDoesNotEnd) {
  start();
  fake.close_gate(1);
  put(1, 48);
  put(2, 48);
  ring_end_frame();  // wakes the render thread
  wait_until([&] { return fake.seen_count() == 1; });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ring_stop_within(50'000'000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(ring_active(), 0);
  RingConfig c = config();
  EXPECT_EQ(ring_start(&c), 0) << "the old thread still runs";
  fake.open_gate();
  bool started = false;
  wait_until([&] { return started || (started = ring_start(&c) == 1); });
  EXPECT_EQ(fake.seen_count(), 2u) << "the old thread ran what was written before it left";
  EXPECT_TRUE(ring_stop_within(1'000'000'000));
  EXPECT_EQ(ring_active(), 0);
}

TEST_F(RingTest, SyncLogKeepsTheNewest64NewestFirst) {
  start();
  static const char* const names[70] = {
      "s0",  "s1",  "s2",  "s3",  "s4",  "s5",  "s6",  "s7",  "s8",  "s9",  "s10", "s11", "s12", "s13",
      "s14", "s15", "s16", "s17", "s18", "s19", "s20", "s21", "s22", "s23", "s24", "s25", "s26", "s27",
      "s28", "s29", "s30", "s31", "s32", "s33", "s34", "s35", "s36", "s37", "s38", "s39", "s40", "s41",
      "s42", "s43", "s44", "s45", "s46", "s47", "s48", "s49", "s50", "s51", "s52", "s53", "s54", "s55",
      "s56", "s57", "s58", "s59", "s60", "s61", "s62", "s63", "s64", "s65", "s66", "s67", "s68", "s69"};
  RingSyncLogEntry log[100];
  EXPECT_EQ(ring_sync_log(log, 100), 0) << "nothing logged yet";
  for (int i = 0; i < 70; ++i) {
    ring_sync(names[i]);
    ring_end_frame();
    ring_release();
  }
  ASSERT_EQ(ring_sync_log(log, 100), 64);
  EXPECT_STREQ(log[0].name, "s69");
  EXPECT_EQ(log[0].frame, 69u) << "frames produced when the call completed";
  EXPECT_STREQ(log[63].name, "s6");
  EXPECT_EQ(ring_sync_log(log, 16), 16);
  EXPECT_STREQ(log[15].name, "s54");
  EXPECT_EQ(ring_sync_log(log, 0), 0);
  EXPECT_EQ(ring_sync_log(log, -3), 0);
}

TEST_F(RingTest, IdleCallbackRunsAtTheDeadlineTheRenderThreadAsked) {
  RingConfig c = config();
  c.idle = fake_idle;
  ASSERT_EQ(ring_start(&c), 1);
  ring_set_idle_deadline(1);  // not on the render thread: no effect
  put(1, 32);
  ring_end_frame();
  ring_wait_drained();
  EXPECT_EQ(fake.idle_calls.load(), 0);

  // A record asks for a deadline from the render thread; the idle callback
  // then runs even though no further record arrives.
  static std::atomic<int> asked{0};
  asked.store(0);
  RingConfig c2 = config();
  ring_stop();
  c2.idle = fake_idle;
  c2.execute = [](void*, const RingRecordHeader*, const uint8_t*) {
    ring_set_idle_deadline(clock_now_ns() + 2000000);
    asked.store(1);
  };
  ASSERT_EQ(ring_start(&c2), 1);
  put(1, 32);
  ring_end_frame();
  for (int i = 0; i < 2000 && fake.idle_calls.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(fake.idle_calls.load(), 1);
}

TEST(RingStress, ProducerAndRenderThreadAgreeOnEveryRecord) {
  EXPECT_EQ(ring_stress::run(60000, 2), "");
  EXPECT_EQ(ring_stress::run(20000, 1), "");
}

TEST(RingClock, IsMonotonicNanoseconds) {
  const uint64_t a = clock_now_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const uint64_t b = clock_now_ns();
  EXPECT_GE(b - a, 2000000u);
}

}  // namespace
