// What surrounds the SPU core: the CD-audio ring, replacement sample banks and
// voices, the output ring and the save-state blob.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/cycles.h"
#include "core/env.h"
#include "devices/audio_out.h"
#include "core/checksum.h"
#include "devices/spu_internal.h"
#include "devices/state_blob.h"

namespace {

// ---- CD-audio ring ----
uint32_t g_cd_ring[CDDA_RING_FRAMES];
// The write index equals read plus count, modulo the ring size; the separate count tells a full
// ring from an empty one.
uint32_t g_cd_read = 0, g_cd_write = 0, g_cd_count = 0;
uint64_t g_cd_push = 0, g_cd_overflow = 0, g_cd_underflow = 0;

// ---- replacement banks 1..31 ----
struct Bank {
  uint8_t* data = nullptr;
  uint32_t length = 0;
};
// Slot 0 stays empty, because bank 0 means sound RAM to a voice.
Bank g_banks[32];

// ---- output ring ----
uint32_t g_out[SPU_OUTPUT_FRAMES];
// No write index is kept: the next free slot is read plus count. The index masks require
// SPU_OUTPUT_FRAMES to be a power of two.
uint32_t g_out_read = 0, g_out_count = 0;
uint64_t g_out_drops = 0;

// ---- float shadow switch ----
int32_t g_shadow_default = 0;
// ENV_UNREAD until spu_shadow_enabled settles it to 0 or 1.
int32_t g_shadow_switch = ENV_UNREAD;

constexpr uint32_t kVoicePart = 114;
constexpr uint32_t kCoreBlob = 3312;
// Adds 24 replacement voices of 131 bytes to the core: 16 of parameters, 1 of mode and a voice
// part of 114, so 3312 + 24 * 131 = 6456.
constexpr uint32_t kReplBlob = 6456;

// ---- blob writing ----
template <typename T>
void put(StateBlobWriter& w, const T& value) {
  w.put(&value, sizeof value);
}

// Fields go out one at a time, so struct padding never enters the blob. get_voice must read the
// same fields in the same order.
void put_voice(StateBlobWriter& w, const SpuVoice& v, const SpuSweep* sweep) {
  put(w, v.active);
  put(w, v.cur_addr);
  put(w, v.loop_addr);
  put(w, v.bank);
  put(w, v.pending_bank);
  w.put(v.samples, sizeof v.samples);
  w.put(v.history, sizeof v.history);
  put(w, v.sample_idx);
  put(w, v.counter);
  put(w, v.s1);
  put(w, v.s2);
  put(w, v.block_flags);
  put(w, v.env);
  put(w, v.env_counter);
  put(w, v.env_phase);
  for (int s = 0; s < 2; ++s) {
    put(w, sweep[s].level);
    put(w, sweep[s].counter);
  }
}

// The order is the format: spu_state_load reads it back step by step, and spu_state_digest relies
// on the registers and the 24 console voices coming first.
void write_blob(StateBlobWriter& w, const SpuState& st, uint32_t residual) {
  w.put(st.regs, sizeof st.regs);
  for (int v = 0; v < 24; ++v) put_voice(w, st.voices[v], st.vol_sweep[v]);
  put(w, st.transfer_addr);
  put(w, st.key_on_count);
  put(w, st.endx);
  put(w, st.kon_shadow);
  put(w, st.koff_shadow);
  put(w, st.irq_flag);
  put(w, st.noise_lfsr);
  put(w, st.noise_counter);
  put(w, st.reverb_cur);
  put(w, st.reverb_phase);
  put(w, st.rev_in_l);
  put(w, st.rev_in_r);
  put(w, st.rev_out_l);
  put(w, st.rev_out_r);
  put(w, st.capture_pos);
  for (int s = 0; s < 2; ++s) {
    put(w, st.main_sweep[s].level);
    put(w, st.main_sweep[s].counter);
  }
  // The flag itself is not stored; the loader infers it from the blob's size.
  if (st.repl_flag) {
    for (int r = 0; r < 24; ++r) {
      w.put(st.repl_params[r], sizeof st.repl_params[r]);
      put(w, st.repl_mode[r]);
      put_voice(w, st.voices[24 + r], st.vol_sweep[24 + r]);
    }
  }
  put(w, residual);
}

// ---- blob reading ----
struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  // Once a read falls short this stays false and later reads leave their targets alone, so the
  // loader can test it once at the end.
  bool ok = true;
  template <typename T>
  void get(T& out) {
    if (!ok || size_t(end - p) < sizeof out) {
      ok = false;
      return;
    }
    std::memcpy(&out, p, sizeof out);
    p += sizeof out;
  }
  void bytes(void* out, size_t n) {
    if (!ok || size_t(end - p) < n) {
      ok = false;
      return;
    }
    std::memcpy(out, p, n);
    p += n;
  }
};

