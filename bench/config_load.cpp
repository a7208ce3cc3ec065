// game.toml with a long list of address strings against the same list of
// integers, loaded in the same run: the strings must cost at most three times
// as much, so that loading stays linear in the size of the file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/game_config.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 25000;

fs::path write_config(bool strings) {
  const fs::path dir = fs::temp_directory_path() / ("qr-bench-config-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string text =
      "[game]\nname = \"Bench\"\nid = \"BNCH-00001\"\nexe = \"MAIN.EXE\"\nload_address = \"80010000\"\n"
      "entry_pc = \"80010000\"\ntext_size = \"1000\"\nstack_base = \"801FFFF0\"\n[recompiler]\nseeds = \"s.txt\"\n";
  // The integers go under a key the loader does not read, so both files cost
  // the parse alone plus, for the strings, the hex reads of hot_funcs.
  text += strings ? "hot_funcs = [" : "bench_ints = [";
  char item[32];
  for (int i = 0; i < kEntries; ++i) {
    const unsigned a = 0x80010000u + 4u * unsigned(i);
    std::snprintf(item, sizeof item, strings ? "%s\"%08X\"" : "%s%u", i ? ", " : "", a);
    text += item;
  }
  text += "]\n";
  const fs::path p = dir / (strings ? "strings.toml" : "ints.toml");
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

double g_strings = 0, g_ints = 0;

void run(benchmark::State& state, bool strings, double& out) {
  const fs::path p = write_config(strings);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const GameConfig cfg = cfg_load_game_toml(p);
    benchmark::DoNotOptimize(cfg.hot_funcs.size());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  if (state.iterations()) out = total / double(state.iterations());
  std::error_code ec;
  fs::remove_all(p.parent_path(), ec);
}

void BM_game_toml_address_strings(benchmark::State& state) {
  run(state, true, g_strings);
}
void BM_game_toml_integers(benchmark::State& state) {
  run(state, false, g_ints);
}

BENCHMARK(BM_game_toml_address_strings)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_game_toml_integers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double ratio = g_ints > 0 ? g_strings / g_ints : 0.0;
  std::printf("\ncost ratio (25,000 address strings / 25,000 integers, lower is better):\n");
  std::printf("  game.toml load: %.2fx (target <= 3.00)\n", ratio);
  return 0;
}
