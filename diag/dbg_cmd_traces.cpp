// Debug commands over the recorders: the sampling profiler, the device-event
// trace, the frame recorder, the write- and read-trace range tables, the cycle
// watch, the PC probes and the frame history.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/hooks/device_services.h"
#include "core/precise_slice.h"
#include "devices/sio.h"
#include "diag/dbg_commands.h"
#include "diag/dbg_hooks.h"
#include "diag/dbg_rows.h"
#include "diag/dbg_server.h"
#include "core/hooks/diagnostics.h"
#include "diag/frame_history.h"
#include "diag/recorders.h"

using nlohmann::ordered_json;

namespace {

// Turns debug requests into reads and changes of recorder state, and answers with one JSON reply
// or one error. Handlers that take options pull them out of the request text and clamp or reject
// bad values. The write- and read-trace ranges live in two tables here, which dbg_traces_reset
// fills with their defaults; the other recorders are reached through globals and functions
// declared in the headers. Arming handlers change that state and dump handlers copy it out.
// Lookups of a past frame go through held_entry, which decides whether the history ring still
// holds it.
struct Range {
  uint32_t lo, hi;
};
// Slots 0 to count - 1 are in use and stay packed: arming appends at count, and disarming shifts
// the later slots down. A slot number is therefore good only until a lower slot is removed.
struct RangeTable {
  Range slot[64];
  int32_t count;
};
// Both tables start zeroed, so they hold no ranges until dbg_traces_reset runs or a request arms
// one.
RangeTable g_wtrace, g_rtrace;
// These feed the "ranges" field of the boot and trans statistics; within this file only
// dbg_traces_reset assigns them again.
int32_t g_boot_ranges = 1, g_trans_ranges = 1;

// Default write-trace ranges. The reset copies them into slots 0 to 21, which leaves 42 of the 64
// slots for requests.
constexpr Range kBootRanges[22] = {
    {0x79EB0, 0x79EC0},   {0x79DF0, 0x79E04},   {0xE044, 0xE054},     {0x66940, 0x66954},   {0x1B6810, 0x1B6830},
    {0x7514, 0x7518},     {0x7528, 0x7530},     {0x755A, 0x755C},     {0x7520, 0x7524},     {0x74A4, 0x74A8},
    {0x75C0, 0x75C8},     {0x74B8, 0x74C0},     {0x72F0, 0x72F4},     {0xB9D0, 0xB9F0},     {0x66BC0, 0x66BD0},
    {0x97420, 0x97430},   {0xB4E2C, 0xB4E40},   {0xB4E50, 0xB4E68},   {0xB4ECC, 0xB4ED4},   {0xE3880, 0xE3888},
    {0x13AF50, 0x13AF60}, {0x7260, 0x7270}};

// Separates an absent field from one that holds zero, which dbg_json_hex with a default of 0
// cannot do. The text itself is thrown away.
bool has(const char* req, const char* name) {
  std::string t;
  return dbg_json_text(req, name, &t);
}

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// A share as the replies write it: four decimals.
double share(uint64_t part, uint64_t whole) {
  // An empty whole gives 0.0 instead of a division by zero. One part of three is 3333.33 after
  // scaling, rounds to 3333 and comes out as 0.3333.
  return whole ? std::round(static_cast<double>(part) / static_cast<double>(whole) * 10000.0) / 10000.0 : 0.0;
}

ordered_json ranges_json(const RangeTable& t) {
  ordered_json list = ordered_json::array();
  for (int32_t i = 0; i < t.count; ++i)
    list.push_back({{"slot", i}, {"lo", dbg_hex32(t.slot[i].lo)}, {"hi", dbg_hex32(t.slot[i].hi)}});
  return list;
}

// Shared by the write- and read-trace arm commands, which pass their own table, limit and error
// text. The limit must not exceed the 64 slots of the array. Every check comes before the first
// write, so a refused request leaves the table as it was.
void range_arm(int id, const char* req, RangeTable& t, int32_t limit, const char* full) {
  if (!has(req, "lo")) return dbg_reply_error(id, "missing lo");
  if (!has(req, "hi")) return dbg_reply_error(id, "missing hi");
  if (t.count >= limit) return dbg_reply_error(id, full);
  // The mask drops the top three address bits, so the cached, uncached and physical forms of an
  // address name the same range: 0x80079EB0 becomes 0x00079EB0.
  const Range r{dbg_json_hex(req, "lo", 0) & 0x1FFFFFFF, dbg_json_hex(req, "hi", 0) & 0x1FFFFFFF};
  t.slot[t.count] = r;
  ordered_json j = dbg_ok(id);
  // The post-increment reports the slot just written and brings it into use in the same step.
  j["slot"] = t.count++;
  j["lo"] = dbg_hex32(r.lo);
  j["hi"] = dbg_hex32(r.hi);
  dbg_reply_json(j);
}

void range_list(int id, const RangeTable& t) {
  ordered_json j = dbg_ok(id);
  j["count"] = t.count;
  j["ranges"] = ranges_json(t);
  dbg_reply_json(j);
}

// The kind byte indexes the names directly, so their order matters; a kind of 5 or more gives "?"
// instead of reading past the table.
const char* record_kind(uint8_t k) {
  static const char* const names[] = {"ramw", "spw", "mmiow", "mmior", "ramr"};
  return k < 5 ? names[k] : "?";
}

// Frames are numbered from 0 and the ring keeps the last FRAME_HISTORY_CAPACITY of them. With a
// capacity of 100, a count of 250 would give 150, leaving frames 150 to 249; until the ring has
// filled, the oldest is 0.
uint64_t history_oldest() {
  const uint64_t c = g_frame_history_count;
  return c > FRAME_HISTORY_CAPACITY ? c - FRAME_HISTORY_CAPACITY : 0;
}

// Returns null when the ring is not allocated, or when the frame is negative, already overwritten
// or not yet recorded. The result points into the ring itself, so it is good only until that slot
// is recorded again.
const FrameHistoryEntry* held_entry(int64_t f, bool check_frame) {
  if (!g_frame_history || f < 0 || static_cast<uint64_t>(f) < history_oldest() ||
      static_cast<uint64_t>(f) >= g_frame_history_count)
    return nullptr;
  const FrameHistoryEntry& e = g_frame_history[static_cast<uint64_t>(f) % FRAME_HISTORY_CAPACITY];
  // With check_frame set, the number stored in the entry must also match, so a slot stamped with
  // another frame counts as not held.
  return !check_frame || e.frame == static_cast<uint32_t>(f) ? &e : nullptr;
}

// Only the low 16 bits are written. The prefix, four digits and the terminator take 7 of the 8
// bytes.
std::string hex16(uint32_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%04X", v & 0xFFFFu);
  return b;
}

}  // namespace

