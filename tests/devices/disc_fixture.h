#pragma once
// Disc images for the disc tests: built once per test program by the disc
// builder, with cue sheets written here and CHDs made by chdman.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace disctest {

namespace fs = std::filesystem;

constexpr uint32_t kDataSectors = 300;
constexpr uint32_t kForm2Sectors = 10;
constexpr uint32_t kAudioSectors = 451;  // including a stored 150-sector pregap
constexpr uint32_t kAudioPregap = 150;

inline int run(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

inline fs::path disc_build_tool() {
  return qrtest::build_path("tools/discbuild/disc-build");
}

inline fs::path boot_exe() {
  fs::path p = qrtest::guest_program("checksum.exe");
  return p;
}

// The shared fixture directory: data.bin, audio.bin, game.cue (two tracks) and
// one CHD per CD codec chdman offers.
struct Fixture {
  qrtest::TempDir dir;
  bool ok = false;
  std::string error;
  fs::path data, audio, cue;
};

inline const Fixture& fixture() {
  static std::unique_ptr<Fixture> f = [] {
    auto fx = std::make_unique<Fixture>();
    fx->data = fx->dir / "data.bin";
    fx->audio = fx->dir / "audio.bin";
    fx->cue = fx->dir / "game.cue";
    std::string cmd = "'" + disc_build_tool().string() + "' --exe '" + boot_exe().string() + "' --out '" +
                      fx->data.string() + "' --sectors " + std::to_string(kDataSectors) + " --form2 " +
                      std::to_string(kForm2Sectors) + " --audio '" + fx->audio.string() + "' --audio-sectors " +
                      std::to_string(kAudioSectors) + " --audio-pregap " + std::to_string(kAudioPregap);
    if (run(cmd) != 0) {
      fx->error = "disc-build failed: " + cmd;
      return fx;
    }
    qrtest::write_text(fx->cue,
                       "FILE \"data.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                       "FILE \"audio.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n");
    for (const char* codec : {"cdlz", "cdzl", "cdfl", "none"}) {
      fs::path out = fx->dir / (std::string(codec) + ".chd");
      if (run("chdman createcd -f -c " + std::string(codec) + " -i '" + fx->cue.string() + "' -o '" + out.string() +
              "'") != 0) {
        fx->error = std::string("chdman createcd failed for ") + codec;
        return fx;
      }
    }
    if (run("chdman createcd -f -i '" + fx->cue.string() + "' -o '" + (fx->dir / "default.chd").string() + "'") != 0) {
      fx->error = "chdman createcd failed for the default codecs";
      return fx;
    }
    fx->ok = true;
    return fx;
  }();
  return *f;
}

// Rewrites a raw Mode 2 Form 1 image of the disc builder as a MODE1/2352
// one: each data sector's header says mode 1 and its 2048 user bytes move from
// byte 24 (after the subheader) to byte 16; a cue sheet names the new file as
// a MODE1/2352 track. False when the input is not whole raw sectors.
inline bool write_mode1_copy(const fs::path& mode2_bin, const fs::path& out_bin, const fs::path& out_cue) {
  std::vector<uint8_t> v = qrtest::read_file(mode2_bin);
  if (v.empty() || v.size() % 2352 != 0) return false;
  for (size_t off = 0; off < v.size(); off += 2352) {
    uint8_t* p = &v[off];
    if (p[15] != 2) continue;
    std::memmove(p + 16, p + 24, 2048);
    std::memset(p + 16 + 2048, 0, 2352 - 16 - 2048);  // EDC and ECC, not checked by readers
    p[15] = 1;
  }
  qrtest::write_file(out_bin, v.data(), v.size());
  qrtest::write_text(
      out_cue, "FILE \"" + out_bin.filename().string() + "\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n");
  return true;
}

#define REQUIRE_FIXTURE()                                             \
  do {                                                                \
    ASSERT_TRUE(disctest::fixture().ok) << disctest::fixture().error; \
  } while (0)

}  // namespace disctest
