// Gamepads through SDL2 virtual joysticks: which slot takes which device,
// wheels, stick and trigger evaluation, gamepad hotkeys, the composed pad
// frames, PSX_HOLD_PADS and rumble, with the serial-port setters recorded.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/frame_hook.h"
#include "app/host_input.h"
#include "app/port_settings.h"
#include "app/startup_settings.h"
#include "core/env.h"
#include "platform/sdl_layer.h"
#include "switch_readings.h"

namespace {

// ---- the serial port as the pipeline drives it ----
struct PortLog {
  uint16_t buttons[2] = {0xFFFF, 0xFFFF};
  uint8_t sticks[2][4] = {};
  int32_t type[2] = {-1, -1}, queued[2] = {-1, -1}, attached[2] = {-1, -1}, dualshock[2] = {-1, -1};
  uint8_t motor_small[2] = {}, motor_large[2] = {};
  int button_writes = 0;
};
PortLog g_log;

const PadPortOps kRecorder = {
    [](int32_t p, uint16_t b) {
      g_log.buttons[p] = b;
      ++g_log.button_writes;
    },
    [](int32_t p, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
      const uint8_t v[4] = {lx, ly, rx, ry};
      std::memcpy(g_log.sticks[p], v, 4);
    },
    [](int32_t, uint8_t, uint8_t, uint8_t) {},
    [](int32_t p, int32_t t) { g_log.queued[p] = t; },
    [](int32_t p, int32_t t, uint8_t, uint8_t, uint8_t, uint8_t) { g_log.type[p] = t; },
    [](int32_t p, int32_t a) { g_log.attached[p] = a; },
    [](int32_t p, int32_t d) { g_log.dualshock[p] = d; },
    [](int32_t p, uint8_t* s, uint8_t* l) {
      *s = g_log.motor_small[p];
      *l = g_log.motor_large[p];
      return *s;
    },
};

// ---- virtual gamepads ----
struct RumbleLog {
  std::vector<std::pair<uint16_t, uint16_t>> calls;
  bool refuse = false;
};

int SDLCALL record_rumble(void* user, Uint16 low, Uint16 high) {
  auto* log = static_cast<RumbleLog*>(user);
  log->calls.push_back({low, high});
  return log->refuse ? SDL_SetError("no motor") : 0;
}

struct VirtualPad {
  SDL_JoystickID id = -1;
  SDL_Joystick* joy = nullptr;
  RumbleLog rumble;
};

int device_index_of(SDL_JoystickID id) {
  for (int i = 0; i < SDL_NumJoysticks(); ++i)
    if (SDL_JoystickGetDeviceInstanceID(i) == id) return i;
  return -1;
}

class Gamepads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    pad_port_ops_set(&kRecorder);
    g_log = PortLog{};
    sdl::SetInputStateSeam(&seam_);
    seam_.keys = keys_;
    g_port_settings.values.clear();
    for (HostPadSlot& s : g_host_pad_slots) s = HostPadSlot{0, "", 1, 0, nullptr, -1, -1, {0, 0}, 0, 0};
    g_input_deadzone = 3277;
    g_pad_anti_deadzone = 0;
    g_pad_slots = 2;
    for (int p = 1; p <= 2; ++p) keybind_defaults(p);
    input_map_defaults();  // and no device tables
  }
  void TearDown() override {
    for (HostPadSlot& s : g_host_pad_slots) {
      if (s.gamepad) sdl::CloseGamepad(static_cast<SDL_GameController*>(s.gamepad));
      s = HostPadSlot{0, "", 1, 0, nullptr, -1, -1, {0, 0}, 0, 0};
    }
    for (auto& p : pads_) detach(*p);
    pads_.clear();
    sdl::SetInputStateSeam(nullptr);
    pad_port_ops_set(nullptr);
    unsetenv("PSX_DEV_INPUT");
    unsetenv("PSX_HOLD_PADS");
    qrtest::forget_switch_readings();
    SDL_Quit();
  }

  VirtualPad& attach(const char* name, uint16_t product) {
    pads_.push_back(std::make_unique<VirtualPad>());
    VirtualPad& p = *pads_.back();
    SDL_VirtualJoystickDesc d{};
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = SDL_CONTROLLER_AXIS_MAX;
    d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    d.vendor_id = 0x1234;
    d.product_id = product;
    d.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
    d.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
    d.name = name;
    d.userdata = &p.rumble;
    d.Rumble = record_rumble;
    const int index = SDL_JoystickAttachVirtualEx(&d);
    EXPECT_GE(index, 0) << SDL_GetError();
    p.joy = SDL_JoystickOpen(index);
    p.id = SDL_JoystickInstanceID(p.joy);
    return p;
  }
  void detach(VirtualPad& p) {
    if (!p.joy) return;
    SDL_JoystickClose(p.joy);
    p.joy = nullptr;
    SDL_JoystickDetachVirtual(device_index_of(p.id));
    SDL_JoystickUpdate();
  }
  static void axis(VirtualPad& p, int a, int16_t v) {
    SDL_JoystickSetVirtualAxis(p.joy, a, v);
    SDL_JoystickUpdate();
  }
  static void button(VirtualPad& p, int b, bool down) {
    SDL_JoystickSetVirtualButton(p.joy, b, down ? 1 : 0);
    SDL_JoystickUpdate();
  }
  static void gamepad_slot(int s, const char* guid = "", int32_t mode = 1) {
    g_host_pad_slots[s].kind = 2;
    std::snprintf(g_host_pad_slots[s].guid, sizeof g_host_pad_slots[s].guid, "%s", guid);
    g_host_pad_slots[s].mode = mode;
  }
  static std::string open_slots() {
    testing::internal::CaptureStdout();
    controller_open_slot();
    return testing::internal::GetCapturedStdout();
  }
  static PadFrame compose(uint32_t port, int raw = 0) {
    PadFrame f{};
    f.present = 0xEE;
    pad_compose_report(port, &f, 0, raw);
    return f;
  }

  std::vector<std::unique_ptr<VirtualPad>> pads_;
  uint8_t keys_[512] = {};
  sdl::InputStateSeam seam_;
};

}  // namespace

