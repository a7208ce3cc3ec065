#pragma once
// The render thread's command ring: one producer (the emulation thread) writes
// self-describing records into a power-of-two byte ring, the render thread
// executes them in order and, between records, runs an idle callback at a
// requested deadline. The ring also hands the one GL context between the two:
// a synchronous call drains the ring, parks the render thread and makes the
// context current on the caller until it releases it.
//
// The ring knows nothing of OpenGL: taking and releasing the context, executing
// a record and the idle work are callbacks.
#include <cstdint>

// The monotonic host clock in nanoseconds; all ring timing uses it.
uint64_t clock_now_ns();

struct RingRecordHeader {
  uint32_t size;   // (payload + 31) & ~15: header plus payload rounded up to 16
  int16_t opcode;  // 0 padding or frame end, 1..41 operations
  int16_t flags;   // on opcode 0: 0x8000 frame end; else the writer's flags
  uint32_t payload_bytes;
  uint32_t sequence;  // 0 on padding
};
static_assert(sizeof(RingRecordHeader) == 16, "16-byte record header");

inline constexpr int16_t RING_FLAG_FRAME_END = static_cast<int16_t>(0x8000);

struct RingConfig {
  uint64_t ring_bytes;  // power of two, at least 1 MiB
  int32_t max_frames;   // below 2 means 1
  void (*execute)(void* ctx, const RingRecordHeader* header, const uint8_t* payload);
  void (*context)(void* ctx, int32_t take);
  void* ctx;
  // Optional: returns the next deadline in clock_now_ns nanoseconds, 0 none.
  uint64_t (*idle)(void* ctx, uint64_t now_ns);
};

struct RingStats {
  uint64_t records;
  uint64_t bytes;
  uint64_t frames_produced;
  uint64_t frames_consumed;
  uint64_t acquires;
  uint64_t releases;
  uint64_t oversize;
  uint64_t backpressure_waits;
  uint64_t ring_full_waits;
  uint64_t backpressure_ns;
  uint64_t ring_full_ns;
  uint64_t acquire_ns;
  uint64_t render_busy_ns;
  uint64_t render_idle_ns;
  uint64_t ring_high_water;
  int32_t max_frames;
  int32_t active;
  int32_t held;
};

struct RingSyncLogEntry {
  uint64_t frame;    // frames produced when the call completed
  uint64_t wait_ns;  // from the call until the context was held
  const char* name;  // the caller's static name, "?" when none
};

inline constexpr int RING_SYNC_LOG_SIZE = 64;

// 1 when the ring runs. Called on the thread that holds the context, which
// gives it up to the render thread.
int32_t ring_start(const RingConfig* config);
// Stops the render thread and frees the ring; the stopping thread ends up
// holding the context.
void ring_stop();
// ring_stop with its waits bounded: false when the render thread did not end
// within timeout_ns (it is then left to the process's end, and no ring starts
// until it has ended).
bool ring_stop_within(uint64_t timeout_ns);

// Opens the one reservation; null for opcode 0, an inactive ring, an open
// reservation or a record larger than half the ring (counted as oversize).
// Blocks while the ring is full.
void* ring_reserve(int16_t opcode, int16_t flags, uint32_t payload_bytes);
// Publishes the open reservation (and the padding before it).
void ring_commit();
// Writes a frame-end record and applies the frame limit.
void ring_end_frame();
// Blocks until the render thread has executed everything written so far.
void ring_wait_drained();
// Drains, parks the render thread and takes the context; `name` is logged.
void ring_sync(const char* name);
// Gives the context back to the render thread.
void ring_release();

int64_t ring_frames_in_flight();
void ring_stats(RingStats* out);
// Newest first, at most max and at most 64; the number copied.
int32_t ring_sync_log(RingSyncLogEntry* out, int32_t max);
int32_t ring_active();
int32_t ring_held();
int32_t on_render_thread();
// Render thread only: lowers the idle deadline to ns.
void ring_set_idle_deadline(uint64_t ns);
uint64_t ring_stall_count();
// Times the producer went to sleep waiting on the render thread (each wake
// that found its wait not over counts again).
uint64_t ring_producer_sleeps();
uint64_t ring_render_idle_ns();
