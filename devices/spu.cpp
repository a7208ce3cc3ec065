// The SPU core: register file, sound RAM, transfer port and DMA channel 4,
// the interrupt rule, the lazy catch-up and the mixer.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/cycles.h"
#include "devices/audio_out.h"
#include "devices/dma.h"
#include "devices/irq.h"
#include "devices/spu_internal.h"
#include "core/hooks/diagnostics.h"

// Catches sound generation up with the CPU clock lazily and mixes voices, CD audio and reverb into
// 16-bit stereo. Register accesses and DMA words call spu_tick first, so the frames already due
// are rendered with the old state before anything changes. spu_tick hands whole frames in batches
// to render_batch, which tries the voice-major path when no interrupt can be raised and otherwise
// goes frame by frame. Both paths work on g_spu and g_spu_ram and must give identical results,
// down to the carried reverb phase, capture position and noise state.
SpuState g_spu;
uint8_t g_spu_ram[SPU_RAM_SIZE];

namespace {

// Must stay a power of two: ring slots are found by masking with kEventSlots - 1.
constexpr uint32_t kEventSlots = 1u << 20;
constexpr uint32_t kBatch = 2048;
// CPU cycles per output frame: 33,868,800 Hz / 44,100 Hz = 768.
constexpr uint32_t kFrameCycles = 768;

// The event ring is 32 MiB: allocated when the first record is written.
SpuEventRecord* g_events = nullptr;
uint32_t g_event_count = 0;
uint64_t g_event_seq = 0;

uint64_t g_render_frames = 0, g_nonzero_frames = 0;
int32_t g_last_peak = 0, g_peak = 0;

// The cycle up to which frames have been rendered. It moves in whole frames, so the distance to
// the present includes the unfinished part of a frame.
uint64_t g_tick_base = 0;
uint8_t g_base_valid = 0, g_busy = 0;
// Null or a result of 0 means the output is wanted. Any other result still renders, so the state
// advances, but nothing is appended to the output.
int (*g_tick_gate)() = nullptr;

uint32_t g_out_batch[kBatch];
int16_t g_dry_batch[kBatch * 2];

// Has no range check: the port and DMA writers test the address first, and capture addresses stay
// below 0x1000.
void store16(uint32_t a, uint16_t v) {
  std::memcpy(g_spu_ram + a, &v, 2);  // sound RAM holds little-endian halfwords, as the host does
}

// With bit 15 clear the value is a fixed volume, doubled into a signed level: 0x3FFF gives 0x7FFE,
// and 0x4000 gives -32768. With bit 15 set the level is left alone, so a sweep starts from the
// volume reached so far.
void volume_write(uint16_t value, SpuSweep& sweep) {
  if (!(value & 0x8000)) sweep.level = static_cast<int16_t>(value << 1);
  sweep.counter = 0;
}

// Voice or main volume as a read of a current-volume register answers it.
uint16_t current_volume_read(uint16_t reg, const SpuSweep& sweep) {
  return uint16_t(spu_volume_current(reg, sweep));
}

uint16_t status_read() {
  const uint16_t ctrl = spu_reg(SPU_CTRL);
  uint16_t s = ctrl & 0x3F;
  if (g_spu.irq_flag) s |= 0x40;
  // The DMA request lines as channel 4 sees them: transfer mode 2 (DMA
  // write) or 3 (DMA read) requests (bit 7), bit 9 the write request of mode
  // 2 and bit 8 the read request of mode 3, as the console reports them
  // (programs poll bit 9 after each transfer to sound RAM); bit 10 is busy
  // while a channel-4 transfer runs.
  const uint16_t mode = (ctrl >> 4) & 3;
  // Bit 5 is the upper bit of the mode field, so this covers modes 2 and 3 in one test.
  if (ctrl & 0x20) s |= 0x80;
  if (mode == 2) s |= 0x200;
  if (mode == 3) s |= 0x100;
  if (dma_spu_transfer_active()) s |= 0x400;
  // capture_pos runs from 0 to 0x3FE, so bit 9 tells which half of the capture buffers is being
  // filled: set from 0x200 on.
  if (g_spu.capture_pos & 0x200) s |= 0x800;
  return s;
}

// The interrupt check sees the address before the store and the step. The address wraps at the end
// of sound RAM: 0x7FFFE + 2 becomes 0.
void port_write(uint16_t value) {
  const uint32_t a = g_spu.transfer_addr;
  spu_irq_check(a, a + 1);
  if (a + 1 <= 0x7FFFF) store16(a, value);
  g_spu.transfer_addr = (a + 2) & 0x7FFFF;
}

// Calls the action in rising voice order and stops at voice 23. For the high register (first = 16)
// only bits 0-7 count: bit 8 would be voice 24.
void key_bits(uint16_t value, int first, void (*action)(int)) {
  for (int bit = 0; bit < 16 && first + bit < 24; ++bit) {
    if (value & (1u << bit)) action(first + bit);
  }
}

// Registers are read once per batch. That holds because spu_write renders the due frames before it
// stores a new value.
struct BatchSetup {
  uint16_t ctrl;
  uint32_t eon;
  int32_t cd_vol_l, cd_vol_r;
  int voices;
  bool enabled, any_active, shadow;
  bool irq_possible;  // control bit 6 set and the flag clear: both hold for the whole batch once false
};

// The limit catches the one overflow the shift leaves: -32768 * -32768 is 0x40000000, which shifts
// to 32768 and would turn into -32768 when cut to 16 bits.
int32_t apply_main(int32_t out, int32_t main) {
  const int32_t product = int32_t(clamp16(out)) * main;
  return product > 0x3FFF7FFF ? 32767 : product >> 15;
}

// The voices' sums of one frame.
struct VoiceSums {
  // cap1 and cap3 are the outputs of voices 1 and 3 before their volumes; the rest are sums after
  // volume. A voice sent to reverb counts in both the dry and the reverb sums.
  int32_t dry_l, dry_r, rev_l, rev_r, cap1, cap3;
};

// Everything of frame i after the voices: main volumes, CD audio, capture,
// noise (unless the batch stepped it ahead), reverb and the output.
void frame_tail(const BatchSetup& b, uint32_t i, SpuShadowFrame* snap, VoiceSums s, bool step_noise) {
  // The frame uses the levels from before this frame's sweep step. frame_tails_run keeps the same
  // order.
  const int32_t main_l = spu_volume_current(spu_reg(SPU_MAIN_VOL_L), g_spu.main_sweep[0]);
  const int32_t main_r = spu_volume_current(spu_reg(SPU_MAIN_VOL_R), g_spu.main_sweep[1]);
  spu_volume_sweep_step(&g_spu.main_sweep[0], spu_reg(SPU_MAIN_VOL_L));
  spu_volume_sweep_step(&g_spu.main_sweep[1], spu_reg(SPU_MAIN_VOL_R));
  if (snap) {
    snap->main_l = int16_t(main_l / 2);
    snap->main_r = int16_t(main_r / 2);
    snap->enabled = 1;
  }
  g_dry_batch[2 * i] = clamp16(s.dry_l);
  g_dry_batch[2 * i + 1] = clamp16(s.dry_r);

  int16_t cd_l = 0, cd_r = 0;
  // The pop comes first in the condition, so a CD frame is consumed even with CD audio switched
  // off. An underflow counts only with control bit 0 set and once something has been pushed.
  if (!cdda_ring_pop(&cd_l, &cd_r) && (b.ctrl & 1) && cdda_ring_ever_pushed()) cdda_ring_count_underflow();
  const int32_t cd_mix_l = (b.cd_vol_l * cd_l) >> 15;
  const int32_t cd_mix_r = (b.cd_vol_r * cd_r) >> 15;
  int32_t rev_l = s.rev_l, rev_r = s.rev_r;
  // CD audio reaches the reverb only with both control bits 0 and 2 set.
  if ((b.ctrl & 5) == 5) {
    rev_l += cd_mix_l;
    rev_r += cd_mix_r;
  }

  // Four 0x400-byte rings lie one after the other from address 0: CD left, CD right, voice 1,
  // voice 3. They share one position, which wraps from 0x3FE to 0.
  const uint32_t p = g_spu.capture_pos;
  const uint16_t captures[4] = {uint16_t(cd_l), uint16_t(cd_r), uint16_t(clamp16(s.cap1)), uint16_t(clamp16(s.cap3))};
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t a = p + 0x400 * k;
    if (b.irq_possible) spu_irq_check(a, a + 1);
    store16(a, captures[k]);
  }
  g_spu.capture_pos = (p + 2) & 0x3FF;
  if (step_noise) spu_noise_step();

