#pragma once
// The disc in the drive: cue/bin, single-file and CHD images laid out as one run
// of LBAs, with user-data and raw reads, subchannel Q and ISO9660 lookups.
#include <cstdint>
#include <string>
#include <vector>

struct ChdReader;

struct DiscTrack {
  int32_t number = 0;
  bool audio = false;
  uint32_t start = 0;  // INDEX 01
  uint32_t first = 0;  // INDEX 00 or start of the pregap
  bool mode1 = false;  // MODE1 track: user data at byte 16 of a raw sector, not 24
};

struct DiscBinFile {
  std::string path;
  int fd = -1;  // kept open for the image's lifetime; reads are positioned, so no stream state
  uint32_t first_lba = 0;
  uint32_t sectors = 0;
  bool raw = false;
};

struct DiscExtent {
  uint32_t first_lba = 0;
  uint32_t count = 0;
  int32_t file = -1;  // index into bins, -1 for silence
  uint32_t offset = 0;
};

struct DiscSubQ {
  uint8_t bytes[12];
};

struct IsoEntry {
  std::string name;
  uint32_t lba = 0;
  uint32_t size = 0;
  bool is_dir = false;
};

struct DiscImage {
  bool open = false;
  std::string volume_id;
  std::string path;
  uint32_t root_dir_lba = 0;
  uint32_t root_dir_size = 0;
  // The volume space size its primary descriptor gives (0 when its two byte
  // orders disagree or there is no volume).
  uint32_t volume_sectors = 0;
  std::vector<DiscTrack> tracks;
  std::vector<DiscBinFile> bins;
  std::vector<DiscExtent> extents;
  uint32_t leadout = 0;
  // LBAs [data_cut_from, data_cut_to): past the stored end of a cue sheet's
  // data file that other files follow, yet inside the size its ISO 9660
  // volume declares (both 0 when there is no such span).
  uint32_t data_cut_from = 0;
  uint32_t data_cut_to = 0;
  ChdReader* chd = nullptr;  // owned

  DiscImage() = default;
  DiscImage(const DiscImage&) = delete;
  DiscImage& operator=(const DiscImage&) = delete;
};

void disc_image_init(DiscImage* image);
bool disc_image_open(DiscImage* image, const std::string& path);
void disc_image_close(DiscImage* image);
void disc_image_destroy(DiscImage* image);
bool disc_read_sector(DiscImage* image, uint32_t lba, uint8_t* out);      // 2048 bytes
bool disc_read_raw_sector(DiscImage* image, uint32_t lba, uint8_t* out);  // 2352 bytes
bool disc_image_subq(DiscImage* image, uint32_t lba, DiscSubQ* out, bool* computed);
uint32_t disc_track_count(const DiscImage* image);
uint32_t disc_track_start(const DiscImage* image, int32_t number);
uint32_t disc_track_first_lba(const DiscImage* image, int32_t number);
bool disc_track_is_audio(const DiscImage* image, int32_t number);
uint32_t disc_leadout_lba(const DiscImage* image);
bool disc_read_volume_info(DiscImage* image);
// A data read at lba finds no data sector where the disc's volume still
// declares one: the data file was cut short there (the sheet's next file,
// audio, begins early). The drive fails such a read as one past the end.
bool disc_data_cut_at(DiscImage* image, uint32_t lba);
bool disc_detect_sector_size(int fd, uint64_t size, int hint, bool* raw);
bool disc_cue_open(const std::string& path, bool* raw);
bool disc_path_has_ext(const std::string& path, const std::string& ext);

std::vector<IsoEntry> iso_read_directory(DiscImage* image, uint32_t lba, uint32_t size);
std::vector<IsoEntry> iso_find_in_directory(DiscImage* image, const std::string& name);
bool iso_lookup_path(DiscImage* image, const std::string& path, IsoEntry* out);
uint64_t iso_read_file(DiscImage* image, const std::string& path, uint8_t* buffer, uint64_t maximum);
uint32_t iso_lookup_root_path(DiscImage* image, const std::string& path);

// The subchannel Q CRC: polynomial 0x1021, initial 0, complemented, low byte first.
void disc_subq_set_crc(uint8_t q[12]);
// BCD of 0..99.
inline uint8_t disc_bcd(uint32_t v) {
  return uint8_t(((v / 10) % 10) * 16 + v % 10);
}

// ---- CHD side

struct ChdExtent {
  uint32_t first_lba = 0;
  uint32_t count = 0;
  uint64_t frame_offset = 0;
  int32_t type = 0;
  bool in_file = false;
};

struct chd_file;
struct ChdReader {
  chd_file* handle = nullptr;
  uint32_t hunk_bytes = 0;
  uint32_t frames_per_hunk = 0;
  int32_t cached_hunk = -1;
  uint32_t total_frames = 0;
  std::vector<uint8_t> hunk_buffer;
  std::vector<ChdExtent> extents;
};

// The CHD branch of disc_image_open (image already closed).
bool chd_disc_open(DiscImage* image, const std::string& path);
bool chd_read_frame(ChdReader* reader, uint32_t lba, uint8_t* out, int32_t* type);
void chd_reader_free(ChdReader* reader);
