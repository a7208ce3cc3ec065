#pragma once
// The host side of the two controller ports: which device feeds each port.
// Start-up fills the slots; the input code claims devices for them.
#include <cstdint>

struct HostPadSlot {
  int32_t source_kind;   // 0 none, 1 keyboard, 2 gamepad
  char device_name[40];  // a particular gamepad, empty for any
  int32_t pad_mode;      // 1 analog, 2 digital without DualShock, 0 digital with it
  int32_t deadzone;
  int32_t claimed_device_id;  // -1 while none is claimed
  void* gamepad;              // the open SDL gamepad, or null
  int32_t instance;           // its joystick instance id, -1 when none
  uint8_t rumble_sent[2];     // small and large motor values last sent
  uint16_t rumble_state;
  uint8_t jogcon;  // the open gamepad is a steering wheel
};

extern HostPadSlot g_host_pad_slots[2];

// The developer-input switch: PSX_DEV_INPUT, stripped and lower-cased, is
// "1", "on", "yes" or "true".
bool input_dev_enabled();
