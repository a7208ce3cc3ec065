// Host audio output: the resampler and its latency control, the pump, the
// taps and events, and a real SDL device (dummy driver) pulling the bridge.
#include "devices/audio_out.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/sdl_layer.h"
#include "spu_fixture.h"

namespace {

// The rates default to equal, which makes the nominal ratio 1, so a test that sees the read
// position run faster or slower sees the latency correction alone.
AudioResamplerConfig config(double in = 44100, double out = 44100) {
  AudioResamplerConfig c;
  audio_resampler_defaults(&c);
  c.in_rate = in;
  c.out_rate = out;
  return c;
}

// Value-initialising the state lets the destructor free it even when audio_resampler_init was
// refused, as in the error-code rows below.
struct Resampler {
  AudioResampler st{};
  ~Resampler() { audio_resampler_free(&st); }
};

// Interleaved stereo with the same value left and right, hence two samples per frame. Output frame
// i is therefore found at out[2 * i].
std::vector<int16_t> constant(uint32_t frames, int16_t v) {
  return std::vector<int16_t>(2 * size_t(frames), v);
}

TEST(AudioResampler, InitErrorCodes) {
  struct Case {
    const char* what;
    int32_t channels, taps, phases;
    double in, out;
    int expect;
  };
  // Rows that expect an error differ from a valid row in one setting, so the returned code shows
  // which check fired: 2 for channels, 3 for taps, 4 for phases, 5 for either rate.
  const Case cases[] = {
      {"defaults", 2, 32, 512, 44100, 48000, 0},   {"mono", 1, 32, 512, 44100, 48000, 0},
      {"channels 3", 3, 32, 512, 44100, 48000, 2}, {"channels 0", 0, 32, 512, 44100, 48000, 2},
      {"taps 31", 2, 31, 512, 44100, 48000, 3},    {"taps 2", 2, 2, 512, 44100, 48000, 3},
      {"phases 8", 2, 32, 8, 44100, 48000, 4},     {"in rate 0", 2, 32, 512, 0, 48000, 5},
      {"out rate -1", 2, 32, 512, 44100, -1, 5},
  };
  for (const Case& c : cases) {
    Resampler r;
    AudioResamplerConfig cfg = config(c.in, c.out);
    cfg.channels = c.channels;
    cfg.taps = c.taps;
    cfg.phases = c.phases;
    EXPECT_EQ(audio_resampler_init(&r.st, &cfg), c.expect) << c.what;
  }
  Resampler r;
  EXPECT_EQ(audio_resampler_init(nullptr, nullptr), 1);
  EXPECT_EQ(audio_resampler_init(&r.st, nullptr), 1);
}

TEST(AudioResampler, RingLengthAndNormalisedRows) {
  for (double out : {44100.0, 48000.0, 22050.0}) {
    Resampler r;
    AudioResamplerConfig cfg = config(44100, out);
    ASSERT_EQ(audio_resampler_init(&r.st, &cfg), 0);
    // 0.28 s x 44,100 = 12,348 frames, plus 32 taps and 2 gives 12,382. The length follows the
    // input rate, so it is the same for all three output rates.
    EXPECT_EQ(r.st.ring_len, 12382u) << "280 ms of 44.1 kHz plus the taps and two";
    for (int p = 0; p < cfg.phases; ++p) {
      double sum = 0;
      // A row whose coefficients add up to 1 passes a constant signal unchanged. If rows summed
      // differently, the level would wobble as the read position moves from phase to phase.
      for (int j = 0; j < cfg.taps; ++j) sum += r.st.coeffs[p * cfg.taps + j];
      EXPECT_NEAR(sum, 1.0, 1e-5) << "phase " << p << " at " << out;
    }
  }
}

TEST(AudioResampler, SilentUntilPrimedThenFadesIn) {
  Resampler r;
  AudioResamplerConfig cfg = config();
  ASSERT_EQ(audio_resampler_init(&r.st, &cfg), 0);
  std::vector<int16_t> out(2 * 1024);
  audio_resampler_process(&r.st, out.data(), 1024);
  for (int16_t s : out) EXPECT_EQ(s, 0);
  AudioResamplerStats s{};
  audio_resampler_stats(&r.st, &s);
  EXPECT_EQ(s.underrun_frames, 0u) << "not primed yet: no underrun";

  const std::vector<int16_t> in = constant(4000, 16384);
  audio_resampler_push(&r.st, in.data(), 4000);
  // 4,000 frames at 44.1 kHz are 90.7 ms, so this callback still gives silence and must not
  // consume the input. The second push then brings the total to 8,000 frames, past the 7,938 that
  // make 180 ms.
  audio_resampler_process(&r.st, out.data(), 1024);
  EXPECT_EQ(out[2 * 1023], 0) << "90 ms is below the 180 ms target";
  audio_resampler_push(&r.st, in.data(), 4000);  // 8000 frames: 181 ms
  audio_resampler_process(&r.st, out.data(), 1024);
  EXPECT_GT(out[0], 0);
  // 3 ms are about 132 frames, so the first step of the fade is near 16384 / 132 = 124. Frames 50
  // and 100 both lie inside the fade, and frame 1000 lies well after it.
  EXPECT_LT(out[0], 200) << "the first frame of a 3 ms fade-in";
  EXPECT_LT(out[2 * 50], out[2 * 100]);
  EXPECT_NEAR(out[2 * 1000], 16384, 2) << "a constant passes at unity gain";
  audio_resampler_stats(&r.st, &s);
  EXPECT_EQ(s.frames_pushed, 8000u);
  // Three callbacks of 1,024 frames: the silent ones before priming count as output too.
  EXPECT_EQ(s.frames_output, 3072u);
  EXPECT_EQ(s.underrun_frames, 0u);

  // Starving it after priming holds the last frame, fades it and counts underruns.
  for (int i = 0; i < 8; ++i) audio_resampler_process(&r.st, out.data(), 1024);
  audio_resampler_stats(&r.st, &s);
  EXPECT_GT(s.underrun_frames, 0u);
  EXPECT_EQ(out[2 * 1023], 0) << "faded out";
}

// Keeps the latency at `fill_ms` across `seconds` of 1024-frame callbacks; returns the largest correction step.
double run_at_latency(Resampler& r, double fill_ms, double seconds, double* final_correction) {
  // Topping up before each callback holds the fill at the wanted level whatever the callback
  // consumes. The 20,000-frame source must stay longer than the largest top-up, here 260 ms or
  // 11,466 frames, because the push reads straight from it.
  std::vector<int16_t> out(2 * 1024);
  const std::vector<int16_t> in = constant(20000, 1000);
  const uint32_t want = uint32_t(fill_ms * 44.1);
  // prev starts at 0, so the returned step means something only for a resampler whose correction
  // is still 0. On a later call the first difference would be the whole correction reached so far.
  double max_step = 0, prev = 0;
  const int calls = int(seconds * 44100 / 1024);
  for (int i = 0; i < calls; ++i) {
    const double have = double(r.st.write_count) - r.st.read_pos;
    if (have < want) audio_resampler_push(&r.st, in.data(), uint32_t(want - have));
    audio_resampler_process(&r.st, out.data(), 1024);
    max_step = std::max(max_step, std::fabs(r.st.correction - prev));
    prev = r.st.correction;
  }
  *final_correction = r.st.correction;
  return max_step;
}

TEST(AudioResampler, LatencyControlDeadBandSlewAndLimit) {
  {
    Resampler r;
    AudioResamplerConfig cfg = config();
    ASSERT_EQ(audio_resampler_init(&r.st, &cfg), 0);
    double corr = 0;
    run_at_latency(r, 180.5, 2, &corr);
    EXPECT_EQ(corr, 0.0) << "inside the 1 ms dead band";
  }
  {
    Resampler r;
    AudioResamplerConfig cfg = config();
    ASSERT_EQ(audio_resampler_init(&r.st, &cfg), 0);
    double corr = 0;
    const double step = run_at_latency(r, 190, 0.5, &corr);
    // A callback covers 1024 / 44.1 = 23.2 ms, so the correction may move by at most 0.0075 x
    // 0.0232, about 0.000174, per call.
    const double per_call = 0.75 / 100 * (1024 * 1000.0 / 44100) / 1000;
    EXPECT_LE(step, per_call + 1e-12) << "slew: at most 0.75 % per second of audio";
    EXPECT_GT(corr, 0.0) << "too much latency speeds up";
    run_at_latency(r, 190, 4, &corr);
    // 10 ms over the 180 ms target gives 0.02 x 10 / 180 = 0.0011, under the 0.005 limit. At 260
    // ms the same formula gives 0.0089, so the next run must end exactly at the limit.
    EXPECT_NEAR(corr, 0.02 * (10.0 / 180), 2e-4) << "settles at kp x error (inside the limit)";
    run_at_latency(r, 260, 4, &corr);
    EXPECT_NEAR(corr, 0.005, 1e-9) << "never beyond the limit";
  }
}

TEST(AudioResampler, FullInputRingDropsTheOldest) {
  Resampler r;
  AudioResamplerConfig cfg = config();
  ASSERT_EQ(audio_resampler_init(&r.st, &cfg), 0);
  const double start = r.st.read_pos;
  const uint32_t n = r.st.ring_len + 100;
  const std::vector<int16_t> in = constant(n, 5);
  audio_resampler_push(&r.st, in.data(), n);
  AudioResamplerStats s{};
  audio_resampler_stats(&r.st, &s);
  // The writer may get at most ring_len - 1 frames ahead of the read position. From a start of 0,
  // pushing ring_len + 100 frames would drop 101, and each frame the start lies further on lets
  // one more fit.
  const uint64_t fits = uint64_t(r.st.ring_len - 1 + start);
  EXPECT_EQ(s.overflow_drops, n - fits);
  // Dropping is done by moving the read position forward over the lost frames, so the newest input
  // survives.
  EXPECT_EQ(r.st.read_pos, start + double(n - fits));
}

TEST(AudioTaps, CountsAndStatsReset) {
  audio_stats_reset();
  // Four stereo frames. Three have a non-zero sample, but only those reaching 32768 and 300 count
  // as audible, so a peak of 100 is below the threshold. The magnitude of -32768 does not fit in
  // int16_t, so the peak needs a wider type.
  const int16_t frames[] = {0, 0, 100, -5, -32768, 7, 300, 0};
  audio_tap_count(1, frames, 4);
  audio_tap_count(4, frames, 4);
  AudioStats st{};
  audio_get_stats(&st);
  EXPECT_EQ(st.taps[1].frames, 4u);
  EXPECT_EQ(st.taps[1].nonzero, 3u);
  EXPECT_EQ(st.taps[1].audible, 2u);
  EXPECT_EQ(st.taps[1].peak, 32768);
  audio_set_tap_rate(2, 48000);
  EXPECT_EQ(audio_tap_rate(2), 48000);
  EXPECT_EQ(audio_tap_rate(9), 44100);
  EXPECT_EQ(audio_tap_dump_wav(0, "/tmp/x.wav", 0), -1);
  audio_stats_reset();
  audio_get_stats(&st);
  EXPECT_EQ(st.taps[1].frames, 0u);
  EXPECT_EQ(audio_tap_rate(2), 48000) << "rates survive a reset";
  // Because rates outlive audio_stats_reset, the changed one is put back by hand or it would carry
  // over into later tests.
  audio_set_tap_rate(2, 44100);
}

TEST(AudioLegacySwitch, ZeroOrEmptyKeepsTheBridge) {
  struct Case {
    const char* value;
    bool legacy;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"0", false}, Case{"1", true}, Case{"yes", true}}) {
    if (c.value) {
      setenv("QUILLRUNE_AUDIO_LEGACY", c.value, 1);
    } else {
      unsetenv("QUILLRUNE_AUDIO_LEGACY");
    }
    // The reset follows each change of the variable, so that an answer remembered from the
    // previous row cannot stand in for this one.
    audio_legacy_reset_for_tests();
    EXPECT_EQ(audio_legacy_enabled(), c.legacy) << (c.value ? c.value : "(unset)");
  }
  unsetenv("QUILLRUNE_AUDIO_LEGACY");
  audio_legacy_reset_for_tests();
}

