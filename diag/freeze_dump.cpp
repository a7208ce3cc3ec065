// Freeze dumps, the sample ring and the detector. The fatal dump is written
// from signal handlers, so this object keeps to static storage, the bounded
// formatter and open/write/close/rename (checked by a test, as for the crash
// report).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>  // rename only
#include <cstring>

#include "diag/crash.h"
#include "diag/frame_history.h"
#include "diag/freeze.h"
#include "diag/freeze_internal.h"
#include "core/safe_fmt.h"

// Holds the heartbeat ring, judges samples and writes the JSON dumps. freeze_classify turns two
// samples into a wedge kind, freeze_detector_step decides whether that kind deserves an automatic
// dump, and freeze_detector_dumped must then be told how the write went, because it closes or
// reopens the case. freeze_dump_write takes the kind from g_wedge_kind, not from its argument, so
// the kind has to be stored before the call. The dump buffers are static and shared, and
// g_dump_guard lets one writer at a time use them.
HeartbeatSample g_hb_ring[HEARTBEAT_RING_SIZE];
uint32_t g_hb_cursor = 0;
std::atomic<uint32_t> g_hb_valid{0};
FreezeDetector g_freeze_detector{};
std::atomic<uint32_t> g_wedge_kind{0};
char g_freeze_label[32] = "psx-runtime";

namespace {

// 1 while a dump is being written. A second caller is turned away at once instead of waiting,
// since a signal handler waiting for the thread it interrupted would never return.
std::atomic<int> g_dump_guard{0};
std::atomic<uint32_t> g_dump_counter{0};
std::atomic<int> g_fatal_dump_done{0};
char g_cpu_json[6 * 1024];
char g_dump_name[128];
char g_dump_tmp[160];
char g_walk_text[64 * 1024];  // up to 128 frames with their symbols

// A fully buffered writer over a descriptor: the 64 KiB stream buffer.
struct DumpStream {
  // n counts the bytes waiting in buf. Once error is set, nothing more is written until the next
  // dump clears it, so a single check at the end covers the whole file.
  int fd;
  bool error;
  size_t n;
  char buf[64 * 1024];
  char piece[8 * 1024];
  void flush() {
    size_t done = 0;
    while (!error && done < n) {
      // write may take only part of the data or be interrupted by a signal, so the loop goes on
      // from done until everything is out or a real error occurs.
      const ssize_t w = write(fd, buf + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        error = true;
      } else {
        done += static_cast<size_t>(w);
      }
    }
    n = 0;
  }
  // Splits text that is larger than the free space. With an empty buffer, 100,000 bytes become
  // 65,536 copied and flushed, and 34,464 left waiting, so the last part reaches the file only
  // through a final flush.
  void put(const char* text, size_t len) {
    while (len) {
      if (n == sizeof buf) flush();
      if (error) return;
      size_t take = sizeof buf - n < len ? sizeof buf - n : len;
      std::memcpy(buf + n, text, take);
      n += take;
      text += take;
      len -= take;
    }
  }
  void puts(const char* text) { put(text, safe_strlen(text)); }
  void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    size_t len = safe_vformat(piece, sizeof piece, fmt, ap);
    va_end(ap);
    // A length at or above the size of piece means the text was cut; at most 8,191 bytes are then
    // passed on, without the terminator.
    if (len >= sizeof piece) len = sizeof piece - 1;
    put(piece, len);
  }
};
DumpStream g_stream;

void write_ring_entries(DumpStream& f) {
  const uint32_t valid = g_hb_valid.load();
  for (uint32_t i = 0; i < valid; ++i) {
    // The cursor is the slot after the newest sample, so this walks from oldest to newest. With
    // cursor 3 and 3 valid samples, i = 0 gives (3 + 64 - 3) % 64 = 0; with a full ring it gives
    // slot 3, the next to be overwritten.
    const HeartbeatSample& s = g_hb_ring[(g_hb_cursor + HEARTBEAT_RING_SIZE - valid + i) % HEARTBEAT_RING_SIZE];
    f.printf(
        "    {\"wall\":%lld,\"frame\":%llu,\"cyc\":%llu,\"exc_re\":%llu,\"dirty_insns\":%llu,\"cur_fn\":\"0x%08X\","
        "\"store_pc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"in_exc\":%u,"
        "\"mc_max\":%u,\"t1_count\":%u,\"t1_irq_fired\":%llu,\"tcp_ms\":%llu}%s\n",
        (long long)s.wall, (unsigned long long)s.frame, (unsigned long long)s.cycle, (unsigned long long)s.exc_re,
        (unsigned long long)s.dirty_insns, s.cur_fn, s.store_pc, s.i_stat, s.sio_stat, s.sio_ctrl, s.in_exc, s.mc_max,
        s.t1_count, (unsigned long long)s.t1_irq_fired, (unsigned long long)s.tcp_ms, i + 1 < valid ? "," : "");
  }
}

