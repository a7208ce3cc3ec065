// Debug commands of the pads and the input route, save states and turbo. The
// input commands set the overrides the pad pipeline asks for once a frame.
#include <algorithm>
#include <cstdio>
#include <string>

#include "devices/memcard.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "diag/dbg_commands.h"
#include "diag/dbg_hooks.h"
#include "diag/dbg_rows.h"
#include "diag/dbg_server.h"
#include "core/hooks/diagnostics.h"
#include "diag/recorders.h"
#include "state/host_ui.h"
#include "state/netplay.h"
#include "state/savestate.h"
#include "state/savestate_slots.h"

using nlohmann::ordered_json;

namespace {

// Taken from the array itself, so the limit in dbg_cmd_input_route_append follows any change of
// its size.
constexpr uint32_t kRouteSteps = sizeof(DbgPadOverride::route) / sizeof(DbgPadOverride::route[0]);

// Tells an absent field from one that was given the default value. The text itself is thrown away.
bool has(const char* req, const char* name) {
  std::string t;
  return dbg_json_text(req, name, &t);
}

// Keeps the low 16 bits, so 0x12345 prints as "0x2345". The mask also bounds the text to six
// characters and its terminator, which fit the buffer.
std::string hex4(uint32_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%04X", v & 0xFFFFu);
  return b;
}

// An absent or negative value takes the default and one above 255 is capped: with a default of
// 128, -5 gives 128 and 300 gives 255. The clamp comes before the cast, which would otherwise wrap
// 300 to 44.
uint8_t axis(const char* req, const char* name, int32_t def_when_negative) {
  const int32_t v = dbg_json_int(req, name, -1);
  return static_cast<uint8_t>(v < 0 ? def_when_negative : v > 255 ? 255 : v);
}

bool pad_type_ok(int32_t t) { return t >= -1 && t <= 2; }

// Pad-1 axes: the analog override is on when any axis was given.
void set_axes(const char* req, DbgPadOverride& p) {
  const char* names[4] = {"lx", "ly", "rx", "ry"};
  uint8_t* dst[4] = {&p.lx, &p.ly, &p.rx, &p.ry};
  // Cleared first, so a request without axes switches off an analog override left by an earlier
  // one.
  p.analog_on = 0;
  for (int i = 0; i < 4; ++i) {
    // Zero counts as given. A request with only lx=0 turns the override on with lx at 0 and the
    // other three at 128.
    if (dbg_json_int(req, names[i], -1) >= 0) p.analog_on = 1;
    *dst[i] = axis(req, names[i], 128);
  }
}

// Reads the pad state from the device side, not from the override, so dbg_cmd_pad_status can show
// the two next to each other. Ports count from 0 here, while the commands select the second pad
// with port 2.
ordered_json slot_json(int32_t port) {
  uint8_t sticks[4] = {}, negcon[3] = {};
  pad_get_sticks(port, sticks);
  pad_get_negcon(port, negcon);
  ordered_json s;
  s["buttons"] = hex4(pad_get_buttons(port));
  s["connected"] = pad_is_attached(port) != 0;
  // True for every type other than 0; the exact number follows in type.
  s["analog"] = pad_get_type(port) != 0;
  s["type"] = pad_get_type(port);
  s["sticks"] = {sticks[0], sticks[1], sticks[2], sticks[3]};
  s["negcon"] = {negcon[0], negcon[1], negcon[2]};
  s["mode_locked"] = pad_get_mode_locked(port) != 0;
  return s;
}

}  // namespace

