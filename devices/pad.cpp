// Controller protocol: digital, analog (DualShock), JogCon and neGcon replies,
// the configuration commands and the rumble map, and the host's setters.
#include <cstring>
#include <initializer_list>

#include "devices/sio.h"
#include "devices/sio_internal.h"

// Plays the controllers' side of the serial exchange, one byte at a time. pad_transfer steps a
// single shared transaction through address, command and data: command_byte prepares the whole
// reply in advance, and data_byte then hands it out by index while storing what the game sends
// into the slot's state. The setters and getters at the end work on that same slot state, so a
// host change shows up in the next reply to be built. A queued type change waits for the first
// byte of a transaction, so it cannot alter a reply halfway through.
PadSlotState g_pad_slot_state[2];
// One bit per port: 1 is port 0, 2 is port 1, 3 is both.
uint8_t g_pad_attached = 0;
PadTransaction g_pad_txn;
uint32_t g_pad_legacy_config = 0;

namespace {

int32_t g_multitap_analog = 0;

// Marks an empty pending_type; it cannot clash with a real type, since the setters only let 0 to 3
// through.
constexpr uint8_t kNone = 0xFF;
constexpr uint8_t kJogCon = 2;
constexpr uint8_t kNegcon = 3;

bool bad(int32_t port) {
  return port < 0 || port > 1;
}

void clear_jog(PadSlotState& s) {
  s.jog_last = 0;
  s.jog_force = 0;
}

// What crossing between the neGcon and the other types leaves behind.
void clear_config_and_rumble(PadSlotState& s) {
  s.config_mode = 0;
  s.mode_locked = 0;
  // data_byte acts only on map values 0 and 1, so 0xFF disconnects that poll byte from the motors.
  std::memset(s.rumble_map, 0xFF, sizeof s.rumble_map);
  s.motor_small = 0;
  s.motor_large = 0;
}

void set_type_now(PadSlotState& s, uint8_t type) {
  if (type != s.type) {
    clear_jog(s);
    // Only a change with the neGcon on one side clears these: 1 to 3 drops configuration mode and
    // the rumble map, while 1 to 0 keeps both.
    if ((type == kNegcon) != (s.type == kNegcon)) clear_config_and_rumble(s);
  }
  // Remembers what command 0x44 should switch back to. A JogCon set to digital (0) keeps 2 here,
  // so a later 0x44 with parameter 1 makes it a JogCon again.
  if (type == 1 || type == kJogCon) s.preferred_type = type;
  s.type = type;
}

void apply_pending(PadSlotState& s) {
  // The request stays queued while the game is in configuration mode and is tried again at each
  // new transaction.
  if (s.pending_type == kNone || s.config_mode) return;
  // A locked analog mode holds until the game unlocks it, unless the change
  // is to or from the neGcon, which is another controller altogether.
  if (s.mode_locked && (s.pending_type == kNegcon) == (s.type == kNegcon)) return;
  set_type_now(s, s.pending_type);
  s.pending_type = kNone;
}

// Stored left stick first, although build_poll sends the right stick first.
void set_sticks(PadSlotState& s, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
  s.sticks[0] = lx;
  s.sticks[1] = ly;
  s.sticks[2] = rx;
  s.sticks[3] = ry;
}

void reset_slot(PadSlotState& s) {
  s.buttons = 0xFFFF;
  std::memset(s.sticks, 0x80, sizeof s.sticks);
  s.dualshock_enabled = 1;
  s.preferred_type = 1;
  // Must come before the type is overwritten, because the test needs the old one.
  if (s.type != 0) clear_jog(s);
  s.type = 0;
  s.pending_type = kNone;
  clear_config_and_rumble(s);
}

uint8_t pad_id(const PadSlotState& s) {
  // Configuration mode hides the real type. The low digit of an ID counts the 16-bit units after
  // 0x5A: 0x73 announces three, for 8 reply bytes in total, and 0x41 one, for 4.
  if (s.config_mode) return 0xF3;
  if (s.type == kJogCon) return 0xE3;
  return s.type == 1 ? 0x73 : 0x41;
}

void set_reply(std::initializer_list<uint8_t> bytes) {
  // Clears the tail so a short reply leaves no bytes of a longer one behind; length then decides
  // where the acknowledgements stop.
  std::memset(g_pad_txn.reply, 0, sizeof g_pad_txn.reply);
  std::memcpy(g_pad_txn.reply, bytes.begin(), bytes.size());
  g_pad_txn.length = static_cast<uint8_t>(bytes.size());
}

// The poll reply: ID, 0x5A, buttons, then for non-digital types (or in
// configuration mode) right X, right Y, left X, left Y, or the JogCon's bytes.
void build_poll(int32_t slot, uint8_t id) {
  const PadSlotState& s = g_pad_slot_state[slot];
  if (s.type == kJogCon) {
    pad_jogcon_response(slot, id);
    return;
  }
  const uint8_t lo = s.buttons & 0xFF, hi = s.buttons >> 8;
  if (s.config_mode || s.type != 0)
    set_reply({id, 0x5A, lo, hi, s.sticks[2], s.sticks[3], s.sticks[0], s.sticks[1]});
  else
    set_reply({id, 0x5A, lo, hi});
}

void answer(uint8_t rx, bool ack) {
  sio_device_reply(rx, ack);
  // A byte without acknowledgement is the last of its transaction, so the next one is taken as an
  // address byte again.
  if (!ack) pad_transaction_end();
}

// The reply to a configuration command 0x44-0x4F, or false when it has none.
bool config_reply(const PadSlotState& s, uint8_t c) {
  const bool jog = s.type == kJogCon;
  const uint8_t mode = s.type != 0 ? 0x01 : 0x02;  // 0x45's byte 3
  // In legacy mode these replies do not depend on config_mode, which data_byte never sets there,
  // and 0x44 and 0x4F are refused.
  if (g_pad_legacy_config) {
    switch (c) {
      case 0x45:
        set_reply({0xF3, 0x5A, 0x03, mode, 0x01, 0x02, 0x01, 0x00});
        return true;
      case 0x46:
        set_reply({0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A});
        return true;
      case 0x47:
        set_reply({0xF3, 0x5A, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00});
        return true;
      case 0x4C:
        set_reply({0xF3, 0x5A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00});
        return true;
      case 0x4D:
        set_reply({0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
        return true;
      default:
        return false;
    }
  }
  if (!s.config_mode) return false;
  switch (c) {
    case 0x44:
    case 0x4F:
      set_reply({0xF3, 0x5A, 0, 0, 0, 0, 0, 0});
      return true;
    case 0x45:
      if (jog)
        set_reply({0xF3, 0x5A, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00});
      else
        set_reply({0xF3, 0x5A, 0x03, mode, 0x01, 0x02, 0x01, 0x00});
      return true;
    case 0x46:
      if (jog)
        set_reply({0xF3, 0x5A, 0, 0, 0, 0, 0, 0});
      else
        set_reply({0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A});
      return true;
    case 0x47:
      set_reply({0xF3, 0x5A, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00});
      return true;
    case 0x4C:
      if (jog)
        set_reply({0xF3, 0x5A, 0, 0, 0, 0, 0, 0});
      else
        set_reply({0xF3, 0x5A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00});
      return true;
    case 0x4D: {
      // Copied before this command's parameters arrive, so the game reads back the previous map
      // while it sends the new one.
      const uint8_t* m = s.rumble_map;
      set_reply({0xF3, 0x5A, m[0], m[1], m[2], m[3], m[4], m[5]});
      return true;
    }
    default:
      return false;
  }
}

void command_byte(uint8_t c) {
  PadTransaction& t = g_pad_txn;
  // Reply byte 0 goes out in exchange for the command itself, so the data bytes start at 1.
  t.index = 1;
  t.command = c;
  if (t.slot < 0) t.slot = static_cast<int32_t>(sio_transaction_port());
  const int32_t slot = t.slot;
  // Checked again because the pad may have been detached since the address byte.
  if (bad(slot) || !(g_pad_attached & (1u << slot))) return answer(0xFF, false);
  PadSlotState& s = g_pad_slot_state[slot];
  const uint8_t id = pad_id(s);
  if (s.type == kNegcon) {
    set_reply({0x23, 0x5A, uint8_t(s.buttons & 0xFF), uint8_t(s.buttons >> 8), s.sticks[0], s.negcon[0], s.negcon[1],
               s.negcon[2]});
    // The neGcon answers polls only; any other command gets its ID and then silence.
    if (c != 0x42) return answer(0x23, false);
    t.state = 2;
    return answer(0x23, true);
  }
  // Outside configuration mode 0x43 replies like a poll. The mode flag changes only at a later
  // data byte, so the transaction that enters the mode still shows the old ID and the one that
  // leaves it still shows 0xF3.
  if (c == 0x42 || (c == 0x43 && s.dualshock_enabled)) {
    if (c == 0x43 && g_pad_legacy_config)
      set_reply({0xF3, 0x5A, 0, 0, 0, 0, 0, 0});
    else if (c == 0x43 && s.config_mode)
      set_reply({id, 0x5A, 0, 0, 0, 0, 0, 0});
    else
      build_poll(slot, id);
    t.state = 2;
    return answer(t.reply[0], true);
  }
  if (!s.dualshock_enabled) return answer(0xFF, false);
  if (!config_reply(s, c)) return answer(id, false);
  t.state = 2;
  answer(0xF3, true);
}

void data_byte(uint8_t b) {
  PadTransaction& t = g_pad_txn;
  const int32_t slot = t.slot < 0 ? static_cast<int32_t>(sio_transaction_port()) : t.slot;
  if (bad(slot)) return answer(0xFF, false);
  PadSlotState& s = g_pad_slot_state[slot];
  // Index 1 is exchanged for 0x5A, so the first parameter arrives at index 2. An analog poll has
  // length 8: indexes 1 to 6 are acknowledged and 7 ends it.
  const uint8_t i = t.index, c = t.command;
  if (!g_pad_legacy_config) {
    if (c == 0x43 && i == 2) s.config_mode = b == 1 ? 1 : 0;
    if (c == 0x44 && i == 2) {
      s.type = b == 1 ? s.preferred_type : 0;
      // The game's own choice of type cancels a change the host had queued.
      s.pending_type = kNone;
    }
    if (c == 0x44 && i == 3) {
      if (b == 2) s.mode_locked = 0;
      if (b == 3) s.mode_locked = 1;
    }
  }
  // The parameter at index 2 selects which data the JogCon returns, so bytes 4 to 7 are patched
  // now, before they are sent.
  if (s.type == kJogCon && i == 2) {
    if (c == 0x46 && b == 1) std::memcpy(t.reply + 4, "\x01\x01\x01\x14", 4);
    if (c == 0x46 && b == 0) std::memcpy(t.reply + 4, "\x01\x02\x00\x0A", 4);
    if (c == 0x47 && b != 0) std::memset(t.reply + 4, 0, 4);
    if (c == 0x4C && b == 1) t.reply[4] = 3;
    if (c == 0x4C && b == 0) t.reply[5] = 4;
  }
  if (c == 0x42 && i >= 2 && i <= 7 && s.type != kNegcon) {
    // With a map of 0, 1, 0xFF and so on, the poll byte at index 2 drives the small motor and the
    // one at index 3 the large motor. A digital poll ends at index 3, so later map entries have no
    // effect there.
    const uint8_t map = s.rumble_map[i - 2];
    if (map == 0) {
      if (s.type == kJogCon)
        s.jog_force = b >> 4;
      else
        s.motor_small = b;
    } else if (map == 1) {
      s.motor_large = b;
    }
  }
  if (c == 0x4D && i >= 2 && i <= 7) s.rumble_map[i - 2] = b;
  if (i >= t.length || i >= sizeof t.reply) return answer(0xFF, false);
  const uint8_t rx = t.reply[i];
  t.index = static_cast<uint8_t>(i + 1);
  answer(rx, t.index < t.length);
}

}  // namespace

void pad_transaction_end() {
  // The slot and the reply bytes stay; the next accepted address byte sets the slot anew.
  g_pad_txn.state = 0;
  g_pad_txn.length = 0;
  g_pad_txn.index = 0;
  g_pad_txn.command = 0;
}

void pad_init_slots() {
  for (PadSlotState& s : g_pad_slot_state) {
    std::memset(&s, 0, sizeof s);
    s.buttons = 0xFFFF;
    s.preferred_type = 1;
    s.pending_type = kNone;
    s.dualshock_enabled = 1;
    std::memset(s.sticks, 0x80, sizeof s.sticks);
    std::memset(s.rumble_map, 0xFF, sizeof s.rumble_map);
  }
  // Unlike pad_reset_slots, which connects both ports, this leaves them empty until the host
  // attaches a pad.
  g_pad_attached = 0;
  std::memset(&g_pad_txn, 0, sizeof g_pad_txn);
  g_pad_txn.slot = -1;
}

void pad_jogcon_response(int32_t slot, uint8_t id) {
  if (bad(slot)) return;
  PadSlotState& s = g_pad_slot_state[slot];
  // Distance from the centre: 0x90 gives 16 and 0x70 gives -16, which is sent below as 0xF0 0xFF.
  const int8_t rotation = static_cast<int8_t>(s.sticks[0] - 0x80);
  uint8_t force = static_cast<uint8_t>(s.jog_force << 4);
  // The low digit tells the direction since the previous reply. With force 3, moving from 0 to 16
  // yields 0x31, moving back yields 0x32 and standing still 0x30.
  if (rotation > s.jog_last) force += 1;
  if (rotation < s.jog_last) force += 2;
  set_reply({id, 0x5A, uint8_t(s.buttons & 0xFF), uint8_t(s.buttons >> 8), uint8_t(rotation),
             uint8_t(rotation < 0 ? 0xFF : 0x00), force, 0x00});
  s.jog_last = rotation;
}

void pad_transfer(uint8_t byte) {
  PadTransaction& t = g_pad_txn;
  switch (t.state) {
    case 0: {
      // Done for both ports before the address is checked, so a byte this code then refuses still
      // lets a queued change through.
      for (PadSlotState& s : g_pad_slot_state) apply_pending(s);
      const uint32_t port = sio_transaction_port();
      if (byte == 0x01 && port <= 1 && (g_pad_attached & (1u << port))) {
        t.slot = static_cast<int32_t>(port);
        t.state = 1;
        return sio_device_reply(0xFF, true);
      }
      return answer(0xFF, false);
    }
    case 1:
      return command_byte(byte);
    case 2:
      return data_byte(byte);
    default:
      return answer(0xFF, false);
  }
}

// ---- host side ----------------------------------------------------------------

void pad_reset_slots(int32_t) {
  pad_transaction_end();
  // pad_transaction_end leaves the reply bytes in place, so they are cleared here.
  std::memset(g_pad_txn.reply, 0, sizeof g_pad_txn.reply);
  g_pad_txn.slot = -1;
  sio_pad_selection_end();
  for (PadSlotState& s : g_pad_slot_state) reset_slot(s);
  g_pad_attached = 3;
}

void pad_set_attached(int32_t port, int32_t attached) {
  if (bad(port)) return;
  if (attached) {
    g_pad_attached |= uint8_t(1u << port);
    return;
  }
  g_pad_attached &= uint8_t(~(1u << port));
  PadSlotState& s = g_pad_slot_state[port];
  // Stops the outputs of a pad that is gone; its type, buttons and sticks are kept for when it is
  // attached again.
  s.motor_small = 0;
  s.motor_large = 0;
  clear_jog(s);
}

void pad_attach(int32_t port) {
  pad_set_attached(port, 1);
}

// Takes the right stick first, unlike the other setters. The change is immediate, ignoring a
// locked mode, and discards a queued type.
void pad_set_analog_mode(int32_t port, int32_t analog, uint8_t rx, uint8_t ry, uint8_t lx, uint8_t ly) {
  if (bad(port)) return;
  PadSlotState& s = g_pad_slot_state[port];
  set_type_now(s, analog ? 1 : 0);
  s.pending_type = kNone;
  set_sticks(s, lx, ly, rx, ry);
}

void pad_set_type(int32_t port, int32_t type, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
  if (bad(port)) return;
  PadSlotState& s = g_pad_slot_state[port];
  const uint8_t t = type < 0 || type > 3 ? 0 : static_cast<uint8_t>(type);
  // The JogCon's configuration commands are refused while this flag is off. pad_queue_type also
  // sets it at once, even though the type itself waits.
  if (t == kJogCon) s.dualshock_enabled = 1;
  set_type_now(s, t);
  s.pending_type = kNone;
  set_sticks(s, lx, ly, rx, ry);
}

void pad_queue_type(int32_t port, int32_t type) {
  if (bad(port)) return;
  PadSlotState& s = g_pad_slot_state[port];
  const uint8_t t = type < 0 || type > 3 ? 0 : static_cast<uint8_t>(type);
  if (t == kJogCon) s.dualshock_enabled = 1;
  // The last request wins, and asking for the current type cancels: with type 1, queueing 0 and
  // then 1 leaves nothing pending.
  s.pending_type = t == s.type ? kNone : t;
}

void pad_set_dualshock_enabled(int32_t port, int32_t enabled) {
  if (bad(port)) return;
  PadSlotState& s = g_pad_slot_state[port];
  s.dualshock_enabled = enabled ? 1 : 0;
  if (!enabled) {
    // With the flag off 0x43 is refused, so the game could no longer leave configuration mode by
    // itself.
    s.config_mode = 0;
    s.motor_small = 0;
    s.motor_large = 0;
  }
}

void pad_set_multitap_analog(int32_t analog) {
  g_multitap_analog = analog;
}
int32_t pad_multitap_analog() {
  return g_multitap_analog;
}

void pad_set_legacy_config(int32_t legacy) {
  g_pad_legacy_config = legacy ? 1 : 0;
  // Cleared in both directions: legacy mode ignores the 0x43 parameter, so a flag left set would
  // keep the ID at 0xF3.
  for (PadSlotState& s : g_pad_slot_state) s.config_mode = 0;
}
int32_t pad_legacy_config() {
  return static_cast<int32_t>(g_pad_legacy_config);
}

// A clear bit is a pressed button, so 0xFFFF means none; pad_get_buttons returns that for an
// invalid port too.
void pad_set_buttons(int32_t port, uint16_t buttons) {
  if (!bad(port)) g_pad_slot_state[port].buttons = buttons;
}
void pad_set_buttons0(uint16_t buttons) {
  pad_set_buttons(0, buttons);
}

void pad_set_sticks(int32_t port, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
  if (!bad(port)) set_sticks(g_pad_slot_state[port], lx, ly, rx, ry);
}

void pad_set_negcon(int32_t port, uint8_t a, uint8_t b, uint8_t c) {
  if (bad(port)) return;
  g_pad_slot_state[port].negcon[0] = a;
  g_pad_slot_state[port].negcon[1] = b;
  g_pad_slot_state[port].negcon[2] = c;
}

void pad_frame_begin_stub(int32_t) {}
int32_t pad_frame_query_stub() {
  return 0;
}
int32_t pad_unused_query() {
  return 0;
}

uint16_t pad_get_buttons(int32_t port) {
  return bad(port) ? 0xFFFF : g_pad_slot_state[port].buttons;
}
uint16_t pad_get_buttons0() {
  return g_pad_slot_state[0].buttons;
}

uint8_t pad_get_rumble(int32_t port, uint8_t* small, uint8_t* large) {
  // A detached or invalid port reads as still, whatever its slot holds.
  const bool on = !bad(port) && (g_pad_attached & (1u << port));
  const uint8_t s = on ? g_pad_slot_state[port].motor_small : 0;
  const uint8_t l = on ? g_pad_slot_state[port].motor_large : 0;
  if (small) *small = s;
  if (large) *large = l;
  return s;
}

int32_t pad_get_type(int32_t port) {
  // Gives the type in force, not one still queued.
  return bad(port) ? 0 : g_pad_slot_state[port].type;
}
int32_t pad_is_attached(int32_t port) {
  return bad(port) ? 0 : (g_pad_attached >> port) & 1;
}
int32_t pad_get_mode_locked(int32_t port) {
  return bad(port) ? 0 : g_pad_slot_state[port].mode_locked;
}
void pad_get_sticks(int32_t port, uint8_t out[4]) {
  if (!out) return;
  if (bad(port))
    std::memset(out, 0x80, 4);
  else
    std::memcpy(out, g_pad_slot_state[port].sticks, 4);
}
void pad_get_negcon(int32_t port, uint8_t out[3]) {
  if (!out) return;
  if (bad(port))
    std::memset(out, 0, 3);
  else
    std::memcpy(out, g_pad_slot_state[port].negcon, 3);
}
