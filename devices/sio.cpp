// Serial port SIO0: the registers, the wire timing of each byte (1,088 cycles
// to shift, the ACK 170 later), the routing of bytes to the pads or the memory
// cards, the save-state blob and the diagnostic rings.
#include "devices/sio.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/env.h"
#include "core/events.h"
#include "core/exec_links.h"
#include "core/hooks/device_services.h"
#include "devices/irq.h"
#include "devices/sio_internal.h"
#include "devices/state_blob.h"
#include "core/hooks/diagnostics.h"
#include "devices/hooks/card_recorders.h"
#include "core/hooks/overlay_runtime.h"

// Models the port as a small timed state machine held in g_port. Register writes end in tx_write
// or ctrl_write; a sent byte stays in the shifter until sio_event_advance has used up its cycles,
// then exchange_byte passes it to a pad or a card, and sio_device_reply puts the answer back in
// g_port. An acknowledged byte starts a second timer that ends in ack_fire, which may raise the
// interrupt. The save-state code copies the port, pad and card state out and back, while rings and
// counters only observe. sio_init must run first so that the status bits start out ready.
CardContext g_card_live;
uint32_t g_card_slot = 0;
// Indexed by slot. g_card_live is a working copy, so progress made there does not reach the parked
// context by itself: a pad address byte parks the whole context, a deselect copies only the flag.
CardContext g_card_parked[2];
SioCardCounters g_sio_card_counters;

