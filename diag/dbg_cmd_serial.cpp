// Debug commands over the serial port's, the SPU's and the audio output's
// event rings: each prints the newest entries of its ring, oldest first.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "devices/audio_out.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "diag/dbg_rows.h"
#include "diag/dbg_server.h"

using nlohmann::ordered_json;

namespace {

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// "0x" and upper-case hex digits of the given width (1: as many as needed).
std::string hexw(uint32_t v, int digits) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%0*X", digits, v);
  return b;
}

const char* name_of(const char* const* names, size_t count, uint32_t kind) {
  return kind >= 1 && kind <= count ? names[kind - 1] : "?";
}

// The n newest of a ring of capacity c whose next write goes to w.
template <typename Entry, typename Print>
ordered_json newest(const Entry* ring, uint64_t total, uint32_t w, uint32_t capacity, uint32_t want, Print print) {
  ordered_json list = ordered_json::array();
  if (!ring) return list;
  const uint64_t held = total < capacity ? total : capacity;
  const uint32_t n = static_cast<uint32_t>(want < held ? want : held);
  for (uint32_t k = 0; k < n; ++k) list.push_back(print(ring[(w + capacity - n + k) % capacity]));
  return list;
}

ordered_json sio_entry(const SioTraceEntry& e) {
  return ordered_json{{"seq", e.seq},       {"tx", hexw(e.tx, 2)},   {"rx", hexw(e.rx, 2)},
                      {"mc_pre", e.mc_pre}, {"mc_post", e.mc_post}, {"dev_pre", e.dev_pre},
                      {"dev_post", e.dev_post}, {"ctrl", hexw(e.ctrl, 4)}, {"func", hexw(e.func, 8)},
                      {"abort", e.abort},   {"irq_cd", e.irq_cd},   {"in_exc", e.in_exc},
                      {"ctr", e.ctr},       {"sr", hexw(e.sr, 8)},  {"slot0", e.slot0},
                      {"slot1", e.slot1}};
}

ordered_json sio_irq_entry(const SioIrqTraceEntry& e) {
  return ordered_json{{"seq", e.seq},
                      {"src", e.src == 1 ? "card" : e.src == 2 ? "pad" : "unknown"},
                      {"slot", e.slot},
                      {"delay", e.delay},
                      {"byte_seq", e.byte_seq},
                      {"mc_state", e.mc_state},
                      {"active_device", e.active_device},
                      {"ctrl", hexw(e.ctrl, 4)},
                      {"func", hexw(e.func, 8)},
                      {"counter_7514", e.counter_7514},
                      {"i_stat_before", hexw(e.i_stat_before, 8)},
                      {"i_stat_after", hexw(e.i_stat_after, 8)}};
}

bool has(const char* req, const char* name) {
  std::string t;
  return dbg_json_text(req, name, &t);
}

}  // namespace

void dbg_cmd_sio_trace_window(int id, const char* req) {
  if (!has(req, "seq")) return dbg_reply_error(id, "missing seq");
  const SioTraceEntry* ring = nullptr;
  uint32_t next = 0;
  const uint64_t total = sio_trace_get(&ring, &next);
  const uint64_t oldest = total >= SIO_TRACE_CAPACITY ? total - SIO_TRACE_CAPACITY : 0;
  const int64_t seq = dbg_json_int(req, "seq", 0);
  const int64_t before = std::max<int32_t>(dbg_json_int(req, "before", 8), 0);
  const int64_t after = std::max<int32_t>(dbg_json_int(req, "after", 16), 0);
  const int64_t from = std::max<int64_t>(static_cast<int64_t>(oldest), before > seq ? 0 : seq - before);
  const int64_t to = std::min<int64_t>(seq + after, total ? static_cast<int64_t>(total) - 1 : 0);
  ordered_json list = ordered_json::array();
  for (int64_t i = from; ring && total && i <= to; ++i) {
    const SioTraceEntry& e = ring[static_cast<uint64_t>(i) & 0xFFFFFu];
    // A slot already holding a newer entry is skipped.
    if (e.seq == static_cast<uint32_t>(i)) list.push_back(sio_entry(e));
  }
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["oldest"] = oldest;
  j["seq"] = seq;
  j["emitted"] = list.size();
  j["entries"] = std::move(list);
  dbg_reply_json(j);
}

void dbg_cmd_sio_irq_dump(int id, const char* req) {
  const SioIrqTraceEntry* ring = nullptr;
  uint32_t next = 0;
  const uint64_t total = sio_irq_trace_get(&ring, &next);
  const uint32_t want = static_cast<uint32_t>(clamp(dbg_json_int(req, "count", 64), 1, 1048576));
  const int32_t src = dbg_json_int(req, "src", -1);
  const ordered_json shown = newest(ring, total, next, SIO_TRACE_CAPACITY, want, sio_irq_entry);
  ordered_json list = ordered_json::array();
  for (const ordered_json& e : shown)
    if (src < 0 || e["src"] == (src == 1 ? "card" : src == 2 ? "pad" : "unknown")) list.push_back(e);
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["shown"] = shown.size();
  j["src_filter"] = src;
  j["emitted"] = list.size();
  j["entries"] = std::move(list);
  dbg_reply_json(j);
}