// A voice part that would index outside sound RAM, a bank table or its own
// sample block is refused.
bool get_voice(Reader& r, SpuVoice& v, SpuSweep* sweep) {
  r.get(v.active);
  r.get(v.cur_addr);
  r.get(v.loop_addr);
  r.get(v.bank);
  r.get(v.pending_bank);
  r.bytes(v.samples, sizeof v.samples);
  r.bytes(v.history, sizeof v.history);
  r.get(v.sample_idx);
  r.get(v.counter);
  r.get(v.s1);
  r.get(v.s2);
  r.get(v.block_flags);
  r.get(v.env);
  r.get(v.env_counter);
  r.get(v.env_phase);
  for (int s = 0; s < 2; ++s) {
    r.get(sweep[s].level);
    r.get(sweep[s].counter);
  }
  // The unsigned casts also refuse negatives: bank -1 becomes 4294967295. A sample_idx of 28 is
  // valid and means the next step fetches a block. loop_addr needs no check here because
  // fetch_block masks it.
  return r.ok && uint32_t(v.bank) <= 31 && uint32_t(v.pending_bank) <= 31 && v.sample_idx >= 0 && v.sample_idx <= 28 &&
         uint32_t(v.cur_addr) <= 0x7FFFF;
}

}  // namespace

// ---- CD-audio ring ----

void cdda_ring_push(const int16_t* frames, uint32_t count) {
  // Runs before the ring changes, so this tick cannot see the new frames.
  spu_tick();
  if (!frames || count == 0) return;
  // A push larger than the ring keeps only its newest frames: 10 too many means the first 10 are
  // skipped and counted as overflow.
  if (count > CDDA_RING_FRAMES) {
    g_cd_overflow += count - CDDA_RING_FRAMES;
    frames += 2 * size_t(count - CDDA_RING_FRAMES);
    count = CDDA_RING_FRAMES;
  }
  // Room is made by dropping the oldest frames. The excess cannot exceed g_cd_count, because count
  // is at most the ring size by now.
  if (g_cd_count + count > CDDA_RING_FRAMES) {
    const uint32_t excess = g_cd_count + count - CDDA_RING_FRAMES;
    g_cd_read = (g_cd_read + excess) % CDDA_RING_FRAMES;
    g_cd_count -= excess;
    g_cd_overflow += excess;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // Without the uint16_t casts a negative left sample would sign-extend and fill the right half
    // with ones.
    g_cd_ring[g_cd_write] = uint32_t(uint16_t(frames[2 * i])) | (uint32_t(uint16_t(frames[2 * i + 1])) << 16);
    g_cd_write = g_cd_write + 1 == CDDA_RING_FRAMES ? 0 : g_cd_write + 1;
  }
  g_cd_count += count;
  g_cd_push += count;
  audio_tap_count(1, frames, count);
  audio_event_record(7, uint32_t(cycle_now()), g_cd_count);
}

void cdda_ring_reset() {
  std::memset(g_cd_ring, 0, sizeof g_cd_ring);
  g_cd_read = g_cd_write = g_cd_count = 0;
  g_cd_push = g_cd_overflow = g_cd_underflow = 0;
}

// Depends on the present fill, so nothing may be pushed or popped between this call and
// cdda_ring_save.
uint32_t cdda_ring_state_size() {
  return 4 + 4 * g_cd_count;
}

// Frames are written oldest first with the wrap undone, so no read index has to be stored.
void cdda_ring_save(uint8_t* destination) {
  std::memcpy(destination, &g_cd_count, 4);
  for (uint32_t i = 0; i < g_cd_count; ++i) {
    std::memcpy(destination + 4 + 4 * size_t(i), &g_cd_ring[(g_cd_read + i) % CDDA_RING_FRAMES], 4);
  }
}

// The size must match the stored count exactly, and a refusal leaves the ring untouched. The push,
// overflow and underflow totals are not part of the state.
int cdda_ring_load(const uint8_t* data, size_t size) {
  if (!data || size < 4) return 0;
  uint32_t count;
  std::memcpy(&count, data, 4);
  if (count > CDDA_RING_FRAMES || size != 4 + 4 * size_t(count)) return 0;
  std::memcpy(g_cd_ring, data + 4, 4 * size_t(count));
  g_cd_read = 0;
  g_cd_write = count == CDDA_RING_FRAMES ? 0 : count;
  g_cd_count = count;
  return 1;
}

