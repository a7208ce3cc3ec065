// fuzz-sources: content/xlate/xlate.cpp content/xlate/xlate_upload.cpp core/env.cpp config/cfg_readers.cpp platform/user_file.cpp
// Translation files come with a translation pack from anyone: any text as a
// translations/*.toml file loads or is skipped, and the print hook, the
// fixed-address passes and the VRAM patches then run on a guest RAM of our own.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/hooks/translation.h"
#include "core/bus.h"
#include "core/pages.h"
#include "gpu/backend.h"
#include "fuzz_scratch.h"
#include "include/psx_runtime.h"

// The neighbours the translation layer calls: RAM, the code image, VRAM.
uint8_t* g_ram_base = nullptr;
uint32_t g_ram_mask = 0x1fffff;
uint64_t g_frame_counter = 0;
namespace {
std::vector<uint8_t> g_ram(0x200000);
std::vector<uint16_t> g_vram(0x80000);
}  // namespace
uint8_t* bus_ram_base(void) {
  return g_ram.data();
}
void xlate_text_image_patch(uint32_t, const uint8_t*, uint32_t) {}
uint16_t backend_vram_read(int x, int y) {
  return g_vram[size_t(y & 511) * 1024 + size_t(x & 1023)];
}
void backend_poke(int x, int y, uint16_t v) {
  g_vram[size_t(y & 511) * 1024 + size_t(x & 1023)] = v;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path& dir = fuzzing::scratch_dir("xlate_toml", [](const std::filesystem::path& d) {
    std::filesystem::create_directories(d / "translations");
  });
  if (FILE* f = std::fopen((dir / "translations" / "t.toml").c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  // Every load says what it read; a million loads need not be shown, but the
  // fuzzer's own reports must be.
  static const int null = open("/dev/null", O_WRONLY);
  // A sanitizer report raised while stderr is silenced must still be seen.
  static const int report = [] {
    const int fd = dup(2);
    if (fd >= 0) __sanitizer_set_report_fd(reinterpret_cast<void*>(intptr_t(fd)));
    return fd;
  }();
  (void)report;
  const int saved = dup(2);
  if (null >= 0) dup2(null, 2);
  xlate_init(dir.c_str(), "en");
  if (saved >= 0) {
    dup2(saved, 2);
    close(saved);
  }
  // Text the tables may name, in RAM and in VRAM.
  const size_t n = size < 4096 ? size : 4096;
  std::memcpy(&g_ram[0x10000], data, n);
  g_ram[0x10000 + n] = 0;
  for (size_t i = 0; i < n / 2; ++i) g_vram[i] = uint16_t(data[2 * i] | data[2 * i + 1] << 8);
  CpuContext ctx{};
  ctx.gpr[4] = 0x80010000u;
  ctx.gpr[5] = 0x80010001u;
  ctx.gpr[6] = 0x80010003u;
  ctx.gpr[29] = 0x801FFF00u;
  for (int i = 0; i < 513; ++i) xlate_on_print(&ctx, 0x80020000u);
  xlate_on_vram_upload(0, 0, 1024, 512);
  return 0;
}