  int32_t reverb_l, reverb_r;
  // Reverb runs at half rate. A phase-0 frame stores its input and repeats the last reverb output;
  // a phase-1 frame runs a step on the average of the pair and plays the midpoint of old and new
  // output. Going from 100 to 200, the phase-1 frame plays 150 and the next frame 200.
  if (!g_spu.reverb_phase) {
    g_spu.rev_in_l = rev_l;
    g_spu.rev_in_r = rev_r;
    reverb_l = g_spu.rev_out_l;
    reverb_r = g_spu.rev_out_r;
    g_spu.reverb_phase = 1;
  } else {
    const int32_t old_l = g_spu.rev_out_l, old_r = g_spu.rev_out_r;
    // The sum is taken in 64 bits so that two large inputs cannot overflow before they are halved
    // and clamped.
    spu_reverb(clamp16(int32_t((int64_t(rev_l) + g_spu.rev_in_l) >> 1)),
               clamp16(int32_t((int64_t(rev_r) + g_spu.rev_in_r) >> 1)), (b.ctrl >> 7) & 1);
    reverb_l = (old_l + g_spu.rev_out_l) >> 1;
    reverb_r = (old_r + g_spu.rev_out_r) >> 1;
    g_spu.reverb_phase = 0;
  }

  // The dry sum goes in unclamped and apply_main clamps only the finished mix, so a dry 40000 with
  // a reverb of -10000 still gives 30000.
  int32_t out_l = reverb_l + s.dry_l, out_r = reverb_r + s.dry_r;
  if (b.ctrl & 1) {
    out_l += cd_mix_l;
    out_r += cd_mix_r;
  }
  out_l = apply_main(out_l, main_l);
  out_r = apply_main(out_r, main_r);
  // Left goes in the low half, right in the high half. The casts to 16 bits keep a negative left
  // value from spreading its sign into the right half.
  g_out_batch[i] = uint32_t(uint16_t(out_l)) | (uint32_t(uint16_t(out_r)) << 16);
}