namespace {

// Returned by sio_cycles_to_next_event when the port has nothing scheduled. Being the largest
// uint32_t, it also works as the starting value for std::min.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// The shift time is fixed: mode and baud are stored and read back but do not change it.
constexpr int32_t kShiftCycles = 1088;
constexpr int32_t kAckCycles = 170;
// Equals kShiftCycles + kAckCycles (1088 + 170 = 1258), so a byte exchanged at once in sync pad
// mode still gets its ACK as long after the write as one that went over the wire.
constexpr int32_t kSyncAckCycles = 1258;
constexpr uint64_t kCardHoldCycles = 5644800;
constexpr uint16_t kEventRingEnq = 9;
constexpr uint16_t kEventRingDeq = 10;
constexpr uint8_t kEventSourceSio = 0x1C;

enum : uint16_t {
  STAT_TX_READY = 0x1,
  STAT_RX_NOT_EMPTY = 0x2,
  STAT_TX_DONE = 0x4,
  STAT_ACK = 0x80,
  STAT_IRQ = 0x200,
};
enum : uint16_t {
  CTRL_TX_ENABLE = 0x1,
  CTRL_SELECT = 0x2,
  CTRL_ACKNOWLEDGE = 0x10,
  CTRL_RESET = 0x40,
  CTRL_ACK_IRQ = 0x1000,
};
enum : uint32_t { DEV_NONE = 0, DEV_PAD = 1, DEV_CARD = 2 };
enum : uint32_t { OWNER_NONE = 0, OWNER_CARD = 1, OWNER_PAD = 2, OWNER_OTHER = 3 };

// Everything the save-state blob carries about the port itself.
struct Port {
  uint8_t tx, rx;
  uint16_t stat, mode, ctrl, baud;
  uint32_t busy;
  // The shifter holds one byte and the buffer one more behind it. shift_remaining means something
  // only while shift_active is set, and buffered_byte only while tx_buffered is set.
  uint32_t shift_active;
  uint8_t shift_byte;
  int32_t shift_remaining;
  uint32_t tx_buffered;
  uint8_t buffered_byte;
  // Each latch remembers whether CTRL_ACK_IRQ was set when its byte was written. The latch travels
  // with the byte from buffer to shifter to ACK, so clearing the control bit in between does not
  // lose the interrupt.
  uint32_t shift_latch, buffered_latch;
  uint32_t ack_active;
  int32_t ack_remaining;
  uint32_t ack_latch;
  // The owner is chosen by the first byte sent after a selection and kept until bus_byte_index
  // returns to 0. It is separate from device, which follows the routing in exchange_byte and can
  // change in the middle of a selection.
  uint32_t bus_owner, bus_byte_index;
  uint32_t poll_pending;
  int32_t poll_countdown;
  // How many more status reads will still see STAT_ACK; see the status case in sio_read_port.
  uint32_t pulse_count;
  uint32_t device, port;
  uint32_t activity_seq;
  // A snapshot taken when a byte finishes shifting, for the interrupt trace. irq_src is 1 for the
  // card and 2 for anything else; irq_delay is 8 bits wide, which holds the 170 cycles stored in
  // it.
  uint8_t irq_src, irq_port, irq_delay, irq_card_state;
};
Port g_port;

struct Counters {
  int32_t mc_probes, mc_aborts, mc_abort_state, tx_writes, tx_gated;
  uint32_t mc_last_caller;
  uint16_t mc_abort_ctrl, last_ctrl_on_tx;
  uint64_t buffered, dropped_busy, promoted, promoted_during_card, pad_in_card_data;
  uint64_t service_calls, service_busy_calls;
};
Counters g_counters;
SioArmAudit g_audit;
uint32_t g_access_count = 0;
int32_t g_sync_switch = ENV_UNREAD;

// Card hold: armed while a card is busy, remembering when the port last moved.
uint32_t g_hold_armed = 0, g_hold_seq = 0;
uint64_t g_hold_cycle = 0;

// Diagnostic rings, allocated on their first record.
template <typename T, uint32_t N>
struct Ring {
  T* entries = nullptr;
  uint32_t next = 0;
  uint64_t total = 0;
  T* push() {
    if (!entries) entries = static_cast<T*>(std::calloc(N, sizeof(T)));
    if (!entries) return nullptr;
    T* e = &entries[next];
    next = (next + 1) % N;
    ++total;
    return e;
  }
};
Ring<SioTraceEntry, SIO_TRACE_CAPACITY> g_byte_trace;
Ring<SioIrqTraceEntry, SIO_TRACE_CAPACITY> g_irq_trace;
Ring<CardTxn, CARD_TXN_CAPACITY> g_txn_ring;
Ring<CardHandoffEntry, CARD_HANDOFF_CAPACITY> g_handoff;
CardTxn g_txn_open;
int g_txn_is_open = 0;
uint32_t g_txn_seq = 0;
// Set by tx_write on the first sign of card traffic and never cleared again, not even by sio_init.
uint8_t g_handoff_on = 0;

uint32_t ctrl_port() {
  // Bit 13 of the control register picks the slot: 0x1003 gives 0 and 0x3003 gives 1.
  return (g_port.ctrl >> 13) & 1;
}

bool sync_pad_mode() {
  return env_cached_flag(&g_sync_switch, "PSX_SIO_PAD_SYNC_RX", ENV_ON_IF_ONE) != 0;
}

void access_tick() {
  // Runs the debug dispatcher on every 1024th register access, reads and writes counted together.
  // The counter's wrap at 2^32 does not disturb the rhythm, since 1024 divides it.
  if (++g_access_count % 1024 == 0) dbg_dispatch();
}

// The kinds are 1 for a 0x52 that switches recording on, 2 and 3 for mask bit 7 going on and off,
// 4 for a noteworthy byte written, and 5 for a card ACK about to raise the interrupt. The mask is
// a parameter because card_handoff_record passes the new mask it was given instead of reading the
// global.
void handoff_record(uint8_t kind, uint8_t byte, uint16_t imask) {
  CardHandoffEntry* e = g_handoff.push();
  if (!e) return;
  e->kind = kind;
  e->byte = byte;
  e->imask = imask;
  e->pc = g_last_store_pc;
  e->func = g_current_func;
  e->ctrl = g_port.ctrl;
  e->stat = g_port.stat;
  e->card_state = g_card_live.state;
  e->cyc = cycle_now();
}

void irq_trace_record(uint32_t i_stat_before) {
  SioIrqTraceEntry* e = g_irq_trace.push();
  if (!e) return;
  // push has already counted this entry, so total - 1 numbers the first one 0.
  e->seq = static_cast<uint32_t>(g_irq_trace.total - 1);
  e->src = g_port.irq_src;
  e->slot = g_port.irq_port;
  e->delay = g_port.irq_delay;
  e->byte_seq = g_port.activity_seq;
  e->mc_state = g_port.irq_card_state;
  e->active_device = g_port.device;
  e->ctrl = g_port.ctrl;
  e->func = g_current_func;
  e->counter_7514 = bus_read8(0x7514);
  e->i_stat_before = i_stat_before;
  e->i_stat_after = g_i_stat;
}

void raise_sio_irq(uint32_t detail) {
  // Read before irq_raise so that the trace shows the interrupt status on both sides of the
  // request. The detail is 0 for a device ACK and 1 for the countdown in sio_poll.
  const uint32_t before = g_i_stat;
  g_port.stat |= STAT_IRQ;
  irq_raise(IRQ_SIO, detail);
  event_ring_push_value(kEventRingDeq, kEventSourceSio, detail);
  irq_trace_record(before);
}

// ---- card transactions ----------------------------------------------------------

void txn_close(uint8_t reason) {
  if (!g_txn_is_open) return;
  g_txn_open.end_byte_seq = g_port.activity_seq;
  g_txn_open.end_func = g_current_func;
  g_txn_open.cmd = g_card_live.command;
  g_txn_open.sector = g_card_live.sector;
  g_txn_open.terminal_state = static_cast<uint8_t>(g_card_live.state);
  g_txn_open.end_reason = reason;
  if (CardTxn* e = g_txn_ring.push()) *e = g_txn_open;
  g_txn_is_open = 0;
}

void txn_open(uint32_t slot) {
  txn_close(3);
  std::memset(&g_txn_open, 0, sizeof g_txn_open);
  g_txn_open.txn_seq = g_txn_seq++;
  g_txn_open.start_byte_seq = g_port.activity_seq;
  g_txn_open.start_func = g_current_func;
  g_txn_open.slot = static_cast<uint8_t>(slot);
  g_txn_is_open = 1;
}

void txn_note(uint8_t sent, uint8_t received, bool acked) {
  if (!g_txn_is_open) return;
  // Only the first 256 byte pairs are kept, while the count goes on and stops at 65535 instead of
  // wrapping, which would start overwriting the pairs from index 0.
  if (g_txn_open.bytes < 256) {
    g_txn_open.sent[g_txn_open.bytes] = sent;
    g_txn_open.received[g_txn_open.bytes] = received;
  }
  if (g_txn_open.bytes < 0xFFFF) ++g_txn_open.bytes;
  if (acked) ++g_txn_open.acks;
}

// Deselect: the transaction ends; each slot keeps only its flag byte.
void card_contexts_lose_state() {
  g_card_live.state = 0;
  for (CardContext& c : g_card_parked) {
    c.state = 0;
    c.command = 0;
    c.sector = 0;
    c.msb = 0;
    c.lsb = 0;
    c.index = 0;
  }
}

void card_context_start(CardContext& c) {
  std::memset(&c, 0, sizeof c);
  // Starting value of the flag. Unlike the rest of a context it survives a deselect, so this
  // function belongs to port start-up and not to the end of a transaction.
  c.flag = 0x08;
}

// Shift, buffer and ACK stop; nothing more is due.
void cancel_wire() {
  g_port.shift_active = 0;
  g_port.shift_remaining = 0;
  g_port.tx_buffered = 0;
  g_port.ack_active = 0;
  g_port.ack_remaining = 0;
  g_port.busy = 0;
}

// ---- byte routing -------------------------------------------------------------------

void exchange_byte(uint8_t byte) {
  Port& p = g_port;
  // Taken before routing, since the switch may replace the live context, change the device or
  // count an abort; the trace entry below compares before and after.
  const uint8_t mc_pre = static_cast<uint8_t>(g_card_live.state);
  const uint8_t dev_pre = static_cast<uint8_t>(p.device);
  const int32_t aborts_pre = g_counters.mc_aborts;
  bool card_byte = false;
  switch (p.device) {
    case DEV_CARD:
      // A card in the middle of a command receives any byte, even 0x01 or 0x81, because those can
      // be ordinary data there. Only once its state is back to 0 are they treated as addresses.
      if (g_card_live.state != 0) {
        memcard_transfer(byte);
        card_byte = true;
      } else if (byte == 0x81) {
        // No new transaction is opened here, so a second card command within one selection is
        // logged in the same CardTxn as the first.
        memcard_transfer(byte);
        card_byte = true;
      } else if (byte == 0x01) {
        txn_close(4);
        p.device = DEV_PAD;
        p.port = ctrl_port();
        pad_transfer(byte);
      } else {
        p.device = DEV_NONE;
        // Nobody answers: the receiver reads 0xFF and no ACK is set, so no ACK timer will start.
        p.rx = 0xFF;
        p.stat |= STAT_TX_READY | STAT_TX_DONE;
      }
      break;
    case DEV_PAD:
      pad_transfer(byte);
      break;
    default:
      p.port = ctrl_port();
      if (byte == 0x81) {
        // Loads the addressed slot's context, including the flag saved at the last deselect. If
        // that context was still inside a command, the new address byte abandons it, which is
        // counted as an abort, and the card starts again from state 0.
        g_card_live = g_card_parked[p.port];
        if (g_card_live.state != 0) {
          ++g_counters.mc_aborts;
          g_counters.mc_abort_state = static_cast<int32_t>(g_card_live.state);
          g_counters.mc_abort_ctrl = p.ctrl;
          g_card_live.state = 0;
        }
        p.device = DEV_CARD;
        g_card_slot = p.port;
        ++g_counters.mc_probes;
        g_counters.mc_last_caller = g_current_func;
        txn_open(p.port);
        memcard_transfer(byte);
        card_byte = true;
      } else if (byte == 0x01) {
        // A card caught in mid-command is parked whole before the pad takes the bus, so that a
        // later byte can resume it through the last branch below.
        if (g_card_live.state != 0 && g_card_slot <= 1) {
          g_card_parked[g_card_slot] = g_card_live;
          g_card_live.state = 0;
        }
        p.device = DEV_PAD;
        pad_transfer(byte);
      } else {
        // Neither address byte: this can only continue a parked card command, and only on the slot
        // last used. For instance, with slot 0 parked in state 5, a byte sent with port 0 selected
        // goes on to that card; with port 1 selected it gets 0xFF.
        g_card_live = g_card_parked[p.port];
        if (g_card_live.state != 0 && p.port == g_card_slot) {
          p.device = DEV_CARD;
          memcard_transfer(byte);
          card_byte = true;
        } else {
          g_card_live.state = 0;
          p.rx = 0xFF;
          p.stat |= STAT_TX_READY | STAT_TX_DONE;
        }
      }
      break;
  }
  if (card_byte) txn_note(byte, p.rx, (p.stat & STAT_ACK) != 0);
  if (SioTraceEntry* e = g_byte_trace.push()) {
    e->seq = p.activity_seq;
    e->tx = byte;
    e->rx = p.rx;
    e->mc_pre = mc_pre;
    e->mc_post = static_cast<uint8_t>(g_card_live.state);
    e->dev_pre = dev_pre;
    e->dev_post = static_cast<uint8_t>(p.device);
    e->ctrl = p.ctrl;
    e->func = g_current_func;
    e->abort = g_counters.mc_aborts != aborts_pre ? 1 : 0;
    // The countdown is a signed 32-bit value and the trace field has 8 bits, so it is clamped
    // instead of losing its high bits.
    e->irq_cd = static_cast<uint8_t>(std::clamp<int32_t>(p.poll_countdown, 0, 255));
    e->in_exc = irq_context_active() ? 1 : 0;
    e->ctr = bus_read8(0x7514);
    e->sr = cpu_status_read();
    e->slot0 = static_cast<uint8_t>(g_card_parked[0].state);
    e->slot1 = static_cast<uint8_t>(g_card_parked[1].state);
  }
  // Incremented last, so everything recorded for this byte, including the start_byte_seq of a
  // transaction it opens, carries the same number.
  ++p.activity_seq;
}

// ---- wire timing ------------------------------------------------------------------

void shift_complete() {
  Port& p = g_port;
  p.shift_active = 0;
  // Bit 7 tells whether this byte was acknowledged; its visible pulse comes
  // with the ACK itself.
  p.stat &= ~STAT_ACK;
  exchange_byte(p.shift_byte);
  const bool acked = (p.stat & STAT_ACK) != 0;
  p.irq_src = p.device == DEV_CARD ? 1 : 2;
  p.irq_port = static_cast<uint8_t>(p.port);
  p.irq_delay = kAckCycles;
  p.irq_card_state = static_cast<uint8_t>(g_card_live.state);
  if (acked) {
    p.ack_active = 1;
    p.ack_remaining = kAckCycles;
    // Must be taken before the buffered byte moves up, because the promotion below overwrites
    // shift_latch with the next byte's latch.
    p.ack_latch = p.shift_latch;
  }
  // The next byte starts shifting in the same cycle the previous one ended. Its 1088 cycles
  // outlast the 170 of the pending ACK, so that ACK fires before the next byte completes and one
  // ACK timer is enough.
  if (p.tx_buffered) {
    p.tx_buffered = 0;
    p.shift_active = 1;
    p.shift_byte = p.buffered_byte;
    p.shift_remaining = kShiftCycles;
    p.shift_latch = p.buffered_latch;
    ++p.bus_byte_index;
    ++g_counters.promoted;
    if (p.device == DEV_CARD) ++g_counters.promoted_during_card;
    p.stat = static_cast<uint16_t>((p.stat & ~STAT_ACK) | STAT_RX_NOT_EMPTY | STAT_TX_DONE);
  } else {
    p.stat = static_cast<uint16_t>((p.stat & ~STAT_ACK) | STAT_TX_READY | STAT_RX_NOT_EMPTY | STAT_TX_DONE);
  }
}

void ack_fire() {
  Port& p = g_port;
  p.ack_active = 0;
  p.stat |= STAT_ACK;
  p.pulse_count = 2;
  // The interrupt is raised if it was enabled when the byte was written or is enabled now. With
  // neither, STAT_ACK still pulses but no interrupt is requested.
  if (p.ack_latch || (p.ctrl & CTRL_ACK_IRQ)) {
    p.ack_latch = 0;
    if (g_handoff_on && p.irq_src == 1) handoff_record(5, p.shift_byte, static_cast<uint16_t>(g_i_mask));
    raise_sio_irq(0);
  }
}

void tx_write(uint8_t byte) {
  Port& p = g_port;
  ++g_counters.tx_writes;
  p.tx = byte;
  g_counters.last_ctrl_on_tx = p.ctrl;
  if (!g_handoff_on && (p.ctrl & CTRL_SELECT) && byte == 0x81) g_handoff_on = 1;
  // Reached when the card address byte was sent without CTRL_SELECT, so the test above did not
  // switch recording on. This 0x52 is then recorded twice, as kind 1 here and as kind 4 below.
  if (!g_handoff_on && byte == 0x52 && p.bus_owner == OWNER_CARD && p.bus_byte_index == 1) {
    g_handoff_on = 1;
    handoff_record(1, byte, static_cast<uint16_t>(g_i_mask));
  }
  if (g_handoff_on && (byte == 0x52 || byte == 0x53 || byte == 0x57 || byte == 0x81))
    handoff_record(4, byte, static_cast<uint16_t>(g_i_mask));
  // Without TX enable the byte is dropped: it is left in tx and counted, but nothing shifts and no
  // device sees it.
  if (!(p.ctrl & CTRL_TX_ENABLE)) {
    ++g_counters.tx_gated;
    return;
  }
  // In sync pad mode a pad byte skips the shifter and its reply is in rx as soon as the write
  // returns; only the ACK is delayed. A selected card always takes the timed path.
  if (sync_pad_mode() && p.device != DEV_CARD && (byte == 0x01 || p.device == DEV_PAD || p.bus_owner == OWNER_PAD)) {
    p.bus_owner = OWNER_PAD;
    ++p.bus_byte_index;
    p.busy = 0;
    const uint16_t stat_pre = p.stat;
    p.stat &= ~STAT_ACK;
    exchange_byte(byte);
    const bool acked = (p.stat & STAT_ACK) != 0;
    // The device is read after the exchange, which may have changed it. The groups are 0 for card,
    // 1 for pad and 2 for none.
    sio_arm_audit_record(p.device == DEV_CARD ? 0 : p.device == DEV_PAD ? 1 : 2, acked, stat_pre);
    if (acked && (p.ctrl & CTRL_ACK_IRQ)) {
      p.stat &= ~(STAT_TX_READY | STAT_TX_DONE | STAT_ACK);
      p.ack_active = 1;
      p.ack_remaining = kSyncAckCycles;
      p.ack_latch = 1;
      p.busy = 1;
      event_ring_push_value(kEventRingEnq, kEventSourceSio, kSyncAckCycles);
    } else {
      p.stat |= STAT_TX_READY | STAT_TX_DONE;
    }
    return;
  }
  if (p.bus_byte_index == 0) p.bus_owner = byte == 0x81 ? OWNER_CARD : byte == 0x01 ? OWNER_PAD : OWNER_OTHER;
  ++p.bus_byte_index;
  const uint32_t latch = (p.ctrl & CTRL_ACK_IRQ) ? 1 : 0;
  // One byte may wait behind the one being shifted. A third written before the first has finished
  // is counted in dropped_busy and lost; the waiting byte is not replaced.
  if (p.shift_active) {
    if (p.tx_buffered) {
      ++g_counters.dropped_busy;
      return;
    }
    p.tx_buffered = 1;
    p.buffered_byte = byte;
    p.buffered_latch = latch;
    p.stat &= ~STAT_TX_DONE;
    ++g_counters.buffered;
    return;
  }
  p.shift_active = 1;
  p.shift_byte = byte;
  p.shift_remaining = kShiftCycles;
  p.shift_latch = latch;
  p.stat &= ~(STAT_TX_READY | STAT_TX_DONE);
  p.busy = 1;
}

void ctrl_write(uint16_t value) {
  Port& p = g_port;
  // The edge tests below compare this with the written value and not with p.ctrl, which a reset
  // sets to 0. Writing 0x0040 over 0x0003 therefore runs the reset and then the deselect block
  // too, since the select bit went from 1 to 0.
  const uint16_t old = p.ctrl;
  p.ctrl = value;
  if (value & CTRL_ACKNOWLEDGE) {
    // Clears the port's own bits only; the request already made in g_i_stat is not touched.
    p.stat &= ~(STAT_ACK | STAT_IRQ);
    p.pulse_count = 0;
  }
  if (value & CTRL_RESET) {
    if (g_card_live.state != 0) {
      ++g_counters.mc_aborts;
      g_counters.mc_abort_state = static_cast<int32_t>(g_card_live.state);
      g_counters.mc_abort_ctrl = value;
    }
    // Comes before the card states are zeroed so that the record keeps the state the reset
    // interrupted. The deselect block may call txn_close again, which then does nothing.
    txn_close(2);
    // 5 is STAT_TX_READY plus STAT_TX_DONE, the idle transmitter.
    p.stat = 5;
    p.mode = 0;
    p.ctrl = 0;
    p.baud = 0;
    pad_transaction_end();
    g_card_live.state = 0;
    g_card_parked[0].state = 0;
    g_card_parked[1].state = 0;
    p.device = DEV_NONE;
    cancel_wire();
    p.poll_pending = 0;
    p.poll_countdown = 0;
    p.pulse_count = 0;
    p.bus_owner = 0;
    p.bus_byte_index = 0;
  }
  const bool select_was = (old & CTRL_SELECT) != 0, select_now = (value & CTRL_SELECT) != 0;
  if (!select_was && select_now) {
    p.bus_owner = 0;
    p.bus_byte_index = 0;
  }
  // Switching the transmitter off with work under way discards the shifting byte, the waiting one
  // and a pending ACK, so no interrupt follows for them. The device stays selected unless the
  // select bit falls as well.
  if ((old & CTRL_TX_ENABLE) && !(value & CTRL_TX_ENABLE) && (p.shift_active || p.tx_buffered || p.ack_active)) {
    cancel_wire();
    if (!select_now) {
      p.bus_owner = 0;
      p.bus_byte_index = 0;
    }
    p.stat |= STAT_TX_READY | STAT_TX_DONE;
  }
  if (select_was && !select_now) {
    // The flag is the one thing carried from the live card into its slot; without this copy the
    // next 0x81 would load an outdated flag from the parked context.
    if (g_card_slot <= 1) g_card_parked[g_card_slot].flag = g_card_live.flag;
    txn_close(1);
    card_contexts_lose_state();
    pad_transaction_end();
    p.device = DEV_NONE;
    cancel_wire();
    p.bus_owner = 0;
    p.bus_byte_index = 0;
    p.stat |= STAT_TX_READY | STAT_TX_DONE;
  }
}

}  // namespace

