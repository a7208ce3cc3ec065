// Debug commands over the geometry and widescreen engines and the renderer's
// render passes and stereo pairs: the PGXP rings and shadows, the widescreen
// switches and diagnostics, the census, and the pass and stereo counters and
// dumps. Every reply reads the owning subsystem's own state.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "diag/dbg_paths.h"
#include "diag/dbg_rows.h"
#include "diag/dbg_server.h"
#include "diag/hooks/host.h"
#include "core/dispatch.h"
#include "gl/gl_draw.h"
#include "gl/gl_wide.h"
#include "gl/pass.h"
#include "gl/pass_gl.h"
#include "gl/render_thread.h"
#include "gl/xr_facade.h"
#include "gpu/gpu.h"
#include "gpu/gte.h"
#include "gpu/gte_geometry.h"
#include "gpu/pgxp_lookup.h"
#include "gpu/pgxp_shadow.h"
#include "gpu/pgxp_switches.h"
#include "gpu/widescreen.h"
#include "gpu/ws_engine.h"

using nlohmann::ordered_json;

namespace {

// The low bound is tested first, so an inverted range would give lo; the callers here all pass
// constant ranges with lo below hi.
int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Tells an omitted argument from one sent with its default value: the rectangle filter must react
// to x0 even when it is sent as -2048. The text itself is thrown away; just the presence matters.
bool has(const char* req, const char* name) {
  std::string t;
  return dbg_json_text(req, name, &t);
}

// A numeric argument that is present and reads as a number.
bool number(const char* req, const char* name, int32_t* out) {
  // Only the first character is judged: "-5" and "12" pass, while "", "+5", " 5" and "on" are
  // refused. The conversion itself is left to dbg_json_int. On refusal *out is not written, so
  // callers initialise it.
  std::string t;
  if (!dbg_json_text(req, name, &t) || t.empty()) return false;
  const char c = t[0];
  if (!(c == '-' || (c >= '0' && c <= '9'))) return false;
  *out = dbg_json_int(req, name, 0);
  return true;
}

// Sixteen zero-padded digits without a 0x prefix, so 255 gives 00000000000000ff. Hashes go out as
// text because many JSON readers hold numbers as doubles, which lose exactness above 2^53.
std::string hex16(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

// The mask keeps the text at two digits: 0x120 prints as 0x20.
std::string hex_byte(uint32_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", v & 0xFFu);
  return b;
}

// Fragment-writing services of the widescreen engine, spliced into the reply.
void reply_fragment(int id, int (*writer)(char*, int32_t), size_t size) {
  // The buffer lives on the heap since the callers ask for up to 512 KiB, too much to put on a
  // stack without thought. The writer is told the full size, and whatever length it returns goes
  // to the splice together with the buffer. The vector is not resized after this, so the pointer
  // stays good for both calls.
  std::vector<char> buf;
  try {
    buf.resize(size);
  } catch (const std::bad_alloc&) {
    // Nothing has been sent at this point, so the error is the sole reply for this id. The same
    // pattern holds in the commands below: each path sends one reply and returns.
    return dbg_reply_error(id, "alloc failed");
  }
  ordered_json j = dbg_ok(id);
  dbg_splice_fragment(&j, buf.data(), writer(buf.data(), static_cast<int32_t>(size)));
  dbg_reply_json(j);
}

// A braced list whose elements are all two-item lists starting with a string becomes a JSON
// object, and any other braced list becomes an array. That is why this yields an object while
// view3 yields an array.
ordered_json tag_stats_json(const WsTagStats& s) {
  return {{"tag_calls", s.tag_calls}, {"tag_rejected", s.tag_rejected},     {"hit", s.hit},
          {"stale", s.stale},         {"guard_mismatch", s.guard_mismatch}, {"last_tag_frame", s.last_tag_frame},
          {"last_hit_frame", s.last_hit_frame}};
}

ordered_json view3(const int32_t v[3]) { return {v[0], v[1], v[2]}; }

// A value printed to a fixed number of decimals.
double fixed(double v, int digits) {
  // Rounds halves away from zero: with three digits 0.0634567 becomes 63.4567, then 63, then
  // 0.063. NaN and infinity have no JSON form, so they are reported as 0.0 and the field stays a
  // number.
  const double scale = std::pow(10.0, digits);
  return std::isfinite(v) ? std::round(v * scale) / scale : 0.0;
}

// The pointer carries no length, so n must not exceed the real array. A count of zero still gives
// an empty array, not null, because the value is created as an array first.
template <typename T>
ordered_json fixed_array(const T* v, int n, int digits) {
  ordered_json a = ordered_json::array();
  for (int i = 0; i < n; ++i) a.push_back(fixed(static_cast<double>(v[i]), digits));
  return a;
}

// The integer counterpart of fixed_array: values go out unscaled, so fixed-point fields reach the
// client in their raw units.
template <typename T>
ordered_json int_array(const T* v, int n) {
  ordered_json a = ordered_json::array();
  for (int i = 0; i < n; ++i) a.push_back(v[i]);
  return a;
}

// Keeps the low 16 bits as four digits, so 0x12345 prints as 0x2345.
std::string hex16bit(uint32_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%04X", v & 0xFFFFu);
  return b;
}

// A dump folder for the renderer's image writers: a checked name, made inside
// the debug folder, handed on as its full path.
const char* dump_folder(const char* req, std::string* full) {
  // Returns null on success and otherwise the text for the error reply, so callers can test and
  // report in one statement. *full is written only on success.
  std::string name;
  if (!dbg_json_path(req, "path", nullptr, &name) || name.empty()) return "missing path";
  if (!dbg_debug_name_ok(name)) return DBG_PATH_REFUSED;
  // The folder is made only after its name has passed the check; swapping the two steps would
  // touch the disk for a refused name.
  if (const char* failed = dbg_debug_dir_make(name)) return failed;
  *full = dbg_debug_folder() + "/" + name;
  return nullptr;
}

}  // namespace

// ---- PGXP ----

void dbg_cmd_pgxp_tri_ring(int id, const char* req) {
  // The ring is searched from the newest record backwards so that the count limit keeps the latest
  // matches, and the reply then walks the kept list in reverse so the client reads them oldest
  // first.
  const PgxpTriRecord* ring = nullptr;
  uint32_t capacity = 0;
  uint64_t total = 0;
  pgxp_tri_ring(&ring, &capacity, &total);
  const int32_t frame = dbg_json_int(req, "frame", -1), pass = dbg_json_int(req, "pass", -1);
  // Only an x0 switches the rectangle on; the other bounds alone do not.
  const bool rect = has(req, "x0");
  // Both ends of each range are inclusive. With the defaults, sending x0 alone leaves the other
  // three sides at the limits of a signed 12-bit coordinate.
  const int32_t x0 = dbg_json_int(req, "x0", -2048), y0 = dbg_json_int(req, "y0", -2048);
  const int32_t x1 = dbg_json_int(req, "x1", 2047), y1 = dbg_json_int(req, "y1", 2047);
  // The clamp runs on the signed value before the cast; a negative count therefore becomes 1 and
  // not a huge unsigned number.
  const uint32_t count = static_cast<uint32_t>(clamp(dbg_json_int(req, "count", 4096), 1, 16384));
  std::vector<uint64_t> kept;
  try {
    kept.reserve(count);
  } catch (const std::bad_alloc&) {
    // Reserving the whole limit up front means the push_back calls below never reallocate, so
    // running out of memory can be reported here for this list.
    return dbg_reply_error(id, "oom");
  }
  // Older records have been overwritten once total passes capacity, so at most capacity of them
  // can be read. A null ring or a zero capacity gives 0, which also keeps the modulo below from
  // running.
  const uint64_t held = ring ? std::min<uint64_t>(total, capacity) : 0;
  for (uint64_t k = 0; k < held && kept.size() < count; ++k) {
    // Sequence numbers count from 0 and the slot is the number modulo capacity. With total 10 and
    // capacity 4, k runs 0 to 3, seq is 9, 8, 7, 6 and the slots are 1, 0, 3, 2.
    const uint64_t seq = total - 1 - k;
    const PgxpTriRecord& r = ring[seq % capacity];
    // -1 means no filter, for the frame here and for the pass below. The requested values are cast
    // to the record's unsigned types so the comparisons do not mix signs.
    if (frame != -1 && r.frame != static_cast<uint32_t>(frame)) continue;
    if (pass != -1 && r.pass != static_cast<uint8_t>(pass)) continue;
    if (rect) {
      bool inside = false;
      // One corner inside the rectangle is enough. A triangle that covers the rectangle but has
      // all its corners outside is not matched.
      for (const PgxpTriVertex& v : r.v) inside |= x0 <= v.sx && v.sx <= x1 && y0 <= v.sy && v.sy <= y1;
      if (!inside) continue;
    }
    // The sequence number is kept instead of a copy of the record; the second loop finds the slot
    // again with the same modulo.
    kept.push_back(seq);
  }
  ordered_json tris = ordered_json::array();
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    const PgxpTriRecord& r = ring[*it % capacity];
    ordered_json v = ordered_json::array();
    // Each vertex is a positional array, not an object, which keeps large replies small. Clients
    // depend on this order, so new values belong at the end.
    for (const PgxpTriVertex& p : r.v)
      v.push_back({p.index, dbg_hex32(p.word), p.sx, p.sy, p.x16, p.y16, p.found, p.z});
    tris.push_back({{"seq", r.seq},
                    {"f", r.frame},
                    {"a", dbg_hex32(r.address)},
                    {"op", hex_byte(r.op)},
                    {"pass", r.pass},
                    {"v", std::move(v)}});
  }
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["count"] = kept.size();
  // The total counts every record ever numbered, while count is the number returned after
  // filtering, so a client can tell a filtered or capped reply from a complete one.
  j["tris"] = std::move(tris);
  dbg_reply_json(j);
}

