#pragma once
// State shared by the SPU's files (core and mixer, voice engine, reverb,
// rings and save state). Nothing outside devices/spu*.cpp includes this.
#include <cstdint>
#include <vector>

#include "devices/spu.h"

struct SpuVoice {
  int32_t active;
  int32_t cur_addr;
  int32_t loop_addr;
  int32_t bank;
  int32_t pending_bank;
  int16_t samples[28];
  int16_t history[3];
  int32_t sample_idx;
  int32_t counter;
  int16_t s1, s2;
  uint8_t block_flags;
  int16_t env;
  int32_t env_counter;
  uint8_t env_phase;
};

struct SpuSweep {
  int16_t level;
  int32_t counter;
};

constexpr int SPU_VOICES = 48;

// Everything the save-state blob carries, plus what a reset clears; sound RAM
// lives apart so that a load can be checked on a scratch copy of this.
struct SpuState {
  uint16_t regs[256];
  SpuVoice voices[SPU_VOICES];
  SpuSweep vol_sweep[SPU_VOICES][2];
  SpuSweep main_sweep[2];
  int16_t repl_params[24][8];
  uint8_t repl_mode[24];
  uint8_t repl_flag;
  uint32_t transfer_addr;
  uint8_t irq_flag;
  uint32_t endx;
  uint32_t kon_shadow, koff_shadow;
  uint32_t key_on_count;
  uint16_t noise_lfsr;
  int32_t noise_counter;
  uint32_t reverb_cur;
  uint8_t reverb_phase;
  int32_t rev_in_l, rev_in_r, rev_out_l, rev_out_r;
  uint32_t capture_pos;
};

extern SpuState g_spu;
extern uint8_t g_spu_ram[SPU_RAM_SIZE];
extern const int16_t g_spu_gauss[512];

// Register offsets (bytes from 0x1F801C00).
enum : uint32_t {
  SPU_MAIN_VOL_L = 0x180,
  SPU_MAIN_VOL_R = 0x182,
  SPU_REV_VOL_L = 0x184,
  SPU_REV_VOL_R = 0x186,
  SPU_KON_LO = 0x188,
  SPU_KON_HI = 0x18A,
  SPU_KOFF_LO = 0x18C,
  SPU_KOFF_HI = 0x18E,
  SPU_PMON_LO = 0x190,
  SPU_NON_LO = 0x194,
  SPU_NON_HI = 0x196,
  SPU_EON_LO = 0x198,
  SPU_EON_HI = 0x19A,
  SPU_ENDX_LO = 0x19C,
  SPU_ENDX_HI = 0x19E,
  SPU_MBASE = 0x1A2,
  SPU_IRQ_ADDR = 0x1A4,
  SPU_TRANSFER_ADDR = 0x1A6,
  SPU_TRANSFER_DATA = 0x1A8,
  SPU_CTRL = 0x1AA,
  SPU_TRANSFER_CTRL = 0x1AC,
  SPU_STATUS = 0x1AE,
  SPU_CD_VOL_L = 0x1B0,
  SPU_CD_VOL_R = 0x1B2,
  SPU_CUR_MAIN_L = 0x1B8,
  SPU_CUR_MAIN_R = 0x1BA,
};

