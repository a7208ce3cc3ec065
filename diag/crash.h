#pragma once
// Crash handlers and the last-run report psx_last_run_report.json.
#include <cstddef>
#include <cstdint>

// The native exception record a fault handler hands to the report (our
// stand-in for the system's exception pointers).
struct NativeException {
  uint32_t code;        // 0xC0000005 access violation, 0xC000001D illegal instruction, ...
  uint64_t address;     // the faulting instruction
  int access;           // access violations: 0 read, 1 write, 8 execute
  uint64_t fault_addr;  // access violations: the address touched
  uint64_t rip, rsp, rax, rcx, rdx, r8, r9;
};

enum : size_t { REPORT_CAPACITY = 8u * 1024u * 1024u };

// Names how the process is leaving; only static texts are stored, null is ignored.
void crash_set_exit_origin(const char* name);
const char* crash_exit_origin();
// The first fatal reason, null while no fatal path has run.
const char* crash_fatal_reason();

// Composes and writes the report; flags are unused (no exception record).
void crash_write_report(const char* reason, uint32_t flags);
void crash_write_report_ex(const char* reason, const NativeException* ex);
// Appends formatted text to the report buffer only when the whole piece fits.
bool crash_report_printf(size_t* pos, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends "name":{"addr":...,"len":...,"hex":"..."} for guest memory.
void crash_report_hex_peek(size_t* pos, const char* name, uint32_t addr, uint32_t len, int comma);
// The report buffer as composed by the last report (for tests and the fatal dump).
const char* crash_report_text();

// Writes "cpu", "scratchpad" and "ram_peeks" members; a capacity below 64
// gives an empty text and 0.
int crash_cpu_json(char* buf, int cap);
// Appends one peek object {"addr","len","hex"}; returns the new length.
int crash_ram_peek_json(char* buf, int len, int cap, uint32_t addr, uint32_t bytes);

// Return-address scan over slot values: writes "frames", "total_frames",
// "runs_emitted" and "histogram" members (each followed by a comma but the
// last) for the values that point just past a call in [base + lo, base + hi).
void crash_scan_return_addresses(size_t* pos, const uint64_t* slots, size_t count, uint64_t base, uint64_t text_lo,
                                 uint64_t text_hi);

// Installs the handlers once: SIGINT, SIGTERM, SIGQUIT and SIGHUP ask for an
// ordinary shutdown; SIGABRT, SIGSEGV, SIGBUS, SIGILL and SIGFPE write the
// report and end; the exit hook writes the "atexit" report.
void crash_install_handlers();
// Only the stop handlers, before the rest of start-up: a stop asked for then
// is taken once the run reaches its first safe point.
void crash_install_stop_handlers();
// Ends the run through the report and the fatal freeze dump; never returns.
[[noreturn]] void crash_fatal(const char* message);
// The signal whose stop is pending (0 = none); the exit hook ends the process
// with 128 + that number.
int crash_stop_signal();
// Called at the guest's safe points: honours a pending stop request.
void crash_stop_poll();
// The exit hook (registered by crash_install_handlers).
void crash_atexit();

// Test seams: reset the fatal state and the report guard in a fresh process.
void crash_reset_for_test();
// Takes (true) or releases (false) the guard that one report in progress holds.
bool crash_report_guard_take_for_test(bool take);
