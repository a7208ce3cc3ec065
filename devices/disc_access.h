#pragma once
// What to mount for the user's disc path, and the layer through which the
// CD-ROM controller reads the disc (mod disc layers first, then the image).
#include <cstdint>
#include <filesystem>
#include <string>

#include "devices/disc_image.h"

struct DiscSelection {
  std::filesystem::path path;
  std::filesystem::path mount_path;
  std::filesystem::path data_path;
  bool via_cue = false;
  bool cue_for_image = false;
  bool fell_back = false;
  std::string message;
};

DiscSelection disc_select_image(const std::filesystem::path& requested);
bool disc_cue_for_bin(const std::filesystem::path& image, const std::filesystem::path& cue);
bool disc_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The mod runtime's disc layers as the access layer sees them. The mod runtime
// installs its table; without one every access passes straight to the image.
struct DiscModLayer {
  uint32_t (*sector_count)();                   // appended start A, 0 = none
  uint32_t (*leadout)(uint32_t stock_leadout);  // mod lead-out
  bool (*read_sector)(uint32_t lba, bool raw, uint8_t* out, uint32_t len);
  void (*apply_plan)(int32_t lba, bool raw, uint8_t* sector, uint32_t len);
  int32_t (*track_count)();  // derived disc: 1 + extra tracks, else 0
  uint32_t (*track_start)(int32_t index);
  int32_t (*subq)(uint32_t lba, uint8_t* out, uint32_t len, int32_t* redirect);
};
void disc_set_mod_layer(const DiscModLayer* layer);  // nullptr: no mod active

DiscImage* disc_open(const char* path);
void disc_close(DiscImage* image);
bool disc_read_user_sector(DiscImage* image, uint32_t lba, uint8_t* out, uint32_t len);
bool disc_read_raw(DiscImage* image, uint32_t lba, uint8_t* out, uint32_t len);
bool disc_read_raw_ex(DiscImage* image, uint32_t lba, uint8_t* out, uint32_t len);
bool disc_read_subq(DiscImage* image, uint32_t lba, DiscSubQ* out, uint32_t len, int* flag);
uint32_t disc_leadout_mod(DiscImage* image);
uint32_t disc_leadout_ex(DiscImage* image);
uint32_t disc_track_count_mod(DiscImage* image);
uint32_t disc_track_count_ex(DiscImage* image);
uint32_t disc_track_start_ex(DiscImage* image, int32_t number);
uint32_t disc_track_first_lba_ex(DiscImage* image, int32_t number);
bool disc_track_is_audio_ex(DiscImage* image, int32_t number);
uint32_t disc_track_start_mod(DiscImage* image, int32_t number);
uint32_t disc_track_first_lba_mod(DiscImage* image, int32_t number);
bool disc_track_is_audio_raw(DiscImage* image, int32_t number);
