/*
 * Inspects a disc path and reports its serial, region, volume name, track layout, fingerprint and
 * CRC-32, with a verdict for netplay. disc_inspect_toc drives the run: it selects what to mount,
 * takes the track table from the mounted image, then scans the content, through decoded sectors
 * for a CHD and straight from the data file otherwise. Results gather in one DiscTocInfo, where a
 * serial found early is kept by the later scans. The netplay check compares fields filled in
 * before it, so it has to run after the track table is read.
 */
#include "devices/disc_fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/checksum.h"
#include "devices/disc_access.h"
#include "devices/disc_image.h"

namespace {

// Tests the start of an ISO 9660 primary volume descriptor: type 1, the CD001 identifier and
// version 1. The buffer must hold at least 7 bytes.
bool is_pvd(const uint8_t* s) {
  return s[0] == 1 && std::memcmp(s + 1, "CD001", 5) == 0 && s[6] == 1;
}

std::string pvd_volume_id(const uint8_t* s) {
  // The volume name is a fixed 32-byte field padded with spaces, so blanks are cut from the end
  // only and those inside the name stay.
  std::string v(reinterpret_cast<const char*>(s + 40), 32);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  return v;
}

std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void serial_match(DiscTocInfo* info, const std::string& expected, const uint8_t* buf, uint64_t size) {
  const std::string e = upper(expected);
  std::string f = e;
  // The boot file's name is written differently from the serial, so both forms are searched:
  // SLUS-01234 also becomes SLUS_012.34. A serial of another shape is searched just as given.
  if (e.size() == 10 && e[4] == '-') f = e.substr(0, 4) + "_" + e.substr(5, 3) + "." + e.substr(8, 2);
  info->serial_found =
      disc_stream_find(buf, size, e) || disc_stream_find(buf, size, f) || (!info->serial.empty() && info->serial == e);
}

std::string region_of(const DiscTocInfo& info, const std::string& expected) {
  return disc_region_from_serial(info.serial.empty() ? expected : info.serial);
}

// Reads up to n bytes at off; returns the count (short at end of file).
bool pread_full(int fd, uint64_t off, uint8_t* out, size_t n, size_t* got_out) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out + got, n - got, off_t(off + got));
    // An interrupted read is retried. A zero count means end of file, which still returns true
    // with a short total, so callers compare the total themselves.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *got_out = got;
      return false;
    }
    if (r == 0) break;
    got += size_t(r);
  }
  *got_out = got;
  return true;
}

}  // namespace

std::string disc_region_from_serial(const std::string& serial) {
  // The first four characters decide, in either case; a short serial or an unlisted prefix gives
  // an empty region.
  if (serial.size() < 4) return "";
  const std::string p = upper(serial.substr(0, 4));
  if (p == "SCUS" || p == "SLUS" || p == "LSP9") return "NTSC-U";
  if (p == "SCES" || p == "SLES" || p == "SCED" || p == "SLED") return "PAL";
  if (p == "SCPS" || p == "SLPS" || p == "SLPM" || p == "SCPM" || p == "ESPM") return "NTSC-J";
  return "";
}

