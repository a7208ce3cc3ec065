#pragma once
// Small helpers the runtime's disc steps share.
#include <cctype>
#include <filesystem>
#include <string>

#include "devices/disc_image.h"

// The digest as 64 lower-case hex digits.
inline std::string mod_digest_hex(const uint8_t digest[32]) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

inline std::string mod_lower_extension(const std::filesystem::path& p) {
  std::string e = p.extension().string();
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// A disc image opened for one call.
struct ModOwnedImage {
  DiscImage image;
  ModOwnedImage() { disc_image_init(&image); }
  ~ModOwnedImage() { disc_image_destroy(&image); }
  ModOwnedImage(const ModOwnedImage&) = delete;
  ModOwnedImage& operator=(const ModOwnedImage&) = delete;
};
