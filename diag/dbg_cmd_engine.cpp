// Debug commands of the execution engine: dispatch statistics and logs, the
// function-entry trace, the changed-code executor's latest records and its
// watches, the lockstep comparison, boundary probes, idle skipping, data-shard
// replay and the vsync-poll shortcut, and the snapshot safety state.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/boundary_probes.h"
#include "core/data_shards.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/exec_links.h"
#include "core/fntrace.h"
#include "core/idle_skip.h"
#include "core/interp.h"
#include "core/pages.h"
#include "core/verify_journal.h"
#include "core/vsync_hle.h"
#include "diag/dbg_commands.h"
#include "diag/dbg_hooks.h"
#include "diag/dbg_paths.h"
#include "diag/dbg_rows.h"
#include "diag/dbg_server.h"
#include "gpu/ws_engine.h"
#include "core/hooks/mod_services.h"

using nlohmann::ordered_json;

namespace {

// Indexed by MIPS register number, so the order is fixed: entry 4 is a0, entry 29 is sp and entry
// 31 is ra. regs_object pairs entry i with regs[i], and a moved name would mislabel the values
// after it.
const char* const kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                   "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                   "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

constexpr uint32_t kFnRing = 262144;

// Settings and captured values behind the filter, gate, freeze and watch commands. The type and
// its one instance are local to this file, so other code reaches them through the handlers below.
// The initial values matter, because dbg_engine_reset returns to them.
struct EngineState {
  uint8_t filter_active = 0;
  // The bounds start as the full address range, so switching the filter on without giving bounds
  // covers everything rather than nothing.
  uint32_t filter_lo = 0, filter_hi = 0xFFFFFFFF;
  uint32_t gate_lo = 0, gate_hi = 0;
  uint32_t freeze_addr = 0, freeze_nth = 1, freeze_count = 0, freeze_on_target = 0;
  int32_t frozen = 0;
  struct {
    uint32_t valid, pc, insn, tcb, target, regs[32];
  } snapshot{};
  // There is no armed flag here: the watch counts as armed while lo < hi, so the zeroed state is
  // disarmed.
  struct {
    uint32_t lo, hi, excl, valid, pc, insn, s3_old, s3_new, call_target, frame;
  } s3{};
  struct {
    uint32_t watch, valid, load_pc, insn, before_ra, src_addr, regs[32];
  } ra{};
};
EngineState g_engine;

// Tells an absent member from one given as 0, which the default value of dbg_json_hex or
// dbg_json_int cannot do. The handlers use it to leave a setting alone when the request does not
// name it.
bool has(const char* req, const char* name) {
  std::string t;
  return dbg_json_text(req, name, &t);
}

// Reads a sequence number, which may not fit the 32 bits of dbg_json_int. The text must begin with
// a digit, so "-1" or " 5" gives def instead of a wrapped or guessed value. Base 0 follows the
// prefix: "0x10" is 16, "010" is 8 and "10" is 10.
uint64_t u64_arg(const char* req, const char* name, uint64_t def) {
  std::string t;
  if (!dbg_json_text(req, name, &t) || t.empty() || !(t[0] >= '0' && t[0] <= '9')) return def;
  return std::strtoull(t.c_str(), nullptr, 0);
}

// Taking a reference to an array of exactly 32 makes the compiler refuse any other length, so the
// loop cannot run past the end. ordered_json keeps insertion order, so the reply lists the
// registers by number.
ordered_json regs_object(const uint32_t (&regs)[32]) {
  ordered_json r = ordered_json::object();
  for (int i = 0; i < 32; ++i) r[kRegNames[i]] = dbg_hex32(regs[i]);
  return r;
}

// A status text written by a neighbour, its members continuing the reply.
template <typename Fill>
void splice_status(int id, const char* member, size_t size, Fill fill) {
  // The buffer starts zeroed and strnlen is capped at its size, so the text has a bounded length
  // even if fill leaves no terminator.
  std::vector<char> buf(size, '\0');
  // The return value serves as a sign that something was written; the length is measured from the
  // buffer itself, so a count larger than the buffer does no harm.
  const int n = fill(buf.data(), static_cast<int>(size));
  // The last argument turns parse exceptions off: malformed or empty text yields a discarded
  // value, which the branches below test for.
  const ordered_json parsed =
      ordered_json::parse(buf.data(), buf.data() + (n > 0 ? strnlen(buf.data(), size) : 0), nullptr, false);
  ordered_json j = dbg_ok(id);
  // With a member name the whole status hangs under that one key. Text that does not parse is
  // still delivered, as a plain string, so the client sees what was written.
  if (member) {
    j[member] = parsed.is_discarded() ? ordered_json(std::string(buf.data(), strnlen(buf.data(), size))) : parsed;
  } else if (parsed.is_object()) {
    // Members are merged beside those from dbg_ok; a key already present in j is overwritten, not
    // repeated.
    for (const auto& [k, v] : parsed.items()) j[k] = v;
  } else {
    // Members without their braces: read them as an object.
    const ordered_json wrapped = ordered_json::parse("{" + std::string(buf.data(), strnlen(buf.data(), size)) + "}",
                                                     nullptr, false);
    // Text such as "a":1,"b":2 fails the first parse but reads as an object once braces surround
    // it. If this fails as well, the reply carries just what dbg_ok put there.
    if (wrapped.is_object())
      for (const auto& [k, v] : wrapped.items()) j[k] = v;
  }
  dbg_reply_json(j);
}

}  // namespace

// Puts the filter, gate, freeze and both register watches back to their initial values in one
// assignment. The break range and the call/return watch live in g_dirty_break and g_callret_watch,
// so they keep their state.
void dbg_engine_reset() { g_engine = EngineState{}; }

