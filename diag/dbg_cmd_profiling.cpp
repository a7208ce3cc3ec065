// Debug commands over the profilers and the host-side recorders: the guest
// call profiler, frame latency, the stack profile, the mod runtime's counters,
// the launch spans, the GPU timeline, the renderer's coherence and present
// logs and its batch-break sites. Each reads its recorder's own state.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/hooks/diagnostics.h"
#include "devices/hooks/mod_counters.h"
#include "diag/dbg_paths.h"
#include "diag/dbg_rows.h"
#include "diag/dbg_server.h"
#include "diag/hooks/host.h"
#include "diag/latency.h"
#include "diag/recorders.h"
#include "gl/log_entries.h"
#include "gl/render_thread.h"

using nlohmann::ordered_json;

namespace {

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

double share4(uint64_t part, uint64_t whole) {
  return whole ? std::round(static_cast<double>(part) / static_cast<double>(whole) * 10000.0) / 10000.0 : 0.0;
}

// A recorder's JSON text as a value; null when it wrote nothing usable.
ordered_json parsed(const char* text, int length) {
  if (length <= 0) return nullptr;
  ordered_json j = ordered_json::parse(std::string(text, static_cast<size_t>(length)), nullptr, false);
  return j.is_discarded() ? ordered_json(nullptr) : j;
}

// The gcp column a key letter names.
uint32_t gcp_column(const GcpRow& r, char key) {
  switch (key) {
    case 'r': return r.ra;
    case 'n': return r.native;
    case 'b': return r.block;
    case 'd': return r.disp;
    default: return r.fn;
  }
}

}  // namespace

// ---- guest call profiler ----

void dbg_cmd_gcp_ring(int id, const char* req) {
  const int32_t lo_arg = dbg_json_int(req, "frame_lo", 0);
  const int32_t hi_arg = dbg_json_int(req, "frame_hi", -1);
  const uint32_t frame_lo = lo_arg < 0 ? 0 : static_cast<uint32_t>(lo_arg);
  const uint32_t frame_hi = hi_arg < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(hi_arg);
  ordered_json j = dbg_ok(id);
  j["period"] = gcp_period();
  j["total"] = gcp_total();
  j["capacity"] = gcp_capacity();
  GcpRow oldest{}, newest{};
  const bool both = gcp_total() > 0 && gcp_row_get(gcp_oldest(), &oldest) && gcp_row_get(gcp_total() - 1, &newest);
  j["oldest_frame"] = both ? oldest.frame : 0;
  j["newest_frame"] = both ? newest.frame : 0;
  j["oldest_cycle"] = both ? oldest.cycle : 0;
  j["newest_cycle"] = both ? newest.cycle : 0;

  std::string path, key;
  if (dbg_json_path(req, "path", nullptr, &path) && !path.empty()) {
    if (!dbg_debug_name_ok(path)) return dbg_reply_error(id, DBG_PATH_REFUSED);
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    if (!f) return dbg_reply_error(id, "oom");
    uint64_t rows = 0, weight = 0;
    gcp_write_csv_stream(f, frame_lo, frame_hi, &rows, &weight);
    std::fclose(f);
    const char* failed = dbg_debug_file_write(path, text, size);
    std::free(text);
    if (failed) return dbg_reply_error(id, failed == DBG_PATH_REFUSED ? failed : "cannot open path");
    j["path"] = path;
    j["rows"] = rows;
    j["weight"] = weight;
    return dbg_reply_json(j);
  }
  if (!dbg_json_text(req, "key", &key) || key.empty()) return dbg_reply_json(j);

  struct Slot {
    uint32_t key;
    uint64_t weight;
    bool used;
  };
  constexpr uint32_t kSlots = 16384;
  std::vector<Slot> table(kSlots, Slot{0, 0, false});
  uint64_t rows = 0, weight = 0, drops = 0;
  for (uint64_t seq = gcp_oldest(); seq < gcp_total(); ++seq) {
    GcpRow r;
    if (!gcp_row_get(seq, &r) || r.frame < frame_lo || r.frame > frame_hi) continue;
    ++rows;
    weight += r.weight;
    const uint32_t v = gcp_column(r, key[0]);
    const uint32_t home = (v / 4) * 14769u;
    bool placed = false;
    for (uint32_t k = 0; k < 64 && !placed; ++k) {
      Slot& s = table[(home + k) % kSlots];
      if (s.used && s.key == v) {
        s.weight += r.weight;
        placed = true;
      } else if (!s.used) {
        s = Slot{v, r.weight, true};
        placed = true;
      }
    }
    if (!placed) drops += r.weight;
  }
  ordered_json top = ordered_json::array();
  const int32_t want = clamp(dbg_json_int(req, "top", 32), 1, 256);
  for (int32_t t = 0; t < want; ++t) {
    int64_t best = -1;
    for (uint32_t i = 0; i < kSlots; ++i)
      if (table[i].used && (best < 0 || table[i].weight > table[static_cast<size_t>(best)].weight)) best = i;
    if (best < 0) break;
    Slot& s = table[static_cast<size_t>(best)];
    top.push_back({{"addr", dbg_hex32(s.key)}, {"weight", s.weight}, {"share", share4(s.weight, weight)}});
    s.used = false;
  }
  j["key"] = key;
  j["rows"] = rows;
  j["weight"] = weight;
  j["drops"] = drops;
  j["top"] = top;
  dbg_reply_json(j);
}

