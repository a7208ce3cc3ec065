// CD-ROM load acceleration (disc speed divisor, instant budget, warm routes,
// post-load boost), the loading queries and the read diagnostics.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "devices/cdrom_internal.h"
#include "core/hooks/diagnostics.h"

// Controls how much faster than a real drive the emulated CD-ROM delivers data, and records what
// it did. The warm-route matcher follows the guest's seek targets, and while a route is active its
// rate replaces the divisor and the instant budget when the engine computes delays. After a
// savestate load, the boost shortens waits already under way for a number of frames. The rest is
// diagnostics: bursts, timing records and sector history are rings indexed by running counters, so
// the newest entry lies at counter minus one, modulo the ring size.
uint64_t g_cd_last_int1_timing = ~0ull;

namespace {

constexpr uint32_t kBursts = 128;
constexpr uint32_t kTiming = 4096;
constexpr uint32_t kSectorHistory = CDROM_SECTOR_HISTORY_SIZE;

CdromBurstRecord g_bursts[kBursts];
// Total bursts started, not the number held; 0 means none yet, which readers test before they use
// count minus one.
uint32_t g_burst_count = 0;
CdromTimingRecord* g_timing = nullptr;  // allocated on first use
uint64_t g_timing_seq = 0;
CdromSectorRecord* g_sector_hist = nullptr;
uint64_t g_sector_seq = 0;

struct DelayCounter {
  uint64_t count, cycles;
};
DelayCounter g_delays[5];
uint64_t g_stream_starts = 0;
uint64_t g_window_seq = 0, g_window_cycle = 0;
int64_t g_env_probe = INT64_MIN;
int32_t g_env_probe_verbose = ENV_UNREAD;

uint64_t host_ms() {
  using namespace std::chrono;
  return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Results stay within 1 to 4096, so a zero or negative setting becomes 1 and the value can divide
// a frame's cycles.
int clamp_rate(int n) {
  return n < 2 ? 1 : std::min(n, 4096);
}

// Finds a record by sequence number, or gives null if it was not issued yet or has been
// overwritten. With 5000 issued, 904 is the oldest still held, since 5000 - 904 is 4096; 903 is
// refused.
CdromTimingRecord* timing_slot(uint64_t seq) {
  if (!g_timing || seq >= g_timing_seq || g_timing_seq - seq > kTiming) return nullptr;
  CdromTimingRecord& r = g_timing[seq % kTiming];
  return r.seq == seq ? &r : nullptr;
}

// Pulls a pending response, a read or an interrupt that lies more than CD_BOOST_CAP cycles ahead
// back to that cap. Shorter waits stay as they are, so it can run again and again, and a due cycle
// of 0 passes unchanged.
void clamp_pending(bool verbose) {
  const uint64_t now = cd_now();
  if (g_cd.pending.active && g_cd.pending_due_cycle > now + CD_BOOST_CAP) {
    if (verbose)
      std::fprintf(stderr, "cdrom: savestate clamped pending cmd=0x%02X delay %d -> %d\n", g_cd.pending.cmd,
                   int(std::min<uint64_t>(g_cd.pending_due_cycle - now, 0x7FFFFFFF)), int(CD_BOOST_CAP));
    g_cd.pending_due_cycle = now + CD_BOOST_CAP;
  }
  if (g_cd.reading && !g_cd.xa_playing && g_cd.read_delay > int32_t(CD_BOOST_CAP)) {
    if (verbose)
      std::fprintf(stderr, "cdrom: savestate clamped read_delay %d -> %d\n", g_cd.read_delay, int(CD_BOOST_CAP));
    g_cd.read_delay = int32_t(CD_BOOST_CAP);
    // The countdown and its absolute time must move together, because timing records take the
    // latter as the scheduled cycle.
    g_cd.next_sector_cycle = now + CD_BOOST_CAP;
  }
  if (g_cd.irq_due_cycle > now + CD_BOOST_CAP) g_cd.irq_due_cycle = now + CD_BOOST_CAP;
}

}  // namespace

// ---- settings ----

void cdrom_set_speed_divisor(int divisor) {
  // Stored for later: delays use the active divisor, which changes when cdrom_apply_speed_divisor
  // copies this one over it.
  g_cd.divisor_config = divisor;
}

uint32_t cdrom_apply_speed_divisor() {
  g_cd.divisor = g_cd.divisor_config;
  return uint32_t(g_cd.divisor);
}

void cdrom_set_active_divisor(int divisor) {
  // Leaves the configured divisor alone, so the next apply call undoes this. A value of 0 makes
  // cd_accelerated use the instant budget.
  g_cd.divisor = divisor;
}

int cdrom_active_divisor() {
  return g_cd.divisor;
}

void cdrom_set_instant_budget(int n) {
  g_cd.instant_max_per_frame = clamp_rate(n);
}

int cdrom_instant_budget() {
  return g_cd.instant_max_per_frame;
}

void cd_matcher_disarm() {
  g_cd.route_armed = 0;
  g_cd.route_armed_lba = -1;
  g_cd.route_active = 0;
  g_cd.route_index = -1;
  g_cd.route_next = 0;
  g_cd.route_last_lba = -1;
}

void cd_routes_reset() {
  std::memset(g_cd.routes, 0, sizeof g_cd.routes);
  g_cd.route_count = 0;
  g_cd.route_configured = 0;
  g_cd.route_enabled = 0;
  cd_matcher_disarm();
  g_cd.route_matches = g_cd.route_mismatches = g_cd.route_sectors = 0;
  g_cd.consumer_waits = g_cd.consumer_wait_cycles = 0;
}

// Routes out of range are dropped without a report: the table takes 16 routes of 1 to 64 sectors,
// and a negative arming address would clash with the -1 marker. The list is copied, so the caller
// may free it.
void cdrom_add_warm_route(int32_t arm_lba, const int32_t* lbas, int count, int rate) {
  if (g_cd.route_count >= 16 || count < 1 || count > 64 || arm_lba < 0 || !lbas) return;
  WarmCdRoute& r = g_cd.routes[g_cd.route_count++];
  r.arm_lba = arm_lba;
  std::memcpy(r.lbas, lbas, sizeof(int32_t) * size_t(count));
  r.count = count;
  r.rate = clamp_rate(rate);
  g_cd.route_configured = 1;
  g_cd.route_enabled = 1;
  cd_matcher_disarm();
}

void cdrom_warm_route_enabled(int flag) {
  g_cd.route_enabled = flag != 0;
  // Switching off must also end an active route, or its rate would go on setting the delays.
  if (!flag) cd_matcher_disarm();
}

// Steps the matcher with a new seek target. For a route armed by 100 with sectors 200 and 300,
// target 100 arms it, 200 makes it active with route_next 1, and 300 moves route_next to 2. A
// further, different target then ends the route and counts as a mismatch.
void cd_matcher_setloc(int32_t l) {
  if (!g_cd.route_configured || !g_cd.route_enabled) return;
  // Arming addresses are tested first, so one of them restarts matching even in the middle of an
  // active route, and no mismatch is counted.
  for (int i = 0; i < g_cd.route_count; ++i) {
    if (g_cd.routes[i].arm_lba == l) {
      g_cd.route_armed = 1;
      g_cd.route_armed_lba = l;
      g_cd.route_active = 0;
      g_cd.route_index = -1;
      g_cd.route_next = 0;
      g_cd.route_last_lba = l;
      return;
    }
  }
  // A repeat of the last target is not a step and leaves the route as it is.
  if (g_cd.route_active && l != g_cd.route_last_lba) {
    const int idx = g_cd.route_index;
    if (idx < 0 || idx >= g_cd.route_count || g_cd.route_next >= g_cd.routes[idx].count ||
        l != g_cd.routes[idx].lbas[g_cd.route_next]) {
      cd_matcher_disarm();
      ++g_cd.route_mismatches;
    } else {
      g_cd.route_last_lba = l;
      ++g_cd.route_next;
    }
    return;
  }
  if (g_cd.route_armed) {
    for (int i = 0; i < g_cd.route_count; ++i) {
      if (g_cd.routes[i].arm_lba == g_cd.route_armed_lba && g_cd.routes[i].lbas[0] == l) {
        g_cd.route_armed = 0;
        g_cd.route_armed_lba = -1;
        g_cd.route_active = 1;
        g_cd.route_index = i;
        g_cd.route_next = 1;
        g_cd.route_last_lba = l;
        ++g_cd.route_matches;
        return;
      }
    }
    // An armed matcher gets one chance: a target that opens no route disarms it.
    g_cd.route_armed = 0;
    g_cd.route_armed_lba = -1;
    ++g_cd.route_mismatches;
  }
}

void cdrom_get_warm_route_stats(char* buffer, int length) {
  if (!buffer || length <= 0) return;
  const bool active = g_cd.route_active && g_cd.route_index >= 0 && g_cd.route_index < g_cd.route_count;
  const WarmCdRoute* r = active ? &g_cd.routes[g_cd.route_index] : (g_cd.route_count > 0 ? &g_cd.routes[0] : nullptr);
  std::snprintf(buffer, size_t(length),
                "\"configured\":%d,\"enabled\":%d,\"armed\":%d,\"active\":%d,\"routes\":%d,\"active_route\":%d,"
                "\"arm_lba\":%d,\"route_entries\":%d,\"next_entry\":%d,\"rate\":%d,\"matches\":%llu,"
                "\"mismatches\":%llu,\"sectors\":%llu,\"consumer_waits\":%llu,\"consumer_wait_cycles\":%llu",
                g_cd.route_configured, int(g_cd.route_enabled), g_cd.route_armed, g_cd.route_active, g_cd.route_count,
                g_cd.route_active ? g_cd.route_index : -1, r ? r->arm_lba : -1, r ? r->count : 0, g_cd.route_next,
                r ? r->rate : 0, (unsigned long long)g_cd.route_matches, (unsigned long long)g_cd.route_mismatches,
                (unsigned long long)g_cd.route_sectors, (unsigned long long)g_cd.consumer_waits,
                (unsigned long long)g_cd.consumer_wait_cycles);
}

// ---- post-load boost ----

void cdrom_clamp_pending(int verbose) {
  clamp_pending(verbose != 0);
}

// Arms the boost and clamps at once, so that waits restored from the state are cut before the
// first tick. The environment variable affects the logging alone.
void cdrom_post_load_boost() {
  g_cd.boost_frames = CD_BOOST_FRAMES;
  const bool probe = env_cached_number(&g_env_probe, "PSX_POST_LOAD_PROBE", INT64_MIN + 1, 10) != INT64_MIN + 1;
  if (!probe) {
    clamp_pending(false);
    return;
  }
  const bool verbose = env_cached_flag(&g_env_probe_verbose, "PSX_POST_LOAD_PROBE", ENV_ON_IF_ONE) != 0;
  cdrom_clamp_pending(verbose);
  if (verbose) {
    std::fprintf(stderr, "cdrom: savestate boost armed for %d vblanks (delay cap %d)\n", CD_BOOST_FRAMES,
                 int(CD_BOOST_CAP));
    std::fflush(stderr);
  }
}

// Clamps before counting down, so a count of 1 still gets its clamp, and long waits begun during
// the boost are cut too.
void cdrom_boost_frames_tick() {
  if (g_cd.boost_frames <= 0) return;
  clamp_pending(false);
  --g_cd.boost_frames;
}

int cdrom_boost_active() {
  if (g_cd.boost_frames <= 0) return 0;
  const bool pending_ahead = g_cd.pending.active && g_cd.pending_due_cycle > cd_now();
  return pending_ahead || (g_cd.reading && !g_cd.xa_playing);
}

int cdrom_boost_frames() {
  return g_cd.boost_frames;
}

// ---- queries ----

int cdrom_loading() {
  if (g_cd.xa_playing) return 0;
  if (g_cd.reading) return 1;
  if (g_burst_count == 0) return 0;
  const CdromBurstRecord& b = g_bursts[(g_burst_count - 1) % kBursts];
  // A gap between reads does not end a load until 30 frames have passed: with the last sector in
  // frame 100, this holds through frame 130.
  return b.last_frame + 30 >= uint32_t(g_frame_counter);
}

int cdrom_reading() {
  return g_cd.reading && !g_cd.xa_playing;
}

int cdrom_streaming() {
  // Mode bits 0x40, 0x20 and 0x08 stand for XA-ADPCM, whole-sector reads and the XA filter; a read
  // with any of them is taken for streaming.
  return g_cd.xa_playing || (g_cd.reading && (g_cd.mode & 0x68));
}

int32_t cdrom_last_lba() {
  return g_cd.last_lba;
}

uint64_t cdrom_get_fmv_sectors() {
  // The engine adds one here with each data INT1 it posts, whatever the sector holds, so the count
  // is not limited to video.
  return g_cd.streamed;
}

// ---- read bursts ----

void cd_burst_record() {
  const uint32_t frame = uint32_t(g_frame_counter);
  const uint64_t tick = host_ms();
  CdromBurstRecord* b = g_burst_count ? &g_bursts[(g_burst_count - 1) % kBursts] : nullptr;
  // The gap matches the one in cdrom_loading: after frame 100, a sector in frame 130 extends the
  // burst and one in frame 131 opens the next.
  if (b && b->last_frame + 30 >= frame) {
    b->last_frame = frame;
    b->last_tick = tick;
    ++b->sectors;
  } else {
    b = &g_bursts[g_burst_count++ % kBursts];
    *b = CdromBurstRecord{frame, frame, tick, tick, 1, 0, 0, 0};
  }
  const bool active = g_cd.route_active;
  const bool valid = active && g_cd.route_index >= 0 && g_cd.route_index < g_cd.route_count;
  // Rewritten for each sector, so a burst shows the settings of its latest one; a route in charge
  // is recorded with divisor 0.
  b->rate = valid ? g_cd.routes[g_cd.route_index].rate : g_cd.instant_max_per_frame;
  b->divisor = active ? 0 : g_cd.divisor;
}

// Copies newest first. After 130 bursts, out[0] comes from index 129 % 128 = 1, and at most 128
// are given however large n is.
int cdrom_get_burst_stats(CdromBurstRecord* out, int n) {
  if (!out || n <= 0) return 0;
  const int avail = int(std::min<uint32_t>(g_burst_count, kBursts));
  const int take = std::min(n, avail);
  for (int i = 0; i < take; ++i) out[i] = g_bursts[(g_burst_count - 1 - uint32_t(i)) % kBursts];
  return take;
}

uint32_t cdrom_get_burst_count() {
  return g_burst_count;
}

// ---- timing records ----

void cd_count_delay(int kind, uint32_t cycles) {
  ++g_delays[kind].count;
  g_delays[kind].cycles += cycles;
  if (kind == CD_DELAY_READ) ++g_stream_starts;
}

// Must run before the next sector is scheduled, since next_sector_cycle still holds the due time
// of the sector now being read.
uint64_t cd_timing_open(int32_t lba) {
  if (!g_timing) g_timing = static_cast<CdromTimingRecord*>(std::calloc(kTiming, sizeof(CdromTimingRecord)));
  const uint64_t seq = g_timing_seq++;
  // The number is used up even if the allocation failed; lookups then find no record and later
  // flags are ignored.
  if (!g_timing) return seq;
  CdromTimingRecord& r = g_timing[seq % kTiming];
  r = CdromTimingRecord{};
  r.seq = seq;
  r.actual = cd_now();
  r.scheduled = g_cd.next_sector_cycle ? g_cd.next_sector_cycle : r.actual;
  r.frame = uint32_t(g_frame_counter);
  r.lba = lba;
  return seq;
}

// Flags add up over the record's life. Bits 0x10 and 0x20 say that the matching cycle argument
// counts; without them it is ignored. A number already overwritten, or ~0, has no effect.
void cd_timing_flag(uint64_t seq, uint8_t flags, uint64_t int1_posted, uint64_t int1_raised) {
  CdromTimingRecord* r = timing_slot(seq);
  if (!r) return;
  r->flags |= flags;
  if (flags & 0x10) r->int1_posted = int1_posted;
  if (flags & 0x20) r->int1_raised = int1_raised;
}

void cdrom_reset_timing_stats() {
  g_window_seq = g_timing_seq;
  g_window_cycle = cd_now();
  g_stream_starts = 0;
  for (DelayCounter& d : g_delays) d = DelayCounter{};
}

uint64_t cdrom_get_sector_seq() {
  return g_timing_seq;
}

int cdrom_get_timing_ring(uint64_t seq, CdromTimingRecord* out) {
  const CdromTimingRecord* r = timing_slot(seq);
  if (!r || !out) return 0;
  *out = *r;
  return 1;
}

void cdrom_get_timing_stats(char* buffer, int length) {
  if (!buffer || length < 1) return;
  const uint64_t records = g_timing_seq - g_window_seq;
  // Records beyond what the ring can hold are missing from the sums: 5000 in the window leave 904
  // dropped.
  const uint64_t dropped = records > kTiming ? records - kTiming : 0;
  uint64_t data = 0, exact = 0, early = 0, late = 0, late_sum = 0, late_max = 0, bins[5] = {};
  uint64_t armed = 0, arm_sum = 0, arm_max = 0, exposed = 0, exp_sum = 0, exp_max = 0, exp_over = 0;
  uint64_t pended = 0, lost = 0, refills = 0, earliest = ~0ull, latest = 0;
  const uint64_t first = std::max(g_window_seq, g_timing_seq > kTiming ? g_timing_seq - kTiming : 0);
  for (uint64_t s = first; s < g_timing_seq; ++s) {
    const CdromTimingRecord* r = timing_slot(s);
    if (!r || !(r->flags & 0x01)) continue;
    ++data;
    const bool is_early = r->actual < r->scheduled;
    // Early sectors are counted but stay out of the lateness bins, which hold 0, up to 64, up to
    // 1024, up to 5000 and more cycles.
    const uint64_t d = is_early ? 0 : r->actual - r->scheduled;
    if (is_early) {
      ++early;
    } else if (d == 0) {
      ++exact;
    } else {
      ++late;
    }
    if (!is_early) {
      late_sum += d;
      late_max = std::max(late_max, d);
      if (d == 0)
        ++bins[0];
      else if (d <= 64)
        ++bins[1];
      else if (d <= 1024)
        ++bins[2];
      else if (d <= 5000)
        ++bins[3];
      else
        ++bins[4];
    }
    if (r->flags & 0x10) {
      ++armed;
      const uint64_t a = r->int1_posted > r->actual ? r->int1_posted - r->actual : 0;
      arm_sum += a;
      arm_max = std::max(arm_max, a);
    }
    if (r->flags & 0x20) {
      ++exposed;
      const uint64_t x = r->int1_raised > r->actual ? r->int1_raised - r->actual : 0;
      exp_sum += x;
      exp_max = std::max(exp_max, x);
      if (x > CD_PERIOD_SINGLE) ++exp_over;
    }
    if (r->flags & 0x04) ++pended;
    if (r->flags & 0x08) ++lost;
    if (r->flags & 0x02) ++refills;
    earliest = std::min(earliest, r->scheduled);
    latest = std::max(latest, r->actual);
  }
  // The check on data keeps the starting value ~0 of earliest out of the result.
  const uint64_t span = (data && latest > earliest) ? latest - earliest : 0;
  const uint64_t now = cd_now();
  const uint64_t window = now > g_window_cycle ? now - g_window_cycle : 0;
  uint64_t upper = 0;
  for (const DelayCounter& d : g_delays) upper += d.cycles;
  using ull = unsigned long long;
  std::snprintf(
      buffer, size_t(length),
      "\"stream_starts\":%llu,\"records\":%llu,\"dropped\":%llu,\"data_sectors\":%llu,\"schedule_exact\":%llu,"
      "\"schedule_early\":%llu,\"schedule_late\":%llu,\"late_cycles_avg\":%llu,\"late_cycles_max\":%llu,"
      "\"late_bins\":[%llu,%llu,%llu,%llu,%llu],\"irq_armed\":%llu,\"arm_delay_avg\":%llu,\"arm_delay_max\":%llu,"
      "\"intc_exposed\":%llu,\"exposure_delay_avg\":%llu,\"exposure_delay_max\":%llu,"
      "\"exposure_over_1x_sector\":%llu,\"pended\":%llu,\"lost\":%llu,\"dma_refills\":%llu,"
      "\"data_span_cycles\":%llu,\"window_cycles\":%llu,\"read_start_count\":%llu,\"read_start_cycles\":%llu,"
      "\"pause_count\":%llu,\"pause_cycles\":%llu,\"seek_count\":%llu,\"seek_cycles\":%llu,\"motor_count\":%llu,"
      "\"motor_cycles\":%llu,\"stop_count\":%llu,\"stop_cycles\":%llu,\"latency_upper_cycles\":%llu",
      ull(g_stream_starts), ull(records), ull(dropped), ull(data), ull(exact), ull(early), ull(late),
      ull(late ? late_sum / late : 0), ull(late_max), ull(bins[0]), ull(bins[1]), ull(bins[2]), ull(bins[3]),
      ull(bins[4]), ull(armed), ull(armed ? arm_sum / armed : 0), ull(arm_max), ull(exposed),
      ull(exposed ? exp_sum / exposed : 0), ull(exp_max), ull(exp_over), ull(pended), ull(lost), ull(refills),
      ull(span), ull(window), ull(g_delays[CD_DELAY_READ].count), ull(g_delays[CD_DELAY_READ].cycles),
      ull(g_delays[CD_DELAY_PAUSE].count), ull(g_delays[CD_DELAY_PAUSE].cycles), ull(g_delays[CD_DELAY_SEEK].count),
      ull(g_delays[CD_DELAY_SEEK].cycles), ull(g_delays[CD_DELAY_MOTOR].count), ull(g_delays[CD_DELAY_MOTOR].cycles),
      ull(g_delays[CD_DELAY_STOP].count), ull(g_delays[CD_DELAY_STOP].cycles), ull(upper));
}

// ---- sector history and the last sector ----

void cd_sector_history(int32_t lba, int32_t size, uint8_t header_mode, const uint8_t sub[4], bool as_data, bool as_xa,
                       bool rt_filtered, const uint8_t* data) {
  if (!g_sector_hist)
    g_sector_hist = static_cast<CdromSectorRecord*>(std::calloc(kSectorHistory, sizeof(CdromSectorRecord)));
  if (!g_sector_hist) return;
  CdromSectorRecord& r = g_sector_hist[g_sector_seq % kSectorHistory];
  r = CdromSectorRecord{};
  r.seq = g_sector_seq++;
  r.lba = lba;
  r.size = size;
  r.frame = uint32_t(g_frame_counter);
  r.mode = g_cd.mode;
  r.have_raw = g_cd.last_sector.have_raw;
  r.header_mode = header_mode;
  std::memcpy(r.subheader, sub, 4);
  r.as_data = as_data;
  r.as_xa = as_xa;
  r.rt_filtered = rt_filtered;
  r.prefix_len = 128;
  std::memcpy(r.prefix, data, 128);
}

// Null until the first sector is recorded. The count goes on past the ring size, so the newest
// entry lies at (count - 1) % CDROM_SECTOR_HISTORY_SIZE.
const CdromSectorRecord* cdrom_get_sector_history(uint64_t* count) {
  if (count) *count = g_sector_seq;
  return g_sector_hist;
}

void cdrom_clear_sector_history() {
  if (g_sector_hist) std::memset(static_cast<void*>(g_sector_hist), 0, kSectorHistory * sizeof(CdromSectorRecord));
  g_sector_seq = 0;
}

void cd_diag_reset() {
  cdrom_clear_sector_history();
}

int cdrom_get_last_sector(int pos, int length, uint8_t* dest, CdromLastSectorInfo* info) {
  // info is filled even when nothing is copied. Its avail, pos and size describe the slot the
  // guest is reading, while the copy comes from the last sector read, which may be newer.
  const CdromSlot& s = cd_current_slot();
  if (info) {
    *info = CdromLastSectorInfo{};
    info->avail = cd_slot_unread(s);
    info->pos = s.pos;
    info->size = s.size;
    info->last_lba = g_cd.last_lba;
    info->last_size = g_cd.last_sector.size;
    info->last_frame = g_cd.last_sector.frame;
    info->last_mode = g_cd.last_sector.mode;
    info->have_raw = g_cd.last_sector.have_raw;
  }
  const int size = std::min<int>(g_cd.last_sector.size, int(CD_SECTOR_BYTES));
  if (!dest || size <= 0 || pos < 0 || pos >= size || length <= 0) return 0;
  // A request past the end is cut: 100 bytes from position 2000 of a 2048 byte sector give 48.
  const int n = std::min(length, size - pos);
  std::memcpy(dest, g_cd.last_sector.data + pos, size_t(n));
  return n;
}
