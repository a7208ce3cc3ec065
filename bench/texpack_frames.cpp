// What an open texture pack costs a frame: the real program (runtime_main) on
// the demo disc with the OpenGL renderer in a window (scripts/bench gives it a
// virtual X server), the frame pacer off, once without a pack and once with a
// layout-A pack of 10,000 entries, one of them the demo's checker texture,
// with dumping off. The two configurations alternate over three rounds, and each
// gives its best mean frame time after start-up (the best, because other
// work on the machine only ever adds); the pack's share is the difference
// against the run without (target: under 5 %).
//
//   bench_texpack_frames [--frames N]
#include <cinttypes>
#include <random>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "core/checksum.h"
#include "program_frames.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSkipFrames = 120;  // start-up and the first loads
constexpr int kEntries = 10000;

void sink(void* context, void* data, int size) {
  std::fwrite(data, 1, size_t(size), static_cast<FILE*>(context));
}

bool write_png(const fs::path& path, int w, int h, uint32_t rgba) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(rgba >> (24 - 8 * (i & 3)));
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const int ok = stbi_write_png_to_func(sink, f, w, h, 4, px.data(), w * 4);
  return std::fclose(f) == 0 && ok;
}

// The demo's checker: 32 x 32 4-bit texels in 8 x 8 squares of indices 1 and
// 2, uploaded as 8 x 32 halfwords, and its 16-entry palette.
std::string checker_name() {
  std::vector<uint16_t> texels(8 * 32, 0);
  for (int v = 0; v < 32; ++v)
    for (int u = 0; u < 32; ++u) {
      const unsigned index = ((u >> 3) ^ (v >> 3)) & 1 ? 1 : 2;
      texels[size_t(v * 8 + (u >> 2))] |= uint16_t(index << ((u & 3) * 4));
    }
  const uint16_t clut[16] = {0x0421, 0x539F, 0x08D0};
  char name[32];
  std::snprintf(name, sizeof name, "%08X-%08X.png", crc32(texels.data(), texels.size() * 2), crc32(clut, sizeof clut));
  return name;
}

bool make_pack(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (!write_png(root / checker_name(), 64, 64, 0xFF0000FF)) return false;
  std::mt19937 rng(61);
  for (int i = 1; i < kEntries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%08" PRIX32 "-%08" PRIX32 ".png", uint32_t(rng()), uint32_t(rng()));
    if (!write_png(root / name, 1, 1, 0x00FF00FF)) return false;
  }
  return true;
}

// Mean host milliseconds a guest frame after start-up; 0 when the run failed.
double frame_ms(const benchrun::Run& run) {
  const size_t n = run.t.size() - 1;
  return (run.t[n] - run.t[kSkipFrames]) / double(n - kSkipFrames) * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 900;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      frames = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_texpack_frames [--frames N]\n");
      return 2;
    }
  }
  if (frames < 2 * kSkipFrames) {
    std::fprintf(stderr, "bench_texpack_frames: --frames must be at least %d\n", 2 * kSkipFrames);
    return 2;
  }
  if (!std::getenv("DISPLAY") || !std::getenv("DISPLAY")[0]) {
    std::fprintf(stderr, "bench_texpack_frames: no X display (run under xvfb-run)\n");
    return 1;
  }
  char tmpl[] = "/tmp/bench_texpack_frames_XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (!made || !make_pack(fs::path(made) / "pack")) {
    std::fprintf(stderr, "bench_texpack_frames: could not write the pack\n");
    return 1;
  }
  const std::string pack = (fs::path(made) / "pack").string();
  const std::vector<std::string> mode = {"--renderer", "opengl"};
  const benchrun::EnvList window = {{"PS1_TOLVANE_WINDOW_WIDTH", "640"}, {"PS1_TOLVANE_WINDOW_HEIGHT", "480"}};
  benchrun::EnvList with_pack = window;
  with_pack.insert(with_pack.end(), {{"PS1_TOLVANE_HD_TEXTURE_ROOT", pack},
                                     {"PS1_TOLVANE_HD_REPLACEMENTS", "1"},
                                     {"PS1_TOLVANE_HD_DUMP", "0"}});
  const std::string load_before = benchrun::load_average();
  double off = 0, on = 0;
  int status = 0;
  for (int round = 0; round < 3 && status == 0; ++round)
    for (int pass = 0; pass < 2; ++pass) {
      const bool packed = pass == 1;
      const benchrun::Run run = benchrun::run_frames(mode, packed ? with_pack : window, frames);
      if (!run.ok) {
        std::fprintf(stderr, "bench_texpack_frames: %s run: %s\n", packed ? "pack" : "plain", run.why.c_str());
        status = 1;
        break;
      }
      if (packed && run.out.find("hd_active=1 replacements=1 dump=0 replacement_count=10000") == std::string::npos) {
        std::fprintf(stderr, "bench_texpack_frames: the pack did not open:\n%s", run.out.c_str());
        status = 1;
        break;
      }
      double& best = packed ? on : off;
      const double ms = frame_ms(run);
      best = best > 0 ? std::min(best, ms) : ms;
    }
  std::error_code ec;
  fs::remove_all(made, ec);
  if (status != 0) return status;
  std::printf("texture pack of %d entries, OpenGL window: %.3f ms a frame against %.3f ms without (%+.1f %%, "
              "target under +5 %%); %d guest frames a run, load %s before, %s after\n",
              kEntries, on, off, (on / off - 1) * 100, frames, load_before.c_str(), benchrun::load_average().c_str());
  return 0;
}
