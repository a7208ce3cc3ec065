// Host audio output: the resampler bridge from the SPU's 44,100 Hz to the
// device, the legacy push path, the pump, the taps and the audio event ring.
#include "devices/audio_out.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "devices/spu.h"
#include "core/hooks/diagnostics.h"
#include "platform/sdl_layer.h"
#include "devices/hooks/host_audio.h"
#include "core/hooks/netplay_session.h"
#include "core/hooks/safepoint_services.h"

// Carries guest audio from the SPU to the host device. On each pump audio_pump ticks the SPU,
// drains its output into g_work, applies the unmute ramp and the volume, then hands the frames on
// by one of two paths. On the bridge path they enter the ring of g_audio_resampler under the
// stream lock, and the device's callback pulls them out at a rate steered to hold the fill near a
// target. On the legacy path they are queued directly on the device. Taps count frames and levels
// at several points, and an event ring logs pumps, skips, underruns and discards.
AudioResampler g_audio_resampler;
int32_t g_audio_output_mode = 0;
int32_t g_audio_legacy_push = 0;
int32_t g_audio_host_rate = 44100;
uint8_t g_audio_stream_open = 0;
int32_t g_audio_unmute_ramp = 0;
uint8_t g_audio_reset_request = 0;
uint32_t g_audio_resync = 0;
uint64_t g_audio_discarded_spu_frames = 0;