// ---- shared with the protocols --------------------------------------------------

void sio_device_reply(uint8_t rx, bool ack) {
  g_port.rx = rx;
  g_port.stat |= STAT_TX_READY | STAT_RX_NOT_EMPTY | STAT_TX_DONE;
  if (ack) g_port.stat |= STAT_ACK;
}

uint32_t sio_transaction_port() {
  return g_port.port;
}

void sio_pad_selection_end() {
  if (g_port.device == DEV_PAD) g_port.device = DEV_NONE;
}

// ---- what the freeze watchdog reads -------------------------------------------------

// The watchdog thread reports the port's state; it reads this copy, which the
// emulation thread refreshes after every access and event, never the port.
struct SioWatchAtomic {
  // Status sits in the low 16 bits and control in the high 16, so those two come from the same
  // moment. The other fields are loaded one by one and may belong to a neighbouring update.
  std::atomic<uint32_t> stat_ctrl{0};
  std::atomic<int32_t> irq_pending{0}, irq_countdown{0}, card_active{0}, mc_max_state{0}, tx_writes{0};
};
SioWatchAtomic g_watch;

void watch_publish() {
  const Port& p = g_port;
  g_watch.stat_ctrl.store(static_cast<uint32_t>(p.stat) | static_cast<uint32_t>(p.ctrl) << 16,
                          std::memory_order_relaxed);
  g_watch.irq_pending.store(static_cast<int32_t>(p.poll_pending), std::memory_order_relaxed);
  g_watch.irq_countdown.store(p.poll_countdown, std::memory_order_relaxed);
  g_watch.card_active.store(sio_card_busy(), std::memory_order_relaxed);
  g_watch.mc_max_state.store(static_cast<int32_t>(g_sio_card_counters.max_state), std::memory_order_relaxed);
  g_watch.tx_writes.store(g_counters.tx_writes, std::memory_order_relaxed);
}

