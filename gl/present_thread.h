#pragma once
// The present thread: swapping can block for a whole refresh, so finished
// window images are drawn into 2 to 4 slot targets and a thread of its own
// copies each queued slot into the window and swaps. The queue knows only
// slots, payloads and callbacks; the renderer supplies the GL side.
#include <cstdint>

struct PresentThreadConfig {
  int32_t slots;  // 2..4
  // take 1: make the thread's context current (non-zero on success); 0: release it.
  int32_t (*context)(void* user, int32_t take);
  // Presents a slot; the result (a fence or 0) comes back when the slot is claimed again.
  uint64_t (*present)(void* user, int32_t slot, uint64_t payload);
  void (*release)(void* user, uint64_t result);  // may be null
  void* user;
};

struct PresentThreadStats {
  uint64_t submits, presents, waits, wait_ns, swap_ns_total, swap_ns_max;
  int32_t slots, queued_high;
};

int32_t present_thread_start(const PresentThreadConfig* config);
void present_thread_stop();
// Asks the thread to end and lets it go without waiting (at an exit that
// could not stop the render thread: nothing may wait on either then).
void present_thread_abandon();
bool present_thread_active();
int32_t present_thread_current_slot();
// Queues the current slot with its payload and claims the next free one (the
// new current slot), waiting while none is free. -1 when inactive.
int32_t present_thread_submit(uint64_t payload, uint64_t* old_result, uint64_t* wait_ns);
void present_thread_wait_idle();
void present_thread_stats(PresentThreadStats* out);

// ---- renderer side ----
// Below 3 slots gives 2, 3 stays, 4 or more gives 4.
void present_thread_configure(int32_t enable, int32_t slots);
// The configured enable flag and slot count.
void present_thread_configured(int32_t* enable, int32_t* slots);
int32_t present_thread_stats_json(char* buffer, int32_t size);
int32_t gl_present_thread_on();
// The callbacks the renderer gives the queue.
int32_t present_thread_context(void* user, int32_t take);
uint64_t present_thread_swap(void* user, int32_t slot, uint64_t payload);
void present_thread_release_fence(void* user, uint64_t fence);
