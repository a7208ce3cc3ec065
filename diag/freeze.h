#pragma once
// Freeze watchdog: heartbeat samples, wedge classification, the heartbeat file
// psx_freeze_heartbeat.json and freeze dumps.
#include <cstddef>
#include <cstdint>

struct HeartbeatSample {
  uint64_t frame, cycle, exc_re, dirty_insns;
  uint32_t cur_fn, store_pc, i_stat;
  uint16_t sio_stat, sio_ctrl;
  uint8_t in_exc, mc_max;
  int64_t wall;
  uint64_t tcp_ms;
  uint16_t t1_count;
  uint64_t t1_irq_fired;
};

// Everything one round reads: the sample and the values only the heartbeat
// and the dump print.
struct FreezeRoundValues {
  HeartbeatSample s;
  uint64_t total_checks;
  uint32_t dispatch_count;
  int32_t in_exception;
  uint64_t cooldown;
  uint64_t exc_entries;
  uint32_t i_mask;
  int32_t sio_irq_pending, sio_irq_countdown, sio_card_active, tx_writes;
  uint16_t t1_target;
  uint32_t t1_mode;
  // The emulation thread's time on a CPU and waiting for one, and the
  // monotonic clock, in ns (0 where the system does not tell): they show
  // whether slow frames are the guest's or a machine too busy to run it.
  uint64_t cpu_run_ns, cpu_wait_ns, mono_ns;
};

enum WedgeKind : uint32_t {
  WEDGE_HEALTHY = 0,
  WEDGE_HARD_FREEZE = 1,
  WEDGE_REENTRY_STORM = 2,
  WEDGE_SLOW_FRAMES = 3,
  WEDGE_FATAL = 4,
  WEDGE_SPIN_FREEZE = 5
};
const char* wedge_kind_name(uint32_t kind);

enum : uint32_t { HEARTBEAT_RING_SIZE = 64, FREEZE_COMPARE_DISTANCE = 19, AUTOMATIC_FREEZE_DUMP_LIMIT = 2 };

struct FreezeDetector {
  uint32_t automatic_dumps, failed_dumps, suppressed_events, quiet_samples, episode_kind, pending_kind;
  uint32_t other_failures, hard_failures, other_closed, hard_closed, episode_open;
};

// Classifies now against the sample FREEZE_COMPARE_DISTANCE rounds older;
// mdec_active_within(frames) answers whether the MDEC decoded lately.
uint32_t freeze_classify(const HeartbeatSample& now, const HeartbeatSample& old,
                         int (*mdec_active_within)(uint32_t frames));
bool freeze_detector_step(FreezeDetector* d, uint32_t kind, bool fatal_set);
void freeze_detector_dumped(FreezeDetector* d, bool ok);

bool freeze_dump_path(char* buf, size_t cap, const char* label, long long epoch, uint32_t number);
// Writes one dump; true when the file was written completely.
bool freeze_dump_write(const FreezeRoundValues& v);
// The fatal dump (kind 4), first call only. Safe in signal context.
void freeze_dump_fatal(const char* reason);

void freeze_watchdog_start(const char* backend_label);
void freeze_watch_pause(int32_t flag);
// Non-zero while the guest waits by design and only counts frames (the BIOS's
// no-disc screen): frames that advance with nothing else moving are then no
// spin freeze. Frames that stop are still a hard freeze.
void freeze_guest_waiting(int32_t flag);

// Test seams and the pieces of a round.
void freeze_set_round_period_ms(uint32_t ms);
void freeze_set_sampler(void (*sampler)(FreezeRoundValues* out));
void freeze_set_mdec_probe(int (*probe)(uint32_t frames));
void freeze_watchdog_round();
void freeze_watchdog_stop_for_test();
void freeze_reset_for_test();
const FreezeDetector& freeze_detector();
uint32_t freeze_ring_valid();
uint32_t freeze_wedge_kind();
void freeze_default_sampler(FreezeRoundValues* out);