// ---- registers and events ---------------------------------------------------------

uint32_t sio_read_port(uint32_t address);

uint32_t sio_read(uint32_t address) {
  const uint32_t v = sio_read_port(address);
  watch_publish();
  return v;
}

uint32_t sio_read_port(uint32_t address) {
  access_tick();
  // Passing 0 adds no wire time, but it still moves the sio_poll countdown one step on.
  sio_poll(0);
  Port& p = g_port;
  switch (address & 0xF) {
    case 0x0: {
      const uint8_t v = p.rx;
      p.stat &= ~STAT_RX_NOT_EMPTY;
      const uint32_t st = g_card_live.state;
      if (p.device == DEV_CARD && st >= 10 && st <= 12)
        card_data_write_arm(v, static_cast<uint16_t>(st), static_cast<uint8_t>(g_card_live.index),
                            static_cast<uint8_t>(g_card_slot));
      return v;
    }
    case 0x4: {
      const uint16_t v = p.stat;
      // The value is copied before the countdown, so a pulse_count of 2 lets two reads see
      // STAT_ACK and the third finds it clear.
      if (p.pulse_count > 0 && --p.pulse_count == 0) p.stat &= ~STAT_ACK;
      return v;
    }
    case 0x8:
      return p.mode;
    case 0xA:
      return p.ctrl;
    case 0xE:
      return p.baud;
    default:
      return 0;
  }
}