namespace {

constexpr double kPi = 3.14159265358979323846;
// Has to stay a power of two, because records are placed with seq & (kEventSlots - 1).
constexpr uint32_t kEventSlots = 1u << 19;
constexpr uint32_t kPumpMax = 2048;
// The unmute fade lasts 40 ms at 44,100 frames a second.
constexpr uint32_t kRampFrames = 1764;
// In bytes. At 176.4 bytes a millisecond, 35,280 bytes are 200 ms, so pushing stops once the queue
// holds more than that.
constexpr uint32_t kLegacyQueueLimit = 35281;

// ---- taps ----
struct Tap {
  std::atomic<uint64_t> frames{0}, nonzero{0}, audible{0};
  std::atomic<int32_t> peak{0};
  std::atomic<int32_t> rate{44100};
};
Tap g_taps[4];

// ---- events ----
AudioEventRecord* g_events = nullptr;  // 16 MiB, allocated with the first record
// The event state from here down is plain, not atomic. The device callback stays out of it and
// touches just the tap atomics and the resampler.
uint64_t g_event_seq = 0;
uint32_t g_frame_tag = 0;
uint64_t g_pump_calls = 0, g_pump_skips = 0, g_underruns = 0, g_mutes = 0, g_unmutes = 0;
uint32_t g_queue_hiwater = 0, g_queue_lowater = 0;
// Marks that g_queue_lowater holds a real sample, since 0 is itself a valid low-water value.
bool g_lowater_set = false;

// ---- stream ----
sdl::AudioDeviceID g_device = 0;
void (*g_pull_callback)(void*, uint8_t*, int) = nullptr;
void* g_pull_user = nullptr;
// Guards the callback pointer: stored with release after the pointer is set, and loaded with
// acquire by the thunk before each call through it.
std::atomic<bool> g_pull_registered{false};

// -1 means the environment has not been read yet; afterwards 0 or 1.
int32_t g_legacy_switch = -1;
// Set by the first legacy push, so that the empty queue before it does not count as an underrun.
uint8_t g_legacy_fed = 0;
uint64_t g_legacy_underruns = 0;
// Resampler underrun total already reported; the pump logs just the growth beyond it.
uint64_t g_underrun_baseline = 0;

// One shared buffer for the pump, which therefore must not be entered twice at once. It holds
// kPumpMax stereo frames.
int16_t g_work[kPumpMax * 2];

template <typename T>
T clampv(T v, T lo, T hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

}  // namespace

// ---- resampler ----

void audio_resampler_defaults(AudioResamplerConfig* c) {
  if (!c) return;
  *c = AudioResamplerConfig{2, 48000, 48000, 32, 512, 180, 280, 0.02, 0.0, 0.005, 75, 0.75, 1.0};
}

// Builds the filter table and an empty ring. The state must be zeroed or previously initialised,
// because its old buffers are freed first. An error return leaves the ring null, which makes push
// and process return 0. There is no lock here, so the callback must not be using the state
// meanwhile.
int audio_resampler_init(AudioResampler* st, const AudioResamplerConfig* cfg) {
  if (!st || !cfg) return 1;
  audio_resampler_free(st);
  st->coeffs = nullptr;
  st->ring = nullptr;
  st->ring_len = 0;
  st->write_count = 0;
  st->read_pos = st->step = st->smoothed = st->correction = st->integral = st->gain = 0;
  st->primed = 0;
  st->last[0] = st->last[1] = 0;
  st->frames_pushed = st->frames_output = st->underrun_frames = st->overflow_drops = 0;
  st->fill_ms = st->stat_correction = 0;
  if (cfg->channels != 1 && cfg->channels != 2) return 2;
  if (cfg->taps < 4 || (cfg->taps & 1)) return 3;
  if (cfg->phases < 16) return 4;
  // Written as a negated comparison so that a NaN rate is refused as well.
  if (!(cfg->in_rate > 0) || !(cfg->out_rate > 0)) return 5;
  st->cfg = *cfg;
  const int32_t taps = cfg->taps, phases = cfg->phases, half = taps / 2;
  st->half = half;
  st->coeffs = static_cast<float*>(std::malloc(sizeof(float) * size_t(taps) * size_t(phases)));
  if (!st->coeffs) return 6;
  // Cutoff as a fraction of the input's Nyquist frequency. When the output rate is lower it
  // shrinks by the ratio, so that content the output cannot carry is filtered out rather than
  // aliased. From 44,100 to 48,000 it is 0.92; from 48,000 to 44,100 it is about 0.845.
  const double c = cfg->out_rate < cfg->in_rate ? 0.92 * cfg->out_rate / cfg->in_rate : 0.92;
  std::vector<double> vals(static_cast<size_t>(taps));
  for (int32_t p = 0; p < phases; ++p) {
    float* row = st->coeffs + size_t(p) * taps;
    double sum = 0;
    for (int32_t j = 0; j < taps; ++j) {
      // Distance of tap j from the read point, in input frames. With 32 taps and phase 0, tap 15
      // lies at 0 and tap 31 at 16; a later phase shifts every tap left by p / phases.
      const double x = j - half + 1 - double(p) / phases;
      const double r = x / half;
      // A Blackman window over -1 < r < 1 that peaks at 1 in the centre, tapering the sinc to zero
      // at the ends of the row.
      const double w = std::fabs(r) < 1 ? 0.42 - 0.5 * std::cos(kPi * (r + 1)) + 0.08 * std::cos(2 * kPi * (r + 1)) : 0;
      // The limit value at zero avoids dividing 0 by 0 on the centre tap.
      const double s = std::fabs(x * c) < 1e-9 ? 1.0 : std::sin(kPi * x * c) / (kPi * x * c);
      vals[size_t(j)] = w * s * c;
      sum += vals[size_t(j)];
    }
    // Each row is scaled to sum to 1, so a constant input keeps its level whichever phase is
    // picked. Without this the gain would ripple as the phase moves.
    const double scale = sum > 1e-12 ? 1 / sum : 1;
    for (int32_t j = 0; j < taps; ++j) row[j] = float(vals[size_t(j)] * scale);
  }
  // Leaves at least 40 ms above the target even if max_ms is set lower. The defaults give 280 ms
  // at 48,000, or 13,440 frames, plus 32 taps and 2 spare: 13,474.
  const double ms = std::max(cfg->target_ms + 40, cfg->max_ms);
  st->ring_len = uint32_t(std::floor(ms * cfg->in_rate / 1000)) + uint32_t(taps) + 2;
  st->ring = static_cast<float*>(std::calloc(size_t(st->ring_len) * cfg->channels, sizeof(float)));
  if (!st->ring) {
    std::free(st->coeffs);
    st->coeffs = nullptr;
    return 7;
  }
  // The first position whose whole left side exists: the earliest tap, at read_pos - half + 1, is
  // then frame 0.
  st->read_pos = half - 1;
  st->step = cfg->in_rate / cfg->out_rate;
  return 0;
}

// Nulls both pointers, so a second call does nothing and push or process afterwards return 0.
void audio_resampler_free(AudioResampler* st) {
  if (!st) return;
  std::free(st->coeffs);
  std::free(st->ring);
  st->coeffs = nullptr;
  st->ring = nullptr;
}

// Takes every frame offered and returns count even when the ring is full. Room is made by moving
// the read position forward, so old audio is lost instead of new. Since that writes read_pos,
// calls must not overlap with audio_resampler_process.
uint32_t audio_resampler_push(AudioResampler* st, const int16_t* frames, uint32_t count) {
  if (!st || !st->ring || !frames) return 0;
  const int32_t ch = st->cfg.channels;
  for (uint32_t i = 0; i < count; ++i) {
    // Advancing by a whole frame keeps the fractional phase of read_pos.
    if (double(st->write_count) - st->read_pos >= double(st->ring_len) - 1) {
      st->read_pos += 1;
      st->overflow_drops.fetch_add(1, std::memory_order_relaxed);
    }
    float* slot = st->ring + size_t(st->write_count % st->ring_len) * ch;
    for (int32_t c = 0; c < ch; ++c) slot[c] = frames[size_t(i) * ch + c] / 32768.0f;
    st->write_count += 1;
  }
  st->frames_pushed.fetch_add(count, std::memory_order_relaxed);
  return count;
}

double audio_resampler_latency_ms(const AudioResampler* st) {
  if (!st || !(st->cfg.in_rate > 0)) return 0;
  // read_pos starts ahead of write_count, at half - 1, so the difference is negative until enough
  // frames arrive and is clamped to 0.
  return std::max(0.0, double(st->write_count) - st->read_pos) * 1000 / st->cfg.in_rate;
}

// Measures the fill once, updates the rate correction from it, then produces exactly the requested
// frames, using held and faded samples where input is lacking.
uint32_t audio_resampler_process(AudioResampler* st, int16_t* dst, uint32_t frames) {
  if (!st || !st->ring || !dst) return 0;
  const AudioResamplerConfig& cfg = st->cfg;
  const double fill = audio_resampler_latency_ms(st);
  st->fill_ms.store(fill, std::memory_order_relaxed);
  // Output waits until the target fill is reached. Nothing here clears primed again, so after an
  // underrun playback resumes as soon as the taps are covered, without refilling to the target.
  if (!st->primed && fill >= cfg.target_ms) st->primed = 1;
  // Length of this request in milliseconds, bounded so that an odd buffer size cannot give the
  // controller an extreme time step.
  const double dt = clampv(frames * 1000 / cfg.out_rate, 0.1, 100.0);
  const bool inside = fill > cfg.target_ms - cfg.deadband_ms && fill < cfg.target_ms + cfg.deadband_ms;
  // Relative error, with target_ms as a divisor that has to be positive. With a target of 180 and
  // a dead band of 1, a fill of 180.5 gives 0 and a fill of 198 gives 0.1.
  const double e = inside ? 0 : (fill - cfg.target_ms) / cfg.target_ms;
  // First-order low-pass with time constant smooth_ms, so the sawtooth of pushes and pulls does
  // not reach the pitch.
  st->smoothed += (e - st->smoothed) * dt / (cfg.smooth_ms + dt);
  const double u = cfg.kp * st->smoothed + st->integral;
  // The integral is frozen while the output is past its limit, unless the error now pulls it back.
  // Otherwise it would wind up and overshoot after a long excursion.
  if ((u >= -cfg.limit && u <= cfg.limit) || (u > cfg.limit && st->smoothed < 0) ||
      (u < -cfg.limit && st->smoothed > 0)) {
    st->integral = clampv(st->integral + st->smoothed * cfg.ki * dt / 1000, -cfg.limit, cfg.limit);
  }
  const double wanted = clampv(u, -cfg.limit, cfg.limit);
  // Largest change of the correction in this call; slew is in percent per second. At 0.75 and a 10
  // ms request that is 0.000075.
  const double s = cfg.slew / 100 * dt / 1000;
  st->correction += clampv(wanted - st->correction, -s, s);
  // A positive correction consumes input faster and drains an overfull ring. With the default
  // gains a steady error of 0.1 settles at 0.002, reading 0.2% faster.
  st->step = (1 + st->correction) * cfg.in_rate / cfg.out_rate;
  st->stat_correction.store(st->correction, std::memory_order_relaxed);

  const int32_t ch = cfg.channels, half = st->half, taps = cfg.taps, phases = cfg.phases;
  // Gain change per frame for a 3 ms fade: 1/144 at 48,000.
  const double fade = 1 / (cfg.out_rate * 0.003);
  uint64_t underruns = 0;
  for (uint32_t f = 0; f < frames; ++f) {
    const double ip = std::floor(st->read_pos);
    const int64_t i = int64_t(ip);
    // The taps span frames i - half + 1 to i + half, so the last must already be written and the
    // first must not lie before frame 0.
    if (st->primed && i + half < int64_t(st->write_count) && i - half >= -1) {
      // Picks the nearest lower phase: a fraction of 0.5 with 512 phases uses row 256. The min
      // guards against rounding up to a row past the table.
      const int32_t ph = std::min(phases - 1, int32_t(phases * (st->read_pos - ip)));
      const float* row = st->coeffs + size_t(ph) * taps;
      // The taps may wrap once around the ring: split them at its end.
      const uint64_t first = uint64_t(i - half + 1) % st->ring_len;
      // With a ring of 13,474 frames and first at 13,460, 14 taps come before the wrap and 18 from
      // the ring's start.
      const int32_t before_wrap = int32_t(std::min<uint64_t>(uint64_t(taps), st->ring_len - first));
      for (int32_t c = 0; c < ch; ++c) {
        double acc = 0;
        const float* src = st->ring + first * ch + c;
        for (int32_t j = 0; j < before_wrap; ++j) acc += double(row[j]) * src[size_t(j) * ch];
        for (int32_t j = before_wrap; j < taps; ++j) acc += double(row[j]) * st->ring[size_t(j - before_wrap) * ch + c];
        st->last[c] = float(acc);
      }
      st->read_pos += st->step;
      st->gain = std::min(1.0, st->gain + fade);
    } else {
      // The read position stands still while input is lacking, and the last sample is held under a
      // falling gain, which avoids a click. Waiting for the first fill is not counted as an
      // underrun.
      st->gain = std::max(0.0, st->gain - fade);
      if (st->primed) underruns += 1;
    }
    for (int32_t c = 0; c < ch; ++c) {
      const long v = std::lrint(double(st->last[c]) * st->gain * 32768);
      // Full scale times 32768 does not fit in 16 bits, so 1.0 becomes 32767.
      dst[size_t(f) * ch + c] = int16_t(clampv<long>(v, -32768, 32767));
    }
  }
  if (underruns) st->underrun_frames.fetch_add(underruns, std::memory_order_relaxed);
  st->frames_output.fetch_add(frames, std::memory_order_relaxed);
  return frames;
}

void audio_resampler_stats(const AudioResampler* st, AudioResamplerStats* out) {
  if (!st || !out) return;
  out->frames_pushed = st->frames_pushed.load(std::memory_order_relaxed);
  out->frames_output = st->frames_output.load(std::memory_order_relaxed);
  out->underrun_frames = st->underrun_frames.load(std::memory_order_relaxed);
  out->overflow_drops = st->overflow_drops.load(std::memory_order_relaxed);
  out->fill_ms = st->fill_ms.load(std::memory_order_relaxed);
  out->correction = st->stat_correction.load(std::memory_order_relaxed);
}

// ---- taps and events ----

void audio_tap_count(int32_t tap, const int16_t* frames, uint32_t count) {
  if (tap < 0 || tap > 3 || count == 0 || !frames) return;
  Tap& t = g_taps[tap];
  uint64_t nonzero = 0, audible = 0;
  // The peak is loaded here and stored after the loop, so it is a true maximum only while a tap
  // has one writer at a time.
  int32_t peak = t.peak.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < count; ++i) {
    // Widening to 32 bits first lets -32768 yield 32768, which is also the highest possible peak.
    const int32_t m = std::max(std::abs(int32_t(frames[2 * i])), std::abs(int32_t(frames[2 * i + 1])));
    if (m) nonzero += 1;
    if (m > 256) audible += 1;
    peak = std::max(peak, m);
  }
  t.nonzero.fetch_add(nonzero, std::memory_order_relaxed);
  t.audible.fetch_add(audible, std::memory_order_relaxed);
  t.peak.store(peak, std::memory_order_relaxed);
  t.frames.fetch_add(count, std::memory_order_relaxed);
}

