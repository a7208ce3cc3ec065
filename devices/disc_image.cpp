/*
 * Turns a cue sheet, a bare sector file or a CHD into one continuous run of LBAs and serves sector
 * reads, track queries and ISO 9660 lookups from it. disc_image_open resets the image, then either
 * hands over to the CHD reader or opens the track files and lays them out as extents, where an
 * extent maps a run of LBAs to sectors of one file or to silence. Sector reads find the extent
 * that holds the LBA and read at a computed position in its file. Directory lookups rest on those
 * reads and start from the root position taken from the volume descriptor at open.
 */
#include "devices/disc_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "devices/cue.h"
#include "platform/user_file.h"

namespace fs = std::filesystem;

namespace {

// The 12-byte sync pattern that begins a raw data sector. Audio has no such marker, so it serves
// to tell raw files from cooked ones and data sectors from audio.
const uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// The cast matters: toupper on a negative char is undefined, and names read from a disc may hold
// bytes above 127.
std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reads exactly n bytes at off; a short read is a failure.
bool read_at(int fd, uint64_t off, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    // pread leaves the descriptor's own position alone, so reads need no seek and don't depend on
    // their order.
    ssize_t r = ::pread(fd, out + got, n - got, off_t(off + got));
    if (r < 0 && errno == EINTR) continue;
    // A return of 0 is the end of the file, so a sector that is only partly stored fails instead
    // of coming back half filled.
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

const DiscExtent* find_extent(const DiscImage* image, uint32_t lba) {
  for (const auto& e : image->extents) {
    // The sum is widened because first_lba and count can each be clamped to UINT32_MAX at layout,
    // and a 32-bit sum would wrap and miss valid LBAs.
    if (lba >= e.first_lba && uint64_t(lba) < uint64_t(e.first_lba) + e.count) return &e;
  }
  return nullptr;
}

// Where a CHD frame of each track type holds its 2048 user bytes. chdman
// stores cooked tracks from the start of the frame: MODE1, MODE2_FORM1 and
// MODE2_FORM2 their user data, MODE2 and MODE2_FORM_MIX the subheader first.
int chd_user_offset(int32_t type) {
  switch (type) {
    case 0:
    case 3:
    case 4:
      return 0;
    case 1:
      return 16;
    case 2:
    case 5:
      return 8;
    default:
      return 24;
  }
}

const ChdExtent* find_chd_extent(const ChdReader* reader, uint32_t lba) {
  for (const auto& e : reader->extents) {
    if (lba >= e.first_lba && uint64_t(lba) < uint64_t(e.first_lba) + e.count) return &e;
  }
  return nullptr;
}

// The raw sector of a CHD frame, or false for the cooked types that keep only
// their user data (as a 2048-byte .bin has no raw form).
bool chd_read_raw(ChdReader* reader, uint32_t lba, uint8_t* out) {
  const ChdExtent* e = find_chd_extent(reader, lba);
  if (!e) return false;
  // Frames the CHD doesn't store read as silence, like the file -1 extents of a cue sheet.
  if (!e->in_file) {
    std::memset(out, 0, 2352);
    return true;
  }
  switch (e->type) {
    case 0:
    case 3:
    case 4:
      return false;
    case 2:
    case 5: {
      uint8_t frame[2352];
      if (!chd_read_frame(reader, lba, frame, nullptr)) return false;
      // These types store 2336 bytes from the subheader on, so the 16 bytes before it are rebuilt:
      // sync, address, mode.
      std::memcpy(out, kSync, 12);
      // Header addresses count from 150 frames (two seconds) before LBA 0, at 75 frames a second
      // and 4500 a minute. LBA 16 gives 166, written as 00:02:16.
      const uint64_t a = uint64_t(lba) + 150;
      out[12] = disc_bcd(uint32_t(a / 4500));
      out[13] = disc_bcd(uint32_t(a / 75 % 60));
      out[14] = disc_bcd(uint32_t(a % 75));
      out[15] = 2;
      std::memcpy(out + 16, frame, 2336);
      return true;
    }
    default:
      return chd_read_frame(reader, lba, out, nullptr);
  }
}

// Where the user data of a raw sector at lba lie, by the mode of the track
// that holds it (pregaps count with their track).
uint32_t raw_user_offset(const DiscImage* image, uint32_t lba) {
  // The track with the highest first at or below lba wins, whatever the list order; on a tie the
  // later entry does. With no holder the Mode 2 offset of 24 applies.
  const DiscTrack* holder = nullptr;
  for (const auto& t : image->tracks)
    if (t.first <= lba && (!holder || t.first >= holder->first)) holder = &t;
  return holder && holder->mode1 ? 16 : 24;
}

const DiscTrack* find_track(const DiscImage* image, int32_t number) {
  for (const auto& t : image->tracks) {
    if (t.number == number) return &t;
  }
  return nullptr;
}

// Opens a track file for reading. Only regular files: a FIFO or device named by
// a cue sheet would block the open or never end.
int open_track_file(const std::string& path, uint64_t* size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "cdrom: track file \"%s\" is not a regular file; refused\n",
                 printable_text(path).c_str());
    ::close(fd);
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking mode was only needed to get past the open, so it is dropped once the file is
  // known to be regular.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  *size = uint64_t(st.st_size);
  return fd;
}

constexpr uint32_t kMaxDeclaredSectors = 450000;  // beyond a 100-minute disc

// Sector size hint of file i from the sheet's tracks: 0 none, the size, or -1 when they differ.
bool file_starts_with_data(const CueSheet& sheet, int64_t file) {
  // The first track listed for the file decides. A file without tracks counts as not data, so it
  // never gets the extra sector that disc_image_open adds to a cut data file.
  for (const auto& tr : sheet.tracks)
    if (tr.file == file) return !tr.audio;
  return false;
}

int sheet_hint(const CueSheet& sheet, int64_t file) {
  int hint = 0;
  for (const auto& t : sheet.tracks) {
    // Tracks that give no sector size don't vote. Sizes 0, 2352, 2352 yield 2352, while 2048 and
    // 2352 in one file yield -1, which disc_detect_sector_size refuses because a file is read with
    // a single sector size.
    if (t.file != file || t.sector_size == 0) continue;
    if (hint == 0) {
      hint = t.sector_size;
    } else if (hint != t.sector_size) {
      return -1;
    }
  }
  return hint;
}

}  // namespace

