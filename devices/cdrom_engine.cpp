// CD-ROM controller, timed half: the event service, the read engine with its
// eight-slot ring and deferred INT1, sector classification, XA-ADPCM and CD-DA
// into the CD-audio ring, and the DMA channel 3 word source.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "devices/cdrom_internal.h"
#include "devices/disc_access.h"
#include "devices/resident_cache.h"
#include "devices/disc_read_report.h"
#include "devices/timers.h"
#include "devices/xa.h"
#include "core/hooks/diagnostics.h"
#include "core/hooks/overlay_runtime.h"
#include "psx_runtime.h"

namespace {

// Runs the emulated drive against elapsed CPU cycles. cdrom_event_service releases queued commands
// and a deferred INT1, counts down the read and the audio play, and posts what came due. A read
// ends in cdrom_read_sector, which plays a sector as XA sound or puts it in the next ring slot,
// from which DMA channel 3 takes words. The guest's acknowledge sets the pace: until it comes,
// sectors may still be read, but their INT1 is held back, one at a time. The scheduling queries
// tell the caller how long the service can be left uncalled.
struct EnvSwitch {
  int32_t not_zero = ENV_UNREAD;
  int64_t value = INT64_MIN;
};
EnvSwitch g_env_dma_trace, g_env_bisect;
constexpr int64_t kUnset = INT64_MIN + 1;

// Set, not empty and not starting with '0'; cached through the shared helper so
// that tests can reset it.
bool env_set_not_zero(EnvSwitch* sw, const char* name) {
  return env_cached_number(&sw->value, name, kUnset, 10) != kUnset &&
         env_cached_flag(&sw->not_zero, name, ENV_ON_UNLESS_ZERO);
}

uint32_t dist(uint64_t due) {
  const uint64_t now = cd_now();
  if (due <= now) return 0;
  return uint32_t(std::min<uint64_t>(due - now, 0x7FFFFFFF));
}

// The position is kept in plain binary, not BCD: 00:59:74 steps to 01:00:00.
void advance_msf() {
  if (++g_cd.read_msf[2] >= 75) {
    g_cd.read_msf[2] = 0;
    if (++g_cd.read_msf[1] >= 60) {
      g_cd.read_msf[1] = 0;
      ++g_cd.read_msf[0];
    }
  }
}

bool route_waiting() {
  // The last sector counts as not taken while its INT1 is deferred or unacknowledged; a running
  // DMA shows that the guest is already fetching.
  return g_cd.route_active &&
         (g_cd.int1_pending_now || (g_cd.irq_flag != 0 && !cdrom_links().dma_cd_transfer_active()));
}

// The read waits, up to one real-speed period, for the guest to take the last sector.
bool read_held() {
  return !g_cd.xa_playing && !(g_cd.mode & 0x68) && g_cd.divisor != 1 &&
         (g_cd.int1_pending_now || (g_cd.irq_flag != 0 && !cdrom_links().dma_cd_transfer_active()));
}

bool unscaled_read() {
  // Whole-sector mode 0x20 is absent here but present in read_held: with that bit alone, reads are
  // accelerated yet not held.
  return g_cd.xa_playing || (g_cd.mode & 0x48);
}

// Reads one sector, then schedules the next. With no interrupt outstanding it posts INT1 or INT4
// at once; otherwise the sector goes into the ring and its INT1 waits for cdrom_event_service.
void read_due() {
  const uint64_t seq = cd_timing_open(g_cd.read_msf[0] * 4500 + g_cd.read_msf[1] * 75 + g_cd.read_msf[2] - 150);
  if (g_cd.irq_flag != 0) {
    const uint32_t before = g_cd.write_slot;
    const bool data = cdrom_read_sector(g_cd.read_msf[0], g_cd.read_msf[1], g_cd.read_msf[2]);
    advance_msf();
    if (data) {
      g_cd.read_slot = g_cd.write_slot;
      cd_timing_flag(seq, 0x01, 0, 0);
    }
    (void)before;
    // While DMA is running no INT1 is raised for the sector; the record is just marked as a
    // refill.
    if (cdrom_links().dma_cd_transfer_active()) {
      cd_timing_flag(seq, 0x02, 0, 0);
    } else if (data && g_cd.reading) {
      // One INT1 can be deferred, so a newer sector replaces it and the older one is counted as
      // lost.
      if (g_cd.int1_pending_now) {
        ++g_cd.int1_lost;
        cdrom_trace_record('P', uint32_t(g_cd.last_lba), 0, 0);
        if (g_cd.int1_timing_seq != ~0ull) cd_timing_flag(g_cd.int1_timing_seq, 0x08, 0, 0);
      }
      g_cd.int1_pending_now = 1;
      g_cd.int1_stat = g_cd.stat;
      g_cd.int1_slot = g_cd.write_slot;
      g_cd.int1_timing_seq = seq;
      // Zero keeps the service from posting it until a due cycle is set.
      g_cd.int1_due_cycle = 0;
      ++g_cd.int1_pended;
      cd_timing_flag(seq, 0x04, 0, 0);
    }
  } else {
    const CdromSlot& cur = cd_current_slot();
    if (cd_slot_unread(cur)) cdrom_trace_record('O', uint32_t(cur.pos), 0, 0);
    const bool data = cdrom_read_sector(g_cd.read_msf[0], g_cd.read_msf[1], g_cd.read_msf[2]);
    advance_msf();
    // An end-of-file sector answers with INT4 in place of INT1. In the branch above, data_end
    // stays set and the service posts the INT4 later.
    if (g_cd.data_end) {
      g_cd.data_end = 0;
      cd_set_response({g_cd.stat});
      cd_post_int(4);
      cd_check_deliver();
    } else if (data) {
      cd_timing_flag(seq, 0x01, 0, 0);
      cd_set_response({g_cd.stat});
      g_cd.read_slot = g_cd.write_slot;
      cd_post_int(1);
      g_cd_last_int1_timing = seq;
      cd_timing_flag(seq, 0x10, cd_now(), 0);
      cd_check_deliver();
      ++g_cd.streamed;
    }
  }
  if (!g_cd.reading) return;  // auto-pause at an end-of-file sector
  g_cd.read_hold = 0;
  int32_t period = cd_read_period_real();
  if (!unscaled_read()) period = cd_accelerated(period);
  // The remainder is at or below zero here, and adding it keeps the average rate: a sector 200
  // cycles late with a period of 1000 leaves 800.
  const int64_t sum = int64_t(g_cd.read_delay) + period;
  g_cd.read_delay = (sum == 0 || sum > 0x7FFFFFFF) ? period : int32_t(sum);
  g_cd.next_sector_cycle = cd_now() + uint64_t(std::max(g_cd.read_delay, 0));
}

void service_read(uint32_t e) {
  // Neither wait moves read_delay, so the sector keeps the same time to go. A route waits without
  // limit, an ordinary read until read_hold reaches one real-speed period.
  if (route_waiting()) {
    ++g_cd.consumer_waits;
    g_cd.consumer_wait_cycles += e;
    return;
  }
  if (read_held()) {
    if (g_cd.read_hold < cd_read_period_real()) {
      g_cd.read_hold += int32_t(e);
      ++g_cd.read_hold_events;
      g_cd.read_hold_cycles += e;
      return;
    }
  }
  g_cd.read_delay = int32_t(std::max<int64_t>(int64_t(g_cd.read_delay) - e, INT32_MIN));
  if (g_cd.read_delay <= 0) read_due();
}

void push_audio(int16_t* frames, uint32_t count) {
  xa_apply_volume(frames, count, g_cd.vol_applied);
  cdrom_links().cdda_ring_push(frames, count);
}

void xa_play_sector(const uint8_t* raw, int32_t lba, uint8_t file, uint8_t channel, uint8_t coding) {
  // ADPCM predicts from earlier samples, so the history must carry over between sectors of one
  // stream and be cleared when another begins.
  if (!g_cd.xa_playing || file != g_cd.xa_file || channel != g_cd.xa_channel || coding != g_cd.xa_coding) {
    for (int32_t& h : g_cd.xa_hist) h = 0;
    g_cd.xa_file = file;
    g_cd.xa_channel = channel;
    g_cd.xa_coding = coding;
    g_cd.xa_playing = 1;
  }
  static int16_t in[XA_MAX_INPUT_FRAMES * 2];
  static int16_t out[XA_MAX_OUTPUT_FRAMES * 2];
  const uint32_t n = xa_decode_sector(g_cd.xa_hist, raw, coding & 1, in);
  const uint32_t rate = ((coding >> 2) & 3) == 0 ? 37800 : 18900;
  auto report = [lba](uint32_t bit) {
    return [lba, bit](uint32_t start, uint32_t len) {
      // Packs a run into one word: start 100 and length 50 give 100 << 14 | 50, which is 1638450.
      // Lengths stop at 0x3FFF to stay out of the start bits; bit 28 marks the resampled output.
      cdrom_links().audio_event_record(9, uint32_t(lba), std::min<uint32_t>(len, 0x3FFF) | start << 14 | bit);
    };
  };
  xa_silence_runs(in, n, report(0));
  const uint32_t frames = xa_resample(in, n, rate, out);
  xa_silence_runs(out, frames, report(1u << 28));
  push_audio(out, frames);
  cdrom_trace_record(
      'A', uint32_t(file) << 24 | uint32_t(channel) << 16 | uint32_t(coding) << 8 | ((frames / 32) & 0xFF), 0, 0);
}

// A sector the image cannot give: the guest gets zeros, as from a drive,
// and the run counts and reports it (data and CD audio alike).
void note_unreadable(uint32_t lba) {
  disc_read_failure(lba, lba >= disc_leadout_ex(g_cd.disc) ? "past the end of the disc image"
                         : disc_data_cut_at(g_cd.disc, lba)
                             ? "past the end of the data file (cut short before its volume ends)"
                             : "the disc image could not be read there");
}

// Plays the sectors that came due, up to 16 in one call; a backlog left after that is dropped by
// restarting the countdown.
void play_service(uint32_t e) {
  g_cd.play_countdown = int32_t(std::max<int64_t>(int64_t(g_cd.play_countdown) - e, INT32_MIN));
  if (g_cd.play_countdown > 0) return;
  static uint8_t raw[2352];
  static int16_t frames[588 * 2];
  for (int n = 0; n < 16 && g_cd.playing && g_cd.play_countdown <= 0; ++n) {
    const int32_t lba = g_cd.play_lba;
    if (!g_cd.disc || !disc_read_raw_ex(g_cd.disc, uint32_t(std::max(lba, 0)), raw, 2352)) {
      std::memset(raw, 0, sizeof raw);
      if (g_cd.disc) note_unreadable(uint32_t(std::max(lba, 0)));
    }
    const int32_t track_start = int32_t(disc_track_start_ex(g_cd.disc, g_cd.play_track));
    const int32_t abs = lba + 150;
    const int frame = abs % 75;
    // Position reports come at frames 0, 10, 20 and so on of a second, and are skipped, not
    // deferred, while an interrupt is outstanding.
    if ((g_cd.mode & 0x04) && frame % 10 == 0 && g_cd.irq_flag == 0) {
      int peak = 0;
      for (int i = 0; i < 588; ++i) {
        const int16_t l = int16_t(raw[4 * i] | raw[4 * i + 1] << 8);
        peak = std::max(peak, std::abs(int(l)));
      }
      // -32768 has the absolute value 32768, which would spill into bit 15.
      peak = std::min(peak, 0x7FFF);
      uint8_t t[3];
      // Odd tens of frames report the time within the track, marked by 0x80 in the seconds; even
      // tens report the disc time. Frame 30 is relative, and frame 40 is absolute with t[2] =
      // 0x40.
      if ((frame / 10) & 1) {
        const int32_t rel = std::abs(lba - track_start);
        t[0] = cd_bcd(rel / 4500);
        t[1] = uint8_t(cd_bcd(rel / 75 % 60) | 0x80);
        t[2] = cd_bcd(rel % 75);
      } else {
        t[0] = cd_bcd(abs / 4500);
        t[1] = cd_bcd(abs / 75 % 60);
        t[2] = uint8_t((frame / 10) << 4);
      }
      cd_set_response({g_cd.stat, cd_bcd(g_cd.play_track), uint8_t(lba >= track_start ? 1 : 0), t[0], t[1], t[2],
                       uint8_t(peak & 0xFF), uint8_t(peak >> 8)});
      cd_post_int(1);
      cd_check_deliver();
    }
    for (int i = 0; i < 588 * 2; ++i) frames[i] = g_cd.muted ? 0 : int16_t(raw[2 * i] | raw[2 * i + 1] << 8);
    push_audio(frames, 588);
    ++g_cd.play_sectors;
    cdrom_trace_record('d', uint32_t(lba), 0, uint8_t(g_cd.play_track));
    // Adding rather than setting keeps the overshoot, so late calls do not slow the music.
    g_cd.play_countdown += int32_t(CD_PERIOD_SINGLE);
    ++g_cd.play_lba;
    const int count = int(disc_track_count_ex(g_cd.disc));
    const bool last = g_cd.play_track < 1 || g_cd.play_track >= count;
    const int32_t end =
        last ? int32_t(disc_leadout_ex(g_cd.disc)) : int32_t(disc_track_first_lba_ex(g_cd.disc, g_cd.play_track + 1));
    if (g_cd.play_lba >= end) {
      // Playing on needs auto-pause (mode 0x02) off and a following audio track; otherwise play
      // ends here.
      if ((g_cd.mode & 0x02) || last || !disc_track_is_audio_ex(g_cd.disc, g_cd.play_track + 1)) {
        cd_stop_play();
        g_cd.play_end = 1;
        cdrom_report_data_end();
      } else {
        ++g_cd.play_track;
      }
    }
  }
  if (g_cd.playing && g_cd.play_countdown <= 0) g_cd.play_countdown = int32_t(CD_PERIOD_SINGLE);
}

}  // namespace

