// The bundled demo's sound end to end: runtime_main runs windowed in a child
// process with SDL's disk audio driver writing what the device is given to a
// file. The demo uploads its ADPCM tone through DMA 4, plays it on a voice with
// reverb and starts the disc's audio track, which reaches the mixer through the
// CD-audio ring. The file must be silent until the resampler primes, then hold
// the tone at its pitch and the track at its level.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/startup.h"
#include "core/bus.h"
#include "core/dispatch.h"
#include "demo_child.h"
#include "guest/demo/demo.h"
#include "guest/demo/sound.h"
#include "platform/sdl_layer.h"
#include "support/test_support.h"

namespace {

constexpr double kRate = 44100.0;
// Three and a third seconds of the demo at full speed: the sound starts a few
// tenths of a second after its first frame, and at real time the checks below
// want two and a half seconds of it.
constexpr uint32_t kStopDemoFrame = 200;
constexpr int kFrameLimit = 3000;

int g_frames = 0;
bool g_quit_pushed = false;

bool close_after_a_while() {
  ++g_frames;
  const uint32_t frame = qrtest::demo_ram_word(DEMO_FRAME_ADDR);
  if (!g_quit_pushed && game_entry_reached() && frame != DEMO_FRAME_NONE && frame >= kStopDemoFrame) {
    sdl::Event quit;
    quit.type = sdl::EVENT_QUIT;
    g_quit_pushed = sdl::PushEvent(quit);
  }
  return g_frames >= kFrameLimit;
}

[[noreturn]] void run_with_disk_audio(const std::filesystem::path& dir) {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", (dir / "audio.raw").c_str(), 1);
  setenv("PSX_HOST_REFRESH_HZ", "60", 1);
  unsetenv("PSX_HEADLESS");
  const int status = qrtest::run_demo_child(dir, close_after_a_while, {});
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status == 0 ? 77 : status);
}

std::string text_of(const std::filesystem::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

// Stretches of continuous sound: on a machine where the guest runs slower than
// real time the resampler runs dry between pushes and the device gets silence
// (after a short fade), so the sound comes in bursts. Each burst is the mixer's
// output resampled without a break; its first and last 3 ms (the fades) are left out.
struct Burst {
  size_t from, to;
};
std::vector<Burst> bursts(const std::vector<int16_t>& x, size_t start) {
  constexpr size_t kGap = 32, kFade = 132, kShortest = 441;
  std::vector<Burst> out;
  size_t i = start;
  while (i < x.size()) {
    while (i < x.size() && x[i] == 0) ++i;
    size_t j = i, zeros = 0;
    while (j < x.size() && zeros < kGap) {
      zeros = x[j] == 0 ? zeros + 1 : 0;
      ++j;
    }
    const size_t end = j - zeros;
    if (end > i + kShortest + 2 * kFade) out.push_back(Burst{i + kFade, std::min(end - kFade, i + kFade + 44100)});
    i = j;
  }
  return out;
}

// One Hann-windowed burst's amplitude at `hz`.
double amplitude_at(const std::vector<int16_t>& x, const Burst& b, double hz) {
  const size_t n = b.to - b.from;
  const std::complex<double> turn = std::polar(1.0, -2 * M_PI * hz / kRate);
  std::complex<double> phasor = 1.0, sum = 0.0;
  double wsum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n - 1));
    sum += w * double(x[b.from + i]) * phasor;
    wsum += w;
    phasor *= turn;
  }
  return 2 * std::abs(sum) / wsum;
}

// The frequency within `spread` (a fraction) of `hz` with the most energy over
// all bursts (each burst on its own, as their phases are unrelated), and the
// median of the bursts' amplitudes there.
struct Peak {
  double hz = 0, amplitude = 0;
};
Peak strongest(const std::vector<int16_t>& x, const std::vector<Burst>& bs, double hz, double spread) {
  Peak best;
  double best_energy = -1;
  for (double f = hz * (1 - spread); f <= hz * (1 + spread); f += hz * 0.0005) {
    double energy = 0;
    for (const Burst& b : bs) energy += std::pow(amplitude_at(x, b, f), 2) * double(b.to - b.from);
    if (energy > best_energy) {
      best_energy = energy;
      best.hz = f;
    }
  }
  std::vector<double> a;
  for (const Burst& b : bs) a.push_back(amplitude_at(x, b, best.hz));
  std::nth_element(a.begin(), a.begin() + long(a.size() / 2), a.end());
  best.amplitude = a.empty() ? 0 : a[a.size() / 2];
  return best;
}