// Covers bytes 0 to 9 and writes bytes 10 and 11, so it has to run after the other fields are
// filled in.
void disc_subq_set_crc(uint8_t q[12]) {
  uint16_t crc = 0;
  for (int i = 0; i < 10; ++i) {
    crc ^= uint16_t(q[i]) << 8;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  crc = uint16_t(~crc);
  q[10] = uint8_t(crc & 0xFF);
  q[11] = uint8_t(crc >> 8);
}

// ext includes its dot, and case is ignored: "GAME.CUE" matches ".cue".
bool disc_path_has_ext(const std::string& path, const std::string& ext) {
  std::string e = fs::path(path).extension().string();
  return e.size() == ext.size() && upper(e) == upper(ext);
}

// Only resets fields. It closes no descriptor and frees no CHD reader, so an image that is open
// needs disc_image_close instead.
void disc_image_init(DiscImage* image) {
  image->open = false;
  image->volume_id.clear();
  image->path.clear();
  image->root_dir_lba = image->root_dir_size = image->volume_sectors = 0;
  image->tracks.clear();
  image->bins.clear();
  image->extents.clear();
  image->leadout = 0;
  image->data_cut_from = image->data_cut_to = 0;
  image->chd = nullptr;
}

// Releases the CHD reader and the file descriptors, then empties the image. Calling it twice is
// harmless, since chd is null and bins is empty after the first call; disc_image_open relies on
// this both at its start and on its failure paths.
void disc_image_close(DiscImage* image) {
  if (!image) return;
  if (image->chd) {
    chd_reader_free(image->chd);
    image->chd = nullptr;
  }
  for (auto& b : image->bins) {
    if (b.fd >= 0) ::close(b.fd);
  }
  image->tracks.clear();
  image->bins.clear();
  image->extents.clear();
  image->leadout = 0;
  image->data_cut_from = image->data_cut_to = 0;
  image->volume_id.clear();
  image->path.clear();
  image->root_dir_lba = image->root_dir_size = image->volume_sectors = 0;
  image->open = false;
}

// Also gives back the vectors' spare capacity, which a plain close keeps for the next open.
void disc_image_destroy(DiscImage* image) {
  disc_image_close(image);
  if (!image) return;
  image->tracks.shrink_to_fit();
  image->bins.shrink_to_fit();
  image->extents.shrink_to_fit();
}

// Decides between 2352-byte raw and 2048-byte cooked sectors. A hint from the sheet wins, except
// that 2336 and mixed sizes (-1) are refused. With hint 0 the first 12 bytes are compared with the
// sync pattern, and the size is consulted only when those bytes can't be read.
bool disc_detect_sector_size(int fd, uint64_t size, int hint, bool* raw) {
  if (!raw) return false;
  if (hint == 2336 || hint == -1) return false;
  if (hint != 0) {
    *raw = hint == 2352;
    return true;
  }
  uint8_t head[12];
  if (read_at(fd, 0, head, 12)) {
    *raw = std::memcmp(head, kSync, 12) == 0;
  } else {
    *raw = size % 2352 == 0;
  }
  return true;
}

// Any image already held is closed first, so one object can be reused for a disc change. A missing
// path or a sheet that doesn't parse, lists no file or names a non-binary one returns false before
// any track file is opened.
bool disc_image_open(DiscImage* image, const std::string& path) {
  if (!image) return false;
  disc_image_close(image);
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return false;

  if (disc_path_has_ext(path, ".chd")) {
    if (!chd_disc_open(image, path)) return false;
    image->path = path;
  } else {
    CueSheet sheet;
    std::vector<std::string> files;
    if (disc_path_has_ext(path, ".cue")) {
      sheet = cue_parse(path);
      if (!sheet.ok || sheet.files.empty() || cue_has_non_binary_file(sheet)) return false;
      for (const auto& f : sheet.files) files.push_back(f.path.string());
    } else {
      // A bare file leaves the sheet empty, so the steps below see no hint and no tracks, and a
      // default track is added at the end.
      files.push_back(path);
    }

    for (size_t i = 0; i < files.size(); ++i) {
      uint64_t size = 0;
      int fd = open_track_file(files[i], &size);
      if (fd < 0) {
        disc_image_close(image);
        return false;
      }
      DiscBinFile bin;
      bin.path = files[i];
      bin.fd = fd;
      image->bins.push_back(bin);  // owned from here, closed with the image
      if (size < 1) {
        disc_image_close(image);
        return false;
      }
      bool raw = false;
      if (!disc_detect_sector_size(fd, size, sheet_hint(sheet, int64_t(i)), &raw)) {
        disc_image_close(image);
        return false;
      }
      const uint64_t sector_bytes = raw ? 2352 : 2048;
      uint64_t sectors = size / sector_bytes;
      // A data file followed by other files that ends inside a sector was cut
      // short: that sector fails to read, as reads past the end of a one-file
      // image do, rather than the game reading on into the next file.
      if (i + 1 < files.size() && size % sector_bytes != 0 && file_starts_with_data(sheet, int64_t(i))) {
        // Example: 100 raw sectors plus 10 bytes count as 101. The last one keeps its place in the
        // LBA space, but read_at comes up short on it and the read fails.
        std::fprintf(stderr, "cdrom: track file \"%s\" ends inside a sector (it was cut short); reads past its end fail\n",
                     printable_text(files[i]).c_str());
        ++sectors;
      }
      image->bins.back().raw = raw;
      image->bins.back().sectors = uint32_t(std::min<uint64_t>(sectors, UINT32_MAX));
    }

    // Layout. The cursor is kept wide and clamped so hostile sheets cannot wrap it.
    uint64_t cursor = 0;
    auto clamp32 = [](uint64_t v) { return uint32_t(std::min<uint64_t>(v, UINT32_MAX)); };
    // Appends a run at the cursor and moves it on. File -1 means silence; otherwise offset is the
    // run's first sector within that file.
    auto add_extent = [&](uint64_t count, int32_t file, uint32_t offset) {
      image->extents.push_back({clamp32(cursor), clamp32(count), file, offset});
      cursor += count;
    };
    // Within a file, t is the first sector not yet placed. A track's own sectors are placed when
    // the next track is reached or by the tail step after the loop, so a pregap's silence can go
    // in between. Example: 1000 sectors, track 2 at INDEX 01 300 with a 150-sector pregap. File
    // sectors 0-299 take LBAs 0-299, silence takes 300-449, and sectors 300-999 take 450-1149.
    // Track 2 gets first 300 and start 450, and the leadout is 1150.
    for (size_t i = 0; i < image->bins.size(); ++i) {
      image->bins[i].first_lba = clamp32(cursor);
      const int64_t S = image->bins[i].sectors;
      int64_t t = 0;
      std::vector<const CueTrack*> mine;
      for (const auto& tr : sheet.tracks) {
        if (tr.file == int64_t(i)) mine.push_back(&tr);
      }
      for (size_t k = 0; k < mine.size(); ++k) {
        const CueTrack& tr = *mine[k];
        // Taking the maximum with t stops an index that runs backwards from placing sectors twice;
        // the next line holds an index beyond the file to the file's end.
        int64_t p = std::max<int64_t>(tr.has_index00 ? tr.index00 : tr.index01, t);
        int64_t m = std::min<int64_t>(S, p);
        if (m > t) add_extent(uint64_t(m - t), int32_t(i), uint32_t(t));
        DiscTrack track;
        track.number = tr.number;
        track.audio = tr.audio;
        track.mode1 = tr.mode1;
        // Taken before the pregap is added, so first covers the gap while start lies behind it.
        track.first = clamp32(cursor);
        if (tr.pregap > 0) add_extent(uint64_t(tr.pregap), -1, 0);
        // With a stored INDEX 00 the gap is in the file, so the distance between the indexes is
        // added: INDEX 00 at 300 and INDEX 01 at 450 put start 150 past the cursor.
        track.start = clamp32(tr.index01 >= m ? cursor + uint64_t(tr.index01 - m) : cursor);
        image->tracks.push_back(track);
        if (tr.postgap > 0) {
          int64_t end = S;
          if (k + 1 < mine.size()) {
            const CueTrack& nx = *mine[k + 1];
            end = std::min<int64_t>(std::max<int64_t>(nx.has_index00 ? nx.index00 : nx.index01, m), S);
          }
          // Postgap silence follows the track's own sectors, so those are placed now, up to where
          // the next track begins, instead of being left for the next pass.
          if (m < end) add_extent(uint64_t(end - m), int32_t(i), uint32_t(m));
          add_extent(uint64_t(tr.postgap), -1, 0);
          t = end;
        } else {
          t = std::max<int64_t>(m, t);
        }
      }
      // Places what is left of the file: the last track's sectors, or the whole file when the
      // sheet is empty.
      if (t < S) add_extent(uint64_t(S - t), int32_t(i), uint32_t(t));
    }
    image->leadout = clamp32(cursor);
    // A bare file becomes a single data track 1 at LBA 0.
    if (image->tracks.empty()) image->tracks.push_back({1, false, 0, 0});
    image->path = image->bins.front().path;
  }

  // Has to be set before the volume is read, because disc_read_sector refuses an image that isn't
  // open.
  image->open = true;
  // A disc without an ISO 9660 volume, such as an audio disc, still opens; it just has no root
  // directory to look in.
  if (!disc_read_volume_info(image)) {
    image->volume_id.clear();
    image->root_dir_lba = image->root_dir_size = image->volume_sectors = 0;
  } else if (!image->chd && image->bins.size() > 1 && image->tracks.size() > 1 && !image->tracks.front().audio) {
    // The sheet gives the data track's end (its file's size) and the volume
    // gives the size it was made with; the tracks stay where the sheet puts
    // them (a data track may be shorter than its volume), and only data reads
    // between the two ends, where no data sector stands, fail.
    const uint32_t end = image->bins.front().first_lba + image->bins.front().sectors;
    const uint32_t declared = image->volume_sectors;
    // Example: a data file ending at 200000 whose volume declares 200150 marks LBAs 200000 to
    // 200149. A declared size above the limit is ignored.
    if (declared > end && declared <= kMaxDeclaredSectors) {
      image->data_cut_from = end;
      image->data_cut_to = declared;
    }
  }
  return true;
}

bool disc_data_cut_at(DiscImage* image, uint32_t lba) {
  // With no cut recorded both bounds are 0, so this rejects every LBA and no sector is read.
  if (!image || lba < image->data_cut_from || lba >= image->data_cut_to) return false;
  uint8_t raw[2352];
  // A sector in the span that does carry the sync pattern is real data and may be read; audio,
  // silence or a failed raw read counts as cut.
  return !disc_read_raw_sector(image, lba, raw) || std::memcmp(raw, kSync, 12) != 0;
}

bool disc_read_sector(DiscImage* image, uint32_t lba, uint8_t* out) {
  if (!image || !image->open || !out) return false;
  if (image->chd) {
    uint8_t frame[2352];
    int32_t type = 0;
    if (!chd_read_frame(image->chd, lba, frame, &type)) return false;
    // The offset depends on the type stored for that frame, so the frame is read whole first and
    // the 2048 user bytes are then picked out.
    std::memcpy(out, frame + chd_user_offset(type), 2048);
    return true;
  }
  const DiscExtent* e = find_extent(image, lba);
  if (!e) return false;
  if (e->file < 0) {
    std::memset(out, 0, 2048);
    return true;
  }
  const DiscBinFile& bin = image->bins[size_t(e->file)];
  // Example: LBA 500 in an extent with first_lba 450 and offset 300 is sector 350 of the file.
  const uint64_t sector = uint64_t(lba - e->first_lba) + e->offset;
  if (!bin.raw) return read_at(bin.fd, sector * 2048, out, 2048);
  // A raw sector holds its user data after the header: at byte 16 in a Mode 1
  // sector, after the subheader (byte 24) in a Mode 2 one. The sector's own
  // header says which, so a bin opened without its sheet reads right too;
  // a sector without one goes by its track.
  uint8_t raw[2352];
  if (!read_at(bin.fd, sector * 2352, raw, sizeof raw)) return false;
  const bool header = std::memcmp(raw, kSync, 12) == 0 && (raw[15] == 1 || raw[15] == 2);
  std::memcpy(out, raw + (header ? (raw[15] == 1 ? 16 : 24) : raw_user_offset(image, lba)), 2048);
  return true;
}

bool disc_read_raw_sector(DiscImage* image, uint32_t lba, uint8_t* out) {
  if (!image || !image->open || !out) return false;
  if (image->chd) return chd_read_raw(image->chd, lba, out);
  const DiscExtent* e = find_extent(image, lba);
  if (!e) return false;
  if (e->file < 0) {
    std::memset(out, 0, 2352);
    return true;
  }
  const DiscBinFile& bin = image->bins[size_t(e->file)];
  // A cooked file keeps no headers, so there is no raw form to return; callers have to expect
  // false even for an LBA that disc_read_sector can read.
  if (!bin.raw) return false;
  const uint64_t sector = uint64_t(lba - e->first_lba) + e->offset;
  return read_at(bin.fd, sector * 2352, out, 2352);
}

// Builds the Q data from the track layout instead of reading it from the image, and sets computed
// to say so. LBAs at or past the leadout aren't rejected.
bool disc_image_subq(DiscImage* image, uint32_t lba, DiscSubQ* out, bool* computed) {
  if (!image || !image->open || !out || !computed) return false;
  int32_t number = 1;
  for (const auto& t : image->tracks) {
    // Compares with start, not first, so an LBA inside a pregap still reports the track before it.
    // Tracks are expected in ascending order, as the last match wins. Below the first start,
    // number stays 1.
    if (t.start <= lba) number = t.number;
  }
  const DiscTrack* t = find_track(image, number);
  uint32_t rel = lba;
  // Relative time is held at 0 before the track's INDEX 01, where the unsigned subtraction would
  // wrap.
  if (t) rel = lba < t->start ? 0 : lba - t->start;
  uint8_t* q = out->bytes;
  // The low nibble 1 marks position data; the 4 in the high nibble marks a data track. An unknown
  // track counts as data.
  q[0] = (t && t->audio) ? 0x01 : 0x41;
  q[1] = disc_bcd(uint32_t(number));
  q[2] = 0x01;
  // Minutes, seconds and frames within the track. For a track starting at 0, LBA 4650 gives
  // 01:02:00, and the absolute time below, 150 frames later, gives 01:04:00.
  q[3] = disc_bcd(rel / 4500);
  q[4] = disc_bcd(rel / 75 % 60);
  q[5] = disc_bcd(rel % 75);
  const uint64_t abs = uint64_t(lba) + 150;
  q[6] = disc_bcd(uint32_t(abs / 4500));
  q[7] = disc_bcd(uint32_t(abs / 75 % 60));
  q[8] = disc_bcd(uint32_t(abs % 75));
  q[9] = 0;
  disc_subq_set_crc(q);
  *computed = true;
  return true;
}

uint32_t disc_track_count(const DiscImage* image) {
  return image ? uint32_t(image->tracks.size()) : 0;
}

// An unknown track gives 0, the same value as a track that starts at LBA 0, so check the number
// first if the difference matters.
uint32_t disc_track_start(const DiscImage* image, int32_t number) {
  const DiscTrack* t = image ? find_track(image, number) : nullptr;
  return t ? t->start : 0;
}

uint32_t disc_track_first_lba(const DiscImage* image, int32_t number) {
  const DiscTrack* t = image ? find_track(image, number) : nullptr;
  return t ? t->first : 0;
}

bool disc_track_is_audio(const DiscImage* image, int32_t number) {
  const DiscTrack* t = image ? find_track(image, number) : nullptr;
  return t && t->audio;
}

uint32_t disc_leadout_lba(const DiscImage* image) {
  if (!image || !image->open) return 0;
  // The CHD reader keeps its own frame total, so that is used in place of the leadout field.
  if (image->chd) return image->chd->total_frames;
  return image->leadout;
}

// Reads the primary volume descriptor at sector 16 and caches where the root directory lies. A
// wrong type byte or a missing "CD001" returns false with the fields untouched; disc_image_open
// clears them in that case.
bool disc_read_volume_info(DiscImage* image) {
  uint8_t pvd[2048];
  if (!disc_read_sector(image, 16, pvd)) return false;
  if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) return false;
  image->volume_id.clear();
  for (int i = 40; i < 72; ++i) {
    // Drops spaces wherever they stand, not just the trailing padding: "MY DISC" becomes "MYDISC".
    if (pvd[i] != ' ' && pvd[i] != 0) image->volume_id.push_back(char(pvd[i]));
  }
  // The root's directory record begins at byte 156, so its extent and size sit at +2 and +10, the
  // same offsets iso_read_directory uses.
  image->root_dir_lba = le32(pvd + 158);
  image->root_dir_size = le32(pvd + 166);
  const uint32_t be = uint32_t(pvd[84]) << 24 | uint32_t(pvd[85]) << 16 | uint32_t(pvd[86]) << 8 | pvd[87];
  // The size is stored in both byte orders; if they disagree it is set to 0, which keeps the cut
  // detection in disc_image_open from acting on it.
  image->volume_sectors = le32(pvd + 80) == be ? be : 0;
  return true;
}