void sio_write(uint32_t address, uint32_t value) {
  access_tick();
  switch (address & 0xF) {
    case 0x0:
      tx_write(static_cast<uint8_t>(value));
      break;
    case 0x8:
      g_port.mode = static_cast<uint16_t>(value);
      break;
    case 0xA:
      ctrl_write(static_cast<uint16_t>(value));
      break;
    case 0xE:
      g_port.baud = static_cast<uint16_t>(value);
      break;
    default:
      break;
  }
  sio_poll(0);
  watch_publish();
}

// Spends the given cycles event by event, carrying the rest on, so that one large step gives the
// same order as many small ones. With 1300 cycles and a fresh acknowledged byte, the shift ends
// after 1088, its ACK fires after 170 more, and 42 remain. A byte that was waiting has by then
// shifted for 170 + 42 cycles and has 876 left.
void sio_event_advance(uint32_t cycles) {
  Port& p = g_port;
  int64_t left = cycles;
  while (p.shift_active || p.ack_active) {
    // An inactive timer counts as infinitely far away, and a remaining time below zero is due at
    // once.
    const int64_t ds = p.shift_active ? std::max<int32_t>(p.shift_remaining, 0) : INT64_MAX;
    const int64_t da = p.ack_active ? std::max<int32_t>(p.ack_remaining, 0) : INT64_MAX;
    const int64_t d = std::min(ds, da);
    if (d > left) {
      if (p.shift_active) p.shift_remaining -= static_cast<int32_t>(left);
      if (p.ack_active) p.ack_remaining -= static_cast<int32_t>(left);
      break;
    }
    left -= d;
    if (p.shift_active) p.shift_remaining -= static_cast<int32_t>(d);
    if (p.ack_active) p.ack_remaining -= static_cast<int32_t>(d);
    // On a tie the ACK goes first, because it belongs to the earlier byte and shift_complete would
    // overwrite the ACK timer and the irq_ fields.
    if (da <= ds)
      ack_fire();
    else
      shift_complete();
  }
  // busy lets sio_event_service and sio_cycles_to_next_event skip an idle port, so it may fall
  // only when shifter, buffer and ACK are all empty.
  if (!p.shift_active && !p.tx_buffered && !p.ack_active) p.busy = 0;
}

void sio_poll(uint32_t cycles) {
  if (cycles > 0) sio_event_advance(cycles);
  Port& p = g_port;
  // This countdown drops by one for each call, whatever cycles says.
  if (p.poll_pending && p.poll_countdown > 0 && --p.poll_countdown == 0) {
    // 0x285 is STAT_IRQ, STAT_ACK, STAT_TX_DONE and STAT_TX_READY together.
    p.stat |= 0x285;
    p.poll_pending = 0;
    p.pulse_count = 2;
    raise_sio_irq(1);
  }
}

void sio_poll_ack() {
  sio_poll(64);
}

uint32_t sio_cycles_to_next_event(uint32_t mask) {
  // With bit 7 of mask clear, no event is reported even while a byte is on the wire.
  if (!(mask & 0x80)) return kNone;
  const Port& p = g_port;
  uint32_t d = kNone;
  if (p.poll_pending && p.poll_countdown > 0) d = static_cast<uint32_t>(p.poll_countdown);
  if (p.busy) {
    if (p.ack_active && p.ack_remaining > 0) d = std::min(d, static_cast<uint32_t>(p.ack_remaining));
    if (p.shift_active && p.shift_remaining > 0) d = std::min(d, static_cast<uint32_t>(p.shift_remaining));
  }
  return d;
}