// Puts both range tables back to their defaults and drops whatever requests had armed.
void dbg_traces_reset() {
  std::memset(&g_wtrace, 0, sizeof g_wtrace);
  // The memset above has already set count to 0, so this append starts at slot 0.
  for (const Range& r : kBootRanges) g_wtrace.slot[g_wtrace.count++] = r;
  std::memset(&g_rtrace, 0, sizeof g_rtrace);
  g_rtrace.slot[0] = {0x1F801800, 0x1F801804};
  g_rtrace.slot[1] = {0x1F801070, 0x1F801078};
  // The two slots above are written directly, so count has to be kept in step with them by hand.
  g_rtrace.count = 2;
  g_boot_ranges = g_trans_ranges = 1;
}

// ---- profiling ----

void dbg_cmd_phase_profile(int id, const char* req) {
  // A window of 100 is cut to 62, and one of 0 is raised to 1.
  const int32_t window = clamp(dbg_json_int(req, "window", 10), 1, 62);
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  const uint64_t now = static_cast<uint64_t>(t.tv_sec);
  uint64_t samples = 0, interp = 0, native = 0, stat = 0, gpu = 0, exc = 0;
  // Whole seconds only: the current one is still filling.
  for (int32_t k = 1; k <= window; ++k) {
    // Slots are indexed by second modulo PROF_SLOTS. With now at 1000 and a window of 10, the loop
    // visits seconds 999 down to 990.
    const ProfSlot& s = g_prof_slots[(now - static_cast<uint64_t>(k)) % PROF_SLOTS];
    // A slot still stamped with another second holds counts from an earlier lap, or none at all,
    // and would distort the sums.
    if (s.second.load(std::memory_order_relaxed) != now - static_cast<uint64_t>(k)) continue;
    samples += s.samples.load(std::memory_order_relaxed);
    interp += s.interp.load(std::memory_order_relaxed);
    native += s.native.load(std::memory_order_relaxed);
    stat += s.stat.load(std::memory_order_relaxed);
    gpu += s.gpu.load(std::memory_order_relaxed);
    exc += s.in_irq.load(std::memory_order_relaxed);
  }
  // The counters are loaded one by one, so the phases can add up to more than samples. The min
  // stops the unsigned subtraction from wrapping: 100 samples against phases of 103 give 0.
  const uint64_t other = samples - std::min(samples, interp + native + stat + gpu);
  ordered_json j = dbg_ok(id);
  j["window_s"] = window;
  j["samples"] = samples;
  // The exc count is not part of the sum behind "other", so it overlaps the other five and the
  // shares can add up to more than 1.
  const std::pair<const char*, uint64_t> parts[] = {{"interp", interp}, {"native", native}, {"static", stat},
                                                    {"gpu", gpu},       {"other", other},   {"exc", exc}};
  for (const auto& [name, n] : parts) {
    j[std::string(name) + "_samples"] = n;
    j[std::string(name) + "_share"] = share(n, samples);
  }
  j["samples_total"] = g_prof_total_samples.load(std::memory_order_relaxed);
  j["interp_total"] = g_prof_total_interp.load(std::memory_order_relaxed);
  dbg_reply_json(j);
}