int32_t cd_read_period_real() {
  return int32_t((g_cd.mode & 0x80) ? CD_PERIOD_DOUBLE : CD_PERIOD_SINGLE);
}

// An active route wins over the divisor and ignores base; divisor 0 selects the instant budget.
// With divisor 4, a start delay of 451584 becomes 112896. No result falls below 500 cycles.
int32_t cd_accelerated(int32_t base) {
  int32_t d;
  if (g_cd.route_active) {
    const bool valid = g_cd.route_index >= 0 && g_cd.route_index < g_cd.route_count;
    d = int32_t(CD_FRAME_CYCLES) / (valid ? g_cd.routes[g_cd.route_index].rate : 32);
  } else if (g_cd.divisor != 0) {
    d = base / g_cd.divisor;
  } else {
    d = int32_t(CD_FRAME_CYCLES) / g_cd.instant_max_per_frame;
  }
  return std::max(d, 500);
}

namespace {

// While an interrupt waits for its acknowledge the drive changes on its own
// only where play, a held read or the closing lid reach their time; each call
// of the service in between would do nothing that a longer call does not.
uint32_t held_irq_next_change() {
  uint32_t n = 0xFFFFFFFFu;
  if (g_cd.playing) n = g_cd.play_countdown > 0 ? uint32_t(g_cd.play_countdown) : 0;
  if (g_cd.reading && !route_waiting() && read_held() && g_cd.read_hold < cd_read_period_real())
    n = std::min(n, uint32_t(cd_read_period_real() - g_cd.read_hold));
  if (g_cd.lid_open == 1 && !g_cd.lid_report && g_cd.lid_close_cycle) n = std::min(n, dist(g_cd.lid_close_cycle));
  return n;
}

uint32_t next_event(bool held_waits) {
  uint32_t n = 0xFFFFFFFFu;
  // An enabled, flagged interrupt is an event at its due cycle, or now if that has come. With
  // held_waits, one already delivered no longer counts, and the drive's own next change takes its
  // place.
  if (g_cd.irq_flag & g_cd.irq_enable & 7) {
    n = g_cd.irq_due_cycle ? dist(g_cd.irq_due_cycle) : 0;
    if (n == 0 && held_waits && g_cd.irq_delivered) n = held_irq_next_change();
  }
  if (g_cd.pending.active) {
    // A response past its due cycle cannot go out before the interrupt is acknowledged, so it
    // counts as immediate only with irq_flag 0.
    const uint32_t d = dist(g_cd.pending_due_cycle);
    if (d > 0)
      n = std::min(n, d);
    else if (g_cd.irq_flag == 0)
      n = 0;
  }
  if (g_cd.int1_due_cycle) n = std::min(n, dist(g_cd.int1_due_cycle));
  if (g_cd.reading && !route_waiting() && g_cd.read_delay > 0 && uint32_t(g_cd.read_delay) < n)
    n = uint32_t(g_cd.read_delay);
  return n;
}

}  // namespace

