// When captures are written: the periodic automatic capture (a snapshot when
// enough uncompiled code ran, written on "ovl-capture-wr" and then handed to
// the autocompile), and the preservation of code that a DMA transfer is about
// to overwrite (snapshots queued to "ovl-preserve-wr").
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "core/dispatch.h"
#include "core/hooks/diagnostics.h"
#include "core/pages.h"
#include "devices/cdrom.h"
#include "overlay/autocompile.h"
#include "overlay/capture_internal.h"
#include "overlay/capture_store.h"
#include "overlay/overlay.h"
#include "platform/clock.h"
#include "platform/thread_start.h"

namespace {

// The queue holds whole-RAM snapshots; a disk that refuses every write must
// not let it grow without end.
constexpr size_t kPreserveQueueCap = 64u << 20;

// mu guards the list, bytes, queued and stop; running and dropped are atomic so they can be read
// without it. The list is linked through each snapshot's next field and owns what it holds.
struct Preserve {
  std::mutex mu;
  std::condition_variable cv;
  CaptureSnapshot* head = nullptr;
  CaptureSnapshot* tail = nullptr;
  // Both this and queued still count a snapshot the writer has popped and is writing, so the cap
  // limits memory held and not just the length of the list.
  size_t bytes = 0;
  uint32_t queued = 0;
  bool stop = false;
  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<uint64_t> dropped{0};
};
// Never destroyed: the writer threads may still wait on its lock and
// condition while the process exits by a road that skips the shutdown.
Preserve& g_pres = *new Preserve;

struct Auto {
  // 0 is idle, 1 is writing, 2 is finished and waiting to be joined. The writer thread makes the
  // step from 1 to 2; the other steps belong to the launching and joining side.
  std::atomic<int32_t> writer_state{0};
  // Kept after a failed write so the same state can be tried again. While writer_state is 1 the
  // writer thread works on it, so it must not be freed then.
  CaptureSnapshot* current = nullptr;
  std::thread writer;
  std::atomic<int32_t> enabled{0};
  int32_t gate = 0;
  uint64_t sample_frame = 0, sample_ms = 0, status_ms = 0;
  bool sampled = false;
  uint64_t last_dispatches = 0, last_insns = 0;
  uint64_t dispatch_pressure = 0, insn_pressure = 0;
  uint64_t next_frame = 0, next_ms = 0;
  uint32_t multiplier = 1;
  uint64_t futile = 0, triggers = 0;
  uint64_t pending = 0, compile_not_before = 0;
  uint32_t compile_attempts = 0;
  uint64_t last_digest = 0;
  int32_t last_registered = -1;
};
Auto& g_auto = *new Auto;

// One RAM copy plus five planes of 65536 words: dispatch, three segments and executed. With 2 MiB
// of RAM that is 3407872 bytes, so 19 snapshots fit under the queue cap. Enqueue and release both
// charge this amount, so the sum returns to zero.
size_t snapshot_bytes() { return size_t(g_ram_size) + 5 * 65536 * sizeof(uint32_t); }

// On Linux a thread id given to setpriority changes that one thread, so the rest of the process
// keeps its priority.
void lower_priority() { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19); }

uint64_t write_snapshot(CaptureSnapshot* s, const char* reason) {
  return capture_persist(s->page_words, s->page_bitmap, s->dispatch, s->segments, s->executed, s->ram, reason,
                         s->sequence);
}

// One plane bit stands for one 4-byte RAM word, so a 4096-byte page is 1024 bits, or 32 plane
// words (128 bytes). Both bounds are inclusive.
void clear_pages(uint32_t first, uint32_t last) {
  for (uint32_t p = first; p <= last; ++p) {
    for (auto& plane : g_capture_planes.plane) std::memset(&plane[p * 32], 0, 128);
    g_capture_planes.page_bits[p >> 5] &= ~(1u << (p & 31));
  }
}