std::string disc_normalize_serial(const uint8_t* data, uint64_t size) {
  if (!data) return "";
  // The bound leaves room for the six-character key and one byte after it. Written as a sum, it
  // also ends the loop at once when size is below 7. A key that leads to no serial does not stop
  // the search.
  for (uint64_t i = 0; i + 7 <= size; ++i) {
    static const char kKey[] = "cdrom:";
    bool hit = true;
    for (int k = 0; k < 6 && hit; ++k) hit = std::tolower(data[i + uint64_t(k)]) == kKey[k];
    if (!hit) continue;
    // For example, cdrom:\SLUS_012.34;1 loses the backslash, stops at the semicolon, drops the
    // punctuation to give SLUS01234, and returns SLUS-01234.
    uint64_t p = i + 6;
    while (p < size && (data[p] == '\\' || data[p] == '/')) ++p;
    std::string text;
    while (p < size && text.size() < 33) {
      const uint8_t c = data[p];
      if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') break;
      text.push_back(char(c));
      ++p;
    }
    // A boot file inside a folder keeps only its last path part, so the folder's letters do not
    // end up in the serial.
    const size_t slash = text.find_last_of("\\/");
    if (slash != std::string::npos) text = text.substr(slash + 1);
    std::string an;
    for (char c : text) {
      if (std::isalnum(static_cast<unsigned char>(c))) an.push_back(char(std::toupper(static_cast<unsigned char>(c))));
    }
    // Needs four letters and then five digits. Further characters are accepted and cut off; a
    // shorter name is skipped.
    if (an.size() >= 9 && std::all_of(an.begin(), an.begin() + 4, [](char c) { return std::isalpha(uint8_t(c)); }) &&
        std::all_of(an.begin() + 4, an.begin() + 9, [](char c) { return std::isdigit(uint8_t(c)); })) {
      return an.substr(0, 4) + "-" + an.substr(4, 5);
    }
  }
  return "";
}

bool disc_stream_find(const uint8_t* data, uint64_t size, const std::string& text) {
  if (!data || text.empty() || text.size() > size) return false;
  const uint64_t n = text.size();
  // Case counts, and bytes of 0x80 and above do not match, so the caller has to bring the text
  // into the form the disc uses.
  for (uint64_t i = 0; i + n <= size; ++i) {
    uint64_t k = 0;
    while (k < n && data[i + k] < 0x80 && data[i + k] == uint8_t(text[k])) ++k;
    if (k == n) return true;
  }
  return false;
}

std::string disc_toc_text(DiscImage* image, int32_t tracks, uint32_t leadout) {
  // This text is what gets hashed, so its wording, field order and line ends decide the
  // fingerprint; a change here makes fingerprints recorded earlier stop matching.
  std::string t = "quillrune-toc-v1\ntracks=" + std::to_string(tracks) + "\nleadout=" + std::to_string(leadout) + "\n";
  for (int32_t i = 1; i <= tracks; ++i) {
    t += "t=" + std::to_string(i) + ",a=" + (disc_track_is_audio(image, i) ? "1" : "0") +
         ",start=" + std::to_string(disc_track_start(image, i)) +
         ",pregap=" + std::to_string(disc_track_first_lba(image, i)) + "\n";
  }
  return t;
}

std::string disc_toc_fingerprint(const std::string& text) {
  uint8_t d[32];
  sha256(text.data(), text.size(), d);
  // Room for 64 digits and a terminator. Each snprintf writes two digits and a terminator, which
  // the next pair overwrites.
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex, 64);
}

void netplay_check_disc_toc(DiscTocInfo* info, const DiscTocRequirement& req) {
  if (!info) return;
  // Starts from a pass with the old error cleared, so the check can be repeated. The first rule
  // that fails supplies the message, and only the last branch returns with the pass intact. An
  // unopened TOC is tested first because the fields compared after it would not be filled in. A
  // required track count of 0 or an empty fingerprint switches that rule off.
  info->netplay_ok = true;
  info->netplay_error.clear();
  char buf[160];
  if (!info->toc_opened) {
    info->netplay_error = "Disc TOC could not be opened for netplay.";
  } else if (req.require_full_cue && (info->fell_back || !info->via_cue)) {
    info->netplay_error = "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.";
  } else if (req.tracks > 0 && req.tracks != info->tracks) {
    std::snprintf(buf, sizeof buf,
                  "Disc has %d track(s); netplay requires %d (use the supported multi-track .cue dump).",
                  int(info->tracks), int(req.tracks));
    info->netplay_error = buf;
  } else if (req.check_leadout && info->leadout != req.leadout) {
    std::snprintf(buf, sizeof buf, "Disc lead-out LBA %u != required %u.", unsigned(info->leadout),
                  unsigned(req.leadout));
    info->netplay_error = buf;
  } else if (!req.fingerprint.empty() && req.fingerprint != info->fingerprint) {
    info->netplay_error = "Disc TOC fingerprint does not match this build's required dump.";
  } else {
    return;
  }
  info->netplay_ok = false;
}