// The start-up arming: PSX_FNTRACE_ARM's targets and PSX_FN_FILTER's bounds
// ("lo-hi", "lo,hi", "lo:hi" or "lo;hi", blanks allowed around the separator).
void dbg_engine_arm_from_env() {
  // Runs before the filter variable is looked at, because the early returns below would otherwise
  // skip it whenever PSX_FN_FILTER is absent or malformed.
  fntrace_env_parse("PSX_FNTRACE_ARM");
  const char* v = std::getenv("PSX_FN_FILTER");
  if (!v || !*v) return;
  char* end = nullptr;
  // Base 0 accepts hex, octal and decimal. For "0x80010000-0x80020000" the conversion stops at the
  // dash, leaving end on the separator; end == v means no number was found.
  const unsigned long lo = std::strtoul(v, &end, 0);
  if (end == v) return;
  while (*end == ' ' || *end == '\t') ++end;
  // Also catches a lone number, since the terminating zero is not one of the separators.
  if (*end != ',' && *end != '-' && *end != ':' && *end != ';') return;
  const char* rest = end + 1;
  while (*rest == ' ' || *rest == '\t') ++rest;
  char* after = nullptr;
  const unsigned long hi = std::strtoul(rest, &after, 0);
  // Nothing has been stored up to here, so a missing upper bound or an empty or reversed range
  // leaves the filter as it was, with no half-applied bounds.
  if (after == rest || hi <= lo) return;
  g_engine.filter_lo = static_cast<uint32_t>(lo);
  g_engine.filter_hi = static_cast<uint32_t>(hi);
  g_engine.filter_active = 1;
}

void dbg_cmd_dispatch_stats(int id, const char*) {
  ordered_json j = dbg_ok(id);
  j["static_hits"] = g_dispatch_static_hits;
  j["miss_total"] = unknown_dispatch_total();
  j["miss_unique"] = unknown_dispatch_distinct();
  j["segment_miss_total"] = segment_miss_total();
  j["segment_miss_unique"] = segment_miss_unique();
  dbg_reply_json(j);
}

// Answers in one of two forms: a positive tail returns that many of the latest records, oldest
// first, while a zero, negative or absent tail returns counts per target over what the ring holds.
void dbg_cmd_unknown_dispatch_log(int id, const char* req) {
  const int32_t tail = dbg_json_int(req, "tail", 0);
  const uint64_t total = unknown_dispatch_total();
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["unique"] = unknown_dispatch_distinct();
  if (tail > 0) {
    uint64_t n = static_cast<uint64_t>(tail);
    // A record can be read back while it is among the last 65536. With total 70000 and tail
    // 100000, n becomes 65536 and the loop runs from sequence 4464 to 69999.
    if (n > 65536) n = 65536;
    if (n > total) n = total;
    ordered_json entries = ordered_json::array();
    // Sequence numbers keep growing, while the ring is addressed by the remainder, so sequence
    // 70000 would land in slot 4464. The bound is the total read at the top, which keeps the reply
    // consistent with its own "total".
    for (uint64_t s = total - n; s < total; ++s) {
      UnknownDispatchEntry e{};
      unknown_dispatch_entry(&e, static_cast<uint32_t>(s % 65536));
      entries.push_back({{"seq", e.seq},
                         {"addr", dbg_hex32(e.addr)},
                         {"phys", dbg_hex32(e.phys)},
                         {"ra", dbg_hex32(e.ra)},
                         {"a0", dbg_hex32(e.a0)},
                         {"a1", dbg_hex32(e.a1)},
                         {"frame", e.frame}});
    }
    j["tail"] = n;
    j["entries"] = entries;
    return dbg_reply_json(j);
  }
  // The summary counts the distinct targets the ring still holds, most first.
  std::vector<std::pair<uint32_t, uint64_t>> rows;
  const uint64_t held = total < 65536 ? total : 65536;
  for (uint64_t s = total - held; s < total; ++s) {
    UnknownDispatchEntry e{};
    unknown_dispatch_entry(&e, static_cast<uint32_t>(s % 65536));
    bool found = false;
    // Linear search over the rows gathered so far. Its cost grows with records times distinct
    // targets, up to 65536 by 4096 comparisons, which is the price of calling this with a full and
    // varied ring.
    for (auto& r : rows)
      if (r.first == e.phys) {
        ++r.second;
        found = true;
        break;
      }
    // Once 4096 distinct targets are listed, further new ones are dropped, while targets already
    // listed go on counting. "unique" comes from its own counter and so can exceed the number of
    // rows.
    if (!found && rows.size() < 4096) rows.push_back({e.phys, 1});
  }
  // The stable sort leaves targets with equal counts in the order they were first met, which is
  // oldest first, so repeated requests on the same ring give the same list.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  ordered_json summary = ordered_json::array();
  // Cut after sorting, so the 200 rows sent are the most frequent ones.
  for (size_t i = 0; i < rows.size() && i < 200; ++i)
    summary.push_back({{"phys", dbg_hex32(rows[i].first)}, {"count", rows[i].second}});
  j["summary"] = summary;
  dbg_reply_json(j);
}

// Same two forms as the unknown-dispatch log, except that here the grouping and counting happen
// inside segment_miss_summary and not in the handler.
void dbg_cmd_segment_misses(int id, const char* req) {
  const int32_t tail = dbg_json_int(req, "tail", 0);
  const uint64_t total = segment_miss_total();
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["unique"] = segment_miss_unique();
  if (tail <= 0) {
    // Four parallel arrays: index i describes one row in each. Their length must match the limit
    // passed to segment_miss_summary, or it could write past the end.
    std::vector<uint32_t> pcs(200), homes(200), kinds(200);
    std::vector<uint64_t> counts(200);
    const uint32_t n = segment_miss_summary(pcs.data(), homes.data(), counts.data(), kinds.data(), 200);
    ordered_json summary = ordered_json::array();
    // The second test keeps the reads inside the arrays even if the returned number is larger than
    // the limit that was passed.
    for (uint32_t i = 0; i < n && i < 200; ++i)
      summary.push_back({{"pc", dbg_hex32(pcs[i])},
                         {"home", dbg_hex32(homes[i])},
                         {"count", counts[i]},
                         {"kind", segment_owner_name(kinds[i])}});
    j["summary"] = summary;
    return dbg_reply_json(j);
  }
  uint64_t n = static_cast<uint64_t>(tail);
  if (n > total) n = total;
  // With total 5000 and tail 9000, n falls to 5000 and then to 4096, so sequences 904 to 4999 are
  // returned, oldest first.
  if (n > 4096) n = 4096;
  ordered_json entries = ordered_json::array();
  for (uint64_t s = total - n; s < total; ++s) {
    SegmentMissRecord r{};
    // Passes the sequence number itself, where the unknown-dispatch log passes a slot already
    // reduced to the ring size.
    segment_miss_entry_get(&r, static_cast<uint32_t>(s));
    entries.push_back({{"seq", s},
                       {"pc", dbg_hex32(r.pc)},
                       {"home", dbg_hex32(r.home)},
                       {"ra", dbg_hex32(r.ra)},
                       {"sp", dbg_hex32(r.sp)},
                       {"frame", r.frame},
                       {"kind", segment_owner_name(r.kind)}});
  }
  j["tail"] = n;
  j["entries"] = entries;
  dbg_reply_json(j);
}

