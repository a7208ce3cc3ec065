// Software rasterizer speed: a fixed scene of 2,000 mixed triangles and
// rectangles (flat, shaded, textured, shaded-textured, some semi-transparent)
// whose areas add up to four times a 320 x 240 screen, sent through the GP0 port.
// Reported as a multiple of real time (one 60 Hz frame = 16.7 ms) at native
// resolution and at internal scale 4, against a peer measured in the same run:
// the same coverage drawn as plain fills. Times are the best frame of the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "gpu/soft_raster.h"
#include "gpu/ws_gpu.h"
#include "mods/runtime/texture_banks.h"

namespace {

constexpr double kFrameSeconds = 1.0 / 60.0;
constexpr double kScreen = 320.0 * 240.0;

uint32_t vtx(int x, int y) {
  return (static_cast<uint32_t>(y) & 0x7FF) << 16 | (static_cast<uint32_t>(x) & 0x7FF);
}

struct Lcg {
  uint32_t s = 0x12345678;
  uint32_t next() {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
  int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint32_t>(hi - lo + 1)); }
};

struct Scene {
  std::vector<uint32_t> setup;  // textures, drawing area
  std::vector<uint32_t> words;  // the 2,000 primitives
  double area = 0;              // nominal covered pixels
};

const Scene& scene() {
  static Scene sc = [] {
    Scene s;
    auto& u = s.setup;
    // A 64 x 64 15-bit texture at (640, 0) and a 4-bit one at (768, 0) with a CLUT at (0, 500).
    u.insert(u.end(), {0xA0000000, vtx(640, 0), (64u << 16) | 64u});
    for (int i = 0; i < 64 * 64 / 2; ++i) u.push_back(0x7C1F03E0u ^ static_cast<uint32_t>(i * 2654435761u));
    u.insert(u.end(), {0xA0000000, vtx(768, 0), (64u << 16) | 16u});
    for (int i = 0; i < 64 * 16 / 2; ++i) u.push_back(static_cast<uint32_t>(i * 2246822519u));
    u.insert(u.end(), {0xA0000000, vtx(0, 500), (1u << 16) | 16u});
    for (int i = 0; i < 8; ++i) u.push_back(0x421F7C00u + static_cast<uint32_t>(i));
    u.insert(u.end(), {0xE3000000, 0xE4000000 | (239u << 10) | 319u, 0xE5000000, 0xE1000000 | (10 | 2 << 7)});

    // Sizes chosen so that the nominal areas add up to 4 x 320 x 240.
    Lcg r;
    const uint32_t clut = static_cast<uint32_t>(500 << 6) << 16;
    const uint32_t page15 = (10u | 2u << 7) << 16, page4 = 12u << 16;
    for (int i = 0; i < 2000; ++i) {
      const int kind = i % 8;
      const uint32_t semi = (i % 5 == 0) ? 0x02000000u : 0;
      const int sz = r.range(7, 15);
      const int x = r.range(0, 320 - sz), y = r.range(0, 240 - sz);
      switch (kind) {
        case 0:  // flat triangle
          s.words.insert(s.words.end(), {0x20000000 | semi | r.next(), vtx(x, y), vtx(x + 2 * sz, y), vtx(x, y + sz)});
          s.area += sz * sz;
          break;
        case 1:  // shaded triangle
          s.words.insert(s.words.end(), {0x30000000 | semi | r.next(), vtx(x, y), r.next(), vtx(x + 2 * sz, y),
                                         r.next(), vtx(x + sz, y + sz)});
          s.area += sz * sz;
          break;
        case 2:  // textured triangle, 15-bit
          s.words.insert(s.words.end(), {0x24808080 | semi, vtx(x, y), clut, vtx(x + 2 * sz, y), page15 | 63,
                                         vtx(x, y + sz), 63u << 8});
          s.area += sz * sz;
          break;
        case 3:  // shaded textured quad, 4-bit
          s.words.insert(s.words.end(),
                         {0x3C000000 | semi | r.next(), vtx(x, y), clut, r.next(), vtx(x + sz, y + 1), page4 | 63,
                          r.next(), vtx(x + 1, y + sz), 63u << 8, r.next(), vtx(x + sz, y + sz), 0x3F3F});
          s.area += sz * sz - sz;
          break;
        case 4:  // flat rectangle
          s.words.insert(s.words.end(), {0x60000000 | semi | r.next(), vtx(x, y),
                                         static_cast<uint32_t>(sz) << 16 | static_cast<uint32_t>(sz)});
          s.area += sz * sz;
          break;
        case 5:  // textured sprite, 16 x 16
          s.words.insert(s.words.end(), {0x7C808080 | semi, vtx(x, y), clut | 0x0808});
          s.area += 256;
          break;
        case 6:  // textured variable rectangle
          s.words.insert(s.words.end(), {0x64806040 | semi, vtx(x, y), clut,
                                         static_cast<uint32_t>(sz) << 16 | static_cast<uint32_t>(sz)});
          s.area += sz * sz;
          break;
        default:  // textured quad drawn as a rectangle
          s.words.insert(s.words.end(),
                         {0x2C808080 | semi, vtx(x, y), clut, vtx(x + sz, y), page15 | static_cast<uint32_t>(sz),
                          vtx(x, y + sz), static_cast<uint32_t>(sz) << 8, vtx(x + sz, y + sz),
                          static_cast<uint32_t>(sz) << 8 | static_cast<uint32_t>(sz)});
          s.area += sz * sz;
          break;
      }
    }
    return s;
  }();
  return sc;
}