void write_frame_history(DumpStream& f, uint32_t cap) {
  const FrameHistoryEntry* ring = g_frame_history;
  const uint64_t count = g_frame_history_count;
  f.puts("[");
  if (ring && count) {
    uint64_t from = 0;
    if (count > cap) from = count - cap;
    // The start is the later of two limits: the newest cap frames, and the frames the ring can
    // still hold. For a count of 40,000 and a cap of 3,600 these are 36,400 and 4,000, so the
    // output starts at 36,400.
    if (count > FRAME_HISTORY_CAPACITY && count - FRAME_HISTORY_CAPACITY > from) from = count - FRAME_HISTORY_CAPACITY;
    bool first = true;
    for (uint64_t n = from; n < count; ++n) {
      const FrameHistoryEntry& e = ring[n % FRAME_HISTORY_CAPACITY];
      // A frame that was counted but not recorded leaves an older entry in its place; it is
      // skipped. Skipping is also why the comma depends on first and not on n.
      if (e.frame != static_cast<uint32_t>(n)) continue;
      // The display fields are signed 16-bit but printed as unsigned, so -1 appears as 65535.
      f.printf(
          "%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"cause\":\"0x%08X\",\"epc\":\"0x%08X\","
          "\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pad\":\"0x%04X\",\"sio_stat\":\"0x%04X\","
          "\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,"
          "\"disp\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"off\":%u},\"last_func\":\"%.31s\"}",
          first ? "" : ",", e.frame, e.verify_pass, e.cop0_sr, e.cop0_cause, e.cop0_epc, e.i_stat, e.i_mask,
          e.pad_buttons, e.sio_stat, e.sio_ctrl, e.dispatch_count, (unsigned long long)e.total_dispatches,
          static_cast<uint16_t>(e.x), static_cast<uint16_t>(e.y), static_cast<uint16_t>(e.w),
          static_cast<uint16_t>(e.h), e.disabled, e.last_func);
      first = false;
    }
  }
  f.puts("]");
}

}  // namespace

const char* wedge_kind_name(uint32_t kind) {
  switch (kind) {
    case 0:
      return "healthy";
    case 1:
      return "hard_freeze";
    case 2:
      return "reentry_storm";
    case 3:
      return "slow_frames";
    case 4:
      return "fatal";
    case 5:
      return "spin_freeze";
    default:
      return "unknown";
  }
}

// Returns false when the name does not fit in cap. Label psx-runtime, epoch 1000 and number 2 give
// psx_freeze_dump_psx-runtime_1000_2.json.
bool freeze_dump_path(char* buf, size_t cap, const char* label, long long epoch, uint32_t number) {
  if (!buf || !label || cap == 0) return false;
  return safe_format(buf, cap, "psx_freeze_dump_%s_%lld_%u.json", label, epoch, number) < cap;
}