void dbg_cmd_pgxp_store_ring(int id, const char* req) {
  const PgxpStoreRecord* ring = nullptr;
  uint32_t capacity = 0;
  uint64_t total = 0;
  pgxp_store_ring_info(&ring, &capacity, &total);
  // An absent ring is an error here, whereas the triangle and miss commands answer with an empty
  // list.
  if (!ring) return dbg_reply_error(id, "pgxp store ring not allocated (engine never armed)");
  // The address range is half open: lo is included and hi is not. To see stores to one word at
  // 0x80010000, send that as addr_lo and 0x80010004 as addr_hi.
  const uint32_t lo = dbg_json_hex(req, "addr_lo", 0), hi = dbg_json_hex(req, "addr_hi", 0xFFFFFFFFu);
  // A separate flag is needed because every 32-bit value, 0 included, is a usable pc filter,
  // leaving no spare value to mean "not given".
  const bool by_pc = has(req, "pc");
  const uint32_t pc = dbg_json_hex(req, "pc", 0);
  const int32_t frame = dbg_json_int(req, "frame", -1);
  const uint32_t count = static_cast<uint32_t>(clamp(dbg_json_int(req, "count", 1024), 1, 65536));
  std::vector<const PgxpStoreRecord*> kept;
  const uint64_t held = total < capacity ? total : capacity;
  for (uint64_t k = 0; k < held && kept.size() < count; ++k) {
    // Same newest-first walk as the triangle ring, with capacity as the modulo. The held limit
    // above keeps k below total, so the subtraction cannot wrap.
    const PgxpStoreRecord& r = ring[(total - 1 - k) % capacity];
    if ((frame != -1 && r.frame != static_cast<uint32_t>(frame)) || r.address < lo || r.address >= hi ||
        (by_pc && r.pc != pc))
      continue;
    // Keeps pointers into the ring itself, so the reply below is built from the slots as they are
    // when it is written, not from copies taken here.
    kept.push_back(&r);
  }
  ordered_json stores = ordered_json::array();
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    const PgxpStoreRecord& r = **it;
    stores.push_back({{"seq", r.seq},
                      {"f", r.frame},
                      {"pc", dbg_hex32(r.pc)},
                      {"a", dbg_hex32(r.address)},
                      {"v", dbg_hex32(r.value)},
                      {"op", hex_byte(r.opcode)},
                      {"reg", r.reg},
                      {"src_live", r.source_live},
                      {"src_flags", r.source_flags},
                      {"dst_flags", r.destination_flags},
                      {"x16", r.x},
                      {"y16", r.y}});
  }
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["count"] = stores.size();
  j["stores"] = std::move(stores);
  dbg_reply_json(j);
}

void dbg_cmd_pgxp_shadow(int id, const char* req) {
  std::string space_name;
  dbg_json_text(req, "space", &space_name);
  // Only the exact lower-case names select the register spaces.
  const int space = space_name == "gpr" ? 1 : space_name == "gte" ? 2 : 0;
  const int32_t count = clamp(dbg_json_int(req, "count", 1), 1, 256);
  // Memory is addressed by a hexadecimal "addr", the two register spaces by a decimal "index". A
  // client that sends the wrong one of the two gets the slots starting at 0.
  uint32_t key = space ? static_cast<uint32_t>(dbg_json_int(req, "index", 0)) : dbg_json_hex(req, "addr", 0);
  // The gpr space has 34 slots and the gte space 32. For memory the limit is computed but not
  // applied, since the test in the loop requires a register space.
  const uint32_t limit = space == 1 ? 34 : 32;
  ordered_json slots = ordered_json::array();
  // Memory advances by one word and registers by one index: addr 0x80010000 with count 3 reads
  // 0x80010000, 0x80010004 and 0x80010008.
  for (int32_t n = 0; n < count; ++n, key += space ? 1 : 4) {
    // A negative index was turned into a very large unsigned key, so it fails this test at once
    // and the reply holds an empty list.
    if (space && key >= limit) break;
    PgxpShadowView v{};
    // A failed read ends the list and does not skip the slot, so the reply may hold fewer entries
    // than asked for and is still a success. Each entry carries its own key for that reason.
    if (!pgxp_shadow_read(space, key, &v)) break;
    slots.push_back({{"key", dbg_hex32(key)},
                     {"live", v.live},
                     {"value", dbg_hex32(v.value)},
                     {"flags", v.flags},
                     {"x16", v.x},
                     {"y16", v.y},
                     {"z", static_cast<uint16_t>(v.z)}});
  }
  ordered_json j = dbg_ok(id);
  j["slots"] = std::move(slots);
  dbg_reply_json(j);
}

