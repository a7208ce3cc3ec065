// fuzz-sources: devices/chd_file.cpp devices/chd_disc.cpp devices/disc_image.cpp devices/cue.cpp platform/user_file.cpp
// CHD files arrive from anywhere: a damaged header, map, metadata chain or hunk
// must be refused or read as a failure, never crash or read out of bounds.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "devices/chd_file.h"
#include "devices/disc_image.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  struct Scratch {
    // The process id keeps fuzzers running side by side from overwriting each other's file.
    fs::path path = fs::temp_directory_path() / ("qr-fuzz-chd-" + std::to_string(::getpid()) + ".chd");
    ~Scratch() {
      // The error_code overload reports failure without throwing, which a destructor must not do.
      std::error_code ec;
      fs::remove(path, ec);
    }
  };
  static const Scratch scratch;
  const fs::path& path = scratch.path;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  chd_file* chd = nullptr;
  if (chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &chd) == CHDERR_NONE) {
    const chd_header* h = chd_get_header(chd);
    std::vector<uint8_t> hunk(h->hunkbytes);
    // Three hunks at most keep a run short. The read after the loop asks for index hunkcount, one
    // past the last valid hunk.
    for (uint32_t i = 0; i < std::min<uint32_t>(h->hunkcount, 3); ++i) (void)chd_read(chd, i, hunk.data());
    (void)chd_read(chd, h->hunkcount, hunk.data());
    char meta[256];
    uint32_t len = 0, tag = 0;
    uint8_t flags = 0;
    // Passing sizeof meta bounds what may be written, whatever length the file claims for an
    // entry.
    for (uint32_t i = 0; i < 4; ++i) (void)chd_get_metadata(chd, 0, i, meta, sizeof meta, &len, &tag, &flags);
    chd_close(chd);
  }

  DiscImage img;
  if (disc_image_open(&img, path.string())) {
    uint8_t raw[2352], user[2048];
    const uint32_t leadout = disc_leadout_lba(&img);
    // Stepping by 9 samples the disc: a leadout of 40 or more gives sectors 0, 9, 18, 27 and 36, a
    // leadout of 20 gives 0, 9 and 18. The leadout itself is then tried as the first sector past
    // the end.
    for (uint32_t lba = 0; lba < std::min<uint32_t>(leadout, 40); lba += 9) {
      (void)disc_read_raw_sector(&img, lba, raw);
      (void)disc_read_sector(&img, lba, user);
    }
    (void)disc_read_raw_sector(&img, leadout, raw);
  }
  // Runs after a failed open too, so a half-built image must be fit to destroy.
  disc_image_destroy(&img);
  return 0;
}
