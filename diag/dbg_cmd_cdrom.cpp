// Debug commands of the CD-ROM drive and the disc (its state, the last
// delivered sector, the discs of a multi-disc roster, the lid, the loading
// switches) and of the native-overlay runtime's switches.
#include <algorithm>
#include <cstring>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/checksum.h"
#include "core/pages.h"
#include "core/exec_links.h"
#include "devices/audio_out.h"
#include "devices/cdrom.h"
#include "devices/dma.h"
#include "diag/dbg_commands.h"
#include "diag/dbg_rows.h"
#include "diag/dbg_paths.h"
#include "diag/dbg_server.h"
#include "diag/hooks/host.h"
#include "diag/recorders.h"
#include "include/psx_runtime.h"
#include "overlay/autocompile.h"
#include "overlay/capture.h"
#include "overlay/capture_store.h"
#include "overlay/overlay.h"
#include "overlay/overlay_debug.h"
#include "overlay/overlay_diag.h"
#include "overlay/overlay_warm.h"
#include "core/events.h"

using nlohmann::ordered_json;

namespace {

// A status text of members without braces, spliced into the reply.
void splice_members(int id, const char* text) {
  // Parsing runs with exceptions off, so malformed text yields a discarded value instead of a
  // throw. A discarded value is not an object, so the next check turns it into an error reply.
  // Empty text becomes "{}" and gives a plain ok reply.
  const ordered_json parsed = ordered_json::parse(std::string("{") + text + "}", nullptr, false);
  if (!parsed.is_object()) return dbg_reply_error(id, "status is not valid JSON");
  ordered_json j = dbg_ok(id);
  // Members are assigned by key on top of the ok reply, so a status member whose key is already
  // there replaces that value instead of appearing twice.
  for (const auto& [k, v] : parsed.items()) j[k] = v;
  dbg_reply_json(j);
}

}  // namespace

void dbg_cmd_cdrom_state(int id, const char*) {
  // One snapshot feeds the whole reply, so the members are not gathered through separate calls
  // into the drive.
  CdromStateSnapshot s{};
  cdrom_get_state(&s);
  ordered_json j = dbg_ok(id);
  j["seq"] = s.trace_seq;
  j["has_disc"] = s.has_disc;
  j["index"] = s.index;
  j["stat"] = s.stat;
  j["request"] = s.request;
  j["irq_enable"] = s.irq_enable;
  j["irq_flag"] = s.irq_flag;
  j["mode"] = s.mode;
  j["param_count"] = s.param_count;
  j["response_read"] = s.response_read;
  j["response_count"] = s.response_count;
  j["sector_available"] = s.sector_avail;
  j["sector_read_pos"] = s.sector_pos;
  j["sector_size"] = s.sector_size;
  j["reading"] = s.reading;
  // A braced list of plain numbers becomes a JSON array, here of three elements. A braced list of
  // pairs that each start with a string becomes an object instead, which the nested replies
  // further down rely on.
  j["read_msf"] = {s.read_msf[0], s.read_msf[1], s.read_msf[2]};
  j["read_cmd"] = s.read_cmd;
  j["read_delay"] = s.read_delay;
  j["read_hold_cycles"] = s.read_hold_cycles;
  j["read_hold_events"] = s.read_hold_events;
  j["int1_pended"] = s.int1_pended;
  j["int1_lost"] = s.int1_lost;
  j["int1_pending_now"] = s.int1_pending_now;
  j["ring_starved"] = s.ring_starved;
  j["ring_dropped"] = s.ring_dropped;
  j["seek_msf"] = {s.seek_msf[0], s.seek_msf[1], s.seek_msf[2]};
  j["pending_cmd"] = s.pending_cmd;
  j["queued_cmd"] = s.queued_cmd;
  j["divisor"] = s.divisor;
  j["last_lba"] = s.last_lba;
  dbg_reply_json(j);
}

void dbg_cmd_cdrom_sector_dump(int id, const char* req) {
  // A negative offset is raised to 0, so the getter is never handed one.
  const int32_t offset = std::max(0, dbg_json_int(req, "offset", 0));
  // The length also sizes the buffer below, so it has to be positive and bounded before the
  // allocation: 0 becomes 1 and 5000 becomes 2340.
  const int32_t len = std::clamp(dbg_json_int(req, "len", 128), 1, 2340);
  std::vector<uint8_t> bytes(static_cast<size_t>(len));
  CdromLastSectorInfo info{};
  // A negative result counts as no bytes. The reply is still ok then, with an empty hex string and
  // len 0.
  const int got = std::max(0, cdrom_get_last_sector(offset, len, bytes.data(), &info));
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // Both bounds matter: got is what the getter reports, len is what the buffer holds. The loop
  // stops at the smaller, so it never reads past the vector.
  for (int i = 0; i < got && i < len; ++i) {
    hex += digits[bytes[static_cast<size_t>(i)] >> 4];
    hex += digits[bytes[static_cast<size_t>(i)] & 15];
  }
  ordered_json j = dbg_ok(id);
  j["current"] = {{"available", info.avail}, {"read_pos", info.pos}, {"size", info.size}};
  j["last"] = {{"lba", info.last_lba},
               {"size", info.last_size},
               {"frame", info.last_frame},
               {"mode", info.last_mode},
               {"have_raw", info.have_raw}};
  j["offset"] = offset;
  // This is the number of bytes encoded, not the number requested. Each byte takes two digits, so
  // 32 digits report 16.
  j["len"] = hex.size() / 2;
  j["hex"] = hex;
  dbg_reply_json(j);
}

void dbg_cmd_cdrom_sector_history_clear(int id, const char*) {
  cdrom_clear_sector_history();
  dbg_reply_ok(id);
}
void dbg_cmd_cdrom_command_history_clear(int id, const char*) {
  cdrom_clear_command_history();
  dbg_reply_ok(id);
}
void dbg_cmd_cdrom_trace_clear(int id, const char*) {
  cdrom_clear_trace();
  dbg_reply_ok(id);
}

void dbg_cmd_warm_cd_route(int id, const char* req) {
  const int32_t enable = dbg_json_int(req, "enable", -1);
  // Only 0 and 1 change the route. A missing member arrives as -1 and leaves the setting alone, so
  // the same command serves as a query.
  if (enable == 0 || enable == 1) cdrom_warm_route_enabled(enable);
  char buf[1024] = {};
  cdrom_get_warm_route_stats(buf, sizeof buf);
  // The statistics arrive as bare members without braces, so they go through splice_members, which
  // also reports text that does not parse.
  splice_members(id, buf);
}

