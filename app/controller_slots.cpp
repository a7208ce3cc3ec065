// The two host device slots: which device plays each port, the gamepad each
// one holds (taken back after a reconnect), steering wheels presented as a
// JogCon, and what the serial port is told about each port.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "app/host_input.h"
#include "app/host_services.h"
#include "app/port_settings.h"
#include "devices/sio.h"
#include "platform/sdl_layer.h"
#include "state/netplay.h"

// Both slots start without a gamepad, with -1 standing for no device, the same value close_slot
// writes back.
HostPadSlot g_host_pad_slots[2] = {{0, "", 1, 0, nullptr, -1, -1, {0, 0}, 0, 0},
                                   {0, "", 1, 0, nullptr, -1, -1, {0, 0}, 0, 0}};

namespace {

SDL_GameController* pad_of(const HostPadSlot& slot) {
  return static_cast<SDL_GameController*>(slot.gamepad);
}

// Stops rumble that is still on before giving up the handle, since nothing could stop it through
// this slot later. The GUID and last_instance stay as they are, so choose_gamepad can prefer the
// same device again. Calling it on an empty slot is harmless.
void close_slot(HostPadSlot& slot) {
  if (SDL_GameController* pad = pad_of(slot)) {
    if (slot.rumble_sent[0] || slot.rumble_sent[1]) sdl::RumbleGamepad(pad, 0, 0, 0);
    sdl::CloseGamepad(pad);
  }
  slot.gamepad = nullptr;
  slot.instance = -1;
  slot.jogcon = 0;
  slot.rumble_sent[0] = slot.rumble_sent[1] = 0;
}

std::string key_of(int slot, const char* field) {
  return "player" + std::to_string(slot) + "." + field;
}

std::string setting_text(const char* key) {
  // Looking up with find leaves the map alone; operator[] would add an empty entry, which the next
  // save would write to the file.
  auto it = g_port_settings.values.find(key);
  return it == g_port_settings.values.end() ? std::string() : it->second;
}

void copy_guid(char (&dst)[40], const std::string& src) {
  // Text longer than 39 characters is cut and the result is still terminated; SDL's 32 hex digits
  // fit.
  std::snprintf(dst, sizeof dst, "%s", src.c_str());
}

// The gamepad a slot should open, or -1: its own last device, then its
// configured GUID, then any free gamepad; the other slot's devices are skipped.
int32_t choose_gamepad(int s) {
  const HostPadSlot& me = g_host_pad_slots[s];
  const HostPadSlot& other = g_host_pad_slots[1 - s];
  int32_t by_last = -1, by_guid = -1, any = -1;
  for (int32_t id : sdl::GetGamepads()) {
    if (other.gamepad && other.instance == id) continue;
    // A pad the other slot held last is left for it, even while that slot is empty, unless this
    // slot held the same one last.
    if (other.kind == 2 && other.last_instance == id && id != me.last_instance) continue;
    const std::string guid = sdl::GetJoystickGUIDStringForID(id);
    // The id alone is not enough when a GUID is set: the device must match that too, while an
    // empty GUID accepts it.
    if (id == me.last_instance && (me.guid[0] == '\0' || guid == me.guid)) by_last = id;
    // The tests for a negative value keep the first match in SDL's order, here and for the
    // fallback below.
    if (by_guid < 0 && me.guid[0] != '\0' && guid == me.guid) by_guid = id;
    if (any < 0) any = id;
  }
  // With GUID B configured, no last device, and free pads 4 (GUID A) and 7 (GUID B), the fallback
  // is 4 but 7 is returned.
  return by_last >= 0 ? by_last : (by_guid >= 0 ? by_guid : any);
}

// When no pad is free or opening fails, the slot stays empty, and the next controller_open_slot
// tries again.
void open_for(int s) {
  HostPadSlot& slot = g_host_pad_slots[s];
  const int32_t id = choose_gamepad(s);
  if (id < 0) return;
  SDL_GameController* pad = sdl::OpenGamepad(id);
  if (!pad) return;
  slot.gamepad = pad;
  slot.instance = slot.last_instance = sdl::GetGamepadInstanceID(pad);
  // An automatic slot takes on the GUID of the pad it got and so prefers that kind of pad from now
  // on, until controller_config_load copies the configured GUID back.
  copy_guid(slot.guid, sdl::GetJoystickGUIDStringForID(id));
  const char* name = sdl::GetGamepadName(pad);
  slot.jogcon = controller_name_is_wheel(name) ? 1 : 0;
  std::printf("quillrune runtime: opened controller for slot %d (instance %d): %s\n", s + 1, id,
              name ? name : "(unnamed)");
  if (slot.jogcon)
    std::printf("quillrune runtime: steering wheel detected for slot %d; using JogCon SIO input\n", s + 1);
  std::fflush(stdout);
  slot.rumble_sent[0] = slot.rumble_sent[1] = 0;
  slot.rumble_state = 0;
}

void update_port(int s) {
  const HostPadSlot& slot = g_host_pad_slots[s];
  const PadPortOps& io = pad_port_ops();
  // An active multitap without analog support forces digital mode over the player's setting; a
  // controller policy, if there is one, then replaces both.
  int32_t mode = sio_multitap_active(s) && !pad_multitap_analog() ? 2 : slot.mode;
  const ControllerPolicy* policy = controller_policy_get(static_cast<uint32_t>(s));
  if (policy) mode = static_cast<int32_t>(policy->initial_mode);
  io.set_attached(s, slot.kind != 0 ? 1 : 0);
  // Without a policy, digital mode turns this off except for a wheel, which needs it in either
  // mode.
  io.set_dualshock(s, policy ? policy->dualshock : ((mode != 2 || slot.jogcon) ? 1 : 0));
  int32_t type = mod_pad_transform_type(static_cast<uint32_t>(s));
  // A negative type means that no transform overrides it. A wheel then gives 2 whatever its mode,
  // mode 1 gives 1, and the rest give 0.
  if (type < 0) type = slot.jogcon ? 2 : (mode == 1 ? 1 : 0);
  // This has to follow the earlier call, because types 1 and 2 need the setting on even where the
  // policy or digital mode turned it off.
  if (type == 1 || type == 2) io.set_dualshock(s, 1);
  io.set_type(s, type, 128, 128, 128, 128);
}

}  // namespace

