/*
 * Declares the checks that describe a disc image and judge it against a netplay requirement.
 * DiscTocInfo gathers the findings that disc_inspect_toc returns by value; netplay_check_disc_toc
 * takes the same struct by pointer, along with the requirement to hold it to.
 */
#pragma once
// Disc inspection before start: mount, boot serial, region, the TOC fingerprint
// and the netplay disc gate.
#include <cstdint>
#include <string>

// A forward declaration is enough because the image is only passed by pointer here.
struct DiscImage;

struct DiscTocInfo {
  bool opened = false;
  bool iso_found = false;
  std::string volume_id;
  std::string serial;
  std::string region;
  bool serial_expected = false;
  bool serial_found = false;
  bool crc_computed = false;
  uint32_t image_crc32 = 0;
  bool crc_check = false;
  bool crc_match = false;
  bool via_cue = false;
  bool fell_back = false;
  bool cue_for_image = false;
  bool toc_opened = false;
  int32_t tracks = 0;
  uint32_t leadout = 0;
  std::string fingerprint;
  // Starts true, unlike the other flags here, so a result that no gate has touched reads as
  // allowed.
  bool netplay_ok = true;
  std::string netplay_error;
  std::string error;
};

struct DiscTocRequirement {
  bool require_full_cue = false;
  int32_t tracks = 0;
  // A separate flag leaves 0 free to be an ordinary leadout value.
  bool check_leadout = false;
  uint32_t leadout = 0;
  std::string fingerprint;
};

DiscTocInfo disc_inspect_toc(const std::string& path, const std::string& expected_serial, uint32_t expected_crc,
                             bool check_crc, bool compute_crc, const DiscTocRequirement* requirement);
void netplay_check_disc_toc(DiscTocInfo* info, const DiscTocRequirement& requirement);
std::string disc_region_from_serial(const std::string& serial);
std::string disc_normalize_serial(const uint8_t* data, uint64_t size);
bool disc_stream_find(const uint8_t* data, uint64_t size, const std::string& text);

// The "quillrune-toc-v1" text of an open image, and its SHA-256 as lower-case hex.
std::string disc_toc_text(DiscImage* image, int32_t tracks, uint32_t leadout);
std::string disc_toc_fingerprint(const std::string& toc_text);