uint32_t cdrom_cycles_to_next_event(uint32_t mask) {
  // Bit 2 is the CD-ROM's bit in the interrupt mask; without it no event is reported.
  if (!(mask & 0x04)) return 0xFFFFFFFFu;
  return next_event(false);
}

uint32_t cdrom_cycles_to_next_change() {
  return next_event(true);
}

// Countdowns are turned into absolute cycles from synced, the cycle they were last brought up to:
// 500 left at 1000 give 1500. A result of 0 means no call may be left out, ~0 that nothing here
// sets a limit.
uint64_t cdrom_quiet_until(uint64_t synced) {
  // The service acts at the first call after play's countdown, a held read's
  // period or the lid's closing time; a call in between that is left out
  // changes nothing only while none of them has come.
  if (g_cd.lid_report || g_cd.route_active) return 0;
  uint64_t until = ~uint64_t{0};
  if (g_cd.lid_open == 1 && g_cd.lid_close_cycle) until = std::min<uint64_t>(until, g_cd.lid_close_cycle);
  if (g_cd.playing) {
    if (g_cd.play_countdown <= 0) return 0;
    until = std::min(until, synced + uint64_t(g_cd.play_countdown));
  }
  if (g_cd.reading && read_held() && g_cd.read_hold < cd_read_period_real())
    until = std::min(until, synced + uint64_t(int64_t(cd_read_period_real()) - int64_t(g_cd.read_hold)));
  return until;
}

