#pragma once
// What the serial port, the controller protocol and the memory-card protocol
// share inside devices/: the controller slots, the pad transaction, the card
// protocol contexts and the port's answer to an exchanged byte.
#include <cstdint>

// One controller slot (slot = port).
struct PadSlotState {
  uint16_t buttons;  // active low
  uint8_t type;      // 0 digital, 1 analog, 2 JogCon, 3 neGcon
  uint8_t preferred_type;
  uint8_t pending_type;  // 0xFF none
  uint8_t dualshock_enabled;
  uint8_t config_mode;
  uint8_t mode_locked;
  uint8_t sticks[4];  // left X, left Y, right X, right Y
  uint8_t negcon[3];
  uint8_t rumble_map[6];  // per poll parameter: 0 small motor, 1 large, 0xFF none
  uint8_t motor_small;
  uint8_t motor_large;
  int8_t jog_last;
  uint8_t jog_force;
};

struct PadTransaction {
  uint32_t state;  // 0 idle, 1 addressed, 2 data phase
  int32_t slot;    // -1: the transaction's port
  uint8_t length;
  uint8_t index;
  uint8_t command;
  uint8_t reply[8];
};

// The memory-card protocol context: the live one and one parked per slot.
struct CardContext {
  uint32_t state;  // 0..22
  uint8_t command;
  uint16_t sector;
  uint8_t msb;
  uint8_t lsb;
  uint8_t frame[128];
  uint32_t index;
  uint8_t checksum;  // read checksum, then a write's status byte
  uint8_t flag;      // 0x08 until the first completed write command
};

extern PadSlotState g_pad_slot_state[2];
extern uint8_t g_pad_attached;
extern PadTransaction g_pad_txn;
extern uint32_t g_pad_legacy_config;

extern CardContext g_card_live;
extern uint32_t g_card_slot;
extern CardContext g_card_parked[2];

// Card protocol counters of the serial-port report.
struct SioCardCounters {
  uint32_t acks, cmds, reads, read_done, max_state;
};
extern SioCardCounters g_sio_card_counters;

// A device's answer to the byte just exchanged: the RX byte, STAT bits 0-2,
// and with ack also bit 7 (more bytes expected).
void sio_device_reply(uint8_t rx, bool ack);
// CTRL bit 13 at the transaction's first byte.
uint32_t sio_transaction_port();
// Ends a pad selection (the host reset the slots).
void sio_pad_selection_end();

// Protocols, one byte each.
void pad_transfer(uint8_t byte);
// Builds the JogCon poll reply in the pad transaction.
void pad_jogcon_response(int32_t slot, uint8_t id);
void memcard_transfer(uint8_t byte);
// Power-on values of both slots, the attached bits and the pad transaction.
void pad_init_slots();
void pad_transaction_end();
