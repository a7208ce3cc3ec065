// fuzz-sources: devices/cue.cpp devices/disc_image.cpp devices/chd_disc.cpp devices/chd_file.cpp platform/user_file.cpp
// Cue sheets come from wherever the user's dump came from: any text must parse
// without harm, and an image opened through it must stay within its extents.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "devices/cue.h"
#include "devices/disc_image.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace fs = std::filesystem;

namespace {

const fs::path& work_dir() {
  return fuzzing::scratch_dir("cue", [](const fs::path& d) {
    // A small raw track file the sheets can name.
    std::vector<uint8_t> bin(2352 * 24, 0x11);
    static const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    for (size_t s = 0; s < 24; ++s) std::copy(sync, sync + 12, bin.begin() + long(s * 2352));
    FILE* f = std::fopen((d / "a.bin").c_str(), "wb");
    std::fwrite(bin.data(), 1, bin.size(), f);
    std::fclose(f);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = work_dir();
  std::string text(reinterpret_cast<const char*>(data), size);
  CueSheet sheet = cue_parse_text(text, dir);
  for (const auto& t : sheet.tracks) {
    if (t.file < 0 || uint64_t(t.file) >= sheet.files.size()) __builtin_trap();
  }
  if (cue_first_data_file(sheet) > 0 && cue_first_data_file(sheet) >= sheet.files.size()) __builtin_trap();
  (void)cue_all_files_usable(sheet);
  (void)cue_has_non_binary_file(sheet);

  // The same sheet through the disc image reader, when it could open at all.
  if (sheet.files.empty() || cue_has_non_binary_file(sheet)) return 0;
  const fs::path cue = dir / "x.cue";
  FILE* f = std::fopen(cue.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  DiscImage img;
  if (disc_image_open(&img, cue.string())) {
    uint64_t next = 0;
    for (const auto& e : img.extents) {
      if (e.first_lba != next) __builtin_trap();  // ascending and gap-free
      next = uint64_t(e.first_lba) + e.count;
    }
    uint8_t raw[2352], user[2048];
    DiscSubQ q;
    bool computed;
    const uint32_t lbas[] = {0, 1, 16, 23, 24, 150, 4500, disc_leadout_lba(&img) - 1, disc_leadout_lba(&img)};
    for (uint32_t lba : lbas) {
      (void)disc_read_raw_sector(&img, lba, raw);
      (void)disc_read_sector(&img, lba, user);
      (void)disc_image_subq(&img, lba, &q, &computed);
    }
    IsoEntry entry;
    (void)iso_lookup_path(&img, "SYSTEM.CNF", &entry);
  }
  disc_image_destroy(&img);
  return 0;
}