int32_t cdrom_irq_held() {
  return (g_cd.irq_flag & g_cd.irq_enable & 7) && g_cd.irq_delivered &&
         (!g_cd.irq_due_cycle || cd_now() >= g_cd.irq_due_cycle);
}

// e is the number of cycles to charge to the read and the play. Delivery runs both first and last,
// so an interrupt posted on the way can go out within the same call.
void cdrom_event_service(uint32_t e) {
  cd_lid_service();
  cdrom_deliver_irq();
  cdrom_second_response();
  if (g_cd.queued && g_cd.irq_flag == 0) {
    g_cd.param_count = std::clamp(g_cd.queued_count, 0, 16);
    std::memcpy(g_cd.params, g_cd.queued_params, size_t(g_cd.param_count));
    const uint8_t cmd = g_cd.queued_cmd;
    g_cd.queued = 0;
    g_cd.queued_count = 0;
    std::memset(g_cd.queued_params, 0, 16);
    cdrom_issue_command(cmd);
  }
  if (g_cd.int1_due_cycle && cd_now() >= g_cd.int1_due_cycle) {
    // The due cycle is used up even if another interrupt is outstanding; the INT1 then stays
    // pending.
    g_cd.int1_due_cycle = 0;
    if (g_cd.int1_pending_now && g_cd.irq_flag == 0) {
      g_cd.int1_pending_now = 0;
      cd_set_response({g_cd.int1_stat});
      g_cd.read_slot = g_cd.int1_slot & 7;
      cd_post_int(1);
      cd_check_deliver();
      if (g_cd.int1_timing_seq != ~0ull) {
        g_cd_last_int1_timing = g_cd.int1_timing_seq;
        cd_timing_flag(g_cd.int1_timing_seq, 0x10, cd_now(), 0);
      }
      g_cd.int1_timing_seq = ~0ull;
      ++g_cd.streamed;
    }
  }
  if (g_cd.reading) service_read(e);
  if (g_cd.playing) play_service(e);
  cdrom_report_data_end();
  // Posts the INT4 that read_due had to leave while an interrupt was outstanding.
  if (g_cd.data_end && g_cd.irq_flag == 0) {
    g_cd.data_end = 0;
    cd_set_response({g_cd.stat});
    cd_post_int(4);
    cd_check_deliver();
  }
  cd_lid_service();
  cdrom_deliver_irq();
}