void dbg_cmd_set_input(int id, const char* req) {
  DbgPadOverride& p = g_dbg_pad;
  const int32_t pad_type = dbg_json_int(req, "pad_type", -1);
  std::string layer;
  dbg_json_text(req, "layer", &layer);
  // The host layer has its own fields and leaves the pad-1 and pad-2 overrides alone. Nothing is
  // required here: absent buttons become 0xFFFF, sticks 128 and triggers 0, the same values
  // dbg_cmd_clear_input restores.
  if (layer == "host") {
    p.host_buttons = static_cast<uint16_t>(dbg_json_hex(req, "buttons", 0xFFFF));
    p.hlx = axis(req, "lx", 128);
    p.hly = axis(req, "ly", 128);
    p.hrx = axis(req, "rx", 128);
    p.hry = axis(req, "ry", 128);
    p.hlt = axis(req, "lt", 0);
    p.hrt = axis(req, "rt", 0);
    // Set after the values, so the layer is switched on with its buttons and axes already in
    // place.
    p.host_on = 1;
    return dbg_reply_ok(id);
  }
  // Both checks run before any field is written, so a refused request leaves the current override
  // as it was.
  if (!has(req, "buttons")) return dbg_reply_error(id, "missing buttons");
  if (!pad_type_ok(pad_type)) return dbg_reply_error(id, "pad_type must be -1 (automatic), 0, 1, or 2");
  // Read with dbg_json_hex, whereas dbg_cmd_press reads its buttons with dbg_json_int. The cast
  // keeps the low 16 bits.
  const uint16_t buttons = static_cast<uint16_t>(dbg_json_hex(req, "buttons", 0xFFFF));
  // Only 2 selects the second pad; an absent port or any other number goes on to pad 1. The second
  // pad takes buttons alone, so pad_type is checked but not stored, and axes and triggers are
  // ignored.
  if (has(req, "port") && dbg_json_int(req, "port", 0) == 2) {
    p.pad2_buttons = buttons;
    p.pad2_polls = 0;
    return dbg_reply_ok(id);
  }
  p.pad_type = pad_type;
  p.pad1_buttons = buttons;
  // This command writes 0 here, where dbg_cmd_press writes its number of frames.
  p.pad1_polls = 0;
  set_axes(req, p);
  const int32_t lt = dbg_json_int(req, "lt", -1), rt = dbg_json_int(req, "rt", -1);
  // Either trigger turns the override on for both, and the one not given reads as 0. For example
  // lt=300 alone stores lt 255 and rt 0.
  p.triggers_on = lt >= 0 || rt >= 0 ? 1 : 0;
  p.lt = static_cast<uint8_t>(lt < 0 ? 0 : lt > 255 ? 255 : lt);
  p.rt = static_cast<uint8_t>(rt < 0 ? 0 : rt > 255 ? 255 : rt);
  dbg_reply_ok(id);
}

void dbg_cmd_press(int id, const char* req) {
  DbgPadOverride& p = g_dbg_pad;
  const int32_t buttons = dbg_json_int(req, "buttons", -1);
  // A negative number is refused, since a stored -1 means no override.
  if (buttons < 0) return dbg_reply_error(id, "missing buttons");
  // A press lasts 2 frames unless the request says otherwise, and an absent pad_type stays
  // automatic.
  const int32_t frames = dbg_json_int(req, "frames", 2), pad_type = dbg_json_int(req, "pad_type", -1);
  if (!pad_type_ok(pad_type)) return dbg_reply_error(id, "pad_type must be -1 (automatic), 0, 1, or 2");
  if (dbg_json_int(req, "port", 0) == 2) {
    p.pad2_buttons = buttons & 0xFFFF;
    p.pad2_polls = frames;
    return dbg_reply_ok(id);
  }
  p.pad_type = pad_type;
  // The mask keeps the stored word in 0..65535, so it can never be mistaken for the -1 that means
  // no override.
  p.pad1_buttons = buttons & 0xFFFF;
  p.pad1_polls = frames;
  // Replaces the pad-1 axes too: a press without axes ends an analog override set earlier. The
  // triggers are not touched by this command.
  set_axes(req, p);
  dbg_reply_ok(id);
}

void dbg_cmd_clear_input(int id, const char* req) {
  DbgPadOverride& p = g_dbg_pad;
  // Presence matters as well as the value: no port and port 0 both clear everything, port 2 clears
  // the second pad alone, and another number such as 1 clears all but the second pad.
  const bool port_given = has(req, "port");
  const int32_t port = dbg_json_int(req, "port", 0);
  if (port_given && port == 2) {
    p.pad2_buttons = -1;
    p.pad2_polls = 0;
    return dbg_reply_ok(id);
  }
  if (!(port_given && port != 0)) {
    p.pad2_buttons = -1;
    p.pad2_polls = 0;
  }
  // The route is stopped and rewound, but route_count stays. dbg_cmd_input_route_start can
  // therefore play the same steps again; dbg_cmd_input_route_clear is the command that empties it.
  p.route_active = 0;
  p.route_step = 0;
  p.route_polls = 0;
  p.pad1_buttons = -1;
  p.pad1_polls = 0;
  p.analog_on = 0;
  p.pad_type = -1;
  // 128 is the same rest value that axis() gives for sticks left out of a request.
  p.lx = p.ly = p.rx = p.ry = 128;
  p.host_on = 0;
  p.host_buttons = 0xFFFF;
  p.hlx = p.hly = p.hrx = p.hry = 128;
  p.hlt = p.hrt = 0;
  dbg_reply_ok(id);
}