void dbg_cmd_pgxp_miss_ring(int id, const char* req) {
  // Indexed by the reason stored in each miss record, so the order must follow those codes. Code 0
  // and codes of 5 and above both print as "?".
  static const char* const kReasons[] = {"?", "untracked", "mismatch", "partial", "no_z"};
  const PgxpMissRecord* ring = nullptr;
  uint32_t capacity = 0;
  uint64_t total = 0;
  pgxp_miss_ring_info(&ring, &capacity, &total);
  const int32_t want = dbg_json_int(req, "count", 256);
  // A count of zero or below gives no entries but still reports the total, which makes it a cheap
  // way to poll. There is no fixed upper limit; the ring's own capacity bounds the reply.
  uint64_t n = want > 0 ? static_cast<uint64_t>(want) : 0;
  if (n > total) n = total;
  if (n > capacity) n = capacity;
  if (!ring) n = 0;
  ordered_json entries = ordered_json::array();
  // Nothing is filtered here, so the newest n records can be walked forwards directly. With total
  // 300, capacity 256 and count 100, seq runs from 200 to 299. When n is 0 the loop is skipped and
  // the modulo is never evaluated.
  for (uint64_t seq = total - n; seq < total; ++seq) {
    const PgxpMissRecord& r = ring[seq % capacity];
    entries.push_back({{"seq", r.seq},
                       {"addr", dbg_hex32(r.address)},
                       {"packet", dbg_hex32(r.word)},
                       {"shadow", dbg_hex32(r.value)},
                       {"flags", r.flags},
                       {"live", r.live},
                       {"reason", r.reason < 5 ? kReasons[r.reason] : "?"}});
  }
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["entries"] = std::move(entries);
  dbg_reply_json(j);
}

// ---- widescreen ----

void dbg_cmd_ws_aspect_cone_site(int id, const char* req) {
  if (!has(req, "address")) return dbg_reply_error(id, "missing address");
  uint32_t w[18];
  // The array is read as 18 words: the site address in w[0], w[1] which the reply leaves out, and
  // eight 64-bit counters in w[2] to w[17].
  if (!ws_aspect_cone_site_stats(dbg_json_hex(req, "address", 0), w))
    return dbg_reply_error(id, "aspect-cone site not configured");
  uint64_t st[8];
  // Copied and not cast, because w is aligned for 32-bit words only and reading it through a
  // 64-bit pointer would break the language's aliasing rules.
  std::memcpy(st, w + 2, sizeof st);
  ordered_json j = dbg_ok(id);
  j["address"] = dbg_hex32(w[0]);
  // The names are matched to the counters by position, so this order has to change together with
  // the layout of the statistics.
  const char* const names[] = {"calls",     "identity_43",     "vanilla_keep",   "visible_keep",
                               "guard_keep", "hysteresis_keep", "outside_reject", "queue_reject"};
  for (int i = 0; i < 8; ++i) j[names[i]] = st[i];
  dbg_reply_json(j);
}

void dbg_cmd_ws_margin(int id, const char* req) {
  int32_t value = 0;
  if (!number(req, "value", &value) || value < -1)
    return dbg_reply_error(id, "missing value (>=0 to force, -1 to clear)");
  // The value is either -1, which clears the override, or a forced margin of 0 or more; 0 is a
  // real setting and not a way to clear.
  ws_set_x_margin_override(value);
  WidescreenStatus s{};
  // Read after the override is set, so the margins in the reply belong to the new state.
  ws_get_status(&s);
  ordered_json j = dbg_ok(id);
  j["override"] = ws_x_margin_override();
  j["x_margin"] = s.x_margin;
  j["activation_margin"] = s.activation_margin;
  j["active"] = s.active;
  dbg_reply_json(j);
}

void dbg_cmd_ws_hud_mode(int id, const char* req) {
  int32_t on = 0;
  // A negative number is treated like a missing one, and any positive number counts as on. The
  // reply echoes the normalised request and does not read the setting back.
  if (!number(req, "tag_rects", &on) || on < 0) return dbg_reply_error(id, "missing tag_rects (0|1)");
  ws_set_hud_tag_rects(on != 0);
  ordered_json j = dbg_ok(id);
  j["tag_rects"] = on != 0 ? 1 : 0;
  dbg_reply_json(j);
}

void dbg_cmd_ws_tag_stats(int id, const char*) {
  WsTagStats hud{}, background{};
  ws_tag_stats_copy(&hud, &background);
  WidescreenStatus s{};
  // The current frame goes out beside the two tag tables so that last_tag_frame and last_hit_frame
  // can be judged as ages.
  ws_get_status(&s);
  ordered_json j = dbg_ok(id);
  j["frame"] = s.cur_frame;
  j["hud"] = tag_stats_json(hud);
  j["background"] = tag_stats_json(background);
  dbg_reply_json(j);
}

void dbg_cmd_ws_aspect(int id, const char* req) {
  // The default of -1 lets one test catch missing, zero and negative values, and it keeps a zero
  // denominator from reaching the GTE squash.
  const int32_t num = dbg_json_int(req, "num", -1), den = dbg_json_int(req, "den", -1);
  if (num <= 0 || den <= 0) return dbg_reply_error(id, "need num>0 den>0 (4 3 = squash off)");
  gte_set_x_squash(num, den);
  ordered_json j = dbg_ok(id);
  j["num"] = num;
  j["den"] = den;
  dbg_reply_json(j);
}

void dbg_cmd_ws_nw(int id, const char* req) {
  const int32_t on = dbg_json_int(req, "on", -1);
  const int32_t projection = dbg_json_int(req, "projection_correction", -1);
  // An omitted or negative argument leaves its switch alone, so the command without arguments is a
  // pure query. Both switches are applied before any state is read, which makes the reply show
  // their effect.
  if (on >= 0) ws_nw_set(on);
  if (projection >= 0) gpu_set_native_wide(projection);
  WidescreenStatus st{};
  ws_get_status(&st);
  uint64_t vertices = 0;
  // One call supplies both figures: the switch state as its result and the vertex count through
  // the pointer.
  const int corrected = gpu_native_wide_status(&vertices);
  ordered_json j = dbg_ok(id);
  j["native_wide"] = ws_nw_get();
  j["mode"] = st.mode;
  j["nw_extra"] = st.nw_extra;
  j["projection_correction"] = corrected;
  j["projection_vertices"] = vertices;
  j["nclip_rescues"] = ws_nclip_rescue_count();
  j["oversize_triangles"] = wide_triangle_recovery_count();
  dbg_reply_json(j);
}

// The size is the whole room the writer gets for its text; a ring or record that grows may need a
// larger figure here.
void dbg_cmd_ws_backdrop_ring(int id, const char*) { reply_fragment(id, ws_backdrop_ring_json, 64 * 1024); }

void dbg_cmd_ws_ui_groups(int id, const char*) { reply_fragment(id, ws_ui_groups_json, 512 * 1024); }

