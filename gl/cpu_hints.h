#pragma once
// Processor hints for the render thread's hot loops.
#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QR_CPU_PAUSE() _mm_pause()
// PREFETCHW: the line arrives ready to be written (processors without it
// treat the encoding as a no-op).
#define QR_PREFETCH_W(p) asm volatile("prefetchw %0" : : "m"(*reinterpret_cast<const char*>(p)))
#else
#define QR_CPU_PAUSE() std::atomic_signal_fence(std::memory_order_seq_cst)
#define QR_PREFETCH_W(p) __builtin_prefetch((p), 1)
#endif
