// Debug commands over the serial port's, the SPU's and the audio output's
// event rings: each prints the newest entries of its ring, oldest first.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "devices/audio_out.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "diag/dbg_paths.h"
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

// ---- SPU and audio output status ----

void dbg_cmd_spu_status(int id, const char*) {
  SpuSummary sum{};
  SpuStatus st{};
  spu_get_summary(&sum);
  spu_get_status(&st);
  ordered_json j = dbg_ok(id);
  j["ctrl"] = hexw(sum.ctrl, 4);
  j["active_mask"] = hexw(sum.active_mask, 6);
  j["main_l"] = sum.main_l;
  j["main_r"] = sum.main_r;
  j["cd_l"] = sum.cd_l;
  j["cd_r"] = sum.cd_r;
  j["key_on_count"] = sum.key_on_count;
  j["render_frames"] = sum.render_frames;
  j["nonzero_frames"] = sum.nonzero_frames;
  j["last_peak"] = sum.last_peak;
  j["peak"] = sum.peak;
  j["cd_frames"] = sum.cd_frames;
  j["cd_push_frames"] = sum.cd_push_frames;
  j["cd_overflow_frames"] = sum.cd_overflow_frames;
  j["cd_underflow_frames"] = sum.cd_underflow_frames;
  j["pmon"] = hexw(st.pmon, 6);
  j["non"] = hexw(st.non, 6);
  j["eon"] = hexw(st.eon, 6);
  j["endx"] = hexw(st.endx, 6);
  j["irq_flag"] = st.irq_flag;
  j["irq_addr"] = hexw(st.irq_addr, 5);
  j["reverb_on"] = st.reverb_on;
  j["reverb_mbase"] = hexw(st.reverb_mbase, 5);
  j["reverb_cur"] = hexw(st.reverb_cur, 5);
  j["capture_pos"] = hexw(st.capture_pos, 3);
  j["noise_lfsr"] = hexw(st.noise_lfsr, 4);
  j["sweep_l_mask"] = hexw(st.sweep_l_mask, 6);
  j["sweep_r_mask"] = hexw(st.sweep_r_mask, 6);
  j["sweep_main"] = st.sweep_main;
  dbg_reply_json(j);
}

void dbg_cmd_spu_voices(int id, const char*) {
  SpuStatus st{};
  spu_get_status(&st);
  ordered_json voices = ordered_json::array();
  for (uint32_t v = 0; v < 24; ++v) {
    SpuVoiceSnapshot s{};
    spu_get_voices(v, &s);
    voices.push_back({{"v", v},
                      {"active", s.active},
                      {"vol_l", hexw(s.vol_l, 4)},
                      {"vol_r", hexw(s.vol_r, 4)},
                      {"pitch", hexw(s.pitch, 4)},
                      {"start", hexw(uint32_t{s.start} * 8, 5)},
                      {"loop", hexw(uint32_t{s.loop} * 8, 5)},
                      {"adsr_lo", hexw(s.adsr_lo, 4)},
                      {"adsr_hi", hexw(s.adsr_hi, 4)},
                      {"cur_addr", hexw(s.cur_addr, 5)},
                      {"repeat_addr", hexw(s.repeat_addr, 5)},
                      {"flags", hexw(s.flags, 2)},
                      {"sample_idx", s.sample_idx},
                      {"phase", hexw(s.phase, 4)},
                      {"env", hexw(s.env, 4)},
                      {"env_phase", s.env_phase},
                      {"vol_cur_l", s.vol_cur_l},
                      {"vol_cur_r", s.vol_cur_r}});
  }
  ordered_json j = dbg_ok(id);
  j["ctrl"] = hexw(st.ctrl, 4);
  j["main_l"] = hexw(st.main_vol_l, 4);
  j["main_r"] = hexw(st.main_vol_r, 4);
  j["kon"] = hexw(st.kon, 6);
  j["koff"] = hexw(st.koff, 6);
  j["pmon"] = hexw(st.pmon, 6);
  j["non"] = hexw(st.non, 6);
  j["eon"] = hexw(st.eon, 6);
  j["endx"] = hexw(st.endx, 6);
  j["active_mask"] = hexw(st.active_mask, 6);
  j["voices"] = std::move(voices);
  dbg_reply_json(j);
}

namespace {
double rounded(double v, double scale) { return std::round(v * scale) / scale; }
}  // namespace