void dbg_cmd_pad_status(int id, const char*) {
  const DbgPadOverride& p = g_dbg_pad;
  ordered_json j = dbg_ok(id);
  // The same word as slot0's buttons, repeated at the top level.
  j["pad"] = hex4(pad_get_buttons(0));
  j["slot0"] = slot_json(0);
  j["slot1"] = slot_json(1);
  // Shown as plain numbers, because -1 for no override has to stay visible; hex4 would print it as
  // 0xFFFF, like a real word.
  j["override"] = p.pad1_buttons;
  j["override_frames"] = p.pad1_polls;
  j["override_pad_type"] = p.pad_type;
  j["override_p2"] = p.pad2_buttons;
  j["override_p2_frames"] = p.pad2_polls;
  j["override_axes"] = {p.lx, p.ly, p.rx, p.ry};
  j["override_axes_valid"] = p.analog_on != 0;
  j["host_layer"] = p.host_on == 1;
  j["host_buttons"] = hex4(p.host_buttons);
  j["host_axes"] = {p.hlx, p.hly, p.hrx, p.hry};
  j["host_lt"] = p.hlt;
  j["host_rt"] = p.hrt;
  dbg_reply_json(j);
}

void dbg_cmd_input_route_clear(int id, const char*) {
  DbgPadOverride& p = g_dbg_pad;
  // Emptying the route also stops it, so it can be appended to again straight away. The old steps
  // stay in the array but are out of reach once the count is 0.
  p.route_active = 0;
  p.route_count = 0;
  p.route_step = 0;
  p.route_polls = 0;
  dbg_reply_ok(id);
}

void dbg_cmd_input_route_append(int id, const char* req) {
  DbgPadOverride& p = g_dbg_pad;
  const int32_t frames = dbg_json_int(req, "frames", -1), buttons = dbg_json_int(req, "buttons", -1);
  // Steps cannot be added while the route plays; stop or clear it first.
  if (p.route_active) return dbg_reply_error(id, "input route is active");
  if (frames <= 0) return dbg_reply_error(id, "frames must be positive");
  // Refused instead of cut down, since the cast below would silently drop the higher bits.
  if (buttons < 0 || buttons > 0xFFFF) return dbg_reply_error(id, "buttons must be a 16-bit pad word");
  // Must come before the store, which uses the count as its index and then raises it. This keeps
  // every write inside the array.
  if (p.route_count >= kRouteSteps) return dbg_reply_error(id, "input route is full");
  p.route[p.route_count++] = {static_cast<uint32_t>(frames), static_cast<uint16_t>(buttons)};
  ordered_json j = dbg_ok(id);
  j["steps"] = p.route_count;
  dbg_reply_json(j);
}

void dbg_cmd_input_route_start(int id, const char* req) {
  DbgPadOverride& p = g_dbg_pad;
  // Keeps the read of route[0] below from picking up a step left over from before a clear.
  if (p.route_count == 0) return dbg_reply_error(id, "input route is empty");
  // Drops any pad-1 buttons, axes and type set by hand before the route begins. The second pad and
  // the host layer keep their overrides.
  p.pad1_buttons = -1;
  p.pad1_polls = 0;
  p.analog_on = 0;
  p.pad_type = -1;
  p.route_step = 0;
  // The countdown starts with the first step's length, to match route_step being 0.
  p.route_polls = p.route[0].frames;
  const int32_t at = dbg_json_int(req, "at_frame", -1);
  // Only a frame still ahead delays the start. With the counter at 1000, at_frame 1200 stores
  // 1200, while 900 stores 0 and reports 1000 as the start. The sign is tested before the cast,
  // which would turn a negative number into a huge one.
  const bool later = has(req, "at_frame") && at >= 0 && static_cast<uint64_t>(at) > g_frame_counter;
  p.route_start = later ? static_cast<uint64_t>(at) : 0;
  // Switched on last, once the step, its countdown and the start frame are set.
  p.route_active = 1;
  ordered_json j = dbg_ok(id);
  j["steps"] = p.route_count;
  j["start_frame"] = later ? static_cast<uint64_t>(at) : g_frame_counter;
  dbg_reply_json(j);
}

