#pragma once
// The native call stack of another thread of this process, taken while that
// thread is held in a signal handler: the handler unwinds its own stack into
// static storage and the caller waits for it (our stand-in for suspending a
// thread and walking its context). Symbols are looked up afterwards, when the
// thread runs again.
#include <pthread.h>

#include <cstddef>
#include <cstdint>

enum { NATIVE_STACK_MAX_FRAMES = 128 };

// Installs the handler of the reserved real-time signal and loads the unwinder
// once (so the handler never triggers its first-use loading). Safe to call
// more than once; false when the signal cannot be installed.
bool native_stack_prepare();

// Captures up to max instruction pointers of the thread, innermost first,
// skipping the frames of the capture itself. Returns the count, 0 when the
// thread is the caller, the signal cannot be sent or the thread does not
// answer within about a second.
int native_stack_capture(pthread_t thread, uint64_t* out, int max);

// Symbol of addr: the demangled name cut to sym_cap - 1 characters and the
// displacement, and the module path and base. Each output is filled only when
// known; returns bit 0 for a symbol and bit 1 for a module.
int native_symbolize(uint64_t addr, char* sym, size_t sym_cap, uint64_t* displacement, char* module, size_t module_cap,
                     uint64_t* module_base);