void dbg_cmd_phase_hot(int id, const char* req) {
  const int32_t top = clamp(dbg_json_int(req, "top", 20), 1, 64);
  std::string set = "native";
  dbg_json_text(req, "set", &set);
  // Only the first letter decides: "static" or just "s" picks the static table, and anything else,
  // an empty string included, picks the native one.
  const bool stat = !set.empty() && set[0] == 's';
  const ProfHotTable& t = stat ? g_prof_hot_static : g_prof_hot_native;
  // One read of each slot: the profiler keeps counting while this runs.
  struct Hot {
    uint32_t addr;
    uint64_t count;
  };
  std::vector<Hot> order;
  for (uint32_t i = 0; i < PROF_HOT_SIZE; ++i) {
    const Hot h{t.addr[i].load(std::memory_order_relaxed), t.count[i].load(std::memory_order_relaxed)};
    // A slot with no address or no count yet carries no result and is left out.
    if (h.addr && h.count) order.push_back(h);
  }
  // The stable sort keeps slots with equal counts in table order.
  std::stable_sort(order.begin(), order.end(), [](const Hot& a, const Hot& b) { return a.count > b.count; });
  // Shares are taken against the total for the whole set, not the sum of the listed rows, so
  // cutting the list to the top entries does not inflate them.
  const uint64_t total = (stat ? g_prof_total_static : g_prof_total_native).load(std::memory_order_relaxed);
  ordered_json list = ordered_json::array();
  for (size_t k = 0; k < order.size() && k < static_cast<size_t>(top); ++k)
    list.push_back({{"addr", dbg_hex32(order[k].addr)}, {"samples", order[k].count}, {"share", share(order[k].count, total)}});
  ordered_json j = dbg_ok(id);
  j["set"] = stat ? "static" : "native";
  j["phase_samples_total"] = total;
  j["hash_drops"] = t.drops.load(std::memory_order_relaxed);
  j["top"] = list;
  dbg_reply_json(j);
}

// ---- device trace and frame recorder ----

void dbg_cmd_devtrace_dump(int id, const char* req) {
  const int32_t count = clamp(dbg_json_int(req, "count", 65536), 1, 1048576);
  std::string t;
  // Base 0 accepts decimal as well as 0x-prefixed hex. Without the two bounds the range runs from
  // 0 to the largest 64-bit value.
  const uint64_t lo = dbg_json_text(req, "cyc_lo", &t) ? std::strtoull(t.c_str(), nullptr, 0) : 0;
  const uint64_t hi = dbg_json_text(req, "cyc_hi", &t) ? std::strtoull(t.c_str(), nullptr, 0) : ~0ull;
  const int32_t src = dbg_json_int(req, "src", -1);
  // Sized from what the ring holds, not from the request.
  const uint64_t held = std::min<uint64_t>(devtrace_total(), DEVTRACE_RING);
  const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(count), held));
  std::vector<DevtraceEvent> events(want);
  const uint32_t got = want ? devtrace_copy(events.data(), want) : 0;
  ordered_json list = ordered_json::array();
  for (uint32_t i = 0; i < got; ++i) {
    const DevtraceEvent& e = events[i];
    // The cycle range is half open: bounds of 100 and 200 keep cycle 199 and drop cycle 200. A
    // negative src accepts every source. Filtering happens after the copy, so "emitted" can be
    // smaller than "count", and a narrow filter may need a larger count to find its events.
    if (e.cycle < lo || e.cycle >= hi || (src >= 0 && e.source != static_cast<uint32_t>(src))) continue;
    list.push_back({{"seq", e.seq},
                    {"cycle", e.cycle},
                    {"frame", e.frame},
                    {"srcn", e.source},
                    {"src", devtrace_source_name(e.source)},
                    {"detail", e.detail}});
  }
  ordered_json j = dbg_ok(id);
  j["total"] = devtrace_total();
  j["armed"] = devtrace_enabled();
  j["count"] = got;
  j["emitted"] = list.size();
  j["events"] = std::move(list);
  dbg_reply_json(j);
}

void dbg_cmd_devtrace_ctl(int id, const char* req) {
  // The reset comes before the arm step, so one request can clear the trace and then start it.
  if (dbg_json_int(req, "reset", 0) != 0) devtrace_reset();
  const int32_t arm = dbg_json_int(req, "arm", -1);
  // Values other than 0 and 1, including the -1 used when the field is absent, leave the state
  // alone, so a request without options simply queries it.
  if (arm == 0 || arm == 1) devtrace_enable(arm);
  ordered_json j = dbg_ok(id);
  j["armed"] = devtrace_enabled();
  j["total"] = devtrace_total();
  dbg_reply_json(j);
}

void dbg_cmd_record_frame(int id, const char* req) {
  int32_t f = dbg_json_int(req, "frame", -1);
  // All negative frames collapse to -1, so the reply shows a single value for them.
  if (f < 0) f = -1;
  g_record_frame = f;
  // The earlier recording is given up here, even when the request names no frame. Clearing the
  // count keeps old records from showing up in a dump for the new frame.
  g_record_count = 0;
  g_record_overflow = 0;
  ordered_json j = dbg_ok(id);
  j["armed_frame"] = f;
  j["cur_frame"] = g_frame_counter;
  dbg_reply_json(j);
}

