/*
 * Builds a whole CHD image in memory from raw 2352-byte sectors, so the stored bytes of each hunk
 * are known exactly. Tracks become padded 2448-byte frames, frames become 8-frame hunks, and each
 * hunk is split into a sector stream and a subcode stream that zstd compresses apart. The file
 * grows in one order: header, metadata, hunk blocks, map. Header offsets to the later parts are
 * patched in with put_be once file.size() tells where they begin.
 */
#pragma once
// A minimal CHD v5 writer for tests: cdzs hunks (chdman here offers no zstd)
// behind a compressed map whose Huffman table gives every hunk type 0.
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "devices/chd_file.h"

namespace chdtest {

struct TrackSpec {
  std::string meta;              // CHT2 text
  std::vector<uint8_t> sectors;  // frames x 2352, audio little-endian as in a .bin
  bool audio = false;
};

// Packs values most significant bit first. A byte is appended whenever the count is a multiple of
// 8, so unused bits of the last byte stay 0: put(1, 4) and then put(0, 1) leave 0x10.
struct BitWriter {
  std::vector<uint8_t> bytes;
  uint64_t bits = 0;
  void put(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= uint8_t(0x80 >> (bits % 8));
      ++bits;
    }
  }
};

// Overwrites n bytes in place and never grows v, so the caller must size it first; put_be(file, 8,
// 124, 4) stores 00 00 00 7C.
inline void put_be(std::vector<uint8_t>& v, size_t at, uint64_t x, int n) {
  for (int i = 0; i < n; ++i) v[at + size_t(i)] = uint8_t(x >> (8 * (n - 1 - i)));
}

struct Written {
  std::vector<uint8_t> file;
  std::vector<uint64_t> hunk_offsets;  // file offset of each hunk's compressed block
};