void audio_set_tap_rate(int32_t tap, int32_t rate) {
  if (tap >= 0 && tap <= 3 && rate != 0) g_taps[tap].rate.store(rate, std::memory_order_relaxed);
}
int32_t audio_tap_rate(int32_t tap) {
  return tap >= 0 && tap <= 3 ? g_taps[tap].rate.load(std::memory_order_relaxed) : 44100;
}
uint64_t audio_wav_get(int32_t tap) {
  return tap >= 0 && tap <= 3 ? g_taps[tap].frames.load() : 0;
}
int64_t audio_tap_dump_wav(int32_t, const char*, uint64_t) {
  return -1;
}

// Stores the record stamped with tap 0's frame count, so events can be placed on the SPU's sample
// timeline, then updates the counter for its kind. Kinds without a case, such as 10, are logged
// but not counted.
void audio_event_record(uint32_t kind, uint32_t a, uint32_t b) {
  if (!g_events) {
    g_events = static_cast<AudioEventRecord*>(std::calloc(kEventSlots, sizeof(AudioEventRecord)));
    // A failed allocation drops the record without advancing the sequence or the counters, and the
    // next record tries again.
    if (!g_events) return;
  }
  AudioEventRecord& r = g_events[g_event_seq & (kEventSlots - 1)];
  r = AudioEventRecord{
      g_event_seq, g_taps[0].frames.load(std::memory_order_relaxed), g_frame_tag, uint16_t(kind), 0, int32_t(a), b};
  g_event_seq += 1;
  switch (kind) {
    case 2:
      g_pump_calls += 1;
      // For a pump event b is the queue level: bytes on the legacy path, milliseconds on the
      // bridge, and 0 when discarding. The water marks take on the same unit.
      g_queue_hiwater = std::max(g_queue_hiwater, b);
      g_queue_lowater = g_lowater_set ? std::min(g_queue_lowater, b) : b;
      g_lowater_set = true;
      break;
    case 3:
      g_pump_skips += 1;
      break;
    case 4:
      // Counts events, not frames: one bridge event may stand for many missing frames, given in a.
      g_underruns += 1;
      break;
    case 5:
      g_mutes += 1;
      break;
    case 6:
      g_unmutes += 1;
      break;
    default:
      break;
  }
}