// The offset counts raw records, before the kind filter. To page through a filtered dump, continue
// from the last returned "i" plus one, not from the number of entries received.
void dbg_cmd_record_frame_dump(int id, const char* req) {
  const int32_t offset = std::max(0, dbg_json_int(req, "offset", 0));
  const int32_t count = clamp(dbg_json_int(req, "count", 1500), 1, 4000), kind = dbg_json_int(req, "kind", -1);
  ordered_json list = ordered_json::array();
  // Without an allocated record buffer the dump is an empty list, not an error.
  const uint32_t stored = g_frame_records ? g_record_count : 0;
  for (uint32_t i = static_cast<uint32_t>(offset); i < stored && list.size() < static_cast<size_t>(count); ++i) {
    const FrameAccessRecord& r = g_frame_records[i];
    if (kind >= 0 && r.kind != kind) continue;
    list.push_back({{"i", i},
                    {"kind", record_kind(r.kind)},
                    {"addr", dbg_hex32(r.addr)},
                    {"val", dbg_hex32(r.val)},
                    {"pc", dbg_hex32(r.pc)},
                    {"ra", dbg_hex32(r.ra)},
                    {"cyc", r.cyc}});
  }
  ordered_json j = dbg_ok(id);
  j["frame"] = g_record_frame;
  j["total"] = g_record_count;
  j["overflow"] = g_record_overflow;
  j["offset"] = offset;
  j["entries"] = list;
  dbg_reply_json(j);
}

// Lists only records of kind 3, which record_kind names "mmior". Here the offset counts matching
// reads, unlike in dbg_cmd_record_frame_dump, so the scan has to begin at record 0 each time.
void dbg_cmd_record_reads_dump(int id, const char* req) {
  const int32_t offset = std::max(0, dbg_json_int(req, "offset", 0));
  const int32_t count = clamp(dbg_json_int(req, "count", 1500), 1, 4000);
  ordered_json list = ordered_json::array();
  const uint32_t stored = g_frame_records ? g_record_count : 0;
  int32_t reads = 0;
  for (uint32_t i = 0; i < stored && list.size() < static_cast<size_t>(count); ++i) {
    const FrameAccessRecord& r = g_frame_records[i];
    // The kind test comes first, so that only matching records advance the counter. With an offset
    // of 2, the reads seen at counts 0 and 1 are skipped and the third is listed.
    if (r.kind != 3 || reads++ < offset) continue;
    list.push_back({{"i", i}, {"addr", dbg_hex32(r.addr)}, {"val", dbg_hex32(r.val)}, {"pc", dbg_hex32(r.pc)}});
  }
  ordered_json j = dbg_ok(id);
  j["frame"] = g_record_frame;
  j["total"] = g_record_count;
  j["offset"] = offset;
  j["entries"] = list;
  dbg_reply_json(j);
}

void dbg_cmd_frame_fingerprint(int id, const char* req) {
  // Arming is a request of its own: it sets the flag and returns without listing any fingerprints.
  if (dbg_json_int(req, "reset_on_load", 0) != 0) {
    g_frame_fp_reset_armed = 1;
    ordered_json j = dbg_ok(id);
    j["armed"] = 1;
    return dbg_reply_json(j);
  }
  const int32_t lo = dbg_json_int(req, "frame_lo", -1), hi = dbg_json_int(req, "frame_hi", -1);
  const int32_t count = clamp(dbg_json_int(req, "count", FINGERPRINT_RING), 1, FINGERPRINT_RING);
  const uint64_t total = g_fingerprint_count, available = std::min<uint64_t>(total, FINGERPRINT_RING);
  ordered_json list = ordered_json::array();
  char buf[24];
  // Sixteen digits, the prefix and the terminator need 19 of the 24 bytes. As text, all 64 bits
  // survive a JSON reader that stores numbers as doubles.
  const auto hex64 = [&](uint64_t v) {
    std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
    return std::string(buf);
  };
  // s numbers fingerprints since counting began and is reduced modulo the ring size only for the
  // lookup. The walk goes from oldest to newest, so a small count returns the oldest matches, not
  // the latest.
  for (uint64_t s = total - available; s < total && list.size() < static_cast<size_t>(count); ++s) {
    const FrameFingerprint& f = g_fingerprint_ring[s % FINGERPRINT_RING];
    // Both frame bounds are inclusive, and a negative bound leaves that side open.
    if ((lo >= 0 && f.frame < static_cast<uint32_t>(lo)) || (hi >= 0 && f.frame > static_cast<uint32_t>(hi))) continue;
    list.push_back({{"frame", f.frame}, {"wr", hex64(f.wr)}, {"pc", hex64(f.pc)},     {"wc", f.wc},
                    {"ws", hex64(f.ws)}, {"mmio", hex64(f.mmio)}, {"mc", f.mc},       {"sp", hex64(f.sp)},
                    {"sc", f.sc},        {"qc", f.qc},            {"cyc", f.cyc}});
  }
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["entries"] = list;
  dbg_reply_json(j);
}

