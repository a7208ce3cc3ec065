#pragma once
// Root counters, the PAL/NTSC video timing that paces VBlank, and the SPU
// sample clock that drives the host audio pump. Everything runs on the guest
// thread inside guest execution; time is counted in guest cycles.
#include <cstdint>

struct RootCounter {
  uint16_t counter;
  uint32_t mode;
  uint16_t target;
  uint32_t toggle_phase;
};

// ---- root counters (0x1F801100-0x1F80112F, 16 bytes per counter) ----
uint32_t timer_read(uint32_t address);
void timer_write(uint32_t address, uint32_t value);
void timer_advance(uint32_t cycles);
uint32_t timer_cycles_to_next_event(uint32_t mask);
void timer_hblank_frame_step(uint32_t cycles);
void timer_reset();
void timer_state_get(uint16_t counts[3], uint32_t modes[3], uint16_t targets[3], uint32_t toggles[3],
                     uint32_t fracs[3]);
void timer_state_set(const uint16_t counts[3], const uint32_t modes[3], const uint16_t targets[3],
                     const uint32_t toggles[3], const uint32_t fracs[3]);
// Safe from another thread (the freeze watchdog): a sample, not a snapshot.
void timer_peek(uint32_t n, uint16_t* counter, uint16_t* target, uint32_t* mode, uint64_t* irq_count);

// ---- video standard ----
inline constexpr uint32_t NTSC_VBLANK_PERIOD = 564480;  // exactly 60 Hz
inline constexpr uint32_t PAL_VBLANK_PERIOD = 677376;   // exactly 50 Hz
extern uint32_t g_vblank_period_cycles;
extern uint32_t g_hblank_period_cycles;
extern uint32_t g_lines_per_frame;
extern uint32_t g_video_pal;
int video_set_standard(int pal);
int video_is_pal();
uint32_t video_standard_changes();

// ---- VBlank ----
extern uint32_t g_vblank_counter;
extern uint64_t g_vblank_paced_raises;
extern uint64_t g_vblank_delivered;     // counted by the safe point's delivery
extern uint64_t g_vblank_cycle_stamp;   // cycle of the last serial-port activity seen
extern uint32_t g_vblank_sio_snapshot;  // the activity sequence seen then
void vblank_advance(uint32_t cycles);
uint32_t vblank_cycles_to_next();
void vblank_service();
uint32_t vblank_counter_get();
void vblank_counter_set(uint32_t value);
// The serial-activity snapshot that holds VBlank during a memory-card
// transaction; the safe-point resets set it to the current sequence and cycle.
void vblank_hold_tracking_reset();

// ---- audio pump and SPU sample clock ----
using AudioPumpFn = void (*)(uint64_t, uint64_t);
void audio_set_pump_callback(AudioPumpFn fn);
uint32_t spu_sample_event_cycles();
void spu_sample_event_service();
// Forgets the cached PSX_SPU_SAMPLE_EVENTS answer (tests).
void spu_sample_events_switch_reset();

// The neighbours VBlank and the sample clock consult. Start-up leaves the
// defaults (the real services); tests install recorders and put them back.
struct TimerLinks {
  uint32_t (*sio_activity_seq)();
  int (*sio_card_busy)();
  int (*irq_context_active)();
  void (*gpu_vblank)();
  void (*overclock_conditions_eval)();
  void (*safepoint_vblank_visits_clear)();
  uint16_t (*spu_get_ctrl)();
};
TimerLinks& timer_links();
const TimerLinks& timer_links_default();
