// Installing the handlers, the fatal exit and the exit hook: the parts of the
// crash handling that run outside signal context.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "core/sched.h"
#include "diag/crash.h"
#include "diag/dbg_hooks.h"
#include "platform/child_process.h"
#include "platform/native_maps.h"

extern "C" void crash_on_stop_signal(int sig, siginfo_t* info, void* uctx);
extern "C" void crash_on_abort(int sig, siginfo_t* info, void* uctx);
extern "C" void crash_on_fault(int sig, siginfo_t* info, void* uctx);
bool crash_fatal_claim(const char* reason);

namespace {

bool g_installed = false;
// The fault handlers run here, so a stack overflow can still be reported.
alignas(16) char g_alt_stack[256 * 1024];

void install(int sig, void (*handler)(int, siginfo_t*, void*), int extra_flags) {
  struct sigaction sa {};
  sa.sa_sigaction = handler;
  sa.sa_flags = SA_SIGINFO | extra_flags;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void crash_install_stop_handlers() {
  // Before anything else of start-up: a stop that arrives this early is kept
  // and taken by the run's first safe point, instead of ending the process
  // without its report.
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) install(sig, crash_on_stop_signal, SA_RESTART | SA_ONSTACK);
}

void crash_install_handlers() {
  if (g_installed) return;
  g_installed = true;
  // Read once here so the handlers only find it cached.
  native_self_image();
  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  sigaltstack(&ss, nullptr);
  crash_install_stop_handlers();
  // abort() is called, not a fault: its handler stays on the caller's stack,
  // where the report's return-address scan then finds the callers of abort.
  install(SIGABRT, crash_on_abort, 0);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) install(sig, crash_on_fault, SA_ONSTACK);
  std::atexit(crash_atexit);
}

void crash_fatal(const char* message) {
  const char* reason = message ? message : "(fatal)";
  crash_fatal_claim(reason);
  int listening = 0, port = 0, error = 0;
  dbg_server_status(&listening, &port, &error);
  if (listening) {
    std::fprintf(stderr,
                 "FATAL: %s \xE2\x80\x94 emulation halted; TCP debug server stays live on port %d for post-mortem "
                 "ring queries.\n",
                 crash_fatal_reason() ? crash_fatal_reason() : reason, port);
    std::fflush(stderr);
    for (;;) {
      dbg_dispatch();
      usleep(1000);
    }
  }
  // The console keeps the reason too, beside psx_crash.txt and the report.
  std::fprintf(stderr, "FATAL: %s\n", crash_fatal_reason() ? crash_fatal_reason() : reason);
  std::fflush(stderr);
  std::exit(1);
}

void crash_atexit() {
  // A decoder or builder still running belongs to this run: it ends with it.
  child_end_all();
  if (!crash_fatal_reason()) crash_write_report("atexit", 0);
  if (const int sig = crash_stop_signal()) {
    // An interrupted run is not a success: the shell's convention for a
    // signal, after every other exit hook has run.
    std::fflush(nullptr);
    _exit(128 + sig);
  }
}

void crash_stop_poll() {
  // Leaves the guest loop through the scheduler; outside it this only marks
  // the stop, and the next poll inside the loop acts on it.
  if (crash_stop_signal()) sched_request_stop();
}