// ---- write, read and MMIO trace ranges ----

void dbg_cmd_wtrace_arm(int id, const char* req) { range_arm(id, req, g_wtrace, 64, "max ranges reached (8)"); }

void dbg_cmd_wtrace_disarm(int id, const char* req) {
  const int32_t slot = dbg_json_int(req, "slot", -1);
  // A missing slot reads as -1 and is refused here too.
  if (slot < 0 || slot >= g_wtrace.count) return dbg_reply_error(id, "invalid slot");
  // Closing the gap renumbers the later ranges: with four ranges, removing slot 1 moves slots 2
  // and 3 to 1 and 2. A client that removes several should start from the highest slot.
  for (int32_t i = slot; i + 1 < g_wtrace.count; ++i) g_wtrace.slot[i] = g_wtrace.slot[i + 1];
  --g_wtrace.count;
  dbg_reply_ok(id);
}

void dbg_cmd_wtrace_disarm_all(int id, const char*) {
  // The old bounds stay in the slots, but code that stops at count no longer sees them.
  g_wtrace.count = 0;
  dbg_reply_ok(id);
}

// Replaces the whole table with a single range, where the arm command appends to it.
void dbg_cmd_wtrace_range(int id, const char* req) {
  if (!has(req, "lo")) return dbg_reply_error(id, "missing lo");
  if (!has(req, "hi")) return dbg_reply_error(id, "missing hi");
  const Range r{dbg_json_hex(req, "lo", 0) & 0x1FFFFFFF, dbg_json_hex(req, "hi", 0) & 0x1FFFFFFF};
  g_wtrace.slot[0] = r;
  // Equal ends, compared after masking, mean an empty range and leave the table with no ranges at
  // all.
  g_wtrace.count = r.lo == r.hi ? 0 : 1;
  ordered_json j = dbg_ok(id);
  j["lo"] = dbg_hex32(r.lo);
  j["hi"] = dbg_hex32(r.hi);
  dbg_reply_json(j);
}

void dbg_cmd_wtrace_ranges(int id, const char*) { range_list(id, g_wtrace); }

namespace {
// The statistics of a ring that nothing records into, with its range count.
ordered_json empty_ring_stats(int id, uint32_t capacity, int32_t ranges) {
  ordered_json j = dbg_ok(id);
  j["total"] = 0;
  j["capacity"] = capacity;
  j["oldest_seq"] = 0;
  j["newest_seq"] = 0;
  j["ranges"] = ranges;
  return j;
}
}  // namespace

void dbg_cmd_wtrace_stats(int id, const char*) { dbg_reply_json(empty_ring_stats(id, 262144, g_wtrace.count)); }

// Builds its reply by hand because its fields differ from those of empty_ring_stats: it has
// "stored" and "full" but no "oldest_seq".
void dbg_cmd_wtrace_boot_stats(int id, const char*) {
  ordered_json j = dbg_ok(id);
  j["total"] = 0;
  j["stored"] = 0;
  j["capacity"] = 262144;
  j["newest_seq"] = 0;
  j["ranges"] = g_boot_ranges;
  j["full"] = false;
  j["env_ranges"] = 0;
  j["env_error"] = "";
  dbg_reply_json(j);
}

void dbg_cmd_wtrace_trans_stats(int id, const char*) {
  ordered_json j = empty_ring_stats(id, 1048576, g_trans_ranges);
  j["env_ranges"] = 0;
  j["env_error"] = "";
  dbg_reply_json(j);
}

void dbg_cmd_rtrace_arm(int id, const char* req) { range_arm(id, req, g_rtrace, 8, "max ranges reached"); }
void dbg_cmd_rtrace_ranges(int id, const char*) { range_list(id, g_rtrace); }

void dbg_cmd_rtrace_stats(int id, const char*) { dbg_reply_json(empty_ring_stats(id, 262144, g_rtrace.count)); }

// ---- watches and probes ----

void dbg_cmd_cyc_watch(int id, const char* req) {
  if (!has(req, "pc")) return dbg_reply_error(id, "cyc_watch requires pc");
  // The end is optional and falls back to 0.
  const uint32_t pc = dbg_json_hex(req, "pc", 0), end = dbg_json_hex(req, "end", 0);
  cyc_watch_arm(pc, end, static_cast<uint32_t>(clamp(dbg_json_int(req, "n", 16), 1, 1024)));
  // The reply is read back from the watch state after arming, so it shows the addresses and
  // capacity now in force instead of echoing the request.
  const CycWatchState& w = g_cyc_watch;
  ordered_json j = dbg_ok(id);
  j["anchor"] = dbg_hex32(w.anchor);
  j["anchor_phys"] = dbg_hex32(w.anchor_phys);
  j["end"] = dbg_hex32(w.end);
  j["end_phys"] = dbg_hex32(w.end_phys);
  j["region"] = w.end_phys != 0 ? 1 : 0;
  j["max_hits"] = w.capacity;
  dbg_reply_json(j);
}