void audio_set_frame_tag(uint32_t frame) {
  g_frame_tag = frame;
}

void audio_stats_reset() {
  for (Tap& t : g_taps) {
    t.frames.exchange(0);
    t.nonzero.exchange(0);
    t.audible.exchange(0);
    t.peak.exchange(0);
  }
  // Old records stay in the ring but can no longer be copied out, because audio_event_ring_copy is
  // bounded by this sequence. Tap rates are kept.
  g_event_seq = 0;
  g_pump_calls = g_pump_skips = g_underruns = g_mutes = g_unmutes = 0;
  g_queue_hiwater = g_queue_lowater = 0;
  g_lowater_set = false;
  g_frame_tag = 0;
}

void audio_get_stats(AudioStats* out) {
  if (!out) return;
  for (int i = 0; i < 4; ++i) {
    out->taps[i].frames = g_taps[i].frames.load();
    out->taps[i].nonzero = g_taps[i].nonzero.load();
    out->taps[i].audible = g_taps[i].audible.load();
    out->taps[i].peak = g_taps[i].peak.load();
  }
  out->pump_calls = g_pump_calls;
  out->pump_skips = g_pump_skips;
  out->underruns = g_underruns;
  out->queue_hiwater = g_queue_hiwater;
  out->queue_lowater = g_lowater_set ? g_queue_lowater : 0;
  out->mutes = g_mutes;
  out->unmutes = g_unmutes;
  out->events_total = g_event_seq;
}

