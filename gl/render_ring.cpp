#include "gl/render_ring.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "gl/cpu_hints.h"
#include "platform/clock.h"
#include "platform/thread_start.h"

namespace {

constexpr uint64_t kMinRingBytes = 1u << 20;
constexpr uint64_t kWakeBytes = 0x20000;
constexpr uint64_t kWakeRecords = 256;
constexpr int kSpinPolls = 4096;
constexpr uint32_t kWakeCheckRecords = 32;
constexpr uint64_t kPrefetchAhead = 2048;
constexpr uint64_t kWriteAhead = 2048;
constexpr uint64_t kMinRun = 16384;
constexpr int kGatherPolls = 1024;
constexpr int kGatherIdlePolls = 16;

using Counter = std::atomic<uint64_t>;

// No wake-up is lost: a side publishes its position (release; the records
// before it are then visible) and, after a sequentially consistent fence,
// reads the other side's waiting flag, while the sleeper sets its flag with a
// sequentially consistent exchange under the lock and then re-reads the
// position, so one of the two always sees the other.
struct RingState {
  // Set at start, read by both threads.
  uint8_t* buffer = nullptr;
  uint64_t size = 0;
  uint64_t mask = 0;
  int32_t max_frames = 1;
  RingConfig config{};
  std::atomic<int32_t> active{0};
  std::atomic<int32_t> held{0};

  // Each position and waiting flag sits on its own cache line: a side writes
  // its own line and only reads the other's, so the lines do not bounce on
  // every record.
  alignas(64) std::atomic<uint64_t> producer{0};
  alignas(64) std::atomic<uint64_t> consumer{0};
  alignas(64) std::atomic<int32_t> consumer_waiting{0};
  alignas(64) std::atomic<int32_t> producer_waiting{0};
  // The read position at which a sleeping producer's wait can end; frame
  // ends always wake it. Written by the producer before it sets its flag.
  std::atomic<uint64_t> producer_wake_at{0};
  alignas(64) Counter frames_produced{0};
  alignas(64) Counter frames_consumed{0};

  alignas(64) std::mutex lock;
  std::condition_variable work;
  std::condition_variable space;
  // Changed under the lock; read by the sleeping side under the lock too.
  std::atomic<int32_t> park_request{0};
  std::atomic<int32_t> quit{0};
  std::atomic<int32_t> parked{0};
  // Set by the render thread as its last step; a thread that a bounded stop
  // gave up on is left running (abandoned) until it sets it.
  std::atomic<int32_t> finished{0};
  std::atomic<int32_t> abandoned{0};

  // Producer-only, and the statistics only the producer writes.
  alignas(64) uint64_t res_start = 0;
  uint64_t res_size = 0;
  int32_t res_open = 0;
  uint64_t wake_bytes = 0;
  uint64_t wake_records = 0;
  uint32_t sequence = 0;
  uint64_t seen_consumer = 0;  // the consumer position as last read
  uint64_t prefetched = 0;     // lines up to here were fetched for writing
  uint32_t commits_since_read = 0;
  Counter records{0}, bytes{0}, acquires{0}, releases{0}, oversize{0};
  Counter backpressure_waits{0}, ring_full_waits{0}, backpressure_ns{0}, ring_full_ns{0};
  Counter acquire_ns{0}, high_water{0}, stalls{0}, producer_sleeps{0};
  RingSyncLogEntry log[RING_SYNC_LOG_SIZE]{};
  uint64_t log_count = 0;

  // Render-thread-only.
  alignas(64) std::atomic<uint64_t> idle_deadline{0};
  Counter render_busy_ns{0}, render_idle_ns{0};