TEST_F(Gamepads, SlotsTakeDevicesInOrderAndOnlyGamepadSlotsTakeOne) {
  VirtualPad& a = attach("Pad A", 1);
  VirtualPad& b = attach("Pad B", 2);
  gamepad_slot(0);
  g_host_pad_slots[1].kind = 1;  // keyboard
  const std::string out = open_slots();
  EXPECT_EQ(g_host_pad_slots[0].instance, a.id);
  EXPECT_EQ(g_host_pad_slots[0].last_instance, a.id);
  EXPECT_EQ(g_host_pad_slots[1].gamepad, nullptr);
  EXPECT_EQ(out, "quillrune runtime: opened controller for slot 1 (instance " + std::to_string(a.id) + "): Pad A\n");
  EXPECT_EQ(std::string(g_host_pad_slots[0].guid), sdl::GetJoystickGUIDStringForID(a.id));
  EXPECT_EQ(std::strlen(g_host_pad_slots[0].guid), 32u);
  EXPECT_EQ(g_log.attached[0], 1);
  EXPECT_EQ(g_log.attached[1], 1);
  EXPECT_EQ(g_log.type[0], 1);  // analog
  EXPECT_EQ(g_log.dualshock[0], 1);

  gamepad_slot(1, "", 2);
  open_slots();
  EXPECT_EQ(g_host_pad_slots[1].instance, b.id);
  EXPECT_EQ(g_log.type[1], 0);  // digital
  EXPECT_EQ(g_log.dualshock[1], 0);

  // A configured GUID picks its device, even when another comes first.
  for (HostPadSlot& s : g_host_pad_slots) s = HostPadSlot{0, "", 1, 0, nullptr, -1, -1, {0, 0}, 0, 0};
  gamepad_slot(0, sdl::GetJoystickGUIDStringForID(b.id).c_str());
  open_slots();
  EXPECT_EQ(g_host_pad_slots[0].instance, b.id);
  // A GUID that is not connected takes any free gamepad (start-up's device names too).
  gamepad_slot(1, "8BitDo Pro 2");
  open_slots();
  EXPECT_EQ(g_host_pad_slots[1].instance, a.id);
}

