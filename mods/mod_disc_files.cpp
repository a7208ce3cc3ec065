#include "devices/hooks/mod_disc_files.h"

#include <exception>

#include "devices/cdrom.h"
#include "devices/disc_image.h"
#include "mods/mod_startup.h"
#include "mods/runtime/mod_state.h"

namespace {

constexpr uint32_t kMaxFileBytes = 737280000;

// Owns a DiscImage for one call.
struct OwnDisc {
  DiscImage image;
  OwnDisc() { disc_image_init(&image); }
  ~OwnDisc() { disc_image_destroy(&image); }
};

}  // namespace

std::string mod_disc_image_path() {
  const ModRuntimeState& s = mod_state();
  if (!s.derived_disc_path.empty()) return s.derived_disc_path.string();
  if (!s.image_path.empty()) return s.image_path.string();
  const char* stock = cdrom_disc_path();
  return stock ? stock : "";
}

int mod_disc_file_list(const char* name, uint32_t* lba, uint32_t* length) {
  if (lba) *lba = 0;
  if (length) *length = 0;
  if (!name || !*name || !lba || !length) return 0;
  try {
    const std::string path = mod_disc_image_path();
    if (path.empty()) return 0;
    OwnDisc disc;
    if (!disc_image_open(&disc.image, path)) return 0;
    IsoEntry e;
    if (!iso_lookup_path(&disc.image, name, &e) || e.is_dir) return 0;
    if (e.size == 0 || e.size > kMaxFileBytes) return 0;
    *lba = e.lba;
    *length = e.size;
    return 1;
  } catch (...) {
    return 0;
  }
}

int mod_disc_file_read(const char* name, uint32_t limit, std::vector<uint8_t>* out, uint32_t* lba, uint32_t* length,
                       std::string* error) {
  if (out) out->clear();
  if (lba) *lba = 0;
  if (length) *length = 0;
  const std::string label = name ? name : "";
  auto fail = [&](const std::string& why) {
    if (error) *error = label + ": " + why;
    if (out) out->clear();
    return 0;
  };
  if (!out || !lba || !length) return fail("no output");
  try {
    const std::string path = mod_disc_image_path();
    if (path.empty()) return fail("no disc mounted");
    OwnDisc disc;
    if (!disc_image_open(&disc.image, path)) return fail("cannot open disc");
    IsoEntry e;
    if (label.empty() || !iso_lookup_path(&disc.image, label, &e) || e.is_dir) return fail("not found on the disc");
    if (e.size == 0 || e.size > kMaxFileBytes || (limit != 0 && e.size > limit)) {
      return fail("unsupported size " + std::to_string(e.size));
    }
    const uint32_t sectors = uint32_t((uint64_t(e.size) + 2047) / 2048);
    out->resize(uint64_t(sectors) * 2048);
    for (uint32_t i = 0; i < sectors; ++i) {
      uint8_t* sector = out->data() + uint64_t(i) * 2048;
      if (!disc_read_sector(&disc.image, e.lba + i, sector)) {
        return fail("unreadable sector " + std::to_string(uint64_t(e.lba) + i));
      }
      // Mods read the disc as the drive serves it, with the plan's patches.
      modplan_apply_disc(int32_t(e.lba + i), false, sector, 2048);
    }
    *lba = e.lba;
    *length = e.size;
    return 1;
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
}