// One whole frame, voices in order: the order that interrupt checks need.
void render_frame(const BatchSetup& b, uint32_t i) {
  SpuShadowFrame* snap = b.shadow ? spu_shadow_frame(i) : nullptr;
  // A disabled SPU puts out silence and skips frame_tail, so CD frames are not consumed and
  // capture, noise, reverb and the main sweeps stand still.
  if (!b.enabled) {
    g_out_batch[i] = 0;
    g_dry_batch[2 * i] = g_dry_batch[2 * i + 1] = 0;
    return;
  }
  VoiceSums s{};
  if (b.any_active) {
    // Voice sweeps step before any voice is mixed, so a voice is heard at its volume after the
    // step, unlike the main volumes. With no voice active they do not step at all.
    for (int v = 0; v < b.voices; ++v) {
      const uint16_t left = spu_voice_reg(v, 0), right = spu_voice_reg(v, 1);
      if (left & 0x8000) spu_volume_sweep_step(&g_spu.vol_sweep[v][0], left);
      if (right & 0x8000) spu_volume_sweep_step(&g_spu.vol_sweep[v][1], right);
    }
    for (int v = 0; v < b.voices; ++v) {
      SpuShadowVoice* vsnap = snap ? &snap->voices[v] : nullptr;
      const int32_t e = spu_voice_step(v, vsnap);
      if (v == 1) s.cap1 = e;
      if (v == 3) s.cap3 = e;
      const int32_t vol_l = spu_volume_current(spu_voice_reg(v, 0), g_spu.vol_sweep[v][0]);
      const int32_t vol_r = spu_volume_current(spu_voice_reg(v, 1), g_spu.vol_sweep[v][1]);
      if (vsnap && vsnap->valid) {
        vsnap->vol_l = int16_t(vol_l / 2);
        vsnap->vol_r = int16_t(vol_r / 2);
      }
      // Leaves only after the voice has stepped and its capture value is taken; a zero sample adds
      // nothing to the sums.
      if (e == 0) continue;
      // Volumes are 1.15 fixed point: volume 0x4000 with sample 1000 gives 500.
      const int32_t l = (vol_l * e) >> 15;
      const int32_t r = (vol_r * e) >> 15;
      s.dry_l += l;
      s.dry_r += r;
      // Voices 24 and up have no bit in the register pair, so bit 1 of their repl_mode decides.
      const bool to_reverb = v < 24 ? ((b.eon >> v) & 1) != 0 : (g_spu.repl_mode[v - 24] & 2) != 0;
      if (to_reverb) {
        s.rev_l += l;
        s.rev_r += r;
      }
    }
  }
  frame_tail(b, i, snap, s, true);
}

// Voice-major rendering: each voice runs through the whole batch, then the
// frames are finished in order. Voices are independent of each other within a
// frame, so this gives the frame-by-frame result as long as nothing that
// depends on the order happens: no interrupt can be raised (checked once, as
// the control word and the flag hold for the batch), and no voice reads a block
// that capture or reverb write during the batch (a voice that would is caught
// at its fetch; the batch is then put back and rendered frame by frame). Loop
// events are collected and recorded in frame order.
struct FastBuffers {
  // Stereo arrays interleave left and right, so frame i is at 2 * i and 2 * i + 1. The block is
  // allocated at the first voice-major batch and reused for later ones.
  int32_t dry[kBatch * 2], rev[kBatch * 2], cap1[kBatch], cap3[kBatch];
  int16_t noise[kBatch];
  int16_t cd[kBatch * 2];
  int32_t main[kBatch * 2];
  // A step takes two values and comes once every two frames, so 2048 frames need at most 1024
  // steps and 2048 values.
  int32_t rev_step_in[kBatch + 2], rev_step_out[kBatch + 2];
  SpuShadowFrame* snaps[kBatch];
  std::vector<SpuPendingEvent> events;
  SpuState saved;
};
FastBuffers* g_fast = nullptr;

