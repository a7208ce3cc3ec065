#pragma once
// The SPU: register file, sound RAM, transfer port, DMA channel 4, interrupt
// line 9, the lazy mixer, the CD-audio ring it drains, replacement samples,
// the output ring the host audio drains, and its save-state blob.
#include <cstddef>
#include <cstdint>

constexpr uint32_t SPU_RAM_SIZE = 0x80000;

// ---- guest side (each first renders the frames that are due) ----
uint32_t spu_read(uint32_t address);
void spu_write(uint32_t address, uint32_t value);
// One word from main RAM into sound RAM; returns the new transfer address.
uint32_t spu_dma_write(uint32_t word);
// One word from sound RAM.
uint32_t spu_dma_read();
// The control register SPUCNT (bit 6: SPU interrupt enable).
uint16_t spu_get_ctrl();

// ---- host side ----
// Renders every whole 768-cycle frame between the last rendered one and now.
void spu_tick();
void spu_reset();
uint8_t* spu_ram();
uint32_t spu_ram_size();
uint32_t spu_read_ram(uint32_t address, void* destination, uint32_t length);

// The SPU event ring: key on/off, loop ends, interrupts.
struct SpuEventRecord {
  uint64_t seq;
  uint32_t frame;
  uint8_t kind;  // 1 key on, 2 key off, 3 loop end that stopped, 4 loop end that repeated, 5 interrupt
  uint8_t v;     // voice 0-47, 0xFF for an interrupt
  uint16_t pitch;
  uint32_t addr;
  uint16_t adsr_lo, adsr_hi, vol_l, vol_r;
};
static_assert(sizeof(SpuEventRecord) == 32);
uint64_t spu_event_ring_get();
uint32_t spu_event_ring_copy(SpuEventRecord* destination, uint32_t count);
void spu_event_ring_reset();

// Statistics of the mixer.
struct SpuStats {
  uint64_t render_frames, nonzero_frames;
  int32_t last_peak, peak;
  uint32_t key_on_count;
  uint32_t endx;
};
SpuStats spu_stats();

// Snapshots for the debug commands; each is zeroed first, nothing happens for a missing record.
struct SpuSummary {
  uint16_t ctrl;
  uint32_t active_mask;    // voices 0-23
  int16_t main_l, main_r;  // current main volumes, halved
  int16_t cd_l, cd_r;
  uint64_t key_on_count, render_frames, nonzero_frames;
  int32_t last_peak, peak;
  uint64_t cd_frames, cd_push_frames, cd_overflow_frames, cd_underflow_frames;
};
static_assert(sizeof(SpuSummary) == 80);
struct SpuStatus {
  uint16_t ctrl, main_vol_l, main_vol_r;
  uint32_t kon, koff, pmon, non, eon, endx, active_mask;
  uint8_t irq_flag, reverb_on;
  uint32_t reverb_mbase, irq_addr, reverb_cur, capture_pos;
  uint16_t noise_lfsr, zero;
  uint32_t sweep_l_mask, sweep_r_mask, sweep_main;
};
static_assert(sizeof(SpuStatus) <= 72);
struct SpuVoiceSnapshot {
  int32_t active;
  uint16_t vol_l, vol_r, pitch, start, adsr_lo, adsr_hi, loop;
  uint32_t cur_addr, repeat_addr;
  uint8_t flags, sample_idx;
  uint16_t phase, env;
  uint8_t env_phase;
  int16_t vol_cur_l, vol_cur_r;
};
static_assert(sizeof(SpuVoiceSnapshot) <= 40);
void spu_get_summary(SpuSummary* out);
void spu_get_status(SpuStatus* out);
void spu_get_voices(uint32_t v, SpuVoiceSnapshot* out);

// ---- CD-audio ring: 44,100 Hz stereo frames from the CD-ROM's XA and CD-DA play ----
constexpr uint32_t CDDA_RING_FRAMES = 352800;
void cdda_ring_push(const int16_t* frames, uint32_t count);  // interleaved L, R
void cdda_ring_reset();
uint32_t cdda_ring_state_size();
void cdda_ring_save(uint8_t* destination);
int cdda_ring_load(const uint8_t* data, size_t size);
struct CddaRingFigures {
  uint32_t frames;
  uint64_t push_frames, overflow_frames, underflow_frames;
};
CddaRingFigures cdda_ring_figures();

// ---- replacement samples (mods) ----
int spu_register_sample_bank(uint32_t bank, const uint8_t* data, uint32_t length);
int spu_assign_voice_bank(uint32_t voice, uint32_t bank);
int spu_replacement_key_on(uint32_t voice, uint32_t bank, const int16_t* params, uint32_t mode);
uint32_t spu_replacement_key_off(uint32_t mask);
int spu_replacement_set_volume(uint32_t voice, int16_t left, int16_t right);
uint32_t spu_replacement_active_mask();

// ---- output ring: frames as u32 words, left in the low half ----
constexpr uint32_t SPU_OUTPUT_FRAMES = 16384;
uint32_t spu_output_available();
uint64_t spu_output_drops();
void spu_output_reset();
uint32_t spu_output_read(uint32_t* destination, uint32_t max);
void spu_output_discard(uint32_t n);
// The SPU's tick gate: while the predicate answers nonzero the SPU skips output.
void spu_set_tick_gate(int (*predicate)());

// ---- save state ----
uint32_t spu_state_size();
int spu_state_size_ok(uint32_t size);
// Writes the blob (or only counts it with no destination); returns the residual.
uint32_t spu_state_save(uint8_t* destination);
// Same, bounded by `room` bytes.
uint32_t spu_state_save_bounded(uint8_t* destination, size_t room);
int spu_state_load(const uint8_t* data, size_t size);
void spu_state_digest(uint32_t out[3]);

// ---- float shadow switch ----
// Stores the start-up default and makes PSX_AUDIO_SHADOW unread again.
void spu_set_shadow_enabled(int32_t enabled);
int32_t spu_shadow_enabled();