void dbg_cmd_input_route_stop(int id, const char*) {
  // The count and the current step are kept, so the status still shows where the route stopped. A
  // later start begins at the first step again, not here.
  g_dbg_pad.route_active = 0;
  g_dbg_pad.route_polls = 0;
  dbg_reply_ok(id);
}

void dbg_cmd_input_route_status(int id, const char*) {
  const DbgPadOverride& p = g_dbg_pad;
  ordered_json j = dbg_ok(id);
  j["active"] = p.route_active != 0;
  j["steps"] = p.route_count;
  j["index"] = p.route_step;
  j["remaining"] = p.route_polls;
  dbg_reply_json(j);
}

void dbg_cmd_savestate(int id, const char* req) {
  const int32_t slot = dbg_json_int(req, "slot", -1);
  if (!has(req, "slot") || slot < 0) return dbg_reply_error(id, "missing slot");
  // Twelve slots, numbered 0..11. The message names the refused number, so this is kept apart from
  // the missing-slot error.
  if (slot > 11) {
    char text[64];
    std::snprintf(text, sizeof text, "slot %d out of range (0..%d)", slot, 11);
    return dbg_reply_error(id, text);
  }
  std::string op;
  if (!dbg_json_text(req, "op", &op)) return dbg_reply_error(id, "missing op");
  if (op != "save" && op != "load") return dbg_reply_error(id, "op must be save|load");
  // In a session only its host may ask; this build has no netplay library, so
  // no session is active and the request goes to the save-state service.
  if (netplay_active()) return dbg_reply_error(id, "savestate refused (netplay guest; host-only)");
  // A non-zero result means only that the service took the request. Progress is asked for with
  // dbg_cmd_savestate_status.
  const int queued = op == "save" ? savestate_request_save(slot) : savestate_request_load(slot);
  if (!queued)
    return dbg_reply_error(
        id, "savestate request refused (LLE run cannot load states; check slot / configuration / netplay host)");
  ordered_json j = dbg_ok(id);
  j["op"] = op;
  j["slot"] = slot;
  dbg_reply_json(j);
}

void dbg_cmd_savestate_status(int id, const char*) {
  char buf[1024] = {};
  savestate_status_json(buf, sizeof buf);
  // The service writes members without their braces.
  const ordered_json parsed = ordered_json::parse(std::string("{") + buf + "}", nullptr, false);
  ordered_json j = dbg_ok(id);
  if (parsed.is_object())
    for (const auto& [k, v] : parsed.items()) j[k] = v;
  dbg_reply_json(j);
}

void dbg_cmd_turbo(int id, const char* req) {
  // "enabled" goes before "on", and a negative "enabled" counts as absent, so "on" is tried next.
  // Any positive number is stored as 1.
  int32_t v = -1;
  if (dbg_json_int(req, "enabled", -1) >= 0)
    v = dbg_json_int(req, "enabled", -1);
  else if (dbg_json_int(req, "on", -1) >= 0)
    v = dbg_json_int(req, "on", -1);
  if (v < 0) return dbg_reply_error(id, "missing enabled");
  g_dbg_pad.turbo = v != 0 ? 1 : 0;
  ordered_json j = dbg_ok(id);
  j["enabled"] = g_dbg_pad.turbo;
  dbg_reply_json(j);
}

void dbg_cmd_turbo_state(int id, const char*) {
  ordered_json j = dbg_ok(id);
  j["enabled"] = g_dbg_pad.turbo;
  dbg_reply_json(j);
}

// ---- serial port, cards, SPU and rewind ----

void dbg_cmd_sio_state(int id, const char*) {
  char b[16];
  // All calls share one buffer, which works because each returns its own string copy before the
  // next call overwrites it.
  const auto hex = [&](const char* f, uint32_t v) {
    std::snprintf(b, sizeof b, f, v);
    return std::string(b);
  };
  ordered_json j = dbg_ok(id);
  j["sio_stat"] = hex("0x%04X", sio_get_stat());
  j["sio_ctrl"] = hex("0x%04X", sio_get_ctrl());
  j["sio_rx"] = hex("0x%02X", sio_get_rx());
  j["pad_buttons"] = hex("0x%04X", pad_get_buttons0());
  j["mc_probes"] = sio_get_mc_probes();
  j["mc_acks"] = sio_get_mc_acks();
  j["mc_cmds"] = sio_get_mc_cmds();
  j["mc_reads"] = sio_get_mc_reads();
  j["mc_read_done"] = sio_get_mc_read_done();
  j["mc_last_caller"] = dbg_hex32(sio_get_mc_last_caller());
  j["mc_aborts"] = sio_get_mc_aborts();
  j["mc_abort_state"] = sio_get_mc_abort_state();
  j["mc_abort_ctrl"] = hex("0x%04X", sio_get_mc_abort_ctrl());
  j["mc_max_state"] = sio_get_mc_max_state();
  j["tx_writes"] = sio_get_tx_writes();
  j["tx_gated"] = sio_get_tx_gated();
  j["last_ctrl_on_tx"] = hex("0x%04X", sio_get_last_ctrl_on_tx());
  dbg_reply_json(j);
}