// Writes the same entries as write_ring_entries, but into the caller's buffer from *pos on, and
// stops at the first one safe_append refuses.
void freeze_write_ring_json(char* buf, size_t cap, size_t* pos) {
  const uint32_t valid = g_hb_valid.load();
  for (uint32_t i = 0; i < valid; ++i) {
    const HeartbeatSample& s = g_hb_ring[(g_hb_cursor + HEARTBEAT_RING_SIZE - valid + i) % HEARTBEAT_RING_SIZE];
    if (!safe_append(
            buf, cap, pos,
            "    {\"wall\":%lld,\"frame\":%llu,\"cyc\":%llu,\"exc_re\":%llu,\"dirty_insns\":%llu,\"cur_fn\":\"0x%08X\","
            "\"store_pc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\","
            "\"in_exc\":%u,\"mc_max\":%u,\"t1_count\":%u,\"t1_irq_fired\":%llu,\"tcp_ms\":%llu}%s\n",
            (long long)s.wall, (unsigned long long)s.frame, (unsigned long long)s.cycle, (unsigned long long)s.exc_re,
            (unsigned long long)s.dirty_insns, s.cur_fn, s.store_pc, s.i_stat, s.sio_stat, s.sio_ctrl, s.in_exc,
            s.mc_max, s.t1_count, (unsigned long long)s.t1_irq_fired, (unsigned long long)s.tcp_ms,
            i + 1 < valid ? "," : ""))
      return;
  }
}