void dbg_cmd_cyc_watch_dump(int id, const char*) {
  const CycWatchState& w = g_cyc_watch;
  ordered_json hits = ordered_json::array();
  // The list stops at 1024 entries, the largest n that the arm command accepts, while "hits" below
  // reports the count as stored.
  for (uint32_t i = 0; i < w.count && i < 1024; ++i)
    hits.push_back({{"hit_index", w.hits[i].index}, {"pc", dbg_hex32(w.hits[i].phys)}, {"cycles", w.hits[i].cycles}});
  ordered_json j = dbg_ok(id);
  j["anchor"] = dbg_hex32(w.anchor);
  j["anchor_phys"] = dbg_hex32(w.anchor_phys);
  j["end"] = dbg_hex32(w.end);
  j["end_phys"] = dbg_hex32(w.end_phys);
  j["region"] = w.end_phys != 0 ? 1 : 0;
  j["armed"] = w.armed;
  j["max_hits"] = w.capacity;
  j["hits"] = w.count;
  j["entries"] = hits;
  dbg_reply_json(j);
}

// The anchor, end and capacity are left in place, so a later dump still names the last watch but
// lists no hits.
void dbg_cmd_cyc_watch_clear(int id, const char*) {
  g_cyc_watch.armed = 0;
  g_cyc_watch.count = 0;
  g_cyc_watch.in_window = 0;
  dbg_reply_ok(id);
}

// Every request starts over: the old probes are cleared and the probe is disarmed before the new
// addresses go in, and it is armed again only once there is at least one. Probes from an earlier
// request are not kept.
void dbg_cmd_pc_probe_arm(int id, const char* req) {
  pc_probe_clear();
  g_pc_probe_armed = 0;
  g_pc_probe_limit = static_cast<uint32_t>(clamp(dbg_json_int(req, "n", 32), 1, 64));
  const int32_t preset = dbg_json_int(req, "vx_intro", 0);
  // Presets 2 to 5 have their own sets, 0 adds nothing, and any other value, 1 and negatives
  // included, takes the default set.
  switch (preset) {
    case 0: break;
    case 2: pc_probe_preset_2(); break;
    case 3: pc_probe_preset_3(); break;
    case 4: pc_probe_preset_4(); break;
    case 5: pc_probe_preset_5(); break;
    default: pc_probe_preset_default(); break;
  }
  std::string pcs;
  // The listed addresses are added on top of those from the preset, so both options can be used
  // together.
  if (dbg_json_text(req, "pcs", &pcs)) pc_probe_add_list(pcs.c_str());
  // By this point the earlier probes are gone, so after this error the probe stays disarmed.
  if (g_pc_probe_count == 0) return dbg_reply_error(id, "pc_probe_arm needs pcs=... and/or vx_intro=1..5");
  g_pc_probe_armed = 1;
  ordered_json j = dbg_ok(id);
  j["armed"] = 1;
  j["n_pcs"] = g_pc_probe_count;
  j["sample_max"] = g_pc_probe_limit;
  j["vx_intro"] = preset;
  dbg_reply_json(j);
}

void dbg_cmd_pc_probe_dump(int id, const char*) {
  ordered_json slots = ordered_json::array();
  // Both limits apply, so the loop stays within the slot table whatever the count says.
  for (int32_t i = 0; i < g_pc_probe_count && i < PC_PROBE_SLOTS; ++i) {
    ordered_json s;
    s["pc"] = dbg_hex32(g_pc_probe[i].pc);
    s["count"] = g_pc_probe[i].hits;
    // Only the address and the hit count come from the probe table; these keys carry a fixed 0.
    for (const char* k : {"t0_zero", "t0_nonzero", "last_t0", "last_fp", "last_v0", "last_mode", "last_depth",
                          "last_ot_base", "last_ot_index", "last_frame"})
      s[k] = 0;
    slots.push_back(s);
  }
  ordered_json j = dbg_ok(id);
  j["armed"] = g_pc_probe_armed;
  j["n_pcs"] = g_pc_probe_count;
  j["sample_max"] = g_pc_probe_limit;
  j["samples_n"] = 0;
  j["slots"] = slots;
  j["samples"] = ordered_json::array();
  dbg_reply_json(j);
}

void dbg_cmd_pc_probe_clear(int id, const char*) {
  pc_probe_clear();
  g_pc_probe_armed = 0;
  dbg_reply_ok(id);
}

// ---- frame history ----