void dbg_cmd_audio_stats(int id, const char*) {
  AudioStats s{};
  audio_get_stats(&s);
  AudioLegacyStats out{};
  const int active = audio_legacy_stats(&out);
  static const char* const kTaps[] = {"spu_out", "cd_in", "host"};
  ordered_json taps = ordered_json::array();
  for (int t = 0; t < 3; ++t)
    taps.push_back({{"name", kTaps[t]},
                    {"frames", s.taps[t].frames},
                    {"nonzero", s.taps[t].nonzero},
                    {"audible", s.taps[t].audible},
                    {"peak", s.taps[t].peak},
                    {"rate", audio_tap_rate(t)}});
  ordered_json j = dbg_ok(id);
  j["taps"] = std::move(taps);
  j["pump_calls"] = s.pump_calls;
  j["pump_skips"] = s.pump_skips;
  j["underruns"] = s.underruns;
  j["queue_hiwater"] = s.queue_hiwater;
  j["queue_lowater"] = s.queue_lowater;
  j["mutes"] = s.mutes;
  j["unmutes"] = s.unmutes;
  j["events_total"] = s.events_total;
  j["out"] = {{"active", active},
              {"mode", out.legacy ? "legacy-push" : "bridge-pull"},
              {"host_rate", out.host_rate},
              {"fill_ms", rounded(out.fill_ms, 10)},
              {"target_ms", rounded(out.target_ms, 10)},
              {"underruns", out.underruns},
              {"overflow_drops", out.overflow_drops},
              {"correction", rounded(out.correction, 1e5)}};
  j["spu_out"] = {{"queued", spu_output_available()}, {"drops", spu_output_drops()}};
  dbg_reply_json(j);
}

// ---- serial-port ACK audit and the card trace ----

void dbg_cmd_sio_arm_audit(int id, const char*) {
  SioArmAudit a{};
  sio_get_arm_audit(&a);
  static const char* const kDevices[] = {"card", "pad", "none"};
  ordered_json by_device = ordered_json::object();
  for (int d = 0; d < 3; ++d) {
    const SioArmAudit::Group& g = a.by_device[d];
    by_device[kDevices[d]] = {{"tx_total", g.tx_total},
                              {"armed", g.armed},
                              {"no_ack", g.no_ack},
                              {"no_ackirqen", g.no_ackirqen},
                              {"ctrl_last", hexw(g.ctrl_last, 4)},
                              {"stat_pre_last", hexw(g.stat_pre_last, 4)},
                              {"stat_post_last", hexw(g.stat_post_last, 4)}};
  }
  ordered_json j = dbg_ok(id);
  j["countdown_after_last_card"] = sio_get_arm_count();
  j["by_device"] = std::move(by_device);
  dbg_reply_json(j);
}

// No recorder feeds the card-level trace; the reply keeps its shape.
void dbg_cmd_card_trace_dump(int id, const char* req) {
  std::string t;
  const bool filtered = dbg_json_text(req, "addr_lo", &t) || dbg_json_text(req, "addr_hi", &t);
  ordered_json j = dbg_ok(id);
  j["total"] = 0;
  j["count"] = std::min(dbg_json_int(req, "count", 200), 65536);
  j["filtered"] = filtered ? 1 : 0;
  j["entries"] = ordered_json::array();
  dbg_reply_json(j);
}

namespace {
ordered_json card_txn_json(const CardTxn& t, bool live) {
  static const char* const kReasons[] = {"open",        "success",      "abort_reselect", "abort_reset",
                                         "abort_slot", "abort_bad_cmd", "abort_other"};
  const uint32_t n = std::min<uint32_t>(t.bytes, 256);
  ordered_json tx = ordered_json::array(), rx = ordered_json::array();
  for (uint32_t i = 0; i < n; ++i) {
    tx.push_back(hexw(t.sent[i], 2));
    rx.push_back(hexw(t.received[i], 2));
  }
  return {{"txn_seq", t.txn_seq},
          {"slot", t.slot},
          {"cmd", hexw(t.cmd, 2)},
          {"sector", hexw(t.sector, 4)},
          {"bytes", t.bytes},
          {"acks", t.acks},
          {"start_byte_seq", t.start_byte_seq},
          {"end_byte_seq", t.end_byte_seq},
          {"start_func", hexw(t.start_func, 8)},
          {"end_func", hexw(t.end_func, 8)},
          {"end_reason", t.end_reason < 7 ? kReasons[t.end_reason] : "unknown"},
          {"terminal_state", t.terminal_state},
          {"live", live},
          {"tx", std::move(tx)},
          {"rx", std::move(rx)}};
}
}  // namespace