void dbg_cmd_mc_status(int id, const char*) {
  ordered_json j = dbg_ok(id);
  for (uint32_t slot = 0; slot < 2; ++slot) {
    const char* path = nullptr;
    // Path, magic and flags are reset for each slot, so nothing from slot 0 can show up under slot
    // 1.
    uint8_t magic[2] = {};
    int present = 0, dirty = 0;
    memcard_get_status(slot, &path, magic, &present, &dirty);
    std::string shown;
    // Bytes outside printable ASCII show as '?', which loses their value; magic_hex carries both
    // bytes exactly.
    for (uint8_t m : magic) shown += m >= 32 && m <= 126 ? static_cast<char>(m) : '?';
    char mh[8];
    std::snprintf(mh, sizeof mh, "%02X%02X", magic[0], magic[1]);
    // A slot without a path reports an empty string, since building a std::string from a null
    // pointer is not allowed. Longer paths are cut to 1023 characters.
    std::string p = path ? path : "";
    if (p.size() > 1023) p.resize(1023);
    j[slot ? "slot1" : "slot0"] = {
        {"present", present != 0}, {"dirty", dirty != 0}, {"path", p}, {"magic", shown}, {"magic_hex", mh}};
  }
  dbg_reply_json(j);
}

void dbg_cmd_card_buffer_dump(int id, const char* req) {
  const int32_t slot = dbg_json_int(req, "slot", 0), offset = dbg_json_int(req, "offset", 0),
                len = dbg_json_int(req, "len", 256);
  // The signs are checked before the casts below, where a negative number would become a huge
  // unsigned one.
  if (slot < 0 || slot > 1) return dbg_reply_error(id, "bad slot");
  if (offset < 0 || offset > 0x20000) return dbg_reply_error(id, "bad offset");
  if (len <= 0) return dbg_reply_error(id, "bad len");
  size_t size = std::min<size_t>(static_cast<size_t>(len), 0x20000);
  // Cuts the read at the end of the 0x20000-byte card: offset 0x1FF00 with len 512 reads 256
  // bytes. An offset of exactly 0x20000 leaves size 0, skips the copy and ends in the error below.
  size = std::min<size_t>(size, 0x20000 - static_cast<size_t>(offset));
  std::string bytes(size, '\0');
  const size_t got = size ? memcard_copy_out(static_cast<uint32_t>(slot), static_cast<uint32_t>(offset), size,
                                             reinterpret_cast<uint8_t*>(bytes.data()))
                          : 0;
  if (got < 1) return dbg_reply_error(id, "slot empty or read failed");
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // From here on the bytes actually copied count, not the number asked for, so len and hex always
  // agree.
  hex.reserve(got * 2);
  for (size_t i = 0; i < got; ++i) {
    // char may be signed. Without the cast, a byte of 0x80 or more would be negative and index
    // before the digit table.
    hex += digits[static_cast<uint8_t>(bytes[i]) >> 4];
    hex += digits[static_cast<uint8_t>(bytes[i]) & 15];
  }
  ordered_json j = dbg_ok(id);
  j["slot"] = slot;
  j["offset"] = offset;
  j["len"] = got;
  j["hex"] = hex;
  dbg_reply_json(j);
}

void dbg_cmd_spu_ram(int id, const char* req) {
  // A negative address becomes a large unsigned one and fails the range test below.
  const uint32_t addr = static_cast<uint32_t>(dbg_json_int(req, "addr", 0));
  const int32_t len = std::clamp(dbg_json_int(req, "len", 16), 1, 4096);
  std::string bytes(static_cast<size_t>(len), '\0');
  // An address past 0x7FFFF reads nothing, and the reply is still ok with len 0 and an empty hex.
  // This differs from dbg_cmd_card_buffer_dump, which answers with an error.
  const uint32_t got = addr > 0x7FFFF ? 0 : spu_read_ram(addr, bytes.data(), static_cast<uint32_t>(len));
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (uint32_t i = 0; i < got && i < bytes.size(); ++i) {
    hex += digits[static_cast<uint8_t>(bytes[i]) >> 4];
    hex += digits[static_cast<uint8_t>(bytes[i]) & 15];
  }
  char a[16];
  std::snprintf(a, sizeof a, "0x%05X", addr);
  ordered_json j = dbg_ok(id);
  j["addr"] = a;
  j["len"] = got;
  j["hex"] = hex;
  dbg_reply_json(j);
}

