// Sequential sector reads: our CHD reader against `chdman extractcd` on the same
// image, and raw .bin reads through the disc image against plain file reads,
// all measured in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "devices/disc_access.h"
#include "devices/disc_image.h"
#include "mods/mod_startup.h"
#include "mods/runtime/mod_state.h"

namespace fs = std::filesystem;

namespace {

// Builds a throwaway disc image once, then times reads of it several ways and prints the speed
// ratios between our code and a peer. The first benchmark to ask for the disc triggers the build,
// outside any timed section. Benchmarks leave their mean seconds per iteration in globals, and
// main turns those into ratios after the run, so a benchmark that was filtered out or skipped
// leaves a zero there. A failed sector read aborts the process instead of yielding a misleading
// time.
constexpr uint32_t kDataSectors = 20000;  // about 47 MB of raw data track
constexpr uint32_t kAudioSectors = 3000;

struct Disc {
  fs::path dir, bin, cue, chd;
  bool ok = false;
  // Deletes the whole working directory. The empty check covers a Disc whose dir was never set,
  // and the error_code overload reports a failed removal without throwing out of a destructor.
  ~Disc() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// Goes through the shell, so callers put single quotes around paths to keep spaces intact. The
// tools' output is discarded so it does not mix with the benchmark table; zero means success.
int run(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

const Disc& disc() {
  // A function-local static: the lambda runs on the first call only, later calls return the same
  // Disc, and its directory is removed at normal program exit.
  static Disc d = [] {
    Disc x;
    // The process id keeps two simultaneous runs out of each other's directory.
    x.dir = fs::temp_directory_path() / ("qr-bench-disc-" + std::to_string(::getpid()));
    fs::create_directories(x.dir);
    x.bin = x.dir / "data.bin";
    x.cue = x.dir / "game.cue";
    x.chd = x.dir / "game.chd";
    const std::string tool = std::string(QR_BUILD_DIR) + "/tools/discbuild/disc-build";
    const std::string exe = std::string(QR_GUEST_DIR) + "/checksum.exe";
    if (run("'" + tool + "' --exe '" + exe + "' --out '" + x.bin.string() + "' --sectors " +
            std::to_string(kDataSectors) + " --form2 500 --audio '" + (x.dir / "audio.bin").string() +
            "' --audio-sectors " + std::to_string(kAudioSectors) + " --audio-pregap 150") != 0) {
      return x;
    }
    // The cue must agree with the pregap passed to the tool: INDEX 01 at 00:02:00 is 2 seconds of
    // 75 sectors, which is the 150 given as --audio-pregap.
    FILE* f = std::fopen(x.cue.c_str(), "w");
    std::fputs(
        "FILE \"data.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
        "FILE \"audio.bin\" BINARY\n TRACK 02 AUDIO\n  INDEX 00 00:00:00\n  INDEX 01 00:02:00\n",
        f);
    std::fclose(f);
    // From here ok holds only while each conversion succeeds; the && chain stops launching chdman
    // after the first failure.
    x.ok = run("chdman createcd -f -i '" + x.cue.string() + "' -o '" + x.chd.string() + "'") == 0;
    // Variants players also have: huff and flac hunks, and a cooked (.iso-style) track.
    x.ok = x.ok && run("chdman createcd -f -c huff -i '" + x.cue.string() + "' -o '" + (x.dir / "huff.chd").string() +
                       "'") == 0;
    x.ok = x.ok && run("chdman createcd -f -c flac -i '" + x.cue.string() + "' -o '" + (x.dir / "flac.chd").string() +
                       "'") == 0;
    {
      std::vector<uint8_t> raw(2352), iso;
      FILE* in = std::fopen(x.bin.c_str(), "rb");
      // Cuts the cooked track out of the raw one. In a 2352-byte mode 2 sector, 12 sync, 4 header
      // and 8 subheader bytes come before the data, hence offset 24; 2048 bytes are kept from each
      // sector. A short read ends the loop.
      while (in && std::fread(raw.data(), 1, raw.size(), in) == raw.size())
        iso.insert(iso.end(), raw.begin() + 24, raw.begin() + 24 + 2048);
      if (in) std::fclose(in);
      FILE* o = std::fopen((x.dir / "data.iso").c_str(), "wb");
      if (o) {
        std::fwrite(iso.data(), 1, iso.size(), o);
        std::fclose(o);
      }
      FILE* c = std::fopen((x.dir / "cooked.cue").c_str(), "w");
      if (c) {
        std::fputs("FILE \"data.iso\" BINARY\n TRACK 01 MODE1/2048\n  INDEX 01 00:00:00\n", c);
        std::fclose(c);
      }
      x.ok = x.ok && run("chdman createcd -f -i '" + (x.dir / "cooked.cue").string() + "' -o '" +
                         (x.dir / "cooked.chd").string() + "'") == 0;
    }
    return x;
  }();
  return d;
}

// Mean seconds per iteration. The library may call a benchmark function repeatedly while it
// settles on an iteration count; each call overwrites the value, so the last one stands.
double g_ours_chd = 0, g_chdman = 0, g_ours_bin = 0, g_plain = 0;

template <typename F>
double timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_chd_sequential_ours(benchmark::State& state) {
  if (!disc().ok) return state.SkipWithError("cannot build the disc or its CHD (disc-build, chdman)");
  double total = 0;
  uint64_t sectors = 0;
  for (auto _ : state) {
    // Opening and closing are inside the timed part, because the chdman figure also includes
    // opening its input.
    total += timed([&] {
      DiscImage* img = disc_open(disc().chd.c_str());
      uint8_t raw[2352];
      const uint32_t n = disc_leadout_lba(img);
      for (uint32_t l = 0; l < n; ++l) {
        if (!disc_read_raw_sector(img, l, raw)) std::abort();
      }
      sectors += n;
      disc_close(img);
    });
  }
  g_ours_chd = total / double(state.iterations());
  // The library expects the total over all iterations, which is why sectors accumulates across the
  // loop.
  state.SetBytesProcessed(int64_t(sectors * 2352));
}

void BM_chd_chdman_extractcd(benchmark::State& state) {
  if (!disc().ok) return state.SkipWithError("cannot build the disc or its CHD (disc-build, chdman)");
  const fs::path out = disc().dir / "extract";
  double total = 0;
  for (auto _ : state) {
    // The measured time covers starting the shell and chdman as well as writing the extracted
    // files. With -f, each iteration overwrites the previous output.
    total += timed([&] {
      if (run("chdman extractcd -f -i '" + disc().chd.string() + "' -o '" + out.string() + ".cue' -ob '" +
              out.string() + ".bin'") != 0) {
        std::abort();
      }
    });
  }
  g_chdman = total / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDataSectors + kAudioSectors) * 2352);
}

// One variant: our sequential user-data reads of the whole image and chdman's
// extraction of it, each timed once per iteration.
double g_variant_ours[3], g_variant_chdman[3];
// The position here is the benchmark's argument and the index into both result arrays. The names
// must match files made by disc(), and the length must match DenseRange(0, 2) and the loop in
// main.
const char* const kVariants[3] = {"huff.chd", "flac.chd", "cooked.chd"};

void BM_chd_variant(benchmark::State& state) {
  if (!disc().ok) return state.SkipWithError("cannot build the disc or its CHDs (disc-build, chdman)");
  const int v = int(state.range(0));
  state.SetLabel(kVariants[v]);
  const fs::path chd = disc().dir / kVariants[v];
  const fs::path out = disc().dir / "variant";
  double ours = 0, peer = 0;
  for (auto _ : state) {
    ours += timed([&] {
      DiscImage* img = disc_open(chd.c_str());
      if (!img) std::abort();
      uint8_t user[2048];
      const uint32_t n = disc_leadout_lba(img);
      for (uint32_t l = 0; l < n; ++l) {
        // The huff and flac images include the audio track, so this read has to succeed on audio
        // sectors too.
        if (!disc_read_sector(img, l, user)) std::abort();
      }
      disc_close(img);
    });
    peer += timed([&] {
      if (run("chdman extractcd -f -i '" + chd.string() + "' -o '" + out.string() + ".cue' -ob '" + out.string() +
              ".bin'") != 0) {
        std::abort();
      }
    });
  }
  g_variant_ours[v] = ours / double(state.iterations());
  g_variant_chdman[v] = peer / double(state.iterations());
}

void BM_bin_sequential_ours(benchmark::State& state) {
  if (!disc().ok) return state.SkipWithError("cannot build the disc");
  double total = 0;
  for (auto _ : state) {
    total += timed([&] {
      // Opens the .bin directly, without the cue, so the loop covers the data track's 20,000
      // sectors only.
      DiscImage* img = disc_open(disc().bin.c_str());
      uint8_t raw[2352];
      for (uint32_t l = 0; l < kDataSectors; ++l) {
        if (!disc_read_raw_sector(img, l, raw)) std::abort();
      }
      disc_close(img);
    });
  }
  g_ours_bin = total / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDataSectors) * 2352);
}