// Finds the sector form of the first data file without building an image. The descriptor lives
// only as long as the probe.
bool disc_cue_open(const std::string& path, bool* raw) {
  if (!raw) return false;
  std::string data = path;
  int hint = 0;
  if (disc_path_has_ext(path, ".cue")) {
    CueSheet sheet = cue_parse(path);
    if (!sheet.ok || sheet.files.empty()) return false;
    data = sheet.files.front().path.string();
    hint = sheet_hint(sheet, 0);
  }
  uint64_t size = 0;
  int fd = open_track_file(data, &size);
  if (fd < 0) return false;
  bool ok = size > 0 && disc_detect_sector_size(fd, size, hint, raw);
  ::close(fd);
  return ok;
}

// ---- ISO9660

std::vector<IsoEntry> iso_read_directory(DiscImage* image, uint32_t lba, uint32_t size) {
  std::vector<IsoEntry> list;
  if (!image || !image->open || lba == 0 || size == 0) return list;
  // Rounds up to whole sectors: 2049 bytes need 2.
  const uint64_t sectors = (uint64_t(size) + 2047) / 2048;
  // A directory cannot be longer than the disc; such a size would fail its reads anyway.
  if (sectors > disc_leadout_lba(image)) return list;
  std::vector<uint8_t> buf(sectors * 2048, 0);
  for (uint64_t i = 0; i < sectors; ++i) {
    // One unreadable sector discards the whole listing, so callers never get part of a directory.
    if (!disc_read_sector(image, uint32_t(lba + i), buf.data() + i * 2048)) return {};
  }
  uint64_t c = 0;
  while (c < size) {
    uint8_t n = buf[c];
    // Records don't cross sector boundaries, and the rest of a sector is zero filled. A zero at
    // 1990 moves on to 2048; a zero right at a sector's start ends the listing.
    if (n == 0) {
      if (c % 2048 == 0) break;
      c = (c / 2048 + 1) * 2048;
      continue;
    }
    const uint64_t r = c;
    // Moves on before the checks below, so a skipped record can't stall the loop.
    c += n;
    if (c > buf.size()) break;
    // The name length sits at byte 32, so a shorter record has none to read.
    if (n <= 32) continue;
    const uint8_t* rec = buf.data() + r;
    uint32_t idlen = rec[32];
    if (idlen == 0) continue;
    // Keeps the name inside the buffer when a damaged record claims more bytes than remain.
    idlen = uint32_t(std::min<uint64_t>(idlen, buf.size() - (r + 33)));
    const uint8_t* id = rec + 33;
    if (idlen == 1 && (id[0] == 0 || id[0] == 1)) continue;  // "." and ".."
    IsoEntry e;
    // Stops at the version suffix: "FILE.BIN;1" is listed as "FILE.BIN".
    for (uint32_t i = 0; i < idlen && id[i] != ';'; ++i) e.name.push_back(char(id[i]));
    e.lba = le32(rec + 2);
    e.size = le32(rec + 10);
    e.is_dir = (rec[25] & 2) != 0;
    list.push_back(std::move(e));
  }
  return list;
}

