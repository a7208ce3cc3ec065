/*
 * Chooses what to mount for a disc path, then reads sectors, Q data and track tables from the
 * opened image with an optional layer of callbacks in front. Selection pairs cue sheets with image
 * files in both directions and returns paths plus a message. The installed layer can append one
 * track after the stock disc or replace the whole track table. Functions ending in _mod know the
 * appended track; those ending in _ex check for a replaced table first and otherwise use the stock
 * or appended view.
 */
#include "devices/disc_access.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <system_error>

#include "devices/cue.h"
#include "platform/user_file.h"

namespace fs = std::filesystem;

namespace {

// Only the pointer is stored, so the installed table must outlive its use. Relaxed order does not
// publish the table's contents to other threads.
std::atomic<const DiscModLayer*> g_mod_layer{nullptr};

const DiscModLayer* mod() {
  return g_mod_layer.load(std::memory_order_relaxed);
}

uint32_t appended_start() {
  const DiscModLayer* m = mod();
  return m && m->sector_count ? m->sector_count() : 0;
}

uint32_t mod_leadout(uint32_t stock) {
  const DiscModLayer* m = mod();
  return m && m->leadout ? m->leadout(stock) : stock;
}

// Nonzero means the layer supplies its own track table. It also proves that a layer is installed,
// which is why callers then use mod() without a null test; that holds as long as the layer is not
// removed between the two calls.
int32_t derived_tracks() {
  const DiscModLayer* m = mod();
  return m && m->track_count ? m->track_count() : 0;
}

bool exists_not_dir(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

fs::path make_absolute(const fs::path& p) {
  if (p.empty() || p.is_absolute()) return p;
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a;
}

std::string lower_ext(const fs::path& p) {
  std::string e = p.extension().string();
  for (auto& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

bool is_image_ext(const fs::path& p) {
  const std::string e = p.string();
  return disc_path_has_ext(e, ".bin") || disc_path_has_ext(e, ".img") || disc_path_has_ext(e, ".iso") ||
         disc_path_has_ext(e, ".car");
}

// cue_first_data_file gives 0 both for the first entry and for a sheet with no data track, so the
// bounds test is what catches an empty file list.
fs::path data_file_of(const CueSheet& sheet, const fs::path& fallback) {
  const uint64_t i = cue_first_data_file(sheet);
  return i < sheet.files.size() ? make_absolute(sheet.files[i].path) : fallback;
}

}  // namespace

void disc_set_mod_layer(const DiscModLayer* layer) {
  g_mod_layer.store(layer, std::memory_order_relaxed);
}

// File identity is tried first, so links and different spellings of one path match. If either file
// is missing or the comparison fails, the normalized absolute paths are compared instead.
bool disc_same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) {
    bool same = fs::equivalent(a, b, ec);
    if (!ec) return same;
  }
  return make_absolute(a).lexically_normal() == make_absolute(b).lexically_normal();
}

bool disc_cue_for_bin(const fs::path& image, const fs::path& cue) {
  CueSheet sheet = cue_parse(cue);
  if (!cue_all_files_usable(sheet)) return false;
  for (const auto& f : sheet.files) {
    if (disc_same_file(f.path, image)) return true;
  }
  return false;
}

DiscSelection disc_select_image(const fs::path& requested) {
  DiscSelection sel;
  sel.path = make_absolute(requested);
  // The three paths start equal, so an early return means mounting the request as given.
  sel.mount_path = sel.data_path = sel.path;
  const std::string ps = sel.path.string();
  if (ps.empty() || disc_path_has_ext(ps, ".chd")) return sel;

  if (disc_path_has_ext(ps, ".cue")) {
    const std::string cue_name = sel.path.filename().string();
    CueSheet sheet = cue_parse(sel.path);
    if (cue_all_files_usable(sheet)) {
      sel.via_cue = true;
      sel.data_path = data_file_of(sheet, sel.path);
      return sel;
    }
    fs::path fallback;
    const uint64_t first = cue_first_data_file(sheet);
    // Getting here means the sheet as a whole failed, so its data file has to be checked on its
    // own before it stands in for the sheet.
    if (first < sheet.files.size() && sheet.files[first].binary && sheet.files[first].usable) {
      fallback = sheet.files[first].path;
    }
    for (size_t i = 0; fallback.empty() && i < sheet.files.size(); ++i) {
      if (sheet.files[i].binary && sheet.files[i].usable) fallback = sheet.files[i].path;
    }
    // With no usable entry, the sheet's own name is tried with these extensions in order: game.cue
    // gives game.bin, then game.img and so on.
    static const char* kExts[] = {".bin", ".img", ".iso", ".car"};
    for (const char* e : kExts) {
      if (!fallback.empty()) break;
      fs::path p = sel.path;
      p.replace_extension(e);
      if (exists_not_dir(p)) fallback = p;
    }
    std::error_code ec;
    const fs::path dir = sel.path.parent_path();
    // The names tried above have lower-case extensions. This scan folds the case of the extension
    // but not of the stem, so game.cue can still find game.BIN on a case-sensitive file system.
    if (fallback.empty() && fs::is_directory(dir, ec)) {
      const std::string stem = sel.path.stem().string();
      fs::directory_iterator it(dir, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        const std::string ext = lower_ext(p);
        if (p.stem().string() == stem && (ext == ".bin" || ext == ".img" || ext == ".iso" || ext == ".car")) {
          fallback = p;
          break;
        }
      }
    }
    if (!fallback.empty()) {
      sel.mount_path = sel.data_path = make_absolute(fallback);
      sel.fell_back = true;
      sel.message = "The cue sheet \"" + printable_text(cue_name) +
                    "\" does not resolve to a usable BINARY payload; falling back to \"" +
                    printable_text(fallback.filename().string()) + "\". CD audio tracks described by the cue will not be available.";
      return sel;
    }
    // This test has to come first: an unreadable sheet also has an empty file list and would
    // otherwise be reported as naming no FILE.
    if (!sheet.ok) {
      sel.message = "The cue sheet \"" + printable_text(cue_name) + "\" could not be read.";
    } else if (cue_has_non_binary_file(sheet)) {
      sel.message = "The cue sheet \"" + printable_text(cue_name) +
                    "\" references a non-BINARY track payload (WAVE/MP3), which has no fixed sector geometry and "
                    "cannot be mounted.";
    } else if (!sheet.files.empty()) {
      std::string list;
      for (const auto& f : sheet.files) {
        if (f.usable) continue;
        if (!list.empty()) list += ", ";
        list += "\"" + printable_text(f.name) + "\"";
      }
      sel.message = "The cue sheet \"" + printable_text(cue_name) + "\" references files that are not next to it: " + list + ".";
    } else {
      sel.message = "The cue sheet \"" + printable_text(cue_name) + "\" names no FILE.";
    }
    return sel;
  }

  if (is_image_ext(sel.path)) {
    fs::path cue;
    fs::path candidate = sel.path;
    candidate.replace_extension(".cue");
    std::error_code ec;
    // The same-named sheet wins over others in the folder, but only if it lists this image and its
    // files are all usable.
    if (fs::exists(candidate, ec) && disc_cue_for_bin(sel.path, candidate)) cue = candidate;
    const fs::path dir = sel.path.parent_path();
    if (cue.empty() && fs::is_directory(dir, ec)) {
      fs::directory_iterator it(dir, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (lower_ext(p) != ".cue" || disc_same_file(p, candidate)) continue;
        if (disc_cue_for_bin(sel.path, p)) {
          cue = p;
          break;
        }
      }
    }
    if (cue.empty()) return sel;
    CueSheet sheet = cue_parse(cue);
    sel.mount_path = make_absolute(cue);
    sel.data_path = data_file_of(sheet, sel.path);
    sel.via_cue = sel.cue_for_image = true;
    // The message appears only when the sheet has several tracks; the switch to the sheet is made
    // for a single track too.
    if (sheet.tracks.size() > 1) {
      sel.message = "Mounting \"" + printable_text(cue.filename().string()) + "\" instead of \"" +
                    printable_text(sel.path.filename().string()) +
                    "\" so the disc's " + std::to_string(sheet.tracks.size()) +
                    " tracks (including CD audio) are available.";
    }
  }
  return sel;
}

// ---- access layer

DiscImage* disc_open(const char* path) {
  if (!path) return nullptr;
  // The caller owns the returned image and gives it back through disc_close. After a failed open
  // it is freed here and the result is null.
  auto* image = new DiscImage();
  disc_image_init(image);
  if (!disc_image_open(image, path)) {
    disc_image_destroy(image);
    delete image;
    return nullptr;
  }
  return image;
}

void disc_close(DiscImage* image) {
  if (!image) return;
  disc_image_close(image);
  disc_image_destroy(image);
  delete image;
}

namespace {

// The buffer may be larger than the sector but not smaller: 2352 bytes raw, 2048 otherwise. The
// layer is asked first, and the image is read only if it declines. apply_plan then runs on the
// sector from either source, so it comes last, and it gets the sector's length, not the buffer's.
bool read_through(DiscImage* image, uint32_t lba, uint8_t* out, uint32_t len, bool raw) {
  const uint32_t need = raw ? 2352 : 2048;
  if (len < need || !out || !image) return false;
  const DiscModLayer* m = mod();
  const bool served = m && m->read_sector && m->read_sector(lba, raw, out, len);
  if (!served && !(raw ? disc_read_raw_sector(image, lba, out) : disc_read_sector(image, lba, out))) return false;
  if (m && m->apply_plan) m->apply_plan(int32_t(lba), raw, out, need);
  return true;
}

}  // namespace

bool disc_read_user_sector(DiscImage* image, uint32_t lba, uint8_t* out, uint32_t len) {
  return read_through(image, lba, out, len, false);
}

bool disc_read_raw(DiscImage* image, uint32_t lba, uint8_t* out, uint32_t len) {
  return read_through(image, lba, out, len, true);
}

bool disc_read_raw_ex(DiscImage* image, uint32_t lba, uint8_t* out, uint32_t len) {
  if (len < 2352 || !out || !image) return false;
  if (derived_tracks() != 0) {
    const DiscModLayer* m = mod();
    int32_t redirect = 0;
    // A result of 1 means the callback has filled out; 2 means the sector at redirect is read
    // straight from the image, past read_sector and apply_plan. Other results, and a missing
    // callback, fail the read.
    const int32_t r = m->subq ? m->subq(lba, out, len, &redirect) : 0;
    if (r == 1) return true;
    if (r == 2) return disc_read_raw_sector(image, uint32_t(redirect), out);
    return false;
  }
  return disc_read_raw(image, lba, out, len);
}

bool disc_read_subq(DiscImage* image, uint32_t lba, DiscSubQ* out, uint32_t len, int* flag) {
  if (len < 12 || !image || !out || !flag) return false;
  const uint32_t a = appended_start();
  // Sectors from the appended start up to the mod lead-out get their Q bytes built here; others
  // are left to the image.
  if (a != 0 && lba >= a && lba < mod_leadout(a)) {
    uint8_t* q = out->bytes;
    const uint32_t rel = lba - a;
    // Absolute time adds the 150 sectors (two seconds at 75 per second) before LBA 0, in 64 bits
    // so that the sum cannot wrap. The divisions split a count into minutes, seconds and frames:
    // rel 4575 gives 1, 1 and 0.
    const uint64_t abs = uint64_t(lba) + 150;
    q[0] = 0x41;
    q[1] = disc_bcd(disc_track_count(image) + 1);
    q[2] = 0x01;
    q[3] = disc_bcd(rel / 4500);
    q[4] = disc_bcd(rel / 75 % 60);
    q[5] = disc_bcd(rel % 75);
    q[6] = disc_bcd(uint32_t(abs / 4500));
    q[7] = disc_bcd(uint32_t(abs / 75 % 60));
    q[8] = disc_bcd(uint32_t(abs % 75));
    q[9] = 0;
    // The checksum comes last because it covers the bytes set above.
    disc_subq_set_crc(q);
    *flag = 1;
    return true;
  }
  bool computed = false;
  const bool ok = disc_image_subq(image, lba, out, &computed);
  *flag = computed ? 1 : 0;
  return ok;
}

uint32_t disc_leadout_mod(DiscImage* image) {
  return image ? mod_leadout(disc_leadout_lba(image)) : 0;
}

uint32_t disc_leadout_ex(DiscImage* image) {
  // With a replaced table, index 0 asks for the lead-out, and a missing callback gives 0.
  if (derived_tracks() != 0) return mod()->track_start ? mod()->track_start(0) : 0;
  return disc_leadout_mod(image);
}

uint32_t disc_track_count_mod(DiscImage* image) {
  if (!image) return 1;
  return disc_track_count(image) + (appended_start() != 0 ? 1 : 0);
}

uint32_t disc_track_count_ex(DiscImage* image) {
  const int32_t n = derived_tracks();
  return n != 0 ? uint32_t(n) : disc_track_count_mod(image);
}

uint32_t disc_track_start_mod(DiscImage* image, int32_t number) {
  if (!image) return 0;
  const uint32_t a = appended_start();
  // The appended track is numbered one past the image's last: with 3 tracks on the image, number 4
  // gives the appended start.
  if (a != 0 && number == int32_t(disc_track_count(image)) + 1) return a;
  return disc_track_start(image, number);
}

uint32_t disc_track_first_lba_mod(DiscImage* image, int32_t number) {
  if (!image) return 0;
  const uint32_t a = appended_start();
  // Same answer as disc_track_start_mod, so the appended track has no pregap.
  if (a != 0 && number == int32_t(disc_track_count(image)) + 1) return a;
  return disc_track_first_lba(image, number);
}

uint32_t disc_track_start_ex(DiscImage* image, int32_t number) {
  if (derived_tracks() != 0) return mod()->track_start ? mod()->track_start(number) : 0;
  return disc_track_start_mod(image, number);
}

uint32_t disc_track_first_lba_ex(DiscImage* image, int32_t number) {
  if (derived_tracks() != 0) return mod()->track_start ? mod()->track_start(number) : 0;
  return disc_track_first_lba_mod(image, number);
}

bool disc_track_is_audio_ex(DiscImage* image, int32_t number) {
  const int32_t n = derived_tracks();
  // In a replaced table track 1 is data and the rest are audio; with n at 5, numbers 2 to 5 return
  // true. The image is not consulted, so it may be null here.
  if (n != 0) return number >= 2 && number <= n;
  return image && disc_track_is_audio(image, number);
}

bool disc_track_is_audio_raw(DiscImage* image, int32_t number) {
  return image && disc_track_is_audio(image, number);
}