DiscTocInfo disc_inspect_toc(const std::string& path, const std::string& expected_serial, uint32_t expected_crc,
                             bool check_crc, bool compute_crc, const DiscTocRequirement* req) {
  DiscTocInfo info;
  info.serial_expected = !expected_serial.empty();
  info.crc_check = check_crc;

  const DiscSelection sel = disc_select_image(path);
  info.via_cue = sel.via_cue;
  info.fell_back = sel.fell_back;
  info.cue_for_image = sel.cue_for_image;

  {
    DiscImage img;
    disc_image_init(&img);
    // The track table comes from mount_path, which may be a cue sheet, while the file scan further
    // down reads data_path.
    if (disc_image_open(&img, sel.mount_path.string())) {
      info.toc_opened = true;
      uint8_t pvd[2048];
      if (disc_read_sector(&img, 16, pvd) && is_pvd(pvd)) {
        std::vector<uint8_t> cnf(4096);
        // A serial from this file takes precedence; the wider scans below look for one only if it
        // stays empty.
        const uint64_t n = iso_read_file(&img, "SYSTEM.CNF", cnf.data(), cnf.size());
        info.serial = disc_normalize_serial(cnf.data(), n);
      }
      const uint32_t count = disc_track_count(&img);
      // An image that reports no tracks counts as having one, so the fingerprint text still gets a
      // track line.
      info.tracks = count ? int32_t(count) : 1;
      info.leadout = disc_leadout_lba(&img);
      info.fingerprint = disc_toc_fingerprint(disc_toc_text(&img, info.tracks, info.leadout));
    } else {
      info.error = "Could not mount the disc image for TOC inspection (missing track FILE or unreadable cue).";
    }
    disc_image_destroy(&img);
  }

  std::string mount_ext = sel.mount_path.extension().string();
  for (auto& c : mount_ext) c = char(std::tolower(static_cast<unsigned char>(c)));

  if (mount_ext == ".chd") {
    DiscImage img;
    disc_image_init(&img);
    if (!disc_image_open(&img, sel.mount_path.string())) {
      info.error = "Could not open or decode the CHD disc image.";
      disc_image_destroy(&img);
      return info;
    }
    info.opened = true;
    uint8_t pvd[2048];
    if (!disc_read_sector(&img, 16, pvd) || !is_pvd(pvd)) {
      info.error = "No ISO9660 CD001 header was found in the CHD data track.";
      info.region = disc_region_from_serial(expected_serial);
      disc_image_destroy(&img);
      return info;
    }
    info.iso_found = true;
    info.volume_id = pvd_volume_id(pvd);
    const uint32_t leadout = disc_leadout_lba(&img);
    // Holds at most 8192 sectors of 2048 bytes, which is 16 MiB, the same limit as the file scan
    // below. A shorter disc stops at its lead-out.
    const uint32_t count = std::min<uint32_t>(leadout, 8192);
    std::vector<uint8_t> buf(size_t(count) * 2048);
    bool ok = true;
    for (uint32_t l = 0; l < count && ok; ++l) ok = disc_read_sector(&img, l, buf.data() + size_t(l) * 2048);
    if (!ok) {
      info.error = "The CHD header is present, but its data track could not be scanned.";
    } else {
      if (info.serial.empty()) info.serial = disc_normalize_serial(buf.data(), buf.size());
      if (info.serial_expected) serial_match(&info, expected_serial, buf.data(), buf.size());
    }
    info.region = region_of(info, expected_serial);
    if (compute_crc) {
      // CRC-32 starts from all ones and is inverted at the end. It runs over the decoded raw
      // sectors up to the lead-out, not over the bytes of the CHD file.
      uint32_t crc = 0xFFFFFFFFu;
      uint8_t raw[2352];
      info.crc_computed = true;
      for (uint32_t l = 0; l < leadout; ++l) {
        if (!disc_read_raw_sector(&img, l, raw)) {
          info.crc_computed = false;
          info.error = "The CHD opened, but a raw sector could not be decoded.";
          break;
        }
        crc = crc32_update(crc, raw, sizeof raw);
      }
      if (info.crc_computed) {
        info.image_crc32 = ~crc;
        if (check_crc) info.crc_match = info.image_crc32 == expected_crc;
      }
    }
    disc_image_destroy(&img);
    return info;  // the netplay gate does not apply to CHD images
  }

  // File scan of the data file.
  int fd = ::open(sel.data_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  // O_NONBLOCK keeps the open from waiting on a FIFO; this check then turns away whatever is not a
  // regular file, directories included.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    // The selection's message tells why a sheet could not be used, so it is preferred to the
    // general text.
    info.error = !sel.message.empty() ? sel.message : "Could not open the disc image or its CUE-referenced BIN file.";
    if (req) {
      netplay_check_disc_toc(&info, *req);
    } else {
      // With no requirement given, an opened TOC is enough.
      info.netplay_ok = info.toc_opened;
    }
    return info;
  }
  const uint64_t size = uint64_t(st.st_size);
  info.opened = true;
  uint8_t pvd[2048];
  bool found = false;
  size_t got = 0;
  // Sector 16's user data in each layout a data file has: raw Mode 2 (after
  // the 12 sync, 4 header and 8 subheader bytes), raw Mode 1 (after sync and
  // header only) and 2048-byte sectors.
  for (const uint64_t at : {16ull * 2352 + 24, 16ull * 2352 + 16, 16ull * 2048}) {
    // A layout is skipped if its sector would run past the end of the file, and the first one that
    // matches ends the checks.
    if (found || size < at + 2048) continue;
    if (pread_full(fd, at, pvd, 2048, &got) && got == 2048 && is_pvd(pvd)) found = true;
  }
  if (!found) {
    info.error = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
    info.region = disc_region_from_serial(expected_serial);
    if (req) netplay_check_disc_toc(&info, *req);
    ::close(fd);
    return info;
  }
  info.iso_found = true;
  info.volume_id = pvd_volume_id(pvd);
  {
    std::vector<uint8_t> buf(size_t(std::min<uint64_t>(size, 16u << 20)));
    // A short count fails too: the length came from fstat, so fewer bytes mean the scan did not
    // see what was measured.
    if (!pread_full(fd, 0, buf.data(), buf.size(), &got) || got < buf.size()) {
      info.error = "The ISO header is present, but the image could not be scanned.";
    } else {
      if (info.serial.empty()) info.serial = disc_normalize_serial(buf.data(), buf.size());
      if (info.serial_expected) serial_match(&info, expected_serial, buf.data(), buf.size());
    }
  }
  info.region = region_of(info, expected_serial);
  // Covers the selected data file alone, so tracks kept in other files of a sheet do not affect
  // the value. Reading 1 MiB at a time avoids holding a whole image in memory.
  if (compute_crc) {
    std::vector<uint8_t> piece(1u << 20);
    uint32_t crc = 0xFFFFFFFFu;
    uint64_t off = 0;
    for (;;) {
      if (!pread_full(fd, off, piece.data(), piece.size(), &got) || got == 0) break;
      crc = crc32_update(crc, piece.data(), got);
      off += got;
    }
    info.image_crc32 = ~crc;
    info.crc_computed = true;
    if (check_crc) info.crc_match = info.image_crc32 == expected_crc;
  }
  ::close(fd);
  if (req) netplay_check_disc_toc(&info, *req);
  return info;
}