bool freeze_dump_write(const FreezeRoundValues& v) {
  int expected = 0;
  if (!g_dump_guard.compare_exchange_strong(expected, 1)) return false;
  // The number is used up even if this dump fails, so two dumps in the same second still get
  // different names.
  const uint32_t number = g_dump_counter.fetch_add(1);
  bool ok = freeze_dump_path(g_dump_name, sizeof g_dump_name, g_freeze_label, v.s.wall, number) &&
            safe_format(g_dump_tmp, sizeof g_dump_tmp, "%s.partial", g_dump_name) < sizeof g_dump_tmp;
  DumpStream& f = g_stream;
  if (ok) {
    // O_EXCL refuses a file that already exists, so a leftover partial file of the same name has
    // to go first.
    unlink(g_dump_tmp);
    f.fd = open(g_dump_tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    ok = f.fd >= 0;
  }
  if (!ok) {
    g_dump_guard.store(0);
    return false;
  }
  // The stream is static and still holds the state of the previous dump; an old error would
  // silence this one.
  f.error = false;
  f.n = 0;
  const HeartbeatSample& s = v.s;
  const uint32_t kind = g_wedge_kind.load();
  FreezeExtraCounters x{};
  freeze_extra_counters(&x);
  f.printf("{\n  \"backend\":\"%s\",\n  \"wall_clock_epoch\":%lld,\n  \"frame_count\":%llu,\n", g_freeze_label,
           (long long)s.wall, (unsigned long long)s.frame);
  f.printf("  \"psx_cycle_count\":%llu,\n  \"current_func\":\"0x%08X\",\n  \"last_store_pc\":\"0x%08X\",\n",
           (unsigned long long)s.cycle, s.cur_fn, s.store_pc);
  f.printf("  \"total_checks\":%llu,\n  \"dispatch_count\":%u,\n  \"in_exception\":%d,\n",
           (unsigned long long)v.total_checks, v.dispatch_count, v.in_exception);
  f.printf("  \"exception_entries\":%llu,\n  \"exception_reentry_blocks\":%llu,\n", (unsigned long long)v.exc_entries,
           (unsigned long long)s.exc_re);
  f.printf("  \"sio_stat\":\"0x%04X\",\n  \"sio_ctrl\":\"0x%04X\",\n  \"sio_card_active\":%d,\n", s.sio_stat,
           s.sio_ctrl, v.sio_card_active);
  f.printf("  \"i_stat\":\"0x%08X\",\n  \"i_mask\":\"0x%08X\",\n  \"mc_max_state\":%d,\n  \"tx_writes\":%d,\n",
           s.i_stat, v.i_mask, s.mc_max, v.tx_writes);
  f.printf("  \"dirty_ram_blocks\":%llu,\n  \"dirty_ram_insns\":%llu,\n  \"dirty_pump_max_gap_insns\":%llu,\n",
           (unsigned long long)x.dirty_blocks, (unsigned long long)x.dirty_insns, (unsigned long long)x.pump_max_gap);
  f.printf("  \"dirty_pump_count\":%llu,\n  \"tcp_send_stall_ms\":%llu,\n  \"tcp_clients_dropped\":%u,\n",
           (unsigned long long)x.pump_count, (unsigned long long)x.tcp_stall_ms, x.tcp_dropped);
  f.printf("  \"bail_first\":%llu,\n  \"bail_resolved\":%llu,\n  \"bail_flattened\":%llu,\n  \"bail_anomaly\":%llu,\n",
           (unsigned long long)x.bail_first, (unsigned long long)x.bail_resolved, (unsigned long long)x.bail_flattened,
           (unsigned long long)x.bail_anomaly);
  f.printf("  \"present_slow_count\":%u,\n  \"present_vsync_disabled\":%d,\n", x.present_slow, x.present_vsync_off);
  f.printf("  \"wedge_kind\":%u,\n  \"wedge_kind_name\":\"%s\",\n", kind, wedge_kind_name(kind));
  // Fixed text. The frames value has to agree with the cap given to write_frame_history below.
  f.puts(
      "  \"caps\":{\"wtrace_all\":262144,\"wtrace\":65536,\"frames\":3600,\"sio_pc\":65536,\"thread\":65536,"
      "\"restore\":65536,\"fn_entry\":65536,\"dirty_block\":262144},\n");
  f.puts("  \"heartbeat_ring\":[\n");
  write_ring_entries(f);
  f.puts("  ],\n");
  f.puts("  \"wtrace_all\":[],\n  \"wtrace\":[],\n  \"frame_history\":");
  write_frame_history(f, 3600);
  f.puts(",\n  \"sio_pc_trace\":[],\n  \"thread_trace\":[],\n  \"restore_trace\":[],\n  \"fn_entry\":[],\n");
  // The changed-code executor keeps no block record yet.
  f.puts("  \"dirty_block\":[],\n");
  f.puts("  \"main_stack\":");
  // In a hard freeze no frame advances, and a single stack is taken. The other non-fatal wedges
  // still move, so eight stacks 2 ms apart show where the time goes; they are left out when the
  // emulation thread itself writes the dump.
  if (kind == WEDGE_HARD_FREEZE) {
    freeze_stack_walk_json(g_walk_text, sizeof g_walk_text);
    f.puts(g_walk_text);
  } else {
    f.puts("[]");
  }
  f.puts(",\n  \"main_stack_samples\":[");
  if ((kind == WEDGE_REENTRY_STORM || kind == WEDGE_SLOW_FRAMES || kind == WEDGE_SPIN_FREEZE) &&
      !freeze_on_emulation_thread()) {
    for (int i = 0; i < 8; ++i) {
      freeze_stack_walk_json(g_walk_text, sizeof g_walk_text);
      if (i) f.puts(",");
      f.puts(g_walk_text);
      freeze_sleep_ms(2);
    }
  }
  f.puts("]");
  f.puts("\n,\n");
  crash_cpu_json(g_cpu_json, sizeof g_cpu_json);
  f.puts(g_cpu_json);
  f.puts("\n}\n");
  f.flush();
  // The data is flushed and closed before the rename, so the final name appears only on a file
  // that was written completely. Any failure removes the partial file.
  ok = !f.error;
  if (close(f.fd) != 0) ok = false;
  if (!ok || rename(g_dump_tmp, g_dump_name) != 0) {
    unlink(g_dump_tmp);
    ok = false;
  }
  g_dump_guard.store(0);
  return ok;
}

void freeze_dump_fatal(const char*) {
  // The exchange lets only the first caller through, even if its dump then fails.
  if (g_fatal_dump_done.exchange(1) != 0) return;
  g_wedge_kind.store(WEDGE_FATAL);
  FreezeRoundValues v{};
  freeze_sample_for_fatal(&v);
  freeze_dump_write(v);
}

// The order of the tests matters: a stopped frame counter comes first, which also keeps d above
// zero for the divisions below.
uint32_t freeze_classify(const HeartbeatSample& now, const HeartbeatSample& old, int (*mdec_active_within)(uint32_t)) {
  if (now.frame <= old.frame) return WEDGE_HARD_FREEZE;
  const uint64_t d = now.frame - old.frame;
  // A counter that went backwards counts as no re-entries instead of wrapping to a huge number.
  const uint64_t r = now.exc_re > old.exc_re ? now.exc_re - old.exc_re : 0;
  // True for strictly more than 20,000 re-entries a frame. Over 10 frames, 200,000 is not a storm,
  // while 200,001 leaves a remainder of 1 and is.
  if (r / d > 20000 || (r / d == 20000 && r % d != 0)) return WEDGE_REENTRY_STORM;
  // Fewer than 10 new frames is slow whether or not the code moved. With 10 or more, a change in
  // any of the three values proves progress.
  if (now.cur_fn != old.cur_fn || now.store_pc != old.store_pc || now.dirty_insns != old.dirty_insns || d < 10)
    return d < 10 ? WEDGE_SLOW_FRAMES : WEDGE_HEALTHY;
  // Function, store address and instruction count all stood still here, but recent MDEC work still
  // counts as progress.
  if (mdec_active_within && mdec_active_within(static_cast<uint32_t>(d + 1))) return WEDGE_HEALTHY;
  return WEDGE_SPIN_FREEZE;
}

namespace {
// Ends the episode but keeps the closed flags and the counters, so a kind that has used up its
// dump stays shut.
void close_episode(FreezeDetector* d) {
  d->quiet_samples = 0;
  d->episode_kind = 0;
  d->episode_open = 0;
}
bool hard_freeze_test(FreezeDetector* d) {
  if (d->hard_closed) {
    ++d->suppressed_events;
    return false;
  }
  d->pending_kind = WEDGE_HARD_FREEZE;
  return true;
}
}  // namespace

// Returns true when the caller should write a dump now; pending_kind then remembers which kind it
// is for. An episode runs from the first bad sample until 20 healthy ones in a row, and its later
// samples ask for no further dump unless it turns into a hard freeze.
bool freeze_detector_step(FreezeDetector* d, uint32_t kind, bool fatal_set) {
  if (fatal_set || !d) return false;
  if (kind == WEDGE_HEALTHY) {
    if (d->episode_open && ++d->quiet_samples >= 20) close_episode(d);
    return false;
  }
  if (kind != WEDGE_HARD_FREEZE && kind != WEDGE_REENTRY_STORM && kind != WEDGE_SLOW_FRAMES &&
      kind != WEDGE_SPIN_FREEZE)
    return false;
  // Any wedge restarts the healthy count: after 19 healthy samples and one slow one, 20 more are
  // needed.
  d->quiet_samples = 0;
  if (d->episode_open) {
    // An episode that began as slow frames, a storm or a spin may still get the hard-freeze dump.
    // The reverse change is ignored.
    if (kind == WEDGE_HARD_FREEZE && d->episode_kind != WEDGE_HARD_FREEZE) {
      d->episode_kind = WEDGE_HARD_FREEZE;
      return hard_freeze_test(d);
    }
    return false;
  }
  // The episode opens even when its dump is suppressed, so suppressed_events rises once for it and
  // not with every sample.
  d->episode_open = 1;
  d->episode_kind = kind;
  if (kind == WEDGE_HARD_FREEZE) return hard_freeze_test(d);
  if (d->other_closed) {
    ++d->suppressed_events;
    return false;
  }
  d->pending_kind = kind;
  return true;
}

void freeze_detector_dumped(FreezeDetector* d, bool ok) {
  // Without a pending kind the detector did not ask for this dump, and no counter changes.
  if (!d || !d->pending_kind) return;
  const bool hard = d->pending_kind == WEDGE_HARD_FREEZE;
  if (ok) {
    (hard ? d->hard_closed : d->other_closed) = 1;
    ++d->automatic_dumps;
  } else {
    ++d->failed_dumps;
    uint32_t& failures = hard ? d->hard_failures : d->other_failures;
    // The third failure closes the class as well, which bounds the retries. Before that, closing
    // the episode lets the next bad sample open a new one and ask again.
    if (++failures >= 3) (hard ? d->hard_closed : d->other_closed) = 1;
    close_episode(d);
  }
  d->pending_kind = 0;
}

// Old samples stay in the ring, but a valid count of 0 hides them. The label is kept.
void freeze_dump_reset_for_test() {
  g_dump_guard.store(0);
  g_dump_counter.store(0);
  g_fatal_dump_done.store(0);
  g_wedge_kind.store(0);
  g_hb_cursor = 0;
  g_hb_valid.store(0);
  g_freeze_detector = FreezeDetector{};
}