void dbg_cmd_dispatch_check(int id, const char* req) {
  std::string t;
  // Base 0 takes the number's form from its prefix, so hex needs 0x here. Absent or non-numeric
  // text gives 0.
  const uint32_t addr =
      dbg_json_text(req, "addr", &t) ? static_cast<uint32_t>(std::strtoul(t.c_str(), nullptr, 0)) : 0;
  ordered_json j = dbg_ok(id);
  j["addr"] = dbg_hex32(addr);
  j["found"] = addr == 0;
  j["total"] = 0;
  dbg_reply_json(j);
}

void dbg_cmd_fntrace_arm(int id, const char* req) {
  // An explicit 0 clears the whole list, so a request without the member must be refused;
  // otherwise a forgotten argument would disarm everything.
  if (!has(req, "target")) return dbg_reply_error(id, "missing target");
  const uint32_t target = dbg_json_hex(req, "target", 0);
  if (target == 0) {
    fntrace_arm_reset();
    return dbg_reply_ok(id);
  }
  fntrace_arm_add(static_cast<int32_t>(target));
  ordered_json j = dbg_ok(id);
  j["target"] = dbg_hex32(target);
  // Counted after the add, so the reply shows the list as it now stands.
  j["armed"] = fntrace_armed_count();
  dbg_reply_json(j);
}

void dbg_cmd_fntrace_arm_clear(int id, const char*) {
  fntrace_arm_reset();
  dbg_reply_ok(id);
}

void dbg_cmd_fntrace_armed(int id, const char*) {
  ordered_json targets = ordered_json::array();
  const int n = fntrace_armed_count();
  for (int i = 0; i < n; ++i) targets.push_back(dbg_hex32(fntrace_armed_at(i)));
  ordered_json j = dbg_ok(id);
  j["count"] = n;
  j["targets"] = targets;
  dbg_reply_json(j);
}

void dbg_cmd_fntrace_clear(int id, const char*) {
  fntrace_seq_reset();
  dbg_reply_ok(id);
}

// Lists trace entries whose pc lies in the target range. With seq_lo or seq_hi it walks forward
// through that window; without them it walks back from the newest entry, so the order of "entries"
// depends on the request.
void dbg_cmd_fntrace_dump(int id, const char* req) {
  const uint32_t tlo = dbg_json_hex(req, "target_lo", 0), thi = dbg_json_hex(req, "target_hi", 0xFFFFFFFF);
  int32_t count = dbg_json_int(req, "count", 256);
  // Keeps count between 1 and the ring size; zero and negative values become 1.
  count = count < 1 ? 1 : count > static_cast<int32_t>(FNTRACE_RING) ? static_cast<int32_t>(FNTRACE_RING) : count;
  const uint64_t total = g_fntrace_seq;
  // Until the ring has filled once, just the total written entries exist; after that, the older
  // ones have been overwritten.
  const uint64_t available = total < FNTRACE_RING ? total : FNTRACE_RING;
  const bool window = has(req, "seq_lo") || has(req, "seq_hi");
  uint64_t start = 0, end = 0;
  if (window) {
    const uint64_t lo = u64_arg(req, "seq_lo", 0), hi = u64_arg(req, "seq_hi", 0);
    // A seq_hi that is absent, 0 or beyond the newest entry means up to the newest. The bound is
    // exclusive.
    end = hi > 0 && hi <= total ? hi : total;
    // Raises the start to the oldest entry still held. With total 1000 and 600 available, seq_lo
    // 100 becomes 400, while seq_lo 700 stays.
    start = lo > total - available ? lo : total - available;
    // A seq_lo beyond the end gives an empty window: with total 1000, seq_lo 1500 becomes 1000,
    // equal to end.
    if (start > end) start = end;
  }
  ordered_json entries = ordered_json::array();
  // Counts entries that pass the range test, so filtered ones do not use up count and the walk
  // continues until enough match or the entries run out.
  int emitted = 0;
  auto emit = [&](uint64_t s) {
    const FnTraceEntry9 e = fntrace_ring_at(s);
    // The range is half-open: target_lo is included and target_hi is not. To pick one function at
    // X, pass X and X+1.
    if (e.pc < tlo || e.pc >= thi) return;
    entries.push_back({{"seq", s},
                       {"target", dbg_hex32(e.pc)},
                       {"ra", dbg_hex32(e.ra)},
                       {"a0", dbg_hex32(e.a0)},
                       {"a1", dbg_hex32(e.a1)},
                       {"a2", dbg_hex32(e.a2)},
                       {"a3", dbg_hex32(e.a3)},
                       {"s3", dbg_hex32(e.s3)},
                       {"sp", dbg_hex32(e.sp)},
                       {"frame", e.frame}});
    ++emitted;
  };
  if (window) {
    for (uint64_t s = start; s < end && emitted < count; ++s) emit(s);
  } else {
    // The limit on k stops at the oldest held entry and keeps total - 1 - k from wrapping below
    // zero when the ring is empty.
    for (uint64_t k = 0; k < available && emitted < count; ++k) emit(total - 1 - k);
  }
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["available"] = available;
  // Both bounds are computed for a window request; in the newest-first form they stay 0 and do not
  // describe what was listed.
  j["seq_lo"] = start;
  j["seq_hi"] = end;
  j["target_lo"] = dbg_hex32(tlo);
  j["target_hi"] = dbg_hex32(thi);
  j["armed"] = fntrace_armed_count();
  j["entries"] = entries;
  j["emitted"] = emitted;
  dbg_reply_json(j);
}