// bad_crc_hunk: store a wrong CRC for that hunk.
inline Written write_cdzs_chd(const std::vector<TrackSpec>& tracks, int bad_crc_hunk = -1) {
  constexpr uint32_t kFrames = 8, kHunk = kFrames * 2448;
  static const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  // Canonical frames: sector + zero subcode, audio big-endian, tracks padded to 4 frames.
  std::vector<uint8_t> frames;
  std::vector<bool> strip;
  for (const auto& t : tracks) {
    const size_t n = t.sectors.size() / 2352;
    const size_t padded = (n + 3) / 4 * 4;
    for (size_t i = 0; i < padded; ++i) {
      uint8_t f[2448] = {};
      if (i < n) std::memcpy(f, &t.sectors[i * 2352], 2352);
      if (t.audio) {
        for (int k = 0; k < 2352; k += 2) std::swap(f[k], f[k + 1]);
      }
      frames.insert(frames.end(), f, f + 2448);
      // Marks Mode 2 sectors with submode bit 0x20 clear (Form 1), whose sync and parity are
      // zeroed before compression. The frame stays whole here because the hunk CRC is taken over
      // the full bytes.
      strip.push_back(i < n && !t.audio && std::memcmp(f, sync, 12) == 0 && f[15] == 2 && !(f[18] & 0x20));
    }
  }
  // Taken before the resize, so the header's length leaves out the fill of the last hunk: 12
  // frames are 29,376 bytes, held in 2 hunks of 19,584.
  const uint64_t logical = frames.size();
  const uint32_t hunkcount = uint32_t((logical + kHunk - 1) / kHunk);
  frames.resize(size_t(hunkcount) * kHunk, 0);
  strip.resize(size_t(hunkcount) * kFrames, false);

  Written w;
  std::vector<uint8_t>& file = w.file;
  file.assign(124, 0);
  std::memcpy(file.data(), "MComprHD", 8);
  put_be(file, 8, 124, 4);
  put_be(file, 12, 5, 4);
  put_be(file, 16, chd_tag('c', 'd', 'z', 's'), 4);
  put_be(file, 32, logical, 8);
  put_be(file, 56, kHunk, 4);
  put_be(file, 60, 2448, 4);
  // Metadata chain.
  put_be(file, 48, file.size(), 8);
  for (size_t i = 0; i < tracks.size(); ++i) {
    const std::string& m = tracks[i].meta;
    const size_t at = file.size();
    file.resize(at + 16 + m.size() + 1, 0);
    put_be(file, at, CDROM_TRACK_METADATA2_TAG, 4);
    file[at + 4] = 1;
    put_be(file, at + 5, m.size() + 1, 3);
    std::memcpy(&file[at + 16], m.c_str(), m.size() + 1);
    put_be(file, at + 8, i + 1 < tracks.size() ? file.size() : 0, 8);
  }
  // Hunks.
  std::vector<uint32_t> lengths;
  std::vector<uint16_t> crcs;
  const uint64_t datastart = file.size();
  for (uint32_t h = 0; h < hunkcount; ++h) {
    const uint8_t* hunk = &frames[size_t(h) * kHunk];
    uint16_t crc = chd_crc16(hunk, kHunk);
    if (int(h) == bad_crc_hunk) crc ^= 0x5555;
    crcs.push_back(crc);
    std::vector<uint8_t> sectors(kFrames * 2352), subs(kFrames * 96);
    uint8_t bitmap = 0;
    for (uint32_t i = 0; i < kFrames; ++i) {
      std::memcpy(&sectors[i * 2352], hunk + i * 2448, 2352);
      std::memcpy(&subs[i * 96], hunk + i * 2448 + 2352, 96);
      if (strip[h * kFrames + i]) {
        bitmap |= uint8_t(1u << i);
        std::memset(&sectors[i * 2352], 0, 12);          // sync
        std::memset(&sectors[i * 2352 + 2076], 0, 276);  // P and Q parity
      }
    }
    auto z = [](const std::vector<uint8_t>& in) {
      std::vector<uint8_t> out(ZSTD_compressBound(in.size()));
      out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
      return out;
    };
    auto zs = z(sectors), zsub = z(subs);
    // Only the sector stream's length is stored, big-endian in two bytes; the subcode stream is
    // whatever remains of the block.
    std::vector<uint8_t> block = {bitmap, uint8_t(zs.size() >> 8), uint8_t(zs.size())};
    block.insert(block.end(), zs.begin(), zs.end());
    block.insert(block.end(), zsub.begin(), zsub.end());
    w.hunk_offsets.push_back(file.size());
    file.insert(file.end(), block.begin(), block.end());
    lengths.push_back(uint32_t(block.size()));
  }
  // Map: Huffman table {0: 1 bit, 1: 1 bit}, every hunk type 0.
  BitWriter bw;
  // 1 is the escape value, so length 1 itself is written as 1, 1; the run 1, 0, 11 means 11 + 3 =
  // 14 zero lengths, which makes 16 symbols.
  bw.put(1, 4), bw.put(1, 4);                     // symbol 0 length 1
  bw.put(1, 4), bw.put(1, 4);                     // symbol 1 length 1
  bw.put(1, 4), bw.put(0, 4), bw.put(14 - 3, 4);  // 14 unused symbols
  for (uint32_t h = 0; h < hunkcount; ++h) bw.put(0, 1);
  std::vector<uint8_t> expanded(size_t(hunkcount) * 12, 0);
  // Offsets are not in the bit stream but summed from datastart, which holds because the blocks
  // lie back to back in hunk order. The map CRC covers this expanded form.
  uint64_t off = datastart;
  for (uint32_t h = 0; h < hunkcount; ++h) {
    bw.put(lengths[h], 24);
    bw.put(crcs[h], 16);
    put_be(expanded, h * 12 + 1, lengths[h], 3);
    put_be(expanded, h * 12 + 4, off, 6);
    put_be(expanded, h * 12 + 10, crcs[h], 2);
    off += lengths[h];
  }
  const uint64_t mapoffset = file.size();
  put_be(file, 40, mapoffset, 8);
  std::vector<uint8_t> mh(16, 0);
  put_be(mh, 0, bw.bytes.size(), 4);
  put_be(mh, 4, datastart, 6);
  put_be(mh, 10, chd_crc16(expanded.data(), expanded.size()), 2);
  // Bit width of a stored length; it must match the 24 used in the loop above.
  mh[12] = 24;
  file.insert(file.end(), mh.begin(), mh.end());
  file.insert(file.end(), bw.bytes.begin(), bw.bytes.end());
  return w;
}

}  // namespace chdtest
