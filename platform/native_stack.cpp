/*
 * Captures another thread's call stack by sending it a real-time signal whose handler unwinds into
 * a static array, and turns addresses into names with dladdr. One array, one count and one
 * semaphore serve every capture, so g_capture_lock admits one at a time. native_stack_capture runs
 * native_stack_prepare itself; the caller symbolizes the copied addresses afterwards.
 */
#include "platform/native_stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_capture_lock;
std::atomic<bool> g_prepared{false};
void* g_frames[NATIVE_STACK_MAX_FRAMES + 8];
std::atomic<int> g_frame_count{0};
sem_t g_done;

int capture_signal() {
  return SIGRTMIN + 3;
}

void on_capture(int, siginfo_t*, void*) {
  // The interrupted code may be about to read errno, so the handler leaves it as it found it.
  const int saved = errno;
  // The unwinder was loaded by native_stack_prepare, so this neither
  // allocates nor takes the loader lock.
  const int n = backtrace(g_frames, NATIVE_STACK_MAX_FRAMES + 8);
  g_frame_count.store(n, std::memory_order_release);
  sem_post(&g_done);
  errno = saved;
}

}  // namespace

bool native_stack_prepare() {
  std::lock_guard<std::mutex> lock(g_capture_lock);
  if (g_prepared.load()) return true;
  void* warm[4];
  backtrace(warm, 4);
  if (sem_init(&g_done, 0, 0) != 0) return false;
  struct sigaction sa {};
  sa.sa_sigaction = on_capture;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(capture_signal(), &sa, nullptr) != 0) return false;
  g_prepared.store(true);
  return true;
}

int native_stack_capture(pthread_t thread, uint64_t* out, int max) {
  if (!out || max <= 0 || pthread_equal(thread, pthread_self()) || !native_stack_prepare()) return 0;
  // Taken after native_stack_prepare returns, since that takes the same non-recursive mutex.
  std::lock_guard<std::mutex> lock(g_capture_lock);
  // An answer that came after an earlier capture gave up leaves a post behind, which would end
  // this wait too early.
  while (sem_trywait(&g_done) == 0) {
  }
  g_frame_count.store(0);
  if (pthread_kill(thread, capture_signal()) != 0) return 0;
  timespec until{};
  // sem_timedwait measures its deadline on the realtime clock.
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 1;
  int rc;
  while ((rc = sem_timedwait(&g_done, &until)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return 0;
  const int n = g_frame_count.load(std::memory_order_acquire);
  // Frame 0 is the handler itself and frame 1 the signal trampoline.
  int count = 0;
  for (int i = 2; i < n && count < max; ++i) out[count++] = reinterpret_cast<uintptr_t>(g_frames[i]);
  return count;
}

int native_symbolize(uint64_t addr, char* sym, size_t sym_cap, uint64_t* displacement, char* module, size_t module_cap,
                     uint64_t* module_base) {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(addr), &info)) return 0;
  int found = 0;
  if (info.dli_fname && info.dli_fname[0] && module && module_cap) {
    std::strncpy(module, info.dli_fname, module_cap - 1);
    module[module_cap - 1] = '\0';
    if (module_base) *module_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    found |= 2;
  }
  if (info.dli_sname && sym && sym_cap) {
    int status = -1;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    // Names that are not C++ mangled, such as "main", fail to demangle and are used as they stand.
    const char* name = status == 0 && demangled ? demangled : info.dli_sname;
    std::strncpy(sym, name, sym_cap - 1);
    sym[sym_cap - 1] = '\0';
    std::free(demangled);
    if (displacement) *displacement = addr - reinterpret_cast<uintptr_t>(info.dli_saddr);
    found |= 1;
  }
  return found;
}