inline uint16_t spu_reg(uint32_t offset) {
  return g_spu.regs[(offset >> 1) & 0xFF];
}
inline int16_t clamp16(int32_t v) {
  return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// Interrupt check over sound-RAM bytes a..b (at most one interrupt per call).
void spu_irq_check(uint32_t a, uint32_t b);
// Appends one record to the SPU event ring.
void spu_event(uint8_t kind, uint8_t v, uint16_t pitch, uint32_t addr, uint16_t adsr_lo, uint16_t adsr_hi,
               uint16_t vol_l, uint16_t vol_r);
void spu_event_voice(uint8_t kind, int v, uint32_t addr);
// The voice's register word r (0-7): console voices from the register file,
// replacement voices from their parameter blocks.
inline uint16_t spu_voice_reg(int v, int r) {
  return v >= 24 ? uint16_t(g_spu.repl_params[v - 24][r]) : g_spu.regs[(v * 16 + r * 2) >> 1];
}
// Current volume of a side (sweep level in sweep mode, else register x 2).
inline int16_t spu_volume_current(uint16_t reg, const SpuSweep& sweep) {
  return (reg & 0x8000) ? sweep.level : static_cast<int16_t>(reg << 1);
}

// Voice engine.
void spu_key_on(int v);
void spu_key_off(int v);
struct SpuShadowVoice;
struct SpuShadowFrame;
// One frame of voice v; `snap` (or null) receives the float shadow's view of it.
int32_t spu_voice_step(int v, SpuShadowVoice* snap = nullptr);
// A loop event of a voice rendered ahead of the frame order: `frame` is its
// frame within the batch.
struct SpuPendingEvent {
  uint32_t frame;
  uint32_t addr;
  uint8_t kind;
  uint8_t v;
};
// One batch of frames rendered voice by voice (possible while no interrupt can
// be raised): each voice adds into the per-frame sums.
struct SpuVoiceBatch {
  uint32_t first, n;             // frames first..first + n - 1 of the batch; the arrays start at frame first
  const int16_t* noise;          // the noise value frame i sees
  int32_t* dry;                  // 2n: left, right, of the voices that do not go to reverb
  int32_t* rev;                  // 2n: of the voices that go to reverb (the dry output is dry + rev)
  int32_t* cap;                  // n, zeroed, or null: the voice's output for capture
  SpuShadowFrame* const* snaps;  // n entries, or null while the shadow is off
  uint32_t eon;
  uint32_t safe_lo, safe_hi;  // blocks outside this window of sound RAM may be written within the batch
  std::vector<SpuPendingEvent>* events;
};
// Renders voice v over the batch; false (the voice half-rendered) when it would
// read a block outside the safe window.
bool spu_voice_render(int v, const SpuVoiceBatch& batch);
void spu_noise_step();
void spu_volume_sweep_step(SpuSweep* sweep, uint16_t reg);
void spu_envelope_step(SpuVoice& voice, uint16_t adsr_lo, uint16_t adsr_hi);
void spu_decode_block(SpuVoice& voice, const uint8_t* block);

// Reverb: one step; updates rev_out_l/r and the current address.
void spu_reverb(int32_t in_l, int32_t in_r, int enable);
// `steps` steps in a row while no interrupt can be raised and no register
// changes: in holds each step's input (left, right), out receives its output.
void spu_reverb_run(const int32_t* in, int32_t* out, uint32_t steps, int enable);

// Rings (spu_state.cpp).
bool cdda_ring_pop(int16_t* left, int16_t* right);
// Up to n frames (left, right) into lr; answers how many there were.
uint32_t cdda_ring_pop_frames(int16_t* lr, uint32_t n);
bool cdda_ring_ever_pushed();
void cdda_ring_count_underflow(uint32_t frames = 1);
void spu_output_append(const uint32_t* frames, uint32_t count);
// Replacement bank data, or null; `length` receives its size.
const uint8_t* spu_bank_data(uint32_t bank, uint32_t* length);
void spu_banks_release();
void spu_catchup_reset();
void spu_catchup_rebase(uint32_t residual);
uint32_t spu_catchup_residual();

// Float shadow: the per-frame snapshot the mixer fills while the switch is on.
struct SpuShadowVoice {
  int16_t p[4];  // samples around the voice's position in its block
  float d;       // pitch counter / 4096
  uint16_t env;
  int16_t vol_l, vol_r;  // current volumes, halved
  uint8_t valid;
};
struct SpuShadowFrame {
  SpuShadowVoice voices[SPU_VOICES];
  int16_t main_l, main_r;  // halved
  uint8_t enabled;
};
// Snapshot entry of frame i of the running batch (null while the shadow is off or past 2048).
SpuShadowFrame* spu_shadow_frame(uint32_t i);
void spu_shadow_batch_begin();
void spu_shadow_init();
void spu_shadow(uint32_t* batch, uint32_t count);
// One frame of the comparison: 0 no verdict yet, 1 a good window, 2 a bad one.
int spu_shadow_compare(float canon_l, float canon_r, float shadow_l, float shadow_r);
struct SpuShadowStats {
  int32_t enabled, active, calibrated;
  float gain;
  uint32_t needed, degradations;
  float last_w, last_v;
  char text[160];
};
SpuShadowStats spu_shadow_stats();