// A bound that is not given keeps its earlier value, and the filter becomes active in either case.
// A request with no bounds therefore resumes the last range.
void dbg_cmd_fn_filter(int id, const char* req) {
  if (has(req, "lo")) g_engine.filter_lo = dbg_json_hex(req, "lo", 0);
  if (has(req, "hi")) g_engine.filter_hi = dbg_json_hex(req, "hi", 0xFFFFFFFF);
  g_engine.filter_active = 1;
  ordered_json j = dbg_ok(id);
  j["lo"] = dbg_hex32(g_engine.filter_lo);
  j["hi"] = dbg_hex32(g_engine.filter_hi);
  j["active"] = 1;
  dbg_reply_json(j);
}

void dbg_cmd_fn_disable(int id, const char*) {
  // The bounds stay, so fn_filter without arguments brings the same range back.
  g_engine.filter_active = 0;
  ordered_json j = dbg_ok(id);
  j["active"] = 0;
  dbg_reply_json(j);
}

// The function-entry and function-exit rings hold nothing: there is nothing to zero.
void dbg_cmd_fn_clear(int id, const char*) { dbg_reply_ok(id); }

void dbg_cmd_fn_stats(int id, const char*) {
  ordered_json j = dbg_ok(id);
  for (const char* k : {"entry_total", "exit_total", "stack_top", "unmatched_returns", "stack_overflows", "tail_calls"})
    j[k] = 0;
  j["entry_capacity"] = kFnRing;
  j["exit_capacity"] = kFnRing;
  j["filter_lo"] = dbg_hex32(g_engine.filter_lo);
  j["filter_hi"] = dbg_hex32(g_engine.filter_hi);
  j["active"] = g_engine.filter_active;
  for (const char* k : {"direct_seen", "direct_no_cpu", "direct_filtered"}) j[k] = 0;
  dbg_reply_json(j);
}

void dbg_cmd_fn_entry_dump(int id, const char* req) {
  ordered_json j = dbg_ok(id);
  j["total"] = 0;
  j["oldest"] = 0;
  // Echoes the requested start, so the client can match the empty window to its request.
  j["seq_lo"] = u64_arg(req, "seq_lo", 0);
  j["seq_hi"] = 0;
  j["entries"] = ordered_json::array();
  j["emitted"] = 0;
  dbg_reply_json(j);
}

// The latest-record logs of the changed-code executor: nothing records into
// them, so each reports an empty window over the filters it was given.
namespace {
// The two names serve both as the request members to read and as the reply members to write, so
// each command keeps its own spelling. "changed_only" appears just for the instruction log,
// reduced to 0 or 1.
void latest_log(int id, const char* req, const char* lo_name, const char* hi_name, bool changed) {
  ordered_json j = dbg_ok(id);
  j["total"] = 0;
  j["available"] = 0;
  j[lo_name] = dbg_hex32(dbg_json_hex(req, lo_name, 0));
  j[hi_name] = dbg_hex32(dbg_json_hex(req, hi_name, 0xFFFFFFFF));
  if (changed) j["changed_only"] = dbg_json_int(req, "changed_only", 0) != 0 ? 1 : 0;
  j["entries"] = ordered_json::array();
  j["emitted"] = 0;
  dbg_reply_json(j);
}
void latest_file(int id, const char* req, const char* def) {
  std::string path;
  dbg_json_path(req, "path", def, &path);
  // The cut happens before the write, and the reply's "file" repeats the cut path, so it names the
  // file really written.
  if (path.size() > 511) path.resize(511);
  static const char kEmpty[] = "[]\n";
  // sizeof counts the terminating zero, so one is taken off and the file holds the 3 bytes of an
  // empty JSON list. A refused path is reported in its own words; other failures become "open
  // failed".
  if (const char* err = dbg_debug_file_write(path, kEmpty, sizeof kEmpty - 1))
    return dbg_reply_error(id, err == DBG_PATH_REFUSED ? err : "open failed");
  ordered_json j = dbg_ok(id);
  j["file"] = path;
  j["entries"] = 0;
  dbg_reply_json(j);
}
}  // namespace

void dbg_cmd_dirty_block_log(int id, const char* req) { latest_log(id, req, "target_lo", "target_hi", false); }
void dbg_cmd_dirty_flow_log(int id, const char* req) { latest_log(id, req, "target_lo", "target_hi", false); }
// Instructions are selected by their own address, hence pc_lo and pc_hi, where blocks and flows
// use target_lo and target_hi.
void dbg_cmd_dirty_insn_log(int id, const char* req) { latest_log(id, req, "pc_lo", "pc_hi", true); }
void dbg_cmd_dirty_block_dump_file(int id, const char* req) { latest_file(id, req, "dirty_block_log.json"); }
void dbg_cmd_dirty_insn_dump_file(int id, const char* req) { latest_file(id, req, "dirty_insn_log.json"); }

// Each bound is replaced on its own, and a request without either simply reports the gate.
void dbg_cmd_dirty_insn_gate(int id, const char* req) {
  if (has(req, "lo")) g_engine.gate_lo = dbg_json_hex(req, "lo", 0);
  if (has(req, "hi")) g_engine.gate_hi = dbg_json_hex(req, "hi", 0);
  ordered_json j = dbg_ok(id);
  j["gate_lo"] = dbg_hex32(g_engine.gate_lo);
  j["gate_hi"] = dbg_hex32(g_engine.gate_hi);
  dbg_reply_json(j);
}