// Two gamepads of one model share a GUID, so only the instance a slot opened
// last tells them apart when both slots reopen (as after a removal).
TEST_F(Gamepads, EachSlotTakesBackTheDeviceItOpenedLast) {
  VirtualPad& a = attach("Twin Pad", 7);
  VirtualPad& b = attach("Twin Pad", 7);
  ASSERT_EQ(sdl::GetJoystickGUIDStringForID(a.id), sdl::GetJoystickGUIDStringForID(b.id));
  gamepad_slot(1);
  open_slots();
  gamepad_slot(0);
  open_slots();
  ASSERT_EQ(g_host_pad_slots[1].instance, a.id);
  ASSERT_EQ(g_host_pad_slots[0].instance, b.id);

  controllers_close();
  open_slots();
  EXPECT_EQ(g_host_pad_slots[0].instance, b.id);  // not the first one in SDL's list
  EXPECT_EQ(g_host_pad_slots[1].instance, a.id);

  // Slot 0's device is unplugged: slot 0 does not take slot 1's device while
  // both reopen, and gets the device back when it is plugged in again.
  controllers_close();
  detach(b);
  open_slots();
  EXPECT_EQ(g_host_pad_slots[0].gamepad, nullptr);
  EXPECT_EQ(g_host_pad_slots[1].instance, a.id);
  VirtualPad& again = attach("Twin Pad", 7);
  open_slots();
  EXPECT_EQ(g_host_pad_slots[0].instance, again.id);
  EXPECT_EQ(g_host_pad_slots[1].instance, a.id);

  // A slot of another kind holds back nothing: slot 0, reconfigured, takes
  // the first gamepad, the one slot 1 had.
  g_host_pad_slots[1].kind = 1;
  g_host_pad_slots[0].last_instance = -1;
  controllers_close();
  open_slots();
  EXPECT_EQ(g_host_pad_slots[0].instance, a.id);
  EXPECT_EQ(g_host_pad_slots[1].gamepad, nullptr);
}

TEST_F(Gamepads, WheelsArePresentedAsJogCon) {
  EXPECT_TRUE(controller_name_is_wheel("Logitech G29 Driving Force Racing Wheel"));
  EXPECT_TRUE(controller_name_is_wheel("MOZA R5"));
  EXPECT_TRUE(controller_name_is_wheel("xbox g923"));
  EXPECT_FALSE(controller_name_is_wheel("Xbox Controller"));
  EXPECT_FALSE(controller_name_is_wheel(nullptr));
  EXPECT_FALSE(controller_name_is_wheel(""));

  VirtualPad& w = attach("Logitech g29 pedals", 3);
  gamepad_slot(0, "", 2);
  const std::string out = open_slots();
  EXPECT_NE(out.find("steering wheel detected for slot 1; using JogCon SIO input\n"), std::string::npos);
  EXPECT_EQ(g_host_pad_slots[0].jogcon, 1);
  EXPECT_EQ(g_log.type[0], 2);
  EXPECT_EQ(g_log.dualshock[0], 1);
  // A wheel keeps its stick even in digital mode.
  axis(w, 0, 32767);
  const PadFrame f = compose(0);
  EXPECT_EQ(f.type, 2);
  EXPECT_EQ(f.axes[0], 255);
}

TEST_F(Gamepads, PortSettingsConfigureTheSlots) {
  VirtualPad& a = attach("Pad A", 1);
  const std::string guid = sdl::GetJoystickGUIDStringForID(a.id);
  g_port_settings.values = {{"player0.kind", "2"}, {"player0.mode", "3"},       {"player0.deadzone", "40000"},
                            {"player1.mode", "2"}, {"player1.deadzone", "500"}, {"map." + guid + ".cross", "b"},
                            {"map.nodot", "x"}};
  g_host_pad_slots[1].kind = 1;
  std::strcpy(g_host_pad_slots[1].guid, "keep");
  g_host_pad_slots[0].deadzone = 100;
  testing::internal::CaptureStdout();
  controller_config_load();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_host_pad_slots[0].instance, a.id);
  EXPECT_EQ(g_host_pad_slots[0].mode, 1);
  EXPECT_EQ(g_host_pad_slots[0].deadzone, 100);  // 40000 is no setting value: kept
  EXPECT_EQ(g_host_pad_slots[1].kind, 1);        // no kind key: kind and guid stay
  EXPECT_STREQ(g_host_pad_slots[1].guid, "keep");
  EXPECT_EQ(g_host_pad_slots[1].mode, 2);
  EXPECT_EQ(g_host_pad_slots[1].deadzone, 500);
  ASSERT_NE(input_device_table_find(guid), nullptr);
  EXPECT_EQ(input_device_table_find(guid)->entries[4].sources[0].index, 1u);
  EXPECT_EQ(input_device_table_find("nodot"), nullptr);
  // The east button now presses Cross on that device only.
  button(a, SDL_CONTROLLER_BUTTON_B, true);
  EXPECT_EQ(compose(0).buttons, 0xFFFF & ~0x4000 & ~0x2000);
}