void BM_bin_sequential_plain_fread(benchmark::State& state) {
  if (!disc().ok) return state.SkipWithError("cannot build the disc");
  double total = 0;
  for (auto _ : state) {
    total += timed([&] {
      FILE* f = std::fopen(disc().bin.c_str(), "rb");
      uint8_t raw[2352];
      for (uint32_t l = 0; l < kDataSectors; ++l) {
        if (std::fread(raw, 1, sizeof raw, f) != sizeof raw) std::abort();
        // Keeps the compiler from dropping reads whose result is otherwise unused.
        benchmark::DoNotOptimize(raw);
      }
      std::fclose(f);
    });
  }
  g_plain = total / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDataSectors) * 2352);
}

// Raw reads through the drive's access layer, without a mod layer and with a
// committed plan of 1,000 disc writes on sectors in the middle of the track
// that this run skips, timed alternately in each iteration. Target: at most
// 5 % slower.
constexpr uint32_t kPatchedFirst = kDataSectors / 2;
double g_layer_off = 0, g_layer_on = 0;
void BM_bin_reads_with_mod_plan_elsewhere(benchmark::State& state) {
  if (!disc().ok) return state.SkipWithError("cannot build the disc");
  ModRuntimeState& mods = mod_state();
  mods.activated = true;
  QuillruneV4::ModPlan plan;
  plan.ok = true;
  plan.plan_id = std::string(64, 'b');
  for (uint32_t i = 0; i < 1000; ++i) {
    QuillruneV4::ModPlanWrite w;
    w.target = 1;
    // Byte offset into the raw image: the first write lands at 10000 * 2352 + 100 = 23,520,100,
    // and each following one is a sector further, up to sector 10,999.
    w.address = uint64_t(kPatchedFirst + i) * 2352 + 100;
    w.expected = {0};
    w.replacement = {1};
    plan.writes.push_back(w);
  }
  if (!mod_build_disc_layers(std::move(plan), false, false, nullptr)) return state.SkipWithError("no plan");
  DiscImage* img = disc_open(disc().bin.c_str());
  auto pass = [&] {
    uint8_t raw[2352];
    for (uint32_t l = 0; l < kDataSectors; ++l) {
      // Jumps from sector 10,000 to 11,000, past the patched range. Both passes skip it, so each
      // reads the same 19,000 sectors.
      if (l == kPatchedFirst) l += 1000;
      if (!disc_read_raw(img, l, raw, sizeof raw)) std::abort();
      benchmark::DoNotOptimize(raw);
    }
  };
  double off = 0, on = 0;
  for (auto _ : state) {
    // The layer is switched on the same open image, so both passes differ only in whether it is
    // present.
    disc_set_mod_layer(nullptr);
    off += timed(pass);
    mod_disc_enable();
    on += timed(pass);
  }
  // Takes the layer off before the image closes and the mod state returns to its defaults.
  disc_set_mod_layer(nullptr);
  disc_close(img);
  mods = ModRuntimeState{};
  g_layer_off = off / double(state.iterations());
  g_layer_on = on / double(state.iterations());
}

