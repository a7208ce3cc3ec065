/*
 * Finds and reads files in the ISO 9660 file system of the run's disc image, with the mods' disc
 * patches applied. A file call opens its own image, walks the path folder by folder from the
 * volume descriptor, then reads the file's extent sector by sector. Folder sectors take the same
 * patched read as file data, so a patched folder record also steers the lookup. Once the shared
 * mod state marks the disc plan rejected, these reads fail.
 */
#include "devices/hooks/mod_disc_files.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "devices/cdrom.h"
#include "devices/disc_image.h"
#include "mods/mod_startup.h"
#include "mods/runtime/mod_state.h"

namespace {

constexpr uint32_t kMaxFileBytes = 737280000;

// Owns a DiscImage for one call, so file access never disturbs the drive's.
struct OwnDisc {
  DiscImage image;
  OwnDisc() { disc_image_init(&image); }
  ~OwnDisc() { disc_image_destroy(&image); }
};

// Builds the value byte by byte, so the field needs no alignment and the host's byte order does
// not matter.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

char upper(char c) {
  return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

// Walks the folder's sectors for a record named `want` (upper case). False
// when a sector does not read, a record is malformed or nothing matches.
bool find_in_folder(DiscImage* image, uint32_t lba, uint32_t size, const std::string& want, uint32_t* out_lba,
                    uint32_t* out_size, bool* out_is_dir) {
  // Rounds up in 64 bits, so a size near the 32-bit limit cannot wrap; 2049 bytes take 2 sectors.
  const uint32_t sectors = uint32_t((uint64_t(size) + 2047) / 2048);
  uint8_t sector[2048];
  for (uint32_t i = 0; i < sectors; ++i) {
    if (!mod_disc_read_file_sector(image, lba + i, sector)) return false;
    uint32_t at = 0;
    while (at < 2048) {
      const uint32_t n = sector[at];
      // A zero length means the rest of the sector is padding: records do not cross sectors, so
      // the search goes on in the next one.
      if (n == 0) break;
      // A record needs its 33 fixed bytes, at least one name byte and an end inside the sector.
      // This also guarantees that at moves forward.
      if (n <= 33 || at + n > 2048) return false;
      const uint8_t* rec = sector + at;
      const uint32_t name_len = rec[32];
      if (33 + name_len > n) return false;
      const char* name = reinterpret_cast<const char*>(rec + 33);
      // The one-byte names 0 and 1 stand for the folder itself and its parent.
      const bool self_or_parent = name_len == 1 && (name[0] == 0 || name[0] == 1);
      // Cuts the version suffix, so GAME.BIN;1 matches GAME.BIN and the first matching record wins
      // whatever its version.
      uint32_t cut = 0;
      while (cut < name_len && name[cut] != ';') ++cut;
      bool same = !self_or_parent && cut == want.size();
      for (uint32_t k = 0; same && k < cut; ++k) same = upper(name[k]) == want[k];
      if (same) {
        *out_lba = le32(rec + 2);
        *out_size = le32(rec + 10);
        *out_is_dir = (rec[25] & 2) != 0;
        return true;
      }
      at += n;
    }
  }
  return false;
}

// The file's extent, refused for folders and for sizes no file can have.
bool file_extent(DiscImage* image, const char* path, uint32_t* lba, uint32_t* size) {
  bool is_dir = false;
  return mod_disc_find_file(image, path, lba, size, &is_dir) && !is_dir && *size != 0 && *size <= kMaxFileBytes;
}

// Opens the base image into disc and finds the file there.
bool open_and_find(OwnDisc& disc, const char* path, uint32_t* lba, uint32_t* size) {
  const std::string image = mod_disc_image_path();
  return !image.empty() && disc_image_open(&disc.image, image) && file_extent(&disc.image, path, lba, size);
}

}  // namespace

std::string mod_disc_image_path() {
  const ModRuntimeState& s = mod_state();
  if (!s.derived_disc_path.empty()) return s.derived_disc_path.string();
  if (!s.image_path.empty()) return s.image_path.string();
  // Without an active mod selection the runtime never learns the image, and
  // the resident cache still reads the disc in the drive.
  const char* stock = cdrom_disc_path();
  return stock ? stock : "";
}

int mod_disc_read_file_sector(DiscImage* image, uint32_t lba, uint8_t* dst) {
  if (!image || !dst) return 0;
  uint8_t raw[2352];
  if (disc_read_raw_sector(image, lba, raw)) {
    const uint8_t mode = raw[15];
    // Form 2 sectors (submode bit 0x20) are refused, as they carry no 2048-byte user area. User
    // data starts at 16 in Mode 1 and at 24 in Mode 2, after the subheader.
    if (mode != 1 && !(mode == 2 && (raw[18] & 0x20) == 0)) return 0;
    // The raw pass of a Mode 2 Form 1 sector carries its user pass with it.
    modplan_apply_disc(int32_t(lba), true, raw, 2352);
    std::memcpy(dst, raw + (mode == 2 ? 24 : 16), 2048);
    if (mode == 1) modplan_apply_disc(int32_t(lba), false, dst, 2048);
  } else {
    // Without a raw sector only the user-data pass can run, on the 2048 bytes read here.
    if (!disc_read_sector(image, lba, dst)) return 0;
    modplan_apply_disc(int32_t(lba), false, dst, 2048);
  }
  // A guard that failed on this or an earlier sector leaves the bytes
  // unpatched, and unpatched bytes are not the disc the mods describe.
  return mod_state().disc_plan_rejected ? 0 : 1;
}

bool mod_disc_find_file(DiscImage* image, const std::string& path, uint32_t* out_lba, uint32_t* out_size,
                        bool* out_is_dir) {
  if (!image || !out_lba || !out_size || !out_is_dir) return false;
  uint8_t pvd[2048];
  if (!mod_disc_read_file_sector(image, 16, pvd) || pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0)
    return false;
  // The root folder's record starts at byte 156 of the descriptor, which puts its extent at 158
  // and its size at 166.
  uint32_t lba = le32(pvd + 158), size = le32(pvd + 166);
  bool is_dir = true;
  size_t at = 0;
  // Empty pieces are skipped: "/DATA//A.BIN" looks up DATA, then A.BIN, and an empty path yields
  // the root folder.
  while (at <= path.size()) {
    size_t end = path.find_first_of("/\\", at);
    if (end == std::string::npos) end = path.size();
    if (end > at) {
      if (!is_dir) return false;
      std::string piece = path.substr(at, end - at);
      for (char& c : piece) c = upper(c);
      // The folder's lba and size go in by value and are overwritten on a match, so the record
      // found becomes the folder searched next.
      if (!find_in_folder(image, lba, size, piece, &lba, &size, &is_dir)) return false;
    }
    at = end + 1;
  }
  *out_lba = lba;
  *out_size = size;
  *out_is_dir = is_dir;
  return true;
}

int mod_disc_file_locate(const char* path, uint32_t* out_lba, uint32_t* out_size) {
  if (out_lba) *out_lba = 0;
  if (out_size) *out_size = 0;
  if (!path || !*path || !out_lba || !out_size) return 0;
  try {
    OwnDisc disc;
    uint32_t lba = 0, size = 0;
    if (!open_and_find(disc, path, &lba, &size)) return 0;
    *out_lba = lba;
    *out_size = size;
    return 1;
  } catch (...) {
    return 0;
  }
}

bool mod_disc_file_read(const char* path, uint32_t max_size, std::vector<uint8_t>* out_bytes, uint32_t* out_lba,
                        uint32_t* out_size, std::string* error) {
  if (out_bytes) out_bytes->clear();
  if (out_lba) *out_lba = 0;
  if (out_size) *out_size = 0;
  const std::string label = path ? path : "";
  // Each refusal goes through here, so a read that fails halfway leaves an empty vector, not a
  // partial file.
  auto fail = [&](const std::string& why) {
    if (error) *error = label + ": " + why;
    if (out_bytes) out_bytes->clear();
    return false;
  };
  if (!out_bytes || !out_lba || !out_size) return fail("no output");
  try {
    const std::string image = mod_disc_image_path();
    if (image.empty()) return fail("no disc mounted");
    OwnDisc disc;
    if (!disc_image_open(&disc.image, image)) return fail("cannot open disc");
    uint32_t lba = 0, size = 0;
    bool is_dir = false;
    if (label.empty() || !mod_disc_find_file(&disc.image, label, &lba, &size, &is_dir) || is_dir)
      return fail("not found on the disc");
    if (size == 0 || size > kMaxFileBytes || (max_size != 0 && size > max_size))
      return fail("unsupported size " + std::to_string(size));
    const uint32_t sectors = uint32_t((uint64_t(size) + 2047) / 2048);
    // Whole sectors are kept, so the vector can be longer than the file: 3000 bytes give 4096. The
    // exact length is in out_size.
    out_bytes->resize(uint64_t(sectors) * 2048);
    for (uint32_t i = 0; i < sectors; ++i) {
      if (!mod_disc_read_file_sector(&disc.image, lba + i, out_bytes->data() + uint64_t(i) * 2048))
        return fail("unreadable sector " + std::to_string(uint64_t(lba) + i));
    }
    *out_lba = lba;
    *out_size = size;
    return true;
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
}

int mod_disc_read_file(const char* path, uint8_t* buf, uint32_t buf_len, uint32_t* out_len) {
  if (out_len) *out_len = 0;
  // A null buffer of length 0 is allowed and asks for the size alone.
  if (!path || !*path || !out_len || (!buf && buf_len != 0)) return 0;
  try {
    OwnDisc disc;
    uint32_t lba = 0, size = 0;
    if (!open_and_find(disc, path, &lba, &size)) return 0;
    if (buf) {
      // A short buffer is refused before anything is copied. A sector that fails later can leave
      // buf partly filled, with out_len still 0.
      if (buf_len < size) return 0;
      uint8_t sector[2048];
      for (uint32_t done = 0, i = 0; done < size; ++i) {
        if (!mod_disc_read_file_sector(&disc.image, lba + i, sector)) return 0;
        // The last sector is cut to what remains: 3000 bytes copy as 2048, then 952.
        const uint32_t take = std::min<uint32_t>(2048, size - done);
        std::memcpy(buf + done, sector, take);
        done += take;
      }
    }
    *out_len = size;
    return 1;
  } catch (...) {
    return 0;
  }
}