void dbg_cmd_ws_backdrop_margin(int id, const char* req) {
  int32_t m = 0;
  // Negative margins carry meaning, so the presence of a number decides whether to set, not its
  // sign. The value -123456789 is handled as if no argument had come.
  if (number(req, "m", &m) && m != -123456789) ws_set_backdrop_margin(m);
  const int32_t margin = ws_backdrop_margin();
  ordered_json j = dbg_ok(id);
  j["margin"] = margin;
  // The test for -2 has to come before the general negative test, or adaptive mode would be named
  // whole-row. So -2 gives adaptive, -1 whole-row, 0 off and 8 widen-cols.
  j["mode"] = margin == -2 ? "adaptive" : margin < 0 ? "whole-row" : margin == 0 ? "off" : "widen-cols";
  dbg_reply_json(j);
}

void dbg_cmd_ws_backdrop_stretch(int id, const char* req) {
  // Parks the render thread before the knobs it reads change.
  GlWideStretchDiag d{};
  gl_wide_stretch_diag(&d);
  // The values are positional: on, pct, thresh, then the "mode" argument, which is the field read
  // back below as dbg_on. An omitted argument is passed on as -1. The diagnostics in d were taken
  // before this change, so they describe drawing under the earlier settings.
  ws_backdrop_stretch_set(WsBackdropStretch{dbg_json_int(req, "on", -1), dbg_json_int(req, "pct", -1),
                                            dbg_json_int(req, "thresh", -1), dbg_json_int(req, "mode", -1)});
  WsBackdropStretch k{};
  // Read back so that the reply shows the settings now in force and not the -1 placeholders of
  // omitted arguments.
  ws_backdrop_stretch_get(&k);
  uint32_t src_lo = 0, src_hi = 0;
  ws_dbg_source_range(&src_lo, &src_hi);
  ordered_json j = dbg_ok(id);
  j["on"] = k.on;
  j["pct"] = k.pct;
  j["thresh"] = k.thresh;
  j["mode"] = k.dbg_on;
  // No configured backdrop site samples a data range in this runtime.
  j["dbg"] = {{"applied", d.applied},        {"prims", d.prims},
              {"wide_cur", d.wide_cur},      {"base", d.base},
              {"wide_w", d.wide_w},          {"off", d.off},
              {"bd_lo", dbg_hex32(0)},       {"bd_hi", dbg_hex32(0)},
              {"src_lo", dbg_hex32(src_lo)}, {"src_hi", dbg_hex32(src_hi)}};
  dbg_reply_json(j);
}

void dbg_cmd_ws_dbg_stretch(int id, const char* req) {
  GlWideStretchDiag d{};
  // Taken first, as in the backdrop stretch command, so that the render thread is parked before
  // the settings change. The "applied" figure in the reply therefore predates this request.
  gl_wide_stretch_diag(&d);
  int32_t mode = 0;
  uint32_t lo = 0, hi = 0, clut = 0;
  // The setter takes all four values at once, so the current ones are loaded first and only the
  // arguments that were sent replace them. Sending lo alone keeps hi, clut and mode.
  ws_dbg_stretch_get(&mode, &lo, &hi, &clut);
  const int32_t new_mode = dbg_json_int(req, "mode", -1), pct = dbg_json_int(req, "pct", -1);
  if (has(req, "lo")) lo = dbg_json_hex(req, "lo", 0);
  if (has(req, "hi")) hi = dbg_json_hex(req, "hi", 0);
  if (has(req, "clut")) clut = dbg_json_hex(req, "clut", 0);
  // Starts with -1 in all fields but pct, and the same variable is reused below to receive the
  // settings read back.
  WsBackdropStretch k{-1, pct, -1, -1};
  if (new_mode >= 0) {
    mode = new_mode;
    // Any mode of 0 or more, including 0, also switches on the stretch and its debug flag. For
    // example, mode 0 with pct 50 passes on 1, pct 50, thresh -1 and dbg_on 1.
    k.on = k.dbg_on = 1;
  }
  ws_set_dbg_stretch(mode, lo, hi, clut);
  ws_backdrop_stretch_set(k);
  // Both groups are read again after being set, so the reply reports what the engine holds and not
  // what was asked for.
  ws_dbg_stretch_get(&mode, &lo, &hi, &clut);
  ws_backdrop_stretch_get(&k);
  uint32_t matched = 0, tagged = 0;
  ws_frame_counts(&matched, &tagged);
  ordered_json j = dbg_ok(id);
  j["mode"] = mode;
  j["on"] = k.dbg_on;
  j["pct"] = k.pct;
  j["lo"] = dbg_hex32(lo);
  j["hi"] = dbg_hex32(hi);
  j["clut"] = hex16bit(clut);
  j["matched"] = matched;
  j["matched_tagged"] = tagged;
  j["applied"] = d.applied;
  dbg_reply_json(j);
}

void dbg_cmd_ws_far_threshold(int id, const char* req) {
  int32_t t = 0;
  // Zero and negative thresholds are passed through, so the presence of a number decides here as
  // well. Since the statistics restart when read, even a plain query ends the current measuring
  // span; two clients polling at once would each see part of the counts.
  if (number(req, "t", &t) && t != -123456789) ws_set_far_threshold(t);
  GteFarStats st{};
  ws_far_threshold_stats(&st);  // hands them out and starts them again
  ordered_json j = dbg_ok(id);
  j["threshold"] = ws_far_threshold();
  j["sz_min"] = st.min_sz;
  j["sz_max"] = st.max_sz;
  j["sz_n"] = st.count;
  j["sz_far"] = st.far_count;
  dbg_reply_json(j);
}

void dbg_cmd_ws_dome(int id, const char* req) {
  // Each argument has a default, so the bare command switches the dome on at 16:9. Turning it off
  // needs an explicit on of 0.
  const int32_t on = dbg_json_int(req, "on", 1), num = dbg_json_int(req, "num", 16), den = dbg_json_int(req, "den", 9);
  ws_set_dome(on, num, den);
  ordered_json j = dbg_ok(id);
  j["on"] = on != 0 ? 1 : 0;
  j["num"] = num;
  j["den"] = den;
  dbg_reply_json(j);
}

void dbg_cmd_ws_dome_probe(int id, const char* req) {
  const int32_t on = dbg_json_int(req, "on", -1);
  // The probe is armed or disarmed only when "on" is sent; a bare call just reads the table. The
  // threshold is looked at only in that case and is passed as -1 when omitted.
  if (on >= 0) ws_dome_probe_arm(on, dbg_json_int(req, "thr", -1));
  GteDomeProbeEntry e[48];
  const int n = ws_dome_probe_read(e, 48);
  // A zero or negative result gives an empty vector and so an empty list, not a range that ends
  // before it starts.
  std::vector<GteDomeProbeEntry> order(e, e + (n > 0 ? n : 0));
  // Largest count first; equal counts keep table order.
  std::stable_sort(order.begin(), order.end(),
                   [](const GteDomeProbeEntry& a, const GteDomeProbeEntry& b) { return a.count > b.count; });
  ordered_json funcs = ordered_json::array();
  for (const GteDomeProbeEntry& f : order)
    funcs.push_back({{"ra", dbg_hex32(f.caller)}, {"n", f.count}, {"max_sz", static_cast<int32_t>(f.max_sz)}});
  ordered_json j = dbg_ok(id);
  j["n"] = order.size();
  j["funcs"] = std::move(funcs);
  dbg_reply_json(j);
}

