// TEMPORARY: replaced by the pacer branch at merge.
#include "app/frame_pacer.h"
#include "platform/sdl_layer.h"
FramePacer g_frame_pacer{};
void frame_pacer_wait(FramePacer* p, double period_ms) {
  const uint64_t f = sdl::GetPerformanceFrequency();
  // The cast drops the fraction of a tick: at 1000000 ticks per second a 16.6835 ms period becomes
  // 16683 ticks.
  const uint64_t P = static_cast<uint64_t>(period_ms / 1000.0 * static_cast<double>(f));
  uint64_t now = sdl::GetPerformanceCounter();
  if (p->next_deadline == 0 || now >= p->next_deadline + 12 * P) { p->next_deadline = now + P; return; }
  if (now >= p->next_deadline) { p->next_deadline += P; return; }
  while (sdl::GetPerformanceCounter() < p->next_deadline) SDL_Delay(1);
  // Steps from the old deadline, not from now, so an overlong SDL_Delay does not shift later
  // frames.
  p->next_deadline += P;
}
void frame_time_mark() {}
