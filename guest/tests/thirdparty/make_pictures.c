/* Host tool: writes the pictures the thirdparty program decodes, one
 * 96 x 64 pattern as PNG, baseline JPEG, BMP and run-length TGA, with the
 * stb image writer:  make_pictures <out folder>. */
#include <stdio.h>
#include <stdlib.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

enum { W = 96, H = 64 };

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_pictures OUT_FOLDER\n");
    return 2;
  }
  static unsigned char rgb[W * H * 3];
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      unsigned char* p = &rgb[(y * W + x) * 3];
      p[0] = (unsigned char)(x * 255 / (W - 1));
      p[1] = (unsigned char)(y * 255 / (H - 1));
      p[2] = (unsigned char)(((x / 8 + y / 8) & 1) ? 220 : 40);
    }
  char path[4096];
  const char* const names[] = {"picture.png", "picture.jpg", "picture.bmp", "picture.tga"};
  for (int i = 0; i < 4; ++i) {
    snprintf(path, sizeof path, "%s/%s", argv[1], names[i]);
    const int ok = i == 0   ? stbi_write_png(path, W, H, 3, rgb, W * 3)
                   : i == 1 ? stbi_write_jpg(path, W, H, 3, rgb, 85)
                   : i == 2 ? stbi_write_bmp(path, W, H, 3, rgb)
                            : stbi_write_tga(path, W, H, 3, rgb);
    if (!ok) {
      fprintf(stderr, "make_pictures: cannot write %s\n", path);
      return 1;
    }
  }
  return 0;
}