uint64_t audio_event_ring_get() {
  return g_event_seq;
}

// Copies the newest records, oldest of them first, and returns how many. After 524,293 events a
// request for 2 yields sequences 524,291 and 524,292, from slots 3 and 4.
uint32_t audio_event_ring_copy(AudioEventRecord* dst, uint32_t count) {
  if (!dst || count == 0) return 0;
  uint64_t n = std::min<uint64_t>({count, g_event_seq, kEventSlots});
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t seq = g_event_seq - n + i;
    dst[i] = g_events ? g_events[seq & (kEventSlots - 1)] : AudioEventRecord{};
  }
  return uint32_t(n);
}

// ---- stream ----

void audio_stream_pull_thunk(void* user, uint8_t* stream, int bytes) {
  // SDL2 asks for exactly `bytes` and hands its own buffer: the callback fills it in
  // chunks of at most 16 KiB, and whatever no callback filled is silence.
  int done = 0;
  // The flag is checked again for each chunk, so unregistering in the middle of a request turns
  // the rest into silence.
  while (done < bytes && g_pull_registered.load(std::memory_order_acquire)) {
    const int c = std::min(bytes - done, 16384);
    g_pull_callback(user, stream + done, c);
    done += c;
  }
  if (done < bytes) std::memset(stream + done, 0, size_t(bytes - done));
}