// The pump, the stream and the resampler work on process-wide state, so SetUp puts the globals it
// touches back to zero. Tests that change others, such as g_audio_resync or the legacy variable,
// restore them themselves.
class AudioPumpTest : public spu_test::SpuTest {
 public:
  void SetUp() override {
    SpuTest::SetUp();
    audio_stats_reset();
    audio_legacy_reset_for_tests();
    g_audio_output_mode = 0;
    g_audio_unmute_ramp = 0;
    g_audio_discarded_spu_frames = 0;
  }
  void TearDown() override {
    // The stream is closed before the resampler is freed, because SDL's audio thread may be
    // pulling from it until then. Freeing first would take the ring away under the callback.
    audio_stream_close(0);
    g_audio_stream_open = 0;
    audio_resampler_free(&g_audio_resampler);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    SpuTest::TearDown();
  }
  void fill_output(uint32_t n, int16_t l, int16_t r) {
    // Left goes in the low half and right in the high half. The cast through uint16_t keeps a
    // negative left sample from sign-extending over the right one: 100 and -100 pack to
    // 0xFF9C0064.
    std::vector<uint32_t> f(n, uint32_t(uint16_t(l)) | (uint32_t(uint16_t(r)) << 16));
    spu_output_append(f.data(), n);
  }
  AudioEventRecord last_event() {
    AudioEventRecord e{};
    audio_event_ring_copy(&e, 1);
    return e;
  }
  // A dummy SDL device pulling the bridge.
  bool open_bridge() {
    // SDL picks its driver when the audio subsystem starts, so the variable has to be set before
    // InitSubSystem.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    if (!sdl::InitSubSystem(sdl::INIT_AUDIO)) return false;
    AudioStreamRequest req{};
    req.rate = 44100;
    req.format = 0x8010;
    req.channels = 2;
    req.samples = 1024;
    req.pull = 1;
    req.callback = audio_stream_callback;
    AudioStreamResult res{};
    if (!audio_stream_open(&req, &res)) return false;
    AudioStreamRequest again = req;
    EXPECT_EQ(audio_stream_open(&again, &res), 0u) << "one stream at a time";
    AudioResamplerConfig cfg = config(44100, 44100);
    cfg.out_rate = 44100;
    // The callback may already be running on SDL's thread, so the shared resampler is initialised
    // under the stream lock. The open flag is set only after that, once the result is known.
    audio_stream_lock();
    const int rc = audio_resampler_init(&g_audio_resampler, &cfg);
    audio_stream_unlock();
    g_audio_stream_open = rc == 0;
    return rc == 0;
  }
};

