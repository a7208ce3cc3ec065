#pragma once
// TEMPORARY: replaced by the pacer branch at merge.
#include <cstdint>
struct FramePacer {
  uint64_t next_deadline;
};
extern FramePacer g_frame_pacer;
void frame_pacer_wait(FramePacer* pacer, double period_ms);
void frame_time_mark();
