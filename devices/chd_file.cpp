// CHD v5 container reader over zlib, liblzma, libzstd and libFLAC.
#include "devices/chd_file.h"

#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr uint32_t kCodecZlib = chd_tag('z', 'l', 'i', 'b');
constexpr uint32_t kCodecLzma = chd_tag('l', 'z', 'm', 'a');
constexpr uint32_t kCodecZstd = chd_tag('z', 's', 't', 'd');
constexpr uint32_t kCodecCdzl = chd_tag('c', 'd', 'z', 'l');
constexpr uint32_t kCodecCdlz = chd_tag('c', 'd', 'l', 'z');
constexpr uint32_t kCodecCdzs = chd_tag('c', 'd', 'z', 's');
constexpr uint32_t kCodecCdfl = chd_tag('c', 'd', 'f', 'l');
constexpr uint32_t kCodecHuff = chd_tag('h', 'u', 'f', 'f');
constexpr uint32_t kCodecFlac = chd_tag('f', 'l', 'a', 'c');

// A CD frame in a hunk is the sector followed by its subcode: 2352 + 96 = 2448. decode_cd uses
// these sizes to split and rejoin the two parts.
constexpr uint32_t kFrameBytes = 2448;
constexpr uint32_t kSectorBytes = 2352;
constexpr uint32_t kSubBytes = 96;
// Bounds that keep a hostile header from asking for absurd memory: far above
// any CD (a 700 MiB disc with subcode is about 90,000 hunks of 8 frames).
constexpr uint32_t kMaxHunkBytes = 1u << 20;
// At this count the 12-byte entries that decode_map expands for its CRC take 24 MiB.
constexpr uint64_t kMaxHunkCount = 1u << 21;

// Process-wide totals across all open files. They carry no ordering with other data, so relaxed
// atomics are enough.
std::atomic<uint64_t> g_ecc_regenerated{0};
std::atomic<uint64_t> g_hunks_decoded{0};

// Big-endian integer of n bytes, n at most 8. The 3-byte and 6-byte fields of the map and the
// metadata entries go through here as well.
uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Values 7 to 13 exist only in the packed map. decode_map expands the run codes and rewrites 9 to
// 13 as kTypeSelf or kTypeParent, so a finished map holds 0 to 6 or kTypeZero.
enum MapType : uint8_t {
  kTypeCodec0 = 0,
  kTypeCodec3 = 3,
  kTypeNone = 4,
  kTypeSelf = 5,
  kTypeParent = 6,
  kTypeRleSmall = 7,
  kTypeRleLarge = 8,
  kTypeSelf0 = 9,
  kTypeSelf1 = 10,
  kTypeParentSelf = 11,
  kTypeParent0 = 12,
  kTypeParent1 = 13,
  kTypeZero = 0xFF,  // uncompressed map entry 0: a hunk of zeros
};

// The meaning of offset depends on type: a byte position in the file for codec and kTypeNone
// entries, a hunk number for kTypeSelf, and a unit number in the parent for kTypeParent. The
// length is that of the stored data, not of the decoded hunk.
struct MapEntry {
  uint8_t type;
  uint32_t length;
  uint64_t offset;
  uint16_t crc;
};

// ---- bit reader and Huffman tables

struct BitReader {
  const uint8_t* data;
  uint64_t size;
  uint64_t pos = 0;  // in bits
  // Sticky: once a read passes the end it stays set. Callers can therefore run a whole loop on the
  // zero padding and test it once afterwards.
  bool overflow = false;
  // The next `bits` (at most 32) bits, MSB first; past the end reads zeros.
  uint32_t peek(int bits) const {
    if (bits <= 0) return 0;
    const uint64_t byte = pos >> 3;
    uint64_t w = 0;
    // Five bytes are loaded because a 32-bit field may start up to 7 bits into a byte, which needs
    // 39 bits. The mask below then drops the bits already consumed, and the shift keeps the top
    // ones.
    for (uint64_t i = 0; i < 5; ++i) w = (w << 8) | (byte + i < size ? data[byte + i] : 0);
    w = (w << (pos & 7)) & ((uint64_t(1) << 40) - 1);
    return uint32_t(w >> (40 - bits));
  }
  uint32_t read(int bits) {
    const uint32_t v = peek(bits);
    pos += uint64_t(bits > 0 ? bits : 0);
    if (pos > size * 8) overflow = true;
    return v;
  }
};

// Table-driven prefix decoder. Fill lengths, directly or through one of the import methods, then
// call build; until that has succeeded the table cannot be relied on. A symbol of length 0 has no
// code.
struct Huffman {
  int numcodes;
  int maxbits;
  std::vector<uint8_t> lengths;
  std::vector<uint16_t> lookup;  // (symbol << 5) | length, 0 length = invalid

  Huffman(int n, int bits) : numcodes(n), maxbits(bits), lengths(size_t(n), 0) {}

  // Canonical codes numbered from the longest length down.
  bool build() {
    // Worked example with maxbits 2 and lengths A=1, B=2, C=2: length 2 starts at code 0, so B=00
    // and C=01. Those two fold into one prefix, so length 1 starts at 1 and A=1. The lookup slots
    // are then B, C, A, A.
    uint32_t count[33] = {};
    for (uint8_t l : lengths) {
      if (l > maxbits) return false;
      count[l]++;
    }
    uint32_t start[33] = {};
    uint64_t cur = 0;
    for (int l = 32; l > 0; --l) {
      uint64_t next = (cur + count[l]) >> 1;
      // Codes of one length must pair up before they fold into a shorter prefix; an odd total
      // means the lengths form no proper tree. Length 1 is exempt, which admits a table with a
      // single one-bit code.
      if (l != 1 && next * 2 != cur + count[l]) return false;
      start[l] = uint32_t(cur);
      cur = next;
    }
    lookup.assign(size_t(1) << maxbits, 0);
    for (int s = 0; s < numcodes; ++s) {
      int l = lengths[size_t(s)];
      if (l == 0) continue;
      uint64_t code = start[l]++;
      uint64_t lo = code << (maxbits - l), hi = (code + 1) << (maxbits - l);
      // Too many codes run past the end of the table, for example a third code of length 1. Too
      // few leave slots at 0, which decode reports as invalid.
      if (hi > lookup.size()) return false;
      for (uint64_t i = lo; i < hi; ++i) lookup[i] = uint16_t((s << 5) | l);
    }
    return true;
  }