// Pops one snapshot at a time and writes it. A failed one goes back to the tail, so a single bad
// snapshot doesn't hold up the others.
void preserve_loop() {
  lower_priority();
  pthread_setname_np(pthread_self(), "ovl-preserve-wr");
  for (;;) {
    CaptureSnapshot* s = nullptr;
    bool stopping = false;
    {
      std::unique_lock<std::mutex> lk(g_pres.mu);
      g_pres.cv.wait(lk, [] { return g_pres.head || g_pres.stop; });
      // Reached with an empty list only when stop is set, so a shutdown drains the queue before
      // the thread ends.
      if (!g_pres.head) return;
      s = g_pres.head;
      g_pres.head = s->next;
      if (!g_pres.head) g_pres.tail = nullptr;
      s->next = nullptr;
      stopping = g_pres.stop;
    }
    // Written with the lock released: preserve_enqueue runs on the guest's path and must not wait
    // for the disk.
    const uint64_t digest = write_snapshot(s, "preserve-outgoing");
    if (digest) {
      std::lock_guard<std::mutex> lk(g_pres.mu);
      g_pres.bytes -= snapshot_bytes();
      --g_pres.queued;
      capture_snapshot_free(s);
      continue;
    }
    ++s->queue_retries;
    // Retries go on without limit until a stop is seen. After that a snapshot is given up at its
    // fifth failure or later, counting failures from before the stop, so the join in
    // capture_queue_shutdown_snapshot can't wait forever on a failing disk.
    if (stopping && s->queue_retries > 4) {
      std::fprintf(stderr, "quillrune: ERROR: outgoing overlay snapshot could not be retained after shutdown retries\n");
      std::lock_guard<std::mutex> lk(g_pres.mu);
      g_pres.bytes -= snapshot_bytes();
      --g_pres.queued;
      capture_snapshot_free(s);
      continue;
    }
    {
      // bytes and queued stay as they are, because this snapshot was never taken off the count.
      std::lock_guard<std::mutex> lk(g_pres.mu);
      if (g_pres.tail)
        g_pres.tail->next = s;
      else
        g_pres.head = s;
      g_pres.tail = s;
    }
    // Waits 100, 200 and 300 ms after the first three failures, then 1000 ms. The lock is free
    // meanwhile, so new snapshots can still be queued.
    host_sleep(s->queue_retries <= 3 ? s->queue_retries * 100ull : 1000ull);
  }
}

// Appends a snapshot to the preservation queue.
enum class Enqueue { kQueued, kNoThread, kFull };
// Takes ownership on kQueued alone; after kNoThread or kFull the caller still has to free the
// snapshot.
Enqueue preserve_enqueue(CaptureSnapshot* s) {
  if (!capture_preserve_start()) return Enqueue::kNoThread;
  std::lock_guard<std::mutex> lk(g_pres.mu);
  if (g_pres.bytes + snapshot_bytes() > kPreserveQueueCap) {
    g_pres.dropped.fetch_add(1);
    return Enqueue::kFull;
  }
  s->next = nullptr;
  if (g_pres.tail)
    g_pres.tail->next = s;
  else
    g_pres.head = s;
  g_pres.tail = s;
  g_pres.bytes += snapshot_bytes();
  ++g_pres.queued;
  g_pres.cv.notify_one();
  return Enqueue::kQueued;
}

const char kDiscardLine[] = "quillrune: ERROR: could not preserve outgoing overlay evidence; discarding stale epoch\n";

// The result is stored before the state becomes 2, so whoever sees 2 and joins finds the result
// complete.
void writer_body(CaptureSnapshot* s) {
  lower_priority();
  pthread_setname_np(pthread_self(), "ovl-capture-wr");
  s->result = write_snapshot(s, "autocap");
  g_auto.writer_state.store(2);
}

bool writer_launch(CaptureSnapshot* s) {
  // Set before the thread starts. Set afterwards, it could overwrite the 2 of a writer that had
  // already finished, and the tick would never join it.
  g_auto.writer_state.store(1);
  try {
    g_auto.writer = thread_start(writer_body, s);
  } catch (...) {
    g_auto.writer_state.store(0);
    return false;
  }
  return true;
}