uintptr_t audio_stream_open(const AudioStreamRequest* request, AudioStreamResult* result) {
  if (result) *result = AudioStreamResult{};
  // One device at a time: a second open returns 0 until the first is closed.
  if (!request || g_device) return 0;
  sdl::AudioSpec want;
  want.freq = request->rate;
  want.format = request->format;
  want.channels = request->channels;
  want.samples = request->samples;
  if (request->callback) {
    // The pointer is set and published before the device is opened, because the device may call
    // the thunk at once.
    g_pull_callback = request->callback;
    g_pull_user = nullptr;
    g_pull_registered.store(true, std::memory_order_release);
    want.callback = audio_stream_pull_thunk;
    want.userdata = g_pull_user;
  }
  sdl::AudioSpec have;
  const sdl::AudioDeviceID id = sdl::OpenAudioDeviceStream(want, &have);
  if (id == 0) {
    // Undoes the registration, flag first, so that the flag is not left set over a null pointer.
    g_pull_registered.store(false, std::memory_order_release);
    g_pull_callback = nullptr;
    return 0;
  }
  g_device = id;
  if (result) {
    result->rate = have.freq;
    result->format = have.format;
    result->channels = have.channels;
  }
  return id;
}

void audio_stream_start_playback(uintptr_t) {
  if (g_device) sdl::ResumeAudioStreamDevice(g_device);
}

int audio_stream_put(const void* frames, uint32_t bytes) {
  if (!g_device) return -1;
  return sdl::PutAudioStreamData(g_device, frames, bytes) ? 0 : -1;
}

uint32_t audio_stream_queued() {
  return g_device ? sdl::GetAudioStreamQueued(g_device) : 0;
}

void audio_stream_clear(uintptr_t) {
  if (g_device) sdl::ClearAudioStream(g_device);
}