  // -1 on an invalid code.
  int decode(BitReader& br) const {
    if (lookup.empty()) return -1;
    uint16_t e = lookup[br.peek(maxbits)];
    if ((e & 31) == 0) return -1;
    // Peeking maxbits and advancing by the real length lets one lookup resolve any code. Near the
    // end of the data the peek is padded with zeros, so only this advance may set overflow.
    br.pos += e & 31;
    if (br.pos > br.size * 8) br.overflow = true;
    return e >> 5;
  }

  // Reads the code lengths in fixed-width fields, with 1 as the escape. With 4-bit fields, 1,1 is
  // a literal length of 1, and 1,5,2 gives length 5 to 2 + 3 = 5 symbols in a row. A run that
  // would pass the last symbol is rejected.
  bool import_rle(BitReader& br) {
    const int numbits = maxbits >= 16 ? 5 : maxbits >= 8 ? 4 : 3;
    int cur = 0;
    while (cur < numcodes) {
      uint32_t v = br.read(numbits);
      if (v != 1) {
        lengths[size_t(cur++)] = uint8_t(v);
      } else {
        uint32_t w = br.read(numbits);
        if (w == 1) {
          lengths[size_t(cur++)] = 1;
        } else {
          uint32_t rep = br.read(numbits) + 3;
          if (cur + int(rep) > numcodes) return false;
          while (rep--) lengths[size_t(cur++)] = uint8_t(w);
        }
      }
    }
    return !br.overflow && build();
  }

  // The code lengths themselves Huffman-coded through a 24-symbol table, as the
  // byte codec stores them.
  bool import_huffman(BitReader& br) {
    Huffman small(24, 6);
    small.lengths[0] = uint8_t(br.read(3));
    const uint32_t start = br.read(3) + 1;
    uint32_t count = 0;
    // After the skipped symbols 1 to start-1, each length takes 3 bits until a 7 appears. The 7 is
    // an end mark rather than a length, and it leaves all later symbols at 0.
    for (uint32_t i = 1; i < 24; ++i) {
      if (i < start || count == 7) {
        small.lengths[i] = 0;
      } else {
        count = br.read(3);
        small.lengths[i] = uint8_t(count == 7 ? 0 : count);
      }
    }
    if (!small.build()) return false;
    int fullbits = 0;
    // Width of the extended run count: for 256 symbols, 247 needs 8 bits.
    for (uint32_t t = uint32_t(numcodes - 9); t != 0; t >>= 1) ++fullbits;
    int cur = 0;
    uint8_t last = 0;
    while (cur < numcodes) {
      const int v = small.decode(br);
      if (v < 0 || br.overflow) return false;
      if (v != 0) {
        // Symbol v stands for length v - 1, since symbol 0 is taken by the repeat code. Lengths
        // above maxbits get through here and are refused by build.
        lengths[size_t(cur++)] = last = uint8_t(v - 1);
      } else {
        // A repeat covers 2 to 8 symbols, or from 9 up when the 3-bit field is full and the extra
        // count follows. A repeat before any length gives zeros, as last starts at 0. Unlike in
        // import_rle, a run past the end is cut short.
        uint32_t n = br.read(3) + 2;
        if (n == 9) n += br.read(fullbits);
        for (; n != 0 && cur < numcodes; --n) lengths[size_t(cur++)] = last;
      }
    }
    return !br.overflow && build();
  }
};

// ---- CD ECC

struct EccTables {
  uint8_t m2[256];
  uint8_t d3[256];
};

const EccTables& ecc_tables() {
  static const EccTables t = [] {
    EccTables e{};
    for (int x = 0; x < 256; ++x) {
      int y = x << 1;
      if (x & 0x80) y ^= 0x11D;
      e.m2[x] = uint8_t(y);
    }
    for (int x = 0; x < 256; ++x) e.d3[uint8_t(x ^ e.m2[x])] = uint8_t(x);
    return e;
  }();
  return t;
}

}  // namespace

// Rebuilds the sync pattern and the P and Q parity of one 2352-byte sector in place. The header
// and user data must already be there, because the parity is computed from them. The EDC field is
// left as it stands.
void cd_sector_regenerate_ecc(uint8_t* sector) {
  static const uint8_t sync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  // Source offsets of the 52 Q diagonals, from sector byte 12.
  static const auto q_index = [] {
    std::vector<uint16_t> t(52 * 43);
    for (int k = 0; k < 52; ++k) {
      // The modulus 2236 is 26 rows of 86 bytes: 24 rows of data and the 2 rows of P parity. Each
      // diagonal steps one row and two columns at a time and wraps at the end of that area.
      for (int j = 0; j < 43; ++j) t[size_t(k * 43 + j)] = uint16_t(((k >> 1) * 86 + (k & 1) + 88 * j) % 2236);
    }
    return t;
  }();
  std::memcpy(sector, sync, 12);
  const EccTables& t = ecc_tables();
  // Mode 2 sectors compute their parity with the header taken as zero.
  uint8_t header[4];
  std::memcpy(header, sector + 12, 4);
  // Both parity loops read the header through src, so it has to stay zeroed until the Q loop is
  // done and is put back only at the very end.
  if (sector[15] == 2) std::memset(sector + 12, 0, 4);
  const uint8_t* src = sector + 12;
  // P parity: 86 columns of 24 bytes.
  for (int k = 0; k < 86; ++k) {
    uint8_t a = 0, b = 0;
    for (int j = 0; j < 24; ++j) {
      const uint8_t v = src[k + 86 * j];
      a = t.m2[a ^ v];
      b ^= v;
    }
    // Solves for two parity bytes that bring both the plain and the weighted sum of the column to
    // zero. If the last data byte is 1 and the rest are 0, then a=2 and b=1, so d3[4 ^ 1] = 3 and
    // the second byte is 3 ^ 1 = 2; indeed 1 ^ 3 ^ 2 = 0.
    a = t.d3[uint8_t(t.m2[a] ^ b)];
    sector[2076 + k] = a;
    sector[2076 + 86 + k] = uint8_t(a ^ b);
  }
  // Q parity: 52 diagonals of 43 bytes, covering the P bytes just written.
  for (int k = 0; k < 52; ++k) {
    const uint16_t* idx = &q_index[size_t(k * 43)];
    uint8_t a = 0, b = 0;
    for (int j = 0; j < 43; ++j) {
      const uint8_t v = src[idx[j]];
      a = t.m2[a ^ v];
      b ^= v;
    }
    a = t.d3[uint8_t(t.m2[a] ^ b)];
    sector[2248 + k] = a;
    sector[2248 + 52 + k] = uint8_t(a ^ b);
  }
  std::memcpy(sector + 12, header, 4);
}