void dbg_cmd_card_txn_dump(int id, const char* req) {
  const uint32_t count = static_cast<uint32_t>(clamp(dbg_json_int(req, "count", 16), 1, 65536));
  const int32_t slot = dbg_json_int(req, "slot", -1);
  const CardTxn* ring = nullptr;
  uint32_t next = 0;
  int open = 0;
  const uint64_t closed = card_txn_get(&ring, &next, &open);
  const bool all = slot < 0;
  ordered_json entries = newest(ring, closed, next, CARD_TXN_CAPACITY, count, [&](const CardTxn& t) {
    return all || t.slot == slot ? card_txn_json(t, false) : ordered_json();
  });
  ordered_json kept = ordered_json::array();
  for (auto& e : entries)
    if (!e.is_null()) kept.push_back(std::move(e));
  const CardTxn* live = card_txn_current();
  if (live && (all || live->slot == slot)) kept.push_back(card_txn_json(*live, true));
  ordered_json j = dbg_ok(id);
  j["total_closed"] = closed;
  j["open"] = open != 0;
  j["slot_filter"] = slot;
  j["count"] = std::min<uint64_t>(count, closed);
  j["emitted"] = kept.size();
  j["entries"] = std::move(kept);
  dbg_reply_json(j);
}

// ---- a tap's capture as a WAV file, and the serial port's pacing ----

namespace {

// The audio commands answer their failures in the member "err".
void reply_err(int id, const char* text) {
  ordered_json j;
  j["id"] = id;
  j["ok"] = false;
  j["err"] = text;
  dbg_reply_json(j);
}

// A 64-bit integer literal of a text member (any base); def when absent or
// when it does not start with a sign or a digit.
template <typename T>
T literal(const char* req, const char* name, T def) {
  std::string t;
  if (!dbg_json_text(req, name, &t) || t.empty() || !(t[0] == '-' || (t[0] >= '0' && t[0] <= '9'))) return def;
  return static_cast<T>(t[0] == '-' ? std::strtoll(t.c_str(), nullptr, 0) : std::strtoull(t.c_str(), nullptr, 0));
}

}  // namespace

// The client's path names a file in the debug folder, like every file the
// server writes.
void dbg_cmd_audio_wav(int id, const char* req) {
  std::string name;
  if (!dbg_json_path(req, "path", nullptr, &name) || name.empty()) return reply_err(id, "missing path");
  if (name.size() > 511 || !dbg_debug_name_ok(name)) return reply_err(id, DBG_PATH_REFUSED);
  const int32_t tap = dbg_json_int(req, "tap", 0);
  const int64_t start = literal<int64_t>(req, "start", -1);
  (void)literal<uint64_t>(req, "count", 0);  // the writer takes the whole tap from start
  const std::string path = dbg_debug_folder() + "/" + name;
  const int64_t frames = audio_tap_dump_wav(tap, path.c_str(), static_cast<uint64_t>(start));
  if (frames < 0) return reply_err(id, "dump failed (bad tap/path or empty ring)");
  ordered_json j = dbg_ok(id);
  j["tap"] = tap;
  j["frames"] = frames;
  j["rate"] = audio_tap_rate(tap);
  j["tap_total"] = audio_wav_get(tap);
  dbg_reply_json(j);
}

void dbg_cmd_pace_state(int id, const char*) {
  uint64_t t[16];
  sio_get_timing_stats(t);
  const uint32_t* active = sio_timing_active();
  static const char* const kOwners[3] = {"none", "card", "pad"};
  ordered_json j = dbg_ok(id);
  j["sio_model"] = t[0] ? "cycle_paced" : "access_legacy";
  j["sio_quantum_cycles"] = t[1];
  j["timing_active"] = active ? *active : 0;
  j["shift_active"] = t[2];
  j["shift_remaining"] = static_cast<int64_t>(t[3]);
  j["tx_buffered"] = t[4];
  j["ack_active"] = t[5];
  j["ack_remaining"] = static_cast<int64_t>(t[6]);
  j["bus_owner"] = t[7] < 3 ? kOwners[t[7]] : "unknown";
  j["bus_byte_index"] = t[8];
  j["tx_writes_buffered"] = t[9];
  j["tx_writes_dropped_busy"] = t[10];
  j["tx_writes_dropped_cross_device"] = t[11];
  j["tx_buffer_promoted"] = t[12];
  j["tx_buffer_promoted_during_card"] = t[13];
  j["pad_byte_processed_in_card_data"] = t[14];
  j["cross_device_pad_during_card"] = t[15];
  dbg_reply_json(j);
}
