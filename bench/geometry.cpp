// Geometry coprocessor and motion decoder speed against the console's own rate.
// RTPT and NCDT: commands per second through gte_command, as a multiple of the
// console, with PGXP off and on (RTPT 23 cycles, NCDT 44 cycles at 33,868,800 Hz: the ready delay plus
// the issuing instruction). MDEC: a 320 x 240 24-bit frame (300 macroblocks of
// typical coefficient density) decoded through the data port, as a multiple of
// 30 frames per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/hooks/device_services.h"
#include "devices/mdec.h"
#include "core/hooks/geometry.h"
#include "gpu/gte.h"
#include "gpu/pgxp.h"

namespace {

constexpr double kConsoleHz = 33868800.0;

CpuContext gte_context() {
  CpuContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  const uint32_t ctrl[32] = {0x00000FA0, 0x0000FFB0, 0x0F000030, 0x00200010, 0x00000F80, 100,   -50u,  3000,
                             0x0AB00100, 0x02000300, 0x00000100, 0x01000200, 0x00000400, 0x40,  0x50,  0x60,
                             0x0C000800, 0x02000400, 0x08000100, 0x04000200, 0x00000600, 0x100, 0x200, 0x300,
                             160 << 16,  120 << 16,  300,        0xFFFFEEEE, 0x01400000, 0x155, 0x100, 0};
  for (int i = 0; i < 32; ++i) gte_write_control(&ctx, static_cast<uint8_t>(i), ctrl[i]);
  const uint32_t data[7] = {0x00200040, 0x0100, 0xFFE00030, 0x0120, 0x0010FFC0, 0x00F0, 0x30808080};
  for (int i = 0; i < 7; ++i) gte_write_data(&ctx, static_cast<uint8_t>(i), data[i]);
  return ctx;
}

void run_gte(benchmark::State& state, uint32_t command, double console_cycles) {
  CpuContext ctx = gte_context();
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      ctx.gte_data[0] ^= static_cast<uint32_t>(i & 7);  // keep the inputs moving
      gte_command(&ctx, command);
    }
    benchmark::DoNotOptimize(ctx.gte_data[14]);
  }
  double per_second = static_cast<double>(state.iterations()) * 1000.0;
  state.counters["commands_per_s"] = benchmark::Counter(per_second, benchmark::Counter::kIsRate);
  state.counters["x_console"] =
      benchmark::Counter(per_second / (kConsoleHz / console_cycles), benchmark::Counter::kIsRate);
}

void BM_rtpt_pgxp_off(benchmark::State& state) {
  run_gte(state, 0x4A280030, 23.0);
}
void BM_ncdt_pgxp_off(benchmark::State& state) {
  run_gte(state, 0x4AE80416, 44.0);
}
void BM_rtpt_pgxp_on(benchmark::State& state) {
  pgxp_enable(1);
  run_gte(state, 0x4A280030, 23.0);
  pgxp_enable(0);
}
void BM_ncdt_pgxp_on(benchmark::State& state) {
  pgxp_enable(1);
  run_gte(state, 0x4AE80416, 44.0);
  pgxp_enable(0);
}

// A frame's worth of macroblocks: DC plus about a dozen AC values per block.
std::vector<uint32_t> frame_stream() {
  std::vector<uint16_t> hw;
  uint32_t s = 0x1234567;
  auto rnd = [&] {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  };
  for (int mb = 0; mb < 300; ++mb)
    for (int b = 0; b < 6; ++b) {
      hw.push_back(static_cast<uint16_t>(2u << 10 | (rnd() & 0x3FF)));
      for (int k = 0; k < 12; ++k)
        hw.push_back(static_cast<uint16_t>((rnd() % 3) << 10 | (((rnd() % 64) - 32) & 0x3FF)));
      hw.push_back(0xFE00);
    }
  if (hw.size() & 1) hw.push_back(0xFE00);
  std::vector<uint32_t> words;
  words.push_back(0x30000000u | static_cast<uint32_t>(hw.size() / 2));  // 24-bit decode
  for (size_t i = 0; i < hw.size(); i += 2) words.push_back(hw[i] | uint32_t(hw[i + 1]) << 16);
  return words;
}

void BM_mdec_frame_24bit(benchmark::State& state) {
  static const int16_t kScale[8] = {23170, 32138, 30273, 27245, 23170, 18204, 12539, 6392};
  mdec_init_tables();
  mdec_write(0x1F801820, 0x60000000);
  for (int k = 0; k < 8; ++k)
    for (int n = 0; n < 8; n += 2)
      mdec_write(0x1F801820, static_cast<uint16_t>(kScale[k] - n * 100) |
                                 uint32_t(static_cast<uint16_t>(kScale[k] - (n + 1) * 100)) << 16);
  std::vector<uint32_t> words = frame_stream();
  std::vector<uint32_t> out(320 * 240 * 3 / 4);
  for (auto _ : state) {
    mdec_dma_write(words.data(), static_cast<uint32_t>(words.size()));
    uint32_t n = mdec_read_output_block(out.data(), static_cast<uint32_t>(out.size()));
    benchmark::DoNotOptimize(n);
  }
  state.counters["x_30fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 30.0, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_rtpt_pgxp_off)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ncdt_pgxp_off)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rtpt_pgxp_on)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ncdt_pgxp_on)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_mdec_frame_24bit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