// frame_tail over a whole voice-major batch, stage by stage. It gives the same
// result because nothing in it can change what another stage reads: no
// interrupt can be raised, no register is written, capture stays below 0x1000
// and the reverb work area starts at or above it.
void frame_tails_run(const BatchSetup& b, uint32_t n, FastBuffers& f) {
  // Main volumes before their sweep step.
  const uint16_t main_reg_l = spu_reg(SPU_MAIN_VOL_L), main_reg_r = spu_reg(SPU_MAIN_VOL_R);
  // Either side sweeping makes the volumes change from frame to frame; with bit 15 clear on both,
  // one pair of values serves the whole batch.
  if ((main_reg_l | main_reg_r) & 0x8000) {
    for (uint32_t i = 0; i < n; ++i) {
      f.main[2 * i] = spu_volume_current(main_reg_l, g_spu.main_sweep[0]);
      f.main[2 * i + 1] = spu_volume_current(main_reg_r, g_spu.main_sweep[1]);
      spu_volume_sweep_step(&g_spu.main_sweep[0], main_reg_l);
      spu_volume_sweep_step(&g_spu.main_sweep[1], main_reg_r);
    }
  } else {
    const int32_t l = spu_volume_current(main_reg_l, g_spu.main_sweep[0]);
    const int32_t r = spu_volume_current(main_reg_r, g_spu.main_sweep[1]);
    for (uint32_t i = 0; i < n; ++i) {
      f.main[2 * i] = l;
      f.main[2 * i + 1] = r;
    }
  }
  // CD audio: consumed every frame, heard or not.
  const uint32_t got = cdda_ring_pop_frames(f.cd, n);
  if (got < n) {
    // The buffer still holds an earlier batch, so the frames the ring could not supply must be
    // cleared or old sound would be mixed and captured again.
    std::memset(f.cd + 2 * got, 0, sizeof(int16_t) * 2 * (n - got));
    if ((b.ctrl & 1) && cdda_ring_ever_pushed()) cdda_ring_count_underflow(n - got);
  }
  const bool cd_to_reverb = (b.ctrl & 5) == 5;
  // Dry sums, reverb inputs (the voices' part plus CD audio where it goes there) and capture.
  uint32_t p = g_spu.capture_pos;
  for (uint32_t i = 0; i < n; ++i) {
    g_dry_batch[2 * i] = clamp16(f.dry[2 * i]);
    g_dry_batch[2 * i + 1] = clamp16(f.dry[2 * i + 1]);
    const int16_t cd_l = f.cd[2 * i], cd_r = f.cd[2 * i + 1];
    if (cd_to_reverb) {
      f.rev[2 * i] += (b.cd_vol_l * cd_l) >> 15;
      f.rev[2 * i + 1] += (b.cd_vol_r * cd_r) >> 15;
    }
    store16(p, uint16_t(cd_l));
    store16(p + 0x400, uint16_t(cd_r));
    store16(p + 0x800, uint16_t(clamp16(f.cap1[i])));
    store16(p + 0xC00, uint16_t(clamp16(f.cap3[i])));
    p = (p + 2) & 0x3FF;
  }
  g_spu.capture_pos = p;
  // Reverb at half rate: a frame with the phase clear stores its input, the
  // next one runs a step on the average of the two.
  const uint32_t phase0 = g_spu.reverb_phase ? 1 : 0;
  // Starts from the input held over from the previous batch, so a pair split between two batches
  // is still averaged.
  int32_t held_l = g_spu.rev_in_l, held_r = g_spu.rev_in_r;
  uint32_t steps = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (((i + phase0) & 1) == 0) {
      held_l = f.rev[2 * i];
      held_r = f.rev[2 * i + 1];
    } else {
      f.rev_step_in[2 * steps] = clamp16(int32_t((int64_t(f.rev[2 * i]) + held_l) >> 1));
      f.rev_step_in[2 * steps + 1] = clamp16(int32_t((int64_t(f.rev[2 * i + 1]) + held_r) >> 1));
      ++steps;
    }
  }
  // Read before spu_reverb_run, so that the first frames play and interpolate from the previous
  // batch's last output.
  int32_t prev_l = g_spu.rev_out_l, prev_r = g_spu.rev_out_r;
  spu_reverb_run(f.rev_step_in, f.rev_step_out, steps, (b.ctrl >> 7) & 1);
  g_spu.rev_in_l = held_l;
  g_spu.rev_in_r = held_r;
  g_spu.reverb_phase = uint8_t((phase0 + n) & 1);
  // The output.
  const bool cd_heard = (b.ctrl & 1) != 0;
  // Counts the reverb steps used so far; it must advance on the same frames that filled
  // rev_step_in above.
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t reverb_l = prev_l, reverb_r = prev_r;
    if ((i + phase0) & 1) {
      const int32_t new_l = f.rev_step_out[2 * k], new_r = f.rev_step_out[2 * k + 1];
      ++k;
      reverb_l = (prev_l + new_l) >> 1;
      reverb_r = (prev_r + new_r) >> 1;
      prev_l = new_l;
      prev_r = new_r;
    }
    int32_t out_l = reverb_l + f.dry[2 * i], out_r = reverb_r + f.dry[2 * i + 1];
    if (cd_heard) {
      out_l += (b.cd_vol_l * f.cd[2 * i]) >> 15;
      out_r += (b.cd_vol_r * f.cd[2 * i + 1]) >> 15;
    }
    out_l = apply_main(out_l, f.main[2 * i]);
    out_r = apply_main(out_r, f.main[2 * i + 1]);
    g_out_batch[i] = uint32_t(uint16_t(out_l)) | (uint32_t(uint16_t(out_r)) << 16);
  }
}

// The caller must have made sure that the SPU is enabled, a voice is active and no interrupt is
// possible. False means the state is put back and the caller must render the same n frames another
// way.
bool render_batch_voice_major(const BatchSetup& b, uint32_t n) {
  if (!g_fast) g_fast = new FastBuffers();
  FastBuffers& f = *g_fast;
  f.saved = g_spu;
  f.events.clear();
  // Voices add into these sums, and the capture buffers must read as silence where voices 1 and 3
  // write nothing.
  std::memset(f.dry, 0, sizeof(int32_t) * 2 * n);
  std::memset(f.rev, 0, sizeof(int32_t) * 2 * n);
  std::memset(f.cap1, 0, sizeof(int32_t) * n);
  std::memset(f.cap3, 0, sizeof(int32_t) * n);
  for (uint32_t i = 0; i < n; ++i) {
    // Each frame's noise value is taken before the step, as in frame order, where the voices run
    // before spu_noise_step. The whole batch is stepped here, so frame_tail is later told not to
    // step again.
    f.noise[i] = static_cast<int16_t>(g_spu.noise_lfsr);
    spu_noise_step();
  }
  if (b.shadow) {
    for (uint32_t i = 0; i < n; ++i) f.snaps[i] = spu_shadow_frame(i);
  }
  // Voices take turns over slices of the batch short enough that the sums stay in the first-level cache.
  constexpr uint32_t kSlice = 256;
  // 600 frames are split into slices of 256, 256 and 88. A voice's state carries over in g_spu
  // from one slice to the next.
  for (uint32_t first = 0; first < n; first += kSlice) {
    SpuVoiceBatch vb;
    vb.first = first;
    vb.n = std::min(kSlice, n - first);
    vb.noise = f.noise + first;
    vb.dry = f.dry + 2 * first;
    vb.rev = f.rev + 2 * first;
    vb.snaps = b.shadow ? f.snaps + first : nullptr;
    vb.eon = b.eon;
    vb.safe_lo = 0x1000;  // capture writes 0x0000..0x0FFF
    // With control bit 7 set, reverb writes from its base address upwards, so voices may fetch
    // only below it: a base register of 0xE000 gives 0x70000. Otherwise the limit is the end of
    // sound RAM.
    vb.safe_hi = (b.ctrl & 0x80) ? uint32_t(spu_reg(SPU_MBASE)) * 8 : 0x80000;
    vb.events = &f.events;
    for (int v = 0; v < b.voices; ++v) {
      vb.cap = v == 1 ? f.cap1 + first : v == 3 ? f.cap3 + first : nullptr;
      if (!spu_voice_render(v, vb)) {
        // Restoring g_spu is enough: CD frames, capture, reverb and recorded events are touched
        // only after all voices have succeeded. Shadow snapshots are started afresh.
        g_spu = f.saved;
        if (b.shadow) spu_shadow_batch_begin();
        return false;
      }
    }
  }
  // Voices sent to reverb are added to the dry sum here, once, instead of sample by sample. This
  // must come before the frame tails mix CD audio into f.rev, or that audio would be heard twice.
  for (uint32_t i = 0; i < 2 * n; ++i) f.dry[i] += f.rev[i];
  // Events arrive voice by voice within a slice. The sort must be stable so that events of the
  // same frame stay in voice order, as render_frame records them.
  std::stable_sort(f.events.begin(), f.events.end(),
                   [](const SpuPendingEvent& x, const SpuPendingEvent& y) { return x.frame < y.frame; });
  for (const SpuPendingEvent& e : f.events) spu_event_voice(e.kind, e.v, e.addr);
  const uint32_t work_base = uint32_t(spu_reg(SPU_MBASE)) * 8;
  // The staged version fills no snapshots, and it would go wrong if reverb worked inside the
  // capture area. In either case the tails are finished one frame at a time.
  if (!b.shadow && work_base >= 0x1000) {
    frame_tails_run(b, n, f);
    return true;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const VoiceSums s{f.dry[2 * i], f.dry[2 * i + 1], f.rev[2 * i], f.rev[2 * i + 1], f.cap1[i], f.cap3[i]};
    frame_tail(b, i, b.shadow ? f.snaps[i] : nullptr, s, false);
  }
  return true;
}