void dbg_cmd_sio_irq_window(int id, const char* req) {
  if (!has(req, "byte_seq")) return dbg_reply_error(id, "missing byte_seq");
  const SioIrqTraceEntry* ring = nullptr;
  uint32_t next = 0;
  const uint64_t total = sio_irq_trace_get(&ring, &next);
  const int64_t byte_seq = dbg_json_int(req, "byte_seq", 0);
  const int64_t before = std::max<int32_t>(dbg_json_int(req, "before", 8), 0);
  const int64_t after = std::max<int32_t>(dbg_json_int(req, "after", 16), 0);
  const int32_t src = dbg_json_int(req, "src", -1);
  const uint64_t available = total < SIO_TRACE_CAPACITY ? total : SIO_TRACE_CAPACITY;
  ordered_json list = ordered_json::array();
  for (uint64_t k = 0; ring && k < available; ++k) {
    const SioIrqTraceEntry& e = ring[(next + SIO_TRACE_CAPACITY - available + k) % SIO_TRACE_CAPACITY];
    const int64_t b = e.byte_seq;
    if ((before < byte_seq && b < byte_seq - before) || b > byte_seq + after || (src >= 0 && e.src != src)) continue;
    list.push_back(sio_irq_entry(e));
  }
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["available"] = available;
  j["byte_seq"] = byte_seq;
  j["src_filter"] = src;
  j["emitted"] = list.size();
  j["entries"] = std::move(list);
  dbg_reply_json(j);
}

void dbg_cmd_sio_trace(int id, const char* req) {
  const SioTraceEntry* ring = nullptr;
  uint32_t next = 0;
  const uint64_t total = sio_trace_get(&ring, &next);
  const uint32_t want = static_cast<uint32_t>(clamp(dbg_json_int(req, "count", 64), 1, 1048576));
  ordered_json list = newest(ring, total, next, SIO_TRACE_CAPACITY, want, sio_entry);
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["count"] = list.size();
  j["entries"] = std::move(list);
  dbg_reply_json(j);
}

void dbg_cmd_card_handoff(int id, const char* req) {
  static const char* const kKinds[] = {"probe_abort", "b7_set", "b7_clear", "tx", "card_ack"};
  const CardHandoffEntry* ring = nullptr;
  uint32_t next = 0;
  const uint64_t total = card_handoff_get(&ring, &next);
  const int32_t count = dbg_json_int(req, "count", 64);
  const uint32_t want = count > 0 ? static_cast<uint32_t>(count) : 0;
  ordered_json list = newest(ring, total, next, CARD_HANDOFF_CAPACITY, want, [](const CardHandoffEntry& e) {
    return ordered_json{{"kind", name_of(kKinds, 5, e.kind)}, {"byte", hexw(e.byte, 2)},
                        {"imask", hexw(e.imask, 3)},          {"pc", hexw(e.pc, 8)},
                        {"func", hexw(e.func, 8)},            {"ctrl", hexw(e.ctrl, 4)},
                        {"stat", hexw(e.stat, 4)},            {"card_state", e.card_state},
                        {"cyc", e.cyc}};
  });
  ordered_json j = dbg_ok(id);
  j["armed"] = card_handoff_enabled();
  j["total"] = total;
  j["count"] = list.size();
  j["entries"] = std::move(list);
  dbg_reply_json(j);
}

void dbg_cmd_spu_events(int id, const char* req) {
  static const char* const kKinds[] = {"KEYON", "KEYOFF", "END_STOP", "END_LOOP", "IRQ"};
  const uint32_t want = static_cast<uint32_t>(clamp(dbg_json_int(req, "count", 256), 1, 4096));
  std::vector<SpuEventRecord> events(want);
  const uint32_t n = spu_event_ring_copy(events.data(), want);
  ordered_json list = ordered_json::array();
  for (uint32_t i = 0; i < n; ++i) {
    const SpuEventRecord& e = events[i];
    list.push_back({{"seq", e.seq},
                    {"frame", e.frame},
                    {"kind", name_of(kKinds, 5, e.kind)},
                    {"v", e.v},
                    {"pitch", hexw(e.pitch, 4)},
                    {"addr", hexw(e.addr, 5)},
                    {"adsr_lo", hexw(e.adsr_lo, 4)},
                    {"adsr_hi", hexw(e.adsr_hi, 4)},
                    {"vol_l", hexw(e.vol_l, 4)},
                    {"vol_r", hexw(e.vol_r, 4)}});
  }
  ordered_json j = dbg_ok(id);
  j["total"] = spu_event_ring_get();
  j["count"] = n;
  j["events"] = std::move(list);
  dbg_reply_json(j);
}

void dbg_cmd_audio_events(int id, const char* req) {
  static const char* const kKinds[] = {"REG",    "RENDER", "SKIP",    "UNDERRUN", "MUTE",
                                       "UNMUTE", "CD_PUSH", "DMA",    "XA_ZERO",  "SINK_DROP"};
  const uint32_t want = static_cast<uint32_t>(clamp(dbg_json_int(req, "count", 256), 1, 8192));
  std::vector<AudioEventRecord> events(want);
  const uint32_t n = audio_event_ring_copy(events.data(), want);
  ordered_json list = ordered_json::array();
  for (uint32_t i = 0; i < n; ++i) {
    const AudioEventRecord& e = events[i];
    list.push_back({{"seq", e.seq},
                    {"smp", e.smp},
                    {"frame", e.frame},
                    {"kind", name_of(kKinds, 10, e.kind)},
                    {"a", hexw(static_cast<uint32_t>(e.a), 1)},
                    {"b", hexw(e.b, 1)}});
  }
  ordered_json j = dbg_ok(id);
  j["total"] = audio_event_ring_get();
  j["count"] = n;
  j["events"] = std::move(list);
  dbg_reply_json(j);
}