TEST(StickEvaluation, RadialDeadzoneAndTriggers) {
  const struct {
    int32_t x, y, dz, anti;
    uint8_t bx, by;
  } sticks[] = {
      {32767, 0, 0, 0, 255, 128},      {-32768, 0, 0, 0, 0, 128},
      {0, 0, 0, 0, 128, 128},          {3000, 0, 3000, 0, 128, 128},  // on the deadzone radius
      {3001, 0, 3000, 0, 128, 128},                                   // just outside, no anti-deadzone: barely moves
      {3001, 0, 3000, 8000, 159, 128},  // just outside: starts at the anti-deadzone (8000 >> 8 = 31)
      {2000, 2000, 3000, 0, 128, 128},  // radius 2828 is inside
      {0, -32768, 3000, 0, 128, 0},    {100, 100, 32767, 0, 128, 128},
      {16384, 0, 0, 0, 192, 128},      {-16384, 0, 0, 0, 64, 128},
  };
  for (const auto& s : sticks) {
    uint8_t x = 0, y = 0;
    stick_deadzone_radial(s.x, s.y, s.dz, s.anti, &x, &y);
    EXPECT_EQ(x, s.bx) << s.x << "," << s.y << " dz " << s.dz << " anti " << s.anti;
    EXPECT_EQ(y, s.by) << s.x << "," << s.y << " dz " << s.dz << " anti " << s.anti;
  }
  const struct {
    int32_t v;
    uint8_t b;
  } triggers[] = {{16384, 128}, {32767, 255}, {0, 0}, {-5, 0}, {-32768, 0}, {1, 0}, {65, 1}, {129, 1}};
  for (const auto& t : triggers) EXPECT_EQ(trigger_byte(t.v), t.b) << t.v;
}