void dbg_cmd_ws_census(int id, const char* req) {
  std::string action;
  dbg_json_text(req, "action", &action);
  ordered_json j = dbg_ok(id);
  // Switching the census needs no row range, so this branch answers before start and end are
  // demanded. Any other action text falls through to the dump.
  if (action == "on" || action == "off") {
    gpu_census_enable(action == "on" ? 1 : 0);
    j["on"] = action == "on" ? 1 : 0;
    j["seq"] = gpu_census_count();
    return dbg_reply_json(j);
  }
  int32_t start = 0, end = 0;
  // Both bounds are required and must not be negative, which makes the casts to unsigned below
  // exact.
  if (!number(req, "start", &start) || !number(req, "end", &end) || start < 0 || end < 0)
    return dbg_reply_error(id, "missing start/end (or action on|off)");
  std::string out;
  dbg_json_path(req, "out", "psx_census.csv", &out);
  // The check runs on the default name and on a requested one alike, and it comes before any
  // folder is made.
  if (!dbg_debug_name_ok(out)) return dbg_reply_error(id, DBG_PATH_REFUSED);
  // The rows are built in memory and published through the debug folder's
  // gate, which follows no link on the way (a linked debug folder included).
  const size_t slash = out.rfind('/');
  // Creates the parent folder only: "runs/a.csv" makes "runs", while "a.csv" has no slash and
  // skips the step.
  if (slash != std::string::npos)
    if (const char* failed = dbg_debug_dir_make(out.substr(0, slash))) return dbg_reply_error(id, failed);
  char* data = nullptr;
  size_t size = 0;
  FILE* csv = open_memstream(&data, &size);
  if (!csv) return dbg_reply_error(id, "census dump: cannot open file");
  const uint32_t rows = gpu_census_write_csv_to(static_cast<uint32_t>(start), static_cast<uint32_t>(end), csv);
  // The stream sets data and size reliably only once it is flushed or closed, so the close must
  // come before either is used. The buffer then belongs to this function and is freed after the
  // write.
  std::fclose(csv);
  // With no bytes to publish the write is skipped, and the size test below decides whether that is
  // an error.
  const char* failed = size > 0 ? dbg_debug_file_write(out, data, size) : nullptr;
  std::free(data);
  // A refused path keeps its own message; any other write failure gets the general one below.
  if (failed == DBG_PATH_REFUSED) return dbg_reply_error(id, failed);
  // An empty dump is a failure only if the census holds records. With nothing recorded it is a
  // normal reply with the row count as returned.
  if (failed || (size == 0 && gpu_census_count() > 0)) return dbg_reply_error(id, "census dump: cannot open file");
  j["rows"] = rows;
  j["path"] = out;
  j["seq"] = gpu_census_count();
  dbg_reply_json(j);
}

// ---- the OpenXR facade ----

namespace {

// Returns the finished object without sending it, so the statistics command and the control
// command answer with the same fields. The state is read once into a local record.
ordered_json xr_stats_json(int id) {
  XrStateRecord s{};
  openxr_state_read(&s);
  ordered_json j = dbg_ok(id);
  j["compiled"] = s.compiled;
  j["enabled"] = s.enabled;
  j["initialized"] = s.initialized;
  j["running"] = s.running;
  j["state"] = s.state;
  j["tracking"] = s.tracking;
  j["frame_open"] = s.frame_open;
  j["result"] = s.result;
  // The text fields can be null, and a JSON string cannot be built from a null pointer, so each
  // has a fallback.
  j["stage"] = s.stage ? s.stage : "off";
  j["runtime"] = s.runtime ? s.runtime : "";
  j["last_failure"] = s.last_failure ? s.last_failure : "";
  j["last_failure_result"] = s.last_failure_result;
  j["view_flags"] = dbg_hex32(s.view_flags);
  j["waits"] = s.waits;
  j["submitted"] = s.submitted;
  j["empty"] = s.empty;
  j["failures"] = s.failures;
  j["predicted_time"] = s.predicted_time;
  j["ipd_m"] = fixed(s.ipd_m, 6);
  j["units_per_meter"] = fixed(s.units_per_meter, 6);
  j["gl_version"] = s.gl_version;
  j["min_gl_version"] = s.min_gl_version;
  j["max_gl_version"] = s.max_gl_version;
  j["swapchain_format"] = dbg_hex32(static_cast<uint32_t>(s.swapchain_format));
  j["submitted_layer"] = s.submitted_layer;
  j["quad_submitted"] = s.quad_submitted;
  j["submitted_source"] = s.submitted_source;
  j["native_submitted"] = s.native_submitted;
  j["submitted_native_frame"] = s.submitted_native_frame;
  j["quad_distance_m"] = fixed(s.quad_distance_m, 6);
  j["quad_width_m"] = fixed(s.quad_width_m, 6);
  j["quad_height_m"] = fixed(s.quad_height_m, 6);
  j["losses"] = s.losses;
  return j;
}

// Nine decimals are kept here against six for the eye views, so the two outputs should not be
// compared digit for digit.
ordered_json xr_pose_json(const XrPose& p) {
  return {{"active", p.active},
          {"flags", dbg_hex32(p.flags)},
          {"position_m", fixed_array(p.position_m, 3, 9)},
          {"orientation_xyzw", fixed_array(p.orientation_xyzw, 4, 9)}};
}

}  // namespace

void dbg_cmd_openxr_stats(int id, const char*) {
  dbg_reply_json(xr_stats_json(id));
}

void dbg_cmd_openxr_views(int id, const char*) {
  XrStateRecord s{};
  // One read fills both eyes and the submitted pair's identity, so the values in this reply come
  // from the same record.
  openxr_state_read(&s);
  ordered_json eyes = ordered_json::array();
  for (int e = 0; e < 2; ++e) {
    const XrEyeView& v = s.eyes[e];
    eyes.push_back({{"eye", e},
                    {"position_m", fixed_array(v.position_m, 3, 6)},
                    {"orientation_xyzw", fixed_array(v.orientation_xyzw, 4, 6)},
                    {"fov_lrud", fixed_array(v.fov_lrud, 4, 6)},
                    {"rotation_q12", int_array(v.rotation_q12, 9)},
                    {"translation", int_array(v.translation, 3)},
                    {"projection_q16", int_array(v.projection_q16, 4)}});
  }
  ordered_json j = dbg_ok(id);
  j["predicted_time"] = s.predicted_time;
  j["submitted_pair_id"] = s.submitted_pair_id;
  j["submitted_guest_cycle"] = s.submitted_guest_cycle;
  j["submitted_predicted_time"] = s.submitted_predicted_time;
  j["eyes"] = std::move(eyes);
  dbg_reply_json(j);
}

void dbg_cmd_openxr_control(int id, const char* req) {
  // Recentering comes first and is not undone if the enable below is refused; an error reply can
  // therefore follow a recenter that has taken effect.
  if (dbg_json_int(req, "recenter", 0) != 0) openxr_recenter();
  const int32_t enable = dbg_json_int(req, "enable", -1);
  // The enable call is made only when the argument was sent, thanks to the short circuit; a result
  // of 0 means refusal. Without arguments the command just reports the state.
  if (enable >= 0 && openxr_enable(enable != 0 ? 1 : 0) == 0)
    return dbg_reply_error(id, "OpenXR enable refused (not compiled or rendering)");
  dbg_reply_json(xr_stats_json(id));
}