// Table-driven CRC-32 that takes the low bit first, starts at 0 and has no final inversion. Empty
// input gives 0.
uint32_t cd_edc(const uint8_t* data, uint64_t size) {
  static const auto table = [] {
    std::vector<uint32_t> tab(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xD8018001u : c >> 1;
      tab[i] = c;
    }
    return tab;
  }();
  uint32_t edc = 0;
  for (uint64_t i = 0; i < size; ++i) edc = (edc >> 8) ^ table[(edc ^ data[i]) & 0xFF];
  return edc;
}

// CRC-16 with polynomial 0x1021, high bit first, starting at 0xFFFF with no final inversion. The
// ASCII digits 1 to 9 give 0x29B1, and empty input gives 0xFFFF. It checks both the expanded map
// and the decoded hunks.
uint16_t chd_crc16(const void* data, uint64_t size) {
  static const auto table = [] {
    std::vector<uint16_t> tab(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint16_t c = uint16_t(i << 8);
      for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? uint16_t((c << 1) ^ 0x1021) : uint16_t(c << 1);
      tab[i] = c;
    }
    return tab;
  }();
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint16_t crc = 0xFFFF;
  for (uint64_t i = 0; i < size; ++i) crc = uint16_t((crc << 8) ^ table[((crc >> 8) ^ p[i]) & 0xFF]);
  return crc;
}

uint64_t chd_stat_ecc_regenerated() {
  return g_ecc_regenerated.load(std::memory_order_relaxed);
}
uint64_t chd_stat_hunks_decoded() {
  return g_hunks_decoded.load(std::memory_order_relaxed);
}

// ---- the container

struct chd_file {
  int fd = -1;
  uint64_t file_size = 0;
  chd_header header{};
  std::vector<MapEntry> map;
  std::vector<uint8_t> compressed;  // scratch for one compressed hunk
  std::vector<uint8_t> scratch;     // sector / subcode streams
  z_stream zs{};
  bool zs_ready = false;
  ZSTD_DCtx* zstd = nullptr;
  FLAC__StreamDecoder* flac = nullptr;
  lzma_stream lzma = LZMA_STREAM_INIT;

  // Also runs for a handle that chd_open gives up on halfway, so each member may still be in its
  // initial state. lzma_end accepts a stream fresh from LZMA_STREAM_INIT, while the others are
  // tested first.
  ~chd_file() {
    lzma_end(&lzma);
    if (zs_ready) inflateEnd(&zs);
    if (zstd) ZSTD_freeDCtx(zstd);
    if (flac) FLAC__stream_decoder_delete(flac);
    if (fd >= 0) ::close(fd);
  }
};

namespace {

bool file_read(chd_file* chd, uint64_t off, void* out, uint64_t n) {
  // The first test keeps the subtraction in the second from wrapping, and neither adds off and n,
  // which could overflow.
  if (off > chd->file_size || n > chd->file_size - off) return false;
  uint8_t* p = static_cast<uint8_t*>(out);
  uint64_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(chd->fd, p + got, size_t(n - got), off_t(off + got));
    if (r < 0 && errno == EINTR) continue;
    // A return of 0 means the file ended early, for instance because it shrank after chd_open
    // measured it. It counts as a failure, since otherwise the loop would not end.
    if (r <= 0) return false;
    got += uint64_t(r);
  }
  return true;
}

// Codecs this reader decodes. Others may be named in the header (chdman keeps
// avhu there even when no hunk compressed with it); only a hunk that uses one
// refuses the file.
bool codec_decodable(uint32_t c, uint32_t hunkbytes) {
  const bool cd = c == kCodecCdzl || c == kCodecCdlz || c == kCodecCdzs || c == kCodecCdfl;
  // The CD codecs need whole frames in a hunk. Plain FLAC below needs whole stereo samples of 4
  // bytes.
  if (cd) return hunkbytes % kFrameBytes == 0;
  if (c == kCodecFlac) return hunkbytes % 4 == 0;
  return c == kCodecZlib || c == kCodecLzma || c == kCodecZstd || c == kCodecHuff;
}

