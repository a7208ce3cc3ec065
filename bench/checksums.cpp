// CRC-32 and SHA-256 throughput over 64 MiB, against zlib's crc32 and the
// system's sha256sum measured in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/checksum.h"

namespace {

// 67,108,864 bytes, the amount each iteration hashes and the figure used for the reported
// throughput.
constexpr size_t kSize = 64u << 20;

// Filled once, on the first call, then shared by all the benchmarks. Each of them fetches it
// before its timed loop, so generating the data is not measured. The fixed seed gives the same
// bytes in every run.
const std::vector<uint8_t>& buffer() {
  static std::vector<uint8_t> v = [] {
    std::vector<uint8_t> b(kSize);
    uint32_t x = 12345;
    for (auto& c : b) {
      x = x * 1664525u + 1013904223u;
      // The top byte is taken because the low bits of this kind of generator repeat after short
      // periods.
      c = uint8_t(x >> 24);
    }
    return b;
  }();
  return v;
}

// Mean seconds per iteration, written by the benchmarks and read by main after they finish. 0
// means no result was recorded.
double g_ours_crc = 0, g_zlib_crc = 0, g_ours_sha = 0, g_portable_sha = 0, g_sha256sum = 0;

double seconds_of(benchmark::State& state, double total) {
  return total / double(state.iterations());
}

void BM_crc32_ours(benchmark::State& state) {
  const auto& b = buffer();
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // Two arguments select the project's crc32; zlib's takes three. DoNotOptimize keeps the
    // compiler from dropping a result nobody reads.
    benchmark::DoNotOptimize(crc32(b.data(), b.size()));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  g_ours_crc = seconds_of(state, total);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_crc32_zlib(benchmark::State& state) {
  const auto& b = buffer();
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    uLong c = ::crc32(0L, Z_NULL, 0);
    // zlib takes its length as uInt, so the data goes in pieces of at most 1 GiB with the running
    // CRC carried along. At 64 MiB the loop runs once.
    for (size_t off = 0; off < b.size(); off += 1u << 30) {
      size_t n = std::min<size_t>(1u << 30, b.size() - off);
      c = ::crc32(c, b.data() + off, uInt(n));
    }
    benchmark::DoNotOptimize(c);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  g_zlib_crc = seconds_of(state, total);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void run_sha(benchmark::State& state, Sha256Impl impl, double* out) {
  const auto& b = buffer();
  // The choice of implementation outlives this call. If it is refused, *out stays 0 and main
  // prints 0.00x for that ratio.
  if (!sha256_select_impl(impl)) {
    state.SkipWithError("implementation not available on this CPU");
    return;
  }
  double total = 0;
  uint8_t d[32];
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    sha256(b.data(), b.size(), d);
    benchmark::DoNotOptimize(d);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // Restores the automatic choice so that a forced one does not leak into later hashing.
  sha256_select_impl(Sha256Impl::Auto);
  *out = seconds_of(state, total);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_sha256_ours(benchmark::State& state) {
  run_sha(state, Sha256Impl::Auto, &g_ours_sha);
}
void BM_sha256_portable(benchmark::State& state) {
  run_sha(state, Sha256Impl::Portable, &g_portable_sha);
}

// sha256sum reads the same bytes from a file in the page cache; the time of an
// empty run of the program (start-up) is subtracted.
void BM_sha256sum(benchmark::State& state) {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array.
  char path[] = "/tmp/qr_bench_sha_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("cannot create temp file");
    return;
  }
  const auto& b = buffer();
  // A short write counts as failure, since sha256sum would then hash fewer bytes than the other
  // benchmarks.
  bool ok = write(fd, b.data(), b.size()) == ssize_t(b.size());
  close(fd);
  char empty[] = "/tmp/qr_bench_sha_empty_XXXXXX";
  int efd = mkstemp(empty);
  if (efd >= 0) close(efd);
  if (!ok || efd < 0) {
    state.SkipWithError("cannot write temp file");
    unlink(path);
    return;
  }
  // The time includes starting the shell and the program; the empty-file run has the same cost,
  // which is why it can be subtracted. A failed command gives -1.0, which no real duration can
  // equal.
  auto time_cmd = [](const std::string& file) {
    std::string cmd = "sha256sum '" + file + "' > /dev/null";
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return rc == 0 ? t : -1.0;
  };
  time_cmd(path);  // warm the page cache
  double total = 0, base = 0;
  for (auto _ : state) {
    double t = time_cmd(path);
    double e = time_cmd(empty);
    if (t < 0 || e < 0) {
      state.SkipWithError("sha256sum failed");
      break;
    }
    total += t;
    base += e;
  }
  unlink(path);
  unlink(empty);
  // For example, 1.00 s for five full runs and 0.05 s for five empty ones give 0.19 s per hash.
  if (state.iterations()) g_sha256sum = (total - base) / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

BENCHMARK(BM_crc32_ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_crc32_zlib)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_sha256_ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_sha256_portable)->Unit(benchmark::kMillisecond)->UseRealTime();
// The hashing happens in child processes, so wall time is the meaningful clock. The count is fixed
// at 5, with two commands started per iteration.
BENCHMARK(BM_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The inputs are times, so peer over ours is the speed ratio: 0.20 s against 0.10 s prints
  // 2.00x. A missing result, such as a benchmark filtered out on the command line, gives 0.00x and
  // avoids a division by zero.
  auto ratio = [](double peer, double ours) { return ours > 0 && peer > 0 ? peer / ours : 0.0; };
  std::printf("\nspeed ratios (ours / peer, higher is better):\n");
  std::printf("  crc32  vs zlib crc32:            %.2fx (target >= 1.00)\n", ratio(g_zlib_crc, g_ours_crc));
  std::printf("  sha256 vs sha256sum:             %.2fx (target >= 0.80)\n", ratio(g_sha256sum, g_ours_sha));
  std::printf("  sha256 portable vs sha256sum:    %.2fx\n", ratio(g_sha256sum, g_portable_sha));
  // The targets are only printed; missing one does not change the exit status.
  return 0;
}