CddaRingFigures cdda_ring_figures() {
  return CddaRingFigures{g_cd_count, g_cd_push, g_cd_overflow, g_cd_underflow};
}

// On an empty ring the outputs are not written and no underflow is counted; that is left to
// cdda_ring_count_underflow.
bool cdda_ring_pop(int16_t* left, int16_t* right) {
  if (g_cd_count == 0) return false;
  const uint32_t f = g_cd_ring[g_cd_read];
  *left = static_cast<int16_t>(f & 0xFFFF);
  *right = static_cast<int16_t>(f >> 16);
  g_cd_read = g_cd_read + 1 == CDDA_RING_FRAMES ? 0 : g_cd_read + 1;
  g_cd_count -= 1;
  return true;
}

// May deliver fewer than n frames; the rest of lr is left as it was.
uint32_t cdda_ring_pop_frames(int16_t* lr, uint32_t n) {
  const uint32_t got = std::min(n, g_cd_count);
  for (uint32_t i = 0; i < got; ++i) {
    const uint32_t f = g_cd_ring[g_cd_read];
    lr[2 * i] = static_cast<int16_t>(f & 0xFFFF);
    lr[2 * i + 1] = static_cast<int16_t>(f >> 16);
    g_cd_read = g_cd_read + 1 == CDDA_RING_FRAMES ? 0 : g_cd_read + 1;
  }
  g_cd_count -= got;
  return got;
}

bool cdda_ring_ever_pushed() {
  return g_cd_push != 0;
}

void cdda_ring_count_underflow(uint32_t frames) {
  g_cd_underflow += frames;
}

// ---- replacement samples ----

const uint8_t* spu_bank_data(uint32_t bank, uint32_t* length) {
  if (bank == 0 || bank > 31 || !g_banks[bank].data) {
    *length = 0;
    return nullptr;
  }
  *length = g_banks[bank].length;
  return g_banks[bank].data;
}

// Voices keep their bank numbers; with the data gone, fetch_block gives them the silent end block.
void spu_banks_release() {
  for (Bank& b : g_banks) {
    std::free(b.data);
    b = Bank{};
  }
}

// Takes a private copy, so the caller keeps its buffer. A filled bank is never replaced: the same
// bytes again answer 1, different ones 0. Lengths are whole 16-byte ADPCM blocks, up to the
// 0x80000 bytes a voice address can reach.
int spu_register_sample_bank(uint32_t bank, const uint8_t* data, uint32_t length) {
  if (length % 16 != 0 || bank < 1 || bank > 31 || !data || length == 0 || length > 0x80000) return 0;
  Bank& b = g_banks[bank];
  if (b.data) return b.length == length && std::memcmp(b.data, data, length) == 0 ? 1 : 0;
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(length));
  if (!copy) return 0;
  std::memcpy(copy, data, length);
  b.data = copy;
  b.length = length;
  return 1;
}

// Takes effect at the voice's next spu_key_on; a sound already playing keeps its bank. Bank 0
// returns the voice to sound RAM.
int spu_assign_voice_bank(uint32_t voice, uint32_t bank) {
  if (voice > 23 || bank > 31 || (bank != 0 && !g_banks[bank].data)) return 0;
  g_spu.voices[voice].pending_bank = int32_t(bank);
  return 1;
}

// Starts voice 24 + voice beside the console voice of that number. params holds eight values, of
// which 0 and 1 are the volumes, 3 the start and 7 the loop address.
int spu_replacement_key_on(uint32_t voice, uint32_t bank, const int16_t* params, uint32_t mode) {
  if (bank < 1 || bank > 31 || !g_banks[bank].data || voice > 23 || mode > 3 || !params) return 0;
  // Stays set after the sound ends, so later save states carry the replacement part.
  g_spu.repl_flag = 1;
  g_spu.repl_mode[voice] = uint8_t(mode);
  std::memcpy(g_spu.repl_params[voice], params, sizeof g_spu.repl_params[voice]);
  const int v = 24 + int(voice);
  SpuVoice& r = g_spu.voices[v];
  // Zeroing puts the envelope at level 0 in its attack phase and clears the decoder history.
  std::memset(&r, 0, sizeof r);
  r.bank = int32_t(bank);
  r.active = 1;
  // Addresses count 8-byte units and the low bit is dropped to land on a 16-byte block: 0x1235
  // becomes 0x1234 * 8 = 0x91A0.
  r.cur_addr = int32_t(uint32_t(uint16_t(params[3]) & 0xFFFE) * 8);
  r.loop_addr = int32_t(uint32_t(uint16_t(params[7]) & 0xFFFE) * 8);
  // One past the last sample, which makes the first step fetch a block.
  r.sample_idx = 28;
  for (int s = 0; s < 2; ++s) {
    // With bit 15 clear the value is a fixed volume, doubled to the level scale: 0x3FFF gives
    // 0x7FFE. With it set the value is a sweep, which carries on from the present level.
    if (!(uint16_t(params[s]) & 0x8000)) g_spu.vol_sweep[v][s].level = static_cast<int16_t>(uint16_t(params[s]) << 1);
    g_spu.vol_sweep[v][s].counter = 0;
  }
  g_spu.key_on_count += 1;
  spu_event_voice(1, v, uint32_t(r.cur_addr));
  return 1;
}