// n must not exceed kBatch, the size of the batch arrays. Statistics, the shadow and the audio
// taps see every batch; only the final append depends on wanted.
void render_batch(uint32_t n, bool wanted) {
  BatchSetup b;
  b.ctrl = spu_reg(SPU_CTRL);
  b.eon = spu_reg(SPU_EON_LO) | (uint32_t(spu_reg(SPU_EON_HI)) << 16);
  b.cd_vol_l = static_cast<int16_t>(spu_reg(SPU_CD_VOL_L));
  b.cd_vol_r = static_cast<int16_t>(spu_reg(SPU_CD_VOL_R));
  b.voices = g_spu.repl_flag ? 48 : 24;
  b.enabled = (b.ctrl & 0x8000) != 0;
  b.any_active = false;
  b.shadow = spu_shadow_enabled() != 0;
  if (b.shadow) spu_shadow_batch_begin();
  if (b.enabled) {
    for (int v = 0; v < b.voices && !b.any_active; ++v) b.any_active = g_spu.voices[v].active != 0;
  }
  // The quiet path (no voice active) is the full path with the voice work skipped.
  b.irq_possible = (b.ctrl & 0x40) && !g_spu.irq_flag;
  // The fast path is tried last in the condition. If it is ruled out or returns false, the loop
  // renders the batch from the same starting state.
  if (!(b.enabled && b.any_active && !b.irq_possible && render_batch_voice_major(b, n))) {
    for (uint32_t i = 0; i < n; ++i) render_frame(b, i);
  }

  int32_t peak = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t l = static_cast<int16_t>(g_out_batch[i] & 0xFFFF);
    const int32_t r = static_cast<int16_t>(g_out_batch[i] >> 16);
    if (l || r) g_nonzero_frames += 1;
    // Computed in 32 bits, so a sample of -32768 counts as a peak of 32768.
    const int32_t m = std::max(std::abs(l), std::abs(r));
    if (m > peak) peak = m;
  }
  g_render_frames += n;
  g_last_peak = peak;
  if (peak > g_peak) g_peak = peak;
  spu_shadow(g_out_batch, n);
  audio_tap_count(0, reinterpret_cast<const int16_t*>(g_out_batch), n);
  audio_tap_count(3, g_dry_batch, n);
  if (wanted) spu_output_append(g_out_batch, n);
}

}  // namespace

// Compares in 8-byte units over the inclusive range a to b, so an access that crosses a unit
// boundary checks both. Units wrap with sound RAM: 0x80001 >> 3 is 0x10000, which matches target
// 0. Once the flag is set nothing more is raised until a control write with bit 6 clear resets it.
void spu_irq_check(uint32_t a, uint32_t b) {
  const uint16_t ctrl = spu_reg(SPU_CTRL);
  if (!(ctrl & 0x40) || g_spu.irq_flag) return;
  const uint16_t target = spu_reg(SPU_IRQ_ADDR);
  for (uint32_t u = a >> 3; u <= (b >> 3); ++u) {
    if ((u & 0xFFFF) != target) continue;
    g_spu.irq_flag = 1;
    irq_raise(IRQ_SPU, u * 8);
    spu_event(5, 0xFF, 0, (u * 8) & 0x7FFF8, 0, 0, 0, 0);
    return;
  }
}