// The wait grows by 6 frames per attempt up to 60: attempt 1 waits 6 frames, attempt 3 waits 18,
// attempt 10 and later wait 60.
void retry_schedule(CaptureSnapshot* s, uint64_t frame) {
  ++s->attempts;
  const uint64_t wait = std::min<uint64_t>(6ull * s->attempts, 60);
  s->next_attempt_frame = frame + wait;
}

// Hands the pending digest to the compiler. Returning early leaves pending set, so the tick calls
// again on a later frame; falling through to the end clears it.
void compile_kick(uint64_t frame) {
  if (!g_auto.pending || frame < g_auto.compile_not_before) return;
  const AutocompileBackend* b = autocompile_backend();
  if (b->busy()) return;
  const uint64_t now = host_clock_ms();
  // The same capture with the same number of registered overlays as after the last start would
  // give the compiler nothing new. Such a run is skipped and the next capture pushed back: the
  // first skip doubles the multiplier to 2, which means 600 frames or 10000 ms, and it stops
  // growing at 64.
  if (g_auto.pending == g_auto.last_digest && overlay_registered_count() == g_auto.last_registered) {
    ++g_auto.futile;
    if (g_auto.multiplier <= 63) g_auto.multiplier *= 2;
    g_auto.next_frame = frame + uint64_t(g_auto.multiplier) * 300;
    g_auto.next_ms = now + uint64_t(g_auto.multiplier) * 5000;
  } else if (!b->start_run()) {
    // A refused start keeps the digest and tries again after 6 more frames per attempt, at most
    // 60.
    ++g_auto.compile_attempts;
    g_auto.compile_not_before = frame + std::min<uint64_t>(6ull * g_auto.compile_attempts, 60);
    return;
  } else {
    // A started run ends the back-off and becomes the baseline for the comparison above.
    g_auto.multiplier = 1;
    g_auto.last_digest = g_auto.pending;
    g_auto.last_registered = overlay_registered_count();
    ++g_auto.triggers;
  }
  g_auto.pending = 0;
  g_auto.compile_not_before = 0;
  g_auto.compile_attempts = 0;
}

}  // namespace

// Copies RAM and planes so a writer thread can work while the guest runs on. The range limits
// which pages are marked for writing; the copies are always complete. Returns null when memory
// runs out.
CaptureSnapshot* capture_snapshot_take(uint32_t start, uint32_t end) {
  CaptureSnapshot* s = new (std::nothrow) CaptureSnapshot{};
  if (!s) return nullptr;
  s->ram = static_cast<uint8_t*>(std::malloc(g_ram_size));
  s->dispatch = static_cast<uint32_t*>(std::malloc(65536 * 4));
  s->segments = static_cast<uint32_t(*)[65536]>(std::malloc(3 * 65536 * 4));
  s->executed = static_cast<uint32_t*>(std::malloc(65536 * 4));
  // One check covers all four allocations; capture_snapshot_free copes with a partly filled
  // snapshot because std::free ignores null.
  if (!s->ram || !s->dispatch || !s->segments || !s->executed) {
    capture_snapshot_free(s);
    return nullptr;
  }
  std::memcpy(s->ram, g_ram_base, g_ram_size);
  std::memcpy(s->dispatch, g_capture_planes.plane[CAPTURE_DISPATCH], 65536 * 4);
  // Copies three planes in one go, which relies on the three segment planes lying next to each
  // other from CAPTURE_KUSEG on.
  std::memcpy(s->segments, g_capture_planes.plane[CAPTURE_KUSEG], 3 * 65536 * 4);
  std::memcpy(s->executed, g_capture_planes.plane[CAPTURE_INTERPRETED], 65536 * 4);
  s->page_words = g_ram_size / 4096 / 32;
  capture_page_bitmap_build(s->page_bitmap, s->page_words, s->executed, start, end, 1);
  // Numbered when the state is copied, not when it is written, so capture_persist can tell which
  // of two snapshots is newer even if they reach the disk out of order.
  s->sequence = capture_next_sequence();
  return s;
}