TEST_F(AudioPumpTest, LegacyPathSkipsAPushWhenTooMuchIsQueued) {
  setenv("QUILLRUNE_AUDIO_LEGACY", "1", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  audio_legacy_reset_for_tests();
  ASSERT_TRUE(audio_legacy_enabled());
  if (!sdl::InitSubSystem(sdl::INIT_AUDIO)) GTEST_SKIP() << "no SDL dummy audio driver";
  AudioStreamRequest req{};
  req.rate = 44100;
  req.format = 0x8010;
  req.channels = 2;
  req.samples = 1024;
  AudioStreamResult res{};
  ASSERT_NE(audio_stream_open(&req, &res), 0u);
  // The device stays paused, so the queue only grows.
  struct Case {
    uint32_t queued;
    bool pushed;
  };
  // 35,280 bytes are 200 ms at 176,400 bytes a second. A queue of exactly that size still takes
  // the push, and one byte more skips it. pump_skips accumulates across the rows, so the accepted
  // row has to run first.
  for (const Case& c : {Case{35280, true}, Case{35281, false}}) {
    audio_stream_clear(0);
    std::vector<uint8_t> pad(c.queued, 0);
    ASSERT_EQ(audio_stream_put(pad.data(), c.queued), 0);
    ASSERT_EQ(audio_stream_queued(), c.queued);
    fill_output(100, 5, 5);
    audio_pump(0);
    // 100 stereo frames of 16-bit samples are 400 bytes.
    EXPECT_EQ(audio_stream_queued(), c.pushed ? c.queued + 400 : c.queued) << c.queued;
    EXPECT_EQ(last_event().kind, 2);
    AudioStats st{};
    audio_get_stats(&st);
    EXPECT_EQ(st.pump_skips, c.pushed ? 0u : 1u) << c.queued;
  }
  unsetenv("QUILLRUNE_AUDIO_LEGACY");
  audio_legacy_reset_for_tests();
}

TEST_F(AudioPumpTest, OutputStatsFollowThePathInUse) {
  AudioLegacyStats s{};
  // A value that must be overwritten: the call has to fill in the figures even when it reports
  // nothing active.
  s.fill_ms = 9;
  EXPECT_EQ(audio_legacy_stats(&s), 0) << "no stream: nothing active";
  EXPECT_EQ(s.legacy, 0);
  EXPECT_EQ(s.host_rate, g_audio_host_rate);
  EXPECT_EQ(s.fill_ms, 0.0);

  setenv("QUILLRUNE_AUDIO_LEGACY", "1", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  audio_legacy_reset_for_tests();
  if (!sdl::InitSubSystem(sdl::INIT_AUDIO)) GTEST_SKIP() << "no SDL dummy audio driver";
  AudioStreamRequest req{};
  req.rate = 44100;
  req.format = 0x8010;
  req.channels = 2;
  req.samples = 1024;
  AudioStreamResult res{};
  ASSERT_NE(audio_stream_open(&req, &res), 0u);
  std::vector<uint8_t> pad(35280, 0);
  ASSERT_EQ(audio_stream_put(pad.data(), 35280), 0);
  EXPECT_EQ(audio_legacy_stats(&s), 1);
  EXPECT_EQ(s.legacy, 1);
  EXPECT_NEAR(s.fill_ms, 200.0, 1e-9) << "queued bytes at 176,400 a second";
  EXPECT_EQ(s.target_ms, 0.0);
  // A fed queue found empty is one legacy underrun.
  fill_output(10, 1, 1);
  audio_pump(0);
  // Clearing stands for the device having played everything, so the second pump finds a queue that
  // it had fed empty.
  audio_stream_clear(0);
  fill_output(10, 1, 1);
  audio_pump(0);
  audio_legacy_stats(&s);
  EXPECT_EQ(s.underruns, 1u);
  // Only one stream can be open, so the legacy one has to go before open_bridge, and the switch
  // has to be off for the statistics to follow the bridge.
  audio_stream_close(0);
  unsetenv("QUILLRUNE_AUDIO_LEGACY");
  audio_legacy_reset_for_tests();
  SDL_QuitSubSystem(SDL_INIT_AUDIO);

  if (!open_bridge()) GTEST_SKIP() << "no SDL dummy audio driver";
  // Pushing more than the ring holds makes the drop count non-zero, so the comparison with the
  // resampler's figure is not just 0 against 0.
  const uint32_t n = g_audio_resampler.ring_len + 50;
  const std::vector<int16_t> in = constant(n, 3);
  audio_stream_lock();
  audio_resampler_push(&g_audio_resampler, in.data(), n);
  audio_stream_unlock();
  EXPECT_EQ(audio_legacy_stats(&s), 1);
  EXPECT_EQ(s.legacy, 0);
  EXPECT_EQ(s.target_ms, 180.0);
  AudioResamplerStats r{};
  audio_resampler_stats(&g_audio_resampler, &r);
  EXPECT_GT(s.overflow_drops, 0u);
  EXPECT_EQ(s.overflow_drops, r.overflow_drops) << "the resampler's own figures";
  EXPECT_EQ(s.underruns, r.underrun_frames);
}

TEST_F(AudioPumpTest, ADeviceThatCannotOpenLeavesTheRunSilent) {
  SDL_QuitSubSystem(SDL_INIT_AUDIO);  // no audio subsystem: opening fails
  AudioStreamRequest req{};
  req.rate = 44100;
  req.format = 0x8010;
  req.channels = 2;
  req.samples = 1024;
  req.pull = 1;
  req.callback = audio_stream_callback;
  AudioStreamResult res{};
  // A non-zero rate beforehand shows that a failed open clears the result.
  res.rate = 1;
  EXPECT_EQ(audio_stream_open(&req, &res), 0u);
  EXPECT_EQ(res.rate, 0);
  EXPECT_EQ(audio_stream_open(nullptr, &res), 0u);
  EXPECT_EQ(audio_stream_put("x", 1), -1);
  EXPECT_EQ(audio_stream_queued(), 0u);
  // The pump still drains the SPU's output; the frames are lost.
  fill_output(300, 1000, 1000);
  audio_pump(0);
  EXPECT_EQ(spu_output_available(), 0u);
  // The callback of a bridge that is not ready writes silence.
  std::vector<uint8_t> buf(4096, 0xAB);
  audio_stream_callback(nullptr, buf.data(), int(buf.size()));
  for (uint8_t b : buf) EXPECT_EQ(b, 0);
}

TEST_F(AudioPumpTest, DrainsAtMost2048FramesWithoutADevice) {
  fill_output(5000, 100, -100);
  audio_pump(0);
  EXPECT_EQ(spu_output_available(), 0u) << "2,952 oldest dropped, 2,048 drained (and lost: no device)";
  const AudioEventRecord e = last_event();
  EXPECT_EQ(e.kind, 2);
  EXPECT_EQ(e.a, 2048);

  fill_output(3000, 1, 1);
  // With argument 1 the pump discards instead of playing: all 3,000 frames are counted, beyond the
  // 2,048 of a normal drain, and the event kind is 10.
  audio_pump(1);
  EXPECT_EQ(g_audio_discarded_spu_frames, 3000u);
  EXPECT_EQ(last_event().kind, 10);

  fill_output(10, 1, 1);
  // The request is consumed by one pump, which also empties the SPU output and raises
  // g_audio_resync. The test lowers that flag itself, since SetUp does not.
  g_audio_reset_request = 1;
  audio_pump(0);
  EXPECT_EQ(spu_output_available(), 0u);
  EXPECT_EQ(g_audio_reset_request, 0);
  EXPECT_EQ(g_audio_resync, 1u);
  g_audio_resync = 0;

  g_audio_output_mode = 1;
  EXPECT_EQ(audio_mute_predicate(), 1);
  fill_output(10, 1, 1);
  audio_pump_callback(0, 0);
  EXPECT_EQ(spu_output_available(), 10u) << "muted: the pump is not called";
  g_audio_output_mode = 0;
  EXPECT_EQ(audio_mute_predicate(), 0);
}

TEST_F(AudioPumpTest, UnmuteRampIntoTheBridgeAndTheDevicePulls) {
  if (!open_bridge()) GTEST_SKIP() << "no SDL dummy audio driver";
  g_audio_unmute_ramp = 1764;
  fill_output(882, 17640, -17640);
  audio_stream_lock();
  // The write count is taken before the pump, so the frames it adds can be found at base + i,
  // wrapped to the ring length.
  const uint64_t base = g_audio_resampler.write_count;
  audio_stream_unlock();
  audio_pump(0);
  EXPECT_EQ(g_audio_unmute_ramp, 882);
  audio_stream_lock();
  for (uint32_t i : {0u, 1u, 100u, 881u}) {
    const float* f = g_audio_resampler.ring + ((base + i) % g_audio_resampler.ring_len) * 2;
    // Gain (882 ... 1763) / 1764 minus one ramp: 0 at the first frame, then 1/1764 steps.
    const int16_t expect = int16_t(std::trunc(17640 * (double(i) / 1764)));
    EXPECT_EQ(int(std::lrint(f[0] * 32768)), expect) << i;
    EXPECT_EQ(int(std::lrint(f[1] * 32768)), -expect) << i;
  }
  audio_stream_unlock();

  // Keep feeding a tone until the device has pulled audible output through the resampler.
  audio_stream_start_playback(1);
  AudioStats st{};
  // Each round adds 441 frames, 10 ms of audio, and sleeps 10 ms. The bridge needs 7,938 frames to
  // prime and holds 882, so about 16 rounds suffice if nothing is pulled before then; 400 rounds
  // bound the wait at roughly 4 s.
  for (int i = 0; i < 400; ++i) {
    fill_output(441, 8000, 8000);
    audio_pump(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    audio_get_stats(&st);
    if (st.taps[2].audible > 0) break;
  }
  EXPECT_GT(st.taps[2].frames, 0u) << "the SDL audio thread pulled";
  EXPECT_GT(st.taps[2].audible, 0u) << "and the bridge primed and played";
}

}  // namespace
