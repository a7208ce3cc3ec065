/*
 * Runs cooperative contexts on ucontext, each created one on its own mapped stack. A thread has to
 * be converted first, which gives it a record where its own state is saved when it switches away.
 * Creation prepares a context that enters the trampoline on its first switch; later switches
 * resume it where it left off. Thread-local pointers track the running fiber and the thread's own
 * one.
 */
#include "platform/fiber.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

struct PlatformFiber {
  ucontext_t uc;
  void* map = nullptr;  // whole mapping (guard page + stack); null for the thread fiber
  size_t map_bytes = 0;
  uintptr_t stack_top = 0;  // highest address of the usable stack
  FiberEntry entry = nullptr;
  void* param = nullptr;
};

namespace {

thread_local PlatformFiber* t_current = nullptr;
thread_local PlatformFiber* t_thread_fiber = nullptr;

// pthread_attr_getstack reports the lowest address, so the size is added to reach the top; 0 means
// the lookup failed.
uintptr_t thread_stack_top() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  size_t size = 0;
  uintptr_t top = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) top = reinterpret_cast<uintptr_t>(addr) + size;
  pthread_attr_destroy(&attr);
  return top;
}

size_t page_size() {
  long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<size_t>(p) : 4096;
}

// makecontext passes int arguments only; the fiber pointer travels in two halves.
void fiber_trampoline(unsigned lo, unsigned hi) {
  auto* f = reinterpret_cast<PlatformFiber*>((static_cast<uintptr_t>(hi) << 32) | lo);
  f->entry(f->param);
  std::fprintf(stderr, "quillrune: ERROR: host fiber entry returned\n");
  std::abort();
}

}  // namespace

void* fiber_convert_thread() {
  // A repeated call may come from a created fiber, so the running one is returned, not the
  // thread's own.
  if (t_thread_fiber) return t_current ? t_current : t_thread_fiber;
  auto* f = new (std::nothrow) PlatformFiber();
  if (!f) return nullptr;
  f->stack_top = thread_stack_top();
  t_thread_fiber = f;
  t_current = f;
  return f;
}

void* fiber_current() {
  return t_current;
}

void* fiber_create(size_t stack_bytes, FiberEntry entry, void* param) {
  if (!entry) return nullptr;
  const size_t page = page_size();
  // With 4096-byte pages, a request for 10000 rounds up to 12288, is raised to the four-page
  // minimum of 16384, and maps 20480 with the guard page.
  size_t stack = (stack_bytes + page - 1) / page * page;
  if (stack < 4 * page) stack = 4 * page;
  const size_t total = stack + page;
  void* map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  // The lowest page stays inaccessible, so an overflow faults instead of
  // silently writing into the neighbouring mapping.
  if (mprotect(map, page, PROT_NONE) != 0) {
    munmap(map, total);
    return nullptr;
  }
  auto* f = new (std::nothrow) PlatformFiber();
  if (!f) {
    munmap(map, total);
    return nullptr;
  }
  f->map = map;
  f->map_bytes = total;
  f->stack_top = reinterpret_cast<uintptr_t>(map) + total;
  f->entry = entry;
  f->param = param;
  // makecontext only modifies a context that getcontext has filled, and the stack and link must be
  // set between the two calls.
  if (getcontext(&f->uc) != 0) {
    munmap(map, total);
    delete f;
    return nullptr;
  }
  f->uc.uc_stack.ss_sp = static_cast<char*>(map) + page;
  f->uc.uc_stack.ss_size = stack;
  f->uc.uc_link = nullptr;
  const auto bits = reinterpret_cast<uintptr_t>(f);
  makecontext(&f->uc, reinterpret_cast<void (*)()>(fiber_trampoline), 2, static_cast<unsigned>(bits & 0xFFFFFFFFu),
              static_cast<unsigned>(bits >> 32));
  return f;
}

void fiber_switch(void* handle) {
  auto* fiber = static_cast<PlatformFiber*>(handle);
  PlatformFiber* from = t_current;
  if (!fiber || fiber == from) return;
  if (!from) {
    std::fprintf(stderr, "quillrune: ERROR: fiber switch from a thread that is not a fiber\n");
    std::abort();
  }
  // Set before the swap because the target runs at once and a new fiber's trampoline does not set
  // it; the lines after swapcontext run only on failure or on return to `from`.
  t_current = fiber;
  if (swapcontext(&from->uc, &fiber->uc) != 0) {
    t_current = from;
    std::fprintf(stderr, "quillrune: ERROR: fiber switch failed\n");
    std::abort();
  }
  // Back on `from`: whoever switched here already set t_current to us.
}

void fiber_delete(void* handle) {
  auto* fiber = static_cast<PlatformFiber*>(handle);
  // Unmapping the running fiber's stack would pull it from under this very call. For other fibers
  // the stack simply vanishes, so destructors of objects still on it never run.
  if (!fiber || fiber == t_current || fiber == t_thread_fiber || !fiber->map) return;
  munmap(fiber->map, fiber->map_bytes);
  delete fiber;
}

uintptr_t fiber_stack_base(const void* fiber) {
  return fiber ? static_cast<const PlatformFiber*>(fiber)->stack_top : 0;
}

uintptr_t host_stack_base() {
  if (t_current) {
    // A zero top means the lookup at conversion failed, so it is tried again here.
    if (!t_current->stack_top) t_current->stack_top = thread_stack_top();
    return t_current->stack_top;
  }
  static thread_local uintptr_t top = thread_stack_top();
  return top;
}

uintptr_t host_stack_pointer() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}