void capture_snapshot_free(CaptureSnapshot* s) {
  if (!s) return;
  std::free(s->ram);
  std::free(s->dispatch);
  std::free(s->segments);
  std::free(s->executed);
  delete s;
}

// Checked once without the lock for the common case and again under it, so two callers can't both
// start a thread. stop is cleared first, or a thread started after an earlier shutdown would end
// at once.
int32_t capture_preserve_start() {
  if (g_pres.running.load()) return 1;
  std::lock_guard<std::mutex> lk(g_pres.mu);
  if (g_pres.running.load()) return 1;
  g_pres.stop = false;
  try {
    g_pres.thread = thread_start(preserve_loop);
  } catch (...) {
    return 0;
  }
  g_pres.running.store(true);
  return 1;
}

// Must run before the bytes in RAM change, since the snapshot copies what is there now. Ranges in
// which no interpreted code was marked cost just the scan.
void capture_note_write_range(uint32_t address, uint32_t length) {
  if (length == 0 || !capture_store_ready() || !capture_armed()) return;
  const uint32_t addr = address & g_ram_mask & 0x7FFFFFu;
  if (addr >= g_ram_size) return;
  uint64_t end = uint64_t(addr) + length;
  if (end > g_ram_size) end = g_ram_size;
  // end is exclusive, hence the minus one. A write of 0x20 bytes at 0x1FF0 ends at 0x2010 and
  // touches pages 1 and 2, so plane words 32 to 95 are scanned.
  const uint32_t first = addr / 4096, last = static_cast<uint32_t>((end - 1) / 4096);
  bool any = false;
  for (uint32_t w = first * 32; w < (last + 1) * 32 && !any; ++w)
    any = g_capture_planes.plane[CAPTURE_INTERPRETED][w] != 0;
  if (!any) return;
  CaptureSnapshot* s = capture_snapshot_take(addr, static_cast<uint32_t>(end));
  // A failed snapshot is treated like a missing thread, because the direct write below needs no
  // copy of RAM.
  const Enqueue queued = s ? preserve_enqueue(s) : Enqueue::kNoThread;
  if (queued == Enqueue::kFull) {
    // The writer is this far behind (a full or stalled disk): the epoch is
    // given up rather than held in memory or written on the guest thread.
    capture_snapshot_free(s);
    std::fputs(kDiscardLine, stderr);
  } else if (queued == Enqueue::kNoThread) {
    // This write happens on the calling thread, before the range is overwritten, and reads the
    // live planes and RAM.
    capture_snapshot_free(s);
    if (!capture_persist_live("preserve-sync-fallback", addr, static_cast<uint32_t>(end), 1))
      std::fputs(kDiscardLine, stderr);
  }
  // Done even when the evidence was lost, since the old marks would otherwise be read as
  // describing the new bytes. Neighbouring pages that the widening may have added keep their
  // marks, as their code stays.
  clear_pages(first, last);
}

// Returns 1 once a writer owns the work. On 0 the snapshot is gone and the caller must leave the
// planes alone, so the marks go into a later capture.
int32_t capture_writer_start() {
  CaptureSnapshot* s = capture_snapshot_take(0, g_ram_size);
  if (!s) return 0;
  // The whole RAM, without widening.
  capture_page_bitmap_build(s->page_bitmap, s->page_words, s->executed, 0, g_ram_size, 0);
  s->result = 0;
  g_auto.current = s;
  if (!writer_launch(s)) {
    g_auto.current = nullptr;
    capture_snapshot_free(s);
    return 0;
  }
  return 1;
}