void prepare(int scale) {
  backend_select(0);
  soft_set_scale(scale);
  gpu_reset(1);
  for (uint32_t w : scene().setup) gp0_write(w);
}

double g_scene_native = 0, g_scene_scale4 = 0, g_fill_native = 0;

void run_scene(benchmark::State& state, int scale, double* out) {
  prepare(scale);
  const auto& words = scene().words;
  // The best frame of the run: other work on the machine only ever adds time.
  double best = 1e9;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (uint32_t w : words) gp0_write(w);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  *out = best;
  state.counters["coverage_screens"] = scene().area / kScreen;
  state.counters["x_realtime"] = kFrameSeconds / *out;
  soft_set_scale(1);
}

void BM_scene_native(benchmark::State& state) {
  run_scene(state, 1, &g_scene_native);
}
void BM_scene_scale4(benchmark::State& state) {
  run_scene(state, 4, &g_scene_scale4);
}

// Peer: the same number of pixels written as plain 16 x 16 fills.
void BM_fill_peer_native(benchmark::State& state) {
  prepare(1);
  const int fills = static_cast<int>(scene().area / 256.0);
  double best = 1e9;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < fills; ++i) {
      gp0_write(0x02000000 | static_cast<uint32_t>(i));
      gp0_write(vtx((i * 16) % 320, (i * 7) % 224));
      gp0_write((16u << 16) | 16u);
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  g_fill_native = best;
  state.counters["x_realtime"] = kFrameSeconds / g_fill_native;
}

// The same scene with widescreen in native-wide mode at 16:9 (53 extra columns
// per side) and the census on: the GPU side's bookkeeping and adjustments on
// every command, against mode 0 above.
double g_scene_wide = 0;
void BM_scene_native_wide(benchmark::State& state) {
  WsPrimLinks& l = ws_prim_links();
  l.mode = [] { return 2; };
  l.suspended = [] { return 0; };
  l.extra_columns = [] { return 53; };
  l.display_aspect = [](int32_t* w, int32_t* h) {
    *w = 16;
    *h = 9;
  };
  gpu_census_enable(1);
  run_scene(state, 1, &g_scene_wide);
  l = ws_prim_links_default();
}