void dbg_cmd_openxr_input(int id, const char*) {
  XrInputRecord r{};
  openxr_input_read(&r);
  ordered_json active = ordered_json::array(), stick = ordered_json::array(), trigger = ordered_json::array(),
               squeeze = ordered_json::array(), trigger_active = ordered_json::array(),
               squeeze_active = ordered_json::array(), buttons = ordered_json::array(),
               buttons_active = ordered_json::array();
  // Turns the per-hand records into parallel arrays. All of them are filled in this one loop, so
  // the same index means the same hand throughout the reply.
  for (const XrHandInput& h : r.hands) {
    active.push_back(h.active);
    stick.push_back({fixed(h.stick_x, 6), fixed(h.stick_y, 6)});
    trigger.push_back(fixed(h.trigger, 6));
    squeeze.push_back(fixed(h.squeeze, 6));
    trigger_active.push_back(h.trigger_active);
    squeeze_active.push_back(h.squeeze_active);
    buttons.push_back(dbg_hex32(h.buttons));
    buttons_active.push_back(dbg_hex32(h.buttons_active));
  }
  ordered_json j = dbg_ok(id);
  j["sequence"] = r.sequence;
  j["synthetic"] = r.synthetic;
  j["focused"] = r.focused;
  j["active"] = std::move(active);
  j["stick"] = std::move(stick);
  j["trigger"] = std::move(trigger);
  j["squeeze"] = std::move(squeeze);
  j["trigger_active"] = std::move(trigger_active);
  j["squeeze_active"] = std::move(squeeze_active);
  j["buttons"] = std::move(buttons);
  j["buttons_active"] = std::move(buttons_active);
  // Asked of the controller source at reply time and not taken from the input record, so it tells
  // whether that source is active for index 0 now.
  j["p1_source"] = mod_controller_source_active(0) ? 1 : 0;
  dbg_reply_json(j);
}

void dbg_cmd_openxr_hands(int id, const char*) {
  XrHandsRecord h{};
  // On failure the record holds only its zeroed start values, so an error is sent instead of poses
  // that would look real.
  if (!openxr_hands_read(&h)) return dbg_reply_error(id, "hand snapshot unavailable");
  ordered_json pose = ordered_json::array();
  // The outer index is the hand and the inner one selects between its two poses. Each inner
  // element is an object, so the braces produce an array here.
  for (const auto& hand : h.pose) pose.push_back({xr_pose_json(hand[0]), xr_pose_json(hand[1])});
  ordered_json j = dbg_ok(id);
  j["sequence"] = h.sequence;
  j["synthetic"] = h.synthetic;
  j["focused"] = h.focused;
  j["origin_valid"] = h.origin_valid;
  j["predicted_time"] = h.predicted_time;
  j["age_ms"] = fixed(h.age_ms, 3);
  j["origin_position_m"] = fixed_array(h.origin_position_m, 3, 9);
  j["origin_orientation_xyzw"] = fixed_array(h.origin_orientation_xyzw, 4, 9);
  j["pose"] = std::move(pose);
  dbg_reply_json(j);
}

// ---- render passes and stereo ----

void dbg_cmd_render_pass_refuse(int id, const char* req) {
  // The bare command forces refusal; sending 0 lifts it. The value is reduced to 0 or 1 before it
  // is used and echoed.
  const int32_t on = dbg_json_int(req, "on", 1) != 0 ? 1 : 0;
  pass_force_refuse(on);
  ordered_json j = dbg_ok(id);
  j["on"] = on;
  // Queried after the switch, so the reply shows the status that the new setting leads to.
  j["status"] = pass_status(0);
  dbg_reply_json(j);
}

void dbg_cmd_render_pass_dump(int id, const char* req) {
  const int32_t count = dbg_json_int(req, "count", 1);
  std::string folder;
  // The folder is checked and created before the dump is armed, so a bad path leaves the
  // renderer's dump state untouched.
  if (const char* failed = dump_folder(req, &folder)) return dbg_reply_error(id, failed);
  pass_dump_arm(folder.c_str(), count);
  ordered_json j = dbg_ok(id);
  j["count"] = count;
  dbg_reply_json(j);
}

void dbg_cmd_stereo_dump(int id, const char* req) {
  std::string name;
  // The path is looked at here and again in dump_folder so that a missing path is reported ahead
  // of a bad count, while a bad count is still caught before a folder is created.
  if (!dbg_json_path(req, "path", nullptr, &name) || name.empty()) return dbg_reply_error(id, "missing path");
  const int32_t count = dbg_json_int(req, "count", 1);
  if (count < 1 || count > 100) return dbg_reply_error(id, "count must be 1..100");
  std::string folder;
  if (const char* failed = dump_folder(req, &folder)) return dbg_reply_error(id, failed);
  // By now the folder exists; a refusal at this step leaves it behind, empty, with no dump armed.
  if (!stereo_dump_arm(folder.c_str(), count)) return dbg_reply_error(id, "dump folder path too long");
  ordered_json j = dbg_ok(id);
  j["count"] = count;
  dbg_reply_json(j);
}

void dbg_cmd_stereo_stats(int id, const char*) {
  StereoStats s{};
  stereo_stats_copy(&s);
  StereoDiag d{};
  stereo_diag(&d);
  // Room for 100 records, the same as the largest count a stereo dump accepts, kept on the heap.
  // The number returned says how many entries were filled, and only those are listed.
  std::vector<StereoCaptureRecord> captures(100);
  const int32_t n = stereo_capture_records(captures.data(), 100);
  ordered_json list = ordered_json::array();
  for (int32_t i = 0; i < n; ++i) {
    const StereoCaptureRecord& c = captures[static_cast<size_t>(i)];
    list.push_back({{"pair_id", c.pair_id},
                    {"guest_cycle", c.guest_cycle},
                    {"width", c.width},
                    {"height", c.height},
                    {"left_eye", 0},
                    {"right_eye", 1},
                    {"view_offset", {view3(c.views[0]), view3(c.views[1])}}});
  }
  ordered_json j = dbg_ok(id);
  j["attempts"] = s.attempts;
  j["pairs"] = s.pairs;
  j["refused"] = s.refused;
  j["failed"] = s.failed;
  j["shed"] = s.shed;
  j["status"] = pass_status_stereo();
  j["last_pair_id"] = s.last_pair_id;
  j["last_guest_cycle"] = s.last_guest_cycle;
  j["eye_cycles"] = {s.eye_cycles[0], s.eye_cycles[1]};
  // Index 0 and index 1 follow the same eye order in the cycles, hashes and views, so the three
  // arrays can be read side by side. Equal hashes appear as equal strings.
  j["eye_hashes"] = {hex16(s.eye_hashes[0]), hex16(s.eye_hashes[1])};
  j["eye_view"] = {view3(s.eye_view[0]), view3(s.eye_view[1])};
  j["last_eye"] = s.last_eye;
  // Both failure texts may be null when nothing has failed, and are sent as empty strings so that
  // the fields keep their type.
  j["last_failure"] = s.last_failure ? s.last_failure : "";
  j["last_failed_attempt"] = s.last_failed_attempt;
  j["last_failed_eye"] = s.last_failed_eye;
  j["last_failed_reason"] = s.last_failed_reason ? s.last_failed_reason : "";
  j["retained_pair_id"] = s.retained_pair_id;
  j["last_pair_ms"] = s.last_pair_ms;
  j["avg_pair_ms"] = s.avg_pair_ms;
  j["published"] = {{"valid", d.valid},           {"pair_id", d.pair_id}, {"guest_cycle", d.guest_cycle},
                    {"width", d.width},           {"height", d.height},   {"staged_mask", d.staged_mask},
                    {"mode", d.mode},             {"presents", d.presents}};
  j["captures"] = std::move(list);
  dbg_reply_json(j);
}

