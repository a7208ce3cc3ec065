#pragma once
// Serial port (SIO0: pads and memory cards): the registers the bus decodes and
// the event hooks are in devices/devices.h; here are power-on, save state,
// status and diagnostics, and the host's operations on the two pad slots.
#include <cstddef>
#include <cstdint>

// 1 while a memory-card transaction is in progress (pad traffic does not count).
int sio_card_busy();

// The port's state as another thread may read it (the freeze watchdog): a
// copy refreshed after every register access and event.
struct SioWatch {
  uint16_t stat, ctrl;
  int32_t irq_pending, irq_countdown, card_active, mc_max_state, tx_writes;
};
void sio_watch_read(SioWatch* out);
// 1 while a card is busy and exchanged a byte within the last 5,644,800 cycles:
// the VBlank path holds its interrupt meanwhile.
int sio_card_hold_active();

// Power-on: resets the serial port, both pad slots (no buttons, sticks
// centred) and the memory-card protocol.
void sio_init();
// Multitap: none is emulated, so the port switch is ignored and no port has one.
void sio_set_multitap_port(int32_t port2);
int32_t sio_multitap_active(int32_t port);

// ---- save state ------------------------------------------------------------
// The blob carries the registers, the pad slots and transaction, the card
// protocol contexts and the wire timing (not the card images).
constexpr uint32_t SIO_STATE_SIZE = 565;
uint32_t sio_state_size();
// Writes sio_state_size() bytes; 1 when all were written.
int sio_state_save(uint8_t* buffer);
// 1 for a buffer of a size the loader takes (565, or the older 561, 557, 541).
int sio_state_check(const uint8_t* buffer, size_t size);
// 1 when taken; 0 (the port unchanged) for a wrong size or inconsistent fields.
int sio_state_load(const uint8_t* buffer, size_t size);
// The part boundaries 10, 38, 475, 533, 565 (registers, pads, cards, timing);
// returns how many it wrote (at most max).
uint32_t sio_state_export(uint32_t* bounds, uint32_t max);

// ---- status ------------------------------------------------------------------
uint16_t sio_get_stat();
uint16_t sio_get_ctrl();
uint8_t sio_get_rx();
void sio_get_status_block(int32_t* irq_pending, int32_t* irq_countdown, uint16_t* stat, uint16_t* ctrl,
                          int32_t* card_active);
// Sixteen values: model (1), quantum (64), shift active, shift remaining, TX
// buffered, ACK active, ACK remaining, bus owner, bus byte index, writes
// buffered, writes dropped while busy, dropped across devices (0), buffers
// promoted, promoted during a card transfer, pad bytes in card data, cross-device
// pad bytes (0).
void sio_get_timing_stats(uint64_t out[16]);
// The timing model's active word: non-zero while a byte shifts, a byte waits
// in the transmit buffer or an acknowledge is timed.
const uint32_t* sio_timing_active();
void sio_burst_stats_init(void* record80);
int32_t sio_get_mc_probes();
int32_t sio_get_mc_acks();
int32_t sio_get_mc_cmds();
int32_t sio_get_mc_reads();
int32_t sio_get_mc_read_done();
uint32_t sio_get_mc_last_caller();
int32_t sio_get_mc_aborts();
int32_t sio_get_mc_abort_state();
uint16_t sio_get_mc_abort_ctrl();
int32_t sio_get_mc_max_state();
int32_t sio_get_tx_writes();
int32_t sio_get_tx_gated();
uint16_t sio_get_last_ctrl_on_tx();
// ACK audit per device (0 card, 1 pad, 2 none).
struct SioArmAudit {
  struct Group {
    uint32_t tx_total, armed, no_ack, no_ackirqen;
    uint16_t ctrl_last, stat_pre_last, stat_post_last;
  } by_device[3];
};
void sio_get_arm_audit(SioArmAudit* out);
int32_t sio_get_arm_count();
// Counts one transmit in a device's ACK audit.
void sio_arm_audit_record(uint32_t device, int acked, uint16_t stat_pre);
// sio_event_service calls with a non-zero cycle count, and those that found the port busy.
uint64_t sio_get_service_calls();
uint64_t sio_get_service_busy_calls();
// sio_poll (64).
void sio_poll_ack();

