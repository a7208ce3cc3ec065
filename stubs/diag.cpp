// Stand-in for diagnostics: no debug server, hooks empty, fatal ends the run.
#include <cstdio>
#include <cstdlib>

#include "diag/devtrace.h"
#include "diag/diag_hooks.h"
#include "diag/trace.h"

#define QR_STUB __attribute__((weak))

QR_STUB CpuContext* g_dbg_cpu_context = nullptr;
QR_STUB uint64_t g_frame_counter = 0;
QR_STUB int32_t g_read_watch_armed = 0;

QR_STUB void dbg_dispatch() {}
QR_STUB void dispatch_trace_hook() {}
QR_STUB void parity_watch_store(uint32_t, uint32_t, uint32_t) {}
QR_STUB void card_data_write_record(uint32_t, uint32_t, uint32_t) {}
QR_STUB void read_watch_record(uint32_t, uint32_t) {}
QR_STUB void mmio_read_trace(uint32_t, uint32_t, uint32_t) {}
QR_STUB void mmio_write_trace(uint32_t, uint32_t, uint32_t) {}
QR_STUB void crash_fatal(const char* message) {
  std::fprintf(stderr, "FATAL: %s\n", message ? message : "(fatal)");
  std::exit(1);
}
QR_STUB void devtrace_record(uint32_t, uint32_t) {}
QR_STUB void gpu_timeline_record(uint32_t, uint32_t, uint32_t) {}