void dbg_cmd_frame_timeseries(int id, const char* req) {
  const int32_t start = dbg_json_int(req, "start", -1), end = dbg_json_int(req, "end", -1);
  if (start < 0 || end < 0) return dbg_reply_error(id, "missing start/end");
  // Both ends are inclusive, so a difference of 199 asks for 200 frames and passes, while 200 is
  // refused. An end below the start passes as well and gives an empty list.
  if (static_cast<int64_t>(end) - start >= 200) return dbg_reply_error(id, "max 200 frames per request");
  ordered_json ts = ordered_json::array();
  // A 64-bit counter can step past the largest 32-bit end, where a 32-bit one would overflow.
  for (int64_t f = start; f <= end; ++f) {
    const FrameHistoryEntry* e = held_entry(f, true);
    if (!e) {
      // A null holds the place of a frame that is not available, so element i is always frame
      // start + i.
      ts.push_back(nullptr);
      continue;
    }
    ts.push_back({{"f", e->frame},
                  {"v", e->verify_pass},
                  {"sr", dbg_hex32(e->cop0_sr)},
                  {"ist", dbg_hex32(e->i_stat)},
                  {"imk", dbg_hex32(e->i_mask)},
                  {"pad", hex16(e->pad_buttons)},
                  {"dc", e->dispatch_count}});
  }
  ordered_json j = dbg_ok(id);
  j["ts"] = ts;
  dbg_reply_json(j);
}

// Scans from the oldest frame still held, so the first hit is the earliest failure in the ring;
// one that has been overwritten cannot be found. A verify_pass of 0 is what counts as a failure,
// and a frame of -1 in the reply means there was none.
void dbg_cmd_first_failure(int id, const char*) {
  ordered_json j = dbg_ok(id);
  for (uint64_t f = history_oldest(); f < g_frame_history_count; ++f) {
    const FrameHistoryEntry* e = held_entry(static_cast<int64_t>(f), true);
    if (e && e->verify_pass == 0) {
      j["frame"] = e->frame;
      j["diff_count"] = e->diff_count;
      return dbg_reply_json(j);
    }
  }
  j["frame"] = -1;
  j["message"] = "no failures found";
  dbg_reply_json(j);
}

void dbg_cmd_read_frame_ram(int id, const char* req) {
  const int32_t f = dbg_json_int(req, "frame", -1);
  if (f < 0) return dbg_reply_error(id, "missing frame");
  // held_entry would also return null without a ring; testing it here gives that case its own
  // message.
  if (!g_frame_history) return dbg_reply_error(id, "ring buffer not allocated");
  if (!has(req, "addr")) return dbg_reply_error(id, "missing addr");
  const uint32_t addr = dbg_json_hex(req, "addr", 0);
  const uint32_t len = static_cast<uint32_t>(clamp(dbg_json_int(req, "len", 1), 1, 128));
  // The number stored in the entry is not compared here; being within the ring's current span is
  // enough.
  const FrameHistoryEntry* e = held_entry(f, false);
  if (!e) return dbg_reply_error(id, "frame not in buffer");
  for (int r = 0; r < 4; ++r) {
    const uint32_t a = e->snap_addr[r];
    // A base of 0 marks a region as unused. The whole request must fit in one 128-byte region:
    // with a base of 0x1000, address 0x1070 and length 16 end exactly at 0x1080 and pass, while
    // length 17 does not. The sums are 64-bit so that addresses near the top of the range cannot
    // wrap.
    if (a == 0 || addr < a || static_cast<uint64_t>(addr) + len > static_cast<uint64_t>(a) + 128) continue;
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint32_t i = 0; i < len; ++i) {
      const uint8_t b = e->snap[r][addr - a + i];
      // The high nibble goes first, so byte 0x3A becomes "3a".
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    ordered_json j = dbg_ok(id);
    j["frame"] = f;
    j["addr"] = dbg_hex32(addr);
    j["len"] = len;
    j["hex"] = hex;
    return dbg_reply_json(j);
  }
  dbg_reply_error(id, "address not in any snapshot region for this frame");
}

// The slot picks one of the four regions that dbg_cmd_read_frame_ram searches. The reply echoes
// the requested address; dbg_cmd_get_snapshots shows the stored one.
void dbg_cmd_set_snapshot(int id, const char* req) {
  const int32_t slot = dbg_json_int(req, "slot", -1);
  if (slot < 0 || slot > 3) return dbg_reply_error(id, "invalid slot (0-3)");
  if (!has(req, "addr")) return dbg_reply_error(id, "missing addr");
  const uint32_t addr = dbg_json_hex(req, "addr", 0);
  frame_history_set_snapshot(slot, addr);
  ordered_json j = dbg_ok(id);
  j["slot"] = slot;
  j["addr"] = dbg_hex32(addr);
  dbg_reply_json(j);
}

void dbg_cmd_get_snapshots(int id, const char*) {
  ordered_json slots = ordered_json::array();
  for (int i = 0; i < 4; ++i)
    slots.push_back({{"slot", i}, {"addr", dbg_hex32(g_snapshot_addr[i])}, {"active", g_snapshot_active[i]}});
  ordered_json j = dbg_ok(id);
  j["snapshots"] = slots;
  dbg_reply_json(j);
}

// ---- freeze_check: the dispatcher, interrupt and serial-port state at once ----