// ---- latency and the stack profile ----

void dbg_cmd_latency(int id, const char* req) {
  std::vector<char> buf(16384);
  ordered_json j = dbg_ok(id);
  j["summary"] = parsed(buf.data(), latency_summary_json(buf.data(), 2048, dbg_json_int(req, "window", 240)));
  if (dbg_json_int(req, "raw", 0) != 0)
    j["frames"] = parsed(buf.data(), latency_frames_json(buf.data(), 16384, dbg_json_int(req, "count", 120)));
  dbg_reply_json(j);
}

void dbg_cmd_stack_profile(int id, const char*) {
  std::vector<char> buf(24 * 1024);
  ordered_json j = dbg_ok(id);
  j["sp"] = parsed(buf.data(), stack_profile_json(buf.data(), static_cast<int>(buf.size())));
  dbg_reply_json(j);
}

// ---- mod counters and launch spans ----

void dbg_cmd_mod_counters(int id, const char*) {
  std::vector<ModCounterEntry> counters(128);
  const uint32_t n = mod_counters_copy(counters.data(), 128);
  ordered_json list = ordered_json::array();
  for (uint32_t i = 0; i < n; ++i) {
    // Names are shown plain: no control characters, quotes or backslashes.
    std::string name;
    for (const char* p = counters[i].name; p && *p && name.size() < 94; ++p)
      if (static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') name += *p;
    list.push_back({{"name", name}, {"count", counters[i].count}, {"last_frame", counters[i].last_frame}});
  }
  ordered_json j = dbg_ok(id);
  j["frame"] = g_frame_counter;
  j["counters"] = list;
  j["overflow"] = mod_counter_overflow();
  dbg_reply_json(j);
}

void dbg_cmd_host_launch_timings(int id, const char* req) {
  const uint32_t want = static_cast<uint32_t>(clamp(dbg_json_int(req, "count", 256), 1, 256));
  std::vector<TraceSpanEntry> spans(want);
  uint64_t stored = 0;
  const uint32_t n = launch_timing_snapshot(spans.data(), want, &stored);
  ordered_json list = ordered_json::array();
  for (uint32_t i = 0; i < n; ++i) {
    const TraceSpan& s = spans[i].span;
    list.push_back({{"seq", spans[i].seq},
                    {"scope_id", s.scope_id},
                    {"parent_id", s.parent_id},
                    {"stage", launch_stage_name(s.stage)},
                    {"start_us", s.start_us},
                    {"duration_us", s.duration_us},
                    {"ok", s.ok != 0},
                    {"package", std::string(s.package, strnlen(s.package, sizeof s.package))},
                    {"feature", std::string(s.feature, strnlen(s.feature, sizeof s.feature))},
                    {"labels_truncated", s.labels_truncated != 0}});
  }
  ordered_json j = dbg_ok(id);
  j["clock"] = "steady_us";
  j["nested_durations_overlap"] = true;
  j["capacity"] = 256;
  j["total"] = stored;
  j["overwritten"] = stored > 256 ? stored - 256 : 0;
  j["entries"] = list;
  dbg_reply_json(j);
}

// ---- GPU timeline ----

void dbg_cmd_gpu_timeline(int id, const char* req) {
  const uint64_t total = gpu_timeline_total();
  const uint64_t first = total > GPU_TIMELINE_RING ? total - GPU_TIMELINE_RING : 0;
  GpuTimelineEvent oldest{}, newest{};
  const bool any = total > 0 && gpu_timeline_get(first, &oldest) && gpu_timeline_get(total - 1, &newest);
  const int32_t to = dbg_json_int(req, "to", any ? static_cast<int32_t>(newest.frame) : 0);
  int32_t from = dbg_json_int(req, "from", to - 7);
  if (from < 0) from = 0;
  if (to < from) return dbg_reply_error(id, "to < from");
  ordered_json events = ordered_json::array();
  for (uint64_t seq = first; seq < total && events.size() < 4096; ++seq) {
    GpuTimelineEvent e;
    if (!gpu_timeline_get(seq, &e)) continue;
    if (static_cast<int64_t>(e.frame) < from || static_cast<int64_t>(e.frame) > to) continue;
    events.push_back({seq, e.time, e.frame, gpu_timeline_kind_name(e.kind), e.a, e.b});
  }
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["frames"] = {any ? oldest.frame : 0, any ? newest.frame : 0};
  j["truncated"] = events.size() >= 4096;
  j["events"] = std::move(events);
  dbg_reply_json(j);
}

// ---- the renderer's logs ----

void dbg_cmd_gl_coh_ring(int id, const char* req) {
  static const char* const kKinds[] = {"?",    "flush",  "fill",    "copy_src", "copy", "draw",
                                       "pack", "ensure", "present", "upload",   "peek", "diff"};
  const uint64_t n = static_cast<uint64_t>(clamp(dbg_json_int(req, "n", 200), 1, 8192));
  const int32_t frame_min = dbg_json_int(req, "frame_min", -1);
  const uint64_t total = coh_total();
  const uint64_t held = total < kCohRingEntries ? total : kCohRingEntries;
  ordered_json events = ordered_json::array();
  for (uint64_t seq = total - (n < held ? n : held); seq < total; ++seq) {
    CohRingEntry e{};
    if (!coh_get(seq, &e)) continue;
    if (frame_min >= 0 && e.frame < static_cast<uint32_t>(frame_min)) continue;
    events.push_back({seq, e.frame, e.kind < 12 ? kKinds[e.kind] : "?", e.x0, e.y0, e.x1 - e.x0 + 1, e.y1 - e.y0 + 1});
  }
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["events"] = std::move(events);
  dbg_reply_json(j);
}

void dbg_cmd_gl_present_ring(int id, const char* req) {
  static const char* const kPaths[] = {"vram", "wide", "cpu", "blank", "interp", "stereo"};
  const uint64_t n = static_cast<uint64_t>(clamp(dbg_json_int(req, "n", 300), 1, 4096));
  const uint64_t total = pres_total();
  const uint64_t held = total < kPresentRingEntries ? total : kPresentRingEntries;
  ordered_json events = ordered_json::array();
  for (uint64_t seq = total - (n < held ? n : held); seq < total; ++seq) {
    GlPresentRingEntry e{};
    if (!pres_get(seq, &e)) continue;
    events.push_back({seq,
                      e.frame,
                      e.path < 6 ? kPaths[e.path] : "?",
                      e.time_ms,
                      {e.src[0], e.src[1], e.src[2], e.src[3]},
                      {e.image[0], e.image[1], e.image[2], e.image[3]},
                      {e.centre_rgb[0], e.centre_rgb[1], e.centre_rgb[2]},
                      e.gl_error,
                      {e.vram_rgb[0], e.vram_rgb[1], e.vram_rgb[2], e.vram_valid}});
  }
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["now_ms"] = static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
  j["events"] = std::move(events);
  dbg_reply_json(j);
}

void dbg_cmd_present_ring(int id, const char* req) {
  static const char* const kKinds[] = {"blank", "native43", "wide", "canonical"};
  const uint64_t n = static_cast<uint64_t>(clamp(dbg_json_int(req, "n", 300), 1, 4096));
  const uint64_t total = host_present_event_count();
  ordered_json events = ordered_json::array();
  for (uint64_t seq = total - std::min(total, n); seq < total; ++seq) {
    HostPresentEvent e{};
    if (!host_present_event_get(seq, &e)) continue;
    events.push_back({seq, e.frame, e.kind < 4 ? kKinds[e.kind] : "?", e.c, e.a, e.b, e.game_mode,
                      e.present_native_43, e.fallback, e.since_tag, e.nw_extra, e.gte_verts, e.ovh_prims,
                      e.backdrop});
  }
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["events"] = std::move(events);
  dbg_reply_json(j);
}

void dbg_cmd_batch_sites(int id, const char*) {
  ordered_json j = dbg_ok(id);
  for (int32_t table = 0; table < 2; ++table) {
    int32_t ids[128];
    uint64_t counts[128];
    const int32_t n = batch_sites(table, ids, counts, 128);
    ordered_json list = ordered_json::array();
    for (int32_t i = 0; i < n; ++i) list.push_back({ids[i], counts[i]});
    j[table == 0 ? "tex" : "flat"] = std::move(list);
  }
  dbg_reply_json(j);
}
