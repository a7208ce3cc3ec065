// Resident pack: lookups that hit, per second, in a pack of a few hundred files;
// and loading a pack of the disc's boot files against reading those files
// sector by sector from a chdman CHD of the disc, in the same run.
#include "devices/resident_pack.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "devices/disc_image.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFiles = 400;

// Gives back the raw std::system status. A tool that is not installed makes the shell return
// nonzero, so disc() leaves ok false and the benchmarks that need the disc are skipped.
int run(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// Files of 1 to 40 sectors laid out back to back from LBA 24.
const ResidentPack& many_files() {
  // Built by the first call and kept, so later runs of the benchmark reuse the same pack.
  static ResidentPack pack = [] {
    ResidentPack p;
    ResidentBuilder b;
    b.pack = &p;
    b.file_count = kFiles;
    uint32_t lba = 24;
    for (uint32_t i = 0; i < kFiles; ++i) {
      // 7 and 40 share no factor, so 40 files in a row take each size from 1 to 40 once: file 0
      // has 1 sector, file 1 has 8, file 6 has 3. The 400 files cover 8200 sectors.
      const uint32_t sectors = 1 + (i * 7) % 40;
      std::vector<uint8_t> bytes(size_t(sectors) * 2048, uint8_t(i));
      // The fill byte repeats after 256 files, so the first byte carries the rest of the index:
      // file 300 is filled with 44 and starts with 1.
      bytes[0] = uint8_t(i >> 8);
      ResidentFileEntry f;
      f.lba = lba;
      // The length ends 100 bytes before the stored sectors do, 1948 of 2048 for a one-sector
      // file.
      f.length = uint32_t(bytes.size()) - 100;
      f.stored = uint32_t(bytes.size());
      f.matches_expected = 1;
      f.blob = resident_add_blob(&b, bytes.data(), uint32_t(bytes.size()));
      p.files.push_back(f);
      lba += sectors;
    }
    resident_pack_index(&p);
    return p;
  }();
  return pack;
}

void BM_lookup_hits(benchmark::State& state) {
  const ResidentPack& p = many_files();
  const uint32_t first = p.files.front().lba;
  // The range ends at the last file's first sector. With no gaps between files, each LBA in it
  // belongs to a file: LBAs 24 to 8190, a span of 8167.
  const uint32_t span = p.files.back().lba + 1 - first;
  uint32_t i = 0;
  for (auto _ : state) {
    // The product wraps at 32 bits and scatters the lookups over the pack instead of walking it in
    // order: i = 0 asks for LBA 24, i = 1 for LBA 5612.
    const uint8_t* s = resident_lookup_lba(&p, first + (i * 2654435761u) % span, 2048, nullptr);
    if (!s) std::abort();
    benchmark::DoNotOptimize(s);
    ++i;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

struct Disc {
  fs::path dir, chd, pack;
  std::vector<std::string> names = {"SYSTEM.CNF", "SLES_099.17", "EXE/MAIN.EXE"};
  bool ok = false;
  ~Disc() {
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};
const uint8_t kDigest[32] = {7};

// Files come back in the order of names, and entries, when given, is filled in the same order, so
// one index serves both. A missing file or failed sector read aborts.
std::vector<std::vector<uint8_t>> read_files(DiscImage* img, const std::vector<std::string>& names,
                                             std::vector<IsoEntry>* entries) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& n : names) {
    IsoEntry e;
    if (!iso_lookup_path(img, n, &e)) std::abort();
    // Rounded up to whole sectors, since each read fills 2048 bytes: a size of 2049 gives 4096,
    // and 0 reads nothing.
    std::vector<uint8_t> bytes((size_t(e.size) + 2047) / 2048 * 2048);
    for (size_t s = 0; s * 2048 < bytes.size(); ++s) {
      if (!disc_read_sector(img, e.lba + uint32_t(s), bytes.data() + s * 2048)) std::abort();
    }
    if (entries) entries->push_back(e);
    out.push_back(std::move(bytes));
  }
  return out;
}

// Both disc benchmarks call this before their timed loops, so the build stays out of the results.
// ok is set last, so an early return leaves it false.
const Disc& disc() {
  static Disc d = [] {
    Disc x;
    x.dir = fs::temp_directory_path() / ("qr-bench-pack-" + std::to_string(::getpid()));
    fs::create_directories(x.dir);
    const std::string tool = std::string(QR_BUILD_DIR) + "/tools/discbuild/disc-build";
    const std::string exe = std::string(QR_GUEST_DIR) + "/checksum.exe";
    const fs::path bin = x.dir / "data.bin";
    if (run("'" + tool + "' --exe '" + exe + "' --out '" + bin.string() + "' --sectors 3000") != 0) return x;
    FILE* f = std::fopen((x.dir / "game.cue").c_str(), "w");
    std::fputs("FILE \"data.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n", f);
    std::fclose(f);
    x.chd = x.dir / "game.chd";
    if (run("chdman createcd -f -i '" + (x.dir / "game.cue").string() + "' -o '" + x.chd.string() + "'") != 0) return x;
    DiscImage img;
    disc_image_init(&img);
    if (!disc_image_open(&img, x.chd.string())) return x;
    std::vector<IsoEntry> entries;
    const auto files = read_files(&img, x.names, &entries);
    disc_image_destroy(&img);
    ResidentPack p;
    ResidentBuilder b;
    b.pack = &p;
    b.file_count = uint32_t(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      ResidentFileEntry e;
      e.lba = entries[i].lba;
      // length is the size the disc's directory gives; stored is the padded size that read_files
      // returned.
      e.length = entries[i].size;
      e.stored = uint32_t(files[i].size());
      e.blob = resident_add_blob(&b, files[i].data(), e.stored);
      p.files.push_back(e);
    }
    resident_pack_index(&p);
    x.pack = x.dir / "boot.pack";
    resident_pack_write(p, kDigest, x.pack);
    x.ok = true;
    return x;
  }();
  return d;
}

// Mean seconds per iteration, left at 0 when the benchmark is skipped or filtered out.
double g_pack = 0, g_chd = 0;

template <typename F>
double timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_pack_load(benchmark::State& state) {
  if (!disc().ok) return state.SkipWithError("cannot build the disc or its CHD (disc-build, chdman)");
  double total = 0;
  for (auto _ : state) {
    total += timed([&] {
      // The pack is freed inside the timed call, so the release counts as well as the load.
      auto p = resident_pack_read(disc().pack, kDigest, uint32_t(disc().names.size()));
      if (!p) std::abort();
      benchmark::DoNotOptimize(p->data.data());
    });
  }
  g_pack = total / double(state.iterations());
}

void BM_chd_files_sector_by_sector(benchmark::State& state) {
  if (!disc().ok) return state.SkipWithError("cannot build the disc or its CHD (disc-build, chdman)");
  double total = 0;
  for (auto _ : state) {
    total += timed([&] {
      // Opening the image and looking up the paths are part of each iteration, as no state is kept
      // between loads.
      DiscImage img;
      disc_image_init(&img);
      if (!disc_image_open(&img, disc().chd.string())) std::abort();
      auto files = read_files(&img, disc().names, nullptr);
      benchmark::DoNotOptimize(files.data());
      disc_image_destroy(&img);
    });
  }
  g_chd = total / double(state.iterations());
}

BENCHMARK(BM_lookup_hits);
// Wall-clock time includes waiting on file reads, which CPU time would leave out.
BENCHMARK(BM_pack_load)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_chd_files_sector_by_sector)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nspeed ratio (ours / peer, higher is better):\n");
  // The peer's time is divided by the pack's: 3 ms against 1 ms prints 3.00x. It prints 0.00x
  // unless both were measured.
  std::printf("  pack load vs the same files read sector by sector from the CHD: %.2fx (target > 1.00)\n",
              g_pack > 0 && g_chd > 0 ? g_chd / g_pack : 0.0);
  return 0;
}