// Only starts the release, so a voice stays in the active mask until its envelope reaches 0.
// Voices that are not active are skipped by spu_key_off.
uint32_t spu_replacement_key_off(uint32_t mask) {
  for (int v = 0; v < 24; ++v) {
    if (mask & (1u << v)) spu_key_off(24 + v);
  }
  return uint32_t(spu_event_ring_get());
}

// The parameter and the live level change together, so a fixed volume applies at once, without a
// new key-on.
int spu_replacement_set_volume(uint32_t voice, int16_t left, int16_t right) {
  if (voice > 23) return 0;
  const int16_t values[2] = {left, right};
  for (int s = 0; s < 2; ++s) {
    g_spu.repl_params[voice][s] = values[s];
    SpuSweep& sw = g_spu.vol_sweep[24 + voice][s];
    if (!(uint16_t(values[s]) & 0x8000)) sw.level = static_cast<int16_t>(uint16_t(values[s]) << 1);
    sw.counter = 0;
  }
  return 1;
}

uint32_t spu_replacement_active_mask() {
  uint32_t m = 0;
  for (int v = 0; v < 24; ++v) {
    if (g_spu.voices[24 + v].active) m |= 1u << v;
  }
  return m;
}

// ---- output ring ----

void spu_output_append(const uint32_t* frames, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    // When full, the oldest frame gives way to the new one and is counted as a drop.
    if (g_out_count == SPU_OUTPUT_FRAMES) {
      g_out_read = (g_out_read + 1) & (SPU_OUTPUT_FRAMES - 1);
      g_out_drops += 1;
      g_out_count -= 1;
    }
    g_out[(g_out_read + g_out_count) & (SPU_OUTPUT_FRAMES - 1)] = frames[i];
    g_out_count += 1;
  }
}

uint32_t spu_output_available() {
  return g_out_count;
}
uint64_t spu_output_drops() {
  return g_out_drops;
}
// The drop total survives a reset.
void spu_output_reset() {
  g_out_read = 0;
  g_out_count = 0;
}

uint32_t spu_output_read(uint32_t* destination, uint32_t max) {
  const uint32_t n = std::min(max, g_out_count);
  for (uint32_t i = 0; i < n; ++i) destination[i] = g_out[(g_out_read + i) & (SPU_OUTPUT_FRAMES - 1)];
  g_out_read = (g_out_read + n) & (SPU_OUTPUT_FRAMES - 1);
  g_out_count -= n;
  return n;
}

// Consumes frames as spu_output_read does, without copying them.
void spu_output_discard(uint32_t n) {
  const uint32_t m = std::min(n, g_out_count);
  g_out_read = (g_out_read + m) & (SPU_OUTPUT_FRAMES - 1);
  g_out_count -= m;
}

// ---- save state ----

uint32_t spu_state_size() {
  // Saves end with the 4-byte residual, giving 3316 or 6460 bytes.
  return g_spu.repl_flag ? kReplBlob + 4 : kCoreBlob + 4;
}

// Blobs without the trailing residual are accepted too; they load with a residual of 0.
int spu_state_size_ok(uint32_t size) {
  return size == kCoreBlob || size == kCoreBlob + 4 || size == kReplBlob || size == kReplBlob + 4;
}

uint32_t spu_state_save_bounded(uint8_t* destination, size_t room) {
  // The tick comes first, so that the residual and the state written belong to the same moment.
  spu_tick();
  const uint32_t residual = spu_catchup_residual();
  StateBlobWriter w;
  w.cursor = destination;
  w.limit = destination ? destination + room : nullptr;
  write_blob(w, g_spu, residual);
  return residual;
}

uint32_t spu_state_save(uint8_t* destination) {
  return spu_state_save_bounded(destination, destination ? spu_state_size() : 0);
}

