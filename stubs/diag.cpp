// Stand-in for diagnostics: no debug server, hooks empty, fatal ends the run.
#include <cstdio>
#include <cstdlib>

#include "diag/devtrace.h"
#include "diag/latency.h"
#include "diag/diag_hooks.h"
#include "diag/trace.h"
#include "core/dispatch_services.h"

#define QR_STUB __attribute__((weak))

QR_STUB CpuContext* g_dbg_cpu_context = nullptr;
QR_STUB int32_t g_read_watch_armed = 0;

QR_STUB void dbg_dispatch() {}
QR_STUB void dispatch_trace_hook() {}
QR_STUB void parity_watch_store(uint32_t, uint32_t, uint32_t) {}
QR_STUB void card_data_write_record(uint32_t, uint32_t, uint32_t) {}
QR_STUB void read_watch_record(uint32_t, uint32_t) {}
QR_STUB void mmio_read_trace(uint32_t, uint32_t, uint32_t) {}
QR_STUB void mmio_write_trace(uint32_t, uint32_t, uint32_t) {}
QR_STUB void bios_dispatch_hit_hook(uint32_t) {}
QR_STUB void crash_fatal(const char* message) {
  std::fprintf(stderr, "FATAL: %s\n", message ? message : "(fatal)");
  std::exit(1);
}
QR_STUB void crash_install_handlers() {}
QR_STUB void devtrace_record(uint32_t, uint32_t) {}
QR_STUB void gpu_timeline_record(uint32_t, uint32_t, uint32_t) {}
QR_STUB void crash_write_report(const char*, uint32_t) {}
QR_STUB void unknown_dispatch_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
QR_STUB void pc_pair_counter_add(uint32_t, uint32_t, uint32_t, uint32_t) {}
QR_STUB int parity_trace_enabled() { return 0; }
QR_STUB void parity_trace_record(int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t (*)(CpuContext*, uint32_t),
                                 CpuContext*) {}
QR_STUB void thread_trace_record(int, CpuContext*, uint32_t, uint32_t, uint32_t) {}
QR_STUB uint64_t recent_fn_total() { return 0; }
QR_STUB uint32_t recent_fn_at(uint64_t) { return 0; }
QR_STUB void devtrace_enable(int) {}
QR_STUB void parity_trace_configure(uint32_t, uint32_t, uint32_t, uint32_t, const uint32_t*, int) {}
QR_STUB void parity_trace_enable(int) {}
QR_STUB void freeze_watchdog_start(const char*) {}
QR_STUB void dbg_set_cpu_context(CpuContext* ctx) { g_dbg_cpu_context = ctx; }
QR_STUB void latency_frame_begin() {}
QR_STUB void latency_mark_phase(int32_t) {}
QR_STUB void latency_mark_input() {}
QR_STUB void latency_set_present_mode(int32_t) {}
QR_STUB void latency_set_backend_name(const char*) {}
QR_STUB void freeze_watch_pause(int32_t) {}
QR_STUB void crash_set_exit_origin(const char*) {}
QR_STUB void dbg_server_shutdown() {}
