// Debug commands of the server itself, the CPU and guest RAM, and the status
// of neighbouring subsystems.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/boundary_probes.h"
#include "core/bus.h"
#include "config/game_options.h"
#include "content/xlate/xlate_tables.h"
#include "core/pages.h"
#include "devices/resident_cache.h"
#include "diag/dbg_commands.h"
#include "diag/dbg_rows.h"
#include "diag/dbg_hooks.h"
#include "diag/dbg_server.h"
#include "core/hooks/diagnostics.h"
#include "diag/frame_history.h"
#include "diag/latency.h"
#include "gl/render_thread.h"
#include "gpu/gpu.h"

using nlohmann::ordered_json;

namespace {

// One watched guest address. A slot is in use while active is nonzero. Clearing active leaves the
// other fields as they were, so read addr only after testing active.
struct WatchSlot {
  uint32_t addr;
  uint8_t byte;
  int32_t active;
};
WatchSlot g_watch[8];
// Zero means no freeze is set, so frame 0 cannot itself serve as a freeze frame. Code outside this
// unit reads the value through dbg_freeze_frame.
uint32_t g_freeze_frame = 0;

// Reads the address that the memory and watch commands require. On failure the error reply has
// already gone out and addr is left unset, so a caller must return at once without replying again
// or touching addr.
bool need_addr(int id, const char* req, uint32_t& addr) {
  char buf[32];
  if (!dbg_json_get(req, "addr", buf, sizeof buf)) {
    dbg_reply_error(id, "missing addr");
    return false;
  }
  // Presence is tested separately above because the fallback of 0 is also a valid address; the
  // parsed value alone could not tell a missing "addr" from address zero.
  addr = dbg_json_hex(req, "addr", 0);
  return true;
}

}  // namespace

void dbg_cmd_ping(int id, const char*) {
  ordered_json j = dbg_ok(id);
  j["frame"] = g_frame_counter;
  j["dispatch_miss_total"] = unknown_dispatch_total();
  j["dispatch_miss_unique"] = unknown_dispatch_distinct();
  j["segment_miss_total"] = segment_miss_total();
  dbg_reply_json(j);
}

void dbg_cmd_frame(int id, const char*) {
  ordered_json j = dbg_ok(id);
  j["frame"] = g_frame_counter;
  dbg_reply_json(j);
}

void dbg_cmd_quit(int id, const char*) {
  // The reply is queued before the quit is requested, so the client still gets its answer; keep
  // this order.
  dbg_reply_ok(id);
  dbg_request_quit_after_reply();
}

void dbg_cmd_get_registers(int id, const char*) {
  const CpuContext* c = g_dbg_cpu_context;
  // The context pointer is null until a CPU is attached, so it is tested before any register is
  // read. The client then gets an error rather than a row of zeros.
  if (!c) return dbg_reply_error(id, "no cpu");
  ordered_json j = dbg_ok(id);
  j["frame"] = g_frame_counter;
  ordered_json gpr = ordered_json::array();
  // The array follows register numbers, so position 29 is the MIPS stack pointer and position 31
  // the return address.
  for (uint32_t r : c->gpr) gpr.push_back(dbg_hex32(r));
  j["gpr"] = gpr;
  j["hi"] = dbg_hex32(c->hi);
  j["lo"] = dbg_hex32(c->lo);
  j["cop0_sr"] = dbg_hex32(c->cop0[COP0_SR]);
  j["cop0_cause"] = dbg_hex32(c->cop0[COP0_CAUSE]);
  j["cop0_epc"] = dbg_hex32(c->cop0[COP0_EPC]);
  j["i_stat"] = dbg_hex32(g_i_stat);
  j["i_mask"] = dbg_hex32(g_i_mask);
  j["pc"] = dbg_hex32(c->pc);
  dbg_reply_json(j);
}

void dbg_cmd_read_ram(int id, const char* req) {
  uint32_t addr;
  if (!need_addr(id, req, addr)) return;
  int64_t len = dbg_json_int(req, "len", 1);
  // A length below 1 reads one byte, and a length above the RAM size is cut to it, which also
  // bounds the reply buffer allocated next. The reply's "len" is this adjusted value, not the
  // requested one.
  if (len < 1) len = 1;
  if (len > g_ram_size) len = g_ram_size;
  static const char digits[] = "0123456789abcdef";
  std::string hex(static_cast<size_t>(len) * 2, '0');
  for (int64_t i = 0; i < len; ++i) {
    // Each byte fills two characters, high nibble first: 0x3F at i = 2 puts '3' at position 4 and
    // 'f' at position 5. The address is a 32-bit sum, so it wraps past 0xFFFFFFFF.
    const uint8_t b = bus_read8(addr + static_cast<uint32_t>(i));
    hex[static_cast<size_t>(i) * 2] = digits[b >> 4];
    hex[static_cast<size_t>(i) * 2 + 1] = digits[b & 15];
  }
  ordered_json j = dbg_ok(id);
  j["addr"] = dbg_hex32(addr);
  j["len"] = len;
  j["hex"] = std::move(hex);
  dbg_reply_json(j);
}