int spu_state_load(const uint8_t* data, size_t size) {
  // The second size test catches what the cast hides: on a 64-bit host, 2^32 + 3312 would be cut
  // to 3312 and pass.
  if (!data || !spu_state_size_ok(uint32_t(size)) || size > kReplBlob + 4) return 0;
  // Everything is read and checked on a scratch copy; the SPU changes only when all of it is sound.
  static SpuState next;
  // Starting from the live state lets fields the blob does not carry keep their present values.
  next = g_spu;
  next.repl_flag = size >= kReplBlob ? 1 : 0;
  // A core-only blob must also silence replacement voices that are playing now.
  if (!next.repl_flag) {
    std::memset(next.repl_params, 0, sizeof next.repl_params);
    std::memset(next.repl_mode, 0, sizeof next.repl_mode);
    for (int v = 24; v < SPU_VOICES; ++v) {
      next.voices[v] = SpuVoice{};
      next.vol_sweep[v][0] = next.vol_sweep[v][1] = SpuSweep{};
    }
  }
  Reader r{data, data + size};
  r.bytes(next.regs, sizeof next.regs);
  bool ok = true;
  // get_voice stands left of && so that it runs, and moves the reader on, even after an earlier
  // voice was refused.
  for (int v = 0; v < 24; ++v) ok = get_voice(r, next.voices[v], next.vol_sweep[v]) && ok;
  r.get(next.transfer_addr);
  r.get(next.key_on_count);
  r.get(next.endx);
  r.get(next.kon_shadow);
  r.get(next.koff_shadow);
  r.get(next.irq_flag);
  r.get(next.noise_lfsr);
  r.get(next.noise_counter);
  r.get(next.reverb_cur);
  r.get(next.reverb_phase);
  r.get(next.rev_in_l);
  r.get(next.rev_in_r);
  r.get(next.rev_out_l);
  r.get(next.rev_out_r);
  r.get(next.capture_pos);
  for (int s = 0; s < 2; ++s) {
    r.get(next.main_sweep[s].level);
    r.get(next.main_sweep[s].counter);
  }
  ok = ok && next.capture_pos <= 0x3FE && next.transfer_addr <= 0x7FFFF;
  if (next.repl_flag) {
    for (int k = 0; k < 24; ++k) {
      r.bytes(next.repl_params[k], sizeof next.repl_params[k]);
      r.get(next.repl_mode[k]);
      ok = get_voice(r, next.voices[24 + k], next.vol_sweep[24 + k]) && ok && next.repl_mode[k] <= 3;
    }
  }
  uint32_t residual = 0;
  if (size == kCoreBlob + 4 || size == kReplBlob + 4) {
    r.get(residual);
    // Keeps the residual within 0 to 767; 800 becomes 32.
    residual %= 768;
  }
  if (!ok || !r.ok) return 0;
  // The commit point: everything before it can still refuse. Output rendered from the old state is
  // then thrown away.
  g_spu = next;
  spu_catchup_rebase(residual);
  spu_output_reset();
  return 1;
}

// Three checksums show which part differs: the 512 register bytes, the 24 console voices (2736
// bytes), and the rest with any replacement voices and the residual. The scratch buffer never
// shrinks, so the lengths come from size. Saving also ticks the SPU.
void spu_state_digest(uint32_t out[3]) {
  static std::vector<uint8_t> scratch;
  const uint32_t size = spu_state_size();
  if (scratch.size() < size) scratch.resize(size);
  spu_state_save(scratch.data());
  out[0] = crc32(scratch.data(), 512);
  out[1] = crc32(scratch.data() + 512, 24 * kVoicePart);
  out[2] = crc32(scratch.data() + 512 + 24 * kVoicePart, size - 512 - 24 * kVoicePart);
}

// ---- float shadow switch ----

void spu_set_shadow_enabled(int32_t enabled) {
  // Sets only the fallback: forgetting the settled answer makes the next query read the
  // environment again, and a value there wins.
  g_shadow_default = enabled != 0;
  g_shadow_switch = ENV_UNREAD;
}

int32_t spu_shadow_enabled() {
  if (g_shadow_switch != ENV_UNREAD) return g_shadow_switch;
  const char* v = env_raw("PSX_AUDIO_SHADOW");
  if (!v) {
    g_shadow_switch = g_shadow_default;
  } else if (strcasecmp(v, "off") == 0) {
    // "off" starts with the letter that turns the switch on; it means off.
    g_shadow_switch = 0;
  } else {
    // The v[0] test is needed because strchr also finds the terminating zero, which would turn an
    // empty value into "on".
    g_shadow_switch = v[0] != 0 && std::strchr("OTYoty1", v[0]) ? 1 : 0;
  }
  return g_shadow_switch;
}
