// Donor media: proving that a file the player selected is exactly the media a
// package declared, and loading its bytes once for every plan that needs them.
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/checksum.h"
#include "devices/disc_image.h"
#include "mods/package/mod_package.h"

namespace fs = std::filesystem;

namespace QuillruneV4 {
namespace {

constexpr uint64_t kDonorMaxSize = 0x20000000;
constexpr uint64_t kN64MinSize = 64;
constexpr uint64_t kN64MaxSize = 0x4000000;

// Marked noreturn so the checks below can end in a bare call. Every failure leaves as a
// std::runtime_error, which modpkg_check_donor turns into its error text.
[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Uppercase digits are refused because the digest is later compared as plain text, not as decoded
// bytes.
bool lower_hex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void read_whole_file(const fs::path& path, uint64_t size, bool n64, std::vector<uint8_t>& out) {
  std::error_code ec;
  const uintmax_t actual = fs::file_size(path, ec);
  if (ec) throw std::runtime_error(ec.message());
  // The size is compared before the buffer is allocated, so a wrong selection costs no memory and
  // the allocation is bounded by the declared size.
  if (actual != size) fail("donor file size does not match");
  // The lower bound also lets normalise_n64 look at the first four bytes unchecked, and the
  // multiple of four means its swaps leave no tail over.
  if (n64 && (size < kN64MinSize || size > kN64MaxSize || size % 4 != 0)) fail("invalid N64 ROM size");
  out.assign(size, 0);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) fail("cannot read complete donor file");
  const size_t got = std::fread(out.data(), 1, size, f);
  // A file that grew since the size check is not the file that was checked.
  const bool at_end = got == size && std::fgetc(f) == EOF && std::feof(f);
  std::fclose(f);
  if (!at_end) fail("cannot read complete donor file");
}

// Brings a ROM dump into big-endian order in place, so dumps of one ROM in any of three byte
// orders give the same digest. The first word decides: 37 80 40 12 has its byte pairs swapped and
// 40 12 37 80 has each word reversed, both giving 80 37 12 40.
void normalise_n64(std::vector<uint8_t>& rom) {
  const uint8_t* b = rom.data();
  if (b[0] == 0x80 && b[1] == 0x37 && b[2] == 0x12 && b[3] == 0x40) return;
  if (b[0] == 0x37 && b[1] == 0x80 && b[2] == 0x40 && b[3] == 0x12) {
    for (size_t i = 0; i + 1 < rom.size(); i += 2) std::swap(rom[i], rom[i + 1]);
    return;
  }
  if (b[0] == 0x40 && b[1] == 0x12 && b[2] == 0x37 && b[3] == 0x80) {
    for (size_t i = 0; i + 3 < rom.size(); i += 4) {
      std::swap(rom[i], rom[i + 3]);
      std::swap(rom[i + 1], rom[i + 2]);
    }
    return;
  }
  fail("unrecognized N64 ROM byte order");
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24; }

// Closes the image on every way out of the disc check.
struct OpenDisc {
  DiscImage image;
  // Initialised before any open is tried, so the destructor has a valid image to close even when
  // the open fails and throws.
  OpenDisc() { disc_image_init(&image); }
  ~OpenDisc() { disc_image_close(&image); }
};

void read_disc(const fs::path& path, uint64_t size, std::vector<uint8_t>& out) {
  OpenDisc disc;
  if (!disc_image_open(&disc.image, path.string())) fail("cannot open donor disc");
  uint8_t pvd[2048];
  // Any read failure on sector 16 is reported as the wrong kind of disc, which tells the user more
  // than a sector error.
  try {
    modpkg_read_donor_sector(&disc.image, 16, pvd);
  } catch (const std::runtime_error&) {
    fail("donor disc is not a 2048-byte ISO9660 volume");
  }
  // ISO9660 stores the block size in both byte orders: 2048 is 0x0800, so 00 08 is followed by 08
  // 00.
  static const uint8_t block_size[4] = {0x00, 0x08, 0x08, 0x00};
  if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0 || pvd[6] != 1 || std::memcmp(pvd + 128, block_size, 4) != 0)
    fail("donor disc is not a 2048-byte ISO9660 volume");
  const uint32_t volume_le = le32(pvd + 80);
  const uint32_t volume_be = be32(pvd + 84);
  const uint32_t tracks = disc_track_count(&disc.image);
  // Track 1 must start at sector 0, so its length is simply where track 2 begins, or the lead-out
  // on a single-track disc.
  const uint32_t track_len = tracks >= 2 ? disc_track_first_lba(&disc.image, 2) : disc_leadout_lba(&disc.image);
  if (tracks == 0 || disc_track_is_audio(&disc.image, 1) || disc_track_start(&disc.image, 1) != 0 ||
      volume_le != volume_be || volume_le < track_len || track_len < 17 || uint64_t(track_len) * 2048 != size)
    fail("donor data-track size does not match");
  out.assign(size, 0);
  for (uint32_t lba = 0; lba < track_len; ++lba) modpkg_read_donor_sector(&disc.image, lba, out.data() + size_t(lba) * 2048);
}

}  // namespace

// Copies out the 2048 user bytes of one sector. Byte 15 of a raw sector is its mode: mode 1 data
// starts at 16, mode 2 data at 24, after an 8-byte subheader. Without a raw sector, the cooked
// read is used.
void modpkg_read_donor_sector(DiscImage* image, uint32_t lba, uint8_t* out) {
  uint8_t raw[2352];
  if (disc_read_raw_sector(image, lba, raw)) {
    if (raw[15] != 1 && raw[15] != 2) fail("donor volume contains a non-data sector");
    std::memcpy(out, raw + (raw[15] == 1 ? 16 : 24), 2048);
    return;
  }
  if (!disc_read_sector(image, lba, out)) fail("cannot read donor volume sector");
}

bool modpkg_check_donor(const fs::path& path, const std::string& format, uint64_t size, const std::string& sha256_text,
                        ModDonorMedia& donor, std::string* error) {
  // Cleared first, so after a failure the caller holds no media from an earlier check.
  donor.reset();
  if (error) error->clear();
  try {
    if (size < 1 || size > kDonorMaxSize || !lower_hex64(sha256_text)) fail("invalid donor size or SHA-256");
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    if (format == "file" || format == "n64-rom") {
      read_whole_file(path, size, format == "n64-rom", *bytes);
      if (format == "n64-rom") normalise_n64(*bytes);
    } else if (format == "psx-disc") {
      read_disc(path, size, *bytes);
    } else {
      fail("unsupported donor media format");
    }
    uint8_t digest[32];
    // Hashed from the buffer that is handed out, after normalisation, so the bytes checked are the
    // bytes used.
    sha256(bytes->data(), bytes->size(), digest);
    if (modpkg_hex_encode(std::vector<uint8_t>(digest, digest + 32)) != sha256_text) fail("donor SHA-256 does not match");
    donor = std::move(bytes);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

}  // namespace QuillruneV4