// ---- diagnostic rings (allocated on first record) ----------------------------
struct SioTraceEntry {
  uint32_t seq;
  uint8_t tx, rx, mc_pre, mc_post, dev_pre, dev_post;
  uint16_t ctrl;
  uint32_t func;
  uint8_t abort, irq_cd, in_exc, ctr;
  uint32_t sr;
  uint8_t slot0, slot1;
};
static_assert(sizeof(SioTraceEntry) == 28);
struct SioIrqTraceEntry {
  uint32_t seq;
  uint8_t src, slot;  // src 1 card, 2 pad
  uint16_t delay;
  uint32_t byte_seq, mc_state, active_device, ctrl, func, counter_7514, i_stat_before, i_stat_after;
};
static_assert(sizeof(SioIrqTraceEntry) == 40);
struct CardTxn {
  uint32_t txn_seq, start_byte_seq, end_byte_seq, start_func, end_func;
  uint8_t slot, cmd;
  uint16_t sector, acks;
  uint8_t terminal_state, end_reason;  // end: 1 deselect, 2 reset, 3 new probe, 4 pad selected
  uint16_t bytes;
  uint8_t sent[256], received[256];
};
static_assert(sizeof(CardTxn) == 544);
struct CardHandoffEntry {
  uint8_t kind, byte;
  uint16_t imask;
  uint32_t pc, func, ctrl, stat, card_state;
  uint64_t cyc;
};
static_assert(sizeof(CardHandoffEntry) == 32);
constexpr uint32_t SIO_TRACE_CAPACITY = 1048576;
constexpr uint32_t CARD_TXN_CAPACITY = 65536;
constexpr uint32_t CARD_HANDOFF_CAPACITY = 256;
// Each returns the ring's total (0 and a null ring before the first record).
uint64_t sio_trace_get(const SioTraceEntry** ring, uint32_t* next_index);
uint64_t sio_irq_trace_get(const SioIrqTraceEntry** ring, uint32_t* next_index);
uint64_t card_txn_get(const CardTxn** ring, uint32_t* next_index, int* open);
const CardTxn* card_txn_current();
uint64_t card_handoff_get(const CardHandoffEntry** ring, uint32_t* next_index);
uint8_t card_handoff_enabled();

// ---- pad slots (host side) -----------------------------------------------------
// Slot = port, 0 or 1; every operation ignores a slot above 1 and every getter
// answers a neutral value for one. Pad types: 0 digital, 1 analog, 2 JogCon,
// 3 neGcon.

// Clears the pad transaction and puts both slots to their reset values, attached.
void pad_reset_slots(int32_t count);
void pad_set_attached(int32_t port, int32_t attached);
void pad_attach(int32_t port);
// Sticks: right X, right Y, left X, left Y.
void pad_set_analog_mode(int32_t port, int32_t analog, uint8_t rx, uint8_t ry, uint8_t lx, uint8_t ly);
// Sets the type at once (above 3 counts as 0); sticks: left X, left Y, right X, right Y.
void pad_set_type(int32_t port, int32_t type, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
// The type takes effect at the next transaction outside configuration mode.
void pad_queue_type(int32_t port, int32_t type);
void pad_set_dualshock_enabled(int32_t port, int32_t enabled);
void pad_set_multitap_analog(int32_t analog);
int32_t pad_multitap_analog();
// With it set, the pad answers the configuration commands with fixed replies.
void pad_set_legacy_config(int32_t legacy);
int32_t pad_legacy_config();
// The active-low button word of a port for this frame.
void pad_set_buttons(int32_t port, uint16_t buttons);
void pad_set_buttons0(uint16_t buttons);
// Left X, left Y, right X, right Y in that order.
void pad_set_sticks(int32_t port, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
void pad_set_negcon(int32_t port, uint8_t a, uint8_t b, uint8_t c);
void pad_frame_begin_stub(int32_t flag);
int32_t pad_frame_query_stub();
int32_t pad_unused_query();

uint16_t pad_get_buttons(int32_t port);
uint16_t pad_get_buttons0();
// The game's motor values of an attached pad (else 0 and 0); returns small.
uint8_t pad_get_rumble(int32_t port, uint8_t* small, uint8_t* large);
int32_t pad_get_type(int32_t port);
int32_t pad_is_attached(int32_t port);
int32_t pad_get_mode_locked(int32_t port);
// Left X, left Y, right X, right Y (0x80 each for a bad port).
void pad_get_sticks(int32_t port, uint8_t out[4]);
void pad_get_negcon(int32_t port, uint8_t out[3]);