int32_t sio_timing_quiet() {
  return !g_port.busy && !g_port.poll_pending;
}

void sio_event_service(uint32_t n) {
  if (n == 0) return;
  ++g_counters.service_calls;
  if (!g_port.busy) return;
  ++g_counters.service_busy_calls;
  sio_event_advance(n);
  watch_publish();
}

// Resets the port, pads and cards but not the counters, rings or transaction numbering, which go
// on across restarts. An open transaction is dropped without being written to the ring.
void sio_init() {
  std::memset(&g_port, 0, sizeof g_port);
  g_port.rx = 0xFF;
  g_port.stat = 5;
  pad_init_slots();
  card_context_start(g_card_live);
  card_context_start(g_card_parked[0]);
  card_context_start(g_card_parked[1]);
  g_card_slot = 0;
  g_hold_armed = 0;
  g_txn_is_open = 0;
  watch_publish();
}

void sio_set_multitap_port(int32_t) {}
int32_t sio_multitap_active(int32_t) {
  return 0;
}

uint32_t sio_activity_seq() {
  return g_port.activity_seq;
}

int sio_card_busy() {
  return g_card_live.state != 0 || g_card_parked[0].state != 0 || g_card_parked[1].state != 0 ? 1 : 0;
}

// Returns 1 while a card is inside a command and bytes keep moving, and for up to kCardHoldCycles
// after the last movement. The time runs from the call that noticed the movement, so it depends on
// being called regularly. After it expires the result stays 0 until another byte is exchanged,
// which keeps a stalled card from holding on forever.
int sio_card_hold_active() {
  if (!sio_card_busy()) {
    g_hold_armed = 0;
    return 0;
  }
  const uint32_t seq = g_port.activity_seq;
  if (!g_hold_armed || seq != g_hold_seq) {
    g_hold_armed = 1;
    g_hold_seq = seq;
    g_hold_cycle = cycle_now();
    return 1;
  }
  return cycle_now() - g_hold_cycle < kCardHoldCycles ? 1 : 0;
}

void card_handoff_record(uint32_t old_mask, uint32_t new_mask) {
  if (!g_handoff_on) return;
  if (!(old_mask & 0x80) && (new_mask & 0x80)) handoff_record(2, 0, static_cast<uint16_t>(new_mask));
  if ((old_mask & 0x80) && !(new_mask & 0x80)) handoff_record(3, 0, static_cast<uint16_t>(new_mask));
}

// ---- save state ------------------------------------------------------------------------

namespace {

// The blob's fields in a form that can be checked before the port changes.
struct SioBlob {
  Port port;
  uint8_t type[2], attached;
  PadTransaction pad;
  uint32_t pad_port;
  uint8_t config_mode[2];
  uint16_t pending_type[2];
  CardContext live;
  uint32_t card_slot;
  CardContext parked[2];
  uint8_t rumble_map[2][6], motor_small[2], motor_large[2];
  int8_t jog_last[2];
  uint8_t jog_force[2], mode_locked[2], preferred_type[2];
};

// Writes or reads the fields in blob order; Io is a writer (const blob) or a reader.
template <typename Io, typename Blob>
bool visit(Io& io, Blob& b) {
  auto& p = b.port;
  bool ok = io(p.tx) && io(p.rx) && io(p.stat) && io(p.mode) && io(p.ctrl) && io(p.baud);
  ok = ok && io(b.type[0]) && io(b.type[1]) && io(b.attached) && io(b.pad.state) && io(b.pad_port);
  ok = ok && io.bytes(b.pad.reply, 8) && io(b.pad.length) && io(b.pad.index) && io(b.pad.command);
  ok = ok && io(b.config_mode[0]) && io(b.config_mode[1]) && io(b.pending_type[0]) && io(b.pending_type[1]);
  // Only the live context is followed by a slot number. The parked ones pass a null pointer, cast
  // to the right type because the lambda dereferences slot and needs a real pointer type to
  // compile.
  auto card = [&](auto& c, auto* slot) {
    bool k = io(c.state);
    if (slot) k = k && io(*slot);
    return k && io(c.command) && io(c.sector) && io(c.msb) && io(c.lsb) && io.bytes(c.frame, 128) && io(c.index) &&
           io(c.checksum) && io(c.flag);
  };
  ok = ok && card(b.live, &b.card_slot) && card(b.parked[0], static_cast<decltype(&b.card_slot)>(nullptr)) &&
       card(b.parked[1], static_cast<decltype(&b.card_slot)>(nullptr)) && io(p.device);
  ok = ok && io(p.busy) && io(p.shift_active) && io(p.shift_byte) && io(p.shift_remaining) && io(p.tx_buffered) &&
       io(p.buffered_byte) && io(p.shift_latch) && io(p.buffered_latch) && io(p.ack_active) && io(p.ack_remaining) &&
       io(p.ack_latch) && io(p.bus_owner) && io(p.bus_byte_index) && io(p.poll_pending) && io(p.poll_countdown) &&
       io(p.pulse_count);
  ok = ok && io(p.irq_src) && io(p.irq_port) && io(p.irq_delay) && io(p.irq_card_state) && io(p.activity_seq);
  if (!ok || io.at_end()) return ok;  // 541: no rumble
  for (int s = 0; s < 2; ++s) ok = ok && io.bytes(b.rumble_map[s], 6);
  ok = ok && io(b.motor_small[0]) && io(b.motor_small[1]) && io(b.motor_large[0]) && io(b.motor_large[1]);
  if (!ok || io.at_end()) return ok;  // 557: no JogCon values
  ok = ok && io(b.jog_last[0]) && io(b.jog_last[1]) && io(b.jog_force[0]) && io(b.jog_force[1]);
  if (!ok || io.at_end()) return ok;  // 561: no lock or preferred type
  return ok && io(b.mode_locked[0]) && io(b.mode_locked[1]) && io(b.preferred_type[0]) && io(b.preferred_type[1]);
}

struct BlobWriter {
  StateBlobWriter w;
  template <typename T>
  bool operator()(const T& v) {
    return w.put(&v, sizeof v);
  }
  bool bytes(const uint8_t* v, size_t n) { return w.put(v, n); }
  // Never at the end, so the early returns in visit do not apply and the writer produces the full
  // layout.
  bool at_end() const { return false; }
};

struct BlobReader {
  const uint8_t* p;
  size_t left;
  template <typename T>
  bool operator()(T& v) {
    // Checked before copying, so a short buffer fails without being read past its end.
    if (left < sizeof v) return false;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    left -= sizeof v;
    return true;
  }
  bool bytes(uint8_t* v, size_t n) {
    if (left < n) return false;
    std::memcpy(v, p, n);
    p += n;
    left -= n;
    return true;
  }
  bool at_end() const { return left == 0; }
};

SioBlob capture() {
  SioBlob b{};
  b.port = g_port;
  b.attached = g_pad_attached;
  b.pad = g_pad_txn;
  b.pad_port = g_port.port;
  for (int s = 0; s < 2; ++s) {
    const PadSlotState& ps = g_pad_slot_state[s];
    b.type[s] = ps.type;
    b.config_mode[s] = ps.config_mode;
    // Widened with its sign: 0xFF in the slot becomes 0xFFFF in the blob, and small values stay as
    // they are. sio_state_load reverses this.
    b.pending_type[s] = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(ps.pending_type)));
    std::memcpy(b.rumble_map[s], ps.rumble_map, 6);
    b.motor_small[s] = ps.motor_small;
    b.motor_large[s] = ps.motor_large;
    b.jog_last[s] = ps.jog_last;
    b.jog_force[s] = ps.jog_force;
    b.mode_locked[s] = ps.mode_locked;
    b.preferred_type[s] = ps.preferred_type;
  }
  b.live = g_card_live;
  b.card_slot = g_card_slot;
  b.parked[0] = g_card_parked[0];
  b.parked[1] = g_card_parked[1];
  return b;
}

