/* The thirdparty program's main: decodes the four pictures it carries with
 * the stb image decoder, hashes each one's pixels with xxHash (the three
 * lossless ones must agree), formats its
 * lines with stb_sprintf and puts the pictures into VRAM, two by two at the
 * top left. After the first round it prints the checksums of its image in
 * RAM and of the picture in VRAM and says it is done; then it repeats the
 * rounds for as long as it runs, saying so when one disagrees with the
 * first. */
#include <qrlib.h>
#include <stdarg.h>

#include "guest/tests/game_state.h"
#include "guest/tests/thirdparty/thirdparty.h"
#include "guest/tests/thirdparty/thirdparty_libs.h"

int bios_printf(const char* fmt, ...);

extern const unsigned char tp_png[], tp_png_end[], tp_jpg[], tp_jpg_end[], tp_bmp[], tp_bmp_end[], tp_tga[],
    tp_tga_end[];

static const struct {
  const char* name;
  const unsigned char* from;
  const unsigned char* to;
} kPictures[] = {
    {"png", tp_png, tp_png_end},
    {"jpeg", tp_jpg, tp_jpg_end},
    {"bmp", tp_bmp, tp_bmp_end},
    {"tga", tp_tga, tp_tga_end},
};
#define PICTURES (sizeof kPictures / sizeof kPictures[0])

static char line[160];

static void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  stbsp_vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  bios_printf("%s", line);
}

/* A picture of RGB bytes into VRAM at (x, y), as 15-bit colour. */
static void upload(const unsigned char* rgb, int w, int h, int x, int y) {
  while (!(QR_MMIO32(0x1F801814) & (1u << 26))) {
  }
  QR_MMIO32(0x1F801810) = 0xA0000000u;
  QR_MMIO32(0x1F801810) = (uint32_t)y << 16 | (uint32_t)x;
  QR_MMIO32(0x1F801810) = (uint32_t)h << 16 | (uint32_t)w;
  for (int i = 0; i < w * h; i += 2) {
    uint32_t word = 0;
    for (int k = 0; k < 2; ++k) {
      const unsigned char* p = rgb + 3 * (i + k);
      const uint32_t c = (uint32_t)(p[0] >> 3) | (uint32_t)(p[1] >> 3) << 5 | (uint32_t)(p[2] >> 3) << 10;
      word |= c << (16 * k);
    }
    QR_MMIO32(0x1F801810) = word;
  }
}

/* One round: every picture decoded and hashed; the first round also prints
 * each picture's hash and puts it into VRAM. */
static uint32_t round_of(int first) {
  tp_heap_reset();
  uint32_t all = 0;
  for (uint32_t i = 0; i < PICTURES; ++i) {
    int w = 0, h = 0, channels = 0;
    unsigned char* px =
        stbi_load_from_memory(kPictures[i].from, (int)(kPictures[i].to - kPictures[i].from), &w, &h, &channels, 3);
    if (!px) {
      say("thirdparty: %s not decoded\n", kPictures[i].name);
      continue;
    }
    const uint32_t pixels = XXH32(px, (size_t)(w * h * 3), 0);
    all = XXH32(&pixels, sizeof pixels, all);
    if (first) {
      say("thirdparty: %s %dx%d from %d channels, pixels %08x\n", kPictures[i].name, w, h, channels, pixels);
      upload(px, w, h, (int)(i & 1) * w, (int)(i >> 1) * h);
    }
  }
  return all;
}

int main(void) {
  say("thirdparty: start\n");
  const uint32_t first = round_of(1);
  say("thirdparty: all %08x\n", first);
  say("thirdparty: ram %08x vram %08x\n", game_state_image(), game_state_vram());
  bios_printf(TP_DONE_LINE "\n");
  for (uint32_t round = 1;; ++round) {
    const uint32_t again = round_of(0);
    if (again != first) say("thirdparty: round %u gave %08x\n", round, again);
    if ((round & 63) == 0) say("thirdparty: round %u\n", round);
  }
}