TEST(AudioCapture, DemoToneAndDiscTrackReachTheDevice) {
  if (const std::string why = qrtest::no_display_reason(); !why.empty()) GTEST_FAIL() << why;
  if (bios_module_count == 0 || !bios_modules[0] || !bios_modules[0]->enter_exception)
    GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  qrtest::TempDir dir;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) run_with_disk_audio(dir.path());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string out = text_of(dir / "out.txt"), err = text_of(dir / "err.txt");
  ASSERT_TRUE(WIFEXITED(status)) << out << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out << err;

  // Signed 16-bit stereo at 44,100 frames a second, as the runtime opens the device.
  const std::vector<uint8_t> raw = qrtest::read_file(dir / "audio.raw");
  const size_t frames = raw.size() / 4;
  ASSERT_GT(frames, size_t(3 * kRate)) << out << err;
  auto sample = [&](size_t i, int ch) { return int16_t(raw[4 * i + 2 * ch] | raw[4 * i + 2 * ch + 1] << 8); };

  size_t first = frames;
  for (size_t i = 0; i < frames && first == frames; ++i)
    if (sample(i, 0) || sample(i, 1)) first = i;
  // Nothing before the resampler has its 180 ms of input.
  EXPECT_GE(first, size_t(0.17 * kRate)) << "sound at frame " << first;
  ASSERT_LT(first + size_t(2.5 * kRate), frames)
      << "too little sound: it starts at frame " << first << " of " << frames;

  // From half a second after the sound starts (the attack and the reverb's
  // build-up are over, the track plays on) to the end of the run: where the
  // guest runs slower than real time (a loaded machine, a sanitizer build) the
  // same sound comes in more, shorter bursts spread over more device time, so
  // a fixed stretch of device time would hold less of it.
  const size_t from = first + size_t(0.5 * kRate), to = frames;
  for (int ch = 0; ch < 2; ++ch) {
    std::vector<int16_t> x(to);
    for (size_t i = 0; i < to; ++i) x[i] = sample(i, ch);
    const std::vector<Burst> bs = bursts(x, from);
    size_t covered = 0;
    for (const Burst& b : bs) covered += b.to - b.from;
    ASSERT_GT(covered, size_t(0.2 * kRate)) << "channel " << ch << ": " << bs.size() << " bursts";
    const Peak tone = strongest(x, bs, DEMO_TONE_HZ, 0.05);
    EXPECT_NEAR(tone.hz / DEMO_TONE_HZ, 1.0, 0.01) << "channel " << ch;
    // The voice's dry level (volume, envelope and main volume each just under
    // 1), give or take what the reverb adds or cancels at this pitch.
    EXPECT_GT(tone.amplitude, 0.5 * DEMO_TONE_AMPLITUDE) << "channel " << ch;
    EXPECT_LT(tone.amplitude, 2.0 * DEMO_TONE_AMPLITUDE) << "channel " << ch;
    const Peak track = strongest(x, bs, DEMO_TRACK_HZ, 0.05);
    EXPECT_NEAR(track.hz / DEMO_TRACK_HZ, 1.0, 0.01) << "channel " << ch;
    // CD volume 0x7FFF and main volume 0x3FFF (x 2): the track's own level.
    EXPECT_NEAR(track.amplitude, DEMO_TRACK_AMPLITUDE, 0.03 * DEMO_TRACK_AMPLITUDE) << "channel " << ch;
    std::printf("channel %d: tone %.2f Hz at %.0f, track %.2f Hz at %.0f; sound from frame %zu of %zu, %zu bursts\n",
                ch, tone.hz, tone.amplitude, track.hz, track.amplitude, first, frames, bs.size());
  }
}

}  // namespace