bool card_ok(const CardContext& c) {
  // The index may equal 128, one past the last byte of the 128-byte frame.
  return c.state <= 22 && c.index <= 128;
}

// Every field that later indexes a buffer or selects a branch must be one the
// port can be in; anything else marks the blob as damaged.
bool blob_ok(const SioBlob& b) {
  const Port& p = b.port;
  if (!card_ok(b.live) || !card_ok(b.parked[0]) || !card_ok(b.parked[1])) return false;
  if (b.card_slot > 1 || b.pad_port > 1) return false;
  if (b.pad.state > 2 || b.pad.index > b.pad.length || b.pad.length > 8) return false;
  if (p.device > 2 || p.bus_owner > 3) return false;
  for (int s = 0; s < 2; ++s) {
    if (b.type[s] > 3) return false;
    if (b.pending_type[s] > 3 && b.pending_type[s] != 0xFFFF) return false;
  }
  return true;
}

}  // namespace

uint32_t sio_state_size() {
  return SIO_STATE_SIZE;
}

// The buffer must have room for SIO_STATE_SIZE bytes; its length is not passed. A result of 1 also
// confirms that visit wrote exactly that many.
int sio_state_save(uint8_t* buffer) {
  if (!buffer) return 0;
  const SioBlob b = capture();
  BlobWriter w;
  w.w.cursor = buffer;
  w.w.limit = buffer + SIO_STATE_SIZE;
  return visit(w, b) && w.w.count == SIO_STATE_SIZE ? 1 : 0;
}

// Accepts the current length and the three shorter ones where visit can stop early: 4 bytes less
// without lock and preferred type, 8 without the JogCon values too, 24 without rumble as well.
int sio_state_check(const uint8_t* buffer, size_t size) {
  return buffer && (size == SIO_STATE_SIZE || size == SIO_STATE_SIZE - 4 || size == SIO_STATE_SIZE - 8 ||
                    size == SIO_STATE_SIZE - 24)
             ? 1
             : 0;
}