TEST_F(Gamepads, TriggersOfTheSlotsGamepad) {
  VirtualPad& a = attach("Pad A", 1);
  gamepad_slot(0);
  open_slots();
  uint32_t flags = 9, left = 9, right = 9;
  axis(a, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
  axis(a, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
  pad_src_triggers(nullptr, 0, &flags, &left, &right);
  EXPECT_EQ(flags, 7u);
  EXPECT_EQ(left, 255u);
  EXPECT_EQ(right, 0u);
  pad_src_triggers(nullptr, 1, &flags, &left, &right);  // no gamepad on slot 1
  EXPECT_EQ(flags, 0u);
  pad_src_triggers(nullptr, 2, &flags, &left, &right);
  EXPECT_EQ(flags, 0u);
}

TEST_F(Gamepads, HotkeyCodes) {
  VirtualPad& a = attach("Pad A", 1);
  EXPECT_EQ(pad_hotkey_pressed(1, 7), 0);  // no gamepad on slot 0
  gamepad_slot(0);
  open_slots();
  const int back = SDL_CONTROLLER_BUTTON_BACK, start = SDL_CONTROLLER_BUTTON_START,
            rstick = SDL_CONTROLLER_BUTTON_RIGHTSTICK;
  const struct {
    std::vector<int> held;
    int16_t right_x;
    uint32_t code;
    int index;
    int pressed;
  } cases[] = {
      {{back, rstick}, 0, 1272, 1, 1},  // Back + right stick: a chord, no extra modifier
      {{rstick}, 0, 1272, 1, 0},
      {{start}, 0, 7, 1, 0},  // Start alone needs Back
      {{back, start}, 0, 7, 1, 1},
      {{back, start}, 0, 1000, 1, 0},  // 1000 never
      {{back, start}, 0, 50, 1, 0},    // 27..99 never
      {{start}, 0, 1064, 1, 0},        // a one-button chord needs Back
      {{back, start}, 0, 1064, 1, 1},
      {{back}, 20000, 105, 1, 1},  // axis 2 positive half
      {{back}, 20000, 104, 1, 0},
      {{}, 20000, 105, 1, 0},
      {{back}, -20000, 104, 1, 1},
      {{back, start}, 0, 1000 + (1u << 26), 1, 0},
      {{back}, 0, 0, 1, 0},
  };
  for (const auto& c : cases) {
    for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b) button(a, b, false);
    for (int b : c.held) button(a, b, true);
    axis(a, SDL_CONTROLLER_AXIS_RIGHTX, c.right_x);
    EXPECT_EQ(pad_hotkey_pressed(c.index, c.code), c.pressed) << c.code;
  }
  // A one-button chord with the no-modifier bit needs no Back.
  for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b) button(a, b, false);
  button(a, start, true);
  ASSERT_EQ(pad_hotkey_no_modifier_set(2, 1), 1);
  EXPECT_EQ(pad_hotkey_pressed(2, 1064), 1);
  EXPECT_EQ(pad_hotkey_pressed(1, 1064), 0);
  EXPECT_EQ(pad_hotkey_no_modifier_set(4, 1), 0);
  pad_hotkey_no_modifier_reset();
  // SDL3's buttons 21..25 do not exist in SDL2: they read released.
  EXPECT_EQ(pad_hotkey_pressed(1, 1000 + (1u << 21)), 0);
}

TEST_F(Gamepads, DigitalAndAnalogComposition) {
  VirtualPad& a = attach("Pad A", 1);
  gamepad_slot(0, "", 2);
  open_slots();
  binding_set(input_base_table(), "cross", "a, leftx+");
  axis(a, SDL_CONTROLLER_AXIS_LEFTX, 20000);
  axis(a, SDL_CONTROLLER_AXIS_RIGHTY, -32768);
  button(a, SDL_CONTROLLER_BUTTON_Y, true);
  // Digital: the stick presses Cross and, through ls_right, the d-pad; sticks centred.
  PadFrame f = compose(0);
  EXPECT_EQ(f.buttons, 0xFFFF & ~0x4000 & ~0x0020 & ~0x1000);
  EXPECT_EQ(std::memcmp(f.axes, "\x80\x80\x80\x80", 4), 0);
  EXPECT_EQ(f.type, 0);
  EXPECT_EQ(f.present, 1);
  // Analog: stick axes drive the sticks and press nothing.
  g_host_pad_slots[0].mode = 1;
  f = compose(0);
  EXPECT_EQ(f.buttons, 0xFFFF & ~0x1000);
  EXPECT_GT(f.axes[0], 128);
  EXPECT_EQ(f.axes[3], 0);
  EXPECT_EQ(f.type, 1);
  // Raw: as if analog, whatever the mode.
  g_host_pad_slots[0].mode = 2;
  f = compose(0, 1);
  EXPECT_EQ(f.axes[3], 0);
  EXPECT_EQ(f.type, 0);
  // Start-up's mode 0 (digital with DualShock) composes digitally.
  g_host_pad_slots[0].mode = 0;
  EXPECT_EQ(compose(0).type, 0);
  EXPECT_EQ(compose(0).axes[3], 0x80);

  // The keyboard bindings of the port's player count beside the gamepad.
  keys_[40] = 1;  // Return: Start
  g_host_pad_slots[0].mode = 1;
  EXPECT_EQ(compose(0).buttons, 0xFFFF & ~0x1000 & ~0x0008);
  // Held back after a menu: nothing pressed, sticks centred, the type kept.
  PadFrame h{};
  ASSERT_EQ(pad_compose_report(0, &h, 1, 0), 1);
  EXPECT_EQ(h.buttons, 0xFFFF);
  EXPECT_EQ(h.type, 1);
  EXPECT_EQ(h.axes[3], 128);
  EXPECT_EQ(pad_compose_report(0, nullptr, 0, 0), 0);
}