void dbg_cmd_cdrom_timing(int id, const char* req) {
  // The reset comes before the read, so a reply to a reset request shows the statistics after it.
  // To keep the old figures, ask for them first without reset.
  if (dbg_json_int(req, "reset", 0) == 1) cdrom_reset_timing_stats();
  std::vector<char> buf(8192, '\0');
  cdrom_get_timing_stats(buf.data(), static_cast<int>(buf.size()));
  splice_members(id, buf.data());
}

void dbg_cmd_cdrom_instant_rate(int id, const char* req) {
  const int32_t n = dbg_json_int(req, "n", 0);
  // A missing, zero or negative n changes nothing and turns the command into a query. The reply
  // reads the budget back from the drive and does not echo n.
  if (n > 0) cdrom_set_instant_budget(n);
  ordered_json j = dbg_ok(id);
  j["instant_max_per_frame"] = cdrom_instant_budget();
  dbg_reply_json(j);
}

void dbg_cmd_cd_reinsert(int id, const char*) {
  cdrom_reinsert();
  // The snapshot is taken after the reinsertion, so has_disc describes the drive as that call left
  // it.
  CdromStateSnapshot s{};
  cdrom_get_state(&s);
  ordered_json j = dbg_ok(id);
  j["has_disc"] = s.has_disc != 0;
  dbg_reply_json(j);
}

void dbg_cmd_disc_select(int id, const char* req) {
  const int count = cdrom_disc_count();
  if (count <= 0) return dbg_reply_error(id, "no multi-disc roster registered");
  const int32_t n = dbg_json_int(req, "n", 0);
  // With n 0 or missing, the select call is short-circuited and the command only lists the roster.
  // Any other n, negative ones included, goes to cdrom_disc_select, whose zero result becomes ok
  // false.
  const bool ok = n == 0 || cdrom_disc_select(n) != 0;
  ordered_json discs = ordered_json::array();
  for (int i = 0; i < count; ++i) {
    const char* p = cdrom_roster_path(i);
    // A null path is listed as an empty string and not skipped, so a position in the array stays
    // equal to the roster index.
    discs.push_back(p ? p : "");
  }
  // Taken after the selection, as are the current disc, sector and track figures below, so the
  // reply describes the result and not the state before it.
  CdromStateSnapshot s{};
  cdrom_get_state(&s);
  // The reply is built by hand and not with dbg_ok because ok may be false here. A failed
  // selection still returns the roster and the disc state.
  ordered_json j;
  j["id"] = id;
  j["ok"] = ok;
  j["count"] = count;
  j["selected"] = cdrom_current_disc();
  j["discs"] = discs;
  j["has_disc"] = s.has_disc != 0;
  j["sectors"] = disc_select_leadout();
  j["tracks"] = disc_select_track_count();
  dbg_reply_json(j);
}

void dbg_cmd_event_ring_tail(int id, const char* req) {
  // The clamp bounds both the request and the allocation that follows it, which grows with n.
  const int32_t n = std::clamp(dbg_json_int(req, "n", 64), 1, 4000);
  // Allows 256 bytes for each event and 512 for the text around them: 64 events get 16896 bytes,
  // and the limit of 4000 gets 1024512.
  std::vector<char> buf(static_cast<size_t>(n) * 256 + 512, '\0');
  event_ring_tail_json(buf.data(), static_cast<int>(buf.size()), n);
  const ordered_json ring = ordered_json::parse(buf.data(), nullptr, false);
  // Reached whenever the ring text does not parse as JSON, which includes a buffer left empty by
  // the call.
  if (ring.is_discarded()) return dbg_reply_error(id, "alloc failed");
  ordered_json j = dbg_ok(id);
  j["ring"] = ring;
  dbg_reply_json(j);
}

void dbg_cmd_cdrom_bursts(int id, const char* req) {
  const int32_t count = std::clamp(dbg_json_int(req, "count", 32), 1, 128);
  std::vector<CdromBurstRecord> bursts(static_cast<size_t>(count));
  // A negative result counts as no bursts. The loop below is also held to count, the size of the
  // vector, whatever number comes back.
  const int n = std::max(0, cdrom_get_burst_stats(bursts.data(), count));
  ordered_json list = ordered_json::array();
  for (int i = 0; i < n && i < count; ++i) {
    const CdromBurstRecord& b = bursts[static_cast<size_t>(i)];
    // Both end frames belong to the burst, hence the 1 added to the difference: frames 10 to 12
    // make 3. The tick difference for ms has no such addition.
    list.push_back({{"start_frame", b.start_frame},
                    {"end_frame", b.last_frame},
                    {"frames", b.last_frame - b.start_frame + 1},
                    {"ms", b.last_tick - b.start_tick},
                    {"sectors", b.sectors},
                    {"rate", b.rate},
                    {"divisor", b.divisor}});
  }
  ordered_json j = dbg_ok(id);
  j["total"] = cdrom_get_burst_count();
  j["instant_max_per_frame"] = cdrom_instant_budget();
  j["bursts"] = list;
  dbg_reply_json(j);
}

void dbg_cmd_cd_read_log(int id, const char* req) {
  const int32_t tail = dbg_json_int(req, "tail", 256), lba_lo = dbg_json_int(req, "lba_lo", -1),
                lba_hi = dbg_json_int(req, "lba_hi", -1), max_entries = dbg_json_int(req, "max_entries", 65536);
  const uint64_t total = cd_read_log_count();
  // The window is the smallest of tail, total and 65536. Since it cannot exceed total, the
  // subtraction in the loop below cannot wrap. A negative tail gives an empty window.
  const uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(std::max(0, tail)), total, 65536});
  ordered_json list = ordered_json::array();
  // Goes from old to new: with total 1000 and tail 256 it visits 744 to 999. When max_entries
  // stops it early, the newest records are the ones left out. Zero or less for max_entries lists
  // none.
  for (uint64_t i = total - n; i < total && list.size() < static_cast<size_t>(std::max(0, max_entries)); ++i) {
    int32_t lba = 0;
    uint32_t dest = 0, size = 0;
    cd_read_log_get(i, &lba, &dest, &size);
    // The low bound compares signed, the high one unsigned (-1: none).
    if (lba < lba_lo || static_cast<uint32_t>(lba) > static_cast<uint32_t>(lba_hi)) continue;
    list.push_back({{"lba", lba}, {"dest", dbg_hex32(dest)}, {"size", size}});
  }
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  // This is the size of the window examined, before the LBA bounds are applied, so it can be
  // larger than the number of entries listed.
  j["count"] = n;
  j["entries"] = list;
  dbg_reply_json(j);
}

// ---- native overlays ----