// The checks come before the state is touched, so a refused request leaves an earlier range armed
// with its hits intact.
void dbg_cmd_dirty_break_range(int id, const char* req) {
  if (!has(req, "lo")) return dbg_reply_error(id, "missing lo");
  if (!has(req, "hi")) return dbg_reply_error(id, "missing hi");
  const uint32_t lo = dbg_json_hex(req, "lo", 0), hi = dbg_json_hex(req, "hi", 0);
  if (lo >= hi) return dbg_reply_error(id, "invalid range");
  // Clears the hit count and the registers captured for the previous range, so the state command
  // cannot show them under the new bounds. The armed flag goes in last, once both bounds are in
  // place.
  g_dirty_break = DirtyBreakState{};
  g_dirty_break.lo = lo;
  g_dirty_break.hi = hi;
  g_dirty_break.armed = 1;
  ordered_json j = dbg_ok(id);
  j["active"] = true;
  j["lo"] = dbg_hex32(lo);
  j["hi"] = dbg_hex32(hi);
  dbg_reply_json(j);
}

void dbg_cmd_dirty_break_clear(int id, const char*) {
  // Drops just the flag: the range, hit count and last captured registers remain readable through
  // the state command until a new range is armed.
  g_dirty_break.armed = 0;
  dbg_reply_ok(id);
}

void dbg_cmd_dirty_break_state(int id, const char*) {
  const DirtyBreakState& d = g_dirty_break;
  ordered_json j = dbg_ok(id);
  j["active"] = d.armed != 0;
  j["lo"] = dbg_hex32(d.lo);
  j["hi"] = dbg_hex32(d.hi);
  j["hits"] = d.hits;
  j["target"] = dbg_hex32(d.target);
  j["ra"] = dbg_hex32(d.ra);
  j["a0"] = dbg_hex32(d.a0);
  j["a1"] = dbg_hex32(d.a1);
  j["a2"] = dbg_hex32(d.a2);
  j["a3"] = dbg_hex32(d.a3);
  j["sp"] = dbg_hex32(d.sp);
  j["frame"] = d.frame;
  j["paused"] = false;
  dbg_reply_json(j);
}

void dbg_cmd_insn_freeze(int id, const char* req) {
  // The mask strips the segment bits, so 0x80010000 and 0xA0010000 both become 0x00010000 and name
  // the same physical address.
  if (has(req, "addr")) g_engine.freeze_addr = dbg_json_hex(req, "addr", 0) & 0x1FFFFFFF;
  // Unlike the address, nth does not persist: leaving it out sets it back to 1. The count and the
  // frozen flag restart as well, even when the address is unchanged.
  g_engine.freeze_nth = static_cast<uint32_t>(dbg_json_int(req, "nth", 1));
  g_engine.freeze_count = 0;
  g_engine.frozen = 0;
  ordered_json j = dbg_ok(id);
  j["freeze_addr"] = dbg_hex32(g_engine.freeze_addr);
  j["nth"] = g_engine.freeze_nth;
  dbg_reply_json(j);
}

void dbg_cmd_insn_freeze_status(int id, const char*) {
  ordered_json j = dbg_ok(id);
  j["freeze_addr"] = dbg_hex32(g_engine.freeze_addr);
  j["nth"] = g_engine.freeze_nth;
  j["count"] = g_engine.freeze_count;
  j["frozen"] = g_engine.frozen;
  j["insn_log_seq"] = 0;
  dbg_reply_json(j);
}

void dbg_cmd_insn_freeze_target(int id, const char* req) {
  // Stored as given, without the segment mask applied to freeze_addr, so the upper address bits
  // count here.
  if (has(req, "target")) g_engine.freeze_on_target = dbg_json_hex(req, "target", 0);
  g_engine.frozen = 0;
  // Marks the earlier snapshot as stale without erasing it. A reader must look at "valid" before
  // using the pc and registers, which may still be old.
  g_engine.snapshot.valid = 0;
  ordered_json j = dbg_ok(id);
  j["freeze_on_target"] = dbg_hex32(g_engine.freeze_on_target);
  dbg_reply_json(j);
}

void dbg_cmd_insn_freeze_snapshot(int id, const char*) {
  const auto& s = g_engine.snapshot;
  ordered_json j = dbg_ok(id);
  j["valid"] = s.valid;
  j["pc"] = dbg_hex32(s.pc);
  j["insn"] = dbg_hex32(s.insn);
  j["tcb"] = dbg_hex32(s.tcb);
  j["target"] = dbg_hex32(s.target);
  j["regs"] = regs_object(s.regs);
  dbg_reply_json(j);
}

void dbg_cmd_s3_smear_watch(int id, const char* req) {
  auto& w = g_engine.s3;
  // Only lo decides whether this is a change: hi and excl sent without it are ignored, and the
  // request just reports. Sending lo alone sets hi to 0, which disarms the watch.
  if (has(req, "lo")) {
    w.lo = dbg_json_hex(req, "lo", 0);
    w.hi = dbg_json_hex(req, "hi", 0);
    w.excl = dbg_json_hex(req, "excl", 0);
    // Invalidates the previous capture; its pc, s3 values and frame still appear in the reply, so
    // they mean something only while "valid" is nonzero.
    w.valid = 0;
  }
  ordered_json j = dbg_ok(id);
  j["armed"] = w.lo < w.hi;
  j["lo"] = dbg_hex32(w.lo);
  j["hi"] = dbg_hex32(w.hi);
  j["excl"] = dbg_hex32(w.excl);
  j["valid"] = w.valid;
  j["pc"] = dbg_hex32(w.pc);
  j["insn"] = dbg_hex32(w.insn);
  j["s3_old"] = dbg_hex32(w.s3_old);
  j["s3_new"] = dbg_hex32(w.s3_new);
  j["call_target"] = dbg_hex32(w.call_target);
  j["frame"] = w.frame;
  dbg_reply_json(j);
}