// Turns the stored map into one MapEntry per hunk. The header must already be filled in and
// mapoffset must lie below file_size, which chd_open checks; the subtractions here depend on it.
chd_error decode_map(chd_file* chd) {
  const chd_header& h = chd->header;
  // No first codec means an uncompressed file, whose map is a plain array of 4-byte numbers
  // without checksums.
  if (h.compression[0] == 0) {
    if (uint64_t(h.hunkcount) * 4 > chd->file_size - h.mapoffset) return CHDERR_INVALID_FILE;
    chd->map.assign(h.hunkcount, MapEntry{});
    std::vector<uint8_t> raw(uint64_t(h.hunkcount) * 4);
    if (!file_read(chd, h.mapoffset, raw.data(), raw.size())) return CHDERR_INVALID_FILE;
    for (uint32_t i = 0; i < h.hunkcount; ++i) {
      uint64_t v = be(&raw[i * 4], 4);
      // The stored number counts in hunks, not bytes: with hunks of 4096 bytes, entry 3 lies at
      // byte 12288.
      chd->map[i] = v ? MapEntry{kTypeNone, h.hunkbytes, v * h.hunkbytes, 0} : MapEntry{kTypeZero, 0, 0, 0};
    }
    return CHDERR_NONE;
  }
  uint8_t mh[16];
  if (chd->file_size - h.mapoffset < 16 || !file_read(chd, h.mapoffset, mh, 16)) return CHDERR_INVALID_FILE;
  const uint64_t maplen = be(mh, 4);
  const uint64_t datastart = be(mh + 4, 6);
  const uint16_t mapcrc = uint16_t(be(mh + 10, 2));
  const int lengthbits = mh[12], selfbits = mh[13], parentbits = mh[14];
  if (lengthbits > 32 || selfbits > 32 || parentbits > 32) return CHDERR_INVALID_DATA;
  // Sizes are checked against the file before anything is allocated for them.
  if (maplen > chd->file_size - h.mapoffset - 16 || datastart > chd->file_size) return CHDERR_INVALID_FILE;
  // The longest run one 3-symbol RLE code covers is 274 hunks, so a map of
  // maplen bytes describes at most this many.
  if (uint64_t(h.hunkcount) > (maplen * 8 / 3 + 1) * 274) return CHDERR_INVALID_DATA;
  chd->map.assign(h.hunkcount, MapEntry{});
  std::vector<uint8_t> bits(maplen);
  if (!file_read(chd, h.mapoffset + 16, bits.data(), maplen)) return CHDERR_INVALID_FILE;
  BitReader br{bits.data(), maplen};
  Huffman huff(16, 8);
  if (!huff.import_rle(br)) return CHDERR_INVALID_DATA;

  // Pass 1: the type of every hunk.
  uint8_t last = 0;
  uint32_t rep = 0;
  for (uint32_t i = 0; i < h.hunkcount; ++i) {
    if (rep > 0) {
      chd->map[i].type = last;
      --rep;
      continue;
    }
    int v = huff.decode(br);
    if (v < 0) return CHDERR_INVALID_DATA;
    if (v == kTypeRleSmall) {
      chd->map[i].type = last;
      int n = huff.decode(br);
      if (n < 0) return CHDERR_INVALID_DATA;
      // The hunk that carries the code counts as well, so a small run covers n + 3 hunks.
      rep = 2 + uint32_t(n);
    } else if (v == kTypeRleLarge) {
      chd->map[i].type = last;
      // The two declarators are evaluated in order, so the high digit is read first. For hi=1 and
      // lo=3, rep is 2 + 16 + 16 + 3 = 37, which makes 38 hunks with this one.
      int hi = huff.decode(br), lo = huff.decode(br);
      if (hi < 0 || lo < 0) return CHDERR_INVALID_DATA;
      rep = 2 + 16 + 16 * uint32_t(hi) + uint32_t(lo);
    } else {
      chd->map[i].type = last = uint8_t(v);
    }
  }

  // Pass 2: per-hunk fields.
  uint64_t offset = datastart;
  uint64_t last_self = 0, last_parent = 0;
  const uint64_t units_per_hunk = h.hunkbytes / h.unitbytes;
  std::vector<uint8_t> expanded(uint64_t(h.hunkcount) * 12);
  for (uint32_t i = 0; i < h.hunkcount; ++i) {
    MapEntry& e = chd->map[i];
    uint8_t type = e.type;
    e.length = 0;
    e.offset = 0;
    e.crc = 0;
    switch (type) {
      case 0:
      case 1:
      case 2:
      case 3:
        e.length = br.read(lengthbits);
        e.offset = offset;
        offset += e.length;
        e.crc = uint16_t(br.read(16));
        break;
      case kTypeNone:
        e.length = h.hunkbytes;
        e.offset = offset;
        offset += h.hunkbytes;
        e.crc = uint16_t(br.read(16));
        break;
      case kTypeSelf:
        e.offset = last_self = br.read(selfbits);
        break;
      case kTypeParent:
        e.offset = last_parent = br.read(parentbits);
        break;
      case kTypeSelf0:
        e.type = kTypeSelf;
        e.offset = last_self;
        break;
      case kTypeSelf1:
        e.type = kTypeSelf;
        // Refers to the hunk after the last one referenced: after a reference to hunk 10 this
        // gives 11.
        e.offset = ++last_self;
        break;
      case kTypeParentSelf:
        e.type = kTypeParent;
        // The hunk at the same position in the parent, counted in units. Hunk 5 with 8 units per
        // hunk gives 40.
        e.offset = last_parent = uint64_t(i) * units_per_hunk;
        break;
      case kTypeParent0:
        e.type = kTypeParent;
        e.offset = last_parent;
        break;
      case kTypeParent1:
        e.type = kTypeParent;
        e.offset = last_parent += units_per_hunk;
        break;
      // Symbols 14 and 15 can come out of pass 1, since the table has 16 codes, and are refused
      // here.
      default:
        return CHDERR_INVALID_DATA;
    }
    // The map CRC covers the normalised entries, not the packed bits: type, 24-bit length, 48-bit
    // offset and CRC, all big-endian. It has to be e.type, as the local type still holds the short
    // forms.
    uint8_t* x = &expanded[uint64_t(i) * 12];
    x[0] = e.type;
    for (int b = 0; b < 3; ++b) x[1 + b] = uint8_t(e.length >> (16 - 8 * b));
    for (int b = 0; b < 6; ++b) x[4 + b] = uint8_t(e.offset >> (40 - 8 * b));
    x[10] = uint8_t(e.crc >> 8);
    x[11] = uint8_t(e.crc);
  }
  if (br.overflow) return CHDERR_INVALID_DATA;
  if (chd_crc16(expanded.data(), expanded.size()) != mapcrc) return CHDERR_INVALID_DATA;
  bool used[4] = {};
  for (const MapEntry& e : chd->map) {
    if (e.type <= kTypeCodec3) used[e.type] = true;
  }
  for (int slot = 0; slot < 4; ++slot) {
    if (used[slot] && !codec_decodable(h.compression[slot], h.hunkbytes)) return CHDERR_UNSUPPORTED_FORMAT;
  }
  return CHDERR_NONE;
}