void dbg_cmd_overlay_native_event_granularity(int id, const char* req) {
  std::string mode;
  // A request without a mode is refused before the global is touched, so it cannot change the
  // setting by accident.
  if (!dbg_json_text(req, "mode", &mode)) return dbg_reply_error(id, "missing mode (conservative|normal)");
  // Only the exact text "conservative" selects that mode. Any other text, a misspelling included,
  // selects normal, and the reply shows which one took effect.
  g_event_step_conservative = mode == "conservative" ? 1 : 0;
  ordered_json j = dbg_ok(id);
  j["event_granularity"] = static_cast<int32_t>(g_event_step_conservative) ? "conservative" : "normal";
  dbg_reply_json(j);
}

// The on/off switches: one row each, one handler.
namespace {
// A row ties a command name to a setter. The value is both the argument passed to the setter and
// the number reported under key, so the two cannot disagree.
struct OverlaySwitch {
  const char* name;
  const char* key;
  int32_t value;
  void (*set)(int32_t);
};
// Has exactly the type of the row's function pointer, so the table can hold it.
void set_diff_mode(int32_t on) {
  overlay_set_diff_mode(on);
}
const OverlaySwitch kOverlaySwitches[] = {
    {"overlay_diff_on", "diff_mode", 1, set_diff_mode},
    {"overlay_diff_off", "diff_mode", 0, set_diff_mode},
    {"overlay_native_on", "native_exec", 1, overlay_set_native_exec},
    {"overlay_native_off", "native_exec", 0, overlay_set_native_exec},
};
}  // namespace

void dbg_cmd_overlay_switch(int id, const char*) {
  // The row is found by the name of the command now running, as the request itself is not
  // consulted. A new switch command therefore needs a row here under exactly its command name.
  for (const OverlaySwitch& s : kOverlaySwitches) {
    if (std::strcmp(s.name, dbg_current_command()) != 0) continue;
    s.set(s.value);
    ordered_json j = dbg_ok(id);
    j[s.key] = s.value;
    return dbg_reply_json(j);
  }
  // Reached only when this handler runs under a command name that has no row in the table.
  dbg_reply_error(id, "internal error");
}

void dbg_cmd_overlay_irq_suppress_on(int id, const char*) {
  // Passes gate 1 with period 0. The ratelimit command also sets gate 1 but keeps its period at 1
  // or more, so the two settings stay distinct.
  overlay_irq_set_ratelimit(1, 0);
  ordered_json j = dbg_ok(id);
  j["irq_suppress"] = 1;
  dbg_reply_json(j);
}

void dbg_cmd_overlay_irq_suppress_off(int id, const char*) {
  int32_t gate = 0;
  uint32_t period = 0;
  uint64_t skipped = 0;
  // The skip count is read before the gate is switched off, so was_suppressed is the figure from
  // while the earlier setting still applied. Gate and period are fetched because the call returns
  // all three, but are not reported.
  overlay_irq_ratelimit_get(&gate, &period, &skipped);
  overlay_irq_set_ratelimit(0, 0);
  ordered_json j = dbg_ok(id);
  j["irq_suppress"] = 0;
  j["was_suppressed"] = skipped;
  dbg_reply_json(j);
}

void dbg_cmd_overlay_irq_ratelimit(int id, const char* req) {
  // The period is at least 1, because 0 is what the irq_suppress_on command passes. A missing,
  // zero or negative n therefore becomes 1.
  const int32_t n = std::max(1, dbg_json_int(req, "n", 1));
  overlay_irq_set_ratelimit(1, static_cast<uint32_t>(n));
  ordered_json j = dbg_ok(id);
  j["irq_suppress"] = 1;
  j["ratelimit"] = n;
  dbg_reply_json(j);
}

void dbg_cmd_overlay_native_block(int id, const char* req) {
  // Clearing comes before adding, so a request with both clear and addr ends with a list that
  // starts afresh from the new address.
  if (dbg_json_int(req, "clear", 0) != 0) overlay_native_block_clear();
  std::string t;
  // The text only shows whether addr was given, since 0 is itself a possible address. The mask
  // drops the top three bits, so the cached and uncached views of an address become one physical
  // address: 0x80098000 and 0xA0098000 both give 0x00098000.
  if (dbg_json_text(req, "addr", &t)) overlay_native_block_add(dbg_json_hex(req, "addr", 0) & 0x1FFFFFFF);
  uint32_t list[64] = {};
  const uint64_t hits = overlay_native_block_hits();
  const uint32_t count = static_cast<uint32_t>(std::max(0, overlay_native_block_list(list, 64)));
  ordered_json blocked = ordered_json::array();
  // The list holds at most 64 addresses, so the loop is bounded by that as well as by the returned
  // count. The count member is the returned number itself.
  for (uint32_t i = 0; i < count && i < 64; ++i) blocked.push_back(dbg_hex32(list[i]));
  ordered_json j = dbg_ok(id);
  j["count"] = count;
  j["hits"] = hits;
  j["blocked"] = blocked;
  dbg_reply_json(j);
}

void dbg_cmd_overlay_capture_dump(int id, const char*) {
  // The flush precedes the count, so capture_entries is the figure after pending work was flushed.
  capture_flush_now();
  ordered_json j = dbg_ok(id);
  j["capture_entries"] = capture_entry_count();
  dbg_reply_json(j);
}

void dbg_cmd_overlay_rescan(int id, const char*) {
  overlay_cache_rescan();
  dbg_reply_ok(id);
}

// ---- native overlays: the runtime's own JSON ----

namespace {
// The service's JSON into a buffer of the row's size (allocated on first use)
// and back as the reply's member.
void reply_overlay_json(int id, const char* member, std::vector<char>& buffer, size_t size,
                        const std::function<int32_t(char*, size_t)>& write) {
  // The callers pass a static buffer, so it is allocated on the first request and kept for later
  // ones. The size argument has no effect once the buffer exists.
  if (buffer.empty()) buffer.resize(size);
  const int32_t n = write(buffer.data(), buffer.size());
  ordered_json j = dbg_ok(id);
  // Only the first n bytes are parsed. The buffer is reused between requests, so the rest may
  // still hold the tail of a longer earlier text. A zero or negative n is taken as empty text.
  j[member] = ordered_json::parse(std::string(buffer.data(), n > 0 ? static_cast<size_t>(n) : 0), nullptr, false);
  dbg_reply_json(j);
}
}  // namespace

