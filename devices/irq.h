#pragma once
// Interrupt sources: the devices raise I_STAT bits here, and COP0 CAUSE bit 10
// mirrors whether any raised line is also enabled in I_MASK.
#include <cstdint>

// Interrupt lines raised by this program.
enum IrqLine : uint32_t {
  IRQ_VBLANK = 0,
  IRQ_CDROM = 2,
  IRQ_DMA = 3,
  IRQ_TIMER0 = 4,
  IRQ_TIMER1 = 5,
  IRQ_TIMER2 = 6,
  IRQ_SIO = 7,
  IRQ_SPU = 9,
};

// Sets I_STAT bit `line`, resyncs CAUSE, and records `detail` in the device trace.
void irq_raise(uint32_t line, uint32_t detail);
// CAUSE bit 10 = (I_STAT & I_MASK & 0x7FF) != 0; nothing before a CAUSE word is registered.
void irq_sync_cause();
// Registers the CPU context's CAUSE word (null unregisters) and syncs it at once.
void irq_set_cause_ptr(uint32_t* cause);
