// Diagnostics services the execution core calls: request service, trace and
// watch hooks.
#pragma once

#include <cstdint>

#include "include/psx_runtime.h"

extern CpuContext* g_dbg_cpu_context;
extern uint64_t g_frame_counter;

void dbg_dispatch();
void dispatch_trace_hook();
void parity_watch_store(uint32_t physical, uint32_t width, uint32_t writer_pc);
int card_data_write_record(uint32_t physical, uint32_t value, uint32_t width);
// Which of the two store recorders above may act on a guest RAM store: while
// it is 0 both return at once for every store, so the bus may skip them.
enum : int32_t { STORE_RECORDER_PARITY = 1, STORE_RECORDER_CARD = 2 };
extern int32_t g_store_recorders_armed;
void read_watch_record(uint32_t physical, uint32_t value);
void mmio_read_trace(uint32_t address, uint32_t value, uint32_t width);
void mmio_write_trace(uint32_t address, uint32_t value, uint32_t width);
// Called by the BIOS dispatcher for every table hit, after g_current_func.
void bios_dispatch_hit_hook(uint32_t key);
[[noreturn]] void crash_fatal(const char* message);
// Installs the crash, signal and console handlers; start-up calls it once.
void crash_install_handlers();
// The stop handlers alone, first thing in start-up: a stop asked for before
// the rest are installed is kept for the run's first safe point.
void crash_install_stop_handlers();
// Called at the guest's safe points: leaves the run when a stop signal came.
void crash_stop_poll();
// The guest call profiler's sample clock, advanced on every event step.
void gcp_event_step(uint64_t now);
// Starts the freeze watchdog thread that samples the guest's heartbeat.
void freeze_watchdog_start(const char* backend_label);
// The context that reports and the debug server read registers through.
void dbg_set_cpu_context(CpuContext* ctx);
// Called when the registered context's storage ends (the guest has returned).
void dbg_retire_cpu_context();
