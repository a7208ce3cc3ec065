// Resolution and installation costs of the package manager: a selection of 50
// packages with 200 guarded writes each resolved into a plan, reported as a
// multiple of a 100 ms budget; and a 20 MiB package archive installed, as a
// multiple of unzip(1) extracting the same file in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mods/package/mod_package.h"

namespace {

namespace fs = std::filesystem;
using namespace QuillruneV4;

// Together with kWrites this fixes the plan size BM_mods_resolve insists on: 50 x 200 = 10000
// writes.
constexpr int kPackages = 50;
constexpr int kWrites = 200;

// Packages are built in memory: resolution reads no files for plain patches.
ModPackageManager make_manager() {
  ModPackageManager m;
  for (int p = 0; p < kPackages; ++p) {
    ModPackage pkg;
    pkg.format_version = 9;
    pkg.id = "pkg" + std::to_string(p);
    pkg.version = "1.0.0";
    pkg.name = pkg.id;
    pkg.targets.push_back(ModTarget{"QRDM-00001", "", ""});
    // The packages form one chain: pkg0 needs nothing, pkg1 needs pkg0, and so on to pkg49, so
    // resolving has 49 links to follow.
    if (p > 0) pkg.dependencies.push_back(ModDependency{"pkg" + std::to_string(p - 1), "^1.0.0"});
    ModFeature f;
    f.id = "main";
    f.name = "Main";
    f.default_enabled = true;
    pkg.features.push_back(f);
    for (int w = 0; w < kWrites; ++w) {
      ModPatch x;
      x.feature = "main";
      // Every write gets its own 8-byte slot, the length of expected and replace, so no two
      // overlap. For p = 1, w = 0 the slot number is 200 and the address 0x80010000 + 1600 =
      // 0x80010640.
      x.address = 0x80010000ll + 8ll * (p * kWrites + w);
      x.expected = {0x00, 0x00, 0x01, 0x3c, 0x00, 0x00, 0x21, 0x34};
      x.replace = {0x34, 0x12, 0x01, 0x3c, 0x78, 0x56, 0x21, 0x34};
      x.order = w;
      pkg.patches.push_back(std::move(x));
    }
    m.catalog[pkg.id].emplace(pkg.version, pkg);
  }
  return m;
}

// Mean seconds per resolve, kept for the summary in main; it stays 0 if the benchmark is filtered
// out.
double g_resolve_seconds = 0;
void BM_mods_resolve(benchmark::State& state) {
  const ModPackageManager m = make_manager();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const ModPlan plan = m.resolve("QRDM-00001", "", "", false);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A plan that dropped writes would look fast, so the count must match exactly before the
    // timing is accepted.
    if (!plan.ok || plan.writes.size() != size_t(kPackages * kWrites)) {
      state.SkipWithError(plan.errors.empty() ? "unexpected plan" : plan.errors[0].c_str());
      break;
    }
    benchmark::DoNotOptimize(plan.plan_id);
  }
  if (state.iterations()) g_resolve_seconds = total / double(state.iterations());
}

// The process id keeps concurrent runs apart, while every call within one process gives the same
// directory, which is how the benchmarks and the clean-up in main share it.
fs::path scratch() { return fs::temp_directory_path() / ("qr-bench-modzip-" + std::to_string(::getpid())); }

// A package of 20 MiB of files, half text and half noise, zipped by zip(1).
fs::path make_archive() {
  const fs::path dir = scratch();
  fs::remove_all(dir);
  fs::create_directories(dir / "src/data");
  std::ofstream(dir / "src/manifest.toml") << "format_version = 9\nid = \"big\"\nversion = \"1.0.0\"\nname = \"Big\"\n\n"
                                              "[[target]]\ngame_id = \"QRDM-00001\"\n\n[[feature]]\nid = \"main\"\n"
                                              "name = \"Main\"\ndefault_enabled = true\n";
  // The fixed seed gives the same bytes on every run; the unsigned arithmetic wraps at 32 bits by
  // definition.
  uint32_t x = 1;
  for (int i = 0; i < 20; ++i) {
    std::string bytes(1 << 20, '\0');
    for (size_t k = 0; k < bytes.size(); ++k) {
      x = x * 1103515245u + 12345u;
      // Odd parts take the top 8 bits as noise that hardly compresses. Even parts use the top 4
      // bits, 0 to 15, as the letters 'a' to 'p', which compress to roughly half.
      bytes[k] = i % 2 ? char(x >> 24) : char('a' + (x >> 28));
    }
    // The temporary stream closes at the end of the statement, so the part is flushed before zip
    // reads it.
    std::ofstream(dir / "src/data" / ("part" + std::to_string(i) + ".bin"), std::ios::binary) << bytes;
  }
  // Changing into src puts manifest.toml at the archive's root, and big.zip is written beside src
  // so that it does not pack itself.
  const std::string cmd = "cd '" + (dir / "src").string() + "' && zip -qr '" + (dir / "big.zip").string() + "' .";
  if (std::system(cmd.c_str()) != 0) return {};
  return dir / "big.zip";
}

double g_install_seconds = 0, g_unzip_seconds = 0;
void BM_mods_install_zip(benchmark::State& state) {
  const fs::path archive = make_archive();
  if (archive.empty()) {
    state.SkipWithError("zip failed");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const fs::path root = scratch() / "mods";
    // Each round starts with an empty root and a new manager, prepared before the clock starts, so
    // no round finds the package already installed.
    fs::remove_all(root);
    ModPackageManager m;
    m.modpkg_set_root(root);
    std::string error;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = m.modpkg_install_zip(archive, nullptr, nullptr, &error);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  if (state.iterations()) g_install_seconds = total / double(state.iterations());
}

// Extracts the big.zip that BM_mods_install_zip leaves in the scratch directory, so that benchmark
// has to run first. The time includes starting the shell and unzip.
void BM_unzip_same_archive(benchmark::State& state) {
  const fs::path archive = scratch() / "big.zip";
  double total = 0;
  for (auto _ : state) {
    const fs::path out = scratch() / "unzipped";
    fs::remove_all(out);
    const std::string cmd = "unzip -qo '" + archive.string() + "' -d '" + out.string() + "'";
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) {
      state.SkipWithError("unzip failed");
      break;
    }
  }
  if (state.iterations()) g_unzip_seconds = total / double(state.iterations());
}

// Benchmarks run in the order registered here, which puts the archive's creation before its
// extraction. Real time matters for unzip, whose work happens in a child process.
BENCHMARK(BM_mods_resolve)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_mods_install_zip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_unzip_same_archive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nresolving %d packages x %d guarded writes: %.3f of the 100 ms budget (target < 1.00)\n", kPackages,
              kWrites, g_resolve_seconds / 0.1);
  // Without an unzip time there is nothing to divide by, so the line is left out. An install of
  // 0.30 s against 0.25 s prints 1.20x.
  if (g_unzip_seconds > 0)
    std::printf("installing a 20 MiB archive: %.2fx unzip on the same file (target <= 1.50)\n",
                g_install_seconds / g_unzip_seconds);
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing after the results are printed.
  fs::remove_all(scratch(), ec);
  return 0;
}