BENCHMARK(BM_scene_native)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scene_native_wide)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scene_scale4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fill_peer_native)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// Per-pixel cost of each primitive kind, from screen-sized primitives.
void BM_big_primitive(benchmark::State& state) {
  prepare(1);
  const int kind = static_cast<int>(state.range(0));
  const uint32_t clut = static_cast<uint32_t>(500 << 6) << 16;
  const uint32_t page15 = (10u | 2u << 7) << 16, page4 = 12u << 16;
  std::vector<uint32_t> w;
  switch (kind) {
    case 0:
      w = {0x20112233, vtx(0, 0), vtx(640, 0), vtx(0, 240)};
      break;
    case 1:
      w = {0x30112233, vtx(0, 0), 0x00445566, vtx(640, 0), 0x00778899, vtx(0, 240)};
      break;
    case 2:
      w = {0x24808080, vtx(0, 0), clut, vtx(640, 0), page15 | 63, vtx(0, 240), 63u << 8};
      break;
    case 3:
      w = {0x34808080, vtx(0, 0), clut, 0x00405060, vtx(640, 0), page4 | 63, 0x00302010, vtx(0, 240), 63u << 8};
      break;
    default:
      w = {0x64808080, vtx(0, 0), clut, (240u << 16) | 320u};
      break;
  }
  for (auto _ : state)
    for (uint32_t x : w) gp0_write(x);
  state.counters["ns_per_pixel"] = benchmark::Counter(76800.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_big_primitive)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// Mod texture banks: every GP0 0x34-0x37 command asks which bank it names.
// 2,000 shaded textured triangles drawn with no mod allocation at all, and
// again with the 16 allocations a plug-in may register, none of them holding
// the commands (no bank is named), so the lookup runs for every command.
std::vector<uint32_t> bank_scene() {
  std::vector<uint32_t> words;
  Lcg r;
  const uint32_t clut = static_cast<uint32_t>(500 << 6) << 16, page15 = (10u | 2u << 7) << 16;
  for (int i = 0; i < 2000; ++i) {
    const int sz = r.range(7, 15);
    const int x = r.range(0, 320 - 2 * sz), y = r.range(0, 240 - sz);
    words.insert(words.end(), {0x34000000u | (r.next() & 0xFFFFFF), vtx(x, y), clut, r.next() & 0xFFFFFF,
                               vtx(x + 2 * sz, y), page15 | 63, r.next() & 0xFFFFFF, vtx(x, y + sz), 63u << 8});
  }
  return words;
}

double g_bank_none = 0, g_bank_elsewhere = 0;

void run_bank_scene(benchmark::State& state, double* out) {
  prepare(1);
  static const std::vector<uint32_t> words = bank_scene();
  // The commands come from guest RAM, outside every allocation.
  double best = 1e9;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    gpu_set_next_source_addr(0x00100000u);
    for (uint32_t w : words) gp0_write(w);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  gpu_set_next_source_addr(0xFFFFFFFFu);
  // The best frame over every repetition.
  *out = *out > 0 ? std::min(*out, best) : best;
  state.counters["x_realtime"] = kFrameSeconds / best;
}

void BM_bank_lookups_no_allocation(benchmark::State& state) {
  // The allocations of an interleaved run stay registered: set aside here.
  const uint32_t held = g_mod_allocation_count;
  g_mod_allocation_count = 0;
  run_bank_scene(state, &g_bank_none);
  g_mod_allocation_count = held;
}
void BM_bank_lookups_16_allocations_elsewhere(benchmark::State& state) {
  while (g_mod_allocation_count < MOD_ALLOCATION_CAP)
    if (mod_alloc_register(64, 16) == 0) state.SkipWithError("no room for a mod allocation");
  run_bank_scene(state, &g_bank_elsewhere);
}
// Run with --benchmark_repetitions and --benchmark_enable_random_interleaving
// so that both see the same machine load.
BENCHMARK(BM_bank_lookups_no_allocation)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bank_lookups_16_allocations_elsewhere)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_scene_native > 0) {
    std::printf("scene: %.2f screens of coverage, %zu GP0 words\n", scene().area / kScreen, scene().words.size());
    std::printf("native:  %.3f ms per frame = %.1f x real time (target >= 20)\n", g_scene_native * 1e3,
                kFrameSeconds / g_scene_native);
  }
  if (g_scene_scale4 > 0)
    std::printf("scale 4: %.3f ms per frame = %.2f x real time (target >= 1)\n", g_scene_scale4 * 1e3,
                kFrameSeconds / g_scene_scale4);
  if (g_scene_native > 0 && g_scene_wide > 0)
    std::printf("native-wide 16:9 with census: %.2f x the speed of mode 0 (target >= 0.7)\n",
                g_scene_native / g_scene_wide);
  if (g_bank_none > 0 && g_bank_elsewhere > 0)
    std::printf("GP0 0x34 triangles with 16 mod allocations elsewhere (no bank named): %+.2f %% against none "
                "(target within 2 %%)\n",
                (g_bank_elsewhere / g_bank_none - 1.0) * 100.0);
  if (g_scene_native > 0 && g_fill_native > 0)
    std::printf("native scene / plain fills of the same area: %.2f x the time\n", g_scene_native / g_fill_native);
  return 0;
}