void dbg_cmd_overlay_loader_status(int id, const char*) {
  int32_t active = 0, registered = 0, regions_checked = 0, checked_count = 0, file_found = 0;
  char cache_dir[768] = {}, game_id[64] = {};
  uint32_t checked[8] = {}, last_crc = 0;
  overlay_runtime_status(&active, &registered, &regions_checked, cache_dir, sizeof cache_dir, game_id, sizeof game_id,
                         checked, 8, &checked_count, &last_crc, &file_found);
  uint32_t loads = 0, unregistered = 0, write_pc = 0, write_addr = 0, write_size = 0;
  int32_t invalidations = 0, revalidations = 0;
  uint64_t native = 0, fallback = 0, stale = 0;
  overlay_loader_stats(&loads, &invalidations, &unregistered, &native, &fallback, &stale, &write_pc, &write_addr,
                       &write_size, &revalidations);
  int32_t r0_valid = 0, r0_writes = 0, reval_attempts = 0, reval_miss = 0;
  uint32_t r0_lo = 0, r0_hi = 0, r0_crc = 0, reval_crc = 0;
  overlay_r0_validation_stats(&r0_valid, &r0_writes, &r0_lo, &r0_hi, &r0_crc, &reval_attempts, &reval_miss, &reval_crc);
  // The six counters are filled in argument order and reported near the end of the reply by index,
  // from irq_need_defer to irq_skip_nested. Changing the order in one place requires the same
  // change in the other.
  uint64_t irq[6] = {};
  overlay_loader_counters(&irq[0], &irq[1], &irq[2], &irq[3], &irq[4], &irq[5]);
  int32_t warm_pending = 0, warm_loaded = 0;
  overlay_image_warm_stats(&warm_pending, &warm_loaded, nullptr);
  // Copied into a string of its own and cut to 510 characters, so a long message cannot swell the
  // reply.
  const std::string last_msg = std::string(overlay_last_message()).substr(0, 510);

  ordered_json j = dbg_ok(id);
  j["active"] = active;
  j["registered"] = registered;
  j["regions_checked"] = regions_checked;
  j["last_crc"] = dbg_hex32(last_crc);
  j["file_found"] = file_found;
  j["cache_dir"] = std::string(cache_dir).substr(0, 767);
  j["game_id"] = game_id;
  j["last_msg"] = last_msg;
  // The member is left out altogether when nothing was checked, so a reader of the reply must
  // accept its absence.
  if (checked_count > 0) {
    ordered_json list = ordered_json::array();
    for (int32_t i = 0; i < checked_count; ++i) list.push_back(dbg_hex32(checked[i]));
    j["checked"] = std::move(list);
  }
  // regions and loads both carry the same loads counter. The number of regions looked at is the
  // separate regions_checked member.
  j["regions"] = loads;
  j["loads"] = loads;
  j["invalidations"] = invalidations;
  j["revalidations"] = revalidations;
  j["unregistered_funcs"] = unregistered;
  j["dispatch_native"] = native;
  j["dispatch_interp_fallback"] = fallback;
  j["stale_blocked"] = stale;
  j["last_write_pc"] = dbg_hex32(write_pc);
  j["last_write_addr"] = dbg_hex32(write_addr);
  j["last_write_size"] = write_size;
  j["r0_valid"] = r0_valid;
  j["r0_writes_since_invalid"] = r0_writes;
  j["r0_fn_lo"] = dbg_hex32(r0_lo);
  j["r0_fn_hi"] = dbg_hex32(r0_hi);
  j["r0_crc_live"] = dbg_hex32(r0_crc);
  j["reval_attempts"] = reval_attempts;
  j["reval_crc_miss"] = reval_miss;
  j["last_reval_crc"] = dbg_hex32(reval_crc);
  j["gen_fastpath"] = overlay_gen_fastpath_count();
  j["range_links"] = overlay_range_link_count();
  // The overflow conditions are reported as the numbers 1 and 0, not as JSON booleans.
  j["range_index_overflow"] = overlay_range_index_overflowed() ? 1 : 0;
  j["lazy_manifests"] = overlay_lazy_manifest_count();
  j["lazy_manifest_overflow"] = overlay_lazy_manifest_overflow() ? 1 : 0;
  j["candidate_overflow"] = overlay_candidate_overflow_count();
  j["pair_aliases"] = overlay_pair_alias_count();
  j["segment_alias_interp"] = overlay_alias_interp_count();
  j["segment_native"] = overlay_segment_native_count();
  j["irq_need_defer"] = irq[0];
  j["irq_need_delivery"] = irq[1];
  j["irq_skip_none"] = irq[2];
  j["irq_skip_sr"] = irq[3];
  j["irq_skip_cooldown"] = irq[4];
  j["irq_skip_nested"] = irq[5];
  j["image_warm_loaded"] = warm_loaded;
  j["image_warm_pending"] = warm_pending;
  dbg_reply_json(j);
}

void dbg_cmd_overlay_candidates(int id, const char* req) {
  static std::vector<char> buffer;
  std::string pc;
  // Presence is kept apart from the value because a missing pc also reads as 0. Without this flag,
  // a request for address 0 could not be told from a request for the full list.
  const bool has_pc = dbg_json_text(req, "pc", &pc);
  const uint32_t addr = dbg_json_hex(req, "pc", 0);
  const bool lazy = dbg_json_int(req, "lazy", 0) != 0;
  reply_overlay_json(id, "candidates", buffer, 64 << 10, [&](char* out, size_t size) {
    // Three sources share one buffer and one reply member: no pc lists the candidates, a pc asks
    // for that entry, and a pc with lazy asks for the recovered region. Without a pc, lazy has no
    // effect.
    if (!has_pc) return overlay_candidates_json(out, size);
    return lazy ? overlay_recovered_region_json(addr, out, size) : overlay_candidate_json_entry(addr, out, size);
  });
}

void dbg_cmd_overlay_native_ring(int id, const char*) {
  static std::vector<char> buffer;
  // The ring gets 2 MiB, the largest of these buffers. It is static so that repeated requests do
  // not allocate that much each time.
  reply_overlay_json(id, "ring", buffer, 2 << 20, overlay_native_ring_json);
}

void dbg_cmd_overlay_shadow_dump(int id, const char*) {
  static std::vector<char> buffer;
  reply_overlay_json(id, "shadow", buffer, 256 << 10, overlay_shadow_json);
}

void dbg_cmd_overlay_shadow_detail(int id, const char*) {
  static std::vector<char> buffer;
  reply_overlay_json(id, "detail", buffer, 8 << 10, overlay_shadow_detail_json);
}