TEST_F(Gamepads, KeyboardPortsAndPortsWithoutDevices) {
  g_host_pad_slots[0].kind = 1;
  g_host_pad_slots[0].mode = 1;
  keys_[27] = 1;  // X: Cross
  keys_[80] = 1;  // Left: d-pad left and the left stick
  const PadFrame f = compose(0);
  EXPECT_EQ(f.buttons, 0xFFFF & ~0x4000 & ~0x0080);
  EXPECT_EQ(f.axes[0], 0);
  EXPECT_EQ(f.type, 1);
  // A port without a device gives no frame and keeps its state.
  PadFrame none{};
  EXPECT_EQ(pad_compose_report(1, &none, 0, 0), 0);
  g_log = PortLog{};
  input_update_pads();
  EXPECT_EQ(g_log.buttons[0], 0xFFFF & ~0x4000 & ~0x0080);
  EXPECT_EQ(g_log.sticks[0][0], 0);
  EXPECT_EQ(g_log.queued[0], 1);
  EXPECT_EQ(g_log.button_writes, 1);  // port 1 untouched
  // Developer input: port 0 takes every gamepad even without a device.
  VirtualPad& a = attach("Pad A", 1);
  g_host_pad_slots[0].kind = 0;
  keys_[27] = keys_[80] = 0;
  setenv("PSX_DEV_INPUT", " yes ", 1);
  env_cache_reset();
  button(a, SDL_CONTROLLER_BUTTON_A, true);
  axis(a, SDL_CONTROLLER_AXIS_RIGHTX, 32767);
  const PadFrame d = compose(0);
  EXPECT_EQ(d.present, 1);
  EXPECT_EQ(d.buttons, 0xFFFF & ~0x4000);
  EXPECT_EQ(d.axes[2], 255);
}

TEST_F(Gamepads, HoldPadsOverrideTheComposedButtons) {
  const struct {
    const char* value;
    const char* line;
    uint16_t port0;
    int32_t attached1;
    uint16_t port1;
  } cases[] = {
      {"fffe", "quillrune: PSX_HOLD_PADS 1 port(s)\n", 0xFFFE, -1, 0xFFFF},
      {"ffff,bfff", "quillrune: PSX_HOLD_PADS 2 port(s)\n", 0xFFFF, 1, 0xBFFF},
      {"zz", "", 0xFFFF, -1, 0xFFFF},
  };
  for (const auto& c : cases) {
    setenv("PSX_HOLD_PADS", c.value, 1);
    hold_pads_reset();
    g_log = PortLog{};
    testing::internal::CaptureStdout();
    hold_pads_apply();
    hold_pads_apply();  // read once: the line is printed once
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << c.value;
    EXPECT_EQ(g_log.buttons[0], c.port0) << c.value;
    EXPECT_EQ(g_log.attached[1], c.attached1) << c.value;
    EXPECT_EQ(g_log.buttons[1], c.port1) << c.value;
  }
}

// SDL2 passes a rumble call on to the device only when the strengths change
// (an equal call just extends the duration), so the frames below change them.
TEST_F(Gamepads, RumbleFollowsTheMotorsAndARefusalIsReportedOnce) {
  VirtualPad& a = attach("Pad A", 1);
  gamepad_slot(0);
  open_slots();
  using Call = std::pair<uint16_t, uint16_t>;
  rumble_step();  // a first all-zero state is only recorded
  EXPECT_TRUE(a.rumble.calls.empty());
  g_log.motor_large[0] = 128;
  rumble_step();
  g_log.motor_large[0] = 129;
  rumble_step();
  g_log.motor_large[0] = 0;
  rumble_step();
  EXPECT_EQ(a.rumble.calls, (std::vector<Call>{{0x8080, 0}, {0x8181, 0}, {0, 0}}));
  EXPECT_EQ(g_host_pad_slots[0].rumble_sent[1], 0);

  a.rumble.refuse = true;
  testing::internal::CaptureStderr();
  g_log.motor_small[0] = 1;
  rumble_step();
  g_log.motor_large[0] = 5;
  rumble_step();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "quillrune runtime: controller for slot 1 rejected rumble: no motor\n");
  EXPECT_EQ(a.rumble.calls.size(), 5u);  // the calls go on
  EXPECT_EQ(a.rumble.calls.back(), (Call{0x0505, 0xFFFF}));

  // Closing a slot whose motor runs stops it first.
  a.rumble.refuse = false;
  g_log.motor_large[0] = 6;
  rumble_step();
  controllers_close();
  EXPECT_EQ(a.rumble.calls.back(), (Call{0, 0}));
}