void dbg_cmd_spu_events_reset(int id, const char*) {
  spu_event_ring_reset();
  dbg_reply_ok(id);
}

void dbg_cmd_rewind_status(int id, const char*) {
  ordered_json j = dbg_ok(id);
  j["enabled"] = rewind_enabled() != 0;
  j["open"] = rewind_open() != 0;
  j["title_blocked"] = rewind_title_blocked() != 0;
  j["snaps"] = rewind_snapshot_count();
  dbg_reply_json(j);
}

void dbg_cmd_card_read_summary_reset(int id, const char*) {
  card_read_summary_reset();
  dbg_reply_ok(id);
}

void dbg_cmd_card_data_writes_reset(int id, const char*) {
  card_data_writes_reset();
  dbg_reply_ok(id);
}

void dbg_cmd_card_read_summary(int id, const char*) {
  CardReadRecord* table = nullptr;
  const uint32_t n = card_read_summary_get(&table);
  ordered_json entries = ordered_json::array();
  char h[40];
  // At most 32 records are listed, while count reports n as the service gave it. A null table
  // gives an empty list.
  for (uint32_t i = 0; table && i < n && i < 32; ++i) {
    const CardReadRecord& r = table[i];
    // Each call writes two digits and a terminator, which the next call overwrites. The last
    // terminator lands at index 32, inside the 40 bytes.
    for (int b = 0; b < 16; ++b) std::snprintf(h + b * 2, 3, "%02X", r.data[b]);
    char cmd[8], sum[8];
    std::snprintf(cmd, sizeof cmd, "0x%02X", r.cmd);
    std::snprintf(sum, sizeof sum, "0x%02X", r.checksum);
    entries.push_back({{"seq", r.seq},
                       {"cyc", r.cycle},
                       {"slot", r.slot},
                       {"cmd", cmd},
                       {"sector", r.sector},
                       {"checksum", sum},
                       {"data_idx", r.data_idx},
                       {"current_func", dbg_hex32(r.current_func)},
                       {"last_store_pc", dbg_hex32(r.last_store_pc)},
                       {"dest_ram", dbg_hex32(r.dest_ram)},
                       {"data_peek", std::string(h, 32)}});
  }
  ordered_json j = dbg_ok(id);
  j["count"] = n;
  j["cap"] = 32;
  j["entries"] = entries;
  dbg_reply_json(j);
}

void dbg_cmd_card_data_writes(int id, const char* req) {
  const int32_t count = std::clamp(dbg_json_int(req, "count", 256), 1, 4096);
  CardDataWrite* ring = nullptr;
  uint64_t total = 0;
  uint32_t next = 0;
  const uint32_t avail = card_data_writes_get(&ring, &total, &next);
  // No more than the ring holds is listed, so count in the reply may be lower than the request's.
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(count), avail);
  ordered_json entries = ordered_json::array();
  for (uint32_t i = 0; ring && i < n; ++i) {
    // Walks the newest n records, oldest first, up to the one just before next. With next=2 and
    // n=5 the slots are 4093, 4094, 4095, 0 and 1. Adding 4096 first keeps the unsigned
    // subtraction from dropping below zero.
    const CardDataWrite& w = ring[(next + 4096u - n + i) % 4096u];
    entries.push_back({{"seq", w.seq},
                       {"cyc", w.cycle},
                       {"addr", dbg_hex32(w.addr)},
                       {"value", dbg_hex32(w.value)},
                       {"width", w.width},
                       {"mc_state", w.mc_state},
                       {"mc_idx", w.mc_idx},
                       {"slot", w.slot},
                       {"store_pc", dbg_hex32(w.store_pc)},
                       {"func", dbg_hex32(w.func)}});
  }
  ordered_json j = dbg_ok(id);
  j["total_seq"] = total;
  j["avail"] = avail;
  j["count"] = n;
  j["entries"] = entries;
  dbg_reply_json(j);
}