void cdrom_event_service_default() {
  cdrom_event_service(33868);
}

// Starts a read at the last seek position. Buffered sectors, the data request and a deferred INT1
// from an earlier read are thrown away first, so that none of them reaches the guest as new data.
void cdrom_start_read(uint8_t command) {
  cd_stop_play();
  for (CdromSlot& s : g_cd.slots) s.size = s.pos = 0;
  g_cd.request &= 0x7F;
  // The first sector goes into slot 1, as write_slot is raised before use.
  g_cd.read_slot = g_cd.write_slot = 0;
  g_cd.int1_pending_now = 0;
  g_cd.int1_due_cycle = 0;
  g_cd.int1_timing_seq = ~0ull;
  if (g_cd.mode & 0x40) {
    cd_xa_reset();
    g_cd.xa_playing = 0;
    cdrom_links().cdda_ring_reset();
  }
  g_cd.setloc_pending = 0;
  for (int i = 0; i < 3; ++i) g_cd.read_msf[i] = g_cd.seek_msf[i];
  g_cd.read_cmd = command;
  int32_t delay = (g_cd.mode & 0x80) ? 451584 : 903168;
  if (!unscaled_read()) delay = cd_accelerated(delay);
  cd_count_delay(CD_DELAY_READ, uint32_t(delay));
  g_cd.read_delay = delay;
  g_cd.next_sector_cycle = cd_now() + uint32_t(delay);
  g_cd.read_hold = 0;
  g_cd.reading = 1;
  g_cd.stat |= 0x20;
  event_ring_push_value(9, 18, uint32_t(delay));
  if (env_set_not_zero(&g_env_bisect, "PSX_RB_CD_BISECT")) {
    const int32_t lba = g_cd.read_msf[0] * 4500 + g_cd.read_msf[1] * 75 + g_cd.read_msf[2] - 150;
    const uint64_t now = cd_now();
    const int32_t due =
        g_cd.irq_due_cycle > now ? int32_t(std::min<uint64_t>(g_cd.irq_due_cycle - now, 0x7FFFFFFF)) : 0;
    std::fprintf(stderr,
                 "quillrune: rb cd-bisect ReadN-arm cyc=%llu csv=%u rd0=%d mode=%02x div=%d cmd=%02x lba=%d "
                 "seek=%02d:%02d:%02d irq_f=%02x present_d=%d\n",
                 (unsigned long long)now, vblank_counter_get(), delay, g_cd.mode, g_cd.divisor, command, lba,
                 g_cd.read_msf[0], g_cd.read_msf[1], g_cd.read_msf[2], g_cd.irq_flag, due);
    std::fflush(stderr);
  }
}