// ---- codecs. Each fills exactly `size` bytes or fails.

bool inflate_raw(chd_file* chd, const uint8_t* src, uint64_t srclen, uint8_t* dst, uint64_t size) {
  if (!chd->zs_ready) {
    // Negative window bits select raw deflate without a zlib header or checksum. Later calls only
    // reset the stream, which keeps its allocations.
    if (inflateInit2(&chd->zs, -15) != Z_OK) return false;
    chd->zs_ready = true;
  } else if (inflateReset(&chd->zs) != Z_OK) {
    return false;
  }
  chd->zs.next_in = const_cast<Bytef*>(src);
  chd->zs.avail_in = uInt(srclen);
  chd->zs.next_out = dst;
  chd->zs.avail_out = uInt(size);
  int rc = inflate(&chd->zs, Z_FINISH);
  // The output may fill up before inflate reaches the end mark, so Z_OK and Z_BUF_ERROR pass as
  // long as no byte is missing. Whether the bytes are right is left to the hunk CRC in read_hunk.
  return (rc == Z_STREAM_END || rc == Z_OK || rc == Z_BUF_ERROR) && chd->zs.avail_out == 0;
}

bool lzma_raw(chd_file* chd, const uint8_t* src, uint64_t srclen, uint8_t* dst, uint64_t size) {
  lzma_options_lzma opt{};
  if (lzma_lzma_preset(&opt, 9)) return false;
  // A raw LZMA1 stream has no header to carry these parameters, so they are fixed here and must
  // match the ones used for encoding.
  opt.lc = 3;
  opt.lp = 0;
  opt.pb = 2;
  // Any dictionary at least as large as the output decodes an independent block.
  opt.dict_size = uint32_t(std::max<uint64_t>(4096, size));
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  // Re-initialising the same stream reuses its allocations from hunk to hunk.
  lzma_stream& s = chd->lzma;
  if (lzma_raw_decoder(&s, filters) != LZMA_OK) return false;
  s.next_in = src;
  s.avail_in = size_t(srclen);
  s.next_out = dst;
  s.avail_out = size_t(size);
  lzma_ret rc = LZMA_OK;
  while (s.avail_out > 0) {
    rc = lzma_code(&s, LZMA_RUN);
    if (rc != LZMA_OK) break;
    if (s.avail_in == 0 && s.avail_out > 0) {
      // With all input taken, the decoder may still hold output back. One LZMA_FINISH call drains
      // it, and if the buffer is still not full the input was too short.
      rc = lzma_code(&s, LZMA_FINISH);
      break;
    }
  }
  return s.avail_out == 0 && (rc == LZMA_OK || rc == LZMA_STREAM_END);
}

bool zstd_raw(chd_file* chd, const uint8_t* src, uint64_t srclen, uint8_t* dst, uint64_t size) {
  if (!chd->zstd) chd->zstd = ZSTD_createDCtx();
  if (!chd->zstd) return false;
  size_t r = ZSTD_decompressDCtx(chd->zstd, dst, size_t(size), src, size_t(srclen));
  return !ZSTD_isError(r) && r == size;
}

// FLAC frames of 16-bit stereo at 44.1 kHz, fed through libFLAC behind a
// synthesized stream header.
struct FlacJob {
  const uint8_t* data;  // header + payload
  uint64_t size;
  uint64_t pos;
  uint8_t* out;          // big-endian samples
  uint64_t out_samples;  // stereo sample frames wanted
  uint64_t got;
  bool failed;
};

FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* ud) {
  auto* j = static_cast<FlacJob*>(ud);
  uint64_t left = j->size - j->pos;
  if (left == 0) {
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  size_t n = size_t(std::min<uint64_t>(left, *bytes));
  std::memcpy(buffer, j->data + j->pos, n);
  j->pos += n;
  *bytes = n;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderTellStatus flac_tell(const FLAC__StreamDecoder*, FLAC__uint64* off, void* ud) {
  *off = static_cast<FlacJob*>(ud)->pos;
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* ud) {
  auto* j = static_cast<FlacJob*>(ud);
  if (frame->header.channels != 2 || frame->header.bits_per_sample != 16) {
    j->failed = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // The last frame may hold more samples than are wanted; the surplus is dropped so that nothing
  // is written past the output buffer.
  for (uint32_t i = 0; i < frame->header.blocksize && j->got < j->out_samples; ++i, ++j->got) {
    uint8_t* o = j->out + j->got * 4;
    const uint16_t l = uint16_t(buffer[0][i]), r = uint16_t(buffer[1][i]);
    o[0] = uint8_t(l >> 8);
    o[1] = uint8_t(l);
    o[2] = uint8_t(r >> 8);
    o[3] = uint8_t(r);
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* ud) {
  static_cast<FlacJob*>(ud)->failed = true;
}

// Decodes `size` bytes of big-endian PCM; *consumed = payload bytes the frames used.
bool flac_decode(chd_file* chd, const uint8_t* src, uint64_t srclen, uint8_t* dst, uint64_t size, uint32_t block,
                 uint64_t* consumed) {
  // 4 bytes of magic, 4 of metadata block header and 34 of STREAMINFO. The payload holds bare
  // frames, and libFLAC is given this prefix in front of them.
  static constexpr uint64_t kHeader = 42;
  std::vector<uint8_t> buf(kHeader + srclen);
  uint8_t* h = buf.data();
  std::memcpy(h, "fLaC", 4);
  h[4] = 0x80;  // last metadata block, STREAMINFO
  h[5] = 0;
  h[6] = 0;
  h[7] = 34;
  uint8_t* si = h + 8;
  si[0] = uint8_t(block >> 8);
  si[1] = uint8_t(block);
  si[2] = uint8_t(block >> 8);
  si[3] = uint8_t(block);
  std::memset(si + 4, 0, 6);  // frame sizes unknown
  // 20 bits rate, 3 bits channels-1, 5 bits bps-1, 36 bits total samples (0).
  const uint32_t rate = 44100;
  // 44100 is 0xAC44, so the four bytes come out as 0A C4 42 F0: the rate, then 1 for two channels
  // and 15 for 16 bits. The four bits of total samples in the last byte are 0.
  si[10] = uint8_t(rate >> 12);
  si[11] = uint8_t(rate >> 4);
  si[12] = uint8_t(((rate & 0xF) << 4) | (1 << 1) | ((15 >> 4) & 1));
  si[13] = uint8_t((15 & 0xF) << 4);
  std::memset(si + 14, 0, 4 + 16);
  if (srclen) std::memcpy(h + kHeader, src, srclen);

  if (!chd->flac) chd->flac = FLAC__stream_decoder_new();
  if (!chd->flac) return false;
  FlacJob job{buf.data(), buf.size(), 0, dst, size / 4, 0, false};
  FLAC__StreamDecoder* d = chd->flac;
  if (FLAC__stream_decoder_init_stream(d, flac_read, nullptr, flac_tell, nullptr, nullptr, flac_write, nullptr,
                                       flac_error, &job) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    return false;
  }
  bool ok = FLAC__stream_decoder_process_until_end_of_metadata(d);
  // Stops as soon as the output is full instead of running to the end of the input, because in a
  // cdfl hunk the frames are followed by deflated subcode that is not FLAC.
  while (ok && !job.failed && job.got < job.out_samples) {
    if (!FLAC__stream_decoder_process_single(d)) {
      ok = false;
      break;
    }
    auto state = FLAC__stream_decoder_get_state(d);
    if (state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_ABORTED) break;
  }
  FLAC__uint64 pos = 0;
  // libFLAC reads ahead, so job.pos may lie beyond the last decoded frame. The decode position
  // leaves out the bytes still buffered, and needs the tell callback to do so.
  ok = ok && !job.failed && job.got == job.out_samples && FLAC__stream_decoder_get_decode_position(d, &pos) &&
       pos >= kHeader && pos <= buf.size();
  if (ok) *consumed = pos - kHeader;
  // Runs on success and failure alike after a successful init. It returns the decoder to a state
  // in which the next hunk can initialise it again, and ends its use of job, which lives on this
  // stack.
  FLAC__stream_decoder_finish(d);
  return ok;
}

// Plain byte-wise Huffman: the code table, then one code per output byte.
bool huff_decode(const uint8_t* src, uint64_t srclen, uint8_t* dst, uint64_t size) {
  BitReader br{src, srclen};
  Huffman huff(256, 16);
  if (!huff.import_huffman(br)) return false;
  for (uint64_t i = 0; i < size; ++i) {
    const int v = huff.decode(br);
    if (v < 0) return false;
    dst[i] = uint8_t(v);
  }
  return !br.overflow;
}

// Plain FLAC over the whole hunk: a marker byte says in which byte order the
// samples go back.
bool flac_plain(chd_file* chd, const uint8_t* src, uint64_t srclen, uint8_t* dst, uint64_t size) {
  if (srclen < 1 || (src[0] != 'L' && src[0] != 'B') || size % 4 != 0) return false;
  // The samples per frame are derived by halving until at most 2048: a hunk of 19584 bytes has
  // 4896 samples, then 2448, then 1224.
  uint32_t block = uint32_t(size / 4);
  while (block > 2048) block /= 2;
  uint64_t used = 0;
  if (!flac_decode(chd, src + 1, srclen - 1, dst, size, block, &used)) return false;
  // flac_decode leaves big-endian samples, so B needs no further work and L has each pair of bytes
  // swapped.
  if (src[0] == 'L') {
    for (uint64_t i = 0; i < size; i += 2) std::swap(dst[i], dst[i + 1]);
  }
  return true;
}

// Same halving with a limit of 2352: 8 frames give 4704 samples, which becomes 2352.
uint32_t cdfl_block_size(uint32_t frames) {
  uint32_t b = frames * kSectorBytes / 4;
  while (b > kSectorBytes) b /= 2;
  return b;
}

// Sectors and subcode are compressed as two separate streams. Both are unpacked into scratch and
// then interleaved frame by frame into dst, which takes a whole hunk. hunkbytes must be a multiple
// of kFrameBytes.
bool decode_cd(chd_file* chd, uint32_t codec, const uint8_t* src, uint64_t srclen, uint8_t* dst) {
  const uint32_t hunkbytes = chd->header.hunkbytes;
  const uint32_t frames = hunkbytes / kFrameBytes;
  const uint64_t sector_bytes = uint64_t(frames) * kSectorBytes, sub_bytes = uint64_t(frames) * kSubBytes;
  // Both pointers below lead into this one vector, so it must not be resized again before the
  // frames are copied out.
  chd->scratch.resize(sector_bytes + sub_bytes);
  uint8_t* sectors = chd->scratch.data();
  uint8_t* subs = sectors + sector_bytes;

  const uint8_t* bitmap = nullptr;
  if (codec == kCodecCdfl) {
    uint64_t used = 0;
    if (!flac_decode(chd, src, srclen, sectors, sector_bytes, cdfl_block_size(frames), &used)) return false;
    // cdfl stores neither a bitmap nor a length, so the place where the FLAC frames ended is where
    // the subcode begins.
    if (!inflate_raw(chd, src + used, srclen - used, subs, sub_bytes)) return false;
  } else {
    // The other codecs start with one bit per frame, then the size of the sector stream, then the
    // two streams. For 8 frames (19584 bytes) that is 1 + 2 bytes, so the sector data starts at
    // byte 3.
    const uint64_t bitmap_bytes = (frames + 7) / 8;
    const int lenbytes = hunkbytes < 65536 ? 2 : 3;
    if (srclen < bitmap_bytes + uint64_t(lenbytes)) return false;
    bitmap = src;
    const uint64_t base = be(src + bitmap_bytes, lenbytes);
    const uint8_t* body = src + bitmap_bytes + lenbytes;
    const uint64_t left = srclen - bitmap_bytes - uint64_t(lenbytes);
    if (base > left) return false;
    bool ok = false;
    if (codec == kCodecCdlz) {
      ok = lzma_raw(chd, body, base, sectors, sector_bytes) &&
           inflate_raw(chd, body + base, left - base, subs, sub_bytes);
    } else if (codec == kCodecCdzl) {
      ok = inflate_raw(chd, body, base, sectors, sector_bytes) &&
           inflate_raw(chd, body + base, left - base, subs, sub_bytes);
    } else {
      ok = zstd_raw(chd, body, base, sectors, sector_bytes) && zstd_raw(chd, body + base, left - base, subs, sub_bytes);
    }
    if (!ok) return false;
  }
  for (uint32_t i = 0; i < frames; ++i) {
    uint8_t* frame = dst + uint64_t(i) * kFrameBytes;
    std::memcpy(frame, sectors + uint64_t(i) * kSectorBytes, kSectorBytes);
    std::memcpy(frame + kSectorBytes, subs + uint64_t(i) * kSubBytes, kSubBytes);
    // A set bit, lowest first, marks a sector whose sync and parity have to be rebuilt. This must
    // happen before read_hunk checks the CRC, which covers the rebuilt bytes.
    if (bitmap && (bitmap[i / 8] >> (i % 8)) & 1) {
      cd_sector_regenerate_ecc(frame);
      g_ecc_regenerated.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return true;
}

// Delivers one decoded hunk of hunkbytes into dst, following kTypeSelf references by recursion. If
// it fails, dst may already hold partial or wrong data.
chd_error read_hunk(chd_file* chd, uint32_t hunknum, uint8_t* dst, int depth) {
  const chd_header& h = chd->header;
  if (hunknum >= h.hunkcount) return CHDERR_HUNK_OUT_OF_RANGE;
  const MapEntry& e = chd->map[hunknum];
  switch (e.type) {
    case kTypeZero:
      std::memset(dst, 0, h.hunkbytes);
      return CHDERR_NONE;
    case kTypeSelf:
      // References point at other hunks; a long chain or a loop of them is corrupt.
      if (depth > 8 || e.offset >= h.hunkcount || e.offset == hunknum) return CHDERR_INVALID_DATA;
      return read_hunk(chd, uint32_t(e.offset), dst, depth + 1);
    case kTypeParent:
      return CHDERR_REQUIRES_PARENT;
    case kTypeNone: {
      if (!file_read(chd, e.offset, dst, h.hunkbytes)) return CHDERR_READ_ERROR;
      // An uncompressed map stores no checksums and its entries have crc 0, so the check applies
      // only to compressed files.
      if (h.compression[0] != 0 && chd_crc16(dst, h.hunkbytes) != e.crc) return CHDERR_DECOMPRESSION_ERROR;
      return CHDERR_NONE;
    }
    default:
      break;
  }
  if (e.type > 3) return CHDERR_INVALID_DATA;
  const uint32_t codec = h.compression[e.type];
  // Bounds the scratch allocation, as length comes from the map. With hunkbytes limited to 1 MiB
  // the sum stays well within 32 bits.
  if (e.length > h.hunkbytes * 2 + 4096) return CHDERR_INVALID_DATA;
  chd->compressed.resize(e.length);
  if (!file_read(chd, e.offset, chd->compressed.data(), e.length)) return CHDERR_READ_ERROR;
  const uint8_t* src = chd->compressed.data();
  bool ok = false;
  switch (codec) {
    case kCodecZlib:
      ok = inflate_raw(chd, src, e.length, dst, h.hunkbytes);
      break;
    case kCodecLzma:
      ok = lzma_raw(chd, src, e.length, dst, h.hunkbytes);
      break;
    case kCodecZstd:
      ok = zstd_raw(chd, src, e.length, dst, h.hunkbytes);
      break;
    case kCodecHuff:
      ok = huff_decode(src, e.length, dst, h.hunkbytes);
      break;
    case kCodecFlac:
      ok = flac_plain(chd, src, e.length, dst, h.hunkbytes);
      break;
    case kCodecCdlz:
    case kCodecCdzl:
    case kCodecCdzs:
    case kCodecCdfl:
      ok = h.hunkbytes % kFrameBytes == 0 && decode_cd(chd, codec, src, e.length, dst);
      break;
    default:
      return CHDERR_UNSUPPORTED_FORMAT;
  }
  if (!ok) return CHDERR_DECOMPRESSION_ERROR;
  if (chd_crc16(dst, h.hunkbytes) != e.crc) return CHDERR_DECOMPRESSION_ERROR;
  // Counts hunks that a codec unpacked and whose CRC matched. Zero and stored hunks are not
  // counted, and a reference counts once, through its target.
  g_hunks_decoded.fetch_add(1, std::memory_order_relaxed);
  return CHDERR_NONE;
}

}  // namespace

// Opens a file read-only and hands ownership to *out, to be released with chd_close. On each error
// after the parameter check *out is null, and the unique_ptr frees what was set up so far.
chd_error chd_open(const char* filename, int mode, chd_file* parent, chd_file** out) {
  if (!filename || !out || mode != CHD_OPEN_READ) return CHDERR_INVALID_PARAMETER;
  *out = nullptr;
  if (parent) return CHDERR_UNSUPPORTED_FORMAT;
  std::unique_ptr<chd_file> chd(new (std::nothrow) chd_file());
  if (!chd) return CHDERR_OUT_OF_MEMORY;
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the regular-file
  // test below could refuse it.
  chd->fd = ::open(filename, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (chd->fd < 0) return CHDERR_FILE_NOT_FOUND;
  struct stat st;
  if (::fstat(chd->fd, &st) != 0 || !S_ISREG(st.st_mode)) return CHDERR_INVALID_FILE;
  // Must be set before the first file_read, which refuses anything beyond this size.
  chd->file_size = uint64_t(st.st_size);

  uint8_t raw[124];
  // The first 16 bytes hold the magic, length and version. Checking them before the full header
  // lets another version be reported as such, even if its header is shorter.
  if (!file_read(chd.get(), 0, raw, 16)) return CHDERR_INVALID_FILE;
  if (std::memcmp(raw, "MComprHD", 8) != 0) return CHDERR_INVALID_FILE;
  chd_header& h = chd->header;
  h.length = uint32_t(be(raw + 8, 4));
  h.version = uint32_t(be(raw + 12, 4));
  if (h.version != 5) return CHDERR_UNSUPPORTED_VERSION;
  if (h.length != 124 || !file_read(chd.get(), 0, raw, 124)) return CHDERR_INVALID_FILE;
  for (int i = 0; i < 4; ++i) h.compression[i] = uint32_t(be(raw + 16 + 4 * i, 4));
  h.logicalbytes = be(raw + 32, 8);
  h.mapoffset = be(raw + 40, 8);
  h.metaoffset = be(raw + 48, 8);
  h.hunkbytes = uint32_t(be(raw + 56, 4));
  h.unitbytes = uint32_t(be(raw + 60, 4));
  std::memcpy(h.rawsha1, raw + 64, 20);
  std::memcpy(h.sha1, raw + 84, 20);
  std::memcpy(h.parentsha1, raw + 104, 20);
  for (uint8_t b : h.parentsha1) {
    if (b) return CHDERR_REQUIRES_PARENT;
  }
  if (h.hunkbytes == 0 || h.hunkbytes > kMaxHunkBytes || h.unitbytes == 0 || h.hunkbytes % h.unitbytes != 0) {
    return CHDERR_INVALID_DATA;
  }
  // Rounds up, so a partial last hunk counts too: 20000 bytes in hunks of 19584 make 2. chd_read
  // still delivers a full hunk for it.
  const uint64_t hunks = (h.logicalbytes + h.hunkbytes - 1) / h.hunkbytes;
  if (h.logicalbytes == 0 || hunks > kMaxHunkCount) return CHDERR_INVALID_DATA;
  h.hunkcount = uint32_t(hunks);
  if (h.mapoffset >= chd->file_size) return CHDERR_INVALID_FILE;
  chd_error err = decode_map(chd.get());
  if (err != CHDERR_NONE) return err;
  *out = chd.release();
  return CHDERR_NONE;
}

void chd_close(chd_file* chd) {
  delete chd;
}

const chd_header* chd_get_header(chd_file* chd) {
  return chd ? &chd->header : nullptr;
}

// Walks the linked list of metadata entries for match number searchindex, counting from 0 among
// entries with the wanted tag; tag 0 matches any. Passing no buffer or an outputlen of 0 is a way
// to ask for the size alone.
chd_error chd_get_metadata(chd_file* chd, uint32_t searchtag, uint32_t searchindex, void* output, uint32_t outputlen,
                           uint32_t* resultlen, uint32_t* resulttag, uint8_t* resultflags) {
  if (!chd) return CHDERR_INVALID_PARAMETER;
  uint64_t off = chd->header.metaoffset;
  uint32_t seen = 0;
  // Every entry takes at least 16 bytes, so a chain longer than this loops.
  uint64_t steps = chd->file_size / 16 + 1;
  while (off != 0 && steps--) {
    uint8_t eh[16];
    if (!file_read(chd, off, eh, 16)) return CHDERR_INVALID_DATA;
    // Entry header: 4 bytes of tag, 1 of flags, 3 of length and 8 for the position of the next
    // entry, with 0 ending the chain. The payload follows directly.
    const uint32_t tag = uint32_t(be(eh, 4));
    const uint8_t flags = eh[4];
    const uint32_t len = uint32_t(be(eh + 5, 3));
    const uint64_t next = be(eh + 8, 8);
    if (searchtag == 0 || tag == searchtag) {
      if (seen == searchindex) {
        const uint32_t n = std::min(len, outputlen);
        if (n && output && !file_read(chd, off + 16, output, n)) return CHDERR_INVALID_DATA;
        // Reports the full stored length even when the copy was cut to outputlen, so a caller can
        // tell that its buffer was too small.
        if (resultlen) *resultlen = len;
        if (resulttag) *resulttag = tag;
        if (resultflags) *resultflags = flags;
        return CHDERR_NONE;
      }
      ++seen;
    }
    off = next;
  }
  return CHDERR_METADATA_NOT_FOUND;
}

// The buffer must have room for header.hunkbytes bytes, whatever the hunk type; its size is not
// passed in and cannot be checked.
chd_error chd_read(chd_file* chd, uint32_t hunknum, void* buffer) {
  if (!chd || !buffer) return CHDERR_INVALID_PARAMETER;
  return read_hunk(chd, hunknum, static_cast<uint8_t*>(buffer), 0);
}

namespace {
const ChdApi kRealApi = {chd_open, chd_get_header, chd_get_metadata, chd_read, chd_close};
// The table in use, the functions of this file by default. Replacing it redirects callers that go
// through chd_api, not direct calls to chd_open and the rest.
std::atomic<const ChdApi*> g_api{&kRealApi};
}  // namespace

const ChdApi* chd_api() {
  return g_api.load(std::memory_order_relaxed);
}
// Null restores the built-in table. Only the pointer is kept, so a replacement table must outlive
// its use, and a handle should be closed through the table that opened it.
void chd_set_api(const ChdApi* api) {
  g_api.store(api ? api : &kRealApi, std::memory_order_relaxed);
}
