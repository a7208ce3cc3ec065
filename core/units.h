// The units the execution core calls into: devices, the GPU's ports and the
// active BIOS backend's run entry.
//
// The bus and the event scheduler reach them only through this table so that
// the units can be swapped as a whole: tests install scripted devices and a
// scripted BIOS handler, and restore the real table afterwards. The core names
// none of them: each subsystem fills its own entries into a table at power-on
// and the machine installs it; until then every entry is inert (reads answer
// 0, nothing is ever due).
#pragma once

#include <cstdint>

#include "include/psx_runtime.h"

// The frame-work unit's slot. The safe point's quiet visit may leave the call
// out only while the live table holds the real function (which does nothing
// with no frame work pending), so every write of the live table's slot keeps
// the execution gate's frame-slot bit.
struct FrameWorkUnit {
  using Fn = void (*)();
  Fn fn;
  constexpr FrameWorkUnit(Fn f = nullptr) : fn(f) {}
  FrameWorkUnit(const FrameWorkUnit&) = default;
  FrameWorkUnit& operator=(const FrameWorkUnit& o) {
    set(o.fn);
    return *this;
  }
  FrameWorkUnit& operator=(Fn f) {
    set(f);
    return *this;
  }
  operator Fn() const { return fn; }
  void operator()() const { fn(); }
  void set(Fn f);
};

struct CoreUnitOps {
  // Interrupt controller.
  void (*irq_sync_cause)();
  void (*card_handoff_record)(uint32_t old_mask, uint32_t new_mask);
  // VBlank.
  uint32_t (*vblank_cycles_to_next)();
  void (*vblank_advance)(uint32_t n);
  void (*vblank_service)();
  // Root counters.
  uint32_t (*timer_cycles_to_next_event)(uint32_t mask);
  void (*timer_advance)(uint32_t n);
  uint32_t (*timer_read)(uint32_t physical);
  void (*timer_write)(uint32_t physical, uint32_t value);
  // DMA.
  uint32_t (*dma_event_deadline)();
  uint32_t (*dma_cycles_to_next_event)(uint32_t mask);
  uint32_t (*dma_cycles_to_next_irq)(uint32_t mask);
  void (*dma_advance)(uint32_t n);
  int32_t (*dma_otc_pending)();
  uint32_t (*dma_read)(uint32_t physical);
  void (*dma_write)(uint32_t physical, uint32_t value, uint32_t mask);
  void (*dma_write32)(uint32_t physical, uint32_t value);
  // Serial port.
  uint32_t (*sio_cycles_to_next_event)(uint32_t mask);
  void (*sio_event_service)(uint32_t n);
  uint32_t (*sio_activity_seq)();
  uint32_t (*sio_read)(uint32_t physical);
  void (*sio_write)(uint32_t physical, uint32_t value);
  void (*sio_poll)(uint32_t arg);
  // MDEC.
  uint32_t (*mdec_read)(uint32_t physical);
  void (*mdec_write)(uint32_t physical, uint32_t value);
  // SPU.
  uint32_t (*spu_read)(uint32_t physical);
  void (*spu_write)(uint32_t physical, uint32_t value);
  uint32_t (*spu_sample_event_cycles)();
  void (*spu_sample_event_service)();
  // CD-ROM.
  uint32_t (*cdrom_read)(uint32_t physical);
  void (*cdrom_write)(uint32_t physical, uint32_t value);
  uint32_t (*cdrom_cycles_to_next_event)(uint32_t mask);
  void (*cdrom_event_service)(uint32_t n);
  uint32_t (*cdrom_cycles_to_next_change)();
  int32_t (*cdrom_irq_held)();
  // All devices: see devices_quiet_until.
  uint64_t (*devices_quiet_until)(uint64_t synced);
  // GPU ports.
  uint32_t (*gpu_read_status)();
  uint32_t (*gpu_read_data)();
  void (*gp0_write)(uint32_t value);
  void (*gp1_write)(uint32_t value);
  void (*gpu_set_next_source_addr)(uint32_t physical);
  void (*gpu_frame_callback_reset)();
  // Host frame work that a VBlank inside a guest register write put off.
  FrameWorkUnit gpu_run_deferred_frame_callback;
  // BIOS backend: runs guest code from pc until it returns to the host.
  void (*biosmod_enter_exception)(CpuContext* ctx, uint32_t pc);
  // Host services at a safe point.
  void (*savestate_service)(CpuContext* ctx, uint32_t pc);
  void (*selfcheck_poll)(CpuContext* ctx, uint32_t pc);
  void (*dbg_dispatch)();
};

extern CoreUnitOps g_core_units;

// Every entry inert: what the table holds before power-on.
const CoreUnitOps& core_units_inert();
// The table the machine installed at power-on (inert before that).
const CoreUnitOps& core_units_default();
// Makes ops the live table and the one core_units_default answers.
void core_units_install(const CoreUnitOps& ops);
// The frame-work function that does nothing while no frame work is pending; the
// safe point's quiet visit may leave the call out only while the live slot
// holds it. The GPU names it when it fills its entries.
extern FrameWorkUnit::Fn g_frame_work_idle_fn;