void audio_stream_lock() {
  if (g_device) sdl::LockAudioStream(g_device);
}
void audio_stream_unlock() {
  if (g_device) sdl::UnlockAudioStream(g_device);
}

void audio_stream_close(uintptr_t) {
  if (!g_device) return;
  // The device goes first, so its callback has ended before the pointer it calls through is
  // cleared.
  sdl::DestroyAudioStream(g_device);
  g_device = 0;
  g_pull_registered.store(false, std::memory_order_release);
  g_pull_callback = nullptr;
  g_pull_user = nullptr;
}

// Pull side of the bridge. A frame is 4 bytes (two 16-bit samples). Until g_audio_stream_open is
// set the buffer is filled with silence and the resampler is left alone.
void audio_stream_callback(void*, uint8_t* stream, int len) {
  const uint32_t frames = uint32_t(len) / 4;
  if (!g_audio_stream_open) {
    std::memset(stream, 0, size_t(len));
    return;
  }
  int16_t* out = reinterpret_cast<int16_t*>(stream);
  audio_resampler_process(&g_audio_resampler, out, frames);
  audio_tap_count(2, out, frames);
  // Bytes beyond the last whole frame are zeroed: a length of 4,098 gives 1,024 frames and 2
  // silent bytes.
  if (uint32_t(len) % 4) std::memset(stream + frames * 4, 0, uint32_t(len) % 4);
}

// ---- pump ----

bool audio_legacy_enabled() {
  if (g_legacy_switch < 0) {
    const char* v = std::getenv("QUILLRUNE_AUDIO_LEGACY");
    // Unset, empty or starting with '0' means off, so "01" is off too; anything else turns the
    // legacy path on.
    g_legacy_switch = v && v[0] != 0 && v[0] != '0' ? 1 : 0;
    g_audio_legacy_push = g_legacy_switch;
  }
  return g_legacy_switch == 1;
}

// The next audio_legacy_enabled call reads the environment again; g_audio_legacy_push keeps its
// old value until then.
void audio_legacy_reset_for_tests() {
  g_legacy_switch = -1;
  g_legacy_fed = 0;
  g_legacy_underruns = 0;
  g_underrun_baseline = 0;
}

int audio_legacy_stats(AudioLegacyStats* out) {
  if (!out) return 0;
  const bool legacy = audio_legacy_enabled();
  *out = AudioLegacyStats{};
  out->legacy = legacy ? 1 : 0;
  out->host_rate = g_audio_host_rate;
  if (!legacy && g_audio_stream_open) {
    AudioResamplerStats s{};
    audio_resampler_stats(&g_audio_resampler, &s);
    out->fill_ms = s.fill_ms;
    out->target_ms = g_audio_resampler.cfg.target_ms;
    out->underruns = s.underrun_frames;
    out->overflow_drops = s.overflow_drops;
    out->correction = s.correction;
    return 1;
  }
  // 44,100 frames of 4 bytes are 176.4 bytes a millisecond, so 17,640 queued bytes read as 100 ms.
  out->fill_ms = g_device ? double(audio_stream_queued()) / 176.4 : 0.0;
  out->underruns = g_legacy_underruns;
  return g_device ? 1 : 0;
}

// Mode 1 returns before audio_pump, so the SPU is not ticked from here either; mode 2 pumps but
// throws the output away.
void audio_pump_callback(uint64_t, uint64_t) {
  if (g_audio_output_mode == 1) return;
  audio_pump(g_audio_output_mode == 2 ? 1 : 0);
}

int audio_mute_predicate() {
  return netplay_resimulating() || selfcheck_resimulating() || g_audio_output_mode == 1 ? 1 : 0;
}