namespace {

struct FakeSources {
  PadFrame host{0xFFFE, {10, 20, 30, 40}, 1, 1};
  int transform_answer = 0;
  PadTransformFrame result{};
  PadTransformInput seen{};
  int mouse_feeds = 0, mouse_releases = 0;
};

PadSourceOps fake_ops(FakeSources* f) {
  PadSourceOps ops{};
  ops.user = f;
  ops.read_port = [](void* u, uint32_t, PadFrame* out, int) {
    *out = static_cast<FakeSources*>(u)->host;
    return 1;
  };
  ops.transform = [](void* u, uint32_t, const PadTransformInput* in, const PadTransformFrame*, PadTransformFrame* out) {
    auto* f = static_cast<FakeSources*>(u);
    f->seen = *in;
    *out = f->result;
    return f->transform_answer;
  };
  ops.release_mouse = [](void* u) { ++static_cast<FakeSources*>(u)->mouse_releases; };
  ops.mouse_feed = [](void* u, uint32_t, uint32_t, uint32_t, uint8_t*, uint8_t*) {
    ++static_cast<FakeSources*>(u)->mouse_feeds;
  };
  return ops;
}

}  // namespace

TEST(PadCompose, TransformResultsAndTheNeGconBytes) {
  FakeSources f;
  PadSourceOps ops = fake_ops(&f);
  PadFrame out{};
  // A transform answering 0 leaves the composed frame as it is.
  ASSERT_EQ(pad_input_compose(&ops, 0, &out), 1);
  EXPECT_EQ(out.buttons, 0xFFFE);
  EXPECT_EQ(out.axes[3], 40);
  EXPECT_EQ(f.seen.struct_size, 44u);
  EXPECT_EQ(f.seen.left_y, 20u);
  EXPECT_EQ(f.mouse_feeds, 1);
  // A neGcon result moves its values into the axis bytes.
  f.transform_answer = 1;
  f.result = PadTransformFrame{40, 0xFFF0, 3, 77, 1, 2, 3, 0xA1, 0xA2, 0xA3};
  ASSERT_EQ(pad_input_compose(&ops, 0, &out), 1);
  EXPECT_EQ(out.type, 3);
  EXPECT_EQ(out.axes[0], 77);
  EXPECT_EQ(out.axes[1], 0xA3);
  EXPECT_EQ(out.axes[2], 0xA1);
  EXPECT_EQ(out.axes[3], 0xA2);
  EXPECT_EQ(f.mouse_releases, 1);  // no mouse stick for a neGcon
  // A digital result centres the sticks.
  f.result = PadTransformFrame{40, 0xFFF0, 0, 1, 2, 3, 4, 0, 0, 0};
  pad_input_compose(&ops, 1, &out);
  EXPECT_EQ(std::memcmp(out.axes, "\x80\x80\x80\x80", 4), 0);

  // The port gets a neGcon frame's left X alone, then the three values.
  g_log = PortLog{};
  pad_port_ops_set(&kRecorder);
  pad_frame_apply(0, PadFrame{0xFFFF, {77, 0xA3, 0xA1, 0xA2}, 3, 1});
  EXPECT_EQ(std::memcmp(g_log.sticks[0], "\x4d\x80\x80\x80", 4), 0);
  EXPECT_EQ(g_log.queued[0], 3);
  pad_frame_apply(1, PadFrame{0xFFFF, {1, 2, 3, 4}, 9, 1});
  EXPECT_EQ(g_log.queued[1], 0);  // types above 3 count as 0
  EXPECT_EQ(std::memcmp(g_log.sticks[1], "\x01\x02\x03\x04", 4), 0);
  pad_port_ops_set(nullptr);
}
