#pragma once
// Serial port (pads and memory cards): what the VBlank hold reads.
#include <cstdint>

// 1 while a memory-card transaction is in progress (pad traffic does not count).
int sio_card_busy();

// Power-on: resets the serial port, both pad slots (no buttons, sticks
// centred) and the memory-card protocol.
void sio_init();
// Multitap: none is emulated, so the port switch is ignored and no port has one.
void sio_set_multitap_port(int32_t port2);
int32_t sio_multitap_active(int32_t port);

// Pads, port 0 or 1.
void pad_reset_slots(int32_t count);
void pad_set_attached(int32_t port, int32_t attached);
// Sticks: right X, right Y, left X, left Y.
void pad_set_analog_mode(int32_t port, int32_t analog, uint8_t rx, uint8_t ry, uint8_t lx, uint8_t ly);
void pad_set_dualshock_enabled(int32_t port, int32_t enabled);
void pad_set_multitap_analog(int32_t analog);
int32_t pad_multitap_analog();
// With it set, the pad answers the configuration commands with fixed replies.
void pad_set_legacy_config(int32_t legacy);
// The active-low button word of a port for this frame.
void pad_set_buttons(int32_t port, uint16_t buttons);
// Sticks in the order left X, left Y, right X, right Y.
void pad_set_sticks(int32_t port, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
void pad_set_negcon(int32_t port, uint8_t v1, uint8_t v2, uint8_t v3);
// A type change (0 digital, 1 analog, 2 JogCon, 3 neGcon) applied at the next transaction.
void pad_queue_type(int32_t port, int32_t type);
// Sets the type at once, with the sticks (left X, left Y, right X, right Y).
void pad_set_type(int32_t port, int32_t type, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
uint16_t pad_get_buttons(int32_t port);
// The game's motor values of an attached port (small on/off, large 0..255); answers small.
uint8_t pad_get_rumble(int32_t port, uint8_t* small, uint8_t* large);
