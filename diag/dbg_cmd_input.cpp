// Debug commands of the pads and the input route, save states and turbo. The
// input commands set the overrides the pad pipeline asks for once a frame.
#include <cstdio>
#include <string>

#include "devices/sio.h"
#include "diag/dbg_commands.h"
#include "diag/dbg_hooks.h"
#include "diag/dbg_rows.h"
#include "diag/dbg_server.h"
#include "diag/diag_hooks.h"
#include "state/netplay.h"
#include "state/savestate.h"
#include "state/savestate_slots.h"

using nlohmann::ordered_json;

namespace {

constexpr uint32_t kRouteSteps = sizeof(DbgPadOverride::route) / sizeof(DbgPadOverride::route[0]);

bool has(const char* req, const char* name) {
  std::string t;
  return dbg_json_text(req, name, &t);
}

std::string hex4(uint32_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%04X", v & 0xFFFFu);
  return b;
}

uint8_t axis(const char* req, const char* name, int32_t def_when_negative) {
  const int32_t v = dbg_json_int(req, name, -1);
  return static_cast<uint8_t>(v < 0 ? def_when_negative : v > 255 ? 255 : v);
}

bool pad_type_ok(int32_t t) { return t >= -1 && t <= 2; }

// Pad-1 axes: the analog override is on when any axis was given.
void set_axes(const char* req, DbgPadOverride& p) {
  const char* names[4] = {"lx", "ly", "rx", "ry"};
  uint8_t* dst[4] = {&p.lx, &p.ly, &p.rx, &p.ry};
  p.analog_on = 0;
  for (int i = 0; i < 4; ++i) {
    if (dbg_json_int(req, names[i], -1) >= 0) p.analog_on = 1;
    *dst[i] = axis(req, names[i], 128);
  }
}

ordered_json slot_json(int32_t port) {
  uint8_t sticks[4] = {}, negcon[3] = {};
  pad_get_sticks(port, sticks);
  pad_get_negcon(port, negcon);
  ordered_json s;
  s["buttons"] = hex4(pad_get_buttons(port));
  s["connected"] = pad_is_attached(port) != 0;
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
  if (layer == "host") {
    p.host_buttons = static_cast<uint16_t>(dbg_json_hex(req, "buttons", 0xFFFF));
    p.hlx = axis(req, "lx", 128);
    p.hly = axis(req, "ly", 128);
    p.hrx = axis(req, "rx", 128);
    p.hry = axis(req, "ry", 128);
    p.hlt = axis(req, "lt", 0);
    p.hrt = axis(req, "rt", 0);
    p.host_on = 1;
    return dbg_reply_ok(id);
  }
  if (!has(req, "buttons")) return dbg_reply_error(id, "missing buttons");
  if (!pad_type_ok(pad_type)) return dbg_reply_error(id, "pad_type must be -1 (automatic), 0, 1, or 2");
  const uint16_t buttons = static_cast<uint16_t>(dbg_json_hex(req, "buttons", 0xFFFF));
  if (has(req, "port") && dbg_json_int(req, "port", 0) == 2) {
    p.pad2_buttons = buttons;
    p.pad2_polls = 0;
    return dbg_reply_ok(id);
  }
  p.pad_type = pad_type;
  p.pad1_buttons = buttons;
  p.pad1_polls = 0;
  set_axes(req, p);
  const int32_t lt = dbg_json_int(req, "lt", -1), rt = dbg_json_int(req, "rt", -1);
  p.triggers_on = lt >= 0 || rt >= 0 ? 1 : 0;
  p.lt = static_cast<uint8_t>(lt < 0 ? 0 : lt > 255 ? 255 : lt);
  p.rt = static_cast<uint8_t>(rt < 0 ? 0 : rt > 255 ? 255 : rt);
  dbg_reply_ok(id);
}

void dbg_cmd_press(int id, const char* req) {
  DbgPadOverride& p = g_dbg_pad;
  const int32_t buttons = dbg_json_int(req, "buttons", -1);
  if (buttons < 0) return dbg_reply_error(id, "missing buttons");
  const int32_t frames = dbg_json_int(req, "frames", 2), pad_type = dbg_json_int(req, "pad_type", -1);
  if (!pad_type_ok(pad_type)) return dbg_reply_error(id, "pad_type must be -1 (automatic), 0, 1, or 2");
  if (dbg_json_int(req, "port", 0) == 2) {
    p.pad2_buttons = buttons & 0xFFFF;
    p.pad2_polls = frames;
    return dbg_reply_ok(id);
  }
  p.pad_type = pad_type;
  p.pad1_buttons = buttons & 0xFFFF;
  p.pad1_polls = frames;
  set_axes(req, p);
  dbg_reply_ok(id);
}

void dbg_cmd_clear_input(int id, const char* req) {
  DbgPadOverride& p = g_dbg_pad;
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
  p.route_active = 0;
  p.route_step = 0;
  p.route_polls = 0;
  p.pad1_buttons = -1;
  p.pad1_polls = 0;
  p.analog_on = 0;
  p.pad_type = -1;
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
  j["pad"] = hex4(pad_get_buttons(0));
  j["slot0"] = slot_json(0);
  j["slot1"] = slot_json(1);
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
  p.route_active = 0;
  p.route_count = 0;
  p.route_step = 0;
  p.route_polls = 0;
  dbg_reply_ok(id);
}

void dbg_cmd_input_route_append(int id, const char* req) {
  DbgPadOverride& p = g_dbg_pad;
  const int32_t frames = dbg_json_int(req, "frames", -1), buttons = dbg_json_int(req, "buttons", -1);
  if (p.route_active) return dbg_reply_error(id, "input route is active");
  if (frames <= 0) return dbg_reply_error(id, "frames must be positive");
  if (buttons < 0 || buttons > 0xFFFF) return dbg_reply_error(id, "buttons must be a 16-bit pad word");
  if (p.route_count >= kRouteSteps) return dbg_reply_error(id, "input route is full");
  p.route[p.route_count++] = {static_cast<uint32_t>(frames), static_cast<uint16_t>(buttons)};
  ordered_json j = dbg_ok(id);
  j["steps"] = p.route_count;
  dbg_reply_json(j);
}

void dbg_cmd_input_route_start(int id, const char* req) {
  DbgPadOverride& p = g_dbg_pad;
  if (p.route_count == 0) return dbg_reply_error(id, "input route is empty");
  p.pad1_buttons = -1;
  p.pad1_polls = 0;
  p.analog_on = 0;
  p.pad_type = -1;
  p.route_step = 0;
  p.route_polls = p.route[0].frames;
  const int32_t at = dbg_json_int(req, "at_frame", -1);
  const bool later = has(req, "at_frame") && at >= 0 && static_cast<uint64_t>(at) > g_frame_counter;
  p.route_start = later ? static_cast<uint64_t>(at) : 0;
  p.route_active = 1;
  ordered_json j = dbg_ok(id);
  j["steps"] = p.route_count;
  j["start_frame"] = later ? static_cast<uint64_t>(at) : g_frame_counter;
  dbg_reply_json(j);
}

void dbg_cmd_input_route_stop(int id, const char*) {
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