// An empty name means the root itself. Otherwise only directories directly under the root are
// searched, ignoring case.
std::vector<IsoEntry> iso_find_in_directory(DiscImage* image, const std::string& name) {
  if (!image || !image->open) return {};
  auto root = iso_read_directory(image, image->root_dir_lba, image->root_dir_size);
  if (name.empty()) return root;
  const std::string want = upper(name);
  for (const auto& e : root) {
    // A directory recorded with size 0 is read as one sector, since iso_read_directory returns
    // nothing for size 0.
    if (e.is_dir && upper(e.name) == want) return iso_read_directory(image, e.lba, e.size ? e.size : 2048);
  }
  return {};
}

// Resolves at most one directory level. "DATA/FILE.BIN" looks for FILE.BIN inside DATA, and a
// leading slash leaves an empty directory name, which means the root. A backslash counts as the
// separator only if the path has no forward slash.
bool iso_lookup_path(DiscImage* image, const std::string& path, IsoEntry* out) {
  if (!image || !image->open || !out) return false;
  size_t sep = path.find('/');
  if (sep == std::string::npos) sep = path.find('\\');
  std::vector<IsoEntry> dir;
  std::string name;
  if (sep == std::string::npos) {
    dir = iso_find_in_directory(image, "");
    name = path;
  } else {
    dir = iso_find_in_directory(image, path.substr(0, sep));
    name = path.substr(sep + 1);
  }
  const std::string want = upper(name);
  for (const auto& e : dir) {
    if (upper(e.name) == want) {
      *out = e;
      return true;
    }
  }
  return false;
}

// Copies at most maximum bytes and returns how many arrived. The result is short if a sector
// fails, and 0 if the path isn't found. A 5000-byte file is copied as 2048, 2048 and 904 bytes.
uint64_t iso_read_file(DiscImage* image, const std::string& path, uint8_t* buffer, uint64_t maximum) {
  if (!buffer) return 0;
  IsoEntry e;
  if (!iso_lookup_path(image, path, &e)) return 0;
  const uint64_t n = std::min<uint64_t>(maximum, e.size);
  uint64_t copied = 0;
  uint8_t sector[2048];
  for (uint64_t i = 0; copied < n; ++i) {
    if (!disc_read_sector(image, uint32_t(e.lba + i), sector)) break;
    const uint64_t take = std::min<uint64_t>(2048, n - copied);
    std::memcpy(buffer + copied, sector, take);
    copied += take;
  }
  return copied;
}

// Returns the entry's size, so a missing entry and an empty file both give 0.
uint32_t iso_lookup_root_path(DiscImage* image, const std::string& path) {
  IsoEntry e;
  return iso_lookup_path(image, path, &e) ? e.size : 0;
}