// Runs one step per frame, in a fixed order: collect a finished writer, retry a failed write, hand
// over a pending digest, and then consider a new capture. Each unfinished stage returns early, so
// at most one capture is under way.
void capture_autocap_tick() {
  const uint64_t frame = g_frame_counter;
  if (g_auto.writer_state.load() == 2) {
    g_auto.gate = 1;
    // Joined before writer is assigned again, because assigning to a std::thread that is still
    // joinable ends the process.
    if (g_auto.writer.joinable()) g_auto.writer.join();
    g_auto.writer_state.store(0);
    CaptureSnapshot* s = g_auto.current;
    if (s && s->result) {
      g_auto.pending = s->result;
      g_auto.compile_not_before = frame;
      g_auto.compile_attempts = 0;
      g_auto.current = nullptr;
      capture_snapshot_free(s);
      compile_kick(frame);
    } else if (s) {
      retry_schedule(s, frame);
    }
  }
  if (g_auto.current) {
    CaptureSnapshot* s = g_auto.current;
    g_auto.gate = 2;
    if (g_auto.writer_state.load() == 0 && frame >= s->next_attempt_frame) {
      s->result = 0;
      if (!writer_launch(s)) retry_schedule(s, frame);
    }
    return;
  }
  if (g_auto.pending) {
    g_auto.gate = 3;
    compile_kick(frame);
    return;
  }
  if (!g_auto.enabled.load() || !capture_armed()) {
    g_auto.gate = 4;
    return;
  }
  if (g_auto.writer_state.load() != 0) {
    g_auto.gate = 5;
    return;
  }
  const uint64_t now = host_clock_ms();
  // Waits while both limits are unmet, so either 120 frames or 2000 ms is enough, even when the
  // frame counter is slow or stopped.
  if (g_auto.sampled && frame < g_auto.sample_frame + 120 && now < g_auto.sample_ms + 2000) {
    g_auto.gate = 6;
    return;
  }
  g_auto.gate = 0;
  g_auto.sample_frame = frame;
  g_auto.sample_ms = now;
  g_auto.status_ms = now;
  const uint64_t dispatches = g_dirty_dispatches, insns = g_dirty_ram_insns;
  // The counters run on, so the difference is the work since the last sample; the first sample has
  // no predecessor and takes the whole count.
  g_auto.dispatch_pressure = g_auto.sampled ? dispatches - g_auto.last_dispatches : dispatches;
  g_auto.insn_pressure = g_auto.sampled ? insns - g_auto.last_insns : insns;
  g_auto.last_dispatches = dispatches;
  g_auto.last_insns = insns;
  g_auto.sampled = true;
  // Either 128 dispatches or 100000 instructions within the interval are enough to go on.
  if (g_auto.dispatch_pressure < 128 && g_auto.insn_pressure < 100000) return;
  if (cdrom_loading()) return;
  if (autocompile_backend()->busy()) return;
  if (frame < g_auto.next_frame && now < g_auto.next_ms) return;
  // Set before the start is tried, so a failed start also waits for 300 frames or 5000 ms.
  g_auto.next_frame = frame + 300;
  g_auto.next_ms = now + 5000;
  if (capture_writer_start()) {
    // Cleared after the snapshot holds a copy, so the next capture reports just what ran since
    // this one.
    for (auto& plane : g_capture_planes.plane) std::memset(plane, 0, sizeof plane);
    std::memset(g_capture_planes.page_bits, 0, sizeof g_capture_planes.page_bits);
  }
}

void autocapture_set_enabled(int32_t flag) { g_auto.enabled.store(flag != 0); }

void capture_writer_stop() {
  // A snapshot waiting for its retry has no writer, so it stays in current for
  // capture_queue_shutdown_snapshot.
  if (g_auto.writer_state.load() == 0) return;
  if (g_auto.writer.joinable()) g_auto.writer.join();
  capture_snapshot_free(g_auto.current);
  g_auto.current = nullptr;
  g_auto.writer_state.store(0);
}