void dbg_cmd_freeze_check(int id, const char* req) {
  // The window is only clamped and echoed back; it does not change what is collected.
  const int32_t window = std::clamp(dbg_json_int(req, "window", 256), 1, 65536);
  auto hex16 = [](uint32_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%04X", v & 0xFFFFu);
    return std::string(b);
  };
  uint64_t checks = 0, hold_left = 0, entries = 0, refusals = 0;
  uint32_t swint_visits = 0;
  int32_t in_context = 0;
  safepoint_stats(&checks, &swint_visits, &in_context, &hold_left, &entries, &refusals);
  int32_t irq_pending = 0, irq_countdown = 0, card_active = 0;
  uint16_t stat = 0, ctrl = 0;
  sio_get_status_block(&irq_pending, &irq_countdown, &stat, &ctrl, &card_active);
  const SliceDiagCounters slices = slice_diag_counters();
  const PreciseSliceDiag& slice = g_precise_slice_diag;
  // The call hands back the ring and its next position, but only the returned total goes into the
  // reply.
  const SioIrqTraceEntry* ring = nullptr;
  uint32_t next = 0;
  const uint64_t sio_irq_total = sio_irq_trace_get(&ring, &next);
  // Without a CPU context the status register reads as 0, which makes "nestgate_iec" 0 as well.
  const uint32_t sr = g_dbg_cpu_context ? g_dbg_cpu_context->cop0[COP0_SR] : 0;

  ordered_json j = dbg_ok(id);
  j["current_func"] = dbg_hex32(g_current_func);
  j["last_store_pc"] = dbg_hex32(g_last_store_pc);
  j["total_checks"] = checks;
  // This key carries the swint_visits value from safepoint_stats, not a counter of its own.
  j["dispatch_count"] = swint_visits;
  j["in_exception"] = in_context;
  j["post_exception_cooldown"] = hold_left;
  j["exception_entries"] = entries;
  j["exception_reentry_blocks"] = refusals;
  j["sio_irq_pending"] = irq_pending;
  j["sio_irq_countdown"] = irq_countdown;
  j["sio_stat"] = hex16(stat);
  j["sio_ctrl"] = hex16(ctrl);
  j["sio_card_active"] = card_active;
  j["i_stat"] = dbg_hex32(g_i_stat);
  j["i_mask"] = dbg_hex32(g_i_mask);
  j["async_rfe_resume_pc"] = dbg_hex32(g_async_rfe_resume_pc);
  j["dirty_safe_resume_pc"] = dbg_hex32(safepoint_latched_pc());
  // The resume is put back where the service returns, so none is ever
  // left pending between two guest blocks.
  j["async_rfe_set"] = 0;
  j["async_rfe_fire"] = g_async_rfe_fire;
  j["reach_dirty"] = g_reach_dirty;
  j["reach_traps"] = g_reach_traps;
  j["reach_async"] = g_reach_async;
  j["dirty_ram_blocks"] = g_dirty_ram_blocks;
  j["dirty_ram_insns"] = g_dirty_ram_insns;
  j["dirty_ram_aborts"] = g_dirty_ram_aborts;
  j["dirty_ram_guard_yields"] = g_dirty_guard_yields;
  j["slice_fired"] = slices.slice_fired;
  j["slice_irq_taken"] = slices.slice_irq_taken;
  j["slice_block"] = slice.slice_block;
  j["slice_first_pc"] = dbg_hex32(slice.slice_first_pc);
  j["slice_first_insn"] = dbg_hex32(slice.slice_first_insn);
  j["slice_committed"] = slice.slice_committed;
  j["slice_istat"] = dbg_hex32(slice.slice_istat);
  j["slice_imask"] = dbg_hex32(slice.slice_imask);
  j["slice_sr"] = dbg_hex32(slice.slice_sr);
  j["slice_entry_deliverable"] = slice.slice_entry_deliverable;
  j["fn_entry_total"] = 0;
  j["sio_irq_total"] = sio_irq_total;
  j["sio_byte_seq"] = sio_activity_seq();
  j["mc_max_state"] = sio_get_mc_max_state();
  j["mc_aborts"] = sio_get_mc_aborts();
  j["mc_read_done"] = sio_get_mc_read_done();
  j["tx_writes"] = sio_get_tx_writes();
  j["psx_cycle_count"] = cycle_now();
  j["frame_count"] = g_frame_counter;
  j["paused"] = 0;
  j["step_count"] = 0;
  j["run_to"] = 0;
  j["client_connected"] = 0;
  j["window"] = window;
  j["recent_func_min"] = 0;
  j["recent_func_max"] = 0;
  j["recent_total"] = 0;
  j["pczero_count"] = g_pczero.count;
  j["pczero_addr"] = dbg_hex32(g_pczero.addr);
  j["pczero_ra"] = dbg_hex32(g_pczero.ra);
  j["pczero_in_exc"] = g_pczero.in_exc;
  j["pczero_async_rfe"] = g_pczero.async_rfe;
  j["pczero_dirty_safe"] = dbg_hex32(g_pczero.dirty_safe);
  j["nestgate_depth"] = g_irq_nesting;
  j["nestgate_rfepend"] = g_rfe_seen;
  j["nestgate_escreason"] = g_exc_escape_code;
  // Bit 0 of the status register is the processor's current interrupt enable.
  j["nestgate_iec"] = sr & 1;
  j["hist"] = ordered_json::array();
  dbg_reply_json(j);
}