namespace {
const ResidentPack* g_resident = nullptr;
uint64_t g_resident_served = 0;
}  // namespace

// Just the pointer is kept, so the pack must outlive its use here; null turns the cache off.
void cdrom_set_resident_pack(const ResidentPack* pack) {
  g_resident = pack;
  g_resident_served = 0;
}

uint64_t cdrom_resident_served() {
  return g_resident_served;
}

// Reads one sector and sorts it: true means its data went into a new ring slot, false that it was
// played as sound or filtered out. Moving read_slot is left to the caller.
bool cdrom_read_sector(int minute, int second, int frame) {
  const int32_t lba = minute * 4500 + second * 75 + frame - 150;
  // raw is static and may still hold an earlier sector, so it counts only when have_raw is set; XA
  // needs header mode 2, which implies that.
  static uint8_t raw[2352];
  static uint8_t user[2048];
  bool have_raw = false;
  uint8_t header_mode = 0, sub[4] = {0, 0, 0, 0};
  std::memset(user, 0, sizeof user);
  if (g_cd.disc && lba >= 0) {
    if (disc_data_cut_at(g_cd.disc, uint32_t(lba))) {
      // What stands there is the next file's audio, not the data the volume
      // holds: zeros, counted as a failed read.
      note_unreadable(uint32_t(lba));
    } else if (disc_read_raw(g_cd.disc, uint32_t(lba), raw, 2352)) {
      have_raw = true;
      header_mode = raw[15];
      // Mode 1 sectors have no subheader: their user data follow the header.
      std::memcpy(user, raw + (header_mode == 1 ? 16 : 24), 2048);
      if (header_mode == 2) std::memcpy(sub, raw + 16, 4);
    } else if (!disc_read_user_sector(g_cd.disc, uint32_t(lba), user, 2048)) {
      std::memset(user, 0, sizeof user);
      note_unreadable(uint32_t(lba));
    }
    // Files held resident give their user bytes from memory; the header and
    // subheader still come from the disc.
    uint32_t file = 0;
    const uint8_t* cached = g_resident ? resident_lookup_lba(g_resident, uint32_t(lba), 2048, &file) : nullptr;
    if (cached) {
      std::memcpy(user, cached, 2048);
      if (have_raw) std::memcpy(raw + (header_mode == 1 ? 16 : 24), cached, 2048);
      resident_event_record("cd_read", int32_t(file), uint32_t(lba), 2048, 1);
      ++g_resident_served;
    }
  }
  const uint8_t file = sub[0], channel = sub[1], submode = sub[2], coding = sub[3];
  // Submode bits 6 and 2, real-time and audio, mark a sector meant for the XA decoder.
  const bool rt = (submode & 0x44) == 0x44;
  const bool m2 = header_mode == 2;
  const bool filter = g_cd.mode & 0x08;
  const bool match = file == g_cd.filter_file && channel == g_cd.filter_channel;
  const uint32_t tag = uint32_t(file) << 16 | uint32_t(channel) << 8 | coding;
  bool as_data = true, as_xa = false;
  if (m2 && (g_cd.mode & 0x40) && !g_cd.muted && rt) {
    if (!filter || match) {
      // Accepts 4-bit samples at either rate. Other codings are traced and, with the filter off,
      // still go to the guest as data.
      if (!(coding & 0x30) && ((coding >> 2) & 3) <= 1) {
        xa_play_sector(raw, lba, file, channel, coding);
        as_xa = true;
        as_data = false;
      } else {
        cdrom_trace_record('X', tag, 0, 0);
      }
    } else {
      cdrom_trace_record('a', tag, 0, 0);
      as_data = false;
    }
  }
  // With the filter on, real-time audio never enters the data ring, even if XA is off or muted.
  if (as_data && m2 && filter && rt) as_data = false;
  if ((submode & 0x84) == 0x84 && (!filter || match)) {
    g_cd.data_end = 1;
    // Auto-pause ends the read here, which is why read_due tests reading again after this call.
    if (g_cd.mode & 0x02) {
      g_cd.reading = 0;
      g_cd.read_cmd = 0;
      g_cd.read_delay = 0;
      g_cd.next_sector_cycle = 0;
      g_cd.int1_pending_now = 0;
      g_cd.int1_due_cycle = 0;
      g_cd.int1_timing_seq = ~0ull;
    }
  }
  int32_t size = 2048;
  if (as_data) {
    // The mask wraps the eight slots, so slot 0 follows slot 7. Unread data found there is
    // overwritten and counted.
    const uint32_t slot_no = (g_cd.write_slot + 1) & 7;
    CdromSlot& slot = g_cd.slots[slot_no];
    if (cd_slot_unread(slot)) ++g_cd.ring_dropped;
    std::memset(slot.data, 0, sizeof slot.data);
    if (g_cd.mode & 0x20) {
      if (have_raw) {
        std::memcpy(slot.data, raw + 12, 2340);
        slot.size = 2340;
      } else {
        // Without the raw sector a header is made up from the address: sector 16 gives 00:02:16
        // and mode 2. The subheader bytes stay zero, and 12 + 2048 makes 2060 bytes.
        const int32_t a = std::max(lba + 150, 0);
        slot.data[0] = cd_bcd(a / 4500);
        slot.data[1] = cd_bcd(a / 75 % 60);
        slot.data[2] = cd_bcd(a % 75);
        slot.data[3] = 2;
        std::memcpy(slot.data + 12, user, 2048);
        slot.size = 2060;
      }
    } else {
      std::memcpy(slot.data, user, 2048);
      slot.size = 2048;
    }
    slot.pos = 0;
    g_cd.write_slot = slot_no;
    size = slot.size;
    std::memcpy(g_cd.last_sector.data, slot.data, sizeof slot.data);
    cd_burst_record();
    if (g_cd.route_active) ++g_cd.route_sectors;
  } else {
    std::memset(g_cd.last_sector.data, 0, sizeof g_cd.last_sector.data);
    std::memcpy(g_cd.last_sector.data, user, 2048);
  }
  g_cd.last_lba = lba;
  g_cd.last_sector.size = size;
  g_cd.last_sector.frame = uint32_t(g_frame_counter);
  g_cd.last_sector.mode = g_cd.mode;
  g_cd.last_sector.have_raw = have_raw;
  cd_sector_history(lba, size, header_mode, sub, as_data, as_xa, m2 && filter && rt, g_cd.last_sector.data);
  g_cd.last_header_mode = header_mode;
  g_cd.last_file = file;
  g_cd.last_channel = channel;
  g_cd.last_submode = submode;
  g_cd.last_coding = coding;
  cdrom_trace_record('S', uint32_t(lba), 0, 0);
  if (!as_data)
    cdrom_trace_record('s', uint32_t(file) << 24 | uint32_t(channel) << 16 | uint32_t(submode) << 8 | coding, 0, 0);
  return as_data;
}

