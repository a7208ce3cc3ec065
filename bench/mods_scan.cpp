// Start-up cost of the mod catalogue: a mods root of 50 packages with 10
// features each scanned, its state.toml loaded and the selection validated,
// reported as a multiple of a 100 ms budget and of the bare TOML parse of the
// same manifests (the TOML library's share of the cost).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/cfg_readers.h"
#include "mods/package/mod_package.h"

namespace {

namespace fs = std::filesystem;
using namespace QuillruneV4;

constexpr int kPackages = 50;
constexpr int kFeatures = 10;

// Each feature has what a typical one carries: an option, a patch driven by
// it and a tie to the feature before it; each package needs the first
// feature of the one before it, so validation has a chain to switch on.
std::string package_text(int p) {
  const std::string id = "pkg" + std::to_string(p);
  std::string t = "format_version = 9\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"Package " +
                  std::to_string(p) + "\"\n\n[[target]]\ngame_id = \"QRDM-00001\"\n";
  for (int f = 0; f < kFeatures; ++f) {
    const std::string fid = "f" + std::to_string(f);
    t += "\n[[feature]]\nid = \"" + fid + "\"\nname = \"Feature " + fid +
         "\"\ndefault_enabled = " + (f == kFeatures - 1 ? "true" : "false") + "\n";
  }
  for (int f = 0; f < kFeatures; ++f) {
    const std::string fid = "f" + std::to_string(f);
    t += "\n[[option]]\nfeature = \"" + fid +
         "\"\nid = \"level\"\nlabel = \"Level\"\ntype = \"integer\"\nmin = 0\nmax = 255\ndefault = 1\n";
    if (f > 0)
      t += "\n[[constraint]]\nfeature = \"" + fid + "\"\nkind = \"requires_feature\"\nrequires_feature = \"f" +
           std::to_string(f - 1) + "\"\n";
    t += "\n[[patch]]\nfeature = \"" + fid +
         "\"\ntarget = \"main_exe\"\naddress = " + std::to_string(0x80010000u + 64u * unsigned(f)) +
         "\nexpected = \"00000000\"\nreplace_from = { option = \"level\", encoding = \"u8\" }\n";
  }
  if (p > 0)
    t += "\n[[requirement]]\nfeature = \"f" + std::to_string(kFeatures - 1) + "\"\npackage = \"pkg" +
         std::to_string(p - 1) + "\"\nrequires_feature = \"f0\"\n";
  return t;
}

fs::path make_root() {
  const fs::path root = fs::temp_directory_path() / ("qr-bench-mods-" + std::to_string(::getpid()));
  fs::remove_all(root);
  std::string state = "format_version = 2\n";
  for (int p = 0; p < kPackages; ++p) {
    const fs::path folder = root / "installed" / ("pkg" + std::to_string(p)) / "1.0.0";
    fs::create_directories(folder);
    std::ofstream(folder / "manifest.toml", std::ios::binary) << package_text(p);
    state += "\n[[feature]]\npackage_id = \"pkg" + std::to_string(p) + "\"\nid = \"f9\"\nenabled = true\n";
  }
  std::ofstream(root / "state.toml", std::ios::binary) << state;
  return root;
}

double g_seconds = 0;

void BM_mods_scan_and_validate(benchmark::State& state) {
  const fs::path root = make_root();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ModPackageManager m;
    m.modpkg_set_root(root);
    std::string error;
    if (!m.modpkg_scan(&error) || !m.modpkg_load_state(&error) || !m.messages.empty() ||
        m.catalog.size() != size_t(kPackages)) {
      state.SkipWithError((error.empty() && !m.messages.empty() ? m.messages[0] : error).c_str());
      break;
    }
    std::vector<ModPlanActivation> activations;
    std::vector<ModPlanConflict> conflicts;
    std::vector<std::string> messages;
    const ModSelectionMap effective = m.modpkg_validate_selection(&activations, &conflicts, &messages);
    benchmark::DoNotOptimize(effective.size());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["activations"] = double(activations.size());
  }
  if (state.iterations()) g_seconds = total / double(state.iterations());
  std::error_code ec;
  fs::remove_all(root, ec);
}

// The peer: the same manifests through the TOML parser alone.
double g_parse_seconds = 0;
void BM_mods_toml_parse_only(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int p = 0; p < kPackages; ++p) texts.push_back(package_text(p));
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const std::string& t : texts) benchmark::DoNotOptimize(cfg_parse_toml_text(t, "manifest.toml"));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  if (state.iterations()) g_parse_seconds = total / double(state.iterations());
}

BENCHMARK(BM_mods_scan_and_validate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_mods_toml_parse_only)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nmods root of %d packages x %d features, scan + state load + validation:\n", kPackages, kFeatures);
  std::printf("  %.3f of the 100 ms budget (target < 1.00; about 0.10 on a quiet core)\n", g_seconds / 0.1);
  if (g_parse_seconds > 0)
    std::printf("  %.2fx the cost of parsing the same manifests as TOML alone\n", g_seconds / g_parse_seconds);
  return 0;
}