void dbg_cmd_overlay_fp_dump(int id, const char* req) {
  std::string name;
  dbg_json_path(req, "path", "overlay_fp.json", &name);
  // The length is checked before the name itself, and both failures give the same refusal. Nothing
  // is collected or written until the name has passed.
  if (name.size() > 511) return dbg_reply_error(id, DBG_PATH_REFUSED);
  if (!dbg_debug_name_ok(name)) return dbg_reply_error(id, DBG_PATH_REFUSED);
  std::string text;
  int32_t entries = overlay_fp_json_text(&text);
  // A non-null result is the reason the write failed. Here that does not become an error reply:
  // the command still answers ok, with entries set to -1, so a caller has to check that number.
  if (dbg_debug_file_write(name, text.data(), text.size())) entries = -1;
  ordered_json j = dbg_ok(id);
  j["file"] = name;
  j["entries"] = entries;
  dbg_reply_json(j);
}

void dbg_cmd_overlay_cps_probe(int id, const char* req) {
  std::string addr;
  // The probe is armed only when addr is present, and without it the request just reads. The
  // address is passed on whole, without the masking that the native block command applies.
  if (dbg_json_text(req, "addr", &addr)) overlay_cps_probe_arm(dbg_json_hex(req, "addr", 0));
  uint32_t pc = 0, chosen = 0;
  uint64_t count = 0;
  int32_t ci = 0, nranges = 0, in_range = 0, matched = 0, outcome = 0;
  // The read follows the arming directly, so a reply to an arming request shows the probe at that
  // moment. Ask again without addr to see what it gathers later, as another addr would arm it
  // anew.
  overlay_cps_probe_read(&pc, &count, &chosen, &ci, &nranges, &in_range, &matched, &outcome);
  ordered_json j = dbg_ok(id);
  j["probe_pc"] = dbg_hex32(pc);
  j["count"] = count;
  j["chosen_addr"] = dbg_hex32(chosen);
  j["ci"] = ci;
  j["chosen_nranges"] = nranges;
  j["cands_in_range"] = in_range;
  j["crc_matched"] = matched;
  j["outcome"] = outcome;
  dbg_reply_json(j);
}

// ---- overlay event ring ----

void dbg_cmd_event_ring_dump(int id, const char* req) {
  std::string name;
  dbg_json_path(req, "path", "event_ring.json", &name);
  if (name.size() > 255 || !dbg_debug_name_ok(name)) return dbg_reply_error(id, DBG_PATH_REFUSED);
  std::string text;
  const int entries = event_ring_json(&text);
  // The reason is compared by pointer and not by text, so the refusal is recognised only when the
  // writer returns that very constant. Any other reason is reported as a failed open. Unlike the
  // fp dump, a failed write here is an error reply.
  if (const char* why = dbg_debug_file_write(name, text.data(), text.size()))
    return dbg_reply_error(id, why == DBG_PATH_REFUSED ? why : "event_ring file open failed");
  ordered_json j = dbg_ok(id);
  j["file"] = name;
  j["entries"] = entries;
  dbg_reply_json(j);
}

void dbg_cmd_event_ring_clear(int id, const char*) {
  event_ring_clear_all();
  ordered_json j = dbg_ok(id);
  j["cleared"] = true;
  dbg_reply_json(j);
}

// ---- live autocompile ----

void dbg_cmd_autocompile_status(int id, const char*) {
  int32_t enabled = 0, armed = 0, write_state = 0, job_pending = 0, provider_pending = 0;
  uint64_t triggers = 0, pressure = 0, futile = 0;
  uint32_t multiplier = 0, job_attempts = 0, provider_attempts = 0;
  capture_frame_stats(&enabled, &triggers, &pressure);
  capture_autocap_counts(&multiplier, &futile);
  autocapture_state_get(&armed, &write_state, &job_pending, &job_attempts, &provider_pending, &provider_attempts);
  const uint64_t since = autocapture_ms_since_sample();
  std::vector<char> compile(4096, '\0');
  // The length is capped at 4095, one less than the buffer, so a writer that reports more than
  // fitted cannot make the string below read past the end.
  const size_t n = std::min(autocompile_status_json(compile.data(), compile.size()), compile.size() - 1);
  ordered_json parsed = ordered_json::parse(std::string(compile.data(), n), nullptr, false);
  // Text that does not parse, empty or cut short, becomes JSON null. The rest of the status is
  // still worth sending, and the reply stays valid JSON.
  if (parsed.is_discarded()) parsed = nullptr;
  ordered_json j = dbg_ok(id);
  j["autocapture_enabled"] = enabled;
  j["triggers"] = triggers;
  j["futile_skips"] = futile;
  j["backoff_mult"] = multiplier;
  j["last_pressure"] = pressure;
  j["last_insns_pressure"] = autocapture_insns_pressure();
  // wedged needs autocapture to be enabled and more than 30000 ms since the last sample: 30000
  // exactly gives 0 and 30001 gives 1. While it is disabled the flag stays 0, however old the
  // sample is.
  j["autocapture"] = {{"wedged", enabled != 0 && since > 30000 ? 1 : 0},
                      {"gate", capture_gate_name(capture_gate())},
                      {"ms_since_sample", since},
                      {"capture_active", armed},
                      {"write_state", write_state},
                      {"write_job_pending", job_pending},
                      {"write_job_attempts", job_attempts},
                      {"provider_pending", provider_pending},
                      {"provider_attempts", provider_attempts}};
  j["compile"] = parsed;
  dbg_reply_json(j);
}

void dbg_cmd_autocompile_run(int id, const char*) {
  const AutocompileBackend* backend = autocompile_backend();
  // The chain checks the backend and then its start_run pointer before calling it. A 0 therefore
  // covers three cases: no backend, a backend without that function, and a run that it declined to
  // start.
  const int started = backend && backend->start_run && backend->start_run() ? 1 : 0;
  ordered_json j = dbg_ok(id);
  j["started"] = started;
  j["backend"] = backend && backend->name ? backend->name : "";
  dbg_reply_json(j);
}

// ---- CD-ROM and CD-ROM DMA histories ----
// A slot counts only while it holds the sequence number asked for, so a
// cleared or overwritten slot is never reported as another record. Frame and
// LBA bounds skip entries; they never reach further back for replacements.

