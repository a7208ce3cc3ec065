#pragma once
// Texture-pack tests: a VRAM image of their own, packs written into a scratch
// folder, and a session that is closed again whatever the test did.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "content/texpack.h"
#include "content/texpack/session.h"
#include "content/texpack/tracking.h"
#include "gpu/backend.h"
#include "support/test_support.h"

namespace texpacktest {

// Writes an RGBA PNG of w x h filled with one colour.
void write_png(const std::filesystem::path& path, int w, int h, uint32_t rgba);
// A PNG (or just its header) claiming w x h.
std::vector<uint8_t> png_header(uint32_t w, uint32_t h);
std::vector<uint8_t> png_bytes(int w, int h, uint32_t rgba);
std::vector<uint8_t> jpg_bytes(int w, int h);

// The CRC key name of texels uploaded at (x, y) of w x h: "<tex>-<pal>.png".
std::string key_name(uint32_t texture_crc, uint32_t palette_crc);

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vram_.assign(0x80000, 0);
    texpack_set_vram(vram_.data());
  }
  void TearDown() override {
    texpack_session_close();
    texpack_set_vram(nullptr);
  }
  // Writes texels into VRAM and reports the upload as the GPU does.
  void upload(int x, int y, int w, int h, const std::vector<uint16_t>& texels) {
    texpack_track_upload_begin(x, y, w, h);
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < w; ++j) vram_[((y + i) & 511) * 1024 + ((x + j) & 1023)] = texels[size_t(i * w + j)];
    texpack_track_upload(x, y, w, h, texels.data());
  }
  TextureUploadTracking* tracking() {
    TexturePackSession* s = texpack_current_session();
    return s && s->hashes_pack ? &s->hashes_pack->tracking : nullptr;
  }
  // Looks up until the decode worker has the image (or a generous time has passed).
  int lookup_ready(uint32_t tpage, uint32_t clut_x, uint32_t clut_y, TexelBox box, TexpackLookup* out) {
    for (int i = 0; i < 2000; ++i) {
      if (texpack_lookup_gl(tpage, clut_x, clut_y, &box, 0, false, out)) return 1;
      texpack_lookup_release(out);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  std::vector<uint16_t> vram_;
  qrtest::TempDir dir_;
};

}  // namespace texpacktest