void dbg_cmd_render_pass_stats(int id, const char*) {
  PassStats s{};
  // The reply joins several records fetched by separate calls, and nothing here ties them to one
  // instant. Figures from different groups may be slightly apart while rendering goes on.
  pass_stats_copy(&s);
  PassGlDiag d{};
  pass_diag(&d);
  PassPlanStats plan{};
  pass_gl_stats_copy(&plan);
  uint32_t images = 0;
  uint64_t image_bytes = 0;
  pass_image_textures(&images, &image_bytes);
  RenderRunResult span{};
  render_pass_stats_get(&span);
  ordered_json j = dbg_ok(id);
  // The pair type widens every counter to 64 bits, and the ordered object keeps the table's order
  // in the reply. A new counter needs only one more entry here.
  const std::pair<const char*, uint64_t> counters[] = {
      {"plans", s.plans},           {"planned", s.planned},         {"wanted", s.wanted},
      {"refused", s.refused},       {"passes", s.passes},           {"aborted", s.aborted},
      {"discarded", s.discarded},   {"watchdog", s.watchdog},       {"vram_leaks", s.vram_leaks},
      {"nesting_repairs", s.nesting_repairs}, {"device_reads", s.device_reads}};
  for (const auto& [k, v] : counters) j[k] = v;
  j["last_device_read"] = dbg_hex32(s.last_device_read);
  j["last_device_read_width"] = s.last_device_read_width;
  j["verify_checks"] = s.verify_checks;
  j["verify_mismatch"] = s.verify_mismatch;
  // The slots are named by position: SPU, CD, timer, DMA, GPU, then everything else. A change in
  // the order of the source array has to be repeated here.
  j["dropped"] = {{"spu", s.dropped[0]}, {"cd", s.dropped[1]},  {"timer", s.dropped[2]},
                  {"dma", s.dropped[3]}, {"gpu", s.dropped[4]}, {"other", s.dropped[5]}};
  j["last_pass_ms"] = s.last_pass_ms;
  j["avg_pass_ms"] = s.avg_pass_ms;
  j["avg_begin_ms"] = s.avg_begin_ms;
  j["avg_guest_ms"] = s.avg_guest_ms;
  j["avg_end_ms"] = s.avg_end_ms;
  j["avg_restore_ms"] = s.avg_restore_ms;
  j["guest_cycles_last"] = s.guest_cycles_last;
  j["disabled"] = s.disabled;
  j["promotions"] = d.promotions;
  j["pass_presents"] = d.pass_presents;
  j["blended_presents"] = d.blended_presents;
  j["expired"] = d.expired;
  j["late_presents"] = d.late_presents;
  j["unmatched_flips"] = d.unmatched_flips;
  j["early_presents"] = d.early_presents;
  j["cost_us"] = d.cost_us;
  j["cost_rewarms"] = d.cost_rewarms;
  j["frame_images"] = d.frame_images;
  j["journaled"] = pass_journaled();
  j["image_textures"] = images;
  j["image_bytes"] = image_bytes;
  j["status"] = pass_status(0);
  j["backups_reused"] = pass_backups_reused();
  const std::pair<const char*, uint64_t> attempts[] = {
      {"pass_attempts", s.pass_attempts},   {"argument_refused", s.argument_refused},
      {"status_refused", s.status_refused}, {"begin_refused", s.begin_refused},
      {"checkpoint_refused", s.checkpoint_refused}, {"spans", s.spans},
      {"span_failures", s.span_failures},   {"local_views", s.local_views},
      {"local_attempts", s.local_attempts}};
  for (const auto& [k, v] : attempts) j[k] = v;
  j["local_status"] = pass_status(2);
  // The figures behind the last planning decision, taken from the plan record and not from the
  // pass counters, which is why names such as "plans", "wanted" and "planned" occur at both
  // levels.
  j["admission"] = {{"plans", plan.plans},
                    {"frame", plan.frame},
                    {"zero_credit_refusals", plan.zero_credit_refusals},
                    {"idle_ms", plan.idle_ms},
                    {"present_ms", plan.present_ms},
                    {"prior_pass_ms", plan.prior_pass_ms},
                    {"present_reserve_ms", plan.present_reserve_ms},
                    {"spare_ms", plan.spare_ms},
                    {"frame_ms", plan.frame_ms},
                    {"cost_ms", plan.cost_ms},
                    {"budget_ms", plan.budget_ms},
                    {"wanted", plan.wanted},
                    {"planned", plan.planned}};
  // Refers into the local copy s, so the reason tests and the fields below see one consistent
  // failure. A null or empty reason means no failure was recorded and gives JSON null, which a
  // client can test for directly.
  const PassResult& f = s.last_failure;
  if (!f.reason || !f.reason[0]) {
    j["last_failure"] = nullptr;
  } else {
    j["last_failure"] = {{"reason", f.reason},
                         {"attempt", f.attempt},
                         {"plan", f.plan},
                         {"guest_cycle", f.guest_cycle},
                         {"status", f.status},
                         {"alpha_q16", f.alpha_q16},
                         {"struct_size", f.struct_size},
                         {"rect", {{"x", f.x}, {"y", f.y}, {"w", f.w}, {"h", f.h}}}};
    // The GL decision is added only inside this branch: indexing a null value by name would
    // quietly turn "last_failure" into an object and spoil that test.
    const GlPassDecision& g = f.gl;
    j["last_failure"]["gl"] = {{"reason", g.reason ? g.reason : ""},
                               {"resource", g.resource ? g.resource : ""},
                               {"status", g.status},
                               {"active", g.active},
                               {"open_gen", g.open_gen},
                               {"generation", g.generation},
                               {"valid", g.valid},
                               {"promoted", g.promoted},
                               {"hr_scale", g.hr_scale},
                               {"out_scale", g.out_scale},
                               {"source_path", g.source_path},
                               {"wide", g.wide},
                               {"requested_w", g.requested_w},
                               {"requested_h", g.requested_h},
                               {"capture_w", g.capture_w},
                               {"capture_h", g.capture_h},
                               {"generation_rect",
                                {{"x", g.generation_rect[0]},
                                 {"y", g.generation_rect[1]},
                                 {"w", g.generation_rect[2]},
                                 {"h", g.generation_rect[3]}}},
                               {"fbo_status", g.fbo_status},
                               {"gl_error_before", g.gl_error_before},
                               {"gl_error", g.gl_error}};
  }
  // The text sits in a fixed array, and the bounded length stops at its end even if no terminator
  // fits.
  j["last_abort_detail"] = std::string(s.last_abort_detail, strnlen(s.last_abort_detail, sizeof s.last_abort_detail));
  // The reply uses its own names for some fields: lo and hi become "start" and "stop", returned_pc
  // becomes "after" and code becomes "reason".
  j["span_fail"] = {{"reason", span.code}, {"pc", dbg_hex32(span.pc)},    {"start", dbg_hex32(span.lo)},
                    {"stop", dbg_hex32(span.hi)}, {"ra", dbg_hex32(span.ra)}, {"after", dbg_hex32(span.returned_pc)},
                    {"insns", span.instructions}};
  dbg_reply_json(j);
}

