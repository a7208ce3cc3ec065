// Texture packs on the drawing path: a VRAM write far from 1,000 tracked
// uploads (target at least 10 million a second), the same write landing
// inside the tracked area between uploads, and a layout-A lookup whose image is
// already decoded (target at least 1 million a second), and a 1024 x 1024
// bilinear composition (target at most 10 ms). Each figure is printed
// against its target and the in-box write against the miss, from the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "content/texpack.h"
#include "content/texpack/composition.h"
#include "content/texpack/session.h"
#include "content/texpack/tracking.h"
#include "gpu/backend.h"

namespace {

// Four benchmarks each leave one figure in these globals for main to print. The two tracking ones
// share a single static set of 1,000 uploads and check afterwards that its count is unchanged,
// since a write that cut an upload would alter what later passes measure. The lookup and
// composition ones each set their own VRAM array, open a session on a folder named after the
// process id, then close the session, detach the VRAM and delete the folder, in that order.
double g_miss = 0, g_inbox = 0, g_lookup = 0, g_compose_ms = 0;

// 1,000 uploads of 8 x 8 in the right half of the top page row, 4 texels apart.
TextureUploadTracking& thousand_uploads() {
  // Built on the first call and returned by reference, so the building cost stays out of the timed
  // loops and every caller marks the same set.
  static TextureUploadTracking t = [] {
    TextureUploadTracking t;
    const std::vector<uint16_t> px(64, 1);
    // Steps of 12 across and 10 down leave gaps of 4 and 2 around each 8 x 8 upload. The last, i =
    // 999, is column 39 of row 24, at (980, 240), so the union box spans x 512 to 987 and y 0 to
    // 247.
    for (int i = 0; i < 1000; ++i)
      texpack_tracking_add_upload(&t, 512 + (i % 40) * 12, (i / 40) * 10, 8, 8, px.data(), px.size(), nullptr);
    return t;
  }();
  return t;
}

double rate(benchmark::State& state, double seconds) {
  return double(state.iterations()) / seconds;
}

void BM_track_miss(benchmark::State& state) {
  TextureUploadTracking& t = thousand_uploads();
  uint32_t i = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The write moves but stays outside the union box: x reaches at most 255 + 15 = 270, left of
    // 512, and y starts at 300, below 247.
    texpack_tracking_mark(&t, i & 255, 300 + (i & 127), 16, 16);
    ++i;
    benchmark::ClobberMemory();
  }
  g_miss = rate(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  if (t.uploads.size() != 1000) state.SkipWithError("a miss cut an upload");
}

void BM_track_inbox_gap(benchmark::State& state) {
  TextureUploadTracking& t = thousand_uploads();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // It covers x 520 to 523 and y 8 to 9. The first upload ends at x 519 and y 7, the next column
    // starts at 524 and the next row at 10, so nothing is touched.
    texpack_tracking_mark(&t, 520, 8, 4, 2);  // between two uploads, inside the union box
    benchmark::ClobberMemory();
  }
  g_inbox = rate(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  if (t.uploads.size() != 1000) state.SkipWithError("a gap write cut an upload");
}

void sink(void* context, void* data, int size) {
  std::fwrite(data, 1, size_t(size), static_cast<FILE*>(context));
}

void BM_cached_lookup(benchmark::State& state) {
  static std::vector<uint16_t> vram(0x80000, 0);
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("qr-bench-texpack-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  std::vector<uint16_t> texels(8 * 32);
  for (size_t i = 0; i < texels.size(); ++i) texels[i] = uint16_t(0x1221 + i);
  const uint16_t palette[16] = {0x0421, 0x539F, 0x08D0};
  char name[64];
  // The file name is the texel checksum, then the palette checksum, over all 16 entries including
  // the 13 zero ones. The same values must go into VRAM below, or the lookup finds no image.
  std::snprintf(name, sizeof name, "%08X-%08X.png", vram_crc32(texels.data(), texels.size()),
                vram_crc32(palette, 16));
  std::vector<uint8_t> rgba(64 * 64 * 4, 0xFF);
  if (FILE* f = std::fopen((root / name).c_str(), "wb")) {
    stbi_write_png_to_func(sink, f, 64, 64, 4, rgba.data(), 256);
    std::fclose(f);
  }
  texpack_set_vram(vram.data());
  char error[256];
  if (!texpack_session_open(root.c_str(), 1, 0, error, sizeof error)) {
    state.SkipWithError(error);
    return;
  }
  // VRAM is filled before each tracking call, which is given a rectangle and a null pointer but no
  // texels.
  for (int i = 0; i < 16; ++i) vram[480 * 1024 + 16 + i] = palette[i];
  texpack_track_upload(16, 480, 16, 1, nullptr);
  for (int r = 0; r < 32; ++r)
    for (int c = 0; c < 8; ++c) vram[r * 1024 + 672 + c] = texels[size_t(r * 8 + c)];
  texpack_track_upload(672, 0, 8, 32, nullptr);
  // The box is in 4-bit texels, four to a halfword. Page 10 starts at x = 640, so the upload at
  // 672 begins 32 halfwords in, at u = 128, and its 8 halfwords end at u = 159.
  const TexelBox box{128, 0, 159, 31};
  TexpackLookup hit{};
  // Lookups repeat until the image is ready, so decoding is not timed. After 1,000 misses, at
  // least 5 seconds of sleeping, the loop gives up and the count check below reports it.
  for (int i = 0; i < 1000 && !texpack_lookup_gl(10, 16, 480, &box, 0, false, &hit); ++i) {
    texpack_lookup_release(&hit);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  texpack_lookup_release(&hit);
  int found = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Each hit adds one, so a single miss leaves found short of the iteration count.
    found += texpack_lookup_gl(10, 16, 480, &box, 0, false, &hit);
    texpack_lookup_release(&hit);
  }
  g_lookup = rate(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  if (found != int(state.iterations())) state.SkipWithError("the lookup missed");
  texpack_session_close();
  texpack_set_vram(nullptr);
  std::filesystem::remove_all(root);
}

// A 256 x 256 15-bit draw under one 1024 x 1024 image, linear filter on: a
// 1024 x 1024 composition built anew each time (the cache is emptied).
void BM_compose_1024_bilinear(benchmark::State& state) {
  static std::vector<uint16_t> vram(0x80000, 0x1234);
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("qr-bench-compose-" + std::to_string(getpid()));
  texpack_set_vram(vram.data());
  char error[256];
  if (!texpack_session_open(root.c_str(), 1, 0, error, sizeof error)) {
    state.SkipWithError(error);
    return;
  }
  TexturePackSession* s = texpack_current_session();
  auto img = std::make_shared<DecodedImage>();
  img->width = img->height = 1024;
  img->pixels.resize(1024 * 1024 * 4);
  for (size_t i = 0; i < img->pixels.size(); ++i) img->pixels[i] = uint8_t(i * 13 | 3);
  // The view holds a raw pixel pointer with a 4,096-byte row (1024 * 4), and also img itself,
  // which keeps those pixels alive.
  CachedImageView v{img->pixels.data(), 1024, 1024, 4096, img};
  const TexturedDraw d{0, 0, 2, 0, 255, 0, 255, 0, 0, vram.data(), 0x80000};
  const ReplacementCandidate c{1, 0, 0, 0, 256, 256, 0, 0, 256, 256};
  uint16_t palette[256];
  double total = 0;
  for (auto _ : state) {
    std::vector<uint64_t> words;
    // The words are hashed anew each pass because the compose call takes them by move; this
    // happens before the clock starts.
    texpack_hash_lookup_region(&words, d, &c, 1, true, palette);
    s->compositions.clear();
    // The byte total is reset along with the container, or it would still count the dropped
    // compositions.
    s->composition_bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto comp = texpack_compose(s, d, &c, &v, 1, std::move(words), palette, true);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!comp || comp->width != 1024) state.SkipWithError("no 1024 x 1024 composition");
  }
  g_compose_ms = total / double(state.iterations()) * 1e3;
  texpack_session_close();
  texpack_set_vram(nullptr);
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_track_miss)->MinTime(0.5);
BENCHMARK(BM_compose_1024_bilinear)->MinTime(1.0);
BENCHMARK(BM_track_inbox_gap)->MinTime(0.5);
BENCHMARK(BM_cached_lookup)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Rates are better above 1.00x: 25 M/s prints 2.50x.
  std::printf("tracking miss with 1,000 uploads: %.1f M/s (%.2fx the 10 M/s target)\n", g_miss / 1e6, g_miss / 1e7);
  std::printf("tracking write between uploads: %.1f M/s (%.2fx a miss)\n", g_inbox / 1e6,
              g_miss > 0 ? g_inbox / g_miss : 0.0);
  std::printf("cached layout-A lookup: %.2f M/s (%.2fx the 1 M/s target)\n", g_lookup / 1e6, g_lookup / 1e6);
  // This one is a time, so lower is better: 8 ms prints 0.80x.
  std::printf("1024 x 1024 bilinear composition: %.2f ms (%.2fx the 10 ms budget)\n", g_compose_ms,
              g_compose_ms / 10.0);
  benchmark::Shutdown();
  return 0;
}