void spu_event(uint8_t kind, uint8_t v, uint16_t pitch, uint32_t addr, uint16_t adsr_lo, uint16_t adsr_hi,
               uint16_t vol_l, uint16_t vol_r) {
  if (!g_events) {
    g_events = static_cast<SpuEventRecord*>(std::calloc(kEventSlots, sizeof(SpuEventRecord)));
    // Without memory the event is dropped and the totals stay as they were; the next event tries
    // the allocation again.
    if (!g_events) return;
  }
  SpuEventRecord& rec = g_events[g_event_count & (kEventSlots - 1)];
  rec = SpuEventRecord{};
  rec.seq = g_event_seq;
  rec.frame = static_cast<uint32_t>(g_frame_counter);
  rec.kind = kind;
  rec.v = v;
  rec.pitch = pitch;
  rec.addr = addr;
  rec.adsr_lo = adsr_lo;
  rec.adsr_hi = adsr_hi;
  rec.vol_l = vol_l;
  rec.vol_r = vol_r;
  g_event_count += 1;
  g_event_seq += 1;
}

void spu_event_voice(uint8_t kind, int v, uint32_t addr) {
  spu_event(kind, uint8_t(v), spu_voice_reg(v, 2), addr, spu_voice_reg(v, 4), spu_voice_reg(v, 5), spu_voice_reg(v, 0),
            spu_voice_reg(v, 1));
}

uint64_t spu_event_ring_get() {
  return g_event_seq;
}

// Copies the latest events, oldest first, and returns how many. With 10 recorded and 3 asked for,
// slots 7, 8 and 9 are copied. The number is limited to what was recorded and to what the ring
// holds.
uint32_t spu_event_ring_copy(SpuEventRecord* destination, uint32_t count) {
  if (!destination || count == 0) return 0;
  uint64_t n = count;
  if (n > g_event_seq) n = g_event_seq;
  if (n > kEventSlots) n = kEventSlots;
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t slot = uint32_t(g_event_count - n + i) & (kEventSlots - 1);
    destination[i] = g_events ? g_events[slot] : SpuEventRecord{};
  }
  return uint32_t(n);
}

void spu_event_ring_reset() {
  g_event_count = 0;
  g_event_seq = 0;
  if (g_events) std::memset(g_events, 0, size_t(kEventSlots) * sizeof(SpuEventRecord));
}

uint32_t spu_read(uint32_t address) {
  spu_tick();
  const uint32_t a = address & 0x1FFFFFFF;
  if (a < 0x1F801C00u || a > 0x1F801E5Fu) return 0;
  const uint32_t off = (a - 0x1F801C00u) & ~1u;
  // Current voice volumes take four bytes per voice: offset 0x206 is voice 1, right side.
  if (off >= 0x200) {
    const int v = int((off - 0x200) >> 2), s = int((off >> 1) & 1);
    return current_volume_read(spu_voice_reg(v, s), g_spu.vol_sweep[v][s]);
  }
  // Voice registers take 16 bytes per voice: offset 0x1A is voice 1, register 5. A sweeping volume
  // answers its present level and register 6 the live envelope, not the value last written.
  if (off < 0x180) {
    const int v = int(off >> 4), r = int((off >> 1) & 7);
    if (r == 0 || r == 1) {
      const uint16_t reg = spu_reg(off);
      return (reg & 0x8000) ? uint16_t(g_spu.vol_sweep[v][r].level) : reg;
    }
    if (r == 6) return uint16_t(g_spu.voices[v].env);
    return spu_reg(off);
  }
  switch (off) {
    case SPU_MAIN_VOL_L:
    case SPU_MAIN_VOL_R: {
      const uint16_t reg = spu_reg(off);
      return (reg & 0x8000) ? uint16_t(g_spu.main_sweep[(off >> 1) & 1].level) : reg;
    }
    case SPU_ENDX_LO:
      return g_spu.endx & 0xFFFF;
    case SPU_ENDX_HI:
      return (g_spu.endx >> 16) & 0xFF;
    case SPU_STATUS:
      return status_read();
    case SPU_CUR_MAIN_L:
    case SPU_CUR_MAIN_R: {
      const int s = off == SPU_CUR_MAIN_L ? 0 : 1;
      return current_volume_read(spu_reg(SPU_MAIN_VOL_L + 2 * s), g_spu.main_sweep[s]);
    }
    default:
      return spu_reg(off);
  }
}