bool controller_name_is_wheel(const char* name) {
  if (!name || !*name) return false;
  std::string n(name);
  // The cast matters because tolower is undefined for negative values, which bytes of a non-ASCII
  // name can be.
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* const kWheels[] = {"wheel", "g29",           "g920",         "g923",    "g27",
                                        "g25",   "driving force", "t150",         "t300",    "t500",
                                        "t248",  "tx racing",     "thrustmaster", "fanatec", "moza"};
  for (const char* w : kWheels)
    if (n.find(w) != std::string::npos) return true;
  return false;
}

int controller_config_load() {
  for (int s = 0; s < 2; ++s) {
    HostPadSlot& slot = g_host_pad_slots[s];
    const std::string guid = setting_text(key_of(s, "guid").c_str());
    const std::string kind = setting_text(key_of(s, "kind").c_str());
    // A stored kind resets the slot: the pad is closed and the last device forgotten, so a new
    // choice isn't overruled by the old pad. Without one, the open pad and the slot's GUID stay,
    // and the stored GUID is not applied.
    if (!kind.empty()) {
      close_slot(slot);
      slot.rumble_state = 0;
      const int k = settings_get_int(g_port_settings, key_of(s, "kind").c_str(), slot.kind);
      slot.kind = std::clamp(k, 0, 2);
      copy_guid(slot.guid, guid);
      slot.last_instance = -1;
    }
    slot.deadzone =
        std::clamp(settings_get_int(g_port_settings, key_of(s, "deadzone").c_str(), slot.deadzone), 0, 32767);
    // A missing mode keeps the current one (start-up's 0 included).
    const std::string mode_key = key_of(s, "mode");
    // A marker for "not stored", distinct from the modes 1 and 2, so that a missing key can be
    // told from a value.
    const int none = -2;
    const int mode = settings_get_int(g_port_settings, mode_key.c_str(), none);
    if (mode != none) slot.mode = mode == 2 ? 2 : 1;
  }
  for (const auto& [key, value] : g_port_settings.values) {
    if (key.rfind("map.", 0) != 0) continue;
    // The search starts after the four characters of "map.". For "map.abc.cross" the dot is at 7,
    // so the device is "abc" and the row "cross".
    const size_t dot = key.find('.', 4);
    if (dot == std::string::npos) continue;
    binding_set(input_device_table(key.substr(4, dot - 4)), key.substr(dot + 1).c_str(), value);
  }
  // Pads are opened last, when both slots have their new kind, GUID and mode.
  return controller_open_slot();
}

int controller_open_slot() {
  mouse_policy_release();
  const bool netplay = netplay_active();
  // Slot 0 goes first, so when both slots accept any pad it gets the first free one.
  for (int s = 0; s < 2; ++s) {
    HostPadSlot& slot = g_host_pad_slots[s];
    bool keep = false;
    if (SDL_GameController* pad = pad_of(slot)) {
      const bool connected = sdl::GamepadConnected(pad);
      const std::string guid = sdl::GetGamepadGUIDString(pad);
      // An open pad is kept while it is connected, the slot still wants a gamepad, and the GUIDs
      // agree; an empty GUID on either side counts as agreement.
      keep = connected && slot.kind == 2 && (slot.guid[0] == '\0' || guid.empty() || guid == slot.guid);
      if (!keep) close_slot(slot);
    }
    if (!keep && slot.kind == 2 && !slot.gamepad) open_for(s);
    // During netplay the port is left as it was, even though the host pad behind it may have been
    // reopened.
    if (!netplay) update_port(s);
  }
  return 1;
}