// Checks the queue, ticks the SPU, drains its output, then pushes or drops it. Ticking and
// draining also happen when nothing may be pushed, so guest-side audio keeps advancing and stale
// frames do not pile up. A nonzero low byte of flag selects discarding.
void audio_pump(int32_t flag) {
  const bool discard = (flag & 0xFF) != 0;
  const bool legacy = audio_legacy_enabled();
  uint32_t queued = 0;
  bool may_push = false;
  if (!discard) {
    if (legacy && g_device) {
      queued = audio_stream_queued();
      if (queued == 0 && g_legacy_fed) {
        g_legacy_underruns += 1;
        audio_event_record(4, 0, 0);
        may_push = true;
      } else if (queued >= kLegacyQueueLimit) {
        audio_event_record(3, queued, 0);
      } else {
        may_push = true;
      }
    } else if (!legacy && g_device && g_audio_stream_open) {
      const uint64_t u = g_audio_resampler.underrun_frames.load(std::memory_order_relaxed);
      // After a reset the current total becomes the baseline, so underruns around the reset are
      // not reported as an event.
      if (g_audio_resync) {
        g_underrun_baseline = u;
        g_audio_resync = 0;
      } else if (u > g_underrun_baseline) {
        audio_event_record(4, uint32_t(u - g_underrun_baseline), 1);
        g_underrun_baseline = u;
      }
      // Uses the fill published by the last callback, since read_pos itself belongs to the locked
      // section.
      queued = uint32_t(g_audio_resampler.fill_ms.load(std::memory_order_relaxed));
      may_push = true;
    }
  }
  spu_tick();
  // Handled after the tick, so what that tick produced is dropped together with the older output.
  // This pump then pushes nothing.
  if (g_audio_reset_request) {
    spu_output_reset();
    g_audio_reset_request = 0;
    if (legacy && g_device) {
      audio_stream_clear(g_device);
    } else {
      g_audio_resync = 1;
    }
    return;
  }
  uint32_t n = spu_output_available();
  if (n == 0) return;
  // Keeps the read within g_work. With 3,000 frames available, 952 are discarded first; they enter
  // the discard total just in discard mode.
  if (n > kPumpMax) {
    spu_output_discard(n - kPumpMax);
    if (discard) g_audio_discarded_spu_frames += n - kPumpMax;
    n = kPumpMax;
  }
  audio_event_record(2, n, queued);
  // Each 32-bit word is one stereo frame, filling two int16_t slots of g_work.
  spu_output_read(reinterpret_cast<uint32_t*>(g_work), n);
  if (discard) {
    g_audio_discarded_spu_frames += n;
    audio_event_record(10, n, 0);
    return;
  }
  if (!may_push || !g_device) return;
  // Reached just for frames that will be pushed, so skipped or discarded pumps do not use up the
  // fade.
  if (g_audio_unmute_ramp > 0) {
    const uint32_t r = uint32_t(g_audio_unmute_ramp);
    const uint32_t m = std::min(r, n);
    for (uint32_t i = 0; i < m; ++i) {
      // r is the fade still left, so the gain continues across pumps: r = 1764 starts at 0, r =
      // 882 at 0.5. The ramp must not be set above kRampFrames, or the gain would start below
      // zero.
      const double gain = 1.0 - double(r) / kRampFrames + double(i) / kRampFrames;
      g_work[2 * i] = int16_t(std::trunc(g_work[2 * i] * gain));
      g_work[2 * i + 1] = int16_t(std::trunc(g_work[2 * i + 1] * gain));
    }
    g_audio_unmute_ramp -= int32_t(m);
  }
  const int32_t p = audio_volume_get();
  if (p < 100) {
    for (uint32_t i = 0; i < 2 * n; ++i) g_work[i] = int16_t(int32_t(g_work[i]) * p / 100);
  }
  if (!legacy) {
    // A push into a full ring moves read_pos, which the callback's audio_resampler_process moves
    // too, so the two must exclude each other.
    audio_stream_lock();
    audio_resampler_push(&g_audio_resampler, g_work, n);
    audio_stream_unlock();
  } else {
    // Host output is counted here on the legacy path because no pull callback runs; on the bridge
    // audio_stream_callback counts it after resampling.
    audio_tap_count(2, g_work, n);
    audio_stream_put(g_work, 4 * n);
    g_legacy_fed = 1;
  }
}