void spu_write(uint32_t address, uint32_t value32) {
  spu_tick();
  const uint32_t a = address & 0x1FFFFFFF;
  const uint16_t value = uint16_t(value32);
  audio_event_record(1, address, value);
  if (a < 0x1F801C00u || a >= 0x1F801E00u) return;
  const uint32_t off = (a - 0x1F801C00u) & ~1u;
  // Stored before the cases below run, because the interrupt checks for the address and control
  // registers must compare against the new values.
  g_spu.regs[off >> 1] = value;
  if (off < 0x180) {
    const int v = int(off >> 4), r = int((off >> 1) & 7);
    if (r == 0 || r == 1) volume_write(value, g_spu.vol_sweep[v][r]);
    // The loop address is in 8-byte units but is cut down to a 16-byte block: 3 * 8 = 0x18 becomes
    // 0x10.
    if (r == 7) g_spu.voices[v].loop_addr = int32_t((uint32_t(value) * 8) & 0x7FFF0);
    return;
  }
  switch (off) {
    case SPU_MAIN_VOL_L:
    case SPU_MAIN_VOL_R:
      volume_write(value, g_spu.main_sweep[(off >> 1) & 1]);
      break;
    case SPU_KON_LO:
      // The shadow keeps the other half and serves status reports. Keying acts on the bits of this
      // write alone, so writing the same bit again keys the voice again.
      g_spu.kon_shadow = (g_spu.kon_shadow & 0xFFFF0000u) | value;
      key_bits(value, 0, spu_key_on);
      break;
    case SPU_KON_HI:
      g_spu.kon_shadow = (g_spu.kon_shadow & 0xFFFFu) | (uint32_t(value) << 16);
      key_bits(value, 16, spu_key_on);
      break;
    case SPU_KOFF_LO:
      g_spu.koff_shadow = (g_spu.koff_shadow & 0xFFFF0000u) | value;
      key_bits(value, 0, spu_key_off);
      break;
    case SPU_KOFF_HI:
      g_spu.koff_shadow = (g_spu.koff_shadow & 0xFFFFu) | (uint32_t(value) << 16);
      key_bits(value, 16, spu_key_off);
      break;
    case SPU_MBASE:
      g_spu.reverb_cur = uint32_t(value) * 8;
      break;
    case SPU_IRQ_ADDR:
      // A new interrupt address that already matches the transfer position raises the interrupt at
      // once, without waiting for a transfer. Enabling bit 6 in the control register does the
      // same.
      spu_irq_check(g_spu.transfer_addr, g_spu.transfer_addr + 1);
      break;
    case SPU_TRANSFER_ADDR:
      g_spu.transfer_addr = uint32_t(value) * 8;
      spu_irq_check(g_spu.transfer_addr, g_spu.transfer_addr);
      break;
    case SPU_TRANSFER_DATA:
      port_write(value);
      break;
    case SPU_CTRL:
      // Clearing bit 6 is how a program acknowledges the interrupt: it drops the flag and lets a
      // later match raise it again.
      if (!(value & 0x40)) {
        g_spu.irq_flag = 0;
      } else {
        spu_irq_check(g_spu.transfer_addr, g_spu.transfer_addr + 1);
      }
      break;
    default:
      break;
  }
}

uint32_t spu_dma_write(uint32_t word) {
  spu_tick();
  const uint32_t a = g_spu.transfer_addr;
  spu_irq_check(a, a + 3);
  // Port writes move the address by 2, so a word can start at 0x7FFFE and run past the end. Such a
  // word is not stored, but the address still advances and wraps to 2.
  if (a + 3 <= 0x7FFFF) {
    store16(a, uint16_t(word));
    store16(a + 2, uint16_t(word >> 16));
  }
  g_spu.transfer_addr = (a + 4) & 0x7FFFF;
  return g_spu.transfer_addr;
}

uint32_t spu_dma_read() {
  spu_tick();
  const uint32_t a = g_spu.transfer_addr;
  spu_irq_check(a, a + 3);
  uint32_t w = 0;
  // A word that would run past the end of sound RAM reads as 0.
  if (a + 3 <= 0x7FFFF) std::memcpy(&w, g_spu_ram + a, 4);
  g_spu.transfer_addr = (a + 4) & 0x7FFFF;
  return w;
}

uint16_t spu_get_ctrl() {
  return spu_reg(SPU_CTRL);
}

uint8_t* spu_ram() {
  return g_spu_ram;
}
uint32_t spu_ram_size() {
  return SPU_RAM_SIZE;
}

// Does not catch up first, so it shows sound RAM as of the last rendered frame or transfer. The
// address test also keeps the subtraction below from wrapping.
uint32_t spu_read_ram(uint32_t address, void* destination, uint32_t length) {
  if (address > 0x7FFFF || !destination) return 0;
  const uint32_t n = std::min(length, SPU_RAM_SIZE - address);
  std::memcpy(destination, g_spu_ram + address, n);
  return n;
}

SpuStats spu_stats() {
  SpuStats s;
  s.render_frames = g_render_frames;
  s.nonzero_frames = g_nonzero_frames;
  s.last_peak = g_last_peak;
  s.peak = g_peak;
  s.key_on_count = g_spu.key_on_count;
  s.endx = g_spu.endx;
  return s;
}

namespace {
// Covers voices 0-23 only; the additional voices used with repl_flag are left out.
uint32_t active_mask24() {
  uint32_t m = 0;
  for (int v = 0; v < 24; ++v) {
    if (g_spu.voices[v].active) m |= 1u << v;
  }
  return m;
}
uint32_t reg_pair(uint32_t lo) {
  return spu_reg(lo) | (uint32_t(spu_reg(lo + 2)) << 16);
}
}  // namespace

void spu_get_summary(SpuSummary* out) {
  if (!out) return;
  *out = SpuSummary{};
  out->ctrl = spu_reg(SPU_CTRL);
  out->active_mask = active_mask24();
  // Halved to bring the mixer's doubled level back to the scale of the volume register.
  out->main_l = int16_t(spu_volume_current(spu_reg(SPU_MAIN_VOL_L), g_spu.main_sweep[0]) >> 1);
  out->main_r = int16_t(spu_volume_current(spu_reg(SPU_MAIN_VOL_R), g_spu.main_sweep[1]) >> 1);
  out->cd_l = int16_t(spu_reg(SPU_CD_VOL_L));
  out->cd_r = int16_t(spu_reg(SPU_CD_VOL_R));
  out->key_on_count = g_spu.key_on_count;
  out->render_frames = g_render_frames;
  out->nonzero_frames = g_nonzero_frames;
  out->last_peak = g_last_peak;
  out->peak = g_peak;
  const CddaRingFigures cd = cdda_ring_figures();
  out->cd_frames = cd.frames;
  out->cd_push_frames = cd.push_frames;
  out->cd_overflow_frames = cd.overflow_frames;
  out->cd_underflow_frames = cd.underflow_frames;
}