int sio_state_load(const uint8_t* buffer, size_t size) {
  if (!sio_state_check(buffer, size)) return 0;
  SioBlob b{};
  // Older layouts end early; what they lack takes these values.
  for (int s = 0; s < 2; ++s) {
    const uint8_t map[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(b.rumble_map[s], map, 6);
  }
  BlobReader r{buffer, size};
  // Everything is read into b and checked before any global changes, so a refused blob leaves the
  // running port as it was.
  if (!visit(r, b) || !r.at_end() || !blob_ok(b)) return 0;

  Port port = b.port;
  // The blob stores the port number among the pad fields and not with the others, so visit leaves
  // port.port at 0 and it has to be filled in here.
  port.port = b.pad_port;
  g_port = port;
  g_pad_attached = b.attached;
  g_pad_txn = b.pad;
  g_pad_txn.slot = static_cast<int32_t>(b.pad_port);
  for (int s = 0; s < 2; ++s) {
    PadSlotState& ps = g_pad_slot_state[s];
    ps.type = b.type[s];
    ps.config_mode = b.config_mode[s];
    ps.pending_type = b.pending_type[s] == 0xFFFF ? 0xFF : static_cast<uint8_t>(b.pending_type[s]);
    std::memcpy(ps.rumble_map, b.rumble_map[s], 6);
    ps.motor_small = b.motor_small[s];
    ps.motor_large = b.motor_large[s];
    ps.jog_last = b.jog_last[s];
    ps.jog_force = b.jog_force[s];
    ps.mode_locked = b.mode_locked[s];
    // A shorter blob has no preferred type, so it is derived from the pad type: 2 stays 2 and
    // anything else becomes 1. A stored value is narrowed to 1 or 2 in the same way.
    if (size < SIO_STATE_SIZE)
      ps.preferred_type = ps.type == 2 ? 2 : 1;
    else
      ps.preferred_type = b.preferred_type[s] == 2 ? 2 : 1;
  }
  g_card_live = b.live;
  g_card_slot = b.card_slot;
  g_card_parked[0] = b.parked[0];
  g_card_parked[1] = b.parked[1];
  // Forces the next hold check to start timing afresh, because the restored activity_seq could
  // happen to equal the remembered one.
  g_hold_armed = 0;
  return 1;
}

uint32_t sio_state_export(uint32_t* bounds, uint32_t max) {
  // End offsets of the blob's sections in visit order. The first is the six register fields, 2 × 1
  // + 4 × 2 = 10 bytes; the wire and countdown fields fill the 58 bytes from 475 to 533.
  static constexpr uint32_t kBounds[5] = {10, 38, 475, 533, SIO_STATE_SIZE};
  const uint32_t n = std::min<uint32_t>(max, 5);
  if (bounds)
    for (uint32_t i = 0; i < n; ++i) bounds[i] = kBounds[i];
  return bounds ? n : 0;
}

// ---- status and diagnostics -----------------------------------------------------------

uint16_t sio_get_stat() {
  return g_port.stat;
}
uint16_t sio_get_ctrl() {
  return g_port.ctrl;
}
uint8_t sio_get_rx() {
  return g_port.rx;
}

void sio_watch_read(SioWatch* out) {
  const uint32_t sc = g_watch.stat_ctrl.load(std::memory_order_relaxed);
  out->stat = static_cast<uint16_t>(sc);
  out->ctrl = static_cast<uint16_t>(sc >> 16);
  out->irq_pending = g_watch.irq_pending.load(std::memory_order_relaxed);
  out->irq_countdown = g_watch.irq_countdown.load(std::memory_order_relaxed);
  out->card_active = g_watch.card_active.load(std::memory_order_relaxed);
  out->mc_max_state = g_watch.mc_max_state.load(std::memory_order_relaxed);
  out->tx_writes = g_watch.tx_writes.load(std::memory_order_relaxed);
}

void sio_get_status_block(int32_t* irq_pending, int32_t* irq_countdown, uint16_t* stat, uint16_t* ctrl,
                          int32_t* card_active) {
  if (irq_pending) *irq_pending = static_cast<int32_t>(g_port.poll_pending);
  if (irq_countdown) *irq_countdown = g_port.poll_countdown;
  if (stat) *stat = g_port.stat;
  if (ctrl) *ctrl = g_port.ctrl;
  if (card_active) *card_active = sio_card_busy();
}

void sio_get_timing_stats(uint64_t out[16]) {
  if (!out) return;
  const Port& p = g_port;
  // Callers read these by position, so the order must stay. The two remaining times are widened
  // through int64_t, which keeps a negative value negative when the caller casts it back.
  const uint64_t v[16] = {1,
                          64,
                          p.shift_active,
                          static_cast<uint64_t>(static_cast<int64_t>(p.shift_remaining)),
                          p.tx_buffered,
                          p.ack_active,
                          static_cast<uint64_t>(static_cast<int64_t>(p.ack_remaining)),
                          p.bus_owner,
                          p.bus_byte_index,
                          g_counters.buffered,
                          g_counters.dropped_busy,
                          0,
                          g_counters.promoted,
                          g_counters.promoted_during_card,
                          g_counters.pad_in_card_data,
                          0};
  std::memcpy(out, v, sizeof v);
}

const uint32_t* sio_timing_active() {
  // Points into g_port itself. The address stays valid for the whole run because reset, init and
  // load overwrite the structure in place.
  return &g_port.busy;
}

void sio_burst_stats_init(void* record80) {
  if (record80) std::memset(record80, 0, 80);
}

int32_t sio_get_mc_probes() {
  return g_counters.mc_probes;
}
int32_t sio_get_mc_acks() {
  return static_cast<int32_t>(g_sio_card_counters.acks);
}
int32_t sio_get_mc_cmds() {
  return static_cast<int32_t>(g_sio_card_counters.cmds);
}
int32_t sio_get_mc_reads() {
  return static_cast<int32_t>(g_sio_card_counters.reads);
}
int32_t sio_get_mc_read_done() {
  return static_cast<int32_t>(g_sio_card_counters.read_done);
}
uint32_t sio_get_mc_last_caller() {
  return g_counters.mc_last_caller;
}
int32_t sio_get_mc_aborts() {
  return g_counters.mc_aborts;
}
int32_t sio_get_mc_abort_state() {
  return g_counters.mc_abort_state;
}
uint16_t sio_get_mc_abort_ctrl() {
  return g_counters.mc_abort_ctrl;
}
int32_t sio_get_mc_max_state() {
  return static_cast<int32_t>(g_sio_card_counters.max_state);
}
int32_t sio_get_tx_writes() {
  return g_counters.tx_writes;
}
int32_t sio_get_tx_gated() {
  return g_counters.tx_gated;
}
uint16_t sio_get_last_ctrl_on_tx() {
  return g_counters.last_ctrl_on_tx;
}

// Each accepted call adds one to tx_total and to exactly one of no_ack, armed and no_ackirqen, so
// those three sum to the total. Armed means acknowledged with CTRL_ACK_IRQ set at the time of the
// call.
void sio_arm_audit_record(uint32_t device, int acked, uint16_t stat_pre) {
  if (device > 2) return;
  SioArmAudit::Group& g = g_audit.by_device[device];
  ++g.tx_total;
  if (!acked)
    ++g.no_ack;
  else if (g_port.ctrl & CTRL_ACK_IRQ)
    ++g.armed;
  else
    ++g.no_ackirqen;
  g.ctrl_last = g_port.ctrl;
  g.stat_pre_last = stat_pre;
  g.stat_post_last = g_port.stat;
}

void sio_get_arm_audit(SioArmAudit* out) {
  if (out) *out = g_audit;
}
int32_t sio_get_arm_count() {
  return g_port.poll_countdown;
}
uint64_t sio_get_service_calls() {
  return g_counters.service_calls;
}
uint64_t sio_get_service_busy_calls() {
  return g_counters.service_busy_calls;
}

uint64_t sio_trace_get(const SioTraceEntry** ring, uint32_t* next_index) {
  // Null until the first record, since the ring is allocated on demand; the total of 0 returned
  // with it tells the reader there is nothing to read.
  if (ring) *ring = g_byte_trace.entries;
  if (next_index) *next_index = g_byte_trace.next;
  return g_byte_trace.total;
}
uint64_t sio_irq_trace_get(const SioIrqTraceEntry** ring, uint32_t* next_index) {
  if (ring) *ring = g_irq_trace.entries;
  if (next_index) *next_index = g_irq_trace.next;
  return g_irq_trace.total;
}
uint64_t card_txn_get(const CardTxn** ring, uint32_t* next_index, int* open) {
  if (ring) *ring = g_txn_ring.entries;
  if (next_index) *next_index = g_txn_ring.next;
  if (open) *open = g_txn_is_open;
  return g_txn_ring.total;
}
const CardTxn* card_txn_current() {
  // Points at the transaction still being filled in, so its contents change with each card byte
  // and are reused when the next one opens.
  return g_txn_is_open ? &g_txn_open : nullptr;
}
uint64_t card_handoff_get(const CardHandoffEntry** ring, uint32_t* next_index) {
  if (ring) *ring = g_handoff.entries;
  if (next_index) *next_index = g_handoff.next;
  return g_handoff.total;
}
uint8_t card_handoff_enabled() {
  return g_handoff_on;
}