BENCHMARK(BM_chd_sequential_ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// Wall time matters here: the work happens in a child process, whose CPU time is not counted as
// this one's.
BENCHMARK(BM_chd_chdman_extractcd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_chd_variant)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_bin_sequential_ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_bin_sequential_plain_fread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_bin_reads_with_mod_plan_elsewhere)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Times are inverted into speeds: a peer at 2 s against ours at 0.5 s gives 4.00x. If either
  // time is missing the result is 0.00x, with no division by zero.
  auto ratio = [](double peer, double ours) { return ours > 0 && peer > 0 ? peer / ours : 0.0; };
  std::printf("\nspeed ratios (ours / peer, higher is better):\n");
  std::printf("  CHD sequential read vs chdman extractcd:  %.2fx (target >= 1.00)\n", ratio(g_chdman, g_ours_chd));
  for (int v = 0; v < 3; ++v) {
    std::printf("  %-10s sequential read vs chdman extractcd: %.2fx\n", kVariants[v],
                ratio(g_variant_chdman[v], g_variant_ours[v]));
  }
  std::printf("  bin raw sector reads vs plain fread:      %.2fx\n", ratio(g_plain, g_ours_bin));
  // Printed only when the layer benchmark has run; 1.03 s against 1.00 s would show as 3.00%
  // slower.
  if (g_layer_off > 0)
    std::printf("  raw reads with 1,000 disc writes elsewhere: %.2f%% slower (target at most 5%%)\n",
                (g_layer_on / g_layer_off - 1.0) * 100.0);
  return 0;
}