void dbg_cmd_write_ram(int id, const char* req) {
  uint32_t addr;
  if (!need_addr(id, req, addr)) return;
  char buf[32];
  if (!dbg_json_get(req, "val", buf, sizeof buf)) return dbg_reply_error(id, "missing val");
  // The cast keeps the low byte, so a parsed value of 0x1FF stores 0xFF. One request changes
  // exactly one byte.
  bus_host_write8(addr, static_cast<uint8_t>(dbg_json_hex(req, "val", 0)));
  dbg_reply_ok(id);
}

void dbg_cmd_mem_words(int id, const char* req) {
  uint32_t addr;
  if (!need_addr(id, req, addr)) return;
  int32_t count = dbg_json_int(req, "count", 16);
  // Counts outside 1 to 256 are pulled to the nearest end, so 0 gives one word and 1000 gives 256.
  // Word i comes from addr + 4 * i, with addr used as sent and not rounded to a word boundary.
  count = count < 1 ? 1 : count > 256 ? 256 : count;
  ordered_json words = ordered_json::array();
  for (int32_t i = 0; i < count; ++i) words.push_back(dbg_hex32(bus_read32(addr + 4u * static_cast<uint32_t>(i))));
  ordered_json j = dbg_ok(id);
  j["addr"] = dbg_hex32(addr);
  j["words"] = words;
  dbg_reply_json(j);
}

void dbg_cmd_watch(int id, const char* req) {
  uint32_t addr;
  if (!need_addr(id, req, addr)) return;
  // Takes the first free slot and reports its index. Existing watches are not searched for the
  // same address, so asking twice uses two slots.
  for (int s = 0; s < 8; ++s) {
    if (g_watch[s].active) continue;
    g_watch[s] = {addr, bus_read8(addr), 1};
    ordered_json j = dbg_ok(id);
    j["slot"] = s;
    j["addr"] = dbg_hex32(addr);
    return dbg_reply_json(j);
  }
  dbg_reply_error(id, "all watchpoint slots full (max 8)");
}

void dbg_cmd_unwatch(int id, const char* req) {
  uint32_t addr;
  if (!need_addr(id, req, addr)) return;
  // Frees the first active slot with this address and stops there. An address that was added twice
  // therefore needs two calls.
  for (WatchSlot& w : g_watch) {
    if (w.active && w.addr == addr) {
      w.active = 0;
      return dbg_reply_ok(id);
    }
  }
  dbg_reply_error(id, "watchpoint not found");
}

void dbg_cmd_capture_freeze(int id, const char* req) {
  const int32_t f = dbg_json_int(req, "frame", -1);
  // A missing or negative "frame" changes nothing and makes the command a plain query, while
  // "frame" 0 lifts the freeze. With 500 set and the counter at 480 the reply says frozen 0; from
  // frame 500 on it says 1.
  if (f >= 0) g_freeze_frame = static_cast<uint32_t>(f);
  const uint32_t cur = static_cast<uint32_t>(g_frame_counter);
  ordered_json j = dbg_ok(id);
  j["freeze_frame"] = g_freeze_frame;
  j["cur_frame"] = cur;
  j["frozen"] = g_freeze_frame != 0 && g_freeze_frame <= cur ? 1 : 0;
  dbg_reply_json(j);
}

void dbg_cmd_kernel_bless(int id, const char*) {
  KernelBlessStats s{};
  kernel_bless_stats(&s);
  ordered_json j = dbg_ok(id);
  j["entries"] = s.entries;
  j["clean"] = s.clean;
  j["mismatch"] = s.mismatch;
  j["native_hits"] = s.native_hits;
  j["verifies"] = s.verifies;
  j["invalidations"] = s.invalidations;
  j["patch_ranges"] = s.patch_ranges;
  j["patch_skips"] = s.patch_skips;
  dbg_reply_json(j);
}

namespace {

// A neighbour's status text, asked for with growing buffers; false when even
// the largest does not hold it.
template <typename Fill>
bool grown_text(std::initializer_list<size_t> sizes, Fill fill, std::string& text) {
  // Sizes must be listed in rising order. Each try starts with a new zeroed buffer and runs fill
  // again from the beginning, so fill must be repeatable. The strnlen bound holds even if the text
  // has no terminator.
  for (size_t n : sizes) {
    std::vector<char> buf(n, '\0');
    if (fill(buf.data(), n)) {
      text.assign(buf.data(), strnlen(buf.data(), n));
      return true;
    }
  }
  return false;
}

}  // namespace

void dbg_cmd_game_options(int id, const char*) {
  char buf[3072] = {};
  game_options_json(buf, sizeof buf);
  // The last argument turns parse exceptions off, so malformed or cut text comes back as a
  // discarded value and is answered as an error.
  const ordered_json go = ordered_json::parse(buf, nullptr, false);
  if (go.is_discarded()) return dbg_reply_error(id, "game options status is not valid JSON");
  ordered_json j = dbg_ok(id);
  j["go"] = go;
  dbg_reply_json(j);
}