// Call it after capture_writer_stop, because it takes current without checking for a running
// writer. An unwritten snapshot moves to the preservation queue, which is then drained.
void capture_queue_shutdown_snapshot() {
  CaptureSnapshot* s = g_auto.current;
  g_auto.current = nullptr;
  if (s) {
    if (s->result) {
      capture_snapshot_free(s);
    } else if (preserve_enqueue(s) != Enqueue::kQueued) {
      std::fprintf(stderr, "quillrune: ERROR: periodic overlay snapshot could not be queued for shutdown retry\n");
      capture_snapshot_free(s);
    }
  }
  if (!g_pres.running.load()) return;
  {
    std::lock_guard<std::mutex> lk(g_pres.mu);
    // Set under the lock so the writer can't miss the wake-up between testing its condition and
    // going to sleep.
    g_pres.stop = true;
    g_pres.cv.notify_all();
  }
  if (g_pres.thread.joinable()) g_pres.thread.join();
  // Cleared after the join, so a later capture_preserve_start can assign a new thread.
  g_pres.running.store(false);
}

// ---- status -------------------------------------------------------------------------

void capture_frame_stats(int32_t* enabled, uint64_t* triggers, uint64_t* dispatch_pressure) {
  if (enabled) *enabled = g_auto.enabled.load();
  if (triggers) *triggers = g_auto.triggers;
  if (dispatch_pressure) *dispatch_pressure = g_auto.dispatch_pressure;
}
uint64_t autocapture_insns_pressure() { return g_auto.insn_pressure; }
void capture_autocap_counts(uint32_t* multiplier, uint64_t* futile_skips) {
  if (multiplier) *multiplier = g_auto.multiplier;
  if (futile_skips) *futile_skips = g_auto.futile;
}
const char* capture_gate_name(int32_t gate) {
  static const char* const kNames[] = {"none",       "write-join", "write-retry", "provider-pending",
                                       "disabled",   "write-busy", "interval"};
  return gate >= 1 && gate <= 6 ? kNames[gate] : "none";
}
int32_t capture_gate() { return g_auto.gate; }
// Gives 0 before the first sample, which callers can't tell from a sample taken just now.
uint64_t autocapture_ms_since_sample() {
  if (!g_auto.sampled) return 0;
  return host_clock_ms() - g_auto.status_ms;
}
void autocapture_state_get(int32_t* armed, int32_t* writer_state, int32_t* job_pending, uint32_t* job_attempts,
                           int32_t* compile_pending, uint32_t* compile_attempts) {
  if (armed) *armed = capture_armed() ? 1 : 0;
  if (writer_state) *writer_state = g_auto.writer_state.load();
  if (job_pending) *job_pending = g_auto.current ? 1 : 0;
  if (job_attempts) *job_attempts = g_auto.current ? g_auto.current->attempts : 0;
  if (compile_pending) *compile_pending = g_auto.pending ? 1 : 0;
  if (compile_attempts) *compile_attempts = g_auto.compile_attempts;
}
uint32_t capture_preserve_queued() {
  std::lock_guard<std::mutex> lk(g_pres.mu);
  return g_pres.queued;
}
uint64_t capture_preserve_dropped() { return g_pres.dropped.load(); }

void capture_automatic_reset() {
  capture_writer_stop();
  capture_queue_shutdown_snapshot();
  const int32_t enabled = 0;
  g_auto.enabled.store(enabled);
  g_auto.gate = 0;
  g_auto.sampled = false;
  g_auto.sample_frame = g_auto.sample_ms = g_auto.status_ms = 0;
  g_auto.last_dispatches = g_auto.last_insns = 0;
  g_auto.dispatch_pressure = g_auto.insn_pressure = 0;
  g_auto.next_frame = g_auto.next_ms = 0;
  g_auto.multiplier = 1;
  g_auto.futile = g_auto.triggers = 0;
  g_auto.pending = g_auto.compile_not_before = 0;
  g_auto.compile_attempts = 0;
  g_auto.last_digest = 0;
  g_auto.last_registered = -1;
  g_pres.dropped.store(0);
}

// The order matters: the first call lets the preservation thread finish its queue, and those
// writes still need the store's path and session, which the second call resets.
void capture_store_reset() {
  capture_automatic_reset();
  capture_store_state_reset();
}