  std::thread thread;
};

RingState R;
thread_local int32_t t_on_render_thread = 0;

// Counters with one writing thread: a plain add, readable from the other side.
inline void bump(Counter& c, uint64_t v = 1) {
  c.store(c.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}

inline RingRecordHeader* header_at(uint64_t position) {
  return reinterpret_cast<RingRecordHeader*>(R.buffer + (position & R.mask));
}

// Producer thread only. Commits publish with a release store; rewriting the
// position with a sequentially consistent exchange first orders it before the
// read of the waiting flag.
void wake_consumer() {
  R.producer.exchange(R.producer.load(std::memory_order_relaxed));
  if (R.consumer_waiting.load()) {
    std::lock_guard<std::mutex> g(R.lock);
    R.work.notify_all();
  }
}

// Render thread, at `read`, after a sequentially consistent store of it. A
// producer held back by the frame limit can go on only after a frame end, and
// one waiting for room or a drain only once the read position reaches the
// point it named; waking it earlier would only put it back to sleep, at the
// cost of a system call on both sides every few records while the render
// thread is behind.
void wake_producer(uint64_t read, bool frame_end) {
  if (!R.producer_waiting.load()) return;
  if (!frame_end && read < R.producer_wake_at.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(R.lock);
  R.space.notify_all();
}

// Hands everything written so far to a sleeping render thread before the
// producer blocks on it.
void kick_consumer() {
  R.wake_bytes = 0;
  R.wake_records = 0;
  wake_consumer();
}

// Sleeps until `ready`; the render thread wakes it at frame ends and once
// its read position reaches `wake_at` (kWakeAtFrameEnds: frame ends only).
constexpr uint64_t kWakeAtFrameEnds = ~uint64_t{0};
template <class Ready>
void producer_sleep(Ready ready, uint64_t wake_at) {
  std::unique_lock<std::mutex> g(R.lock);
  R.producer_wake_at.store(wake_at, std::memory_order_relaxed);
  R.producer_waiting.exchange(1);
  while (!ready()) {
    bump(R.producer_sleeps);
    R.space.wait(g);
  }
  R.producer_waiting.exchange(0);
}

// The producer rereads the consumer position only when the last value it saw
// leaves too little room.
bool room_for(uint64_t end) {
  if (end - R.seen_consumer <= R.size) return true;
  R.seen_consumer = R.consumer.load();
  return end - R.seen_consumer <= R.size;
}

bool room_now(uint64_t end) {
  return end - R.consumer.load() <= R.size;
}

// Waits until the bytes up to `end` are free; true when it had to wait.
bool wait_for_room(uint64_t end) {
  if (room_for(end)) return false;
  kick_consumer();
  producer_sleep([end] { return room_now(end); }, end - R.size);
  return true;
}

// The ring-full wait of a reservation with its statistics; out of line, so
// the reservation's common path keeps few registers.
[[gnu::noinline, gnu::cold]] void wait_for_room_counted(uint64_t end) {
  const uint64_t t0 = clock_now_ns();
  bump(R.ring_full_waits);
  wait_for_room(end);
  bump(R.ring_full_ns, clock_now_ns() - t0);
  bump(R.stalls);
}

[[gnu::noinline, gnu::cold]] void* refuse_oversize() {
  bump(R.oversize);
  return nullptr;
}

void add_busy(uint64_t since) {
  bump(R.render_busy_ns, clock_now_ns() - since);
}

void run_idle_step() {
  if (!R.config.idle) return;
  const uint64_t deadline = R.idle_deadline.load(std::memory_order_relaxed);
  if (deadline == 0) return;
  const uint64_t now = clock_now_ns();
  if (now < deadline) return;
  R.idle_deadline.store(0, std::memory_order_relaxed);
  const uint64_t next = R.config.idle(R.config.ctx, now);
  const uint64_t current = R.idle_deadline.load(std::memory_order_relaxed);
  if (next != 0 && (current == 0 || next < current)) R.idle_deadline.store(next, std::memory_order_relaxed);
  add_busy(now);
}

void consumer_thread() {
  t_on_render_thread = 1;
  R.config.context(R.config.ctx, 1);
  bool holds_context = true;
  uint64_t read = R.consumer.load();
  for (;;) {
    run_idle_step();
    uint64_t produced = R.producer.load();
    if (produced != read && produced - read < kMinRun) {
      // Right behind the producer every cache line would travel between the
      // two threads once per record; a short wait lets a few lines fill first.
      // The wait ends as soon as the producer pauses, so a lone record (a
      // present, a drain) is not held back.
      for (int i = 0, still = 0; i < kGatherPolls && produced - read < kMinRun && still < kGatherIdlePolls; ++i) {
        // Each read pulls the producer's position line over, so it is read
        // only every few pauses.
        for (int k = 0; k < 4; ++k) QR_CPU_PAUSE();
        const uint64_t now = R.producer.load(std::memory_order_acquire);
        still = now == produced ? still + 1 : 0;
        produced = now;
      }
    }
    if (produced != read) {
      // Executes the whole run that is visible now; the busy time is taken
      // once per run, which sums to the same total as per record. The
      // callbacks are fixed while the ring runs, so they are read once here
      // rather than after every call.
      const uint64_t t0 = clock_now_ns();
      const auto execute = R.config.execute;
      void* const ctx = R.config.ctx;
      const bool has_idle = R.config.idle != nullptr;
      uint8_t* const buffer = R.buffer;
      const uint64_t mask = R.mask;
      // Lines are fetched about a fixed distance ahead of the read position,
      // each line once, and never past what the producer has published.
      uint64_t fetched = read + kPrefetchAhead;
      uint32_t since_check = 0;
      while (produced != read) {
        if (fetched - read <= kPrefetchAhead && fetched < produced) {
          // Two lines per step: records are 48 to 96 bytes.
          __builtin_prefetch(buffer + (fetched & mask));
          __builtin_prefetch(buffer + ((fetched + 64) & mask));
          fetched += 128;
        }
        const RingRecordHeader* h = reinterpret_cast<const RingRecordHeader*>(buffer + (read & mask));
        bool check = ++since_check == kWakeCheckRecords;
        bool frame_end = false;
        if (h->opcode != 0) {
          execute(ctx, h, reinterpret_cast<const uint8_t*>(h + 1));
        } else if (h->flags & RING_FLAG_FRAME_END) {
          R.frames_consumed.fetch_add(1);
          check = frame_end = true;
        }
        read += h->size;
        if (read == produced) {
          produced = R.producer.load(std::memory_order_acquire);
          if (produced == read) check = true;
        }
        // A release store per record; the sequentially consistent exchange
        // that must come before reading the producer's waiting flag is paid
        // every few records, after frame ends and when the run ends, which is
        // as often as a waiting producer needs: while it sleeps nothing new
        // arrives, so the run ends soon.
        if (check) {
          since_check = 0;
          R.consumer.exchange(read);
          wake_producer(read, frame_end);
        } else {
          R.consumer.store(read, std::memory_order_release);
        }
        if (has_idle && R.idle_deadline.load(std::memory_order_relaxed) != 0) break;
      }
      R.consumer.exchange(read);
      wake_producer(read, true);
      add_busy(t0);
      continue;
    }
    bool moved = false;
    for (int i = 0; i < kSpinPolls; ++i) {
      QR_CPU_PAUSE();
      if (R.producer.load(std::memory_order_relaxed) != read) {
        moved = true;
        break;
      }
    }
    if (moved) continue;

    const uint64_t blocked = clock_now_ns();
    std::unique_lock<std::mutex> g(R.lock);
    R.consumer_waiting.exchange(1);
    for (;;) {
      if (R.producer.load() != read || R.quit.load() || R.park_request.load()) break;
      const uint64_t deadline = R.config.idle ? R.idle_deadline.load(std::memory_order_relaxed) : 0;
      if (deadline == 0) {
        R.work.wait(g);
        continue;
      }
      const uint64_t now = clock_now_ns();
      if (now >= deadline) break;
      const uint64_t ms = (deadline - now + 999999u) / 1000000u;
      R.work.wait_for(g, std::chrono::milliseconds(ms > 1 ? ms : 1));
    }
    R.consumer_waiting.exchange(0);
    if (R.park_request.load() && R.producer.load() == read) {
      // Pending records run before the park: the caller drained first, so
      // the read position has caught up here.
      g.unlock();
      R.config.context(R.config.ctx, 0);
      holds_context = false;
      g.lock();
      R.parked.store(1);
      R.space.notify_all();
      while (R.park_request.load() && !R.quit.load()) R.work.wait(g);
      R.parked.store(0);
      if (!R.quit.load()) {
        g.unlock();
        R.config.context(R.config.ctx, 1);
        holds_context = true;
        g.lock();
      }
    }
    const bool leave = R.quit.load() && R.producer.load() == read;
    g.unlock();
    bump(R.render_idle_ns, clock_now_ns() - blocked);
    if (leave) break;
  }
  if (holds_context) R.config.context(R.config.ctx, 0);
  t_on_render_thread = 0;
  std::lock_guard<std::mutex> g(R.lock);
  R.finished.store(1);
  R.space.notify_all();
}

void reset_counters() {
  R.idle_deadline.store(0);
  R.producer.store(0);
  R.consumer.store(0);
  R.frames_produced.store(0);
  R.frames_consumed.store(0);
  R.consumer_waiting.store(0);
  R.producer_waiting.store(0);
  R.producer_wake_at.store(0);
  R.held.store(0);
  R.park_request.store(0);
  R.quit.store(0);
  R.parked.store(0);
  R.finished.store(0);
  R.res_start = R.res_size = 0;
  R.res_open = 0;
  R.wake_bytes = R.wake_records = 0;
  R.sequence = 0;
  R.seen_consumer = 0;
  R.prefetched = 0;
  R.commits_since_read = 0;
  for (Counter* c : {&R.records, &R.bytes, &R.acquires, &R.releases, &R.oversize, &R.backpressure_waits,
                     &R.ring_full_waits, &R.backpressure_ns, &R.ring_full_ns, &R.acquire_ns, &R.render_busy_ns,
                     &R.render_idle_ns, &R.high_water, &R.stalls, &R.producer_sleeps})
    c->store(0);
  std::memset(R.log, 0, sizeof(R.log));
  R.log_count = 0;
}

}  // namespace

uint64_t clock_now_ns() {
  return static_cast<uint64_t>(static_cast<double>(host_perf_counter()) * 1e9 /
                               static_cast<double>(host_perf_frequency()));
}

int32_t ring_start(const RingConfig* config) {
  if (!config || R.active.load() || !config->execute || !config->context) return 0;
  // A render thread a bounded stop left behind still reads the old state.
  if (R.abandoned.load()) {
    if (!R.finished.load()) return 0;
    std::free(R.buffer);
    R.buffer = nullptr;
    R.abandoned.store(0);
  }
  const uint64_t bytes = config->ring_bytes;
  if (bytes < kMinRingBytes || (bytes & (bytes - 1)) != 0) return 0;
  auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(64, bytes));
  if (!buffer) return 0;
  reset_counters();
  R.buffer = buffer;
  R.size = bytes;
  R.mask = bytes - 1;
  R.max_frames = config->max_frames < 2 ? 1 : config->max_frames;
  R.config = *config;

  R.config.context(R.config.ctx, 0);
  R.active.store(1);
  try {
    R.thread = thread_start(consumer_thread);
  } catch (...) {
    R.active.store(0);
    R.config.context(R.config.ctx, 1);
    std::free(R.buffer);
    R.buffer = nullptr;
    return 0;
  }
  return 1;
}

void ring_stop() {
  ring_stop_within(UINT64_MAX);
}

bool ring_stop_within(uint64_t timeout_ns) {
  if (!R.active.load()) return true;
  const bool was_held = R.held.load() != 0;
  bool ended = true;
  {
    // Quitting drains first: the render thread leaves once it has run what
    // was written.
    std::unique_lock<std::mutex> g(R.lock);
    R.park_request.store(0);
    R.quit.store(1);
    R.work.notify_all();
    const auto done = [] { return R.finished.load() != 0; };
    if (timeout_ns == UINT64_MAX)
      R.space.wait(g, done);
    else
      ended = R.space.wait_for(g, std::chrono::nanoseconds(timeout_ns), done);
  }
  R.active.store(0);
  R.held.store(0);
  R.res_open = 0;
  if (!ended) {
    // Blocked for good (at process exit, in a lock the exiting thread holds):
    // the thread keeps the buffer it may still read and the process ends it.
    R.abandoned.store(1);
    R.thread.detach();
    return false;
  }
  R.thread.join();
  if (!was_held) R.config.context(R.config.ctx, 1);
  std::free(R.buffer);
  R.buffer = nullptr;
  return true;
}

void* ring_reserve(int16_t opcode, int16_t flags, uint32_t payload_bytes) {
  if (opcode == 0 || !R.active.load() || R.res_open) return nullptr;
  const uint64_t size = (static_cast<uint64_t>(payload_bytes) + 31u) & ~uint64_t{15};
  if (size > R.size / 2) return refuse_oversize();
  const uint64_t position = R.producer.load(std::memory_order_relaxed);
  const uint64_t offset = position & R.mask;
  const uint64_t pad = offset + size > R.size ? R.size - offset : 0;
  const uint64_t start = position + pad;
  const uint64_t end = start + size;
  if (!room_for(end)) wait_for_room_counted(end);
  // Fetches the free lines ahead for writing, so the record stores do not
  // wait for each line in turn.
  // Two lines per record keep ahead of records of up to 128 bytes without a
  // loop; a larger record restarts the window at its end.
  uint64_t ahead = R.prefetched < end ? end : R.prefetched;
  if (ahead < end + kWriteAhead && ahead + 128 - R.seen_consumer <= R.size) {
    QR_PREFETCH_W(R.buffer + (ahead & R.mask));
    QR_PREFETCH_W(R.buffer + ((ahead + 64) & R.mask));
    ahead += 128;
  }
  R.prefetched = ahead;
  if (pad > 0) {
    // Becomes visible only with the record that follows it (ring_commit).
    RingRecordHeader* p = header_at(position);
    *p = RingRecordHeader{static_cast<uint32_t>(pad), 0, 0, 0, 0};
  }
  RingRecordHeader* h = header_at(start);
  *h = RingRecordHeader{static_cast<uint32_t>(size), opcode, flags, payload_bytes, R.sequence++};
  R.res_start = start;
  R.res_size = size;
  R.res_open = 1;
  return h + 1;
}

void ring_commit() {
  if (!R.res_open) return;
  R.res_open = 0;
  const uint64_t end = R.res_start + R.res_size;
  // Released here; the full fence that pairs with the render thread's
  // waiting flag comes before that flag is read (kick_consumer).
  R.producer.store(end, std::memory_order_release);
  bump(R.records);
  bump(R.bytes, R.res_size);
  // The distance uses a consumer position at most 32 commits old.
  if (++R.commits_since_read >= 32) {
    R.commits_since_read = 0;
    R.seen_consumer = R.consumer.load(std::memory_order_acquire);
  }
  const uint64_t distance = end - R.seen_consumer;
  if (distance > R.high_water.load(std::memory_order_relaxed)) R.high_water.store(distance, std::memory_order_relaxed);
  R.wake_bytes += R.res_size;
  R.wake_records += 1;
  if (R.wake_bytes >= kWakeBytes || R.wake_records >= kWakeRecords) kick_consumer();
}

void ring_end_frame() {
  if (!R.active.load()) return;
  R.frames_produced.fetch_add(1);
  if (R.held.load()) {
    R.frames_consumed.fetch_add(1);
    return;
  }
  const uint64_t position = R.producer.load(std::memory_order_relaxed);
  wait_for_room(position + 16);
  *header_at(position) = RingRecordHeader{16, 0, RING_FLAG_FRAME_END, 0, R.sequence++};
  R.producer.exchange(position + 16);
  kick_consumer();

  auto within_limit = [] {
    return R.frames_produced.load() - R.frames_consumed.load() <= static_cast<uint64_t>(R.max_frames);
  };
  if (within_limit()) return;
  const uint64_t t0 = clock_now_ns();
  bump(R.backpressure_waits);
  if (!within_limit()) {
    wake_consumer();
    producer_sleep(within_limit, kWakeAtFrameEnds);
  }
  bump(R.backpressure_ns, clock_now_ns() - t0);
  bump(R.stalls);
}

void ring_wait_drained() {
  if (!R.active.load() || R.held.load()) return;
  const uint64_t target = R.producer.load();
  if (R.consumer.load() == target) return;
  kick_consumer();
  producer_sleep([target] { return R.consumer.load() == target; }, target);
}

void ring_sync(const char* name) {
  if (!R.active.load() || R.held.load()) return;
  const uint64_t t0 = clock_now_ns();
  ring_wait_drained();
  {
    std::lock_guard<std::mutex> g(R.lock);
    R.park_request.store(1);
    R.work.notify_all();
  }
  kick_consumer();
  // The park itself notifies.
  producer_sleep([] { return R.parked.load() != 0; }, kWakeAtFrameEnds);
  R.config.context(R.config.ctx, 1);
  R.held.store(1);
  const uint64_t waited = clock_now_ns() - t0;
  bump(R.acquires);
  bump(R.acquire_ns, waited);
  R.log[R.log_count & (RING_SYNC_LOG_SIZE - 1)] = RingSyncLogEntry{R.frames_produced.load(), waited, name ? name : "?"};
  R.log_count++;
}

void ring_release() {
  if (!R.active.load() || !R.held.load()) return;
  R.config.context(R.config.ctx, 0);
  {
    std::lock_guard<std::mutex> g(R.lock);
    R.park_request.store(0);
    R.work.notify_all();
  }
  R.held.store(0);
  bump(R.releases);
}

int64_t ring_frames_in_flight() {
  const uint64_t consumed = R.frames_consumed.load();
  const uint64_t produced = R.frames_produced.load();
  const int64_t n = static_cast<int64_t>(produced - consumed) - 1;
  return n > 0 ? n : 0;
}

void ring_stats(RingStats* out) {
  if (!out) return;
  out->records = R.records.load(std::memory_order_relaxed);
  out->bytes = R.bytes.load(std::memory_order_relaxed);
  out->frames_produced = R.frames_produced.load();
  out->frames_consumed = R.frames_consumed.load();
  out->acquires = R.acquires.load(std::memory_order_relaxed);
  out->releases = R.releases.load(std::memory_order_relaxed);
  out->oversize = R.oversize.load(std::memory_order_relaxed);
  out->backpressure_waits = R.backpressure_waits.load(std::memory_order_relaxed);
  out->ring_full_waits = R.ring_full_waits.load(std::memory_order_relaxed);
  out->backpressure_ns = R.backpressure_ns.load(std::memory_order_relaxed);
  out->ring_full_ns = R.ring_full_ns.load(std::memory_order_relaxed);
  out->acquire_ns = R.acquire_ns.load(std::memory_order_relaxed);
  out->render_busy_ns = R.render_busy_ns.load(std::memory_order_relaxed);
  out->render_idle_ns = R.render_idle_ns.load(std::memory_order_relaxed);
  out->ring_high_water = R.high_water.load(std::memory_order_relaxed);
  out->max_frames = R.max_frames;
  out->active = R.active.load();
  out->held = R.held.load();
}

int32_t ring_sync_log(RingSyncLogEntry* out, int32_t max) {
  if (!out || max <= 0 || R.log_count == 0) return 0;
  const uint64_t kept = R.log_count < RING_SYNC_LOG_SIZE ? R.log_count : RING_SYNC_LOG_SIZE;
  const int32_t n = static_cast<int32_t>(static_cast<uint64_t>(max) < kept ? static_cast<uint64_t>(max) : kept);
  for (int32_t i = 0; i < n; ++i) out[i] = R.log[(R.log_count - 1 - i) & (RING_SYNC_LOG_SIZE - 1)];
  return n;
}

int32_t ring_active() {
  return R.active.load();
}
int32_t ring_held() {
  return R.held.load();
}
int32_t on_render_thread() {
  return t_on_render_thread;
}

void ring_set_idle_deadline(uint64_t ns) {
  if (!t_on_render_thread || ns == 0) return;
  const uint64_t current = R.idle_deadline.load(std::memory_order_relaxed);
  if (current - 1 >= ns) R.idle_deadline.store(ns, std::memory_order_relaxed);
}

uint64_t ring_producer_sleeps() {
  return R.producer_sleeps.load(std::memory_order_relaxed);
}

uint64_t ring_stall_count() {
  return R.stalls.load(std::memory_order_relaxed);
}
uint64_t ring_render_idle_ns() {
  return R.render_idle_ns.load(std::memory_order_relaxed);
}