namespace {

int32_t history_count(const char* req, const char* name, int32_t def, int32_t max) {
  // Out-of-range counts are pulled in and not refused: 0 and negative values become 1, larger ones
  // become max. Callers can therefore cast the result to an unsigned type.
  return std::clamp(dbg_json_int(req, name, def), 1, max);
}

// -1 means no bound.
struct FrameBounds {
  // Both bounds are inclusive and any negative value switches its bound off. The sign is tested
  // before the cast, as -1 cast to unsigned would become 4294967295 and a missing low bound would
  // then reject nearly every frame.
  int32_t lo, hi;
  bool holds(uint32_t frame) const {
    return (lo < 0 || frame >= static_cast<uint32_t>(lo)) && (hi < 0 || frame <= static_cast<uint32_t>(hi));
  }
};
FrameBounds frame_bounds(const char* req) {
  return {dbg_json_int(req, "frame_lo", -1), dbg_json_int(req, "frame_hi", -1)};
}

uint64_t oldest_held(uint64_t total, uint64_t capacity) {
  // Sequence numbers start at 0, so with a total of 5000 and room for 4096 the oldest record still
  // held is 904. The comparison keeps the unsigned subtraction from wrapping while the ring is not
  // yet full.
  return total > capacity ? total - capacity : 0;
}

std::string hex_bytes(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // The high half of the byte goes first, so 0xA5 becomes "a5".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

ordered_json byte_list(const uint8_t* bytes, unsigned n) {
  ordered_json list = ordered_json::array();
  char b[8];
  // At most 16 bytes are listed, whatever count the record carries. A count taken from a record is
  // thus not trusted as an array length beyond that.
  for (unsigned i = 0; i < n && i < 16; ++i) {
    std::snprintf(b, sizeof b, "0x%02X", bytes[i]);
    list.push_back(b);
  }
  return list;
}

ordered_json word_list(const uint32_t* words, size_t n) {
  ordered_json list = ordered_json::array();
  for (size_t i = 0; i < n; ++i) list.push_back(dbg_hex32(words[i]));
  return list;
}

void reply_history(int id, uint64_t total, uint64_t oldest, ordered_json&& entries) {
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["oldest"] = oldest;
  // The size has to be read before the next line moves the entries away. It counts what passed the
  // filters, while total and oldest describe the ring itself.
  j["emitted"] = entries.size();
  j["entries"] = std::move(entries);
  dbg_reply_json(j);
}

const char* trace_kind_name(uint8_t letter) {
  // Case matters: 'A' and 'a', 'S' and 's', 'D' and 'd', 'F' and 'f' are different events. A
  // letter without a case here is reported as "unknown", so a new kind of record needs a line of
  // its own.
  switch (letter) {
    case 'A': return "xa_audio";
    case 'C': return "cmd";
    case 'D': return "dma";
    case 'F': return "fire_irq";
    case 'I': return "set_irq";
    case 'N': return "init";
    case 'O': return "overwrite";
    case 'P': return "int1_lost";
    case 'R': return "read";
    case 'S': return "sector";
    case 'W': return "write";
    case 'X': return "xa_unsupported";
    case 'a': return "xa_skip";
    case 'd': return "cdda_sector";
    case 'f': return "irq_masked";
    case 's': return "sector_skip";
    default: return "unknown";
  }
}

// Why a sector reached neither the data path nor the XA audio path.
const char* sector_skip_reason(const CdromSectorRecord& r) {
  // Delivery by either path wins, so the filter flag matters only for a sector that took neither.
  // The empty string means there is nothing to explain.
  if (r.as_data || r.as_xa) return "";
  return r.rt_filtered ? "xa_filter" : "not_delivered";
}

}  // namespace

void dbg_cmd_cdrom_sector_history(int id, const char* req) {
  const int32_t count = history_count(req, "count", 64, static_cast<int32_t>(CDROM_SECTOR_HISTORY_SIZE));
  std::string lba_text;
  // Whether lba was given is kept apart from its value, because sector 0 is a valid thing to ask
  // for and a missing member also reads as 0.
  const bool by_lba = dbg_json_text(req, "lba", &lba_text);
  const int32_t lba = static_cast<int32_t>(dbg_json_hex(req, "lba", 0));
  uint64_t total = 0;
  const CdromSectorRecord* ring = cdrom_get_sector_history(&total);
  const uint64_t oldest = oldest_held(total, CDROM_SECTOR_HISTORY_SIZE);
  ordered_json entries = ordered_json::array();
  // Goes from new to old. s stays one above the sequence number in use, so the unsigned counter
  // stops at oldest without passing below 0: with total 10 the first record read is 9. The count
  // limits entries listed, not slots visited, so a search by lba goes on back to the oldest held
  // record.
  for (uint64_t s = total; ring && s > oldest && entries.size() < static_cast<size_t>(count); --s) {
    const CdromSectorRecord& r = ring[(s - 1) % CDROM_SECTOR_HISTORY_SIZE];
    if (r.seq != s - 1 || (by_lba && r.lba != lba)) continue;
    // The stored length is capped at the size of the array, so the hex text never reads beyond the
    // record's prefix.
    const size_t held = std::min<size_t>(r.prefix_len, sizeof r.prefix);
    entries.push_back({{"seq", r.seq},
                       {"lba", r.lba},
                       {"size", r.size},
                       {"frame", r.frame},
                       {"mode", r.mode},
                       {"have_raw", r.have_raw},
                       {"raw_mode", r.header_mode},
                       {"xa_file", r.subheader[0]},
                       {"xa_channel", r.subheader[1]},
                       {"xa_submode", r.subheader[2]},
                       {"xa_coding", r.subheader[3]},
                       {"data_delivered", r.as_data},
                       {"xa_audio_delivered", r.as_xa},
                       {"skip_reason", sector_skip_reason(r)},
                       {"bytes_len", held},
                       {"hex", hex_bytes(r.prefix, held)}});
  }
  reply_history(id, total, oldest, std::move(entries));
}

void dbg_cmd_cdrom_command_history(int id, const char* req) {
  const int32_t count = history_count(req, "count", 128, static_cast<int32_t>(CDROM_COMMAND_HISTORY_SIZE));
  const FrameBounds frames = frame_bounds(req);
  uint64_t total = 0;
  const CdromCommandRecord* ring = cdrom_get_command_history(&total);
  const uint64_t oldest = oldest_held(total, CDROM_COMMAND_HISTORY_SIZE);
  ordered_json entries = ordered_json::array();
  // Newest first, as in the sector history. Commands outside the frame bounds do not use up the
  // count, so the walk continues until enough have matched or the ring is exhausted.
  for (uint64_t s = total; ring && s > oldest && entries.size() < static_cast<size_t>(count); --s) {
    const CdromCommandRecord& r = ring[(s - 1) % CDROM_COMMAND_HISTORY_SIZE];
    if (r.seq != s - 1 || !frames.holds(r.frame)) continue;
    const char* kind = r.kind == 'C' ? "exec" : r.kind == 'Q' ? "queued" : "unknown";
    entries.push_back({{"seq", r.seq},
                       {"cycle", r.cycle},
                       {"frame", r.frame},
                       {"kind", kind},
                       {"cmd", r.command},
                       {"param_count", r.param_count},
                       {"params", byte_list(r.params, r.param_count)},
                       {"stat", r.stat},
                       {"request", r.request},
                       {"irq_enable", r.irq_enable},
                       {"irq_flag", r.irq_flag},
                       {"mode", r.mode},
                       {"seek_msf", {r.seek_msf[0], r.seek_msf[1], r.seek_msf[2]}},
                       {"read_msf", {r.read_msf[0], r.read_msf[1], r.read_msf[2]}},
                       {"read_cmd", r.read_cmd},
                       {"reading", r.reading},
                       {"pending_cmd", r.pending_cmd},
                       {"pending", r.pending_active},
                       {"queued_cmd", r.queued_cmd},
                       {"queued", r.queued},
                       {"func", dbg_hex32(r.func)},
                       {"pc", dbg_hex32(r.store_pc)},
                       {"i_stat", dbg_hex32(r.i_stat)},
                       {"response", byte_list(r.response, r.response_count)}});
  }
  reply_history(id, total, oldest, std::move(entries));
}

void dbg_cmd_cdrom_trace_dump(int id, const char* req) {
  const uint64_t count = static_cast<uint64_t>(history_count(req, "count", 256, static_cast<int32_t>(CDROM_TRACE_SIZE)));
  const FrameBounds frames = frame_bounds(req);
  uint64_t total = 0;
  const CdromTraceRecord* ring = cdrom_get_trace(&total);
  const uint64_t oldest = oldest_held(total, CDROM_TRACE_SIZE);
  // The window is fixed before any filtering: with total 1000 and count 256 it starts at 744, or
  // at the oldest held record if that is later. Testing total first keeps the subtraction from
  // wrapping.
  const uint64_t from = total > count ? std::max(oldest, total - count) : oldest;
  ordered_json entries = ordered_json::array();
  // Oldest first, unlike the sector and command histories. Records dropped by the frame bounds are
  // not replaced by earlier ones, so the reply can hold fewer than count.
  for (uint64_t s = from; ring && s < total; ++s) {
    const CdromTraceRecord& r = ring[s % CDROM_TRACE_SIZE];
    if (r.seq != s || !frames.holds(r.frame)) continue;
    entries.push_back({{"seq", r.seq},
                       {"kind", trace_kind_name(r.kind)},
                       {"addr", dbg_hex32(r.value)},
                       {"val", dbg_hex32(r.value2)},
                       {"w", r.small},
                       {"func", dbg_hex32(r.func)},
                       {"pc", dbg_hex32(r.store_pc)},
                       {"frame", r.frame},
                       {"i_stat", dbg_hex32(r.i_stat)},
                       {"index", r.index},
                       {"stat", r.stat},
                       {"request", r.request},
                       {"irq_enable", r.irq_enable},
                       {"irq_flag", r.irq_flag},
                       {"mode", r.mode},
                       {"param", r.param_count},
                       {"resp_read", r.response_read},
                       {"resp_count", r.response_count},
                       {"sector_avail", r.data_avail},
                       {"sector_pos", r.sector_pos},
                       {"sector_size", r.sector_size},
                       {"pending_cmd", r.pending_cmd},
                       {"pending", r.pending_active},
                       {"pending_delay", r.pending_cycles},
                       {"reading", r.reading},
                       {"read_cmd", r.read_cmd},
                       {"read_delay", r.read_delay}});
  }
  reply_history(id, total, oldest, std::move(entries));
}

void dbg_cmd_dma_cdrom_history(int id, const char* req) {
  const uint64_t count = static_cast<uint64_t>(history_count(req, "count", 256, static_cast<int32_t>(DMA_CD_HISTORY_SIZE)));
  const FrameBounds frames = frame_bounds(req);
  const bool newest = dbg_json_int(req, "newest", 0) != 0;
  uint64_t total = 0;
  const DmaCdHistoryEntry* ring = dma_get_cdrom_history(&total);
  const uint64_t oldest = oldest_held(total, DMA_CD_HISTORY_SIZE);
  // By default the walk starts at the oldest held transfer, so count selects the earliest matches.
  // With newest set it starts count records before the end: total 1000 and count 256 give 744. The
  // tests run in this order so that the subtraction happens only when count is below total.
  const uint64_t from = newest && count < total && total - count > oldest ? total - count : oldest;
  ordered_json entries = ordered_json::array();
  for (uint64_t s = from; ring && s < total && entries.size() < count; ++s) {
    const DmaCdHistoryEntry& e = ring[s % DMA_CD_HISTORY_SIZE];
    // Only the starting frame is compared with the bounds. A transfer that began before frame_lo
    // is left out even if it ended inside the range.
    if (e.seq != s || !frames.holds(e.frame_start)) continue;
    entries.push_back({{"seq", e.seq},
                       {"frame_start", e.frame_start},
                       {"frame_end", e.frame_end},
                       {"start_addr", dbg_hex32(e.start_addr)},
                       {"final_addr", dbg_hex32(e.final_addr)},
                       {"requested_words", e.requested_words},
                       {"moved_words", e.moved_words},
                       {"bcr", dbg_hex32(e.bcr)},
                       {"chcr", dbg_hex32(e.chcr)},
                       {"dpcr", dbg_hex32(e.dpcr)},
                       {"dicr_start", dbg_hex32(e.dicr_start)},
                       {"dicr_end", dbg_hex32(e.dicr_end)},
                       {"i_stat_start", dbg_hex32(e.i_stat_start)},
                       {"i_stat_end", dbg_hex32(e.i_stat_end)},
                       {"func", dbg_hex32(e.func)},
                       {"pc", dbg_hex32(e.pc)},
                       {"lba", e.target_lba},
                       {"completed", e.completed},
                       {"first_words", word_list(e.first16, 16)},
                       {"last_words", word_list(e.last16, 16)}});
  }
  reply_history(id, total, oldest, std::move(entries));
}

void dbg_cmd_cdrom_timing_dump(int id, const char* req) {
  const uint64_t tail = static_cast<uint64_t>(history_count(req, "tail", 1024, 4096));
  const int32_t lba_lo = dbg_json_int(req, "lba_lo", -1), lba_hi = dbg_json_int(req, "lba_hi", -1);
  const uint64_t total = cdrom_get_sector_seq();
  ordered_json entries = ordered_json::array();
  // Taking the smaller of total and tail keeps the start from falling below 0. The LBA bounds then
  // only thin out this window, so a narrow range may need a larger tail.
  for (uint64_t s = total - std::min(total, tail); s < total; ++s) {
    CdromTimingRecord r{};
    // A zero result means there is no record to show for this sequence number, and the walk goes
    // on with the next one.
    if (!cdrom_get_timing_ring(s, &r)) continue;
    if ((lba_lo >= 0 && r.lba < lba_lo) || (lba_hi >= 0 && r.lba > lba_hi)) continue;
    // The last six members unpack one bit of flags each, from bit 0 for data up to bit 5 for
    // intc_seen. A value of 0x15 has bits 0, 2 and 4 set, so data, pended and irq_armed are 1 and
    // the others 0.
    entries.push_back({{"seq", r.seq},
                       {"lba", r.lba},
                       {"frame", r.frame},
                       {"due", r.scheduled},
                       {"buffer", r.actual},
                       {"irq_arm", r.int1_posted},
                       {"intc", r.int1_raised},
                       {"data", r.flags & 1},
                       {"dma", (r.flags >> 1) & 1},
                       {"pended", (r.flags >> 2) & 1},
                       {"lost", (r.flags >> 3) & 1},
                       {"irq_armed", (r.flags >> 4) & 1},
                       {"intc_seen", (r.flags >> 5) & 1}});
  }
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["entries"] = std::move(entries);
  dbg_reply_json(j);
}

// ---- changed guest RAM to files ----

void dbg_cmd_overlay_dump(int id, const char* req) {
  std::string lo_text;
  // The start address is optional, and 0x98000 applies when it is missing. Changed pages below it
  // are not examined.
  const uint32_t lo = dbg_json_text(req, "lo", &lo_text) ? dbg_json_hex(req, "lo", 0x98000) : 0x98000;
  std::string dir;
  dbg_json_path(req, "dir", "overlays", &dir);
  if (dir.size() > 511 || !dbg_debug_name_ok(dir)) return dbg_reply_error(id, DBG_PATH_REFUSED);
  // Only a refused path ends the command. With any other reason the dump goes on, and writes that
  // then fail show up as written false in their regions.
  if (const char* why = dbg_debug_dir_make(dir); why == DBG_PATH_REFUSED) return dbg_reply_error(id, why);
  const uint8_t* ram = bus_ram_base();
  // Each bitmap word covers 32 pages of 4096 bytes, so this is the page count of the whole bitmap
  // and the upper limit for both loops below.
  const uint32_t pages = ram_page_bitmap_words() * 32;
  // Page 37, for example, is bit 5 of word 1.
  auto changed = [](uint32_t page) { return (ram_changed_pages_word(page / 32) >> (page % 32)) & 1; };
  ordered_json regions = ordered_json::array();
  size_t text = 0;
  // The address is reduced to a physical one and rounded down to its page: 0x98000 and 0x98123
  // both start at page 152. A null RAM pointer skips the loop, leaving an empty region list.
  for (uint32_t page = (lo & 0x1FFFFFFF) / 4096; ram && page < pages;) {
    if (!changed(page)) {
      ++page;
      continue;
    }
    // Neighbouring changed pages are joined into one region, and end is the first page after it.
    // Changed pages 152 to 154 give end 155 and a size of 12288 bytes.
    uint32_t end = page;
    while (end < pages && changed(end)) ++end;
    const uint8_t* bytes = ram + static_cast<size_t>(page) * 4096;
    const size_t size = static_cast<size_t>(end - page) * 4096;
    // The checksum of the contents is also the file name, so dumping the same bytes again yields
    // the same name. The address is found only in the reply, not in the name.
    const uint32_t crc = crc32(bytes, size);
    char file[16];
    std::snprintf(file, sizeof file, "%08X.bin", crc);
    // The writer returns null on success. A failure is noted in this region alone and the
    // remaining regions are still attempted.
    const bool written = dbg_debug_file_write(dir + "/" + file, bytes, size) == nullptr;
    ordered_json region = {
        {"addr", dbg_hex32(page * 4096)}, {"size", size}, {"crc32", dbg_hex32(crc)}, {"file", file}, {"written", written}};
    // The reply keeps to 64 KiB; the files are all written regardless.
    text += region.dump().size() + 1;
    // text also counts regions that were left out, so once the limit of 65280 is passed no later
    // region is listed, even a short one. The 256 bytes held back leave room for the rest of the
    // reply.
    if (text < (64u << 10) - 256) regions.push_back(std::move(region));
    // Continues after the joined run. Since end is at least one page further on, the loop always
    // advances.
    page = end;
  }
  ordered_json j = dbg_ok(id);
  j["dir"] = dir;
  j["regions"] = std::move(regions);
  dbg_reply_json(j);
}

// ---- load acceleration ----

void dbg_cmd_turbo_loads(int id, const char* req) {
  // A missing n is passed on as -1, and enabled reports what the call returns, not the number
  // requested.
  const int32_t enabled = host_turbo_loads_switch(dbg_json_int(req, "n", -1));
  ordered_json j = dbg_ok(id);
  j["enabled"] = enabled;
  j["load_active"] = cdrom_loading();
  j["game_started"] = game_entry_reached();
  j["turbo_frames"] = host_turbo_frames();
  j["multiplier"] = host_load_accel_multiplier();
  j["release_frames"] = host_load_accel_release_frames();
  dbg_reply_json(j);
}

void dbg_cmd_turbo_audio_sink(int id, const char* req) {
  // Handled like the turbo loads switch: -1 stands for a missing n. enabled is the setting
  // returned, while active below comes from the current output mode, so the two can differ.
  const int32_t enabled = host_turbo_audio_sink_switch(dbg_json_int(req, "n", -1));
  ordered_json j = dbg_ok(id);
  j["enabled"] = enabled;
  j["active"] = g_audio_output_mode == 2 ? 1 : 0;  // the pump is discarding
  j["discarded_spu_frames"] = g_audio_discarded_spu_frames;
  dbg_reply_json(j);
}

void dbg_cmd_load_transitions(int id, const char* req) {
  const uint64_t count = static_cast<uint64_t>(history_count(req, "count", 128, 512));
  const uint64_t total = host_load_edge_count();
  ordered_json edges = ordered_json::array();
  // Shows the last count edges from old to new. The smaller of total and count is subtracted, so a
  // short history starts at 0.
  for (uint64_t s = total - std::min(total, count); s < total; ++s) {
    HostLoadEdge e{};
    if (!host_load_edge_get(s, &e)) continue;
    // The sequence number comes from the loop and not from the record, so an edge that could not
    // be fetched leaves a visible gap in the numbering.
    edges.push_back({{"seq", s},
                     {"frame", e.frame},
                     {"host_ms", e.host_ms},
                     {"read", e.reading},
                     {"load", e.loading},
                     {"turbo", e.turbo},
                     {"load_run", e.load_run}});
  }
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["edges"] = std::move(edges);
  dbg_reply_json(j);
}