void dbg_cmd_ra_load_watch(int id, const char* req) {
  auto& w = g_engine.ra;
  // Naming a value, even 0, starts a new watch and invalidates the last capture; without it the
  // request is a plain query.
  if (has(req, "value")) {
    w.watch = dbg_json_hex(req, "value", 0);
    w.valid = 0;
  }
  ordered_json j = dbg_ok(id);
  j["watch"] = dbg_hex32(w.watch);
  j["valid"] = w.valid;
  j["load_pc"] = dbg_hex32(w.load_pc);
  j["insn"] = dbg_hex32(w.insn);
  j["before_ra"] = dbg_hex32(w.before_ra);
  j["src_addr"] = dbg_hex32(w.src_addr);
  j["regs"] = regs_object(w.regs);
  dbg_reply_json(j);
}

// Chooses in a fixed order: disarm, then arm when both bounds are given, then the lone-lo cases,
// and otherwise the recorded calls. A lone hi changes nothing and gets the records.
void dbg_cmd_callret_watch(int id, const char* req) {
  CallRetWatch& w = g_callret_watch;
  // Holds w by reference, so it prints the bounds as they are when called: after a disarm they
  // show as zero, after arming they show the new window.
  const auto window = [&](ordered_json& j) {
    j["lo"] = dbg_hex32(w.lo);
    j["hi"] = dbg_hex32(w.hi);
  };
  const auto disarm = [&](const char* note) {
    w.lo = w.hi = 0;
    // The listing works out how many records exist from sequence, so zeroing it empties the list
    // without touching the ring.
    w.sequence = 0;
    ordered_json j = dbg_ok(id);
    j["armed"] = false;
    window(j);
    if (note) j["note"] = note;
    dbg_reply_json(j);
  };
  if (has(req, "disarm") && dbg_json_int(req, "disarm", 0) != 0) return disarm(nullptr);
  const bool lo_given = has(req, "lo"), hi_given = has(req, "hi");
  if (lo_given && hi_given) {
    w.lo = dbg_json_hex(req, "lo", 0);
    w.hi = dbg_json_hex(req, "hi", 0);
    // Restarting the sequence keeps calls recorded under the old window from being listed with the
    // new one.
    w.sequence = 0;
    ordered_json j = dbg_ok(id);
    window(j);
    j["armed"] = w.hi > w.lo;
    // An empty window is still stored and answered as a success, so the note is what tells the
    // client that nothing will be recorded.
    if (w.hi <= w.lo) j["note"] = "empty window (hi <= lo) - NOT recording";
    return dbg_reply_json(j);
  }
  if (lo_given) {
    if (dbg_json_hex(req, "lo", 0) == 0) return disarm("disarmed (legacy lo=0 spelling; prefer disarm=true)");
    // Built by hand because this error also reports the current window and a hint. The window and
    // its records are not changed.
    ordered_json j;
    j["id"] = id;
    j["ok"] = false;
    j["error"] = "lo without hi";
    j["armed"] = w.hi > w.lo;
    window(j);
    j["note"] = "pass BOTH lo and hi (hi > lo) to arm, or disarm=true to stop; window left unchanged";
    return dbg_reply_json(j);
  }
  // The ring holds 64 records. With total 100, sequences 36 to 99 are listed, oldest first, from
  // slots 36 to 63 and then 0 to 35.
  const uint64_t total = w.sequence, n = total < 64 ? total : 64;
  ordered_json entries = ordered_json::array();
  for (uint64_t s = total - n; s < total; ++s) {
    const CallRetWatchRecord& r = w.ring[s % 64];
    // The suffix _b marks a value before the call and _a one after it, so sp_b against sp_a shows
    // whether the stack pointer came back unchanged.
    entries.push_back({{"cyc", r.cycle},          {"f", r.frame},
                       {"pc", dbg_hex32(r.pc)},   {"tgt", dbg_hex32(r.target)},
                       {"path", r.path},          {"sp_b", dbg_hex32(r.sp_before)},
                       {"ra_b", dbg_hex32(r.ra_before)}, {"s0_b", dbg_hex32(r.s0_before)},
                       {"s3_b", dbg_hex32(r.s3_before)}, {"pc_a", dbg_hex32(r.pc_after)},
                       {"ra_a", dbg_hex32(r.ra_after)},  {"sp_a", dbg_hex32(r.sp_after)},
                       {"s0_a", dbg_hex32(r.s0_after)},  {"s3_a", dbg_hex32(r.s3_after)},
                       {"v0_a", dbg_hex32(r.v0_after)},  {"bail", r.bail},
                       {"rfe", r.rfe},            {"esc", r.esc},
                       {"in_exc", r.in_exc},      {"dstatic", r.dstatic},
                       {"dblocks", r.dblocks},    {"dexc", r.dexc},
                       {"last_func", dbg_hex32(r.last_func)}});
  }
  ordered_json j = dbg_ok(id);
  j["armed"] = w.hi > w.lo;
  window(j);
  j["total"] = total;
  j["entries"] = entries;
  dbg_reply_json(j);
}

void dbg_cmd_snapshot_status(int id, const char*) {
  // Read once and used for both "pc" and "safe", so the verdict belongs to the address shown
  // beside it.
  const uint32_t pc = safepoint_latched_pc();
  ordered_json j = dbg_ok(id);
  j["callback_active"] = mod_hook_running();
  j["host_call_depth"] = snapshot_block_depth();
  j["site"] = safepoint_kind();
  j["pc"] = dbg_hex32(pc);
  j["safe"] = safepoint_snapshot_allowed(pc);
  dbg_reply_json(j);
}