int cdrom_xa_playing() {
  return g_cd.xa_playing;
}

// ---- DMA channel 3 ----

bool cdrom_dma_ready() {
  const CdromSlot& s = cd_current_slot();
  return (g_cd.request & 0x80) && s.size > 0 && s.size - s.pos >= 4;
}

uint32_t cdrom_dma_words() {
  const CdromSlot& s = cd_current_slot();
  // An empty slot falls back to the size the mode implies: 2048 bytes give 512 words, 2340 give
  // 585.
  const int32_t bytes = s.size > 0 ? s.size : ((g_cd.mode & 0x20) ? 2340 : 2048);
  return uint32_t(bytes + 3) / 4;
}

uint32_t cdrom_dma_read_word() {
  CdromSlot& s = cd_current_slot();
  // Without a data request or a whole word left, the result is 0 and the position stays put.
  if (!(g_cd.request & 0x80) || s.size - s.pos < 4 || s.pos < 0) return 0;
  const uint8_t* p = s.data + s.pos;
  const uint32_t w = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  s.pos += 4;
  if (env_set_not_zero(&g_env_dma_trace, "PSX_CD_DMA_TRACE")) cdrom_trace_record('D', 0, w, 4);
  return w;
}

int32_t cdrom_target_lba() {
  return g_cd.setloc_lba;
}