void spu_get_status(SpuStatus* out) {
  if (!out) return;
  *out = SpuStatus{};
  out->ctrl = spu_reg(SPU_CTRL);
  out->main_vol_l = spu_reg(SPU_MAIN_VOL_L);
  out->main_vol_r = spu_reg(SPU_MAIN_VOL_R);
  out->kon = g_spu.kon_shadow & 0xFFFFFF;
  out->koff = g_spu.koff_shadow & 0xFFFFFF;
  out->pmon = reg_pair(SPU_PMON_LO);
  out->non = reg_pair(SPU_NON_LO);
  out->eon = reg_pair(SPU_EON_LO);
  out->endx = g_spu.endx & 0xFFFFFF;
  out->active_mask = active_mask24();
  out->irq_flag = g_spu.irq_flag;
  out->reverb_on = (spu_reg(SPU_CTRL) >> 7) & 1;
  out->reverb_mbase = uint32_t(spu_reg(SPU_MBASE)) * 8;
  out->irq_addr = uint32_t(spu_reg(SPU_IRQ_ADDR)) * 8;
  out->reverb_cur = g_spu.reverb_cur;
  out->capture_pos = g_spu.capture_pos;
  out->noise_lfsr = g_spu.noise_lfsr;
  for (int v = 0; v < 24; ++v) {
    if (spu_voice_reg(v, 0) & 0x8000) out->sweep_l_mask |= 1u << v;
    if (spu_voice_reg(v, 1) & 0x8000) out->sweep_r_mask |= 1u << v;
  }
  out->sweep_main = ((spu_reg(SPU_MAIN_VOL_L) >> 15) & 1) | (((spu_reg(SPU_MAIN_VOL_R) >> 15) & 1) << 1);
}

void spu_get_voices(uint32_t v, SpuVoiceSnapshot* out) {
  if (!out) return;
  *out = SpuVoiceSnapshot{};
  // A bad voice number leaves the caller with an all-zero snapshot.
  if (v > 23) return;
  const SpuVoice& voice = g_spu.voices[v];
  out->active = voice.active;
  out->vol_l = spu_voice_reg(int(v), 0);
  out->vol_r = spu_voice_reg(int(v), 1);
  out->pitch = spu_voice_reg(int(v), 2);
  out->start = spu_voice_reg(int(v), 3);
  out->adsr_lo = spu_voice_reg(int(v), 4);
  out->adsr_hi = spu_voice_reg(int(v), 5);
  out->loop = spu_voice_reg(int(v), 7);
  out->cur_addr = uint32_t(voice.cur_addr);
  out->repeat_addr = uint32_t(voice.loop_addr);
  out->flags = voice.block_flags;
  out->sample_idx = uint8_t(voice.sample_idx);
  out->phase = uint16_t(voice.counter);
  out->env = uint16_t(voice.env);
  out->env_phase = voice.env_phase;
  out->vol_cur_l = spu_volume_current(out->vol_l, g_spu.vol_sweep[v][0]);
  out->vol_cur_r = spu_volume_current(out->vol_r, g_spu.vol_sweep[v][1]);
}

void spu_set_tick_gate(int (*predicate)()) {
  g_tick_gate = predicate;
}

// The next spu_tick takes its own cycle as the starting point, so the time before it renders
// nothing.
void spu_catchup_reset() {
  g_base_valid = 0;
  g_busy = 0;
}

// Places the base so that residual cycles of a frame count as already elapsed, the reverse of
// spu_catchup_residual. If the clock is still below residual, the base is the present cycle, as
// the subtraction would wrap.
void spu_catchup_rebase(uint32_t residual) {
  const uint64_t now = cycle_now();
  g_tick_base = now < residual ? now : now - residual;
  g_base_valid = 1;
}

// Cycles into the unfinished frame: 2000 cycles past the base give 2000 % 768 = 464.
uint32_t spu_catchup_residual() {
  if (!g_base_valid) return 0;
  const uint64_t now = cycle_now();
  return now > g_tick_base ? uint32_t((now - g_tick_base) % kFrameCycles) : 0;
}

void spu_tick() {
  const uint64_t now = cycle_now();
  if (!g_base_valid) {
    g_tick_base = now;
    g_base_valid = 1;
  } else if (now < g_tick_base) {
    g_tick_base = now;
    return;
  }
  const uint64_t elapsed = now - g_tick_base;
  // g_busy stops a register access made during rendering from starting a second render over the
  // same batch arrays.
  if (elapsed < kFrameCycles || g_busy) return;
  g_busy = 1;
  uint64_t n = elapsed / kFrameCycles;
  // Only whole frames are taken off: 2000 elapsed cycles render 2 frames and leave 464 for the
  // next call.
  g_tick_base += kFrameCycles * n;
  const bool wanted = !g_tick_gate || g_tick_gate() == 0;
  // 5000 due frames run as batches of 2048, 2048 and 904. The gate was asked once, so its answer
  // holds for all of them.
  while (n > 0) {
    const uint32_t batch = n > kBatch ? kBatch : uint32_t(n);
    render_batch(batch, wanted);
    n -= batch;
  }
  g_busy = 0;
}

void spu_reset() {
  spu_banks_release();
  std::memset(g_spu_ram, 0, sizeof g_spu_ram);
  std::memset(&g_spu, 0, sizeof g_spu);
  spu_event_ring_reset();
  g_render_frames = g_nonzero_frames = 0;
  g_last_peak = g_peak = 0;
  cdda_ring_reset();
  spu_shadow_init();
  // Marks the base as unset, so rendering resumes from the cycle of the first access after the
  // reset.
  g_base_valid = 0;
  g_busy = 0;
  spu_output_reset();
}
