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
};

extern HostPadSlot g_host_pad_slots[2];

// The developer-input switch: PSX_DEV_INPUT, stripped and lower-cased, is
// "1", "on", "yes" or "true".
bool input_dev_enabled();