namespace {
void lockstep_common(int id, const char* req, bool func) {
  // -1 stands for not given, which leaves 0 usable as a real bound and as a way to turn
  // record_only off.
  const int32_t lo = dbg_json_int(req, "lo", -1), hi = dbg_json_int(req, "hi", -1);
  const int32_t record_only = dbg_json_int(req, "record_only", -1);
  // The window changes only when both bounds are present and not negative; a single one is
  // ignored. Setters run before the status is fetched, so the reply already reflects them.
  if (lo >= 0 && hi >= 0)
    (func ? lockstep_func_window_set : lockstep_window_set)(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi));
  if (record_only >= 0) (func ? lockstep_func_record_only_set : lockstep_record_only_set)(static_cast<uint32_t>(record_only));
  splice_status(id, func ? "lockstep_func" : "lockstep", func ? 8192 : 4096,
                [func](char* b, int n) { return func ? lockstep_func_json(b, n) : lockstep_json(b, n); });
}
}  // namespace

void dbg_cmd_lockstep(int id, const char* req) { lockstep_common(id, req, false); }
void dbg_cmd_lockstep_func(int id, const char* req) { lockstep_common(id, req, true); }

void dbg_cmd_xprobe(int id, const char*) {
  splice_status(id, "xprobe", 56000, [](char* b, int n) { return xprobe_json(b, n); });
}

void dbg_cmd_xprobe_arm(int id, const char* req) {
  // Omitted values read as 0 and are set as such, so each request replaces the three together;
  // there is no form that just queries them.
  const int32_t trip = dbg_json_int(req, "frame_trip", 0), kb = dbg_json_int(req, "stk_kb", 0),
                warm = dbg_json_int(req, "warmup", 0);
  xprobe_arm_set(trip, kb, warm);
  ordered_json j = dbg_ok(id);
  j["frame_trip"] = trip;
  j["stk_kb"] = kb;
  j["warmup"] = warm;
  dbg_reply_json(j);
}

void dbg_cmd_xprobe_watch(int id, const char* req) {
  std::string targets;
  // Without targets the current list is reported untouched. With them, the text goes on as one
  // string of at most 511 characters, and the tail of a longer list is lost.
  if (dbg_json_text(req, "targets", &targets)) {
    if (targets.size() > 511) targets.resize(511);
    xprobe_watch_list(targets.c_str());
  }
  ordered_json list = ordered_json::array();
  const int n = xprobe_watch_count();
  for (int i = 0; i < n; ++i) {
    uint32_t t = 0;
    // An index that yields no target is passed over, so "watching" can be shorter than "count".
    if (xprobe_watch_get(i, &t)) list.push_back(dbg_hex32(t));
  }
  ordered_json j = dbg_ok(id);
  j["count"] = n;
  j["watching"] = list;
  if (n == 0)
    j["note"] =
        "no targets watched - the xprobe watched dump will be empty regardless of what the game calls; pass "
        "targets=0x... to watch";
  dbg_reply_json(j);
}

void dbg_cmd_idle_skip(int id, const char* req) {
  const int32_t enable = dbg_json_int(req, "enable", -1);
  // Values other than 0 and 1 leave the switch alone, so a request without arguments is a query.
  if (enable == 0 || enable == 1) g_idle_skip_enabled = enable;
  ordered_json j = dbg_ok(id);
  // Compared as a signed number, so a stored -1 reports as 0 and not as enabled.
  j["enabled"] = static_cast<int32_t>(g_idle_skip_enabled) > 0 ? 1 : 0;
  // The counters are read one by one with relaxed ordering, so while the emulation runs they may
  // belong to slightly different moments.
  j["skips"] = g_idle_skips.load(std::memory_order_relaxed);
  j["cycles_skipped"] = g_idle_cycles_skipped.load(std::memory_order_relaxed);
  j["last_pc"] = dbg_hex32(g_idle_last_pc.load(std::memory_order_relaxed));
  j["last_quantum"] = g_idle_last_quantum.load(std::memory_order_relaxed);
  dbg_reply_json(j);
}

void dbg_cmd_data_shards(int id, const char* req) {
  const int32_t enable = dbg_json_int(req, "enable", -1);
  // Set before the status is built, so the merged reply shows the new setting.
  if (enable == 0 || enable == 1) g_data_shards_enabled = enable;
  splice_status(id, nullptr, 4096, [](char* b, int n) { return data_shards_json(b, n); });
}

void dbg_cmd_vsync_query_hle(int id, const char* req) {
  const int32_t enable = dbg_json_int(req, "enable", -1), horizon = dbg_json_int(req, "horizon", -1),
                extra = dbg_json_int(req, "extra", -1);
  // The three switches are independent: each changes when given as 0 or 1 and otherwise keeps its
  // value.
  if (enable == 0 || enable == 1) vsync_hle_enable_set(enable);
  if (horizon == 0 || horizon == 1) vsync_hle_horizon_set(horizon);
  if (extra == 0 || extra == 1) vsync_hle_extra_set(extra);
  splice_status(id, nullptr, 4096, [](char* b, int n) { return vsync_hle_json(b, n); });
}

void dbg_cmd_qorv_freshfix(int id, const char* req) {
  const int32_t on = dbg_json_int(req, "on", -1), validate = dbg_json_int(req, "validate", 0);
  // Applied before the validation below, so a request that does both validates under the new
  // setting.
  if (on >= 0) ws_set_freshfix(on);
  // Without validation the reply keeps total 0 and bad -1, which tells a client that no check was
  // made.
  int total = 0, bad = -1;
  if (validate > 0) total = ws_freshfix_validate(&bad);
  ordered_json j = dbg_ok(id);
  j["freshfix"] = ws_freshfix_enabled();
  j["last_refill_cols"] = ws_freshfix_refills();
  j["validate_total"] = total;
  j["validate_bad"] = bad;
  dbg_reply_json(j);
}

// Does nothing and answers nothing: the connection closes without data.
void dbg_cmd_synth_recurse(int, const char*) {}

// ---- the changed-code executor's statistics ----

