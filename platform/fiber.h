#pragma once
// Host fibers for BIOS threads: cooperative execution contexts on the one guest
// thread, each with its own mmap'd stack (guard page below it).
//
// Rule kept by every user: a jump buffer (setjmp/longjmp) is only ever used on
// the fiber that set it. An escape that starts on another fiber first switches
// to the owner, which then performs the jump on its own stack.
#include <cstddef>
#include <cstdint>

// A fiber handle is opaque (void*), as the execution core passes it around in
// plain records and C interfaces.
using FiberEntry = void (*)(void* param);

// Turns the calling thread into a fiber (so that it can be switched back to).
// When the thread already is one, returns its current fiber. Null on failure.
void* fiber_convert_thread();

// The running fiber, or null when the thread was never converted.
void* fiber_current();

// A new fiber with a stack of at least stack_bytes (rounded up to whole pages,
// plus one inaccessible guard page below). It starts running entry(param) on the
// first fiber_switch to it. entry must never return; if it does, the process
// aborts with a message. Null on failure.
void* fiber_create(size_t stack_bytes, FiberEntry entry, void* param);

// Suspends the running fiber and resumes the given one. Switching to the
// running fiber does nothing. The calling thread must have been converted.
void fiber_switch(void* fiber);

// Frees a fiber created by fiber_create (ignores null). Must not be the running
// fiber. The converted thread fiber cannot be deleted (ignored).
void fiber_delete(void* fiber);

// Highest address of the fiber's stack (the stack grows down from it). For the
// converted thread fiber: the thread's own stack top.
uintptr_t fiber_stack_base(const void* fiber);

// Stack top of whatever runs now: the running fiber's, or the thread's own when
// no fiber runs. Stack depth measurements subtract the current stack position
// from it.
uintptr_t host_stack_base();

// Current stack position of the caller (approximately the stack pointer).
uintptr_t host_stack_pointer();
