#pragma once
// Threads of the program: each gets an alternate signal stack of its own, so
// the fault handlers still have a stack to run on (and the crash report gets
// written) when a thread overflows its own.
#include <functional>
#include <thread>
#include <utility>

// Gives the calling thread an alternate signal stack (256 KiB above a guard
// page) unless it has one; it is taken down when the thread ends.
void thread_signal_stack_install();

// A std::thread whose body installs the thread's signal stack first.
template <class F, class... Args>
std::thread thread_start(F&& f, Args&&... args) {
  return std::thread([fn = std::forward<F>(f), ... a = std::forward<Args>(args)]() mutable {
    thread_signal_stack_install();
    std::invoke(std::move(fn), std::move(a)...);
  });
}
