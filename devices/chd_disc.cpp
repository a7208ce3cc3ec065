// The CHD side of a disc image: track metadata into extents, frames through a
// one-hunk cache.
#include <cstdio>
#include <cstring>
#include <string>

#include "devices/chd_file.h"
#include "devices/disc_image.h"

namespace {

// Returns the word's index in the table, or -1 for an unknown type. The order matters: the rest of
// the file tests for code 7, AUDIO, by number.
int chd_type_code(const char* word) {
  static const char* names[] = {"MODE1",       "MODE1_RAW",      "MODE2",     "MODE2_FORM1",
                                "MODE2_FORM2", "MODE2_FORM_MIX", "MODE2_RAW", "AUDIO"};
  for (int i = 0; i < 8; ++i) {
    if (std::strcmp(word, names[i]) == 0) return i;
  }
  return -1;
}

}  // namespace

// Closes the handle before freeing the reader that holds it, and accepts a reader that is null or
// was never opened.
void chd_reader_free(ChdReader* reader) {
  if (!reader) return;
  if (reader->handle) chd_api()->close(reader->handle);
  delete reader;
}

// Builds the track list and the extents that map disc positions to stored frames. The image takes
// over the reader on the last step of success; any earlier failure frees it and empties the track
// list.
bool chd_disc_open(DiscImage* image, const std::string& path) {
  const ChdApi* api = chd_api();
  ChdReader* r = new ChdReader();
  auto fail = [&] {
    chd_reader_free(r);
    image->tracks.clear();
    return false;
  };
  if (api->open(path.c_str(), CHD_OPEN_READ, nullptr, &r->handle) != CHDERR_NONE) {
    // Keeps the cleanup from closing a handle that was never opened.
    r->handle = nullptr;
    return fail();
  }
  const chd_header* h = api->get_header(r->handle);
  // A stored frame takes 2448 bytes, and a hunk must hold whole frames so that no frame spans two
  // hunks. A hunk of 19584 bytes holds 8.
  if (!h || h->hunkbytes == 0 || h->hunkbytes % 2448 != 0) return fail();
  r->hunk_bytes = h->hunkbytes;
  r->frames_per_hunk = h->hunkbytes / 2448;
  r->hunk_buffer.assign(h->hunkbytes, 0);

  uint32_t k = 0;
  // S is the next free position on the disc and F the next frame in the file. They drift apart
  // because gaps missing from the file advance S alone.
  uint64_t S = 0, F = 0;
  for (;;) {
    char text[256] = {};
    uint32_t len = 0, tag = 0;
    uint8_t flags = 0;
    bool cht2 = true;
    // Tries the newer metadata form first and falls back to the older one for the same index; the
    // list ends when the older form is not found either.
    chd_error err = api->get_metadata(r->handle, CDROM_TRACK_METADATA2_TAG, k, text, 255, &len, &tag, &flags);
    if (err != CHDERR_NONE) {
      std::memset(text, 0, sizeof text);
      cht2 = false;
      err = api->get_metadata(r->handle, CDROM_TRACK_METADATA_TAG, k, text, 255, &len, &tag, &flags);
      if (err == CHDERR_METADATA_NOT_FOUND) break;
      if (err != CHDERR_NONE) return fail();
    }
    text[255] = 0;
    int number = 0, frames = 0, pregap = 0, postgap = 0;
    char type[64] = {}, subtype[64] = {}, pgtype[64] = {}, pgsub[64] = {};
    if (cht2) {
      if (std::sscanf(text, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d PREGAP:%d PGTYPE:%63s PGSUB:%63s POSTGAP:%d",
                      &number, type, subtype, &frames, &pregap, pgtype, pgsub, &postgap) != 8) {
        return fail();
      }
    } else {
      if (std::sscanf(text, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d", &number, type, subtype, &frames) != 4) {
        return fail();
      }
    }
    // Tracks must run 1, 2, 3 without gaps, in step with the metadata index.
    if (number != int(k) + 1 || frames <= 0) return fail();
    const int code = chd_type_code(type);
    if (code < 0) return fail();
    const bool audio = code == 7;
    DiscTrack track;
    track.number = number;
    track.audio = audio;
    // A V here means the pregap is stored and already counted in frames. With S at 1000, 500
    // frames and a pregap of 150, the track covers 1000 to 1499, starts at 1150 and leaves S at
    // 1500.
    if (cht2 && pregap > 0 && (pgtype[0] == 'V' || pgtype[0] == 'v')) {
      r->extents.push_back({uint32_t(S), uint32_t(frames), F, code, true});
      track.start = uint32_t(S + uint64_t(std::min(frames, pregap)));
      track.first = uint32_t(S);
      S += uint64_t(frames);
    } else if (cht2 && pregap > 0) {
      // This pregap is not stored, so it gets an extent of its own. With the same numbers the gap
      // covers 1000 to 1149, the frames 1150 to 1649, and S becomes 1650.
      r->extents.push_back({uint32_t(S), uint32_t(pregap), 0, code, false});
      r->extents.push_back({uint32_t(S + uint64_t(pregap)), uint32_t(frames), F, code, true});
      track.start = uint32_t(S + uint64_t(pregap));
      track.first = uint32_t(S);
      S += uint64_t(pregap) + uint64_t(frames);
    } else {
      r->extents.push_back({uint32_t(S), uint32_t(frames), F, code, true});
      track.start = track.first = uint32_t(S);
      S += uint64_t(frames);
    }
    // chdman stores no postgap: its silent sectors follow the track's frames on
    // the disc, so later tracks and the lead-out sit where the cue sheet has them.
    if (cht2 && postgap > 0) {
      r->extents.push_back({uint32_t(S), uint32_t(postgap), 0, code, false});
      S += uint64_t(postgap);
    }
    // A disc holds at most 99 tracks of at most 2^31 frames each, so S cannot
    // leave 32 bits meaningfully; refuse metadata that claims otherwise.
    if (S > UINT32_MAX) return fail();
    image->tracks.push_back(track);
    // Each track in the file is padded to a multiple of four frames: 10 frames from 0 put the next
    // track at 12. S ignores this padding.
    F = (F + uint64_t(frames) + 3) / 4 * 4;
    k = uint32_t(number);
    if (k >= 99) break;
  }
  if (image->tracks.empty()) return fail();
  r->total_frames = uint32_t(S);
  image->chd = r;
  return true;
}

// Writes 2352 bytes to out and returns true, or returns false when no extent covers lba or the
// hunk cannot be read. The type is set as soon as an extent matches, even if the read then fails.
bool chd_read_frame(ChdReader* reader, uint32_t lba, uint8_t* out, int32_t* type) {
  if (!reader || !out) return false;
  const ChdExtent* ext = nullptr;
  for (const auto& e : reader->extents) {
    // The end is computed in 64 bits so that an extent reaching the top of the 32-bit range does
    // not wrap.
    if (lba >= e.first_lba && uint64_t(lba) < uint64_t(e.first_lba) + e.count) {
      ext = &e;
      break;
    }
  }
  if (!ext) return false;
  if (type) *type = ext->type;
  // Gaps that are not in the file read as zeros.
  if (!ext->in_file) {
    std::memset(out, 0, 2352);
    return true;
  }
  const uint64_t frame = ext->frame_offset + (lba - ext->first_lba);
  // With 8 frames per hunk, frame 19 is in hunk 2 at byte 3 * 2448 = 7344.
  const uint64_t hunk = frame / reader->frames_per_hunk;
  if (hunk > uint64_t(INT32_MAX)) return false;
  const uint64_t byte = (frame % reader->frames_per_hunk) * 2448;
  if (reader->hunk_buffer.size() < byte + 2352) return false;
  if (int32_t(hunk) != reader->cached_hunk) {
    if (chd_api()->read(reader->handle, uint32_t(hunk), reader->hunk_buffer.data()) != CHDERR_NONE) {
      // A failed read may have overwritten part of the buffer, so the cache is marked empty and
      // the next call reads again.
      reader->cached_hunk = -1;
      return false;
    }
    reader->cached_hunk = int32_t(hunk);
  }
  std::memcpy(out, reader->hunk_buffer.data() + byte, 2352);
  // Audio samples are stored high byte first, so each pair is swapped. This is done in out,
  // leaving the cached hunk as stored for later reads.
  if (ext->type == 7) {
    for (int i = 0; i < 2352; i += 2) std::swap(out[i], out[i + 1]);
  }
  return true;
}