namespace {

// The reply's budget (64 KiB): entries of the per-PC table are written while
// the text holds at most kPerPcBudget bytes, bitmap words while it holds at
// most kWordBudget.
constexpr size_t kPerPcBudget = 63487, kWordBudget = 65471;

// Measures by serialising the value, which is exact but costs a full dump. The stats command
// therefore does it once for the header and once per table entry, and adds fixed allowances for
// the rest.
size_t text_size(const ordered_json& v) { return v.dump().size(); }

// Words of one bitmap while the reply's text stays within the budget.
ordered_json bitmap_words(uint32_t (*word)(uint32_t), uint32_t count, size_t* used) {
  ordered_json list = ordered_json::array();
  for (uint32_t i = 0; i < count; ++i) {
    // Tested before each word, so the text can pass the limit by one word at most. used is shared
    // between successive bitmaps: once it is exhausted, the later ones come out empty.
    if (*used > kWordBudget) break;
    std::string w = dbg_hex32(word(i));
    *used += w.size() + 3;  // quotes and the comma
    // The size had to be taken first, since w is left without its text after the move.
    list.push_back(std::move(w));
  }
  return list;
}

}  // namespace

void dbg_cmd_dirty_ram_stats(int id, const char* req) {
  // Both bounds are reduced to physical addresses like the table's pcs, so 0x80010000 selects from
  // 0x00010000. The default upper bound becomes 0x1FFFFFFF, while 0xA0000000 becomes 0 and matches
  // nothing.
  const uint32_t lo = dbg_json_hex(req, "lo", 0) & 0x1FFFFFFFu;
  const uint32_t hi = dbg_json_hex(req, "hi", 0xFFFFFFFFu) & 0x1FFFFFFFu;
  const int32_t skip = dbg_json_int(req, "skip", 0);
  ordered_json j = dbg_ok(id);
  j["blocks_run"] = g_dirty_ram_blocks;
  j["insns_run"] = g_dirty_ram_insns;
  j["aborts"] = g_dirty_ram_aborts;
  j["guard_yields"] = g_dirty_guard_yields;
  j["native_handoffs"] = g_native_handoffs;
  j["dirty_bitmap"] = dbg_hex32(dirty_bitmap_first_word());
  // The 16 leaves room for the list's own name and brackets.
  size_t used = text_size(j) + 16;
  ordered_json per_pc = ordered_json::array();
  int32_t matching = 0, emitted = 0;
  // With no table allocated the loop ends at once and the list is empty. Entries come in slot
  // order, not sorted by hits or address.
  for (uint32_t i = 0; g_dirty_block_table && i < DIRTY_BLOCK_SLOTS; ++i) {
    const DirtyBlockEntry& e = g_dirty_block_table[i];
    const uint32_t phys = e.pc & 0x1FFFFFFFu;
    if (!e.pc || !e.hits || phys < lo || phys >= hi) continue;
    // The count rises before either limit is tested, so "per_pc_matching" covers the whole table
    // even after the reply is full. With 10 matches, skip 4 and room for 3, it reports 10
    // matching, 4 skipped and 3 emitted; the next request can pass skip 7.
    if (matching++ < skip || used > kPerPcBudget) continue;
    ordered_json o;
    o["pc"] = dbg_hex32(e.pc);
    o["hits"] = e.hits;
    o["insns"] = e.insns;
    o["entries"] = e.entries;
    o["occ_crc"] = dbg_hex32(e.occ_crc);
    o["occ_ok"] = e.occ_ok;
    o["ext_ra"] = dbg_hex32(e.ext_ra);
    used += text_size(o) + 1;
    per_pc.push_back(std::move(o));
    ++emitted;
  }
  j["per_pc"] = std::move(per_pc);
  j["per_pc_matching"] = matching;
  // Reports what was really skipped: a negative skip gives 0, and a skip of 50 with 10 matches
  // gives 10.
  j["per_pc_skipped"] = skip < 0 ? 0 : (matching < skip ? matching : skip);
  j["per_pc_emitted"] = emitted;
  // A fixed allowance for the counters just added, which avoids serialising the whole reply again.
  // The 260 further down does the same for the text_* members, so adding members there means
  // raising it.
  used += 80;
  const uint32_t words = ram_page_bitmap_words();
  j["dirty_bitmap_words"] = bitmap_words(ram_changed_pages_word, words, &used);
  TextMismatchRecord last{};
  // One call returns the total and fills in the latest mismatch, so the two are fetched together.
  const uint64_t mismatches = dirty_ram_stats_get(&last);
  j["text_native_blocked"] = text_native_blocked_count();
  j["text_diverged_pages"] = text_diverged_pages_count();
  j["text_exact_mismatches"] = mismatches;
  j["text_exact_last_range"] = dbg_hex32(last.range);
  j["text_exact_last_len"] = last.len;
  j["text_exact_last_mismatch"] = dbg_hex32(last.mismatch);
  j["text_exact_last_live"] = last.live;
  j["text_exact_last_ref"] = last.ref;
  used += 260;
  // The modified bitmap is written first and so has first claim on the remaining room; a client
  // should compare the number of words with the memory size before reading the lists as complete.
  j["text_modified_bitmap_words"] = bitmap_words(text_modified_bitmap_word, words, &used);
  j["text_diverged_bitmap_words"] = bitmap_words(text_diverged_bitmap_word, words, &used);
  dbg_reply_json(j);
}

void dbg_cmd_dirty_ram_unsupported(int id, const char*) {
  const InterpUnsupportedRecord& r = g_interp_unsupported;
  ordered_json j = dbg_ok(id);
  j["aborts"] = g_dirty_ram_aborts;
  j["midblock"] = r.midblock;
  j["entry"] = dbg_hex32(r.entry);
  j["entry_ra"] = dbg_hex32(r.entry_ra);
  j["entry_sp"] = dbg_hex32(r.entry_sp);
  j["entry_insns"] = r.entry_insns;
  j["last_pc"] = dbg_hex32(r.last_pc);
  j["last_insn"] = dbg_hex32(r.last_insn);
  // A null pointer cannot be turned into a JSON string, so a record without a reason is sent as
  // empty text.
  j["reason"] = r.reason ? r.reason : "";
  dbg_reply_json(j);
}
