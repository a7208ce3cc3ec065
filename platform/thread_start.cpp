#include "platform/thread_start.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace {

constexpr size_t kStackBytes = 256 * 1024;

// The mapping of this thread's stack; the signal stack is switched off before
// it is unmapped, so no handler can start on freed memory.
struct ThreadSignalStack {
  void* base = nullptr;
  size_t size = 0;
  ~ThreadSignalStack() {
    if (!base) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(base, size);
  }
};

thread_local ThreadSignalStack t_stack;

}  // namespace

void thread_signal_stack_install() {
  if (t_stack.base) return;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = kStackBytes + page;
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return;
  // A handler that overflows the signal stack faults on the guard page
  // instead of writing over whatever lies below.
  mprotect(base, page, PROT_NONE);
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(base) + page;
  ss.ss_size = kStackBytes;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(base, size);
    return;
  }
  t_stack.base = base;
  t_stack.size = size;
}