// ---- geometry correction and PGXP ----

namespace {

// Shared by both commands below so that they report the same settings. The tolerance is rounded to
// three decimals as a double, because a float of 0.1 would otherwise print as 0.10000000149.
ordered_json pgxp_settings() {
  return {{"enabled", pgxp_enabled()},
          {"cpu_mode", pgxp_cpu_mode()},
          {"tolerance", std::round(static_cast<double>(pgxp_tolerance()) * 1000.0) / 1000.0},
          {"position_fallback", pgxp_position_fallback()},
          {"preserve_projection", pgxp_preserve_projection()},
          {"culling", pgxp_culling()}};
}

}  // namespace

void dbg_cmd_geom_correction(int id, const char*) {
  uint32_t lookups = 0, hits = 0, unrecorded = 0, ambiguous = 0;
  geom_correction_counts(&lookups, &hits, &unrecorded, &ambiguous);
  uint64_t attempts = 0, armed = 0, none = 0, no_source = 0, no_depth = 0;
  geom_correction_stats(&attempts, &armed, &none, &no_source, &no_depth);
  // Zeroed first, and read up to c[26] below, so kPgxpCounterCount must be at least 27.
  uint64_t c[kPgxpCounterCount] = {};
  geom_correction_counters_copy(c);
  // Names for counters 0 to 20, matched by position. Counters 21 to 26 are put under "word"
  // instead, where "lookups" can appear again without overwriting the one in this list.
  static const char* const kNames[21] = {
      "lookups",       "dataflow_hit",    "fallback_hit", "native",        "value_mismatch", "trunc_reject",
      "tolerance_reject", "depth_only",   "w_valid",      "produced",      "swc2_stores",    "ppp_produced",
      "ppp_window_fallback", "tri_precise", "tri_mixed",  "tri_native",    "rect_bypass",    "rect_partial",
      "nclip_precise", "nclip_disagree",  "nclip_corrected"};
  ordered_json pgxp = pgxp_settings();
  for (int i = 0; i < 21; ++i) pgxp[kNames[i]] = c[i];
  pgxp["word"] = {{"lookups", c[21]}, {"hit", c[22]},     {"untracked", c[23]},
                  {"mismatch", c[24]}, {"partial", c[25]}, {"no_z", c[26]}};
  ordered_json j = dbg_ok(id);
  j["geometry_correction"] = gte_geometry_correction_enabled();
  j["texture_correction"] = gpu_pgxp_forced();
  j["geometry_vertex_hits"] = hits;
  // Comes from its own call and not from the counts fetched above, so it need not agree with
  // geometry_vertex_hits.
  j["perspective_triangles"] = geom_correction_vertex_hits();
  j["texcorr"] = {{"attempts", attempts}, {"armed", armed}, {"no_correction", none}, {"no_source", no_source},
                  {"no_depth", no_depth}};
  j["lookups"] = lookups;
  j["miss_unrecorded"] = unrecorded;
  j["miss_ambiguous"] = ambiguous;
  j["pgxp"] = std::move(pgxp);
  dbg_reply_json(j);
}

void dbg_cmd_pgxp(int id, const char* req) {
  // -1 stands for "not sent" in all the switches here, so a call without arguments changes nothing
  // and only reports.
  const int32_t geometry = dbg_json_int(req, "geometry", -1), texture = dbg_json_int(req, "texture", -1);
  // Must run before the texture switch below, since that step is what carries the new geometry
  // setting over to the shadows.
  if (geometry >= 0) gte_set_geometry_correction(geometry != 0);
  // Re-applying the texture switch makes the shadows follow a new geometry setting.
  if (texture >= 0)
    gpu_set_pgxp_forced(texture != 0);
  else if (geometry >= 0)
    gpu_set_pgxp_forced(static_cast<int>(gpu_pgxp_forced()));
  // Each entry pairs an argument name with its setter, all taking an on/off value. A positive
  // number counts as on, 0 as off, and a missing or negative one skips the setter.
  const std::pair<const char*, void (*)(int32_t)> switches[] = {{"cpu_mode", pgxp_set_cpu_mode},
                                                                {"position_fallback", pgxp_set_position_fallback},
                                                                {"preserve_projection", pgxp_set_preserve_projection},
                                                                {"culling", pgxp_set_culling}};
  for (const auto& [name, set] : switches) {
    const int32_t v = dbg_json_int(req, name, -1);
    if (v >= 0) set(v != 0);
  }
  // A tolerance is any decimal number after the name; there is no range check.
  if (const char* at = std::strstr(req, "\"tolerance\"")) {
    // Eleven is the length of the name with both quotes: nine letters plus two. The loop after it
    // skips the colon, blanks and an opening quote, so 0.5 is found in both "tolerance": 0.5 and
    // "tolerance": "0.5".
    const char* p = at + 11;
    while (*p == ' ' || *p == '"' || *p == ':') ++p;
    // A first character that cannot start a number, as in null or true, leaves the tolerance as it
    // was. strtof stops by itself at the comma, quote or brace after the digits.
    if ((*p >= '0' && *p <= '9') || *p == '.' || *p == '-') pgxp_set_tolerance(std::strtof(p, nullptr));
  }
  PgxpRenderStats r{};
  pgxp_render_stats(&r);
  uint64_t reasons[5] = {};
  pgxp_depth_clear_reasons(reasons);
  ordered_json j = dbg_ok(id);
  // The settings are read after all switches are applied. They need a named variable: items()
  // refers to the object it is called on, and a temporary in the loop header would be gone before
  // the first step.
  const ordered_json settings = pgxp_settings();
  for (const auto& [k, v] : settings.items()) j[k] = v;
  j["suppress"] = pgxp_suspend_depth();
  j["active"] = pgxp_tracking_on();
  j["depth_buffer"] = gl_pgxp_depth_enabled() ? 1 : 0;
  j["depth_tris"] = r.tested;
  j["depth_clears"] = r.resets;
  j["seam_tris"] = r.seams;
  // The five reasons are matched by position, so this order has to follow the order in which the
  // clears are counted.
  j["depth_clear_reasons"] = {{"config", reasons[0]}, {"area", reasons[1]},     {"fill", reasons[2]},
                              {"threshold", reasons[3]}, {"present", reasons[4]}};
  dbg_reply_json(j);
}