void dbg_cmd_xlate(int id, const char* req) {
  char sub[32] = "stats";
  // The default is written again after a failed lookup, so it does not depend on what dbg_json_get
  // left in the buffer.
  if (!dbg_json_get(req, "sub", sub, sizeof sub)) std::strcpy(sub, "stats");
  constexpr size_t kSize = size_t(1) << 20;
  std::vector<char> buf(kSize, '\0');
  const size_t n = xlate(sub, buf.data(), kSize);
  // A text that would fill the buffer ends at its last byte.
  const std::string text(buf.data(), n < kSize ? n : kSize - 1);
  const ordered_json status = ordered_json::parse(text, nullptr, false);
  if (status.is_discarded()) return dbg_reply_error(id, "translation status is not valid JSON");
  ordered_json j = dbg_ok(id);
  j["xlate"] = status;
  dbg_reply_json(j);
}

void dbg_cmd_resident_status(int id, const char*) {
  std::string text;
  const auto fill = [](char* b, size_t n) { return resident_status_json(b, n) == 1; };
  if (!grown_text({4096, 16384, 65536, 262144, 1048576, 4194304}, fill, text))
    return dbg_reply_error(id, "resident status too large");
  const ordered_json packs = ordered_json::parse(text, nullptr, false);
  if (packs.is_discarded()) return dbg_reply_error(id, "resident status is not valid JSON");
  ordered_json j = dbg_ok(id);
  j["packs"] = packs;
  dbg_reply_json(j);
}

void dbg_cmd_resident_events(int id, const char* req) {
  int32_t lo = dbg_json_int(req, "frame_lo", 0), hi = dbg_json_int(req, "frame_hi", -1);
  const int32_t count = dbg_json_int(req, "count", 4096);
  if (count <= 0) return dbg_reply_error(id, "count must be positive");
  if (lo < 0) lo = 0;
  // A negative "frame_hi" becomes the largest 64-bit value, which leaves the range open at the
  // top. With no arguments the range therefore runs from frame 0 to the latest one.
  const uint64_t last = hi < 0 ? ~0ull : static_cast<uint64_t>(hi);
  std::string text;
  const auto fill = [&](char* b, size_t n) {
    return resident_events_json(b, n, static_cast<uint64_t>(lo), last, static_cast<uint32_t>(count)) == 1;
  };
  if (!grown_text({65536, 262144, 1048576, 4194304, 16777216}, fill, text))
    return dbg_reply_error(id, "resident events too large");
  const ordered_json events = ordered_json::parse(text, nullptr, false);
  // This single test rejects both unparsable text, which is a discarded value, and valid JSON of
  // another type, whose members could not be merged below.
  if (!events.is_object()) return dbg_reply_error(id, "resident events are not valid JSON");
  // The event object's members continue the reply object.
  ordered_json j = dbg_ok(id);
  // A member whose name is already in the reply replaces the earlier value.
  for (const auto& [k, v] : events.items()) j[k] = v;
  dbg_reply_json(j);
}

// Drops all watches and the freeze frame held here, then has the engine and trace commands clear
// their own state.
void dbg_commands_reset() {
  std::memset(g_watch, 0, sizeof g_watch);
  g_freeze_frame = 0;
  dbg_engine_reset();
  dbg_traces_reset();
}

uint32_t dbg_freeze_frame() {
  return g_freeze_frame;
}

void dbg_cmd_capture_mark(int id, const char* req) {
  std::string op = "status";
  dbg_json_text(req, "op", &op);
  // The longest accepted word has seven letters, so cutting at 15 cannot turn a wrong word into a
  // valid one.
  if (op.size() > 15) op.resize(15);
  if (op == "mark") {
    capture_mark_freeze();
  } else if (op == "release") {
    g_capture_mark.frozen = 0;
    gpu_capture_mark(nullptr);
    capture_mark_release();
  } else if (op != "status") {
    return dbg_reply_error(id, "op must be status|mark|release");
  }
  uint64_t a = 0, b = 0;
  gpu_ring_counts(&a, &b);
  // The ring is walked after this sync with the render side; keep the call ahead of the loop.
  gl_sync_named("display_ring");
  uint32_t lo = 0, hi = 0;
  bool any = false;
  for (const DisplayRingSlot& s : g_display_ring) {
    if (!s.valid) continue;
    // The first valid slot sets both ends and later ones widen them, so slot order does not
    // matter. Frames 12, 9 and 15 give 9 and 15. With no valid slot both stay 0, which looks the
    // same as a range holding frame 0 alone.
    lo = any ? std::min(lo, s.frame) : s.frame;
    hi = any ? std::max(hi, s.frame) : s.frame;
    any = true;
  }
  const CaptureMark& m = g_capture_mark;
  ordered_json j = dbg_ok(id);
  j["frozen"] = m.frozen;
  j["mark_frame"] = m.frame;
  j["count"] = m.count;
  // The length is bounded by the array size, so a path that fills the whole array without a
  // terminator is still copied correctly.
  j["wide_path"] = std::string(m.wide_path, strnlen(m.wide_path, sizeof m.wide_path));
  j["wide_ok"] = m.wide_ok;
  j["display_ring"] = {lo, hi};
  j["gp0_ring"] = {static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
  j["frame"] = g_frame_counter;
  dbg_reply_json(j);
}
